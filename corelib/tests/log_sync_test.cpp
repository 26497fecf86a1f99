// The writer puts every batch on the disk, and the files it rotates away and what is left at the
// stop; while it runs, the threads that log never wait for the disk. The test watches the real
// fdatasync calls (this executable's definition stands in front of the C library's) and, where the
// kernel tells it, the pages of the files that are still waiting for the disk.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogService.h"
#include "Module/Log/LogZip.h"
#include "log_test_util.h"

using namespace Vorezi;

namespace {

struct SyncCall {
    std::string path;
    pid_t tid;
};

std::mutex g_SyncMutex;
std::vector<SyncCall> g_Syncs;

std::string PathOf(int fd) {
    char szLink[64], szPath[PATH_MAX];
    std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    return n > 0 ? std::string(szPath, n) : std::string();
}

}  // namespace

extern "C" int fdatasync(int fd) {
    using SyncFn = int (*)(int);
    static SyncFn s_fnReal = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, "fdatasync"));
    {
        std::lock_guard<std::mutex> lock(g_SyncMutex);
        g_Syncs.push_back({PathOf(fd), (pid_t)syscall(SYS_gettid)});
    }
    return s_fnReal(fd);
}

namespace {

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

struct CacheRange {
    uint64_t qwOff, qwLen;
};
struct CacheStat {
    uint64_t qwCache, qwDirty, qwWriteback, qwEvicted, qwRecentlyEvicted;
};

// Pages of the file not yet on the disk; -1 when the kernel cannot tell.
long long PagesNotOnDisk(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    CacheRange range{0, 0};  // the whole file
    CacheStat stat{};
    long rc = syscall(SYS_cachestat, fd, &range, &stat, 0);
    close(fd);
    return rc == 0 ? (long long)(stat.qwDirty + stat.qwWriteback) : -1;
}

// Whether the directory's file system shows written pages as waiting until they are synced
// (cachestat needs Linux 6.5; tmpfs never writes its pages back).
bool DirtyPagesVisible(const logtest::ScratchDir &dir) {
    const std::string probe = dir / "probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string data(8192, 'p');
    bool bVisible = write(fd, data.data(), data.size()) == (ssize_t)data.size() && PagesNotOnDisk(probe) > 0;
    bVisible = bVisible && fdatasync(fd) == 0 && PagesNotOnDisk(probe) == 0;
    close(fd);
    unlink(probe.c_str());
    return bVisible;
}

class LogSync : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
        m_pLog = LogModule_Create();
        ASSERT_NE(m_pLog, nullptr);
        m_bPagesVisible = DirtyPagesVisible(m_Dir);
        if (!m_bPagesVisible)
            std::printf("cachestat does not show the pages waiting for the disk here: only the calls are checked\n");
        std::lock_guard<std::mutex> lock(g_SyncMutex);
        g_Syncs.clear();
    }
    void TearDown() override {
        LogModule_Destroy(m_pLog);
        GetCoreGlobalCtrl()->Fini();
    }

    // The syncs of files in the scratch directory so far.
    std::vector<SyncCall> Syncs() {
        std::lock_guard<std::mutex> lock(g_SyncMutex);
        std::vector<SyncCall> mine;
        for (const SyncCall &c : g_Syncs) {
            if (c.path.rfind(m_Dir.Path(), 0) == 0)
                mine.push_back(c);
        }
        return mine;
    }
    // Every sync so far ran on one thread, and not on this one, which logged.
    void ExpectAllOnOneOtherThread() {
        std::vector<SyncCall> syncs = Syncs();
        ASSERT_FALSE(syncs.empty());
        for (const SyncCall &c : syncs) {
            EXPECT_NE(c.tid, m_Tid) << c.path;
            EXPECT_EQ(c.tid, syncs.front().tid) << c.path;
        }
    }
    void ExpectOnDisk(const std::string &name) {
        if (m_bPagesVisible) {
            EXPECT_EQ(PagesNotOnDisk(m_Dir / name), 0) << name;
        }
    }

    logtest::ScratchDir m_Dir;
    CLogService *m_pLog = nullptr;
    bool m_bPagesVisible = false;
    const pid_t m_Tid = (pid_t)syscall(SYS_gettid);
};

TEST_F(LogSync, EveryBatchIsOnTheDiskWhenDrained) {
    ASSERT_EQ(LogModule_SetLogFile(m_pLog, LOG_LEVEL_INF, m_Dir.Path().c_str(), LOG_MODE_NOCOVER, 2), 1);
    size_t uSyncs = 0;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 200; i++)
            ASSERT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, "a line for the disk"), 1);
        m_pLog->WaitDrained();
        std::vector<std::string> names = m_Dir.List();
        ASSERT_EQ(names.size(), 1u);
        ExpectOnDisk(names[0]);
        // At least one batch, so at least one sync, since the round before.
        EXPECT_GT(Syncs().size(), uSyncs) << "round " << round;
        uSyncs = Syncs().size();
    }
    ExpectAllOnOneOtherThread();
}

TEST_F(LogSync, RotatedFilesAreOnTheDisk) {
    ASSERT_EQ(LogModule_SetLogLevel(m_pLog, LOG_LEVEL_INF), 1);
    ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_FILE, m_Dir.Path().c_str(), 16384, LOG_MODE_NOCOVER), 1);
    const std::string text(200, 'r');
    // About 150 KiB in one batch or a few: the writer rotates through several files.
    for (int i = 0; i < 650; i++)
        ASSERT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, text.c_str()), 1);
    m_pLog->WaitDrained();
    std::vector<std::string> names = m_Dir.List();
    ASSERT_GE(names.size(), 5u);
    for (const std::string &name : names)
        ExpectOnDisk(name);
    // Each finished file was synced under its working name, before it was renamed.
    std::vector<SyncCall> syncs = Syncs();
    for (const std::string &name : names) {
        std::string working = name.substr(0, name.size() - 4) + "_w.log";
        bool bSynced = false;
        for (const SyncCall &c : syncs)
            bSynced = bSynced || c.path == m_Dir / name || c.path == m_Dir / working;
        EXPECT_TRUE(bSynced) << name;
    }
    ExpectAllOnOneOtherThread();
}

// Raw text that rotates the file on the caller's thread: the caller leaves the old file to the
// writer, which puts it on the disk on its next pass.
TEST_F(LogSync, AFileRotatedAwayOnACallersThreadIsSyncedByTheWriter) {
    ASSERT_EQ(LogModule_SetLogLevel(m_pLog, LOG_LEVEL_INF), 1);
    ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_FILE, m_Dir.Path().c_str(), 16384, LOG_MODE_NOCOVER), 1);
    ASSERT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, "opens the file"), 1);
    m_pLog->WaitDrained();
    std::vector<std::string> names = m_Dir.List();
    ASSERT_EQ(names.size(), 1u);
    const std::string working = m_Dir / names[0];
    const std::string finished = working.substr(0, working.size() - 6) + ".log";
    auto syncsOfFirstFile = [&] {
        size_t n = 0;
        for (const SyncCall &c : Syncs())
            n += c.path == working || c.path == finished;
        return n;
    };
    const size_t uBefore = syncsOfFirstFile();

    const std::string text = std::string(9000, 't') + "\r\n";
    ASSERT_EQ(LogModule_WriteText(m_pLog, text.c_str()), 1);
    ASSERT_EQ(LogModule_WriteText(m_pLog, text.c_str()), 1);  // does not fit: the next file takes it
    ASSERT_EQ(m_Dir.List().size(), 2u);
    m_pLog->WaitDrained();
    EXPECT_GT(syncsOfFirstFile(), uBefore);
    ExpectOnDisk(finished.substr(m_Dir.Path().size()));
    ExpectAllOnOneOtherThread();
}

// Raw text goes straight into the file on the caller's thread, which does not wait for the disk;
// the writer syncs it at the stop.
TEST_F(LogSync, StopSyncsWhatCallersWroteStraightIntoTheFile) {
    ASSERT_EQ(LogModule_SetLogFile(m_pLog, LOG_LEVEL_INF, m_Dir.Path().c_str(), LOG_MODE_NOCOVER, 2), 1);
    ASSERT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, "opens the file"), 1);
    m_pLog->WaitDrained();
    const size_t uSyncs = Syncs().size();
    ASSERT_EQ(LogModule_WriteText(m_pLog, std::string(6000, 't').c_str()), 1);
    EXPECT_EQ(Syncs().size(), uSyncs);

    LogModule_Destroy(m_pLog);
    m_pLog = nullptr;
    EXPECT_EQ(Syncs().size(), uSyncs + 1);
    std::vector<std::string> names = m_Dir.List();
    ASSERT_EQ(names.size(), 1u);
    ExpectOnDisk(names[0]);
    ExpectAllOnOneOtherThread();
}

// The paths of this process's descriptors that lie under the folder, deleted files among them.
std::vector<std::string> OpenPathsUnder(const std::string &folder) {
    std::vector<std::string> paths;
    for (const std::string &fd : logtest::Names("/proc/self/fd")) {
        std::string path = PathOf(std::atoi(fd.c_str()));
        if (path.rfind(folder, 0) == 0)
            paths.push_back(path);
    }
    return paths;
}

// Raw texts alone never start the writer. Whether it runs or not, each file they rotate away is
// synced and closed: only the current file stays open, and none of the files Cover mode deletes.
TEST_F(LogSync, RotatedAwayFilesAreSyncedAndClosedWithOrWithoutTheWriter) {
    CLogZip::SetLibraryName("libmorva-no-such-minizip.so.1");  // Cover keeps ten, deletes the rest
    const struct {
        const char *pName;
        bool bWriter;
    } kRows[] = {{"no line logged, no writer", false}, {"a line logged, the writer runs", true}};
    const std::string text = std::string(9000, 't') + "\r\n";  // two never share a file
    constexpr int kTexts = 30;
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.pName);
        const std::string folder = m_Dir / (std::string(row.bWriter ? "writer" : "raw") + "/");
        std::unique_ptr<CLogService, decltype(&LogModule_Destroy)> log(LogModule_Create(), LogModule_Destroy);
        ASSERT_NE(log, nullptr);
        LogModule_SetLogLevel(log.get(), LOG_LEVEL_INF);
        ASSERT_EQ(LogModule_EnableOutput(log.get(), LOG_OUTPUT_FILE, folder.c_str(), 16384, LOG_MODE_COVER), 1);
        if (row.bWriter) {
            ASSERT_EQ(log->WriteLog(LOG_LEVEL_INF, "starts the writer"), 1);
            log->WaitDrained();  // the writer has taken the line, so it runs
        }
        for (int i = 0; i < kTexts; i++)
            ASSERT_EQ(LogModule_WriteText(log.get(), text.c_str()), 1);
        log->WaitDrained();

        std::vector<std::string> current;
        for (const std::string &path : OpenPathsUnder(folder))
            if (logtest::EndsWith(path, "_w.log"))
                current.push_back(path);
        ASSERT_EQ(current.size(), 1u);
        EXPECT_EQ(OpenPathsUnder(folder), current);
        EXPECT_EQ(logtest::Names(folder).size(), 10u);  // the others were deleted

        // Every rotation synced the file it left, on the writer when it runs.
        size_t uRotatedSyncs = 0, uOnCaller = 0;
        for (const SyncCall &c : Syncs()) {
            if (c.path.rfind(folder, 0) == 0 && c.path != current[0]) {
                uRotatedSyncs++;
                uOnCaller += c.tid == m_Tid;
            }
        }
        EXPECT_GE(uRotatedSyncs, (size_t)kTexts - 1);
        if (row.bWriter) {
            EXPECT_EQ(uOnCaller, 0u);
        }
    }
    CLogZip::SetLibraryName(nullptr);
}

}  // namespace
