#pragma once
// Whose desktop and menu the uninstall cleans. An uninstaller elevated for a user works in that
// user's folders, as an elevated program does in the profile of whoever elevated it.
#include <sys/types.h>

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

// The folders of the user with this id and home, from the home's user-dirs.dirs and the XDG
// defaults; the process's environment plays no part.
UserFolders FoldersOfUser(uid_t uid, const QString& home);

// The process's own folders, from its environment as Qt reads it.
UserFolders ProcessFolders();

// The invoking user's folders, their home taken from the password database; the process's own
// when nobody elevated it for another user.
UserFolders CurrentUserFolders();

}  // namespace appinstaller
