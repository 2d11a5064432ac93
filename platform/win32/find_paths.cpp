/* Directory search.
 *
 * A search reads its whole directory when it opens: the names go into one buffer, their
 * attributes come from fstatat on the directory's descriptor, and the entries are sorted by
 * name with ASCII letters compared without case (ties by byte order), the order in which the
 * program's own platform lists a directory. The descriptor is closed before FindFirstFileA
 * returns, so an open search holds no descriptor however deep the walk goes.
 *
 * Reading ahead: a walk lists a directory, then enters its subdirectories one by one. When a
 * listing has subdirectories, a few background threads read the listings of the next ones
 * ahead, and then the subdirectories of those (in the order the walk will want them, a bounded
 * number at a time), so that looking up every entry's attributes overlaps with the caller's own
 * work. A listing read ahead is used only when it is as good as one read now: the directory
 * must be the same one (device and inode), unchanged since the listing was read (its
 * modification and change times, which were older than the clock when reading began, so that a
 * later change cannot carry the same time), and this process must have changed no file
 * meanwhile. Otherwise it is read again. */
#include "win32_internal.h"

#include <algorithm>
#include <deque>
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
#include <unordered_set>
#include <vector>

using namespace hx_win32;

namespace {

struct Entry {
    uint32_t name;   /* offset of the name in Listing::names, zero-terminated there */
    uint32_t length; /* its length */
    DWORD attributes;
    uint64_t size;
    FILETIME write_time, access_time, change_time;
};

struct Listing {
    std::vector<char> names;
    std::vector<Entry> entries;
    size_t next = 0;
    /* The directory as it was when reading began, and whether a later change of it must show
     * in its times; the process's change count then. */
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {}, ctime = {};
    bool dated = false;
    uint64_t generation = 0;
};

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
 * length UINT32_MAX and dropped afterwards. */
struct DescribeJob {
    int dfd;
    Listing *listing;
    size_t begin, end;
};

void *describe_range(void *arg)
{
    DescribeJob *job = static_cast<DescribeJob *>(arg);
    const char *base = job->listing->names.data();
    for (size_t i = job->begin; i < job->end; i++) {
        Entry &e = job->listing->entries[i];
        if (!describe(job->dfd, base + e.name, e))
            e.length = UINT32_MAX;
    }
    return nullptr;
}

/* Looking a name up costs far more than reading it, so a large directory is described by a
 * few threads at once, each over its own slice of the entries. A thread that cannot be
 * started leaves its slice to the caller. */
void describe_all(int dfd, Listing *l)
{
    const size_t count = l->entries.size();
    const size_t kPerThread = 2048;
    const size_t kMaxThreads = 8;
    size_t threads = 1;
    if (count >= 2 * kPerThread) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        threads = cpus > 1 ? std::min<size_t>((size_t)cpus, kMaxThreads) : 1;
        threads = std::max<size_t>(1, std::min(threads, count / kPerThread));
    }

    DescribeJob jobs[kMaxThreads];
    pthread_t ids[kMaxThreads];
    bool started[kMaxThreads] = {};
    for (size_t t = 0; t < threads; t++)
        jobs[t] = DescribeJob{dfd, l, count * t / threads, count * (t + 1) / threads};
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
}

bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Every change this process makes to a file counts here: a listing read ahead before one is
 * not used. */
std::atomic<uint64_t> change_count{0};

/* Reads, describes and sorts the directory open as dfd, which it takes over. Returns null with
 * the error set on failure. */
Listing *read_listing_fd(int dfd)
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
        describe_all(dirfd(d), l);
    closedir(d);
    if (err) {
        delete l;
        return fail<Listing *>(nullptr, err);
    }
    sort_listing(l);
    return l;
}

/* ---- reading ahead ------------------------------------------------------------------------ */

/* One directory to be read ahead, by its absolute path. */
struct Ahead {
    enum State { Queued, Reading, Done } state = Queued;
    bool dropped = false; /* taken out of the queue while being read: its reader frees it */
    std::string path;
    Listing *listing = nullptr; /* Done: the listing, or null when it could not be read */
};

const size_t kMaxAhead = 1024; /* directories queued or read ahead at a time */
/* Entries of the listings read ahead and not yet taken: above this, readers begin no other
 * directory, so that a tree of large directories holds little memory ahead of the walk. */
const size_t kMaxAheadEntries = 65536;
const unsigned kMaxReaders = 4; /* background threads */

/* Reading ahead is on unless a test turned it off. */
bool read_ahead_on()
{
    Faults *f = faults();
    return !f || !f->no_read_ahead.load(std::memory_order_relaxed);
}

struct ReadAhead {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queued = PTHREAD_COND_INITIALIZER; /* readers wait for work */
    pthread_cond_t read = PTHREAD_COND_INITIALIZER;   /* a caller waits for a listing */
    pthread_cond_t idle = PTHREAD_COND_INITIALIZER;   /* a fork waits for the readers */
    std::deque<Ahead *> items; /* in the order the walk will want them */
    std::unordered_set<std::string> paths; /* theirs */
    size_t held = 0;           /* entries of the Done listings among them */
    unsigned readers = 0;      /* threads started */
    pthread_t ids[kMaxReaders];
    bool stopping = false; /* the process is exiting: readers finish what they read and end */
    /* Readers started that have reached their loop: a thread that is still starting may be
     * inside the allocator. And readers reading without the lock, which may be inside the
     * allocator or the C library; while a fork waits for them to be none, they begin no other
     * directory. */
    unsigned running = 0;
    unsigned working = 0;
    bool forking = false;
};

/* Never destroyed: exit handlers may still use it. */
ReadAhead &ahead = *new ReadAhead();

size_t listing_size(const Ahead *a) { return a->listing ? a->listing->entries.size() : 0; }

/* The Done listing of a leaves the queue (the lock is held): a reader held back by its entries
 * may go on. */
void release_held(const Ahead *a)
{
    bool full = ahead.held >= kMaxAheadEntries;
    ahead.held -= listing_size(a);
    if (full && ahead.held < kMaxAheadEntries)
        pthread_cond_broadcast(&ahead.queued);
}

void free_ahead(Ahead *a)
{
    delete a->listing;
    delete a;
}

/* The absolute paths of the subdirectories in the listing l of the directory at path dir, in
 * the order a walk enters them; at most kMaxAhead. */
std::vector<std::string> child_paths(const std::string &dir, const Listing &l)
{
    std::vector<std::string> paths;
    for (const Entry &e : l.entries) {
        const char *name = l.names.data() + e.name;
        if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY) || !strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        if (paths.size() == kMaxAhead)
            break;
        std::string p = dir;
        if (p.empty() || p.back() != '/')
            p += '/';
        p += name;
        if (p.size() < PATH_MAX)
            paths.push_back(std::move(p));
    }
    return paths;
}

void drop(std::deque<Ahead *>::iterator it);

/* Queues paths at position pos of the queue, in their order, leaving out those queued already,
 * then trims the queue to kMaxAhead from its far end (the lock is held). */
void queue_paths(std::vector<std::string> &paths, size_t pos)
{
    bool added = false;
    for (std::string &p : paths) {
        if (ahead.paths.count(p))
            continue;
        Ahead *a = new (std::nothrow) Ahead();
        if (!a)
            break;
        a->path = std::move(p);
        ahead.paths.insert(a->path);
        ahead.items.insert(ahead.items.begin() + (ptrdiff_t)pos++, a);
        added = true;
    }
    while (ahead.items.size() > kMaxAhead)
        drop(ahead.items.end() - 1);
    if (added)
        pthread_cond_broadcast(&ahead.queued);
}

void *reader_main(void *)
{
    pthread_mutex_lock(&ahead.lock);
    ahead.running++;
    if (ahead.forking)
        pthread_cond_signal(&ahead.idle);
    for (;;) {
        Ahead *a = nullptr;
        if (ahead.held < kMaxAheadEntries)
            for (Ahead *q : ahead.items)
                if (q->state == Ahead::Queued) {
                    a = q;
                    break;
                }
        if (ahead.stopping)
            break;
        if (!a || ahead.forking) {
            pthread_cond_wait(&ahead.queued, &ahead.lock);
            continue;
        }
        a->state = Ahead::Reading;
        ahead.working++;
        pthread_mutex_unlock(&ahead.lock);
        /* A link put in the directory's place meanwhile is not followed. */
        int dfd = open(a->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Listing *l = dfd >= 0 ? read_listing_fd(dfd) : nullptr;
        std::vector<std::string> below;
        if (l)
            below = child_paths(a->path, *l);
        pthread_mutex_lock(&ahead.lock);
        if (--ahead.working == 0 && ahead.forking)
            pthread_cond_signal(&ahead.idle);
        a->listing = l;
        a->state = Ahead::Done;
        if (a->dropped) {
            free_ahead(a);
            continue;
        }
        ahead.held += listing_size(a);
        pthread_cond_broadcast(&ahead.read);
        /* The walk enters these right after the directory itself: they go just behind it, or
         * first when the walk has taken it already. */
        if (read_ahead_on() && !ahead.stopping) {
            size_t pos = 0;
            while (pos < ahead.items.size() && ahead.items[pos] != a)
                pos++;
            queue_paths(below, pos < ahead.items.size() ? pos + 1 : 0);
        }
    }
    pthread_mutex_unlock(&ahead.lock);
    return nullptr;
}

/* Takes a out of the queue (the lock is held): freed now, or by its reader when done. */
void drop(std::deque<Ahead *>::iterator it)
{
    Ahead *a = *it;
    ahead.items.erase(it);
    ahead.paths.erase(a->path);
    if (a->state == Ahead::Reading) {
        a->dropped = true;
        return;
    }
    if (a->state == Ahead::Done)
        release_held(a);
    free_ahead(a);
}

/* Stops the readers and waits for them; what they read or were to read is dropped. Unless
 * for good, they start again when a walk next wants them. */
void end_readers(bool for_good)
{
    pthread_mutex_lock(&ahead.lock);
    ahead.stopping = true;
    unsigned n = ahead.readers;
    ahead.readers = 0;
    pthread_cond_broadcast(&ahead.queued);
    pthread_mutex_unlock(&ahead.lock);
    for (unsigned i = 0; i < n; i++)
        pthread_join(ahead.ids[i], nullptr);
    pthread_mutex_lock(&ahead.lock);
    ahead.running = 0;
    while (!ahead.items.empty())
        drop(ahead.items.begin());
    ahead.stopping = for_good;
    pthread_mutex_unlock(&ahead.lock);
}

/* At exit the readers are stopped and waited for, so that none is left running (or holding
 * memory) while the process ends. */
void stop_readers() { end_readers(true); }

/* Starts the readers once (the lock is held); none on a single processor, where they would
 * only take turns with the caller. Their signals stay with the program's own thread. */
void start_readers()
{
    if (ahead.readers || ahead.stopping)
        return;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned want = cpus > 1 ? (unsigned)std::min<long>(cpus - 1, kMaxReaders) : 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < want; i++) {
        if (pthread_create(&ahead.ids[ahead.readers], nullptr, reader_main, nullptr) != 0)
            break;
        ahead.readers++;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* A child of fork has none of the readers: it forgets the queue (what was being read is left
 * to the readers it does not have) and starts its own when it needs them. The fork waits until
 * every reader has started and none is in the middle of a directory: a reader inside the
 * allocator at that moment would leave the child an allocator lock that no thread of the child
 * ever releases. */
void prepare_fork()
{
    pthread_mutex_lock(&ahead.lock);
    ahead.forking = true;
    while (ahead.working != 0 || ahead.running < ahead.readers)
        pthread_cond_wait(&ahead.idle, &ahead.lock);
}
void after_fork_parent()
{
    ahead.forking = false;
    pthread_cond_broadcast(&ahead.queued);
    pthread_mutex_unlock(&ahead.lock);
}
void after_fork_child()
{
    for (Ahead *a : ahead.items)
        if (a->state != Ahead::Reading)
            free_ahead(a);
    ahead.items.clear();
    ahead.paths.clear();
    ahead.held = 0;
    ahead.readers = 0;
    ahead.running = 0;
    ahead.working = 0;
    ahead.forking = false;
    /* The parent's readers may have been waiting: the child's locks and conditions start new. */
    pthread_mutex_init(&ahead.lock, nullptr);
    pthread_cond_init(&ahead.queued, nullptr);
    pthread_cond_init(&ahead.read, nullptr);
    pthread_cond_init(&ahead.idle, nullptr);
}

/* Queues the subdirectories of the listing l of the directory at path dir (absolute), first
 * ahead of what was queued before: a walk enters them before it goes on to its next sibling. */
void read_ahead_below(const std::string &dir, const Listing &l)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_atfork(prepare_fork, after_fork_parent, after_fork_child);
        atexit(stop_readers);
    });
    std::vector<std::string> paths = child_paths(dir, l);
    if (paths.empty())
        return;
    pthread_mutex_lock(&ahead.lock);
    bool on = read_ahead_on();
    if (on)
        start_readers();
    if (on && ahead.readers)
        queue_paths(paths, 0);
    pthread_mutex_unlock(&ahead.lock);
}

/* The listing read ahead for the directory at path dir, whose times are now st; null when
 * there is none or it is not as good as a fresh one. */
Listing *take_read_ahead(const std::string &dir, const struct stat &st)
{
    pthread_mutex_lock(&ahead.lock);
    if (!read_ahead_on()) {
        /* Turned off: what was read ahead before goes unused. */
        while (!ahead.items.empty())
            drop(ahead.items.begin());
        pthread_mutex_unlock(&ahead.lock);
        return nullptr;
    }
    auto it = ahead.items.begin();
    while (it != ahead.items.end() && (*it)->path != dir)
        ++it;
    if (it == ahead.items.end()) {
        pthread_mutex_unlock(&ahead.lock);
        return nullptr;
    }
    Ahead *a = *it;
    if (a->state == Ahead::Queued) {
        /* Not begun: the caller reads it sooner itself. */
        drop(it);
        pthread_mutex_unlock(&ahead.lock);
        return nullptr;
    }
    ahead.items.erase(it);
    ahead.paths.erase(a->path);
    while (a->state != Ahead::Done)
        pthread_cond_wait(&ahead.read, &ahead.lock);
    release_held(a);
    pthread_mutex_unlock(&ahead.lock);
    Listing *l = a->listing;
    a->listing = nullptr;
    delete a;
    if (l && l->dated && l->dev == st.st_dev && l->ino == st.st_ino &&
        same_time(l->mtime, st.st_mtim) && same_time(l->ctime, st.st_ctim) &&
        l->generation == change_count.load(std::memory_order_acquire))
        return l;
    delete l;
    return nullptr;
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

void hx_win32::count_change() { change_count.fetch_add(1, std::memory_order_release); }

void hx_win32::end_reading_ahead() { end_readers(false); }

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
        return fail(INVALID_HANDLE_VALUE, (DWORD)errno);
    std::string abs;
    if (!absolute_path(dir, &abs))
        abs.clear();
    Listing *l = read_listing(dfd, abs);
    if (l)
        drop_stray_stand_ins(dfd, l);
    close(dfd);
    if (!l)
        return INVALID_HANDLE_VALUE;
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
