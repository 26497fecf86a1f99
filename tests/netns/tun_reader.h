// A tun device held open, as the program that reads it holds it: only then has the device a link
// (IFF_RUNNING). Attached in the calling thread's namespace, which must be the device's.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zeva::test {

class TunReader {
public:
    explicit TunReader(const std::string &name) {
        fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq req = Request(name);
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (fd_ < 0 || ioctl(fd_, TUNSETIFF, &req) != 0) {
            ADD_FAILURE() << "cannot open tun device " << name << ": " << std::strerror(errno);
            return;
        }
        // The kernel reports the link a moment after the device is opened.
        for (int i = 0; i < 150 && !Running(name); ++i)
            usleep(20000);
        EXPECT_TRUE(Running(name)) << name << " has no link";
    }
    ~TunReader() {
        if (fd_ >= 0)
            close(fd_);
    }
    TunReader(const TunReader &) = delete;
    TunReader &operator=(const TunReader &) = delete;

private:
    static ifreq Request(const std::string &name) {
        ifreq req{};
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
        return req;
    }
    static bool Running(const std::string &name) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req = Request(name);
        bool running = s >= 0 && ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING);
        if (s >= 0)
            close(s);
        return running;
    }

    int fd_ = -1;
};

}  // namespace zeva::test
