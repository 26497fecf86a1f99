/*
 * Tests ReadElfNeeded, which takes ELF bytes in memory and returns a verdict together with the
 * names of the libraries the image needs. The first test builds a small 64-bit image with TinyElf
 * and applies one spoil per case, either a changed field or a cut length. It then checks the
 * verdict and the names. Bytes lays the image out only after the spoil, so sizes worked out from
 * the layout follow the spoiled fields. The second test reads libraries from disk and cuts one of
 * them at every possible length.
 */
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/elf_needed.h"

using yar::internal::ElfMemory;
using yar::internal::ElfNeeded;
using yar::internal::ElfVerdict;

namespace {

// Turns a verdict into text so that an EXPECT_STREQ failure prints names, not numbers. Any value
// outside the four gives "?".
const char *VerdictName(ElfVerdict v) {
    switch (v) {
    case ElfVerdict::kReadable: return "readable";
    case ElfVerdict::kNotElf: return "not ELF";
    case ElfVerdict::kCut: return "cut";
    case ElfVerdict::kMalformed: return "malformed";
    }
    return "?";
}

// The ElfMemory covers exactly the vector's bytes, so any read past the end falls outside that
// allocation.
ElfNeeded Read(const std::vector<uint8_t> &bytes) {
    return yar::internal::ReadElfNeeded(ElfMemory(bytes.data(), bytes.size()));
}

// A small library image: header, one load segment over the whole file, a dynamic segment and a
// string table. Tests spoil its fields before laying it out.
struct TinyElf {
    Elf64_Ehdr header{};
    Elf64_Phdr load{};
    Elf64_Phdr dynamic{};
    bool withDynamic = true;
    std::vector<Elf64_Dyn> entries;
    // The table starts with a zero byte. "libone.so" sits at offset 1 and "libtwo.so.1" at offset
    // 11 (1 + 10). The table ends at 23 (11 + 12), which is the DT_STRSZ below.
    std::string strings = std::string("\0libone.so\0libtwo.so.1\0", 23);
    uint64_t loadSizeDelta = 0;  // added to the load segment's file size after layout

    // Each Elf64_Dyn is 16 bytes, so the five default entries fill 0x100..0x150 and end well
    // before the strings.
    static constexpr uint64_t kDynamicAt = 0x100;
    static constexpr uint64_t kStringsAt = 0x200;

    // A little-endian x86-64 shared object. e_phnum and the file sizes are left at zero so that
    // Bytes can fill them in.
    TinyElf() {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_phoff = sizeof(Elf64_Ehdr);
        header.e_ehsize = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        load.p_type = PT_LOAD;
        load.p_vaddr = 0x10000;  // addresses differ from file offsets
        dynamic.p_type = PT_DYNAMIC;
        dynamic.p_offset = kDynamicAt;
        // DT_NEEDED values are offsets into the string table. DT_STRTAB is an address: with the
        // load segment at offset 0 mapped to 0x10000, it translates back to file offset 0x200.
        entries = {{DT_NEEDED, {1}}, {DT_NEEDED, {11}}, {DT_STRTAB, {0x10000 + kStringsAt}},
                   {DT_STRSZ, {23}}, {DT_NULL, {0}}};
    }

    std::vector<uint8_t> Bytes() const {
        const uint64_t dynamicSize = entries.size() * sizeof(Elf64_Dyn);
        // If the entries would run into 0x200, the strings move to just past them. DT_STRTAB is
        // not changed to match.
        const uint64_t stringsAt = std::max<uint64_t>(kStringsAt, kDynamicAt + dynamicSize);
        std::vector<uint8_t> out(stringsAt + strings.size());
        Elf64_Ehdr h = header;
        Elf64_Phdr phdrs[2] = {load, dynamic};
        // e_phnum is filled only when the spoil left it at zero and the entry size is the real
        // one. So cases that set a count or break e_phentsize keep their values. Both program
        // headers are always written, but only one is counted without a dynamic segment.
        if (h.e_phnum == 0 && header.e_phentsize == sizeof(Elf64_Phdr))
            h.e_phnum = withDynamic ? 2 : 1;
        // A zero file size means "the whole laid-out file" plus loadSizeDelta. For the default
        // image that is 0x200 + 23 = 535 bytes. A size set by a spoil is kept.
        phdrs[0].p_filesz = phdrs[0].p_filesz ? phdrs[0].p_filesz : out.size() + loadSizeDelta;
        phdrs[0].p_memsz = phdrs[0].p_filesz;
        // The default is the size of the entries: 5 × 16 = 80 bytes.
        phdrs[1].p_filesz = phdrs[1].p_filesz ? phdrs[1].p_filesz : dynamicSize;
        std::memcpy(out.data(), &h, sizeof h);
        std::memcpy(out.data() + sizeof h, phdrs, sizeof phdrs);
        std::memcpy(out.data() + kDynamicAt, entries.data(), dynamicSize);
        std::memcpy(out.data() + stringsAt, strings.data(), strings.size());
        return out;
    }
};

// Returns the first entry with the tag, so a spoil changes only the first DT_NEEDED. It gives null
// when the tag is absent, and callers dereference it, so it is used only for tags that are
// present.
Elf64_Dyn *Entry(TinyElf *elf, int64_t tag) {
    for (Elf64_Dyn &d : elf->entries)
        if (d.d_tag == tag)
            return &d;
    return nullptr;
}

// Removes only the first entry with the tag. Nothing happens if the tag is absent.
void Drop(TinyElf *elf, int64_t tag) {
    for (auto it = elf->entries.begin(); it != elf->entries.end(); ++it)
        if (it->d_tag == tag) {
            elf->entries.erase(it);
            return;
        }
}

// Reads the whole file. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
// Marks a case that keeps the whole laid-out image.
constexpr size_t kAll = std::numeric_limits<size_t>::max();

}  // namespace

TEST(ElfNeeded, HostileImagesAreJudgedWithoutReadingOutside) {
    using Spoil = std::function<void(TinyElf *)>;
    struct Case {
        const char *what;
        Spoil spoil;
        size_t keep;  // bytes kept of the laid-out image
        ElfVerdict verdict;
        std::vector<std::string> names;
    };
    const Spoil none = [](TinyElf *) {};
    const Case cases[] = {
        {"sound", none, kAll, ElfVerdict::kReadable, {"libone.so", "libtwo.so.1"}},
        {"no dynamic segment", [](TinyElf *e) { e->withDynamic = false; }, kAll, ElfVerdict::kReadable, {}},
        {"nothing needed", [](TinyElf *e) { e->entries = {{DT_NULL, {0}}}; }, kAll, ElfVerdict::kReadable, {}},
        {"no terminating entry", [](TinyElf *e) { Drop(e, DT_NULL); }, kAll, ElfVerdict::kReadable,
         {"libone.so", "libtwo.so.1"}},
        {"empty file", none, 0, ElfVerdict::kNotElf, {}},
        {"cut in the ident", none, 10, ElfVerdict::kNotElf, {}},
        {"bad magic", [](TinyElf *e) { e->header.e_ident[1] = 'X'; }, kAll, ElfVerdict::kNotElf, {}},
        {"32-bit class", [](TinyElf *e) { e->header.e_ident[EI_CLASS] = ELFCLASS32; }, kAll, ElfVerdict::kNotElf, {}},
        {"big-endian", [](TinyElf *e) { e->header.e_ident[EI_DATA] = ELFDATA2MSB; }, kAll, ElfVerdict::kNotElf, {}},
        {"cut in the header", none, 40, ElfVerdict::kCut, {}},
        {"cut in the program headers", none, 100, ElfVerdict::kCut, {}},
        {"cut in the dynamic segment", none, TinyElf::kDynamicAt + 20, ElfVerdict::kCut, {}},
        {"cut in the strings", none, TinyElf::kStringsAt + 5, ElfVerdict::kCut, {}},
        {"program headers past the end", [](TinyElf *e) { e->header.e_phoff = 0x10000; }, kAll, ElfVerdict::kCut, {}},
        {"program header offset wraps", [](TinyElf *e) { e->header.e_phoff = kHuge - 8; }, kAll, ElfVerdict::kCut, {}},
        {"no program headers", [](TinyElf *e) { e->header.e_phentsize = 0; }, kAll, ElfVerdict::kMalformed, {}},
        {"odd program header size", [](TinyElf *e) { e->header.e_phentsize = 32; }, kAll, ElfVerdict::kMalformed, {}},
        {"65535 program headers", [](TinyElf *e) { e->header.e_phnum = 0xffff; }, kAll, ElfVerdict::kCut, {}},
        {"load segment past the end", [](TinyElf *e) { e->loadSizeDelta = 1; }, kAll, ElfVerdict::kCut, {}},
        {"load segment offset wraps",
         [](TinyElf *e) {
             // Offset plus size passes 2^64, so a bounds check that adds them without care would
             // wrap.
             e->load.p_offset = kHuge - 4;
             e->load.p_filesz = 16;
         },
         kAll, ElfVerdict::kCut, {}},
        {"dynamic segment past the end", [](TinyElf *e) { e->dynamic.p_filesz = 0x10000; }, kAll, ElfVerdict::kCut, {}},
        {"dynamic segment offset wraps", [](TinyElf *e) { e->dynamic.p_offset = kHuge; }, kAll, ElfVerdict::kCut, {}},
        {"no string table", [](TinyElf *e) { Drop(e, DT_STRTAB); }, kAll, ElfVerdict::kMalformed, {}},
        {"no string table size", [](TinyElf *e) { Drop(e, DT_STRSZ); }, kAll, ElfVerdict::kMalformed, {}},
        {"string table outside the loaded bytes", [](TinyElf *e) { Entry(e, DT_STRTAB)->d_un.d_ptr = 0x500; },
         kAll, ElfVerdict::kMalformed, {}},
        {"string table runs past its segment", [](TinyElf *e) { Entry(e, DT_STRSZ)->d_un.d_val = 24; }, kAll,
         ElfVerdict::kMalformed, {}},
        {"string table size wraps", [](TinyElf *e) { Entry(e, DT_STRSZ)->d_un.d_val = kHuge; }, kAll,
         ElfVerdict::kMalformed, {}},
        {"name past the string table", [](TinyElf *e) { Entry(e, DT_NEEDED)->d_un.d_val = 23; }, kAll,
         ElfVerdict::kMalformed, {}},
        {"name offset wraps", [](TinyElf *e) { Entry(e, DT_NEEDED)->d_un.d_val = kHuge; }, kAll,
         ElfVerdict::kMalformed, {}},
        {"name runs out of the string table", [](TinyElf *e) { Entry(e, DT_STRSZ)->d_un.d_val = 22; }, kAll,
         ElfVerdict::kMalformed, {}},
        {"name longer than a path",
         [](TinyElf *e) {
             // A 5000-byte name between two zero bytes.
             e->strings = std::string(1, '\0') + std::string(5000, 'n') + std::string(1, '\0');
             // DT_STRSZ is set to the new table size, so only the name's length can make the image
             // malformed.
             e->entries = {{DT_NEEDED, {1}}, {DT_STRTAB, {0x10000 + TinyElf::kStringsAt}},
                           {DT_STRSZ, {e->strings.size()}}, {DT_NULL, {0}}};
         },
         kAll, ElfVerdict::kMalformed, {}},
        {"more names than any library needs",
         [](TinyElf *e) {
             // 4097 entries, each naming "libone.so", with no DT_NULL after them. They fill past
             // 0x200, so Bytes places the strings after them.
             e->entries.assign(4097, Elf64_Dyn{DT_NEEDED, {1}});
             e->entries.push_back({DT_STRTAB, {0x10000 + TinyElf::kStringsAt}});
             e->entries.push_back({DT_STRSZ, {23}});
         },
         kAll, ElfVerdict::kMalformed, {}},
        {"empty name", [](TinyElf *e) { Entry(e, DT_NEEDED)->d_un.d_val = 0; }, kAll, ElfVerdict::kReadable,
         {"", "libtwo.so.1"}},
    };
    // Each case spoils a fresh image, so no spoil carries over to the next case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TinyElf elf;
        c.spoil(&elf);
        std::vector<uint8_t> bytes = elf.Bytes();
        if (c.keep != kAll)
            bytes.resize(c.keep);
        // A copy of exactly the kept bytes, so that the sanitizers see any read past them.
        const std::vector<uint8_t> exact(bytes);
        ElfNeeded got = Read(exact);
        EXPECT_STREQ(VerdictName(got.verdict), VerdictName(c.verdict));
        EXPECT_EQ(got.names, c.names);
    }
}

TEST(ElfNeeded, RealLibrariesAndEveryCutOfOne) {
    const std::string beside = YAR_DSO_BESIDE_DIR;
    // Read gets the file's bytes at the exact length, so the reader sees no slack beyond them.
    ElfNeeded top = Read(FileBytes(beside + "libyardsotop.so"));
    EXPECT_EQ(top.verdict, ElfVerdict::kReadable);
    EXPECT_THAT(top.names, testing::Contains("libyardsomiddle.so"));  // sanitizer builds add theirs
    ElfNeeded zlib = Read(FileBytes("/usr/lib/x86_64-linux-gnu/libz.so.1"));
    EXPECT_EQ(zlib.verdict, ElfVerdict::kReadable);
    EXPECT_EQ(zlib.names, std::vector<std::string>{"libc.so.6"});

    // Any cut that loses loaded bytes is found; what follows them (symbols, section headers)
    // the loader does not need.
    const std::vector<uint8_t> whole = FileBytes(beside + "libyardsotop.so");
    // The header is copied out below, so the file must be longer than it.
    ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
    // Becomes the largest end (offset + file size) over all load segments.
    uint64_t loadedEnd = 0;
    Elf64_Ehdr header;
    std::memcpy(&header, whole.data(), sizeof header);
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        // Program headers are read straight from e_phoff, trusting this real file's header.
        std::memcpy(&ph, whole.data() + header.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD)
            loadedEnd = std::max<uint64_t>(loadedEnd, ph.p_offset + ph.p_filesz);
    }
    // Every length from 0 up to and including the full size is tried.
    for (size_t len = 0; len <= whole.size(); ++len) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        const ElfVerdict v = Read(part).verdict;
        // Under EI_NIDENT (16) bytes the ident is incomplete, so the verdict is not ELF. Under
        // loadedEnd it is cut. From loadedEnd on, the bytes the loader needs are all there.
        const ElfVerdict expected = len < EI_NIDENT ? ElfVerdict::kNotElf
                                    : len < loadedEnd ? ElfVerdict::kCut
                                                      : ElfVerdict::kReadable;
        // ASSERT stops at the first wrong length instead of reporting one failure per byte.
        ASSERT_STREQ(VerdictName(v), VerdictName(expected)) << len << " of " << whole.size() << " bytes";
    }
}
