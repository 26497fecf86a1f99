// A runtime thread suspended in the middle of a runtime call holds none of the runtime's own locks:
// other threads' calls go on while it stands. Its suspend does not wait for it to let go of them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/thread_record.h"
#include "pool_test_support.h"
#include "support/scratch_dir.h"
#include "support/shell.h"
#include "thread_test_support.h"
#include "yar/yar_asyncio.h"
#include "yar/yar_cond.h"
#include "yar/yar_debug.h"
#include "yar/yar_file.h"
#include "yar/yar_socket.h"
#include "yar/yar_string.h"
#include "yar/yar_thread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// The working directory is the given folder while the object lives.
class WorkingIn {
public:
    explicit WorkingIn(const std::string &path) : m_back(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        m_entered = m_back >= 0 && chdir(path.c_str()) == 0;
    }
    ~WorkingIn() {
        if (m_entered) {
            EXPECT_EQ(fchdir(m_back), 0);
        }
        if (m_back >= 0)
            close(m_back);
    }
    WorkingIn(const WorkingIn &) = delete;
    WorkingIn &operator=(const WorkingIn &) = delete;
    bool Entered() const { return m_entered; }

private:
    int m_back;
    bool m_entered = false;
};

// Runs the running test again in a child process whose environment has `variable` set to `value`
// and `marker` set; true when it passed, else how it ended and what it said. A child that outlasts
// the limit is ended.
bool PassesInAChild(const char *marker, const std::string &variable, const std::string &value,
                    std::chrono::milliseconds limit, std::string *report) {
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string setting = variable + "=";
    std::vector<std::string> env{setting + value, std::string(marker) + "=1"};
    for (char **p = environ; *p; ++p)
        if (std::strncmp(*p, setting.c_str(), setting.size()) != 0)
            env.push_back(*p);
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, &filter[0], nullptr};
    // What the child says goes to a file without a name, which no one else can open or replace.
    const int output = memfd_create("suspend-locks-child", MFD_CLOEXEC);
    if (output < 0) {
        *report = "no file for its output: " + std::string(std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, output, STDERR_FILENO);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, exe, &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (err != 0) {
        close(output);
        *report = "not started: " + std::string(std::strerror(err));
        return false;
    }
    const int status = threadtest::WaitChild(pid, limit);
    const bool hung = status < 0;
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = pread(output, buf, sizeof buf, static_cast<off_t>(said.size()))) > 0;)
        said.append(buf, static_cast<size_t>(n));
    close(output);
    *report = (hung ? "hung" : "wait status " + std::to_string(status)) + ", saying:\n" + zeva::test::ChildOutput(said);
    return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           said.find("[  PASSED  ] 1 test.") != std::string::npos;
}

void StopEachCallAgainAndAgain() {
    // Files by relative name, so that the open asks the system for the working directory under
    // the lock.
    const testsupport::ScratchDir scratch;
    const WorkingIn working(scratch.Path());
    ASSERT_TRUE(working.Entered());
    ASSERT_EQ(YAR_AsyncIO_Init(), 0);
    YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx2(2);
    ASSERT_NE(queue, nullptr);
    YAR_SEM_T sem;
    ASSERT_EQ(YAR_SemCreate(&sem, 0), 0);
    YAR_DEBUG_SINK previous = YAR_SetDebugSink(Discard, nullptr);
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
        {"a file's open", [] { OpenAndClose("repeated"); }, [] { return OpenAndClose("other"); }},
        {"a conversion to the code page", [] { YAR_Utf8ToAnsi("text"); },
         [] { return YAR_Utf8ToAnsi("text") == "text"; }},
    };
    for (const Case &c : cases)
        StopAgainAndAgain(c);
    YAR_SetDebugSink(previous, nullptr);
    YAR_SemDestroy(&sem);
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
}

#ifdef __SANITIZE_ADDRESS__
// Set in the environment of the child process that runs the test below without AddressSanitizer's
// quarantine.
constexpr char kNoQuarantineChild[] = "SUSPEND_LOCKS_NO_QUARANTINE_CHILD";
#endif

}  // namespace

TEST(SuspendLocks, AStoppedThreadHoldsUpNoOtherThreadsCall) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's quarantine keeps every freed block from reuse, so each allocation of the
    // stopped thread and of the other call takes a new block from the allocator's list for its size,
    // which all threads share and which is refilled, mapping more memory, under a lock: the stopped
    // thread stands inside that refill (SizeClassAllocator64::PopulateFreeArray) while the other call
    // waits for the lock, as a thread suspended on Windows may hold the heap's. Without the
    // quarantine a thread takes the blocks it freed back from a cache of its own. Only this test
    // runs so, in a child of its own; the others keep the quarantine.
    if (!std::getenv(kNoQuarantineChild)) {
        const char *own = std::getenv("ASAN_OPTIONS");
        const std::string options =
            (own ? std::string(own) + ":" : std::string()) + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        std::string report;
        // Its cases end after their budget, a round after twice its limit: only a fault outlasts this.
        EXPECT_TRUE(PassesInAChild(kNoQuarantineChild, "ASAN_OPTIONS", options, 180s, &report)) << report;
        return;
    }
#endif
    StopEachCallAgainAndAgain();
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

namespace {

constexpr auto kBackstop = 30s;  // every wait below ends at an event: only a fault lasts this long

// What the calling thread does inside the debug sink; null for nothing.
thread_local const std::function<void()> *t_inSink = nullptr;

void SinkStep(const char *, void *) {
    if (t_inSink)
        (*t_inSink)();
}

// The runtime thread that is suspended: it writes debug output once and takes one step after it.
struct Writer {
    std::function<void()> inSink;
    std::atomic<bool> stepped{false};
};

uint32_t WriteOnceThenStep(void *arg) {
    Writer *w = static_cast<Writer *>(arg);
    t_inSink = w->inSink ? &w->inSink : nullptr;
    YAR_OutputDebug("writer");
    w->stepped = true;
    return 0;
}

// The thread has stopped for its newest suspension.
bool Stands(YAR_HANDLE h) {
    return h->suspendCount > 0 && h->suspensions > 0 && h->stoppedFor == h->suspensions;
}

// Asleep in the kernel: on a lock, where the thread has nothing else to wait for.
bool Sleeps(YAR_HANDLE h) {
    return h->tid != 0 && pooltest::ThreadSleeps(h->tid);
}

struct Scene;

// Something that holds the writer up inside the runtime's debug lock until it lets go.
struct Blocker {
    const char *name;
    bool waitsOnAMutex;  // the writer sleeps in a mutex's lock, not in a condition's wait
    bool (*block)(Scene &);  // starts the writer; true once it is held up
    void (*letGo)(Scene &);
};

// The writer and the parties that may block it. Whatever a failed check leaves behind is let go.
struct Scene {
    Scene() : previous(YAR_SetDebugSink(SinkStep, nullptr)) {}
    ~Scene() {
        gate.Open();
        holderLets = true;
        for (YAR_HANDLE h : {holder, writer})
            if (h) {
                while (h->suspendCount > 0)
                    YAR_Thread_Resume(h);
                YAR_Thread_Wait(h);
            }
        if (host.joinable())
            host.join();
        YAR_SetDebugSink(previous, nullptr);
    }
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    bool StartWriter() {
        writer = YAR_Thread_Create(WriteOnceThenStep, &w, 0, 0, 0, 0);
        return writer != YAR_INVALID_THREAD;
    }

    // The suspend of the writer returns while it is held up; on a fault the writer is let go
    // after the backstop, so that the suspend can end.
    bool SuspendWhileBlocked(const Blocker &blocker) {
        const std::function<bool()> suspend = [this] { return YAR_Thread_Suspend(writer) == 0; };
        suspender.Start(suspend);
        const bool returned = suspender.Returned(kBackstop);
        if (!returned)
            blocker.letGo(*this);
        EXPECT_TRUE(suspender.Result());
        return returned;
    }

    YAR_DEBUG_SINK previous;
    Writer w;
    YAR_HANDLE writer = YAR_INVALID_THREAD;
    pooltest::Gate gate;  // where a blocking party waits for its let-go
    std::thread host;
    std::mutex hostMutex;
    std::atomic<bool> inSink{false};
    YAR_HANDLE holder = YAR_INVALID_THREAD;  // a runtime thread that keeps hostMutex
    std::atomic<bool> holds{false}, holderLets{false};
    Caller suspender;
};

bool HostSitsInTheSink(Scene &s) {
    s.host = std::thread([&s] {
        const std::function<void()> pass = [&s] { s.gate.Pass(); };
        t_inSink = &pass;
        YAR_OutputDebug("host");
    });
    // Counted before it takes the lock, which the host keeps: then it sleeps on it.
    return s.gate.WaitArrivals(1, kBackstop) && s.StartWriter() &&
           pooltest::WaitFor([&] { return s.writer->locksHeld > 0 && Sleeps(s.writer); }, kBackstop);
}

bool WriterSitsInItsSink(Scene &s) {
    s.w.inSink = [&s] { s.gate.Pass(); };
    return s.StartWriter() && s.gate.WaitArrivals(1, kBackstop);
}

void OpenTheGate(Scene &s) {
    s.gate.Open();
}

uint32_t HoldTheHostMutex(void *arg) {
    Scene *s = static_cast<Scene *>(arg);
    std::lock_guard<std::mutex> hold(s->hostMutex);
    s->holds = true;
    while (!s->holderLets)
        std::this_thread::yield();
    return 0;
}

bool WriterWaitsOnAStoppedThreadsMutex(Scene &s) {
    s.holder = YAR_Thread_Create(HoldTheHostMutex, &s, 0, 0, 0, 0);
    if (!s.holder || !pooltest::WaitFor([&] { return s.holds.load(); }, kBackstop) ||
        YAR_Thread_Suspend(s.holder) != 0)
        return false;
    s.holderLets = true;  // seen once it is resumed
    s.w.inSink = [&s] {
        s.inSink = true;
        std::lock_guard<std::mutex> wait(s.hostMutex);
    };
    return s.StartWriter() && pooltest::WaitFor([&] { return s.inSink && Sleeps(s.writer); }, kBackstop);
}

void ResumeTheHolder(Scene &s) {
    YAR_Thread_Resume(s.holder);
}

const Blocker kOwnSink{"WriterSitsInItsSink", false, WriterSitsInItsSink, OpenTheGate};

const Blocker kBlockers[] = {
    {"HostSitsInTheSink", true, HostSitsInTheSink, OpenTheGate},
    kOwnSink,
    {"WriterWaitsInItsSinkOnAStoppedThreadsMutex", true, WriterWaitsOnAStoppedThreadsMutex, ResumeTheHolder},
};

void PrintTo(const Blocker &blocker, std::ostream *out) {
    *out << blocker.name;
}

class SuspendOfAHeldUpWriter : public testing::TestWithParam<Blocker> {};

}  // namespace

// The suspend of a thread held up inside the runtime's debug lock returns before whatever holds
// it up lets go, and the thread stands from its let-go until its resume.
TEST_P(SuspendOfAHeldUpWriter, ReturnsAndTheWriterStandsFromItsLetGo) {
    const Blocker &blocker = GetParam();
#ifdef __SANITIZE_THREAD__
    if (blocker.waitsOnAMutex)
        GTEST_SKIP() << "ThreadSanitizer runs the signal's handler only once the thread has taken the mutex it "
                        "sleeps on, and its holder lets go only after the suspend has returned";
#endif
    Scene s;
    ASSERT_TRUE(blocker.block(s));
    EXPECT_TRUE(s.SuspendWhileBlocked(blocker)) << "the suspend waits for the writer to let go of the lock";
    blocker.letGo(s);
    EXPECT_TRUE(pooltest::WaitFor([&] { return Stands(s.writer); }, kBackstop));
    EXPECT_FALSE(s.w.stepped) << "the writer went on past its write";
    EXPECT_EQ(YAR_Thread_Resume(s.writer), 0);
    EXPECT_TRUE(pooltest::WaitFor([&] { return s.w.stepped.load(); }, kBackstop));
}

INSTANTIATE_TEST_SUITE_P(Blockers, SuspendOfAHeldUpWriter, testing::ValuesIn(kBlockers),
                         [](const testing::TestParamInfo<Blocker> &info) { return info.param.name; });

TEST(SuspendOwed, AResumeBeforeTheLetGoLeavesTheWriterRunning) {
    Scene s;
    ASSERT_TRUE(kOwnSink.block(s));
    EXPECT_TRUE(s.SuspendWhileBlocked(kOwnSink));
    EXPECT_EQ(YAR_Thread_Resume(s.writer), 0);
    kOwnSink.letGo(s);
    EXPECT_TRUE(pooltest::WaitFor([&] { return s.w.stepped.load(); }, kBackstop));
}

TEST(SuspendOwed, TwoSuspendsWhileTheStopIsOwedNeedTwoResumes) {
    Scene s;
    ASSERT_TRUE(kOwnSink.block(s));
    EXPECT_TRUE(s.SuspendWhileBlocked(kOwnSink));
    EXPECT_TRUE(s.SuspendWhileBlocked(kOwnSink));
    kOwnSink.letGo(s);
    EXPECT_TRUE(pooltest::WaitFor([&] { return Stands(s.writer); }, kBackstop));
    EXPECT_EQ(YAR_Thread_Resume(s.writer), 0);
    // A look, not a measure: a sound build never takes the step, however long this lasts.
    EXPECT_FALSE(pooltest::WaitFor([&] { return s.w.stepped.load(); }, 200ms)) << "one resume let it go";
    EXPECT_TRUE(Stands(s.writer));
    EXPECT_EQ(YAR_Thread_Resume(s.writer), 0);
    EXPECT_TRUE(pooltest::WaitFor([&] { return s.w.stepped.load(); }, kBackstop));
}

namespace {

// Standard error goes nowhere while it lives: the threads below write there in a loop.
class StderrToNull {
public:
    StderrToNull() : m_saved(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~StderrToNull() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }
    StderrToNull(const StderrToNull &) = delete;
    StderrToNull &operator=(const StderrToNull &) = delete;

private:
    int m_saved;
};

// The runtime's debug output goes to standard error while it lives, as a host without a sink has it.
class DebugOutputToStderr {
public:
    DebugOutputToStderr() {
        setenv("YAR_DEBUG_OUTPUT", "1", 1);
        m_previous = YAR_SetDebugSink(nullptr, nullptr);
    }
    ~DebugOutputToStderr() {
        unsetenv("YAR_DEBUG_OUTPUT");
        YAR_SetDebugSink(m_previous, nullptr);
    }
    DebugOutputToStderr(const DebugOutputToStderr &) = delete;
    DebugOutputToStderr &operator=(const DebugOutputToStderr &) = delete;

private:
    YAR_DEBUG_SINK m_previous = nullptr;
};

void AllocateAndWrite() {
    // Past the per-thread cache, so that the allocator takes its lock.
    void *block = std::malloc(4000);
    std::fputs("s\n", stderr);
    std::free(block);
}

}  // namespace

// Two threads that meet only in the C library, without host code: S allocates and writes to
// standard error; T writes debug output there and opens files deleted on close, under the runtime's
// locks. S stopped inside the library's lock holds T up inside the runtime's, and the suspend of T
// still returns, so that its caller goes on to resume S.
TEST(SuspendOwed, ThreadsThatMeetInTheCLibraryAreSuspendedAndResumedInTurn) {
    constexpr int kTurns = 2000;
    StderrToNull quiet;
    DebugOutputToStderr debug;
    const testsupport::ScratchDir scratch;
    const std::string name = scratch / "opened";
    Repeater s, t;
    s.step = AllocateAndWrite;
    t.step = [&] {
        YAR_OutputDebug("t");
        OpenAndClose(name);
    };
    YAR_HANDLE hs = YAR_Thread_Create(Repeat, &s, 0, 0, 0, 0);
    YAR_HANDLE ht = YAR_Thread_Create(Repeat, &t, 0, 0, 0, 0);
    ASSERT_NE(hs, YAR_INVALID_THREAD);
    ASSERT_NE(ht, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] { return s.steps > 0 && t.steps > 0; }));
    std::atomic<int> turns{0}, failed{0};
    std::atomic<bool> stop{false}, over{false};
    // Allocates nothing while S stands: S may hold the allocator's lock.
    std::thread controller([&] {
        const auto end = Clock::now() + kBudget;
        while (turns < kTurns && Clock::now() < end && !stop) {
            failed += YAR_Thread_Suspend(hs) != 0;
            failed += YAR_Thread_Suspend(ht) != 0;
            YAR_Thread_Resume(hs);
            YAR_Thread_Resume(ht);
            ++turns;
        }
        over = true;
    });
    // A turn takes microseconds: one that lasts the backstop waits for S, or for a stop of T that
    // never comes.
    for (int seen = -1; !over;) {
        const int at = turns;
        if (at == seen) {
            stop = true;
            while (!over) {  // lets the controller go, whichever suspend it waits in
                YAR_Thread_Resume(hs);
                YAR_Thread_Resume(ht);
            }
            ADD_FAILURE() << "turn " << at << ": the suspend of S or of T does not return";
            break;
        }
        seen = at;
        for (const auto end = Clock::now() + kBackstop; !over && Clock::now() < end;)
            std::this_thread::sleep_for(1ms);
    }
    controller.join();
    EXPECT_EQ(failed, 0);
    s.leave = true;
    t.leave = true;
    EXPECT_EQ(YAR_Thread_Wait(hs), 0);
    EXPECT_EQ(YAR_Thread_Wait(ht), 0);
}

namespace {

// Set in the environment of the child process that builds the chain below.
constexpr char kChainChild[] = "SUSPEND_LOCKS_CHAIN_CHILD";

// A call on a thread of its own that tells its kernel id as it goes in: from then on the thread
// sleeps only where the call waits for a lock.
class Link {
public:
    explicit Link(std::function<void()> call) : m_call([this, call] {
        m_tid = gettid();
        call();
        return true;
    }) {}

    void Start() {
        m_tid = 0;
        m_caller.Start(m_call);
    }
    bool Returned() { return m_caller.Returned(0ns); }
    bool Waits() {
        const pid_t tid = m_tid;
        return tid != 0 && pooltest::ThreadSleeps(tid) && !Returned();
    }
    void Finish() { m_caller.Result(); }

private:
    std::function<bool()> m_call;
    std::atomic<pid_t> m_tid{0};
    Caller m_caller;
};

void *volatile g_allocated;  // keeps the compiler from leaving out an allocation that is not used

// In a process whose threads share one arena of the allocator: V is stopped inside the arena's
// lock, W's class change waits for V under the priority table's lock, and X's priority change of T
// waits for W. The suspend of T, which runs plain code, still returns, before V's resume.
void BuildTheChainAndSuspendT() {
    Repeater v, t;
    v.step = [] {
        g_allocated = std::malloc(4000);  // past the per-thread cache: the arena's lock
        std::free(g_allocated);
    };
    t.step = [] {};
    YAR_HANDLE hv = YAR_Thread_Create(Repeat, &v, 0, 0, 0, 0);
    YAR_HANDLE ht = YAR_Thread_Create(Repeat, &t, 0, 0, 0, 0);
    ASSERT_NE(hv, YAR_INVALID_THREAD);
    ASSERT_NE(ht, YAR_INVALID_THREAD);
    ASSERT_TRUE(pooltest::WaitFor([&] { return v.steps > 0 && t.steps > 0; }));
    // Everything that allocates is made before V stands. Where the calls wait matters here, not
    // what they give.
    Link w([] { YAR_Thread_SetPriorityClass(YAR_NORMAL_PRIORITY_CLASS); });
    Link x([ht] { YAR_Thread_SetPriority(ht, YAR_THREAD_PRIORITY_NORMAL); });
    Caller suspender;
    const std::function<bool()> suspendT = [ht] { return YAR_Thread_Suspend(ht) == 0; };
    bool built = false, returned = true, suspended = true, stands = true;
    int attempt = 0;
    // V stands inside the lock in most attempts; in the others W goes through.
    for (const auto end = Clock::now() + kBackstop; !built && returned && Clock::now() < end; ++attempt) {
        const long steps = v.steps;
        suspended = YAR_Thread_Suspend(hv) == 0;
        w.Start();
        const bool wWaits = Within(kLimit, [&] { return w.Waits() || w.Returned(); }) && !w.Returned();
        x.Start();
        const bool xWaits = wWaits && Within(kLimit, [&] { return x.Waits() || x.Returned(); }) && !x.Returned();
        if (xWaits) {
            suspender.Start(suspendT);
            returned = suspender.Returned(kBackstop);
            built = !w.Returned();  // the chain held until the suspend returned
            stands = !returned || Stands(ht);
        }
        YAR_Thread_Resume(hv);  // lets W and X go, and on a fault the suspend
        w.Finish();
        x.Finish();
        if (xWaits) {
            suspended = suspender.Result() && suspended;
            YAR_Thread_Resume(ht);
        }
        if (!suspended)
            break;
        ASSERT_TRUE(Within(kLimit, [&] { return v.steps > steps; })) << "V does not go on after its resume";
    }
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(returned) << "attempt " << attempt << ": the suspend of T waits for V through X and W";
    EXPECT_TRUE(built || !returned) << "V never stood inside the allocator's lock in " << attempt << " attempts";
    EXPECT_TRUE(stands) << "T does not stand once its suspend has returned";
    v.leave = true;
    t.leave = true;
    EXPECT_EQ(YAR_Thread_Wait(hv), 0);
    EXPECT_EQ(YAR_Thread_Wait(ht), 0);
}

}  // namespace

// A suspend takes its target's record lock, which no one holds while waiting for another thread:
// a thread held up by one the suspender has stopped does not hold up the suspend.
TEST(SuspendLocks, APriorityChangeHeldUpByAStoppedThreadHoldsUpNoSuspend) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's, whose one arena the chain "
                    "needs";
#endif
    if (std::getenv(kChainChild)) {
        BuildTheChainAndSuspendT();
        return;
    }
    // Its threads share one arena.
    std::string tunables = "glibc.malloc.arena_max=1";
    if (const char *own = std::getenv("GLIBC_TUNABLES"))
        tunables += std::string(":") + own;
    std::string report;
    // The child ends each of its waits after the backstop: only a fault outlasts three.
    EXPECT_TRUE(PassesInAChild(kChainChild, "GLIBC_TUNABLES", tunables,
                               std::chrono::duration_cast<std::chrono::milliseconds>(3 * kBackstop), &report))
        << report;
}
