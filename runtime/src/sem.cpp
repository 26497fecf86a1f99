// Counting semaphores with an enforced maximum, over a mutex and a condition. A post notifies
// while it holds the mutex, so a waiter that wakes and destroys the semaphore at once cannot free
// it under the poster.
#include <cerrno>
#include <new>

#include "internal/monotonic_wait.h"
#include "internal/no_suspend_lock.h"
#include "internal/syserr.h"
#include "yar/yar_cond.h"
#include "yar/yar_error.h"

using yar::internal::NoSuspendLock;

// The record behind a YAR_SEM_T handle; count stays between 0 and max and is read and changed only
// under lock.
struct YAR_SEM_S {
    yar::internal::NoSuspendMutex lock;
    yar::internal::NoSuspendCondition available;
    int32_t count;
    int32_t max;
};

namespace {

// The C++ wrapper yar_sem uses this cap instead of YAR_SEM_MAX_COUNT, so its posts are refused
// only at INT32_MAX.
constexpr int32_t kClassSemMax = 0x7FFFFFFF;

int CreateSem(YAR_SEM_T *sem, int32_t initialCount, int32_t maxCount) {
    // The initial count must lie in 0..maxCount; for example, initial 3 with max 2 fails with
    // EINVAL.
    if (!sem || maxCount <= 0 || initialCount < 0 || initialCount > maxCount) {
        yar::internal::SetSystemErrorFromErrno(EINVAL);
        return -1;
    }
    YAR_SEM_S *rec = new (std::nothrow) YAR_SEM_S;
    if (!rec) {
        yar::internal::SetSystemErrorFromErrno(ENOMEM);
        return -1;
    }
    rec->count = initialCount;
    rec->max = maxCount;
    *sem = rec;
    return 0;
}

int DestroySem(YAR_SEM_S *rec) {
    delete rec;
    return 0;
}

// Negative time-outs wait forever.
int WaitSem(YAR_SEM_S *rec, int32_t timeoutMs) {
    timespec deadline;
    // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
    // against the time-out.
    if (timeoutMs >= 0)
        deadline = yar::internal::MonotonicDeadline(timeoutMs);
    NoSuspendLock lock(rec->lock);
    // This is a loop because a wake does not promise a unit: another waiter may have taken it
    // first. A time-out fails only if the count is still 0, so a post that lands as the deadline
    // passes is still taken.
    while (rec->count == 0) {
        if (!rec->available.WaitUntil(lock, timeoutMs >= 0 ? &deadline : nullptr) && rec->count == 0)
            return -1;
    }
    --rec->count;
    return 0;
}

int PostSem(YAR_SEM_S *rec) {
    NoSuspendLock lock(rec->lock);
    // With max 1 and count 1, a second post fails with TOO_MANY_POSTS and the count stays 1.
    if (rec->count >= rec->max) {
        YAR_SetSystemLastError(YAR_SYSERR_TOO_MANY_POSTS);
        return -1;
    }
    ++rec->count;
    rec->available.NotifyOne();
    return 0;
}

// A null handle pointer gives null, which each C entry point below turns into -1.
YAR_SEM_S *Record(YAR_SEM_T *sem) {
    return sem ? *sem : nullptr;
}

}  // namespace

extern "C" {

int YAR_SemCreate(YAR_SEM_T *sem, int32_t initialCount) {
    return CreateSem(sem, initialCount, YAR_SEM_MAX_COUNT);
}

int YAR_SemDestroy(YAR_SEM_T *sem) {
    YAR_SEM_S *rec = Record(sem);
    return rec ? DestroySem(rec) : -1;
}

int YAR_SemWait(YAR_SEM_T *sem) {
    YAR_SEM_S *rec = Record(sem);
    return rec ? WaitSem(rec, -1) : -1;
}

int YAR_SemTimedWait(YAR_SEM_T *sem, int32_t timeoutMs) {
    YAR_SEM_S *rec = Record(sem);
    return rec ? WaitSem(rec, timeoutMs) : -1;
}

int YAR_SemPost(YAR_SEM_T *sem) {
    YAR_SEM_S *rec = Record(sem);
    return rec ? PostSem(rec) : -1;
}

}  // extern "C"

namespace yar {

yar_sem::yar_sem() : yar_sem(0) {}

// A failed create leaves m_sem null, so later calls return -1 through Record.
yar_sem::yar_sem(int32_t initialCount) : m_sem(nullptr) {
    CreateSem(&m_sem, initialCount, kClassSemMax);
}

yar_sem::~yar_sem() {
    Destroy();
}

int yar_sem::Create(int32_t initialCount) {
    return CreateSem(&m_sem, initialCount, kClassSemMax);
}

int yar_sem::Destroy() {
    if (m_sem) {
        DestroySem(m_sem);
        m_sem = nullptr;
    }
    return 0;
}

int yar_sem::Post() { return YAR_SemPost(&m_sem); }
// The argument is ignored, and each call posts exactly once.
int yar_sem::Post(int32_t) { return YAR_SemPost(&m_sem); }
int yar_sem::TimedWait(int32_t timeoutMs) { return YAR_SemTimedWait(&m_sem, timeoutMs); }

yar_semaphore::yar_semaphore(int32_t initialCount, int32_t maxCount) : m_sem(nullptr) {
    CreateSem(&m_sem, initialCount, maxCount);
}

yar_semaphore::~yar_semaphore() {
    YAR_SemDestroy(&m_sem);
}

int yar_semaphore::Wait() { return YAR_SemWait(&m_sem); }
int yar_semaphore::TimedWait(int32_t timeoutMs) { return YAR_SemTimedWait(&m_sem, timeoutMs); }
int yar_semaphore::Post() { return YAR_SemPost(&m_sem); }

}  // namespace yar
