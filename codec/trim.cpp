/* Edge silence trimming of decoded PCM chunks, in place. */
#include "trim.h"

#include <string.h>

DWORD count_lead_silence8(const BYTE *bytes, DWORD length)
{
    DWORD count = 0;
    while (count < length && bytes[count] == 0x80)
        count++;
    return count;
}

DWORD count_tail_silence8(const BYTE *bytes, DWORD length)
{
    DWORD count = 0;
    while (count < length && bytes[length - 1 - count] == 0x80)
        count++;
    return count;
}

static int value_is_zero(const BYTE *bytes, DWORD index)
{
    return bytes[2 * index] == 0 && bytes[2 * index + 1] == 0;
}

/* Only every second value is tested; the one after it is counted with it, so in two-channel
 * sound the first channel decides. */
DWORD count_lead_silence16(const BYTE *bytes, DWORD length)
{
    DWORD values = length / 2;
    DWORD i = 0;
    while (i < values && value_is_zero(bytes, i))
        i += 2;
    return i < values ? i : values;
}

/* From the end: the last value is tested and counted with the one before it, so in two-channel
 * sound the second channel decides. */
DWORD count_tail_silence16(const BYTE *bytes, DWORD length)
{
    DWORD values = length / 2;
    DWORD i = 0;
    while (i < values && value_is_zero(bytes, values - 1 - i))
        i += 2;
    return i < values ? i : values;
}

DWORD trim_unit(const WAVEFORMATEX *format)
{
    if (format->wBitsPerSample == 8)
        return 1;
    if (format->wBitsPerSample == 16)
        return 2;
    return format->nBlockAlign;
}

namespace {

/* The working values of one call, all in bytes. */
struct TrimState {
    DWORD start;
    DWORD length;
    DWORD lead;
    DWORD tail;
    DWORD target; /* on the unit grid */
    DWORD pad;    /* 0 or one unit: the target's remainder rounded up */
    DWORD unit;
    BYTE fill;
    DWORD data_end; /* the range's end before it was extended: the decoded bytes kept */
};

DWORD floor_to(DWORD value, DWORD unit) { return value - value % unit; }

DWORD effective_unit(int is_8bit, DWORD unit)
{
    if (is_8bit)
        return 1;
    return unit < 2 ? 2 : unit;
}

/* A keep in bytes: 16-bit values are doubled, in 32-bit arithmetic like every count here. */
DWORD keep_bytes(DWORD keep, int is_8bit)
{
    if (is_8bit)
        return keep;
    return keep * 2;
}

DWORD lead_bytes(const BYTE *chunk, DWORD length, int is_8bit, DWORD unit)
{
    if (is_8bit)
        return count_lead_silence8(chunk, length);
    return floor_to(2 * count_lead_silence16(chunk, length), unit);
}

/* A range that ends in a partial unit (an odd byte of 16-bit sound) does not end in silence:
 * that byte is kept as it is and nothing in front of it is taken for the tail. */
DWORD tail_bytes(const BYTE *chunk, DWORD length, int is_8bit, DWORD unit)
{
    if (is_8bit)
        return count_tail_silence8(chunk, length);
    if (length % unit != 0)
        return 0;
    return floor_to(2 * count_tail_silence16(chunk, length), unit);
}

void prepare(TrimState *t, DWORD length, DWORD target, int is_8bit, DWORD unit)
{
    t->unit = effective_unit(is_8bit, unit);
    t->fill = is_8bit ? 0x80 : 0x00;
    t->start = 0;
    t->length = length;
    t->target = floor_to(target, t->unit);
    t->pad = target % t->unit != 0 ? t->unit : 0;
    t->lead = 0;
    t->tail = 0;
    t->data_end = length;
}

/* Tail silence beyond the keep. */
void cut_tail_beyond_keep(TrimState *t, DWORD keep)
{
    if (t->length > t->target && t->tail > keep) {
        t->length -= t->tail - keep;
        t->tail = keep;
    }
}

/* Kept tail silence, while the range is still too long. */
void cut_kept_tail(TrimState *t)
{
    if (t->length > t->target) {
        DWORD excess = t->length - t->target;
        if (t->tail >= excess) {
            t->tail -= excess;
            t->length = t->target;
        } else {
            t->length -= t->tail;
            t->tail = 0;
        }
    }
}

void extend(TrimState *t)
{
    t->data_end = t->length;
    if (t->length < t->target) {
        t->tail += t->target - t->length;
        t->length = t->target;
    }
}

/* The result is the range with its silent tail and the pad behind it, which together form one
 * window of silence at its end (the sound in front of the window always lies within the chunk:
 * the window holds every extension); what of it lies beyond the chunk is the extension. Within
 * the chunk the window is written from where the decoded bytes kept end: the silent tail in
 * front of that is silent where the counters tested it, and a value they did not test (the
 * first channel of a frame that its second counted as silent) may be sound, which stays. */
BYTE *finish(BYTE *chunk, DWORD chunk_length, DWORD *length, DWORD *extension, TrimState *t)
{
    unsigned long long total = (unsigned long long)t->length + t->pad;
    DWORD room = chunk_length - t->start;
    DWORD inside = total < room ? (DWORD)total : room;
    DWORD kept = t->data_end < t->length ? t->data_end : t->length;
    if (inside > kept)
        memset(chunk + t->start + kept, t->fill, inside - kept);
    unsigned long long rest = total - inside;
    *length = inside;
    *extension = rest > 0xFFFFFFFFull - inside ? 0xFFFFFFFFu - inside : (DWORD)rest;
    return chunk + t->start;
}

} // namespace

DWORD trim_whole_units(DWORD length, int is_8bit, DWORD unit)
{
    return floor_to(length, effective_unit(is_8bit, unit));
}

DWORD trim_tail_reach(const BYTE *chunk, DWORD length, int is_8bit, DWORD unit)
{
    DWORD u = effective_unit(is_8bit, unit);
    return floor_to(length - tail_bytes(chunk, length, is_8bit, u), u);
}

BYTE *trim_lead(BYTE *chunk, DWORD *length, DWORD lead_keep, int is_8bit, DWORD unit)
{
    DWORD u = effective_unit(is_8bit, unit);
    DWORD lead = lead_bytes(chunk, *length, is_8bit, u);
    DWORD keep = keep_bytes(lead_keep, is_8bit);
    DWORD start = 0;
    if (lead > keep) {
        start = floor_to(lead - keep, u);
        *length -= start;
    }
    return chunk + start;
}

BYTE *trim_both_ends(BYTE *chunk, DWORD *length, DWORD target, DWORD lead_keep, DWORD tail_keep,
                     int is_8bit, DWORD unit, DWORD *extension)
{
    TrimState t;
    DWORD chunk_length = *length;
    prepare(&t, chunk_length, target, is_8bit, unit);
    t.lead = lead_bytes(chunk, t.length, is_8bit, t.unit);
    t.tail = tail_bytes(chunk, t.length, is_8bit, t.unit);
    /* Silence counted from the end that reaches into the silence counted from the front belongs
     * to the front, so no cut below takes more than the range holds. */
    if (t.tail > t.length - t.lead)
        t.tail = t.length - t.lead;
    DWORD lead_keep_bytes = keep_bytes(lead_keep, is_8bit);
    DWORD tail_keep_bytes = keep_bytes(tail_keep, is_8bit);

    /* Lead silence beyond the keep. */
    if (t.length > t.target && t.lead > lead_keep_bytes) {
        DWORD cut = floor_to(t.lead - lead_keep_bytes, t.unit);
        t.start += cut;
        t.length -= cut;
        t.lead -= cut;
    }
    cut_tail_beyond_keep(&t, tail_keep_bytes);
    /* Kept lead silence. */
    if (t.length > t.target) {
        DWORD excess = t.length - t.target;
        DWORD cut = floor_to(t.lead < excess ? t.lead : excess, t.unit);
        t.start += cut;
        t.lead -= cut;
        t.length -= cut;
    }
    cut_kept_tail(&t);
    /* The sound itself, from the front, on the unit grid; a cut that overshoots the target is
     * made up by the extension below. */
    if (t.length > t.target) {
        DWORD cut = t.length - t.target;
        if (cut % t.unit != 0)
            cut += t.unit - cut % t.unit;
        if (cut > floor_to(t.length, t.unit))
            cut = floor_to(t.length, t.unit);
        t.start += cut;
        t.length -= cut;
        t.lead = 0;
        if (t.length > t.target)
            t.length = t.target;
    }
    extend(&t);
    return finish(chunk, chunk_length, length, extension, &t);
}

BYTE *trim_tail(BYTE *chunk, DWORD *length, DWORD remaining, DWORD tail_keep, int is_8bit,
                DWORD unit, DWORD *extension)
{
    TrimState t;
    DWORD chunk_length = *length;
    prepare(&t, chunk_length, remaining, is_8bit, unit);
    t.tail = tail_bytes(chunk, t.length, is_8bit, t.unit);
    DWORD tail_keep_bytes = keep_bytes(tail_keep, is_8bit);
    cut_tail_beyond_keep(&t, tail_keep_bytes);
    cut_kept_tail(&t);
    extend(&t);
    /* The sound is cut at the end; the start stays. */
    if (t.length > t.target)
        t.length = t.target;
    return finish(chunk, chunk_length, length, extension, &t);
}
