// Thread start, join, exit and the start gate that holds a thread created suspended.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "internal/syserr.h"
#include "internal/thread_fork.h"
#include "internal/thread_priority.h"
#include "internal/thread_record.h"
#include "yar/yar_error.h"
#include "yar/yar_trace.h"

namespace {

// Handed from the creator to the new thread, which frees it.
struct StartBlock {
    YAR_TRACE_INFO_T trace;
    char zero;
    YAR_THREAD_ROUTINE routine;
    void *param;
    uint8_t registered;
    YAR_THREAD_S *record;  // null for a detached thread
    sigset_t runtimeBlocks;  // blocked on the thread by the runtime, not by its creator
};

bool TraceRegistryExists() {
    return yar::yar_tlsTraceInfoOper::GetInstance().HasRegistry();
}

// Installs the creator's context for the routine and removes it afterwards, also when the routine
// leaves through YAR_Thread_Exit (pthread_exit unwinds the stack).
class TraceScope {
public:
    explicit TraceScope(const StartBlock &block) : m_active(block.registered && TraceRegistryExists()) {
        if (m_active)
            YAR_SetThreadTraceInfo(&block.trace);
    }
    ~TraceScope() {
        if (m_active)
            YAR_ClearThreadTraceInfo();
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;

private:
    bool m_active;
};

// Marks the routine over, so that no one acts on the thread id any more, and drops the thread's
// level. A suspend that came just before, or comes while it stands there, holds the thread here,
// as its signal is not taken any more.
class FinishMark {
public:
    explicit FinishMark(YAR_THREAD_S *record) : m_record(record) {}
    ~FinishMark() {
        if (m_record) {
            yar::internal::StandAtEnd(m_record);
            yar::internal::ForgetOwnLevel();
        }
    }
    FinishMark(const FinishMark &) = delete;
    FinishMark &operator=(const FinishMark &) = delete;

private:
    YAR_THREAD_S *m_record;
};

// While the routine runs, a child forked on the thread undoes the runtime's blocks.
class RuntimeBlocksScope {
public:
    explicit RuntimeBlocksScope(const sigset_t *blocks) { yar::internal::SetRuntimeBlocks(blocks); }
    ~RuntimeBlocksScope() { yar::internal::SetRuntimeBlocks(nullptr); }
    RuntimeBlocksScope(const RuntimeBlocksScope &) = delete;
    RuntimeBlocksScope &operator=(const RuntimeBlocksScope &) = delete;
};

// The routine alone takes the suspend signal: a thread stopped in the steps around it could hold
// one of the runtime's locks.
class SuspendWindow {
public:
    explicit SuspendWindow(YAR_THREAD_S *record) : m_record(record) {
        if (m_record)
            yar::internal::OpenSuspendSignal(m_record);
    }
    ~SuspendWindow() {
        if (m_record)
            yar::internal::CloseSuspendSignal();
    }
    SuspendWindow(const SuspendWindow &) = delete;
    SuspendWindow &operator=(const SuspendWindow &) = delete;

private:
    YAR_THREAD_S *m_record;
};

// A thread created suspended, or suspended before it got here, waits here for its resumes.
void PassStartGate(YAR_THREAD_S *record) {
    {
        yar::internal::NoSuspendLock lock(record->lock);
        record->tid = gettid();
        record->started = true;
        record->changed.NotifyAll();
    }
    yar::internal::ParkWhileSuspended(record);
}

void *StartTrampoline(void *arg) {
    if (!arg) {
        std::fputs("pfnThreadStartAddress, pParam is null!\r\n", stderr);
        return nullptr;
    }
    std::unique_ptr<StartBlock> block(static_cast<StartBlock *>(arg));
    yar::internal::StartAtNormalPriority();  // first: a level the creator sets once the id is known stays
    if (block->record)
        PassStartGate(block->record);
    FinishMark finish(block->record);
    TraceScope trace(*block);
    SuspendWindow window(block->record);
    RuntimeBlocksScope blocks(&block->runtimeBlocks);
    block->routine(block->param);
    return nullptr;
}

YAR_THREAD_S *NewRecord(bool suspended) {
    YAR_THREAD_S *record = new (std::nothrow) YAR_THREAD_S;
    if (record) {
        record->suspendCount = suspended ? 1 : 0;
        record->generation = yar::internal::ForkGeneration();
    }
    return record;
}

// Thread attributes: stack size (at least the system minimum, whole pages), detach state, and the
// creator's signal mask plus SIGPIPE, so a write to a reset connection never kills the host, and
// the suspend signal, which a joinable thread opens for its routine whatever its creator blocks.
// `runtimeBlocks` gets those of the two the creator had not blocked, and those the runtime had
// blocked on the creator.
int PrepareAttributes(pthread_attr_t *attr, uint32_t stackSize, bool detached, sigset_t *runtimeBlocks) {
    int err = pthread_attr_init(attr);
    if (err != 0)
        return err;
    if (stackSize != 0) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
        err = pthread_attr_setstacksize(attr, (size + page - 1) / page * page);
    }
    if (err == 0 && detached)
        err = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
    sigset_t mask;
    if (const sigset_t *creators = yar::internal::RuntimeBlocks())
        *runtimeBlocks = *creators;
    else
        sigemptyset(runtimeBlocks);
    if (err == 0 && (err = pthread_sigmask(SIG_BLOCK, nullptr, &mask)) == 0) {
        for (int sig : {SIGPIPE, yar::internal::SuspendSignal()})
            if (sig != 0 && sigismember(&mask, sig) == 0) {
                sigaddset(&mask, sig);
                sigaddset(runtimeBlocks, sig);
            }
        err = pthread_attr_setsigmask_np(attr, &mask);
    }
    if (err != 0)
        pthread_attr_destroy(attr);
    return err;
}

int Fail(int err) {
    // A thread that cannot be created is short of memory, as Windows reports it.
    yar::internal::SetSystemErrorFromErrno(err == EAGAIN ? ENOMEM : err);
    return -1;
}

}  // namespace

namespace yar::internal {

int StartThread(YAR_THREAD_ROUTINE routine, void *param, uint32_t stackSize, bool suspended,
                YAR_HANDLE *handle) {
    if (!routine)
        return Fail(EINVAL);
    std::unique_ptr<StartBlock> block(new (std::nothrow) StartBlock{});
    if (!block)
        return Fail(ENOMEM);
    block->routine = routine;
    block->param = param;
    if (TraceRegistryExists() && YAR_GetThreadTraceInfo(&block->trace) == 0)
        block->registered = 1;
    if (handle) {
        block->record = NewRecord(suspended);
        if (!block->record)
            return Fail(ENOMEM);
    }
    // The block may be gone as soon as the thread runs: keep what is needed afterwards.
    YAR_THREAD_S *record = block->record;
    pthread_attr_t attr;
    int err = PrepareAttributes(&attr, stackSize, handle == nullptr, &block->runtimeBlocks);
    pthread_t thread;
    if (err == 0) {
        err = pthread_create(&thread, &attr, StartTrampoline, block.get());
        pthread_attr_destroy(&attr);
    }
    if (err != 0) {
        if (record)
            delete record;
        return Fail(err);
    }
    block.release();  // the new thread owns it now
    if (handle) {
        record->thread = thread;
        *handle = record;
    }
    return 0;
}

}  // namespace yar::internal

extern "C" {

YAR_HANDLE YAR_Thread_Create(YAR_THREAD_ROUTINE routine, void *param, uint32_t stackSize,
                             int32_t suspended, uint32_t, uint32_t) {
    YAR_HANDLE handle = YAR_INVALID_THREAD;
    yar::internal::StartThread(routine, param, stackSize, suspended != 0, &handle);
    return handle;
}

int YAR_Thread_Wait(YAR_HANDLE thread) {
    if (!thread)
        return -1;
    // A forked child's copy of a parent's thread: there is no thread to wait for, and the copy of
    // its record is the child's to free.
    if (!yar::internal::OfThisProcess(thread)) {
        delete thread;
        return 0;
    }
    int err = pthread_join(thread->thread, nullptr);
    if (err != 0) {
        yar::internal::SetSystemErrorFromErrno(err);
        return -1;
    }
    delete thread;
    return 0;
}

void YAR_Thread_Exit(void) {
    pthread_exit(nullptr);
}

}  // extern "C"
