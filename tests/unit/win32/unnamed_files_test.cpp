/* Files made without a name and published by handle, their named stand-ins where the file system
 * has no unnamed files, templates, file times, and the share locks that keep one run per file. */
#include "win32.h"
#include "win32_test_dir.h"
#include "win32_testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

using UnnamedFiles = TempDirTest;

const DWORD kUnnamed = FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_SEQUENTIAL_SCAN;

HANDLE make_unnamed(const char *name, HANDLE template_file = nullptr, DWORD extra = 0)
{
    return CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, kUnnamed | extra,
                       template_file);
}

bool write_text(HANDLE h, const std::string &text)
{
    DWORD n = 0;
    return WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr) && n == text.size();
}

/* Every name in the folder, as readdir sees it (no stand-in is hidden or cleaned here). */
std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> out;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

bool write_file_text(const char *name, const std::string &text)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return fd >= 0 && close(fd) == 0 && ok;
}

bool is_stand_in(const std::string &name)
{
    return name.size() == 24 && name.compare(0, 4, ".~hx") == 0 && name.compare(20, 4, ".tmp") == 0;
}

/* Both ways of making an unnamed file: the file system's own, and the named stand-in. */
class BothKinds : public UnnamedFiles, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        UnnamedFiles::SetUp();
        win32_refuse_unnamed_files(GetParam());
    }
    void TearDown() override
    {
        win32_testing_reset();
        UnnamedFiles::TearDown();
    }
};
INSTANTIATE_TEST_SUITE_P(Unnamed, BothKinds, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? std::string("StandIn") : std::string("TmpFile");
                         });

/* Nothing has the name until the file is published; closing an unpublished file leaves the
 * folder as it was; publishing replaces the name as a whole, never writing through a link or
 * into another name of the file it replaces. */
TEST_P(BothKinds, TheNameIsTakenOnlyByPublishing)
{
    put("out.wav", "old");
    ASSERT_EQ(link("out.wav", "other"), 0);
    put("target", "keep");
    ASSERT_EQ(symlink("target", "via_link.wav"), 0);
    const std::set<std::string> before = names_in(".");

    HANDLE h = make_unnamed("out.wav");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(write_text(h, "partial"));
    EXPECT_EQ(get("out.wav"), "old");
    std::set<std::string> during = names_in(".");
    for (const std::string &name : before)
        during.erase(name);
    if (GetParam()) {
        ASSERT_EQ(during.size(), 1u);
        EXPECT_TRUE(is_stand_in(*during.begin())) << *during.begin();
    } else {
        EXPECT_TRUE(during.empty());
    }
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(names_in("."), before) << "an unpublished file leaves nothing behind";

    for (const char *name : {"out.wav", "via_link.wav", "fresh.wav"}) {
        SCOPED_TRACE(name);
        h = make_unnamed(name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(write_text(h, std::string("new ") + name));
        ASSERT_TRUE(FlushFileBuffers(h));
        ASSERT_TRUE(MoveFileByHandleA(h, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        EXPECT_FALSE(MoveFileByHandleA(h, name, MOVEFILE_REPLACE_EXISTING)) << "published once";
        ASSERT_TRUE(CloseHandle(h));
        struct stat st;
        ASSERT_EQ(lstat(name, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(get(name), std::string("new ") + name);
    }
    EXPECT_EQ(get("other"), "old") << "another name of the replaced file keeps its content";
    EXPECT_EQ(get("target"), "keep") << "a link is replaced, not written through";
    std::set<std::string> after = before;
    after.insert("fresh.wav");
    EXPECT_EQ(names_in("."), after);
}

TEST_P(BothKinds, WithoutReplacingAnExistingNameIsRefused)
{
    put("taken", "mine");
    HANDLE h = make_unnamed("taken");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(write_text(h, "theirs"));
    EXPECT_FALSE(MoveFileByHandleA(h, "taken", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(MoveFileByHandleA(h, "sub/name", 0)) << "a name in the file's own folder only";
    EXPECT_EQ(get("taken"), "mine");
    EXPECT_TRUE(MoveFileByHandleA(h, "free", 0));
    CloseHandle(h);
    EXPECT_EQ(get("free"), "theirs");
    EXPECT_EQ(get("taken"), "mine");
}

/* Scratch space has no name even where the file system needs a stand-in, and is read back
 * through the handle that wrote it. */
TEST_P(BothKinds, TemporaryFilesAreNeverNamed)
{
    const std::set<std::string> before = names_in(".");
    HANDLE h = CreateFileA("scratch.tmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           kUnnamed | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(write_text(h, "decoded audio"));
    EXPECT_EQ(names_in("."), before);
    HANDLE m = CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    const char *v = static_cast<const char *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, 13), "decoded audio");
    EXPECT_FALSE(MoveFileByHandleA(h, "scratch.tmp", 0));
    UnmapViewOfFile(v);
    CloseHandle(m);
    CloseHandle(h);
    EXPECT_EQ(names_in("."), before);
}

/* A scratch file that one handle writes is read through a second handle, opened again from the
 * first, while the writer goes on: each handle keeps its own position, and the reader sees
 * every byte written so far. A reader that will not share writing is refused beside the writer. */
TEST_P(BothKinds, AReopenedHandleReadsWhileTheWriterGoesOn)
{
    HANDLE w = CreateFileA("scratch.tmp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, kUnnamed | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    const std::set<std::string> before = names_in(".");
    ASSERT_TRUE(write_text(w, "first pass,"));
    HANDLE r =
        ReOpenFile(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(r, INVALID_HANDLE_VALUE) << GetLastError();
    char buf[64] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(r, buf, 6, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "first ");
    ASSERT_TRUE(write_text(w, "second pass"));
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "pass,second pass");
    EXPECT_EQ(SetFilePointer(w, 0, nullptr, FILE_CURRENT), 22u)
        << "the writer's position is its own";
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr)) << "the reopened handle only reads";
    EXPECT_EQ(names_in("."), before) << "reopening names nothing";

    EXPECT_EQ(ReOpenFile(w, GENERIC_READ, FILE_SHARE_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReOpenFile(w, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReOpenFile(nullptr, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0),
              INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(w));
    /* The file lives on as long as a handle is open on it. */
    ASSERT_EQ(SetFilePointer(r, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(ReadFile(r, buf, 5, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "first");
    ASSERT_TRUE(CloseHandle(r));
    EXPECT_EQ(names_in("."), before);
}

/* A stand-in outlives only a process that could not remove it (SIGKILL); the next listing of its
 * folder in a process that clears them removes it, but never one that a live process still
 * holds, nor anything of that name that is not a stand-in this user made: a file of the user's
 * own without the mark, another user's, a FIFO. A process that does not clear them lists a
 * stray and leaves it. */
TEST_F(UnnamedFiles, StrayStandInsAreClearedOnceNoOneHoldsThem)
{
    const char *const lookalikes[] = {".~hx0123456789ABCDEF.tmp", ".~hx00000000000000AA.tmp",
                                      ".~hxFEDCBA9876543210.tmp"};
    ASSERT_TRUE(write_file_text(lookalikes[0], "notes"));
    ASSERT_EQ(mkfifo(lookalikes[1], 0600), 0);
    ASSERT_TRUE(write_file_text(lookalikes[2], "theirs"));
    bool other_user = geteuid() == 0 && chown(lookalikes[2], 65534, 65534) == 0;
    if (!other_user)
        unlink(lookalikes[2]);
    const std::set<std::string> lookalike_names = names_in(".");
    SetStandInCleanup(TRUE);
    enum End { Killed, Exits, ExitsProcess };
    for (End end : {Killed, Exits, ExitsProcess}) {
        SCOPED_TRACE(end);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            win32_refuse_unnamed_files(1);
            HANDLE h = make_unnamed("out.wav");
            char c = h != INVALID_HANDLE_VALUE && write_text(h, "half") ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(2);
            if (end == ExitsProcess)
                ExitProcess(3);
            exit(3);
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
        std::set<std::string> held = names_in(".");
        std::string name;
        for (const std::string &n : held)
            if (!lookalike_names.count(n))
                name = n;
        ASSERT_EQ(held.size(), lookalike_names.size() + 1);
        EXPECT_TRUE(is_stand_in(name)) << name;

        WIN32_FIND_DATAA fd;
        HANDLE search = FindFirstFileA("*", &fd);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        FindClose(search);
        EXPECT_EQ(names_in("."), held) << "a live process holds it";

        if (end == Killed)
            kill(child, SIGKILL);
        else
            ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (end == Killed) {
            EXPECT_EQ(names_in("."), held) << "left by the killed process";
            SetStandInCleanup(FALSE);
            search = FindFirstFileA("*", &fd);
            ASSERT_NE(search, INVALID_HANDLE_VALUE);
            FindClose(search);
            EXPECT_EQ(names_in("."), held) << "left by a process that does not clear strays";
            SetStandInCleanup(TRUE);
            search = FindFirstFileA("*", &fd);
            ASSERT_NE(search, INVALID_HANDLE_VALUE);
            do
                EXPECT_STRNE(fd.cFileName, name.c_str()) << "a stray is not listed";
            while (FindNextFileA(search, &fd));
            FindClose(search);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 3);
        }
        EXPECT_EQ(names_in("."), lookalike_names);
        close(ready[0]);
        close(ready[1]);
        close(go[0]);
        close(go[1]);
    }
    SetStandInCleanup(FALSE);
}

/* A root run's stand-in takes its source owner's id: killed, it leaves a stray of another
 * user's, which a later root run clears by the mark that only root can set; another user's file
 * of the pattern marked as that user could mark it stays. */
TEST_F(UnnamedFiles, ARootRunClearsTheStrayItMadeForAnotherUser)
{
    const char *forged = ".~hx3333333333333333.tmp";
    ASSERT_TRUE(write_file_text(forged, "theirs"));
    if (geteuid() != 0 || setxattr(forged, "trusted.halvex.probe", "0", 1, 0) != 0)
        GTEST_SKIP() << "needs root with trusted attributes (CAP_SYS_ADMIN)";
    removexattr(forged, "trusted.halvex.probe");
    ASSERT_EQ(setxattr(forged, "user.halvex.stand-in", "0", 1, 0), 0);
    ASSERT_EQ(chown(forged, 4321, 4321), 0);
    put("source", "x");
    ASSERT_EQ(chown("source", 4321, 4321), 0);
    const std::set<std::string> before = names_in(".");

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        win32_refuse_unnamed_files(1);
        HANDLE source = CreateFileA("source", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        HANDLE h = make_unnamed("out.wav", source);
        char c = h != INVALID_HANDLE_VALUE && write_text(h, "half") ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(3);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    close(ready[0]);
    close(ready[1]);
    std::set<std::string> left = names_in(".");
    ASSERT_EQ(left.size(), before.size() + 1);
    std::string stray;
    for (const std::string &n : left)
        if (!before.count(n))
            stray = n;
    struct stat st;
    ASSERT_EQ(stat(stray.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << "the stray has its source owner's id";

    SetStandInCleanup(TRUE);
    WIN32_FIND_DATAA fd;
    HANDLE search = FindFirstFileA("*", &fd);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    SetStandInCleanup(FALSE);
    EXPECT_EQ(names_in("."), before);
}

/* A template gives a new file its permission bits, and its owner and group where the caller may
 * give them; a group that cannot be given takes the group's bits with it. Without a template a
 * new file gets 0666 less the umask. */
TEST_P(BothKinds, ATemplateGivesOwnerGroupAndPermissionBits)
{
    put("source", "x");
    ASSERT_EQ(chmod("source", 06640), 0);
    HANDLE source =
        CreateFileA("source", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    mode_t mask = umask(022);
    umask(mask);

    struct Case {
        const char *name;
        HANDLE from;
        mode_t mode;
    } cases[] = {{"copied", source, 0640}, {"plain", nullptr, (mode_t)(0666 & ~mask)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = make_unnamed(c.name, c.from);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(MoveFileByHandleA(h, c.name, 0));
        CloseHandle(h);
        struct stat st;
        ASSERT_EQ(stat(c.name, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    if (geteuid() != 0) {
        CloseHandle(source);
        return;
    }
    /* Root gives the owner and group too. A user who is not in the source's group cannot give
     * it: the copy's group then has no more than others have, so the user's own group gains
     * nothing. */
    ASSERT_EQ(chown("source", 4321, 4322), 0);
    ASSERT_EQ(chmod(".", 0777), 0);
    HANDLE h = make_unnamed("owned", source);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MoveFileByHandleA(h, "owned", 0));
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(stat("owned", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    /* The group's bits fall to those that others have as well: 0640 gives 0600, 0664 gives
     * 0644, never a group below others. */
    const struct {
        const char *name;
        mode_t source_mode, mode;
    } by_user[] = {{"by_user", 0640, 0600}, {"by_user_wide", 0664, 0644}};
    for (const auto &c : by_user) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod("source", c.source_mode), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            HANDLE u = make_unnamed(c.name, source);
            _exit(u != INVALID_HANDLE_VALUE && MoveFileByHandleA(u, c.name, 0) ? 0 : 11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(stat(c.name, &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    CloseHandle(source);
}

TEST_F(UnnamedFiles, SetFileTimeSetsTheModificationTime)
{
    put("f", "x");
    struct stat before;
    ASSERT_EQ(stat("f", &before), 0);
    HANDLE h = CreateFileA("f", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    /* 2001-09-09 01:46:40.1234567 UTC in 100-nanosecond ticks since 1601. */
    const uint64_t ticks = (1000000000ull + 11644473600ull) * 10000000ull + 1234567;
    FILETIME ft = {(DWORD)ticks, (DWORD)(ticks >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, ft.dwHighDateTime);
    CloseHandle(h);
    struct stat after;
    ASSERT_EQ(stat("f", &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "a null time is left as it was";
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

/* Opens f in a child process with the given share mode, reports on the pipe report whether the
 * open succeeded, and holds it until a byte comes on the pipe release. */
pid_t hold_in_child(DWORD share, int report, int release)
{
    pid_t child = fork();
    if (child == 0) {
        HANDLE h = CreateFileA("f", GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
        if (write(report, &c, 1) != 1 || read(release, &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    return child;
}

/* Opens f alone (sharing nothing) on a thread of its own; once that open pauses between its
 * tries (it waits for sharing readers to go), calls meanwhile. An open that ends without a pause
 * calls it after. The open's handle, its error set as the last one. */
HANDLE open_alone_waiting(const std::function<void()> &meanwhile)
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    std::thread opener([&] {
        tid = (pid_t)syscall(SYS_gettid);
        h = CreateFileA("f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        error = GetLastError();
        done = true;
    });
    while (tid == 0)
        sched_yield();
    /* Its pause is a clock_nanosleep, which /proc shows while the thread is in it. */
    const std::string now_in = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const std::string pausing = std::to_string(SYS_clock_nanosleep) + " ";
    while (!done && hxtest::read_text(now_in).compare(0, pausing.size(), pausing) != 0)
        sched_yield();
    meanwhile();
    opener.join();
    SetLastError(error);
    return h;
}

/* A reader that shares nothing holds its file alone against every other process's handle; a
 * sharing reader that goes while it waits is waited out, one that stays or a lone holder is
 * not. */
TEST_F(UnnamedFiles, AReaderThatSharesNothingHoldsItsFileAlone)
{
    put("f", "source bytes");
    ASSERT_EQ(symlink("f", "link"), 0);
    auto open_alone = [] {
        return CreateFileA("f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    int p[2], go[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(go), 0);
    struct Case {
        const char *what;
        DWORD share;
        bool goes_meanwhile; /* the holder goes while the open waits, else after it */
        bool opens;
    } cases[] = {
        {"held alone elsewhere", 0, false, false},
        {"shared, and let go while the open waits", FILE_SHARE_READ, true, true},
        {"shared for longer than the open waits", FILE_SHARE_READ, false, false},
        {"shared for writing too", FILE_SHARE_READ | FILE_SHARE_WRITE, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = hold_in_child(c.share, p[1], go[0]);
        ASSERT_GE(child, 0);
        char opened = 0;
        ASSERT_EQ(read(p[0], &opened, 1), 1);
        ASSERT_EQ(opened, 'y');
        auto let_go = [&] { ASSERT_EQ(write(go[1], "g", 1), 1); };
        HANDLE h = open_alone_waiting([&] {
            if (c.goes_meanwhile)
                let_go();
        });
        if (!c.goes_meanwhile)
            let_go();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        else
            CloseHandle(h);
        waitpid(child, nullptr, 0);
    }
    /* While held alone, a sharing reader (another run's look at the file) is refused too. */
    HANDLE alone = open_alone();
    ASSERT_NE(alone, INVALID_HANDLE_VALUE);
    pid_t child = hold_in_child(FILE_SHARE_READ, p[1], go[0]);
    char opened = 0;
    ASSERT_EQ(read(p[0], &opened, 1), 1);
    EXPECT_EQ(opened, 'n');
    ASSERT_EQ(write(go[1], "g", 1), 1);
    waitpid(child, nullptr, 0);
    CloseHandle(alone);
    for (int fd : {p[0], p[1], go[0], go[1]})
        close(fd);

    HANDLE l = CreateFileA("link", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_EQ(l, INVALID_HANDLE_VALUE)
        << "a link is not followed with FILE_FLAG_OPEN_REPARSE_POINT";
    l = CreateFileA("link", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(l, INVALID_HANDLE_VALUE);
    CloseHandle(l);
}

/* A file that another process removes or replaces while this one waits to hold it alone is not
 * the file of that name any more: the open ends with what the name leads to then, nothing
 * (ERROR_FILE_NOT_FOUND) or the new file. */
TEST_F(UnnamedFiles, HoldingAloneEndsWithWhatTheNameLeadsTo)
{
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        put("f", "old");
        int p[2], go[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            /* A sharing reader (another run's look at the file) that removes or replaces it
             * while the parent waits for it to go. */
            HANDLE h =
                CreateFileA("f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            char c = 0;
            if (h == INVALID_HANDLE_VALUE || write(p[1], "y", 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(1);
            if (replaced) {
                put("g", "new");
                rename("g", "f");
            } else {
                unlink("f");
            }
            _exit(0);
        }
        char ready = 0;
        ASSERT_EQ(read(p[0], &ready, 1), 1);
        HANDLE h = open_alone_waiting([&] { ASSERT_EQ(write(go[1], "g", 1), 1); });
        waitpid(child, nullptr, 0);
        if (replaced) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            char buf[8];
            DWORD n = 0;
            ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
            EXPECT_EQ(std::string(buf, n), "new");
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
        for (int fd : {p[0], p[1], go[0], go[1]})
            close(fd);
        unlink("f");
    }
}

} // namespace
