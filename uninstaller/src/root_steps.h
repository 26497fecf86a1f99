#pragma once
// The steps of the uninstall that need root's rights: whether the tool runs, whether it is
// installed, the installation folder and the uninstall key. A run as root does them itself; the
// window of a user asks the root helper (roothelper/), which does them as here.
#include <QList>
#include <functional>
#include <optional>

#include "targets.h"
#include "user_folders.h"

namespace appinstaller {

class FileOperations;
class ProcessLister;

class RootSteps {
public:
    virtual ~RootSteps() = default;
    // Nothing when no answer could be had.
    virtual std::optional<bool> IsToolRunning() = 0;
    virtual std::optional<bool> IsInstalled() = 0;
    // True when the installation folder is gone. Removed only when the tool is seen not running right
    // before the removal.
    virtual bool RemoveFolder() = 0;
    // True when the uninstall key is gone.
    virtual bool ClearKey() = 0;
};

// The root steps done by this process: the product of AppConfig.xml beside the program, the key
// store of the registry object, the folders of the user the uninstall runs for kept safe.
class LocalRootSteps : public RootSteps {
public:
    // Whose folders to keep safe: asked once per folder step.
    using FolderSource = std::function<UserFolders()>;

    // ownProcesses: the program's other processes, which the running check leaves out.
    LocalRootSteps(const ProcessLister& processes, FileOperations& files, FolderSource userFolders,
                   QList<qint64> ownProcesses = {});

    std::optional<bool> IsToolRunning() override;
    std::optional<bool> IsInstalled() override;
    bool RemoveFolder() override;
    bool ClearKey() override;

    // The installation folder as the folder step finds it, checked, before anything is removed.
    FolderTarget FolderToRemove() const;

private:
    const ProcessLister& m_processes;
    FileOperations& m_files;
    FolderSource m_userFolders;
    QList<qint64> m_ownProcesses;
};

}  // namespace appinstaller
