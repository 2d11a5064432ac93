#include "win32.h"
#include "win32_test_dir.h"
#include "win32_testing.h"

#include <algorithm>
#include <filesystem>
#include <signal.h>
#include <set>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using FindAndPaths = TempDirTest;

/* Waits until every thread of this process but the calling one (the directory readers) waits
 * on a futex, as an idle reader waits for work, twice in a row; at most ten seconds. */
void wait_until_readers_idle()
{
    const std::string self = std::to_string((long)syscall(SYS_gettid));
    const std::string waiting = std::to_string(SYS_futex) + " ";
    const time_t deadline = time(nullptr) + 10;
    for (int idle_looks = 0; idle_looks < 2 && time(nullptr) <= deadline;) {
        bool idle = true;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self)
                continue;
            if (hxtest::read_text(task.path() / "syscall").compare(0, waiting.size(), waiting))
                idle = false;
        }
        idle_looks = idle ? idle_looks + 1 : 0;
        sched_yield();
    }
}

// Holds copies, because the find data it is filled from is overwritten by each FindNextFileA.
struct Found {
    std::string name;
    DWORD attributes;
    DWORD size;
};

// Returns an empty vector when the search cannot start. A directory without files still yields "."
// and "..", so the two cases can be told apart.
std::vector<Found> list(const char *pattern)
{
    std::vector<Found> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    // FindFirstFileA has already delivered the first entry, so it is stored before the next one is
    // asked for.
    do
        out.push_back({fd.cFileName, fd.dwFileAttributes, fd.nFileSizeLow});
    while (FindNextFileA(h, &fd));
    // Tells the normal end of a listing from a failure on the way. It is read before FindClose,
    // which could change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return out;
}

std::vector<std::string> names(const std::vector<Found> &found)
{
    std::vector<std::string> out;
    for (const Found &f : found)
        out.push_back(f.name);
    return out;
}

TEST_F(FindAndPaths, ListsSortedWithoutCaseAndDotEntries)
{
    put("d.mp3", "dd");
    ASSERT_EQ(mkdir("B", 0777), 0);
    put("a.mp3", "a");
    put("A.mp3", "AA");
    put("_u", "");
    put("b1", "");
    put("B/inner", "");
    // Names compare as if in upper case, so "_" (0x5F) comes after all letters; in lower case it
    // would come before them. A.mp3 and a.mp3 are then equal, and the byte order puts the capital
    // first.
    const std::vector<std::string> expected = {".", "..", "A.mp3", "a.mp3",
                                               "B", "b1", "d.mp3", "_u"};
    EXPECT_EQ(names(list("*")), expected);

    std::vector<Found> found = list("*");
    for (const Found &f : found) {
        bool dir = f.name == "." || f.name == ".." || f.name == "B";
        EXPECT_EQ((f.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, dir) << f.name;
    }
    // Entries 2 and 3 are A.mp3 and a.mp3, which differ only in case. Their sizes of 2 and 1 show
    // that each name got its own file's data.
    EXPECT_EQ(found[2].size, 2u);
    EXPECT_EQ(found[3].size, 1u);

    /* The same listing through a directory prefix. */
    EXPECT_EQ(names(list("B/*")), (std::vector<std::string>{".", "..", "inner"}));
    EXPECT_EQ(names(list((dir_ + "/B/*").c_str())), (std::vector<std::string>{".", "..", "inner"}));
    WIN32_FIND_DATAA fd;
    EXPECT_EQ(FindFirstFileA("missing/*", &fd), INVALID_HANDLE_VALUE);
    // Files ending in .mp3 do exist here, so the failure is not for want of a match.
    EXPECT_EQ(FindFirstFileA("*.mp3", &fd), INVALID_HANDLE_VALUE) << "only '*' is a pattern";
}

TEST_F(FindAndPaths, LinksAreNeverDirectories)
{
    ASSERT_EQ(mkdir("real", 0777), 0);
    put("file", "12345");
    put("ro", "r");
    ASSERT_EQ(chmod("ro", 0444), 0);
    ASSERT_EQ(symlink("real", "to_dir"), 0);
    ASSERT_EQ(symlink("file", "to_file"), 0);
    ASSERT_EQ(symlink("nowhere", "to_nothing"), 0);
    std::vector<Found> found = list("*");
    ASSERT_EQ(names(found), (std::vector<std::string>{".", "..", "file", "real", "ro", "to_dir",
                                                      "to_file", "to_nothing"}));
    EXPECT_TRUE(found[3].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(found[4].attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(found[2].attributes & FILE_ATTRIBUTE_READONLY);
    // These are the three links. Since to_dir lacks the directory attribute although it points to
    // a directory, a walk like the one below does not follow it and cannot run in circles.
    for (int i : {5, 6, 7})
        EXPECT_FALSE(found[i].attributes & FILE_ATTRIBUTE_DIRECTORY) << found[i].name;
    // The link itself would have size 4, the length of the text "file" it holds, so the 5 must
    // come from the target.
    EXPECT_EQ(found[6].size, 5u) << "a link to a file has the file's size";
}

/* Enough entries for the listing to be described in slices; names that share long prefixes and
 * differ only in case, checked against a plain reference of the order. */
TEST_F(FindAndPaths, LargeDirectoryInReferenceOrder)
{
    // Holds letters in both cases and signs that sort before, between and after them. Only the
    // first eight characters are drawn, never the closing zero.
    const char alphabet[] = "aAbB_.1~";
    std::set<std::string> made;
    unsigned seed = 12345;
    // A fixed seed makes the same names in every run. Unsigned overflow wraps by definition, and
    // the shift drops the low bits, which vary least in such a generator.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    while (made.size() < 6000) {
        std::string name = "same_pre";
        size_t len = next() % 8;
        for (size_t i = 0; i < len; i++)
            name += alphabet[next() % 8];
        // A repeated name must be skipped before anything is created, since mkdir would fail on a
        // name that exists.
        if (!made.insert(name).second)
            continue;
        // Every 97th name becomes a directory, 61 in all, and the others are files of 0 to 12
        // bytes.
        if (made.size() % 97 == 0)
            ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
        else
            put(name, std::string(made.size() % 13, 'x'));
    }
    // Adds a name shorter than the shared prefix, the prefix itself, its upper-case twin and a
    // single letter. The set absorbs same_pre if a drawn length of 0 already made it.
    for (const char *n : {"same_pr", "same_pre", "SAME_PRE", "s"})
        made.insert(n), put(n, "");
    made.insert(".");
    made.insert("..");

    std::vector<std::string> expected(made.begin(), made.end());
    auto upper = [](std::string s) {
        for (char &c : s)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 32);
        return s;
    };
    // The reference order compares upper-cased names and falls back to the bytes when they are
    // equal. Thus b sorts before _ although its byte value is higher, and same_preA comes before
    // same_prea.
    std::sort(expected.begin(), expected.end(), [&](const std::string &a, const std::string &b) {
        std::string ua = upper(a), ub = upper(b);
        return ua != ub ? ua < ub : a < b;
    });
    std::vector<Found> found = list("*");
    ASSERT_EQ(names(found), expected);
    for (const Found &f : found) {
        struct stat st;
        ASSERT_EQ(lstat(f.name.c_str(), &st), 0) << f.name;
        EXPECT_EQ((f.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, S_ISDIR(st.st_mode)) << f.name;
        // A directory's own size depends on the file system, so only the sizes of other entries
        // are compared.
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(f.size, (DWORD)st.st_size) << f.name;
        }
    }
}

/* A depth-first walk of the current directory, the way a scan walks it: every entry below it
 * as "path attributes size". */
void walk(const std::string &at, std::vector<std::string> *out)
{
    // list returns with its search closed and all entries copied, so changing the directory inside
    // the loop does not disturb it.
    for (const Found &f : list("*")) {
        // Both carry the directory attribute, and entering them would make the recursion endless.
        if (f.name == "." || f.name == "..")
            continue;
        out->push_back(at + f.name + " " + std::to_string(f.attributes) + " " +
                       std::to_string(f.size));
        if ((f.attributes & FILE_ATTRIBUTE_DIRECTORY) && SetCurrentDirectoryA(f.name.c_str())) {
            walk(at + f.name + "/", out);
            // The remaining names are relative to this directory, so the walk has to be back in it
            // before the next one.
            EXPECT_TRUE(SetCurrentDirectoryA(".."));
        }
    }
}

std::vector<std::string> walk()
{
    std::vector<std::string> out;
    walk("", &out);
    return out;
}

/* Subdirectories are read ahead while a walk goes on: the walk sees what a walk that reads every
 * directory itself sees, also in a child of fork, and a listing read ahead is not used once the
 * directory changed, by this process or by another, or was replaced. */
TEST_F(FindAndPaths, ReadAheadListingsAreTheFreshOnes)
{
    for (int d = 0; d < 12; d++) {
        std::string top = "d" + std::to_string(d);
        ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
        for (int s = 0; s < 4; s++) {
            std::string sub = top + "/S" + std::to_string(s);
            ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
            for (int f = 0; f < 6; f++)
                put(sub + "/f" + std::to_string(f), std::string(d + s + f, 'x'));
        }
        put(top + "/file", top);
    }
    win32_read_ahead(0);
    const std::vector<std::string> fresh = walk();
    win32_read_ahead(1);
    ASSERT_EQ(fresh.size(), 12u * (2 + 4 * 7));
    EXPECT_EQ(walk(), fresh);
    EXPECT_EQ(walk(), fresh) << "a second walk over what the first one left read ahead";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(walk() == fresh ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the walk in a child of fork";

    /* Listing the top has d0..d11 read ahead; the readers finish them. */
    list("*");
    wait_until_readers_idle();
    HANDLE h = CreateFileA("d0/made", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(names(list("d0/*")),
              (std::vector<std::string>{".", "..", "file", "made", "S0", "S1", "S2", "S3"}));

    list("*");
    wait_until_readers_idle();
    int fd = open("d1/other", O_CREAT | O_WRONLY, 0666); /* not through the platform */
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(unlink("d2/file"), 0);
    std::filesystem::remove_all("d3");
    ASSERT_EQ(mkdir("d3", 0777), 0);
    EXPECT_EQ(names(list("d1/*")),
              (std::vector<std::string>{".", "..", "file", "other", "S0", "S1", "S2", "S3"}));
    EXPECT_EQ(names(list("d2/*")), (std::vector<std::string>{".", "..", "S0", "S1", "S2", "S3"}));
    EXPECT_EQ(names(list("d3/*")), (std::vector<std::string>{".", ".."}));
}

/* A child of fork made while readers are busy with subdirectories inherits none of them in the
 * middle of a directory: it can allocate memory and list directories of its own. */
TEST_F(FindAndPaths, AChildOfForkMadeWhileDirectoriesAreReadAheadWorksOn)
{
    for (int d = 0; d < 24; d++) {
        for (int s = 0; s < 8; s++) {
            std::string sub = "d" + std::to_string(d) + "/S" + std::to_string(s);
            std::filesystem::create_directories(sub);
            for (int f = 0; f < 40; f++)
                put(sub + "/file-with-a-long-name-" + std::to_string(f), "x");
        }
    }
    win32_read_ahead(1);
    for (int d = 0; d < 24; d++) {
        const std::string top = "d" + std::to_string(d);
        list((top + "/*").c_str()); /* its subdirectories are now being read ahead */
        // Forking right after each listing gives 24 chances to catch a reader in the middle of its
        // work.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only the forking thread exists in the child, so an allocator lock held by a reader
            // at that moment would never be released. Many allocations of 1 to 300 bytes would
            // then hang here.
            std::vector<std::string> kept;
            for (int i = 0; i < 2000; i++)
                kept.push_back(std::string((size_t)(i % 300) + 1, 'y'));
            // 40 files with "." and ".." make 42 entries.
            _exit(list((top + "/S0/*").c_str()).size() == 42 ? 0 : 1);
        }
        int status = 0;
        pid_t got = 0;
        // Polls up to 2000 times with 10 ms between, about 20 seconds, so a child that hangs fails
        // the test instead of blocking it.
        for (int waited = 0; waited < 2000 && got == 0; waited++) {
            got = waitpid(child, &status, WNOHANG);
            if (got == 0)
                usleep(10 * 1000);
        }
        if (got == 0) {
            // FAIL leaves the test at once, so the child is ended and collected first.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child made after listing " << top << " hangs";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << top;
    }
}

/* More subdirectories than are queued at a time, and directories whose entries add up to more
 * than is held read ahead at a time: the walk still sees every entry, and never waits forever on
 * a reader that is held back. */
TEST_F(FindAndPaths, ReadAheadBoundsKeepTheWalkWhole)
{
    for (int d = 0; d < 1100; d++) {
        std::string dir = "d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        put(dir + "/f", dir);
    }
    for (int b = 0; b < 3; b++) {
        std::string dir = "big" + std::to_string(b);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        for (int f = 0; f < 22000; f++) {
            int fd = open((dir + "/" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0666);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    win32_read_ahead(0);
    const std::vector<std::string> fresh = walk();
    win32_read_ahead(1);
    // Each small directory counts itself and one file, and each big one itself and 22000 files:
    // 2200 + 66003 = 68203 entries.
    ASSERT_EQ(fresh.size(), 1100u * 2 + 3 * 22001);
    EXPECT_EQ(walk(), fresh);
}

TEST_F(FindAndPaths, DirectoryAndFullPathResults)
{
    char cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    ASSERT_EQ(n, dir_.size());
    EXPECT_EQ(std::string(cwd), dir_);
    char small[4];
    // On success the result leaves out the closing zero. When the buffer is too small, it is the
    // size needed, including that zero.
    EXPECT_EQ(GetCurrentDirectoryA(sizeof small, small), dir_.size() + 1);

    char full[MAX_PATH];
    LPSTR part = nullptr;
    EXPECT_EQ(GetFullPathNameA("x.mp3", sizeof full, full, &part), dir_.size() + 6);
    EXPECT_EQ(std::string(full), dir_ + "/x.mp3");
    EXPECT_STREQ(part, "x.mp3");
    EXPECT_EQ(GetFullPathNameA("/abs/y", sizeof full, full, &part), 6u);
    EXPECT_STREQ(full, "/abs/y");
    // The full path is 6 longer than the directory, and one more is needed for the closing zero,
    // hence 7.
    EXPECT_EQ(GetFullPathNameA("x.mp3", 5, full, &part), dir_.size() + 7);
    // The three added characters are "/..", so the path is only joined and the dots are not
    // resolved.
    EXPECT_EQ(GetFullPathNameA("..", sizeof full, full, nullptr), dir_.size() + 3);

    ASSERT_EQ(mkdir("sub", 0777), 0);
    EXPECT_TRUE(SetCurrentDirectoryA("sub"));
    EXPECT_EQ(GetFullPathNameA("z", sizeof full, full, nullptr), dir_.size() + 6);
    EXPECT_EQ(std::string(full), dir_ + "/sub/z");
    EXPECT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_FALSE(SetCurrentDirectoryA("missing"));

    /* At the root no separator is doubled. */
    ASSERT_TRUE(SetCurrentDirectoryA("/"));
    EXPECT_EQ(GetFullPathNameA("etc", sizeof full, full, nullptr), 4u);
    EXPECT_STREQ(full, "/etc");
}

TEST(CaseBlindCompare, AsciiOnly)
{
    EXPECT_EQ(_stricmp("ABC.MP3", "abc.mp3"), 0);
    EXPECT_LT(_stricmp("abc", "abd"), 0);
    EXPECT_GT(_stricmp("abc", "ab"), 0);
    // The two bytes differ only in the bit that separates upper from lower case in ASCII, yet they
    // lie outside ASCII and must stay different.
    EXPECT_NE(_stricmp("\xc4", "\xe4"), 0);
    EXPECT_EQ(_strnicmp("/Tmp/Dir/x", "/tmp/dir/", 9), 0);
    // The first string ends after seven characters, where the other goes on with r, so a name
    // shorter than the prefix does not match it.
    EXPECT_NE(_strnicmp("/tmp/di", "/tmp/dir/", 9), 0);
    EXPECT_EQ(_strnicmp("anything", "", 0), 0);
}

} // namespace
