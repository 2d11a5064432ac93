/* Restoration of one SKORV file: decode, and for a target other than PCM encode again through an
 * intermediate file, then frame the audio as a RIFF/WAVE file, back to front. */
#include "unpack.h"

#include <string.h>

#include "convert.h"
#include "errors.h"
#include "negotiate.h"
#include "packed_format.h"
#include "progress.h"
#include "run.h"

const char *volatile destination_in_progress = NULL;

#define INTERMEDIATE_FALLBACK_NAME "pardim.tmp"

static void put_le32(BYTE *p, DWORD value)
{
    p[0] = (BYTE)value;
    p[1] = (BYTE)(value >> 8);
    p[2] = (BYTE)(value >> 16);
    p[3] = (BYTE)(value >> 24);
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

static void release_intermediate(void)
{
    FileResources &res = file_resources;
    if (res.intermediate_view != NULL) {
        UnmapViewOfFile(res.intermediate_view);
        res.intermediate_view = NULL;
    }
    if (res.intermediate_mapping != NULL) {
        CloseHandle(res.intermediate_mapping);
        res.intermediate_mapping = NULL;
    }
    if (res.intermediate_read_handle != NULL) {
        CloseHandle(res.intermediate_read_handle);
        res.intermediate_read_handle = NULL;
    }
    if (res.temp_file_name[0] != '\0') {
        DeleteFileA(res.temp_file_name);
        res.temp_file_name[0] = '\0';
    }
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

/* 1 when the destination path leads to the source itself (a hard or symbolic link to it under
 * the destination's name): replacing it would overwrite the source, and the run would then
 * delete what it had just written. */
static int destination_is_source(const char *destination_path)
{
    if (!source_identity_valid)
        return 0;
    HANDLE file = CreateFileA(destination_path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return ok && info.dwVolumeSerialNumber == source_volume &&
           info.nFileIndexHigh == source_index_high && info.nFileIndexLow == source_index_low;
}

int unpack_file(const char *source_path, const char *destination_path)
{
    FileResources &res = file_resources;
    res.temp_file_name[0] = '\0';

    PackedLayout layout;
    if (!open_packed_file(source_path, &layout))
        return 0;
    const WAVEFORMATEX *target = layout.target_format;
    int pcm_target = target->wFormatTag == WAVE_FORMAT_PCM;
    progress_start_file(layout.file_size, pcm_target
                                              ? layout.audio_length
                                              : layout.audio_length + layout.target_length);

    WAVEFORMATEX decode_format;
    if (pcm_target) {
        memcpy(&decode_format, target, sizeof decode_format);
    } else if (!suggest_pcm_format(target, &decode_format)) {
        report_error("No intermediate format driver found.\n");
        return 0;
    }

    HACMDRIVERID driver = find_codec_driver(WAVE_FORMAT_MPEGLAYER3, &decode_format);
    if (driver == 0) {
        report_error("No driver found.");
        return 0;
    }
    DWORD size = max_format_size(driver);
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, size);
    WAVEFORMATEX *record = block != NULL ? (WAVEFORMATEX *)GlobalLock(block) : NULL;
    if (record == NULL)
        fatal_error("Not enough memory.");
    res.compressed_format = record;
    memcpy(record, &decode_format, sizeof(WAVEFORMATEX));
    record->cbSize = (WORD)(size - sizeof(WAVEFORMATEX));
    if (find_codec_format(driver, WAVE_FORMAT_MPEGLAYER3, record, size,
                          layout.stream_byte_rate * 8) == NULL) {
        report_error("Unsupported format.");
        return 0;
    }

    HACMDRIVERID last_driver = driver;
    WAVEFORMATEX *last_source_format = record;
    const BYTE *last_source = layout.audio_data;
    DWORD last_length = layout.audio_length;
    int stages_ok = 1;

    if (!pcm_target) {
        /* The unique name comes with its file made already. The fixed fallback name may
         * belong to a file of the user's (the unique-name service fails on a full disk too,
         * where an existing file can still be opened): it is only ever made new, never
         * replaced, and not deleted when it cannot be made. */
        DWORD disposition = CREATE_ALWAYS;
        if (GetTempFileNameA(".", "blh", 0, res.temp_file_name) == 0) {
            strcpy(res.temp_file_name, INTERMEDIATE_FALLBACK_NAME);
            disposition = CREATE_NEW;
        }
        HANDLE intermediate = CreateFileA(res.temp_file_name, GENERIC_WRITE, 0, NULL,
                                          disposition, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (intermediate == INVALID_HANDLE_VALUE) {
            if (disposition == CREATE_NEW)
                res.temp_file_name[0] = '\0';
            fatal_error("Cannot create intermediate file.\n");
        }
        res.write_handle = intermediate;
        DWORD first_length = 0;
        stages_ok = convert_stream(driver, record, &decode_format, layout.audio_data,
                                   intermediate, layout.audio_length, layout.lead_keep,
                                   layout.tail_keep, layout.target_length, &first_length);
        CloseHandle(res.write_handle);
        res.write_handle = NULL;

        HANDLE reader = CreateFileA(res.temp_file_name, GENERIC_READ, FILE_SHARE_READ, NULL,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (reader == INVALID_HANDLE_VALUE) {
            report_error("Cannot open intermediate file.");
            return 0;
        }
        res.intermediate_read_handle = reader;
        /* The second stage reads no further than the file reaches. */
        DWORD on_disk = file_length(reader);
        if (on_disk < first_length) {
            first_length = on_disk;
            stages_ok = 0;
        }
        if (!map_whole_file(reader, &res.intermediate_mapping, &res.intermediate_view)) {
            return 0;
        }

        last_driver = find_codec_driver(target->wFormatTag, &decode_format);
        if (last_driver == 0) {
            report_error("No driver found.");
            return 0;
        }
        last_source_format = &decode_format;
        last_source = (const BYTE *)res.intermediate_view;
        last_length = first_length;
    }

    if (destination_is_source(destination_path)) {
        report_error("Destination is the source file.");
        return 0;
    }
    /* Named before it is created, so that an interrupt at any moment from here on removes the
     * partial file. */
    destination_in_progress = destination_path;
    HANDLE destination = CreateFileA(destination_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                     FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (destination == INVALID_HANDLE_VALUE) {
        /* Nothing was created: an interrupt from here on must not remove the file of that name. */
        destination_in_progress = NULL;
        fatal_error("Cannot create destination file.\n");
    }
    res.write_handle = destination;

    int framed = seek_to(destination, layout.header_length + 12);
    DWORD data_length = 0;
    if (framed) {
        int last_ok = convert_stream(last_driver, last_source_format, (WAVEFORMATEX *)target,
                                     last_source, destination, last_length, layout.lead_keep,
                                     layout.tail_keep, layout.target_length, &data_length);
        stages_ok = stages_ok && last_ok;
    }
    release_intermediate();
    /* The file length and the RIFF size are 32-bit: audio that takes the file past that cannot
     * be framed. */
    unsigned long long total = 12ull + layout.header_length + data_length + layout.trailer_length;
    if (total + 1 > 0xFFFFFFFFull) {
        res.write_handle = NULL;
        CloseHandle(destination);
        destination_in_progress = NULL;
        report_error("Destination file is too large.");
        return 0;
    }
    framed = framed && frame_destination(destination, &layout, data_length);
    /* A source is deleted only after its WAV is on disk. */
    if (framed && stages_ok)
        framed = FlushFileBuffers(destination);
    res.write_handle = NULL;
    framed = CloseHandle(destination) && framed;
    destination_in_progress = NULL;
    if (!framed) {
        report_error("Cannot write destination file.");
        return 0;
    }
    report_error(NULL);
    return stages_ok;
}
