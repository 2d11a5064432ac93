/* The run's side of restoring files ahead: the workers and the files given to them, and each
 * file's turn, at which its events are played through the run's own progress and error code
 * and its WAV is published. */
#include "lookahead.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console_events.h"
#include "convert.h"
#include "errors.h"
#include "file_report.h"
#include "file_list.h"
#include "packed_format.h"
#include "progress.h"
#include "publishing.h"
#include "run.h"
#include "unpack.h"

/* A place for one worker. */
struct LookaheadWorker {
    HANDLE process; /* null: no worker runs in this place */
    HANDLE channel;
    int given;  /* entries given to it and not yet through their turn */
    int broken; /* its channel failed: it is given nothing more */
};

/* An entry the loop has looked at, from the current one on, in list order. */
struct AheadEntry {
    DWORD offset;
    int taken;         /* its destination belongs to an earlier entry: it is not restored */
    int worker;        /* the place of the worker that has it; -1: none has it */
    int fresh;         /* given out at its turn, after every file before it was done */
    int retried_alone; /* a call that waited was tried again with nothing else in work */
    int settled_here;  /* it was found to be skipped or to fail before it was given out: the run
                        * looks at it again at its turn and settles it itself */
};

/* Entries given to one worker at a time: the one in work and the next, so that it never waits
 * for the run between two files. */
#define GIVEN_PER_WORKER 2
#define AHEAD_ENTRIES (GIVEN_PER_WORKER * MAX_LOOKAHEAD_JOBS + 128u)

static LookaheadWorker workers[MAX_LOOKAHEAD_JOBS];
static int worker_places = 0;
static WorkerSettings worker_settings;

static AheadEntry ahead[AHEAD_ENTRIES];
static DWORD ahead_first = 0; /* the current entry's slot */
static DWORD ahead_count = 0;
static DWORD next_offset = 0; /* the first entry of the list not looked at */
/* Set while the current file has to be the only one in work: nothing more is given out until
 * it is done. */
static int hold_back = 0;

/* What a file's turn came to. */
enum TurnOutcome {
    TURN_DONE, /* the file is done, its WAV published */
    TURN_STALE /* the work done ahead does not stand: the file is restored again */
};

int lookahead_jobs(LONG count)
{
    if (run_options.mode == RUN_DRY || count < 2) {
        return 0;
    }
    unsigned setting = 0;
    int jobs = read_count_setting(SETTING_JOBS, &setting) > 0
                   ? (int)setting
                   : (int)GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (jobs > MAX_LOOKAHEAD_JOBS) {
        jobs = MAX_LOOKAHEAD_JOBS;
    }
    if (jobs > count) {
        jobs = (int)count;
    }
    return jobs >= 2 ? jobs : 0;
}

static AheadEntry *entry_at(DWORD index) { return &ahead[(ahead_first + index) % AHEAD_ENTRIES]; }

/* ---- workers ------------------------------------------------------------------------------ */

static int start_worker(LookaheadWorker *w)
{
    /* A new worker would keep them open too: the spent handles, and the queued sources with
     * their locks. */
    flush_deletions();
    close_spent_handles();
    w->process = CreateWorkerProcess(lookahead_worker_main, &worker_settings, &w->channel);
    w->given = 0;
    w->broken = 0;
    return w->process != NULL;
}

/* The file system lets go of a dropped worker's files (and their locks) only a little after the
 * worker has ended: a source that a worker had open may still be held when the run takes it back.
 * Until then a held source is waited for, a millisecond at a time, up to this many times after
 * each drop. */
#define RELEASE_WAITS 2000
static int release_waits = 0;
/* The same for the room that a dropped worker's unnamed files took: a call that wants room
 * tries again a millisecond at a time, up to this many times after each drop. */
#define ROOM_WAITS 100
static int room_waits = 0;

/* Whether a call that failed with error may wait for what a dropped worker lets go of: 1 after
 * a millisecond's pause, 0 when its waits after the last drop are used up. */
static int wait_for_release(DWORD error)
{
    int *waits = error == ERROR_SHARING_VIOLATION ? &release_waits : &room_waits;
    if (*waits <= 0) {
        return 0;
    }
    (*waits)--;
    Sleep(1);
    return 1;
}

/* Ends the worker in place: what it holds has no name and goes with it. */
static void drop_worker(int place)
{
    LookaheadWorker *w = &workers[place];
    if (w->process == NULL) {
        return;
    }
    release_waits = RELEASE_WAITS;
    room_waits = ROOM_WAITS;
    TerminateProcess(w->process, 0);
    WaitForSingleObject(w->process, INFINITE);
    CloseHandle(w->process);
    CloseHandle(w->channel);
    w->process = NULL;
    w->channel = NULL;
    w->given = 0;
}

/* Lets every worker go once the loop is done: each ends when its channel closes, and one that
 * is stopped, and would never see that, is ended. */
static void end_workers(void)
{
    for (int place = 0; place < worker_places; place++) {
        LookaheadWorker *w = &workers[place];
        if (w->process != NULL) {
            CloseHandle(w->channel);
            TerminateProcess(w->process, 0);
            WaitForSingleObject(w->process, INFINITE);
            CloseHandle(w->process);
            w->process = NULL;
            w->channel = NULL;
        }
    }
}

static int send_command(int place, BYTE kind, DWORD entry)
{
    LookaheadWorker *w = &workers[place];
    if (!send_message(w->channel, kind, &entry, sizeof entry)) {
        /* A worker that has gone is given nothing more; what it had is found out at its
         * turn. */
        w->broken = 1;
        return 0;
    }
    return 1;
}

/* The place to give the next entry to: the worker with the fewest entries that has room, one
 * started where none runs; -1 when there is none. */
static int place_with_room(void)
{
    int best = -1;
    for (int place = 0; place < worker_places; place++) {
        LookaheadWorker *w = &workers[place];
        if (w->process != NULL && w->broken && w->given == 0) {
            drop_worker(place);
        }
        if (w->process == NULL && !start_worker(w)) {
            continue;
        }
        if (!w->broken && w->given < GIVEN_PER_WORKER &&
            (best < 0 || w->given < workers[best].given)) {
            best = place;
        }
    }
    return best;
}

/* Gives the entry to the worker in place; a fresh one has its turn at once. */
static int give_out(AheadEntry *e, int place, int fresh)
{
    if (!send_command(place, COMMAND_RESTORE, e->offset) ||
        (fresh && !send_command(place, COMMAND_TURN, e->offset))) {
        return 0;
    }
    workers[place].given++;
    e->worker = place;
    e->fresh = fresh;
    return 1;
}

/* Drops the work of every file after the current one: the workers that have any are ended;
 * while the current file is still in work, its own worker has begun none of them and only
 * forgets them. The current file is left the only one in work, and stays so until it is done.
 * 1 when anything was dropped. */
static int drop_work_ahead(int current_in_work)
{
    AheadEntry *current = entry_at(0);
    int dropped = 0;
    for (DWORD i = 1; i < ahead_count; i++) {
        AheadEntry *e = entry_at(i);
        if (e->worker < 0) {
            continue;
        }
        if (current_in_work && e->worker == current->worker) {
            send_command(e->worker, COMMAND_FORGET, e->offset);
            workers[e->worker].given--;
        } else {
            drop_worker(e->worker);
        }
        e->worker = -1;
        dropped = 1;
    }
    hold_back = 1;
    return dropped;
}

/* Drops every worker and what it has, the current file's work too. */
static void drop_all_work(void)
{
    for (DWORD i = 0; i < ahead_count; i++) {
        entry_at(i)->worker = -1;
    }
    for (int place = 0; place < worker_places; place++) {
        drop_worker(place);
    }
}

/* The contention routine of the run itself (its own publishing, and files it restores itself):
 * work done ahead may hold what the call wants; once that is dropped, the call tries again. */
static BOOL drop_ahead_on_contention(DWORD error)
{
    /* The sources waiting for their deletion may give the room wanted. */
    int flushed = flush_deletions_quietly();
    if (drop_work_ahead(0) || flushed) {
        return TRUE;
    }
    /* What a dropped worker held is let go of a moment after it ended. */
    return wait_for_release(error) ? TRUE : FALSE;
}

/* 1 when the file's turn will come to a skip or a failure without any work: with --no-clobber
 * its WAV's name is taken, or a named file cannot be used. Such a file is not given to a worker,
 * whose early end would make every file in work ahead be done again. Looked at from the start
 * folder, where the loop stands between turns. */
static int settled_without_work(const char *source_path, const char *destination_path)
{
    if (run_options.no_clobber && run_options.mode == RUN_RESTORE &&
        GetFileAttributesA(destination_path) != INVALID_FILE_ATTRIBUTES) {
        return 1;
    }
    if (!in_named_files) {
        return 0;
    }
    const char *name = NULL;
    DWORD why = 0;
    int depth = walk_listed_folders(source_path, &name, &why);
    if (depth < 0) {
        return 1;
    }
    leave_folders(depth);
    return 0;
}

/* Gives out the entries from the current one on to the workers that have room, looking at new
 * entries of the list as far as needed. Entries are given in list order, so that each worker's
 * are in list order too. */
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
            read_entry_paths(e->offset, source_path, destination_path, &next_offset);
            e->taken = destination_taken(e->offset, destination_path);
            e->settled_here = !e->taken && settled_without_work(source_path, destination_path);
            ahead_count++;
        }
        AheadEntry *e = entry_at(i);
        if (e->taken || e->settled_here || e->worker >= 0) {
            continue;
        }
        int place = place_with_room();
        if (place < 0 || !give_out(e, place, i == 0)) {
            return;
        }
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
static void play_event(int place, DWORD entry, const WorkerMessageHeader *header,
                       const BYTE *payload)
{
    switch (header->kind) {
    case EVENT_TEXT:
        show_text((const char *)payload, header->length);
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
        send_command(place, COMMAND_ACK, entry);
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

static void play_early_events(int place, DWORD entry)
{
    DWORD at = 0;
    while (at < early_length) {
        WorkerMessageHeader header;
        memcpy(&header, early_events + at, sizeof header);
        play_event(place, entry, &header, early_events + at + sizeof header);
        at += (DWORD)sizeof header + header.length;
    }
    early_length = 0;
}

/* A call of the current file's worker waits for want of room or of a held file: the files
 * ahead are dropped, so that nothing else is in work, and the call is tried again once that
 * way. A second wait is a real failure once what was dropped has had its moment to be let
 * go of. */
static void answer_contention(AheadEntry *e, DWORD error)
{
    int flushed = flush_deletions_quietly();
    int dropped = drop_work_ahead(1);
    /* A call that waits again, with nothing more let go of, may still get what the work just
     * dropped lets go of a moment later. */
    BYTE answer = !e->retried_alone || flushed || dropped || wait_for_release(error) ? COMMAND_RETRY
                                                                                     : COMMAND_FAIL;
    e->retried_alone = 1;
    send_command(e->worker, answer, e->offset);
}

/* Closes the spent handles when nothing has come from the worker yet. */
static void close_spent_handles_while_waiting(int place)
{
    DWORD available = 0;
    if (spent_handles_held() &&
        PeekNamedPipe(workers[place].channel, NULL, 0, NULL, &available, NULL) && available == 0) {
        close_spent_handles();
    }
}

/* 1 when the source's name in the current folder leads, through no link, to the file seen,
 * unchanged. */
static int source_still_seen(const char *source_name, const SourceIdentity *seen)
{
    return source_name != NULL && source_unchanged_at(source_name, seen);
}

/* Publishes the WAV whose handle and source handle follow on the worker's channel, as the
 * plain loop does: the WAV takes its name, and the source's deletion is queued; it goes if it is
 * still the file that was restored. source_name is null when its folder cannot be reached any
 * more: the source then stays. */
static int publish_handed_wav(int place, const FileDoneEvent *done, const char *source_path,
                              const char *source_name, const char *destination_path)
{
    FileResources &res = file_resources;
    res.write_handle = ReceiveHandle(workers[place].channel);
    res.source_handle = res.write_handle != NULL ? ReceiveHandle(workers[place].channel) : NULL;
    if (res.source_handle == NULL) {
        /* The worker could not hand them over: what came goes, unnamed, and the file is
         * restored again. */
        report_error(NULL);
        return 0;
    }
    source_identity = done->source;
    publish_restored_file(source_path, source_name, destination_name_of(destination_path));
    report_error(NULL);
    return 1;
}

/* Plays the events of the current file, which the worker in place has, and publishes its WAV.
 * Work done ahead of the turn (not fresh) stands only if the source's name, in the folder the
 * run is in, still leads to the file the worker opened, unchanged. A worker that ends in the
 * middle of the file (killed, crashed), is found stopped, or cannot be written to or hand its
 * WAV over, gives the file back (TURN_STALE): the run restores it itself. */
static int play_turn(AheadEntry *e, const char *source_path, const char *source_name,
                     const char *destination_path)
{
    static WorkerMessageHeader header;
    static BYTE payload[MESSAGE_PAYLOAD_MAX];
    int place = e->worker;
    int started = 0;
    early_length = 0;
    for (;;) {
        int early = !started && !e->fresh;
        close_spent_handles_while_waiting(place);
        if (workers[place].broken || !read_message(workers[place].channel, &header, payload)) {
            return TURN_STALE;
        }
        switch (header.kind) {
        case EVENT_START: {
            FileStartEvent start;
            memcpy(&start, payload, sizeof start);
            if (early && !source_still_seen(source_name, &start.source)) {
                return TURN_STALE;
            }
            started = 1;
            play_early_events(place, e->offset);
            play_event(place, e->offset, &header, payload);
            break;
        }
        case EVENT_WAIT: {
            /* Before its start, a wait is for the source: another file may hold it, and the
             * file is restored again with nothing else in work. */
            if (early) {
                return TURN_STALE;
            }
            DWORD error = 0;
            memcpy(&error, payload, header.length < sizeof error ? header.length : sizeof error);
            answer_contention(e, error);
            break;
        }
        case EVENT_DONE: {
            FileDoneEvent done;
            memcpy(&done, payload, sizeof done);
            /* A file that failed before its start: only a failure of the file it opened,
             * still unchanged, stands; one that could not be opened is tried at its turn. */
            if (early && !source_still_seen(source_name, &done.source)) {
                return TURN_STALE;
            }
            play_early_events(place, e->offset);
            workers[place].given--;
            opened_facts = done.facts;
            stream_counts = done.counts;
            salvage_result = done.salvage;
            if (done.result == 1) {
                if (!publish_handed_wav(place, &done, source_path, source_name, destination_path)) {
                    return TURN_STALE;
                }
                note_salvaged_file();
            }
            return TURN_DONE;
        }
        default:
            if (early) {
                if (!keep_early_event(&header, payload)) {
                    return TURN_STALE;
                }
            } else {
                play_event(place, e->offset, &header, payload);
            }
            break;
        }
    }
}

/* The current file's turn, at entry slot 0, in its own folder: its events played and its WAV
 * published, or where the work done ahead does not stand, or no worker has it, the file
 * restored by the run itself with nothing else in work. 1 when a worker did the work. */
static int follow_turn(const char *source_path, const char *destination_path)
{
    AheadEntry *e = entry_at(0);
    /* A file taken back from its worker counts in the overall progress once, and its
     * percentages that the worker's updates showed already are not shown again: the restore
     * here goes through the same steps. */
    ProgressState progress_before = progress_state;
    progress_state.updates_shown = 0;
    if (e->worker >= 0) {
        const char *source_name = NULL;
        DWORD why = 0;
        int depth = walk_listed_folders(source_path, &source_name, &why);
        if (!e->fresh) {
            send_command(e->worker, COMMAND_TURN, e->offset);
        }
        int outcome = play_turn(e, source_path, depth >= 0 ? source_name : NULL, destination_path);
        if (depth >= 0) {
            leave_folders(depth);
        }
        if (outcome == TURN_DONE) {
            return 1;
        }
    }
    DWORD shown = progress_state.updates_shown;
    progress_state = progress_before;
    progress_state.updates_hidden = shown;
    drop_all_work();
    hold_back = 1;
    flush_deletions();
    work_on_listed_file(source_path, destination_path);
    progress_state.updates_hidden = 0;
    return 0;
}

void run_file_loop_ahead(int jobs)
{
    static char source_path[MAX_PATH + 1];
    static char destination_path[MAX_PATH + 1];
    worker_places = jobs;
    DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    /* Each file's decoders: the processors shared among the workers, rounded up (a worker
     * waits on its disk now and then). */
    worker_settings.processors = (processors + (DWORD)jobs - 1) / (DWORD)jobs;
    ahead_first = 0;
    ahead_count = 0;
    next_offset = 0;
    hold_back = 0;
    keep_spent_handles = 1;
    SetContentionRoutine(drop_ahead_on_contention);
    for (;;) {
        give_out_ahead();
        if (ahead_count == 0) {
            break;
        }
        AheadEntry *e = entry_at(0);
        const char *listed_path = read_entry_paths(e->offset, source_path, destination_path, NULL);
        flush_deletions_unless_beside(source_path);
        begin_file_record(listed_path, destination_path);
        print_converting_line(listed_path);
        if (e->taken) {
            if (run_options.mode == RUN_TEST) {
                damaged_count++;
            }
            report_error("Destination already restored from another file.");
        } else if (e->settled_here && settled_without_work(source_path, destination_path)) {
            /* Its skip or failure is reported as the plain loop reports it. */
            work_on_listed_file(source_path, destination_path);
        } else {
            int errors_before = error_count;
            int by_worker = follow_turn(source_path, destination_path);
            if (by_worker && run_options.mode == RUN_TEST && error_count > errors_before) {
                damaged_count++;
            }
        }
        end_file_record(done_status());
        ahead_first = (ahead_first + 1) % AHEAD_ENTRIES;
        ahead_count--;
        hold_back = 0;
    }
    flush_deletions();
    SetContentionRoutine(NULL);
    close_spent_handles();
    keep_spent_handles = 0;
    end_workers();
}
