// Helpers of the SDK tests: scratch directories and files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/shell.h"

namespace sdktest {

using zeva::test::ShellQuote;

// A temporary directory created on construction and removed, with everything in it, on
// destruction; copying is deleted so that only one object ever removes a given directory.
class ScratchDir {
public:
    // mkdtemp replaces the six X with a unique name and creates the directory; the trailing slash
    // lets operator/ join a name by plain concatenation.
    ScratchDir() {
        char tmpl[] = "/tmp/zeva_sdk_XXXXXX";
        m_path = mkdtemp(tmpl);
        m_path += "/";
    }
    ~ScratchDir() { zeva::test::Run({"rm", "-rf", m_path}); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + name; }

private:
    std::string m_path;
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Bytes as lower-case hexadecimal text.
inline std::string Hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // The high nibble comes first, so byte 0xA5 gives "a5".
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Replaces any earlier content; a failed open or write is not reported.
inline void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace sdktest
