/* Edge silence of PCM audio, counted the way the restorer's trimming counts it, so that the
 * counts recorded in a SKORV header keep exactly the silence the original had.
 *
 * 8-bit audio: bytes equal to 0x80, in bytes. Every other width: the data read as little-endian
 * 16-bit values; from the front the values 0, 2, 4, ... are tested, from the end v-1, v-3, ...,
 * each zero value counting two values; the count is limited to the number of values v.
 *
 * The scan takes the audio in pieces of any size as it goes by, so the audio never has to be
 * held whole: the front count is settled at the first sounding value, and for the end the scan
 * keeps the last sounding value of even and of odd index. */
#ifndef HALVEX_PACK_SILENCE_H
#define HALVEX_PACK_SILENCE_H

#include <stddef.h>
#include <stdint.h>

struct SilenceScan {
    int eight_bit;
    uint64_t length; /* bytes seen */
    int lead_found;  /* the first sounding byte or value was seen, at lead */
    uint64_t lead;
    uint64_t tail_run;        /* 8-bit: silent bytes at the end */
    int64_t last_sounding[2]; /* 16-bit: index of the last non-zero value of even, odd index */
    int carry_full;           /* the first byte of a value that the next piece completes */
    uint8_t carry;
};

void silence_scan_start(SilenceScan *scan, int eight_bit);
void silence_scan_feed(SilenceScan *scan, const uint8_t *bytes, size_t n);
void silence_scan_counts(const SilenceScan *scan, uint32_t *lead, uint32_t *tail);

/* The counts of audio held whole. */
uint32_t lead_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit);
uint32_t tail_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit);

#endif
