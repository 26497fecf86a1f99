#pragma once
// Waiting for a child of this process.
#include <sys/types.h>

#include <optional>

namespace appinstaller {

// The child's exit status as a shell gives it (128 + its number for a signal that ended it).
// Nothing when the wait failed, as it does with SIGCHLD ignored: the system then reaps children
// itself and leaves no status to read.
std::optional<int> WaitChild(pid_t child);

}  // namespace appinstaller
