#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/thread_record.h"
#include "internal/trace_registry.h"
#include "support/need.h"
#include "support/shell.h"
#include "pool_test_support.h"
#include "thread_test_support.h"
#include "yar/yar_error.h"
#include "yar/yar_thread.h"
#include "yar/yar_trace.h"

using Clock = std::chrono::steady_clock;
using threadtest::NiceOf;
using threadtest::WaitingThread;
using std::chrono::milliseconds;

namespace {

size_t Entries() {
    return yar::yar_tlsTraceInfoOper::GetInstance().Registry()->EntryCount();
}

YAR_TRACE_INFO_T MakeInfo(const char *t1, const char *t2, const char *t3, uint8_t f1, uint8_t f2) {
    YAR_TRACE_INFO_T info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.szTrace1, t1);
    std::strcpy(info.szTrace2, t2);
    std::strcpy(info.szTrace3, t3);
    info.byTraceFlag1 = f1;
    info.byTraceFlag2 = f2;
    return info;
}

// What a started thread saw of its own trace context.
struct Seen {
    int get = 99;
    YAR_TRACE_INFO_T info;
};

uint32_t RecordContext(void *arg) {
    Seen *seen = static_cast<Seen *>(arg);
    seen->get = YAR_GetThreadTraceInfo(&seen->info);
    return 0;
}

// Three generations: each thread records its context and starts the next one.
struct Generation {
    Seen seen[3];
    int depth = 0;
};

uint32_t NextGeneration(void *arg) {
    Generation *g = static_cast<Generation *>(arg);
    int mine = g->depth++;
    g->seen[mine].get = YAR_GetThreadTraceInfo(&g->seen[mine].info);
    if (g->depth < 3) {
        YAR_HANDLE child = YAR_Thread_Create(NextGeneration, g, 0, 0, 0, 0);
        if (child)
            YAR_Thread_Wait(child);
    }
    return 0;
}

uint32_t SetFlag(void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true);
    return 0;
}

uint32_t SleepThenSetFlag(void *arg) {
    std::this_thread::sleep_for(milliseconds(150));
    return SetFlag(arg);
}

class Thread : public ::testing::Test {
protected:
    void TearDown() override { YAR_ClearThreadTraceInfo(); }
};

}  // namespace

TEST_F(Thread, InheritsTheCreatorsContextOrNone) {
    struct Case { const char *what; bool install; YAR_TRACE_INFO_T info; int expectGet; };
    const Case cases[] = {
        {"no context", false, {}, -1},
        {"full context", true, MakeInfo("session-9", "device-4", "op", 3, 250), 0},
        {"second text only", true, MakeInfo("", "device-4", "", 0, 1), 0},
    };
    for (const Case &c : cases) {
        YAR_ClearThreadTraceInfo();
        if (c.install) {
            ASSERT_EQ(YAR_SetThreadTraceInfo(&c.info), 0) << c.what;
        }
        const size_t before = Entries();
        Seen seen;
        YAR_HANDLE h = YAR_Thread_Create(RecordContext, &seen, 0, 0, 0, 0);
        ASSERT_NE(h, YAR_INVALID_THREAD) << c.what;
        ASSERT_EQ(YAR_Thread_Wait(h), 0);
        EXPECT_EQ(seen.get, c.expectGet) << c.what;
        YAR_TRACE_INFO_T expected;
        std::memset(&expected, 0, sizeof expected);
        if (c.install)
            expected = c.info;
        EXPECT_EQ(std::memcmp(&seen.info, &expected, sizeof expected), 0) << c.what;
        EXPECT_EQ(Entries(), before) << c.what << ": the thread's copy is gone with it";
    }
}

TEST_F(Thread, ContextCarriesAcrossThreeGenerations) {
    const YAR_TRACE_INFO_T root = MakeInfo("root", "chain", "three", 9, 8);
    ASSERT_EQ(YAR_SetThreadTraceInfo(&root), 0);
    const size_t before = Entries();
    Generation g;
    YAR_HANDLE h = YAR_Thread_Create(NextGeneration, &g, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    ASSERT_EQ(YAR_Thread_Wait(h), 0);
    ASSERT_EQ(g.depth, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g.seen[i].get, 0) << "generation " << i;
        EXPECT_EQ(std::memcmp(&g.seen[i].info, &root, sizeof root), 0) << "generation " << i;
    }
    EXPECT_EQ(Entries(), before);
}

TEST(ThreadJoin, NullFinishedAndRunning) {
    EXPECT_EQ(YAR_Thread_Wait(YAR_INVALID_THREAD), -1);

    std::atomic<bool> done{false};
    YAR_HANDLE finished = YAR_Thread_Create(SetFlag, &done, 0, 0, 0, 0);
    ASSERT_NE(finished, YAR_INVALID_THREAD);
    while (!done)
        std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(YAR_Thread_Wait(finished), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));

    std::atomic<bool> late{false};
    YAR_HANDLE running = YAR_Thread_Create(SleepThenSetFlag, &late, 0, 0, 0, 0);
    ASSERT_NE(running, YAR_INVALID_THREAD);
    EXPECT_EQ(YAR_Thread_Wait(running), 0);
    EXPECT_TRUE(late.load());
}

TEST(ThreadCreate, RefusesANullRoutine) {
    EXPECT_EQ(YAR_Thread_Create(nullptr, nullptr, 0, 0, 0, 0), YAR_INVALID_THREAD);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_INVALID_PARAMETER);
}

TEST(ThreadCreate, SuspendedStartWaitsForEveryResume) {
    std::atomic<bool> ran{false};
    YAR_HANDLE h = YAR_Thread_Create(SetFlag, &ran, 0, 1, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    EXPECT_EQ(YAR_Thread_Suspend(h), 0);  // suspend count 2
    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(YAR_Thread_Resume(h), 0);
    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(YAR_Thread_Resume(h), 0);
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(YAR_Thread_Suspend(nullptr), -1);
    EXPECT_EQ(YAR_Thread_Resume(nullptr), -1);
}

namespace {

// A thread that counts its steps as fast as it can, each under its own lock.
struct Stepper {
    std::mutex lock;
    std::atomic<long> steps{0};
    std::atomic<bool> leave{false};
    YAR_HANDLE handle = YAR_INVALID_THREAD;
};

uint32_t Step(void *arg) {
    Stepper *s = static_cast<Stepper *>(arg);
    while (!s->leave) {
        std::lock_guard<std::mutex> guard(s->lock);
        ++s->steps;
    }
    return 0;
}

void Start(Stepper &s) {
    s.handle = YAR_Thread_Create(Step, &s, 0, 0, 0, 0);
    ASSERT_NE(s.handle, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] { return s.steps > 0; }));
}

void Stop(Stepper &s) {
    s.leave = true;
    EXPECT_EQ(YAR_Thread_Wait(s.handle), 0);
}

// True when `still` takes no step while its twin takes 1000.
bool StandsWhileTwinSteps(const Stepper &still, const Stepper &twin) {
    const long at = still.steps, twinAt = twin.steps;
    EXPECT_TRUE(pooltest::WaitFor([&] { return twin.steps >= twinAt + 1000; }));
    return still.steps == at;
}

// The system call the thread is blocked in ("0" read, "202" futex), or "running".
std::string BlockedIn(pid_t tid) {
    std::string call;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall") >> call;
    return call;
}

}  // namespace

// Two suspends need two resumes; the thread stands from the first suspend's return. The creator
// blocks the suspend signal, as a host may, and the thread still stops.
TEST(ThreadSuspend, RunningThreadStandsUntilEveryResume) {
    sigset_t suspend, old;
    sigemptyset(&suspend);
    sigaddset(&suspend, yar::internal::SuspendSignal());
    pthread_sigmask(SIG_BLOCK, &suspend, &old);
    Stepper worker, twin;
    Start(worker);
    Start(twin);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(YAR_Thread_Suspend(worker.handle), 0);
    EXPECT_TRUE(StandsWhileTwinSteps(worker, twin));
    EXPECT_EQ(YAR_Thread_Suspend(worker.handle), 0);
    EXPECT_EQ(YAR_Thread_Resume(worker.handle), 0);
    EXPECT_TRUE(StandsWhileTwinSteps(worker, twin));
    EXPECT_EQ(YAR_Thread_Resume(worker.handle), 0);
    const long at = worker.steps;
    EXPECT_TRUE(pooltest::WaitFor([&] { return worker.steps > at; }));
    EXPECT_EQ(YAR_Thread_Resume(worker.handle), 0);  // not suspended: nothing to do
    Stop(worker);
    Stop(twin);
}

namespace {

struct PipeRead {
    int fds[2] = {-1, -1};
    std::atomic<pid_t> tid{0};
    ssize_t result = 0;
    char byte = 0;
};

uint32_t ReadOneByte(void *arg) {
    PipeRead *p = static_cast<PipeRead *>(arg);
    p->tid = gettid();
    p->result = read(p->fds[0], &p->byte, 1);
    return 0;
}

}  // namespace

// A thread stopped inside a blocking call carries on with that call after its resume.
TEST(ThreadSuspend, BlockedCallGoesOnAfterTheResume) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer runs the signal's handler only after the read has returned";
#endif
    PipeRead p;
    ASSERT_EQ(pipe(p.fds), 0);
    YAR_HANDLE h = YAR_Thread_Create(ReadOneByte, &p, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] { return p.tid != 0 && BlockedIn(p.tid) == "0"; }));
    EXPECT_EQ(YAR_Thread_Suspend(h), 0);  // returns once the thread is parked, out of the read
    EXPECT_EQ(YAR_Thread_Resume(h), 0);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.byte, 'x');
    close(p.fds[0]);
    close(p.fds[1]);
}

namespace {

struct SelfStop {
    std::atomic<YAR_HANDLE> handle{YAR_INVALID_THREAD};
    std::atomic<int> result{99};
};

uint32_t SuspendItself(void *arg) {
    SelfStop *s = static_cast<SelfStop *>(arg);
    while (!s->handle)
        std::this_thread::sleep_for(milliseconds(1));
    s->result = YAR_Thread_Suspend(s->handle);
    return 0;
}

// The thread has stopped for its newest suspension.
bool Stands(YAR_HANDLE h) {
    return h->suspendCount > 0 && h->suspensions > 0 && h->stoppedFor == h->suspensions;
}

}  // namespace

TEST(ThreadSuspend, ThreadSuspendsItselfUntilAnotherResumesIt) {
    SelfStop s;
    YAR_HANDLE h = YAR_Thread_Create(SuspendItself, &s, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    s.handle = h;
    ASSERT_TRUE(pooltest::WaitFor([&] { return Stands(h); }));
    EXPECT_EQ(s.result, 99);
    EXPECT_EQ(YAR_Thread_Resume(h), 0);
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
    EXPECT_EQ(s.result, 0);
}

namespace {

// A thread that holds the suspend signal off until it is told to let it in.
struct SignalHeldOff {
    std::atomic<bool> holding{false};
    std::atomic<bool> letIn{false};
};

uint32_t HoldOffTheSignal(void *arg) {
    SignalHeldOff *s = static_cast<SignalHeldOff *>(arg);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, yar::internal::SuspendSignal());
    pthread_sigmask(SIG_BLOCK, &suspend, nullptr);
    s->holding = true;
    while (!s->letIn)
        std::this_thread::sleep_for(milliseconds(1));
    pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
    return 0;
}

}  // namespace

// The signal of a suspend can stop a thread in the middle of an earlier stop of its own: one it
// owed as it let go of a lock, between the record of the stop and the wake of the suspender. Its
// handler finds the stop recorded, and has to wake the suspender itself, as the stop it
// interrupted cannot before the thread is resumed. Here the suspender is asleep, the record is
// made by hand, and the signal comes only then.
TEST(ThreadSuspend, ASuspenderIsWokenByAStopThatFindsItselfRecorded) {
    SignalHeldOff s;
    YAR_HANDLE h = YAR_Thread_Create(HoldOffTheSignal, &s, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] { return s.holding.load(); }));
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread suspender([&] {
        tid = gettid();
        EXPECT_EQ(YAR_Thread_Suspend(h), 0);
        returned = true;
    });
    // Not an assertion: the steps below let both threads go in any case.
    EXPECT_TRUE(pooltest::WaitFor([&] { return h->suspensions == 1 && tid && pooltest::ThreadSleeps(tid); }));
    h->stoppedFor = h->suspensions.load();
    s.letIn = true;
    EXPECT_TRUE(pooltest::WaitFor([&] { return returned.load(); })) << "the suspend waits for a wake";
    EXPECT_TRUE(Stands(h));
    EXPECT_EQ(YAR_Thread_Resume(h), 0);
    suspender.join();
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
}

namespace {

// One refused call of the runtime on the test's own thread, watched where it sets its error:
// whether the target's record lock was free then, as another thread finds by taking it.
struct ErrorWatch {
    YAR_HANDLE target = YAR_INVALID_THREAD;
    pthread_t caller = pthread_self();
    std::future<void> taker;  // holds the lock a moment once it has it
    bool set = false;
    bool lockFree = false;
};

std::atomic<ErrorWatch *> g_errorWatch{nullptr};

// The refused suspend sets its error with the record let go: a thread-local variable of a library
// loaded late may be allocated on its first use, and the allocator's lock may be held by a thread
// stopped where a suspend of that thread waits for this record.
void ExpectRefusedWithTheRecordLetGo(YAR_HANDLE h, int error) {
    ErrorWatch watch;
    watch.target = h;
    g_errorWatch = &watch;
    EXPECT_EQ(YAR_Thread_Suspend(h), -1);
    g_errorWatch = nullptr;
    EXPECT_EQ(YAR_GetSystemLastError(), error);
    EXPECT_TRUE(watch.set);
    EXPECT_TRUE(watch.lockFree) << "the error is set under the record's lock";
    if (watch.taker.valid())
        watch.taker.wait();
}

}  // namespace

extern "C" void __real_YAR_SetSystemLastError(int code);

// The errors the runtime sets by their number pass here (the test program is linked so), the
// refused suspends' among them; those it maps from errno are stored directly and do not.
extern "C" void __wrap_YAR_SetSystemLastError(int code) {
    ErrorWatch *watch = g_errorWatch.load();
    if (watch && pthread_equal(watch->caller, pthread_self()) && g_errorWatch.exchange(nullptr) == watch) {
        watch->taker =
            std::async(std::launch::async, [h = watch->target] { yar::internal::NoSuspendLock lock(h->lock); });
        watch->lockFree = watch->taker.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        watch->set = true;
    }
    __real_YAR_SetSystemLastError(code);
}

TEST(ThreadSuspend, EndedThreadIsRefused) {
    std::atomic<pid_t> tid{0};
    YAR_HANDLE h = YAR_Thread_Create(
        [](void *arg) -> uint32_t {
            static_cast<std::atomic<pid_t> *>(arg)->store(gettid());
            return 0;
        },
        &tid, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] {
        return tid != 0 && access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
    }));
    ExpectRefusedWithTheRecordLetGo(h, YAR_SYSERR_ACCESS_DENIED);
    EXPECT_EQ(YAR_Thread_Resume(h), 0);
    EXPECT_EQ(YAR_Thread_Wait(h), 0);
}

// A suspend that catches a thread on its way out of its routine holds it there: the thread is
// alive, so a second suspend counts as well, and neither waits on a lock the stopped thread holds.
TEST(ThreadSuspend, ThreadEndingRightAfterAFlagIsSuspendedTwiceAndResumedTwice) {
    // Rounds until a few hundred suspends caught the thread alive: how many do depends on the
    // scheduler.
    constexpr int kCatches = 200, kMaxRounds = 5000;
    // With a context to remove, the thread's way out passes the trace registry's lock too.
    const YAR_TRACE_INFO_T context = MakeInfo("ending", "", "", 0, 0);
    ASSERT_EQ(YAR_SetThreadTraceInfo(&context), 0);
    int caughtAlive = 0;
    for (int round = 0; round < kMaxRounds && caughtAlive < kCatches; ++round) {
        std::atomic<bool> ended{false};
        std::atomic<YAR_HANDLE> handle{YAR_INVALID_THREAD};
        struct Results { int first, second, error; };
        // Ready before the thread starts, so that it suspends the moment the flag rises.
        auto controller = std::async(std::launch::async, [&] {
            while (!ended)
                std::this_thread::yield();
            Results r;
            r.first = YAR_Thread_Suspend(handle);
            r.error = YAR_GetSystemLastError();
            r.second = YAR_Thread_Suspend(handle);
            return r;
        });
        YAR_HANDLE h = YAR_Thread_Create(SetFlag, &ended, 0, 1, 0, 0);
        if (!h) {
            ended = true;  // lets the controller go
            FAIL() << "round " << round << ": no thread";
        }
        handle = h;
        ASSERT_EQ(YAR_Thread_Resume(h), 0);
        if (controller.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": a suspend waits for the thread it stopped";
            while (controller.wait_for(milliseconds(10)) != std::future_status::ready)
                YAR_Thread_Resume(h);
        }
        const Results r = controller.get();
        if (r.first == 0) {
            ++caughtAlive;
            EXPECT_EQ(r.second, 0) << "round " << round << ": the stopped thread is alive";
            EXPECT_TRUE(Stands(h)) << "round " << round;
        } else {
            EXPECT_EQ(r.first, -1) << "round " << round;
            EXPECT_EQ(r.error, YAR_SYSERR_ACCESS_DENIED) << "round " << round;
            EXPECT_EQ(r.second, -1) << "round " << round;
        }
        EXPECT_EQ(YAR_Thread_Resume(h), 0);
        EXPECT_EQ(YAR_Thread_Resume(h), 0);
        ASSERT_EQ(YAR_Thread_Wait(h), 0) << "round " << round;
        if (HasFailure())
            break;
    }
    EXPECT_GT(caughtAlive, 0) << "no suspend came before the thread had ended";
    YAR_ClearThreadTraceInfo();
}

// A suspend whose signal cannot be queued undoes its own count only: a resume that ran meanwhile
// must not leave the count below 0, after which suspends would stop nothing.
TEST(ThreadSuspend, SuspendWhoseSignalCannotBeQueuedUndoesOnlyItsOwnCount) {
    Stepper worker, twin;
    Start(worker);
    Start(twin);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;  // no queued signal can be added
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
    std::atomic<bool> resuming{false}, leave{false};
    std::thread resumer([&] {
        resuming = true;
        while (!leave)
            YAR_Thread_Resume(worker.handle);
    });
    while (!resuming)
        std::this_thread::yield();
    int suspendedAnyway = 0, negative = 0;
    for (int round = 0; round < 20000 && !suspendedAnyway && !negative; ++round) {
        if (YAR_Thread_Suspend(worker.handle) == 0)
            ++suspendedAnyway;
        if (worker.handle->suspendCount < 0)
            ++negative;
    }
    leave = true;
    resumer.join();
    ExpectRefusedWithTheRecordLetGo(worker.handle, YAR_SYSERR_WSAEWOULDBLOCK);
    setrlimit(RLIMIT_SIGPENDING, &saved);
    EXPECT_EQ(suspendedAnyway, 0) << "a suspend returned while no signal could stop the thread";
    EXPECT_EQ(negative, 0);
    EXPECT_EQ(worker.handle->suspendCount.load(), 0);

    EXPECT_EQ(YAR_Thread_Suspend(worker.handle), 0);
    EXPECT_TRUE(StandsWhileTwinSteps(worker, twin));
    EXPECT_EQ(YAR_Thread_Resume(worker.handle), 0);
    Stop(worker);
    Stop(twin);
}

// Suspenders and resumers on several threads at once leave the thread running, each suspend
// returning with it stopped.
TEST(ThreadSuspend, RacingSuspendsAndResumes) {
    Stepper worker;
    Start(worker);
    std::atomic<int> movedWhileSuspended{0};
    std::vector<std::thread> controllers;
    for (int i = 0; i < 4; ++i)
        controllers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                ASSERT_EQ(YAR_Thread_Suspend(worker.handle), 0);
                const long at = worker.steps;
                std::this_thread::yield();
                if (worker.steps != at)
                    ++movedWhileSuspended;
                ASSERT_EQ(YAR_Thread_Resume(worker.handle), 0);
            }
        });
    for (std::thread &t : controllers)
        t.join();
    EXPECT_EQ(movedWhileSuspended, 0);
    const long at = worker.steps;
    EXPECT_TRUE(pooltest::WaitFor([&] { return worker.steps > at; }));
    Stop(worker);
}

namespace {

// A runtime thread that suspends and resumes another as fast as it can.
struct Suspender {
    YAR_HANDLE target = YAR_INVALID_THREAD;
    std::atomic<bool> leave{false};
};

uint32_t SuspendAndResume(void *arg) {
    Suspender *s = static_cast<Suspender *>(arg);
    while (!s->leave) {
        YAR_Thread_Suspend(s->target);
        YAR_Thread_Resume(s->target);
    }
    return 0;
}

}  // namespace

// A suspender stopped in the middle of its own suspend holds nothing of its target: a priority
// change of the target goes through while the suspender stands.
TEST(ThreadSuspend, StoppedSuspenderLeavesItsTargetFree) {
    constexpr int kRounds = 100000;
    constexpr auto kBudget = std::chrono::seconds(20);  // fewer rounds on a slow build
    Stepper target;
    Start(target);
    Suspender a;
    a.target = target.handle;
    YAR_HANDLE suspender = YAR_Thread_Create(SuspendAndResume, &a, 0, 0, 0, 0);
    ASSERT_NE(suspender, YAR_INVALID_THREAD);
    std::atomic<int> rounds{0};
    std::atomic<bool> over{false};
    std::thread controller([&] {
        const auto end = Clock::now() + kBudget;
        while (rounds < kRounds && !over && Clock::now() < end) {
            YAR_Thread_Suspend(suspender);
            YAR_Thread_SetPriority(target.handle, YAR_THREAD_PRIORITY_NORMAL);
            YAR_Thread_Resume(suspender);
            ++rounds;
        }
        over = true;
    });
    // A round takes microseconds: one that stands for seconds waits on the stopped suspender.
    for (int seen = -1; !over;) {
        const int at = rounds;
        if (at == seen) {
            ADD_FAILURE() << "round " << at << ": the priority change waits for the stopped suspender";
            over = true;
            YAR_Thread_Resume(suspender);  // lets the controller go
            break;
        }
        seen = at;
        pooltest::WaitFor([&] { return over.load(); }, std::chrono::seconds(5));
    }
    controller.join();
    a.leave = true;
    EXPECT_EQ(YAR_Thread_Wait(suspender), 0);
    Stop(target);
    EXPECT_GT(rounds.load(), 1000);
}

// ---- The suspend signal in a host that uses the same signal ----

namespace {

std::atomic<int> g_hostCalls{0};
std::atomic<void *> g_hostValue{nullptr};

void HostInfoHandler(int, siginfo_t *info, void *) {
    g_hostValue = info->si_value.sival_ptr;
    ++g_hostCalls;
}

void HostPlainHandler(int) {
    ++g_hostCalls;
}

// Checks of a child process: a failure ends it with status 1 and says why.
void Require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    }
}

void SetAction(int sig, void (*info)(int, siginfo_t *, void *), void (*plain)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (info) {
        action.sa_sigaction = info;
        action.sa_flags = SA_SIGINFO;
    } else {
        action.sa_handler = plain;
    }
    Require(sigaction(sig, &action, nullptr) == 0, "sigaction");
}

bool ActionIs(int sig, void (*info)(int, siginfo_t *, void *), void (*plain)(int)) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return info ? (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == info : now.sa_handler == plain;
}

void BlockHere(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Pending(int sig) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, sig) == 1;
}

struct Steppers {
    Stepper worker, twin;
    Steppers() {
        for (Stepper *s : {&worker, &twin}) {
            s->handle = YAR_Thread_Create(Step, s, 0, 0, 0, 0);
            Require(s->handle && pooltest::WaitFor([s] { return s->steps > 0; }), "runtime thread start");
        }
    }
    ~Steppers() {
        for (Stepper *s : {&worker, &twin}) {
            s->leave = true;
            YAR_Thread_Wait(s->handle);
        }
    }
    void RequireSuspendWorks() {
        Require(YAR_Thread_Suspend(worker.handle) == 0, "suspend");
        const long at = worker.steps, twinAt = twin.steps;
        Require(pooltest::WaitFor([&] { return twin.steps >= twinAt + 1000; }), "twin steps");
        Require(worker.steps == at, "the suspended thread stands");
        Require(YAR_Thread_Resume(worker.handle) == 0, "resume");
        Require(pooltest::WaitFor([&] { return worker.steps > at; }), "the resumed thread runs");
    }
};

// The host sets its action for the signal before the runtime starts a thread, and keeps the
// signal blocked on its own thread, so what it sends lands on a runtime thread. After a suspend
// and resume (the runtime's handler is in place) it sends the signal to the process with a value
// that is no pointer, then to the worker with the twin's handle as value: neither is a suspend of
// the runtime's.
void HostSendsTheSignal(void (*info)(int, siginfo_t *, void *), void (*plain)(int)) {
    const int sig = SIGRTMIN + 4;
    const int calls = info || (plain != SIG_IGN && plain != SIG_DFL) ? 1 : 0;
    SetAction(sig, info, plain);
    BlockHere(sig);
    Steppers threads;
    threads.RequireSuspendWorks();
    sigval junk;
    junk.sival_ptr = reinterpret_cast<void *>(1);
    Require(sigqueue(getpid(), sig, junk) == 0, "sigqueue");
    Require(pooltest::WaitFor([&] { return !Pending(sig) && g_hostCalls == calls; }),
            "the first signal reached the host's action");
    Require(!info || g_hostValue == junk.sival_ptr, "the host's handler saw the value sent");
    sigval twin;
    twin.sival_ptr = threads.twin.handle;
    Require(pthread_sigqueue(threads.worker.handle->thread, sig, twin) == 0, "pthread_sigqueue");
    Require(pooltest::WaitFor([&] { return !Pending(sig) && g_hostCalls == 2 * calls; }),
            "the second signal reached the host's action");
    Require(!info || g_hostValue == twin.sival_ptr, "the host's handler saw the second value");
}

void HostMovesTheRuntimeAway() {
    const int hostSignal = SIGRTMIN + 4, moved = SIGRTMIN + 6;
    setenv("YAR_SUSPEND_SIGNAL", std::to_string(moved).c_str(), 1);
    SetAction(hostSignal, HostInfoHandler, nullptr);
    Steppers threads;
    threads.RequireSuspendWorks();
    Require(yar::internal::SuspendSignal() == moved, "the runtime uses the signal named");
    Require(ActionIs(hostSignal, HostInfoHandler, nullptr), "the host's signal keeps the host's handler");
    Require(!ActionIs(moved, nullptr, SIG_DFL), "the runtime's handler is on the signal named");
}

void HostNamesNoUsableSignal() {
    setenv("YAR_SUSPEND_SIGNAL", "15", 1);  // SIGTERM: no real-time signal
    Steppers threads;
    Require(ActionIs(SIGTERM, nullptr, SIG_DFL) && ActionIs(SIGRTMIN + 4, nullptr, SIG_DFL),
            "no action changed");
    Require(YAR_Thread_Suspend(threads.worker.handle) == -1, "a running thread cannot be stopped");
    Require(YAR_GetSystemLastError() == YAR_SYSERR_NOT_SUPPORTED, "error 50");
    Require(YAR_Thread_Resume(threads.worker.handle) == 0, "resume");
    Require(threads.worker.handle->suspendCount == 0, "the refused suspend left no count");
}

// The runtime's handler is in place from its first thread on: a host that sets its own later
// takes the signal back, before any suspend too.
void HostTakesTheSignalBack() {
    Steppers threads;
    SetAction(yar::internal::SuspendSignal(), HostInfoHandler, nullptr);
    Require(YAR_Thread_Suspend(threads.worker.handle) == -1, "no suspend through the host's handler");
    Require(YAR_GetSystemLastError() == YAR_SYSERR_NOT_SUPPORTED, "error 50");
    Require(threads.worker.handle->suspendCount == 0, "the refused suspend left no count");
}

}  // namespace

// Each case runs in a process of its own, which the runtime has started no thread in yet.
TEST(ThreadSuspendSignal, OnlyTheRuntimesOwnSuspendsAreTakenFromTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = SIGRTMIN + 4;
    const struct {
        const char *name;
        std::function<void()> host;
        std::function<bool(int)> ends;
    } cases[] = {
        {"handler with siginfo", [] { HostSendsTheSignal(HostInfoHandler, nullptr); }, testing::ExitedWithCode(0)},
        {"plain handler", [] { HostSendsTheSignal(nullptr, HostPlainHandler); }, testing::ExitedWithCode(0)},
        {"ignored", [] { HostSendsTheSignal(nullptr, SIG_IGN); }, testing::ExitedWithCode(0)},
        {"default action", [] { HostSendsTheSignal(nullptr, SIG_DFL); }, testing::KilledBySignal(sig)},
        {"moved to another signal", HostMovesTheRuntimeAway, testing::ExitedWithCode(0)},
        {"no usable signal named", HostNamesNoUsableSignal, testing::ExitedWithCode(0)},
        {"host installs its handler later", HostTakesTheSignalBack, testing::ExitedWithCode(0)},
    };
    for (const auto &c : cases)
        EXPECT_EXIT((c.host(), std::exit(0)), c.ends, "") << c.name;
}

namespace {

struct ThreadFacts {
    size_t stackSize = 0;
    bool sigpipeBlocked = false;
    int nice = 99;
};

uint32_t ReadFacts(void *arg) {
    ThreadFacts *facts = static_cast<ThreadFacts *>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &facts->stackSize);
        pthread_attr_destroy(&attr);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    facts->sigpipeBlocked = sigismember(&mask, SIGPIPE) == 1;
    return 0;
}

ThreadFacts FactsOfThread(uint32_t stackSize) {
    ThreadFacts facts;
    YAR_HANDLE h = YAR_Thread_Create(ReadFacts, &facts, stackSize, 0, 0, 0);
    EXPECT_NE(h, YAR_INVALID_THREAD);
    if (h)
        YAR_Thread_Wait(h);
    return facts;
}

}  // namespace

TEST(ThreadCreate, StackSizes) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer enlarges small thread stacks";
#endif
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case { uint32_t requested; size_t expected; };
    const Case cases[] = {
        {0, defaultSize},
        {0x40000, 0x40000},
        {1, PTHREAD_STACK_MIN},
        {0x40001, 0x40000 + page},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FactsOfThread(c.requested).stackSize, c.expected) << "requested " << c.requested;
}

TEST(ThreadCreate, SigpipeIsBlockedInTheNewThreadOnly) {
    EXPECT_TRUE(FactsOfThread(0).sigpipeBlocked);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

namespace {

uint32_t ExitEarly(void *arg) {
    const YAR_TRACE_INFO_T info = MakeInfo("exit", "early", "", 0, 0);
    YAR_SetThreadTraceInfo(&info);
    YAR_Thread_Exit();
    static_cast<std::atomic<bool> *>(arg)->store(true);  // never reached
    return 0;
}

}  // namespace

TEST_F(Thread, ExitEndsTheThreadAndReleasesItsData) {
    const YAR_TRACE_INFO_T info = MakeInfo("parent", "p", "", 0, 0);
    ASSERT_EQ(YAR_SetThreadTraceInfo(&info), 0);
    const size_t before = Entries();
    std::atomic<bool> reached{false};
    YAR_HANDLE h = YAR_Thread_Create(ExitEarly, &reached, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    ASSERT_EQ(YAR_Thread_Wait(h), 0);
    EXPECT_FALSE(reached.load());
    EXPECT_EQ(Entries(), before);  // under LeakSanitizer this also shows the start data freed
}

namespace {

int MainThreadNice() {
    return NiceOf(getpid());
}

struct NiceProbe {
    std::atomic<bool> leave{false};
    std::atomic<int> nice{99};
};

uint32_t ReportNiceAtGate(void *arg) {
    NiceProbe *probe = static_cast<NiceProbe *>(arg);
    while (!probe->leave)
        std::this_thread::sleep_for(milliseconds(1));
    errno = 0;
    probe->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return 0;
}

}  // namespace

TEST(ThreadPriority, MapsToNiceValues) {
    const int classNice = MainThreadNice();  // no class set: the process's own
    EXPECT_EQ(YAR_Thread_SetPriority(nullptr, 0), -1);
    NiceProbe probe;
    YAR_HANDLE h = YAR_Thread_Create(ReportNiceAtGate, &probe, 0, 0, 0, 0);
    ASSERT_NE(h, YAR_INVALID_THREAD);
    EXPECT_EQ(YAR_Thread_SetPriority(h, 7), -1);  // not a Windows priority
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_INVALID_PARAMETER);
    EXPECT_EQ(YAR_Thread_SetPriority(h, YAR_THREAD_PRIORITY_LOWEST), 0);
    probe.leave = true;
    ASSERT_EQ(YAR_Thread_Wait(h), 0);
    EXPECT_EQ(probe.nice.load(), std::min(classNice + 10, 19));  // no nice value above 19

    EXPECT_EQ(YAR_Thread_SetPriorityClass(0x1234), -1);
    // The tests run at whatever nice value they were started with, a batch runner's too.
    ZEVA_NEED("nice", "0");
    EXPECT_EQ(YAR_Thread_SetPriorityClass(YAR_NORMAL_PRIORITY_CLASS), 0);
}

namespace {

struct Nested {
    std::atomic<int> childNice{99};
    std::atomic<bool> go{false};
};

// Set to the highest level by its creator, then starts a thread of its own.
uint32_t StartChildWhenRaised(void *param) {
    Nested *nested = static_cast<Nested *>(param);
    while (!nested->go)
        std::this_thread::sleep_for(milliseconds(1));
    WaitingThread child;
    nested->childNice = child.Nice();
    return 0;
}

}  // namespace

TEST(ThreadPriority, ANewThreadStartsAtItsClassNotAtItsCreatorsLevel) {
    const int classNice = MainThreadNice();  // no class set: the process's own
    // The creator's level, ten below the class's nice value (-20 at the least), and the class's again.
    ZEVA_NEED("nice", std::to_string(std::max(classNice - 10, -20)), std::to_string(classNice));
    Nested nested;
    YAR_HANDLE creator = YAR_Thread_Create(StartChildWhenRaised, &nested, 0, 0, 0, 0);
    ASSERT_NE(creator, YAR_INVALID_THREAD);
    // Up rather than down: from nice 19 there is no lower level.
    ASSERT_EQ(YAR_Thread_SetPriority(creator, YAR_THREAD_PRIORITY_HIGHEST), 0);
    nested.go = true;
    ASSERT_EQ(YAR_Thread_Wait(creator), 0);
    EXPECT_EQ(nested.childNice.load(), classNice);
}

TEST(ThreadPriority, LevelsAreRelativeToTheClassSaveIdleAndTimeCritical) {
    ZEVA_NEED("nice", "19", "-20", "0");  // the lowest level, the highest, and the normal class
    struct Case { uint32_t priorityClass; int32_t level; int nice; };
    const Case cases[] = {
        {YAR_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_NORMAL, 0},
        {YAR_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_LOWEST, 10},
        {YAR_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_HIGHEST, -10},
        {YAR_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_IDLE, 19},
        {YAR_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_TIME_CRITICAL, -20},
        {YAR_BELOW_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_NORMAL, 10},
        {YAR_BELOW_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_ABOVE_NORMAL, 5},
        {YAR_BELOW_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_LOWEST, 19},  // no lower nice value
        {YAR_BELOW_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_TIME_CRITICAL, -20},
        {YAR_ABOVE_NORMAL_PRIORITY_CLASS, YAR_THREAD_PRIORITY_BELOW_NORMAL, 0},
        {YAR_HIGH_PRIORITY_CLASS, YAR_THREAD_PRIORITY_NORMAL, -10},
        {YAR_HIGH_PRIORITY_CLASS, YAR_THREAD_PRIORITY_LOWEST, 0},
        {YAR_HIGH_PRIORITY_CLASS, YAR_THREAD_PRIORITY_HIGHEST, -20},
        {YAR_HIGH_PRIORITY_CLASS, YAR_THREAD_PRIORITY_IDLE, 19},
        {YAR_IDLE_PRIORITY_CLASS, YAR_THREAD_PRIORITY_NORMAL, 19},
        {YAR_IDLE_PRIORITY_CLASS, YAR_THREAD_PRIORITY_HIGHEST, 9},
        {YAR_IDLE_PRIORITY_CLASS, YAR_THREAD_PRIORITY_TIME_CRITICAL, -20},
        {YAR_REALTIME_PRIORITY_CLASS, YAR_THREAD_PRIORITY_NORMAL, -20},
        {YAR_REALTIME_PRIORITY_CLASS, YAR_THREAD_PRIORITY_LOWEST, -10},
        {YAR_REALTIME_PRIORITY_CLASS, YAR_THREAD_PRIORITY_IDLE, 19},
    };
    WaitingThread thread;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << c.priorityClass << std::dec << ", level "
                                        << c.level);
        ASSERT_EQ(YAR_Thread_SetPriorityClass(c.priorityClass), 0);
        ASSERT_EQ(YAR_Thread_SetPriority(thread.Handle(), c.level), 0);
        EXPECT_EQ(thread.Nice(), c.nice);
    }
    // A class moves every thread, the host's too, and new threads start at its normal level.
    struct Class { uint32_t priorityClass; int nice; };
    const Class classes[] = {
        {YAR_IDLE_PRIORITY_CLASS, 19}, {YAR_BELOW_NORMAL_PRIORITY_CLASS, 10}, {YAR_NORMAL_PRIORITY_CLASS, 0},
        {YAR_ABOVE_NORMAL_PRIORITY_CLASS, -5}, {YAR_HIGH_PRIORITY_CLASS, -10}, {YAR_REALTIME_PRIORITY_CLASS, -20},
    };
    ASSERT_EQ(YAR_Thread_SetPriority(thread.Handle(), YAR_THREAD_PRIORITY_NORMAL), 0);
    for (const Class &c : classes) {
        SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << c.priorityClass);
        ASSERT_EQ(YAR_Thread_SetPriorityClass(c.priorityClass), 0);
        WaitingThread newcomer;
        EXPECT_EQ(newcomer.Nice(), c.nice);
        EXPECT_EQ(thread.Nice(), c.nice);
        EXPECT_EQ(MainThreadNice(), c.nice);
    }
    EXPECT_EQ(YAR_Thread_SetPriorityClass(YAR_NORMAL_PRIORITY_CLASS), 0);
}

TEST(ThreadPriority, AClassChangeKeepsEachThreadsLevel) {
    ZEVA_NEED("nice", "0", "-10", "19", "0");  // the normal class, the high, the idle, and the normal again
    WaitingThread lowest, idle, normal;
    ASSERT_EQ(YAR_Thread_SetPriorityClass(YAR_NORMAL_PRIORITY_CLASS), 0);
    ASSERT_EQ(YAR_Thread_SetPriority(lowest.Handle(), YAR_THREAD_PRIORITY_LOWEST), 0);
    ASSERT_EQ(YAR_Thread_SetPriority(idle.Handle(), YAR_THREAD_PRIORITY_IDLE), 0);
    struct Step { uint32_t priorityClass; int lowest, idle, normal; };
    const Step steps[] = {
        {YAR_HIGH_PRIORITY_CLASS, 0, 19, -10},
        {YAR_IDLE_PRIORITY_CLASS, 19, 19, 19},  // the lowest level cut at the bottom ...
        {YAR_NORMAL_PRIORITY_CLASS, 10, 19, 0},  // ... comes back where it was
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << s.priorityClass);
        ASSERT_EQ(YAR_Thread_SetPriorityClass(s.priorityClass), 0);
        EXPECT_EQ(lowest.Nice(), s.lowest);
        EXPECT_EQ(idle.Nice(), s.idle);
        EXPECT_EQ(normal.Nice(), s.normal);
        EXPECT_EQ(MainThreadNice(), s.normal);
    }
}

namespace {

// Set in the environment of the copy of a test that runs in a process id namespace of its own.
constexpr char kOwnPidNamespace[] = "THREAD_TEST_OWN_PID_NAMESPACE";

bool Listed(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A host thread started with the id the namespace hands out next set to `tid`: its id, 0 when
// the next id cannot be set.
pid_t StartHostThreadAs(pid_t tid, std::thread *host, const std::atomic<bool> &leave) {
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    if (!(next << tid - 1 << std::flush))
        return 0;
    std::atomic<pid_t> id{0};
    *host = std::thread([&id, &leave] {
        id = gettid();
        while (!leave)
            std::this_thread::sleep_for(milliseconds(1));
    });
    while (id == 0)
        std::this_thread::yield();
    return id;
}

// Where the next thread id can be chosen: a runtime thread set to its lowest level ends, and a
// thread of the host takes its id. A class change gives that thread the class's normal level.
void HostThreadTakesAnEndedThreadsId() {
    ASSERT_EQ(YAR_Thread_SetPriorityClass(YAR_BELOW_NORMAL_PRIORITY_CLASS), 0);
    pid_t tid = 0;
    {
        WaitingThread ended;
        ASSERT_EQ(YAR_Thread_SetPriority(ended.Handle(), YAR_THREAD_PRIORITY_LOWEST), 0);
        ASSERT_EQ(ended.Nice(), 19);
        tid = ended.Tid();
    }
    ASSERT_TRUE(pooltest::WaitFor([&] { return !Listed(tid); }));
    std::atomic<bool> leave{false};
    std::thread host;
    const pid_t hostTid = StartHostThreadAs(tid, &host, leave);
    ASSERT_NE(hostTid, 0) << "the next thread id cannot be set";
    EXPECT_EQ(hostTid, tid) << "the host thread has another id";
    EXPECT_EQ(NiceOf(hostTid), 10);
    EXPECT_EQ(YAR_Thread_SetPriorityClass(YAR_BELOW_NORMAL_PRIORITY_CLASS), 0);
    EXPECT_EQ(NiceOf(hostTid), 10) << "the host thread got the ended runtime thread's level";
    leave = true;
    host.join();
}

// The forked child of a runtime thread at a level of its own, while another runtime thread is at
// the lowest level: once that thread has ended in the parent, a host thread of the child takes its
// id. A class change in the child gives the host thread the class's normal level and keeps the
// forking thread's. Answers "host <nice> forking <nice>", or what went wrong.
std::string ForkedChildLevels(pid_t endedTid, int parentDone) {
    char ended;
    if (read(parentDone, &ended, 1) != 1)
        return "the parent did not say its thread ended";
    std::atomic<bool> leave{false};
    std::thread host;
    const pid_t hostTid = StartHostThreadAs(endedTid, &host, leave);
    std::string answer;
    if (hostTid != endedTid)
        answer = "the host thread has id " + std::to_string(hostTid);
    else if (YAR_Thread_SetPriorityClass(YAR_NORMAL_PRIORITY_CLASS) != 0)
        answer = "the class cannot be set";
    else
        answer = "host " + std::to_string(NiceOf(hostTid)) + " forking " + std::to_string(NiceOf(gettid()));
    leave = true;
    if (host.joinable())
        host.join();
    return answer;
}

struct Forking {
    pid_t endedTid = 0;
    int parentDone = -1;  // read end: a byte once the parent's thread has ended
    int answer = -1;      // write end of the child's answer
    std::atomic<bool> go{false};
    pid_t child = -1;
};

uint32_t ForkWhenTold(void *param) {
    Forking *forking = static_cast<Forking *>(param);
    while (!forking->go)
        std::this_thread::sleep_for(milliseconds(1));
    forking->child = fork();
    if (forking->child == 0) {
        const std::string answer = ForkedChildLevels(forking->endedTid, forking->parentDone);
        _exit(write(forking->answer, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    return 0;
}

void ForkedChildKeepsOnlyItsOwnLevel() {
    ASSERT_EQ(YAR_Thread_SetPriorityClass(YAR_BELOW_NORMAL_PRIORITY_CLASS), 0);
    int done[2], answer[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(answer), 0);
    Forking forking;
    forking.parentDone = done[0];
    forking.answer = answer[1];
    std::optional<WaitingThread> ended(std::in_place);
    ASSERT_EQ(YAR_Thread_SetPriority(ended->Handle(), YAR_THREAD_PRIORITY_LOWEST), 0);
    forking.endedTid = ended->Tid();
    YAR_HANDLE forker = YAR_Thread_Create(ForkWhenTold, &forking, 0, 0, 0, 0);
    ASSERT_NE(forker, YAR_INVALID_THREAD);
    ASSERT_EQ(YAR_Thread_SetPriority(forker, YAR_THREAD_PRIORITY_BELOW_NORMAL), 0);
    forking.go = true;
    ASSERT_EQ(YAR_Thread_Wait(forker), 0);
    ASSERT_GT(forking.child, 0);
    close(answer[1]);
    ended.reset();
    ASSERT_TRUE(pooltest::WaitFor([&] { return !Listed(forking.endedTid); }));
    ASSERT_EQ(write(done[1], "e", 1), 1);
    std::string text;
    char chunk[128];
    for (ssize_t n; (n = read(answer[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    int status = 0;
    ASSERT_EQ(waitpid(forking.child, &status, 0), forking.child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The normal class: the host thread at its normal level, the forking thread below normal.
    EXPECT_EQ(text, "host 0 forking 5");
    for (int fd : {done[0], done[1], answer[0]})
        close(fd);
}

// Runs `body` in a copy of the current test that is pid 1 of a process id namespace of its own,
// with a /proc of its own, where the next thread id can be set. The copy ends with unshare.
void InOwnPidNamespace(void (*body)()) {
    if (std::getenv(kOwnPidNamespace)) {
        body();
        return;
    }
    ZEVA_NEED("unshare", "--pid", "--fork", "--mount-proc");
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    const zeva::test::CmdResult r =
        zeva::test::Run({"timeout", "120", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "env",
                         std::string(kOwnPidNamespace) + "=1", exe,
                         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    EXPECT_EQ(r.status, 0) << zeva::test::ChildOutput(r.out);
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << zeva::test::ChildOutput(r.out);
}

}  // namespace

// The level of a runtime thread goes with it: a host thread that takes its id later is the
// class's like any other thread of the host.
TEST(ThreadPriority, AHostThreadOnAnEndedThreadsIdGetsTheClassNormalLevel) {
    ZEVA_NEED("nice", "10", "19");  // the class below normal, its lowest level
    InOwnPidNamespace(HostThreadTakesAnEndedThreadsId);
}

// A forked child keeps the level of the thread that forked, and none of the parent's other threads.
TEST(ThreadPriority, AForkedChildKeepsOnlyTheForkingThreadsLevel) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot follow a thread started in a child forked while other threads ran";
#endif
    ZEVA_NEED("nice", "10", "19", "0");  // the class below normal, its lowest level, and the normal class
    InOwnPidNamespace(ForkedChildKeepsOnlyItsOwnLevel);
}

TEST(ThreadPriority, WithoutAClassTheProcessStartNiceValueIsTheBase) {
    // 7, or the nice value the test runs at where that is above: anyone may go up.
    const int base = std::max(7, MainThreadNice());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        setpriority(PRIO_PROCESS, 0, base);
        execl(YAR_NICE_PROBE, YAR_NICE_PROBE, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char text[64] = {};
    ssize_t got = 0;
    for (ssize_t n; (n = read(out[0], text + got, sizeof text - 1 - got)) > 0;)
        got += n;
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Started at the base; the lowest level 10 below it, where there is one.
    EXPECT_EQ(text, std::to_string(base) + " " + std::to_string(std::min(base + 10, 19)) + "\n");
}

TEST(ThreadClass, CreateJoinAndForget) {
    yar::yar_thread t;
    EXPECT_EQ(t.Join(), -1);
    EXPECT_EQ(t.SetPriorityClass(YAR_NORMAL_PRIORITY_CLASS), -1);
    std::atomic<bool> ran{false};
    ASSERT_EQ(t.Create(SetFlag, &ran, 0, 1, 0, 0), 0);
    EXPECT_EQ(t.Resume(), 0);
    EXPECT_EQ(t.SetPriority(YAR_THREAD_PRIORITY_NORMAL), 0);
    EXPECT_EQ(t.Join(), 0);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(t.Join(), -1);
    EXPECT_EQ(t.Create(nullptr, nullptr, 0, 0, 0, 0), -1);
}

TEST(ThreadTls, SlotsArePerThread) {
    EXPECT_EQ(YAR_ThreadTls_GetValue(-1), nullptr);
    EXPECT_EQ(YAR_ThreadTls_SetValue(-1, &errno), -1);
    EXPECT_EQ(YAR_ThreadTls_Destroy(-1), -1);
    int32_t a = YAR_ThreadTls_Create();
    int32_t b = YAR_ThreadTls_Create();
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    ASSERT_NE(a, b);
    int mine = 1, theirs = 2;
    EXPECT_EQ(YAR_ThreadTls_SetValue(a, &mine), 0);
    EXPECT_EQ(YAR_ThreadTls_GetValue(b), nullptr);
    void *seenBefore = &mine, *seenAfter = nullptr;
    std::thread([&] {
        seenBefore = YAR_ThreadTls_GetValue(a);
        YAR_ThreadTls_SetValue(a, &theirs);
        seenAfter = YAR_ThreadTls_GetValue(a);
    }).join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    EXPECT_EQ(YAR_ThreadTls_GetValue(a), &mine);
    EXPECT_EQ(YAR_ThreadTls_Destroy(a), 0);
    EXPECT_EQ(YAR_ThreadTls_Destroy(b), 0);
}

namespace {

long VirtualMemoryBytes() {
    FILE *status = std::fopen("/proc/self/status", "r");
    long kib = 0;
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %ld kB", &kib) == 1)
            break;
    if (status)
        std::fclose(status);
    return kib * 1024;
}

}  // namespace

// A start that fails returns null with the system error set and frees what it allocated (the
// leak check of the sanitizer build sees the rest).
TEST(ThreadCreate, FailedStartReportsAndFreesItsData) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(VirtualMemoryBytes()) + (256u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    std::atomic<bool> ran{false};
    YAR_HANDLE h = YAR_Thread_Create(SetFlag, &ran, 0xFFFF0000u, 0, 0, 0);  // a 4 GiB stack cannot fit
    const int error = YAR_GetSystemLastError();
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(h, YAR_INVALID_THREAD);
    EXPECT_EQ(error, YAR_SYSERR_NOT_ENOUGH_MEMORY);
    if (h)
        YAR_Thread_Wait(h);
    EXPECT_FALSE(ran.load());
}
