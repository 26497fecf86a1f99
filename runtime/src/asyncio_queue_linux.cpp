// Completion queues over epoll and an eventfd, and the per-descriptor table.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "internal/asyncio_queue.h"
#include "internal/monotonic_wait.h"
#include "yar/yar_error.h"
#include "yar/yar_socket.h"

namespace yar::internal {

namespace {

constexpr uint64_t kWakeKey = ~uint64_t(0);
constexpr int kEventsPerWait = 128;
// How long completions may stand on the list, none taken, or every worker stay in one routine,
// before the rescuer steps in; and how many idle ticks it keeps watching.
constexpr int32_t kRescueTickMs = 10;
constexpr int kQuietTicks = 20;

thread_local IoQueue *t_workerOf = nullptr;

}  // namespace

void IoList::Push(IoRecord *rec) {
    rec->next = nullptr;
    if (tail_)
        tail_->next = rec;
    else
        head_ = rec;
    tail_ = rec;
}

IoRecord *IoList::Pop() {
    IoRecord *rec = head_;
    if (rec) {
        head_ = rec->next;
        if (!head_)
            tail_ = nullptr;
        rec->next = nullptr;
    }
    return rec;
}

void IoList::Append(IoList &other) {
    if (other.Empty())
        return;
    if (tail_)
        tail_->next = other.head_;
    else
        head_ = other.head_;
    tail_ = other.tail_;
    other.head_ = other.tail_ = nullptr;
}

FdTable &Fds() {
    static FdTable table;  // nothing to destroy: it outlives every close, at exit too
    return table;
}

FdState *FdTable::Find(int fd) const {
    if (fd < 0 || fd >= kMaxFd)
        return nullptr;
    std::atomic<FdState *> *entries = chunks_[fd >> kChunkBits].load(std::memory_order_acquire);
    return entries ? entries[fd & ((1 << kChunkBits) - 1)].load(std::memory_order_acquire) : nullptr;
}

FdState *FdTable::Get(int fd) {
    if (fd < 0 || fd >= kMaxFd)
        return nullptr;
    std::atomic<std::atomic<FdState *> *> &chunk = chunks_[fd >> kChunkBits];
    std::atomic<FdState *> *entries = chunk.load(std::memory_order_acquire);
    if (!entries) {
        auto *fresh = new (std::nothrow) std::atomic<FdState *>[1 << kChunkBits]();
        if (!fresh)
            return nullptr;
        if (chunk.compare_exchange_strong(entries, fresh, std::memory_order_acq_rel))
            entries = fresh;
        else
            delete[] fresh;  // another thread made it first; `entries` holds its chunk
    }
    std::atomic<FdState *> &entry = entries[fd & ((1 << kChunkBits) - 1)];
    FdState *state = entry.load(std::memory_order_acquire);
    if (!state) {
        auto *fresh = new (std::nothrow) FdState;
        if (!fresh)
            return nullptr;
        if (entry.compare_exchange_strong(state, fresh, std::memory_order_acq_rel))
            state = fresh;
        else
            delete fresh;
    }
    return state;
}

IoQueue::~IoQueue() {
    while (IoRecord *rec = completed_.Pop())
        module_.store.Give(rec);
    while (IoRecord *stop = stops_.Pop())
        delete stop;
    if (epollFd_ >= 0)
        close(epollFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool IoQueue::Open() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        return false;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return false;
    // Edge-triggered: each write wakes the worker in epoll_wait, and the count need never be read.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeKey;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) == 0;
}

bool IoQueue::StartWorkers(int count) {
    rescuer_ = YAR_Thread_Create(RescuerMain, this, 0, 0, 0, 0);
    if (rescuer_ == YAR_INVALID_THREAD)
        return false;
    for (int i = 0; i < count; ++i) {
        YAR_HANDLE worker = YAR_Thread_Create(WorkerMain, this, 0, 0, 0, 0);
        if (worker == YAR_INVALID_THREAD)
            return false;
        workers_.push_back(worker);
    }
    return true;
}

bool IoQueue::MakeStops(IoList &stops) {
    for (size_t i = 0; i < workers_.size(); ++i) {
        IoRecord *stop = new (std::nothrow) IoRecord;
        if (!stop) {
            while (IoRecord *made = stops.Pop())
                delete made;
            return false;
        }
        stop->type = YAR_ASYNCIO_STOP;
        stop->queue = this;
        stops.Push(stop);
    }
    return true;
}

// Workers take the stop records only once the list is empty, so every completion queued before
// them runs first. The rescuer ends last: a worker's routine may still need it.
void IoQueue::StopWorkers(IoList &last, IoList &stops) {
    {
        NoSuspendLock lock(lock_);
        stopping_ = true;
        rescueArmed_ = true;
        completed_.Append(last);
        stops_.Append(stops);
        idleCue_.NotifyAll();
        WakeLocked();  // each worker that ends wakes the next
    }
    for (YAR_HANDLE worker : workers_)
        YAR_Thread_Wait(worker);
    workers_.clear();
    if (rescuer_ != YAR_INVALID_THREAD) {
        {
            NoSuspendLock lock(lock_);
            rescuerEnds_ = true;
            rescueCue_.NotifyOne();
        }
        YAR_Thread_Wait(rescuer_);
        rescuer_ = YAR_INVALID_THREAD;
    }
}

void IoQueue::Complete(IoRecord *rec) {
    NoSuspendLock lock(lock_);
    completed_.Push(rec);
    Posted();
}

void IoQueue::Complete(IoList &list) {
    if (list.Empty())
        return;
    NoSuspendLock lock(lock_);
    completed_.Append(list);
    Posted();
}

// A post from one of this queue's own routines wakes no one: its worker takes it once the routine
// returns. Neither does one while every worker is busy. Should they block instead, the rescuer
// sees the list stand still.
void IoQueue::Posted() {
    if (t_workerOf != this && (waiting_ > 0 || idle_ > 0))
        WakeLocked();
    else
        ArmRescuer();
}

void IoQueue::ArmRescuer() {
    if (!rescueArmed_) {
        rescueArmed_ = true;
        rescueCue_.NotifyOne();
    }
}

void IoQueue::WakeLocked() {
    if (idle_ > 0) {
        idleCue_.NotifyOne();
        return;
    }
    if (waiting_ == 0 || wakePending_)
        return;
    wakePending_ = true;
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

void IoQueue::AddBound(int fd) {
    NoSuspendLock lock(bindLock_);
    bound_.insert(fd);
}

void IoQueue::RemoveBound(int fd) {
    NoSuspendLock lock(bindLock_);
    bound_.erase(fd);
}

std::vector<int> IoQueue::Bound() {
    NoSuspendLock lock(bindLock_);
    return std::vector<int>(bound_.begin(), bound_.end());
}

IoQueue *IoQueue::Current() {
    return t_workerOf;
}

uint32_t IoQueue::WorkerMain(void *param) {
    static_cast<IoQueue *>(param)->Run();
    return 0;
}

uint32_t IoQueue::RescuerMain(void *param) {
    static_cast<IoQueue *>(param)->Rescue();
    return 0;
}

void IoQueue::Run() {
    t_workerOf = this;
    IoRecord *rec = Next(false);
    while (rec) {
        Deliver(rec);
        rec = Next(true);
    }
}

IoRecord *IoQueue::Next(bool afterRoutine) {
    NoSuspendLock lock(lock_);
    if (afterRoutine) {
        --busy_;
        ++finished_;
    }
    IoRecord *rec = nullptr;
    while (!rec) {
        if ((rec = completed_.Pop())) {
            ++taken_;
            if (!completed_.Empty())
                WakeLocked();  // a waiting worker shares the rest
            break;
        }
        if (stopping_) {
            delete stops_.Pop();
            WakeLocked();
            return nullptr;
        }
        if (waiting_ > 0) {
            // One worker watches the sockets; the others sleep until there is more to share.
            ++idle_;
            idleCue_.Wait(lock);
            --idle_;
            continue;
        }
        ++waiting_;
        lock.Release();
        IoList found;
        const bool woken = Poll(found, -1);
        lock.Take();
        --waiting_;
        rec = TakeFound(found, woken);
    }
    ++busy_;
    if (waiting_ == 0)
        ArmRescuer();  // no one watches the sockets while this routine runs
    return rec;
}

// The first completion found runs on the thread that found it, without a hand-off; the others go
// to the list.
IoRecord *IoQueue::TakeFound(IoList &found, bool woken) {
    if (woken)
        wakePending_ = false;
    IoRecord *first = found.Pop();
    if (!found.Empty()) {
        completed_.Append(found);
        WakeLocked();
    }
    return first;
}

bool IoQueue::Poll(IoList &found, int timeoutMs) {
    epoll_event events[kEventsPerWait];
    const int count = epoll_wait(epollFd_, events, kEventsPerWait, timeoutMs);
    bool woken = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey)
            woken = true;
        else
            HandleEvent(events[i], found);
    }
    return woken;
}

// Watches the queue while it is busy, a tick at a time. Completions that stood on the list for a
// whole tick, none taken, or sockets no one watched for a whole tick while a routine ran, get a
// sleeping worker woken. When every worker has been inside one routine for the whole tick (one
// may wait for another completion of this queue), the rescuer runs a completion itself: from the
// list, or from the sockets that are ready.
void IoQueue::Rescue() {
    t_workerOf = this;
    NoSuspendLock lock(lock_);
    int quiet = 0;
    while (!rescuerEnds_) {
        if (!rescueArmed_) {
            rescueCue_.Wait(lock);
            quiet = 0;
            continue;
        }
        const bool queued = !completed_.Empty();
        const bool allBusy = waiting_ == 0 && idle_ == 0 && busy_ > 0;
        const bool unwatched = waiting_ == 0 && idle_ > 0 && busy_ > 0;
        const uint64_t taken = taken_, finished = finished_;
        const timespec tick = MonotonicDeadline(kRescueTickMs);
        rescueCue_.WaitUntil(lock, &tick);
        if (busy_ == 0 && completed_.Empty()) {
            if (++quiet >= kQuietTicks && !stopping_)
                rescueArmed_ = false;
            continue;
        }
        quiet = 0;
        if (allBusy && waiting_ == 0 && idle_ == 0 && finished_ == finished) {
            RunOne(lock);
        } else if ((queued && taken_ == taken) || (unwatched && waiting_ == 0 && finished_ == finished)) {
            WakeLocked();
        }
    }
}

void IoQueue::RunOne(NoSuspendLock &lock) {
    IoRecord *rec = completed_.Pop();
    if (rec) {
        ++taken_;
    } else {
        lock.Release();
        IoList found;
        const bool woken = Poll(found, 0);
        lock.Take();
        rec = TakeFound(found, woken);
    }
    if (!rec)
        return;
    lock.Release();
    Deliver(rec);
    lock.Take();
}

void IoQueue::HandleEvent(const epoll_event &event, IoList &done) {
    const int fd = static_cast<int>(event.data.u64 & 0xFFFFFFFFu);
    const uint32_t generation = static_cast<uint32_t>(event.data.u64 >> 32);
    FdState *state = Fds().Find(fd);
    if (!state)
        return;
    NoSuspendLock guard(state->lock);
    if (state->queue != this || state->generation != generation)
        return;  // the descriptor was closed or bound anew since the event was queued
    auto drain = [&](IoList &waiting) {
        while (IoRecord *rec = waiting.Front()) {
            if (Attempt(*rec) == Outcome::Again)
                break;
            done.Push(waiting.Pop());
        }
    };
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
        drain(state->reads);
    if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
        drain(state->writes);
}

// The file's next operation goes to the list once this one is done, so that it starts at the
// position this one left. The system call runs outside the file's lock: more operations can be
// posted meanwhile, and only a close waits for it.
void IoQueue::RunFileOp(IoRecord &rec) {
    FdState *state = Fds().Find(rec.sock);
    NoSuspendLock guard(state->lock);
    // A file closed behind the runtime's back: its number may name another file by now.
    if (state->generation == rec.generation && !SameFile(*state, rec.sock))
        DropBinding(*state, rec.sock);
    if (state->generation != rec.generation) {
        // The file was closed, or its queue destroyed, before the operation's turn came.
        rec.error = YAR_SYSERR_OPERATION_ABORTED;
        rec.bytes = 0;
        return;
    }
    ++state->performing;
    guard.Release();
    Attempt(rec);
    guard.Take();
    if (--state->performing == 0)
        state->settled.NotifyAll();
    if (state->generation != rec.generation)
        return;  // what waited behind it has been cancelled
    if (IoRecord *next = state->files.Pop())
        state->queue->Complete(next);
    else
        state->fileBusy = false;
}

void IoQueue::Deliver(IoRecord *rec) {
    if (rec->type == YAR_ASYNCIO_WRITEFILE || rec->type == YAR_ASYNCIO_READFILE)
        RunFileOp(*rec);
    int32_t first = rec->error;
    int32_t second = rec->bytes;
    if (rec->type == YAR_ASYNCIO_POST) {
        first = rec->postValue;
    } else if (rec->type == YAR_ASYNCIO_ACCEPT) {
        if (rec->error != 0 && rec->acceptSock >= 0) {
            YAR_CloseSocket(rec->acceptSock, 0);
            rec->acceptSock = -1;
        }
        second = rec->error == 0 ? rec->acceptSock : 0;
    }
    if (rec->routine)
        rec->routine(first, second, rec->userData);
    module_.store.Give(rec);
}

IoQueue *Detach(FdState &state, int fd, int32_t error, IoList &out) {
    IoQueue *queue = state.queue;
    if (!queue)
        return nullptr;
    for (IoList *waiting : {&state.reads, &state.writes, &state.files}) {
        while (IoRecord *rec = waiting->Pop()) {
            rec->error = error;
            rec->bytes = 0;
            out.Push(rec);
        }
    }
    if (!state.file)
        epoll_ctl(queue->EpollFd(), EPOLL_CTL_DEL, fd, nullptr);
    state.queue = nullptr;
    state.file = false;
    state.fileBusy = false;
    ++state.generation;
    return queue;
}

void DropBinding(FdState &state, int fd) {
    IoList cancelled;
    if (IoQueue *queue = Detach(state, fd, YAR_SYSERR_OPERATION_ABORTED, cancelled)) {
        queue->Complete(cancelled);
        queue->RemoveBound(fd);
    }
}

bool SameFile(const FdState &state, int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == state.device && st.st_ino == state.inode;
}

}  // namespace yar::internal
