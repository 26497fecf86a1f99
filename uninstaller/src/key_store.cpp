#include "key_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>

#include "rootsafe/path_walk.h"

namespace appinstaller {

using rootsafe::UniqueFd;

QString IniKeyStore::DefaultRoot()
{
    const QString fromEnv = qEnvironmentVariable(kRootVariable);
    return fromEnv.isEmpty() ? QStringLiteral(APPINSTALLER_KEYSTORE_ROOT) : fromEnv;
}

QString IniKeyStore::FileOf(const QString& keyPath) const
{
    return m_root + "/" + QString(keyPath).replace('\\', '/') + ".ini";
}

namespace {

// A key file as it was found and checked: its folder held open, its name in it.
struct KeyFile {
    enum State { Missing, Found, Refused };
    State state = Missing;
    UniqueFd folder;
    QByteArray name;
    QString reason;  // Refused: why
};

KeyFile Refused(const QString& reason)
{
    KeyFile key;
    key.state = KeyFile::Refused;
    key.reason = reason;
    return key;
}

// Why root may not take the entry: empty when it is root's and nobody else may write it.
QString NotRootsAlone(int fd, const QString& shown)
{
    if (geteuid() != 0)
        return QString();
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return shown + " cannot be read";
    if (st.st_uid != 0)
        return QString("%1 belongs to user %2, not root").arg(shown).arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return shown + " may be written by others than root";
    return QString();
}

// The entries of the folder that a registry name means: the exact one first, then those that differ
// only in letter case.
QList<QByteArray> EntriesNamed(int folder, const QString& name)
{
    const QByteArray exact = QFile::encodeName(name);
    QList<QByteArray> found;
    struct stat st {};
    if (fstatat(folder, exact.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        found << exact;
    const int listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            close(listed);
        return found;
    }
    QList<QByteArray> others;
    while (const dirent* entry = readdir(dir)) {
        const QByteArray entryName(entry->d_name);
        if (entryName != exact && QFile::decodeName(entryName).compare(name, Qt::CaseInsensitive) == 0)
            others << entryName;
    }
    closedir(dir);
    std::sort(others.begin(), others.end());
    return found + others;
}

// The first key file below the folder along the components, each matched without regard to letter
// case, opened without following a link and checked from the top down. refusal carries the first
// folder on the way that root may not take.
KeyFile FindBelow(int folder, const QString& shown, const QStringList& components, const QString& refusal)
{
    const bool last = components.size() == 1;
    for (const QByteArray& entry : EntriesNamed(folder, components.front())) {
        const QString path = shown + "/" + QFile::decodeName(entry);
        const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY | O_DIRECTORY;
        UniqueFd opened(openat(folder, entry.constData(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.Valid() && errno == ELOOP)
            return Refused(path + " is a link");
        if (!opened.Valid())
            continue;
        QString why = refusal.isEmpty() ? NotRootsAlone(opened.Get(), path) : refusal;
        if (!last) {
            KeyFile key = FindBelow(opened.Get(), path, components.mid(1), why);
            if (key.state != KeyFile::Missing)
                return key;
            continue;
        }
        struct stat st {};
        if (fstat(opened.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!why.isEmpty())
            return Refused(why);
        KeyFile key;
        key.state = KeyFile::Found;
        key.folder = UniqueFd(fcntl(folder, F_DUPFD_CLOEXEC, 0));
        key.name = entry;
        return key.folder.Valid() ? std::move(key) : Refused(shown + " cannot be held");
    }
    return {};
}

// The key's file: the root opened from "/" as root may follow it, every component below matched in
// the folder held before it. Registry names ignore letter case, and folders that differ only in it
// hold one key between them.
KeyFile Locate(const QString& root, const QString& keyPath)
{
    QStringList components = QString(keyPath).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    if (components.isEmpty())
        return {};
    components.back() += ".ini";
    QByteArray reason;
    const UniqueFd rootFolder(rootsafe::OpenFolder(QFile::encodeName(QDir::current().absoluteFilePath(root)), &reason));
    if (!rootFolder.Valid())
        return reason.isEmpty() ? KeyFile{} : Refused(root + ": " + QString::fromUtf8(reason));
    return FindBelow(rootFolder.Get(), root, components, NotRootsAlone(rootFolder.Get(), root));
}

KeyFile LocateOrSay(const QString& root, const QString& keyPath)
{
    KeyFile key = Locate(root, keyPath);
    if (key.state == KeyFile::Refused)
        qWarning().noquote() << "Uninstall key not read:" << key.reason;
    return key;
}

// The settings of a key file, read through its held folder. Qt keeps each settings file it read, by
// name, and takes a later file of the same name, size and time for unchanged: each read names the
// folder by a descriptor number no recent read used.
class KeySettings {
public:
    explicit KeySettings(const KeyFile& key)
        : m_number(Renumbered(key.folder.Get())),
          m_settings(QString("/proc/self/fd/%1/%2").arg(m_number.Get()).arg(QFile::decodeName(key.name)),
                     QSettings::IniFormat)
    {
    }
    const QSettings& Get() const { return m_settings; }

private:
    static UniqueFd Renumbered(int fd)
    {
        constexpr int kFirst = 64;
        constexpr int kCount = 512;
        static std::atomic<int> next{0};
        UniqueFd numbered(fcntl(fd, F_DUPFD_CLOEXEC, kFirst + next.fetch_add(1, std::memory_order_relaxed) % kCount));
        return numbered.Valid() ? std::move(numbered) : UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }

    UniqueFd m_number;
    QSettings m_settings;
};

}  // namespace

// Reading never creates anything: a key whose file is missing simply does not exist.
QStringList IniKeyStore::Keys(const QString& keyPath) const
{
    const KeyFile key = LocateOrSay(m_root, keyPath);
    if (key.state != KeyFile::Found)
        return {};
    return KeySettings(key).Get().allKeys();
}

bool IniKeyStore::IsAbsent(const QString& keyPath) const
{
    return LocateOrSay(m_root, keyPath).state == KeyFile::Missing;
}

QVariant IniKeyStore::Value(const QString& keyPath, const QString& name) const
{
    const KeyFile key = LocateOrSay(m_root, keyPath);
    if (key.state != KeyFile::Found)
        return {};
    const KeySettings read(key);
    const QSettings& settings = read.Get();
    if (settings.contains(name))
        return settings.value(name);
    for (const QString& stored : settings.allKeys()) {
        if (stored.compare(name, Qt::CaseInsensitive) == 0)
            return settings.value(stored);
    }
    return {};
}

bool IniKeyStore::Clear(const QString& keyPath)
{
    const KeyFile key = LocateOrSay(m_root, keyPath);
    if (key.state != KeyFile::Found)
        return key.state == KeyFile::Missing;
    return unlinkat(key.folder.Get(), key.name.constData(), 0) == 0 || errno == ENOENT;
}

}  // namespace appinstaller
