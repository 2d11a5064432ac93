/* The current directory held by descriptor: a walk down and back up stays in the tree it began
 * in, whatever is moved or swapped for a link meanwhile, also deeper than the descriptors it
 * keeps open. */
#include "win32.h"
#include "win32_test_dir.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Folders = TempDirTest;

std::string full_path(const char *name)
{
    char buf[MAX_PATH];
    DWORD n = GetFullPathNameA(name, sizeof buf, buf, nullptr);
    return n > 0 && n < sizeof buf ? std::string(buf) : std::string();
}

std::string process_cwd()
{
    char buf[MAX_PATH];
    return getcwd(buf, sizeof buf) ? buf : "";
}

/* Reads a file of the current directory through the platform. */
std::string read_here(const char *name)
{
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<none>";
    char buf[64];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
}

TEST_F(Folders, ADirectoryMovedOrSwappedForALinkDoesNotLeadOutOfTheTree)
{
    ASSERT_EQ(mkdir("top", 0777), 0);
    ASSERT_EQ(mkdir("top/a", 0777), 0);
    ASSERT_EQ(mkdir("elsewhere", 0777), 0);
    ASSERT_EQ(mkdir("outside", 0777), 0);
    put("top/mark", "top");
    put("elsewhere/mark", "elsewhere");
    put("outside/mark", "outside");
    const std::string start = process_cwd();

    ASSERT_TRUE(SetCurrentDirectoryA("top"));
    ASSERT_TRUE(SetCurrentDirectoryA("a"));
    EXPECT_EQ(full_path("x"), dir_ + "/top/a/x");
    /* The directory we are in moves; relative names keep meaning it, and ".." returns to the
     * directory it was entered from, not to its new parent. */
    ASSERT_EQ(rename((dir_ + "/top/a").c_str(), (dir_ + "/elsewhere/a").c_str()), 0);
    HANDLE h = CreateFileA("made", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/elsewhere/a/made"));
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_EQ(read_here("mark"), "top");

    /* A subdirectory swapped for a link is not entered. */
    ASSERT_EQ(mkdir((dir_ + "/top/b").c_str(), 0777), 0);
    ASSERT_EQ(rmdir((dir_ + "/top/b").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (dir_ + "/top/b").c_str()), 0);
    EXPECT_FALSE(SetCurrentDirectoryA("b"));
    EXPECT_EQ(read_here("mark"), "top");

    ASSERT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_FALSE(SetCurrentDirectoryA("..")) << "nothing was entered from here";
    EXPECT_EQ(process_cwd(), start) << "entering and leaving never changes the process's own";
    EXPECT_EQ(read_here("top/mark"), "top");
}

/* Deeper than the descriptors held: levels closed on the way down are opened again by name on
 * the way up, and only when they are still the same directory. */
TEST_F(Folders, DeepWalksReopenOnlyTheSameDirectories)
{
    const int depth = 150;
    std::string path = dir_;
    for (int level = 1; level <= depth; level++) {
        path += "/d";
        ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
        put(path + "/mark", std::to_string(level));
    }
    for (int level = 1; level <= depth; level++)
        ASSERT_TRUE(SetCurrentDirectoryA("d")) << level;
    EXPECT_EQ(read_here("mark"), std::to_string(depth));

    /* Level 20 is replaced by another directory of the same name while we are below it. */
    std::string level19 = dir_;
    for (int level = 1; level <= 19; level++)
        level19 += "/d";
    ASSERT_EQ(rename((level19 + "/d").c_str(), (level19 + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir((level19 + "/d").c_str(), 0777), 0);
    put(level19 + "/d/mark", "impostor");

    for (int level = depth - 1; level >= 0; level--) {
        SCOPED_TRACE(level);
        BOOL back = SetCurrentDirectoryA("..");
        if (level >= depth - 64 + 1 || level < 20) {
            EXPECT_TRUE(back);
            EXPECT_EQ(read_here("mark"), level == 0 ? "<none>" : std::to_string(level));
        } else {
            /* Below the levels still held, the way back crosses the replaced directory: those
             * levels are lost rather than taken from the impostor. */
            EXPECT_FALSE(back);
            EXPECT_EQ(read_here("mark"), "<none>");
        }
    }
    EXPECT_EQ(process_cwd(), dir_);
}

/* A folder's handle: opened only as a folder and never through a link, and it leads back into
 * that folder from anywhere, after a move too, for as long as the walk stays there. */
TEST_F(Folders, AFolderHandleIsEnteredFromAnywhereAndLeftBack)
{
    ASSERT_EQ(mkdir("a", 0777), 0);
    ASSERT_EQ(mkdir("b", 0777), 0);
    ASSERT_EQ(symlink("a", "link"), 0);
    put("a/mark", "a");
    put("b/mark", "b");
    put("file", "f");
    struct Case {
        const char *name;
        DWORD access;
        DWORD disposition;
        bool opens;
    };
    const Case cases[] = {
        {"a", GENERIC_READ, OPEN_EXISTING, true},     {".", GENERIC_READ, OPEN_EXISTING, true},
        {"link", GENERIC_READ, OPEN_EXISTING, false}, {"file", GENERIC_READ, OPEN_EXISTING, false},
        {"a", GENERIC_WRITE, OPEN_EXISTING, false},   {"a", GENERIC_READ, CREATE_ALWAYS, false},
        {"gone", GENERIC_READ, OPEN_EXISTING, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = CreateFileA(c.name, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               c.disposition, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_EQ(c.opens, h != INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }

    HANDLE file =
        CreateFileA("file", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetCurrentDirectoryByHandle(file)) << "a file is no folder";
    CloseHandle(file);

    ASSERT_TRUE(SetCurrentDirectoryA("a"));
    HANDLE folder = CreateFileA(".", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    char buf[8];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(folder, buf, sizeof buf, &n, nullptr));
    EXPECT_FALSE(WriteFile(folder, "x", 1, &n, nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
    ASSERT_TRUE(SetCurrentDirectoryA("b"));
    ASSERT_EQ(rename((dir_ + "/a").c_str(), (dir_ + "/moved").c_str()), 0);

    ASSERT_TRUE(SetCurrentDirectoryByHandle(folder));
    EXPECT_EQ(read_here("mark"), "a");
    EXPECT_EQ(full_path("x"), dir_ + "/moved/x");
    put(dir_ + "/moved/new", "n");
    EXPECT_TRUE(DeleteFileA("new"));
    EXPECT_TRUE(FlushFileBuffers(folder));
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_EQ(read_here("mark"), "b") << "back where it was entered from";
    EXPECT_TRUE(CloseHandle(folder));
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
    EXPECT_FALSE(SetCurrentDirectoryA(".."));
}

} // namespace
