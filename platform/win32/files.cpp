/* Errors, handle objects, files and file mappings on POSIX descriptors. */
#include "win32_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace hx_win32 {

static thread_local DWORD last_error = 0;

void set_error(DWORD code) { last_error = code; }

static std::mutex registry_mutex;
static std::unordered_set<Object *> &registry()
{
    static std::unordered_set<Object *> live;
    return live;
}

Object *new_object(Kind kind)
{
    Object *o = new (std::nothrow) Object();
    if (!o)
        return fail<Object *>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    o->magic = kObjectMagic;
    o->kind = kind;
    o->fd = -1;
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry().insert(o);
    return o;
}

Object *lookup(HANDLE h, Kind kind)
{
    Object *o = static_cast<Object *>(h);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (o && registry().count(o) && o->kind == kind)
            return o;
    }
    return fail<Object *>(nullptr, ERROR_INVALID_HANDLE);
}

Object *take_object(HANDLE h)
{
    Object *o = static_cast<Object *>(h);
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!o || !registry().erase(o))
        return nullptr;
    return o;
}

void delete_object(Object *o)
{
    o->magic = 0;
    delete o;
}

FILETIME to_filetime(const struct timespec &ts)
{
    uint64_t ticks = (uint64_t)((int64_t)ts.tv_sec + 11644473600ll) * 10000000ull +
                     (uint64_t)ts.tv_nsec / 100u;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

} // namespace hx_win32

using namespace hx_win32;

/* Bytes a sequentially written file takes before its dirty pages are sent to the disk. */
static const uint64_t kWriteBehind = 8u << 20;

extern "C" DWORD GetLastError(void) { return last_error; }
extern "C" void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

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

/* Share modes between this program's own handles, as open-file-description locks over the
 * whole file: a handle that denies writing to others takes an exclusive lock when it writes
 * itself, a shared one when it only reads. Shared locks coexist; anything else conflicts.
 * Returns 0, or the error to report. */
static DWORD take_share_lock(int fd, DWORD access, DWORD share)
{
    if (share & FILE_SHARE_WRITE)
        return 0;
    short type;
    if (access & GENERIC_WRITE)
        type = F_WRLCK;
    else if (access & GENERIC_READ)
        type = F_RDLCK;
    else
        return 0;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
        return 0;
    if (errno == EAGAIN || errno == EACCES)
        return ERROR_SHARING_VIOLATION;
    return 0; /* no lock support on this file system: the locks are advisory only */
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

/* Opens path for CREATE_ALWAYS without ever writing through a symbolic link: a link at the path
 * is removed and a new regular file takes its place. The file is not truncated here. */
static int open_replacing_link(const char *path, int flags)
{
    for (int attempt = 0; attempt < 16; attempt++) {
        int fd = open(path, flags | O_CREAT | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != ELOOP)
            return fd;
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT)
            return -1;
        fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

extern "C" HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE)
{
    if (!lpFileName || !*lpFileName)
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    if (!allow_call(fail_create_file))
        return fail(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);

    bool truncate = dwCreationDisposition == CREATE_ALWAYS ||
                    dwCreationDisposition == TRUNCATE_EXISTING;
    bool want_read = dwDesiredAccess & GENERIC_READ;
    bool want_write = dwDesiredAccess & GENERIC_WRITE;
    /* Anything but opening an existing file to read may make or change one. */
    if (want_write || dwCreationDisposition != OPEN_EXISTING)
        count_change();
    /* Truncation needs a writable descriptor even for a handle that only reads; WriteFile checks
     * the access the handle was asked for. */
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (want_write || truncate)
        flags |= want_read || !want_write ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;

    int fd;
    switch (dwCreationDisposition) {
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        fd = open(lpFileName, flags);
        break;
    case CREATE_ALWAYS:
        fd = open_replacing_link(lpFileName, flags);
        break;
    case CREATE_NEW:
        fd = open(lpFileName, flags | O_CREAT | O_EXCL, 0666);
        break;
    case OPEN_ALWAYS:
        fd = open(lpFileName, flags | O_CREAT, 0666);
        break;
    default:
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    }
    if (fd < 0)
        return fail(INVALID_HANDLE_VALUE, (DWORD)errno);

    DWORD err = 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        err = (DWORD)errno;
    else if (S_ISDIR(st.st_mode))
        err = ERROR_ACCESS_DENIED;
    else if (!S_ISREG(st.st_mode))
        err = ERROR_FILE_INVALID;
    if (!err)
        err = take_share_lock(fd, dwDesiredAccess, dwShareMode);
    if (!err && truncate && st.st_size != 0 && ftruncate(fd, 0) != 0)
        err = (DWORD)errno;
    /* O_NONBLOCK stays: it only kept the open from waiting on a FIFO, which is refused above,
     * and reads and writes of a regular file never wait on it. */
    Object *o = err ? nullptr : new_object(Kind::File);
    if (!o) {
        close(fd);
        return fail(INVALID_HANDLE_VALUE, err ? err : (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    }
    if (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        o->sequential = true;
    }
    o->scratch = want_write && is_scratch(st);
    o->fd = fd;
    o->access = dwDesiredAccess;
    set_error(0);
    return o;
}

extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                         LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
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
    long long budget = write_budget.load(std::memory_order_relaxed);
    if (budget >= 0) {
        if ((long long)want > budget) {
            want = (DWORD)budget;
            budget_short = true;
        }
        write_budget.store(budget - want, std::memory_order_relaxed);
    }

    const char *p = static_cast<const char *>(lpBuffer);
    DWORD done = 0;
    DWORD err = 0;
    while (done < want) {
        ssize_t n = write(o->fd, p + done, want - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = (DWORD)errno;
            break;
        }
        if (n == 0) {
            err = ENOSPC;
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
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return fail(INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER);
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
    if (!allow_call(fail_flush))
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
    struct stat st;
    if (lstat(lpFileName, &st) != 0)
        return fail(FALSE, (DWORD)errno);
    /* A regular file without any write permission bit is the read-only file of this platform:
     * it is kept. The bits are tested, not access(2), so that the rule holds for root too. */
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & 0222)))
        return fail(FALSE, ERROR_ACCESS_DENIED);
    count_change();
    if (unlink(lpFileName) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

extern "C" UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                                 LPSTR lpTempFileName)
{
    if (!lpPathName || !lpTempFileName)
        return fail(0u, ERROR_INVALID_PARAMETER);
    if (!allow_call(fail_temp_file_name))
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
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

/* ---- file mappings ----------------------------------------------------------------------- */

static std::mutex views_mutex;
static std::unordered_map<uintptr_t, size_t> &views()
{
    static std::unordered_map<uintptr_t, size_t> live;
    return live;
}

extern "C" HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                                     DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR)
{
    Object *f = lookup(hFile, Kind::File);
    if (!f)
        return nullptr;
    if (flProtect != PAGE_READONLY || dwMaximumSizeHigh || dwMaximumSizeLow)
        return fail<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    if (!allow_call(fail_file_mapping))
        return fail<HANDLE>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return fail<HANDLE>(nullptr, (DWORD)errno);
    if (st.st_size == 0)
        return fail<HANDLE>(nullptr, ERROR_FILE_INVALID);
    /* The mapping keeps the file open on its own, as long as it lives. */
    int fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail<HANDLE>(nullptr, (DWORD)errno);
    Object *m = new_object(Kind::Mapping);
    if (!m) {
        close(fd);
        return nullptr;
    }
    m->fd = fd;
    m->size = (uint64_t)st.st_size;
    m->sequential = f->sequential;
    set_error(0);
    return m;
}

extern "C" LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                size_t dwNumberOfBytesToMap)
{
    Object *m = lookup(hFileMappingObject, Kind::Mapping);
    if (!m)
        return nullptr;
    uint64_t offset = ((uint64_t)dwFileOffsetHigh << 32) | dwFileOffsetLow;
    long page = sysconf(_SC_PAGESIZE);
    if (dwDesiredAccess != FILE_MAP_READ || offset >= m->size || (page > 0 && offset % page))
        return fail<LPVOID>(nullptr, ERROR_INVALID_PARAMETER);
    size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : (size_t)(m->size - offset);
    if (length > m->size - offset)
        return fail<LPVOID>(nullptr, ERROR_INVALID_PARAMETER);
    void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED, m->fd, (off_t)offset);
    if (p == MAP_FAILED)
        return fail<LPVOID>(nullptr, (DWORD)errno);
    if (m->sequential)
        madvise(p, length, MADV_SEQUENTIAL);
    {
        std::lock_guard<std::mutex> lock(views_mutex);
        views()[(uintptr_t)p] = length;
    }
    set_error(0);
    return p;
}

extern "C" BOOL UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    size_t length;
    {
        std::lock_guard<std::mutex> lock(views_mutex);
        auto it = views().find((uintptr_t)lpBaseAddress);
        if (it == views().end())
            return fail(FALSE, ERROR_INVALID_PARAMETER);
        length = it->second;
        views().erase(it);
    }
    if (munmap(const_cast<void *>(lpBaseAddress), length) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}
