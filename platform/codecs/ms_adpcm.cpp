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
 */
#include "acmdrv.h"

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

struct MsFormat {
    unsigned channels;
    DWORD rate;
    unsigned block_align;
    unsigned samples_per_block;
    unsigned num_coef;
    const BYTE *coefs; /* num_coef pairs of little-endian int16, inside the format record */
};

struct MsStream {
    bool encode;
    MsFormat fmt;
    int (*coef)[2];      /* the format's coefficient pairs */
    int delta[kMaxChannels]; /* encoder: delta carried from block to block */
    int16_t *pcm;        /* one block of samples, interleaved */
    BYTE *nib;           /* encoder: nibbles of one channel for the predictor being tried */
    BYTE *best_nib;
};

int clamp16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

struct Channel {
    int c1, c2;
    int s1, s2; /* the last and the one before */
    int delta;
};

/* One decoder step for nibble n (0..15): the new sample. */
/* The prediction; a table from a file may hold any coefficients, so the sum is taken wide. */
int predict(const Channel &st) {
    return (int)(((int64_t)st.s1 * st.c1 + (int64_t)st.s2 * st.c2) >> 8);
}

int expand(Channel *st, unsigned n) {
    int pred = predict(*st);
    int signed_n = (int)(n & 15) - ((n & 8) << 1);
    int v = clamp16(pred + signed_n * st->delta);
    int d = (kAdaptation[n & 15] * st->delta) >> 8;
    st->delta = d < 16 ? 16 : (d > kMaxDelta ? kMaxDelta : d);
    st->s2 = st->s1;
    st->s1 = v;
    return v;
}

bool is_pcm16(LPCWAVEFORMATEX f, unsigned channels, DWORD rate) {
    return f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 && f->nChannels == channels &&
           f->nSamplesPerSec == rate && f->nBlockAlign == 2 * channels;
}

bool is_plain_pcm16(LPCWAVEFORMATEX f) {
    return f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 && f->nChannels >= 1 &&
           f->nChannels <= kMaxChannels && f->nSamplesPerSec >= kMinRate &&
           f->nSamplesPerSec <= kMaxRate && f->nBlockAlign == 2 * f->nChannels;
}

unsigned max_samples(unsigned block_align, unsigned ch) { return 2 + (block_align - 7 * ch) * 2 / ch; }

/* Reads and checks an MS ADPCM format record (cb: bytes available, 0 when unknown). */
bool read_ms_format(LPCWAVEFORMATEX f, DWORD cb, MsFormat *out) {
    if (cb != 0 && cb < sizeof(WAVEFORMATEX)) return false;
    if (f->wFormatTag != WAVE_FORMAT_ADPCM || f->wBitsPerSample != 4 || f->cbSize < 4) return false;
    if (cb != 0 && cb < sizeof(WAVEFORMATEX) + (DWORD)f->cbSize) return false;
    unsigned ch = f->nChannels;
    if (ch < 1 || ch > kMaxChannels || f->nSamplesPerSec < kMinRate || f->nSamplesPerSec > kMaxRate)
        return false;
    const BYTE *extra = (const BYTE *)f + sizeof(WAVEFORMATEX);
    unsigned spb = extra[0] | (extra[1] << 8);
    unsigned num_coef = extra[2] | (extra[3] << 8);
    if (num_coef < 1 || f->cbSize < 4 + 4 * num_coef) return false;
    unsigned ba = f->nBlockAlign;
    if (ba < 7 * ch || spb < 2 || spb > max_samples(ba, ch)) return false;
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
void make_ms_format(BYTE *out, unsigned ch, DWORD rate) {
    DWORD mult = rate / 11025 < 1 ? 1 : rate / 11025;
    unsigned ba = 256 * ch * mult;
    if (ba > 0x8000) ba = 0x8000;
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
    e[0] = (BYTE)spb;
    e[1] = (BYTE)(spb >> 8);
    e[2] = MSADPCM_STANDARD_COEFS;
    e[3] = 0;
    for (unsigned i = 0; i < MSADPCM_STANDARD_COEFS; i++) {
        uint16_t a = (uint16_t)kStandardCoefs[i].iCoef1, b = (uint16_t)kStandardCoefs[i].iCoef2;
        BYTE *p = e + 4 + 4 * i;
        p[0] = (BYTE)a;
        p[1] = (BYTE)(a >> 8);
        p[2] = (BYTE)b;
        p[3] = (BYTE)(b >> 8);
    }
}

void make_pcm16(LPWAVEFORMATEX w, DWORD cb, unsigned ch, DWORD rate) {
    WAVEFORMATEX p;
    memset(&p, 0, sizeof(p));
    p.wFormatTag = WAVE_FORMAT_PCM;
    p.nChannels = (WORD)ch;
    p.nSamplesPerSec = rate;
    p.nBlockAlign = (WORD)(2 * ch);
    p.nAvgBytesPerSec = rate * 2 * ch;
    p.wBitsPerSample = 16;
    memcpy(w, &p, cb < sizeof(p) ? cb : sizeof(p));
}

/* Samples per channel that a short block of `bytes` bytes holds (as the usual readers count). */
unsigned short_block_samples(const MsFormat &f, DWORD bytes) {
    unsigned hdr = 7 * f.channels;
    if (bytes < hdr) return 0;
    DWORD n = 2 + (bytes - hdr) * 2 / f.channels;
    return n > f.samples_per_block ? f.samples_per_block : (unsigned)n;
}

/* Bytes of a block that carries n samples per channel (n <= samples per block). */
unsigned block_bytes_for(const MsFormat &f, unsigned n) {
    if (n >= f.samples_per_block) return f.block_align;
    unsigned nibbles = n > 2 ? (n - 2) * f.channels : 0;
    return 7 * f.channels + (nibbles + 1) / 2;
}

int16_t get16(const BYTE *p) { return (int16_t)(p[0] | (p[1] << 8)); }
void put16(BYTE *p, int v) {
    p[0] = (BYTE)(v & 0xFF);
    p[1] = (BYTE)(((unsigned)v >> 8) & 0xFF);
}

/* Decodes one block of `bytes` bytes; returns the samples per channel written to out. */
unsigned decode_block(const MsStream *s, const BYTE *in, DWORD bytes, int16_t *out) {
    const MsFormat &f = s->fmt;
    unsigned ch = f.channels;
    unsigned n = bytes >= f.block_align ? f.samples_per_block : short_block_samples(f, bytes);
    if (n == 0) return 0;
    Channel st[kMaxChannels];
    for (unsigned c = 0; c < ch; c++) {
        unsigned p = in[c];
        if (p >= f.num_coef) p = f.num_coef - 1;
        st[c].c1 = s->coef[p][0];
        st[c].c2 = s->coef[p][1];
        st[c].delta = get16(in + ch + 2 * c);
        st[c].s1 = get16(in + 3 * ch + 2 * c);
        st[c].s2 = get16(in + 5 * ch + 2 * c);
        out[c] = (int16_t)st[c].s2;
        if (n > 1) out[ch + c] = (int16_t)st[c].s1;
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

/* The nibble whose reconstruction lies nearest to x. */
unsigned best_nibble(const Channel &st, int x) {
    int pred = predict(st);
    int diff = x - pred;
    int d = st.delta;
    int q = diff >= 0 ? (diff + d / 2) / d : -((-diff + d / 2) / d);
    if (q > 7) q = 7;
    if (q < -8) q = -8;
    return (unsigned)q & 15;
}

/* The nibble for x that, with the best nibble for the next sample after it, leaves the least
 * squared error over the two (a one-sample look-ahead; `next` is null at a block's end). */
unsigned choose_nibble(const Channel &st, int x, const int16_t *next) {
    unsigned first = best_nibble(st, x);
    if (!next) return first;
    int q = (int)first - ((first & 8) << 1);
    unsigned best = first;
    int64_t best_cost = -1;
    for (int m = q - 1; m <= q + 1; m++) {
        if (m < -8 || m > 7) continue;
        Channel t = st;
        int64_t e0 = expand(&t, (unsigned)m & 15) - x;
        int64_t e1 = expand(&t, best_nibble(t, *next)) - *next;
        int64_t cost = e0 * e0 + e1 * e1;
        if (best_cost < 0 || cost < best_cost) {
            best_cost = cost;
            best = (unsigned)m & 15;
        }
    }
    return best;
}

/* Encodes samples 2..n-1 of one channel (stride ch) from the given start; writes nibbles when
 * nib is not null; returns the squared error. */
uint64_t encode_channel(const int16_t *x, unsigned ch, unsigned n, Channel st, BYTE *nib, int *end_delta) {
    uint64_t err = 0;
    for (unsigned i = 2; i < n; i++) {
        int v = x[i * ch];
        unsigned b = choose_nibble(st, v, i + 1 < n ? &x[(i + 1) * ch] : nullptr);
        int r = expand(&st, b);
        int64_t e = r - v;
        err += (uint64_t)(e * e);
        if (nib) nib[i] = (BYTE)b;
    }
    if (end_delta) *end_delta = st.delta;
    return err;
}

/* Encodes a block of n samples per channel (n <= samples per block) into out, which receives
 * block_bytes_for(n) bytes. Each channel takes the predictor whose open-loop residual over the
 * block is least, and of a few starting deltas the one that codes the block's first samples
 * best. */
void encode_block(MsStream *s, const int16_t *in, unsigned n, BYTE *out) {
    const MsFormat &f = s->fmt;
    unsigned ch = f.channels;
    unsigned bytes = block_bytes_for(f, n);
    memset(out, 0, bytes);
    unsigned preds = f.num_coef < kMaxPredictors ? f.num_coef : kMaxPredictors;
    for (unsigned c = 0; c < ch; c++) {
        const int16_t *x = in + c;
        int s0 = x[0], s1 = n > 1 ? x[ch] : x[0];
        Channel st;
        st.s1 = s1;
        st.s2 = s0;
        uint64_t best = UINT64_MAX;
        unsigned best_p = 0;
        for (unsigned p = 0; p < preds; p++) {
            Channel t;
            t.c1 = s->coef[p][0];
            t.c2 = s->coef[p][1];
            uint64_t e = 0;
            for (unsigned i = 2; i < n; i++) {
                t.s1 = x[(i - 1) * ch];
                t.s2 = x[(i - 2) * ch];
                int64_t r = x[i * ch] - predict(t);
                e += (uint64_t)(r * r);
            }
            if (e < best) {
                best = e;
                best_p = p;
            }
        }
        st.c1 = s->coef[best_p][0];
        st.c2 = s->coef[best_p][1];
        /* Starting deltas: the one carried over, and ones from the first residuals. */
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
        int tries[3] = {s->delta[c], est, est * 2};
        unsigned trial = n > kSearchSamples ? kSearchSamples : n;
        best = UINT64_MAX;
        int best_delta = 16;
        for (int t = 0; t < 3; t++) {
            int d0 = tries[t] < 16 ? 16 : (tries[t] > 32767 ? 32767 : tries[t]);
            st.delta = d0;
            uint64_t e = encode_channel(x, ch, trial, st, nullptr, nullptr);
            if (e < best) {
                best = e;
                best_delta = d0;
            }
        }
        st.delta = best_delta;
        encode_channel(x, ch, n, st, s->nib, &s->delta[c]);
        out[c] = (BYTE)best_p;
        put16(out + ch + 2 * c, best_delta);
        put16(out + 3 * ch + 2 * c, s1);
        put16(out + 5 * ch + 2 * c, s0);
        BYTE *data = out + 7 * ch;
        for (unsigned i = 2; i < n; i++) {
            unsigned k = (i - 2) * ch + c;
            unsigned b = s->nib[i] & 15;
            data[k >> 1] |= (BYTE)((k & 1) ? b : b << 4);
        }
    }
}

MMRESULT driver_details(LPACMDRIVERDETAILSA d) {
    ACMDRIVERDETAILSA t;
    memset(&t, 0, sizeof(t));
    t.cbStruct = d->cbStruct < sizeof(t) ? d->cbStruct : (DWORD)sizeof(t);
    t.fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    t.cFormatTags = 2;
    strcpy(t.szShortName, "MS ADPCM");
    strcpy(t.szLongName, "MS ADPCM to and from 16-bit PCM");
    memcpy(d, &t, t.cbStruct);
    return MMSYSERR_NOERROR;
}

MMRESULT format_list(LPACMDRVFORMATLIST l) {
    LPCWAVEFORMATEX src = l->pwfxSrc;
    if (l->cbwfxSrc < 16) return ACMERR_NOTPOSSIBLE;
    MsFormat f;
    if (is_plain_pcm16(src) && (l->dwFormatTag == WAVE_FORMAT_ADPCM || l->dwFormatTag == WAVE_FORMAT_UNKNOWN)) {
        if (l->dwIndex != 0) return ACMERR_NOTPOSSIBLE;
        if (l->cbwfx < kStandardSize) return MMSYSERR_INVALPARAM;
        make_ms_format((BYTE *)l->pwfx, src->nChannels, src->nSamplesPerSec);
        l->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    if (read_ms_format(src, l->cbwfxSrc, &f) &&
        (l->dwFormatTag == WAVE_FORMAT_PCM || l->dwFormatTag == WAVE_FORMAT_UNKNOWN)) {
        if (l->dwIndex != 0) return ACMERR_NOTPOSSIBLE;
        if (l->cbwfx < 16) return MMSYSERR_INVALPARAM;
        make_pcm16(l->pwfx, l->cbwfx, f.channels, f.rate);
        l->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

MMRESULT format_suggest(LPACMDRVFORMATSUGGEST s) {
    LPCWAVEFORMATEX src = s->pwfxSrc;
    LPWAVEFORMATEX dst = s->pwfxDst;
    DWORD fixed = s->fdwSuggest;
    if (s->cbwfxSrc < 16) return ACMERR_NOTPOSSIBLE;
    MsFormat f;
    if (read_ms_format(src, s->cbwfxSrc, &f)) {
        if ((fixed & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->wFormatTag != WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NCHANNELS) && dst->nChannels != f.channels) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst->nSamplesPerSec != f.rate) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst->wBitsPerSample != 16) return ACMERR_NOTPOSSIBLE;
        if (s->cbwfxDst < 16) return MMSYSERR_INVALPARAM;
        make_pcm16(dst, s->cbwfxDst, f.channels, f.rate);
        return MMSYSERR_NOERROR;
    }
    /* PCM to this tag only when the caller asks for the tag. */
    if (is_plain_pcm16(src) && (fixed & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->wFormatTag == WAVE_FORMAT_ADPCM) {
        if ((fixed & ACM_FORMATSUGGESTF_NCHANNELS) && dst->nChannels != src->nChannels) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst->nSamplesPerSec != src->nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst->wBitsPerSample != 4) return ACMERR_NOTPOSSIBLE;
        if (s->cbwfxDst < kStandardSize) return MMSYSERR_INVALPARAM;
        make_ms_format((BYTE *)dst, src->nChannels, src->nSamplesPerSec);
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

void free_stream(MsStream *s) {
    if (!s) return;
    delete[] s->coef;
    delete[] s->pcm;
    delete[] s->nib;
    delete s;
}

MMRESULT stream_open(LPACMDRVSTREAMINSTANCE si) {
    MsFormat f;
    bool encode;
    if (read_ms_format(si->pwfxSrc, 0, &f) && is_pcm16(si->pwfxDst, f.channels, f.rate))
        encode = false;
    else if (read_ms_format(si->pwfxDst, 0, &f) && is_pcm16(si->pwfxSrc, f.channels, f.rate))
        encode = true;
    else
        return ACMERR_NOTPOSSIBLE;
    if (si->fdwOpen & ACM_STREAMOPENF_QUERY) return MMSYSERR_NOERROR;
    MsStream *s = new (std::nothrow) MsStream();
    if (!s) return MMSYSERR_NOMEM;
    s->encode = encode;
    s->fmt = f;
    s->coef = new (std::nothrow) int[f.num_coef][2];
    s->pcm = new (std::nothrow) int16_t[(size_t)f.samples_per_block * f.channels];
    s->nib = new (std::nothrow) BYTE[f.samples_per_block];
    if (!s->coef || !s->pcm || !s->nib) {
        free_stream(s);
        return MMSYSERR_NOMEM;
    }
    for (unsigned i = 0; i < f.num_coef; i++) {
        s->coef[i][0] = get16(f.coefs + 4 * i);
        s->coef[i][1] = get16(f.coefs + 4 * i + 2);
    }
    s->fmt.coefs = nullptr; /* the record may not outlive the open call */
    for (unsigned c = 0; c < kMaxChannels; c++) s->delta[c] = 16;
    si->dwDriver = (DWORD_PTR)s;
    return MMSYSERR_NOERROR;
}

MMRESULT stream_size(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMSIZE sz) {
    MsStream *s = (MsStream *)si->dwDriver;
    const MsFormat &f = s->fmt;
    DWORD pcm_block = f.samples_per_block * 2 * f.channels;
    uint64_t r;
    if ((sz->fdwSize & ACM_STREAMSIZEF_DESTINATION) == 0) {
        DWORD cb = sz->cbSrcLength;
        if (s->encode) {
            DWORD frames = cb / (2 * f.channels);
            DWORD rest = frames % f.samples_per_block;
            r = (uint64_t)(frames / f.samples_per_block) * f.block_align + (rest ? block_bytes_for(f, rest) : 0);
        } else {
            DWORD rest = cb % f.block_align;
            r = (uint64_t)(cb / f.block_align) * pcm_block + (uint64_t)short_block_samples(f, rest) * 2 * f.channels;
        }
        if (r == 0 || r > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
        sz->cbDstLength = (DWORD)r;
    } else {
        DWORD cb = sz->cbDstLength;
        if (s->encode)
            r = (uint64_t)(cb / f.block_align) * pcm_block;
        else
            r = (uint64_t)(cb / pcm_block) * f.block_align;
        if (r == 0 || r > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
        sz->cbSrcLength = (DWORD)r;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT stream_convert(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMHEADER h) {
    MsStream *s = (MsStream *)si->dwDriver;
    const MsFormat &f = s->fmt;
    unsigned ch = f.channels;
    DWORD pcm_block = f.samples_per_block * 2 * ch;
    bool end = (h->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    DWORD used = 0, written = 0;
    if (s->encode) {
        DWORD frames = h->cbSrcLength / (2 * ch);
        DWORD blocks = frames / f.samples_per_block;
        DWORD room = h->cbDstLength / f.block_align;
        if (blocks > room) blocks = room;
        for (DWORD b = 0; b < blocks; b++) {
            memcpy(s->pcm, h->pbSrc + used, pcm_block);
            encode_block(s, s->pcm, f.samples_per_block, h->pbDst + written);
            used += pcm_block;
            written += f.block_align;
        }
        if (end && blocks == frames / f.samples_per_block) {
            unsigned rest = (unsigned)(frames % f.samples_per_block);
            if (rest && block_bytes_for(f, rest) <= h->cbDstLength - written) {
                memcpy(s->pcm, h->pbSrc + used, rest * 2 * ch);
                encode_block(s, s->pcm, rest, h->pbDst + written);
                used += rest * 2 * ch;
                written += block_bytes_for(f, rest);
            }
            /* A trailing partial sample cannot be coded; it is taken so the stream can end. */
            if (used == frames * 2 * ch) used = h->cbSrcLength;
        }
    } else {
        DWORD blocks = h->cbSrcLength / f.block_align;
        DWORD room = h->cbDstLength / pcm_block;
        if (blocks > room) blocks = room;
        for (DWORD b = 0; b < blocks; b++) {
            decode_block(s, h->pbSrc + used, f.block_align, s->pcm);
            memcpy(h->pbDst + written, s->pcm, pcm_block);
            used += f.block_align;
            written += pcm_block;
        }
        if (end && blocks == h->cbSrcLength / f.block_align) {
            DWORD rest = h->cbSrcLength - used;
            DWORD out = short_block_samples(f, rest) * 2 * ch;
            if (rest && out <= h->cbDstLength - written) {
                decode_block(s, h->pbSrc + used, rest, s->pcm);
                memcpy(h->pbDst + written, s->pcm, out);
                used += rest;
                written += out;
            }
        }
    }
    h->cbSrcLengthUsed = used;
    h->cbDstLengthUsed = written;
    return MMSYSERR_NOERROR;
}

} // namespace

extern "C" LRESULT ms_adpcm_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                                        LPARAM lParam2) {
    (void)dwDriverId;
    (void)hdrvr;
    switch (uMsg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_CLOSE:
        return 1;
    case DRV_OPEN:
        return (LRESULT)kInstance;
    case ACMDM_DRIVER_DETAILS:
        return driver_details((LPACMDRIVERDETAILSA)lParam1);
    case ACMDM_FORMAT_MAX_SIZE:
        *(LPDWORD)lParam1 = kStandardSize;
        return MMSYSERR_NOERROR;
    case ACMDM_FORMAT_LIST:
        return format_list((LPACMDRVFORMATLIST)lParam1);
    case ACMDM_FORMAT_SUGGEST:
        return format_suggest((LPACMDRVFORMATSUGGEST)lParam1);
    case ACMDM_STREAM_OPEN:
        return stream_open((LPACMDRVSTREAMINSTANCE)lParam1);
    case ACMDM_STREAM_CLOSE: {
        LPACMDRVSTREAMINSTANCE si = (LPACMDRVSTREAMINSTANCE)lParam1;
        free_stream((MsStream *)si->dwDriver);
        si->dwDriver = 0;
        return MMSYSERR_NOERROR;
    }
    case ACMDM_STREAM_SIZE:
        return stream_size((LPACMDRVSTREAMINSTANCE)lParam1, (LPACMDRVSTREAMSIZE)lParam2);
    case ACMDM_STREAM_CONVERT:
        return stream_convert((LPACMDRVSTREAMINSTANCE)lParam1, (LPACMDRVSTREAMHEADER)lParam2);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
