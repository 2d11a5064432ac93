/* Directory search.
 *
 * A search reads its whole directory when it opens: the names go into one buffer, their
 * attributes come from fstatat on the directory's descriptor, and the entries are sorted by
 * name with ASCII letters compared without case (ties by byte order), the order in which the
 * program's own platform lists a directory. The descriptor is closed before FindFirstFileA
 * returns, so an open search holds no descriptor however deep the walk goes.
 * Listings are read ahead of a walk as read_ahead.cpp describes. */
#include "win32_internal.h"
#include "listing.h"
#include "processors.h"

#include <algorithm>
#include <signal.h>
#include <stdlib.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace hx_win32;

namespace {

/* Letters fold to upper case, as the platform's own directories order them: '_' and the other
 * marks between 'Z' and 'a' sort after the letters. */
inline unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

/* Sorting works on small keys: the first eight folded bytes as a big-endian number, which
 * orders most pairs at once, and the entry; ties go on to the whole folded names and then to
 * the bytes themselves. */
struct SortKey {
    uint64_t prefix;
    uint32_t entry;
};

struct ByName {
    const Listing *l;
    const char *folded;
    bool operator()(const SortKey &a, const SortKey &b) const
    {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const Entry &x = l->entries[a.entry], &y = l->entries[b.entry];
        /* The terminator takes part, so that a name sorts before its own extensions. */
        int c = memcmp(folded + x.name, folded + y.name, std::min(x.length, y.length) + 1);
        if (c)
            return c < 0;
        return memcmp(l->names.data() + x.name, l->names.data() + y.name, x.length) < 0;
    }
};

void sort_listing(Listing *l)
{
    const size_t count = l->entries.size();
    std::vector<char> folded(l->names.size());
    for (size_t i = 0; i < folded.size(); i++)
        folded[i] = (char)fold((unsigned char)l->names[i]);
    std::vector<SortKey> keys(count);
    for (size_t i = 0; i < count; i++) {
        const unsigned char *p = (const unsigned char *)folded.data() + l->entries[i].name;
        uint64_t prefix = 0;
        size_t n = std::min<size_t>(l->entries[i].length, 8);
        for (size_t k = 0; k < 8; k++)
            prefix = (prefix << 8) | (k < n ? p[k] : 0);
        keys[i] = SortKey{prefix, (uint32_t)i};
    }
    std::sort(keys.begin(), keys.end(), ByName{l, folded.data()});
    std::vector<Entry> sorted(count);
    for (size_t i = 0; i < count; i++)
        sorted[i] = l->entries[keys[i].entry];
    l->entries.swap(sorted);
}

/* Fills e's attributes and size from the entry name in the directory dfd. Returns false when
 * the entry has gone away meanwhile. */
bool describe(int dfd, const char *name, Entry &e)
{
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    e.size = 0;
    if (S_ISDIR(st.st_mode)) {
        e.attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISLNK(st.st_mode)) {
            /* A link is never a directory; a link to a file tells the file's size and mode. */
            struct stat target;
            if (fstatat(dfd, name, &target, 0) == 0 && !S_ISDIR(target.st_mode)) {
                st.st_size = target.st_size;
                st.st_mode = target.st_mode;
            } else {
                st.st_size = 0;
            }
        }
        e.attributes = 0;
        e.size = (uint64_t)st.st_size;
    }
    if (!(st.st_mode & 0222))
        e.attributes |= FILE_ATTRIBUTE_READONLY;
    if (!e.attributes)
        e.attributes = FILE_ATTRIBUTE_NORMAL;
    e.write_time = to_filetime(st.st_mtim);
    e.access_time = to_filetime(st.st_atim);
    e.change_time = to_filetime(st.st_ctim);
    return true;
}

void report(const Listing &l, const Entry &e, LPWIN32_FIND_DATAA out)
{
    out->dwFileAttributes = e.attributes;
    out->ftCreationTime = e.change_time;
    out->ftLastAccessTime = e.access_time;
    out->ftLastWriteTime = e.write_time;
    out->nFileSizeHigh = (DWORD)(e.size >> 32);
    out->nFileSizeLow = (DWORD)e.size;
    memcpy(out->cFileName, l.names.data() + e.name, e.length + 1);
}

/* Describes entries [begin, end) of a listing; an entry that has gone away is marked with
 * length UINT32_MAX and dropped afterwards. One that cannot be looked at for another reason
 * (EIO, say) sets error: the listing fails with it rather than leave the entry out unsaid. */
struct DescribeJob {
    int dfd;
    Listing *listing;
    size_t begin, end;
    int error;
};

void *describe_range(void *arg)
{
    DescribeJob *job = static_cast<DescribeJob *>(arg);
    const char *base = job->listing->names.data();
    for (size_t i = job->begin; i < job->end; i++) {
        Entry &e = job->listing->entries[i];
        if (!describe(job->dfd, base + e.name, e)) {
            if (errno != ENOENT && job->error == 0)
                job->error = errno;
            e.length = UINT32_MAX;
        }
    }
    return nullptr;
}

/* Looking a name up costs far more than reading it, so a large directory is described by a
 * few threads at once, each over its own slice of the entries. A thread that cannot be
 * started leaves its slice to the caller. */
int describe_all(int dfd, Listing *l)
{
    const size_t count = l->entries.size();
    const size_t kPerThread = 2048;
    const size_t kMaxThreads = MOST_THREADS;
    size_t threads = 1;
    if (count >= 2 * kPerThread) {
        threads = std::min<size_t>(usable_processors(), kMaxThreads);
        threads = std::max<size_t>(1, std::min(threads, count / kPerThread));
    }

    DescribeJob jobs[kMaxThreads];
    pthread_t ids[kMaxThreads];
    bool started[kMaxThreads] = {};
    for (size_t t = 0; t < threads; t++)
        jobs[t] = DescribeJob{dfd, l, count * t / threads, count * (t + 1) / threads, 0};
    for (size_t t = 1; t < threads; t++)
        started[t] = pthread_create(&ids[t], nullptr, describe_range, &jobs[t]) == 0;
    describe_range(&jobs[0]);
    for (size_t t = 1; t < threads; t++) {
        if (started[t])
            pthread_join(ids[t], nullptr);
        else
            describe_range(&jobs[t]);
    }
    l->entries.erase(std::remove_if(l->entries.begin(), l->entries.end(),
                                    [](const Entry &e) { return e.length == UINT32_MAX; }),
                     l->entries.end());
    for (size_t t = 0; t < threads; t++)
        if (jobs[t].error != 0)
            return jobs[t].error;
    return 0;
}

bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/* The absolute path of dir: "." (the current directory), a path relative to it, or absolute. */
bool absolute_path(const std::string &dir, std::string *out)
{
    if (!dir.empty() && dir[0] == '/') {
        *out = dir;
        return true;
    }
    if (!folder_path(out))
        return false;
    if (dir != ".") {
        if (out->back() != '/')
            *out += '/';
        *out += dir;
    }
    return out->size() < PATH_MAX;
}

/* Reads, describes and sorts the directory open as dfd, whose absolute path is abs (empty when
 * unknown), or takes its listing read ahead, and has its subdirectories read ahead. Returns null
 * with the error set on failure. */
Listing *read_listing(int dfd, const std::string &abs)
{
    Listing *l = nullptr;
    struct stat st;
    if (!abs.empty() && fstat(dfd, &st) == 0)
        l = take_read_ahead(abs, st);
    if (!l) {
        int own = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own < 0)
            return fail<Listing *>(nullptr, (DWORD)errno);
        l = read_listing_fd(own);
    }
    if (l && !abs.empty())
        read_ahead_below(abs, *l);
    return l;
}

/* Removes from the directory, and from its listing, the stand-ins of unnamed files that a
 * killed process left behind and no live process holds. */
void drop_stray_stand_ins(int dfd, Listing *l)
{
    const char *base = l->names.data();
    l->entries.erase(std::remove_if(l->entries.begin(), l->entries.end(),
                                    [&](const Entry &e) {
                                        const char *name = base + e.name;
                                        return !(e.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                               is_stand_in_name(name) &&
                                               remove_stray_stand_in(dfd, name);
                                    }),
                     l->entries.end());
}

} // namespace

std::atomic<uint64_t> hx_win32::change_count{0};

Listing *hx_win32::read_listing_fd(int dfd)
{
    uint64_t generation = change_count.load(std::memory_order_acquire);
    /* The clock is read before the directory's times, so that any change after them carries a
     * time at or past it: a directory whose times are older than it cannot change unseen. */
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    struct stat dst;
    if (fstat(dfd, &dst) != 0) {
        DWORD err = (DWORD)errno;
        close(dfd);
        return fail<Listing *>(nullptr, err);
    }
    DIR *d = fdopendir(dfd);
    if (!d) {
        DWORD err = (DWORD)errno;
        close(dfd);
        return fail<Listing *>(nullptr, err);
    }
    Listing *l = new (std::nothrow) Listing();
    if (!l) {
        closedir(d);
        return fail<Listing *>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    }
    l->dev = dst.st_dev;
    l->ino = dst.st_ino;
    l->mtime = dst.st_mtim;
    l->ctime = dst.st_ctim;
    l->dated = before(dst.st_mtim, now) && before(dst.st_ctim, now);
    l->generation = generation;
    l->names.reserve(4096);
    l->entries.reserve(64);
    errno = 0;
    while (struct dirent *de = readdir(d)) {
        size_t len = strlen(de->d_name);
        if (len > MAX_PATH - 1 || l->names.size() + len + 1 >= UINT32_MAX)
            continue;
        Entry e;
        e.name = (uint32_t)l->names.size();
        e.length = (uint32_t)len;
        l->names.insert(l->names.end(), de->d_name, de->d_name + len + 1);
        l->entries.push_back(e);
        errno = 0;
    }
    DWORD err = (DWORD)errno;
    if (!err)
        err = (DWORD)describe_all(dirfd(d), l);
    closedir(d);
    if (err) {
        delete l;
        return fail<Listing *>(nullptr, err);
    }
    sort_listing(l);
    return l;
}

void hx_win32::count_change() { change_count.fetch_add(1, std::memory_order_release); }

void hx_win32::free_find(Object *o)
{
    delete static_cast<Listing *>(o->find);
    o->find = nullptr;
}

extern "C" HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (!lpFileName || !lpFindFileData)
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
    size_t n = strlen(lpFileName);
    std::string dir;
    if (n == 1 && lpFileName[0] == '*')
        dir = ".";
    else if (n >= 2 && lpFileName[n - 1] == '*' && lpFileName[n - 2] == '/')
        dir.assign(lpFileName, n == 2 ? 1 : n - 2);
    else
        return fail(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);

    int dfd = openat(at_folder(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return fail(INVALID_HANDLE_VALUE, errno == EIO ? ERROR_IO_DEVICE : (DWORD)errno);
    std::string abs;
    if (!absolute_path(dir, &abs))
        abs.clear();
    Listing *l = read_listing(dfd, abs);
    if (l && stand_in_cleanup_enabled())
        drop_stray_stand_ins(dfd, l);
    close(dfd);
    if (!l) {
        if (GetLastError() == (DWORD)EIO)
            set_error(ERROR_IO_DEVICE);
        return INVALID_HANDLE_VALUE;
    }
    if (l->entries.empty()) {
        delete l;
        return fail(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
    }
    Object *o = new_object(Kind::Find);
    if (!o) {
        delete l;
        return INVALID_HANDLE_VALUE;
    }
    o->find = l;
    report(*l, l->entries[0], lpFindFileData);
    l->next = 1;
    set_error(0);
    return o;
}

extern "C" BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    Object *o = lookup(hFindFile, Kind::Find);
    if (!o)
        return FALSE;
    if (!lpFindFileData)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    Listing *l = static_cast<Listing *>(o->find);
    if (l->next >= l->entries.size())
        return fail(FALSE, ERROR_NO_MORE_FILES);
    report(*l, l->entries[l->next++], lpFindFileData);
    return TRUE;
}

extern "C" BOOL FindClose(HANDLE hFindFile)
{
    if (!lookup(hFindFile, Kind::Find))
        return FALSE;
    return CloseHandle(hFindFile);
}
