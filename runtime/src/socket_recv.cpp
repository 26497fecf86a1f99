// The receive of every runtime socket call, through recvmsg: its message flags tell a cut
// datagram.
#include "internal/socket_recv.h"

#include <sys/socket.h>

#include <cerrno>

namespace yar::internal {

ssize_t ReceiveMessage(int sock, void *buf, size_t size, int flags, SockAddr *from) {
    for (;;) {
        iovec iov{buf, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (from) {
            msg.msg_name = from->get();
            msg.msg_namelen = sizeof from->storage;
        }
        ssize_t n = recvmsg(sock, &msg, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (from)
            from->len = msg.msg_namelen;
        // Never set on a stream socket: only a datagram can be cut.
        if (msg.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
            return -1;
        }
        return n;
    }
}

}  // namespace yar::internal
