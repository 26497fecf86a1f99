#include "path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "unique_fd.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace appinstaller::rootsafe {

std::optional<Entry> StatAt(int dirFd, const char* name)
{
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID, &st) != 0)
        return std::nullopt;
    Entry entry;
    entry.id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    entry.id.ino = st.stx_ino;
    entry.id.mount = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
    entry.mode = st.stx_mode;
    entry.owner = st.stx_uid;
    return entry;
}

bool IsTrustedFolder(const Entry& entry)
{
    return S_ISDIR(entry.mode) && (entry.owner == 0 || entry.owner == geteuid()) &&
           (entry.mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows

// Removal: the path of a folder or file to remove, no link as its last component. Open: a folder to
// read, a link as its last component followed like any other. Protection: as far as it can be
// resolved.
enum class Mode { Removal, Open, Protection };

// Where a walk stands: the components resolved so far, the folder they lead to, and those to go.
struct Position {
    std::vector<QByteArray> done;
    std::deque<QByteArray> todo;
    UniqueFd dir;
    Entry dirEntry;

    QByteArray Path() const
    {
        QByteArray path;
        for (const QByteArray& name : done)
            path += '/' + name;
        for (const QByteArray& name : todo)
            path += '/' + name;
        return path.isEmpty() ? QByteArray("/") : path;
    }

    // Opens the folder the resolved components name, from "/" and following no link.
    bool Reopen()
    {
        UniqueFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (const QByteArray& name : done) {
            if (!fd.Valid())
                return false;
            fd = UniqueFd(openat(fd.Get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        const std::optional<Entry> entry = fd.Valid() ? StatAt(fd.Get(), "") : std::nullopt;
        if (!entry)
            return false;
        dir = std::move(fd);
        dirEntry = *entry;
        return true;
    }

    void PushFront(const QByteArray& path)
    {
        const QList<QByteArray> names = path.split('/');
        for (auto it = names.crbegin(); it != names.crend(); ++it) {
            if (!it->isEmpty())
                todo.push_front(*it);
        }
    }
};

QByteArray ReadLinkAt(int dirFd, const QByteArray& name)
{
    char target[PATH_MAX];
    const ssize_t length = readlinkat(dirFd, name.constData(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target))
        return QByteArray();
    return QByteArray(target, static_cast<int>(length));
}

Walk Stopped(Mode mode, const Position& at, const char* reason)
{
    Walk walk;
    if (mode == Mode::Protection) {
        walk.state = Walk::Missing;
        walk.path = at.Path();
    } else {
        walk.reason = reason;
    }
    return walk;
}

// With folder, a folder found is opened for reading there.
Walk WalkPath(const QByteArray& path, Mode mode, UniqueFd* folder = nullptr)
{
    if (!path.startsWith('/'))
        return mode == Mode::Protection ? Walk{Walk::Missing, path, {}, false, {}} : Stopped(mode, {}, "relative location");
    Position at;
    at.PushFront(path);
    if (!at.Reopen())
        return Stopped(mode, at, "unresolvable location");
    int links = 0;
    while (!at.todo.empty()) {
        const QByteArray name = at.todo.front();
        if (name == "." || name == "..") {
            at.todo.pop_front();
            if (name == ".." && !at.done.empty())
                at.done.pop_back();
            if (!at.Reopen())
                return Stopped(mode, at, "unresolvable location");
            continue;
        }
        const bool trusted = IsTrustedFolder(at.dirEntry);
        if (mode == Mode::Protection && !trusted)
            return Stopped(mode, at, nullptr);
        const std::optional<Entry> entry = StatAt(at.dir.Get(), name.constData());
        if (!entry && errno == ENOENT)
            return Walk{Walk::Missing, at.Path(), {}, false, {}};
        if (!entry)
            return Stopped(mode, at, "unresolvable location");
        const bool last = at.todo.size() == 1;
        if (S_ISLNK(entry->mode)) {
            if (mode == Mode::Removal && last)
                return Stopped(mode, at, "linked location");
            if (!trusted)
                return Stopped(mode, at, "link in a folder others can change");
            const QByteArray target = ReadLinkAt(at.dir.Get(), name);
            if (++links > kMaxLinks || target.isEmpty())
                return Stopped(mode, at, "unresolvable location");
            at.todo.pop_front();
            at.PushFront(target);
            if (target.startsWith('/')) {
                at.done.clear();
                if (!at.Reopen())
                    return Stopped(mode, at, "unresolvable location");
            }
            continue;
        }
        if (!S_ISDIR(entry->mode)) {
            if (!last || mode == Mode::Open)
                return Stopped(mode, at, last ? "not a folder" : "unresolvable location");
            at.todo.pop_front();
            at.done.push_back(name);
            return Walk{Walk::Found, at.Path(), entry->id, false, {}};
        }
        UniqueFd next(openat(at.dir.Get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::optional<Entry> opened = next.Valid() ? StatAt(next.Get(), "") : std::nullopt;
        if (!opened || opened->id != entry->id)
            return Stopped(mode, at, "location changed while it was checked");
        at.todo.pop_front();
        at.done.push_back(name);
        at.dir = std::move(next);
        at.dirEntry = *opened;
    }
    if (folder) {
        *folder = UniqueFd(openat(at.dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::optional<Entry> opened = folder->Valid() ? StatAt(folder->Get(), "") : std::nullopt;
        if (!opened || opened->id != at.dirEntry.id)
            return Stopped(mode, at, "location changed while it was checked");
    }
    return Walk{Walk::Found, at.Path(), at.dirEntry.id, true, {}};
}

}  // namespace

Walk ResolveForRemoval(const QByteArray& path)
{
    return WalkPath(path, Mode::Removal);
}

UniqueFd OpenFolder(const QByteArray& path, QByteArray* reason)
{
    UniqueFd folder;
    const Walk walk = WalkPath(path, Mode::Open, &folder);
    if (walk.state == Walk::Found)
        return folder;
    *reason = walk.reason;
    return {};
}

QByteArray ResolveThroughTrustedFolders(const QByteArray& path)
{
    return WalkPath(path, Mode::Protection).path;
}

}  // namespace appinstaller::rootsafe
