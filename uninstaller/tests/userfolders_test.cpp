// Whose folders an elevated uninstall works in: the invoking user's, found through the password
// database and that user's user-dirs.dirs; an unknown user fails the steps that need them.
#include <gtest/gtest.h>
#include <pwd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "install_process.h"
#include "targets.h"
#include "test_world.h"
#include "user_folders.h"

namespace appinstaller {
namespace {

using test::TestWorld;

constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// Sets PKEXEC_UID and SUDO_UID for one case (null: unset); the world puts back what was there.
void SetInvoker(const char* pkexec, const char* sudo)
{
    for (const auto& [name, value] : {std::pair{"PKEXEC_UID", pkexec}, std::pair{"SUDO_UID", sudo}}) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
}

TEST(UserFolders, InvokingUserFromTheElevation)
{
    TestWorld world;
    struct Case {
        const char* pkexec;
        const char* sudo;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        {"1000", nullptr, 1000},
        {nullptr, "1001", 1001},
        // sudo sets SUDO_UID itself and may pass on a PKEXEC_UID the user made up; pkexec sets
        // PKEXEC_UID in an environment it cleared.
        {"1000", "1001", 1001},
        {"0", "1001", 1001},
        {"0", nullptr, std::nullopt},  // root elevated itself
        {nullptr, "0", std::nullopt},
        {"4294967294", nullptr, 4294967294u},
        // Not a user id: a user nobody is.
        {"4294967295", nullptr, kNoUser},
        {"99999999999999999999", nullptr, kNoUser},
        {"-1", nullptr, kNoUser},
        {"12ab", nullptr, kNoUser},
        {" 12", nullptr, kNoUser},
    };
    for (const Case& c : cases) {
        SetInvoker(c.pkexec, c.sudo);
        EXPECT_EQ(InvokingUser(), c.user) << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
    }
}

TEST(UserFolders, DesktopFromTheUsersDirsFile)
{
    TestWorld world;
    const QString home = world.Root() + "/other";
    struct Case {
        const char* what;
        QByteArray dirs;  // user-dirs.dirs; null: no file
        QString desktop;  // "~" stands for the home
        QString documents;
    };
    const Case cases[] = {
        {"no file", QByteArray(), "~/Desktop", "~/Documents"},
        {"quoted", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         "~/Schreibtisch", "~/Dokumente"},
        {"unquoted, comments, blanks", "# written by xdg-user-dirs-update\n\n  XDG_DESKTOP_DIR=$HOME/D  \n", "~/D",
         "~/Documents"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desks/user\"\n", "/srv/desks/user", "~/Documents"},
        {"the home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "~", "~/Documents"},
        {"relative: ignored", "XDG_DESKTOP_DIR=\"Desktop2\"\n", "~/Desktop", "~/Documents"},
        {"other variable", "XDG_DESKTOPS_DIR=\"$HOME/x\"\nHOME_DESKTOP_DIR=\"$HOME/y\"\n", "~/Desktop",
         "~/Documents"},
        {"no name", "XDG__DIR=\"$HOME/x\"\nXDG_DIR=\"$HOME/y\"\n", "~/Desktop", "~/Documents"},
        {"cleaned", "XDG_DESKTOP_DIR=\"$HOME//a/../Desk/\"\n", "~/Desk", "~/Documents"},
    };
    for (const Case& c : cases) {
        QDir(home).removeRecursively();
        QDir().mkpath(home + "/.config");
        if (!c.dirs.isNull()) {
            QFile file(home + "/.config/user-dirs.dirs");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.dirs);
        }
        const UserFolders folders = FoldersOfUser(1234, home);
        EXPECT_TRUE(folders.known);
        EXPECT_EQ(folders.desktop, QString(c.desktop).replace("~", home)) << c.what;
        EXPECT_EQ(folders.applications, home + "/.local/share/applications") << c.what;
        for (const QString& own : {home, folders.desktop, QString(c.documents).replace("~", home),
                                   home + "/.local/share", home + "/.config", QString("/run/user/1234")})
            EXPECT_TRUE(folders.ownFolders.contains(own)) << c.what << ": " << own.toStdString();
    }
}

TEST(UserFolders, HomeFromThePasswordDatabase)
{
    TestWorld world;
    SetInvoker(nullptr, nullptr);
    EXPECT_EQ(CurrentUserFolders().desktop, world.Desktop()) << "not elevated for another: the process's own";
    EXPECT_EQ(CurrentUserFolders().applications, world.Applications());

    const passwd* nobody = getpwnam("nobody");
    if (nobody) {
        SetInvoker(QByteArray::number(nobody->pw_uid), nullptr);
        const UserFolders folders = CurrentUserFolders();
        EXPECT_TRUE(folders.known);
        EXPECT_EQ(folders.applications, QString(nobody->pw_dir) + "/.local/share/applications");
        EXPECT_TRUE(folders.ownFolders.contains(nobody->pw_dir));
    }

    SetInvoker(nullptr, "4294967290");
    ASSERT_EQ(getpwuid(4294967290u), nullptr);
    EXPECT_FALSE(CurrentUserFolders().known);
    SetInvoker("not a number", nullptr);
    EXPECT_FALSE(CurrentUserFolders().known);
}

// The installation folder may be neither the invoking user's home nor hold it.
TEST(UserFolders, InvokingUsersHomeIsProtected)
{
    TestWorld world;
    const QString home = world.Root() + "/sibling/user";
    QDir().mkpath(home + "/Desktop");
    const UserFolders user = FoldersOfUser(1234, home);
    const QStringList names{world.Names().en};
    for (const QString& location : {home, home + "/Desktop", world.Root() + "/sibling"}) {
        const UninstallTargets targets = ListTargets(names, names, location, world.KeyRoot(), user);
        EXPECT_EQ(targets.folder.state, FolderTarget::Refused) << location.toStdString();
    }
    EXPECT_EQ(ListTargets(names, names, home + "/Desktop/Tool", world.KeyRoot(), user).folder.state,
              FolderTarget::Gone);
}

// Elevated for a user nobody knows: nothing of the product goes, and the steps that needed the
// user's folders are reported as failed, never as done.
TEST(UserFolders, UnknownInvokerFailsTheUserSteps)
{
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    const auto before = world.Snapshot();
    SetInvoker("4294967290", nullptr);
    InstallProcessMgr::GetInstance()->UnInstall();
    const UninstallResult result = InstallProcessMgr::GetInstance()->LastResult();
    EXPECT_FALSE(result.folderDone);
    EXPECT_FALSE(result.shortcutsDone);
    EXPECT_FALSE(result.keyDone);
    EXPECT_FALSE(result.Complete());
    EXPECT_EQ(world.Snapshot(), before);
}

}  // namespace
}  // namespace appinstaller
