/* Which file a name, a descriptor or a handle leads to, and whether it is still the file that
 * was looked at, unchanged: the one rule by which both programs tell that the file they opened
 * is the one its name leads to now (device and inode), and that nobody wrote to it or changed
 * it since (size, modification and status-change time, to the nanosecond). */
#ifndef HALVEX_PLATFORM_FILE_IDENTITY_H
#define HALVEX_PLATFORM_FILE_IDENTITY_H

#include <stdint.h>
#include <sys/stat.h>

#include "win32.h"

struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified_seconds;
    int64_t changed_seconds;
    int32_t modified_nanoseconds;
    int32_t changed_nanoseconds;
};

/* The identity that st describes. */
void file_identity_of_stat(const struct stat *st, FileIdentity *id);
/* The access and modification times that st describes, as futimens takes them. */
void file_times_of_stat(const struct stat *st, struct timespec times[2]);
/* The identity of dirfd/name, a link not followed (then the link's own): 1, or 0 with errno. */
int file_identity_at(int dirfd, const char *name, FileIdentity *id);
/* The identity of the file or folder behind a handle: TRUE, or FALSE with GetLastError (a handle
 * that is no file's). */
BOOL handle_file_identity(HANDLE file, FileIdentity *id);

/* 1 when a and b are one file: the same device and inode. */
int same_file(const FileIdentity *a, const FileIdentity *b);
/* 1 when a and b are one file with the same size, modification time and change time. */
int same_file_unchanged(const FileIdentity *a, const FileIdentity *b);

#endif
