/* The identity of a restored source: recorded from its open handle, compared with what its name
 * leads to later. */
#include "source_identity.h"

#include <string.h>

SourceIdentity source_identity;

void record_source_identity(HANDLE source)
{
    source_identity.valid = GetFileInformationByHandle(source, &source_identity.file) ? 1 : 0;
}

void forget_source_identity(void) { source_identity.valid = 0; }

/* 1 when two descriptions are of one file with the same size and times. */
static int same_file_unchanged(const BY_HANDLE_FILE_INFORMATION *a,
                               const BY_HANDLE_FILE_INFORMATION *b)
{
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
           a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow &&
           a->nFileSizeHigh == b->nFileSizeHigh && a->nFileSizeLow == b->nFileSizeLow &&
           memcmp(&a->ftLastWriteTime, &b->ftLastWriteTime, sizeof(FILETIME)) == 0 &&
           memcmp(&a->ftCreationTime, &b->ftCreationTime, sizeof(FILETIME)) == 0;
}

int source_unchanged_at(const char *name, const SourceIdentity *seen)
{
    if (!seen->valid)
        return 0;
    /* A look that takes no lock and follows no link. */
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION now;
    int same = GetFileInformationByHandle(file, &now) && same_file_unchanged(&now, &seen->file);
    CloseHandle(file);
    return same;
}
