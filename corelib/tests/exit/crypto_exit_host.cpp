// A host that ends while threads are inside the core library's cryptography: the key caches'
// refresh threads making keys back to back, host threads in crypto requests, and TLS links of
// both ends handshaking with each other on loopback. It never calls Morva_Fini, and its own exit
// work waits for two more TLS exchanges: it was registered before the library started, so it
// runs after whatever the library (or OpenSSL) registered for the exit.
// Usage: crypto_exit_host return|exit <status> <certificate> <key>. The process must end with
// that status, from main's return or from exit() on another thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "crypto/KeyCache.h"
#include "link_test_util.h"
#include "morva/ComInterfaceMorva.h"
#include "morva/MorvaCrypto.h"
#include "morva/MorvaLink.h"

namespace {

constexpr int kHostThreads = 3;
constexpr int kWorkers = kHostThreads + 2;  // and the two ends of the TLS links
const char kAlpn[] = "\x02h2\x08http/1.1";
std::atomic<int> g_iStarted{0};
std::atomic<int> g_iExchanges{0};

void Started(bool *pbCounted) {
    if (!*pbCounted) {
        *pbCounted = true;
        g_iStarted.fetch_add(1);
    }
}

// Each thread keeps asking; each kind of request spends most of its time inside OpenSSL.
void Work(int iKind) {
    BYTE pub[512], pri[2048], digest[32] = {};
    bool bCounted = false;
    for (;;) {
        int iPub = 0, iPri = 0;
        switch (iKind % 3) {
        case 0:
            if (void *pEncrypt = Morva_CreateVORNEncrypt()) {
                iPub = static_cast<int>(sizeof(pub));
                Morva_GeneratePublicKey(pEncrypt, pub, &iPub);
                Morva_DestroyVORNEncrypt(pEncrypt);
            }
            break;
        case 1:
            Morva_GenerateSM2Key(pub, &iPub, pri, &iPri);
            break;
        default:
            Morva_StrSHA256(pri, sizeof(pri), digest);
            break;
        }
        Started(&bCounted);
    }
}

LINK_CREATE_PARAM TlsParam(int iPort) {
    LINK_CREATE_PARAM p;
    memset(&p, 0, sizeof(p));
    p.pServerIP = "127.0.0.1";
    p.wServerPort = static_cast<WORD>(iPort);
    p.enumLinkType = LINK_TYPE_SSL;
    p.dwConnectTimeout = 5000;
    p.ext.pAlpnList = kAlpn;
    p.ext.dwAlpnLen = sizeof(kAlpn) - 1;
    return p;
}

// One line each way over a fresh link, again and again.
bool Exchange(MORVA_LINK hLink) {
    char buf[8];
    DWORD dwGot = 0;
    return hLink && Morva_SendDataByLink(hLink, "ping\n", 5, 0) == 5 &&
           Morva_RecvByLink(hLink, buf, 5, &dwGot, 0) == 1;
}

// Bounded: a host whose links broke still ends.
void HostExitWork() {
    const int iFrom = g_iExchanges.load();
    for (int i = 0; i < 10000 && g_iExchanges.load() < iFrom + 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ServeTls(linktest::Listener *pListener, const char *pCert, const char *pKey) {
    bool bCounted = false;
    for (;;) {
        int fd = pListener->Accept();
        if (fd < 0)
            continue;
        LINK_CREATE_PARAM p = TlsParam(0);
        p.dwServerMode = 1;
        p.iSocket = fd;
        p.ext.pUserCertificateFile = pCert;
        p.ext.pUserPrivateKeyFile = pKey;
        MORVA_LINK hLink = Morva_CreateLinkEx(&p, 0, nullptr);
        if (Exchange(hLink))
            Started(&bCounted);
        if (hLink)
            Morva_DestroyLink(hLink);
        else
            close(fd);
    }
}

void ConnectTls(int iPort) {
    bool bCounted = false;
    for (;;) {
        LINK_CREATE_PARAM p = TlsParam(iPort);
        MORVA_LINK hLink = Morva_CreateLinkEx(&p, 0, nullptr);
        if (Exchange(hLink)) {
            Started(&bCounted);
            g_iExchanges.fetch_add(1);
        }
        if (hLink)
            Morva_DestroyLink(hLink);
    }
}

// Starts both key caches (a first RSA-1024 and RSA-2048 pair, then the ECDH keys); their
// refresh threads then renew the keys back to back.
void StartKeyCaches() {
    BYTE pub[256], pri[1024], point[512], key[512];
    int iPub = 0, iPri = 0;
    MORVA_ECDH_KEY ecdh = {key, point, sizeof(key), sizeof(point), 0, 0, 0};
    Morva_GenerateRSAKey(pub, &iPub, pri, &iPri);
    Morva_GenerateECDHKey(TYPE_SECP_256_R1, &ecdh);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || (strcmp(argv[1], "return") != 0 && strcmp(argv[1], "exit") != 0)) {
        fprintf(stderr, "usage: %s return|exit <status> <certificate> <key>\n", argv[0]);
        return 2;
    }
    const int iStatus = atoi(argv[2]);
    // The refresh thread renews the keys without a pause between rounds.
    Vorezi::CKeyRefresher::SetUpdatePeriod(1);
    atexit(HostExitWork);
    // Never destroyed: the server thread accepts on it through the exit.
    auto *pListener = new linktest::Listener;
    if (pListener->Port() == 0 || Morva_Init() != 1) {
        fprintf(stderr, "the library did not start\n");
        return 3;
    }
    std::thread(StartKeyCaches).detach();
    for (int i = 0; i < kHostThreads; i++)
        std::thread(Work, i).detach();
    std::thread(ServeTls, pListener, argv[3], argv[4]).detach();
    std::thread(ConnectTls, pListener->Port()).detach();
    // Every thread has finished one request or exchange and is in the next.
    while (g_iStarted.load() < kWorkers)
        std::this_thread::yield();
    if (strcmp(argv[1], "exit") == 0) {
        std::thread([iStatus] { exit(iStatus); }).detach();
        for (;;)
            std::this_thread::yield();
    }
    return iStatus;
}
