#include "helper_server.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QDebug>
#include <QFile>

#include "asuser/output_copy.h"
#include "asuser/run_as_user.h"
#include "asuser/user_steps.h"
#include "channel.h"
#include "elevation.h"
#include "file_ops.h"
#include "helper_client.h"
#include "key_store.h"
#include "process_check.h"
#include "process_reset.h"
#include "registry.h"
#include "wait_child.h"

extern char** environ;

namespace appinstaller::roothelper {

namespace {

// Exit status of a run as root for a user it cannot act as.
constexpr int kUnknownUser = 255;

const char* YesNo(const std::optional<bool>& answer)
{
    return !answer ? kFailed : *answer ? kYes : kNo;
}

// The root steps for the user with this id, on the channel, until the window closes it or ends.
ServedSteps ServeFor(uid_t uid, int channel, const QList<qint64>& window, int windowEnd)
{
    // The built-in store: the one key store an installer writes as root.
    IniKeyStore keys(QStringLiteral(APPINSTALLER_KEYSTORE_ROOT));
    RegistryMgr::GetInstance()->SetKeyStore(&keys);
    const std::optional<Account> account = AccountLookup().Find(uid);
    const ProcProcessLister processes;
    FileOperations files;
    LocalRootSteps steps(
        processes, files,
        [&account] {
            UserFolders unknown;
            unknown.known = false;
            return account ? FoldersOfAccount(*account) : unknown;
        },
        window);
    const ServedSteps served = ServeRootSteps(channel, steps, windowEnd);
    RegistryMgr::GetInstance()->SetKeyStore(nullptr);
    return served;
}

}  // namespace

bool ServedSteps::Incomplete() const
{
    return (folderAsked && !folderDone) || (keyAsked && !keyDone) || (folderDone && !keyAsked);
}

ServedSteps ServeRootSteps(int channel, RootSteps& steps, int windowEnd)
{
    ServedSteps served;
    if (!WriteLine(channel, kReady))
        return served;
    while (const std::optional<QByteArray> request = ReadLine(channel, windowEnd)) {
        const char* answer = kRefused;
        if (*request == kRunning) {
            answer = YesNo(steps.IsToolRunning());
        } else if (*request == kInstalled) {
            answer = YesNo(steps.IsInstalled());
        } else if (*request == kRemoveFolder) {
            served.folderAsked = true;
            served.folderDone = steps.RemoveFolder();
            answer = served.folderDone ? kDone : kFailed;
        } else if (*request == kClearKey) {
            if (!served.folderDone)
                qWarning() << "Uninstall key kept: the folder step did not succeed";
            served.keyAsked = true;
            served.keyDone = served.folderDone && steps.ClearKey();
            answer = served.keyDone ? kDone : kFailed;
        }
        if (!WriteLine(channel, answer))
            break;
    }
    return served;
}

int ExitStatusForUser(std::optional<int> windowStatus, const ServedSteps& served)
{
    // A window that cannot be told to have ended well may have left steps undone.
    const int status = windowStatus.value_or(1);
    return status == 0 && served.Incomplete() ? 1 : status;
}

std::optional<int> RunRootHelper(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], kHelperMode) != 0)
        return std::nullopt;
    ResetProcessState();
    const std::optional<uid_t> user = UserOfVariable("PKEXEC_UID");
    const rootsafe::UniqueFd channel = TakeStandardChannel();
    if (getuid() != 0 || geteuid() != 0 || argc != 2 || !user || *user == 0 || *user == kNoUser ||
        !channel.Valid()) {
        std::fputs("uninstall: --root-helper is started by the program's window through pkexec, on a socket\n",
                   stderr);
        return kHelperRefused;
    }
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
        unsetenv(display);
    int appArgc = 1;
    QCoreApplication app(appArgc, argv);
    // pkexec runs the helper in place of the window's child: its parent is the window.
    ServeFor(*user, channel.Get(), {getppid()}, -1);
    return 0;
}

std::optional<int> RunRootForUser(char* program)
{
    const std::optional<uid_t> user = InvokingUser();
    if (geteuid() != 0 || !user)
        return std::nullopt;
    ResetProcessState();
    const std::optional<Account> account = AccountLookup().Find(*user);
    if (!account) {
        std::fprintf(stderr,
                     "uninstall: the user who asked for the uninstall (id %u) has no entry with a home in the\n"
                     "password database, so the window cannot run as them. Nothing was read or changed.\n",
                     static_cast<unsigned>(*user));
        return kUnknownUser;
    }
    const QList<QByteArray> windowEnv = WindowEnvironment(environ, QFile::encodeName(account->home));
    const passwd* root = getpwuid(geteuid());
    ReplaceEnvironment(RootEnvironment(environ, root && root->pw_dir ? root->pw_dir : "/",
                                       root && root->pw_name ? root->pw_name : "root"));
    auto [ours, theirs] = NewChannel();
    // The window is the user's: its standard error reaches root's only as text, and only while it
    // runs.
    OutputCopy windowErrors(STDERR_FILENO);
    if (!ours.Valid() || !windowErrors.Valid())
        return kUnknownUser;
    const pid_t window = StartAsUser(*account, "/proc/self/exe", {kWindowMode}, windowEnv, theirs.Get(), theirs.Get(),
                                     windowErrors.ChildEnd());
    theirs.Reset();
    windowErrors.CloseChildEnd();
    if (window < 0)
        return kUnknownUser;
    // Whatever the window left behind may hold the channel and the pipe: its own end ends the run.
    // Without a pidfd the run ends with the channel, as the helper's does.
    const rootsafe::UniqueFd windowEnd(static_cast<int>(syscall(SYS_pidfd_open, window, 0U)));
    int appArgc = 1;
    char* appArgv[] = {program, nullptr};
    ServedSteps served;
    {
        QCoreApplication app(appArgc, appArgv);
        served = ServeFor(*user, ours.Get(), {window}, windowEnd.Get());
    }
    ours.Reset();
    // The copy of the window's standard error ends after it, when windowErrors goes.
    return ExitStatusForUser(WaitChild(window), served);
}

}  // namespace appinstaller::roothelper
