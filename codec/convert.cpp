/* Stream conversion: one conversion stream, fed pass by pass from memory, into an open file. */
#include "convert.h"

#include <stdio.h>
#include <string.h>

#include "l3codec_msg.h"
#include "progress.h"
#include "run.h"
#include "trim.h"

/* Bounds of the output size of one pass. Below the floor a codec might not find room for a
 * single block and make no progress; above the cap a source byte rate near zero would ask for
 * gigabytes. A codec that cannot put a whole pass's output into the buffer takes less of the
 * pass, and the loop offers it the rest again. */
#define OUTPUT_SIZE_FLOOR 0x10000u
#define OUTPUT_SIZE_CAP 0x2000000u

const char *stream_verdict_message(StreamVerdict verdict)
{
    switch (verdict) {
    case STREAM_NO_AUDIO:
        return "Skorv stream holds no MPEG Layer-3 audio.";
    case STREAM_SWITCHES:
        return "Skorv stream switches sample rate or layer.";
    case STREAM_DAMAGED:
        return "Skorv stream is damaged.";
    case STREAM_CUT_SHORT:
        return "Skorv file is cut short.";
    case STREAM_WHOLE:
        break;
    }
    return "";
}

static BYTE *allocate_block(DWORD size)
{
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, size);
    if (block == NULL)
        return NULL;
    return (BYTE *)GlobalLock(block);
}

/* One and a half times the output of a full pass at the two formats' average byte rates,
 * within the floor and the cap; 0 when the source's byte rate is 0 and nothing can be told. */
static DWORD pass_output_size(const WAVEFORMATEX *source_format,
                              const WAVEFORMATEX *destination_format)
{
    if (source_format->nAvgBytesPerSec == 0)
        return 0;
    double size = 65536.0 * destination_format->nAvgBytesPerSec;
    size = size / source_format->nAvgBytesPerSec;
    size = size * 3.0 / 2.0;
    if (size > OUTPUT_SIZE_CAP)
        return OUTPUT_SIZE_CAP;
    DWORD bytes = (DWORD)size;
    return bytes < OUTPUT_SIZE_FLOOR ? OUTPUT_SIZE_FLOOR : bytes;
}

/* Buffers of the run: input_buffer once, output_buffer replaced by a larger one on demand. */
static int ensure_buffers(DWORD output_size)
{
    if (input_buffer == NULL)
        input_buffer = allocate_block(INPUT_BUFFER_SIZE);
    if (input_buffer == NULL)
        return 0;
    if (output_size > output_buffer_size || output_buffer == NULL) {
        if (output_buffer != NULL)
            release_block(output_buffer);
        output_buffer = allocate_block(output_size);
        output_buffer_size = output_buffer != NULL ? output_size : 0;
    }
    return output_buffer != NULL;
}

/* Whether the codec's stream came back whole. A codec that answers the MPEG Layer-3 driver's
 * status message counts what it decoded; against the recorded length (in sample frames of the
 * destination) the audio may fall short by the codec's own slack only: with a tag frame every
 * frame it counts must have come, and a frame's length at most may lack; without one, a frame
 * and the delay that decoding puts in front of the audio. A codec that does not answer tells
 * nothing beyond its statuses. */
static StreamVerdict judge_stream(HACMSTREAM stream, const WAVEFORMATEX *destination_format,
                                  DWORD target_length)
{
    L3STREAMSTATUS status;
    memset(&status, 0, sizeof status);
    status.cbStruct = sizeof status;
    if (acmStreamMessage(stream, L3CODEC_MSG_GET_STREAM_STATUS, (LPARAM)&status, 0) !=
        MMSYSERR_NOERROR)
        return STREAM_WHOLE;
    DWORD block = destination_format->nBlockAlign ? destination_format->nBlockAlign : 1;
    unsigned long long target_samples = target_length / block;
    if (status.dwFramesDecoded == 0)
        return target_samples == 0 && status.dwFramesForeign == 0 ? STREAM_WHOLE
                                                                   : STREAM_NO_AUDIO;
    if (status.dwFramesForeign != 0)
        return STREAM_SWITCHES;
    if (status.dwFramesLost != 0)
        return STREAM_DAMAGED;
    if (status.dwTagFrames != 0 && status.dwFramesDecoded < status.dwTagFrames)
        return STREAM_CUT_SHORT;
    unsigned long long slack = status.dwSamplesPerFrame;
    if (status.dwTagFrames == 0)
        slack += status.dwCodecDelay;
    if (status.dwSamplesOut + slack < target_samples)
        return STREAM_CUT_SHORT;
    return STREAM_WHOLE;
}

/* ---- output ----------------------------------------------------------------------------------- */

/* Where a conversion's output goes, and what of it is still on its way.
 *
 * PCM output is trimmed at the stream's edges: on the first and the last chunk that hold audio.
 * A pass cannot tell from its own output whether it is the last one with audio (a later pass
 * may produce more, or nothing: junk or a tag behind the stream), so every chunk waits until
 * the next chunk with audio shows that the stream goes on, or the stream ends: the first chunk
 * in full, since trimming its front depends on whether it is also the last; every later one
 * from where its trailing silence begins, since trimming it as the last would change nothing in
 * front of that. The waiting bytes are copied out of output_buffer, which the next pass fills.
 * Nothing is written past the target length before the stream's end, and silence that the
 * target asks for beyond the decoded audio is written only for a stream that came back whole. */
struct Output {
    HANDLE file;      /* NULL: the bytes are only counted */
    DWORD count;      /* bytes written */
    int write_failed;
    int too_large;    /* the output would no longer fit a 32-bit size */
    int trims;        /* PCM output, trimmed at the edges */
    int is_8bit;
    DWORD unit, lead_keep, tail_keep, target;
    int had_audio;    /* a chunk with audio has come */
    BYTE *held;       /* the waiting bytes, in a block of held_size bytes */
    DWORD held_size, held_length;
    int held_is_first; /* they are the whole first chunk with audio */
};

static int output_ok(const Output *o) { return !o->write_failed && !o->too_large; }

static void write_bytes(Output *o, const BYTE *bytes, DWORD n)
{
    if (n == 0 || !output_ok(o))
        return;
    if ((unsigned long long)o->count + n > 0xFFFFFFFFull) {
        o->too_large = 1;
        return;
    }
    if (o->file == NULL) {
        o->count += n;
        return;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(o->file, bytes, n, &written, NULL);
    o->count += written <= n ? written : n;
    if (!ok || written != n)
        o->write_failed = 1;
}

static void write_silence(Output *o, DWORD n)
{
    static BYTE zeros[4096];
    static BYTE midpoints[4096];
    if (midpoints[0] != 0x80)
        memset(midpoints, 0x80, sizeof midpoints);
    const BYTE *fill = o->is_8bit ? midpoints : zeros;
    while (n != 0 && output_ok(o)) {
        DWORD piece = n < sizeof zeros ? n : (DWORD)sizeof zeros;
        write_bytes(o, fill, piece);
        n -= piece;
    }
}

/* Bytes that may still be written before the stream's end: up to the target, in whole units. */
static DWORD room_to_target(const Output *o)
{
    DWORD target = trim_whole_units(o->target, o->is_8bit, o->unit);
    return o->count < target ? target - o->count : 0;
}

static void write_within_target(Output *o, const BYTE *bytes, DWORD n)
{
    DWORD room = room_to_target(o);
    write_bytes(o, bytes, n < room ? n : room);
}

/* Copies bytes into the waiting block; 0 when it cannot be had. */
static int hold_bytes(Output *o, const BYTE *bytes, DWORD n, int first)
{
    if (n > o->held_size) {
        if (o->held != NULL)
            release_block(o->held);
        o->held = allocate_block(n);
        o->held_size = o->held != NULL ? n : 0;
        if (o->held == NULL)
            return 0;
    }
    if (n != 0)
        memcpy(o->held, bytes, n);
    o->held_length = n;
    o->held_is_first = first;
    return 1;
}

/* The waiting bytes turn out not to end the stream: out they go, the first chunk with its
 * front trimmed. */
static void release_held(Output *o)
{
    if (o->held_length == 0 && !o->held_is_first)
        return;
    BYTE *start = o->held;
    DWORD n = o->held_length;
    if (o->held_is_first)
        start = trim_lead(o->held, &n, o->lead_keep, o->is_8bit, o->unit);
    write_within_target(o, start, n);
    o->held_length = 0;
    o->held_is_first = 0;
}

/* The chunk that ends the stream's audio, trimmed as the last (and as the first too when no
 * chunk with audio came before it). */
static void write_last(Output *o, BYTE *chunk, DWORD n, int first, int whole)
{
    DWORD extension = 0;
    BYTE *start;
    if (first) {
        start = trim_both_ends(chunk, &n, o->target, o->lead_keep, o->tail_keep, o->is_8bit,
                               o->unit, &extension);
    } else {
        DWORD remaining = o->count < o->target ? o->target - o->count : 0;
        start = trim_tail(chunk, &n, remaining, o->tail_keep, o->is_8bit, o->unit, &extension);
    }
    write_bytes(o, start, n);
    if (whole)
        write_silence(o, extension);
}

/* A chunk of a pass that does not end the stream. */
static int take_chunk(Output *o, const BYTE *chunk, DWORD n)
{
    if (!o->trims) {
        write_bytes(o, chunk, n);
        return 1;
    }
    if (n == 0)
        return 1;
    release_held(o);
    int first = !o->had_audio;
    o->had_audio = 1;
    if (first)
        return hold_bytes(o, chunk, n, 1);
    DWORD reach = trim_tail_reach(chunk, n, o->is_8bit, o->unit);
    DWORD room = room_to_target(o);
    DWORD ahead = reach < room ? reach : room;
    write_bytes(o, chunk, ahead);
    return hold_bytes(o, chunk + ahead, n - ahead, 0);
}

/* The stream has ended, with the n bytes of chunk that its last pass produced. */
static void end_output(Output *o, BYTE *chunk, DWORD n, int whole)
{
    if (!o->trims) {
        write_bytes(o, chunk, n);
        return;
    }
    if (n != 0) {
        release_held(o);
        write_last(o, chunk, n, !o->had_audio, whole);
    } else if (o->had_audio && o->held != NULL) {
        write_last(o, o->held, o->held_length, o->held_is_first, whole);
    } else {
        write_last(o, chunk, 0, !o->had_audio, whole);
    }
    o->held_length = 0;
    o->held_is_first = 0;
}

/* ---- the conversion --------------------------------------------------------------------------- */

int convert_stream(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                   WAVEFORMATEX *destination_format, const BYTE *source_bytes, HANDLE output_file,
                   DWORD length, DWORD lead_keep, DWORD tail_keep, DWORD target_length,
                   DWORD *bytes_written, StreamVerdict *verdict)
{
    *bytes_written = 0;
    *verdict = STREAM_WHOLE;
    HACMDRIVER driver_handle = NULL;
    if (acmDriverOpen(&driver_handle, driver, 0) != MMSYSERR_NOERROR) {
        printf("Cannot open driver.");
        return 0;
    }
    HACMSTREAM stream = NULL;
    if (acmStreamOpen(&stream, driver_handle, source_format, destination_format, NULL, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        acmDriverClose(driver_handle, 0);
        printf("Failed to open a stream to do format conversion.");
        return 0;
    }

    DWORD output_size = pass_output_size(source_format, destination_format);
    if (output_size == 0) {
        acmStreamClose(stream, 0);
        acmDriverClose(driver_handle, 0);
        printf("Failed to do format conversion.\n");
        return 0;
    }
    if (!ensure_buffers(output_size)) {
        acmStreamClose(stream, 0);
        acmDriverClose(driver_handle, 0);
        printf("Not enough memory.\n");
        return 0;
    }

    ACMSTREAMHEADER header;
    memset(&header, 0, sizeof header);
    header.cbStruct = sizeof header;
    header.pbSrc = input_buffer;
    header.cbSrcLength = CONVERT_PASS_SIZE;
    header.pbDst = output_buffer;
    header.cbDstLength = output_size;
    MMRESULT status = acmStreamPrepareHeader(stream, &header, 0);

    Output out;
    memset(&out, 0, sizeof out);
    out.file = output_file;
    out.trims = destination_format->wFormatTag == WAVE_FORMAT_PCM;
    out.is_8bit = destination_format->wBitsPerSample == 8;
    out.unit = trim_unit(destination_format);
    out.lead_keep = lead_keep;
    out.tail_keep = tail_keep;
    out.target = target_length;
    DWORD consumed = 0;
    int ended = 0;
    int no_memory = 0;

    while (consumed < length && status == MMSYSERR_NOERROR) {
        DWORD rest = length - consumed;
        int last = rest < CONVERT_PASS_SIZE;
        if (!last) {
            memcpy(input_buffer, source_bytes + consumed, CONVERT_PASS_SIZE);
            status = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_BLOCKALIGN);
        } else {
            acmStreamUnprepareHeader(stream, &header, 0);
            header.cbSrcLength = rest;
            acmStreamPrepareHeader(stream, &header, 0);
            memset(input_buffer, 0, CONVERT_PASS_SIZE);
            memcpy(input_buffer, source_bytes + consumed, rest);
            status = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_END);
        }
        /* The manager reports exact counts; a count past what was offered is not trusted. */
        DWORD used_source = header.cbSrcLengthUsed;
        if (used_source > header.cbSrcLength)
            used_source = header.cbSrcLength;
        DWORD used = header.cbDstLengthUsed;
        if (used > header.cbDstLength)
            used = header.cbDstLength;
        /* A short pass that the codec did not take whole (its output had no more room) is
         * followed by another one: only the pass that takes the stream's last byte ends it. */
        if (last && used_source < rest)
            last = 0;

        progress_update(used_source);
        consumed += used_source;
        if (status != MMSYSERR_NOERROR)
            break; /* a pass that failed writes nothing */
        if (last) {
            *verdict = judge_stream(stream, destination_format, target_length);
            end_output(&out, output_buffer, used, *verdict == STREAM_WHOLE);
            ended = 1;
        } else if (!take_chunk(&out, output_buffer, used)) {
            no_memory = 1;
            break;
        }
        if (!output_ok(&out))
            break;
        /* A pass that takes nothing and gives nothing would be offered the same bytes
         * forever. */
        if (used_source == 0 && used == 0)
            status = MMSYSERR_ERROR;
    }
    /* Full passes that took every byte: the stream ended with the last of them. An empty
     * stream is judged too, but has no edges to trim. */
    if (!ended && consumed == length && status == MMSYSERR_NOERROR && !no_memory &&
        output_ok(&out)) {
        *verdict = judge_stream(stream, destination_format, target_length);
        if (length != 0)
            end_output(&out, output_buffer, 0, *verdict == STREAM_WHOLE);
        ended = 1;
    }
    /* A conversion that failed keeps what its earlier passes produced. */
    if (!ended)
        release_held(&out);

    if (out.write_failed)
        printf("Cannot write output file.\n");
    else if (no_memory)
        printf("Not enough memory.\n");
    else if (status != MMSYSERR_NOERROR || out.too_large)
        printf("Failed to do format conversion.\n");

    if (out.held != NULL)
        release_block(out.held);
    acmStreamUnprepareHeader(stream, &header, 0);
    acmStreamClose(stream, 0);
    acmDriverClose(driver_handle, 0);
    *bytes_written = out.count;
    int converted = status == MMSYSERR_NOERROR && !no_memory && output_ok(&out);
    if (!converted)
        *verdict = STREAM_WHOLE;
    return converted && *verdict == STREAM_WHOLE;
}
