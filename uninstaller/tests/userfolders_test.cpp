// Whose folders an uninstall for a user works in, and as whom: the window cleans the user's own
// desktop and menu, found through user-dirs.dirs; the root helper keeps the user's folders safe,
// listed by a child that has become that user; a user the helper cannot find fails its folder step.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QDirIterator>
#include <QFileInfo>

#include "asuser/account.h"
#include "asuser/run_as_user.h"
#include "asuser/user_steps.h"
#include "file_ops.h"
#include "install_process.h"
#include "process_check.h"
#include "root_steps.h"
#include "support/need.h"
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
    const QString home = "/home/someone";
    struct Case {
        const char* what;
        QByteArray dirs;  // user-dirs.dirs
        QString desktop;  // "~" stands for the home
        QString documents;
    };
    const Case cases[] = {
        {"no file", QByteArray(), "~/Desktop", "~/Documents"},
        {"quoted", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         "~/Schreibtisch", "~/Dokumente"},
        {"unquoted, comments, blanks", "# written by xdg-user-dirs-update\n\n  XDG_DESKTOP_DIR=$HOME/D  \n", "~/D",
         "~/Documents"},
        {"line ends of another system", "XDG_DESKTOP_DIR=\"$HOME/D\"\r\n", "~/D", "~/Documents"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desks/user\"\n", "/srv/desks/user", "~/Documents"},
        {"the home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "~", "~/Documents"},
        {"relative: ignored", "XDG_DESKTOP_DIR=\"Desktop2\"\n", "~/Desktop", "~/Documents"},
        {"other variable", "XDG_DESKTOPS_DIR=\"$HOME/x\"\nHOME_DESKTOP_DIR=\"$HOME/y\"\n", "~/Desktop",
         "~/Documents"},
        {"no name", "XDG__DIR=\"$HOME/x\"\nXDG_DIR=\"$HOME/y\"\n", "~/Desktop", "~/Documents"},
        {"cleaned", "XDG_DESKTOP_DIR=\"$HOME//a/../Desk/\"\n", "~/Desk", "~/Documents"},
    };
    for (const Case& c : cases) {
        const UserFolders folders = FoldersOfUser(1234, home, ParseUserDirs(c.dirs, home));
        EXPECT_TRUE(folders.known);
        EXPECT_EQ(folders.desktop, QString(c.desktop).replace("~", home)) << c.what;
        EXPECT_EQ(folders.applications, home + "/.local/share/applications") << c.what;
        for (const QString& own : {home, folders.desktop, QString(c.documents).replace("~", home),
                                   home + "/.local/share", home + "/.config", QString("/run/user/1234")})
            EXPECT_TRUE(folders.ownFolders.contains(own)) << c.what << ": " << own.toStdString();
    }
}

TEST(UserFolders, AccountFromThePasswordDatabase)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::optional<Account> account = AccountLookup().Find(nobody->pw_uid);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->home, QString(nobody->pw_dir));
    EXPECT_EQ(account->gid, nobody->pw_gid);
    EXPECT_NE(std::find(account->groups.begin(), account->groups.end(), nobody->pw_gid), account->groups.end());
    ASSERT_EQ(getpwuid(4294967290u), nullptr);
    EXPECT_FALSE(AccountLookup().Find(4294967290u));
}

// The installation folder may be neither the invoking user's home nor hold it.
TEST(UserFolders, InvokingUsersHomeIsProtected)
{
    TestWorld world;
    const QString home = world.Root() + "/sibling/user";
    QDir().mkpath(home + "/Desktop");
    const UserFolders user = FoldersOfUser(1234, home);
    const QStringList protectedFolders = ProtectedFolders(world.KeyRoot(), user);
    for (const QString& location : {home, home + "/Desktop", world.Root() + "/sibling"})
        EXPECT_EQ(CheckInstallLocation(location, protectedFolders).state, FolderTarget::Refused) << location.toStdString();
    EXPECT_EQ(CheckInstallLocation(home + "/Desktop/Tool", protectedFolders).state, FolderTarget::Gone);
}

QStringList g_messages;

void NoteMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages << message;
}

// pkexec passes no XDG_RUNTIME_DIR: the root helper's own folders then name no runtime folder, and
// looking them up makes nothing in the temporary folder and says nothing.
TEST(UserFolders, RuntimeFolderOnlyWhereTheEnvironmentNamesOne)
{
    TestWorld world;
    const QString tmp = world.Root() + "/tmp";
    QDir().mkpath(tmp);
    const QByteArray oldTmp = qgetenv("TMPDIR");
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", tmp.toUtf8());
    qunsetenv("XDG_RUNTIME_DIR");
    g_messages.clear();
    const QtMessageHandler old = qInstallMessageHandler(NoteMessage);
    const UserFolders without = ProcessFolders();
    qInstallMessageHandler(old);
    qputenv("XDG_RUNTIME_DIR", (world.Root() + "/runtime").toUtf8());
    const UserFolders with = ProcessFolders();
    if (hadTmp)
        qputenv("TMPDIR", oldTmp);
    else
        qunsetenv("TMPDIR");

    EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString(), "");
    EXPECT_EQ(g_messages.join('\n').toStdString(), "");
    for (const QString& folder : without.ownFolders)
        EXPECT_FALSE(folder.startsWith(tmp)) << folder.toStdString();
    EXPECT_TRUE(with.ownFolders.contains(world.Root() + "/runtime"));
}

// A helper for a user the password database does not know cannot tell what of theirs must stay:
// its folder step fails and the key is kept; the window still cleans its own user's shortcuts.
TEST(UserFolders, UnknownInvokerFailsTheFolderStep)
{
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    const ProcProcessLister processes;
    FileOperations files;
    LocalRootSteps steps(processes, files, [] {
        UserFolders unknown;
        unknown.known = false;
        return unknown;
    });
    test::ServedHelper helper(steps);
    InstallProcessMgr::GetInstance()->SetRootSteps(&helper.Client());
    InstallProcessMgr::GetInstance()->UnInstall();
    const UninstallResult result = InstallProcessMgr::GetInstance()->LastResult();
    EXPECT_FALSE(result.folderDone);
    EXPECT_TRUE(result.shortcutsDone);
    EXPECT_FALSE(result.keyDone);
    EXPECT_TRUE(QFileInfo::exists(world.Install()));
    EXPECT_TRUE(QFileInfo::exists(world.KeyFile()));
    EXPECT_FALSE(QFileInfo::exists(world.Desktop() + "/ZEVA.desktop"));
    world.ExpectCanariesIntact();
}

// A user of the tests' own, whom no password database needs to know.
constexpr uid_t kTestUser = 64731;

void Chown(const QString& path, uid_t uid)
{
    ASSERT_EQ(lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

// Gives the tree to the user deepest first: each folder stays root's until all below it is given,
// so no path root takes here passes through a folder the user may already change.
void ChownTree(const QString& root, uid_t uid)
{
    QStringList paths{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    for (auto path = paths.crbegin(); path != paths.crend(); ++path)
        Chown(*path, uid);
}

// The uninstall for the test user, whose home is the world's: the window's sequence here, the root
// steps in a helper served on a thread, which keeps the user's folders safe as the user's child
// lists them. Once the home is the user's, the test changes it only as the user.
class AsInvokingUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(QFile::encodeName(world.Root()).constData(), 0755), 0);
        // Root's own folders, as the helper has them, apart from the user's.
        QDir().mkpath(world.Root() + "/root/.config");
        qputenv("HOME", QFile::encodeName(world.Root() + "/root"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(world.Root() + "/root/.config"));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(world.Root() + "/root/.cache"));
        world.WriteConfig();
        world.Populate();
        world.WriteKey();
        for (const QString& name : {world.Names().en, world.Names().ch})
            MakeMenuFolder(name);
        ZEVA_NEED("give", std::to_string(kTestUser));
        ZEVA_NEED("user", std::to_string(kTestUser));  // the window's part and the helper's child
        ChownTree(world.Home(), kTestUser);
        steps = std::make_unique<LocalRootSteps>(processes, files, [this] { return FoldersOfAccount(account); });
        helper = std::make_unique<test::ServedHelper>(*steps);
        InstallProcessMgr::GetInstance()->SetRootSteps(&helper->Client());
        InstallProcessMgr::GetInstance()->SetShortcutFolders([this] { return FoldersFromUserDirs(world.Home()); });
    }

    QString Apps() const { return world.Home() + "/.local/share/applications"; }
    void MakeMenuFolder(const QString& name, int subfolders = 0)
    {
        QDir().mkpath(Apps() + "/" + name);
        QFile entry(Apps() + "/" + name + "/" + name + ".desktop");
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        for (int i = 0; i < subfolders; ++i) {
            const QString folder = Apps() + "/" + name + QString("/s%1").arg(i, 2, 10, QChar('0'));
            QDir().mkpath(folder);
            QFile file(folder + "/entry.desktop");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    // The window's part runs as the user, as the real window does.
    UninstallResult Run()
    {
        test::AsUserOnAThread(account, [] { InstallProcessMgr::GetInstance()->UnInstall(); });
        return InstallProcessMgr::GetInstance()->LastResult();
    }

    TestWorld world;
    const Account account{kTestUser, kTestUser, world.Home(), {kTestUser}};
    const ProcProcessLister processes;
    FileOperations files;
    std::unique_ptr<LocalRootSteps> steps;
    std::unique_ptr<test::ServedHelper> helper;
};

TEST_F(AsInvokingUser, CleansTheUsersFoldersAsThem)
{
    EXPECT_TRUE(Run().Complete());
    for (const QString& name : {world.Names().en, world.Names().ch, QString("ZEVA")}) {
        EXPECT_FALSE(QFileInfo::exists(world.Desktop() + "/" + name + ".desktop")) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(world.Desktop() + "/" + name + ".lnk")) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(Apps() + "/" + world.Names().en));
    EXPECT_FALSE(QFileInfo::exists(world.Install()));
    EXPECT_FALSE(QFileInfo::exists(world.KeyFile()));
    world.ExpectCanariesIntact();
}

// A subfolder of the user's menu folder swapped for a link to a folder of root's, which the user
// cannot write, while the step removes the menu folder: that folder stays whole, run after run.
TEST_F(AsInvokingUser, SwappedMenuSubfolderLeavesRootsFolderWhole)
{
    const QString target = world.Root() + "/target";
    test::MakeTarget(target);
    const QString menu = Apps() + "/" + world.Names().en;
    for (int run = 0; run < 10; ++run) {
        test::AsUserOnAThread(account, [&] {
            QDir(menu).removeRecursively();
            MakeMenuFolder(world.Names().en, 40);
        });
        QStringList subfolders;
        for (int i = 0; i < 40; ++i)
            subfolders << menu + QString("/s%1").arg(i, 2, 10, QChar('0'));
        world.WriteKey();
        {
            // The user swaps, as only the user may write there.
            const test::LinkSwapper swapper(subfolders, target, world.Home() + "/spare", account);
            Run();
        }
        ASSERT_TRUE(test::TargetWhole(target)) << "run " << run;
    }
}

// A user-dirs.dirs that would hold or flood its reader: the step as the user fails at once, the
// rest of the run goes on, and nothing of the user's is guessed at.
TEST_F(AsInvokingUser, UserDirsThatHoldTheReaderFailTheStep)
{
    const QString dirs = world.Home() + "/.config/user-dirs.dirs";
    struct Case {
        const char* what;
        void (*make)(const QString& path);
    };
    const Case cases[] = {
        {"a FIFO", [](const QString& path) { ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0644), 0); }},
        {"a link to /dev/zero", [](const QString& path) { ASSERT_TRUE(QFile::link("/dev/zero", path)); }},
        {"a file too large", [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(QByteArray(100 * 1024, '#'));
         }},
    };
    for (const Case& c : cases) {
        world.WriteKey();
        QDir().mkpath(world.Install());
        test::AsUserOnAThread(account, [&] {
            QFile::remove(dirs);
            c.make(dirs);
        });
        const UninstallResult result = Run();
        EXPECT_TRUE(result.folderDone) << c.what;
        EXPECT_FALSE(result.shortcutsDone) << c.what;
        EXPECT_TRUE(QFileInfo::exists(world.Desktop() + "/ZEVA.desktop")) << c.what;
    }
}

// The child is the user's for good: every id, the groups, and an environment of nothing of root's.
TEST_F(AsInvokingUser, ChildTakesTheIdentityForGood)
{
    Account withGroups = account;
    withGroups.groups = {kTestUser, kTestUser + 1};
    const ChildRun run = RunAsUser(withGroups, "/bin/sh", {"-c", "grep -E '^(Uid|Gid|Groups):' /proc/self/status; env"},
                                   std::chrono::seconds(10));
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 0);
    const QString id = QString::number(kTestUser);
    const QString group = QString::number(kTestUser + 1);
    QStringList lines = QString::fromUtf8(run.report).split('\n', Qt::SkipEmptyParts);
    const QString all = QString("%1\t%1\t%1\t%1").arg(id);
    EXPECT_TRUE(lines.contains("Uid:\t" + all)) << run.report.toStdString();
    EXPECT_TRUE(lines.contains("Gid:\t" + all)) << run.report.toStdString();
    EXPECT_TRUE(lines.contains("Groups:\t" + id + " " + group + " ")) << run.report.toStdString();
    for (const QString& line : lines) {
        if (line.contains('=') && !line.startsWith("HOME=") && !line.startsWith("PATH=") &&
            !line.startsWith("LANG") && !line.startsWith("LC_") && !line.startsWith("PWD=") &&
            !line.startsWith("SHLVL=") && !line.startsWith("_="))
            ADD_FAILURE() << "taken from root: " << line.toStdString();
    }
}

// The child takes a session of its own, so no terminal of the caller's can be its controlling
// terminal, and its standard error is not the caller's.
TEST_F(AsInvokingUser, ChildIsApartFromTheCallersTerminal)
{
    const ChildRun run = RunAsUser(account, "/bin/sh", {"-c", "echo $$; cat /proc/$$/stat; readlink /proc/$$/fd/2"},
                                   std::chrono::seconds(10));
    ASSERT_TRUE(run.ended);
    const QStringList lines = QString::fromUtf8(run.report).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << run.report.toStdString();
    // After the name: state, parent, process group, session, controlling terminal.
    const QStringList stat = lines[1].mid(lines[1].lastIndexOf(')') + 2).split(' ');
    EXPECT_EQ(stat.value(3).toStdString(), lines[0].toStdString()) << "session";
    EXPECT_EQ(stat.value(4).toStdString(), "0") << "controlling terminal";
    EXPECT_EQ(lines[2].toStdString(), "/dev/null");
}

// With SIGCHLD ignored the system reaps children itself and no status is left to read: such a child
// has not been seen to succeed.
TEST_F(AsInvokingUser, ChildWhoseStatusCannotBeReadCountsAsFailed)
{
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    const ChildRun run = RunAsUser(account, "/bin/sh", {"-c", "exit 0"}, std::chrono::seconds(10));
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(run.ended);
}

// A child that outstays its time (held, stopped by its user, or writing without end) is ended and
// reaped; the run does not wait for it.
TEST_F(AsInvokingUser, ChildThatOverstaysIsEnded)
{
    for (const char* script : {"exec sleep 600", "kill -STOP $$", "exec cat /dev/zero"}) {
        const auto start = std::chrono::steady_clock::now();
        const ChildRun run = RunAsUser(account, "/bin/sh", {"-c", script}, std::chrono::seconds(1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << script;
        EXPECT_FALSE(run.ended) << script;
        EXPECT_LE(run.report.size(), kReportLimit) << script;
        int status = 0;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << script << ": a child is left";
        EXPECT_EQ(errno, ECHILD) << script;
    }
}

}  // namespace
}  // namespace appinstaller
