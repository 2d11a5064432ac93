/* Scheduling and the runtime library's case-insensitive comparisons. */
#include "win32_internal.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using namespace hx_win32;

/* Pseudo handles: fixed addresses that no object of the layer can have. */
static char process_pseudo, thread_pseudo;

extern "C" HANDLE GetCurrentProcess(void) { return &process_pseudo; }
extern "C" HANDLE GetCurrentThread(void) { return &thread_pseudo; }

/* The nice value the process was started with, read before either call below changes it: the
 * process never runs at a higher priority (a lower nice value) than its starter gave it. */
static int starting_nice(void)
{
    static int value = [] {
        errno = 0;
        int nice_value = getpriority(PRIO_PROCESS, 0);
        return errno != 0 ? 0 : nice_value;
    }();
    return value;
}

/* The nice value wanted, or the starting one where that would be a higher priority. */
static int no_higher_than_start(int wanted)
{
    int start = starting_nice();
    return wanted < start ? start : wanted;
}

extern "C" BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass)
{
    if (hProcess != GetCurrentProcess())
        return fail(FALSE, ERROR_INVALID_HANDLE);
    if (dwPriorityClass != NORMAL_PRIORITY_CLASS)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    if (setpriority(PRIO_PROCESS, 0, no_higher_than_start(0)) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

/* A thread's priority is its own nice value (Linux keeps one per thread): one step above
 * normal is nice -1, but never above the priority the process was started with. */
extern "C" BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    if (hThread != GetCurrentThread())
        return fail(FALSE, ERROR_INVALID_HANDLE);
    if (nPriority < -2 || nPriority > 2)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    pid_t tid = (pid_t)syscall(SYS_gettid);
    if (setpriority(PRIO_PROCESS, (id_t)tid, no_higher_than_start(-nPriority)) != 0)
        return fail(FALSE, (DWORD)errno);
    return TRUE;
}

extern "C" void Sleep(DWORD dwMilliseconds)
{
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" ULONGLONG GetTickCount64(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ULONGLONG)ts.tv_sec * 1000u + (ULONGLONG)ts.tv_nsec / 1000000u;
}

static inline int ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

extern "C" int _stricmp(const char *a, const char *b)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    for (;; p++, q++) {
        int d = ascii_lower(*p) - ascii_lower(*q);
        if (d || !*p)
            return d;
    }
}

extern "C" int _strnicmp(const char *a, const char *b, size_t n)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    for (; n; n--, p++, q++) {
        int d = ascii_lower(*p) - ascii_lower(*q);
        if (d || !*p)
            return d;
    }
    return 0;
}
