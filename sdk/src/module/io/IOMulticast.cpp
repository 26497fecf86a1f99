#include "module/io/IOMulticast.h"

#include <cstring>

#include "module/adapter/AdapterInfo.h"
#include "module/io/SocketOptions.h"
#include "utils/SdkError.h"
#include "utils/SdkLog.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"

namespace ZEVA {

namespace {

// Reads at most 15 source bytes and always terminates, so a longer or unterminated source is cut
// instead of overrunning the 16-byte field.
void CopyAddrText(char (&dst)[16], const char *src) {
    size_t n = strnlen(src, sizeof dst - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int CIOMulticast::Init(uint16_t wAdapterIndex, uint16_t wPort) {
    m_wAdapterIndex = wAdapterIndex;
    ADAPTER_ENTRY entry{};
    CAdapterInfo::GetInstance()->GetAdapter(wAdapterIndex, &entry);
    CopyAddrText(m_szIP, entry.szIPv4);
    m_wPort = wPort;
    CopyAddrText(m_szMulticastIP, "239.255.255.250");
    // Every failing step inside has already logged, set the last error and closed the socket
    // through Fail, so returning 0 leaves nothing open.
    if (!CreateServerSocket(entry.szAdapterName))
        return 0;
    m_bInit.store(1);
    return 1;
}

int CIOMulticast::InitLocal(uint16_t wAdapterIndex, uint16_t wPort, const char *pGroup) {
    m_wAdapterIndex = wAdapterIndex;
    CopyAddrText(m_szIP, "127.0.0.1");
    m_wPort = wPort;
    CopyAddrText(m_szMulticastIP, pGroup);
    if (!CreateServerSocket("lo"))
        return 0;
    m_bInit.store(1);
    return 1;
}

int CIOMulticast::CreateServerSocket(const char *pIfName) {
    const char *where = "CIOMulticast::CreateServerSocket";
    if (!OpenSocket(where))
        return 0;
    ZEVA_LOG_INF("[CIOMulticast::CreateServerSocket] Bind IP[%s]", m_szIP);
    if (!BindPort(where, m_szIP))
        return 0;
    YAR_ADDR_T local, group;
    // The local address only picks the interface the group is joined on; the socket itself stays
    // bound to the wildcard address by BindPort.
    YAR_MakeAddrByString(YAR_AF_INET, m_szIP, m_wPort, &local);
    YAR_MakeAddrByString(YAR_AF_INET, m_szMulticastIP, m_wPort, &group);
    if (YAR_JoinMultiCastGroup(m_hSocket, &local, &group) != 0) {
        ZEVA_LOG_ERR("[CIOMulticast::CreateServerSocket] YAR_JoinMultiCastGroup failed, sys_err[%d] LocalIp[%s]",
                     YAR_GetSystemLastError(), m_szIP);
        Fail(ZEVA_ERR_MULTICAST_JOIN);
        return 0;
    }
    // Unprivileged processes may not bind to a device; the join alone still works then.
    BindToDevice(m_hSocket, pIfName);
    ZEVA_LOG_INF("[CIOMulticast::CreateServerSocket] Create server success, m_hUdpServer[%d] LocalIp[%s]", m_hSocket,
                 m_szIP);
    return 1;
}

int CIOMulticast::RecvData(void *pBuf, uint32_t dwBufLen, uint32_t *pRecvLen) {
    if (!CanRecv(pBuf, dwBufLen, pRecvLen))
        return 0;
    int n = YAR_RecvWithTimeOut(m_hSocket, pBuf, int(dwBufLen), 1000);
    if (n > 0) {
        *pRecvLen = uint32_t(n);
        return 1;
    }
    if (n == 0 || Dropped(n))  // the time-out, or a datagram dropped
        return 0;
    // The error is read before the sleep and the log can overwrite it. The 100 ms pause keeps a
    // lasting failure from spinning the reader loop.
    int sysErr = YAR_GetSystemLastError();
    YAR_Sleep(100);
    ZEVA_LOG_ERR("[CIOMulticast::RecvData] Select failed, sys_err[%d] m_hMulticastServer[%d]", sysErr, m_hSocket);
    return 0;
}

}  // namespace ZEVA
