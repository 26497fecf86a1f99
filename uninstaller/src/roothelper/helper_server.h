#pragma once
// The root helper: the root steps a user's window asks for, done as root by a process that has no
// display, reads AppConfig.xml beside the program and the built-in key store, and takes no path,
// name or value from the user.
#include <optional>

#include "root_steps.h"

namespace appinstaller::roothelper {

// Exit status of a helper mode started otherwise than through pkexec by the program's window.
inline constexpr int kHelperRefused = 2;

// What the window asked of the root steps and what came of it, as the last answer to each left it.
struct ServedSteps {
    bool folderAsked = false;
    bool folderDone = false;
    bool keyAsked = false;
    bool keyDone = false;

    // A step asked for that failed, or a folder removed whose key step was never asked for.
    bool Incomplete() const;
};

// Says it is ready, then answers the requests on the channel, one at a time, until the other side
// closes it or, where windowEnd is given (a pidfd), until the window has ended, whatever else still
// holds the channel; a step under way is finished first. Anything but the four requests is refused.
// The folder step is the steps' own, and the key is cleared only after the folder step of this
// conversation succeeded.
ServedSteps ServeRootSteps(int channel, RootSteps& steps, int windowEnd = -1);

// The exit status of a run as root for a user: the window's (1 when it cannot be told), but a window
// that says all went well while root's own record shows it incomplete ends the run with 1. A window
// that asked for no step keeps its status.
int ExitStatusForUser(std::optional<int> windowStatus, const ServedSteps& served);

// "pkexec <program> --root-helper": runs only as root, with that word alone, for the user that
// PKEXEC_UID names (not root), on one socket as standard input and output. Nothing when the
// arguments do not ask for this mode; else its exit status.
std::optional<int> RunRootHelper(int argc, char** argv);

// Started as root for a user (sudo's SUDO_UID, or PKEXEC_UID without the helper's word): starts the
// window as that user, in a child that has become the user for good, and does its root steps until
// the window ends. The run's exit status (ExitStatusForUser); nothing when this process was not
// started so.
std::optional<int> RunRootForUser(char* program);

}  // namespace appinstaller::roothelper
