// The protocol-3.0 request texts, checked from outside: xmllint for their form, the openssl
// command as the device that decrypts the secrets and computes the digests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/GlobalCtrl.h"
#include "module/protocol/MulticastProtocol.h"
#include "morva/ComInterfaceMorva.h"
#include "probe_text_check.h"
#include "sdk_test_util.h"

using namespace ZEVA;
using sdktest::Element;
using sdktest::Hex;
using sdktest::Shell;
using sdktest::ShellQuote;
using sdktest::ScratchDir;
using sdktest::WriteFile;

namespace {

constexpr char kUuid[] = "0A1B2C3D-0000-1111-2222-333344445555";
constexpr char kMac[] = "02-d5-00-00-00-07";
constexpr char kRandom[] = "R4nd0mStr1ngOf20Byte";  // the device's random string; 16 bytes are used

// The protocol object beside a device played by openssl: the exchange code the device would
// send for this object's last public key.
class Builders : public ::testing::Test, protected sdktest::ProbeTextChecks {
protected:
    // Morva_Init must succeed before any builder runs. The exchange-code request carries this
    // object's public key as base64 DER in Code, which openssl reads as an RSAPublicKey and turns
    // into PEM. The whole random string is then encrypted under that key with PKCS#1 v1.5 padding
    // and base64 on one line (-A), as the device would do. That text is the exchange code the
    // later requests pass in pExchangeCode.
    void SetUp() override {
        ASSERT_EQ(1, Morva_Init());
        PROBE_REQUEST req;
        req.pUuid = kUuid;
        req.pMAC = kMac;
        ASSERT_TRUE(Build(&CMulticastProtocol::PackageExchangeCode, req));
        ASSERT_TRUE(XmlOk(text));
        std::string der = Base64Decode(Element(text, "Code"));
        WriteFile(dir / "pub.der", der);
        WriteFile(dir / "random", kRandom);
        const std::string pem = ShellQuote(dir / "pub.pem");
        Shell("openssl rsa -RSAPublicKey_in -inform DER -in " + ShellQuote(dir / "pub.der") + " -pubout -out " + pem +
              " 2>/dev/null");
        exchange = Shell("openssl pkeyutl -encrypt -pubin -inkey " + pem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                         ShellQuote(dir / "random") + " | openssl base64 -A");
        // An empty result means one of the openssl steps failed, and every later check would then
        // fail for that reason instead.
        ASSERT_FALSE(exchange.empty()) << "openssl did not take the public key";
    }

    // Builds one request into text through sdktest::BuildText and returns whether the builder
    // succeeded. The Uuid is always replaced by kUuid so the tests can match the opening
    // literally. req.pMAC is read before any check, so it must point at a string; an empty one
    // takes kMac. size is the buffer handed to the builder, so a smaller value checks refusals for
    // lack of room.
    bool Build(CMulticastProtocol::Builder b, PROBE_REQUEST req, uint32_t size = REQUEST_BUFFER_LEN) {
        req.pUuid = kUuid;
        if (!req.pMAC[0])
            req.pMAC = kMac;
        return sdktest::BuildText(protocol, b, req, size, text);
    }
    // The device's view of an encrypted element: AES-128-ECB under the random string's 16 bytes.
    std::string Decrypt(const std::string &b64) {
        // -nopad keeps the zero fill of the last block in the result instead of treating it as
        // padding. The key is the hex of the random string's first 16 bytes.
        WriteFile(dir / "cipher", Base64Decode(b64));
        return Shell("openssl enc -d -aes-128-ecb -nopad -K " + Hex(std::string(kRandom, 16)) + " -in " +
                     ShellQuote(dir / "cipher"));
    }
    // The plaintext expected inside an encrypted element: the 16 key bytes, then the secret,
    // zero-filled or cut to size. For example, Plain("Abcd1234", 32) gives 16 key bytes, 8
    // password bytes and 8 zeros.
    static std::string Plain(const std::string &secret, size_t size) {
        std::string p = std::string(kRandom, 16) + secret;
        p.resize(size, '\0');
        return p;
    }

    // Pairs with the Morva_Init in SetUp, so each test starts from a fresh core library state.
    void TearDown() override { Morva_Fini(); }

    // Each test has its own protocol object, and exchange was made with this object's key, so it
    // is only valid for this object.
    CMulticastProtocol protocol;
    std::string exchange;
};

// The third row's 18-character password is expected to come back cut to its first 16 characters.
// With the 16-byte prefix, every row fills exactly two AES blocks (32 bytes).
TEST_F(Builders, PasswordOpensToRandomStringAndPassword) {
    const struct {
        const char *password;
        std::string secret;
    } rows[] = {{"Abcd1234", "Abcd1234"}, {"SixteenCharsLong", "SixteenCharsLong"}, {"SeventeenCharsLong", "SeventeenCharsLon"}};
    for (const auto &row : rows) {
        PROBE_REQUEST req;
        req.pExchangeCode = exchange.c_str();
        req.pPassword = row.password;
        ASSERT_TRUE(Build(&CMulticastProtocol::PackageActivate, req));
        EXPECT_TRUE(XmlOk(text));
        // A result of 0 means the text starts with the declaration and these elements in this
        // exact order, up to the opening Password tag.
        EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + std::string(kUuid) +
                               "</Uuid><MAC>" + kMac + "</MAC><Types>activate</Types><Password>"));
        // std::string(row.secret, 0, 16) cuts the expected secret to 16 characters.
        EXPECT_EQ(Plain(std::string(row.secret, 0, 16), 32), Decrypt(Element(text, "Password"))) << row.password;
    }
}

TEST_F(Builders, SecretsOfTheSettings) {
    ZEVA_WIFI_PARAM wifi{};
    std::strcpy(wifi.szSSID, "lab-net");
    std::strcpy(wifi.szPassword, "wifi-pass");
    // The test expects this mode number to be written as "AP" in WiFiMode.
    wifi.byWifiMode = 2;
    PROBE_REQUEST req;
    req.pExchangeCode = exchange.c_str();
    req.pIn = reinterpret_cast<const uint8_t *>(&wifi);
    req.pType = "wifiParamCheck";
    ASSERT_TRUE(Build(&CMulticastProtocol::WifiParamCfg, req));
    EXPECT_TRUE(XmlOk(text));
    // SSID and password are each sent as 80 bytes: the 16-byte prefix, the text and the zero fill.
    EXPECT_EQ(Plain("lab-net", 80), Decrypt(Element(text, "SSID")));
    EXPECT_EQ(Plain("wifi-pass", 80), Decrypt(Element(text, "Password")));
    EXPECT_EQ("AP", Element(text, "WiFiMode"));
    EXPECT_EQ("wifiParamCheck", Element(text, "Types"));

    ZEVA_TOVUK_UNBIND_DEL_USERS_CFG unbind{};
    // 240 code bytes plus the 16-byte prefix fill the 256-byte plaintext exactly, with no zero
    // fill left.
    std::string code(240, 'k');
    std::memcpy(unbind.szCode, code.data(), code.size());
    req.pIn = reinterpret_cast<const uint8_t *>(&unbind);
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageTovukUnbindDelUsers, req));
    EXPECT_EQ(Plain(code, 256), Decrypt(Element(text, "Code")));
    unbind.szCode[240] = 'k';  // 241 characters: refused, never cut
    EXPECT_FALSE(Build(&CMulticastProtocol::PackageTovukUnbindDelUsers, req));
    // The error is kept per thread, so it is read on the same thread that made the failing call.
    EXPECT_EQ(uint32_t(ZEVA_ERR_PARAM), CGlobalCtrl::GetThreadLastError());
    // An exchange code this object's key did not encrypt fails the encryption: 2045.
    unbind.szCode[240] = '\0';
    std::string foreign = exchange;
    // The ternary makes sure the character really changes, even when it was already 'A'.
    foreign[10] = foreign[10] == 'A' ? 'B' : 'A';
    req.pExchangeCode = foreign.c_str();
    EXPECT_FALSE(Build(&CMulticastProtocol::PackageTovukUnbindDelUsers, req));
    EXPECT_EQ(uint32_t(ZEVA_ERR_ENCRYPT), CGlobalCtrl::GetThreadLastError());
    // The exchange code is restored, so the security-question requests below are encrypted with
    // this object's key again.
    req.pExchangeCode = exchange.c_str();

    ZEVA_SECURITY_QUESTION_CFG q{};
    const char *answers[] = {"blue", "seven", "river"};
    // Marks questions 0, 2 and 4, three in all, with IDs 1 to 3 and one answer each.
    for (int i = 0; i < 3; ++i) {
        q.struQuestion[i * 2].dwID = uint32_t(i + 1);
        q.struQuestion[i * 2].byMark = 1;
        std::strcpy(q.struQuestion[i * 2].szAnswer, answers[i]);
    }
    std::strcpy(q.szPassword, "Sim12345");
    req.pIn = reinterpret_cast<const uint8_t *>(&q);
    ASSERT_TRUE(Build(&CMulticastProtocol::SetSecurityQuestion, req));
    EXPECT_TRUE(XmlOk(text));
    EXPECT_EQ(Plain("Sim12345", 32), Decrypt(Element(text, "Password")));
    std::string first = Element(text, "Answer");
    // Element returns the first Answer. It decrypts to a single 16-byte block, the answer followed
    // by zeros, without the 16-byte prefix that passwords get.
    EXPECT_EQ(std::string("blue").append(12, '\0'), Decrypt(first)) << "answers go without the prefix";
    // With extra 0, questions 0 and 1 are unmarked, leaving 2 and 4. With extra 1, questions 0, 1,
    // 2 and 4 are marked. Both counts are refused with ZEVA_ERR_QUESTION_NUM.
    for (uint8_t extra : {0, 1}) {  // two marked, then four
        q.struQuestion[0].byMark = extra;
        q.struQuestion[1].byMark = extra;
        EXPECT_FALSE(Build(&CMulticastProtocol::SetSecurityQuestion, req));
        EXPECT_EQ(uint32_t(ZEVA_ERR_QUESTION_NUM), CGlobalCtrl::GetThreadLastError());
    }
}

TEST_F(Builders, PlainValuesAreEscapedAndLongTextsRefused) {
    PROBE_REQUEST req;
    req.pExchangeCode = exchange.c_str();
    // All five XML special characters, each expected back as its entity.
    req.pMAC = "02-d5<&>\"'";
    ZEVA_QADRA_ENABLE_CFG qadra{};
    // A device ID that looks like markup must come out escaped, so it can neither close nor open
    // elements.
    std::strcpy(qadra.szDevID, "<Password>x</Pa");
    std::strcpy(qadra.szQadraKey, "key");
    std::strcpy(qadra.szPassword, "pw");
    req.pIn = reinterpret_cast<const uint8_t *>(&qadra);
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageQadraEnable, req));
    EXPECT_TRUE(XmlOk(text)) << text;
    EXPECT_EQ("&lt;Password&gt;x&lt;/Pa", Element(text, "DevID"));
    EXPECT_EQ("02-d5&lt;&amp;&gt;&quot;&apos;", Element(text, "MAC"));

    req.pMAC = kMac;
    ZEVA_BIND_LIST_CFG bind{};
    std::strcpy(bind.szPassword, "pw");
    // Every device slot is in use and holds a 63-character serial.
    for (auto &dev : bind.struDevice) {
        std::memset(dev.szSerialNO, 'S', 63);
        dev.byInUse = 1;
    }
    req.pIn = reinterpret_cast<const uint8_t *>(&bind);
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageBindList, req));
    EXPECT_TRUE(XmlOk(text));
    // The same list into a 1024-byte buffer is refused rather than cut short.
    EXPECT_FALSE(Build(&CMulticastProtocol::PackageBindList, req, 1024)) << "never sent cut";
    EXPECT_EQ(uint32_t(ZEVA_ERR_BUFFER_TOO_SMALL), CGlobalCtrl::GetThreadLastError());
    // An '&' grows to five bytes when escaped, so each of the 31 filled serials takes 315 bytes.
    // The list fit at full size with 'S' and must now be refused, which shows the length is
    // counted after escaping.
    bind.struDevice[0].szSerialNO[0] = '&';
    for (int i = 1; i < 32; ++i)
        std::memset(bind.struDevice[i].szSerialNO, '&', 63);  // five bytes each once escaped
    EXPECT_FALSE(Build(&CMulticastProtocol::PackageBindList, req));
    EXPECT_EQ(uint32_t(ZEVA_ERR_BUFFER_TOO_SMALL), CGlobalCtrl::GetThreadLastError());

    ZEVA_WIFI_REGION_CFG region{};
    std::strcpy(region.szPassword, "pw");
    // byMode 3 is refused with ZEVA_ERR_PARAM, while 1 is accepted below.
    region.byMode = 3;
    req.pIn = reinterpret_cast<const uint8_t *>(&region);
    EXPECT_FALSE(Build(&CMulticastProtocol::SetWifiConfig, req));
    EXPECT_EQ(uint32_t(ZEVA_ERR_PARAM), CGlobalCtrl::GetThreadLastError());
    region.byMode = 1;
    region.byWifiRegion = 2;
    ASSERT_TRUE(Build(&CMulticastProtocol::SetWifiConfig, req));
    // byWifiRegion 2 is written as the text "nothAmerica".
    EXPECT_EQ("nothAmerica", Element(text, "wifiRegion"));
}

// Two builders no export reaches: the lamp and the device-type key (set command 4 is refused).
TEST_F(Builders, LampAndDeviceTypeKey) {
    // The first byte of pIn selects the action: 1 gives "open" and 0 gives "close".
    const uint8_t open[1] = {1}, shut[1] = {0};
    PROBE_REQUEST req;
    req.pIn = open;
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageLamp, req));
    // The whole text is compared. In the lamp request Types comes before MAC, unlike in activate
    // and reset, and no exchange code or password is used.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + std::string(kUuid) +
                  "</Uuid><Types>lamp</Types><MAC>" + kMac + "</MAC><Action>open</Action></Probe>",
              text);
    req.pIn = shut;
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageLamp, req));
    EXPECT_EQ("close", Element(text, "Action"));
    // The first four bytes stay zero and the key text starts at offset 4. The expected element
    // shows that only the part from offset 4 is sent, escaped.
    uint8_t key[64] = {};
    std::strcpy(reinterpret_cast<char *>(key) + 4, "K<ey>&1");
    req.pIn = key;
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageDeviceTypeCustom, req));
    EXPECT_TRUE(XmlOk(text));
    EXPECT_EQ("K&lt;ey&gt;&amp;1", Element(text, "DeviceTypeSecretKey"));
    EXPECT_EQ("deviceTypeCustom", Element(text, "Types"));
}

TEST_F(Builders, ResetsAndTheAuthFile) {
    // Value-initialised, so every string in the reset parameters starts empty.
    std::unique_ptr<ZEVA_RESET_PARAM> rp(new ZEVA_RESET_PARAM());
    PROBE_REQUEST req;
    req.pExchangeCode = exchange.c_str();
    req.pIn = reinterpret_cast<const uint8_t *>(rp.get());
    std::strcpy(rp->szCode, "RC<0001>");
    // No new password: the code alone, plain, even for a device that wants codes encrypted.
    req.bySupportCodeEncrypt = 1;
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageReset, req));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + std::string(kUuid) + "</Uuid><MAC>" + kMac +
                  "</MAC><Types>reset</Types><Code>RC&lt;0001&gt;</Code></Probe>",
              text);
    // Once a new password is present, it goes encrypted with SyncIPCPassword true. The code then
    // carries bEncrypt="true" and is encrypted with the same 16-byte prefix.
    std::strcpy(rp->szPassword, "NewPass99");
    rp->byEnableSyncIPCPW = 1;
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageReset, req));
    EXPECT_TRUE(XmlOk(text));
    EXPECT_NE(std::string::npos, text.find("</Password><SyncIPCPassword>true</SyncIPCPassword><Code bEncrypt=\"true\">"));
    EXPECT_EQ(Plain("NewPass99", 32), Decrypt(Element(text, "Password")));
    EXPECT_EQ(Plain("RC<0001>", 32), Decrypt(Element(text, "Code")));

    // ReadAuthFile cases: one trailing CRLF, LF or CR is stripped, and line breaks inside are
    // kept. 512 characters fit the 513-byte buffer with its terminator, while 513 are refused. An
    // empty file is refused too.
    const struct {
        std::string file;
        bool ok;
        std::string code;
    } rows[] = {
        {"CODE-1\r\n", true, "CODE-1"},      {"CODE-2\n", true, "CODE-2"},
        {"CODE-3\r", true, "CODE-3"},        {"LINE1\r\nLINE2", true, "LINE1\r\nLINE2"},
        {std::string(512, 'c'), true, std::string(512, 'c')}, {std::string(513, 'c'), false, ""},
        {"", false, ""},
    };
    for (const auto &row : rows) {
        WriteFile(dir / "auth", row.file);
        char code[513];
        // Returns 1 or 0. Each refusal leaves ZEVA_ERR_PARAM as the thread's error.
        EXPECT_EQ(row.ok ? 1 : 0, CMulticastProtocol::ReadAuthFile((dir / "auth").c_str(), code, sizeof code, "test"));
        if (row.ok)
            EXPECT_EQ(row.code, std::string(code));
        else
            EXPECT_EQ(uint32_t(ZEVA_ERR_PARAM), CGlobalCtrl::GetThreadLastError());
    }
    char code[513];
    // A file that cannot be opened gives ZEVA_ERR_INIT, not ZEVA_ERR_PARAM.
    EXPECT_EQ(0, CMulticastProtocol::ReadAuthFile((dir / "missing").c_str(), code, sizeof code, "test"));
    EXPECT_EQ(uint32_t(ZEVA_ERR_INIT), CGlobalCtrl::GetThreadLastError());
    // The file's code goes plain where the device takes plain codes.
    WriteFile(dir / "auth", "FILE-CODE&1\r\n");
    // The code is read from the file, its trailing CRLF dropped and the '&' escaped, since plain
    // codes are wanted here.
    std::strcpy(rp->szAuthFile, (dir / "auth").c_str());
    req.bySupportCodeEncrypt = 0;
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageReset, req));
    EXPECT_EQ("FILE-CODE&amp;1", Element(text, "Code"));

    std::strcpy(rp->szGUID, "GUID-00000007-SIMULATED");
    rp->byEnableSyncIPCPW = 0;
    // The GUID goes base64-encoded in its own element. With byEnableSyncIPCPW now 0, no
    // SyncIPCPassword element appears.
    ASSERT_TRUE(Build(&CMulticastProtocol::SendGuidResetPWPacket, req));
    EXPECT_TRUE(XmlOk(text));
    EXPECT_EQ("GUID-00000007-SIMULATED", Base64Decode(Element(text, "GUID")));
    EXPECT_EQ(std::string::npos, text.find("SyncIPCPassword"));
}

// The digests are recomputed with openssl. Without a salt, the result is MD5 of the password
// alone, and the user is not used. With a salt, it is the SHA-256 hex of user+salt+password. With
// a second salt, that is hashed again as SHA-256 hex of user+salt2+first hex. The MD5 of the
// resulting hex text is then the 16-byte result.
TEST_F(Builders, SaltedPasswordAgainstOpensslDigests) {
    const struct {
        const char *user, *salt, *salt2, *password;
    } rows[] = {
        {"admin", "", "", "Sim12345"},
        {"admin", "5a1t", "", "Sim12345"},
        {"admin", "5a1t", "5econd", "Sim12345"},
        {"", "s", "t", "p"},
    };
    for (const auto &row : rows) {
        uint8_t digest[16];
        ASSERT_EQ(1, protocol.CreateSaltPassword(row.user, row.password, row.salt, row.salt2, digest));
        std::string expect;
        // -r prints the hash first. cut keeps its 64 hex characters and tr drops the newline, so
        // the hex text feeds the next step as it is.
        std::string dgst = " | openssl dgst -sha256 -r | cut -c1-64 | tr -d '\\n'";
        if (!row.salt[0]) {
            // Here cut keeps its trailing newline, which is why the comparison below appends "\n".
            expect = Shell("printf %s " + ShellQuote(row.password) + " | openssl dgst -md5 -r | cut -c1-32");
        } else {
            std::string h1 = Shell("printf %s " + ShellQuote(std::string(row.user) + row.salt + row.password) + dgst);
            std::string h =
                row.salt2[0] ? Shell("printf %s " + ShellQuote(std::string(row.user) + row.salt2 + h1) + dgst) : h1;
            expect = Shell("printf %s " + ShellQuote(h) + " | openssl dgst -md5 -r | cut -c1-32");
        }
        EXPECT_EQ(expect, Hex(std::string(reinterpret_cast<char *>(digest), 16)) + "\n") << row.salt << row.salt2;
    }
    ZEVA_NET_PARAM np{};
    std::strcpy(np.szIPv4Address, "10.77.1.50");
    np.wCmdPort = 8000;
    PROBE_REQUEST req;
    req.pIn = reinterpret_cast<const uint8_t *>(&np);
    req.pUserName = "admin";
    req.pPassword = "Sim12345";
    req.pSalt = "5a1t";
    ASSERT_TRUE(Build(&CMulticastProtocol::PackageUpdateData, req));
    EXPECT_TRUE(XmlOk(text));
    // With pSalt set, the password element is marked bSalt="true".
    EXPECT_NE(std::string::npos, text.find("<Password bSalt=\"true\">"));
    // An empty IPv6 address is sent as "::". A zero HTTP port leaves HttpPort out. An unset DHCP
    // flag is sent as "false".
    EXPECT_EQ("::", Element(text, "IPv6Address"));
    EXPECT_EQ(std::string::npos, text.find("HttpPort"));
    EXPECT_EQ("false", Element(text, "DHCP"));
}

}  // namespace
