// The root helper: its conversation with the window, what the window makes of a helper that goes
// wrong, and the real program in its helper mode, started as pkexec would start it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "install_process.h"
#include "root_steps.h"
#include "roothelper/channel.h"
#include "roothelper/helper_client.h"
#include "roothelper/helper_server.h"
#include "support/need.h"
#include "support/scratch_dir.h"
#include "test_world.h"
#include "wait_child.h"

namespace appinstaller {
namespace {

using rootsafe::UniqueFd;

// Root steps that answer as set and note what they were asked.
class NotedSteps : public RootSteps {
public:
    bool folder = true;
    bool key = true;
    std::function<void()> duringFolder = [] {};
    QStringList asked;
    std::optional<bool> IsToolRunning() override { return asked << "running", false; }
    std::optional<bool> IsInstalled() override { return asked << "installed", true; }
    bool RemoveFolder() override { return asked << "remove-folder", duringFolder(), folder; }
    bool ClearKey() override { return asked << "clear-key", key; }
};

struct Conversation {
    const char* what;
    QList<QByteArray> requests;
    QList<QByteArray> answers;  // a null one: the helper ended the conversation
    QStringList asked;
    bool incomplete;  // by root's own record
    bool folder = true;
    bool key = true;
};

// The conversation, and what root's record makes of a window that says all went well: its status
// stands only when every step asked for was done and a removed folder's key was asked for too.
TEST(RootHelper, AnswersTheFourRequestsAndRefusesTheRest)
{
    const QByteArray tooLong(roothelper::kLineLimit + 1, 'x');
    const Conversation conversations[] = {
        {"the four in order",
         {"running", "installed", "remove-folder", "clear-key"},
         {"no", "yes", "done", "done"},
         {"running", "installed", "remove-folder", "clear-key"},
         false},
        {"the key only after the folder",
         {"clear-key", "remove-folder", "clear-key"},
         {"failed", "done", "done"},
         {"remove-folder", "clear-key"},
         false},
        {"a folder step that failed keeps the key",
         {"remove-folder", "clear-key"},
         {"failed", "failed"},
         {"remove-folder"},
         true,
         false},
        {"a key step that failed",
         {"remove-folder", "clear-key"},
         {"done", "failed"},
         {"remove-folder", "clear-key"},
         true,
         true,
         false},
        {"a folder removed whose key was never asked for", {"installed", "remove-folder"}, {"yes", "done"},
         {"installed", "remove-folder"}, true},
        {"no step asked for", {"running", "installed"}, {"no", "yes"}, {"running", "installed"}, false},
        {"anything else",
         {"RUNNING", "running please", "", "remove-folder ", QByteArray("running\0", 8), "ready"},
         {"refused", "refused", "refused", "refused", "refused", "refused"},
         {},
         false},
        {"a line too long ends it", {tooLong, "running"}, {QByteArray()}, {}, false},
    };
    for (const Conversation& c : conversations) {
        NotedSteps steps;
        steps.folder = c.folder;
        steps.key = c.key;
        auto [window, helper] = roothelper::NewChannel();
        roothelper::ServedSteps served;
        std::thread server([&steps, &served, helper = std::move(helper)] {
            served = roothelper::ServeRootSteps(helper.Get(), steps);
        });
        EXPECT_EQ(roothelper::ReadLine(window.Get()), QByteArray(roothelper::kReady)) << c.what;
        for (int i = 0; i < c.answers.size(); ++i) {
            ASSERT_TRUE(roothelper::WriteLine(window.Get(), c.requests[i])) << c.what;
            EXPECT_EQ(roothelper::ReadLine(window.Get()).value_or(QByteArray()), c.answers[i]) << c.what << " #" << i;
        }
        window.Reset();
        server.join();
        EXPECT_EQ(steps.asked, c.asked) << c.what;
        EXPECT_EQ(roothelper::ExitStatusForUser(0, served), c.incomplete ? 1 : 0) << c.what;
        // Any other status stands, and a window whose end cannot be told fails the run.
        for (const int status : {1, 3, 134, 255})
            EXPECT_EQ(roothelper::ExitStatusForUser(status, served), status) << c.what;
        EXPECT_EQ(roothelper::ExitStatusForUser(std::nullopt, served), 1) << c.what;
    }
}

// The window ends during the folder step and leaves the channel held, a request in it: the step
// under way is answered, and nothing after it.
TEST(RootHelper, ServesNoLongerThanTheWindowRuns)
{
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    UniqueFd gateIn(gate[0]), gateOut(gate[1]);
    // The window: a child that ends when its gate closes.
    const pid_t child = fork();
    if (child == 0) {
        close(gateOut.Get());
        char c;
        while (read(gateIn.Get(), &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    gateIn.Reset();
    const UniqueFd windowEnd(static_cast<int>(syscall(SYS_pidfd_open, child, 0U)));
    ASSERT_TRUE(windowEnd.Valid());
    auto [window, helper] = roothelper::NewChannel();
    NotedSteps steps;
    steps.duringFolder = [&, channel = window.Get()] {
        gateOut.Reset();
        pollfd ended{windowEnd.Get(), POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, -1), 1);
        EXPECT_TRUE(roothelper::WriteLine(channel, roothelper::kClearKey));
    };
    std::promise<roothelper::ServedSteps> served;
    std::future<roothelper::ServedSteps> result = served.get_future();
    std::thread server([&, helper = std::move(helper)] {
        served.set_value(roothelper::ServeRootSteps(helper.Get(), steps, windowEnd.Get()));
    });
    EXPECT_EQ(roothelper::ReadLine(window.Get()), QByteArray(roothelper::kReady));
    ASSERT_TRUE(roothelper::WriteLine(window.Get(), roothelper::kRemoveFolder));
    EXPECT_EQ(roothelper::ReadLine(window.Get()), QByteArray(roothelper::kDone));
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "served on after the window ended";
    window.Reset();  // lets a helper that served on end
    server.join();
    EXPECT_EQ(steps.asked.join(' ').toStdString(), "remove-folder");
    EXPECT_TRUE(result.get().Incomplete());
    EXPECT_EQ(WaitChild(child), 0);
}

// A helper of the test's own on the other end of the window's client: reads each request into
// requests and gives the next answer, or ends the conversation where the script runs out or holds a
// null answer.
class FakeHelper {
public:
    FakeHelper(const QList<QByteArray>& answers, QList<QByteArray>& requests)
    {
        auto [window, helper] = roothelper::NewChannel();
        m_client = std::make_unique<roothelper::HelperClient>(std::move(window));
        m_thread = std::thread([answers, &requests, helper = std::move(helper)] {
            roothelper::WriteLine(helper.Get(), roothelper::kReady);
            for (const QByteArray& answer : answers) {
                const std::optional<QByteArray> request = roothelper::ReadLine(helper.Get());
                if (!request)
                    return;
                requests << *request;
                if (answer.isNull() || !roothelper::WriteLine(helper.Get(), answer))
                    return;
            }
        });
        EXPECT_TRUE(m_client->WaitReady());
    }
    ~FakeHelper()
    {
        m_client.reset();
        m_thread.join();
    }
    RootSteps* Client() { return m_client.get(); }

private:
    std::unique_ptr<roothelper::HelperClient> m_client;
    std::thread m_thread;
};

struct HelperFault {
    const char* what;
    QList<QByteArray> answers;   // to remove-folder and clear-key; null: the helper ends there
    bool folderDone, keyDone;
    QList<QByteArray> requests;  // what the helper was asked
};

// A helper that ends, or answers anything but its request's answers, fails that step and every
// later root step without being asked again; the end page names them all. The window's own
// shortcut step goes on.
TEST(RootHelper, WindowFailsEveryRootStepFromALostHelperOn)
{
    const HelperFault faults[] = {
        {"answers as it should", {"done", "done"}, true, true, {"remove-folder", "clear-key"}},
        {"a failed folder is an answer", {"failed"}, false, false, {"remove-folder"}},
        {"a strange answer to the folder", {"yes", "done"}, false, false, {"remove-folder"}},
        {"ends during the folder", {QByteArray()}, false, false, {"remove-folder"}},
        {"a strange answer to the key", {"done", "refused"}, true, false, {"remove-folder", "clear-key"}},
        {"ends during the key", {"done", QByteArray()}, true, false, {"remove-folder", "clear-key"}},
    };
    for (const HelperFault& f : faults) {
        test::TestWorld world;
        world.WriteConfig();
        world.Populate();
        QList<QByteArray> requests;
        UninstallResult result;
        {
            FakeHelper helper(f.answers, requests);
            InstallProcessMgr::GetInstance()->SetRootSteps(helper.Client());
            InstallProcessMgr::GetInstance()->UnInstall();
            result = InstallProcessMgr::GetInstance()->LastResult();
            InstallProcessMgr::GetInstance()->SetRootSteps(nullptr);
        }
        EXPECT_EQ(result.folderDone, f.folderDone) << f.what;
        EXPECT_TRUE(result.shortcutsDone) << f.what;
        EXPECT_EQ(result.keyDone, f.keyDone) << f.what;
        QStringList failed;
        if (!f.folderDone)
            failed << QObject::tr("StepInstallFolder");
        if (!f.keyDone)
            failed << QObject::tr("StepUninstallKey");
        EXPECT_EQ(result.FailedSteps(), failed) << f.what;
        EXPECT_EQ(requests, f.requests) << f.what;
    }
}

// Whether this process may raise hard limits: a sandbox, or a user namespace of a container's own, may
// withhold it even from root, and then the helper cannot raise what a user lowered. A child tries it.
bool CanRaiseHardLimits()
{
    const pid_t child = fork();
    if (child == 0) {
        const rlimit lowered{0, 0}, raised{0, 1};
        _exit(setrlimit(RLIMIT_CORE, &lowered) == 0 && setrlimit(RLIMIT_CORE, &raised) == 0 ? 0 : 1);
    }
    return child > 0 && WaitChild(child) == 0;
}

// A limit lowered to value: the hard limit too where the helper can raise it back.
void Lower(int resource, rlim_t value, bool hardToo)
{
    rlimit limit{};
    getrlimit(resource, &limit);
    limit.rlim_cur = value;
    if (hardToo)
        limit.rlim_max = value;
    setrlimit(resource, &limit);
}

// What the user may have left in a process that pkexec starts: umask 0, every signal blocked, some
// ignored, tight limits, the user's terminal's session.
void SpoilProcessState(bool hardLimitsToo)
{
    umask(0);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (const int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGTSTP, SIGPIPE})
        signal(sig, SIG_IGN);
    Lower(RLIMIT_CPU, 30, hardLimitsToo);
    Lower(RLIMIT_NOFILE, 32, hardLimitsToo);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer sets up its own memory before the program's first line, and cannot under these.
    Lower(RLIMIT_FSIZE, 1, hardLimitsToo);
    Lower(RLIMIT_AS, rlim_t(1) << 33, hardLimitsToo);
#endif
}

struct Started {
    pid_t pid = -1;
    UniqueFd window;  // the other end of the helper's standard input and output
    UniqueFd errors;  // its standard error
};

constexpr char kBuiltProgram[] = UNINSTALLER_BUILD_DIR "/uninstall";

// The program (a copy of it) as pkexec would start it: args after it, PKEXEC_UID as given (null:
// unset), one socket as its standard input and output (else a pipe for each), as the user with
// that id, in folder where given. Another user's process starts in a folder of the test's own: in
// the suite's working folder it would reach the build tree through /proc/<pid>/cwd.
Started StartHelperMode(const QByteArray& program, const QList<QByteArray>& args, const char* pkexecUid, bool socket,
                        uid_t as, const char* folder = nullptr)
{
    QList<QByteArray> env{"PATH=/usr/bin:/bin", "DISPLAY=:97", "XAUTHORITY=/nonexistent/.Xauthority"};
    if (pkexecUid)
        env << QByteArray("PKEXEC_UID=") + pkexecUid;
    for (const char* sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(sanitizer))
            env << QByteArray(sanitizer) + "=" + qgetenv(sanitizer);
    }
    QList<QByteArray> argv{program};
    argv += args;
    std::vector<char*> argp, envp;
    for (QByteArray& arg : argv)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    for (QByteArray& variable : env)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const bool hardLimitsToo = CanRaiseHardLimits();
    Started started;
    auto [window, helper] = roothelper::NewChannel();
    int pipes[2][2];
    EXPECT_EQ(pipe2(pipes[0], O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(pipes[1], O_CLOEXEC), 0);
    const UniqueFd inRead(pipes[0][0]), inWrite(pipes[0][1]);
    const UniqueFd errRead(pipes[1][0]), errWrite(pipes[1][1]);
    started.pid = fork();
    if (started.pid == 0) {
        const int in = socket ? helper.Get() : inRead.Get();
        if (dup2(in, STDIN_FILENO) < 0 || dup2(helper.Get(), STDOUT_FILENO) < 0 ||
            dup2(errWrite.Get(), STDERR_FILENO) < 0)
            _exit(126);
        SpoilProcessState(hardLimitsToo);
        if (folder && chdir(folder) != 0)
            _exit(126);
        if (as != 0 && (setresgid(as, as, as) != 0 || setresuid(as, as, as) != 0))
            _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    started.window = std::move(window);
    started.errors = UniqueFd(dup(errRead.Get()));
    return started;
}

QByteArray ReadAll(int fd)
{
    QByteArray all;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<int>(got));
    return all;
}

QByteArray ProcFile(pid_t pid, const char* name)
{
    QFile file(QString("/proc/%1/%2").arg(pid).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Started otherwise than through pkexec by the window, the helper mode refuses before it reads
// anything.
TEST(RootHelper, HelperModeOnlyAsRootForAUserOnASocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, as pkexec gives it";
    constexpr uid_t kUser = 64731;
    // That user may not enter the build tree (a clone in root's home): a copy in a folder of the
    // test's own that others may enter.
    const testsupport::ScratchDir scratch;
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    const QByteArray program = QByteArray::fromStdString(scratch / "uninstall");
    ASSERT_TRUE(QFile::copy(kBuiltProgram, program));
    struct Case {
        const char* what;
        QList<QByteArray> args;
        const char* pkexecUid;
        bool socket;
        uid_t as;
    };
    const Case cases[] = {
        {"another word after it", {"--root-helper", "--window"}, "64731", true, 0},
        {"root's own pkexec", {"--root-helper"}, "0", true, 0},
        {"no PKEXEC_UID", {"--root-helper"}, nullptr, true, 0},
        {"no user id", {"--root-helper"}, "me", true, 0},
        {"a pipe for each", {"--root-helper"}, "64731", false, 0},
        {"not root", {"--root-helper"}, "64731", true, kUser},
    };
    for (const Case& c : cases) {
        if (c.as != 0)
            ZEVA_NEED("user", std::to_string(c.as));  // those cases come last
        Started helper = StartHelperMode(program, c.args, c.pkexecUid, c.socket, c.as, scratch.Path().c_str());
        EXPECT_EQ(roothelper::ReadLine(helper.window.Get()), std::nullopt) << c.what;
        EXPECT_EQ(WaitChild(helper.pid), roothelper::kHelperRefused) << c.what;
        EXPECT_TRUE(ReadAll(helper.errors.Get()).contains("--root-helper is started by the program's window"))
            << c.what;
    }
    // The helper started as the user runs in the test's folder: a shell started the same way says so.
    Started shell = StartHelperMode("/bin/sh", {"-c", "pwd -P >&2"}, nullptr, true, kUser, scratch.Path().c_str());
    EXPECT_EQ(WaitChild(shell.pid), 0);
    const QString folder = QFileInfo(QString::fromStdString(scratch.Path())).canonicalFilePath();
    EXPECT_EQ(ReadAll(shell.errors.Get()).trimmed().toStdString(), folder.toStdString());
}

// Whatever the user left in its process, the helper sets a known state before anything else, and
// it maps no display library.
TEST(RootHelper, HelperModeTakesNoStateOrDisplayFromTheUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, as pkexec gives it";
    // The helper raises its limits only as far as the hard limits it inherits, this process's.
    const std::pair<int, const char*> hardLimits[] = {
        {RLIMIT_CPU, "cpu time"}, {RLIMIT_FSIZE, "file size"}, {RLIMIT_AS, "address space"}, {RLIMIT_NOFILE, "open files"}};
    for (const auto& [resource, name] : hardLimits) {
        const rlim_t wanted = resource == RLIMIT_NOFILE ? 1024 : RLIM_INFINITY;
        rlimit limit{};
        ASSERT_EQ(getrlimit(resource, &limit), 0) << name;
        if (limit.rlim_max >= wanted)
            continue;
        limit.rlim_max = wanted;
        if (setrlimit(resource, &limit) != 0 && errno == EPERM)
            ZEVA_NEED_REFUSED("raise this process's hard limit of " + std::string(name) + " to what the helper sets",
                              "setrlimit: Operation not permitted; CAP_SYS_RESOURCE would serve");
        ASSERT_EQ(getrlimit(resource, &limit), 0) << name;
        ASSERT_GE(limit.rlim_max, wanted) << name;
    }
    Started helper = StartHelperMode(kBuiltProgram, {"--root-helper"}, "64731", true, 0);
    ASSERT_EQ(roothelper::ReadLine(helper.window.Get()), QByteArray(roothelper::kReady))
        << ReadAll(helper.errors.Get()).toStdString();
    const QByteArray status = ProcFile(helper.pid, "status");
    for (const char* line : {"\nUmask:\t0022\n", "\nSigBlk:\t0000000000000000\n", "\nSigIgn:\t0000000000000000\n"})
        EXPECT_TRUE(status.contains(line)) << line << " in " << status.toStdString();
    const QByteArray limits = ProcFile(helper.pid, "limits");
    for (const char* name : {"Max cpu time", "Max file size", "Max address space"}) {
        const int at = limits.indexOf(name);
        ASSERT_GE(at, 0) << name;
        EXPECT_EQ(limits.mid(at + 26, 9), "unlimited") << limits.mid(at, 80).toStdString();
    }
    const int files = limits.indexOf("Max open files");
    ASSERT_GE(files, 0);
    EXPECT_GE(limits.mid(files + 26, 20).trimmed().split(' ').front().toInt(), 1024);
    EXPECT_EQ(getsid(helper.pid), helper.pid) << "a session of its own";
    const QByteArray maps = ProcFile(helper.pid, "maps");
    for (const char* library : {"libxcb", "libX11", "libQt5Gui", "/platforms/", "uninstall-window"})
        EXPECT_FALSE(maps.contains(library)) << library;
    ASSERT_TRUE(roothelper::WriteLine(helper.window.Get(), roothelper::kRunning));
    EXPECT_EQ(roothelper::ReadLine(helper.window.Get()), QByteArray(roothelper::kNo));
    helper.window.Reset();
    EXPECT_EQ(WaitChild(helper.pid), 0);
}

}  // namespace
}  // namespace appinstaller
