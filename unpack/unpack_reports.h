/* What a restoration tells the program that runs it, and what it asks of it. The program
 * defines these; the restoration goes on by its own return values. */
#ifndef HALVEX_UNPACK_UNPACK_REPORTS_H
#define HALVEX_UNPACK_UNPACK_REPORTS_H

#include "win32.h"

/* Releases every per-file resource (release_file_resources); with a message, prints
 * "\nERROR : %s\n" and counts it, and ends the program with exit code 2 at the 21st counted
 * message. */
void report_error(const char *message);
/* Releases every per-file resource and prints "\nSKIPPED : %s\n": a file left alone for a
 * reason that is no failure (another run holds it, it is gone). Nothing is counted. */
void report_skip(const char *message);
/* Prints "\nFATAL ERROR : ", reports the message, releases the long-lived resources and ends the
 * program with exit code 1. */
[[noreturn]] void fatal_error(const char *message);

/* A file's progress begins: file_size bytes of it are worked on, through expected_input bytes
 * of conversion input. */
void progress_start_file(DWORD file_size, DWORD expected_input);

/* The folder the run started in, as a path and a separator, or empty text when it cannot be
 * named: the restoration makes its intermediate files there. */
const char *start_folder_prefix(void);
/* The same folder held by a handle (FILE_FLAG_BACKUP_SEMANTICS), through which the
 * intermediate files are made; null where the prefix is to be used. */
HANDLE start_folder_handle(void);

#endif
