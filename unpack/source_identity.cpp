/* The identity of a restored source: recorded from its open handle, compared with what its name
 * leads to later. */
#include "source_identity.h"

SourceIdentity source_identity;

void record_source_identity(HANDLE source)
{
    source_identity.valid = GetFileInformationByHandle(source, &source_identity.file) &&
                            handle_file_identity(source, &source_identity.identity);
}

void forget_source_identity(void) { source_identity.valid = 0; }

int source_unchanged_at(const char *name, const SourceIdentity *seen)
{
    if (!seen->valid)
        return 0;
    /* A look that takes no lock and follows no link. */
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    FileIdentity now;
    int same = handle_file_identity(file, &now) && same_file_unchanged(&now, &seen->identity);
    CloseHandle(file);
    return same;
}
