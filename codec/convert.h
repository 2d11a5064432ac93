/* Stream conversion, pass by pass, into an open file. */
#ifndef HALVEX_CODEC_CONVERT_H
#define HALVEX_CODEC_CONVERT_H

#include "codec_manager.h"

#define CONVERT_PASS_SIZE 0x10000u

/* What a conversion found its stream to hold, judged by what the codec decoded. */
enum StreamVerdict {
    STREAM_WHOLE,     /* the audio came back whole, or the codec tells no more than its status */
    STREAM_NO_AUDIO,  /* nothing of the stream could be decoded */
    STREAM_SWITCHES,  /* it also holds audio of another layer or sample rate, not decoded */
    STREAM_DAMAGED,   /* frames of it were lost (they came back as silence in their place) */
    STREAM_CUT_SHORT, /* the decoded audio falls short of the recorded length */
};

/* The message that reports a verdict other than STREAM_WHOLE. */
const char *stream_verdict_message(StreamVerdict verdict);

/* Converts length source bytes through a stream on driver and writes the result at the output
 * file's current position; with no output file (NULL) the result is only counted. For a PCM
 * destination the edges of the result are trimmed to the recorded figures. *bytes_written
 * receives the bytes written (or counted), *verdict what the stream was found to hold
 * (STREAM_WHOLE after a failed conversion, whose message tells what went wrong).
 * Returns 1 when the conversion succeeded and the stream came back whole; 0 after printing the
 * message of a failed conversion, or for a verdict other than STREAM_WHOLE, which the caller
 * reports. */
int convert_stream(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                   WAVEFORMATEX *destination_format, const BYTE *source_bytes, HANDLE output_file,
                   DWORD length, DWORD lead_keep, DWORD tail_keep, DWORD target_length,
                   DWORD *bytes_written, StreamVerdict *verdict);

#endif
