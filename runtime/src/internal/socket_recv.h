// The one receive under every runtime receive, synchronous and asynchronous.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "internal/sockaddr.h"

namespace yar::internal {

// One recvmsg (again after EINTR) with the flags given; the sender into from when given. As on
// Windows, a datagram longer than the buffer fails with EMSGSIZE (its first bytes in the buffer,
// the rest gone), and a group datagram from an interface the socket did not join the group on is
// never seen: the next one is taken. -1 with errno set on failure.
ssize_t ReceiveMessage(int sock, void *buf, size_t size, int flags, SockAddr *from);

}  // namespace yar::internal
