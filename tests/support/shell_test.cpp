#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/shell.h"

using zeva::test::ShellQuote;
using zeva::test::Sh;

namespace {

// Names a folder or file may have that a shell would split, expand or end a quote at.
const char *const kHostileNames[] = {
    "with space", "it's", "''", "$HOME", "${X:-y}", "$(id)", "`id`", "back\\slash", "new\nline",
    "tab\there", "\"dq\"", "a;b&c|d", "<in>out", "*", "?", "~", "#x", "-n", "!x", "",
};

}  // namespace

// A quoted word reaches the program as the very text, on its own and in a path, and the file it
// names is the file the test made.
TEST(ShellQuote, HostileNamesRoundTripThroughTheShell) {
    const testsupport::ScratchDir dir;
    for (const std::string name : kHostileNames) {
        zeva::test::CmdResult r = Sh("printf '%s|' " + ShellQuote(name) + " " + ShellQuote(name));
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, name + "|" + name + "|") << name;
        if (name.empty())
            continue;
        const std::string path = dir / ("x" + name);
        ASSERT_EQ(Sh("printf %s " + ShellQuote(name) + " > " + ShellQuote(path)).status, 0) << name;
        EXPECT_EQ(Sh("cat " + ShellQuote(path)).out, name) << name;
        EXPECT_EQ(Sh("rm " + ShellQuote(path)).status, 0) << name;
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0) << name;
    }
}

// An argument vector goes to the program untouched, no shell in between; a program that is not
// there, or one that a signal ends, gives no exit status.
TEST(ShellFree, ArgumentsGoAsTheyAreAndTheOutcomeIsReported) {
    for (const std::string name : kHostileNames) {
        zeva::test::CmdResult r = zeva::test::Run({"printf", "%s|", name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, name + "|") << name;
    }
    zeva::test::CmdResult r = zeva::test::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\nerr\n");
    EXPECT_EQ(zeva::test::Run({"/nonexistent/tool"}).status, -1);
    EXPECT_EQ(zeva::test::Run({"/bin/sh", "-c", "kill -9 $$"}).status, -1);
}
