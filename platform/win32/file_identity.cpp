/* File identities from stat records, and their comparison. */
#include "file_identity.h"

#include <fcntl.h>

// Reduces stat records to fixed-width identities and compares them at two strengths: same_file
// asks only whether both are one inode, and same_file_unchanged also asks whether its content or
// status moved.
void file_identity_of_stat(const struct stat *st, FileIdentity *id)
{
    id->device = (uint64_t)st->st_dev;
    id->inode = (uint64_t)st->st_ino;
    id->size = (uint64_t)st->st_size;
    id->modified_seconds = (int64_t)st->st_mtim.tv_sec;
    id->modified_nanoseconds = (int32_t)st->st_mtim.tv_nsec;
    id->changed_seconds = (int64_t)st->st_ctim.tv_sec;
    id->changed_nanoseconds = (int32_t)st->st_ctim.tv_nsec;
}

void file_times_of_stat(const struct stat *st, struct timespec times[2])
{
    times[0] = st->st_atim;
    times[1] = st->st_mtim;
}

int file_identity_at(int dirfd, const char *name, FileIdentity *id)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    // Reached only after a successful stat, so a failure leaves *id as it was.
    file_identity_of_stat(&st, id);
    return 1;
}

int same_file(const FileIdentity *a, const FileIdentity *b)
{
    return a->device == b->device && a->inode == b->inode;
}

int same_file_unchanged(const FileIdentity *a, const FileIdentity *b)
{
    // The change time catches a write whose modification time was set back afterwards; a chmod or
    // a new hard link also moves it and so counts as a change.
    return same_file(a, b) && a->size == b->size && a->modified_seconds == b->modified_seconds &&
           a->modified_nanoseconds == b->modified_nanoseconds &&
           a->changed_seconds == b->changed_seconds &&
           a->changed_nanoseconds == b->changed_nanoseconds;
}
