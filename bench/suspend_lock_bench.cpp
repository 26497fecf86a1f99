// What one of the runtime's own locks costs (NoSuspendLock, which holds a suspend off while it is
// held): a lock and unlock on a host thread and on a runtime thread that a suspend can stop,
// beside a plain std::mutex and beside a std::mutex with the suspend signal blocked around it by
// two sigmask calls. Nanoseconds per lock and unlock, uncontended.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <mutex>

#include <benchmark/benchmark.h>

#include "internal/no_suspend_lock.h"
#include "internal/thread_record.h"
#include "yar/yar_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kPairs = 1000000;

enum Kind { kPlain = 0, kNoSuspend = 1, kMasked = 2 };
enum Where { kHost = 0, kRuntime = 1 };

std::mutex g_plain;
yar::internal::NoSuspendMutex g_noSuspend;

void LockPair(Kind kind, const sigset_t &suspend) {
    switch (kind) {
    case kPlain: {
        std::lock_guard<std::mutex> lock(g_plain);
        benchmark::ClobberMemory();
        break;
    }
    case kNoSuspend: {
        yar::internal::NoSuspendLock lock(g_noSuspend);
        benchmark::ClobberMemory();
        break;
    }
    case kMasked: {
        sigset_t was;
        pthread_sigmask(SIG_BLOCK, &suspend, &was);
        {
            std::lock_guard<std::mutex> lock(g_plain);
            benchmark::ClobberMemory();
        }
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        break;
    }
    }
}

struct Run {
    Kind kind;
    double seconds = 0;
};

uint32_t TimePairs(void *arg) {
    Run *run = static_cast<Run *>(arg);
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, yar::internal::SuspendSignal());
    const auto start = Clock::now();
    for (long i = 0; i < kPairs; ++i)
        LockPair(run->kind, suspend);
    run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return 0;
}

void BM_LockPair(benchmark::State &state) {
    Run run{static_cast<Kind>(state.range(0))};
    const Where where = static_cast<Where>(state.range(1));
    for (auto _ : state) {
        if (where == kHost) {
            TimePairs(&run);
        } else {
            YAR_HANDLE thread = YAR_Thread_Create(TimePairs, &run, 0, 0, 0, 0);
            YAR_Thread_Wait(thread);
        }
        state.SetIterationTime(run.seconds);
    }
    state.counters["ns_per_pair"] = run.seconds * 1e9 / kPairs;
}

void LockArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"kind", "thread"});
    for (int where : {kHost, kRuntime})
        for (int kind : {kPlain, kNoSuspend, kMasked})
            b->Args({kind, where});
}

BENCHMARK(BM_LockPair)->Apply(LockArgs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
