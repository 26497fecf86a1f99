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
    bool known = true;         // false: whose folders these are is unknown, or they could not be read
    QString desktop;           // where the desktop shortcuts lie
    QString applications;      // where the application-menu folders lie
    QStringList ownFolders;    // home, XDG user folders, data, configuration, cache, runtime
};

// The user id a variable names: nothing when it is unset or empty; a text that is no user id gives
// kNoUser.
inline constexpr uid_t kNoUser = static_cast<uid_t>(-1);
std::optional<uid_t> UserOfVariable(const char* variable);

// The user who asked for the elevation: SUDO_UID, which sudo sets itself, else PKEXEC_UID (pkexec
// clears the environment before it sets that). Nothing when neither is set, or when the one read is
// root's.
std::optional<uid_t> InvokingUser();

// The XDG_<NAME>_DIR lines of a user-dirs.dirs text, by name ("DESKTOP"): "$HOME/<path>" or an
// absolute path, quoted or not.
QMap<QString, QString> ParseUserDirs(const QByteArray& text, const QString& home);

// The folders of the user with this id and home: those user-dirs.dirs names (dirs), the XDG
// defaults for the rest. Nothing is read from the disk.
UserFolders FoldersOfUser(uid_t uid, const QString& home, const QMap<QString, QString>& dirs = {});

// The folders of this process's user in that home: the XDG defaults and what the user's
// user-dirs.dirs names, read only as a regular file of bounded size, since a FIFO or a device in its
// place would hold or flood the reader; unknown when it cannot be read so.
UserFolders FoldersFromUserDirs(const QString& home);

// The process's own folders, from its environment as Qt reads it; a runtime folder only where
// XDG_RUNTIME_DIR names one.
UserFolders ProcessFolders();

}  // namespace appinstaller
