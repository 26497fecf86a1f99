// The RQS-over-DTLS link: set-up and stop, the server TLS context, the receive thread that feeds
// the route, the route's callbacks, the peer records, sending and ending one peer.
#include "transport/serverlink/dtls/ServerLinkRQSDTLS.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Module/Log/LogModule.h"
#include "Module/Memory/MemoryMgr.h"
#include "Utils/Utils.h"
#include "crypto/OpenSSLAPI.h"
#include "crypto/SSLTrans.h"
#include "internal/MorvaInternal.h"
#include "morva/MorvaLink.h"
#include "transport/serverlink/dtls/DtlsCookie.h"
#include "transport/serverlink/udp/DatagramRecv.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"
#include "yar/yar_time.h"

namespace Vorezi {

namespace {

// Passed to YAR_ThreadPoolFlex_Create as the thread cap, the idle time in ms and the stack size.
constexpr int32_t kPoolMaxThreads = 32;
constexpr int32_t kPoolIdleMs = 60000;
constexpr int32_t kPoolStack = 0x20000;
// Error codes compared with LastError() in CreateSSLCTX, so that a more specific error set by the
// callee is kept.
constexpr int kErrSSLCreate = 148;
constexpr int kErrCert = 147;
constexpr long kCtxCtrlSessCacheMode = 44;
constexpr long kCtxCtrlReadAhead = 41;
constexpr int kVerifyPeerClientOnce = 5;
// Bounds one drain pass, so a steady stream still goes back to WaitSocket between batches.
constexpr int kDrainBatch = 64;
constexpr uint32_t kIdleSleepMs = 10;
// Route calls that take longer than this are logged at debug level.
constexpr uint64_t kSlowRouteMs = 25;
// Set on every new session in CreateServerDTLSLocal, so the listen step asks a first ClientHello
// for a cookie before it accepts.
constexpr uint64_t kCookieExchange = 0x2000;

// The extension block holds the leading fields of a link's LINK_EXT_PARAM (the block is shorter
// than the whole record on this build).
static_assert(offsetof(LINK_EXT_PARAM, iTLSKind) + sizeof(int32_t) <= SERVER_LINK_EXT_LEN,
              "the TLS kind lies inside the extension block");

// Copies at most SERVER_LINK_EXT_LEN bytes into a zeroed LINK_EXT_PARAM, so any fields past the
// block read as zero. The static_assert above keeps iTLSKind inside the copied part.
LINK_EXT_PARAM ReadExtParam(const BYTE *pExt) {
    LINK_EXT_PARAM ext;
    std::memset(&ext, 0, sizeof(ext));
    std::memcpy(&ext, pExt, std::min<size_t>(sizeof(ext), SERVER_LINK_EXT_LEN));
    return ext;
}

// Verify callback that returns 1 for every certificate, so a client certificate that fails the
// chain checks does not end the handshake.
int AcceptAnyCertificate(int, X509_STORE_CTX *) { return 1; }

}  // namespace

CServerLinkRQSDTLS::CServerLinkRQSDTLS() = default;

// Every step of Stop checks its own handle or pointer first, so the destructor can also run it for
// a link that never started.
CServerLinkRQSDTLS::~CServerLinkRQSDTLS() { Stop(); }

int CServerLinkRQSDTLS::Start(void *pCond) {
    // A table whose mutexes failed in its constructor cannot be used, so Start fails before any
    // thread exists.
    if (!m_Records.Ready()) {
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    // Cleared so that the handshakes of a restarted link are not cut short by the flag that the
    // previous Stop set.
    m_bStopHandshake.store(0);
    // PostItem refuses items while m_hWorkPool is null, so the pool is made before the base start.
    m_hWorkPool = YAR_ThreadPoolFlex_Create(kPoolMaxThreads, kPoolIdleMs, DTLSThreadPoolProcess, kPoolStack);
    if (!m_hWorkPool) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkRQSDTLS::Start, YAR_ThreadPoolFlex_Create Failed, syserror[%d]",
                        YAR_GetSystemLastError());
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    const int iRet = CServerLinkRQS::Start(pCond);
    if (!iRet) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkRQSDTLS::Start, CServerLinkRQS::Start Failed");
        // Stop undoes the pool and whatever the base start left behind; 0 is still returned below.
        Stop();
    }
    // ListenStep uses this version to choose between DTLSv1_listen and the older listen control.
    // The default 0 selects the older control.
    DWORD dwVersion = 0;
    if (OpenSSL().GetOpenSSLVersion(&dwVersion))
        m_dwOpenSSLVersion.store(dwVersion);
    else
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkRQSDTLS::Start, GetOpenSSLVersion Failed");
    return iRet;
}

// Torn down from the outside in: no more datagrams, then no more handshakes and reads, then no
// more sends from the route, and only then the sessions and the socket.
int CServerLinkRQSDTLS::Stop() {
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::Stop", Index());
    StopRecvThread();
    m_bStopHandshake.store(1);
    if (m_hWorkPool) {
        YAR_ThreadPoolFlex_Destroy(m_hWorkPool);
        m_hWorkPool = nullptr;
    }
    FreeDroppedItems();
    if (m_pServerRoute) {
        m_pServerRoute->Stop();
        m_pServerRoute.reset();
    }
    FreeSessions();
    DestroySSLCTX();
    return CServerLinkRQS::Stop();
}

// ---- set-up ----

int CServerLinkRQSDTLS::CreateSSLCTX() {
    const LINK_EXT_PARAM ext = ReadExtParam(m_byExt);
    const DWORD dwSSLVersion = (DWORD)ext.iTLSKind;
    m_pSSLServer = Interim_CreateSSLServerEx(dwSSLVersion, 1);
    if (!m_pSSLServer) {
        // An error already set to kErrSSLCreate by the creator is kept; any other failure is
        // reported as an allocation error.
        if (LastError() != kErrSSLCreate)
            SetError(MORVA_ERR_ALLOC);
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateSSLCTX, Interim_CreateSSLServerEx Failed, dwSSLVersion[%d]",
                        Index(), (int)dwSSLVersion);
        return 0;
    }
    // Turns off the context's session cache by setting the cache mode to 0.
    m_pSSLServer->SSLTrans_CTX_ctrl(kCtxCtrlSessCacheMode, 0, nullptr);
    MORVA_SSL_PARAM param;
    std::memset(&param, 0, sizeof(param));
    param.byVerifyMode = ext.byVerifyMode;
    param.byCertificateFileType = ext.byCertificateFileType;
    param.byPrivateKeyFileType = ext.byPrivateKeyFileType;
    param.pUserCertificateFile = ext.pUserCertificateFile;
    param.pUserPrivateKeyFile = ext.pUserPrivateKeyFile;
    if (!Interim_SetSSLServerParam(m_pSSLServer, &param, sizeof(param))) {
        int iCertError = 0;
        // The certificate error is saved before DestroySSLCTX runs and set again afterwards, so it
        // is the error reported. Any other failure becomes MORVA_ERR_PARAM.
        if (LastError() == kErrCert) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateSSLCTX, Interim_SetSSLServerParam Failed", Index());
            iCertError = kErrCert;
        }
        DestroySSLCTX();
        SetError(iCertError ? iCertError : MORVA_ERR_PARAM);
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateSSLCTX, Failed, dwCertError[%d]", Index(), iCertError);
        return 0;
    }
    // Asks the client for a certificate once, and AcceptAnyCertificate lets whatever comes back
    // through.
    m_pSSLServer->SSLTrans_CTX_set_verify(kVerifyPeerClientOnce, AcceptAnyCertificate);
    m_pSSLServer->SSLTrans_CTX_ctrl(kCtxCtrlReadAhead, 1, nullptr);
    // CDtlsCookie makes and checks the cookies that the cookie-exchange option of each session
    // asks for.
    m_pSSLServer->SSLTrans_CTX_set_cookie_generate_cb(CDtlsCookie::GenerateCookie);
    m_pSSLServer->SSLTrans_CTX_set_cookie_verify_cb(CDtlsCookie::VerifyCookie);
    return 1;
}

void CServerLinkRQSDTLS::DestroySSLCTX() {
    // The pointer is cleared even when it was already null, so the OpenLink cleanup, Stop and the
    // destructor can all call this and the context is freed once.
    if (m_pSSLServer)
        Interim_DestroySSLTrans(m_pSSLServer);
    m_pSSLServer = nullptr;
}

int CServerLinkRQSDTLS::OpenLink() {
    // Drops any route left from an earlier open before a new one is built.
    m_pServerRoute.reset();
    const char *pFailText = nullptr;
    // Every failed step breaks out to one shared cleanup. Steps that log their own error leave
    // pFailText null.
    do {
        if (!CreateSSLCTX()) {
            pFailText = "[%d]CServerLinkRQSDTLS::OpenLink, CreateSSLCTX Failed";
            break;
        }
        if (!CreateSocket()) {
            pFailText = "[%d]CServerLinkRQSDTLS::OpenLink, CreateSocket Failed";
            break;
        }
        if (!GetLocalAddress(&m_struBindAddr)) {
            pFailText = "[%d]CServerLinkRQSDTLS::OpenLink, GetLocalAddress Failed";
            break;
        }
        // Address reuse is set before binding, so a restarted link can bind the same local address
        // again.
        YAR_SetReuseAddr(m_socket, 1);
        if (YAR_Bind(m_socket, &m_struBindAddr) != 0) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::OpenLink, YAR_Bind Failed, syserror[%d], m_socket[%d]", Index(),
                            YAR_GetSystemLastError(), m_socket);
            SetError(MORVA_ERR_BIND);
            break;
        }
        m_pServerRoute.reset(new (std::nothrow) CServerRoute());
        if (!m_pServerRoute) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::Start, New m_pServerRoute Failed, size[%d]", Index(),
                            (int)sizeof(CServerRoute));
            SetError(MORVA_ERR_ALLOC);
            break;
        }
        // The route gets this link as user data. ServerDTLSCreate opens a session for a new peer,
        // SendServerDTLSDataStatic sends on the bound socket, and PostDataToDTLSStatic hands a
        // known peer's datagram to the pool.
        const SERVER_ROUTE_CALLBACKS callbacks = {ServerDTLSCreate, SendServerDTLSDataStatic, PostDataToDTLSStatic, this};
        if (!m_pServerRoute->Start(&callbacks))
            break;
        LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::Start, SUCC, m_pServerRoute[0x%X]", Index(),
                        MORVA_PTR_ARG(m_pServerRoute.get()));
        return 1;
    } while (false);
    if (pFailText)
        LogModule_Write(LOG_LEVEL_ERR, pFailText, Index());
    // Cleanup runs in reverse of set-up: socket, then route, then context.
    CloseLink();
    m_pServerRoute.reset();
    DestroySSLCTX();
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::Start, Start Failed", Index());
    return 0;
}

// ---- receiving ----

// Each pass drains the socket until it would block and rests only when it found nothing: one
// datagram per pass and a sleep after each would cap the link near 100 datagrams a second.
void CServerLinkRQSDTLS::RecvData() {
    const int sockRecv = m_socket;
    if (sockRecv == -1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::RecData, Invalid m_socket[%d]", Index(), sockRecv);
        Utils_Assert();
        return;
    }
    // Non-blocking, so the drain loop ends on a would-block error instead of waiting once the
    // queue is empty.
    YAR_SetNonBlock(sockRecv, 1);
    // One buffer serves every datagram. If it cannot be allocated, the loop never runs and the
    // thread exits.
    auto *pBuf = static_cast<char *>(NewArray(SERVER_LINK_RQS_BUF_LEN));
    while (pBuf && !Stopping()) {
        int nRead = 0;
        const int iSelectLen =
            WaitSocket(sockRecv, "[%d]CServerLinkRQSDTLS::RecData, YAR_Select Failed, m_socket[%d], syserror[%d], iSelectLen[%d]");
        // Example: WaitSocket reports data while 200 datagrams wait. The pass reads 64, and the
        // outer loop waits again and goes on without sleeping, since nRead is not 0.
        for (; iSelectLen > 0 && nRead < kDrainBatch && !Stopping(); nRead++) {
            YAR_ADDR_T struFrom;
            std::memset(&struFrom, 0, sizeof(struFrom));
            const int iRecvLen = RecvDatagram(sockRecv, pBuf, SERVER_LINK_RQS_BUF_LEN, &struFrom);
            if (iRecvLen <= 0) {
                // Would-block only means the queue is drained, so it is not logged; neither is any
                // failure during a stop.
                if (!(iRecvLen < 0 && YAR_GetSystemLastError() == YAR_SYSERR_WSAEWOULDBLOCK) && !Stopping())
                    LogModule_Write(LOG_LEVEL_ERR,
                                    "[%d]CServerLinkRQSDTLS::RecData, YAR_RecvFrom Failed, iRecvlen[%d], m_socket[%d], syserror[%d], iSelectLen[%d]",
                                    Index(), iRecvLen, sockRecv, YAR_GetSystemLastError(), iSelectLen);
                break;
            }
            // An over-long length is dropped and the next datagram is read. It still counts toward
            // the batch of 64.
            if (iRecvLen > SERVER_LINK_RQS_BUF_LEN) {
                LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::RecData, Datagram Too Long, iRecvLen[%d], m_socket[%d]",
                                Index(), iRecvLen, sockRecv);
                continue;
            }
            const uint64_t ullStart = YAR_GetTimeTick();
            m_pServerRoute->ProcessRecvedClientData(pBuf, iRecvLen, &struFrom);
            const uint64_t ullCost = YAR_GetTimeTick() - ullStart;
            if (ullCost > kSlowRouteMs)
                LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::RecData, ProcessRecvedClientData, Coast[%d]ms", Index(),
                                (int)ullCost);
        }
        // Sleeps only after a pass that read nothing, which includes one where WaitSocket returned
        // 0 or an error.
        if (nRead == 0 && !Stopping())
            YAR_Sleep(kIdleSleepMs);
    }
    DelArray(pBuf);
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::RecData, Exit", Index());
}

// ---- the route's callbacks ----

int CServerLinkRQSDTLS::ServerDTLSCreate(void *pUserdata, int sockRouteOut, YAR_ADDR_T addrPeer) {
    if (!pUserdata) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkRQSDTLS::ServerDTLSCreate, NULL == pUserdata");
        return 0;
    }
    return static_cast<CServerLinkRQSDTLS *>(pUserdata)->CreateServerDTLSLocal(sockRouteOut, addrPeer);
}

int CServerLinkRQSDTLS::CreateServerDTLSLocal(int sockRouteOut, const YAR_ADDR_T &addrPeer) {
    COpenSSLAPI &api = OpenSSL();
    // The datagram BIO reads the route socket sockRouteOut, not the bound socket. Without a
    // context, no session is made.
    BIO *pBio = m_pSSLServer ? m_pSSLServer->SSLTrans_bio_new_dgram(sockRouteOut, 0) : nullptr;
    if (!pBio) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateServerDTLSLocal, SSLTrans_bio_new_dgram Failed, routeOut[%d]",
                        Index(), sockRouteOut);
        return 0;
    }
    SetSessionWait(pBio);
    SSL *pSSL = api.SSL_new(m_pSSLServer->GetSSLCtx(), static_cast<SSL *>(nullptr));
    if (!pSSL) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateServerDTLSLocal, SSLTrans_new Failed", Index());
        // The BIO is freed here because SSL_set_bio has not yet given it to a session; after that
        // call, SSL_free frees it.
        api.BIO_free(pBio, 0);
        return 0;
    }
    api.SSL_set_bio(pSSL, pBio, pBio);
    // Through SSL_set_options: OpenSSL 3 no longer knows the options command of SSL_ctrl.
    api.SSL_set_options(pSSL, kCookieExchange, (uint64_t)0);
    const std::string strKey = Morva_AddrToString(&addrPeer);
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::CreateServerDTLSLocal, pSSL[0x%X], Addr[%s]", Index(),
                    MORVA_PTR_ARG(pSSL), strKey.c_str());
    auto *pItem = static_cast<INTER_DTLS_LINK_MSG *>(NewArray(sizeof(INTER_DTLS_LINK_MSG)));
    if (!pItem) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateServerDTLSLocal, New pInterDTLSLinkMsg Failed, size[%d]",
                        Index(), (int)sizeof(INTER_DTLS_LINK_MSG));
        // FreeSession frees the BIO together with the session.
        FreeSession(pSSL);
        return 0;
    }
    *pItem = INTER_DTLS_LINK_MSG{this, addrPeer, DTLS_MSG_HANDSHAKE, 0, pSSL, nullptr, sockRouteOut};
    // The handshake item owns pSSL until the pool runs it. If posting fails, FreeItem frees both
    // the item and the session.
    if (!PostItem(pItem)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::CreateServerDTLSLocal, YAR_ThreadPoolFlex_Work Failed, syserror[%d]",
                        Index(), YAR_GetSystemLastError());
        FreeItem(pItem);
        return 0;
    }
    return 1;
}

int CServerLinkRQSDTLS::PostDataToDTLSStatic(void *pUserdata, YAR_ADDR_T addrPeer) {
    auto *pLink = static_cast<CServerLinkRQSDTLS *>(pUserdata);
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "CServerLinkRQSDTLS::PostDataToDTLSStatic, NULL == pUserdata");
        return 0;
    }
    // While the handshake runs the record holds no session: the handshake reads the datagram.
    DTLS_INFO *pInfo = pLink->m_Records.Find(Morva_AddrToString(&addrPeer).c_str());
    // No item is posted for such a datagram. ProcessHandshake reads whatever waited once it has
    // stored the session.
    if (!pInfo) {
        LogModule_Write(LOG_LEVEL_DBG, "[%d]CServerLinkRQSDTLS::PostDataToDTLSStatic, GetDtlsInfo Failed", pLink->Index());
        return 1;
    }
    auto *pItem = static_cast<INTER_DTLS_LINK_MSG *>(NewArray(sizeof(INTER_DTLS_LINK_MSG)));
    if (!pItem) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::PostDataToDTLSStatic, New pInterDTLSLinkMsg Failed",
                        pLink->Index());
        return 0;
    }
    *pItem = INTER_DTLS_LINK_MSG{pLink, addrPeer, DTLS_MSG_DATA, 1, nullptr, pInfo, -1};
    // A data item carries the record, not the session. ProcessData checks, under the record's
    // mutex, that the record still holds a session under this key.
    if (!pLink->PostItem(pItem)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::PostDataToDTLSStatic, YAR_ThreadPoolFlex_Work Failed, syserror[%d]",
                        pLink->Index(), YAR_GetSystemLastError());
        FreeItem(pItem);
        return 0;
    }
    return 1;
}

int CServerLinkRQSDTLS::SendServerDTLSDataStatic(void *pUserdata, const void *pData, int iLen, YAR_ADDR_T addrPeer) {
    auto *pLink = static_cast<CServerLinkRQSDTLS *>(pUserdata);
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_DBG, "SendServerDTLSDataStatic pUserdata is null");
        return 0;
    }
    // Sends from the bound socket, so replies leave from the link's own address and port.
    const int iBuCount = YAR_SendTo(pLink->m_socket, pData, iLen, &addrPeer);
    if (iBuCount < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQSDTLS::SendServerDTLSDataStatic, YAR_SendTo Failed, iBuCount[%d], syserror[%d]",
                        pLink->Index(), iBuCount, YAR_GetSystemLastError());
        SetError(MORVA_ERR_SEND);
        return 0;
    }
    return 1;
}

// ---- the work pool's items ----

int CServerLinkRQSDTLS::PostItem(INTER_DTLS_LINK_MSG *pItem) {
    // The item is added to m_setPending before the pool gets it, under the lock that
    // DTLSThreadPoolProcess takes to remove it. A thread that runs the item at once therefore
    // cannot erase it before it is inserted.
    std::lock_guard<std::mutex> guard(m_PendingLock);
    // Once Stop has destroyed the pool, no item is accepted.
    if (!m_hWorkPool)
        return 0;
    m_setPending.insert(pItem);
    if (YAR_ThreadPoolFlex_Work(m_hWorkPool, pItem) == 0)
        return 1;
    // Not queued: the caller still owns the item and frees it.
    m_setPending.erase(pItem);
    return 0;
}

void CServerLinkRQSDTLS::FreeItem(INTER_DTLS_LINK_MSG *pItem) {
    // Only handshake items own a session; data items point at a record that stays in the table.
    if (pItem->iKind == DTLS_MSG_HANDSHAKE)
        pItem->pLink->FreeSession(pItem->pSSL);
    DelArray(pItem);
}

void CServerLinkRQSDTLS::FreeDroppedItems() {
    std::lock_guard<std::mutex> guard(m_PendingLock);
    // These are items the destroyed pool never ran, so their sessions never reached a record.
    for (INTER_DTLS_LINK_MSG *pItem : m_setPending)
        FreeItem(pItem);
    m_setPending.clear();
}

// ---- records and sessions ----

void CServerLinkRQSDTLS::FreeSession(SSL *pSSL) {
    if (!pSSL)
        return;
    COpenSSLAPI &api = OpenSSL();
    // Sends a close_notify when it can, then frees the session.
    api.SSL_shutdown(pSSL, 0);
    api.SSL_free(pSSL);  // frees its BIO, which leaves the route's socket open
}

void CServerLinkRQSDTLS::FreeSessions() {
    // Without a ready table, the record mutexes do not exist.
    if (!m_Records.Ready())
        return;
    for (DTLS_INFO &info : m_Records) {
        // Each record is handled under its own mutex, as Release requires. Free records also go
        // through Release, which only resets them.
        yar::yar_guard record(&info.csLock);
        FreeSession(info.pSSL);
        m_Records.Release(&info);
    }
}

int CServerLinkRQSDTLS::DelDtlsInfo(const YAR_ADDR_T &struPeerAddr) {
    // The route goes first, even when no record matches, so a peer that is still in handshake
    // loses its route too.
    if (m_pServerRoute)
        m_pServerRoute->DelSingleRoute(&struPeerAddr);
    const std::string strKey = Morva_AddrToString(&struPeerAddr);
    DTLS_INFO *pInfo = m_Records.Find(strKey.c_str());
    if (!pInfo)
        return 0;
    int iRet = 0;
    // Record mutex first, then the table mutex inside Release: the same order ProcessHandshake
    // uses.
    yar::yar_guard record(&pInfo->csLock);
    // The record may have gone to another peer since the search.
    if (pInfo->pSSL && strKey == pInfo->szKey) {
        FreeSession(pInfo->pSSL);
        m_Records.Release(pInfo);
        iRet = 1;
    }
    return iRet;
}

// ---- sending ----

int CServerLinkRQSDTLS::SendData(const SERVER_LINK_SEND_PARAM *pParam) {
    if (m_socket == -1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQS::SendData, Invalid m_socket[%d]", Index(), m_socket);
        return -1;
    }
    if (!pParam || !pParam->pPeerIP) {
        SetError(MORVA_ERR_PARAM);
        return -1;
    }
    char szKey[DTLS_KEY_LEN + 1];
    std::snprintf(szKey, sizeof(szKey), "%s:%d", pParam->pPeerIP, (int)pParam->wPeerPort);
    int iRet = -1;
    // Find holds nothing on return, so the session and the key are checked again under the
    // record's mutex.
    if (DTLS_INFO *pInfo = m_Records.Find(szKey)) {
        yar::yar_guard record(&pInfo->csLock);
        if (pInfo->pSSL && std::strcmp(pInfo->szKey, szKey) == 0) {
            OpenSSL().ERR_clear_error();
            // The record's mutex keeps this write from running at the same time as a ProcessData
            // read on the same session.
            iRet = OpenSSL().SSL_write(pInfo->pSSL, pParam->pData, (int)pParam->dwDataLen, -1);
        }
    }
    // iRet stays -1 when the peer has no established session, so that case is also logged and
    // reported as a send error.
    if (iRet < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CServerLinkRQS::SendData, Failed, syserror[%d], m_socket[%d], Addr[%s:%d]", Index(),
                        YAR_GetSystemLastError(), m_socket, pParam->pPeerIP, (int)pParam->wPeerPort);
        SetError(MORVA_ERR_SEND);
    }
    return iRet;
}

}  // namespace Vorezi
