/* The PCM driver: 8-bit unsigned, 16, 24 and 32-bit signed PCM, IEEE float of 32 and 64 bits and
 * WAVE_FORMAT_EXTENSIBLE with a PCM or float sub-format, each to and from 16-bit PCM of the same
 * channels and rate.
 *
 * Widening 16-bit samples is exact (left-justified in the wider container). Narrowing integer
 * samples truncates: the bits below the target's width are dropped (an arithmetic shift, so
 * values round toward minus infinity), and bits below an extensible format's valid width are
 * cleared. Float samples scale by 32768: 16-bit to float is exact, float to 16-bit rounds to
 * the nearest value and clips to the 16-bit range (NaN becomes 0). So 16 -> 24/32/float -> 16
 * returns the very same bytes.
 */
#include <math.h>
#include <stdlib.h>

#include "builtin_codecs.h"
#include "byte_order.h"
#include "codec_util.h"

namespace {

struct PcmStream {
    CodecPcmLayout src;
    CodecPcmLayout dst;
};

/* One candidate of the listing for a 16-bit PCM reference. */
struct PcmTarget {
    unsigned tag; /* WAVE_FORMAT_PCM, _IEEE_FLOAT or _EXTENSIBLE */
    unsigned sub; /* sub-format tag of an extensible format */
    unsigned bits;
};

const PcmTarget targets_from_pcm16[] = {
    {WAVE_FORMAT_PCM, 0, 8},
    {WAVE_FORMAT_PCM, 0, 16},
    {WAVE_FORMAT_PCM, 0, 24},
    {WAVE_FORMAT_PCM, 0, 32},
    {WAVE_FORMAT_IEEE_FLOAT, 0, 32},
    {WAVE_FORMAT_IEEE_FLOAT, 0, 64},
    {WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_PCM, 16},
    {WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_PCM, 24},
    {WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_PCM, 32},
    {WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_IEEE_FLOAT, 32},
};
const PcmTarget target_pcm16 = {WAVE_FORMAT_PCM, 0, 16};

const DWORD pcm_support = ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_CONVERTER;

bool is_plain_pcm16(const CodecPcmLayout &l, const WAVEFORMATEX *wfx)
{
    return wfx->wFormatTag == WAVE_FORMAT_PCM && l.container_bits == 16;
}

/* Writes a listed or suggested format; returns the status. */
MMRESULT write_target(const PcmTarget &t, unsigned channels, DWORD rate, LPWAVEFORMATEX out,
                      DWORD cbout)
{
    unsigned block = channels * (t.bits / 8);
    if (!codec_channels_rate_ok(channels, rate, block))
        return ACMERR_NOTPOSSIBLE;
    if (t.tag != WAVE_FORMAT_EXTENSIBLE) {
        if (cbout < sizeof(WAVEFORMATEX))
            return MMSYSERR_INVALPARAM;
        codec_set_format(out, t.tag, channels, rate, t.bits, block);
        return MMSYSERR_NOERROR;
    }
    if (cbout < sizeof(WAVEFORMATEXTENSIBLE))
        return MMSYSERR_INVALPARAM;
    WAVEFORMATEXTENSIBLE ext;
    memset(&ext, 0, sizeof ext);
    codec_set_format(&ext.Format, t.tag, channels, rate, t.bits, block);
    ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    ext.Samples.wValidBitsPerSample = (WORD)t.bits;
    ext.dwChannelMask = codec_default_channel_mask(channels);
    codec_set_subformat(&ext, t.sub);
    memcpy(out, &ext, sizeof ext);
    return MMSYSERR_NOERROR;
}

int16_t float_to_s16(double x)
{
    if (!(x == x))
        return 0;
    x *= 32768.0;
    if (x >= 32767.0)
        return 32767;
    if (x <= -32768.0)
        return -32768;
    return (int16_t)lrint(x);
}

/* Mask that clears the bits of a `container`-bit value below its `valid` most significant ones. */
uint32_t valid_mask(const CodecPcmLayout &l)
{
    unsigned pad = l.container_bits - l.valid_bits;
    return pad >= 32 ? 0 : ~((1u << pad) - 1u);
}

int16_t decode_sample(const BYTE *p, const CodecPcmLayout &l, uint32_t mask)
{
    if (l.is_float) {
        if (l.container_bits == 32) {
            float f;
            memcpy(&f, p, 4); /* little-endian host */
            return float_to_s16(f);
        }
        double d;
        memcpy(&d, p, 8);
        return float_to_s16(d);
    }
    switch (l.container_bits) {
    case 8:
        return (int16_t)(((int)(p[0] & mask) - 128) * 256);
    case 16:
        return (int16_t)(get_le16(p) & mask);
    case 24: {
        int32_t v = (int32_t)(get_le24(p) << 8);
        v = (int32_t)((uint32_t)v & (mask << 8));
        return (int16_t)(v >> 16);
    }
    default: {
        int32_t v = (int32_t)(get_le32(p) & mask);
        return (int16_t)(v >> 16);
    }
    }
}

void encode_sample(int16_t s, BYTE *p, const CodecPcmLayout &l, uint32_t mask)
{
    if (l.is_float) {
        if (l.container_bits == 32) {
            float f = (float)s / 32768.0f;
            memcpy(p, &f, 4);
        } else {
            double d = (double)s / 32768.0;
            memcpy(p, &d, 8);
        }
        return;
    }
    uint32_t u = (uint32_t)(int32_t)s; /* two's complement bits */
    switch (l.container_bits) {
    case 8:
        p[0] = (BYTE)((((s >> 8) + 128) & 0xFF) & mask);
        break;
    case 16:
        put_le16(p, (uint16_t)(u & mask));
        break;
    case 24:
        put_le24(p, (u << 8) & mask);
        break;
    default:
        put_le32(p, (u << 16) & mask);
        break;
    }
}

MMRESULT format_list(const CodecDriver *, LPACMDRVFORMATLIST fl)
{
    CodecPcmLayout ref;
    if (!codec_pcm_layout(fl->pwfxSrc, fl->cbwfxSrc, &ref))
        return ACMERR_NOTPOSSIBLE;
    const PcmTarget *list;
    size_t n;
    if (is_plain_pcm16(ref, fl->pwfxSrc)) {
        list = targets_from_pcm16;
        n = sizeof targets_from_pcm16 / sizeof targets_from_pcm16[0];
    } else {
        list = &target_pcm16;
        n = 1;
    }
    DWORD index = fl->dwIndex;
    for (size_t i = 0; i < n; i++) {
        if (fl->dwFormatTag != WAVE_FORMAT_UNKNOWN && fl->dwFormatTag != list[i].tag)
            continue;
        if (index-- != 0)
            continue;
        MMRESULT r = write_target(list[i], ref.channels, ref.rate, fl->pwfx, fl->cbwfx);
        if (r == MMSYSERR_NOERROR)
            fl->fdwSupport = pcm_support;
        return r;
    }
    return ACMERR_NOTPOSSIBLE;
}

MMRESULT format_suggest(const CodecDriver *, LPACMDRVFORMATSUGGEST fs)
{
    CodecPcmLayout src;
    if (!codec_pcm_layout(fs->pwfxSrc, fs->cbwfxSrc, &src))
        return ACMERR_NOTPOSSIBLE;
    const WAVEFORMATEX *want = fs->pwfxDst;
    DWORD f = fs->fdwSuggest;
    PcmTarget t = target_pcm16;
    if (f & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) {
        unsigned bits = want->wBitsPerSample;
        if (bits != 16) {
            /* only 16-bit PCM converts to the other widths */
            if (!is_plain_pcm16(src, fs->pwfxSrc) || (bits != 8 && bits != 24 && bits != 32))
                return ACMERR_NOTPOSSIBLE;
            t.bits = bits;
        }
    }
    if (!codec_suggestion_keeps(f, want, WAVE_FORMAT_PCM, src.channels, src.rate, t.bits))
        return ACMERR_NOTPOSSIBLE;
    return write_target(t, src.channels, src.rate, fs->pwfxDst, fs->cbwfxDst);
}

MMRESULT stream_open(const CodecDriver *, LPACMDRVSTREAMINSTANCE si)
{
    CodecPcmLayout src, dst;
    if (!codec_pcm_layout(si->pwfxSrc, codec_format_bytes(si->pwfxSrc), &src) ||
        !codec_pcm_layout(si->pwfxDst, codec_format_bytes(si->pwfxDst), &dst))
        return ACMERR_NOTPOSSIBLE;
    if (src.channels != dst.channels || src.rate != dst.rate)
        return ACMERR_NOTPOSSIBLE;
    if (!is_plain_pcm16(src, si->pwfxSrc) && !is_plain_pcm16(dst, si->pwfxDst))
        return ACMERR_NOTPOSSIBLE;
    if (si->fdwOpen & ACM_STREAMOPENF_QUERY)
        return MMSYSERR_NOERROR;
    PcmStream *s = (PcmStream *)malloc(sizeof *s);
    if (!s)
        return MMSYSERR_NOMEM;
    s->src = src;
    s->dst = dst;
    si->dwDriver = (DWORD_PTR)s;
    return MMSYSERR_NOERROR;
}

MMRESULT stream_convert(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMHEADER h)
{
    const PcmStream *s = (const PcmStream *)si->dwDriver;
    unsigned sa = s->src.block_align, da = s->dst.block_align;
    DWORD frames = codec_frames_to_convert(h, sa, da);
    DWORD samples = frames * s->src.channels;
    unsigned sb = s->src.container_bits / 8, db = s->dst.container_bits / 8;
    uint32_t smask = valid_mask(s->src), dmask = valid_mask(s->dst);
    const BYTE *in = h->pbSrc;
    BYTE *out = h->pbDst;
    for (DWORD i = 0; i < samples; i++, in += sb, out += db)
        encode_sample(decode_sample(in, s->src, smask), out, s->dst, dmask);
    codec_frames_done(h, frames, sa, da);
    return MMSYSERR_NOERROR;
}

void stream_close(LPACMDRVSTREAMINSTANCE si) { free((void *)si->dwDriver); }

MMRESULT stream_size(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMSIZE sz)
{
    const PcmStream *s = (const PcmStream *)si->dwDriver;
    return codec_frames_size(sz, s->src.block_align, s->dst.block_align);
}

const CodecDriverOps pcm_ops = {format_list,  format_suggest, stream_open,
                                stream_close, stream_size,    stream_convert};
/* DRV_OPEN answers 1: there is no per-instance state. */
const CodecDriver pcm_driver = {1,
                                pcm_support,
                                3,
                                "PCM",
                                "PCM, IEEE float and extensible PCM converter",
                                sizeof(WAVEFORMATEXTENSIBLE),
                                &pcm_ops,
                                nullptr};

} // namespace

CODEC_DRIVER_PROC(pcm_driver_proc, pcm_driver)
