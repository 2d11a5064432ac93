/* What a conversion on the program's own thread takes from the program that runs it. The
 * program defines these. */
#ifndef HALVEX_CODEC_CONVERSION_HOST_H
#define HALVEX_CODEC_CONVERSION_HOST_H

#include "win32.h"

/* Console text of a conversion or a restore, printf-style: the program prints it (a worker
 * process passes it on to the run, in order with its other events). */
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Counts the source bytes that one pass consumed on the progress line. */
void progress_update(DWORD consumed);

/* The run's buffers, which the run makes, replaces and gives back: an input buffer of
 * CONVERT_PASS_SIZE bytes and an output buffer of at least output_size bytes (a smaller one is
 * replaced by one of that size). 1 with both in *input and *output; 0 when either cannot be
 * had. */
int take_run_buffers(DWORD output_size, BYTE **input, BYTE **output);

#endif
