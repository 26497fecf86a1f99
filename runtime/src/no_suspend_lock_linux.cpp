// The runtime's own locks, held off from the suspend signal by a count of the holder's, which the
// signal's handler reads: two sigmask calls around every lock would cost far more than the lock.
// The condition is an event count over a futex, so that its waiter can let go of the lock and of
// its count before it sleeps.
#include "internal/no_suspend_lock.h"

#include <limits>
#include <new>

#include "internal/futex_linux.h"
#include "internal/thread_record.h"

namespace yar::internal {

void NoSuspendMutex::RenewAfterFork() {
    m_mutex.~mutex();
    new (&m_mutex) std::mutex;
}

NoSuspendLock::NoSuspendLock(NoSuspendMutex &mutex) : m_mutex(mutex.m_mutex), m_self(SuspendableSelf()) {
    Take();
}

NoSuspendLock::~NoSuspendLock() {
    if (m_held)
        Release();
}

void NoSuspendLock::Take() {
    if (m_self)
        HoldOffSuspend(m_self);
    m_mutex.lock();
    m_held = true;
}

void NoSuspendLock::Release() {
    m_held = false;
    m_mutex.unlock();
    if (m_self)
        AllowSuspend(m_self);
}

bool NoSuspendCondition::WaitUntil(NoSuspendLock &lock, const timespec *deadline) {
    // Always with a deadline: after a signal's handler the kernel goes on with a wait that has
    // none, but ends one that has. A handler that runs late (ThreadSanitizer runs them at its next
    // intercepted call) then runs as the lock is taken again, and a suspend stops the waiter.
    static constexpr timespec kNever{std::numeric_limits<time_t>::max(), 0};
    // Read under the lock: a notify after it is let go changes the word the sleep checks.
    const uint32_t seen = m_sequence.load();
    m_waiters.fetch_add(1);
    lock.Release();
    FutexWait(&m_sequence, seen, deadline ? deadline : &kNever);
    lock.Take();
    m_waiters.fetch_sub(1);
    if (!deadline)
        return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec < deadline->tv_nsec);
}

void NoSuspendCondition::NotifyOne() {
    Notify(1);
}

void NoSuspendCondition::NotifyAll() {
    Notify(INT_MAX);
}

void NoSuspendCondition::Notify(int count) {
    m_sequence.fetch_add(1);
    // A waiter not counted yet has not gone to sleep, and the new word keeps it awake.
    if (m_waiters.load() > 0)
        FutexWake(&m_sequence, count);
}

}  // namespace yar::internal
