// The RQS-over-DTLS server link against a plain OpenSSL DTLS 1.2 server in the same run, on
// loopback, with the same client load: N client threads, each a DTLS 1.2 client on its own UDP
// socket, handshake (timed), then M datagrams of 1 KiB sent and their echoes read back.
//  plain  DTLSv1_listen on one socket, then per peer a connected UDP socket and a thread that
//         finishes the handshake and echoes (the usual pattern).
//  link   the DTLS server link; its data callback echoes through Morva_ServerLinkSendData.
// Usage: dtls_link_bench [datagrams per peer]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morva/ComInterfaceMorva.h"
#include "morva/MorvaLink.h"
#include "morva/MorvaServerLink.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
// Size in bytes of each client datagram and of the client's read buffer; every echo is read back
// into that same 1 KiB buffer.
constexpr int kPayload = 1024;

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

// Binds a throwaway UDP socket to port 0 so the kernel assigns a port, reads the number back with
// getsockname, closes the socket and returns the port so a server can bind it next.
int FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Thrown where the certificate cannot be made, so that the scratch folder goes.
struct Pki {
    // dir must stay declared before cert and key: members are initialised in declaration order,
    // and both paths are built from dir.
    testsupport::ScratchDir dir;
    std::string cert = dir / "srv.pem", key = dir / "srv.key";
    Pki() {
        // The key is an EC key on prime256v1 without a passphrase (-nodes), so OpenSSL loads it
        // without a password callback; both paths are shell-quoted because the command goes
        // through the shell.
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          zeva::test::ShellQuote(key) + " -out " + zeva::test::ShellQuote(cert) +
                          " -days 2 -subj /CN=localhost 2>/dev/null";
        // system returns nonzero when openssl fails or cannot run; the throw leaves the
        // constructor before the Pki exists.
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
    }
};

// ---- the plain server ----

unsigned char g_secret[16];

// DTLS cookie callback: HMAC-SHA1 of the peer's address keyed with g_secret, so one peer always
// gets the same 20-byte cookie while the secret stays the same. Only the first sizeof(sockaddr_in)
// bytes of the storage are hashed, which covers the IPv4 peers used here.
int PlainCookie(SSL *ssl, unsigned char *out, unsigned int *len) {
    sockaddr_storage peer{};
    BIO_dgram_get_peer(SSL_get_rbio(ssl), &peer);
    HMAC(EVP_sha1(), g_secret, sizeof(g_secret), (const unsigned char *)&peer, sizeof(sockaddr_in), out, len);
    return 1;
}

// Recomputes the cookie for the current peer and accepts (1) only when the length and every byte
// match; any other cookie gives 0 and another HelloVerifyRequest.
int PlainVerify(SSL *ssl, const unsigned char *cookie, unsigned int len) {
    unsigned char expect[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    PlainCookie(ssl, expect, &n);
    return n == len && std::memcmp(expect, cookie, n) == 0;
}

class PlainServer {
public:
    PlainServer(const Pki &pki, int port) : m_port(port) {
        // The secret is drawn fresh for each server, so a cookie from an earlier server never
        // verifies against this one.
        RAND_bytes(g_secret, sizeof(g_secret));
        m_ctx = SSL_CTX_new(DTLS_server_method());
        SSL_CTX_use_certificate_file(m_ctx, pki.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_ctx, pki.key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_cookie_generate_cb(m_ctx, PlainCookie);
        SSL_CTX_set_cookie_verify_cb(m_ctx, PlainVerify);
        SSL_CTX_set_read_ahead(m_ctx, 1);
        // The listening socket has the reuse options so that each per-peer socket can bind the
        // same port; the 100 ms receive timeout makes DTLSv1_listen return regularly so ListenLoop
        // sees m_stop.
        m_fd = BoundReuse(Loopback(port));
        timeval tv{0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // The listen thread starts last, because it uses m_ctx and m_fd as soon as it runs.
        m_listen = std::thread([this] { ListenLoop(); });
    }
    // Order matters: set the flag, join the listener first (only it appends to m_peers), then the
    // peers, which notice m_stop within one 100 ms read timeout. Only after that are the shared
    // socket and context released.
    ~PlainServer() {
        m_stop = true;
        m_listen.join();
        for (auto &t : m_peers)
            t.join();
        close(m_fd);
        SSL_CTX_free(m_ctx);
    }

private:
    // Both reuse options are set before bind; without them the second bind to the same loopback
    // port would fail.
    static int BoundReuse(const sockaddr_in &a) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        bind(fd, (const sockaddr *)&a, sizeof(a));
        return fd;
    }
    // Each round waits on the shared socket for a ClientHello that carries a valid cookie. It then
    // moves that SSL onto a new socket connected to the peer and gives it its own Serve thread.
    void ListenLoop() {
        BIO_ADDR *client = BIO_ADDR_new();
        while (!m_stop) {
            SSL *ssl = SSL_new(m_ctx);
            // BIO_NOCLOSE keeps m_fd open when this SSL and its BIO are later freed.
            BIO *bio = BIO_new_dgram(m_fd, BIO_NOCLOSE);
            SSL_set_bio(ssl, bio, bio);
            // Cookie exchange makes the server answer a first ClientHello with HelloVerifyRequest,
            // using PlainCookie and PlainVerify.
            SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
            int r = 0;
            // DTLSv1_listen returns <= 0 on the receive timeout and on hellos without a valid
            // cookie, so it is retried until a peer passes or m_stop is set.
            while (!m_stop && (r = DTLSv1_listen(ssl, client)) <= 0) {
            }
            // r can only be <= 0 here when stopping; the unused SSL is freed and the loop ends.
            if (r <= 0) {
                SSL_free(ssl);
                break;
            }
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            size_t alen = sizeof(peer.sin_addr);
            // BIO_ADDR_rawaddress writes the 4-byte IPv4 address, and BIO_ADDR_rawport returns the
            // port already in network byte order.
            BIO_ADDR_rawaddress(client, &peer.sin_addr, &alen);
            peer.sin_port = BIO_ADDR_rawport(client);
            int fd = BoundReuse(Loopback(m_port));
            // The new socket is connected to this peer, so its later datagrams are delivered
            // there.
            connect(fd, (sockaddr *)&peer, sizeof(peer));
            // The SSL was given one BIO for both reading and writing, so switching the read BIO's
            // fd also moves writes; SET_CONNECTED makes it use the connected socket.
            BIO_set_fd(SSL_get_rbio(ssl), fd, BIO_NOCLOSE);
            BIO_ctrl(SSL_get_rbio(ssl), BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
            // Only this thread appends to m_peers until the destructor joins it.
            m_peers.emplace_back([this, ssl, fd] { Serve(ssl, fd); });
        }
        BIO_ADDR_free(client);
    }
    // Finishes the handshake and then echoes records until stopped; this thread owns both ssl and
    // fd.
    void Serve(SSL *ssl, int fd) {
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int r;
        // WANT_READ includes each 100 ms timeout, so the handshake is retried until it completes,
        // fails or m_stop is set. On failure r stays <= 0 and the echo loop is skipped.
        while ((r = SSL_accept(ssl)) <= 0 && !m_stop) {
            int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                break;
        }
        char buf[4096];
        // Each record is written back unchanged. A timeout (WANT_READ) only rechecks m_stop; any
        // other result, such as the peer's shutdown, ends the loop.
        while (r == 1 && !m_stop) {
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n > 0)
                SSL_write(ssl, buf, n);
            else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
                break;
        }
        SSL_free(ssl);
        close(fd);
    }

    int m_port;
    SSL_CTX *m_ctx;
    int m_fd;
    // Atomic because the destructor's thread writes it while the listen and peer threads read it.
    std::atomic<bool> m_stop{false};
    std::thread m_listen;
    std::vector<std::thread> m_peers;
};

// ---- the link ----

int EchoFromCallback(void *pUser, SERVER_LINK_DATA *p) {
    // Zeroing first leaves every send field that is not set below at 0.
    SERVER_LINK_SEND_PARAM s;
    std::memset(&s, 0, sizeof(s));
    s.pPeerIP = p->szPeerIP;
    s.wPeerPort = p->wPeerPort;
    s.pData = p->pData;
    s.dwDataLen = p->dwDataLen;
    // pUser is the int that CreateLink stores the link handle in; the echo goes back to the
    // sender's address and port with the same bytes.
    Morva_ServerLinkSendData(*static_cast<int *>(pUser), &s);
    return 1;
}

// Returns the handle, which is also stored in *pHandle for the callback; CompareAll treats a
// negative value as failure.
int CreateLink(const Pki &pki, int port, int *pHandle) {
    SERVER_LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pLocalIP = "127.0.0.1";
    c.wLocalPort = (WORD)port;
    c.byProType = SERVER_LINK_PRO_RQS_DTLS;
    // 8 << 20 is 8388608.
    c.dwRecvMult = 8 << 20;
    c.fnDataCallBack = EchoFromCallback;
    c.pUserData = pHandle;
    LINK_EXT_PARAM ext;
    std::memset(&ext, 0, sizeof(ext));
    ext.pUserCertificateFile = pki.cert.c_str();
    ext.pUserPrivateKeyFile = pki.key.c_str();
    ext.iTLSKind = 11;
    // At most sizeof(c.byExt) bytes are copied. The two file paths point into pki's strings, so
    // pki must outlive the link.
    std::memcpy(c.byExt, &ext, std::min(sizeof(ext), sizeof(c.byExt)));
    *pHandle = Morva_CreateServerLink(&c);
    return *pHandle;
}

// ---- the clients ----

struct Result {
    int completed = 0;
    double p50Ms = 0, p99Ms = 0, handshakesPerSec = 0, datagramsPerSec = 0;
};

// One client: handshake time in ms (-1 on failure), and echoes received.
void Client(SSL_CTX *ctx, int port, int datagrams, double *pHandshakeMs, int *pEchoes, std::atomic<int> *pReady,
            std::atomic<bool> *pGo) {
    // Connecting the client socket limits it to the server's datagrams; the 200 ms timeout bounds
    // each SSL_read.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    connect(fd, (sockaddr *)&a, sizeof(a));
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL *ssl = SSL_new(ctx);
    BIO *bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &a);
    SSL_set_bio(ssl, bio, bio);
    auto t0 = Clock::now();
    int r = 0;
    // The handshake is retried while OpenSSL waits for I/O, for up to 30 s from t0. On failure r
    // stays <= 0, the time is recorded as -1 and no data is sent.
    while ((r = SSL_connect(ssl)) <= 0 && Clock::now() - t0 < std::chrono::seconds(30)) {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            break;
    }
    *pHandshakeMs = r == 1 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
    // Every client, successful or not, reports ready and then spins until go, so the data phase
    // starts at the same moment for all.
    pReady->fetch_add(1);
    while (!pGo->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[kPayload];
    std::memset(buf, 'd', sizeof(buf));
    int echoes = 0;
    // A window of 8 in flight; a read that times out counts one of them as lost.
    int sent = 0, inFlight = 0;
    // Trace with 20 datagrams: the first pass sends 8. Each read, echo or timeout, frees one slot
    // for one more send, until all 20 are sent and the last 8 are drained.
    while (r == 1 && (sent < datagrams || inFlight > 0)) {
        for (; sent < datagrams && inFlight < 8; sent++, inFlight++)
            SSL_write(ssl, buf, sizeof(buf));
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0)
            echoes++;
        else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
            break;
        // Counted down after an echo and after a timeout alike, so a lost datagram never blocks
        // the loop.
        inFlight--;
    }
    *pEchoes = echoes;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
}

// Starts one thread per peer on a shared client context and times two phases. The handshake phase
// runs from thread creation until every client is ready; the data phase runs from go until all
// threads have joined.
Result RunClients(int port, int peers, int datagrams) {
    SSL_CTX *ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_read_ahead(ctx, 1);
    // Sized before any thread starts, so the element pointers handed to the threads stay valid.
    std::vector<double> hs((size_t)peers);
    std::vector<int> echoes((size_t)peers);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < peers; i++)
        threads.emplace_back(Client, ctx, port, datagrams, &hs[(size_t)i], &echoes[(size_t)i], &ready, &go);
    while (ready.load() < peers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double hsSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto t1 = Clock::now();
    go = true;
    for (auto &t : threads)
        t.join();
    double dataSecs = std::chrono::duration<double>(Clock::now() - t1).count();
    SSL_CTX_free(ctx);
    Result res;
    std::vector<double> ok;
    long total = 0;
    // Failed handshakes (-1) are left out of the percentiles, but echoes from every client count.
    for (int i = 0; i < peers; i++) {
        if (hs[(size_t)i] >= 0)
            ok.push_back(hs[(size_t)i]);
        total += echoes[(size_t)i];
    }
    std::sort(ok.begin(), ok.end());
    res.completed = (int)ok.size();
    if (!ok.empty()) {
        // p50 is the upper median. For p99 with 64 handshakes, 64*99/100 = 63 selects ok[63], the
        // largest; with 1 handshake both use ok[0].
        res.p50Ms = ok[ok.size() / 2];
        res.p99Ms = ok[std::min(ok.size() - 1, ok.size() * 99 / 100)];
    }
    res.handshakesPerSec = ok.size() / hsSecs;
    // Each echo counts twice: the datagram sent and the one read back.
    res.datagramsPerSec = 2.0 * total / dataSecs;  // both ways
    return res;
}

void Print(const char *name, int peers, const Result &r) {
    std::printf("%-5s %3d peers: %3d/%d handshakes, p50 %.1f ms, p99 %.1f ms, %.0f handshakes/s, %.0f datagrams/s\n", name,
                peers, r.completed, peers, r.p50Ms, r.p99Ms, r.handshakesPerSec, r.datagramsPerSec);
}

// Every load against both servers; 1 where the link cannot be made.
int CompareAll(const Pki &pki, int datagrams) {
    // Each load gets a fresh link on a fresh port, destroyed before the plain server starts on
    // another port. The scope makes the server's destructor join its threads before the rows are
    // printed.
    for (int peers : {1, 16, 64, 128}) {
        const int linkPort = FreeUdpPort();
        int hLink = -1;
        // Returning here ends the remaining loads; rows already printed stay.
        if (CreateLink(pki, linkPort, &hLink) < 0) {
            std::fprintf(stderr, "link failed\n");
            return 1;
        }
        Result link = RunClients(linkPort, peers, datagrams);
        Morva_DestroyServerLink(hLink);
        const int plainPort = FreeUdpPort();
        Result plain;
        {
            PlainServer server(pki, plainPort);
            plain = RunClients(plainPort, peers, datagrams);
        }
        Print("link", peers, link);
        Print("plain", peers, plain);
        // Above 1, the handshake ratio means the link is slower and the datagram ratio means it is
        // faster.
        std::printf("ratio %3d peers: handshake p50 %.2fx, datagrams/s %.2fx\n", peers, link.p50Ms / plain.p50Ms,
                    link.datagramsPerSec / plain.datagramsPerSec);
        // Flushed so each row appears as soon as its load finishes.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for a non-numeric argument, which leaves only the handshakes.
    const int datagrams = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (Morva_Init() != 1)
        return 1;
    int status = 1;
    // If Pki throws, status stays 1. pki is destroyed at the end of the try block, before
    // Morva_Fini.
    try {
        const Pki pki;
        status = CompareAll(pki, datagrams);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    Morva_Fini();
    return status;
}
