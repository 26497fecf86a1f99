/*
 * Waits for one child to end and gives its exit code in the shell's form.
 */
#include "wait_child.h"

#include <sys/wait.h>

#include <cerrno>

namespace appinstaller {

std::optional<int> WaitChild(pid_t child)
{
    int status = 0;
    // A wait cut short by a signal (EINTR) is retried; any other error gives nothing.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    // Example: a child killed by signal 9 gives 128 + 9 = 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace appinstaller
