// Module and executable paths.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "internal/module_path.h"
#include "internal/syserr.h"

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

// The absolute path the kernel keeps for the file mapped at the address, wherever the working
// directory goes, unlike the name the loader was given, which may be relative. The mapping's
// link gives it exactly; the maps text writes a newline in a name as "\012" and a backslash as
// itself, so without the link a text that holds a backslash names no file for sure. False for
// memory no file backs.
bool MappedFileAt(uintptr_t addr, std::string *path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // start-end perms offset device inode path
        unsigned long start = 0, end = 0;
        int pathAt = -1;
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) != 2 || pathAt < 0 ||
            addr < start || addr >= end)
            continue;
        const std::string shown = line.substr(static_cast<size_t>(pathAt));
        if (shown.compare(0, 1, "/") != 0)
            return false;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/map_files/%lx-%lx", start, end);
        if (ReadLink(link, path))
            return true;
        if (shown.find('\\') != std::string::npos)
            return false;
        *path = shown;
        return true;
    }
    return false;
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
    if (!dladdr(addr ? addr : reinterpret_cast<const void *>(&ModulePathOf), &info) ||
        !MappedFileAt(reinterpret_cast<uintptr_t>(info.dli_fbase), path)) {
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
