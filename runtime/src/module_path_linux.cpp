// Module and executable paths.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "internal/folder_step_linux.h"
#include "internal/module_path.h"
#include "internal/syserr.h"
#include "yar/yar_log_folder.h"

namespace yar::internal {

namespace {

// The link's target byte for byte; false with errno set when it cannot be read whole.
bool ReadLink(const char *link, std::string *target) {
    char buf[PATH_MAX];
    ssize_t len = readlink(link, buf, sizeof buf);
    if (len < 0)
        return false;
    if (static_cast<size_t>(len) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    target->assign(buf, static_cast<size_t>(len));
    return true;
}

// The file mapped at an address: the absolute path the kernel keeps for it, and its device and
// inode as the maps text shows them to any process, whereas stat through the mapping's link asks
// for a privilege.
struct MappedFile {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The name is the kernel's, wherever the working directory goes, unlike the name the loader was
// given, which may be relative. The mapping's link gives it exactly; the maps text writes a
// newline in a name as "\012" and a backslash as itself, so without the link a text that holds
// a backslash names no file for sure. False for memory no file backs.
bool MappedFileAt(uintptr_t addr, MappedFile *file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // start-end perms offset major:minor inode path
        unsigned long start = 0, end = 0, ino = 0;
        unsigned major = 0, minor = 0;
        int pathAt = -1;
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %x:%x %lu %n", &start, &end, &major, &minor, &ino,
                        &pathAt) != 5 ||
            pathAt < 0 || addr < start || addr >= end)
            continue;
        const std::string shown = line.substr(static_cast<size_t>(pathAt));
        if (shown.compare(0, 1, "/") != 0)
            return false;
        file->dev = makedev(major, minor);
        file->ino = ino;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/map_files/%lx-%lx", start, end);
        if (ReadLink(link, &file->name))
            return true;
        if (shown.find('\\') != std::string::npos)
            return false;
        file->name = shown;
        return true;
    }
    return false;
}

// The folder (absolute, ending in '/') opened one level at a time from "/" without following a
// link; with `everyLevel`, only as long as each level is one nobody else can change. Invalid when
// it cannot be had so.
yar_fd OpenFolderWithoutLinks(const std::string &folder, bool everyLevel) {
    if (folder.compare(0, 1, "/") != 0)
        return yar_fd();
    yar_fd dir(OpenStep(AT_FDCWD, "/"));
    for (size_t start = 1; dir.get() >= 0;) {
        if (everyLevel && !NobodyElseCanChange(dir.get()))
            return yar_fd();
        const size_t end = folder.find('/', start);
        if (end == std::string::npos)
            break;
        dir.reset(OpenStep(dir.get(), folder.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return dir;
}

// The name, reached without following a link on the way, is the mapped file itself, and its folder
// one nobody else can change: another link of the file, in a folder another user made or pointed
// the name at, does not count.
bool IsMappedFile(const MappedFile &file, const std::string &name) {
    const std::string folder = DirectoryOf(name);
    const yar_fd dir = OpenFolderWithoutLinks(folder, false);
    struct stat st;
    return dir.get() >= 0 && NobodyElseCanChange(dir.get()) &&
           fstatat(dir.get(), name.c_str() + folder.size(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.dev &&
           st.st_ino == file.ino;
}

// Each level of the folder from "/" on is one that nobody but root or this process's user can
// change.
bool NobodyElseChangedFolder(const std::string &folder) {
    return OpenFolderWithoutLinks(folder, true).get() >= 0;
}

// The kernel marks the name of a file deleted while mapped with " (deleted)"; its folder may have
// gone as well and been made anew by whoever can write its parent, holding another link of the
// file. A marked name is given only where it, or the name without the mark, is still the mapped
// file in a folder nobody else can change, or where nobody else can have made any level of the
// unmarked name's folder, so that a library an upgrade replaced in place keeps its folder. False
// when the folder may be anyone's.
bool LiveName(const MappedFile &file, std::string *path) {
    constexpr std::string_view kMark = " (deleted)";
    const std::string &name = file.name;
    if (name.size() < kMark.size() || name.compare(name.size() - kMark.size(), kMark.size(), kMark) != 0 ||
        IsMappedFile(file, name)) {
        *path = name;
        return true;
    }
    const std::string unmarked = name.substr(0, name.size() - kMark.size());
    if (!IsMappedFile(file, unmarked) && !NobodyElseChangedFolder(DirectoryOf(unmarked)))
        return false;
    *path = unmarked;
    return true;
}

}  // namespace

bool ExecutablePath(std::string *path) {
    if (!ReadLink("/proc/self/exe", path)) {
        SetSystemErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool ModulePathOf(const void *addr, std::string *path) {
    Dl_info info;
    MappedFile file;
    if (!dladdr(addr ? addr : reinterpret_cast<const void *>(&ModulePathOf), &info) ||
        !MappedFileAt(reinterpret_cast<uintptr_t>(info.dli_fbase), &file) || !LiveName(file, path)) {
        SetSystemErrorFromErrno(ENOENT);
        return false;
    }
    return true;
}

std::string DirectoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool CopyOut(const std::string &text, char *buf, int len) {
    if (!buf || len < 0 || text.size() >= static_cast<size_t>(len))
        return false;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace yar::internal
