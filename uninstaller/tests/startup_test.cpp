// Start-up outcomes through the start-up function: the dialog shown, the exit code, and an
// untouched tree after every refusal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include "completed_page.h"
#include "main_window.h"
#include "pavex/buttons.h"
#include "pavex/dialogs.h"
#include "process_check.h"
#include "registry.h"
#include "root_steps.h"
#include "startup.h"
#include "test_world.h"

namespace appinstaller {
namespace {

using test::ScriptedFiles;
using test::TestWorld;

// A root helper that went away: no answer to anything.
class LostHelper : public RootSteps {
public:
    // Both queries answer nullopt and both steps report failure, so start-up gets neither a yes
    // nor a no from this helper.
    std::optional<bool> IsToolRunning() override { return std::nullopt; }
    std::optional<bool> IsInstalled() override { return std::nullopt; }
    bool RemoveFolder() override { return false; }
    bool ClearKey() override { return false; }
};

// Snapshot returns whatever the test put in processes; OwnPid is 1, the pid the table test gives
// its own entry, so only a second entry can stand for another running tool.
class FixedLister : public ProcessLister {
public:
    QList<ProcessEntry> processes;
    std::optional<QList<ProcessEntry>> Snapshot() const override { return processes; }
    qint64 OwnPid() const override { return 1; }
};

// Counts every look into the store, to show that a refused start reads nothing.
class CountingStore : public IniKeyStore {
public:
    using IniKeyStore::IniKeyStore;
    // Mutable because Keys, IsAbsent and Value are const overrides that still bump the count.
    mutable int reads = 0;
    // The comma operator counts first and then returns the base store's answer unchanged.
    QStringList Keys(const QString& key) const override { return ++reads, IniKeyStore::Keys(key); }
    bool IsAbsent(const QString& key) const override { return ++reads, IniKeyStore::IsAbsent(key); }
    QVariant Value(const QString& key, const QString& name) const override
    {
        return ++reads, IniKeyStore::Value(key, name);
    }
};

// Which button RunStartUp clicks on a Pavex dialog; a QMessageBox always gets Ok, whatever the
// answer.
enum class Answer { Confirm, Cancel };

struct Outcome {
    QString dialogClass;  // the modal widget that was shown first
    QString dialogText;
    int exitCode = 0;
};

// Runs start-up, answering the first modal dialog, and clicking Completed once the end page shows.
Outcome RunStartUp(RootSteps* root, Answer answer)
{
    Outcome outcome;
    // Set up before RunUninstaller so the polling is already queued when start-up opens its first
    // modal; OnNextModal acts on one modal only, so later dialogs go unanswered by this handler.
    test::OnNextModal([&](QWidget* modal) {
        outcome.dialogClass = modal->metaObject()->className();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            outcome.dialogText = box->text();
            box->button(QMessageBox::Ok)->click();
            return;
        }
        // Any modal that is not a QMessageBox is treated as a Pavex dialog, whose text label and
        // buttons are found by object name.
        outcome.dialogText = modal->findChild<QLabel*>("pavexContentLabel")->text();
        const char* button = answer == Answer::Confirm ? "pavexConfirmBtn" : "pavexCancelBtn";
        modal->findChild<QPushButton*>(button)->click();
    });
    // Every 20 ms scans the top-level widgets for a visible MainWindow showing its end page and
    // clicks Completed, which lets RunUninstaller return on the paths that reach that page; the
    // timer lives on the stack and stops when RunStartUp returns.
    QTimer completer;
    QObject::connect(&completer, &QTimer::timeout, [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<MainWindow*>(top);
            if (window && window->isVisible() && window->Stack()->currentWidget() == window->EndPage())
                window->EndPage()->Ui().m_pCompletedBtn->click();
        }
    });
    completer.start(20);
    // Runs the real start-up on the application's event loop; the two timers above are what answer
    // it from inside.
    outcome.exitCode = RunUninstaller(*qApp, root);
    return outcome;
}

// Whose root steps start-up gets: this process's, none (the rights were not granted), or a helper
// that is gone.
enum class Rights { Own, None, Lost };

// One row of the table: the inputs (rights, running tool, installed key, answer, failing folder)
// and the expected first dialog, its text key and the exit code.
struct StartCase {
    const char* name;
    Rights rights;
    bool running;
    bool installed;
    Answer answer;
    const char* dialogClass;
    const char* dialogText;  // translation key, context QObject
    int exitCode;
    // When set, any removal whose path ends in /inst fails, which is the row that expects exit
    // code 1 with folder and key left.
    bool failingFolder = false;
};

class StartupTable : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartupTable, Outcome)
{
    const StartCase& c = GetParam();
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    if (c.installed)
        world.WriteKey();
    // Taken after the world is built and the key written, so a refused start must leave the tree
    // exactly as it stands here.
    const auto before = world.Snapshot();

    FixedLister lister;
    lister.processes = {{1, "ours"}};
    // Pid 4242 carries the product's program name, the same name Populate gives the installed tool
    // file.
    if (c.running)
        lister.processes.append({4242, world.Names().programName});
    CountingStore store(world.KeyRoot());
    // The singleton reads through this counting store; the world, declared earlier, is destroyed
    // later and sets the singleton's store back to null.
    RegistryMgr::GetInstance()->SetKeyStore(&store);
    ScriptedFiles files;
    if (c.failingFolder)
        files.failOn = [](const QString& path) { return path.endsWith("/inst"); };
    LocalRootSteps own(lister, files, ProcessFolders);
    LostHelper lost;
    // Indexed by the Rights value, so the enum's order Own, None, Lost must match this array's
    // order: Own gets the local steps, None a null pointer, Lost the helper that answers nothing.
    RootSteps* const root[] = {&own, nullptr, &lost};

    const Outcome outcome = RunStartUp(root[static_cast<int>(c.rights)], c.answer);
    EXPECT_EQ(outcome.dialogClass, c.dialogClass);
    EXPECT_EQ(outcome.dialogText, QObject::tr(c.dialogText));
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    // Exit code -1 marks every refusal, and the whole-tree comparison covers files, folders, links
    // and contents.
    if (c.exitCode == -1) {
        EXPECT_EQ(world.Snapshot(), before) << "a refusal touches nothing";
    }
    // A null or lost helper must stop start-up before the key store is read even once.
    if (c.rights != Rights::Own) {
        EXPECT_EQ(store.reads, 0) << "without rights nothing is read";
    }
    if (c.exitCode == 0) {
        EXPECT_FALSE(QFileInfo::exists(world.Install()));
        EXPECT_FALSE(QFileInfo::exists(world.KeyFile()));
    }
    // With the folder removal failing, the key must stay too, so the product still counts as
    // installed.
    if (c.exitCode == 1) {
        EXPECT_TRUE(QFileInfo::exists(world.Install()));
        EXPECT_TRUE(QFileInfo::exists(world.KeyFile())) << "the key stays with the folder";
    }
    // Checked on every row, including the ones that delete the installation.
    world.ExpectCanariesIntact();
}

// Each row's name becomes the test's suffix, for example Startup/StartupTable.Outcome/Confirmed.
INSTANTIATE_TEST_SUITE_P(
    Startup, StartupTable,
    ::testing::Values(
        StartCase{"NotRoot", Rights::None, false, true, Answer::Confirm, "Pavex::CModalTipDialog",
                  "AuthorizationRefused", -1},
        StartCase{"HelperLost", Rights::Lost, false, true, Answer::Confirm, "Pavex::CModalTipDialog",
                  "AuthorizationRefused", -1},
        StartCase{"ToolRunning", Rights::Own, true, true, Answer::Confirm, "Pavex::CModalTipDialog",
                  "TheClientIsRunningPrnptTrdtT", -1},
        StartCase{"NotInstalled", Rights::Own, false, false, Answer::Confirm, "QMessageBox", "ThisSoftwareIsNotCurmXqDCfI",
                  -1},
        StartCase{"Rejected", Rights::Own, false, true, Answer::Cancel, "Pavex::CModalTipDialog",
                  "DetermineTheUninstalfYANYiIa", -1},
        StartCase{"Confirmed", Rights::Own, false, true, Answer::Confirm, "Pavex::CModalTipDialog",
                  "DetermineTheUninstalfYANYiIa", 0},
        StartCase{"ConfirmedIncomplete", Rights::Own, false, true, Answer::Confirm, "Pavex::CModalTipDialog",
                  "DetermineTheUninstalfYANYiIa", 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace appinstaller
