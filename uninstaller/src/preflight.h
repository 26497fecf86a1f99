#pragma once
// What the program settles before its application object exists: --help, options of a user's
// window, and a missing display, on which Qt would abort while making that object. Nothing has been
// read at that point.
#include <optional>

namespace appinstaller {

// Exit status when there is no display to show the window on (the uninstall itself ends with 0, 1
// or 255).
inline constexpr int kExitNoDisplay = 3;

// True when Qt has something to draw on: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set and not
// empty, or Qt's own -platform or -display option with its value among the arguments.
bool HasDisplay(int argc, const char* const* argv);

// Exit status when a user other than root passes options.
inline constexpr int kExitOptionsRefused = 255;

// --help (or -h) prints the usage on standard output: 0. Run as root for an invoking user: nothing
// more (that run takes no option and its window checks the display). Started by another user than
// root with options (but the window's own mode word): a message on standard error and
// kExitOptionsRefused. No display: a message on standard error and kExitNoDisplay. Otherwise
// nothing, and start-up goes on.
std::optional<int> BeforeApplication(int argc, const char* const* argv);

}  // namespace appinstaller
