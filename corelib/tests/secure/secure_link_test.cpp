// The secure link end to end: a listen session on loopback against the independent Python
// device peer (tests/peers/secure_peer.py, its own RSA and AES, checked against the openssl
// tool), in datagram mode and over its own reliable-UDP connection; hostile datagrams; session
// lifetime (first packet, keep-alive and the five-minute sweep on the transports' clock, close
// from inside the callback, stop while peers send, fini); and the C functions' results.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "morva/MorvaSecureLink.h"
#include "service_test_util.h"
#include "transport/secure/InterimSecureLink.h"
#include "transport/secure/SecureLinkListenSession.h"
#include "transport/secure/SecureLinkMgr.h"
#include "transport/vrudp/VRUDPClock.h"

#include "support/shell.h"  // after the library: <fcntl.h> defines LOCK_READ, a name of the member framework

using namespace Vorezi;
using namespace Vorezi::secure;

namespace {

// The peer's exit status; what it printed goes to the test's output when it failed.
int RunPeer(std::vector<std::string> args) {
    // The interpreter and the script named by SECURE_PEER go in front of the caller's arguments,
    // so the "--port … --case name" list that Peer builds becomes the peer script's own command
    // line.
    args.insert(args.begin(), {"python3", SECURE_PEER});
    const zeva::test::CmdResult r = zeva::test::Run(args);
    // The peer's output is shown only when it exits nonzero, so passing runs print nothing.
    if (r.status != 0)
        std::cerr << r.out;
    return r.status;
}

// Counts the sessions the secure link manager holds. A missing manager, as after Fini, counts as
// zero, so TearDown and the fini test can call it either way.
unsigned LiveSessions() {
    CSecureServerLinkMgr *p = GetCoreGlobalCtrl()->GetSecureLinkMgr();
    return p ? p->GetCurrNum() : 0;
}

// The owner: answers by what it gets (the commands of secure_peer.py), else echoes.
struct Owner {
    // The listen handle that Reply sends through and that CLOSE closes against. It stays -1 until
    // SetUp creates the session. Tests that close or fini it set it back to -1 so TearDown does
    // not close it a second time.
    int iListen = -1;
    // Counts every callback. iPlain counts only those delivered with handle -1; the plain-datagram
    // test expects exactly one of these.
    std::atomic<int> iCalls{0};
    std::atomic<int> iPlain{0};

    // Runs for each datagram the listen session delivers, with pUser being the Owner registered in
    // SetUp. A datagram's text picks the reply: DESTROY, KEEP, CLOSE and the TOKEN commands act on
    // the session, and anything else is echoed unchanged.
    static void OnData(int32_t iSecureHandle, SECURE_CALLBACK_DATA *p, void *pUser) {
        auto *self = static_cast<Owner *>(pUser);
        self->iCalls++;
        std::string data(reinterpret_cast<const char *>(p->pData), p->dwDataLen);
        // A handle of -1 means the datagram reached the owner without a session. It is answered
        // with a "PLAIN:" prefix, again as handle -1, to the sender's address.
        if (iSecureHandle == -1) {
            self->iPlain++;
            self->Reply(-1, "PLAIN:" + data, p);
            return;
        }
        // Echo by default. The branches below replace the answer or return before any reply is
        // sent.
        std::string answer = data;
        // DESTROY only sets the flag and returns without answering. The destroy test then waits
        // for the session count to fall to zero.
        if (data == "DESTROY") {
            p->bDestroy = 1;
            return;
        }
        // KEEP asks for keep-alive through iStatus and still echoes "KEEP". The timeout test
        // expects this session, and not the plain ones, to be swept after the peer timeout.
        if (data == "KEEP")
            p->iStatus = SECURE_STATUS_KEEP_ALIVE;
        // The session is closed from inside its own callback, and the result of that call is sent
        // back in the answer, for example "CLOSE 1".
        if (data == "CLOSE")
            answer = "CLOSE " + std::to_string(Interim_SecureServCloseRemote(self->iListen, iSecureHandle));
        // rfind at position 0 is a prefix test, so TOKEN, TOKENNULL and TOKEN17 all enter here.
        // TOKENNULL passes a null token with length 16. TOKEN17 passes all 17 characters,
        // including the X. Any other TOKEN text passes the first 16, "0123456789abcdef". The peer
        // reads the result from "SETINFO n".
        if (data.rfind("TOKEN", 0) == 0) {
            char szToken[] = "0123456789abcdefX";
            const int iRet = data == "TOKENNULL" ? Interim_SecureSetInfo(iSecureHandle, SECURE_CMD_SETINFO_USE_TOKEN, nullptr, 16)
                             : data == "TOKEN17" ? Interim_SecureSetInfo(iSecureHandle, SECURE_CMD_SETINFO_USE_TOKEN, szToken, 17)
                                                 : Interim_SecureSetInfo(iSecureHandle, SECURE_CMD_SETINFO_USE_TOKEN, szToken, 16);
            answer = "SETINFO " + std::to_string(iRet);
        }
        self->Reply(iSecureHandle, answer, p);
    }

    // Sends the answer to the address and port the callback reported, so it goes back to the
    // sender. The timeout of 5000 and command 7 are fixed values the test always passes. The data
    // pointer refers to the caller's string for the length of the call.
    void Reply(int iSecureHandle, const std::string &data, const SECURE_CALLBACK_DATA *p) {
        SECURE_SOCK_ADDR addr = {};
        // memcpy copies sizeof(addr.szAddr) bytes as a block, so no terminator is searched for.
        memcpy(addr.szAddr, p->szAddr, sizeof(addr.szAddr));
        addr.wPort = p->wPort;
        SECURE_SEND_DATA send = {};
        send.pAddr = &addr;
        send.iSecureHandle = iSecureHandle;
        send.dwTimeOut = 5000;
        send.dwCommand = 7;
        send.pData = reinterpret_cast<const uint8_t *>(data.data());
        send.dwDataLen = uint32_t(data.size());
        Interim_SecureServSendTo(iListen, &send);
    }
};

// A zero-filled table. Every create in this file uses it, so no function in it is set.
SECURE_CREATE_FUNS Funs() {
    SECURE_CREATE_FUNS funs = {};
    return funs;
}

// Each test starts with a listen session bound to an unused port on every address, with its
// callback set to the fixture's Owner. An ASSERT failing in SetUp stops the test before its body
// runs.
class SecureLinkTest : public servicetest::InitedTest {
protected:
    void SetUp() override {
        servicetest::InitedTest::SetUp();
        SECURE_CREATE_FUNS funs = Funs();
        owner.iListen = Interim_SecureCreate(&funs, 0, 0);
        ASSERT_GE(owner.iListen, 0);
        ASSERT_EQ(1, Interim_SecureServSetRecvFun(owner.iListen, Owner::OnData, &owner));
        SECURE_SOCK_ADDR addr = {};
        // wPort stays 0 from the zero fill, so the system picks the port; PortOf reads back which
        // one it chose.
        strcpy(addr.szAddr, "0.0.0.0");
        ASSERT_EQ(1, Interim_SecureBind(owner.iListen, &addr));
        wPort = PortOf(owner.iListen);
        ASSERT_NE(0, wPort);
    }
    // The listen session is closed only if a test has not already closed it. The session count is
    // then checked after this close, which must end every session the listen session made.
    void TearDown() override {
        if (owner.iListen >= 0)
            Interim_SecureClose(owner.iListen);
        EXPECT_EQ(0u, LiveSessions()) << "stopping the listen session destroys every session it made";
        servicetest::InitedTest::TearDown();
    }
    // Finds the listen session object by its handle and asks its VRUDP socket for the bound
    // address. It returns 0 if the object is missing or getsockname fails, which SetUp's ASSERT_NE
    // then catches.
    static uint16_t PortOf(int iListen) {
        CSecureLinkListenMgr *pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
        auto *p = dynamic_cast<CSecureLinkListenSession *>(pMgr->GetMember(iListen));
        sockaddr_in sa = {};
        socklen_t len = sizeof(sa);
        if (!p || getsockname(COM_VRUDP_GetSocket(p->VRUDPHandle()), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return 0;
        return ntohs(sa.sin_port);
    }
    // Extra arguments, such as --bind and --src-port, go after the fixed ones.
    int Peer(const std::string &carriage, const std::string &name, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"--port", std::to_string(wPort), "--carriage", carriage, "--case", name};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunPeer(args);
    }

    Owner owner;
    uint16_t wPort = 0;
};

} // namespace

// Three cases in each of the two carriages make six peer runs. Each of the three log lines is
// expected exactly twice across both carriages.
TEST_F(SecureLinkTest, PeerRunsEveryStepInBothCarriages) {
    servicetest::LogCapture log;
    for (const char *carriage : {"dgram", "rudp"}) {
        SCOPED_TRACE(carriage);
        for (const char *name : {"exchange", "nokey", "token"})
            EXPECT_EQ(0, Peer(carriage, name)) << name;
    }
    EXPECT_EQ(2u, log.Matching("Invalid dwKeyLen[129]").size());
    EXPECT_EQ(2u, log.Matching("ParseSuiteCommuHello, DecryptData Failed").size());
    EXPECT_EQ(2u, log.Matching("Token CheckFailed Error").size());
}

// After the hostile case the one session made by the peer is still live. Each of the four
// rejection lines must appear at least once.
TEST_F(SecureLinkTest, HostileDatagramsLeaveTheSessionWorking) {
    servicetest::LogCapture log;
    EXPECT_EQ(0, Peer("dgram", "hostile"));
    EXPECT_EQ(1u, LiveSessions());
    for (const char *line : {"CheckHeadLen Failed", "Invalid Length", "Data Error", "Buffer Not Enough"})
        EXPECT_FALSE(log.Matching(line).empty()) << line;
}

// A plain datagram makes one owner call with handle -1 and leaves no session behind.
TEST_F(SecureLinkTest, PlainDatagramReachesTheOwnerWithoutASession) {
    EXPECT_EQ(0, Peer("dgram", "plain"));
    EXPECT_EQ(1, owner.iPlain.load());
    EXPECT_EQ(0u, LiveSessions());
}

TEST_F(SecureLinkTest, PeersAreFoundByTheWholeAddress) {
    // The same port from 127.0.0.1 and 127.0.0.12: two sessions, never one found by a prefix.
    // Above the kernel's ephemeral ports, which other test processes take by the thousand.
    const int iSrc = 61000 + getpid() % 4000;
    EXPECT_EQ(0, Peer("dgram", "ping", {"--bind", "127.0.0.1", "--src-port", std::to_string(iSrc)}));
    EXPECT_EQ(0, Peer("dgram", "ping", {"--bind", "127.0.0.12", "--src-port", std::to_string(iSrc)}));
    EXPECT_EQ(2u, LiveSessions());
    EXPECT_EQ(0, Peer("dgram", "ping", {"--bind", "127.0.0.1", "--src-port", std::to_string(iSrc)}));
    EXPECT_EQ(2u, LiveSessions()) << "later packets reach the same session";
}

// The one live session is found by scanning the secure manager's slots upward from 0 and stopping
// at the first filled slot.
TEST_F(SecureLinkTest, SessionsOfAnotherListenSessionAreNotItsOwn) {
    EXPECT_EQ(0, Peer("dgram", "ping"));
    ASSERT_EQ(1u, LiveSessions());
    int iSession = -1;
    for (int i = 0; i < SECURE_MAX_SESSIONS && iSession < 0; i++)
        if (GetCoreGlobalCtrl()->GetSecureLinkMgr()->GetMember(i))
            iSession = i;
    SECURE_CREATE_FUNS funs = Funs();
    const int iOther = Interim_SecureCreate(&funs, 0, 0);
    ASSERT_GE(iOther, 0);
    SECURE_SEND_DATA send = {};
    send.iSecureHandle = iSession;
    send.pData = reinterpret_cast<const uint8_t *>("x");
    send.dwDataLen = 1;
    EXPECT_EQ(-1, Interim_SecureServSendTo(iOther, &send));
    // A listen session that did not make the session can neither send to it (-1) nor close it (0),
    // so the count stays 1. The owner's own close then returns 1 and empties it.
    EXPECT_EQ(0, Interim_SecureServCloseRemote(iOther, iSession));
    EXPECT_EQ(1u, LiveSessions());
    EXPECT_EQ(1, Interim_SecureServCloseRemote(owner.iListen, iSession));
    EXPECT_EQ(0u, LiveSessions());
    // The second listen session owns no sessions, and closing it returns 1.
    EXPECT_EQ(1, Interim_SecureClose(iOther));
}

TEST_F(SecureLinkTest, DestroyFlagAndCloseFromTheCallbackEndTheSession) {
    EXPECT_EQ(0, Peer("dgram", "destroy"));
    // The session may end after the callback returns, so its removal is waited for, up to 30 s,
    // and not checked at once.
    EXPECT_TRUE(servicetest::WaitFor([] { return LiveSessions() == 0; }, 30000));
    for (const char *carriage : {"dgram", "rudp"}) {
        EXPECT_EQ(0, Peer(carriage, "close")) << carriage;
        EXPECT_TRUE(servicetest::WaitFor([] { return LiveSessions() == 0; }, 30000)) << carriage;
    }
}

// The keep session exists first. The transport clock is then moved to 60 s short of
// SECURE_PEER_TIMEOUT_MS, so a ping adds a second session and the keep one stays. Another 61 s
// takes the clock past the timeout, and the next datagram's ping adds a third while the keep one
// is dropped: still two.
TEST_F(SecureLinkTest, SilentDatagramPeerTimesOutAtTheNextDatagram) {
    EXPECT_EQ(0, Peer("dgram", "keep"));
    EXPECT_EQ(1u, LiveSessions());
    // The clock also runs in real time while the peers start: wide margins on both sides.
    VRUDP_AdvanceTickForTest(SECURE_PEER_TIMEOUT_MS - 60000);
    EXPECT_EQ(0, Peer("dgram", "ping"));
    EXPECT_EQ(2u, LiveSessions()) << "not yet silent for five minutes";
    // 61000 ms puts the clock 1000 ms past the timeout, plus any real time that has passed.
    VRUDP_AdvanceTickForTest(61000);
    EXPECT_EQ(0, Peer("dgram", "ping"));
    // The kept-alive peer is gone; the two that never asked to be kept stay.
    EXPECT_EQ(2u, LiveSessions());
}

TEST_F(SecureLinkTest, ExpiredReliableLinkEndsItsSessionAndASilentOneMakesNone) {
    servicetest::LogCapture log;
    // The silent peer must leave no session, and the keep peer must leave one.
    EXPECT_EQ(0, Peer("rudp", "silent"));
    EXPECT_EQ(0, Peer("rudp", "keep"));
    EXPECT_EQ(1u, LiveSessions());
    // Past the server's keep-alive, in steps the once-a-second sweep sees: both links close with
    // a notice to the listen session.
    bool bExpired = false;
    // The clock moves in at most 10 steps of 15000 ms, 150 s in all. After each step the test
    // waits up to 1.5 s for two timeout lines, one per link, and stops as soon as it sees them.
    for (int i = 0; i < 10 && !bExpired; i++) {
        VRUDP_AdvanceTickForTest(15000);
        bExpired = servicetest::WaitFor(
            [&] { return log.Matching("CheckDoKeepLive, Timeout, Destroy").size() >= 2; }, 1500);
    }
    EXPECT_TRUE(bExpired);
    EXPECT_TRUE(servicetest::WaitFor([] { return LiveSessions() == 0; }, 30000));
}

TEST_F(SecureLinkTest, StopWhilePeersSend) {
    std::atomic<bool> bStop{false};
    // Each datagram leaves from a fresh socket and so from a new source port, which the listen
    // session treats as a new session.
    std::thread sender([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(wPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only the first eight bytes are set; the other 28 stay zero.
        uint8_t hello[36] = {'Q', 'D', 'S', 'C', 0, 36, 1, 0};
        while (!bStop.load()) {
            // A new source port each time: a new session each time.
            int t = socket(AF_INET, SOCK_DGRAM, 0);
            sendto(t, hello, sizeof(hello), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
            close(t);
        }
        close(s);
    });
    // The close happens while the sender is still running, with at least 20 sessions live.
    EXPECT_TRUE(servicetest::WaitFor([] { return LiveSessions() >= 20; }, 30000));
    EXPECT_EQ(1, Interim_SecureClose(owner.iListen));
    owner.iListen = -1;
    // The count must already be zero when the close returns, while datagrams keep arriving. The
    // sender is stopped only afterwards.
    EXPECT_EQ(0u, LiveSessions());
    bStop = true;
    sender.join();
}

TEST_F(SecureLinkTest, FiniWithLiveSessionsMakesNoManagerAgain) {
    EXPECT_EQ(0, Peer("dgram", "keep"));
    EXPECT_EQ(1u, LiveSessions());
    // Fini runs with one kept-alive session live, and both manager getters must then return null.
    GetCoreGlobalCtrl()->Fini();
    EXPECT_EQ(nullptr, GetCoreGlobalCtrl()->GetSecureLinkServerMgr());
    EXPECT_EQ(nullptr, GetCoreGlobalCtrl()->GetSecureLinkMgr());
    owner.iListen = -1;
    // Init runs again so that TearDown finds the control initialised; TearDown then counts zero
    // sessions and tears down the base.
    ASSERT_EQ(1, GetCoreGlobalCtrl()->Init());
}

// The C functions: before Morva_Init, with bad and wrong-kind handles, and the create rules.
TEST(SecureLinkFunctions, ResultsBeforeInitAndWithBadHandles) {
    SECURE_CREATE_FUNS funs = Funs();
    SECURE_SOCK_ADDR addr = {};
    SECURE_SEND_DATA send = {};
    int32_t a = 0, b = 0;
    char buf[16] = {};
    struct Row {
        const char *pName;
        // Each lambda ignores whichever of the two handles its function does not take.
        std::function<int(int, int)> fn; // (listen handle, secure handle)
        // The failure result: -1 for Create and for the send, receive and set-info calls, 0 for
        // the rest.
        int iFail;
    } rows[] = {
        {"Create", [&](int, int) { return Morva_SecureCreate(&funs, 0, 0); }, -1},
        {"Close", [&](int l, int) { return Morva_SecureClose(l); }, 0},
        {"Bind", [&](int l, int) { return Morva_SecureBind(l, &addr); }, 0},
        {"GetSockBuffSize", [&](int l, int) { return Morva_SecureGetSockBuffSize(l, &a, &b); }, 0},
        {"SetSockBuffSize", [&](int l, int) { return Morva_SecureSetSockBuffSize(l, 65536, 65536); }, 0},
        {"SetMTUSize", [&](int l, int) { return Morva_SecureSetMTUSize(l, 1400); }, 0},
        {"SetNoBlock", [&](int l, int) { return Morva_SecureSetNoBlock(l, 1); }, 0},
        {"SetReuseAddr", [&](int l, int) { return Morva_SecureSetReuseAddr(l, 1); }, 0},
        {"ShutDown", [&](int l, int) { return Morva_SecureShutDown(l, 2); }, 0},
        {"ServSetRecvFun", [&](int l, int) { return Morva_SecureServSetRecvFun(l, Owner::OnData, nullptr); }, 0},
        {"ServCloseRemote", [&](int l, int s) { return Morva_SecureServCloseRemote(l, s); }, 0},
        {"ServSendTo", [&](int l, int s) { send.iSecureHandle = s; return Morva_SecureServSendTo(l, &send); }, -1},
        {"ServRecvFrom", [&](int, int s) { return Morva_SecureServRecvFrom(s, buf, 16, 10); }, -1},
        {"SetInfo", [&](int, int s) { return Morva_SecureSetInfo(s, 1, buf, 16); }, -1},
    };
    // Before Init every function fails with its row's result, and each one sets last error 3.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pName);
        EXPECT_EQ(r.iFail, r.fn(0, 0));
        EXPECT_EQ(3, GetCoreGlobalCtrl()->GetLastError());
    }
    ASSERT_EQ(1, GetCoreGlobalCtrl()->Init());
    // A 2 in either of create's two integer arguments fails with last error 17. (0, 1) fails as
    // well; its last error is not checked.
    EXPECT_EQ(-1, Morva_SecureCreate(&funs, 2, 0));
    EXPECT_EQ(17, GetCoreGlobalCtrl()->GetLastError());
    EXPECT_EQ(-1, Morva_SecureCreate(&funs, 0, 2));
    EXPECT_EQ(17, GetCoreGlobalCtrl()->GetLastError());
    EXPECT_EQ(-1, Morva_SecureCreate(&funs, 0, 1));
    const int iListen = Morva_SecureCreate(&funs, 0, 0);
    ASSERT_GE(iListen, 0);
    // Handles that name nothing, and the listen handle as a secure handle (wrong manager).
    for (const Row &r : rows) {
        // Create takes no handle, and Close is checked by itself below, so the listen session
        // stays open for these rows.
        if (std::string(r.pName) == "Create" || std::string(r.pName) == "Close")
            continue;
        SCOPED_TRACE(r.pName);
        // iListen + 1 names no listen session, and 20479 names no session. Both this pair and (-1,
        // -1) must give each row's failure result.
        EXPECT_EQ(r.iFail, r.fn(iListen + 1, 20479));
        EXPECT_EQ(r.iFail, r.fn(-1, -1));
    }
    EXPECT_EQ(-1, Morva_SecureSetInfo(iListen, 1, buf, 16)) << "a listen handle is no secure handle";
    // Closing a handle with nothing behind it returns 0 and leaves iListen open.
    EXPECT_EQ(0, Morva_SecureClose(iListen + 1));
    EXPECT_EQ(1, Morva_SecureSetReuseAddr(iListen, 1));
    EXPECT_EQ(1, Morva_SecureShutDown(iListen, 2)) << "ENOTCONN of an unconnected socket is success";
    EXPECT_EQ(1, Morva_SecureClose(iListen));
    // Fini returns the control to the uninitialised state the test started in.
    GetCoreGlobalCtrl()->Fini();
}
