// Morva_Init and Morva_Fini over the whole foundation: counting, a failure at every step of the
// resource set-up, the per-thread error code around them, the managers made on first use and
// the configuration that returns to its defaults at the last Fini.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <string>
#include <thread>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "morva/ComInterfaceMorva.h"
#include "support/thread_baseline.h"
#include "transport/async/AsyncManager.h"
#include "transport/port/PortPoolMgr.h"

using namespace Vorezi;

namespace {

// Counts every name not starting with '.', so "." and ".." drop out. It serves both for
// /proc/self/task and for /proc/self/fd.
int CountEntries(const char *pDir) {
    int n = 0;
    DIR *d = opendir(pDir);
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Each thread of the process appears as one entry of /proc/self/task.
int ThreadCount() {
    return CountEntries("/proc/self/task");
}

// The thread count to come back to.
int BaselineThreadCount() {
    // A thread is started and joined before counting, so whatever a first thread start leaves
    // behind is already in the baseline.
    testsupport::StartAndJoinAThread();
    return ThreadCount();
}

// The descriptor opendir itself holds is counted here too, equally in every count, so comparisons
// stay exact.
int FdCount() {
    return CountEntries("/proc/self/fd");
}

// The buffer is zeroed so the result is an empty string if GetDllLoadPath writes nothing.
std::string DllPath(int iSlot) {
    char sz[DLL_PATH_FIELD] = {0};
    Ctrl()->GetDllLoadPath(iSlot, sz);
    return sz;
}

// Before any Init the version reads 0, and Fini returns 0 with error 3. Two Inits need two Finis:
// the version stays set until the count reaches zero. Three rounds show the cycle repeats cleanly.
TEST(MorvaLifecycle, CountedInitAndFini) {
    EXPECT_EQ(Morva_GetVersion(), 0);
    EXPECT_EQ(Morva_GetLastError(), 3);
    EXPECT_EQ(Morva_Fini(), 0);
    EXPECT_EQ(Morva_GetLastError(), 3);

    int nThreads = BaselineThreadCount();
    int nFds = FdCount();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Morva_Init(), 1);
        ASSERT_EQ(Morva_Init(), 1);
        EXPECT_EQ(Morva_GetVersion(), 0x0101000C);
        EXPECT_EQ(Morva_Fini(), 1);
        EXPECT_EQ(Morva_GetVersion(), 0x0101000C);  // one Init still holds it
        EXPECT_EQ(Morva_Fini(), 1);
        EXPECT_EQ(Morva_GetVersion(), 0);
    }
    // Every thread and descriptor opened by the three rounds must be gone after the last Fini.
    EXPECT_EQ(ThreadCount(), nThreads);  // timer thread, queue workers, log writer: all gone
    EXPECT_EQ(FdCount(), nFds);
}

// The completion queue runs as many workers as the async-I/O pool configuration says.
TEST(MorvaLifecycle, AsyncQueueWorkersFollowTheirConfiguration) {
    // Only the fifth entry is set. Going from 3 to 7 adds 4 threads, so that entry is the worker
    // count of the completion queue.
    DWORD dwCounts[5] = {0, 0, 0, 0, 3};
    ASSERT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_THREADPOOL, dwCounts), 1);
    ASSERT_EQ(Morva_Init(), 1);
    int nThree = ThreadCount();
    ASSERT_EQ(Morva_Fini(), 1);
    dwCounts[4] = 7;
    ASSERT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_THREADPOOL, dwCounts), 1);
    ASSERT_EQ(Morva_Init(), 1);
    // 7 - 3 = 4 more workers than the first run.
    EXPECT_EQ(ThreadCount(), nThree + 4);
    ASSERT_EQ(Morva_Fini(), 1);
}

// Every step after the runtime start that fails undoes the ones before it and restores the
// defaults; the next Init then succeeds.
TEST(MorvaLifecycle, AFailureAtEveryStepUndoesTheStepsBefore) {
    int nThreads = BaselineThreadCount();
    const std::string defaultPath = DllPath(0);
    // Each listed step is forced to fail once. Step 1 is checked separately after the loop because
    // it leaves the configuration as it was.
    for (int iStep : {2, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
        SCOPED_TRACE(iStep);
        DWORD dwMqtt = 77;
        // Non-default settings are made before each failing Init so the test can see them rolled
        // back to 20480 and the default path.
        ASSERT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_ABILITY, &dwMqtt), 1);
        Morva_SetDllLoadPath(0, "/opt/elsewhere/libssl.so.3");
        Ctrl()->SetInitFailStep(iStep);
        EXPECT_EQ(Morva_Init(), 0);
        // The fail step is cleared at once, so the retry below succeeds.
        Ctrl()->SetInitFailStep(0);
        // 41 is the error code a failed set-up leaves on this thread.
        EXPECT_EQ(Morva_GetLastError(), 41);
        EXPECT_EQ(Ctrl()->IsInited(), 0);
        EXPECT_EQ(Ctrl()->GetLogService(), nullptr);
        EXPECT_EQ(Ctrl()->GetAbilityCfg().dwMaxMqttConnection, 20480u);
        EXPECT_EQ(DllPath(0), defaultPath);
        EXPECT_EQ(ThreadCount(), nThreads);

        ASSERT_EQ(Morva_Init(), 1);
        EXPECT_NE(Ctrl()->GetLogService(), nullptr);
        ASSERT_EQ(Morva_Fini(), 1);
    }
    // The runtime start itself failing leaves nothing to undo: the configuration stays.
    DWORD dwMqtt = 77;
    ASSERT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_ABILITY, &dwMqtt), 1);
    Ctrl()->SetInitFailStep(1);
    EXPECT_EQ(Morva_Init(), 0);
    Ctrl()->SetInitFailStep(0);
    // Still 77: a failure at step 1 does not restore the defaults.
    EXPECT_EQ(Ctrl()->GetAbilityCfg().dwMaxMqttConnection, 77u);
    ASSERT_EQ(Morva_Init(), 1);
    ASSERT_EQ(Morva_Fini(), 1);
    // The last Fini puts the ability configuration back to its default.
    EXPECT_EQ(Ctrl()->GetAbilityCfg().dwMaxMqttConnection, 20480u);
}

// Outside Init, the error code and user values set on one thread are seen by a new thread. While
// initialised, a new thread starts with 0s, and its own SetLastError(6) leaves the main thread's 5
// untouched.
TEST(MorvaLifecycle, ErrorCodeAndUserValuesPerThreadOnlyWhileInitialised) {
    Morva_SetLastError(9);
    Morva_SetThreadUserValues(1, 2);
    int iSeen = -1, v1 = -1, v2 = -1;
    std::thread([&] {
        iSeen = Morva_GetLastError();
        Morva_GetThreadUserValues(&v1, &v2);
    }).join();
    EXPECT_EQ(iSeen, 9);
    EXPECT_EQ(v1, 1);
    EXPECT_EQ(v2, 2);

    ASSERT_EQ(Morva_Init(), 1);
    Morva_SetLastError(5);
    Morva_SetThreadUserValues(3, 4);
    std::thread([&] {
        iSeen = Morva_GetLastError();
        Morva_GetThreadUserValues(&v1, &v2);
        Morva_SetLastError(6);
    }).join();
    EXPECT_EQ(iSeen, 0);
    EXPECT_EQ(v1, 0);
    EXPECT_EQ(v2, 0);
    EXPECT_EQ(Morva_GetLastError(), 5);
    ASSERT_EQ(Morva_Fini(), 1);

    Morva_SetLastError(11);
    std::thread([&] { iSeen = Morva_GetLastError(); }).join();
    EXPECT_EQ(iSeen, 11);
}

TEST(MorvaLifecycle, ManagersMadeOnceAndAfreshAfterARestart) {
    ASSERT_EQ(Morva_Init(), 1);
    // Created on first request; a second call returns the same pointer.
    CPortPoolMgr *pMgr = Ctrl()->GetPortPoolMgr();
    ASSERT_NE(pMgr, nullptr);
    EXPECT_EQ(Ctrl()->GetPortPoolMgr(), pMgr);
    // The first pool of a new manager takes slot 0, which the restart below checks again.
    EXPECT_EQ(pMgr->CreatePortPool("", YAR_AF_INET, 1, 1000, 2000), 0);
    CAsyncManager *pAsync = Ctrl()->GetAsyncManager();
    ASSERT_NE(pAsync, nullptr);  // async I/O is on by default
    EXPECT_NE(pAsync->GetProtocolAsyncIO(), nullptr);
    EXPECT_EQ(Ctrl()->GetAsyncManager(), pAsync);
    EXPECT_GE(Morva_GetDefaultMemPoolIndex(10), 0);
    ASSERT_EQ(Morva_Fini(), 1);

    ASSERT_EQ(Morva_Init(), 1);
    // A fresh manager: its first pool takes slot 0 again.
    EXPECT_EQ(Ctrl()->GetPortPoolMgr()->CreatePortPool("", YAR_AF_INET, 1, 1000, 2000), 0);
    ASSERT_NE(Ctrl()->GetAsyncManager(), nullptr);
    ASSERT_EQ(Morva_Fini(), 1);
}

TEST(MorvaLifecycle, WithoutPoolsNoManagerNoPoolsNoTimerThread) {
    ASSERT_EQ(Morva_Init(), 1);
    int nWithPools = ThreadCount();
    ASSERT_EQ(Morva_Fini(), 1);

    // bNoMemPool accepts 1 but refuses 2, and any change is refused once initialised.
    MORVA_MEMPOOL_INIT_CFG cfg = {};
    cfg.bNoMemPool = 2;
    EXPECT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_MEMPOOL, &cfg), 0);
    cfg.bNoMemPool = 1;
    ASSERT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_MEMPOOL, &cfg), 1);
    ASSERT_EQ(Morva_Init(), 1);
    EXPECT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_MEMPOOL, &cfg), 0);  // refused after Init
    EXPECT_EQ(Ctrl()->IsUseMemPool(), 0);
    EXPECT_EQ(Ctrl()->GetMemoryMgr(), nullptr);
    EXPECT_EQ(Morva_GetDefaultMemPoolIndex(10), -1);
    // Without pools, exactly one thread fewer runs.
    EXPECT_EQ(ThreadCount(), nWithPools - 1);
    ASSERT_EQ(Morva_Fini(), 1);
    // The last Fini restores pool use.
    EXPECT_EQ(Ctrl()->IsUseMemPool(), 1);
}

TEST(MorvaMemory, SizeClassesZeroedAndLargeBlocksOnTheHeap) {
    // Returns null before Init.
    EXPECT_EQ(Morva_NewMemory(0, 16), nullptr);  // not initialised
    ASSERT_EQ(Morva_Init(), 1);
    struct Case {
        DWORD dwSize, dwActual;
    } cases[] = {{1, 32}, {32, 32}, {33, 64}, {1000, 1024}, {0x200000, 0x200000}, {0x200001, 0x200001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dwSize);
        DWORD dwActual = 0;
        auto *p = static_cast<unsigned char *>(Morva_NewMemoryEx(c.dwSize, &dwActual));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(dwActual, c.dwActual);
        bool bZero = true;
        for (DWORD i = 0; i < dwActual; i++)
            bZero = bZero && p[i] == 0;
        EXPECT_TRUE(bZero);
        std::memset(p, 0xAB, dwActual);  // dirty it: the next block of the class must come zeroed
        Morva_DelMemoryEx(p);
    }
    // A zero size yields no block.
    EXPECT_EQ(Morva_NewMemoryEx(0, nullptr), nullptr);

    int iPool = Morva_CreateMemoryPool(100, 4, 16, 0, 0);
    ASSERT_GE(iPool, 0);
    void *p = Morva_NewMemory(iPool, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Morva_DelMemory(p), 1);
    EXPECT_EQ(Morva_DestroyMemoryPool(iPool), 1);
    EXPECT_EQ(Morva_ReleaseAllIdleMemPool(), 1);
    ASSERT_EQ(Morva_Fini(), 1);

    MORVA_MEMPOOL_INIT_CFG cfg = {};
    cfg.bNoMemPool = 1;
    ASSERT_EQ(Morva_SetInitConfig(ENUM_MORVA_INIT_CFG_MEMPOOL, &cfg), 1);
    ASSERT_EQ(Morva_Init(), 1);
    DWORD dwActual = 0;
    // Without pools, 33 is served as exactly 33, not rounded to 64.
    void *pHeap = Morva_NewMemoryEx(33, &dwActual);
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(dwActual, 33u);
    Morva_DelMemoryEx(pHeap);
    // Pool creation fails with -1 when pools are off.
    EXPECT_EQ(Morva_CreateMemoryPool(100, 4, 16, 0, 0), -1);
    ASSERT_EQ(Morva_Fini(), 1);
}

}  // namespace
