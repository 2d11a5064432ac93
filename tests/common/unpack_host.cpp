/* The stand-in host of a restore: each report releases the file's resources and prints its line
 * as the run does ("\nERROR : %s\n", counted; "\nSKIPPED : %s\n"; a fatal error ends with exit
 * code 1); intermediate files go to the current folder. */
#include "unpack_host.h"

#include <stdio.h>
#include <stdlib.h>

int error_count = 0;
DWORD file_size_started = 0;
DWORD file_expected_started = 0;

void report_error(const char *message)
{
    release_file_resources();
    if (message != NULL) {
        printf("\nERROR : %s\n", message);
        error_count++;
    }
}

void report_skip(const char *message)
{
    release_file_resources();
    printf("\nSKIPPED : %s\n", message);
}

void fatal_error(const char *message)
{
    printf("\nFATAL ERROR : ");
    report_error(message);
    fflush(stdout);
    exit(1);
}

void progress_start_file(DWORD file_size, DWORD expected_input)
{
    file_size_started = file_size;
    file_expected_started = expected_input;
    consumed_reported = 0;
}

const char *start_folder_prefix(void) { return ""; }

HANDLE start_folder_handle(void) { return NULL; }
