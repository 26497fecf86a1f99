/*
 * Provides a counting semaphore and a cooperative pause handshake between a controlling thread and
 * a worker. Each object keeps its state in a private part from a default memory pool; without one,
 * every method fails or does nothing. A CCoreSignal must be Created before Post or a wait can
 * succeed. For CMultiThreadControl the controller calls Start, Pause, Resume and Stop, and the
 * worker calls CheckPause where it may be held; both sides share three atomic flags, change them
 * under one mutex and wait for each other by polling.
 */
#include "GlobalCtrl/CoreSignal.h"

#include <atomic>
#include <cstdint>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogModule.h"
#include "Module/Memory/ObjectBase.h"
#include "yar/yar_cond.h"
#include "yar/yar_error.h"
#include "yar/yar_mutex.h"
#include "yar/yar_string.h"

namespace Vorezi {

namespace {
constexpr DWORD kWaitForever = 0xFFFFFFFF;
constexpr DWORD kPollMs = 5;
// Default memory pools of the private parts: 32-byte and 128-byte members.
constexpr int kSignalPoolKind = 0;
constexpr int kThreadControlPoolKind = 1;

// A private part from the default pool of its kind, or the heap while that pool does not exist.
// Without one (no memory, or its constructor threw) the owner reports failure by its results.
template <class T>
T *NewPrivatePart(int iPoolKind, const char *pFailText) {
    T *p = nullptr;
    try {
        // Any exception from allocation or the constructor is swallowed, so the owner's
        // constructor never throws; the null part is logged and reported as an allocation error.
        p = new (GetCoreGlobalCtrl()->GetDefaultMemPoolIndex(iPoolKind)) T;
    } catch (...) {
        p = nullptr;
    }
    if (!p) {
        LogModule_Write(LOG_LEVEL_ERR, "%s", pFailText);
        SetError(MORVA_ERR_ALLOC);
    }
    return p;
}
}  // namespace

// ---- CCoreSignal ----

class CCoreSignalPrivate : public CObjectBasePrivate {
public:
    // Frees the semaphore only while Create's success stands, so a never-created or
    // already-destroyed signal is not destroyed again.
    ~CCoreSignalPrivate() override {
        if (m_bCreated)
            YAR_SemDestroy(&m_hSem);
    }
    DWORD m_bCreated = 0;
    YAR_SEM_T m_hSem = nullptr;
};

static_assert(sizeof(CCoreSignalPrivate) <= 32, "the signal's private part lives in the 32-byte pool");

CCoreSignal::CCoreSignal()
    : m_pPrivate(NewPrivatePart<CCoreSignalPrivate>(
          kSignalPoolKind, "CCoreSignal::CCoreSignal, new CCoreSignalPrivate exception!!")) {}

CCoreSignal::~CCoreSignal() = default;

int CCoreSignal::Create() {
    if (!m_pPrivate)
        return 0;
    // The count starts at 0, so the first wait blocks until a Post.
    if (YAR_SemCreate(&m_pPrivate->m_hSem, 0) != 0) {
        m_pPrivate->m_bCreated = 0;
        LogModule_Write(LOG_LEVEL_ERR, "CCoreSignal::Create, YAR_SemCreate Failed, syserror[%d]",
                        YAR_GetSystemLastError());
        return 0;
    }
    m_pPrivate->m_bCreated = 1;
    return 1;
}

int CCoreSignal::Destroy() {
    if (!m_pPrivate)
        return 0;
    if (!m_pPrivate->m_bCreated)
        return 1;
    YAR_SemDestroy(&m_pPrivate->m_hSem);
    m_pPrivate->m_bCreated = 0;
    return 1;
}

int CCoreSignal::Post() {
    if (!m_pPrivate || !m_pPrivate->m_bCreated)
        return 0;
    // Each Post lets one wait through; 1 is returned whatever the post call reports.
    YAR_SemPost(&m_pPrivate->m_hSem);
    return 1;
}

int CCoreSignal::TimedWait(DWORD dwMilliseconds) {
    if (!m_pPrivate || !m_pPrivate->m_bCreated)
        return 0;
    // Example: kWaitForever gives -1, no limit; 3000000000 exceeds INT32_MAX and is clamped to it;
    // 500 stays 500.
    int32_t iMs = dwMilliseconds == kWaitForever ? -1
                  : dwMilliseconds > (DWORD)INT32_MAX ? INT32_MAX
                                                       : (int32_t)dwMilliseconds;
    return YAR_SemTimedWait(&m_pPrivate->m_hSem, iMs) == 0 ? 1 : 0;
}

int CCoreSignal::Wait() {
    // A signal that was never created would be waited on for ever.
    if (!m_pPrivate || !m_pPrivate->m_bCreated)
        return 0;
    // Failed rounds are logged and retried, so Wait returns only after a successful take.
    while (!TimedWait(kWaitForever))
        LogModule_Write(LOG_LEVEL_INF, "CCoreSignal::Wait");
    return 1;
}

// ---- CMultiThreadControl ----

class CMultiThreadControlPrivate : public CObjectBasePrivate {
public:
    CMultiThreadControlPrivate() {
        if (YAR_MutexCreate(&m_Mutex, 0) == 0)
            m_bMutexCreated = 1;
        else
            LogModule_Write(LOG_LEVEL_ERR,
                            "CMultiThreadControlPrivate::CMultiThreadControlPrivate, YAR_MutexCreate Failed, syserror[%d]",
                            YAR_GetSystemLastError());
    }
    ~CMultiThreadControlPrivate() override {
        if (m_bMutexCreated)
            YAR_MutexDestroy(&m_Mutex);
    }

    DWORD m_bMutexCreated = 0;
    // Written under the mutex or by Start and Stop, polled outside it by the other side.
    std::atomic<DWORD> m_bPauseRequested{0};
    std::atomic<DWORD> m_bPaused{0};
    std::atomic<DWORD> m_bRunning{1};
    YAR_MUTEX_T m_Mutex;
    DWORD m_dwPollMs = kPollMs;
};

static_assert(sizeof(CMultiThreadControlPrivate) <= 128, "the thread control's private part lives in the 128-byte pool");

CMultiThreadControl::CMultiThreadControl()
    : m_pPrivate(NewPrivatePart<CMultiThreadControlPrivate>(
          kThreadControlPoolKind, "CMultiThreadControl::CMultiThreadControl, new CMultiThreadControlPrivate exception!!")) {}

CMultiThreadControl::~CMultiThreadControl() = default;

bool CMultiThreadControl::CheckResource() const {
    return m_pPrivate && m_pPrivate->m_bMutexCreated;
}

void CMultiThreadControl::Start() {
    if (!CheckResource())
        return;
    // Start also raises the pause request, so a worker reaching CheckPause afterwards is held
    // there until Resume or Stop.
    m_pPrivate->m_bRunning = 1;
    m_pPrivate->m_bPauseRequested = 1;
}

void CMultiThreadControl::Stop() {
    if (!CheckResource())
        return;
    // Clearing both flags ends every polling loop: Pause and Resume stop waiting, and a worker in
    // CheckPause moves on.
    m_pPrivate->m_bRunning = 0;
    m_pPrivate->m_bPauseRequested = 0;
}

void CMultiThreadControl::Pause() {
    if (!CheckResource() || !m_pPrivate->m_bRunning)
        return;
    CMultiThreadControlPrivate &p = *m_pPrivate;
    {
        yar::yar_guard lock(&p.m_Mutex);
        // A pending request or a paused worker makes a further Pause return at once, without
        // waiting.
        if (p.m_bPauseRequested || p.m_bPaused)
            return;
        p.m_bPauseRequested = 1;
    }
    // Polls without the mutex until CheckPause confirms the pause or Stop ends the run.
    while (!p.m_bPaused && p.m_bRunning)
        YAR_Sleep(p.m_dwPollMs);
}

void CMultiThreadControl::Resume() {
    if (!CheckResource() || !m_pPrivate->m_bRunning)
        return;
    CMultiThreadControlPrivate &p = *m_pPrivate;
    bool bWasPaused;
    {
        yar::yar_guard lock(&p.m_Mutex);
        p.m_bPauseRequested = 0;
        // Only a worker that had actually paused is waited for; clearing the request is enough
        // when it had not reached CheckPause.
        bWasPaused = p.m_bPaused != 0;
    }
    // Waits until the worker leaves CheckPause and clears m_bPaused.
    while (bWasPaused && p.m_bPaused && p.m_bRunning)
        YAR_Sleep(p.m_dwPollMs);
}

void CMultiThreadControl::CheckPause() {
    if (!CheckResource() || !m_pPrivate->m_bRunning)
        return;
    CMultiThreadControlPrivate &p = *m_pPrivate;
    {
        yar::yar_guard lock(&p.m_Mutex);
        if (!p.m_bPauseRequested || p.m_bPaused)
            return;
        p.m_bPaused = 1;
    }
    // Waited out without the mutex: Resume takes it to end the pause.
    while (p.m_bPauseRequested && p.m_bRunning)
        YAR_Sleep(p.m_dwPollMs);
    yar::yar_guard lock(&p.m_Mutex);
    // Resume's wait ends on this store.
    p.m_bPaused = 0;
}

}  // namespace Vorezi
