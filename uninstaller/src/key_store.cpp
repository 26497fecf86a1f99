#include "key_store.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace appinstaller {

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

// The entries of the folder that a registry name means: the exact one first, then those that differ
// only in letter case.
QStringList EntriesNamed(const QString& folder, const QString& name)
{
    QStringList found;
    if (QFileInfo::exists(folder + "/" + name))
        found << name;
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        if (entry != name && entry.compare(name, Qt::CaseInsensitive) == 0)
            found << entry;
    }
    return found;
}

// The first existing file below the folder along the components, each matched without regard to
// letter case; empty when there is none.
QString FindBelow(const QString& folder, const QStringList& components)
{
    if (components.isEmpty())
        return QFileInfo(folder).isFile() ? folder : QString();
    for (const QString& entry : EntriesNamed(folder, components.front())) {
        const QString file = FindBelow(folder + "/" + entry, components.mid(1));
        if (!file.isEmpty())
            return file;
    }
    return QString();
}

QString Resolved(const QString& path)
{
    char resolved[PATH_MAX];
    return realpath(QFile::encodeName(path).constData(), resolved) ? QFile::decodeName(resolved) : QString();
}

// Why root may not read the key file: empty when the resolved root, every folder from it to the
// resolved file, and the file are root's and writable by nobody else.
QString NotRootsAlone(const QString& root, const QString& file)
{
    const QString realRoot = Resolved(root);
    const QString realFile = Resolved(file);
    if (realRoot.isEmpty() || realFile.isEmpty())
        return file + " cannot be resolved";
    if (!realFile.startsWith(realRoot + "/"))
        return file + " lies outside the key store " + realRoot;
    QString path = realRoot;
    const QStringList below = realFile.mid(realRoot.size() + 1).split('/');
    for (int i = 0; i <= below.size(); ++i) {
        struct stat st {};
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            return path + " cannot be read";
        if (st.st_uid != 0)
            return QString("%1 belongs to user %2, not root").arg(path).arg(st.st_uid);
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return path + " may be written by others than root";
        if (i < below.size())
            path += "/" + below[i];
    }
    return QString();
}

}  // namespace

// Registry names ignore letter case, and folders that differ only in it hold one key between them.
QString IniKeyStore::FindFile(const QString& keyPath) const
{
    QStringList components = QString(keyPath).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    if (components.isEmpty())
        return QString();
    components.back() += ".ini";
    const QString file = FindBelow(m_root, components);
    if (file.isEmpty() || geteuid() != 0)
        return file;
    const QString refusal = NotRootsAlone(m_root, file);
    if (refusal.isEmpty())
        return Resolved(file);
    qWarning().noquote() << "Uninstall key not read:" << refusal;
    return QString();
}

// Reading never creates anything: a key whose file is missing simply does not exist.
QStringList IniKeyStore::Keys(const QString& keyPath) const
{
    const QString file = FindFile(keyPath);
    if (file.isEmpty())
        return {};
    return QSettings(file, QSettings::IniFormat).allKeys();
}

QVariant IniKeyStore::Value(const QString& keyPath, const QString& name) const
{
    const QString file = FindFile(keyPath);
    if (file.isEmpty())
        return {};
    const QSettings settings(file, QSettings::IniFormat);
    if (settings.contains(name))
        return settings.value(name);
    for (const QString& key : settings.allKeys()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return settings.value(key);
    }
    return {};
}

bool IniKeyStore::Clear(const QString& keyPath)
{
    const QString file = FindFile(keyPath);
    if (file.isEmpty())
        return true;
    {
        QSettings settings(file, QSettings::IniFormat);
        settings.clear();
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;
    }
    return QFile::remove(file);
}

}  // namespace appinstaller
