// Suspending and resuming a runtime thread. Linux has no call that stops another thread, so the
// suspender queues it a real-time signal whose handler parks it until its suspend count is back at
// 0, the way garbage collectors stop threads. The handler touches only atomics and the futex, and
// with SA_RESTART the system calls it interrupts go on once the thread is resumed.
//
// Each rise of the count from 0 is a numbered suspension; a parked thread records the last one it
// stopped for, and a suspender returns once the newest is recorded (or a resume already came).
// Resume takes no lock: a thread stopped while it held its record's lock can still be resumed.
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "internal/syserr.h"
#include "internal/thread_record.h"
#include "yar/yar_error.h"

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

// The signal is real-time, so it is queued and never merged with one the host sends.
constexpr int kSuspendSignalOffset = 4;

uint32_t *FutexWord(std::atomic<uint32_t> *word) {
    return reinterpret_cast<uint32_t *>(word);
}

// Waits while the word still holds `seen`; returns early on any wake or signal.
void FutexWait(std::atomic<uint32_t> *word, uint32_t seen) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void Bump(YAR_THREAD_S *record) {
    record->changes.fetch_add(1);
    syscall(SYS_futex, FutexWord(&record->changes), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void OnSuspendSignal(int, siginfo_t *info, void *) {
    // Only what YAR_Thread_Suspend of this process queued carries a record.
    if (info->si_code != SI_QUEUE || info->si_pid != getpid() || !info->si_value.sival_ptr)
        return;
    const int saved = errno;
    yar::internal::ParkWhileSuspended(static_cast<YAR_THREAD_S *>(info->si_value.sival_ptr));
    errno = saved;
}

// 0, or an errno when the handler cannot be installed.
int InstallHandler() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnSuspendSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(yar::internal::SuspendSignal(), &action, nullptr) != 0)
            result = errno;
    });
    return result;
}

// Waits until the thread has stopped for `suspension`, or has been resumed meanwhile.
void WaitStopped(YAR_THREAD_S *record, uint32_t suspension) {
    for (;;) {
        const uint32_t seen = record->changes.load();
        if (int32_t(record->stoppedFor.load() - suspension) >= 0 || record->suspendCount.load() == 0)
            return;
        FutexWait(&record->changes, seen);
    }
}

int Fail(int syserr) {
    YAR_SetSystemLastError(syserr);
    return -1;
}

}  // namespace

namespace yar::internal {

int SuspendSignal() {
    return SIGRTMIN + kSuspendSignalOffset;
}

void ParkWhileSuspended(YAR_THREAD_S *record) {
    for (;;) {
        const uint32_t seen = record->changes.load();
        if (record->suspendCount.load() == 0)
            return;
        // Read after the count: a suspension numbered here has raised the count the loop will see
        // fall to 0 again before the thread moves on.
        const uint32_t suspension = record->suspensions.load();
        if (record->stoppedFor.load() != suspension) {
            record->stoppedFor.store(suspension);
            Bump(record);
            continue;
        }
        FutexWait(&record->changes, seen);
    }
}

}  // namespace yar::internal

extern "C" {

int YAR_Thread_Suspend(YAR_HANDLE thread) {
    if (!thread)
        return -1;
    if (int err = InstallHandler(); err != 0) {
        yar::internal::SetSystemErrorFromErrno(err);
        return -1;
    }
    const bool self = pthread_equal(thread->thread, pthread_self());
    pthread_mutex_lock(&thread->lock);
    if (thread->finished) {
        pthread_mutex_unlock(&thread->lock);
        return Fail(YAR_SYSERR_ACCESS_DENIED);
    }
    // Before its gate the thread is held there; after it, the first suspend has to stop it and
    // every later one waits until it stands.
    const bool running = thread->started;
    const bool first = thread->suspendCount.fetch_add(1) == 0;
    uint32_t suspension = thread->suspensions.load();
    if (running && first) {
        suspension = thread->suspensions.fetch_add(1) + 1;
        Bump(thread);  // a thread still parked for an earlier suspension stops for this one too
        sigval value;
        value.sival_ptr = thread;
        int err = self ? 0 : pthread_sigqueue(thread->thread, yar::internal::SuspendSignal(), value);
        if (err != 0) {
            thread->suspendCount.fetch_sub(1);
            Bump(thread);
            pthread_mutex_unlock(&thread->lock);
            yar::internal::SetSystemErrorFromErrno(err);
            return -1;
        }
    }
    pthread_mutex_unlock(&thread->lock);
    if (running && self)
        yar::internal::ParkWhileSuspended(thread);
    else if (running)
        WaitStopped(thread, suspension);
    return 0;
}

int YAR_Thread_Resume(YAR_HANDLE thread) {
    if (!thread)
        return -1;
    int count = thread->suspendCount.load();
    while (count > 0 && !thread->suspendCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1)
        Bump(thread);
    return 0;
}

}  // extern "C"
