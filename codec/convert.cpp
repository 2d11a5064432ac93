/* Stream conversion: one conversion stream, fed pass by pass from memory, into an open file. */
#include "convert.h"

#include <stdio.h>
#include <string.h>

#include "progress.h"
#include "run.h"
#include "trim.h"

/* Bounds of the output size of one pass. Below the floor a codec might not find room for a
 * single block and make no progress; above the cap a source byte rate near zero would ask for
 * gigabytes. A codec that cannot put a whole pass's output into the buffer takes less of the
 * pass, and the loop offers it the rest again. */
#define OUTPUT_SIZE_FLOOR 0x10000u
#define OUTPUT_SIZE_CAP 0x2000000u

static BYTE *allocate_block(DWORD size)
{
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, size);
    if (block == NULL)
        return NULL;
    return (BYTE *)GlobalLock(block);
}

/* One and a half times the output of a full pass at the two formats' average byte rates,
 * within the floor and the cap; 0 when the source's byte rate is 0 and nothing can be told. */
static DWORD pass_output_size(const WAVEFORMATEX *source_format,
                              const WAVEFORMATEX *destination_format)
{
    if (source_format->nAvgBytesPerSec == 0)
        return 0;
    double size = 65536.0 * destination_format->nAvgBytesPerSec;
    size = size / source_format->nAvgBytesPerSec;
    size = size * 3.0 / 2.0;
    if (size > OUTPUT_SIZE_CAP)
        return OUTPUT_SIZE_CAP;
    DWORD bytes = (DWORD)size;
    return bytes < OUTPUT_SIZE_FLOOR ? OUTPUT_SIZE_FLOOR : bytes;
}

/* Buffers of the run: input_buffer once, output_buffer replaced by a larger one on demand. */
static int ensure_buffers(DWORD output_size)
{
    if (input_buffer == NULL)
        input_buffer = allocate_block(INPUT_BUFFER_SIZE);
    if (input_buffer == NULL)
        return 0;
    if (output_size > output_buffer_size || output_buffer == NULL) {
        if (output_buffer != NULL)
            release_block(output_buffer);
        output_buffer = allocate_block(output_size);
        output_buffer_size = output_buffer != NULL ? output_size : 0;
    }
    return output_buffer != NULL;
}

int convert_stream(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                   WAVEFORMATEX *destination_format, const BYTE *source_bytes, HANDLE output_file,
                   DWORD length, DWORD lead_keep, DWORD tail_keep, DWORD target_length,
                   DWORD *bytes_written)
{
    *bytes_written = 0;
    HACMDRIVER driver_handle = NULL;
    if (acmDriverOpen(&driver_handle, driver, 0) != MMSYSERR_NOERROR) {
        printf("Cannot open driver.");
        return 0;
    }
    HACMSTREAM stream = NULL;
    if (acmStreamOpen(&stream, driver_handle, source_format, destination_format, NULL, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        acmDriverClose(driver_handle, 0);
        printf("Failed to open a stream to do format conversion.");
        return 0;
    }

    DWORD output_size = pass_output_size(source_format, destination_format);
    if (output_size == 0) {
        acmStreamClose(stream, 0);
        acmDriverClose(driver_handle, 0);
        printf("Failed to do format conversion.\n");
        return 0;
    }
    if (!ensure_buffers(output_size)) {
        acmStreamClose(stream, 0);
        acmDriverClose(driver_handle, 0);
        printf("Not enough memory.\n");
        return 0;
    }

    ACMSTREAMHEADER header;
    memset(&header, 0, sizeof header);
    header.cbStruct = sizeof header;
    header.pbSrc = input_buffer;
    header.cbSrcLength = CONVERT_PASS_SIZE;
    header.pbDst = output_buffer;
    header.cbDstLength = output_size;
    MMRESULT status = acmStreamPrepareHeader(stream, &header, 0);

    int is_8bit = destination_format->wBitsPerSample == 8;
    int trims = destination_format->wFormatTag == WAVE_FORMAT_PCM;
    DWORD unit = trim_unit(destination_format);
    DWORD consumed = 0;
    DWORD byte_count = 0;
    int write_failed = 0;

    while (consumed < length && status == MMSYSERR_NOERROR) {
        DWORD rest = length - consumed;
        int first = consumed == 0;
        int last = rest < CONVERT_PASS_SIZE;
        if (!last) {
            memcpy(input_buffer, source_bytes + consumed, CONVERT_PASS_SIZE);
            status = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_BLOCKALIGN);
        } else {
            acmStreamUnprepareHeader(stream, &header, 0);
            header.cbSrcLength = rest;
            acmStreamPrepareHeader(stream, &header, 0);
            memset(input_buffer, 0, CONVERT_PASS_SIZE);
            memcpy(input_buffer, source_bytes + consumed, rest);
            status = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_END);
        }
        /* The manager reports exact counts; a count past what was offered is not trusted. */
        DWORD used_source = header.cbSrcLengthUsed;
        if (used_source > header.cbSrcLength)
            used_source = header.cbSrcLength;
        DWORD used = header.cbDstLengthUsed;
        if (used > header.cbDstLength)
            used = header.cbDstLength;
        /* A short pass that the codec did not take whole (its output had no more room) is
         * followed by another one: only the pass that ends the stream gets the last chunk's
         * trimming, else this chunk would be brought to the target and the rest lost. */
        if (last && used_source < rest)
            last = 0;

        BYTE *chunk = output_buffer;
        if (trims) {
            if (first && last) {
                chunk = trim_both_ends(output_buffer, &used, target_length, lead_keep, tail_keep,
                                       is_8bit, unit, output_buffer_size);
            } else if (first) {
                chunk = trim_lead(output_buffer, &used, lead_keep, is_8bit, unit);
            } else if (last) {
                /* Earlier passes that already produced more than the target leave an empty
                 * last chunk. */
                DWORD remaining = byte_count < target_length ? target_length - byte_count : 0;
                chunk = trim_tail(output_buffer, &used, remaining, tail_keep, is_8bit, unit,
                                  output_buffer_size);
            }
        }
        header.cbDstLengthUsed = used;

        progress_update(used_source);
        consumed += used_source;

        if (status == MMSYSERR_NOERROR && used != 0) {
            if ((unsigned long long)byte_count + used > 0xFFFFFFFFull) {
                /* The output no longer fits a 32-bit size. */
                status = MMSYSERR_ERROR;
                break;
            }
            DWORD written = 0;
            BOOL ok = WriteFile(output_file, chunk, used, &written, NULL);
            byte_count += written <= used ? written : used;
            if (!ok || written != used) {
                write_failed = 1;
                break;
            }
        }
        /* A pass that takes nothing would be offered the same bytes forever. */
        if (status == MMSYSERR_NOERROR && used_source == 0)
            status = MMSYSERR_ERROR;
    }

    if (write_failed)
        printf("Cannot write output file.\n");
    else if (status != MMSYSERR_NOERROR)
        printf("Failed to do format conversion.\n");

    acmStreamUnprepareHeader(stream, &header, 0);
    acmStreamClose(stream, 0);
    acmDriverClose(driver_handle, 0);
    *bytes_written = byte_count;
    return status == MMSYSERR_NOERROR && !write_failed;
}
