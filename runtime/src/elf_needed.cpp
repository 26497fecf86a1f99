// Reads the DT_NEEDED names of a shared library file. The system loader maps a library's
// segments without comparing them with the file's length, so a cut file faults inside dlopen:
// everything is checked here first.
#include "internal/elf_needed.h"

#include <elf.h>

#include <algorithm>

namespace yar::internal {

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kHostData = ELFDATA2LSB;
#else
constexpr unsigned char kHostData = ELFDATA2MSB;
#endif

// Far more than any real library; bounds the memory a crafted file can make us take.
constexpr size_t kMaxNeeded = 4096;
constexpr size_t kMaxNameLength = 4095;

ElfNeeded Verdict(ElfVerdict verdict) {
    ElfNeeded result;
    result.verdict = verdict;
    return result;
}

// Checks offset against Size first, so Size - offset cannot underflow and offset + len is never
// summed; with Size 100, offset 90 and len 20, 20 > 10 gives false.
bool InFile(const ElfBytes &file, uint64_t offset, uint64_t len) {
    return offset <= file.Size() && len <= file.Size() - offset;
}

class Reader {
public:
    explicit Reader(const ElfBytes &file) : m_file(file) {}

    // The steps run in order: ident, full header, program headers, segment bounds, then the
    // dynamic section. Any verdict other than kReadable clears the names, so a caller never gets a
    // partial list.
    ElfNeeded Run() {
        unsigned char ident[EI_NIDENT];
        // A file too short for the ident bytes, a 32-bit file or one of the other byte order
        // counts as kNotElf, not kCut, because the headers are read straight into native 64-bit
        // structs.
        if (!m_file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
            ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != kHostData)
            return Verdict(ElfVerdict::kNotElf);
        Elf64_Ehdr header;
        // Once the magic matched, a header that cannot be read whole means the file is cut.
        if (!m_file.Read(0, &header, sizeof header))
            return Verdict(ElfVerdict::kCut);
        if (ElfVerdict v = ReadProgramHeaders(header); v != ElfVerdict::kReadable)
            return Verdict(v);
        if (ElfVerdict v = CheckSegments(); v != ElfVerdict::kReadable)
            return Verdict(v);
        ElfNeeded result;
        result.verdict = ReadDynamic(&result.names);
        if (result.verdict != ElfVerdict::kReadable)
            result.names.clear();
        return result;
    }

private:
    ElfVerdict ReadProgramHeaders(const Elf64_Ehdr &header) {
        // Entries are read as an array of Elf64_Phdr, so any other entry size cannot be read this
        // way.
        if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr))
            return ElfVerdict::kMalformed;
        // e_phnum is 16 bits wide, so this product stays far below overflow.
        const uint64_t len = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
        if (!InFile(m_file, header.e_phoff, len))
            return ElfVerdict::kCut;
        m_phdrs.resize(header.e_phnum);
        return m_file.Read(header.e_phoff, m_phdrs.data(), len) ? ElfVerdict::kReadable : ElfVerdict::kCut;
    }

    // Every byte the loader maps from the file must be in it.
    ElfVerdict CheckSegments() {
        for (const Elf64_Phdr &ph : m_phdrs) {
            if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC)
                continue;
            if (!InFile(m_file, ph.p_offset, ph.p_filesz))
                return ElfVerdict::kCut;
            // m_dynamic points into m_phdrs, which is not resized after ReadProgramHeaders; only
            // the first PT_DYNAMIC is used.
            if (ph.p_type == PT_DYNAMIC && !m_dynamic)
                m_dynamic = &ph;
        }
        return ElfVerdict::kReadable;
    }

    ElfVerdict ReadDynamic(std::vector<std::string> *names) {
        if (!m_dynamic)
            return ElfVerdict::kReadable;  // nothing needed
        std::vector<uint64_t> offsets;
        uint64_t strtab = 0, strsz = 0;
        bool haveStrtab = false, haveStrsz = false;
        // A trailing partial entry is dropped, and reading stops early at DT_NULL.
        const uint64_t count = m_dynamic->p_filesz / sizeof(Elf64_Dyn);
        for (uint64_t i = 0; i < count; ++i) {
            Elf64_Dyn dyn;
            if (!m_file.Read(m_dynamic->p_offset + i * sizeof dyn, &dyn, sizeof dyn))
                return ElfVerdict::kCut;
            if (dyn.d_tag == DT_NULL)
                break;
            if (dyn.d_tag == DT_NEEDED) {
                // A file with more DT_NEEDED entries than the cap is refused rather than read into
                // an unbounded list.
                if (offsets.size() == kMaxNeeded)
                    return ElfVerdict::kMalformed;
                offsets.push_back(dyn.d_un.d_val);
            } else if (dyn.d_tag == DT_STRTAB) {
                strtab = dyn.d_un.d_ptr;
                haveStrtab = true;
            } else if (dyn.d_tag == DT_STRSZ) {
                strsz = dyn.d_un.d_val;
                haveStrsz = true;
            }
        }
        if (offsets.empty())
            return ElfVerdict::kReadable;
        uint64_t strOffset = 0;
        // The string table's address and size are needed only when there are names to read.
        if (!haveStrtab || !haveStrsz || !FileOffsetOf(strtab, strsz, &strOffset))
            return ElfVerdict::kMalformed;
        for (uint64_t offset : offsets) {
            std::string name;
            // room is the rest of the table past the name's start, so a name has to end inside the
            // table; an offset of strsz or more has no room at all.
            if (offset >= strsz || !ReadName(strOffset + offset, strsz - offset, &name))
                return ElfVerdict::kMalformed;
            names->push_back(std::move(name));
        }
        return ElfVerdict::kReadable;
    }

    // The string table is addressed in memory: find the loaded bytes of the file that hold it.
    bool FileOffsetOf(uint64_t addr, uint64_t len, uint64_t *offset) const {
        for (const Elf64_Phdr &ph : m_phdrs) {
            // Only the file-backed part of a loadable segment counts: an address in its
            // memory-only tail has no bytes in the file.
            if (ph.p_type != PT_LOAD || addr < ph.p_vaddr || addr - ph.p_vaddr >= ph.p_filesz)
                continue;
            const uint64_t into = addr - ph.p_vaddr;
            // The whole table must lie in the file bytes of the one segment that holds its start.
            if (len > ph.p_filesz - into)
                return false;
            *offset = ph.p_offset + into;
            return true;
        }
        return false;
    }

    // A name must end inside the string table.
    bool ReadName(uint64_t offset, uint64_t room, std::string *name) const {
        char buf[kMaxNameLength + 1];
        // Reads up to room bytes, capped by the buffer: with room 10, 10 bytes are read. A name of
        // more than kMaxNameLength characters leaves no terminator in the buffer and is refused.
        const size_t len = static_cast<size_t>(std::min<uint64_t>(room, sizeof buf));
        if (!m_file.Read(offset, buf, len))
            return false;
        const char *end = static_cast<const char *>(std::memchr(buf, '\0', len));
        if (!end)
            return false;
        name->assign(buf, static_cast<size_t>(end - buf));
        return true;
    }

    const ElfBytes &m_file;
    std::vector<Elf64_Phdr> m_phdrs;
    const Elf64_Phdr *m_dynamic = nullptr;
};

}  // namespace

ElfNeeded ReadElfNeeded(const ElfBytes &file) {
    return Reader(file).Run();
}

}  // namespace yar::internal
