// Windows thread priorities and priority classes as Linux nice values. Linux schedules threads
// one by one, so the process's class is kept here and applied to every thread: a thread's nice
// value is its class's plus its level's offset, and a change of class moves every thread with it.
#include "internal/thread_priority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "internal/syserr.h"
#include "internal/thread_fork.h"
#include "internal/thread_record.h"
#include "yar/yar_error.h"

namespace {

struct NiceOf {
    int64_t windows;
    int nice;
};

// Offsets from the class's normal level.
constexpr NiceOf kLevels[] = {
    {YAR_THREAD_PRIORITY_LOWEST, 10},     {YAR_THREAD_PRIORITY_BELOW_NORMAL, 5},
    {YAR_THREAD_PRIORITY_NORMAL, 0},      {YAR_THREAD_PRIORITY_ABOVE_NORMAL, -5},
    {YAR_THREAD_PRIORITY_HIGHEST, -10},
};

// These two ignore the class: the lowest and the highest there are.
constexpr int kIdleNice = 19;
constexpr int kTimeCriticalNice = -20;

constexpr NiceOf kClasses[] = {
    {YAR_IDLE_PRIORITY_CLASS, 19},         {YAR_BELOW_NORMAL_PRIORITY_CLASS, 10},
    {YAR_NORMAL_PRIORITY_CLASS, 0},        {YAR_ABOVE_NORMAL_PRIORITY_CLASS, -5},
    {YAR_HIGH_PRIORITY_CLASS, -10},        {YAR_REALTIME_PRIORITY_CLASS, -20},
};

// False (and the system error set) for a value Windows does not know.
template <size_t N>
bool LookUpNice(const NiceOf (&table)[N], int64_t windows, int *nice) {
    for (const NiceOf &entry : table)
        if (entry.windows == windows) {
            *nice = entry.nice;
            return true;
        }
    YAR_SetSystemLastError(YAR_SYSERR_INVALID_PARAMETER);
    return false;
}

bool IsPriority(int32_t priority) {
    int offset;
    return priority == YAR_THREAD_PRIORITY_IDLE || priority == YAR_THREAD_PRIORITY_TIME_CRITICAL ||
           LookUpNice(kLevels, priority, &offset);
}

int NiceFor(int classNice, int32_t priority) {
    if (priority == YAR_THREAD_PRIORITY_IDLE)
        return kIdleNice;
    if (priority == YAR_THREAD_PRIORITY_TIME_CRITICAL)
        return kTimeCriticalNice;
    int offset = 0;
    LookUpNice(kLevels, priority, &offset);
    return std::clamp(classNice + offset, kTimeCriticalNice, kIdleNice);
}

int SetNice(pid_t tid, int nice) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
        yar::internal::SetSystemErrorFromErrno(errno);
        return -1;
    }
    return 0;
}

yar::internal::NoSuspendMutex g_lock;  // guards the two below
// Runtime threads not at their class's normal level, by kernel id: a thread's entry goes as it
// ends, before another thread can take its id. Never destroyed: runtime threads may still
// start, end or change their level while the process exits.
std::unordered_map<pid_t, int32_t> &g_levels = *new std::unordered_map<pid_t, int32_t>;

// Held across a fork by the forking thread.
std::optional<yar::internal::NoSuspendLock> g_forkLock;
pid_t g_forkingTid = 0;

// The class's nice value. Until a class is set, the one the process was started with: the main
// thread's, read at the runtime's first use of it.
int &ClassNice() {
    static int nice = [] {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno ? 0 : value;
    }();
    return nice;
}

// The new thread records its id first thing, once its start is through the table's lock: waited
// for under the record's lock alone.
pid_t IdOf(YAR_HANDLE thread) {
    yar::internal::NoSuspendLock record(thread->lock);
    thread->changed.Wait(record, [thread] { return thread->tid != 0; });
    return thread->tid;
}

// Under the table's lock: in order with the erase of the thread's own entry once it is marked
// finished, and with that of a new thread's start.
void RecordLevel(pid_t tid, int32_t priority) {
    if (priority == YAR_THREAD_PRIORITY_NORMAL)
        g_levels.erase(tid);
    else
        g_levels[tid] = priority;
}

}  // namespace

namespace yar::internal {

void StartAtNormalPriority() {
    yar::internal::NoSuspendLock lock(g_lock);
    // A thread that cannot raise itself (no CAP_SYS_NICE) keeps the nice value it inherited.
    setpriority(PRIO_PROCESS, 0, ClassNice());
}

void ForgetOwnLevel() {
    yar::internal::NoSuspendLock lock(g_lock);
    g_levels.erase(gettid());
}

void LevelsBeforeFork() {
    g_forkLock.emplace(g_lock);
    g_forkingTid = gettid();
}

void LevelsAfterForkInParent() {
    g_forkLock.reset();
}

void LevelsAfterForkInChild(pid_t ownTid) {
    std::unordered_map<pid_t, int32_t> own;
    if (const auto level = g_levels.find(g_forkingTid); level != g_levels.end())
        own[ownTid] = level->second;
    g_levels.swap(own);
    g_forkLock.reset();
}

}  // namespace yar::internal

extern "C" {

int YAR_Thread_SetPriority(YAR_HANDLE thread, int32_t priority) {
    if (!thread || !IsPriority(priority))
        return -1;
    // A forked child's copy of a parent's thread: none to move, as after its end.
    if (!yar::internal::OfThisProcess(thread))
        return 0;
    const pid_t tid = IdOf(thread);
    // The record's lock, which a suspend takes, is taken last and held for the system call alone:
    // never while waiting for the table's lock, which is held while allocating.
    yar::internal::NoSuspendLock table(g_lock);
    const int nice = NiceFor(ClassNice(), priority);
    int err = 0;
    {
        yar::internal::NoSuspendLock record(thread->lock);
        // Under the lock the routine cannot be marked over, so the id still names this thread.
        if (thread->finished)
            return 0;
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0)
            err = errno;
    }
    // Set with the record let go: a thread-local variable of a library loaded late may be
    // allocated on first use.
    if (err != 0) {
        yar::internal::SetSystemErrorFromErrno(err);
        return -1;
    }
    RecordLevel(tid, priority);
    return 0;
}

int YAR_Thread_SetPriorityClass(uint32_t priorityClass) {
    int classNice;
    if (!LookUpNice(kClasses, priorityClass, &classNice))
        return -1;
    yar::internal::NoSuspendLock lock(g_lock);
    ClassNice() = classNice;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return SetNice(0, classNice);
    std::unordered_map<pid_t, int32_t> alive;
    int result = 0;
    while (dirent *entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid <= 0)
            continue;
        const auto level = g_levels.find(tid);
        const int32_t priority = level == g_levels.end() ? YAR_THREAD_PRIORITY_NORMAL : level->second;
        if (priority != YAR_THREAD_PRIORITY_NORMAL)
            alive[tid] = priority;
        if (SetNice(tid, NiceFor(classNice, priority)) != 0 && errno != ESRCH)  // a thread may end meanwhile
            result = -1;
    }
    closedir(tasks);
    g_levels.swap(alive);  // the levels of ended threads go
    return result;
}

}  // extern "C"
