#pragma once
// The window part of the program, a module of its own beside it: a root process that shows no
// window (the root helper, a run as root for a user) never maps a display library.
namespace appinstaller {

class RootSteps;

// The module's entry: the application object and start-up (RunUninstaller) with these root steps.
using WindowMain = int (*)(int argc, char** argv, RootSteps* root);
inline constexpr char kWindowMainSymbol[] = "appinstaller_window_main";
inline constexpr char kWindowModule[] = "uninstall-window.so";

}  // namespace appinstaller

extern "C" int appinstaller_window_main(int argc, char** argv, appinstaller::RootSteps* root);
