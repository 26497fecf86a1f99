#pragma once
// Removing a folder tree as root without being led out of it: no link is followed at any depth,
// and what lies on another mount stays.
#include <QByteArray>
#include <optional>

#include "path_walk.h"

namespace appinstaller::rootsafe {

// Removes the folder at path with everything below it. The path must hold no link: each component
// is opened without following one. With expected, the folder must be that one. Links inside are
// removed as links. A folder on another mount (a mount point) stays, and with it every folder
// above it. True when the folder is gone, also when it, or any entry in it, was gone already: another
// removal of the same tree may run at once.
bool RemoveTree(const QByteArray& path, const std::optional<FolderId>& expected);

}  // namespace appinstaller::rootsafe
