/* The file being read (a WAV to pack, or a SKORV file for --info): opened relative to its
 * folder's descriptor without following a link, mapped read-only whole, and read through
 * input_copy, which gives the pages of the audio back behind the reading position so that the
 * resident memory stays small for any length.
 *
 * A file that another program cuts short while it is mapped would end the process with SIGBUS
 * when a page past the new end is touched. The handler installed by input_install_handler maps
 * zero bytes over the missing part instead and marks the input cut short; every reader checks
 * input_cut_short() before it trusts what it read. */
#ifndef HALVEX_PACK_INPUT_H
#define HALVEX_PACK_INPUT_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>

struct InputFile {
    int fd;
    struct stat st; /* as it was when opened */
    const uint8_t *bytes;
    uint64_t size;
    int releasing;     /* input_copy gives pages back */
    uint64_t released; /* the pages from here up to the reading position may be given back */
};

/* Installs the SIGBUS handler (once, at start-up). */
void input_install_handler(void);

#define INPUT_LOCK 1   /* take an exclusive lock on the file without waiting */
#define INPUT_FOLLOW 2 /* follow a link at name (else a link is refused) */

/* Why input_open refused a file. */
enum InputRefusal {
    INPUT_REFUSED, /* it cannot be opened, is no regular file, ... */
    INPUT_HELD,    /* another process holds its lock */
    INPUT_GONE     /* no file of that name, or it was replaced by another while it was locked */
};

/* Opens dir_fd/name (a regular file, never blocking) and maps it. With INPUT_LOCK the lock is
 * taken and then the name is checked to still lead to the file, so that a file another run
 * deleted after it was opened here counts as gone. Returns 1, or 0 with the reason in error and
 * *refusal (and the file closed). An empty file is opened but not mapped (bytes null). */
int input_open(int dir_fd, const char *name, int flags, InputFile *in, InputRefusal *refusal,
               std::string *error);

/* From now on, the pages from offset off on are given back once input_copy has read past them
 * (a file read front to back once, as the audio is). */
void input_release_from(InputFile *in, uint64_t off);

/* Copies n bytes from offset off of the mapping to dst. Returns 0 when the input was cut short
 * (dst then holds zeros where the file has no bytes any more). */
int input_copy(InputFile *in, void *dst, uint64_t off, size_t n);

/* 1 once a read of the current input touched a page past its end. */
int input_cut_short(void);

/* 1 when dir_fd/name, not followed if it is a link, is the file st describes (device and
 * inode). */
int name_leads_to(int dir_fd, const char *name, const struct stat *st);
/* 1 when dir_fd/name is still the file that was opened, with the size and times it had. */
int input_unchanged(const InputFile *in, int dir_fd, const char *name);

void input_close(InputFile *in);

#endif
