/* The SKORV reader: opens the source, maps it whole and lays out its three blocks. */
#include "packed_format.h"

#include <string.h>

#include "byte_order.h"
#include "file_resources.h"
#include "source_identity.h"
#include "unpack_reports.h"

void report_unopened_source(DWORD error)
{
    if (error == ERROR_SHARING_VIOLATION) {
        report_skip("Source file is in use by another run.");
    } else if (error == ERROR_FILE_NOT_FOUND) {
        report_skip("Source file no longer exists.");
    } else {
        report_error("Cannot open source file.");
    }
}

/* 1 when the target format lies inside the header block: its 18 bytes, and for a format other
 * than PCM its extra bytes as well. */
static int target_format_fits(const BYTE *header_block, DWORD header_length)
{
    const unsigned long long fixed = TARGET_FORMAT_OFFSET + sizeof(WAVEFORMATEX);
    if (header_length < fixed)
        return 0;
    const BYTE *format = header_block + TARGET_FORMAT_OFFSET;
    if (get_le16(format) == WAVE_FORMAT_PCM)
        return 1;
    WORD extra = get_le16(format + offsetof(WAVEFORMATEX, cbSize));
    return header_length >= fixed + extra;
}

int map_whole_file(HANDLE file, HANDLE *mapping_slot, LPVOID *view_slot)
{
    HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL) {
        report_error("Cannot map file to memory.");
        return 0;
    }
    *mapping_slot = mapping;
    LPVOID view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) {
        report_error("Cannot map file to memory.");
        return 0;
    }
    *view_slot = view;
    return 1;
}

PackedFacts opened_facts;

int open_packed_file(const char *source_name, PackedLayout *layout)
{
    FileResources &res = file_resources;
    opened_facts.valid = 0;

    /* Shared with no one, for the whole restoration: a second run over the same file leaves it
     * to the first one. */
    forget_source_identity();
    HANDLE handle = CreateFileA(source_name, GENERIC_READ, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        report_unopened_source(GetLastError());
        return 0;
    }
    res.source_handle = handle;
    record_source_identity(handle);

    /* Sizes are 32-bit: a file of 4 GiB or more is refused like one that is too small. */
    LONG size_high = 0;
    DWORD file_size = SetFilePointer(handle, 0, &size_high, FILE_END);
    if ((file_size == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) ||
        size_high != 0 || file_size < PACKED_MIN_FILE_SIZE) {
        report_error("Invalid filesize.");
        return 0;
    }

    if (!map_whole_file(handle, &res.source_mapping, &res.source_view)) {
        return 0;
    }
    const BYTE *file = (const BYTE *)res.source_view;

    if (!has_skorv_magic(file, file_size)) {
        report_error("Source file is not a SKORV file.");
        return 0;
    }

    PackedHeaderFields fields;
    read_packed_header(file, &fields);
    layout->file_size = file_size;
    layout->stream_byte_rate = fields.stream_byte_rate;
    layout->lead_keep = fields.lead_keep;
    layout->tail_keep = fields.tail_keep;
    layout->target_length = fields.target_length;
    DWORD header_length = fields.header_length;
    DWORD stored_trailer = fields.trailer_length;
    layout->header_length = header_length;
    layout->trailer_present = stored_trailer != TRAILER_ABSENT;
    layout->trailer_length = layout->trailer_present ? stored_trailer : 0;

    unsigned long long audio_offset =
        (unsigned long long)PACKED_HEADER_SIZE + header_length + layout->trailer_length;
    if (header_length < 1 || audio_offset > file_size) {
        report_error("Skorv file is broken.");
        return 0;
    }
    layout->header_block = file + PACKED_HEADER_SIZE;
    layout->trailer_block = layout->header_block + header_length;
    layout->audio_data = file + audio_offset;
    layout->audio_length = file_size - (DWORD)audio_offset;

    /* The target format is read whole by the codec manager; it must not reach past the header
     * block into the trailer, the audio data or beyond the file. */
    if (!target_format_fits(layout->header_block, header_length)) {
        report_error("Skorv file is broken.");
        return 0;
    }
    layout->target_format = (const WAVEFORMATEX *)(layout->header_block + TARGET_FORMAT_OFFSET);
    memcpy(&opened_facts.target_format, layout->target_format, sizeof(WAVEFORMATEX));
    opened_facts.target_length = layout->target_length;
    opened_facts.valid = 1;
    return 1;
}
