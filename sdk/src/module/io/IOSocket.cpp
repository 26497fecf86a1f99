/*
 * Holds the socket lifecycle that CIOMulticast and CIOUDP share. OpenSocket creates the socket,
 * asks for a large receive buffer and sets address reuse, and BindPort binds the wildcard address.
 * Every failure goes through Fail, which records the error and closes the socket. m_bInit is set
 * by the subclasses once setup succeeds and cleared by Fini, and it gates SendData, SendBatch,
 * TakeQueued and CanRecv.
 */
#include "module/io/IOSocket.h"

#include <cerrno>

#include "module/io/SocketOptions.h"
#include "utils/SdkLastError.h"
#include "utils/SdkLog.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"

namespace ZEVA {

namespace {

// 8 MiB is only a request: OpenSocket logs the size actually granted, and a refusal is logged
// without failing the open.
constexpr int kRecvBufferSize = 8388608;

}  // namespace

// Closing in the destructor means an object dropped without Stop still releases its descriptor.
CIOSocket::~CIOSocket() { Fini(); }

// The error is recorded before the close, so Fini's own calls cannot replace it.
void CIOSocket::Fail(uint32_t dwError) {
    SetSdkLastError(dwError);
    Fini();
}

bool CIOSocket::OpenSocket(const char *pWhere) {
    // A negative m_hSocket marks "no socket", which Fini and Wake test before touching it.
    m_hSocket = YAR_CreateSocket(YAR_AF_INET, 2, 17);
    if (m_hSocket < 0) {
        ZEVA_LOG_ERR("[%s], YAR_CreateSocket failed, sys_err=%d", pWhere, YAR_GetSystemLastError());
        Fail(ZEVA_ERR_SOCKET_CREATE);
        return false;
    }
    int granted = SetRecvBufferSize(m_hSocket, kRecvBufferSize);
    // A direct system call: its error is in errno, the runtime's value is an older call's.
    if (granted < 0)
        ZEVA_LOG_ERR("[%s], setsockopt SO_RCVBUF failed, sys_err=%d", pWhere, errno);
    else
        ZEVA_LOG_INF("[%s], SO_RCVBUF granted[%d]", pWhere, granted);
    // A socket that takes its port from the system shares none: with the reuse flag the system
    // may hand it a port a discovery socket holds, and that socket's datagrams with it.
    if (m_wPort != 0 && YAR_SetReuseAddr(m_hSocket, 1) != 0) {
        ZEVA_LOG_ERR("[%s], YAR_SetReuseAddr failed, sys_err=%d", pWhere, YAR_GetSystemLastError());
        Fail(ZEVA_ERR_SOCKET_CREATE);
        return false;
    }
    return true;
}

bool CIOSocket::BindPort(const char *pWhere, const char *pLogIP) {
    YAR_ADDR_T addr;
    // A null address text gives the wildcard address. CIOUDP skips this call for port 0 and leaves
    // the port to the system.
    YAR_MakeAddrByString(YAR_AF_INET, nullptr, m_wPort, &addr);
    if (YAR_Bind(m_hSocket, &addr) != 0) {
        ZEVA_LOG_ERR("[%s]YAR_Bind failed, sys_err[%d], IP[%s]", pWhere, YAR_GetSystemLastError(), pLogIP);
        Fail(ZEVA_ERR_SOCKET_BIND);
        return false;
    }
    return true;
}

// Can run any number of times: the descriptor is closed only while m_hSocket >= 0 and is then
// reset to -1, so a later call only logs. m_bInit is cleared first so the send and batch paths
// refuse before the descriptor goes.
int CIOSocket::Fini() {
    ZEVA_LOG_INF("[%s::Fini] %s[%d]", m_pClass, m_pSocketName, m_hSocket);
    m_bInit.store(0);
    if (m_hSocket >= 0) {
        // Shutting down first wakes any thread blocked in a receive on this socket, as Wake does,
        // before the descriptor is closed.
        YAR_ShutDown(m_hSocket, 2);
        YAR_Sleep(5);
        YAR_CloseSocket(m_hSocket, 1);
        m_hSocket = -1;
    }
    return 1;
}

bool CIOSocket::CanRecv(const void *pBuf, uint32_t dwBufLen, const uint32_t *pRecvLen) {
    if (!m_bInit.load()) {
        ZEVA_LOG_ERR("[%s::RecvData] no init", m_pClass);
        return false;
    }
    if (!pBuf || dwBufLen == 0 || !pRecvLen) {
        SetSdkLastError(ZEVA_ERR_PARAM);
        ZEVA_LOG_ERR("[%s::RecvData] pBuf is Null or dwBufLen <= 0", m_pClass);
        return false;
    }
    return true;
}

// For example, n = -1 with a WSAEMSGSIZE error returns true, so RecvData returns 0 without a pause
// or a log line.
bool CIOSocket::Dropped(int n) {
    if (n >= 0)
        return false;
    int err = YAR_GetSystemLastError();
    return err == YAR_SYSERR_SUCCESS || err == YAR_SYSERR_WSAEMSGSIZE;
}

void CIOSocket::Wake() {
    if (m_hSocket >= 0)
        YAR_ShutDown(m_hSocket, 2);
}

void CIOSocket::TakeQueued(CDatagramBatch &batch) {
    if (m_bInit.load())
        batch.TakeQueued(m_hSocket);
}

uint32_t CIOSocket::SendBatch(const DATAGRAM *pDatagrams, uint32_t dwCount, const YAR_ADDR_T &to) {
    // Returns 0 when the socket is not initialized, so a caller retrying through SendData gets its
    // "no init" log line.
    return m_bInit.load() ? SendDatagrams(m_hSocket, pDatagrams, dwCount, to) : 0;
}

int CIOSocket::SendData(const void *pData, uint32_t dwDataLen, const YAR_ADDR_T *pAddr) {
    if (!m_bInit.load()) {
        ZEVA_LOG_ERR("[%s::SendData] no init", m_pClass);
        return 0;
    }
    if (!pData || dwDataLen == 0) {
        SetSdkLastError(ZEVA_ERR_PARAM);
        ZEVA_LOG_ERR("[%s::SendData] pData is Null or dwDataLen <= 0", m_pClass);
        return 0;
    }
    if (YAR_SendTo(m_hSocket, pData, int(dwDataLen), pAddr) >= 0)
        return 1;
    // The error is read right after the failed send, before the address formatting and logging can
    // change it.
    int sysErr = YAR_GetSystemLastError();
    char ip[128] = {};
    YAR_GetAddrStringEx(pAddr, ip, sizeof ip);
    SetSdkLastError(ZEVA_ERR_SEND);
    NoteSendFailed();
    ZEVA_LOG_ERR("[%s::SendData] %s[%d] pData[0x%x] dwDataLen[%d] ip[%s] send data failed, sys_err[%d]", m_pClass,
                 m_pSocketName, m_hSocket, ZEVA_PTR_ARG(pData), dwDataLen, ip, sysErr);
    // A permission refusal replaces ZEVA_ERR_SEND as the last error, so the caller sees the more
    // specific cause.
    if (sysErr == YAR_SYSERR_NETWORK_ACCESS_DENIED) {
        SetSdkLastError(ZEVA_ERR_NO_PERMISSION);
        ZEVA_LOG_ERR("[%s::SendData] No Permission", m_pClass);
    }
    return 0;
}

}  // namespace ZEVA
