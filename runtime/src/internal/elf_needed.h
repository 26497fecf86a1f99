// The names a shared library file needs (DT_NEEDED), read from the file before the system loader
// maps it. The file is untrusted: every offset and size is checked against the file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace yar::internal {

// Random access to the bytes of a file.
class ElfBytes {
public:
    virtual ~ElfBytes() = default;
    virtual uint64_t Size() const = 0;
    // False when the range cannot be read in full.
    virtual bool Read(uint64_t offset, void *out, size_t len) const = 0;
};

class ElfMemory : public ElfBytes {
public:
    ElfMemory(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void *out, size_t len) const override {
        if (offset > m_size || len > m_size - offset)
            return false;
        if (len)
            std::memcpy(out, m_data + offset, len);
        return true;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
};

enum class ElfVerdict {
    kReadable,   // a 64-bit little-endian ELF file whose needed names are known
    kNotElf,     // another kind of file: the system loader refuses it before mapping anything
    kCut,        // something the headers point at lies past the end of the file
    kMalformed,  // the headers contradict themselves
};

struct ElfNeeded {
    ElfVerdict verdict = ElfVerdict::kNotElf;
    std::vector<std::string> names;  // in the file's order; only with kReadable
};

ElfNeeded ReadElfNeeded(const ElfBytes &file);

}  // namespace yar::internal
