/* The console progress line: one line per file, its two percentages rewritten in place. */
#include "progress.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console_events.h"
#include "file_list.h"
#include "file_report.h"
#include "run.h"

ProgressState progress_state;
char converting_line[CONVERTING_LINE_COLUMNS + 1];
char backspace_run[16];

/* Columns of the line: the word, the path field, and where the percentages begin. */
#define PATH_COLUMN 11
#define PATH_FIELD_WIDTH 49
#define PATH_TAIL_SHOWN 46

void fill_backspace_run(void)
{
    memset(backspace_run, 0x08, 15);
    backspace_run[15] = '\0';
}

void print_converting_line(const char *path)
{
    static char shown[PRINTABLE_TEXT_SIZE];
    path = printable_text(path, shown);
    memset(converting_line, ' ', CONVERTING_LINE_COLUMNS);
    converting_line[CONVERTING_LINE_COLUMNS] = '\0';
    memcpy(converting_line, "Converting ", PATH_COLUMN);
    size_t n = strlen(path);
    if (n <= PATH_FIELD_WIDTH) {
        memcpy(converting_line + PATH_COLUMN, path, n);
    } else {
        /* A long path keeps its end, which names the file. */
        memcpy(converting_line + PATH_COLUMN, "/..", 3);
        memcpy(converting_line + PATH_COLUMN + 3, path + n - PATH_TAIL_SHOWN, PATH_TAIL_SHOWN);
    }
    printf("\n%s", converting_line);
}

void console_printf(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    char *longer = NULL;
    const char *shown = text;
    if ((size_t)n >= sizeof text) {
        longer = (char *)malloc((size_t)n + 1);
        if (longer == NULL) {
            return;
        }
        va_start(args, format);
        vsnprintf(longer, (size_t)n + 1, format, args);
        va_end(args);
        shown = longer;
    }
    console_events->text(shown, (size_t)n);
    free(longer);
}

void show_text(const char *bytes, size_t size)
{
    fwrite(bytes, 1, size, stdout);
    if (run_options.quiet) {
        note_file_text(bytes, size);
    }
}

void progress_start_file(DWORD file_size, DWORD expected_input)
{
    /* In a worker the run keeps the counters: the overall share depends on the files before. */
    console_events->start(file_size, expected_input);
}

void show_file_start(DWORD file_size, DWORD expected_input)
{
    progress_state.file_expected = expected_input;
    progress_state.file_ratio = (float)file_size / (float)expected_input;
    progress_state.file_consumed = 0;
    progress_state.updates_shown = 0;
}

void progress_update(DWORD consumed) { console_events->update(consumed); }

void show_update(DWORD consumed)
{
    ProgressState *p = &progress_state;
    p->file_consumed += consumed;

    /* The running total enters in single precision, so above 2^24 it moves only in steps that
     * single precision can hold. */
    double done = (double)(float)p->overall_done + (double)(float)consumed * (double)p->file_ratio;
    if (done >= 0.0 && done < 18446744073709551616.0) {
        p->overall_done = (DWORD)(unsigned long long)done;
    }
    /* A ratio that is not a finite number (a file expected to consume nothing) leaves the total
     * as it was. */

    double file_percent = 100.0 * (double)p->file_consumed / (double)p->file_expected;
    double overall_percent = 100.0 * (double)p->overall_done / (double)grand_total;
    p->updates_shown++;
    if (p->updates_hidden > 0) {
        p->updates_hidden--;
        return;
    }
    printf("%s%5.1f%%   %5.1f%%", backspace_run, file_percent, overall_percent);
}
