// A library file's needed names, read from bytes as from a file about to be loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/elf_needed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using yar::internal::ElfVerdict;
    const yar::internal::ElfNeeded result = yar::internal::ReadElfNeeded(yar::internal::ElfMemory(data, size));
    // Names come only with a file read in full, and each lies inside it.
    if (result.verdict != ElfVerdict::kReadable && !result.names.empty())
        std::abort();
    for (const std::string &name : result.names)
        if (name.size() >= size)
            std::abort();
    return 0;
}
