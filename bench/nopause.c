/* A diagnostic for the restore benchmarks, loaded with LD_PRELOAD: sleeping returns at once, so
 * that halvex runs without its fixed 100 ms pause after "Building filelist ...". It shows how
 * much of a restore's time that pause is; nothing else of the program changes. */
#include <time.h>

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
    (void)request;
    (void)remaining;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remaining)
{
    (void)clock;
    (void)flags;
    (void)request;
    (void)remaining;
    return 0;
}
