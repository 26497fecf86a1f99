// What the elevation hands on: the elevated run's exit status, or nothing when pkexec is missing,
// refuses or is dismissed, so that start-up refuses as without it. pkexec here is a script in a
// PATH of the test's own; the real one runs in Uninstaller.Elevation.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "elevation.h"

namespace appinstaller {
namespace {

struct Case {
    const char* what;
    const char* script;   // the body of pkexec; null: there is none
    const char* command;  // what the elevated shell runs
    std::optional<int> status;
};

TEST(Elevation, StatusOfTheElevatedRun)
{
    const Case cases[] = {
        {"the program's status", "exec \"$@\"", "exit 7", 7},
        {"the program's success", "exec \"$@\"", "exit 0", 0},
        {"the program's refusal", "exec \"$@\"", "exit 255", 255},
        {"the program killed", "exec \"$@\"", "kill -TERM $$", 128 + 15},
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
        qputenv("PATH", dir.path().toUtf8());
        // The elevated program gets every argument after the first.
        char* argv[] = {const_cast<char*>("uninstall"), const_cast<char*>("-c"), const_cast<char*>(c.command),
                        nullptr};
        EXPECT_EQ(ElevateThroughPkexec("/bin/sh", 3, argv), c.status) << c.what;
    }
    qputenv("PATH", oldPath);
}

}  // namespace
}  // namespace appinstaller
