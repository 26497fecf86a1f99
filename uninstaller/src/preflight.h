#pragma once
// What the program settles before its application object exists: --help, what a run as root for
// another user takes of its start, options no run as root would get, and a missing display, on
// which Qt would abort while making that object. Nothing has been read at that point.
#include <optional>

namespace appinstaller {

// Exit status when there is no display to show the window on (the uninstall itself ends with 0, 1
// or 255).
inline constexpr int kExitNoDisplay = 3;

// True when Qt has something to draw on: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set and not
// empty, or Qt's own -platform or -display option with its value among the arguments.
bool HasDisplay(int argc, const char* const* argv);

// Exit status when a user other than root passes options: they would not reach the run as root.
inline constexpr int kExitOptionsRefused = 255;

// --help (or -h) prints the usage on standard output: 0. Run as root for an invoking user, the
// environment is rebuilt and the arguments after the program name are dropped (argc becomes 1).
// Started by another user than root with options: a message on standard error and
// kExitOptionsRefused. No display: a message on standard error and kExitNoDisplay. Otherwise
// nothing, and start-up goes on.
std::optional<int> BeforeApplication(int& argc, const char* const* argv);

}  // namespace appinstaller
