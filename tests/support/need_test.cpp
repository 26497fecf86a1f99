// ZEVA_NEED in a test program: an unmet need skips the test with need.sh's reason, or fails it where
// every need must be met; a met one lets it go on. ZEVA_NEED_DESCRIPTORS raises the limit itself.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/need.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

// Set in the environment of the copy of the test that asks the need.
constexpr char kAsking[] = "NEED_TEST_ASKING";

std::string Self() {
    char exe[PATH_MAX] = {};
    return readlink("/proc/self/exe", exe, sizeof exe - 1) > 0 ? exe : "";
}

TEST(Need, AnUnmetNeedSkipsWithItsReasonOrFailsWhereEveryNeedMustBeMet) {
    if (getenv(kAsking)) {
        ZEVA_NEED("netns");
        std::puts("went on");
        return;
    }
    // An ip that refuses, or serves, first on the PATH of the copy.
    const testsupport::ScratchDir dir;
    struct Case {
        const char *what;
        int ipStatus;
        const char *required;
        const char *outcome;
    };
    const Case cases[] = {
        {"unmet", 1, "", "[  SKIPPED ] Need."},
        {"unmet where every need must be met", 1, "ZEVA_TEST_REQUIRE_ALL=1", "[  FAILED  ] Need."},
        {"met", 0, "ZEVA_TEST_REQUIRE_ALL=1", "went on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "ip") << "#!/bin/sh\necho 'ip: refused by the test' >&2\nexit " << c.ipStatus << "\n";
        ASSERT_EQ(chmod((dir / "ip").c_str(), 0700), 0);
        std::vector<std::string> argv{"env", "-u", "ZEVA_TEST_REQUIRE_ALL", std::string(kAsking) + "=1",
                                      "PATH=" + dir.Path() + ":" + getenv("PATH")};
        if (*c.required)
            argv.push_back(c.required);
        argv.insert(argv.end(), {Self(), "--gtest_filter=Need.AnUnmetNeedSkips*", "--gtest_color=no"});
        const zeva::test::CmdResult r = zeva::test::Run(argv);
        const std::string shown = zeva::test::ChildOutput(r.out);
        EXPECT_NE(r.out.find(c.outcome), std::string::npos) << shown;
        const char *line = "cannot make a network namespace and configure its links: ip: refused by the test";
        EXPECT_EQ(r.out.find(line) == std::string::npos, c.ipStatus == 0) << shown;
        EXPECT_EQ(r.status, *c.required && c.ipStatus != 0 ? 1 : 0) << shown;
    }
}

// A step the test tried itself and found refused goes the way of an unmet need.
TEST(Need, ARefusedStepSkipsOrFailsAsAnUnmetNeed) {
    if (getenv(kAsking)) {
        ZEVA_NEED_REFUSED("pass the cap", std::string("setsockopt: ") + "Operation not permitted");
        std::puts("went on");
        return;
    }
    for (const char *required : {"ZEVA_TEST_REQUIRE_ALL=0", "ZEVA_TEST_REQUIRE_ALL=1"}) {
        SCOPED_TRACE(required);
        const zeva::test::CmdResult r = zeva::test::Run({"env", std::string(kAsking) + "=1", required, Self(),
                                                         "--gtest_filter=Need.ARefused*", "--gtest_color=no"});
        const bool fails = required[sizeof "ZEVA_TEST_REQUIRE_ALL=" - 1] == '1';
        const std::string shown = zeva::test::ChildOutput(r.out);
        EXPECT_NE(r.out.find(fails ? "[  FAILED  ] Need." : "[  SKIPPED ] Need."), std::string::npos) << shown;
        EXPECT_NE(r.out.find("cannot pass the cap: setsockopt: Operation not permitted"), std::string::npos) << shown;
        EXPECT_EQ(r.out.find("went on"), std::string::npos) << shown;
        EXPECT_EQ(r.status, fails ? 1 : 0) << shown;
    }
}

TEST(Need, DescriptorsRaiseTheLimitAsFarAsNeeded) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_GT(wanted, 64u);
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ZEVA_NEED_DESCRIPTORS(wanted);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, wanted);
}

}  // namespace
