// A log folder that a process running as root can write without taking anything a local user
// steers: the folder is taken one name at a time, following a link only where it lies in a
// folder that nobody but root or the process's user can change, and held open as a handle;
// every file is made, opened, renamed, listed and removed relative to it, so a folder or parent
// swapped for a link once it is taken changes nothing. The runtime's own log and the core
// library's log both keep their files this way (Linux).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace yar {

// One open descriptor, closed with its owner.
class yar_fd {
public:
    explicit yar_fd(int fd = -1) : m_fd(fd) {}
    ~yar_fd() { reset(); }
    yar_fd(yar_fd &&other) noexcept : m_fd(other.release()) {}
    yar_fd &operator=(yar_fd &&other) noexcept;
    yar_fd(const yar_fd &) = delete;
    yar_fd &operator=(const yar_fd &) = delete;

    int get() const { return m_fd; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd;
};

class yar_log_folder {
public:
    // What opening an existing file found.
    enum class FileState { Opened, Missing, Refused };

    // Creates the missing levels of the path, each new one 0700, on the way Open takes: none
    // past a link it refuses.
    static void MakeLevels(const char *pPath);

    // Takes the folder anew, from "/" or the working directory, ".." being the physical parent
    // (a trailing '/' is ignored). A link as its last name is refused, and so is one on the way
    // in a folder that belongs to neither root nor the effective user or that its group or
    // others can write; at most 40 are followed. False when it cannot be had. A folder that is
    // not the process's own is said once.
    bool Open(const char *pPath);
    // Lets go of the folder; the next foreign one is said again.
    void Close();
    bool IsOpen() const { return m_Fd.get() >= 0; }
    // Of the effective user, and neither group nor others can write it: nobody else can put a
    // name into it, so its files may be listed, zipped and removed. Another folder is only
    // written, with files made afresh.
    bool IsOwn() const { return IsOpen() && m_bOwn; }
    // Tells the folder apart from any other, even one later made under the same path.
    std::string Key() const;
    // The folder's path as the system names it, however it was written when taken.
    std::string Path() const;

    // A new file for writing, 0600, never through a link; -1 with errno (EEXIST: name taken).
    int CreateFile(const char *pName) const;
    // An existing file, taken only when it is a regular file of the effective user with one
    // link (neither a FIFO nor a device is waited on); -1 when missing or refused.
    int OpenOwnFile(const char *pName, int iFlags, FileState *pState, struct stat *pStat = nullptr) const;
    // Whether anything, a link included, carries the name.
    bool Exists(const char *pName) const;
    // Renames within the folder, never over an existing name; 0 or -1 with errno.
    int Rename(const char *pFrom, const char *pTo) const;
    // Removes the name, whatever it names (a link itself, never its target).
    int Remove(const char *pName) const;
    // Removes the name only when it is a regular file of the effective user with one link.
    bool RemoveOwnFile(const char *pName) const;
    // The names of the regular files; false when the folder cannot be listed.
    bool ListFiles(std::vector<std::string> *pNames) const;

private:
    void SayForeign(const std::string &path);

    yar_fd m_Fd;
    bool m_bOwn = false;
    dev_t m_Dev = 0;
    ino_t m_Ino = 0;
    std::string m_ForeignSaid;  // the foreign folder said last; empty once an own one opened
};

}  // namespace yar
