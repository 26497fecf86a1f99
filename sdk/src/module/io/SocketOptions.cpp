/*
 * Thin setsockopt wrappers: one sizes a socket's receive buffer and reports what was granted, the
 * other ties the socket to one named interface.
 */
#include "module/io/SocketOptions.h"

#include <sys/socket.h>

#include <cstring>

namespace ZEVA {

int SetRecvBufferSize(int sock, int size) {
    // SO_RCVBUFFORCE is tried first, then plain SO_RCVBUF if it fails; the size is read back
    // afterwards.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        return -1;
    int granted = 0;
    socklen_t len = sizeof granted;
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    return granted;
}

int BindToDevice(int sock, const char *pIfName) {
    return setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, pIfName, socklen_t(std::strlen(pIfName)));
}

}  // namespace ZEVA
