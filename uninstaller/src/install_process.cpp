/*
 * Runs the uninstall steps in a fixed order and reports progress through signalProcess. It stores
 * what each step achieved under a mutex, so another thread can read it with LastResult. The root
 * steps, the file operations and the source of the user's folders can be replaced, and a null or
 * empty setting falls back to the default.
 */
#include "install_process.h"

#include <QDebug>
#include <QMutexLocker>

#include "app_config.h"
#include "file_ops.h"
#include "process_check.h"
#include "root_steps.h"

namespace appinstaller {

namespace {

// One process-wide instance, so a pointer to it stays valid after a replacement is reset.
FileOperations& DefaultFiles()
{
    static FileOperations files;
    return files;
}

const ProcessLister& DefaultProcesses()
{
    static const ProcProcessLister processes;
    return processes;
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
    // Refused names fail the step, but every listed file and menu folder is still tried; one
    // failure does not stop the rest.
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

InstallProcessMgr::InstallProcessMgr() : m_files(&DefaultFiles()), m_shortcutFolders(ProcessFolders) {}

void InstallProcessMgr::SetFileOperations(FileOperations* files)
{
    m_files = files ? files : &DefaultFiles();
}

void InstallProcessMgr::SetRootSteps(RootSteps* steps)
{
    m_rootSteps = steps;
}

void InstallProcessMgr::SetShortcutFolders(FolderSource folders)
{
    m_shortcutFolders = folders ? std::move(folders) : ProcessFolders;
}

bool InstallProcessMgr::DeleteShortcuts(const AppConfigMgr& config)
{
    const UserFolders folders = m_shortcutFolders();
    // Without known folders no shortcut is touched and the step fails.
    if (!folders.known) {
        qWarning() << "Shortcuts not removed: the user's folders are unknown";
        return false;
    }
    return DeleteShortcutTargets(ListShortcutTargets(config.GetSoftwareNameEN(), config.GetSoftwareNameCH(), folders),
                                 *m_files);
}

void InstallProcessMgr::UnInstall()
{
    // The product's names, read before the folder step removes the folder that holds AppConfig.xml.
    const AppConfigMgr& config = *AppConfigMgr::GetInstance();
    LocalRootSteps ownSteps(DefaultProcesses(), *m_files, ProcessFolders);
    // The local steps live only for this call and are used only when no RootSteps was set.
    RootSteps& root = m_rootSteps ? *m_rootSteps : ownSteps;
    UninstallResult result;

    emit signalProcess(0, QObject::tr("BeganToUnloadWkJrSaJaAq"));
    result.folderDone = root.RemoveFolder();
    emit signalProcess(30, QObject::tr("DeleteShortcutULXVgdVTs"));
    result.shortcutsDone = DeleteShortcuts(config);
    emit signalProcess(60, QObject::tr("ClearTheRegistryeuyqTkYHjj"));
    // The key is the only record of a folder that could not be removed: keep it then.
    if (result.folderDone) {
        result.keyDone = root.ClearKey();
        if (!result.keyDone)
            qWarning() << "Uninstall key not cleared";
    }
    {
        // UnInstall runs on the worker thread while LastResult may be called from another; the
        // lock keeps the three flags read together.
        QMutexLocker lock(&m_resultMutex);
        m_result = result;
    }
    // The result is stored before this last signal, so a receiver that calls LastResult at 100
    // sees this run's result.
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
