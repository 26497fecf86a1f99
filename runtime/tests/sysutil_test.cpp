/*
 * Exercises the runtime's system helpers: GUID creation and text form, the debug-output sink,
 * sleeping, random values, processor count, per-processor times, memory status, interface counters
 * and code-page conversion. Most tests compare a helper with what the kernel or libc reports
 * directly, such as the affinity mask, /proc/stat, sysinfo or counters grown by real loopback
 * traffic; the rest check fixed expected strings. The code-page tests build locales once per suite
 * into a scratch directory, point LOCPATH at it, and set LC_ALL, LC_CTYPE and LANG per case
 * through ScopedEnv, which puts each variable back when its scope ends.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <clocale>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/shell.h"
#include "yar/yar_debug.h"
#include "yar/yar_string.h"

namespace {

// Routes YAR_OutputDebug text into texts for as long as the object lives; the destructor resets
// the sink to null rather than restoring an earlier one.
class CapturedDebugOutput {
public:
    CapturedDebugOutput() { YAR_SetDebugSink(&Capture, this); }
    ~CapturedDebugOutput() { YAR_SetDebugSink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    // The sink is a plain function, so the object comes back through the self pointer registered
    // with it.
    static void Capture(const char *text, void *self) {
        static_cast<CapturedDebugOutput *>(self)->texts.push_back(text);
    }
};

// "XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX" in upper-case hexadecimal.
bool IsVersion4Text(const std::string &text) {
    // Length, the version character at index 14 and the variant character at index 19 are checked
    // first; a lower-case 'a' at index 19 fails, since only "89AB" is accepted.
    if (text.size() != 36 || text[14] != '4' || !std::strchr("89AB", text[19]))
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes at indices 8, 13, 18 and 23 give groups of 8-4-4-4-12; every other position must
        // be an upper-case hex digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::strchr("0123456789ABCDEF", text[i]))
            return false;
    }
    return true;
}

// 40 bytes hold the 36 characters plus a terminator; a failed conversion is recorded as a
// non-fatal failure and the test goes on.
std::string GuidText(const YAR_GUID_T &guid) {
    char buf[40];
    EXPECT_EQ(YAR_GUIDToString(&guid, buf, sizeof buf), 0);
    return buf;
}

}  // namespace

TEST(Guid, RandomVersion4InTheUpperCaseTextFormAndUnique) {
    std::set<std::string> seen;
    // Every text goes into one set, so a single repeat among the 100000 fails the test.
    for (int i = 0; i < 100000; ++i) {
        YAR_GUID_T guid;
        ASSERT_EQ(YAR_CreateGUID(&guid), 0);
        std::string text = GuidText(guid);
        ASSERT_TRUE(IsVersion4Text(text)) << text;
        ASSERT_TRUE(seen.insert(text).second) << "duplicate " << text;
    }
    EXPECT_EQ(YAR_CreateGUID(nullptr), -1);
}

TEST(Guid, TextPrintsTheFieldsAsHostIntegersBoundedByTheLength) {
    // Data1 prints as 8 hex digits, Data2 and Data3 as 4 each, then the 8 bytes in order, as the
    // expected text shows.
    const YAR_GUID_T guid = {0x0123ABCD, 0x45EF, 0x6789, {0xFE, 0xDC, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
    const std::string expected = "0123ABCD-45EF-6789-FEDC-0123456789AB";
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    // With 35 bytes the text cannot fit, so the call fails and writes nothing: buf[0] keeps its
    // '#' fill.
    EXPECT_EQ(YAR_GUIDToString(&guid, buf, 35), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(YAR_GUIDToString(&guid, buf, 36), 0);
    EXPECT_EQ(std::string(buf, 37), expected + "#");  // exactly 36: no room for a terminator
    // 37 bytes leave room for the terminator, so the buffer reads as a C string.
    EXPECT_EQ(YAR_GUIDToString(&guid, buf, 37), 0);
    EXPECT_STREQ(buf, expected.c_str());
    EXPECT_EQ(YAR_GUIDToString(nullptr, buf, 40), -1);
}

TEST(DebugOutput, AppendsANewlineAndRefusesTooLongTexts) {
    CapturedDebugOutput out;
    YAR_OutputDebug("value[%d] %s", 7, "ok");
    // 5118 characters plus the appended newline are accepted; one more character makes the call
    // emit the error text, which has no newline, in place of the input.
    const std::string fits(5118, 'f');
    YAR_OutputDebug("%s", fits.c_str());
    YAR_OutputDebug("%s%s", fits.c_str(), "!");
    ASSERT_EQ(out.texts.size(), 3u);
    EXPECT_EQ(out.texts[0], "value[7] ok\n");
    EXPECT_EQ(out.texts[1], fits + "\n");
    EXPECT_EQ(out.texts[2], "YAR_OutputDebug error,input parameter is too long!!!");
}

TEST(SystemUtilities, SleepsAtLeastTheAskedTime) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    YAR_Sleep(30);
    auto slept = Clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(30));
    // The upper bound only catches a hang, so scheduler delays do not make the test flaky.
    EXPECT_LT(slept, std::chrono::seconds(5));
    start = Clock::now();
    // 20000 is taken as microseconds here, so at least 20 ms must pass.
    YAR_USleep(20000);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST(SystemUtilities, RandomValuesVaryAndCoverAllBits) {
    uint32_t orBits = 0, andBits = ~0u;
    std::set<uint32_t> values;
    for (int i = 0; i < 1000; ++i) {
        uint32_t v = YAR_Rand();
        orBits |= v;
        andBits &= v;
        values.insert(v);
    }
    // The OR must set all 32 bits and the AND clear all of them, so no bit is stuck at 0 or 1;
    // more than 990 distinct values out of 1000 allows a few repeats.
    EXPECT_EQ(orBits, ~0u);
    EXPECT_EQ(andBits, 0u);
    EXPECT_GT(values.size(), 990u);
}

TEST(SystemUtilities, ProcessorCountFollowsTheAffinityMask) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The count is compared with the process's affinity mask, so a restricted mask must lower it.
    EXPECT_EQ(YAR_GetCPUNumber(), CPU_COUNT(&set));
    char bytes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Only bytes 2 to 5 may be cleared; the 1s on both sides show no byte past the range was
    // touched.
    YAR_ZeroMemory(bytes + 2, 4);
    EXPECT_EQ(std::string(bytes, 8), std::string("\1\1\0\0\0\0\1\1", 8));
}

TEST(Statistics, ProcessorTimesUseTheSizeProtocol) {
    uint32_t size = 0;
    // A null buffer fails but still reports the size needed, which the next step checks against
    // /proc/stat.
    EXPECT_EQ(YAR_GetProcessorTimes(nullptr, &size), -1);
    std::ifstream stat("/proc/stat");
    int cpus = 0;
    for (std::string line; std::getline(stat, line);)
        cpus += line.size() > 3 && line.compare(0, 3, "cpu") == 0 && isdigit(line[3]);
    ASSERT_EQ(size, cpus * sizeof(YAR_PROCESSOR_TIME_T));

    std::vector<YAR_PROCESSOR_TIME_T> times(cpus);
    // One byte short must fail and set the size to the amount needed.
    uint32_t small = size - 1;
    EXPECT_EQ(YAR_GetProcessorTimes(times.data(), &small), -1);
    EXPECT_EQ(small, size);
    ASSERT_EQ(YAR_GetProcessorTimes(times.data(), &size), 0);
    uint64_t busy = 0;
    for (const YAR_PROCESSOR_TIME_T &t : times) {
        // Kernel time must cover idle, DPC and interrupt time, and the 16 reserved bytes must be
        // zero.
        EXPECT_GE(t.u64KernelTime, t.u64IdleTime + t.u64DpcTime + t.u64InterruptTime);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.byRes), 16), std::string(16, '\0'));
        busy += t.u64UserTime + t.u64KernelTime;
    }
    EXPECT_GT(busy, 0u);
    EXPECT_EQ(YAR_GetProcessorTimes(times.data(), nullptr), -1);
}

TEST(Statistics, MemoryStatusMatchesTheKernel) {
    YAR_MEMORY_STATUS_T status;
    ASSERT_EQ(YAR_GetMemoryStatus(&status), 0);
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    // sysinfo counts in mem_unit units; the product is bytes, compared within 4096 bytes.
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    // meminfo rounds to kB.
    EXPECT_NEAR(static_cast<double>(status.u64TotalPhys), static_cast<double>(total), 4096.0);
    EXPECT_LE(status.u64AvailPhys, status.u64TotalPhys);
    // The page-file total must be at least the physical total.
    EXPECT_GE(status.u64TotalPageFile, status.u64TotalPhys);
    EXPECT_LE(status.u64AvailPageFile, status.u64TotalPageFile);
    EXPECT_GT(status.u64AvailVirtual, 0u);
    EXPECT_LT(status.u64AvailVirtual, status.u64TotalVirtual);
    EXPECT_EQ(YAR_GetMemoryStatus(nullptr), -1);
}

TEST(Statistics, LoopbackCountersGrowWithLoopbackTraffic) {
    YAR_IF_STATS2_T before{}, after{};
    // Both structs are queried by interface index; if_nametoindex gives 0 when "lo" does not
    // exist.
    before.dwIndex = after.dwIndex = if_nametoindex("lo");
    ASSERT_NE(before.dwIndex, 0u);
    ASSERT_EQ(YAR_GetIfStats2(&before), 0);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard; nobody needs to listen
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char payload[1000] = {};
    for (int i = 0; i < 20; ++i)
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);

    ASSERT_EQ(YAR_GetIfStats2(&after), 0);
    EXPECT_GE(after.u64OutPackets, before.u64OutPackets + 20);
    // 20 sends of 1000 payload bytes add at least 20000 octets; headers only add more.
    EXPECT_GE(after.u64OutOctets, before.u64OutOctets + 20 * 1000);
    EXPECT_GE(after.u64InPackets, before.u64InPackets + 20);
    EXPECT_EQ(after.u64Speed, 0u);  // the loopback device has no link speed

    YAR_IF_STATS_T narrow{};
    narrow.dwIndex = before.dwIndex;
    ASSERT_EQ(YAR_GetIfStats(&narrow), 0);
    // narrow is read after after, so its 32-bit count is compared with the low 32 bits of the
    // earlier 64-bit one.
    EXPECT_GE(narrow.dwOutPackets, static_cast<uint32_t>(after.u64OutPackets));

    YAR_IF_STATS_T missing{};
    // An index that no interface has must make the call fail.
    missing.dwIndex = 0x7FFFFFF0;
    EXPECT_EQ(YAR_GetIfStats(&missing), -1);
    EXPECT_EQ(YAR_GetIfStats2(nullptr), -1);
}

TEST(CodePage, ConversionsKeepUtf8Text) {
    // Without the test locales, multi-byte UTF-8 passes through unchanged, and null gives an empty
    // string.
    EXPECT_EQ(YAR_AnsiToUtf8("gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(YAR_Utf8ToAnsi("abc"), "abc");
    EXPECT_EQ(YAR_AnsiToUtf8(nullptr), "");
}

// glibc's newlocale keeps the search path it builds from LOCPATH, which only these tests set.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    // Leak reports whose stack passes through __argz_add_sep are not reported.
    return "leak:__argz_add_sep\n";
}

namespace {

// Sets or clears environment variables for the life of the object.
class ScopedEnv {
public:
    // The previous value, or its absence, is saved before the change; a null value unsets the
    // variable. Only the name pointer is kept, so the name must outlive the object.
    ScopedEnv(const char *name, const char *value) : m_name(name) {
        if (const char *was = std::getenv(name))
            m_was = was;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_was)
            setenv(m_name, m_was->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    std::optional<std::string> m_was;
};

// Chinese locales in the national code sets, made for the tests under a private LOCPATH.
class CodePageLocales : public ::testing::Test {
protected:
    // Runs once for the suite; an mkdtemp failure leaves s_dir empty, and a localedef failure
    // records its reason, so SetUp can skip every test.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/yar-locales-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        s_dir = pattern;
        for (const char *charmap : {"GB18030", "GBK"}) {
            const std::string locale = s_dir + "/zh_CN." + charmap;
            // With --no-archive, localedef writes a locale directory under s_dir instead of the
            // system archive, so LOCPATH can find it.
            if (zeva::test::Run({"localedef", "--no-archive", "-i", "zh_CN", "-f", charmap, locale}).status != 0) {
                s_failure = "localedef cannot make zh_CN." + std::string(charmap) +
                            " (Debian's locales package is needed)";
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        // Removes the scratch directory, even when only part of the locales were built.
        if (!s_dir.empty())
            std::filesystem::remove_all(s_dir);
    }
    void SetUp() override {
        if (s_dir.empty() || !s_failure.empty())
            GTEST_SKIP() << (s_failure.empty() ? "no scratch directory" : s_failure);
    }

    static std::string s_dir;
    static std::string s_failure;
};

std::string CodePageLocales::s_dir;
std::string CodePageLocales::s_failure;

const char kNiHao[] = "\xe4\xbd\xa0\xe5\xa5\xbd";    // 你好 in UTF-8
const char kNiHaoGb[] = "\xc4\xe3\xba\xc3";            // the same in GB2312, GBK and GB18030
const char kGrinning[] = "\xf0\x9f\x98\x80";           // U+1F600, in GB18030 only
const char kReplacement[] = "\xef\xbf\xbd";             // U+FFFD

}  // namespace

TEST_F(CodePageLocales, TheUsersCodeSetIsConvertedAndTheHostsLocaleLeftAlone) {
    enum Direction { kToUtf8, kToAnsi };
    struct Case {
        const char *what;
        const char *lcAll, *lcCtype, *lang;
        Direction direction;
        std::string in, out;
    };
    const std::string gr = "gr\xc3\xbc\xc3\x9f";
    // LC_ALL wins over LANG, and LC_CTYPE applies when LC_ALL is unset. "C" and "C.UTF-8" copy
    // bytes unchanged, even invalid ones; UTF-8 the code set cannot hold becomes '?'. Bytes the
    // code set cannot decode become U+FFFD, and a locale that is not installed behaves as C.
    const Case cases[] = {
        {"GB18030 into UTF-8", "zh_CN.GB18030", nullptr, nullptr, kToUtf8, kNiHaoGb, kNiHao},
        {"UTF-8 into GB18030", "zh_CN.GB18030", nullptr, nullptr, kToAnsi, kNiHao, kNiHaoGb},
        {"four-byte GB18030", "zh_CN.GB18030", nullptr, nullptr, kToAnsi, kGrinning, "\x94\x39\xfc\x36"},
        {"four-byte GB18030 back", "zh_CN.GB18030", nullptr, nullptr, kToUtf8, "\x94\x39\xfc\x36", kGrinning},
        {"a byte GB18030 lacks", "zh_CN.GB18030", nullptr, nullptr, kToUtf8, "a\xff" "b",
         "a" + std::string(kReplacement) + "b"},
        {"a cut GB18030 character", "zh_CN.GB18030", nullptr, nullptr, kToUtf8, "a\xc4",
         "a" + std::string(kReplacement)},
        {"bad UTF-8 into the code page", "zh_CN.GB18030", nullptr, nullptr, kToAnsi, "a\xc3(b", "a?(b"},
        {"a character GBK lacks", "zh_CN.GBK", nullptr, nullptr, kToAnsi, "a" + std::string(kGrinning) + "b",
         "a?b"},
        {"LC_CTYPE without LC_ALL", nullptr, "zh_CN.GB18030", "C.UTF-8", kToUtf8, kNiHaoGb, kNiHao},
        {"LANG alone", nullptr, nullptr, "zh_CN.GB18030", kToAnsi, kNiHao, kNiHaoGb},
        {"LC_ALL over LANG", "C.UTF-8", nullptr, "zh_CN.GB18030", kToUtf8, kNiHaoGb, kNiHaoGb},
        {"C.UTF-8 copies", "C.UTF-8", nullptr, nullptr, kToAnsi, gr, gr},
        {"C.UTF-8 copies even bad UTF-8", "C.UTF-8", nullptr, nullptr, kToUtf8, "a\xff", "a\xff"},
        {"C copies", "C", nullptr, nullptr, kToUtf8, gr, gr},
        {"C copies back", "C", nullptr, nullptr, kToAnsi, gr, gr},
        {"a locale not installed is C", "xx_XX.GB18030", nullptr, nullptr, kToUtf8, kNiHaoGb, kNiHaoGb},
    };
    // Saved so the end of the test can show the conversions left the process locale unchanged.
    const std::string hostLocale = std::setlocale(LC_ALL, nullptr);
    ScopedEnv path("LOCPATH", s_dir.c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A null value unsets its variable, so each case sees only its own three settings; all
        // three are restored at the end of each pass.
        ScopedEnv all("LC_ALL", c.lcAll), ctype("LC_CTYPE", c.lcCtype), lang("LANG", c.lang);
        const std::string got =
            c.direction == kToUtf8 ? YAR_AnsiToUtf8(c.in.c_str()) : YAR_Utf8ToAnsi(c.in.c_str());
        EXPECT_EQ(got, c.out);
    }
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), hostLocale);
    // Null input gives an empty string in both directions, even under a converting locale.
    ScopedEnv all("LC_ALL", "zh_CN.GB18030");
    EXPECT_EQ(YAR_AnsiToUtf8(nullptr), "");
    EXPECT_EQ(YAR_Utf8ToAnsi(nullptr), "");
}
