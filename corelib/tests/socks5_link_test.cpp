// SOCKS5 links: the handshake bytes as tables, the client against a scripted proxy of the test
// (hostile replies) and against the Python proxy, the server link on accepted sockets (hostile
// requests), and curl and ncat through the server link with a small relay of the test.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "link_test_util.h"
#include "service_test_util.h"
#include "support/scratch_dir.h"
#include "transport/link/LinkSocks5Server.h"
#include "transport/link/Socks5Wire.h"
#include "transport/longlink/LongLinkPrivate.h"

using namespace Vorezi;
using linktest::Listener;
using linktest::Peer;
using linktest::ReadExactly;
using servicetest::WaitFor;

namespace {

// Casts each int to one char, so values from 0 to 255 become single bytes. For example, Bytes({5,
// 1, 0x80}) is a three-byte string.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += (char)b;
    return s;
}
// These are the zero bound address and port that follow the four-byte head of an IPv4 SOCKS5
// reply.
const std::string kZeros6(6, '\0');

int LastError() { return GetCoreGlobalCtrl()->GetLastError(); }

// Reads the whole proxy table, overwrites only the record at index iID and writes the table back,
// so the other slots keep their entries. The new record starts zeroed, so all fields but the IP
// and the port are 0.
void SetProxy(int iID, const char *pIP, int iPort) {
    std::vector<BYTE> table(MORVA_PROXY_TABLE_LEN);
    GetCoreGlobalCtrl()->GetProxyTable(table.data());
    MORVA_PROXY_RECORD rec{};
    std::strcpy(rec.szProxyIP, pIP);
    rec.wProxyPort = (WORD)iPort;
    std::memcpy(table.data() + iID * sizeof(rec), &rec, sizeof(rec));
    GetCoreGlobalCtrl()->SetProxyTable(table.data());
}


TEST(Socks5Wire, ClientMessages) {
    BYTE buf[133];
    // The method request is VER 5, one method, and the private method 0x80.
    EXPECT_EQ(3u, socks5::BuildMethodRequest(buf));
    EXPECT_EQ(Bytes({5, 1, 0x80}), std::string((char *)buf, 3));

    struct {
        const char *pText;
        int bOk;
        std::string want;
    } rows[] = {
        {"192.168.1.20", 1, Bytes({5, 1, 0, 1, 192, 168, 1, 20, 0x1F, 0x90})},
        {"::1", 1, Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})},
        {"fe80::1:2", 1, Bytes({5, 1, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0x1F, 0x90})},
        {"device.example", 0, ""},
        {"256.1.1.1", 0, ""},
        {"", 0, ""},
    };
    // Port 8080 is written big-endian as 0x1F 0x90. An IPv4 text gives ATYP 1 with 4 address
    // bytes, and an IPv6 text gives ATYP 4 with 16. Host names, an octet of 256 and an empty text
    // are refused.
    for (auto &r : rows) {
        DWORD n = 0;
        EXPECT_EQ(r.bOk, socks5::BuildConnectRequest(r.pText, 8080, buf, sizeof(buf), &n)) << r.pText;
        if (r.bOk) {
            EXPECT_EQ(r.want, std::string((char *)buf, n)) << r.pText;
        }
    }
    DWORD n = 0;
    // The largest request, for IPv6, is 4 + 16 + 2 = 22 bytes. A smaller buffer is refused even
    // for an IPv4 request that would need only 10.
    EXPECT_EQ(0, socks5::BuildConnectRequest("1.2.3.4", 1, buf, 21, &n)) << "a buffer below 22 is refused";
}

TEST(Socks5Wire, ReplyChecks) {
    BYTE method = 0;
    // A method reply passes only with VER 5 and method 0x80 or 0x00. The chosen method is written
    // back through the pointer.
    EXPECT_EQ(1, socks5::CheckMethodReply((const BYTE *)"\x05\x80", &method));
    EXPECT_EQ(0x80, method);
    EXPECT_EQ(1, socks5::CheckMethodReply((const BYTE *)"\x05\x00", &method));
    EXPECT_EQ(0, socks5::CheckMethodReply((const BYTE *)"\x04\x80", &method));
    EXPECT_EQ(0, socks5::CheckMethodReply((const BYTE *)"\x05\xff", &method));
    EXPECT_EQ(0, socks5::CheckMethodReply((const BYTE *)"\x05\x02", &method));

    // Tries every REP value after each method. REP 0 always passes, and REP 1 passes only when the
    // private method 0x80 was chosen.
    for (int rep = 0; rep <= 0xFF; rep++) {
        for (BYTE m : {socks5::kMethodNone, socks5::kMethodPrivate}) {
            const BYTE head[4] = {5, (BYTE)rep, 0, 1};
            DWORD more = 0;
            const int bWant = rep == 0 || (rep == 1 && m == 0x80);
            EXPECT_EQ(bWant, socks5::CheckConnectReplyHead(head, m, &more)) << rep << " " << (int)m;
        }
    }
    const struct {
        BYTE atyp;
        int bOk;
        DWORD more;
    } atyps[] = {{1, 1, 6}, {3, 1, 1}, {4, 1, 18}, {0, 0, 0}, {2, 0, 0}, {5, 0, 0}};
    for (auto &a : atyps) {
        const BYTE head[4] = {5, 0, 0, a.atyp};
        DWORD more = 0;
        EXPECT_EQ(a.bOk, socks5::CheckConnectReplyHead(head, 0, &more)) << (int)a.atyp;
        if (a.bOk) {
            EXPECT_EQ(a.more, more);
        }
    }
    const BYTE badVer[4] = {4, 0, 0, 1};
    DWORD more = 0;
    EXPECT_EQ(0, socks5::CheckConnectReplyHead(badVer, 0, &more));
    // A domain of 255 bytes is followed by the 2 port bytes, which makes 257.
    EXPECT_EQ(257u, socks5::DomainTailLen(255));
}

TEST(Socks5Wire, ServerChoices) {
    // 0x80 is chosen over 0x00 whatever the order of the list. 0x00 is chosen only when 0x80 is
    // absent, and -1 means neither method is offered or the list is empty.
    EXPECT_EQ(0x80, socks5::SelectMethod((const BYTE *)"\x00\x80", 2));
    EXPECT_EQ(0x80, socks5::SelectMethod((const BYTE *)"\x80\x00", 2));
    EXPECT_EQ(0x00, socks5::SelectMethod((const BYTE *)"\x02\x00", 2));
    EXPECT_EQ(-1, socks5::SelectMethod((const BYTE *)"\x02", 1));
    EXPECT_EQ(-1, socks5::SelectMethod(nullptr, 0));
    BYTE reply[10];
    // GrantedReply turns the chosen method into the REP byte. 0x00 gives REP 0 and 0x80 gives REP
    // 1, each followed by ATYP 1 and six zero bytes.
    socks5::BuildServerReply(socks5::GrantedReply(0x00), reply);
    EXPECT_EQ(Bytes({5, 0, 0, 1}) + kZeros6, std::string((char *)reply, 10));
    socks5::BuildServerReply(socks5::GrantedReply(0x80), reply);
    EXPECT_EQ(Bytes({5, 1, 0, 1}) + kZeros6, std::string((char *)reply, 10));
}

// A proxy of the test that answers one connection with scripted bytes and records what the
// client sent. With bClose it closes right after its bytes; else it holds the connection until
// the client closes.
class ScriptedProxy {
public:
    ScriptedProxy(std::string methodReply, std::string connectReply, bool bClose) {
        // The thread serves a single connection and then returns. The proxy is done only when this
        // thread ends.
        m_thread = std::thread([this, methodReply, connectReply, bClose] {
            int c = m_listener.Accept();
            if (c < 0)
                return;
            m_methodRequest = ReadExactly(c, 3, 2000);
            send(c, methodReply.data(), methodReply.size(), MSG_NOSIGNAL);
            // The connect request is read when there is a connect reply to send, or when the proxy
            // holds the connection. A cut method reply with a close skips it.
            if (!connectReply.empty() || !bClose) {
                m_connectRequest = ReadExactly(c, 4, 2000);
                if (m_connectRequest.size() == 4)
                    m_connectRequest += ReadExactly(c, m_connectRequest[3] == 4 ? 18 : 6, 2000);
                // An empty reply sends nothing, which is how a proxy that goes silent after the
                // request is scripted.
                send(c, connectReply.data(), connectReply.size(), MSG_NOSIGNAL);
            }
            if (!bClose)
                ReadExactly(c, 1, 5000);  // until the client closes
            close(c);
        });
    }
    // The join waits for the client to close or for the reads to time out, so each ScriptedProxy
    // block lasts until its link has finished.
    ~ScriptedProxy() { m_thread.join(); }
    int Port() const { return m_listener.Port(); }
    std::string MethodRequest() const { return m_methodRequest; }
    std::string ConnectRequest() const { return m_connectRequest; }

private:
    Listener m_listener;
    std::thread m_thread;
    std::string m_methodRequest, m_connectRequest;
};

class Socks5Client : public servicetest::InitedTest {
protected:
    // Points proxy slot 3 at the given port and makes a SOCKS5 link to pTarget:8080. A non-null
    // pDest is passed as the destination text, and the receive time-out is 300 ms by default.
    CLinkBase *Connect(int iProxyPort, const char *pTarget = "127.0.0.1", const char *pDest = nullptr,
                       DWORD dwRecvTimeout = 300) {
        SetProxy(3, "127.0.0.1", iProxyPort);
        LINK_CREATE_PARAM p = linktest::MakeParam(pTarget, 8080, LINK_TYPE_SOCKS5);
        p.byProxyID = 3;
        p.dwRecvTimeout = dwRecvTimeout;
        return Link_CreateLinkEx(&p, 0, pDest);
    }
};

TEST_F(Socks5Client, RequestsNameTheTargetAndHostNamesAreRefused) {
    {
        // The private method with REP 1 is the pair that a private-method client accepts as
        // granted.
        ScriptedProxy proxy(Bytes({5, 0x80}), Bytes({5, 1, 0, 1}) + kZeros6, false);
        CLinkBase *pLink = Connect(proxy.Port());
        ASSERT_NE(nullptr, pLink);
        Link_DestroyLink(pLink);
        EXPECT_EQ(Bytes({5, 1, 0x80}), proxy.MethodRequest());
        EXPECT_EQ(Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), proxy.ConnectRequest()) << "the server text and port";
    }
    {
        ScriptedProxy proxy(Bytes({5, 0}), Bytes({5, 0, 0, 1}) + kZeros6, false);
        CLinkBase *pLink = Connect(proxy.Port(), "::1", "10.1.2.3");
        ASSERT_NE(nullptr, pLink);
        Link_DestroyLink(pLink);
        EXPECT_EQ(Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}), proxy.ConnectRequest()) << "a destination text wins";
    }
    {
        ScriptedProxy proxy(Bytes({5, 0}), Bytes({5, 0, 0, 1}) + kZeros6, false);
        CLinkBase *pLink = Connect(proxy.Port(), "::1");
        ASSERT_NE(nullptr, pLink) << "an IPv6 target through the IPv4 proxy";
        Link_DestroyLink(pLink);
        EXPECT_EQ(Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x1F, 0x90}), proxy.ConnectRequest());
    }
    // This listener never accepts, so a link that reached it would leave a pending connection
    // behind.
    Listener quiet;
    SetProxy(3, "127.0.0.1", quiet.Port());
    LINK_CREATE_PARAM p = linktest::MakeParam("host.example", 8080, LINK_TYPE_SOCKS5);
    p.byProxyID = 3;
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&p, 0, nullptr));
    EXPECT_EQ(MORVA_ERR_PARAM, LastError());
    // Nothing is pending, which shows that the host name was refused before any connection to the
    // proxy.
    EXPECT_EQ(-1, quiet.Accept(100)) << "refused before any connect";
}

TEST_F(Socks5Client, HostileAndRefusingReplies) {
    struct Row {
        std::string name, methodReply, connectReply;
        bool bClose, bOk;
    };
    std::vector<Row> rows = {
        {"method VER 4", Bytes({4, 0x80}), "", true, false},
        {"method 0xFF", Bytes({5, 0xFF}), "", true, false},
        {"method 0x02", Bytes({5, 2}), "", true, false},
        {"method reply cut", Bytes({5}), "", true, false},
        {"ATYP 5", Bytes({5, 0x80}), Bytes({5, 0, 0, 5}) + kZeros6, false, false},
        {"reply VER 4", Bytes({5, 0x80}), Bytes({4, 0, 0, 1}) + kZeros6, false, false},
    };
    // REP 0 to 8 after each method. Only REP 0, or REP 1 after 0x80, gives a link, the same rule
    // that CheckConnectReplyHead keeps.
    for (int rep = 0; rep <= 8; rep++)
        for (int method : {0, 0x80})
            rows.push_back({"REP " + std::to_string(rep) + " after " + std::to_string(method), Bytes({5, method}),
                            Bytes({5, rep, 0, 1}) + kZeros6, false, rep == 0 || (rep == 1 && method == 0x80)});
    const std::string full = Bytes({5, 0, 0, 1}) + kZeros6;
    // Every cut of the 10-byte reply, from empty to 9 bytes, followed by the proxy's close.
    for (size_t cut = 0; cut < full.size(); cut++)
        rows.push_back({"reply cut at " + std::to_string(cut), Bytes({5, 0}), full.substr(0, cut), true, false});
    // Every row is decided by what the proxy sent or by its close, never by the receive
    // time-out: a row that waits for it takes 20 s.
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        ScriptedProxy proxy(r.methodReply, r.connectReply, r.bClose);
        const auto start = std::chrono::steady_clock::now();
        // The 20 s receive time-out makes a row that falls back on the time-out fail the 10 s
        // check below.
        CLinkBase *pLink = Connect(proxy.Port(), "127.0.0.1", nullptr, 20000);
        EXPECT_EQ(r.bOk, pLink != nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        if (pLink) {
            Link_DestroyLink(pLink);
        } else if (r.name.rfind("REP", 0) == 0) {
            EXPECT_EQ(MORVA_ERR_CONNECT, LastError());
        }
    }
}

TEST_F(Socks5Client, DomainAndIPv6RepliesLeaveNothingInTheStream) {
    const std::string name(255, 'n');
    // The domain reply is 4 + 1 + 255 + 2 = 262 bytes and the IPv6 reply is 4 + 16 + 2 = 22. The
    // link must read exactly these bytes, so "HELLO" stays in the stream.
    const std::string replies[] = {
        Bytes({5, 0, 0, 3, 255}) + name + Bytes({0, 80}),
        Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 80}),
    };
    for (const std::string &reply : replies) {
        ScriptedProxy proxy(Bytes({5, 0}), reply + "HELLO", false);
        CLinkBase *pLink = Connect(proxy.Port());
        ASSERT_NE(nullptr, pLink);
        char buf[16] = {0};
        DWORD n = 0;
        ASSERT_EQ(1, Link_RecvData(pLink, buf, 5, &n, 2000, 0));
        EXPECT_EQ("HELLO", std::string(buf, n)) << "the application data comes first";
        Link_DestroyLink(pLink);
    }
}

TEST_F(Socks5Client, ThroughThePythonProxyToAnEchoPeer) {
    Peer echo({"tcp-echo"});
    Peer proxy({}, "", "socks5_proxy.py");
    ASSERT_GT(echo.Port(), 0);
    ASSERT_GT(proxy.Port(), 0);
    SetProxy(5, "127.0.0.1", proxy.Port());
    LINK_CREATE_PARAM p = linktest::MakeParam("127.0.0.1", echo.Port(), LINK_TYPE_SOCKS5);
    p.byProxyID = 5;
    CLinkBase *pLink = Link_CreateLinkEx(&p, 0, nullptr);
    ASSERT_NE(nullptr, pLink);
    EXPECT_EQ("REQUEST 050100017f000001" + [&] {
        char hex[5];
        std::snprintf(hex, sizeof(hex), "%04x", echo.Port());
        return std::string(hex);
    }(), proxy.ReadLine(5000));
    // An echo of "ping" proves the proxy passes data through both ways after the handshake.
    ASSERT_EQ(4, Link_SendDataByLink(pLink, "ping", 4, 0));
    char buf[8] = {0};
    DWORD n = 0;
    ASSERT_EQ(1, Link_RecvData(pLink, buf, 4, &n, 5000, 0));
    EXPECT_EQ("ping", std::string(buf, n));
    Link_DestroyLink(pLink);
}

// The server link on accepted sockets: the client's bytes are written before the link is made.
class Socks5Server : public servicetest::InitedTest {
protected:
    struct Result {
        CLinkBase *pLink;
        std::string reply;
    };
    // bHalfClose ends the client's sending after its bytes; else the client just stops.
    Result Handshake(const std::string &clientBytes, bool bHalfClose = true) {
        auto [client, accepted] = linktest::AcceptedPair(m_listener);
        send(client, clientBytes.data(), clientBytes.size(), MSG_NOSIGNAL);
        if (bHalfClose)
            shutdown(client, SHUT_WR);
        LINK_CREATE_PARAM p;
        std::memset(&p, 0, sizeof(p));
        p.enumLinkType = LINK_TYPE_SOCKS5_SERVER;
        p.dwServerMode = 1;
        p.iSocket = accepted;
        // With a 200 ms receive time-out, a silent client fails quickly.
        p.dwRecvTimeout = 200;
        Result r{Link_CreateLinkEx(&p, 0, nullptr), ""};
        // Up to 12 bytes are read: the 2-byte method reply and the 10-byte connect reply. A
        // refused request gives fewer bytes or none.
        r.reply = ReadExactly(client, 12, 300);
        close(client);
        return r;
    }
    Listener m_listener;
};

// Builds VER 5, the command, a zero reserved byte, the ATYP, the address and the port big-endian.
// For example, port 80 gives 0, 80 and port 8443 gives 0x20, 0xFB.
std::string Request(int cmd, int atyp, const std::string &addr, int port = 80) {
    return Bytes({5, cmd, 0, atyp}) + addr + Bytes({port >> 8, port & 0xFF});
}

TEST_F(Socks5Server, MethodChoiceRequestsAndReplies) {
    const std::string ipv4 = Request(1, 1, Bytes({1, 2, 3, 4}));
    // The private method is granted with REP 1 and method 0x00 with REP 0, each reply after its
    // 2-byte method reply.
    const std::string granted80 = Bytes({5, 0x80, 5, 1, 0, 1}) + kZeros6;
    const std::string granted00 = Bytes({5, 0, 5, 0, 0, 1}) + kZeros6;
    struct Row {
        std::string name, client;
        bool bOk;
        std::string reply;
    };
    const std::string name20(20, 'd'), name128(128, 'e');
    std::vector<Row> rows = {
        {"0x80 preferred", Bytes({5, 2, 0, 0x80}) + ipv4, true, granted80},
        {"0x00 alone", Bytes({5, 1, 0}) + ipv4, true, granted00},
        {"255 methods", Bytes({5, 255}) + std::string(255, '\0') + ipv4, true, granted00},
        {"only 0x02", Bytes({5, 1, 2}), false, Bytes({5, 0xFF})},
        {"NMETHODS 0", Bytes({5, 0}), false, ""},
        {"VER 4", Bytes({4, 1, 0}) + ipv4, false, ""},
        {"request VER 4", Bytes({5, 1, 0, 4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), false, Bytes({5, 0})},
        {"domain 20", Bytes({5, 1, 0}) + Request(1, 3, Bytes({20}) + name20), true, granted00},
        {"domain 128", Bytes({5, 1, 0}) + Request(1, 3, Bytes({128}) + name128), true, granted00},
        {"domain 0", Bytes({5, 1, 0}) + Request(1, 3, Bytes({0})), false, Bytes({5, 0})},
        {"domain 129", Bytes({5, 1, 0}) + Request(1, 3, Bytes({129}) + std::string(129, 'x')), false, Bytes({5, 0})},
        {"domain 200", Bytes({5, 1, 0}) + Request(1, 3, Bytes({200}) + std::string(200, 'x')), false, Bytes({5, 0})},
        {"domain 255", Bytes({5, 1, 0}) + Request(1, 3, Bytes({255}) + std::string(255, 'x')), false, Bytes({5, 0})},
        {"IPv6", Bytes({5, 1, 0}) + Request(1, 4, std::string(16, '\x07')), true, granted00},
    };
    // Commands 2 and 3 are answered with REP 7, the SOCKS5 code for a command that is not
    // supported.
    for (int cmd : {2, 3})
        rows.push_back({"CMD " + std::to_string(cmd), Bytes({5, 1, 0}) + Request(cmd, 1, Bytes({1, 2, 3, 4})), false,
                        Bytes({5, 0, 5, 7, 0, 1}) + kZeros6});
    // ATYP 0, 2 and 5 are answered with REP 8, the SOCKS5 code for an address type that is not
    // supported.
    for (int atyp : {0, 2, 5})
        rows.push_back({"ATYP " + std::to_string(atyp), Bytes({5, 1, 0}) + Request(1, atyp, Bytes({1, 2, 3, 4})), false,
                        Bytes({5, 0, 5, 8, 0, 1}) + kZeros6});
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = Handshake(r.client);
        EXPECT_EQ(r.bOk, res.pLink != nullptr);
        EXPECT_EQ(r.reply, res.reply);
        if (!res.pLink)
            continue;
        char host[CLinkTCPSocks5Server::kHostLen];
        WORD port = 0;
        EXPECT_EQ(1, res.pLink->GetRequestHost(host, &port));
        // The port comes back in network order, hence the ntohs.
        EXPECT_EQ(80, ntohs(port));
        EXPECT_EQ(CLinkTCPSocks5Server::kServerCommand, res.pLink->GetCommand());
        if (r.name == "domain 20") {
            EXPECT_EQ(name20, std::string(host));
        } else if (r.name == "domain 128") {
            EXPECT_EQ(name128, std::string(host));
        } else if (r.name == "IPv6") {
            // An IPv6 host is returned as its 16 raw bytes, not as text.
            EXPECT_EQ(std::string(16, '\x07'), std::string(host, 16));
        } else {
            EXPECT_STREQ("1.2.3.4", host);
        }
        Link_DestroyLink(res.pLink);
    }
}

TEST_F(Socks5Server, CutMessagesAndSilentClientsFailWithinTheTimeOut) {
    // The full hello is 3 + 4 + 1 + 4 + 2 = 14 bytes. Every shorter prefix must fail.
    const std::string full = Bytes({5, 1, 0}) + Request(1, 3, Bytes({4}) + "name");
    for (size_t cut = 0; cut < full.size(); cut++) {
        for (bool bHalfClose : {true, false}) {
            if (!bHalfClose && cut % 4)
                continue;  // a silent client at a few places is enough
            SCOPED_TRACE(std::to_string(cut) + (bHalfClose ? " closed" : " silent"));
            const auto start = std::chrono::steady_clock::now();
            Result res = Handshake(full.substr(0, cut), bHalfClose);
            EXPECT_EQ(nullptr, res.pLink);
            // A half-closed client ends with the peer-closed error and a silent one with the
            // receive time-out. With 200 ms per read, both end well inside 1.5 s.
            EXPECT_EQ(bHalfClose ? MORVA_ERR_PEER_CLOSED : MORVA_ERR_RECV_TIMEOUT, LastError());
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        }
    }
}

TEST_F(Socks5Server, OnlyAcceptedSocketsAndThePushLink) {
    // The parameters describe a connection to make, not an accepted socket, so the server link
    // type is refused.
    LINK_CREATE_PARAM p = linktest::MakeParam("127.0.0.1", m_listener.Port(), LINK_TYPE_SOCKS5_SERVER);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&p, 0, nullptr));
    EXPECT_EQ(MORVA_ERR_PARAM, LastError());

    auto [client, accepted] = linktest::AcceptedPair(m_listener);
    const std::string hello = Bytes({5, 1, 0}) + Request(1, 3, Bytes({9}) + "localhost", 8443);
    send(client, hello.data(), hello.size(), MSG_NOSIGNAL);
    CLongLinkPrivate longLink;
    // The push link does the same server handshake on the accepted socket and gives the requested
    // name and port.
    ASSERT_EQ(1, longLink.CreateSocks5PushLink(accepted));
    char host[CLinkTCPSocks5Server::kHostLen];
    WORD port = 0;
    ASSERT_EQ(1, longLink.GetProxyLinkDstAddr(host, &port));
    EXPECT_STREQ("localhost", host);
    EXPECT_EQ(8443, ntohs(port));
    longLink.Stop();
    close(client);
}

// A link that cannot start on an adopted socket leaves it to the caller, open and as it was;
// the caller's close is then the only one.
TEST_F(Socks5Server, FailedAdoptionLeavesTheSocketWithTheCaller) {
    struct Row {
        const char *pName;
        int32_t enumLinkType;
        int32_t dwServerMode;
        std::string client;  // sent before the start
        bool bReset;         // the client leaves with a reset first
    } rows[] = {
        {"peer reset before the start", LINK_TYPE_SOCKS5_SERVER, 1, "", true},
        {"server mode 2", LINK_TYPE_SOCKS5_SERVER, 2, "", false},
        {"request VER 4", LINK_TYPE_SOCKS5_SERVER, 1, Bytes({5, 1, 0, 4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), false},
        {"only method 0x02", LINK_TYPE_SOCKS5_SERVER, 1, Bytes({5, 1, 2}), false},
        {"silent client", LINK_TYPE_SOCKS5_SERVER, 1, "", false},
        {"TLS server without a certificate", LINK_TYPE_SSL, 1, "", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.pName);
        auto [client, accepted] = linktest::AcceptedPair(m_listener);
        ASSERT_GE(accepted, 0);
        send(client, r.client.data(), r.client.size(), MSG_NOSIGNAL);
        if (r.bReset) {
            // Linger on with a zero time makes the close send a reset. The poll then waits until
            // the accepted socket reports the error.
            const linger l{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            close(client);
            client = -1;
            pollfd pfd{accepted, POLLIN, 0};
            ASSERT_EQ(1, poll(&pfd, 1, 5000));
            ASSERT_TRUE(pfd.revents & POLLERR);
        }
        // The flags are recorded before the attempt so any change the failed start leaves behind
        // shows up.
        const int iFlags = fcntl(accepted, F_GETFL);
        LINK_CREATE_PARAM p;
        std::memset(&p, 0, sizeof(p));
        p.enumLinkType = r.enumLinkType;
        p.dwServerMode = r.dwServerMode;
        p.iSocket = accepted;
        p.dwRecvTimeout = 200;
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&p, 0, nullptr));
        EXPECT_EQ(iFlags, fcntl(accepted, F_GETFL));
        linger l{};
        socklen_t n = sizeof(l);
        // Linger must be off, as the accept left it.
        EXPECT_EQ(0, getsockopt(accepted, SOL_SOCKET, SO_LINGER, &l, &n));
        EXPECT_EQ(0, l.l_onoff);
        // A successful close proves the descriptor was still open, because a second close of a
        // closed descriptor fails.
        EXPECT_EQ(0, close(accepted));
        if (client >= 0)
            close(client);
    }
}

// A relay of the test behind the server link: one connection, handshake, connect to the
// requested host, then bytes both ways until one side ends.
class Relay {
public:
    explicit Relay(Listener &listener) {
        // The listener is captured by reference, so it must outlive the Relay, whose destructor
        // joins the thread.
        m_thread = std::thread([&listener] {
            int accepted = listener.Accept(10000);
            LINK_CREATE_PARAM p;
            std::memset(&p, 0, sizeof(p));
            p.enumLinkType = LINK_TYPE_SOCKS5_SERVER;
            p.dwServerMode = 1;
            p.iSocket = accepted;
            CLinkBase *pLink = Link_CreateLinkEx(&p, 0, nullptr);
            if (!pLink)
                return;
            char host[CLinkTCPSocks5Server::kHostLen];
            WORD port = 0;
            pLink->GetRequestHost(host, &port);
            // Only numeric IPv4 text is connected, so the name "localhost" is mapped to 127.0.0.1.
            const std::string target = std::string(host) == "localhost" ? "127.0.0.1" : host;
            int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // The port from GetRequestHost is already in network order and is stored as it is.
            a.sin_port = port;
            inet_pton(AF_INET, target.c_str(), &a.sin_addr);
            if (connect(t, (sockaddr *)&a, sizeof(a)) == 0)
                Pump(pLink->GetSocket(), t);
            close(t);
            Link_DestroyLink(pLink);
        });
    }
    ~Relay() { m_thread.join(); }

private:
    // An end of stream on one side is passed on as a half close; done when both sides ended.
    static void Pump(int a, int b) {
        fcntl(a, F_SETFL, fcntl(a, F_GETFL) & ~O_NONBLOCK);  // the link left it non-blocking
        char buf[16384];
        bool open[2] = {true, true};
        while (open[0] || open[1]) {
            // An fd of -1 makes poll skip a side that has already ended.
            pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
            // A 10 s lull or a poll error ends the relay.
            if (poll(p, 2, 10000) <= 0)
                return;
            for (int i = 0; i < 2; i++) {
                if (!p[i].revents)
                    continue;
                // Data read on one side is sent to the other.
                const int to = i ? a : b;
                ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
                // A receive error or a short send ends the relay.
                if (n < 0 || (n > 0 && send(to, buf, (size_t)n, MSG_NOSIGNAL) != n))
                    return;
                // The first end of stream on a side closes its open flag and passes a half close
                // to the other side.
                if (n == 0) {
                    open[i] = false;
                    shutdown(to, SHUT_WR);
                }
            }
        }
    }
    std::thread m_thread;
};

// A client that half-closes after the handshake and reads slowly gets all that the target sent
// through the relay, then the end of stream: the server link's close lets its queue drain.
TEST_F(Socks5Server, HalfClosingSlowReaderGetsEveryByteThroughTheRelay) {
    std::string body(256 * 1024, '\0');
    // Fills 256 KiB with letters. The i / 251 term shifts the pattern so it does not repeat every
    // 26 bytes; for example, byte 0 is 'a' and byte 1 is 'h'.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)('a' + (i * 7 + i / 251) % 26);
    Listener target;
    // The target sends the whole body and closes at once, before the slow client has read much.
    std::thread server([&] {
        int fd = target.Accept(10000);
        send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        close(fd);
    });
    Relay relay(m_listener);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)m_listener.Port());
    ASSERT_EQ(0, connect(client, (sockaddr *)&a, sizeof(a)));
    const std::string hello = Bytes({5, 1, 0}) + Request(1, 1, Bytes({127, 0, 0, 1}), target.Port());
    ASSERT_EQ((ssize_t)hello.size(), send(client, hello.data(), hello.size(), MSG_NOSIGNAL));
    // A reply of 5 0 for method none and then REP 0 with a zero IPv4 address means the relay
    // connected.
    EXPECT_EQ(Bytes({5, 0, 5, 0, 0, 1}) + kZeros6, ReadExactly(client, 12, 5000));
    // After its request, the client half-closes and reads in 4 KiB steps with a 2 ms pause between
    // them.
    shutdown(client, SHUT_WR);
    std::string got;
    // iEnd stays ETIMEDOUT if a poll times out. It becomes 0 on a clean end of stream and errno on
    // a receive error.
    int iEnd = ETIMEDOUT;
    char buf[4096];
    for (pollfd p{client, POLLIN, 0}; poll(&p, 1, 10000) == 1;) {
        const ssize_t n = recv(client, buf, sizeof(buf), 0);
        if (n <= 0) {
            iEnd = n == 0 ? 0 : errno;
            break;
        }
        got.append(buf, (size_t)n);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(client);
    server.join();
    EXPECT_EQ(0, iEnd) << strerror(iEnd);
    EXPECT_EQ(body.size(), got.size());
    EXPECT_TRUE(got == body);
}

class Socks5RealPeers : public Socks5Server {
protected:
    void SetUp() override {
        Socks5Server::SetUp();
        // The served file's text is what curl and ncat must print.
        std::ofstream(m_dir + "/file.txt") << "body through the proxy\n";
        m_http = std::make_unique<linktest::Process>(std::vector<std::string>{
            linktest::Python(), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", m_dir});
        const std::string line = m_http->ReadLine(10000);
        // The server's first line names its port after " port ". Adding 6 skips that word and its
        // spaces.
        const size_t at = line.find(" port ");
        ASSERT_NE(std::string::npos, at) << line;
        m_httpPort = std::stoi(line.substr(at + 6));
    }
    void TearDown() override {
        // The server process is stopped before the base fixture tears down.
        m_http.reset();
        Socks5Server::TearDown();
    }
    std::string Run(const std::string &command) {
        std::string out;
        // Stderr is merged into the output so curl's error text can be matched.
        FILE *f = popen((command + " 2>&1").c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        pclose(f);
        return out;
    }
    std::string Url(const char *pHost) { return std::string("http://") + pHost + ":" + std::to_string(m_httpPort) + "/file.txt"; }

    // m_scratch is declared before m_dir, so its path exists when m_dir is initialized from it.
    const testsupport::ScratchDir m_scratch;
    const std::string m_dir = m_scratch.Path();
    std::unique_ptr<linktest::Process> m_http;
    int m_httpPort = 0;
};

TEST_F(Socks5RealPeers, CurlThroughTheServerLink) {
    // With --socks5 curl resolves localhost itself and sends an IPv4 address. With
    // --socks5-hostname it sends the name, which the relay maps to 127.0.0.1.
    for (const char *pMode : {"--socks5", "--socks5-hostname"}) {
        SCOPED_TRACE(pMode);
        Relay relay(m_listener);
        const std::string out = Run(std::string("curl -s -S --max-time 10 ") + pMode + " 127.0.0.1:" +
                                    std::to_string(m_listener.Port()) + " " + Url("localhost"));
        EXPECT_EQ("body through the proxy\n", out);
    }
    // The reply 0x01 a private-method peer gets is a failure to a standard client (curl 7.88
    // names only the code).
    Peer proxy({"--rep", "1"}, "", "socks5_proxy.py");
    const std::string out =
        Run("curl -s -S --max-time 10 --socks5 127.0.0.1:" + std::to_string(proxy.Port()) + " " + Url("127.0.0.1"));
    // Exit code 97 with reply code 1 shows that curl treats REP 1 as a failure.
    EXPECT_NE(std::string::npos, out.find("curl: (97) Can't complete SOCKS5 connection to 127.0.0.1. (1)")) << out;
}

TEST_F(Socks5RealPeers, NcatThroughTheServerLink) {
    if (system("command -v ncat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ncat is not installed (scripts/packages.txt)";
    Relay relay(m_listener);
    // A bare HTTP/1.0 request is piped through ncat, and the file's text is looked for in the
    // response.
    const std::string out = Run("printf 'GET /file.txt HTTP/1.0\\r\\n\\r\\n' | ncat --proxy-type socks5 --proxy 127.0.0.1:" +
                                std::to_string(m_listener.Port()) + " 127.0.0.1 " + std::to_string(m_httpPort));
    EXPECT_NE(std::string::npos, out.find("body through the proxy")) << out;
}

TEST_F(Socks5RealPeers, DanteRefusesThePrivateMethod) {
    const char *danted = "/usr/sbin/danted";  // not on a user's PATH
    if (access(danted, X_OK) != 0)
        GTEST_SKIP() << "dante-server is not installed (scripts/packages.txt)";
    // The probe's port is free. Closing its descriptor releases it for danted to bind.
    Listener probe;  // a free port for danted
    const int iPort = probe.Port();
    close(probe.Fd());
    const std::string conf = m_dir + "/danted.conf";
    // Its privileged and unprivileged parts run as the test's own user, which it may be whoever that
    // is; its pid file goes into the test's folder, not /run.
    const passwd *self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    // The config allows only method none for clients and SOCKS requests from loopback.
    std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << iPort
                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: "
                        << self->pw_name << "\nuser.unprivileged: " << self->pw_name
                        << "\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    linktest::Process dante({danted, "-f", conf, "-N", "1", "-p", m_dir + "/danted.pid"});
    // Waits until danted accepts TCP connections on its port, so the link below does not race its
    // start.
    ASSERT_TRUE(WaitFor(
        [&] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)iPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = connect(s, (sockaddr *)&a, sizeof(a)) == 0;
            close(s);
            return ok;
        },
        10000));
    SetProxy(6, "127.0.0.1", iPort);
    LINK_CREATE_PARAM p = linktest::MakeParam("127.0.0.1", m_httpPort, LINK_TYPE_SOCKS5);
    p.byProxyID = 6;
    servicetest::LogCapture log;
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&p, 0, nullptr));
    // The link offers only the private method 0x80, and danted answers with VER 5 and method 255,
    // so no link is made.
    EXPECT_EQ(1u, log.Matching("method refused, VER[5], METHOD[255]").size());
}

}  // namespace
