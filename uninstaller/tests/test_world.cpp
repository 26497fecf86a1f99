/*
 * Builds a throw-away world under one fresh temporary root, points HOME, the XDG variables, the
 * key-store root and the working directory into it, and stops the run unless every place the
 * program may touch resolves inside. The constructor also plants canaries, gives the registry
 * singleton this world's key store and resets the uninstall sequence; the destructor undoes each
 * step, restores the saved environment and removes the root. Tests then write the config and key,
 * populate the product's files, snapshot the tree and check the canaries. The other helpers script
 * failing file operations, swap folders for links on a thread, serve root steps over a socket
 * pair, switch one thread's user and answer modal dialogs by polling.
 */
#include "test_world.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstring>
#include <future>

#include "app_config.h"
#include "install_process.h"
#include "registry.h"
#include "roothelper/channel.h"
#include "roothelper/helper_server.h"
#include "user_folders.h"

namespace appinstaller::test {

namespace {

// Saved at construction and restored at destruction; a variable unset before the test is saved as
// a null QByteArray and unset again afterwards.
const char* const kEnvNames[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                 "XDG_CACHE_HOME", "PKEXEC_UID",      "SUDO_UID",      IniKeyStore::kRootVariable};

// Creates missing parent folders first; a failed open or short write fails the running test but
// does not stop it.
void WriteFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
}

// The uninstall sequence as this process does it by default, with nothing a test put in.
void ResetSequence()
{
    InstallProcessMgr* sequence = InstallProcessMgr::GetInstance();
    sequence->SetFileOperations(nullptr);
    sequence->SetRootSteps(nullptr);
    sequence->SetShortcutFolders(nullptr);
}

QString MakeRoot()
{
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so afterwards pattern holds the
    // created folder's path; failure gives an empty root, which the constructor treats as fatal.
    QByteArray pattern = QDir::tempPath().toUtf8() + "/uninstaller-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return QString();
    // Links resolved, because Inside compares canonical paths against this root by prefix.
    return QFileInfo(QString::fromUtf8(pattern)).canonicalFilePath();
}

// Parts of the world may be another user's, who can swap a name there for a link while root
// removes: rm walks by descriptor, follows no link and stays on the world's file system. Where rm
// cannot go on, a user who is not root met a folder the test closed: such a user's world is all its
// own, and the owner gives itself the rights back, as the scratch folders do, before rm goes again.
void RemoveWorld(const QString& root)
{
    // The -- ends option parsing, so the root name is never taken for an option.
    const QStringList rm{"-rf", "--one-file-system", "--", root};
    if (QProcess::execute("/bin/rm", rm) == 0)
        return;
    // Root gets no second try: only a non-root owner restores its rights with chmod, and any
    // further failure fails the test and leaves the tree on disk.
    if (geteuid() == 0 || QProcess::execute("/bin/chmod", {"-R", "u+rwX", "--", root}) != 0 ||
        QProcess::execute("/bin/rm", rm) != 0)
        ADD_FAILURE() << "the world stays: " << root.toStdString();
}

}  // namespace

// m_keys is built from m_root, which the class declares before it, so the root is already set when
// the key store is constructed.
TestWorld::TestWorld(const ProductNames& names) : m_root(MakeRoot()), m_names(names), m_keys(m_root + "/keys")
{
    // Fatal rather than a test failure, since every later path, and every deletion the tests make,
    // is built from this root.
    if (m_root.isEmpty() || !m_root.startsWith(QDir::tempPath() + "/"))
        qFatal("test world: no temporary root");
    // Saved before any qputenv below, so the destructor brings back the caller's values.
    for (const char* name : kEnvNames)
        m_oldEnv[name] = qgetenv(name);
    for (const char* dir : {"/inst", "/home/Desktop", "/home/.config", "/data/applications", "/runtime", "/keys",
                            "/work", "/sibling"})
        QDir().mkpath(m_root + dir);
    // Owner-only rights, which Qt expects of XDG_RUNTIME_DIR before using it as RuntimeLocation.
    QFile::setPermissions(m_root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The desktop is named relative to $HOME, so it resolves to Home()/Desktop once HOME is set
    // below.
    WriteFile(m_root + "/home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    qputenv("HOME", Home().toUtf8());
    qputenv("XDG_CONFIG_HOME", (Home() + "/.config").toUtf8());
    qputenv("XDG_CACHE_HOME", (Home() + "/.cache").toUtf8());
    qputenv("XDG_DATA_HOME", (m_root + "/data").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (m_root + "/runtime").toUtf8());
    qputenv(IniKeyStore::kRootVariable, KeyRoot().toUtf8());
    // Elevated for another user, the uninstall would work in that user's real folders.
    qunsetenv("PKEXEC_UID");
    qunsetenv("SUDO_UID");
    // Saved before the switch so the destructor can return there before the root is removed.
    m_oldCwd = QDir::currentPath();
    QDir::setCurrent(m_root + "/work");

    // The world is only used when every place the program may touch lies inside the root.
    const UserFolders user = ProcessFolders();
    // Each place is judged by Inside, which resolves links; a single place outside stops the whole
    // run.
    for (const QString& place : {QDir::homePath(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                                 QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation),
                                 QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), user.desktop,
                                 user.applications, IniKeyStore::DefaultRoot(), QDir::currentPath(), Install()}) {
        if (!Inside(place))
            qFatal("test world: %s lies outside %s", qPrintable(place), qPrintable(m_root));
    }

    // Canaries.
    WriteFile(m_root + "/sibling/keep.txt", "sibling of the installation\n");
    WriteFile(m_root + "/outside.txt", "linked from inside the installation\n");
    WriteFile(Desktop() + "/Other.desktop", "[Desktop Entry]\nName=Other\n");
    // Shares the product shortcut's name up to .desktop, so only removal by exact name leaves it.
    WriteFile(Desktop() + "/" + m_names.en + ".desktop.bak", "backup\n");
    WriteFile(Applications() + "/Other/other.desktop", "[Desktop Entry]\nName=Other\n");
    WriteFile(m_root + "/work/keep.txt", "working directory\n");
    // Another product's key in the same store, which no uninstall of this product may take.
    WriteFile(m_keys.FileOf(RegistryMgr::GetInstance()->KeyPath("{OTHER-PRODUCT}")),
              "[General]\nInstallLocation=/opt/other\n");

    // From here the registry singleton reads this world's store, until the destructor sets it back
    // to null.
    RegistryMgr::GetInstance()->SetKeyStore(&m_keys);
    RegistryMgr::GetInstance()->SetArchitecture(RegistryMgr::kArchAmd64);
    ResetSequence();
}

// Undoes the constructor in turn: store, sequence, config (loaded from an empty path), working
// directory, environment, and last the tree, after the process has left it as its working
// directory.
TestWorld::~TestWorld()
{
    RegistryMgr::GetInstance()->SetKeyStore(nullptr);
    ResetSequence();
    AppConfigMgr::GetInstance()->LoadConfig(QString());
    QDir::setCurrent(m_oldCwd);
    for (auto it = m_oldEnv.cbegin(); it != m_oldEnv.cend(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key());
        else
            qputenv(it.key(), it.value());
    }
    RemoveWorld(m_root);
}

// An existing path is judged by its canonical form, so a link leading out is judged by its target;
// a path not yet there is judged by its cleaned absolute form, where root/a/../../etc folds to a
// path beside the root and fails. The added slash keeps a root /tmp/u-1 from matching /tmp/u-10.
bool TestWorld::Inside(const QString& path) const
{
    QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())  // not there yet: judge by the cleaned path
        resolved = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return resolved == m_root || resolved.startsWith(m_root + "/");
}

QString TestWorld::KeyFile() const
{
    // The product's key file in this world's store, found from the registry's key path for the
    // product GUID.
    return m_keys.FileOf(RegistryMgr::GetInstance()->KeyPath(m_names.guid));
}

void TestWorld::WriteConfig()
{
    QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Product>\n";
    const QList<QPair<QString, QString>> items{{"GUID", m_names.guid},
                                               {"ProgramName", m_names.programName},
                                               {"SoftwareNameEN", m_names.en},
                                               {"SoftwareNameCH", m_names.ch}};
    for (const auto& item : items) {
        if (!item.second.isEmpty())
            xml += "  <" + item.first + ">" + item.second.toHtmlEscaped() + "</" + item.first + ">\n";
    }
    xml += "</Product>\n";
    WriteFile(m_root + "/AppConfig.xml", xml.toUtf8());
    // Loaded into the config singleton at once; the destructor loads an empty path in its place.
    AppConfigMgr::GetInstance()->LoadConfig(m_root + "/AppConfig.xml");
}

void TestWorld::WriteKey(const QStringList& lines)
{
    // The default call writes "[General]\nInstallLocation=" followed by the root's /inst path and
    // a newline.
    WriteFile(KeyFile(), ("[General]\n" + lines.join('\n') + "\n").toUtf8());
}

void TestWorld::Populate()
{
    WriteFile(Install() + "/" + m_names.programName, "tool\n");
    WriteFile(Install() + "/AppConfig.xml", "<Product/>\n");
    WriteFile(Install() + "/lib/deep/data.bin", QByteArray(4096, 'x'));
    // A link from inside the installation to the outside.txt canary, whose contents
    // ExpectCanariesIntact checks.
    if (!QFile::link(m_root + "/outside.txt", Install() + "/outside-link"))
        ADD_FAILURE() << "cannot link";
    // A third fixed name comes with the product's two; a name that is empty or holds a slash is
    // skipped, since it cannot be a single file name in Desktop.
    for (const QString& name : {m_names.en, m_names.ch, QString("ZEVA")}) {
        if (name.isEmpty() || name.contains('/'))
            continue;
        WriteFile(Desktop() + "/" + name + ".desktop", "[Desktop Entry]\n");
        WriteFile(Desktop() + "/" + name + ".lnk", "shortcut\n");
    }
    for (const QString& name : {m_names.en, m_names.ch}) {
        if (!name.isEmpty() && !name.contains('/'))
            WriteFile(Applications() + "/" + name + "/" + name + ".desktop", "[Desktop Entry]\n");
    }
}

// Keyed by path below the root, so two snapshots compare equal only when nothing was added,
// removed, retargeted or rewritten.
QMap<QString, QString> TestWorld::Snapshot() const
{
    QMap<QString, QString> listing;
    QDirIterator it(m_root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry;
        // Tested before isDir, which follows links, so a link to a folder is recorded as a link
        // with its target.
        if (info.isSymLink()) {
            entry = "link " + info.symLinkTarget();
        } else if (info.isDir()) {
            entry = "dir";
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            entry = QString("file %1 %2").arg(info.size()).arg(
                QString(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()));
        }
        // The key keeps its leading slash, for example /inst/lib/deep/data.bin.
        listing[path.mid(m_root.size())] = entry;
    }
    return listing;
}

void TestWorld::ExpectCanariesIntact() const
{
    for (const QString& file : {m_root + "/sibling/keep.txt", m_root + "/outside.txt", Desktop() + "/Other.desktop",
                                Desktop() + "/" + m_names.en + ".desktop.bak", Applications() + "/Other/other.desktop",
                                m_root + "/work/keep.txt",
                                m_keys.FileOf(RegistryMgr::GetInstance()->KeyPath("{OTHER-PRODUCT}"))}) {
        EXPECT_TRUE(QFileInfo(file).isFile()) << "canary lost: " << file.toStdString();
    }
    // Its contents are checked as well, since a write through outside-link would change them while
    // leaving it a file.
    QFile outside(m_root + "/outside.txt");
    outside.open(QIODevice::ReadOnly);
    EXPECT_EQ(outside.readAll(), QByteArray("linked from inside the installation\n"));
}

bool ScriptedFiles::RemoveTree(const QString& dir, const std::optional<rootsafe::FolderId>& expected)
{
    // The gate runs before the failure check, so a test can hold a removal even on a path that
    // will fail.
    beforeRemoveTree();
    // A picked path returns false without touching the disk.
    return !failOn(dir) && FileOperations::RemoveTree(dir, expected);
}

bool ScriptedFiles::RemoveFile(const QString& path)
{
    return !failOn(path) && FileOperations::RemoveFile(path);
}

LinkSwapper::LinkSwapper(const QStringList& folders, const QString& target, const QString& spare,
                         const std::optional<Account>& as)
{
    QList<QPair<QByteArray, QByteArray>> places;
    for (const QString& folder : folders)
        places.append({QFile::encodeName(folder), QFile::encodeName(spare + "/" + QFileInfo(folder).fileName())});
    // Copies of the path lists are captured, so the thread owns its own data.
    auto swapAll = [places, link = QFile::encodeName(target)] {
        int swapped = 0;
        for (const auto& [folder, parked] : places) {
            // A folder that cannot be moved aside is skipped, and the pass counts only folders it
            // replaced with a link.
            if (rename(folder.constData(), parked.constData()) != 0)
                continue;
            if (symlink(link.constData(), folder.constData()) == 0) {
                ++swapped;
                // Yields with the link in place, so another thread can run while the link stands
                // where the folder was.
                sched_yield();
                unlink(folder.constData());
            }
            // Moves the folder back even when the link could not be made.
            rename(parked.constData(), folder.constData());
        }
        return swapped;
    };
    std::promise<int> firstPass;
    std::future<int> firstSwaps = firstPass.get_future();
    // Mutable because set_value changes the captured promise; BecomeUser changes the ids of this
    // thread only.
    m_thread = std::thread([this, as, spare, swapAll, firstPass = std::move(firstPass)]() mutable {
        if (as && !BecomeUser(*as)) {
            // A value is set on every path, so the constructor's get below never waits on a thread
            // that gave up.
            firstPass.set_value(0);
            return;
        }
        QDir().mkpath(spare);
        // The first pass is reported so the constructor knows swapping has begun before the test
        // goes on.
        firstPass.set_value(swapAll());
        while (!m_stop.load())
            swapAll();
    });
    // A swapper without the rights to swap would leave the test showing nothing.
    if (firstSwaps.get() == 0)
        ADD_FAILURE() << "the swapper swapped no folder";
}

LinkSwapper::~LinkSwapper()
{
    // The flag ends the loop after its current pass, and join waits for it, so the folders are put
    // back before the destructor returns when each rename back succeeds.
    m_stop = true;
    m_thread.join();
}

bool BecomeUser(const Account& account)
{
    // Groups first, then the group id, then the user id: once the user id leaves root, the thread
    // can no longer change its groups or group id.
    const bool became = syscall(SYS_setgroups, account.groups.size(), account.groups.data()) == 0 &&
                        syscall(SYS_setresgid, account.gid, account.gid, account.gid) == 0 &&
                        syscall(SYS_setresuid, account.uid, account.uid, account.uid) == 0;
    if (!became)
        ADD_FAILURE() << "cannot become user " << account.uid << ": " << std::strerror(errno);
    return became;
}

void AsUserOnAThread(const Account& account, const std::function<void()>& fn)
{
    // Captures by reference, which holds because the thread is joined before this function
    // returns; the changed ids end with the thread.
    std::thread thread([&] {
        if (BecomeUser(account))
            fn();
    });
    thread.join();
}

ServedHelper::ServedHelper(RootSteps& steps)
{
    // One end is the window's, for the client; the other is served on a thread of this process.
    auto [window, helper] = roothelper::NewChannel();
    if (!window.Valid())
        qFatal("served helper: no socket pair");
    m_server = std::thread(
        [&steps, helper = std::move(helper)] { roothelper::ServeRootSteps(helper.Get(), steps); });
    m_client = std::make_unique<roothelper::HelperClient>(std::move(window));
    if (!m_client->WaitReady())
        ADD_FAILURE() << "the served helper did not say it is ready";
}

ServedHelper::~ServedHelper()
{
    // The client goes first, closing the conversation, before join waits for the serving thread.
    m_client.reset();
    m_server.join();
}

void MakeTarget(const QString& folder)
{
    // Nine files in all: keep0.txt to keep7.txt and inner/keep.txt.
    for (int i = 0; i < 8; ++i)
        WriteFile(folder + QString("/keep%1.txt").arg(i), "must stay\n");
    WriteFile(folder + "/inner/keep.txt", "must stay\n");
}

// False when any of the nine is missing, unreadable or changed; extra files do not count.
bool TargetWhole(const QString& folder)
{
    QStringList files{"inner/keep.txt"};
    for (int i = 0; i < 8; ++i)
        files << QString("keep%1.txt").arg(i);
    for (const QString& name : files) {
        QFile file(folder + "/" + name);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != "must stay\n")
            return false;
    }
    return true;
}

void OnNextModal(std::function<void(QWidget*)> action)
{
    // Polls every 10 ms from qApp's event loop and reschedules itself until a visible modal
    // exists, then runs action once and stops; it runs only while an event loop spins, such as a
    // modal's own.
    QTimer::singleShot(10, qApp, [action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible())
            action(modal);
        else
            OnNextModal(action);
    });
}

QString ArtifactDir()
{
    // The folder is fixed at build time and created on each call.
    QDir().mkpath(UNINSTALLER_ARTIFACT_DIR);
    return UNINSTALLER_ARTIFACT_DIR;
}

}  // namespace appinstaller::test
