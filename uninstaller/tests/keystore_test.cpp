// The INI key store and the uninstall key on it: roots, hostile GUIDs, odd key files, clearing.
#include <gtest/gtest.h>

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "app_config.h"
#include "install_process.h"
#include "key_store.h"
#include "registry.h"
#include "support/need.h"
#include "support/shell.h"
#include "test_world.h"

namespace appinstaller {
namespace {

using test::ProductNames;
using test::TestWorld;

TEST(KeyStore, RootFollowsTheArchitecture)
{
    TestWorld world;
    RegistryMgr* registry = RegistryMgr::GetInstance();
    struct Row {
        const char* cpu;
        const char* file;
    };
    const Row rows[] = {
        {"x86_64", "/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall/{G}.ini"},
        {"ia64", "/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall/{G}.ini"},
        {"i386", "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/{G}.ini"},
        {"arm64", "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/{G}.ini"},
    };
    for (const Row& row : rows) {
        registry->SetArchitecture(RegistryMgr::ArchitectureOf(row.cpu));
        EXPECT_EQ(world.Keys().FileOf(registry->KeyPath("{G}")), world.KeyRoot() + row.file) << row.cpu;
    }
}

TEST(KeyStore, InstalledOnlyUnderTheRootOfTheArchitecture)
{
    TestWorld world;
    world.WriteConfig();
    world.WriteKey();
    RegistryMgr* registry = RegistryMgr::GetInstance();
    EXPECT_TRUE(registry->IsInstalled());
    EXPECT_EQ(registry->GetInstallLocation(), world.Install());
    registry->SetArchitecture(RegistryMgr::kArchIntel);
    EXPECT_FALSE(registry->IsInstalled());
    EXPECT_EQ(registry->GetInstallLocation(), QString());
}

TEST(KeyStore, DefaultRootComesFromTheEnvironment)
{
    TestWorld world;
    EXPECT_EQ(IniKeyStore::DefaultRoot(), world.KeyRoot());
    qunsetenv(IniKeyStore::kRootVariable);
    EXPECT_EQ(IniKeyStore::DefaultRoot(), QString(APPINSTALLER_KEYSTORE_ROOT_FOR_TESTS));
}

// A GUID that would leave the key's folder names no key: nothing is read, created or cleared.
TEST(KeyStore, HostileGuidsNameNoKey)
{
    for (const char* guid : {"", ".", "..", "a/b", "..\\..\\x", "../../../../keys-escape"}) {
        TestWorld world(ProductNames{guid});
        world.WriteConfig();
        // Keys that such GUIDs would reach if they were joined to the path.
        for (const char* path : {"/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion.ini",
                                 "/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/"
                                 "Uninstall/a/b.ini"}) {
            QDir().mkpath(QFileInfo(world.KeyRoot() + path).path());
            QFile f(world.KeyRoot() + path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("[General]\nInstallLocation=/\n");
        }
        const auto before = world.Snapshot();
        RegistryMgr* registry = RegistryMgr::GetInstance();
        EXPECT_FALSE(registry->IsInstalled()) << guid;
        EXPECT_EQ(registry->GetInstallLocation(), QString()) << guid;
        EXPECT_EQ(registry->GetValue(guid, "InstallLocation"), QString()) << guid;
        EXPECT_TRUE(registry->DeleteKey()) << guid;
        EXPECT_EQ(world.Snapshot(), before) << guid;
    }
}

struct KeyFileCase {
    const char* name;
    QByteArray content;  // null: no key file
    bool installed;
    QString location;    // "%I" stands for the installation folder
};

class KeyFileTable : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileTable, Reads)
{
    const KeyFileCase& c = GetParam();
    TestWorld world;
    world.WriteConfig();
    if (!c.content.isNull()) {
        QDir().mkpath(QFileInfo(world.KeyFile()).path());
        QFile f(world.KeyFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(c.content).replace("%I", world.Install().toUtf8()));
    }
    EXPECT_EQ(RegistryMgr::GetInstance()->IsInstalled(), c.installed);
    EXPECT_EQ(RegistryMgr::GetInstance()->GetInstallLocation(), QString(c.location).replace("%I", world.Install()));
}

INSTANTIATE_TEST_SUITE_P(
    KeyStore, KeyFileTable,
    ::testing::Values(KeyFileCase{"NoFile", QByteArray(), false, ""},
                      KeyFileCase{"EmptyFile", "", false, ""},
                      KeyFileCase{"SectionOnly", "[General]\n", false, ""},
                      KeyFileCase{"NoInstallLocation", "[General]\nDisplayName=Tool\n", true, ""},
                      KeyFileCase{"Location", "[General]\nInstallLocation=%I\n", true, "%I"},
                      KeyFileCase{"QuotedLocation", "[General]\nInstallLocation=\"%I\"\n", true, "%I"},
                      // Unquoted commas make a list, which reads as no text at all.
                      KeyFileCase{"CommaMakesAList", "[General]\nInstallLocation=%I,old\n", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// As in the registry, a key and its values are found whatever letter case the installer wrote.
TEST(KeyStore, NamesIgnoreLetterCase)
{
    const QString root = "/HKEY_LOCAL_MACHINE/SOFTWARE/Wow6432Node/Microsoft/Windows/CurrentVersion/Uninstall/";
    const QString guid = ProductNames().guid;  // upper-case hex digits
    struct Case {
        const char* name;
        QString configGuid;
        QString file;   // below the key root
        QString value;  // the line under [General]; "%I" stands for the installation folder
    };
    const Case cases[] = {
        {"GuidLowerInFile", guid, root + guid.toLower() + ".ini", "InstallLocation=%I"},
        {"GuidLowerInConfig", guid.toLower(), root + guid + ".ini", "InstallLocation=%I"},
        {"FoldersLowerCase", guid, root.toLower() + guid + ".ini", "InstallLocation=%I"},
        {"SuffixUpperCase", guid, root + guid + ".INI", "InstallLocation=%I"},
        {"ValueLowerCase", guid, root + guid + ".ini", "installlocation=%I"},
        {"ValueUpperCase", guid, root + guid + ".ini", "INSTALLLOCATION=%I"},
    };
    for (const Case& c : cases) {
        ProductNames names;
        names.guid = c.configGuid;
        TestWorld world(names);
        world.WriteConfig();
        const QString file = world.KeyRoot() + c.file;
        QDir().mkpath(QFileInfo(file).path());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << c.name;
        f.write(("[General]\n" + QString(c.value).replace("%I", world.Install()) + "\n").toUtf8());
        f.close();
        RegistryMgr* registry = RegistryMgr::GetInstance();
        EXPECT_TRUE(registry->IsInstalled()) << c.name;
        EXPECT_EQ(registry->GetInstallLocation(), world.Install()) << c.name;
        EXPECT_TRUE(registry->DeleteKey()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(file)) << c.name;
        world.ExpectCanariesIntact();
    }
}

// Where two files differ only in letter case, the key's own spelling wins and the other stays.
TEST(KeyStore, ExactNameWinsOverOtherCase)
{
    TestWorld world;
    world.WriteConfig();
    world.WriteKey({"installlocation=/opt/lower", "InstallLocation=" + world.Install()});
    const QString upper = QFileInfo(world.KeyFile()).path() + "/" + world.Names().guid.toLower() + ".ini";
    ASSERT_NE(upper, world.KeyFile());
    QFile f(upper);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nInstallLocation=/opt/other-case\n");
    f.close();
    EXPECT_EQ(RegistryMgr::GetInstance()->GetInstallLocation(), world.Install());
    EXPECT_TRUE(RegistryMgr::GetInstance()->DeleteKey());
    EXPECT_FALSE(QFileInfo::exists(world.KeyFile()));
    EXPECT_TRUE(QFileInfo::exists(upper));
}

// Keys of one name, size and time read one after another from different stores: each read gets its
// own key, whatever Qt kept of an earlier one.
TEST(KeyStore, EachReadSeesItsOwnKey)
{
    for (int i = 0; i < 20; ++i) {
        TestWorld world;
        world.WriteConfig();
        world.WriteKey();  // the location differs from world to world, its length does not
        const timespec times[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(world.KeyFile()).constData(), times, 0), 0);
        EXPECT_EQ(RegistryMgr::GetInstance()->GetInstallLocation(), world.Install()) << "world " << i;
    }
}

TEST(KeyStore, DeleteKeyClearsAndRemovesTheFile)
{
    TestWorld world;
    world.WriteConfig();
    world.WriteKey({"InstallLocation=" + world.Install(), "DisplayName=Tool", "Sub/Value=1"});
    ASSERT_TRUE(RegistryMgr::GetInstance()->IsInstalled());
    EXPECT_TRUE(RegistryMgr::GetInstance()->DeleteKey());
    EXPECT_FALSE(QFileInfo::exists(world.KeyFile()));
    EXPECT_FALSE(RegistryMgr::GetInstance()->IsInstalled());
    EXPECT_TRUE(RegistryMgr::GetInstance()->DeleteKey()) << "a key already gone counts as cleared";
    world.ExpectCanariesIntact();
}

// A store whose clear is refused, as the system would refuse it to a user without the rights.
class RefusingStore : public IniKeyStore {
public:
    using IniKeyStore::IniKeyStore;
    bool Clear(const QString&) override { return false; }
};

TEST(KeyStore, RefusedClearFailsTheRegistryStep)
{
    TestWorld world;
    world.WriteConfig();
    world.Populate();
    world.WriteKey();
    RefusingStore store(world.KeyRoot());
    RegistryMgr::GetInstance()->SetKeyStore(&store);
    EXPECT_FALSE(RegistryMgr::GetInstance()->DeleteKey());
    InstallProcessMgr::GetInstance()->UnInstall();
    const UninstallResult result = InstallProcessMgr::GetInstance()->LastResult();
    EXPECT_TRUE(result.folderDone);
    EXPECT_FALSE(result.keyDone);
    EXPECT_EQ(result.FailedSteps(), QStringList{QObject::tr("StepUninstallKey")});
    EXPECT_TRUE(QFileInfo::exists(world.KeyFile()));
}

// Runs fn on a thread without the capabilities that let root pass over file permissions.
// Capabilities belong to each thread, so the rest of the process keeps them.
template <typename Fn>
void WithoutRootFileRights(Fn fn)
{
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        fn();
    });
    thread.join();
}

// The real refusal: the key's folder is read-only for the writer.
TEST(KeyStore, ReadOnlyFolderFailsTheClear)
{
    TestWorld world;
    world.WriteConfig();
    world.WriteKey();
    const QString folder = QFileInfo(world.KeyFile()).path();
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    WithoutRootFileRights([] { EXPECT_FALSE(RegistryMgr::GetInstance()->DeleteKey()); });
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Read from the disk: this process's settings cache still holds the clear that failed to sync.
    QFile key(world.KeyFile());
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_TRUE(key.readAll().contains("InstallLocation=" + world.Install().toUtf8()));
}

QStringList g_warnings;

void CollectWarnings(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_warnings << text;
}

void Own(const QString& path, uid_t uid)
{
    ASSERT_EQ(lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

void Mode(const QString& path, mode_t mode)
{
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// Root reads and clears only keys nobody but root can have written: a key file, key-store root or
// folder between them that another user owns, or that group or others may write, reads as no key,
// with a line saying why, and its clear fails. A link to the key-store root is judged by what it
// leads to; a key file that is a link is refused.
TEST(KeyStore, RootReadsOnlyKeysOfRootsAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule is root's";
    constexpr uid_t kOther = 64732;
    struct Case {
        const char* what;
        void (*spoil)(TestWorld&);
        bool givesAway;  // to another user: those cases come last
    };
    const Case cases[] = {
        {"as written", nullptr, false},
        {"file others may write", [](TestWorld& w) { Mode(w.KeyFile(), 0646); }, false},
        {"file the group may write", [](TestWorld& w) { Mode(w.KeyFile(), 0664); }, false},
        {"folder between others may write", [](TestWorld& w) { Mode(w.KeyRoot() + "/HKEY_LOCAL_MACHINE", 01777); },
         false},
        {"root others may write", [](TestWorld& w) { Mode(w.KeyRoot(), 0777); }, false},
        {"file of another user", [](TestWorld& w) { Own(w.KeyFile(), kOther); }, true},
        {"folder between of another user", [](TestWorld& w) { Own(QFileInfo(w.KeyFile()).path(), kOther); }, true},
        {"root a link to a folder of another user",
         [](TestWorld& w) {
             ASSERT_TRUE(QDir().rename(w.KeyRoot(), w.Root() + "/user-keys"));
             Own(w.Root() + "/user-keys", kOther);
             ASSERT_TRUE(QFile::link(w.Root() + "/user-keys", w.KeyRoot()));
         },
         true},
        {"file a link to a file of another user",
         [](TestWorld& w) {
             ASSERT_TRUE(QFile::rename(w.KeyFile(), w.Root() + "/sibling/user-key.ini"));
             Own(w.Root() + "/sibling/user-key.ini", kOther);
             ASSERT_TRUE(QFile::link(w.Root() + "/sibling/user-key.ini", w.KeyFile()));
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.givesAway)
            ZEVA_NEED("give", std::to_string(kOther));
        TestWorld world;
        world.WriteConfig();
        world.WriteKey();
        if (c.spoil)
            c.spoil(world);
        g_warnings.clear();
        const QtMessageHandler old = qInstallMessageHandler(CollectWarnings);
        const bool installed = RegistryMgr::GetInstance()->IsInstalled();
        const QString location = RegistryMgr::GetInstance()->GetInstallLocation();
        qInstallMessageHandler(old);
        EXPECT_EQ(installed, !c.spoil) << c.what;
        EXPECT_EQ(location, c.spoil ? QString() : world.Install()) << c.what;
        const bool said = !g_warnings.isEmpty() && g_warnings.front().startsWith("Uninstall key not read:");
        EXPECT_EQ(said, c.spoil != nullptr) << c.what << ": " << g_warnings.join('\n').toStdString();
        EXPECT_EQ(RegistryMgr::GetInstance()->DeleteKey(), !c.spoil) << c.what << ": a refused key is not cleared";
        EXPECT_EQ(QFileInfo(world.KeyFile()).isSymLink() || QFileInfo::exists(world.KeyFile()), c.spoil != nullptr)
            << c.what;
    }
}

// What root clears is what it checks at the clear: a key accepted when the run began and given to
// another user since, or a key-store root another user renamed into its place, is not touched.
TEST(KeyStore, RootChecksTheKeyAgainAtTheClear)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule is root's";
    constexpr uid_t kOther = 64732;
    ZEVA_NEED("give", std::to_string(kOther));  // each case gives a key or a store away
    struct Case {
        const char* what;
        void (*change)(TestWorld&);
    };
    const Case cases[] = {
        {"key given to another user", [](TestWorld& w) { Own(w.KeyFile(), kOther); }},
        {"root replaced by another user's folder",
         [](TestWorld& w) {
             // A copy of the store whose key names a folder of the world's, renamed into place.
             const QString copy = w.Root() + "/copy";
             ASSERT_EQ(zeva::test::Run({"cp", "-a", w.KeyRoot().toStdString(), copy.toStdString()}).status, 0);
             QFile key(copy + w.KeyFile().mid(w.KeyRoot().size()));
             ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
             key.write(("[General]\nInstallLocation=" + w.Root() + "/sibling\n").toUtf8());
             key.close();
             Own(copy, kOther);
             ASSERT_TRUE(QDir().rename(w.KeyRoot(), w.Root() + "/old-keys"));
             ASSERT_TRUE(QDir().rename(copy, w.KeyRoot()));
         }},
    };
    for (const Case& c : cases) {
        TestWorld world;
        world.WriteConfig();
        world.Populate();
        world.WriteKey();
        ASSERT_TRUE(RegistryMgr::GetInstance()->IsInstalled()) << c.what;
        c.change(world);
        EXPECT_EQ(RegistryMgr::GetInstance()->GetInstallLocation(), QString()) << c.what;
        EXPECT_FALSE(RegistryMgr::GetInstance()->DeleteKey()) << c.what;
        EXPECT_TRUE(QFileInfo::exists(world.KeyFile())) << c.what;
        world.ExpectCanariesIntact();
    }
}

}  // namespace
}  // namespace appinstaller
