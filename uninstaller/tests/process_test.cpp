// The running check: the name rule against an injected process list, and against real processes;
// a process list that cannot be read; the check the folder step makes right before the removal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "file_ops.h"
#include "process_check.h"
#include "root_steps.h"
#include "test_world.h"

namespace appinstaller {
namespace {

class FakeLister : public ProcessLister {
public:
    QList<ProcessEntry> processes;
    bool fails = false;
    std::optional<QList<ProcessEntry>> Snapshot() const override
    {
        return fails ? std::nullopt : std::optional<QList<ProcessEntry>>(processes);
    }
    qint64 OwnPid() const override { return 100; }
};

struct NameCase {
    const char* programName;
    QList<ProcessEntry> processes;
    bool running;
    QList<qint64> ownProcesses = {};
};

TEST(ProcessCheck, NameRuleTable)
{
    const NameCase cases[] = {
        {"Tool", {{1, "Tool"}}, true},
        {"bin/Tool", {{1, "Tool"}}, true},
        {"C:\\Program Files\\Vantor\\Tool", {{1, "Tool"}}, true},  // both separators split
        {"/opt/a\\b/Tool", {{1, "Tool"}}, true},
        {"Tool", {{1, "tool"}, {2, "TOOL"}}, false},                  // case-sensitive
        {"Tool", {{1, "Tool2"}, {2, "Too"}}, false},                  // whole name only
        {"Tool", {{100, "Tool"}}, false},                             // our own process
        {"Tool", {{100, "Tool"}, {7, "Tool"}}, true},
        // The uninstaller's window and root helper are its own, whatever their name.
        {"Tool", {{100, "Tool"}, {7, "Tool"}, {8, "Tool"}}, false, {7, 8}},
        {"Tool", {{7, "Tool"}, {9, "Tool"}}, true, {7, 8}},
        {"", {{1, ""}, {2, "Tool"}}, false},                          // empty names never match
        {"dir/", {{1, ""}}, false},
        {"Tool", {}, false},
    };
    for (const NameCase& c : cases) {
        FakeLister lister;
        lister.processes = c.processes;
        EXPECT_EQ(IsProcessRunning(c.programName, lister, c.ownProcesses), c.running) << c.programName;
    }
    FakeLister broken;
    broken.fails = true;
    broken.processes = {{1, "Tool"}};
    EXPECT_FALSE(IsProcessRunning("Tool", broken)) << "no snapshot answers not running";
}

// Starts a copy of sleep at path and waits until the process runs that executable.
pid_t StartSleepAs(const QString& path)
{
    EXPECT_TRUE(QFile::copy("/bin/sleep", path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray file = QFile::encodeName(path);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(file.constData(), file.constData(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    const QString exe = QString("/proc/%1/exe").arg(pid);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::symLinkTarget(exe) == path; }));
    return pid;
}

void Stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Copies of sleep run under the names; they end with the test.
class Sleepers {
public:
    explicit Sleepers(const QStringList& names)
    {
        for (const QString& name : names)
            m_pids << StartSleepAs(m_dir.filePath(name));
    }
    ~Sleepers()
    {
        for (const pid_t pid : m_pids)
            Stop(pid);
    }

private:
    QTemporaryDir m_dir;
    QList<pid_t> m_pids;
};

// The sleepers' names are no test world's program name: a world's running check sees every
// process of the machine, other tests' among them.
TEST(ProcessCheck, RealProcesses)
{
    const QString longName = "SleeperDeviceToolLongName";  // longer than the kernel's 15-character name
    Sleepers sleepers({"SleeperTool", "sleepertool2", longName});
    EXPECT_TRUE(IsProcessRunning("/opt/vantor/SleeperTool", ProcProcessLister()));
    EXPECT_TRUE(IsProcessRunning(longName, ProcProcessLister()));
    EXPECT_FALSE(IsProcessRunning(longName.left(15), ProcProcessLister()));
    EXPECT_FALSE(IsProcessRunning("SLEEPERTOOL2", ProcProcessLister()));
    EXPECT_FALSE(IsProcessRunning("sleepertool", ProcProcessLister()));
}

// Other copies of this test program may run at the same time, so only the walk's view of this
// process is checked here; the exclusion itself is in the table above.
TEST(ProcessCheck, WalkSeesThisProcessUnderItsExecutableName)
{
    const QString self = QFile::symLinkTarget("/proc/self/exe");
    EXPECT_EQ(ProcProcessLister().OwnPid(), getpid());
    const auto all = ProcProcessLister().Snapshot();
    ASSERT_TRUE(all.has_value());
    const QString base = self.mid(self.lastIndexOf('/') + 1);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const ProcessEntry& p) {
        return p.pid == getpid() && p.name == base;
    }));
}

TEST(ProcessCheck, DeletedExecutableKeepsItsName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("GoneTool");
    const pid_t pid = StartSleepAs(path);
    QFile::remove(path);
    EXPECT_TRUE(QFile::symLinkTarget(QString("/proc/%1/exe").arg(pid)).endsWith(" (deleted)"));
    EXPECT_TRUE(IsProcessRunning("GoneTool", ProcProcessLister()));
    Stop(pid);
}

// A process list as set; the test's process is 100.
class ScriptedLister : public ProcessLister {
public:
    std::optional<QList<ProcessEntry>> list;
    mutable int snapshots = 0;
    std::optional<QList<ProcessEntry>> Snapshot() const override { return ++snapshots, list; }
    qint64 OwnPid() const override { return 100; }
};

// A list that cannot be read answers "not running" at start-up, and nothing right before the removal,
// which must not take it for "not running": no list, or one without the checking process.
TEST(ProcessCheck, UnreadListIsNotRunningAtStartUpAndUnknownBeforeTheRemoval)
{
    struct Case {
        const char* what;
        std::optional<QList<ProcessEntry>> list;
        bool atStartUp;
        std::optional<bool> beforeRemoval;
    };
    const Case cases[] = {
        {"no list", std::nullopt, false, std::nullopt},
        {"an empty list", QList<ProcessEntry>{}, false, std::nullopt},
        {"another system's list, with the tool", QList<ProcessEntry>{{1, "Tool"}}, true, std::nullopt},
        {"this process alone", QList<ProcessEntry>{{100, "uninstall"}}, false, false},
        {"this process and the tool", QList<ProcessEntry>{{100, "uninstall"}, {7, "Tool"}}, true, true},
    };
    for (const Case& c : cases) {
        ScriptedLister lister;
        lister.list = c.list;
        EXPECT_EQ(IsProcessRunning("Tool", lister), c.atStartUp) << c.what;
        EXPECT_EQ(IsProcessRunningIfKnown("Tool", lister), c.beforeRemoval) << c.what;
    }

    // The same from folders that are no /proc of this system.
    QTemporaryDir empty, foreign;
    QDir().mkpath(foreign.filePath("1"));
    ASSERT_TRUE(QFile::link("/opt/vantor/Tool", foreign.filePath("1/exe")));
    for (const QString& root : {QString("/nonexistent-proc"), empty.path(), foreign.path()}) {
        const ProcProcessLister lister(root);
        EXPECT_EQ(IsProcessRunning("Tool", lister), root == foreign.path()) << root.toStdString();
        EXPECT_EQ(IsProcessRunningIfKnown("Tool", lister), std::nullopt) << root.toStdString();
    }
    EXPECT_FALSE(ProcProcessLister("/nonexistent-proc").Snapshot().has_value());
    EXPECT_EQ(IsProcessRunningIfKnown("NoProcessHasThisName", ProcProcessLister()), false);
}

// The folder step asks whether the tool runs after it found the folder (which waits for the user's
// child listing their folders), right before the removal, whether root runs the steps itself or
// serves them to a window; a list that cannot be read keeps the folder. A step with nothing left to
// remove asks nothing.
TEST(ProcessCheck, FolderStepChecksTheToolRightBeforeTheRemoval)
{
    const QList<ProcessEntry> own{{100, "uninstall"}};
    const QList<ProcessEntry> withTool = own + QList<ProcessEntry>{{7, test::ProductNames().programName}};
    struct Case {
        const char* what;
        std::optional<QList<ProcessEntry>> before;  // until the user's folders are asked for
        std::optional<QList<ProcessEntry>> after;   // from then on
        bool keyThere;
        bool done, removed;
    };
    const Case cases[] = {
        {"not running", own, own, true, true, true},
        {"started while the user's folders were asked for", own, withTool, true, false, false},
        {"running all along", withTool, withTool, true, false, false},
        {"no list", own, std::nullopt, true, false, false},
        {"a list without this process", own, QList<ProcessEntry>{{7, "Other"}}, true, false, false},
        {"nothing left to remove", std::nullopt, std::nullopt, false, true, false},
    };
    for (const Case& c : cases) {
        for (const bool served : {false, true}) {
            const std::string what = std::string(c.what) + (served ? ", served to a window" : ", root's own");
            test::TestWorld world;
            world.WriteConfig();
            world.Populate();
            if (c.keyThere)
                world.WriteKey();
            ScriptedLister lister;
            lister.list = c.before;
            FileOperations files;
            LocalRootSteps steps(lister, files, [&] {
                lister.list = c.after;
                return ProcessFolders();
            });
            bool done = false;
            if (served) {
                test::ServedHelper helper(steps);
                done = helper.Client().RemoveFolder();
            } else {
                done = steps.RemoveFolder();
            }
            EXPECT_EQ(done, c.done) << what;
            EXPECT_EQ(QFileInfo::exists(world.Install()), !c.removed) << what;
            if (!c.keyThere) {
                EXPECT_EQ(lister.snapshots, 0) << what;
            }
            world.ExpectCanariesIntact();
        }
    }
}

// The same with a real process: the tool starts while the user's folders are asked for.
TEST(ProcessCheck, ToolStartedDuringTheFolderStepKeepsTheFolder)
{
    test::ProductNames names;
    names.programName = QString("LateTool%1").arg(getpid());
    test::TestWorld world(names);
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    const ProcProcessLister processes;
    FileOperations files;
    std::optional<Sleepers> tool;
    LocalRootSteps steps(processes, files, [&] {
        tool.emplace(QStringList{names.programName});
        return ProcessFolders();
    });
    test::ServedHelper helper(steps);
    EXPECT_FALSE(helper.Client().RemoveFolder());
    EXPECT_TRUE(QFileInfo::exists(world.Install() + "/lib/deep/data.bin"));
    world.ExpectCanariesIntact();
}

}  // namespace
}  // namespace appinstaller
