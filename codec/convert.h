/* Stream conversion, pass by pass, into an open file. */
#ifndef HALVEX_CODEC_CONVERT_H
#define HALVEX_CODEC_CONVERT_H

#include "codec_manager.h"

#define CONVERT_PASS_SIZE 0x10000u

/* What a conversion found its stream to hold, judged by what the codec decoded. */
enum StreamVerdict {
    STREAM_WHOLE,      /* the audio came back whole, or the codec tells no more than its status */
    STREAM_NO_AUDIO,   /* nothing of the stream could be decoded */
    STREAM_SWITCHES,   /* it also holds audio of another layer or sample rate, not decoded */
    STREAM_DAMAGED,    /* frames of it were lost (they came back as silence in their place) */
    STREAM_CUT_SHORT,  /* the decoded audio falls short of the recorded length */
    STREAM_OTHER_RATE, /* it holds MPEG Layer-3 audio of another sample rate only */
};

/* The encoder delay, in samples, assumed for MPEG Layer-3 streams without a tag frame that
 * records it; -1 (the default): as the stream shows (see mpeg_untagged_encoder_delay). */
extern long untagged_encoder_delay;

/* How the edges of PCM output are trimmed (see trim.h): the silence kept at the front and at
 * the end, and the length in bytes the result is brought to. */
struct EdgeTrim {
    DWORD lead_keep;
    DWORD tail_keep;
    DWORD target_length;
};

/* What the codec counted in the last stream whose status it answered (the MPEG Layer-3 codec
 * does): frames decoded and frames lost. Whoever reads it clears valid before the file. */
struct StreamCounts {
    int valid;
    DWORD frames_decoded;
    DWORD frames_lost;
};
extern StreamCounts stream_counts;

/* 1: a conversion that decodes an MPEG Layer-3 stream in memory salvages it when it cannot come
 * back whole: it is converted anyway, each frame that decodes at its own place in time, silence
 * where frames were lost, frames that do not belong left out, and completed with silence to the
 * target length; salvage_result tells what was lost. A stream with no audio still fails. Set by
 * the run before the first conversion. */
extern int salvage_streams;

#define SALVAGE_GAPS_SHOWN 8

/* What the last salvaged conversion lost; salvaged is 0 for a stream that came back whole.
 * Positions and lengths in sample frames of the output. */
struct SalvageResult {
    int salvaged;
    DWORD gaps;
    unsigned long long samples_lost;
    DWORD gap_start[SALVAGE_GAPS_SHOWN]; /* of the first gaps */
    DWORD total_samples;                 /* of the whole output */
    DWORD rate;
};
extern SalvageResult salvage_result;

/* The message that reports a verdict other than STREAM_WHOLE. */
const char *stream_verdict_message(StreamVerdict verdict);

/* Converts length source bytes through a stream on driver and writes the result at the output
 * file's current position; with no output file (NULL) the result is only counted. For a PCM
 * destination the edges of the result are trimmed as trim says. *bytes_written
 * receives the bytes written (or counted), *verdict what the stream was found to hold
 * (STREAM_WHOLE after a failed conversion, whose message tells what went wrong).
 * Returns 1 when the conversion succeeded and the stream came back whole; 0 after printing the
 * message of a failed conversion, or for a verdict other than STREAM_WHOLE, which the caller
 * reports. */
int convert_stream(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                   WAVEFORMATEX *destination_format, const BYTE *source_bytes, HANDLE output_file,
                   DWORD length, const EdgeTrim *trim, DWORD *bytes_written,
                   StreamVerdict *verdict);

/* A conversion chained behind the next convert_stream into the file intermediate (opened for
 * reading and writing): it converts the bytes that convert_stream writes there, from the start
 * of the file, while they are written, on a thread of its own, and writes the result at
 * output_file's current position. Its output is the same as convert_stream's would be over the
 * finished file: it takes the same passes, and converts no further than what was written. Its
 * passes are shown on the progress line once finish_chained_conversion is called, and it prints
 * nothing before. It is not trimmed. HALVEX_STAGE_THREADS=1 turns chaining off.
 * 1 when it is set up; 0 when it cannot be, or is turned off: nothing is printed, nothing is
 * held, and the caller converts the finished file itself, which then meets any failure of the
 * setup (a driver or stream that cannot be opened, say) where it always has. */
int chain_conversion(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                     WAVEFORMATEX *destination_format, HANDLE intermediate, HANDLE output_file);
/* The conversion into the intermediate file ended well, with length bytes written: the chained
 * conversion converts the rest, its passes are shown, and its message printed as
 * convert_stream prints one; the result is convert_stream's for the finished file. */
int finish_chained_conversion(DWORD length, DWORD *bytes_written, StreamVerdict *verdict);
/* Stops a chained conversion, if one is set up, and drops its work: nothing of it is shown,
 * and nothing is written to its output file any more. The thread has ended when it returns. */
void drop_chained_conversion(void);

#endif
