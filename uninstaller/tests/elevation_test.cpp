// What the elevation hands on: the elevated run's exit status, or nothing when pkexec is missing,
// refuses or is dismissed, so that start-up refuses as without it; and what the elevated run keeps
// of its environment. pkexec here is a script in a PATH of the test's own; the real one runs in
// Uninstaller.Elevation.
#include <gtest/gtest.h>

#include <algorithm>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "elevation.h"

namespace appinstaller {
namespace {

struct Case {
    const char* what;
    const char* script;   // the body of pkexec; null: there is none
    const char* command;  // what the elevated program runs
    std::optional<int> status;
};

TEST(Elevation, StatusOfTheElevatedRun)
{
    const Case cases[] = {
        {"the program's status", "exec \"$@\"", "exit 7", 7},
        {"the program's success", "exec \"$@\"", "exit 0", 0},
        {"the program's refusal", "exec \"$@\"", "exit 255", 255},
        {"the program killed", "exec \"$@\"", "kill -TERM $$", 128 + 15},
        {"nothing after the program", "exit $#", "exit 0", 1},
        {"refused", "exit 127", "exit 0", std::nullopt},
        {"dismissed", "exit 126", "exit 0", std::nullopt},
        {"no pkexec", nullptr, "exit 0", std::nullopt},
        {"pkexec not executable", "", "exit 0", std::nullopt},
    };
    const QByteArray oldPath = qgetenv("PATH");
    for (const Case& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (c.script) {
            QFile pkexec(dir.filePath("pkexec"));
            ASSERT_TRUE(pkexec.open(QIODevice::WriteOnly));
            pkexec.write(QByteArray("#!/bin/sh\n") + c.script + "\n");
            pkexec.close();
            if (*c.script)
                pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QFile program(dir.filePath("program"));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write(QByteArray("#!/bin/sh\n") + c.command + "\n");
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir.path().toUtf8());
        EXPECT_EQ(ElevateThroughPkexec(program.fileName().toUtf8().constData()), c.status) << c.what;
    }
    qputenv("PATH", oldPath);
}

// Of what a user hands to a run as root through sudo or pkexec, only the display, the locale and
// the invoking user's id stay, with values pkexec would let through; everything else is root's.
TEST(Elevation, ElevatedRunKeepsTheDisplayAndTheLocaleOnly)
{
    const char* const env[] = {
        // Kept.
        "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "WAYLAND_DISPLAY=wayland-0", "LANG=de_DE.UTF-8",
        "LANGUAGE=de:en", "LC_ALL=C.UTF-8", "SUDO_UID=1000", "PKEXEC_UID=1000",
        // Dropped: the user's plugins, modules, libraries, folders and key store.
        "QT_PLUGIN_PATH=/home/u/p", "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/p", "QT_QPA_PLATFORM=marker",
        "QT_STYLE_OVERRIDE=x", "GTK_MODULES=evil", "LD_PRELOAD=/home/u/e.so", "LD_LIBRARY_PATH=/home/u",
        "HOME=/home/u", "XDG_CONFIG_HOME=/home/u/.config", "XDG_DATA_HOME=/home/u/.local/share",
        "APPINSTALLER_KEYSTORE_ROOT=/home/u/keys", "PATH=/home/u/bin:/usr/bin", "USER=u", "LOGNAME=u",
        "QT_XCB_GL_INTEGRATION=xcb_glx", "LC_PAPER=de_DE.UTF-8",
        // Dropped: values pkexec refuses.
        "LC_CTYPE=/home/u/locale", "LC_MESSAGES=../x", "LC_TIME=%s", "LC_NUMERIC=a..b", "LC_COLLATE=",
        "XAUTHORITY=/home/u/../v/.Xauthority", "WAYLAND_DISPLAY=/run/user/1000/wayland-0",
        "not a variable", nullptr};
    QList<QByteArray> kept = ElevatedEnvironment(env, "/root", "root");
    QList<QByteArray> expected{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                               "HOME=/root",
                               "USER=root",
                               "LOGNAME=root",
                               "QT_XCB_GL_INTEGRATION=none",
                               "DISPLAY=:0",
                               "XAUTHORITY=/home/u/.Xauthority",
                               "WAYLAND_DISPLAY=wayland-0",
                               "LANG=de_DE.UTF-8",
                               "LANGUAGE=de:en",
                               "LC_ALL=C.UTF-8",
                               "SUDO_UID=1000",
                               "PKEXEC_UID=1000"};
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace appinstaller
