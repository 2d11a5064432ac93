/* The SKORV file being written: created unnamed in its folder (a named temporary ".NAME.packing"
 * there only where the filesystem cannot make unnamed files), given the WAV's owner, permission
 * bits and times, flushed, and only then published under its name, never writing through a file
 * or link that stands there. A failed or interrupted pack leaves no file behind; SIGKILL leaves
 * at most the named temporary of a filesystem without unnamed files, which the next pack of the
 * same name removes. */
#ifndef HALVEX_PACK_OUTPUT_H
#define HALVEX_PACK_OUTPUT_H

#include <signal.h>
#include <sys/stat.h>

#include <string>

struct OutputFile {
    int fd;
    int dir_fd; /* the output's folder, borrowed */
    std::string name;
    int named; /* written under the temporary name */
};

/* Removes the named temporary of the output in progress; async-signal-safe. */
void output_abandon_in_signal(void);

/* Creates the output for dir_fd/name, open for reading and writing and locked. Returns 1, or 0
 * with the reason in error. */
int output_create(int dir_fd, const char *name, OutputFile *out, std::string *error);

/* Gives the output the WAV's owner and group where allowed, its permission bits (without the
 * group's when the group could not be given), and its access and modification times. Called
 * after the last write. */
int output_take_attributes(OutputFile *out, const struct stat *wav, std::string *error);

/* Flushes the output and puts it in place under its name (the caller flushes the folder).
 * replacing: null when nothing may stand there (a file that appeared meanwhile fails the publish
 * with EEXIST in *err_no); else the file found there, which is replaced in one step if it is
 * still the same one. Returns 1; or 0 with the reason in error, the output discarded. */
int output_publish(OutputFile *out, const struct stat *replacing, std::string *error, int *err_no);

/* Writes all n bytes at fd's position, as often as it takes. Returns 1, or 0 with the reason
 * in error. */
int output_write_all(int fd, const void *bytes, size_t n, std::string *error);

/* Drops an output that is not published. */
void output_discard(OutputFile *out);

/* fsync of a folder, so that a rename or unlink in it is on disk. Filesystems that cannot sync
 * folders (EINVAL) count as done. */
int output_sync_folder(int dir_fd);

#endif
