/*
 * Tests of the timer module: periodic and one-shot timers, the slot table and its id reuse,
 * killing from inside a callback, a thread suspended amid its own timer calls, the clock chosen
 * with or without CAP_WAKE_ALARM, and a full table. Each test gets a fresh module from SetUp and
 * finishes it in TearDown. Callbacks run through Count, which updates a Counter the test owns and
 * reads. The test therefore kills each timer, or finishes the module, before that Counter leaves
 * scope. The clock and descriptor checks read /proc/self/fd and /proc/self/fdinfo to see which
 * timerfd descriptors the module holds and on which clock.
 */
#include <dirent.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pool_test_support.h"
#include "support/need.h"
#include "yar/yar_debug.h"
#include "yar/yar_thread.h"
#include "yar/yar_timer.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// State shared between a test and Count: the number of calls, the microseconds from start to the
// first call (-1 until then), and, for a self-killing timer, the id to kill and the kill's result
// (99 until it is made).
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int64_t> firstUs{-1};
    Clock::time_point start = Clock::now();
    uint32_t id = 0;
    bool killSelf = false;
    std::atomic<int> killResult{99};
};

// The first call, found by fetch_add returning 0, records its delay. With killSelf set, the third
// call kills its own timer.
void Count(uint32_t id, void *user) {
    Counter *c = static_cast<Counter *>(user);
    if (c->calls.fetch_add(1) == 0)
        c->firstUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->start).count();
    if (c->killSelf && c->calls.load() == 3)
        c->killResult = YAR_KillTimer(id);
}

class Timer : public ::testing::Test {
protected:
    // Per test rather than per suite, so each test starts with an empty timer table.
    void SetUp() override { ASSERT_EQ(YAR_Timer_Init(), 0); }
    void TearDown() override { YAR_Timer_Fini(); }
};

TEST_F(Timer, PeriodicCallsKeepTheirPeriodAndStopAtKill) {
    Counter c;
    ASSERT_EQ(YAR_SetTimer(Count, &c, 50, &c.id, 0), 0);
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_EQ(YAR_KillTimer(c.id), 0);
    const auto elapsedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - c.start).count();
    int calls = c.calls.load();
    // Never more than one call per period (plus the first), however long this thread slept; missed
    // periods on a loaded machine are coalesced, so the lower bound is wide.
    EXPECT_GE(calls, 5);
    // Bound on calls: for example 1010 ms elapsed at a 50 ms period gives 20 + 2 = 22 calls at
    // most.
    EXPECT_LE(calls, elapsedMs / 50 + 2) << elapsedMs << " ms";
    EXPECT_GE(c.firstUs.load(), 0);
    // The first call must come within 200 ms of setting a 50 ms timer.
    EXPECT_LT(c.firstUs.load(), 200000);
    std::this_thread::sleep_for(milliseconds(120));
    // A callback may not run once YAR_KillTimer has returned.
    EXPECT_EQ(c.calls.load(), calls) << "a callback ran after the kill returned";
}

TEST_F(Timer, PeriodZeroCallsOnce) {
    Counter c;
    ASSERT_EQ(YAR_SetTimer(Count, &c, 0, &c.id, 1), 0);
    for (int i = 0; i < 1000 && c.calls.load() == 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    // The 10 ms poll above gives up after about 10 s; this wait leaves room for a second call that
    // would break the once-only rule.
    std::this_thread::sleep_for(milliseconds(200));  // time for a second call that must not come
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(YAR_KillTimer(c.id), 0);
}

TEST_F(Timer, KillActsOnlyOnASlotInUse) {
    Counter c;
    ASSERT_EQ(YAR_SetTimer(Count, &c, 10, &c.id, 0), 0);
    EXPECT_EQ(YAR_KillTimer(c.id), 0);
    // A second kill of the same id, an unused id and an id past the table all fail; the table
    // holds ids 0 to YAR_TIMER_MAX - 1.
    EXPECT_EQ(YAR_KillTimer(c.id), -1);
    EXPECT_EQ(YAR_KillTimer(999), -1);
    EXPECT_EQ(YAR_KillTimer(YAR_TIMER_MAX), -1);
    // The id pointer is required.
    EXPECT_EQ(YAR_SetTimer(Count, &c, 10, nullptr, 0), -1);
}

TEST_F(Timer, FreedSlotsAreReusedInIndexOrder) {
    Counter a, b, c;
    ASSERT_EQ(YAR_SetTimer(Count, &a, 1000, &a.id, 0), 0);
    ASSERT_EQ(YAR_SetTimer(Count, &b, 1000, &b.id, 0), 0);
    EXPECT_EQ(a.id, 0u);
    EXPECT_EQ(b.id, 1u);
    ASSERT_EQ(YAR_KillTimer(a.id), 0);
    ASSERT_EQ(YAR_SetTimer(Count, &c, 1000, &c.id, 0), 0);
    // The lowest free slot is taken, so the id freed from a comes back before any higher unused
    // one.
    EXPECT_EQ(c.id, 0u);
    // Stopped before the counters go away.
    EXPECT_EQ(YAR_KillTimer(b.id), 0);
    EXPECT_EQ(YAR_KillTimer(c.id), 0);
}

TEST_F(Timer, KillFromInsideTheCallbackEndsTheTimer) {
    Counter c;
    c.killSelf = true;
    ASSERT_EQ(YAR_SetTimer(Count, &c, 10, &c.id, 0), 0);
    for (int i = 0; i < 300 && c.killResult.load() == 99; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    // The kill made inside the callback on its third call must succeed.
    EXPECT_EQ(c.killResult.load(), 0);
    std::this_thread::sleep_for(milliseconds(100));
    // No fourth call may follow a kill made from within the callback.
    EXPECT_EQ(c.calls.load(), 3);
    EXPECT_EQ(YAR_KillTimer(c.id), -1);
    // The slot is free again at once.
    Counter d;
    ASSERT_EQ(YAR_SetTimer(Count, &d, 1000, &d.id, 0), 0);
    // The freed slot is lowest again, so the next timer gets the same id.
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(YAR_KillTimer(d.id), 0);
}

// A runtime thread that starts and kills a timer of its own, over and over.
struct Churn {
    YAR_HANDLE handle = YAR_INVALID_THREAD;
    std::atomic<bool> leave{false};
    std::atomic<long> kills{0};
};

// Sets and at once kills a 1000 ms timer in a loop, counting each pair that both succeeded; a
// suspend can catch it anywhere inside either call.
uint32_t StartAndKill(void *arg) {
    Churn *churn = static_cast<Churn *>(arg);
    Counter mine;
    while (!churn->leave) {
        uint32_t id = 0;
        if (YAR_SetTimer(Count, &mine, 1000, &id, 0) == 0 && YAR_KillTimer(id) == 0)
            ++churn->kills;
    }
    return 0;
}

// A thread stopped while it starts or kills a timer holds up no other timer, and its own kill
// returns once it is resumed.
TEST_F(Timer, ThreadStoppedAmidItsTimersHoldsUpNoOtherTimer) {
    constexpr int kRounds = 1000;
    // Stops after 1000 rounds or 20 s, whichever comes first.
    constexpr auto kBudget = std::chrono::seconds(20);  // fewer rounds on a slow build
    Counter other;
    ASSERT_EQ(YAR_SetTimer(Count, &other, 1, &other.id, 0), 0);
    Churn churn;
    churn.handle = YAR_Thread_Create(StartAndKill, &churn, 0, 0, 0, 0);
    ASSERT_NE(churn.handle, YAR_INVALID_THREAD);
    const auto end = Clock::now() + kBudget;
    int round = 0;
    // Stops at the first failure so that one fault does not repeat for every remaining round.
    for (; round < kRounds && Clock::now() < end && !HasFailure(); ++round) {
        EXPECT_EQ(YAR_Thread_Suspend(churn.handle), 0);
        const int calls = other.calls;
        // The 1 ms timer must fire at least twice more while the churn thread is stopped.
        const bool fired = pooltest::WaitFor([&] { return other.calls >= calls + 2; });
        // Read before the resume, so a later rise proves that a set and kill pair completed after
        // the thread went on.
        const long kills = churn.kills;
        YAR_Thread_Resume(churn.handle);
        EXPECT_TRUE(fired) << "round " << round << ": the other timer stood while the thread was stopped";
        EXPECT_TRUE(pooltest::WaitFor([&] { return churn.kills > kills; }))
            << "round " << round << ": its kill did not return after the resume";
    }
    churn.leave = true;
    EXPECT_EQ(YAR_Thread_Wait(churn.handle), 0);
    EXPECT_EQ(YAR_KillTimer(other.id), 0);
    if (!HasFailure()) {
        // Checked only without earlier failures, since a failure ends the loop early; even on a
        // slow build more than 100 rounds must fit in the budget.
        EXPECT_GT(round, 100);
    }
}

void Capture(const char *text, void *user) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // The static mutex serialises appends from calls that may come from different threads.
    static_cast<std::vector<std::string> *>(user)->push_back(text);
}

// The descriptor table this test program may use, held lower for a while.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &m_was);
        rlimit lower = m_was;
        // The new soft limit is clamped to the hard limit, since setrlimit rejects a soft limit
        // above it.
        lower.rlim_cur = std::min(soft, m_was.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lower);
    }
    // Puts back both limits as they were before the constructor.
    ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_was); }
    ScopedDescriptorLimit(const ScopedDescriptorLimit &) = delete;
    ScopedDescriptorLimit &operator=(const ScopedDescriptorLimit &) = delete;

private:
    rlimit m_was{};
};

// Descriptors of this process, with what they are ("anon_inode:[timerfd]", a path, ...).
std::vector<std::pair<int, std::string>> Descriptors() {
    std::vector<std::pair<int, std::string>> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    // The directory's own descriptor is open while it is listed and is skipped, along with "." and
    // "..".
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own)
            continue;
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        // The buffer is zeroed and readlink may fill at most PATH_MAX - 1 bytes, so the target
        // stays terminated.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0)
            fds.emplace_back(fd, target);
    }
    closedir(dir);
    return fds;
}

// The clocks of the process's timer descriptors.
std::vector<int> TimerClocks() {
    std::vector<int> clocks;
    for (const auto &fd : Descriptors()) {
        if (fd.second != "anon_inode:[timerfd]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd.first));
        std::string key;
        int value = -1;
        // Scans the fdinfo text word by word for "clockid:" and takes the number after it; a
        // descriptor without that key is listed as -1.
        while (info >> key)
            if (key == "clockid:" && info >> value)
                break;
        clocks.push_back(value);
    }
    return clocks;
}

bool EffectiveCapability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Version 3 uses two 32-bit data words: capability 40, for example, is bit 8 of data[1].
    return syscall(SYS_capget, &header, data) == 0 && (data[cap / 32].effective >> (cap % 32) & 1u);
}

void DropEffectiveCapability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        // Clears only the effective bit; the permitted set is left as it was.
        data[cap / 32].effective &= ~(1u << (cap % 32));
        syscall(SYS_capset, &header, data);
    }
}

TEST_F(Timer, ClockWakesTheMachineWherePermitted) {
    // Without the capability, the clock that goes on while the machine sleeps.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DropEffectiveCapability(CAP_WAKE_ALARM);
        Counter d;
        // Exit code 2 if the drop did not take or the timer could not be set without the
        // capability.
        if (EffectiveCapability(CAP_WAKE_ALARM) || YAR_SetTimer(Count, &d, 1000, &d.id, 0) != 0)
            _exit(2);
        const bool boottime = TimerClocks() == std::vector<int>{CLOCK_BOOTTIME};
        YAR_Timer_Fini();
        // 1 if the single timer descriptor is not on CLOCK_BOOTTIME, 3 if one is still open after
        // finishing, 0 otherwise.
        _exit(!boottime ? 1 : TimerClocks().empty() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another clock, 2: no timer without the capability, 3: a clock left";

    // A capability that shows in a user namespace of its own may still not be honoured: the step
    // itself tells.
    const int alarmClock = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    const int err = errno;
    if (alarmClock < 0 && err == EPERM)
        ZEVA_NEED_REFUSED("set a timer that wakes the machine",
                          std::string("timerfd_create(CLOCK_BOOTTIME_ALARM): ") + std::strerror(err) +
                              "; CAP_WAKE_ALARM, honoured by the host, would serve");
    ASSERT_GE(alarmClock, 0) << std::strerror(err);
    close(alarmClock);
    Counter c;
    ASSERT_EQ(YAR_SetTimer(Count, &c, 1000, &c.id, 0), 0);
    // With the capability, the module's single timer descriptor must be on the alarm clock.
    EXPECT_EQ(TimerClocks(), std::vector<int>{CLOCK_BOOTTIME_ALARM});
    ASSERT_EQ(YAR_KillTimer(c.id), 0);
    YAR_Timer_Fini();
    EXPECT_TRUE(TimerClocks().empty());
}

TEST_F(Timer, TableFullReportsAndRefuses) {
    // Debian's default soft limit: the thousand timers fit in it beside what the host holds.
    ScopedDescriptorLimit limit(1024);
    const size_t descriptorsBefore = Descriptors().size();
    std::vector<std::string> texts;
    YAR_DEBUG_SINK previous = YAR_SetDebugSink(Capture, &texts);
    Counter c;
    uint32_t id = 0;
    int started = 0;
    // A null callback is accepted. The bound on started stops the loop even if the module never
    // refused.
    while (started <= YAR_TIMER_MAX && YAR_SetTimer(nullptr, &c, 60000, &id, 0) == 0)
        ++started;
    EXPECT_EQ(started, YAR_TIMER_MAX);
    // All the timers together may add at most one descriptor.
    EXPECT_LE(Descriptors().size(), descriptorsBefore + 1);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "YAR_SetTimer MAX_EVENT error\n");
    ASSERT_EQ(YAR_KillTimer(500), 0);
    ASSERT_EQ(YAR_SetTimer(nullptr, &c, 60000, &id, 0), 0);
    // Killing slot 500 makes it the only free slot, so the next timer must get id 500.
    EXPECT_EQ(id, 500u);
    YAR_Timer_Fini();  // stops all thousand
    YAR_SetDebugSink(previous, nullptr);
    // After finishing, no slot is in use, so killing id 0 fails.
    EXPECT_EQ(YAR_KillTimer(0), -1);
}

}  // namespace
