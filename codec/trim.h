/* Edge silence trimming of decoded PCM chunks, in place.
 *
 * A chunk is the bytes one conversion pass wrote at the start of output_buffer. The procedures
 * overwrite its length with the trimmed length and return the trimmed chunk's first byte; a cut
 * at the front moves the start forward, a cut at the end shortens the length, and only the pad,
 * an extension and the silent tail are written.
 *
 * unit: the byte grid that every cut at the front, the target length and the pad keep to, so
 * that the samples after a cut stay whole: 1 for 8-bit sound, 2 for 16-bit sound, the sample
 * frame (nBlockAlign) for every other width; trim_unit() gives it for a format. The keeps are
 * counted in bytes for 8-bit sound and in 16-bit values for every other width.
 *
 * capacity: the bytes available from the chunk's first byte to the end of output_buffer; no
 * write goes past it, and a target that does not fit is cut to what fits.
 */
#ifndef HALVEX_CODEC_TRIM_H
#define HALVEX_CODEC_TRIM_H

#include "acm.h"

DWORD count_lead_silence8(const BYTE *bytes, DWORD length);
DWORD count_tail_silence8(const BYTE *bytes, DWORD length);
/* In 16-bit values (the odd last byte of an odd length is ignored), at most length / 2. */
DWORD count_lead_silence16(const BYTE *bytes, DWORD length);
DWORD count_tail_silence16(const BYTE *bytes, DWORD length);

/* The unit of a PCM format, as the procedures below take it. */
DWORD trim_unit(const WAVEFORMATEX *format);

/* First chunk of a stream of several passes: leading silence beyond lead_keep goes. */
BYTE *trim_lead(BYTE *chunk, DWORD *length, DWORD lead_keep, int is_8bit, DWORD unit);
/* Last chunk of such a stream: brought to remaining bytes (rounded up to the unit); the start
 * never moves. */
BYTE *trim_tail(BYTE *chunk, DWORD *length, DWORD remaining, DWORD tail_keep, int is_8bit,
                DWORD unit, DWORD capacity);
/* A stream converted in one pass: brought to target bytes (rounded up to the unit). */
BYTE *trim_both_ends(BYTE *chunk, DWORD *length, DWORD target, DWORD lead_keep, DWORD tail_keep,
                     int is_8bit, DWORD unit, DWORD capacity);

#endif
