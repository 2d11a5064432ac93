/* Unnamed files and names given without replacing anything, on descriptors of folders: the
 * calls with which both programs publish a file only when it is complete. */
#ifndef HALVEX_PLATFORM_UNNAMED_FILES_H
#define HALVEX_PLATFORM_UNNAMED_FILES_H

/* A new unnamed file in the folder dirfd, open for reading and writing (mode 0600 until it is
 * given other bits); -1 with errno set where the file system cannot make one (EOPNOTSUPP,
 * EISDIR, EINVAL or ENOSYS) or on any other failure. */
int open_unnamed_file(int dirfd);

/* Gives the unnamed file open as fd the name in dirfd, replacing nothing: 0, or -1 with errno
 * (EEXIST when the name is taken). Through the process's own view of its descriptors, or
 * directly where the caller may. */
int link_unnamed_file(int fd, int dirfd, const char *name);

/* Renames from to to within dirfd, replacing nothing: 0, or -1 with errno (EEXIST when to is
 * taken). File systems without the no-replace rename get a new link and the old name's
 * removal, which fail the same way. */
int rename_no_replace(int dirfd, const char *from, const char *to);

#endif
