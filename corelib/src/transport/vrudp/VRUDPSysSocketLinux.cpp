/*
 * Linux socket helpers for the reliable-UDP layer. Each retries a call interrupted by a signal
 * (EINTR) and reports other failures through its return value or YAR_SetSystemLastError.
 */
#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "transport/vrudp/VRUDPSysSocket.h"
#include "yar/yar_error.h"

namespace Vorezi {
namespace vrudp {

int SysWaitReadable(int iSocket, int iTimeOutMs) {
    pollfd pfd{iSocket, POLLIN, 0};
    int iRet;
    do {
        iRet = poll(&pfd, 1, iTimeOutMs);
    } while (iRet < 0 && errno == EINTR);
    return iRet;
}

int SysNextDatagramLength(int iSocket) {
    ssize_t n;
    do {
        // MSG_PEEK leaves the datagram queued. MSG_TRUNC makes recv return its real length even
        // with a zero-sized buffer.
        n = recv(iSocket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // The runtime's numbering: would-block 10035, a refused earlier send 10054.
        YAR_SetSystemLastError(errno == EAGAIN || errno == EWOULDBLOCK ? YAR_SYSERR_WSAEWOULDBLOCK
                               : errno == ECONNREFUSED                 ? YAR_SYSERR_WSAECONNRESET
                                                                       : errno);
        return -1;
    }
    return int(n);
}

void SysDiscardDatagram(int iSocket) {
    char c;
    // A zero-length read without MSG_PEEK removes the whole datagram from the queue.
    while (recv(iSocket, &c, 0, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

int SysShutDownDatagram(int iSocket, int iHow) {
    // Any failure other than ENOTCONN is stored as the system error.
    if (shutdown(iSocket, iHow) == 0 || errno == ENOTCONN)
        return 0;
    YAR_SetSystemLastError(errno);
    return -1;
}

}  // namespace vrudp
}  // namespace Vorezi
