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

bool ExecutablePath(std::string *path) {
    char buf[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf);
    if (len < 0 || static_cast<size_t>(len) >= sizeof buf) {
        SetSystemErrorFromErrno(len < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    path->assign(buf, static_cast<size_t>(len));
    return true;
}

namespace {

// The absolute path the kernel keeps for the file mapped at the address. It stays what it was
// when the file was mapped, wherever the working directory goes, unlike the name the loader was
// given, which may be relative. False for memory no file backs.
bool MappedFileAt(uintptr_t addr, std::string *path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // start-end perms offset device inode path
        unsigned long start = 0, end = 0;
        int pathAt = -1;
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) != 2 || pathAt < 0 ||
            addr < start || addr >= end)
            continue;
        if (line.compare(static_cast<size_t>(pathAt), 1, "/") != 0)
            return false;
        path->assign(line, static_cast<size_t>(pathAt), std::string::npos);
        return true;
    }
    return false;
}

}  // namespace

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
