/* Salvage of a damaged stream: a full decode of the whole stream first, with a decoder of its
 * own that takes note of every audio frame, then a plan for the conversion that keeps the
 * stream's timeline.
 *
 * The plan, from what the full decode took:
 * - Frames of a stream of one bit rate that bytes took the place of are put back by the grid of
 *   the frame length, in both decodes alike (l3_decode.cpp).
 * - A frame with sound in it that repeats the frame before byte for byte is a duplicate and is
 *   left out. A tag frame counts the stream's audio frames. More frames than that: silent
 *   duplicates are left out, as many as there are frames too many; then frames that the grid
 *   put back where bytes were put in rather than in place of frames (frames of another stream
 *   first) stay out; what is still too many lies past the tag's count and is left out at the
 *   end.
 * - Fewer frames: the missing ones go where the stream shows a gap: behind bytes that are no
 *   frame of it, or where a frame's main data reaches back further than the frames before it
 *   hold (frames cut out whole). A gap's place in the stream tells whether frames went there:
 *   by byte distance for one bit rate (only where the main data shows loss: the grid has put
 *   back what bytes took the place of, and a cut moves every frame behind it), by the tag's
 *   table of contents otherwise, which leaves the bytes passed over there and the size of the
 *   frames around to tell how many; what that leaves unplaced goes to the gap it placed most
 *   at, or else to the gap with the clearest sign of loss (frames of another stream passed
 *   over are the least); without any gap, to the end, which the conversion fills with silence.
 *   Frames cut out whole where the main data of the frames on either side shows nothing (the
 *   frame behind the cut begins its main data where that of the frame before ends, as where
 *   the bit reservoir is empty at both ends): in a stream of one bit rate with no other damage
 *   the frames' padding shows the cut to within some frames (see quiet_cut); otherwise they go
 *   to the end.
 * - Without a tag, the recorded length tells how many frames are missing (at least as many as
 *   bytes in front of the first frame take frame lengths, in a stream of one bit rate, where
 *   the byte distances then count from).
 * - A frame whose main data lies in lost bytes (it reaches back across a gap or silent frames
 *   put in) is decoded, so that the frames behind it find theirs, but comes out as silence; a
 *   frame that cannot be decoded at all comes out as silence too.
 * Nothing of this happens to a stream that the full decode finds whole. */
#include <stdlib.h>
#include <string.h>

#include "byte_order.h"
#include "l3_decoder.h"

/* An audio frame that the full decode took. */
struct SalvageFrame {
    uint32_t offset, size;
    uint64_t hash;
    uint32_t index;       /* audio frames before it, lost ones put back included */
    uint32_t lost_before; /* of those, put back by the grid right before it */
    uint32_t foreign_at;  /* frames of other streams passed over before it */
    uint16_t back;        /* main data bytes of earlier frames that its own begin with */
    uint16_t room;        /* main data bytes that the frame itself holds */
    uint16_t used;        /* main data bytes that its granules take */
    uint8_t failed;       /* it could not be decoded */
};

struct L3Salvage {
    int analysing;
    /* The full decode's record. */
    SalvageFrame *frames;
    uint32_t nframes, cap;
    int tagged;
    uint32_t tag_offset, tag_end;
    uint32_t tag_frames, tag_bytes;
    int has_toc;
    uint8_t toc[100];
    uint32_t failures;
    int cut_tail;         /* the stream ends inside a frame of its own: it was cut there */
    uint32_t audio_start; /* where the stream's frames begin, behind an ID3v2 tag */
    /* A stream of one bit rate without a tag frame whose first frame sits a whole number of
     * frame lengths behind audio_start: the frames that the bytes in front took the place of. */
    uint32_t front_lost;
    /* The full decode's findings. */
    L3STREAMSTATUS status;
    int salvaged;
    /* The plan, by stream offset. */
    L3PlanStep *plan;
    uint32_t nplan, next;
    uint64_t frame_limit; /* audio frames kept at most; 0: no limit */
    /* What the conversion put out in place of what was lost. */
    uint32_t gaps;
    uint64_t samples_lost;
    uint64_t gap_end; /* where the last run of silence ended */
    uint32_t gap_start[L3_SALVAGE_GAP_STARTS];
    uint32_t dropped;
};

int l3_salvage_analysing(const L3Decoder *d) { return d->salvage && d->salvage->analysing; }

int l3_salvage_record(L3Decoder *d, uint64_t at, const uint8_t *p, uint32_t size)
{
    L3Salvage *s = d->salvage;
    /* A frame offered again, after a call ended before it, is the same frame. */
    if (s->nframes && s->frames[s->nframes - 1].offset == (uint32_t)at)
        s->nframes--;
    if (s->nframes == s->cap) {
        uint32_t cap = s->cap ? 2 * s->cap : 1024;
        SalvageFrame *f = (SalvageFrame *)realloc(s->frames, cap * sizeof *f);
        if (!f)
            return 0;
        s->frames = f;
        s->cap = cap;
    }
    SalvageFrame *f = &s->frames[s->nframes++];
    memset(f, 0, sizeof *f);
    f->offset = (uint32_t)at;
    f->size = size;
    f->hash = l3_frame_hash(p, size);
    f->index = (uint32_t)d->audio_frames;
    f->lost_before = 0;
    /* The grid's lost frames were put just now, in front of this frame. */
    uint32_t k = s->nframes - 1;
    uint64_t before = k ? (uint64_t)s->frames[k - 1].index + 1 : 0;
    if (d->audio_frames > before)
        f->lost_before = (uint32_t)(d->audio_frames - before);
    f->foreign_at = (uint32_t)d->foreign_frames;
    l3_main_data_account(p, size, &f->back, &f->room, &f->used);
    return 1;
}

void l3_salvage_record_failure(L3Decoder *d)
{
    L3Salvage *s = d->salvage;
    s->failures++;
    if (s->analysing && s->nframes)
        s->frames[s->nframes - 1].failed = 1;
}

void l3_salvage_record_tag(L3Decoder *d, uint64_t at, const uint8_t *p, uint32_t size,
                           const MpegHeader *h)
{
    L3Salvage *s = d->salvage;
    if (s->tagged)
        return;
    s->tagged = 1;
    s->tag_offset = (uint32_t)at;
    s->tag_end = (uint32_t)(at + size);
    uint32_t x = mpeg_xing_offset(p, size, h);
    if (!x || x + 8 > size)
        return;
    uint32_t flags = get_be32(p + x + 4);
    uint32_t q = x + 8;
    if (flags & 1u) {
        if (q + 4 > size)
            return;
        s->tag_frames = get_be32(p + q);
        q += 4;
    }
    if (flags & 2u) {
        if (q + 4 > size)
            return;
        s->tag_bytes = get_be32(p + q);
        q += 4;
    }
    if ((flags & 4u) && q + 100 <= size) {
        memcpy(s->toc, p + q, 100);
        s->has_toc = 1;
    }
}

/* ---- the plan ------------------------------------------------------------------------------ */

/* What plan making knows of one frame. */
struct FrameChoice {
    uint32_t insert;
    uint32_t put_in; /* of the frames the grid put back before it, those that stay out */
    uint8_t drop, silence, candidate;
    /* Its main data does not begin where that of the frame before ends: 1 behind it, 2 inside
     * it. */
    uint8_t overlap;
    uint32_t mismatch; /* by this many bytes */
};

/* The audio frame's place that its stream offset shows, or -1 when nothing shows it: by byte
 * distance from the stream's start for one bit rate, by the tag's table of contents otherwise. */
static double placed_index(const L3Decoder *a, const L3Salvage *s, uint32_t offset)
{
    if (a->grid == 1 && a->grid_num) {
        uint64_t origin = s->tagged ? s->tag_end : s->frames[0].offset;
        uint64_t base = s->tagged ? 0 : s->frames[0].index + s->front_lost;
        if (offset < origin)
            return -1;
        return (double)base + (double)(offset - origin) * a->grid_den / (double)a->grid_num;
    }
    if (s->has_toc && s->tag_bytes && s->tag_frames && offset >= s->tag_offset) {
        double q = (double)(offset - s->tag_offset) * 256.0 / s->tag_bytes;
        int i = 0;
        while (i < 99 && s->toc[i + 1] <= q)
            i++;
        double lo = s->toc[i], hi = i < 99 ? s->toc[i + 1] : 256.0;
        double frac = hi > lo ? (q - lo) / (hi - lo) : 0;
        if (frac > 1)
            frac = 1;
        return (i + frac) * s->tag_frames / 100.0;
    }
    return -1;
}

/* Follows where each frame's main data lies, in the main data of the frames taken. Encoders
 * lay the frames' main data one behind the other: where a stream does so nearly throughout
 * (tight), a frame whose main data begins further behind the end of that of the frame before
 * than stuffing would put it shows frames cut out in between, as one that begins inside it does
 * in any stream; overlap marks those. silence marks the frames whose main data reaches back into
 * what is lost (silent frames put in before them, the stream's start), which the conversion puts
 * out as silence. */
/* Encoders leave a few bytes unused between frames' main data now and then (stuffing). */
#define STUFFING_BYTES 3

static void follow_main_data(const L3Salvage *s, FrameChoice *c, int with_inserts, int tight)
{
    const int64_t unknown = INT64_MIN / 2;
    /* No main data lies in front of the first audio frame: one whose main data begins behind
     * its stream's start shows frames cut out in front of it (behind the tag frame, say). */
    int64_t held = 0, end = 0, floor = 0;
    for (uint32_t i = 0; i < s->nframes; i++) {
        const SalvageFrame *f = &s->frames[i];
        if (c[i].drop)
            continue;
        uint32_t put_in = f->lost_before - c[i].put_in + (with_inserts ? c[i].insert : 0);
        if (put_in) {
            /* Silent frames hold no main data of the stream's. */
            floor = held;
            end = unknown;
        }
        int64_t begin = held - f->back;
        int overlaps = begin < end;
        if (!with_inserts && end != unknown &&
            (overlaps || (tight && begin > end + STUFFING_BYTES))) {
            c[i].overlap = overlaps ? 2 : 1;
            int64_t by = begin < end ? end - begin : begin - end;
            c[i].mismatch = by > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)by;
        }
        if (with_inserts)
            c[i].silence = (uint8_t)(begin < floor);
        /* From here on the frames are followed from this one's main data: a damaged count of
         * one frame marks no more than the frame behind it. */
        end = begin + f->used;
        held += f->room;
    }
}

/* Whether the frames' main data lies one behind the other in at least 9 of 10 frames. */
static int stream_is_tight(const L3Salvage *s)
{
    int64_t held = 0, end = 0;
    uint32_t exact = 0, seen = 0;
    for (uint32_t i = 0; i < s->nframes; i++) {
        const SalvageFrame *f = &s->frames[i];
        int64_t begin = held - f->back;
        if (i > 0 && !f->lost_before) {
            seen++;
            exact += begin == end;
        }
        end = (begin < end ? end : begin) + f->used;
        held += f->room;
    }
    return seen >= 10 && exact * 10 >= seen * 9;
}

/* Bytes passed over in front of frame i: junk, tags, frames of other streams. */
static uint32_t passed_before(const L3Salvage *s, uint32_t i)
{
    uint32_t from = i               ? s->frames[i - 1].offset + s->frames[i - 1].size
                    : s->tagged     ? s->tag_end
                    : s->front_lost ? s->audio_start
                                    : s->frames[0].offset;
    return s->frames[i].offset > from ? s->frames[i].offset - from : 0;
}

/* How clearly a gap shows frames lost there: main data that begins inside that of the frame
 * before (which no encoder writes), then a stream that ends inside a frame (LOSS_AT_CUT), then
 * main data that begins behind it by the most bytes, then the most bytes passed over. */
#define LOSS_AT_CUT 0xA0000000u

static uint32_t loss_sign(const L3Salvage *s, const FrameChoice *c, uint32_t i)
{
    if (c[i].overlap == 2)
        return 0xC0000000u + (c[i].mismatch < 0x1FFFFFFFu ? c[i].mismatch : 0x1FFFFFFFu);
    if (c[i].overlap == 1)
        return 0x80000000u + (c[i].mismatch < 0x1FFFFFFFu ? c[i].mismatch : 0x1FFFFFFFu);
    /* Frames of another stream passed over, with no sign in the main data, show bytes put in:
     * the least sign of loss, whatever their number. */
    if (s->frames[i].foreign_at != (i ? s->frames[i - 1].foreign_at : 0))
        return 0;
    uint32_t passed = passed_before(s, i);
    return passed < 0x80000000u ? passed : 0x7FFFFFFFu;
}

/* The mean size of up to eight frames on either side of frame i. */
static double local_frame_size(const L3Salvage *s, uint32_t i)
{
    uint64_t sum = 0;
    uint32_t count = 0;
    for (uint32_t j = i > 8 ? i - 8 : 0; j < s->nframes && j < i + 8; j++) {
        sum += s->frames[j].size;
        count++;
    }
    return count ? (double)sum / count : 0;
}

/* Places `missing` frames at the gaps (see the head of this file); what goes to the end is
 * left for the conversion's completion. */
static void place_missing(const L3Decoder *a, const L3Salvage *s, FrameChoice *c, uint32_t missing,
                          int tight)
{
    int64_t clearest = -1;
    uint32_t clearest_sign = 0;
    for (uint32_t i = 0; i < s->nframes; i++) {
        if (c[i].drop || s->frames[i].lost_before > c[i].put_in)
            continue;
        if (((i > 0 || s->tagged || s->front_lost) && passed_before(s, i) > 0) || c[i].overlap) {
            c[i].candidate = 1;
            uint32_t sign = loss_sign(s, c, i);
            if (clearest < 0 || sign > clearest_sign) {
                clearest = i;
                clearest_sign = sign;
            }
        }
    }
    if (clearest < 0 || missing == 0)
        return;
    /* The gaps' places in the stream, where they tell: a frame's offset in the stream as it
     * was, less the bytes put in before it (duplicates, frames of another stream), shows how
     * many frames came before it. */
    uint32_t left = missing, dropped = 0, added = 0;
    int64_t best = -1, put_in_bytes = 0;
    for (uint32_t i = 0; i < s->nframes && left; i++) {
        dropped += c[i].put_in;
        if (c[i].drop) {
            dropped++;
            put_in_bytes += s->frames[i].size;
            continue;
        }
        if (!c[i].candidate)
            continue;
        int64_t was = (int64_t)s->frames[i].offset - put_in_bytes;
        double at = placed_index(a, s, was > 0 ? (uint32_t)was : 0);
        if (at < 0)
            break;
        double here = (double)s->frames[i].index - dropped + added;
        int64_t k = (int64_t)(at - here + 0.5);
        uint32_t foreign = s->frames[i].foreign_at - (i ? s->frames[i - 1].foreign_at : 0);
        /* Frames of another stream were put in, as far as places tell: what they took the place
         * of, if anything, is left to the rest. Bytes passed over that the main data shows no
         * loss across were put in as well, where the main data tells (a stream that lays it
         * tight), or where the grid has put back what bytes took the place of (one bit rate).
         * Byte distance tells nothing more there, nor where bytes were cut out (the places of
         * all frames behind move): the rest goes to the gaps with the clearest signs of loss. */
        int put_in = foreign || (!c[i].overlap && (a->grid == 1 || tight));
        if (put_in)
            put_in_bytes += passed_before(s, i);
        if (k <= 0 || put_in)
            continue;
        /* Bytes in place of frames of varying size: the table of contents is coarse, the bytes
         * passed over tell their number closer, by the size of the frames around. */
        if (a->grid != 1) {
            double size = local_frame_size(s, i);
            int64_t by_bytes = size > 0 ? (int64_t)(passed_before(s, i) / size + 0.5) : 0;
            if (by_bytes >= 1)
                k = by_bytes;
        }
        if ((uint64_t)k > left)
            k = left;
        c[i].insert = (uint32_t)k;
        left -= (uint32_t)k;
        added += (uint32_t)k;
        if (best < 0 || c[i].insert > c[best].insert)
            best = i;
    }
    if (!left || (s->cut_tail && (best >= 0 || clearest_sign < LOSS_AT_CUT)))
        return;
    c[best >= 0 ? best : clearest].insert += left;
}

/* Frames lost in front of the first audio frame of a stream of one bit rate without a tag
 * frame: the bytes in front of it (zeroed or junk), where they take a whole number of frame
 * lengths. Bytes that do not do so are something else put in front, and count for nothing. */
static uint32_t front_frames_lost(const L3Decoder *a, const L3Salvage *s)
{
    if (s->tagged || a->grid != 1 || !a->grid_num || !s->nframes ||
        s->frames[0].offset <= s->audio_start)
        return 0;
    uint64_t delta = (uint64_t)(s->frames[0].offset - s->audio_start) * a->grid_den;
    uint64_t k = (delta + a->grid_num / 2) / a->grid_num;
    int64_t off = (int64_t)(delta - k * a->grid_num);
    int64_t slack = 5 * (int64_t)a->grid_den / 2; /* padding: within two bytes of its place */
    return off <= slack && off >= -slack && k < 0xFFFFFFFFu ? (uint32_t)k : 0;
}

/* Frame i's offset from the first frame less its place on the grid, in 1/grid_den bytes. */
static int64_t grid_residual(const L3Decoder *a, const L3Salvage *s, uint32_t i)
{
    return (int64_t)((uint64_t)(s->frames[i].offset - s->frames[0].offset) * a->grid_den) -
           (int64_t)(i * a->grid_num);
}

/* Where frames were cut out whole from a stream of one bit rate that shows no other damage, when
 * the main data shows nothing there either: the encoder pads the frames so that frame n begins
 * n frame lengths (a fraction of a byte each) behind the first, rounded down, so that the
 * frames' offsets less their places on the grid lie within one byte of each other. Behind a
 * cut they move by the fraction of the bytes cut out: the first frame whose offset no longer
 * fits with those before it lies behind the cut, the last that does not fit with those after
 * it lies before. The cut is put midway between; -1 where nothing tells.
 *
 * A stream encoded in pieces joined together (each with its padding counted afresh) moves its
 * offsets at every join as well. Then the runs of frames that fit with each other are found
 * from both ends, and the step between two runs that moves them by what the cut moves them by
 * (the frames missing less the bytes missing, as the tag frame counts both) is the cut; none,
 * or more than one, and nothing tells. A stream without that count shows the cut only where
 * its offsets move once.
 *
 * Main data that begins behind the end of that of the frame before is no sure sign here: in a
 * stream of one bit rate the encoder leaves bytes unused there now and then, and frames cut out
 * show only by how much more their main data took than the bytes they held, which may be
 * nothing. Only where it begins further behind within the frames around the cut than anywhere
 * else does it show the cut's place to the frame. */
#define MOST_PADDING_STEPS 64

/* The cut between frames before and behind: at the frame there whose main data begins behind
 * that of the frame before by more than anywhere else in the stream, or else midway. */
static int64_t cut_between(const L3Salvage *s, const FrameChoice *c, uint32_t before,
                           uint32_t behind)
{
    uint32_t inside = 0, outside = 0;
    int64_t at = -1;
    for (uint32_t i = 0; i < s->nframes; i++) {
        if (c[i].overlap != 1)
            continue;
        if (i > before && i <= behind) {
            if (c[i].mismatch > inside) {
                inside = c[i].mismatch;
                at = i;
            }
        } else if (c[i].mismatch > outside) {
            outside = c[i].mismatch;
        }
    }
    return at >= 0 && inside > outside ? at : (before + 1 + behind) / 2;
}

/* Walking the frames from the front (dir 1) or from the back (dir -1): the frames where their
 * offsets less their grid places have moved by a byte or more since the last such step, each
 * the first frame met of a new run, into at. Their number, or -1 for more than
 * MOST_PADDING_STEPS. */
static int padding_steps(const L3Decoder *a, const L3Salvage *s, int dir, uint32_t *at)
{
    const uint32_t n = s->nframes;
    uint32_t i = dir > 0 ? 0 : n - 1;
    int64_t lo = grid_residual(a, s, i), hi = lo;
    int steps = 0;
    for (uint32_t k = 1; k < n; k++) {
        i = dir > 0 ? i + 1 : i - 1;
        int64_t r = grid_residual(a, s, i);
        lo = r < lo ? r : lo;
        hi = r > hi ? r : hi;
        if (hi - lo >= a->grid_den) {
            if (steps == MOST_PADDING_STEPS)
                return -1;
            at[steps++] = i;
            lo = hi = r;
        }
    }
    return steps;
}

static int64_t quiet_cut(const L3Decoder *a, const L3Salvage *s, const FrameChoice *c,
                         uint32_t missing)
{
    if (a->grid != 1 || !a->grid_num || s->nframes < 2 || s->cut_tail)
        return -1;
    for (uint32_t i = 0; i < s->nframes; i++)
        if ((i && passed_before(s, i)) || s->frames[i].lost_before || s->frames[i].index != i ||
            c[i].drop || c[i].overlap == 2 || c[i].put_in)
            return -1;
    const int64_t byte = a->grid_den;
    const uint32_t n = s->nframes;
    /* behind[k]: the first frame of run k + 1, from the front; before[k]: the last frame of run
     * k, from the back. */
    uint32_t behind[MOST_PADDING_STEPS], before[MOST_PADDING_STEPS];
    int found = padding_steps(a, s, 1, behind);
    if (found <= 0 || padding_steps(a, s, -1, before) != found)
        return -1;
    const uint32_t steps = (uint32_t)found;
    for (uint32_t k = 0; k < steps / 2; k++) {
        uint32_t t = before[k];
        before[k] = before[steps - 1 - k];
        before[steps - 1 - k] = t;
    }
    for (uint32_t k = 0; k < steps; k++)
        if (before[k] >= behind[k] || (k + 1 < steps && behind[k] > before[k + 1]))
            return -1;
    /* What the cut moves the offsets by: the grid places of the frames missing less the bytes
     * missing. Without a tag frame's count of bytes, one step is taken for the cut. */
    if (!s->tagged || !s->tag_bytes || !missing)
        return steps == 1 ? cut_between(s, c, before[0], behind[0]) : -1;
    int64_t had = (int64_t)s->frames[n - 1].offset + s->frames[n - 1].size - s->tag_offset;
    int64_t bytes_missing = (int64_t)s->tag_bytes - had;
    if (bytes_missing <= 0)
        return -1;
    int64_t moved = (int64_t)missing * (int64_t)a->grid_num - bytes_missing * byte;
    /* Each run's offsets (less grid places) lie within a byte below its highest: the runs'
     * surest frames, behind the step in front and before the step behind, bound the move. */
    int64_t run_lo[MOST_PADDING_STEPS + 1], run_hi[MOST_PADDING_STEPS + 1];
    for (uint32_t k = 0; k <= steps; k++) {
        uint32_t from = k ? behind[k - 1] : 0, to = k < steps ? before[k] : n - 1;
        run_lo[k] = run_hi[k] = grid_residual(a, s, from);
        for (uint32_t i = from + 1; i <= to; i++) {
            int64_t r = grid_residual(a, s, i);
            run_lo[k] = r < run_lo[k] ? r : run_lo[k];
            run_hi[k] = r > run_hi[k] ? r : run_hi[k];
        }
    }
    int64_t cut = -1;
    for (uint32_t k = 0; k < steps; k++) {
        int64_t least = run_hi[k + 1] - (run_lo[k] + byte);
        int64_t most = run_lo[k + 1] + byte - run_hi[k];
        if (moved > least && moved < most) {
            if (cut >= 0)
                return -1;
            cut = cut_between(s, c, before[k], behind[k]);
        }
    }
    return cut;
}

/* Plans the conversion from the full decode a. */
static int make_plan(const L3Decoder *a, L3Salvage *s, uint32_t target_samples,
                     uint32_t untagged_delay)
{
    L3STREAMSTATUS *st = &s->status;
    uint64_t taken = a->audio_frames; /* lost ones put back included */
    uint32_t n = s->tag_frames ? s->tag_frames : (uint32_t)a->tag_frames;
    /* The audio of a stream whose delays stay in front of it must reach the recorded length
     * behind them. */
    uint64_t needed = (uint64_t)target_samples + (st->dwDecoderDelay ? untagged_delay : 0);
    int short_untagged = !n && target_samples && a->samples_out < needed;
    s->salvaged =
        st->dwFramesForeign || a->lost_frames || s->failures || (n && taken != n) || short_untagged;
    if (!s->salvaged || !s->nframes)
        return 1;
    FrameChoice *c = (FrameChoice *)calloc(s->nframes, sizeof *c);
    if (!c)
        return 0;
    uint64_t kept = taken;
    /* Duplicates: a frame that repeats the one before byte for byte. One with sound in it is
     * one in any damaged stream; silent ones, which encoders write alike, only as many as the
     * tag counts frames too many, the first ones first. */
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t i = 1; i < s->nframes; i++) {
            const SalvageFrame *f = &s->frames[i], *p = &s->frames[i - 1];
            int sound = f->used > L3_SILENT_FRAME_BYTES;
            if ((pass == 0 && !sound) || (pass == 1 && (sound || !n || kept <= n)))
                continue;
            if (!passed_before(s, i) && !f->lost_before && f->size == p->size &&
                f->hash == p->hash && !c[i - 1].drop && !c[i].drop) {
                c[i].drop = 1;
                kept--;
            }
        }
    /* A run of frames with sound that repeats the run right before it byte for byte (a block
     * of the stream written twice), as long as the tag counts frames too many. */
    for (uint32_t m = 2; m <= L3_MOST_REPEATED_FRAMES && n && kept > n; m++)
        for (uint32_t i = m; i + m <= s->nframes && kept >= (uint64_t)n + m; i++) {
            int same = 1;
            for (uint32_t j = 0; j < m && same; j++) {
                const SalvageFrame *f = &s->frames[i + j], *p = &s->frames[i + j - m];
                same = f->used > L3_SILENT_FRAME_BYTES && !passed_before(s, i + j) &&
                       !f->lost_before && f->size == p->size && f->hash == p->hash &&
                       !c[i + j].drop && !c[i + j - m].drop;
            }
            if (!same)
                continue;
            for (uint32_t j = 0; j < m; j++)
                c[i + j].drop = 1;
            kept -= m;
            i += m - 1;
        }
    if (n && kept > n) {
        /* Bytes put into a stream of one bit rate (frames of another stream, junk) can take
         * as many bytes as frames of its own: the grid then puts back frames that were never
         * lost. Those stay out next, where frames of another stream were passed over first. */
        for (int pass = 0; pass < 2 && kept > n; pass++)
            for (uint32_t i = 0; i < s->nframes && kept > n; i++) {
                const SalvageFrame *f = &s->frames[i];
                uint32_t foreign = f->foreign_at - (i ? s->frames[i - 1].foreign_at : 0);
                if (!f->lost_before || c[i].put_in || (pass == 0 && !foreign))
                    continue;
                c[i].put_in = (uint32_t)(kept - n < f->lost_before ? kept - n : f->lost_before);
                kept -= c[i].put_in;
            }
        if (kept > n)
            s->frame_limit = n;
    }
    s->front_lost = front_frames_lost(a, s);
    uint32_t missing = 0;
    if (n && kept < n)
        missing = (uint32_t)(n - kept);
    else if (short_untagged && a->spf)
        /* Frames go whole: part of a frame short is a frame lost, whose rest the padding
         * behind the audio made up. */
        missing = (uint32_t)((needed - a->samples_out + a->spf - 1) / a->spf);
    /* Without a tag, bytes in front of the first frame that the grid takes for frames show
     * those lost even where the padding behind the audio hides the shortfall; the conversion
     * ends the audio at the recorded length. */
    if (!n && missing < s->front_lost)
        missing = s->front_lost;
    int tight = stream_is_tight(s);
    follow_main_data(s, c, 0, tight);
    int64_t cut = missing ? quiet_cut(a, s, c, missing) : -1;
    if (cut >= 0)
        c[cut].insert = missing;
    else
        place_missing(a, s, c, missing, tight);
    follow_main_data(s, c, 1, tight);
    for (uint32_t i = 0; i < s->nframes; i++) {
        if (s->frames[i].failed)
            c[i].silence = 0; /* it fails again, and comes out as silence that way */
        if (c[i].insert || c[i].put_in || c[i].drop || c[i].silence)
            s->nplan++;
    }
    s->plan = (L3PlanStep *)calloc(s->nplan ? s->nplan : 1, sizeof *s->plan);
    if (!s->plan) {
        free(c);
        return 0;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < s->nframes; i++) {
        if (!(c[i].insert || c[i].put_in || c[i].drop || c[i].silence))
            continue;
        L3PlanStep *p = &s->plan[k++];
        p->offset = s->frames[i].offset;
        p->insert = c[i].insert;
        p->put_in = c[i].put_in;
        p->drop = c[i].drop;
        p->silence = c[i].silence;
    }
    free(c);
    return 1;
}

/* ---- the full decode ----------------------------------------------------------------------- */

/* The output room of one call of the full decode: 64 frames of the widest samples. */
#define ANALYSIS_OUT_BYTES (64u * 1152u * 8u)

static MMRESULT analyse(const L3Decoder *d, const uint8_t *src, uint32_t len,
                        uint32_t target_samples, uint32_t untagged_delay, L3Salvage *s)
{
    WAVEFORMATEX dst;
    memset(&dst, 0, sizeof dst);
    dst.wFormatTag = WAVE_FORMAT_PCM;
    dst.nChannels = (WORD)d->dst_channels;
    dst.nSamplesPerSec = d->dst_rate;
    dst.nBlockAlign = (WORD)d->dst_block;
    dst.wBitsPerSample = d->dst_encoding == MPG123_ENC_UNSIGNED_8  ? 8
                         : d->dst_encoding == MPG123_ENC_SIGNED_24 ? 24
                         : d->dst_encoding == MPG123_ENC_SIGNED_32 ? 32
                                                                   : 16;
    dst.nAvgBytesPerSec = dst.nSamplesPerSec * dst.nBlockAlign;
    L3Decoder *a = NULL;
    MMRESULT r = l3_decoder_open(&dst, &dst, &a);
    if (r != MMSYSERR_NOERROR)
        return r;
    /* One decoder, as the conversion of a damaged stream has. */
    a->parts_wanted = 1;
    a->probing = 0;
    a->salvage = s;
    s->analysing = 1;
    uint8_t *out = (uint8_t *)malloc(ANALYSIS_OUT_BYTES);
    if (!out) {
        a->salvage = NULL;
        l3_decoder_close(a);
        return MMSYSERR_NOMEM;
    }
    uint32_t pos = 0;
    s->audio_start = (uint32_t)mpeg_id3v2_bytes(src, len);
    r = MMSYSERR_NOERROR;
    while (pos < len && r == MMSYSERR_NOERROR) {
        ACMDRVSTREAMHEADER h;
        memset(&h, 0, sizeof h);
        h.pbSrc = (LPBYTE)(src + pos);
        h.cbSrcLength = len - pos;
        h.pbDst = out;
        h.cbDstLength = ANALYSIS_OUT_BYTES;
        h.fdwConvert = ACM_STREAMCONVERTF_END;
        r = l3_decoder_convert(a, &h);
        if (h.cbSrcLengthUsed == 0 && h.cbDstLengthUsed == 0)
            break;
        pos += h.cbSrcLengthUsed;
    }
    free(out);
    if (r == MMSYSERR_NOERROR && s->nframes) {
        const SalvageFrame *last = &s->frames[s->nframes - 1];
        uint32_t end = last->offset + last->size;
        MpegHeader h;
        s->cut_tail = end + 4 <= len && l3_parse_header(src + end, &h) &&
                      mpeg_stream_key(src + end) == a->lock_key && h.size > len - end;
    }
    if (r == MMSYSERR_NOERROR)
        l3_decoder_status(a, &s->status);
    s->analysing = 0;
    if (r == MMSYSERR_NOERROR && !make_plan(a, s, target_samples, untagged_delay))
        r = MMSYSERR_NOMEM;
    a->salvage = NULL;
    l3_decoder_close(a);
    return r;
}

MMRESULT l3_decoder_salvage(L3Decoder *d, const uint8_t *src, uint32_t len, uint32_t target_samples,
                            uint32_t untagged_delay)
{
    if (d->salvage || d->started || d->offset)
        return ACMERR_NOTPOSSIBLE;
    L3Salvage *s = (L3Salvage *)calloc(1, sizeof *s);
    if (!s)
        return MMSYSERR_NOMEM;
    MMRESULT r = analyse(d, src, len, target_samples, untagged_delay, s);
    free(s->frames);
    s->frames = NULL;
    s->nframes = s->cap = 0;
    if (r != MMSYSERR_NOERROR) {
        free(s->plan);
        free(s);
        return r;
    }
    d->salvage = s;
    if (s->salvaged) {
        /* One decoder takes every frame, as the full decode did. */
        d->parts_wanted = 1;
        d->clean = 0;
    }
    return MMSYSERR_NOERROR;
}

void l3_salvage_free(L3Decoder *d)
{
    if (!d->salvage)
        return;
    free(d->salvage->frames);
    free(d->salvage->plan);
    free(d->salvage);
    d->salvage = NULL;
}

/* ---- the conversion ------------------------------------------------------------------------ */

L3PlanStep *l3_salvage_step(L3Decoder *d, uint64_t at)
{
    L3Salvage *s = d->salvage;
    if (!s->salvaged)
        return NULL;
    while (s->next < s->nplan && s->plan[s->next].offset < at)
        s->next++;
    return s->next < s->nplan && s->plan[s->next].offset == at ? &s->plan[s->next] : NULL;
}

int l3_salvage_past_count(const L3Decoder *d)
{
    const L3Salvage *s = d->salvage;
    return s->salvaged && s->frame_limit && d->audio_frames >= s->frame_limit;
}

uint32_t l3_salvage_put_in(L3Decoder *d, uint64_t at, uint64_t lost)
{
    L3PlanStep *step = l3_salvage_step(d, at);
    if (!step || !step->put_in)
        return 0;
    uint32_t n = step->put_in < lost ? step->put_in : (uint32_t)lost;
    step->put_in -= n;
    return n;
}

void l3_salvage_note_drop(L3Decoder *d) { d->salvage->dropped++; }

void l3_salvage_note_silence(L3Decoder *d, uint64_t start, uint64_t samples)
{
    L3Salvage *s = d->salvage;
    if (s->analysing || !samples)
        return;
    if (!s->gaps || start != s->gap_end) {
        if (s->gaps < L3_SALVAGE_GAP_STARTS)
            s->gap_start[s->gaps] = start > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)start;
        s->gaps++;
    }
    s->samples_lost += samples;
    s->gap_end = start + samples;
}

int l3_salvage_status(const L3Decoder *d, L3STREAMSTATUS *status)
{
    if (!d->salvage || d->salvage->analysing)
        return 0;
    *status = d->salvage->status;
    return 1;
}

int l3_salvage_report(const L3Decoder *d, L3SALVAGEREPORT *r)
{
    const L3Salvage *s = d->salvage;
    if (!s)
        return 0;
    memset(r, 0, sizeof *r);
    r->cbStruct = sizeof *r;
    r->dwSalvaged = (DWORD)s->salvaged;
    r->dwGaps = s->gaps;
    r->dwSamplesLost = s->samples_lost > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)s->samples_lost;
    memcpy(r->dwGapStart, s->gap_start, sizeof r->dwGapStart);
    r->dwFramesDropped = s->dropped;
    return 1;
}
