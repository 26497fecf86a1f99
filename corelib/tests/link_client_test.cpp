// Blocking client links over TCP and UDP against the Python peers of tests/peers on loopback:
// receive results, defaults, sends to slow and stalled peers, connect failures, server texts,
// IPv6, buffer sizes and the local-port parameter.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "link_test_util.h"
#include "morva/MorvaNetwork.h"
#include "service_test_util.h"
#include "support/need.h"
#include "yar/yar_socket.h"

using namespace Vorezi;
using linktest::Peer;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the controller's last error. Tests that expect 0 after a success first reset it with
// SetLastError(0), so a value left by an earlier call cannot pass for this one's.
int LastError() { return GetCoreGlobalCtrl()->GetLastError(); }

// Whole milliseconds, truncated toward zero (1.9 ms gives 1), as long so that the
// EXPECT_GE/EXPECT_LT bounds compare plain integers.
long Ms(Clock::duration d) { return (long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Fixture whose links, registered through Keep, are destroyed in TearDown, so an ASSERT that ends
// a test early still frees every link it made.
class ClientLink : public servicetest::InitedTest {
protected:
    // The kept links are destroyed before the base fixture's TearDown runs.
    void TearDown() override {
        for (CLinkBase *p : m_links)
            Link_DestroyLink(p);
        servicetest::InitedTest::TearDown();
    }
    // Returns its argument unchanged so a create call can be wrapped inline; a null from a failed
    // create is not recorded, so TearDown never hands null to Link_DestroyLink.
    CLinkBase *Keep(CLinkBase *p) {
        if (p)
            m_links.push_back(p);
        return p;
    }
    // Each entry is destroyed once, in TearDown; a test must not destroy a kept link itself.
    std::vector<CLinkBase *> m_links;
};

// A loopback listener whose accept queue is full, so that further SYNs are dropped.
struct FullListener {
    // Backlog 0 keeps the accept queue as short as the kernel allows, so the four connects below
    // take every place.
    linktest::Listener listener{0};
    std::vector<int> fillers;
    FullListener() {
        for (int i = 0; i < 4; i++) {
            // Non-blocking, so connect returns at once even when this filler's own SYN goes
            // unanswered; its result is ignored on purpose.
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)listener.Port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, (sockaddr *)&a, sizeof(a));
            fillers.push_back(s);
        }
    }
    // The fillers close here; the listener member closes after this body, in its own destructor.
    ~FullListener() {
        for (int s : fillers)
            close(s);
    }
};

TEST_F(ClientLink, ReceiveResults) {
    Peer echo({"tcp-echo"});
    ASSERT_GT(echo.Port(), 0);
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", echo.Port()));
    ASSERT_NE(nullptr, pLink);
    char buf[64];
    DWORD dwLen = 0;
    // The cases run in order on one connection and share its leftover bytes. The third sends 10
    // bytes but reads only 4, so the fourth, sending nothing, must find exactly the 6 left. The
    // last finds nothing and still returns 1, with error 10 and length 0.
    const struct {
        const char *pWhat;
        std::string send;
        DWORD dwSize, dwTimeOut;
        int bFirstData;
        int iResult, iError;
        DWORD dwExpectLen;
    } cases[] = {
        {"buffer filled", "abc", 3, 2000, 0, 1, 0, 3},
        {"first data into a larger buffer", "abcdef", 64, 2000, 1, 1, 0, 6},
        {"first data against a full buffer", "0123456789", 4, 2000, 1, 1, 0, 4},
        {"the rest of it", "", 6, 2000, 0, 1, 0, 6},
        {"time-out", "", 16, 100, 0, 1, 10, 0},
    };
    for (const auto &c : cases) {
        // An empty send text means the case reads what earlier cases left, so reordering the cases
        // changes their results.
        if (!c.send.empty()) {
            ASSERT_EQ((int)c.send.size(), Link_SendDataByLink(pLink, c.send.data(), (DWORD)c.send.size(), 0));
        }
        // The length is checked on every case, the time-out one included, where it must come back
        // as 0.
        EXPECT_EQ(c.iResult, Link_RecvData(pLink, buf, c.dwSize, &dwLen, c.dwTimeOut, c.bFirstData)) << c.pWhat;
        EXPECT_EQ(c.iError, LastError()) << c.pWhat;
        EXPECT_EQ(c.dwExpectLen, dwLen) << c.pWhat;
    }

    // Against the tcp-close peer the receive returns 0 with error 73, and both the link-level and
    // the API-level failure lines are logged.
    Peer closer({"tcp-close"});
    CLinkBase *pClosed = Keep(linktest::Connect("127.0.0.1", closer.Port()));
    ASSERT_NE(nullptr, pClosed);
    // The capture starts before the receive, so it holds the lines that call logs.
    servicetest::LogCapture log;
    EXPECT_EQ(0, Link_RecvData(pClosed, buf, sizeof(buf), &dwLen, 2000, 0));
    EXPECT_EQ(73, LastError());
    EXPECT_FALSE(log.Matching("CLinkBase::RecvData, DoRealRecvEx Failed").empty());
    EXPECT_FALSE(log.Matching("Link_RecvData Failed, pLink[0x").empty());
}

TEST_F(ClientLink, ZeroTimeOutsTakeTheLibraryDefaults) {
    // Connect: the library's connect time-out, set here to show that it is read.
    ASSERT_EQ(1, Morva_SetConnectTimeOut(400, 0));
    FullListener full;
    auto start = Clock::now();
    EXPECT_EQ(nullptr, linktest::Connect("127.0.0.1", full.listener.Port()));
    const long lConnect = Ms(Clock::now() - start);
    EXPECT_EQ(7, LastError());
    EXPECT_GE(lConnect, 350);
    EXPECT_LT(lConnect, 2500);

    // Receive: the library's default receive time-out.
    ASSERT_EQ(1, Morva_SetDefaultRecvTimeOut(1000));
    Peer echo({"tcp-echo"});
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", echo.Port()));
    ASSERT_NE(nullptr, pLink);
    char buf[8];
    // Starts at 1 so that the later check of 0 shows the call wrote the length.
    DWORD dwLen = 1;
    start = Clock::now();
    // A time-out of 0 takes the 1000 ms default set above, so the wait falls between 950 and 3000
    // ms, with result 1 and error 10.
    EXPECT_EQ(1, Link_RecvData(pLink, buf, sizeof(buf), &dwLen, 0, 0));
    const long lRecv = Ms(Clock::now() - start);
    EXPECT_EQ(10, LastError());
    EXPECT_EQ(0u, dwLen);
    EXPECT_GE(lRecv, 950);
    EXPECT_LT(lRecv, 3000);
    // The link's own receive time-out comes before the library's.
    ASSERT_EQ(1, Link_AdjustRecvTimeOut(pLink, 200));
    start = Clock::now();
    EXPECT_EQ(1, Link_RecvData(pLink, buf, sizeof(buf), &dwLen, 0, 0));
    EXPECT_LT(Ms(Clock::now() - start), 900);
}

TEST_F(ClientLink, BlockingSendsReachASlowReaderWhole) {
    Peer slow({"tcp-echo", "--slow"});
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", slow.Port()));
    ASSERT_NE(nullptr, pLink);
    std::string data(60000, '\0');
    // A varied pattern makes a lost, repeated or reordered piece fail the compare. The i/251 term
    // breaks the 256-byte cycle of i*7: byte 0 is 0 but byte 256 is (1792+1) mod 256 = 1.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7 + i / 251);
    // Time-out 10000: the whole 60000 bytes must be taken even though the peer reads slowly.
    ASSERT_EQ((int)data.size(), Link_SendDataByLink(pLink, data.data(), (DWORD)data.size(), 10000));
    std::string back(data.size(), '\0');
    size_t got = 0;
    DWORD dwLen = 0;
    // Each first-data receive takes what is there; the loop ends when all has come back, on a
    // failed receive, or on an empty one. Comparing only back.substr(0, got) makes a short result
    // a mismatch, not a match against zero padding.
    while (got < data.size() && Link_RecvData(pLink, &back[got], (DWORD)(data.size() - got), &dwLen, 5000, 1) && dwLen)
        got += dwLen;
    EXPECT_EQ(data, back.substr(0, got));
}

TEST_F(ClientLink, AStalledPeerMakesTheSendShortWithError8) {
    Peer stall({"tcp-stall"});
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", stall.Port()));
    ASSERT_NE(nullptr, pLink);
    // A 4096-byte send buffer (1024 or more is taken as a size), receive size kept, so the socket
    // fills soon.
    ASSERT_EQ(1, pLink->SetBuffSize(4096, 0));
    // 8 << 20 = 8388608 bytes, far more than the small buffers can hold.
    std::string data(8 << 20, 'x');
    // Cleared so that error 8 can only come from this send.
    GetCoreGlobalCtrl()->SetLastError(0);
    const auto start = Clock::now();
    const int iSent = Link_SendDataByLink(pLink, data.data(), (DWORD)data.size(), 300);
    // The return is the count actually sent, short of the whole.
    EXPECT_LT(iSent, (int)data.size());
    EXPECT_EQ(8, LastError());
    // The peer never reads: without the time-out the send would never return.
    EXPECT_GE(Ms(Clock::now() - start), 280);
    EXPECT_LT(Ms(Clock::now() - start), 30000);
}

TEST_F(ClientLink, ConnectFailures) {
    // A closed port is refused at once.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(s, (sockaddr *)&a, &n);
    close(s);
    LINK_CREATE_PARAM p = linktest::MakeParam("127.0.0.1", ntohs(a.sin_port));
    // A long 30000 ms time-out, so that a refusal returning well under 15000 ms shows it did not
    // wait for it.
    p.dwConnectTimeout = 30000;
    auto start = Clock::now();
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&p, 0, nullptr));
    EXPECT_EQ(7, LastError());
    EXPECT_LT(Ms(Clock::now() - start), 15000) << "the refusal does not wait for the time-out";

    // No answer: the connect time-out of the link.
    FullListener full;
    p = linktest::MakeParam("127.0.0.1", full.listener.Port());
    // The full listener never answers, so only the 300 ms time-out ends the attempt: at least 280
    // ms with error 7.
    p.dwConnectTimeout = 300;
    start = Clock::now();
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&p, 0, nullptr));
    EXPECT_EQ(7, LastError());
    EXPECT_GE(Ms(Clock::now() - start), 280);
}

TEST_F(ClientLink, ServerAddressTexts) {
    CLinkBase *pLink = Keep(new (-1) CLinkTCP);
    ASSERT_NE(nullptr, pLink);
    // 8 characters of "fe80::1:" plus 39 ones make 47; sLong48 adds one more.
    const std::string sLong47 = "fe80::1:" + std::string(39, '1');
    const std::string sLong48 = sLong47 + "1";
    const struct {
        const char *pWhat;
        const char *pIP;
        const char *pGroup;
        int iResult;
    } cases[] = {
        {"15 characters", "255.255.255.255", nullptr, 1},
        {"16 characters without a colon", "255.255.255.2555", nullptr, 0},
        {"IPv6 loopback", "::1", nullptr, 1},
        {"47 characters with a colon", sLong47.c_str(), nullptr, 1},
        {"48 characters with a colon", sLong48.c_str(), nullptr, 0},
        {"a group text of 48 characters", "239.1.1.1", sLong48.c_str(), 0},
        {"null", nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        GetCoreGlobalCtrl()->SetLastError(0);
        // A text with a colon may have up to 47 characters and one without up to 15. A refusal
        // returns 0 with error 17; a success returns 1 and leaves the reset error at 0.
        EXPECT_EQ(c.iResult, pLink->SetServerIP(c.pIP, c.pGroup, 80, 0)) << c.pWhat;
        EXPECT_EQ(c.iResult ? 0 : 17, LastError()) << c.pWhat;
    }

    // The text a long link sets before it connects again.
    ASSERT_EQ(1, pLink->SetServerIPText(sLong47.c_str()));
    EXPECT_EQ(sLong47, pLink->GetServerIPText());
    for (const char *pText : {sLong48.c_str(), (const char *)nullptr}) {
        GetCoreGlobalCtrl()->SetLastError(0);
        EXPECT_EQ(0, pLink->SetServerIPText(pText)) << (pText ? "48 characters" : "null");
        EXPECT_EQ(17, LastError());
        EXPECT_EQ(sLong47, pLink->GetServerIPText()) << "a refused text leaves the old one";
    }

    // A destination text: 47 characters are taken, 48 refuse the link before it connects.
    linktest::Listener listener;
    for (const std::string &dest : {sLong47, sLong48}) {
        // 47 fits and 48 does not, as with the server text above.
        const bool bFits = dest.size() < 48;
        LINK_CREATE_PARAM p = linktest::MakeParam("127.0.0.1", listener.Port());
        GetCoreGlobalCtrl()->SetLastError(0);
        CLinkBase *pDest = Keep(Link_CreateLinkEx(&p, 0, dest.c_str()));
        EXPECT_EQ(bFits, pDest != nullptr) << dest.size();
        EXPECT_EQ(bFits ? 0 : 17, LastError()) << dest.size();
        // When no connect is expected, a time-out of 0 only checks what is already queued, so the
        // refused case costs no wait.
        const int iPeer = listener.Accept(bFits ? 5000 : 0);
        EXPECT_EQ(bFits, iPeer >= 0) << dest.size();
        if (iPeer >= 0)
            close(iPeer);
    }
}

TEST_F(ClientLink, UdpRoundTripAndUnreachablePeer) {
    Peer echo({"udp-echo"});
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", echo.Port(), LINK_TYPE_UDP));
    ASSERT_NE(nullptr, pLink);
    // A UDP send counts the bytes handed over, whether anyone answers or not.
    ASSERT_EQ(4, Link_SendDataByLink(pLink, "ping", 4, 0));
    char buf[64];
    DWORD dwLen = 0;
    ASSERT_EQ(1, Link_RecvData(pLink, buf, sizeof(buf), &dwLen, 3000, 1));
    EXPECT_EQ("ping", std::string(buf, dwLen));

    // A free UDP port, found the same way as the closed TCP port above.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(s, (sockaddr *)&a, &n);
    close(s);
    CLinkBase *pDead = Keep(linktest::Connect("127.0.0.1", ntohs(a.sin_port), LINK_TYPE_UDP));
    ASSERT_NE(nullptr, pDead);
    // The send to the dead port still reports all 4 bytes; only the receive that follows fails.
    ASSERT_EQ(4, Link_SendDataByLink(pDead, "ping", 4, 0));
    EXPECT_EQ(0, Link_RecvData(pDead, buf, sizeof(buf), &dwLen, 3000, 1));
    EXPECT_EQ(9, LastError()) << "the ICMP unreachable fails the receive";
}

// A datagram longer than the free part of the buffer fails the receive with 9, as on Windows:
// nothing cut is reported as data, and the next datagram comes whole.
TEST_F(ClientLink, UdpDatagramLongerThanTheFreeBufferFailsTheReceiveWith9) {
    Peer echo({"udp-echo"});
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", echo.Port(), LINK_TYPE_UDP));
    ASSERT_NE(nullptr, pLink);
    const struct {
        const char *pWhat;
        std::vector<int> sizes;
        int bFirstData;
    } cases[] = {
        {"one datagram too long", {600}, 1},
        {"collecting: the second overruns what is left", {60, 60}, 0},
    };
    char buf[100];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pWhat);
        // All of a case's datagrams are sent before its single receive.
        for (int n : c.sizes) {
            const std::string data(size_t(n), 'd');
            ASSERT_EQ(n, Link_SendDataByLink(pLink, data.data(), DWORD(n), 0));
        }
        // Set to 1 so a failed receive that leaves the length untouched stays visible.
        DWORD dwLen = 1;
        EXPECT_EQ(0, Link_RecvData(pLink, buf, sizeof(buf), &dwLen, 3000, c.bFirstData));
        EXPECT_EQ(9, LastError());
        // The ping round trip after the failure shows no rest of the long datagram turns up later.
        ASSERT_EQ(4, Link_SendDataByLink(pLink, "ping", 4, 0));
        ASSERT_EQ(1, Link_RecvData(pLink, buf, sizeof(buf), &dwLen, 3000, 1));
        EXPECT_EQ("ping", std::string(buf, dwLen));
    }
}

TEST_F(ClientLink, IPv6Loopback) {
    for (const char *pMode : {"tcp-echo", "udp-echo"}) {
        Peer echo({pMode, "--ipv6"});
        ASSERT_GT(echo.Port(), 0) << pMode;
        const int iType = std::string(pMode) == "tcp-echo" ? LINK_TYPE_TCP : LINK_TYPE_UDP;
        CLinkBase *pLink = Keep(linktest::Connect("::1", echo.Port(), iType));
        ASSERT_NE(nullptr, pLink) << pMode;
        ASSERT_EQ(5, Link_SendDataByLink(pLink, "hello", 5, 0));
        char buf[16];
        DWORD dwLen = 0;
        // Without first data the receive collects until all 5 requested bytes are in.
        ASSERT_EQ(1, Link_RecvData(pLink, buf, 5, &dwLen, 3000, 0)) << pMode;
        EXPECT_EQ("hello", std::string(buf, dwLen)) << pMode;
    }
}

// The receive loop waits with poll: descriptors above 1023, which an fd_set cannot hold, work
// like any other. It runs without a link too (the TCP server link calls it so).
TEST_F(ClientLink, ReceiveLoopOnAHighDescriptorWithoutALink) {
    const int high = 1500;
    ZEVA_NEED_DESCRIPTORS(high + 1);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Only descriptor 1500 refers to this end once sv[0] is closed.
    ASSERT_EQ(high, dup2(sv[0], high));
    close(sv[0]);
    char buf[8];
    DWORD dwLen = 0;
    ASSERT_EQ(3, send(sv[1], "abc", 3, 0));
    // Unlike Link_RecvData this returns 0 on success and a number on failure, and takes no link,
    // passing nullptr.
    EXPECT_EQ(0, CLinkBase::DoRecvForRealRecv(high, buf, sizeof(buf), &dwLen, 2000, nullptr, nullptr, 1, 0));
    EXPECT_EQ("abc", std::string(buf, dwLen));
    // No data within 50 ms: 10, with the length set to 0.
    EXPECT_EQ(10, CLinkBase::DoRecvForRealRecv(high, buf, sizeof(buf), &dwLen, 50, nullptr, nullptr, 1, 0));
    EXPECT_EQ(0u, dwLen);
    // With the other end closed the read gives 73.
    close(sv[1]);
    EXPECT_EQ(73, CLinkBase::DoRecvForRealRecv(high, buf, sizeof(buf), &dwLen, 2000, nullptr, nullptr, 1, 0));
    // An invalid descriptor gives 9.
    EXPECT_EQ(9, CLinkBase::DoRecvForRealRecv(-1, buf, sizeof(buf), &dwLen, 2000, nullptr, nullptr, 1, 0));
    close(high);
}

// 1024 and more is a size, 1 to 1023 multiplies the size read back, 0 keeps it: each exactly. A
// size is set first, so that TCP no longer tunes the buffers itself.
TEST_F(ClientLink, BufferSizesAndTheLocalPort) {
    Peer echo({"tcp-echo"});
    CLinkBase *pLink = Keep(linktest::Connect("127.0.0.1", echo.Port()));
    ASSERT_NE(nullptr, pLink);
    const int fd = Link_GetSockByLink(pLink);
    struct Sizes {
        int iSnd = 0, iRcv = 0;
        bool operator==(const Sizes &o) const { return iSnd == o.iSnd && iRcv == o.iRcv; }
    };
    // Reads the socket's send and receive sizes; each read must itself succeed with 0.
    auto sizes = [fd] {
        Sizes s;
        EXPECT_EQ(0, YAR_GetBuffSize(fd, &s.iSnd, &s.iRcv));
        return s;
    };
    // Trace with the cases below: {8192, 16384} are set as they stand; {0, 0} keeps them; {2,
    // 65536} gives 16384 and 65536; {3, 1} gives 49152 and 65536; {0, 3} gives 49152 and 196608.
    // Each case scales what was read just before it.
    auto scaled = [](DWORD dwValue, int iNow) {
        return dwValue >= 1024 ? (int)dwValue : dwValue ? iNow * (int)dwValue : iNow;
    };
    const struct {
        DWORD dwSnd, dwRcv;
    } cases[] = {{8192, 16384}, {0, 0}, {2, 65536}, {3, 1}, {0, 3}};
    for (const auto &c : cases) {
        const Sizes before = sizes();
        const Sizes want{scaled(c.dwSnd, before.iSnd), scaled(c.dwRcv, before.iRcv)};
        ASSERT_EQ(1, pLink->SetBuffSize(c.dwSnd, c.dwRcv));
        const Sizes after = sizes();
        EXPECT_TRUE(after == want) << c.dwSnd << ", " << c.dwRcv << ": " << before.iSnd << ", " << before.iRcv
                                   << " became " << after.iSnd << ", " << after.iRcv;
    }

    sockaddr_in a{};
    socklen_t n = sizeof(a);
    // The port the socket is bound to locally, for comparing with what the link reports.
    getsockname(fd, (sockaddr *)&a, &n);
    WORD wPort = 0;
    DWORD dwOutLen = sizeof(wPort);
    // Returns 0 on success and writes the port as a WORD.
    EXPECT_EQ(0, Link_GetLinkParam(pLink, LINK_PARAM_LOCAL_PORT, nullptr, 0, &wPort, &dwOutLen));
    EXPECT_EQ(ntohs(a.sin_port), wPort);
    BYTE byOne = 0xAB;
    DWORD dwOne = 1;
    // A 1-byte output still returns 0 but writes nothing.
    EXPECT_EQ(0, Link_GetLinkParam(pLink, LINK_PARAM_LOCAL_PORT, nullptr, 0, &byOne, &dwOne));
    EXPECT_EQ(0xAB, byOne) << "a 1-byte buffer is left alone";

    // With the socket closed, a buffer change returns 0 with error 12.
    Link_CloseLinkSocket(pLink);
    EXPECT_EQ(0, pLink->SetBuffSize(2, 2));
    EXPECT_EQ(12, LastError());
}

}  // namespace
