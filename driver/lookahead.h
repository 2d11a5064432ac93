/* Restoring files ahead: worker processes restore the files after the current one while the
 * run shows each file's lines in list order.
 *
 * The run (this process) walks the list as ever. Each worker restores the listed files given to
 * it, one after the other, in its own process and through the same code, into WAVs without a
 * name, and holds their sources as the run does; what a file would print (its progress, its
 * errors, the conversion's own messages) goes to the run as events, and a finished file's WAV
 * and source handles go with them. When the run comes to a file, it prints the file's line,
 * looks at the source again, and plays the file's events through its own progress and error
 * code, so that the console, the error count and the abort are those of a run that restores the
 * files one after the other; then it publishes the WAV and deletes the source itself, as the
 * plain loop does. Work done ahead is used only when the source, looked at at its turn, is still
 * the file the worker opened, unchanged; otherwise the run restores the file again itself, with
 * nothing else in work. A call that fails for want of room or of a held file while other files
 * are in work waits for the file's turn, and is tried again once nothing else is in work. */
#ifndef HALVEX_DRIVER_LOOKAHEAD_H
#define HALVEX_DRIVER_LOOKAHEAD_H

#include "convert.h"
#include "packed_format.h"
#include "processors.h"
#include "source_identity.h"
#include "win32.h"

#define MAX_LOOKAHEAD_JOBS ((int)MOST_JOBS)

/* What a worker sends: a header, then length bytes. */
enum WorkerEventKind {
    EVENT_TEXT = 1, /* console output, as printed */
    EVENT_START,    /* progress_start_file: a FileStartEvent */
    EVENT_UPDATE,   /* progress_update: the DWORD consumed */
    EVENT_ERROR,    /* report_error with the message (its text, without the zero) */
    EVENT_SKIP,     /* report_skip with the message */
    EVENT_FATAL,    /* fatal_error with the message; the worker ends */
    EVENT_WAIT,     /* a call waits out contention: the DWORD error; an answer is awaited */
    EVENT_DONE      /* the file's work ended: a FileDoneEvent; for a complete WAV, its handle
                     * and then the source's follow (SendHandle) */
};

/* What the run sends a worker; each command names the entry (its DWORD offset in the file
 * list) it is about. */
enum WorkerCommandKind {
    COMMAND_RESTORE = 1, /* restore the entry after those given before */
    COMMAND_TURN,        /* the entry is the run's current file */
    COMMAND_ACK,         /* an update of the entry was shown */
    COMMAND_RETRY,       /* the call of the entry that waits may try again */
    COMMAND_FAIL,        /* the call of the entry that waits fails */
    COMMAND_FORGET       /* the entries given and not begun are not to be restored */
};

/* The most bytes a message carries; longer console output goes in several. */
#define MESSAGE_PAYLOAD_MAX 4096u

#pragma pack(push, 1)
struct WorkerMessageHeader {
    BYTE kind;
    DWORD length;
};
#pragma pack(pop)

struct FileStartEvent {
    DWORD file_size;
    DWORD expected_input;
    SourceIdentity source; /* the source as the worker found it when it opened it */
};

struct FileDoneEvent {
    int result; /* 1: the WAV is complete; its handle and the source's follow */
    SourceIdentity source;
    PackedFacts facts;     /* what the file's header said, for the run's report */
    StreamCounts counts;   /* what its decoding counted */
    SalvageResult salvage; /* what a salvage of its stream lost */
};

/* Sends one message; 0 when the channel is broken. */
int send_message(HANDLE channel, BYTE kind, const void *payload, DWORD length);
/* Reads one message, its payload into MESSAGE_PAYLOAD_MAX bytes; 0 when the channel has closed
 * or broke. */
int read_message(HANDLE channel, WorkerMessageHeader *header, BYTE *payload);

/* ---- the run's side --------------------------------------------------------------------- */

/* How many workers a loop over count files uses: HALVEX_JOBS (1 turns them off), else one per
 * processor the run may use; never more than the files, none for one file, one processor or a
 * dry run. */
int lookahead_jobs(LONG count);
/* The per-file loop of a restore or a test run with the given number of workers (2 or more):
 * the same console, files and ends as the plain loop. */
void run_file_loop_ahead(int jobs);

/* ---- a worker's side -------------------------------------------------------------------- */

/* What the run hands a worker when it starts it, besides the channel: the processors that are
 * its share, which size its files' threads when the user has not set them. (The worker is a
 * fork: it has the run's options, file list and loaded codec module as they were.) */
struct WorkerSettings {
    DWORD processors;
};

/* The routine of a worker process (CreateWorkerProcess): parameter is its WorkerSettings. */
DWORD lookahead_worker_main(HANDLE channel, LPVOID parameter);

/* A worker's console events (console_events.h), which go to the run. */
void record_start_event(DWORD file_size, DWORD expected_input);
/* Console text of the worker's file (console_printf), in the order printed. */
void record_text_event(const char *bytes, size_t size);
void record_update_event(DWORD consumed);
/* report_error, report_skip and fatal_error of a worker: the message goes to the run. */
void record_message_event(BYTE kind, const char *message);
[[noreturn]] void record_fatal_event(const char *message);

#endif
