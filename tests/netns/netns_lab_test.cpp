#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "netns/netns_lab.h"

namespace {

using zeva::test::InIsolatedNetns;
using zeva::test::Sh;

bool Exists(const std::string &ns) {
    return Sh("ip netns list | awk '{print $1}' | grep -qx " + ns).status == 0;
}

// Starts a command in the background of a namespace, detached from the caller, and gives its pid.
// It starts in /, not in the folder the test runs in: it may be another user's.
std::string StartDetached(const std::string &ns, const std::string &command) {
    std::string pid = zeva::test::Run({"ip", "netns", "exec", ns, "/bin/sh", "-c",
                                       "cd / && nohup " + command + " >/dev/null 2>&1 & echo $!"})
                          .out;
    return pid.substr(0, pid.find('\n'));
}

// Empty where the process has gone, else its state.
std::string StateOf(const std::string &pid) {
    const std::string state = Sh("ps -o stat= -p " + pid).out;
    return state.empty() || state.compare(0, 1, "Z") == 0 ? "" : state;
}

TEST(NetnsLab, GuardSeesOnlyLabNamespaces) {
    EXPECT_FALSE(InIsolatedNetns());
    std::string name;
    {
        ZEVA_NETNS_LAB(lab);
        name = lab.Add("guard");
        ASSERT_TRUE(Exists(name));
        {
            zeva::test::EnterNetns in(name);
            EXPECT_TRUE(InIsolatedNetns());
            EXPECT_NE(std::string::npos, Sh("ip -br link").out.find("lo "));
        }
        EXPECT_FALSE(InIsolatedNetns());
        // A namespace that is not one of ours does not count.
        std::string foreign = "zzforeign" + std::to_string(getpid());
        ASSERT_EQ(0, Sh("ip netns add " + foreign).status);
        {
            zeva::test::EnterNetns in(foreign);
            EXPECT_FALSE(InIsolatedNetns());
        }
        Sh("ip netns del " + foreign);
    }
    EXPECT_FALSE(Exists(name));
}

// A child that pauses until it is ended, and ends with the test whatever fails: it would keep the
// test's output open.
class StandIn {
public:
    StandIn() {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == parent)
                pause();
            _exit(0);
        }
    }
    ~StandIn() { End(); }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    pid_t pid() const { return pid_; }
    void End() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(NetnsLab, ExecQuotesAndSweepsNamespacesOfDeadRuns) {
    ZEVA_NEED("netns");
    // The sweep finds the peer, another user's, by its namespace's entry in /proc.
    ZEVA_NEED("proc", "65534");
    // A run killed by a time-out: a child stands in for it, and ends once its namespace holds a
    // peer it no longer was the parent of, of another user's and stopped. (Named after a run that
    // had already ended, the namespace could be swept by another test's lab while the peer enters
    // it, and the peer would then stay in a namespace no name leads to.)
    StandIn run;
    ASSERT_GT(run.pid(), 0);
    const std::string stale = "zt" + std::to_string(run.pid()) + "-0-stale";
    ASSERT_EQ(0, Sh("ip netns add " + stale).status);
    const std::string peer = StartDetached(stale, "setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600");
    run.End();
    ASSERT_FALSE(peer.empty());
    ASSERT_EQ(0, kill(pid_t(std::stol(peer)), SIGSTOP));
    ZEVA_NETNS_LAB(lab);
    EXPECT_FALSE(Exists(stale));
    EXPECT_EQ(StateOf(peer), "") << "the peer " << peer << " of the swept namespace still runs";
    std::string ns = lab.Add("exec");
    zeva::test::CmdResult r = lab.Exec(ns, "echo 'it'\"'\"'s quoted'");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("it's quoted\n", r.out);
}

// A peer started in the background of a namespace ends when its lab is removed.
TEST(NetnsLab, RemovingTheLabEndsItsProcesses) {
    std::string pid;
    {
        ZEVA_NETNS_LAB(lab);
        std::string ns = lab.Add("procs");
        pid = StartDetached(ns, "sleep 600");
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(0, kill(pid_t(std::stol(pid)), 0));
    }
    EXPECT_EQ(StateOf(pid), "") << "process " << pid << " still runs";
}

}  // namespace
