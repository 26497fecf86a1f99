#include "user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "rootsafe/unique_fd.h"

namespace appinstaller {

namespace {

constexpr qint64 kUserDirsLimit = 64 * 1024;

// Empty when there is no file; nothing when it is not a regular file of at most kUserDirsLimit bytes.
std::optional<QByteArray> ReadUserDirsFile(const QString& home)
{
    const QByteArray path = QFile::encodeName(home + "/.config/user-dirs.dirs");
    const rootsafe::UniqueFd fd(open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid())
        return errno == ENOENT ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kUserDirsLimit)
        return std::nullopt;
    QByteArray text(kUserDirsLimit + 1, '\0');
    qint64 total = 0;
    for (;;) {
        const ssize_t got = read(fd.Get(), text.data() + total, text.size() - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        total += got;
        if (total > kUserDirsLimit)
            return std::nullopt;
    }
    text.truncate(static_cast<int>(total));
    return text;
}

}  // namespace

std::optional<uid_t> UserOfVariable(const char* variable)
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
                          QStandardPaths::GenericConfigLocation, QStandardPaths::GenericCacheLocation}) {
        folders.ownFolders << QStandardPaths::writableLocation(location);
    }
    // Only the runtime folder the session named: asked for one, Qt makes a folder in /tmp (as root
    // too, under pkexec, which passes none) and says so on standard error.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        folders.ownFolders << QDir::cleanPath(runtime);
    folders.ownFolders.removeAll(QString());
    return folders;
}

std::optional<uid_t> InvokingUser()
{
    std::optional<uid_t> uid = UserOfVariable("SUDO_UID");
    if (!uid)
        uid = UserOfVariable("PKEXEC_UID");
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

UserFolders FoldersFromUserDirs(const QString& home)
{
    const std::optional<QByteArray> dirs = ReadUserDirsFile(home);
    if (dirs)
        return FoldersOfUser(getuid(), home, ParseUserDirs(*dirs, home));
    qWarning().noquote() << home + "/.config/user-dirs.dirs is not a regular file of at most" << kUserDirsLimit
                         << "bytes";
    UserFolders unknown;
    unknown.known = false;
    return unknown;
}

}  // namespace appinstaller
