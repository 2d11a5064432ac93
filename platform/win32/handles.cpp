/* The thread's last error, and the registry of the handle objects behind every HANDLE. */
#include "win32_internal.h"

#include <time.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace hx_win32 {

// A handle is the address of an Object and counts as valid only while that address is in the
// registry, so a pointer that is not there is rejected without being dereferenced. new_object
// registers, lookup and find_object check, and closing takes two steps: take_object unregisters,
// then delete_object frees. The mutex covers the set, not the use of an object after a lookup has
// returned it.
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
    o->folder_fd = -1;
    o->stand_in = -1;
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry().insert(o);
    return o;
}

Object *lookup(HANDLE h, Kind kind)
{
    Object *o = static_cast<Object *>(h);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // The count must come before o->kind: memory behind an unregistered address may not be
        // read.
        if (o && registry().count(o) && o->kind == kind)
            return o;
    }
    return fail<Object *>(nullptr, ERROR_INVALID_HANDLE);
}

Object *take_object(HANDLE h)
{
    Object *o = static_cast<Object *>(h);
    std::lock_guard<std::mutex> lock(registry_mutex);
    // When two threads close one handle, erase succeeds for just one of them; the other gets null,
    // with no error set.
    if (!o || !registry().erase(o))
        return nullptr;
    return o;
}

void delete_object(Object *o)
{
    o->magic = 0;
    delete o;
}

Object *find_object(HANDLE h, Kind kind)
{
    Object *o = static_cast<Object *>(h);
    std::lock_guard<std::mutex> lock(registry_mutex);
    return o && registry().count(o) && o->kind == kind ? o : nullptr;
}

// The mutex is not recursive: until release_registry, a lookup or new_object on the same thread
// would deadlock.
void hold_registry() { registry_mutex.lock(); }
void release_registry() { registry_mutex.unlock(); }

/* Called in a new worker with the registry held: the other workers are not its own to wait
 * for, and their channels must close when their own ends do, not stay open in every worker. */
void forget_objects_in_worker(Object *keep)
{
    auto &live = registry();
    for (auto it = live.begin(); it != live.end();) {
        Object *o = *it;
        if (o != keep && (o->kind == Kind::Process || o->kind == Kind::Channel)) {
            if (o->fd >= 0)
                close(o->fd);
            it = live.erase(it);
            delete_object(o);
        } else {
            ++it;
        }
    }
}

struct timespec from_filetime(const FILETIME &ft)
{
    uint64_t ticks = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    struct timespec ts;
    // FILETIME counts 100 ns ticks from 1601, 11644473600 seconds before 1970. 116444736015000000
    // ticks give tv_sec 1 and tv_nsec 500000000; the signed subtraction keeps earlier dates
    // negative.
    ts.tv_sec = (time_t)((int64_t)(ticks / 10000000ull) - 11644473600ll);
    ts.tv_nsec = (long)(ticks % 10000000ull) * 100;
    return ts;
}

FILETIME to_filetime(const struct timespec &ts)
{
    uint64_t ticks =
        (uint64_t)((int64_t)ts.tv_sec + 11644473600ll) * 10000000ull + (uint64_t)ts.tv_nsec / 100u;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

} // namespace hx_win32

using namespace hx_win32;

extern "C" DWORD GetLastError(void) { return last_error; }
extern "C" void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }
