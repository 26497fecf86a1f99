// Shared main of the uninstaller's in-process tests: one QApplication on the offscreen platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>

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
    return RUN_ALL_TESTS();
}
