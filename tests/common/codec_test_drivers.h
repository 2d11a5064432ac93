/* Small codec drivers for tests of the program's codec code, registered locally with
 * acmDriverAddA. Each slot is one driver function with its own behaviour. */
#ifndef HALVEX_TESTS_CODEC_TEST_DRIVERS_H
#define HALVEX_TESTS_CODEC_TEST_DRIVERS_H

#include <pthread.h>
#include <string.h>

#include <vector>

#include "acm.h"
#include "acmdrv.h"

struct ListedFormat {
    WORD tag;
    WORD channels;
    DWORD rate;
    DWORD avg_bytes;
    DWORD support;
};

/* A stream of a test driver copies its source through, taking at most take_per_call source bytes
 * per conversion (0: all that fits). */
struct TestDriver {
    bool refuse_open = false;
    bool size_query_fails = false;
    DWORD max_size = sizeof(WAVEFORMATEX);
    bool listing_fails = false;
    std::vector<ListedFormat> formats;
    DWORD take_per_call = 0;
    bool stall = false;    /* conversions succeed but take nothing */
    int swallow = -1;      /* source bytes of this value are taken without output */
    int fail_at_call = -1; /* this conversion (from 0) fails */
    unsigned delay_us = 0; /* every conversion takes at least this long */
    /* What the driver saw at its last listing. */
    DWORD seen_cbwfx = 0;
    /* Every conversion: the flags and the bytes offered. */
    std::vector<DWORD> convert_flags;
    std::vector<std::vector<BYTE>> offered;
    std::vector<DWORD> offered_room;        /* cbDstLength of every conversion */
    std::vector<pthread_t> convert_threads; /* the thread that called each conversion */
    HACMDRIVERID id = 0;
};

#define TEST_DRIVER_SLOTS 4
extern TestDriver test_drivers[TEST_DRIVER_SLOTS];

/* Registers slot n with the manager (newest first in every enumeration); 1 on success. */
int add_test_driver(int n);
void remove_test_drivers(void);

#endif
