/* Reading ahead: a walk lists a directory, then enters its subdirectories one by one. When a
 * listing has subdirectories, a few background threads read the listings of the next ones
 * ahead, and then the subdirectories of those (in the order the walk will want them, a bounded
 * number at a time), so that looking up every entry's attributes overlaps with the caller's own
 * work. A listing read ahead is used only when it is as good as one read now: the directory
 * must be the same one (device and inode), unchanged since the listing was read (its
 * modification and change times, which were older than the clock when reading began, so that a
 * later change cannot carry the same time), and this process must have changed no file
 * meanwhile. Otherwise it is read again. */
#include "listing.h"
#include "processors.h"

#include <deque>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>
#include <string>
#include <unordered_set>
#include <vector>

using namespace hx_win32;

namespace {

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
    std::deque<Ahead *> items;                        /* in the order the walk will want them */
    std::unordered_set<std::string> paths;            /* theirs */
    size_t held = 0;                                  /* entries of the Done listings among them */
    unsigned readers = 0;                             /* threads started */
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
    unsigned want = std::min<unsigned>(usable_processors() - 1, kMaxReaders);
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

} // namespace

void hx_win32::read_ahead_below(const std::string &dir, const Listing &l)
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

Listing *hx_win32::take_read_ahead(const std::string &dir, const struct stat &st)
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

void hx_win32::end_reading_ahead() { end_readers(false); }
