/* The one rule of "the same file, unchanged": its fields compared in full width, and identities
 * taken by name and by handle agreeing. */
#include "file_identity.h"
#include "win32_test_dir.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileIdentities = TempDirTest;

// Each case alters a copy of one base stat and compares the two identities. Device and inode
// decide whether it is the same file; size, modification time and change time also decide whether
// it is unchanged.
TEST(FileIdentityRule, EveryFieldCountsInFull)
{
    struct stat base;
    memset(&base, 0, sizeof base);
    base.st_dev = 0x801;
    base.st_ino = 1234567;
    base.st_size = 4096;
    base.st_mtim = {1700000000, 500};
    base.st_ctim = {1700000001, 700};
    struct Case {
        const char *what;
        void (*change)(struct stat *);
        int same, unchanged;
    };
    // The XOR turns device 0x801 into 0x100000800, whose 32-bit halves XOR back to 0x801, and the
    // inode gains 2^32, which leaves its low half as it was. The nanosecond cases go from 500 to
    // 501 and from 700 to 701, so times cut to 100 ns units would compare equal.
    const Case cases[] = {
        {"identical", [](struct stat *) {}, 1, 1},
        /* Device numbers that agree in their low 32 bits, and folded to 32 bits too. */
        {"device differs above 32 bits", [](struct stat *s) { s->st_dev ^= 0x100000001ull; }, 0, 0},
        {"inode differs above 32 bits", [](struct stat *s) { s->st_ino += 1ull << 32; }, 0, 0},
        {"size", [](struct stat *s) { s->st_size += 1; }, 1, 0},
        /* Within one 100 ns tick. */
        {"modified 1 ns later", [](struct stat *s) { s->st_mtim.tv_nsec += 1; }, 1, 0},
        {"changed 1 ns later", [](struct stat *s) { s->st_ctim.tv_nsec += 1; }, 1, 0},
        {"modified 1 s later", [](struct stat *s) { s->st_mtim.tv_sec += 1; }, 1, 0},
        {"changed 1 s later", [](struct stat *s) { s->st_ctim.tv_sec += 1; }, 1, 0},
        {"only the access time", [](struct stat *s) { s->st_atim.tv_sec += 9; }, 1, 1},
    };
    FileIdentity a;
    file_identity_of_stat(&base, &a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat other = base;
        c.change(&other);
        FileIdentity b;
        file_identity_of_stat(&other, &b);
        EXPECT_EQ(c.same, same_file(&a, &b));
        EXPECT_EQ(c.unchanged, same_file_unchanged(&a, &b));
        // The answer must not depend on which identity comes first.
        EXPECT_EQ(c.unchanged, same_file_unchanged(&b, &a));
    }
}

TEST_F(FileIdentities, ByNameAndByHandleAgreeAndALinkIsItsOwn)
{
    put("a", "12345");
    ASSERT_EQ(symlink("a", "l"), 0);
    HANDLE h = CreateFileA("a", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FileIdentity by_handle, by_name, link;
    ASSERT_TRUE(handle_file_identity(h, &by_handle));
    ASSERT_EQ(file_identity_at(AT_FDCWD, "a", &by_name), 1);
    // This takes the identity of the link itself, so the name must not be followed to "a".
    ASSERT_EQ(file_identity_at(AT_FDCWD, "l", &link), 1);
    EXPECT_EQ(by_handle.size, 5u);
    EXPECT_TRUE(same_file_unchanged(&by_handle, &by_name));
    EXPECT_FALSE(same_file(&by_handle, &link));

    FileIdentity none;
    EXPECT_EQ(file_identity_at(AT_FDCWD, "missing", &none), 0);
    // A missing name gives 0 with the reason in errno, checked at once because later calls may
    // overwrite it.
    EXPECT_EQ(errno, ENOENT);
    CloseHandle(h);
    // h keeps its old value after the close, and asking about it must report failure.
    EXPECT_FALSE(handle_file_identity(h, &none));
}

} // namespace
