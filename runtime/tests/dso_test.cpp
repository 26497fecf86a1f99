#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yar/yar_dso.h"
#include "yar/yar_error.h"

namespace {

std::string TestDirectory() {
    char buf[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf);
    std::string exe(buf, len > 0 ? static_cast<size_t>(len) : 0);
    return exe.substr(0, exe.rfind('/') + 1);
}

std::string Canonical(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "(unresolved) " + path;
}

using ZlibVersionFn = const char *(*)();
using ValueFn = int (*)();

const std::string kBeside = YAR_DSO_BESIDE_DIR;

// The files the process has mapped, by their real paths.
std::set<std::string> LoadedObjects() {
    std::set<std::string> objects;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::set<std::string> *>(out)->insert(Canonical(info->dlpi_name));
            return 0;
        },
        &objects);
    return objects;
}

// How many objects the process has mapped since it started, those unmapped again included.
unsigned long long MappingsSoFar() {
    unsigned long long adds = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            *static_cast<unsigned long long *>(out) = info->dlpi_adds;
            return 1;
        },
        &adds);
    return adds;
}

std::set<std::string> Added(const std::set<std::string> &before, const std::set<std::string> &after) {
    std::set<std::string> added;
    for (const std::string &object : after)
        if (!before.count(object))
            added.insert(object);
    return added;
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A copy of the chain of libraries in a scratch directory, to be spoilt by a test.
class BesideCopy {
public:
    BesideCopy() {
        char pattern[] = "/tmp/yar-dso-XXXXXX";
        m_dir = mkdtemp(pattern) ? std::string(pattern) + "/" : std::string();
        for (const char *name : {"libyardsotop.so", "libyardsoorigin.so", "libyardsomiddle.so", "libyardsoleaf.so"})
            WriteAll(m_dir + name, ReadAll(kBeside + name));
    }
    ~BesideCopy() {
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    BesideCopy(const BesideCopy &) = delete;
    BesideCopy &operator=(const BesideCopy &) = delete;
    std::string Path(const char *name) const { return m_dir + name; }
    const std::string &Directory() const { return m_dir; }

private:
    std::string m_dir;
};

// Cuts the file inside its segments: the system loader maps it and dies touching what is missing.
void CutInsideSegments(const std::string &path) {
    std::string bytes = ReadAll(path);
    ASSERT_GT(bytes.size(), 0x1800u);
    bytes.resize(0x1800);
    WriteAll(path, bytes);
}

// What the probe program printed, or how it died. The probe runs in the folder given (this
// process's own when empty) with LD_LIBRARY_PATH as given (none when empty).
std::string RunProbe(const std::string &probe, std::vector<std::string> args, const std::string &folder,
                     const std::string &libraryPath) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.emplace_back(*e);
    if (!libraryPath.empty())
        env.push_back("LD_LIBRARY_PATH=" + libraryPath);
    args.insert(args.begin(), probe);
    std::vector<char *> envp, argv;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string printed;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        printed.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (rc != 0)
        return "not started";
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + printed;
    return printed;
}

}  // namespace

TEST(Dso, ALibraryByPathFindsWhatLiesBesideItAndNothingTheProcessHas) {
    // The system loader alone cannot open the chain: there is no run path to the middle library.
    void *plain = dlopen((kBeside + "libyardsotop.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(plain, nullptr) << "the fixture must need its neighbours";

    struct Case { std::string path; std::string symbol; int value; std::set<std::string> added; };
    const Case cases[] = {
        {kBeside + "libyardsotop.so", "yar_dso_top_value", 42,
         {Canonical(kBeside + "libyardsotop.so"), Canonical(kBeside + "libyardsomiddle.so"),
          Canonical(kBeside + "libyardsoleaf.so")}},
        {kBeside + "libyardsomiddle.so", "yar_dso_middle_value", 41,
         {Canonical(kBeside + "libyardsomiddle.so"), Canonical(kBeside + "libyardsoleaf.so")}},
        // libc lies beside libz, but the process has it: nothing is mapped twice.
        {"/usr/lib/x86_64-linux-gnu/libz.so.1", "", 0, {Canonical("/usr/lib/x86_64-linux-gnu/libz.so.1")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::set<std::string> before = LoadedObjects();
        const unsigned long long mappings = MappingsSoFar();
        YAR_DSO_HANDLE h = YAR_LoadDSo(c.path.c_str());
        ASSERT_NE(h, nullptr) << YAR_GetDsoError();
        EXPECT_EQ(Added(before, LoadedObjects()), c.added);
        EXPECT_EQ(MappingsSoFar() - mappings, c.added.size()) << "nothing is mapped and dropped again";
        if (!c.symbol.empty()) {
            auto value = reinterpret_cast<ValueFn>(YAR_GetDsoSym(h, c.symbol.c_str()));
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value(), c.value);
        }
        // The neighbours belong to the library: they go with it.
        EXPECT_EQ(YAR_UnloadDSo(h), 0);
        EXPECT_EQ(LoadedObjects(), before);
    }

    // A name the process has loaded is taken from there, not from beside the library.
    BesideCopy copy;
    YAR_DSO_HANDLE leaf = YAR_LoadDSo((kBeside + "libyardsoleaf.so").c_str());
    ASSERT_NE(leaf, nullptr) << YAR_GetDsoError();
    const std::set<std::string> before = LoadedObjects();
    const unsigned long long mappings = MappingsSoFar();
    YAR_DSO_HANDLE top = YAR_LoadDSo(copy.Path("libyardsotop.so").c_str());
    ASSERT_NE(top, nullptr) << YAR_GetDsoError();
    EXPECT_EQ(Added(before, LoadedObjects()),
              (std::set<std::string>{Canonical(copy.Path("libyardsotop.so")),
                                     Canonical(copy.Path("libyardsomiddle.so"))}));
    EXPECT_EQ(MappingsSoFar() - mappings, 2u) << "the copy's leaf was mapped";
    auto value = reinterpret_cast<ValueFn>(YAR_GetDsoSym(top, "yar_dso_top_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_EQ(YAR_UnloadDSo(top), 0);
    EXPECT_EQ(YAR_UnloadDSo(leaf), 0);
}

TEST(Dso, CutOrForeignFilesAreRefusedWithNothingLoaded) {
    const auto cut = [](size_t keep) { return [keep](std::string *bytes) { bytes->resize(keep); }; };
    const auto forAnotherMachine = [](std::string *bytes) {
        const uint16_t machine = EM_AARCH64;
        bytes->replace(offsetof(Elf64_Ehdr, e_machine), sizeof machine,
                       reinterpret_cast<const char *>(&machine), sizeof machine);
    };
    const auto text = [](std::string *bytes) { *bytes = std::string(200, 'x'); };
    const auto needingTheMiddle = [](std::string *bytes) { *bytes = ReadAll(kBeside + "libyardsotop.so"); };
    struct Case {
        const char *what;
        const char *spoilt;  // the file of the chain that is spoilt
        std::function<void(std::string *)> spoil;
        const char *error;
    };
    const Case cases[] = {
        {"top cut inside its ident", "libyardsotop.so", cut(10), "libyardsotop.so: file too short"},
        {"top cut inside its header", "libyardsotop.so", cut(40), "libyardsotop.so: file too short"},
        {"top cut inside its program headers", "libyardsotop.so", cut(100), "libyardsotop.so: file too short"},
        {"top cut inside its segments", "libyardsotop.so", cut(0x1800), "libyardsotop.so: file too short"},
        {"middle cut inside its segments", "libyardsomiddle.so", cut(0x1800), "libyardsomiddle.so: file too short"},
        {"top is text", "libyardsotop.so", text, "invalid ELF header"},
        // The middle's neighbour needs the middle in turn: the search ends, the load fails.
        {"libraries that need each other", "libyardsoleaf.so", needingTheMiddle, "libyardsomiddle.so"},
        // Read in full, its neighbours opened, then refused by the system loader.
        {"top for another machine", "libyardsotop.so", forAnotherMachine, "libyardsotop.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BesideCopy copy;
        std::string bytes = ReadAll(copy.Path(c.spoilt));
        ASSERT_GT(bytes.size(), 0x1800u);
        c.spoil(&bytes);
        WriteAll(copy.Path(c.spoilt), bytes);

        const std::set<std::string> before = LoadedObjects();
        YAR_SetSystemLastError(0);
        EXPECT_EQ(YAR_LoadDSo(copy.Path("libyardsotop.so").c_str()), nullptr);
        EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_MOD_NOT_FOUND);
        EXPECT_NE(std::strstr(YAR_GetDsoError(), c.error), nullptr) << YAR_GetDsoError();
        EXPECT_EQ(LoadedObjects(), before);
    }
}

// A refused file ends the load. The system loader is not given the library again, for it may find
// the refused file through the library's run path, LD_LIBRARY_PATH or a bare name's search, map it
// and die of it. Each load runs in a probe process, so that such a death shows as a failure.
TEST(Dso, ARefusedFileEndsTheLoad) {
    struct Case {
        const char *what;
        const char *cut;
        const char *load;  // a name in the copy's folder, or a bare name
        bool onLibraryPath, probeBeside;
    };
    const Case cases[] = {
        {"run path $ORIGIN finds the cut middle", "libyardsomiddle.so", "libyardsoorigin.so", false, false},
        {"LD_LIBRARY_PATH finds the cut middle", "libyardsomiddle.so", "libyardsotop.so", true, false},
        // Beside the program first, then the system's search, which reaches the same file.
        {"a bare name beside the program, cut", "libyardsotop.so", "libyardsotop.so", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BesideCopy copy;
        CutInsideSegments(copy.Path(c.cut));
        std::string probe = YAR_DSO_PROBE;
        if (c.probeBeside) {
            probe = copy.Path("yar_dso_probe");
            WriteAll(probe, ReadAll(YAR_DSO_PROBE));
            ASSERT_EQ(chmod(probe.c_str(), 0700), 0);
        }
        const std::string load = c.probeBeside ? c.load : copy.Path(c.load);
        EXPECT_EQ(RunProbe(probe, {load}, "", c.onLibraryPath ? copy.Directory() : ""),
                  "failed 126 " + copy.Path(c.cut) + ": file too short\n");
    }
}

// A library keeps the folder it was loaded from, whether it was named by an absolute or by a
// relative path, when the working directory moves: into a folder where the relative name leads to
// another file of that name, or into one where it leads nowhere.
TEST(Dso, ALibraryKeepsItsFolderWhenTheWorkingDirectoryMoves) {
    BesideCopy copy;
    const std::string dir = copy.Directory().substr(0, copy.Directory().size() - 1);
    const std::string parent = dir.substr(0, dir.rfind('/') + 1);
    const std::string relative = dir.substr(parent.size()) + "/libyardsoleaf.so";
    BesideCopy decoy, empty;
    ASSERT_EQ(mkdir(decoy.Path(dir.substr(parent.size()).c_str()).c_str(), 0700), 0);
    WriteAll(decoy.Path(relative.c_str()), ReadAll(copy.Path("libyardsoleaf.so")));

    struct Case { std::string load, movesTo; };
    const Case cases[] = {
        {copy.Path("libyardsoleaf.so"), decoy.Directory()},
        {relative, decoy.Directory()},
        {relative, empty.Directory()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.load + " then into " + c.movesTo);
        EXPECT_EQ(RunProbe(YAR_DSO_PROBE, {c.load, "yar_dso_leaf_value", c.movesTo}, parent, ""),
                  "loaded\nmodule " + Canonical(copy.Path("libyardsoleaf.so")) + "\n");
    }
}

TEST(Dso, LoadsByPathAndByBareName) {
    struct Case { std::string path; std::string symbol; std::string loadedFrom; };
    const Case cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libz.so.1", "zlibVersion", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
        {"\\usr\\lib\\x86_64-linux-gnu\\libz.so.1", "zlibVersion", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
        {"libz.so.1", "zlibVersion", ""},  // the system's search
        {"libyardsofixture.so", "yar_dso_fixture_answer", TestDirectory() + "libyardsofixture.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        YAR_DSO_HANDLE h = YAR_LoadDSo(c.path.c_str());
        ASSERT_NE(h, YAR_INVALID_HANDLE) << YAR_GetDsoError();
        EXPECT_NE(YAR_GetDsoSym(h, c.symbol.c_str()), nullptr);
        char path[PATH_MAX];
        ASSERT_EQ(YAR_GetDsoPath(h, path, sizeof path), 0);
        if (!c.loadedFrom.empty()) {
            EXPECT_EQ(Canonical(path), Canonical(c.loadedFrom));
        }
        EXPECT_EQ(YAR_GetDsoPath(h, path, static_cast<int32_t>(std::strlen(path))), -1);
        EXPECT_EQ(YAR_UnloadDSo(h), 0);
    }
}

TEST(Dso, SymbolsAreCallableAndMissingOnesReportTheName) {
    YAR_DSO_HANDLE h = YAR_LoadDSo("libz.so.1");
    ASSERT_NE(h, nullptr);
    auto version = reinterpret_cast<ZlibVersionFn>(YAR_GetDsoSym(h, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

    YAR_SetSystemLastError(0);
    EXPECT_EQ(YAR_GetDsoSym(h, "no_such_symbol_in_zlib"), nullptr);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_PROC_NOT_FOUND);
    EXPECT_NE(std::strstr(YAR_GetDsoError(), "no_such_symbol_in_zlib"), nullptr) << YAR_GetDsoError();
    EXPECT_EQ(YAR_GetDsoSym(h, nullptr), nullptr);
    EXPECT_EQ(YAR_GetDsoSym(nullptr, "zlibVersion"), nullptr);
    EXPECT_EQ(YAR_UnloadDSo(h), 0);
}

TEST(Dso, RefusedAndMissingLibraries) {
    struct Case { const char *path; int syserr; };
    const std::string tooLong = "/" + std::string(299, 'a');
    const std::string justTooLong = "/" + std::string(259, 'a');
    const Case cases[] = {
        {nullptr, YAR_SYSERR_INVALID_PARAMETER},
        {"", YAR_SYSERR_INVALID_PARAMETER},
        {tooLong.c_str(), YAR_SYSERR_INVALID_PARAMETER},
        {justTooLong.c_str(), YAR_SYSERR_INVALID_PARAMETER},
        {"libyar-missing.so.9", YAR_SYSERR_MOD_NOT_FOUND},
        {"/nonexistent/dir/libz.so.1", YAR_SYSERR_MOD_NOT_FOUND},
        {"/etc/hostname", YAR_SYSERR_MOD_NOT_FOUND},  // not a library
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        YAR_SetSystemLastError(0);
        EXPECT_EQ(YAR_LoadDSo(c.path), nullptr);
        EXPECT_EQ(YAR_GetSystemLastError(), c.syserr);
        EXPECT_STRNE(YAR_GetDsoError(), "");
    }
    EXPECT_EQ(YAR_UnloadDSo(nullptr), -1);
}

TEST(DsoObject, KeepsTheFirstTokenAndCopiesNothing) {
    yar::yar_dso fromText("C:\\a b\\c.dll");
    EXPECT_STREQ(fromText.GetPath(), "C:\\a");
    EXPECT_EQ(fromText.GetHandle(), nullptr);
    EXPECT_EQ(fromText.NormalizePath(), 0);
    EXPECT_STREQ(fromText.GetPath(), "C:/a");

    yar::yar_dso tooLong(std::string(260, 'x').c_str());
    EXPECT_STREQ(tooLong.GetPath(), "");

    yar::yar_dso loaded(YAR_LoadDSo("libz.so.1"));
    ASSERT_NE(loaded.GetHandle(), nullptr);
    EXPECT_NE(loaded.GetSym("zlibVersion"), nullptr);
    yar::yar_dso copy(loaded);
    EXPECT_EQ(copy.GetHandle(), nullptr);
    EXPECT_EQ(copy.GetSym("zlibVersion"), nullptr);

    yar::yar_dso target("x\\y.so  trailing");
    target = loaded;
    EXPECT_STREQ(target.GetPath(), "x/y.so");
    EXPECT_EQ(target.GetHandle(), nullptr);
    EXPECT_EQ(loaded.Unload(), 0);
    EXPECT_EQ(loaded.GetHandle(), nullptr);
}
