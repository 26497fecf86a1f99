/*
 * Frames single lines over a Unix stream socket. Reads take one byte per recv, so nothing of the
 * next line is consumed, and a stop descriptor can interrupt them through poll. Writes loop over
 * partial sends. Channels are made close-on-exec, and the helper side takes its socket over from
 * standard input and output.
 */
#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace appinstaller::roothelper {

namespace {

// Waits until fd is readable: false when stop is readable first, or on an error.
bool WaitReadable(int fd, int stop)
{
    for (;;) {
        pollfd waiting[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = poll(waiting, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The timeout is infinite. When fd and stop are ready together, or stop reports an error
        // or hangup, stop wins. A hangup on fd alone returns true, and the following recv then
        // sees the end.
        return ready > 0 && waiting[1].revents == 0;
    }
}

}  // namespace

// Byte by byte: the two sides take turns, so nothing is ever read ahead of its line.
std::optional<QByteArray> ReadLine(int fd, int stop)
{
    QByteArray line;
    for (;;) {
        if (stop >= 0 && !WaitReadable(fd, stop))
            return std::nullopt;
        char c = 0;
        const ssize_t got = recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        // With kLineLimit 64, a 64-byte line followed by '\n' is returned, but a 65th byte without
        // an end ends the conversation.
        if (line.size() == kLineLimit)
            return std::nullopt;
        line.append(c);
    }
}

bool WriteLine(int fd, const QByteArray& line)
{
    const QByteArray data = line + '\n';
    qsizetype sent = 0;
    while (sent < data.size()) {
        // A vanished peer gives an error here instead of SIGPIPE. A partial send advances sent and
        // the rest is retried.
        const ssize_t put = send(fd, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        sent += put;
    }
    return true;
}

std::pair<rootsafe::UniqueFd, rootsafe::UniqueFd> NewChannel()
{
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    return {rootsafe::UniqueFd(ends[0]), rootsafe::UniqueFd(ends[1])};
}

rootsafe::UniqueFd TakeStandardChannel()
{
    struct stat in {}, out {};
    // Standard input and output must be one socket: the same device and inode, not merely two
    // sockets.
    if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDOUT_FILENO, &out) != 0 || !S_ISSOCK(in.st_mode) ||
        in.st_dev != out.st_dev || in.st_ino != out.st_ino)
        return {};
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return {};
    // The minimum of 3 keeps the copy off descriptors 0 to 2, which are overwritten with /dev/null
    // next.
    rootsafe::UniqueFd channel(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    const rootsafe::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!channel.Valid() || !devNull.Valid() || dup2(devNull.Get(), STDIN_FILENO) < 0 ||
        dup2(devNull.Get(), STDOUT_FILENO) < 0)
        return {};
    return channel;
}

}  // namespace appinstaller::roothelper
