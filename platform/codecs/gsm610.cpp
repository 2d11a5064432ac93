/* The GSM 6.10 driver: WAVE_FORMAT_GSM610 (mono, the WAV packing of two 160-sample frames in
 * one 65-byte block of 320 samples) to and from 16-bit PCM of the same rate, through libgsm.
 *
 * libgsm packs the WAV way with GSM_OPT_WAV49: of a block's two frames the first takes 32 bytes
 * and half of the 33rd, the second the rest. Encoding calls gsm_encode for the samples 0..159
 * into the block's start and for 160..319 at byte 32; decoding calls gsm_decode on the block's
 * start and at byte 33. libgsm alternates between the two frame positions by itself; the
 * position is set back to the first at every block so that a block always decodes the same.
 */
#include "acmdrv.h"

#include <gsm.h>
#include <new>
#include <stdint.h>
#include <string.h>

namespace {

const DWORD kMinRate = 1;
const DWORD kMaxRate = 384000;
const DWORD kInstance = 0x0031AD;
const unsigned kBlockAlign = 65;
const unsigned kSamplesPerBlock = 320;
const unsigned kFrameSamples = 160;
const unsigned kFirstFrameBytes = 33; /* bytes that hold the first frame entirely */
const DWORD kPcmBlock = kSamplesPerBlock * 2;

struct GsmStream {
    bool encode;
    DWORD rate;
    gsm handle;
};

bool is_pcm16_mono(LPCWAVEFORMATEX f, DWORD rate) {
    return f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 && f->nChannels == 1 &&
           f->nSamplesPerSec == rate && f->nBlockAlign == 2;
}

bool is_plain_pcm16_mono(LPCWAVEFORMATEX f) {
    return f->nSamplesPerSec >= kMinRate && f->nSamplesPerSec <= kMaxRate &&
           is_pcm16_mono(f, f->nSamplesPerSec);
}

/* Checks a GSM 6.10 format record (cb: bytes available, 0 when unknown). */
bool is_gsm_format(LPCWAVEFORMATEX f, DWORD cb) {
    if (cb != 0 && cb < sizeof(GSM610WAVEFORMAT)) return false;
    if (f->wFormatTag != WAVE_FORMAT_GSM610 || f->cbSize < 2) return false;
    return f->nChannels == 1 && f->nSamplesPerSec >= kMinRate && f->nSamplesPerSec <= kMaxRate &&
           f->nBlockAlign == kBlockAlign &&
           ((const GSM610WAVEFORMAT *)f)->wSamplesPerBlock == kSamplesPerBlock;
}

void make_gsm_format(GSM610WAVEFORMAT *w, DWORD rate) {
    memset(w, 0, sizeof(*w));
    w->wfx.wFormatTag = WAVE_FORMAT_GSM610;
    w->wfx.nChannels = 1;
    w->wfx.nSamplesPerSec = rate;
    w->wfx.nAvgBytesPerSec = (DWORD)(((uint64_t)rate * kBlockAlign + kSamplesPerBlock / 2) / kSamplesPerBlock);
    w->wfx.nBlockAlign = kBlockAlign;
    w->wfx.wBitsPerSample = 0;
    w->wfx.cbSize = 2;
    w->wSamplesPerBlock = kSamplesPerBlock;
}

void make_pcm16(LPWAVEFORMATEX w, DWORD cb, DWORD rate) {
    WAVEFORMATEX p;
    memset(&p, 0, sizeof(p));
    p.wFormatTag = WAVE_FORMAT_PCM;
    p.nChannels = 1;
    p.nSamplesPerSec = rate;
    p.nBlockAlign = 2;
    p.nAvgBytesPerSec = rate * 2;
    p.wBitsPerSample = 16;
    memcpy(w, &p, cb < sizeof(p) ? cb : sizeof(p));
}

void first_frame_position(gsm g) {
    int zero = 0;
    gsm_option(g, GSM_OPT_FRAME_INDEX, &zero);
}

void encode_block(gsm g, const BYTE *pcm, BYTE *out) {
    gsm_signal s[kSamplesPerBlock];
    memcpy(s, pcm, sizeof(s));
    first_frame_position(g);
    gsm_encode(g, s, out);
    gsm_encode(g, s + kFrameSamples, out + 32);
}

/* Decodes the frames of a block of `bytes` bytes (a whole block, or the first frame of a short
 * one); returns the samples written. */
unsigned decode_block(gsm g, const BYTE *in, DWORD bytes, BYTE *pcm) {
    gsm_byte b[kBlockAlign];
    gsm_signal s[kSamplesPerBlock];
    memset(b, 0, sizeof(b));
    memcpy(b, in, bytes < kBlockAlign ? bytes : kBlockAlign);
    memset(s, 0, sizeof(s));
    unsigned n = bytes >= kBlockAlign ? kSamplesPerBlock : (bytes >= kFirstFrameBytes ? kFrameSamples : 0);
    first_frame_position(g);
    if (n) gsm_decode(g, b, s);
    if (n == kSamplesPerBlock) gsm_decode(g, b + kFirstFrameBytes, s + kFrameSamples);
    memcpy(pcm, s, n * 2);
    return n;
}

MMRESULT driver_details(LPACMDRIVERDETAILSA d) {
    ACMDRIVERDETAILSA t;
    memset(&t, 0, sizeof(t));
    t.cbStruct = d->cbStruct < sizeof(t) ? d->cbStruct : (DWORD)sizeof(t);
    t.fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    t.cFormatTags = 2;
    strcpy(t.szShortName, "GSM 6.10");
    strcpy(t.szLongName, "GSM 6.10 to and from 16-bit PCM");
    memcpy(d, &t, t.cbStruct);
    return MMSYSERR_NOERROR;
}

MMRESULT format_list(LPACMDRVFORMATLIST l) {
    LPCWAVEFORMATEX src = l->pwfxSrc;
    if (l->cbwfxSrc < 16) return ACMERR_NOTPOSSIBLE;
    if (is_plain_pcm16_mono(src) && (l->dwFormatTag == WAVE_FORMAT_GSM610 || l->dwFormatTag == WAVE_FORMAT_UNKNOWN)) {
        if (l->dwIndex != 0) return ACMERR_NOTPOSSIBLE;
        if (l->cbwfx < sizeof(GSM610WAVEFORMAT)) return MMSYSERR_INVALPARAM;
        GSM610WAVEFORMAT w;
        make_gsm_format(&w, src->nSamplesPerSec);
        memcpy(l->pwfx, &w, sizeof(w));
        l->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    if (is_gsm_format(src, l->cbwfxSrc) && (l->dwFormatTag == WAVE_FORMAT_PCM || l->dwFormatTag == WAVE_FORMAT_UNKNOWN)) {
        if (l->dwIndex != 0) return ACMERR_NOTPOSSIBLE;
        if (l->cbwfx < 16) return MMSYSERR_INVALPARAM;
        make_pcm16(l->pwfx, l->cbwfx, src->nSamplesPerSec);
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
    if (is_gsm_format(src, s->cbwfxSrc)) {
        if ((fixed & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->wFormatTag != WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NCHANNELS) && dst->nChannels != 1) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst->nSamplesPerSec != src->nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst->wBitsPerSample != 16) return ACMERR_NOTPOSSIBLE;
        if (s->cbwfxDst < 16) return MMSYSERR_INVALPARAM;
        make_pcm16(dst, s->cbwfxDst, src->nSamplesPerSec);
        return MMSYSERR_NOERROR;
    }
    /* PCM to this tag only when the caller asks for the tag. */
    if (is_plain_pcm16_mono(src) && (fixed & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->wFormatTag == WAVE_FORMAT_GSM610) {
        if ((fixed & ACM_FORMATSUGGESTF_NCHANNELS) && dst->nChannels != 1) return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst->nSamplesPerSec != src->nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst->wBitsPerSample != 0) return ACMERR_NOTPOSSIBLE;
        if (s->cbwfxDst < sizeof(GSM610WAVEFORMAT)) return MMSYSERR_INVALPARAM;
        GSM610WAVEFORMAT w;
        make_gsm_format(&w, src->nSamplesPerSec);
        memcpy(dst, &w, sizeof(w));
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

MMRESULT stream_open(LPACMDRVSTREAMINSTANCE si) {
    bool encode;
    DWORD rate;
    if (is_gsm_format(si->pwfxSrc, 0) && is_pcm16_mono(si->pwfxDst, si->pwfxSrc->nSamplesPerSec)) {
        encode = false;
        rate = si->pwfxSrc->nSamplesPerSec;
    } else if (is_gsm_format(si->pwfxDst, 0) && is_pcm16_mono(si->pwfxSrc, si->pwfxDst->nSamplesPerSec)) {
        encode = true;
        rate = si->pwfxDst->nSamplesPerSec;
    } else {
        return ACMERR_NOTPOSSIBLE;
    }
    if (si->fdwOpen & ACM_STREAMOPENF_QUERY) return MMSYSERR_NOERROR;
    GsmStream *s = new (std::nothrow) GsmStream();
    if (!s) return MMSYSERR_NOMEM;
    s->encode = encode;
    s->rate = rate;
    s->handle = gsm_create();
    if (!s->handle) {
        delete s;
        return MMSYSERR_NOMEM;
    }
    int one = 1;
    gsm_option(s->handle, GSM_OPT_WAV49, &one);
    si->dwDriver = (DWORD_PTR)s;
    return MMSYSERR_NOERROR;
}

MMRESULT stream_size(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMSIZE sz) {
    GsmStream *s = (GsmStream *)si->dwDriver;
    uint64_t r;
    if ((sz->fdwSize & ACM_STREAMSIZEF_DESTINATION) == 0) {
        DWORD cb = sz->cbSrcLength;
        if (s->encode) {
            r = (uint64_t)((cb / 2 + kSamplesPerBlock - 1) / kSamplesPerBlock) * kBlockAlign;
        } else {
            DWORD rest = cb % kBlockAlign;
            r = (uint64_t)(cb / kBlockAlign) * kPcmBlock + (rest >= kFirstFrameBytes ? kFrameSamples * 2 : 0);
        }
        if (r == 0 || r > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
        sz->cbDstLength = (DWORD)r;
    } else {
        DWORD cb = sz->cbDstLength;
        r = s->encode ? (uint64_t)(cb / kBlockAlign) * kPcmBlock : (uint64_t)(cb / kPcmBlock) * kBlockAlign;
        if (r == 0 || r > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
        sz->cbSrcLength = (DWORD)r;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT stream_convert(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMHEADER h) {
    GsmStream *s = (GsmStream *)si->dwDriver;
    bool end = (h->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    DWORD used = 0, written = 0;
    if (s->encode) {
        DWORD blocks = h->cbSrcLength / kPcmBlock;
        DWORD room = h->cbDstLength / kBlockAlign;
        if (blocks > room) blocks = room;
        for (DWORD b = 0; b < blocks; b++) {
            encode_block(s->handle, h->pbSrc + used, h->pbDst + written);
            used += kPcmBlock;
            written += kBlockAlign;
        }
        if (end && blocks == h->cbSrcLength / kPcmBlock) {
            DWORD rest = h->cbSrcLength - used;
            /* The last block is padded with silence; a trailing odd byte is dropped. */
            if (rest >= 2 && h->cbDstLength - written >= kBlockAlign) {
                BYTE pcm[kPcmBlock];
                memset(pcm, 0, sizeof(pcm));
                memcpy(pcm, h->pbSrc + used, rest & ~1u);
                encode_block(s->handle, pcm, h->pbDst + written);
                used += rest;
                written += kBlockAlign;
            } else if (rest < 2) {
                used += rest;
            }
        }
    } else {
        DWORD blocks = h->cbSrcLength / kBlockAlign;
        DWORD room = h->cbDstLength / kPcmBlock;
        if (blocks > room) blocks = room;
        for (DWORD b = 0; b < blocks; b++) {
            BYTE pcm[kPcmBlock];
            decode_block(s->handle, h->pbSrc + used, kBlockAlign, pcm);
            memcpy(h->pbDst + written, pcm, kPcmBlock);
            used += kBlockAlign;
            written += kPcmBlock;
        }
        if (end && blocks == h->cbSrcLength / kBlockAlign) {
            DWORD rest = h->cbSrcLength - used;
            DWORD out = rest >= kFirstFrameBytes ? kFrameSamples * 2 : 0;
            if (rest && out <= h->cbDstLength - written) {
                BYTE pcm[kPcmBlock];
                decode_block(s->handle, h->pbSrc + used, rest, pcm);
                memcpy(h->pbDst + written, pcm, out);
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

extern "C" LRESULT gsm610_driver_proc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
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
        *(LPDWORD)lParam1 = sizeof(GSM610WAVEFORMAT);
        return MMSYSERR_NOERROR;
    case ACMDM_FORMAT_LIST:
        return format_list((LPACMDRVFORMATLIST)lParam1);
    case ACMDM_FORMAT_SUGGEST:
        return format_suggest((LPACMDRVFORMATSUGGEST)lParam1);
    case ACMDM_STREAM_OPEN:
        return stream_open((LPACMDRVSTREAMINSTANCE)lParam1);
    case ACMDM_STREAM_CLOSE: {
        LPACMDRVSTREAMINSTANCE si = (LPACMDRVSTREAMINSTANCE)lParam1;
        GsmStream *s = (GsmStream *)si->dwDriver;
        if (s) {
            gsm_destroy(s->handle);
            delete s;
        }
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
