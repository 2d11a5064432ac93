/* Stream conversion: one conversion stream, fed pass by pass from memory, into an open file; and
 * a conversion chained behind it, which converts what that one writes while it is written. */
#include "convert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "conversion_host.h"
#include "l3codec_msg.h"
#include "memory_block.h"
#include "mpeg_audio.h"
#include "processors.h"
#include "trim.h"

/* Bounds of the output size of one pass. Below the floor a codec might not find room for a
 * single block and make no progress; above the cap a source byte rate near zero would ask for
 * gigabytes. A codec that cannot put a whole pass's output into the buffer takes less of the
 * pass, and the loop offers it the rest again. */
#define OUTPUT_SIZE_FLOOR 0x10000u
#define OUTPUT_SIZE_CAP 0x2000000u

/* Writes that may wait for the writing thread at once. */
#define WRITE_QUEUE_LENGTH 64u
/* Silence is written in pieces of this many bytes. */
#define SILENCE_PIECE 0x10000u

int salvage_streams = 0;
SalvageResult salvage_result;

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
    case STREAM_OTHER_RATE:
        return "Skorv stream has another sample rate than its WAV file.";
    case STREAM_WHOLE:
        break;
    }
    return "";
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

long untagged_encoder_delay = -1;

/* What the MPEG Layer-3 driver's stream has found so far; 0 when the codec does not tell. */
static int stream_status(HACMSTREAM stream, L3STREAMSTATUS *status)
{
    memset(status, 0, sizeof *status);
    status->cbStruct = sizeof *status;
    return acmStreamMessage(stream, L3CODEC_MSG_GET_STREAM_STATUS, (LPARAM)status, 0) ==
           MMSYSERR_NOERROR;
}

StreamCounts stream_counts;

/* Whether the codec's stream came back whole. A codec that answers the MPEG Layer-3 driver's
 * status message counts what it decoded. Where the tag frame's record of the music is intact,
 * the bytes, their CRC and the frame count must agree with it, and a frame's length at most may
 * lack of the recorded length (in sample frames of the destination); fewer bytes than it
 * records, with the stream's last frame whole, are frames taken out rather than an end cut off.
 * A stream whose delays stay in front of its audio must reach the recorded length behind the
 * delay it is aligned by (delay, in samples) and the margin its encoder always adds behind the
 * audio (0 where the encoder is not known). Where frames with sound repeat the ones before
 * them, frames were written twice if the stream holds more than its length needs by a whole
 * frame, for an encoder known by its margin, which pads its end to the next frame only; for
 * any other, by as many frames as repeat. A steady tone that repeats frames leaves no such
 * excess. A codec that does not answer tells nothing beyond its statuses. */
static StreamVerdict judge_stream(HACMSTREAM stream, const WAVEFORMATEX *destination_format,
                                  DWORD target_length, DWORD delay, DWORD margin)
{
    L3STREAMSTATUS status;
    if (!stream_status(stream, &status))
        return STREAM_WHOLE;
    stream_counts.frames_decoded = status.dwFramesDecoded;
    stream_counts.frames_lost = status.dwFramesLost;
    stream_counts.valid = 1;
    DWORD block = destination_format->nBlockAlign ? destination_format->nBlockAlign : 1;
    unsigned long long target_samples = target_length / block;
    if (status.dwFramesDecoded == 0) {
        if (target_samples == 0 && status.dwFramesForeign == 0)
            return STREAM_WHOLE;
        if (status.dwFramesForeign != 0 && status.dwFramesOtherRate == status.dwFramesForeign)
            return STREAM_OTHER_RATE;
        return STREAM_NO_AUDIO;
    }
    if (status.dwFramesForeign != 0)
        return STREAM_SWITCHES;
    if (status.dwFramesLost != 0)
        return STREAM_DAMAGED;
    switch (status.dwMusicCheck) {
    case L3_MUSIC_SHORT:
        return status.dwEndCut ? STREAM_CUT_SHORT : STREAM_DAMAGED;
    case L3_MUSIC_DIFFERS:
        return STREAM_DAMAGED;
    case L3_MUSIC_AGREES:
        /* Frames beyond the count were put in, or frames changed. */
        if (status.dwTagFrames != 0 && status.dwFramesDecoded != status.dwTagFrames)
            return STREAM_DAMAGED;
        break;
    default:
        if (status.dwTagFrames != 0 && status.dwFramesDecoded < status.dwTagFrames)
            return status.dwEndCut ? STREAM_CUT_SHORT : STREAM_DAMAGED;
        break;
    }
    if (status.dwEncoderDelayKept) {
        unsigned long long needed = target_samples + delay + margin;
        if (status.dwSamplesOut < needed)
            return STREAM_CUT_SHORT;
        unsigned long long excess_frames = margin != 0 ? 1 : status.dwFramesRepeated;
        if (status.dwFramesRepeated != 0 &&
            status.dwSamplesOut >= needed + excess_frames * status.dwSamplesPerFrame)
            return STREAM_DAMAGED;
        return STREAM_WHOLE;
    }
    if (status.dwSamplesOut + (unsigned long long)status.dwSamplesPerFrame < target_samples)
        return STREAM_CUT_SHORT;
    return STREAM_WHOLE;
}

static void supply_chain(HANDLE file, DWORD written);
static HANDLE chained_intermediate(void);

/* ---- writing behind the conversion ------------------------------------------------------------
 */

/* A conversion into a file hands its writes to a thread of their own, so that the next pass is
 * converted while the last one's output is written. The conversion says for every range which of
 * its output buffers it lies in; before a pass converts into a buffer, the writes out of it are
 * waited for, and before a pass is counted, every write handed over before it: a write that
 * failed ends the conversion where it would have ended had it been made at once. After a failed
 * write no later one is made. */
struct WriteJob {
    const BYTE *bytes;
    DWORD length;
    int buffer; /* the output buffer the bytes lie in; -1: silence */
};

struct Writer {
    HANDLE thread;
    HANDLE file;
    int feeds_chain; /* tells the chained conversion what has been written */
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    /* Under the lock: jobs[first .. end), modulo the queue's length, wait or are in work. */
    WriteJob jobs[WRITE_QUEUE_LENGTH];
    DWORD first, end;
    DWORD pending[2]; /* of them, those out of each output buffer */
    DWORD written;    /* bytes written */
    int failed;
    int quit;
};

/* One conversion at a time writes behind itself: the one on the program's own thread. */
static Writer writer;
static int writer_lock_made = 0;

static DWORD writer_main(LPVOID unused)
{
    (void)unused;
    Writer *w = &writer;
    EnterCriticalSection(&w->lock);
    for (;;) {
        while (w->first == w->end && !w->quit)
            SleepConditionVariableCS(&w->changed, &w->lock, INFINITE);
        if (w->first == w->end)
            break;
        WriteJob job = w->jobs[w->first % WRITE_QUEUE_LENGTH];
        int skip = w->failed;
        LeaveCriticalSection(&w->lock);
        DWORD written = 0;
        BOOL ok = skip || (WriteFile(w->file, job.bytes, job.length, &written, NULL) &&
                           written == job.length);
        EnterCriticalSection(&w->lock);
        w->written += written <= job.length ? written : job.length;
        if (!ok)
            w->failed = 1;
        w->first++;
        if (job.buffer >= 0)
            w->pending[job.buffer]--;
        WakeAllConditionVariable(&w->changed);
        if (w->feeds_chain && !w->failed && !skip) {
            DWORD so_far = w->written;
            LeaveCriticalSection(&w->lock);
            supply_chain(w->file, so_far);
            EnterCriticalSection(&w->lock);
        }
    }
    LeaveCriticalSection(&w->lock);
    return 0;
}

/* Starts the writing thread for a file; null when it cannot be had (writes are then made at
 * once). */
static Writer *start_writer(HANDLE file, int feeds_chain)
{
    Writer *w = &writer;
    if (!writer_lock_made) {
        InitializeCriticalSection(&w->lock);
        InitializeConditionVariable(&w->changed);
        writer_lock_made = 1;
    }
    w->file = file;
    w->feeds_chain = feeds_chain;
    w->first = w->end = 0;
    w->pending[0] = w->pending[1] = 0;
    w->written = 0;
    w->failed = 0;
    w->quit = 0;
    w->thread = CreateThread(NULL, 0, writer_main, NULL, 0, NULL);
    return w->thread != NULL ? w : NULL;
}

static void queue_write(Writer *w, const BYTE *bytes, DWORD length, int buffer)
{
    EnterCriticalSection(&w->lock);
    while (w->end - w->first == WRITE_QUEUE_LENGTH)
        SleepConditionVariableCS(&w->changed, &w->lock, INFINITE);
    WriteJob job = {bytes, length, buffer};
    w->jobs[w->end % WRITE_QUEUE_LENGTH] = job;
    w->end++;
    if (buffer >= 0)
        w->pending[buffer]++;
    WakeAllConditionVariable(&w->changed);
    LeaveCriticalSection(&w->lock);
}

/* Waits until the writes out of the buffer are made, or with buffer -1 every write; then
 * *written (when given) receives the bytes written and the result tells whether every write
 * made succeeded. */
static int wait_for_writes(Writer *w, int buffer, DWORD *written)
{
    EnterCriticalSection(&w->lock);
    while (buffer >= 0 ? w->pending[buffer] != 0 : w->first != w->end)
        SleepConditionVariableCS(&w->changed, &w->lock, INFINITE);
    if (written != NULL)
        *written = w->written;
    int ok = !w->failed;
    LeaveCriticalSection(&w->lock);
    return ok;
}

/* Lets the thread make what is left and end. */
static void stop_writer(Writer *w)
{
    EnterCriticalSection(&w->lock);
    w->quit = 1;
    WakeAllConditionVariable(&w->changed);
    LeaveCriticalSection(&w->lock);
    WaitForSingleObject(w->thread, INFINITE);
    CloseHandle(w->thread);
    w->thread = NULL;
}

/* ---- output -----------------------------------------------------------------------------------
 */

/* Where a conversion's output goes, and what of it is still on its way.
 *
 * PCM output is trimmed at the stream's edges: on the first and the last chunk that hold audio.
 * A pass cannot tell from its own output whether it is the last one with audio (a later pass
 * may produce more, or nothing: junk or a tag behind the stream), so every chunk waits until
 * the next chunk with audio shows that the stream goes on, or the stream ends: the first chunk
 * in full, since trimming its front depends on whether it is also the last; every later one
 * from where its trailing silence begins, since trimming it as the last would change nothing in
 * front of that. The waiting bytes stay in the output buffer the codec wrote them to, and the
 * next pass is converted into the other one. Nothing is written past the target length before
 * the stream's end, and silence that the target asks for beyond the decoded audio is written
 * only for a stream that came back whole. */
struct Output {
    HANDLE file; /* NULL: the bytes are only counted */
    DWORD count; /* bytes written, or handed to the writer */
    int write_failed;
    int too_large; /* the output would no longer fit a 32-bit size */
    int trims;     /* PCM output, trimmed at the edges */
    int is_8bit;
    DWORD unit, lead_keep, tail_keep, target;
    int had_audio; /* a chunk with audio has come */
    /* A stream whose decoding leaves its delays in front of the audio is aligned here: the
     * first front_cut bytes of its output go. */
    int delay_known; /* settled at the first pass that put out audio */
    int aligned;
    DWORD front_cut;
    BYTE *held; /* the waiting bytes, held_length of them in output buffer held_buffer */
    DWORD held_length;
    int held_buffer;      /* -1: nothing waits */
    int held_is_first;    /* they are the whole first chunk with audio */
    int writes_behind;    /* its writes may go to the writing thread */
    HACMSTREAM salvaging; /* the stream is salvaged: it tells what it put in for lost audio */
    DWORD lead_cut;       /* bytes cut from the front of the first chunk */
    DWORD extension;      /* bytes of silence the end was completed with */
    Writer *writer;       /* the writing thread in use; null: writes are made at once */
    int feeds_chain;      /* the file is the one a chained conversion reads */
};

static int output_ok(const Output *o) { return !o->write_failed && !o->too_large; }

/* Writes n bytes that lie in output buffer `buffer` (-1: none). */
static void write_bytes(Output *o, const BYTE *bytes, DWORD n, int buffer)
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
    if (o->writer != NULL) {
        queue_write(o->writer, bytes, n, buffer);
        o->count += n;
        return;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(o->file, bytes, n, &written, NULL);
    o->count += written <= n ? written : n;
    if (!ok || written != n)
        o->write_failed = 1;
    else if (o->feeds_chain)
        supply_chain(o->file, o->count);
}

static void write_silence(Output *o, DWORD n)
{
    static BYTE zeros[SILENCE_PIECE];
    static BYTE midpoints[SILENCE_PIECE];
    if (midpoints[0] != 0x80)
        memset(midpoints, 0x80, sizeof midpoints);
    const BYTE *fill = o->is_8bit ? midpoints : zeros;
    while (n != 0 && output_ok(o)) {
        DWORD piece = n < SILENCE_PIECE ? n : SILENCE_PIECE;
        write_bytes(o, fill, piece, -1);
        n -= piece;
    }
}

/* Every write handed to the writer so far is made, and a failure among them is the output's
 * own. */
static void settle_writes(Output *o)
{
    if (o->writer == NULL)
        return;
    DWORD written = 0;
    if (!wait_for_writes(o->writer, -1, &written)) {
        o->write_failed = 1;
        o->count = written;
    }
}

/* Bytes that may still be written before the stream's end: up to the target, in whole units. */
static DWORD room_to_target(const Output *o)
{
    DWORD target = trim_whole_units(o->target, o->is_8bit, o->unit);
    return o->count < target ? target - o->count : 0;
}

static void write_within_target(Output *o, const BYTE *bytes, DWORD n, int buffer)
{
    DWORD room = room_to_target(o);
    write_bytes(o, bytes, n < room ? n : room, buffer);
}

/* The silence kept at the front: a salvaged stream whose first frames were lost keeps all of it,
 * since it stands for them. */
static DWORD salvaged_lead_keep(const Output *o)
{
    if (o->salvaging != NULL) {
        L3SALVAGEREPORT report;
        memset(&report, 0, sizeof report);
        report.cbStruct = sizeof report;
        if (acmStreamMessage(o->salvaging, L3CODEC_MSG_GET_SALVAGE_REPORT, (LPARAM)&report, 0) ==
                MMSYSERR_NOERROR &&
            report.dwGaps != 0 && report.dwGapStart[0] == 0)
            return 0x7FFFFFFFu;
    }
    return o->lead_keep;
}

/* Leaves bytes of output buffer `buffer` waiting. */
static void hold_bytes(Output *o, BYTE *bytes, DWORD n, int first, int buffer)
{
    o->held = bytes;
    o->held_length = n;
    o->held_is_first = first;
    o->held_buffer = n != 0 || first ? buffer : -1;
}

/* The waiting bytes turn out not to end the stream: out they go, the first chunk with its
 * front trimmed. */
static void release_held(Output *o)
{
    if (o->held_buffer < 0)
        return;
    BYTE *start = o->held;
    DWORD n = o->held_length;
    /* An aligned stream's front is in place: silence there is the original's own. */
    if (o->held_is_first && !o->aligned) {
        start = trim_lead(o->held, &n, salvaged_lead_keep(o), o->is_8bit, o->unit);
        o->lead_cut = (DWORD)(start - o->held);
    }
    write_within_target(o, start, n, o->held_buffer);
    hold_bytes(o, NULL, 0, 0, -1);
}

/* The chunk that ends the stream's audio, trimmed as the last (and as the first too when no
 * chunk with audio came before it). */
static void write_last(Output *o, BYTE *chunk, DWORD n, int first, int whole, int buffer)
{
    DWORD extension = 0;
    BYTE *start;
    if (first && o->aligned) {
        /* An aligned stream keeps its front where it is: its excess lies at the end. */
        start = trim_tail(chunk, &n, o->target, o->tail_keep, o->is_8bit, o->unit, &extension);
    } else if (first) {
        start = trim_both_ends(chunk, &n, o->target, salvaged_lead_keep(o), o->tail_keep,
                               o->is_8bit, o->unit, &extension);
        o->lead_cut = (DWORD)(start - chunk);
    } else {
        DWORD remaining = o->count < o->target ? o->target - o->count : 0;
        start = trim_tail(chunk, &n, remaining, o->tail_keep, o->is_8bit, o->unit, &extension);
    }
    write_bytes(o, start, n, buffer);
    if (whole) {
        write_silence(o, extension);
        o->extension = extension;
    }
}

/* The delay of an aligned stream goes from the front of its output. */
static void cut_front(Output *o, BYTE **chunk, DWORD *n)
{
    DWORD cut = o->front_cut < *n ? o->front_cut : *n;
    *chunk += cut;
    *n -= cut;
    o->front_cut -= cut;
}

/* A chunk of a pass that does not end the stream, in output buffer `buffer`. */
static void take_chunk(Output *o, BYTE *chunk, DWORD n, int buffer)
{
    /* From the second write on, writes go behind the conversion: a stream of one pass never
     * starts the writing thread. */
    if (o->writes_behind && o->writer == NULL && o->file != NULL && (o->had_audio || !o->trims)) {
        o->writer = start_writer(o->file, o->feeds_chain);
        o->writes_behind = o->writer != NULL;
    }
    if (!o->trims) {
        write_bytes(o, chunk, n, buffer);
        return;
    }
    cut_front(o, &chunk, &n);
    if (n == 0)
        return;
    release_held(o);
    int first = !o->had_audio;
    o->had_audio = 1;
    if (first) {
        hold_bytes(o, chunk, n, 1, buffer);
        return;
    }
    DWORD reach = trim_tail_reach(chunk, n, o->is_8bit, o->unit);
    DWORD room = room_to_target(o);
    DWORD ahead = reach < room ? reach : room;
    write_bytes(o, chunk, ahead, buffer);
    hold_bytes(o, chunk + ahead, n - ahead, 0, buffer);
}

/* The stream has ended, with the n bytes of chunk (in output buffer `buffer`) that its last pass
 * produced. */
static void end_output(Output *o, BYTE *chunk, DWORD n, int whole, int buffer)
{
    if (!o->trims) {
        write_bytes(o, chunk, n, buffer);
        return;
    }
    cut_front(o, &chunk, &n);
    if (n != 0) {
        release_held(o);
        write_last(o, chunk, n, !o->had_audio, whole, buffer);
    } else if (o->had_audio && o->held_buffer >= 0) {
        write_last(o, o->held, o->held_length, o->held_is_first, whole, o->held_buffer);
    } else {
        write_last(o, chunk, 0, !o->had_audio, whole, buffer);
    }
    hold_bytes(o, NULL, 0, 0, -1);
}

/* ---- the conversion ---------------------------------------------------------------------------
 */

/* One conversion: its stream, its buffers, where its source comes from and where its output
 * goes. A pass converts into one of two output buffers, each with its own stream header, so that
 * the output of the pass before can wait, or be written, meanwhile; the second buffer is made
 * only once a pass needs it. */
struct Conversion {
    HACMDRIVER driver_handle;
    HACMSTREAM stream;
    ACMSTREAMHEADER header[2];
    int prepared[2];
    BYTE *input;     /* CONVERT_PASS_SIZE bytes */
    BYTE *output[2]; /* output_size bytes each; the second is made here */
    DWORD output_size;
    int current;        /* the buffer of the latest pass */
    const BYTE *source; /* the source in memory, length bytes; */
    DWORD length;
    HANDLE reader; /* or the intermediate file as the feeding conversion writes it */
    WAVEFORMATEX *destination_format;
    DWORD target_length;
    Output out;
    MMRESULT status;
    DWORD consumed;
    int source_ended; /* every source byte has been consumed */
    int ended;        /* the stream ended: its last chunk was taken */
    int no_memory;
    StreamVerdict verdict;
    int salvaged;        /* the stream did not come back whole, and was salvaged */
    int defers_progress; /* its passes are counted later, after the feeding conversion's */
    DWORD delay;         /* samples of an aligned stream's delay */
    DWORD margin;        /* samples its encoder always puts out beyond the delay and the audio */
};

/* ---- salvage ----------------------------------------------------------------------------- */

static DWORD encoder_delay_of(const Conversion *c);

/* Asks the stream to salvage what it holds, when the run wants that and the stream's codec can:
 * it is given the whole source. */
static void start_salvage(Conversion *c, const BYTE *source, DWORD length)
{
    if (!salvage_streams || source == NULL)
        return;
    DWORD block = c->destination_format->nBlockAlign ? c->destination_format->nBlockAlign : 1;
    L3SALVAGEREQUEST request;
    memset(&request, 0, sizeof request);
    request.cbStruct = sizeof request;
    request.pbSrc = source;
    request.cbSrcLength = length;
    request.dwTargetSamples = c->target_length / block;
    request.dwUntaggedDelay = MPEG_LAYER3_DECODER_DELAY + encoder_delay_of(c);
    if (acmStreamMessage(c->stream, L3CODEC_MSG_SALVAGE, (LPARAM)&request, 0) == MMSYSERR_NOERROR)
        c->out.salvaging = c->stream;
}

/* The verdict on a salvaged stream: one that holds audio at the destination's rate comes back,
 * if not whole, then salvaged. */
static void judge_salvage(Conversion *c)
{
    if (c->out.salvaging == NULL || c->verdict == STREAM_NO_AUDIO ||
        c->verdict == STREAM_OTHER_RATE)
        return;
    L3SALVAGEREPORT report;
    memset(&report, 0, sizeof report);
    report.cbStruct = sizeof report;
    int told = acmStreamMessage(c->stream, L3CODEC_MSG_GET_SALVAGE_REPORT, (LPARAM)&report, 0) ==
               MMSYSERR_NOERROR;
    if (c->verdict == STREAM_WHOLE && !(told && report.dwSalvaged))
        return;
    c->verdict = STREAM_WHOLE;
    c->salvaged = 1;
}

/* What the salvaged stream lost, once its output has ended, in salvage_result: the runs of
 * silence the codec put in, where the output has them after its front was trimmed, and the
 * silence that completed it. */
static void report_salvage(Conversion *c)
{
    if (!c->salvaged)
        return;
    L3SALVAGEREPORT report;
    memset(&report, 0, sizeof report);
    report.cbStruct = sizeof report;
    acmStreamMessage(c->stream, L3CODEC_MSG_GET_SALVAGE_REPORT, (LPARAM)&report, 0);
    const WAVEFORMATEX *f = c->destination_format;
    DWORD block = f->nBlockAlign ? f->nBlockAlign : 1;
    SalvageResult *r = &salvage_result;
    memset(r, 0, sizeof *r);
    r->salvaged = 1;
    r->rate = f->nSamplesPerSec;
    r->total_samples = c->out.count / block;
    /* The codec counts from the front of its output; an aligned stream's delay was cut there. */
    DWORD cut = c->out.lead_cut / block + (c->out.aligned ? c->delay : 0);
    DWORD shown = report.dwGaps < L3_SALVAGE_GAP_STARTS ? report.dwGaps : L3_SALVAGE_GAP_STARTS;
    for (DWORD i = 0; i < shown; i++) {
        DWORD at = report.dwGapStart[i] > cut ? report.dwGapStart[i] - cut : 0;
        if (at >= r->total_samples)
            break;
        if (r->gaps < SALVAGE_GAPS_SHOWN)
            r->gap_start[r->gaps] = at;
        r->gaps++;
    }
    r->gaps += report.dwGaps - shown;
    r->samples_lost = report.dwSamplesLost;
    DWORD completed = c->out.extension / block;
    if (completed != 0) {
        if (r->gaps < SALVAGE_GAPS_SHOWN)
            r->gap_start[r->gaps] = r->total_samples - completed;
        r->gaps++;
        r->samples_lost += completed;
    }
}

/* Why a conversion could not be opened. */
enum OpenFailure {
    OPENED,
    NO_DRIVER, /* "Cannot open driver." */
    NO_STREAM, /* "Failed to open a stream to do format conversion." */
    NO_SIZE,   /* the source's byte rate tells no output size */
    NO_MEMORY, /* its buffers cannot be had */
    NO_HEADER, /* its stream header cannot be prepared */
};

static void prepare_header(Conversion *c, int b)
{
    ACMSTREAMHEADER *h = &c->header[b];
    memset(h, 0, sizeof *h);
    h->cbStruct = sizeof *h;
    h->pbSrc = c->input;
    h->cbSrcLength = CONVERT_PASS_SIZE;
    h->pbDst = c->output[b];
    h->cbDstLength = c->output_size;
    c->prepared[b] = acmStreamPrepareHeader(c->stream, h, 0) == MMSYSERR_NOERROR;
}

/* Opens the driver and the stream, and sizes the output; the buffers are the caller's. */
static OpenFailure open_stream(Conversion *c, HACMDRIVERID driver, WAVEFORMATEX *source_format,
                               WAVEFORMATEX *destination_format)
{
    if (acmDriverOpen(&c->driver_handle, driver, 0) != MMSYSERR_NOERROR) {
        c->driver_handle = NULL;
        return NO_DRIVER;
    }
    if (acmStreamOpen(&c->stream, c->driver_handle, source_format, destination_format, NULL, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        acmDriverClose(c->driver_handle, 0);
        c->driver_handle = NULL;
        c->stream = NULL;
        return NO_STREAM;
    }
    c->output_size = pass_output_size(source_format, destination_format);
    return c->output_size != 0 ? OPENED : NO_SIZE;
}

static void init_output(Conversion *c, HANDLE output_file, WAVEFORMATEX *destination_format,
                        const EdgeTrim *trim)
{
    Output *o = &c->out;
    memset(o, 0, sizeof *o);
    o->file = output_file;
    o->trims = destination_format->wFormatTag == WAVE_FORMAT_PCM;
    o->is_8bit = destination_format->wBitsPerSample == 8;
    o->unit = trim_unit(destination_format);
    o->lead_keep = trim->lead_keep;
    o->tail_keep = trim->tail_keep;
    o->target = trim->target_length;
    o->held_buffer = -1;
    c->destination_format = destination_format;
    c->target_length = trim->target_length;
    c->status = MMSYSERR_NOERROR;
    c->verdict = STREAM_WHOLE;
}

/* Releases the stream, the driver and the second output buffer. */
static void close_stream(Conversion *c)
{
    for (int b = 0; b < 2; b++) {
        if (c->prepared[b])
            acmStreamUnprepareHeader(c->stream, &c->header[b], 0);
        c->prepared[b] = 0;
    }
    if (c->output[1] != NULL)
        release_block(c->output[1]);
    c->output[1] = NULL;
    if (c->stream != NULL)
        acmStreamClose(c->stream, 0);
    if (c->driver_handle != NULL)
        acmDriverClose(c->driver_handle, 0);
    c->stream = NULL;
    c->driver_handle = NULL;
}

static int chained_source_rest(DWORD consumed, DWORD *rest);
static int record_progress(DWORD consumed);

/* The source's bytes from the consumed ones on, as far as they decide the next pass: *rest is
 * their count when that is below a pass, and at least a pass otherwise. 0 when the conversion
 * is to stop. */
static int source_rest(Conversion *c, DWORD *rest)
{
    if (c->reader == NULL) {
        *rest = c->length - c->consumed;
        return 1;
    }
    return chained_source_rest(c->consumed, rest);
}

/* Copies n source bytes from the consumed ones on into the input buffer. */
static int fill_input(Conversion *c, DWORD n)
{
    if (c->reader == NULL) {
        memcpy(c->input, c->source + c->consumed, n);
        return 1;
    }
    LONG high = 0;
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    DWORD at = SetFilePointer(c->reader, (LONG)c->consumed, &high, FILE_BEGIN);
    return at == c->consumed && high == 0 && ReadFile(c->reader, c->input, n, &got, NULL) &&
           got == n;
}

/* The stream header of the next pass: the output buffer whose bytes neither wait nor are being
 * written, once the writes out of it are made. Null when the second buffer cannot be had. */
static ACMSTREAMHEADER *take_header(Conversion *c)
{
    int busy = c->out.held_buffer >= 0 ? c->out.held_buffer : c->out.writer ? c->current : -1;
    int b = busy < 0 ? c->current : busy ^ 1;
    if (c->output[b] == NULL) {
        c->output[b] = allocate_block(c->output_size);
        if (c->output[b] == NULL)
            return NULL;
        prepare_header(c, b);
    }
    if (c->out.writer != NULL)
        wait_for_writes(c->out.writer, b, NULL);
    c->current = b;
    return &c->header[b];
}

/* The encoder's delay in front of an untagged stream's audio: as untagged_encoder_delay says, or
 * the stream's first and last frames show. */
static DWORD encoder_delay_of(const Conversion *c)
{
    if (untagged_encoder_delay >= 0)
        return (DWORD)untagged_encoder_delay;
    if (c->source != NULL)
        return mpeg_untagged_encoder_delay(c->source, c->length);
    return MPEG_LEAST_ENCODER_DELAY;
}

/* At the first pass that put out audio, the stream tells whether decoding left its delays in
 * front of the audio: then the decoder's and the encoder's delay are cut from the front, the
 * encoder's as untagged_encoder_delay says or the stream's first and last frames show. */
static void settle_delay(Conversion *c)
{
    Output *o = &c->out;
    o->delay_known = 1;
    L3STREAMSTATUS status;
    if (!o->trims || !stream_status(c->stream, &status) || !status.dwEncoderDelayKept)
        return;
    DWORD encoder_delay = encoder_delay_of(c);
    c->delay = status.dwDecoderDelay + encoder_delay;
    /* The lame family, known by its name in the stream, pads its streams' ends so that at least
     * MPEG_LAME_LEAST_PADDING samples follow the audio; the decoder's delay takes its part. */
    if (untagged_encoder_delay < 0 && c->source != NULL && encoder_delay == MPEG_LAME_ENCODER_DELAY)
        c->margin = MPEG_LAME_LEAST_PADDING - MPEG_LAYER3_DECODER_DELAY;
    DWORD block = c->destination_format->nBlockAlign ? c->destination_format->nBlockAlign : 1;
    o->front_cut = c->delay * block;
    o->aligned = 1;
}

static void count_pass(Conversion *c, DWORD consumed)
{
    if (!c->defers_progress)
        progress_update(consumed);
    else if (!record_progress(consumed))
        c->no_memory = 1;
}

static DWORD at_most(DWORD count, DWORD limit) { return count <= limit ? count : limit; }

/* Converts one pass into the header's output buffer: a full pass as the header stands, or the
 * last, shorter one of rest bytes, whose input is padded with zeros. */
static MMRESULT convert_pass(Conversion *c, ACMSTREAMHEADER *header, DWORD rest, int last)
{
    if (!last)
        return fill_input(c, CONVERT_PASS_SIZE)
                   ? acmStreamConvert(c->stream, header, ACM_STREAMCONVERTF_BLOCKALIGN)
                   : MMSYSERR_ERROR;
    acmStreamUnprepareHeader(c->stream, header, 0);
    header->cbSrcLength = rest;
    acmStreamPrepareHeader(c->stream, header, 0);
    memset(c->input, 0, CONVERT_PASS_SIZE);
    return fill_input(c, rest) ? acmStreamConvert(c->stream, header, ACM_STREAMCONVERTF_END)
                               : MMSYSERR_ERROR;
}

static void end_passes(Conversion *c);

/* Runs the passes of a conversion whose stream is open, to the end of its source or its first
 * failure; the output is written (or handed to the writer) as it comes. */
static void run_passes(Conversion *c)
{
    DWORD rest = 0;
    c->status = c->prepared[0] ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
    while (c->status == MMSYSERR_NOERROR && !c->no_memory && source_rest(c, &rest)) {
        if (rest == 0) {
            c->source_ended = 1;
            break;
        }
        int last = rest < CONVERT_PASS_SIZE;
        ACMSTREAMHEADER *header = take_header(c);
        if (header == NULL) {
            c->no_memory = 1;
            break;
        }
        MMRESULT status = convert_pass(c, header, rest, last);
        /* The last pass's writes are made before this one counts: a failed one ends the
         * conversion behind the pass that produced its bytes, as it would have ended had they
         * been written at once. */
        settle_writes(&c->out);
        if (!output_ok(&c->out))
            break;
        c->status = status;
        /* The manager reports exact counts; a count past what was offered is not trusted. */
        DWORD used_source = at_most(header->cbSrcLengthUsed, header->cbSrcLength);
        DWORD used = at_most(header->cbDstLengthUsed, header->cbDstLength);
        /* A short pass that the codec did not take whole (its output had no more room) is
         * followed by another one: only the pass that takes the stream's last byte ends it. */
        if (last && used_source < rest)
            last = 0;

        count_pass(c, used_source);
        c->consumed += used_source;
        if (status != MMSYSERR_NOERROR || c->no_memory)
            break; /* a pass that failed writes nothing */
        if (!c->out.delay_known && used != 0)
            settle_delay(c);
        if (last) {
            c->verdict = judge_stream(c->stream, c->destination_format, c->target_length, c->delay,
                                      c->margin);
            judge_salvage(c);
            end_output(&c->out, header->pbDst, used, c->verdict == STREAM_WHOLE, c->current);
            report_salvage(c);
            c->ended = 1;
            c->source_ended = 1;
        } else {
            take_chunk(&c->out, header->pbDst, used, c->current);
        }
        if (!output_ok(&c->out))
            break;
        /* A pass that takes nothing and gives nothing would be offered the same bytes
         * forever. */
        if (used_source == 0 && used == 0)
            c->status = MMSYSERR_ERROR;
    }
    end_passes(c);
}

/* After the last pass: the stream's end when full passes took every byte, the output's end, and
 * the writing thread's. */
static void end_passes(Conversion *c)
{
    /* Full passes that took every byte: the stream ended with the last of them. An empty
     * stream is judged too, but has no edges to trim. */
    if (!c->ended && c->source_ended && c->status == MMSYSERR_NOERROR && !c->no_memory &&
        output_ok(&c->out)) {
        c->verdict =
            judge_stream(c->stream, c->destination_format, c->target_length, c->delay, c->margin);
        judge_salvage(c);
        if (c->consumed != 0)
            end_output(&c->out, c->output[c->current], 0, c->verdict == STREAM_WHOLE, c->current);
        report_salvage(c);
        c->ended = 1;
    }
    /* A conversion that failed keeps what its earlier passes produced. */
    if (!c->ended)
        release_held(&c->out);
    settle_writes(&c->out);
    if (c->out.writer != NULL) {
        stop_writer(c->out.writer);
        c->out.writer = NULL;
    }
}

/* Prints what went wrong in a conversion, if anything did. */
static void print_failure(const Conversion *c)
{
    if (c->out.write_failed)
        console_printf("Cannot write output file.\n");
    else if (c->no_memory)
        console_printf("Not enough memory.\n");
    else if (c->status != MMSYSERR_NOERROR || c->out.too_large)
        console_printf("Failed to do format conversion.\n");
}

/* The result of a conversion that ran, as convert_stream returns it. */
static int conversion_result(const Conversion *c, DWORD *bytes_written, StreamVerdict *verdict)
{
    *bytes_written = c->out.count;
    int converted = c->status == MMSYSERR_NOERROR && !c->no_memory && output_ok(&c->out);
    *verdict = converted ? c->verdict : STREAM_WHOLE;
    return converted && *verdict == STREAM_WHOLE;
}

int convert_stream(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                   WAVEFORMATEX *destination_format, const BYTE *source_bytes, HANDLE output_file,
                   DWORD length, const EdgeTrim *trim, DWORD *bytes_written, StreamVerdict *verdict)
{
    *bytes_written = 0;
    *verdict = STREAM_WHOLE;
    Conversion c;
    memset(&c, 0, sizeof c);
    switch (open_stream(&c, driver, source_format, destination_format)) {
    case NO_DRIVER:
        console_printf("Cannot open driver.");
        return 0;
    case NO_STREAM:
        console_printf("Failed to open a stream to do format conversion.");
        return 0;
    case NO_SIZE:
        close_stream(&c);
        console_printf("Failed to do format conversion.\n");
        return 0;
    default:
        break;
    }
    if (!take_run_buffers(c.output_size, &c.input, &c.output[0])) {
        close_stream(&c);
        console_printf("Not enough memory.\n");
        return 0;
    }
    prepare_header(&c, 0);
    c.source = source_bytes;
    c.length = length;
    init_output(&c, output_file, destination_format, trim);
    c.out.writes_behind = 1;
    c.out.feeds_chain = output_file != NULL && output_file == chained_intermediate();
    start_salvage(&c, source_bytes, length);

    run_passes(&c);
    print_failure(&c);
    close_stream(&c);
    return conversion_result(&c, bytes_written, verdict);
}

/* ---- the chained conversion -------------------------------------------------------------------
 */

/* A conversion of the file that another conversion writes, run on a thread of its own while
 * that one writes it. It reads the file through a handle of its own, in the very passes it
 * would take from the finished file: a full pass only once a full pass of bytes lies behind what
 * it consumed, the shorter last pass only once the feeding conversion has ended and the length
 * is known. It has its own stream, buffers and output; its passes are counted on the console
 * only once the feeding conversion's are, in their order. The two threads meet at one lock,
 * which guards what has been written, whether that is all, and whether to stop. */
struct ProgressRun {
    DWORD consumed; /* bytes that each of these passes consumed */
    DWORD passes;
};

struct Chain {
    int set_up;          /* a chained conversion waits for, or follows, its feed */
    HANDLE intermediate; /* the file the feeding conversion writes */
    Conversion conversion;
    HANDLE thread;     /* null while it has not started on a thread of its own */
    int thread_failed; /* it could not: the program's own thread runs it at the end */
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed;
    /* Under the lock. */
    DWORD available; /* bytes of the file written so far */
    int fed;         /* the feeding conversion has ended: available is the length */
    int dropped;     /* the chained conversion is to stop */
    /* The chained conversion's own: the passes it made on its thread. */
    ProgressRun *progress;
    DWORD progress_runs, progress_capacity;
};

static Chain chain;
static int chain_lock_made = 0;

/* The file a chained conversion waits to read, or null. */
static HANDLE chained_intermediate(void) { return chain.set_up ? chain.intermediate : NULL; }

static DWORD chain_main(LPVOID unused)
{
    (void)unused;
    run_passes(&chain.conversion);
    return 0;
}

/* What the feeding conversion has written of the file: the chained conversion starts on its
 * thread once a full pass is there. */
static void supply_chain(HANDLE file, DWORD written)
{
    if (!chain.set_up || file != chain.intermediate)
        return;
    EnterCriticalSection(&chain.lock);
    chain.available = written;
    int start = chain.thread == NULL && !chain.thread_failed && written >= CONVERT_PASS_SIZE;
    WakeAllConditionVariable(&chain.changed);
    LeaveCriticalSection(&chain.lock);
    if (start) {
        chain.thread = CreateThread(NULL, 0, chain_main, NULL, 0, NULL);
        chain.thread_failed = chain.thread == NULL;
    }
}

static int chained_source_rest(DWORD consumed, DWORD *rest)
{
    EnterCriticalSection(&chain.lock);
    while (!chain.dropped && !chain.fed && chain.available - consumed < CONVERT_PASS_SIZE)
        SleepConditionVariableCS(&chain.changed, &chain.lock, INFINITE);
    int go = !chain.dropped;
    *rest = chain.available - consumed;
    LeaveCriticalSection(&chain.lock);
    return go;
}

static int record_progress(DWORD consumed)
{
    if (chain.progress_runs != 0 && chain.progress[chain.progress_runs - 1].consumed == consumed) {
        chain.progress[chain.progress_runs - 1].passes++;
        return 1;
    }
    if (chain.progress_runs == chain.progress_capacity) {
        DWORD capacity = chain.progress_capacity ? 2 * chain.progress_capacity : 16;
        ProgressRun *runs = (ProgressRun *)allocate_block(capacity * (DWORD)sizeof(ProgressRun));
        if (runs == NULL)
            return 0;
        if (chain.progress != NULL) {
            memcpy(runs, chain.progress, chain.progress_runs * sizeof(ProgressRun));
            release_block(chain.progress);
        }
        chain.progress = runs;
        chain.progress_capacity = capacity;
    }
    ProgressRun run = {consumed, 1};
    chain.progress[chain.progress_runs++] = run;
    return 1;
}

/* Ends the thread, if one runs: at once when the conversion is dropped, else once it has
 * converted everything. */
static void join_chain(int drop)
{
    EnterCriticalSection(&chain.lock);
    if (drop)
        chain.dropped = 1;
    WakeAllConditionVariable(&chain.changed);
    LeaveCriticalSection(&chain.lock);
    if (chain.thread != NULL) {
        WaitForSingleObject(chain.thread, INFINITE);
        CloseHandle(chain.thread);
        chain.thread = NULL;
    }
}

static void release_chain(void)
{
    Conversion *c = &chain.conversion;
    close_stream(c);
    if (c->reader != NULL)
        CloseHandle(c->reader);
    release_block(c->input);
    release_block(c->output[0]);
    release_block(chain.progress);
    memset(c, 0, sizeof *c);
    chain.progress = NULL;
    chain.progress_runs = chain.progress_capacity = 0;
    chain.set_up = 0;
    chain.intermediate = NULL;
}

/* 1 unless HALVEX_STAGE_THREADS asks for one thread: the conversions then run one after the
 * other. */
static int chains_wanted(void)
{
    unsigned threads = 2;
    return read_count_setting(SETTING_STAGE_THREADS, &threads) <= 0 || threads != 1;
}

int chain_conversion(HACMDRIVERID driver, WAVEFORMATEX *source_format,
                     WAVEFORMATEX *destination_format, HANDLE intermediate, HANDLE output_file)
{
    if (chain.set_up || !chains_wanted())
        return 0;
    if (!chain_lock_made) {
        InitializeCriticalSection(&chain.lock);
        InitializeConditionVariable(&chain.changed);
        chain_lock_made = 1;
    }
    Conversion *c = &chain.conversion;
    memset(c, 0, sizeof *c);
    if (open_stream(c, driver, source_format, destination_format) != OPENED) {
        close_stream(c);
        return 0;
    }
    c->input = allocate_block(CONVERT_PASS_SIZE);
    c->output[0] = allocate_block(c->output_size);
    c->reader = ReOpenFile(intermediate, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           FILE_FLAG_SEQUENTIAL_SCAN);
    if (c->reader == INVALID_HANDLE_VALUE)
        c->reader = NULL;
    if (c->input != NULL && c->output[0] != NULL && c->reader != NULL)
        prepare_header(c, 0);
    if (!c->prepared[0]) {
        release_chain();
        return 0;
    }
    /* A second stage converts to a format that is not trimmed, and writes on its own thread. */
    static const EdgeTrim untrimmed = {0, 0, 0};
    init_output(c, output_file, destination_format, &untrimmed);
    c->defers_progress = 1;
    chain.intermediate = intermediate;
    chain.available = 0;
    chain.fed = 0;
    chain.dropped = 0;
    chain.thread = NULL;
    chain.thread_failed = 0;
    chain.set_up = 1;
    return 1;
}

int finish_chained_conversion(DWORD length, DWORD *bytes_written, StreamVerdict *verdict)
{
    *bytes_written = 0;
    *verdict = STREAM_WHOLE;
    if (!chain.set_up)
        return 0;
    EnterCriticalSection(&chain.lock);
    chain.available = length;
    chain.fed = 1;
    LeaveCriticalSection(&chain.lock);
    Conversion *c = &chain.conversion;
    if (chain.thread != NULL) {
        join_chain(0);
        for (DWORD i = 0; i < chain.progress_runs; i++)
            for (DWORD k = 0; k < chain.progress[i].passes; k++)
                progress_update(chain.progress[i].consumed);
    } else {
        /* It never started on a thread of its own: it runs here, its passes counted as they
         * come. */
        c->defers_progress = 0;
        run_passes(c);
    }
    print_failure(c);
    int result = conversion_result(c, bytes_written, verdict);
    release_chain();
    return result;
}

void drop_chained_conversion(void)
{
    if (!chain.set_up)
        return;
    join_chain(1);
    release_chain();
}
