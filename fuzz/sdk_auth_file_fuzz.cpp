// An auth file of any bytes: its reset code is at most 512 bytes and ends before its line end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/protocol/MulticastProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A file in memory, named through the process's own descriptor: nothing is left on disk.
    static const int fd = memfd_create("auth", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    char code[513];
    if (ZEVA::CMulticastProtocol::ReadAuthFile(path.c_str(), code, sizeof code, "fuzz") &&
        strnlen(code, sizeof code) > 512)
        abort();  // the code always ends inside its buffer
    return 0;
}
