#include "utils/SdkThread.h"

#include "utils/SdkLog.h"

namespace ZEVA {

void JoinThreadLogged(YAR_HANDLE &hThread, const char *pWhere, const char *pName) {
    if (!hThread)
        return;
    ZEVA_LOG_INF("[%s] YAR_Thread_Wait(%s) 1", pWhere, pName);
    YAR_Thread_Wait(hThread);
    ZEVA_LOG_INF("[%s] YAR_Thread_Wait(%s) 2", pWhere, pName);
    hThread = nullptr;
}

void CStopFlag::Set() {
    yar::yar_guard guard(&m_hMutex);
    m_bStop.store(true);
    m_cond.Broadcast();
}

bool CStopFlag::WaitFor(uint32_t dwMs) {
    yar::yar_guard guard(&m_hMutex);
    // Only Set signals, so one wait is enough: it ends woken with the flag set, or timed out.
    if (!m_bStop.load())
        m_cond.TimedWait(&m_hMutex, static_cast<int32_t>(dwMs));
    return m_bStop.load();
}

}  // namespace ZEVA
