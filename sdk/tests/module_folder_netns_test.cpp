// The library's own folder, where it reads ZEVASDK.xml and first looks for the libraries it loads
// by name, is the folder it was loaded from, whatever the working directory of a root host does
// later; when that folder cannot be had, no configuration file is read. The host loads
// lib/libZEVA.so by that relative name, then moves into a folder a local user prepared.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk_netns_util.h"

using namespace sdktest;

namespace {

std::string Config(const std::string &logDir) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZEVASDK><logDirectory>" + logDir +
           "</logDirectory><multicast>false</multicast><checkIP>false</checkIP></ZEVASDK>";
}

TEST(ModuleFolder, IsTheFolderTheLibraryWasLoadedFrom) {
    ZEVA_NETNS_LAB(lab);
    std::string host, peer;
    AddHostAndPeer(lab, host, peer);
    ScratchDir ours;
    ASSERT_EQ(0, mkdir((ours / "lib").c_str(), 0700));
    ASSERT_EQ(0, zeva::test::Sh(std::string("cp ") + ZEVA_LIB_PATH + " " + (ours / "lib/libZEVA.so")).status);
    WriteFile(ours / "lib/ZEVASDK.xml", Config(ours / "own-log/"));
    const std::string planted = ReadFile(PLANTED_LIB);
    ASSERT_FALSE(planted.empty());

    struct Case {
        const char *what;
        std::vector<std::pair<const char *, std::string>> files;  // the user's, "%s" the folder
        bool hideProc;
        bool ownConfigRead;
    };
    const Case cases[] = {
        {"a library beside a file named as ours", {{"lib/libZEVA.so", "x"}, {"lib/libz.so.1", planted}}, false, true},
        {"a configuration beside a file named as ours",
         {{"lib/libZEVA.so", "x"}, {"lib/ZEVASDK.xml", Config("%splanted-log/")}},
         false, true},
        {"a configuration in a folder without the library", {{"ZEVASDK.xml", Config("%splanted-log/")}}, false, true},
        {"no folder of our own to be had", {{"ZEVASDK.xml", Config("%splanted-log/")}}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir user;
        ASSERT_EQ(0, mkdir((user / "lib").c_str(), 0700));
        for (const auto &file : c.files) {
            std::string text = file.second;
            for (size_t at; (at = text.find("%s")) != std::string::npos;)
                text.replace(at, 2, user.Path());
            WriteFile(user / file.first, text);
        }
        zeva::test::Sh("rm -rf " + (ours / "own-log"));
        zeva::test::CmdResult r = lab.Exec(host, std::string(MODULE_FOLDER_HOST) + " " + ours.Path() +
                                                     " lib/libZEVA.so " + user.Path() + (c.hideProc ? " hide-proc" : ""));
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("started 1")) << r.out;
        EXPECT_FALSE(FileExists(user / "planted-ran")) << "the user's library ran";
        EXPECT_FALSE(FileExists(user / "planted-log")) << "the user's configuration was read";
        EXPECT_EQ(c.ownConfigRead, FileExists(ours / "own-log"));
    }
}

}  // namespace
