// Waiting on a 32-bit word with the futex system call.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace yar::internal {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

inline uint32_t *FutexWord(std::atomic<uint32_t> *word) {
    return reinterpret_cast<uint32_t *>(word);
}

// Sleeps while the word still holds `seen`, until the CLOCK_MONOTONIC deadline (none: without
// limit); returns early on any wake or signal.
inline void FutexWait(std::atomic<uint32_t> *word, uint32_t seen, const timespec *deadline = nullptr) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void FutexWake(std::atomic<uint32_t> *word, int count = INT_MAX) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace yar::internal
