#include "root_steps.h"

#include <QDebug>

#include "app_config.h"
#include "file_ops.h"
#include "key_store.h"
#include "process_check.h"
#include "registry.h"

namespace appinstaller {

LocalRootSteps::LocalRootSteps(const ProcessLister& processes, FileOperations& files, FolderSource userFolders,
                               QList<qint64> ownProcesses)
    : m_processes(processes), m_files(files), m_userFolders(std::move(userFolders)),
      m_ownProcesses(std::move(ownProcesses))
{
}

std::optional<bool> LocalRootSteps::IsToolRunning()
{
    return IsProcessRunning(AppConfigMgr::GetInstance()->GetProgramName(), m_processes, m_ownProcesses);
}

std::optional<bool> LocalRootSteps::IsInstalled()
{
    return RegistryMgr::GetInstance()->IsInstalled();
}

FolderTarget LocalRootSteps::FolderToRemove() const
{
    const RegistryMgr* registry = RegistryMgr::GetInstance();
    const QString location = registry->GetInstallLocation();
    // A key is cleared only once its folder is gone: a run that finds none left (another run on
    // the same installation finished first) has nothing to remove.
    if (location.isEmpty() && registry->IsKeyAbsent())
        return {FolderTarget::Gone, location, QString(), std::nullopt};
    const UserFolders user = m_userFolders();
    // Without the user's folders it is unknown what must stay.
    if (!user.known)
        return {FolderTarget::Refused, location, "unknown invoking user", std::nullopt};
    return CheckInstallLocation(location, ProtectedFolders(registry->Store().Root(), user));
}

bool LocalRootSteps::RemoveFolder()
{
    const FolderTarget folder = FolderToRemove();
    switch (folder.state) {
    case FolderTarget::Gone:
        return true;
    case FolderTarget::Refused:
        qWarning().noquote() << "Installation folder not removed:" << folder.path << "-" << folder.reason;
        return false;
    case FolderTarget::Remove:
        break;
    }
    // Asked only now, whatever was asked before: finding the folder waits for the user's child,
    // which the user may hold while the tool starts. A check that cannot be made refuses.
    const std::optional<bool> running =
        IsProcessRunningIfKnown(AppConfigMgr::GetInstance()->GetProgramName(), m_processes, m_ownProcesses);
    if (running.value_or(true)) {
        qWarning().noquote() << "Installation folder not removed:" << folder.path << "-"
                             << (running ? "the tool runs" : "whether the tool runs cannot be told");
        return false;
    }
    if (m_files.RemoveTree(folder.path, folder.id))
        return true;
    qWarning().noquote() << "Installation folder not fully removed:" << folder.path;
    return false;
}

bool LocalRootSteps::ClearKey()
{
    return RegistryMgr::GetInstance()->DeleteKey();
}

}  // namespace appinstaller
