// Suspending and resuming a runtime thread. Linux has no call that stops another thread, so the
// suspender queues it a real-time signal whose handler parks it until its suspend count is back at
// 0, the way garbage collectors stop threads. The handler touches only atomics, a key of its own
// thread and the futex, and with SA_RESTART the system calls it interrupts go on once the thread
// is resumed.
//
// Each rise of the count from 0 is a numbered suspension; a parked thread records the last one it
// stopped for, and a suspender returns once the newest is recorded (or a resume already came).
// Resume takes no lock. A runtime thread takes the signal only while its routine runs: the steps
// of the runtime around the routine take locks (the record's, the trace registry's), and a thread
// parked inside one would hold up every suspender, and every thread start, until resumed. A
// thread past its routine parks by itself at its end. Inside its routine, a thread that holds one
// of the runtime's own locks is stopped only as it lets go of it (no_suspend_lock.h): its handler
// records the suspension as owed instead, which is as good as stopped to the suspender. Waiting
// for the stop itself could wait on any thread, one the suspender has stopped among them.
//
// The signal may be the host's as well. The handler is installed before the first runtime thread
// starts, so a runtime thread never meets the signal without it, and it hands on everything but
// the runtime's own suspends to what the host had installed. YAR_SUSPEND_SIGNAL moves the runtime
// to another real-time signal.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/futex_linux.h"
#include "internal/syserr.h"
#include "internal/thread_fork.h"
#include "internal/thread_record.h"
#include "yar/yar_error.h"

using yar::internal::FutexWait;
using yar::internal::NoSuspendLock;

namespace {

// Real-time, so it is queued and never merged with one the host sends.
constexpr int kDefaultSignalOffset = 4;

// Set once, before the handler is installed.
struct HandlerState {
    struct sigaction host;  // what the host had installed for the signal
    // The calling thread's record while its routine runs: the only pointer the handler trusts.
    // glibc reads a key from the thread's own descriptor, with no lock and no allocation, so the
    // handler may (a thread-local variable of a library loaded late may be allocated on first use).
    pthread_key_t ownRecord;
};

std::atomic<const HandlerState *> g_handler{nullptr};

void Bump(YAR_THREAD_S *record) {
    record->changes.fetch_add(1);
    yar::internal::FutexWake(&record->changes);
}

// Lowers the count unless it is 0 already (a resume may have come first); wakes the thread when
// it reaches 0.
void DropSuspension(YAR_THREAD_S *record) {
    int count = record->suspendCount.load();
    while (count > 0 && !record->suspendCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1)
        Bump(record);
}

// A signal that is not one of the runtime's suspends gets what the host installed for it.
void HandOn(const struct sigaction *host, int sig, siginfo_t *info, void *context) {
    if (host->sa_handler == SIG_IGN)
        return;
    if (host->sa_handler == SIG_DFL) {
        // The default of a real-time signal ends the process: it does, once this handler returns.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(sig, &fallback, nullptr);
        raise(sig);
        return;
    }
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &host->sa_mask, &saved);
    if (host->sa_flags & SA_SIGINFO)
        host->sa_sigaction(sig, info, context);
    else
        host->sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The thread stops as it lets go of its last lock, before it leaves the runtime call; the
// suspender of the newest suspension may return now.
void OweStop(YAR_THREAD_S *own) {
    own->stopOwed.store(true, std::memory_order_relaxed);
    own->owedFor.store(own->suspensions.load());
    Bump(own);
}

void OnSuspendSignal(int sig, siginfo_t *info, void *context) {
    const int saved = errno;
    const HandlerState *state = g_handler.load(std::memory_order_acquire);
    auto *own = static_cast<YAR_THREAD_S *>(pthread_getspecific(state->ownRecord));
    // A suspend is queued by this process to the thread whose record it names.
    if (!own || info->si_code != SI_QUEUE || info->si_pid != getpid() || info->si_value.sival_ptr != own)
        HandOn(&state->host, sig, info, context);
    else if (own->locksHeld.load(std::memory_order_relaxed) > 0)
        OweStop(own);
    else
        yar::internal::ParkWhileSuspended(own);
    errno = saved;
}

bool HandlerInstalled(int sig) {
    struct sigaction now;
    return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnSuspendSignal;
}

// The signal YAR_SUSPEND_SIGNAL names, SIGRTMIN+4 without it; 0 for a value that names no
// real-time signal.
int ChosenSignal() {
    const char *text = std::getenv("YAR_SUSPEND_SIGNAL");
    if (!text || !*text)
        return SIGRTMIN + kDefaultSignalOffset;
    char *end = nullptr;
    errno = 0;
    const long sig = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && sig >= SIGRTMIN && sig <= SIGRTMAX ? static_cast<int>(sig) : 0;
}

// The signal with the handler installed on it, or 0.
int InstallHandler(int sig) {
    static HandlerState state;
    // Ready first: the handler may run on another thread as soon as it is installed.
    if (sig == 0 || sigaction(sig, nullptr, &state.host) != 0 || pthread_key_create(&state.ownRecord, nullptr) != 0)
        return 0;
    g_handler.store(&state, std::memory_order_release);
    struct sigaction action {};
    action.sa_sigaction = OnSuspendSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0 ? sig : 0;
}

void SetSuspendMask(int sig, int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(how, &set, nullptr);
}

// Queues the signal that stops the thread; 0, or the system error.
int QueueSuspend(YAR_THREAD_S *record) {
    const int sig = yar::internal::SuspendSignal();
    // Without its handler (none named, or the host has put its own on it since) the signal would
    // stop nothing.
    if (sig == 0 || !HandlerInstalled(sig))
        return YAR_SYSERR_NOT_SUPPORTED;
    sigval value;
    value.sival_ptr = record;
    const int err = pthread_sigqueue(record->thread, sig, value);
    return err == 0 ? 0 : yar::internal::MapErrno(err);
}

bool Reached(const std::atomic<uint32_t> &number, uint32_t suspension) {
    return int32_t(number.load() - suspension) >= 0;
}

// Waits until the thread has stopped for `suspension`, or owes that stop, or has been resumed
// meanwhile.
void WaitStopped(YAR_THREAD_S *record, uint32_t suspension) {
    for (;;) {
        const uint32_t seen = record->changes.load();
        if (Reached(record->stoppedFor, suspension) || Reached(record->owedFor, suspension) ||
            record->suspendCount.load() == 0)
            return;
        FutexWait(&record->changes, seen);
    }
}

int Fail(int syserr) {
    YAR_SetSystemLastError(syserr);
    return -1;
}

// Under the thread's record lock: counts one more suspension and, for a thread that runs its
// routine, queues the signal that stops it. 0, or the system error with nothing counted.
int CountSuspension(YAR_HANDLE thread, bool self, bool *running, uint32_t *suspension) {
    NoSuspendLock lock(thread->lock);
    if (thread->ended)
        return YAR_SYSERR_ACCESS_DENIED;
    // Before its gate the thread is held there; after it, the first suspend has to stop it and
    // every later one waits until it stands.
    *running = thread->started;
    const bool first = thread->suspendCount.fetch_add(1) == 0;
    *suspension = thread->suspensions.load();
    if (*running && first) {
        *suspension = thread->suspensions.fetch_add(1) + 1;
        Bump(thread);  // a thread still parked for an earlier suspension stops for this one too
        // Only a thread inside its routine needs the signal: past it, the thread parks by itself.
        if (int err = (self || thread->finished) ? 0 : QueueSuspend(thread); err != 0) {
            DropSuspension(thread);
            return err;
        }
    }
    return 0;
}

}  // namespace

namespace yar::internal {

int SuspendSignal() {
    static const int sig = InstallHandler(ChosenSignal());
    return sig;
}

void ParkWhileSuspended(YAR_THREAD_S *record) {
    // A park in the handler may have interrupted one of the thread's own between the record of
    // the stop and the wake of its suspender, which then comes only after the resume: each park
    // wakes the suspender once, even where it finds the stop recorded.
    bool told = false;
    for (;;) {
        const uint32_t seen = record->changes.load();
        if (record->suspendCount.load() == 0)
            return;
        // Read after the count: a suspension numbered here has raised the count the loop will see
        // fall to 0 again before the thread moves on.
        const uint32_t suspension = record->suspensions.load();
        if (record->stoppedFor.load() != suspension || !told) {
            record->stoppedFor.store(suspension);
            Bump(record);
            told = true;
            continue;
        }
        FutexWait(&record->changes, seen);
    }
}

void OpenSuspendSignal(YAR_THREAD_S *record) {
    if (int sig = SuspendSignal()) {
        pthread_setspecific(g_handler.load()->ownRecord, record);
        SetSuspendMask(sig, SIG_UNBLOCK);
    }
}

void CloseSuspendSignal() {
    if (int sig = SuspendSignal())
        SetSuspendMask(sig, SIG_BLOCK);
}

YAR_THREAD_S *SuspendableSelf() {
    const HandlerState *state = g_handler.load(std::memory_order_acquire);
    return state ? static_cast<YAR_THREAD_S *>(pthread_getspecific(state->ownRecord)) : nullptr;
}

// The count is the thread's own and its handler runs on the thread: only the compiler's order of
// the count and the lock matters.
void HoldOffSuspend(YAR_THREAD_S *self) {
    self->locksHeld.store(self->locksHeld.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void AllowSuspend(YAR_THREAD_S *self) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int held = self->locksHeld.load(std::memory_order_relaxed) - 1;
    self->locksHeld.store(held, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A suspend that comes from here on stops the thread in the handler.
    if (held == 0 && self->stopOwed.load(std::memory_order_relaxed)) {
        self->stopOwed.store(false, std::memory_order_relaxed);
        ParkWhileSuspended(self);
    }
}

void ForgetSuspensions(YAR_THREAD_S *record) {
    record->suspendCount.store(0);
    record->stopOwed.store(false, std::memory_order_relaxed);
}

void StandAtEnd(YAR_THREAD_S *record) {
    {
        NoSuspendLock lock(record->lock);
        record->finished = true;
    }
    for (;;) {
        ParkWhileSuspended(record);
        // Ended only with no suspension left, under the lock every suspender checks it under.
        NoSuspendLock lock(record->lock);
        record->ended = record->suspendCount.load() == 0;
        if (record->ended)
            return;
    }
}

}  // namespace yar::internal

extern "C" {

int YAR_Thread_Suspend(YAR_HANDLE thread) {
    if (!thread)
        return -1;
    // A forked child's copy of a parent's thread: none to stop, as after its end.
    if (!yar::internal::OfThisProcess(thread))
        return Fail(YAR_SYSERR_ACCESS_DENIED);
    const bool self = pthread_equal(thread->thread, pthread_self());
    bool running = false;
    uint32_t suspension = 0;
    // The error is set with the record let go: a thread-local variable of a library loaded late
    // may be allocated on first use.
    if (int err = CountSuspension(thread, self, &running, &suspension); err != 0)
        return Fail(err);
    if (running && self)
        yar::internal::ParkWhileSuspended(thread);
    else if (running)
        WaitStopped(thread, suspension);
    return 0;
}

int YAR_Thread_Resume(YAR_HANDLE thread) {
    if (!thread)
        return -1;
    if (yar::internal::OfThisProcess(thread))
        DropSuspension(thread);
    return 0;
}

}  // extern "C"
