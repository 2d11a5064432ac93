/* The stand-in host of a conversion (conversion_host.h): buffers as the run keeps them, and the
 * progress counted. */
#include "stand_in_host.h"

#include <stdarg.h>
#include <stdio.h>

#include "convert.h"
#include "memory_block.h"

// Keeps one input and one output buffer in globals across calls, and adds each progress report to
// a running total.
BYTE *input_buffer = NULL;
BYTE *output_buffer = NULL;
DWORD output_buffer_size = 0;
DWORD consumed_reported = 0;

void console_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void progress_update(DWORD consumed) { consumed_reported += consumed; }

int take_run_buffers(DWORD output_size, BYTE **input, BYTE **output)
{
    if (input_buffer == NULL)
        input_buffer = allocate_block(CONVERT_PASS_SIZE);
    if (input_buffer == NULL)
        return 0;
    // Only growth replaces the block: after 4096 bytes, a request for 1024 reuses it, while 8192
    // releases it first, losing its contents.
    if (output_size > output_buffer_size || output_buffer == NULL) {
        if (output_buffer != NULL)
            release_block(output_buffer);
        output_buffer = allocate_block(output_size);
        // Size 0 with the null pointer makes the next call try the allocation again.
        output_buffer_size = output_buffer != NULL ? output_size : 0;
    }
    *input = input_buffer;
    *output = output_buffer;
    return output_buffer != NULL;
}
