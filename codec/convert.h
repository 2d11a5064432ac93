/* Stream conversion, pass by pass, into an open file. */
#ifndef HALVEX_CODEC_CONVERT_H
#define HALVEX_CODEC_CONVERT_H

#include "codec_manager.h"

#define CONVERT_PASS_SIZE 0x10000u

/* Converts length source bytes through a stream on driver and writes the result at the output
 * file's current position. *bytes_written receives the bytes written. Returns 1 when the
 * conversion succeeded, 0 otherwise (after printing its message). */
int convert_stream(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                   WAVEFORMATEX *destination_format, const BYTE *source_bytes, HANDLE output_file,
                   DWORD length, DWORD lead_keep, DWORD tail_keep, DWORD target_length,
                   DWORD *bytes_written);

#endif
