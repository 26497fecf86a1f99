#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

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

// Runs `fn` in a child process and answers what it answered; "skip" means what the child needs
// cannot be had.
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

// In a mount namespace of its own, so the mounts go with the child: a scratch folder holding a
// tmpfs and a bind mount of a folder of the same file system among plain entries goes.
std::string RemoveAroundMounts(const std::string &base, const std::string &outside) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "skip";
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

// A failed test may leave every descriptor it may have in use, with folders inside folders in the
// scratch folder.
std::string RemoveWithNoDescriptorFree(const std::string &base) {
    std::string dir;
    {
        const testsupport::ScratchDir scratch(base);
        dir = scratch.Path();
        if (mkdir((scratch / "sub").c_str(), 0700) != 0 || mkdir((scratch / "sub/deeper").c_str(), 0700) != 0 ||
            mkdir((scratch / "sub/deeper/deepest").c_str(), 0700) != 0 || mkdir((scratch / "empty").c_str(), 0700) != 0)
            return "cannot make the folders";
        for (const char *name : {"file", "sub/file", "sub/deeper/file", "sub/deeper/deepest/file", "sub/zfile"})
            std::ofstream(scratch / name) << "scratch";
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

// As a user who is not root, who gets no pass through a folder's rights: folders the test closed
// go as well, the scratch folder itself among them.
std::string RemoveClosed() {
    const gid_t nobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                           setresuid(nobody, nobody, nobody) != 0))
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

// A folder given to another user, one of root's that others may write holding one of that user's,
// and a scratch folder given away whole go, emptied by their owners (nobody for root's): root
// without its pass could not have entered them.
std::string RemoveGivenAway(const std::string &base) {
    const uid_t nobody = 65534;
    std::string dirs[2], wrong;
    {
        const testsupport::ScratchDir scratch(base), whole(base);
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
        for (const std::string &path : {scratch / "given", scratch / "given/file", scratch / "given/closed",
                                        scratch / "given/closed/file", scratch / "shared/theirs",
                                        scratch / "shared/theirs/file", whole.Path(), whole / "inner",
                                        whole / "inner/file"})
            if (chown(path.c_str(), nobody, nobody) != 0)
                return "cannot give the folders away";
        if (chmod((scratch / "given/closed").c_str(), 0) != 0 || chmod((scratch / "shared").c_str(), 0777) != 0)
            return "cannot set the rights";
        if (!DropOverrides())
            return "skip";
    }
    for (const std::string &dir : dirs)
        if (Exists(dir))
            wrong += dir + " is left\n";
    return wrong;
}

}  // namespace

// No other mount is entered, and the mount points that cannot go leave the rest to go.
TEST(ScratchDir, StaysOnItsOwnMountAndRemovesAllElse) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of the test's own needs root";
    const testsupport::ScratchDir base, outside;
    std::ofstream(outside / "kept") << "kept";
    const std::string wrong = InChild([&] { return RemoveAroundMounts(base.Path(), outside.Path()); });
    if (wrong == "skip")
        GTEST_SKIP() << "no mount namespace of the test's own";
    EXPECT_EQ(wrong, "");
}

TEST(ScratchDir, GoesWhenNoDescriptorIsFree) {
    const testsupport::ScratchDir base;
    EXPECT_EQ(InChild([&] { return RemoveWithNoDescriptorFree(base.Path()); }), "");
}

TEST(ScratchDir, GoesHoweverDeepItsFoldersGo) {
    const testsupport::ScratchDir base;
    EXPECT_EQ(InChild([&] { return RemoveDeep(base.Path()); }), "");
}

TEST(ScratchDir, FoldersTheTestClosedGoToo) {
    EXPECT_EQ(InChild(RemoveClosed), "");
}

TEST(ScratchDir, FoldersGivenToOthersGoAsTheirOwners) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving folders to another user needs root";
    const testsupport::ScratchDir base;
    const std::string wrong = InChild([&] { return RemoveGivenAway(base.Path()); });
    if (wrong == "skip")
        GTEST_SKIP() << "root's rights cannot be narrowed here";
    EXPECT_EQ(wrong, "");
}
