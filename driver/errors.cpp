/* Error reporting and the release of the per-file resources. */
#include "errors.h"

#include <stdio.h>
#include <stdlib.h>

#include "convert.h"
#include "file_list.h"
#include "lookahead.h"
#include "memory_block.h"
#include "run.h"

FileResources file_resources;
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

/* Releases every slot that holds something and empties it. A second stage that runs beside the
 * first is stopped before the files it uses go; views go before their mappings, and mappings
 * before their files; an unnamed file goes with its last handle. */
static void release_file_resources(void)
{
    drop_chained_conversion();
    FileResources *r = &file_resources;
    if (r->source_view != NULL) {
        UnmapViewOfFile(r->source_view);
        r->source_view = NULL;
    }
    if (r->intermediate_view != NULL) {
        UnmapViewOfFile(r->intermediate_view);
        r->intermediate_view = NULL;
    }
    if (r->source_mapping != NULL) {
        CloseHandle(r->source_mapping);
        r->source_mapping = NULL;
    }
    if (r->intermediate_mapping != NULL) {
        CloseHandle(r->intermediate_mapping);
        r->intermediate_mapping = NULL;
    }
    if (r->source_handle != NULL) {
        CloseHandle(r->source_handle);
        r->source_handle = NULL;
    }
    if (r->intermediate_read_handle != NULL) {
        CloseHandle(r->intermediate_read_handle);
        r->intermediate_read_handle = NULL;
    }
    if (r->write_handle != NULL) {
        CloseHandle(r->write_handle);
        r->write_handle = NULL;
    }
    if (r->compressed_format != NULL) {
        release_block(r->compressed_format);
        r->compressed_format = NULL;
    }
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
