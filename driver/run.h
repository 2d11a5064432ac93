/* The run: start-up, the per-file loop, the closing lines, and the long-lived buffers. */
#ifndef HALVEX_DRIVER_RUN_H
#define HALVEX_DRIVER_RUN_H

#include "acm.h"
#include "file_report.h"
#include "win32.h"

struct SourceIdentity;

/* Long-lived, process-wide state owned by the run. */
extern HMODULE codec_module;         /* the loaded codec driver library, null until loaded */
extern HACMDRIVERID codec_driver_id; /* its driver, as registered with the codec manager */
/* The conversion buffers, which conversions take through take_run_buffers. */
extern BYTE *input_buffer;       /* CONVERT_PASS_SIZE bytes */
extern BYTE *output_buffer;      /* output_buffer_size bytes; replaced by a larger one on demand */
extern DWORD output_buffer_size; /* OUTPUT_BUFFER_START_SIZE at start-up */

#define OUTPUT_BUFFER_START_SIZE 0x140000u

/* What the run does with the files it lists. */
enum RunMode {
    RUN_RESTORE, /* restore each file and delete its source */
    RUN_DRY,     /* list each file with its target format; open nothing for writing */
    RUN_TEST     /* decode and check each file in full; write and delete nothing */
};

/* The run's options, set from the command line before run_main and only read afterwards. */
struct RunOptions {
    RunMode mode;
    int keep_sources;                /* 1: a restored source is not deleted */
    int folder_count;                /* 0: the run works in the current folder */
    const char *const *folder_names; /* the named folders as given, for the console */
    char **folder_paths; /* their full paths, which the run enters one after the other */
    /* FILE operands and the paths of --files-from that are no folders: restored as one list,
     * before the folders, each in its own folder. */
    int files_named; /* 1: FILE operands or --files-from were given (file_count may be 0) */
    int file_count;
    char **file_names;
    int quiet;               /* no banner, progress or per-file lines; failures on stderr */
    int strict;              /* exit 3 when any file was not restored */
    int no_recursion;        /* the scan lists only the files directly in each folder */
    int no_clobber;          /* an existing NAME.wav is kept and its file skipped */
    int to_stdout;           /* the one named file goes to standard output as a WAV */
    const char *report_path; /* --report: JSON Lines there ("-": standard output); NULL: none */
    int salvage;             /* 1: streams that cannot come back whole are salvaged */
};

/* The exit code of a --strict run in which a file was not restored. */
#define EXIT_NOT_RESTORED 3

extern RunOptions run_options;

/* The whole program: banner, registration, buffers, then the scan and the per-file loop in each
 * folder, closing lines. Returns 0, or 1 after a test run that found a file that would not
 * restore, or with --strict 3 when a file was not restored; fatal ends and the abort leave
 * through exit(). */
int run_main(void);

/* 1 when all three start-up buffers were obtained, 0 otherwise (nothing released). Records
 * start_prefix too. */
int init_buffers(void);
/* Records start_prefix (which start_folder_prefix gives the restoration): the current directory
 * and a separator, or empty text when the current directory cannot be named. */
void record_start_prefix(void);
/* The start folder, held by handle since record_start_prefix (null when it could not be
 * opened); free_buffers releases it. */
extern HANDLE start_folder;
void release_start_folder(void);
/* Releases input_buffer, output_buffer, the file list and the table of destinations taken, each
 * only when held, and nulls them. */
void free_buffers(void);

/* Destination naming: the source path with its last extension replaced by ".wav". Both buffers
 * hold MAX_PATH + 1 bytes. */
void make_destination_path(const char *source_path, char *destination_path);

/* 1 when an entry of the file list before the one at offset end has the same destination.
 * Names that differ only in letter case (Song.MP3, Song.mp3) are two files here, but both would
 * be restored to one Song.wav: the second restoration would overwrite the first one's WAV after
 * its source was deleted. The destinations seen are kept in a table that grows as end advances,
 * so a walk over the whole list in order costs time in proportion to it; a check further back
 * than the last one starts the table anew. Ends the program when memory runs out. */
int destination_taken(DWORD end, const char *destination_path);
/* The entry of the file list at offset: its path into source_path (as read_list_entry gives it)
 * and its WAV's path into destination_path, empty for a named path too long to have one. Returns
 * the path as it was listed, whole, which names the file on the console and in the report; the
 * offset of the next entry goes to *next. */
const char *read_entry_paths(DWORD offset, char *source_path, char *destination_path, DWORD *next);
/* Releases the table of destinations that destination_taken keeps (free_buffers does too). */
void release_destination_index(void);

/* Deletes a restored source (a name in the current directory), unless the file at that name is
 * no longer the one open_packed_file opened, unchanged: device, inode, size, modification and
 * change time. A file put in its place meanwhile, or one rewritten in place, is kept. 1 when the
 * file was deleted. */
int delete_restored_source(const char *source_name);
/* The same for a source opened as seen describes it. */
int delete_unchanged_source(const char *source_name, const SourceIdentity *seen);

/* The same, and a source that stays (but one gone meanwhile) is said on standard error with the
 * reason, under listed_path, its path as the file list has it. */
int delete_listed_source(const char *listed_path, const char *source_name,
                         const SourceIdentity *seen);
/* Says on standard error that the source at listed_path stays, for the error that kept it. */
void report_source_not_deleted(const char *listed_path, DWORD error);

/* The destination's own name within its folder: the last part of its path. */
const char *destination_name_of(const char *destination_path);
/* Enters the folders of a path listed relative to the start folder (at the root, its full path),
 * one at a time and never through a link, so that every step on the file is taken in the folder
 * the scan found it in. Returns how many were entered, with the file's own name in *name; -1
 * with none of them entered, and the platform's error (a folder missing or not one, a file
 * gone) in *why. */
int walk_listed_folders(const char *path, const char **name, DWORD *why);
/* The same, and a failure is reported as a source that cannot be opened. */
int enter_listed_folders(const char *path, const char **name);
/* Leaves as many folders as were entered. */
void leave_folders(int depth);
/* Restores (or in a test run, checks) one listed file, in its own folder. */
void work_on_listed_file(const char *source_path, const char *destination_path);
/* With --no-clobber, when anything stands at the destination's name in the current folder:
 * the file is reported skipped (NO_CLOBBER_MESSAGE) and 1 returned. 0 otherwise. */
int clobber_refused(const char *destination_name);

/* 1 when anything stands at the name in the current folder. */
int name_present(const char *name);

/* One file of a dry run (dry_run.cpp): its line names the source and the destination, then the
 * target format and whether an existing file is replaced, or, on an error line, the first
 * failure that its restoration would report while reading it. Nothing is opened for writing. */
void list_planned_file(DWORD entry_offset, const char *source_path, const char *destination_path);
#define NO_CLOBBER_MESSAGE "The WAV file exists and is kept (--no-clobber)."

/* 1 while the loop works on the named files (FILE operands, --files-from): each listed path is
 * the path as given, and its folder is entered by its whole path. */
extern int in_named_files;
/* 1 for a named path longer than any whose WAV's path fits MAX_PATH: it fails at its turn. */
int named_path_too_long(const char *path);
/* Where the restoration makes its intermediate files while not null (the start folder's prefix
 * otherwise): empty text for the file's own folder; the temporary folder and a '/' for
 * --stdout. */
extern const char *intermediate_prefix;
/* A copy of standard output, taken before a quiet run sends its console to /dev/null: where
 * --stdout writes the WAV. */
extern int stdout_fd;
/* The start folder's full path, without the separator start_prefix ends in ("/" at the root). */
const char *start_folder_path(void);
/* The platform's error as text ("No such file or directory"). */
const char *platform_error_text(DWORD error);

/* What a file's turn comes to when nothing was reported against it: restored, or in a dry or
 * test run, would-restore. */
FileStatus done_status(void);

/* A file restored in its turn whose stream was salvaged (salvage_result) is recorded so. */
void note_salvaged_file(void);
/* Files of a test run that would not restore: those whose check reported a counted error. */
extern LONG damaged_count;

/* On the signals that would end the process (INT, TERM, HUP, PIPE, QUIT, USR1, USR2, ALRM, XCPU,
 * VTALRM, PROF, IO, PWR, the real-time ones, SIGXFSZ from outside, and SIGBUS from a file cut
 * short while mapped): prints the abort line and ends with 128 + the signal's number. The files
 * of the restoration in work have no name and go with the process. A signal the process was
 * started with ignored stays ignored, SIGBUS excepted. */
void install_interrupt_handlers(void);
/* From now on an interrupt ends the process without the abort line: a worker's run speaks for
 * it. */
void make_interrupts_quiet(void);

#endif
