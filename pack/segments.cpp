#include "segments.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "byte_order.h"
#include "mpeg_audio.h"
#include "output.h"

/* A join is looked for from the later segment's first frame that its encoder computed from audio
 * alone (behind the encoder's delay and the filter bank's history, in samples) up to the last
 * frames that the end of the earlier segment's input leaves alone. Its bit reservoir is still
 * small there: an encoder starts with an empty one. */
#define SEGMENT_FILTER_HISTORY (576u + 512u)
#define JOIN_END_MARGIN 4u
/* Where no frame fits, the later segment is encoded again from a frame or a few earlier. */
#define JOIN_RETRIES 4u

static const char cut_short_text[] = "the WAV was cut short while it was being read";

/* One segment: its input, what its encoder wrote, and its frames. */
struct Segment {
    uint64_t first_byte, end_byte; /* of the audio data */
    uint64_t first_frame;          /* the global frame of its first audio frame */
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> tag;   /* the encoder's tag frame for its own stream; empty: none */
    std::vector<uint32_t> off;  /* frames: offset, size, where the main data field ends and */
    std::vector<uint32_t> size; /* main_data_begin */
    std::vector<uint16_t> side_end;
    std::vector<uint16_t> mdb;
    std::vector<uint16_t> main_len; /* bytes of each frame's main data */
    int wide_mdb;                   /* main_data_begin has 9 bits (MPEG-1), else 8 */
    uint32_t audio_at; /* index of the first audio frame: 1 behind the tag frame's placeholder */
    uint32_t from;     /* first frame not joined away */
    int done, failed;
    std::string error;
};

struct SegmentRun {
    InputFile *in;
    const WavLayout *w;
    const WAVEFORMATEX *pcm;
    const std::vector<uint8_t> *mp3;
    uint32_t spf;
    std::vector<Segment> segs;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    size_t next;   /* the next segment to encode */
    size_t joined; /* segments before this one are written out */
    size_t window; /* segments encoded ahead of the writing at most */
    int abort;
};

/* lame's set-up fills tables of its own; streams are opened one at a time. */
static pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;

static int collect(void *ctx, const uint8_t *bytes, uint32_t n, std::string *)
{
    std::vector<uint8_t> *v = (std::vector<uint8_t> *)ctx;
    v->insert(v->end(), bytes, bytes + n);
    return 1;
}

/* Splits an encoder's output into its frames. */
static int parse_frames(Segment *s, std::string *error)
{
    uint32_t at = 0;
    while (at < s->bytes.size()) {
        MpegHeader h;
        if (!mpeg_parse_layer3_frame(s->bytes.data() + at, s->bytes.size() - at, &h) ||
            h.size > s->bytes.size() - at) {
            *error = "the encoder wrote something other than whole MPEG Layer-3 frames";
            return 0;
        }
        if (h.crc) {
            /* The check word covers the side information, which a join rewrites. */
            *error = "the encoder wrote frames with check words";
            return 0;
        }
        uint32_t mdb, used;
        uint32_t side_end = mpeg_layer3_main_data(s->bytes.data() + at, h.size, &mdb, &used);
        s->wide_mdb = h.version == 1;
        s->main_len.push_back((uint16_t)used);
        s->off.push_back(at);
        s->size.push_back(h.size);
        s->side_end.push_back((uint16_t)side_end);
        s->mdb.push_back((uint16_t)mdb);
        at += h.size;
    }
    s->audio_at = s->tag.empty() ? 0u : 1u;
    if (s->tag.size() && (s->off.empty() || s->size[0] != s->tag.size())) {
        *error = "the encoder-delay tag frame does not match the stream's first frame";
        return 0;
    }
    return 1;
}

static void encode_segment(SegmentRun *r, Segment *s)
{
    ConversionStream cs;
    std::string error;
    pthread_mutex_lock(&open_lock);
    int ok = conversion_encoder_open_to(*r->pcm, *r->mp3, collect, &s->bytes, &cs, &error);
    pthread_mutex_unlock(&open_lock);
    const uint8_t *audio = r->in->bytes + r->w->data_offset;
    for (uint64_t at = s->first_byte; ok && at < s->end_byte;) {
        uint64_t n = s->end_byte - at < cs.pass ? s->end_byte - at : cs.pass;
        memcpy(conversion_room(&cs, (size_t)n), audio + at, (size_t)n);
        if (input_cut_short()) {
            error = cut_short_text;
            ok = 0;
            break;
        }
        ok = conversion_added(&cs, (size_t)n, &error);
        at += n;
    }
    ok = ok && conversion_encoder_end(&cs, s->end_byte - s->first_byte, &s->tag, &error) &&
         parse_frames(s, &error);
    conversion_close(&cs);
    if (!ok) {
        s->failed = 1;
        s->error = error;
    }
}

static void *encoder_thread(void *arg)
{
    SegmentRun *r = (SegmentRun *)arg;
    pthread_mutex_lock(&r->lock);
    for (;;) {
        while (!r->abort && r->next < r->segs.size() && r->next >= r->joined + r->window)
            pthread_cond_wait(&r->changed, &r->lock);
        if (r->abort || r->next >= r->segs.size())
            break;
        Segment *s = &r->segs[r->next++];
        pthread_mutex_unlock(&r->lock);
        encode_segment(r, s);
        pthread_mutex_lock(&r->lock);
        s->done = 1;
        pthread_cond_broadcast(&r->changed);
    }
    pthread_mutex_unlock(&r->lock);
    return nullptr;
}

/* The n payload bytes (behind header and side information) that stand in front of frame f,
 * front to back, as (offset, length) pieces; 0 when they would reach in front of frame low. */
static int payload_before(const Segment &s, uint32_t f, uint32_t n,
                          std::vector<std::pair<uint32_t, uint32_t>> *pieces, uint32_t low)
{
    pieces->clear();
    while (n) {
        if (f <= low)
            return 0;
        f--;
        uint32_t begin = s.off[f] + s.side_end[f], end = s.off[f] + s.size[f];
        uint32_t take = end - begin < n ? end - begin : n;
        pieces->insert(pieces->begin(), std::make_pair(end - take, take));
        n -= take;
    }
    return 1;
}

/* Sets frame f's main_data_begin. */
static void set_main_data_begin(Segment *s, uint32_t f, uint16_t mdb)
{
    uint8_t *p = s->bytes.data() + s->off[f] + MPEG_HEADER_BYTES;
    if (s->wide_mdb) {
        p[0] = (uint8_t)(mdb >> 1);
        p[1] = (uint8_t)((p[1] & 0x7F) | (mdb & 1) << 7);
    } else {
        p[0] = (uint8_t)mdb;
    }
    s->mdb[f] = mdb;
}

/* Lays b's main data out again from its frame ib on, for a stream in which only room bytes of
 * free payload stand in front of frame ib (b's own stream had mdb[ib]): each frame's main data
 * as early as it may go, up to the first frame whose own main data begins behind what is laid
 * out by then; from there on b is left as it is. The room's bytes come in *fill. 0 when a frame
 * would not fit into the payload in front of the next one. */
static int lay_out_again(Segment *b, uint32_t ib, uint32_t room, std::vector<uint8_t> *fill)
{
    const uint32_t n = (uint32_t)b->off.size();
    uint32_t low = ib;
    /* Far enough back for the room and for b's own main data of frame ib, whichever begins
     * earlier. */
    for (uint32_t need = room > b->mdb[ib] ? room : b->mdb[ib]; need;) {
        if (low <= b->audio_at)
            return 0;
        low--;
        uint32_t len = b->size[low] - b->side_end[low];
        need -= len < need ? len : need;
    }
    /* b's payload from frame low on, and where each frame's begins in it. */
    std::vector<uint8_t> flat;
    std::vector<int64_t> start(n + 1 - low);
    for (uint32_t f = low; f < n; f++) {
        start[f - low] = (int64_t)flat.size();
        flat.insert(flat.end(), b->bytes.begin() + b->off[f] + b->side_end[f],
                    b->bytes.begin() + b->off[f] + b->size[f]);
    }
    start[n - low] = (int64_t)flat.size();
    const int64_t lb = start[ib - low] - room;
    int64_t cur = lb;
    uint32_t c = n;
    std::vector<uint8_t> out(flat.size() - (size_t)lb, 0);
    std::vector<uint16_t> mdb(n, 0);
    for (uint32_t f = ib; f < n; f++) {
        int64_t at = start[f - low], orig = at - b->mdb[f];
        if (orig >= cur) {
            c = f;
            memcpy(out.data() + (orig - lb), flat.data() + orig, (size_t)(at - orig));
            break;
        }
        if (cur + b->main_len[f] > start[f + 1 - low])
            return 0;
        mdb[f] = (uint16_t)(at - cur);
        memcpy(out.data() + (cur - lb), flat.data() + orig, b->main_len[f]);
        cur += b->main_len[f];
    }
    fill->assign(out.begin(), out.begin() + room);
    for (uint32_t f = ib; f < c; f++) {
        memcpy(b->bytes.data() + b->off[f] + b->side_end[f], out.data() + (start[f - low] - lb),
               b->size[f] - b->side_end[f]);
        set_main_data_begin(b, f, mdb[f]);
    }
    return 1;
}

/* Finds where b takes over from a, at a global frame in [lo, hi] of the same index in both
 * where a's free room in front of it can carry b's main data, and makes the bytes of both fit
 * the join. */
static int join(Segment *a, Segment *b, uint64_t lo, uint64_t hi)
{
    std::vector<std::pair<uint32_t, uint32_t>> room;
    std::vector<uint8_t> fill;
    for (uint64_t g = lo; g <= hi; g++) {
        uint64_t ia = g - a->first_frame + a->audio_at, ib = g - b->first_frame + b->audio_at;
        if (g < a->first_frame || g < b->first_frame || ia <= a->from || ia >= a->off.size() ||
            ib >= b->off.size())
            continue;
        uint32_t ma = a->mdb[ia];
        if (!payload_before(*a, (uint32_t)ia, ma, &room, a->from) ||
            !lay_out_again(b, (uint32_t)ib, ma, &fill))
            continue;
        size_t at = 0;
        for (auto &p : room) {
            memcpy(a->bytes.data() + p.first, fill.data() + at, p.second);
            at += p.second;
        }
        a->off.resize(ia);
        b->from = (uint32_t)ib;
        return 1;
    }
    return 0;
}

/* What the run has written so far. */
struct Written {
    uint64_t bytes;
    uint32_t audio_frames;
    uint16_t music_crc;
};

/* Writes the frames of s from s->from up to (not including) its frame count. */
static int write_frames(const Segment &s, size_t end, int fd, Written *wr, std::string *error)
{
    if (end <= s.from)
        return 1;
    uint32_t first = s.off[s.from];
    uint32_t last = s.off[end - 1] + s.size[end - 1];
    uint32_t music = first;
    if (wr->bytes == 0 && !s.tag.empty())
        music = s.off[0] + s.size[0];
    if (!output_write_all(fd, s.bytes.data() + first, last - first, error))
        return 0;
    wr->music_crc = mpeg_crc16(wr->music_crc, s.bytes.data() + music, last - music);
    wr->bytes += last - first;
    wr->audio_frames += (uint32_t)(end - (s.from > s.audio_at ? s.from : s.audio_at));
    return 1;
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* The table of contents the encoder writes for frames frames of one bit rate: its running sums
 * of the frames' bit rates, thinned to at most 400 as they grow, read at each percent. */
static void fill_toc(uint8_t *toc, uint32_t frames)
{
    static const int size = 400;
    int bag[size];
    int pos = 0, want = 1, seen = 0;
    long sum = 0;
    for (uint32_t i = 0; i < frames; i++) {
        sum += 1;
        if (++seen < want)
            continue;
        if (pos < size) {
            bag[pos++] = (int)sum;
            seen = 0;
        }
        if (pos == size) {
            for (int j = 1; j < size; j += 2)
                bag[j / 2] = bag[j];
            want *= 2;
            pos /= 2;
        }
    }
    if (pos <= 0)
        return;
    for (int i = 1; i < 100; i++) {
        float j = i / 100.0f;
        int idx = (int)floor(j * pos);
        if (idx > pos - 1)
            idx = pos - 1;
        float act = (float)bag[idx], all = (float)sum;
        int point = (int)(256. * act / all);
        toc[i] = (uint8_t)(point > 255 ? 255 : point);
    }
}

/* The first segment's tag frame with the figures of the joined stream. */
static int compose_tag(std::vector<uint8_t> *tag, const Written &wr, uint32_t padding)
{
    MpegHeader h;
    if (!mpeg_parse_layer3_frame(tag->data(), tag->size(), &h))
        return 0;
    uint8_t *t = tag->data();
    uint32_t at = mpeg_xing_offset(t, (uint32_t)tag->size(), &h);
    if (!at || at + 8 > tag->size())
        return 0;
    uint32_t flags = get_be32(t + at + 4);
    size_t pos = at + 8;
    if (flags & 1) {
        put_be32(t + pos, wr.audio_frames);
        pos += 4;
    }
    if (flags & 2) {
        put_be32(t + pos, (uint32_t)wr.bytes);
        pos += 4;
    }
    if (flags & 4) {
        fill_toc(t + pos, wr.audio_frames);
        pos += 100;
    }
    if (flags & 8)
        pos += 4;
    /* The extension: version (9), revision, lowpass, peak (4), gains (2 + 2), flags, bit rate,
     * then delay and padding (12 bits each), misc, gain, preset (2), music length (4), music
     * CRC (2) and the CRC of the frame in front of it. */
    size_t delay_at = pos + 21, length_at = pos + 28, crc_at = pos + 34;
    if (crc_at + 2 > tag->size() || padding > 0xFFF)
        return 0;
    t[delay_at + 1] = (uint8_t)((t[delay_at + 1] & 0xF0) | padding >> 8);
    t[delay_at + 2] = (uint8_t)padding;
    put_be32(t + length_at, (uint32_t)wr.bytes);
    t[length_at + 4] = (uint8_t)(wr.music_crc >> 8);
    t[length_at + 5] = (uint8_t)wr.music_crc;
    uint16_t own = mpeg_crc16(0, t, crc_at);
    t[crc_at] = (uint8_t)(own >> 8);
    t[crc_at + 1] = (uint8_t)own;
    return 1;
}

static uint32_t samples_per_frame(const WAVEFORMATEX &pcm)
{
    return mpeg_samples_per_frame(mpeg_version_of_rate(pcm.nSamplesPerSec), 3);
}

int segments_fit(uint64_t samples, uint32_t spf)
{
    return samples / ((uint64_t)SEGMENT_FRAMES * spf) >= 2;
}

/* Gives the pages of the audio in front of off back: no segment reads them any more. */
static void give_back(InputFile *in, uint64_t upto)
{
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t begin = (uintptr_t)in->bytes,
              end = ((uintptr_t)in->bytes + upto) & ~(uintptr_t)(page - 1);
    if (end > begin)
        madvise((void *)begin, end - begin, MADV_DONTNEED);
}

/* Joins segment s, whose boundary frame is boundary, to a, the one before it: at a frame of s
 * whose granules its encoder computed from audio alone (settled frames behind its first), or
 * through a bridge: a few frames from an encoder started a frame or a few earlier than s, which
 * meets a at other frames, whose free room differs, and then hands over to s early in s, where
 * s's reservoir is still smaller than the bridge's; or, the last resort, at the frame right
 * behind s's first one, whose first granule the encoder shaped from its start, but whose
 * reservoir is the smallest. A bridge taken is in *bridge (empty otherwise). SEGMENTS_FAILED
 * with s->error set when the bridge's encoder failed. */
static SegmentsOutcome join_segments(SegmentRun *r, Segment *a, Segment *s, uint64_t boundary,
                                     uint32_t settled, Segment *bridge)
{
    const uint32_t block = r->pcm->nBlockAlign;
    const uint64_t settled_at = s->first_frame + settled;
    const uint64_t clean_end = boundary + SEGMENT_POST_ROLL - JOIN_END_MARGIN;
    if (join(a, s, settled_at, clean_end))
        return SEGMENTS_DONE;
    for (uint32_t retry = 1; retry <= JOIN_RETRIES; retry++) {
        Segment t;
        t.first_frame = s->first_frame - retry;
        t.first_byte = t.first_frame * r->spf * block;
        t.end_byte =
            std::min<uint64_t>(r->w->data_size, (settled_at + SEGMENT_POST_ROLL) * r->spf * block);
        t.from = 0;
        t.done = t.failed = t.wide_mdb = 0;
        encode_segment(r, &t);
        if (t.failed) {
            s->failed = 1;
            s->error = t.error;
            return SEGMENTS_FAILED;
        }
        Segment kept_a = *a;
        if (join(a, &t, t.first_frame + settled, settled_at - 1) &&
            join(&t, s, settled_at, settled_at + SEGMENT_POST_ROLL - JOIN_END_MARGIN)) {
            *bridge = std::move(t);
            return SEGMENTS_DONE;
        }
        *a = std::move(kept_a);
    }
    return join(a, s, settled_at - 1, settled_at - 1) ? SEGMENTS_DONE : SEGMENTS_NO_JOIN;
}

/* Writes the first segment's tag frame, completed for the joined stream wr of samples samples
 * in frames of spf, at stream_offset of fd. */
static int write_joined_tag(std::vector<uint8_t> tag, const Written &wr, uint64_t samples,
                            uint32_t spf, int fd, uint64_t stream_offset, std::string *error)
{
    /* The padding behind the audio: what the frames hold beyond the encoder's delay and the
     * samples. */
    MpegTag first;
    mpeg_read_tag(tag.data(), tag.size(), &first);
    uint64_t held = (uint64_t)wr.audio_frames * spf;
    if (!first.has_lame || held < samples + first.delay ||
        !compose_tag(&tag, wr, (uint32_t)(held - samples - first.delay))) {
        *error = "the encoder-delay tag frame could not be completed for the joined stream";
        return 0;
    }
    ssize_t n = pwrite(fd, tag.data(), tag.size(), (off_t)stream_offset);
    if (n != (ssize_t)tag.size()) {
        *error =
            std::string("cannot write the tag frame: ") + (n < 0 ? strerror(errno) : "short write");
        return 0;
    }
    return 1;
}

SegmentsOutcome segments_encode(InputFile *in, const WavLayout &w, const WAVEFORMATEX &pcm,
                                const std::vector<uint8_t> &mp3, unsigned threads, int fd,
                                uint64_t stream_offset, SilenceScan *scan, EncodeResult *result,
                                std::string *error)
{
    memset(result, 0, sizeof *result);
    const uint32_t spf = samples_per_frame(pcm);
    const uint32_t block = pcm.nBlockAlign;
    const uint64_t samples = w.data_size / block;
    const size_t count = (size_t)(samples / ((uint64_t)SEGMENT_FRAMES * spf));
    /* The first frame of a later segment whose granules the encoder computed from its audio
     * alone: the filter bank's 512 samples of history and the first granule's overlap with the
     * one before lie behind the encoder's delay of 576 samples. */
    const uint32_t settled = 1 + (SEGMENT_FILTER_HISTORY + spf - 1) / spf;
    SegmentRun r;
    r.in = in;
    r.w = &w;
    r.pcm = &pcm;
    r.mp3 = &mp3;
    r.spf = spf;
    r.segs.resize(count);
    for (size_t i = 0; i < count; i++) {
        Segment &s = r.segs[i];
        uint64_t boundary = (uint64_t)i * SEGMENT_FRAMES;
        s.first_frame = i ? boundary - SEGMENT_PRE_ROLL : 0;
        s.first_byte = s.first_frame * spf * block;
        s.end_byte = i + 1 < count ? (boundary + SEGMENT_FRAMES + SEGMENT_POST_ROLL) * spf * block
                                   : w.data_size;
        s.from = 0;
        s.done = s.failed = 0;
        s.wide_mdb = 0;
    }
    if (threads > count)
        threads = (unsigned)count;
    pthread_mutex_init(&r.lock, nullptr);
    pthread_cond_init(&r.changed, nullptr);
    r.next = r.joined = 0;
    r.window = 2 * (size_t)(threads ? threads : 1);
    r.abort = 0;
    std::vector<pthread_t> workers;
    for (unsigned t = 0; threads > 1 && t < threads; t++) {
        pthread_t id;
        if (pthread_create(&id, nullptr, encoder_thread, &r) == 0)
            workers.push_back(id);
    }

    Written wr = {0, 0, 0};
    SegmentsOutcome outcome = SEGMENTS_DONE;
    const uint8_t *audio = in->bytes + w.data_offset;
    uint64_t scanned = 0;
    for (size_t i = 0; i < count && outcome == SEGMENTS_DONE; i++) {
        Segment &s = r.segs[i];
        uint64_t scan_end =
            i + 1 < count ? (uint64_t)(i + 1) * SEGMENT_FRAMES * spf * block : w.data_size;
        silence_scan_feed(scan, audio + scanned, (size_t)(scan_end - scanned));
        scanned = scan_end;
        if (workers.empty()) {
            r.next = i + 1;
            encode_segment(&r, &s);
            s.done = 1;
        }
        pthread_mutex_lock(&r.lock);
        while (!s.done)
            pthread_cond_wait(&r.changed, &r.lock);
        pthread_mutex_unlock(&r.lock);
        if (s.failed) {
            *error = s.error;
            outcome = SEGMENTS_FAILED;
            break;
        }
        if (i == 0)
            continue;
        Segment &a = r.segs[i - 1];
        Segment bridge;
        outcome = join_segments(&r, &a, &s, (uint64_t)i * SEGMENT_FRAMES, settled, &bridge);
        if (outcome == SEGMENTS_FAILED)
            *error = s.error;
        if (outcome != SEGMENTS_DONE)
            break;
        if (!bridge.off.empty() && !write_frames(a, a.off.size(), fd, &wr, error)) {
            outcome = SEGMENTS_FAILED;
            break;
        }
        if (!bridge.off.empty()) {
            a = std::move(bridge);
        }
        if (!write_frames(a, a.off.size(), fd, &wr, error)) {
            outcome = SEGMENTS_FAILED;
            break;
        }
        std::vector<uint8_t>().swap(a.bytes);
        give_back(in, w.data_offset + s.first_byte);
        pthread_mutex_lock(&r.lock);
        r.joined = i;
        pthread_cond_broadcast(&r.changed);
        pthread_mutex_unlock(&r.lock);
    }
    if (outcome == SEGMENTS_DONE &&
        !write_frames(r.segs[count - 1], r.segs[count - 1].off.size(), fd, &wr, error))
        outcome = SEGMENTS_FAILED;
    pthread_mutex_lock(&r.lock);
    r.abort = 1;
    pthread_cond_broadcast(&r.changed);
    pthread_mutex_unlock(&r.lock);
    for (pthread_t id : workers)
        pthread_join(id, nullptr);
    pthread_mutex_destroy(&r.lock);
    pthread_cond_destroy(&r.changed);
    if (outcome != SEGMENTS_DONE)
        return outcome;
    if (input_cut_short()) {
        *error = cut_short_text;
        return SEGMENTS_FAILED;
    }

    result->stream_bytes = wr.bytes;
    result->first_frame = r.segs[0].size.empty() ? 0 : r.segs[0].size[0];
    if (!r.segs[0].tag.empty() &&
        !write_joined_tag(r.segs[0].tag, wr, samples, spf, fd, stream_offset, error))
        return SEGMENTS_FAILED;
    result->tag_written = !r.segs[0].tag.empty();
    return SEGMENTS_DONE;
}
