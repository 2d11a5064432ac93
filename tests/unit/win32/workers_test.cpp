#include "needs.h"
#include "win32.h"
#include "win32_test_dir.h"
#include "win32_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Workers = TempDirTest;

int copied_value = 1;

/* Reads a byte count and that many bytes, answers them upper-cased with the value it found in
 * its copy of memory and the environment, and ends with the count as its exit code. */
DWORD echo_upper(HANDLE channel, LPVOID parameter)
{
    DWORD n = 0, got = 0;
    if (!ReadFile(channel, &n, sizeof n, &got, nullptr) || got != sizeof n || n > 64)
        return 200;
    char text[64];
    if (!ReadFile(channel, text, n, &got, nullptr) || got != n)
        return 201;
    for (DWORD i = 0; i < n; i++)
        text[i] = (char)toupper((unsigned char)text[i]);
    char variable[16] = "";
    GetEnvironmentVariableA("HX_WORKER_TEST", variable, sizeof variable);
    std::string answer = std::string(text, n) + "/" + std::to_string(copied_value) + "/" +
                         variable + "/" + static_cast<const char *>(parameter);
    copied_value = 99; /* the maker's copy stays as it was */
    DWORD length = (DWORD)answer.size();
    WriteFile(channel, &length, sizeof length, &got, nullptr);
    WriteFile(channel, answer.data(), length, &got, nullptr);
    return n;
}

DWORD wait_for_end_of_channel(HANDLE channel, LPVOID)
{
    char byte;
    DWORD got = 0;
    ReadFile(channel, &byte, 1, &got, nullptr);
    return got == 0 ? 7 : 8;
}

DWORD end_at_once(HANDLE, LPVOID) { return 3; }

DWORD sleep_long(HANDLE, LPVOID)
{
    Sleep(60000);
    return 0;
}

/* Says so on its channel, then stops itself. */
DWORD stop_self(HANDLE channel, LPVOID)
{
    DWORD done = 0;
    WriteFile(channel, "s", 1, &done, nullptr);
    raise(SIGSTOP);
    Sleep(60000);
    return 0;
}

DWORD crash(HANDLE, LPVOID)
{
    raise(SIGSEGV);
    return 0;
}

std::vector<std::string> list_dir(const char *folder)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

HANDLE open_alone(const char *name)
{
    return CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

/* True when nothing more comes from fd within a few seconds' wait: every writer has closed. */
bool closes_within(int fd, int milliseconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0)
        return false;
    char byte;
    return read(fd, &byte, 1) == 0;
}

TEST_F(Workers, AWorkerRunsItsRoutineOnACopyOfTheProcessAndTalksOverItsChannel)
{
    copied_value = 41;
    ASSERT_TRUE(SetEnvironmentVariableA("HX_WORKER_TEST", "inherited"));
    HANDLE channel = nullptr;
    HANDLE worker = CreateWorkerProcess(echo_upper, (LPVOID) "param", &channel);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(channel, nullptr);
    copied_value = 42; /* after the copy: the worker does not see it */

    DWORD n = 5, done = 0;
    ASSERT_TRUE(WriteFile(channel, &n, sizeof n, &done, nullptr));
    ASSERT_TRUE(WriteFile(channel, "hello", 5, &done, nullptr));
    DWORD length = 0;
    ASSERT_TRUE(ReadFile(channel, &length, sizeof length, &done, nullptr));
    ASSERT_EQ(sizeof length, done);
    char answer[128] = {};
    ASSERT_TRUE(ReadFile(channel, answer, length, &done, nullptr));
    EXPECT_EQ("HELLO/41/inherited/param", std::string(answer, done));

    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, INFINITE));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(worker, &code));
    EXPECT_EQ(5u, code);
    EXPECT_EQ(42, copied_value);
    /* Its end of the channel is closed: reading ends, available bytes are none, writing
     * fails without a SIGPIPE. */
    char byte;
    ASSERT_TRUE(ReadFile(channel, &byte, 1, &done, nullptr));
    EXPECT_EQ(0u, done);
    DWORD available = 1;
    EXPECT_FALSE(PeekNamedPipe(channel, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
    EXPECT_FALSE(WriteFile(channel, "x", 1, &done, nullptr));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
    EXPECT_TRUE(CloseHandle(channel));
    EXPECT_TRUE(CloseHandle(worker));
    SetEnvironmentVariableA("HX_WORKER_TEST", nullptr);
}

TEST_F(Workers, PeekTellsWhatCanBeReadWithoutWaiting)
{
    copied_value = 1;
    HANDLE channel = nullptr;
    HANDLE worker = CreateWorkerProcess(echo_upper, (LPVOID) "p", &channel);
    ASSERT_NE(worker, nullptr);
    DWORD available = 9, done = 0;
    ASSERT_TRUE(PeekNamedPipe(channel, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(0u, available);
    DWORD n = 2;
    WriteFile(channel, &n, sizeof n, &done, nullptr);
    WriteFile(channel, "ab", 2, &done, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, INFINITE));
    ASSERT_TRUE(PeekNamedPipe(channel, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(sizeof(DWORD) + strlen("AB/1//p"), available) << "the answer waits, unread";
    CloseHandle(channel);
    CloseHandle(worker);
}

/* Waits until one of this process's children is stopped, as /proc shows it; false when none
 * is within ten seconds. */
bool a_child_is_stopped()
{
    const time_t deadline = time(nullptr) + 10;
    while (time(nullptr) <= deadline) {
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::istringstream children(hxtest::read_text(task.path() / "children"));
            long child;
            while (children >> child) {
                /* "pid (name) state ...": the state follows the name's closing parenthesis. */
                const std::string stat =
                    hxtest::read_text("/proc/" + std::to_string(child) + "/stat");
                size_t close = stat.rfind(')');
                if (close != std::string::npos && stat.compare(close, 3, ") T") == 0)
                    return true;
            }
        }
        sched_yield();
    }
    return false;
}

TEST_F(Workers, ExitCodesOfEndedAndTerminatedWorkers)
{
    HANDLE channel = nullptr;
    HANDLE quick = CreateWorkerProcess(end_at_once, nullptr, &channel);
    ASSERT_NE(quick, nullptr);
    CloseHandle(channel);
    HANDLE crashing = CreateWorkerProcess(crash, nullptr, &channel);
    ASSERT_NE(crashing, nullptr);
    CloseHandle(channel);
    HANDLE sleeping = CreateWorkerProcess(sleep_long, nullptr, &channel);
    ASSERT_NE(sleeping, nullptr);
    CloseHandle(channel);
    HANDLE stopped = CreateWorkerProcess(stop_self, nullptr, &channel);
    ASSERT_NE(stopped, nullptr);
    char said = 0;
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(channel, &said, 1, &done, nullptr));
    ASSERT_EQ('s', said);
    ASSERT_TRUE(a_child_is_stopped()) << "the worker did not stop itself";
    CloseHandle(channel);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(sleeping, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(sleeping, 20));

    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(quick, INFINITE));
    ASSERT_TRUE(GetExitCodeProcess(quick, &code));
    EXPECT_EQ(3u, code);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(crashing, INFINITE));
    ASSERT_TRUE(GetExitCodeProcess(crashing, &code));
    EXPECT_EQ(128u + SIGSEGV, code);

    ASSERT_TRUE(TerminateProcess(sleeping, 77));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sleeping, 10000));
    ASSERT_TRUE(GetExitCodeProcess(sleeping, &code));
    EXPECT_EQ(77u, code);
    /* A stopped worker is let go on, so that it can end. */
    ASSERT_TRUE(TerminateProcess(stopped, 78));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stopped, 10000));
    ASSERT_TRUE(GetExitCodeProcess(stopped, &code));
    EXPECT_EQ(78u, code);
    for (HANDLE h : {quick, crashing, sleeping, stopped})
        EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(quick, 0)) << "a closed handle is refused";
}

/* A maker started with SIGTERM blocked and SIGCHLD ignored, as some harnesses start programs,
 * still ends its workers and learns how they ended. */
TEST_F(Workers, WorkersEndAndAreWaitedForWhateverSignalStateTheMakerInherited)
{
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &term, &old_mask));
    struct sigaction ignore = {}, old_child;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &old_child));

    HANDLE channel = nullptr;
    HANDLE sleeping = CreateWorkerProcess(sleep_long, nullptr, &channel);
    ASSERT_NE(sleeping, nullptr);
    CloseHandle(channel);
    HANDLE quick = CreateWorkerProcess(end_at_once, nullptr, &channel);
    ASSERT_NE(quick, nullptr);
    CloseHandle(channel);

    DWORD code = 0;
    ASSERT_TRUE(TerminateProcess(sleeping, 77));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sleeping, 10000));
    ASSERT_TRUE(GetExitCodeProcess(sleeping, &code));
    EXPECT_EQ(77u, code);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(quick, 10000));
    ASSERT_TRUE(GetExitCodeProcess(quick, &code));
    EXPECT_EQ(3u, code);
    for (HANDLE h : {sleeping, quick})
        CloseHandle(h);
    sigaction(SIGCHLD, &old_child, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

/* A later worker does not keep an earlier one's channel open: the maker sees the first one's
 * end although the second one lives. */
TEST_F(Workers, EachChannelClosesWithItsOwnWorker)
{
    HANDLE first_channel = nullptr, second_channel = nullptr;
    HANDLE first = CreateWorkerProcess(wait_for_end_of_channel, nullptr, &first_channel);
    ASSERT_NE(first, nullptr);
    HANDLE second = CreateWorkerProcess(sleep_long, nullptr, &second_channel);
    ASSERT_NE(second, nullptr);
    /* Closing the maker's end of the first channel ends the first worker's read. */
    ASSERT_TRUE(CloseHandle(first_channel));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 10000))
        << "the second worker kept the first channel open";
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(first, &code));
    EXPECT_EQ(7u, code);
    TerminateProcess(second, 0);
    WaitForSingleObject(second, INFINITE);
    CloseHandle(second_channel);
    CloseHandle(first);
    CloseHandle(second);
}

/* Runs body in a process of its own that ends as body says; the write end of a pipe stays open
 * in it and in every worker it makes. Returns the read end; the process's wait status goes to
 * *status. */
template <typename Body> int in_own_process(Body body, int *status)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body();
        _exit(0);
    }
    close(fds[1]);
    waitpid(pid, status, 0);
    return fds[0];
}

DWORD sleep_holding_nothing(HANDLE, LPVOID)
{
    Sleep(60000);
    return 0;
}

/* The ends of a maker: exit ends and waits for its workers; a maker killed outright takes them
 * with it, so none goes on alone. */
TEST_F(Workers, WorkersEndWithTheirMaker)
{
    int status = 0;
    int out = in_own_process(
        [] {
            HANDLE channel = nullptr;
            if (CreateWorkerProcess(sleep_holding_nothing, nullptr, &channel) != nullptr)
                exit(0);
        },
        &status);
    ASSERT_GE(out, 0);
    /* exit() returned only after the worker was gone: the pipe is closed at once. */
    EXPECT_TRUE(closes_within(out, 0)) << "a worker outlived its maker's exit";
    close(out);

    out = in_own_process(
        [] {
            HANDLE channel = nullptr;
            if (CreateWorkerProcess(sleep_holding_nothing, nullptr, &channel) != nullptr)
                raise(SIGKILL);
        },
        &status);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(closes_within(out, 5000)) << "a worker outlived its killed maker";
    close(out);

    out = in_own_process(
        [] {
            HANDLE channel = nullptr;
            if (CreateWorkerProcess(sleep_holding_nothing, nullptr, &channel) != nullptr)
                ExitProcess(4);
        },
        &status);
    ASSERT_GE(out, 0);
    EXPECT_EQ(4, WEXITSTATUS(status));
    EXPECT_TRUE(closes_within(out, 0)) << "a worker outlived ExitProcess";
    close(out);
}

/* ---- handles that move -------------------------------------------------------------------- */

/* Makes an unnamed file "made/wav" with three bytes and opens "source" alone, sends both, and
 * waits for the channel to close. */
DWORD send_two_handles(HANDLE channel, LPVOID)
{
    HANDLE wav = CreateFileA("made/wav", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    HANDLE source = CreateFileA("source", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD done = 0;
    if (wav == INVALID_HANDLE_VALUE || source == INVALID_HANDLE_VALUE ||
        !WriteFile(wav, "abc", 3, &done, nullptr))
        return 1;
    if (!SendHandle(channel, wav) || !SendHandle(channel, source))
        return 2;
    /* Sent handles are closed here. */
    if (CloseHandle(wav) || CloseHandle(source))
        return 3;
    char byte;
    ReadFile(channel, &byte, 1, &done, nullptr);
    return 0;
}

/* An unnamed file and a held file sent by a worker: the maker publishes the one by its handle
 * and holds the other alone, after the worker has ended too; an unnamed file received and
 * closed unpublished goes, as a stand-in (on file systems without unnamed files) does. */
TEST_F(Workers, HandlesMoveWithTheFileTheirLocksAndTheRightToPublish)
{
    for (int stand_ins : {0, 1}) {
        SCOPED_TRACE(stand_ins ? "stand-ins" : "unnamed files");
        win32_refuse_unnamed_files(stand_ins);
        std::filesystem::remove_all("made");
        ASSERT_EQ(0, mkdir("made", 0755));
        put("source", "held");
        for (bool publish : {true, false}) {
            HANDLE channel = nullptr;
            HANDLE worker = CreateWorkerProcess(send_two_handles, nullptr, &channel);
            ASSERT_NE(worker, nullptr);
            HANDLE wav = ReceiveHandle(channel);
            HANDLE source = ReceiveHandle(channel);
            ASSERT_NE(nullptr, wav);
            ASSERT_NE(nullptr, source);
            CloseHandle(channel);
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, INFINITE));
            DWORD code = 9;
            GetExitCodeProcess(worker, &code);
            EXPECT_EQ(0u, code);
            CloseHandle(worker);

            EXPECT_EQ(INVALID_HANDLE_VALUE, open_alone("source")) << "the lock came along";
            EXPECT_EQ(stand_ins ? 1u : 0u, list_dir("made").size())
                << "the worker's end left the file as it was";
            if (publish) {
                ASSERT_TRUE(MoveFileByHandleA(wav, "song.wav", MOVEFILE_WRITE_THROUGH));
                EXPECT_EQ("abc", get("made/song.wav"));
            }
            EXPECT_TRUE(CloseHandle(wav));
            EXPECT_TRUE(CloseHandle(source));
            HANDLE again = open_alone("source");
            EXPECT_NE(INVALID_HANDLE_VALUE, again) << "closing the handle gave the file up";
            CloseHandle(again);
            std::vector<std::string> expected;
            if (publish)
                expected.push_back("song.wav");
            EXPECT_EQ(expected, list_dir("made")) << "an unpublished file left something";
            std::filesystem::remove("made/song.wav");
        }
    }
    win32_refuse_unnamed_files(0);
}

/* Makes a stand-in "made/wav", sends it, and waits for the channel to close. Ended by SIGTERM,
 * it ends through ExitProcess, as the program's workers do. */
DWORD send_a_stand_in(HANDLE channel, LPVOID)
{
    signal(SIGTERM, [](int) { ExitProcess(128 + SIGTERM); });
    HANDLE wav = CreateFileA("made/wav", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD done = 0;
    if (wav == INVALID_HANDLE_VALUE || !WriteFile(wav, "abc", 3, &done, nullptr) ||
        !SendHandle(channel, wav))
        return 1;
    char byte;
    ReadFile(channel, &byte, 1, &done, nullptr);
    return 0;
}

/* A stand-in on its way from a worker to its maker is removed by whichever of the two ends
 * first: a maker that ends (an interrupt, say) before it has taken the handle leaves no name
 * behind; one that has taken it keeps it, whatever becomes of the worker. */
TEST_F(Workers, AStandInOnItsWayToTheMakerIsNeverLeftBehind)
{
    win32_refuse_unnamed_files(1);
    for (bool received : {false, true}) {
        SCOPED_TRACE(received ? "taken over" : "still on its way");
        std::filesystem::remove_all("made");
        ASSERT_EQ(0, mkdir("made", 0755));
        pid_t maker = fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            HANDLE channel = nullptr;
            HANDLE worker = CreateWorkerProcess(send_a_stand_in, nullptr, &channel);
            if (worker == nullptr)
                _exit(2);
            /* Until the sent message waits on the channel (the worker made its stand-in and
             * sent it); a worker that fails first ends the channel. */
            DWORD waiting = 0;
            while (waiting == 0) {
                if (!PeekNamedPipe(channel, nullptr, 0, nullptr, &waiting, nullptr))
                    _exit(2);
                if (waiting == 0)
                    sched_yield();
            }
            if (!received)
                ExitProcess(3);
            HANDLE wav = ReceiveHandle(channel);
            if (wav == nullptr)
                _exit(4);
            TerminateProcess(worker, 1);
            WaitForSingleObject(worker, INFINITE);
            int left = (int)list_dir("made").size();
            bool named = MoveFileByHandleA(wav, "song.wav", MOVEFILE_WRITE_THROUGH);
            _exit(left == 1 && named ? 5 : 6);
        }
        int status = 0;
        ASSERT_EQ(maker, waitpid(maker, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        if (!received) {
            EXPECT_EQ(3, WEXITSTATUS(status));
            EXPECT_EQ(std::vector<std::string>{}, list_dir("made"));
        } else {
            EXPECT_EQ(5, WEXITSTATUS(status));
            EXPECT_EQ(std::vector<std::string>{"song.wav"}, list_dir("made"));
        }
    }
    win32_refuse_unnamed_files(0);
}

/* ---- contention ------------------------------------------------------------------------ */

/* What the routine can free, one handle a call, and what it was asked about. */
HANDLE holders[2] = {nullptr, nullptr};
int contention_calls = 0;
DWORD contention_errors[4] = {};

BOOL free_a_holder(DWORD error)
{
    if (contention_calls < 4)
        contention_errors[contention_calls] = error;
    contention_calls++;
    for (HANDLE &h : holders) {
        if (h != nullptr) {
            CloseHandle(h);
            h = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}

HANDLE make_unnamed(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                       nullptr);
}

TEST_F(Workers, AFileHeldByAnotherIsAskedAboutBeforeTheOpenFails)
{
    put("song.mp3", "bytes");
    holders[0] = open_alone("song.mp3");
    ASSERT_NE(INVALID_HANDLE_VALUE, holders[0]);

    EXPECT_EQ(INVALID_HANDLE_VALUE, open_alone("song.mp3")) << "no routine: it fails at once";
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());

    SetContentionRoutine(free_a_holder);
    contention_calls = 0;
    HANDLE h = open_alone("song.mp3");
    EXPECT_NE(INVALID_HANDLE_VALUE, h) << "the routine freed the file, the open tried again";
    EXPECT_EQ(1, contention_calls);
    EXPECT_EQ(ERROR_SHARING_VIOLATION, contention_errors[0]);

    /* Held again, by h: the routine has nothing to free and the open fails. */
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_alone("song.mp3"));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_EQ(2, contention_calls);
    /* Failures of other kinds are not asked about. */
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_alone("missing.mp3"));
    EXPECT_EQ(2, contention_calls);
    SetContentionRoutine(nullptr);
    CloseHandle(h);
}

/* A full file system: the making of a file and a write ask before they fail, and go on once the
 * routine has made room; once it has none to make, they fail as before. Needs a tmpfs of its own
 * (root). */
TEST_F(Workers, AFullFileSystemIsAskedAboutBeforeAWriteFails)
{
    ASSERT_EQ(0, mkdir("disk", 0755));
    /* Three inodes: the root and two holders. */
    if (mount("tmpfs", "disk", "tmpfs", 0, "size=256k,nr_inodes=3") != 0)
        HX_SKIP_OR_FAIL("cannot mount a tmpfs here (" + std::string(strerror(errno)) + ")");
    struct Unmount {
        ~Unmount() { umount2("disk", MNT_DETACH); }
    } unmount;

    /* The first holder takes the last inode, the second all the room. */
    holders[1] = make_unnamed("disk/filler");
    ASSERT_NE(INVALID_HANDLE_VALUE, holders[1]);
    std::string block(4096, 'f');
    DWORD done = 0;
    while (WriteFile(holders[1], block.data(), (DWORD)block.size(), &done, nullptr)) {
    }
    holders[0] = make_unnamed("disk/empty");
    ASSERT_NE(INVALID_HANDLE_VALUE, holders[0]);

    SetContentionRoutine(free_a_holder);
    contention_calls = 0;
    HANDLE wav = make_unnamed("disk/a.wav");
    ASSERT_NE(INVALID_HANDLE_VALUE, wav) << "the routine freed an inode, the call tried again";
    std::string audio(100000, 'a');
    EXPECT_TRUE(WriteFile(wav, audio.data(), (DWORD)audio.size(), &done, nullptr));
    EXPECT_EQ(audio.size(), done);
    ASSERT_EQ(2, contention_calls);
    EXPECT_EQ((DWORD)ENOSPC, contention_errors[0]);
    EXPECT_EQ((DWORD)ENOSPC, contention_errors[1]);

    std::string more(400000, 'b');
    EXPECT_FALSE(WriteFile(wav, more.data(), (DWORD)more.size(), &done, nullptr));
    EXPECT_EQ((DWORD)ENOSPC, GetLastError());
    EXPECT_EQ(3, contention_calls);
    SetContentionRoutine(nullptr);
    CloseHandle(wav);
}

} // namespace
