/* Which file a source's name led to when its restoration opened it, and whether a name still
 * leads to that file, unchanged. */
#ifndef HALVEX_UNPACK_SOURCE_IDENTITY_H
#define HALVEX_UNPACK_SOURCE_IDENTITY_H

#include "file_identity.h"
#include "win32.h"

/* A source as it was when it was opened: what GetFileInformationByHandle says of it (its times
 * for the WAV) and its identity, which the unchanged-source check compares. */
struct SourceIdentity {
    int valid; /* 0: nothing was recorded */
    BY_HANDLE_FILE_INFORMATION file;
    FileIdentity identity;
};

/* The source of the restoration in work: recorded when open_packed_file opens it, so that the
 * run deletes that file, unchanged, and no other one, and the WAV takes its modification time. */
extern SourceIdentity source_identity;

/* Records the file behind an open handle as the source of the restoration in work. */
void record_source_identity(HANDLE source);
/* From now on no source is recorded. */
void forget_source_identity(void);
/* 1 when a file was recorded and the name in the current folder leads, through no link, to that
 * file, unchanged (same_file_unchanged: device, inode, size, modification and change time).
 * Takes no lock and reports nothing. */
int source_unchanged_at(const char *name, const SourceIdentity *seen);

#endif
