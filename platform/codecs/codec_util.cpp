/*
 * Gives codec drivers their common ground: reading and writing wave format records, turning frame
 * counts into byte counts, and answering driver messages through a table of operations.
 * codec_driver_message picks the operation, and codec_block_ops is a ready table for codecs that
 * work in fixed blocks and supply only the callbacks of a CodecBlockCodec. There, a successful
 * open that is not a query stores a BlockStream in the instance's dwDriver; sizing and converting
 * read it, and closing frees it. Sizing and converting both rest on the block geometry found at
 * open, so the two must be changed together.
 */
#include "codec_util.h"

#include <stdio.h>
#include <stdlib.h>

static const BYTE subformat_tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Returns the format tag held in the GUID's first field, or 0 when the other fields differ from
// the common pattern or the value does not fit in the 16 bits of a tag. Callers can therefore
// treat 0 as "not a known kind".
unsigned codec_subformat_tag(const WAVEFORMATEXTENSIBLE *ext)
{
    GUID g;
    // Copying the GUID out works whatever the alignment of the record.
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

// Each mask has as many bits set as there are channels, one per speaker. A count outside 1 to 8
// gives 0, which assigns no speakers.
DWORD codec_default_channel_mask(unsigned channels)
{
    switch (channels) {
    case 1:
        return 0x4; /* front centre */
    case 2:
        return 0x3; /* front left, right */
    case 3:
        return 0x7;
    case 4:
        return 0x33; /* front pair, back pair */
    case 5:
        return 0x37;
    case 6:
        return 0x3F; /* 5.1 */
    case 7:
        // This is the 5.1 mask plus back centre, 0x3F + 0x100.
        return 0x13F;
    case 8:
        return 0x63F; /* 7.1 */
    default:
        return 0;
    }
}

// The product is taken in 64 bits because it must fit the 32-bit nAvgBytesPerSec. A rate of
// 0x80000000 with a block alignment of 2 would wrap to 0 there, and is refused here.
int codec_channels_rate_ok(unsigned channels, DWORD rate, unsigned block_align)
{
    return channels >= 1 && channels <= CODEC_MAX_CHANNELS && rate != 0 && block_align != 0 &&
           (uint64_t)rate * block_align <= 0xFFFFFFFFull;
}

// The byte rate is multiplied in 32 bits without a check, so the values should have passed
// codec_channels_rate_ok first. cbSize is set to 0, so a caller that adds extra bytes has to set
// it afterwards.
void codec_set_format(WAVEFORMATEX *wfx, unsigned tag, unsigned channels, DWORD rate, unsigned bits,
                      unsigned block_align)
{
    wfx->wFormatTag = (WORD)tag;
    wfx->nChannels = (WORD)channels;
    wfx->nSamplesPerSec = rate;
    wfx->nAvgBytesPerSec = rate * block_align;
    wfx->nBlockAlign = (WORD)block_align;
    wfx->wBitsPerSample = (WORD)bits;
    wfx->cbSize = 0;
}

// cbwfx is the number of bytes that may be read. 16 are enough for the plain tags because cbSize
// is touched only for the extensible one. *out is written only when the whole format holds
// together.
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
        // Two sizes must agree: the bytes actually present, and the extra bytes the record claims
        // in cbSize, at least 40 - 18 = 22.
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
    // 24 valid bits in a 32-bit container pass, while 32 in a 24-bit one do not.
    if (l.valid_bits > l.container_bits)
        return 0;
    // The alignment is worked out again and must match the record's own. Six channels of 24 bits
    // give 6 * 3 = 18.
    l.block_align = l.channels * (l.container_bits / 8);
    if (wfx->nBlockAlign != l.block_align ||
        !codec_channels_rate_ok(l.channels, l.rate, l.block_align))
        return 0;
    *out = l;
    return 1;
}

int codec_is_pcm16(const WAVEFORMATEX *wfx)
{
    CodecPcmLayout l;
    // The tag is tested first, so the extensible branch cannot be reached and a size of 16 is
    // enough. That test also reads wfx before the null check in codec_pcm_layout, so wfx must not
    // be null.
    return wfx->wFormatTag == WAVE_FORMAT_PCM && codec_pcm_layout(wfx, 16, &l) &&
           l.container_bits == 16;
}

// A bit set in fixed makes that field of want binding, and a field whose bit is clear is not read.
// With only the channel bit set, for example, just nChannels has to match.
int codec_suggestion_keeps(DWORD fixed, LPCWAVEFORMATEX want, unsigned tag, unsigned channels,
                           DWORD rate, unsigned bits)
{
    return (!(fixed & ACM_FORMATSUGGESTF_WFORMATTAG) || want->wFormatTag == tag) &&
           (!(fixed & ACM_FORMATSUGGESTF_NCHANNELS) || want->nChannels == channels) &&
           (!(fixed & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) || want->nSamplesPerSec == rate) &&
           (!(fixed & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) || want->wBitsPerSample == bits);
}

void codec_fill_details(LPACMDRIVERDETAILSA padd, DWORD support, DWORD format_tags,
                        const char *short_name, const char *long_name)
{
    ACMDRIVERDETAILSA t;
    memset(&t, 0, sizeof t);
    // The caller must set cbStruct beforehand. The record is built in full and then cut to that
    // size, so a caller with a shorter structure is not overrun, and cbStruct comes back as the
    // number of bytes written.
    t.cbStruct = padd->cbStruct < sizeof t ? padd->cbStruct : (DWORD)sizeof t;
    t.fdwSupport = support;
    t.cFormatTags = format_tags;
    snprintf(t.szShortName, sizeof t.szShortName, "%s", short_name);
    snprintf(t.szLongName, sizeof t.szLongName, "%s", long_name);
    memcpy(padd, &t, t.cbStruct);
}

// The smaller of source and room decides. 1000 source bytes at 4 per frame are 250 frames, but 300
// bytes of room at 2 per frame hold 150, so the result is 150. Neither alignment may be 0.
DWORD codec_frames_to_convert(const ACMDRVSTREAMHEADER *h, unsigned src_align, unsigned dst_align)
{
    DWORD by_src = h->cbSrcLength / src_align;
    DWORD by_dst = h->cbDstLength / dst_align;
    return by_src < by_dst ? by_src : by_dst;
}

void codec_frames_done(LPACMDRVSTREAMHEADER h, DWORD frames, unsigned src_align, unsigned dst_align)
{
    h->cbSrcLengthUsed = frames * src_align;
    h->cbDstLengthUsed = frames * dst_align;
    // At the end of the stream a leftover smaller than a frame counts as used, provided room did
    // not cut the run short. With 10 bytes and 4 per frame, 2 frames use 8 bytes and the count
    // becomes 10.
    if ((h->fdwConvert & ACM_STREAMCONVERTF_END) && frames == h->cbSrcLength / src_align)
        h->cbSrcLengthUsed = h->cbSrcLength;
}

// Both directions round down to whole frames. The product is formed in 64 bits, so a result too
// large for a DWORD is refused rather than wrapped.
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

LRESULT codec_driver_message(const CodecDriver *d, UINT msg, LPARAM lParam1, LPARAM lParam2)
{
    const CodecDriverOps *ops = d->ops;
    switch (msg) {
    // Opening the driver allocates nothing here, so loading, freeing and closing have only to
    // report success with a nonzero value.
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_CLOSE:
        return 1;
    case DRV_OPEN:
        return d->instance;
    case ACMDM_DRIVER_DETAILS:
        codec_fill_details((LPACMDRIVERDETAILSA)lParam1, d->support, d->format_tags, d->short_name,
                           d->long_name);
        return MMSYSERR_NOERROR;
    case ACMDM_FORMAT_MAX_SIZE:
        *(LPDWORD)lParam1 = d->max_format_size;
        return MMSYSERR_NOERROR;
    case ACMDM_FORMAT_LIST:
        return ops->format_list(d, (LPACMDRVFORMATLIST)lParam1);
    case ACMDM_FORMAT_SUGGEST:
        return ops->format_suggest(d, (LPACMDRVFORMATSUGGEST)lParam1);
    case ACMDM_STREAM_OPEN:
        return ops->stream_open(d, (LPACMDRVSTREAMINSTANCE)lParam1);
    case ACMDM_STREAM_CLOSE: {
        LPACMDRVSTREAMINSTANCE si = (LPACMDRVSTREAMINSTANCE)lParam1;
        if (ops->stream_close)
            ops->stream_close(si);
        // Clearing the pointer keeps a closed stream from being reached again through the same
        // instance.
        si->dwDriver = 0;
        return MMSYSERR_NOERROR;
    }
    // Sizing and converting are not given d, so whatever they need must hang from the stream
    // instance. That is why BlockStream keeps its codec.
    case ACMDM_STREAM_SIZE:
        return ops->stream_size((LPACMDRVSTREAMINSTANCE)lParam1, (LPACMDRVSTREAMSIZE)lParam2);
    case ACMDM_STREAM_CONVERT:
        return ops->stream_convert((LPACMDRVSTREAMINSTANCE)lParam1, (LPACMDRVSTREAMHEADER)lParam2);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

/* ---- block codecs ------------------------------------------------------------------------ */
namespace {

// One open conversion, owned through dwDriver. The direction is fixed at open, and g describes the
// coded side whichever way the stream runs.
struct BlockStream {
    const CodecBlockCodec *codec;
    void *state;
    bool encode;
    CodecBlockGeometry g;
    int16_t *pcm; /* one block of samples, interleaved */
};

bool is_pcm16_for(const WAVEFORMATEX *f, unsigned channels, DWORD rate)
{
    return f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 &&
           f->nChannels == channels && f->nSamplesPerSec == rate && f->nBlockAlign == 2 * channels;
}

/* 16-bit PCM that the codec codes. */
bool is_codable_pcm16(const CodecBlockCodec *c, const WAVEFORMATEX *f)
{
    // The format's own channels and rate are passed on, so is_pcm16_for adds only the checks of
    // tag, bits and block alignment.
    return f->nChannels >= 1 && f->nChannels <= c->max_channels && f->nSamplesPerSec >= 1 &&
           f->nSamplesPerSec <= c->max_rate && is_pcm16_for(f, f->nChannels, f->nSamplesPerSec);
}

/* Writes the 16 bytes of a 16-bit PCM record. */
void write_pcm16(LPWAVEFORMATEX w, unsigned channels, DWORD rate)
{
    WAVEFORMATEX p;
    memset(&p, 0, sizeof p);
    p.wFormatTag = WAVE_FORMAT_PCM;
    p.nChannels = (WORD)channels;
    p.nSamplesPerSec = rate;
    p.nBlockAlign = (WORD)(2 * channels);
    p.nAvgBytesPerSec = rate * 2 * channels;
    p.wBitsPerSample = 16;
    // Only the first 16 bytes are copied because callers check for no more room than that. cbSize
    // lies beyond them and stays as it was.
    memcpy(w, &p, 16);
}

// A source has at most one counterpart here: PCM leads to the coded format, and the coded format
// to PCM. Index 0 yields it and a higher index gets ACMERR_NOTPOSSIBLE, which ends a listing.
// WAVE_FORMAT_UNKNOWN accepts either tag.
MMRESULT block_format_list(const CodecDriver *d, LPACMDRVFORMATLIST l)
{
    const CodecBlockCodec *c = d->block;
    LPCWAVEFORMATEX src = l->pwfxSrc;
    if (l->cbwfxSrc < 16)
        return ACMERR_NOTPOSSIBLE;
    CodecBlockGeometry g;
    if (is_codable_pcm16(c, src) &&
        (l->dwFormatTag == c->tag || l->dwFormatTag == WAVE_FORMAT_UNKNOWN)) {
        if (l->dwIndex != 0)
            return ACMERR_NOTPOSSIBLE;
        // make_format is not told how much room there is, so the largest format the driver writes
        // must fit beforehand.
        if (l->cbwfx < d->max_format_size)
            return MMSYSERR_INVALPARAM;
        c->make_format((BYTE *)l->pwfx, src->nChannels, src->nSamplesPerSec);
        l->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    if (c->read_format(src, l->cbwfxSrc, &g) &&
        (l->dwFormatTag == WAVE_FORMAT_PCM || l->dwFormatTag == WAVE_FORMAT_UNKNOWN)) {
        if (l->dwIndex != 0)
            return ACMERR_NOTPOSSIBLE;
        if (l->cbwfx < 16)
            return MMSYSERR_INVALPARAM;
        write_pcm16(l->pwfx, g.channels, g.rate);
        l->fdwSupport = ACMDRIVERDETAILS_SUPPORTF_CODEC;
        return MMSYSERR_NOERROR;
    }
    return ACMERR_NOTPOSSIBLE;
}

MMRESULT block_format_suggest(const CodecDriver *d, LPACMDRVFORMATSUGGEST s)
{
    const CodecBlockCodec *c = d->block;
    LPCWAVEFORMATEX src = s->pwfxSrc;
    LPWAVEFORMATEX dst = s->pwfxDst;
    DWORD fixed = s->fdwSuggest;
    if (s->cbwfxSrc < 16)
        return ACMERR_NOTPOSSIBLE;
    CodecBlockGeometry g;
    unsigned tag, bits;
    if (c->read_format(src, s->cbwfxSrc, &g)) {
        tag = WAVE_FORMAT_PCM;
        bits = 16;
    } else if (is_codable_pcm16(c, src) && (fixed & ACM_FORMATSUGGESTF_WFORMATTAG) &&
               dst->wFormatTag == c->tag) {
        /* PCM to the coded tag only when the caller asks for the tag. */
        tag = c->tag;
        bits = c->coded_bits;
        // Only channels and rate are filled in on this path. The rest of g is not set, and nothing
        // below may read it.
        g.channels = src->nChannels;
        g.rate = src->nSamplesPerSec;
    } else {
        return ACMERR_NOTPOSSIBLE;
    }
    // dst holds the caller's wishes as well as receiving the answer, so it is compared before
    // anything is written to it.
    if (!codec_suggestion_keeps(fixed, dst, tag, g.channels, g.rate, bits))
        return ACMERR_NOTPOSSIBLE;
    if (tag == WAVE_FORMAT_PCM) {
        if (s->cbwfxDst < 16)
            return MMSYSERR_INVALPARAM;
        write_pcm16(dst, g.channels, g.rate);
    } else {
        if (s->cbwfxDst < d->max_format_size)
            return MMSYSERR_INVALPARAM;
        c->make_format((BYTE *)dst, g.channels, g.rate);
    }
    return MMSYSERR_NOERROR;
}

// Accepts null and half-built streams: calloc in block_stream_open leaves the members that were
// not reached as null.
void free_block_stream(BlockStream *s)
{
    if (!s)
        return;
    if (s->state)
        s->codec->free_state(s->state);
    free(s->pcm);
    free(s);
}

MMRESULT block_stream_open(const CodecDriver *d, LPACMDRVSTREAMINSTANCE si)
{
    const CodecBlockCodec *c = d->block;
    CodecBlockGeometry g;
    LPCWAVEFORMATEX coded;
    bool encode;
    // The source is tried as the coded side first, then the destination. The PCM side must have
    // exactly the channels and rate of the coded one, so no resampling or mixing takes place.
    if (c->read_format(si->pwfxSrc, 0, &g) && is_pcm16_for(si->pwfxDst, g.channels, g.rate)) {
        encode = false;
        coded = si->pwfxSrc;
    } else if (c->read_format(si->pwfxDst, 0, &g) &&
               is_pcm16_for(si->pwfxSrc, g.channels, g.rate)) {
        encode = true;
        coded = si->pwfxDst;
    } else {
        return ACMERR_NOTPOSSIBLE;
    }
    // A query is answered before anything is allocated, because no close follows it.
    if (si->fdwOpen & ACM_STREAMOPENF_QUERY)
        return MMSYSERR_NOERROR;
    BlockStream *s = (BlockStream *)calloc(1, sizeof *s);
    if (!s)
        return MMSYSERR_NOMEM;
    s->codec = c;
    s->encode = encode;
    s->g = g;
    // Room for one block: 505 samples of 2 channels at 2 bytes each take 2020 bytes.
    s->pcm = (int16_t *)malloc((size_t)g.samples_per_block * g.channels * sizeof(int16_t));
    s->state = c->open_state(coded);
    if (!s->pcm || !s->state) {
        free_block_stream(s);
        return MMSYSERR_NOMEM;
    }
    si->dwDriver = (DWORD_PTR)s;
    return MMSYSERR_NOERROR;
}

void block_stream_close(LPACMDRVSTREAMINSTANCE si)
{
    free_block_stream((BlockStream *)si->dwDriver);
}

MMRESULT block_stream_size(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMSIZE sz)
{
    const BlockStream *s = (const BlockStream *)si->dwDriver;
    const CodecBlockGeometry &g = s->g;
    DWORD frame = 2 * g.channels;
    DWORD pcm_block = g.samples_per_block * frame;
    uint64_t r;
    // From a source length the result counts the short last block too. Encoding 2100 bytes of mono
    // with 505 samples and 256 bytes per block gives 1050 frames, so 2 blocks make 512 bytes and
    // the remaining 40 samples add what short_block_bytes says.
    if ((sz->fdwSize & ACM_STREAMSIZEF_DESTINATION) == 0) {
        DWORD cb = sz->cbSrcLength;
        if (s->encode) {
            DWORD frames = cb / frame;
            DWORD rest = frames % g.samples_per_block;
            r = (uint64_t)(frames / g.samples_per_block) * g.block_align +
                (rest ? s->codec->short_block_bytes(&g, rest) : 0);
        } else {
            DWORD rest = cb % g.block_align;
            // short_block_samples is called even when rest is 0, so a codec's function has to
            // accept that.
            r = (uint64_t)(cb / g.block_align) * pcm_block +
                (uint64_t)s->codec->short_block_samples(&g, rest) * frame;
        }
        if (r == 0 || r > 0xFFFFFFFFu)
            return ACMERR_NOTPOSSIBLE;
        sz->cbDstLength = (DWORD)r;
    } else {
        // From a destination length only whole blocks count. With the same block sizes, 600 bytes
        // of room hold 2 blocks, which answers 2 * 1010 = 2020 source bytes.
        DWORD cb = sz->cbDstLength;
        if (s->encode)
            r = (uint64_t)(cb / g.block_align) * pcm_block;
        else
            r = (uint64_t)(cb / pcm_block) * g.block_align;
        // Room for less than one block gives 0, which is reported as not possible rather than as a
        // size.
        if (r == 0 || r > 0xFFFFFFFFu)
            return ACMERR_NOTPOSSIBLE;
        sz->cbSrcLength = (DWORD)r;
    }
    return MMSYSERR_NOERROR;
}

/* Whole blocks as far as source and room allow; with ACM_STREAMCONVERTF_END, once every whole
 * block is done, the short last block too, or the last whole block cut to what it needs. */
MMRESULT block_stream_convert(LPACMDRVSTREAMINSTANCE si, LPACMDRVSTREAMHEADER h)
{
    BlockStream *s = (BlockStream *)si->dwDriver;
    const CodecBlockCodec *c = s->codec;
    const CodecBlockGeometry &g = s->g;
    unsigned spb = g.samples_per_block, ba = g.block_align;
    DWORD frame = 2 * g.channels;
    DWORD pcm_block = spb * frame;
    bool end = (h->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    DWORD used = 0, written = 0;
    if (s->encode) {
        DWORD frames = h->cbSrcLength / frame;
        DWORD blocks = frames / spb;
        DWORD room = h->cbDstLength / ba;
        if (blocks > room)
            blocks = room;
        // A codec with encode_blocks gets the whole run straight from the caller's buffer, so it
        // must cope with the alignment of a plain byte buffer. The loop below goes through s->pcm
        // instead, which is aligned for samples.
        if (c->encode_blocks != NULL) {
            if (blocks > 0)
                c->encode_blocks(s->state, h->pbSrc, blocks, h->pbDst);
            used = blocks * pcm_block;
            written = blocks * ba;
        } else {
            for (DWORD b = 0; b < blocks; b++) {
                memcpy(s->pcm, h->pbSrc + used, pcm_block);
                c->encode_block(s->state, s->pcm, spb, h->pbDst + written);
                used += pcm_block;
                written += ba;
            }
        }
        // This fails when room cut the number of blocks, and then the end is put off: the rest of
        // the source is reported as unused for a later call.
        if (end && blocks == frames / spb) {
            unsigned rest = (unsigned)(frames % spb);
            if (rest) {
                unsigned bytes = c->short_block_bytes(&g, rest);
                // A short block that does not fit is left alone and its samples stay unused, so
                // the caller can come back with more room.
                if (bytes <= h->cbDstLength - written) {
                    memcpy(s->pcm, h->pbSrc + used, rest * frame);
                    c->encode_block(s->state, s->pcm, rest, h->pbDst + written);
                    used += rest * frame;
                    written += bytes;
                }
            } else if (blocks > 0) {
                /* The stream ends with a whole block: it keeps only what its samples need. */
                unsigned last = c->short_block_bytes(&g, spb);
                // The block was already written in full, and only the count shrinks. If 256 bytes
                // were written and 200 are needed, written drops by 56.
                if (last < ba)
                    written -= ba - last;
            }
            /* A trailing partial sample cannot be coded; it is taken so the stream can end. */
            if (used == frames * frame)
                used = h->cbSrcLength;
        }
    } else {
        DWORD blocks = h->cbSrcLength / ba;
        DWORD room = h->cbDstLength / pcm_block;
        if (blocks > room)
            blocks = room;
        for (DWORD b = 0; b < blocks; b++) {
            c->decode_block(s->state, h->pbSrc + used, ba, s->pcm);
            memcpy(h->pbDst + written, s->pcm, pcm_block);
            used += ba;
            written += pcm_block;
        }
        if (end && blocks == h->cbSrcLength / ba) {
            DWORD rest = h->cbSrcLength - used;
            DWORD out = c->short_block_samples(&g, rest) * frame;
            // A remainder too short to hold a sample gives out as 0, which always fits, so it is
            // consumed without output.
            if (rest && out <= h->cbDstLength - written) {
                c->decode_block(s->state, h->pbSrc + used, rest, s->pcm);
                memcpy(h->pbDst + written, s->pcm, out);
                used += rest;
                written += out;
            }
        }
    }
    // Converting nothing is still a success. The caller learns from the zero counts that source or
    // room was too small.
    h->cbSrcLengthUsed = used;
    h->cbDstLengthUsed = written;
    return MMSYSERR_NOERROR;
}

} // namespace

// The entries are matched by position, so their order must follow the fields of CodecDriverOps. A
// driver that uses this table must also set its block pointer, since listing, suggesting and
// opening read the codec from it.
const CodecDriverOps codec_block_ops = {block_format_list, block_format_suggest,
                                        block_stream_open, block_stream_close,
                                        block_stream_size, block_stream_convert};
