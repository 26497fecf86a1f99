#include <dirent.h>

#include <gtest/gtest.h>

#include "support/thread_baseline.h"

namespace {

int ListedThreads() {
    int n = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (const dirent *entry = readdir(tasks))
        n += entry->d_name[0] != '.';
    closedir(tasks);
    return n;
}

}  // namespace

// A plain join leaves the thread listed about once in two hundred rounds here.
TEST(ThreadBaseline, AJoinedThreadIsNoLongerListed) {
    testsupport::StartAndJoinAThread();
    const int base = ListedThreads();
    int listed = 0;
    for (int round = 0; round < 10000; ++round) {
        testsupport::StartAndJoinAThread();
        listed += ListedThreads() != base;
    }
    EXPECT_EQ(listed, 0) << "rounds that still listed the joined thread";
}
