/* Worker processes (fork), the channels to them (a socket pair each), the contention routine,
 * and the processor count and environment. */
#include "win32_internal.h"
#include "descriptor_messages.h"
#include "processors.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace hx_win32;

/* ---- the workers this process made --------------------------------------------------------- */

/* The ids of the workers not waited for yet, for the ends of the process: exit and ExitProcess,
 * which may run in a signal handler, so the table is plain memory and every slot is taken and
 * given back with one atomic step. */
static const int kWorkerSlots = (int)MOST_JOBS;
static std::atomic<int> worker_pids[kWorkerSlots];
static pid_t slots_owner = 0; /* the process whose workers the table holds */

static int take_worker_slot(pid_t pid)
{
    for (int i = 0; i < kWorkerSlots; i++) {
        int expected = 0;
        if (worker_pids[i].compare_exchange_strong(expected, (int)pid))
            return i;
    }
    return -1;
}

static void give_worker_slot(pid_t pid)
{
    for (int i = 0; i < kWorkerSlots; i++) {
        int expected = (int)pid;
        if (worker_pids[i].compare_exchange_strong(expected, 0))
            return;
    }
}

void hx_win32::end_workers()
{
    if (slots_owner != getpid())
        return;
    for (auto &slot : worker_pids) {
        int pid = slot.load();
        if (pid > 0) {
            kill(pid, SIGTERM);
            kill(pid, SIGCONT);
        }
    }
    for (auto &slot : worker_pids) {
        int pid = slot.exchange(0);
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

/* The exit code of a wait status: a signal N ends a process with 128 + N, as shells report it. */
static DWORD exit_code_of(int status)
{
    if (WIFEXITED(status))
        return (DWORD)WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128u + (DWORD)WTERMSIG(status);
    return 1;
}

/* Waits for the worker's end (with hang, else only if it has ended); true once it has. */
static bool reap(Object *o, bool hang)
{
    if (o->ended)
        return true;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(o->pid, &status, hang ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return false;
    /* A pid that is not a child any more was waited for by the end of the process. */
    o->ended = true;
    o->exit_code = got < 0 ? 1 : o->terminated ? o->exit_code : exit_code_of(status);
    give_worker_slot(o->pid);
    return true;
}

/* The table belongs to the process that uses it: a process made by fork starts with none. */
static void own_worker_slots()
{
    if (slots_owner == getpid())
        return;
    for (auto &slot : worker_pids)
        slot.store(0);
    slots_owner = getpid();
}

/* In a new worker, with every signal blocked: the handlers of its maker are not its own (it
 * starts with each signal's default action, as a new program would), it ends when its maker
 * does, and it has no workers of its own yet. SIGTERM, by which it is terminated, takes its
 * default action even where the maker was started with it blocked or ignored: a worker that
 * could not be ended would keep its maker waiting for ever. */
static void start_worker_life(pid_t maker, const sigset_t *mask)
{
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction old;
        if (sigaction(signal_number, nullptr, &old) != 0)
            continue;
        bool handled =
            (old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (handled)
            signal(signal_number, SIG_DFL);
    }
    signal(SIGTERM, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    own_worker_slots();
    sigset_t own = *mask;
    sigdelset(&own, SIGTERM);
    sigprocmask(SIG_SETMASK, &own, nullptr);
    if (getppid() != maker)
        raise(SIGTERM);
}

/* A process started with SIGCHLD ignored has its children reaped by the system, and could not
 * learn how a worker ended: the default action keeps them to be waited for. */
static void keep_children_to_wait_for()
{
    struct sigaction child;
    if (sigaction(SIGCHLD, nullptr, &child) == 0 &&
        (child.sa_handler == SIG_IGN || (child.sa_flags & SA_NOCLDWAIT)))
        signal(SIGCHLD, SIG_DFL);
}

extern "C" HANDLE CreateWorkerProcess(LPWORKER_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      HANDLE *lphChannel)
{
    if (lphChannel)
        *lphChannel = nullptr;
    if (!lpStartAddress || !lphChannel)
        return fail<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    static std::once_flag once;
    std::call_once(once, [] { atexit(end_workers); });
    keep_children_to_wait_for();
    own_worker_slots();

    int ends[2];
    if (open_message_pair(ends, 0) != 0)
        return fail<HANDLE>(nullptr, (DWORD)errno);
    Object *process = new_object(Kind::Process);
    Object *channel = new_object(Kind::Channel);
    if (!process || !channel) {
        close(ends[0]);
        close(ends[1]);
        if (process)
            CloseHandle(process);
        if (channel)
            CloseHandle(channel);
        return fail<HANDLE>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    }
    channel->fd = ends[0];
    end_reading_ahead();
    /* Output still buffered would be written twice, once by each process. */
    fflush(nullptr);
    const pid_t maker = getpid();
    sigset_t all, mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &mask);
    hold_registry();
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        channel->fd = ends[1];
        forget_objects_in_worker(channel);
        release_registry();
        start_worker_life(maker, &mask);
        DWORD code = lpStartAddress(channel, lpParameter);
        ExitProcess(code);
    }
    release_registry();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close(ends[1]);
    if (pid < 0 || take_worker_slot(pid) < 0) {
        DWORD err = pid < 0 ? (DWORD)errno : ERROR_NOT_ENOUGH_MEMORY;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        CloseHandle(channel);
        CloseHandle(process);
        return fail<HANDLE>(nullptr, err);
    }
    process->pid = (int)pid;
    process->exit_code = STILL_ACTIVE;
    channel->pid = (int)pid;
    /* From now on files may change that this process did not change itself. */
    count_change();
    *lphChannel = channel;
    set_error(0);
    return process;
}

extern "C" BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    Object *o = lookup(hProcess, Kind::Process);
    if (!o)
        return FALSE;
    if (o->ended)
        return TRUE;
    o->terminated = true;
    o->exit_code = uExitCode;
    kill(o->pid, SIGTERM);
    kill(o->pid, SIGCONT);
    return TRUE;
}

DWORD hx_win32::wait_for_worker(Object *o, DWORD dwMilliseconds)
{
    if (dwMilliseconds == INFINITE)
        return reap(o, true) ? WAIT_OBJECT_0 : WAIT_FAILED;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (reap(o, false))
            return WAIT_OBJECT_0;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long waited =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= (long long)dwMilliseconds)
            return WAIT_TIMEOUT;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

extern "C" BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    Object *o = lookup(hProcess, Kind::Process);
    if (!o || !lpExitCode)
        return o ? fail(FALSE, ERROR_INVALID_PARAMETER) : FALSE;
    *lpExitCode = reap(o, false) ? o->exit_code : STILL_ACTIVE;
    return TRUE;
}

/* ---- channels -------------------------------------------------------------------------- */

/* Whether the process is stopped (by SIGSTOP, SIGTSTP and the like), as /proc tells it: it
 * answers nothing until someone lets it go on. A process being traced is not counted. */
static bool process_stopped(int pid)
{
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    /* "pid (name) S ...": the name may hold anything, the state follows its last ')'. */
    const char *close_paren = strrchr(text, ')');
    return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'T';
}

/* Waits until the channel can be read (or written, with out), for as long as it takes; false
 * when the worker at its other end is found stopped meanwhile, so that no one waits for it for
 * ever. The look is made every so often while nothing comes: what is decided is the worker's
 * state, never how long it took, so a slow machine waits as long as it needs. Only the maker's
 * side of a channel knows its worker. */
static bool wait_for_channel(Object *o, bool out)
{
    if (o->pid <= 0)
        return true;
    for (;;) {
        struct pollfd p = {o->fd, (short)(out ? POLLOUT : POLLIN), 0};
        int n = poll(&p, 1, 100);
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
        if (n == 0 && process_stopped(o->pid))
            return false;
    }
}

BOOL hx_win32::read_channel(Object *o, void *buffer, DWORD count, DWORD *done_out)
{
    if (!buffer && count)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    char *p = static_cast<char *>(buffer);
    DWORD done = 0;
    while (done < count) {
        if (!wait_for_channel(o, false)) {
            if (done_out)
                *done_out = done;
            return fail(FALSE, ERROR_BROKEN_PIPE);
        }
        ssize_t n = read(o->fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != ECONNRESET) {
            if (done_out)
                *done_out = done;
            return fail(FALSE, (DWORD)errno);
        }
        if (n <= 0)
            break; /* the other end has closed */
        done += (DWORD)n;
    }
    /* What a worker says may be that it changed files. */
    count_change();
    if (done_out)
        *done_out = done;
    return TRUE;
}

BOOL hx_win32::write_channel(Object *o, const void *buffer, DWORD count, DWORD *done_out)
{
    if (!buffer && count)
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    const char *p = static_cast<const char *>(buffer);
    DWORD done = 0;
    while (done < count) {
        if (!wait_for_channel(o, true)) {
            if (done_out)
                *done_out = done;
            return fail(FALSE, ERROR_BROKEN_PIPE);
        }
        /* A closed other end fails the write; it raises no SIGPIPE. */
        ssize_t n = send(o->fd, p + done, count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (done_out)
                *done_out = done;
            return fail(FALSE,
                        errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE : (DWORD)errno);
        }
        done += (DWORD)n;
    }
    if (done_out)
        *done_out = done;
    return TRUE;
}

extern "C" BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID, DWORD, LPDWORD lpBytesRead,
                              LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage)
{
    if (lpBytesRead)
        *lpBytesRead = 0;
    if (lpBytesLeftThisMessage)
        *lpBytesLeftThisMessage = 0;
    if (lpTotalBytesAvail)
        *lpTotalBytesAvail = 0;
    Object *o = lookup(hNamedPipe, Kind::Channel);
    if (!o)
        return FALSE;
    int available = 0;
    if (ioctl(o->fd, FIONREAD, &available) != 0)
        return fail(FALSE, (DWORD)errno);
    if (available == 0) {
        struct pollfd p = {o->fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)))
            return fail(FALSE, ERROR_BROKEN_PIPE);
    }
    if (lpTotalBytesAvail)
        *lpTotalBytesAvail = (DWORD)available;
    return TRUE;
}

/* ---- handles that move between processes --------------------------------------------------- */

/* What travels with the descriptors of a handle sent over a channel. */
struct SentHandle {
    uint32_t magic;
    uint32_t access;
    uint8_t sequential, scratch, unnamed, has_folder;
    char stand_in[32]; /* the stand-in's name, or empty */
};
static const uint32_t kSentHandleMagic = 0x48584844u; /* "HXHD" */

extern "C" BOOL SendHandle(HANDLE hChannel, HANDLE hFile)
{
    Object *channel = lookup(hChannel, Kind::Channel);
    if (!channel)
        return FALSE;
    Object *o = lookup(hFile, Kind::File);
    if (!o)
        return FALSE;
    SentHandle sent;
    memset(&sent, 0, sizeof sent);
    sent.magic = kSentHandleMagic;
    sent.access = o->access;
    sent.sequential = o->sequential;
    sent.scratch = o->scratch;
    sent.unnamed = o->unnamed;
    sent.has_folder = o->folder_fd >= 0;
    if (const char *name = stand_in_name(o))
        snprintf(sent.stand_in, sizeof sent.stand_in, "%s", name);
    int fds[2] = {o->fd, o->folder_fd};
    ssize_t n =
        send_with_descriptors(channel->fd, &sent, sizeof sent, fds, sent.has_folder ? 2 : 1);
    if (n != (ssize_t)sizeof sent)
        return fail(FALSE, n < 0 && errno != EPIPE ? (DWORD)errno : ERROR_BROKEN_PIPE);
    /* The other process has the file now: this handle goes without taking it along. */
    forget_stand_in(o);
    o->unnamed = false;
    CloseHandle(o);
    return TRUE;
}

extern "C" HANDLE ReceiveHandle(HANDLE hChannel)
{
    Object *channel = lookup(hChannel, Kind::Channel);
    if (!channel)
        return nullptr;
    SentHandle sent;
    int fds[MESSAGE_DESCRIPTORS_MAX] = {-1, -1};
    if (!wait_for_channel(channel, false))
        return fail<HANDLE>(nullptr, ERROR_BROKEN_PIPE);
    int nfds = 0;
    ssize_t n = receive_with_descriptors(channel->fd, &sent, sizeof sent, 1, fds, &nfds);
    bool whole = n == (ssize_t)sizeof sent && sent.magic == kSentHandleMagic && nfds >= 1 &&
                 nfds == (sent.has_folder ? 2 : 1);
    Object *o = whole ? new_object(Kind::File) : nullptr;
    if (!o) {
        for (int i = 0; i < nfds; i++)
            close(fds[i]);
        return fail<HANDLE>(nullptr, n < 0 ? (DWORD)errno : ERROR_BROKEN_PIPE);
    }
    o->fd = fds[0];
    o->folder_fd = sent.has_folder ? fds[1] : -1;
    o->access = sent.access;
    o->sequential = sent.sequential;
    o->scratch = sent.scratch;
    o->unnamed = sent.unnamed;
    sent.stand_in[sizeof sent.stand_in - 1] = '\0';
    if (sent.stand_in[0])
        adopt_stand_in(o, sent.stand_in);
    count_change();
    return o;
}

/* ---- contention ------------------------------------------------------------------------ */

static std::atomic<LPCONTENTION_ROUTINE> contention_routine{nullptr};

extern "C" void SetContentionRoutine(LPCONTENTION_ROUTINE lpRoutine)
{
    contention_routine.store(lpRoutine);
}

bool hx_win32::retry_after_contention(DWORD err)
{
    if (err != ENOSPC && err != EDQUOT && err != ERROR_SHARING_VIOLATION)
        return false;
    LPCONTENTION_ROUTINE routine = contention_routine.load(std::memory_order_relaxed);
    return routine && routine(err);
}

/* ---- system information and environment ------------------------------------------------ */

extern "C" DWORD GetActiveProcessorCount(WORD) { return usable_processors(); }

extern "C" BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue)
{
    if (!lpName || !*lpName || strchr(lpName, '='))
        return fail(FALSE, ERROR_INVALID_PARAMETER);
    int r = lpValue ? setenv(lpName, lpValue, 1) : unsetenv(lpName);
    return r == 0 ? TRUE : fail(FALSE, (DWORD)errno);
}

extern "C" DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
    const char *value = lpName ? getenv(lpName) : nullptr;
    if (!value)
        return fail<DWORD>(0, ERROR_FILE_NOT_FOUND);
    size_t n = strlen(value);
    if (!lpBuffer || n + 1 > nSize)
        return (DWORD)(n + 1);
    memcpy(lpBuffer, value, n + 1);
    return (DWORD)n;
}
