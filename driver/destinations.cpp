/* Destinations: the WAV's path for a source's, and the destinations the loop has passed, so
 * that two sources of one destination are not both restored to it. */
#include <string.h>

#include "errors.h"
#include "file_list.h"
#include "memory_block.h"
#include "run.h"

void make_destination_path(const char *source_path, char *destination_path)
{
    size_t n = strnlen(source_path, MAX_PATH);
    memcpy(destination_path, source_path, n);
    destination_path[n] = '\0';
    char *name = strrchr(destination_path, '/');
    char *dot = strrchr(name != NULL ? name : destination_path, '.');
    if (dot != NULL) {
        *dot = '\0';
        n = (size_t)(dot - destination_path);
    }
    if (n + 4 > MAX_PATH) {
        n = MAX_PATH - 4;
    }
    memcpy(destination_path + n, ".wav", 5);
}

const char *read_entry_paths(DWORD offset, char *source_path, char *destination_path, DWORD *next)
{
    DWORD following = read_list_entry(offset, source_path);
    if (next != NULL) {
        *next = following;
    }
    if (named_path_too_long(source_path)) {
        destination_path[0] = '\0';
    } else {
        make_destination_path(source_path, destination_path);
    }
    return listed_path_at(offset);
}

/* ---- destinations taken ------------------------------------------------------------------ */

/* The destinations of the entries before destination_index_end, as an open-addressing hash
 * table of entry offsets: each destination is made and hashed once, when the loop first passes
 * its entry, so checking every file of the list costs time in proportion to the list. */
struct DestinationSlot {
    DWORD entry; /* the entry's offset in the list, plus one; 0: the slot is free */
    DWORD hash;  /* the hash of its destination */
};

static DestinationSlot *destination_slots = NULL;
static DWORD destination_slot_count = 0; /* a power of two, or 0 before the first entry */
static DWORD destination_slots_used = 0;
static DWORD destination_index_end = 0;

#define DESTINATION_SLOTS_START 1024u

/* FNV-1a over the destination's bytes. */
static DWORD hash_destination(const char *destination_path)
{
    DWORD h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)destination_path; *p != '\0'; p++) {
        h = (h ^ *p) * 16777619u;
    }
    return h;
}

/* The destination of the entry at offset; 0 when the entry is longer than any path. */
static int entry_destination(DWORD offset, char *destination_path)
{
    static char source_path[MAX_PATH + 1];
    const char *path;
    DWORD n;
    list_entry_at(offset, &path, &n);
    if (n > MAX_PATH || named_path_too_long(path)) {
        return 0;
    }
    memcpy(source_path, path, n);
    source_path[n] = '\0';
    make_destination_path(source_path, destination_path);
    return 1;
}

static void place_destination(DestinationSlot *slots, DWORD count, DestinationSlot slot)
{
    DWORD i = slot.hash & (count - 1);
    while (slots[i].entry != 0) {
        i = (i + 1) & (count - 1);
    }
    slots[i] = slot;
}

/* Doubles the table (or makes the first one); the stored hashes place the entries again. */
static void grow_destination_index(void)
{
    if (destination_slot_count >= 0x10000000u) {
        fatal_error("Not enough memory.");
    }
    DWORD count =
        destination_slot_count == 0 ? DESTINATION_SLOTS_START : destination_slot_count * 2;
    DestinationSlot *slots =
        (DestinationSlot *)allocate_block(count * (DWORD)sizeof(DestinationSlot));
    if (slots == NULL) {
        fatal_error("Not enough memory.");
    }
    for (DWORD i = 0; i < destination_slot_count; i++) {
        if (destination_slots[i].entry != 0) {
            place_destination(slots, count, destination_slots[i]);
        }
    }
    release_block(destination_slots);
    destination_slots = slots;
    destination_slot_count = count;
}

/* Adds the entries before offset end that the table does not hold yet. */
static void index_destinations(DWORD end)
{
    static char destination[MAX_PATH + 1];
    while (destination_index_end < end) {
        DWORD offset = destination_index_end;
        const char *path;
        DWORD n;
        destination_index_end = list_entry_at(offset, &path, &n);
        if (!entry_destination(offset, destination)) {
            continue;
        }
        /* At most half the slots are taken, so probes stay short. */
        if (2 * (destination_slots_used + 1) > destination_slot_count) {
            grow_destination_index();
        }
        DestinationSlot slot = {offset + 1, hash_destination(destination)};
        place_destination(destination_slots, destination_slot_count, slot);
        destination_slots_used++;
    }
}

void release_destination_index(void)
{
    release_block(destination_slots);
    destination_slots = NULL;
    destination_slot_count = 0;
    destination_slots_used = 0;
    destination_index_end = 0;
}

int destination_taken(DWORD end, const char *destination_path)
{
    static char earlier_destination[MAX_PATH + 1];
    /* A check behind the entries indexed already belongs to another walk over the list. */
    if (end < destination_index_end) {
        release_destination_index();
    }
    index_destinations(end);
    if (destination_slot_count == 0) {
        return 0;
    }
    DWORD hash = hash_destination(destination_path);
    for (DWORD i = hash & (destination_slot_count - 1); destination_slots[i].entry != 0;
         i = (i + 1) & (destination_slot_count - 1)) {
        if (destination_slots[i].hash == hash &&
            entry_destination(destination_slots[i].entry - 1, earlier_destination) &&
            strcmp(earlier_destination, destination_path) == 0) {
            return 1;
        }
    }
    return 0;
}

const char *destination_name_of(const char *destination_path)
{
    const char *slash = strrchr(destination_path, '/');
    return slash != NULL ? slash + 1 : destination_path;
}
