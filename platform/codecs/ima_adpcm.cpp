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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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
const int kIndexSearch = 1; /* step indexes tried either side of the carried one */
const unsigned kSearchSamples = 32; /* samples on which they are weighed */

typedef CodecBlockGeometry ImaFormat;

struct ImaStream {
    bool primed; /* the encoder has chosen its starting step indexes */
    ImaFormat fmt;
    int index[kMaxChannels]; /* encoder: step index carried from block to block */
    BYTE *nib;               /* encoder: each channel's nibbles of a block */
    BYTE *trial_nib;         /* encoder: the nibbles of the trial runs after the first block */
    struct ImaLane *lanes;   /* encoder: the runs of a block, up to 89 per channel */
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

/* Per step index: the magnitude of the difference each 3-bit code adds, as expand() sums it,
 * and the midpoints between neighbouring magnitudes (a difference above mid[j - 1] codes to j
 * or more), which make the nearest code a count of compares with no chain between them. */
struct ImaTables {
    int d[89][8];
    alignas(16) int mid[89][8];
    ImaTables() {
        for (int i = 0; i < 89; i++) {
            int step = kStepTable[i];
            for (int m = 0; m < 8; m++)
                d[i][m] = (step >> 3) + ((m & 4) ? step : 0) + ((m & 2) ? step >> 1 : 0) +
                          ((m & 1) ? step >> 2 : 0);
            for (int j = 0; j < 7; j++) mid[i][j] = (d[i][j] + d[i][j + 1]) >> 1;
            mid[i][7] = 0x7FFFFFFF;
        }
    }
};
const ImaTables kTab;

/* The nibble whose reconstruction lies nearest to x (ties to the smaller magnitude): the
 * magnitude code is the count of midpoints below the difference. */
inline unsigned best_nibble(int predictor, int index, int x) {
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
void encode_group(ImaLane *lanes, unsigned ch, unsigned from, unsigned n) {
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
            if (kKeep) nib[l][i - 1] = (BYTE)b;
        }
    }
    for (unsigned l = 0; l < K; l++) {
        lanes[l].pred = pred[l];
        lanes[l].index = idx[l];
        lanes[l].err = err[l];
    }
}

/* encode_group over any number of lanes, in groups of up to four. A trial run weighs its
 * error, and keeps its nibbles when it may be continued; a final run only keeps them. */
template <bool kKeep, bool kErr>
void encode_lanes(ImaLane *lanes, unsigned count, unsigned ch, unsigned from, unsigned n) {
    unsigned l = 0;
    for (; l + 4 <= count; l += 4) encode_group<4, kKeep, kErr>(lanes + l, ch, from, n);
    switch (count - l) {
    case 3: encode_group<3, kKeep, kErr>(lanes + l, ch, from, n); break;
    case 2: encode_group<2, kKeep, kErr>(lanes + l, ch, from, n); break;
    case 1: encode_group<1, kKeep, kErr>(lanes + l, ch, from, n); break;
    default: break;
    }
}

/* Encodes a block of n samples per channel (n <= samples per block) into out, which receives
 * block_bytes_for(n) bytes.
 *
 * Each channel's starting step index is weighed on the block's first samples (the step adapts
 * within a few samples, so they decide): the first block tries every index; later blocks the
 * index carried over and its near neighbours, and the winner of those runs goes on from where
 * its trial ended, so its first samples are not encoded twice. */
void encode_block(void *st, int16_t *in, unsigned n, BYTE *out) {
    ImaStream *s = (ImaStream *)st;
    const ImaFormat &f = s->fmt;
    unsigned ch = f.channels;
    unsigned bytes = block_bytes_for(&f, n);
    unsigned stride = f.samples_per_block + 8;
    unsigned trial = n > kSearchSamples ? kSearchSamples : n;
    ImaLane *lanes = s->lanes;
    unsigned count = 0;
    for (unsigned c = 0; c < ch; c++) {
        int lo = clamp_index(s->primed ? s->index[c] - kIndexSearch : 0);
        int hi = clamp_index(s->primed ? s->index[c] + kIndexSearch : 88);
        for (int i0 = lo; i0 <= hi; i0++) {
            BYTE *nib = s->primed ? s->trial_nib + (size_t)count * kSearchSamples : nullptr;
            lanes[count++] = {in + c, in[c], i0, 0, nib};
        }
    }
    if (s->primed)
        encode_lanes<true, true>(lanes, count, ch, 1, trial);
    else
        encode_lanes<false, true>(lanes, count, ch, 1, trial);
    /* Each channel's best run becomes its lane c: continued when its nibbles were kept,
     * restarted from its index otherwise. */
    unsigned l = 0;
    for (unsigned c = 0; c < ch; c++) {
        int lo = clamp_index(s->primed ? s->index[c] - kIndexSearch : 0);
        int hi = clamp_index(s->primed ? s->index[c] + kIndexSearch : 88);
        uint64_t best = UINT64_MAX;
        int best_start = s->index[c];
        unsigned best_lane = l;
        for (int i0 = lo; i0 <= hi; i0++, l++) {
            uint64_t e = lanes[l].err;
            if (e < best || (e == best && i0 == s->index[c])) {
                best = e;
                best_start = i0;
                best_lane = l;
            }
        }
        BYTE *h = out + 4 * c;
        h[0] = (BYTE)(in[c] & 0xFF);
        h[1] = (BYTE)((uint16_t)in[c] >> 8);
        h[2] = (BYTE)best_start;
        h[3] = 0;
        BYTE *nib = s->nib + (size_t)c * stride;
        if (s->primed) {
            memcpy(nib, lanes[best_lane].nib, trial - 1);
            lanes[c] = lanes[best_lane];
        } else {
            lanes[c] = {in + c, in[c], best_start, 0, nullptr};
        }
        lanes[c].nib = nib;
    }
    encode_lanes<true, false>(lanes, ch, ch, s->primed ? trial : 1, n);
    /* Every byte of the block is written below: the headers above, then whole words, whose
     * nibbles past the last sample (a short block's) are zero. */
    unsigned words = (bytes / ch - 4) / 4;
    for (unsigned c = 0; c < ch; c++) {
        s->index[c] = lanes[c].index;
        BYTE *nib = lanes[c].nib;
        if (n >= 1 && words * 8 > n - 1)
            memset(nib + (n - 1), 0, words * 8 - (n - 1));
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
    delete[] s->trial_nib;
    delete[] s->lanes;
    delete s;
}

void *open_stream(LPCWAVEFORMATEX wfx) {
    ImaStream *s = new (std::nothrow) ImaStream();
    if (!s) return nullptr;
    read_ima_format(wfx, 0, &s->fmt);
    s->primed = false;
    s->nib = new (std::nothrow) BYTE[(size_t)(s->fmt.samples_per_block + 8) * s->fmt.channels];
    s->trial_nib = new (std::nothrow) BYTE[(size_t)(2 * kIndexSearch + 1) * kMaxChannels * kSearchSamples];
    s->lanes = new (std::nothrow) ImaLane[kMaxChannels * 89];
    if (!s->nib || !s->trial_nib || !s->lanes) {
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
