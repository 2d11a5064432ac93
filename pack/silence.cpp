/*
 * Counts the silent stretch at the front and at the end of PCM audio while it passes by in pieces.
 * A scan must be started, then fed in order, and can then be asked for its counts; SilenceScan
 * carries what has to last between pieces, including half of a 16-bit value. The two whole-buffer
 * functions run the same three steps over a single piece, so both ways of counting agree.
 */
#include "silence.h"

#include <string.h>

void silence_scan_start(SilenceScan *scan, int eight_bit)
{
    memset(scan, 0, sizeof *scan);
    scan->eight_bit = eight_bit;
    // -1 stands for no sounding value yet, as 0 is a valid index.
    scan->last_sounding[0] = scan->last_sounding[1] = -1;
}

static void feed_bytes(SilenceScan *s, const uint8_t *p, size_t n)
{
    if (!s->lead_found) {
        size_t i = 0;
        while (i < n && p[i] == 0x80)
            i++;
        if (i < n) {
            s->lead_found = 1;
            s->lead = s->length + i;
        }
    }
    size_t run = 0;
    while (run < n && p[n - 1 - run] == 0x80)
        run++;
    // A wholly silent piece lengthens the run from earlier pieces, any other starts it afresh: a
    // run of 3, then a silent piece of 4, makes 7.
    s->tail_run = run == n ? s->tail_run + n : run;
    s->length += n;
}

/* One value of index k, for the front and the end counts. */
static void note_value(SilenceScan *s, uint64_t k, uint8_t lo, uint8_t hi)
{
    if (lo == 0 && hi == 0)
        return;
    if (!s->lead_found && (k & 1) == 0) {
        s->lead_found = 1;
        s->lead = k;
    }
    s->last_sounding[k & 1] = (int64_t)k;
}

/* Whole values of p, the first one of index k0. */
static void feed_values(SilenceScan *s, const uint8_t *p, size_t values, uint64_t k0)
{
    if (!s->lead_found) {
        // Starts at an even overall index: with k0 = 5 the first value tested is i = 1, which has
        // index 6.
        size_t i = k0 & 1;
        while (i < values && p[2 * i] == 0 && p[2 * i + 1] == 0)
            i += 2;
        if (i < values)
            note_value(s, k0 + i, p[2 * i], p[2 * i + 1]);
    }
    /* The last non-zero value of each index parity in this piece, looked for from its end. */
    int found[2] = {0, 0};
    for (size_t i = values; i-- > 0 && !(found[0] && found[1]);) {
        int parity = (int)((k0 + i) & 1);
        if (!found[parity] && (p[2 * i] || p[2 * i + 1])) {
            found[parity] = 1;
            s->last_sounding[parity] = (int64_t)(k0 + i);
        }
    }
}

void silence_scan_feed(SilenceScan *s, const uint8_t *p, size_t n)
{
    if (s->eight_bit) {
        feed_bytes(s, p, n);
        return;
    }
    if (n == 0)
        return;
    if (s->carry_full) {
        // length already counts the carried byte, and halving drops it: with 7 bytes seen, the
        // split value has index 3.
        note_value(s, s->length / 2, s->carry, p[0]);
        s->carry_full = 0;
        s->length++;
        p++;
        n--;
    }
    size_t values = n / 2;
    feed_values(s, p, values, s->length / 2);
    s->length += 2 * values;
    if (n & 1) {
        s->carry = p[n - 1];
        s->carry_full = 1;
        s->length++;
    }
}

void silence_scan_counts(const SilenceScan *s, uint32_t *lead, uint32_t *tail)
{
    if (s->eight_bit) {
        *lead = (uint32_t)(s->lead_found ? s->lead : s->length);
        *tail = (uint32_t)s->tail_run;
        return;
    }
    uint64_t v = s->length / 2;
    *lead = (uint32_t)(s->lead_found && s->lead < v ? s->lead : v);
    if (v == 0) {
        *tail = 0;
        return;
    }
    // With v = 6 the values 5, 3, 1 count from the end; if the last sounding one is 3, the tail is
    // 6 - 1 - 3 = 2.
    int64_t last = s->last_sounding[(v - 1) & 1];
    *tail = (uint32_t)(last < 0 ? v : v - 1 - (uint64_t)last);
}

/* Both counts of audio held whole; which selects the front (0) or the end (1). */
static uint32_t whole_count(const uint8_t *pcm, uint32_t length, int eight_bit, int which)
{
    SilenceScan s;
    uint32_t counts[2];
    silence_scan_start(&s, eight_bit);
    silence_scan_feed(&s, pcm, length);
    silence_scan_counts(&s, &counts[0], &counts[1]);
    return counts[which];
}

uint32_t lead_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit)
{
    return whole_count(pcm, length, eight_bit, 0);
}

uint32_t tail_silence_count(const uint8_t *pcm, uint32_t length, int eight_bit)
{
    return whole_count(pcm, length, eight_bit, 1);
}
