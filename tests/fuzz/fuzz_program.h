/* Checks shared by the targets that drive the program's own code (the reader, the restoration). */
#ifndef HALVEX_FUZZ_PROGRAM_H
#define HALVEX_FUZZ_PROGRAM_H

#include <cstdint>

#include "file_resources.h"

/* True when every per-file resource slot is empty again. */
inline bool slots_empty()
{
    const FileResources &r = file_resources;
    return !r.source_view && !r.intermediate_view && !r.source_mapping && !r.intermediate_mapping &&
           !r.source_handle && !r.intermediate_read_handle && !r.write_handle &&
           !r.compressed_format;
}

/* True when only the source and the finished WAV are held, as unpack_file leaves them after a
 * success. */
inline bool only_source_and_destination_held()
{
    const FileResources &r = file_resources;
    return !r.source_view && !r.intermediate_view && !r.source_mapping && !r.intermediate_mapping &&
           r.source_handle && !r.intermediate_read_handle && r.write_handle && !r.compressed_format;
}

#endif
