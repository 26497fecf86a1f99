// The library's own folder, where it reads ZEVASDK.xml and first looks for the libraries it loads
// by name, is the folder it was loaded from, whatever the working directory of a root host does
// later; when that folder cannot be had, no configuration file is read. The host loads
// lib/libZEVA.so by that relative name, then moves into a folder a local user prepared. A folder
// whose name holds a newline is taken as it is, never as the twin a user may make of the name
// /proc/self/maps shows for it ("\012" in place of the newline).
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

    // The newline folder and its twin, as a user of a shared folder may make it.
    const std::pair<const char *, std::string> twinConfig{"x\\012lib/ZEVASDK.xml", Config("%splanted-log/")},
        twinLibrary{"x\\012lib/libz.so.1", planted};
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, std::string>> files;  // the user's, "%s" the folder
        const char *libraryIn;  // a folder of the user's that holds the library; null: ours/lib
        const char *mode;       // what the host takes from itself
        bool ownConfigRead;
    };
    const Case cases[] = {
        {"a library beside a file named as ours",
         {{"lib/libZEVA.so", "x"}, {"lib/libz.so.1", planted}}, nullptr, "", true},
        {"a configuration beside a file named as ours",
         {{"lib/libZEVA.so", "x"}, {"lib/ZEVASDK.xml", Config("%splanted-log/")}}, nullptr, "", true},
        {"a configuration in a folder without the library", {{"ZEVASDK.xml", Config("%splanted-log/")}}, nullptr, "",
         true},
        {"no folder of our own to be had", {{"ZEVASDK.xml", Config("%splanted-log/")}}, nullptr, "hide-proc", false},
        {"a twin of a folder whose name holds a newline", {twinConfig, twinLibrary}, "x\nlib", "", true},
        {"the same where the mapping's link cannot be read", {twinConfig, twinLibrary}, "x\nlib", "deny-readlink",
         false},
        {"a plain folder where the mapping's link cannot be read", {{"ZEVASDK.xml", Config("%splanted-log/")}},
         nullptr, "deny-readlink", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir user;
        std::string from = ours.Path(), library = "lib/libZEVA.so";
        if (c.libraryIn) {
            from = user.Path();
            library = std::string(c.libraryIn) + "/libZEVA.so";
            ASSERT_EQ(0, mkdir((user / c.libraryIn).c_str(), 0700));
            ASSERT_EQ(0, zeva::test::Sh(std::string("cp ") + ZEVA_LIB_PATH + " '" + (user / library) + "'").status);
            WriteFile(user / c.libraryIn + "/ZEVASDK.xml", Config(ours / "own-log/"));
        }
        for (const auto &file : c.files) {
            std::string text = file.second;
            for (size_t at; (at = text.find("%s")) != std::string::npos;)
                text.replace(at, 2, user.Path());
            const std::string path = user / file.first;
            mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
            WriteFile(path, text);
        }
        zeva::test::Sh("rm -rf " + (ours / "own-log"));
        zeva::test::CmdResult r = lab.Exec(host, std::string(MODULE_FOLDER_HOST) + " " + from + " '" + library +
                                                     "' " + user.Path() + " " + c.mode);
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("started 1")) << r.out;
        EXPECT_FALSE(FileExists(user / "planted-ran")) << "the user's library ran";
        EXPECT_FALSE(FileExists(user / "planted-log")) << "the user's configuration was read";
        EXPECT_EQ(c.ownConfigRead, FileExists(ours / "own-log"));
    }
}

}  // namespace
