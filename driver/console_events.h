/* A file's console events: the text its restore prints, its progress, and its error, skip or
 * fatal end. The report functions (report_error, report_skip, fatal_error, progress_start_file,
 * progress_update, console_printf) produce them through console_events alone: in the run they
 * are shown on its console, in a worker they go to the run, which shows them at the file's turn
 * through the same functions. */
#ifndef HALVEX_DRIVER_CONSOLE_EVENTS_H
#define HALVEX_DRIVER_CONSOLE_EVENTS_H

#include <stddef.h>

#include "win32.h"

struct ConsoleEvents {
    void (*text)(const char *bytes, size_t size);
    void (*start)(DWORD file_size, DWORD expected_input);
    void (*update)(DWORD consumed);
    /* After the file's resources were released; message NULL: nothing to say, but the error
     * limit is checked. */
    void (*error)(const char *message);
    void (*skip)(const char *message);
    /* Ends the process. */
    void (*fatal)(const char *message);
};

/* Where the events go: &run_console unless a worker set its own. */
extern const ConsoleEvents *console_events;

/* The run's own console: the lines printed, the progress counted, the errors counted. */
extern const ConsoleEvents run_console;
void show_text(const char *bytes, size_t size);
void show_file_start(DWORD file_size, DWORD expected_input);
void show_update(DWORD consumed);
void show_error(const char *message);
void show_skip(const char *message);
[[noreturn]] void show_fatal(const char *message);

#endif
