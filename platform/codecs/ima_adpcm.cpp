/* The IMA ADPCM driver: WAVE_FORMAT_IMA_ADPCM (4 bits per sample, WAV block layout) to and
 * from 16-bit PCM of the same channels and rate.
 *
 * Block layout: per channel a 4-byte header (int16 first sample, step index 0..88, a zero
 * byte), then 4-byte words alternating by channel, each holding 8 samples of its channel as
 * nibbles, low nibble first. A block of nBlockAlign bytes holds
 * (nBlockAlign / channels - 4) * 2 + 1 samples per channel.
 *
 * The decoder reconstructs the way the reference decoders of this format do (the difference is
 * step/8 plus step, step/2, step/4 for the three magnitude bits, each shifted separately), and
 * the encoder tracks exactly that reconstruction, so its output decodes without drift there.
 *
 * Each block is encoded from its own samples and the few before it, never from how the block
 * before was coded, so a call's blocks are shared out among threads and the output depends on
 * the samples alone.
 */
#include "builtin_codecs.h"
#include "byte_order.h"
#include "codec_pool.h"
#include "codec_util.h"

#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

const int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

const unsigned kMaxChannels = 8;
const DWORD kMinRate = 1;
const DWORD kMaxRate = 384000;
const DWORD kInstance = 0x11AD;
const int kIndexSearch = 1;         /* step indexes tried either side of the estimated one */
const unsigned kSearchSamples = 32; /* samples on which they are weighed */
const unsigned kPreroll = 32;  /* frames before a block from which its start index is estimated */
const unsigned kTaskLanes = 4; /* runs that go in lockstep; a task's blocks fill them */
const size_t kChunkFrames = 32768; /* frames per chunk of parallel work, at least one block */
const unsigned kMaxRuns = kMaxChannels > kTaskLanes ? kMaxChannels : kTaskLanes; /* per task */

typedef CodecBlockGeometry ImaFormat;

struct ImaLane;

/* Each thread's working memory, sized for one task. */
struct ImaScratch {
    ImaLane *lanes;  /* the pre-roll, trial and final runs of a task's channels */
    BYTE *trial_nib; /* the nibbles of the trial runs, kSearchSamples per run */
    BYTE *nib;       /* the nibbles of each block and channel */
};

struct ImaStream {
    ImaFormat fmt;
    uint64_t frames_done;  /* frames encoded before the current chunk */
    unsigned task_blocks;  /* blocks per task: their runs fill a group of four lanes */
    unsigned chunk_blocks; /* blocks that buf holds */
    int16_t *buf;          /* kPreroll frames of history, then the blocks of the current chunk */
    unsigned history;      /* frames of history at the head of buf */
    CodecPool *pool;
    ImaScratch scratch[CODEC_POOL_MAX_THREADS];
};

int clamp_index(int i) { return i < 0 ? 0 : (i > 88 ? 88 : i); }

int clamp16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

/* One decoder step: the new predictor for nibble n; *index advances. */
int expand(int predictor, int *index, unsigned n)
{
    int step = kStepTable[*index];
    int diff = step >> 3;
    if (n & 4)
        diff += step;
    if (n & 2)
        diff += step >> 1;
    if (n & 1)
        diff += step >> 2;
    predictor = (n & 8) ? predictor - diff : predictor + diff;
    *index = clamp_index(*index + kIndexTable[n & 15]);
    return clamp16(predictor);
}

/* Reads and checks an IMA ADPCM format record (cb: bytes available, 0 when unknown). */
int read_ima_format(LPCWAVEFORMATEX f, DWORD cb, ImaFormat *out)
{
    if (cb != 0 && cb < sizeof(IMAADPCMWAVEFORMAT))
        return 0;
    if (f->wFormatTag != WAVE_FORMAT_IMA_ADPCM || f->wBitsPerSample != 4 || f->cbSize < 2)
        return 0;
    unsigned ch = f->nChannels;
    if (ch < 1 || ch > kMaxChannels || f->nSamplesPerSec < kMinRate || f->nSamplesPerSec > kMaxRate)
        return 0;
    unsigned ba = f->nBlockAlign;
    if (ba <= 4 * ch || ba % (4 * ch) != 0)
        return 0;
    unsigned spb = ((const IMAADPCMWAVEFORMAT *)f)->wSamplesPerBlock;
    if (spb != (ba / ch - 4) * 2 + 1)
        return 0;
    out->channels = ch;
    out->rate = f->nSamplesPerSec;
    out->block_align = ba;
    out->samples_per_block = spb;
    return 1;
}

/* The format this driver offers for PCM of the given channels and rate. */
void make_ima_format(BYTE *out, unsigned ch, DWORD rate)
{
    DWORD mult = rate / 11025 < 1 ? 1 : rate / 11025;
    unsigned ba = 256 * ch * mult;
    if (ba > 0x8000)
        ba = 0x8000 - 0x8000 % (4 * ch);
    unsigned spb = (ba / ch - 4) * 2 + 1;
    IMAADPCMWAVEFORMAT w;
    memset(&w, 0, sizeof(w));
    w.wfx.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    w.wfx.nChannels = (WORD)ch;
    w.wfx.nSamplesPerSec = rate;
    w.wfx.nBlockAlign = (WORD)ba;
    w.wfx.nAvgBytesPerSec = (DWORD)(((uint64_t)rate * ba + spb / 2) / spb);
    w.wfx.wBitsPerSample = 4;
    w.wfx.cbSize = 2;
    w.wSamplesPerBlock = (WORD)spb;
    memcpy(out, &w, sizeof(w));
}

/* Samples per channel that a short block of `bytes` bytes holds (as the usual readers count). */
unsigned short_block_samples(const CodecBlockGeometry *f, DWORD bytes)
{
    unsigned hdr = 4 * f->channels;
    if (bytes < hdr)
        return 0;
    DWORD n = 1 + (bytes - hdr) / hdr * 8;
    return n > f->samples_per_block ? f->samples_per_block : (unsigned)n;
}

/* Bytes of a block that carries n samples per channel (n <= samples per block). */
unsigned block_bytes_for(const CodecBlockGeometry *f, unsigned n)
{
    if (n >= f->samples_per_block)
        return f->block_align;
    unsigned words = (n - 1 + 7) / 8;
    return 4 * f->channels * (1 + words);
}

/* Decodes one block of `bytes` bytes; returns the samples per channel written to out. */
unsigned decode_block(void *st, const BYTE *in, DWORD bytes, int16_t *out)
{
    const ImaFormat &f = ((const ImaStream *)st)->fmt;
    unsigned ch = f.channels;
    unsigned n = bytes >= f.block_align ? f.samples_per_block : short_block_samples(&f, bytes);
    if (n == 0)
        return 0;
    for (unsigned c = 0; c < ch; c++) {
        const BYTE *h = in + 4 * c;
        int predictor = (int16_t)get_le16(h);
        int index = clamp_index(h[2]);
        int16_t *o = out + c;
        *o = (int16_t)predictor;
        o += ch;
        unsigned done = 1;
        for (unsigned w = 0; done < n; w++) {
            const BYTE *word = in + 4 * ch + (w * ch + c) * 4;
            for (unsigned k = 0; k < 8 && done < n; k++, done++) {
                unsigned nib = (word[k >> 1] >> ((k & 1) * 4)) & 15;
                predictor = expand(predictor, &index, nib);
                *o = (int16_t)predictor;
                o += ch;
            }
        }
    }
    return n;
}

/* Per step index: the magnitude of the difference each 3-bit code adds, as expand() sums it,
 * and the midpoints between neighbouring magnitudes (a difference above mid[j - 1] codes to j
 * or more), which make the nearest code a count of compares with no chain between them. */
struct ImaTables {
    int d[89][8];
    alignas(16) int mid[89][8];
    ImaTables()
    {
        for (int i = 0; i < 89; i++) {
            int step = kStepTable[i];
            for (int m = 0; m < 8; m++)
                d[i][m] = (step >> 3) + ((m & 4) ? step : 0) + ((m & 2) ? step >> 1 : 0) +
                          ((m & 1) ? step >> 2 : 0);
            for (int j = 0; j < 7; j++)
                mid[i][j] = (d[i][j] + d[i][j + 1]) >> 1;
            mid[i][7] = 0x7FFFFFFF;
        }
    }
};
const ImaTables kTab;

/* The nibble whose reconstruction lies nearest to x (ties to the smaller magnitude): the
 * magnitude code is the count of midpoints below the difference. */
inline unsigned best_nibble(int predictor, int index, int x)
{
    int diff = x - predictor;
    unsigned sign = diff < 0 ? 8 : 0;
    int mag = diff < 0 ? -diff : diff;
    const int *t = kTab.mid[index];
#if defined(__SSE2__)
    /* Seven compares in two instructions; each true lane is -1, so the negated sum counts. */
    __m128i v = _mm_set1_epi32(mag);
    __m128i c = _mm_add_epi32(_mm_cmpgt_epi32(v, _mm_load_si128((const __m128i *)t)),
                              _mm_cmpgt_epi32(v, _mm_load_si128((const __m128i *)(t + 4))));
    c = _mm_add_epi32(c, _mm_shuffle_epi32(c, 0x4E));
    c = _mm_add_epi32(c, _mm_shuffle_epi32(c, 0xB1));
    unsigned m = (unsigned)-_mm_cvtsi128_si32(c);
#else
    unsigned m01 = (unsigned)(mag > t[0]) + (unsigned)(mag > t[1]);
    unsigned m23 = (unsigned)(mag > t[2]) + (unsigned)(mag > t[3]);
    unsigned m45 = (unsigned)(mag > t[4]) + (unsigned)(mag > t[5]);
    unsigned m = (m01 + m23) + (m45 + (unsigned)(mag > t[6]));
#endif
    return sign | m;
}

/* One independent encoding run of a channel: its state after the samples encoded so far. */
struct ImaLane {
    const int16_t *x; /* the channel's first sample in the interleaved input */
    int pred;         /* the decoder's predictor */
    int index;        /* step index */
    uint64_t err;     /* squared error so far */
    BYTE *nib;        /* nibble of sample i goes to nib[i - 1], when not null */
};

/* Encodes samples from..n-1 (x stride ch) on K lanes at once, each sample to its nearest
 * code. Each lane is one long dependency chain; running K of them in lockstep, with their
 * state in registers, lets the processor overlap their work. */
template <unsigned K, bool kKeep, bool kErr>
void encode_group(ImaLane *lanes, unsigned ch, unsigned from, unsigned n)
{
    const int16_t *x[K];
    BYTE *nib[K];
    int pred[K], idx[K];
    uint64_t err[K];
    for (unsigned l = 0; l < K; l++) {
        x[l] = lanes[l].x;
        nib[l] = lanes[l].nib;
        pred[l] = lanes[l].pred;
        idx[l] = lanes[l].index;
        err[l] = lanes[l].err;
    }
    for (unsigned i = from; i < n; i++) {
#pragma GCC unroll 4
        for (unsigned l = 0; l < K; l++) {
            int s = x[l][(size_t)i * ch];
            int k = idx[l];
            unsigned b = best_nibble(pred[l], k, s);
            int d = kTab.d[k][b & 7];
            int p = clamp16((b & 8) ? pred[l] - d : pred[l] + d);
            pred[l] = p;
            idx[l] = clamp_index(k + kIndexTable[b]);
            if (kErr) {
                int64_t e = p - s;
                err[l] += (uint64_t)(e * e);
            }
            if (kKeep)
                nib[l][i - 1] = (BYTE)b;
        }
    }
    for (unsigned l = 0; l < K; l++) {
        lanes[l].pred = pred[l];
        lanes[l].index = idx[l];
        lanes[l].err = err[l];
    }
}

/* encode_group over any number of lanes, in groups of up to four. */
template <bool kKeep, bool kErr>
void encode_lanes(ImaLane *lanes, unsigned count, unsigned ch, unsigned from, unsigned n)
{
    unsigned l = 0;
    for (; l + 4 <= count; l += 4)
        encode_group<4, kKeep, kErr>(lanes + l, ch, from, n);
    switch (count - l) {
    case 3:
        encode_group<3, kKeep, kErr>(lanes + l, ch, from, n);
        break;
    case 2:
        encode_group<2, kKeep, kErr>(lanes + l, ch, from, n);
        break;
    case 1:
        encode_group<1, kKeep, kErr>(lanes + l, ch, from, n);
        break;
    default:
        break;
    }
}

/* The current chunk, as the tasks see it. */
struct ImaChunk {
    ImaStream *s;
    unsigned blocks; /* in the chunk */
    unsigned n; /* samples per channel of each block (the last block of a stream may be short) */
    BYTE *out;  /* the chunk's coded blocks, block_bytes_for(n) bytes each */
};

/* The runs of one task: run r codes channel r % ch of block first + r / ch of the chunk. */
struct ImaRuns {
    unsigned first, count, ch;
    const int16_t *x[kMaxRuns];     /* each run's first sample */
    uint64_t before[kMaxRuns];      /* the stream's frames before the run's block */
    int estimate[kMaxRuns];         /* the starting step index that its pre-roll ends on */
    int lo[kMaxRuns], hi[kMaxRuns]; /* the starting indices its trials take */
};

/* Pre-roll runs, over the frames before each block that the stream has (at most kPreroll),
 * from index 0: the index each ends on is its run's estimate. */
void preroll_runs(const ImaChunk *k, ImaRuns *u, ImaLane *lanes)
{
    const ImaStream *s = k->s;
    unsigned ch = u->ch, spb = s->fmt.samples_per_block;
    unsigned preroll[kMaxRuns];
    bool all_full = true;
    for (unsigned r = 0; r < u->count; r++) {
        unsigned b = u->first + r / ch;
        u->x[r] = s->buf + ((size_t)s->history + (size_t)b * spb) * ch + r % ch;
        u->before[r] = s->frames_done + (uint64_t)b * spb;
        unsigned p = u->before[r] < kPreroll ? (unsigned)u->before[r] : kPreroll;
        preroll[r] = p;
        all_full = all_full && p == kPreroll;
        const int16_t *from = u->x[r] - (size_t)p * ch;
        lanes[r] = {from, from[0], 0, 0, nullptr};
    }
    if (all_full) {
        encode_lanes<false, false>(lanes, u->count, ch, 1, kPreroll);
    } else {
        for (unsigned r = 0; r < u->count; r++)
            if (preroll[r] > 1)
                encode_lanes<false, false>(lanes + r, 1, ch, 1, preroll[r]);
    }
    for (unsigned r = 0; r < u->count; r++)
        u->estimate[r] = lanes[r].index;
}

/* Trial runs over a block's first `trial` samples, from each starting index near the estimate
 * (every index at the stream's start), each keeping its nibbles so that the winner can go on. */
void run_trials(ImaRuns *u, ImaLane *trials, BYTE *trial_nib, unsigned trial)
{
    unsigned t = 0;
    for (unsigned r = 0; r < u->count; r++) {
        bool stream_start = u->before[r] == 0;
        u->lo[r] = clamp_index(stream_start ? 0 : u->estimate[r] - kIndexSearch);
        u->hi[r] = clamp_index(stream_start ? 88 : u->estimate[r] + kIndexSearch);
        for (int i0 = u->lo[r]; i0 <= u->hi[r]; i0++, t++)
            trials[t] = {u->x[r], u->x[r][0], i0, 0, trial_nib + (size_t)t * kSearchSamples};
    }
    encode_lanes<true, true>(trials, t, u->ch, 1, trial);
}

/* Each run's best trial (ties go to the estimate) becomes its final run in lanes: its block's
 * header for the channel is written, and its nibbles so far move to the run's own row. */
void take_best_trials(const ImaChunk *k, const ImaRuns *u, const ImaLane *trials, ImaLane *lanes,
                      ImaScratch *w, unsigned trial, unsigned bytes)
{
    unsigned ch = u->ch, spb = k->s->fmt.samples_per_block;
    unsigned t = 0;
    for (unsigned r = 0; r < u->count; r++) {
        uint64_t best = UINT64_MAX;
        int best_start = u->estimate[r];
        unsigned best_trial = t;
        for (int i0 = u->lo[r]; i0 <= u->hi[r]; i0++, t++) {
            uint64_t e = trials[t].err;
            if (e < best || (e == best && i0 == u->estimate[r])) {
                best = e;
                best_start = i0;
                best_trial = t;
            }
        }
        BYTE *h = k->out + (size_t)(u->first + r / ch) * bytes + 4 * (r % ch);
        put_le16(h, (uint16_t)u->x[r][0]);
        h[2] = (BYTE)best_start;
        h[3] = 0;
        BYTE *nib = w->nib + (size_t)r * (spb + 8);
        memcpy(nib, trials[best_trial].nib, trial - 1);
        lanes[r] = trials[best_trial];
        lanes[r].nib = nib;
    }
}

/* Packs each run's nibbles (n samples) into the interleaved words of its block. Every byte of a
 * block is written: the headers before, then whole words here, whose nibbles past the last
 * sample (a short block's) are zero. */
void pack_words(const ImaChunk *k, const ImaRuns *u, const ImaLane *lanes, unsigned n,
                unsigned bytes)
{
    unsigned ch = u->ch;
    unsigned words = (bytes / ch - 4) / 4;
    for (unsigned r = 0; r < u->count; r++) {
        BYTE *out = k->out + (size_t)(u->first + r / ch) * bytes;
        unsigned c = r % ch;
        BYTE *nib = lanes[r].nib;
        if (n >= 1 && words * 8 > n - 1)
            memset(nib + (n - 1), 0, words * 8 - (n - 1));
        for (unsigned wd = 0; wd < words; wd++) {
            BYTE *word = out + 4 * ch + (wd * ch + c) * 4;
            const BYTE *q = nib + wd * 8;
            for (unsigned j = 0; j < 4; j++)
                word[j] = (BYTE)(q[2 * j] | (q[2 * j + 1] << 4));
        }
    }
}

/* Encodes blocks first..first+count-1 of the chunk.
 *
 * Each channel's starting step index is weighed on the block's first samples (the step adapts
 * within a few samples, so they decide). The stream's first block tries every index. A later
 * block tries the index that a run over the kPreroll frames before it ends on, started from
 * index 0, and its near neighbours. That estimate depends on the input alone, not on how the
 * block before was coded, so blocks can be coded in any order, and the runs of several blocks
 * go in lockstep. The winning trial run goes on from where it ended, so its first samples are
 * not encoded twice. */
void encode_task(const ImaChunk *k, unsigned first, unsigned count, ImaScratch *w)
{
    const ImaFormat &f = k->s->fmt;
    unsigned n = k->n;
    unsigned trial = n > kSearchSamples ? kSearchSamples : n;
    unsigned bytes = block_bytes_for(&f, n);
    ImaRuns u;
    u.first = first;
    u.ch = f.channels;
    u.count = count * f.channels;
    ImaLane *lanes = w->lanes, *trials = w->lanes + u.count;
    preroll_runs(k, &u, lanes);
    run_trials(&u, trials, w->trial_nib, trial);
    take_best_trials(k, &u, trials, lanes, w, trial, bytes);
    encode_lanes<true, false>(lanes, u.count, u.ch, trial, n);
    pack_words(k, &u, lanes, n, bytes);
}

void run_task(void *ctx, unsigned task, unsigned worker)
{
    const ImaChunk *k = (const ImaChunk *)ctx;
    unsigned first = task * k->s->task_blocks;
    unsigned count = k->blocks - first < k->s->task_blocks ? k->blocks - first : k->s->task_blocks;
    encode_task(k, first, count, &k->s->scratch[worker]);
}

/* Codes the chunk in buf (blocks of n samples per channel) into out, then keeps its last
 * frames as the history of the next one. */
void encode_chunk(ImaStream *s, unsigned blocks, unsigned n, BYTE *out)
{
    ImaChunk k = {s, blocks, n, out};
    unsigned tasks = (blocks + s->task_blocks - 1) / s->task_blocks;
    codec_pool_run(s->pool, tasks, run_task, &k);
    unsigned ch = s->fmt.channels;
    size_t frames = (size_t)(blocks - 1) * s->fmt.samples_per_block + n;
    size_t total = s->history + frames;
    size_t keep = total < kPreroll ? total : kPreroll;
    memmove(s->buf, s->buf + (total - keep) * ch, keep * ch * sizeof(int16_t));
    s->history = (unsigned)keep;
    s->frames_done += frames;
}

/* Codes `blocks` full blocks of 16-bit PCM (not necessarily aligned) into out. */
void encode_blocks(void *st, const BYTE *pcm, DWORD blocks, BYTE *out)
{
    ImaStream *s = (ImaStream *)st;
    size_t frame = 2 * (size_t)s->fmt.channels;
    size_t block_pcm = s->fmt.samples_per_block * frame;
    while (blocks > 0) {
        unsigned b = blocks < s->chunk_blocks ? (unsigned)blocks : s->chunk_blocks;
        memcpy(s->buf + (size_t)s->history * s->fmt.channels, pcm, b * block_pcm);
        encode_chunk(s, b, s->fmt.samples_per_block, out);
        pcm += b * block_pcm;
        out += (size_t)b * s->fmt.block_align;
        blocks -= b;
    }
}

/* Codes one block of n samples per channel (n <= samples per block) into out, which receives
 * block_bytes_for(n) bytes. */
void encode_block(void *st, int16_t *in, unsigned n, BYTE *out)
{
    ImaStream *s = (ImaStream *)st;
    memcpy(s->buf + (size_t)s->history * s->fmt.channels, in,
           (size_t)n * s->fmt.channels * sizeof(int16_t));
    encode_chunk(s, 1, n, out);
}

void free_stream(void *st)
{
    ImaStream *s = (ImaStream *)st;
    codec_pool_free(s->pool);
    for (ImaScratch &w : s->scratch) {
        delete[] w.lanes;
        delete[] w.trial_nib;
        delete[] w.nib;
    }
    delete[] s->buf;
    delete s;
}

void *open_stream(LPCWAVEFORMATEX wfx)
{
    ImaStream *s = new (std::nothrow) ImaStream();
    if (!s)
        return nullptr;
    read_ima_format(wfx, 0, &s->fmt);
    unsigned ch = s->fmt.channels, spb = s->fmt.samples_per_block;
    s->task_blocks = ch >= kTaskLanes ? 1 : kTaskLanes / ch;
    size_t chunk_frames = kChunkFrames > spb ? kChunkFrames : spb;
    s->chunk_blocks = (unsigned)(chunk_frames / spb);
    s->buf = new (std::nothrow) int16_t[((size_t)kPreroll + (size_t)s->chunk_blocks * spb) * ch];
    s->pool = codec_pool_new(codec_threads_wanted());
    bool ok = s->buf && s->pool;
    if (ok) {
        /* A task's runs: its pre-roll and final runs, and its trials (every index for the
         * stream's first block, a few otherwise). */
        unsigned runs = s->task_blocks * ch;
        unsigned per_run = 2 * kIndexSearch + 1;
        size_t trials = (size_t)runs * per_run + 89 * ch;
        for (unsigned i = 0; ok && i < codec_pool_threads(s->pool); i++) {
            ImaScratch &w = s->scratch[i];
            w.lanes = new (std::nothrow) ImaLane[runs + trials];
            w.trial_nib = new (std::nothrow) BYTE[trials * kSearchSamples];
            w.nib = new (std::nothrow) BYTE[(size_t)runs * (spb + 8)];
            ok = w.lanes && w.trial_nib && w.nib;
        }
    }
    if (!ok) {
        free_stream(s);
        return nullptr;
    }
    return s;
}

const CodecBlockCodec kCodec = {WAVE_FORMAT_IMA_ADPCM, 4,
                                kMaxChannels,          kMaxRate,
                                read_ima_format,       make_ima_format,
                                open_stream,           free_stream,
                                short_block_samples,   block_bytes_for,
                                encode_block,          decode_block,
                                encode_blocks};

const CodecDriver kDriver =
    codec_block_driver(kInstance, "IMA ADPCM", "IMA ADPCM to and from 16-bit PCM",
                       sizeof(IMAADPCMWAVEFORMAT), &kCodec);

} // namespace

CODEC_DRIVER_PROC(ima_adpcm_driver_proc, kDriver)
