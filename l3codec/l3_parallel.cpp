/* Parallel decoding of the long clean stretches of a Layer-3 stream, and what proves a
 * stretch clean: the bit reservoir each frame reads, and whether libmpg123 may have left out the
 * synthesis of a granule.
 *
 * A long clean stream is decoded by several libmpg123 decoders at once, each taking a run of
 * the frames that one call offers; the output is bit for bit that of one decoder taking every
 * frame. A decoder's state after a frame depends only on the last few frames: the bit
 * reservoir (at most 511 bytes of main data), one granule of overlap, and sixteen sub-band
 * samples of synthesis history, plus the position of that history in its ring buffer, which
 * changes the order of the synthesis sums and so their rounding. A decoder that starts afresh
 * in the middle therefore first decodes:
 * - a silent frame (all side information zero), which carries as its main data the main
 *   data bytes that the first warm-up frame reaches back to;
 * - a few of the stream's frames before its run (warm-up), whose output is dropped.
 * Each granule moves the ring position 18 places, modulo 16; a run starts where, after the
 * silent frame and the warm-up, the position is the one a single decoder would have.
 * A run is used only where its start is proven equal to a single decoder's. In a damaged
 * stream a frame's side information may reach back further than the warm-up provides (see
 * run_start_proven): such a stretch joins the run before it. And libmpg123 fills a frame that it
 * cannot decode with silence without running the synthesis, so the ring position stands still
 * there (see synthesis_maybe_skipped): once that may have happened, the runs after it are given
 * back, and the rest of the stream is decoded by one decoder. A run whose decoder fails gives
 * the call back at its start as well, so that the decoder before it, in a single decoder's
 * state there, takes it on.
 * Only streams whose every frame since the first was taken as it came qualify (no junk, no
 * resynchronisation, no free format, one channel mode, a first audio frame that needs no
 * reservoir), so the single decoder's ring position is known. The first frames are decoded by
 * the stream's own decoder, which also removes the encoder delay, until its probe of the start
 * has ended and L3_FIRST_PARALLEL_FRAME audio frames are behind it, within the first call if
 * they fit; from there on the end of a gapless stream is cut here, to the length and frame
 * count that decoder read from the tag frame. */

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "l3_decoder.h"

/* ---- the bit reservoir ---------------------------------------------------------------------- */

/* 1 when the frame header at p is of MPEG-1 (two granules a frame), 0 for MPEG-2 and 2.5. */
static int is_mpeg1(const uint8_t *p) { return ((p[1] >> 3) & 3) == 3; }

/* Where the side information of the Layer-3 frame p begins (behind the header and the check
 * word, if any) and how many bytes it has. */
static void side_info_of(const uint8_t *p, uint32_t *at, uint32_t *bytes)
{
    *at = MPEG_HEADER_BYTES + ((p[1] & 1) ? 0u : 2u);
    *bytes = mpeg_layer3_side_info_bytes(is_mpeg1(p) ? 1 : 2, mpeg_header_mono(p) ? 1 : 2);
}

/* A frame's main data (after header, check word and side information) and the count of main
 * data bytes of earlier frames that it begins with. */
void l3_main_data_of(const uint8_t *p, uint32_t size, uint32_t *start, uint32_t *back)
{
    int mpeg1 = is_mpeg1(p);
    uint32_t at, side;
    side_info_of(p, &at, &side);
    *back = mpeg1 ? (((uint32_t)p[at] << 1) | (p[at + 1] >> 7)) : p[at];
    *start = at + side < size ? at + side : size;
}

/* libmpg123 keeps the bit reservoir in two frame buffers that take turns. A frame's body (all
 * but its header: check word, side information, main data) is read into one of them; the
 * `back` bytes its main data begins with are then copied in front of the main data, out of the
 * end of the other buffer, which holds the frame before. In a stream as encoders make them
 * those are the stream's own main data bytes before the frame; a damaged `back` can reach past
 * them into the previous frame's side information, or further, into bytes that earlier frames
 * left in that buffer. */

/* Moves the account of the main data that a single decoder holds (*prev_main bytes of the frame
 * before, and *prev_extent stream bytes copied in front of them) past frame p. Returns whether
 * that decoder reads p's reservoir plainly, as the stream's main data bytes before p. */
static int follow_reservoir(const uint8_t *p, uint32_t size, uint32_t *prev_main,
                            uint32_t *prev_extent)
{
    uint32_t start, back;
    l3_main_data_of(p, size, &start, &back);
    uint32_t plain = *prev_main + *prev_extent;
    *prev_main = size - start;
    *prev_extent = back < plain ? back : plain;
    return back <= plain;
}

/* The frame is now behind the single decoder: what it holds of the reservoir follows. */
void l3_note_reservoir(L3Decoder *d, const uint8_t *p, uint32_t size)
{
    follow_reservoir(p, size, &d->prev_main, &d->prev_extent);
}

/* Whether a decoder that starts afresh at frame w of the call, after the silent frame, decodes
 * frames w..e-1 as the decoder that took every frame before them does. Frame w reads its
 * reservoir from the silent frame, which ends with the stream's main data bytes before w: so a
 * single decoder must read exactly those (plain). Every later frame reads from the buffer of the
 * frame before it, which this decoder filled itself; it must not reach back past what this
 * decoder has written into that buffer since it started (its bodies from offset 0, and the
 * reservoir copies in front of them), since below that lie bytes that only a decoder with the
 * earlier frames behind it has. */
static int run_start_proven(const L3Decoder *d, uint32_t w, uint32_t e)
{
    if (!d->frames[w].plain_reservoir)
        return 0;
    int32_t reached[2] = {0, 0}; /* lowest offset written in each buffer since the start */
    for (uint32_t k = w; k < e; k++) {
        const L3Frame *f = &d->frames[k];
        uint32_t start, back;
        l3_main_data_of(f->p, f->size, &start, &back);
        if (k > w) {
            int32_t prev_body = (int32_t)d->frames[k - 1].size - 4;
            if (prev_body - (int32_t)back < reached[(k - 1) & 1])
                return 0;
        }
        int32_t copy_from = (int32_t)start - 4 - (int32_t)back;
        if (copy_from < reached[k & 1])
            reached[k & 1] = copy_from;
    }
    return 1;
}

/* ---- skipped synthesis ---------------------------------------------------------------------- */

static uint8_t silent_byte(const L3Decoder *d)
{
    return d->dst_encoding == MPG123_ENC_UNSIGNED_8 ? 0x80 : 0;
}

static int bytes_all(const uint8_t *b, uint32_t n, uint8_t v)
{
    for (uint32_t i = 0; i < n; i++)
        if (b[i] != v)
            return 0;
    return 1;
}

/* Reads n bits of the side information s from bit *at on. */
static uint32_t side_bits(const uint8_t *s, uint32_t *at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++, (*at)++)
        v = (v << 1) | ((s[*at >> 3] >> (7 - (*at & 7))) & 1u);
    return v;
}

/* Which granules of frame p code spectral data in some channel (bit g for granule g), and
 * whether libmpg123 refuses its side information (window switching with block type 0; a frame
 * too short to hold it). */
static uint32_t coded_granules(const uint8_t *p, uint32_t size, int *refused)
{
    int mpeg1 = is_mpeg1(p), mono = mpeg_header_mono(p);
    int channels = mono ? 1 : 2, granules = mpeg1 ? 2 : 1;
    uint32_t at_bytes, side;
    side_info_of(p, &at_bytes, &side);
    *refused = at_bytes + side > size;
    if (*refused)
        return 0;
    const uint8_t *s = p + at_bytes;
    uint32_t at = mpeg1 ? 9u + (mono ? 5u : 3u) + 4u * (uint32_t)channels : 8u + (mono ? 1u : 2u);
    uint32_t coded = 0;
    for (int g = 0; g < granules; g++) {
        for (int c = 0; c < channels; c++) {
            uint32_t part2_3_length = side_bits(s, &at, 12);
            uint32_t big_values = side_bits(s, &at, 9);
            at += 8u + (mpeg1 ? 4u : 9u); /* global gain, scalefactor compression */
            if (side_bits(s, &at, 1)) {   /* window switching */
                if (side_bits(s, &at, 2) == 0)
                    *refused = 1;
                at += 20;
            } else {
                at += 22;
            }
            at += mpeg1 ? 3u : 2u;
            if (part2_3_length || big_values)
                coded |= 1u << g;
        }
    }
    return coded;
}

/* Whether libmpg123 may have left out the synthesis of a granule of frame p, judged from the
 * frame's output (`bytes` bytes, `block` bytes per sample frame, silence being bytes equal to
 * `silent`): it fills what it cannot decode with silence, from the first granule that fails.
 * A granule whose output is silent throughout although the frame codes sound for it, or whose
 * side information libmpg123 refuses, may be one. Granules the output holds only part of are
 * not judged. */
static int synthesis_maybe_skipped(const uint8_t *p, uint32_t size, const uint8_t *out,
                                   uint32_t bytes, uint32_t block, uint8_t silent)
{
    uint32_t granules = is_mpeg1(p) ? 2u : 1u;
    uint32_t granule_bytes = 576u * block;
    for (uint32_t g = 0; g < granules && (g + 1) * granule_bytes <= bytes; g++) {
        if (!bytes_all(out + g * granule_bytes, granule_bytes, silent))
            continue;
        int refused;
        uint32_t coded = coded_granules(p, size, &refused);
        if (refused || ((coded >> g) & 1u))
            return 1;
    }
    return 0;
}

/* Whether the output holds a whole frame of which no granule is silent throughout. */
static int frame_all_sound(const L3Decoder *d, const uint8_t *p, const uint8_t *out, uint32_t bytes)
{
    uint32_t granules = is_mpeg1(p) ? 2u : 1u;
    uint32_t granule_bytes = 576u * d->dst_block;
    if (bytes != granules * granule_bytes)
        return 0;
    for (uint32_t g = 0; g < granules; g++)
        if (bytes_all(out + g * granule_bytes, granule_bytes, silent_byte(d)))
            return 0;
    return 1;
}

static void stop_probing(L3Decoder *d)
{
    l3_release_handle(&d->probe);
    d->probing = 0;
}

/* Follows, for the frame p that the current decoder has just put out into out (bytes, before
 * any cut), whether libmpg123 may have skipped a synthesis: while probing by the probe's decode
 * of the same frame, afterwards by the output itself. A possible skip ends parallel decoding.
 * Probing ends at the first audio frame of which the current decoder put out every granule,
 * none of them silent: from there on a synthesised granule does not come out silent unless the
 * stream falls silent again. It ends after L3_PROBE_FRAMES audio frames in any case, so that a
 * long silence at the start is not decoded twice; a quiet granule that then comes out silent is
 * taken for a possible skip. */
void l3_follow_synthesis(L3Decoder *d, const uint8_t *p, uint32_t size, int tag, const uint8_t *out,
                         uint32_t bytes)
{
    if (!d->clean) {
        if (d->probing)
            stop_probing(d);
        return;
    }
    if (d->probing) {
        uint32_t written = 0;
        if (!l3_decode_frame(d, &d->probe, p, size, d->probe_out, L3_PROBE_OUT_BYTES, &written) ||
            (!tag && synthesis_maybe_skipped(p, size, d->probe_out, written,
                                             4u * (uint32_t)d->dst_channels, 0))) {
            d->clean = 0;
            stop_probing(d);
        } else if (!tag &&
                   (frame_all_sound(d, p, out, bytes) || d->audio_frames + 1 >= L3_PROBE_FRAMES)) {
            stop_probing(d);
        }
        return;
    }
    if (d->parts_wanted > 1 && !tag &&
        synthesis_maybe_skipped(p, size, out, bytes, d->dst_block, silent_byte(d)))
        d->clean = 0;
}

/* ---- parallel calls ----------------------------------------------------------------------- */

/* Granules per frame: 2 for MPEG-1, 1 otherwise. The ring position of the synthesis moves 18
 * places per granule, modulo 16: it repeats every `period` frames. */
static uint32_t period_of(const uint8_t *header) { return is_mpeg1(header) ? 4u : 8u; }
/* Warm-up frames: the first warm-up granule starts from silence, so its output is wrong, and
 * so is the synthesis of the next granule, whose history reaches into it; from the granule
 * after those on every state is a single decoder's. One MPEG-1 frame holds two granules. */
static uint32_t warmup_of(const uint8_t *header) { return is_mpeg1(header) ? 1u : 2u; }

/* Copies into out (need bytes) the main data that precedes frame i of the call, taken from
 * the frames before it, the nearest last. 0 when the call's frames before it hold too little. */
static int reservoir_before(const L3Decoder *d, uint32_t i, uint32_t need, uint8_t *out)
{
    uint32_t got = 0;
    while (got < need) {
        if (i == 0)
            return 0;
        i--;
        const L3Frame *f = &d->frames[i];
        uint32_t start, back;
        l3_main_data_of(f->p, f->size, &start, &back);
        uint32_t have = f->size - start;
        uint32_t take = have < need - got ? have : need - got;
        memcpy(out + (need - got - take), f->p + f->size - take, take);
        got += take;
    }
    return 1;
}

/* The silent frame that goes before frame i of the call: frame i's header at the highest bit
 * rate, no check word, all side information zero, its main data ending with the main data
 * bytes that frame i reaches back to. Returns its size, 0 when it cannot be made (the call's
 * frames before i hold too little). */
static uint32_t silent_frame(const L3Decoder *d, uint32_t i, uint8_t *out)
{
    const uint8_t *header = d->frames[i].p;
    uint8_t h[4] = {0xFF, (uint8_t)(header[1] | 1), (uint8_t)(0xE0 | (header[2] & 0x0C)),
                    header[3]};
    MpegHeader lh;
    if (!l3_parse_header(h, &lh) || lh.size == 0 || lh.size > MPEG_LAYER3_MAX_FRAME_BYTES)
        return 0;
    uint32_t start, back, unused;
    l3_main_data_of(header, d->frames[i].size, &unused, &back);
    memcpy(out, h, 4);
    memset(out + 4, 0, lh.size - 4);
    l3_main_data_of(out, lh.size, &start, &unused);
    if (back > lh.size - start || !reservoir_before(d, i, back, out + lh.size - back))
        return 0;
    return lh.size;
}

/* Decodes one part: frames warm..first-1 are decoded and dropped, first..end-1 kept. */
static void run_part(L3Decoder *d, L3Part *pt)
{
    L3Handle *h = pt->h;
    pt->failed = pt->end;
    if (pt->restart) {
        if (h->feed_open) {
            mpg123_close(h->mh);
            h->feed_open = 0;
        }
        if (!l3_skip_frame(d, h, pt->silent, pt->silent_size)) {
            pt->failed = pt->first;
            return;
        }
        for (uint32_t k = pt->warm; k < pt->first; k++) {
            if (!l3_skip_frame(d, h, d->frames[k].p, d->frames[k].size)) {
                pt->failed = pt->first;
                return;
            }
        }
    }
    uint32_t region_end = d->frames[pt->end - 1].dst_off + d->frames[pt->end - 1].slot;
    for (uint32_t k = pt->first; k < pt->end; k++) {
        L3Frame *f = &d->frames[k];
        uint32_t written = 0;
        if (!l3_decode_frame(d, h, f->p, f->size, d->dst_base + f->dst_off, region_end - f->dst_off,
                             &written)) {
            pt->failed = k;
            return;
        }
        f->produced = written;
    }
}

static void *worker_main(void *arg)
{
    L3Worker *w = (L3Worker *)arg;
    L3Decoder *d = w->d;
    unsigned seen = 0;
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (!d->quit && d->generation == seen)
            pthread_cond_wait(&d->go, &d->lock);
        if (d->quit)
            break;
        seen = d->generation;
        int mine = w->index < d->nparts;
        pthread_mutex_unlock(&d->lock);
        if (mine)
            run_part(d, &d->part[w->index]);
        pthread_mutex_lock(&d->lock);
        if (mine && --d->busy == 0)
            pthread_cond_signal(&d->done);
    }
    pthread_mutex_unlock(&d->lock);
    return NULL;
}

/* Starts the worker threads (parts_wanted - 1 of them), with every signal blocked so that
 * signals stay with the caller's thread. Returns the number running. */
static int start_workers(L3Decoder *d)
{
    if (d->nworkers || d->parts_wanted < 2)
        return d->nworkers;
    if (pthread_mutex_init(&d->lock, NULL) != 0)
        return 0;
    pthread_cond_init(&d->go, NULL);
    pthread_cond_init(&d->done, NULL);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 1; i < d->parts_wanted; i++) {
        L3Worker *w = &d->worker[d->nworkers];
        w->d = d;
        w->index = i;
        if (pthread_create(&w->thread, NULL, worker_main, w) != 0)
            break;
        d->nworkers++;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (!d->nworkers) {
        pthread_mutex_destroy(&d->lock);
        pthread_cond_destroy(&d->go);
        pthread_cond_destroy(&d->done);
    }
    return d->nworkers;
}

/* Whether this call may be decoded in parallel; at the first time it also takes the end cut
 * over from the stream's own decoder. */
int l3_parallel_ready(L3Decoder *d)
{
    if (d->parts_wanted < 2 || !d->clean || d->probing || !d->locked || d->free_size ||
        d->audio_frames < L3_FIRST_PARALLEL_FRAME)
        return 0;
    if (!d->own_cut) {
        /* libmpg123 must have taken the same frames for audio as the framing here (the tag
         * frame not among them), so that both number them alike; and it has read a tag's
         * encoder figures only from a tag frame that the framing also saw. */
        long delay = -1, padding = -1;
        double unused;
        mpg123_getstate(d->lead.mh, MPG123_ENC_DELAY, &delay, &unused);
        mpg123_getstate(d->lead.mh, MPG123_ENC_PADDING, &padding, &unused);
        if (mpg123_tellframe(d->lead.mh) != (off_t)d->audio_frames ||
            (!d->tagged && (delay != -1 || padding != -1))) {
            d->clean = 0;
            return 0;
        }
        if (d->tagged) {
            off_t frames = mpg123_framelength(d->lead.mh);
            off_t length = mpg123_length(d->lead.mh);
            if (frames <= 0 || length < 0 || (uint64_t)frames < d->audio_frames) {
                d->clean = 0;
                return 0;
            }
            d->gapless_frames = frames;
            d->gapless_length = length;
        }
        d->own_cut = 1;
    }
    return 1;
}

/* A free decoder for a part: one of the plain ones that is not the current one. */
static L3Handle *free_handle(L3Decoder *d, L3Handle **taken, int ntaken)
{
    for (int i = 0; i < L3_MAX_PARTS; i++) {
        L3Handle *h = &d->plain[i];
        int used = h == d->cur;
        for (int k = 0; k < ntaken; k++)
            used |= taken[k] == h;
        if (used)
            continue;
        if (!h->mh) {
            int err;
            if (!l3_setup_handle(d, h, 0, d->dst_encoding, &err))
                return NULL;
        }
        return h;
    }
    return NULL;
}

/* Marks the frames of a parallel call whose reservoir a single decoder reads plainly. */
static void mark_plain_reservoirs(L3Decoder *d)
{
    uint32_t prev_main = d->prev_main, prev_extent = d->prev_extent;
    for (uint32_t k = 0; k < d->frames_n; k++) {
        L3Frame *f = &d->frames[k];
        f->plain_reservoir = follow_reservoir(f->p, f->size, &prev_main, &prev_extent);
    }
}

/* Splits the call's frames into parts, part 0 on the current decoder. A part starts near its
 * share, where one silent frame puts the ring position right (its warm-up frame's number is 1
 * modulo the period); a part whose silent frame cannot be made, or whose start is not proven
 * equal to a single decoder's over its whole run, joins the part before it. */
static int plan_parts(L3Decoder *d, int parts)
{
    uint32_t n = d->frames_n;
    const uint8_t *header = d->lock_header;
    uint32_t period = period_of(header), warmup = warmup_of(header);
    L3Handle *taken[L3_MAX_PARTS];
    int np = 0;
    uint64_t first_n = d->audio_frames; /* audio frame number of frames[0] */
    d->part[0].h = d->cur;
    d->part[0].restart = 0;
    d->part[0].warm = d->part[0].first = 0;
    d->part[0].end = n;
    taken[np++] = d->cur;
    for (int i = 1; i < parts; i++) {
        uint32_t a = (uint32_t)((uint64_t)n * (uint32_t)i / (uint32_t)parts);
        uint32_t warm = a - warmup;
        warm -= (uint32_t)((first_n + warm + period - 1) % period);
        a = warm + warmup;
        if (a <= d->part[np - 1].first + L3_MIN_PART_FRAMES / 2)
            continue;
        L3Part *pt = &d->part[np];
        pt->silent_size = silent_frame(d, warm, pt->silent);
        if (!pt->silent_size)
            continue;
        L3Handle *h = free_handle(d, taken, np);
        if (!h)
            break;
        d->part[np - 1].end = a;
        pt->h = h;
        pt->restart = 1;
        pt->warm = warm;
        pt->first = a;
        pt->end = n;
        taken[np++] = h;
    }
    /* From the last part back, so that a part is checked over everything that joined it. */
    mark_plain_reservoirs(d);
    for (int i = np - 1; i >= 1; i--) {
        if (run_start_proven(d, d->part[i].warm, d->part[i].end))
            continue;
        d->part[i - 1].end = d->part[i].end;
        for (int k = i; k + 1 < np; k++)
            d->part[k] = d->part[k + 1];
        np--;
    }
    return np;
}

/* Decodes the frames collected by a parallel call into dst, which starts at byte `base` of the
 * call's output; the kept output is packed from there and *out set to its end. Returns the
 * number of frames now decoded, from the first: all of them, or fewer when a part failed; then
 * *failed is set when the failure is the current decoder's own (a failure in any other part
 * leaves the frames from that part's start to the next call, for the decoder before it). */
static uint32_t decode_frames(L3Decoder *d, uint32_t base, uint32_t *out, int *failed)
{
    uint32_t n = d->frames_n;
    int parts = d->parts_wanted;
    if (parts > 1 && start_workers(d) + 1 < parts)
        parts = d->nworkers + 1;
    if ((uint32_t)parts > n / L3_MIN_PART_FRAMES)
        parts = (int)(n / L3_MIN_PART_FRAMES);
    if (parts < 1)
        parts = 1;
    int np = plan_parts(d, parts);
    d->nparts = np;
    if (np > 1) {
        pthread_mutex_lock(&d->lock);
        d->busy = np - 1;
        d->generation++;
        pthread_cond_broadcast(&d->go);
        pthread_mutex_unlock(&d->lock);
    }
    run_part(d, &d->part[0]);
    if (np > 1) {
        pthread_mutex_lock(&d->lock);
        while (d->busy > 0)
            pthread_cond_wait(&d->done, &d->lock);
        pthread_mutex_unlock(&d->lock);
    }
    /* Parts are taken in order up to the first that failed, or that starts after a frame whose
     * synthesis may have been skipped (its warm-up assumed the ring position of a decoder that
     * synthesised it); from there on the frames are left to the next call, and to the decoder of
     * the part before. */
    uint32_t done = n;
    int last = np - 1;    /* the part whose decoder follows the stream afterwards */
    uint32_t skipped = n; /* the first frame whose synthesis may have been skipped */
    *failed = 0;
    for (int i = 0; i < np; i++) {
        L3Part *pt = &d->part[i];
        if (i > 0 && (skipped < pt->first || pt->failed < pt->end)) {
            done = pt->first;
            last = i - 1;
            break;
        }
        uint32_t decoded = pt->failed < pt->end ? pt->failed : pt->end;
        for (uint32_t k = pt->first; k < decoded && skipped == n; k++) {
            const L3Frame *f = &d->frames[k];
            if (synthesis_maybe_skipped(f->p, f->size, d->dst_base + f->dst_off, f->produced,
                                        d->dst_block, silent_byte(d)))
                skipped = k;
        }
        if (pt->failed < pt->end) {
            *failed = 1;
            done = pt->failed;
            last = 0;
            break;
        }
    }
    if (skipped < n)
        d->clean = 0;
    uint32_t w = base;
    for (uint32_t k = 0; k < done; k++) {
        L3Frame *f = &d->frames[k];
        uint32_t keep = l3_kept_bytes(d, d->audio_frames, f->produced);
        if (w != f->dst_off && keep)
            memmove(d->dst_base + w, d->dst_base + f->dst_off, keep);
        w += keep;
        l3_commit_frame(d, f->p, f->size, keep);
    }
    d->cur = d->part[last].h;
    *out = w;
    d->frames_n = 0;
    return done;
}

/* Decodes the frames collected so far (see l3_decoder.h). */
int l3_flush_frames(L3Decoder *d, const uint8_t *src, uint32_t *pos, uint32_t *out)
{
    if (!d->frames_n)
        return FLUSH_DONE;
    uint32_t n = d->frames_n;
    int failed;
    uint32_t done = decode_frames(d, d->frames[0].dst_off, out, &failed);
    if (done == n)
        return FLUSH_DONE;
    *pos = (uint32_t)(d->frames[done].p - src);
    return failed ? FLUSH_FAILED : FLUSH_BACK;
}

/* Collects a frame for the parallel decode of this call. */
int l3_add_frame(L3Decoder *d, const uint8_t *p, uint32_t size, uint32_t dst_off, uint32_t slot)
{
    if (d->frames_n == d->frames_cap) {
        uint32_t cap = d->frames_cap ? 2 * d->frames_cap : 256;
        L3Frame *f = (L3Frame *)realloc(d->frames, cap * sizeof *f);
        if (!f)
            return 0;
        d->frames = f;
        d->frames_cap = cap;
    }
    d->frames[d->frames_n++] = {p, size, dst_off, slot, 0, 0};
    return 1;
}

/* Ends the worker threads and waits for them. */
void l3_stop_workers(L3Decoder *d)
{
    if (!d->nworkers)
        return;
    pthread_mutex_lock(&d->lock);
    d->quit = 1;
    pthread_cond_broadcast(&d->go);
    pthread_mutex_unlock(&d->lock);
    for (int i = 0; i < d->nworkers; i++)
        pthread_join(d->worker[i].thread, NULL);
    d->nworkers = 0;
    pthread_mutex_destroy(&d->lock);
    pthread_cond_destroy(&d->go);
    pthread_cond_destroy(&d->done);
}
