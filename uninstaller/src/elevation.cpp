#include "elevation.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace appinstaller {

std::optional<int> ElevateThroughPkexec(const char* program, int argc, char** argv)
{
    std::vector<char*> args{const_cast<char*>("pkexec"), const_cast<char*>(program)};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        execvp(args[0], args.data());
        _exit(kPkexecRefused);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code == kPkexecRefused || code == kPkexecDismissed)
        return std::nullopt;
    return code;
}

std::optional<int> RunElevated(int argc, char** argv)
{
    if (geteuid() == 0)
        return std::nullopt;
    // pkexec wants the program's full path, and its action file names that path.
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::nullopt;
    self[length] = '\0';
    return ElevateThroughPkexec(self, argc, argv);
}

}  // namespace appinstaller
