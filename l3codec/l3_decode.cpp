/* MPEG Layer-3 to PCM: frames are found and checked here and handed to libmpg123 one whole
 * frame at a time, so that the input accounting is exact and the output is the same as that
 * of a plain libmpg123 decode of the same bytes, whatever sizes the calls have.
 *
 * Framing rules:
 * - A frame is taken only when all of it is there and its largest output fits in what is left
 *   of the destination; otherwise the call ends before it and the caller offers it again.
 * - The stream's fixed header fields (version, layer, sample rate, mono flag, free format) are
 *   locked once a header is confirmed by the one that follows it; later headers must agree.
 * - A frame that directly follows the previous frame is trusted; any other (the first one,
 *   one behind junk) must be confirmed by the next header or by a tag right behind it, so
 *   junk yields no false frames. A Xing/Info/VBRI tag frame at the start names itself.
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
 * Only streams whose every frame since the first was taken as it came qualify (no junk, no
 * resynchronisation, no free format, a first audio frame that needs no reservoir), so the single
 * decoder's ring position is known. The first calls are decoded by the stream's own decoder,
 * which also removes the encoder delay; from the first parallel call on, the end of a gapless
 * stream is cut here, to the length and frame count that decoder read from the tag frame. */

#define L3_MAX_PARTS 8
#define L3_MIN_PART_FRAMES 12u   /* fewer frames per part are not worth a thread */
#define L3_FIRST_PARALLEL_FRAME 16u /* audio frames decoded by the stream's own decoder first */

/* One libmpg123 decoder. */
struct L3Handle {
    mpg123_handle *mh;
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
    L3Handle *cur;           /* the decoder whose state follows the stream */
    L3Handle plain[L3_MAX_PARTS]; /* decoders for parallel runs, without gapless handling */
    int parts_wanted;        /* decoders to run at once; 1: never in parallel */
    int clean;               /* every frame so far was taken as it came */
    int tagged;              /* the stream began with a tag frame */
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

/* Sets a decoder up for the destination format. gapless: libmpg123 removes the encoder delay
 * and padding that a tag frame names. */
static int setup_handle(const L3Decoder *d, L3Handle *h, int gapless, int *err)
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
                           d->dst_encoding) == MPG123_OK;
    if (!ok) {
        mpg123_delete(h->mh);
        h->mh = NULL;
        *err = MPG123_ERR;
    }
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
    if (!setup_handle(d, &d->lead, 1, &err)) {
        free(d);
        return err == MPG123_OUT_OF_MEM ? MMSYSERR_NOMEM : ACMERR_NOTPOSSIBLE;
    }
    d->cur = &d->lead;
    d->parts_wanted = parts_wanted();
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
    for (int i = 0; i < L3_MAX_PARTS; i++) release_handle(&d->plain[i]);
    free(d->frames);
    free(d);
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

/* A Xing/Info or VBRI tag frame: the stream's first frame, which names itself. Encoders put
 * the Xing/Info name right after the side information, some also leaving room for a check
 * word that the frame's header announces and others not. */
static int is_tag_frame(const uint8_t *p, uint32_t size, const L3Header *h)
{
    uint32_t side = h->version == 1 ? (h->channels == 2 ? 32u : 17u) : (h->channels == 2 ? 17u : 9u);
    for (uint32_t crc = 0; crc <= ((p[1] & 1) ? 0u : 2u); crc += 2) {
        uint32_t at = 4u + side + crc;
        if (at + 4 <= size && (memcmp(p + at, "Xing", 4) == 0 || memcmp(p + at, "Info", 4) == 0))
            return 1;
    }
    return 40 <= size && memcmp(p + 36, "VBRI", 4) == 0;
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
                encoding != d->dst_encoding)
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

/* ---- parallel calls ----------------------------------------------------------------------- */

/* A frame's main data (after header, check word and side information) and the count of main
 * data bytes of earlier frames that it begins with. */
static void main_data_of(const uint8_t *p, uint32_t size, uint32_t *start, uint32_t *back)
{
    int mpeg1 = ((p[1] >> 3) & 3) == 3;
    int mono = ((p[3] >> 6) & 3) == 3;
    uint32_t at = 4u + ((p[1] & 1) ? 0u : 2u);
    uint32_t side = mpeg1 ? (mono ? 17u : 32u) : (mono ? 9u : 17u);
    *back = mpeg1 ? (((uint32_t)p[at] << 1) | (p[at + 1] >> 7)) : p[at];
    *start = at + side < size ? at + side : size;
}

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
    if (d->parts_wanted < 2 || !d->clean || !d->locked || d->free_size ||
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
            if (!setup_handle(d, h, 0, &err)) return NULL;
        }
        return h;
    }
    return NULL;
}

/* Decodes the frames collected by a parallel call into dst, which starts at byte `base` of the
 * call's output; the kept output is packed from there and *out set to its end. Returns the
 * index of the first frame that failed, or frames_n. */
static uint32_t decode_frames(L3Decoder *d, uint32_t base, uint32_t *out)
{
    uint32_t n = d->frames_n;
    const uint8_t *header = d->lock_header;
    uint32_t period = period_of(header), warmup = warmup_of(header);
    int parts = d->parts_wanted;
    if (parts > 1 && start_workers(d) + 1 < parts) parts = d->nworkers + 1;
    if ((uint32_t)parts > n / L3_MIN_PART_FRAMES) parts = (int)(n / L3_MIN_PART_FRAMES);
    if (parts < 1) parts = 1;
    /* Part boundaries; a part whose silent frame cannot be made (its warm-up frame reaches
     * back past the call's frames) joins the part before it. */
    L3Handle *taken[L3_MAX_PARTS];
    int np = 0;
    uint64_t first_n = d->audio_frames; /* audio frame number of frames[0] */
    d->part[0].h = d->cur;
    d->part[0].restart = 0;
    d->part[0].first = 0;
    d->part[0].end = d->part[0].failed = n;
    taken[np++] = d->cur;
    for (int i = 1; i < parts; i++) {
        /* The part starts near its share, where one silent frame puts the ring position
         * right: its warm-up frame's number is 1 modulo the period. */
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
        pt->end = pt->failed = n;
        taken[np++] = h;
    }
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
    /* The first failure ends the call; the kept output is packed and counted. */
    uint32_t failed = n;
    for (int i = 0; i < np; i++) {
        if (d->part[i].failed < d->part[i].end) {
            failed = d->part[i].failed;
            break;
        }
    }
    uint32_t w = base;
    for (uint32_t k = 0; k < failed; k++) {
        L3Frame *f = &d->frames[k];
        uint32_t keep = kept_bytes(d, d->audio_frames, f->produced);
        if (w != f->dst_off && keep) memmove(d->dst_base + w, d->dst_base + f->dst_off, keep);
        w += keep;
        d->samples_out += keep / d->dst_block;
        d->audio_frames++;
    }
    /* The decoder of the last part now follows the stream. */
    if (failed == n) d->cur = d->part[np - 1].h;
    *out = w;
    d->frames_n = 0;
    return failed;
}

/* Decodes the frames collected so far. On a failure *pos is set to the frame that failed and
 * 0 returned. */
static int flush_frames(L3Decoder *d, const uint8_t *src, uint32_t *pos, uint32_t *out)
{
    if (!d->frames_n) return 1;
    uint32_t n = d->frames_n;
    uint32_t failed = decode_frames(d, d->frames[0].dst_off, out);
    if (failed < n) {
        *pos = (uint32_t)(d->frames[failed].p - src);
        return 0;
    }
    return 1;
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
    d->frames[d->frames_n++] = {p, size, dst_off, slot, 0};
    return 1;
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

/* Leaves parallel decoding before bytes are skipped; ends the call when that fails. */
#define LEAVE_CLEAN()                                                                           \
    if (!leave_clean(d, &batching, src, &pos, &out)) {                                          \
        result = MMSYSERR_ERROR;                                                                \
        stopped = 1;                                                                            \
        break;                                                                                  \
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
        L3Header h;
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
        if (!l3_parse_header(p, &h) || (d->locked && l3_header_key(p) != d->lock_key)) {
            LEAVE_CLEAN();
            pos++;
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
            if (h.rate != d->dst_rate) {
                result = MMSYSERR_ERROR;
                break;
            }
            d->locked = 1;
            d->lock_key = l3_header_key(p);
            memcpy(d->lock_header, p, 4);
        }
        uint32_t need = h.spf * d->dst_block;
        if (dst_len - out < need) {
            stopped = 1;
            break;
        }
        if (tag) {
            if (d->started) d->clean = 0;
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
        if (!tag) {
            written = kept_bytes(d, d->audio_frames, written);
            d->samples_out += written / d->dst_block;
            d->audio_frames++;
        }
        out += written;
        pos += size;
        d->contiguous = 1;
    }
#undef LEAVE_CLEAN
    if (d->frames_n && !flush_frames(d, src, &pos, &out)) {
        result = MMSYSERR_ERROR;
        stopped = 1;
    }
    d->frames_n = 0;
    if (end && !stopped && result == MMSYSERR_NOERROR) {
        pos = len;
        d->id3_skip = 0;
    }
    hdr->cbSrcLengthUsed = pos;
    hdr->cbDstLengthUsed = out;
    return result;
}
