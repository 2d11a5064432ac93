/* MPEG Layer-3 to PCM: frames are found and checked here and handed to libmpg123 one whole
 * frame at a time, so that the input accounting is exact and the output is the same as that
 * of a plain libmpg123 decode of the same bytes, whatever sizes the calls have.
 *
 * Framing rules:
 * - A frame is taken only when all of it is there and its largest output fits in what is left
 *   of the destination; otherwise the call ends before it and the caller offers it again.
 * - The stream's fixed header fields (version, layer, sample rate, free format) are locked once
 *   a header at the destination's sample rate is confirmed by the one that follows it; later
 *   headers must agree. The channel mode may change: every frame is decoded to the
 *   destination's channels.
 * - A frame that directly follows the previous frame is trusted; any other (the first one,
 *   one behind junk) must be confirmed by the next header or by a tag right behind it, so
 *   junk yields no false frames. A Xing/Info/VBRI tag frame at the start names itself, and
 *   the number of audio frames it counts is kept.
 * - Frames of another MPEG audio stream (another layer, another sample rate), confirmed by the
 *   headers that follow them, are counted and passed over whole; they are never decoded. The
 *   last of a run, cut short by a frame of this stream, is junk.
 * - In a stream of one bit rate, frames sit on a grid of the frame length. A frame found
 *   behind junk at a grid place further on than the next one shows how many frames the junk
 *   took the place of: before it, the decoder gets as many silent frames, so that the audio
 *   after them keeps its place and the stream its length.
 * - ID3v2 tags are skipped by their size, also across calls; anything else that is not a frame
 *   is skipped byte by byte. With ACM_STREAMCONVERTF_END everything that is left over (a
 *   truncated frame, trailing junk, ID3v1 or APE tags) is consumed.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "byte_order.h"
#include "l3_decoder.h"

static void mpg123_init_once()
{
    static int done = 0;
    if (!done) {
        mpg123_init();
        done = 1;
    }
}

/* Sets a decoder up for the destination's rate and channels, to the given libmpg123 encoding.
 * gapless: libmpg123 removes the encoder delay and padding that a tag frame names. */
int l3_setup_handle(const L3Decoder *d, L3Handle *h, int gapless, int encoding, int *err)
{
    /* HALVEX_MPG123_DECODER names libmpg123's decoder variant (e.g. "generic"), so that a
     * test can compare with a reference decode by the same variant; by default libmpg123
     * picks the fastest one for the machine. */
    const char *variant = getenv("HALVEX_MPG123_DECODER");
    h->mh = mpg123_new(variant && *variant ? variant : NULL, err);
    if (!h->mh)
        return 0;
    /* Whole frames are fed, so no read-ahead is needed (and with it the first frame's output
     * would come a frame late). The channel count of the destination is produced whatever the
     * stream has: a stereo stream is mixed down, a mono one doubled. No resampling. */
    long add = MPG123_NO_READAHEAD | MPG123_QUIET |
               (d->dst_channels == 1 ? MPG123_MONO_MIX : MPG123_FORCE_STEREO);
    long remove = MPG123_AUTO_RESAMPLE;
    if (gapless)
        add |= MPG123_GAPLESS;
    else
        remove |= MPG123_GAPLESS;
    int ok =
        mpg123_param(h->mh, MPG123_ADD_FLAGS, add, 0) == MPG123_OK &&
        mpg123_param(h->mh, MPG123_REMOVE_FLAGS, remove, 0) == MPG123_OK &&
        mpg123_format_none(h->mh) == MPG123_OK &&
        mpg123_format(h->mh, (long)d->dst_rate, d->dst_channels == 1 ? MPG123_MONO : MPG123_STEREO,
                      encoding) == MPG123_OK;
    if (!ok) {
        mpg123_delete(h->mh);
        h->mh = NULL;
        *err = MPG123_ERR;
    }
    h->encoding = encoding;
    return ok;
}

void l3_release_handle(L3Handle *h)
{
    if (h->mh)
        mpg123_delete(h->mh);
    free(h->spare);
    memset(h, 0, sizeof *h);
}

/* Decoders to run at once: HALVEX_L3_THREADS when set, else one per processor the process may
 * use. */
static int parts_wanted()
{
    unsigned n = 0;
    if (read_count_setting(SETTING_L3_THREADS, &n) <= 0)
        n = usable_processors();
    return n > L3_MAX_PARTS ? L3_MAX_PARTS : (int)n;
}

MMRESULT l3_decoder_open(const WAVEFORMATEX *src, const WAVEFORMATEX *dst, L3Decoder **out)
{
    (void)src;
    mpg123_init_once();
    L3Decoder *d = (L3Decoder *)calloc(1, sizeof(L3Decoder));
    if (!d)
        return MMSYSERR_NOMEM;
    d->dst_rate = dst->nSamplesPerSec;
    d->dst_channels = dst->nChannels;
    d->dst_block = dst->nBlockAlign;
    switch (dst->wBitsPerSample) {
    case 8:
        d->dst_encoding = MPG123_ENC_UNSIGNED_8;
        break;
    case 24:
        d->dst_encoding = MPG123_ENC_SIGNED_24;
        break;
    case 32:
        d->dst_encoding = MPG123_ENC_SIGNED_32;
        break;
    default:
        d->dst_encoding = MPG123_ENC_SIGNED_16;
        break;
    }
    int err = MPG123_OK;
    if (!l3_setup_handle(d, &d->lead, 1, d->dst_encoding, &err)) {
        free(d);
        return err == MPG123_OUT_OF_MEM ? MMSYSERR_NOMEM : ACMERR_NOTPOSSIBLE;
    }
    d->cur = &d->lead;
    d->parts_wanted = parts_wanted();
    if (d->parts_wanted > 1) {
        d->probe_out = (uint8_t *)malloc(L3_PROBE_OUT_BYTES);
        d->probing = d->probe_out && l3_setup_handle(d, &d->probe, 0, MPG123_ENC_FLOAT_32, &err);
    }
    d->clean = 1;
    d->gapless_frames = -1;
    *out = d;
    return MMSYSERR_NOERROR;
}

void l3_decoder_close(L3Decoder *d)
{
    if (!d)
        return;
    l3_stop_workers(d);
    l3_salvage_free(d);
    l3_release_handle(&d->lead);
    l3_release_handle(&d->probe);
    free(d->probe_out);
    for (int i = 0; i < L3_MAX_PARTS; i++)
        l3_release_handle(&d->plain[i]);
    free(d->frames);
    free(d);
}

static DWORD clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)v; }

void l3_decoder_status(const L3Decoder *d, L3STREAMSTATUS *s)
{
    if (l3_salvage_status(d, s))
        return;
    s->cbStruct = sizeof *s;
    s->dwFramesDecoded = clamp32(d->audio_frames - d->lost_frames);
    s->dwFramesLost = clamp32(d->lost_frames);
    s->dwFramesForeign = clamp32(d->foreign_frames);
    s->dwTagFrames = clamp32(d->tag_frames);
    s->dwSamplesPerFrame = d->spf;
    s->dwSamplesOut = clamp32(d->samples_out);
    /* libmpg123 knows an encoder delay only from a tag frame that records it, and then removes
     * it and its own. */
    long delay = -1;
    double unused;
    if (d->lead.mh)
        mpg123_getstate(d->lead.mh, MPG123_ENC_DELAY, &delay, &unused);
    s->dwEncoderDelayKept = delay < 0;
    s->dwDecoderDelay = delay < 0 ? MPEG_LAYER3_DECODER_DELAY : 0;
    /* A tag frame that names no encoder's delay may still have the decoder's removed: as much
     * as the decoder cut in front of the first audio. */
    if (delay < 0 && d->front_measured)
        s->dwDecoderDelay = d->front_removed >= MPEG_LAYER3_DECODER_DELAY
                                ? 0
                                : MPEG_LAYER3_DECODER_DELAY - (DWORD)d->front_removed;
    if (!d->music_recorded)
        s->dwMusicCheck = L3_MUSIC_UNRECORDED;
    else if (d->music_taken < d->music_end - d->music_begin)
        s->dwMusicCheck = L3_MUSIC_SHORT;
    else
        s->dwMusicCheck = d->music_crc_so_far == d->music_crc ? L3_MUSIC_AGREES : L3_MUSIC_DIFFERS;
    s->dwFramesOtherRate = clamp32(d->foreign_other_rate);
    s->dwFramesRepeated = clamp32(d->repeated_frames);
    s->dwEndCut = (DWORD)d->end_in_frame;
}

/* The bytes a call took, from stream offset `at` on: those among the recorded music go into its
 * CRC. */
static void check_music(L3Decoder *d, const uint8_t *src, uint64_t at, uint32_t n)
{
    if (!d->music_recorded)
        return;
    uint64_t from = at > d->music_begin ? at : d->music_begin;
    uint64_t to = at + n < d->music_end ? at + n : d->music_end;
    if (from >= to)
        return;
    d->music_crc_so_far = mpeg_crc16(d->music_crc_so_far, src + (from - at), (size_t)(to - from));
    d->music_taken += to - from;
}

/* ---- frame headers and tags ---------------------------------------------------------------- */

/* The largest free-format bit rate that a decoder is asked to take, in kbit/s. */
#define L3_FREE_FORMAT_MAX_KBPS 640

/* 4 bytes at p: an MPEG audio frame header whose emphasis is not the reserved value. */
static int usable_header(const uint8_t *p, MpegHeader *h)
{
    return mpeg_parse_header(p, MPEG_HEADER_BYTES, h) && h->emphasis != 2;
}

int l3_parse_header(const uint8_t *p, MpegHeader *h)
{
    return usable_header(p, h) && h->layer == 3;
}

/* Free format: the distance to the next header of the same stream, confirmed by a third
 * header one frame further on. Returns the frame size without padding, 0 when no such header
 * lies within the largest free-format frame, or UINT32_MAX when the data ends before that
 * could be decided. */
static uint32_t measure_free_size(const uint8_t *p, uint32_t avail, const MpegHeader *h, int end)
{
    uint32_t key = mpeg_stream_key(p);
    uint32_t max = mpeg_frame_bytes(h->version, 3, L3_FREE_FORMAT_MAX_KBPS, h->rate, 1);
    uint32_t min = 21; /* header and the smallest side information */
    for (uint32_t q = min; q <= max; q++) {
        if (q + 4 > avail)
            return end ? 0 : UINT32_MAX;
        MpegHeader n;
        if (p[q] != 0xFF || !l3_parse_header(p + q, &n) || mpeg_stream_key(p + q) != key)
            continue;
        uint32_t size = q - (uint32_t)h->padding;
        uint32_t q2 = q + size + (uint32_t)n.padding;
        if (q2 + 4 > avail) {
            if (!end)
                return UINT32_MAX;
            if (q2 == avail)
                return size;
            continue;
        }
        if (l3_parse_header(p + q2, &n) && mpeg_stream_key(p + q2) == key)
            return size;
    }
    return 0;
}

/* An ID3v2 header at p (10 bytes): its whole size, footer included, or 0. */
static uint32_t id3v2_size(const uint8_t *p)
{
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3')
        return 0;
    if (p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80)
        return 0;
    uint32_t size = ((uint32_t)p[6] << 21) | ((uint32_t)p[7] << 14) | ((uint32_t)p[8] << 7) | p[9];
    size += 10;
    if (p[3] == 4 && (p[5] & 0x10))
        size += 10;
    return size;
}

static int is_tag_start(const uint8_t *p, uint32_t avail)
{
    if (avail >= 3 && (memcmp(p, "TAG", 3) == 0 || memcmp(p, "ID3", 3) == 0))
        return 1;
    if (avail >= 8 && memcmp(p, "APETAGEX", 8) == 0)
        return 1;
    return 0;
}

static int is_vbri_frame(const uint8_t *p, uint32_t size)
{
    return 40 <= size && memcmp(p + 36, "VBRI", 4) == 0;
}

/* A Xing/Info or VBRI tag frame: the stream's first frame, which names itself. */
static int is_tag_frame(const uint8_t *p, uint32_t size, const MpegHeader *h)
{
    return mpeg_xing_offset(p, size, h) != 0 || is_vbri_frame(p, size);
}

/* The number of audio frames that a tag frame counts, 0 when it tells none. */
static uint32_t tag_frame_count(const uint8_t *p, uint32_t size, const MpegHeader *h)
{
    uint32_t at = mpeg_xing_offset(p, size, h);
    if (at) {
        if (at + 12 > size || !(get_be32(p + at + 4) & 1u))
            return 0;
        return get_be32(p + at + 8);
    }
    if (is_vbri_frame(p, size) && 54 <= size)
        return get_be32(p + 50);
    return 0;
}

/* Feeds one frame to h and collects its output into dst (room bytes); dst null: the output is
 * dropped. Returns 0 on a decoder failure. */
int l3_decode_frame(L3Decoder *d, L3Handle *h, const uint8_t *frame, uint32_t size, uint8_t *dst,
                    uint32_t room, uint32_t *written)
{
    if (!h->feed_open) {
        if (d->free_size)
            mpg123_param(h->mh, MPG123_FREEFORMAT_SIZE, (long)d->free_size - 4, 0);
        if (mpg123_open_feed(h->mh) != MPG123_OK)
            return 0;
        h->feed_open = 1;
    }
    if (mpg123_feed(h->mh, frame, size) != MPG123_OK)
        return 0;
    *written = 0;
    for (;;) {
        off_t num;
        unsigned char *audio;
        size_t bytes = 0;
        /* The decoder writes its output straight into the destination when that has room
         * for the largest frame the decoder may produce (which can exceed the output: 24-bit
         * samples are made in 32-bit storage); into the spare buffer otherwise. */
        size_t block = mpg123_outblock(h->mh);
        uint8_t *target = dst ? dst + *written : NULL;
        size_t target_size = dst ? room - *written : 0;
        if (target_size < block) {
            if (h->spare_size < block) {
                free(h->spare);
                h->spare_size = 0;
                h->spare = (uint8_t *)malloc(block);
                if (!h->spare)
                    return 0;
                h->spare_size = block;
            }
            target = h->spare;
            target_size = h->spare_size;
        }
        if (mpg123_replace_buffer(h->mh, target, target_size) != MPG123_OK)
            return 0;
        int r = mpg123_decode_frame(h->mh, &num, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            long rate;
            int channels, encoding;
            mpg123_getformat(h->mh, &rate, &channels, &encoding);
            if ((uint32_t)rate != d->dst_rate || channels != d->dst_channels ||
                encoding != h->encoding)
                return 0;
            continue;
        }
        if (r == MPG123_NEED_MORE)
            return 1;
        if (r != MPG123_OK)
            return 0;
        if (!dst)
            continue;
        if (bytes > room - *written)
            return 0;
        if (audio != dst + *written)
            memmove(dst + *written, audio, bytes);
        *written += (uint32_t)bytes;
    }
}

/* Feeds one frame and drops its output. */
int l3_skip_frame(L3Decoder *d, L3Handle *h, const uint8_t *frame, uint32_t size)
{
    uint32_t written;
    return l3_decode_frame(d, h, frame, size, NULL, 0, &written);
}

/* Of `bytes` bytes that frame number n (an audio frame) produced, those that the stream keeps:
 * once the end is cut here, a gapless stream ends after gapless_length samples, except that
 * frames past the tag's count are kept whole (they were added to the stream afterwards), as
 * libmpg123 does. */
uint32_t l3_kept_bytes(const L3Decoder *d, uint64_t n, uint32_t bytes)
{
    if (!d->own_cut || d->gapless_frames < 0 || n >= (uint64_t)d->gapless_frames)
        return bytes;
    uint64_t left = d->samples_out < (uint64_t)d->gapless_length
                        ? (uint64_t)d->gapless_length - d->samples_out
                        : 0;
    uint64_t keep = left * d->dst_block;
    return keep < bytes ? (uint32_t)keep : bytes;
}

/* The frame is behind the decoders: the stream's accounting moves past it. */
void l3_commit_frame(L3Decoder *d, const uint8_t *p, uint32_t size, uint32_t kept)
{
    l3_mark_frame(d, p, size);
    l3_note_reservoir(d, p, size);
    if (d->grid == 1 && (uint32_t)(p[2] >> 4) != d->grid_index)
        d->grid = -1;
    d->grid_next++;
    d->samples_out += kept / d->dst_block;
    d->audio_frames++;
    if (!d->front_measured && d->samples_out != 0) {
        d->front_measured = 1;
        d->front_removed = d->audio_frames * d->spf - d->samples_out;
    }
}

/* ---- framing ------------------------------------------------------------------------------ */

/* How many frames the bytes skipped before the audio frame p (at stream offset `at`) took the
 * place of, and that have not been put back yet. The grid is set up at the first audio frame; a
 * frame behind skipped bytes that sits at the place of a later frame than the next one shows
 * the frames in between lost (every frame taken, put back ones included, moves the grid's next
 * number on). One that sits off the grid, or that goes back, shows bytes put in rather than in
 * place of frames: the grid then counts from it. A change of bit rate ends the grid. */
static uint64_t frames_lost_before(L3Decoder *d, const uint8_t *p, uint64_t at, const MpegHeader *h)
{
    if (d->grid == 0) {
        if (!h->kbps) {
            d->grid = -1;
            return 0;
        }
        d->grid = 1;
        d->grid_index = p[2] >> 4;
        d->grid_num = (uint64_t)h->samples * (uint32_t)h->kbps * 1000u;
        d->grid_den = 8u * h->rate;
        d->grid_origin = at;
        d->grid_next = 0;
        return 0;
    }
    if (d->grid != 1 || d->contiguous)
        return 0;
    if ((uint32_t)(p[2] >> 4) != d->grid_index) {
        d->grid = -1;
        return 0;
    }
    /* Padding keeps every frame within two bytes of its place. */
    uint64_t delta = (at - d->grid_origin) * d->grid_den;
    uint64_t k = (delta + d->grid_num / 2) / d->grid_num;
    int64_t off = (int64_t)(delta - k * d->grid_num);
    int64_t slack = 5 * (int64_t)d->grid_den / 2;
    if (k >= d->grid_next && off <= slack && off >= -slack)
        return k - d->grid_next;
    d->grid_origin = at;
    d->grid_next = 0;
    return 0;
}

/* Decodes, in place of a lost frame, the stream's header at the grid's bit rate with no check
 * word and all side information and main data zero: a frame of silence. Returns 0 when it
 * cannot be made or decoded; *written receives the bytes kept. */
static int put_lost_frame(L3Decoder *d, uint8_t *dst, uint32_t room, uint32_t *written)
{
    uint8_t frame[MPEG_LAYER3_MAX_FRAME_BYTES];
    frame[0] = 0xFF;
    frame[1] = (uint8_t)(d->lock_header[1] | 1);
    frame[2] = (uint8_t)((d->grid_index << 4) | (d->lock_header[2] & 0x0C));
    frame[3] = d->lock_header[3];
    MpegHeader h;
    if (!l3_parse_header(frame, &h) || !h.size || h.size > MPEG_LAYER3_MAX_FRAME_BYTES)
        return 0;
    memset(frame + 4, 0, h.size - 4);
    if (!l3_decode_frame(d, d->cur, frame, h.size, dst, room, written))
        return 0;
    *written = l3_kept_bytes(d, d->audio_frames, *written);
    if (d->salvage)
        l3_salvage_note_silence(d, d->samples_out, *written / d->dst_block);
    d->gap_before = 1;
    l3_commit_frame(d, frame, h.size, *written);
    d->lost_frames++;
    return 1;
}

/* 4 bytes at p: the header of an MPEG audio frame of any layer and a fixed bit rate; *size
 * receives the frame's size, *key the fields that its stream keeps. */
static int any_frame_header(const uint8_t *p, uint32_t *size, uint32_t *key)
{
    MpegHeader h;
    if (!usable_header(p, &h) || !h.kbps)
        return 0;
    *size = h.size;
    *key = mpeg_stream_key(p);
    return 1;
}

/* A frame of another MPEG audio stream at p (stream offset `at`), which the caller found not to
 * be one of this stream's: its size when it directly follows another frame of that stream, or
 * when the two headers behind it are of that stream too (so that junk is not taken for one);
 * 0 when it is none; UINT32_MAX when the data ends before that is decided and more will come. */
static uint32_t foreign_frame(L3Decoder *d, const uint8_t *p, uint32_t avail, int end, uint64_t at)
{
    uint32_t size, key;
    if (!any_frame_header(p, &size, &key))
        return 0;
    if (size > avail)
        return end ? 0 : UINT32_MAX;
    if (d->foreign_frames && d->foreign_next == at && d->foreign_key == key) {
        /* Bytes of another stream put into this one often end inside a frame: one that no
         * header or tag follows is cut short, and is passed over byte by byte, so that it does
         * not take the frames of this stream that begin inside it. */
        if (size + 4 > avail && !end)
            return UINT32_MAX;
        MpegHeader n;
        uint32_t next_size, next_key;
        if (size + 4 <= avail && !l3_parse_header(p + size, &n) &&
            !any_frame_header(p + size, &next_size, &next_key) &&
            !is_tag_start(p + size, avail - size))
            return 0;
        d->foreign_next = at + size;
        return size;
    }
    uint32_t q = size;
    for (int i = 0; i < 2; i++) {
        uint32_t next_size, next_key;
        if (q + 4 > avail)
            return end ? 0 : UINT32_MAX;
        if (!any_frame_header(p + q, &next_size, &next_key) || next_key != key)
            return 0;
        q += next_size;
    }
    d->foreign_key = key;
    d->foreign_next = at + size;
    return size;
}

/* ---- one call ------------------------------------------------------------------------------ */

/* A call's progress through its source and its destination. */
struct L3Call {
    const uint8_t *src;
    uint32_t len;
    int end; /* ACM_STREAMCONVERTF_END: nothing follows this call's source */
    uint8_t *dst;
    uint32_t dst_len;
    uint32_t pos; /* source bytes taken */
    uint32_t out; /* destination bytes written */
    int stopped;  /* ended early: more input needed or the destination is full */
    MMRESULT result;
    int batching; /* audio frames are collected for a parallel decode */
};

/* A frame found at the call's position, confirmed and whole in the source. */
struct L3Found {
    const uint8_t *p;
    uint32_t size;
    MpegHeader h;
};

/* What looking for the next frame came to. */
enum { NEXT_FOUND, NEXT_PASSED, NEXT_STOP };

/* The call ends before the bytes at its position; unless the input ends with this call, they
 * are offered again with more behind them. */
static int more_input(L3Call *c)
{
    if (!c->end)
        c->stopped = 1;
    return NEXT_STOP;
}

/* How decoding the frames collected for a parallel decode went. */
enum { COLLECTED_DONE, COLLECTED_STOP, COLLECTED_BACK };

/* Decodes the frames collected for a parallel decode. COLLECTED_STOP when one of them failed,
 * which ends the call at the first one left; COLLECTED_BACK when a part was given back to the
 * decoder before it (see l3_flush_frames): the call goes on from the first frame given back, as
 * a single decoder would, so that the call takes the same bytes whatever number of decoders
 * share the work. */
static int flush_collected(L3Decoder *d, L3Call *c)
{
    int flushed = l3_flush_frames(d, c->src, &c->pos, &c->out);
    if (flushed == FLUSH_DONE)
        return COLLECTED_DONE;
    if (flushed == FLUSH_BACK) {
        c->batching = 0;
        return COLLECTED_BACK;
    }
    c->result = MMSYSERR_ERROR;
    c->stopped = 1;
    return COLLECTED_STOP;
}

/* Something other than the next frame came (bytes are skipped, or the channel mode changes):
 * the stream no longer qualifies for parallel decoding, and what was collected is decoded
 * first. One of COLLECTED_*: unless COLLECTED_DONE, the caller does not go on with the bytes at
 * the position it had. */
static int leave_parallel(L3Decoder *d, L3Call *c)
{
    if (d->started)
        d->clean = 0;
    c->batching = 0;
    return flush_collected(d, c);
}

/* What a step that left parallel decoding comes to, unless that went through. */
static int after_leaving(int left) { return left == COLLECTED_BACK ? NEXT_PASSED : NEXT_STOP; }

/* Passes over n bytes that are no frame of the stream. */
static int pass_over(L3Decoder *d, L3Call *c, uint32_t n)
{
    int left = leave_parallel(d, c);
    if (left != COLLECTED_DONE)
        return after_leaving(left);
    c->pos += n;
    d->contiguous = 0;
    d->gap_before = 1;
    return NEXT_PASSED;
}

/* Bytes from p (avail bytes) to the next place where a frame header or an ID3v2 tag may
 * start, at least one. */
static uint32_t bytes_to_next_start(const uint8_t *p, uint32_t avail)
{
    uint32_t n = 1;
    while (n < avail && p[n] != 0xFF && p[n] != 'I')
        n++;
    return n;
}

/* At an ID3v2 tag's header: the whole tag is skipped, also across calls. */
static int pass_id3(L3Decoder *d, L3Call *c, const uint8_t *p, uint32_t avail, int *found)
{
    *found = 0;
    if (avail < 10)
        return more_input(c);
    uint32_t size = id3v2_size(p);
    if (!size)
        return NEXT_FOUND;
    *found = 1;
    int left = leave_parallel(d, c);
    if (left != COLLECTED_DONE)
        return after_leaving(left);
    d->id3_skip = size;
    return NEXT_PASSED;
}

/* The rest of an ID3v2 tag, as far as the call's source reaches. */
static int pass_id3_rest(L3Decoder *d, L3Call *c)
{
    uint32_t n = c->len - c->pos < d->id3_skip ? c->len - c->pos : d->id3_skip;
    uint32_t at = c->pos;
    int next = pass_over(d, c, n);
    if (next == NEXT_PASSED && c->pos == at + n)
        d->id3_skip -= n;
    return next;
}

/* A header at p that is not one of this stream's: a frame of another stream is passed over
 * whole, anything else byte by byte. */
static int pass_foreign(L3Decoder *d, L3Call *c, const uint8_t *p, uint32_t avail)
{
    uint32_t foreign = foreign_frame(d, p, avail, c->end, d->offset + c->pos);
    if (foreign == UINT32_MAX)
        return more_input(c);
    int left = leave_parallel(d, c);
    if (left != COLLECTED_DONE)
        return after_leaving(left);
    if (foreign) {
        d->foreign_frames++;
        MpegHeader h;
        if (l3_parse_header(p, &h) && h.rate != d->dst_rate)
            d->foreign_other_rate++;
    }
    c->pos += foreign ? foreign : 1;
    d->contiguous = 0;
    d->gap_before = 1;
    return NEXT_PASSED;
}

/* The size of the frame found at f->p: a free-format one has the size measured at the stream's
 * first such frame. */
static int size_frame(L3Decoder *d, L3Call *c, L3Found *f, uint32_t avail)
{
    f->size = f->h.size;
    if (f->size)
        return NEXT_FOUND;
    d->clean = 0;
    if (!d->free_size) {
        uint32_t m = measure_free_size(f->p, avail, &f->h, c->end);
        if (m == UINT32_MAX)
            return more_input(c);
        if (m == 0)
            return pass_over(d, c, 1);
        /* The header pair found fixes the stream's free frame size. */
        d->free_size = m;
    }
    f->size = d->free_size + (uint32_t)f->h.padding;
    return NEXT_FOUND;
}

/* Whether the frame found, whole in the source, is one: it follows the last frame taken, it is
 * the stream's tag frame, or the bytes behind it are another header of the stream or a tag. */
static int confirm_frame(L3Decoder *d, L3Call *c, const L3Found *f, uint32_t avail)
{
    const uint8_t *p = f->p;
    uint32_t size = f->size;
    int accept = 0;
    if (d->locked && d->contiguous) {
        accept = 1;
    } else if (!d->locked && !d->started && is_tag_frame(p, size, &f->h)) {
        accept = 1;
    } else if (size + 4 <= avail) {
        MpegHeader n;
        const uint8_t *np = p + size;
        if (l3_parse_header(np, &n) && mpeg_stream_key(np) == mpeg_stream_key(p))
            accept = 1;
        else if (is_tag_start(np, avail - size))
            accept = 1;
    } else if (c->end) {
        accept = size == avail || d->locked;
    } else {
        return more_input(c);
    }
    return accept ? NEXT_FOUND : pass_over(d, c, 1);
}

/* Finds the next frame of the stream at the call's position, passing over what is none. */
static int next_frame(L3Decoder *d, L3Call *c, L3Found *f)
{
    if (d->id3_skip)
        return pass_id3_rest(d, c);
    const uint8_t *p = c->src + c->pos;
    uint32_t avail = c->len - c->pos;
    if (p[0] == 'I' && avail >= 3 && p[1] == 'D' && p[2] == '3') {
        int tag;
        int next = pass_id3(d, c, p, avail, &tag);
        if (tag || next != NEXT_FOUND)
            return next;
    }
    if (p[0] != 0xFF)
        return pass_over(d, c, bytes_to_next_start(p, avail));
    if (avail < 4) {
        if (c->end && d->locked && d->contiguous)
            d->end_in_frame = 1; /* the end came inside a header */
        return more_input(c);
    }
    f->p = p;
    if (!l3_parse_header(p, &f->h) || f->h.rate != d->dst_rate ||
        (d->locked && mpeg_stream_key(p) != d->lock_key))
        return pass_foreign(d, c, p, avail);
    int next = size_frame(d, c, f, avail);
    if (next != NEXT_FOUND)
        return next;
    if (f->size > avail) {
        if (!c->end)
            return more_input(c);
        if (d->locked && d->contiguous) {
            d->end_in_frame = 1;
            return NEXT_STOP; /* a truncated last frame */
        }
        return pass_over(d, c, 1);
    }
    return confirm_frame(d, c, f, avail);
}

/* The first audio frame: its header fixes the stream's fields. */
static void lock_stream(L3Decoder *d, const L3Found *f)
{
    d->locked = 1;
    d->lock_key = mpeg_stream_key(f->p);
    memcpy(d->lock_header, f->p, 4);
    d->spf = f->h.samples;
}

/* Frames lost before the audio frame f come back first, as silent frames; 0 when not all of
 * them could, which ends the call. */
static int put_lost_frames(L3Decoder *d, L3Call *c, const L3Found *f, uint32_t need)
{
    uint64_t lost = frames_lost_before(d, f->p, d->offset + c->pos, &f->h);
    if (d->salvage && lost) {
        /* Of the frames the grid puts back, those that a salvage found were put in instead
         * (frames of another stream) stay out; the grid counts them. */
        uint32_t put_in = l3_salvage_put_in(d, d->offset + c->pos, lost);
        d->grid_next += put_in;
        lost -= put_in;
    }
    for (; lost && c->dst_len - c->out >= need; lost--) {
        uint32_t written = 0;
        if (!put_lost_frame(d, c->dst + c->out, c->dst_len - c->out, &written))
            break;
        c->out += written;
    }
    if (!lost)
        return 1;
    if (c->dst_len - c->out >= need)
        c->result = MMSYSERR_ERROR;
    c->stopped = 1;
    return 0;
}

/* What the stream learns from a frame before it is decoded: a tag frame's count of audio
 * frames; whether the first audio frame reaches back into earlier data. */
static void note_frame(L3Decoder *d, const L3Call *c, const L3Found *f, int tag)
{
    if (tag) {
        if (d->started)
            d->clean = 0;
        if (!d->tagged) {
            d->tag_frames = tag_frame_count(f->p, f->size, &f->h);
            MpegTag t;
            if (mpeg_read_tag(f->p, f->size, &t) && t.record_intact && t.music_length >= f->size) {
                uint64_t at = d->offset + c->pos;
                d->music_recorded = 1;
                d->music_begin = at + f->size;
                d->music_end = at + t.music_length;
                d->music_crc = t.music_crc;
            }
        }
        d->tagged = 1;
    } else if (d->audio_frames == 0 && !c->batching) {
        /* The first audio frame must not reach back into earlier data. */
        uint32_t start, back;
        l3_main_data_of(f->p, f->size, &start, &back);
        if (back)
            d->clean = 0;
    }
}

/* Decodes the frame found with the stream's current decoder, into the destination. */
static int decode_found(L3Decoder *d, L3Call *c, const L3Found *f, int tag)
{
    uint32_t written = 0;
    if (!l3_decode_frame(d, d->cur, f->p, f->size, c->dst + c->out, c->dst_len - c->out,
                         &written)) {
        if (!d->salvage || tag) {
            c->result = MMSYSERR_ERROR;
            return 0;
        }
        /* A salvaged stream keeps its timeline: a frame that cannot be decoded comes back as
         * silence of its length. */
        l3_salvage_record_failure(d);
        written = f->h.samples * d->dst_block;
        d->silence_frame = 1;
    }
    if (d->silence_frame && !tag) {
        written = l3_kept_bytes(d, d->audio_frames, written);
        memset(c->dst + c->out, d->dst_encoding == MPG123_ENC_UNSIGNED_8 ? 0x80 : 0, written);
        if (!l3_salvage_analysing(d))
            l3_salvage_note_silence(d, d->samples_out, written / d->dst_block);
        d->silence_frame = 0;
    }
    d->started = 1;
    l3_follow_synthesis(d, f->p, f->size, tag, c->dst + c->out, written);
    if (!tag) {
        written = l3_kept_bytes(d, d->audio_frames, written);
        l3_commit_frame(d, f->p, f->size, written);
    }
    c->out += written;
    c->pos += f->size;
    d->contiguous = 1;
    /* The frames from here on may be shared out already in this call: a call may begin at
     * any frame, so this one goes on as a call that began here would. */
    if (!tag)
        c->batching = l3_parallel_ready(d);
    return 1;
}

/* Collects the audio frame found for this call's parallel decode, its output room reserved. */
static int collect_found(L3Decoder *d, L3Call *c, const L3Found *f, uint32_t need)
{
    if (!l3_add_frame(d, f->p, f->size, c->out, need)) {
        c->result = MMSYSERR_NOMEM;
        return 0;
    }
    c->out += need;
    c->pos += f->size;
    d->contiguous = 1;
    return 1;
}

/* A salvaged stream's frame, before it is decoded: the full decode takes note of it; the
 * conversion follows the plan, putting silent frames in before it, or leaving it out
 * (NEXT_PASSED), or having it come out as silence. NEXT_FOUND: it is decoded; NEXT_STOP: the
 * call ends before it. */
static int salvage_frame(L3Decoder *d, L3Call *c, const L3Found *f, int tag, uint32_t need)
{
    uint64_t at = d->offset + c->pos;
    if (l3_salvage_analysing(d)) {
        if (tag) {
            l3_salvage_record_tag(d, at, f->p, f->size, &f->h);
        } else if (!l3_salvage_record(d, at, f->p, f->size)) {
            c->result = MMSYSERR_NOMEM;
            return NEXT_STOP;
        }
        return NEXT_FOUND;
    }
    if (tag)
        return NEXT_FOUND;
    L3PlanStep *step = l3_salvage_step(d, at);
    for (; step && step->inserted < step->insert; step->inserted++) {
        uint32_t written = 0;
        /* The frames put in stand for frames the grid does not know of: it stays as the full
         * decode left it. */
        if (c->dst_len - c->out < need ||
            !put_lost_frame(d, c->dst + c->out, c->dst_len - c->out, &written)) {
            if (c->dst_len - c->out >= need)
                c->result = MMSYSERR_ERROR;
            c->stopped = 1;
            return NEXT_STOP;
        }
        d->grid_next--;
        c->out += written;
    }
    if ((step && step->drop) || l3_salvage_past_count(d)) {
        /* Left out as if it were not there; the grid counts it, as the full decode did. */
        c->pos += f->size;
        d->contiguous = 1;
        d->grid_next++;
        l3_salvage_note_drop(d);
        return NEXT_PASSED;
    }
    d->silence_frame = step && step->silence;
    return NEXT_FOUND;
}

/* Takes the frame found: decoded now, or collected for a parallel decode. A frame is taken only
 * when its largest output fits into what is left of the destination. 0 when the call ends. */
static int take_frame(L3Decoder *d, L3Call *c, const L3Found *f)
{
    int tag = !d->locked && is_tag_frame(f->p, f->size, &f->h);
    if (!d->locked && !tag)
        lock_stream(d, f);
    if (!tag && d->clean && mpeg_header_mono(f->p) != mpeg_header_mono(d->lock_header)) {
        /* A change of channel mode: from here on one decoder takes every frame. */
        int left = leave_parallel(d, c);
        if (left != COLLECTED_DONE)
            return left == COLLECTED_BACK; /* the frames given back come first */
        d->clean = 0;
    }
    uint32_t need = f->h.samples * d->dst_block;
    if (!tag && !c->batching && !put_lost_frames(d, c, f, need))
        return 0;
    if (d->salvage) {
        int salvaged = salvage_frame(d, c, f, tag, need);
        if (salvaged != NEXT_FOUND)
            return salvaged == NEXT_PASSED;
    }
    if (c->dst_len - c->out < need) {
        c->stopped = 1;
        return 0;
    }
    note_frame(d, c, f, tag);
    if (c->batching && !tag)
        return collect_found(d, c, f, need);
    return decode_found(d, c, f, tag);
}

MMRESULT l3_decoder_convert(L3Decoder *d, ACMDRVSTREAMHEADER *hdr)
{
    L3Call c;
    memset(&c, 0, sizeof c);
    c.src = hdr->pbSrc;
    c.len = hdr->cbSrcLength;
    c.end = (hdr->fdwConvert & ACM_STREAMCONVERTF_END) != 0;
    c.dst = hdr->pbDst;
    c.dst_len = hdr->cbDstLength;
    c.result = MMSYSERR_NOERROR;
    d->dst_base = c.dst;
    c.batching = l3_parallel_ready(d);
    do {
        c.stopped = 0;
        while (c.pos < c.len) {
            L3Found f;
            int next = next_frame(d, &c, &f);
            if (next == NEXT_STOP)
                break;
            if (next == NEXT_FOUND && !take_frame(d, &c, &f))
                break;
        }
    } while (flush_collected(d, &c) == COLLECTED_BACK);
    d->frames_n = 0;
    if (c.end && !c.stopped && c.result == MMSYSERR_NOERROR) {
        c.pos = c.len;
        d->id3_skip = 0;
    }
    check_music(d, c.src, d->offset, c.pos);
    d->offset += c.pos;
    hdr->cbSrcLengthUsed = c.pos;
    hdr->cbDstLengthUsed = c.out;
    return c.result;
}
