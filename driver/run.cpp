/* The run: start-up, the per-file loop, the closing lines and the long-lived buffers. */
#include "run.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "acm.h"
#include "errors.h"
#include "file_list.h"
#include "packed_format.h"
#include "progress.h"
#include "unpack.h"
#include "version.h"

RunOptions run_options = {RUN_RESTORE, 0, 0, NULL, NULL};

HMODULE codec_module = NULL;
BYTE *input_buffer = NULL;
BYTE *output_buffer = NULL;
DWORD output_buffer_size = 0;

int source_identity_valid = 0;
DWORD source_volume = 0;
DWORD source_index_high = 0;
DWORD source_index_low = 0;

int release_block(void *pointer)
{
    if (pointer == NULL) {
        return 0;
    }
    HGLOBAL handle = GlobalHandle(pointer);
    if (handle == NULL) {
        return 0;
    }
    GlobalUnlock(handle);
    GlobalFree(handle);
    return 1;
}

/* A zero-filled, locked block of the global-memory allocator; null when either call failed. */
static BYTE *allocate_block(DWORD size)
{
    HGLOBAL handle = GlobalAlloc(GMEM_ZEROINIT, size);
    if (handle == NULL) {
        return NULL;
    }
    return (BYTE *)GlobalLock(handle);
}

int init_buffers(void)
{
    input_buffer = allocate_block(INPUT_BUFFER_SIZE);
    output_buffer_size = OUTPUT_BUFFER_START_SIZE;
    output_buffer = allocate_block(output_buffer_size);
    file_list = (FileList *)allocate_block(FILE_LIST_START_CAPACITY);
    if (input_buffer == NULL || output_buffer == NULL || file_list == NULL) {
        return 0;
    }
    file_list->capacity = FILE_LIST_START_CAPACITY;
    file_list->used = 0;
    file_list->write_offset = FILE_LIST_HEADER_SIZE;
    record_start_prefix();
    return 1;
}

void record_start_prefix(void)
{
    char directory[MAX_PATH];
    DWORD got = GetCurrentDirectoryA(MAX_PATH, directory);
    if (got == 0 || got >= MAX_PATH) {
        start_prefix[0] = '\0';
    } else {
        /* The separator is appended in every case: at the root the prefix is "//", which no
         * full path begins with, so every entry then holds its full path. */
        memcpy(start_prefix, directory, got);
        start_prefix[got] = '/';
        start_prefix[got + 1] = '\0';
    }
}

void free_buffers(void)
{
    if (input_buffer != NULL) {
        release_block(input_buffer);
        input_buffer = NULL;
    }
    if (output_buffer != NULL) {
        release_block(output_buffer);
        output_buffer = NULL;
    }
    if (file_list != NULL) {
        release_block(file_list);
        file_list = NULL;
    }
    release_destination_index();
}

void make_destination_path(const char *source_path, char *destination_path)
{
    size_t n = strnlen(source_path, MAX_PATH);
    memcpy(destination_path, source_path, n);
    destination_path[n] = '\0';
    char *dot = strrchr(destination_path, '.');
    if (dot != NULL) {
        *dot = '\0';
        n = (size_t)(dot - destination_path);
    }
    if (n + 4 > MAX_PATH) {
        n = MAX_PATH - 4;
    }
    memcpy(destination_path + n, ".wav", 5);
}

/* ---- interrupted runs -------------------------------------------------------------------- */

/* On SIGINT, SIGTERM, SIGHUP or SIGPIPE, and on SIGBUS (a mapped file was cut short by someone
 * else while it was read), the half-written files of the file in work go: the intermediate file
 * and the destination that is not complete yet. Finished WAV files and sources stay. Only
 * async-signal-safe calls are made here. */
static void on_interrupt(int signal_number)
{
    if (file_resources.temp_file_name[0] != '\0') {
        unlink(file_resources.temp_file_name);
    }
    const char *destination = destination_in_progress;
    if (destination != NULL) {
        unlink(destination);
    }
    static const char interrupted[] = "\nABORT : Interrupted\n";
    static const char cut_short[] = "\nABORT : A file being read was cut short\n";
    const char *notice = signal_number == SIGBUS ? cut_short : interrupted;
    size_t length = signal_number == SIGBUS ? sizeof cut_short - 1 : sizeof interrupted - 1;
    ssize_t ignored = write(STDOUT_FILENO, notice, length);
    (void)ignored;
    _exit(128 + signal_number);
}

void install_interrupt_handlers(void)
{
    /* A closed terminal or a console reader that went away ends the run as an interrupt does. */
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGBUS};
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : signals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (int signal_number : signals) {
        sigaction(signal_number, &action, NULL);
    }
}

/* ---- source deletion --------------------------------------------------------------------- */

/* The identity of the file at path; 0 when it cannot be opened. */
static int identity_of(const char *path, BY_HANDLE_FILE_INFORMATION *info)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == NULL || file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    BOOL ok = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return ok ? 1 : 0;
}

void record_source_identity(const char *source_path)
{
    BY_HANDLE_FILE_INFORMATION info;
    source_identity_valid = 0;
    if (identity_of(source_path, &info)) {
        source_volume = info.dwVolumeSerialNumber;
        source_index_high = info.nFileIndexHigh;
        source_index_low = info.nFileIndexLow;
        source_identity_valid = 1;
    }
}

int delete_restored_source(const char *source_path)
{
    if (source_identity_valid) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!identity_of(source_path, &info) || info.dwVolumeSerialNumber != source_volume ||
            info.nFileIndexHigh != source_index_high || info.nFileIndexLow != source_index_low) {
            return 0;
        }
    }
    return DeleteFileA(source_path) ? 1 : 0;
}

/* ---- the per-file loop ------------------------------------------------------------------- */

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
    const BYTE *entry = (const BYTE *)file_list + FILE_LIST_HEADER_SIZE + offset;
    DWORD n = (DWORD)entry[0] | ((DWORD)entry[1] << 8);
    if (n > MAX_PATH) {
        return 0;
    }
    memcpy(source_path, entry + 2, n);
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
    DWORD count = destination_slot_count == 0 ? DESTINATION_SLOTS_START : destination_slot_count * 2;
    DestinationSlot *slots = (DestinationSlot *)allocate_block(count * (DWORD)sizeof(DestinationSlot));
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
        const BYTE *entry = (const BYTE *)file_list + FILE_LIST_HEADER_SIZE + offset;
        destination_index_end += ((DWORD)entry[0] | ((DWORD)entry[1] << 8)) + 3;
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

/* ---- the dry run ------------------------------------------------------------------------ */

/* The codec manager's description of a format, "PCM, 44100 Hz, 16 bit, stereo", in text of
 * ACMFORMATDETAILS_FORMAT_CHARS bytes. */
static void describe_format(const WAVEFORMATEX *format, char *text)
{
    ACMFORMATDETAILSA details;
    memset(&details, 0, sizeof details);
    details.cbStruct = sizeof details;
    details.pwfx = (LPWAVEFORMATEX)format;
    details.cbwfx = sizeof(WAVEFORMATEX);
    if (acmFormatDetailsA(NULL, &details, ACM_FORMATDETAILSF_FORMAT) != MMSYSERR_NOERROR) {
        snprintf(text, ACMFORMATDETAILS_FORMAT_CHARS, "format 0x%04X",
                 (unsigned)format->wFormatTag);
        return;
    }
    memcpy(text, details.szFormat, ACMFORMATDETAILS_FORMAT_CHARS);
}

/* 1 when a file that can be read stands at path. */
static int file_exists(const char *path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == NULL || file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    CloseHandle(file);
    return 1;
}

/* One file of a dry run: its line names the source and the destination, then the target format
 * and whether an existing file is replaced, or, on an error line, the first failure that its
 * restoration would report while reading it. Nothing is opened for writing. */
static void list_planned_file(DWORD entry_offset, const char *source_path,
                              const char *destination_path)
{
    printf("%s -> %s", source_path, destination_path);
    if (destination_taken(entry_offset, destination_path)) {
        report_error("Destination already restored from another file.");
        return;
    }
    PackedLayout layout;
    if (!open_packed_file(source_path, &layout)) {
        return;
    }
    char description[ACMFORMATDETAILS_FORMAT_CHARS];
    describe_format(layout.target_format, description);
    report_error(NULL); /* the source is not needed any longer */
    printf(": %s%s\n", description,
           file_exists(destination_path) ? "; replaces the existing file" : "");
}

/* ---- the run ----------------------------------------------------------------------------- */

static void run_file_loop(void)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    DWORD offset = 0;
    while (offset < file_list->used) {
        DWORD entry_offset = offset;
        const BYTE *entry = (const BYTE *)file_list + FILE_LIST_HEADER_SIZE + offset;
        DWORD n = (DWORD)entry[0] | ((DWORD)entry[1] << 8);
        offset += n + 3;
        if (n > MAX_PATH) {
            n = MAX_PATH;
        }
        memcpy(source_path, entry + 2, n);
        source_path[n] = '\0';
        make_destination_path(source_path, destination_path);

        if (run_options.mode == RUN_DRY) {
            list_planned_file(entry_offset, source_path, destination_path);
            continue;
        }
        print_converting_line(source_path);
        if (destination_taken(entry_offset, destination_path)) {
            report_error("Destination already restored from another file.");
            continue;
        }
        record_source_identity(source_path);
        if (unpack_file(source_path, destination_path) == 1 && !run_options.keep_sources) {
            delete_restored_source(source_path);
        }
    }
}

/* Loads the codec driver library and registers its driver function for this process. */
static void register_codec_driver(void)
{
    codec_module = LoadLibraryA("L3CODECP.ACM");
    if (codec_module == NULL) {
        fatal_error("Failed to load L3CODECP.ACM");
    }
    FARPROC driver_proc = GetProcAddress(codec_module, "DriverProc");
    if (driver_proc == NULL) {
        fatal_error("Unable to locate DriverProc.");
    }
    HACMDRIVERID driver_id = 0;
    if (acmDriverAddA(&driver_id, codec_module, (LPARAM)driver_proc, 0,
                      ACM_DRIVERADDF_FUNCTION | ACM_DRIVERADDF_LOCAL) != MMSYSERR_NOERROR) {
        fatal_error("Cannot add local ACM driver.");
    }
}

/* Makes the named folder the current one and starts its file list afresh. 0 after the failure
 * was reported: the folder is skipped. */
static int enter_named_folder(int index)
{
    if (index > 0) {
        printf("\n");
    }
    printf("Folder: %s\n", run_options.folder_names[index]);
    if (!SetCurrentDirectoryA(run_options.folder_paths[index])) {
        report_error("Cannot enter the folder.");
        return 0;
    }
    record_start_prefix();
    clear_file_list();
    progress_state.overall_done = 0;
    return 1;
}

/* The scan of the current folder and the per-file loop over what it found. */
static void run_in_current_folder(void)
{
    printf("Building filelist ...\n");
    Sleep(100);
    LONG count = build_file_list();
    printf("# of files to convert : %ld\n", (long)count);
    fill_backspace_run();

    run_file_loop();

    /* Ends the last progress line; the lines of a dry run are complete. */
    if (count != 0 && run_options.mode != RUN_DRY) {
        printf("\n");
    }
}

int run_main(void)
{
    /* Unbuffered: the console shows each step as it happens, and output stays in order with
     * whatever else writes to the same pipe. */
    setvbuf(stdout, NULL, _IONBF, 0);
    install_interrupt_handlers();

    printf("Halvex " HALVEX_VERSION " - SKORV restorer, by the Halvex developers\n");
    printf("--- Run it in a folder: every SKORV file below is restored to WAV ---\n");
    printf("\n");

    /* A dry run reads headers only and needs no codec. */
    if (run_options.mode != RUN_DRY) {
        register_codec_driver();
    }
    if (!init_buffers()) {
        fatal_error("Not enough memory.");
    }
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);

    if (run_options.folder_count == 0) {
        run_in_current_folder();
    }
    for (int i = 0; i < run_options.folder_count; i++) {
        if (enter_named_folder(i)) {
            run_in_current_folder();
        }
    }

    printf("%s", run_options.mode == RUN_DRY ? "\nDone: nothing was changed (dry run).\n"
                                             : "\nDone.\n");
    free_buffers();
    if (codec_module != NULL) {
        FreeLibrary(codec_module);
        codec_module = NULL;
    }
    fflush(stdout);
    return 0;
}
