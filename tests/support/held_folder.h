// A folder a test gives to another user or lets others write, held open from before it does, so that
// the test takes it back through the descriptor, not by name, once the code under test is done with
// it: root then looks inside, and removes, a folder no other user may change. It is taken back when
// the object goes too, however the test ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zeva::test {

class HeldFolder {
public:
    explicit HeldFolder(const std::string &path)
        : m_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~HeldFolder() {
        TakeBack();
        if (m_fd >= 0)
            close(m_fd);
    }
    HeldFolder(const HeldFolder &) = delete;
    HeldFolder &operator=(const HeldFolder &) = delete;

    bool Held() const { return m_fd >= 0; }
    // This process's alone again: its owner, with rights for the owner alone.
    bool TakeBack() const { return m_fd >= 0 && fchown(m_fd, geteuid(), getegid()) == 0 && fchmod(m_fd, 0700) == 0; }

private:
    int m_fd;
};

}  // namespace zeva::test
