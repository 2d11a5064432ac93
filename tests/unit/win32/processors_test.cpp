/* The processor count from the affinity mask and the cgroup's CPU quota, over made-up /proc and
 * cgroup trees, and the job and thread settings' ranges. */
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "processors.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

/* A made-up system: proc/cgroup and proc/mountinfo, and the files of the cgroup mounts below
 * the same root. */
struct FakeSystem {
    hxtest::TempDir dir;
    void put(const std::string &path, const std::string &text)
    {
        fs::path p = dir / path;
        fs::create_directories(p.parent_path());
        hxtest::write_file(p, text);
    }
    unsigned count() { return count_usable_processors((dir / "proc").c_str(), dir.path.c_str()); }
};

const char *const kV1Mounts =
    "25 20 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "30 25 0:26 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "31 25 0:27 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
const char *const kV2Mounts = "26 20 0:23 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";

TEST(Processors, QuotaOfTheGroupAndTheGroupsAboveIt)
{
    const unsigned affinity = count_usable_processors("/nonexistent", "");
    ASSERT_GE(affinity, 1u);
    struct Case {
        const char *what;
        const char *cgroup;
        std::string mounts;
        std::vector<std::pair<const char *, const char *>> files;
        unsigned expected; /* 0: the affinity count */
    };
    const Case cases[] = {
        {"v2, no limit", "0::/user/app\n", kV2Mounts, {{"user/app/cpu.max", "max 100000\n"}}, 0},
        {"v2, the group's own quota rounds up",
         "0::/user/app\n",
         kV2Mounts,
         {{"user/app/cpu.max", "150000 100000\n"}},
         2},
        {"v2, a parent's quota is tighter",
         "0::/user/app\n",
         kV2Mounts,
         {{"user/app/cpu.max", "400000 100000\n"}, {"user/cpu.max", "100000 100000\n"}},
         1},
        {"v2, the root group", "0::/\n", kV2Mounts, {{"cpu.max", "50000 100000\n"}}, 1},
        {"v2, garbage is no limit", "0::/a\n", kV2Mounts, {{"a/cpu.max", "lots\n"}}, 0},
        {"v1 inside a container: the mount's root is the group",
         "12:cpuset:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n",
         kV1Mounts,
         {{"cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1, -1 is no limit",
         "4:cpu,cpuacct:/docker/abc\n",
         kV1Mounts,
         {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, a group outside the mount's root is not seen",
         "4:cpu,cpuacct:/other\n",
         kV1Mounts,
         {{"cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 and v2 side by side: the tighter",
         "4:cpu,cpuacct:/docker/abc\n0::/x\n",
         std::string(kV1Mounts) + "27 25 0:28 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "300000\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"unified/x/cpu.max", "200000 100000\n"}},
         2},
        {"a mount point with a space, escaped",
         "0::/g\n",
         "26 20 0:23 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n",
         {{"g/cpu.max", "100000 100000\n"}},
         1},
        {"no cgroup file", nullptr, kV2Mounts, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        if (c.cgroup)
            sys.put("proc/cgroup", c.cgroup);
        sys.put("proc/mountinfo", c.mounts);
        /* The one mount point with a space in its name holds its files there. */
        std::string base =
            c.mounts.find("\\040") != std::string::npos ? "sys/fs/cgroup v2/" : "sys/fs/cgroup/";
        for (const auto &f : c.files)
            sys.put(base + f.first, f.second);
        unsigned expected = c.expected == 0 || c.expected > affinity ? affinity : c.expected;
        EXPECT_EQ(expected, sys.count());
    }
}

/* A process confined to one processor counts one, whatever the machine has. The child counts
 * afresh: usable_processors() keeps the count of its first call, which an earlier test of this
 * process may have made before the fork. */
TEST(Processors, AffinityMaskIsCounted)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            first++;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(2);
        _exit(count_usable_processors("/proc/self", "") == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Processors, SettingsOutsideTheirRangeAreRefused)
{
    struct Case {
        const char *value;
        int result;
        unsigned parsed;
    };
    const Case jobs[] = {{"", 0, 0},
                         {"1", 1, 1},
                         {"256", 1, 256},
                         {"0", -1, 0},
                         {"257", -1, 0},
                         {"abc", -1, 0},
                         {"4x", -1, 0},
                         {" 4", -1, 0},
                         {"-1", -1, 0},
                         {"+2", -1, 0},
                         {"99999999999999999999", -1, 0}};
    for (const Case &c : jobs) {
        SCOPED_TRACE(std::string("HALVEX_JOBS=") + c.value);
        setenv("HALVEX_JOBS", c.value, 1);
        unsigned v = 0;
        EXPECT_EQ(c.result, read_count_setting(SETTING_JOBS, &v));
        EXPECT_EQ(c.parsed, v);
        EXPECT_EQ(c.result < 0 ? SETTING_JOBS : -1, find_bad_count_setting(ALL_SETTINGS));
    }
    unsetenv("HALVEX_JOBS");
    unsigned v = 0;
    EXPECT_EQ(0, read_count_setting(SETTING_JOBS, &v));
    setenv("HALVEX_STAGE_THREADS", "3", 1);
    EXPECT_EQ(SETTING_STAGE_THREADS, find_bad_count_setting(ALL_SETTINGS));
    setenv("HALVEX_STAGE_THREADS", "2", 1);
    setenv("HALVEX_L3_THREADS", "65", 1);
    EXPECT_EQ(SETTING_L3_THREADS, find_bad_count_setting(ALL_SETTINGS));
    setenv("HALVEX_L3_THREADS", "64", 1);
    EXPECT_EQ(-1, find_bad_count_setting(ALL_SETTINGS));
    // A setting outside the mask is another program's to judge.
    setenv("HALVEX_PACK_THREADS", "0", 1);
    EXPECT_EQ(SETTING_PACK_THREADS, find_bad_count_setting(ALL_SETTINGS));
    EXPECT_EQ(-1, find_bad_count_setting(ALL_SETTINGS & ~SETTING_BIT(SETTING_PACK_THREADS)));
    unsetenv("HALVEX_PACK_THREADS");
    unsetenv("HALVEX_STAGE_THREADS");
    unsetenv("HALVEX_L3_THREADS");
}

// The process's threads that are running are counted: this one and two that never wait, and
// not a third that sleeps.
TEST(Processors, RunningThreadsOfTheProcessAreCounted)
{
    std::atomic<bool> stop{false};
    auto spin = [&] {
        while (!stop)
            std::this_thread::yield();
    };
    int wake[2];
    ASSERT_EQ(0, pipe(wake));
    std::thread a(spin), b(spin);
    std::atomic<long> sleeper_id{0};
    std::thread sleeper([&] {
        sleeper_id = syscall(SYS_gettid);
        char c;
        (void)!read(wake[0], &c, 1);
    });
    /* Until the sleeper waits in its read, as /proc shows it: on a busy machine a new thread
     * may not have run at all for a while. */
    while (sleeper_id == 0)
        sched_yield();
    const std::string now_in = "/proc/self/task/" + std::to_string(sleeper_id) + "/syscall";
    const std::string reading = std::to_string(SYS_read) + " ";
    while (hxtest::read_text(now_in).compare(0, reading.size(), reading) != 0)
        sched_yield();
    EXPECT_EQ(running_threads(), 3u);
    stop = true;
    (void)!write(wake[1], "x", 1);
    a.join();
    b.join();
    sleeper.join();
    close(wake[0]);
    close(wake[1]);
}

} // namespace
