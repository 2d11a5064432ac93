#include "codec_util.h"

#include <stdio.h>

static const BYTE subformat_tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

unsigned codec_subformat_tag(const WAVEFORMATEXTENSIBLE *ext)
{
    GUID g;
    memcpy(&g, &ext->SubFormat, sizeof g);
    if (g.Data1 > 0xFFFFu || g.Data2 != 0x0000 || g.Data3 != 0x0010 ||
        memcmp(g.Data4, subformat_tail, 8) != 0)
        return 0;
    return (unsigned)g.Data1;
}

void codec_set_subformat(WAVEFORMATEXTENSIBLE *ext, unsigned tag)
{
    GUID g;
    g.Data1 = tag;
    g.Data2 = 0x0000;
    g.Data3 = 0x0010;
    memcpy(g.Data4, subformat_tail, 8);
    memcpy(&ext->SubFormat, &g, sizeof g);
}

DWORD codec_default_channel_mask(unsigned channels)
{
    switch (channels) {
    case 1: return 0x4;   /* front centre */
    case 2: return 0x3;   /* front left, right */
    case 3: return 0x7;
    case 4: return 0x33;  /* front pair, back pair */
    case 5: return 0x37;
    case 6: return 0x3F;  /* 5.1 */
    case 7: return 0x13F;
    case 8: return 0x63F; /* 7.1 */
    default: return 0;
    }
}

int codec_channels_rate_ok(unsigned channels, DWORD rate, unsigned block_align)
{
    return channels >= 1 && channels <= CODEC_MAX_CHANNELS && rate != 0 && block_align != 0 &&
           (uint64_t)rate * block_align <= 0xFFFFFFFFull;
}

void codec_set_format(WAVEFORMATEX *wfx, unsigned tag, unsigned channels, DWORD rate,
                      unsigned bits, unsigned block_align)
{
    wfx->wFormatTag = (WORD)tag;
    wfx->nChannels = (WORD)channels;
    wfx->nSamplesPerSec = rate;
    wfx->nAvgBytesPerSec = rate * block_align;
    wfx->nBlockAlign = (WORD)block_align;
    wfx->wBitsPerSample = (WORD)bits;
    wfx->cbSize = 0;
}

int codec_pcm_layout(const WAVEFORMATEX *wfx, DWORD cbwfx, CodecPcmLayout *out)
{
    if (!wfx || cbwfx < 16)
        return 0;
    CodecPcmLayout l;
    l.channels = wfx->nChannels;
    l.rate = wfx->nSamplesPerSec;
    l.container_bits = wfx->wBitsPerSample;
    l.valid_bits = l.container_bits;
    switch (wfx->wFormatTag) {
    case WAVE_FORMAT_PCM:
        l.is_float = 0;
        break;
    case WAVE_FORMAT_IEEE_FLOAT:
        l.is_float = 1;
        break;
    case WAVE_FORMAT_EXTENSIBLE: {
        if (cbwfx < sizeof(WAVEFORMATEXTENSIBLE) ||
            wfx->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return 0;
        const WAVEFORMATEXTENSIBLE *ext = (const WAVEFORMATEXTENSIBLE *)wfx;
        unsigned sub = codec_subformat_tag(ext);
        if (sub == WAVE_FORMAT_PCM)
            l.is_float = 0;
        else if (sub == WAVE_FORMAT_IEEE_FLOAT)
            l.is_float = 1;
        else
            return 0;
        unsigned valid = ext->Samples.wValidBitsPerSample;
        if (valid != 0)
            l.valid_bits = valid; /* 0 is written by some tools for "all of the container" */
        break;
    }
    default:
        return 0;
    }
    if (l.is_float) {
        if (l.container_bits != 32 && l.container_bits != 64)
            return 0;
    } else if (l.container_bits != 8 && l.container_bits != 16 && l.container_bits != 24 &&
               l.container_bits != 32) {
        return 0;
    }
    if (l.valid_bits > l.container_bits)
        return 0;
    l.block_align = l.channels * (l.container_bits / 8);
    if (wfx->nBlockAlign != l.block_align || !codec_channels_rate_ok(l.channels, l.rate, l.block_align))
        return 0;
    *out = l;
    return 1;
}

int codec_is_pcm16(const WAVEFORMATEX *wfx)
{
    CodecPcmLayout l;
    return wfx->wFormatTag == WAVE_FORMAT_PCM && codec_pcm_layout(wfx, 16, &l) &&
           l.container_bits == 16;
}

void codec_fill_details(LPACMDRIVERDETAILSA padd, DWORD support, DWORD format_tags,
                        const char *short_name, const char *long_name)
{
    DWORD cb = padd->cbStruct;
    memset(padd, 0, sizeof *padd);
    padd->cbStruct = cb;
    padd->fdwSupport = support;
    padd->cFormatTags = format_tags;
    snprintf(padd->szShortName, sizeof padd->szShortName, "%s", short_name);
    snprintf(padd->szLongName, sizeof padd->szLongName, "%s", long_name);
}

DWORD codec_frames_to_convert(const ACMDRVSTREAMHEADER *h, unsigned src_align, unsigned dst_align)
{
    DWORD by_src = h->cbSrcLength / src_align;
    DWORD by_dst = h->cbDstLength / dst_align;
    return by_src < by_dst ? by_src : by_dst;
}

void codec_frames_done(LPACMDRVSTREAMHEADER h, DWORD frames, unsigned src_align,
                       unsigned dst_align)
{
    h->cbSrcLengthUsed = frames * src_align;
    h->cbDstLengthUsed = frames * dst_align;
    if ((h->fdwConvert & ACM_STREAMCONVERTF_END) && frames == h->cbSrcLength / src_align)
        h->cbSrcLengthUsed = h->cbSrcLength;
}

MMRESULT codec_frames_size(LPACMDRVSTREAMSIZE sz, unsigned src_align, unsigned dst_align)
{
    if (sz->fdwSize == ACM_STREAMSIZEF_SOURCE) {
        uint64_t n = (uint64_t)(sz->cbSrcLength / src_align) * dst_align;
        if (n > 0xFFFFFFFFull)
            return ACMERR_NOTPOSSIBLE;
        sz->cbDstLength = (DWORD)n;
    } else {
        uint64_t n = (uint64_t)(sz->cbDstLength / dst_align) * src_align;
        if (n > 0xFFFFFFFFull)
            return ACMERR_NOTPOSSIBLE;
        sz->cbSrcLength = (DWORD)n;
    }
    return MMSYSERR_NOERROR;
}
