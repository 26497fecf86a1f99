// A child forked while runtime threads run: what it keeps of the thread that forked (its one
// thread), of the parent's other threads' handles, and of the signals the runtime blocks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/thread_record.h"
#include "pool_test_support.h"
#include "thread_test_support.h"
#include "yar/yar_error.h"
#include "yar/yar_thread.h"
#include "yar/yar_threadpool.h"

namespace {

using namespace std::chrono_literals;
using threadtest::NiceOf;
using threadtest::Readable;
using threadtest::WaitChild;
using threadtest::WaitingThread;

constexpr std::chrono::milliseconds kWait{30000};  // far past anything that ends; only a hang gets there

// A pipe whose ends close with it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        CloseWrite();
        if (fd[0] >= 0)
            close(fd[0]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void CloseWrite() {
        if (fd[1] >= 0)
            close(fd[1]);
        fd[1] = -1;
    }
};

// A line without its end, or what came of it before every writer was gone or nothing more came
// in time.
std::string ReadLine(int fd) {
    std::string text;
    char c;
    while (Readable(fd, kWait) && read(fd, &c, 1) == 1 && c != '\n')
        text += c;
    return text;
}

void Say(int fd, const std::string &text) {
    (void)!write(fd, text.data(), text.size());
}

bool ExitedCleanly(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A handler of the host's for the fork's prepare step that runs after the runtime's: prepare
// handlers run last registered first, and this one is registered before the runtime's, which is
// registered at load. While armed, it holds the next thread that forks until told to go on.
struct PrepareHold {
    std::atomic<bool> armed{false};
    Pipe held, release;
};
PrepareHold g_hold;

void HoldInPrepare() {
    if (!g_hold.armed.exchange(false))
        return;
    Say(g_hold.held.fd[1], "h");
    char go;
    (void)!read(g_hold.release.fd[0], &go, 1);
}

__attribute__((constructor(101))) void RegisterHoldBeforeTheRuntime() {
    pthread_atfork(HoldInPrepare, nullptr, nullptr);
}

// A runtime thread that forks when told and stays until told to leave. The child runs
// `inChild`, which may look at the handles of the parent's threads, writes its answer as a line
// and ends.
class Forker {
public:
    explicit Forker(std::function<std::string()> inChild) : m_inChild(std::move(inChild)) {
        m_handle = YAR_Thread_Create(Run, this, 0, 0, 0, 0);
        while (m_handle && m_tid == 0)
            std::this_thread::yield();
    }
    ~Forker() { Finish(); }
    Forker(const Forker &) = delete;
    Forker &operator=(const Forker &) = delete;

    YAR_HANDLE Handle() const { return m_handle; }
    pid_t Tid() const { return m_tid; }
    bool Forked() const { return m_forked; }
    void Fork() { m_go = true; }
    // The child's answer, once it has ended or hung.
    std::string Answer() { return ReadLine(m_answer.fd[0]); }
    // Lets the thread end, then waits for the child: its status, -1 when it hung.
    int Finish() {
        m_answer.CloseWrite();
        m_leave = true;
        if (m_handle)
            YAR_Thread_Wait(std::exchange(m_handle, nullptr));
        const pid_t child = m_child.exchange(0);
        return child > 0 ? WaitChild(child, kWait) : -1;
    }

private:
    static uint32_t Run(void *param) {
        Forker *self = static_cast<Forker *>(param);
        self->m_tid = gettid();
        while (!self->m_go && !self->m_leave)
            std::this_thread::sleep_for(1ms);
        if (self->m_leave)
            return 0;
        const pid_t pid = fork();
        if (pid == 0) {
            Say(self->m_answer.fd[1], self->m_inChild() + "\n");
            _exit(0);
        }
        self->m_child = pid;
        self->m_forked = true;
        while (!self->m_leave)
            std::this_thread::sleep_for(1ms);
        return 0;
    }

    std::function<std::string()> m_inChild;
    Pipe m_answer;
    std::atomic<bool> m_go{false}, m_forked{false}, m_leave{false};
    std::atomic<pid_t> m_tid{0}, m_child{0};
    YAR_HANDLE m_handle = YAR_INVALID_THREAD;
};

}  // namespace

// The thread that forks is suspended while the fork's prepare step holds it inside the runtime's
// lock: the suspend is owed, and the parent's thread stops as it lets go. The child's thread, the
// same thread's copy, neither owes nor counts a suspend: it runs, and its handle works there, also
// where the suspender held the thread's record at the fork.
TEST(ForkedChild, RunsWhileItsThreadIsSuspendedInTheParent) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer takes a signal only at the thread's next intercepted call, past the fork";
#endif
    for (const bool recordHeld : {false, true}) {
        SCOPED_TRACE(recordHeld ? "the suspender holds the record at the fork" : "the record is free at the fork");
        YAR_HANDLE own = YAR_INVALID_THREAD;
        Forker forker([&own] {
            if (YAR_Thread_SetPriority(own, YAR_THREAD_PRIORITY_LOWEST) != 0)
                return std::string("the level cannot be set");
            return "nice " + std::to_string(NiceOf(gettid()));
        });
        own = forker.Handle();
        ASSERT_NE(own, YAR_INVALID_THREAD);
        const int lowest = std::min(NiceOf(forker.Tid()) + 10, 19);
        g_hold.armed = true;
        forker.Fork();
        ASSERT_TRUE(Readable(g_hold.held.fd[0], kWait)) << "the fork was not held in its prepare step";
        char held;
        ASSERT_EQ(read(g_hold.held.fd[0], &held, 1), 1);
        ASSERT_EQ(YAR_Thread_Suspend(own), 0);
        std::optional<yar::internal::NoSuspendLock> record;
        if (recordHeld)
            record.emplace(own->lock);
        Say(g_hold.release.fd[1], "g");
        const std::string answer = forker.Answer();
        EXPECT_FALSE(forker.Forked()) << "the parent's thread ran on while suspended";
        record.reset();
        EXPECT_EQ(YAR_Thread_Resume(own), 0);
        const int status = forker.Finish();
        EXPECT_EQ(answer, "nice " + std::to_string(lowest));
        EXPECT_TRUE(ExitedCleanly(status)) << "the child hung or failed: " << status;
    }
}

// In the child, the forking thread's handle names the child's own thread; the handle of another
// thread of the parent names none: its level calls change nothing, a suspend is refused as on an
// ended thread, and a wait returns at once.
TEST(ForkedChild, HandlesNameOnlyItsOwnThread) {
    WaitingThread other;
    YAR_HANDLE own = YAR_INVALID_THREAD;
    Forker forker([&own, &other] {
        const int ownSet = YAR_Thread_SetPriority(own, YAR_THREAD_PRIORITY_IDLE);
        const int otherSet = YAR_Thread_SetPriority(other.Handle(), YAR_THREAD_PRIORITY_IDLE);
        const int suspend = YAR_Thread_Suspend(other.Handle());
        const int error = YAR_GetSystemLastError();
        const int resume = YAR_Thread_Resume(other.Handle());
        const int wait = YAR_Thread_Wait(other.Handle());
        return "own " + std::to_string(ownSet) + " nice " + std::to_string(NiceOf(gettid())) + ", other " +
               std::to_string(otherSet) + ", suspend " + std::to_string(suspend) + " error " +
               std::to_string(error) + ", resume " + std::to_string(resume) + ", wait " + std::to_string(wait);
    });
    own = forker.Handle();
    ASSERT_NE(own, YAR_INVALID_THREAD);
    ASSERT_EQ(YAR_Thread_SetPriority(own, YAR_THREAD_PRIORITY_BELOW_NORMAL), 0);
    ASSERT_EQ(YAR_Thread_SetPriority(other.Handle(), YAR_THREAD_PRIORITY_BELOW_NORMAL), 0);
    const int ownNice = NiceOf(forker.Tid()), otherNice = NiceOf(other.Tid());
    forker.Fork();
    const std::string answer = forker.Answer();
    EXPECT_EQ(answer, "own 0 nice 19, other 0, suspend -1 error 5, resume 0, wait 0");
    EXPECT_EQ(NiceOf(forker.Tid()), ownNice) << "the child moved the parent's forking thread";
    EXPECT_EQ(NiceOf(other.Tid()), otherNice) << "the child moved another thread of the parent";
    EXPECT_TRUE(ExitedCleanly(forker.Finish()));
}

namespace {

// The signals blocked in a program that a child forked here starts, as the program reads them.
uint64_t BlockedInAProgramStartedHere() {
    Pipe out;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out.fd[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", "exec sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    out.CloseWrite();
    const std::string text = ReadLine(out.fd[0]);
    if (child < 0 || !ExitedCleanly(WaitChild(child, kWait)) || text.empty())
        return ~uint64_t{0};
    return std::strtoull(text.c_str(), nullptr, 16);
}

uint64_t Bit(int sig) {
    return uint64_t{1} << (sig - 1);
}

uint32_t RecordBlocked(void *param) {
    *static_cast<uint64_t *>(param) = BlockedInAProgramStartedHere();
    return 0;
}

// What `routine` records on a runtime thread of its own.
uint64_t OnARuntimeThread(YAR_THREAD_ROUTINE routine) {
    uint64_t blocked = ~uint64_t{0};
    YAR_HANDLE thread = YAR_Thread_Create(routine, &blocked, 0, 0, 0, 0);
    if (thread)
        YAR_Thread_Wait(thread);
    return blocked;
}

uint32_t RecordBlockedOnANewThread(void *param) {
    *static_cast<uint64_t *>(param) = OnARuntimeThread(RecordBlocked);
    return 0;
}

uint64_t FromARuntimeThread() {
    return OnARuntimeThread(RecordBlocked);
}

uint64_t FromARuntimeThreadOfARuntimeThread() {
    return OnARuntimeThread(RecordBlockedOnANewThread);
}

uint64_t FromAPoolWorker() {
    uint64_t blocked = ~uint64_t{0};
    std::atomic<bool> done{false};
    pooltest::Job job = [&] {
        blocked = BlockedInAProgramStartedHere();
        done = true;
    };
    YAR_THREADPOOLFLEX_T *pool = YAR_ThreadPoolFlex_Create(1, 1000, pooltest::RunJob, 0);
    if (!pool)
        return blocked;
    if (YAR_ThreadPoolFlex_Work(pool, &job) == 0)
        pooltest::WaitFor([&] { return done.load(); }, kWait);
    YAR_ThreadPoolFlex_DestroyEx(pool, -1);
    return done ? blocked : ~uint64_t{0};
}

void BlockSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// From a runtime thread whose creator, a thread of the host's, has SIGPIPE blocked itself.
uint64_t FromTheThreadOfAHostThreadThatBlocksSigpipe() {
    uint64_t blocked = ~uint64_t{0};
    std::thread([&] {
        BlockSigpipe();
        blocked = FromARuntimeThread();
    }).join();
    return blocked;
}

uint32_t BlockSigpipeThenRecordBlocked(void *param) {
    BlockSigpipe();
    return RecordBlocked(param);
}

// From a runtime thread whose routine blocks SIGPIPE itself, on top of the runtime's block.
uint64_t FromARuntimeThreadThatBlocksSigpipeAgain() {
    return OnARuntimeThread(BlockSigpipeThenRecordBlocked);
}

}  // namespace

// A program started from a runtime thread through fork and exec has the signal mask of the
// thread's creator: the runtime's own blocks, SIGPIPE and the suspend signal, are undone. So is a
// block the routine sets on SIGPIPE itself, which the fork handler cannot tell from the runtime's.
TEST(ForkedChild, StartsWithTheMaskOfItsThreadsCreator) {
    const int suspend = yar::internal::SuspendSignal();
    ASSERT_NE(suspend, 0);
    sigset_t mine;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mine), 0);
    ASSERT_EQ(sigismember(&mine, SIGPIPE), 0);
    ASSERT_EQ(sigismember(&mine, suspend), 0);
    struct Case {
        const char *where;
        uint64_t (*blocked)();
        bool sigpipe;
    };
    const Case cases[] = {
        {"a runtime thread", FromARuntimeThread, false},
        {"a runtime thread started by a runtime thread", FromARuntimeThreadOfARuntimeThread, false},
        {"a thread pool's worker", FromAPoolWorker, false},
        {"a runtime thread started where SIGPIPE is blocked", FromTheThreadOfAHostThreadThatBlocksSigpipe, true},
        {"a runtime thread whose routine blocks SIGPIPE again", FromARuntimeThreadThatBlocksSigpipeAgain, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        const uint64_t blocked = c.blocked();
        ASSERT_NE(blocked, ~uint64_t{0}) << "the program did not run";
        EXPECT_EQ((blocked & Bit(SIGPIPE)) != 0, c.sigpipe);
        EXPECT_EQ(blocked & Bit(suspend), 0u);
    }
}

// A child forked on a runtime thread has the mask of the thread's creator back; what it blocks
// afterwards is its own, and the programs it starts later keep it, whether it forks on its own
// thread or on a runtime thread it starts.
TEST(ForkedChild, KeepsItsOwnBlocksInItsLaterForks) {
    const int suspend = yar::internal::SuspendSignal();
    ASSERT_NE(suspend, 0);
    struct Case {
        const char *where;
        uint64_t (*blocked)();
    };
    const Case cases[] = {
        {"its own thread", BlockedInAProgramStartedHere},
#ifndef __SANITIZE_THREAD__  // it cannot follow a thread started in a child forked while other threads ran
        {"a runtime thread it starts", FromARuntimeThread},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        Forker forker([&c] {
            BlockSigpipe();
            return std::to_string(c.blocked());
        });
        ASSERT_NE(forker.Handle(), YAR_INVALID_THREAD);
        forker.Fork();
        const std::string answer = forker.Answer();
        EXPECT_TRUE(ExitedCleanly(forker.Finish()));
        ASSERT_FALSE(answer.empty()) << "the child gave no answer";
        const uint64_t blocked = std::strtoull(answer.c_str(), nullptr, 10);
        ASSERT_NE(blocked, ~uint64_t{0}) << "the program did not run";
        EXPECT_NE(blocked & Bit(SIGPIPE), 0u) << "the child's own block was undone";
        EXPECT_EQ(blocked & Bit(suspend), 0u);
    }
}
