/* The per-file resource slots and their release, in the one order that is safe. */
#include "file_resources.h"

#include "convert.h"
#include "memory_block.h"

// Keeps the slots for the file in work and empties them to three extents: everything, the
// intermediate file alone, or all but the source and write handles. A slot is nulled once
// released, so these calls can overlap or repeat without releasing anything twice.
FileResources file_resources;

static void unmap_slot(LPVOID *view)
{
    if (*view != NULL) {
        UnmapViewOfFile(*view);
        *view = NULL;
    }
}

static void close_slot(HANDLE *handle)
{
    // Only null counts as empty: a failed CreateFileA gives INVALID_HANDLE_VALUE, which must be
    // checked for before storing, as open_packed_file does.
    if (*handle != NULL) {
        CloseHandle(*handle);
        *handle = NULL;
    }
}

static void release_compressed_format(void)
{
    if (file_resources.compressed_format != NULL) {
        release_block(file_resources.compressed_format);
        file_resources.compressed_format = NULL;
    }
}

void release_file_resources(void)
{
    drop_chained_conversion();
    FileResources *r = &file_resources;
    unmap_slot(&r->source_view);
    unmap_slot(&r->intermediate_view);
    close_slot(&r->source_mapping);
    close_slot(&r->intermediate_mapping);
    close_slot(&r->source_handle);
    close_slot(&r->intermediate_read_handle);
    close_slot(&r->write_handle);
    release_compressed_format();
}

void release_intermediate(void)
{
    FileResources *r = &file_resources;
    unmap_slot(&r->intermediate_view);
    close_slot(&r->intermediate_mapping);
    close_slot(&r->intermediate_read_handle);
}

void release_all_but_source_and_destination(void)
{
    FileResources *r = &file_resources;
    release_intermediate();
    unmap_slot(&r->source_view);
    close_slot(&r->source_mapping);
    release_compressed_format();
}
