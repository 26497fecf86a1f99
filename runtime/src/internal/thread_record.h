// The record behind a YAR_HANDLE. The started thread fills in its kernel id and passes the start
// gate under `lock`; the handle's owner frees the record after the join.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "internal/no_suspend_lock.h"
#include "yar/yar_thread.h"

struct YAR_THREAD_S {
    pthread_t thread;
    yar::internal::NoSuspendMutex lock;
    yar::internal::NoSuspendCondition changed;  // the tid is known
    bool started = false;    // past the gate: a suspend has to stop the running thread
    bool finished = false;   // routine over: tid may belong to another thread soon
    bool ended = false;      // past its last stand: no suspend can hold the thread any more
    pid_t tid = 0;
    uint32_t generation = 0;  // the fork generation of the process whose thread it is (thread_fork.h)

    // Read by the suspend signal's handler, which can take no lock; changed under `lock`.
    std::atomic<int> suspendCount{0};      // the thread runs only at 0
    std::atomic<uint32_t> suspensions{0};  // rises of the count from 0 while the thread could run
    std::atomic<uint32_t> stoppedFor{0};   // the last of those the thread has stopped for
    std::atomic<uint32_t> owedFor{0};      // the last of those it owes a stop for, inside a runtime lock
    std::atomic<uint32_t> changes{0};      // futex word, bumped whenever one of the above changes

    // The runtime locks the thread holds or waits to take, and a suspend that came meanwhile.
    // Touched only by the thread itself and its suspend signal's handler.
    std::atomic<int> locksHeld{0};
    std::atomic<bool> stopOwed{false};
};

namespace yar::internal {

// Starts routine(param) on a runtime thread: it carries the creator's trace context and runs with
// SIGPIPE blocked. With `handle` the thread is joinable and its record is stored there; without,
// it is detached and never suspended. 0, or -1 with the system error set.
int StartThread(YAR_THREAD_ROUTINE routine, void *param, uint32_t stackSize, bool suspended,
                YAR_HANDLE *handle);

// The real-time signal that stops a running thread, its handler installed on the first call; 0
// when YAR_SUSPEND_SIGNAL names none. Runtime threads start with it blocked.
int SuspendSignal();

// Holds the calling thread, the one of `record`, while its suspend count is above 0. Safe to call
// from a signal handler.
void ParkWhileSuspended(YAR_THREAD_S *record);

// On a joinable thread: the suspend signal is open while its routine runs, and only then.
void OpenSuspendSignal(YAR_THREAD_S *record);
void CloseSuspendSignal();

// The calling thread's record once it has taken the suspend signal (from the start of its
// routine on), else null.
YAR_THREAD_S *SuspendableSelf();

// The thread of `self` takes, and lets go of, one of the runtime's own locks (no_suspend_lock.h):
// a suspend that comes while it holds one, or waits to take one, stops it as it lets go of the
// last; its suspender returns once the stop is owed.
void HoldOffSuspend(YAR_THREAD_S *self);
void AllowSuspend(YAR_THREAD_S *self);

// In a forked child, on the record of its one thread: the thread neither counts nor owes a
// suspend, whatever its parent's copy does.
void ForgetSuspensions(YAR_THREAD_S *record);

// On the thread once its routine is over (the signal closed): marks it finished and holds it
// while suspended, until it is ended.
void StandAtEnd(YAR_THREAD_S *record);

}  // namespace yar::internal
