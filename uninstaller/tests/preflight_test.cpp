// Before the window: --help and a missing display end the real program at once, as root and as
// another user, without reading or removing anything of an installation that is there to remove.
// Run as root for another user, neither the root process nor the window it starts as that user
// takes a plugin the caller names, the window gets nothing of root's terminal, and the run lasts
// no longer than the window. Started with standard descriptors closed, the program keeps its
// conversation with the window apart from them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include "preflight.h"
#include "roothelper/channel.h"
#include "rootsafe/unique_fd.h"
#include "support/need.h"
#include "test_world.h"

namespace appinstaller {
namespace {

using test::TestWorld;

const char* const kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Sets the display variables for one case and puts back what the test program had.
class DisplayEnvironment {
public:
    explicit DisplayEnvironment(const QMap<QByteArray, QByteArray>& values)
    {
        for (const char* name : kDisplayVariables) {
            m_old[name] = qgetenv(name);
            m_wasSet[name] = qEnvironmentVariableIsSet(name);
            if (values.contains(name))
                qputenv(name, values[name]);
            else
                qunsetenv(name);
        }
    }
    ~DisplayEnvironment()
    {
        for (const char* name : kDisplayVariables) {
            if (m_wasSet[name])
                qputenv(name, m_old[name]);
            else
                qunsetenv(name);
        }
    }

private:
    QMap<QByteArray, QByteArray> m_old;
    QMap<QByteArray, bool> m_wasSet;
};

TEST(Preflight, DisplayFromTheEnvironmentOrQtOptions)
{
    struct Case {
        QMap<QByteArray, QByteArray> env;
        std::vector<const char*> args;
        bool display;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, {}, false},
        {{{"DISPLAY", ":0"}}, {}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, {}, true},
        {{}, {"-platform", "offscreen"}, true},
        {{}, {"--platform", "offscreen"}, true},
        {{}, {"-display", ":1"}, true},
        {{}, {"-platform"}, false},  // no value: Qt takes nothing from it
        {{}, {"platform", "offscreen"}, false},
        {{}, {"-platformx", "offscreen"}, false},
    };
    for (const Case& c : cases) {
        const DisplayEnvironment env(c.env);
        std::vector<const char*> argv{"uninstall"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        QStringList words;
        for (const char* arg : argv)
            words << arg;
        EXPECT_EQ(HasDisplay(static_cast<int>(argv.size()), argv.data()), c.display)
            << words.join(' ').toStdString() << " with " << c.env.keys().join(',').toStdString();
    }
}

// An installation the program would remove when it ran: the program itself with its resource
// file and catalogue, AppConfig.xml naming the product, and its key.
class RealProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.Populate();
        for (const char* dir : {"/rcc", "/translations"})
            QDir().mkpath(world.Install() + dir);
        const QString build = UNINSTALLER_BUILD_DIR;
        ASSERT_TRUE(QFile::copy(build + "/uninstall", Program()));
        ASSERT_TRUE(QFile::copy(build + "/uninstall-window.so", world.Install() + "/uninstall-window.so"));
        ASSERT_TRUE(QFile::copy(build + "/rcc/guiresource.rcc", world.Install() + "/rcc/guiresource.rcc"));
        ASSERT_TRUE(QFile::copy(build + "/translations/uninstall_en.qm",
                                world.Install() + "/translations/uninstall_en.qm"));
        const test::ProductNames& names = world.Names();
        QFile config(world.Install() + "/AppConfig.xml");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(QString("<Product><GUID>%1</GUID><ProgramName>%2</ProgramName><SoftwareNameEN>%3"
                             "</SoftwareNameEN></Product>\n")
                         .arg(names.guid, names.programName, names.en)
                         .toUtf8());
        config.close();
        world.WriteKey();
        // Another user reaches the program through the world's root (mkdtemp makes it 0700).
        ASSERT_EQ(chmod(world.Root().toUtf8().constData(), 0755), 0);
    }

    QString Program() const { return world.Install() + "/uninstall"; }
    // What the program would read first.
    QStringList Inputs() const
    {
        return {world.Install() + "/AppConfig.xml", world.KeyFile(), world.Install() + "/rcc/guiresource.rcc",
                world.Install() + "/translations/uninstall_en.qm"};
    }

    TestWorld world;
};

// An access time before the last change, so that the next read of the file moves it forward (also
// where the file system updates it only then, "relatime").
void AgeAccessTime(const QString& file)
{
    const timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};  // 2000-01-01, mtime kept
    ASSERT_EQ(utimensat(AT_FDCWD, file.toUtf8().constData(), times, 0), 0) << file.toStdString();
}

bool AccessedSinceAged(const QString& file)
{
    struct stat st {};
    return stat(file.toUtf8().constData(), &st) == 0 && st.st_atim.tv_sec != 946684800;
}

// True when a read shows in the access time here (not on a file system mounted "noatime").
bool ReadsShowInAccessTimes(const QString& folder)
{
    const QString probe = folder + "/atime-probe";
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly) || file.write("probe\n") != 6)
        return false;
    file.close();
    AgeAccessTime(probe);
    file.open(QIODevice::ReadOnly);
    file.readAll();
    file.close();
    const bool shows = AccessedSinceAged(probe);
    QFile::remove(probe);
    return shows;
}

struct Finished {
    int status = -1;
    QString out, err;
};

// The test's environment with the display variables (and any other) of vars only; it names no
// invoking user.
QProcessEnvironment ProgramEnvironment(const QMap<QString, QString>& vars)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : kDisplayVariables)
        env.remove(name);
    env.remove("SUDO_UID");
    env.remove("PKEXEC_UID");
    for (auto it = vars.cbegin(); it != vars.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

Finished RunProgram(const QString& program, const QStringList& args, const QMap<QString, QString>& vars,
                    bool asOtherUser)
{
    const QProcessEnvironment env = ProgramEnvironment(vars);
    QProcess process;
    process.setProcessEnvironment(env);
    if (asOtherUser)
        process.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + args);
    else
        process.start(program, args);
    Finished run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the program did not end: " << program.toStdString();
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// --help and a missing display end the program, run as the caller or as nobody, before it reads or
// changes anything of the installation.
void ExpectHelpAndNoDisplayEndBeforeReading(const TestWorld& world, const QString& program, const QStringList& inputs,
                                            bool asOtherUser)
{
    struct Case {
        const char* what;
        QStringList args;
        QMap<QString, QString> display;
        int status;
        const char* out;  // what standard output starts with; empty: nothing
        const char* err;  // what standard error holds; empty: nothing
    };
    const Case cases[] = {
        {"no display", {}, {}, kExitNoDisplay, "", "needs a graphical display"},
        {"empty display variables", {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
         kExitNoDisplay, "", "Nothing was read or changed."},
        {"--help", {"--help"}, {}, 0, "usage: uninstall", ""},
        {"-h", {"-h"}, {}, 0, "usage: uninstall", ""},
        // A display no server answers: had it opened a window, Qt would have failed on it.
        {"--help with a display", {"--help"}, {{"DISPLAY", ":97"}}, 0, "usage: uninstall", ""},
    };
    const bool readsShow = ReadsShowInAccessTimes(world.Root());
    if (!readsShow)
        std::cerr << "access times do not show reads here: only removals are checked\n";
    const auto before = world.Snapshot();
    for (const QString& file : inputs)
        AgeAccessTime(file);

    for (const Case& c : cases) {
        const std::string what = std::string(c.what) + (asOtherUser ? ", as nobody" : "");
        const Finished run = RunProgram(program, c.args, c.display, asOtherUser);
        EXPECT_EQ(run.status, c.status) << what << ": " << run.err.toStdString();
        if (*c.out)
            EXPECT_TRUE(run.out.startsWith(c.out)) << what << ": " << run.out.toStdString();
        else
            EXPECT_EQ(run.out, "") << what;
        if (*c.err)
            EXPECT_TRUE(run.err.contains(c.err)) << what << ": " << run.err.toStdString();
        else
            EXPECT_EQ(run.err, "") << what;
    }

    if (readsShow) {
        for (const QString& file : inputs)
            EXPECT_FALSE(AccessedSinceAged(file)) << "read: " << file.toStdString();
    }
    EXPECT_EQ(world.Snapshot(), before) << "nothing is removed or changed";
    world.ExpectCanariesIntact();
}

TEST_F(RealProgram, HelpAndNoDisplayEndBeforeReadingAnything)
{
    ExpectHelpAndNoDisplayEndBeforeReading(world, Program(), Inputs(), false);
}

TEST_F(RealProgram, HelpAndNoDisplayEndBeforeReadingAnythingAsAnotherUser)
{
    ZEVA_NEED("user", "65534");
    ExpectHelpAndNoDisplayEndBeforeReading(world, Program(), Inputs(), true);
}

// A folder holding the marker plugin, where it leaves its marker when a process loads it.
QString PluginFolder(const TestWorld& world)
{
    const QString folder = world.Root() + "/plugins";
    QDir().mkpath(folder);
    if (!QFile::exists(folder + "/marker.so") && !QFile::copy(UNINSTALLER_MARKER_PLUGIN, folder + "/marker.so"))
        ADD_FAILURE() << "cannot copy the marker plugin";
    return folder;
}

// Run as root for another user (sudo's SUDO_UID), the program takes neither Qt's plugin options nor
// its plugin variables, in the root process or the window it starts as that user. Run as root for
// root itself it takes both, which shows the plugin works.
TEST_F(RealProgram, RunForAnotherUserTakesNoPluginFromThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const QString plugins = PluginFolder(world);
    const QStringList options{"-platformpluginpath", plugins, "-platform", "marker"};
    // A display no server answers: a program that got past the plugins fails on it.
    const QMap<QString, QString> variables{{"DISPLAY", ":97"},
                                           {"QT_PLUGIN_PATH", plugins},
                                           {"QT_QPA_PLATFORM_PLUGIN_PATH", plugins},
                                           {"QT_QPA_PLATFORM", "marker"}};
    QMap<QString, QString> variablesForAnother = variables;
    variablesForAnother.insert("SUDO_UID", "65534");
    struct Case {
        const char* what;
        QStringList args;
        QMap<QString, QString> vars;
        bool loads;
    };
    const Case cases[] = {
        {"root's own options", options, {{"DISPLAY", ":97"}}, true},
        {"root's own variables", {}, variables, true},
        {"options for another user", options, {{"DISPLAY", ":97"}, {"SUDO_UID", "65534"}}, false},
        {"variables for another user", {}, variablesForAnother, false},
    };
    for (const Case& c : cases) {
        if (c.vars.contains("SUDO_UID"))
            ZEVA_NEED("user", "65534");  // the program starts the window as that user
        QFile::remove(plugins + "/marker");
        RunProgram(Program(), c.args, c.vars, false);
        EXPECT_EQ(QFile::exists(plugins + "/marker"), c.loads) << c.what;
    }
    QFile::remove(plugins + "/marker");
    world.ExpectCanariesIntact();
}

// A user other than root gets no option through: refused before anything.
TEST_F(RealProgram, OptionsOfAnotherUserAreRefused)
{
    const QString plugins = PluginFolder(world);
    ASSERT_EQ(chmod(QFile::encodeName(plugins).constData(), 0755), 0);
    const auto before = world.Snapshot();
    ZEVA_NEED("user", "65534");
    const Finished run =
        RunProgram(Program(), {"-platformpluginpath", plugins, "-platform", "marker"}, {{"DISPLAY", ":97"}}, true);
    EXPECT_EQ(run.status, kExitOptionsRefused) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("takes no options but --help")) << run.err.toStdString();
    EXPECT_EQ(world.Snapshot(), before);
}

// Run as root for a user the password database does not know, the program cannot show the window as
// them: it says so and ends before reading anything.
TEST_F(RealProgram, RunForAnUnknownUserEndsAtOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(getpwuid(4294967290u), nullptr);
    const auto before = world.Snapshot();
    const Finished run = RunProgram(Program(), {}, {{"DISPLAY", ":97"}, {"SUDO_UID", "4294967290"}}, false);
    EXPECT_EQ(run.status, 255) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("no entry with a home in the")) << run.err.toStdString();
    EXPECT_EQ(world.Snapshot(), before);
}

// One line of /proc/<pid>/stat, after the process's name.
struct ProcessState {
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    int terminal = 0;  // 0: no controlling terminal, which is when opening /dev/tty fails
};

std::optional<ProcessState> StateOf(pid_t pid)
{
    QFile file(QString("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 5)
        return std::nullopt;
    return ProcessState{fields[1].toInt(), fields[2].toInt(), fields[3].toInt(), fields[4].toInt()};
}

// A child of parent whose command line is commandLine (any child when that is empty); 0 when none.
pid_t ChildOf(pid_t parent, const QByteArray& commandLine)
{
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const pid_t pid = name.toInt();
        const std::optional<ProcessState> state = pid > 0 ? StateOf(pid) : std::nullopt;
        if (!state || state->parent != parent)
            continue;
        QFile command(QString("/proc/%1/cmdline").arg(pid));
        if (commandLine.isEmpty() || (command.open(QIODevice::ReadOnly) && command.readAll() == commandLine))
            return pid;
    }
    return 0;
}

// Descriptor -> what it names.
QMap<int, QByteArray> OpenFiles(pid_t pid)
{
    QMap<int, QByteArray> files;
    const QString folder = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[PATH_MAX];
        const ssize_t length = readlink(QFile::encodeName(folder + "/" + fd).constData(), target, sizeof target);
        if (length > 0)
            files.insert(fd.toInt(), QByteArray(target, static_cast<int>(length)));
    }
    return files;
}

// Everything the shell does, between fork and exit: async-signal-safe calls only. The program starts
// with the standard descriptors in closedMask (bit n: descriptor n) closed.
[[noreturn]] void RunShell(const char* terminal, int controlIn, int controlOut, const char* program,
                           char* const* argv, char* const* envp, int closedMask)
{
    close(controlOut);
    const int tty = setsid() < 0 ? -1 : open(terminal, O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0 || dup2(tty, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0)
        _exit(120);
    close(tty);
    static const char kDisplaySocket[] = "\0/tmp/.X11-unix/X0";  // abstract, as Xlib looks for ":0" first
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kDisplaySocket, sizeof kDisplaySocket - 1);
    const socklen_t size = offsetof(sockaddr_un, sun_path) + sizeof kDisplaySocket - 1;
    const int display = unshare(CLONE_NEWNET) != 0 ? -1 : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (display < 0 || bind(display, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(display, 8) != 0)
        _exit(121);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        _exit(122);
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        close(ready[1]);
        char word;
        while (read(ready[0], &word, 1) < 0 && errno == EINTR) {
        }
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (closedMask & (1 << fd))
                close(fd);
        }
        execve(program, argv, envp);
        _exit(127);
    }
    close(ready[0]);
    if (child < 0 || setpgid(child, child) != 0 || tcsetpgrp(0, child) != 0)
        _exit(123);
    close(ready[1]);
    char word;
    while (read(controlIn, &word, 1) < 0 && errno == EINTR) {
    }
    close(display);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            _exit(124);
    }
    _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}

// Root at an interactive shell, as sudo -i, sudo -s or sudo su leave them: a session of its own
// whose controlling terminal, a pseudo-terminal, is the program's standard input, output and error.
// The program runs as the leader of the terminal's foreground process group, so its own setsid()
// fails; it may be started with some of its standard descriptors closed ("2>&-"). In a network
// namespace of the shell's own, the display ":0" takes connections and never answers them: a window
// waits on it until EndDisplay.
class RootShell {
public:
    RootShell(const QString& program, const QStringList& env, std::initializer_list<int> closed = {})
    {
        int closedMask = 0;
        for (const int fd : closed)
            closedMask |= 1 << fd;
        m_terminal = rootsafe::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[64] = {};
        int control[2];
        if (!m_terminal.Valid() || grantpt(m_terminal.Get()) != 0 || unlockpt(m_terminal.Get()) != 0 ||
            ptsname_r(m_terminal.Get(), name, sizeof name) != 0 || pipe2(control, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        m_terminalName = name;
        fcntl(m_terminal.Get(), F_SETFL, O_NONBLOCK);
        const rootsafe::UniqueFd controlIn(control[0]);
        m_control = rootsafe::UniqueFd(control[1]);
        QByteArray path = QFile::encodeName(program);
        std::vector<QByteArray> variables;
        for (const QString& variable : env)
            variables.push_back(variable.toUtf8());
        std::vector<char*> envp;
        for (QByteArray& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        char* const argv[] = {path.data(), nullptr};
        m_pid = fork();
        if (m_pid == 0)
            RunShell(name, controlIn.Get(), m_control.Get(), path.constData(), argv, envp.data(), closedMask);
        if (m_pid < 0)
            ADD_FAILURE() << "no shell: " << std::strerror(errno);
    }
    ~RootShell()
    {
        if (m_pid <= 0)
            return;
        EndDisplay();
        if (!Wait()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    RootShell(const RootShell&) = delete;
    RootShell& operator=(const RootShell&) = delete;

    pid_t Pid() const { return m_pid; }
    // The terminal's other side, where root types and reads.
    int Terminal() const { return m_terminal.Get(); }
    const QByteArray& TerminalName() const { return m_terminalName; }
    // What the terminal has shown so far.
    const QByteArray& Shown() const { return m_shown; }

    void EndDisplay() { m_control.Reset(); }

    // Reads the terminal until done holds; false when it does not within a minute.
    bool WaitUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            ReadTerminal();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The shell's exit status, which is the program's; nothing when it does not end in time.
    std::optional<int> Wait()
    {
        int status = 0;
        if (m_pid <= 0 || !WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }))
            return std::nullopt;
        m_pid = -1;
        ReadTerminal();
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

private:
    void ReadTerminal()
    {
        char buffer[4096];
        for (ssize_t got; (got = read(m_terminal.Get(), buffer, sizeof buffer)) > 0;)
            m_shown.append(buffer, static_cast<int>(got));
    }

    rootsafe::UniqueFd m_terminal;
    QByteArray m_terminalName;
    rootsafe::UniqueFd m_control;
    pid_t m_pid = -1;
    QByteArray m_shown;
};

// Root's environment at a shell that sudo opened for nobody, with the display ":0".
QStringList ForAnotherUser()
{
    return ProgramEnvironment({{"DISPLAY", ":0"}, {"SUDO_UID", "65534"}}).toStringList();
}

// The program the shell started and the window that program started as the user, once both run; 0
// for one that never came.
struct ProgramAndWindow {
    pid_t program = 0;
    pid_t window = 0;
};

ProgramAndWindow WaitForWindow(RootShell& shell)
{
    const QByteArray windowCommand = QByteArray("/proc/self/exe") + '\0' + "--window" + '\0';
    ProgramAndWindow started;
    if (shell.Pid() <= 0)
        return started;
    shell.WaitUntil([&] {
        started.program = started.program ? started.program : ChildOf(shell.Pid(), {});
        started.window = started.program ? ChildOf(started.program, windowCommand) : 0;
        return started.window > 0;
    });
    return started;
}

// Descriptor fd of the process, as a descriptor of this one (root may take any process's).
rootsafe::UniqueFd TakeDescriptor(pid_t pid, int fd)
{
    const rootsafe::UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)));
    return rootsafe::UniqueFd(process.Valid() ? static_cast<int>(syscall(SYS_pidfd_getfd, process.Get(), fd, 0U))
                                              : -1);
}

// The window's connected sockets: its conversation with root, one end of a pair (whose peer has no
// name), and its connection to the display (whose peer is the display's named socket).
struct WindowSockets {
    int channelNumber = -1;     // the conversation's descriptor in the window
    rootsafe::UniqueFd channel;  // a copy of it here
    bool atDisplay = false;
};

WindowSockets SocketsOf(pid_t window)
{
    WindowSockets sockets;
    const QMap<int, QByteArray> files = OpenFiles(window);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        rootsafe::UniqueFd socket = it.value().startsWith("socket:") ? TakeDescriptor(window, it.key())
                                                                     : rootsafe::UniqueFd();
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (!socket.Valid() || getpeername(socket.Get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        if (length > sizeof peer.sun_family) {
            sockets.atDisplay = true;
        } else if (!sockets.channel.Valid()) {
            sockets.channelNumber = it.key();
            sockets.channel = std::move(socket);
        }
    }
    return sockets;
}

bool Ended(int pidFd)
{
    pollfd ended{pidFd, POLLIN, 0};
    return poll(&ended, 1, 0) == 1;
}

// Root at a shell that sudo -i, sudo -s or sudo su opened runs the program, for the user whose
// SUDO_UID is still set there. The window, that user's, is in a session of its own without a
// controlling terminal and holds nothing of root's terminal; what it writes on its standard error
// still shows there, and an interrupt typed there ends the program and the window with it.
TEST_F(RealProgram, WindowForAnotherUserIsApartFromRootsTerminal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ZEVA_NEED("unshare", "--net");  // root's shell serves a display of its own
    ZEVA_NEED("user", "65534");  // the window runs as nobody
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "ended from root's terminal" : "ended by the display");
        RootShell shell(Program(), ForAnotherUser());
        const ProgramAndWindow started = WaitForWindow(shell);
        const pid_t program = started.program;
        const pid_t window = started.window;
        ASSERT_GT(window, 0) << "no window: " << shell.Shown().toStdString();
        const rootsafe::UniqueFd windowEnd(static_cast<int>(syscall(SYS_pidfd_open, window, 0U)));
        const std::optional<ProcessState> programState = StateOf(program);
        const std::optional<ProcessState> windowState = StateOf(window);
        ASSERT_TRUE(programState && windowState && windowEnd.Valid());
        // As at root's shell: the program leads its group in root's session, on root's terminal.
        EXPECT_EQ(programState->group, program);
        EXPECT_EQ(programState->session, shell.Pid());
        EXPECT_NE(programState->terminal, 0);
        EXPECT_NE(windowState->session, shell.Pid());
        EXPECT_EQ(windowState->session, window);
        EXPECT_EQ(windowState->terminal, 0);
        ZEVA_NEED("proc", "65534");  // the window's descriptors, read in /proc and taken from it
        const QMap<int, QByteArray> files = OpenFiles(window);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            EXPECT_NE(it.value().toStdString(), shell.TerminalName().toStdString()) << "descriptor " << it.key();
        EXPECT_TRUE(files.value(2).startsWith("pipe:")) << files.value(2).toStdString();

        if (interrupt) {
            // Once the window waits on the display (a socket past its standard files), not while it
            // is still being loaded: a ThreadSanitizer build killed that early leaves a file in /tmp.
            EXPECT_TRUE(shell.WaitUntil([&] {
                const QMap<int, QByteArray> now = OpenFiles(window);
                return std::any_of(now.keyBegin(), now.keyEnd(),
                                   [&](int fd) { return fd > 2 && now.value(fd).startsWith("socket:"); });
            })) << "the window never reached the display";
            ASSERT_EQ(write(shell.Terminal(), "\x03", 1), 1);
            EXPECT_TRUE(shell.WaitUntil([&] { return Ended(windowEnd.Get()); })) << "the window outlived the program";
            shell.EndDisplay();
            EXPECT_EQ(shell.Wait(), 128 + SIGINT);
        } else {
            shell.EndDisplay();
            EXPECT_TRUE(shell.Wait());
            EXPECT_TRUE(shell.Shown().contains("could not connect to display")) << shell.Shown().toStdString();
        }
    }
    world.ExpectCanariesIntact();
}

// Run as root for another user, the program serves the window's conversation and copies its standard
// error only while the window runs: what the window left behind, holding both, holds up neither, and
// the run ends with the window's status.
TEST_F(RealProgram, RunForAnotherUserEndsWithTheWindow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ZEVA_NEED("unshare", "--net");  // root's shell serves a display of its own
    ZEVA_NEED("user", "65534");  // the window runs as nobody
    RootShell shell(Program(), ForAnotherUser());
    const ProgramAndWindow started = WaitForWindow(shell);
    ASSERT_GT(started.window, 0) << "no window: " << shell.Shown().toStdString();
    const pid_t window = started.window;
    ZEVA_NEED("proc", "65534");  // the window's descriptors, read in /proc and taken from it
    ASSERT_TRUE(shell.WaitUntil([&] { return SocketsOf(window).atDisplay; })) << "the window never reached the display";
    // Left behind by the window: its conversation and its standard error, held here.
    WindowSockets left = SocketsOf(window);
    rootsafe::UniqueFd errors = TakeDescriptor(window, STDERR_FILENO);
    const rootsafe::UniqueFd programEnd(static_cast<int>(syscall(SYS_pidfd_open, started.program, 0U)));
    ASSERT_TRUE(left.channel.Valid() && errors.Valid() && programEnd.Valid());
    ASSERT_EQ(kill(window, SIGKILL), 0);
    const bool ended = shell.WaitUntil([&] { return Ended(programEnd.Get()); });
    EXPECT_TRUE(ended) << "the program served on after its window ended";
    if (ended) {
        // Nobody copies the window's standard error, or answers on its conversation, any more.
        pollfd copy{errors.Get(), POLLOUT, 0};
        EXPECT_EQ(poll(&copy, 1, 0), 1);
        EXPECT_TRUE(copy.revents & POLLERR);
        EXPECT_EQ(roothelper::ReadLine(left.channel.Get()), std::nullopt);
    }
    left.channel.Reset();
    errors.Reset();
    shell.EndDisplay();
    EXPECT_EQ(shell.Wait(), 128 + SIGKILL);
    world.ExpectCanariesIntact();
}

// Started from root's shell with standard input, output or error closed, the program keeps its own
// files off those numbers: the window takes its conversation from its standard input and output, its
// standard error is the pipe root copies, and what root says on its standard error stays out of the
// conversation.
TEST_F(RealProgram, ClosedStandardFilesStayOutOfTheConversation)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ZEVA_NEED("unshare", "--net");  // root's shell serves a display of its own
    ZEVA_NEED("user", "65534");  // the window runs as nobody
    const std::initializer_list<int> cases[] = {{STDIN_FILENO}, {STDOUT_FILENO}, {STDERR_FILENO},
                                                {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const std::initializer_list<int>& closed : cases) {
        std::string what = "closed:";
        for (const int fd : closed)
            what += " " + std::to_string(fd);
        SCOPED_TRACE(what);
        RootShell shell(Program(), ForAnotherUser(), closed);
        const pid_t window = WaitForWindow(shell).window;
        ASSERT_GT(window, 0) << "no window: " << shell.Shown().toStdString();
        ZEVA_NEED("proc", "65534");  // the window's descriptors, read in /proc and taken from it
        ASSERT_TRUE(shell.WaitUntil([&] { return SocketsOf(window).atDisplay; }))
            << "the window never reached the display";
        WindowSockets sockets = SocketsOf(window);
        ASSERT_TRUE(sockets.channel.Valid()) << "the window has no conversation";
        EXPECT_GT(sockets.channelNumber, STDERR_FILENO) << "the window did not take its standard input and output";
        EXPECT_TRUE(OpenFiles(window).value(STDERR_FILENO).startsWith("pipe:"));
        // Root says why it keeps the key on its standard error, then answers.
        ASSERT_TRUE(roothelper::WriteLine(sockets.channel.Get(), roothelper::kClearKey));
        EXPECT_EQ(roothelper::ReadLine(sockets.channel.Get()).value_or("(none)").toStdString(), roothelper::kFailed);
        sockets.channel.Reset();
        ASSERT_EQ(kill(window, SIGKILL), 0);
        shell.EndDisplay();
        EXPECT_EQ(shell.Wait(), 128 + SIGKILL);
    }
    world.ExpectCanariesIntact();
}

}  // namespace
}  // namespace appinstaller
