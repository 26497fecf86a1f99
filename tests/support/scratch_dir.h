// A folder of a test's own for its scratch files. mkdtemp gives it a name no other user can
// foresee and rights for its owner alone, so nothing planted in a shared folder such as /tmp is
// opened, followed or removed. It goes, with all it holds, when the object goes.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace testsupport {

class ScratchDir {
public:
    // Made in `base`, a folder others may write to.
    explicit ScratchDir(const std::string &base = "/tmp") {
        std::string pattern = base + "/zeva-test-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("cannot make a scratch folder in " + base);
        m_path = pattern;
    }
    ~ScratchDir() {
        // Depth first, and links removed as links: nothing outside the folder is touched.
        nftw(m_path.c_str(), [](const char *path, const struct stat *, int, FTW *) { return std::remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace testsupport
