/* What a test needs from the machine: tools on the PATH, rights, mounts. Without it the test is
 * skipped, with the reason; under CI=true (as CI runs the suite) it fails instead, since there a
 * missing tool is a broken set-up that a skip would hide. The macros end the test and work in
 * its body and in its fixture's SetUp. */
#ifndef HALVEX_TESTS_NEEDS_H
#define HALVEX_TESTS_NEEDS_H

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

/* Ends the test for want of what the reason names: skipped, or failed under CI. */
#define HX_SKIP_OR_FAIL(reason)                                                                    \
    do {                                                                                           \
        if (hxtest::in_ci())                                                                       \
            FAIL() << (reason) << " (with CI=true this fails instead of skipping)";                \
        else                                                                                       \
            GTEST_SKIP() << (reason);                                                              \
    } while (0)

/* Ends the test unless every named tool is on the PATH. */
#define HX_NEED_TOOLS(...)                                                                         \
    do {                                                                                           \
        const std::string hx_missing_ = hxtest::missing_tools({__VA_ARGS__});                      \
        if (!hx_missing_.empty())                                                                  \
            HX_SKIP_OR_FAIL("not installed: " + hx_missing_);                                      \
    } while (0)

/* Ends the test unless strace is installed and may trace here (ptrace allowed). */
#define HX_NEED_TRACING()                                                                          \
    do {                                                                                           \
        HX_NEED_TOOLS("strace");                                                                   \
        if (!hxtest::tracing_works())                                                              \
            HX_SKIP_OR_FAIL("strace cannot trace here (no ptrace permission)");                    \
    } while (0)

#endif
