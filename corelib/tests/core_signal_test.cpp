// The counting signal and the pause/resume handshake with a real worker thread; their private
// parts in the default memory pools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "GlobalCtrl/CoreSignal.h"
#include "Module/Memory/MemoryMgr.h"
#include "service_test_util.h"

using namespace Vorezi;

namespace {

TEST(CoreSignal, PostWaitAndLifecycle) {
    CCoreSignal sig;
    EXPECT_EQ(sig.Post(), 0);  // not created
    EXPECT_EQ(sig.Wait(), 0);
    EXPECT_EQ(sig.Destroy(), 1);
    ASSERT_EQ(sig.Create(), 1);
    EXPECT_EQ(sig.TimedWait(0), 0);
    EXPECT_EQ(sig.TimedWait(20), 0);

    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sig.Post();
    });
    EXPECT_EQ(sig.Wait(), 1);
    poster.join();
    EXPECT_EQ(sig.Post(), 1);
    EXPECT_EQ(sig.Post(), 1);
    EXPECT_EQ(sig.TimedWait(0), 1);  // counting: two posts, two takes
    EXPECT_EQ(sig.TimedWait(0xFFFFFFFF), 1);
    EXPECT_EQ(sig.TimedWait(0), 0);
    EXPECT_EQ(sig.Destroy(), 1);
    EXPECT_EQ(sig.Post(), 0);
}

TEST(MultiThreadControl, HandshakeWithAWorker) {
    CMultiThreadControl ctl;
    ASSERT_TRUE(ctl.CheckResource());
    std::atomic<int> iRounds{0};
    std::atomic<bool> bQuit{false};
    ctl.Start();
    std::thread worker([&] {
        while (!bQuit) {
            ctl.CheckPause();
            iRounds++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(iRounds.load(), 0);  // parked at its first pause point

    ctl.Resume();
    while (iRounds.load() < 5)
        std::this_thread::yield();
    ctl.Pause();  // returns once the worker is parked
    int iParkedAt = iRounds.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_LE(iRounds.load(), iParkedAt + 1);
    ctl.Pause();  // already paused: returns without a second request

    ctl.Resume();
    while (iRounds.load() < iParkedAt + 5)
        std::this_thread::yield();
    ctl.Stop();
    bQuit = true;
    worker.join();
    ctl.Pause();  // a stopped worker: returns at once
}

// With the library initialised the private parts come from the default pools of kind 0 (the
// signal) and kind 1 (the thread control).
class PooledPrivateParts : public servicetest::InitedTest {
protected:
    static DWORD InUse(int iKind) {
        CMemPool *pPool = GetMemoryMgr()->GetMemPool(GetCoreGlobalCtrl()->GetDefaultMemPoolIndex(iKind));
        return pPool ? pPool->GetActualUse() : 0;
    }
    static DWORD ObjectCount() { return GetCoreGlobalCtrl()->GetObjectCount(); }
};

TEST_F(PooledPrivateParts, TakenFromTheirPoolsAndGivenBack) {
    ASSERT_GE(GetCoreGlobalCtrl()->GetDefaultMemPoolIndex(0), 0);
    ASSERT_GE(GetCoreGlobalCtrl()->GetDefaultMemPoolIndex(1), 0);
    const DWORD dwSmall = InUse(0);
    const DWORD dwLarge = InUse(1);
    const DWORD dwCount = ObjectCount();
    {
        CCoreSignal sig;
        EXPECT_EQ(InUse(0), dwSmall + 1);
        EXPECT_EQ(ObjectCount(), dwCount + 1);
        ASSERT_EQ(sig.Create(), 1);
        std::thread poster([&] { sig.Post(); });
        EXPECT_EQ(sig.Wait(), 1);
        poster.join();
        EXPECT_EQ(sig.TimedWait(0), 0);

        CMultiThreadControl ctl;
        EXPECT_EQ(InUse(1), dwLarge + 1);
        EXPECT_EQ(ObjectCount(), dwCount + 2);
        ASSERT_TRUE(ctl.CheckResource());
        ctl.Start();
        std::atomic<bool> bPassed{false};
        std::thread worker([&] {
            ctl.CheckPause();  // parks until resumed, or passes a request already withdrawn
            bPassed = true;
        });
        ctl.Resume();
        worker.join();
        EXPECT_TRUE(bPassed);
        ctl.Stop();
    }
    EXPECT_EQ(InUse(0), dwSmall);
    EXPECT_EQ(InUse(1), dwLarge);
    EXPECT_EQ(ObjectCount(), dwCount);
}

TEST_F(PooledPrivateParts, RefusedPoolLeavesThemWithoutOne) {
    // A pool whose only unit is taken: the manager refuses without setting an error of its own.
    CMemoryMgr *pMgr = GetMemoryMgr();
    const int nFull = pMgr->CreateMemoryPool(128, 1, 1, 0, 0);
    void *pOnly = pMgr->NewMemory(128, nFull);
    ASSERT_NE(pOnly, nullptr);
    CCoreGlobalCtrlBase *pCtrl = GetCoreGlobalCtrl();
    const int nSmall = pCtrl->GetDefaultMemPoolIndex(0);
    const int nLarge = pCtrl->GetDefaultMemPoolIndex(1);
    pCtrl->SetGlobalMemPoolIndex(CCoreGlobalCtrlBase::DefaultMemPoolSlot(0), nFull);
    pCtrl->SetGlobalMemPoolIndex(CCoreGlobalCtrlBase::DefaultMemPoolSlot(1), nFull);
    const DWORD dwCount = ObjectCount();
    servicetest::LogCapture log;
    {
        pCtrl->SetLastError(0);
        CCoreSignal sig;
        EXPECT_EQ(pCtrl->GetLastError(), MORVA_ERR_ALLOC);
        EXPECT_EQ(sig.Create(), 0);
        EXPECT_EQ(sig.Post(), 0);
        EXPECT_EQ(sig.TimedWait(0), 0);
        EXPECT_EQ(sig.Destroy(), 0);
    }
    {
        pCtrl->SetLastError(0);
        CMultiThreadControl ctl;
        EXPECT_EQ(pCtrl->GetLastError(), MORVA_ERR_ALLOC);
        EXPECT_FALSE(ctl.CheckResource());
        ctl.Start();  // each does nothing, and none of them waits
        ctl.Pause();
        ctl.CheckPause();
        ctl.Resume();
        ctl.Stop();
    }
    EXPECT_EQ(ObjectCount(), dwCount);
    EXPECT_EQ(log.Matching("[ERR] CCoreSignal::CCoreSignal, new CCoreSignalPrivate exception!!").size(), 1u);
    EXPECT_EQ(log.Matching("[ERR] CMultiThreadControl::CMultiThreadControl, new CMultiThreadControlPrivate exception!!")
                  .size(),
              1u);
    pCtrl->SetGlobalMemPoolIndex(CCoreGlobalCtrlBase::DefaultMemPoolSlot(0), nSmall);
    pCtrl->SetGlobalMemPoolIndex(CCoreGlobalCtrlBase::DefaultMemPoolSlot(1), nLarge);
    pMgr->DelMemory(pOnly);
}

}  // namespace
