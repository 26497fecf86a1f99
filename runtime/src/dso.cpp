// Shared libraries loaded at run time.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/elf_needed.h"
#include "internal/module_path.h"
#include "yar/yar_dso.h"
#include "yar/yar_error.h"

namespace {

thread_local char t_dsoError[512];

void SetDsoError(const char *text, int syserr) {
    std::snprintf(t_dsoError, sizeof t_dsoError, "%s", text ? text : "unknown loader error");
    YAR_SetSystemLastError(syserr);
}

// Callers write paths with either separator; Linux knows only '/'.
void ToSlashes(std::string *path) {
    std::replace(path->begin(), path->end(), '\\', '/');
}

// The directory of the library holding the runtime, searched first for bare names, as the
// system searches the application's own directory first.
const std::string &OwnDirectory() {
    static const std::string dir = [] {
        std::string path;
        return yar::internal::ModulePathOf(nullptr, &path) ? yar::internal::DirectoryOf(path)
                                                           : std::string();
    }();
    return dir;
}

class FileBytes : public yar::internal::ElfBytes {
public:
    FileBytes(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void *out, size_t len) const override {
        auto *to = static_cast<char *>(out);
        while (len) {
            ssize_t got = pread(m_fd, to, len, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            offset += static_cast<uint64_t>(got);
            len -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size;
};

// Why a load failed. A file our own check refused ends the load: the system loader must not be
// given it, neither by this path nor through a search of its own that may reach the same file.
struct LoadFailure {
    std::string text;
    bool refused = false;
};

// False, with the loader's kind of text, for a file the system loader must not be given. A file
// that cannot be read or is no ELF file is left to the loader's own report.
bool CheckLibraryFile(const std::string &path, std::vector<std::string> *needed, LoadFailure *failure) {
    // Non-blocking, so that a FIFO in the path cannot hold us here.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true;
    struct stat st;
    yar::internal::ElfNeeded elf;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        elf = yar::internal::ReadElfNeeded(FileBytes(fd, static_cast<uint64_t>(st.st_size)));
    close(fd);
    switch (elf.verdict) {
    case yar::internal::ElfVerdict::kReadable:
        *needed = std::move(elf.names);
        return true;
    case yar::internal::ElfVerdict::kNotElf:
        return true;
    case yar::internal::ElfVerdict::kCut:
        failure->text = path + ": file too short";
        break;
    case yar::internal::ElfVerdict::kMalformed:
        failure->text = path + ": invalid ELF file";
        break;
    }
    failure->refused = true;
    return false;
}

// The Windows loader takes a module already loaded under the name before looking anywhere.
bool ProcessHasLoaded(const std::string &name) {
    void *handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) {
        dlerror();  // not an error of the caller's load
        return false;
    }
    dlclose(handle);
    return true;
}

// Opens a checked library the way LOAD_WITH_ALTERED_SEARCH_PATH does: each library it needs that
// lies in the same directory and that the process has not loaded is opened from there first, the
// same way, and holds the name for the system loader's match on it. `open` lists the files being
// opened, so that libraries that need each other end.
void *OpenWithNeighbours(const std::string &path, const std::vector<std::string> &needed,
                         std::vector<std::string> *open, LoadFailure *failure) {
    open->push_back(path);
    const std::string dir = yar::internal::DirectoryOf(path);
    std::vector<void *> neighbours;
    bool failed = false;
    for (const std::string &name : needed) {
        const std::string beside = dir + name;
        if (name.empty() || name.find('/') != std::string::npos ||
            std::find(open->begin(), open->end(), beside) != open->end() ||
            access(beside.c_str(), F_OK) != 0 || ProcessHasLoaded(name))
            continue;
        std::vector<std::string> itsNeeds;
        void *handle = CheckLibraryFile(beside, &itsNeeds, failure)
                           ? OpenWithNeighbours(beside, itsNeeds, open, failure)
                           : nullptr;
        if (!handle) {
            failed = true;
            break;
        }
        neighbours.push_back(handle);
    }
    open->pop_back();
    void *handle = failed ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!failed && !handle)
        failure->text = dlerror();
    // The library keeps what it took from its neighbours; after a failure they go.
    for (void *neighbour : neighbours)
        dlclose(neighbour);
    return handle;
}

// A path: first with the libraries beside it, then, unless a file was refused, as the system alone
// finds what it needs.
void *OpenByPath(const std::string &path, LoadFailure *failure) {
    std::vector<std::string> needed, open;
    if (!CheckLibraryFile(path, &needed, failure))
        return nullptr;
    if (void *handle = OpenWithNeighbours(path, needed, &open, failure))
        return handle;
    if (failure->refused)
        return nullptr;
    if (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
        return handle;
    dlerror();  // the first call's text says more: it names what beside the library failed
    return nullptr;
}

void *OpenByName(const std::string &name) {
    LoadFailure failure;
    const std::string besideUs = OwnDirectory() + name;
    if (!OwnDirectory().empty() && access(besideUs.c_str(), F_OK) == 0) {
        if (void *handle = OpenByPath(besideUs, &failure))
            return handle;
        // A file that is there but cannot load is the more useful report.
    }
    void *handle = failure.refused ? nullptr : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        SetDsoError(failure.text.empty() ? dlerror() : failure.text.c_str(), YAR_SYSERR_MOD_NOT_FOUND);
    return handle;
}

size_t FirstTokenLength(const char *text) {
    size_t len = 0;
    while (text[len] && !std::isspace(static_cast<unsigned char>(text[len])))
        ++len;
    return len;
}

}  // namespace

extern "C" {

YAR_DSO_HANDLE YAR_LoadDSo(const char *pPath) {
    if (!pPath || strnlen(pPath, YAR_DSO_MAX_PATH) >= YAR_DSO_MAX_PATH || !*pPath) {
        SetDsoError("invalid library path", YAR_SYSERR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path(pPath);
    ToSlashes(&path);
    if (path.find('/') == std::string::npos)
        return OpenByName(path);
    LoadFailure failure;
    void *handle = OpenByPath(path, &failure);
    if (!handle)
        SetDsoError(failure.text.c_str(), YAR_SYSERR_MOD_NOT_FOUND);
    return handle;
}

int32_t YAR_UnloadDSo(YAR_DSO_HANDLE hDso) {
    if (!hDso)
        return -1;
    if (dlclose(hDso) != 0) {
        SetDsoError(dlerror(), YAR_SYSERR_INVALID_PARAMETER);
        return -1;
    }
    return 0;
}

void *YAR_GetDsoSym(YAR_DSO_HANDLE hDso, const char *pName) {
    if (!hDso || !pName)
        return nullptr;
    dlerror();
    void *sym = dlsym(hDso, pName);
    if (!sym)
        SetDsoError(dlerror(), YAR_SYSERR_PROC_NOT_FOUND);
    return sym;
}

const char *YAR_GetDsoError(void) {
    return t_dsoError;
}

int32_t YAR_GetDsoPath(YAR_DSO_HANDLE hDso, char *pBuf, int32_t iLen) {
    link_map *map = nullptr;
    if (!hDso || dlinfo(hDso, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return -1;
    std::string path;
    if (!map->l_name || !*map->l_name) {
        // The main program's entry has no name.
        if (!yar::internal::ExecutablePath(&path))
            return -1;
    } else {
        path = map->l_name;
    }
    return yar::internal::CopyOut(path, pBuf, iLen) ? 0 : -1;
}

}  // extern "C"

namespace yar {

yar_dso::yar_dso(const char *pPath) {
    if (pPath && strnlen(pPath, YAR_DSO_MAX_PATH) < YAR_DSO_MAX_PATH)
        std::memcpy(m_szPath, pPath, FirstTokenLength(pPath));
}

yar_dso &yar_dso::operator=(const yar_dso &other) {
    if (this != &other)
        NormalizePath();
    return *this;
}

yar_dso::~yar_dso() {
    Unload();
}

int32_t yar_dso::Unload() {
    if (m_hDso) {
        YAR_UnloadDSo(m_hDso);
        m_hDso = nullptr;
    }
    return 0;
}

void *yar_dso::GetSym(const char *pName) const {
    return YAR_GetDsoSym(m_hDso, pName);
}

int32_t yar_dso::NormalizePath() {
    size_t len = FirstTokenLength(m_szPath);
    std::memset(m_szPath + len, 0, sizeof m_szPath - len);
    std::replace(m_szPath, m_szPath + len, '\\', '/');
    return 0;
}

}  // namespace yar
