/* MPEG Layer-3 to PCM: frames are found and checked here and handed to libmpg123 one whole
 * frame at a time, so that the input accounting is exact and the output is the same as that
 * of a plain libmpg123 decode of the same bytes, whatever sizes the calls have.
 *
 * Framing rules:
 * - A frame is taken only when all of it is there and its largest output fits in what is left
 *   of the destination; otherwise the call ends before it and the caller offers it again.
 * - The stream's fixed header fields (version, layer, sample rate, mono flag, free format) are
 *   locked once a header is confirmed by the one that follows it; later headers must agree.
 * - A frame that directly follows the previous frame is trusted; any other (the first one,
 *   one behind junk) must be confirmed by the next header or by a tag right behind it, so
 *   junk yields no false frames. A Xing/Info/VBRI tag frame at the start names itself.
 * - ID3v2 tags are skipped by their size, also across calls; anything else that is not a frame
 *   is skipped byte by byte. With ACM_STREAMCONVERTF_END everything that is left over (a
 *   truncated frame, trailing junk, ID3v1 or APE tags) is consumed.
 */
#include <stdlib.h>
#include <string.h>

#include <mpg123.h>

#include "l3codec_internal.h"

struct L3Decoder {
    mpg123_handle *mh;
    int feed_open;           /* mpg123_open_feed done (at the first frame) */
    int locked;
    uint32_t lock_key;
    uint32_t free_size;      /* free format: frame bytes without padding, 0 until measured */
    int contiguous;          /* the previous bytes taken were a whole accepted frame */
    uint32_t id3_skip;       /* bytes of an ID3v2 tag still to skip */
    uint32_t dst_rate;
    int dst_channels;
    int dst_encoding;
    uint32_t dst_block;      /* bytes per sample frame of the destination */
    uint8_t *spare;          /* where a frame is decoded when the destination has too little room */
    size_t spare_size;
};

static void mpg123_init_once()
{
    static int done = 0;
    if (!done) {
        mpg123_init();
        done = 1;
    }
}

MMRESULT l3_decoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Decoder **out)
{
    (void)src;
    mpg123_init_once();
    L3Decoder *d = (L3Decoder *)calloc(1, sizeof(L3Decoder));
    if (!d) return MMSYSERR_NOMEM;
    int err = MPG123_OK;
    /* HALVEX_MPG123_DECODER names libmpg123's decoder variant (e.g. "generic"), so that a
     * test can compare with a reference decode by the same variant; by default libmpg123
     * picks the fastest one for the machine. */
    const char *variant = getenv("HALVEX_MPG123_DECODER");
    d->mh = mpg123_new(variant && *variant ? variant : NULL, &err);
    if (!d->mh) {
        free(d);
        return err == MPG123_BAD_DECODER ? ACMERR_NOTPOSSIBLE : MMSYSERR_NOMEM;
    }
    d->dst_rate = dst->nSamplesPerSec;
    d->dst_channels = dst->nChannels;
    d->dst_block = dst->nBlockAlign;
    switch (dst->wBitsPerSample) {
    case 8: d->dst_encoding = MPG123_ENC_UNSIGNED_8; break;
    case 24: d->dst_encoding = MPG123_ENC_SIGNED_24; break;
    case 32: d->dst_encoding = MPG123_ENC_SIGNED_32; break;
    default: d->dst_encoding = MPG123_ENC_SIGNED_16; break;
    }
    /* Whole frames are fed, so no read-ahead is needed (and with it the first frame's output
     * would come a frame late). The channel count of the destination is produced whatever the
     * stream has: a stereo stream is mixed down, a mono one doubled. No resampling. */
    long add = MPG123_NO_READAHEAD | MPG123_QUIET | MPG123_GAPLESS |
               (d->dst_channels == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO);
    int ok = mpg123_param(d->mh, MPG123_ADD_FLAGS, add, 0) == MPG123_OK &&
             mpg123_param(d->mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0) == MPG123_OK &&
             mpg123_format_none(d->mh) == MPG123_OK &&
             mpg123_format(d->mh, (long)d->dst_rate,
                           d->dst_channels == 1 ? MPG123_MONO : MPG123_STEREO,
                           d->dst_encoding) == MPG123_OK;
    if (!ok) {
        mpg123_delete(d->mh);
        free(d);
        return ACMERR_NOTPOSSIBLE;
    }
    *out = d;
    return MMSYSERR_NOERROR;
}

void l3_decoder_close(L3Decoder *d)
{
    if (!d) return;
    mpg123_delete(d->mh);
    free(d->spare);
    free(d);
}

/* Free format: the distance to the next header of the same stream, confirmed by a third
 * header one frame further on. Returns the frame size without padding, 0 when no such header
 * lies within the largest free-format frame, or UINT32_MAX when the data ends before that
 * could be decided. */
static uint32_t measure_free_size(const uint8_t *p, uint32_t avail, const L3Header *h, int end)
{
    uint32_t key = l3_header_key(p);
    uint32_t max = (h->spf / 8u) * 640000u / h->rate + 1u;
    uint32_t min = 21; /* header and the smallest side information */
    for (uint32_t q = min; q <= max; q++) {
        if (q + 4 > avail) return end ? 0 : UINT32_MAX;
        L3Header n;
        if (p[q] != 0xFF || !l3_parse_header(p + q, &n) || l3_header_key(p + q) != key) continue;
        uint32_t size = q - (uint32_t)h->padding;
        uint32_t q2 = q + size + (uint32_t)n.padding;
        if (q2 + 4 > avail) {
            if (!end) return UINT32_MAX;
            if (q2 == avail) return size;
            continue;
        }
        if (l3_parse_header(p + q2, &n) && l3_header_key(p + q2) == key) return size;
    }
    return 0;
}

/* An ID3v2 header at p (10 bytes): its whole size, footer included, or 0. */
static uint32_t id3v2_size(const uint8_t *p)
{
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3') return 0;
    if (p[3] == 0xFF || p[4] == 0xFF) return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    uint32_t size = ((uint32_t)p[6] << 21) | ((uint32_t)p[7] << 14) | ((uint32_t)p[8] << 7) | p[9];
    size += 10;
    if (p[3] == 4 && (p[5] & 0x10)) size += 10;
    return size;
}

static int is_tag_start(const uint8_t *p, uint32_t avail)
{
    if (avail >= 3 && (memcmp(p, "TAG", 3) == 0 || memcmp(p, "ID3", 3) == 0)) return 1;
    if (avail >= 8 && memcmp(p, "APETAGEX", 8) == 0) return 1;
    return 0;
}

/* A Xing/Info or VBRI tag frame: the stream's first frame, which names itself. */
static int is_tag_frame(const uint8_t *p, uint32_t size, const L3Header *h)
{
    uint32_t side = h->version == 1 ? (h->channels == 2 ? 32u : 17u) : (h->channels == 2 ? 17u : 9u);
    uint32_t at = 4u + side + ((p[1] & 1) ? 0u : 2u);
    if (at + 4 <= size && (memcmp(p + at, "Xing", 4) == 0 || memcmp(p + at, "Info", 4) == 0))
        return 1;
    return 40 <= size && memcmp(p + 36, "VBRI", 4) == 0;
}

/* Feeds one frame and collects its output into dst. Returns 0 on a decoder failure. */
static int decode_frame(L3Decoder *d, const uint8_t *frame, uint32_t size, uint8_t *dst,
                        uint32_t room, uint32_t *written)
{
    if (!d->feed_open) {
        if (d->free_size)
            mpg123_param(d->mh, MPG123_FREEFORMAT_SIZE, (long)d->free_size - 4, 0);
        if (mpg123_open_feed(d->mh) != MPG123_OK) return 0;
        d->feed_open = 1;
    }
    if (mpg123_feed(d->mh, frame, size) != MPG123_OK) return 0;
    *written = 0;
    for (;;) {
        off_t num;
        unsigned char *audio;
        size_t bytes = 0;
        /* The decoder writes its output straight into the destination when that has room
         * for the largest frame the decoder may produce (which can exceed the output: 24-bit
         * samples are made in 32-bit storage); into the spare buffer otherwise. */
        size_t block = mpg123_outblock(d->mh);
        uint8_t *target = dst + *written;
        size_t target_size = room - *written;
        if (target_size < block) {
            if (d->spare_size < block) {
                free(d->spare);
                d->spare_size = 0;
                d->spare = (uint8_t *)malloc(block);
                if (!d->spare) return 0;
                d->spare_size = block;
            }
            target = d->spare;
            target_size = d->spare_size;
        }
        if (mpg123_replace_buffer(d->mh, target, target_size) != MPG123_OK) return 0;
        int r = mpg123_decode_frame(d->mh, &num, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            long rate;
            int channels, encoding;
            mpg123_getformat(d->mh, &rate, &channels, &encoding);
            if ((uint32_t)rate != d->dst_rate || channels != d->dst_channels ||
                encoding != d->dst_encoding)
                return 0;
            continue;
        }
        if (r == MPG123_NEED_MORE) return 1;
        if (r != MPG123_OK) return 0;
        if (bytes > room - *written) return 0;
        if (audio != dst + *written) memmove(dst + *written, audio, bytes);
        *written += (uint32_t)bytes;
    }
}

MMRESULT l3_decoder_convert(L3Decoder *d, ACMDRVSTREAMHEADER *hdr)
{
    const uint8_t *src = hdr->pbSrc;
    const uint32_t len = hdr->cbSrcLength;
    const int end = (hdr->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    uint8_t *dst = hdr->pbDst;
    const uint32_t dst_len = hdr->cbDstLength;
    uint32_t pos = 0, out = 0;
    int stopped = 0; /* ended early: more input needed or the destination is full */
    MMRESULT result = MMSYSERR_NOERROR;

    while (pos < len) {
        if (d->id3_skip) {
            uint32_t n = len - pos < d->id3_skip ? len - pos : d->id3_skip;
            pos += n;
            d->id3_skip -= n;
            d->contiguous = 0;
            continue;
        }
        const uint8_t *p = src + pos;
        uint32_t avail = len - pos;
        if (p[0] == 'I' && avail >= 3 && p[1] == 'D' && p[2] == '3') {
            if (avail < 10) {
                if (end) break;
                stopped = 1;
                break;
            }
            uint32_t size = id3v2_size(p);
            if (size) {
                d->id3_skip = size;
                continue;
            }
        }
        L3Header h;
        if (p[0] != 0xFF) {
            /* Skip to the next possible header or tag start. */
            const uint8_t *q = p + 1, *e = src + len;
            while (q < e && *q != 0xFF && *q != 'I') q++;
            pos = (uint32_t)(q - src);
            d->contiguous = 0;
            continue;
        }
        if (avail < 4) {
            if (end) break;
            stopped = 1;
            break;
        }
        if (!l3_parse_header(p, &h) || (d->locked && l3_header_key(p) != d->lock_key)) {
            pos++;
            d->contiguous = 0;
            continue;
        }
        uint32_t size = h.size;
        if (!size) {
            if (!d->free_size) {
                uint32_t m = measure_free_size(p, avail, &h, end);
                if (m == UINT32_MAX) {
                    stopped = 1;
                    break;
                }
                if (m == 0) {
                    pos++;
                    d->contiguous = 0;
                    continue;
                }
                /* The header pair found fixes the stream's free frame size. */
                d->free_size = m;
                size = m + (uint32_t)h.padding;
            } else {
                size = d->free_size + (uint32_t)h.padding;
            }
        }
        if (size > avail) {
            if (!end) {
                stopped = 1;
                break;
            }
            if (d->locked && d->contiguous) break; /* a truncated last frame */
            pos++;
            d->contiguous = 0;
            continue;
        }
        int accept = 0;
        if (d->locked && d->contiguous) {
            accept = 1;
        } else if (!d->locked && !d->feed_open && is_tag_frame(p, size, &h)) {
            accept = 1;
        } else if (size + 4 <= avail) {
            L3Header n;
            const uint8_t *np = p + size;
            if (l3_parse_header(np, &n) && l3_header_key(np) == l3_header_key(p))
                accept = 1;
            else if (is_tag_start(np, avail - size))
                accept = 1;
        } else if (end) {
            accept = size == avail || d->locked;
        } else {
            stopped = 1;
            break;
        }
        if (!accept) {
            pos++;
            d->contiguous = 0;
            continue;
        }
        if (!d->locked && !is_tag_frame(p, size, &h)) {
            if (h.rate != d->dst_rate) {
                result = MMSYSERR_ERROR;
                break;
            }
            d->locked = 1;
            d->lock_key = l3_header_key(p);
        }
        uint32_t need = h.spf * d->dst_block;
        if (dst_len - out < need) {
            stopped = 1;
            break;
        }
        uint32_t written = 0;
        if (!decode_frame(d, p, size, dst + out, dst_len - out, &written)) {
            result = MMSYSERR_ERROR;
            break;
        }
        out += written;
        pos += size;
        d->contiguous = 1;
    }
    if (end && !stopped && result == MMSYSERR_NOERROR) {
        pos = len;
        d->id3_skip = 0;
    }
    hdr->cbSrcLengthUsed = pos;
    hdr->cbDstLengthUsed = out;
    return result;
}
