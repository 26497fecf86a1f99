// Helpers of the log-service tests: a fixed clock, a scratch directory, file reading.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Module/Log/LogClock.h"
#include "support/shell.h"

namespace logtest {

// 5 March 2024, 14:07:09.042 local time; every call may advance by a set step of milliseconds.
inline std::atomic<int> g_iClockStepMs{0};
// Milliseconds the fixed clock has advanced so far. It is reset to 0 by UseFixedClock, so the
// clock restarts at .042.
inline std::atomic<long long> g_llClockMs{0};

// Each call reads the current offset and then adds the step, so the first call after UseFixedClock
// always gives 14:07:09.042. With step 250, the second call has ms = 292 and sec = 9, giving
// 09.292. At offset 60000, ms = 60042 and sec = 69, giving minute 8, second 9 and millisecond 42.
inline bool FixedClock(Vorezi::LogTime *pTime) {
    long long ms = 42 + g_llClockMs.fetch_add(g_iClockStepMs.load());
    long long sec = 9 + ms / 1000;
    *pTime = Vorezi::LogTime{2024, 3, 5, 14, 7 + (int)(sec / 60), (int)(sec % 60), (int)(ms % 1000)};
    return true;
}

// Fills nothing and returns false, for tests where the log clock must report a failed time read.
inline bool BrokenClock(Vorezi::LogTime *) {
    return false;
}

// Both globals are reset before FixedClock is installed, so each test starts from the same first
// timestamp and step.
inline void UseFixedClock(int iStepMs = 0) {
    g_llClockMs = 0;
    g_iClockStepMs = iStepMs;
    Vorezi::LogClock_Set(FixedClock);
}

// The entries of a directory in name order, without "." and "..".
inline std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir returns names in no set order; sorting makes the listing, and so any concatenation
    // of the files, repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // literal pointer.
        char tmpl[] = "/tmp/morva_log_XXXXXX";
        m_path = mkdtemp(tmpl);
        // With the trailing slash, operator/ and Names can join a bare file name with no
        // separator.
        m_path += "/";
    }
    // Removes the directory and everything the test left in it.
    ~ScratchDir() { zeva::test::Run({"rm", "-rf", m_path}); }
    const std::string &Path() const { return m_path; }
    // Plain concatenation: name must not start with a slash.
    std::string operator/(const std::string &name) const { return m_path + name; }

    std::vector<std::string> List() const { return Names(m_path); }

    // Runs cmd through the shell and returns system()'s raw wait status.
    static int Run(const std::string &cmd) { return system(cmd.c_str()); }

private:
    std::string m_path;
};

// Binary mode keeps "\r\n" line ends intact for the tests that search for them. A file that cannot
// be opened yields an empty string.
inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &data) {
    // The temporary stream truncates the file and is flushed and closed at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << data;
}

// The size check comes first, so the subtraction cannot wrap when tail is longer than s.
inline bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace logtest
