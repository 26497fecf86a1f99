// The library's own folder, where it reads ZEVASDK.xml and first looks for the libraries it loads
// by name, is the folder it was loaded from, whatever the working directory of a root host does
// later; when that folder cannot be had, no configuration file is read. The host loads
// lib/libZEVA.so by that relative name, then moves into a folder a local user prepared. A folder
// whose name holds a newline is taken as it is, never as the twin a user may make of the name
// /proc/self/maps shows for it ("\012" in place of the newline). The folder of a library deleted
// while loaded is taken only where it still holds that library, reached without a link, in a folder
// only root can change, or where only root can have changed it, as after an upgrade in place; never
// the folder another user made anew under its name or linked it to, whatever link of the library
// that folder holds.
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
    ASSERT_EQ(0, zeva::test::Run({"cp", ZEVA_LIB_PATH, ours / "lib/libZEVA.so"}).status);
    WriteFile(ours / "lib/ZEVASDK.xml", Config(ours / "own-log/"));
    const std::string planted = ReadFile(PLANTED_LIB);
    ASSERT_FALSE(planted.empty());

    // The newline folder and its twin, as a user of a shared folder may make it.
    const std::pair<const char *, std::string> twinConfig{"x\\012lib/ZEVASDK.xml", Config("%splanted-log/")},
        twinLibrary{"x\\012lib/libz.so.1", planted};
    // The user's lib folder, which held the library when it was loaded, removed and made anew by
    // another user in the shared sticky folder, with what they planted there. Root lays it all out,
    // owned as the user would own it, while the folder is still 0700 with no process of another
    // user inside, and shares the folder last: once others may write there, a link put between
    // two of root's steps would turn them on a folder of root's.
    const std::vector<std::pair<const char *, std::string>> planting{
        {"staged/ZEVASDK.xml", Config("%splanted-log/")},
        {"staged/libpcap.so.0.8", planted},
        {"staged/libz.so.1", planted}};
    const std::string shared = " && chmod 1777 %s";
    const std::string makeAnew = "rm -r %slib && mv %sstaged %slib && chown -R 65534:65534 %slib" + shared;
    // The same, where the user's folder holds another link of the library (root makes it for them,
    // as links to another's file are refused to users here) under its name or under the name the
    // kernel gives the deleted one, or where the user puts a link to a folder of root's holding one.
    const std::string linkIn = "chown -R 65534:65534 %sstaged && ln %slib/libZEVA.so %sstaged/";
    const std::string moveIn = " && rm -r %slib && mv %sstaged %slib" + shared;
    const std::string linkAnew = linkIn + "libZEVA.so" + moveIn,
                      linkAnewAsDeleted = linkIn + "libZEVA.so\\ \\(deleted\\)" + moveIn;
    const std::string pointAtRoots = "mkdir -m 755 %sroots && ln %slib/libZEVA.so %sroots/ && "
                                     "mv %sstaged/ZEVASDK.xml %sroots/ && rm -r %slib %sstaged && "
                                     "ln -s roots %slib && chown -h 65534:65534 %slib" + shared;
    // Our library replaced by a new file of the same name, as an upgrade does.
    const char *upgrade = "cp %olib/libZEVA.so %olib/libZEVA.so.new && mv %olib/libZEVA.so.new %olib/libZEVA.so";
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, std::string>> files;  // the user's, "%s" the folder
        const char *libraryIn;  // a folder of the user's that holds the library; null: ours/lib
        const char *mode;       // what the host takes from itself
        bool ownConfigRead;
        const char *libraryName = "libZEVA.so";  // its name in the user's folder
        const char *then = "";                   // run by the host once the library is loaded; "%o" ours
        bool oursAtMnt = false;  // ours seen at /mnt, where only root can change any folder above it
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
        {"a deleted library whose folder another user made anew", planting, "lib", "", false, "libZEVA.so",
         makeAnew.c_str()},
        {"the same where the mapping's link cannot be read", planting, "lib", "deny-readlink", false, "libZEVA.so",
         makeAnew.c_str()},
        {"a deleted library whose folder another user made anew with another link of it", planting, "lib", "", false,
         "libZEVA.so", linkAnew.c_str()},
        {"the same where the mapping's link cannot be read", planting, "lib", "deny-readlink", false, "libZEVA.so",
         linkAnew.c_str()},
        {"the same with the link named as the kernel names the deleted library", planting, "lib", "", false,
         "libZEVA.so", linkAnewAsDeleted.c_str()},
        {"a link in place of the deleted library's folder to a folder of root's holding it", planting, "lib", "",
         false, "libZEVA.so", pointAtRoots.c_str()},
        {"a library replaced in place where only root can change its folders", {}, nullptr, "", true, "libZEVA.so",
         upgrade, true},
        {"the same where the mapping's link cannot be read", {}, nullptr, "deny-readlink", true, "libZEVA.so",
         upgrade, true},
        {"a deleted library linked anew under its name", {}, "lib", "", true, "libZEVA.so",
         "ln %slib/libZEVA.so %skeep && rm %slib/libZEVA.so && ln %skeep %slib/libZEVA.so"},
        {"a library whose own name ends as a deleted one's", {{"ZEVASDK.xml", Config("%splanted-log/")}}, "lib", "",
         true, "libZEVA.so (deleted)"},
        {"the same where the mapping's link cannot be read", {{"ZEVASDK.xml", Config("%splanted-log/")}}, "lib",
         "deny-readlink", true, "libZEVA.so (deleted)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir user;
        auto fill = [&](std::string text) {
            for (const auto &[mark, folder] : {std::pair{"%s", user.Path()}, std::pair{"%o", ours.Path()}})
                for (size_t at; (at = text.find(mark)) != std::string::npos;)
                    text.replace(at, 2, folder);
            return text;
        };
        std::string from = c.oursAtMnt ? "/mnt" : ours.Path(), library = "lib/libZEVA.so";
        if (c.libraryIn) {
            from = user.Path();
            library = std::string(c.libraryIn) + "/" + c.libraryName;
            ASSERT_EQ(0, mkdir((user / c.libraryIn).c_str(), 0700));
            ASSERT_EQ(0, zeva::test::Run({"cp", ZEVA_LIB_PATH, user / library}).status);
            WriteFile(user / c.libraryIn + "/ZEVASDK.xml", Config(ours / "own-log/"));
        }
        for (const auto &file : c.files) {
            const std::string path = user / file.first;
            mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
            WriteFile(path, fill(file.second));
        }
        zeva::test::Run({"rm", "-rf", ours / "own-log"});
        // The mount stays in the host's namespace: the exec there does not pass it back.
        const std::string mount = c.oursAtMnt ? "mount --bind " + ShellQuote(ours.Path()) + " /mnt && " : "";
        zeva::test::CmdResult r = lab.Exec(host, mount + ShellQuote(MODULE_FOLDER_HOST) + " " + ShellQuote(from) + " " +
                                                     ShellQuote(library) + " " + ShellQuote(user.Path()) + " " +
                                                     ShellQuote(c.mode) + " " + ShellQuote(fill(c.then)));
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("started 1")) << r.out;
        EXPECT_FALSE(FileExists(user / "planted-ran")) << "the user's library ran";
        EXPECT_FALSE(FileExists(user / "planted-log")) << "the user's configuration was read";
        EXPECT_EQ(c.ownConfigRead, FileExists(ours / "own-log"));
    }
}

}  // namespace
