/* Restoration of one SKORV file: decode, and for a target other than PCM encode again through an
 * intermediate file, then frame the audio as a RIFF/WAVE file, back to front. Both files are
 * made without a name, so that a restoration that fails or is cut off leaves nothing behind and
 * a WAV of the same name stays as it was; the WAV takes its name only once it is complete and on
 * disk. */
#include "unpack.h"

#include <stdio.h>
#include <string.h>

#include "byte_order.h"
#include "conversion_host.h"
#include "convert.h"
#include "file_resources.h"
#include "memory_block.h"
#include "negotiate.h"
#include "packed_format.h"
#include "source_identity.h"
#include "unpack_reports.h"

/* The intermediate file is made in the start folder under this name, which is never created:
 * only the folder counts. */
#define INTERMEDIATE_NAME "blh.tmp"

/* A conversion stage that failed; the stage has printed its own message. */
#define CONVERSION_FAILED "Conversion failed."

/* The message of a conversion stage that did not succeed: what it found the stream to hold, or
 * that it failed. */
static const char *conversion_failure(StreamVerdict verdict)
{
    return verdict != STREAM_WHOLE ? stream_verdict_message(verdict) : CONVERSION_FAILED;
}

void salvage_summary(char *text, size_t size)
{
    const SalvageResult *r = &salvage_result;
    double rate = r->rate ? (double)r->rate : 1.0;
    int n = snprintf(text, size, "Salvaged : %lu gap%s, %.3f s of %.3f s lost",
                     (unsigned long)r->gaps, r->gaps == 1 ? "" : "s",
                     (double)r->samples_lost / rate, (double)r->total_samples / rate);
    DWORD shown = r->gaps < SALVAGE_GAPS_SHOWN ? r->gaps : SALVAGE_GAPS_SHOWN;
    for (DWORD i = 0; i < shown && n > 0 && (size_t)n < size; i++)
        n += snprintf(text + n, size - (size_t)n, "%s%.3f s", i == 0 ? ", at " : ", ",
                      (double)r->gap_start[i] / rate);
    if (r->gaps > shown && n > 0 && (size_t)n < size)
        snprintf(text + n, size - (size_t)n, ", ...");
}

/* The line of a file whose stream was salvaged, after its progress line. */
static void print_salvage_line(void)
{
    if (!salvage_result.salvaged)
        return;
    char text[SALVAGE_SUMMARY_SIZE];
    salvage_summary(text, sizeof text);
    console_printf("\n%s\n", text);
}

/* The trimming the file's header records for its decoded audio. */
static EdgeTrim edge_trim(const PackedLayout *layout)
{
    EdgeTrim trim = {layout->lead_keep, layout->tail_keep, layout->target_length};
    return trim;
}

static int write_all(HANDLE file, const void *bytes, DWORD count)
{
    DWORD written = 0;
    return WriteFile(file, bytes, count, &written, NULL) && written == count;
}

/* Moves to an offset from the start; offsets up to 4 GiB - 1. */
static int seek_to(HANDLE file, DWORD offset)
{
    LONG high = 0;
    DWORD low = SetFilePointer(file, (LONG)offset, &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS)
        return 0;
    return low == offset && high == 0;
}

/* Size of an open file, or 0xFFFFFFFF when it cannot be told in 32 bits. */
static DWORD file_length(HANDLE file)
{
    LONG high = 0;
    DWORD low = SetFilePointer(file, 0, &high, FILE_END);
    if ((low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) || high != 0)
        return 0xFFFFFFFFu;
    return low;
}

/* The trailer behind the audio, the end of the file there, then "RIFF", the RIFF size, the
 * header block and the data size at the front. 1 when every write and move succeeded. */
static int frame_destination(HANDLE file, const PackedLayout *layout, DWORD data_length)
{
    DWORD h = layout->header_length;
    DWORD t = layout->trailer_length;
    DWORD pad = layout->trailer_present && (data_length & 1) ? 1 : 0;
    if (!write_all(file, layout->trailer_block, t) || !SetEndOfFile(file))
        return 0;
    BYTE riff[8];
    memcpy(riff, "RIFF", 4);
    put_le32(riff + 4, h + data_length + t + 4 + pad);
    BYTE data_size[4];
    put_le32(data_size, data_length);
    return seek_to(file, 0) && write_all(file, riff, sizeof riff) &&
           write_all(file, layout->header_block, h) && write_all(file, data_size, 4);
}

/* The name under which the intermediate file is made: in the start folder, or in the current
 * one when the start folder's path is not known or too long. */
static void intermediate_name(char *name)
{
    const char *prefix = start_folder_prefix();
    size_t k = strlen(prefix);
    if (k == 0 || k + sizeof INTERMEDIATE_NAME > MAX_PATH + 1)
        k = 0;
    memcpy(name, prefix, k);
    memcpy(name + k, INTERMEDIATE_NAME, sizeof INTERMEDIATE_NAME);
}

/* Makes the intermediate file: in the start folder, without a name, and read back only by
 * handle (the one that writes it, or one opened again from it), so that nothing can take its
 * place. It stands in the intermediate_read_handle slot. Ends the run when it cannot be made. */
static HANDLE create_intermediate(void)
{
    char name[MAX_PATH + 1];
    /* Through the start folder's handle where there is one, never by its path: the folder that
     * path names may not be the start folder any more. */
    HANDLE folder = start_folder_handle();
    int entered = folder != NULL && SetCurrentDirectoryByHandle(folder);
    if (entered)
        memcpy(name, INTERMEDIATE_NAME, sizeof INTERMEDIATE_NAME);
    else
        intermediate_name(name);
    /* Shared for reading: the second stage may read it through a handle of its own while the
     * first one writes it. */
    HANDLE intermediate = CreateFileA(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
        FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (entered)
        SetCurrentDirectoryA("..");
    if (intermediate == INVALID_HANDLE_VALUE)
        fatal_error("Cannot create intermediate file.\n");
    file_resources.intermediate_read_handle = intermediate;
    return intermediate;
}

/* First stage of a restoration to a format other than PCM: decodes the stream into the
 * intermediate file. Unless a chained second stage reads the file as it is written, the file is
 * then mapped whole for the second stage. 1 with the decoded length in *decoded_length; 0 after
 * the failure was reported. */
static int decode_to_intermediate(HACMDRIVERID driver, WAVEFORMATEX *stream_format,
                                  WAVEFORMATEX *decode_format, const PackedLayout *layout,
                                  HANDLE intermediate, int chained, DWORD *decoded_length)
{
    FileResources &res = file_resources;
    DWORD length = 0;
    StreamVerdict verdict;
    EdgeTrim trim = edge_trim(layout);
    if (!convert_stream(driver, stream_format, decode_format, layout->audio_data, intermediate,
                        layout->audio_length, &trim, &length, &verdict)) {
        report_error(conversion_failure(verdict));
        return 0;
    }
    /* The second stage reads no further than the file reaches. */
    if (file_length(intermediate) < length) {
        report_error(CONVERSION_FAILED);
        return 0;
    }
    if (chained) {
        /* An empty file is one that cannot be mapped. */
        if (length == 0) {
            report_error("Cannot map file to memory.");
            return 0;
        }
    } else if (!map_whole_file(intermediate, &res.intermediate_mapping, &res.intermediate_view)) {
        return 0;
    }
    *decoded_length = length;
    return 1;
}

/* Makes the destination beside the source, without a name, with the source's owner and
 * permission bits; null when it cannot be made. */
static HANDLE create_destination(const char *destination_name)
{
    HANDLE destination = CreateFileA(destination_name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                     FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_SEQUENTIAL_SCAN,
                                     file_resources.source_handle);
    return destination != INVALID_HANDLE_VALUE ? destination : NULL;
}

/* The source's modification time on the WAV: to the nanosecond from the source still held, or
 * as it was recorded when the source was opened. */
static BOOL set_source_time(HANDLE destination)
{
    HANDLE source = file_resources.source_handle;
    if (source != NULL && SetFileTimeFromFile(destination, source))
        return TRUE;
    return SetFileTime(destination, NULL, NULL, &source_identity.file.ftLastWriteTime);
}

/* The WAV's audio is written: the framing, the source's modification time, and the flush. 1
 * when the WAV is complete and on disk; 0 after the failure was reported. */
static int complete_destination(HANDLE destination, const PackedLayout *layout, DWORD data_length)
{
    release_intermediate();
    /* The file length and the RIFF size are 32-bit: audio that takes the file past that cannot
     * be framed. */
    unsigned long long total = 12ull + layout->header_length + data_length + layout->trailer_length;
    if (total + 1 > 0xFFFFFFFFull) {
        report_error("Destination file is too large.");
        return 0;
    }
    /* The WAV keeps its source's modification time, as its permission bits (given when it was
     * made); both are set before the flush, so that they reach the disk with it. */
    if (!frame_destination(destination, layout, data_length) ||
        (source_identity.valid && !set_source_time(destination)) ||
        !FlushFileBuffers(destination)) {
        report_error("Cannot write destination file.");
        return 0;
    }
    return 1;
}

/* The audio of the last stage, written from behind the space for the RIFF framing on, then
 * the rest of the WAV: 1 when the WAV is complete and on disk; 0 after the failure was
 * reported. */
static int write_destination(HANDLE destination, HACMDRIVERID driver, WAVEFORMATEX *source_format,
                             const BYTE *source, DWORD length, const PackedLayout *layout)
{
    if (!seek_to(destination, layout->header_length + 12)) {
        report_error("Cannot write destination file.");
        return 0;
    }
    DWORD data_length = 0;
    StreamVerdict verdict;
    EdgeTrim trim = edge_trim(layout);
    if (!convert_stream(driver, source_format, (WAVEFORMATEX *)layout->target_format, source,
                        destination, length, &trim, &data_length, &verdict)) {
        report_error(conversion_failure(verdict));
        return 0;
    }
    return complete_destination(destination, layout, data_length);
}

/* Sets the second stage up to encode the intermediate file while the first stage writes it:
 * its driver, the destination, placed where the audio begins, and the chained conversion. 1
 * with the destination in write_handle; 0 when the stages are to run one after the other, as
 * they do when any of this cannot be had: nothing is held then, nothing was printed, and the
 * second stage meets the same failure in its own turn, where it is reported. */
static int chain_second_stage(const PackedLayout *layout, WAVEFORMATEX *decode_format,
                              HANDLE intermediate, const char *destination_name)
{
    HACMDRIVERID driver = find_codec_driver(layout->target_format->wFormatTag, decode_format);
    if (driver == 0)
        return 0;
    HANDLE destination = create_destination(destination_name);
    if (destination == NULL)
        return 0;
    if (!seek_to(destination, layout->header_length + 12) ||
        !chain_conversion(driver, decode_format, (WAVEFORMATEX *)layout->target_format,
                          intermediate, destination)) {
        CloseHandle(destination);
        return 0;
    }
    file_resources.write_handle = destination;
    return 1;
}

/* The second stage of a chained restoration, once the first one wrote decoded_length bytes: 1
 * when the WAV is complete and on disk; 0 after the failure was reported. */
static int finish_second_stage(const PackedLayout *layout, DWORD decoded_length)
{
    DWORD data_length = 0;
    StreamVerdict verdict;
    if (!finish_chained_conversion(decoded_length, &data_length, &verdict)) {
        report_error(conversion_failure(verdict));
        return 0;
    }
    return complete_destination(file_resources.write_handle, layout, data_length);
}

/* The three lookups that every use of a SKORV file begins with, after the source is open: the
 * decode format, the codec driver that decodes the stream, and the stream's exact format record,
 * which stands in the compressed_format slot. 1 when all three were found; 0 after the failure
 * was reported. */
static int negotiate_decoding(const PackedLayout *layout, WAVEFORMATEX *decode_format,
                              HACMDRIVERID *driver, WAVEFORMATEX **stream_format)
{
    FileResources &res = file_resources;
    const WAVEFORMATEX *target = layout->target_format;
    if (target->wFormatTag == WAVE_FORMAT_PCM) {
        memcpy(decode_format, target, sizeof *decode_format);
    } else if (!suggest_pcm_format(target, decode_format)) {
        report_error("No intermediate format driver found.\n");
        return 0;
    }

    *driver = find_codec_driver(WAVE_FORMAT_MPEGLAYER3, decode_format);
    if (*driver == 0) {
        report_error("No driver found.");
        return 0;
    }
    DWORD size = max_format_size(*driver);
    WAVEFORMATEX *record = (WAVEFORMATEX *)allocate_block(size);
    if (record == NULL)
        fatal_error("Not enough memory.");
    res.compressed_format = record;
    memcpy(record, decode_format, sizeof(WAVEFORMATEX));
    record->cbSize = (WORD)(size - sizeof(WAVEFORMATEX));
    if (find_codec_format(*driver, WAVE_FORMAT_MPEGLAYER3, record, size,
                          layout->stream_byte_rate * 8) == NULL) {
        report_error("Unsupported format.");
        return 0;
    }
    *stream_format = record;
    return 1;
}

/* The driver of a restoration's last stage: the stream's own driver for a PCM target, else the
 * one that encodes the target format from the decode format; 0 after "No driver found." was
 * reported. */
static HACMDRIVERID find_last_stage_driver(const PackedLayout *layout, WAVEFORMATEX *decode_format,
                                           HACMDRIVERID driver)
{
    WORD tag = layout->target_format->wFormatTag;
    if (tag == WAVE_FORMAT_PCM)
        return driver;
    HACMDRIVERID last_driver = find_codec_driver(tag, decode_format);
    if (last_driver == 0)
        report_error("No driver found.");
    return last_driver;
}

/* Opens the SKORV file, starts its progress and finds how to decode it (see negotiate_decoding).
 * 1 when all is found; 0 after the failure was reported. */
static int open_for_restoration(const char *source_name, PackedLayout *layout,
                                WAVEFORMATEX *decode_format, HACMDRIVERID *driver,
                                WAVEFORMATEX **stream_format)
{
    if (!open_packed_file(source_name, layout))
        return 0;
    /* A target other than PCM is converted twice: the decoding, then the target's length
     * again. */
    int pcm_target = layout->target_format->wFormatTag == WAVE_FORMAT_PCM;
    progress_start_file(layout->file_size, pcm_target
                                               ? layout->audio_length
                                               : layout->audio_length + layout->target_length);
    return negotiate_decoding(layout, decode_format, driver, stream_format);
}

/* What the last stage converts: the stream itself for a PCM target, else the decoded
 * intermediate file. */
struct LastStageSource {
    WAVEFORMATEX *format;
    const BYTE *bytes;
    DWORD length;
};

/* How far a stage took the restoration. */
enum StageResult {
    STAGE_FAILED, /* reported; nothing is left but what report_error releases */
    STAGE_DONE,   /* the WAV is complete and on disk */
    STAGE_NEXT    /* the last stage is still to run */
};

/* First stage of a target other than PCM: the stream is decoded into the intermediate file,
 * and a chained second stage encodes it meanwhile where it can, completing the WAV; otherwise
 * the mapped intermediate file is left in *last for the last stage. */
static StageResult decode_first_stage(const PackedLayout *layout, WAVEFORMATEX *decode_format,
                                      HACMDRIVERID driver, WAVEFORMATEX *stream_format,
                                      const char *destination_name, LastStageSource *last)
{
    HANDLE intermediate = create_intermediate();
    int chained = chain_second_stage(layout, decode_format, intermediate, destination_name);
    if (!decode_to_intermediate(driver, stream_format, decode_format, layout, intermediate, chained,
                                &last->length))
        return STAGE_FAILED;
    if (chained)
        return finish_second_stage(layout, last->length) ? STAGE_DONE : STAGE_FAILED;
    last->format = decode_format;
    last->bytes = (const BYTE *)file_resources.intermediate_view;
    return STAGE_NEXT;
}

/* The last stage, converting what *last holds into the WAV, made here. */
static StageResult write_last_stage(const PackedLayout *layout, WAVEFORMATEX *decode_format,
                                    HACMDRIVERID driver, const LastStageSource *last,
                                    const char *destination_name)
{
    HACMDRIVERID last_driver = find_last_stage_driver(layout, decode_format, driver);
    if (last_driver == 0)
        return STAGE_FAILED;
    HANDLE destination = create_destination(destination_name);
    if (destination == NULL)
        fatal_error("Cannot create destination file.\n");
    file_resources.write_handle = destination;
    return write_destination(destination, last_driver, last->format, last->bytes, last->length,
                             layout)
               ? STAGE_DONE
               : STAGE_FAILED;
}

int unpack_file(const char *source_name, const char *destination_name)
{
    PackedLayout layout;
    WAVEFORMATEX decode_format;
    HACMDRIVERID driver = 0;
    WAVEFORMATEX *record = NULL;
    memset(&salvage_result, 0, sizeof salvage_result);
    if (!open_for_restoration(source_name, &layout, &decode_format, &driver, &record))
        return 0;

    LastStageSource last = {record, layout.audio_data, layout.audio_length};
    StageResult stage = STAGE_NEXT;
    if (layout.target_format->wFormatTag != WAVE_FORMAT_PCM)
        stage =
            decode_first_stage(&layout, &decode_format, driver, record, destination_name, &last);
    if (stage == STAGE_NEXT)
        stage = write_last_stage(&layout, &decode_format, driver, &last, destination_name);
    if (stage == STAGE_FAILED)
        return 0;
    release_all_but_source_and_destination();
    print_salvage_line();
    return 1;
}

int check_packed_file(const char *source_name)
{
    memset(&salvage_result, 0, sizeof salvage_result);
    PackedLayout layout;
    if (!open_packed_file(source_name, &layout))
        return 0;
    /* Only the decoding runs, so it is the whole of the work. */
    progress_start_file(layout.file_size, layout.audio_length);

    WAVEFORMATEX decode_format;
    HACMDRIVERID driver = 0;
    WAVEFORMATEX *record = NULL;
    if (!negotiate_decoding(&layout, &decode_format, &driver, &record) ||
        find_last_stage_driver(&layout, &decode_format, driver) == 0)
        return 0;
    DWORD length = 0;
    StreamVerdict verdict;
    EdgeTrim trim = edge_trim(&layout);
    if (!convert_stream(driver, record, &decode_format, layout.audio_data, NULL,
                        layout.audio_length, &trim, &length, &verdict)) {
        report_error(conversion_failure(verdict));
        return 0;
    }
    /* A restoration through an intermediate file fails where the decoding gave nothing: an
     * empty file cannot be mapped. */
    if (layout.target_format->wFormatTag != WAVE_FORMAT_PCM && length == 0) {
        report_error("Cannot map file to memory.");
        return 0;
    }
    report_error(NULL);
    print_salvage_line();
    return 1;
}

int publish_destination(const char *destination_name)
{
    if (MoveFileByHandleA(file_resources.write_handle, destination_name, MOVEFILE_REPLACE_EXISTING))
        return 1;
    if (GetLastError() == ERROR_NOT_PERMITTED) {
        report_error(DESTINATION_PROTECTED);
        return 0;
    }
    fatal_error("Cannot create destination file.\n");
}
