// How the window of a user gets its root helper, and what a run as root for a user keeps of the
// environment it was given. pkexec here is a script in a PATH of the test's own; the real one runs
// in Uninstaller.Elevation.
#include <gtest/gtest.h>

#include <algorithm>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "elevation.h"
#include "roothelper/helper_client.h"

namespace appinstaller {
namespace {

struct HelperCase {
    const char* what;
    const char* script;  // the body of pkexec; null: there is none
    bool ready;
};

// The window asks pkexec for the helper, with the program's own path and the helper's word alone,
// and takes it only once it says it is ready.
TEST(Elevation, HelperOnlyOnceReady)
{
    const HelperCase cases[] = {
        {"ready", "echo ready; read request", true},
        {"asked with the program and the word alone",
         "[ $# = 2 ] && [ \"$1\" = \"$(readlink /proc/$PPID/exe)\" ] && [ \"$2\" = --root-helper ] && echo ready; "
         "read request",
         true},
        {"refused", "exit 127", false},
        {"dismissed", "exit 126", false},
        {"another first line", "echo ok; read request", false},
        {"ready on standard error", "echo ready >&2", false},
        {"no pkexec", nullptr, false},
        {"pkexec not executable", "", false},
    };
    const QByteArray oldPath = qgetenv("PATH");
    for (const HelperCase& c : cases) {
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
        qputenv("PATH", dir.path().toUtf8() + ":/usr/bin:/bin");
        const std::unique_ptr<roothelper::HelperClient> helper = roothelper::StartRootHelper();
        EXPECT_EQ(helper != nullptr, c.ready) << c.what;
    }
    qputenv("PATH", oldPath);
}

// The root process of a run for a user keeps the locale and the user's id only; the window it starts
// as the user gets the display the user gave, whatever it names, since it opens it with the user's
// rights.
TEST(Elevation, RootKeepsTheLocaleAndTheWindowTheDisplay)
{
    const char* const env[] = {
        // Kept by one or both.
        "DISPLAY=127.0.0.1:71", "XAUTHORITY=/home/u/.Xauthority", "WAYLAND_DISPLAY=/run/user/1000/wayland-0",
        "LANG=de_DE.UTF-8", "LANGUAGE=de:en", "LC_ALL=C.UTF-8", "SUDO_UID=1000", "PKEXEC_UID=1000",
        // Dropped: the user's plugins, modules, libraries, folders and key store.
        "QT_PLUGIN_PATH=/home/u/p", "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/p", "QT_QPA_PLATFORM=marker",
        "QT_STYLE_OVERRIDE=x", "GTK_MODULES=evil", "LD_PRELOAD=/home/u/e.so", "LD_LIBRARY_PATH=/home/u",
        "HOME=/home/u", "XDG_CONFIG_HOME=/home/u/.config", "XDG_DATA_HOME=/home/u/.local/share",
        "APPINSTALLER_KEYSTORE_ROOT=/home/u/keys", "PATH=/home/u/bin:/usr/bin", "USER=u", "LOGNAME=u",
        "QT_XCB_GL_INTEGRATION=xcb_glx", "LC_PAPER=de_DE.UTF-8",
        // Dropped: locale values pkexec refuses.
        "LC_CTYPE=/home/u/locale", "LC_MESSAGES=../x", "LC_TIME=%s", "LC_NUMERIC=a..b", "LC_COLLATE=",
        "not a variable", nullptr};
    const QList<QByteArray> locale{"LANG=de_DE.UTF-8", "LANGUAGE=de:en", "LC_ALL=C.UTF-8"};
    struct Case {
        const char* what;
        QList<QByteArray> got;
        QList<QByteArray> expected;
    };
    Case cases[] = {
        {"root", RootEnvironment(env, "/root", "root"),
         QList<QByteArray>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                           "SUDO_UID=1000", "PKEXEC_UID=1000"} +
             locale},
        {"window", WindowEnvironment(env, "/home/u"),
         QList<QByteArray>{"HOME=/home/u", "PATH=/usr/bin:/bin", "QT_XCB_GL_INTEGRATION=none",
                           "DISPLAY=127.0.0.1:71", "XAUTHORITY=/home/u/.Xauthority",
                           "WAYLAND_DISPLAY=/run/user/1000/wayland-0"} +
             locale},
    };
    for (Case& c : cases) {
        std::sort(c.got.begin(), c.got.end());
        std::sort(c.expected.begin(), c.expected.end());
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace appinstaller
