/*
 * Runs an MQTT server on top of an embedded TCP server link. Start stores the owner's callback,
 * and CreateMqttLink fills the session settings and starts the TCP link with ServerDataCallBack as
 * its callback. Each socket that link accepts goes to MqttAcceptSocket with those settings, and
 * session events come back through RecvDataCallback to OnSessionEvent. OnSessionEvent copies the
 * message fields into a SERVER_LINK_DATA record and pushes it to the owner. Once CloseLink sets
 * m_bDestroyLink, sends, SetInfo calls and session events are all refused. m_iAcceptHandle keeps
 * the handle of the latest event for EnlargeBufferSize.
 */
#include "transport/serverlink/tcp/ServerLinkMQTT.h"

#include <cstring>

#include "Module/Log/LogModule.h"
#include "Utils/Utils.h"
#include "crypto/SSLTrans.h"
#include "internal/MorvaInternal.h"
#include "transport/mqtt/server/InterimMqttServer.h"

namespace Vorezi {

namespace {

// Largest session handle CloseAcceptHandle accepts. Valid handles run from 0 to this value
// inclusive.
constexpr int kMaxSessionHandle = 0x7ffffffe;

// Copies the whole source array, terminator included, into the front of a record field. The
// static_assert rejects any pairing whose destination is smaller than the source at compile time.
// Bytes of dst past M are not touched by this copy.
template <size_t N, size_t M>
void CopyField(BYTE (&dst)[N], const char (&src)[M]) {
    static_assert(N >= M, "record field too small");
    std::memcpy(dst, src, M);
}

}  // namespace

// Releases the embedded TCP link while this object is still whole, because that link's callbacks
// carry this object as their user data.
CServerLinkMQTT::~CServerLinkMQTT() {
    m_pTcpLink.reset();
}

// The data callback is registered before the TCP link starts, since an accepted connection can
// raise events as soon as that link runs. Any failure closes what was started and returns 0. Only
// full success sets the manager mode, marks the link ready and returns 1.
int CServerLinkMQTT::Start(void *pParam) {
    const auto *pCond = static_cast<const SERVER_LINK_COND *>(pParam);
    if (!pCond) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, pCond == NULL", Index());
        Utils_Assert();
        return 0;
    }
    TakeAddressAndTimes(*pCond);
    SetDataCallBack(pCond->fnDataCallBack, pCond->pUserData);
    if (!CreateMqttLink(*pCond)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, CreateMqttLink Failed, Addr[%s:%d]", Index(),
                        m_szLocalIP, m_wLocalPort);
        // CloseLink stops a partly started TCP link and closes any MQTT sessions already tied to
        // this listen index.
        CloseLink();
        return 0;
    }
    // StartSever is the inline stub that returns 1, so in practice only CreateMqttLink can make
    // Start fail.
    if (!StartSever()) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, StartSever Failed, Addr[%s:%d]", Index(), m_szLocalIP,
                        m_wLocalPort);
        CloseLink();
        return 0;
    }
    SetManagerMode(pCond->byManagerMode);
    SetReady();
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::Start, SUCC, Addr[%s:%d], m_byManagerMode[%d]", Index(),
                    m_szLocalIP, m_wLocalPort, m_byManagerMode);
    return 1;
}

// A null IP counts as length 0. A zero second or receive timeout in cond falls back to the
// kMqttDefault values in m_Setup. Returns 1 only when the TCP link started and an SSL transport
// could be created; on failure the caller must close the link.
int CServerLinkMQTT::CreateMqttLink(const SERVER_LINK_COND &cond) {
    const size_t uIPLen = cond.pLocalIP ? std::strlen(cond.pLocalIP) : 0;
    // A 128-character address passes. One of 129 or more is refused with MORVA_ERR_PARAM before
    // anything is created.
    if (uIPLen >= 129) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::CreateMqttLink, Invalid dwLocalIPLen[%d]", Index(),
                        int(uIPLen));
        SetError(MORVA_ERR_PARAM);
        return 0;
    }
    // The settings come first: a connection can be accepted as soon as the embedded link runs.
    m_Setup = {cond.dwSecondTimeOut ? cond.dwSecondTimeOut : kMqttDefaultInterval,
               cond.dwRecvTimeOut ? cond.dwRecvTimeOut : kMqttDefaultAliveTimeout, kMqttDefaultHeartbeat,
               RecvDataCallback, this};
    // The embedded link gets a freshly zeroed condition: only address, port, protocol, manager
    // mode and this object's callback are set. None of the caller's timeouts or callbacks reach
    // it.
    SERVER_LINK_COND tcp;
    std::memset(&tcp, 0, sizeof(tcp));
    tcp.pLocalIP = cond.pLocalIP;
    tcp.wLocalPort = cond.wLocalPort;
    tcp.byProType = SERVER_LINK_PRO_TCP;
    tcp.byManagerMode = 1;
    tcp.fnDataCallBack = ServerDataCallBack;
    tcp.pUserData = this;
    // The member index is copied only when allocation produced an object. A null result falls into
    // the failure check below.
    m_pTcpLink.reset(new (-1) CServerLinkTCP());
    if (m_pTcpLink)
        m_pTcpLink->SetMemberIndex(Index());
    // No error code is set here; the failure is reported through the 0 return, and Start then
    // closes the link.
    if (!m_pTcpLink || !m_pTcpLink->Start(&tcp)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, Start Server Failed, error[%d], Addr[%s:%d]", Index(),
                        LastError(), m_szLocalIP, m_wLocalPort);
        return 0;
    }
    LogModule_Write(LOG_LEVEL_DBG, "[0x%X]CServerLinkMQTT::Start, SUCC, m_iListenHandle[%d], Addr[%s:%d]",
                    MORVA_PTR_ARG(this), Index(), m_szLocalIP, m_wLocalPort);
    // The sessions' payload crypto needs the TLS library: prove now that it loads.
    // The Interim_ pair: the link exists only while initialised, and the init check would take
    // the control lock under this link's write lock.
    CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
    if (!pTrans) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkMQTT::CreateMqttLink, Morva_CreateSSLTrans Failed, error[%d]",
                        LastError());
        return 0;
    }
    // The probe transport is released at once. Only the success of its creation matters.
    Interim_DestroySSLTrans(pTrans);
    return 1;
}

// There is nothing to open here: the listening socket belongs to the embedded TCP link started by
// Start.
int CServerLinkMQTT::OpenLink() {
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::OpenLink", Index());
    return 1;
}

int CServerLinkMQTT::Stop() {
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::Stop, Addr[%s:%d]", Index(), m_szLocalIP, m_wLocalPort);
    CloseLink();
    return 1;
}

// The exchange makes the embedded link's Stop run at most once, however often CloseLink is called.
// It also marks the link destroyed for SendData, SetInfo and OnSessionEvent. The sessions of this
// listen index are closed on every call.
int CServerLinkMQTT::CloseLink() {
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::CloseLink, Addr[%s:%d]", Index(), m_szLocalIP, m_wLocalPort);
    if (!m_bDestroyLink.exchange(1) && m_pTcpLink)
        m_pTcpLink->Stop();
    Interim_MqttServerCloseByListen(Index());
    return 1;
}

int CServerLinkMQTT::CloseAcceptHandle(int iAcceptHandle) {
    if (iAcceptHandle < 0 || iAcceptHandle > kMaxSessionHandle)
        return -1;
    Interim_MqttServerClose(iAcceptHandle);
    return 0;
}

int CServerLinkMQTT::SendData(const SERVER_LINK_SEND_PARAM *pParam) {
    if (m_bDestroyLink.load()) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::SendData, Link has been destoryed, m_bDestroyLink[%d]",
                        Index(), m_bDestroyLink.load());
        return -1;
    }
    if (!pParam)
        return -1;
    // The third flag byte is passed to the MQTT server as the naked mode. The server's return
    // value is passed through unchanged, and only -1 is logged.
    const BYTE byNaked = pParam->byFlag[2];
    const int iSent = Interim_MqttServerSend(pParam->iAcceptHandle, pParam->byType,
                                             reinterpret_cast<const BYTE *>(pParam->pData), pParam->dwDataLen, byNaked);
    if (iSent == -1)
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CServerLinkMQTT::SendData, Interim_MqttServerSend Failed, iAcceptHandle[%d], msgType[%d], "
                        "iBufLen[%d], byNaked[%d]",
                        Index(), pParam->iAcceptHandle, pParam->byType, int(pParam->dwDataLen), byNaked);
    return iSent;
}

int CServerLinkMQTT::SetInfo(int iAcceptHandle, DWORD dwCommand, void *pBuf, int iBufLen) {
    if (m_bDestroyLink.load() || iAcceptHandle == -1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::SetInfo, Link Destoryed or Invalid Handle[%d], dwCommand[%d]",
                        Index(), iAcceptHandle, int(dwCommand));
        return -1;
    }
    // A negative buffer length is passed on as 0.
    return Interim_MqttServerSetInfo(iAcceptHandle, dwCommand, pBuf, iBufLen < 0 ? 0 : DWORD(iBufLen));
}

int CServerLinkMQTT::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) {
    const int iHandle = m_iAcceptHandle.load();
    // The handle stays -1 until a first session event arrives, so before that the call fails with
    // MORVA_ERR_NOT_READY.
    if (iHandle == -1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::EnlargeBufferSize, Invalid m_iAcceptHandle[%d]", Index(),
                        iHandle);
        SetError(MORVA_ERR_NOT_READY);
        return 0;
    }
    if (!Interim_MqttServerSetBuffSize(iHandle, dwSendMult, dwRecvMult)) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CServerLinkMQTT::EnlargeBufferSize, Interim_MqttServerSetBuffSize Failed, m_iAcceptHandle[%d]",
                        Index(), iHandle);
        return 0;
    }
    LogModule_Write(LOG_LEVEL_DBG,
                    "[%d]CServerLinkMQTT::EnlargeBufferSize, SUCC, m_iAcceptHandle[%d], dwSndMult[%d], dwRcvMult[%d]",
                    Index(), iHandle, int(dwSendMult), int(dwRecvMult));
    return 1;
}

// Called by the embedded TCP link, which should report only new connections. The accepted socket
// goes to MqttAcceptSocket with the shared session setup and wait-time counter. The lambda lets it
// change the TCP link's accept wait through SERVER_LINK_CMD_ACCEPT_WAIT.
int CServerLinkMQTT::ServerDataCallBack(void *pUserData, SERVER_LINK_DATA *pData) {
    auto *pThis = static_cast<CServerLinkMQTT *>(pUserData);
    if (!pThis || !pData) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkMQTT::ServerDataCallBack, NULL == pUserData");
        SetError(MORVA_ERR_NO_USER);
        return 0;
    }
    if (pData->dwMsgType != SERVER_LINK_MSG_NEW) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::ServerDataCallBack, Invalid dwMsgType[%d]", pThis->Index(),
                        int(pData->dwMsgType));
        return 0;
    }
    // The lambda captures a raw pointer, which stays valid only while m_pTcpLink holds the link.
    CServerLinkTCP *pTcp = pThis->m_pTcpLink.get();
    return MqttAcceptSocket("CServerLinkMQTT", pThis->Index(), *pData, pThis->m_Setup, &pThis->m_iWaitTime,
                            [pTcp](int iWait) { pTcp->SetInfo(0, SERVER_LINK_CMD_ACCEPT_WAIT, &iWait, int(sizeof(iWait))); });
}

// Static trampoline given to the MQTT server through m_Setup. It turns the user data back into
// this object and forwards the event.
int CServerLinkMQTT::RecvDataCallback(int iHandle, MORVA_MQTT_MSG *pMsg, void *pUserData) {
    auto *pThis = static_cast<CServerLinkMQTT *>(pUserData);
    if (!pMsg || !pThis) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "CServerLinkMQTT::RecvDataCallback, Invalid Param, pData[0x%X], pUserData[0x%X], iMQTTHandle[%d]",
                        MORVA_PTR_ARG(pMsg), MORVA_PTR_ARG(pUserData), iHandle);
        return 0;
    }
    return pThis->OnSessionEvent(iHandle, *pMsg);
}

int CServerLinkMQTT::OnSessionEvent(int iHandle, const MORVA_MQTT_MSG &msg) {
    // A link being destroyed holds its write lock: an owner called now could not reach it.
    if (m_bDestroyLink.load())
        return 0;
    // Each event overwrites the handle, so it names the session of the latest event.
    m_iAcceptHandle = iHandle;
    SERVER_LINK_DATA data;
    InitRecord(&data, SERVER_LINK_MSG_NEW, SERVER_LINK_PRO_MQTT, -1, iHandle);
    data.iStatus = msg.iStatus;
    data.dwMqttWord = DWORD(msg.iMsgType);
    // The record points into the message's own buffer rather than holding a copy of the data.
    data.pData = static_cast<char *>(const_cast<void *>(msg.pData));
    // A negative message length becomes 0.
    data.dwDataLen = msg.iDataLen < 0 ? 0 : DWORD(msg.iDataLen);
    CopyField(data.byAreaA, msg.szClientId);
    CopyField(data.byAreaB, msg.szUserName);
    // Copies exactly the size of szPeerIP, whereas CopyField copies the size of the source.
    std::memcpy(data.szPeerIP, msg.szRemoteAddr, sizeof(data.szPeerIP));
    data.wPeerPort = msg.wRemotePort;
    CopyField(data.byMqttText, msg.szLocalAddr);
    data.wMqttValue = msg.wLocalPort;
    data.dwMqttValue1 = DWORD(msg.bWillDelivered);
    std::memcpy(data.byMqttBlock, msg.byRes, sizeof(data.byMqttBlock));
    data.dwMqttValue2 = DWORD(msg.iMessageID);
    CopyField(data.byMqttTopic, msg.szTopic);
    data.pMqttSetInfo = msg.fnSetInfo;
    data.pMqttSession = msg.pSession;
    data.dwMqttValue5 = msg.byAlgorithm;
    // The owner callback's result becomes the result returned to the MQTT server.
    return PushDataToCallBack(&data);
}

}  // namespace Vorezi
