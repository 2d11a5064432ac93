/* Messages between processes over a local socket that carry open descriptors along (the open
 * file itself, its position and its locks): the one copy of descriptor passing, which halvex's
 * worker channels (SendHandle, ReceiveHandle) and halvex-pack's workers both use. */
#ifndef HALVEX_PLATFORM_DESCRIPTOR_MESSAGES_H
#define HALVEX_PLATFORM_DESCRIPTOR_MESSAGES_H

#include <stddef.h>
#include <sys/types.h>

/* The most descriptors one message carries. */
#define MESSAGE_DESCRIPTORS_MAX 2

/* A connected pair of local sockets, close-on-exec: with whole_messages each send is received
 * as one message (a sequenced-packet pair), else a byte stream. 0, or -1 with errno. */
int open_message_pair(int ends[2], int whole_messages);

/* Sends the n bytes at bytes over sock, with nfds (0 to MESSAGE_DESCRIPTORS_MAX) descriptors
 * attached; a gone peer is an error (EPIPE), never a signal. Returns what was sent, or -1 with
 * errno. */
ssize_t send_with_descriptors(int sock, const void *bytes, size_t n, const int *fds, int nfds);

/* The size of the next message on a sequenced-packet socket, waiting for it, without taking
 * it; 0 when the peer has gone, -1 with errno on an error. */
ssize_t next_message_size(int sock);

/* Receives up to n bytes into bytes (with wait_all, on a stream, all n unless the peer goes)
 * and the descriptors that came with them, close-on-exec, into fds (room for
 * MESSAGE_DESCRIPTORS_MAX); *nfds says how many came; any more than that are closed. Returns
 * what was received (0: the peer has gone), or -1 with errno. */
ssize_t receive_with_descriptors(int sock, void *bytes, size_t n, int wait_all, int *fds,
                                 int *nfds);

#endif
