// Helpers of the thread tests: a thread's nice value, a runtime thread that waits until told to
// leave, and a bounded wait for a child process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "yar/yar_thread.h"

namespace threadtest {

// 99 when the thread is gone.
inline int NiceOf(pid_t tid) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno ? 99 : nice;
}

// A runtime thread that waits until told to leave; its kernel id is known once it runs.
class WaitingThread {
public:
    WaitingThread() { m_handle = YAR_Thread_Create(Run, this, 0, 0, 0, 0); }
    ~WaitingThread() {
        m_leave = true;
        YAR_Thread_Wait(m_handle);
    }
    WaitingThread(const WaitingThread &) = delete;
    WaitingThread &operator=(const WaitingThread &) = delete;

    YAR_HANDLE Handle() const { return m_handle; }
    pid_t Tid() {
        for (int i = 0; i < 5000 && m_tid == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_tid;
    }
    int Nice() { return NiceOf(Tid()); }

private:
    static uint32_t Run(void *param) {
        WaitingThread *self = static_cast<WaitingThread *>(param);
        self->m_tid = gettid();
        while (!self->m_leave)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }

    YAR_HANDLE m_handle = YAR_INVALID_THREAD;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_leave{false};
};

// Whether the descriptor becomes readable within `limit`; a signal on the way does not cut it short.
inline bool Readable(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            return ready == 1;
    }
}

// Waits for the child to end: its wait status, or -1 for a child that did not end within `limit`,
// which is killed and reaped.
inline int WaitChild(pid_t child, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    const bool ended = pidfd >= 0 && Readable(pidfd, limit);
    if (pidfd >= 0)
        close(pidfd);
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return ended ? status : -1;
}

}  // namespace threadtest
