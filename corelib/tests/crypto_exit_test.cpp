// A host that ends (returns from main, or calls exit on another thread) without Morva_Fini while
// threads of the library work inside OpenSSL ends with its own status: nothing that runs at exit
// tears down state those threads still use. The host is a child process, run many times: a
// teardown under running threads shows as a crash in a good share of the runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tls_test_util.h"

extern char **environ;

namespace {

constexpr int kRuns = 20;
constexpr int kStatus = 7;
constexpr int kHostTimeoutMs = 120000;

// The child's environment: the host never frees what it made, which is not what this checks.
std::vector<std::string> HostEnvironment() {
    std::vector<std::string> env;
    for (char **p = environ; *p; p++)
        if (std::string(*p).rfind("ASAN_OPTIONS=", 0) != 0)
            env.push_back(*p);
    const char *pAsan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (pAsan ? std::string(pAsan) + ":" : "") + "detect_leaks=0");
    return env;
}

// How the host ended, as the shell would say it; "hung" when it did not end in time.
std::string RunHost(const char *pMode, const cryptotest::TlsPki &pki) {
    const std::string status = std::to_string(kStatus), cert = pki.File("srv.pem"), key = pki.File("srv.key");
    const char *argv[] = {CRYPTO_EXIT_HOST, pMode, status.c_str(), cert.c_str(), key.c_str(), nullptr};
    std::vector<std::string> env = HostEnvironment();
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, CRYPTO_EXIT_HOST, nullptr, nullptr, const_cast<char **>(argv), envp.data()) != 0)
        return "not started";
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd pfd{pidfd, POLLIN, 0};
    if (pidfd >= 0 && poll(&pfd, 1, kHostTimeoutMs) == 0)
        kill(pid, SIGKILL);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    if (pidfd >= 0)
        close(pidfd);
    if (pfd.revents == 0 && pidfd >= 0)
        return "hung";
    if (WIFSIGNALED(iStatus))
        return "signal " + std::to_string(WTERMSIG(iStatus));
    return "status " + std::to_string(WEXITSTATUS(iStatus));
}

TEST(CryptoAtExit, HostEndsWithItsOwnStatusWhileThreadsWorkInOpenSSL) {
    cryptotest::TlsPki pki;
    ASSERT_TRUE(pki.Ok());
    const std::string want = "status " + std::to_string(kStatus);
    for (const char *pMode : {"return", "exit"}) {
        SCOPED_TRACE(pMode);
        int iOther = 0;
        std::string first;
        for (int i = 0; i < kRuns; i++) {
            std::string got = RunHost(pMode, pki);
            if (got != want && iOther++ == 0)
                first = got;
        }
        EXPECT_EQ(iOther, 0) << "of " << kRuns << " runs; the first ended with " << first;
    }
}

}  // namespace
