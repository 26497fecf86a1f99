// The thread count a test comes back to. A sanitizer's runtime starts a helper thread of its own
// with the first thread of the process, so a thread is started and joined before counting. Its
// join returns as the kernel clears the thread's id, a moment before the thread leaves
// /proc/self/task: counted then, it would raise the base by one that is gone a moment later.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

// Starts a thread and joins it, and returns once the kernel no longer lists it.
inline void StartAndJoinAThread() {
    std::atomic<pid_t> tid{0};
    std::thread([&tid] { tid = gettid(); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(tid.load());
    while (access(listed.c_str(), F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace testsupport
