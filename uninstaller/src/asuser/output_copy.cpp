#include "output_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace appinstaller {

namespace {

using rootsafe::UniqueFd;

// The length of the character a byte starts; 0 for a byte that starts none.
int CharacterLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether byte may follow the first `have` bytes of a character that lead starts. The limits on the
// second byte leave out overlong forms, surrogates and code points past U+10FFFF.
bool Continues(unsigned char lead, int have, unsigned char byte)
{
    if (have == 1) {
        switch (lead) {
        case 0xE0:
            return byte >= 0xA0 && byte <= 0xBF;
        case 0xED:
            return byte >= 0x80 && byte <= 0x9F;
        case 0xF0:
            return byte >= 0x90 && byte <= 0xBF;
        case 0xF4:
            return byte >= 0x80 && byte <= 0x8F;
        default:
            break;
        }
    }
    return byte >= 0x80 && byte <= 0xBF;
}

// U+0080 to U+009F: a terminal may take U+009B as the start of a control sequence.
bool IsC1Control(const unsigned char* character, int length)
{
    return length == 2 && character[0] == 0xC2 && character[1] < 0xA0;
}

}  // namespace

OutputCopy::OutputCopy(int to) : m_to(to)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    m_from = UniqueFd(ends[0]);
    m_childEnd = UniqueFd(ends[1]);
    m_stop = UniqueFd(eventfd(0, EFD_CLOEXEC));
    if (!m_stop.Valid())
        return;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
}

OutputCopy::~OutputCopy()
{
    if (!m_thread.joinable())
        return;
    const std::uint64_t stop = 1;
    while (write(m_stop.Get(), &stop, sizeof stop) < 0 && errno == EINTR) {
    }
    m_thread.join();
}

void OutputCopy::Run()
{
    // A write to a pipe nobody reads raises SIGPIPE on the writing thread: held here, it is dropped
    // with the thread, and the write fails instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
        pollfd waiting[2] = {{m_from.Get(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waiting[1].revents != 0) {
            // What the pipe holds now; what a process the child left behind writes later stays
            // unread.
            int queued = 0;
            ioctl(m_from.Get(), FIONREAD, &queued);
            while (queued > 0) {
                const ssize_t got = CopyRead(static_cast<std::size_t>(queued));
                if (got <= 0)
                    return;
                queued -= static_cast<int>(got);
            }
            return;
        }
        if (CopyRead(SIZE_MAX) <= 0)
            return;
    }
}

ssize_t OutputCopy::CopyRead(std::size_t most)
{
    char buffer[4096];
    ssize_t got;
    do {
        got = read(m_from.Get(), buffer, std::min(most, sizeof buffer));
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        Pass(buffer, static_cast<std::size_t>(got));
    return got;
}

void OutputCopy::Pass(const char* data, std::size_t size)
{
    std::string text;
    text.reserve(size + sizeof m_partial);
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (m_need > 0) {
            if (Continues(static_cast<unsigned char>(m_partial[0]), m_have, byte)) {
                m_partial[m_have++] = static_cast<char>(byte);
                if (m_have == m_need) {
                    if (!IsC1Control(reinterpret_cast<const unsigned char*>(m_partial), m_need))
                        text.append(m_partial, static_cast<std::size_t>(m_need));
                    m_need = 0;
                }
                continue;
            }
            // Malformed: the character is dropped, and this byte taken on its own.
            m_need = 0;
        }
        if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            text += static_cast<char>(byte);
        } else if (const int length = CharacterLength(byte)) {
            m_partial[0] = static_cast<char>(byte);
            m_have = 1;
            m_need = length;
        }
    }
    Write(text.data(), text.size());
}

void OutputCopy::Write(const char* data, std::size_t size)
{
    const bool cut = size > kCopyLimit - m_written;
    if (cut) {
        // At the start of a character, and nothing after it.
        size = kCopyLimit - m_written;
        while (size > 0 && (static_cast<unsigned char>(data[size]) & 0xC0) == 0x80)
            --size;
    }
    while (size > 0) {
        const ssize_t put = write(m_to, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            m_written = kCopyLimit;
            return;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        m_written += static_cast<std::size_t>(put);
    }
    if (cut)
        m_written = kCopyLimit;
}

}  // namespace appinstaller
