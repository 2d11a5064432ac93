/* The floor of the many-files benchmarks: writes files of given sizes one after another, each
 * flushed to disk before the next is begun, as a restore that writes the same bytes must at
 * least do. The bytes are a fixed pattern; only their number counts.
 *
 *   write_sync < LIST      (LIST: one "SIZE PATH" line per file; the folders exist)
 *
 * Exits 1 at the first file that cannot be written in full. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CHUNK (1u << 20)

/* Writes size bytes of chunk to a new file at path and flushes it; 1 on success. */
static int write_flushed(const char *path, unsigned long long size, const char *chunk)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return 0;
    while (size > 0) {
        size_t n = size < CHUNK ? (size_t)size : CHUNK;
        ssize_t got = write(fd, chunk, n);
        if (got <= 0) {
            close(fd);
            return 0;
        }
        size -= (unsigned long long)got;
    }
    int ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

int main(void)
{
    static char chunk[CHUNK];
    for (size_t i = 0; i < CHUNK; i++)
        chunk[i] = (char)(i * 131 + 7);
    char line[8192];
    while (fgets(line, sizeof line, stdin)) {
        char *path = NULL;
        unsigned long long size = strtoull(line, &path, 10);
        if (path == line || *path != ' ')
            continue;
        path++;
        path[strcspn(path, "\n")] = '\0';
        if (!write_flushed(path, size, chunk)) {
            fprintf(stderr, "write_sync: cannot write %s\n", path);
            return 1;
        }
    }
    return 0;
}
