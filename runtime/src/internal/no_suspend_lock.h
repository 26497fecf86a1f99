// The runtime's own locks, those Windows has no counterpart of (it keeps such state in the
// kernel). A suspend stops a thread wherever it is; stopped inside one of these, the thread would
// hold up every thread that needs the lock until it is resumed. So a thread that holds one, or
// waits to take one, is not stopped: a suspend that comes meanwhile stops it as it lets go of the
// last it holds. Its suspender does not wait for that, as the wait may be on a thread it stopped.
// The mutex can only be taken through NoSuspendLock, so no site can forget.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct YAR_THREAD_S;

namespace yar::internal {

class NoSuspendMutex {
public:
    NoSuspendMutex() = default;
    NoSuspendMutex(const NoSuspendMutex &) = delete;
    NoSuspendMutex &operator=(const NoSuspendMutex &) = delete;

    // In a forked child: free, as its one thread holds it for none of the parent's threads.
    void RenewAfterFork();

private:
    friend class NoSuspendLock;
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction, or between Take and Release.
class NoSuspendLock {
public:
    explicit NoSuspendLock(NoSuspendMutex &mutex);
    ~NoSuspendLock();
    NoSuspendLock(const NoSuspendLock &) = delete;
    NoSuspendLock &operator=(const NoSuspendLock &) = delete;

    void Take();
    void Release();

private:
    std::mutex &m_mutex;
    YAR_THREAD_S *m_self;  // the calling thread's record, where a suspend can stop it
    bool m_held = false;
};

// A condition over a NoSuspendMutex. Its waiters let go of the lock while they sleep, and can be
// stopped there.
class NoSuspendCondition {
public:
    NoSuspendCondition() = default;
    NoSuspendCondition(const NoSuspendCondition &) = delete;
    NoSuspendCondition &operator=(const NoSuspendCondition &) = delete;

    // Returns with the lock held again, after a notify or spuriously.
    void Wait(NoSuspendLock &lock) { WaitUntil(lock, nullptr); }
    // False once the CLOCK_MONOTONIC deadline has passed; null waits without limit.
    bool WaitUntil(NoSuspendLock &lock, const timespec *deadline);
    template <typename Ready>
    void Wait(NoSuspendLock &lock, Ready ready) {
        while (!ready())
            Wait(lock);
    }

    void NotifyOne();
    void NotifyAll();

    // In a forked child: no waiter, as those of the parent's threads are not there.
    void RenewAfterFork() { m_waiters.store(0); }

private:
    void Notify(int count);

    std::atomic<uint32_t> m_sequence{0};  // futex word, bumped by every notify
    std::atomic<uint32_t> m_waiters{0};
};

}  // namespace yar::internal
