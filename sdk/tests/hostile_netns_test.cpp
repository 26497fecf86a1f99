// Hostile datagrams from the peer namespace to every socket a service reads (the group on ports
// 37020 and 35090, which 37020 relays on, and the subnet socket): no crash, no report of a text
// that is no answer, fields cut to their width, valid answers sent after them still reported, a
// datagram longer than the receive buffer neither reported nor relayed, not even in a burst, and
// a stream of empty datagrams stalling no reader.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_listener.h"
#include "sdk_netns_util.h"
#include "zeva_lib.h"

using namespace sdktest;

namespace {

int64_t MonotonicNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

struct Seen {
    std::mutex lock;
    std::vector<ZEVA_DEVICE_INFO> devices;
    std::vector<ZEVA_SUBNET_DEVICE_INFO> subnets;
    // When each report came (CLOCK_MONOTONIC in ns, as steady_clock reads it).
    std::vector<int64_t> deviceTimes, subnetTimes;

    static void Device(ZEVA_DEVICE_INFO *dev, void *user) {
        Seen *self = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->devices.push_back(*dev);
        self->deviceTimes.push_back(MonotonicNs());
    }
    static void Subnet(ZEVA_SUBNET_DEVICE_INFO *dev, void *user) {
        Seen *self = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->subnets.push_back(*dev);
        self->subnetTimes.push_back(MonotonicNs());
    }
    // Reports of devices whose MAC begins with the prefix.
    int Count(const std::string &prefix) {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const ZEVA_DEVICE_INFO &d : devices)
            n += std::string(d.szMAC, strnlen(d.szMAC, sizeof d.szMAC)).rfind(prefix, 0) == 0;
        return n;
    }
    bool SubnetSeen(const std::string &serial) {
        std::lock_guard<std::mutex> guard(lock);
        for (const ZEVA_SUBNET_DEVICE_INFO &d : subnets)
            if (std::string(d.szSerialNOEx, strnlen(d.szSerialNOEx, sizeof d.szSerialNOEx)) == serial)
                return true;
        return false;
    }
};

// The SDK started in the host namespace without periodic inquiries, its log in a scratch folder,
// and a listener on the local relay group. The stop writes the log out.
class HostileDatagrams : public HostPeerTest {
protected:
    void SetUp() override {
        HostPeerTest::SetUp();
        if (!LabReady())
            return;
        ASSERT_EQ(1, zeva.ZEVA_SetLogToFile(3, logs.Path().c_str(), 0));
        relay = RelayListener();
        zeva.ZEVA_SetAutoRequestInterval(0);
        ASSERT_EQ(1, zeva.ZEVA_Start_V60(nullptr, Seen::Device, Seen::Subnet, &seen));
    }
    void TearDown() override {
        zeva.ZEVA_Stop();
        if (relay >= 0)
            close(relay);
    }
    // One subnet inquiry shows the peer where the subnet socket is.
    void InquireThePeer() {
        ZEVA_SUBNET_INFO range{};
        std::string(kPeerAddr).copy(range.szStartSubnetIP, sizeof range.szStartSubnetIP);
        std::string(kPeerAddr).copy(range.szEndSubnetIP, sizeof range.szEndSubnetIP);
        ASSERT_EQ(1, zeva.ZEVA_InquirySpecificSubnet(&range));
    }
    // Stops the SDK and reads its log for the line of a failed receive.
    bool SelectFailedLogged() {
        zeva.ZEVA_Stop();
        return zeva::test::Run({"grep", "-rqF", "RecvData] Select failed", logs.Path()}).status == 0;
    }

    Seen seen;
    ZevaLib zeva;
    ScratchDir logs;
    int relay = -1;
};

std::string Hello(const std::string &inner) { return "<Probe><Types>hello</Types>" + inner + "</Probe>"; }

// Longer than the receive buffer (10239 bytes), though its first 10239 bytes hold the whole text:
// only a datagram taken cut could be reported or relayed.
std::string Oversized(const std::string &text) { return text + std::string(11000 - text.size(), ' '); }

std::string Repeat(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST_F(HostileDatagrams, NoCrashNoFalseReportAndValidAnswersAfterThem) {
    const struct {
        const char *why;
        std::string text;
        int reports;  // of the MAC prefix "bad-" or the row's own
        const char *mac;
    } rows[] = {
        {"not XML", "not xml at all <<<>>> <MAC>bad-00</MAC>", 0, "bad-00"},
        {"wrong root", "<Other><Types>hello</Types><MAC>bad-01</MAC></Other>", 0, "bad-01"},
        {"no Types", "<Probe><MAC>bad-02</MAC></Probe>", 0, "bad-02"},
        {"empty Types", "<Probe><Types></Types><MAC>bad-03</MAC></Probe>", 0, "bad-03"},
        {"64 KiB, longer than the receive buffer", Hello(std::string(65000, 'x') + "<MAC>bad-04</MAC>"), 0, "bad-04"},
        {"11000 bytes, an answer and blanks", Oversized(Hello("<MAC>bad-11</MAC>")), 0, "bad-11"},
        {"deep nesting", Hello(Repeat("<a>", 3000) + "<MAC>bad-05</MAC>"), 0, "bad-05"},
        {"nesting behind broken UTF-8", Hello(Repeat("<a>\xF0</a>", 1000) + "<MAC>bad-06</MAC>"), 0, "bad-06"},
        {"zero byte in the type", "<Probe><Types>hel" + std::string(1, '\0') + "lo</Types><MAC>bad-07</MAC></Probe>",
         0, "bad-07"},
        {"invalid UTF-8 in the type", "<Probe><Types>hello\xff</Types><MAC>bad-08</MAC></Probe>", 0, "bad-08"},
        {"MAC of 200 characters", Hello("<MAC>wide-" + std::string(195, 'M') + "</MAC>"), 1, "wide-"},
        {"invalid UTF-8 in a field", Hello("<MAC>utf8-\xff\xfe\xc3x</MAC><DeviceSN>\xf4\x90zz</DeviceSN>"), 1, "utf8-"},
        {"a broken UTF-8 sequence that swallows the close tag", Hello("<MAC>bad-10\xc3</MAC>"), 0, "bad-10"},
        {"10 KB Base64 version", Hello("<MAC>b64-0</MAC><SoftwareVersion>V1</SoftwareVersion><SoftwareVersionEncrypt>" +
                                       std::string(10000, 'Q') + "</SoftwareVersionEncrypt>"),
         1, "b64-0"},
        {"subnet answer with fields over their width",
         "<Probe><Types>inquiry_v32</Types><DeviceSN>" + std::string(300, 'S') + "</DeviceSN><IPv4Address>" +
             std::string(40, '9') + "</IPv4Address><DeviceType>99999999999999</DeviceType></Probe>",
         0, "bad-09"},
    };
    ScratchDir dir;
    ASSERT_EQ(0, mkdir((dir / "payloads").c_str(), 0700));
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        WriteFile(dir / ("payloads/" + std::to_string(100 + i)), rows[i].text);
    WriteFile(dir / "hello", Hello("<MAC>good-1</MAC><DeviceSN>GOOD</DeviceSN>"));
    WriteFile(dir / "subnet", "<Probe><Types>inquiry_v32</Types><DeviceSN>GOOD-SUBNET</DeviceSN></Probe>");

    StartPeer(lab, peer, "hostile " + ShellQuote(dir.Path()) + " " + kPeerAddr);
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir / "ready"); }, 30000));
    InquireThePeer();
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir / "done"); }, 30000));
    ASSERT_TRUE(WaitFor([&] { return seen.Count("good-1") == 1 && seen.SubnetSeen("GOOD-SUBNET"); }, 30000))
        << "valid answers after the hostile ones";

    for (const auto &row : rows)
        EXPECT_EQ(row.reports, seen.Count(row.mac)) << row.why;
    // The 37020 copies go on to the relay group in order, each whole; one that did not fit the
    // receive buffer is not passed on at all.
    std::vector<std::string> fitting;
    for (const auto &row : rows)
        if (row.text.size() <= 10239)
            fitting.push_back(row.text);
    fitting.push_back(ReadFile(dir / "hello"));
    std::vector<std::string> relayed(fitting.size());
    for (std::string &r : relayed)
        ASSERT_TRUE(NextRelay(relay, 5000, &r)) << relayed.size() << " relays expected";
    EXPECT_TRUE(fitting == relayed) << "the relays differ from the datagrams that fit";
    std::lock_guard<std::mutex> guard(seen.lock);
    for (const ZEVA_DEVICE_INFO &d : seen.devices) {
        std::string mac(d.szMAC, strnlen(d.szMAC, sizeof d.szMAC));
        if (mac.rfind("wide-", 0) == 0) {
            EXPECT_EQ("wide-" + std::string(sizeof d.szMAC - 5, 'M'), mac) << "cut to its field";
        }
    }
}

// A thousand datagrams longer than the receive buffer, with 50 answers among them, in a burst
// that a stalled reader's socket could not hold: every answer is reported and relayed, none of
// the long ones. A long one is no failed receive either, which would pause the reader and log.
TEST_F(HostileDatagrams, OversizedBurstLosesNoAnswer) {
    ASSERT_EQ(0, lab.RunIn(peer, {"python3", PROBE_PEER_PY, "oversized", kPeerAddr}).status);

    const int answers = 50;
    EXPECT_TRUE(WaitFor([&] { return seen.Count("ok-") == answers; }, 30000)) << seen.Count("ok-") << " answers";
    EXPECT_EQ(0, seen.Count("over-"));
    int relayedAnswers = 0, relayedOversized = 0;
    for (std::string r; relayedAnswers < answers && NextRelay(relay, 5000, &r);) {
        relayedAnswers += r.find("<MAC>ok-") != std::string::npos;
        relayedOversized += r.find("<MAC>over-") != std::string::npos;
    }
    EXPECT_EQ(answers, relayedAnswers);
    EXPECT_EQ(0, relayedOversized);
    EXPECT_FALSE(SelectFailedLogged());
}

// The delays from send to report, sorted, of the reports whose serial number is the time the peer
// sent them; ms.
template <typename Info>
std::vector<double> SendDelays(const std::vector<Info> &reports, const std::vector<int64_t> &times) {
    std::vector<double> delays;
    for (size_t i = 0; i < reports.size(); ++i) {
        std::string serial(reports[i].szSerialNOEx, strnlen(reports[i].szSerialNOEx, sizeof reports[i].szSerialNOEx));
        if (!serial.empty() && serial.find_first_not_of("0123456789") == std::string::npos)
            delays.push_back(double(times[i] - std::stoll(serial)) / 1e6);
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

double Median(const std::vector<double> &sorted) { return sorted.empty() ? 0 : sorted[sorted.size() / 2]; }

// Empty datagrams at 500 a second for 2 s to 37020 and to the subnet socket, each 20th followed at
// once by an answer: an empty one is dropped at once, without the pause and the line of a failed
// receive, and the queue behind it is taken in the same pass, so the readers keep pace and half
// the answers are reported within milliseconds (the subnet thread waits 10 ms before each pass).
// A reader that paused for each (100 ms on the group sockets, 10 ms on the subnet socket), or
// took one empty datagram a pass, would fall behind by hundreds of milliseconds. None is lost.
TEST_F(HostileDatagrams, EmptyDatagramStreamStallsNoReader) {
    ScratchDir dir;
    const int answers = 50, every = 20;
    StartPeer(lab, peer,
              "empty " + ShellQuote(dir.Path()) + " " + kPeerAddr + " 500 " + std::to_string(answers * every) + " " +
                  std::to_string(every));
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir / "ready"); }, 30000));
    InquireThePeer();
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir / "done"); }, 60000));

    std::vector<double> group, subnet;
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(seen.lock);
        group = SendDelays(seen.devices, seen.deviceTimes);
        subnet = SendDelays(seen.subnets, seen.subnetTimes);
        return group.size() == answers && subnet.size() == answers;
    })) << group.size() << " group and " << subnet.size() << " subnet answers of " << answers << " each";
    EXPECT_LT(Median(group), 50) << "ms from send to report on 37020, median";
    EXPECT_LT(Median(subnet), 50) << "ms from send to report on the subnet socket, median";
    int relayed = 0, relayedEmpty = 0;
    for (std::string r; relayed < answers && NextRelay(relay, 5000, &r);) {
        relayed += r.find("<MAC>ok-") != std::string::npos;
        relayedEmpty += r.empty();
    }
    EXPECT_EQ(answers, relayed);
    EXPECT_EQ(0, relayedEmpty);
    EXPECT_FALSE(SelectFailedLogged());
}

}  // namespace
