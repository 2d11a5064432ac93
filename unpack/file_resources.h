/* The resources that the restoration of one file holds, and their release. */
#ifndef HALVEX_UNPACK_FILE_RESOURCES_H
#define HALVEX_UNPACK_FILE_RESOURCES_H

#include "acm.h"
#include "win32.h"

/* One process-wide slot for each resource that the restoration of one file can hold; null when
 * it holds nothing. release_file_resources releases them in this order, after stopping a second
 * stage that runs beside the first (see chain_conversion). The intermediate file (in
 * intermediate_read_handle, written by the first stage and read back by the second) and the
 * destination (write_handle) have no name until the destination is published: closing their
 * handles is all it takes to make them go. */
struct FileResources {
    LPVOID source_view;
    LPVOID intermediate_view;
    HANDLE source_mapping;
    HANDLE intermediate_mapping;
    HANDLE source_handle;
    HANDLE intermediate_read_handle;
    HANDLE write_handle;
    WAVEFORMATEX *compressed_format;
};

extern FileResources file_resources;

/* Releases every slot that holds something and empties it. A second stage that runs beside the
 * first is stopped before the files it uses go; views go before their mappings, and mappings
 * before their files; an unnamed file goes with its last handle. */
void release_file_resources(void);
/* Releases the intermediate file: its view, its mapping and its handle. */
void release_intermediate(void);
/* Once the WAV is complete: everything goes but the source's handle, which keeps the source
 * held until the run is done with it, and the WAV's. */
void release_all_but_source_and_destination(void);

#endif
