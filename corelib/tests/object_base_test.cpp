// Pooled objects: origin of objects, private parts and allocation records, the failure paths,
// and the controller's count of live pooled blocks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Memory/MemoryMgr.h"
#include "Module/Memory/ObjectBase.h"
#include "service_test_util.h"

using namespace Vorezi;

namespace {

class CSample : public CObjectBase {
public:
    explicit CSample(int iValue, bool bThrow = false) : m_iValue(iValue) {
        if (bThrow)
            throw std::runtime_error("constructor failed");
    }
    CObjectBasePrivate *Record() const { return m_pAllocRecord; }
    int m_iValue;
    char m_byPayload[40] = {};
};

// The long array makes this private part larger than CObjectBasePrivate, so its own pool, sized by
// sizeof(CSamplePrivate), is a different pool from the record pool.
class CSamplePrivate : public CObjectBasePrivate {
public:
    explicit CSamplePrivate(bool bThrow = false) {
        if (bThrow)
            throw std::runtime_error("constructor failed");
    }
    long m_lData[4] = {};
};

// A CObjectBase with a 40-byte payload whose constructor can throw on request, so the tests can
// reach the cleanup path of the pooled operator new; Record exposes the base's m_pAllocRecord for
// checking origin flags.
DWORD ObjectCount() {
    return GetCoreGlobalCtrl()->GetObjectCount();
}

class ObjectBaseTest : public servicetest::InitedTest {
protected:
    // The record pool must exist before index 0 of the global indexes is pointed at it; from then
    // on every allocation record comes from m_nRecords, which is what lets InUse(m_nRecords) count
    // records.
    void SetUp() override {
        servicetest::InitedTest::SetUp();
        m_pMgr = GetMemoryMgr();
        ASSERT_NE(m_pMgr, nullptr);
        m_nObjects = m_pMgr->CreateMemoryPool(sizeof(CSample), 8, 64, 0, 0);
        m_nRecords = m_pMgr->CreateMemoryPool(sizeof(CObjectBasePrivate), 8, 64, 0, 0);
        m_nTiny = m_pMgr->CreateMemoryPool(0, 8, 64, 0, 0);  // units hold the header only
        GetCoreGlobalCtrl()->SetGlobalMemPoolIndex(0, m_nRecords);
    }
    // An unknown index reads as 0 in use rather than failing.
    DWORD InUse(int nIndex) {
        CMemPool *pPool = m_pMgr->GetMemPool(nIndex);
        return pPool ? pPool->GetActualUse() : 0;
    }

    CMemoryMgr *m_pMgr = nullptr;
    int m_nObjects = -1;
    int m_nRecords = -1;
    int m_nTiny = -1;
};

}  // namespace

// A pooled object takes one unit from its own pool and one record from the record pool; delete
// gives back both, so both counts return to 0.
TEST_F(ObjectBaseTest, PooledObjectAndRecordGoBackToTheirPools) {
    CSample *p = new (m_nObjects) CSample(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_iValue, 7);
    ASSERT_NE(p->Record(), nullptr);
    EXPECT_EQ(p->Record()->m_bObjFromPool, 1u);
    EXPECT_EQ(p->Record()->m_bFromPool, 1u);
    EXPECT_EQ(InUse(m_nObjects), 1u);
    EXPECT_EQ(InUse(m_nRecords), 1u);
    delete p;
    EXPECT_EQ(InUse(m_nObjects), 0u);
    EXPECT_EQ(InUse(m_nRecords), 0u);
}

// Index -1 sends both the object and its record to the heap, so both flags are 0 and the record
// pool stays untouched.
TEST_F(ObjectBaseTest, HeapObjectKeepsEverythingOnTheHeap) {
    CSample *p = new (-1) CSample(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Record()->m_bObjFromPool, 0u);
    EXPECT_EQ(p->Record()->m_bFromPool, 0u);
    EXPECT_EQ(InUse(m_nRecords), 0u);
    delete p;  // ASan reports a pool block freed to the heap or a leaked record
}

// The inner new runs as an argument before the holder is allocated, so each object must keep its
// own record; deleting the holder deletes the inner object in its destructor, freeing two records
// and one holder unit.
TEST_F(ObjectBaseTest, NestedAllocationsInArgumentsKeepTheirRecords) {
    struct CHolder : CObjectBase {
        explicit CHolder(CSample *pInner) : m_pInner(pInner) {}
        ~CHolder() override { delete m_pInner; }
        CObjectBasePrivate *Record() const { return m_pAllocRecord; }
        CSample *m_pInner;
    };
    int nHolders = m_pMgr->CreateMemoryPool(sizeof(CHolder), 4, 8, 0, 0);
    CHolder *p = new (nHolders) CHolder(new (m_nObjects) CSample(1));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->m_pInner, nullptr);
    EXPECT_NE(p->Record(), nullptr);
    EXPECT_NE(p->m_pInner->Record(), nullptr);
    EXPECT_NE(p->Record(), p->m_pInner->Record());
    EXPECT_EQ(InUse(m_nRecords), 2u);
    delete p;
    EXPECT_EQ(InUse(m_nRecords), 0u);
    EXPECT_EQ(InUse(nHolders), 0u);
}

// Each failing form must return null without an exception and leave no record or unit taken.
TEST_F(ObjectBaseTest, FailuresLeaveNothingAllocated) {
    // Units too small for the object: null, and no record left behind.
    EXPECT_EQ(new (m_nTiny) CSample(1), nullptr);
    EXPECT_EQ(InUse(m_nRecords), 0u);
    // An index that was never defined.
    EXPECT_EQ(new (1999) CSample(1), nullptr);
    EXPECT_EQ(InUse(m_nRecords), 0u);
    // No record to be had: the object's unit goes back.
    GetCoreGlobalCtrl()->SetGlobalMemPoolIndex(0, m_nTiny);
    CSample *pNoRecord = new (m_nObjects) CSample(1);
    EXPECT_EQ(pNoRecord, nullptr);
    EXPECT_EQ(InUse(m_nObjects), 0u);
}

TEST_F(ObjectBaseTest, ThrowingConstructorsReturnEveryBlock) {
    // Both the pooled index and -1 are tried; in each case the object's unit and its record must
    // be released before the exception leaves new.
    for (int nIndex : {m_nObjects, -1}) {
        EXPECT_THROW(new (nIndex) CSample(1, true), std::runtime_error);
        EXPECT_EQ(InUse(m_nObjects), 0u);
        EXPECT_EQ(InUse(m_nRecords), 0u) << "the record is freed too";
    }
    int nPrivate = m_pMgr->CreateMemoryPool(sizeof(CSamplePrivate), 4, 8, 0, 0);
    EXPECT_THROW(new (nPrivate) CSamplePrivate(true), std::runtime_error);
    EXPECT_EQ(InUse(nPrivate), 0u);
    EXPECT_THROW(new (-1) CSamplePrivate(true), std::runtime_error);
}

TEST_F(ObjectBaseTest, PrivatePartsRememberTheirOrigin) {
    int nPrivate = m_pMgr->CreateMemoryPool(sizeof(CSamplePrivate), 4, 8, 0, 0);
    CObjectBasePrivate *pPooled = new (nPrivate) CSamplePrivate();
    CObjectBasePrivate *pHeap = new (-1) CSamplePrivate();
    ASSERT_NE(pPooled, nullptr);
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(pPooled->m_bFromPool, 1u);
    EXPECT_EQ(pHeap->m_bFromPool, 0u);
    EXPECT_EQ(InUse(nPrivate), 1u);
    delete pPooled;
    delete pHeap;
    EXPECT_EQ(InUse(nPrivate), 0u);
}

TEST_F(ObjectBaseTest, BarredAndNullForms) {
    servicetest::LogCapture log;
    // Plain operator new is refused and gives null; together with the null deletes these steps
    // must log one refusal message and three assertion lines in all.
    EXPECT_EQ(CObjectBase::operator new(sizeof(CSample)), nullptr);
    EXPECT_EQ(CObjectBasePrivate::operator new(sizeof(CSamplePrivate)), nullptr);
    CObjectBase::operator delete(nullptr);
    CObjectBasePrivate::operator delete(nullptr);
    // A stack object never went through the indexed new, so no record was ever set.
    CSample onStack(1);  // never allocated: no record
    EXPECT_EQ(onStack.Record(), nullptr);
    EXPECT_EQ(log.Matching("Can't get memory user this function.").size(), 1u);
    EXPECT_EQ(log.Matching("Utils_Assert!").size(), 3u);
}

// With bNoMemPool set, Init creates no pools: the private index is -1, the heap form still works,
// and index 0 has nothing to take from.
TEST(ObjectBaseNoPools, EverythingComesFromTheHeap) {
    MORVA_MEMPOOL_INIT_CFG cfg{};
    cfg.bNoMemPool = 1;
    ASSERT_EQ(GetCoreGlobalCtrl()->SetInitConfig(ENUM_MORVA_INIT_CFG_MEMPOOL, &cfg), 1);
    ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
    EXPECT_EQ(GetCoreGlobalCtrl()->GetPrivateMemPoolIndex(), -1);
    CSample *p = new (-1) CSample(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Record()->m_bObjFromPool, 0u);
    delete p;
    EXPECT_EQ(new (0) CSample(5), nullptr) << "no pools to take from";
    GetCoreGlobalCtrl()->Fini();
}

// An object counts with its allocation record; a private part counts alone.
TEST_F(ObjectBaseTest, CountFollowsAllocationsAndReleases) {
    const DWORD dwStart = ObjectCount();
    CSample *pPooled = new (m_nObjects) CSample(1);
    CSample *pHeap = new (-1) CSample(2);
    ASSERT_NE(pPooled, nullptr);
    ASSERT_NE(pHeap, nullptr);
    // Each object counts with its record: pooled 1+1 and heap 1+1 give 4; the private part then
    // adds 1 for 5; deleting the pooled object drops 2, leaving 3.
    EXPECT_EQ(ObjectCount(), dwStart + 4);
    CObjectBasePrivate *pPrivate = new (-1) CSamplePrivate();
    ASSERT_NE(pPrivate, nullptr);
    EXPECT_EQ(ObjectCount(), dwStart + 5);
    delete pPooled;
    EXPECT_EQ(ObjectCount(), dwStart + 3);
    delete pPrivate;
    delete pHeap;
    EXPECT_EQ(ObjectCount(), dwStart);
}

TEST_F(ObjectBaseTest, FailedAllocationsLeaveTheCountAlone) {
    const DWORD dwStart = ObjectCount();
    EXPECT_EQ(new (m_nTiny) CSample(1), nullptr);
    EXPECT_THROW(new (m_nObjects) CSample(1, true), std::runtime_error);
    EXPECT_THROW(new (-1) CSamplePrivate(true), std::runtime_error);
    GetCoreGlobalCtrl()->SetGlobalMemPoolIndex(0, m_nTiny);
    EXPECT_EQ(new (m_nObjects) CSample(1), nullptr) << "no record: the object's unit goes back";
    EXPECT_EQ(ObjectCount(), dwStart);
}

TEST_F(ObjectBaseTest, CountStaysExactUnderThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1000;
    // Fresh, larger pools replace the fixture's, and index 0 is moved to the new record pool
    // before the start count is read.
    const int nObjects = m_pMgr->CreateMemoryPool(sizeof(CSample), 64, 81920, 0, 0);
    const int nRecords = m_pMgr->CreateMemoryPool(sizeof(CObjectBasePrivate), 64, 81920, 0, 0);
    GetCoreGlobalCtrl()->SetGlobalMemPoolIndex(0, nRecords);
    const DWORD dwStart = ObjectCount();

    // Each thread makes pooled objects, heap objects and private parts; another one frees them.
    std::vector<std::vector<CObjectBase *>> objects(kThreads);
    std::vector<std::vector<CObjectBasePrivate *>> privates(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                // Odd i takes the pool and even i the heap, so each thread makes 500 of each kind.
                objects[t].push_back(new ((i % 2) ? nObjects : -1) CSample(i));
                privates[t].push_back(new (-1) CSamplePrivate());
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    threads.clear();
    // Each iteration adds an object, its record and a private part: 3 × 8 × 1000 = 24000.
    EXPECT_EQ(ObjectCount(), dwStart + 3u * kThreads * kPerThread);
    for (int t = 0; t < kThreads; t++) {
        // Thread t frees the vectors of thread t+1 (wrapping at 8), so no block is freed by the
        // thread that made it.
        threads.emplace_back([&, t] {
            for (CObjectBase *p : objects[(t + 1) % kThreads])
                delete p;
            for (CObjectBasePrivate *p : privates[(t + 1) % kThreads])
                delete p;
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(ObjectCount(), dwStart);
    EXPECT_EQ(InUse(nObjects), 0u);
    EXPECT_EQ(InUse(nRecords), 0u);
}

// The count belongs to the controller, not to one Init: an object made before Init and freed
// after the last Fini is counted across both.
TEST(ObjectCount, SpansInitAndFini) {
    const DWORD dwStart = ObjectCount();
    CSample *p = new (-1) CSample(1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(GetCoreGlobalCtrl()->Init(), 1);
    // Init's own pooled objects mean only a lower bound holds here.
    EXPECT_GE(ObjectCount(), dwStart + 2) << "Init makes pooled objects of its own";
    GetCoreGlobalCtrl()->Fini();
    // After Fini only p and its record remain counted, 2 above the start.
    EXPECT_EQ(ObjectCount(), dwStart + 2);
    delete p;
    EXPECT_EQ(ObjectCount(), dwStart);
}
