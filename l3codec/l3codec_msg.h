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
    /* Samples per channel of the decoder's own delay (MPEG_LAYER3_DECODER_DELAY) that stayed in
     * front of the audio: all of them without a tag frame, none where the tag frame's figures
     * were removed (a tag frame without the encoder's figures still has the decoder's delay
     * removed). */
    DWORD dwDecoderDelay;
    /* 1 when no tag frame recorded the encoder's delay, which then stayed in front of the audio
     * as well; 0 when it was removed. */
    DWORD dwEncoderDelayKept;
    /* What an intact tag frame records of the music (its length and CRC), against the bytes
     * taken so far: one of L3_MUSIC_*. */
    DWORD dwMusicCheck;
    /* Of dwFramesForeign, the Layer-3 frames at another sample rate than the destination's. */
    DWORD dwFramesOtherRate;
    /* Of dwFramesDecoded, frames with sound that repeat the frame, or the run of up to eight
     * frames, right before them byte for byte: a block of the stream written twice leaves them,
     * and so, rarely, can a steady tone. */
    DWORD dwFramesRepeated;
    /* 1 when the stream's bytes end inside one of its frames: its end was cut off. */
    DWORD dwEndCut;
} L3STREAMSTATUS, *LPL3STREAMSTATUS;

#define L3_MUSIC_UNRECORDED 0u /* no tag frame, or one whose own CRC disagrees */
#define L3_MUSIC_AGREES 1u     /* every recorded byte came, and their CRC agrees */
#define L3_MUSIC_SHORT 2u      /* fewer bytes came than the tag frame records */
#define L3_MUSIC_DIFFERS 3u    /* they came, but their CRC disagrees */

/* acmStreamMessage(has, L3CODEC_MSG_SALVAGE, (LPARAM)&request, 0)
 *
 * Asks a decoding stream, before its first conversion, to salvage what the stream holds: the
 * whole stream is handed over here and decoded once in full, to find where frames were lost,
 * which frames do not belong (frames of another stream, duplicates, frames past the tag's
 * count) and which cannot be decoded. When the stream comes back whole, the conversion is then
 * a plain one. Otherwise it keeps the stream's timeline: lost and undecodable frames come back
 * as silence of their length in their place, frames that do not belong are dropped, and a
 * single decoder takes every frame. GET_STREAM_STATUS then tells what the full decode found,
 * as a plain conversion of the same stream would; GET_SALVAGE_REPORT what was put in its place.
 *
 * Returns MMSYSERR_NOERROR; ACMERR_NOTPOSSIBLE for an encoding stream or one that has converted
 * already; MMSYSERR_INVALPARAM for a bad record; MMSYSERR_NOMEM. */
#define L3CODEC_MSG_SALVAGE (ACMDM_USER + 3u)

typedef struct tL3SALVAGEREQUEST {
    DWORD cbStruct;
    const BYTE *pbSrc; /* the whole stream, as the conversions will be given it */
    DWORD cbSrcLength;
    /* Samples per channel that the whole stream is to give; 0: not known. Without a tag frame's
     * count it tells how many frames a stream has lost. */
    DWORD dwTargetSamples;
    /* Samples per channel in front of the audio of a stream whose tag frame records no delays
     * (dwDecoderDelay of the status not 0): the decoder's and the encoder's delay. */
    DWORD dwUntaggedDelay;
} L3SALVAGEREQUEST, *LPL3SALVAGEREQUEST;

/* acmStreamMessage(has, L3CODEC_MSG_GET_SALVAGE_REPORT, (LPARAM)&report, 0)
 *
 * What a salvaged stream (L3CODEC_MSG_SALVAGE) has put out so far in place of what it lost.
 * Returns MMSYSERR_NOERROR; ACMERR_NOTPOSSIBLE for a stream that is not salvaged;
 * MMSYSERR_INVALPARAM when cbStruct is smaller than the record. */
#define L3CODEC_MSG_GET_SALVAGE_REPORT (ACMDM_USER + 4u)

/* acmDriverMessage(had, L3CODEC_MSG_SHARE_PROCESSORS, (LPARAM)count, 0)
 *
 * From now on the driver counts at most count processors (1 or more) as this process's to use:
 * a process that shares the processors with others says how many are its share. The number of
 * decoders of a stream is then that share, unless HALVEX_L3_THREADS sets it. Returns
 * MMSYSERR_NOERROR. */
#define L3CODEC_MSG_SHARE_PROCESSORS (ACMDM_USER + 5u)

#define L3_SALVAGE_GAP_STARTS 8

typedef struct tL3SALVAGEREPORT {
    DWORD cbStruct;
    /* 1 when the full decode found the stream not whole (frames lost, undecodable, of another
     * stream, duplicated or past the tag's count), so that the timeline is being kept. */
    DWORD dwSalvaged;
    /* Runs of silence put in (lost or undecodable frames, one after the other), and their
     * samples per channel. */
    DWORD dwGaps;
    DWORD dwSamplesLost;
    /* Where the first runs begin: samples per channel of output before them. */
    DWORD dwGapStart[L3_SALVAGE_GAP_STARTS];
    /* Frames of this stream left out: duplicates and frames past the tag's count. */
    DWORD dwFramesDropped;
} L3SALVAGEREPORT, *LPL3SALVAGEREPORT;

#endif
