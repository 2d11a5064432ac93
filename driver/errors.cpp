/* Error reporting: errors, skips and fatal ends, each releasing the per-file resources first. */
#include "errors.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console_events.h"
#include "file_list.h"
#include "file_report.h"
#include "progress.h"
#include "run.h"

int error_count = 0;

void report_notice(const char *path, const char *message)
{
    static char shown_path[PRINTABLE_TEXT_SIZE];
    static char shown_message[PRINTABLE_TEXT_SIZE];
    size_t n = strnlen(message, MAX_PATH);
    char text[MAX_PATH + 1];
    memcpy(text, message, n);
    while (n > 0 && text[n - 1] == '\n') {
        n--;
    }
    text[n] = '\0';
    printable_text(text, shown_message);
    if (path != NULL) {
        fprintf(stderr, "halvex: %s: %s\n", printable_text(path, shown_path), shown_message);
    } else {
        fprintf(stderr, "halvex: %s\n", shown_message);
    }
    fflush(stderr);
}

/* The end of a run that an abort or a fatal error cuts short: the file in its turn failed, and
 * the report is closed with the exit code. */
static void end_report_early(int exit_code)
{
    end_file_record(FILE_FAILED);
    finish_report(exit_code);
}

/* Gives back the long-lived resources on an early way out of the program. */
static void release_long_lived(void)
{
    if (codec_module != NULL) {
        FreeLibrary(codec_module);
        codec_module = NULL;
    }
    free_buffers();
}

const ConsoleEvents run_console = {show_text,  show_file_start, show_update,
                                   show_error, show_skip,       show_fatal};
const ConsoleEvents *console_events = &run_console;

void report_error(const char *message)
{
    release_file_resources();
    console_events->error(message);
}

/* A failure's line in a quiet run: the message and what the console printed before it,
 * "Conversion failed: Cannot write output file.". */
static const char *quiet_failure_line(const char *message)
{
    static char text[MAX_PATH + 1];
    const char *detail = file_text_detail();
    if (detail[0] == '\0') {
        return message;
    }
    size_t n = strnlen(message, MAX_PATH / 2);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '.')) {
        n--;
    }
    snprintf(text, sizeof text, "%.*s: %s", (int)n, message, detail);
    return text;
}

void show_error(const char *message)
{
    if (message != NULL) {
        printf("\nERROR : %s\n", message);
        if (run_options.quiet) {
            report_notice(shown_file_path(), quiet_failure_line(message));
        }
        note_file_message(FILE_FAILED, message);
        error_count++;
    }
    if (error_count > ERROR_LIMIT) {
        release_long_lived();
        printf("\nABORT : Too many errors\n");
        if (run_options.quiet) {
            report_notice(NULL, "Too many errors: the run was aborted.");
        }
        end_report_early(2);
        fflush(stdout);
        exit(2);
    }
}

void report_skip(const char *message)
{
    release_file_resources();
    console_events->skip(message);
}

void show_skip(const char *message)
{
    printf("\nSKIPPED : %s\n", message);
    note_file_message(FILE_SKIPPED, message);
}

void fatal_error(const char *message)
{
    console_events->fatal(message);
    exit(1); /* not reached: every fatal event ends the process */
}

void show_fatal(const char *message)
{
    printf("\nFATAL ERROR : ");
    report_error(message);
    release_long_lived();
    end_report_early(1);
    fflush(stdout);
    exit(1);
}
