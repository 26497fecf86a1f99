#pragma once
// The root helper: the root steps a user's window asks for, done as root by a process that has no
// display, reads AppConfig.xml beside the program and the built-in key store, and takes no path,
// name or value from the user.
#include <optional>

#include "root_steps.h"

namespace appinstaller::roothelper {

// Exit status of a helper mode started otherwise than through pkexec by the program's window.
inline constexpr int kHelperRefused = 2;

// Says it is ready, then answers the requests on the channel, one at a time, until the other side
// closes it; a step under way is finished first. Anything but the four requests is refused. The
// folder step is the steps' own, and the key is cleared only after the folder step of this
// conversation succeeded.
void ServeRootSteps(int channel, RootSteps& steps);

// "pkexec <program> --root-helper": runs only as root, with that word alone, for the user that
// PKEXEC_UID names (not root), on one socket as standard input and output. Nothing when the
// arguments do not ask for this mode; else its exit status.
std::optional<int> RunRootHelper(int argc, char** argv);

// Started as root for a user (sudo's SUDO_UID, or PKEXEC_UID without the helper's word): starts the
// window as that user, in a child that has become the user for good, and does its root steps. The
// window's exit status; nothing when this process was not started so.
std::optional<int> RunRootForUser(char* program);

}  // namespace appinstaller::roothelper
