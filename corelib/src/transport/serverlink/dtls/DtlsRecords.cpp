/*
 * Keeps the link's fixed table of peer records, guarded by one table mutex, with a second mutex in
 * each record for the session it holds. TakeFree marks a record as taken for a handshake. Store
 * fills it with key, session and route socket, and Release returns it to free. Find and the two
 * counts read the table under the table mutex. Release expects its caller to hold the record's own
 * mutex, so the lock order is always record mutex, then table mutex.
 */
#include "transport/serverlink/dtls/DtlsRecords.h"

#include <cstdio>
#include <cstring>

#include "Module/Log/LogModule.h"
#include "internal/MorvaInternal.h"
#include "yar/yar_error.h"

namespace Vorezi {

CDtlsRecords::CDtlsRecords() {
    // Zeroing first leaves every record free: bInUse 0, pSSL null and an empty key.
    std::memset(m_Info, 0, sizeof(m_Info));
    if (YAR_MutexCreate(&m_Lock, 0) != 0) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkRQSDTLS::CServerLinkRQSDTLS, YAR_MutexCreate m_csMapLock Failed, syserror[%d]",
                        YAR_GetSystemLastError());
        SetError(MORVA_ERR_ALLOC);
        return;
    }
    int i = 0;
    // If one record's mutex fails, i stops at that record, and only the i mutexes already made are
    // destroyed, in reverse, before the table mutex. m_bInit stays false, so the destructor
    // destroys nothing twice.
    for (; i < DTLS_INFO_COUNT; i++) {
        m_Info[i].sockRoute = -1;
        if (YAR_MutexCreate(&m_Info[i].csLock, 0) != 0)
            break;
    }
    if (i < DTLS_INFO_COUNT) {
        SetError(MORVA_ERR_ALLOC);
        while (i-- > 0)
            YAR_MutexDestroy(&m_Info[i].csLock);
        YAR_MutexDestroy(&m_Lock);
        return;
    }
    m_bInit = true;
}

CDtlsRecords::~CDtlsRecords() {
    // After a failed constructor, the mutexes were either already destroyed or never made.
    if (!m_bInit)
        return;
    for (DTLS_INFO &info : m_Info)
        YAR_MutexDestroy(&info.csLock);
    YAR_MutexDestroy(&m_Lock);
}

DTLS_INFO *CDtlsRecords::Find(const char *pKey) {
    DTLS_INFO *pRet = nullptr;
    yar::yar_guard map(&m_Lock);
    for (DTLS_INFO &info : m_Info) {
        // Records without a session never match, so a record still in handshake, whose key is
        // still empty, is not found.
        if (info.pSSL && std::strcmp(info.szKey, pKey) == 0) {
            pRet = &info;
            break;
        }
    }
    // The table mutex is released before the pointer is returned, so the record can change
    // afterwards. Callers lock the record's own mutex and check pSSL and the key again.
    map.Release();
    if (!pRet)
        LogModule_Write(LOG_LEVEL_DBG, "CServerLinkRQSDTLS::GetDtlsInfo, pRet == NULL");
    return pRet;
}

DTLS_INFO *CDtlsRecords::TakeFree() {
    yar::yar_guard map(&m_Lock);
    for (DTLS_INFO &info : m_Info) {
        // Setting bInUse under the table mutex keeps two handshakes from taking the same record.
        if (!info.bInUse && !info.pSSL) {
            info.bInUse = 1;
            return &info;
        }
    }
    return nullptr;
}

void CDtlsRecords::Store(DTLS_INFO *pInfo, const char *pKey, SSL *pSSL, int sockRoute) {
    yar::yar_guard map(&m_Lock);
    std::snprintf(pInfo->szKey, sizeof(pInfo->szKey), "%s", pKey);
    pInfo->pSSL = pSSL;
    pInfo->sockRoute = sockRoute;
}

void CDtlsRecords::Release(DTLS_INFO *pInfo) {
    yar::yar_guard map(&m_Lock);
    pInfo->pSSL = nullptr;
    pInfo->sockRoute = -1;
    std::memset(pInfo->szKey, 0, sizeof(pInfo->szKey));
    pInfo->bInUse = 0;
}

int CDtlsRecords::CountSessions() {
    int n = 0;
    yar::yar_guard map(&m_Lock);
    for (const DTLS_INFO &info : m_Info)
        n += info.pSSL != nullptr;
    return n;
}

int CDtlsRecords::CountInUse() {
    int n = 0;
    yar::yar_guard map(&m_Lock);
    for (const DTLS_INFO &info : m_Info)
        n += info.bInUse;
    return n;
}

}  // namespace Vorezi
