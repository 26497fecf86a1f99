// The uninstall sequence on a throw-away world: what goes, what stays, and every refusal.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>
#include <QThread>

#include "app_config.h"
#include "file_ops.h"
#include "install_process.h"
#include "process_check.h"
#include "registry.h"
#include "root_steps.h"
#include "test_world.h"

namespace appinstaller {
namespace {

using test::ProductNames;
using test::ScriptedFiles;
using test::TestWorld;

// Checks the targets the steps would act on against the world's root; the sequence runs only when
// they pass.
UninstallResult RunChecked(TestWorld& world)
{
    // The lister, file operations and step object here only compute which folder would be removed.
    // None of them is handed to the uninstall run below.
    const ProcProcessLister processes;
    FileOperations files;
    // Only the Remove state adds the folder's path to the checked list, so a refused or absent
    // folder adds nothing to check.
    const FolderTarget folder = LocalRootSteps(processes, files, ProcessFolders).FolderToRemove();
    const AppConfigMgr* config = AppConfigMgr::GetInstance();
    // Shortcut targets come from the configured GetSoftwareNameEN and GetSoftwareNameCH names, the
    // same names the run itself reads from the config.
    const ShortcutTargets shortcuts =
        ListShortcutTargets(config->GetSoftwareNameEN(), config->GetSoftwareNameCH(), ProcessFolders());
    // Desktop files, menu folders and menu links are joined into one list so that a single loop
    // checks every kind of target.
    QStringList acting = shortcuts.shortcutFiles + shortcuts.menuFolders + shortcuts.menuLinks;
    if (folder.state == FolderTarget::Remove)
        acting << folder.path;
    for (const QString& path : acting) {
        // The first path outside the world stops the check. ADD_FAILURE marks the test failed
        // without aborting, and the default result is returned, so UnInstall is never reached.
        if (!world.Inside(path)) {
            ADD_FAILURE() << "target outside the world: " << path.toStdString();
            return {};
        }
    }
    // The outcome is read back from the singleton after UnInstall returns, not taken from a return
    // value.
    InstallProcessMgr::GetInstance()->UnInstall();
    return InstallProcessMgr::GetInstance()->LastResult();
}

// Entries that disappeared or changed between two snapshots.
QStringList Changed(const QMap<QString, QString>& before, const QMap<QString, QString>& after)
{
    // A key missing from after compares against a default QString, so a removed entry with a
    // non-empty value is listed. Example: before {"/a":"x"}, after {"/b":"y"} gives ["/a", "/b"].
    QStringList changed;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (after.value(it.key()) != it.value())
            changed << it.key();
    }
    // This second pass adds keys that exist only in after; a key whose value changed was already
    // listed once by the first loop.
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!before.contains(it.key()))
            changed << it.key();
    }
    return changed;
}

TEST(Sequence, FullRunRemovesTheProductAndKeepsTheRest)
{
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    // The snapshot is taken only after config, files and key are all written, so later differences
    // come from the run alone.
    const auto before = world.Snapshot();

    // Each progress signal is recorded together with the thread that ran the slot, to show reports
    // reach the main thread.
    struct Report {
        int percent;
        QString text;
        bool onGuiThread;
    };
    QList<Report> reports;
    QObject receiver;
    // The receiver lives on the main thread, so signals emitted from the worker are queued and the
    // lambda runs only once events are processed below.
    QObject::connect(InstallProcessMgr::GetInstance(), &InstallProcessMgr::signalProcess, &receiver,
                     [&](int percent, const QString& text) {
                         reports.append({percent, text, QThread::currentThread() == qApp->thread()});
                     });
    UnInstallThread worker;
    worker.start();
    // Waits at most 10000 ms; on timeout the test stops before any report is inspected.
    ASSERT_TRUE(worker.wait(10000));
    QCoreApplication::processEvents();  // the queued reports

    ASSERT_EQ(reports.size(), 4);
    // The run must report exactly these four steps in order, at 0, 30, 60 and 100 percent.
    const QList<QPair<int, const char*>> expected{{0, "BeganToUnloadWkJrSaJaAq"},
                                                  {30, "DeleteShortcutULXVgdVTs"},
                                                  {60, "ClearTheRegistryeuyqTkYHjj"},
                                                  {100, "Uninstalled"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reports[i].percent, expected[i].first);
        // Expected texts pass through QObject::tr, so they match under whatever translation is
        // loaded.
        EXPECT_EQ(reports[i].text, QObject::tr(expected[i].second));
        EXPECT_TRUE(reports[i].onGuiThread);
    }
    EXPECT_TRUE(InstallProcessMgr::GetInstance()->LastResult().Complete());

    // Paths are relative to the world's root. Desktop entries are expected gone for both names and
    // ZEVA, in both .desktop and .lnk forms; menu folders only for the two names.
    QStringList expectedGone{"/inst"};
    for (const QString& name : {world.Names().en, world.Names().ch, QString("ZEVA")})
        expectedGone << "/home/Desktop/" + name + ".desktop" << "/home/Desktop/" + name + ".lnk";
    for (const QString& name : {world.Names().en, world.Names().ch})
        expectedGone << "/data/applications/" + name;
    // Stripping the root prefix gives the key's root-relative path, e.g. root "/tmp/w" and key
    // "/tmp/w/keys/k" give "/keys/k".
    expectedGone << world.KeyFile().mid(world.Root().size());
    // A change must equal a target or lie below it; adding "/" keeps "/inst" from matching a
    // sibling such as "/install".
    for (const QString& path : Changed(before, world.Snapshot())) {
        EXPECT_TRUE(std::any_of(expectedGone.begin(), expectedGone.end(),
                                [&](const QString& gone) { return path == gone || path.startsWith(gone + "/"); }))
            << "changed outside the targets: " << path.toStdString();
    }
    // Changed only shows nothing else moved; this loop also proves each target was actually
    // removed.
    for (const QString& gone : expectedGone)
        EXPECT_FALSE(QFileInfo::exists(world.Root() + gone)) << gone.toStdString();
    world.ExpectCanariesIntact();
}

// A second uninstaller confirmed on the same installation runs its steps after the first removed the
// folder and then the key: nothing is left, and it reports no step as failed.
TEST(Sequence, ARunAfterAnotherFinishedFindsNothingLeftToDo)
{
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    ASSERT_TRUE(RunChecked(world).Complete());
    // The key is the last thing removed, so its absence shows the first run finished before the
    // second UnInstall is called directly, without the target check.
    ASSERT_FALSE(QFileInfo::exists(world.KeyFile()));
    InstallProcessMgr::GetInstance()->UnInstall();
    const UninstallResult second = InstallProcessMgr::GetInstance()->LastResult();
    EXPECT_TRUE(second.Complete()) << second.FailedSteps().join(", ").toStdString();
    world.ExpectCanariesIntact();
}

// One row of the guard table: product names, the InstallLocation text, expected folder and
// shortcut outcomes, and root-relative paths allowed to change.
struct GuardCase {
    const char* name;
    ProductNames names;
    QString location;  // "%T" stands for the world's root; null: no InstallLocation value
    bool folderDone, shortcutsDone;
    QStringList mayChange;  // below the root; the product's own shortcuts may always go
    // Runs after the key is written and before the snapshot, so it can rewrite the key or add
    // links the run will meet.
    void (*prepare)(TestWorld&) = nullptr;
};

// Only en and ch are set; every other ProductNames field keeps its default.
ProductNames Named(const QString& en, const QString& ch)
{
    ProductNames names;
    names.en = en;
    names.ch = ch;
    return names;
}

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardTable, ActsOnlyOnTheNamedTargets)
{
    const GuardCase& c = GetParam();
    TestWorld world(c.names);
    world.WriteConfig();
    world.Populate();
    // isNull separates "no value" (NoLocation, CommaList) from the empty string of EmptyLocation.
    // The null case writes a key holding only DisplayName.
    if (c.location.isNull()) {
        world.WriteKey({"DisplayName=Tool"});
    } else {
        // Written through QSettings so that quotes and commas arrive as the text itself.
        QDir().mkpath(QFileInfo(world.KeyFile()).path());
        // QSettings writes the file when it goes out of scope at the end of this block, before
        // prepare and the snapshot run.
        QSettings key(world.KeyFile(), QSettings::IniFormat);
        // "%T" is replaced by the root, e.g. "\"%T/inst\"" with root /tmp/w gives
        // "\"/tmp/w/inst\"".
        key.setValue("InstallLocation", QString(c.location).replace("%T", world.Root()));
    }
    if (c.prepare)
        c.prepare(world);
    const auto before = world.Snapshot();
    const UninstallResult result = RunChecked(world);
    EXPECT_EQ(result.folderDone, c.folderDone);
    EXPECT_EQ(result.shortcutsDone, c.shortcutsDone);
    // Whenever the folder is refused, the key must stay as well.
    EXPECT_EQ(QFileInfo::exists(world.KeyFile()), !c.folderDone) << "the key is kept exactly when the folder stays";

    QStringList allowed = c.mayChange;
    allowed << world.KeyFile().mid(world.Root().size());
    // Shortcut paths are allowed only for names that are non-empty, hold no slash and are not
    // "..". A name like "../../sibling" therefore permits no change under it.
    for (const QString& name : {c.names.en, c.names.ch, QString("ZEVA")}) {
        if (!name.isEmpty() && !name.contains('/') && name != "..") {
            allowed << "/home/Desktop/" + name + ".desktop" << "/home/Desktop/" + name + ".lnk"
                    << "/data/applications/" + name;
        }
    }
    for (const QString& path : Changed(before, world.Snapshot())) {
        EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                                [&](const QString& a) { return path == a || path.startsWith(a + "/"); }))
            << "changed outside the targets: " << path.toStdString();
    }
    world.ExpectCanariesIntact();
}

void LinkInstall(TestWorld& world)
{
    // Makes "instlink" a symbolic link to the install folder; the LinkedLocation row expects the
    // folder kept when the location goes through this link.
    QFile::link(world.Install(), world.Root() + "/instlink");
}

// Links in the middle of a location: to "/", and to the world's root, the parent of the home folder
// and of the key store; a link to itself cannot be resolved.
void LinkMiddles(TestWorld& world)
{
    QFile::link("/", world.Root() + "/fsroot");
    QFile::link(world.Root(), world.Root() + "/up");
    QFile::link(world.Root() + "/loop", world.Root() + "/loop");
}

// A link in a folder others can write: whoever wrote it decides where it leads.
void LinkInAnOpenFolder(TestWorld& world)
{
    QDir().mkpath(world.Root() + "/open");
    // 0x7777 sets Qt's read, write and execute flags for owner, user, group and others, so others
    // can write into "open".
    QFile::setPermissions(world.Root() + "/open", QFileDevice::Permissions(0x7777));
    QFile::link(world.Root(), world.Root() + "/open/up");
}

// Unquoted commas, as a hand-written key may hold them.
void CommaKey(TestWorld& world)
{
    // Names the install folder and "sibling" joined by a bare comma; the CommaList row expects
    // neither folder to be removed.
    world.WriteKey({"InstallLocation=" + world.Install() + "," + world.Root() + "/sibling"});
}

void LinkMenuFolder(TestWorld& world)
{
    // Replaces the English menu folder with a link to "sibling". The run must remove the link
    // itself but leave what it points to.
    QDir(world.Applications() + "/" + world.Names().en).removeRecursively();
    QFile::link(world.Root() + "/sibling", world.Applications() + "/" + world.Names().en);
}

// Rows that refuse the folder still expect shortcuts done. Rows with "..", ".", slash or backslash
// names still remove the folder but report shortcuts not done, while an empty name is skipped and
// counts as done. Each row's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Sequence, GuardTable,
    ::testing::Values(
        GuardCase{"Plain", {}, "%T/inst", true, true, {"/inst"}},
        GuardCase{"QuotedLocation", {}, "\"%T/inst\"", true, true, {"/inst"}},
        GuardCase{"UncleanPath", {}, "%T/sibling/../inst/", true, true, {"/inst"}},
        GuardCase{"AlreadyGone", {}, "%T/gone", true, true, {}},
        GuardCase{"NoLocation", {}, QString(), false, true, {}},
        GuardCase{"EmptyLocation", {}, "", false, true, {}},
        GuardCase{"CommaList", {}, QString(), false, true, {}, CommaKey},
        GuardCase{"Relative", {}, "inst", false, true, {}},
        GuardCase{"FileSystemRoot", {}, "/", false, true, {}},
        GuardCase{"TopLevel", {}, "/usr", false, true, {}},
        GuardCase{"SystemFolder", {}, "/usr/share", false, true, {}},
        GuardCase{"Home", {}, "%T/home", false, true, {}},
        GuardCase{"AncestorOfHome", {}, "%T", false, true, {}},
        GuardCase{"Desktop", {}, "%T/home/Desktop", false, true, {}},
        GuardCase{"ApplicationsFolder", {}, "%T/data/applications", false, true, {}},
        GuardCase{"DataHome", {}, "%T/data", false, true, {}},
        GuardCase{"KeyStoreRoot", {}, "%T/keys", false, true, {}},
        GuardCase{"InsideKeyStoreRootIsAllowed", {}, "%T/keys/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/"
                  "Windows/CurrentVersion/Uninstall/nothing", true, true, {}},
        GuardCase{"LinkedLocation", {}, "%T/instlink", false, true, {}, LinkInstall},
        GuardCase{"DotDotHome", {}, "%T/inst/../home", false, true, {}},
        GuardCase{"LinkedMiddleToRoot", {}, "%T/fsroot/srv", false, true, {}, LinkMiddles},
        GuardCase{"LinkedMiddleToHome", {}, "%T/up/home", false, true, {}, LinkMiddles},
        GuardCase{"LinkedMiddleToKeyStore", {}, "%T/up/keys", false, true, {}, LinkMiddles},
        GuardCase{"LinkLoopInTheMiddle", {}, "%T/loop/inst", false, true, {}, LinkMiddles},
        GuardCase{"LinkedMiddleToAPlainFolder", {}, "%T/up/inst", true, true, {"/inst"}, LinkMiddles},
        GuardCase{"LinkedMiddleInAFolderOthersCanWrite", {}, "%T/open/up/inst", false, true, {}, LinkInAnOpenFolder},
        GuardCase{"EmptyNamesSkippedSilently", Named("Vantor Tool", ""), "%T/inst", true, true, {"/inst"}},
        GuardCase{"DotDotName", Named("Vantor Tool", ".."), "%T/inst", true, false, {"/inst"}},
        GuardCase{"DotName", Named(".", "Vantor Tool CH"), "%T/inst", true, false, {"/inst"}},
        GuardCase{"SlashName", Named("../../sibling", "Vantor Tool CH"), "%T/inst", true, false, {"/inst"}},
        GuardCase{"BackslashName", Named("a\\b", "Vantor Tool CH"), "%T/inst", true, false, {"/inst"}},
        GuardCase{"LinkedMenuFolderLosesOnlyTheLink", {}, "%T/inst", true, true, {"/inst"}, LinkMenuFolder}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sequence, LinkedMenuFolderKeepsItsTarget)
{
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    LinkMenuFolder(world);
    RunChecked(world);
    // The menu path must no longer be a link, and the file it led to must survive.
    EXPECT_FALSE(QFileInfo(world.Applications() + "/" + world.Names().en).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(world.Root() + "/sibling/keep.txt"));
}

// The expected outcome of each step when file operations fail on one path.
struct FailureCase {
    const char* name;
    const char* failingSuffix;  // the file operation fails on paths ending so
    bool folderDone, shortcutsDone, keyDone;
};

class InjectedFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InjectedFailures, MakeTheRunIncomplete)
{
    const FailureCase& c = GetParam();
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    ScriptedFiles files;
    // Every path ending in the row's suffix fails. The closure holds c by reference, and c
    // outlives the run.
    files.failOn = [&](const QString& path) { return path.endsWith(c.failingSuffix); };
    // The scripted operations replace those the manager would otherwise use, so the injected
    // failures reach the run.
    InstallProcessMgr::GetInstance()->SetFileOperations(&files);
    const UninstallResult result = RunChecked(world);
    EXPECT_EQ(result.folderDone, c.folderDone);
    EXPECT_EQ(result.shortcutsDone, c.shortcutsDone);
    EXPECT_EQ(result.keyDone, c.keyDone);
    EXPECT_FALSE(result.Complete());
    EXPECT_EQ(QFileInfo::exists(world.KeyFile()), !c.keyDone);
    world.ExpectCanariesIntact();
}

// A failure on "/inst" keeps both the folder and the key while shortcuts still go. A failing
// shortcut or menu folder leaves shortcuts incomplete, though the folder and key are removed.
INSTANTIATE_TEST_SUITE_P(Sequence, InjectedFailures,
                         ::testing::Values(FailureCase{"FolderNotEmptied", "/inst", false, true, false},
                                           FailureCase{"ShortcutStays", "ZEVA.lnk", true, false, true},
                                           FailureCase{"MenuFolderStays", "Vantor Tool CH", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sequence, NonAsciiProductName)
{
    // Checks that file names encode to the same UTF-8 bytes; without a UTF-8 locale the name on
    // disk would differ and the test would prove nothing.
    ASSERT_EQ(QFile::encodeName(QString::fromUtf8("\xE5\xB7\xA5")), QByteArray("\xE5\xB7\xA5"))
        << "the tests run under a UTF-8 locale";
    TestWorld world(Named("Vantor Tool", QString::fromUtf8("\xE7\xBB\xB4\xE6\xA3\x95\xE5\xB7\xA5\xE5\x85\xB7")));
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    const QString menu = world.Applications() + "/" + world.Names().ch;
    // The menu folder must exist first, so its absence afterwards shows the run removed it.
    ASSERT_TRUE(QFileInfo::exists(menu));
    EXPECT_TRUE(RunChecked(world).Complete());
    EXPECT_FALSE(QFileInfo::exists(menu));
    EXPECT_FALSE(QFileInfo::exists(world.Desktop() + "/" + world.Names().ch + ".desktop"));
    world.ExpectCanariesIntact();
}

}  // namespace
}  // namespace appinstaller
