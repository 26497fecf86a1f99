/*
 * Opens a log folder by walking its path one name at a time from "/" or the working directory,
 * then keeps a handle to it so that every later create, open, rename, remove and listing is done
 * relative to that handle rather than by path. WalkTo follows a link only where the folder holding
 * it passes NobodyElseCanChange, and can make missing levels on the way. Open records whether the
 * folder belongs to this user and is closed to group and other writers, and its device and inode.
 * The file methods all act through m_Fd, so Open must have succeeded before they are used; yar_fd
 * owns one descriptor and closes it on reset.
 */
#include "yar/yar_log_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>

#include "internal/folder_step_linux.h"
#include "internal/rename_noreplace.h"
#include "internal/retry_eintr.h"
#include "yar/yar_string.h"

namespace yar {

using internal::NobodyElseCanChange;
using internal::OpenStep;
using internal::RetryOnEintr;

namespace {

// "a/b/" is the folder "a/b", and is said so; an empty path is the working directory.
std::string FolderPath(const char *pPath) {
    // A null pointer counts as empty; "a/b//" becomes "a/b", while "/" stays "/" because the loop
    // keeps one character.
    std::string path(pPath ? pPath : "");
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? "." : path;
}

// A second hard link raises st_nlink, so a link made here to a file elsewhere is not taken as this
// user's own file.
bool IsOwnFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

constexpr int kMaxLinks = 40;  // as many as the kernel follows

bool ReadLinkAt(int dirFd, const std::string &name, std::string *pTarget) {
    char szTarget[PATH_MAX];
    // readlinkat adds no terminator, and a result that fills the whole buffer may be cut short, so
    // it is refused rather than used.
    ssize_t n = ::readlinkat(dirFd, name.c_str(), szTarget, sizeof(szTarget));
    if (n <= 0 || (size_t)n >= sizeof(szTarget))
        return false;
    pTarget->assign(szTarget, (size_t)n);
    return true;
}

// Puts the path's names before those still to walk; "." and empty names lead nowhere.
void PushNames(const std::string &path, std::deque<std::string> *pNames) {
    std::deque<std::string> names;
    // The "<=" also takes the name after the last slash; "/a//./b" yields "a" and "b".
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = end + 1;
    }
    // With "a/l/c" where l points to "x/y", the names left after l become x, y, c.
    pNames->insert(pNames->begin(), names.begin(), names.end());
}

// The folder the path names, walked from "/" or the working directory one name at a time, so
// that ".." is the physical parent and a link is followed only where nobody else could have put
// it; a link as the last name is never followed. With bMake, missing levels are made 0700 on
// the way. An invalid handle when the folder cannot be had or a link refuses it.
yar_fd WalkTo(const std::string &path, bool bMake) {
    std::deque<std::string> names;
    PushNames(path, &names);
    // Callers pass FolderPath's result, which is never empty, so path[0] exists.
    yar_fd dir(OpenStep(AT_FDCWD, path[0] == '/' ? "/" : "."));
    int links = 0;
    while (dir.get() >= 0 && !names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        yar_fd next(OpenStep(dir.get(), name.c_str()));
        // Only a missing level is made; mkdirat's result is ignored and the open retried, so a
        // level made meanwhile by someone else still goes through OpenStep's checks.
        if (next.get() < 0 && errno == ENOENT && bMake) {
            ::mkdirat(dir.get(), name.c_str(), 0700);
            next.reset(OpenStep(dir.get(), name.c_str()));
        }
        if (next.get() >= 0) {
            dir = std::move(next);
            continue;
        }
        // The step failed for another reason, so the name is tried as a link: refused when it is
        // the last name, after kMaxLinks links, where the holding folder fails
        // NobodyElseCanChange, or when it cannot be read whole.
        std::string target;
        if (names.empty() || ++links > kMaxLinks || !NobodyElseCanChange(dir.get()) ||
            !ReadLinkAt(dir.get(), name, &target))
            return yar_fd();
        PushNames(target, &names);
        // ReadLinkAt never yields an empty target, so target[0] exists; a relative target goes on
        // from the link's own folder, an absolute one restarts at "/".
        if (target[0] == '/')
            dir.reset(OpenStep(AT_FDCWD, "/"));
    }
    return dir;
}

}  // namespace

yar_fd &yar_fd::operator=(yar_fd &&other) noexcept {
    // Without this check a self-move would close the descriptor it then keeps.
    if (this != &other)
        reset(other.release());
    return *this;
}

// Hands the descriptor over without closing it; the caller must close it.
int yar_fd::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void yar_fd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

void yar_log_folder::MakeLevels(const char *pPath) {
    // The returned handle is dropped and closed here; only the levels made matter.
    WalkTo(FolderPath(pPath), true);
}

bool yar_log_folder::Open(const char *pPath) {
    const std::string path = FolderPath(pPath);
    yar_fd walked = WalkTo(path, false);
    // Reopening "." gives a plain read-only directory handle for the walked folder, closed on
    // exec.
    yar_fd fd(walked.get() < 0 ? -1 : RetryOnEintr([&] {
        return ::openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_Fd.reset();
        return false;
    }
    m_Fd = std::move(fd);
    // Own means owned by the effective user and writable by neither group nor others.
    m_bOwn = st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
    m_Dev = st.st_dev;
    m_Ino = st.st_ino;
    // Clearing lets a later open of a foreign folder be reported again.
    if (m_bOwn)
        m_ForeignSaid.clear();
    else
        SayForeign(path);
    return true;
}

void yar_log_folder::Close() {
    m_Fd.reset();
    m_ForeignSaid.clear();
}

void yar_log_folder::SayForeign(const std::string &path) {
    // Each foreign path is reported once until the path changes, the folder turns out own, or
    // Close runs.
    if (path == m_ForeignSaid)
        return;
    m_ForeignSaid = path;
    YAR_OutputDebug("Log folder[%s] is another user's or others can write it: logs are written there, "
                    "none is zipped or deleted",
                    path.c_str());
}

std::string yar_log_folder::Key() const {
    return std::to_string(m_Dev) + ":" + std::to_string(m_Ino);
}

std::string yar_log_folder::Path() const {
    char szLink[32], szPath[4096];
    // The descriptor's link under /proc gives the folder's present path; when that cannot be read
    // whole, Key's "device:inode" text stands in.
    std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", m_Fd.get());
    ssize_t n = ::readlink(szLink, szPath, sizeof(szPath));
    return n > 0 && (size_t)n < sizeof(szPath) ? std::string(szPath, (size_t)n) : Key();
}

int yar_log_folder::CreateFile(const char *pName) const {
    // O_EXCL with O_NOFOLLOW fails when anything, a link included, already has the name; the file
    // is made 0600.
    return RetryOnEintr(
        [&] { return ::openat(m_Fd.get(), pName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
}

int yar_log_folder::OpenOwnFile(const char *pName, int iFlags, FileState *pState, struct stat *pStat) const {
    yar_fd fd(RetryOnEintr(
        [&] { return ::openat(m_Fd.get(), pName, iFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st;
    if (fd.get() < 0) {
        *pState = errno == ENOENT ? FileState::Missing : FileState::Refused;
        return -1;
    }
    if (::fstat(fd.get(), &st) != 0 || !IsOwnFile(st)) {
        *pState = FileState::Refused;
        return -1;
    }
    if (pStat)
        *pStat = st;
    *pState = FileState::Opened;
    // On each failure path above, fd closes the descriptor; only success hands it out.
    return fd.release();
}

bool yar_log_folder::Exists(const char *pName) const {
    struct stat st;
    // An error other than ENOENT counts as existing, so a name that cannot be examined is never
    // taken as free; a link counts as the entry itself.
    return ::fstatat(m_Fd.get(), pName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int yar_log_folder::Rename(const char *pFrom, const char *pTo) const {
    return internal::RenameNoReplace(m_Fd.get(), pFrom, m_Fd.get(), pTo);
}

int yar_log_folder::Remove(const char *pName) const {
    return ::unlinkat(m_Fd.get(), pName, 0);
}

bool yar_log_folder::RemoveOwnFile(const char *pName) const {
    struct stat st;
    // Links are not followed, and only a regular, single-link file of this user is removed.
    return ::fstatat(m_Fd.get(), pName, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnFile(st) && Remove(pName) == 0;
}

bool yar_log_folder::ListFiles(std::vector<std::string> *pNames) const {
    // The listing reads through a copy of the handle, which shares its position: start over.
    int copy = ::fcntl(m_Fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR *pDir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!pDir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    ::rewinddir(pDir);
    while (const dirent *pEntry = ::readdir(pDir)) {
        bool bRegular = pEntry->d_type == DT_REG;
        struct stat st;
        // Some file systems leave d_type unknown; the entry is then examined without following a
        // link, so links and the "." and ".." entries are never listed.
        if (pEntry->d_type == DT_UNKNOWN)
            bRegular = ::fstatat(m_Fd.get(), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (bRegular)
            pNames->push_back(pEntry->d_name);
    }
    ::closedir(pDir);
    return true;
}

}  // namespace yar
