/* Edge silence trimming of decoded PCM chunks, in place.
 *
 * A chunk is the bytes one conversion pass wrote. The procedures overwrite its length with the
 * trimmed length and return the trimmed chunk's first byte; a cut at the front moves the start
 * forward, a cut at the end shortens the length, and only the silent tail is written. Nothing is
 * written outside the chunk: silence that the result needs behind the chunk (an extension to the
 * target, the pad of an odd target) is counted in *extension, for the caller to append.
 *
 * unit: the byte grid that every cut at the front, the target length and the pad keep to, so
 * that the samples after a cut stay whole: 1 for 8-bit sound, 2 for 16-bit sound, the sample
 * frame (nBlockAlign) for every other width; trim_unit() gives it for a format. The keeps are
 * counted in bytes for 8-bit sound and in 16-bit values for every other width.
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
/* A length cut down to whole units. */
DWORD trim_whole_units(DWORD length, int is_8bit, DWORD unit);
/* Where the silence that trim_tail counts at the end of a chunk begins, on the unit grid: the
 * bytes in front of it come out of trim_tail unchanged, as far as the target reaches. */
DWORD trim_tail_reach(const BYTE *chunk, DWORD length, int is_8bit, DWORD unit);

/* First chunk of a stream of several passes: leading silence beyond lead_keep goes. */
BYTE *trim_lead(BYTE *chunk, DWORD *length, DWORD lead_keep, int is_8bit, DWORD unit);
/* Last chunk of such a stream: brought to remaining bytes (rounded up to the unit), extension
 * included; the start never moves. */
BYTE *trim_tail(BYTE *chunk, DWORD *length, DWORD remaining, DWORD tail_keep, int is_8bit,
                DWORD unit, DWORD *extension);
/* A stream converted in one pass: brought to target bytes (rounded up to the unit), extension
 * included. */
BYTE *trim_both_ends(BYTE *chunk, DWORD *length, DWORD target, DWORD lead_keep, DWORD tail_keep,
                     int is_8bit, DWORD unit, DWORD *extension);

#endif
