/* The MPEG Layer-3 stream of a long PCM WAV, encoded in segments by several encoders at once and
 * joined into one gapless stream.
 *
 * Segment boundaries fall on the frame grid: every encoder starts a whole number of frames into
 * the audio, so its frames cover the same samples as the frames of one encoder would. A later
 * segment starts a few frames early (a pre-roll, which fills its filter bank), and an earlier
 * one runs a few frames late (so that its last kept frames are not shaped by the end of its
 * input). Two neighbours are joined at a frame of the later one's pre-roll that its encoder
 * computed from audio alone, where its bit reservoir, empty at its start, is still small: the
 * later one's main data is laid out again into the free room the earlier one leaves in front of
 * that frame (each frame's main data as early as it may go, until the later stream's own layout
 * is reached), so every kept frame decodes from bytes that stay in the stream. The tag frame is
 * the first segment's, with the frame count, byte count, table of contents, padding, music
 * length and CRCs of the joined stream.
 *
 * The segments depend on the audio's length only, never on the number of threads: any number
 * of threads gives the same bytes. */
#ifndef HALVEX_PACK_SEGMENTS_H
#define HALVEX_PACK_SEGMENTS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "acm.h"
#include "conversion.h"
#include "input.h"
#include "riff.h"
#include "silence.h"

/* Frames of one segment, and the frames a later one starts early and an earlier one runs
 * late. */
#define SEGMENT_FRAMES 512u
#define SEGMENT_PRE_ROLL 8u
#define SEGMENT_POST_ROLL 8u

/* 1 when audio of samples samples per channel, in frames of spf samples, is long enough for
 * two segments. */
int segments_fit(uint64_t samples, uint32_t spf);

enum SegmentsOutcome {
    SEGMENTS_DONE,
    SEGMENTS_FAILED,
    /* No join was found between two segments: nothing usable was written behind the stream's
     * start, and the audio is to be encoded in one piece. */
    SEGMENTS_NO_JOIN
};

/* Encodes the PCM audio of w (whose format is pcm) to the MPEG Layer-3 format mp3 with up to
 * threads encoders at once, appending the stream to fd, which stands at stream_offset; scan
 * sees all of the audio in order. On failure error says why ("the WAV was cut short ..." when
 * the input shrank). */
SegmentsOutcome segments_encode(InputFile *in, const WavLayout &w, const WAVEFORMATEX &pcm,
                                const std::vector<uint8_t> &mp3, unsigned threads, int fd,
                                uint64_t stream_offset, SilenceScan *scan, EncodeResult *result,
                                std::string *error);

#endif
