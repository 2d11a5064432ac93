/* Stand-in hosts for the libraries below the program: what codec/ (conversion_host.h) and unpack/
 * (unpack_reports.h) call up into, defined small, so that their tests link those libraries
 * without halvex's run. The names of what the tests look at are the run's own. */
#ifndef HALVEX_TESTS_STAND_IN_HOST_H
#define HALVEX_TESTS_STAND_IN_HOST_H

#include "conversion_host.h"
#include "win32.h"

/* The conversion buffers that take_run_buffers hands out: an input buffer of CONVERT_PASS_SIZE
 * bytes, and the output buffer, replaced by a larger one on demand. */
extern BYTE *input_buffer;
extern BYTE *output_buffer;
extern DWORD output_buffer_size;
/* The bytes that progress_update counted since the last progress_start_file. */
extern DWORD consumed_reported;

#endif
