/* Messages that carry descriptors: the file itself arrives, close-on-exec, message by message;
 * descriptors beyond the limit are closed, not left open. */
#include "descriptor_messages.h"
#include "file_identity.h"
#include "win32_test_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using DescriptorMessages = TempDirTest;

// The count includes ".", ".." and the descriptor that opendir itself holds, so it runs three too
// high. The excess is the same in each call, so only the difference between two calls means
// anything.
int open_descriptors(void)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

TEST_F(DescriptorMessages, CarryTheOpenFilesMessageByMessage)
{
    put("a", "12345");
    put("b", "xy");
    int ends[2];
    ASSERT_EQ(open_message_pair(ends, 1), 0);
    int sent[2] = {open("a", O_RDONLY), open("b", O_RDONLY)};
    // Both messages are queued before either is received, so a receive that ran them together
    // would return 8 bytes instead of 3.
    ASSERT_EQ(send_with_descriptors(ends[0], "two", 3, sent, 2), 3);
    ASSERT_EQ(send_with_descriptors(ends[0], "none!", 5, nullptr, 0), 5);
    close(ends[0]);

    char text[16];
    int fds[MESSAGE_DESCRIPTORS_MAX], nfds = -1;
    ASSERT_EQ(next_message_size(ends[1]), 3);
    ASSERT_EQ(receive_with_descriptors(ends[1], text, sizeof text, 0, fds, &nfds), 3);
    ASSERT_EQ(nfds, 2);
    for (int i = 0; i < 2; i++) {
        // The sent descriptors are still open in this process, so the received ones have other
        // numbers; identities taken through fstat show that both refer to the same file.
        FileIdentity was, came;
        struct stat st;
        ASSERT_EQ(fstat(sent[i], &st), 0);
        file_identity_of_stat(&st, &was);
        ASSERT_EQ(fstat(fds[i], &st), 0);
        file_identity_of_stat(&st, &came);
        EXPECT_TRUE(same_file(&was, &came)) << i;
        EXPECT_TRUE(fcntl(fds[i], F_GETFD) & FD_CLOEXEC) << i;
        close(fds[i]);
        close(sent[i]);
    }
    ASSERT_EQ(next_message_size(ends[1]), 5);
    ASSERT_EQ(receive_with_descriptors(ends[1], text, sizeof text, 0, fds, &nfds), 5);
    // nfds still holds 2 from the first message, so 0 here shows that the call resets it when no
    // descriptors come.
    EXPECT_EQ(nfds, 0);
    EXPECT_EQ(memcmp(text, "none!", 5), 0);
    EXPECT_EQ(next_message_size(ends[1]), 0); // the peer has gone
    close(ends[1]);
    EXPECT_EQ(send_with_descriptors(-1, "x", 1, sent, MESSAGE_DESCRIPTORS_MAX + 1), -1);
}

TEST_F(DescriptorMessages, ClosesDescriptorsBeyondTheLimit)
{
    int ends[2];
    ASSERT_EQ(open_message_pair(ends, 0), 0);
    // Taken once the pair is open and before the three are. Those are closed again after sending,
    // so a later rise comes from received descriptors.
    int before = open_descriptors();
    /* Three at once, as no sender of ours sends them. */
    int three[3] = {open(".", O_RDONLY), open(".", O_RDONLY), open(".", O_RDONLY)};
    // The cmsghdr member gives the byte buffer the alignment needed to write a header into it.
    union {
        char buf[CMSG_SPACE(sizeof three)];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    char byte = 'x';
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.buf;
    m.msg_controllen = sizeof control.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof three);
    memcpy(CMSG_DATA(c), three, sizeof three);
    ASSERT_EQ(sendmsg(ends[0], &m, 0), 1);
    for (int fd : three)
        close(fd);

    int fds[MESSAGE_DESCRIPTORS_MAX], nfds = 0;
    ASSERT_EQ(receive_with_descriptors(ends[1], &byte, 1, 1, fds, &nfds), 1);
    ASSERT_EQ(nfds, MESSAGE_DESCRIPTORS_MAX);
    // A descriptor left open beyond the limit would push the count above this sum.
    EXPECT_EQ(open_descriptors(), before + MESSAGE_DESCRIPTORS_MAX);
    for (int i = 0; i < nfds; i++)
        close(fds[i]);
    close(ends[0]);
    close(ends[1]);
}

} // namespace
