#include "targets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace appinstaller {

namespace {

// System folders below the top level (every top-level folder is refused anyway).
const char* const kSystemFolders[] = {
    "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libexec", "/usr/include",
    "/usr/share", "/usr/src", "/usr/local", "/usr/local/bin", "/usr/local/lib", "/usr/local/share",
    "/var/lib", "/var/log", "/var/cache", "/var/spool", "/var/tmp", "/var/mail", "/etc/opt",
    nullptr,
};

}  // namespace

QStringList ProtectedFolders(const QString& keyStoreRoot, const UserFolders& user)
{
    QStringList folders = ProcessFolders().ownFolders + user.ownFolders;
    folders << keyStoreRoot;
    for (const char* const* f = kSystemFolders; *f; ++f)
        folders << QString::fromLatin1(*f);
    folders.removeAll(QString());
    folders.removeDuplicates();
    return folders;
}

namespace {

// The protected folder as written and resolved through the folders only root can change: the
// user's own folders are not looked into.
QStringList Forms(const QString& folder)
{
    QStringList forms{QDir::cleanPath(folder)};
    const QString resolved =
        QFile::decodeName(rootsafe::ResolveThroughTrustedFolders(QFile::encodeName(forms.front())));
    if (resolved != forms.front())
        forms << resolved;
    return forms;
}

bool IsSameOrAncestor(const QString& ancestor, const QString& path)
{
    return path == ancestor || path.startsWith(ancestor + "/");
}

FolderTarget Refuse(const QString& path, const QString& reason)
{
    return {FolderTarget::Refused, path, reason, std::nullopt};
}

}  // namespace

// What is removed is the folder that was checked, found again without following any link.
FolderTarget CheckInstallLocation(const QString& location, const QStringList& protectedFolders)
{
    QString path = location;
    if (path.size() >= 2 && path.startsWith('"') && path.endsWith('"'))
        path = path.mid(1, path.size() - 2);
    if (path.isEmpty())
        return Refuse(path, "empty location");
    if (!QDir::isAbsolutePath(path))
        return Refuse(path, "relative location");
    path = QDir::cleanPath(path);
    const rootsafe::Walk walk = rootsafe::ResolveForRemoval(QFile::encodeName(path));
    if (walk.state == rootsafe::Walk::Refused)
        return Refuse(path, QString::fromUtf8(walk.reason));
    const QString resolved = QFile::decodeName(walk.path);
    QStringList forms{path};
    if (resolved != path)
        forms << resolved;
    for (const QString& form : forms) {
        if (form.count('/') < 2)
            return Refuse(path, "root or top-level folder " + form);
    }
    for (const QString& folder : protectedFolders) {
        for (const QString& protectedForm : Forms(folder)) {
            for (const QString& form : forms) {
                if (IsSameOrAncestor(form, protectedForm))
                    return Refuse(path, "protected folder " + protectedForm);
            }
        }
    }
    if (walk.state == rootsafe::Walk::Missing)
        return {FolderTarget::Gone, path, QString(), std::nullopt};
    return {FolderTarget::Remove, resolved, QString(), walk.id};
}

bool IsRefusedName(const QString& name)
{
    return name == "." || name == ".." || name.contains('/') || name.contains('\\');
}

ShortcutTargets ListShortcutTargets(const QString& nameEN, const QString& nameCH, const UserFolders& user)
{
    ShortcutTargets targets;
    const QStringList menuNames{nameEN, nameCH};
    for (const QString& name : menuNames + QStringList{kToolShortcutName}) {
        if (name.isEmpty())
            continue;
        if (IsRefusedName(name)) {
            targets.refusedNames << name;
            continue;
        }
        for (const char* suffix : {".desktop", ".lnk"}) {
            const QFileInfo file(user.desktop + "/" + name + suffix);
            if (file.exists() || file.isSymLink())
                targets.shortcutFiles << file.filePath();
        }
    }
    for (const QString& name : menuNames) {
        if (name.isEmpty() || IsRefusedName(name))
            continue;
        const QFileInfo folder(user.applications + "/" + name);
        if (folder.isSymLink())
            targets.menuLinks << folder.filePath();
        else if (folder.exists())
            targets.menuFolders << folder.filePath();
    }
    return targets;
}

}  // namespace appinstaller
