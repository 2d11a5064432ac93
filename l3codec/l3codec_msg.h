/* Driver-specific messages of the MPEG Layer-3 codec driver "L3CODECP.ACM". */
#ifndef HALVEX_L3CODEC_MSG_H
#define HALVEX_L3CODEC_MSG_H

#include "acmdrv.h"

/* acmDriverMessage(had, L3CODEC_MSG_GET_TAG_FRAME, (LPARAM)buffer, (LPARAM)&size)
 *
 * Hands over the encoder-delay tag frame of the last encoding stream on this driver handle that
 * was flushed with ACM_STREAMCONVERTF_END. size (a DWORD) holds the buffer's size on entry and
 * the frame's size on return. The first frame that such a stream wrote is a placeholder of
 * exactly this size: the caller overwrites it in place with the tag frame.
 *
 * Returns MMSYSERR_NOERROR with the frame copied; ACMERR_NOTPOSSIBLE when there is no tag frame
 * (no stream was flushed, or the encoder dropped the tag: CBR frames of 156 bytes or less), size
 * then 0; MMSYSERR_INVALPARAM when the buffer is too small, size then the size needed. */
#define L3CODEC_MSG_GET_TAG_FRAME (ACMDM_USER + 1u)

/* acmStreamMessage(has, L3CODEC_MSG_GET_STREAM_STATUS, (LPARAM)&status, 0)
 *
 * What a decoding stream (MPEG Layer-3 to PCM) has found in the bytes converted so far, so that
 * the caller can tell whether the audio came back whole. The caller sets cbStruct to the
 * record's size.
 *
 * Returns MMSYSERR_NOERROR with the record filled; ACMERR_NOTPOSSIBLE for an encoding stream;
 * MMSYSERR_INVALPARAM when cbStruct is smaller than the record. */
#define L3CODEC_MSG_GET_STREAM_STATUS (ACMDM_USER + 2u)

typedef struct tL3STREAMSTATUS {
    DWORD cbStruct;
    /* MPEG Layer-3 frames of the stream's own sample rate that were decoded; a leading
     * encoder-delay tag frame is not among them. */
    DWORD dwFramesDecoded;
    /* Frames that the stream shows were lost (damaged frames in a constant-bit-rate stream,
     * told by the distance between the frames around them); each came back as silence of a
     * frame's length, in its place. */
    DWORD dwFramesLost;
    /* Frames of another MPEG audio stream (another layer or sample rate): passed over, not
     * decoded. */
    DWORD dwFramesForeign;
    /* Audio frames that the stream's tag frame counts; 0 when it has none or it counts none. */
    DWORD dwTagFrames;
    /* Samples per channel in one frame of the stream; 0 before its first frame. */
    DWORD dwSamplesPerFrame;
    /* Samples per channel put out, silence for lost frames included. */
    DWORD dwSamplesOut;
    /* Samples per channel that decoding left in front of the audio: the decoder's delay
     * (MPEG_LAYER3_DECODER_DELAY) when the stream has no tag frame that records the encoder's
     * delay, which then stays in front of the audio as well; 0 when the tag frame's delays were
     * removed. */
    DWORD dwDecoderDelay;
    /* What an intact tag frame records of the music (its length and CRC), against the bytes
     * taken so far: one of L3_MUSIC_*. */
    DWORD dwMusicCheck;
    /* Of dwFramesForeign, the Layer-3 frames at another sample rate than the destination's. */
    DWORD dwFramesOtherRate;
} L3STREAMSTATUS, *LPL3STREAMSTATUS;

#define L3_MUSIC_UNRECORDED 0u /* no tag frame, or one whose own CRC disagrees */
#define L3_MUSIC_AGREES 1u     /* every recorded byte came, and their CRC agrees */
#define L3_MUSIC_SHORT 2u      /* fewer bytes came than the tag frame records */
#define L3_MUSIC_DIFFERS 3u    /* they came, but their CRC disagrees */

#endif
