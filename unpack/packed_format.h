/* The SKORV container and its reader. */
#ifndef HALVEX_UNPACK_PACKED_FORMAT_H
#define HALVEX_UNPACK_PACKED_FORMAT_H

#include "acm.h"
#include "skorv_header.h"
#include "win32.h"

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

/* Opens, maps and lays out the SKORV file of that name, holding it alone: another run that holds
 * it already makes it a skipped file, as does one that is gone. A symbolic link is not
 * followed. 1 on success (source_handle, source_mapping and source_view then stand in
 * FileResources); 0 after the failure or the skip was reported. */
int open_packed_file(const char *source_name, PackedLayout *layout);

/* What the last open_packed_file found of a file that it laid out: the target format (its first
 * 18 bytes) and the audio's recorded length. valid is 0 from the start of every open until it
 * succeeds. The run's report describes each file with it. */
struct PackedFacts {
    int valid;
    WAVEFORMATEX target_format;
    DWORD target_length;
};
extern PackedFacts opened_facts;

/* Reports why a source (or the folder it lies in) could not be opened, from the platform's
 * error: held by another run, gone, or anything else ("Cannot open source file.", counted). */
void report_unopened_source(DWORD error);

/* Maps a whole file read-only, storing the mapping and the view in the given FileResources slots
 * the moment each is obtained. 0 after "Cannot map file to memory." was reported. */
int map_whole_file(HANDLE file, HANDLE *mapping_slot, LPVOID *view_slot);

#endif
