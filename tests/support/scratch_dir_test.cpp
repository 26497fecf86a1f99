#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/need.h"
#include "support/scratch_dir.h"
#include "support/shell.h"

namespace {

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Each folder is new, in the base asked for, and open to its owner alone.
TEST(ScratchDir, IsANewFolderForItsOwnerOnly) {
    const testsupport::ScratchDir base;
    const testsupport::ScratchDir a(base.Path()), b(base.Path());
    EXPECT_NE(a.Path(), b.Path());
    for (const testsupport::ScratchDir *dir : {&a, &b}) {
        EXPECT_EQ(dir->Path().rfind(base.Path() + "/", 0), 0u) << dir->Path();
        struct stat st;
        ASSERT_EQ(lstat(dir->Path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_THROW(testsupport::ScratchDir(base / "missing"), std::runtime_error);
}

// What the folder holds goes with it, links as links: what they point to outside stays.
TEST(ScratchDir, GoesWithAllItHoldsAndNothingElse) {
    const testsupport::ScratchDir outside;
    std::ofstream(outside / "kept") << "kept";
    ASSERT_EQ(mkdir((outside / "kept-folder").c_str(), 0700), 0);
    std::ofstream(outside / "kept-folder/file") << "kept";
    std::string path;
    {
        const testsupport::ScratchDir dir;
        path = dir.Path();
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
        std::ofstream(dir / "sub/file") << "scratch";
        ASSERT_EQ(symlink((outside / "kept").c_str(), (dir / "file-link").c_str()), 0);
        ASSERT_EQ(symlink((outside / "kept-folder").c_str(), (dir / "sub/folder-link").c_str()), 0);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(outside / "kept"));
    EXPECT_TRUE(Exists(outside / "kept-folder/file"));
}

namespace {

// Runs `fn` in a child process and answers what it answered.
std::string InChild(const std::function<std::string()> &fn) {
    int answer[2];
    if (pipe(answer) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no child";
    if (child == 0) {
        close(answer[0]);
        const std::string text = fn();
        _exit(write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(answer[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(answer[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(answer[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "the child failed\n";
    return text;
}

const uid_t kNobody = 65534;

bool Become(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// A mount namespace of the child's own, its mounts private.
bool OwnMounts() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// And a file system of its own on `base`: what a case leaves there, in folders given to other users
// too, goes with the child, so nobody has to clear it.
bool OwnFileSystemOn(const std::string &base) {
    return OwnMounts() && mount("scratch", base.c_str(), "tmpfs", 0, "mode=700") == 0;
}

// The names in the folder open in `fd` (an O_PATH descriptor will do), as `uid` lists them, sorted
// and each followed by a space.
std::string NamesAs(uid_t uid, int fd) {
    return InChild([&]() -> std::string {
        if (!Become(uid))
            return "cannot become the user";
        DIR *dir = fdopendir(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return "cannot list the folder";
        std::vector<std::string> names;
        while (const dirent *entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string &name : names)
            text += name + " ";
        return text;
    });
}

// Gives the paths, each listed after the folder that holds it, to `uid`, from the last to the
// first: a folder goes to its user only once root has nothing more to do inside it.
bool GiveAway(const std::vector<std::string> &paths, uid_t uid) {
    for (auto path = paths.rbegin(); path != paths.rend(); ++path)
        if (chown(path->c_str(), uid, uid) != 0)
            return false;
    return true;
}

// In a mount namespace of its own, so the mounts go with the child: a scratch folder holding a
// tmpfs and a bind mount of a folder of the same file system among plain entries goes.
std::string RemoveAroundMounts(const std::string &base, const std::string &outside) {
    if (!OwnMounts())
        return "no mount namespace of its own";
    std::string dir, wrong;
    {
        const testsupport::ScratchDir scratch(base);
        dir = scratch.Path();
        for (const char *name : {"a", "m", "z"})
            std::ofstream(scratch / name) << "scratch";
        if (mkdir((scratch / "sub").c_str(), 0700) != 0 || mkdir((scratch / "tmpfs").c_str(), 0700) != 0 ||
            mkdir((scratch / "bind").c_str(), 0700) != 0 ||
            mount("scratch", (scratch / "tmpfs").c_str(), "tmpfs", 0, "size=64k") != 0 ||
            mount(outside.c_str(), (scratch / "bind").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "cannot make the mounts";
        std::ofstream(scratch / "sub/file") << "scratch";
        std::ofstream(scratch / "tmpfs/kept") << "kept";
    }
    for (const char *name : {"a", "m", "z", "sub"})
        if (Exists(dir + "/" + name))
            wrong += std::string(name) + " is left\n";
    if (!Exists(dir + "/tmpfs/kept"))
        wrong += "the tmpfs was emptied\n";
    if (!Exists(outside + "/kept"))
        wrong += "the bound folder was emptied\n";
    return wrong;
}

// Who the folders that a removal with no descriptor free meets belong to.
enum class Given { None, Inside, Whole };

// A failed test may leave every descriptor it may have in use, with folders inside folders in the
// scratch folder: its own, in a folder given to another user, or in a scratch folder given away
// whole.
std::string RemoveWithNoDescriptorFree(const std::string &base, Given given) {
    if (given != Given::None && !OwnFileSystemOn(base))
        return "no file system of its own";
    std::string dir;
    {
        const testsupport::ScratchDir scratch(base);
        dir = scratch.Path();
        const std::string top = given == Given::Inside ? scratch / "given" : scratch.Path();
        if ((given == Given::Inside && mkdir(top.c_str(), 0700) != 0) || mkdir((top + "/sub").c_str(), 0700) != 0 ||
            mkdir((top + "/sub/deeper").c_str(), 0700) != 0 ||
            mkdir((top + "/sub/deeper/deepest").c_str(), 0700) != 0 || mkdir((top + "/empty").c_str(), 0700) != 0)
            return "cannot make the folders";
        std::vector<std::string> paths{top, top + "/sub", top + "/sub/deeper", top + "/sub/deeper/deepest",
                                       top + "/empty"};
        for (const char *name : {"/file", "/sub/file", "/sub/deeper/file", "/sub/deeper/deepest/file", "/sub/zfile"}) {
            std::ofstream(top + name) << "scratch";
            paths.push_back(top + name);
        }
        if (given != Given::None && !GiveAway(paths, kNobody))
            return "cannot give the folders away";
        const rlimit few{16, 16};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0)
            return "cannot lower the descriptor limit";
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        if (errno != EMFILE)
            return "the descriptors did not run out";
    }
    return Exists(dir) ? "the folder is left" : "";
}

// Folders inside folders, deeper than a call for each level could go: a path that deep is longer
// than the kernel takes whole, so it is made by descriptor.
std::string RemoveDeep(const std::string &base) {
    std::string dir;
    {
        const testsupport::ScratchDir scratch(base);
        dir = scratch.Path();
        int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < 20000 && at >= 0; ++level) {
            const int inside = mkdirat(at, "d", 0700) == 0 ? openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            close(at);
            at = inside;
        }
        if (at < 0)
            return "cannot make the folders";
        const int file = openat(at, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        close(file);
        close(at);
        if (file < 0)
            return "cannot make the file";
    }
    return Exists(dir) ? "the folder is left" : "";
}

// Whether this process passes through the rights of a folder closed to it, as root does: tried on
// a folder of its own.
bool PassesThroughClosedFolders() {
    const testsupport::ScratchDir dir;
    const std::string closed = dir / "closed";
    return mkdir(closed.c_str(), 0) == 0 && faccessat(AT_FDCWD, closed.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
}

// As a user who gets no pass through a folder's rights: folders the test closed go as well, the
// scratch folder itself among them.
std::string RemoveClosed() {
    if (PassesThroughClosedFolders() && !Become(kNobody))
        return "cannot become another user";
    std::string dir;
    {
        const testsupport::ScratchDir scratch;
        dir = scratch.Path();
        for (const char *folder : {"shut", "shut/inner", "read-only", "read-only/shut", "open"})
            if (mkdir((scratch / folder).c_str(), 0700) != 0)
                return "cannot make the folders";
        for (const char *name : {"shut/file", "shut/inner/file", "read-only/file", "read-only/shut/file", "open/file"})
            std::ofstream(scratch / name) << "scratch";
        const std::pair<const char *, mode_t> closings[] = {{"shut/inner", 0}, {"shut", 0},  {"read-only/shut", 0},
                                                            {"read-only", 0555}, {"", 0500}};
        for (const auto &[folder, mode] : closings)
            if (chmod((scratch / folder).c_str(), mode) != 0)
                return "cannot close the folders";
    }
    if (!Exists(dir))
        return "";
    // Leaves nothing of this user's in /tmp whatever the removal did.
    zeva::test::Run({"chmod", "-R", "u+rwx", dir});
    zeva::test::Run({"rm", "-rf", dir});
    return "the folder is left";
}

// Root keeps its rights but loses its pass through other users' folders.
bool DropOverrides() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &head, caps) != 0)
        return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        caps[cap / 32].effective &= ~(1u << (cap % 32));
        caps[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &head, caps) == 0;
}

// A folder given to another user, with 2000 files, one of root's that others may write holding one
// of that user's, and a scratch folder given away whole go, emptied by their owners (nobody for
// root's) within `limit`: root without its pass could not have entered them.
std::string RemoveGivenAway(const std::string &base, std::chrono::milliseconds limit) {
    std::string dirs[2], wrong;
    {
        const testsupport::ScratchDir scratch(base, limit), whole(base, limit);
        dirs[0] = scratch.Path();
        dirs[1] = whole.Path();
        for (const char *folder : {"given", "given/closed", "shared", "shared/theirs"})
            if (mkdir((scratch / folder).c_str(), 0700) != 0)
                return "cannot make the folders";
        if (mkdir((whole / "inner").c_str(), 0700) != 0)
            return "cannot make the folders";
        for (const char *name : {"given/file", "given/closed/file", "shared/root-file", "shared/theirs/file"})
            std::ofstream(scratch / name) << "scratch";
        std::ofstream(whole / "inner/file") << "scratch";
        std::vector<std::string> theirs{scratch / "given",         scratch / "given/file",
                                        scratch / "given/closed",  scratch / "given/closed/file",
                                        scratch / "shared/theirs", scratch / "shared/theirs/file",
                                        whole.Path(),              whole / "inner",
                                        whole / "inner/file"};
        for (int i = 0; i < 2000; ++i) {
            theirs.push_back(scratch / ("given/many" + std::to_string(i)));
            std::ofstream(theirs.back()) << "scratch";
        }
        if (chmod((scratch / "given/closed").c_str(), 0) != 0)
            return "cannot set the rights";
        if (!GiveAway(theirs, kNobody))
            return "cannot give the folders away";
        if (chmod((scratch / "shared").c_str(), 0777) != 0)
            return "cannot set the rights";
        if (!DropOverrides())
            return "root's rights cannot be narrowed";
    }
    for (const std::string &dir : dirs)
        if (Exists(dir))
            wrong += dir + " is left\n";
    return wrong;
}


// A folder given to another user, or one of root's that others may write, holding 200 files of
// that user's with two folders of root's among them that the user may not search: the child that
// empties it passes over those and removes all the rest.
std::string PassOverWhatTheUserCannotSearch(const std::string &base, bool givenToTheUser) {
    if (!OwnFileSystemOn(base))
        return "no file system of its own";
    int kept = -1;
    {
        const testsupport::ScratchDir scratch(base);
        const std::string folder = scratch / "folder";
        if (mkdir(folder.c_str(), 0700) != 0)
            return "cannot make the folder";
        std::vector<std::string> theirs;
        if (givenToTheUser)
            theirs.push_back(folder);
        const std::pair<int, const char *> roots[] = {{50, "/listed"}, {100, "/shut"}};
        for (int i = 0; i < 200; ++i) {
            for (const auto &[at, name] : roots)
                if (i == at && (mkdir((folder + name).c_str(), 0700) != 0 ||
                                !std::ofstream(folder + name + "/file").put('r')))
                    return "cannot make root's folders";
            theirs.push_back(folder + "/file" + std::to_string(i));
            std::ofstream(theirs.back()) << "theirs";
        }
        // The user may list the one and not search it, and may do neither with the other.
        if (chmod((folder + "/listed").c_str(), 0744) != 0)
            return "cannot set the rights";
        // Held through the removal, so that the user can be asked afterwards what is left.
        kept = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (kept < 0)
            return "cannot hold the folder";
        if (!GiveAway(theirs, kNobody) || (!givenToTheUser && chmod(folder.c_str(), 0777) != 0))
            return "cannot give the folder away";
    }
    const std::string left = NamesAs(kNobody, kept);
    close(kept);
    return left == "listed shut " ? "" : "left: " + left;
}

// The child that empties a folder given away runs as that folder's user, whose processes may stop
// it: the removal ends it at its time limit and goes on, and what it left stays.
std::string EndAStoppedChild(const std::string &base) {
    constexpr uid_t kUser = 64741;  // no other test's
    int ready[2];
    if (pipe(ready) != 0)
        return "no pipe";
    // Stops every other process of the user it can reach, again and again, from the moment one
    // appears.
    const pid_t stopper = fork();
    if (stopper == 0) {
        close(ready[0]);
        if (!Become(kUser) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || write(ready[1], "s", 1) != 1)
            _exit(1);
        close(ready[1]);
        for (;;)
            kill(-1, SIGSTOP);
    }
    close(ready[1]);
    char started = 0;
    std::string wrong = stopper > 0 && read(ready[0], &started, 1) == 1 ? "" : "no process stopping the user's";
    close(ready[0]);
    int kept = -1;
    if (wrong.empty()) {
        const testsupport::ScratchDir scratch(base, std::chrono::seconds(1));
        const std::string folder = scratch / "given";
        std::vector<std::string> theirs{folder};
        if (mkdir(folder.c_str(), 0700) == 0)
            for (int i = 0; i < 20000; ++i) {
                theirs.push_back(folder + "/file" + std::to_string(i));
                std::ofstream(theirs.back()) << "theirs";
            }
        kept = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (kept < 0 || !GiveAway(theirs, kUser))
            wrong = "cannot give the folder away";
    }
    if (stopper > 0) {
        kill(stopper, SIGKILL);
        waitpid(stopper, nullptr, 0);
    }
    if (wrong.empty() && NamesAs(kUser, kept).empty())
        wrong = "the child emptied the folder before it was stopped";
    if (kept >= 0)
        close(kept);
    return wrong;
}

// Runs `fn` as the first process of a PID namespace of its own, with a file system of its own on
// `base`: a user's process that stops whatever it can reaches nothing outside, and whatever the
// case leaves, stopped processes too, goes with it, also when it is cut off after `limit` seconds.
std::string InOwnPidNamespace(const std::string &base, unsigned limit, const std::function<std::string()> &fn) {
    if (unshare(CLONE_NEWPID) != 0 || !OwnFileSystemOn(base))
        return "no process id namespace and file system of its own";
    alarm(limit);
    return InChild([&] { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 ? fn() : "no parent-death signal"; });
}

}  // namespace

// No other mount is entered, and the mount points that cannot go leave the rest to go.
TEST(ScratchDir, StaysOnItsOwnMountAndRemovesAllElse) {
    ZEVA_NEED("unshare", "--mount");
    const testsupport::ScratchDir base, outside;
    std::ofstream(outside / "kept") << "kept";
    EXPECT_EQ(InChild([&] { return RemoveAroundMounts(base.Path(), outside.Path()); }), "");
}

TEST(ScratchDir, GoesWhenNoDescriptorIsFree) {
    const std::pair<const char *, Given> rows[] = {
        {"its own folders", Given::None},
        {"a folder given to another user", Given::Inside},
        {"the scratch folder given away whole", Given::Whole},
    };
    for (const auto &[what, given] : rows) {
        if (given != Given::None) {  // the rows that give folders away, last
            ZEVA_NEED("user", "65534");
            ZEVA_NEED("unshare", "--mount");
        }
        const testsupport::ScratchDir base;
        EXPECT_EQ(InChild([&] { return RemoveWithNoDescriptorFree(base.Path(), given); }), "") << what;
    }
}

TEST(ScratchDir, GoesHoweverDeepItsFoldersGo) {
    const testsupport::ScratchDir base;
    EXPECT_EQ(InChild([&] { return RemoveDeep(base.Path()); }), "");
}

TEST(ScratchDir, FoldersTheTestClosedGoToo) {
    if (PassesThroughClosedFolders())
        ZEVA_NEED("user", "65534");
    EXPECT_EQ(InChild(RemoveClosed), "");
}

TEST(ScratchDir, FoldersGivenToOthersGoAsTheirOwners) {
    ZEVA_NEED("user", "65534");
    // The default time limit, and one longer than the clock can count.
    for (const std::chrono::milliseconds limit : {std::chrono::milliseconds(std::chrono::minutes(1)),
                                                  std::chrono::milliseconds::max()}) {
        const testsupport::ScratchDir base;
        EXPECT_EQ(InChild([&] { return RemoveGivenAway(base.Path(), limit); }), "")
            << "time limit " << limit.count() << " ms";
    }
}

TEST(ScratchDir, GivenFoldersPassOverWhatTheirUserCannotSearch) {
    ZEVA_NEED("user", "65534");
    ZEVA_NEED("unshare", "--mount");
    for (const bool givenToTheUser : {true, false}) {
        const testsupport::ScratchDir base;
        EXPECT_EQ(InChild([&] { return PassOverWhatTheUserCannotSearch(base.Path(), givenToTheUser); }), "")
            << (givenToTheUser ? "a folder given to the user" : "root's folder others may write");
    }
}

TEST(ScratchDir, AStoppedEmptyingChildEndsAtItsTimeLimit) {
    ZEVA_NEED("user", "65534");
    ZEVA_NEED("unshare", "--pid", "--mount");
    const testsupport::ScratchDir base;
    EXPECT_EQ(
        InChild([&] { return InOwnPidNamespace(base.Path(), 120, [&] { return EndAStoppedChild(base.Path()); }); }),
        "");
}
