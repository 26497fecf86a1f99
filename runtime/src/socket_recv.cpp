// The receive of every runtime socket call, through recvmsg: its message flags tell a cut
// datagram, and its control data the interface a datagram arrived on.
#include "internal/socket_recv.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/group_filter.h"

namespace yar::internal {

namespace {

// The control data carries IPV6_PKTINFO only on sockets that joined a group on a named interface.
bool Wanted(int sock, msghdr &msg) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO)
            continue;
        in6_pktinfo arrival;
        std::memcpy(&arrival, CMSG_DATA(c), sizeof arrival);
        return !IN6_IS_ADDR_MULTICAST(&arrival.ipi6_addr) || HeardOnJoinedInterface(sock, arrival);
    }
    return true;
}

}  // namespace

ssize_t ReceiveMessage(int sock, void *buf, size_t size, int flags, SockAddr *from) {
    for (;;) {
        iovec iov{buf, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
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
        if (!Wanted(sock, msg))
            continue;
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
