/* Files on POSIX descriptors, and the named stand-ins of unnamed files. */
#include "win32_internal.h"

#include "file_identity.h"
#include "unnamed_files.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

using namespace hx_win32;

/* Bytes a sequentially written file takes before its dirty pages are sent to the disk. */
static const uint64_t kWriteBehind = 8u << 20;

/* ---- files ------------------------------------------------------------------------------- */

/* A write past the file size limit must fail as a short write, not end the process. The
 * signal is ignored once, on the first write or truncation, unless the program has its own
 * handler for it. */
static void ignore_sigxfsz(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old;
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            signal(SIGXFSZ, SIG_IGN);
    });
}

/* Share modes as locks on the file (flock, which works whatever the descriptor's access): a
 * handle that shares nothing, or that writes and does not share writing, holds the file alone;
 * one that reads and shares reading only holds it with other such readers. Sharing writing takes
 * no lock. Returns 0, or the error to report.
 *
 * A reader that wants the file alone and finds it held by sharing readers only (another run's
 * quick look at a file's first bytes, say) tries again for a short while before it gives up. */
static DWORD take_share_lock(int fd, DWORD access, DWORD share)
{
    if (share & FILE_SHARE_WRITE)
        return 0;
    if (!(access & (GENERIC_READ | GENERIC_WRITE)))
        return 0;
    const bool alone = (access & GENERIC_WRITE) || !(share & FILE_SHARE_READ);
    const int op = alone ? LOCK_EX : LOCK_SH;
    const bool waits = alone && !(access & GENERIC_WRITE);
    for (int attempt = 0;; attempt++) {
        if (flock(fd, op | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return 0; /* no lock support on this file system: the locks are advisory only */
        if (!waits || attempt >= 100)
            return ERROR_SHARING_VIOLATION;
        /* Held alone by someone else: a real conflict. Held only by sharing readers: wait. */
        if (flock(fd, LOCK_SH | LOCK_NB) != 0)
            return ERROR_SHARING_VIOLATION;
        flock(fd, LOCK_UN);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

/* The files GetTempFileNameA made, by device and inode (the last few): scratch files. */
static std::mutex scratch_mutex;
static std::pair<dev_t, ino_t> scratch_files[8];
static unsigned scratch_next = 0;

static void note_scratch(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    std::lock_guard<std::mutex> lock(scratch_mutex);
    scratch_files[scratch_next++ % 8] = {st.st_dev, st.st_ino};
}

static bool is_scratch(const struct stat &st)
{
    std::lock_guard<std::mutex> lock(scratch_mutex);
    for (const auto &f : scratch_files)
        if (f.second != 0 && f.first == st.st_dev && f.second == st.st_ino)
            return true;
    return false;
}

/* Opens the name in dirfd for CREATE_ALWAYS without ever writing through a symbolic link: a link
 * at the name is removed and a new regular file takes its place. The file is not truncated
 * here. */
static int open_replacing_link(int dirfd, const char *path, int flags)
{
    for (int attempt = 0; attempt < 16; attempt++) {
        int fd = openat(dirfd, path, flags | O_CREAT | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != ELOOP)
            return fd;
        struct stat st;
        if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (unlinkat(dirfd, path, 0) != 0 && errno != ENOENT)
            return -1;
        fd = openat(dirfd, path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

/* ---- unnamed files and their named stand-ins --------------------------------------------- */

/* Where the file system cannot make a file without a name, a stand-in takes its place: a file
 * named ".~hx" + 16 hexadecimal digits + ".tmp" in the same folder, held (flock) by the process
 * that made it for as long as it lives, and removed when its handle is closed, at exit, and by
 * ExitProcess. It is marked when it is made, by an extended attribute that holds the maker's
 * user id. One that a killed process left behind is removed by a later listing of its folder in
 * a process that asked for that (SetStandInCleanup), once no process holds it, and only when it
 * is a regular file of the same user, marked by them: a name of the pattern that is anyone
 * else's, or anything but a regular file, is left alone and never opened. A root run's stand-in
 * takes its source owner's id when it is made (see take_template), so root marks it a second
 * time where only root can (a trusted attribute): a later root run knows such a stray for its own
 * by that mark, read without opening the file. */
static const char kStandInPrefix[] = ".~hx";
static const char kStandInSuffix[] = ".tmp";
static const size_t kStandInDigits = 16;
static const size_t kStandInLength =
    sizeof kStandInPrefix - 1 + kStandInDigits + sizeof kStandInSuffix - 1;

static const char kStandInMark[] = "user.halvex.stand-in";
static const char kRootStandInMark[] = "trusted.halvex.stand-in";

/* The mark's value: the user id of the process, in decimal. */
static int stand_in_mark_value(char *out, size_t size)
{
    return snprintf(out, size, "%lu", (unsigned long)geteuid());
}

/* Marks the file open as fd as a stand-in of this user; a file system without extended
 * attributes leaves it unmarked, and a later run then leaves it where it is. */
static void mark_stand_in(int fd)
{
    char value[24];
    int n = stand_in_mark_value(value, sizeof value);
    fsetxattr(fd, kStandInMark, value, (size_t)n, 0);
    if (geteuid() == 0)
        fsetxattr(fd, kRootStandInMark, value, (size_t)n, 0);
}

/* Takes the mark off a file that is a stand-in no more (it has its real name). */
static void unmark_stand_in(int fd)
{
    fremovexattr(fd, kStandInMark);
    if (geteuid() == 0)
        fremovexattr(fd, kRootStandInMark);
}

/* For a root run: whether the entry of dirfd, another user's, is a stand-in a root run made,
 * by the mark only root can set, read through the folder's descriptor without opening it. */
static bool marked_by_root_run(int dirfd, const char *name)
{
    char path[64 + kStandInLength], have[24];
    if (snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirfd, name) >= (int)sizeof path)
        return false;
    ssize_t got = lgetxattr(path, kRootStandInMark, have, sizeof have);
    return got == 1 && have[0] == '0';
}

static bool marked_by_this_user(int fd)
{
    char want[24], have[24];
    int n = stand_in_mark_value(want, sizeof want);
    ssize_t got = fgetxattr(fd, kStandInMark, have, sizeof have);
    return got == (ssize_t)n && memcmp(want, have, (size_t)n) == 0;
}

static std::atomic<bool> stand_in_cleanup{false};

extern "C" void SetStandInCleanup(BOOL bEnable) { stand_in_cleanup.store(bEnable != FALSE); }

bool hx_win32::stand_in_cleanup_enabled() { return stand_in_cleanup.load(); }

bool hx_win32::is_stand_in_name(const char *name)
{
    if (strlen(name) != kStandInLength || memcmp(name, kStandInPrefix, 4) != 0 ||
        memcmp(name + 4 + kStandInDigits, kStandInSuffix, 4) != 0)
        return false;
    for (size_t i = 4; i < 4 + kStandInDigits; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F')))
            return false;
    return true;
}

static void new_stand_in_name(char out[kStandInLength + 1])
{
    static std::atomic<uint64_t> sequence{0};
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != (ssize_t)sizeof v) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        v = (uint64_t)now.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)now.tv_sec ^
            ((uint64_t)getpid() << 32);
    }
    v ^= sequence.fetch_add(0x9E3779B97F4A7C15ull);
    snprintf(out, kStandInLength + 1, "%s%016llX%s", kStandInPrefix, (unsigned long long)v,
             kStandInSuffix);
}

/* The stand-ins of this process that are still named, for the removal at exit. Written by the
 * calls that make and close them; read by remove_stand_ins, also from a signal handler. */
struct StandInSlot {
    std::atomic<int> used;
    pid_t owner;
    int dirfd;
    bool sent; /* its file went to another process: dirfd is the slot's own */
    char name[kStandInLength + 1];
};
static const int kStandInSlots = 64;
static StandInSlot stand_ins[kStandInSlots];

/* Removes the names of this process's stand-ins; async-signal-safe. A child of fork removes
 * none of its parent's. */
static void remove_stand_ins(void)
{
    pid_t self = getpid();
    for (StandInSlot &slot : stand_ins)
        if (slot.used.load(std::memory_order_acquire) == 1 && slot.owner == self)
            unlinkat(slot.dirfd, slot.name, 0);
}

/* Gives up the slots of the stand-ins this process sent to another one once that process has
 * taken them over (renamed them to a name of its own): until then the sender still removes the
 * name should it end, so that a name in flight between the two is never left behind. */
static void sweep_sent_stand_ins(void)
{
    pid_t self = getpid();
    for (StandInSlot &slot : stand_ins) {
        int expected = 1;
        if (!slot.used.compare_exchange_strong(expected, 2))
            continue;
        struct stat st;
        if (slot.sent && slot.owner == self &&
            fstatat(slot.dirfd, slot.name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            close(slot.dirfd);
            slot.sent = false;
            slot.used.store(0, std::memory_order_release);
        } else {
            slot.used.store(1, std::memory_order_release);
        }
    }
}

static int register_stand_in(int dirfd, const char *name)
{
    static std::once_flag once;
    std::call_once(once, [] { atexit(remove_stand_ins); });
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < kStandInSlots; i++) {
            int expected = 0;
            if (stand_ins[i].used.compare_exchange_strong(expected, 2)) {
                stand_ins[i].owner = getpid();
                stand_ins[i].dirfd = dirfd;
                stand_ins[i].sent = false;
                memcpy(stand_ins[i].name, name, kStandInLength + 1);
                stand_ins[i].used.store(1, std::memory_order_release);
                return i;
            }
        }
        sweep_sent_stand_ins();
    }
    return -1; /* all taken: the name is still removed on close, and by a later listing */
}

/* Holds off every signal (but those that cannot be held) while a name is made and noted, so
 * that an interrupt never comes between the two and leaves a name no one removes. */
struct SignalsHeld {
    sigset_t old;
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

/* Drops the stand-in of a file that is closed or published; with remove, its name goes too. */
static void drop_stand_in(Object *o, bool remove)
{
    if (o->stand_in < 0)
        return;
    StandInSlot &slot = stand_ins[o->stand_in];
    if (remove)
        unlinkat(o->folder_fd, slot.name, 0);
    slot.used.store(0, std::memory_order_release);
    o->stand_in = -1;
}

const char *hx_win32::stand_in_name(const Object *o)
{
    return o->stand_in >= 0 ? stand_ins[o->stand_in].name : nullptr;
}

void hx_win32::forget_stand_in(Object *o)
{
    if (o->stand_in < 0)
        return;
    /* The slot stays this process's, with a folder descriptor of its own, until the receiver
     * has renamed the stand-in (sweep_sent_stand_ins). */
    StandInSlot &slot = stand_ins[o->stand_in];
    int own = fcntl(o->folder_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        drop_stand_in(o, false);
        return;
    }
    slot.dirfd = own;
    slot.sent = true;
    o->stand_in = -1;
}

bool hx_win32::adopt_stand_in(Object *o, const char *name)
{
    if (!is_stand_in_name(name))
        return false;
    /* Taken over under a name of this process's own, so that the sender, should it end now,
     * removes nothing that this process holds. */
    for (int attempt = 0; attempt < 100; attempt++) {
        char mine[kStandInLength + 1];
        new_stand_in_name(mine);
        SignalsHeld held;
        if (rename_no_replace(o->folder_fd, name, mine) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        o->stand_in = register_stand_in(o->folder_fd, mine);
        if (o->stand_in < 0)
            renameat(o->folder_fd, mine, o->folder_fd, name);
        return o->stand_in >= 0;
    }
    o->stand_in = register_stand_in(o->folder_fd, name);
    return o->stand_in >= 0;
}

/* True when the name in dirfd (through a link at it, when follows) leads to the file open as
 * fd. */
static bool name_leads_to(int dirfd, const char *name, int fd, bool follows)
{
    struct stat a, b;
    return fstatat(dirfd, name, &a, follows ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Makes a stand-in in dirfd and holds it; its name goes to name. Returns the descriptor. A name
 * that another process's clean-up took away between making and holding it is given up for a
 * new one. */
static int make_stand_in(int dirfd, char name[kStandInLength + 1], int *slot)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        new_stand_in_name(name);
        int fd;
        {
            /* Made and noted for removal in one step, as far as signals go. */
            SignalsHeld held;
            fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            *slot = fd >= 0 ? register_stand_in(dirfd, name) : -1;
            if (fd >= 0 && *slot < 0) {
                /* No slot to keep the name in: the file stays unmade rather than
                 * unremovable. */
                unlinkat(dirfd, name, 0);
                close(fd);
                errno = EMFILE;
                return -1;
            }
        }
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        int held = flock(fd, LOCK_EX | LOCK_NB);
        if ((held == 0 || errno != EWOULDBLOCK) && name_leads_to(dirfd, name, fd, false)) {
            mark_stand_in(fd);
            return fd;
        }
        /* Another process's clean-up took the name meanwhile: it is not ours to remove. */
        stand_ins[*slot].used.store(0, std::memory_order_release);
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

bool hx_win32::remove_stray_stand_in(int dirfd, const char *name)
{
    /* Looked at before anything is opened: only a regular file of this user's, or for root one
     * that a root run marked, is opened at all. */
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != geteuid() && !(geteuid() == 0 && marked_by_root_run(dirfd, name))))
        return false;
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened;
    /* Only one marked by this user, and that can be held here, is known to be a stand-in that
     * has no live owner. */
    bool removed = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                   opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
                   marked_by_this_user(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                   name_leads_to(dirfd, name, fd, false) && unlinkat(dirfd, name, 0) == 0;
    close(fd);
    if (removed)
        count_change();
    return removed;
}

/* The permission bits a new file gets without a template: 0666 less the umask. */
static mode_t default_mode(void)
{
    static mode_t mode = [] {
        mode_t mask = 022;
        if (FILE *f = fopen("/proc/self/status", "re")) {
            char line[128];
            while (fgets(line, sizeof line, f))
                if (strncmp(line, "Umask:", 6) == 0)
                    mask = (mode_t)strtoul(line + 6, nullptr, 8);
            fclose(f);
        }
        return (mode_t)(0666 & ~mask);
    }();
    return mode;
}

/* Gives the new file fd the template's owner, group and permission bits, as far as the caller
 * may (see CreateFileA), or the default bits without a template. */
static void take_template(int fd, int template_fd)
{
    struct stat t;
    if (template_fd < 0 || fstat(template_fd, &t) != 0) {
        fchmod(fd, default_mode());
        return;
    }
    mode_t mode = t.st_mode & 0777;
    if (fchown(fd, t.st_uid, t.st_gid) != 0 && fchown(fd, (uid_t)-1, t.st_gid) != 0) {
        struct stat now;
        /* In a group of its own the file grants its group no more than it grants everyone. */
        if (fstat(fd, &now) != 0 || now.st_gid != t.st_gid)
            mode = (mode & ~(mode_t)070) | (mode & (mode << 3) & 070);
    }
    fchmod(fd, mode);
}

/* Splits a name into the folder it names an entry of ("." for a bare name) and that entry. */
static std::string folder_of(const char *name)
{
    const char *slash = strrchr(name, '/');
    if (!slash)
        return ".";
    if (slash == name)
        return "/";
    return std::string(name, (size_t)(slash - name));
}

std::atomic<Faults *> hx_win32::armed_faults{nullptr};

bool hx_win32::allow_call(std::atomic<long> Faults::*counter)
{
    Faults *f = faults();
    if (!f)
        return true;
    std::atomic<long> &c = f->*counter;
    long v = c.load(std::memory_order_relaxed);
    while (v > 0) {
        if (c.compare_exchange_weak(v, v - 1, std::memory_order_relaxed))
            return true;
    }
    return v < 0;
}

/* Makes the file of a delete-on-close CreateFileA: without a name in the folder of lpFileName,
 * or as a held stand-in where the file system cannot; a temporary stand-in loses its name at
 * once. Fills the object's folder and stand-in. Returns the descriptor, or -1 with errno set. */
static int make_unnamed(Object *o, const char *name, bool temporary, int template_fd)
{
    std::string folder = folder_of(name);
    int dirfd = openat(at_folder(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return -1;
    /* An unnamed file that is to be published is given its name through /proc/self/fd; where
     * that is missing (a chroot without /proc), a stand-in serves from the start. */
    static const bool can_name_unnamed = access("/proc/self/fd", F_OK) == 0;
    int fd = -1;
    Faults *f = faults();
    if ((f && f->refuse_unnamed.load(std::memory_order_relaxed)) ||
        (!temporary && !can_name_unnamed))
        errno = EOPNOTSUPP;
    else
        fd = open_unnamed_file(dirfd);
    char stand_in[kStandInLength + 1] = "";
    int slot = -1;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        fd = make_stand_in(dirfd, stand_in, &slot);
        if (fd >= 0 && temporary) {
            unlinkat(dirfd, stand_in, 0);
            stand_ins[slot].used.store(0, std::memory_order_release);
            slot = -1;
            stand_in[0] = '\0';
        }
    } else if (fd >= 0) {
        /* Held like a stand-in, so that a name it is given on the way to being published is
         * not taken for a stray. */
        flock(fd, LOCK_EX | LOCK_NB);
    }
    if (fd < 0) {
        int err = errno;
        close(dirfd);
        errno = err;
        return -1;
    }
    take_template(fd, template_fd);
    if (temporary) {
        close(dirfd);
        return fd;
    }
    o->folder_fd = dirfd;
    o->unnamed = true;
    o->stand_in = slot;
    return fd;
}

/* Opens an existing or new file of that name in dirfd for the disposition. Returns the
 * descriptor, or -1 with errno set (EINVAL for an unknown disposition). */
static int open_named(int dirfd, const char *name, DWORD disposition, int flags, int template_fd)
{
    switch (disposition) {
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        return openat(dirfd, name, flags);
    case CREATE_ALWAYS:
        return open_replacing_link(dirfd, name, flags);
    case CREATE_NEW: {
        int fd = openat(dirfd, name, flags | O_CREAT | O_EXCL, template_fd >= 0 ? 0600 : 0666);
        if (fd >= 0 && template_fd >= 0)
            take_template(fd, template_fd);
        return fd;
    }
    case OPEN_ALWAYS:
        return openat(dirfd, name, flags | O_CREAT, 0666);
    default:
        errno = EINVAL;
        return -1;
    }
}

/* FILE_FLAG_SEQUENTIAL_SCAN: the kernel reads ahead further, and writes are sent out behind. */
static void take_sequential_hint(Object *o, DWORD flags)
{
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) {
        posix_fadvise(o->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        o->sequential = true;
    }
}

/* What a CreateFileA call asks for, as the opening steps use it. */
struct OpenRequest {
    const char *name;
    DWORD access, share, disposition;
    int template_fd; /* -1: none */
    int flags;       /* for openat */
    bool unnamed;    /* FILE_FLAG_DELETE_ON_CLOSE */
    bool temporary;  /* FILE_ATTRIBUTE_TEMPORARY */
    bool locks;      /* the handle takes a share lock */
    bool follows;    /* the name may be a link to the file */
};

/* The openat flags of a call. Truncation needs a writable descriptor even for a handle that only
 * reads; WriteFile checks the access the handle was asked for. */
static int open_flags(DWORD access, bool truncate, DWORD attributes)
{
    bool want_read = access & GENERIC_READ;
    bool want_write = access & GENERIC_WRITE;
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (want_write || truncate)
        flags |= want_read || !want_write ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    if (attributes & FILE_FLAG_OPEN_REPARSE_POINT)
        flags |= O_NOFOLLOW;
    return flags;
}

/* The descriptor of a template file handle (one that reads), -1 for none; false when the
 * handle is not one. */
static bool template_descriptor(HANDLE template_file, int *fd)
{
    *fd = -1;
    if (!template_file)
        return true;
    Object *t = lookup(template_file, Kind::File);
    if (!t || !(t->access & GENERIC_READ))
        return false;
    *fd = t->fd;
    return true;
}

/* Whether the open file fd (its status into *st) can serve: a regular file, share-locked when
 * the call locks. Returns 0 or the error. */
static DWORD check_opened(const OpenRequest &r, int fd, struct stat *st)
{
    if (fstat(fd, st) != 0)
        return (DWORD)errno;
    if (S_ISDIR(st->st_mode))
        return ERROR_ACCESS_DENIED;
    if (!S_ISREG(st->st_mode))
        return ERROR_FILE_INVALID;
    return r.locks ? take_share_lock(fd, r.access, r.share) : 0;
}

/* Opens (or makes) the file of the request into o->fd, locked as asked; tries again while
 * another process holds it briefly or swaps the name's file meanwhile. *st receives its status;
 * an unnamed file is new, so *truncate is cleared for it. Returns 0 or the error. */
static DWORD open_file(Object *o, const OpenRequest &r, int dirfd, bool *truncate, struct stat *st)
{
    for (int attempt = 0;; attempt++) {
        int fd;
        if (r.unnamed) {
            fd = make_unnamed(o, r.name, r.temporary, r.template_fd);
            *truncate = false;
        } else {
            fd = open_named(dirfd, r.name, r.disposition, r.flags, r.template_fd);
        }
        if (fd < 0) {
            DWORD err =
                errno == EINVAL && !r.unnamed ? (DWORD)ERROR_INVALID_PARAMETER : (DWORD)errno;
            if (retry_after_contention(err))
                continue;
            return err;
        }
        o->fd = fd;
        DWORD err = check_opened(r, fd, st);
        if (err == ERROR_SHARING_VIOLATION && retry_after_contention(err)) {
            close(fd);
            o->fd = -1;
            continue;
        }
        /* A lock is only worth what the name still leads to: a file that another process
         * removed or replaced while this one opened and locked it is not the file of that name
         * any more. The name is opened again. */
        if (!err && r.locks && attempt < 8 && !name_leads_to(dirfd, r.name, fd, r.follows)) {
            close(fd);
            o->fd = -1;
            continue;
        }
        return err;
    }
}

/* A handle on the folder at name (FILE_FLAG_BACKUP_SEMANTICS), opened without following a link:
 * it reads nothing and writes nothing, and is there to flush the folder's entries and to enter
 * the folder again from anywhere. */
static HANDLE open_folder(LPCSTR name, DWORD access, DWORD disposition)
{
    if (disposition != OPEN_EXISTING || (access & GENERIC_WRITE))
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    int fd = openat(at_folder(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(INVALID_HANDLE_VALUE, (DWORD)errno);
    Object *o = new_object(Kind::File);
    if (!o) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    o->fd = fd;
    o->access = access;
    set_error(0);
    return o;
}

extern "C" HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (!lpFileName || !*lpFileName)
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    if (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)
        return open_folder(lpFileName, dwDesiredAccess, dwCreationDisposition);
    if (!allow_call(&Faults::create_file))
        return fail(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);

    bool truncate =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
    bool want_write = dwDesiredAccess & GENERIC_WRITE;
    OpenRequest r;
    r.name = lpFileName;
    r.access = dwDesiredAccess;
    r.share = dwShareMode;
    r.disposition = dwCreationDisposition;
    r.unnamed = dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    r.temporary = dwFlagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY;
    if (r.unnamed && (!want_write || (dwCreationDisposition != CREATE_NEW &&
                                      dwCreationDisposition != CREATE_ALWAYS)))
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    if (!template_descriptor(hTemplateFile, &r.template_fd))
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE);
    /* Anything but opening an existing file to read may make or change one. */
    if (want_write || dwCreationDisposition != OPEN_EXISTING)
        count_change();
    r.flags = open_flags(dwDesiredAccess, truncate, dwFlagsAndAttributes);
    r.locks = !r.unnamed && !(dwShareMode & FILE_SHARE_WRITE) &&
              (dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE));
    r.follows = dwCreationDisposition != CREATE_ALWAYS &&
                !(dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT);

    Object *o = new_object(Kind::File);
    if (!o)
        return INVALID_HANDLE_VALUE;
    struct stat st;
    DWORD err = open_file(o, r, at_folder(), &truncate, &st);
    if (!err && truncate && st.st_size != 0 && ftruncate(o->fd, 0) != 0)
        err = (DWORD)errno;
    if (err) {
        CloseHandle(o);
        return fail(INVALID_HANDLE_VALUE, err);
    }
    /* O_NONBLOCK stays: it only kept the open from waiting on a FIFO, which is refused above,
     * and reads and writes of a regular file never wait on it. */
    take_sequential_hint(o, dwFlagsAndAttributes);
    o->scratch = want_write && (r.temporary || is_scratch(st));
    o->access = dwDesiredAccess;
    set_error(0);
    return o;
}

extern "C" HANDLE ReOpenFile(HANDLE hOriginalFile, DWORD dwDesiredAccess, DWORD dwShareMode,
                             DWORD dwFlagsAndAttributes)
{
    Object *original = lookup(hOriginalFile, Kind::File);
    if (!original)
        return INVALID_HANDLE_VALUE;
    if (dwDesiredAccess != GENERIC_READ || (dwFlagsAndAttributes & ~FILE_FLAG_SEQUENTIAL_SCAN))
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    /* A new open file description, so that the position is its own; through /proc it reaches
     * a file without a name as well. */
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", original->fd);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(INVALID_HANDLE_VALUE,
                    errno == ENOENT ? (DWORD)ERROR_FILE_NOT_FOUND : (DWORD)errno);
    Object *o = new_object(Kind::File);
    if (!o) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    o->fd = fd;
    DWORD err = take_share_lock(fd, dwDesiredAccess, dwShareMode);
    if (err) {
        CloseHandle(o);
        return fail(INVALID_HANDLE_VALUE, err);
    }
    take_sequential_hint(o, dwFlagsAndAttributes);
    o->access = dwDesiredAccess;
    set_error(0);
    return o;
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    if (Object *channel = find_object(hFile, Kind::Channel))
        return read_channel(channel, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead))
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    if (!(o->access & GENERIC_READ))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    char *p = static_cast<char *>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToRead) {
        ssize_t n = read(o->fd, p + done, nNumberOfBytesToRead - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (lpNumberOfBytesRead)
                *lpNumberOfBytesRead = done;
            return fail(FALSE, (DWORD)errno);
        }
        if (n == 0)
            break;
        done += (DWORD)n;
    }
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = done;
    return TRUE;
}

extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    if (Object *channel = find_object(hFile, Kind::Channel))
        return write_channel(channel, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite))
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    if (!(o->access & GENERIC_WRITE))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    ignore_sigxfsz();
    count_change();

    DWORD want = nNumberOfBytesToWrite;
    bool budget_short = false;
    Faults *f = faults();
    long long budget = f ? f->write_budget.load(std::memory_order_relaxed) : -1;
    if (budget >= 0) {
        if ((long long)want > budget) {
            want = (DWORD)budget;
            budget_short = true;
        }
        f->write_budget.store(budget - want, std::memory_order_relaxed);
    }

    const char *p = static_cast<const char *>(lpBuffer);
    DWORD done = 0;
    DWORD err = 0;
    while (done < want) {
        ssize_t n = write(o->fd, p + done, want - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n == 0 ? (DWORD)ENOSPC : (DWORD)errno;
            if (retry_after_contention(err)) {
                err = 0;
                continue;
            }
            break;
        }
        done += (DWORD)n;
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = done;
    /* A file written front to back gets its dirty pages sent to the disk every few megabytes,
     * while the writer goes on, rather than all at once when it is flushed. A scratch file
     * is left in memory: it is usually deleted before it would ever reach the disk. */
    o->unsent += done;
    if (o->sequential && !o->scratch && o->unsent >= kWriteBehind) {
        o->unsent = 0;
        sync_file_range(o->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (!err && budget_short)
        err = ENOSPC;
    if (err)
        return fail(FALSE, err);
    return TRUE;
}

extern "C" DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                DWORD dwMoveMethod)
{
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return INVALID_SET_FILE_POINTER;
    int whence;
    switch (dwMoveMethod) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        return fail(INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER);
    }
    int64_t distance;
    if (lpDistanceToMoveHigh)
        distance = (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) |
                             (uint32_t)lDistanceToMove);
    else
        distance = lDistanceToMove;

    off_t old = lseek(o->fd, 0, SEEK_CUR);
    if (old < 0)
        return fail(INVALID_SET_FILE_POINTER, (DWORD)errno);
    off_t pos = lseek(o->fd, (off_t)distance, whence);
    if (pos < 0)
        return fail(INVALID_SET_FILE_POINTER, (DWORD)errno);
    if (!lpDistanceToMoveHigh && (uint64_t)pos > 0xFFFFFFFEull) {
        /* The position cannot be told in 32 bits (and would read as the failure value): refuse
         * the move and stay where we were. */
        lseek(o->fd, old, SEEK_SET);
        return fail(INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER);
    }
    if (lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = (LONG)(uint32_t)((uint64_t)pos >> 32);
    set_error(0);
    return (DWORD)(uint64_t)pos;
}

extern "C" BOOL SetEndOfFile(HANDLE hFile)
{
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (!(o->access & GENERIC_WRITE))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    ignore_sigxfsz();
    count_change();
    off_t pos = lseek(o->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(o->fd, pos) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

extern "C" BOOL FlushFileBuffers(HANDLE hFile)
{
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (!allow_call(&Faults::flush))
        return fail(FALSE, (DWORD)EIO);
    while (fsync(o->fd) != 0) {
        if (errno != EINTR)
            return fail(FALSE, (DWORD)errno);
    }
    return TRUE;
}

extern "C" BOOL GetFileInformationByHandle(HANDLE hFile,
                                           LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (!lpFileInformation)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstat(o->fd, &st) != 0)
        return fail(FALSE, (DWORD)errno);
    BY_HANDLE_FILE_INFORMATION &fi = *lpFileInformation;
    memset(&fi, 0, sizeof fi);
    fi.dwFileAttributes = (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    fi.ftCreationTime = to_filetime(st.st_ctim);
    fi.ftLastAccessTime = to_filetime(st.st_atim);
    fi.ftLastWriteTime = to_filetime(st.st_mtim);
    uint64_t dev = (uint64_t)st.st_dev;
    fi.dwVolumeSerialNumber = (DWORD)(dev ^ (dev >> 32));
    fi.nFileSizeHigh = (DWORD)((uint64_t)st.st_size >> 32);
    fi.nFileSizeLow = (DWORD)(uint64_t)st.st_size;
    fi.nNumberOfLinks = (DWORD)st.st_nlink;
    fi.nFileIndexHigh = (DWORD)((uint64_t)st.st_ino >> 32);
    fi.nFileIndexLow = (DWORD)(uint64_t)st.st_ino;
    return TRUE;
}

BOOL handle_file_identity(HANDLE file, FileIdentity *id)
{
    Object *o = lookup(file, Kind::File);
    if (!o)
        return FALSE;
    struct stat st;
    if (fstat(o->fd, &st) != 0)
        return fail(FALSE, (DWORD)errno);
    file_identity_of_stat(&st, id);
    return TRUE;
}

extern "C" BOOL CloseHandle(HANDLE hObject)
{
    Object *o = take_object(hObject);
    if (!o) {
        if (hObject == GetCurrentProcess() || hObject == GetCurrentThread())
            return TRUE;
        return fail(FALSE, ERROR_INVALID_HANDLE);
    }
    BOOL ok = TRUE;
    DWORD err = 0;
    if (o->kind == Kind::Find)
        free_find(o);
    if (o->kind == Kind::Thread)
        free_thread(o);
    /* An unpublished file goes: an unnamed one with its descriptor, a stand-in by its name. */
    if (o->unnamed)
        count_change();
    drop_stand_in(o, true);
    if (o->folder_fd >= 0)
        close(o->folder_fd);
    if (o->fd >= 0 && close(o->fd) != 0 && errno != EINTR) {
        ok = FALSE;
        err = (DWORD)errno;
    }
    delete_object(o);
    if (!ok)
        set_error(err);
    return ok;
}

extern "C" BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (!lpFileName || !*lpFileName)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    int dirfd = at_folder();
    struct stat st;
    if (fstatat(dirfd, lpFileName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(FALSE, (DWORD)errno);
    /* A regular file without any write permission bit is the read-only file of this platform:
     * it is kept. The bits are tested, not access(2), so that the rule holds for root too. */
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & 0222)))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    count_change();
    if (unlinkat(dirfd, lpFileName, 0) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

extern "C" DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    if (!lpFileName || !*lpFileName)
        return fail(INVALID_FILE_ATTRIBUTES, ERROR_INVALID_PARAMETER);
    struct stat st;
    if (fstatat(at_folder(), lpFileName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(INVALID_FILE_ATTRIBUTES, (DWORD)errno);
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.st_mode))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    if (!S_ISREG(st.st_mode))
        return FILE_ATTRIBUTE_DEVICE;
    return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

extern "C" BOOL MayReplaceFileA(LPCSTR lpFileName, LPCSTR lpTemplateName)
{
    struct stat folder, there, source;
    if (!lpFileName || !lpTemplateName || fstatat(at_folder(), ".", &folder, 0) != 0 ||
        !(folder.st_mode & S_ISVTX) ||
        fstatat(at_folder(), lpFileName, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(at_folder(), lpTemplateName, &source, 0) != 0)
        return TRUE;
    /* The owner that take_template() can give a new file. */
    uid_t owner = geteuid() == 0 ? source.st_uid : geteuid();
    return there.st_uid == owner || folder.st_uid == owner;
}

extern "C" BOOL SetFileTime(HANDLE hFile, const FILETIME *, const FILETIME *lpLastAccessTime,
                            const FILETIME *lpLastWriteTime)
{
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (!(o->access & GENERIC_WRITE))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (lpLastAccessTime)
        times[0] = from_filetime(*lpLastAccessTime);
    if (lpLastWriteTime)
        times[1] = from_filetime(*lpLastWriteTime);
    count_change();
    if (futimens(o->fd, times) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

extern "C" BOOL SetFileTimeFromFile(HANDLE hFile, HANDLE hTimeSource)
{
    Object *o = lookup(hFile, Kind::File);
    Object *from = lookup(hTimeSource, Kind::File);
    if (!o || !from)
        return FALSE;
    if (!(o->access & GENERIC_WRITE))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    struct stat st;
    if (fstat(from->fd, &st) != 0)
        return fail(FALSE, (DWORD)errno);
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    count_change();
    if (futimens(o->fd, times) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

/* Renames from to to in dirfd; without replace, an existing name fails with EEXIST. */
static int rename_in(int dirfd, const char *from, const char *to, bool replace)
{
    if (replace)
        return renameat(dirfd, from, dirfd, to);
    return rename_no_replace(dirfd, from, to);
}

/* Names the unnamed file o, replacing what has the name when replace is set: directly when the
 * name is free, else through a held stand-in name that is renamed over it in one step. */
/* Whether the file open as fd may take the place of what has the name in dirfd. In a sticky
 * folder another user's entry is protected: it is replaced only when it belongs to the file's
 * own owner, or when the folder does, as the file's owner could do no more there, whoever runs
 * the call. A name that is free may be taken. */
static bool may_replace(int dirfd, int fd, const char *name)
{
    struct stat folder, mine, there;
    if (fstat(dirfd, &folder) != 0 || !(folder.st_mode & S_ISVTX))
        return true;
    if (fstatat(dirfd, name, &there, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (fstat(fd, &mine) != 0)
        return false;
    return there.st_uid == mine.st_uid || folder.st_uid == mine.st_uid;
}

static int publish(Object *o, const char *name, bool replace)
{
    if (replace && !may_replace(o->folder_fd, o->fd, name)) {
        errno = EPERM;
        return -1;
    }
    if (o->stand_in >= 0) {
        if (rename_in(o->folder_fd, stand_ins[o->stand_in].name, name, replace) != 0)
            return -1;
        drop_stand_in(o, false);
        unmark_stand_in(o->fd);
        return 0;
    }
    if (link_unnamed_file(o->fd, o->folder_fd, name) == 0)
        return 0;
    if (errno != EEXIST || !replace)
        return -1;
    /* The step name is marked like a stand-in: a process killed between the link and the rename
     * leaves a name that a later run removes. */
    mark_stand_in(o->fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        char step[kStandInLength + 1];
        new_stand_in_name(step);
        int linked, slot = -1;
        {
            /* Named and noted for removal in one step, as far as signals go. */
            SignalsHeld held;
            linked = link_unnamed_file(o->fd, o->folder_fd, step);
            if (linked == 0)
                slot = register_stand_in(o->folder_fd, step);
        }
        if (linked != 0) {
            if (errno == EEXIST)
                continue;
            int err = errno;
            unmark_stand_in(o->fd);
            errno = err;
            return -1;
        }
        int renamed = -1;
        if (may_replace(o->folder_fd, o->fd, name))
            renamed = renameat(o->folder_fd, step, o->folder_fd, name);
        else
            errno = EPERM;
        int err = errno;
        if (renamed != 0)
            unlinkat(o->folder_fd, step, 0);
        if (slot >= 0)
            stand_ins[slot].used.store(0, std::memory_order_release);
        unmark_stand_in(o->fd);
        errno = err;
        return renamed;
    }
    unmark_stand_in(o->fd);
    errno = EEXIST;
    return -1;
}

extern "C" BOOL MoveFileByHandleA(HANDLE hFile, LPCSTR lpNewFileName, DWORD dwFlags)
{
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    if (!o->unnamed || !lpNewFileName || !*lpNewFileName || strchr(lpNewFileName, '/') ||
        !strcmp(lpNewFileName, ".") || !strcmp(lpNewFileName, ".."))
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    count_change();
    while (publish(o, lpNewFileName, dwFlags & MOVEFILE_REPLACE_EXISTING) != 0) {
        DWORD err = errno == EEXIST ? ERROR_ALREADY_EXISTS : (DWORD)errno;
        if (!retry_after_contention(err))
            return fail(FALSE, err);
    }
    o->unnamed = false;
    if (dwFlags & MOVEFILE_WRITE_THROUGH) {
        while (fsync(o->folder_fd) != 0) {
            if (errno != EINTR)
                return fail(FALSE, (DWORD)errno);
        }
    }
    return TRUE;
}

extern "C" void ExitProcess(UINT uExitCode)
{
    end_workers();
    remove_stand_ins();
    _exit((int)uExitCode);
}

extern "C" UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                                 LPSTR lpTempFileName)
{
    if (!lpPathName || !lpTempFileName)
        return fail(0u, ERROR_INVALID_PARAMETER);
    if (!allow_call(&Faults::temp_file_name))
        return fail(0u, ERROR_ACCESS_DENIED);
    count_change();
    const char *prefix = lpPrefixString ? lpPrefixString : "";
    size_t dir_len = strlen(lpPathName);
    const char *sep = (dir_len && lpPathName[dir_len - 1] != '/') ? "/" : "";
    /* The name is formed in a local buffer first: the caller's buffer may be the path itself. */
    char name[MAX_PATH];

    auto form = [&](unsigned number) {
        int n = snprintf(name, sizeof name, "%s%s%s%04X.tmp", lpPathName, sep, prefix, number);
        return n > 0 && (size_t)n < sizeof name;
    };

    if (uUnique != 0) {
        if (!form(uUnique & 0xFFFFu))
            return fail(0u, (DWORD)ENAMETOOLONG);
        memcpy(lpTempFileName, name, strlen(name) + 1);
        return uUnique;
    }

    static std::atomic<unsigned> sequence{0};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned start = (unsigned)getpid() * 2654435761u ^ (unsigned)now.tv_nsec ^
                     (unsigned)now.tv_sec ^ sequence.fetch_add(7919u);
    for (unsigned i = 0; i < 0xFFFFu; i++) {
        unsigned number = (start + i) % 0xFFFFu + 1; /* 1 .. 0xFFFF */
        if (!form(number))
            return fail(0u, (DWORD)ENAMETOOLONG);
        int fd =
            openat(at_folder(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            note_scratch(fd);
            close(fd);
            memcpy(lpTempFileName, name, strlen(name) + 1);
            set_error(0);
            return number;
        }
        if (errno != EEXIST)
            return fail(0u, (DWORD)errno);
    }
    return fail(0u, (DWORD)EEXIST);
}
