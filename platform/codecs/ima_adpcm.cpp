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
 */
#include "codec_util.h"

#include <new>
#include <stdint.h>
#include <string.h>

namespace {

const int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

const unsigned kMaxChannels = 8;
const DWORD kMinRate = 1;
const DWORD kMaxRate = 384000;
const DWORD kInstance = 0x11AD;
const int kIndexSearch = 4; /* step indexes tried either side of the carried one */
const unsigned kSearchSamples = 160; /* samples on which they are weighed */

typedef CodecBlockGeometry ImaFormat;

struct ImaStream {
    bool primed; /* the encoder has chosen its starting step indexes */
    ImaFormat fmt;
    int index[kMaxChannels]; /* encoder: step index carried from block to block */
    BYTE *nib;               /* encoder: one channel's nibbles of a block */
};

int clamp_index(int i) { return i < 0 ? 0 : (i > 88 ? 88 : i); }

int clamp16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

/* One decoder step: the new predictor for nibble n; *index advances. */
int expand(int predictor, int *index, unsigned n) {
    int step = kStepTable[*index];
    int diff = step >> 3;
    if (n & 4) diff += step;
    if (n & 2) diff += step >> 1;
    if (n & 1) diff += step >> 2;
    predictor = (n & 8) ? predictor - diff : predictor + diff;
    *index = clamp_index(*index + kIndexTable[n & 15]);
    return clamp16(predictor);
}

/* Reads and checks an IMA ADPCM format record (cb: bytes available, 0 when unknown). */
int read_ima_format(LPCWAVEFORMATEX f, DWORD cb, ImaFormat *out) {
    if (cb != 0 && cb < sizeof(IMAADPCMWAVEFORMAT)) return 0;
    if (f->wFormatTag != WAVE_FORMAT_IMA_ADPCM || f->wBitsPerSample != 4 || f->cbSize < 2) return 0;
    unsigned ch = f->nChannels;
    if (ch < 1 || ch > kMaxChannels || f->nSamplesPerSec < kMinRate || f->nSamplesPerSec > kMaxRate)
        return 0;
    unsigned ba = f->nBlockAlign;
    if (ba <= 4 * ch || ba % (4 * ch) != 0) return 0;
    unsigned spb = ((const IMAADPCMWAVEFORMAT *)f)->wSamplesPerBlock;
    if (spb != (ba / ch - 4) * 2 + 1) return 0;
    out->channels = ch;
    out->rate = f->nSamplesPerSec;
    out->block_align = ba;
    out->samples_per_block = spb;
    return 1;
}

/* The format this driver offers for PCM of the given channels and rate. */
void make_ima_format(BYTE *out, unsigned ch, DWORD rate) {
    DWORD mult = rate / 11025 < 1 ? 1 : rate / 11025;
    unsigned ba = 256 * ch * mult;
    if (ba > 0x8000) ba = 0x8000 - 0x8000 % (4 * ch);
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
unsigned short_block_samples(const CodecBlockGeometry *f, DWORD bytes) {
    unsigned hdr = 4 * f->channels;
    if (bytes < hdr) return 0;
    DWORD n = 1 + (bytes - hdr) / hdr * 8;
    return n > f->samples_per_block ? f->samples_per_block : (unsigned)n;
}

/* Bytes of a block that carries n samples per channel (n <= samples per block). */
unsigned block_bytes_for(const CodecBlockGeometry *f, unsigned n) {
    if (n >= f->samples_per_block) return f->block_align;
    unsigned words = (n - 1 + 7) / 8;
    return 4 * f->channels * (1 + words);
}

/* Decodes one block of `bytes` bytes; returns the samples per channel written to out. */
unsigned decode_block(void *st, const BYTE *in, DWORD bytes, int16_t *out) {
    const ImaFormat &f = ((const ImaStream *)st)->fmt;
    unsigned ch = f.channels;
    unsigned n = bytes >= f.block_align ? f.samples_per_block : short_block_samples(&f, bytes);
    if (n == 0) return 0;
    for (unsigned c = 0; c < ch; c++) {
        const BYTE *h = in + 4 * c;
        int predictor = (int16_t)(h[0] | (h[1] << 8));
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

/* The nibble whose reconstruction lies nearest to x: the usual successive approximation
 * (which mirrors the decoder's sum and so never overshoots), or the next larger magnitude when
 * that lands nearer. */
unsigned best_nibble(int predictor, int index, int x) {
    int step = kStepTable[index];
    int diff = x - predictor;
    unsigned sign = diff < 0 ? 8 : 0;
    int mag = diff < 0 ? -diff : diff;
    unsigned m = 0;
    if (mag >= step) {
        m = 4;
        mag -= step;
    }
    if (mag >= step >> 1) {
        m |= 2;
        mag -= step >> 1;
    }
    if (mag >= step >> 2) m |= 1;
    if (m < 7) {
        int i = index;
        int lo = expand(predictor, &i, sign | m);
        i = index;
        int hi = expand(predictor, &i, sign | (m + 1));
        int el = lo > x ? lo - x : x - lo, eh = hi > x ? hi - x : x - hi;
        if (eh < el) m++;
    }
    return sign | m;
}

/* The nibble for x that, with the best nibble for the next sample after it, leaves the least
 * squared error over the two (a one-sample look-ahead; `next` is null at a block's end). */
unsigned choose_nibble(int predictor, int index, int x, const int16_t *next) {
    unsigned first = best_nibble(predictor, index, x);
    if (!next) return first;
    unsigned sign = first & 8, m = first & 7;
    unsigned best = first;
    int64_t best_cost = -1;
    for (unsigned k = m > 0 ? m - 1 : 0; k <= m + 1 && k <= 7; k++) {
        int i = index;
        int r = expand(predictor, &i, sign | k);
        int64_t e0 = r - x;
        int r1 = expand(r, &i, best_nibble(r, i, *next));
        int64_t e1 = r1 - *next;
        int64_t cost = e0 * e0 + e1 * e1;
        if (best_cost < 0 || cost < best_cost) {
            best_cost = cost;
            best = sign | k;
        }
    }
    return best;
}

/* Encodes n samples of channel c (x: interleaved input, stride ch) from step index *index;
 * writes nibbles when nib is not null; returns the squared error. */
uint64_t encode_channel(const int16_t *x, unsigned ch, unsigned n, int *index, BYTE *nib) {
    int predictor = x[0];
    uint64_t err = 0;
    for (unsigned i = 1; i < n; i++) {
        int s = x[i * ch];
        unsigned b = choose_nibble(predictor, *index, s, i + 1 < n ? &x[(i + 1) * ch] : nullptr);
        predictor = expand(predictor, index, b);
        int64_t e = predictor - s;
        err += (uint64_t)(e * e);
        if (nib) nib[i - 1] = (BYTE)b;
    }
    return err;
}

/* Encodes a block of n samples per channel (n <= samples per block) into out, which receives
 * block_bytes_for(n) bytes. */
void encode_block(void *st, int16_t *in, unsigned n, BYTE *out) {
    ImaStream *s = (ImaStream *)st;
    const ImaFormat &f = s->fmt;
    unsigned ch = f.channels;
    unsigned bytes = block_bytes_for(&f, n);
    memset(out, 0, bytes);
    BYTE *nib = s->nib;
    for (unsigned c = 0; c < ch; c++) {
        const int16_t *x = in + c;
        /* The first block picks the starting step index that codes it best; later blocks
         * weigh the index carried over against its near neighbours on the block's first
         * samples (the step adapts within a few samples, so they decide). */
        int lo = s->primed ? s->index[c] - kIndexSearch : 0;
        int hi = s->primed ? s->index[c] + kIndexSearch : 88;
        unsigned trial = s->primed && n > kSearchSamples ? kSearchSamples : n;
        uint64_t best = UINT64_MAX;
        int best_index = s->index[c];
        for (int i0 = clamp_index(lo); i0 <= clamp_index(hi); i0++) {
            int i = i0;
            uint64_t e = encode_channel(x, ch, trial, &i, nullptr);
            if (e < best || (e == best && i0 == s->index[c])) {
                best = e;
                best_index = i0;
            }
        }
        s->index[c] = best_index;
        BYTE *h = out + 4 * c;
        h[0] = (BYTE)(x[0] & 0xFF);
        h[1] = (BYTE)((uint16_t)x[0] >> 8);
        h[2] = (BYTE)s->index[c];
        h[3] = 0;
        memset(nib, 0, f.samples_per_block + 8);
        encode_channel(x, ch, n, &s->index[c], nib);
        unsigned words = (bytes / ch - 4) / 4;
        for (unsigned w = 0; w < words; w++) {
            BYTE *word = out + 4 * ch + (w * ch + c) * 4;
            const BYTE *q = nib + w * 8;
            for (unsigned k = 0; k < 4; k++) word[k] = (BYTE)(q[2 * k] | (q[2 * k + 1] << 4));
        }
    }
    s->primed = true;
}

void free_stream(void *st) {
    ImaStream *s = (ImaStream *)st;
    delete[] s->nib;
    delete s;
}

void *open_stream(LPCWAVEFORMATEX wfx) {
    ImaStream *s = new (std::nothrow) ImaStream();
    if (!s) return nullptr;
    read_ima_format(wfx, 0, &s->fmt);
    s->primed = false;
    s->nib = new (std::nothrow) BYTE[s->fmt.samples_per_block + 8];
    if (!s->nib) {
        free_stream(s);
        return nullptr;
    }
    return s;
}

const CodecBlockCodec kCodec = {WAVE_FORMAT_IMA_ADPCM, 4, kMaxChannels, kMaxRate,
                                read_ima_format, make_ima_format, open_stream, free_stream,
                                short_block_samples, block_bytes_for, encode_block, decode_block};

const CodecDriver kDriver = {kInstance, ACMDRIVERDETAILS_SUPPORTF_CODEC, 2, "IMA ADPCM",
                             "IMA ADPCM to and from 16-bit PCM", sizeof(IMAADPCMWAVEFORMAT),
                             &codec_block_ops, &kCodec};

} // namespace

extern "C" LRESULT ima_adpcm_driver_proc(DWORD_PTR, HDRVR, UINT uMsg, LPARAM lParam1, LPARAM lParam2) {
    return codec_driver_message(&kDriver, uMsg, lParam1, lParam2);
}
