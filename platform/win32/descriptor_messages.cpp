/* Descriptor passing with SCM_RIGHTS. */
#include "descriptor_messages.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps sendmsg and recvmsg so that open descriptors travel as control data beside the ordinary
// bytes. On a sequenced-packet pair, a receiver can call next_message_size, size its buffer, then
// take the whole message. Sending, peeking and receiving start again when a signal interrupts
// them.
int open_message_pair(int ends[2], int whole_messages)
{
    return socketpair(AF_UNIX, (whole_messages ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0,
                      ends);
}

ssize_t send_with_descriptors(int sock, const void *bytes, size_t n, const int *fds, int nfds)
{
    // The control buffer below holds MESSAGE_DESCRIPTORS_MAX descriptors, so a larger count would
    // make the memcpy overrun it.
    if (nfds < 0 || nfds > MESSAGE_DESCRIPTORS_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct iovec iov = {(void *)bytes, n};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // The union gives the byte buffer the alignment of cmsghdr, which the CMSG macros rely on.
    union {
        char buf[CMSG_SPACE(sizeof(int) * MESSAGE_DESCRIPTORS_MAX)];
        struct cmsghdr align;
    } control;
    if (nfds > 0) {
        memset(&control, 0, sizeof control);
        message.msg_control = control.buf;
        // CMSG_SPACE counts the trailing padding and CMSG_LEN does not: one descriptor on 64-bit
        // Linux takes 24 and 20 bytes.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        struct cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ssize_t sent;
    do {
        sent = sendmsg(sock, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t next_message_size(int sock)
{
    ssize_t n;
    do {
        // MSG_TRUNC reports the packet's full length despite the empty buffer, and MSG_PEEK leaves
        // it queued.
        n = recv(sock, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t receive_with_descriptors(int sock, void *bytes, size_t n, int wait_all, int *fds, int *nfds)
{
    *nfds = 0;
    struct iovec iov = {bytes, n};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    /* Room for more than are taken, so that extra ones arrive and are closed, not left open. */
    union {
        char buf[CMSG_SPACE(sizeof(int) * (MESSAGE_DESCRIPTORS_MAX + 4))];
        struct cmsghdr align;
    } control;
    message.msg_control = control.buf;
    message.msg_controllen = sizeof control.buf;
    ssize_t got;
    do {
        got = recvmsg(sock, &message, MSG_CMSG_CLOEXEC | (wait_all ? MSG_WAITALL : 0));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return got;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the header: on 64-bit Linux, 28 - 16 = 12 bytes means three
        // descriptors, of which the third is closed.
        int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + sizeof(int) * i, sizeof fd);
            if (*nfds < MESSAGE_DESCRIPTORS_MAX)
                fds[(*nfds)++] = fd;
            else
                close(fd);
        }
    }
    return got;
}
