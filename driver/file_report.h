/* What became of each file of the run: the record of the file in its turn, the run's counts,
 * and the report (--report) that writes each record as one JSON object on a line of its own
 * when the file's turn ends, and the counts as one object at the end. */
#ifndef HALVEX_DRIVER_FILE_REPORT_H
#define HALVEX_DRIVER_FILE_REPORT_H

#include <stddef.h>

#include "file_list.h"
#include "win32.h"

/* What a file's turn came to. */
enum FileStatus {
    FILE_RESTORED,      /* its WAV is on disk (or on standard output) */
    FILE_FAILED,        /* a counted error: its source stays as it was */
    FILE_SKIPPED,       /* left alone for a reason that is no failure */
    FILE_WOULD_RESTORE, /* a dry or test run found nothing against it */
    FILE_SALVAGED,      /* restored with its loss reported; the source stays */
    FILE_STATUS_COUNT
};

/* The file in its turn. Its source and destination are the paths the console shows, from the
 * folder the run started in. */
struct FileRecord {
    int open;                            /* a turn is under way */
    int status_set;                      /* status was set by a message or by set_file_status */
    FileStatus status;                   /* once set, a failure stays a failure */
    char source[LONGEST_NAMED_PATH + 1]; /* a named path may be longer than any usable one */
    char destination[MAX_PATH + 1];
    char message[512]; /* the last message the file was given, without a line break at its end */
};

extern FileRecord file_record;

/* Counts of the run over all its folders, by status, and the folders that could not be listed
 * or entered. */
extern LONG status_counts[FILE_STATUS_COUNT];
extern LONG unlisted_count;

/* Opens the report at path ("-": a copy of standard output, taken before anything else is
 * written there). 0 with errno set when it cannot be made. */
int open_report(const char *path);
/* 1 when the open report is the file standard output writes to. */
int report_shares_stdout(void);

/* The prefix every shown path takes: the named folder's name and a '/' while a folder's files
 * are restored, empty text otherwise. */
void set_shown_prefix(const char *folder_name);

/* A file's turn begins: listed_path as the file list has it, destination_path likewise. The
 * target format and the counts of the codec are forgotten. */
void begin_file_record(const char *listed_path, const char *destination_path);
/* A message for the file in its turn (report_error: FILE_FAILED, report_skip: FILE_SKIPPED). A
 * failure is not taken back by a later skip. */
void note_file_message(FileStatus status, const char *message);
/* Console text of the file in its turn (what a failing conversion says before its error line),
 * kept for a quiet run's line of the failure. */
void note_file_text(const char *bytes, size_t size);
/* That text as one line: its lines joined by spaces, without the empty ones and a salvage's line
 * (said on its own); empty text when there is none. */
const char *file_text_detail(void);
/* Sets the outcome of the file in its turn unless a failure was noted. */
void set_file_status(FileStatus status);
/* The turn ends: the status is what was set, or done_status; the record is counted and written
 * to the report. Nothing happens when no turn is under way. */
void end_file_record(FileStatus done_status);

/* A path listed in the current unit as it is shown: the prefix and the path. */
const char *shown_folder_path(const char *listed_path);
/* The path of the file in its turn as it is shown (the prefix and its listed path), or null. */
const char *shown_file_path(void);

/* Ends the report with the summary object; exit_code is the run's. Closes the report. */
void finish_report(int exit_code);

/* Any file not restored: failed, or a folder that could not be listed. */
int any_file_not_restored(void);

#endif
