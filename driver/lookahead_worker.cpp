/* A worker's side of restoring files ahead: it restores the files the run gives it, one after
 * the other, sends what each would print as events, and hands each finished WAV and its source
 * to the run, which publishes them in list order. */
#include "lookahead.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "acm.h"
#include "console_events.h"
#include "errors.h"
#include "file_list.h"
#include "l3codec_msg.h"
#include "memory_block.h"
#include "packed_format.h"
#include "run.h"
#include "unpack.h"

static HANDLE worker_channel = NULL;
/* The channel and the state below are the worker's main thread's, but for a call that waits out
 * contention, which a conversion's writing thread may make too: each use holds this lock. */
static CRITICAL_SECTION channel_lock;

/* Holds the channel lock for the life of the object. */
struct ChannelHeld {
    ChannelHeld() { EnterCriticalSection(&channel_lock); }
    ~ChannelHeld() { LeaveCriticalSection(&channel_lock); }
};

/* The entries given and not begun, in list order. */
#define QUEUED_MAX 64
static DWORD queued[QUEUED_MAX];
static int queued_first = 0;
static int queued_count = 0;

/* The file in work. */
static int in_file = 0;
static DWORD current_entry = 0;
static int file_is_current = 0; /* the run has given it its turn */
static DWORD updates_sent = 0;  /* its progress events */
static DWORD updates_shown = 0; /* of those, the ones the run has shown */
/* The last turn the run gave; it may come before the file is begun. */
static int turn_known = 0;
static DWORD turn_entry = 0;

/* The events of the file in work that are not sent yet: whole messages, one after the other,
 * in a global-memory block. Until its turn, a file's events are sent together when its work
 * ends, so that a worker restoring far ahead of the run sends a few large writes, which the
 * channel holds without making the worker wait. */
static BYTE *kept_events = NULL;
static DWORD kept_size = 0;
static DWORD kept_length = 0;

int send_message(HANDLE channel, BYTE kind, const void *payload, DWORD length)
{
    WorkerMessageHeader header = {kind, length};
    DWORD done = 0;
    return WriteFile(channel, &header, sizeof header, &done, NULL) && done == sizeof header &&
           (length == 0 || (WriteFile(channel, payload, length, &done, NULL) && done == length));
}

int read_message(HANDLE channel, WorkerMessageHeader *header, BYTE *payload)
{
    DWORD done = 0;
    if (!ReadFile(channel, header, sizeof *header, &done, NULL) || done != sizeof *header ||
        header->length > MESSAGE_PAYLOAD_MAX)
        return 0;
    return header->length == 0 ||
           (ReadFile(channel, payload, header->length, &done, NULL) && done == header->length);
}

/* The run is gone, or has let the worker go: whatever is unpublished goes with the process. */
[[noreturn]] static void leave_worker(void) { ExitProcess(0); }

static void send_or_leave(BYTE kind, const void *payload, DWORD length)
{
    if (!send_message(worker_channel, kind, payload, length))
        leave_worker();
}

/* Reads the run's next command and takes note of it; returns its kind, with its entry in
 * *entry. */
static BYTE take_command(DWORD *entry)
{
    WorkerMessageHeader header;
    BYTE payload[MESSAGE_PAYLOAD_MAX];
    if (!read_message(worker_channel, &header, payload) || header.length < sizeof(DWORD))
        leave_worker();
    DWORD about;
    memcpy(&about, payload, sizeof about);
    int ours = in_file && about == current_entry;
    switch (header.kind) {
    case COMMAND_RESTORE:
        if (queued_count < QUEUED_MAX) {
            queued[(queued_first + queued_count) % QUEUED_MAX] = about;
            queued_count++;
        }
        break;
    case COMMAND_TURN:
        turn_known = 1;
        turn_entry = about;
        if (ours)
            file_is_current = 1;
        break;
    case COMMAND_ACK:
        if (ours)
            updates_shown++;
        break;
    case COMMAND_FORGET:
        queued_count = 0;
        break;
    default:
        break;
    }
    *entry = about;
    return header.kind;
}

/* Takes note of the commands that have come, without waiting for any. */
static void take_waiting_commands(void)
{
    DWORD available = 0;
    DWORD entry;
    for (;;) {
        if (!PeekNamedPipe(worker_channel, NULL, 0, NULL, &available, NULL))
            leave_worker();
        if (available < sizeof(WorkerMessageHeader))
            return;
        take_command(&entry);
    }
}

/* Adds a message to the kept events; 0 when the block cannot grow. */
static int keep_event(BYTE kind, const void *payload, DWORD length)
{
    DWORD need = kept_length + (DWORD)sizeof(WorkerMessageHeader) + length;
    if (need > kept_size) {
        DWORD size = kept_size == 0 ? 0x4000u : kept_size;
        while (size < need)
            size *= 2;
        BYTE *grown = allocate_block(size);
        if (grown == NULL)
            return 0;
        if (kept_length != 0)
            memcpy(grown, kept_events, kept_length);
        release_block(kept_events);
        kept_events = grown;
        kept_size = size;
    }
    WorkerMessageHeader header = {kind, length};
    memcpy(kept_events + kept_length, &header, sizeof header);
    if (length != 0)
        memcpy(kept_events + kept_length + sizeof header, payload, length);
    kept_length = need;
    return 1;
}

static void send_kept_events(void)
{
    DWORD done = 0;
    if (kept_length != 0 &&
        !(WriteFile(worker_channel, kept_events, kept_length, &done, NULL) && done == kept_length))
        leave_worker();
    kept_length = 0;
}

/* One event of the file in work: sent at once while the file is the run's current one, kept
 * until then (or until the file's work ends); where it cannot be kept, it is sent. */
static void record_event(BYTE kind, const void *payload, DWORD length)
{
    take_waiting_commands();
    if (!file_is_current && keep_event(kind, payload, length))
        return;
    send_kept_events();
    send_or_leave(kind, payload, length);
}

/* An event after which the worker waits for the run, or ends: everything kept goes with it. */
static void record_last_event(BYTE kind, const void *payload, DWORD length)
{
    if (!keep_event(kind, payload, length)) {
        send_kept_events();
        send_or_leave(kind, payload, length);
        return;
    }
    send_kept_events();
}

void record_start_event(DWORD file_size, DWORD expected_input)
{
    ChannelHeld held;
    FileStartEvent event;
    memset(&event, 0, sizeof event);
    event.file_size = file_size;
    event.expected_input = expected_input;
    event.source = source_identity;
    record_event(EVENT_START, &event, sizeof event);
}

void record_update_event(DWORD consumed)
{
    ChannelHeld held;
    record_event(EVENT_UPDATE, &consumed, sizeof consumed);
    updates_sent++;
    /* The current file goes no further than one pass ahead of what the console shows, so that
     * the run and its file stop and go together. */
    DWORD entry;
    while (file_is_current && updates_sent - updates_shown > 1)
        take_command(&entry);
}

void record_message_event(BYTE kind, const char *message)
{
    ChannelHeld held;
    record_event(kind, message, (DWORD)strnlen(message, MESSAGE_PAYLOAD_MAX));
}

void record_fatal_event(const char *message)
{
    EnterCriticalSection(&channel_lock);
    record_last_event(EVENT_FATAL, message, (DWORD)strnlen(message, MESSAGE_PAYLOAD_MAX));
    ExitProcess(1);
}

/* The contention routine of a worker, on whichever of its threads the call was made: the call
 * waits until the run, at the file's turn, has made it the only file in work, and tries again
 * if the run says so. */
static BOOL wait_out_contention(DWORD error)
{
    ChannelHeld held;
    record_last_event(EVENT_WAIT, &error, sizeof error);
    for (;;) {
        DWORD entry;
        BYTE kind = take_command(&entry);
        if ((kind == COMMAND_RETRY || kind == COMMAND_FAIL) && entry == current_entry)
            return kind == COMMAND_RETRY;
    }
}

void record_text_event(const char *bytes, size_t size)
{
    ChannelHeld held;
    size_t done = 0;
    while (done < size) {
        size_t piece = size - done < MESSAGE_PAYLOAD_MAX ? size - done : MESSAGE_PAYLOAD_MAX;
        record_event(EVENT_TEXT, bytes + done, (DWORD)piece);
        done += piece;
    }
}

/* Threads per file, when the user has not set them: the processors shared among the workers.
 * The worker's own threads (its encoders') are sized from its share; the codec module counts
 * processors for itself, so it is told the share through its driver. */
static void share_processors(DWORD processors)
{
    limit_usable_processors(processors);
    HACMDRIVER driver = NULL;
    if (acmDriverOpen(&driver, codec_driver_id, 0) == MMSYSERR_NOERROR) {
        acmDriverMessage(driver, L3CODEC_MSG_SHARE_PROCESSORS, (LPARAM)processors, 0);
        acmDriverClose(driver, 0);
    }
}

static void begin_file(DWORD entry)
{
    in_file = 1;
    current_entry = entry;
    file_is_current = turn_known && turn_entry == entry;
    updates_sent = 0;
    updates_shown = 0;
    kept_length = 0;
    forget_source_identity();
    opened_facts.valid = 0;
    stream_counts.valid = 0;
    salvage_result.salvaged = 0;
}

/* The end of the file's work: whether its WAV is complete, what its source was, and a complete
 * WAV's handle and its source's, which go to the run. */
static void end_file(int result)
{
    ChannelHeld held;
    FileDoneEvent event;
    memset(&event, 0, sizeof event);
    event.result = result;
    event.source = source_identity;
    event.facts = opened_facts;
    event.counts = stream_counts;
    event.salvage = salvage_result;
    record_last_event(EVENT_DONE, &event, sizeof event);
    if (result == 1) {
        FileResources &res = file_resources;
        if (!SendHandle(worker_channel, res.write_handle) ||
            !SendHandle(worker_channel, res.source_handle))
            leave_worker();
        res.write_handle = NULL;
        res.source_handle = NULL;
    }
    in_file = 0;
}

/* Restores (or in a test run, checks) the listed file at offset, as the run would in its own
 * loop, up to a complete WAV. */
static void work_on_entry(DWORD offset)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    read_list_entry(offset, source_path);
    make_destination_path(source_path, destination_path);
    begin_file(offset);

    const char *source_name;
    int depth = enter_listed_folders(source_path, &source_name);
    int result = 0;
    if (depth >= 0) {
        if (run_options.mode == RUN_TEST)
            check_packed_file(source_name);
        else
            result = unpack_file(source_name, destination_name_of(destination_path));
    }
    end_file(result);
    report_error(NULL);
    if (depth >= 0)
        leave_folders(depth);
}

/* A worker counts nothing: the run counts the message when it plays the file's events. */
static void send_error(const char *message)
{
    if (message != NULL)
        record_message_event(EVENT_ERROR, message);
}

static void send_skip(const char *message) { record_message_event(EVENT_SKIP, message); }

/* The worker's console: every event goes to the run, in order. */
static const ConsoleEvents worker_console = {record_text_event,   record_start_event,
                                             record_update_event, send_error,
                                             send_skip,           record_fatal_event};

DWORD lookahead_worker_main(HANDLE channel, LPVOID parameter)
{
    worker_channel = channel;
    InitializeCriticalSection(&channel_lock);
    console_events = &worker_console;
    make_interrupts_quiet();
    install_interrupt_handlers();
    SetContentionRoutine(wait_out_contention);
    share_processors(((const WorkerSettings *)parameter)->processors);
    for (;;) {
        DWORD entry;
        while (queued_count == 0)
            take_command(&entry);
        entry = queued[queued_first];
        queued_first = (queued_first + 1) % QUEUED_MAX;
        queued_count--;
        work_on_entry(entry);
    }
}
