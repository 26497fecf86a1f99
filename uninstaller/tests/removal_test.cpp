// Removing the installation folder as root: nothing outside it goes, whatever links lie in it or
// are swapped into it while it is removed, whatever is mounted in it, however deep it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <future>

#include "file_ops.h"
#include "install_process.h"
#include "rootsafe/unique_fd.h"
#include "support/need.h"
#include "targets.h"
#include "test_world.h"

namespace appinstaller {
namespace {

using rootsafe::UniqueFd;
using test::TestWorld;

void Write(const QString& path, const QByteArray& data = "data\n")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
}

// Checks the location as the folder step does and removes what the check accepted.
bool RemoveChecked(const QString& location)
{
    const FolderTarget target = CheckInstallLocation(location, {});
    EXPECT_EQ(target.state, FolderTarget::Remove) << target.reason.toStdString();
    FileOperations files;
    return target.state == FolderTarget::Remove && files.RemoveTree(target.path, target.id);
}

TEST(Removal, LinksInsideAreRemovedAsLinks)
{
    TestWorld world;
    const QString inst = world.Install();
    const QString outside = world.Root() + "/sibling";
    test::MakeTarget(outside);
    Write(inst + "/a/b/c/file");
    Write(inst + "/read-only");
    QFile::setPermissions(inst + "/read-only", QFile::ReadOwner);
    QDir().mkpath(inst + "/closed/inner");
    Write(inst + "/closed/inner/file");
    struct Link {
        const char* name;
        QString target;
    } links[] = {{"a/to-folder", outside},
                 {"a/b/to-file", outside + "/keep0.txt"},
                 {"to-inner", outside + "/inner"},
                 {"dangling", world.Root() + "/nothing"},
                 {"loop", inst + "/loop"},
                 {"a/b/c/up", inst}};
    for (const Link& link : links)
        ASSERT_TRUE(QFile::link(link.target, inst + "/" + link.name)) << link.name;
    ASSERT_EQ(mkfifo(QFile::encodeName(inst + "/a/fifo").constData(), 0600), 0);
    const QByteArray closed = QFile::encodeName(inst + "/closed");
    ASSERT_EQ(chmod(closed.constData(), 0), 0);

    // Root passes through the rights of the folder the test closed. The removal is root's in the
    // product; run by another user, it cannot enter that folder, removes all the rest and fails.
    const bool entersClosed = faccessat(AT_FDCWD, closed.constData(), R_OK | X_OK, AT_EACCESS) == 0;
    EXPECT_EQ(RemoveChecked(inst), entersClosed);
    if (entersClosed)
        EXPECT_FALSE(QFileInfo::exists(inst));
    else
        EXPECT_EQ(QDir(inst).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  QStringList{"closed"});
    EXPECT_TRUE(test::TargetWhole(outside));
    world.ExpectCanariesIntact();
}

// A subfolder swapped for a link to a folder outside while the removal runs, as anyone who can
// write inside the tree can do it: the folder outside stays whole.
TEST(Removal, SwappedSubfolderLeavesTheTargetWhole)
{
    TestWorld world;
    const QString target = world.Root() + "/target";
    test::MakeTarget(target);
    for (int run = 0; run < 20; ++run) {
        QStringList subfolders;
        for (int i = 0; i < 100; ++i) {
            subfolders << world.Install() + QString("/logs/s%1").arg(i, 3, 10, QChar('0'));
            for (int f = 0; f < 3; ++f)
                Write(subfolders.back() + QString("/f%1").arg(f));
        }
        const FolderTarget checked = CheckInstallLocation(world.Install(), {});
        ASSERT_EQ(checked.state, FolderTarget::Remove);
        {
            const test::LinkSwapper swapper(subfolders, target, world.Root() + "/spare");
            FileOperations().RemoveTree(checked.path, checked.id);
        }
        ASSERT_TRUE(test::TargetWhole(target)) << "run " << run;
        QDir(world.Install()).removeRecursively();
        QDir(world.Root() + "/spare").removeRecursively();
    }
    world.ExpectCanariesIntact();
}

// Another folder put in the place of the one that was checked is not removed.
TEST(Removal, OnlyTheCheckedFolderIsRemoved)
{
    TestWorld world;
    Write(world.Install() + "/file");
    const FolderTarget checked = CheckInstallLocation(world.Install(), {});
    ASSERT_EQ(checked.state, FolderTarget::Remove);
    ASSERT_TRUE(QDir().rename(world.Install(), world.Root() + "/moved"));
    test::MakeTarget(world.Install());
    EXPECT_FALSE(FileOperations().RemoveTree(checked.path, checked.id));
    EXPECT_TRUE(test::TargetWhole(world.Install()));
    EXPECT_TRUE(QFileInfo::exists(world.Root() + "/moved/file"));
}

// Two removals of one tree at once (two uninstallers confirmed on one installation): each takes what
// the other removed first as removed, so both report the folder gone.
TEST(Removal, TwoRemovalsOfOneTreeAtOnceBothSucceed)
{
    TestWorld world;
    for (int round = 0; round < 20; ++round) {
        for (int d = 0; d < 20; ++d) {
            for (int f = 0; f < 50; ++f)
                Write(world.Install() + QString("/data/d%1/sub/f%2").arg(d).arg(f));
        }
        const FolderTarget checked = CheckInstallLocation(world.Install(), {});
        ASSERT_EQ(checked.state, FolderTarget::Remove);
        std::atomic<int> waiting{2};
        auto remove = [&] {
            --waiting;
            while (waiting > 0) {
            }
            return FileOperations().RemoveTree(checked.path, checked.id);
        };
        std::future<bool> other = std::async(std::launch::async, remove);
        const bool first = remove();
        EXPECT_TRUE(first) << "round " << round;
        EXPECT_TRUE(other.get()) << "round " << round;
        ASSERT_FALSE(QFileInfo::exists(world.Install())) << "round " << round;
    }
    world.ExpectCanariesIntact();
}

int OpenDescriptors()
{
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Deeper than the process may open descriptors, and than a path may be long.
TEST(Removal, DeeperThanTheDescriptorLimit)
{
    TestWorld world;
    constexpr int kDepth = 300;
    constexpr char kName[] = "a-folder-name-of-some-length";
    static_assert(kDepth * sizeof kName > PATH_MAX);
    UniqueFd dir(open(QFile::encodeName(world.Install()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(mkdirat(dir.Get(), kName, 0755), 0);
        dir = UniqueFd(openat(dir.Get(), kName, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.Valid());
    }
    ASSERT_EQ(close(openat(dir.Get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    dir.Reset();

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = OpenDescriptors() + 32;
    ASSERT_LT(low.rlim_cur, static_cast<rlim_t>(kDepth));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool removed = RemoveChecked(world.Install());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(QFileInfo::exists(world.Install()));
    world.ExpectCanariesIntact();
}

constexpr char kInMountNamespace[] = "UNINSTALLER_IN_MOUNT_NAMESPACE";

// What lies on another mount stays, mount point included, even when it is a bind mount of the same
// file system; the folder step fails and the key is kept. Runs again in a mount namespace of its
// own, where it may mount.
TEST(Removal, MountsInsideStay)
{
    if (!qEnvironmentVariableIsSet(kInMountNamespace)) {
        ZEVA_NEED("unshare", "--mount");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kInMountNamespace, "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start("unshare", {"--mount", "--propagation", "private", QCoreApplication::applicationFilePath(),
                                "--gtest_filter=Removal.MountsInsideStay"});
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        return;
    }
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    const QString tmpfs = world.Install() + "/lib/mounted";
    const QString bound = world.Install() + "/lib/deep/bound";
    QDir().mkpath(tmpfs);
    QDir().mkpath(bound);
    ASSERT_EQ(mount("tmpfs", QFile::encodeName(tmpfs).constData(), "tmpfs", 0, "mode=755"), 0);
    Write(tmpfs + "/on-tmpfs");
    test::MakeTarget(world.Root() + "/sibling/bound");
    ASSERT_EQ(mount(QFile::encodeName(world.Root() + "/sibling/bound").constData(),
                    QFile::encodeName(bound).constData(), nullptr, MS_BIND, nullptr),
              0);

    InstallProcessMgr::GetInstance()->UnInstall();
    const UninstallResult result = InstallProcessMgr::GetInstance()->LastResult();
    EXPECT_FALSE(result.folderDone);
    EXPECT_FALSE(result.keyDone);
    EXPECT_TRUE(QFileInfo::exists(world.KeyFile()));
    EXPECT_TRUE(QFileInfo::exists(tmpfs + "/on-tmpfs"));
    EXPECT_TRUE(test::TargetWhole(bound));
    EXPECT_FALSE(QFileInfo::exists(world.Install() + "/" + world.Names().programName)) << "the rest goes";
    EXPECT_FALSE(QFileInfo::exists(world.Install() + "/lib/deep/data.bin"));
    EXPECT_EQ(umount2(QFile::encodeName(bound).constData(), MNT_DETACH), 0);
    EXPECT_EQ(umount2(QFile::encodeName(tmpfs).constData(), MNT_DETACH), 0);
    EXPECT_TRUE(test::TargetWhole(world.Root() + "/sibling/bound"));
    world.ExpectCanariesIntact();
}

}  // namespace
}  // namespace appinstaller
