/* Shared internals of the platform layer: the per-thread error value, handle objects and the
 * fault-injection counters. Not part of the interface the program uses. */
#ifndef HALVEX_PLATFORM_WIN32_INTERNAL_H
#define HALVEX_PLATFORM_WIN32_INTERNAL_H

#include "win32.h"

#include <atomic>
#include <stdint.h>
#include <string>
#include <time.h>

namespace hx_win32 {

/* Sets the calling thread's last error and returns the given failure value, so that failure
 * paths read `return fail(FALSE, errno);`. */
void set_error(DWORD code);
template <typename T> inline T fail(T result, DWORD code)
{
    set_error(code);
    return result;
}

enum class Kind : uint32_t { File = 1, Mapping, Find, Process, Thread, Channel };

/* Every handle the layer hands out, except the pseudo handles, is one of these objects, kept in a
 * registry of live handles so that a stale or foreign handle is refused instead of followed. */
struct Object {
    uint32_t magic;
    Kind kind;
    int fd;          /* File: the open descriptor; Mapping: a duplicate of the file's */
    DWORD access;    /* File: GENERIC_READ / GENERIC_WRITE as asked */
    bool sequential; /* File, Mapping: the sequential-access hint was given */
    uint64_t unsent; /* File: bytes written since its pages were last sent to the disk */
    bool scratch;    /* File: one that GetTempFileNameA made, or a temporary one */
    bool unnamed;    /* File: made with FILE_FLAG_DELETE_ON_CLOSE and not published yet */
    int folder_fd;   /* File, delete-on-close: the folder it was made in, else -1 */
    int stand_in;    /* File, delete-on-close: its slot among the named stand-ins, else -1 */
    uint64_t size;   /* Mapping: the file size when the mapping was made */
    void *find;      /* Find: the listing (find_paths.cpp) */
    void *thread;    /* Thread: its state (threads.cpp) */
    int pid;         /* Process: the worker's process id; Channel: that of the worker at its
                      * other end, on the maker's side (else 0) */
    bool ended;      /* Process: it has ended and was waited for */
    bool terminated; /* Process: TerminateProcess ended it */
    DWORD exit_code; /* Process: its exit code once ended */
};

constexpr uint32_t kObjectMagic = 0x48584f42u; /* "HXOB" */

Object *new_object(Kind kind);
/* The live object behind h when it is of the given kind, else null with ERROR_INVALID_HANDLE. */
Object *lookup(HANDLE h, Kind kind);
/* Removes h from the registry and returns it for the caller to release; null when not live. */
Object *take_object(HANDLE h);
void delete_object(Object *o);
/* The live object behind h when it is of the given kind, else null; sets no error. */
Object *find_object(HANDLE h, Kind kind);
/* The registry held across the making of a worker, so that the worker finds it in order; and,
 * in the worker, the objects it must not keep (the other workers and their channels). */
void hold_registry();
void release_registry();
void forget_objects_in_worker(Object *keep);

/* Channels to and from workers (workers.cpp): ReadFile and WriteFile on a Channel object. */
BOOL read_channel(Object *o, void *buffer, DWORD count, DWORD *done);
BOOL write_channel(Object *o, const void *buffer, DWORD count, DWORD *done);
/* WaitForSingleObject on a worker's process handle (workers.cpp). */
DWORD wait_for_worker(Object *o, DWORD milliseconds);
/* Ends and waits for this process's workers; async-signal-safe (ExitProcess, exit). */
void end_workers();
/* Stops the threads that read directories ahead of a walk and waits for them (find_paths.cpp);
 * they start again when a walk next wants them. A worker is made with no other thread running,
 * so that it inherits no lock that a thread of its maker held at that moment. */
void end_reading_ahead();
/* Asks the contention routine whether a call that failed with err is to try again. Only the
 * errors of contention are asked about (ENOSPC, EDQUOT, ERROR_SHARING_VIOLATION). */
bool retry_after_contention(DWORD err);

/* Faults and switches that a test arms through the test-only library (testing.cpp). The
 * programs never link it: armed_faults stays null, and a call checks only that. A counter below
 * 0 is disabled; otherwise it is the number of calls still allowed to succeed. */
struct Faults {
    std::atomic<long> global_alloc{-1};
    std::atomic<long> create_file{-1};
    std::atomic<long> file_mapping{-1};
    std::atomic<long> temp_file_name{-1};
    std::atomic<long> flush{-1};
    std::atomic<long long> write_budget{-1}; /* bytes WriteFile may still write */
    std::atomic<int> refuse_unnamed{0};      /* 1: delete-on-close files are made as stand-ins */
    std::atomic<int> no_read_ahead{0};       /* 1: the directory search reads nothing ahead */
};
extern std::atomic<Faults *> armed_faults;
/* The armed faults; null when no test armed any. */
inline Faults *faults() { return armed_faults.load(std::memory_order_relaxed); }
/* Whether a call counted by that counter may succeed: true unless it is armed and used up. */
bool allow_call(std::atomic<long> Faults::*counter);

/* The directory that relative names are resolved against (folders.cpp): a descriptor, AT_FDCWD,
 * or -1 when it was lost (every relative name then fails). */
int at_folder();
/* Its absolute path, as the layer reports full paths. */
bool folder_path(std::string *out);

/* A stand-in's name (files.cpp): the named file that takes an unnamed file's place where the
 * file system cannot make unnamed files. A later listing of its folder removes one that no live
 * process holds (find_paths.cpp). */
bool is_stand_in_name(const char *name);
/* An unnamed file's stand-in, as it moves from one process to another with its handle: its
 * name (null when it has none), its slot given up here without removing the name, and the name
 * taken into this process's slots (false when there is no slot for it). */
const char *stand_in_name(const Object *o);
void forget_stand_in(Object *o);
bool adopt_stand_in(Object *o, const char *name);
/* Whether listings remove stray stand-ins (SetStandInCleanup). */
bool stand_in_cleanup_enabled();
/* Removes the stand-in of that name in dirfd when no process holds it; true when removed. */
bool remove_stray_stand_in(int dirfd, const char *name);

/* Notes that this process changed a file or a directory, so that no directory listing read
 * ahead before it is used (find_paths.cpp). */
void count_change();

/* Closes the search listing of a Find object (find_paths.cpp). */
void free_find(Object *o);
/* Lets go of a Thread object's state; a thread still running goes on (threads.cpp). */
void free_thread(Object *o);

/* A POSIX time as the platform's file time: 100-nanosecond ticks since 1601-01-01, and back. */
FILETIME to_filetime(const struct timespec &ts);
struct timespec from_filetime(const FILETIME &ft);

} // namespace hx_win32

#endif
