/* The candidate scan and the file list. */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errors.h"
#include "test_support.h"
#include "file_list.h"
#include "run.h"
#include "win32_testing.h"

using hxtest::TempDir;
using hxtest::write_file;

namespace {

// Builds the content of a candidate file: the six magic bytes, then 'x' up to the wanted size. A
// size below 6 would cut the magic short, so the tests of truncated files spell out their bytes
// instead.
std::string skorv(size_t size)
{
    // The explicit length keeps the NUL as the sixth byte; built from the bare literal, the string
    // would end before it.
    std::string bytes("SKORV\0", 6);
    bytes.resize(size, 'x');
    return bytes;
}

// A failed getcwd gives an empty string, which cannot equal dir.path because SetUp insists that
// path is not empty.
std::string current_directory()
{
    char buffer[MAX_PATH];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// Runs each test inside its own temporary directory with freshly allocated buffers. The scan works
// on the process's current directory and on globals, so both are set up before a test and given
// back after it.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(0, chdir(dir.path.c_str()));
        // These totals are globals and would otherwise carry over from an earlier test in the same
        // process.
        candidate_count = 0;
        grand_total = 0;
        // Must follow the chdir: init_buffers takes start_prefix from the directory that is
        // current at that moment.
        ASSERT_EQ(1, init_buffers());
    }
    void TearDown() override
    {
        free_buffers();
        // Leaves the temporary directory before the dir member is destroyed, which happens after
        // TearDown.
        int ignored = chdir("/");
        (void)ignored;
    }

    /* The listed paths, read as the per-file loop reads them. */
    static std::vector<std::string> entries()
    {
        std::vector<std::string> paths;
        const BYTE *base = (const BYTE *)file_list;
        // used counts the entries alone, while write_offset is measured from the start of the
        // block and so includes the header.
        EXPECT_EQ(FILE_LIST_HEADER_SIZE + file_list->used, file_list->write_offset);
        for (DWORD offset = 0; offset < file_list->used;) {
            const BYTE *entry = base + FILE_LIST_HEADER_SIZE + offset;
            // An entry is a two-byte length, low byte first, then the path and a NUL. "a.mp3" is
            // stored as 5, 0, five characters and 0, so the next entry starts n + 3 = 8 bytes on.
            DWORD n = entry[0] | (entry[1] << 8);
            paths.emplace_back((const char *)entry + 2, n);
            EXPECT_EQ(0, entry[2 + n]) << "entry not terminated";
            offset += n + 3;
        }
        return paths;
    }

    TempDir dir;
};

TEST_F(ScanTest, ListsCandidatesDepthFirstAndSkipsEverythingElse)
{
    write_file("a.mp3", skorv(46));
    ASSERT_EQ(0, mkdir("B", 0755));
    write_file("B/c.mp3", skorv(100));
    write_file("d.mp3", skorv(1000));
    write_file("E.MP3", skorv(7));
    // The smallest candidate: the magic and nothing after it.
    write_file("f.Mp3", skorv(6));
    write_file(".hid.mp3", skorv(50)); /* hidden files are tested like any other */
    write_file("ro.mp3", skorv(60));
    ASSERT_EQ(0, chmod("ro.mp3", 0444)); /* so are read-only ones */
    ASSERT_EQ(0, mkdir("x.mp3", 0755));  /* a directory, whatever its name */
    write_file("x.mp3/y.mp3", skorv(70));
    ASSERT_EQ(0, mkdir(".cache", 0755)); /* dot-directories are not entered */
    write_file(".cache/z.mp3", skorv(46));
    write_file(".mp3", skorv(46)); /* nothing before the extension */
    // One byte short of the magic.
    write_file("short.mp3", std::string("SKORV", 5));
    // Long enough, but its sixth byte is 'x' where the magic has NUL, so a comparison of the five
    // letters alone would wrongly list it.
    write_file("sixth.mp3", std::string("SKORVx", 6) + std::string(40, '\0'));
    write_file("other.mp3", std::string("RIFF\0\0\0\0WAVE", 12) + std::string(40, '\0'));
    write_file("magic.wav", skorv(46));
    write_file("empty.mp3", "");
    /* Files that cannot be opened. chmod 000 does not stop root, so a FIFO (which must not
     * block the scan either) and a dangling link stand for them. */
    ASSERT_EQ(0, mkfifo("fifo.mp3", 0644));
    ASSERT_EQ(0, symlink("nowhere.mp3", "dangling.mp3"));
    /* Nor is a link to a candidate followed: it could lead out of the tree. */
    ASSERT_EQ(0, symlink("d.mp3", "link.mp3"));
    /* Links to directories are not followed: neither a loop nor a second way into B. */
    ASSERT_EQ(0, symlink(".", "loop"));
    ASSERT_EQ(0, symlink("B", "linkdir.mp3"));

    LONG count = build_file_list();

    // Names sort without regard to case, and a directory's files appear where the directory itself
    // sorts: B/c.mp3 falls between a.mp3 and d.mp3. Plain byte order would put B and E.MP3 ahead
    // of a.mp3.
    const std::vector<std::string> expected = {".hid.mp3", "a.mp3", "B/c.mp3", "d.mp3",
                                               "E.MP3",    "f.Mp3", "ro.mp3",  "x.mp3/y.mp3"};
    EXPECT_EQ(expected, entries());
    EXPECT_EQ((LONG)expected.size(), count);
    EXPECT_EQ((LONG)expected.size(), candidate_count);
    // The sizes in list order, 1339 in all; a skipped file that was counted would show here.
    EXPECT_EQ(50u + 46 + 100 + 1000 + 7 + 6 + 60 + 70, grand_total);
    EXPECT_EQ(dir.path, current_directory()) << "the scan must end in the start directory";
    EXPECT_EQ(FILE_LIST_START_CAPACITY, file_list->capacity);
}

TEST_F(ScanTest, AnUnenterableDirectoryIsLeftOut)
{
    ASSERT_EQ(0, mkdir("locked", 0755));
    write_file("locked/in.mp3", skorv(46));
    ASSERT_EQ(0, chmod("locked", 0));
    write_file("z.mp3", skorv(46));
    if (geteuid() != 0) {
        EXPECT_EQ(1, build_file_list());
        EXPECT_EQ(std::vector<std::string>{"z.mp3"}, entries());
        EXPECT_EQ(dir.path, current_directory());
        return;
    }
    /* Root enters every directory: the scan runs in a child that has given up root. */
    ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
    // The group is given up first, since a process that is no longer root may not change it. Exit
    // code 3 tells a failure to drop root from a wrong scan result, which is 1. The parent stays
    // root.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            int ok = build_file_list() == 1 && entries() == std::vector<std::string>{"z.mp3"} &&
                     current_directory() == dir.path;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ScanTest, PathsAreRelativeOnlyBelowTheStartPrefix)
{
    write_file("a.mp3", skorv(46));
    std::string upper = dir.path + "/";
    for (char &ch : upper) {
        ch = (char)toupper((unsigned char)ch);
    }
    struct Case {
        std::string prefix;
        std::string listed;
    };
    // A prefix that does not match leaves the absolute path in the list.
    const Case cases[] = {
        {dir.path + "/", "a.mp3"},
        {upper, "a.mp3"}, /* compared without regard to letter case */
        {"/elsewhere/", dir.path + "/a.mp3"},
        {"//", dir.path + "/a.mp3"},
        {"", dir.path + "/a.mp3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("prefix " + c.prefix);
        // Rewinds the list so that each prefix is checked against one fresh entry; the block
        // itself is reused.
        file_list->used = 0;
        file_list->write_offset = FILE_LIST_HEADER_SIZE;
        strcpy(start_prefix, c.prefix.c_str());
        build_file_list();
        EXPECT_EQ(std::vector<std::string>{c.listed}, entries());
    }
}

TEST_F(ScanTest, StartPrefixIsTheStartDirectoryAndASeparator)
{
    EXPECT_EQ(dir.path + "/", start_prefix);
    free_buffers();
    ASSERT_EQ(0, chdir("/"));
    ASSERT_EQ(1, init_buffers());
    // The root's own path already ends in a slash, and the separator is still added.
    EXPECT_STREQ("//", start_prefix);
}

TEST_F(ScanTest, GrowingPastTheFirstBlockKeepsEveryEntry)
{
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
        char number[8];
        // Zero padding makes name order the same as number order, so names can be compared with
        // the list directly.
        snprintf(number, sizeof number, "%04d", i);
        names.push_back(number + std::string(240, 'n') + ".mp3");
        write_file(names.back(), skorv(46));
    }
    /* A list that cannot grow ends the run. */
    std::string out = dir / "out.txt";
    // The allocation failure is armed only in the child, so the parent's list is still empty and
    // able to grow afterwards. Exit code 98 would mean that build_file_list returned instead of
    // ending the run.
    EXPECT_EXIT(
        {
            hxtest::redirect_stdout(out);
            win32_fail_global_alloc_after(0);
            build_file_list();
            _exit(98);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ("\nFATAL ERROR : \nERROR : Not enough memory.\n", hxtest::read_text(out));
    unlink(out.c_str());

    EXPECT_EQ(300, build_file_list());
    // Each name has 4 + 240 + 4 = 248 characters and takes 251 bytes, 75,300 for all 300, which
    // one doubling of the block holds.
    EXPECT_EQ(2 * FILE_LIST_START_CAPACITY, file_list->capacity);
    EXPECT_EQ(names, entries());
    EXPECT_EQ(300u * 46, grand_total);
}

TEST_F(ScanTest, ACandidateWhosePathDoesNotFitIsReportedAndNotListed)
{
    write_file("a.mp3", skorv(46));
    std::string deep_name(255, 'd');
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    // Each level adds 256 bytes with its separator, so the depth passes MAX_PATH whatever its
    // value: a limit of 1000 would give 4 levels and 1024 bytes. Going down one level at a time
    // keeps every call's own path short.
    for (int level = 0; level < MAX_PATH / 256 + 1; level++) {
        ASSERT_EQ(0, mkdir(deep_name.c_str(), 0755));
        ASSERT_EQ(0, chdir(deep_name.c_str()));
    }
    write_file("deep.mp3", skorv(46));
    ASSERT_EQ(0, chdir(dir.path.c_str()));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LONG count = build_file_list();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    std::string err = testing::internal::GetCapturedStderr();
    // Position 0 means the message begins with the program's name.
    EXPECT_EQ(0u, err.find("halvex: ")) << err;
    EXPECT_NE(std::string::npos, err.find("/deep.mp3: Cannot list the file: File name too long.\n"))
        << err;
    EXPECT_EQ(1, count);
    EXPECT_EQ(std::vector<std::string>{"a.mp3"}, entries());
    EXPECT_EQ(dir.path, current_directory());
}

TEST_F(ScanTest, ATreeDeeperThanAnyPathEndsTheWalkNormally)
{
    write_file("a.mp3", skorv(46));
    // 3000 levels of "d/" make 6000 bytes, more than the 4096 Linux accepts in one path, so
    // bottom.mp3 can be created only by its relative name.
    for (int level = 0; level < 3000; level++) {
        ASSERT_EQ(0, mkdir("d", 0755));
        ASSERT_EQ(0, chdir("d"));
    }
    write_file("bottom.mp3", skorv(46));
    ASSERT_EQ(0, chdir(dir.path.c_str()));

    EXPECT_EQ(1, build_file_list());
    EXPECT_EQ(std::vector<std::string>{"a.mp3"}, entries());
    EXPECT_EQ(dir.path, current_directory());
}

TEST_F(ScanTest, GrandTotalSumsTheLowWordsOfTheSizesAndWraps)
{
    /* Sparse files: only their first bytes are written. */
    const unsigned long long sizes[] = {0xC0000000ull, 0xC0000000ull, 0x10000000Aull};
    for (int i = 0; i < 3; i++) {
        std::string name = "big" + std::to_string(i) + ".mp3";
        write_file(name, skorv(46));
        // Extending the file after the magic is written leaves a hole, so the size grows without
        // the data being stored.
        ASSERT_EQ(0, truncate(name.c_str(), (off_t)sizes[i]));
    }
    EXPECT_EQ(3, build_file_list());
    // The first two add up to 0x180000000, which wraps to 0x80000000 in 32 bits; the third
    // contributes its low word, 0xA.
    EXPECT_EQ((DWORD)(0xC0000000ull + 0xC0000000ull + 0xAull), grand_total);
    EXPECT_EQ(0x8000000Au, grand_total);
}

} // namespace
