/* Unnamed files (O_TMPFILE), linked by descriptor, and renames that replace nothing. */
#include "unnamed_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int open_unnamed_file(int dirfd)
{
    return openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int link_unnamed_file(int fd, int dirfd, const char *name)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return linkat(fd, "", dirfd, name, AT_EMPTY_PATH);
}

int rename_no_replace(int dirfd, const char *from, const char *to)
{
    if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    /* No such rename here: a new link and the old name's removal do the same. */
    if (linkat(dirfd, from, dirfd, to, 0) != 0)
        return -1;
    unlinkat(dirfd, from, 0);
    return 0;
}
