/*
 * Checks Win32-style global memory, module loading, priorities and sleeping, as seen from a POSIX
 * process. The memory tests call the functions directly and compare handles, addresses and the
 * last error. The library tests build a small directory tree, copy a probe program and a module
 * into it, and judge each load by the exit status of a child process. The priority checks also run
 * in a child, so that changed nice values stay out of the test process.
 */
#include "win32.h"
#include "win32_testing.h"
#include "win32_test_dir.h"

#include <filesystem>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(GlobalMemory, HandlesMapBackOnlyForOwnBlocks)
{
    HGLOBAL h = GlobalAlloc(GMEM_ZEROINIT, 65536);
    ASSERT_NE(h, nullptr);
    unsigned char *p = static_cast<unsigned char *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 65536; i++)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(GlobalHandle(p), h);
    int local = 0;
    void *heap = malloc(32);
    EXPECT_EQ(GlobalHandle(nullptr), nullptr);
    EXPECT_EQ(GlobalHandle(p + 1), nullptr);
    EXPECT_EQ(GlobalHandle(&local), nullptr);
    EXPECT_EQ(GlobalHandle(heap), nullptr);
    free(heap);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalHandle(p), nullptr) << "a freed block has no handle";
    EXPECT_EQ(GlobalFree(h), h) << "freeing twice must fail";

    // A block of zero bytes still has a handle and an address that leads back to it.
    HGLOBAL empty = GlobalAlloc(GMEM_ZEROINIT, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalHandle(GlobalLock(empty)), empty);
    EXPECT_EQ(GlobalFree(empty), nullptr);
}

TEST(GlobalMemory, AllocHookFailsLaterCalls)
{
    // Two more allocations succeed and each later one fails, until -1 lifts the limit; left set,
    // it would go on failing allocations after this test.
    win32_fail_global_alloc_after(2);
    HGLOBAL a = GlobalAlloc(GMEM_ZEROINIT, 16), b = GlobalAlloc(GMEM_ZEROINIT, 16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 16), nullptr);
    win32_fail_global_alloc_after(-1);
    HGLOBAL c = GlobalAlloc(GMEM_ZEROINIT, 16);
    EXPECT_NE(c, nullptr);
    GlobalFree(a);
    GlobalFree(b);
    GlobalFree(c);
}

/* A copy of the probe program in <tree>/bin, run from <tree>/work with no loader path set. */
class LibrarySearch : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories("bin");
        fs::create_directories("lib/halvex");
        fs::create_directories("work");
        fs::copy_file(HX_LOAD_PROBE, "bin/probe");
        fs::permissions("bin/probe", fs::perms::owner_all);
    }
    // Gives the probe's own status, 100 if the child could not enter work, 101 if the probe could
    // not be started, or -1 if a signal ended it. The environment and directory change only in the
    // child, so the caller's relative paths keep working.
    int run_probe(const char *name)
    {
        pid_t pid = fork();
        if (pid == 0) {
            unsetenv("LD_LIBRARY_PATH");
            if (chdir("work") != 0)
                _exit(100);
            execl("../bin/probe", "probe", name, (char *)nullptr);
            _exit(101);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // copy_file throws if the target exists, so a test can plant a given path only once.
    static void plant(const char *where) { fs::copy_file(HX_PROBE_MODULE, where); }
};

TEST_F(LibrarySearch, BareNameNeverComesFromCurrentDirectory)
{
    plant("work/HXPROBE.MOD");
    EXPECT_EQ(run_probe("HXPROBE.MOD"), 1) << "loaded from the current directory";
    EXPECT_EQ(run_probe("./HXPROBE.MOD"), 0) << "a path is loaded as given";
    EXPECT_EQ(run_probe("missing.mod"), 1);
}

TEST_F(LibrarySearch, BareNameFoundBesideOrBelowTheExecutable)
{
    plant("lib/halvex/HXPROBE.MOD");
    EXPECT_EQ(run_probe("HXPROBE.MOD"), 0) << "not found in <exe dir>/../lib/halvex";
    plant("bin/HXPROBE.MOD");
    // With this copy gone, only the one in bin can satisfy the second run.
    fs::remove("lib/halvex/HXPROBE.MOD");
    EXPECT_EQ(run_probe("HXPROBE.MOD"), 0) << "not found beside the executable";
}

/* The priorities asked for never raise the process above the one it was started with: nice
 * 0 stays 0 for "above normal", a process started at nice 5 (nice -n 5, or as root) stays at 5
 * for both. */
TEST(Scheduling, PriorityAndSleep)
{
    for (int start : {0, 5}) {
        SCOPED_TRACE(start);
        // Status 3 means the starting nice value could not be set, 1 that a check failed. Linux
        // keeps nice values per thread, hence the lookup by thread id.
        EXPECT_EXIT(
            {
                if (setpriority(PRIO_PROCESS, 0, start) != 0)
                    _exit(3);
                int ok = SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS) &&
                         getpriority(PRIO_PROCESS, 0) == start &&
                         SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) &&
                         getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid)) == start;
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    Sleep(30);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond difference may be negative: from 1.990 s to 2.020 s gives 1000 - 970 = 30.
    EXPECT_GE((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000, 30);
}

} // namespace
