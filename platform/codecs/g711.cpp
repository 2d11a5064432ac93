/* The G.711 driver: A-law (WAVE_FORMAT_ALAW) and mu-law (WAVE_FORMAT_MULAW), 8 bits per sample,
 * to and from 16-bit PCM of the same channels and rate, with the segment algorithms of the
 * G.711 recommendation (the 16-bit sample's low bits below the 13-bit A-law and 14-bit mu-law
 * range are dropped when encoding). */
#include <stdlib.h>

#include "builtin_codecs.h"
#include "byte_order.h"
#include "codec_util.h"

namespace {

// Converts audio between 16-bit PCM and the two 8-bit G.711 laws by table lookup. The arithmetic
// coders run just to fill one shared set of tables, which stream_open builds before a stream
// converts. Format listing and suggestion offer the opposite side of a format with the same
// channels and rate. stream_open stores the law and direction in dwDriver, and stream_size and
// stream_convert read them back, so both work without allocated stream state.
const short seg_aend[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
// Segment ends for mu-law magnitudes with the bias already added.
const short seg_uend[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// Returns the first segment whose upper end is not below val, so the table must ascend; 8 means
// val lies beyond the last end.
int segment(int val, const short *table)
{
    for (int i = 0; i < 8; i++)
        if (val <= table[i])
            return i;
    return 8;
}

// Packs sign, 3-bit segment and 4-bit step, then inverts alternate bits through the mask. For
// 1000: 1000 >> 3 = 125, segment 2, step (125 >> 2) & 15 = 15, giving 0x2F ^ 0xD5 = 0xFA.
BYTE linear_to_alaw(int pcm)
{
    int mask;
    pcm >>= 3;
    if (pcm >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Maps -1..-4096 onto 0..4095, so the most negative sample still fits the last segment.
        pcm = -pcm - 1;
    }
    int seg = segment(pcm, seg_aend);
    if (seg >= 8)
        return (BYTE)(0x7F ^ mask);
    int aval = seg << 4;
    // Segments 0 and 1 share one step size, hence the same shift by 1.
    aval |= seg < 2 ? (pcm >> 1) & 0xF : (pcm >> seg) & 0xF;
    return (BYTE)(aval ^ mask);
}

// Returns the middle of the coded step: 0xFA ^ 0x55 = 0xAF, so t = 240 + 0x108 = 504, doubled for
// segment 2 to 1008. No code yields zero; the smallest results are 8 and -8.
int alaw_to_linear(BYTE a)
{
    a ^= 0x55;
    int t = (a & 0xF) << 4;
    int seg = (a & 0x70) >> 4;
    switch (seg) {
    case 0:
        t += 8;
        break;
    case 1:
        t += 0x108;
        break;
    default:
        t += 0x108;
        t <<= seg - 1;
    }
    return (a & 0x80) ? t : -t;
}

const int ulaw_bias = 0x84;
const int ulaw_clip = 8159;

// For 1000: 1000 >> 2 = 250, plus 33 is 283, segment 3, step (283 >> 4) & 15 = 1, giving 0x31 ^
// 0xFF = 0xCE.
BYTE linear_to_ulaw(int pcm)
{
    int mask;
    pcm >>= 2;
    if (pcm < 0) {
        pcm = -pcm;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (pcm > ulaw_clip)
        pcm = ulaw_clip;
    // The bias is scaled to the 14-bit range (0x84 >> 2 = 33). A clipped 8159 becomes 8192, one
    // past the last end, and takes the segment 8 exit below with the same code as 8158.
    pcm += ulaw_bias >> 2;
    int seg = segment(pcm, seg_uend);
    if (seg >= 8)
        return (BYTE)(0x7F ^ mask);
    int uval = (seg << 4) | ((pcm >> (seg + 1)) & 0xF);
    return (BYTE)(uval ^ mask);
}

// Undoes the inversion, rebuilds the biased magnitude and subtracts the bias: 0xCE gives 0x31, (8
// + 132) << 3 = 1120, result 988.
int ulaw_to_linear(BYTE u)
{
    u = (BYTE)~u;
    int t = ((u & 0xF) << 3) + ulaw_bias;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? (ulaw_bias - t) : (t - ulaw_bias);
}

/* Tables built once: 256 decoded values per law and the encoding of every 16-bit value. */
struct G711Tables {
    int16_t alaw_dec[256];
    int16_t ulaw_dec[256];
    BYTE alaw_enc[65536];
    BYTE ulaw_enc[65536];
    G711Tables()
    {
        for (int i = 0; i < 256; i++) {
            alaw_dec[i] = (int16_t)alaw_to_linear((BYTE)i);
            ulaw_dec[i] = (int16_t)ulaw_to_linear((BYTE)i);
        }
        // v is an int because a 16-bit counter could not get past 32767. The cast makes the
        // sample's unsigned bit pattern the index, so -1 lands at 65535.
        for (int v = -32768; v < 32768; v++) {
            alaw_enc[(uint16_t)v] = linear_to_alaw(v);
            ulaw_enc[(uint16_t)v] = linear_to_ulaw(v);
        }
    }
};

const G711Tables &tables()
{
    // Built on the first call; C++ guarantees a single initialization even when threads race here.
    static const G711Tables t;
    return t;
}

const DWORD g711_support = ACMDRIVERDETAILS_SUPPORTF_CODEC;

bool is_law_tag(unsigned tag) { return tag == WAVE_FORMAT_ALAW || tag == WAVE_FORMAT_MULAW; }

/* A valid A-law or mu-law record: 8 bits, one byte per channel. */
bool law_format_ok(const WAVEFORMATEX *wfx, DWORD cbwfx)
{
    // The size test comes first so that no field of a too short record is read.
    return cbwfx >= sizeof(WAVEFORMATEX) && is_law_tag(wfx->wFormatTag) &&
           wfx->wBitsPerSample == 8 && wfx->nBlockAlign == wfx->nChannels &&
           codec_channels_rate_ok(wfx->nChannels, wfx->nSamplesPerSec, wfx->nBlockAlign);
}

MMRESULT write_format(unsigned tag, unsigned channels, DWORD rate, LPWAVEFORMATEX out, DWORD cb)
{
    if (cb < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    if (tag == WAVE_FORMAT_PCM)
        codec_set_pcm(out, channels, rate, 16);
    else
        codec_set_format(out, tag, channels, rate, 8, channels);
    return MMSYSERR_NOERROR;
}

MMRESULT format_list(const CodecDriver *, LPACMDRVFORMATLIST fl)
{
    const WAVEFORMATEX *ref = fl->pwfxSrc;
    unsigned list[2];
    size_t n = 0;
    if (codec_is_pcm16(ref)) {
        if (!codec_channels_rate_ok(ref->nChannels, ref->nSamplesPerSec, ref->nChannels))
            return ACMERR_NOTPOSSIBLE;
        if (fl->dwFormatTag == WAVE_FORMAT_UNKNOWN || fl->dwFormatTag == WAVE_FORMAT_ALAW)
            list[n++] = WAVE_FORMAT_ALAW;
        if (fl->dwFormatTag == WAVE_FORMAT_UNKNOWN || fl->dwFormatTag == WAVE_FORMAT_MULAW)
            list[n++] = WAVE_FORMAT_MULAW;
    } else if (law_format_ok(ref, fl->cbwfxSrc)) {
        if (fl->dwFormatTag == WAVE_FORMAT_UNKNOWN || fl->dwFormatTag == WAVE_FORMAT_PCM)
            list[n++] = WAVE_FORMAT_PCM;
    }
    // For PCM with no tag filter, index 0 is A-law, 1 is mu-law, and 2 ends the enumeration. An
    // unsupported source leaves n at 0, so every index is refused.
    if (fl->dwIndex >= n)
        return ACMERR_NOTPOSSIBLE;
    MMRESULT r =
        write_format(list[fl->dwIndex], ref->nChannels, ref->nSamplesPerSec, fl->pwfx, fl->cbwfx);
    if (r == MMSYSERR_NOERROR)
        fl->fdwSupport = g711_support;
    return r;
}

MMRESULT format_suggest(const CodecDriver *, LPACMDRVFORMATSUGGEST fs)
{
    const WAVEFORMATEX *src = fs->pwfxSrc;
    const WAVEFORMATEX *want = fs->pwfxDst;
    DWORD f = fs->fdwSuggest;
    unsigned tag, bits;
    if (law_format_ok(src, fs->cbwfxSrc)) {
        tag = WAVE_FORMAT_PCM;
        bits = 16;
    } else if (codec_is_pcm16(src) && (f & ACM_FORMATSUGGESTF_WFORMATTAG) &&
               is_law_tag(want->wFormatTag)) {
        /* 16-bit PCM has a law suggestion only when the law is asked for */
        tag = want->wFormatTag;
        bits = 8;
    } else {
        return ACMERR_NOTPOSSIBLE;
    }
    // want and the output are the same record, so the requested fields must be checked before
    // write_format overwrites them.
    if (!codec_suggestion_keeps(f, want, tag, src->nChannels, src->nSamplesPerSec, bits))
        return ACMERR_NOTPOSSIBLE;
    // Two bytes per channel is the PCM side's block, the larger of the two, so its byte rate is
    // the one to check in either direction.
    if (!codec_channels_rate_ok(src->nChannels, src->nSamplesPerSec, src->nChannels * 2u))
        return ACMERR_NOTPOSSIBLE;
    return write_format(tag, src->nChannels, src->nSamplesPerSec, fs->pwfxDst, fs->cbwfxDst);
}

/* dwDriver of a stream: the law's tag, with this bit set when decoding. */
const DWORD_PTR decode_bit = 0x10000;

MMRESULT stream_open(const CodecDriver *, LPACMDRVSTREAMINSTANCE si)
{
    const WAVEFORMATEX *src = si->pwfxSrc, *dst = si->pwfxDst;
    DWORD_PTR mode;
    // No record length comes with the open request, so it is derived from the record. A PCM source
    // gives 16, which law_format_ok rejects on size.
    if (law_format_ok(src, codec_format_bytes(src)) && codec_is_pcm16(dst))
        mode = src->wFormatTag | decode_bit;
    else if (codec_is_pcm16(src) && law_format_ok(dst, codec_format_bytes(dst)))
        mode = dst->wFormatTag;
    else
        return ACMERR_NOTPOSSIBLE;
    if (src->nChannels != dst->nChannels || src->nSamplesPerSec != dst->nSamplesPerSec)
        return ACMERR_NOTPOSSIBLE;
    // A query just asks whether the conversion is possible, so dwDriver stays untouched.
    if (!(si->fdwOpen & ACM_STREAMOPENF_QUERY))
        si->dwDriver = mode;
    // Pays for building the tables at open instead of during the first conversion.
    tables();
    return MMSYSERR_NOERROR;
}

MMRESULT stream_convert(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMHEADER h)
{
    const G711Tables &t = tables();
    unsigned channels = si->pwfxSrc->nChannels;
    bool decode = (si->dwDriver & decode_bit) != 0;
    bool alaw = (si->dwDriver & 0xFFFF) == WAVE_FORMAT_ALAW;
    // Source and destination bytes per frame: stereo decoding turns 2 bytes into 4, encoding 4
    // into 2. stream_size must use the same pair.
    unsigned sa = decode ? channels : channels * 2, da = decode ? channels * 2 : channels;
    DWORD frames = codec_frames_to_convert(h, sa, da);
    DWORD samples = frames * channels;
    const BYTE *in = h->pbSrc;
    BYTE *out = h->pbDst;
    if (decode) {
        const int16_t *dec = alaw ? t.alaw_dec : t.ulaw_dec;
        for (DWORD i = 0; i < samples; i++)
            put_le16(out + 2 * i, (uint16_t)dec[in[i]]);
    } else {
        const BYTE *enc = alaw ? t.alaw_enc : t.ulaw_enc;
        for (DWORD i = 0; i < samples; i++)
            out[i] = enc[get_le16(in + 2 * i)];
    }
    // Runs even for zero frames, so the used counts are still set.
    codec_frames_done(h, frames, sa, da);
    return MMSYSERR_NOERROR;
}

MMRESULT stream_size(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMSIZE sz)
{
    unsigned ch = si->pwfxSrc->nChannels;
    bool decode = (si->dwDriver & decode_bit) != 0;
    return codec_frames_size(sz, decode ? ch : ch * 2, decode ? ch * 2 : ch);
}

/* A stream's mode lives in dwDriver itself: nothing to release at close. */
const CodecDriverOps g711_ops = {format_list, format_suggest, stream_open,
                                 nullptr,     stream_size,    stream_convert};
// The three tags are PCM, A-law and mu-law. The block pointer is null because these handlers
// replace codec_block_ops.
const CodecDriver g711_driver = {
    1,         g711_support, 3, "G.711", "G.711 A-law and mu-law codec", sizeof(WAVEFORMATEX),
    &g711_ops, nullptr};

} // namespace

CODEC_DRIVER_PROC(g711_driver_proc, g711_driver)
