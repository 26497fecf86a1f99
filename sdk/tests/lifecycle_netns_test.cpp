// Start and stop of libZEVA.so inside test namespaces: no adapter, counted starts, the sockets,
// groups and threads of a running SDK, the inquiries a peer receives and the service's own, the
// relay, and a stop that leaves nothing behind.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_listener.h"
#include "sdk_netns_util.h"
#include "zeva_lib.h"

using namespace sdktest;
using zeva::test::Sh;

namespace {

// A running SDK with one service: four receive threads, the inquiry thread and the address check.
constexpr int kSdkThreads = 6;

// The core library's: its asynchronous-I/O pool (two per processor and two) with the queue's
// rescuer, timer and log writer.
int CoreThreads() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return 2 * int(cpus > 0 ? cpus : 1) + 5;
}

// Neither loopback alone nor an adapter without a link (a veth whose far end is down, holding an
// address) is an adapter to serve; beside a linked one it still gets no service.
TEST(Lifecycle, NoAdapterFailsCleanlyAndALaterStartWorks) {
    ZEVA_NETNS_LAB(lab);
    std::string host = lab.Add("host"), peer = lab.Add("peer");
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    ZevaLib zeva;
    int threads = ThreadBaseline(), sockets = CountSockets();

    auto expectRefused = [&](const char *why) {
        SCOPED_TRACE(why);
        EXPECT_EQ(0, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(2003u, zeva.ZEVA_GetLastError());
        EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads; })) << CountThreads() << " threads";
        EXPECT_EQ(sockets, CountSockets());
        EXPECT_EQ(0, zeva.ZEVA_Stop());
        EXPECT_EQ(2002u, zeva.ZEVA_GetLastError());
    };
    expectRefused("loopback only");
    lab.VethWithoutLink(host, "h0", "10.77.0.1/24", peer, "p1");
    expectRefused("an adapter without a link");

    lab.Veth(host, "h1", std::string(kHostAddr) + "/24", peer, "p0", std::string(kPeerAddr) + "/24");
    ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, zeva.ZEVA_GetLastError());
    std::string ss = Sh("ss -uan").out;
    EXPECT_NE(std::string::npos, ss.find("%h1:37020")) << ss;
    EXPECT_EQ(std::string::npos, ss.find("%h0:37020")) << ss;
    EXPECT_EQ(1, zeva.ZEVA_Stop());
}

// A started SDK in the host namespace of a host and a peer joined by a veth pair.
class Started : public ::testing::Test {
protected:
    void SetUp() override {
        ZEVA_NEED("netns");
        std::string host = lab.Add("host");
        peer = lab.Add("peer");
        lab.Veth(host, "h1", std::string(kHostAddr) + "/24", peer, "p0", std::string(kPeerAddr) + "/24");
        in = std::make_unique<zeva::test::EnterNetns>(host);
        ZEVA_REQUIRE_NETNS();
        zeva.ZEVA_SetAutoRequestInterval(1);
        ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr));
    }
    zeva::test::NetnsLab lab;
    std::string peer;
    std::unique_ptr<zeva::test::EnterNetns> in;
    ZevaLib zeva;
};

TEST_F(Started, StartsAreCounted) {
    ASSERT_EQ(1, zeva.ZEVA_Start_V40([](ZEVA_DEVICE_INFO *, void *) {}, nullptr, nullptr));
    EXPECT_EQ(1, zeva.ZEVA_Stop());
    EXPECT_NE(std::string::npos, Sh("ss -uan").out.find(":37020")) << "the first stop keeps the SDK running";
    EXPECT_EQ(1, zeva.ZEVA_SendInquiry());
    EXPECT_EQ(1, zeva.ZEVA_Clearup());
    EXPECT_EQ(1, zeva.ZEVA_Stop());
    EXPECT_EQ(std::string::npos, Sh("ss -uan").out.find(":37020"));
    EXPECT_EQ(0, zeva.ZEVA_Stop());
    EXPECT_EQ(2002u, zeva.ZEVA_GetLastError());
}

TEST(Lifecycle, RunningSdkSocketsInquiriesAndRelay) {
    ZEVA_NETNS_LAB(lab);
    std::string host = lab.Add("host"), peer = lab.Add("peer");
    lab.Veth(host, "h1", std::string(kHostAddr) + "/24", peer, "p0", std::string(kPeerAddr) + "/24");
    ScratchDir out;
    StartPeer(lab, peer, "listen " + ShellQuote(out.Path()) + " " + kPeerAddr);
    ASSERT_TRUE(WaitFor([&] { return FileExists(out / "ready"); }));
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    ZevaLib zeva;
    int threads = ThreadBaseline(), sockets = CountSockets();

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr)) << zeva.ZEVA_GetLastError();
        // One service: the sockets on 37020 and 35090 on the veth, 47020 on loopback, and the
        // subnet socket (unbound until its first send, so only counted).
        EXPECT_EQ(sockets + 4, CountSockets());
        std::string ss = Sh("ss -uanp").out;
        for (const char *port : {"0.0.0.0%h1:37020", "0.0.0.0%h1:35090", "0.0.0.0%lo:47020"})
            EXPECT_NE(std::string::npos, ss.find(port)) << port << "\n" << ss;
        EXPECT_NE(std::string::npos, Sh("ip maddr show dev h1").out.find("239.255.255.250"));
        EXPECT_NE(std::string::npos, Sh("ip maddr show dev lo").out.find("239.255.255.251"));
        EXPECT_EQ(threads + kSdkThreads + CoreThreads(), CountThreads())
            << "four receive threads and two background threads, and the core library's";

        if (round == 0) {
            // The start's inquiry reaches the peer on both ports, well formed.
            ASSERT_TRUE(WaitFor([&] { return FileExists(out / "37020") && FileExists(out / "35090"); }));
            std::regex inquiry("<\\?xml version=\"1\\.0\" encoding=\"utf-8\"\\?><Probe><Uuid>[0-9A-F]{8}-[0-9A-F]{4}-"
                               "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}</Uuid><Types>inquiry</Types></Probe>");
            for (const char *port : {"37020", "35090"}) {
                std::string text = ReadFile(out / port);
                EXPECT_TRUE(std::regex_match(text, inquiry)) << text;
                EXPECT_EQ(0, zeva::test::Run({"xmllint", "--noout", out / port}).status) << text;
            }
            // What a device sends to 37020 is passed on unchanged to the local relay group.
            int relay = RelayListener();
            std::string word = "<Probe><Types>relay-check-" + std::to_string(getpid()) + "</Types></Probe>";
            lab.RunIn(peer, {"python3", PROBE_PEER_PY, "send", kPeerAddr, "37020", word});
            std::string relayed;
            EXPECT_TRUE(NextRelay(relay, 5000, &relayed));
            EXPECT_EQ(word, relayed);
            close(relay);
        }

        ASSERT_EQ(1, zeva.ZEVA_Stop());
        EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads; })) << CountThreads() << " threads left";
        EXPECT_EQ(sockets, CountSockets());
        EXPECT_EQ(std::string::npos, Sh("ss -uan").out.find(":37020"));
    }
}


// probe_peer.py's burst_datagram(i).
std::string BurstDatagram(int i) {
    static const size_t sizes[] = {0, 50, 1400, 8000, 10239};
    std::string d = "relay-burst " + std::to_string(i) + ":";
    size_t size = sizes[i % 5];
    for (size_t j = 0; d.size() < size; ++j)
        d += char((size_t(i) + j) % 256);
    return d;
}

// A burst on 37020 goes on to the relay group whole: every datagram once, unchanged (binary bytes
// and zeros, from empty to the largest taken whole) and in the order it came.
TEST_F(Started, RelayPassesABurstOnWholeAndInOrder) {
    const int count = 1000;
    int relay = RelayListener();
    lab.RunIn(peer, {"python3", PROBE_PEER_PY, "burst", kPeerAddr, std::to_string(count)});
    int i = 0;
    for (std::string got; i < count; ++i) {
        ASSERT_TRUE(NextRelay(relay, 5000, &got)) << "relay " << i << " of " << count << " never came";
        if (got != BurstDatagram(i))
            break;
    }
    EXPECT_EQ(count, i) << "relay " << i << " differs from what was sent";
    close(relay);
    EXPECT_EQ(1, zeva.ZEVA_Stop());
}

// A wait for a relay ends at its time-out, however many of the service's own inquiries keep
// coming meanwhile.
TEST(RelayListenerWait, EndsAtItsDeadlineWhileInquiriesKeepComing) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&addr), &length));
    std::atomic<bool> waiting{true}, sending{true};
    std::thread inquirer([&] {
        const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::string inquiry = "<?xml version=\"1.0\"?><Probe><Types>inquiry</Types></Probe>";
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             waiting && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            sendto(out, inquiry.data(), inquiry.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        sending = false;
        close(out);
    });
    std::string got;
    EXPECT_FALSE(NextRelay(s, 300, &got)) << got;
    EXPECT_TRUE(sending) << "the wait went on until the inquiries stopped";
    waiting = false;
    inquirer.join();
    close(s);
}

int DroppedPackets() {
    std::string out = Sh("nft list table ip zevatest").out;
    size_t at = out.find("counter packets ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 16);
}

// A send the system refuses reports 2040 to the export that sent it; the inquiry thread's failed
// sends leave the last error the host reads alone.
TEST_F(Started, RefusedSendsReachOnlyTheirExport) {
    ASSERT_EQ(0, Sh("nft add table ip zevatest && nft add chain ip zevatest out "
                    "'{ type filter hook output priority 0; }' && "
                    "nft add rule ip zevatest out udp dport 37020 counter drop").status);

    EXPECT_EQ(0, zeva.ZEVA_SendInquiry());
    EXPECT_EQ(2040u, zeva.ZEVA_GetLastError());
    zeva.ZEVA_GetVersion();
    int dropped = DroppedPackets();
    ASSERT_GE(dropped, 1);
    EXPECT_TRUE(WaitFor([&] { return DroppedPackets() >= dropped + 2; })) << "the inquiry thread did not send";
    EXPECT_EQ(0u, zeva.ZEVA_GetLastError());
    EXPECT_EQ(1, zeva.ZEVA_Stop());
}

// The packets the one rule of a chain of the table zevaloop counted.
int OwnDatagrams(const char *chain) {
    std::string out = Sh(std::string("nft list chain ip zevaloop ") + chain).out;
    size_t at = out.find("counter packets ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 16);
}

// The device sockets hear the inquiries their service sends through them, as a device program
// on the same machine does, and ignore them: the relay passes on each one heard on 37020 once,
// as it passes on everything heard there, and nothing else of its own.
TEST(Lifecycle, ServiceHearsItsOwnInquiriesAndIgnoresThem) {
    ZEVA_NETNS_LAB(lab);
    std::string host, peer;
    AddHostAndPeer(lab, host, peer);
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    const std::string own = std::string("ip saddr ") + kHostAddr + " udp dport 37020 counter";
    ASSERT_EQ(0, Sh("nft add table ip zevaloop && "
                    "nft add chain ip zevaloop out '{ type filter hook output priority 0; }' && "
                    "nft add chain ip zevaloop in '{ type filter hook input priority 0; }' && "
                    "nft add rule ip zevaloop in " + own + " && "
                    "nft add rule ip zevaloop out ip daddr 239.255.255.251 udp dport 47020 counter").status);
    ZevaLib zeva;
    zeva.ZEVA_SetAutoRequestInterval(1);
    ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr));
    bool extra = false;
    EXPECT_TRUE(WaitFor([&] {
        int relays = OwnDatagrams("out"), heard = OwnDatagrams("in");  // in this order: a relay follows its copy
        extra = extra || relays > heard;
        return heard >= 4 && relays == heard;
    })) << OwnDatagrams("in") << " heard, " << OwnDatagrams("out") << " relayed";
    EXPECT_FALSE(extra) << "more relays than datagrams heard on 37020";
    EXPECT_EQ(1, zeva.ZEVA_Stop());
}

// With the interval 0 only the start and the host send inquiries; once an interval is set the
// periodic ones begin within it.
TEST(Lifecycle, IntervalZeroSendsNoPeriodicInquiries) {
    ZEVA_NETNS_LAB(lab);
    std::string host, peer;
    AddHostAndPeer(lab, host, peer);
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    ASSERT_EQ(0, Sh("nft add table ip zevaloop && "
                    "nft add chain ip zevaloop out '{ type filter hook output priority 0; }' && "
                    "nft add rule ip zevaloop out udp dport 37020 counter").status);
    ZevaLib zeva;
    ASSERT_EQ(0u, zeva.ZEVA_SetAutoRequestInterval(0));
    ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr));
    int sent = 1;  // the start's
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WaitFor([&] { return OwnDatagrams("out") >= sent; })) << OwnDatagrams("out");
        EXPECT_EQ(sent, OwnDatagrams("out"));
        EXPECT_EQ(1, zeva.ZEVA_SendInquiry());
        ++sent;
    }
    ASSERT_TRUE(WaitFor([&] { return OwnDatagrams("out") >= sent; })) << OwnDatagrams("out");
    EXPECT_EQ(sent, OwnDatagrams("out"));
    auto set = std::chrono::steady_clock::now();
    zeva.ZEVA_SetAutoRequestInterval(1);
    ASSERT_TRUE(WaitFor([&] { return OwnDatagrams("out") > sent; }));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set);
    EXPECT_LT(waited.count(), 1500) << "ms until the first periodic inquiry";
    EXPECT_EQ(1, zeva.ZEVA_Stop());
}

// Makes the calling thread, and the threads it starts, fail every setsockopt of a receive
// buffer size with ENOBUFS, as a kernel out of memory for it would.
bool RefuseReceiveBufferSizes() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVBUF, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_RCVBUFFORCE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOBUFS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A receive buffer the system refuses is logged with the system's own error for it, and the
// start goes on.
TEST(Lifecycle, RefusedReceiveBufferIsLoggedWithItsError) {
    ZEVA_NETNS_LAB(lab);
    std::string host, peer;
    AddHostAndPeer(lab, host, peer);
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    ScratchDir logs;
    ZevaLib zeva;
    ASSERT_EQ(1, zeva.ZEVA_SetLogToFile(3, logs.Path().c_str(), 0));
    // The filter stays with the thread that starts the SDK and the threads the start makes.
    bool refused = false;
    int started = 0;
    std::thread([&] {
        refused = RefuseReceiveBufferSizes();
        if (refused)
            started = zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr);
    }).join();
    ASSERT_TRUE(refused) << "no seccomp filter: " << std::strerror(errno);
    EXPECT_EQ(1, started);
    char errorText[16];
    std::snprintf(errorText, sizeof errorText, "sys_err=%d", ENOBUFS);
    for (const char *where : {"[CIOMulticast::CreateServerSocket]", "[CIOUDP::Init]"}) {
        std::string line = std::string(where) + ", setsockopt SO_RCVBUF failed, " + errorText;
        EXPECT_TRUE(WaitFor([&] { return zeva::test::Run({"grep", "-rqF", line, logs.Path()}).status == 0; })) << line;
    }
    EXPECT_EQ(1, zeva.ZEVA_Stop());
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// A thread as /proc shows it: its state letter ('S' asleep) and how often it has blocked so
// far; gone once it ended.
struct TaskStatus {
    bool gone = true;
    char state = 0;
    long wakeups = 0;
};

TaskStatus ReadTaskStatus(const std::filesystem::path &task) {
    TaskStatus t;
    std::string status = ReadFile(task / "status");
    size_t state = status.find("State:\t"), wakeups = status.find("\nvoluntary_ctxt_switches:");
    if (state == std::string::npos || wakeups == std::string::npos)
        return t;
    t.gone = false;
    t.state = status[state + std::strlen("State:\t")];
    t.wakeups = std::atol(status.c_str() + wakeups + std::strlen("\nvoluntary_ctxt_switches:"));
    return t;
}

TaskStatus ReadTaskStatus(long tid) { return ReadTaskStatus("/proc/self/task/" + std::to_string(tid)); }

// How often each thread of the process has blocked so far, by thread id.
std::map<long, long> ThreadWakeups() {
    std::map<long, long> wakeups;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        TaskStatus t = ReadTaskStatus(task.path());
        if (!t.gone)
            wakeups[std::atol(task.path().filename().c_str())] = t.wakeups;
    }
    return wakeups;
}

// The id of a thread started and ended now: thread ids are handed out in a circle, so the ones
// made after it come in the order of their distance from it.
long FreshThreadId() {
    long tid = 0;
    std::thread([&] { tid = long(syscall(SYS_gettid)); }).join();
    return tid;
}

// The threads in `now` that are not in `before`, in the order they were made after `fresh`.
std::vector<long> ThreadsMadeSince(const std::map<long, long> &before, const std::map<long, long> &now, long fresh) {
    long ids = std::atol(ReadFile("/proc/sys/kernel/pid_max").c_str());
    auto distance = [&](long tid) { return (tid - fresh + ids) % ids; };
    std::vector<long> made;
    for (const auto &entry : now)
        if (!before.count(entry.first))
            made.push_back(entry.first);
    std::sort(made.begin(), made.end(), [&](long a, long b) { return distance(a) < distance(b); });
    return made;
}

long Ms(Clock::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Waits until the thread blocks again after it was seen asleep: it has begun a new pause.
// `asleep` is the last time it was seen still in the old one, so the new pause began later.
bool CatchNewPause(long tid, Clock::time_point *asleep) {
    bool seen = false;
    long wakeups = 0;
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        Clock::time_point at = Clock::now();
        TaskStatus t = ReadTaskStatus(tid);
        if (t.gone)
            return false;
        if (seen && t.wakeups > wakeups)
            return true;
        if (t.state == 'S') {
            seen = true;
            wakeups = t.wakeups;
            *asleep = at;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Whether the thread was seen awake (runnable, or ended) before `deadline`.
bool SeenAwakeBefore(long tid, Clock::time_point deadline) {
    for (;;) {
        TaskStatus t = ReadTaskStatus(tid);
        if (Clock::now() >= deadline)
            return false;
        if (t.gone || t.state != 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts the SDK with the interval 0, checks that its threads do not poll, and stops it as the
// inquiry thread begins a pause. True when the stop was seen to wake the thread before that pause
// could have timed out.
bool StopAsAPauseBegins(ZevaLib &zeva) {
    ThreadBaseline();  // a sanitizer's helper thread is not one the start makes
    std::map<long, long> before = ThreadWakeups();
    long fresh = FreshThreadId();
    if (zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr) != 1) {
        ADD_FAILURE() << "the start failed with " << zeva.ZEVA_GetLastError();
        return false;
    }
    Clock::time_point from = Clock::now();
    std::map<long, long> started = ThreadWakeups();
    // A window to count in, not a wait for something to happen.
    std::this_thread::sleep_until(from + std::chrono::seconds(1));
    std::map<long, long> idle = ThreadWakeups();
    long window = Ms(Clock::now() - from);

    // The start makes the core library's threads first, then the SDK's own, the inquiry thread
    // and the address check last.
    std::vector<long> made = ThreadsMadeSince(before, started, fresh);
    bool counted = made.size() == size_t(CoreThreads() + kSdkThreads);
    EXPECT_TRUE(counted) << made.size() << " threads made by the start";
    // A thread that polls wakes every few ms; the address check wakes every 100 ms.
    for (size_t i = size_t(CoreThreads()); counted && i < made.size(); ++i)
        EXPECT_LT(idle[made[i]] - started[made[i]], window / 30)
            << "wake-ups of thread " << made[i] << " of the SDK in " << window << " ms";

    // The pause just begun cannot time out before `asleep` + 1 s; only the stop wakes the thread
    // sooner.
    long inquiry = counted ? made[made.size() - 2] : 0;
    Clock::time_point asleep;
    bool caught = counted && CatchNewPause(inquiry, &asleep);
    bool woken = false;
    std::thread watch([&] { woken = caught && SeenAwakeBefore(inquiry, asleep + std::chrono::seconds(1)); });
    EXPECT_EQ(1, zeva.ZEVA_Stop());
    watch.join();
    EXPECT_TRUE(caught || !counted) << "the inquiry thread " << inquiry << " began no new pause";
    return woken;
}

// With the interval 0 the inquiry thread looks at the setting once a second instead of polling,
// and a stop during that pause ends it at once instead of waiting it out.
TEST(Lifecycle, IntervalZeroPausesUntilTheStop) {
    ZEVA_NETNS_LAB(lab);
    std::string host, peer;
    AddHostAndPeer(lab, host, peer);
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    ZevaLib zeva;
    ASSERT_EQ(0u, zeva.ZEVA_SetAutoRequestInterval(0));
    // The stop is seen to wake the thread only if this test gets the processor within the second
    // the pause lasts; a round on a machine too busy for that proves nothing and runs again. A
    // stop that waits the pause out is never seen to wake it.
    bool woken = false;
    for (int round = 0; round < 3 && !woken && !HasFailure(); ++round)
        woken = StopAsAPauseBegins(zeva);
    EXPECT_TRUE(woken) << "the stop let the inquiry thread sleep its pause out";
}

// The configuration file is found beside the library that holds the SDK, wherever it is copied.
TEST(Lifecycle, ConfigurationBesideTheLibraryCopy) {
    ZEVA_NETNS_LAB(lab);
    std::string host = lab.Add("host"), peer = lab.Add("peer");
    lab.Veth(host, "h1", std::string(kHostAddr) + "/24", peer, "p0", std::string(kPeerAddr) + "/24");
    ScratchDir dir;
    ASSERT_EQ(0, zeva::test::Run({"cp", ZEVA_LIB_PATH, dir / "libZEVA.so"}).status);
    WriteFile(dir / "ZEVASDK.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><Settings><logLevel>3</logLevel>"
                                   "<logDirectory>" + dir.Path() + "log/</logDirectory>"
                                   "<multicast>false</multicast><checkIP>false</checkIP></Settings>");
    zeva::test::EnterNetns in(host);
    ZEVA_REQUIRE_NETNS();
    ZevaLib zeva(dir / "libZEVA.so");
    ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, nullptr, nullptr, nullptr));
    // Multicast off: no group sockets, only the subnet socket.
    EXPECT_EQ(std::string::npos, Sh("ss -uan").out.find(":37020"));
    EXPECT_EQ(1, zeva.ZEVA_Stop());
    EXPECT_TRUE(WaitFor([&] {
        return zeva::test::Run({"grep", "-rl", "The KWZEVASDK Version is 4.4.0.56 build20250915", dir / "log/"})
                   .status == 0;
    }));
}

}  // namespace
