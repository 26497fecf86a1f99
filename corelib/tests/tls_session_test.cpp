// TLS sessions against the openssl tool on loopback: our client with `s_server -rev`, our server
// with `s_client`, certificate checks through the verify callback with the right and a wrong CA,
// client certificates on a verifying server, and writes to a peer that has gone (without SIGPIPE).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "crypto/OpenSSLAPI.h"
#include "link_test_util.h"
#include "service_test_util.h"
#include "support/need.h"
#include "ssl_test_util.h"
#include "tls_test_util.h"

using namespace Vorezi;
using namespace cryptotest;

namespace {

constexpr int kTimeoutMs = 5000;

// The server listens once its port is known. A send buffer size other than 0 is set before the
// connection, so that a slow peer fills it soon.
int ConnectLoopback(int iPort, int iSendBuf = 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(iPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (iSendBuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &iSendBuf, sizeof(iSendBuf));
    if (iPort > 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
        return fd;
    close(fd);
    return -1;
}

int ListenLoopback(int *pPort) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(lfd);
        return -1;
    }
    *pPort = ntohs(addr.sin_port);
    return lfd;
}

struct VerifySeen {
    int iCalls = 0;
    int iLastPreverify = -1;
    bool bSawRefusal = false;  // OpenSSL refused at some step
    bool bAccept = false;  // false: OpenSSL's verdict stands
    MORVA_CERT_INFO leaf{};
};

int RecordingCallback(int iPreverifyOk, void *pCertInfo, void *pUser) {
    auto *pSeen = static_cast<VerifySeen *>(pUser);
    pSeen->iCalls++;
    pSeen->iLastPreverify = iPreverifyOk;
    pSeen->bSawRefusal |= iPreverifyOk == 0;
    memcpy(&pSeen->leaf, pCertInfo, sizeof(MORVA_CERT_INFO));
    return pSeen->bAccept ? 1 : iPreverifyOk;
}

// Reads through SSLTrans_read_with_timeout until a line is complete.
std::string ReadLine(CSSLTrans *pTrans, int fd, int iTimeoutMs) {
    std::string got;
    char buf[64];
    for (int i = 0; i < 20 && got.find('\n') == std::string::npos; i++) {
        int n = pTrans->SSLTrans_read_with_timeout(fd, buf, sizeof(buf), iTimeoutMs);
        if (n < 0)
            break;
        got.append(buf, n);
    }
    return got;
}

// Writes a line through the session and reads the answer (reversed by s_server -rev).
std::string RoundTrip(CSSLTrans *pTrans, int fd, const std::string &line) {
    if (pTrans->SSLTrans_write_with_timeout(fd, line.data(), static_cast<int>(line.size()), kTimeoutMs) !=
        static_cast<int>(line.size()))
        return "write failed";
    return ReadLine(pTrans, fd, kTimeoutMs);
}

class TlsSession : public TlsTest {
protected:
    void SetCADir(const std::string &dir, VerifySeen *pSeen) { TlsTest::SetCADir(dir, &RecordingCallback, pSeen); }
    // A client session that verifies the server through the callback.
    CSSLTrans *NewVerifyingClient() {
        CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
        if (!pTrans || !pTrans->SSLTrans_new())
            return nullptr;
        MORVA_SSL_PARAM param{};
        param.byVerifyMode = 2;
        EXPECT_EQ(Interim_SetSSLClientParam(pTrans, &param, sizeof(param)), 1);
        return pTrans;
    }
};

TEST_F(TlsSession, ClientVerifiesTheServerAndTalksBothWays) {
    VerifySeen seen;
    SetCADir("cadir", &seen);
    ReverseServer server(Pki());
    CSSLTrans *pTrans = NewVerifyingClient();
    ASSERT_NE(pTrans, nullptr);
    int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pTrans->SSLTrans_connect_with_timeout(fd, kTimeoutMs), 1);
    EXPECT_GE(seen.iCalls, 2);  // the CA, then the server
    EXPECT_EQ(seen.iLastPreverify, 1);
    EXPECT_FALSE(seen.bSawRefusal);
    EXPECT_STREQ(seen.leaf.szSubject, "/CN=localhost");
    EXPECT_STREQ(seen.leaf.szIssuer, "/CN=TestCA");
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    EXPECT_EQ(seen.leaf.iNotBefore[0], utc.tm_year + 1900);
    EXPECT_EQ(seen.leaf.iNotBefore[1], utc.tm_mon + 1);
    EXPECT_EQ(seen.leaf.iNotBefore[2], utc.tm_mday);
    time_t later = now + 30 * 86400;
    gmtime_r(&later, &utc);
    EXPECT_EQ(seen.leaf.iNotAfter[0], utc.tm_year + 1900);
    EXPECT_EQ(seen.leaf.iNotAfter[1], utc.tm_mon + 1);

    const std::string line = "hello over tls\n";
    ASSERT_EQ(pTrans->SSLTrans_write_with_timeout(fd, line.data(), static_cast<int>(line.size()), kTimeoutMs),
              static_cast<int>(line.size()));
    std::string got;
    char buf[256];
    for (int i = 0; i < 20 && got.find('\n') == std::string::npos; i++) {
        int n = pTrans->SSLTrans_read_with_timeout(fd, buf, sizeof(buf), 500);
        ASSERT_GE(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, "slt revo olleh\n");

    // A record longer than the caller's buffer comes out over several reads, none of it lost.
    std::string longLine;
    for (int i = 0; i < 300; i++)
        longLine += static_cast<char>('a' + i % 26);
    std::string want(longLine.rbegin(), longLine.rend());
    longLine += '\n';
    want += '\n';
    ASSERT_EQ(pTrans->SSLTrans_write_with_timeout(fd, longLine.data(), static_cast<int>(longLine.size()), kTimeoutMs),
              static_cast<int>(longLine.size()));
    got.clear();
    char part[64];
    for (int i = 0; i < 100 && got.size() < want.size(); i++) {
        int n = pTrans->SSLTrans_read_with_timeout(fd, part, sizeof(part), kTimeoutMs);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, static_cast<int>(sizeof(part)));
        got.append(part, n);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(pTrans->SSLTrans_read_with_timeout(fd, part, 0, kTimeoutMs), -1);

    // The peer goes away: writes fail, and SIGPIPE does not end this (non-runtime) thread's process.
    server.Stop();
    pollfd pfd = {fd, POLLRDHUP, 0};
    ASSERT_EQ(poll(&pfd, 1, 20 * kTimeoutMs), 1);  // the peer's socket is closed
    // The first write after the close may still be taken by the kernel; the reset then fails the next.
    int iRet = 0;
    for (int i = 0; i < 500 && iRet >= 0; i++, usleep(10 * 1000))
        iRet = pTrans->SSLTrans_write(line.data(), static_cast<int>(line.size()));
    EXPECT_EQ(iRet, -1);
    pTrans->SSLTrans_shutdown();
    close(fd);
    Interim_DestroySSLTrans(pTrans);
}

// A host thread that has SIGPIPE unblocked with its default action: a peer that goes away while
// blocking writes run fails them, and neither they, a write after them nor the close notify of the
// session's end kill the process.
TEST_F(TlsSession, PeerLeavingDuringBlockingWritesFailsThemWithoutSigpipe) {
    ReverseServer server(Pki());
    CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
    ASSERT_NE(pTrans, nullptr);
    ASSERT_EQ(pTrans->SSLTrans_new(), 1);
    int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pTrans->SSLTrans_connect_with_timeout(fd, kTimeoutMs), 1);

    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    std::promise<void> wrote;
    int iFailed = 0, iAfter = 0;
    std::thread host([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        const std::string chunk(256 * 1024, 'x');
        const int iLen = static_cast<int>(chunk.size());
        int iRet = pTrans->SSLTrans_write_with_timeout(fd, chunk.data(), iLen, kTimeoutMs);
        wrote.set_value();
        for (int i = 0; i < 10000 && iRet == iLen; i++)
            iRet = pTrans->SSLTrans_write_with_timeout(fd, chunk.data(), iLen, kTimeoutMs);
        iFailed = iRet;
        iAfter = pTrans->SSLTrans_write_with_timeout(fd, chunk.data(), iLen, kTimeoutMs);
        pTrans->SSLTrans_shutdown();
    });
    wrote.get_future().wait();
    server.Stop();
    host.join();
    EXPECT_EQ(iFailed, -1);
    EXPECT_EQ(iAfter, -1);
    sigaction(SIGPIPE, &old, nullptr);
    close(fd);
    Interim_DestroySSLTrans(pTrans);
}

TEST_F(TlsSession, SetUpRecordsAreCheckedBeforeUse) {
    std::string cliCert = Pki().File("cli.pem"), cliKey = Pki().File("cli.key"), srvKey = Pki().File("srv.key");
    std::string ca = Pki().File("ca.pem"), missing = Pki().File("none.pem");
    struct Case {
        const char *pName;
        BYTE byMode, byCertType, byKeyType;
        const std::string *pCert, *pKey;
        int iResult, iError;
    } kCases[] = {
        {"bad certificate type", 1, 2, 0, &cliCert, &cliKey, 0, MORVA_ERR_PARAM},
        {"bad key type", 1, 0, 5, &cliCert, &cliKey, 0, MORVA_ERR_PARAM},
        {"no key file", 1, 0, 0, &cliCert, nullptr, 0, MORVA_ERR_PARAM},
        {"missing certificate file", 1, 0, 0, &missing, &cliKey, 0, MORVA_ERR_CERT},
        {"key of another certificate", 1, 0, 0, &cliCert, &srvKey, 0, MORVA_ERR_CERT},
        {"DER type for a PEM file", 1, 1, 0, &cliCert, &cliKey, 0, MORVA_ERR_CERT},
        {"mutual authentication", 1, 0, 0, &cliCert, &cliKey, 1, 0},
        {"unknown mode changes nothing", 7, 9, 9, nullptr, nullptr, 1, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pName);
        CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
        ASSERT_NE(pTrans, nullptr);
        ASSERT_EQ(pTrans->SSLTrans_new(), 1);
        MORVA_SSL_PARAM param{};
        param.byVerifyMode = c.byMode;
        param.byCertificateFileType = c.byCertType;
        param.byPrivateKeyFileType = c.byKeyType;
        param.pUserCertificateFile = c.pCert ? c.pCert->c_str() : nullptr;
        param.pUserPrivateKeyFile = c.pKey ? c.pKey->c_str() : nullptr;
        param.pCACertificateFile = ca.c_str();
        GetCoreGlobalCtrl()->SetLastError(0);
        EXPECT_EQ(Interim_SetSSLClientParam(pTrans, &param, sizeof(param)), c.iResult);
        if (!c.iResult) {
            EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), c.iError);
        }
        Interim_DestroySSLTrans(pTrans);
    }

    // Wrong record sizes, wrong instances and missing sessions.
    CSSLTrans *pClient = Interim_CreateSSLTransEx(0);
    CSSLTrans *pServer = Interim_CreateSSLServerEx(6, 0);
    ASSERT_NE(pClient, nullptr);
    ASSERT_NE(pServer, nullptr);
    MORVA_SSL_PARAM param{};
    EXPECT_EQ(Interim_SetSSLClientParam(pClient, &param, sizeof(param)), 0);  // no session yet
    ASSERT_EQ(pClient->SSLTrans_new(), 1);
    EXPECT_EQ(Interim_SetSSLClientParam(pClient, &param, sizeof(param) - 1), 0);
    EXPECT_EQ(Interim_SetSSLClientParam(pClient, nullptr, sizeof(param)), 0);
    EXPECT_EQ(Interim_SetSSLClientParam(nullptr, &param, sizeof(param)), 0);
    EXPECT_EQ(Interim_SetSSLClientParam(pServer, &param, sizeof(param)), 0);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), MORVA_ERR_PARAM);
    param.byVerifyMode = 2;  // no such server mode
    param.pUserCertificateFile = cliCert.c_str();
    param.pUserPrivateKeyFile = cliKey.c_str();
    EXPECT_EQ(Interim_SetSSLServerParam(pServer, &param, sizeof(param)), 0);
    EXPECT_EQ(Interim_SetSSLServerParam(pClient, &param, sizeof(param)), 0);
    EXPECT_EQ(Interim_SetSSLServerParam(pServer, &param, sizeof(param) + 1), 0);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), MORVA_ERR_PARAM);
    Interim_DestroySSLTrans(pClient);
    Interim_DestroySSLTrans(pServer);
}

// A host may hold thousands of descriptors: a session on descriptor 1500 (past what an fd_set
// holds) completes its handshake, a write and a read, each of which waits on the socket.
TEST_F(TlsSession, SessionOnADescriptorPastAnFdSetTalksBothWays) {
    const int kHighFd = 1500;
    ZEVA_NEED_DESCRIPTORS(kHighFd + 1);
    ReverseServer server(Pki());
    CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
    ASSERT_NE(pTrans, nullptr);
    ASSERT_EQ(pTrans->SSLTrans_new(), 1);
    int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, kHighFd), kHighFd);
    close(fd);
    ASSERT_EQ(pTrans->SSLTrans_connect_with_timeout(kHighFd, kTimeoutMs), 1);
    EXPECT_EQ(RoundTrip(pTrans, kHighFd, "past the set\n"), "tes eht tsap\n");
    pTrans->SSLTrans_shutdown();
    close(kHighFd);
    Interim_DestroySSLTrans(pTrans);
}

// The per-session settings refuse, rather than crash, before SSLTrans_new or after the session ended.
TEST_F(TlsSession, SessionSettingsWithoutASessionFail) {
    CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
    ASSERT_NE(pTrans, nullptr);
    const unsigned char kProtos[] = {2, 'h', '2'};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "before SSLTrans_new" : "after SSLTrans_shutdown");
        EXPECT_NE(pTrans->SSLTrans_set_alpn_protos(kProtos, sizeof(kProtos)), 0);
        EXPECT_EQ(pTrans->SSLTrans_set_tlsext_host_name("localhost"), 0);
        EXPECT_EQ(pTrans->SSLTrans_set_cipher_list("HIGH"), 0);
        const unsigned char *pSelected = kProtos;
        unsigned int uLen = 7;
        pTrans->SSLTrans_get0_alpn_selected(&pSelected, &uLen);
        EXPECT_EQ(pSelected, nullptr);
        EXPECT_EQ(uLen, 0u);
        ASSERT_EQ(pTrans->SSLTrans_new(), 1);
        EXPECT_EQ(pTrans->SSLTrans_set_alpn_protos(kProtos, sizeof(kProtos)), 0);
        EXPECT_EQ(pTrans->SSLTrans_set_tlsext_host_name("localhost"), 1);
        EXPECT_EQ(pTrans->SSLTrans_set_cipher_list("HIGH"), 1);
        pTrans->SSLTrans_shutdown();
    }
    Interim_DestroySSLTrans(pTrans);
}

// The blocking handshake, then the receive buffer hands one record out in parts; a peer that
// leaves without a close notify ends the session (-1), never "no data".
TEST_F(TlsSession, BlockingClientReadsHeldRecordInPartsAndSeesTheClose) {
    VerifySeen seen;
    SetCADir("cadir", &seen);
    ReverseServer server(Pki());
    CSSLTrans *pTrans = NewVerifyingClient();
    ASSERT_NE(pTrans, nullptr);
    int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pTrans->SSLTrans_connect(fd), 1);
    ASSERT_EQ(pTrans->SSLTrans_write("abcdefghi\n", 10), 10);
    char buf[16] = {};
    int bAll = -1;
    ASSERT_EQ(pTrans->SSLTrans_read(buf, 4, &bAll), 4);
    EXPECT_EQ(bAll, 0);
    EXPECT_EQ(std::string(buf, 4), "ihgf");
    ASSERT_EQ(pTrans->SSLTrans_read(buf, 6, &bAll), 6);
    EXPECT_EQ(bAll, 1);
    EXPECT_EQ(std::string(buf, 6), "edcba\n");
    server.Stop();
    EXPECT_EQ(pTrans->SSLTrans_read(buf, sizeof(buf), &bAll), -1);
    close(fd);
    Interim_DestroySSLTrans(pTrans);
}

TEST_F(TlsSession, WrongCAIsRefusedUnlessTheUserCallbackAccepts) {
    for (bool bAccept : {false, true}) {
        SCOPED_TRACE(bAccept ? "user accepts" : "OpenSSL's verdict");
        VerifySeen seen;
        seen.bAccept = bAccept;
        SetCADir("otherdir", &seen);
        ReverseServer server(Pki());
        CSSLTrans *pTrans = NewVerifyingClient();
        ASSERT_NE(pTrans, nullptr);
        int fd = ConnectLoopback(server.Port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pTrans->SSLTrans_connect_with_timeout(fd, kTimeoutMs), bAccept ? 1 : 0);
        EXPECT_GE(seen.iCalls, 1);
        EXPECT_TRUE(seen.bSawRefusal);
        EXPECT_STREQ(seen.leaf.szSubject, "/CN=localhost");
        close(fd);
        Interim_DestroySSLTrans(pTrans);
    }
}

// Verifying clients check one level deep (depth 1). OpenSSL counts the intermediate CAs: a server
// certificate issued by one intermediate under the trusted root passes, one issued below a second
// intermediate is refused ("certificate chain too long"). The server sends its chain.
TEST_F(TlsSession, VerifyDepthOneTakesOneIntermediateCANotTwo) {
    TlsPki &pki = Pki();
    ASSERT_TRUE(pki.Issue("int1", "Intermediate1", "ca", true) && pki.Issue("int2", "Intermediate2", "int1", true) &&
                pki.Issue("leaf1", "localhost", "int1") && pki.Issue("leaf2", "localhost", "int2") &&
                pki.Concat("chain2.pem", "int2.pem int1.pem"));
    const struct {
        const char *pLeaf;
        const char *pChain;
        int iResult;
    } kCases[] = {{"leaf1", "int1.pem", 1}, {"leaf2", "chain2.pem", 0}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pLeaf);
        VerifySeen seen;
        SetCADir("cadir", &seen);
        const std::string leaf = c.pLeaf;
        ReverseServer server(pki, "-cert " + ShellQuote(pki.File(leaf + ".pem")) + " -key " +
                                      ShellQuote(pki.File(leaf + ".key")) + " -cert_chain " +
                                      ShellQuote(pki.File(c.pChain)));
        CSSLTrans *pTrans = NewVerifyingClient();
        ASSERT_NE(pTrans, nullptr);
        int fd = ConnectLoopback(server.Port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pTrans->SSLTrans_connect_with_timeout(fd, kTimeoutMs), c.iResult);
        EXPECT_EQ(seen.bSawRefusal, c.iResult == 0);
        if (c.iResult) {
            EXPECT_STREQ(seen.leaf.szSubject, "/CN=localhost");
            EXPECT_EQ(RoundTrip(pTrans, fd, "chain\n"), "niahc\n");
            pTrans->SSLTrans_shutdown();
        }
        close(fd);
        Interim_DestroySSLTrans(pTrans);
    }
}

// The link does its own socket I/O: cipher text in through the read BIO, out through the write BIO.
std::string ReadLineThroughBIO(CSSLTrans *pTrans, int fd) {
    std::string got;
    char cipher[4096], plain[256];
    for (int i = 0; i < 50 && got.find('\n') == std::string::npos; i++) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, cipher, sizeof(cipher), 0);
        if (n <= 0)
            break;
        int bMore = 0;
        int iPlain = pTrans->SSLTrans_read_with_BIO(cipher, static_cast<int>(n), plain, sizeof(plain), &bMore);
        while (iPlain > 0) {
            got.append(plain, iPlain);
            iPlain = pTrans->SSLTrans_read_with_BIO(nullptr, 0, plain, sizeof(plain), &bMore);
        }
    }
    return got;
}

bool WriteThroughBIO(CSSLTrans *pTrans, int fd, const std::string &text) {
    char cipher[4096];
    int n = pTrans->SSLTrans_write_with_BIO(text.data(), static_cast<int>(text.size()), cipher, sizeof(cipher));
    return n > 0 && send(fd, cipher, n, 0) == n;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The TLS server context is set up once per process (its CA only then), so every TLS server test
// asks for client certificates from TestCA.
MORVA_SSL_PARAM ServerParam(const std::string &cert, const std::string &key, const std::string &ca) {
    MORVA_SSL_PARAM param{};
    param.byVerifyMode = 1;
    param.pUserCertificateFile = cert.c_str();
    param.pUserPrivateKeyFile = key.c_str();
    param.pCACertificateFile = ca.c_str();
    return param;
}

// A server of the given version code with our certificate, its key and TestCA; null when either
// the creation or the set-up fails.
CSSLTrans *NewConfiguredServer(TlsPki &pki, DWORD dwCode, int bDTLS, BYTE byVerifyMode) {
    CSSLTrans *pServer = Interim_CreateSSLServerEx(dwCode, bDTLS);
    if (!pServer)
        return nullptr;
    std::string cert = pki.File("srv.pem"), key = pki.File("srv.key"), ca = pki.File("ca.pem");
    MORVA_SSL_PARAM param = ServerParam(cert, key, ca);
    param.byVerifyMode = byVerifyMode;
    if (Interim_SetSSLServerParam(pServer, &param, sizeof(param)) != 1) {
        Interim_DestroySSLTrans(pServer);
        return nullptr;
    }
    return pServer;
}


// After an accepting handshake with a time-out the data flows through the memory BIOs.
TEST_F(TlsSession, AcceptedTlsSessionMovesDataThroughMemoryBIOs) {
    CSSLTrans *pServer = NewConfiguredServer(Pki(), 6, 0, 1);
    ASSERT_NE(pServer, nullptr);
    int iPort = 0;
    int lfd = ListenLoopback(&iPort);
    ASSERT_GE(lfd, 0);
    std::string outFile = Pki().File("bio.out");
    std::string cmd =
        "(printf 'ping\\n'; sleep 1) | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(iPort) +
        " -quiet -cert " + ShellQuote(Pki().File("cli.pem")) + " -key " + ShellQuote(Pki().File("cli.key")) + " > " +
        ShellQuote(outFile) + " 2>/dev/null";
    std::thread client([cmd] { std::system(cmd.c_str()); });
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pServer->SSLTrans_new(), 1);
    ASSERT_EQ(pServer->SSLTrans_accept_with_timeout(fd, kTimeoutMs), 1);
    EXPECT_EQ(ReadLineThroughBIO(pServer, fd), "ping\n");
    EXPECT_TRUE(WriteThroughBIO(pServer, fd, "pong\n"));
    shutdown(fd, SHUT_WR);
    client.join();
    EXPECT_EQ(ReadFile(outFile), "pong\n");
    pServer->SSLTrans_shutdown();
    close(fd);
    close(lfd);
    Interim_DestroySSLTrans(pServer);
}

// A DTLS 1.2 server over a datagram BIO on a UDP socket, then memory BIOs, against s_client -dtls1_2.
TEST_F(TlsSession, DtlsServerTalksToOpensslClient) {
    CSSLTrans *pServer = NewConfiguredServer(Pki(), 11, 1, 0);
    ASSERT_NE(pServer, nullptr);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string outFile = Pki().File("dtls.out");
    unlink(outFile.c_str());
    // The client's input ends, and with it the client, once the reply has arrived.
    std::string cmd = "(printf 'ping\\n'; while ! grep -qs '^pong$' " + ShellQuote(outFile) +
                      "; do sleep 0.05; done) | timeout 30 openssl s_client -dtls1_2 -connect 127.0.0.1:" +
                      std::to_string(ntohs(addr.sin_port)) + " > " + ShellQuote(outFile) + " 2>/dev/null";
    std::thread client([cmd] { std::system(cmd.c_str()); });

    // The first datagram names the peer; the socket is then connected to it.
    sockaddr_in peer{};
    socklen_t peerLen = sizeof(peer);
    pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, kTimeoutMs), 1);
    char probe;
    ASSERT_GE(recvfrom(fd, &probe, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&peer), &peerLen), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&peer), peerLen), 0);
    timeval tv = {kTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    ASSERT_EQ(pServer->SSLTrans_new(), 1);
    BIO *pBio = pServer->SSLTrans_bio_new_dgram(fd, 0);
    ASSERT_NE(pBio, nullptr);
    pServer->SSLTrans_set_bio(pServer->GetSSL(), pBio, pBio);
    ASSERT_EQ(pServer->SSLTrans_accept(fd), 1);
    EXPECT_EQ(ReadLineThroughBIO(pServer, fd), "ping\n");
    EXPECT_TRUE(WriteThroughBIO(pServer, fd, "pong\n"));
    client.join();
    EXPECT_NE(ReadFile(outFile).find("\npong\n"), std::string::npos);
    pServer->SSLTrans_shutdown();
    close(fd);
    Interim_DestroySSLTrans(pServer);
}

// Our TLS server (socket kept after the handshake) against s_client; the client certificate
// passes only when it comes from the configured CA.
TEST_F(TlsSession, ServerTalksToOpensslClientAndChecksClientCertificates) {
    CSSLTrans *pServer = NewConfiguredServer(Pki(), 6, 0, 1);
    ASSERT_NE(pServer, nullptr);

    int iPort = 0;
    int lfd = ListenLoopback(&iPort);
    ASSERT_GE(lfd, 0);

    struct Case {
        const char *pClient;  // null: no client certificate
        bool bAccepted;
    } kCases[] = {{"cli", true}, {"bad", false}, {nullptr, false}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pClient ? c.pClient : "no certificate");
        std::string outFile = Pki().File("client.out");
        std::string cmd = "printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(iPort) +
                          " -quiet -CAfile " + ShellQuote(Pki().File("ca.pem"));
        if (c.pClient)
            cmd += " -cert " + ShellQuote(Pki().File(std::string(c.pClient) + ".pem")) + " -key " +
                   ShellQuote(Pki().File(std::string(c.pClient) + ".key"));
        cmd += " > " + ShellQuote(outFile) + " 2>/dev/null";
        std::thread client([cmd] { std::system(cmd.c_str()); });
        int fd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pServer->SSLTrans_new(), 1);
        int iAccepted = pServer->SSLTrans_SynAccept_with_timeout(fd, kTimeoutMs);
        std::string got;
        if (iAccepted) {
            char buf[64];
            // TLS 1.3: a missing or refused client certificate may show up only at the first read.
            for (int i = 0; i < 20 && got.find('\n') == std::string::npos; i++) {
                int n = pServer->SSLTrans_read_with_timeout(fd, buf, sizeof(buf), 500);
                if (n < 0)
                    break;
                got.append(buf, n);
            }
            if (got == "ping\n") {
                EXPECT_EQ(pServer->SSLTrans_write("pong\n", 5), 5);
            }
        }
        pServer->SSLTrans_shutdown();
        close(fd);
        client.join();
        EXPECT_EQ(got == "ping\n", c.bAccepted);
        std::string reply = ReadFile(outFile);
        EXPECT_EQ(reply == "pong\n", c.bAccepted) << reply;
    }
    close(lfd);
    Interim_DestroySSLTrans(pServer);
}

// OpenSSL's "handshake shut down in a controlled way" (0) is a failure that frees the session.
// OpenSSL 3 itself reports -1 for every peer that closes mid-handshake, so a stand-in entry of the
// table gives the 0.
TEST_F(TlsSession, AHandshakeResultOfZeroIsAFailure) {
    struct StandIn {
        COpenSSLAPI &api = OpenSSL();
        decltype(api.m_fnConnect) fnConnect = api.m_fnConnect;
        decltype(api.m_fnAccept) fnAccept = api.m_fnAccept;
        StandIn() { api.m_fnConnect = api.m_fnAccept = [](SSL *) { return 0; }; }
        ~StandIn() {
            api.m_fnConnect = fnConnect;
            api.m_fnAccept = fnAccept;
        }
    };
    const struct {
        const char *pName;
        bool bServer;
        int (*fnHandshake)(CSSLTrans *, int);
    } kCases[] = {
        {"connect", false, [](CSSLTrans *p, int fd) { return p->SSLTrans_connect(fd); }},
        {"connect_with_timeout", false, [](CSSLTrans *p, int fd) { return p->SSLTrans_connect_with_timeout(fd, 200); }},
        {"accept", true, [](CSSLTrans *p, int fd) { return p->SSLTrans_accept(fd); }},
        {"accept_with_timeout", true, [](CSSLTrans *p, int fd) { return p->SSLTrans_accept_with_timeout(fd, 200); }},
        {"SynAccept_with_timeout", true,
         [](CSSLTrans *p, int fd) { return p->SSLTrans_SynAccept_with_timeout(fd, 200); }},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pName);
        CSSLTrans *pTrans = c.bServer ? Interim_CreateSSLServerEx(6, 0) : Interim_CreateSSLTransEx(0);
        ASSERT_NE(pTrans, nullptr);
        ASSERT_EQ(pTrans->SSLTrans_new(), 1);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            StandIn standIn;
            EXPECT_EQ(c.fnHandshake(pTrans, fds[0]), 0);
        }
        EXPECT_EQ(pTrans->GetSSL(), nullptr);
        close(fds[0]);
        close(fds[1]);
        Interim_DestroySSLTrans(pTrans);
    }
}

// Forwards one connection to a server; once trickling, the server's bytes go on one at a time,
// 100 ms apart.
class TricklingRelay {
public:
    explicit TricklingRelay(int iServerPort) : m_iListen(ListenLoopback(&m_iPort)) {
        m_Thread = std::thread([this, iServerPort] { Run(iServerPort); });
    }
    ~TricklingRelay() {
        m_bStop = true;
        m_Thread.join();
        close(m_iListen);
    }
    int Port() const { return m_iPort; }
    void Trickle() { m_bTrickle = true; }

private:
    void Run(int iServerPort) {
        pollfd listen = {m_iListen, POLLIN, 0};
        while (!m_bStop && poll(&listen, 1, 50) == 0) {
        }
        if (m_bStop)
            return;
        int fdClient = accept(m_iListen, nullptr, nullptr);
        int fdServer = ConnectLoopback(iServerPort);
        pollfd fds[2] = {{fdClient, POLLIN, 0}, {fdServer, POLLIN, 0}};
        char buf[4096];
        while (!m_bStop && fdClient >= 0 && fdServer >= 0) {
            if (poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents) {
                ssize_t n = recv(fdClient, buf, sizeof(buf), 0);
                if (n <= 0 || send(fdServer, buf, n, MSG_NOSIGNAL) != n)
                    break;
            }
            if (fds[1].revents) {
                bool bTrickle = m_bTrickle;
                ssize_t n = recv(fdServer, buf, bTrickle ? 1 : sizeof(buf), 0);
                if (n <= 0 || send(fdClient, buf, n, MSG_NOSIGNAL) != n)
                    break;
                if (bTrickle)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        close(fdClient);
        close(fdServer);
    }

    int m_iPort = 0;
    int m_iListen;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bTrickle{false};
    std::thread m_Thread;
};

// A record that comes one byte every 100 ms cannot hold a timed read past its time-out; the calls
// after it still read the record whole.
TEST_F(TlsSession, TricklingPeerCannotStretchATimedRead) {
    ReverseServer server(Pki());
    TricklingRelay relay(server.Port());
    CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
    ASSERT_NE(pTrans, nullptr);
    ASSERT_EQ(pTrans->SSLTrans_new(), 1);
    int fd = ConnectLoopback(relay.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pTrans->SSLTrans_connect_with_timeout(fd, kTimeoutMs), 1);
    // One plain round trip first takes in what the server sends after the handshake.
    ASSERT_EQ(pTrans->SSLTrans_write_with_timeout(fd, "warm\n", 5, kTimeoutMs), 5);
    ASSERT_EQ(ReadLine(pTrans, fd, kTimeoutMs), "mraw\n");

    relay.Trickle();
    ASSERT_EQ(pTrans->SSLTrans_write_with_timeout(fd, "trickle\n", 8, kTimeoutMs), 8);
    char buf[64];
    auto start = std::chrono::steady_clock::now();
    int n = pTrans->SSLTrans_read_with_timeout(fd, buf, sizeof(buf), 500);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(n, 0);  // the record (30 bytes and more) is not complete after 500 ms
    EXPECT_GE(ms, 490);
    EXPECT_LT(ms, 1000);  // the time-out and what a loaded machine adds
    EXPECT_EQ(ReadLine(pTrans, fd, 500), "elkcirt\n");
    pTrans->SSLTrans_shutdown();
    close(fd);
    Interim_DestroySSLTrans(pTrans);
}

long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A client session on a socket with a small send buffer, connected to the "slow" peer, which takes
// the first bytes given at full speed and then 1 KiB every 100 ms.
class SlowPeerClient {
public:
    SlowPeerClient(TlsPki &pki, int iFirst)
        : m_Peer({"slow", pki.File("srv.pem"), pki.File("srv.key"), std::to_string(iFirst)}, "", "tls_peer.py"),
          m_pTrans(Interim_CreateSSLTransEx(0)) {
        if (m_Peer.Port() > 0 && m_pTrans && m_pTrans->SSLTrans_new() == 1)
            m_fd = ConnectLoopback(m_Peer.Port(), 4096);
        m_bReady = m_fd >= 0 && m_pTrans->SSLTrans_connect_with_timeout(m_fd, kTimeoutMs) == 1;
    }
    ~SlowPeerClient() {
        if (m_pTrans)
            Interim_DestroySSLTrans(m_pTrans);
        if (m_fd >= 0)
            close(m_fd);
    }
    SlowPeerClient(const SlowPeerClient &) = delete;
    SlowPeerClient &operator=(const SlowPeerClient &) = delete;

    bool Ready() const { return m_bReady; }
    CSSLTrans *Trans() const { return m_pTrans; }
    int Fd() const { return m_fd; }
    linktest::Peer &Peer() { return m_Peer; }

private:
    linktest::Peer m_Peer;
    CSSLTrans *m_pTrans;
    int m_fd = -1;
    bool m_bReady = false;
};

// A peer that takes 1 KiB every 100 ms cannot hold a timed write past its time-out, and the count
// returned is what the peer gets: every record sent before the time-out, none hidden. Small socket
// buffers make each wait short, so that only one deadline for the whole call can end it in time.
TEST_F(TlsSession, SlowReaderCannotStretchATimedWrite) {
    const std::string data(1 << 20, 'w');
    for (int iFirst : {0, 65536}) {  // paced from the start; a fast start that sends whole records
        SCOPED_TRACE(iFirst);
        SlowPeerClient client(Pki(), iFirst);
        ASSERT_TRUE(client.Ready());

        auto start = std::chrono::steady_clock::now();
        int n = client.Trans()->SSLTrans_write_with_timeout(client.Fd(), data.data(), static_cast<int>(data.size()), 500);
        long ms = MsSince(start);
        EXPECT_GE(ms, 490);
        EXPECT_LT(ms, 1000);  // the time-out and what a loaded machine adds
        EXPECT_GE(n, iFirst);
        EXPECT_LT(n, static_cast<int>(data.size()));
        // The end of our stream lets the peer count what it decrypted.
        shutdown(client.Fd(), SHUT_WR);
        EXPECT_EQ(client.Peer().ReadLine(20000), "SLOW " + std::to_string(n));
    }
}

// A time-out below -1 fails a timed read or write at once with "select Failed" and -1, as select
// refused a negative wait; only -1 means poll. The slow peer lets the write fill the socket first:
// its first round writes without a wait.
TEST_F(TlsSession, TimeOutsBelowMinusOneFailAtOnce) {
    const std::string data(1 << 20, 'w');
    char buf[64];
    const struct {
        const char *what;
        std::function<int(CSSLTrans *, int)> call;
        const char *line;
    } rows[] = {
        {"read", [&](CSSLTrans *p, int fd) { return p->SSLTrans_read_with_timeout(fd, buf, sizeof(buf), -2); },
         "CSSLTrans::SSLTrans_read_with_timeout, select Failed, syserror[10022]"},
        {"write",
         [&](CSSLTrans *p, int fd) {
             return p->SSLTrans_write_with_timeout(fd, data.data(), static_cast<int>(data.size()), -1000);
         },
         "CSSLTrans::SSLTrans_write_with_timeout, select Failed, fdSocket["},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        SlowPeerClient client(Pki(), 0);
        ASSERT_TRUE(client.Ready());
        servicetest::LogCapture log;
        auto result = std::async(std::launch::async, row.call, client.Trans(), client.Fd());
        if (result.wait_for(std::chrono::milliseconds(1500)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting";
            shutdown(client.Fd(), SHUT_RDWR);  // ends the wait
        }
        EXPECT_EQ(result.get(), -1);
        EXPECT_EQ(log.Matching(row.line).size(), 1u);
    }
}

// A peer that answers the client hello with one byte late in the time-out: the wait after it is
// what is left of the time-out, not the whole time-out again.
TEST_F(TlsSession, LateHandshakeBytesCannotStretchATimedConnect) {
    linktest::Peer peer({"stall"}, "", "tls_peer.py");
    ASSERT_GT(peer.Port(), 0);
    CSSLTrans *pTrans = Interim_CreateSSLTransEx(0);
    ASSERT_NE(pTrans, nullptr);
    ASSERT_EQ(pTrans->SSLTrans_new(), 1);
    int fd = ConnectLoopback(peer.Port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pTrans->SSLTrans_connect_with_timeout(fd, 500), 0);
    long ms = MsSince(start);
    EXPECT_GE(ms, 490);
    EXPECT_LT(ms, 800);  // the byte comes at 400 ms; a fresh whole wait would end near 900
    Interim_DestroySSLTrans(pTrans);
    close(fd);
}

}  // namespace
