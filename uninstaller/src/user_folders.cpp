#include "user_folders.h"

#include <cerrno>
#include <cstdlib>

#include <QDir>
#include <QStandardPaths>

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

QMap<QString, QString> ParseUserDirs(const QByteArray& text, const QString& home)
{
    QMap<QString, QString> dirs;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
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

UserFolders FoldersOfUser(uid_t uid, const QString& home, const QMap<QString, QString>& dirs)
{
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

}  // namespace appinstaller
