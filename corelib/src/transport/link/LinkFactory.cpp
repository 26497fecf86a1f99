/*
 * Builds and drives transport links for callers. A type-keyed table maps each supported link type
 * to a constructor and its object size, and the size of the largest class becomes the pool unit
 * reported by Link_GetMaxLinkSize. Link_CreateLinkEx looks up the row, builds the object,
 * optionally from the controller's memory pool, and starts it with a CONNECT_COND copied from the
 * caller's parameters. The remaining Link_* functions check for a null link and forward to the
 * link's virtual methods, logging and setting the error code on failure.
 */
#include "transport/link/LinkFactory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogModule.h"
#include "Utils/Utils.h"
#include "transport/link/LinkSocks5.h"
#include "transport/link/LinkSocks5Server.h"
#include "transport/link/LinkTCPSSL.h"

namespace Vorezi {

namespace {

// Shared constructor for rows that need nothing from the parameters; the pool index goes to the
// class's own operator new overload.
template <class T>
CLinkBase *NewLink(int nIndex, const LINK_CREATE_PARAM *) {
    return new (nIndex) T;
}

// The proxy ID in the create parameters is the only field the SOCKS5 constructor takes.
CLinkBase *NewSocks5Link(int nIndex, const LINK_CREATE_PARAM *pParam) {
    return new (nIndex) CLinkTCPSocks5(pParam->byProxyID);
}

// Passing 1 sets the link's GM flag, so a server-mode accept creates the GM server object instead
// of the ordinary one.
CLinkBase *NewGMLink(int nIndex, const LINK_CREATE_PARAM *) {
    return new (nIndex) CLinkTCPSSL(1);
}

// One row per link type the factory makes; any other type is refused.
struct LinkClass {
    int32_t enumLinkType;
    // Builds the object for this type; nIndex is either a pool index or -1.
    CLinkBase *(*fnNew)(int nIndex, const LINK_CREATE_PARAM *pParam);
    // Feeds MaxLinkClassSize, so the pool unit is large enough for this row.
    size_t uSize;
};

// FindLinkClass returns the first matching row, so a type listed twice only ever uses its first
// entry.
constexpr LinkClass kLinkClasses[] = {
    {LINK_TYPE_TCP, NewLink<CLinkTCP>, sizeof(CLinkTCP)},
    {LINK_TYPE_UDP, NewLink<CLinkUDP>, sizeof(CLinkUDP)},
    {LINK_TYPE_MCAST, NewLink<CLinkMcast>, sizeof(CLinkMcast)},
    {LINK_TYPE_SOCKS5, NewSocks5Link, sizeof(CLinkTCPSocks5)},
    {LINK_TYPE_SOCKS5_SERVER, NewLink<CLinkTCPSocks5Server>, sizeof(CLinkTCPSocks5Server)},
    {LINK_TYPE_SSL, NewLink<CLinkTCPSSL>, sizeof(CLinkTCPSSL)},
    {LINK_TYPE_TLS, NewLink<CLinkTCPTLS>, sizeof(CLinkTCPTLS)},
    {LINK_TYPE_SSL_GM, NewGMLink, sizeof(CLinkTCPSSL)},
};

// Evaluated at compile time; adding a row with a larger class raises kMaxLinkSize with no other
// change.
constexpr size_t MaxLinkClassSize() {
    size_t uMax = 0;
    for (const LinkClass &c : kLinkClasses)
        uMax = std::max(uMax, c.uSize);
    return uMax;
}
constexpr size_t kMaxLinkSize = MaxLinkClassSize();

constexpr bool AllClassesFit() {
    for (const LinkClass &c : kLinkClasses)
        if (c.uSize > kMaxLinkSize)
            return false;
    return true;
}
// Fails the build rather than letting a link class overrun a pool unit at run time.
static_assert(AllClassesFit() && kMaxLinkSize >= sizeof(CLinkTCP), "every link class fits a link pool unit");

// Linear search over a handful of rows; nullptr for any type not in the table.
const LinkClass *FindLinkClass(int32_t enumLinkType) {
    for (const LinkClass &c : kLinkClasses)
        if (c.enumLinkType == enumLinkType)
            return &c;
    return nullptr;
}

CONNECT_COND MakeConnectCond(const LINK_CREATE_PARAM &p, const char *pDestIP) {
    CONNECT_COND cond;
    // Zeroed first, so any CONNECT_COND field not copied below reads as zero.
    std::memset(&cond, 0, sizeof(cond));
    cond.pServerIP = p.pServerIP;
    cond.wServerPort = p.wServerPort;
    cond.pSecondIP = p.pSecondIP;
    cond.wSecondPort = p.wSecondPort;
    cond.pDestIP = pDestIP;
    cond.dwConnectTimeout = p.dwConnectTimeout;
    cond.dwRecvTimeout = p.dwRecvTimeout;
    cond.dwSendTimeout = p.dwSendTimeout;
    cond.dwCommand = p.dwCommand;
    cond.dwServerMode = p.dwServerMode;
    cond.iSocket = p.iSocket;
    cond.ext = p.ext;
    return cond;
}

}  // namespace

// Pool unit size for callers that size the link memory pool; it matches the largest class in the
// table.
DWORD Link_GetMaxLinkSize() {
    return (DWORD)kMaxLinkSize;
}

CLinkBase *Link_CreateLinkEx(const LINK_CREATE_PARAM *pParam, int bUseMemPool, const char *pDestIP) {
    if (!pParam) {
        Utils_Assert();
        SetError(MORVA_ERR_PARAM);
        return nullptr;
    }
    const int32_t enumLinkType = pParam->enumLinkType;
    const CONNECT_COND cond = MakeConnectCond(*pParam, pDestIP);
    const LinkClass *pClass = FindLinkClass(enumLinkType);
    // The controller is asked for a pool index only when bUseMemPool is nonzero; otherwise -1 goes
    // to operator new.
    const int nIndex = bUseMemPool ? Ctrl()->GetLinkMemPoolIndex() : -1;
    CLinkBase *pLink = nullptr;
    if (!pClass) {
        LogModule_Write(LOG_LEVEL_ERR, "Link_CreateLinkEx, Invalid enumLinkType[%d], bUseMemPool[%d]", enumLinkType,
                        bUseMemPool);
    } else {
        // A throwing allocation or constructor becomes an allocation error and a null return
        // instead of an exception crossing this function.
        try {
            pLink = pClass->fnNew(nIndex, pParam);
        } catch (...) {
            LogModule_Write(LOG_LEVEL_ERR, "Link_CreateLinkEx, new CLink exception!!, bUseMemPool[%d], enumLinkType[%d]",
                            bUseMemPool, enumLinkType);
            SetError(MORVA_ERR_ALLOC);
            return nullptr;
        }
    }
    // Also reached for an unknown type, since pLink stays null; both cases report an allocation
    // error.
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "Link_CreateLinkEx, new CLink Failed!, enumLinkType[%d]", enumLinkType);
        SetError(MORVA_ERR_ALLOC);
        return nullptr;
    }
    // A link that fails to start is deleted here and the caller gets null; this function sets no
    // error code on that path.
    if (!pLink->Start(&cond)) {
        delete pLink;
        return nullptr;
    }
    // Only reached after a successful Start.
    pLink->KeepAdoptedSocket();
    return pLink;
}

CLinkBase *Link_CreateLink(const LINK_CREATE_PARAM *pShort, int bUseMemPool, const char *pDestIP) {
    if (!pShort) {
        Utils_Assert();
        SetError(MORVA_ERR_PARAM);
        return nullptr;
    }
    // The full structure is zeroed, then only the bytes before ext are copied, so a caller passing
    // the shorter layout without ext gets a zeroed ext.
    LINK_CREATE_PARAM struParam;
    std::memset(&struParam, 0, sizeof(struParam));
    std::memcpy(&struParam, pShort, offsetof(LINK_CREATE_PARAM, ext));
    return Link_CreateLinkEx(&struParam, bUseMemPool, pDestIP);
}

// Builds create parameters from a LINK_COND and always asks for a pooled link with no destination
// IP.
CLinkBase *Interim_CreateLinkByIPEx(const char *pServerIP, int iPort, const LINK_COND *pLinkCond, DWORD dwCommand) {
    if (!pLinkCond) {
        LogModule_Write(LOG_LEVEL_ERR, "Interim_CreateLinkByIPEx pLinkCond is NULL");
        SetError(MORVA_ERR_PARAM);
        return nullptr;
    }
    LINK_CREATE_PARAM struParam;
    std::memset(&struParam, 0, sizeof(struParam));
    struParam.pServerIP = pServerIP;
    struParam.wServerPort = (WORD)iPort;
    struParam.dwConnectTimeout = pLinkCond->dwConnectTimeout;
    struParam.dwRecvTimeout = pLinkCond->dwRecvTimeout;
    struParam.dwSendTimeout = pLinkCond->dwSendTimeout;
    struParam.dwCommand = dwCommand;
    struParam.dwUserID = pLinkCond->dwUserID;
    struParam.ext = pLinkCond->ext;
    // Overwrites the user ID copied with ext so that both copies hold the condition's top-level
    // value.
    struParam.ext.dwUserID = pLinkCond->dwUserID;
    // Kinds 11, 12 and 19 are used as the link type directly, kinds 14 and 15 also carry the proxy
    // ID, and any other kind falls back to plain TCP.
    switch (pLinkCond->iKind) {
    case 11:
    case 12:
    case 19:
        struParam.enumLinkType = pLinkCond->iKind;
        break;
    case 14:
    case 15:
        struParam.enumLinkType = pLinkCond->iKind;
        struParam.byProxyID = pLinkCond->byProxyID;
        break;
    default:
        struParam.enumLinkType = LINK_TYPE_TCP;
    }
    CLinkBase *pLink = Link_CreateLinkEx(&struParam, 1, nullptr);
    if (!pLink)
        LogModule_Write(LOG_LEVEL_ERR, "Interim_CreateLinkByIPEx, Link_CreateLinkEx Failed, enumLinkType[%d]",
                        struParam.enumLinkType);
    return pLink;
}

void Link_DestroyLink(CLinkBase *pLink) {
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "Link_DestroyLink, pLink == NULL");
        Utils_Assert();
        return;
    }
    // The link is stopped before its destructor runs.
    pLink->Stop();
    LogModule_Write(LOG_LEVEL_ERR, "Link_DestroyLink, SUCC, pLink[0x%X]", MORVA_PTR_ARG(pLink));
    delete pLink;
}

int Link_CloseLinkSocket(CLinkBase *pLink) {
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "Link_CloseLinkSocket, pLink == NULL");
        Utils_Assert();
        return 0;
    }
    return pLink->CloseLink();
}

int Link_GetLinkParam(CLinkBase *pLink, DWORD dwParamID, const void *pIn, DWORD dwInLen, void *pOut, DWORD *pOutLen) {
    if (!pLink) {
        Utils_Assert();
        return 0;
    }
    return pLink->GetLinkParam(dwParamID, pIn, dwInLen, pOut, pOutLen);
}

// Unlike most wrappers here, a null link gives -1 without Utils_Assert.
int Link_GetSockByLink(CLinkBase *pLink) {
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "Link_GetSockByLink, pLink == NULL");
        return -1;
    }
    return pLink->GetSocket();
}

int Link_RecvData(CLinkBase *pLink, char *pBuf, DWORD dwSize, DWORD *pRecvLen, DWORD dwTimeOut, int bFirstData) {
    DWORD dwIgnored = 0;
    // pRecvLen may be null; the count then lands in a local and is dropped.
    if (pLink && pLink->RecvData(pBuf, dwSize, pRecvLen ? pRecvLen : &dwIgnored, dwTimeOut, bFirstData))
        return 1;
    LogModule_Write(LOG_LEVEL_ERR, "Link_RecvData Failed, pLink[0x%X], dwTimeout[%d]", MORVA_PTR_ARG(pLink), dwTimeOut);
    return 0;
}

int Link_SendDataByLink(CLinkBase *pLink, const char *pBuf, DWORD uiSendLen, DWORD dwTimeOut) {
    if (!pLink) {
        Utils_Assert();
        return -1;
    }
    const int iSendLen = pLink->SendData(pBuf, uiSendLen, dwTimeOut);
    // A short send still returns the partial count; only the error code and log mark the failure.
    if (iSendLen != (int)uiSendLen) {
        LogModule_Write(LOG_LEVEL_INF,
                        "Link_SendDataByLink Failed, pLinkInstance[0x%X], iSendLen[%d] != uiSendLen[%d], dwTimeout[%d]",
                        MORVA_PTR_ARG(pLink), iSendLen, uiSendLen, dwTimeOut);
        SetError(MORVA_ERR_SEND);
    }
    return iSendLen;
}

int Link_ResetLink(CLinkBase *pLink) {
    if (pLink && pLink->ResetConnect())
        return 1;
    LogModule_Write(LOG_LEVEL_ERR, "Link_ResetLink Failed, pLink[0x%X]", MORVA_PTR_ARG(pLink));
    return 0;
}

int Link_AdjustRecvTimeOut(CLinkBase *pLink, int iRecvTimeOut) {
    if (!pLink) {
        Utils_Assert();
        return 0;
    }
    LogModule_Write(LOG_LEVEL_DBG, "Link_AdjustRecvTimeOut, pLink[0x%X], iRecvTimeOut[%d]", MORVA_PTR_ARG(pLink),
                    iRecvTimeOut);
    // A negative timeout wraps when cast: -1 becomes 0xFFFFFFFF.
    pLink->SetRecvTimeout((DWORD)iRecvTimeOut);
    return 1;
}

// Only the switchable TLS link changes its connect type.
int Link_ChangeConnectTypeByLink(CLinkBase *pLink) {
    if (!pLink) {
        LogModule_Write(LOG_LEVEL_ERR, "Link_ChangeConnectTypeByLink, pLink == NULL");
        return 0;
    }
    // dynamic_cast yields null for every other link class, which falls through to the parameter
    // error.
    if (auto *pTLS = dynamic_cast<CLinkTCPTLS *>(pLink))
        return pTLS->ChangeConnectType();
    LogModule_Write(LOG_LEVEL_ERR, "Link_ChangeConnectTypeByLink, Invalid Param, pLink[0x%X]", MORVA_PTR_ARG(pLink));
    SetError(MORVA_ERR_PARAM);
    return 0;
}

}  // namespace Vorezi
