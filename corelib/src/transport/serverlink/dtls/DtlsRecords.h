// The peer records of the RQS-over-DTLS link: a fixed table, each record taken for one handshake
// and holding, once the handshake succeeds, the peer's session under the peer's key.
#pragma once

#include "crypto/OpenSSLTypes.h"
#include "morva/MorvaServerLink.h"
#include "yar/yar_mutex.h"

namespace Vorezi {

constexpr int DTLS_INFO_COUNT = 128;
// The longest key the link makes: "address:port" in a buffer of SERVER_LINK_ADDR_LEN + 8.
constexpr int DTLS_KEY_LEN = SERVER_LINK_ADDR_LEN + 7;

// One peer session.
struct DTLS_INFO {
    int bInUse;
    char szKey[DTLS_KEY_LEN + 1];  // "%s:%d" of the peer address, whole
    SSL *pSSL;                     // null while none is established
    int sockRoute;                 // the route socket the session reads
    YAR_MUTEX_T csLock;            // serialises all use of pSSL
};

class CDtlsRecords {
public:
    CDtlsRecords();
    ~CDtlsRecords();
    CDtlsRecords(const CDtlsRecords &) = delete;
    CDtlsRecords &operator=(const CDtlsRecords &) = delete;

    bool Ready() const { return m_bInit; }
    // The record of the established peer with exactly this key, or null.
    DTLS_INFO *Find(const char *pKey);
    // A record for a handshake, or null when all are taken.
    DTLS_INFO *TakeFree();
    // The handshake succeeded: the record holds the session under the whole key.
    void Store(DTLS_INFO *pInfo, const char *pKey, SSL *pSSL, int sockRoute);
    // Called with the record's own mutex held.
    void Release(DTLS_INFO *pInfo);
    int CountSessions();
    int CountInUse();

    DTLS_INFO *begin() { return m_Info; }
    DTLS_INFO *end() { return m_Info + DTLS_INFO_COUNT; }

private:
    DTLS_INFO m_Info[DTLS_INFO_COUNT];
    YAR_MUTEX_T m_Lock;
    bool m_bInit = false;
};

}  // namespace Vorezi
