/* Error reporting and the per-file resources. */
#ifndef HALVEX_DRIVER_ERRORS_H
#define HALVEX_DRIVER_ERRORS_H

#include "acm.h"
#include "win32.h"

/* One process-wide slot for each resource that the restoration of one file can hold; null when
 * it holds nothing. report_error releases them in this order, after stopping a second stage
 * that runs beside the first (see chain_conversion). The intermediate file (in
 * intermediate_read_handle, written by the first stage and read back by the second) and the
 * destination (write_handle) have no name until the destination is published: closing their
 * handles is all it takes to make them go. */
struct FileResources {
    LPVOID source_view;
    LPVOID intermediate_view;
    HANDLE source_mapping;
    HANDLE intermediate_mapping;
    HANDLE source_handle;
    HANDLE intermediate_read_handle;
    HANDLE write_handle;
    WAVEFORMATEX *compressed_format;
};

extern FileResources file_resources;
extern int error_count;

#define ERROR_LIMIT 20

/* Releases every FileResources slot; with a message, prints "\nERROR : %s\n" and counts it, and
 * ends the program with exit code 2 at the 21st counted message. */
void report_error(const char *message);
/* Releases every FileResources slot and prints "\nSKIPPED : %s\n": a file left alone for a
 * reason that is no failure (another run holds it, it is gone). Nothing is counted. */
void report_skip(const char *message);
/* Prints "\nFATAL ERROR : ", reports the message, releases the long-lived resources and ends the
 * program with exit code 1. */
[[noreturn]] void fatal_error(const char *message);

#endif
