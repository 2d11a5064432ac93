// halvex-pack when something goes wrong around it: a folder swapped for a link, a WAV changed or
// cut short while it is read, a file size limit, signals, a WAV another run holds, and a kill at
// every file-changing system call of `--rm`. Disturbances are timed by strace: it holds the
// packer in one chosen system call, the test acts, and the packer goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "needs.h"
#include "test_support.h"

using namespace hxtest;

namespace {

Bytes pcm_wav(uint32_t rate, int channels, uint32_t frames)
{
    return riff({chunk("fmt ", pcm_fmt((uint16_t)channels, rate, 16)),
                 chunk("data", sine16(rate, channels, frames))});
}

std::string strace_cmd(const std::string &log, const std::string &strace_options,
                       const std::string &args)
{
    /* The leak checker cannot run under a tracer. */
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -qq -o " +
           shell_quote(log) + " " + strace_options + " " + shell_quote(packer()) + " " + args;
}

/* The system calls of the traced program's main thread (the log's first process) named name,
 * in order, as logged. */
std::vector<std::string> calls_of(const std::string &log, const std::string &name)
{
    std::vector<std::string> calls;
    std::string text = read_text(log), pid;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        size_t space = line.find(' '), call = line.find_first_not_of(' ', space);
        if (call == std::string::npos)
            continue;
        if (pid.empty())
            pid = line.substr(0, space);
        if (line.compare(0, space, pid) == 0 &&
            line.compare(call, name.size() + 1, name + "(") == 0)
            calls.push_back(line);
    }
    return calls;
}

/* The strace option that makes the openat creating the unnamed output fail as on a filesystem
 * that cannot make unnamed files; found from a trace of the same command. */
std::string refuse_unnamed_files(const std::string &args, const std::string &dir)
{
    TempDir probe;
    (void)!system(("cp -a " + shell_quote(dir) + "/. " + shell_quote(probe.path)).c_str());
    run(strace_cmd(probe / ".log", "-e trace=openat", args), probe.path);
    std::vector<std::string> opens = calls_of(probe / ".log", "openat");
    for (size_t i = 0; i < opens.size(); i++)
        if (opens[i].find("O_TMPFILE") != std::string::npos)
            return "-e inject=openat:error=EOPNOTSUPP:when=" + std::to_string(i + 1);
    return "";
}

/* While it lives, the packers a test starts pack one file after the other, in one process. */
struct OneJob {
    OneJob() { setenv("HALVEX_JOBS", "1", 1); }
    ~OneJob() { unsetenv("HALVEX_JOBS"); }
};

/* What the trace log says once the traced packer stopped itself where a test had strace inject
 * a SIGSTOP (inject=CALL:signal=SIGSTOP:when=N: just after that call); it stays stopped until the
 * test sends it SIGCONT. */
const char kStopped[] = "--- stopped by SIGSTOP ---";

/* halvex-pack started under strace in the background; wait_for returns once the trace log
 * holds marker, finish once the command has ended. */
struct Background {
    std::string dir, log;
    /* The shell ignores SIGINT and SIGQUIT in a command it starts in the background; signals
     * (options of env) gives the command the dispositions a test wants instead. */
    explicit Background(const std::string &d, const std::string &strace_options,
                        const std::string &args,
                        const std::string &signals = "--default-signal=INT,QUIT")
        : dir(d), log(d + "/.trace")
    {
        std::string cmd = "(env " + signals + " " + strace_cmd(log, strace_options, args) +
                          " >.out 2>.err; echo $? >.status) &";
        run(cmd, dir);
    }
    bool wait_for(const std::string &marker, const std::string &file = "")
    {
        /* A minute at most, as the suite's other waits for a run: a loaded machine with the
         * sanitizers and strace can take seconds to reach a marker that is met at once here. */
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (read_text(file.empty() ? log : file).find(marker) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int pid() { return atoi(read_text(log).c_str()); }
    /* The process that stopped (kStopped), which may be a worker of the traced one. */
    int stopped_pid()
    {
        std::string text = read_text(log);
        size_t at = text.find(kStopped);
        size_t line = at == std::string::npos ? std::string::npos : text.rfind('\n', at);
        return at == std::string::npos
                   ? -1
                   : atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
    }
    RunResult finish()
    {
        RunResult r;
        if (!wait_for("\n", dir + "/.status"))
            return r;
        r.status = atoi(read_text(dir + "/.status").c_str());
        r.out = read_text(dir + "/.out");
        r.err = read_text(dir + "/.err");
        for (const char *f : {"/.status", "/.out", "/.err", "/.trace"})
            unlink((dir + f).c_str());
        return r;
    }
};

std::vector<std::string> names_of(const std::map<std::string, Bytes> &tree)
{
    std::vector<std::string> names;
    for (const auto &f : tree)
        names.push_back(f.first);
    return names;
}

} // namespace

// A folder of the tree swapped for a link to a folder outside, after the walk listed it: the run
// does not follow the link, so nothing outside is packed or deleted.
TEST(PackSafety, FolderSwappedForALinkStaysOutside)
{
    HX_NEED_TRACING();
    TempDir t;
    ASSERT_EQ(system(("mkdir -p " + t / "tree/a " + t / "outside").c_str()), 0);
    Bytes wav = pcm_wav(22050, 1, 2205);
    for (const char *n : {"tree/0.wav", "tree/a/x.wav", "outside/x.wav"})
        ASSERT_TRUE(write_file(t / n, wav));
    // Stopped just after the first WAV is deleted, before the walk reaches "a" (one file after
    // the other, in one process).
    OneJob one_job;
    Background b(t.path, "-e inject=unlink,unlinkat:signal=SIGSTOP:when=1", "-q -r --rm tree");
    ASSERT_TRUE(b.wait_for(kStopped));
    ASSERT_EQ(rename((t / "tree/a").c_str(), (t / "tree/moved").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (t / "tree/a").c_str()), 0);
    kill(b.stopped_pid(), SIGCONT);
    RunResult r = b.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(t / "outside"), std::vector<std::string>{"x.wav"});
    EXPECT_EQ(read_file(t / "outside/x.wav"), wav);
    EXPECT_EQ(list_dir(t / "tree"), (std::vector<std::string>{"0.mp3", "a", "moved"}));
}

// --rm deletes a WAV only when it is still the file that was packed: one rewritten in place
// meanwhile is kept (its SKORV file holds what was read).
TEST(PackSafety, RmKeepsAWavChangedWhileItIsPacked)
{
    HX_NEED_TRACING();
    TempDir t;
    ASSERT_TRUE(write_file(t / "x.wav", pcm_wav(22050, 1, 22050)));
    Background b(t.path, "-e inject=fsync:signal=SIGSTOP:when=1", "--rm x.wav");
    ASSERT_TRUE(b.wait_for(kStopped));
    ASSERT_EQ(run("printf 'more' >> x.wav", t.path).status, 0);
    kill(b.stopped_pid(), SIGCONT);
    RunResult r = b.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the WAV changed while it was packed, so it is kept"), std::string::npos)
        << r.err;
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"x.mp3", "x.wav"}));
}

// A WAV cut short while it is mapped and a file size limit both fail that file with a message
// on its line; the next file is packed, and nothing else is left.
TEST(PackSafety, CutShortInputAndFileSizeLimitFailTheFileOnly)
{
    HX_NEED_TRACING();
    /* One file after the other: the cut must come while big.wav is being read. */
    OneJob one_job;
    TempDir t;
    ASSERT_TRUE(write_file(t / "big.wav", pcm_wav(44100, 2, 44100 * 5)));
    ASSERT_TRUE(write_file(t / "small.wav", pcm_wav(8000, 1, 800)));
    RunResult r = run(
        "bash -c 'ulimit -f 40; exec " + shell_quote(packer()) + " -q big.wav small.wav'", t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big.wav: error: encoding: cannot write the output: File too large"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"big.wav", "small.mp3", "small.wav"}));

    unlink((t / "small.mp3").c_str());
    // Stopped at the first write to the output, when the WAV is mapped; cut to 100 kB, then let
    // go on.
    Background b(t.path, "-e inject=write:signal=SIGSTOP:when=1", "-q big.wav small.wav");
    ASSERT_TRUE(b.wait_for("--- stopped by SIGSTOP ---"));
    ASSERT_EQ(truncate((t / "big.wav").c_str(), 100000), 0);
    kill(b.stopped_pid(), SIGCONT);
    r = b.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big.wav: error: the WAV was cut short while it was being read"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"big.wav", "small.mp3", "small.wav"}));
}

// Every signal that ends the process by default removes the output in progress, also where it
// has a name (a filesystem without unnamed files), and ends the run by that signal: the same
// signals as halvex catches, the real-time ones too.
TEST(PackSafety, SignalsLeaveNoTemporary)
{
    HX_NEED_TRACING();
    TempDir t;
    Bytes wav = pcm_wav(22050, 1, 22050);
    ASSERT_TRUE(write_file(t / "x.wav", wav));
    std::string refuse = refuse_unnamed_files("-q x.wav", t.path);
    ASSERT_NE(refuse, "");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                    SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN + 1}) {
        SCOPED_TRACE(strsignal(sig));
        Background b(t.path, refuse + " -e inject=fsync:signal=SIGSTOP:when=1", "-q x.wav");
        ASSERT_TRUE(b.wait_for(kStopped));
        EXPECT_TRUE(exists(t / ".x.mp3.packing"));
        kill(b.pid(), sig);
        kill(b.stopped_pid(), SIGCONT);
        RunResult r = b.finish();
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"x.wav"});
        EXPECT_EQ(read_file(t / "x.wav"), wav);
    }
    // Undisturbed, the named temporary becomes the output.
    RunResult r = run(strace_cmd(t / ".log", refuse, "-q x.wav") + " && rm .log", t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"x.mp3", "x.wav"}));
}

// Started with signals ignored (nohup, a background job of a script), the packer lives on through
// them and packs as usual.
TEST(PackSafety, SignalsItWasStartedIgnoringStayIgnored)
{
    HX_NEED_TRACING();
    TempDir t;
    ASSERT_TRUE(write_file(t / "x.wav", pcm_wav(22050, 1, 22050)));
    Background b(t.path, "-e inject=fsync:signal=SIGSTOP:when=1", "-q x.wav",
                 "--ignore-signal=HUP,INT,QUIT");
    ASSERT_TRUE(b.wait_for(kStopped));
    for (int sig : {SIGHUP, SIGINT, SIGQUIT})
        kill(b.pid(), sig);
    kill(b.stopped_pid(), SIGCONT);
    RunResult r = b.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"x.mp3", "x.wav"}));
}

// Killed where it writes under the temporary name, the packer leaves that name behind; the next
// run of the same file takes it away (no process holds it) and packs as if it had never been.
TEST(PackSafety, NextRunRemovesATemporaryLeftByAKill)
{
    HX_NEED_TRACING();
    TempDir t;
    ASSERT_TRUE(write_file(t / "x.wav", pcm_wav(22050, 1, 4410)));
    std::string refuse = refuse_unnamed_files("-q x.wav", t.path);
    ASSERT_NE(refuse, "");
    RunResult r =
        run(strace_cmd("/dev/null", refuse + " -e inject=fsync:signal=KILL:when=1", "-q x.wav"),
            t.path);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{".x.mp3.packing", "x.wav"}));
    r = run(strace_cmd("/dev/null", refuse, "-q x.wav"), t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(t.path), (std::vector<std::string>{"x.mp3", "x.wav"}));
    Bytes packed = read_file(t / "x.mp3");
    ASSERT_EQ(run(shell_quote(packer()) + " -q x.wav", t.path).status, 0);
    EXPECT_EQ(read_file(t / "x.mp3"), packed);
}

// The .mp3 takes its WAV's permission bits (never the umask's wider ones) and times, also when
// it replaces an older SKORV file.
TEST(PackSafety, OutputTakesTheWavsModeAndTime)
{
    TempDir t;
    struct Case {
        mode_t mode;
        const char *umask;
    } cases[] = {{0600, "022"}, {0640, "022"}, {0664, "077"}, {0444, "000"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " umask " + c.umask);
        ASSERT_TRUE(write_file(t / "m.wav", pcm_wav(8000, 1, 800)));
        ASSERT_EQ(chmod((t / "m.wav").c_str(), c.mode), 0);
        ASSERT_EQ(run("touch -d '2001-02-03 04:05:06.987654321' m.wav", t.path).status, 0);
        for (int pass = 0; pass < 2; pass++) { // new, then replacing
            RunResult r =
                run("umask " + std::string(c.umask) + " && " + shell_quote(packer()) + " -q m.wav",
                    t.path);
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat w, m;
            ASSERT_EQ(stat((t / "m.wav").c_str(), &w), 0);
            ASSERT_EQ(stat((t / "m.mp3").c_str(), &m), 0);
            EXPECT_EQ(m.st_mode & 07777, c.mode);
            EXPECT_EQ(m.st_mtim.tv_sec, w.st_mtim.tv_sec);
            EXPECT_EQ(m.st_mtim.tv_nsec, w.st_mtim.tv_nsec);
        }
        unlink((t / "m.mp3").c_str());
    }
}

// Links are not followed, named or found; a WAV that another run holds is skipped, not failed;
// control characters in names reach the console escaped.
TEST(PackSafety, LinksLocksAndNames)
{
    TempDir t;
    ASSERT_EQ(system(("mkdir -p " + t / "d").c_str()), 0);
    Bytes wav = pcm_wav(8000, 1, 800);
    ASSERT_TRUE(write_file(t / "real.wav", wav));
    ASSERT_EQ(symlink("../real.wav", (t / "d/link.wav").c_str()), 0);
    RunResult r = run(shell_quote(packer()) + " -q --rm d d/link.wav", t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/link.wav: error: a symbolic link: not followed"), std::string::npos)
        << r.err;
    EXPECT_EQ(list_dir(t / "d"), std::vector<std::string>{"link.wav"});
    EXPECT_EQ(read_file(t / "real.wav"), wav);

    if (have_tool("flock")) {
        ASSERT_TRUE(write_file(t / "held.wav", wav));
        r = run("flock held.wav " + shell_quote(packer()) + " -q held.wav real.wav", t.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("held.wav: skipped: being packed by another run"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(t / "held.mp3"));
        EXPECT_TRUE(exists(t / "real.mp3"));
    }

    ASSERT_TRUE(write_file(t / "a\x1b[2Jb\n.wav", wav));
    r = run(shell_quote(packer()) + " a*", t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("a\\x1b[2Jb\\n.wav -> a\\x1b[2Jb\\n.mp3: "), 0u) << r.out;
    EXPECT_TRUE(exists(t / "a\x1b[2Jb\n.mp3"));
}

// Three runs at once over one tree, each with --rm: every WAV is packed once, no run fails or
// leaves anything behind, and the tree ends as one run leaves it.
TEST(PackSafety, ConcurrentRunsPackEachFileOnce)
{
    TempDir t;
    for (int d = 0; d < 4; d++) {
        ASSERT_EQ(system(("mkdir -p " + t / ("tree/d" + std::to_string(d))).c_str()), 0);
        for (int f = 0; f < 8; f++)
            ASSERT_TRUE(
                write_file(t / ("tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".wav"),
                           pcm_wav(8000, 1, 400 + 40 * f)));
    }
    ASSERT_EQ(system(("cp -a " + t / "tree " + t / "ref").c_str()), 0);
    ASSERT_EQ(run(shell_quote(packer()) + " -q -r --rm ref", t.path).status, 0);
    std::string p = shell_quote(packer()) + " -q -r --rm tree";
    RunResult r = run("(" + p + " 2>e1; echo $? >s1) & (" + p + " 2>e2; echo $? >s2) & (" + p +
                          " 2>e3; echo $? >s3) & wait",
                      t.path);
    for (const char *n : {"1", "2", "3"}) {
        EXPECT_EQ(read_text(t / (std::string("s") + n)), "0\n")
            << read_text(t / (std::string("e") + n));
        EXPECT_EQ(read_text(t / (std::string("e") + n)).find("error"), std::string::npos)
            << read_text(t / (std::string("e") + n));
    }
    EXPECT_EQ(files_below(t / "tree"), files_below(t / "ref"));
}

// halvex-pack -r --rm killed at each of its file-changing system calls in turn, over a tree with
// a nested folder, a WAV that is decoded first, and an older SKORV file in the way: after every
// kill each WAV that is gone has its complete SKORV file, the older one is either untouched or
// the complete new one, and a second run leaves the tree as an undisturbed run does. The same
// with workers packing the files at once, each killed at its own call: the run then reports
// the files whose workers ended, and the tree is as whole.
class PackCrashPoints : public ::testing::TestWithParam<const char *> {};

TEST_P(PackCrashPoints, EveryKillLeavesAWholeTree)
{
    HX_NEED_TRACING();
    HX_NEED_TOOLS("sox");
    TempDir base;
    ASSERT_EQ(system(("mkdir -p " + base / "start/sub").c_str()), 0);
    ASSERT_TRUE(write_file(base / "start/a.wav", pcm_wav(22050, 2, 4000)));
    ASSERT_TRUE(write_file(base / "start/sub/c.wav", pcm_wav(8000, 1, 3000)));
    ASSERT_EQ(run("sox -n -r 8000 -c 1 -e a-law start/b.wav synth 0.4 sine 440 vol 0.5 && "
                  "cp start/b.wav old.wav && " +
                      shell_quote(packer()) +
                      " -q -b 32 old.wav && "
                      "mv old.mp3 start/b.mp3 && rm old.wav",
                  base.path)
                  .status,
              0);
    const std::string command = "-q -r --rm .";
    const std::map<std::string, Bytes> start = files_below(base / "start");
    const Bytes old_b = start.at("b.mp3");

    std::string ref = base / "ref";
    ASSERT_EQ(system(("cp -a " + base / "start " + ref).c_str()), 0);
    RunResult r = run("HALVEX_JOBS=1 " + strace_cmd(base / "count.log",
                                                    std::string("-e trace=") + GetParam(), command),
                      ref);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, Bytes> done = files_below(ref);
    ASSERT_EQ(names_of(done), (std::vector<std::string>{"a.mp3", "b.mp3", "sub/c.mp3"}));
    size_t points = calls_of(base / "count.log", GetParam()).size();
    ASSERT_GT(points, 0u);

    for (size_t n = 1; n <= 2 * points; n++) {
        const bool workers = n > points;
        const size_t when = workers ? n - points : n;
        SCOPED_TRACE(std::string(GetParam()) + " #" + std::to_string(when) +
                     (workers ? " with workers" : ""));
        std::string work = base / ("run" + std::to_string(n));
        ASSERT_EQ(system(("cp -a " + base / "start " + work).c_str()), 0);
        r = run(std::string(workers ? "HALVEX_JOBS=3 " : "HALVEX_JOBS=1 ") +
                    strace_cmd("/dev/null",
                               std::string("-e inject=") + GetParam() +
                                   ":signal=KILL:when=" + std::to_string(when),
                               command),
                work);
        /* A worker makes fewer calls than the whole run: it may go through untouched. */
        if (workers && r.status == 1) {
            EXPECT_NE(r.err.find(": error: the worker packing it ended by Killed"),
                      std::string::npos)
                << r.err;
        } else if (!workers || r.status != 0) {
            EXPECT_EQ(r.status, 128 + SIGKILL);
        }
        std::map<std::string, Bytes> now = files_below(work);
        for (const char *stem : {"a", "b", "sub/c"}) {
            std::string w = std::string(stem) + ".wav", m = std::string(stem) + ".mp3";
            if (!now.count(w)) {
                EXPECT_EQ(now.count(m) ? now.at(m) : Bytes(), done.at(m)) << m;
            } else if (now.count(m) && !(m == "b.mp3" && now.at(m) == old_b)) {
                EXPECT_EQ(now.at(m), done.at(m)) << m;
            }
        }
        r = run(shell_quote(packer()) + " " + command, work);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files_below(work), done);
        (void)!system(("rm -rf " + shell_quote(work)).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(, PackCrashPoints,
                         ::testing::Values("openat", "write", "pwrite64", "fchown", "fchmod",
                                           "utimensat", "fsync", "linkat", "renameat", "unlinkat"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param);
                         });
