/* The console progress line. */
#ifndef HALVEX_DRIVER_PROGRESS_H
#define HALVEX_DRIVER_PROGRESS_H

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

/* Fills backspace_run with its 15 backspaces; the run calls it once. */
void fill_backspace_run(void);
void print_converting_line(const char *path);
void progress_start_file(DWORD file_size, DWORD expected_input);
void progress_update(DWORD consumed);

#endif
