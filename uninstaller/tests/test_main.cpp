// Shared main of the uninstaller's in-process tests: one QApplication on the offscreen platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QScreen>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "asuser/user_steps.h"
#include "own_runtime_dir.h"

int main(int argc, char** argv)
{
    // The uninstall's steps as the invoking user run this program again, as the real program does.
    if (const std::optional<int> status = appinstaller::RunUserStep(argc, argv))
        return *status;
    // Files and folders as an installer leaves them: writable by their owner only.
    umask(022);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // File names are UTF-8 whatever the caller's locale, as on any current desktop.
    qputenv("LC_ALL", "C.UTF-8");
    const appinstaller::test::OwnRuntimeDir runtime;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // The offscreen platform never removes its screens: at exit each would be left, with all that
    // hangs on it, in a cycle with its platform screen. Each goes here as a platform removes one,
    // the QScreen first, so that a child or property of ours on it is freed or reported, and only
    // the platform screen, which Qt's public API does not reach, counts as kept.
    for (QScreen* screen : QGuiApplication::screens()) {
        __lsan_ignore_object(screen->handle());
        delete screen;
    }
#endif
    return status;
}
