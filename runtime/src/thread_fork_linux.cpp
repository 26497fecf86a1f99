// The runtime's steps around fork(). The child has one thread, the copy of the one that forked;
// whatever another thread of the parent held or was doing at the fork stays so in the child's
// memory. So the child takes over the forking thread's record as it is its own thread's, with no
// suspend counted or owed and none of the parent's holds on its lock, and leaves every other
// record to a thread it does not have. Its thread starts with the signal mask of the thread's
// creator: the signals the runtime blocks on its threads are for the runtime's threads alone, and
// a blocked signal would pass on through exec to every program the child starts.
#include "internal/thread_fork.h"

#include <pthread.h>
#include <unistd.h>

#include "internal/thread_priority.h"
#include "internal/thread_record.h"

namespace {

// Written only in a child's fork step, while the child has one thread.
uint32_t g_generation = 0;

// A key of its own, read with no lock and no allocation in the child's step.
struct BlocksKey {
    pthread_key_t key;
    bool made = pthread_key_create(&key, nullptr) == 0;
};
BlocksKey g_blocks;

void TakeOverOwnRecord(YAR_THREAD_S *own) {
    own->lock.RenewAfterFork();
    own->changed.RenewAfterFork();
    own->tid = gettid();
    own->generation = g_generation;
    yar::internal::ForgetSuspensions(own);
}

// Once undone, the mask is the child's own: what it blocks from here on, its later forks keep.
void UndoRuntimeBlocks() {
    if (const sigset_t *blocks = yar::internal::RuntimeBlocks()) {
        pthread_sigmask(SIG_UNBLOCK, blocks, nullptr);
        yar::internal::SetRuntimeBlocks(nullptr);
    }
}

void BeforeFork() {
    yar::internal::LevelsBeforeFork();
}

void AfterForkInParent() {
    yar::internal::LevelsAfterForkInParent();
}

// The record first: letting go of the level table's lock would stop the thread for a suspend the
// parent's thread owes.
void AfterForkInChild() {
    ++g_generation;
    if (YAR_THREAD_S *own = yar::internal::SuspendableSelf())
        TakeOverOwnRecord(own);
    yar::internal::LevelsAfterForkInChild(gettid());
    UndoRuntimeBlocks();
}

// Registered at load, outside every lock of the runtime's: a fork under way holds the list of
// handlers while it runs them, and ours wait for the level table's lock.
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

}  // namespace

namespace yar::internal {

uint32_t ForkGeneration() {
    return g_generation;
}

bool OfThisProcess(const YAR_THREAD_S *record) {
    return record->generation == g_generation;
}

void SetRuntimeBlocks(const sigset_t *blocks) {
    if (g_blocks.made)
        pthread_setspecific(g_blocks.key, blocks);
}

const sigset_t *RuntimeBlocks() {
    return g_blocks.made ? static_cast<const sigset_t *>(pthread_getspecific(g_blocks.key)) : nullptr;
}

}  // namespace yar::internal
