/* The run's side of restoring files ahead: the workers and the files they hold, the files given
 * out ahead of the current one, and each file's turn, at which its events are played through
 * the run's own progress and error code. */
#include "lookahead.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "errors.h"
#include "file_list.h"
#include "progress.h"
#include "run.h"

/* A place for one worker. */
struct LookaheadWorker {
    HANDLE process; /* null: no worker runs in this place */
    HANDLE channel;
    int holds;      /* a file is given to it and not done */
    int turn_given;
};

/* An entry the loop has looked at, from the current one on, in list order. */
struct AheadEntry {
    DWORD offset;
    int taken;         /* its destination belongs to an earlier entry: it is not restored */
    int worker;        /* the place of the worker that has it; -1: none has it */
    int fresh;         /* given out at its turn, after every file before it was done */
    int retried_alone; /* a call that waited was tried again with nothing else in work */
};

#define AHEAD_ENTRIES 64u

static LookaheadWorker workers[MAX_LOOKAHEAD_JOBS];
static int worker_places = 0;
static DWORD worker_threads = 0;

static AheadEntry ahead[AHEAD_ENTRIES];
static DWORD ahead_first = 0; /* the current entry's slot */
static DWORD ahead_count = 0;
static DWORD next_offset = 0; /* the first entry of the list not looked at */
/* Set when the current file had to be made the only one in work: nothing more is given out
 * until it is done. */
static int hold_back = 0;

/* What a file's turn came to. */
enum TurnOutcome {
    TURN_DONE,       /* the file is done; its worker is free */
    TURN_STALE,      /* the work done ahead does not stand: the file is restored again */
    TURN_CONTENDED   /* the same, and the files ahead may be what its open waited for */
};

int lookahead_jobs(LONG count)
{
    if (run_options.mode == RUN_DRY || count < 2) {
        return 0;
    }
    DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    int jobs = processors < 2 ? 1 : (int)processors;
    char value[16];
    DWORD n = GetEnvironmentVariableA("HALVEX_JOBS", value, sizeof value);
    if (n != 0 && n < sizeof value) {
        jobs = atoi(value);
    }
    if (jobs > MAX_LOOKAHEAD_JOBS) {
        jobs = MAX_LOOKAHEAD_JOBS;
    }
    if (jobs > count) {
        jobs = (int)count;
    }
    return jobs >= 2 ? jobs : 0;
}

static AheadEntry *entry_at(DWORD index)
{
    return &ahead[(ahead_first + index) % AHEAD_ENTRIES];
}

/* ---- workers ------------------------------------------------------------------------------ */

static int start_worker(LookaheadWorker *w)
{
    w->process = CreateWorkerProcess(lookahead_worker_main, (LPVOID)(uintptr_t)worker_threads,
                                     &w->channel);
    w->holds = 0;
    w->turn_given = 0;
    return w->process != NULL;
}

/* Ends the worker in place and drops what it holds: its WAV has no name and goes with it. */
static void drop_worker(int place)
{
    LookaheadWorker *w = &workers[place];
    if (w->process == NULL) {
        return;
    }
    TerminateProcess(w->process, 0);
    WaitForSingleObject(w->process, INFINITE);
    CloseHandle(w->process);
    CloseHandle(w->channel);
    w->process = NULL;
    w->channel = NULL;
    w->holds = 0;
}

/* Lets every worker go once the loop is done: each ends when its channel closes. */
static void end_workers(void)
{
    for (int place = 0; place < worker_places; place++) {
        LookaheadWorker *w = &workers[place];
        if (w->process != NULL) {
            CloseHandle(w->channel);
            WaitForSingleObject(w->process, INFINITE);
            CloseHandle(w->process);
            w->process = NULL;
            w->channel = NULL;
        }
    }
}

/* A place whose worker holds no file, with a worker started in it if none runs; -1 when there
 * is none, or no worker can be started. */
static int free_place(void)
{
    for (int place = 0; place < worker_places; place++) {
        LookaheadWorker *w = &workers[place];
        DWORD code = STILL_ACTIVE;
        if (w->process != NULL && !w->holds) {
            /* One that ended while it held nothing (killed by someone) is replaced. */
            if (GetExitCodeProcess(w->process, &code) && code == STILL_ACTIVE) {
                return place;
            }
            drop_worker(place);
        }
    }
    for (int place = 0; place < worker_places; place++) {
        if (workers[place].process == NULL && start_worker(&workers[place])) {
            return place;
        }
    }
    return -1;
}

static void send_command(int place, BYTE kind, const void *argument, DWORD length)
{
    /* A worker that has gone is found out when its events are read. */
    send_message(workers[place].channel, kind, argument, length);
}

static void give_turn(int place)
{
    if (!workers[place].turn_given) {
        send_command(place, COMMAND_TURN, NULL, 0);
        workers[place].turn_given = 1;
    }
}

/* Gives the entry to the worker in place; a fresh one has its turn at once. */
static void give_out(AheadEntry *e, int place, int fresh)
{
    LookaheadWorker *w = &workers[place];
    w->holds = 1;
    w->turn_given = 0;
    e->worker = place;
    e->fresh = fresh;
    send_command(place, COMMAND_RESTORE, &e->offset, sizeof e->offset);
    if (fresh) {
        give_turn(place);
    }
}

/* Drops the work of every file after the current one: the current file is left the only one in
 * work, and stays so until it is done. */
static void drop_work_ahead(void)
{
    for (DWORD i = 1; i < ahead_count; i++) {
        AheadEntry *e = entry_at(i);
        if (e->worker >= 0) {
            drop_worker(e->worker);
            e->worker = -1;
        }
    }
    hold_back = 1;
}

/* Gives out the entries after the current one to the workers that hold none, looking at new
 * entries of the list as far as needed. */
static void give_out_ahead(void)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    if (hold_back) {
        return;
    }
    for (DWORD i = 0;; i++) {
        if (i == ahead_count) {
            if (ahead_count == AHEAD_ENTRIES || next_offset >= file_list->used) {
                return;
            }
            AheadEntry *e = entry_at(i);
            memset(e, 0, sizeof *e);
            e->offset = next_offset;
            e->worker = -1;
            next_offset = read_list_entry(next_offset, source_path);
            make_destination_path(source_path, destination_path);
            e->taken = destination_taken(e->offset, destination_path);
            ahead_count++;
        }
        AheadEntry *e = entry_at(i);
        if (e->taken || e->worker >= 0) {
            continue;
        }
        int place = free_place();
        if (place < 0) {
            return;
        }
        give_out(e, place, i == 0);
    }
}

/* ---- a file's turn ------------------------------------------------------------------------ */

/* Events that came before the file's start, from work done ahead: kept until the work is known
 * to stand (they are the few lines of a file that failed before its start). */
#define EARLY_EVENTS_SIZE 0x4000u
static BYTE early_events[EARLY_EVENTS_SIZE];
static DWORD early_length = 0;

static int keep_early_event(const WorkerMessageHeader *header, const BYTE *payload)
{
    if (early_length + sizeof *header + header->length > EARLY_EVENTS_SIZE) {
        return 0;
    }
    memcpy(early_events + early_length, header, sizeof *header);
    memcpy(early_events + early_length + sizeof *header, payload, header->length);
    early_length += (DWORD)sizeof *header + header->length;
    return 1;
}

/* A message's text as a string. */
static const char *message_text(const WorkerMessageHeader *header, const BYTE *payload)
{
    static char text[MESSAGE_PAYLOAD_MAX + 1];
    memcpy(text, payload, header->length);
    text[header->length] = '\0';
    return text;
}

/* Plays one event through the run's own code, as if the file were restored here. */
static void play_event(int place, const WorkerMessageHeader *header, const BYTE *payload)
{
    switch (header->kind) {
    case EVENT_TEXT:
        fwrite(payload, 1, header->length, stdout);
        break;
    case EVENT_START: {
        FileStartEvent start;
        memcpy(&start, payload, sizeof start);
        progress_start_file(start.file_size, start.expected_input);
        break;
    }
    case EVENT_UPDATE: {
        DWORD consumed;
        memcpy(&consumed, payload, sizeof consumed);
        progress_update(consumed);
        send_command(place, COMMAND_ACK, NULL, 0);
        break;
    }
    case EVENT_ERROR:
        report_error(message_text(header, payload));
        break;
    case EVENT_SKIP:
        report_skip(message_text(header, payload));
        break;
    case EVENT_FATAL:
        fatal_error(message_text(header, payload));
    default:
        break;
    }
}

static void play_early_events(int place)
{
    DWORD at = 0;
    while (at < early_length) {
        WorkerMessageHeader header;
        memcpy(&header, early_events + at, sizeof header);
        play_event(place, &header, early_events + at + sizeof header);
        at += (DWORD)sizeof header + header.length;
    }
    early_length = 0;
}

/* A call of the current file's worker waits for want of room or of a held file: the files
 * ahead are dropped, so that nothing else of the run is in work, and the call is tried again
 * once that way. A second wait is a real failure. */
static void answer_contention(AheadEntry *e, int place)
{
    drop_work_ahead();
    BYTE answer = e->retried_alone ? COMMAND_FAIL : COMMAND_RETRY;
    e->retried_alone = 1;
    send_command(place, answer, NULL, 0);
}

/* The worker of the current file has ended in the middle of it: the run ends as a run that
 * was ended there would. */
[[noreturn]] static void end_run_with_worker(int place)
{
    DWORD code = 1;
    if (WaitForSingleObject(workers[place].process, 5000) != WAIT_OBJECT_0) {
        /* Its channel broke but it goes on: it is ended, as a failed run. */
        TerminateProcess(workers[place].process, 1);
        WaitForSingleObject(workers[place].process, INFINITE);
    }
    GetExitCodeProcess(workers[place].process, &code);
    end_run_as_process_ended(code);
}

/* Plays the events of the file that the worker in place holds, at its turn, up to the end of
 * its work and the publishing of its WAV. Work done ahead of the turn (not fresh) stands only
 * if the file's name still leads to the file the worker opened, unchanged. */
static int play_turn(AheadEntry *e, int place, const char *source_path)
{
    static WorkerMessageHeader header;
    static BYTE payload[MESSAGE_PAYLOAD_MAX];
    int started = 0;
    early_length = 0;
    for (;;) {
        int early = !started && !e->fresh;
        if (!read_message(workers[place].channel, &header, payload)) {
            if (early) {
                return TURN_STALE;
            }
            end_run_with_worker(place);
        }
        switch (header.kind) {
        case EVENT_START: {
            FileStartEvent start;
            memcpy(&start, payload, sizeof start);
            if (early && !(start.source.valid &&
                           listed_source_unchanged(source_path, &start.source.identity))) {
                return TURN_STALE;
            }
            started = 1;
            play_early_events(place);
            play_event(place, &header, payload);
            break;
        }
        case EVENT_WAIT:
            if (early) {
                return TURN_CONTENDED;
            }
            answer_contention(e, place);
            break;
        case EVENT_DONE: {
            FileDoneEvent done;
            memcpy(&done, payload, sizeof done);
            if (early) {
                /* A file that failed before its start: only a failure of the file it opened,
                 * still unchanged, stands; one that could not be opened is tried at its turn. */
                if (!(done.source.valid &&
                      listed_source_unchanged(source_path, &done.source.identity))) {
                    return TURN_STALE;
                }
                play_early_events(place);
                started = 1;
            }
            if (done.result != 1) {
                workers[place].holds = 0;
                return TURN_DONE;
            }
            send_command(place, COMMAND_PUBLISH, NULL, 0);
            break;
        }
        case EVENT_PUBLISHED:
            workers[place].holds = 0;
            return TURN_DONE;
        default:
            if (early) {
                if (!keep_early_event(&header, payload)) {
                    return TURN_STALE;
                }
            } else {
                play_event(place, &header, payload);
            }
            break;
        }
    }
}

/* The current file's turn, at entry slot 0: its events played, and its work done again at its
 * turn where the work done ahead does not stand. 1 when a worker did the work; 0 when none
 * could be had and the run restored the file itself. */
static int follow_turn(const char *source_path, const char *destination_path)
{
    AheadEntry *e = entry_at(0);
    for (;;) {
        if (e->worker < 0) {
            int place = free_place();
            if (place < 0) {
                work_on_listed_file(source_path, destination_path);
                return 0;
            }
            give_out(e, place, 1);
        }
        give_turn(e->worker);
        int outcome = play_turn(e, e->worker, source_path);
        if (outcome == TURN_DONE) {
            return 1;
        }
        if (outcome == TURN_CONTENDED) {
            drop_work_ahead();
        }
        drop_worker(e->worker);
        e->worker = -1;
    }
}

void run_file_loop_ahead(int jobs)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    worker_places = jobs;
    DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    worker_threads = processors / (DWORD)jobs;
    if (worker_threads < 1) {
        worker_threads = 1;
    }
    ahead_first = 0;
    ahead_count = 0;
    next_offset = 0;
    hold_back = 0;
    for (;;) {
        give_out_ahead();
        if (ahead_count == 0) {
            break;
        }
        AheadEntry *e = entry_at(0);
        read_list_entry(e->offset, source_path);
        make_destination_path(source_path, destination_path);
        print_converting_line(source_path);
        if (e->taken) {
            if (run_options.mode == RUN_TEST) {
                damaged_count++;
            }
            report_error("Destination already restored from another file.");
        } else {
            int errors_before = error_count;
            int by_worker = follow_turn(source_path, destination_path);
            if (by_worker && run_options.mode == RUN_TEST && error_count > errors_before) {
                damaged_count++;
            }
        }
        ahead_first = (ahead_first + 1) % AHEAD_ENTRIES;
        ahead_count--;
        hold_back = 0;
    }
    end_workers();
}
