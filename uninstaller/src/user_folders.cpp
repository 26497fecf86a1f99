#include "user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QStandardPaths>
#include <QTextStream>

namespace appinstaller {

namespace {

constexpr uid_t kNoUser = static_cast<uid_t>(-1);

std::optional<uid_t> UidFrom(const char* variable)
{
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return std::nullopt;
    if (text[0] < '0' || text[0] > '9')
        return kNoUser;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || *end || value >= kNoUser)
        return kNoUser;
    return static_cast<uid_t>(value);
}

// XDG_<NAME>_DIR lines of user-dirs.dirs: "$HOME/<path>" or an absolute path, quoted or not.
QMap<QString, QString> ReadUserDirs(const QString& home)
{
    QMap<QString, QString> dirs;
    QFile file(home + "/.config/user-dirs.dirs");
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return dirs;
    QTextStream in(&file);
    in.setCodec("UTF-8");
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        const int equals = line.indexOf('=');
        if (!line.startsWith("XDG_") || equals < 9 || !line.leftRef(equals).endsWith("_DIR"))
            continue;
        QString value = line.mid(equals + 1);
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        if (value == "$HOME" || value.startsWith("$HOME/"))
            value = home + value.mid(5);
        else if (!value.startsWith('/'))
            continue;
        dirs[line.mid(4, equals - 8)] = QDir::cleanPath(value);
    }
    return dirs;
}

std::optional<QString> HomeOf(uid_t uid)
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found || !entry.pw_dir || entry.pw_dir[0] != '/')
        return std::nullopt;
    return QFile::decodeName(entry.pw_dir);
}

}  // namespace

UserFolders ProcessFolders()
{
    UserFolders folders;
    folders.desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    folders.applications = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    folders.ownFolders << QDir::homePath();
    for (auto location : {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation,
                          QStandardPaths::MusicLocation, QStandardPaths::MoviesLocation,
                          QStandardPaths::PicturesLocation, QStandardPaths::DownloadLocation,
                          QStandardPaths::ApplicationsLocation, QStandardPaths::GenericDataLocation,
                          QStandardPaths::GenericConfigLocation, QStandardPaths::GenericCacheLocation,
                          QStandardPaths::RuntimeLocation}) {
        folders.ownFolders << QStandardPaths::writableLocation(location);
    }
    folders.ownFolders.removeAll(QString());
    return folders;
}

std::optional<uid_t> InvokingUser()
{
    std::optional<uid_t> uid = UidFrom("SUDO_UID");
    if (!uid)
        uid = UidFrom("PKEXEC_UID");
    if (uid == uid_t(0))
        return std::nullopt;
    return uid;
}

UserFolders FoldersOfUser(uid_t uid, const QString& home)
{
    const QMap<QString, QString> dirs = ReadUserDirs(home);
    UserFolders folders;
    folders.desktop = dirs.value("DESKTOP", home + "/Desktop");
    folders.applications = home + "/.local/share/applications";
    folders.ownFolders << home << folders.desktop;
    // Qt's defaults for the folders user-dirs.dirs leaves out.
    const QList<QPair<QString, QString>> named{
        {"DOCUMENTS", "Documents"}, {"MUSIC", "Music"}, {"VIDEOS", "Videos"},
        {"PICTURES", "Pictures"},   {"DOWNLOAD", "Downloads"}};
    for (const auto& [name, fallback] : named)
        folders.ownFolders << dirs.value(name, home + "/" + fallback);
    folders.ownFolders << folders.applications << home + "/.local/share" << home + "/.config" << home + "/.cache"
                       << QString("/run/user/%1").arg(uid);
    return folders;
}

UserFolders CurrentUserFolders()
{
    const std::optional<uid_t> uid = InvokingUser();
    if (!uid)
        return ProcessFolders();
    const std::optional<QString> home = HomeOf(*uid);
    if (!home) {
        UserFolders unknown;
        unknown.known = false;
        return unknown;
    }
    return FoldersOfUser(*uid, *home);
}

}  // namespace appinstaller
