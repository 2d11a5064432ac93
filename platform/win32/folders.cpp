/* The current directory, held by descriptor.
 *
 * The process's own working directory is the base. Entering a subdirectory by its name
 * (SetCurrentDirectoryA("name")) opens it relative to the current one, never through a symbolic
 * link, and holds it by descriptor on a stack without changing the process's working directory;
 * SetCurrentDirectoryA("..") returns to the directory it was entered from, the one held below it,
 * and never follows the file system's "..". A walk down and back up therefore stays inside the
 * tree it began in, whatever is renamed or swapped for a link meanwhile. A path with a '/'
 * changes the process's working directory itself (through the descriptor it opened) and empties
 * the stack. SetCurrentDirectoryByHandle pushes a folder held by a handle, from wherever the walk
 * is; ".." pops it like any other level.
 *
 * Every call that takes a name resolves a relative name against the directory on top of the
 * stack (at_folder()). A deep walk holds at most kHeldLevels descriptors: the older levels are
 * closed, and a level returned to is opened again from the nearest one still held, by name and
 * without following links, and only if it is still the same directory (device and inode);
 * otherwise it is lost, and calls relative to it fail. */
#include "win32_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace hx_win32;

namespace {

/* A directory entered by name. */
struct Level {
    int fd = -1; /* -1: closed to save descriptors, or lost */
    bool lost = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; /* as entered from the level below */
    std::string path; /* absolute, for the full paths the layer reports */
};

const size_t kHeldLevels = 64;

std::mutex folders_mutex;
std::vector<Level> &levels()
{
    static std::vector<Level> stack;
    return stack;
}

bool process_cwd(std::string *out)
{
    char cwd[PATH_MAX + 1];
    if (!getcwd(cwd, sizeof cwd))
        return false;
    *out = cwd;
    return true;
}

/* The descriptor of level i (-1 is the process's working directory); the lock is held. */
int level_fd(long i)
{
    if (i < 0)
        return AT_FDCWD;
    const Level &l = levels()[(size_t)i];
    return l.lost ? -1 : l.fd;
}

/* Opens a directory entry of dirfd by name, never through a link. */
int open_subdirectory(int dirfd, const char *name)
{
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Opens level i again from the nearest level below it that is held, checking that every level
 * on the way is still the directory it was; the lock is held. Of the levels opened on the way
 * only the top kHeldLevels stay held. When one is no longer the same directory, it and every
 * level above it are lost. */
bool reopen(size_t i)
{
    std::vector<Level> &stack = levels();
    long from = (long)i - 1;
    while (from >= 0 && stack[(size_t)from].fd < 0)
        from--;
    int parent = level_fd(from);
    bool parent_is_ours = false; /* opened on the way and not held: closed once used */
    for (size_t k = (size_t)(from + 1); k <= i; k++) {
        Level &l = stack[k];
        int fd = open_subdirectory(parent, l.name.c_str());
        if (parent_is_ours)
            close(parent);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
            if (fd >= 0)
                close(fd);
            for (size_t j = k; j <= i; j++)
                stack[j].lost = true;
            return false;
        }
        parent_is_ours = i - k >= kHeldLevels;
        if (!parent_is_ours)
            l.fd = fd;
        parent = fd;
    }
    return true;
}

/* Closes the lowest held level once more than kHeldLevels are held; the lock is held. */
void trim_held()
{
    std::vector<Level> &stack = levels();
    if (stack.size() <= kHeldLevels)
        return;
    Level &old = stack[stack.size() - 1 - kHeldLevels];
    if (old.fd >= 0) {
        close(old.fd);
        old.fd = -1;
    }
}

void clear_levels()
{
    for (Level &l : levels())
        if (l.fd >= 0)
            close(l.fd);
    levels().clear();
}

/* The absolute path of the current directory; the lock is held. */
bool current_path(std::string *out)
{
    if (levels().empty())
        return process_cwd(out);
    *out = levels().back().path;
    return true;
}

bool enter(const char *name)
{
    std::lock_guard<std::mutex> lock(folders_mutex);
    std::vector<Level> &stack = levels();
    int parent = level_fd((long)stack.size() - 1);
    if (parent == -1)
        return fail(FALSE, (DWORD)ERROR_PATH_NOT_FOUND);
    std::string parent_path;
    if (!current_path(&parent_path))
        return fail(FALSE, (DWORD)errno);
    int fd = open_subdirectory(parent, name);
    if (fd < 0)
        return fail(FALSE, errno == EIO ? ERROR_IO_DEVICE : (DWORD)errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        DWORD err = (DWORD)errno;
        close(fd);
        return fail(FALSE, err);
    }
    Level l;
    l.fd = fd;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.name = name;
    l.path = parent_path == "/" ? "/" + l.name : parent_path + "/" + l.name;
    stack.push_back(std::move(l));
    trim_held();
    return TRUE;
}

bool leave()
{
    std::lock_guard<std::mutex> lock(folders_mutex);
    std::vector<Level> &stack = levels();
    if (stack.empty())
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    if (stack.back().fd >= 0)
        close(stack.back().fd);
    stack.pop_back();
    if (!stack.empty() && stack.back().fd < 0 && !stack.back().lost && !reopen(stack.size() - 1))
        return fail(FALSE, (DWORD)ERROR_PATH_NOT_FOUND);
    if (!stack.empty() && stack.back().lost)
        return fail(FALSE, (DWORD)ERROR_PATH_NOT_FOUND);
    return TRUE;
}

/* Pushes the folder open at fd (a duplicate is held) as the current directory. Its level has no
 * name to be opened again by: should it be closed to save descriptors, it is lost. */
bool enter_descriptor(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(FALSE, (DWORD)errno);
    if (!S_ISDIR(st.st_mode))
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return fail(FALSE, (DWORD)errno);
    Level l;
    l.fd = held;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    char link[64], path[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", held);
    ssize_t n = readlink(link, path, sizeof path - 1);
    l.path = n > 0 ? std::string(path, (size_t)n) : std::string("/");
    std::lock_guard<std::mutex> lock(folders_mutex);
    levels().push_back(std::move(l));
    trim_held();
    return TRUE;
}

/* A path: the process's working directory becomes that directory. */
bool change_process_directory(const char *path)
{
    std::lock_guard<std::mutex> lock(folders_mutex);
    int parent = level_fd((long)levels().size() - 1);
    if (parent == -1 && path[0] != '/')
        return fail(FALSE, (DWORD)ERROR_PATH_NOT_FOUND);
    int fd = openat(parent, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(FALSE, (DWORD)errno);
    int ok = fchdir(fd);
    DWORD err = (DWORD)errno;
    close(fd);
    if (ok != 0)
        return fail(FALSE, err);
    clear_levels();
    return TRUE;
}

/* Copies text into a buffer of size characters: the length written, or the size needed (with
 * the terminator) when it does not fit. */
DWORD deliver(const char *text, size_t len, DWORD size, LPSTR buf)
{
    if (len + 1 > 0xFFFFFFFFu)
        return fail(0u, (DWORD)ENAMETOOLONG);
    if (!buf || size < len + 1)
        return (DWORD)(len + 1);
    memcpy(buf, text, len + 1);
    return (DWORD)len;
}

} // namespace

int hx_win32::at_folder()
{
    std::lock_guard<std::mutex> lock(folders_mutex);
    return level_fd((long)levels().size() - 1);
}

bool hx_win32::folder_path(std::string *out)
{
    std::lock_guard<std::mutex> lock(folders_mutex);
    return current_path(out);
}

extern "C" BOOL SetCurrentDirectoryA(LPCSTR lpPathName)
{
    if (!lpPathName || !*lpPathName)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    if (strcmp(lpPathName, ".") == 0)
        return TRUE;
    if (strcmp(lpPathName, "..") == 0)
        return leave();
    if (strchr(lpPathName, '/') == nullptr)
        return enter(lpPathName);
    return change_process_directory(lpPathName);
}

extern "C" BOOL SetCurrentDirectoryByHandle(HANDLE hFolder)
{
    Object *o = lookup(hFolder, Kind::File);
    if (!o)
        return FALSE;
    return enter_descriptor(o->fd);
}

extern "C" DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::string path;
    if (!folder_path(&path))
        return fail(0u, (DWORD)errno);
    return deliver(path.c_str(), path.size(), nBufferLength, lpBuffer);
}

extern "C" DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer,
                                  LPSTR *lpFilePart)
{
    if (lpFilePart)
        *lpFilePart = nullptr;
    if (!lpFileName || !*lpFileName)
        return fail(0u, ERROR_INVALID_PARAMETER);
    std::string full;
    if (lpFileName[0] == '/') {
        full = lpFileName;
    } else {
        if (!folder_path(&full))
            return fail(0u, (DWORD)errno);
        if (full.empty() || full.back() != '/')
            full += '/';
        full += lpFileName;
    }
    DWORD r = deliver(full.c_str(), full.size(), nBufferLength, lpBuffer);
    if (r == full.size() && lpFilePart) {
        size_t slash = full.rfind('/');
        if (slash + 1 < full.size())
            *lpFilePart = lpBuffer + slash + 1;
    }
    return r;
}
