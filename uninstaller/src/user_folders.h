#pragma once
// Whose desktop and menu the uninstall cleans. An uninstaller elevated for a user works in that
// user's folders, as an elevated program does in the profile of whoever elevated it.
#include <sys/types.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace appinstaller {

struct UserFolders {
    bool known = true;         // false: elevated for a user the password database does not name
    QString desktop;           // where the desktop shortcuts lie
    QString applications;      // where the application-menu folders lie
    QStringList ownFolders;    // home, XDG user folders, data, configuration, cache, runtime
};

// The user who asked for the elevation: SUDO_UID, which sudo sets itself, else PKEXEC_UID (pkexec
// clears the environment before it sets that). Nothing when neither is set, or when the one read is
// root's; a text that is no user id gives the id no user has.
std::optional<uid_t> InvokingUser();

// The XDG_<NAME>_DIR lines of a user-dirs.dirs text, by name ("DESKTOP"): "$HOME/<path>" or an
// absolute path, quoted or not.
QMap<QString, QString> ParseUserDirs(const QByteArray& text, const QString& home);

// The folders of the user with this id and home: those user-dirs.dirs names (dirs), the XDG
// defaults for the rest. Nothing is read from the disk.
UserFolders FoldersOfUser(uid_t uid, const QString& home, const QMap<QString, QString>& dirs = {});

// The process's own folders, from its environment as Qt reads it.
UserFolders ProcessFolders();

}  // namespace appinstaller
