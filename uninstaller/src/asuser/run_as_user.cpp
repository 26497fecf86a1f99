#include "run_as_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <QFile>

#include "elevation.h"
#include "rootsafe/unique_fd.h"
#include "wait_child.h"

extern char** environ;

namespace appinstaller {

namespace {

using Clock = std::chrono::steady_clock;
using rootsafe::UniqueFd;

// The exit status of a child that could not become the user or start the program.
constexpr int kChildFailed = 127;

// How long an ended child may take to be reaped before it is left to the system.
constexpr std::chrono::seconds kReapTime{5};

// Argument and environment vectors, built before the fork.
class Strings {
public:
    explicit Strings(const QList<QByteArray>& items) : m_items(items)
    {
        for (QByteArray& item : m_items)
            m_pointers.push_back(item.data());
        m_pointers.push_back(nullptr);
    }
    char* const* Get() const { return m_pointers.data(); }

private:
    QList<QByteArray> m_items;
    std::vector<char*> m_pointers;
};

// The child's standard input, output and error.
struct StandardFds {
    int in;
    int out;
    int err;
};

// Everything the child does. The parent has threads, so the child only makes async-signal-safe
// calls; the identity is changed through the raw system calls, which act on the calling thread, the
// child's only one.
[[noreturn]] void BecomeUserAndExec(const Account& account, const StandardFds& fds, const char* program,
                                    char* const* argv, char* const* envp, long maxFd, pid_t parent)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Out of this process's session while still root: a process of the user's could otherwise take
    // its terminal as theirs (open /dev/tty). A forked child leads no group, so this succeeds.
    if (setsid() < 0)
        _exit(kChildFailed);
    if (dup2(fds.in, STDIN_FILENO) < 0 || dup2(fds.out, STDOUT_FILENO) < 0 || dup2(fds.err, STDERR_FILENO) < 0 ||
        chdir("/") != 0)
        _exit(kChildFailed);
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long fd = 3; fd < maxFd; ++fd)
            close(static_cast<int>(fd));
    }
    const uid_t uid = account.uid;
    const gid_t gid = account.gid;
    if (syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0 ||
        syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0)
        _exit(kChildFailed);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 || syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 ||
        ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid)
        _exit(kChildFailed);
    // Out of the terminal's process group, the child no longer ends with this process when the
    // terminal interrupts it: it ends with the thread that started it instead. Set after the
    // identity, whose change clears it; a parent already gone shows as another parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(kChildFailed);
    execve(program, argv, envp);
    _exit(kChildFailed);
}

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads the child's report until it closes its output. False when the time runs out first or the
// report outgrows its limit.
bool ReadReport(int fd, Clock::time_point deadline, QByteArray* report)
{
    char buffer[4096];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (report->size() + got > kReportLimit)
            return false;
        report->append(buffer, static_cast<int>(got));
    }
}

// Waits until the process behind the pidfd has ended, at most until the deadline.
bool WaitEnd(int pidFd, Clock::time_point deadline)
{
    for (;;) {
        pollfd waiting{pidFd, POLLIN, 0};
        const int ready = poll(&waiting, 1, MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

QList<QByteArray> ChildEnvironment(const Account& account)
{
    QList<QByteArray> env{"HOME=" + QFile::encodeName(account.home), "PATH=/usr/bin:/bin"};
    return env + LocaleEnvironment(environ);
}

}  // namespace

pid_t StartAsUser(const Account& account, const QByteArray& program, const QList<QByteArray>& args,
                  const QList<QByteArray>& env, int in, int out, int err)
{
    const Strings argv(QList<QByteArray>{program} + args);
    const Strings envp(env);
    const long maxFd = sysconf(_SC_OPEN_MAX);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0)
        BecomeUserAndExec(account, {in, out, err}, program.constData(), argv.Get(), envp.Get(), maxFd, parent);
    return child;
}

ChildRun RunAsUser(const Account& account, const QByteArray& program, const QList<QByteArray>& args,
                   std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    UniqueFd reportIn(pipeFds[0]);
    UniqueFd reportOut(pipeFds[1]);
    const UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.Valid())
        return {};

    const pid_t child =
        StartAsUser(account, program, args, ChildEnvironment(account), devNull.Get(), reportOut.Get(), devNull.Get());
    reportOut.Reset();
    if (child < 0)
        return {};
    const UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, child, 0U)));

    ChildRun run;
    const bool reported = ReadReport(reportIn.Get(), deadline, &run.report);
    run.ended = reported && pidFd.Valid() && WaitEnd(pidFd.Get(), deadline);
    if (!run.ended) {
        kill(child, SIGKILL);
        if (pidFd.Valid() && !WaitEnd(pidFd.Get(), Clock::now() + kReapTime))
            return run;
    }
    const std::optional<int> status = WaitChild(child);
    run.ended = run.ended && status;
    if (run.ended)
        run.status = *status;
    return run;
}

}  // namespace appinstaller
