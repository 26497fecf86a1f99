// The adapter list against the kernel's own view (ip -j, read with jq) on interfaces made by the
// test inside network namespaces; name resolution on local names only.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/adapter_backend.h"
#include "internal/default_family.h"
#include "netns/netns_lab.h"
#include "netns/tun_reader.h"
#include "support/scratch_dir.h"
#include "yar/yar_adapter.h"
#include "yar/yar_debug.h"
#include "yar/yar_error.h"

namespace {

// One adapter as "ip -j addr" shows it.
struct IpView {
    // Filled from one line of KernelView's output: the seven '|'-separated columns land in these
    // fields in declaration order, with the two address columns split on ',' into ipv4 and ipv6;
    // the ipv6 entries carry no prefix length.
    unsigned index;
    std::string name, mac, linkType;
    bool linked;  // no "NO-CARRIER": the link is there
    std::vector<std::string> ipv4;  // "address/prefix"
    std::vector<std::string> ipv6;
};

// Splits on every separator and keeps empty fields: "a||b" gives three parts, "a|b|" gives three
// with an empty last one, and an empty string gives none.
std::vector<std::string> Split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // std::getline stops at a final separator without producing the empty field after it, so it is
    // added here; without it a line whose IPv6 column is empty would have six fields and be
    // dropped.
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

// The interfaces that are up, loopback excluded, as the kernel lists them.
std::vector<IpView> KernelView(const std::string &ns) {
    // Prints one line per interface that is up and not loopback, as
    // index|name|mac|link_type|linked|IPv4 list|IPv6 list; '.address // ""' gives an empty MAC
    // column to a device without one, and linked prints true when the flags hold no NO-CARRIER.
    const char *query = R"jq(.[] | select(.ifname != "lo" and (.flags | index("UP")))
        | "\(.ifindex)|\(.ifname)|\(.address // "")|\(.link_type)|"
          + "\((.flags | index("NO-CARRIER")) == null)|"
          + ([.addr_info[] | select(.family == "inet") | "\(.local)/\(.prefixlen)"] | join(","))
          + "|" + ([.addr_info[] | select(.family == "inet6") | .local] | join(",")))jq";
    // The filter goes inside single quotes, so it must hold none itself; 'ip -n' names the
    // namespace, so this works whether or not the caller has entered it.
    zeva::test::CmdResult r = zeva::test::Sh("ip -n " + ns + " -j addr show | jq -r '" + query + "'");
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void; a failed command leaves the view empty, and the comparisons that follow fail
    // instead.
    EXPECT_EQ(0, r.status) << r.out;
    std::vector<IpView> view;
    // The output ends with a newline, so Split yields a last empty line; it has one field and is
    // skipped by the size check.
    for (const std::string &line : Split(r.out, '\n')) {
        std::vector<std::string> f = Split(line, '|');
        if (f.size() != 7)
            continue;
        // linked is true only for jq's literal text "true".
        IpView v{unsigned(std::stoul(f[0])), f[1], f[2], f[3], f[4] == "true", {}, {}};
        for (const auto &a : Split(f[5], ','))
            if (!a.empty())
                v.ipv4.push_back(a);
        for (const auto &a : Split(f[6], ','))
            if (!a.empty())
                v.ipv6.push_back(a);
        view.push_back(v);
    }
    return view;
}

// Formats macLen bytes as lowercase hex joined by ':', the form ip prints: bytes 02 aa bb cc dd ee
// give "02:aa:bb:cc:dd:ee"; macLen 0 gives "", matching the empty MAC column of a tun device.
std::string MacText(const YAR_ADAPTER_INFO_T *a) {
    std::string text;
    char byte[4];
    for (uint32_t i = 0; i < a->macLen; ++i) {
        // byte holds at most ":xx" and the terminator, hence four chars.
        std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", a->mac[i]);
        text += byte;
    }
    return text;
}

int PrefixLength(const char *mask) {
    in_addr m{};
    inet_pton(AF_INET, mask, &m);
    return __builtin_popcount(m.s_addr);
}

// Maps ip's link_type to the type the adapter list should report: "ether" to Ethernet, "none" (the
// tun device here) to tunnel, anything else to other.
uint32_t ExpectedType(const std::string &linkType) {
    if (linkType == "ether")
        return YAR_IF_TYPE_ETHERNET;
    if (linkType == "none")
        return YAR_IF_TYPE_TUNNEL;
    return YAR_IF_TYPE_OTHER;
}

// Frees the list on every way out of a test, an ASSERT's early return included.
struct AdapterList {
    YAR_ADAPTER_INFO_T *head = nullptr;
    ~AdapterList() { YAR_FreeAdapterInfo(head); }
};

// Compares the adapter list with KernelView entry by entry, by position, so the list must come in
// the kernel's order and hold exactly the up, non-loopback interfaces.
void ExpectMatchesKernel(const std::string &ns) {
    std::vector<IpView> kernel = KernelView(ns);
    AdapterList list;
    // A fatal failure here returns from this helper only; the calling test goes on with its own
    // checks.
    ASSERT_EQ(0, YAR_GetAdapterInfo(&list.head));
    size_t i = 0;
    // i counts adapters as they are walked, so an adapter beyond the kernel's count fails the
    // ASSERT before kernel[i] is read.
    for (const YAR_ADAPTER_INFO_T *a = list.head; a; a = a->next, ++i) {
        ASSERT_LT(i, kernel.size()) << "extra adapter " << a->name;
        const IpView &k = kernel[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.index, a->index);
        EXPECT_EQ(k.name, a->name);
        // The description repeats the name, and DHCP is reported off for every adapter.
        EXPECT_EQ(k.name, a->description);
        EXPECT_EQ(k.mac, MacText(a));
        EXPECT_EQ(ExpectedType(k.linkType), a->type);
        EXPECT_EQ(0u, a->dhcpEnabled);

        std::vector<std::string> v4;
        for (const YAR_ADDR_NODE_T *n = a->ipv4; n; n = n->next)
            v4.push_back(std::string(n->u.text.address) + "/" + std::to_string(PrefixLength(n->u.text.mask)));
        // Without a link an adapter's addresses do not count: it reports "0.0.0.0".
        EXPECT_EQ(k.ipv4.empty() || !k.linked ? std::vector<std::string>{"0.0.0.0/0"} : k.ipv4, v4);

        std::vector<std::string> v6;
        // IPv6 nodes are compared as inet_ntop text, without prefix, in the kernel's order.
        for (const YAR_ADDR_NODE_T *n = a->ipv6; n; n = n->next) {
            char text[64];
            v6.push_back(inet_ntop(AF_INET6, n->u.ip6, text, sizeof text));
            // Only the first 16 bytes of u.ip6 are the address; every byte from 16 to 31 must stay
            // zero.
            for (int b = 16; b < 32; ++b)
                EXPECT_EQ(0, n->u.ip6[b]);
        }
        EXPECT_EQ(k.ipv6, v6);
        // No IPv6 address means a null list, not an empty node.
        EXPECT_EQ(k.ipv6.empty(), a->ipv6 == nullptr);
        ASSERT_NE(nullptr, a->dhcpServers);
        EXPECT_STREQ("0.0.0.0", a->dhcpServers->u.text.address);
    }
    // Catches the opposite mismatch: kernel interfaces the list left out.
    EXPECT_EQ(kernel.size(), i);
}

// The first adapter whose name matches exactly, or null.
const YAR_ADAPTER_INFO_T *Find(const YAR_ADAPTER_INFO_T *head, const char *name) {
    for (; head; head = head->next)
        if (std::strcmp(head->name, name) == 0)
            return head;
    return nullptr;
}

// Linux without the dummy driver: an empty bridge is the same kind of address holder.
void AddDummy(zeva::test::NetnsLab &lab, const std::string &ns, const std::string &name) {
    // Creating a dummy fails where the driver is absent, and the bridge then stands in.
    if (zeva::test::Sh("ip -n " + ns + " link add " + name + " type dummy").status != 0)
        lab.Ip(ns, "link add " + name + " type bridge");
}

TEST(Adapters, MatchTheKernelsView) {
    ZEVA_NETNS_LAB(lab);
    // peer only holds the far ends of the veth pairs, so that ta0 gets a link.
    std::string ns = lab.Add("adp"), peer = lab.Add("adpeer");
    // Two IPv4 addresses, one under an alias label, IPv6, a default gateway.
    lab.Veth(ns, "ta0", "10.71.0.1/24", peer, "pa0", "10.71.0.9/24");
    lab.AddAddr(ns, "ta0", "10.71.0.2/24");
    // The label only renames the address in ip's output; it stays in ta0's addr_info, so
    // ExpectMatchesKernel expects all three IPv4 addresses on ta0.
    lab.Ip(ns, "addr add 10.71.0.3/24 dev ta0 label ta0:1");
    lab.AddAddr(ns, "ta0", "fd71::1/64");
    // The gateway that the list must report as ta0's single gateway node.
    lab.Ip(ns, "route add default via 10.71.0.254 dev ta0");
    // No IPv4 address at all.
    AddDummy(lab, ns, "tb0");
    lab.Up(ns, "tb0", "fd72::1/64");
    // No MAC: a tunnel device, given a link below by a reader.
    lab.Ip(ns, "tuntap add tt0 mode tun");
    lab.Up(ns, "tt0", "10.74.0.1/24");
    // One that goes down.
    AddDummy(lab, ns, "tc0");
    lab.Up(ns, "tc0", "10.73.0.1/24");

    // The runtime reads the adapters of the namespace it runs in, so ns is entered before any YAR
    // call and stays entered to the test's end.
    zeva::test::EnterNetns in(ns);
    ZEVA_REQUIRE_NETNS();
    zeva::test::TunReader reader("tt0");
    ExpectMatchesKernel(ns);
    {
        AdapterList list;
        ASSERT_EQ(0, YAR_GetAdapterInfo(&list.head));
        const YAR_ADAPTER_INFO_T *ta0 = Find(list.head, "ta0");
        ASSERT_NE(nullptr, ta0);
        EXPECT_STREQ("10.71.0.1", ta0->ipv4->u.text.address);
        EXPECT_STREQ("255.255.255.0", ta0->ipv4->u.text.mask);
        EXPECT_STREQ("10.71.0.254", ta0->gateways->u.text.address);
        EXPECT_EQ(nullptr, ta0->gateways->next);
        const YAR_ADAPTER_INFO_T *tb0 = Find(list.head, "tb0");
        ASSERT_NE(nullptr, tb0);
        EXPECT_STREQ("0.0.0.0", tb0->ipv4->u.text.address);
        EXPECT_EQ(nullptr, tb0->ipv4->next);
        // Without a default route of its own, tb0 reports one gateway node of 0.0.0.0.
        EXPECT_STREQ("0.0.0.0", tb0->gateways->u.text.address);
        const YAR_ADAPTER_INFO_T *tt0 = Find(list.head, "tt0");
        ASSERT_NE(nullptr, tt0);
        // A tun device has no MAC, so macLen is 0 and MacText gives "" for the kernel comparison.
        EXPECT_EQ(0u, tt0->macLen);
        EXPECT_STREQ("10.74.0.1", tt0->ipv4->u.text.address);
        EXPECT_NE(nullptr, Find(list.head, "tc0"));
    }

    // Once down, tc0 leaves both KernelView, which keeps only UP interfaces, and the adapter list.
    lab.Ip(ns, "link set tc0 down");
    ExpectMatchesKernel(ns);
    AdapterList after;
    ASSERT_EQ(0, YAR_GetAdapterInfo(&after.head));
    EXPECT_EQ(nullptr, Find(after.head, "tc0"));
}

// An adapter without a link (a veth whose far end is down) reports "0.0.0.0" as its one IPv4
// address whatever it holds, beside one with a link; its own addresses come back with the link.
TEST(Adapters, WithoutALinkTheAddressIsZero) {
    ZEVA_NETNS_LAB(lab);
    std::string ns = lab.Add("adpl"), peer = lab.Add("adplpeer");
    lab.Veth(ns, "la0", "10.75.0.1/24", peer, "pl0", "10.75.0.2/24");
    // lb0's far end pl1 stays down, so lb0 holds addresses but has no carrier.
    lab.VethWithoutLink(ns, "lb0", "10.76.0.1/24", peer, "pl1");
    lab.AddAddr(ns, "lb0", "10.76.0.2/24");

    zeva::test::EnterNetns in(ns);
    ZEVA_REQUIRE_NETNS();
    ExpectMatchesKernel(ns);
    {
        AdapterList list;
        ASSERT_EQ(0, YAR_GetAdapterInfo(&list.head));
        const YAR_ADAPTER_INFO_T *la0 = Find(list.head, "la0"), *lb0 = Find(list.head, "lb0");
        ASSERT_TRUE(la0 && lb0);
        EXPECT_STREQ("10.75.0.1", la0->ipv4->u.text.address);
        EXPECT_STREQ("0.0.0.0", lb0->ipv4->u.text.address);
        EXPECT_STREQ("0.0.0.0", lb0->ipv4->u.text.mask);
        EXPECT_EQ(nullptr, lb0->ipv4->next);
        uint8_t mac[8];
        uint32_t len = sizeof mac;
        EXPECT_EQ(-1, YAR_GetMacAddr("10.76.0.1", mac, &len));
    }

    lab.Ip(peer, "link set pl1 up");
    // Waits until lb0 has its link; before that the list could still report the placeholder.
    lab.WaitReady(ns, "lb0");
    ExpectMatchesKernel(ns);
    AdapterList linked;
    ASSERT_EQ(0, YAR_GetAdapterInfo(&linked.head));
    const YAR_ADAPTER_INFO_T *lb0 = Find(linked.head, "lb0");
    ASSERT_NE(nullptr, lb0);
    // With the link back, both addresses return in the order they were added.
    ASSERT_NE(nullptr, lb0->ipv4->next);
    EXPECT_STREQ("10.76.0.1", lb0->ipv4->u.text.address);
    EXPECT_STREQ("10.76.0.2", lb0->ipv4->next->u.text.address);
}

// Interfaces that share a MAC (bridges, VLANs, teams) each keep their own IPv6 addresses.
TEST(Adapters, IPv6AddressesJoinTheirAdapterByIndex) {
    ZEVA_NETNS_LAB(lab);
    std::string ns = lab.Add("adp6"), peer = lab.Add("adp6peer");
    lab.Veth(ns, "ua0", "10.81.0.1/24", peer, "pu0", "");
    lab.Veth(ns, "ub0", "10.82.0.1/24", peer, "pu1", "");
    // Both veths get the same MAC, so addresses can only be matched to their adapter by interface
    // index.
    lab.Ip(ns, "link set ua0 address 02:11:22:33:44:55");
    lab.Ip(ns, "link set ub0 address 02:11:22:33:44:55");
    lab.AddAddr(ns, "ua0", "fd81::1/64");
    lab.AddAddr(ns, "ub0", "fd82::1/64");

    zeva::test::EnterNetns in(ns);
    ZEVA_REQUIRE_NETNS();
    AdapterList list;
    ASSERT_EQ(0, YAR_GetAdapterInfo(&list.head));
    for (const char *name : {"ua0", "ub0"}) {
        const YAR_ADAPTER_INFO_T *a = Find(list.head, name);
        ASSERT_NE(nullptr, a);
        // ua0 owns fd81::1 and ub0 owns fd82::1; the byte after 0xfd tells them apart.
        uint8_t prefix = name[1] == 'a' ? 0x81 : 0x82;
        for (const YAR_ADDR_NODE_T *n = a->ipv6; n; n = n->next) {
            // Accepts link-local addresses (first byte 0xfe), which each veth gets for itself, and
            // the adapter's own fd address; the other adapter's fd address fails.
            bool own = n->u.ip6[0] == 0xfe || (n->u.ip6[0] == 0xfd && n->u.ip6[1] == prefix);
            EXPECT_TRUE(own) << name << " got another adapter's address";
        }
    }
    ExpectMatchesKernel(ns);
}

// Debug text from the runtime, appended across calls so that two messages can be checked together.
std::string g_debugText;
void CaptureDebug(const char *text, void *) {
    g_debugText += text;
}

TEST(Adapters, MacAddrNeverWritesPastTheCallersLength) {
    ZEVA_NETNS_LAB(lab);
    std::string ns = lab.Add("mac"), peer = lab.Add("macpeer");
    lab.Veth(ns, "tm0", "10.91.0.1/24", peer, "pm0", "");
    lab.AddAddr(ns, "tm0", "10.91.0.2/24");
    lab.Ip(ns, "link set tm0 address 02:aa:bb:cc:dd:ee");
    zeva::test::EnterNetns in(ns);
    ZEVA_REQUIRE_NETNS();

    uint8_t mac[8];
    // Every byte starts as 0x77, so any write past the six MAC bytes shows.
    std::memset(mac, 0x77, sizeof mac);
    uint32_t len = sizeof mac;
    // len goes in as the buffer's size and comes out as the MAC's length.
    ASSERT_EQ(0, YAR_GetMacAddr("10.91.0.1", mac, &len));
    EXPECT_EQ(6u, len);
    // The MAC fills the first six bytes; bytes 6 and 7 keep 0x77.
    EXPECT_EQ(0, std::memcmp(mac, "\x02\xaa\xbb\xcc\xdd\xee\x77\x77", 8));

    len = sizeof mac;
    EXPECT_EQ(-1, YAR_GetMacAddr("10.91.0.2", mac, &len));  // not the adapter's first address
    // A text that is not a full IPv4 address finds nothing.
    EXPECT_EQ(-1, YAR_GetMacAddr("10.91.0.", mac, &len));

    std::memset(mac, 0x77, sizeof mac);
    // A length of 4 is too small for a six-byte MAC: the call fails, reports the 6 it needs in
    // len, and writes nothing.
    len = 4;
    EXPECT_EQ(-1, YAR_GetMacAddr("10.91.0.1", mac, &len));
    EXPECT_EQ(6u, len);  // the length it needs
    for (uint8_t b : mac)
        EXPECT_EQ(0x77, b);

    g_debugText.clear();
    // The previous sink is restored afterwards, so only these two calls' text is caught.
    YAR_DEBUG_SINK previous = YAR_SetDebugSink(CaptureDebug, nullptr);
    len = 0;
    // A zero length and a null address each count as a parameter error and print one line.
    EXPECT_EQ(-1, YAR_GetMacAddr("10.91.0.1", mac, &len));
    EXPECT_EQ(-1, YAR_GetMacAddr(nullptr, mac, &len));
    YAR_SetDebugSink(previous, nullptr);
    EXPECT_EQ("YAR_GetMacAddr parameter error, return YAR_ERROR\n"
              "YAR_GetMacAddr parameter error, return YAR_ERROR\n",
              g_debugText);
}

// The default family follows the adapters: both families 101, IPv6 only 23, IPv4 only 2, and
// a machine without adapters leaves it as it was.
TEST(Adapters, DefaultFamilyFollowsTheAdapters) {
    ZEVA_NETNS_LAB(lab);
    std::string both = lab.Add("fboth"), v6 = lab.Add("fv6"), v4 = lab.Add("fv4"), none = lab.Add("fnone");
    std::string peer = lab.Add("fpeer");
    lab.Veth(both, "e0", "10.95.0.1/24", peer, "q0", "");
    lab.Veth(v6, "e0", "fd95::1/64", peer, "q1", "");
    // IPv6 is turned off in v4 before e0 is made there, so e0 gets no link-local address and v4
    // has IPv4 only.
    lab.Exec(v4, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    lab.Ip(v4, "link add e0 type veth peer name q2 netns " + peer);
    lab.Up(v4, "e0", "10.96.0.1/24");
    lab.Up(peer, "q2");
    lab.WaitReady(v4, "e0");  // without its link the adapter shows no address

    // Kept to restore the process-wide family at the end, as later tests read it.
    int saved = yar::internal::DefaultFamily();
    struct Case { std::string ns; int start; int expected; };
    // Each start differs from the expected result except in none, where the family must stay as it
    // was; the checks after the loop rely on the YAR_AF_INET6 the last case leaves.
    const Case cases[] = {
        {both, YAR_AF_INET, YAR_AF_DUAL},
        {v6, YAR_AF_INET, YAR_AF_INET6},
        {v4, YAR_AF_DUAL, YAR_AF_INET},
        {none, YAR_AF_INET6, YAR_AF_INET6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ns);
        zeva::test::EnterNetns in(c.ns);
        yar::internal::SetDefaultFamily(c.start);
        AdapterList list;
        // Builds the adapter list into list.head, freed by AdapterList, and sets the default
        // family from it.
        EXPECT_EQ(0, UpdateDefaultFamily_Inter(&list.head));
        EXPECT_EQ(c.expected, yar::internal::DefaultFamily());
        // YAR_AF_DEFAULT resolves to whatever the default family now is.
        EXPECT_EQ(c.expected, YAR_ResolveFamily(YAR_AF_DEFAULT));
    }

    // Without the adapter source the build fails, the holder and the family stay as they were.
    yar::internal::SetAdapterBackendAvailable(false);
    // A non-null value that is never read through; it shows that a failing call leaves the holder
    // as it was instead of writing null or a list into it.
    YAR_ADAPTER_INFO_T *untouched = reinterpret_cast<YAR_ADAPTER_INFO_T *>(&saved);
    EXPECT_EQ(-1, UpdateDefaultFamily_Inter(&untouched));
    EXPECT_EQ(reinterpret_cast<YAR_ADAPTER_INFO_T *>(&saved), untouched);
    EXPECT_EQ(YAR_AF_INET6, yar::internal::DefaultFamily());
    uint8_t mac[8];
    uint32_t len = sizeof mac;
    // Without the backend the MAC lookup fails too.
    EXPECT_EQ(-1, YAR_GetMacAddr("10.95.0.1", mac, &len));
    // The backend and the family are restored before the null checks, so later tests see the
    // runtime as it was.
    yar::internal::SetAdapterBackendAvailable(true);
    yar::internal::SetDefaultFamily(saved);

    // Freeing null succeeds for both kinds of list; asking for adapters without a holder fails.
    EXPECT_EQ(0, YAR_FreeAdapterInfo(nullptr));
    EXPECT_EQ(0, YAR_FreeNodeList(nullptr));
    EXPECT_EQ(-1, YAR_GetAdapterInfo(nullptr));
}

// Maps a hardware type and a wireless flag to the adapter type the list reports: type 1 gives 6,
// or 71 when wireless, and 0xFFF0, a type not mapped, gives 1.
TEST(AdapterTypes, WindowsNumbering) {
    using yar::internal::AdapterTypeOf;
    EXPECT_EQ(6u, AdapterTypeOf(1, false));    // ARPHRD_ETHER
    EXPECT_EQ(71u, AdapterTypeOf(1, true));    // Ethernet framing of a wireless device
    EXPECT_EQ(24u, AdapterTypeOf(772, false)); // loopback
    EXPECT_EQ(23u, AdapterTypeOf(512, false)); // PPP
    EXPECT_EQ(131u, AdapterTypeOf(65534, false));
    EXPECT_EQ(1u, AdapterTypeOf(0xFFF0, false));
}

// Frees the lookup's result on every way out of a block, null results included.
struct AddrInfoList {
    YAR_ADDRINFO_T *head = nullptr;
    ~AddrInfoList() { YAR_FreeAddressInfo(head); }
};

TEST(Resolve, LocalNamesIntoRuntimeRecords) {
    YAR_ADDRINFO_T hints{};
    // AI_NUMERICHOST with YAR_AF_INET6 asks for IPv6 results only and no name lookup.
    hints.flags = AI_NUMERICHOST;
    hints.family = YAR_AF_INET6;
    hints.sockType = SOCK_STREAM;
    {
        AddrInfoList r;
        // The single result carries the family on the record and in its address, the port from the
        // service text, and the socket type from the hints.
        ASSERT_EQ(0, YAR_GetAddressInfo("fe80::1", "443", &hints, &r.head));
        ASSERT_NE(nullptr, r.head);
        EXPECT_EQ(YAR_AF_INET6, r.head->family);
        EXPECT_EQ(YAR_AF_INET6, r.head->addr.family);
        EXPECT_EQ(443, YAR_GetAddrPort(&r.head->addr));
        EXPECT_STREQ("fe80::1", YAR_GetAddrString(&r.head->addr));
        EXPECT_EQ(SOCK_STREAM, r.head->sockType);
        EXPECT_EQ(nullptr, r.head->next);
    }
    {
        // A name with nothing of the family asked for: no results, no failure.
        AddrInfoList r;
        // A non-null value the call must overwrite with null; the destructor then frees null.
        r.head = reinterpret_cast<YAR_ADDRINFO_T *>(&hints);
        EXPECT_EQ(0, YAR_GetAddressInfo("127.0.0.1", nullptr, &hints, &r.head));
        EXPECT_EQ(nullptr, r.head);
    }
    {
        AddrInfoList r;
        // With AI_NUMERICHOST a text that is no address fails instead of being looked up, and sets
        // the system error to 11001.
        EXPECT_EQ(-1, YAR_GetAddressInfo("not..numeric", nullptr, &hints, &r.head));
        EXPECT_EQ(11001, YAR_GetSystemLastError());
    }
    {
        YAR_ADDRINFO_T local{};
        // AI_CANONNAME asks for the canonical name, expected to be "localhost" here.
        local.flags = AI_CANONNAME;
        local.family = YAR_AF_INET;
        local.sockType = SOCK_DGRAM;
        AddrInfoList r;
        ASSERT_EQ(0, YAR_GetAddressInfo("localhost", "53", &local, &r.head));
        ASSERT_NE(nullptr, r.head);
        EXPECT_EQ(YAR_AF_INET, r.head->family);
        EXPECT_STREQ("127.0.0.1", YAR_GetAddrString(&r.head->addr));
        ASSERT_NE(nullptr, r.head->canonName);
        EXPECT_STREQ("localhost", r.head->canonName);
    }
    {
        AddrInfoList r;
        // Without hints every result, whatever its family or socket type, carries the service's
        // port 7.
        ASSERT_EQ(0, YAR_GetAddressInfo("127.0.0.1", "7", nullptr, &r.head));
        int count = 0;
        for (YAR_ADDRINFO_T *n = r.head; n; n = n->next, ++count)
            EXPECT_EQ(7, YAR_GetAddrPort(&n->addr));
        EXPECT_GE(count, 1);
    }
    EXPECT_EQ(0, YAR_FreeAddressInfo(nullptr));
    // Without a place for the result the call fails, whatever the name.
    EXPECT_EQ(-1, YAR_GetAddressInfo("127.0.0.1", nullptr, nullptr, nullptr));
}

TEST(Resolve, HostNameAndByteOrder) {
    char ours[256], theirs[256];
    // The name must be the one gethostname gives.
    ASSERT_EQ(0, YAR_GetHostName(ours, sizeof ours));
    ASSERT_EQ(0, gethostname(theirs, sizeof theirs));
    EXPECT_STREQ(theirs, ours);
    EXPECT_EQ(-1, YAR_GetHostName(nullptr, 10));
    // "localhost" resolves to an IPv4 record; a null name gives null.
    hostent *h = YAR_GetHostByName("localhost");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(AF_INET, h->h_addrtype);
    EXPECT_EQ(nullptr, YAR_GetHostByName(nullptr));
    // Each converter swaps the bytes and undoes the other: 0x1234 gives 0x3412, 0x12345678 gives
    // 0x78563412.
    EXPECT_EQ(0x3412, YAR_Htons(0x1234));
    EXPECT_EQ(0x1234, YAR_Ntohs(0x3412));
    EXPECT_EQ(0x78563412u, YAR_Htonl(0x12345678));
    EXPECT_EQ(0x12345678u, YAR_Ntohl(0x78563412));
}

// Each thread has its own record, as Winsock keeps it: a lookup on another thread leaves the
// caller's record as it was.
TEST(Resolve, HostByNameGivesEachThreadItsOwnRecord) {
    // The record given to this thread must outlive a lookup made on another thread.
    hostent *mine = YAR_GetHostByName("127.0.0.1");
    ASSERT_NE(nullptr, mine);
    // The other thread is joined before mine is read again, so its lookup has finished.
    std::thread([] {
        hostent *other = YAR_GetHostByName("10.1.2.3");
        ASSERT_NE(nullptr, other);
        EXPECT_STREQ("10.1.2.3", other->h_name);
    }).join();
    EXPECT_STREQ("127.0.0.1", mine->h_name);
    ASSERT_NE(nullptr, mine->h_addr_list[0]);
    uint32_t addr;
    std::memcpy(&addr, mine->h_addr_list[0], sizeof addr);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), addr);
}

// Runs check in a child process whose /etc/hosts and /etc/nsswitch.conf are the texts given, in
// mount and network namespaces of its own: nothing is asked of a name server. The child's status:
// 0 when check held, 77 when the namespaces cannot be made (a test asks first whether they can).
int WithPrivateHosts(const std::string &hosts, const std::function<bool()> &check) {
    // The scratch directory outlives the child: the parent waits for it before the directory is
    // removed.
    const testsupport::ScratchDir dir;
    const std::string hostsFile = dir / "hosts", nsswitch = dir / "nsswitch.conf";
    // nsswitch.conf names only files for hosts, so the child resolves from the given hosts text
    // alone; a file that cannot be written gives 77, as if the namespaces were missing.
    for (const auto &file : {std::make_pair(hostsFile, hosts), std::make_pair(nsswitch, std::string("hosts: files\n"))}) {
        FILE *f = std::fopen(file.first.c_str(), "w");
        if (!f)
            return 77;
        std::fputs(file.second.c_str(), f);
        std::fclose(f);
    }
    // The check runs in a copy of this process, so its mounts and namespaces end with it.
    pid_t pid = fork();
    if (pid == 0) {
        // The new network namespace cuts the child off from any network; making '/' private
        // recursively keeps the bind mounts out of the parent's mount namespace; the two files
        // then cover /etc/hosts and /etc/nsswitch.conf.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // _exit skips the atexit handlers and destructors that belong to the parent's test run.
        _exit(check() ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // The child's exit code, 128 plus the signal number if it was killed, or -1 if fork or waitpid
    // failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A record larger than the first buffer (a name with 300 aliases) is read whole into a larger
// one; a name that is nowhere fails with 11001.
TEST(Resolve, HostByNameGrowsItsBufferAndReportsAMissingName) {
    // Skips unless unshare can make mount and network namespaces.
    ZEVA_NEED("unshare", "--mount", "--net");
    // One hosts line: address, name, then 300 aliases, alias-0.crowded.test to
    // alias-299.crowded.test.
    std::string line = "10.9.8.7 crowded.test";
    for (int i = 0; i < 300; ++i)
        line += " alias-" + std::to_string(i) + ".crowded.test";
    int status = WithPrivateHosts(line + "\n", [] {
        hostent *h = YAR_GetHostByName("crowded.test");
        int aliases = 0;
        // Counts aliases up to the null that ends h_aliases; a null h counts 0.
        while (h && h->h_aliases[aliases])
            ++aliases;
        bool whole = h && aliases == 300 && std::strcmp(h->h_aliases[299], "alias-299.crowded.test") == 0 &&
                     h->h_addr_list[0] && std::memcmp(h->h_addr_list[0], "\x0a\x09\x08\x07", 4) == 0;
        // The missing name must fail with system error 11001 rather than give a record.
        bool missing = !YAR_GetHostByName("missing.test") && YAR_GetSystemLastError() == 11001;
        return whole && missing;
    });
    EXPECT_EQ(0, status);
}

}  // namespace
