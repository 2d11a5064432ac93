/* The MPEG Layer-3 codec driver: its DriverProc, the formats it lists and suggests, and the
 * routing of stream messages to the decoder (MPEG Layer-3 to PCM) and the encoder (PCM to
 * MPEG Layer-3). */
#include <stdlib.h>
#include <string.h>

#include "l3codec_internal.h"
#include "l3codec_msg.h"
#include "mpeg_audio.h"
#include "processors.h"

/* ---- format records ------------------------------------------------------------------------ */

int l3_pcm_format_ok(const WAVEFORMATEX *f)
{
    // Formats are checked field by field before their numbers are used: format_list,
    // format_suggest and stream_open pick the conversion direction by which of the two format
    // checks the source passes.
    if (f->wFormatTag != WAVE_FORMAT_PCM)
        return 0;
    if (f->nChannels != 1 && f->nChannels != 2)
        return 0;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16 && f->wBitsPerSample != 24 &&
        f->wBitsPerSample != 32)
        return 0;
    // Samples must be packed with no padding bytes, so stereo 24-bit needs a block of 2 * 24 / 8 =
    // 6 bytes. As channels and width are already limited, a format that passes has a nonzero block
    // size.
    if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8)
        return 0;
    // A version of 0 means the rate is not one the codec handles. nAvgBytesPerSec and cbSize are
    // not looked at.
    return mpeg_version_of_rate(f->nSamplesPerSec) != 0;
}

// Checks tag, channels and rate only. The bit rate is not judged here; stream_open tests it for
// encoding, where it selects the output.
int l3_mp3_format_ok(const WAVEFORMATEX *f)
{
    if (f->wFormatTag != WAVE_FORMAT_MPEGLAYER3)
        return 0;
    if (f->nChannels != 1 && f->nChannels != 2)
        return 0;
    return mpeg_version_of_rate(f->nSamplesPerSec) != 0;
}

// The rate must already have a known MPEG version. Both callers ensure this by passing the source
// through l3_pcm_format_ok first.
static void fill_mp3_format(MPEGLAYER3WAVEFORMAT *m, WORD channels, DWORD rate, int kbps)
{
    int version = mpeg_version_of_rate(rate);
    memset(m, 0, sizeof *m);
    m->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    m->wfx.nChannels = channels;
    m->wfx.nSamplesPerSec = rate;
    // 128 kbit/s becomes 128 * 1000 / 8 = 16000 bytes per second. stream_open reverses this by
    // dividing by 125, so the two must stay in step.
    m->wfx.nAvgBytesPerSec = (DWORD)kbps * 1000u / 8u;
    m->wfx.nBlockAlign = 1;
    m->wfx.wBitsPerSample = 0;
    m->wfx.cbSize = MPEGLAYER3_WFX_EXTRA_BYTES;
    m->wID = MPEGLAYER3_ID_MPEG;
    m->fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
    // The final 0 asks for the frame size without padding, in agreement with
    // MPEGLAYER3_FLAG_PADDING_OFF above.
    m->nBlockSize = (WORD)mpeg_frame_bytes(version, 3, kbps, rate, 0);
    m->nFramesPerBlock = 1;
    // The delay covers the whole round trip, encoder plus decoder, not the encoder alone.
    m->nCodecDelay = MPEG_LAME_ENCODER_DELAY + MPEG_LAYER3_DECODER_DELAY;
}

static void fill_pcm_format(WAVEFORMATEX *f, WORD channels, DWORD rate, WORD bits)
{
    memset(f, 0, sizeof *f);
    f->wFormatTag = WAVE_FORMAT_PCM;
    f->nChannels = channels;
    f->nSamplesPerSec = rate;
    f->wBitsPerSample = bits;
    f->nBlockAlign = (WORD)(channels * bits / 8);
    // Uses nBlockAlign, so it must follow the line that sets it. Stereo 16-bit at 44100 Hz gives a
    // block of 4 and 176400 bytes per second.
    f->nAvgBytesPerSec = rate * f->nBlockAlign;
    f->cbSize = 0;
}

// The order is the order of listing, with 16 bits first, which is also the default in
// format_suggest. A change in length must be matched by the index limit in format_list.
static const WORD pcm_widths[4] = {16, 8, 24, 32};

// Returns one destination format per call for the given source. A caller counts dwIndex up from 0
// until ACMERR_NOTPOSSIBLE marks the end.
static MMRESULT format_list(ACMDRVFORMATLIST *fl)
{
    const WAVEFORMATEX *src = fl->pwfxSrc;
    if (l3_pcm_format_ok(src)) {
        // WAVE_FORMAT_UNKNOWN acts as a wildcard; any other tag must name the opposite side of the
        // conversion.
        if (fl->dwFormatTag != WAVE_FORMAT_MPEGLAYER3 && fl->dwFormatTag != WAVE_FORMAT_UNKNOWN)
            return ACMERR_NOTPOSSIBLE;
        /* The bit rates are listed highest first. */
        int n;
        const int *kbps = mpeg_layer3_bitrates(mpeg_version_of_rate(src->nSamplesPerSec), &n);
        // The index is tested before the buffer size, so running past the end is reported as the
        // end of the list even when the buffer is too small.
        if (fl->dwIndex >= (DWORD)n)
            return ACMERR_NOTPOSSIBLE;
        if (fl->cbwfx < sizeof(MPEGLAYER3WAVEFORMAT))
            return MMSYSERR_INVALPARAM;
        MPEGLAYER3WAVEFORMAT m;
        // The table runs from lowest to highest, so it is read backwards: with 14 entries, index 0
        // takes kbps[13] and index 13 takes kbps[0].
        fill_mp3_format(&m, src->nChannels, src->nSamplesPerSec, kbps[n - 1 - (int)fl->dwIndex]);
        memcpy(fl->pwfx, &m, sizeof m);
        fl->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    if (l3_mp3_format_ok(src)) {
        if (fl->dwFormatTag != WAVE_FORMAT_PCM && fl->dwFormatTag != WAVE_FORMAT_UNKNOWN)
            return ACMERR_NOTPOSSIBLE;
        if (fl->dwIndex >= 4)
            return ACMERR_NOTPOSSIBLE;
        if (fl->cbwfx < sizeof(WAVEFORMATEX))
            return MMSYSERR_INVALPARAM;
        WAVEFORMATEX f;
        // Channels and rate are copied from the source, so only the sample width varies. Mixing to
        // another channel count is offered by format_suggest, not here.
        fill_pcm_format(&f, src->nChannels, src->nSamplesPerSec, pcm_widths[fl->dwIndex]);
        memcpy(fl->pwfx, &f, sizeof f);
        fl->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

static MMRESULT format_suggest(ACMDRVFORMATSUGGEST *fs)
{
    const WAVEFORMATEX *src = fs->pwfxSrc;
    WAVEFORMATEX *dst = fs->pwfxDst;
    // Each flag marks a field of dst that the caller has fixed. A field without its flag is not
    // read, since it may hold anything, and is chosen from the source instead.
    DWORD fixed = fs->fdwSuggest;
    if (l3_mp3_format_ok(src)) {
        if ((fixed & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->wFormatTag != WAVE_FORMAT_PCM)
            return ACMERR_NOTPOSSIBLE;
        WORD channels = src->nChannels;
        if (fixed & ACM_FORMATSUGGESTF_NCHANNELS) {
            if (dst->nChannels != 1 && dst->nChannels != 2)
                return ACMERR_NOTPOSSIBLE;
            // The channel count may differ from the source when decoding; stream_open accepts such
            // a pair too.
            channels = dst->nChannels;
        }
        if ((fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) &&
            dst->nSamplesPerSec != src->nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        WORD bits = 16;
        if (fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) {
            bits = dst->wBitsPerSample;
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
                return ACMERR_NOTPOSSIBLE;
        }
        if (fs->cbwfxDst < sizeof(WAVEFORMATEX))
            return MMSYSERR_INVALPARAM;
        WAVEFORMATEX f;
        fill_pcm_format(&f, channels, src->nSamplesPerSec, bits);
        memcpy(dst, &f, sizeof f);
        return MMSYSERR_NOERROR;
    }
    // For a PCM source the caller has to ask for MPEG Layer-3 by tag. Without that flag the
    // request falls through to ACMERR_NOTPOSSIBLE.
    if (l3_pcm_format_ok(src) && (fixed & ACM_FORMATSUGGESTF_WFORMATTAG) &&
        dst->wFormatTag == WAVE_FORMAT_MPEGLAYER3) {
        if ((fixed & ACM_FORMATSUGGESTF_NCHANNELS) && dst->nChannels != src->nChannels)
            return ACMERR_NOTPOSSIBLE;
        if ((fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) &&
            dst->nSamplesPerSec != src->nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        // A compressed format has no sample width, and fill_mp3_format writes 0, so a fixed width
        // can only be met if it is 0.
        if ((fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst->wBitsPerSample != 0)
            return ACMERR_NOTPOSSIBLE;
        if (fs->cbwfxDst < sizeof(MPEGLAYER3WAVEFORMAT))
            return MMSYSERR_INVALPARAM;
        int version = mpeg_version_of_rate(src->nSamplesPerSec);
        MPEGLAYER3WAVEFORMAT m;
        // The default bit rate falls with the MPEG version: 128, 64 or 32 kbit/s, stored as 16000,
        // 8000 or 4000 bytes per second.
        fill_mp3_format(&m, src->nChannels, src->nSamplesPerSec,
                        version == 1   ? 128
                        : version == 2 ? 64
                                       : 32);
        memcpy(dst, &m, sizeof m);
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

/* ---- streams ------------------------------------------------------------------------------- */

/* dwDriver of a stream points at one of these. */
struct L3Stream {
    // Nonzero for PCM to MPEG Layer-3. It tells which pointer below is set after a successful
    // open; the other stays null, so handlers must test it before using either.
    int encoding;
    L3Decoder *decoder;
    L3Encoder *encoder;
};

static MMRESULT stream_open(L3Instance *inst, ACMDRVSTREAMINSTANCE *si)
{
    // The format pair is fully validated before anything is allocated, so a query and a real open
    // apply the same format rules.
    const WAVEFORMATEX *src = si->pwfxSrc, *dst = si->pwfxDst;
    int encoding;
    if (l3_mp3_format_ok(src) && l3_pcm_format_ok(dst)) {
        /* The decoder works at the stream's own rate; resampling would not be exact. */
        if (dst->nSamplesPerSec != src->nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        encoding = 0;
    } else if (l3_pcm_format_ok(src) && l3_mp3_format_ok(dst)) {
        // Unlike decoding, encoding also requires equal channel counts.
        if (dst->nSamplesPerSec != src->nSamplesPerSec || dst->nChannels != src->nChannels)
            return ACMERR_NOTPOSSIBLE;
        DWORD bytes_per_second = dst->nAvgBytesPerSec;
        // One kbit/s is 125 bytes per second, so 16000 gives 128. The remainder test is needed
        // because division truncates: 16001 would otherwise pass as 128 too.
        if (bytes_per_second % 125u ||
            !mpeg_layer3_bitrate_allowed(mpeg_version_of_rate(dst->nSamplesPerSec),
                                         (int)(bytes_per_second / 125u)))
            return ACMERR_NOTPOSSIBLE;
        encoding = 1;
    } else {
        return ACMERR_NOTPOSSIBLE;
    }
    // A query ends here with no stream created and dwDriver untouched.
    if (si->fdwOpen & ACM_STREAMOPENF_QUERY)
        return MMSYSERR_NOERROR;

    // Zeroed memory matters: stream_close uses the null pointers to decide what to close.
    L3Stream *s = (L3Stream *)calloc(1, sizeof(L3Stream));
    if (!s)
        return MMSYSERR_NOMEM;
    s->encoding = encoding;
    MMRESULT r = encoding ? l3_encoder_open(src, dst, inst, &s->encoder)
                          : l3_decoder_open(src, dst, &s->decoder);
    // Only the wrapper is released here. dwDriver is set solely on success, so a failed open does
    // not publish a pointer to freed memory.
    if (r != MMSYSERR_NOERROR) {
        free(s);
        return r;
    }
    si->dwDriver = (DWORD_PTR)s;
    return MMSYSERR_NOERROR;
}

static MMRESULT stream_close(ACMDRVSTREAMINSTANCE *si)
{
    L3Stream *s = (L3Stream *)si->dwDriver;
    // Closing a stream that has no state counts as success, whereas converting on one is an
    // invalid handle.
    if (!s)
        return MMSYSERR_NOERROR;
    if (s->decoder)
        l3_decoder_close(s->decoder);
    if (s->encoder)
        l3_encoder_close(s->encoder);
    free(s);
    // Clearing the pointer makes a second close do nothing instead of freeing twice.
    si->dwDriver = 0;
    return MMSYSERR_NOERROR;
}

/* Sizes for buffer planning, generous on the side the caller has to provide. */
static MMRESULT stream_size(ACMDRVSTREAMINSTANCE *si, ACMDRVSTREAMSIZE *sz)
{
    // Works from the two formats alone and does not touch dwDriver.
    const WAVEFORMATEX *src = si->pwfxSrc, *dst = si->pwfxDst;
    // Takes the rate from the PCM side, whichever side that is. stream_open requires both rates to
    // be equal, so src's rate serves equally well for min_frame below.
    int version = mpeg_version_of_rate(src->wFormatTag == WAVE_FORMAT_PCM ? src->nSamplesPerSec
                                                                          : dst->nSamplesPerSec);
    uint64_t spf = mpeg_samples_per_frame(version, 3);
    /* The smallest frame a stream of this rate can have: the lowest bit rate, no padding. */
    int nrates;
    const int *kbps = mpeg_layer3_bitrates(version, &nrates);
    uint64_t min_frame = mpeg_frame_bytes(version, 3, kbps[0], src->nSamplesPerSec, 0);
    // Keeps the division by min_frame below from dividing by zero.
    if (min_frame < 1)
        min_frame = 1;
    if (src->wFormatTag == WAVE_FORMAT_MPEGLAYER3) {
        uint64_t frame_out = spf * dst->nBlockAlign;
        if (sz->fdwSize == ACM_STREAMSIZEF_SOURCE) {
            // Assumes the smallest frames, hence the most output, plus one frame for a partial
            // one. At 44100 Hz, 16-bit stereo, a frame decodes to 1152 * 4 = 4608 bytes and
            // min_frame is 104, so 1000 source bytes give (9 + 1) * 4608 = 46080.
            uint64_t v = ((uint64_t)sz->cbSrcLength / min_frame + 1) * frame_out;
            // The 64-bit result is capped, since plain truncation would wrap to a small size.
            sz->cbDstLength = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)v;
        } else {
            // Rounds down to whole frames: with the same formats, 46080 destination bytes give 10
            // * 104 = 1040 source bytes, and less than 4608 gives 0.
            uint64_t v = (sz->cbDstLength / frame_out) * min_frame;
            sz->cbSrcLength = (DWORD)v;
        }
        return MMSYSERR_NOERROR;
    }
    /* Encoding: at most 320 kbit/s frames plus what the encoder holds back. */
    uint64_t block = src->nBlockAlign ? src->nBlockAlign : 1;
    if (sz->fdwSize == ACM_STREAMSIZEF_SOURCE) {
        // Counts whole blocks, one sample for each channel; trailing bytes short of a block are
        // dropped.
        uint64_t samples = sz->cbSrcLength / block;
        uint64_t v = mpeg_encoded_bytes_bound(samples);
        sz->cbDstLength = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)v;
    } else {
        // Goes the other way, from the room for encoded bytes to a number of samples, which the
        // next line turns into PCM bytes.
        uint64_t samples = mpeg_samples_within_encoded_bytes(sz->cbDstLength);
        sz->cbSrcLength = (DWORD)(samples * block);
    }
    return MMSYSERR_NOERROR;
}

static MMRESULT stream_convert(ACMDRVSTREAMINSTANCE *si, ACMDRVSTREAMHEADER *hdr)
{
    L3Stream *s = (L3Stream *)si->dwDriver;
    if (!s)
        return MMSYSERR_INVALHANDLE;
    // The flag selects the only non-null pointer; the header passes through unchanged and the
    // result comes straight from the decoder or encoder.
    return s->encoding ? l3_encoder_convert(s->encoder, hdr) : l3_decoder_convert(s->decoder, hdr);
}

static MMRESULT stream_status(ACMDRVSTREAMINSTANCE *si, ACMDRVSTREAMMESSAGE *m)
{
    L3Stream *s = (L3Stream *)si->dwDriver;
    L3STREAMSTATUS *status = (L3STREAMSTATUS *)m->lParam1;
    if (!s)
        return MMSYSERR_INVALHANDLE;
    // Tested before the argument, so an encoding stream gets ACMERR_NOTPOSSIBLE even with a null
    // status pointer.
    if (s->encoding)
        return ACMERR_NOTPOSSIBLE;
    // cbStruct may be larger than this structure but not smaller, so the decoder has room for each
    // field it fills.
    if (!status || status->cbStruct < sizeof *status)
        return MMSYSERR_INVALPARAM;
    l3_decoder_status(s->decoder, status);
    return MMSYSERR_NOERROR;
}

static MMRESULT stream_salvage(ACMDRVSTREAMINSTANCE *si, ACMDRVSTREAMMESSAGE *m)
{
    L3Stream *s = (L3Stream *)si->dwDriver;
    const L3SALVAGEREQUEST *request = (const L3SALVAGEREQUEST *)m->lParam1;
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (s->encoding)
        return ACMERR_NOTPOSSIBLE;
    // A null source is accepted only with a length of 0.
    if (!request || request->cbStruct < sizeof *request ||
        (!request->pbSrc && request->cbSrcLength))
        return MMSYSERR_INVALPARAM;
    return l3_decoder_salvage(s->decoder, request->pbSrc, request->cbSrcLength,
                              request->dwTargetSamples, request->dwUntaggedDelay);
}

static MMRESULT stream_salvage_report(ACMDRVSTREAMINSTANCE *si, ACMDRVSTREAMMESSAGE *m)
{
    L3Stream *s = (L3Stream *)si->dwDriver;
    L3SALVAGEREPORT *report = (L3SALVAGEREPORT *)m->lParam1;
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!report || report->cbStruct < sizeof *report)
        return MMSYSERR_INVALPARAM;
    // The order of the operands matters: an encoding stream has no decoder, so l3_salvage_report
    // must not be reached for it. A zero return from that call gives the same error.
    if (s->encoding || !l3_salvage_report(s->decoder, report))
        return ACMERR_NOTPOSSIBLE;
    return MMSYSERR_NOERROR;
}

static MMRESULT get_tag_frame(L3Instance *inst, BYTE *buffer, DWORD *size)
{
    if (!size)
        return MMSYSERR_INVALPARAM;
    // A size of 0 stands for no tag frame. The tag lives in the driver instance, not in the
    // stream.
    if (!inst->tag_size) {
        *size = 0;
        return ACMERR_NOTPOSSIBLE;
    }
    // Allows a two-step call: pass a null buffer to learn the size through *size, then call again
    // with enough room. The first step still returns MMSYSERR_INVALPARAM.
    if (!buffer || *size < inst->tag_size) {
        *size = inst->tag_size;
        return MMSYSERR_INVALPARAM;
    }
    memcpy(buffer, inst->tag_frame, inst->tag_size);
    *size = inst->tag_size;
    return MMSYSERR_NOERROR;
}

static MMRESULT driver_details(ACMDRIVERDETAILSA *dd)
{
    ACMDRIVERDETAILSA d;
    memset(&d, 0, sizeof d);
    // The caller's cbStruct limits the copy below, so a caller with a shorter structure gets only
    // the leading part, and the returned cbStruct says how many bytes were filled.
    d.cbStruct = dd->cbStruct < sizeof d ? dd->cbStruct : (DWORD)sizeof d;
    d.fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
    // The two tags are PCM and MPEG Layer-3.
    d.cFormatTags = 2;
    strcpy(d.szShortName, "MPEG Layer-3");
    strcpy(d.szLongName, "MPEG Layer-3 codec (libmpg123 decoder, libmp3lame encoder)");
    memcpy(dd, &d, d.cbStruct);
    return MMSYSERR_NOERROR;
}

// dwDriverId carries the pointer returned for DRV_OPEN. C linkage and default visibility keep the
// entry point findable by its plain name.
extern "C" __attribute__((visibility("default"))) LRESULT
DriverProc(DWORD_PTR dwDriverId, HDRVR hdrvr, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    (void)hdrvr;
    L3Instance *inst = (L3Instance *)dwDriverId;
    switch (uMsg) {
    case DRV_LOAD:
    case DRV_FREE:
        return 1;
    case DRV_OPEN:
        // The returned pointer becomes the driver id of later messages; a failed allocation
        // returns 0, which means the open failed. Zeroing makes tag_size 0, so no tag frame is
        // reported at first.
        return (LRESULT)calloc(1, sizeof(L3Instance));
    case DRV_CLOSE:
        free(inst);
        return 1;
    case ACMDM_DRIVER_DETAILS:
        return driver_details((ACMDRIVERDETAILSA *)lParam1);
    // The MPEG Layer-3 structure contains a WAVEFORMATEX, so its size is enough for both kinds of
    // format.
    case ACMDM_FORMAT_MAX_SIZE:
        *(DWORD *)lParam1 = sizeof(MPEGLAYER3WAVEFORMAT);
        return MMSYSERR_NOERROR;
    case ACMDM_FORMAT_LIST:
        return format_list((ACMDRVFORMATLIST *)lParam1);
    case ACMDM_FORMAT_SUGGEST:
        return format_suggest((ACMDRVFORMATSUGGEST *)lParam1);
    case ACMDM_STREAM_OPEN:
        // Checked only where the instance is used; the other stream messages find their state
        // through the stream's dwDriver.
        if (!inst)
            return MMSYSERR_INVALHANDLE;
        return stream_open(inst, (ACMDRVSTREAMINSTANCE *)lParam1);
    case ACMDM_STREAM_CLOSE:
        return stream_close((ACMDRVSTREAMINSTANCE *)lParam1);
    case ACMDM_STREAM_SIZE:
        return stream_size((ACMDRVSTREAMINSTANCE *)lParam1, (ACMDRVSTREAMSIZE *)lParam2);
    case ACMDM_STREAM_CONVERT:
        return stream_convert((ACMDRVSTREAMINSTANCE *)lParam1, (ACMDRVSTREAMHEADER *)lParam2);
    case L3CODEC_MSG_GET_STREAM_STATUS:
        return stream_status((ACMDRVSTREAMINSTANCE *)lParam1, (ACMDRVSTREAMMESSAGE *)lParam2);
    case L3CODEC_MSG_SALVAGE:
        return stream_salvage((ACMDRVSTREAMINSTANCE *)lParam1, (ACMDRVSTREAMMESSAGE *)lParam2);
    case L3CODEC_MSG_GET_SALVAGE_REPORT:
        return stream_salvage_report((ACMDRVSTREAMINSTANCE *)lParam1,
                                     (ACMDRVSTREAMMESSAGE *)lParam2);
    // The limit is passed on without the instance or a stream, so it is not tied to either here.
    case L3CODEC_MSG_SHARE_PROCESSORS:
        limit_usable_processors((unsigned)lParam1);
        return MMSYSERR_NOERROR;
    case L3CODEC_MSG_GET_TAG_FRAME:
        if (!inst)
            return MMSYSERR_INVALHANDLE;
        return get_tag_frame(inst, (BYTE *)lParam1, (DWORD *)lParam2);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
