// What a window started as another user writes on its standard error reaches root's only as text that
// cannot steer a terminal, only so much of it, and only until the window has ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asuser/output_copy.h"
#include "asuser/run_as_user.h"
#include "rootsafe/unique_fd.h"
#include "support/need.h"
#include "wait_child.h"

namespace appinstaller {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using rootsafe::UniqueFd;

// Root's standard error, as a file the copy writes and the test reads back.
UniqueFd NewDestination()
{
    return UniqueFd(memfd_create("root-stderr", MFD_CLOEXEC));
}

std::string Contents(int fd)
{
    std::string all;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0)
            return all;
        all.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

// Waits until the destination holds `expected`; what it held at the end of the wait.
std::string WaitFor(int fd, const std::string& expected)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string now = Contents(fd);
    while (now != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        now = Contents(fd);
    }
    return now;
}

// Writes everything, failing the test if the pipe stays full for long (nobody reads it).
void WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, 30000) != 1) {
            ADD_FAILURE() << "the pipe stayed full with " << data.size() - done << " bytes unwritten";
            return;
        }
        const ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        ASSERT_GT(put, 0) << std::strerror(errno);
        done += static_cast<size_t>(put);
    }
}

// A copy to `to` and a write end of its pipe, as a child holds it (non-blocking, so that a copy
// that stops reading shows as a failure rather than a hang).
struct Copy {
    explicit Copy(int to) : copy(to), input(fcntl(copy.ChildEnd(), F_DUPFD_CLOEXEC, 3))
    {
        copy.CloseChildEnd();
        fcntl(input.Get(), F_SETFL, O_NONBLOCK);
    }
    OutputCopy copy;
    UniqueFd input;
};

TEST(OutputCopy, PassesOnlyPrintableTextAndLineEnds)
{
    struct Case {
        const char* what;
        std::string written;
        std::string passed;
    };
    const Case cases[] = {
        {"plain lines", "uninstall: a warning\nand another\n", "uninstall: a warning\nand another\n"},
        {"escape sequences", "\x1b]0;owned\x07\x1b[2J\x1b[31mred\x1b[0m\n", "]0;owned[2J[31mred[0m\n"},
        {"other control characters", "a\rb\tc\bd\x7f"s + '\0' + "e\x0c\x1a\n", "abcde\n"},
        {"UTF-8 text", "Schreibtisch: Gr\xc3\xb6\xc3\x9f" "e \xe2\x80\x94 \xe2\x9c\x93 \xf0\x9f\x98\x80\n",
         "Schreibtisch: Gr\xc3\xb6\xc3\x9f" "e \xe2\x80\x94 \xe2\x9c\x93 \xf0\x9f\x98\x80\n"},
        // U+009B is a terminal's one-character control sequence introducer; U+00A0 is printable.
        {"C1 controls", "\xc2\x9b" "31mX\xc2\x85Y\xc2\xa0Z\n", "31mXY\xc2\xa0Z\n"},
        {"malformed UTF-8", "\xff\xfe\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82ok\n", "ok\n"},
        {"a character cut at the end", "end\xe2\x9c", "end"},
    };
    for (const Case& c : cases) {
        const UniqueFd to = NewDestination();
        {
            Copy copy(to.Get());
            ASSERT_TRUE(copy.copy.Valid());
            WriteAll(copy.input.Get(), c.written);
        }
        EXPECT_EQ(Contents(to.Get()), c.passed) << c.what;
    }
}

TEST(OutputCopy, JoinsACharacterCutBetweenReads)
{
    struct Case {
        const char* what;
        std::string first, second;
        std::string passed;
    };
    const Case cases[] = {
        {"whole", "x\xc3", "\xa4!\n", "x\xc3\xa4!\n"},
        {"malformed", "y\xe2\x9c", "z\n", "yz\n"},
        {"a C1 control", "w\xc2", "\x9b" "2J\n", "w2J\n"},
    };
    for (const Case& c : cases) {
        const UniqueFd to = NewDestination();
        Copy copy(to.Get());
        WriteAll(copy.input.Get(), c.first);
        // The first letter shows once the copy has read the first piece.
        ASSERT_EQ(WaitFor(to.Get(), c.first.substr(0, 1)), c.first.substr(0, 1)) << c.what;
        WriteAll(copy.input.Get(), c.second);
        EXPECT_EQ(WaitFor(to.Get(), c.passed), c.passed) << c.what;
    }
}

// Past its limit the copy passes nothing more, cut before a character, and still drains the pipe:
// the writer never blocks.
TEST(OutputCopy, PassesNoMoreThanItsLimit)
{
    const UniqueFd to = NewDestination();
    std::string flood = "x";
    for (size_t i = 0; i < kCopyLimit; ++i)
        flood += "\xc3\xa9";  // two bytes each, so the limit falls inside one
    {
        Copy copy(to.Get());
        WriteAll(copy.input.Get(), flood);
    }
    const std::string passed = Contents(to.Get());
    EXPECT_EQ(passed.size(), kCopyLimit - 1);
    EXPECT_EQ(passed, flood.substr(0, kCopyLimit - 1));
}

// A root standard error nobody reads any more ends the passing, not the process.
TEST(OutputCopy, BrokenDestinationEndsOnlyThePassing)
{
    struct sigaction byDefault {}, old{};
    byDefault.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &old), 0);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd(ends[0]).Reset();
    const UniqueFd to(ends[1]);
    {
        Copy copy(to.Get());
        WriteAll(copy.input.Get(), "a line\n");
        copy.input.Reset();
    }
    sigaction(SIGPIPE, &old, nullptr);
    SUCCEED() << "still here";
}

// The child leaves a process of its own behind that holds the pipe: the copy, ended after the
// child, passes what the child wrote and does not wait for that process.
TEST(OutputCopy, EndsAfterTheChildThoughAProcessItLeftHoldsThePipe)
{
    ZEVA_NEED("user", "64731");
    const Account account{64731, 64731, "/", {64731}};
    const UniqueFd to = NewDestination();
    const UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd pidIn(ends[0]);
    UniqueFd pidOut(ends[1]);
    std::optional<OutputCopy> copy(std::in_place, to.Get());
    const QByteArray script = "echo before >&2; sleep 60 & echo $!; printf 'after\\033[0m\\n' >&2; exit 3";
    const pid_t child = StartAsUser(account, "/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, devNull.Get(),
                                    pidOut.Get(), copy->ChildEnd());
    ASSERT_GT(child, 0);
    copy->CloseChildEnd();
    pidOut.Reset();
    char line[32] = {};
    ASSERT_GT(read(pidIn.Get(), line, sizeof line - 1), 0);
    const pid_t left = static_cast<pid_t>(std::atoi(line));
    ASSERT_GT(left, 0);
    EXPECT_EQ(WaitChild(child), 3);

    const auto start = std::chrono::steady_clock::now();
    copy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Contents(to.Get()), "before\nafter[0m\n");
    EXPECT_EQ(kill(left, 0), 0) << "the process left behind has ended: it tested nothing";
    kill(left, SIGKILL);
}

}  // namespace
}  // namespace appinstaller
