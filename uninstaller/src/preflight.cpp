/*
 * Decides, before the application object exists, whether start-up goes on, by looking at the
 * arguments and a few environment variables. Help wins over everything, and a root run for an
 * invoking user skips the remaining checks. A user's options are refused, and then the display
 * check runs.
 */
#include "preflight.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "roothelper/helper_client.h"
#include "user_folders.h"

namespace appinstaller {

namespace {

// A variable set to an empty string counts as unset.
bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt takes its options with one dash or two.
bool IsQtOption(std::string_view arg, std::string_view name)
{
    // Reduces a two-dash form to one dash, then needs exactly "-" plus the name: "--platform" and
    // "-platform" match, "-platformx" does not.
    if (arg.substr(0, 2) == "--")
        arg.remove_prefix(1);
    return arg.size() == name.size() + 1 && arg[0] == '-' && arg.substr(1) == name;
}

void PrintUsage()
{
    std::printf(
        "usage: uninstall [--help]\n"
        "\n"
        "Removes the installed desktop tool that AppConfig.xml beside this program names: the folder\n"
        "its uninstall key gives (InstallLocation), your desktop shortcuts and application-menu folders\n"
        "of it, and the key itself, after a confirmation in a window on a graphical display. The window\n"
        "runs as you; the folder and the key, which need root rights, are removed by a helper without a\n"
        "display that it starts through pkexec.\n"
        "\n"
        "  APPINSTALLER_KEYSTORE_ROOT  folder of the key store when root itself runs the program\n"
        "                              (always %s otherwise)\n"
        "\n"
        "Exit status: 0 uninstalled, 1 some steps failed (the window names them), 255 refused or\n"
        "cancelled (nothing changed), %d no graphical display (nothing read or changed).\n",
        APPINSTALLER_KEYSTORE_ROOT, kExitNoDisplay);
}

}  // namespace

bool HasDisplay(int argc, const char* const* argv)
{
    if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"))
        return true;
    // An option counts only when a value follows it, so a trailing -display with nothing after it
    // is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (IsQtOption(argv[i], "platform") || IsQtOption(argv[i], "display"))
            return true;
    }
    return false;
}

std::optional<int> BeforeApplication(int argc, const char* const* argv)
{
    // Every argument position is searched, so --help answers even after other words or in a root
    // run.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
    }
    if (geteuid() == 0 && InvokingUser())
        return std::nullopt;
    const bool window = argc == 2 && std::string_view(argv[1]) == roothelper::kWindowMode;
    // Root without an invoking user skips this check and goes on to the display test with its
    // options.
    if (geteuid() != 0 && argc > 1 && !window) {
        std::fputs("uninstall: the program takes no options but --help; start it without them. Nothing was\n"
                   "read or changed.\n",
                   stderr);
        return kExitOptionsRefused;
    }
    if (HasDisplay(argc, argv))
        return std::nullopt;
    std::fputs("uninstall: this program is a window and needs a graphical display, but DISPLAY,\n"
               "WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset. Run it in a desktop session, or on a\n"
               "virtual display with xvfb-run. Nothing was read or changed.\n",
               stderr);
    return kExitNoDisplay;
}

}  // namespace appinstaller
