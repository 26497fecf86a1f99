/*
 * Wraps one datagram socket for the VRUDP transport. It creates, binds and closes the descriptor
 * held in m_Socket, sets buffer sizes and options, and sends either to an explicit address or to
 * the stored remote one. RecvData waits for readability and checks the next datagram's length
 * before reading, so a datagram larger than the caller's buffer is dropped rather than cut.
 * Transient receive conditions come back as 0, so a receive loop keeps going.
 */
#include "transport/vrudp/HRSocket.h"

#include "Module/Log/LogModule.h"
#include "internal/MorvaInternal.h"
#include "transport/vrudp/VRUDPSysSocket.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"

namespace Vorezi {

namespace {
constexpr int kDefaultBuffSize = 0x8000;
constexpr int kWouldBlockSleepMs = 5;
}

// Text that holds any colon is built as an IPv6 address, and anything else as IPv4. Returns true
// when the conversion reports 0.
bool VRUDP_MakeSockAddr(const VRUDP_SOCK_ADDR &stAddr, YAR_ADDR_T *pOut) {
    int iAf = YAR_Strchr(stAddr.szAddr, ':') ? YAR_AF_INET6 : YAR_AF_INET;
    return YAR_MakeAddrByString(iAf, stAddr.szAddr, stAddr.wPort, pOut) == 0;
}

// Returns 0 on success. On failure it returns -1, leaving m_Socket negative and the system error
// logged.
int CHRSocket::CreateSocket(int iAf) {
    m_Socket = YAR_CreateSocket(iAf, 2, 17);
    if (m_Socket < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CHRSocket::CreateSocket, YAR_CreateSocket Failed, syserror[%d]",
                        MORVA_PTR_ARG(this), YAR_GetSystemLastError());
        return -1;
    }
    return 0;
}

// After a successful bind, the local address is read back from the descriptor. Binding to port 0
// therefore records the port the system chose.
int CHRSocket::Bind(const YAR_ADDR_T &stAddr) {
    if (YAR_Bind(m_Socket, &stAddr) != 0)
        return -1;
    m_LocalAddr = stAddr;
    YAR_GetAddrBySockFd(m_Socket, &m_LocalAddr, nullptr);
    m_wLocalPort = YAR_GetAddrPort(&m_LocalAddr);
    return 0;
}

// The descriptor is set to -1 after closing, so a second call does nothing.
void CHRSocket::CloseSocket() {
    if (m_Socket >= 0) {
        YAR_CloseSocket(m_Socket, 1);
        m_Socket = -1;
    }
}

int CHRSocket::ShutDown(int iHow) {
    int iRet = vrudp::SysShutDownDatagram(m_Socket, iHow);
    if (iRet != 0)
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CHRSocket::ShutDown, Failed, iHow[%d], m_Socket[%d], syserror[%d]",
                        MORVA_PTR_ARG(this), iHow, m_Socket, YAR_GetSystemLastError());
    return iRet;
}

// The argument is ignored: the socket is always switched to non-blocking.
int CHRSocket::SetNoBlock(int) {
    return YAR_SetNonBlock(m_Socket, 1);
}

// Both sizes zero means the system defaults are kept and success is reported. If only one is zero,
// that side gets kDefaultBuffSize instead of being left alone. For example, (0, 65536) sets the
// send buffer to 0x8000 and the receive buffer to 65536.
int CHRSocket::SetBuffSize(int iSndSize, int iRcvSize) {
    if (iSndSize == 0 && iRcvSize == 0)
        return 1;
    if (YAR_SetBuffSize(m_Socket, iSndSize ? iSndSize : kDefaultBuffSize, iRcvSize ? iRcvSize : kDefaultBuffSize) !=
        0) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CHRSocket::SetBuffSize, Failed, iSnd[%d], iRcv[%d], syserror[%d]",
                        MORVA_PTR_ARG(this), iSndSize, iRcvSize, YAR_GetSystemLastError());
        return 0;
    }
    // The kernel may cap what is asked: log what was granted.
    int iSnd = 0, iRcv = 0;
    // The result of the read-back is not checked; if it fails, the logged granted sizes stay 0.
    GetBuffSize(&iSnd, &iRcv);
    LogModule_Write(LOG_LEVEL_INF, "[0x%X]CHRSocket::SetBuffSize, iSnd[%d], iRcv[%d], Granted[%d, %d]",
                    MORVA_PTR_ARG(this), iSndSize, iRcvSize, iSnd, iRcv);
    return 1;
}

int CHRSocket::GetBuffSize(int *piSndSize, int *piRcvSize) {
    return YAR_GetBuffSize(m_Socket, piSndSize, piRcvSize);
}

int CHRSocket::SetSockOpt(int bReuse) {
    return YAR_SetReuseAddr(m_Socket, bReuse);
}

void CHRSocket::SetRemoteSock(const YAR_ADDR_T &stAddr) {
    m_RemoteAddr = stAddr;
    m_wRemotePort = YAR_GetAddrPort(&stAddr);
}

// A short send sets MORVA_ERR_SEND but still returns the count actually sent, so callers compare
// the result with iLen.
int CHRSocket::SendData(const uint8_t *pData, int iLen, const YAR_ADDR_T &stAddr) {
    if (!pData || iLen < 0)
        return -1;
    int iSize = YAR_SendTo(m_Socket, pData, iLen, &stAddr);
    if (iSize != iLen) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CHRSocket::SendData, YAR_SendTo Failed, iSize[%d] != iDataLength[%d], m_Socket[%d], "
                        "syserror[%d], Addr[%s:%d]",
                        MORVA_PTR_ARG(this), iSize, iLen, m_Socket, YAR_GetSystemLastError(),
                        YAR_GetAddrString(&stAddr), YAR_GetAddrPort(&stAddr));
        SetError(MORVA_ERR_SEND);
    }
    return iSize;
}

int CHRSocket::SendToRemote(const uint8_t *pData, int iLen) {
    return SendData(pData, iLen, m_RemoteAddr);
}

int CHRSocket::SocketPoll(int iTimeOutMs) {
    return vrudp::SysWaitReadable(m_Socket, iTimeOutMs);
}

// Returns the poll result when it is 0 or negative, and the byte count for a datagram read. A
// dropped, empty, would-block or reset case returns 0. Other receive errors come back negative.
int CHRSocket::RecvData(uint8_t *pBuf, int iSize, YAR_ADDR_T *pAddr, int iTimeOutMs) {
    int iReady = SocketPoll(iTimeOutMs);
    if (iReady <= 0)
        return iReady;
    int iLen = vrudp::SysNextDatagramLength(m_Socket);
    if (iLen > iSize) {
        // Linux would cut it silently; a cut packet must never be processed.
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CHRSocket::RecvData, Datagram Too Long, iLen[%d] > iSize[%d]",
                        MORVA_PTR_ARG(this), iLen, iSize);
        vrudp::SysDiscardDatagram(m_Socket);
        return 0;
    }
    // A negative length from the length check is treated as an error, and no read is made.
    int iRet = iLen < 0 ? -1 : YAR_RecvFrom(m_Socket, pBuf, iSize, pAddr);
    if (iRet >= 0) {
        // A zero-length datagram returns 0, the same value as a timeout.
        if (iRet == 0)
            LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CHRSocket::RecvData, Zero Length Datagram", MORVA_PTR_ARG(this));
        return iRet;
    }
    int iErr = YAR_GetSystemLastError();
    // A would-block after readability pauses kWouldBlockSleepMs before reporting 0, which keeps a
    // caller's loop from spinning.
    if (iErr == YAR_SYSERR_WSAEWOULDBLOCK) {
        YAR_Sleep(kWouldBlockSleepMs);
        return 0;
    }
    // A connection reset reported on this datagram socket is reported as 0, not as an error.
    if (iErr == YAR_SYSERR_WSAECONNRESET)
        return 0;
    LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CHRSocket::RecvData, YAR_RecvFrom Failed, m_Socket[%d], syserror[%d]",
                    MORVA_PTR_ARG(this), m_Socket, iErr);
    return iRet;
}

}  // namespace Vorezi
