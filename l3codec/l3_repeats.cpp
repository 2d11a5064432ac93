/* Frames written twice. A frame with sound in it that repeats the frame before it byte for byte,
 * or a run of up to L3_MOST_REPEATED_FRAMES such frames that repeats the run right before it, is
 * what a block of the stream written twice leaves; silent frames, which encoders write alike,
 * never count. A steady tone can give frames with sound that repeat too, so a repeat alone does
 * not condemn a stream: the conversion weighs the repeats against the length the stream should
 * have, and salvage against the count of a tag frame. */
#include <string.h>

#include "l3_decoder.h"
#include "mpeg_audio.h"

/* Eight bytes at a time, in the machine's own order: the hashes are only compared with each
 * other. */
uint64_t l3_frame_hash(const uint8_t *p, uint32_t n)
{
    uint64_t h = 1469598103934665603ull ^ n;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void l3_main_data_account(const uint8_t *p, uint32_t size, uint16_t *back, uint16_t *room,
                          uint16_t *used)
{
    uint32_t begin, bytes;
    uint32_t own = mpeg_layer3_main_data(p, size, &begin, &bytes);
    *back = (uint16_t)begin;
    *room = own != 0 ? (uint16_t)(size - own) : 0;
    *used = (uint16_t)bytes;
}

int l3_frame_has_sound(const uint8_t *p, uint32_t size)
{
    uint16_t back, room, used;
    l3_main_data_account(p, size, &back, &room, &used);
    return used > L3_SILENT_FRAME_BYTES;
}

static int same_bytes(const L3FrameMark *a, const L3FrameMark *b)
{
    return a->size == b->size && a->hash == b->hash;
}

void l3_mark_frame(L3Decoder *d, const uint8_t *p, uint32_t size)
{
    uint64_t k = d->frames_marked;
    L3FrameMark m;
    m.hash = l3_frame_hash(p, size);
    m.size = size;
    m.adjoins = k != 0 && !d->gap_before;
    m.sound = 0;
    d->gap_before = 0;
    /* Whether it has sound matters only where it is the same as one of the frames a run can
     * repeat. */
    for (uint64_t b = 1; b <= L3_MOST_REPEATED_FRAMES && b <= k; b++)
        if (same_bytes(&m, &d->recent[(k - b) % L3_REPEAT_MARKS])) {
            m.sound = (uint8_t)l3_frame_has_sound(p, size);
            break;
        }
    d->recent[k % L3_REPEAT_MARKS] = m;
    d->frames_marked = k + 1;
    if (!m.sound || !m.adjoins)
        return;
    /* The shortest run ending here that repeats the run right before it. */
    for (uint64_t run = 1; run <= L3_MOST_REPEATED_FRAMES && 2 * run <= k + 1; run++) {
        int same = 1;
        for (uint64_t j = 0; j < run && same; j++) {
            const L3FrameMark *f = &d->recent[(k - j) % L3_REPEAT_MARKS];
            const L3FrameMark *q = &d->recent[(k - j - run) % L3_REPEAT_MARKS];
            same = f->sound && f->adjoins && same_bytes(f, q);
        }
        if (!same)
            continue;
        uint64_t from = k + 1 - run > d->repeats_through ? k + 1 - run : d->repeats_through;
        d->repeated_frames += k + 1 - from;
        d->repeats_through = k + 1;
        return;
    }
}
