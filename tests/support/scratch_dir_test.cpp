#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
