#include "tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "unique_fd.h"

namespace appinstaller::rootsafe {

namespace {

// One folder on the way down: what it is, its name in its parent, and the names in it that stay.
struct Level {
    FolderId id;
    QByteArray name;
    std::set<QByteArray> kept;
};

// Removes the empty folder under its name in the parent if it is still the one that was emptied.
// Gone already counts as removed: another removal of the same tree may have been first.
bool RemoveFolderIfStill(int parent, const QByteArray& name, const FolderId& id)
{
    const std::optional<Entry> named = StatAt(parent, name.constData());
    if (!named)
        return errno == ENOENT;
    return named->id == id && (unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Empties a tree holding one folder open at a time, however deep the tree: going back up it opens
// "..", which must be the folder it came from.
class TreeEmptier {
public:
    TreeEmptier(UniqueFd top, const FolderId& id) : m_dir(std::move(top)), m_tree(id)
    {
        m_levels.push_back({id, QByteArray(), {}});
    }

    // True when the top folder is empty afterwards.
    bool Run()
    {
        for (;;) {
            if (RemoveEntriesOrDescend())
                continue;
            if (m_levels.size() == 1)
                return !m_failed;
            if (!Ascend())
                return false;
        }
    }

private:
    void Keep(const QByteArray& name)
    {
        m_levels.back().kept.insert(name);
        m_failed = true;
    }

    // Removes the entries of the current folder that are not folders; at the first folder it
    // descends into, true.
    bool RemoveEntriesOrDescend()
    {
        DIR* listing = fdopendir(dup(m_dir.Get()));
        if (!listing) {
            m_failed = true;
            return false;
        }
        rewinddir(listing);  // the duplicate shares the position of earlier passes
        bool descended = false;
        while (const dirent* entry = readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == ".." || m_levels.back().kept.count(name))
                continue;
            if (entry->d_type != DT_DIR && !RemoveNonFolder(name))
                continue;
            if (Descend(name)) {
                descended = true;
                break;
            }
        }
        closedir(listing);
        return descended;
    }

    // False when the entry is dealt with: removed, gone, or kept; true when it is a folder.
    bool RemoveNonFolder(const QByteArray& name)
    {
        if (unlinkat(m_dir.Get(), name.constData(), 0) == 0 || errno == ENOENT)
            return false;
        if (errno == EISDIR)
            return true;
        Keep(name);
        return false;
    }

    bool Descend(const QByteArray& name)
    {
        UniqueFd child(openat(m_dir.Get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid()) {
            // No longer a folder (a link put in its place is removed as a link), or gone.
            const bool gone = errno == ENOENT ||
                              ((errno == ELOOP || errno == ENOTDIR) && unlinkat(m_dir.Get(), name.constData(), 0) == 0);
            if (!gone)
                Keep(name);
            return false;
        }
        const std::optional<Entry> entry = StatAt(child.Get(), "");
        if (!entry || entry->id.dev != m_tree.dev || entry->id.mount != m_tree.mount) {
            Keep(name);
            return false;
        }
        m_levels.push_back({entry->id, name, {}});
        m_dir = std::move(child);
        return true;
    }

    // Back in the parent, removes the folder just emptied if it is still the one under its name.
    // False when ".." is not the parent any more: the tree was moved while it was walked.
    bool Ascend()
    {
        const Level done = m_levels.back();
        m_levels.pop_back();
        UniqueFd parent(openat(m_dir.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::optional<Entry> entry = parent.Valid() ? StatAt(parent.Get(), "") : std::nullopt;
        if (!entry || entry->id != m_levels.back().id)
            return false;
        m_dir = std::move(parent);
        if (!done.kept.empty()) {
            Keep(done.name);
            return true;
        }
        if (!RemoveFolderIfStill(m_dir.Get(), done.name, done.id))
            Keep(done.name);
        return true;
    }

    UniqueFd m_dir;
    FolderId m_tree;
    std::vector<Level> m_levels;
    bool m_failed = false;
};

}  // namespace

bool RemoveTree(const QByteArray& path, const std::optional<FolderId>& expected)
{
    QList<QByteArray> names = path.split('/');
    names.removeAll(QByteArray());
    if (!path.startsWith('/') || names.isEmpty() || names.contains(".") || names.contains(".."))
        return false;
    const QByteArray last = names.takeLast();
    UniqueFd parent(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const QByteArray& name : names) {
        if (!parent.Valid())
            return errno == ENOENT;
        parent = UniqueFd(openat(parent.Get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    UniqueFd top(parent.Valid() ? openat(parent.Get(), last.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                : -1);
    if (!top.Valid())
        return errno == ENOENT;
    const std::optional<Entry> entry = StatAt(top.Get(), "");
    if (!entry || (expected && entry->id != *expected))
        return false;
    if (!TreeEmptier(std::move(top), entry->id).Run())
        return false;
    return RemoveFolderIfStill(parent.Get(), last, entry->id);
}

}  // namespace appinstaller::rootsafe
