#include "key_store.h"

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

}  // namespace

// Registry names ignore letter case, and folders that differ only in it hold one key between them.
QString IniKeyStore::FindFile(const QString& keyPath) const
{
    QStringList components = QString(keyPath).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    if (components.isEmpty())
        return QString();
    components.back() += ".ini";
    return FindBelow(m_root, components);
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
