// Periodic timers. Each timer has a serving thread that calls its callback; one clock thread
// holds the module's only timer descriptor, armed for the earliest due time, and wakes the
// serving threads whose time has come. A thousand timers so fit in the 1024 descriptors a
// process may have by default.
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/debug_output.h"
#include "internal/no_suspend_lock.h"
#include "yar/yar_thread.h"
#include "yar/yar_timer.h"

using yar::internal::NoSuspendLock;

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kFirstCallNs = 1000000;  // first call 1 ms after the start

// One running timer. The serving thread owns nothing in the table: a kill takes the run out of
// its slot first, so the slot can be reused while the thread is still ending.
struct TimerRun {
    uint32_t id = 0;
    YAR_TIMER_CALLBACK callback = nullptr;
    void *user = nullptr;
    uint64_t periodNs = 0;
    uint64_t dueNs = kNever;  // guarded by the clock's lock
    YAR_HANDLE thread = YAR_INVALID_THREAD;
    yar::internal::NoSuspendMutex lock;  // guards `due` and `stop`
    yar::internal::NoSuspendCondition wake;
    bool due = false;
    bool stop = false;
    std::atomic<bool> ended{false};
};

// The time base of the clock's descriptor: it goes on while the machine sleeps.
uint64_t BootNs() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void Report(const char *format, int err) {
    char text[1024];
    std::snprintf(text, sizeof(text), format, err);
    yar::internal::DebugOutput(text);
}

// Timers are set to resume the machine: where the process may wake it (CAP_WAKE_ALARM) a due
// time does, elsewhere it is served at the first wake-up after it.
int OpenClockDescriptor() {
    int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    return fd >= 0 ? fd : timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
}

class TimerClock {
public:
    // Starts the clock thread if it does not run; false with errno and the failure reported.
    bool Start() {
        NoSuspendLock lock(m_lock);
        if (m_fd >= 0)
            return true;
        m_fd = OpenClockDescriptor();
        if (m_fd < 0) {
            Report("YAR_SetTimer CreateWaitableTimer error, errno = %d\n", errno);
            return false;
        }
        m_thread = YAR_Thread_Create(Loop, this, 0, 0, 0, 0);
        if (m_thread == YAR_INVALID_THREAD) {
            const int err = errno;
            Report("YAR_SetTimer YAR_Thread_Create error, errno = %d\n", err);
            close(m_fd);
            m_fd = -1;
            errno = err;
            return false;
        }
        return true;
    }

    // The clock must run. The run is first due 1 ms from now.
    void Add(TimerRun *run) {
        NoSuspendLock lock(m_lock);
        run->dueNs = BootNs() + kFirstCallNs;
        m_runs.push_back(run);
        Arm();
    }

    // Once this returns, the clock no longer touches the run.
    void Remove(TimerRun *run) {
        NoSuspendLock lock(m_lock);
        m_runs.erase(std::remove(m_runs.begin(), m_runs.end(), run), m_runs.end());
    }

    // Ends the clock thread and closes the descriptor; every run must be removed.
    void Stop() {
        YAR_HANDLE thread;
        {
            NoSuspendLock lock(m_lock);
            if (m_fd < 0)
                return;
            m_stopping = true;
            itimerspec now{};
            now.it_value.tv_nsec = 1;
            timerfd_settime(m_fd, 0, &now, nullptr);
            thread = m_thread;
        }
        YAR_Thread_Wait(thread);
        NoSuspendLock lock(m_lock);
        close(m_fd);
        m_fd = -1;
        m_thread = YAR_INVALID_THREAD;
        m_stopping = false;
    }

private:
    static uint32_t Loop(void *param) {
        static_cast<TimerClock *>(param)->Run();
        return 0;
    }

    void Run() {
        const int fd = m_fd;  // fixed while the thread runs
        while (true) {
            uint64_t expirations;
            if (read(fd, &expirations, sizeof expirations) < 0 && errno != EINTR)
                return;
            NoSuspendLock lock(m_lock);
            if (m_stopping)
                return;
            WakeDueRuns(BootNs());
            Arm();
        }
    }

    // Periods missed since a run's last call are coalesced into one call.
    void WakeDueRuns(uint64_t now) {
        for (TimerRun *run : m_runs) {
            if (run->dueNs > now)
                continue;
            {
                NoSuspendLock runLock(run->lock);
                run->due = true;
            }
            run->wake.NotifyOne();
            if (run->periodNs == 0)
                run->dueNs = kNever;  // one call only
            else
                run->dueNs += ((now - run->dueNs) / run->periodNs + 1) * run->periodNs;
        }
    }

    // Under the lock: the descriptor goes off at the earliest due time.
    void Arm() {
        uint64_t earliest = kNever;
        for (const TimerRun *run : m_runs)
            earliest = std::min(earliest, run->dueNs);
        itimerspec spec{};
        if (earliest != kNever) {
            spec.it_value.tv_sec = static_cast<time_t>(earliest / 1000000000u);
            spec.it_value.tv_nsec = static_cast<long>(earliest % 1000000000u);
        }
        timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    yar::internal::NoSuspendMutex m_lock;  // guards everything below and the due times of the runs
    int m_fd = -1;
    YAR_HANDLE m_thread = YAR_INVALID_THREAD;
    bool m_stopping = false;
    std::vector<TimerRun *> m_runs;
};

// Never destroyed: a host that ends without stopping the runtime leaves the clock thread running.
TimerClock &g_clock = *new TimerClock;

// The table's lock, a critical section as on Windows: a thread suspended inside it holds it.
std::mutex g_lock;  // guards everything below
bool g_ready = false;
TimerRun *g_slots[YAR_TIMER_MAX] = {};
// Timers killed from their own callback: their thread cannot join itself, so it is joined
// later, by the next start or the module's stop.
std::vector<TimerRun *> g_ended;

thread_local TimerRun *t_servingRun = nullptr;

uint32_t Serve(void *param) {
    TimerRun *run = static_cast<TimerRun *>(param);
    t_servingRun = run;
    NoSuspendLock lock(run->lock);
    while (true) {
        run->wake.Wait(lock, [run] { return run->due || run->stop; });
        if (run->stop)
            break;
        run->due = false;
        lock.Release();
        if (run->callback)
            run->callback(run->id, run->user);
        lock.Take();
    }
    lock.Release();
    run->ended.store(true);
    return 0;
}

void Join(TimerRun *run) {
    YAR_Thread_Wait(run->thread);
    delete run;
}

// Joins the runs killed from their callbacks whose threads have ended (all of them when
// `all`), except the calling thread's own.
void JoinEnded(bool all) {
    std::vector<TimerRun *> ready;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto it = g_ended.begin(); it != g_ended.end();) {
            if ((*it)->ended.load() || (all && *it != t_servingRun)) {
                ready.push_back(*it);
                it = g_ended.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TimerRun *run : ready)
        Join(run);
}

// Makes the timer of a free slot; null with the failure reported.
std::unique_ptr<TimerRun> StartRun(uint32_t id, YAR_TIMER_CALLBACK callback, void *user, uint32_t periodMs) {
    if (!g_clock.Start())
        return nullptr;
    auto run = std::make_unique<TimerRun>();
    run->id = id;
    run->callback = callback;
    run->user = user;
    run->periodNs = uint64_t{periodMs} * 1000000u;
    run->thread = YAR_Thread_Create(Serve, run.get(), 0, 0, 0, 0);
    if (run->thread == YAR_INVALID_THREAD) {
        Report("YAR_SetTimer YAR_Thread_Create error, errno = %d\n", errno);
        return nullptr;
    }
    g_clock.Add(run.get());
    return run;
}

}  // namespace

extern "C" {

int YAR_Timer_Init(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_ready = true;
    return 0;
}

int YAR_Timer_Fini(void) {
    for (uint32_t id = 0; id < YAR_TIMER_MAX; ++id)
        YAR_KillTimer(id);
    JoinEnded(true);
    g_clock.Stop();
    std::lock_guard<std::mutex> lock(g_lock);
    g_ready = false;
    return 0;
}

int YAR_SetTimer(YAR_TIMER_CALLBACK callback, void *user, uint32_t periodMs, uint32_t *timerId, int) {
    if (!timerId)
        return -1;
    YAR_Timer_Init();
    JoinEnded(false);
    std::lock_guard<std::mutex> lock(g_lock);
    uint32_t id = 0;
    while (id < YAR_TIMER_MAX && g_slots[id])
        ++id;
    if (id == YAR_TIMER_MAX) {
        yar::internal::DebugOutput("YAR_SetTimer MAX_EVENT error\n");
        return -1;
    }
    std::unique_ptr<TimerRun> run = StartRun(id, callback, user, periodMs);
    if (!run)
        return -1;
    g_slots[id] = run.release();
    *timerId = id;
    return 0;
}

int YAR_KillTimer(uint32_t timerId) {
    if (timerId >= YAR_TIMER_MAX)
        return -1;
    TimerRun *run;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        run = g_slots[timerId];
        if (!run)
            return -1;  // a second kill must not touch a reused or freed timer
        g_slots[timerId] = nullptr;
        g_clock.Remove(run);
        {
            NoSuspendLock runLock(run->lock);
            run->stop = true;
        }
        run->wake.NotifyOne();
        if (run == t_servingRun) {
            g_ended.push_back(run);
            return 0;
        }
    }
    // Joined outside the lock: the callback may be starting or killing other timers.
    Join(run);
    return 0;
}

}  // extern "C"
