/* A directory's listing as a search holds it, and the reading ahead of listings that a walk
 * will want next (read_ahead.cpp). */
#ifndef HALVEX_PLATFORM_WIN32_LISTING_H
#define HALVEX_PLATFORM_WIN32_LISTING_H

#include "win32_internal.h"

#include <atomic>
#include <stdint.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace hx_win32 {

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

/* Every change this process makes to a file counts here: a listing read ahead before one is
 * not used. */
extern std::atomic<uint64_t> change_count;

inline bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Reads, describes and sorts the directory open as dfd, which it takes over. Returns null with
 * the error set on failure. */
Listing *read_listing_fd(int dfd);

/* Queues the subdirectories of the listing l of the directory at path dir (absolute), first
 * ahead of what was queued before: a walk enters them before it goes on to its next sibling. */
void read_ahead_below(const std::string &dir, const Listing &l);

/* The listing read ahead for the directory at path dir, whose times are now st; null when
 * there is none or it is not as good as a fresh one. */
Listing *take_read_ahead(const std::string &dir, const struct stat &st);

} // namespace hx_win32

#endif
