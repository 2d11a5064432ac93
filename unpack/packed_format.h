/* The SKORV container and its reader. */
#ifndef HALVEX_UNPACK_PACKED_FORMAT_H
#define HALVEX_UNPACK_PACKED_FORMAT_H

#include "acm.h"
#include "win32.h"

#define SKORV_MAGIC "SKORV" /* followed by one zero byte */
#define SKORV_MAGIC_SIZE 6u
#define PACKED_HEADER_SIZE 30u
#define PACKED_MIN_FILE_SIZE 46u
#define TRAILER_ABSENT 0xFFFFFFFFu

/* The 30-byte fixed header, as stored (little-endian, unaligned). */
#pragma pack(push, 1)
struct PackedHeader {
    BYTE magic[6];
    DWORD stream_byte_rate;
    DWORD lead_keep;
    DWORD tail_keep;
    DWORD target_length;
    DWORD header_length;
    DWORD trailer_length;
};
#pragma pack(pop)

struct PackedLayout {
    DWORD file_size;
    DWORD stream_byte_rate;
    DWORD lead_keep;
    DWORD tail_keep;
    DWORD target_length;
    DWORD header_length;
    DWORD trailer_length; /* 0 when absent */
    int trailer_present;
    const BYTE *header_block;
    const BYTE *trailer_block;
    const BYTE *audio_data;
    DWORD audio_length;
    const WAVEFORMATEX *target_format;
};

/* The identity of the source file, as GetFileInformationByHandle reports it
 * (dwVolumeSerialNumber, nFileIndexHigh, nFileIndexLow). The run records it from the source path
 * before each file; open_packed_file may record it again (source_identity_valid = 1) from the
 * handle it opened. Before the run deletes a restored source it checks that the file at the
 * source path is still that one. Defined in driver/run.cpp. */
extern int source_identity_valid;
extern DWORD source_volume, source_index_high, source_index_low;

/* Opens, maps and lays out a SKORV file. 1 on success (source_handle, source_mapping and
 * source_view then stand in FileResources); 0 after the failure was reported. */
int open_packed_file(const char *source_path, PackedLayout *layout);

/* Maps a whole file read-only, storing the mapping and the view in the given FileResources slots
 * the moment each is obtained. 0 after "Cannot map file to memory." was reported. */
int map_whole_file(HANDLE file, HANDLE *mapping_slot, LPVOID *view_slot);

#endif
