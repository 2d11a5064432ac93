#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "file_identity.h"
#include "input.h"
#include "interrupts.h"
#include "unnamed_files.h"
#include "skorv_header.h"

/* The named temporary in existence, for the signal handler. */
static volatile int temp_dir_fd = -1;
static char temp_name[NAME_MAX + 1];
static volatile sig_atomic_t temp_live;

void output_abandon_in_signal(void)
{
    if (temp_live)
        unlinkat(temp_dir_fd, temp_name, 0);
    temp_live = 0;
}

/* The temporary name of name's output, kept in temp_name (not yet live). */
static int set_temp_name(const std::string &name, std::string *error)
{
    std::string t = "." + name + ".packing";
    if (t.size() > NAME_MAX) {
        *error = "the name is too long for the temporary file beside it";
        return 0;
    }
    memcpy(temp_name, t.c_str(), t.size() + 1);
    return 1;
}

/* Removes a temporary of temp_name's kind that a pack ended by SIGKILL left behind: a regular
 * file that begins with the SKORV magic and that no live process holds locked (a writer holds
 * its lock until the file has its final name). Returns 0 when it is not such a leftover. */
static int remove_leftover(int dir_fd, std::string *error)
{
    int fd = openat(dir_fd, temp_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    uint8_t magic[SKORV_MAGIC_SIZE];
    int ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = std::string(temp_name) + " is being written by another run";
        ok = -1;
    }
    if (ok == 1)
        ok = pread(fd, magic, sizeof magic, 0) == (ssize_t)sizeof magic &&
             has_skorv_magic(magic, sizeof magic) && name_leads_to(dir_fd, temp_name, &st) &&
             unlinkat(dir_fd, temp_name, 0) == 0;
    if (fd >= 0)
        close(fd);
    if (ok == 0)
        *error = std::string(temp_name) + " is in the way";
    return ok == 1;
}

int output_write_all(int fd, const void *bytes, size_t n, std::string *error)
{
    const uint8_t *p = (const uint8_t *)bytes;
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot write the output: ") + strerror(errno);
            return 0;
        }
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

/* Creates temp_name in dir_fd exclusively; a leftover there is removed once. */
static int create_named(int dir_fd, std::string *error)
{
    for (int attempt = 0;; attempt++) {
        int fd =
            openat(dir_fd, temp_name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || attempt || !remove_leftover(dir_fd, error))
            return fd;
    }
}

/* Links the unnamed file fd to temp_name; a leftover there is removed once. */
static int link_temp(int fd, int dir_fd, std::string *error)
{
    for (int attempt = 0;; attempt++) {
        if (link_unnamed_file(fd, dir_fd, temp_name) == 0)
            return 0;
        if (errno != EEXIST || attempt || !remove_leftover(dir_fd, error))
            return -1;
    }
}

int output_create(int dir_fd, const char *name, OutputFile *out, std::string *error)
{
    out->fd = -1;
    out->dir_fd = dir_fd;
    out->name = name;
    out->named = 0;
    if (!set_temp_name(out->name, error))
        return 0;
    int fd = open_unnamed_file(dir_fd);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS)) {
        sigset_t block, old;
        interrupt_signal_set(&block);
        sigprocmask(SIG_BLOCK, &block, &old);
        fd = create_named(dir_fd, error);
        if (fd >= 0) {
            temp_dir_fd = dir_fd;
            temp_live = 1;
            out->named = 1;
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    if (fd < 0) {
        if (error->empty())
            *error = std::string("cannot create the output: ") + strerror(errno);
        return 0;
    }
    flock(fd, LOCK_EX);
    out->fd = fd;
    return 1;
}

int output_take_attributes(OutputFile *out, const struct stat *wav, std::string *error)
{
    if (fchown(out->fd, wav->st_uid, wav->st_gid) != 0)
        (void)!fchown(out->fd, (uid_t)-1, wav->st_gid);
    struct stat now;
    mode_t mode = wav->st_mode & 0777;
    if (fstat(out->fd, &now) != 0 || now.st_gid != wav->st_gid)
        mode &= ~(mode_t)070;
    struct timespec times[2];
    file_times_of_stat(wav, times);
    if (fchmod(out->fd, mode) != 0 || futimens(out->fd, times) != 0) {
        *error = std::string("cannot set the output's mode and time: ") + strerror(errno);
        return 0;
    }
    return 1;
}

int output_sync_folder(int dir_fd) { return fsync(dir_fd) == 0 || errno == EINVAL; }

/* Puts the flushed output in place; errno tells why not. Catchable signals are held off, so
 * that the handler never removes a temporary name that has just become the output's. */
static int put_in_place(OutputFile *out, const struct stat *replacing, std::string *error)
{
    const char *name = out->name.c_str();
    if (!out->named && !replacing)
        return link_unnamed_file(out->fd, out->dir_fd, name);
    if (!out->named) {
        if (link_temp(out->fd, out->dir_fd, error) != 0)
            return -1;
        temp_dir_fd = out->dir_fd;
        temp_live = 1;
        out->named = 1;
    }
    if (!replacing)
        return rename_no_replace(out->dir_fd, temp_name, name);
    if (!name_leads_to(out->dir_fd, name, replacing)) {
        *error = out->name + " changed while packing; it is left alone";
        errno = EEXIST;
        return -1;
    }
    return renameat(out->dir_fd, temp_name, out->dir_fd, name);
}

int output_publish(OutputFile *out, const struct stat *replacing, std::string *error, int *err_no)
{
    *err_no = 0;
    if (fsync(out->fd) != 0) {
        *err_no = errno;
        *error = std::string("cannot flush the output: ") + strerror(errno);
        output_discard(out);
        return 0;
    }
    sigset_t block, old;
    interrupt_signal_set(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    int r = put_in_place(out, replacing, error);
    int e = errno;
    if (r == 0)
        temp_live = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
        *err_no = e;
        if (error->empty())
            *error = e == EEXIST ? out->name + " appeared while packing; it is left alone"
                                 : std::string("cannot put the output in place: ") + strerror(e);
        output_discard(out);
        return 0;
    }
    close(out->fd);
    out->fd = -1;
    return 1;
}

void output_discard(OutputFile *out)
{
    sigset_t block, old;
    interrupt_signal_set(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (temp_live)
        unlinkat(temp_dir_fd, temp_name, 0);
    temp_live = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (out->fd >= 0)
        close(out->fd);
    out->fd = -1;
}
