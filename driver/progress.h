/* The console progress line. */
#ifndef HALVEX_DRIVER_PROGRESS_H
#define HALVEX_DRIVER_PROGRESS_H

#include "conversion_host.h"
#include "escape.h"
#include "unpack_reports.h"
#include "win32.h"

#define CONVERTING_LINE_COLUMNS 78

struct ProgressState {
    DWORD file_consumed;
    DWORD file_expected;
    float file_ratio;
    DWORD overall_done;
    DWORD updates_shown;  /* the percentages printed for the file in its turn */
    DWORD updates_hidden; /* of the file's next updates, those not printed: a file taken back
                           * from a worker that showed them is not shown twice */
};

extern ProgressState progress_state;
extern char converting_line[CONVERTING_LINE_COLUMNS + 1];
extern char backspace_run[16];

/* Fills backspace_run with its 15 backspaces; the run calls it once. */
void fill_backspace_run(void);
/* Prints the line of the file at path (shown with escapes); the percentages then complete it. */
void print_converting_line(const char *path);

#endif
