#pragma once
// Following a path the way a process running as root may. A link is followed only where it lies in
// a folder that nobody but root or this process's own user can change: anyone else could point it
// anywhere. Paths are absolute and in the file system's encoding.
#include <sys/types.h>

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <optional>

#include "unique_fd.h"

namespace appinstaller::rootsafe {

// What a path names, whatever path leads to it.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t mount = 0;  // the mount's id where the system reports one, else 0

    bool operator==(const FolderId& other) const
    {
        return dev == other.dev && ino == other.ino && mount == other.mount;
    }
    bool operator!=(const FolderId& other) const { return !(*this == other); }
};

// An entry as lstat sees it.
struct Entry {
    FolderId id;
    mode_t mode = 0;
    uid_t owner = 0;
};

// The entry name in the folder dirFd without following a link; an empty name is dirFd itself.
// Nothing when it cannot be read (errno says why).
std::optional<Entry> StatAt(int dirFd, const char* name);

// A folder that only root or this process's user can change.
bool IsTrustedFolder(const Entry& entry);

struct Walk {
    enum State { Found, Missing, Refused };
    State state = Refused;
    QByteArray path;    // Found: the path without links; Missing: the cleaned path
    FolderId id;        // Found: what the path names
    bool isFolder = false;
    QByteArray reason;  // Refused: why
};

// Resolves a path that is to be removed. Links in trusted folders are followed; a link anywhere
// else, or as the last component, refuses the path, as does a loop or a component that cannot be
// read.
Walk ResolveForRemoval(const QByteArray& path);

// Opens the folder at path for reading, following links as ResolveForRemoval does and a link as the
// last component too where it lies in a trusted folder. Invalid when there is none (reason empty) or
// it cannot be had so (reason says why).
UniqueFd OpenFolder(const QByteArray& path, QByteArray* reason);

// The path with the links in trusted folders followed, up to the first folder that is not trusted;
// the rest stays as written. Nothing inside an untrusted folder is looked at.
QByteArray ResolveThroughTrustedFolders(const QByteArray& path);

}  // namespace appinstaller::rootsafe
