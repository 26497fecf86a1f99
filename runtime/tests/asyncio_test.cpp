/*
 * Tests the runtime's asynchronous I/O: queues whose worker threads run a completion routine for
 * each finished socket receive, send, accept, connect, datagram transfer, file read or write, and
 * user post. Every routine used here ends in Collector, reached through the static
 * Collector::current, and completions are told apart by small integers cast to pointers. The
 * AsyncIo fixture points Collector::current at its collector before YAR_AsyncIO_Init and then
 * makes a four-worker queue. It keeps the sockets and files it opens so TearDown can close them
 * after YAR_AsyncIO_Fini. A socket or file must be bound to a queue, as Pair does, before
 * operations are posted on it. The tests check order per socket and per file, endings with
 * YAR_SYSERR_OPERATION_ABORTED on close and destroy, the pre-allocated record store, and closes
 * racing a stop.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/need.h"
#include "support/scratch_dir.h"
#include "yar/yar_asyncio.h"
#include "yar/yar_debug.h"
#include "yar/yar_error.h"
#include "yar/yar_file.h"
#include "yar/yar_init.h"
#include "yar/yar_socket.h"

using std::chrono::milliseconds;

namespace {

// What one routine call received: the error and byte count, the tag given at posting, and the
// thread that ran it, so a test can tell that completions run on a worker rather than on the
// caller.
struct Completion {
    int32_t error;
    int32_t bytes;
    void *user;
    std::thread::id thread;
};

// Every completion of the test lands here.
class Collector {
public:
    // Routine's only user data is the tag, so it finds the collector through this pointer; it must
    // be set before anything is posted.
    static Collector *current;

    // Records the call under the lock and wakes every WaitFor; workers may call it at the same
    // time.
    static int32_t Routine(int32_t error, int32_t bytes, void *user) {
        Collector *c = current;
        std::lock_guard<std::mutex> lock(c->lock_);
        c->seen_.push_back({error, bytes, user, std::this_thread::get_id()});
        c->changed_.notify_all();
        return 0;
    }

    // True once at least count completions are in, false after timeoutMs; the count covers
    // everything seen since the collector was made, so a looping test adds to a count taken
    // before.
    bool WaitFor(size_t count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, milliseconds(timeoutMs), [&] { return seen_.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(lock_);
        return seen_.size();
    }
    std::vector<Completion> Seen() {
        std::lock_guard<std::mutex> lock(lock_);
        return seen_;
    }
    // The one completion of the tag; fails the test when there is not exactly one.
    Completion Of(void *user) {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<Completion> found;
        for (const Completion &c : seen_)
            if (c.user == user)
                found.push_back(c);
        // Zero completions, or several, for one tag fail the test; with none, -99 values are
        // returned so the caller's checks fail too.
        EXPECT_EQ(found.size(), 1u) << "completions of tag " << user;
        return found.empty() ? Completion{-99, -99, nullptr, {}} : found[0];
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Completion> seen_;
};
Collector *Collector::current = nullptr;

// Tags are compared only as pointer values and never dereferenced.
void *Tag(intptr_t n) {
    return reinterpret_cast<void *>(n);
}

// Binds port 0 on loopback so the kernel picks a free port, read back with getsockname; the
// backlog of 1024 lets many connects finish before anything accepts. Returns -1 if bind or listen
// fails.
int Listener(uint16_t *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(s, 1024) != 0)
        return -1;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A blocking connect; on loopback it completes against the listener's backlog, so the caller can
// accept afterwards. Returns -1 on failure.
int ConnectTo(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? s : -1;
}

// The address an accept wrote into half 0 (local) or 1 (peer) of its output buffer.
YAR_ADDR_T AcceptAddr(const char *out, int half) {
    // The accept output is two halves of YAR_ASYNCIO_ACCEPT_OUTPUT / 2 bytes each; a YAR_ADDR_T is
    // copied from the start of the chosen half, so half 1 begins at YAR_ASYNCIO_ACCEPT_OUTPUT / 2.
    YAR_ADDR_T addr{};
    std::memcpy(&addr, out + half * (YAR_ASYNCIO_ACCEPT_OUTPUT / 2), sizeof(addr));
    return addr;
}

uint16_t LocalPort(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// True when data or an end is readable within 5 seconds.
bool WaitReadable(int s) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// Loops over partial receives until len bytes are in; false on end of stream or error, so a short
// stream fails the caller instead of hanging.
bool ReadAll(int s, char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = recv(s, buf, len, 0);
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

class AsyncIo : public ::testing::Test {
protected:
    // The collector is installed before Init so that no routine can run without one.
    void SetUp() override {
        Collector::current = &collector_;
        ASSERT_EQ(YAR_AsyncIO_Init(), 0);
        queue_ = YAR_AsyncIO_CreateQueueEx_New(4);
        ASSERT_NE(queue_, nullptr);
    }
    // Stopping the module first means no routine still runs when the sockets and files close or
    // the collector goes; the scratch directory goes last, after its files are closed.
    void TearDown() override {
        YAR_AsyncIO_Fini();  // destroys the queue too
        for (int s : open_)
            close(s);
        for (YAR_FILE_HANDLE f : files_)
            YAR_CloseFile(f);
        dir_.reset();
    }

    // Records s for TearDown to close and returns it unchanged, -1 included.
    int Keep(int s) {
        open_.push_back(s);
        return s;
    }
    // Closes with plain close and forgets s, so TearDown does not close a number that may have
    // been reused.
    void Drop(int s) {
        open_.erase(std::find(open_.begin(), open_.end(), s));
        close(s);
    }
    // Closes through the runtime, which ends operations still waiting on the socket, and forgets
    // it so TearDown does not close it again.
    int CloseKept(int s) {
        open_.erase(std::find(open_.begin(), open_.end(), s));
        return YAR_CloseSocket(s, 0);
    }
    // A connected pair; the server side is bound to the queue (the test's by default).
    void Pair(int *client, int *server, YAR_IOQUEUE queue = nullptr) {
        // The accept is synchronous because the client's connect has already completed against the
        // backlog. Only the server side is bound; the client stays a plain blocking socket that
        // the test reads and writes directly.
        uint16_t port = 0;
        int l = Keep(Listener(&port));
        *client = Keep(ConnectTo(port));
        *server = Keep(accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(*server, 0);
        ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(*server, queue ? queue : queue_), 0);
    }

    // The scratch directory is made on first use and shared by every file of the test.
    std::string TempPath(const std::string &name) {
        if (!dir_)
            dir_.emplace();
        return *dir_ / name;
    }
    // A file of the temporary directory, opened through the runtime and closed at the end.
    YAR_FILE_HANDLE OpenKept(const std::string &name, uint32_t flags) {
        // A failed open is reported but still recorded, so the test goes on and fails its later
        // checks.
        YAR_FILE_HANDLE f = YAR_OpenFile(TempPath(name).c_str(), flags, 0);
        EXPECT_NE(f, YAR_INVALID_FILE) << name;
        files_.push_back(f);
        return f;
    }
    // For a test that closes a kept file itself: forgotten first, so TearDown does not close the
    // number again.
    int32_t CloseKeptFile(YAR_FILE_HANDLE f) {
        files_.erase(std::find(files_.begin(), files_.end(), f));
        return YAR_CloseFile(f);
    }
    std::string Contents(const std::string &name) {
        std::ifstream in(TempPath(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Collector collector_;
    YAR_IOQUEUE queue_ = nullptr;
    std::vector<int> open_;
    std::vector<YAR_FILE_HANDLE> files_;
    std::optional<testsupport::ScratchDir> dir_;
};

TEST_F(AsyncIo, ImmediateAndDeferredReceivesCompleteOnAWorker) {
    int client, server;
    Pair(&client, &server);
    ASSERT_EQ(send(client, "ping", 4, 0), 4);
    // Gives the bytes time to arrive, so the first receive finds them at once.
    std::this_thread::sleep_for(milliseconds(20));
    char now[8] = {}, later[8] = {};
    ASSERT_EQ(YAR_AsyncIO_RecvEx(server, now, sizeof(now), Tag(1), Collector::Routine), 0);
    ASSERT_TRUE(collector_.WaitFor(1));
    // Posted with nothing to read, so it must wait.
    ASSERT_EQ(YAR_AsyncIO_RecvEx(server, later, sizeof(later), Tag(2), Collector::Routine), 0);
    std::this_thread::sleep_for(milliseconds(30));
    // 30 ms without a second completion shows this receive did not complete empty.
    EXPECT_EQ(collector_.Count(), 1u) << "a receive completed without data";
    ASSERT_EQ(send(client, "pong!", 5, 0), 5);
    ASSERT_TRUE(collector_.WaitFor(2));
    Completion first = collector_.Of(Tag(1)), second = collector_.Of(Tag(2));
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(first.bytes, 4);
    EXPECT_EQ(std::string(now), "ping");
    EXPECT_EQ(second.error, 0);
    EXPECT_EQ(second.bytes, 5);
    EXPECT_EQ(std::string(later), "pong!");
    // Both routines ran on a worker, whether the data was there at posting or came later.
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_NE(second.thread, std::this_thread::get_id());
}

// Three 4-byte receives wait before a single 12-byte send; each takes the next 4 bytes in posting
// order, so buffer i holds four copies of 'A' + i.
TEST_F(AsyncIo, ReceivesFillInPostingOrder) {
    int client, server;
    Pair(&client, &server);
    char bufs[3][4];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(YAR_AsyncIO_RecvEx(server, bufs[i], 4, Tag(i + 1), Collector::Routine), 0);
    ASSERT_EQ(send(client, "AAAABBBBCCCC", 12, 0), 12);
    ASSERT_TRUE(collector_.WaitFor(3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(collector_.Of(Tag(i + 1)).bytes, 4);
        EXPECT_EQ(std::string(bufs[i], 4), std::string(4, char('A' + i)));
    }
}

TEST_F(AsyncIo, SendsGoOutInPostingOrderAndOwnTheirData) {
    int client, server;
    Pair(&client, &server);
    constexpr int kSends = 64;
    constexpr int kSize = 16384;
    std::vector<char> buf(kSize);
    // Far more than the socket buffers hold: most sends wait, and the caller overwrites its
    // buffer right after each post.
    for (int i = 0; i < kSends; ++i) {
        std::memset(buf.data(), 'a' + i % 26, kSize);
        ASSERT_EQ(YAR_AsyncIO_SendEx(server, buf.data(), kSize, Tag(i + 1), Collector::Routine), 0);
    }
    // Overwritten once more after the last post: the peer still reads the letters, so each send
    // holds its own copy of the data from the moment it is posted.
    std::memset(buf.data(), '#', kSize);
    std::vector<char> in(kSize);
    // The client reads each send whole and in order: send i is 16384 copies of 'a' + i % 26.
    for (int i = 0; i < kSends; ++i) {
        ASSERT_TRUE(ReadAll(client, in.data(), kSize));
        ASSERT_EQ(in, std::vector<char>(kSize, char('a' + i % 26))) << "send " << i;
    }
    ASSERT_TRUE(collector_.WaitFor(kSends));
    for (int i = 0; i < kSends; ++i) {
        Completion c = collector_.Of(Tag(i + 1));
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.bytes, kSize);
    }
}

TEST_F(AsyncIo, PeerEndsAreReportedToAWaitingOrANewReceive) {
    struct Case {
        const char *name;
        bool reset;        // a reset instead of an orderly close
        bool beforePost;   // the peer acts before the receive is posted
        int32_t error;
    } cases[] = {
        {"end of stream, waiting", false, false, 0},
        {"end of stream, posted after", false, true, 0},
        {"reset, waiting", true, false, YAR_SYSERR_WSAECONNRESET},
        {"reset, posted after", true, true, YAR_SYSERR_WSAECONNRESET},
    };
    // Tags keep counting across cases, as the collector keeps the completions of earlier cases.
    intptr_t tag = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int client, server;
        Pair(&client, &server);
        auto peerAct = [&] {
            if (c.reset) {
                linger lg{1, 0};  // close sends a reset
                setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                Drop(client);
            } else {
                // Shutting only the write side sends an orderly end of stream.
                shutdown(client, SHUT_WR);
            }
        };
        char buf[16];
        // Completions of earlier cases are still in the collector, so this case waits for one more
        // than that.
        size_t before = collector_.Count();
        if (c.beforePost) {
            peerAct();
            // Lets the end or the reset reach the server before the receive is posted.
            std::this_thread::sleep_for(milliseconds(20));
        }
        int posted = YAR_AsyncIO_RecvEx(server, buf, sizeof(buf), Tag(++tag), Collector::Routine);
        if (!c.beforePost)
            peerAct();
        if (posted != 0) {
            // A reset that is already known refuses the receive at once.
            EXPECT_TRUE(c.reset && c.beforePost);
            // The refusal carries the error the completion would have carried.
            EXPECT_EQ(YAR_GetSystemLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(collector_.WaitFor(before + 1));
        Completion done = collector_.Of(Tag(tag));
        EXPECT_EQ(done.error, c.error);
        // Either ending completes with no bytes: end of stream with error 0, a reset with the
        // connection-reset error.
        EXPECT_EQ(done.bytes, 0);
    }
}

TEST_F(AsyncIo, CloseCompletesWaitingOperationsWith995) {
    int client, server;
    Pair(&client, &server);
    char a[8], b[8];
    ASSERT_EQ(YAR_AsyncIO_RecvEx(server, a, sizeof(a), Tag(1), Collector::Routine), 0);
    ASSERT_EQ(YAR_AsyncIO_RecvEx(server, b, sizeof(b), Tag(2), Collector::Routine), 0);
    // Closing through the runtime ends both waiting receives with YAR_SYSERR_OPERATION_ABORTED and
    // 0 bytes.
    ASSERT_EQ(CloseKept(server), 0);
    ASSERT_TRUE(collector_.WaitFor(2));
    for (intptr_t t : {1, 2}) {
        Completion c = collector_.Of(Tag(t));
        EXPECT_EQ(c.error, YAR_SYSERR_OPERATION_ABORTED);
        EXPECT_EQ(c.bytes, 0);
    }
    // After the close a new receive on the number is refused at once.
    EXPECT_EQ(YAR_AsyncIO_RecvEx(server, a, sizeof(a), Tag(3), Collector::Routine), -1);

    // A waiting accept ends the same way, and its accept socket is closed.
    uint16_t port = 0;
    // Not kept: the runtime's close below releases it.
    int listener = Listener(&port);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(listener, queue_), 0);
    int acceptSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char out[YAR_ASYNCIO_ACCEPT_OUTPUT];
    ASSERT_EQ(YAR_AsyncIO_Accept(listener, out, acceptSock, Tag(4), Collector::Routine), 0);
    ASSERT_EQ(YAR_CloseSocket(listener, 0), 0);
    ASSERT_TRUE(collector_.WaitFor(3));
    EXPECT_EQ(collector_.Of(Tag(4)).error, YAR_SYSERR_OPERATION_ABORTED);
    // F_GETFD fails on a closed descriptor, so -1 shows that the runtime closed the accept socket
    // it had been given.
    EXPECT_EQ(fcntl(acceptSock, F_GETFD), -1);
}

TEST_F(AsyncIo, AcceptTakesTheConnectionOntoThePreCreatedSocket) {
    uint16_t port = 0;
    int listener = Keep(Listener(&port));
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(listener, queue_), 0);
    int acceptSock = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    char out[YAR_ASYNCIO_ACCEPT_OUTPUT];
    // Posted before anyone connects, so the accept waits.
    ASSERT_EQ(YAR_AsyncIO_Accept(listener, out, acceptSock, Tag(1), Collector::Routine), 0);
    int client = Keep(ConnectTo(port));
    ASSERT_TRUE(collector_.WaitFor(1));
    Completion c = collector_.Of(Tag(1));
    EXPECT_EQ(c.error, 0);
    // An accept's completion carries the accept socket's descriptor in bytes.
    EXPECT_EQ(c.bytes, acceptSock);
    YAR_ADDR_T local = AcceptAddr(out, 0), peer = AcceptAddr(out, 1);
    // Half 0 holds the local address, whose port is the listener's; half 1 holds the peer, whose
    // port is the client's local port.
    EXPECT_EQ(YAR_GetAddrPort(&local), port);
    EXPECT_EQ(YAR_GetAddrPort(&peer), LocalPort(client));

    // The accept socket now is the connection.
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(acceptSock, queue_), 0);
    char buf[8] = {};
    // The accept socket must be bound before operations can be posted on it.
    ASSERT_EQ(YAR_AsyncIO_RecvEx(acceptSock, buf, sizeof(buf), Tag(2), Collector::Routine), 0);
    ASSERT_EQ(send(client, "hi", 2, 0), 2);
    ASSERT_TRUE(collector_.WaitFor(2));
    EXPECT_EQ(collector_.Of(Tag(2)).bytes, 2);
    EXPECT_EQ(std::string(buf), "hi");

    // AcceptEx makes the accept socket itself; a connection already queued completes at once.
    int second = Keep(ConnectTo(port));
    // Lets the second connection reach the backlog before AcceptEx is posted.
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(YAR_AsyncIO_AcceptEx(listener, out, Tag(3), Collector::Routine), 0);
    ASSERT_TRUE(collector_.WaitFor(3));
    c = collector_.Of(Tag(3));
    EXPECT_EQ(c.error, 0);
    ASSERT_GT(c.bytes, 0);
    // The socket AcceptEx made is kept so TearDown closes it.
    Keep(c.bytes);
    peer = AcceptAddr(out, 1);
    EXPECT_EQ(YAR_GetAddrPort(&peer), LocalPort(second));
}

TEST_F(AsyncIo, ConnectReportsTheOutcome) {
    uint16_t open = 0, closed = 0;
    Keep(Listener(&open));
    // Binding and then closing leaves a port that nothing listens on, so a connect there is
    // refused.
    close(Listener(&closed));  // a port nobody listens on any more
    struct Case {
        uint16_t port;
        int32_t error;
    } cases[] = {{open, 0}, {closed, YAR_SYSERR_WSAECONNREFUSED}};
    intptr_t tag = 0;
    for (const Case &c : cases) {
        int s = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(s, queue_), 0);
        YAR_ADDR_T to;
        YAR_MakeAddrByString(2, "127.0.0.1", c.port, &to);
        // A refusal found at once fails the post with the error set; otherwise the outcome comes
        // as a completion.
        int posted = YAR_AsyncIO_ConnectEx(s, &to, nullptr, 0, Tag(++tag), Collector::Routine, 0);
        if (posted != 0) {
            EXPECT_EQ(YAR_GetSystemLastError(), c.error);  // refused at once
            continue;
        }
        // Each case adds exactly one completion and tags start at 1, so tag is also the count to
        // wait for.
        ASSERT_TRUE(collector_.WaitFor(tag));
        EXPECT_EQ(collector_.Of(Tag(tag)).error, c.error) << "port " << c.port;
    }
}

TEST_F(AsyncIo, DatagramsCarryTheirAddresses) {
    // Two datagram sockets on loopback; only a is bound to the queue, and b is driven with the
    // synchronous calls.
    int a = Keep(YAR_CreateSocket(2, 2, 17));
    int b = Keep(YAR_CreateSocket(2, 2, 17));
    YAR_ADDR_T any;
    // Port 0: each socket gets a free port, read back into addrA and addrB.
    YAR_MakeAddrByString(2, "127.0.0.1", 0, &any);
    ASSERT_EQ(YAR_Bind(a, &any), 0);
    ASSERT_EQ(YAR_Bind(b, &any), 0);
    YAR_ADDR_T addrA{}, addrB{}, from{};
    YAR_GetAddrBySockFd(a, &addrA, nullptr);
    YAR_GetAddrBySockFd(b, &addrB, nullptr);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(a, queue_), 0);

    char in[32] = {};
    from.family = 2;
    // Posted before b sends, so the receive waits; from receives the sender's address.
    ASSERT_EQ(YAR_AsyncIO_RecvFromEx(a, in, sizeof(in), Tag(1), &from, Collector::Routine), 0);
    ASSERT_EQ(YAR_SendTo(b, "dgram", 5, &addrA), 5);
    ASSERT_TRUE(collector_.WaitFor(1));
    EXPECT_EQ(collector_.Of(Tag(1)).bytes, 5);
    EXPECT_EQ(std::string(in), "dgram");
    // The sender is told by port, as both sockets are on 127.0.0.1.
    EXPECT_EQ(YAR_GetAddrPort(&from), YAR_GetAddrPort(&addrB));

    // The asynchronous send to b's address is read directly on b.
    ASSERT_EQ(YAR_AsyncIO_SendToEx(a, "back", 4, Tag(2), &addrB, Collector::Routine), 0);
    ASSERT_TRUE(collector_.WaitFor(2));
    EXPECT_EQ(collector_.Of(Tag(2)).bytes, 4);
    char back[8] = {};
    EXPECT_EQ(recv(b, back, sizeof(back), 0), 4);
    EXPECT_EQ(std::string(back), "back");
}

// A datagram longer than the buffer completes a waiting receive with 10040 and no bytes, as an
// overlapped receive does on Windows, and is gone. Found at once, it fails the call itself.
TEST_F(AsyncIo, ADatagramLongerThanTheBufferFailsTheReceiveWith10040) {
    int a = Keep(YAR_CreateSocket(2, 2, 17));
    int b = Keep(YAR_CreateSocket(2, 2, 17));
    YAR_ADDR_T any, addrA{}, from{};
    YAR_MakeAddrByString(2, "127.0.0.1", 0, &any);
    ASSERT_EQ(YAR_Bind(a, &any), 0);
    YAR_GetAddrBySockFd(a, &addrA, nullptr);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(a, queue_), 0);

    const std::string big(600, 'b');
    // Each buffer holds 100 bytes, far less than a 600-byte datagram.
    char bufs[3][100] = {};
    ASSERT_EQ(YAR_AsyncIO_RecvEx(a, bufs[0], 100, Tag(1), Collector::Routine), 0);
    ASSERT_EQ(YAR_AsyncIO_RecvFromEx(a, bufs[1], 100, Tag(2), &from, Collector::Routine), 0);
    ASSERT_EQ(YAR_SendTo(b, big.data(), int(big.size()), &addrA), 600);
    ASSERT_EQ(YAR_SendTo(b, big.data(), int(big.size()), &addrA), 600);
    // Both waiting receives, with and without an address, end with YAR_SYSERR_WSAEMSGSIZE and 0
    // bytes.
    ASSERT_TRUE(collector_.WaitFor(2));
    for (intptr_t tag : {1, 2}) {
        Completion cut = collector_.Of(Tag(tag));
        EXPECT_EQ(cut.error, YAR_SYSERR_WSAEMSGSIZE) << "tag " << tag;
        EXPECT_EQ(cut.bytes, 0) << "tag " << tag;
    }
    // The next receive gets the small datagram, not the rest of a big one, so the big ones were
    // dropped whole.
    ASSERT_EQ(YAR_AsyncIO_RecvEx(a, bufs[2], 100, Tag(3), Collector::Routine), 0);
    ASSERT_EQ(YAR_SendTo(b, "fits", 4, &addrA), 4);
    ASSERT_TRUE(collector_.WaitFor(3));
    EXPECT_EQ(collector_.Of(Tag(3)).bytes, 4);
    EXPECT_EQ(std::string(bufs[2]), "fits");

    ASSERT_EQ(YAR_SendTo(b, big.data(), int(big.size()), &addrA), 600);
    // The datagram is queued before the post, so the post itself finds it too long: -1, the error
    // set, and no completion, the count staying 3.
    ASSERT_TRUE(WaitReadable(a));
    EXPECT_EQ(YAR_AsyncIO_RecvEx(a, bufs[0], 100, Tag(4), Collector::Routine), -1);
    EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_WSAEMSGSIZE);
    EXPECT_EQ(collector_.Count(), 3u);
}

// Keeps only the last text, so each capture must be read before the next call prints.
void CaptureText(const char *text, void *user) {
    *static_cast<std::string *>(user) = text;
}

TEST_F(AsyncIo, UserPostsAndRefusedArguments) {
    int key = 0;
    // A user post hands its error and byte values straight to the routine: 7 and 42 come back as
    // given.
    ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue_, &key, 7, 42, Tag(1), Collector::Routine), 0);
    ASSERT_TRUE(collector_.WaitFor(1));
    Completion c = collector_.Of(Tag(1));
    EXPECT_EQ(c.error, 7);
    EXPECT_EQ(c.bytes, 42);

    std::string text;
    YAR_DEBUG_SINK previous = YAR_SetDebugSink(CaptureText, &text);
    char buf[4];
    // A send with no routine is refused and prints this text; 5 is not a descriptor the test
    // bound.
    EXPECT_EQ(YAR_AsyncIO_SendEx(5, buf, 4, nullptr, nullptr), -1);
    EXPECT_EQ(text, "YAR_AsyncIO_SendEx Invalid param");
    YAR_SetDebugSink(previous, nullptr);

    int unbound = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int client, server;
    Pair(&client, &server);
    // A null key or a null queue refuses the post.
    EXPECT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue_, nullptr, 7, 42, Tag(2), Collector::Routine), -1);
    EXPECT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(nullptr, &key, 7, 42, Tag(2), Collector::Routine), -1);
    // Descriptor 0 and a socket never bound refuse the receive, as does a negative length on a
    // bound one.
    EXPECT_EQ(YAR_AsyncIO_RecvEx(0, buf, 4, Tag(2), Collector::Routine), -1);
    EXPECT_EQ(YAR_AsyncIO_RecvEx(unbound, buf, 4, Tag(2), Collector::Routine), -1);
    EXPECT_EQ(YAR_AsyncIO_RecvEx(server, buf, -1, Tag(2), Collector::Routine), -1);
    // Sends and connects need an address, an accept needs an output buffer.
    EXPECT_EQ(YAR_AsyncIO_SendToEx(server, buf, 4, Tag(2), nullptr, Collector::Routine), -1);
    EXPECT_EQ(YAR_AsyncIO_ConnectEx(server, nullptr, nullptr, 0, Tag(2), Collector::Routine, 0), -1);
    EXPECT_EQ(YAR_AsyncIO_Accept(server, nullptr, unbound, Tag(2), Collector::Routine), -1);
    // Unbinding and then binding to the same queue both succeed; binding to a second queue while
    // bound is refused.
    EXPECT_EQ(YAR_AsyncIO_UnBindIOHandleEx(server, queue_), 0);
    EXPECT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(server, queue_), 0);  // again: no change
    YAR_IOQUEUE other = YAR_AsyncIO_CreateQueueEx2(1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(server, other), -1);
    // The destroy returns 1 when it destroys the queue.
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(other), 1);
    std::this_thread::sleep_for(milliseconds(20));
    // 20 ms later still only the first user post has completed: none of the refused calls reached
    // a queue.
    EXPECT_EQ(collector_.Count(), 1u);
}

// With every record in use, each operation fails at once; all but the plain send and receive say
// so on the debugger output.
void ExpectNoMemoryTexts(YAR_IOQUEUE queue, int sock) {
    static char buf[YAR_ASYNCIO_ACCEPT_OUTPUT];
    YAR_ADDR_T to;
    YAR_MakeAddrByString(2, "127.0.0.1", 9, &to);
    int key = 0;
    const YAR_ASYNCIO_ROUTINE r = Collector::Routine;
    // The debug text each kind of post must print; the plain send and receive fail silently.
    const struct {
        const char *text;
        std::function<int()> call;
    } cases[] = {
        {"", [&] { return YAR_AsyncIO_SendEx(sock, buf, 4, nullptr, r); }},
        {"", [&] { return YAR_AsyncIO_RecvEx(sock, buf, 4, nullptr, r); }},
        {"YAR_AsyncIO_SendToEx no memory\n", [&] { return YAR_AsyncIO_SendToEx(sock, buf, 4, nullptr, &to, r); }},
        {"YAR_AsyncIO_RecvFromEx no memory\n", [&] { return YAR_AsyncIO_RecvFromEx(sock, buf, 4, nullptr, &to, r); }},
        {"YAR_AsyncIO_ConnectEx no memory\n",
         [&] { return YAR_AsyncIO_ConnectEx(sock, &to, nullptr, 0, nullptr, r, 0); }},
        {"YAR_AsyncIO_Accept no memory\n", [&] { return YAR_AsyncIO_Accept(sock, buf, sock, nullptr, r); }},
        {"YAR_AsyncIO_AcceptEx no memory\n", [&] { return YAR_AsyncIO_AcceptEx(sock, buf, nullptr, r); }},
        {"YAR_AsyncIO_WriteFileEx no memory\n", [&] { return YAR_AsyncIO_WriteFileEx(sock, buf, 4, nullptr, r); }},
        {"YAR_AsyncIO_ReadFileEx no memory\n", [&] { return YAR_AsyncIO_ReadFileEx(sock, buf, 4, nullptr, r); }},
        {"YAR_AsyncIO_PostQueuedCompleteStatusEx no memory\n",
         [&] { return YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &key, 0, 0, nullptr, r); }},
    };
    // Each call must fail at once and print exactly its text; the file calls get a socket, so the
    // record shortage is reported before the kind of handle is looked at.
    for (const auto &c : cases) {
        std::string text;
        YAR_DEBUG_SINK previous = YAR_SetDebugSink(CaptureText, &text);
        EXPECT_EQ(c.call(), -1) << c.text;
        YAR_SetDebugSink(previous, nullptr);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(AsyncIo, PreAllocatedStoreRunsOutAndRefills) {
    struct Case {
        int32_t count;
        int32_t ring;
        size_t records;
        bool message;
    } cases[] = {{5000, 0, 100000, true}, {200000, 1, 100000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        // A fresh module per case, so records held in the case before do not count.
        YAR_AsyncIO_Fini();
        ASSERT_EQ(YAR_AsyncIO_Init(), 0);
        queue_ = YAR_AsyncIO_CreateQueueEx_New(4);
        std::string text;
        YAR_DEBUG_SINK previous = YAR_SetDebugSink(CaptureText, &text);
        ASSERT_EQ(YAR_AsyncIO_SetPreMem(c.count, c.ring), 0);
        YAR_SetDebugSink(previous, nullptr);
        EXPECT_EQ(!text.empty(), c.message) << text;
        // Setting again with the other ring flag returns 0 and leaves the store as first set.
        EXPECT_EQ(YAR_AsyncIO_SetPreMem(c.count, !c.ring), 0);  // a second switch changes nothing

        int client, server;
        Pair(&client, &server);
        static char sink[4];
        size_t posted = 0;
        // Zero-length receives wait with no data; the loop stops at the first refusal or after one
        // try past the expected count, so posted equals records only if that extra post fails.
        while (posted <= c.records && YAR_AsyncIO_RecvEx(server, sink, 0, Tag(1), Collector::Routine) == 0)
            ++posted;
        EXPECT_EQ(posted, c.records);
        size_t before = collector_.Count();
        // The close ends every waiting receive, which gives its record back; up to 20 s for 100000
        // routines.
        ASSERT_EQ(CloseKept(server), 0);
        ASSERT_TRUE(collector_.WaitFor(before + posted, 20000));
        // A worker returns its record only after the routine has returned, so the last few come
        // back a little later: once they are all back, as many can wait again, and not one more.
        Pair(&client, &server);
        posted = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Retries with 1 ms pauses until as many receives wait again, or 20 s pass.
        while (posted < c.records && std::chrono::steady_clock::now() < end) {
            if (YAR_AsyncIO_RecvEx(server, sink, 0, Tag(1), Collector::Routine) == 0)
                ++posted;
            else
                std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_EQ(posted, c.records);
        // One past the limit is refused again.
        EXPECT_EQ(YAR_AsyncIO_RecvEx(server, sink, 0, Tag(1), Collector::Routine), -1);
        // With the store empty, every kind of post fails the way ExpectNoMemoryTexts checks.
        ExpectNoMemoryTexts(queue_, server);
    }
}

TEST_F(AsyncIo, DestroyRunsOrEndsEverythingBeforeItReturns) {
    // Eight connections with one waiting receive each; the 64-byte buffers live to the test's end.
    std::vector<std::vector<char>> bufs(8, std::vector<char>(64));
    for (int i = 0; i < 8; ++i) {
        int client, server;
        Pair(&client, &server);
        ASSERT_EQ(YAR_AsyncIO_RecvEx(server, bufs[i].data(), 64, Tag(i + 1), Collector::Routine), 0);
    }
    int key = 0;
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue_, &key, 0, 0, Tag(100), Collector::Routine), 0);
    // Returns only after all 1008 routines ran: the 1000 user posts, and the eight receives ended
    // with YAR_SYSERR_OPERATION_ABORTED.
    ASSERT_EQ(YAR_AsyncIO_DestroyQueueEx(queue_), 1);
    size_t atReturn = collector_.Count();
    EXPECT_EQ(atReturn, 1008u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(collector_.Of(Tag(i + 1)).error, YAR_SYSERR_OPERATION_ABORTED);
    // 50 ms later nothing more has come, so no routine ran after the return.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(collector_.Count(), atReturn);
    // A destroyed queue, or null, cannot be destroyed.
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue_), -1);
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(nullptr), -1);
}

// 0 until DestroyOwnQueue stores the destroy's result, which is 1 or -1.
std::atomic<int> g_destroyResult{0};
YAR_IOQUEUE g_destroyTarget = nullptr;

// Runs on one of the target queue's workers and tries to destroy that queue from there.
int32_t DestroyOwnQueue(int32_t, int32_t, void *) {
    g_destroyResult = YAR_AsyncIO_DestroyQueueEx(g_destroyTarget);
    return 0;
}

TEST_F(AsyncIo, AWorkerCannotDestroyItsOwnQueue) {
    g_destroyTarget = queue_;
    int key = 0;
    ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue_, &key, 0, 0, nullptr, DestroyOwnQueue), 0);
    // Polls up to 5000 times 2 ms, about 10 s, for the routine's result.
    for (int i = 0; i < 5000 && g_destroyResult == 0; ++i)
        std::this_thread::sleep_for(milliseconds(2));
    // A destroy from inside a routine of the same queue is refused; the queue is stopped later by
    // TearDown.
    EXPECT_EQ(g_destroyResult.load(), -1);
}

// ---- How the workers share a queue ----

// A routine that starts another operation of its own queue and blocks until that one completes.
struct Waiter {
    // What Outer posts: a user post, a receive with data already there, a receive whose data comes
    // later, or a read of an empty file.
    enum Kind { kPost, kReadyReceive, kLaterReceive, kFileRead } kind = kPost;
    YAR_IOQUEUE queue = nullptr;
    int sock = -1;
    YAR_FILE_HANDLE file = YAR_INVALID_FILE;
    char buf[8] = {};
    std::mutex lock;
    std::condition_variable changed;
    // Set in this order: started after Outer posts, inner by Inner, outer once Outer has seen
    // inner.
    bool started = false, inner = false, outer = false;

    // Sets the flag chosen by member pointer under the lock and wakes every waiter.
    void Set(bool Waiter::*flag) {
        std::lock_guard<std::mutex> guard(lock);
        this->*flag = true;
        changed.notify_all();
    }
    // True if the flag is set within timeoutMs.
    bool WaitFor(bool Waiter::*flag, int timeoutMs) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, milliseconds(timeoutMs), [&] { return this->*flag; });
    }
    static int32_t Inner(int32_t, int32_t, void *user) {
        static_cast<Waiter *>(user)->Set(&Waiter::inner);
        return 0;
    }
    // Runs as a routine on a worker and blocks it up to 5 s for a completion posted to the same
    // queue; outer is set only if that post succeeded and Inner ran meanwhile.
    static int32_t Outer(int32_t, int32_t, void *user) {
        auto *w = static_cast<Waiter *>(user);
        int key = 0;
        int posted = w->kind == kPost       ? YAR_AsyncIO_PostQueuedCompleteStatusEx(w->queue, &key, 0, 0, w, Inner)
                     : w->kind == kFileRead ? YAR_AsyncIO_ReadFileEx(w->file, w->buf, sizeof(w->buf), w, Inner)
                                            : YAR_AsyncIO_RecvEx(w->sock, w->buf, sizeof(w->buf), w, Inner);
        w->Set(&Waiter::started);
        if (posted == 0 && w->WaitFor(&Waiter::inner, 5000))
            w->Set(&Waiter::outer);
        return 0;
    }
};

TEST_F(AsyncIo, ARoutineThatWaitsForAnotherCompletionOfItsQueueFinishes) {
    // Indexed by Waiter::Kind, whose values run from 0 in this order.
    const char *kKinds[] = {"user post", "receive with data there", "receive with data later", "file read"};
    // With one worker, Outer holds the only worker while it waits; with four, others are free.
    for (int workers : {1, 4}) {
        YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx_New(workers);
        ASSERT_NE(queue, nullptr);
        for (Waiter::Kind kind : {Waiter::kPost, Waiter::kReadyReceive, Waiter::kLaterReceive, Waiter::kFileRead}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + kKinds[kind]);
            int client, server;
            // The server socket is bound to this loop's queue, not the fixture's.
            Pair(&client, &server, queue);
            if (kind == Waiter::kReadyReceive) {
                ASSERT_EQ(send(client, "now", 3, 0), 3);
            }
            Waiter w;
            w.kind = kind;
            w.queue = queue;
            w.sock = server;
            if (kind == Waiter::kFileRead) {
                // A new empty file per worker count, bound to the queue so ReadFileEx can run on
                // it.
                w.file = OpenKept("waiter" + std::to_string(workers), YAR_FILE_READ | YAR_FILE_WRITE | YAR_FILE_CREATE);
                ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(w.file, queue), 0);
            }
            int key = 0;
            ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &key, 0, 0, &w, Waiter::Outer), 0);
            ASSERT_TRUE(w.WaitFor(&Waiter::started, 5000));
            // Sent only after Outer has posted, so the inner receive must wait for it.
            if (kind == Waiter::kLaterReceive) {
                ASSERT_EQ(send(client, "later", 5, 0), 5);
            }
            // Outer finishes only if the inner completion ran while Outer was blocked.
            EXPECT_TRUE(w.WaitFor(&Waiter::outer, 5000));
            CloseKept(server);  // before `w` goes: nothing of it may still wait on the socket
        }
        EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
    }
}

// A routine that does nothing, for posts whose completion is not checked.
int32_t Nothing(int32_t, int32_t, void *) {
    return 0;
}

// User posts from another thread for as long as it lives.
class Flood {
public:
    // Posts to queue without pause until the destructor clears on_; refused posts are ignored.
    explicit Flood(YAR_IOQUEUE queue)
        : thread_([this, queue] {
              int key = 0;
              while (on_)
                  YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &key, 0, 0, nullptr, Nothing);
          }) {}
    ~Flood() {
        // Stops the posting and joins before anything else of the test goes.
        on_ = false;
        thread_.join();
    }

private:
    // Declared before thread_, so it is already true when the thread starts.
    std::atomic<bool> on_{true};
    std::thread thread_;
};

// Many receives and sends wait on one socket while user posts keep four workers busy: the bytes
// fill the receives, and leave with the sends, in posting order.
TEST_F(AsyncIo, OrderPerSocketHoldsUnderFourWorkersAndManyPosts) {
    int client, server;
    Pair(&client, &server);
    constexpr int kOps = 2000;
    std::vector<uint32_t> in(kOps), out(kOps);
    // Keeps the workers busy with user posts for the whole test.
    Flood flood(queue_);
    for (int i = 0; i < kOps; ++i) {
        // Receive i and send i are posted in turn on the same socket; send i carries the number i
        // in host byte order.
        ASSERT_EQ(YAR_AsyncIO_RecvEx(server, &in[i], 4, Tag(i + 1), Collector::Routine), 0);
        out[i] = static_cast<uint32_t>(i);
        ASSERT_EQ(YAR_AsyncIO_SendEx(server, &out[i], 4, Tag(kOps + i + 1), Collector::Routine), 0);
    }
    // The peer writes in pieces that split the numbers, and reads back what the sends carried.
    const char *stream = reinterpret_cast<const char *>(out.data());
    // 7 bytes at a time over 8000 bytes, so pieces split numbers; the last piece is 6 bytes, 8000
    // - 7 * 1142.
    for (size_t at = 0; at < out.size() * 4; at += 7)
        ASSERT_GT(send(client, stream + at, std::min<size_t>(7, out.size() * 4 - at), 0), 0);
    std::vector<uint32_t> echoed(kOps);
    // What the sends carried must come back as 0 to 1999, in order.
    ASSERT_TRUE(ReadAll(client, reinterpret_cast<char *>(echoed.data()), echoed.size() * 4));
    EXPECT_EQ(echoed, out);
    // Each receive takes at least one byte, so all complete; in posting order they hold the stream.
    ASSERT_TRUE(collector_.WaitFor(2 * kOps));
    std::string received;
    for (int i = 0; i < kOps; ++i) {
        Completion c = collector_.Of(Tag(i + 1));
        ASSERT_EQ(c.error, 0);
        // A receive may hold fewer than 4 bytes; only its count is appended, so the concatenation
        // in posting order must be the start of what the client wrote.
        received.append(reinterpret_cast<const char *>(&in[i]), c.bytes);
    }
    EXPECT_EQ(received, std::string(stream, received.size()));
}

// Routines that post more while the queue is destroyed: every post taken runs once before the
// destroy returns, and none after; the rest are refused.
struct Chain {
    // ran counts routine calls, accepted counts posts the queue took, the test's 64 included, and
    // late counts calls after returned was set.
    YAR_IOQUEUE queue;
    std::atomic<int> ran{0}, accepted{0};
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    // Each call posts itself again, so the chain never ends on its own; only the destroy stops it.
    static int32_t Step(int32_t, int32_t, void *user) {
        auto *c = static_cast<Chain *>(user);
        if (c->returned)
            ++c->late;
        ++c->ran;
        int key = 0;
        if (YAR_AsyncIO_PostQueuedCompleteStatusEx(c->queue, &key, 0, 0, c, Step) == 0)
            ++c->accepted;
        return 0;
    }
};

TEST_F(AsyncIo, DestroyWhileRoutinesPostMore) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        Chain chain;
        chain.queue = YAR_AsyncIO_CreateQueueEx_New(workers);
        ASSERT_NE(chain.queue, nullptr);
        int key = 0;
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(chain.queue, &key, 0, 0, &chain, Chain::Step), 0);
            ++chain.accepted;
        }
        // Waits until the chains have run 10000 times, so the destroy meets routines that are
        // posting.
        while (chain.ran < 10000)
            std::this_thread::yield();
        ASSERT_EQ(YAR_AsyncIO_DestroyQueueEx(chain.queue), 1);
        chain.returned = true;
        // Every accepted post ran exactly once before the destroy returned.
        EXPECT_EQ(chain.ran.load(), chain.accepted.load());
        std::this_thread::sleep_for(milliseconds(20));
        // No routine ran after the return.
        EXPECT_EQ(chain.late.load(), 0);
    }
}

// Echo over the queue: each server connection receives, sends the bytes back, and receives again.
struct EchoConn {
    // One server connection and its 16384-byte buffer, shared by the receive and the send that
    // follows it; only one of the two is pending at a time.
    int sock;
    std::vector<char> buf;
    std::atomic<int> failures{0};
    std::atomic<int> lastError{0};
    std::atomic<bool> ended{false};  // the last completion has run
};

int32_t EchoSent(int32_t error, int32_t, void *user);

int32_t EchoReceived(int32_t error, int32_t bytes, void *user) {
    auto *conn = static_cast<EchoConn *>(user);
    // An error or zero bytes, from the close or an end from the peer, ends the chain.
    if (error != 0 || bytes == 0) {
        conn->ended = true;  // closed
        return 0;
    }
    // Echoes the bytes just received from the same buffer; the next receive is posted only from
    // EchoSent, so the buffer is not refilled while it is sent.
    if (YAR_AsyncIO_SendEx(conn->sock, conn->buf.data(), bytes, conn, EchoSent) != 0) {
        conn->lastError = YAR_GetSystemLastError();
        ++conn->failures;  // counts only before the close, which may come between the two steps
        conn->ended = true;
    }
    return 0;
}

int32_t EchoSent(int32_t error, int32_t, void *user) {
    auto *conn = static_cast<EchoConn *>(user);
    // After a send that succeeded, the next receive is posted into the same buffer.
    if (error == 0 &&
        YAR_AsyncIO_RecvEx(conn->sock, conn->buf.data(), static_cast<int32_t>(conn->buf.size()), conn, EchoReceived) != 0) {
        conn->lastError = YAR_GetSystemLastError();
        ++conn->failures;  // counts only before the close, which may come between the two steps
        conn->ended = true;
    }
    return 0;
}

TEST_F(AsyncIo, EchoTable) {
    struct Case {
        int connections;
        size_t message;
        int rounds;
    } cases[] = {{1, 64, 300}, {16, 1, 100}, {8, 16384, 30}, {4, 200000, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " x " + std::to_string(c.message));
        std::vector<std::unique_ptr<EchoConn>> conns;
        std::vector<int> clients;
        for (int i = 0; i < c.connections; ++i) {
            int client, server;
            Pair(&client, &server);
            auto conn = std::make_unique<EchoConn>();
            conn->sock = server;
            conn->buf.resize(16384);
            ASSERT_EQ(YAR_AsyncIO_RecvEx(server, conn->buf.data(), 16384, conn.get(), EchoReceived), 0);
            conns.push_back(std::move(conn));
            clients.push_back(client);
        }
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int client : clients)
            threads.emplace_back([&, client] {
                std::vector<char> out(c.message), in(c.message);
                for (int r = 0; r < c.rounds; ++r) {
                    for (size_t k = 0; k < out.size(); ++k)
                        out[k] = static_cast<char>(k * 7 + r);
                    if (send(client, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()) ||
                        !ReadAll(client, in.data(), in.size()) || in != out) {
                        ++bad;
                        return;
                    }
                }
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(bad.load(), 0);
        for (auto &conn : conns)
            EXPECT_EQ(conn->failures.load(), 0) << "system error " << conn->lastError.load();
        for (auto &conn : conns) {
            CloseKept(conn->sock);  // ends the waiting receive with 995
            // Up to about 10 s for the last routine of the connection to run.
            for (int i = 0; i < 5000 && !conn->ended; ++i)
                std::this_thread::sleep_for(milliseconds(2));
            EXPECT_TRUE(conn->ended.load());
        }
    }
}

// ---- Files ----

constexpr uint32_t kReadWrite = YAR_FILE_READ | YAR_FILE_WRITE | YAR_FILE_CREATE | YAR_FILE_TRUNCATE;

// Chunk i of the files the tests write: 8 characters that name it.
std::string Chunk(int i) {
    // Eight characters "<dddddd>": Chunk(42) is "<000042>"; the modulo keeps six digits, and text
    // has room for the terminator.
    char text[9];
    std::snprintf(text, sizeof(text), "<%06u>", static_cast<unsigned>(i) % 1000000u);
    return std::string(text, 8);
}

TEST_F(AsyncIo, FileWritesThenReadsFollowEachOther) {
    constexpr int kOps = 500;
    YAR_FILE_HANDLE f = OpenKept("data", kReadWrite);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(f, queue_), 0);
    std::vector<std::string> out(kOps);
    std::string all;
    for (int i = 0; i < kOps; ++i) {
        out[i] = Chunk(i);
        all += out[i];
        // Each write lands at the current offset in posting order; the buffers stay in out until
        // the test ends.
        ASSERT_EQ(YAR_AsyncIO_WriteFileEx(f, out[i].data(), 8, Tag(i + 1), Collector::Routine), 0);
    }
    ASSERT_TRUE(collector_.WaitFor(kOps));
    for (int i = 0; i < kOps; ++i) {
        Completion c = collector_.Of(Tag(i + 1));
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.bytes, 8);
        EXPECT_NE(c.thread, std::this_thread::get_id());
    }
    // The file is the 500 chunks in posting order, 4000 bytes.
    EXPECT_EQ(Contents("data"), all);

    // Back to the start: each read takes the next chunk, and the one after the last finds the end.
    ASSERT_EQ(YAR_FileSeek(f, 0, 0, nullptr), 0);
    // kOps + 1 buffers: the last read meets the end.
    std::vector<std::array<char, 8>> in(kOps + 1);
    for (int i = 0; i <= kOps; ++i)
        ASSERT_EQ(YAR_AsyncIO_ReadFileEx(f, in[i].data(), 8, Tag(kOps + i + 1), Collector::Routine), 0);
    ASSERT_TRUE(collector_.WaitFor(2 * kOps + 1));
    for (int i = 0; i < kOps; ++i) {
        Completion c = collector_.Of(Tag(kOps + i + 1));
        EXPECT_EQ(c.error, 0);
        ASSERT_EQ(c.bytes, 8);
        EXPECT_EQ(std::string(in[i].data(), 8), out[i]);
    }
    // The read past the end completes with error 0 and 0 bytes.
    Completion end = collector_.Of(Tag(2 * kOps + 1));
    EXPECT_EQ(end.error, 0);
    EXPECT_EQ(end.bytes, 0);
}

// A copy whose every step is posted by the routine of the step before, on the workers.
struct Copier {
    YAR_FILE_HANDLE src, dst;
    // One buffer for both steps, as only one read or write is pending at a time.
    char buf[4096];
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    int32_t failure = 0;  // the first error, or -1 for a wrong count

    // Stores the outcome under the lock and wakes the waiting test.
    void End(int32_t error) {
        std::lock_guard<std::mutex> guard(lock);
        failure = error;
        ended = true;
        changed.notify_all();
    }
    // A read error or the end ends the copy; otherwise the bytes read are written, and a refused
    // write ends it with the system error.
    static int32_t Read(int32_t error, int32_t bytes, void *user) {
        auto *c = static_cast<Copier *>(user);
        if (error != 0 || bytes == 0)
            c->End(error);
        else if (YAR_AsyncIO_WriteFileEx(c->dst, c->buf, bytes, c, Written) != 0)
            c->End(YAR_GetSystemLastError());
        return 0;
    }
    // A write error, or no bytes written, ends the copy, with -1 when no error is given; otherwise
    // the next read is posted.
    static int32_t Written(int32_t error, int32_t bytes, void *user) {
        auto *c = static_cast<Copier *>(user);
        if (error != 0 || bytes <= 0)
            c->End(error ? error : -1);
        else if (YAR_AsyncIO_ReadFileEx(c->src, c->buf, sizeof(c->buf), c, Read) != 0)
            c->End(YAR_GetSystemLastError());
        return 0;
    }
};

TEST_F(AsyncIo, FileCopyPostedFromTheRoutines) {
    std::string content;
    // Chunks numbered i * 7919 until at least 1000003 bytes, 1000008 in all, so the last read
    // takes 584 bytes, short of 4096.
    for (int i = 0; content.size() < 1000003; ++i)
        content += Chunk(i * 7919);
    std::ofstream(TempPath("src"), std::ios::binary) << content;
    Copier c;
    c.src = OpenKept("src", YAR_FILE_READ);
    c.dst = OpenKept("dst", YAR_FILE_WRITE | YAR_FILE_CREATE | YAR_FILE_TRUNCATE);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(c.src, queue_), 0);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(c.dst, queue_), 0);
    ASSERT_EQ(YAR_AsyncIO_ReadFileEx(c.src, c.buf, sizeof(c.buf), &c, Copier::Read), 0);
    // The wait releases the lock, so End can take it from a worker.
    std::unique_lock<std::mutex> guard(c.lock);
    ASSERT_TRUE(c.changed.wait_for(guard, std::chrono::seconds(20), [&] { return c.ended; }));
    EXPECT_EQ(c.failure, 0);
    EXPECT_EQ(Contents("dst"), content);
}

TEST_F(AsyncIo, AFailedFileOperationCompletesOnceWithTheSystemErrorAndTheNextStillRuns) {
    struct Case {
        const char *name;
        uint32_t flags;
        bool write;  // the operation that fails; the one after it is the other kind
    } cases[] = {
        {"write on a read-only handle", YAR_FILE_READ, true},
        {"read on a write-only handle", YAR_FILE_WRITE, false},
    };
    // Eight bytes that the write-only case partly overwrites.
    std::ofstream(TempPath("failing"), std::ios::binary) << "contents";
    intptr_t tag = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Opened without truncation, so both cases see the same contents.
        YAR_FILE_HANDLE f = OpenKept("failing", c.flags);
        ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(f, queue_), 0);
        // The synchronous call on the same handle gives the error to expect.
        char buf[8] = "written";
        uint32_t done = 0;
        // A synchronous read or write in the handle's wrong direction fails, and its system error
        // is the one the asynchronous operation must report.
        ASSERT_EQ(c.write ? YAR_WriteFile(f, buf, 4, &done) : YAR_ReadFile(f, buf, 4, &done), -1);
        const int32_t expected = YAR_GetSystemLastError();
        EXPECT_EQ(expected, YAR_SYSERR_INVALID_HANDLE);
        size_t before = collector_.Count();
        const intptr_t failing = ++tag, next = ++tag;
        ASSERT_EQ(c.write ? YAR_AsyncIO_WriteFileEx(f, buf, 4, Tag(failing), Collector::Routine)
                          : YAR_AsyncIO_ReadFileEx(f, buf, 4, Tag(failing), Collector::Routine),
                  0);
        // The operation of the other kind, posted right behind the failing one, still runs and
        // moves 4 bytes.
        ASSERT_EQ(c.write ? YAR_AsyncIO_ReadFileEx(f, buf, 4, Tag(next), Collector::Routine)
                          : YAR_AsyncIO_WriteFileEx(f, buf, 4, Tag(next), Collector::Routine),
                  0);
        ASSERT_TRUE(collector_.WaitFor(before + 2));
        Completion failed = collector_.Of(Tag(failing)), after = collector_.Of(Tag(next));
        EXPECT_EQ(failed.error, expected);
        EXPECT_EQ(failed.bytes, 0);
        EXPECT_EQ(after.error, 0);
        EXPECT_EQ(after.bytes, 4);
        ASSERT_EQ(CloseKeptFile(f), 0);
    }
    // Only the write-only case wrote: "writ" over the first four bytes of "contents" gives
    // "writents".
    EXPECT_EQ(Contents("failing"), "writents");
}

TEST_F(AsyncIo, FileOperationsRefused) {
    YAR_FILE_HANDLE bound = OpenKept("bound", kReadWrite);
    YAR_FILE_HANDLE unbound = OpenKept("unbound", kReadWrite);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(bound, queue_), 0);
    EXPECT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(bound, queue_), 0);  // again: no change
    YAR_IOQUEUE other = YAR_AsyncIO_CreateQueueEx2(1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(bound, other), -1);
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(other), 1);
    int client, server;
    Pair(&client, &server);
    char buf[4] = {};
    const YAR_ASYNCIO_ROUTINE r = Collector::Routine;
    const struct {
        const char *name;
        std::function<int()> call;
        int32_t error;
    } cases[] = {
        {"write, null routine", [&] { return YAR_AsyncIO_WriteFileEx(bound, buf, 4, nullptr, nullptr); },
         YAR_SYSERR_INVALID_PARAMETER},
        {"read, null routine", [&] { return YAR_AsyncIO_ReadFileEx(bound, buf, 4, nullptr, nullptr); },
         YAR_SYSERR_INVALID_PARAMETER},
        {"write, invalid handle", [&] { return YAR_AsyncIO_WriteFileEx(YAR_INVALID_FILE, buf, 4, nullptr, r); },
         YAR_SYSERR_INVALID_HANDLE},
        {"read, invalid handle", [&] { return YAR_AsyncIO_ReadFileEx(YAR_INVALID_FILE, buf, 4, nullptr, r); },
         YAR_SYSERR_INVALID_HANDLE},
        {"write, file not bound", [&] { return YAR_AsyncIO_WriteFileEx(unbound, buf, 4, nullptr, r); },
         YAR_SYSERR_INVALID_HANDLE},
        {"read, file not bound", [&] { return YAR_AsyncIO_ReadFileEx(unbound, buf, 4, nullptr, r); },
         YAR_SYSERR_INVALID_HANDLE},
        {"write on a bound socket", [&] { return YAR_AsyncIO_WriteFileEx(server, buf, 4, nullptr, r); },
         YAR_SYSERR_INVALID_HANDLE},
        {"receive on a bound file", [&] { return YAR_AsyncIO_RecvEx(bound, buf, 4, nullptr, r); },
         YAR_SYSERR_WSAEINVAL},
        {"negative length", [&] { return YAR_AsyncIO_ReadFileEx(bound, buf, -1, nullptr, r); },
         YAR_SYSERR_INVALID_PARAMETER},
        {"no buffer", [&] { return YAR_AsyncIO_WriteFileEx(bound, nullptr, 4, nullptr, r); },
         YAR_SYSERR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        // Cleared so a stale error cannot pass the check.
        YAR_SetSystemLastError(0);
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(YAR_GetSystemLastError(), c.error) << c.name;
    }
    // The queue still works, and nothing refused reached it.
    ASSERT_EQ(YAR_AsyncIO_WriteFileEx(bound, "data", 4, Tag(1), Collector::Routine), 0);
    // Only the one write completed, so no refused call reached the queue.
    ASSERT_TRUE(collector_.WaitFor(1));
    EXPECT_EQ(collector_.Count(), 1u);
    EXPECT_EQ(collector_.Of(Tag(1)).bytes, 4);
}

// Holds a queue's one worker inside a routine until it is opened, so that file operations wait.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, opened = false;

    // Runs as a routine on the queue's only worker, marks itself entered, then blocks until Open.
    static int32_t Hold(int32_t, int32_t, void *user) {
        auto *g = static_cast<Gate *>(user);
        std::unique_lock<std::mutex> guard(g->lock);
        g->entered = true;
        g->changed.notify_all();
        g->changed.wait_for(guard, std::chrono::seconds(10), [g] { return g->opened; });  // a fault fails, not hangs
        return 0;
    }
    // True once Hold is running, within 5 s.
    bool WaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [this] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        opened = true;
        changed.notify_all();
    }
};

// The gate CancelOpensGate opens; set before anything is posted.
Gate *g_gate = nullptr;

// The first cancelled operation lets the held worker go on.
int32_t CancelOpensGate(int32_t error, int32_t bytes, void *user) {
    Collector::Routine(error, bytes, user);
    if (error == YAR_SYSERR_OPERATION_ABORTED)
        g_gate->Open();
    return 0;
}

// The operations that succeeded are the first ones, each whole, and the file holds just their
// chunks; all others ended with 995.
void ExpectDonePrefixThenCancelled(Collector &collector, int ops, const std::string &contents) {
    // done counts the leading completions that have error 0.
    int done = 0;
    while (done < ops && collector.Of(Tag(done + 1)).error == 0)
        ++done;
    std::string prefix;
    for (int i = 0; i < ops; ++i) {
        Completion c = collector.Of(Tag(i + 1));
        if (i < done) {
            EXPECT_EQ(c.bytes, 8) << "operation " << i;
            prefix += Chunk(i);
        } else {
            EXPECT_EQ(c.error, YAR_SYSERR_OPERATION_ABORTED) << "operation " << i;
            EXPECT_EQ(c.bytes, 0) << "operation " << i;
        }
    }
    // At least one operation must have been cancelled.
    EXPECT_LT(done, ops);
    EXPECT_EQ(contents, prefix);
}

TEST_F(AsyncIo, DestroyEndsTheFileOperationsStillWaiting) {
    constexpr int kOps = 50;
    Gate gate;
    g_gate = &gate;
    YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx_New(1);
    ASSERT_NE(queue, nullptr);
    YAR_FILE_HANDLE f = OpenKept("pending", kReadWrite);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(f, queue), 0);
    int key = 0;
    // Holds the only worker, so the writes stay waiting.
    ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &key, 0, 0, &gate, Gate::Hold), 0);
    ASSERT_TRUE(gate.WaitEntered());
    std::vector<std::string> out(kOps);
    for (int i = 0; i < kOps; ++i) {
        out[i] = Chunk(i);
        ASSERT_EQ(YAR_AsyncIO_WriteFileEx(f, out[i].data(), 8, Tag(i + 1), CancelOpensGate), 0);
    }
    // The destroy ends the waiting writes; the first aborted routine opens the gate, so Hold
    // returns and the destroy can finish.
    ASSERT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
    // One completion per write; Hold goes through no collector.
    EXPECT_EQ(collector_.Count(), size_t(kOps));
    ExpectDonePrefixThenCancelled(collector_, kOps, Contents("pending"));
    // After the destroy, writes on the file are refused.
    EXPECT_EQ(YAR_AsyncIO_WriteFileEx(f, "late", 4, Tag(kOps + 1), Collector::Routine), -1);
}

TEST_F(AsyncIo, CloseEndsTheFileOperationsStillWaitingAndTheNumberIsNotWrittenAfter) {
    constexpr int kOps = 50;
    Gate gate;
    YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx_New(1);
    ASSERT_NE(queue, nullptr);
    // Opened directly, not kept, since the test closes it itself.
    YAR_FILE_HANDLE f = YAR_OpenFile(TempPath("closed").c_str(), kReadWrite, 0);
    ASSERT_NE(f, YAR_INVALID_FILE);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(f, queue), 0);
    int key = 0;
    ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &key, 0, 0, &gate, Gate::Hold), 0);
    ASSERT_TRUE(gate.WaitEntered());
    std::vector<std::string> out(kOps);
    for (int i = 0; i < kOps; ++i) {
        out[i] = Chunk(i);
        ASSERT_EQ(YAR_AsyncIO_WriteFileEx(f, out[i].data(), 8, Tag(i + 1), Collector::Routine), 0);
    }
    // Closed while every write still waits behind Hold.
    ASSERT_EQ(YAR_CloseFile(f), 0);
    // The lowest free number: the one just closed.
    YAR_FILE_HANDLE reused = OpenKept("reused", kReadWrite);
    // A new descriptor takes the lowest free number, so the new file gets f's.
    ASSERT_EQ(reused, f);
    // Only now may the worker run the writes; those not done before the close must end aborted and
    // put nothing into the new file.
    gate.Open();
    ASSERT_TRUE(collector_.WaitFor(kOps));
    ExpectDonePrefixThenCancelled(collector_, kOps, Contents("closed"));
    EXPECT_EQ(Contents("reused"), "");
    // The number binds afresh for the new file.
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(reused, queue), 0);
    // Once bound, the reused number writes into the new file.
    ASSERT_EQ(YAR_AsyncIO_WriteFileEx(reused, "new", 3, Tag(kOps + 1), Collector::Routine), 0);
    ASSERT_TRUE(collector_.WaitFor(kOps + 1));
    EXPECT_EQ(collector_.Of(Tag(kOps + 1)).bytes, 3);
    EXPECT_EQ(Contents("reused"), "new");
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
}

// A file that takes a closed file's number takes nothing of its binding: what waited on the old
// file ends with 995 and none of it is written into the new one, whether the new file is bound
// itself or not.
TEST_F(AsyncIo, AFileTakingTheNumberOfOneClosedBehindTheRuntimeInheritsNoBinding) {
    constexpr int kOps = 3;
    intptr_t tag = 0;
    for (bool bindNew : {true, false}) {
        SCOPED_TRACE(bindNew ? "new file bound" : "new file not bound");
        const std::string name = bindNew ? "bound" : "unbound";
        Gate gate;
        YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx_New(1);
        ASSERT_NE(queue, nullptr);
        // Opened with the runtime and bound, then closed behind the runtime's back with plain
        // close.
        const YAR_FILE_HANDLE old = YAR_OpenFile(TempPath("old").c_str(), kReadWrite, 0);
        ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(old, queue), 0);
        int key = 0;
        ASSERT_EQ(YAR_AsyncIO_PostQueuedCompleteStatusEx(queue, &key, 0, 0, &gate, Gate::Hold), 0);
        ASSERT_TRUE(gate.WaitEntered());
        // first and tag span this iteration's writes, as the collector keeps the earlier
        // iteration's.
        const intptr_t first = tag + 1;
        std::vector<std::string> out(kOps);
        for (int i = 0; i < kOps; ++i) {
            out[i] = Chunk(i);
            ASSERT_EQ(YAR_AsyncIO_WriteFileEx(old, out[i].data(), 8, Tag(++tag), Collector::Routine), 0);
        }
        ASSERT_EQ(close(old), 0);
        const YAR_FILE_HANDLE fresh = OpenKept(name, kReadWrite);
        ASSERT_EQ(fresh, old);  // the lowest free number
        if (bindNew) {
            ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(fresh, queue), 0);
        }
        gate.Open();
        // Every tag so far completes once, so tag is also the count to wait for.
        ASSERT_TRUE(collector_.WaitFor(size_t(tag)));
        // All three writes end aborted, none done: the close came before any of them ran.
        for (intptr_t t = first; t <= tag; ++t) {
            EXPECT_EQ(collector_.Of(Tag(t)).error, YAR_SYSERR_OPERATION_ABORTED) << "operation " << t;
            EXPECT_EQ(collector_.Of(Tag(t)).bytes, 0) << "operation " << t;
        }
        EXPECT_EQ(Contents(name), "");
        const int written = YAR_AsyncIO_WriteFileEx(fresh, "new", 3, Tag(++tag), Collector::Routine);
        if (bindNew) {
            ASSERT_EQ(written, 0);
            ASSERT_TRUE(collector_.WaitFor(size_t(tag)));
            EXPECT_EQ(collector_.Of(Tag(tag)).bytes, 3);
            EXPECT_EQ(Contents(name), "new");
        } else {
            EXPECT_EQ(written, -1);
            EXPECT_EQ(YAR_GetSystemLastError(), YAR_SYSERR_INVALID_HANDLE);
            --tag;  // refused: it never completes
        }
        ASSERT_EQ(CloseKeptFile(fresh), 0);
        EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
    }
}

// A page whose first touch holds the toucher, inside a system call too, until the test fills it.
class HeldPage {
public:
    // Sets up one anonymous page registered for missing-page faults: the first touch, by a thread
    // or by the kernel inside a system call, waits until Fill supplies the page.
    HeldPage() {
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // O_NONBLOCK so WaitTouched's read cannot block; poll does the waiting.
        uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (uffd_ < 0) {
            openErrno_ = errno;
            return;
        }
        uffdio_api api{};
        api.api = UFFD_API;
        void *page = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The API handshake must succeed before registering; on any failure usable_ stays false.
        if (ioctl(uffd_, UFFDIO_API, &api) != 0 || page == MAP_FAILED)
            return;
        page_ = static_cast<char *>(page);
        uffdio_register reg{};
        reg.range.start = reinterpret_cast<uintptr_t>(page_);
        reg.range.len = size_;
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        // Usable only once registration succeeded.
        usable_ = ioctl(uffd_, UFFDIO_REGISTER, &reg) == 0;
    }
    ~HeldPage() {
        if (page_)
            munmap(page_, size_);
        if (uffd_ >= 0)
            close(uffd_);
    }
    HeldPage(const HeldPage &) = delete;
    HeldPage &operator=(const HeldPage &) = delete;

    bool Usable() const { return usable_; }
    // Why userfaultfd gave no descriptor, 0 where it did.
    int OpenErrno() const { return openErrno_; }
    char *Data() const { return page_; }
    int32_t Size() const { return static_cast<int32_t>(size_); }
    // True once a thread is held on the page.
    bool WaitTouched() {
        pollfd p{uffd_, POLLIN, 0};
        uffd_msg msg{};
        // True only for a page-fault message within 10 s.
        return poll(&p, 1, 10000) == 1 && read(uffd_, &msg, sizeof msg) == sizeof msg &&
               msg.event == UFFD_EVENT_PAGEFAULT;
    }
    // Fills the page with `byte`; the held thread goes on.
    bool Fill(char byte) {
        std::vector<char> source(size_, byte);
        uffdio_copy copy{};
        copy.dst = reinterpret_cast<uintptr_t>(page_);
        copy.src = reinterpret_cast<uintptr_t>(source.data());
        copy.len = size_;
        // UFFDIO_COPY fills the whole page and wakes the held thread; false if the copy fails.
        return ioctl(uffd_, UFFDIO_COPY, &copy) == 0;
    }

private:
    size_t size_ = 0;
    int uffd_ = -1;
    char *page_ = nullptr;
    bool usable_ = false;
    int openErrno_ = 0;
};

// Closing a file waits for its operation inside the system call, while the second worker ends the
// ones behind it; the number stays taken until the close returns.
TEST_F(AsyncIo, CloseWaitsForTheOperationInsideItsSystemCall) {
    HeldPage page;
    // Faults in the kernel are caught only for a process the host lets (CAP_SYS_PTRACE, or
    // vm.unprivileged_userfaultfd=1); a kernel built without it says ENOSYS.
    if (page.OpenErrno() == EPERM)
        ZEVA_NEED_REFUSED("hold a system call on a page fault",
                          std::string("userfaultfd: ") + std::strerror(EPERM) +
                              "; CAP_SYS_PTRACE, honoured by the host, or vm.unprivileged_userfaultfd=1 would serve");
    if (page.OpenErrno() == ENOSYS)
        GTEST_SKIP() << "this kernel has no userfaultfd";
    // Any other failure to set up the page fails the test.
    ASSERT_TRUE(page.Usable()) << "no page held on a fault; userfaultfd's errno: " << page.OpenErrno();
    // Two workers: one is held inside write(), the other ends the writes behind it.
    YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx_New(2);
    ASSERT_NE(queue, nullptr);
    const YAR_FILE_HANDLE f = YAR_OpenFile(TempPath("held").c_str(), kReadWrite, 0);
    ASSERT_NE(f, YAR_INVALID_FILE);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(f, queue), 0);
    constexpr int kBehind = 4;
    // The page has never been touched, so write() faults reading it and holds that worker inside
    // the call.
    ASSERT_EQ(YAR_AsyncIO_WriteFileEx(f, page.Data(), page.Size(), Tag(1), Collector::Routine), 0);
    for (int i = 0; i < kBehind; ++i)
        ASSERT_EQ(YAR_AsyncIO_WriteFileEx(f, "behind!!", 8, Tag(i + 2), Collector::Routine), 0);
    ASSERT_TRUE(page.WaitTouched());  // a worker is inside write()

    std::atomic<bool> closed{false};
    std::atomic<int32_t> closeResult{99};
    std::thread closer([&] {
        closeResult = YAR_CloseFile(f);
        closed = true;
    });
    // The close ends the four queued writes on the free worker while the first is still held.
    ASSERT_TRUE(collector_.WaitFor(kBehind));  // on the other worker
    for (int i = 0; i < kBehind; ++i)
        EXPECT_EQ(collector_.Of(Tag(i + 2)).error, YAR_SYSERR_OPERATION_ABORTED);
    // The close must still be waiting for the held write.
    EXPECT_FALSE(closed.load()) << "the close returned while the write was still inside the call";
    // open takes the lowest free descriptor, so getting f's number would mean it had been freed.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(probe, f) << "the number was free while the write still used it";
    close(probe);

    // Filling the page lets write() finish; the close then returns 0 and the whole page of 'w'
    // lands in the file.
    ASSERT_TRUE(page.Fill('w'));
    closer.join();
    EXPECT_EQ(closeResult.load(), 0);
    ASSERT_TRUE(collector_.WaitFor(kBehind + 1));
    EXPECT_EQ(collector_.Of(Tag(1)).error, 0);
    EXPECT_EQ(collector_.Of(Tag(1)).bytes, page.Size());
    EXPECT_EQ(Contents("held"), std::string(page.Size(), 'w'));
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
}

// In a process of its own: the file size limit (RLIMIT_FSIZE) stops a write part way.
void WriteAcrossTheSizeLimit(YAR_IOQUEUE queue, Collector &collector) {
    // In the death-test child only the exit code counts, so each check ends the child with 1 and a
    // message instead of using gtest assertions.
    auto require = [](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "%s\n", what);
            std::_Exit(1);
        }
    };
    constexpr int32_t kLimit = 5000;
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    char path[] = "/tmp/yar-asyncio-fsize-XXXXXX";
    const int fd = mkstemp(path);
    require(fd >= 0, "mkstemp");
    // Unlinked at once; the open descriptor keeps the file until the child exits.
    unlink(path);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered, to 5000 bytes.
    limit.rlim_cur = kLimit;
    require(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
    require(YAR_AsyncIO_BindIOHandleToQueueEx(fd, queue) == 0, "bind");
    const std::string data(8192, 'd');
    // 8192 bytes at offset 0 cross the limit: the write stops at 5000 and completes with error 0
    // and 5000 bytes.
    require(YAR_AsyncIO_WriteFileEx(fd, data.data(), 8192, Tag(1), Collector::Routine) == 0, "first write");
    require(YAR_AsyncIO_WriteFileEx(fd, data.data(), 100, Tag(2), Collector::Routine) == 0, "second write");
    require(collector.WaitFor(2), "both complete");
    const Completion cut = collector.Of(Tag(1)), refused = collector.Of(Tag(2));
    require(cut.error == 0 && cut.bytes == kLimit, "the cut write completes with the bytes it wrote");
    uint32_t done = 0;
    // A synchronous 1-byte write at the limit gives the system error the second asynchronous write
    // must have had.
    require(YAR_WriteFile(fd, data.data(), 1, &done) == -1, "a write at the limit fails");
    require(refused.error == YAR_GetSystemLastError() && refused.bytes == 0, "the next write fails as a plain one");
    require(lseek(fd, 0, SEEK_END) == kLimit, "the file holds what was written");
    // Exit code 0 is what EXPECT_EXIT waits for.
    std::exit(0);
}

TEST_F(AsyncIo, AWriteStoppedPartWayCompletesWithTheBytesItWrote) {
    // The threadsafe style runs the test again in a fresh process, where SetUp starts new workers;
    // a plain fork would copy only the calling thread and leave the queue without workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WriteAcrossTheSizeLimit(queue_, collector_), testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A close that reaches the asynchronous module while the runtime stops it touches nothing the
// stop frees: files and sockets alike.
TEST(AsyncIoRuntime, CloseRacingTheStopTouchesNothingFreed) {
    // 300 rounds give the closes and the stop many chances to meet.
    constexpr int kRounds = 300, kFiles = 4;
    const testsupport::ScratchDir dir;
    const std::string path = dir / "file";
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(YAR_AsyncIO_Init(), 0);
        YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx_New(1);
        ASSERT_NE(queue, nullptr);
        YAR_FILE_HANDLE files[kFiles];
        for (YAR_FILE_HANDLE &f : files) {
            f = YAR_OpenFile(path.c_str(), YAR_FILE_WRITE | YAR_FILE_CREATE, 0);
            ASSERT_NE(f, YAR_INVALID_FILE);
            ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(f, queue), 0);
        }
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(pair[0], queue), 0);
        // Destroyed before the race, so only the stop and the closes run together.
        ASSERT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), 1);
        std::atomic<int> ready{0};
        // Both threads count ready and spin until both are in, so the closes and YAR_AsyncIO_Fini
        // start at about the same moment.
        std::thread closer([&] {
            ++ready;
            while (ready < 2) {
            }
            // Each close must succeed whether it runs before, during or after the stop.
            for (YAR_FILE_HANDLE f : files)
                EXPECT_EQ(YAR_CloseFile(f), 0);
            EXPECT_EQ(YAR_CloseSocket(pair[0], 0), 0);
        });
        ++ready;
        while (ready < 2) {
        }
        YAR_AsyncIO_Fini();
        closer.join();
        // The unbound end is closed with plain close.
        close(pair[1]);
    }
}

TEST(AsyncIoRuntime, LastStopEndsTheQueuesBeforeItReturns) {
    Collector collector;
    // No fixture here, so the routines are pointed at this test's collector.
    Collector::current = &collector;
    // YAR_Init starts the whole runtime; YAR_Fini below is expected to stop the asynchronous
    // module with it.
    ASSERT_EQ(YAR_Init(), 0);
    YAR_IOQUEUE queue = YAR_AsyncIO_CreateQueueEx();
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(YAR_AsyncIO_SetPreMem(100000, 1), 0);
    uint16_t port = 0;
    int listener = Listener(&port);
    int client = ConnectTo(port);
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_EQ(YAR_AsyncIO_BindIOHandleToQueueEx(server, queue), 0);
    char buf[16];
    ASSERT_EQ(YAR_AsyncIO_RecvEx(server, buf, sizeof(buf), Tag(1), Collector::Routine), 0);
    // The last stop must run the waiting receive's routine, aborted, before it returns.
    YAR_Fini();
    EXPECT_EQ(collector.Count(), 1u);
    EXPECT_EQ(collector.Of(Tag(1)).error, YAR_SYSERR_OPERATION_ABORTED);
    // Afterwards the queue is gone and the socket is no longer bound.
    EXPECT_EQ(YAR_AsyncIO_DestroyQueueEx(queue), -1);
    EXPECT_EQ(YAR_AsyncIO_RecvEx(server, buf, sizeof(buf), Tag(2), Collector::Routine), -1);
    // No fixture keeps these sockets, so they are closed here.
    for (int s : {listener, client, server})
        close(s);
}

}  // namespace
