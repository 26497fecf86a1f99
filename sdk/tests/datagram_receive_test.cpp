// Datagrams taken from a socket on loopback: a batch holds what is queued whole and in order, and
// a datagram longer than the buffer, or an empty one, is dropped at once, never handed on (cut),
// whether it comes first or behind others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/io/DatagramBatch.h"
#include "module/io/IOUDP.h"
#include "sdk_netns_util.h"
#include "yar/yar_socket.h"

using namespace ZEVA;

namespace {

// A UDP socket bound to an ephemeral loopback port, and its address.
struct LoopbackSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};

    LoopbackSocket() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len));
    }
    ~LoopbackSocket() { close(fd); }
    void SendTo(const sockaddr_in &to, const std::string &data) const {
        ASSERT_EQ(ssize_t(data.size()),
                  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
    }
};

// The times the calling thread gave up the processor of its own accord (a sleep, a blocking call).
long VoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(DatagramBatch, LongerThanASlotOrEmptyIsDroppedAndTheRestMoveUp) {
    const uint32_t slot = 64;
    LoopbackSocket rx, tx;
    CDatagramBatch batch(slot);
    ASSERT_TRUE(batch.Valid());
    const std::string first = "first";
    first.copy(batch.Data(0), first.size());
    batch.SetFirst(uint32_t(first.size()));
    const std::string fits(slot, 'F'), over(slot + 1, 'L');
    for (const std::string &d : {std::string("a"), over, fits, std::string(300, 'M'), std::string(), over,
                                 std::string("z")})
        tx.SendTo(rx.addr, d);

    const std::vector<std::string> expected = {first, "a", fits, "z"};
    // Loopback delivers at once, or a moment later under load: take until all have come.
    EXPECT_TRUE(sdktest::WaitFor([&] {
        batch.TakeQueued(rx.fd);
        return batch.Count() >= expected.size();
    }));
    std::vector<std::string> taken;
    for (uint32_t i = 0; i < batch.Count(); ++i)
        taken.emplace_back(batch.Datagram(i).pData, batch.Datagram(i).dwLen);
    EXPECT_EQ(expected, taken);
}

// The first datagram, which a receive waits for: one longer than the buffer, or an empty one,
// gives that receive nothing, and the next one comes whole.
TEST(UdpReceive, LongerThanTheBufferOrEmptyGivesNothingAndTheNextComesWhole) {
    LoopbackSocket peer;
    CIOUDP io;
    ASSERT_EQ(1, io.Init(0, 0));
    YAR_ADDR_T to;
    ASSERT_EQ(0, YAR_MakeAddrByString(YAR_AF_INET, "127.0.0.1", ntohs(peer.addr.sin_port), &to));
    ASSERT_EQ(1, io.SendData("hi", 2, &to));  // binds the socket's port
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char hi[8];
    ASSERT_EQ(2, recvfrom(peer.fd, hi, sizeof hi, 0, reinterpret_cast<sockaddr *>(&from), &len));
    std::vector<char> buf(10239);
    for (const std::string &dropped : {std::string(11000, 'L'), std::string()}) {
        SCOPED_TRACE(dropped.size());
        peer.SendTo(from, dropped);
        peer.SendTo(from, "next");
        uint32_t got = 0;
        EXPECT_EQ(0, io.RecvData(buf.data(), uint32_t(buf.size()), &got));
        ASSERT_EQ(1, io.RecvData(buf.data(), uint32_t(buf.size()), &got));
        EXPECT_EQ("next", std::string(buf.data(), got));
    }
    // Nor does an empty one make the receive wait: with the datagrams queued, ten empty ones and
    // the next are taken without the thread giving up the processor once (a 10-ms wait after
    // each would, ten times).
    for (int i = 0; i < 10; ++i)
        peer.SendTo(from, "");
    peer.SendTo(from, "next");
    long waitsBefore = VoluntarySwitches();
    uint32_t got = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(0, io.RecvData(buf.data(), uint32_t(buf.size()), &got));
    ASSERT_EQ(1, io.RecvData(buf.data(), uint32_t(buf.size()), &got));
    EXPECT_LT(VoluntarySwitches() - waitsBefore, 5);
    EXPECT_EQ("next", std::string(buf.data(), got));
}

}  // namespace
