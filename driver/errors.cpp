/* Error reporting: errors, skips and fatal ends, each releasing the per-file resources first. */
#include "errors.h"

#include <stdio.h>
#include <stdlib.h>

#include "file_list.h"
#include "lookahead.h"
#include "run.h"

int error_count = 0;

/* Gives back the long-lived resources on an early way out of the program. */
static void release_long_lived(void)
{
    if (codec_module != NULL) {
        FreeLibrary(codec_module);
        codec_module = NULL;
    }
    free_buffers();
}

void report_error(const char *message)
{
    release_file_resources();
    /* A worker counts nothing: the run counts the message when it plays the file's events. */
    if (recording_events) {
        if (message != NULL) {
            record_message_event(EVENT_ERROR, message);
        }
        return;
    }
    if (message != NULL) {
        printf("\nERROR : %s\n", message);
        error_count++;
    }
    if (error_count > ERROR_LIMIT) {
        release_long_lived();
        printf("\nABORT : Too many errors\n");
        fflush(stdout);
        exit(2);
    }
}

void report_skip(const char *message)
{
    release_file_resources();
    if (recording_events) {
        record_message_event(EVENT_SKIP, message);
        return;
    }
    printf("\nSKIPPED : %s\n", message);
}

void fatal_error(const char *message)
{
    if (recording_events) {
        record_fatal_event(message);
    }
    printf("\nFATAL ERROR : ");
    report_error(message);
    release_long_lived();
    fflush(stdout);
    exit(1);
}
