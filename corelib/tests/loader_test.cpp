// The dependent-library loader: configured paths, the fallback order (configured path, bare
// name, then the OpenSSL 1.1 names in the executable's directory and bare) with small fake
// libraries built here, and the real path taken from the system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Utils/DependLibLoader.h"
#include "Module/Log/LogService.h"
#include "Utils/Utils.h"
#include "log_test_util.h"
#include "yar/yar_dso.h"

using namespace Vorezi;

namespace {

// Filled by the log callback, which has no fixture to write to (its user pointer is nullptr);
// cleared in SetUp and by each Lines call.
std::vector<std::string> g_Lines;

// Keeps what follows the first "] " and drops the text's last two characters: "t] hello!!" gives
// "hello".
void Collect(LOG_CALLBACK_RECORD *pRec, void *) {
    std::string text(pRec->pText);
    g_Lines.push_back(text.substr(text.find("] ") + 2, text.size() - text.find("] ") - 4));
}

// Compiles, with the system's cc and source fed on standard input, a shared library whose only
// function returns iId; true when the compiler exits with status 0. The path is shell-quoted and
// compiler errors are discarded.
bool BuildFakeLibrary(const std::string &path, int iId) {
    std::string cmd = "printf 'int morva_fake_id(void){return " + std::to_string(iId) +
                      ";}\\n' | cc -shared -fPIC -x c - -o " + zeva::test::ShellQuote(path) + " 2>/dev/null";
    return logtest::ScratchDir::Run(cmd) == 0;
}

// Calls the fake's function in a loaded library; -1 when the symbol is absent, so the id shows
// which file the loader picked.
int FakeId(void *hLib) {
    auto fn = reinterpret_cast<int (*)()>(YAR_GetDsoSym(hLib, "morva_fake_id"));
    return fn ? fn() : -1;
}

// Each test initialises the controller and collects log lines of level INF and above; the loader
// under test is the fixture's own instance.
class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
        g_Lines.clear();
        LogModule_SetLogCallBack(GetCoreGlobalCtrl()->GetLogService(), LOG_LEVEL_INF, Collect, nullptr);
    }
    void TearDown() override { GetCoreGlobalCtrl()->Fini(); }
    // The loader's log lines since the last call.
    std::vector<std::string> Lines(const char *pStep = "CDependLibLoader::LoadLib, Load Step") {
        // The log service is drained before the lines are read, so that the lines of the calls
        // just made are counted. All collected lines are dropped, matching or not.
        GetCoreGlobalCtrl()->GetLogService()->WaitDrained();
        std::vector<std::string> out;
        for (const std::string &l : g_Lines)
            if (l.rfind(pStep, 0) == 0)
                out.push_back(l);
        g_Lines.clear();
        return out;
    }

    CDependLibLoader m_Loader;
    logtest::ScratchDir m_Dir;
};

TEST_F(Loader, ConfiguredPathFirstThenBareName) {
    // The fake carries id 3, so a loaded library returning 3 proves the configured path was used,
    // not a system libz.
    const std::string fake = m_Dir / "libmorva-fake-z.so.1";
    ASSERT_TRUE(BuildFakeLibrary(fake, 3));
    ASSERT_EQ(m_Loader.SetDllLoadPath(BASE_DLL_ZLIB, fake.c_str()), 1);
    void *hLib = m_Loader.LoadLib(BASE_DLL_ZLIB);
    ASSERT_NE(hLib, nullptr);
    EXPECT_EQ(FakeId(hLib), 3);
    EXPECT_EQ(Lines(), std::vector<std::string>{"CDependLibLoader::LoadLib, Load Step1 SUCC, iDllIndex[3], szFullPath[" +
                                                fake + "]"});
    YAR_UnloadDSo(hLib);

    // A missing directory falls back to the bare name, which the system finds.
    ASSERT_EQ(m_Loader.SetDllLoadPath(BASE_DLL_ZLIB, "/nonexistent/dir/libz.so.1"), 1);
    hLib = m_Loader.LoadLib(BASE_DLL_ZLIB);
    ASSERT_NE(hLib, nullptr);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CDependLibLoader::LoadLib, Load Step1 Failed, iDllIndex[3], szFullPath[/nonexistent/dir/libz.so.1]");
    EXPECT_EQ(lines[1], "CDependLibLoader::LoadLib, Load Step3 SUCC, iDllIndex[3], szFileName[libz.so.1]");
    // The real path is the file the system loaded.
    m_Loader.PrintDllLoadPath(BASE_DLL_ZLIB);
    std::vector<std::string> real = Lines("CDependLibLoader::PrintDllLoadPath");
    ASSERT_EQ(real.size(), 1u);
    EXPECT_NE(real[0].find("m_szRealLoadPath[/"), std::string::npos) << real[0];
    EXPECT_NE(real[0].find("libz.so.1]"), std::string::npos) << real[0];
    YAR_UnloadDSo(hLib);
}

TEST_F(Loader, OtherSlotsTryTwoPlaces) {
    // Two places are tried for this slot: the configured path and its file name.
    ASSERT_EQ(m_Loader.SetDllLoadPath(BASE_DLL_ZLIB, "/nonexistent/libmorva-none.so"), 1);
    EXPECT_EQ(m_Loader.LoadLib(BASE_DLL_ZLIB), nullptr);
    EXPECT_EQ(Lines().size(), 2u);
    // The same failure without logging leaves not a single loader line.
    EXPECT_EQ(m_Loader.LoadLibNoLog(BASE_DLL_ZLIB), nullptr);
    EXPECT_TRUE(Lines("CDependLibLoader").empty());
}

TEST_F(Loader, CryptoSlotFallsBackToTheOldNamesBesideTheProgram) {
    char szExeDir[261];
    ASSERT_EQ(Utils_GetModuleDir(szExeDir, sizeof(szExeDir)), 1);
    const std::string fake = std::string(szExeDir) + "libcrypto.so.1.1";
    // A leftover file here would decide the result, so the test refuses to run over one.
    ASSERT_EQ(access(fake.c_str(), F_OK), -1) << "left over: " << fake;
    ASSERT_TRUE(BuildFakeLibrary(fake, 11));
    ASSERT_EQ(m_Loader.SetDllLoadPath(BASE_DLL_LIBEAY, "/nonexistent/libmorva-none-crypto.so.3"), 1);
    void *hLib = m_Loader.LoadLib(BASE_DLL_LIBEAY);
    // Removed right after the load, before any ASSERT can end the test, so no file is left behind;
    // the library already loaded stays usable.
    unlink(fake.c_str());
    ASSERT_NE(hLib, nullptr);
    EXPECT_EQ(FakeId(hLib), 11);
    std::vector<std::string> lines = Lines();
    // Configured path, then its bare name, then the old name beside the program, which finds the
    // fake with id 11.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "CDependLibLoader::LoadLib, Load Step3 Failed, iDllIndex[1], szFileName[libmorva-none-crypto.so.3]");
    EXPECT_EQ(lines[2], "CDependLibLoader::LoadLib, Load Step1 SUCC, iDllIndex[1], szFullPath[" + fake + "]");
    YAR_UnloadDSo(hLib);

    // Without it all four places are tried, in order, and nothing loads.
    EXPECT_EQ(m_Loader.LoadLib(BASE_DLL_LIBEAY), nullptr);
    // Without the fake all four places fail: configured path, bare name, old name beside the
    // program, old name bare.
    lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "CDependLibLoader::LoadLib, Load Step1 Failed, iDllIndex[1], szFullPath[" + fake + "]");
    EXPECT_EQ(lines[3], "CDependLibLoader::LoadLib, Load Step3 Failed, iDllIndex[1], szFileName[libcrypto.so.1.1]");
    char szPath[261];
    ASSERT_EQ(m_Loader.GetDllLoadPath(BASE_DLL_LIBEAY, szPath), 1);
    EXPECT_STREQ(szPath, "/nonexistent/libmorva-none-crypto.so.3");  // the configured path stays
}

TEST_F(Loader, PathsAndDirectories) {
    ASSERT_EQ(m_Loader.SetDllLoadPath(BASE_DLL_LIBEAY, "/opt/x/libcrypto.so.3"), 1);
    // A directory replaces the path's directory part and keeps its file name, with backslashes
    // turned into slashes.
    ASSERT_EQ(m_Loader.SetDllLoadDir(BASE_DLL_LIBEAY, "C:\\ssl\\lib"), 1);
    char szPath[261];
    m_Loader.GetDllLoadPath(BASE_DLL_LIBEAY, szPath);
    EXPECT_STREQ(szPath, "C:/ssl/lib/libcrypto.so.3");
    // A trailing slash is not doubled.
    ASSERT_EQ(m_Loader.SetDllLoadDir(BASE_DLL_LIBEAY, "/usr/lib/"), 1);
    m_Loader.GetDllLoadPath(BASE_DLL_LIBEAY, szPath);
    EXPECT_STREQ(szPath, "/usr/lib/libcrypto.so.3");

    // An empty slot takes the directory alone; loading it then has no file name to find.
    ASSERT_EQ(m_Loader.SetDllLoadDir(5, "/usr/lib"), 1);
    m_Loader.GetDllLoadPath(5, szPath);
    EXPECT_STREQ(szPath, "/usr/lib/");
    EXPECT_EQ(m_Loader.LoadLib(5), nullptr);
    EXPECT_EQ(m_Loader.LoadLib(BASE_DLL_ICONV), nullptr);  // never configured
    // Only one of the two failed loads logs a null path.
    EXPECT_EQ(Lines("CDependLibLoader::LoadLib, Path is NULL").size(), 1u);

    EXPECT_EQ(m_Loader.LoadLib(16), nullptr);
    EXPECT_EQ(m_Loader.LoadLib(-1), nullptr);
    // 16 and -1 are both out of range, and each logs once.
    EXPECT_EQ(Lines("CDependLibLoader::LoadLib, Invalid iDllIndex").size(), 2u);
    // An index out of range is refused with MORVA_ERR_PARAM; null text or output buffers are
    // refused too.
    EXPECT_EQ(m_Loader.SetDllLoadPath(16, "x"), 0);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetLastError(), MORVA_ERR_PARAM);
    EXPECT_EQ(m_Loader.SetDllLoadDir(2, nullptr), 0);
    EXPECT_EQ(m_Loader.GetDllLoadPath(0, nullptr), 0);

    // A bare name is both the full path and the file name.
    ASSERT_EQ(m_Loader.SetDllLoadPath(BASE_DLL_ZLIB, "libz.so.1"), 1);
    void *hLib = m_Loader.LoadLib(BASE_DLL_ZLIB);
    EXPECT_NE(hLib, nullptr);
    // A name with no directory loads at step 1, since the full path is the name itself.
    EXPECT_EQ(Lines(), std::vector<std::string>{"CDependLibLoader::LoadLib, Load Step1 SUCC, iDllIndex[3], szFullPath[libz.so.1]"});
    YAR_UnloadDSo(hLib);
}

// No fixture here: the controller's defaults are read before any Init.
TEST(LoaderDefaults, ControllerSlotsPointBesideTheProgram) {
    char szExeDir[261], szPath[261];
    ASSERT_EQ(Utils_GetModuleDir(szExeDir, sizeof(szExeDir)), 1);
    const char *kNames[] = {"libssl.so.3", "libcrypto.so.3", "libc.so.6", "libz.so.1", "libDAVaz.so"};
    // Each of slots 0 to 4 defaults to the program's directory joined with its name, with no
    // separator added here.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(GetCoreGlobalCtrl()->GetDllLoadPath(i, szPath), 1);
        EXPECT_EQ(std::string(szPath), std::string(szExeDir) + kNames[i]);
    }
    // Paths set before Init return to their defaults at the last Fini.
    GetCoreGlobalCtrl()->SetDllLoadPath(BASE_DLL_ZLIB, "/custom/libz.so.1");
    ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
    GetCoreGlobalCtrl()->GetDllLoadPath(BASE_DLL_ZLIB, szPath);
    EXPECT_STREQ(szPath, "/custom/libz.so.1");
    void *hZlib = GetCoreGlobalCtrl()->LoadDSo(BASE_DLL_ZLIB);  // step 2 finds the system's
    EXPECT_NE(hZlib, nullptr);
    YAR_UnloadDSo(hZlib);
    // After the last Fini the slot is back to its default.
    ASSERT_EQ(GetCoreGlobalCtrl()->Fini(), 1);
    GetCoreGlobalCtrl()->GetDllLoadPath(BASE_DLL_ZLIB, szPath);
    EXPECT_EQ(std::string(szPath), std::string(szExeDir) + "libz.so.1");
}

}  // namespace
