/* The state of one decoding stream, shared by the framing (l3_decode.cpp) and the parallel
 * decoding of long clean stretches (l3_parallel.cpp). */
#ifndef HALVEX_L3_DECODER_H
#define HALVEX_L3_DECODER_H

#include <pthread.h>
#include <stdint.h>

#include <mpg123.h>

#include "l3codec_internal.h"
#include "processors.h"

#define L3_MAX_PARTS ((int)MOST_THREADS)
#define L3_MIN_PART_FRAMES 24u      /* fewer frames per part are not worth a thread */
#define L3_FIRST_PARALLEL_FRAME 16u /* audio frames decoded by the stream's own decoder first */
#define L3_PROBE_OUT_BYTES (1152u * 2u * 4u) /* a frame of two channels of 32-bit float */
#define L3_PROBE_FRAMES 64u                  /* audio frames the probe decodes at most */

/* One libmpg123 decoder. */
struct L3Handle {
    mpg123_handle *mh;
    int encoding;   /* the libmpg123 encoding it puts out */
    int feed_open;  /* mpg123_open_feed done */
    uint8_t *spare; /* where a frame is decoded when the destination has too little room */
    size_t spare_size;
};

/* A frame taken by a parallel call: where it is and where its output goes. */
struct L3Frame {
    const uint8_t *p;
    uint32_t size;
    uint32_t dst_off;
    uint32_t slot; /* output bytes reserved for it */
    uint32_t produced;
    int plain_reservoir; /* a single decoder reads this frame's reservoir as the stream's own
                            main data bytes before it (see follow_reservoir) */
};

/* One run of a parallel call, decoded by one handle. */
struct L3Part {
    L3Handle *h;
    int restart; /* the handle starts afresh: the silent frame and warm-up first */
    uint8_t silent[MPEG_LAYER3_MAX_FRAME_BYTES]; /* the silent frame, when restarting */
    uint32_t silent_size;
    uint32_t warm;       /* first warm-up frame (index into the call's frames) */
    uint32_t first, end; /* frames whose output is kept */
    uint32_t failed;     /* first frame that failed to decode, or end */
};

/* Frames with sound written twice: the frames a decode took last, as the rule on repeats sees
 * them (see l3_repeats.cpp). */
#define L3_SILENT_FRAME_BYTES 16  /* the most main data bytes of a frame that holds silence */
#define L3_MOST_REPEATED_FRAMES 8 /* the longest run of frames written twice told apart */
#define L3_REPEAT_MARKS (2 * L3_MOST_REPEATED_FRAMES)
struct L3FrameMark {
    uint64_t hash;
    uint32_t size;
    uint8_t
        adjoins;   /* it directly follows the frame before: nothing passed over, nothing put back */
    uint8_t sound; /* told only where it may repeat an earlier frame */
};

struct L3Decoder;

struct L3Worker {
    L3Decoder *d;
    int index; /* the part it decodes */
    pthread_t thread;
};

struct L3Decoder {
    L3Handle lead; /* the stream's own decoder, with libmpg123's gapless handling */
    /* A decoder of the same frames to 32-bit float, at the start of a stream that may be decoded
     * in parallel: there the lead's output is partly cut away, and quiet but synthesised
     * granules may come out as silence, so whether libmpg123 synthesised them is seen here. */
    L3Handle probe;
    int probing;
    uint8_t *probe_out;           /* one frame's float output */
    L3Handle *cur;                /* the decoder whose state follows the stream */
    L3Handle plain[L3_MAX_PARTS]; /* decoders for parallel runs, without gapless handling */
    int parts_wanted;             /* decoders to run at once; 1: never in parallel */
    int clean;                    /* every frame so far was taken as it came */
    int tagged;                   /* the stream began with a tag frame */
    uint64_t tag_frames;          /* audio frames that the tag frame counts; 0: none */
    int own_cut;                  /* the end of a gapless stream is cut here */
    int64_t gapless_frames;       /* frames that the tag counts; -1: no cut */
    int64_t gapless_length;       /* samples of the whole output */
    uint64_t audio_frames;        /* audio frames taken (the tag frame not counted) */
    uint64_t samples_out;         /* samples per channel put out so far */
    /* Samples that the decoder cut in front of the first audio it put out, measured there. */
    int front_measured;
    uint64_t front_removed;
    uint8_t lock_header[4]; /* the header that locked the stream */
    L3Frame *frames;        /* the frames of a parallel call */
    uint32_t frames_cap, frames_n;
    L3Part part[L3_MAX_PARTS];
    int nparts;
    /* worker threads, started at the first parallel call */
    L3Worker worker[L3_MAX_PARTS];
    int nworkers;
    pthread_mutex_t lock;
    pthread_cond_t go, done;
    unsigned generation; /* raised for each call's work */
    int busy;            /* parts still being decoded */
    int quit;
    int started; /* a frame has been fed */
    int locked;
    uint32_t lock_key;
    uint32_t free_size; /* free format: frame bytes without padding, 0 until measured */
    int contiguous;     /* the previous bytes taken were a whole accepted frame */
    uint32_t id3_skip;  /* bytes of an ID3v2 tag still to skip */
    uint64_t offset;    /* stream offset of the current call's first source byte */
    /* The main data that a single decoder holds behind the last frame taken: see
     * follow_reservoir. */
    uint32_t prev_main;   /* main data bytes of that frame */
    uint32_t prev_extent; /* stream main data bytes copied in front of them */
    /* The music that an intact tag frame records (see mpeg_read_tag): the stream offsets of
     * the bytes behind the tag frame that it covers, their CRC as recorded, and the CRC and
     * count of those taken so far. */
    int music_recorded;
    uint64_t music_begin, music_end;
    uint16_t music_crc;
    uint16_t music_crc_so_far;
    uint64_t music_taken;
    /* Frames of other streams passed over; the next one of the same stream directly follows. */
    uint64_t foreign_frames;
    uint64_t foreign_other_rate; /* of them, Layer-3 frames of another sample rate */
    uint64_t foreign_next;
    uint32_t foreign_key;
    /* The grid of a stream of one bit rate: frame n since the origin frame begins n frame
     * lengths (num / den bytes) behind it. */
    int grid;             /* 1: set and kept so far; -1: the bit rate changed */
    uint32_t grid_index;  /* the frames' bit-rate index */
    uint64_t grid_origin; /* stream offset of the origin frame */
    uint64_t grid_next;   /* number of the next frame on the grid */
    uint64_t grid_num;
    uint32_t grid_den;
    uint64_t lost_frames; /* silent frames decoded in place of lost ones */
    uint32_t spf;         /* samples per frame of the stream, 0 until locked */
    uint32_t dst_rate;
    int dst_channels;
    int dst_encoding;
    uint32_t dst_block; /* bytes per sample frame of the destination */
    uint8_t *dst_base;  /* destination of the current call */
    /* Salvage (L3CODEC_MSG_SALVAGE): what the full decode found and the plan that keeps the
     * stream's timeline; null for a plain stream. */
    struct L3Salvage *salvage;
    int silence_frame; /* the frame being decoded comes out as silence */
    /* The frames taken last, in a ring by their count (frames_marked), and the frames with sound
     * among all taken that repeat the frame or the run right before them byte for byte. */
    L3FrameMark recent[L3_REPEAT_MARKS];
    uint64_t frames_marked;
    uint64_t repeats_through; /* the frames up to this count are counted already */
    uint64_t repeated_frames;
    int gap_before;   /* bytes were passed over, or lost frames put back, since the last frame */
    int end_in_frame; /* the stream's bytes ended inside a frame of its own: its end was cut off */
};

/* ---- one decoder -------------------------------------------------------------------------- */

/* Sets a decoder up for the destination's rate and channels, to the given libmpg123 encoding.
 * gapless: libmpg123 removes the encoder delay and padding that a tag frame names. */
int l3_setup_handle(const L3Decoder *d, L3Handle *h, int gapless, int encoding, int *err);
void l3_release_handle(L3Handle *h);

/* Feeds one frame to h and collects its output into dst (room bytes); dst null: the output is
 * dropped. Returns 0 on a decoder failure. */
int l3_decode_frame(L3Decoder *d, L3Handle *h, const uint8_t *frame, uint32_t size, uint8_t *dst,
                    uint32_t room, uint32_t *written);
/* Feeds one frame and drops its output. */
int l3_skip_frame(L3Decoder *d, L3Handle *h, const uint8_t *frame, uint32_t size);

/* Of `bytes` bytes that audio frame number n produced, those that the stream keeps. */
uint32_t l3_kept_bytes(const L3Decoder *d, uint64_t n, uint32_t bytes);
/* The frame is behind the decoders: the stream's accounting moves past it. */
void l3_commit_frame(L3Decoder *d, const uint8_t *p, uint32_t size, uint32_t kept);

/* 4 bytes at p: a Layer-3 frame header, free format included. */
int l3_parse_header(const uint8_t *p, MpegHeader *h);

/* ---- the bit reservoir and the synthesis --------------------------------------------------- */

/* A frame's main data (after header, check word and side information) and the count of main
 * data bytes of earlier frames that it begins with. */
void l3_main_data_of(const uint8_t *p, uint32_t size, uint32_t *start, uint32_t *back);
/* The frame is now behind the single decoder: what it holds of the reservoir follows. */
void l3_note_reservoir(L3Decoder *d, const uint8_t *p, uint32_t size);
/* Follows, for the frame p that the current decoder has just put out into out (bytes, before
 * any cut), whether libmpg123 may have skipped a synthesis; a possible skip ends parallel
 * decoding. */
void l3_follow_synthesis(L3Decoder *d, const uint8_t *p, uint32_t size, int tag, const uint8_t *out,
                         uint32_t bytes);

/* ---- frames written twice (l3_repeats.cpp) ------------------------------------------------ */

/* A hash of n bytes, to tell frames apart. */
uint64_t l3_frame_hash(const uint8_t *p, uint32_t n);
/* The main data of the frame p: where it begins in earlier frames (back), how much of it the
 * frame holds (room) and how much its granules take (used), from the side information. */
void l3_main_data_account(const uint8_t *p, uint32_t size, uint16_t *back, uint16_t *room,
                          uint16_t *used);
/* Whether the frame p holds sound: more main data than a frame of silence takes. */
int l3_frame_has_sound(const uint8_t *p, uint32_t size);
/* The audio frame p, taken now: counted among d->repeated_frames when it ends a run of frames
 * with sound (at most L3_MOST_REPEATED_FRAMES) that repeats the run right before it. */
void l3_mark_frame(L3Decoder *d, const uint8_t *p, uint32_t size);

/* ---- salvage (l3_salvage.cpp) -------------------------------------------------------------- */

/* What the plan does with an audio frame of the stream. */
struct L3PlanStep {
    uint32_t offset;   /* the frame's stream offset */
    uint32_t insert;   /* silent frames put in before it */
    uint32_t inserted; /* of those, the ones put out so far */
    uint32_t put_in;   /* frames the grid puts back before it that stay out */
    uint8_t drop;      /* it does not belong: left out */
    uint8_t silence;   /* its main data is lost: decoded, but put out as silence */
};

void l3_salvage_free(L3Decoder *d);
/* 1 while d is the full decode of a salvage, which only takes note of the frames. */
int l3_salvage_analysing(const L3Decoder *d);
/* The full decode takes note of the audio frame p at stream offset `at`, and of the tag
 * frame. 0: no memory. */
int l3_salvage_record(L3Decoder *d, uint64_t at, const uint8_t *p, uint32_t size);
void l3_salvage_record_tag(L3Decoder *d, uint64_t at, const uint8_t *p, uint32_t size,
                           const MpegHeader *h);
/* The full decode could not decode the frame it took last. */
void l3_salvage_record_failure(L3Decoder *d);
/* The plan's step for the audio frame at stream offset `at`, or null. */
L3PlanStep *l3_salvage_step(L3Decoder *d, uint64_t at);
/* The tag counts every frame taken so far: the next ones are past its count. */
int l3_salvage_past_count(const L3Decoder *d);
/* Of `lost` frames the grid puts back before the frame at stream offset `at`, those that stay
 * out. */
uint32_t l3_salvage_put_in(L3Decoder *d, uint64_t at, uint64_t lost);
void l3_salvage_note_drop(L3Decoder *d);
/* Silence of `samples` samples per channel was put out where `start` samples had gone before. */
void l3_salvage_note_silence(L3Decoder *d, uint64_t start, uint64_t samples);
/* The full decode's status, once d is salvaged; 0 when d is not. */
int l3_salvage_status(const L3Decoder *d, L3STREAMSTATUS *status);

/* ---- parallel calls ------------------------------------------------------------------------ */

/* Whether this call may be decoded in parallel; at the first time it also takes the end cut
 * over from the stream's own decoder. */
int l3_parallel_ready(L3Decoder *d);
/* Collects an audio frame for the parallel decode, its output slot bytes at dst_off. 0: no
 * memory. */
int l3_add_frame(L3Decoder *d, const uint8_t *p, uint32_t size, uint32_t dst_off, uint32_t slot);

/* How l3_flush_frames went. */
enum { FLUSH_DONE, FLUSH_BACK, FLUSH_FAILED };

/* Decodes the frames collected so far. When not all were decoded, *pos is set to the first
 * frame that was not: FLUSH_FAILED when it failed to decode, FLUSH_BACK when it is left to the
 * next call. */
int l3_flush_frames(L3Decoder *d, const uint8_t *src, uint32_t *pos, uint32_t *out);
/* Ends and waits for the worker threads, if any were started. */
void l3_stop_workers(L3Decoder *d);

#endif
