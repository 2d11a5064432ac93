/* The console progress line. */
#ifndef HALVEX_DRIVER_PROGRESS_H
#define HALVEX_DRIVER_PROGRESS_H

#include "conversion_host.h"
#include "unpack_reports.h"
#include "win32.h"

#define CONVERTING_LINE_COLUMNS 78

struct ProgressState {
    DWORD file_consumed;
    DWORD file_expected;
    float file_ratio;
    DWORD overall_done;
};

extern ProgressState progress_state;
extern char converting_line[CONVERTING_LINE_COLUMNS + 1];
extern char backspace_run[16];

/* Room for any path of MAX_PATH characters shown with escapes. */
#define PRINTABLE_TEXT_SIZE (4 * MAX_PATH + 1)

/* Copies text into out (PRINTABLE_TEXT_SIZE bytes) as the console may show it: every control
 * character becomes an escape ("\n", "\r", "\t", or "\xHH"), the C1 controls too, as raw bytes
 * 0x80-0x9F and as UTF-8; everything else is copied as it is. Returns out. */
const char *printable_text(const char *text, char *out);

/* Fills backspace_run with its 15 backspaces; the run calls it once. */
void fill_backspace_run(void);
/* Prints the line of the file at path (shown with escapes); the percentages then complete it. */
void print_converting_line(const char *path);

#endif
