// The endpoints against the independent Python peer (tests/peers/rudp_peer.py), both ways:
// version negotiation, every size class, the INIT rate limit, a repeated INIT after a lost
// INIT-ACK, a new attempt from the same address, FIN and HEART; and the client against the
// peer's server at every version.
#include <string>
#include <vector>

#include "link_test_util.h"
#include "support/shell.h"
#include "transport/vrudp/VRUDPClock.h"
#include "vrudp_test_util.h"

using namespace vrudptest;

namespace {

std::vector<std::string> PeerCommand(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"python3", RUDP_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class PeerClientTest : public servicetest::InitedTest, public testing::WithParamInterface<const char *> {};

TEST_P(PeerClientTest, AgainstServerEndpoint) {
    Server srv;
    ASSERT_TRUE(srv.Start(true));
    // The rate window is 200 ms of the transports' clock: held still, the burst stays inside it
    // however slowly this build runs.
    bool bHold = std::string(GetParam()) == "rate";
    VRUDP_HoldTickForTest(bHold);
    const zeva::test::CmdResult peer =
        zeva::test::Run(PeerCommand({"client", "--port", std::to_string(srv.wPort), "--case", GetParam()}));
    EXPECT_EQ(peer.status, 0) << peer.out;
    VRUDP_HoldTickForTest(false);
    if (std::string(GetParam()) == "new_code") {
        // The replaced connection was reported closed to the user.
        int iOld = std::stoi(peer.out);
        ASSERT_TRUE(servicetest::WaitFor([&] { return srv.col.Count(VRUDP_MSG_CLOSE) == 1; }, 2000));
        for (const auto &e : srv.col.Events())
            if (e.iKind == VRUDP_MSG_CLOSE) {
                EXPECT_EQ(e.iHandle, iOld);
                EXPECT_EQ(e.iReliable, 1);
            }
    }
    COM_VRUDP_Close(srv.iHandle);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerClientTest,
                         testing::Values("versions", "sizes", "rate", "repeat_init", "new_code", "fin", "heart"));

class PeerServerTest : public servicetest::InitedTest, public testing::WithParamInterface<int> {};

TEST_P(PeerServerTest, ClientEndpointAgainstPeerServer) {
    linktest::Process peer(PeerCommand({"server", "--version", std::to_string(GetParam())}));
    const std::string line = peer.ReadLine(10000);
    ASSERT_FALSE(line.empty());
    int c = Connect(uint16_t(std::stoi(line)));
    ASSERT_GE(c, 0);
    Collector got;
    ASSERT_EQ(COM_VRUDP_SetRecvFun(c, Collector::Callback, &got), 1);
    const int sizes[] = {1, 1438, 1439, 2876, 2877, 128 * 1438};
    for (int n : sizes) {
        auto msg = Pattern(size_t(n), uint8_t(n));
        ASSERT_EQ(COM_VRUDP_SendTo(c, msg.data(), n, nullptr, 5000), n);
    }
    ASSERT_TRUE(got.WaitCount(std::size(sizes), 20000));
    auto ev = got.Events();
    for (size_t i = 0; i < std::size(sizes); i++)
        EXPECT_EQ(ev[i].data, Pattern(size_t(sizes[i]), uint8_t(sizes[i])));
    EXPECT_EQ(COM_VRUDP_CloseConnect(c), 1);
    EXPECT_EQ(peer.Wait(), 0) << "the peer saw every head of its version and the FIN";
    COM_VRUDP_Close(c);
}

INSTANTIATE_TEST_SUITE_P(Versions, PeerServerTest, testing::Values(0, 1, 2));

}  // namespace
