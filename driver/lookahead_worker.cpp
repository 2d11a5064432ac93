/* A worker's side of restoring files ahead: it restores the files the run gives it, one at a
 * time, keeps what each would print as events until the file's turn, then sends them, and
 * publishes the WAV when the run says so. */
#include "lookahead.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "errors.h"
#include "file_list.h"
#include "packed_format.h"
#include "run.h"
#include "unpack.h"

int recording_events = 0;

static HANDLE worker_channel = NULL;
static int file_is_current = 0; /* the run has given the file in work its turn */
static DWORD updates_sent = 0;  /* progress events of the file in work */
static DWORD updates_shown = 0; /* of those, the ones the run has shown */

/* The events of the file in work, kept until its turn: whole messages, one after the other, in
 * a global-memory block. */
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
[[noreturn]] static void leave_worker(void)
{
    ExitProcess(0);
}

/* The run's next command, with its argument (the entry of COMMAND_RESTORE). */
static BYTE read_command(DWORD *argument)
{
    WorkerMessageHeader header;
    BYTE payload[MESSAGE_PAYLOAD_MAX];
    if (!read_message(worker_channel, &header, payload))
        leave_worker();
    if (argument != NULL && header.length >= sizeof(DWORD))
        memcpy(argument, payload, sizeof(DWORD));
    return header.kind;
}

static void send_or_leave(BYTE kind, const void *payload, DWORD length)
{
    if (!send_message(worker_channel, kind, payload, length))
        leave_worker();
}

/* The file's turn: the events kept so far go to the run, and the ones to come go at once. */
static void take_turn(void)
{
    file_is_current = 1;
    DWORD done = 0;
    if (kept_length != 0 && !(WriteFile(worker_channel, kept_events, kept_length, &done, NULL) &&
                              done == kept_length))
        leave_worker();
    kept_length = 0;
}

/* Reads commands until the run gives the file its turn; acknowledgements of shown progress are
 * counted on the way. */
static void wait_for_turn(void)
{
    while (!file_is_current) {
        BYTE kind = read_command(NULL);
        if (kind == COMMAND_TURN)
            take_turn();
    }
}

/* Reads commands until one other than an acknowledgement comes, and returns it. */
static BYTE next_order(void)
{
    for (;;) {
        BYTE kind = read_command(NULL);
        if (kind == COMMAND_ACK)
            updates_shown++;
        else
            return kind;
    }
}

/* Takes the file's turn if the run has given it: before the turn it sends nothing else. */
static void notice_turn(void)
{
    if (file_is_current)
        return;
    DWORD available = 0;
    if (!PeekNamedPipe(worker_channel, NULL, 0, NULL, &available, NULL))
        leave_worker();
    if (available != 0 && read_command(NULL) == COMMAND_TURN)
        take_turn();
}

/* Adds a message to the kept events; 0 when the block cannot grow. */
static int keep_event(BYTE kind, const void *payload, DWORD length)
{
    DWORD need = kept_length + (DWORD)sizeof(WorkerMessageHeader) + length;
    if (need > kept_size) {
        DWORD size = kept_size == 0 ? 0x4000u : kept_size;
        while (size < need)
            size *= 2;
        HGLOBAL handle = GlobalAlloc(GMEM_ZEROINIT, size);
        BYTE *grown = handle != NULL ? (BYTE *)GlobalLock(handle) : NULL;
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

/* One event of the file in work: kept before its turn (and where it cannot be kept, the worker
 * waits for the turn instead), sent from then on. */
static void record_event(BYTE kind, const void *payload, DWORD length)
{
    notice_turn();
    if (!file_is_current) {
        if (keep_event(kind, payload, length))
            return;
        wait_for_turn();
    }
    send_or_leave(kind, payload, length);
}

static void seen_source(SourceSeen *seen)
{
    seen->valid = source_identity_valid;
    seen->identity = source_identity;
}

void record_start_event(DWORD file_size, DWORD expected_input)
{
    FileStartEvent event;
    memset(&event, 0, sizeof event);
    event.file_size = file_size;
    event.expected_input = expected_input;
    seen_source(&event.source);
    record_event(EVENT_START, &event, sizeof event);
}

void record_update_event(DWORD consumed)
{
    record_event(EVENT_UPDATE, &consumed, sizeof consumed);
    updates_sent++;
    /* The current file goes no further than one pass ahead of what the console shows, so that
     * the run and its file stop and go together. */
    while (file_is_current && updates_sent - updates_shown > 1) {
        if (read_command(NULL) == COMMAND_ACK)
            updates_shown++;
    }
}

void record_message_event(BYTE kind, const char *message)
{
    record_event(kind, message, (DWORD)strnlen(message, MESSAGE_PAYLOAD_MAX));
}

void record_fatal_event(const char *message)
{
    record_message_event(EVENT_FATAL, message);
    wait_for_turn();
    ExitProcess(1);
}

/* The contention routine of a worker: the call waits for the file's turn, and for the run to
 * make the file the only one in work, and tries again if the run says so. */
static BOOL wait_out_contention(DWORD error)
{
    record_event(EVENT_WAIT, &error, sizeof error);
    wait_for_turn();
    for (;;) {
        BYTE kind = next_order();
        if (kind == COMMAND_RETRY || kind == COMMAND_FAIL)
            return kind == COMMAND_RETRY;
    }
}

/* Console output of the worker, whoever prints it: events, in the order printed. */
static ssize_t write_console_event(void *cookie, const char *bytes, size_t size)
{
    (void)cookie;
    size_t done = 0;
    while (done < size) {
        size_t piece = size - done < MESSAGE_PAYLOAD_MAX ? size - done : MESSAGE_PAYLOAD_MAX;
        record_event(EVENT_TEXT, bytes + done, (DWORD)piece);
        done += piece;
    }
    return (ssize_t)size;
}

static int capture_console(void)
{
    cookie_io_functions_t io = {NULL, write_console_event, NULL, NULL};
    FILE *events = fopencookie(NULL, "w", io);
    if (events == NULL)
        return 0;
    setvbuf(events, NULL, _IONBF, 0);
    stdout = events;
    return 1;
}

/* Threads per file, when the user has not set them: the processors shared among the workers. */
static void share_threads(DWORD threads)
{
    char value[16];
    snprintf(value, sizeof value, "%lu", (unsigned long)threads);
    const char *const names[] = {"HALVEX_L3_THREADS", "HALVEX_CODEC_THREADS"};
    for (const char *name : names) {
        if (GetEnvironmentVariableA(name, NULL, 0) == 0)
            SetEnvironmentVariableA(name, value);
    }
}

/* A new file: nothing kept, no turn yet, and no source seen. */
static void begin_file(void)
{
    file_is_current = 0;
    updates_sent = 0;
    updates_shown = 0;
    kept_length = 0;
    source_identity_valid = 0;
}

/* The end of the file's work, at its turn: the run learns whether the WAV waits to be
 * published. */
static void end_file(int result)
{
    FileDoneEvent event;
    memset(&event, 0, sizeof event);
    event.result = result;
    seen_source(&event.source);
    record_event(EVENT_DONE, &event, sizeof event);
    wait_for_turn();
}

/* Restores (or in a test run, checks) the listed file at offset, as the run would in its own
 * loop, and once it is the run's turn and the run says so, publishes the WAV and deletes the
 * source. */
static void work_on_entry(DWORD offset)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    read_list_entry(offset, source_path);
    make_destination_path(source_path, destination_path);
    begin_file();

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
    if (result == 1) {
        while (next_order() != COMMAND_PUBLISH) {
        }
        publish_destination(destination_name_of(destination_path));
        if (!run_options.keep_sources)
            delete_restored_source(source_name);
        report_error(NULL);
        send_or_leave(EVENT_PUBLISHED, NULL, 0);
    }
    report_error(NULL);
    if (depth >= 0)
        leave_folders(depth);
}

DWORD lookahead_worker_main(HANDLE channel, LPVOID parameter)
{
    worker_channel = channel;
    recording_events = 1;
    make_interrupts_quiet();
    install_interrupt_handlers();
    SetContentionRoutine(wait_out_contention);
    if (!capture_console())
        record_fatal_event("Not enough memory.");
    share_threads((DWORD)(uintptr_t)parameter);
    for (;;) {
        DWORD offset = 0;
        if (read_command(&offset) == COMMAND_RESTORE)
            work_on_entry(offset);
    }
}
