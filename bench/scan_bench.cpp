/* The scan alone, as the program runs it: the start-up buffers, then build_file_list over the
 * current directory. Prints the number of candidates and the time the scan took. */
#include <time.h>

#include <cstdio>

#include "file_list.h"
#include "run.h"

int main()
{
    if (!init_buffers()) {
        std::fprintf(stderr, "init_buffers failed\n");
        return 1;
    }
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    long count = build_file_list();
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    std::printf("%ld candidates, %.1f ms\n", count, ms);
    free_buffers();
    return 0;
}
