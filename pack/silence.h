/* Edge silence of PCM audio, counted the way the restorer's trimming counts it, so that the
 * counts recorded in a SKORV header keep exactly the silence the original had.
 *
 * 8-bit audio: bytes equal to 0x80, in bytes. Every other width: the data read as little-endian
 * 16-bit values; from the front the values 0, 2, 4, ... are tested, from the end v-1, v-3, ...,
 * each zero value counting two values; the count is limited to the number of values v. */
#ifndef HALVEX_PACK_SILENCE_H
#define HALVEX_PACK_SILENCE_H

#include <stdint.h>

uint32_t lead_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit);
uint32_t tail_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit);

#endif
