/*
 * Gives tests whole-file access, child processes and hand-built audio bytes. Shell commands run
 * through run, which captures both outputs in files of a temporary folder; single programs are
 * forked with pipes and either read to the end at once by run_program or followed step by step
 * through a Run. A Run goes from its start, through stop_when if it is held, to finish, and its
 * out, hold and reaped fields tell each later call which pipe ends are open and whether the child
 * was already waited for. The byte builders append to a growing vector, so the order of calls is
 * the order in the file.
 */
#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "byte_order.h"
#include "mpeg_audio.h"
#include "skorv_header.h"

namespace hxtest {

std::string build_dir() { return HALVEX_BUILD_DIR; }
std::string packer() { return build_dir() + "/halvex-pack"; }
std::string restorer() { return build_dir() + "/halvex"; }

/* ---- files -------------------------------------------------------------------------------- */

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/halvex-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    path = made ? made : "";
}

TempDir::~TempDir()
{
    // An empty path means that no folder was made, so there is nothing to delete.
    if (path.empty() || getenv("HALVEX_KEEP_TEMP"))
        return;
    // chmod goes first because rm cannot list or empty a folder whose permissions a test took
    // away.
    std::string quoted = shell_quote(path);
    (void)!system(("chmod -R u+rwx " + quoted + " 2>/dev/null; rm -rf " + quoted).c_str());
}

// Reads until read returns 0 instead of asking for the size first, so it also works for /proc
// files, which report size 0. *out is untouched when the open fails, but holds the part already
// read when a later read fails.
bool read_file(const std::string &path, Bytes *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return false;
        }
        out->insert(out->end(), buffer, buffer + n);
    }
    close(fd);
    return true;
}

// A missing, an unreadable and an empty file all give the same result here; a test that must tell
// them apart uses the form that returns bool.
Bytes read_file(const std::string &path)
{
    Bytes b;
    if (!read_file(path, &b))
        b.clear();
    return b;
}

std::string read_text(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

/* Writes size bytes at data to the file opened with flags; false on any failure. */
static bool put_file(const std::string &path, int flags, const void *data, size_t size)
{
    // The mode counts only when the file is created; an existing file keeps its permissions. flags
    // decides whether old content is dropped or kept in front.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        // write may take fewer bytes than offered, so done moves on by what was really taken and
        // the next round sends the rest.
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 is treated as failure too, since retrying it could loop forever.
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    // Some file systems report a failed write only at close, so its result is part of the answer.
    return close(fd) == 0;
}

bool write_file(const std::string &path, const Bytes &bytes)
{
    return put_file(path, O_TRUNC, bytes.data(), bytes.size());
}

bool write_file(const std::string &path, const std::string &bytes)
{
    return put_file(path, O_TRUNC, bytes.data(), bytes.size());
}

bool append_file(const std::string &path, const std::string &bytes)
{
    return put_file(path, O_APPEND, bytes.data(), bytes.size());
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the link itself; stat would follow it and miss a dangling one.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

int count_named(const std::string &folder, const std::string &prefix)
{
    DIR *d = opendir(folder.c_str());
    if (!d)
        return -1;
    int count = 0;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
            count++;
    closedir(d);
    return count;
}

void redirect_stdout(const std::string &path)
{
    // Text still buffered belongs to the old output; unflushed, it would end up in the new file.
    fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

/* ---- runs --------------------------------------------------------------------------------- */

void reset_signals_for_program()
{
    // execv resets handlers to the default by itself but passes ignored signals on, so only those
    // need resetting. With a null new action, sigaction merely asks for the current state.
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction old;
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            signal(signal_number, SIG_DFL);
    }
    // The mask of blocked signals survives execv as well, so it is emptied before the program
    // starts.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing the string, adding an escaped quote and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

RunResult run(const std::string &cmd, const std::string &dir)
{
    RunResult r;
    TempDir t;
    if (t.path.empty())
        return r;
    // The parentheses make the redirections cover all of cmd, even a list such as "a; b". When cd
    // fails, cmd is not run and the status is that of cd. The output files are given by absolute
    // path, so changing the folder does not move them.
    std::string full = (dir.empty() ? "" : "cd " + shell_quote(dir) + " && ") + "(" + cmd + ") >" +
                       t.path + "/out 2>" + t.path + "/err";
    int s = system(full.c_str());
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    r.out = read_text(t / "out");
    r.err = read_text(t / "err");
    return r;
}

/* Whether fd has something to read (or its end) right now. */
static bool poll_ready(int fd)
{
    // poll reports a hang-up even though only POLLIN is asked for, which is how a closed pipe
    // counts as ready. The timeout of 0 makes it return at once.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

/* Everything readable from fd until its writer closes it; fd is closed. */
static std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buffer, (size_t)got);
    }
    close(fd);
    return text;
}

RunResult run_program(const std::string &program, const std::string &cwd,
                      const std::vector<std::string> &arguments, bool keep_err)
{
    RunResult result;
    // -1 marks ends that do not exist, so that the child's closing loop can skip them when the
    // error stream is not captured.
    int out_fds[2], err_fds[2] = {-1, -1};
    if (pipe(out_fds) != 0)
        return result;
    if (keep_err && pipe(err_fds) != 0) {
        close(out_fds[0]);
        close(out_fds[1]);
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(out_fds[1], STDOUT_FILENO);
        if (keep_err)
            dup2(err_fds[1], STDERR_FILENO);
        // The copies on the standard descriptors are all the program needs. A leftover writing end
        // would keep a pipe open for as long as any process holds it.
        for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1]})
            if (fd >= 0)
                close(fd);
        // _exit leaves without flushing the stdio buffers copied from the test, which would print
        // their text twice. 126 stands for a folder that cannot be entered, 127 for a program that
        // cannot be started.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        reset_signals_for_program();
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The test must drop its own writing ends before drain, or read would never see the end of the
    // pipe.
    close(out_fds[1]);
    if (keep_err)
        close(err_fds[1]);
    if (child < 0) {
        close(out_fds[0]);
        if (keep_err)
            close(err_fds[0]);
        return result;
    }
    result.out = drain(out_fds[0]);
    if (keep_err)
        result.err = drain(err_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

/* Bytes a held run may print past what the test has read: more than any one write of it. */
static const int kHeldRoom = 256;

/* Fills a held run's empty output pipe with filler (NUL bytes, which the programs never print)
 * but for the room, which never blocks; the bytes written. */
static ssize_t fill_held_pipe(Run *r)
{
    int capacity = fcntl(r->out, F_GETPIPE_SZ);
    if (capacity <= kHeldRoom)
        return 0;
    // With a capacity of 4096 this writes 3840 NUL bytes and leaves 256 free. The pipe must be
    // empty at this point, as the writing end blocks and the test would otherwise wait on itself.
    std::string filler((size_t)(capacity - kHeldRoom), '\0');
    ssize_t filled = write(r->hold, filler.data(), filler.size());
    return filled < 0 ? 0 : filled;
}

// Shared by both ways of starting. For a held run the pipe is filled before the fork, so the
// program meets a nearly full pipe from its very first write.
static Run start_run(const std::vector<std::string> &argv, const std::string &cwd, bool keep_err,
                     const std::function<void()> &in_child, bool held)
{
    Run r;
    int fds[2];
    // Both ends close by themselves at execv; the copy that dup2 puts on standard output does not
    // inherit that flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    if (held) {
        /* As small as it goes, so that little filler is needed; then all but the room filled. */
        fcntl(fds[0], F_SETPIPE_SZ, 4096);
        r.out = fds[0];
        r.hold = fds[1]; /* blocking, as the program's end (the two share their flags) */
        fill_held_pipe(&r);
    }
    r.pid = fork();
    if (r.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (!keep_err) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, STDERR_FILENO);
        }
        reset_signals_for_program();
        // Runs after the signal reset, so signal settings made here last, and before chdir, so
        // relative paths still mean the test's folder.
        if (in_child)
            in_child();
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // As chdir comes first, a relative argv[0] is looked up from cwd.
        if (chdir(cwd.c_str()) == 0)
            execv(args[0], args.data());
        _exit(127);
    }
    // A held run keeps this end as hold for refilling; until it is closed, the reading end cannot
    // report the end of the output.
    if (!held)
        close(fds[1]);
    if (r.pid < 0) {
        close(fds[0]);
        if (held)
            close(fds[1]);
        r.out = r.hold = -1;
        return r;
    }
    r.out = fds[0];
    // Only the reading end becomes non-blocking, so that read_held_output can empty the pipe and
    // stop. The writing end has flags of its own, and the program still blocks when the pipe is
    // full.
    fcntl(r.out, F_SETFL, fcntl(r.out, F_GETFL) | O_NONBLOCK);
    return r;
}

Run start_program(const std::vector<std::string> &argv, const std::string &cwd, bool keep_err,
                  const std::function<void()> &in_child)
{
    return start_run(argv, cwd, keep_err, in_child, false);
}

Run start_held_program(const std::vector<std::string> &argv, const std::string &cwd, bool keep_err)
{
    return start_run(argv, cwd, keep_err, nullptr, true);
}

/* Reads everything the run's output pipe holds now, leaving out the filler of a held run. */
static void read_held_output(Run *r)
{
    char buffer[4096];
    ssize_t got;
    // The loop ends when the empty pipe gives EAGAIN; no end of file comes while the test holds
    // the writing end.
    while ((got = read(r->out, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; i++)
            if (buffer[i] != '\0')
                r->output += buffer[i];
    }
}

/* Stops the run and waits until it is stopped; false when it ended instead (it is reaped). */
static bool stop_run(Run *r)
{
    // kill only sends the signal; the wait makes sure the program prints nothing more while its
    // pipe is read and refilled.
    kill(r->pid, SIGSTOP);
    int status = 0;
    // WUNTRACED reports a stop, but an ended child is reported as well and thereby reaped. Its
    // status must be kept, since it cannot be waited for a second time.
    if (waitpid(r->pid, &status, WUNTRACED) == r->pid && !WIFSTOPPED(status)) {
        r->wait_status = status;
        r->reaped = true;
        return false;
    }
    return true;
}

// Each round stops the run, reads what it printed, asks seen, then refills the pipe and lets it go
// on. seen gets the whole output so far, not just the new part.
bool stop_when(Run *r, const std::function<bool(const std::string &)> &seen)
{
    bool stopped = false;
    // One deadline for the whole call; new output does not move it.
    const time_t deadline = time(nullptr) + 60;
    while (r->out >= 0 && r->hold >= 0 && time(nullptr) <= deadline) {
        if (!stop_run(r))
            break;
        read_held_output(r);
        if (seen(r->output)) {
            stopped = true;
            break;
        }
        // Refilled while the run is still stopped and the pipe just emptied, so the filler fits
        // and the count below starts from a known number.
        ssize_t filled = fill_held_pipe(r);
        kill(r->pid, SIGCONT);
        /* Until it has printed more, or ended. */
        for (;;) {
            // Nobody reads during this wait, so the queue only grows: with 3840 bytes of filler,
            // 3841 or more queued means that the program printed something.
            int queued = 0;
            if (ioctl(r->out, FIONREAD, &queued) != 0 || queued > filled)
                break;
            int status = 0;
            if (waitpid(r->pid, &status, WNOHANG) == r->pid) {
                r->wait_status = status;
                r->reaped = true;
                break;
            }
            if (time(nullptr) > deadline)
                break;
            struct timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
        // The last output of an ended run is still collected, but seen is not asked again and the
        // answer is false.
        if (r->reaped) {
            read_held_output(r);
            break;
        }
    }
    // Closed on every way out, so that finish can see the end of the pipe once the program closes
    // its side.
    if (r->hold >= 0)
        close(r->hold);
    r->hold = -1;
    return stopped;
}

bool pump(Run *r, int wait_ms)
{
    struct pollfd p = {r->out, POLLIN, 0};
    // A timeout is not the end, so it answers true and the caller simply asks again.
    if (poll(&p, 1, wait_ms) <= 0)
        return true;
    char buffer[4096];
    ssize_t got = read(r->out, buffer, sizeof buffer);
    if (got > 0) {
        r->output.append(buffer, (size_t)got);
        return true;
    }
    // 0 bytes mean that all writers have closed the pipe. EAGAIN and EINTR only mean nothing yet;
    // other errors count as the end.
    return got < 0 && (errno == EAGAIN || errno == EINTR);
}

/* The process and the processes it started, as /proc shows them. */
static std::vector<pid_t> process_tree(pid_t pid)
{
    std::vector<pid_t> tree = {pid};
    // The vector grows while it is walked, which reaches grandchildren too; an index stays valid
    // when push_back moves the elements.
    for (size_t i = 0; i < tree.size(); i++) {
        const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task";
        std::error_code ec;
        // The kernel lists a child under the thread that started it, so every thread's list is
        // read. With ec, a process that is already gone yields no threads instead of an exception.
        for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
            std::istringstream children(read_text(task.path().string() + "/children"));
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
static void describe_stuck_run(pid_t pid)
{
    fprintf(stderr, "the run %d did not end in time; its processes' threads:\n", (int)pid);
    for (pid_t p : process_tree(pid)) {
        // grep keeps only thread headings and stack frames from the output of gdb.
        const std::string command = "gdb -p " + std::to_string(p) +
                                    " -batch -ex 'thread apply all bt' 2>&1 | "
                                    "grep -E '^(Thread|#)' >&2";
        fprintf(stderr, "process %d:\n", (int)p);
        (void)!system(command.c_str());
    }
}

void finish(Run *r, const std::string &stop_at,
            const std::function<void(const std::string &)> &meddle)
{
    if (r->out < 0)
        return;
    // The test's own writing end would keep the pipe open, and the loop below would run into its
    // deadline.
    if (r->hold >= 0) {
        close(r->hold);
        r->hold = -1;
    }
    const time_t deadline = time(nullptr) + 60;
    bool stopped = false;
    // The wait is kept short so that the deadline is checked even when the run prints nothing.
    while (pump(r, 100)) {
        // Searches all output so far, so a stop_at split between two reads is still found. stopped
        // keeps meddle from being called a second time.
        if (!stopped && !stop_at.empty() && r->output.find(stop_at) != std::string::npos) {
            stopped = true;
            kill(r->pid, SIGSTOP);
            int status = 0;
            waitpid(r->pid, &status, WUNTRACED);
            /* Everything printed before the stop is in the pipe now. */
            while (poll_ready(r->out) && pump(r, 0))
                ;
            if (meddle)
                meddle(r->output);
            kill(r->pid, SIGCONT);
        }
        // A reaped run's pid may already belong to another process, so it is never signalled here.
        if (time(nullptr) > deadline && !r->reaped) {
            describe_stuck_run(r->pid);
            kill(r->pid, SIGKILL);
            r->timed_out = true;
            break;
        }
    }
    close(r->out);
    if (!r->reaped)
        waitpid(r->pid, &r->wait_status, 0);
    r->exit_code =
        WIFEXITED(r->wait_status) ? WEXITSTATUS(r->wait_status) : 128 + WTERMSIG(r->wait_status);
}

bool have_tool(const char *name) { return run(std::string("command -v ") + name).status == 0; }

bool in_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

std::string missing_tools(std::initializer_list<const char *> tools)
{
    std::string missing;
    for (const char *tool : tools) {
        if (!have_tool(tool))
            missing += (missing.empty() ? "" : ", ") + std::string(tool);
    }
    return missing;
}

/* ---- WAV and packed files ----------------------------------------------------------------- */

/* Resize and copy: GCC 12 warns wrongly on vector::insert of a range. */
void append(Bytes &a, const Bytes &b) { put_bytes(a, b.data(), b.size()); }

// off is not checked: off + 4 must lie within b.
uint32_t le32(const Bytes &b, size_t off) { return get_le32(b.data() + off); }

uint16_t le16(const Bytes &b, size_t off) { return get_le16(b.data() + off); }

// Grows b first and then writes into the new end; 0x1234 is stored as 34 12.
void put16(Bytes &b, uint16_t v)
{
    b.resize(b.size() + 2);
    put_le16(b.data() + b.size() - 2, v);
}

void put32(Bytes &b, uint32_t v)
{
    b.resize(b.size() + 4);
    put_le32(b.data() + b.size() - 4, v);
}

// p must not point into b, because resize may move its storage. The check skips memcpy for an
// empty source, whose pointer may be null.
void put_bytes(Bytes &b, const void *p, size_t n)
{
    size_t at = b.size();
    b.resize(at + n);
    if (n)
        memcpy(b.data() + at, p, n);
}

void put_text(Bytes &b, const char *text) { put_bytes(b, text, strlen(text)); }

void put_id(Bytes &b, const char *id) { put_bytes(b, id, 4); }

// The size field counts the payload without the pad byte: 5 bytes of payload give a size of 5 and
// a chunk of 8 + 5 + 1 = 14 bytes.
Bytes chunk(const char *id, const Bytes &payload, bool pad)
{
    Bytes b;
    put_id(b, id);
    put32(b, (uint32_t)payload.size());
    append(b, payload);
    if (pad && (payload.size() & 1))
        b.push_back(0);
    return b;
}

Bytes pcm_fmt(uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes f;
    // Format tag 1 is integer PCM. For 2 channels, 44100 Hz and 16 bits the byte rate below is
    // 176400 and the frame size 4.
    put16(f, 1);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    put16(f, (uint16_t)(channels * bits / 8));
    put16(f, bits);
    return f;
}

Bytes riff(const std::vector<Bytes> &chunks, int64_t riff_size)
{
    Bytes body;
    put_id(body, "WAVE");
    for (const Bytes &c : chunks)
        append(body, c);
    Bytes b;
    put_id(b, "RIFF");
    // The size covers "WAVE" and the chunks but not the first 8 bytes. A given riff_size is stored
    // unchecked, so a test can build a file whose size is wrong.
    put32(b, riff_size < 0 ? (uint32_t)body.size() : (uint32_t)riff_size);
    append(b, body);
    return b;
}

Bytes list_info(const std::string &title)
{
    Bytes p;
    put_id(p, "INFO");
    Bytes name(title.begin(), title.end());
    // The text carries a terminating zero that counts in the size: "ab" gives an INAM size of 3,
    // then a pad byte.
    name.push_back(0);
    append(p, chunk("INAM", name));
    return chunk("LIST", p);
}

Bytes sine16(uint32_t rate, int channels, uint32_t frames, uint32_t lead_zero)
{
    Bytes b;
    // The seed is the same in each call, so equal arguments give equal bytes.
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            double t = (double)i / rate;
            double v = 0;
            // The time runs on through the silence, so the tones start at the phase of frame
            // lead_zero, not at zero.
            if (i >= lead_zero) {
                v = 0.4 * sin(2 * M_PI * (440.0 + 220.0 * c) * t) +
                    0.2 * sin(2 * M_PI * 1250.0 * t);
                seed = seed * 1103515245u + 12345u;
                v += ((seed >> 16) % 200 - 100) / 32768.0;
            }
            int s = (int)lrint(v * 32767);
            put16(b, (uint16_t)(int16_t)s);
        }
    }
    return b;
}

Bytes wave_header_block(const Bytes &fmt, const Bytes &extra_chunks)
{
    Bytes b;
    put_id(b, "WAVE");
    append(b, chunk("fmt ", fmt));
    append(b, extra_chunks);
    put_id(b, "data");
    return b;
}

// The two lengths are stored as given and not compared with the blocks, which lets a test build
// files that contradict themselves.
Bytes packed_file(const PackedFields &f, uint32_t header_length, uint32_t trailer_length,
                  const Bytes &header, const Bytes &trailer, const Bytes &stream,
                  const char magic[6])
{
    PackedHeaderFields fields = {f.stream_byte_rate, f.lead_keep,   f.tail_keep,
                                 f.target_length,    header_length, trailer_length};
    Bytes b(PACKED_HEADER_SIZE);
    write_packed_header(b.data(), &fields);
    // Comes after write_packed_header so that the caller's magic is the one that stands.
    memcpy(b.data(), magic, SKORV_MAGIC_SIZE);
    append(b, header);
    append(b, trailer);
    append(b, stream);
    return b;
}

// An empty trailer that is present stores length 0, which differs from the marker for an absent
// one.
Bytes packed_file(const PackedFields &fields, const Bytes &header, bool trailer_present,
                  const Bytes &trailer, const Bytes &stream)
{
    return packed_file(fields, (uint32_t)header.size(),
                       trailer_present ? (uint32_t)trailer.size() : TRAILER_ABSENT, header,
                       trailer_present ? trailer : Bytes(), stream);
}

std::string packed_header(unsigned header_length, unsigned trailer_length, const std::string &rest)
{
    PackedHeaderFields fields = {16000, 0, 0, 0, header_length, trailer_length};
    uint8_t bytes[PACKED_HEADER_SIZE];
    write_packed_header(bytes, &fields);
    // The size is passed explicitly because the header contains zero bytes, at which a plain C
    // string would end.
    return std::string((const char *)bytes, sizeof bytes) + rest;
}

bool tracing_works()
{
    // -1 means not asked yet; the answer is kept because each trial starts a shell and strace.
    static int works = -1;
    if (works < 0)
        works = run("strace -f -qq -o /dev/null true").status == 0;
    return works == 1;
}

static void add_files_below(const std::string &dir, const std::string &prefix,
                            std::map<std::string, Bytes> *files)
{
    for (const std::string &n : list_dir(dir)) {
        struct stat st;
        std::string path = dir + "/" + n;
        // lstat reports a link to a folder as a link, so it is not entered and a link back up
        // cannot cause endless recursion. Folders themselves get no entry, so an empty one leaves
        // no trace in the map.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            add_files_below(path, prefix + n + "/", files);
        else
            (*files)[prefix + n] = read_file(path);
    }
}

std::map<std::string, Bytes> files_below(const std::string &dir)
{
    std::map<std::string, Bytes> files;
    add_files_below(dir, "", &files);
    return files;
}

Bytes packed_stream(const Bytes &file, Bytes *front)
{
    PackedHeaderFields f;
    read_packed_header(file.data(), &f);
    // The absent marker is not a length and must not be added. With a header block of 44 bytes and
    // a trailer of 10, the stream starts at 30 + 44 + 10 = 84. file must reach at least that far.
    size_t audio = PACKED_HEADER_SIZE + (size_t)f.header_length +
                   (f.trailer_length == TRAILER_ABSENT ? 0 : f.trailer_length);
    front->assign(file.begin(), file.begin() + audio);
    return Bytes(file.begin() + audio, file.end());
}

std::vector<size_t> layer3_frame_offsets(const Bytes &s)
{
    std::vector<size_t> at;
    size_t p = 0;
    if (s.size() >= 10 && memcmp(s.data(), "ID3", 3) == 0)
        p = 10 + ((size_t)s[6] << 21 | (size_t)s[7] << 14 | (size_t)s[8] << 7 | s[9]);
    MpegHeader h;
    while (p + 4 <= s.size() && mpeg_parse_layer3_frame(s.data() + p, s.size() - p, &h) &&
           p + h.size <= s.size()) {
        at.push_back(p);
        p += h.size;
    }
    // The end position goes in as well, so n frames give n + 1 entries, neighbours differ by a
    // frame's size and the list is never empty.
    at.push_back(p);
    return at;
}

Bytes id3v2_tag(uint32_t body, unsigned seed)
{
    if (body == 0)
        return Bytes();
    // The size is split into 7-bit groups, so body must be below 2^28: 300 becomes 0 0 2 44.
    Bytes t = {'I',
               'D',
               '3',
               3,
               0,
               0,
               (uint8_t)((body >> 21) & 0x7F),
               (uint8_t)((body >> 14) & 0x7F),
               (uint8_t)((body >> 7) & 0x7F),
               (uint8_t)(body & 0x7F)};
    // The standard fixes this generator's sequence, so a seed gives the same tag with every
    // library.
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < body; i++)
        t.push_back((uint8_t)rng());
    return t;
}

} // namespace hxtest
