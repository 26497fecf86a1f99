#pragma once
// The uninstall sequence (installation folder, shortcuts and menu folders, uninstall key) and the
// worker thread that runs it. The folder and the key are root's steps (RootSteps); the shortcuts are
// this process's user's.
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <functional>

#include "singleton.h"
#include "targets.h"

namespace appinstaller {

class AppConfigMgr;
class FileOperations;
class RootSteps;

// The shortcut step over the listed targets: true when every shortcut and menu folder is gone and
// no name was refused.
bool DeleteShortcutTargets(const ShortcutTargets& targets, FileOperations& files);

// What the last run achieved. A step that had nothing to remove counts as done.
struct UninstallResult {
    bool folderDone = false;
    bool shortcutsDone = false;
    bool keyDone = false;  // false also when the key was kept because the folder step failed
    bool Complete() const { return folderDone && shortcutsDone && keyDone; }
    // Translated names of the steps that did not succeed, in order.
    QStringList FailedSteps() const;
};

class InstallProcessMgr : public QObject, public Base::CSingleton<InstallProcessMgr> {
    Q_OBJECT
public:
    using FolderSource = std::function<UserFolders()>;

    // By default the real file operations, the root steps done by this process and the folders its
    // environment names (ProcessFolders); null puts the default back.
    void SetFileOperations(FileOperations* files);
    void SetRootSteps(RootSteps* steps);
    void SetShortcutFolders(FolderSource folders);

    void UnInstall();
    UninstallResult LastResult() const;

signals:
    void signalProcess(int iProcess, QString strProcessName);

private:
    friend class Base::CSingleton<InstallProcessMgr>;
    InstallProcessMgr();
    bool DeleteShortcuts(const AppConfigMgr& config);

    FileOperations* m_files;
    RootSteps* m_rootSteps = nullptr;
    FolderSource m_shortcutFolders;
    mutable QMutex m_resultMutex;
    UninstallResult m_result;
};

class UnInstallThread : public QThread {
    Q_OBJECT
public:
    explicit UnInstallThread(QObject* parent = nullptr) : QThread(parent) {}

protected:
    void run() override;
};

}  // namespace appinstaller
