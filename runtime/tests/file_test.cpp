/*
 * Checks the runtime's file API against the kernel: opening with flags and attributes, reading,
 * writing, seeking, stat, delete on close, moving and copying, directory listing, access checks
 * and module paths. Each FileTest gets its own scratch directory, and table-driven tests reset the
 * file or directory before each row. Failing calls return -1, YAR_INVALID_FILE or null and set a
 * system last error, which the tests read with YAR_GetSystemLastError. Some tests clear that error
 * first so a value left by an earlier call cannot pass. Handles are used directly as descriptors
 * with fcntl, close and pipe ends, and the tests rely on that.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/shell.h"
#include "yar/yar_error.h"
#include "yar/yar_file.h"

namespace {

class FileTest : public ::testing::Test {
protected:
    // Builds a path to a name inside this test's scratch directory.
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    static void Write(const std::string &path, const std::string &content) {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the next call.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Uses lstat, so a symbolic link counts as existing even when it dangles.
    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    const testsupport::ScratchDir m_scratch;
    // Members start in declaration order, so m_scratch exists before m_dir asks it for its path.
    // Swapping these two lines would break that.
    const std::string m_dir = m_scratch.Path();
};

// Closes the handle at scope exit unless it is invalid. A test that closes the handle itself sets
// h to invalid so it is not closed twice.
struct FileCloser {
    YAR_FILE_HANDLE h;
    ~FileCloser() {
        if (h != YAR_INVALID_FILE)
            YAR_CloseFile(h);
    }
};

// Microseconds, with nanoseconds truncated. For example, 1 s and 1999 ns gives 1000001.
int64_t Us(const timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

TEST_F(FileTest, OpenFlagsCreateTruncateAppendAndRefuse) {
    struct Case {
        const char *name;
        bool exists;
        uint32_t flags, attrs;
        int syserr;            // 0: the open succeeds
        const char *content;   // after writing "XY" through the handle
        mode_t perms;          // permission bits stat reports afterwards
    };
    const Case cases[] = {
        {"exclusive create of an existing file", true, 1 | 4 | 0x40, 0, YAR_SYSERR_FILE_EXISTS, "hello", 0644},
        {"exclusive without create", true, 0x40 | 2, 0, YAR_SYSERR_INVALID_PARAMETER, "hello", 0644},
        {"append positions at the end", true, 2 | 4 | 8, 0, 0, "helloXY", 0644},
        {"create with truncate", true, 2 | 4 | 0x10, 0, 0, "XY", 0644},
        {"open existing writes over the start", true, 2, 0, 0, "XYllo", 0644},
        {"truncate existing", true, 2 | 0x10, 0, 0, "XY", 0644},
        {"open missing", false, 2, 0, YAR_SYSERR_FILE_NOT_FOUND, nullptr, 0},
        {"truncate missing", false, 2 | 0x10, 0, YAR_SYSERR_FILE_NOT_FOUND, nullptr, 0},
        {"create missing", false, 1 | 2 | 4, 0, 0, "XY", 0644},
        {"exclusive create of a missing file", false, 2 | 4 | 0x40, 0, 0, "XY", 0644},
        {"read-only attribute on create", false, 2 | 4, 0x1000, 0, "XY", 0444},
        {"hidden and system are accepted", false, 2 | 4, 0x8000 | 0x100, 0, "XY", 0644},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("f");
        // Each row starts with no file, whatever the previous row created.
        unlink(path.c_str());
        if (c.exists) {
            Write(path, "hello");
            // Fixing the mode keeps the expected 0644 independent of the umask.
            chmod(path.c_str(), 0644);
        }
        // Cleared so that a failing row is judged only by the error this open sets.
        YAR_SetSystemLastError(0);
        YAR_FILE_HANDLE h = YAR_OpenFile(path.c_str(), c.flags, c.attrs);
        if (c.syserr) {
            EXPECT_EQ(h, YAR_INVALID_FILE);
            EXPECT_EQ(YAR_GetSystemLastError(), c.syserr);
        } else {
            ASSERT_NE(h, YAR_INVALID_FILE) << YAR_GetSystemLastError();
            uint32_t written = 0;
            EXPECT_EQ(YAR_WriteFile(h, "XY", 2, &written), 0);
            EXPECT_EQ(written, 2u);
            YAR_FINFO_T info;
            ASSERT_EQ(YAR_FileStat(h, &info), 0);
            // The mode follows the owner-write bit: 0644 expects 0x6000 and 0444 expects 0x1000.
            EXPECT_EQ(info.dwMode, c.perms & 0200 ? 0x6000u : 0x1000u);
            EXPECT_EQ(YAR_CloseFile(h), 0);
        }
        // A null content marks an open of a missing file that failed, and that open must not have
        // created the file.
        if (c.content) {
            EXPECT_EQ(Read(path), c.content);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.perms);
        } else {
            EXPECT_FALSE(Exists(path));
        }
    }
    // A null path and a directory are both refused, even with the flag value used for reading.
    EXPECT_EQ(YAR_OpenFile(nullptr, 1, 0), YAR_INVALID_FILE);
    EXPECT_EQ(YAR_OpenFile(m_dir.c_str(), 1, 0), YAR_INVALID_FILE);  // a directory is no file
}

namespace {

// Whether the file system refuses a direct write of a length that is no whole block, from an
// aligned buffer at an aligned position. Some take direct I/O without asking for alignment (tmpfs
// on recent kernels).
bool RefusesPartBlockDirectWrite(const std::string &path, const char *block) {
    // O_EXCL with 0600 makes a fresh probe, which is removed again after the write.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "no probe file: " << std::strerror(errno);
        return false;
    }
    // Only EINVAL counts as a refusal. Any other failure is not taken as one.
    const bool refused = write(fd, block, 100) < 0 && errno == EINVAL;
    close(fd);
    unlink(path.c_str());
    return refused;
}

}  // namespace

// An unbuffered file bypasses the cache where the file system has direct I/O: whole aligned
// blocks go through, and a length that is no whole block is refused where the file system
// refuses it, as Windows always does; the runtime passes the file system's answer on.
TEST_F(FileTest, UnbufferedFileTakesWholeBlocksOnly) {
    const std::string path = Path("direct");
    YAR_FILE_HANDLE h =
        YAR_OpenFile(path.c_str(), YAR_FILE_READ | YAR_FILE_WRITE | YAR_FILE_CREATE | YAR_FILE_NOBUFFER, 0);
    ASSERT_NE(h, YAR_INVALID_FILE);
    FileCloser closer{h};
    // Without O_DIRECT on the handle, the test first confirms the file system refuses O_DIRECT
    // itself with EINVAL, then skips.
    if (!(fcntl(h, F_GETFL) & O_DIRECT)) {
        // Left out only where the file system has no direct I/O.
        EXPECT_LT(open(path.c_str(), O_RDONLY | O_DIRECT), 0);
        EXPECT_EQ(errno, EINVAL);
        GTEST_SKIP() << "no direct I/O under " << m_dir;
    }
    const size_t block = 4096;
    // The buffer is aligned to one 4096-byte block, because direct I/O may require an aligned
    // buffer. unique_ptr frees it with std::free.
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char *>(std::aligned_alloc(block, block)), std::free);
    std::memset(buf.get(), 'd', block);
    uint32_t done = 0;
    EXPECT_EQ(YAR_WriteFile(h, buf.get(), block, &done), 0);
    EXPECT_EQ(done, block);
    // The probe decides which of the two behaviours the runtime must pass on.
    if (RefusesPartBlockDirectWrite(Path("probe"), buf.get())) {
        EXPECT_EQ(YAR_WriteFile(h, buf.get(), 100, &done), -1);
        EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_INVALID_PARAMETER);
        // The refused write leaves exactly the one block written before it.
        EXPECT_EQ(Read(path), std::string(block, 'd'));
    } else {
        EXPECT_EQ(YAR_WriteFile(h, buf.get(), 100, &done), 0);
        EXPECT_EQ(done, 100u);
        EXPECT_EQ(Read(path), std::string(block + 100, 'd'));
    }
}

TEST_F(FileTest, ReadOnlyHandleRefusesWritesAndInvalidHandlesFail) {
    Write(Path("r"), "data");
    FileCloser f{YAR_OpenFile(Path("r").c_str(), 1, 0)};
    ASSERT_NE(f.h, YAR_INVALID_FILE);
    // Set to 99 to show that a failing call resets the count to zero.
    uint32_t count = 99;
    EXPECT_EQ(YAR_WriteFile(f.h, "x", 1, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_INVALID_HANDLE);
    char buf[8];
    count = 99;
    EXPECT_EQ(YAR_ReadFile(YAR_INVALID_FILE, buf, sizeof buf, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(YAR_CloseFile(YAR_INVALID_FILE), -1);
    // Whence 3 is outside the 0, 1 and 2 that the other tests use for start, current and end.
    EXPECT_EQ(YAR_FileSeek(f.h, 0, 3, nullptr), -1);
    EXPECT_EQ(YAR_FileStat(f.h, nullptr), -1);
    // For an invalid handle the end-of-file state is 0, not an error value.
    EXPECT_EQ(YAR_FileEof(YAR_INVALID_FILE), 0);
}

TEST_F(FileTest, ReadAtTheEndGivesZeroAndTheEofState) {
    Write(Path("e"), "abc");
    FileCloser f{YAR_OpenFile(Path("e").c_str(), 1, 0)};
    char buf[16];
    uint32_t count = 0;
    ASSERT_EQ(YAR_ReadFile(f.h, buf, sizeof buf, &count), 0);
    EXPECT_EQ(count, 3u);
    // Reading exactly the remaining bytes does not yet set the end-of-file state. Only a read that
    // returns zero bytes does.
    EXPECT_EQ(YAR_FileEof(f.h), 0);
    count = 99;
    ASSERT_EQ(YAR_ReadFile(f.h, buf, sizeof buf, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(YAR_FileEof(f.h), 1);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_HANDLE_EOF);
    // Seeking to 2 before the end of "abc" lands on offset 1. The next read gives "bc" and clears
    // the end-of-file state.
    ASSERT_EQ(YAR_FileSeek(f.h, -2, 2, nullptr), 0);
    ASSERT_EQ(YAR_ReadFile(f.h, buf, sizeof buf, &count), 0);
    EXPECT_EQ(std::string(buf, count), "bc");
    EXPECT_EQ(YAR_FileEof(f.h), 0);
}

TEST_F(FileTest, SparseFileAbove4GiBKeeps64BitSizesAndOffsets) {
    // 5 GiB is 0x140000000, beyond what 32 bits can hold.
    const int64_t fiveGiB = 5ll << 30;
    FileCloser f{YAR_OpenFile(Path("sparse").c_str(), 1 | 2 | 4, 0)};
    ASSERT_NE(f.h, YAR_INVALID_FILE);
    int64_t pos = 0;
    ASSERT_EQ(YAR_FileSeek(f.h, fiveGiB, 0, &pos), 0);
    EXPECT_EQ(pos, fiveGiB);
    ASSERT_EQ(YAR_WriteFile(f.h, "Z", 1, nullptr), 0);
    ASSERT_EQ(YAR_FileFlush(f.h), 0);

    YAR_FINFO_T info;
    ASSERT_EQ(YAR_FileStat(f.h, &info), 0);
    EXPECT_EQ(info.u64Size, static_cast<uint64_t>(fiveGiB + 1));
    struct stat st;
    ASSERT_EQ(stat(Path("sparse").c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(info.u64Size), st.st_size);
    // Fewer than 1 MiB allocated shows the 5 GiB gap was never written out.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // it stayed sparse

    ASSERT_EQ(YAR_FileSeek(f.h, -1, 2, &pos), 0);
    EXPECT_EQ(pos, fiveGiB);
    char c = 0;
    uint32_t count = 0;
    ASSERT_EQ(YAR_ReadFile(f.h, &c, 1, &count), 0);
    EXPECT_EQ(c, 'Z');
    // After reading 'Z' the position is 5 GiB + 1. Moving back 2.5 GiB from there must keep the
    // full 64-bit value.
    ASSERT_EQ(YAR_FileSeek(f.h, -(fiveGiB / 2), 1, &pos), 0);
    EXPECT_EQ(pos, fiveGiB + 1 - fiveGiB / 2);
    // An absolute seek to a negative offset is refused.
    EXPECT_EQ(YAR_FileSeek(f.h, -1, 0, &pos), -1);

    uint64_t joined = 0;
    // Joins a low and a high 32-bit half. 5 GiB + 1 = 0x140000001 splits into 0x40000001 and 1.
    YAR_MakeInt64To(static_cast<uint32_t>(info.u64Size), static_cast<uint32_t>(info.u64Size >> 32), &joined);
    EXPECT_EQ(joined, info.u64Size);
}

TEST_F(FileTest, StatAgreesWithTheKernel) {
    Write(Path("s"), "12345");
    // The hard link makes two names for the file, so dwLinks must be 2.
    ASSERT_EQ(link(Path("s").c_str(), Path("s2").c_str()), 0);
    FileCloser f{YAR_OpenFile(Path("s").c_str(), 1, 0)};
    YAR_FINFO_T info;
    ASSERT_EQ(YAR_FileStat(f.h, &info), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("s").c_str(), &st), 0);
    EXPECT_EQ(info.iType, 2);
    EXPECT_EQ(info.pOwner, nullptr);
    EXPECT_EQ(info.pGroup, nullptr);
    EXPECT_EQ(info.dwLinks, 2u);
    EXPECT_EQ(info.u64Index, st.st_ino);
    // The volume serial is the device number truncated to 32 bits.
    EXPECT_EQ(info.dwVolumeSerial, static_cast<uint32_t>(st.st_dev));
    EXPECT_EQ(info.u64Size, 5u);
    EXPECT_EQ(info.i64WriteTime, Us(st.st_mtim));
    EXPECT_EQ(info.i64AccessTime, Us(st.st_atim));
    // Only a positive create time is required, since it is not compared with a kernel value here.
    EXPECT_GT(info.i64CreateTime, 0);

    FileCloser dev{YAR_OpenFile("/dev/null", 1, 0)};
    ASSERT_EQ(YAR_FileStat(dev.h, &info), 0);
    // Per the expectations, a character device gives type 1, a regular file 2 and a pipe 4.
    EXPECT_EQ(info.iType, 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(YAR_FileStat(fds[0], &info), 0);
    EXPECT_EQ(info.iType, 4);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(FileTest, DeleteOnCloseRemovesTheNameOnlyAtClose) {
    const std::string path = Path("temp");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The relative open runs inside the scratch directory, then the directory changes back.
    // Removal at close must use the file that was opened, not the name looked up again.
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    YAR_FILE_HANDLE h = YAR_OpenFile("temp", 2 | 4, 0x200);
    ASSERT_EQ(chdir(cwd), 0);  // the relative name must still mean the file it opened
    ASSERT_NE(h, YAR_INVALID_FILE);
    ASSERT_EQ(YAR_WriteFile(h, "scratch", 7, nullptr), 0);
    EXPECT_EQ(Read(path), "scratch");
    EXPECT_EQ(YAR_CloseFile(h), 0);
    EXPECT_FALSE(Exists(path));

    // A later handle on the same descriptor number keeps its file, also when the earlier
    // handle was closed behind the runtime's back.
    YAR_FILE_HANDLE bypassed = YAR_OpenFile(Path("bypassed").c_str(), 2 | 4, 0x200);
    // The kernel hands out the lowest free descriptor, so the new file reuses the number just
    // closed.
    ASSERT_EQ(bypassed, h);
    // Closed without the runtime, so the runtime still holds delete-on-close state for this
    // number.
    close(bypassed);
    Write(Path("keep"), "k");
    FileCloser keep{YAR_OpenFile(Path("keep").c_str(), 1, 0)};
    EXPECT_EQ(keep.h, h);
    EXPECT_EQ(YAR_CloseFile(keep.h), 0);
    // Already closed above, so FileCloser must not close it again.
    keep.h = YAR_INVALID_FILE;
    EXPECT_TRUE(Exists(Path("keep")));
    // The bypassed file stays because its runtime handle was never closed.
    EXPECT_TRUE(Exists(Path("bypassed")));
}

TEST_F(FileTest, MoveAndCopyRefuseExistingTargets) {
    struct Case {
        const char *name;
        int op;  // 0 move, 1 copy failing if the target exists, 2 copy replacing
        const char *src, *dst;
        int syserr;
        const char *srcAfter, *dstAfter;  // null: gone
    };
    const Case cases[] = {
        {"move onto an existing file", 0, "a", "b", YAR_SYSERR_ALREADY_EXISTS, "A", "B"},
        {"move to a new name", 0, "a", "n", 0, nullptr, "A"},
        {"move a missing file", 0, "m", "n", YAR_SYSERR_FILE_NOT_FOUND, nullptr, nullptr},
        {"copy onto an existing file", 1, "a", "b", YAR_SYSERR_FILE_EXISTS, "A", "B"},
        {"copy to a new name", 1, "a", "n", 0, "A", "A"},
        {"copy replacing", 2, "a", "b", 0, "A", "A"},
        {"copy onto itself", 2, "a", "a", YAR_SYSERR_SHARING_VIOLATION, "A", "A"},
        {"copy onto a hard link of itself", 2, "a", "hl", YAR_SYSERR_SHARING_VIOLATION, "A", "A"},
        {"copy a missing file", 2, "m", "n", YAR_SYSERR_FILE_NOT_FOUND, nullptr, nullptr},
        {"copy a directory", 2, "d", "n", YAR_SYSERR_ACCESS_DENIED, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an emptied directory with fresh a, b, hl and d.
        zeva::test::Sh("rm -rf " + zeva::test::ShellQuote(m_dir) + "/*");
        Write(Path("a"), "A");
        Write(Path("b"), "B");
        // hl is a second name for a, used by the "onto a hard link of itself" row.
        ASSERT_EQ(link(Path("a").c_str(), Path("hl").c_str()), 0);
        ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
        YAR_SetSystemLastError(0);
        const std::string src = Path(c.src), dst = Path(c.dst);
        // Op 1 passes true as the fail-if-exists argument and op 2 passes false.
        int r = c.op == 0 ? YAR_MoveFile(src.c_str(), dst.c_str())
                          : YAR_CopyFile(src.c_str(), dst.c_str(), c.op == 1);
        EXPECT_EQ(r, c.syserr ? -1 : 0);
        EXPECT_EQ(YAR_GetSystemLastError(), c.syserr);
        // The directory row skips the content checks, which read files.
        if (std::strcmp(c.src, "d") == 0)
            continue;
        if (c.srcAfter) {
            EXPECT_EQ(Read(src), c.srcAfter);
        } else {
            EXPECT_FALSE(Exists(src));
        }
        if (c.dstAfter) {
            EXPECT_EQ(Read(dst), c.dstAfter);
        } else {
            EXPECT_FALSE(Exists(dst));
        }
    }
    EXPECT_EQ(YAR_MoveFile(nullptr, "x"), -1);
    EXPECT_EQ(YAR_CopyFile("x", nullptr, 0), -1);
}

TEST_F(FileTest, CopyKeepsWriteTimeAndModeAndMovesAcrossFileSystems) {
    const std::string src = Path("big");
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    Write(src, content);
    chmod(src.c_str(), 0640);
    // An access time of 1000000000 s, and a write time of 1200000000 s plus half a second.
    const timespec old[2] = {{1000000000, 0}, {1200000000, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), old, 0), 0);

    ASSERT_EQ(YAR_CopyFile(src.c_str(), Path("copy").c_str(), 1), 0);
    EXPECT_EQ(Read(Path("copy")), content);
    struct stat st;
    ASSERT_EQ(stat(Path("copy").c_str(), &st), 0);
    // Only the seconds of the write time are compared.
    EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    struct stat tmpSt, shmSt;
    ASSERT_EQ(stat(m_dir.c_str(), &tmpSt), 0);
    // A cross-device move needs /dev/shm on a different device from the scratch directory.
    if (stat("/dev/shm", &shmSt) != 0 || shmSt.st_dev == tmpSt.st_dev)
        GTEST_SKIP() << "no second file system for a cross-device move";
    const testsupport::ScratchDir shm("/dev/shm");
    const std::string other = shm / "moved";
    ASSERT_EQ(YAR_MoveFile(Path("copy").c_str(), other.c_str()), 0);
    EXPECT_FALSE(Exists(Path("copy")));
    EXPECT_EQ(Read(other), content);
    Write(Path("again"), "x");
    // A move onto an existing target across devices is also refused, and both files are kept.
    EXPECT_EQ(YAR_MoveFile(Path("again").c_str(), other.c_str()), -1);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_ALREADY_EXISTS);
    EXPECT_EQ(Read(other), content);
    EXPECT_TRUE(Exists(Path("again")));
}

TEST_F(FileTest, ListsAFixtureTreeWithPerEntryInformation) {
    ASSERT_EQ(mkdir(Path("tree").c_str(), 0755), 0);
    Write(Path("tree/file.txt"), "123");
    Write(Path("tree/.hidden"), "");
    chmod(Path("tree/.hidden").c_str(), 0444);
    ASSERT_EQ(mkdir(Path("tree/sub").c_str(), 0755), 0);
    // The link's target "file.txt" is 8 characters long, which is the size the listing must report
    // for it.
    ASSERT_EQ(symlink("file.txt", Path("tree/link").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("tree/fifo").c_str(), 0644), 0);

    struct Expected { int type; uint64_t size; uint32_t mode; };
    // Types 256, 512 and 64 are expected for directories, non-link entries (a fifo included) and
    // the link. The read-only dot file expects mode 0x1000 | 0x8000, where all other entries
    // expect 0x6000.
    const std::map<std::string, Expected> expected = {
        {".", {256, 0, 0x6000}},   {"..", {256, 0, 0x6000}},       {"file.txt", {512, 3, 0x6000}},
        {".hidden", {512, 0, 0x1000 | 0x8000}}, {"sub", {256, 0, 0x6000}},
        {"link", {64, 8, 0x6000}}, {"fifo", {512, 0, 0x6000}},
    };
    // The listing must be the same with and without a trailing slash.
    for (const char *path : {"tree", "tree/"}) {
        YAR_DIR_T *dir = YAR_OpenDir(Path(path).c_str());
        ASSERT_NE(dir, nullptr);
        std::map<std::string, YAR_FINFO_T> seen;
        YAR_DIR_ENTRY_T entry;
        while (YAR_ReadDir(dir, &entry) == 0)
            EXPECT_TRUE(seen.emplace(entry.szName, entry.stInfo).second) << entry.szName;
        // Once the listing is exhausted, further reads keep returning -1.
        EXPECT_EQ(YAR_ReadDir(dir, &entry), -1);
        EXPECT_EQ(YAR_CloseDir(dir), 0);
        ASSERT_EQ(seen.size(), expected.size());
        for (const auto &[name, want] : expected) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(seen.count(name));
            const YAR_FINFO_T &got = seen[name];
            EXPECT_EQ(got.iType, want.type);
            EXPECT_EQ(got.u64Size, want.size);
            EXPECT_EQ(got.dwMode, want.mode);
            // Listings report no link count or index, unlike YAR_FileStat on a handle.
            EXPECT_EQ(got.dwLinks, 0u);
            EXPECT_EQ(got.u64Index, 0u);
            struct stat st;
            ASSERT_EQ(lstat((Path("tree/") + name).c_str(), &st), 0);
            EXPECT_EQ(got.i64WriteTime, Us(st.st_mtim));
        }
    }
}

TEST_F(FileTest, EmptyMissingAndNonDirectoryListings) {
    ASSERT_EQ(YAR_MakeDir(Path("empty").c_str()), 0);
    EXPECT_EQ(YAR_MakeDir(Path("empty").c_str()), -1);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_ALREADY_EXISTS);
    YAR_DIR_T *dir = YAR_OpenDir(Path("empty").c_str());
    ASSERT_NE(dir, nullptr);
    YAR_DIR_ENTRY_T entry;
    std::string names;
    while (YAR_ReadDir(dir, &entry) == 0)
        names += std::string(entry.szName) + ",";
    // The order of "." and ".." is not fixed.
    EXPECT_TRUE(names == ".,..," || names == "..,.,") << names;
    YAR_CloseDir(dir);

    Write(Path("plain"), "x");
    EXPECT_EQ(YAR_OpenDir(Path("missing").c_str()), nullptr);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_FILE_NOT_FOUND);
    EXPECT_EQ(YAR_OpenDir(Path("plain").c_str()), nullptr);
    EXPECT_EQ(YAR_OpenDir(nullptr), nullptr);
    EXPECT_EQ(YAR_ReadDir(nullptr, &entry), -1);
    EXPECT_EQ(YAR_CloseDir(nullptr), -1);

    Write(Path("empty/x"), "");
    // A directory that is not empty cannot be removed.
    EXPECT_EQ(YAR_RemoveDir(Path("empty").c_str()), -1);
    EXPECT_EQ(YAR_DeleteFile(Path("empty/x").c_str()), 0);
    EXPECT_EQ(YAR_DeleteFile(Path("empty/x").c_str()), -1);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_FILE_NOT_FOUND);
    EXPECT_EQ(YAR_RemoveDir(Path("empty").c_str()), 0);
    EXPECT_EQ(YAR_RemoveDir(nullptr), -1);
    EXPECT_EQ(YAR_DeleteFile(nullptr), -1);
}

TEST_F(FileTest, AccessModes) {
    Write(Path("ro"), "x");
    chmod(Path("ro").c_str(), 0444);
    struct Case { const char *name; int mode; int expected; };
    // Where this process may pass the file's rights (CAP_DAC_OVERRIDE), it may write it: opening it
    // for writing tells.
    const int writer = open(Path("ro").c_str(), O_WRONLY | O_CLOEXEC);
    // A process that may override file rights can open the 0444 file for writing. Modes 2 and 6
    // then expect success.
    const int writable = writer >= 0 ? 0 : -1;
    if (writer >= 0)
        close(writer);
    const Case cases[] = {
        {"ro", 0, 0}, {"ro", 4, 0}, {"ro", 2, writable}, {"ro", 6, writable},
        {"ro", 1, -1}, {"ro", 5, -1}, {"missing", 0, -1},
    };
    // Modes 1 and 5 fail even so, since the file has no execute bit.
    for (const Case &c : cases)
        EXPECT_EQ(YAR_AccessFile(Path(c.name).c_str(), c.mode), c.expected) << c.name << " " << c.mode;
    EXPECT_EQ(YAR_AccessFile(nullptr, 0), -1);
}

TEST(ModulePaths, ExecutableAndLoadedLibraries) {
    char expected[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it.
    ssize_t len = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(len, 0);
    expected[len] = '\0';
    char buf[PATH_MAX];
    ASSERT_EQ(YAR_GetCurExePath(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, expected);
    // A buffer of exactly the path length has no room for the terminator.
    EXPECT_EQ(YAR_GetCurExePath(buf, static_cast<int32_t>(len)), -1);  // no room for the terminator
    EXPECT_EQ(YAR_GetCurExePath(buf, static_cast<int32_t>(len + 1)), 0);
    EXPECT_EQ(YAR_GetCurExePath(nullptr, 100), -1);

    // The runtime is linked into this program, so its own module is the executable.
    ASSERT_EQ(YAR_GetModulePath(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, expected);

    void *zlib = dlopen("libz.so.1", RTLD_NOW);
    ASSERT_NE(zlib, nullptr);
    // The address of a zlib symbol gives zlib's path. It is compared with realpath because the
    // library name may be a symbolic link.
    ASSERT_EQ(YAR_GetModulePath(dlsym(zlib, "zlibVersion"), buf, sizeof buf), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath("/usr/lib/x86_64-linux-gnu/libz.so.1", real), nullptr);
    EXPECT_STREQ(buf, real);
    dlclose(zlib);
}
