/*
 * Drives the Win32 file calls against a real temporary directory and checks the results with POSIX
 * calls as well, so both sides of the mapping are compared. Each test sets up its own files,
 * usually through put or a POSIX call, opens handles with open_read, create_write or CreateFileA,
 * and then checks contents with get or file types with lstat. The failure hooks armed here are
 * state outside the handles, so the tests that use them call win32_testing_reset before they
 * expect normal results again. A test about a resource limit runs in a child process instead.
 */
#include "win32.h"
#include "win32_testing.h"
#include "win32_test_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <set>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Files = TempDirTest;

// Shares reading, so several of these handles can be open on one file. OPEN_EXISTING makes a
// missing name fail rather than create it.
HANDLE open_read(const char *name)
{
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The share mode of 0 keeps other opens out until the handle is closed, so callers close it before
// they open the same file with open_read.
HANDLE create_write(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN,
                       nullptr);
}

// lstat looks at the name itself. With stat, a link to a regular file would pass as a regular
// file.
bool is_regular_nonlink(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

TEST_F(Files, WriteSeekTruncateAndReadBack)
{
    HANDLE w = create_write("f");
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    // Overwriting from offset 4 gives 0123ab6789 and leaves the position at 6, so the cut removes
    // the last four digits.
    EXPECT_EQ(SetFilePointer(w, 4, nullptr, FILE_BEGIN), 4u);
    ASSERT_TRUE(WriteFile(w, "ab", 2, &n, nullptr));
    ASSERT_TRUE(SetEndOfFile(w)); /* cuts at the current position, 6 */
    ASSERT_TRUE(FlushFileBuffers(w));
    EXPECT_FALSE(ReadFile(w, nullptr, 0, &n, nullptr)) << "a write-only handle must not read";
    ASSERT_TRUE(CloseHandle(w));
    EXPECT_FALSE(CloseHandle(w)) << "a closed handle must be refused";

    HANDLE r = open_read("f");
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    // A move of 0 from the end returns the size. The rewind after it is needed, because a read
    // from position 6 would return no bytes.
    EXPECT_EQ(SetFilePointer(r, 0, nullptr, FILE_END), 6u);
    EXPECT_EQ(SetFilePointer(r, 0, nullptr, FILE_BEGIN), 0u);
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr)); /* end of file is no failure */
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, n), "0123ab");
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr)) << "a read-only handle must not write";
    // A position before the start of the file is refused.
    EXPECT_EQ(SetFilePointer(r, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    CloseHandle(r);

    /* CREATE_ALWAYS over an existing file starts it empty. */
    w = create_write("f");
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    CloseHandle(w);
    EXPECT_EQ(get("f"), "");

    EXPECT_EQ(open_read("missing"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, OnlyRegularFilesOpenAndNothingBlocks)
{
    ASSERT_EQ(mkfifo("x.mp3", 0666), 0);
    ASSERT_EQ(mkdir("d", 0777), 0);
    /* Opening a FIFO without a writer, or writing to one without a reader, would hang. */
    alarm(10);
    // Crosses three kinds of non-regular file with reading and creating opens. The FIFO also gets
    // read and write together: on Linux such an open does not block, so only a check of the file
    // type can refuse it.
    struct Case {
        const char *name;
        DWORD access, disposition;
    } cases[] = {
        {"x.mp3", GENERIC_READ, OPEN_EXISTING},
        {"x.mp3", GENERIC_WRITE, CREATE_ALWAYS},
        {"x.mp3", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS},
        {"/dev/null", GENERIC_READ, OPEN_EXISTING},
        {"/dev/null", GENERIC_WRITE, CREATE_ALWAYS},
        {"d", GENERIC_READ, OPEN_EXISTING},
        {"d", GENERIC_WRITE, CREATE_ALWAYS},
    };
    for (const Case &c : cases) {
        HANDLE h = CreateFileA(c.name, c.access, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name << " access " << std::hex << c.access;
        // EXPECT_EQ lets the loop go on after a failure, so a handle that did open is closed
        // before the next row uses the same name.
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // Without this the pending SIGALRM would end the process in the middle of a later test.
    alarm(0);
    struct stat st;
    // CREATE_ALWAYS replaces what it finds in other cases, so this makes sure the refused creates
    // left the directory and the FIFO in place.
    ASSERT_EQ(lstat("d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat("x.mp3", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Files, CreateAlwaysReplacesLinkInsteadOfWritingThroughIt)
{
    put("target", "keep");
    ASSERT_EQ(symlink("target", "link"), 0);
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    // Writing through the first link would change target, and writing through the second would
    // create nowhere. Both traces are looked for after the loop.
    for (const char *name : {"link", "dangling"}) {
        HANDLE w = create_write(name);
        ASSERT_NE(w, INVALID_HANDLE_VALUE) << name;
        DWORD n;
        EXPECT_TRUE(WriteFile(w, "new", 3, &n, nullptr));
        CloseHandle(w);
        EXPECT_TRUE(is_regular_nonlink(name)) << name;
        EXPECT_EQ(get(name), "new") << name;
    }
    EXPECT_EQ(get("target"), "keep");
    EXPECT_FALSE(std::filesystem::exists("nowhere"));
}

TEST_F(Files, ShareModesBetweenOwnHandles)
{
    put("f", "source bytes");
    HANDLE w = create_write("g");
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_read("g"), INVALID_HANDLE_VALUE)
        << "a handle that shares nothing must exclude readers";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(w);

    HANDLE r1 = open_read("f");
    HANDLE r2 = open_read("f");
    ASSERT_NE(r1, INVALID_HANDLE_VALUE);
    EXPECT_NE(r2, INVALID_HANDLE_VALUE) << "readers that share reading coexist";
    /* A second name for the same file (a hard link) must not let a writer truncate it while
     * it is open for reading. */
    ASSERT_EQ(link("f", "f.wav"), 0);
    EXPECT_EQ(create_write("f.wav"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The refused open asked for CREATE_ALWAYS. If the truncation came before the sharing check,
    // the error would still be right but the file would be empty.
    EXPECT_EQ(get("f"), "source bytes");
    // Both readers hold the file, so both must be closed before the create below can succeed.
    CloseHandle(r1);
    CloseHandle(r2);

    w = create_write("f.wav");
    EXPECT_NE(w, INVALID_HANDLE_VALUE) << "the lock ends with the last handle";
    CloseHandle(w);
}

TEST_F(Files, FileIdentityByHandle)
{
    put("a", "12345");
    ASSERT_EQ(link("a", "b"), 0);
    put("c", "x");
    ASSERT_EQ(chmod("c", 0444), 0);
    HANDLE ha = open_read("a"), hb = open_read("b"), hc = open_read("c");
    BY_HANDLE_FILE_INFORMATION ia, ib, ic;
    ASSERT_TRUE(GetFileInformationByHandle(ha, &ia));
    ASSERT_TRUE(GetFileInformationByHandle(hb, &ib));
    ASSERT_TRUE(GetFileInformationByHandle(hc, &ic));
    EXPECT_EQ(ia.nFileSizeLow, 5u);
    EXPECT_EQ(ia.nNumberOfLinks, 2u);
    // A file's identity is the volume serial number with both halves of the index. Two names of
    // one file must agree in all three.
    EXPECT_EQ(ia.dwVolumeSerialNumber, ib.dwVolumeSerialNumber);
    EXPECT_EQ(ia.nFileIndexLow, ib.nFileIndexLow);
    EXPECT_EQ(ia.nFileIndexHigh, ib.nFileIndexHigh);
    EXPECT_NE(ia.nFileIndexLow, ic.nFileIndexLow);
    EXPECT_FALSE(ia.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(ic.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    CloseHandle(ha);
    CloseHandle(hb);
    CloseHandle(hc);
}

TEST_F(Files, PositionsBeyondFourGiBNeedTheHighPart)
{
    HANDLE w =
        CreateFileA("big", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    // The distance is a signed 32-bit number, so 0x7FFFFFFF is the longest single step forward.
    // Two of them reach 0xFFFFFFFE, the last position that differs from INVALID_SET_FILE_POINTER.
    EXPECT_EQ(SetFilePointer(w, 0x7FFFFFFF, nullptr, FILE_BEGIN), 0x7FFFFFFFu);
    EXPECT_EQ(SetFilePointer(w, 0x7FFFFFFF, nullptr, FILE_CURRENT), 0xFFFFFFFEu);
    // 0xFFFFFFFE + 2 is 0x100000000, which needs a 33rd bit, and no high part was passed to
    // receive it.
    EXPECT_EQ(SetFilePointer(w, 2, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(w, 0, nullptr, FILE_CURRENT), 0xFFFFFFFEu)
        << "a refused move must leave the position";

    /* A sparse file of 5 GiB: its size cannot be taken in 32 bits. */
    LONG high = 1;
    // The high part counts units of 4 GiB, so 1 and 0x40000000 together mean 4 GiB + 1 GiB. The
    // same variable receives the high half of the new position.
    EXPECT_EQ(SetFilePointer(w, 0x40000000, &high, FILE_BEGIN), 0x40000000u);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(SetEndOfFile(w));
    EXPECT_EQ(SetFilePointer(w, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    // Set back to 0 so that the distance is 0 and the 1 checked below can only come from the call.
    high = 0;
    EXPECT_EQ(SetFilePointer(w, 0, &high, FILE_END), 0x40000000u);
    EXPECT_EQ(high, 1);
    CloseHandle(w);
}

/* Runs in a child process: the size limit must not outlive the test. Exits 0 when a write
 * across the limit fails with the bytes that fit reported, and the next one writes nothing. */
void write_past_size_limit()
{
    struct rlimit lim;
    // An unprivileged process cannot raise a hard limit again once it is lowered, so this must not
    // happen in the test process itself.
    lim.rlim_cur = lim.rlim_max = 1000;
    // Each step has its own exit code, so a failed run tells which step went wrong.
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
        _exit(10);
    HANDLE w = create_write("limited");
    if (w == INVALID_HANDLE_VALUE)
        _exit(11);
    static char block[4096];
    // A start value that is not an expected result, so a count that WriteFile never stored cannot
    // pass.
    DWORD n = 12345;
    // Of the 4096 bytes 1000 fit below the limit. The call must return false and still report
    // those 1000.
    if (WriteFile(w, block, sizeof block, &n, nullptr))
        _exit(12);
    if (n != 1000)
        _exit(13);
    // The file is now at its limit, and POSIX raises SIGXFSZ for such a write, which ends a
    // process by default. The child reaches exit code 0 only if that signal does not kill it.
    if (WriteFile(w, block, 1, &n, nullptr) || n != 0)
        _exit(14);
    _exit(0);
}

TEST_F(Files, WriteBeyondFileSizeLimitFailsAsShortWrite)
{
    // EXPECT_EXIT runs the call in a child process and compares its exit code, so the lowered
    // limit ends with that child.
    EXPECT_EXIT(write_past_size_limit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Files, WriteBudgetHookFailsLikeAFullDisk)
{
    HANDLE w = create_write("f");
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    // The budget counts bytes across calls: the first write takes 6 of the 10, the second gets the
    // remaining 4 and fails, the third gets none.
    win32_fail_write_after_bytes(10);
    DWORD n;
    EXPECT_TRUE(WriteFile(w, "123456", 6, &n, nullptr));
    EXPECT_FALSE(WriteFile(w, "abcdef", 6, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
    EXPECT_FALSE(WriteFile(w, "z", 1, &n, nullptr));
    win32_testing_reset();
    // The position stayed after the 4 bytes that were written, so z follows abcd directly.
    EXPECT_TRUE(WriteFile(w, "z", 1, &n, nullptr));
    CloseHandle(w);
    EXPECT_EQ(get("f"), "123456abcdz");
}

/* Each counting hook lets n calls through and fails the later ones, until it is disarmed. */
TEST_F(Files, CountingHooksFailLaterCalls)
{
    put("data", "some bytes");
    // Each lambda makes the hooked call once and returns whether it worked, closing what it opened
    // so that it can be repeated.
    auto map_once = [] {
        HANDLE f = open_read("data");
        HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
        CloseHandle(m);
        CloseHandle(f);
        return m != nullptr;
    };
    auto open_once = [] {
        HANDLE f = open_read("data");
        CloseHandle(f);
        return f != INVALID_HANDLE_VALUE;
    };
    auto temp_once = [] {
        char name[MAX_PATH];
        return GetTempFileNameA(".", "t", 0, name) != 0;
    };
    HANDLE w = create_write("flushed");
    // Uses the one handle w for every call, so w must stay open until the loop over the hooks is
    // done.
    auto flush_once = [w] { return FlushFileBuffers(w) == TRUE; };
    struct Hook {
        const char *name;
        void (*arm)(long);
        std::function<bool()> call;
    } hooks[] = {
        {"create_file", win32_fail_create_file_after, open_once},
        {"file_mapping", win32_fail_file_mapping_after, map_once},
        {"temp_file_name", win32_fail_temp_file_name_after, temp_once},
        {"flush", win32_fail_flush_after, flush_once},
    };
    for (const Hook &h : hooks) {
        // With 2, calls one and two pass and three and four fail. The fourth call shows that the
        // failure lasts and is not a single event.
        h.arm(2);
        EXPECT_TRUE(h.call()) << h.name;
        EXPECT_TRUE(h.call()) << h.name;
        EXPECT_FALSE(h.call()) << h.name;
        EXPECT_FALSE(h.call()) << h.name;
        // Needed before the next row too: map_once opens a file first, so a create_file hook still
        // armed would spoil it.
        win32_testing_reset();
        EXPECT_TRUE(h.call()) << h.name;
    }
    CloseHandle(w);
}

TEST_F(Files, MappingReadsWholeFileAndRefusesEmpty)
{
    put("empty", "");
    HANDLE e = open_read("empty");
    ASSERT_NE(e, INVALID_HANDLE_VALUE);
    // A size of 0 means the size of the file, and a mapping of no bytes cannot be made.
    EXPECT_EQ(CreateFileMappingA(e, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    CloseHandle(e);

    // The length is not a multiple of the usual page size, so the last page is only partly filled.
    // The pattern repeats after 256 bytes, so a shift by fewer bytes would show.
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 7 + 3);
    put("data", bytes);
    HANDLE f = CreateFileA("data", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    const char *v = static_cast<const char *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    /* The view outlives the handles it was made from. */
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_TRUE(CloseHandle(f));
    EXPECT_EQ(memcmp(v, bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(UnmapViewOfFile(v));
    // Only the start of a view that is still mapped is accepted: neither one already unmapped nor
    // ordinary memory will do.
    EXPECT_FALSE(UnmapViewOfFile(v));
    EXPECT_FALSE(UnmapViewOfFile(bytes.data()));
}

TEST_F(Files, TempFileNamesAreNewAndUnique)
{
    const std::regex form(R"(\./blh[0-9A-F]{4}\.tmp)");
    std::set<std::string> seen;
    // The files made here stay in the directory, so each round must find a name that the earlier
    // ones have not taken.
    for (int i = 0; i < 200; i++) {
        char name[MAX_PATH];
        UINT u = GetTempFileNameA(".", "blh", 0, name);
        ASSERT_NE(u, 0u);
        ASSERT_TRUE(std::regex_match(name, form)) << name;
        // Skips the five characters of "./blh". strtoul stops at the dot, which leaves the four
        // hex digits that must equal the returned number.
        EXPECT_EQ(strtoul(name + 5, nullptr, 16), u);
        EXPECT_TRUE(seen.insert(name).second) << name;
        struct stat st;
        // With 0 as the number, the call also creates the file, which reserves the name.
        ASSERT_EQ(lstat(name, &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
    }
    char name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameA("no/such/dir", "blh", 0, name), 0u);
    /* With a number given, only the name is formed. */
    EXPECT_EQ(GetTempFileNameA("sub/", "p", 0xAB, name), 0xABu);
    // 0xAB is padded to four digits and the slash is not doubled. The directory sub was never
    // made, so the call cannot have created a file there.
    EXPECT_STREQ(name, "sub/p00AB.tmp");
}

TEST_F(Files, DeleteKeepsReadOnlyFilesAndDirectories)
{
    put("ro", "x");
    ASSERT_EQ(chmod("ro", 0444), 0);
    put("wo", "x");
    // Writable but not readable: deletion must depend on the write permission alone.
    ASSERT_EQ(chmod("wo", 0200), 0);
    ASSERT_EQ(mkdir("d", 0777), 0);
    // unlink asks for write permission on the directory, not on the file, so this refusal has to
    // come from a check of the file's own mode.
    EXPECT_FALSE(DeleteFileA("ro"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA("d"));
    EXPECT_FALSE(DeleteFileA("missing"));
    EXPECT_TRUE(std::filesystem::exists("ro"));
    EXPECT_TRUE(std::filesystem::exists("d"));
    EXPECT_TRUE(DeleteFileA("wo"));
    EXPECT_FALSE(std::filesystem::exists("wo"));
}

} // namespace
