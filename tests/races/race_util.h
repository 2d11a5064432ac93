/* Helpers of the whole-run tests of halvex against crashes, concurrent runs and trees that change
 * under a run: small packed files made once, runs started in the background, and snapshots of
 * whole trees. */
#ifndef HALVEX_TESTS_RACE_UTIL_H
#define HALVEX_TESTS_RACE_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace race {

using hxtest::Bytes;

/* Packed files made once by halvex-pack, and the WAV files that an undisturbed run restores them
 * to. */
struct Packed {
    hxtest::TempDir dir;
    Bytes pcm;   /* 0.3 s of 16-bit stereo PCM with a LIST trailer: one stage */
    Bytes alaw;  /* 0.3 s of A-law mono: through the intermediate file */
    Bytes pcm2s; /* 2 s of 16-bit stereo PCM: long enough for runs to meet */
    Bytes pcm30s; /* 30 s of it: long enough to be caught while it is restored */
    std::string problem;
};

inline Bytes pcm_wav(uint32_t frames, bool trailer)
{
    std::vector<Bytes> chunks = {hxtest::chunk("fmt ", hxtest::pcm_fmt(2, 44100, 16)),
                                 hxtest::chunk("data", hxtest::sine16(44100, 2, frames))};
    if (trailer)
        chunks.push_back(hxtest::list_info("a trailer behind the audio"));
    return hxtest::riff(chunks);
}

inline const Packed &packed()
{
    static Packed made;
    static bool ready = false;
    if (ready)
        return made;
    ready = true;
    hxtest::write_file(made.dir / "pcm.wav", pcm_wav(13230, true));
    hxtest::write_file(made.dir / "pcm2s.wav", pcm_wav(2 * 44100, false));
    hxtest::write_file(made.dir / "pcm30s.wav", pcm_wav(30 * 44100, false));
    hxtest::RunResult r = hxtest::run(
        "sox -n -r 8000 -c 1 -e a-law alaw.wav synth 0.3 sine 440 vol 0.5 && " +
            hxtest::shell_quote(hxtest::packer()) + " -q pcm.wav pcm2s.wav pcm30s.wav alaw.wav",
        made.dir.path);
    if (r.status != 0) {
        made.problem = "making the packed files failed: " + r.err;
        return made;
    }
    made.pcm = hxtest::read_file(made.dir / "pcm.mp3");
    made.alaw = hxtest::read_file(made.dir / "alaw.mp3");
    made.pcm2s = hxtest::read_file(made.dir / "pcm2s.mp3");
    made.pcm30s = hxtest::read_file(made.dir / "pcm30s.mp3");
    return made;
}

/* What one entry of a tree is: a folder, a link (its target) or a file (its bytes), with its
 * permission bits and modification time. */
struct Entry {
    char type = '?';
    Bytes bytes;
    mode_t mode = 0;
    struct timespec mtime = {0, 0};
    bool operator==(const Entry &o) const
    {
        return type == o.type && bytes == o.bytes && mode == o.mode &&
               (type == 'd' || (mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec));
    }
};
typedef std::map<std::string, Entry> Tree;

inline Tree snapshot(const std::string &root)
{
    Tree tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        std::string path = e.path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        Entry entry;
        entry.mode = st.st_mode & 07777;
        entry.mtime = st.st_mtim;
        if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            std::string target = std::filesystem::read_symlink(e.path()).string();
            entry.bytes.assign(target.begin(), target.end());
        } else {
            entry.type = 'f';
            entry.bytes = hxtest::read_file(path);
        }
        tree[path.substr(root.size() + 1)] = entry;
    }
    return tree;
}

/* The names in which two trees differ, for a failure message. */
inline std::string differences(const Tree &a, const Tree &b)
{
    std::string out;
    for (const auto &e : a) {
        auto it = b.find(e.first);
        if (it == b.end())
            out += " -" + e.first;
        else if (!(it->second == e.second))
            out += " ~" + e.first;
    }
    for (const auto &e : b)
        if (!a.count(e.first))
            out += " +" + e.first;
    return out;
}

/* A copy of a tree with everything kept (modes, times, links). */
inline bool copy_tree(const std::string &from, const std::string &to)
{
    return hxtest::run("cp -a " + hxtest::shell_quote(from) + " " + hxtest::shell_quote(to))
               .status == 0;
}

/* A name that the platform gives a file on its way to being published (or on file systems
 * without unnamed files); a killed run may leave one, and the next run removes it. */
inline bool is_stand_in(const std::string &name)
{
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return base.size() == 24 && base.compare(0, 4, ".~hx") == 0 && base.compare(20, 4, ".tmp") == 0;
}

/* A run started in the background, its standard output read through a pipe. */
struct Run {
    pid_t pid = -1;
    int out = -1;
    std::string output;
    int exit_code = -1; /* 128 + the signal's number when a signal ended it */
};

/* Starts the command (argv[0] a path) in the folder cwd. */
inline Run start(const std::vector<std::string> &argv, const std::string &cwd)
{
    Run r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    r.pid = fork();
    if (r.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        hxtest::reset_signals_for_program();
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (chdir(cwd.c_str()) == 0)
            execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    r.out = fds[0];
    fcntl(r.out, F_SETFL, fcntl(r.out, F_GETFL) | O_NONBLOCK);
    return r;
}

inline Run start_halvex(const std::string &cwd) { return start({hxtest::restorer()}, cwd); }

/* Reads what the run printed so far; false once it has closed its output. */
inline bool pump(Run *r, int wait_ms)
{
    struct pollfd p = {r->out, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return true;
    char buffer[4096];
    ssize_t got = read(r->out, buffer, sizeof buffer);
    if (got > 0) {
        r->output.append(buffer, (size_t)got);
        return true;
    }
    return got < 0 && errno == EAGAIN;
}

/* The process and the processes it started, as /proc shows them. */
inline std::vector<pid_t> process_tree(pid_t pid)
{
    std::vector<pid_t> tree = {pid};
    for (size_t i = 0; i < tree.size(); i++) {
        const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
            std::istringstream children(hxtest::read_text(task.path().string() + "/children"));
            pid_t child;
            while (children >> child)
                tree.push_back(child);
        }
    }
    return tree;
}

/* Writes to standard error what a run that did not end in time is doing: the stack of every
 * thread of each of its processes (gdb, where it is installed), so that a hang shows its
 * cause in the test's output. */
inline void describe_stuck_run(pid_t pid)
{
    fprintf(stderr, "the run %d did not end in time; its processes' threads:\n", (int)pid);
    for (pid_t p : process_tree(pid)) {
        const std::string command = "gdb -p " + std::to_string(p) +
                                    " -batch -ex 'thread apply all bt' 2>&1 | "
                                    "grep -E '^(Thread|#)' >&2";
        fprintf(stderr, "process %d:\n", (int)p);
        (void)!system(command.c_str());
    }
}

/* Reads the run's output to its end and waits for it; a run that takes more than a minute is
 * described and killed. */
inline void finish(Run *r)
{
    const time_t deadline = time(nullptr) + 60;
    bool described = false;
    while (pump(r, 100)) {
        if (time(nullptr) > deadline) {
            if (!described)
                describe_stuck_run(r->pid);
            described = true;
            kill(r->pid, SIGKILL);
        }
    }
    close(r->out);
    int status = 0;
    waitpid(r->pid, &status, 0);
    r->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* Runs halvex in cwd; when its output first shows stop_at, stops it, calls meddle and lets it go
 * on. Returns the finished run. */
template <typename Meddle>
Run run_stopping_at(const std::string &cwd, const std::string &stop_at, Meddle meddle)
{
    Run r = start_halvex(cwd);
    bool stopped = false;
    const time_t deadline = time(nullptr) + 60;
    while (pump(&r, 100) && time(nullptr) <= deadline) {
        if (!stopped && contains(r.output, stop_at)) {
            stopped = true;
            kill(r.pid, SIGSTOP);
            int status = 0;
            waitpid(r.pid, &status, WUNTRACED);
            meddle(r.output);
            kill(r.pid, SIGCONT);
        }
    }
    finish(&r);
    return r;
}

} // namespace race

#endif
