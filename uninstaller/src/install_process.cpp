#include "install_process.h"

#include <QDebug>
#include <QMutexLocker>

#include "app_config.h"
#include "asuser/user_steps.h"
#include "file_ops.h"
#include "key_store.h"
#include "registry.h"

namespace appinstaller {

namespace {

FileOperations& DefaultFiles()
{
    static FileOperations files;
    return files;
}

const AccountLookup& DefaultAccounts()
{
    static const AccountLookup accounts{};
    return accounts;
}

}  // namespace

QStringList UninstallResult::FailedSteps() const
{
    QStringList steps;
    if (!folderDone)
        steps << QObject::tr("StepInstallFolder");
    if (!shortcutsDone)
        steps << QObject::tr("StepShortcuts");
    if (!keyDone)
        steps << QObject::tr("StepUninstallKey");
    return steps;
}

bool DeleteShortcutTargets(const ShortcutTargets& targets, FileOperations& files)
{
    bool done = targets.refusedNames.isEmpty();
    for (const QString& name : targets.refusedNames)
        qWarning().noquote() << "Shortcut name refused:" << name;
    for (const QString& file : targets.shortcutFiles + targets.menuLinks) {
        if (!files.RemoveFile(file)) {
            qWarning().noquote() << "Not removed:" << file;
            done = false;
        }
    }
    for (const QString& folder : targets.menuFolders) {
        if (!files.RemoveTree(folder, std::nullopt)) {
            qWarning().noquote() << "Not removed:" << folder;
            done = false;
        }
    }
    return done;
}

InstallProcessMgr::InstallProcessMgr() : m_files(&DefaultFiles()), m_accounts(&DefaultAccounts()) {}

void InstallProcessMgr::SetFileOperations(FileOperations* files)
{
    m_files = files ? files : &DefaultFiles();
}

void InstallProcessMgr::SetAccountLookup(const AccountLookup* accounts)
{
    m_accounts = accounts ? accounts : &DefaultAccounts();
}

UninstallTargets InstallProcessMgr::ListTargets() const
{
    const AppConfigMgr* config = AppConfigMgr::GetInstance();
    const RegistryMgr* registry = RegistryMgr::GetInstance();
    const QString location = registry->GetInstallLocation();
    const QString keyRoot = registry->Store().Root();
    const std::optional<uid_t> uid = InvokingUser();
    const std::optional<Account> account = uid ? m_accounts->Find(*uid) : std::nullopt;
    if (!account) {
        UserFolders folders = ProcessFolders();
        folders.known = !uid;
        return appinstaller::ListTargets(config->GetSoftwareNameEN(), config->GetSoftwareNameCH(), location,
                                         keyRoot, folders);
    }
    UninstallTargets targets;
    targets.folder = CheckInstallLocation(location, ProtectedFolders(keyRoot, FoldersOfAccount(*account)));
    targets.invoker = account;
    return targets;
}

bool InstallProcessMgr::RemoveFolder(const FolderTarget& folder)
{
    switch (folder.state) {
    case FolderTarget::Gone:
        return true;
    case FolderTarget::Refused:
        qWarning().noquote() << "Installation folder not removed:" << folder.path << "-" << folder.reason;
        return false;
    case FolderTarget::Remove:
        break;
    }
    if (m_files->RemoveTree(folder.path, folder.id))
        return true;
    qWarning().noquote() << "Installation folder not fully removed:" << folder.path;
    return false;
}

bool InstallProcessMgr::DeleteShortcuts(const UninstallTargets& targets)
{
    if (!targets.userKnown) {
        qWarning() << "Shortcuts not removed: the user who asked for the uninstall is unknown";
        return false;
    }
    if (!targets.invoker)
        return DeleteShortcutTargets(targets.shortcuts, *m_files);
    const AppConfigMgr* config = AppConfigMgr::GetInstance();
    return DeleteShortcutsAs(*targets.invoker, config->GetSoftwareNameEN(), config->GetSoftwareNameCH());
}

void InstallProcessMgr::UnInstall()
{
    const UninstallTargets targets = ListTargets();
    UninstallResult result;

    emit signalProcess(0, QObject::tr("BeganToUnloadWkJrSaJaAq"));
    result.folderDone = RemoveFolder(targets.folder);
    emit signalProcess(30, QObject::tr("DeleteShortcutULXVgdVTs"));
    result.shortcutsDone = DeleteShortcuts(targets);
    emit signalProcess(60, QObject::tr("ClearTheRegistryeuyqTkYHjj"));
    // The key is the only record of a folder that could not be removed: keep it then.
    if (result.folderDone) {
        result.keyDone = RegistryMgr::GetInstance()->DeleteKey();
        if (!result.keyDone)
            qWarning() << "Uninstall key not cleared";
    }
    {
        QMutexLocker lock(&m_resultMutex);
        m_result = result;
    }
    emit signalProcess(100, QObject::tr("Uninstalled"));
}

UninstallResult InstallProcessMgr::LastResult() const
{
    QMutexLocker lock(&m_resultMutex);
    return m_result;
}

void UnInstallThread::run()
{
    InstallProcessMgr::GetInstance()->UnInstall();
}

}  // namespace appinstaller
