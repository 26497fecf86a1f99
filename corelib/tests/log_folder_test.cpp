// The log folder of a host that runs as root: nothing a local user planted there is followed,
// zipped or deleted, a folder that others can write is written but never cleaned, and what the
// log makes is the host's alone (folders 0700, files and archives 0600). The "user" is a
// throwaway uid (65534) given to files and folders with chown, where this process may: the cases
// that give nothing away run for anyone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogService.h"
#include "Module/Log/LogZip.h"
#include "log_test_util.h"
#include "support/held_folder.h"
#include "support/need.h"
#include "yar/yar_debug.h"

using namespace Vorezi;
using logtest::EndsWith;
using logtest::ReadFile;
using logtest::ScratchDir;

namespace {

constexpr uid_t kUser = 65534;
const std::string kSecret = "root only\n";

// Gives `path` to the user: 0, or chown's errno.
int GiveAway(const std::string &path) {
    return zeva::test::GiveTo(path, kUser);
}

// "SdkLog_20000101_000000001.log" and on: old logs that sort before the test clock's names.
std::string OldLog(int i) {
    char szName[64];
    std::snprintf(szName, sizeof(szName), "SdkLog_20000101_000000%03d.log", i);
    return szName;
}

// The zip archive the retention names after the oldest of them.
const std::string kFirstArchive = "SdkLog_20000101_000000001.zip";
// A name far ahead of the test clock (5 March 2024).
const std::string kAhead = "SdkLog_20300101_000000000.log";

std::string OldText(int i) {
    return "[2000-01-01 00:00:00.000][INF] old " + std::to_string(i) + "\r\n";
}

void PlantOldLogs(const std::string &dir, int iFirst, int iLast) {
    for (int i = iFirst; i <= iLast; i++)
        logtest::WriteFile(dir + OldLog(i), OldText(i));
}

struct stat Lstat(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

mode_t Mode(const std::string &path) {
    return Lstat(path).st_mode & 07777;
}

std::string LinkTarget(const std::string &path) {
    char szTarget[4096];
    ssize_t n = readlink(path.c_str(), szTarget, sizeof(szTarget));
    return n > 0 ? std::string(szTarget, n) : std::string();
}

// What an archive holds, entry names and contents, through unzip.
struct Unzipped {
    std::string names, contents;
};

Unzipped Unzip(const ScratchDir &scratch, const std::string &zip) {
    Unzipped out;
    const std::string tmp = scratch / "unzipped.txt";
    if (ScratchDir::Run("zipinfo -1 " + zeva::test::ShellQuote(zip) + " > " + zeva::test::ShellQuote(tmp) +
                        " 2>/dev/null") == 0)
        out.names = ReadFile(tmp);
    if (ScratchDir::Run("unzip -p " + zeva::test::ShellQuote(zip) + " > " + zeva::test::ShellQuote(tmp) +
                        " 2>/dev/null") == 0)
        out.contents = ReadFile(tmp);
    std::remove(tmp.c_str());
    return out;
}

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
        ASSERT_TRUE(CLogZip::IsAvailable());
        logtest::UseFixedClock(1);
        YAR_SetDebugSink(&Capture, this);
        m_pLog = LogModule_Create();
        ASSERT_NE(m_pLog, nullptr);
        LogModule_SetLogLevel(m_pLog, LOG_LEVEL_INF);
        logtest::WriteFile(m_Secret, kSecret);
        ASSERT_EQ(chmod(m_Secret.c_str(), 0600), 0);
    }
    void TearDown() override {
        LogModule_Destroy(m_pLog);
        CLogZip::SetLibraryName(nullptr);
        YAR_SetDebugSink(nullptr, nullptr);
        GetCoreGlobalCtrl()->Fini();
        LogClock_Set(nullptr);
    }

    static void Capture(const char *pText, void *pUser) {
        auto *pTest = static_cast<LogFolder *>(pUser);
        std::lock_guard<std::mutex> lock(pTest->m_DebugMutex);
        pTest->m_Debug.push_back(pText);
    }
    int NoticesOf(const std::string &dir) {
        std::lock_guard<std::mutex> lock(m_DebugMutex);
        int n = 0;
        for (const std::string &text : m_Debug)
            n += text.rfind("Log folder[" + dir + "] is another user's or others can write it", 0) == 0;
        return n;
    }
    // 128-byte lines, eight to a 1 KiB file.
    void WriteFiles(int iFiles) {
        const std::string text(95, 'n');
        for (int i = 0; i < iFiles * 8; i++)
            ASSERT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, text.c_str()), 1);
        m_pLog->WaitDrained();
    }
    static std::vector<std::string> Named(const std::string &dir, const char *pStart, const char *pEnd) {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.rfind(pStart, 0) == 0 && EndsWith(n, pEnd))
                    out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

    ScratchDir m_Scratch;
    const std::string m_Secret = m_Scratch / "secret";
    CLogService *m_pLog = nullptr;
    std::mutex m_DebugMutex;
    std::vector<std::string> m_Debug;
};

// The attack as a user runs it: their own folder (or one every user can write), 51 files named as
// old logs and the name of the archive the retention would write linked to a root-only file. The
// log is written there, but nothing is zipped or deleted, and it says so once. Nor are the names
// there read: one far ahead of the clock does not move the names of the new files.
TEST_F(LogFolder, AFolderOthersCanWriteIsWrittenButNeverCleaned) {
    struct Case {
        const char *pWhat;
        bool bGiven;  // to the user, last: where that is refused, the test skips there
        mode_t mode;
    };
    const Case cases[] = {
        {"a folder every user can write", false, 0777},
        {"a sticky folder every user can write", false, 01777},
        {"a folder its group can write", false, 0770},
        {"another user's folder", true, 0700},
    };
    int iCase = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        const std::string dir = m_Scratch / ("sdklog" + std::to_string(iCase++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        PlantOldLogs(dir + "/", 1, 51);
        ASSERT_EQ(symlink(m_Secret.c_str(), (dir + "/" + kFirstArchive).c_str()), 0);
        logtest::WriteFile(dir + "/" + kAhead, "ahead\n");
        const zeva::test::HeldFolder held(dir);
        ASSERT_TRUE(held.Held());
        if (c.bGiven) {
            const int iErr = GiveAway(dir);
            ZEVA_NEED_GIVEN(iErr, kUser);
            ASSERT_EQ(iErr, 0) << std::strerror(iErr);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);

        ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_FILE, dir.c_str(), 1024, LOG_MODE_COVER), 1);
        WriteFiles(3);
        ASSERT_EQ(LogModule_DisableOutput(m_pLog, LOG_OUTPUT_FILE), 1);
        ASSERT_TRUE(held.TakeBack()) << std::strerror(errno);

        for (int i = 1; i <= 51; i++)
            EXPECT_EQ(ReadFile(dir + "/" + OldLog(i)), OldText(i)) << OldLog(i);
        EXPECT_EQ(ReadFile(dir + "/" + kAhead), "ahead\n");
        EXPECT_EQ(LinkTarget(dir + "/" + kFirstArchive), m_Secret);
        EXPECT_EQ(ReadFile(m_Secret), kSecret);
        EXPECT_EQ(Named(dir, "", ".zip").size(), 1u);  // the link alone
        std::vector<std::string> written = Named(dir, "SdkLog_2024", ".log");
        EXPECT_GE(written.size(), 3u);
        for (const std::string &name : written)
            EXPECT_EQ(Mode(dir + "/" + name), 0600u) << name;
        EXPECT_EQ(NoticesOf(dir), 1);
    }
}

// In the host's own folder: the name of the archive linked to another file. The archive is never
// made through the link, neither over a file nor as a new one where the link points.
TEST_F(LogFolder, TheArchiveIsNeverMadeThroughALink) {
    struct Case {
        const char *pWhat;
        bool bTargetExists;
    };
    const Case cases[] = {{"a root-only file", true}, {"a name nothing carries yet", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        ScratchDir dir;
        const std::string target = c.bTargetExists ? m_Secret : m_Scratch / "not_yet";
        PlantOldLogs(dir.Path(), 1, 51);
        ASSERT_EQ(symlink(target.c_str(), (dir / kFirstArchive).c_str()), 0);

        ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_FILE, dir.Path().c_str(), 1024, LOG_MODE_COVER), 1);
        WriteFiles(2);

        EXPECT_EQ(LinkTarget(dir / kFirstArchive), target);
        if (c.bTargetExists)
            EXPECT_EQ(ReadFile(m_Secret), kSecret);
        else
            EXPECT_EQ(Lstat(target).st_mode, 0u) << "made through the link";
        EXPECT_EQ(Named(dir.Path(), "", ".zip").size(), 1u);  // the link alone
        ASSERT_EQ(LogModule_DisableOutput(m_pLog, LOG_OUTPUT_FILE), 1);
    }
}

// Links on the way to the folder. Another service's root-only folder "other" holds "logs" with 51
// old logs, "bare" is empty, and "via", root's own (0755) or one others can write, holds the
// links proj -> other, bare -> bare and last -> other/logs. A link is followed only where nobody
// but root or the host's user can have put it; a link as the folder itself never is. A refused
// folder fails the setting with 17 when files are to be zipped or deleted, and otherwise writes
// no file; it is neither listed nor cleaned, and no level is made past the link. A relative path
// starts at the working directory, here "via".
TEST_F(LogFolder, ALinkOnTheWayIsFollowedOnlyWhereNobodyElseCouldHavePutIt) {
    struct Case {
        const char *pWhat;
        mode_t viaMode;
        const char *pGiven;  // from the scratch folder, or from "via" when relative
        bool bRelative;
        const char *pReached;
        bool bFollowed;
    };
    const Case cases[] = {
        {"a link in a root folder others cannot write", 0755, "via/proj/logs", false, "other/logs", true},
        {"a link in a folder every user can write", 0777, "via/proj/logs", false, "other/logs", false},
        {"a link in a folder its group can write", 0775, "via/proj/logs", false, "other/logs", false},
        {"a missing level past a link in a root folder", 0755, "via/bare/logs", false, "bare/logs", true},
        {"a missing level past a link others can change", 0777, "via/bare/logs", false, "bare/logs", false},
        {"a relative path through a link in a root folder", 0755, "proj/logs", true, "other/logs", true},
        {"a relative path through a link others can change", 0777, "proj/logs", true, "other/logs", false},
        {"a relative path to a missing level past it", 0777, "bare/logs", true, "bare/logs", false},
        {"the folder given as a link", 0755, "via/last", false, "other/logs", false},
        {"the folder given as a link with a final '/'", 0755, "via/last/", false, "other/logs", false},
    };
    char *pOldCwd = getcwd(nullptr, 0);
    for (const Case &c : cases) {
        for (const bool bZip : {true, false}) {
            SCOPED_TRACE(std::string(c.pWhat) + (bZip ? ", zipping on" : ", zipping off"));
            ScratchDir s;
            const std::string other = s / "other/logs/", reached = s / c.pReached;
            ASSERT_EQ(zeva::test::Run({"mkdir", "-m", "0700", s / "other", other, s / "bare", s / "via"}).status, 0);
            PlantOldLogs(other, 1, 51);
            ASSERT_EQ(symlink((s / "other").c_str(), (s / "via/proj").c_str()), 0);
            ASSERT_EQ(symlink((s / "bare").c_str(), (s / "via/bare").c_str()), 0);
            ASSERT_EQ(symlink((s / "other/logs").c_str(), (s / "via/last").c_str()), 0);
            const zeva::test::HeldFolder via(s / "via");  // back to root alone before the folder goes
            ASSERT_TRUE(via.Held());
            ASSERT_EQ(chmod((s / "via").c_str(), c.viaMode), 0);
            const std::string given = c.bRelative ? c.pGiven : s / c.pGiven;
            ASSERT_EQ(chdir(c.bRelative ? (s / "via").c_str() : pOldCwd), 0);

            if (bZip) {
                EXPECT_EQ(LogModule_SetLogFile(m_pLog, LOG_LEVEL_INF, given.c_str(), LOG_MODE_COVER, 2),
                          c.bFollowed ? 1 : 0);
                if (!c.bFollowed) {
                    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), MORVA_ERR_PARAM);
                }
            } else {
                CLogZip::SetLibraryName("libmorva-no-such-minizip.so.1");
                EXPECT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_FILE, given.c_str(), 1024, LOG_MODE_NOCOVER), 1);
            }
            for (int i = 0; i < 8; i++)
                m_pLog->WriteLog(LOG_LEVEL_INF, "a line");
            m_pLog->WaitDrained();
            LogModule_DisableOutput(m_pLog, LOG_OUTPUT_FILE);
            CLogZip::SetLibraryName(nullptr);
            ASSERT_EQ(chdir(pOldCwd), 0);

            EXPECT_EQ(Named(reached, "SdkLog_2024", ".log").size(), c.bFollowed ? 1u : 0u);
            if (!c.bFollowed) {
                int iIntact = 0;
                for (int i = 1; i <= 51; i++)
                    iIntact += ReadFile(other + OldLog(i)) == OldText(i);
                EXPECT_EQ(iIntact, 51);
                EXPECT_TRUE(Named(other, "", ".zip").empty());
                EXPECT_EQ(Lstat(s / "bare/logs").st_mode, 0u) << "a level made past a refused link";
            }
        }
    }
    std::free(pOldCwd);
}

// Old logs swapped after the scan, before the retention zips them: a link to a root-only file, a
// second link of one, another user's file, a FIFO (which no reader may wait on). Each leaves the
// list untouched on the disk, and the rest of the batch is zipped and deleted. The log runs in a
// child that an alarm ends should it hang. Where giving the file away is refused, that file is
// zipped as any other, the rest is checked, and the test skips at the end.
TEST(LogFolderSwap, FilesSwappedAfterTheScanAreNeitherZippedNorDeleted) {
    ScratchDir scratch, dir;
    // A root-only file of its own for each swap: one that another swap made a second link of
    // would be refused whatever the swap tests.
    auto secretOf = [&](int iLog) { return scratch / ("secret" + std::to_string(iLog)); };
    PlantOldLogs(dir.Path(), 1, 50);
    ASSERT_EQ(mkfifo((dir / OldLog(60)).c_str(), 0600), 0);  // a FIFO there before the scan

    // Each answers 0, or the errno of the step that failed.
    struct Swap {
        int iLog;
        const char *pWhat;
        int (*fnSwap)(const std::string &path, const std::string &secret);
    };
    const Swap swaps[] = {
        {2, "a link to a root-only file",
         [](const std::string &p, const std::string &s) {
             return unlink(p.c_str()) == 0 && symlink(s.c_str(), p.c_str()) == 0 ? 0 : errno;
         }},
        {3, "a second link of a root-only file",
         [](const std::string &p, const std::string &s) {
             return unlink(p.c_str()) == 0 && link(s.c_str(), p.c_str()) == 0 ? 0 : errno;
         }},
        {4, "another user's file", [](const std::string &p, const std::string &) { return GiveAway(p); }},
        {5, "a FIFO",
         [](const std::string &p, const std::string &) {
             return unlink(p.c_str()) == 0 && mkfifo(p.c_str(), 0600) == 0 ? 0 : errno;
         }},
    };
    constexpr int kGiven = 4;
    for (const Swap &s : swaps) {
        logtest::WriteFile(secretOf(s.iLog), kSecret);
        ASSERT_EQ(chmod(secretOf(s.iLog).c_str(), 0600), 0);
    }

    int refusal[2];  // the errno of a refused chown, from the child
    ASSERT_EQ(pipe(refusal), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        int iFailed = GetCoreGlobalCtrl()->Init() != 1;
        logtest::UseFixedClock(1);
        CLogService *pLog = LogModule_Create();
        LogModule_SetLogLevel(pLog, LOG_LEVEL_INF);
        iFailed |= (LogModule_EnableOutput(pLog, LOG_OUTPUT_FILE, dir.Path().c_str(), 1024, LOG_MODE_COVER) != 1) << 1;
        for (const Swap &s : swaps) {
            const int iErr = s.fnSwap(dir / OldLog(s.iLog), secretOf(s.iLog));
            if (s.iLog == kGiven && zeva::test::GiveRefused(iErr))
                iFailed |= (write(refusal[1], &iErr, sizeof iErr) != sizeof iErr) << 2;
            else
                iFailed |= (iErr != 0) << 2;
        }
        // Two files of our own: the second one's opening zips the oldest fifty.
        const std::string text(95, 's');
        for (int i = 0; i < 16; i++)
            iFailed |= (pLog->WriteLog(LOG_LEVEL_INF, text.c_str()) != 1) << 3;
        pLog->WaitDrained();
        LogModule_Destroy(pLog);
        GetCoreGlobalCtrl()->Fini();
        _exit(iFailed);
    }
    close(refusal[1]);
    int iRefused = 0;
    const bool bGiven = read(refusal[0], &iRefused, sizeof iRefused) != sizeof iRefused;
    close(refusal[0]);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(iStatus)) << "the log hung, signal " << WTERMSIG(iStatus);
    ASSERT_EQ(WEXITSTATUS(iStatus), 0);

    const Unzipped zip = Unzip(scratch, dir / kFirstArchive);
    EXPECT_EQ(Mode(dir / kFirstArchive), 0600u);
    EXPECT_EQ(zip.contents.find(kSecret), std::string::npos);
    std::vector<bool> swapped(61, false);
    for (const Swap &s : swaps) {
        SCOPED_TRACE(s.pWhat);
        if (s.iLog == kGiven && !bGiven)
            continue;
        swapped[s.iLog] = true;
        EXPECT_NE(Lstat(dir / OldLog(s.iLog)).st_mode, 0u) << "deleted";
        EXPECT_EQ(zip.names.find(OldLog(s.iLog)), std::string::npos) << "zipped";
        EXPECT_EQ(ReadFile(secretOf(s.iLog)), kSecret);
    }
    EXPECT_TRUE(S_ISFIFO(Lstat(dir / OldLog(60)).st_mode));
    EXPECT_EQ(zip.names.find(OldLog(60)), std::string::npos);
    // Everything else went into the archive, in order, and is gone.
    std::string names, contents;
    for (int i = 1; i <= 50; i++) {
        if (swapped[i])
            continue;
        names += OldLog(i) + "\n";
        contents += OldText(i);
        EXPECT_EQ(Lstat(dir / OldLog(i)).st_mode, 0u) << OldLog(i);
    }
    EXPECT_EQ(zip.names, names);
    EXPECT_EQ(zip.contents, contents);
    if (!bGiven)
        ZEVA_NEED_GIVEN(iRefused, kUser);
}

// Without zipping, Cover mode deletes the oldest files down to ten, but only regular files of its
// own user with one link: neither another user's file nor a second name of some other file.
TEST_F(LogFolder, RetentionDeletesOnlyFilesOfItsOwnUser) {
    // Each answers 0, or the errno of the step that failed.
    struct Case {
        const char *pWhat;
        bool bGiven;  // to the user, last: where that is refused, the test skips there
        int (*fnMake)(const std::string &path, const std::string &secret);
    };
    const Case cases[] = {
        {"a second link of a root-only file", false,
         [](const std::string &p, const std::string &s) { return link(s.c_str(), p.c_str()) == 0 ? 0 : errno; }},
        {"another user's file", true,
         [](const std::string &p, const std::string &) {
             logtest::WriteFile(p, OldText(1));
             return GiveAway(p);
         }},
    };
    CLogZip::SetLibraryName("libmorva-no-such-minizip.so.1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhat);
        ScratchDir dir;
        const int iErr = c.fnMake(dir / OldLog(1), m_Secret);
        if (c.bGiven)
            ZEVA_NEED_GIVEN(iErr, kUser);
        ASSERT_EQ(iErr, 0) << std::strerror(iErr);
        const std::string kept = ReadFile(dir / OldLog(1));
        PlantOldLogs(dir.Path(), 2, 12);
        ASSERT_EQ(LogModule_SetLogFile(m_pLog, LOG_LEVEL_INF, dir.Path().c_str(), LOG_MODE_COVER, 2), 1);
        EXPECT_EQ(ReadFile(dir / OldLog(1)), kept);
        EXPECT_EQ(Lstat(dir / OldLog(2)).st_mode, 0u);
        for (int i = 3; i <= 12; i++)
            EXPECT_EQ(ReadFile(dir / OldLog(i)), OldText(i)) << OldLog(i);
        ASSERT_EQ(LogModule_DisableOutput(m_pLog, LOG_OUTPUT_FILE), 1);
    }
}

// Whatever the umask: the folders the log makes are 0700, its files and archives 0600.
TEST_F(LogFolder, FilesAndFoldersAreTheHostsAlone) {
    const mode_t oldMask = umask(0);
    const std::string dir = m_Scratch / "new/levels/";
    ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_FILE, dir.c_str(), 1024, LOG_MODE_COVER), 1);
    WriteFiles(51);
    umask(oldMask);
    EXPECT_EQ(Mode(m_Scratch / "new"), 0700u);
    EXPECT_EQ(Mode(dir), 0700u);
    std::vector<std::string> zips = Named(dir, "SdkLog_", ".zip"), logs = Named(dir, "SdkLog_", ".log");
    ASSERT_EQ(zips.size(), 1u);
    ASSERT_FALSE(logs.empty());
    for (const std::string &name : zips)
        EXPECT_EQ(Mode(dir + name), 0600u) << name;
    for (const std::string &name : logs)
        EXPECT_EQ(Mode(dir + name), 0600u) << name;
}

}  // namespace
