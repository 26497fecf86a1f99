// The local relay group as another program on the host hears it.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sdktest {

// A receiver of the local relay group, with room for a burst.
inline int RelayListener() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, off = 0, big = 32 << 20;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(47020);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr("239.255.255.251");
    mreq.imr_ifindex = int(if_nametoindex("lo"));
    EXPECT_EQ(0, setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq));
    return s;
}

// The service hears its own inquiries on 37020 and relays them as it relays everything heard
// there; tests that wait for other relays pass over them.
inline bool OwnInquiry(const std::string &datagram) {
    return datagram.rfind("<?xml", 0) == 0 && datagram.find("<Types>inquiry</Types>") != std::string::npos;
}

// The next relay that is not one of the service's own inquiries; false when none came within
// `timeoutMs`, however many inquiries came meanwhile. An empty datagram is a relay too.
inline bool NextRelay(int s, int timeoutMs, std::string *pDatagram) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{s, POLLIN, 0};
    std::vector<char> buf(65536);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0 || poll(&p, 1, int(left)) != 1)
            return false;
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n < 0)
            return false;
        pDatagram->assign(buf.data(), size_t(n));
        if (!OwnInquiry(*pDatagram))
            return true;
    }
}

}  // namespace sdktest
