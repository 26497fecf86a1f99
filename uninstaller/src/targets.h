#pragma once
// What the uninstall sequence will remove, listed and checked before anything is touched.
#include <QString>
#include <QStringList>
#include <optional>

#include "rootsafe/path_walk.h"
#include "user_folders.h"

namespace appinstaller {

// The desktop name every installation of the tool carries besides its own product names.
inline constexpr char kToolShortcutName[] = "ZEVA";

// Folders the installation folder must neither be nor contain: the home and XDG folders of the
// process and of the user it works for, the key-store root and a short list of system folders.
QStringList ProtectedFolders(const QString& keyStoreRoot, const UserFolders& user);

struct FolderTarget {
    enum State { Remove, Gone, Refused };
    State state = Refused;
    QString path;    // the resolved folder to remove; else the cleaned location
    QString reason;  // why it is refused
    std::optional<rootsafe::FolderId> id;  // Remove: the folder that was checked
};

// Decides about the install location read from the key: one pair of surrounding quotes is
// stripped; it must be absolute, not a link, not "/" or a top-level folder, and not one of the
// protected folders or an ancestor of one, both as written and resolved. Only links in folders
// nobody but root can change are followed; a link anywhere else refuses the location, as does one
// that cannot be resolved. One that does not exist is already gone.
FolderTarget CheckInstallLocation(const QString& location, const QStringList& protectedFolders);

// Refused shortcut names hold a separator or are "." or ".."; an empty name is skipped silently.
bool IsRefusedName(const QString& name);

struct ShortcutTargets {
    QStringList shortcutFiles;  // existing shortcut files (or links) on the desktop
    QStringList menuFolders;    // existing menu folders, removed with their contents
    QStringList menuLinks;      // menu folders that are links: only the link goes
    QStringList refusedNames;   // names skipped because they would leave their folder
};

// The product's shortcuts (its two names and the tool's own name on the desktop, its two names in
// the menu) in the user's desktop and applications folders.
ShortcutTargets ListShortcutTargets(const QString& nameEN, const QString& nameCH, const UserFolders& user);

}  // namespace appinstaller
