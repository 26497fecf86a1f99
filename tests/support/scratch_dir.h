// A folder of a test's own for its scratch files. mkdtemp gives it a name no other user can
// foresee and rights for its owner alone, so nothing planted in a shared folder such as /tmp is
// opened, followed or removed. It goes, with all it holds, when the object goes, also after a
// failed test that left every descriptor it may have in use: the folder is held open throughout,
// beside a spare descriptor that the removal frees first, and the removal needs no more than those
// two however deep the folders inside go (unless another thread takes the freed one first).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class ScratchDir {
public:
    // Made in `base`, a folder others may write to.
    explicit ScratchDir(const std::string &base = "/tmp") {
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
        struct statx mount;
        if (statx(m_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0)
            Empty(m_fd, mount);
        if (m_fd >= 0)
            close(m_fd);
        rmdir(m_path.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    // Whether `entry` lies on the same mount as the folder being removed. A bind mount of the same
    // file system has the same device, so the mount id decides where the kernel has one.
    static bool SameMount(const struct statx &entry, const struct statx &mount) {
        if (entry.stx_dev_major != mount.stx_dev_major || entry.stx_dev_minor != mount.stx_dev_minor)
            return false;
        return !(entry.stx_mask & mount.stx_mask & STATX_MNT_ID) || entry.stx_mnt_id == mount.stx_mnt_id;
    }

    static bool SameFolder(int fd, const struct statx &folder) {
        struct statx now;
        return fd >= 0 && statx(fd, "", AT_EMPTY_PATH, STATX_INO, &now) == 0 && now.stx_ino == folder.stx_ino &&
               now.stx_dev_major == folder.stx_dev_major && now.stx_dev_minor == folder.stx_dev_minor;
    }

    // Removes what it can below `folder` by descriptor: no link is followed, no other mount is
    // entered, and an entry that cannot go (a mount point, say) leaves the rest to go on.
    static void Empty(int &folder, const struct statx &mount) {
        struct statx self;
        if (statx(folder, "", AT_EMPTY_PATH, STATX_INO, &self) != 0)
            return;
        for (const std::string &name : Names(folder)) {
            struct statx entry;
            if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &entry) != 0)
                continue;
            const bool isFolder = S_ISDIR(entry.stx_mode);
            if (isFolder && !EmptyInside(folder, name, self, mount))
                return;
            unlinkat(folder, name.c_str(), isFolder ? AT_REMOVEDIR : 0);
        }
    }

    // Empties the folder `name` in `folder` (which is `self`). Meanwhile `folder` is closed, so that
    // two descriptors are open at the most, and then taken again as the emptied folder's "..",
    // checked to be the same folder. False, with `folder` -1, where it is not (the folder inside
    // was moved meanwhile): the removal stops there.
    static bool EmptyInside(int &folder, const std::string &name, const struct statx &self,
                            const struct statx &mount) {
        int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct statx entry;
        // Checked on the open folder: the name may have been swapped since the look before.
        if (sub < 0 || statx(sub, "", AT_EMPTY_PATH, STATX_MNT_ID, &entry) != 0 || !SameMount(entry, mount)) {
            if (sub >= 0)
                close(sub);
            return true;
        }
        close(folder);
        Empty(sub, mount);
        folder = sub < 0 ? -1 : openat(sub, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            close(sub);
        if (folder >= 0 && !SameFolder(folder, self)) {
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
};

}  // namespace testsupport
