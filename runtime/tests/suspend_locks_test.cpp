// A runtime thread suspended in the middle of a runtime call holds none of the runtime's own locks:
// other threads' calls go on while it stands.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pool_test_support.h"
#include "yar/yar_asyncio.h"
#include "yar/yar_cond.h"
#include "yar/yar_debug.h"
#include "yar/yar_file.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"
#include "yar/yar_thread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer's quarantine makes every thread's frees meet in its own locks, which the
// stopped thread may hold (as a thread suspended on Windows may hold the heap's lock).
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif

namespace {

constexpr int kRounds = 3000;
constexpr auto kBudget = 4s;  // per case: fewer rounds on a slow build
constexpr auto kLimit = 5s;   // a step takes microseconds: one that takes this long waits

// Waits without sleeping: the rounds are many and short.
template <typename Done>
bool Within(std::chrono::nanoseconds limit, Done done) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs calls on a thread of its own, started once: a thread started for each call would need the
// allocator's and the system's locks, which the stopped thread may hold (as a thread suspended on
// Windows may hold the heap's).
class Caller {
public:
    Caller() : m_thread([this] { Serve(); }) {}
    ~Caller() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_leave = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;

    void Start(const std::function<bool()> &call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_call = &call;
        m_done = false;
        m_changed.notify_all();
    }
    bool Returned(std::chrono::nanoseconds limit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [this] { return m_done; });
    }
    // Once the call has returned, however long that takes.
    bool Result() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_done; });
        return m_result;
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            m_changed.wait(lock, [this] { return m_leave || m_call; });
            if (m_leave)
                return;
            const std::function<bool()> *call = m_call;
            lock.unlock();
            const bool result = (*call)();
            lock.lock();
            m_call = nullptr;
            m_result = result;
            m_done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    const std::function<bool()> *m_call = nullptr;
    bool m_done = false;
    bool m_result = false;
    bool m_leave = false;
    std::thread m_thread;
};

// A runtime thread that repeats one step until told to leave.
struct Repeater {
    std::function<void()> step;
    std::atomic<bool> leave{false};
    std::atomic<long> steps{0};
};

uint32_t Repeat(void *arg) {
    Repeater *r = static_cast<Repeater *>(arg);
    while (!r->leave) {
        r->step();
        ++r->steps;
    }
    return 0;
}

struct Case {
    const char *name;
    std::function<void()> repeated;  // by the thread that is stopped again and again
    std::function<bool()> other;     // by another thread while it stands: true when it worked
};

// Stops the repeating thread again and again: each time the other call has to get through while
// it stands, and the thread has to go on after its resume.
void StopAgainAndAgain(const Case &c) {
    SCOPED_TRACE(c.name);
    Repeater r;
    r.step = c.repeated;
    YAR_HANDLE h = YAR_Thread_Create(Repeat, &r, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] { return r.steps > 0; }));
    Caller other;
    const auto end = Clock::now() + kBudget;
    bool fine = true;
    for (int round = 0; round < kRounds && Clock::now() < end && fine; ++round) {
        EXPECT_EQ(YAR_Thread_Suspend(h), 0);
        const long steps = r.steps;
        other.Start(c.other);
        const bool through = other.Returned(kLimit);
        YAR_Thread_Resume(h);  // lets a waiting call go
        EXPECT_TRUE(through) << "round " << round << ": the call waits for the stopped thread";
        EXPECT_TRUE(other.Result()) << "round " << round;
        const bool goesOn = Within(kLimit, [&] { return r.steps > steps; });
        EXPECT_TRUE(goesOn) << "round " << round << ": the thread does not go on after its resume";
        fine = through && goesOn;
    }
    r.leave = true;
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
}

int32_t Routine(int32_t, int32_t, void *done) {
    static_cast<std::atomic<bool> *>(done)->store(true);
    return 0;
}

bool PostAndWaitForTheRoutine(YAR_IOQUEUE queue) {
    std::atomic<bool> done{false};
    return YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &done, 0, 0, &done, Routine) == 0 &&
           Within(kLimit, [&] { return done.load(); });
}

// The file goes when it is closed.
bool OpenAndClose(const std::string &path) {
    YAR_FILE_HANDLE file = YAR_OpenFile(path.c_str(), YAR_FILE_READ | YAR_FILE_WRITE | YAR_FILE_CREATE,
                                        YAR_FPROT_DELETE_ON_CLOSE);
    return file >= 0 && YAR_CloseFile(file) == 0;
}

bool CreateAndCloseIpv6Socket() {
    const int sock = YAR_CreateSocket(23, SOCK_DGRAM, 0);
    return sock >= 0 && YAR_CloseSocket(sock, 0) == 0;
}

void Discard(const char *, void *) {}

}  // namespace

TEST(SuspendLocks, AStoppedThreadHoldsUpNoOtherThreadsCall) {
    ASSERT_EQ(YAR_AsyncIO_Init(), 0);
    YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx2(2);
    ASSERT_NE(queue, nullptr);
    YAR_SEM_T sem;
    ASSERT_EQ(YAR_SemCreate(&sem, 0), 0);
    YAR_DEBUG_SINK previous = YAR_SetDebugSink(Discard, nullptr);
    // Relative, so that the open asks the system for the working directory under the lock.
    const std::string name = "suspend_locks_" + std::to_string(getpid());
    const Case cases[] = {
        {"a post to an async queue", [&] { PostAndWaitForTheRoutine(queue); },
         [&] { return PostAndWaitForTheRoutine(queue); }},
        {"a semaphore",
         [&] {
             YAR_SemPost(&sem);
             YAR_SemWait(&sem);
         },
         [&] { return YAR_SemPost(&sem) == 0 && YAR_SemTimedWait(&sem, 5000) == 0; }},
        {"debugger output", [] { YAR_OutputDebug("repeated"); },
         [] {
             YAR_OutputDebug("other");
             return true;
         }},
        // A number that names no socket: few system calls beside the lock.
        {"a socket's close", [] { YAR_CloseSocket(-1, 0); }, [] { return CreateAndCloseIpv6Socket(); }},
        {"a file's open", [&] { OpenAndClose(name + "_repeated"); }, [&] { return OpenAndClose(name + "_other"); }},
        {"a conversion to the code page", [] { YAR_Utf8ToAnsi("text"); },
         [] { return YAR_Utf8ToAnsi("text") == "text"; }},
    };
    for (const Case &c : cases)
        StopAgainAndAgain(c);
    YAR_SetDebugSink(previous, nullptr);
    YAR_SemDestroy(&sem);
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
}

namespace {

struct Taker {
    YAR_SEM_T sem;
    std::atomic<bool> leave{false};
    std::atomic<long> taken{0};
};

uint32_t TakeUnits(void *arg) {
    Taker *t = static_cast<Taker *>(arg);
    while (YAR_SemWait(&t->sem) == 0 && !t->leave)
        ++t->taken;
    return 0;
}

}  // namespace

// A thread waiting on a semaphore lets go of its lock while it sleeps: it can be stopped there, and
// it takes nothing posted while it stands.
TEST(SuspendLocks, AWaiterCanBeStoppedAndTakesNothingWhileItStands) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer holds back a signal that comes just before the wait's system call "
                    "until the wait ends";
#endif
    Taker t;
    ASSERT_EQ(YAR_SemCreate(&t.sem, 0), 0);
    YAR_HANDLE h = YAR_Thread_Create(TakeUnits, &t, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    Caller suspender;
    const std::function<bool()> suspend = [h] { return YAR_Thread_Suspend(h) == 0; };
    const auto end = Clock::now() + kBudget;
    for (int round = 0; round < kRounds && Clock::now() < end && !HasFailure(); ++round) {
        suspender.Start(suspend);
        if (!suspender.Returned(kLimit)) {
            ADD_FAILURE() << "round " << round << ": the waiting thread cannot be stopped";
            YAR_SemPost(&t.sem);  // lets it stop
            suspender.Result();
            break;
        }
        EXPECT_TRUE(suspender.Result());
        const long taken = t.taken;
        EXPECT_EQ(YAR_SemPost(&t.sem), 0);
        EXPECT_EQ(YAR_SemTimedWait(&t.sem, 5000), 0) << "round " << round << ": the stopped thread took it";
        EXPECT_EQ(t.taken, taken) << "round " << round;
        EXPECT_EQ(YAR_Thread_Resume(h), 0);
        EXPECT_EQ(YAR_SemPost(&t.sem), 0);
        EXPECT_TRUE(pooltest::WaitFor([&] { return t.taken > taken; }, kLimit)) << "round " << round;
    }
    YAR_Thread_Resume(h);
    t.leave = true;
    YAR_SemPost(&t.sem);
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
    YAR_SemDestroy(&t.sem);
}
