// The uninstaller: removes the installed desktop tool after a confirmation. Started by a user, the
// window runs as that user and a root helper without a display does the steps that need root;
// started by root, one process does everything.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QDir>
#include <QLocale>

#include "asuser/user_steps.h"
#include "file_ops.h"
#include "install_process.h"
#include "preflight.h"
#include "process_check.h"
#include "root_steps.h"
#include "roothelper/helper_client.h"
#include "roothelper/helper_server.h"
#include "window/window_main.h"

namespace {

using namespace appinstaller;

// Exit status when the window part cannot be loaded.
constexpr int kNoWindowModule = 255;
// Exit status when a closed standard descriptor cannot be held.
constexpr int kNoStandardFiles = 255;

// A standard descriptor the caller left closed would be the number of the next file this process
// opens: the window's conversation would take in what is written to standard error. /dev/null
// holds each one instead (open takes the lowest free number).
bool HoldStandardFiles()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return false;
    }
    return true;
}

// The window part beside the program, as the program's own folder holds it.
WindowMain LoadWindow()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return nullptr;
    self[length] = '\0';
    std::strrchr(self, '/')[1] = '\0';
    const std::string module = std::string(self) + kWindowModule;
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    WindowMain entry = handle ? reinterpret_cast<WindowMain>(dlsym(handle, kWindowMainSymbol)) : nullptr;
    if (!entry)
        std::fprintf(stderr, "uninstall: the window part %s cannot be loaded: %s. Nothing was read or changed.\n",
                     module.c_str(), dlerror());
    return entry;
}

// The window of a user, with the root steps of its helper; root's own run, with its own.
int RunWindow(int argc, char** argv)
{
    const WindowMain window = LoadWindow();
    if (!window)
        return kNoWindowModule;
    const ProcProcessLister processes;
    FileOperations files;
    LocalRootSteps ownSteps(processes, files, ProcessFolders);
    if (geteuid() == 0)
        return window(argc, argv, &ownSteps);
    const bool started = argc == 2 && std::strcmp(argv[1], roothelper::kWindowMode) == 0;
    const std::unique_ptr<roothelper::HelperClient> helper =
        started ? roothelper::InheritedRootHelper() : roothelper::StartRootHelper();
    InstallProcessMgr::GetInstance()->SetShortcutFolders([] { return FoldersFromUserDirs(QDir::homePath()); });
    // A refusal's -1 leaves the process with status 255.
    return window(argc, argv, helper.get());
}

}  // namespace

int main(int argc, char** argv)
{
    if (!HoldStandardFiles())
        return kNoStandardFiles;
    // The process state of a user's start is the user's; the window waits for its helper.
    if (geteuid() != 0)
        signal(SIGCHLD, SIG_DFL);
    // The root helper's look at the invoking user's folders, as that user.
    if (const std::optional<int> status = RunUserStep(argc, argv))
        return *status;
    if (const std::optional<int> status = roothelper::RunRootHelper(argc, argv))
        return *status;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (const std::optional<int> status = BeforeApplication(argc, argv))
        return *status;
    if (const std::optional<int> status = roothelper::RunRootForUser(argv[0]))
        return *status;
    return RunWindow(argc, argv);
}
