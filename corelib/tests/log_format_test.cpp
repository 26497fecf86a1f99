// Log lines byte for byte: prefix, CR LF, the length rule of every entry point, level routing
// to the file and the user callback, raw lines and the parameter banner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogService.h"
#include "log_test_util.h"
#include "morva/ComInterfaceMorva.h"
#include "yar/yar_debug.h"

using namespace Vorezi;
using logtest::ReadFile;

namespace {

constexpr char kFirstFile[] = "SdkLog_20240305_140709042_w.log";

struct Captured {
    std::string text;
    DWORD dwLength;
    DWORD dwLevel;
    bool bReservedZero;
    bool bTerminated;
};
std::vector<Captured> g_Records;

void Capture(LOG_CALLBACK_RECORD *pRec, void *pUser) {
    *static_cast<int *>(pUser) += 1;
    bool bZero = true;
    for (BYTE b : pRec->byRes)
        bZero = bZero && b == 0;
    // Copies the text up to its first NUL, so the records the tests compare exclude the
    // terminator; bTerminated separately checks that the byte at dwLength is NUL, which holds even
    // when the callback copy is cut short.
    g_Records.push_back({pRec->pText, pRec->dwLength, pRec->dwLevel, bZero, pRec->pText[pRec->dwLength] == '\0'});
}

class LogFormat : public ::testing::Test {
protected:
    void SetUp() override {
        // Init comes first because LogModule_Create and every global entry point below run against
        // the core control, and TearDown undoes it in reverse: Destroy, then Fini, then the clock.
        ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
        // Every expected prefix and kFirstFile rely on this fixed clock, so any line written
        // before it would carry a different time and a different file name.
        logtest::UseFixedClock();
        g_Records.clear();
        m_pLog = LogModule_Create();
        ASSERT_NE(m_pLog, nullptr);
    }
    void TearDown() override {
        LogModule_Destroy(m_pLog);
        GetCoreGlobalCtrl()->Fini();
        // Runs after Fini because Fini still logs, and this must also undo the broken clock that
        // PrefixLevelNamesAndEnding installs.
        LogClock_Set(nullptr);
    }
    // File output of the instance at a level, in NoCover mode, with an index above the default.
    void OpenFile(CLogService *pLog, int iLevel) {
        ASSERT_EQ(LogModule_SetLogFile(pLog, iLevel, m_Dir.Path().c_str(), LOG_MODE_NOCOVER, 2), 1);
    }
    std::string FileText(CLogService *pLog) {
        // The instance writes on another thread, so without draining, the file can still miss the
        // last lines.
        pLog->WaitDrained();
        return ReadFile(m_Dir / kFirstFile);
    }

    logtest::ScratchDir m_Dir;
    CLogService *m_pLog = nullptr;
};

TEST_F(LogFormat, PrefixLevelNamesAndEnding) {
    OpenFile(m_pLog, LOG_LEVEL_INF);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_ERR, "first"), 1);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_DBG, "second"), 1);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, "third"), 1);
    EXPECT_EQ(FileText(m_pLog),
              "[2024-03-05 14:07:09.042][ERR] first\r\n"
              "[2024-03-05 14:07:09.042][DBG] second\r\n"
              "[2024-03-05 14:07:09.042][INF] third\r\n");

    char szPrefix[64];
    // Returns 31, the prefix length: 1 for the bracket, 10 for the date, 1 for the space, 12 for
    // the time, 1 for the bracket, 5 for the level tag and 1 for the space.
    EXPECT_EQ(LogModule_FormatPrefix(szPrefix, sizeof(szPrefix), LOG_LEVEL_INF), 31);
    EXPECT_STREQ(szPrefix, "[2024-03-05 14:07:09.042][INF] ");

    // When the clock fails, the timestamp field holds a fixed message instead of a time, and the
    // write still succeeds.
    LogClock_Set(logtest::BrokenClock);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_ERR, "x"), 1);
    std::string text = FileText(m_pLog);
    EXPECT_TRUE(logtest::EndsWith(text, "[LocalTime out of range][ERR] x\r\n")) << text;
}

TEST_F(LogFormat, FileLevelFilters) {
    OpenFile(m_pLog, LOG_LEVEL_ERR);
    // Below the file threshold WriteLog returns 0 and writes nothing, so the file holds only the
    // ERR line.
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, "dropped"), 0);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_DBG, "dropped"), 0);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_ERR, "kept"), 1);
    EXPECT_EQ(FileText(m_pLog), "[2024-03-05 14:07:09.042][ERR] kept\r\n");
    EXPECT_EQ(LogModule_GetLogLevel(m_pLog), LOG_LEVEL_ERR);
    // A null instance yields -6, not a level.
    EXPECT_EQ(LogModule_GetLogLevel(nullptr), -6);
}

TEST_F(LogFormat, LineOf1022BytesIsTheLongest) {
    OpenFile(m_pLog, LOG_LEVEL_INF);
    // 991 text bytes plus the 31-byte prefix make exactly 1022, the longest line; one more byte is
    // refused with 0 and leaves no trace in the file.
    const std::string fits(1022 - 31, 'a');
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, fits.c_str()), 1);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, (fits + "b").c_str()), 0);
    std::string text = FileText(m_pLog);
    // 1022 bytes of line plus CR LF gives 1024, with the ending at offsets 1022 and 1023.
    ASSERT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.substr(1022), "\r\n");
    EXPECT_EQ(text.substr(31, fits.size()), fits);
}

TEST_F(LogFormat, EntryPointLengthRules) {
    CLogService *pGlobal = GetCoreGlobalCtrl()->GetLogService();
    ASSERT_NE(pGlobal, nullptr);
    // The callback stays registered until Fini, which still logs: the count must outlive the test.
    static int iCalls;
    iCalls = 0;
    // Goes to the global service, so the positional and level writers below reach this callback
    // and no file.
    ASSERT_EQ(LogModule_SetLogCallBack(pGlobal, LOG_LEVEL_INF, Capture, &iCalls), 1);

    const std::string m991(991, 'w'), m992(992, 'w'), m1021(1021, 'w'), m1022(1022, 'w');
    // Positional writer: more than 1021 formatted bytes is refused with -7.
    EXPECT_EQ(LogModule_WriteWithPos(LOG_LEVEL_INF, "f.cpp", 1, "%s", m1022.c_str()), -7);
    // At most 1021 bytes pass to the engine, which writes only lines of at most 1022 bytes.
    EXPECT_EQ(LogModule_WriteWithPos(LOG_LEVEL_INF, "f.cpp", 1, "%s", m1021.c_str()), 0);
    // 992 plus the 31-byte prefix is 1023, one past the engine's limit, so it passes the entry
    // point but the engine drops it with 0.
    EXPECT_EQ(LogModule_WriteWithPos(LOG_LEVEL_INF, "f.cpp", 1, "%s", m992.c_str()), 0);
    EXPECT_EQ(LogModule_WriteWithPos(LOG_LEVEL_INF, "f.cpp", 1, "%s", m991.c_str()), 1);
    // The level writer follows the same rule.
    EXPECT_EQ(LogModule_Write(LOG_LEVEL_INF, "%s", m1022.c_str()), -7);
    EXPECT_EQ(LogModule_Write(LOG_LEVEL_INF, "%s", m992.c_str()), 0);
    EXPECT_EQ(LogModule_Write(LOG_LEVEL_INF, "%s-%d", "short", 7), 1);
    pGlobal->WaitDrained();

    ASSERT_EQ(g_Records.size(), 2u);
    // 991 bytes give a 1022-byte line plus CR LF, which is 1024; the copy keeps 1023, so it ends
    // in CR alone.
    EXPECT_EQ(g_Records[0].dwLength, 1023u);  // the callback copy is cut to 1023 bytes
    EXPECT_EQ(g_Records[0].text, "[2024-03-05 14:07:09.042][INF] " + m991 + "\r");
    EXPECT_EQ(g_Records[1].text, "[2024-03-05 14:07:09.042][INF] short-7\r\n");
    // For a line below the limit, dwLength equals the whole line with CR LF and excludes the
    // terminator.
    EXPECT_EQ(g_Records[1].dwLength, g_Records[1].text.size());
    for (const Captured &c : g_Records) {
        EXPECT_EQ(c.dwLevel, (DWORD)LOG_LEVEL_INF);
        EXPECT_TRUE(c.bReservedZero);
        EXPECT_TRUE(c.bTerminated);
    }
    EXPECT_EQ(iCalls, 2);
}

TEST_F(LogFormat, CallbackAndFileThresholdsApart) {
    OpenFile(m_pLog, LOG_LEVEL_ERR);
    int iCalls = 0;
    // Level 4 is refused with 0 and leaves MORVA_ERR_PARAM as the last error; the valid call after
    // it still registers.
    ASSERT_EQ(LogModule_SetLogCallBack(m_pLog, 4, Capture, &iCalls), 0);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), MORVA_ERR_PARAM);
    ASSERT_EQ(LogModule_SetLogCallBack(m_pLog, LOG_LEVEL_INF, Capture, &iCalls), 1);

    // The file threshold is ERR and the callback threshold is INF, so this line reaches only the
    // callback and the next one reaches both.
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_INF, "only the callback"), 1);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_ERR, "both"), 1);
    EXPECT_EQ(FileText(m_pLog), "[2024-03-05 14:07:09.042][ERR] both\r\n");
    ASSERT_EQ(g_Records.size(), 2u);
    EXPECT_EQ(g_Records[0].text, "[2024-03-05 14:07:09.042][INF] only the callback\r\n");
    EXPECT_EQ(g_Records[0].dwLevel, (DWORD)LOG_LEVEL_INF);
    EXPECT_EQ(g_Records[1].dwLevel, (DWORD)LOG_LEVEL_ERR);
}

TEST_F(LogFormat, RawLinesAndBanner) {
    OpenFile(m_pLog, LOG_LEVEL_INF);
    // Raw text gets no prefix and no CR LF, so the banner follows it on the same line.
    LogModule_WriteText(m_pLog, "no prefix, no ending");
    m_pLog->PrintLogParam();
    std::string text = FileText(m_pLog);
    // minizip is installed: NoCover with zipping keeps 50 log files before it zips.
    EXPECT_EQ(text,
              "no prefix, no ending"
              "LogParam, UseCfgFile[0], LogMod=NoCover(AutoDel=FALSE), LogIndex[1], LogLevel[3], ZipFine[1], "
              "MaxLogFileReserved[50], LogCallBack[0x0], LogCallbackLevel[0]\r\n");

    // The global log's raw writer appends CR LF to texts of 2 to 1021 bytes and cuts at 1022.
    CLogService *pGlobal = GetCoreGlobalCtrl()->GetLogService();
    logtest::ScratchDir globalDir;
    ASSERT_EQ(LogModule_SetLogFile(pGlobal, LOG_LEVEL_INF, globalDir.Path().c_str(), LOG_MODE_NOCOVER, 2), 1);
    // The global log writes its banner and library information when it opens the file, so this
    // first line sets the baseline that before captures.
    ASSERT_EQ(pGlobal->WriteLog(LOG_LEVEL_INF, "opens the file"), 1);
    pGlobal->WaitDrained();
    const std::string before = ReadFile(globalDir / kFirstFile);
    // Raw writes are read without draining: on a 1-byte text no CR LF is added, texts of 2 to 1021
    // bytes get one, and texts of 1022 or 1500 bytes are cut to 1022 without an ending.
    LogModule_WriteRaw("a");
    LogModule_WriteRaw("ab");
    LogModule_WriteRaw("%s", std::string(1021, 'c').c_str());
    LogModule_WriteRaw("%s", std::string(1022, 'd').c_str());
    LogModule_WriteRaw("%s", std::string(1500, 'e').c_str());
    const std::string after = ReadFile(globalDir / kFirstFile).substr(before.size());
    EXPECT_EQ(after, "a" + std::string("ab\r\n") + std::string(1021, 'c') + "\r\n" + std::string(1022, 'd') +
                         std::string(1022, 'e'));
    // Every file of the global log begins with the library information.
    EXPECT_EQ(before.rfind("LogParam, UseCfgFile[0], LogMod=NoCover(AutoDel=FALSE), LogIndex[1]", 0), 0u) << before;
    EXPECT_NE(before.find("Morva: ThreadInfo, ENUM_MORVA_THREADPOOL_DEFAULT, dwMaxCount[128]\r\n"),
              std::string::npos);
    EXPECT_NE(before.find("[2024-03-05 14:07:09.042][INF] opens the file\r\n"), std::string::npos);
}

// Each entry point formats first: a text over its limit is refused whatever the level and
// whether or not any output is set, and nothing of it is written.
TEST_F(LogFormat, TooLongRefusedWhateverTheLevel) {
    CLogService *pGlobal = GetCoreGlobalCtrl()->GetLogService();
    ASSERT_NE(pGlobal, nullptr);
    using Writer = int (*)(int iLevel, const char *pText);
    const struct {
        const char *pName;
        Writer fn;
        size_t uLongest;  // formatted bytes it takes
        int iRefused;
    } writers[] = {
        {"LogModule_Write", [](int l, const char *t) { return LogModule_Write(l, "%s", t); }, 1021, -7},
        {"LogModule_WriteWithPos", [](int l, const char *t) { return LogModule_WriteWithPos(l, "f.cpp", 1, "%s", t); },
         1021, -7},
        {"Morva_LogPrintPos", [](int l, const char *t) { return Morva_LogPrintPos(l, "f.cpp", 1, "%s", t); }, 1023,
         -1},
    };
    // The callback stays registered until Fini, which still logs: the count must outlive the test.
    static int iCalls;
    iCalls = 0;
    for (bool bOutput : {false, true}) {
        if (bOutput) {
            ASSERT_EQ(LogModule_SetLogCallBack(pGlobal, LOG_LEVEL_ERR, Capture, &iCalls), 1);
        }
        for (const auto &w : writers) {
            for (int iLevel : {LOG_LEVEL_ERR, LOG_LEVEL_DBG, LOG_LEVEL_INF}) {
                SCOPED_TRACE(std::string(w.pName) + " level " + std::to_string(iLevel) + (bOutput ? " output" : ""));
                // One byte over the limit is refused at every level, with or without an output.
                EXPECT_EQ(w.fn(iLevel, std::string(w.uLongest + 1, 'z').c_str()), w.iRefused);
                // The longest accepted text is not refused, but it still yields no record: only
                // the three short ERR lines reach the callback.
                EXPECT_NE(w.fn(iLevel, std::string(w.uLongest, 'y').c_str()), w.iRefused);
                // Only with the ERR callback set and at level ERR does a short text return 1; all
                // other cases return 0.
                EXPECT_EQ(w.fn(iLevel, "short"), bOutput && iLevel == LOG_LEVEL_ERR ? 1 : 0);
            }
        }
    }
    // The older entry point still looks at the level first and cuts what does not fit.
    EXPECT_EQ(Morva_LogPrint(LOG_LEVEL_INF, "%s", std::string(1500, 'z').c_str()), 0);
    pGlobal->WaitDrained();
    // One record for each writer's short line at ERR in the second pass, and none from the
    // 1500-byte Morva_LogPrint call.
    ASSERT_EQ(g_Records.size(), 3u);
    for (const Captured &c : g_Records)
        EXPECT_EQ(c.text, "[2024-03-05 14:07:09.042][ERR] short\r\n");
}

TEST_F(LogFormat, ExternalOutputCallbackBypassesTheQueue) {
    static std::vector<std::string> s_Seen;
    s_Seen.clear();
    // Set on the core control, this callback takes the lines in place of the queue: each writer
    // returns 0 and the callback sees the formatted body without a prefix.
    GetCoreGlobalCtrl()->SetOutputLogCallBack([](int iLevel, const char *pFile, int iLine, const char *pText) {
        s_Seen.push_back(std::to_string(iLevel) + "|" + pFile + "|" + std::to_string(iLine) + "|" + pText);
    });
    EXPECT_EQ(LogModule_WriteWithPos(LOG_LEVEL_DBG, "a.cpp", 12, "v=%d", 5), 0);
    EXPECT_EQ(LogModule_Write(LOG_LEVEL_ERR, "plain"), 0);
    // Cleared before the checks so that later logging, including Fini, does not push into s_Seen.
    GetCoreGlobalCtrl()->SetOutputLogCallBack(nullptr);
    ASSERT_EQ(s_Seen.size(), 2u);
    EXPECT_EQ(s_Seen[0], "2|a.cpp|12|v=5");
    // The writer without position reports a file and line of its own instead of one from the
    // caller.
    EXPECT_EQ(s_Seen[1], "1|..\\..\\src\\Module\\Log\\LogModule|2987|plain");
}

TEST_F(LogFormat, DebugLinesOnlyForEnabledCategories) {
    CLogService *pGlobal = GetCoreGlobalCtrl()->GetLogService();
    static int iCalls;
    iCalls = 0;
    LogModule_SetLogCallBack(pGlobal, LOG_LEVEL_INF, Capture, &iCalls);
    // While category 6 is not enabled, the line is dropped and 0 returned; once it is enabled, the
    // same call logs at DBG.
    EXPECT_EQ(LogModule_WriteDebug(6, "off %d", 1), 0);
    GetCoreGlobalCtrl()->EnableDebugCategory(6);
    EXPECT_EQ(LogModule_WriteDebug(6, "on %d", 2), 1);
    pGlobal->WaitDrained();
    ASSERT_EQ(g_Records.size(), 1u);
    EXPECT_EQ(g_Records[0].text, "[2024-03-05 14:07:09.042][DBG] on 2\r\n");
}

TEST_F(LogFormat, ConsoleAndDebuggerOutputsWithTheHeadText) {
    static std::string s_Debug;
    s_Debug.clear();
    YAR_DEBUG_SINK prev = YAR_SetDebugSink([](const char *pText, void *) { s_Debug += pText; }, nullptr);
    // Standard output goes to a file for the duration of the test.
    fflush(stdout);
    // The saved descriptor lets the test put standard output back after the check; flushing before
    // each dup2 keeps buffered bytes out of the wrong target.
    int iSaved = dup(STDOUT_FILENO);
    const std::string captured = m_Dir / "stdout.txt";
    int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);

    // The head text goes out once, before the first line, on both outputs.
    LogModule_SetHeadText(m_pLog, "HEAD\r\n");
    LogModule_SetLogLevel(m_pLog, LOG_LEVEL_DBG);
    ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_CONSOLE, nullptr, 0, 0), 1);
    ASSERT_EQ(LogModule_EnableOutput(m_pLog, LOG_OUTPUT_DEBUGGER, nullptr, 0, 0), 1);
    // Output type 3 is refused with 0 and does not disturb the two outputs already enabled.
    EXPECT_EQ(LogModule_EnableOutput(m_pLog, 3, nullptr, 0, 0), 0);
    m_pLog->WriteLog(LOG_LEVEL_ERR, "one");
    // At threshold DBG the INF line is filtered while ERR and DBG pass, as in the file tests.
    m_pLog->WriteLog(LOG_LEVEL_INF, "filtered");
    m_pLog->WriteLog(LOG_LEVEL_DBG, "two");
    m_pLog->WaitDrained();

    fflush(stdout);
    dup2(iSaved, STDOUT_FILENO);
    close(iSaved);
    YAR_SetDebugSink(prev, nullptr);
    EXPECT_EQ(ReadFile(captured),
              "HEAD\r\n[2024-03-05 14:07:09.042][ERR] one\r\n[2024-03-05 14:07:09.042][DBG] two\r\n");
    // The debugger sink receives each line with LF in place of the CR LF that the console gets.
    EXPECT_EQ(s_Debug, "HEAD\n[2024-03-05 14:07:09.042][ERR] one\n[2024-03-05 14:07:09.042][DBG] two\n");

    // With the last output gone the instance stops and accepts nothing.
    EXPECT_EQ(LogModule_DisableOutput(m_pLog, LOG_OUTPUT_CONSOLE), 1);
    EXPECT_EQ(LogModule_DisableOutput(m_pLog, LOG_OUTPUT_DEBUGGER), 1);
    EXPECT_EQ(m_pLog->WriteLog(LOG_LEVEL_ERR, "nowhere"), 0);
    // With no output left, the level reads 0.
    EXPECT_EQ(LogModule_GetLogLevel(m_pLog), 0);
}

TEST(LogDefaultDir, TerminatedAndBounded) {
    char szBuf[32];
    // Filling with x makes STREQ prove that the call wrote a terminator.
    std::memset(szBuf, 'x', sizeof(szBuf));
    EXPECT_EQ(LogModule_GetDefaultDir(szBuf, sizeof(szBuf)), 1);
    EXPECT_STREQ(szBuf, "./sdklog/");
    // The nine characters of the directory need ten bytes with the terminator, so a size of 9
    // fails with 0 and a size of 10 succeeds.
    EXPECT_EQ(LogModule_GetDefaultDir(szBuf, 9), 0);
    EXPECT_EQ(LogModule_GetDefaultDir(szBuf, 10), 1);
}

}  // namespace
