/*
 * Tests of the fixed-size thread pool API and its class wrapper: creation limits and the table of
 * pool records, refusal of bad or late calls, on-demand thread start, waiting posts, destruction
 * and trace context. Each test uses only the YAR_ThreadPool_* calls, or yar::yar_threadpool, plus
 * helpers from pool_test_support.h. Pool records come from a fixed table of MAX_THREADPOOL_COUNT
 * entries. A destroyed record is handed out again by the next creation, so tests must not keep
 * using a pool after destroying it unless they expect a refusal.
 */
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pool_test_support.h"
#include "yar/yar_threadpool.h"

using namespace pooltest;

namespace {

class FixedPool : public ::testing::Test {
protected:
    // The module is initialised once for the whole suite and finished after its last test, so
    // pools from one test must be destroyed before the next test creates its own.
    static void SetUpTestSuite() { ASSERT_EQ(YAR_ThreadPool_InitModule(), 0); }
    static void TearDownTestSuite() { YAR_ThreadPool_FiniModule(); }
};

}  // namespace

TEST_F(FixedPool, CreateChecksCountsAndTheTable) {
    DebugCapture debug;
    // 513 is refused and 512 accepted, so the test expects MAX_THREADPOOL_COUNT's sibling limit
    // MAX_THREAD_PER_THREADPOOL to be exactly 512.
    EXPECT_EQ(YAR_ThreadPool_Create(0, 513), nullptr);
    EXPECT_TRUE(debug.Contains("YAR_ThreadPool_Create nMaxCount > MAX_THREAD_PER_THREADPOOL error, return -1 1\n"));
    YAR_THREADPOOL_T *big = YAR_ThreadPool_Create(0, 512);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(YAR_ThreadPool_Destroy(big), 0);

    // More initial threads than the maximum fails the creation, which joins the two threads it
    // started and frees the record.
    const int threads = SettledThreadCount();
    // Three initial threads with a maximum of two: the third start fails, which the two debug
    // lines below show at the thread level and then at the pool level.
    EXPECT_EQ(YAR_ThreadPool_Create(3, 2), nullptr);
    EXPECT_TRUE(debug.Contains("YAR_InitThread_Local YAR_CreateThread_Local error, return -1 2\n"));
    EXPECT_TRUE(debug.Contains("YAR_ThreadPool_Create YAR_InitThread_Local error, return -1 3\n"));
    // Compared with the count taken before the failed creation, so no thread started by the failed
    // creation may still be listed.
    EXPECT_EQ(ThreadCount(), threads);

    std::vector<YAR_THREADPOOL_T *> pools;
    // Fills every record of the table; the next creation must fail for lack of an idle record.
    for (int i = 0; i < MAX_THREADPOOL_COUNT; ++i) {
        pools.push_back(YAR_ThreadPool_Create(0, 1));
        ASSERT_NE(pools.back(), nullptr) << i;
    }
    EXPECT_EQ(YAR_ThreadPool_Create(0, 1), nullptr);
    EXPECT_TRUE(debug.Contains("YAR_ThreadPool_Create YAR_GetIdleThreadPool_Local error, return -1 2\n"));
    YAR_THREADPOOL_T *freed = pools[17];
    EXPECT_EQ(YAR_ThreadPool_Destroy(freed), 0);
    // The record freed by destroying pool 17 is expected to be the one handed out again, so the
    // same pointer comes back.
    pools[17] = YAR_ThreadPool_Create(1, 1);
    EXPECT_EQ(pools[17], freed);
    for (YAR_THREADPOOL_T *pool : pools)
        EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
}

TEST_F(FixedPool, BadCallsAreRefused) {
    DebugCapture debug;
    EXPECT_EQ(YAR_ThreadPool_Destroy(nullptr), -1);
    EXPECT_TRUE(debug.Contains("YAR_ThreadPool_Destroy pThreadPool == NULL return\n"));
    EXPECT_EQ(YAR_ThreadPool_Work(nullptr, CountItem, nullptr), -1);
    YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(1, 2);
    ASSERT_NE(pool, nullptr);
    // A null work function is refused while the pool itself is valid, reported with its own debug
    // text.
    EXPECT_EQ(YAR_ThreadPool_Work(pool, nullptr, nullptr), -1);
    EXPECT_TRUE(debug.Contains("YAR_ThreadPool_Work param error, return -1 1\n"));
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    // A destroyed pool takes no work and cannot be destroyed twice.
    std::atomic<int> done{0};
    // Both the plain and the waiting post must refuse a destroyed pool, and no item may have run.
    EXPECT_EQ(YAR_ThreadPool_Work(pool, CountItem, &done), -1);
    EXPECT_EQ(YAR_ThreadPool_WorkEx(pool, CountItem, &done, 1), -1);
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), -1);
    EXPECT_EQ(done.load(), 0);
}

TEST_F(FixedPool, ThreadsStartOnDemandUpToTheMaximum) {
    const int base = SettledThreadCount();
    Gate gate;
    Job held = [&] { gate.Pass(); };
    // No initial threads, so creation itself must not add any to the process.
    YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(0, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(ThreadCount(), base);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(YAR_ThreadPool_Work(pool, RunJob, &held), 0) << i;
    // Waiting for all three arrivals makes sure all three threads exist before the count is
    // checked.
    ASSERT_TRUE(gate.WaitArrivals(3));
    EXPECT_EQ(ThreadCount(), base + 3);
    EXPECT_EQ(YAR_ThreadPool_Work(pool, RunJob, &held), -1);  // full, no wait
    gate.Open();
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    // Every thread was joined; a joined thread may still be listed for a moment while it leaves.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == base; }));
}

TEST_F(FixedPool, ClassHoldsOnePool) {
    std::atomic<int> done{0};
    // The wrapper holds at most one pool; before Create it refuses work and after Destroy it
    // refuses a second Destroy.
    yar::yar_threadpool pool;
    EXPECT_EQ(pool.Work(CountItem, &done), -1);  // nothing created yet
    ASSERT_EQ(pool.Create(1, 1), 0);
    // The single thread may not yet be free to take work right after creation, so the non-waiting
    // post is retried until it is accepted.
    ASSERT_TRUE(WaitFor([&] { return pool.Work(CountItem, &done) == 0; }));
    EXPECT_EQ(pool.Destroy(), 0);
    EXPECT_EQ(pool.Destroy(), -1);
    EXPECT_EQ(done.load(), 1);
}

TEST_F(FixedPool, WaitingPostSucceedsOnceTheThreadIsFree) {
    Gate gate;
    Job held = [&] { gate.Pass(); };
    std::atomic<int> done{0};
    YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(1, 1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(YAR_ThreadPool_Work(pool, RunJob, &held), 0);
    ASSERT_TRUE(gate.WaitArrivals(1));
    // The only thread is held at the gate, so a post without waiting is refused at once.
    EXPECT_EQ(YAR_ThreadPool_Work(pool, CountItem, &done), -1);
    std::thread opener([&] {
        std::this_thread::sleep_for(30ms);
        gate.Open();
    });
    // The waiting post blocks until the opener frees the thread about 30 ms later, then succeeds.
    EXPECT_EQ(YAR_ThreadPool_WorkEx(pool, CountItem, &done, 1), 0);
    opener.join();
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    EXPECT_EQ(done.load(), 1);
}

TEST_F(FixedPool, DestroyWaitsForTheRunningItem) {
    std::atomic<bool> finished{false};
    Job slow = [&] {
        std::this_thread::sleep_for(100ms);
        finished = true;
    };
    YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(1, 1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(YAR_ThreadPool_Work(pool, RunJob, &slow), 0);
    // Destroy must return only after the 100 ms item has set its flag.
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    EXPECT_TRUE(finished.load());
}

// An item the pool accepted runs, also when destruction starts before its thread woke up.
TEST_F(FixedPool, AcceptedItemsRunDespiteAnImmediateDestroy) {
    std::atomic<int> done{0};
    int accepted = 0;
    for (int i = 0; i < 200; ++i) {
        // Two idle threads for two items, so both posts are expected to be accepted every time;
        // 200 rounds give the wake-up and destroy many chances to overlap.
        YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(2, 2);
        ASSERT_NE(pool, nullptr);
        accepted += YAR_ThreadPool_Work(pool, CountItem, &done) == 0;
        accepted += YAR_ThreadPool_Work(pool, CountItem, &done) == 0;
        ASSERT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    }
    EXPECT_EQ(accepted, 400);
    EXPECT_EQ(done.load(), accepted);
}

TEST_F(FixedPool, DestroyFromItsOwnThreadIsRefused) {
    DebugCapture debug;
    YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(1, 2);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> fromThread{99};
    // Runs on a pool thread; the default 99 marks that the call has not returned yet.
    Job selfDestroy = [&] { fromThread = YAR_ThreadPool_Destroy(pool); };
    ASSERT_EQ(YAR_ThreadPool_Work(pool, RunJob, &selfDestroy), 0);
    ASSERT_TRUE(WaitFor([&] { return fromThread.load() != 99; }));
    EXPECT_EQ(fromThread.load(), -1);
    EXPECT_TRUE(debug.Contains("YAR_ThreadPool_Destroy called from a thread of the same pool, refused, return -1\n"));
    std::atomic<int> done{0};
    // The refused destroy leaves the pool working; the post is retried because the thread is free
    // only once the item has returned.
    ASSERT_TRUE(WaitFor([&] { return YAR_ThreadPool_Work(pool, CountItem, &done) == 0; }));
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    EXPECT_EQ(done.load(), 1);
}

TEST_F(FixedPool, ItemsRunInThePostersTraceContext) {
    std::mutex lock;
    std::vector<std::string> seen;
    Job record = [&] {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(CurrentTrace1());
    };
    // The pool thread carries no trace context of its own, so any trace an item sees must come
    // from its poster.
    YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(1, 1);  // started without context
    ASSERT_NE(pool, nullptr);
    for (const char *text : {"alpha", "beta"}) {
        // Each poster is joined before the next starts, which fixes the expected order alpha, then
        // beta.
        std::thread poster([&] {
            YAR_TRACE_INFO_T trace = Trace(text, "request", 1);
            ASSERT_EQ(YAR_SetThreadTraceInfo(&trace), 0);
            ASSERT_TRUE(WaitFor([&] { return YAR_ThreadPool_Work(pool, RunJob, &record) == 0; }));
            YAR_ClearThreadTraceInfo();
        });
        poster.join();
    }
    EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta"}));
}

// Posters keep posting with the wait flag while the pool is destroyed under them: every accepted
// item runs, the posts after the start of destruction fail, and nothing touches a deleted lock.
TEST_F(FixedPool, StressPostersRacingDestroy) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> done{0}, accepted{0};
        // One initial thread and up to four, with four posters that wait for a free thread.
        YAR_THREADPOOL_T *pool = YAR_ThreadPool_Create(1, 4);
        ASSERT_NE(pool, nullptr);
        std::vector<std::thread> posters;
        for (int p = 0; p < 4; ++p)
            posters.emplace_back([&] {
                // Each poster stops at its first refused post, which is expected once destruction
                // has started.
                while (YAR_ThreadPool_WorkEx(pool, CountItem, &done, 1) == 0)
                    accepted.fetch_add(1);
            });
        // The delay varies from 1 to 5 ms with the round, so destruction lands at different points
        // of the posting.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 5));
        EXPECT_EQ(YAR_ThreadPool_Destroy(pool), 0);
        for (std::thread &t : posters)
            t.join();
        // Every accepted item must have run by the time Destroy returned and the posters were
        // joined.
        EXPECT_EQ(done.load(), accepted.load()) << "round " << round;
    }
}
