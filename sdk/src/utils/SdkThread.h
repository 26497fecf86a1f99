// Joins of the SDK's own threads, logged before and after as "[<where>] YAR_Thread_Wait(<name>) 1"
// and "... 2". The handle is cleared, so no thread is ever joined twice.
#pragma once

#include <atomic>
#include <cstdint>

#include "yar/yar_cond.h"
#include "yar/yar_mutex.h"
#include "yar/yar_thread.h"

namespace ZEVA {

void JoinThreadLogged(YAR_HANDLE &hThread, const char *pWhere, const char *pName);

// A thread's stop flag that also cuts its pauses short, so a stop never waits out a pause.
// Set until the thread is started.
class CStopFlag {
public:
    bool IsSet() const { return m_bStop.load(); }
    void Set();
    void Clear() { m_bStop.store(false); }
    // Pauses up to dwMs; true as soon as the flag is set.
    bool WaitFor(uint32_t dwMs);

private:
    std::atomic<bool> m_bStop{true};
    YAR_MUTEX_T m_hMutex = YAR_MUTEX_INITIALIZER;
    yar::yar_cond m_cond;
};

}  // namespace ZEVA
