/*
 * Entry points behind the public MQTT server calls, for listeners and for server sessions. Each
 * fetches the listen or server manager, locks the member named by the handle with
 * CMemberLockGuard, calls the session or listener, and sets the thread's error code only on
 * success. Create, Send and SetInfo give -1 on failure; DestroyListen, Close and SetBuffSize give
 * 0 on failure and 1 on success. Lock order matters: the control lock that creates a manager must
 * come before any listener or member lock, which is why CloseByListen only looks managers up.
 */
#include "transport/mqtt/server/InterimMqttServer.h"

#include <cstring>

#include "Module/Log/LogModule.h"
#include "Module/Member/MemberLockGuard.h"
#include "internal/MorvaInternal.h"
#include "transport/mqtt/server/MqttListenSession.h"
#include "transport/mqtt/server/MqttServerMgr.h"
#include "transport/serverlink/ServerLinkMgr.h"

namespace Vorezi {

// Returns the new listener handle or a negative value. A failed Create's value is passed back
// unchanged.
int Interim_MqttServerCreateListen(const MORVA_MQTT_LISTEN_PARAM *pParam) {
    if (!pParam) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, lpParam == NULL");
        SetError(MORVA_ERR_PARAM);
        return -1;
    }
    CMqttListenMgr *pMgr = GetMqttListenMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, GetMqttListenMgr Failed");
        SetError(MORVA_ERR_ALLOC);
        return -1;
    }
    // Made before the listener's write lock is held (the control lock comes first).
    GetServerLinkMgr();
    // The return value is ignored; the call is made only to create the server link manager.
    const int iHandle = pMgr->Create(pParam);
    if (iHandle < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, Create Failed");
        return iHandle;
    }
    SetError(MORVA_ERR_SUCCESS);
    return iHandle;
}

// Returns 1 on success and 0 on failure, including when the manager is missing.
int Interim_MqttServerDestroyListen(int iListenHandle) {
    CMqttListenMgr *pMgr = GetMqttListenMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerDestroyListen, GetMqttListenMgr Failed, iMQTTListenHandle[%d]",
                        iListenHandle);
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    if (!pMgr->Destroy(iListenHandle)) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerDestroyListen, Destroy Failed, iMQTTListenHandle[%d]",
                        iListenHandle);
        return 0;
    }
    MQTT_LOG_DETAIL_LINE("Interim_MqttServerDestroyListen, SUCC, iMQTTListenHandle[%d]", iListenHandle);
    SetError(MORVA_ERR_SUCCESS);
    return 1;
}

int Interim_MqttServerClose(int iHandle) {
    CMqttServerMgr *pMgr = GetMqttServerMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerClose, GetMqttServerMgr Failed, iMQTTHandle[%d]", iHandle);
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    // A Destroy failure is logged only at debug level, so closing a handle twice stays quiet.
    if (!pMgr->Destroy(iHandle)) {
        LogModule_Write(LOG_LEVEL_DBG, "Interim_MqttServerClose, Destroy Failed, iMQTTHandle[%d]", iHandle);
        return 0;
    }
    LogModule_Write(LOG_LEVEL_INF, "Interim_MqttServerClose, Destroy Success, iMQTTHandle[%d]", iHandle);
    SetError(MORVA_ERR_SUCCESS);
    return 1;
}

void Interim_MqttServerCloseAll() {
    CMqttServerMgr *pMgr = GetMqttServerMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerCloseAll, GetMqttServerMgr Failed");
        SetError(MORVA_ERR_ALLOC);
        return;
    }
    // Handles are slot indices from 0 to GetTotalNum - 1, and every index is tried. Empty slots
    // fail Destroy and are logged only at detail level.
    for (int i = 0, n = int(pMgr->GetTotalNum()); i < n; i++) {
        if (!pMgr->Destroy(i))
            MQTT_LOG_DETAIL_LINE("Interim_MqttServerCloseAll, Destroy Failed, iMQTTHandle[%d]", i);
    }
    LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerCloseAll, Finish");
}

// Runs under the listener's own member lock: making a manager here would take the control lock
// in the order opposite to Fini's. Without a manager there is no session to close.
void Interim_MqttServerCloseByListen(int iListenHandle) {
    // This only looks up an existing manager; it never creates one.
    CMqttServerMgr *pMgr = FindMqttServerMgr();
    if (!pMgr)
        return;
    // The scan ends early once the manager holds no sessions.
    for (int i = 0, n = int(pMgr->GetTotalNum()); i < n && pMgr->GetCurrNum() > 0; i++) {
        bool bMine = false;
        {
            // The member lock lasts only while the listen handle is read. It is dropped at the end
            // of the block, before Destroy is called.
            CMemberLockGuard lock(pMgr, i);
            auto *pSession = lock.Get<CMqttServerSession>();
            bMine = pSession && pSession->GetListenHandle() == iListenHandle;
        }
        if (bMine && !pMgr->Destroy(i))
            LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerCloseByListen, Destroy Failed, iMQTTHandle[%d]", i);
    }
}

// -1 without a manager too: 0 would name a valid listener.
int Interim_MqttServerGetListenHandle(int iIndex) {
    CMqttListenMgr *pMgr = GetMqttListenMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerGetListenHandle, GetMqttListenMgr Failed, iMQTTListenHandle[%d]",
                        iIndex);
        SetError(MORVA_ERR_ALLOC);
        return -1;
    }
    // A lock failure and an empty slot both return -1, the same value as a missing listener.
    CMemberLockGuard lock(pMgr, iIndex);
    if (!lock.IsLocked())
        return -1;
    int iListenHandle = -1;
    if (auto *pListen = lock.Get<CMqttListenSession>())
        iListenHandle = pListen->GetListenHandle();
    return iListenHandle;
}

int Interim_MqttServerSend(int iHandle, int iMsgType, const BYTE *pData, DWORD dwLen, int bRaw) {
    CMqttServerMgr *pMgr = GetMqttServerMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSend, GetMqttServerMgr Failed");
        SetError(MORVA_ERR_ALLOC);
        return -1;
    }
    // The member lock is held across the whole Send call.
    CMemberLockGuard lock(pMgr, iHandle);
    if (!lock.IsLocked()) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSend, LockMember Failed, iMQTTHandle[%d]", iHandle);
        return -1;
    }
    auto *pSession = lock.Get<CMqttServerSession>();
    if (!pSession) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSend, GetMember Failed, iMQTTHandle[%d]", iHandle);
        return -1;
    }
    // Send returns the number of bytes written to the link, or -1.
    const int iSent = pSession->Send(iMsgType, pData, dwLen, bRaw);
    if (iSent < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSend, Failed, iMQTTHandle[%d], byMsgType[%d]", iHandle,
                        iMsgType);
        return iSent;
    }
    SetError(MORVA_ERR_SUCCESS);
    return iSent;
}

int Interim_MqttServerSetBuffSize(int iHandle, DWORD dwSndMult, DWORD dwRcvMult) {
    CMqttServerMgr *pMgr = GetMqttServerMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, GetMqttServerMgr Failed");
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    CMemberLockGuard lock(pMgr, iHandle);
    if (!lock.IsLocked()) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, LockMember Failed, iMQTTHandle[%d]", iHandle);
        return 0;
    }
    auto *pSession = lock.Get<CMqttServerSession>();
    if (!pSession) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, GetMember Failed, iMQTTHandle[%d]", iHandle);
        return 0;
    }
    // SetBuffSize returns 0 both for a closed link and for a failed enlarge.
    if (!pSession->SetBuffSize(dwSndMult, dwRcvMult)) {
        LogModule_Write(LOG_LEVEL_ERR, "Morva_MqttServerSetBuffSize, Failed");
        return 0;
    }
    SetError(MORVA_ERR_SUCCESS);
    return 1;
}

int Interim_MqttServerSetInfo(int iHandle, DWORD dwCommand, void *pData, DWORD dwLength) {
    CMqttServerMgr *pMgr = GetMqttServerMgr();
    if (!pMgr) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, GetMqttServerMgr Failed");
        SetError(MORVA_ERR_ALLOC);
        return -1;
    }
    // The accept back-off belongs to the manager, whatever the handle.
    if (dwCommand == MQTT_CMD_SETINFO_ACCEPT_WAIT && pData) {
        // At least 4 bytes are required; any extra bytes are ignored.
        if (dwLength < sizeof(int32_t)) {
            LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, Invalid dwLength[%d], dwCommand[%d]",
                            int(dwLength), int(dwCommand));
            SetError(MORVA_ERR_PARAM);
            return -1;
        }
        int32_t iWait = 0;
        std::memcpy(&iWait, pData, sizeof(iWait));
        // Returns 0 without setting the error code.
        pMgr->SetDefaultWaitTime(iWait);
        return 0;
    }
    CMemberLockGuard lock(pMgr, iHandle);
    if (!lock.IsLocked()) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, LockMember Failed, iMQTTHandle[%d], dwCommand[%d]",
                        iHandle, int(dwCommand));
        return -1;
    }
    auto *pSession = lock.Get<CMqttServerSession>();
    if (!pSession) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, GetMember Failed, iMQTTHandle[%d], dwCommand[%d]",
                        iHandle, int(dwCommand));
        return -1;
    }
    // The session's own return convention passes through unchanged, and the error code is not set
    // here.
    return pSession->SetInfo(dwCommand, pData, dwLength);
}

}  // namespace Vorezi
