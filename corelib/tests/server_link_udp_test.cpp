// The UDP server link against a Python sender and sockets of the test's own, on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "server_link_test_util.h"
#include "yar/yar_socket.h"

using namespace Vorezi;
using namespace srvtest;

namespace {

using ServerLinkUDP = PoolTest<0>;

// Builds a UDP link condition on the given address and port with the recorder as its sink and sets
// the receive time-out (0 by default). It returns the link handle, which the tests treat as a
// failure when it is negative.
int CreateUdp(Recorder *pRec, const char *pIP, int iPort, DWORD dwRecvTimeOut = 0) {
    SERVER_LINK_COND c = MakeCond(SERVER_LINK_PRO_UDP, pIP, (WORD)iPort, pRec);
    c.dwRecvTimeOut = dwRecvTimeOut;
    return pRec->Create(&c);
}

TEST_F(ServerLinkUDP, DatagramsArriveWithTheirSender) {
    Recorder rec;
    const int iPort = FreePort(SOCK_DGRAM);
    const int h = CreateUdp(&rec, "127.0.0.1", iPort);
    ASSERT_GE(h, 0);
    servicetest::LogCapture log;
    // The Python client sends datagrams of 5, 0, 40000, 1400 and 32768 bytes in that order. The
    // empty one and the 40000-byte one are only logged, so three records are expected below.
    PyClient client({"udp-send", "127.0.0.1", std::to_string(iPort), "5", "0", "40000", "1400", "32768"});
    EXPECT_EQ("SENT", client.Line());
    ASSERT_TRUE(rec.WaitCount(SERVER_LINK_MSG_NEW, 3));
    // The log line of the empty datagram is awaited as well, so the two log counts at the end are
    // not read before it is written.
    ASSERT_TRUE(servicetest::WaitFor([&] { return !log.Matching("RecData, YAR_RecvFrom return 0").empty(); }, 5000));
    std::vector<Record> records = rec.Records();
    ASSERT_EQ(3u, records.size());
    // These are the recorded sizes in send order, with the empty and the oversized datagrams left
    // out.
    const size_t sizes[] = {5, 1400, 32768};
    for (size_t i = 0; i < 3; i++) {
        const Record &r = records[i];
        EXPECT_EQ(1u, r.dwKind);
        EXPECT_EQ(h, r.iLink);
        EXPECT_EQ(-1, r.iAccept);
        EXPECT_EQ("127.0.0.1", r.peer);
        EXPECT_NE(0, r.iPeerPort);
        // All datagrams come from one client socket, so every record carries the port of the first
        // one.
        EXPECT_EQ(records[0].iPeerPort, r.iPeerPort);
        ASSERT_EQ(sizes[i], r.data.size());
        // Byte k of each payload is k % 251, so for example byte 251 is 0 and byte 300 is 49.
        for (size_t k = 0; k < r.data.size(); k++)
            ASSERT_EQ((char)(k % 251), r.data[k]) << k;
    }
    EXPECT_EQ(1u, log.Matching("CServerLinkUDP::RecData, YAR_RecvFrom return 0, m_socket[").size());
    EXPECT_EQ(1u, log.Matching("CServerLinkUDP::RecData, Datagram Too Long, iRecvLen[40000]").size());
}

// The thread of this process blocked in poll(2) with the given time-out, or 0.
pid_t ThreadPollingFor(int iTimeoutMs) {
    // Each thread of the process has a /proc/self/task/<tid>/syscall file. It starts with the
    // syscall number and then lists the arguments in hex. For poll the third argument is the
    // time-out.
    DIR *d = opendir("/proc/self/task");
    pid_t found = 0;
    // When the directory cannot be opened, the loop does not run and the result is 0.
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
        long number = -1;
        std::string fds, nfds, timeout;
        // The "." and ".." entries are skipped. The time-out is read as hex, so 1500 ms appears as
        // 0x5dc. The last matching thread wins.
        if (e->d_name[0] != '.' && (in >> number >> fds >> nfds >> timeout) && number == SYS_poll &&
            std::stol(timeout, nullptr, 16) == iTimeoutMs)
            found = (pid_t)std::atoi(e->d_name);
    }
    if (d)
        closedir(d);
    return found;
}

TEST_F(ServerLinkUDP, ReceiveTimeOutSetsTheWaitCadence) {
    Recorder rec;
    servicetest::LogCapture log;
    // No thread polls for 1500 ms yet, so the thread found later is the new link's receive thread.
    ASSERT_EQ(0, ThreadPollingFor(1500));
    // Before the receive thread's first wait: the n-th line cannot come before n whole waits,
    // however late the test sees it.
    const auto start = std::chrono::steady_clock::now();
    const int h = CreateUdp(&rec, "127.0.0.1", FreePort(SOCK_DGRAM), 1500);
    ASSERT_GE(h, 0);
    // The receive thread waits 1.5 s at a time.
    EXPECT_TRUE(servicetest::WaitFor([] { return ThreadPollingFor(1500) != 0; }, 10000));
    const std::string line = "CServerLinkUDP::RecData, YAR_Select Timeout, m_dwRecTimeOut[1500]";
    ASSERT_TRUE(servicetest::WaitFor([&] { return log.Matching(line).size() >= 1; }, 10000));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(servicetest::WaitFor([&] { return log.Matching(line).size() >= 2; }, 10000));
    const auto second = std::chrono::steady_clock::now();
    // Each wait is 1500 ms, and 1400 ms per wait leaves some slack for the timer. The first line
    // needs at least 1.4 s and the second at least 2.8 s.
    EXPECT_GE(first - start, std::chrono::milliseconds(1400));
    EXPECT_GE(second - start, std::chrono::milliseconds(2 * 1400));
}

// A socket of the test's own that the link sends to; what it received.
std::string SendAndReceive(int h, const char *pIP, int iFamily) {
    // Binds a socket of the test to pIP with port 0, so the kernel picks a port, and getsockname
    // reads that port back.
    int fd = socket(iFamily, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t n = iFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ss.ss_family = (sa_family_t)iFamily;
    inet_pton(iFamily, pIP,
              iFamily == AF_INET6 ? (void *)&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr
                                  : (void *)&reinterpret_cast<sockaddr_in *>(&ss)->sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&ss), n);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &n);
    const int iPort = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);  // same offset in both
    SERVER_LINK_SEND_PARAM s{};
    s.pPeerIP = pIP;
    s.wPeerPort = (WORD)iPort;
    s.pData = "reply";
    s.dwDataLen = 5;
    // The link sends the 5 bytes of "reply" to the test socket's own address and port.
    EXPECT_EQ(5, Morva_ServerLinkSendData(h, &s));
    char buf[16] = {0};
    pollfd p{fd, POLLIN, 0};
    std::string got;
    // Waits up to 3 s. If nothing arrives the result stays empty, and a failed recv is clamped to
    // 0 bytes.
    if (poll(&p, 1, 3000) == 1)
        got.assign(buf, (size_t)std::max<ssize_t>(0, recv(fd, buf, sizeof(buf), 0)));
    close(fd);
    return got;
}

TEST_F(ServerLinkUDP, SendsToIPv4AndIPv6Texts) {
    Recorder rec;
    // Port 0 lets each link bind a port the system chooses.
    const int h4 = CreateUdp(&rec, "127.0.0.1", 0);
    const int h6 = CreateUdp(&rec, "::1", 0);
    ASSERT_GE(h4, 0);
    ASSERT_GE(h6, 0);
    EXPECT_EQ("reply", SendAndReceive(h4, "127.0.0.1", AF_INET));
    EXPECT_EQ("reply", SendAndReceive(h6, "::1", AF_INET6));
    SERVER_LINK_SEND_PARAM s{};
    s.pPeerIP = "::1";
    s.wPeerPort = 9;
    s.pData = "x";
    s.dwDataLen = 1;
    EXPECT_LT(Morva_ServerLinkSendData(h4, &s), 0);  // an IPv6 destination on an IPv4 socket
    EXPECT_EQ(8, LastError());
}

// 1024 and more is a size, 1 to 1023 multiplies the size read back, 0 keeps it: each exactly.
TEST_F(ServerLinkUDP, BufferSizesFollowTheMultiplierRule) {
    Recorder rec;
    const int h = CreateUdp(&rec, "127.0.0.1", FreePort(SOCK_DGRAM));
    ASSERT_GE(h, 0);
    auto *pLink = dynamic_cast<CServerLinkBase *>(GetServerLinkMgr()->GetMember(h));
    ASSERT_NE(nullptr, pLink);
    const int s = YAR_CreateSocket(YAR_AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(s, 0);
    // Gives the expected read-back size. For example, with 212992 bytes now, a value of 3 gives
    // 638976, 0 keeps 212992 and 8192 gives exactly 8192.
    auto scaled = [](DWORD dwValue, int iNow) {
        return dwValue >= 1024 ? (int)dwValue : dwValue ? iNow * (int)dwValue : iNow;
    };
    const struct {
        DWORD dwSnd, dwRcv;
    } cases[] = {{8192, 16384}, {3, 2}, {0, 0}, {1, 4}};
    for (const auto &c : cases) {
        int iSnd = 0, iRcv = 0;
        // The current sizes are read before each case because the earlier cases have changed them.
        ASSERT_EQ(0, YAR_GetBuffSize(s, &iSnd, &iRcv));
        ASSERT_EQ(1, pLink->SetBuffSize(s, c.dwSnd, c.dwRcv));
        int iSndAfter = 0, iRcvAfter = 0;
        ASSERT_EQ(0, YAR_GetBuffSize(s, &iSndAfter, &iRcvAfter));
        EXPECT_EQ(scaled(c.dwSnd, iSnd), iSndAfter) << c.dwSnd;
        EXPECT_EQ(scaled(c.dwRcv, iRcv), iRcvAfter) << c.dwRcv;
    }
    YAR_CloseSocket(s, 0);
}

TEST_F(ServerLinkUDP, BusyPortAndAddresses) {
    Recorder rec;
    const int iPort = FreePort(SOCK_DGRAM);
    ASSERT_GE(CreateUdp(&rec, "", iPort), 0);  // the wildcard: a loopback sender reaches it
    PyClient client({"udp-send", "127.0.0.1", std::to_string(iPort), "3"});
    EXPECT_EQ("SENT", client.Line());
    ASSERT_TRUE(rec.WaitCount(SERVER_LINK_MSG_NEW, 1));
    // The log is captured only from here, so it counts the bind failure of the second link alone.
    servicetest::LogCapture log;
    EXPECT_EQ(-1, CreateUdp(&rec, "127.0.0.1", iPort));
    EXPECT_EQ(72, LastError());
    EXPECT_EQ(1u, log.Matching("CServerLinkUDP::OpenLink, YAR_Bind socket[").size());
}

// An IPv6 link carries IPv6 alone: an IPv4 and an IPv6 wildcard link open on one port side by
// side, and each gets the datagrams of its own family.
TEST_F(ServerLinkUDP, IPv4AndIPv6WildcardLinksShareAPort) {
    Recorder rec;
    int iPort = 0;
    // The lambda keeps the last port the helper tried in iPort, and the sends below go to that
    // port.
    const auto [h4, h6] = OpenWildcardPair(
        SOCK_DGRAM, [&](const char *pIP, int iTried) {
            iPort = iTried;
            return CreateUdp(&rec, pIP, iTried);
        },
        Morva_DestroyServerLink);
    ASSERT_GE(h6, 0) << "error " << LastError();
    SendDatagram(iPort, "four");
    // An IPv6 socket sends "six" to ::1 on the same port, so the IPv6 link should be the only one
    // that receives it.
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(uint16_t(iPort));
    ASSERT_EQ(3, sendto(fd, "six", 3, 0, reinterpret_cast<sockaddr *>(&a), sizeof a));
    close(fd);
    ASSERT_TRUE(rec.WaitCount(SERVER_LINK_MSG_NEW, 2));
    // Each record's link decides which payload and peer text it must carry.
    for (const Record &r : rec.Records()) {
        EXPECT_EQ(r.iLink == h4 ? "four" : "six", r.data);
        EXPECT_EQ(r.iLink == h4 ? "127.0.0.1" : "::1", r.peer);
    }
}

TEST_F(ServerLinkUDP, StopWhileFlooded) {
    // Five rounds, each with a fresh recorder, port and flood, so a stop that only fails sometimes
    // has more chances to show.
    for (int round = 0; round < 5; round++) {
        Recorder rec;
        const int iPort = FreePort(SOCK_DGRAM);
        SERVER_LINK_COND c = MakeCond(SERVER_LINK_PRO_UDP, "127.0.0.1", (WORD)iPort, &rec);
        const int h = rec.Create(&c);
        ASSERT_GE(h, 0);
        PyClient flood({"udp-flood", "127.0.0.1", std::to_string(iPort)});
        ASSERT_EQ("FLOOD", flood.Line());
        // Waiting for 100 records makes sure the destroy below happens while datagrams are still
        // pouring in.
        ASSERT_TRUE(rec.WaitCount(SERVER_LINK_MSG_NEW, 100));
        servicetest::LogCapture log;
        ASSERT_EQ(1, Morva_DestroyServerLink(h));
        EXPECT_EQ(0u, log.Matching("YAR_RecvFrom Failed").size());
        EXPECT_EQ(0u, log.Matching("YAR_Select Failed").size());
        // Exactly one exit line means the receive thread ended once and cleanly, without a failed
        // receive or select.
        EXPECT_EQ(1u, log.Matching("CServerLinkUDP::RecData, Exit").size());
    }
}

TEST_F(ServerLinkUDP, StoppedLinkKeepsItsSocketNumberUntilItsThreadEnds) {
    // The helper gets a factory that makes a UDP link on loopback at the port it chooses.
    StopWhileTheCallbackHoldsTheThread([](Recorder *pRec, int iPort) { return CreateUdp(pRec, "127.0.0.1", iPort); });
}

}  // namespace
