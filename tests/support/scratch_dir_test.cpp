#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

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
