// Multicast membership across namespaces: a host joined to two peers by veth pairs.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "netns/netns_lab.h"
#include "yar/yar_asyncio.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"

namespace {

constexpr uint16_t kPort = 37020;

struct Family {
    int code;
    const char *group;
    const char *host[2];  // the host's address towards peer 1 and peer 2
    const char *peer[2];
    const char *cidr;     // prefix length suffix
};

const Family kFamilies[] = {
    {YAR_AF_INET, "239.255.255.250", {"10.61.1.1", "10.61.2.1"}, {"10.61.1.2", "10.61.2.2"}, "/24"},
    {YAR_AF_INET6, "ff15::7", {"fd61:1::1", "fd61:2::1"}, {"fd61:1::2", "fd61:2::2"}, "/64"},
};

YAR_ADDR_T Addr(int family, const char *text, uint16_t port) {
    YAR_ADDR_T a;
    EXPECT_EQ(0, YAR_MakeAddrByString(family, text, port, &a)) << text;
    return a;
}

// A receiver as a multicast socket is built on Linux: the wildcard address and the port, then
// the group joined on the interface of a local address.
int JoinedSocket(const Family &f, const char *local) {
    int s = YAR_CreateSocket(f.code, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(s, 0);
    EXPECT_EQ(0, YAR_SetReuseAddr(s, 1));
    YAR_ADDR_T any = Addr(f.code, nullptr, kPort);
    EXPECT_EQ(0, YAR_Bind(s, &any));
    YAR_ADDR_T l = Addr(f.code, local, kPort), g = Addr(f.code, f.group, kPort);
    EXPECT_EQ(0, YAR_JoinMultiCastGroup(s, &l, &g)) << YAR_GetSystemLastError();
    // Our own sends would loop back to us; only the other side's datagrams count here.
    int off = 0;
    if (f.code == YAR_AF_INET)
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    else
        YAR_SetMultiCastLoop6(s, off);
    return s;
}

void SendGroup(const Family &f, int s, const std::string &text) {
    YAR_ADDR_T g = Addr(f.code, f.group, kPort);
    EXPECT_EQ(int(text.size()), YAR_SendTo(s, text.data(), int(text.size()), &g))
        << text << ": " << YAR_GetSystemLastError();
}

std::string Receive(int s, uint32_t timeoutMs) {
    char buf[64];
    int n = YAR_RecvWithTimeOut(s, buf, sizeof buf, timeoutMs);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Everything that arrives until the socket stays quiet for 300 ms.
std::multiset<std::string> ReceiveAll(int s) {
    std::multiset<std::string> got;
    for (std::string m = Receive(s, 1000); !m.empty(); m = Receive(s, 300))
        got.insert(m);
    return got;
}

class Multicast : public ::testing::TestWithParam<Family> {};

TEST_P(Multicast, JoinsPerInterfaceAndSendsThroughIt) {
    const Family &f = GetParam();
    ZEVA_NETNS_LAB(lab);
    std::string host = lab.Add("mchost"), peer[2] = {lab.Add("mcpeer1"), lab.Add("mcpeer2")};
    for (int i = 0; i < 2; ++i)
        lab.Veth(host, "h" + std::to_string(i + 1), f.host[i] + std::string(f.cidr), peer[i], "p0",
                 f.peer[i] + std::string(f.cidr));

    int hostRx[2], peerSock[2];
    {
        zeva::test::EnterNetns in(host);
        ZEVA_REQUIRE_NETNS();
        for (int i = 0; i < 2; ++i)
            hostRx[i] = JoinedSocket(f, f.host[i]);
    }
    for (int i = 0; i < 2; ++i) {
        zeva::test::EnterNetns in(peer[i]);
        ZEVA_REQUIRE_NETNS();
        peerSock[i] = JoinedSocket(f, f.peer[i]);
    }

    // The kernel's own view of the memberships: one per interface.
    for (int i = 0; i < 2; ++i) {
        std::string maddr = lab.Ip(host, "maddr show dev h" + std::to_string(i + 1)).out;
        EXPECT_NE(std::string::npos, maddr.find(f.group)) << maddr;
    }

    // Each host socket hears only the peer behind its own interface.
    SendGroup(f, peerSock[0], "from peer 1");
    SendGroup(f, peerSock[1], "from peer 2");
    using Set = std::multiset<std::string>;
    EXPECT_EQ(Set{"from peer 1"}, ReceiveAll(hostRx[0]));
    EXPECT_EQ(Set{"from peer 2"}, ReceiveAll(hostRx[1]));

    // Sends leave through the interface of the joined address.
    SendGroup(f, hostRx[1], "to peer 2");
    EXPECT_EQ("to peer 2", Receive(peerSock[1], 2000));
    EXPECT_EQ("", Receive(peerSock[0], 200));

    // After leaving, nothing of the group arrives there any more.
    {
        zeva::test::EnterNetns in(host);
        YAR_ADDR_T l = Addr(f.code, f.host[0], kPort), g = Addr(f.code, f.group, kPort);
        EXPECT_EQ(0, YAR_LeaveMultiCastGroup(hostRx[0], &l, &g));
        EXPECT_EQ(-1, YAR_LeaveMultiCastGroup(hostRx[0], &l, &g));
    }
    EXPECT_EQ(std::string::npos, lab.Ip(host, "maddr show dev h1").out.find(f.group));
    SendGroup(f, peerSock[0], "again");
    EXPECT_EQ("", Receive(hostRx[0], 300));

    for (int i = 0; i < 2; ++i) {
        YAR_CloseSocket(hostRx[i], 1);
        YAR_CloseSocket(peerSock[i], 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Multicast, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return info.param.code == YAR_AF_INET ? "IPv4" : "IPv6"; });

// One asynchronous receive of the test's queue, waited for.
class AsyncReceive {
public:
    AsyncReceive() {
        EXPECT_EQ(0, YAR_AsyncIO_Init());
        queue_ = YAR_AsyncIO_CreateQueueEx_New(1);
        EXPECT_NE(nullptr, queue_);
    }
    ~AsyncReceive() { YAR_AsyncIO_DestroyQueueEx(queue_); }
    AsyncReceive(const AsyncReceive &) = delete;
    AsyncReceive &operator=(const AsyncReceive &) = delete;

    // The datagram, or "error N" for a failed completion; "" when none came.
    std::string Receive(int s, YAR_ADDR_T *from) {
        EXPECT_EQ(0, YAR_AsyncIO_BindIOHandleToQueueEx(s, queue_));
        char buf[64];
        done_ = false;
        int posted = from ? YAR_AsyncIO_RecvFromEx(s, buf, sizeof buf, this, from, Routine)
                          : YAR_AsyncIO_RecvEx(s, buf, sizeof buf, this, Routine);
        EXPECT_EQ(0, posted);
        std::unique_lock<std::mutex> guard(lock_);
        if (posted != 0 || !cond_.wait_for(guard, std::chrono::seconds(5), [&] { return done_; }))
            return "";
        return error_ ? "error " + std::to_string(error_) : std::string(buf, size_t(bytes_));
    }

private:
    static int32_t Routine(int32_t error, int32_t bytes, void *user) {
        auto *self = static_cast<AsyncReceive *>(user);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->error_ = error;
        self->bytes_ = bytes;
        self->done_ = true;
        self->cond_.notify_all();
        return 0;
    }

    YAR_IOQUEUE queue_ = nullptr;
    std::mutex lock_;
    std::condition_variable cond_;
    bool done_ = false;
    int32_t error_ = 0, bytes_ = 0;
};

// A socket joined on one interface takes the group only from that interface, through every
// receive of the runtime: the datagram of the other interface, queued first, is never seen. A
// witness joined on both interfaces hears both, so both are queued before the receive.
TEST(MulticastIPv6, EveryReceiveTakesTheGroupOnlyFromTheInterfaceJoinedOn) {
    const Family &f = kFamilies[1];
    ZEVA_NETNS_LAB(lab);
    std::string host = lab.Add("mchost"), peer[2] = {lab.Add("mcpeer1"), lab.Add("mcpeer2")};
    for (int i = 0; i < 2; ++i)
        lab.Veth(host, "h" + std::to_string(i + 1), f.host[i] + std::string(f.cidr), peer[i], "p0",
                 f.peer[i] + std::string(f.cidr));
    int peerSock[2];
    for (int i = 0; i < 2; ++i) {
        zeva::test::EnterNetns in(peer[i]);
        ZEVA_REQUIRE_NETNS();
        peerSock[i] = JoinedSocket(f, f.peer[i]);
    }
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    int witness = JoinedSocket(f, f.host[0]);
    YAR_ADDR_T second = Addr(f.code, f.host[1], kPort), group = Addr(f.code, f.group, kPort);
    ASSERT_EQ(0, YAR_JoinMultiCastGroup(witness, &second, &group));

    AsyncReceive async;
    char buf[64];
    YAR_ADDR_T from{};
    const struct {
        const char *name;
        std::function<std::string(int)> receive;
    } cases[] = {
        {"YAR_Recv", [&](int s) { int n = YAR_Recv(s, buf, sizeof buf); return std::string(buf, size_t(std::max(n, 0))); }},
        {"YAR_RecvFrom", [&](int s) { int n = YAR_RecvFrom(s, buf, sizeof buf, &from); return std::string(buf, size_t(std::max(n, 0))); }},
        {"YAR_RecvWithTimeOut", [&](int s) { return Receive(s, 5000); }},
        {"YAR_AsyncIO_RecvEx", [&](int s) { return async.Receive(s, nullptr); }},
        {"YAR_AsyncIO_RecvFromEx", [&](int s) { return async.Receive(s, &from); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rx = JoinedSocket(f, f.host[0]);
        SendGroup(f, peerSock[1], "from peer 2");
        SendGroup(f, peerSock[0], "from peer 1");
        EXPECT_EQ((std::multiset<std::string>{"from peer 1", "from peer 2"}),
                  (std::multiset<std::string>{Receive(witness, 5000), Receive(witness, 5000)}));
        from = YAR_ADDR_T{};
        EXPECT_EQ("from peer 1", c.receive(rx));
        if (from.family) {
            EXPECT_STREQ(f.peer[0], YAR_GetAddrString(&from));
        }
        YAR_CloseSocket(rx, 1);
    }

    // Left on the first interface and joined on the second, the socket hears only the second.
    int rx = JoinedSocket(f, f.host[0]);
    YAR_ADDR_T first = Addr(f.code, f.host[0], kPort);
    ASSERT_EQ(0, YAR_LeaveMultiCastGroup(rx, &first, &group));
    ASSERT_EQ(0, YAR_JoinMultiCastGroup(rx, &second, &group));
    SendGroup(f, peerSock[0], "from peer 1");
    SendGroup(f, peerSock[1], "from peer 2");
    EXPECT_EQ("from peer 2", Receive(rx, 5000));
    EXPECT_EQ("", Receive(rx, 300));

    for (int s : {rx, witness, peerSock[0], peerSock[1]})
        YAR_CloseSocket(s, 1);
}

TEST(MulticastArgs, RefusesNullAndOtherFamilies) {
    int s = YAR_CreateSocket(YAR_AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    YAR_ADDR_T l = Addr(YAR_AF_INET, "127.0.0.1", 1), g = l;
    EXPECT_EQ(-1, YAR_JoinMultiCastGroup(s, nullptr, &g));
    EXPECT_EQ(-1, YAR_JoinMultiCastGroup(s, &l, nullptr));
    g.family = 7;
    EXPECT_EQ(-1, YAR_JoinMultiCastGroup(s, &l, &g));
    YAR_CloseSocket(s, 0);
}

}  // namespace
