/*
 * Performs the uninstall's removals: folders through the rootsafe tree walk and removal, single
 * files through QFile.
 */
#include "file_ops.h"

#include <QFile>

#include "rootsafe/tree_removal.h"

namespace appinstaller {

bool FileOperations::RemoveTree(const QString& dir, const std::optional<rootsafe::FolderId>& expected)
{
    const rootsafe::Walk walk = rootsafe::ResolveForRemoval(QFile::encodeName(dir));
    // A folder that is already gone counts as removed.
    if (walk.state == rootsafe::Walk::Missing)
        return true;
    return walk.state == rootsafe::Walk::Found && walk.isFolder && rootsafe::RemoveTree(walk.path, expected);
}

bool FileOperations::RemoveFile(const QString& path)
{
    return QFile::remove(path);
}

}  // namespace appinstaller
