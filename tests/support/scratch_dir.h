// A folder of a test's own for its scratch files. mkdtemp gives it a name no other user can
// foresee and rights for its owner alone, so nothing planted in a shared folder such as /tmp is
// opened, followed or removed. It goes, with all it holds, when the object goes, also after a
// failed test that left every descriptor it may have in use: the folder is held open throughout,
// beside a spare descriptor that the removal frees first, and the removal needs no more than those
// two (unless another thread takes the freed one first, or the test lowered the descriptor limit to
// the spare's number or below: the freed number then lies past the limit). The way down is kept on
// the heap, not the stack, so depth a call per level could not reach is no bar (20,000 levels in
// its test). A folder of its owner's that the test closed (0000, 0555) gets its owner's rights back
// so that it can be emptied; a folder the removing user may not search is passed over, and the
// rest goes on. Root takes no step by name inside a folder the test gave to another user or let
// others write: a child process of that user's (nobody's, for a folder of root's) empties it and is
// killed once it has run for a time limit (one minute unless the test gives another); what that
// user cannot remove, or the child did not reach, stays.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class ScratchDir {
public:
    // Made in `base`, a folder others may write to.
    // `ownerLimit` bounds each child that empties a folder given to another user.
    explicit ScratchDir(const std::string &base = "/tmp",
                        std::chrono::milliseconds ownerLimit = std::chrono::minutes(1))
        : m_ownerLimit(ownerLimit) {
        std::string pattern = base + "/zeva-test-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("cannot make a scratch folder in " + base);
        m_path = pattern;
        m_fd = open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        m_spare = m_fd < 0 ? -1 : fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        if (m_spare < 0) {
            if (m_fd >= 0)
                close(m_fd);
            rmdir(m_path.c_str());
            throw std::runtime_error("cannot open the scratch folder " + m_path);
        }
    }
    ~ScratchDir() {
        close(m_spare);
        struct statx self;
        if (statx(m_fd, "", AT_EMPTY_PATH, kLooks | STATX_MNT_ID, &self) == 0) {
            if (GivenAway(self))
                EmptyAsOwner(m_fd, self, self);
            else
                Empty(m_fd, self);
        }
        if (m_fd >= 0)
            close(m_fd);
        rmdir(m_path.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    static constexpr unsigned kLooks = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO;

    // Whether `entry` lies on the same mount as the folder being removed. A bind mount of the same
    // file system has the same device, so the mount id decides where the kernel has one.
    static bool SameMount(const struct statx &entry, const struct statx &mount) {
        if (entry.stx_dev_major != mount.stx_dev_major || entry.stx_dev_minor != mount.stx_dev_minor)
            return false;
        return !(entry.stx_mask & mount.stx_mask & STATX_MNT_ID) || entry.stx_mnt_id == mount.stx_mnt_id;
    }

    static bool Same(const struct statx &a, const struct statx &b) {
        return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
    }

    static bool SameFolder(int fd, const struct statx &folder) {
        struct statx now;
        return fd >= 0 && statx(fd, "", AT_EMPTY_PATH, STATX_INO, &now) == 0 && Same(now, folder);
    }

    // A folder being emptied: who it is, so that coming back up to it can be checked, and what it
    // held when it was read.
    struct Level {
        struct statx self {};
        std::vector<std::string> names;
        size_t next = 0;
    };

    // Removes what it can below `folder` by descriptor: no link is followed, no other mount is
    // entered, and an entry that cannot go (a mount point, a folder this process may not search)
    // leaves the rest to go on. The folders on the way down are kept on the heap, not in nested
    // calls, so depth needs no stack.
    void Empty(int &folder, const struct statx &mount) const {
        std::vector<Level> levels(1);
        if (!Enter(folder, &levels.back()))
            return;
        while (!levels.empty()) {
            Level &level = levels.back();
            if (level.next == level.names.size()) {
                levels.pop_back();
                if (levels.empty() || !Climb(folder, levels.back().self))
                    return;
                unlinkat(folder, levels.back().names[levels.back().next - 1].c_str(), AT_REMOVEDIR);
                continue;
            }
            const std::string &name = level.names[level.next++];
            struct statx entry;
            if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &entry) != 0)
                continue;
            if (!S_ISDIR(entry.stx_mode)) {
                unlinkat(folder, name.c_str(), 0);
                continue;
            }
            Level inside;
            if (Descend(folder, name, mount, level.self, &inside))
                levels.push_back(std::move(inside));
        }
    }

    // Reads the folder open in `fd` into `level`, its owner's rights given back first.
    static bool Enter(int fd, Level *level) {
        if (statx(fd, "", AT_EMPTY_PATH, kLooks, &level->self) != 0)
            return false;
        GiveOwnerRights(fd, level->self);
        level->names = Names(fd);
        return true;
    }

    // A folder that root must leave to another user: anyone who may write in it may swap a name
    // there for a link.
    static bool GivenAway(const struct statx &folder) {
        return geteuid() == 0 && (folder.stx_uid != 0 || (folder.stx_mode & (S_IWGRP | S_IWOTH)));
    }

    // Empties the folder open in `fd` in a child that is its owner, or nobody where that is root,
    // and ends the child once it has run for the time limit: a process of that user's may stop it.
    // The child closes `above` (the folder above, if any) and `fd` once it has the folder open
    // for reading, so that it needs no descriptor more than this process had.
    void EmptyAsOwner(int fd, const struct statx &folder, const struct statx &mount, int above = -1) const {
        const uid_t nobody = 65534;
        const uid_t uid = folder.stx_uid != 0 ? folder.stx_uid : nobody;
        const gid_t gid = folder.stx_uid != 0 && folder.stx_gid != 0 ? folder.stx_gid : nobody;
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(1);
            if (above >= 0)
                close(above);
            GiveOwnerRights(fd, folder);
            int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            if (readable >= 0)
                Empty(readable, mount);
            _exit(0);
        }
        if (child > 0)
            EndWithin(child, m_ownerLimit);
    }

    // Waits for `child`, killing it once `limit` has passed. Polled, since no descriptor may be
    // free to wait on.
    static void EndWithin(pid_t child, std::chrono::milliseconds limit) {
        using std::chrono::milliseconds;
        using std::chrono::steady_clock;
        // Counted down from the limit, not up to a deadline: milliseconds::max() would overflow one.
        const auto start = steady_clock::now();
        milliseconds pause(1);
        for (pid_t got; (got = waitpid(child, nullptr, WNOHANG)) != child;) {
            if (got < 0 && errno != EINTR)
                return;
            const auto left = limit - std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
            if (left.count() <= 0) {
                kill(child, SIGKILL);
                while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
                return;
            }
            pause = std::min({pause * 2, milliseconds(50), left});
            usleep(static_cast<useconds_t>(pause.count() * 1000));
        }
    }

    // A folder of ours that the test closed would keep what it holds: its owner, the only one it
    // may be, gives itself the rights back. Through the descriptor, so no name is followed.
    static void GiveOwnerRights(int fd, const struct statx &folder) {
        if (folder.stx_uid != geteuid() || (folder.stx_mode & S_IRWXU) == S_IRWXU)
            return;
        chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), (folder.stx_mode & 07777) | S_IRWXU);
    }

    // Moves `folder` (which is `self`) into the folder `name` in it and reads that into `inside`;
    // false, with `folder` unmoved, where the folder inside is passed over. The name is opened as a
    // path alone first, which a closed folder allows, and checked there: another user's folder goes
    // to a child of that user's, and one of ours gets our rights back. It is then opened to be read
    // and checked to be the same folder, as the name may have been swapped meanwhile, and entered
    // only where its ".." leads back to `self`, which needs the right to search it: the walk comes
    // back up that way. Two descriptors are open at the most.
    bool Descend(int &folder, const std::string &name, const struct statx &mount, const struct statx &self,
                 Level *inside) const {
        const int path = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct statx entry;
        if (path < 0 || statx(path, "", AT_EMPTY_PATH, kLooks | STATX_MNT_ID, &entry) != 0 ||
            !SameMount(entry, mount)) {
            if (path >= 0)
                close(path);
            return false;
        }
        if (GivenAway(entry)) {
            EmptyAsOwner(path, entry, mount, folder);
            close(path);
            unlinkat(folder, name.c_str(), AT_REMOVEDIR);
            return false;
        }
        GiveOwnerRights(path, entry);
        close(path);
        const int opened = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct statx up;
        if (opened < 0 || !SameFolder(opened, entry) ||
            statx(opened, "..", AT_SYMLINK_NOFOLLOW, STATX_INO, &up) != 0 || !Same(up, self) ||
            !Enter(opened, inside)) {
            if (opened >= 0)
                close(opened);
            return false;
        }
        close(folder);
        folder = opened;
        return true;
    }

    // Moves `folder` to its "..", checked to be `parent`; false, with `folder` -1, where it is not.
    static bool Climb(int &folder, const struct statx &parent) {
        const int up = openat(folder, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        folder = up;
        if (folder >= 0 && !SameFolder(folder, parent)) {
            close(folder);
            folder = -1;
        }
        return folder >= 0;
    }

    // Read whole before anything goes, so that no removal moves the reading on past an entry; read
    // through the descriptor itself, which needs no other.
    static std::vector<std::string> Names(int folder) {
        std::vector<std::string> names;
        alignas(dirent64) char buffer[4096];
        if (lseek(folder, 0, SEEK_SET) != 0)
            return names;
        for (ssize_t got; (got = getdents64(folder, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const dirent64 *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
                at += entry->d_reclen;
            }
        return names;
    }

    std::string m_path;
    int m_fd = -1;
    int m_spare = -1;
    std::chrono::milliseconds m_ownerLimit;
};

}  // namespace testsupport
