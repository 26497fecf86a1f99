/*
 * Receives one accepted client's bytes from its link, cuts them into frames with the parser and
 * runs each frame through a state machine. A standard CONNECT takes the connect path; any other
 * first frame starts a private authentication exchange run by the authenticator the host installs.
 * Once connected, frames are parsed, PUBLISH payloads are decrypted with the session key when one
 * is set, then posted to the host and acknowledged. A heartbeat proxy counts silent ticks that
 * received data resets, and reports a time-out at the limit; StartOnLink must succeed before
 * either callback runs, and Shut or Stop undoes both registrations.
 */
#include "transport/mqtt/MqttServerSession.h"

#include <cstring>

#include "Module/Log/LogModule.h"
#include "Module/TimerProxy/TimerProxyMgr.h"
#include "Utils/Utils.h"
#include "internal/MorvaInternal.h"
#include "transport/mqtt/MqttLongLink.h"

namespace Vorezi {

namespace {

// Error code set when the link delivers a data callback with no bytes or no buffer.
constexpr int kErrRecvParam = 9;

// Depth of session callbacks running on this thread, and the innermost session among them; both
// are restored by SessionCallbackScope.
thread_local int t_iSessionCallbackDepth = 0;
thread_local CMqttServerSession *t_pCallbackSession = nullptr;

// Marks the thread for the length of one delivery or heartbeat call of a session.
class SessionCallbackScope {
public:
    // Keeps the session of the enclosing call, so a nested callback restores it on exit; the
    // destructor also runs on every early return of the callbacks.
    explicit SessionCallbackScope(CMqttServerSession *pSession) : m_pOuter(t_pCallbackSession) {
        ++t_iSessionCallbackDepth;
        t_pCallbackSession = pSession;
    }
    ~SessionCallbackScope() {
        --t_iSessionCallbackDepth;
        t_pCallbackSession = m_pOuter;
    }
    SessionCallbackScope(const SessionCallbackScope &) = delete;
    SessionCallbackScope &operator=(const SessionCallbackScope &) = delete;

private:
    CMqttServerSession *m_pOuter;
};

}  // namespace

bool CMqttServerSession::InSessionCallback() {
    return t_iSessionCallbackDepth > 0;
}

CMqttServerSession *CMqttServerSession::CallbackSession() {
    return t_pCallbackSession;
}

// m_bCloseCallBack stops the frame loop, the data callback and the heartbeat count at once;
// m_bCloseRequested is what the manager polls through IsCloseRequested.
void CMqttServerSession::RequestClose() {
    m_bCloseCallBack = 1;
    m_bCloseRequested = 1;
}

// For example alive 30000 ms and interval 5000 ms give 6 ticks; an interval of 0, or alive 3000
// with interval 5000, gives 0 and so 1.
DWORD CMqttServerSession::LimitCount(DWORD dwAliveTimeout, DWORD dwHeartbeatInterval) {
    const DWORD dwLimit = dwHeartbeatInterval ? dwAliveTimeout / dwHeartbeatInterval : 0;
    return dwLimit ? dwLimit : 1;
}

CMqttServerSession::CMqttServerSession() = default;

// The heartbeat goes first so no tick reaches a session being torn down; the link is closed
// forcefully only if Shut has not closed it already.
CMqttServerSession::~CMqttServerSession() {
    UnregisterHeartbeat();
    m_pAuthenticator.reset();
    m_SavedConnect = MqttFrame();
    m_Parser.Reset();
    if (m_pLink && m_bLinkOpen.exchange(0))
        m_pLink->CloseLink(1);
    m_pLink.reset();
}

int CMqttServerSession::Start(void *pParam) {
    const auto *pServerParam = static_cast<const MQTT_SERVER_PARAM *>(pParam);
    // The checks of StartOnLink come before the link is made from the socket.
    if (!pServerParam || !pServerParam->fnCB)
        return StartOnLink(pServerParam, nullptr, m_iMgrHeartbeatProxy);
    // The link is made with the member index; a null result is logged by StartOnLink as a failed
    // CreateLink.
    return StartOnLink(pServerParam, CMqttLongLink::Create(*pServerParam, GetMemberIndex()), m_iMgrHeartbeatProxy);
}

int CMqttServerSession::StartOnLink(const MQTT_SERVER_PARAM *pServerParam, std::unique_ptr<CMqttClientLink> pLink,
                                    int iHeartbeatProxy) {
    const int iIndex = GetMemberIndex();
    // A null parameter sets no error code; a missing callback sets MORVA_ERR_PARAM.
    if (!pServerParam) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, pServerParam == NULL", iIndex);
        return 0;
    }
    if (!pServerParam->fnCB) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, fnCB == NULL", iIndex);
        SetError(MORVA_ERR_PARAM);
        return 0;
    }
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::Start, CreateLink Failed, socket[%d], iListenHandle[%d], "
                        "m_LongCtrl[0x%X]",
                        iIndex, pServerParam->iSocket, pServerParam->iListenHandle, 0u);
        return 0;
    }
    m_Param = *pServerParam;
    // A link left from an earlier start is closed gracefully if still open, then destroyed when
    // the new link replaces it.
    if (m_pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, HasCreateLink True, CloseLink, m_LongCtrl[0x%X]",
                        iIndex, MORVA_PTR_ARG(m_pLink.get()));
        if (m_bLinkOpen.exchange(0))
            m_pLink->CloseLink(0);
    }
    m_pLink = std::move(pLink);
    m_Parser.SetSessionIndex(iIndex);
    m_pLink->GetLocalAddr(m_szLocalAddr, &m_wLocalPort);
    m_pLink->GetRemoteAddr(m_szRemoteAddr, &m_wRemotePort);
    // Set before the heartbeat registers, since the first tick compares its count against this
    // limit.
    m_dwLimitCnt = LimitCount(m_Param.dwAliveTimeout, m_Param.dwHeartbeatInterval);
    // Marked open before registering: DoExchange ignores ticks while the link is closed.
    m_bLinkOpen = 1;
    // Registered before receiving starts: a failed registration then leaves no receive posted on
    // the socket the link must let go of.
    if (!RegisterToHeartbeatProxy(iHeartbeatProxy)) {
        m_bLinkOpen = 0;
        m_pLink->ForgetSocket();
        return 0;
    }
    // The session pointer is the callback's user data, cast back in ProMqttClientDataCBStatic; on
    // failure the heartbeat registration is undone first.
    if (!m_pLink->StartRecv(ProMqttClientDataCBStatic, this)) {
        UnregisterHeartbeat();
        m_bLinkOpen = 0;
        m_pLink->ForgetSocket();
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start Failed, error[%d], m_LongCtrl[0x%X]", iIndex,
                        LastError(), MORVA_PTR_ARG(m_pLink.get()));
        return 0;
    }
    LogModule_Write(LOG_LEVEL_DBG,
                    "[%d]CMqttServerSession::Start, SUCC, Addr[%s:%d], socket[%d], m_LongCtrl[0x%X], "
                    "m_dwTimeoutLimitCount[%d], dwIntervalTime[%d]",
                    iIndex, m_szRemoteAddr, m_wRemotePort, m_Param.iSocket, MORVA_PTR_ARG(m_pLink.get()),
                    int(m_dwLimitCnt.load()), int(m_Param.dwIntervalTime));
    return 1;
}

int CMqttServerSession::RegisterToHeartbeatProxy(int iHeartbeatProxy) {
    TIMER_PROXY_REGISTER_PARAM reg = {};
    reg.dwSessionIndex = DWORD(GetMemberIndex());
    // Pairs with HeartbeatProxy: a callback result of 0 makes the proxy drop the registration
    // itself.
    reg.byRemoveOnZero = 1;
    reg.pUserData = this;
    reg.fnDataCallBack = HeartbeatProxy;
    if (!Interim_RigisterTimerProxy(iHeartbeatProxy, &reg)) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::RegisterToHeartbeatProxy, Interim_RigisterTimerProxy Failed, "
                        "error[%d]",
                        GetMemberIndex(), LastError());
        return 0;
    }
    // Stored only after success, so UnregisterHeartbeat acts only on a registration that exists;
    // its id is the member index.
    m_iHeartbeatProxy = iHeartbeatProxy;
    m_iHeartbeatRegID = GetMemberIndex();
    return 1;
}

void CMqttServerSession::UnregisterHeartbeat() {
    // exchange(-1) makes the unregistration happen at most once across Shut, the destructor and a
    // failed start.
    const int iReg = m_iHeartbeatRegID.exchange(-1);
    if (iReg >= 0)
        Interim_UnRigisterTimerProxy(m_iHeartbeatProxy, iReg);
}

int CMqttServerSession::Stop() {
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CMqttServerSession::Stop, Addr[%s:%d], m_LongCtrl[0x%X]", GetMemberIndex(),
                    m_szRemoteAddr, m_wRemotePort, MORVA_PTR_ARG(m_pLink.get()));
    // Shut without force, so the close is graceful unless a will was delivered; the authenticator
    // is dropped afterwards.
    Shut();
    m_pAuthenticator.reset();
    return 1;
}

void CMqttServerSession::Shut(int bForce) {
    // Unregistered before the link closes, so no tick runs against a closing link.
    UnregisterHeartbeat();
    // A delivered will means the client is gone for good: no graceful close.
    if (m_pLink && m_bLinkOpen.exchange(0))
        m_pLink->CloseLink(bForce || m_bWillDelivered.load());
}

int CMqttServerSession::ProMqttClientDataCBStatic(void *pSession, const BYTE *pData, DWORD dwLen, DWORD dwStatus) {
    // The scope is entered before the null check, so even a null session counts as a running
    // callback.
    SessionCallbackScope scope(static_cast<CMqttServerSession *>(pSession));
    CMqttServerSession *pThis = static_cast<CMqttServerSession *>(pSession);
    if (!pThis) {
        LogModule_Write(LOG_LEVEL_ERR, "CMqttServerSession::ProMqttClientDataCBStatic, pSession == NULL");
        return 0;
    }
    if (!pData || dwLen == 0) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProMqttClientDataCBStatic, Invalid Param, Callback MSG_PRIVATE_ERROR, "
                        "pRecvdata[0x%X], dwDatalen[%d], dwStatus[%d]",
                        pThis->GetMemberIndex(), MORVA_PTR_ARG(pData), int(dwLen), int(dwStatus));
        // The link's status goes to the host as the error's status.
        pThis->PostMqttMessage(MSG_PRIVATE_ERROR, nullptr, int(dwStatus));
        SetError(kErrRecvParam);
        return 0;
    }
    return pThis->ProMqttClientDataCB(pData, dwLen, dwStatus);
}

int CMqttServerSession::ProMqttClientDataCB(const BYTE *pData, DWORD dwLen, DWORD dwStatus) {
    // A time-out status is ignored because silence is counted by the heartbeat; any other status
    // that is not data returns 0 without posting.
    m_dwLastStats = int(dwStatus);
    if (dwStatus == MQTT_LINK_TIMEOUT)
        return 1;
    if (dwStatus != MQTT_LINK_DATA) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProMqttClientDataCB, m_dwRecvTimeOutCnt[%d], Other dwStatus[%d]",
                        GetMemberIndex(), int(m_dwRecvTimeOutCnt.load()), int(dwStatus));
        return 0;
    }
    // The host has been told the session failed: nothing more is read or answered.
    if (m_bCloseCallBack.load())
        return 0;
    // Any data counts as life and restarts the silent-tick count.
    ResetTimeoutCounter();
    // Cleared so the LastError read below only sees codes set while these bytes were handled.
    SetError(MORVA_ERR_SUCCESS);
    // ParseByteStream queues every complete frame and keeps a partial one; ProcessFrameData then
    // handles the queue.
    if (m_Parser.ParseByteStream(pData, dwLen) && ProcessFrameData())
        return 1;
    // A refused frame that set no code of its own reports a parse fault.
    m_dwLastStats = LastError();
    if (m_dwLastStats == MORVA_ERR_SUCCESS)
        m_dwLastStats = MORVA_ERR_CHAR_ENCODE;
    LogModule_Write(LOG_LEVEL_ERR,
                    "[%d]CMqttServerSession::ProMqttClientDataCB, RecvData Failed, MSG_PRIVATE_ERROR, "
                    "pRecvdata[0x%X], dwDatalen[%d], m_dwLastStats[%d]",
                    GetMemberIndex(), MORVA_PTR_ARG(pData), int(dwLen), m_dwLastStats);
    // Dropping the partial frame keeps leftover bytes from joining the next delivery.
    m_Parser.Reset();
    PostMqttMessage(MSG_PRIVATE_ERROR, nullptr, m_dwLastStats);
    return 0;
}

void CMqttServerSession::ResetTimeoutCounter() {
    MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::ResetTimoutCounter, m_dwRecvTimeOutCount[%d], m_dwTimeoutLimitCount[%d]",
                         GetMemberIndex(), int(m_dwRecvTimeOutCnt.load()), int(m_dwLimitCnt.load()));
    m_dwRecvTimeOutCnt = 0;
}

int CMqttServerSession::ProcessFrameData() {
    MqttFrame frame;
    // Stops as soon as a close is requested, even with frames still queued.
    while (!m_bCloseCallBack.load() && m_Parser.Dequeue(&frame)) {
        if (!frame.pData) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, Frame Buffer is NULL",
                            GetMemberIndex());
            m_Parser.Reset();
            return 0;
        }
        // A refused frame drops the rest of the queue and returns to INIT, so the next frame is
        // classified afresh.
        if (!ProcessOneFrame(frame)) {
            m_Parser.Reset();
            m_enumState = MQTT_STATE_INIT;
            return 0;
        }
    }
    return 1;
}

int CMqttServerSession::IsMqttConnect(const MqttFrame &frame) const {
    // Both must hold: the standard connect class and the MQTT protocol name.
    return CMqttParser::GetConnectClass(frame) == MQTT_CONNECT_STANDARD &&
           m_Parser.CheckProtocolName(frame) == MQTT_CHECK_PROTOCOL_MQTT;
}

// Runs the state machine on one frame until the frame is used up.
int CMqttServerSession::ProcessOneFrame(MqttFrame &frame) {
    // continue reruns the switch on the same frame, return finishes it. A non-CONNECT first frame
    // goes INIT, AUTH_INIT, AUTHENTICATING and is handed to the authenticator; a later standard
    // CONNECT in AUTHENTICATING goes to CONNECTING and, once accepted, CONNECTED.
    const int iIndex = GetMemberIndex();
    for (;;) {
        const int iState = m_enumState.load();
        MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::ProcessFrameData, m_enumState[%d], wMessageID[%d]",
                             iIndex, iState, frame.wMessageID);
        switch (iState) {
        case MQTT_STATE_INIT:
            m_enumState = IsMqttConnect(frame) ? MQTT_STATE_CONNECTING : MQTT_STATE_AUTH_INIT;
            continue;
        case MQTT_STATE_CONNECTING:
            if (!ProcessConnectting(frame)) {
                LogModule_Write(LOG_LEVEL_ERR,
                                "[%d]CMqttServerSession::ProcessFrameData, ProcessConnectting Failed, wMessageID[%d]",
                                iIndex, frame.wMessageID);
                return 0;
            }
            m_enumState = MQTT_STATE_CONNECTED;
            return 1;
        case MQTT_STATE_AUTH_INIT:
            if (!InitAuthContext(frame)) {
                LogModule_Write(LOG_LEVEL_ERR,
                                "[%d]CMqttServerSession::ProcessFrameData, InitAuthContext Failed, wMessageID[%d]",
                                iIndex, frame.wMessageID);
                return 0;
            }
            m_enumState = MQTT_STATE_AUTHENTICATING;
            continue;
        case MQTT_STATE_AUTHENTICATING:
        case MQTT_STATE_AUTHENTICATED:
            if (IsMqttConnect(frame)) {
                m_enumState = MQTT_STATE_CONNECTING;
                continue;
            }
            if (!ProcessAuthenticating(frame)) {
                LogModule_Write(LOG_LEVEL_ERR,
                                "[%d]CMqttServerSession::ProcessFrameData, ProcessAuthenticating Failed, wMessageID[%d]",
                                iIndex, frame.wMessageID);
                return 0;
            }
            return 1;
        case MQTT_STATE_SUBSCRIBED:
        case MQTT_STATE_CONNECTED:
            if (!ProcessMqttData(frame)) {
                LogModule_Write(LOG_LEVEL_ERR,
                                "[%d]CMqttServerSession::ProcessFrameData, ProcessMqttData Failed, wMessageID[%d]",
                                iIndex, frame.wMessageID);
                return 0;
            }
            return 1;
        default:
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, Invalid m_enumState[%d]", iIndex,
                            iState);
            return 0;
        }
    }
}

int CMqttServerSession::InitAuthContext(MqttFrame &frame) {
    const BYTE byType = CMqttParser::GetMsgType(frame);
    MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::InitAuthContext, byMsgType[%d][%s], Addr[%s:%d], protocol[%d]",
                         GetMemberIndex(), byType, Utils_GetMqttMsgName(byType), m_szRemoteAddr, m_wRemotePort,
                         CMqttParser::GetConnectClass(frame));
    // Posted before the check so the host may install the authenticator while handling it; if none
    // is set afterwards the frame is refused.
    PostAuthMessage(MSG_PRIVATE_INIT_AUTH_CONTEXT, &frame, 0);
    if (!m_pAuthenticator) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::InitAuthContext, m_pAuthenticator NULL",
                        GetMemberIndex());
        return 0;
    }
    return 1;
}

int CMqttServerSession::ProcessAuthenticating(MqttFrame &frame) {
    if (!frame.pData) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessAuthenticating, pBuffer == NULL",
                        GetMemberIndex());
        return 0;
    }
    if (!m_pAuthenticator) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessAuthenticating, m_pAuthenticator == NULL",
                        GetMemberIndex());
        return 0;
    }
    MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::ProcessAuthenticating, byMsgType[%d]", GetMemberIndex(),
                         CMqttParser::GetMsgType(frame));
    // The proxies and this pointer let the authenticator set session info and send frames through
    // this session.
    return m_pAuthenticator->HandleFrame(GetMemberIndex(), &frame, SetInfoProxy, SendToClientProxy, this) ? 1 : 0;
}

int CMqttServerSession::ProcessConnectting(MqttFrame &frame) {
    // The frame moves into m_SavedConnect whatever the result, leaving the caller's frame
    // moved-from; AcceptConnect reads the saved copy.
    const int iResult = m_Parser.ParserConnectData(frame);
    m_SavedConnect = std::move(frame);
    if (iResult == MQTT_CONNECT_ACCEPTED)
        return AcceptConnect();
    // Only these two refusals answer with a CONNACK carrying that code; any other refusal closes
    // silently, and a refusal always returns 0.
    if (iResult == MQTT_CONNECT_BAD_LEVEL || iResult == MQTT_CONNECT_BAD_CLIENT_ID) {
        if (SendConnectAck(BYTE(iResult)) < 0)
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, SendConnectAck Failed",
                            GetMemberIndex());
    }
    return 0;
}

// The saved CONNECT was accepted: identity, the host's key, the will, CONNACK.
int CMqttServerSession::AcceptConnect() {
    const int iIndex = GetMemberIndex();
    {
        // The identity texts are read by other threads, hence the lock.
        std::lock_guard<std::mutex> guard(m_InfoLock);
        CMqttParser::CopyFirstPart(m_SavedConnect, m_szClientId);
        CMqttParser::CopyUserName(m_SavedConnect, m_szUserName);
    }
    LogModule_Write(LOG_LEVEL_INF, "[%d]CMqttServerSession::ProcessConnectting, Addr[%s:%d], UserName[%s], wKeepAlive[%d]",
                    iIndex, m_szRemoteAddr, m_wRemotePort, m_Parser.GetUserName(), m_SavedConnect.wKeepAlive);
    // Posted before the keys are read, so the host may set the session key in response; GetKeys
    // then takes a snapshot.
    PostMqttMessage(MSG_PRIVATE_SESSION_KEY_SEARCH, nullptr, 0);
    if (CMqttParser::GetWillFlag(m_SavedConnect) && GetKeys().bKeySet) {
        // In and out: the encrypted length of the will goes in, the decrypted length comes back
        // and replaces dwSecondLen.
        DWORD dwLen = m_SavedConnect.dwSecondLen;
        const DecryptResult eResult = DecryptPart(m_SavedConnect, m_SavedConnect.dwSecondOffset, &dwLen);
        if (eResult == DECRYPT_NO_MEMORY) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessConnectting, New CBuffer Failed, dwSize[%d]",
                            iIndex, int(m_SavedConnect.pData->GetCapacity()));
            return 0;
        }
        if (eResult == DECRYPT_FAILED) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessConnectting, Decrypt Failed, iLen[%d][%d]",
                            iIndex, int(m_SavedConnect.dwSecondLen), int(dwLen));
            return 0;
        }
        m_SavedConnect.dwSecondLen = dwLen;
    }
    // CONNACK goes out before the host hears MSG_CONNECT; a failed send refuses the connect and
    // the host is not told.
    if (SendConnectAck(0) < 0) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProcessConnectting, SendConnectAck Failed, Addr[%s:%d], UserName[%s]",
                        iIndex, m_szRemoteAddr, m_wRemotePort, m_Parser.GetUserName());
        return 0;
    }
    PostMqttMessage(MSG_CONNECT, &m_SavedConnect, 0);
    return 1;
}

int CMqttServerSession::ProcessMqttData(MqttFrame &frame) {
    const int iIndex = GetMemberIndex();
    if (!frame.pData) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, pBuffer == NULL", iIndex);
        return 0;
    }
    const BYTE byType = CMqttParser::GetMsgType(frame);
    MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::ProcessMqttData, byMsgType[%d][%s]", iIndex, byType,
                         Utils_GetMqttMsgName(byType));
    // Every frame is validated first; a refused packet ends the frame and so resets the parser.
    if (!m_Parser.ParsePackage(frame)) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProcessMqttData, ParsePackage Failed, byMsgType[%d], Addr[%s:%d]",
                        iIndex, byType, m_szRemoteAddr, m_wRemotePort);
        return 0;
    }
    int iPostType = byType;
    if (byType == MSG_PUBLISH && frame.dwSecondLen != 0 && GetKeys().bKeySet) {
        // Sized MQTT_FIELD_LEN + 1, the field size CopyFirstPart writes into.
        char szTopic[MQTT_FIELD_LEN + 1];
        CMqttParser::CopyFirstPart(frame, szTopic);
        // A publish on exactly this topic is posted under a private type instead, but its payload
        // is still decrypted.
        if (std::strcmp(szTopic, "/1100/12345") == 0)
            iPostType = MSG_PRIVATE_STREAM_ENCRYPT_STATUS;
        if (!DecryptPublish(frame, szTopic))
            return 0;
    }
    // Posted before the acknowledgement, so a failed answer still leaves the host with the frame.
    PostMqttMessage(iPostType, &frame, 0);
    return AnswerFrame(frame);
}

// Decrypts the payload in a copy of the frame, unless the topic is one the host left in clear.
int CMqttServerSession::DecryptPublish(MqttFrame &frame, const char *pTopic) {
    {
        std::lock_guard<std::mutex> guard(m_InfoLock);
        // A non-empty filter found anywhere in the topic leaves the payload as it is: filter
        // "/log" matches topic "/dev/log/1". The lock is released before decrypting.
        if (m_szUncrypFilter[0] != '\0' && std::strstr(pTopic, m_szUncrypFilter))
            return 1;
    }
    DWORD dwLen = frame.dwSecondLen;
    const DecryptResult eResult = DecryptPart(frame, frame.dwSecondOffset, &dwLen);
    if (eResult == DECRYPT_NO_MEMORY) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, New CBuffer Failed, dwSize[%d]",
                        GetMemberIndex(), int(frame.pData->GetCapacity()));
        return 0;
    }
    if (eResult == DECRYPT_FAILED) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, Decrypt Failed, iLen[%d]",
                        GetMemberIndex(), int(frame.dwSecondLen));
        return 0;
    }
    // The decrypted length replaces the encrypted one for the host.
    frame.dwSecondLen = dwLen;
    return 1;
}

// The acknowledgement a frame asks for, and the state it leads to.
int CMqttServerSession::AnswerFrame(const MqttFrame &frame) {
    // A QoS 0 PUBLISH gets no answer; others get a PUBACK with their id. A SUBACK body is the id
    // high byte first, then granted QoS 1: id 0x1234 gives 12 34 01. State moves only when the
    // answer was sent. Types not listed get no answer.
    const BYTE byType = CMqttParser::GetMsgType(frame);
    int iSent = 0;
    switch (byType) {
    case MSG_PUBLISH:
        if (CMqttParser::GetQos(frame) == 0)
            return 1;
        iSent = SendIdAck(MqttFixedHeader(MSG_PUBLISH_ACK), frame.wMessageID, "SendPublishAck");
        break;
    case MSG_SUBSCRIBE: {
        // After a subscribe the saved CONNECT is no longer needed.
        m_SavedConnect = MqttFrame();
        const BYTE byAck[3] = {BYTE(frame.wMessageID >> 8), BYTE(frame.wMessageID), 1};
        iSent = SendToClient(MqttFixedHeader(MSG_SUBSCRIBE_ACK), byAck, sizeof(byAck));
        if (iSent >= 0)
            m_enumState = MQTT_STATE_SUBSCRIBED;
        break;
    }
    case MSG_UNSUBSCRIBE:
        iSent = SendIdAck(MqttFixedHeader(MSG_UNSUBSCRIBE_ACK), frame.wMessageID, "SendUnSubscribeAck");
        if (iSent >= 0)
            m_enumState = MQTT_STATE_CONNECTED;
        break;
    case MSG_PINGREQ:
        iSent = SendToClient(MqttFixedHeader(MSG_PINGRSP), nullptr, 0);
        break;
    default:
        return 1;
    }
    if (iSent < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, Send byMsgType[%d] Ack Failed, Addr[%s:%d]",
                        GetMemberIndex(), byType, m_szRemoteAddr, m_wRemotePort);
        return 0;
    }
    MQTT_LOG_DETAIL_LINE("[%d]CMqttListenSession::ParserSubscribe, Send Message[%d] Ack SUCC, Addr[%s:%d]",
                         GetMemberIndex(), byType, m_szRemoteAddr, m_wRemotePort);
    return 1;
}

int CMqttServerSession::HeartbeatProxy(void *pSession) {
    SessionCallbackScope scope(static_cast<CMqttServerSession *>(pSession));
    CMqttServerSession *pThis = static_cast<CMqttServerSession *>(pSession);
    if (!pThis) {
        LogModule_Write(LOG_LEVEL_ERR, "CMqttServerSession::HeartbeatProxy, NULL == pSession");
        return 0;
    }
    // A failed exchange also clears the registration id, so a later UnregisterHeartbeat does not
    // unregister again what the proxy has dropped.
    if (pThis->DoExchange())
        return 1;
    LogModule_Write(LOG_LEVEL_INF, "[%d]CMqttServerSession::HeartbeatProxy, DoExchange Failed", pThis->GetMemberIndex());
    // The proxy drops the registration on this result.
    pThis->m_iHeartbeatRegID = -1;
    return 0;
}

int CMqttServerSession::DoExchange() {
    // A closed link or requested close keeps the registration but counts nothing.
    if (!m_bLinkOpen.load() || m_bCloseCallBack.load()) {
        MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::DoExchange Failed, Link Closed, m_bCloseCallBack[%d]",
                             GetMemberIndex(), m_bCloseCallBack.load());
        return 1;
    }
    // Incremented on each tick and reset by data. With a limit of 6, ticks 1 to 5 return 1 and the
    // sixth reports the time-out; with a limit of 1 the first silent tick does.
    const DWORD dwCount = ++m_dwRecvTimeOutCnt;
    const DWORD dwLimit = m_dwLimitCnt.load();
    if (dwCount < dwLimit)
        return 1;
    LogModule_Write(LOG_LEVEL_ERR,
                    "[%d]CMqttServerSession::DoExchange Timeout, Callback MSG_PRIVATE_ERROR, m_dwRecvTimeOutCnt[%d] >= "
                    "m_dwLimitCnt[%d]",
                    GetMemberIndex(), int(dwCount), int(dwLimit));
    PostMqttMessage(MSG_PRIVATE_ERROR, nullptr, MQTT_LINK_TIMEOUT);
    return 0;
}

}  // namespace Vorezi
