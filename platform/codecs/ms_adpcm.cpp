/* The MS ADPCM driver: WAVE_FORMAT_ADPCM (4 bits per sample, WAV block layout, coefficient
 * table in the format's extra bytes) to and from 16-bit PCM of the same channels and rate.
 *
 * Block layout: a predictor index byte per channel, then per channel the int16 delta, then per
 * channel sample1, then per channel sample2 (sample2 is the block's first output sample,
 * sample1 its second), then nibbles high nibble first, interleaved by channel. A full block of
 * nBlockAlign bytes holds wSamplesPerBlock samples per channel.
 *
 * The prediction is (sample1 * coef1 + sample2 * coef2) >> 8, rounded down, as the format's
 * reference decoder does; the encoder tracks exactly that reconstruction.
 *
 * A block's only tie to the block before is one of the starting deltas the encoder weighs: the
 * delta the channel ended the block before on. A call's blocks are shared out among threads
 * all the same (encode_blocks): each is first coded without that candidate; then each is
 * weighed with the delta its predecessor ends on when that, too, goes without it, and coded
 * again where the carried delta wins. Going through the blocks in order, the caller takes that
 * work wherever the guess was right, and weighs and codes the rest itself, so the result is
 * that of coding the blocks one after the other, byte for byte.
 */
#include "builtin_codecs.h"
#include "byte_order.h"
#include "codec_pool.h"
#include "codec_util.h"

#include <limits.h>
#include <new>
#include <stdint.h>
#include <string.h>

namespace {

const int kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                             768, 614, 512, 409, 307, 230, 230, 230};
const ADPCMCOEFSET kStandardCoefs[MSADPCM_STANDARD_COEFS] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

const unsigned kMaxChannels = 8;
const DWORD kMinRate = 1;
const DWORD kMaxRate = 384000;
const DWORD kInstance = 0x0002AD;
const int kMaxDelta = INT_MAX / 768; /* keeps delta * adaptation inside an int */
const unsigned kMaxPredictors = 256; /* the block header names a predictor in one byte */
const unsigned kSearchSamples = 48;  /* samples on which starting deltas are weighed */
const unsigned kStandardSize = sizeof(WAVEFORMATEX) + 4 + 4 * MSADPCM_STANDARD_COEFS;
const size_t kChunkFrames = 65536; /* frames per chunk of parallel work, at least one block */

struct MsFormat : CodecBlockGeometry {
    unsigned num_coef;
    const BYTE *coefs; /* num_coef pairs of little-endian int16, inside the format record */
};

/* One channel of one block of a chunk coded in parallel. */
struct MsUnit {
    unsigned pred;    /* the predictor taken */
    int own;          /* the starting delta of the block's own candidates that codes it best */
    uint64_t own_err; /* its error on the first samples */
    int own_end;      /* the delta the channel ends the block on from own */
    int guess;        /* the carried delta last weighed */
    int start;        /* the starting delta taken with it */
    int end;          /* the delta the channel ends the block on from start */
    bool carried;     /* start is the carried delta, and nib_carried holds its nibbles */
};

struct MsStream {
    MsFormat fmt;
    int (*coef)[2];          /* the format's coefficient pairs */
    int delta[kMaxChannels]; /* encoder: delta carried from block to block */
    CodecPool *pool;         /* null: blocks are coded one after the other */
    unsigned chunk_blocks;   /* blocks that buf holds */
    int16_t *buf;            /* the samples of the current chunk */
    MsUnit *units;           /* chunk_blocks * channels */
    BYTE *nib_own;           /* each unit's nibbles from own, samples_per_block each */
    BYTE *nib_carried;       /* from the carried delta, where that won */
    BYTE *out;               /* where the current chunk's blocks go */
};

int clamp16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

struct Channel {
    int c1, c2;
    int s1, s2; /* the last and the one before */
    int delta;
};

/* One decoder step for nibble n (0..15): the new sample. */
/* The prediction; a table from a file may hold any coefficients, so the sum is taken wide. */
int predict(const Channel &st)
{
    return (int)(((int64_t)st.s1 * st.c1 + (int64_t)st.s2 * st.c2) >> 8);
}

int expand(Channel *st, unsigned n)
{
    int pred = predict(*st);
    int signed_n = (int)(n & 15) - ((n & 8) << 1);
    int v = clamp16(pred + signed_n * st->delta);
    int d = (kAdaptation[n & 15] * st->delta) >> 8;
    st->delta = d < 16 ? 16 : (d > kMaxDelta ? kMaxDelta : d);
    st->s2 = st->s1;
    st->s1 = v;
    return v;
}

unsigned max_samples(unsigned block_align, unsigned ch)
{
    return 2 + (block_align - 7 * ch) * 2 / ch;
}

/* Reads and checks an MS ADPCM format record (cb: bytes available, 0 when unknown). */
bool read_ms_format(LPCWAVEFORMATEX f, DWORD cb, MsFormat *out)
{
    if (cb != 0 && cb < sizeof(WAVEFORMATEX))
        return false;
    if (f->wFormatTag != WAVE_FORMAT_ADPCM || f->wBitsPerSample != 4 || f->cbSize < 4)
        return false;
    if (cb != 0 && cb < sizeof(WAVEFORMATEX) + (DWORD)f->cbSize)
        return false;
    unsigned ch = f->nChannels;
    if (ch < 1 || ch > kMaxChannels || f->nSamplesPerSec < kMinRate || f->nSamplesPerSec > kMaxRate)
        return false;
    const BYTE *extra = (const BYTE *)f + sizeof(WAVEFORMATEX);
    unsigned spb = get_le16(extra);
    unsigned num_coef = get_le16(extra + 2);
    if (num_coef < 1 || f->cbSize < 4 + 4 * num_coef)
        return false;
    unsigned ba = f->nBlockAlign;
    if (ba < 7 * ch || spb < 2 || spb > max_samples(ba, ch))
        return false;
    out->channels = ch;
    out->rate = f->nSamplesPerSec;
    out->block_align = ba;
    out->samples_per_block = spb;
    out->num_coef = num_coef;
    out->coefs = extra + 4;
    return true;
}

/* The format this driver offers for PCM of the given channels and rate: the usual block size
 * and the standard coefficient table. */
void make_ms_format(BYTE *out, unsigned ch, DWORD rate)
{
    DWORD mult = rate / 11025 < 1 ? 1 : rate / 11025;
    unsigned ba = 256 * ch * mult;
    if (ba > 0x8000)
        ba = 0x8000;
    unsigned spb = max_samples(ba, ch);
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_ADPCM;
    w.nChannels = (WORD)ch;
    w.nSamplesPerSec = rate;
    w.nBlockAlign = (WORD)ba;
    w.nAvgBytesPerSec = (DWORD)(((uint64_t)rate * ba + spb / 2) / spb);
    w.wBitsPerSample = 4;
    w.cbSize = 4 + 4 * MSADPCM_STANDARD_COEFS;
    memcpy(out, &w, sizeof(w));
    BYTE *e = out + sizeof(w);
    put_le16(e, (uint16_t)spb);
    put_le16(e + 2, MSADPCM_STANDARD_COEFS);
    for (unsigned i = 0; i < MSADPCM_STANDARD_COEFS; i++) {
        BYTE *p = e + 4 + 4 * i;
        put_le16(p, (uint16_t)kStandardCoefs[i].iCoef1);
        put_le16(p + 2, (uint16_t)kStandardCoefs[i].iCoef2);
    }
}

/* Samples per channel that a short block of `bytes` bytes holds (as the usual readers count). */
unsigned short_block_samples(const CodecBlockGeometry *f, DWORD bytes)
{
    unsigned hdr = 7 * f->channels;
    if (bytes < hdr)
        return 0;
    DWORD n = 2 + (bytes - hdr) * 2 / f->channels;
    return n > f->samples_per_block ? f->samples_per_block : (unsigned)n;
}

/* Bytes that a block of n samples per channel needs (n <= samples per block): the header and
 * the nibbles, at most the declared block size. A format may declare a block larger than its
 * samples need (nBlockAlign 0xFFFF, say): its blocks are padded to that size, all but the last
 * one of a stream. */
unsigned block_bytes_for(const CodecBlockGeometry *f, unsigned n)
{
    if (n > f->samples_per_block)
        n = f->samples_per_block;
    unsigned nibbles = n > 2 ? (n - 2) * f->channels : 0;
    unsigned bytes = 7 * f->channels + (nibbles + 1) / 2;
    return bytes < f->block_align ? bytes : f->block_align;
}

int16_t get16(const BYTE *p) { return (int16_t)get_le16(p); }
void put16(BYTE *p, int v) { put_le16(p, (uint16_t)v); }

/* Decodes one block of `bytes` bytes; returns the samples per channel written to out. */
unsigned decode_block(void *state, const BYTE *in, DWORD bytes, int16_t *out)
{
    const MsStream *s = (const MsStream *)state;
    const MsFormat &f = s->fmt;
    unsigned ch = f.channels;
    unsigned n = bytes >= f.block_align ? f.samples_per_block : short_block_samples(&f, bytes);
    if (n == 0)
        return 0;
    Channel st[kMaxChannels];
    for (unsigned c = 0; c < ch; c++) {
        unsigned p = in[c];
        if (p >= f.num_coef)
            p = f.num_coef - 1;
        st[c].c1 = s->coef[p][0];
        st[c].c2 = s->coef[p][1];
        st[c].delta = get16(in + ch + 2 * c);
        st[c].s1 = get16(in + 3 * ch + 2 * c);
        st[c].s2 = get16(in + 5 * ch + 2 * c);
        out[c] = (int16_t)st[c].s2;
        if (n > 1)
            out[ch + c] = (int16_t)st[c].s1;
    }
    const BYTE *data = in + 7 * ch;
    unsigned k = 0;
    for (unsigned i = 2; i < n; i++) {
        for (unsigned c = 0; c < ch; c++, k++) {
            unsigned nib = (k & 1) ? data[k >> 1] & 15 : data[k >> 1] >> 4;
            out[i * ch + c] = (int16_t)expand(&st[c], nib);
        }
    }
    return n;
}

/* The nibble whose reconstruction lies nearest to x (halves rounded away from the prediction),
 * taken as the decoder takes it: st advances to the new sample. The sign is applied by
 * arithmetic, not by a branch: it goes either way as often, and a mispredicted branch would
 * cost more than the rest of the step. */
inline unsigned code_sample(Channel *st, int x)
{
    int pred = predict(*st);
    int diff = x - pred;
    int d = st->delta;
    int neg = diff >> 31; /* 0 or -1 */
    /* |q| = (|diff| + d / 2) / d, at most 7 upwards and 8 downwards. */
    unsigned t = (unsigned)((diff ^ neg) - neg) + (unsigned)(d >> 1);
    int q = (int)(t / (unsigned)d);
    int cap = 7 - neg;
    q = q < cap ? q : cap;
    q = (q ^ neg) - neg;
    st->s2 = st->s1;
    st->s1 = clamp16(pred + q * d);
    int nd = (kAdaptation[q & 15] * d) >> 8;
    st->delta = nd < 16 ? 16 : (nd > kMaxDelta ? kMaxDelta : nd);
    return (unsigned)q & 15;
}

/* Encodes samples 2..n-1 of one channel (stride ch) from the given start, each to its nearest
 * code; returns the squared error. */
uint64_t encode_channel(const int16_t *x, unsigned ch, unsigned n, Channel st)
{
    uint64_t err = 0;
    for (unsigned i = 2; i < n; i++) {
        int v = x[i * ch];
        code_sample(&st, v);
        int64_t e = st.s1 - v;
        err += (uint64_t)(e * e);
    }
    return err;
}

/* The squared open-loop residual of x[2..n-1] under coefficients c1, c2 whose magnitudes add up
 * to less than 65536, so that the prediction fits in 32 bits: the loop the predictor search
 * spends its time in, kept plain for the compiler to vectorise. */
__attribute__((target_clones("avx2", "default"))) uint64_t
residual_energy(const int32_t *x, unsigned n, int c1, int c2)
{
    uint64_t e = 0;
    for (unsigned i = 2; i < n; i++) {
        int32_t r = x[i] - ((x[i - 1] * c1 + x[i - 2] * c2) >> 8);
        e += (uint64_t)((int64_t)r * r);
    }
    return e;
}

/* The same for any coefficients of a table from a file. */
uint64_t residual_energy_wide(const int32_t *x, unsigned n, int c1, int c2)
{
    uint64_t e = 0;
    for (unsigned i = 2; i < n; i++) {
        int64_t r = x[i] - (((int64_t)x[i - 1] * c1 + (int64_t)x[i - 2] * c2) >> 8);
        e += (uint64_t)(r * r);
    }
    return e;
}

/* The predictor whose open-loop residual over the block's samples of one channel (stride ch)
 * is least; the first of them on a tie. The channel's samples are taken a piece at a time into
 * a contiguous copy, each piece with the two samples before it. */
unsigned best_predictor(const MsStream *s, const int16_t *x, unsigned ch, unsigned n)
{
    const MsFormat &f = s->fmt;
    unsigned preds = f.num_coef < kMaxPredictors ? f.num_coef : kMaxPredictors;
    uint64_t energy[kMaxPredictors] = {0};
    const unsigned kPiece = 1024;
    int32_t piece[kPiece + 2];
    for (unsigned from = 0; from + 2 < n; from += kPiece) {
        unsigned len = n - from - 2 < kPiece ? n - from - 2 : kPiece;
        for (unsigned i = 0; i < len + 2; i++)
            piece[i] = x[(size_t)(from + i) * ch];
        for (unsigned p = 0; p < preds; p++) {
            int c1 = s->coef[p][0], c2 = s->coef[p][1];
            energy[p] += (c1 < 0 ? -c1 : c1) + (c2 < 0 ? -c2 : c2) < 65536
                             ? residual_energy(piece, len + 2, c1, c2)
                             : residual_energy_wide(piece, len + 2, c1, c2);
        }
    }
    unsigned best_p = 0;
    for (unsigned p = 1; p < preds; p++)
        if (energy[p] < energy[best_p])
            best_p = p;
    return best_p;
}

int clamp_start(int d) { return d < 16 ? 16 : (d > 32767 ? 32767 : d); }

/* A channel's state at the start of its block (stride ch, n samples) with predictor p. */
Channel block_start(const MsStream *s, const int16_t *x, unsigned ch, unsigned n, unsigned p)
{
    Channel st;
    st.s1 = n > 1 ? x[ch] : x[0];
    st.s2 = x[0];
    st.c1 = s->coef[p][0];
    st.c2 = s->coef[p][1];
    st.delta = 16;
    return st;
}

/* The block's own starting deltas (from its first residuals, and twice that), in the order
 * they are weighed. */
void own_starts(const int16_t *x, unsigned ch, unsigned n, const Channel &st, int out[2])
{
    int64_t sum = 0;
    unsigned cnt = 0;
    for (unsigned i = 2; i < n && i < 6; i++, cnt++) {
        Channel t = st;
        t.s1 = x[(i - 1) * ch];
        t.s2 = x[(i - 2) * ch];
        int64_t r = x[i * ch] - predict(t);
        sum += r < 0 ? -r : r;
    }
    int est = cnt ? (int)(sum / cnt / 2) : 16;
    out[0] = est;
    out[1] = est * 2;
}

/* Weighs the starting deltas tries[0..count-1] in order on the block's first samples; the
 * first of the least error wins. */
int weigh_starts(const int16_t *x, unsigned ch, unsigned n, Channel st, const int *tries,
                 unsigned count, uint64_t *err)
{
    unsigned trial = n > kSearchSamples ? kSearchSamples : n;
    uint64_t best = UINT64_MAX;
    int best_delta = 16;
    for (unsigned t = 0; t < count; t++) {
        st.delta = clamp_start(tries[t]);
        uint64_t e = encode_channel(x, ch, trial, st);
        if (e < best) {
            best = e;
            best_delta = st.delta;
        }
    }
    *err = best;
    return best_delta;
}

/* Codes samples 2..n-1 of every channel of a block (ch interleaved) from the states in st,
 * handing put(channel, sample, nibble) each code. The channels advance in lockstep: each is one
 * long dependency chain, so interleaving them lets the processor overlap their work. With the
 * channel count known at compile time (CH), the states stay in registers. */
template <unsigned CH, class Put>
void code_lockstep(Channel *st, const int16_t *in, unsigned ch, unsigned n, Put put)
{
    const unsigned chs = CH ? CH : ch;
    Channel local[CH ? CH : 1];
    Channel *all = CH ? local : st;
    for (unsigned c = 0; CH && c < chs; c++)
        local[c] = st[c];
    for (unsigned i = 2; i < n; i++)
        for (unsigned c = 0; c < chs; c++)
            put(c, i, code_sample(&all[c], in[i * chs + c]));
    for (unsigned c = 0; CH && c < chs; c++)
        st[c] = local[c];
}

template <class Put>
void code_channels(Channel *st, const int16_t *in, unsigned ch, unsigned n, Put put)
{
    if (ch == 1)
        code_lockstep<1>(st, in, ch, n, put);
    else if (ch == 2)
        code_lockstep<2>(st, in, ch, n, put);
    else
        code_lockstep<0>(st, in, ch, n, put);
}

/* The block header: per channel its predictor, starting delta and first two samples. */
void put_header(BYTE *out, unsigned ch, unsigned c, unsigned p, int delta, const int16_t *x,
                unsigned n)
{
    out[c] = (BYTE)p;
    put16(out + ch + 2 * c, delta);
    put16(out + 3 * ch + 2 * c, n > 1 ? x[ch] : x[0]);
    put16(out + 5 * ch + 2 * c, x[0]);
}

/* Encodes a block of n samples per channel (n <= samples per block) into out, which receives
 * block_bytes_for(n) bytes. Each channel takes the predictor whose open-loop residual over the
 * block is least, and of a few starting deltas (the one carried over from the block before,
 * then the block's own) the one that codes the block's first samples best. */
void encode_block(void *state, int16_t *in, unsigned n, BYTE *out)
{
    MsStream *s = (MsStream *)state;
    const MsFormat &f = s->fmt;
    unsigned ch = f.channels;
    /* A whole block is cleared to its declared size: whatever it is padded with is zero. */
    unsigned bytes = n >= f.samples_per_block ? f.block_align : block_bytes_for(&f, n);
    memset(out, 0, bytes);
    Channel all[kMaxChannels];
    for (unsigned c = 0; c < ch; c++) {
        const int16_t *x = in + c;
        unsigned p = best_predictor(s, x, ch, n);
        Channel &st = all[c];
        st = block_start(s, x, ch, n, p);
        int tries[3] = {s->delta[c], 0, 0};
        own_starts(x, ch, n, st, tries + 1);
        uint64_t err;
        st.delta = weigh_starts(x, ch, n, st, tries, 3, &err);
        put_header(out, ch, c, p, st.delta, x, n);
    }
    /* The channels advance in lockstep: each is one long dependency chain, so interleaving
     * them lets the processor overlap their work; the nibbles come out in block order. */
    BYTE *data = out + 7 * ch;
    code_channels(all, in, ch, n, [data, ch](unsigned c, unsigned i, unsigned b) {
        unsigned k = (i - 2) * ch + c;
        data[k >> 1] |= (BYTE)((k & 1) ? b : b << 4);
    });
    for (unsigned c = 0; c < ch; c++)
        s->delta[c] = all[c].delta;
}

/* ---- a chunk of whole blocks, in parallel --------------------------------------------------
 * Unit u is channel u % ch of block u / ch. */

/* Codes one channel of a whole block from st into nib (a nibble a byte); returns the delta it
 * ends on. */
int code_channel(const int16_t *x, unsigned ch, unsigned n, Channel st, BYTE *nib)
{
    for (unsigned i = 2; i < n; i++) {
        nib[i] = (BYTE)code_sample(&st, x[i * ch]);
    }
    return st.delta;
}

/* A block's units without the carried candidate: predictor, own start, its nibbles and end.
 * The channels are coded in lockstep, as encode_block does. */
void own_task(void *ctx, unsigned block, unsigned)
{
    MsStream *s = (MsStream *)ctx;
    unsigned ch = s->fmt.channels, n = s->fmt.samples_per_block;
    const int16_t *in = s->buf + (size_t)block * n * ch;
    Channel all[kMaxChannels];
    BYTE *nib[kMaxChannels];
    for (unsigned c = 0; c < ch; c++) {
        MsUnit &u = s->units[block * ch + c];
        const int16_t *x = in + c;
        u.pred = best_predictor(s, x, ch, n);
        all[c] = block_start(s, x, ch, n, u.pred);
        int tries[2];
        own_starts(x, ch, n, all[c], tries);
        u.own = weigh_starts(x, ch, n, all[c], tries, 2, &u.own_err);
        all[c].delta = u.own;
        u.carried = false;
        nib[c] = s->nib_own + (size_t)(block * ch + c) * n;
    }
    code_channels(all, in, ch, n,
                  [&nib](unsigned c, unsigned i, unsigned b) { nib[c][i] = (BYTE)b; });
    for (unsigned c = 0; c < ch; c++)
        s->units[block * ch + c].own_end = all[c].delta;
}

/* Weighs unit id with the carried delta guess (which goes first, so it wins ties), and codes it
 * from there where that wins. */
void weigh_unit(MsStream *s, unsigned id, int guess)
{
    unsigned ch = s->fmt.channels, n = s->fmt.samples_per_block;
    MsUnit &u = s->units[id];
    const int16_t *x = s->buf + (size_t)(id / ch) * n * ch + id % ch;
    int carried = clamp_start(guess);
    u.guess = guess;
    u.carried = false;
    u.start = u.own;
    u.end = u.own_end;
    if (carried == u.own)
        return;
    Channel st = block_start(s, x, ch, n, u.pred);
    uint64_t err;
    weigh_starts(x, ch, n, st, &carried, 1, &err);
    if (err <= u.own_err) {
        st.delta = carried;
        u.start = carried;
        u.end = code_channel(x, ch, n, st, s->nib_carried + (size_t)id * n);
        u.carried = true;
    }
}

/* A block after the first, weighed with what its predecessor ends on without a carried delta. */
void guess_task(void *ctx, unsigned block, unsigned)
{
    MsStream *s = (MsStream *)ctx;
    unsigned ch = s->fmt.channels;
    for (unsigned c = 0; c < ch; c++) {
        unsigned id = (block + 1) * ch + c;
        weigh_unit(s, id, s->units[id - ch].own_end);
    }
}

/* Writes a block from its units' choices. */
void write_block(MsStream *s, unsigned block)
{
    const MsFormat &f = s->fmt;
    unsigned ch = f.channels, n = f.samples_per_block;
    const int16_t *in = s->buf + (size_t)block * n * ch;
    BYTE *out = s->out + (size_t)block * f.block_align;
    memset(out, 0, f.block_align);
    const BYTE *nib[kMaxChannels];
    for (unsigned c = 0; c < ch; c++) {
        unsigned id = block * ch + c;
        const MsUnit &u = s->units[id];
        put_header(out, ch, c, u.pred, u.start, in + c, n);
        nib[c] = (u.carried ? s->nib_carried : s->nib_own) + (size_t)id * n;
    }
    BYTE *data = out + 7 * ch;
    unsigned k = 0;
    for (unsigned i = 2; i < n; i++) {
        for (unsigned c = 0; c < ch; c++, k++)
            data[k >> 1] |= (BYTE)((k & 1) ? nib[c][i] : nib[c][i] << 4);
    }
}

/* Codes the whole blocks in buf into out. */
void encode_chunk(MsStream *s, unsigned blocks, BYTE *out)
{
    unsigned ch = s->fmt.channels;
    s->out = out;
    codec_pool_run(s->pool, blocks, own_task, s);
    codec_pool_run(s->pool, blocks - 1, guess_task, s);
    for (unsigned b = 0; b < blocks; b++) {
        for (unsigned c = 0; c < ch; c++) {
            unsigned id = b * ch + c;
            int carried = b == 0 ? s->delta[c] : s->units[id - ch].end;
            if (b == 0 || s->units[id].guess != carried)
                weigh_unit(s, id, carried);
        }
        write_block(s, b);
    }
    for (unsigned c = 0; c < ch; c++)
        s->delta[c] = s->units[(blocks - 1) * ch + c].end;
}

/* Codes `blocks` full blocks of 16-bit PCM (not necessarily aligned) into out, as encode_block
 * would one after another. */
void encode_blocks(void *state, const BYTE *pcm, DWORD blocks, BYTE *out)
{
    MsStream *s = (MsStream *)state;
    const MsFormat &f = s->fmt;
    size_t block_pcm = (size_t)f.samples_per_block * 2 * f.channels;
    while (blocks > 0) {
        unsigned b = blocks < s->chunk_blocks ? (unsigned)blocks : s->chunk_blocks;
        memcpy(s->buf, pcm, b * block_pcm);
        if (s->pool == nullptr) {
            for (unsigned i = 0; i < b; i++)
                encode_block(s, s->buf + (size_t)i * f.samples_per_block * f.channels,
                             f.samples_per_block, out + (size_t)i * f.block_align);
        } else {
            encode_chunk(s, b, out);
        }
        pcm += b * block_pcm;
        out += (size_t)b * f.block_align;
        blocks -= b;
    }
}

int read_geometry(LPCWAVEFORMATEX f, DWORD cb, CodecBlockGeometry *out)
{
    MsFormat m;
    if (!read_ms_format(f, cb, &m))
        return 0;
    *out = m;
    return 1;
}

void free_stream(void *st)
{
    MsStream *s = (MsStream *)st;
    codec_pool_free(s->pool);
    delete[] s->coef;
    delete[] s->buf;
    delete[] s->units;
    delete[] s->nib_own;
    delete[] s->nib_carried;
    delete s;
}

void *open_stream(LPCWAVEFORMATEX wfx)
{
    MsStream *s = new (std::nothrow) MsStream();
    if (!s)
        return nullptr;
    MsFormat &f = s->fmt;
    read_ms_format(wfx, 0, &f);
    s->coef = new (std::nothrow) int[f.num_coef][2];
    if (!s->coef) {
        free_stream(s);
        return nullptr;
    }
    for (unsigned i = 0; i < f.num_coef; i++) {
        s->coef[i][0] = get16(f.coefs + 4 * i);
        s->coef[i][1] = get16(f.coefs + 4 * i + 2);
    }
    f.coefs = nullptr; /* the record may not outlive the open call */
    for (unsigned c = 0; c < kMaxChannels; c++)
        s->delta[c] = 16;
    /* Blocks are shared out among threads where there are several; else they are coded one
     * after the other, each in one go. */
    unsigned threads = codec_threads_wanted();
    size_t spb = f.samples_per_block, ch = f.channels;
    s->chunk_blocks = (unsigned)(kChunkFrames > spb ? kChunkFrames / spb : 1);
    s->buf = new (std::nothrow) int16_t[s->chunk_blocks * spb * ch];
    if (threads > 1) {
        size_t units = (size_t)s->chunk_blocks * ch;
        s->pool = codec_pool_new(threads);
        s->units = new (std::nothrow) MsUnit[units];
        s->nib_own = new (std::nothrow) BYTE[units * spb];
        s->nib_carried = new (std::nothrow) BYTE[units * spb];
        if (!s->pool || !s->units || !s->nib_own || !s->nib_carried) {
            free_stream(s);
            return nullptr;
        }
    }
    if (!s->buf) {
        free_stream(s);
        return nullptr;
    }
    return s;
}

const CodecBlockCodec kCodec = {WAVE_FORMAT_ADPCM,   4,
                                kMaxChannels,        kMaxRate,
                                read_geometry,       make_ms_format,
                                open_stream,         free_stream,
                                short_block_samples, block_bytes_for,
                                encode_block,        decode_block,
                                encode_blocks};

const CodecDriver kDriver = codec_block_driver(
    kInstance, "MS ADPCM", "MS ADPCM to and from 16-bit PCM", kStandardSize, &kCodec);

} // namespace

CODEC_DRIVER_PROC(ms_adpcm_driver_proc, kDriver)
