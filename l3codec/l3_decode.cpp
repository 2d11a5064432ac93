/* MPEG Layer-3 to PCM: frames are found and checked here and handed to libmpg123 one whole
 * frame at a time, so that the input accounting is exact and the output is the same as that
 * of a plain libmpg123 decode of the same bytes, whatever sizes the calls have.
 *
 * Framing rules:
 * - A frame is taken only when all of it is there and its largest output fits in what is left
 *   of the destination; otherwise the call ends before it and the caller offers it again.
 * - The stream's fixed header fields (version, layer, sample rate, free format) are locked once
 *   a header at the destination's sample rate is confirmed by the one that follows it; later
 *   headers must agree. The channel mode may change: every frame is decoded to the
 *   destination's channels.
 * - A frame that directly follows the previous frame is trusted; any other (the first one,
 *   one behind junk) must be confirmed by the next header or by a tag right behind it, so
 *   junk yields no false frames. A Xing/Info/VBRI tag frame at the start names itself, and
 *   the number of audio frames it counts is kept.
 * - Frames of another MPEG audio stream (another layer, another sample rate), confirmed by the
 *   headers that follow them, are counted and passed over whole; they are never decoded.
 * - In a stream of one bit rate, frames sit on a grid of the frame length. A frame found
 *   behind junk at a grid place further on than the next one shows how many frames the junk
 *   took the place of: before it, the decoder gets as many silent frames, so that the audio
 *   after them keeps its place and the stream its length.
 * - ID3v2 tags are skipped by their size, also across calls; anything else that is not a frame
 *   is skipped byte by byte. With ACM_STREAMCONVERTF_END everything that is left over (a
 *   truncated frame, trailing junk, ID3v1 or APE tags) is consumed.
 */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mpg123.h>

#include "l3codec_internal.h"

/* Parallel decoding.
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

#define L3_MAX_PARTS 8
#define L3_MIN_PART_FRAMES 24u   /* fewer frames per part are not worth a thread */
#define L3_FIRST_PARALLEL_FRAME 16u /* audio frames decoded by the stream's own decoder first */
#define L3_PROBE_OUT_BYTES (1152u * 2u * 4u) /* a frame of two channels of 32-bit float */
#define L3_PROBE_FRAMES 64u      /* audio frames the probe decodes at most */

/* One libmpg123 decoder. */
struct L3Handle {
    mpg123_handle *mh;
    int encoding;            /* the libmpg123 encoding it puts out */
    int feed_open;           /* mpg123_open_feed done */
    uint8_t *spare;          /* where a frame is decoded when the destination has too little room */
    size_t spare_size;
};

/* A frame taken by a parallel call: where it is and where its output goes. */
struct L3Frame {
    const uint8_t *p;
    uint32_t size;
    uint32_t dst_off;
    uint32_t slot;           /* output bytes reserved for it */
    uint32_t produced;
    int plain_reservoir;     /* a single decoder reads this frame's reservoir as the stream's own
                                main data bytes before it (see reservoir_is_plain) */
};

/* One run of a parallel call, decoded by one handle. */
struct L3Part {
    L3Handle *h;
    int restart;             /* the handle starts afresh: the silent frame and warm-up first */
    uint8_t silent[L3_MAX_FRAME_BYTES]; /* the silent frame, when restarting */
    uint32_t silent_size;
    uint32_t warm;           /* first warm-up frame (index into the call's frames) */
    uint32_t first, end;     /* frames whose output is kept */
    uint32_t failed;         /* first frame that failed to decode, or end */
};

struct L3Decoder;

struct L3Worker {
    L3Decoder *d;
    int index;               /* the part it decodes */
    pthread_t thread;
};

struct L3Decoder {
    L3Handle lead;           /* the stream's own decoder, with libmpg123's gapless handling */
    /* A decoder of the same frames to 32-bit float, at the start of a stream that may be decoded
     * in parallel: there the lead's output is partly cut away, and quiet but synthesised
     * granules may come out as silence, so whether libmpg123 synthesised them is seen here. */
    L3Handle probe;
    int probing;
    uint8_t *probe_out;      /* one frame's float output */
    L3Handle *cur;           /* the decoder whose state follows the stream */
    L3Handle plain[L3_MAX_PARTS]; /* decoders for parallel runs, without gapless handling */
    int parts_wanted;        /* decoders to run at once; 1: never in parallel */
    int clean;               /* every frame so far was taken as it came */
    int tagged;              /* the stream began with a tag frame */
    uint64_t tag_frames;     /* audio frames that the tag frame counts; 0: none */
    int own_cut;             /* the end of a gapless stream is cut here */
    int64_t gapless_frames;  /* frames that the tag counts; -1: no cut */
    int64_t gapless_length;  /* samples of the whole output */
    uint64_t audio_frames;   /* audio frames taken (the tag frame not counted) */
    uint64_t samples_out;    /* samples per channel put out so far */
    uint8_t lock_header[4];  /* the header that locked the stream */
    L3Frame *frames;         /* the frames of a parallel call */
    uint32_t frames_cap, frames_n;
    L3Part part[L3_MAX_PARTS];
    int nparts;
    /* worker threads, started at the first parallel call */
    L3Worker worker[L3_MAX_PARTS];
    int nworkers;
    pthread_mutex_t lock;
    pthread_cond_t go, done;
    unsigned generation;     /* raised for each call's work */
    int busy;                /* parts still being decoded */
    int quit;
    int started;             /* a frame has been fed */
    int locked;
    uint32_t lock_key;
    uint32_t free_size;      /* free format: frame bytes without padding, 0 until measured */
    int contiguous;          /* the previous bytes taken were a whole accepted frame */
    uint32_t id3_skip;       /* bytes of an ID3v2 tag still to skip */
    uint64_t offset;         /* stream offset of the current call's first source byte */
    /* The main data that a single decoder holds behind the last frame taken: see
     * reservoir_is_plain. */
    uint32_t prev_main;      /* main data bytes of that frame */
    uint32_t prev_extent;    /* stream main data bytes copied in front of them */
    /* Frames of other streams passed over; the next one of the same stream directly follows. */
    uint64_t foreign_frames;
    uint64_t foreign_next;
    uint32_t foreign_key;
    /* The grid of a stream of one bit rate: frame n since the origin frame begins n frame
     * lengths (num / den bytes) behind it. */
    int grid;                /* 1: set and kept so far; -1: the bit rate changed */
    uint32_t grid_index;     /* the frames' bit-rate index */
    uint64_t grid_origin;    /* stream offset of the origin frame */
    uint64_t grid_next;      /* number of the next frame on the grid */
    uint64_t grid_num;
    uint32_t grid_den;
    uint64_t lost_frames;    /* silent frames decoded in place of lost ones */
    uint32_t spf;            /* samples per frame of the stream, 0 until locked */
    uint32_t dst_rate;
    int dst_channels;
    int dst_encoding;
    uint32_t dst_block;      /* bytes per sample frame of the destination */
    uint8_t *dst_base;       /* destination of the current call */
};

static void mpg123_init_once()
{
    static int done = 0;
    if (!done) {
        mpg123_init();
        done = 1;
    }
}

/* Sets a decoder up for the destination's rate and channels, to the given libmpg123 encoding.
 * gapless: libmpg123 removes the encoder delay and padding that a tag frame names. */
static int setup_handle(const L3Decoder *d, L3Handle *h, int gapless, int encoding, int *err)
{
    /* HALVEX_MPG123_DECODER names libmpg123's decoder variant (e.g. "generic"), so that a
     * test can compare with a reference decode by the same variant; by default libmpg123
     * picks the fastest one for the machine. */
    const char *variant = getenv("HALVEX_MPG123_DECODER");
    h->mh = mpg123_new(variant && *variant ? variant : NULL, err);
    if (!h->mh) return 0;
    /* Whole frames are fed, so no read-ahead is needed (and with it the first frame's output
     * would come a frame late). The channel count of the destination is produced whatever the
     * stream has: a stereo stream is mixed down, a mono one doubled. No resampling. */
    long add = MPG123_NO_READAHEAD | MPG123_QUIET |
               (d->dst_channels == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO);
    long remove = MPG123_AUTO_RESAMPLE;
    if (gapless)
        add |= MPG123_GAPLESS;
    else
        remove |= MPG123_GAPLESS;
    int ok = mpg123_param(h->mh, MPG123_ADD_FLAGS, add, 0) == MPG123_OK &&
             mpg123_param(h->mh, MPG123_REMOVE_FLAGS, remove, 0) == MPG123_OK &&
             mpg123_format_none(h->mh) == MPG123_OK &&
             mpg123_format(h->mh, (long)d->dst_rate,
                           d->dst_channels == 1 ? MPG123_MONO : MPG123_STEREO,
                           encoding) == MPG123_OK;
    if (!ok) {
        mpg123_delete(h->mh);
        h->mh = NULL;
        *err = MPG123_ERR;
    }
    h->encoding = encoding;
    return ok;
}

static void release_handle(L3Handle *h)
{
    if (h->mh) mpg123_delete(h->mh);
    free(h->spare);
    memset(h, 0, sizeof *h);
}

/* Decoders to run at once: HALVEX_L3_THREADS when set (1 to 8), else one per processor, at
 * most four (more gain little: the write of the output then dominates). */
static int parts_wanted()
{
    const char *e = getenv("HALVEX_L3_THREADS");
    if (e && *e) {
        int n = atoi(e);
        return n < 1 ? 1 : n > L3_MAX_PARTS ? L3_MAX_PARTS : n;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus < 1 ? 1 : cpus > 4 ? 4 : (int)cpus;
}

MMRESULT l3_decoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Decoder **out)
{
    (void)src;
    mpg123_init_once();
    L3Decoder *d = (L3Decoder *)calloc(1, sizeof(L3Decoder));
    if (!d) return MMSYSERR_NOMEM;
    d->dst_rate = dst->nSamplesPerSec;
    d->dst_channels = dst->nChannels;
    d->dst_block = dst->nBlockAlign;
    switch (dst->wBitsPerSample) {
    case 8: d->dst_encoding = MPG123_ENC_UNSIGNED_8; break;
    case 24: d->dst_encoding = MPG123_ENC_SIGNED_24; break;
    case 32: d->dst_encoding = MPG123_ENC_SIGNED_32; break;
    default: d->dst_encoding = MPG123_ENC_SIGNED_16; break;
    }
    int err = MPG123_OK;
    if (!setup_handle(d, &d->lead, 1, d->dst_encoding, &err)) {
        free(d);
        return err == MPG123_OUT_OF_MEM ? MMSYSERR_NOMEM : ACMERR_NOTPOSSIBLE;
    }
    d->cur = &d->lead;
    d->parts_wanted = parts_wanted();
    if (d->parts_wanted > 1) {
        d->probe_out = (uint8_t *)malloc(L3_PROBE_OUT_BYTES);
        d->probing = d->probe_out && setup_handle(d, &d->probe, 0, MPG123_ENC_FLOAT_32, &err);
    }
    d->clean = 1;
    d->gapless_frames = -1;
    *out = d;
    return MMSYSERR_NOERROR;
}

static void stop_workers(L3Decoder *d)
{
    if (!d->nworkers) return;
    pthread_mutex_lock(&d->lock);
    d->quit = 1;
    pthread_cond_broadcast(&d->go);
    pthread_mutex_unlock(&d->lock);
    for (int i = 0; i < d->nworkers; i++) pthread_join(d->worker[i].thread, NULL);
    d->nworkers = 0;
    pthread_mutex_destroy(&d->lock);
    pthread_cond_destroy(&d->go);
    pthread_cond_destroy(&d->done);
}

void l3_decoder_close(L3Decoder *d)
{
    if (!d) return;
    stop_workers(d);
    release_handle(&d->lead);
    release_handle(&d->probe);
    free(d->probe_out);
    for (int i = 0; i < L3_MAX_PARTS; i++) release_handle(&d->plain[i]);
    free(d->frames);
    free(d);
}

static DWORD clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)v; }

void l3_decoder_status(const L3Decoder *d, L3STREAMSTATUS *s)
{
    s->cbStruct = sizeof *s;
    s->dwFramesDecoded = clamp32(d->audio_frames - d->lost_frames);
    s->dwFramesLost = clamp32(d->lost_frames);
    s->dwFramesForeign = clamp32(d->foreign_frames);
    s->dwTagFrames = clamp32(d->tag_frames);
    s->dwSamplesPerFrame = d->spf;
    s->dwSamplesOut = clamp32(d->samples_out);
    s->dwCodecDelay = L3_CODEC_DELAY;
}

/* Free format: the distance to the next header of the same stream, confirmed by a third
 * header one frame further on. Returns the frame size without padding, 0 when no such header
 * lies within the largest free-format frame, or UINT32_MAX when the data ends before that
 * could be decided. */
static uint32_t measure_free_size(const uint8_t *p, uint32_t avail, const L3Header *h, int end)
{
    uint32_t key = l3_header_key(p);
    uint32_t max = (h->spf / 8u) * 640000u / h->rate + 1u;
    uint32_t min = 21; /* header and the smallest side information */
    for (uint32_t q = min; q <= max; q++) {
        if (q + 4 > avail) return end ? 0 : UINT32_MAX;
        L3Header n;
        if (p[q] != 0xFF || !l3_parse_header(p + q, &n) || l3_header_key(p + q) != key) continue;
        uint32_t size = q - (uint32_t)h->padding;
        uint32_t q2 = q + size + (uint32_t)n.padding;
        if (q2 + 4 > avail) {
            if (!end) return UINT32_MAX;
            if (q2 == avail) return size;
            continue;
        }
        if (l3_parse_header(p + q2, &n) && l3_header_key(p + q2) == key) return size;
    }
    return 0;
}

/* An ID3v2 header at p (10 bytes): its whole size, footer included, or 0. */
static uint32_t id3v2_size(const uint8_t *p)
{
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3') return 0;
    if (p[3] == 0xFF || p[4] == 0xFF) return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    uint32_t size = ((uint32_t)p[6] << 21) | ((uint32_t)p[7] << 14) | ((uint32_t)p[8] << 7) | p[9];
    size += 10;
    if (p[3] == 4 && (p[5] & 0x10)) size += 10;
    return size;
}

static int is_tag_start(const uint8_t *p, uint32_t avail)
{
    if (avail >= 3 && (memcmp(p, "TAG", 3) == 0 || memcmp(p, "ID3", 3) == 0)) return 1;
    if (avail >= 8 && memcmp(p, "APETAGEX", 8) == 0) return 1;
    return 0;
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Offset of the Xing/Info name in a frame, 0 when it has none. Encoders put it right after the
 * side information, some also leaving room for a check word that the frame's header announces
 * and others not. */
static uint32_t xing_offset(const uint8_t *p, uint32_t size, const L3Header *h)
{
    uint32_t side = h->version == 1 ? (h->channels == 2 ? 32u : 17u) : (h->channels == 2 ? 17u : 9u);
    for (uint32_t crc = 0; crc <= ((p[1] & 1) ? 0u : 2u); crc += 2) {
        uint32_t at = 4u + side + crc;
        if (at + 4 <= size && (memcmp(p + at, "Xing", 4) == 0 || memcmp(p + at, "Info", 4) == 0))
            return at;
    }
    return 0;
}

static int is_vbri_frame(const uint8_t *p, uint32_t size)
{
    return 40 <= size && memcmp(p + 36, "VBRI", 4) == 0;
}

/* A Xing/Info or VBRI tag frame: the stream's first frame, which names itself. */
static int is_tag_frame(const uint8_t *p, uint32_t size, const L3Header *h)
{
    return xing_offset(p, size, h) != 0 || is_vbri_frame(p, size);
}

/* The number of audio frames that a tag frame counts, 0 when it tells none. */
static uint32_t tag_frame_count(const uint8_t *p, uint32_t size, const L3Header *h)
{
    uint32_t at = xing_offset(p, size, h);
    if (at) {
        if (at + 12 > size || !(be32(p + at + 4) & 1u)) return 0;
        return be32(p + at + 8);
    }
    if (is_vbri_frame(p, size) && 54 <= size) return be32(p + 50);
    return 0;
}

/* Feeds one frame to h and collects its output into dst (room bytes); dst null: the output is
 * dropped. Returns 0 on a decoder failure. */
static int decode_frame(L3Decoder *d, L3Handle *h, const uint8_t *frame, uint32_t size,
                        uint8_t *dst, uint32_t room, uint32_t *written)
{
    if (!h->feed_open) {
        if (d->free_size)
            mpg123_param(h->mh, MPG123_FREEFORMAT_SIZE, (long)d->free_size - 4, 0);
        if (mpg123_open_feed(h->mh) != MPG123_OK) return 0;
        h->feed_open = 1;
    }
    if (mpg123_feed(h->mh, frame, size) != MPG123_OK) return 0;
    *written = 0;
    for (;;) {
        off_t num;
        unsigned char *audio;
        size_t bytes = 0;
        /* The decoder writes its output straight into the destination when that has room
         * for the largest frame the decoder may produce (which can exceed the output: 24-bit
         * samples are made in 32-bit storage); into the spare buffer otherwise. */
        size_t block = mpg123_outblock(h->mh);
        uint8_t *target = dst ? dst + *written : NULL;
        size_t target_size = dst ? room - *written : 0;
        if (target_size < block) {
            if (h->spare_size < block) {
                free(h->spare);
                h->spare_size = 0;
                h->spare = (uint8_t *)malloc(block);
                if (!h->spare) return 0;
                h->spare_size = block;
            }
            target = h->spare;
            target_size = h->spare_size;
        }
        if (mpg123_replace_buffer(h->mh, target, target_size) != MPG123_OK) return 0;
        int r = mpg123_decode_frame(h->mh, &num, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            long rate;
            int channels, encoding;
            mpg123_getformat(h->mh, &rate, &channels, &encoding);
            if ((uint32_t)rate != d->dst_rate || channels != d->dst_channels ||
                encoding != h->encoding)
                return 0;
            continue;
        }
        if (r == MPG123_NEED_MORE) return 1;
        if (r != MPG123_OK) return 0;
        if (!dst) continue;
        if (bytes > room - *written) return 0;
        if (audio != dst + *written) memmove(dst + *written, audio, bytes);
        *written += (uint32_t)bytes;
    }
}

/* Feeds one frame and drops its output. */
static int skip_frame(L3Decoder *d, L3Handle *h, const uint8_t *frame, uint32_t size)
{
    uint32_t written;
    return decode_frame(d, h, frame, size, NULL, 0, &written);
}

/* Of `bytes` bytes that frame number n (an audio frame) produced, those that the stream keeps:
 * once the end is cut here, a gapless stream ends after gapless_length samples, except that
 * frames past the tag's count are kept whole (they were added to the stream afterwards), as
 * libmpg123 does. */
static uint32_t kept_bytes(const L3Decoder *d, uint64_t n, uint32_t bytes)
{
    if (!d->own_cut || d->gapless_frames < 0 || n >= (uint64_t)d->gapless_frames) return bytes;
    uint64_t left = d->samples_out < (uint64_t)d->gapless_length
                        ? (uint64_t)d->gapless_length - d->samples_out
                        : 0;
    uint64_t keep = left * d->dst_block;
    return keep < bytes ? (uint32_t)keep : bytes;
}

/* ---- the bit reservoir ---------------------------------------------------------------------- */

/* A frame's main data (after header, check word and side information) and the count of main
 * data bytes of earlier frames that it begins with. */
static void main_data_of(const uint8_t *p, uint32_t size, uint32_t *start, uint32_t *back)
{
    int mpeg1 = ((p[1] >> 3) & 3) == 3;
    int mono = l3_header_mono(p);
    uint32_t at = 4u + ((p[1] & 1) ? 0u : 2u);
    uint32_t side = mpeg1 ? (mono ? 17u : 32u) : (mono ? 9u : 17u);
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

/* Whether a single decoder reads frame p's reservoir as the stream's main data bytes before
 * it, given the main data bytes of the frame before and how many stream bytes were copied in
 * front of them; *extent receives that count for this frame. */
static int reservoir_is_plain(const uint8_t *p, uint32_t size, uint32_t prev_main,
                              uint32_t prev_extent, uint32_t *extent)
{
    uint32_t start, back;
    main_data_of(p, size, &start, &back);
    uint32_t plain = prev_main + prev_extent;
    *extent = back < plain ? back : plain;
    return back <= plain;
}

/* The frame is now behind the single decoder: what it holds of the reservoir follows. */
static void note_reservoir(L3Decoder *d, const uint8_t *p, uint32_t size)
{
    uint32_t start, back, extent;
    reservoir_is_plain(p, size, d->prev_main, d->prev_extent, &extent);
    main_data_of(p, size, &start, &back);
    d->prev_main = size - start;
    d->prev_extent = extent;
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
    if (!d->frames[w].plain_reservoir) return 0;
    int32_t reached[2] = {0, 0}; /* lowest offset written in each buffer since the start */
    for (uint32_t k = w; k < e; k++) {
        const L3Frame *f = &d->frames[k];
        uint32_t start, back;
        main_data_of(f->p, f->size, &start, &back);
        if (k > w) {
            int32_t prev_body = (int32_t)d->frames[k - 1].size - 4;
            if (prev_body - (int32_t)back < reached[(k - 1) & 1]) return 0;
        }
        int32_t copy_from = (int32_t)start - 4 - (int32_t)back;
        if (copy_from < reached[k & 1]) reached[k & 1] = copy_from;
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
        if (b[i] != v) return 0;
    return 1;
}

/* Reads n bits of the side information s from bit *at on. */
static uint32_t side_bits(const uint8_t *s, uint32_t *at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++, (*at)++) v = (v << 1) | ((s[*at >> 3] >> (7 - (*at & 7))) & 1u);
    return v;
}

/* Which granules of frame p code spectral data in some channel (bit g for granule g), and
 * whether libmpg123 refuses its side information (window switching with block type 0; a frame
 * too short to hold it). */
static uint32_t coded_granules(const uint8_t *p, uint32_t size, int *refused)
{
    int mpeg1 = ((p[1] >> 3) & 3) == 3, mono = l3_header_mono(p);
    int channels = mono ? 1 : 2, granules = mpeg1 ? 2 : 1;
    uint32_t at_bytes = 4u + ((p[1] & 1) ? 0u : 2u);
    uint32_t side = mpeg1 ? (mono ? 17u : 32u) : (mono ? 9u : 17u);
    *refused = at_bytes + side > size;
    if (*refused) return 0;
    const uint8_t *s = p + at_bytes;
    uint32_t at = mpeg1 ? 9u + (mono ? 5u : 3u) + 4u * (uint32_t)channels : 8u + (mono ? 1u : 2u);
    uint32_t coded = 0;
    for (int g = 0; g < granules; g++) {
        for (int c = 0; c < channels; c++) {
            uint32_t part2_3_length = side_bits(s, &at, 12);
            uint32_t big_values = side_bits(s, &at, 9);
            at += 8u + (mpeg1 ? 4u : 9u); /* global gain, scalefactor compression */
            if (side_bits(s, &at, 1)) {   /* window switching */
                if (side_bits(s, &at, 2) == 0) *refused = 1;
                at += 20;
            } else {
                at += 22;
            }
            at += mpeg1 ? 3u : 2u;
            if (part2_3_length || big_values) coded |= 1u << g;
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
    uint32_t granules = ((p[1] >> 3) & 3) == 3 ? 2u : 1u;
    uint32_t granule_bytes = 576u * block;
    for (uint32_t g = 0; g < granules && (g + 1) * granule_bytes <= bytes; g++) {
        if (!bytes_all(out + g * granule_bytes, granule_bytes, silent)) continue;
        int refused;
        uint32_t coded = coded_granules(p, size, &refused);
        if (refused || ((coded >> g) & 1u)) return 1;
    }
    return 0;
}

/* Whether the output holds a whole frame of which no granule is silent throughout. */
static int frame_all_sound(const L3Decoder *d, const uint8_t *p, const uint8_t *out,
                           uint32_t bytes)
{
    uint32_t granules = ((p[1] >> 3) & 3) == 3 ? 2u : 1u;
    uint32_t granule_bytes = 576u * d->dst_block;
    if (bytes != granules * granule_bytes) return 0;
    for (uint32_t g = 0; g < granules; g++)
        if (bytes_all(out + g * granule_bytes, granule_bytes, silent_byte(d))) return 0;
    return 1;
}

static void stop_probing(L3Decoder *d)
{
    release_handle(&d->probe);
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
static void follow_synthesis(L3Decoder *d, const uint8_t *p, uint32_t size, int tag,
                             const uint8_t *out, uint32_t bytes)
{
    if (!d->clean) {
        if (d->probing) stop_probing(d);
        return;
    }
    if (d->probing) {
        uint32_t written = 0;
        if (!decode_frame(d, &d->probe, p, size, d->probe_out, L3_PROBE_OUT_BYTES, &written) ||
            (!tag && synthesis_maybe_skipped(p, size, d->probe_out, written,
                                             4u * (uint32_t)d->dst_channels, 0))) {
            d->clean = 0;
            stop_probing(d);
        } else if (!tag && (frame_all_sound(d, p, out, bytes) ||
                            d->audio_frames + 1 >= L3_PROBE_FRAMES)) {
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
static uint32_t period_of(const uint8_t *header) { return ((header[1] >> 3) & 3) == 3 ? 4u : 8u; }
/* Warm-up frames: the first warm-up granule starts from silence, so its output is wrong, and
 * so is the synthesis of the next granule, whose history reaches into it; from the granule
 * after those on every state is a single decoder's. One MPEG-1 frame holds two granules. */
static uint32_t warmup_of(const uint8_t *header) { return ((header[1] >> 3) & 3) == 3 ? 1u : 2u; }

/* Copies into out (need bytes) the main data that precedes frame i of the call, taken from
 * the frames before it, the nearest last. 0 when the call's frames before it hold too little. */
static int reservoir_before(const L3Decoder *d, uint32_t i, uint32_t need, uint8_t *out)
{
    uint32_t got = 0;
    while (got < need) {
        if (i == 0) return 0;
        i--;
        const L3Frame *f = &d->frames[i];
        uint32_t start, back;
        main_data_of(f->p, f->size, &start, &back);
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
    L3Header lh;
    if (!l3_parse_header(h, &lh) || lh.size == 0 || lh.size > L3_MAX_FRAME_BYTES) return 0;
    uint32_t start, back, unused;
    main_data_of(header, d->frames[i].size, &unused, &back);
    memcpy(out, h, 4);
    memset(out + 4, 0, lh.size - 4);
    main_data_of(out, lh.size, &start, &unused);
    if (back > lh.size - start || !reservoir_before(d, i, back, out + lh.size - back)) return 0;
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
        if (!skip_frame(d, h, pt->silent, pt->silent_size)) {
            pt->failed = pt->first;
            return;
        }
        for (uint32_t k = pt->warm; k < pt->first; k++) {
            if (!skip_frame(d, h, d->frames[k].p, d->frames[k].size)) {
                pt->failed = pt->first;
                return;
            }
        }
    }
    uint32_t region_end = d->frames[pt->end - 1].dst_off + d->frames[pt->end - 1].slot;
    for (uint32_t k = pt->first; k < pt->end; k++) {
        L3Frame *f = &d->frames[k];
        uint32_t written = 0;
        if (!decode_frame(d, h, f->p, f->size, d->dst_base + f->dst_off, region_end - f->dst_off,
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
        while (!d->quit && d->generation == seen) pthread_cond_wait(&d->go, &d->lock);
        if (d->quit) break;
        seen = d->generation;
        int mine = w->index < d->nparts;
        pthread_mutex_unlock(&d->lock);
        if (mine) run_part(d, &d->part[w->index]);
        pthread_mutex_lock(&d->lock);
        if (mine && --d->busy == 0) pthread_cond_signal(&d->done);
    }
    pthread_mutex_unlock(&d->lock);
    return NULL;
}

/* Starts the worker threads (parts_wanted - 1 of them), with every signal blocked so that
 * signals stay with the caller's thread. Returns the number running. */
static int start_workers(L3Decoder *d)
{
    if (d->nworkers || d->parts_wanted < 2) return d->nworkers;
    if (pthread_mutex_init(&d->lock, NULL) != 0) return 0;
    pthread_cond_init(&d->go, NULL);
    pthread_cond_init(&d->done, NULL);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 1; i < d->parts_wanted; i++) {
        L3Worker *w = &d->worker[d->nworkers];
        w->d = d;
        w->index = i;
        if (pthread_create(&w->thread, NULL, worker_main, w) != 0) break;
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
static int parallel_ready(L3Decoder *d)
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
        for (int k = 0; k < ntaken; k++) used |= taken[k] == h;
        if (used) continue;
        if (!h->mh) {
            int err;
            if (!setup_handle(d, h, 0, d->dst_encoding, &err)) return NULL;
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
        uint32_t start, back, extent;
        f->plain_reservoir = reservoir_is_plain(f->p, f->size, prev_main, prev_extent, &extent);
        main_data_of(f->p, f->size, &start, &back);
        prev_main = f->size - start;
        prev_extent = extent;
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
        if (a <= d->part[np - 1].first + L3_MIN_PART_FRAMES / 2) continue;
        L3Part *pt = &d->part[np];
        pt->silent_size = silent_frame(d, warm, pt->silent);
        if (!pt->silent_size) continue;
        L3Handle *h = free_handle(d, taken, np);
        if (!h) break;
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
        if (run_start_proven(d, d->part[i].warm, d->part[i].end)) continue;
        d->part[i - 1].end = d->part[i].end;
        for (int k = i; k + 1 < np; k++) d->part[k] = d->part[k + 1];
        np--;
    }
    return np;
}

/* The frame is behind the decoders: the stream's accounting moves past it. */
static void commit_frame(L3Decoder *d, const uint8_t *p, uint32_t size, uint32_t kept)
{
    note_reservoir(d, p, size);
    if (d->grid == 1 && (uint32_t)(p[2] >> 4) != d->grid_index) d->grid = -1;
    d->grid_next++;
    d->samples_out += kept / d->dst_block;
    d->audio_frames++;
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
    if (parts > 1 && start_workers(d) + 1 < parts) parts = d->nworkers + 1;
    if ((uint32_t)parts > n / L3_MIN_PART_FRAMES) parts = (int)(n / L3_MIN_PART_FRAMES);
    if (parts < 1) parts = 1;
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
        while (d->busy > 0) pthread_cond_wait(&d->done, &d->lock);
        pthread_mutex_unlock(&d->lock);
    }
    /* Parts are taken in order up to the first that failed, or that starts after a frame whose
     * synthesis may have been skipped (its warm-up assumed the ring position of a decoder that
     * synthesised it); from there on the frames are left to the next call, and to the decoder of
     * the part before. */
    uint32_t done = n;
    int last = np - 1; /* the part whose decoder follows the stream afterwards */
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
    if (skipped < n) d->clean = 0;
    uint32_t w = base;
    for (uint32_t k = 0; k < done; k++) {
        L3Frame *f = &d->frames[k];
        uint32_t keep = kept_bytes(d, d->audio_frames, f->produced);
        if (w != f->dst_off && keep) memmove(d->dst_base + w, d->dst_base + f->dst_off, keep);
        w += keep;
        commit_frame(d, f->p, f->size, keep);
    }
    d->cur = d->part[last].h;
    *out = w;
    d->frames_n = 0;
    return done;
}

/* How flush_frames went. */
enum { FLUSH_DONE, FLUSH_BACK, FLUSH_FAILED };

/* Decodes the frames collected so far. When not all were decoded, *pos is set to the first
 * frame that was not: FLUSH_FAILED when it failed to decode, FLUSH_BACK when it is left to the
 * next call. */
static int flush_frames(L3Decoder *d, const uint8_t *src, uint32_t *pos, uint32_t *out)
{
    if (!d->frames_n) return FLUSH_DONE;
    uint32_t n = d->frames_n;
    int failed;
    uint32_t done = decode_frames(d, d->frames[0].dst_off, out, &failed);
    if (done == n) return FLUSH_DONE;
    *pos = (uint32_t)(d->frames[done].p - src);
    return failed ? FLUSH_FAILED : FLUSH_BACK;
}

/* Something other than the next frame came: the stream no longer qualifies for parallel
 * decoding; what was collected is decoded first. */
static int leave_clean(L3Decoder *d, int *batching, const uint8_t *src, uint32_t *pos,
                       uint32_t *out)
{
    if (d->started) d->clean = 0;
    *batching = 0;
    return flush_frames(d, src, pos, out);
}

static int add_frame(L3Decoder *d, const uint8_t *p, uint32_t size, uint32_t dst_off,
                     uint32_t slot)
{
    if (d->frames_n == d->frames_cap) {
        uint32_t cap = d->frames_cap ? 2 * d->frames_cap : 256;
        L3Frame *f = (L3Frame *)realloc(d->frames, cap * sizeof *f);
        if (!f) return 0;
        d->frames = f;
        d->frames_cap = cap;
    }
    d->frames[d->frames_n++] = {p, size, dst_off, slot, 0, 0};
    return 1;
}

/* ---- framing ------------------------------------------------------------------------------ */

/* How many frames the bytes skipped before the audio frame p (at stream offset `at`) took the
 * place of, and that have not been put back yet. The grid is set up at the first audio frame; a
 * frame behind skipped bytes that sits at the place of a later frame than the next one shows
 * the frames in between lost (every frame taken, put back ones included, moves the grid's next
 * number on). One that sits off the grid, or that goes back, shows bytes put in rather than in
 * place of frames: the grid then counts from it. A change of bit rate ends the grid. */
static uint64_t frames_lost_before(L3Decoder *d, const uint8_t *p, uint64_t at, const L3Header *h)
{
    if (d->grid == 0) {
        if (!h->bitrate) {
            d->grid = -1;
            return 0;
        }
        d->grid = 1;
        d->grid_index = p[2] >> 4;
        d->grid_num = (uint64_t)h->spf * h->bitrate;
        d->grid_den = 8u * h->rate;
        d->grid_origin = at;
        d->grid_next = 0;
        return 0;
    }
    if (d->grid != 1 || d->contiguous) return 0;
    if ((uint32_t)(p[2] >> 4) != d->grid_index) {
        d->grid = -1;
        return 0;
    }
    /* Padding keeps every frame within two bytes of its place. */
    uint64_t delta = (at - d->grid_origin) * d->grid_den;
    uint64_t k = (delta + d->grid_num / 2) / d->grid_num;
    int64_t off = (int64_t)(delta - k * d->grid_num);
    int64_t slack = 5 * (int64_t)d->grid_den / 2;
    if (k >= d->grid_next && off <= slack && off >= -slack) return k - d->grid_next;
    d->grid_origin = at;
    d->grid_next = 0;
    return 0;
}

/* Decodes, in place of a lost frame, the stream's header at the grid's bit rate with no check
 * word and all side information and main data zero: a frame of silence. Returns 0 when it
 * cannot be made or decoded; *written receives the bytes kept. */
static int put_lost_frame(L3Decoder *d, uint8_t *dst, uint32_t room, uint32_t *written)
{
    uint8_t frame[L3_MAX_FRAME_BYTES];
    frame[0] = 0xFF;
    frame[1] = (uint8_t)(d->lock_header[1] | 1);
    frame[2] = (uint8_t)((d->grid_index << 4) | (d->lock_header[2] & 0x0C));
    frame[3] = d->lock_header[3];
    L3Header h;
    if (!l3_parse_header(frame, &h) || !h.size || h.size > L3_MAX_FRAME_BYTES) return 0;
    memset(frame + 4, 0, h.size - 4);
    if (!decode_frame(d, d->cur, frame, h.size, dst, room, written)) return 0;
    *written = kept_bytes(d, d->audio_frames, *written);
    commit_frame(d, frame, h.size, *written);
    d->lost_frames++;
    return 1;
}

/* A frame of another MPEG audio stream at p (stream offset `at`), which the caller found not to
 * be one of this stream's: its size when it directly follows another frame of that stream, or
 * when the two headers behind it are of that stream too (so that junk is not taken for one);
 * 0 when it is none; UINT32_MAX when the data ends before that is decided and more will come. */
static uint32_t foreign_frame(L3Decoder *d, const uint8_t *p, uint32_t avail, int end,
                              uint64_t at)
{
    uint32_t size, key;
    if (!mpeg_audio_header(p, &size, &key)) return 0;
    if (size > avail) return end ? 0 : UINT32_MAX;
    if (d->foreign_frames && d->foreign_next == at && d->foreign_key == key) {
        d->foreign_next = at + size;
        return size;
    }
    uint32_t q = size;
    for (int i = 0; i < 2; i++) {
        uint32_t next_size, next_key;
        if (q + 4 > avail) return end ? 0 : UINT32_MAX;
        if (!mpeg_audio_header(p + q, &next_size, &next_key) || next_key != key) return 0;
        q += next_size;
    }
    d->foreign_key = key;
    d->foreign_next = at + size;
    return size;
}

MMRESULT l3_decoder_convert(L3Decoder *d, ACMDRVSTREAMHEADER *hdr)
{
    const uint8_t *src = hdr->pbSrc;
    const uint32_t len = hdr->cbSrcLength;
    const int end = (hdr->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    uint8_t *dst = hdr->pbDst;
    const uint32_t dst_len = hdr->cbDstLength;
    uint32_t pos = 0, out = 0;
    int stopped = 0; /* ended early: more input needed or the destination is full */
    MMRESULT result = MMSYSERR_NOERROR;
    d->dst_base = dst;
    int batching = parallel_ready(d);

/* Leaves parallel decoding (before bytes are skipped, or the channel mode changes); ends the
 * call when not every frame collected so far could be decoded. */
#define LEAVE_CLEAN()                                                                           \
    {                                                                                           \
        int flushed = leave_clean(d, &batching, src, &pos, &out);                               \
        if (flushed != FLUSH_DONE) {                                                            \
            if (flushed == FLUSH_FAILED) result = MMSYSERR_ERROR;                               \
            stopped = 1;                                                                        \
            break;                                                                              \
        }                                                                                       \
    }

    while (pos < len) {
        if (d->id3_skip) {
            LEAVE_CLEAN();
            uint32_t n = len - pos < d->id3_skip ? len - pos : d->id3_skip;
            pos += n;
            d->id3_skip -= n;
            d->contiguous = 0;
            continue;
        }
        const uint8_t *p = src + pos;
        uint32_t avail = len - pos;
        if (p[0] == 'I' && avail >= 3 && p[1] == 'D' && p[2] == '3') {
            if (avail < 10) {
                if (end) break;
                stopped = 1;
                break;
            }
            uint32_t size = id3v2_size(p);
            if (size) {
                LEAVE_CLEAN();
                d->id3_skip = size;
                continue;
            }
        }
        if (p[0] != 0xFF) {
            LEAVE_CLEAN();
            /* Skip to the next possible header or tag start. */
            const uint8_t *q = p + 1, *e = src + len;
            while (q < e && *q != 0xFF && *q != 'I') q++;
            pos = (uint32_t)(q - src);
            d->contiguous = 0;
            continue;
        }
        if (avail < 4) {
            if (end) break;
            stopped = 1;
            break;
        }
        L3Header h;
        int ours = l3_parse_header(p, &h) && h.rate == d->dst_rate &&
                   (!d->locked || l3_header_key(p) == d->lock_key);
        if (!ours) {
            uint32_t foreign = foreign_frame(d, p, avail, end, d->offset + pos);
            if (foreign == UINT32_MAX) {
                stopped = 1;
                break;
            }
            LEAVE_CLEAN();
            if (foreign) d->foreign_frames++;
            pos += foreign ? foreign : 1;
            d->contiguous = 0;
            continue;
        }
        uint32_t size = h.size;
        if (!size) {
            d->clean = 0;
            if (!d->free_size) {
                uint32_t m = measure_free_size(p, avail, &h, end);
                if (m == UINT32_MAX) {
                    stopped = 1;
                    break;
                }
                if (m == 0) {
                    LEAVE_CLEAN();
                    pos++;
                    d->contiguous = 0;
                    continue;
                }
                /* The header pair found fixes the stream's free frame size. */
                d->free_size = m;
                size = m + (uint32_t)h.padding;
            } else {
                size = d->free_size + (uint32_t)h.padding;
            }
        }
        if (size > avail) {
            if (!end) {
                stopped = 1;
                break;
            }
            if (d->locked && d->contiguous) break; /* a truncated last frame */
            LEAVE_CLEAN();
            pos++;
            d->contiguous = 0;
            continue;
        }
        int accept = 0;
        if (d->locked && d->contiguous) {
            accept = 1;
        } else if (!d->locked && !d->started && is_tag_frame(p, size, &h)) {
            accept = 1;
        } else if (size + 4 <= avail) {
            L3Header n;
            const uint8_t *np = p + size;
            if (l3_parse_header(np, &n) && l3_header_key(np) == l3_header_key(p))
                accept = 1;
            else if (is_tag_start(np, avail - size))
                accept = 1;
        } else if (end) {
            accept = size == avail || d->locked;
        } else {
            stopped = 1;
            break;
        }
        if (!accept) {
            LEAVE_CLEAN();
            pos++;
            d->contiguous = 0;
            continue;
        }
        int tag = !d->locked && is_tag_frame(p, size, &h);
        if (!d->locked && !tag) {
            d->locked = 1;
            d->lock_key = l3_header_key(p);
            memcpy(d->lock_header, p, 4);
            d->spf = h.spf;
        }
        if (!tag && d->clean && l3_header_mono(p) != l3_header_mono(d->lock_header)) {
            /* A change of channel mode: from here on one decoder takes every frame. */
            LEAVE_CLEAN();
            d->clean = 0;
        }
        uint32_t need = h.spf * d->dst_block;
        if (!tag && !batching) {
            /* Frames lost before this one come back first. */
            uint64_t lost = frames_lost_before(d, p, d->offset + pos, &h);
            for (; lost && dst_len - out >= need; lost--) {
                uint32_t written = 0;
                if (!put_lost_frame(d, dst + out, dst_len - out, &written)) break;
                out += written;
            }
            if (lost) {
                if (dst_len - out >= need) result = MMSYSERR_ERROR;
                stopped = 1;
                break;
            }
        }
        if (dst_len - out < need) {
            stopped = 1;
            break;
        }
        if (tag) {
            if (d->started) d->clean = 0;
            if (!d->tagged) d->tag_frames = tag_frame_count(p, size, &h);
            d->tagged = 1;
        } else if (d->audio_frames == 0 && !batching) {
            /* The first audio frame must not reach back into earlier data. */
            uint32_t start, back;
            main_data_of(p, size, &start, &back);
            if (back) d->clean = 0;
        }
        if (batching && !tag) {
            if (!add_frame(d, p, size, out, need)) {
                result = MMSYSERR_NOMEM;
                break;
            }
            out += need;
            pos += size;
            d->contiguous = 1;
            continue;
        }
        uint32_t written = 0;
        if (!decode_frame(d, d->cur, p, size, dst + out, dst_len - out, &written)) {
            result = MMSYSERR_ERROR;
            break;
        }
        d->started = 1;
        follow_synthesis(d, p, size, tag, dst + out, written);
        if (!tag) {
            written = kept_bytes(d, d->audio_frames, written);
            commit_frame(d, p, size, written);
        }
        out += written;
        pos += size;
        d->contiguous = 1;
        /* The frames from here on may be shared out already in this call: a call may begin at
         * any frame, so this one goes on as a call that began here would. */
        if (!tag)
            batching = parallel_ready(d);
    }
#undef LEAVE_CLEAN
    if (d->frames_n) {
        int flushed = flush_frames(d, src, &pos, &out);
        if (flushed != FLUSH_DONE) {
            stopped = 1;
            if (flushed == FLUSH_FAILED) result = MMSYSERR_ERROR;
        }
    }
    d->frames_n = 0;
    if (end && !stopped && result == MMSYSERR_NOERROR) {
        pos = len;
        d->id3_skip = 0;
    }
    d->offset += pos;
    hdr->cbSrcLengthUsed = pos;
    hdr->cbDstLengthUsed = out;
    return result;
}
