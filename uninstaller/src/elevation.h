#pragma once
// Administrator rights as a Linux desktop grants them: started by another user than root, the
// program runs itself again through polkit's pkexec, which asks for the rights, and hands on the
// exit status of that elevated run. Its action file (polkit/, installed beside polkit's actions)
// lets the elevated run keep the display.
#include <optional>

namespace appinstaller {

// Exit status of pkexec when the rights were refused or the request dismissed, or when it could
// not run the program (the exec below fails with it too).
inline constexpr int kPkexecRefused = 127;
inline constexpr int kPkexecDismissed = 126;

// Nothing when the process runs as root already, or when the elevation could not be had (no
// pkexec, rights refused, request dismissed): start-up goes on and refuses as without it.
// Otherwise the exit status of the elevated run.
std::optional<int> RunElevated(int argc, char** argv);

// The elevation itself: "pkexec <program> <arguments>", pkexec found through PATH.
std::optional<int> ElevateThroughPkexec(const char* program, int argc, char** argv);

}  // namespace appinstaller
