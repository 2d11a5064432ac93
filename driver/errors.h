/* Error reporting: the counted errors and their limit. The reports (report_error, report_skip,
 * fatal_error) are declared with what the restoration tells the run, in unpack_reports.h; the
 * per-file resources they release, in file_resources.h. */
#ifndef HALVEX_DRIVER_ERRORS_H
#define HALVEX_DRIVER_ERRORS_H

#include "file_resources.h"
#include "unpack_reports.h"
#include "win32.h"

extern int error_count;

/* A notice on standard error, "halvex: PATH: message" ("halvex: message" without a path): what
 * the run did not do, and in a quiet run each failure. The path is shown escaped as the console
 * shows names; a line break at the message's end is dropped. */
void report_notice(const char *path, const char *message);

#define ERROR_LIMIT 20

#endif
