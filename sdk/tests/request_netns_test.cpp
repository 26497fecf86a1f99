// Device requests end to end against the device simulator, which checks every secret with its
// own cryptography: a request succeeds only when the device decrypted exactly what was sent.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk_request_fixture.h"

using namespace sdktest;

namespace {

// Builds a string from a fixed-width char field, stopping at the first NUL or after width bytes,
// whichever comes first. A field filled to its full width with no terminator is still read within
// bounds: 16 non-NUL bytes with width 16 give all 16, while "abc" followed by zeros gives "abc".
std::string Text(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

// Helpers shared by the tests below, each aimed at simulated device n by its serial number. Every
// Run result is compared as a pair: the call's int result, 1 on success, and the error code
// expected with it, 0 on success.
class Requests : public RequestLab {
protected:
    // Get command 5: the device checks the password before it hands out its GUID.
    std::pair<int, uint32_t> ExportGuid(int n, const char *password, ZEVA_GUID_INFO *out) {
        // The password is copied into a zeroed 16-byte buffer and all 16 bytes are sent. A
        // 16-character password such as "SixteenCharsLong" fills it with no terminator, a shorter
        // one is padded with zeros, and anything past 16 characters is cut.
        char in[16] = {};
        std::memcpy(in, password, strnlen(password, sizeof in));
        // The SDK takes a mutable char pointer, so the serial is held in a local string and passed
        // as &sn[0]. The lambda captures it by reference, so it must stay alive until Run returns.
        std::string sn = SimSerial(n);
        return Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], 5, in, sizeof in, out, sizeof *out); });
    }
    // Checks the device's current password indirectly: the GUID export succeeds only when the
    // given password matches. The reset tests use this to confirm what each reset really stored.
    bool PasswordIs(int n, const char *password) {
        ZEVA_GUID_INFO guid{};
        return ExportGuid(n, password, &guid).first == 1;
    }
    // Sends the reset on device n. ret receives two result bytes, which the lock case inspects.
    std::pair<int, uint32_t> Reset(int n, ZEVA_RESET_PARAM &param, uint8_t *ret) {
        std::string sn = SimSerial(n);
        return Run([&] { return zeva.ZEVA_ResetPasswd_V50(&sn[0], &param, ret); });
    }
};

// The device starts inactive. A weak password is refused with 2020 and leaves it inactive, so the
// 16-character one still activates it. A further activation then fails with 2021 because the
// device is already active.
TEST_F(Requests, ActivationSetsExactlyThePasswordSent) {
    StartDevsim("--inactive");
    std::string sn = SimSerial(0);
    EXPECT_EQ(std::make_pair(0, 2020u), Run([&] { return zeva.ZEVA_ActivateDevice(&sn[0], (char *)"short"); }));
    EXPECT_EQ(std::make_pair(1, 0u), Run([&] { return zeva.ZEVA_ActivateDevice(&sn[0], (char *)"SixteenCharsLong"); }));
    EXPECT_EQ(std::make_pair(0, 2021u), Run([&] { return zeva.ZEVA_ActivateDevice(&sn[0], (char *)"Other12345"); }));
    ZEVA_GUID_INFO guid{};
    // The GUID is released only for the exact activation password. Changing its last character
    // turns the same request into a 2009 failure.
    EXPECT_EQ(std::make_pair(1, 0u), ExportGuid(0, "SixteenCharsLong", &guid));
    EXPECT_EQ("GUID-00000000-SIMULATED", std::string(reinterpret_cast<char *>(guid.byGUID), guid.dwGUIDLen));
    EXPECT_EQ(std::make_pair(0, 2009u), ExportGuid(0, "SixteenCharsLonX", &guid));
    // An unknown device never reaches the network.
    std::vector<size_t> mark = HeardMark();
    // "DS-NONE" is no simulated serial, so the call fails with 2005. It does so before anything is
    // sent.
    EXPECT_EQ(std::make_pair(0, 2005u), Run([&] { return zeva.ZEVA_ActivateDevice((char *)"DS-NONE", (char *)"x"); }));
    EXPECT_TRUE(PasswordIs(0, "SixteenCharsLong"));
    EXPECT_TRUE(OnlyFenceHeardSince(mark, 0));
}

TEST_F(Requests, EveryResetTypeSetsTheNewPassword) {
    StartDevsim("");
    std::unique_ptr<ZEVA_RESET_PARAM> p(new ZEVA_RESET_PARAM());
    // 0xEE markers make it visible whether a reset wrote the result bytes.
    uint8_t ret[2] = {0xEE, 0xEE};
    // Each reset type starts from an all-zero record with only dwSize, the type and the new
    // password set. This keeps a code, auth file, GUID or answers from an earlier step from
    // leaking into the next type.
    auto fresh = [&](uint8_t type, const char *password) {
        *p = ZEVA_RESET_PARAM();
        p->dwSize = sizeof *p;
        p->byResetType = type;
        std::strcpy(p->szPassword, password);
    };
    fresh(2, "Reset2Pass");
    // Type 2 resets with the device code, the same "RC0000000000" that get command 1 returns.
    std::strcpy(p->szCode, "RC0000000000");
    EXPECT_EQ(std::make_pair(1, 0u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset2Pass"));

    fresh(3, "Reset3Pass");
    // Type 3 reads the code from a file. The CRLF line ending must not become part of the code.
    WriteFile(dir / "auth.txt", "RC0000000000\r\n");
    std::strcpy(p->szAuthFile, (dir / "auth.txt").c_str());
    EXPECT_EQ(std::make_pair(1, 0u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset3Pass"));

    fresh(4, "Reset4Pass");
    // Type 4 resets with the device's GUID, the same string the GUID export returns.
    std::strcpy(p->szGUID, "GUID-00000000-SIMULATED");
    EXPECT_EQ(std::make_pair(1, 0u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset4Pass"));

    fresh(5, "Reset5Pass");
    const char *answers[] = {"blue", "seven", "river"};
    for (int i = 0; i < 3; ++i) {
        // Answers go into entries 0, 3 and 6 rather than 0 to 2: for i = 2 the index is 6 and the
        // ID is 3. The test expects the reset to succeed with the marked entries spread out like
        // this.
        ZEVA_SECURITY_QUESTION &q = p->struSecurityQuestion.struQuestion[i * 3];
        q.dwID = uint32_t(i + 1);
        q.byMark = 1;
        std::strcpy(q.szAnswer, answers[i]);
    }
    EXPECT_EQ(std::make_pair(1, 0u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset5Pass"));

    fresh(6, "Reset6Pass");
    std::strcpy(p->szCode, "RC0000000000");
    EXPECT_EQ(std::make_pair(1, 0u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset6Pass"));

    // A wrong code fails with 2009 and must leave the password from the type-6 reset in place, as
    // the following check confirms.
    fresh(2, "Reset7Pass");
    std::strcpy(p->szCode, "RC9999999999");
    EXPECT_EQ(std::make_pair(0, 2009u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset6Pass"));

    // Type 7 has only the 3.1 form, sent to every device.
    fresh(7, "Reset7Phone");
    // The type-7 code is a separate eight-digit value, not the device code used by types 2 and 6.
    std::strcpy(p->szCode, "00000000");
    EXPECT_EQ(std::make_pair(1, 0u), Reset(0, *p, ret));
    EXPECT_TRUE(PasswordIs(0, "Reset7Phone"));
    // The raw-frame reset is not open in this build.
    for (uint8_t type : {1, 9}) {
        fresh(type, "Whatever1");
        // The two unsupported types fail differently. Type 1 gets 2007 and the unknown type 9 gets
        // 2005, so the message prints the type to show which one failed.
        EXPECT_EQ(std::make_pair(0, type == 1 ? 2007u : 2005u), Reset(0, *p, ret)) << int(type);
    }
    std::string sn = SimSerial(0);
    ZEVA_RESET_CODE_PARAM code{};
    std::strcpy(code.szCode, "RC0000000000");
    // Without an auth file, both older reset calls fail with 2007 even though the code is correct.
    EXPECT_EQ(std::make_pair(0, 2007u), Run([&] { return zeva.ZEVA_ResetPasswd(&sn[0], &code); }));
    EXPECT_EQ(std::make_pair(0, 2007u), Run([&] { return zeva.ZEVA_ResetDefaultPasswd(&sn[0], code.szCode); }));
    // With an auth file ZEVA_ResetPasswd resets by code.
    std::strcpy(code.szAuthFile, (dir / "auth.txt").c_str());
    std::strcpy(code.szPassword, "ResetV40ok");
    EXPECT_EQ(std::make_pair(1, 0u), Run([&] { return zeva.ZEVA_ResetPasswd(&sn[0], &code); }));
    EXPECT_TRUE(PasswordIs(0, "ResetV40ok"));
    // Wrong codes until the device locks: its lock time reaches the caller's result word.
    fresh(2, "Reset8Pass");
    std::strcpy(p->szCode, "RC9999999999");
    // Four wrong codes each fail with 2009. The fifth is answered with 2018, the "locked" word.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::make_pair(0, 2009u), Reset(0, *p, ret));
    EXPECT_EQ(std::make_pair(0, 2018u), Reset(0, *p, ret));
    // On the locked answer the two result bytes replace the 0xEE markers with 0 and 30, the
    // device's lock time.
    EXPECT_EQ(0, ret[0]);
    EXPECT_EQ(30, ret[1]);
}

TEST_F(Requests, NetworkParametersInEachSaltBranch) {
    // Device 0: one salt, Encrypt on; 1: no salt, Encrypt off; 2: two salts.
    StartDevsim("", 0, 1);
    StartDevsim("--field Salt --field Encrypt=false", 1, 1);
    StartDevsim("--field Salt2=s2c0ffee --field Encrypt=false", 2, 1);
    for (int n = 0; n < 3; ++n) {
        ZEVA_NET_PARAM net{};
        std::snprintf(net.szIPv4Address, sizeof net.szIPv4Address, "10.77.1.%d", 60 + n);
        std::strcpy(net.szIPv4SubNetMask, "255.255.255.0");
        net.wCmdPort = 8001;
        uint8_t ret[128] = {};
        std::string mac = SimMac(n);
        EXPECT_EQ(std::make_pair(1, 0u),
                  Run([&] { return zeva.ZEVA_ModifyDeviceNetParam_V40(&mac[0], (char *)"Sim12345", &net, ret, 128); }))
            << mac;
        EXPECT_EQ(std::make_pair(0, 2009u),
                  Run([&] { return zeva.ZEVA_ModifyDeviceNetParam_V40(&mac[0], (char *)"Wrong123", &net, ret, 128); }))
            << mac;
    }
    // Every simulator hears all six requests.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(WaitHeard({"\"IPv6Address\": \"::\""}, 6, i)) << "an empty IPv6 address goes as ::";
    // wHttpPort stays 0 here, so no request may contain an HttpPort field.
    EXPECT_EQ(0u, CountHeard({"\"HttpPort\""})) << "port 0 is left out";
}

TEST_F(Requests, UserNameRules) {
    // Device 0 runs security mode high-A and device 1 the default. Both simulators are started
    // with a UserName field.
    StartDevsim("--field UserName --field SecurityMode=high-A", 0, 1);
    StartDevsim("--field UserName", 1, 1);
    ZEVA_NET_PARAM net{};
    std::strcpy(net.szIPv4Address, "10.77.1.70");
    uint8_t ret[128] = {};
    std::string mac0 = SimMac(0), mac1 = SimMac(1);
    std::vector<size_t> mark = HeardMark();
    // Device 0's mode refuses the change with 2005 on the host side. The check after the success
    // on device 1 confirms device 0 received nothing.
    EXPECT_EQ(std::make_pair(0, 2005u),
              Run([&] { return zeva.ZEVA_ModifyDeviceNetParam_V40(&mac0[0], (char *)"Sim12345", &net, ret, 128); }));
    // Security mode 0 takes "admin", the simulator's user name.
    EXPECT_EQ(std::make_pair(1, 0u),
              Run([&] { return zeva.ZEVA_ModifyDeviceNetParam_V40(&mac1[0], (char *)"Sim12345", &net, ret, 128); }));
    EXPECT_TRUE(OnlyFenceHeardSince(mark, 1)) << "nothing sent to device 0";
    // Gets and sets go out with an empty user name.
    ZEVA_DEVICE_TYPE_UNLOCK_CODE unlock{};
    std::string sn0 = SimSerial(0);
    // Command 3 still succeeds on the high-A device, since gets and sets send an empty user name.
    EXPECT_EQ(std::make_pair(1, 0u),
              Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn0[0], 3, nullptr, 0, &unlock, sizeof unlock); }));
    EXPECT_EQ("UNLOCK-00000000", Text(unlock.szCode, sizeof unlock.szCode));
}

TEST_F(Requests, EveryGetCommandWithItsCopyRule) {
    StartDevsim("");
    std::string sn = SimSerial(0), mac = SimMac(0);
    // Wraps get commands on device 0. An input buffer is optional and is passed without const
    // because the SDK signature is non-const.
    auto get = [&](uint32_t cmd, void *out, uint32_t size, const void *in = nullptr, uint32_t inSize = 0) {
        return Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], cmd, const_cast<void *>(in), inSize, out, size); });
    };
    const std::pair<int, uint32_t> ok{1, 0u};
    ZEVA_DEVICE_CODE code{};
    ASSERT_EQ(ok, get(1, &code, sizeof code));
    // 12 is the length of "RC0000000000". The field is read only up to its first NUL.
    EXPECT_EQ(12u, code.dwCodeLen);
    EXPECT_EQ("RC0000000000", Text(code.szCode, 256));
    // Only the length and that many bytes are written: the host's own bytes stay after them.
    ZEVA_DEVICE_CODE marked;
    // Filling the record with 'x' shows exactly which bytes the SDK writes. Here that is the 12
    // code bytes followed by 244 untouched 'x' bytes, 256 in all, with no terminator added.
    std::memset(&marked, 'x', sizeof marked);
    ASSERT_EQ(ok, get(1, &marked, sizeof marked));
    EXPECT_EQ("RC0000000000" + std::string(244, 'x'), std::string(marked.szCode, 256));
    ZEVA_ENCRYPT_STRING enc{};
    ASSERT_EQ(ok, get(2, &enc, sizeof enc));
    // Command 2 returns a 44-byte string followed by the serial, so the length is 44 plus the
    // serial's length and the serial starts at offset 44.
    EXPECT_EQ(44u + sn.size(), enc.dwEncryptStringLen) << "the string, then the serial number";
    EXPECT_EQ(sn, Text(enc.szEncryptString + 44, 64));
    ZEVA_SECURITY_QUESTION_CFG q{};
    ASSERT_EQ(ok, get(6, &q, sizeof q));
    EXPECT_EQ(3u, q.struQuestion[2].dwID);
    EXPECT_EQ(1, q.struQuestion[2].byMark);
    std::unique_ptr<ZEVA_BIND_LIST_CFG> bind(new ZEVA_BIND_LIST_CFG());
    ASSERT_EQ(ok, get(12, bind.get(), sizeof *bind));
    EXPECT_EQ("BOUND-00000000-2", Text(bind->struDevice[1].szSerialNO, 64));
    ZEVA_SELF_CHECK self{};
    ASSERT_EQ(ok, get(17, &self, sizeof self));
    EXPECT_EQ(100, self.byProgress);
    EXPECT_EQ("12%", Text(self.szCPU, 32));
    // Command 18 takes no buffers in either direction and still succeeds.
    EXPECT_EQ(ok, Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], 18, nullptr, 0, nullptr, 0); }));
    ZEVA_QRCODES qr{};
    ASSERT_EQ(ok, get(21, &qr, sizeof qr));
    EXPECT_EQ("QR:" + mac + ":RC0000000000", Text(qr.szQRCode, 256));
    EXPECT_EQ("admin@devsim.test", Text(qr.szMailBoxAddr, 128));
    EXPECT_EQ(17u, qr.dwMailBoxLen);
    ZEVA_UNBIND_STATUS unbind{};
    ASSERT_EQ(ok, get(24, &unbind, sizeof unbind));
    EXPECT_EQ(2, unbind.byStatus);
    ZEVA_PASSWORD_RESET_TYPE types{};
    ASSERT_EQ(ok, get(27, &types, sizeof types));
    EXPECT_EQ(1, types.byPasswordResetTypeEnabled);
    EXPECT_EQ(1, types.byKWVerificationCodeEnabled);
    ZEVA_PHONE_QRCODE phone{};
    ASSERT_EQ(ok, get(29, &phone, sizeof phone));
    EXPECT_EQ("PHONE:" + mac, Text(phone.szQRCode, 1024));
    EXPECT_EQ("devsim.test", Text(phone.szDomainName, 256));
    ZEVA_DEVICE_CODE_V31 code31{};
    ASSERT_EQ(ok, get(30, &code31, sizeof code31));
    EXPECT_EQ("RC0000000000", Text(code31.szCode, 1024));
    ZEVA_ENCRYPT_STRING_V31 enc31{};
    ASSERT_EQ(ok, get(31, &enc31, sizeof enc31));
    // The V31 form of the encrypt string is only the 44 bytes, with no serial appended, unlike
    // command 2.
    EXPECT_EQ(44u, enc31.dwEncryptStringLen);
    char password[16] = "Sim12345";
    ZEVA_GUID_INFO_V31 guid31{};
    // Command 32, like command 5, needs the password as a 16-byte input.
    ASSERT_EQ(ok, get(32, &guid31, sizeof guid31, password, sizeof password));
    EXPECT_EQ("GUID-00000000-SIMULATED", std::string(reinterpret_cast<char *>(guid31.byGUID), guid31.dwGUIDLen));
    ZEVA_QRCODES_V31 qr31{};
    ASSERT_EQ(ok, get(33, &qr31, sizeof qr31));
    EXPECT_EQ("service@devsim.test", Text(qr31.szServiceMailBoxAddr, 128));
    ZEVA_DEVICE_TYPE_UNLOCK_CODE unlock{};
    // The same unlock-code get, addressed by MAC instead of serial.
    EXPECT_EQ(ok, Run([&] { return zeva.ZEVA_GetDeviceConfigByMAC(&mac[0], 3, nullptr, 0, &unlock, sizeof unlock); }));
}

TEST_F(Requests, EverySetCommand) {
    StartDevsim("");
    std::string sn = SimSerial(0), mac = SimMac(0);
    uint8_t out[256];
    // Each set first refills the output with 0xEE. Command 7 is given a 256-byte output and every
    // other command 128.
    auto set = [&](uint32_t cmd, void *in, uint32_t size) {
        std::memset(out, 0xEE, sizeof out);
        return Run([&] { return zeva.ZEVA_SetDeviceConfig(&sn[0], cmd, in, size, out, cmd == 7 ? 256 : 128); });
    };
    const std::pair<int, uint32_t> ok{1, 0u};
    std::unique_ptr<ZEVA_SECURITY_QUESTION_CFG> q(new ZEVA_SECURITY_QUESTION_CFG());
    const char *answers[] = {"north", "eight", "lake"};
    for (int i = 0; i < 3; ++i) {
        q->struQuestion[i].dwID = uint32_t(i + 1);
        q->struQuestion[i].byMark = 1;
        std::strcpy(q->struQuestion[i].szAnswer, answers[i]);
    }
    std::strcpy(q->szPassword, "Sim12345");
    // Here the answers sit in entries 0 to 2, together with the current password.
    EXPECT_EQ(ok, set(7, q.get(), sizeof *q));
    ZEVA_KWPLATFORM_STATUS_CFG kw{};
    kw.byEnable = 1;
    std::strcpy(kw.szPassword, "Sim12345");
    EXPECT_EQ(ok, set(8, &kw, sizeof kw));
    ZEVA_VERIFICATION_CODE_CFG vc{};
    std::strcpy(vc.szVerificationCode, "ABCDEF");
    std::strcpy(vc.szPassword, "Sim12345");
    EXPECT_EQ(ok, set(9, &vc, sizeof vc));
    std::unique_ptr<ZEVA_BIND_LIST_CFG> bind(new ZEVA_BIND_LIST_CFG());
    // All 32 entries are filled ("SERIAL-00-ABCDEF" to "SERIAL-31-ABCDEF"), and the request must
    // still succeed as one request.
    for (int i = 0; i < 32; ++i) {
        std::snprintf(bind->struDevice[i].szSerialNO, 64, "SERIAL-%02d-ABCDEF", i);
        bind->struDevice[i].byInUse = 1;
    }
    std::strcpy(bind->szPassword, "Sim12345");
    EXPECT_EQ(ok, set(13, bind.get(), sizeof *bind)) << "32 serials fit one request";
    ZEVA_WIFI_REGION_CFG region{};
    region.byMode = 1;
    region.byWifiRegion = 4;
    std::strcpy(region.szPassword, "Sim12345");
    EXPECT_EQ(ok, set(15, &region, sizeof region));
    region.byMode = 9;
    // Mode 9 is refused with 2005, while mode 1 with the same record succeeded.
    EXPECT_EQ(std::make_pair(0, 2005u), set(15, &region, sizeof region));
    ZEVA_CHANNEL_DEFAULT_PASSWORD_CFG channel{};
    std::strcpy(channel.szPassword, "Sim12345");
    std::strcpy(channel.szDefaultPassword, "Chan12345");
    EXPECT_EQ(ok, set(16, &channel, sizeof channel));
    ZEVA_QADRA_ENABLE_CFG qadra{};
    // The ID contains <, > and &. The simulator must report it exactly as sent, so these
    // characters survive the request's encoding.
    std::strcpy(qadra.szDevID, "DEV<1>&");
    std::strcpy(qadra.szQadraKey, "qkey");
    std::strcpy(qadra.szPassword, "Sim12345");
    EXPECT_EQ(ok, set(19, &qadra, sizeof qadra));
    EXPECT_TRUE(WaitHeard({"\"DevID\": \"DEV<1>&\""})) << "read unchanged by the device";
    ZEVA_MAILBOX_CFG mail{};
    std::strcpy(mail.szPassword, "Sim12345");
    std::strcpy(mail.szMailBoxAddr, "me@devsim.test");
    EXPECT_EQ(ok, set(20, &mail, sizeof mail));
    ZEVA_WIFI_PARAM wifi{};
    std::strcpy(wifi.szSSID, "lab");
    std::strcpy(wifi.szPassword, "wifipass");
    // Commands 22 and 23 are given no output buffer and a size of 0.
    EXPECT_EQ(ok, Run([&] { return zeva.ZEVA_SetDeviceConfig(&sn[0], 22, &wifi, sizeof wifi, nullptr, 0); }));
    EXPECT_EQ(ok, Run([&] { return zeva.ZEVA_SetDeviceConfig(&sn[0], 23, &wifi, sizeof wifi, nullptr, 0); }));
    EXPECT_EQ(ok, Run([&] { return zeva.ZEVA_WifiParamCfg(&mac[0], (char *)"lab", (char *)"wifipass"); }));
    EXPECT_EQ(ok, Run([&] { return zeva.ZEVA_WifiParamCheck(&mac[0], (char *)"lab", (char *)"wifipass"); }));
    ZEVA_TOVUK_UNBIND_CFG tovuk{};
    std::strcpy(tovuk.szPassword, "Sim12345");
    EXPECT_EQ(ok, set(25, &tovuk, sizeof tovuk));
    ZEVA_TOVUK_UNBIND_DEL_USERS_CFG del{};
    std::strcpy(del.szCode, "UNBIND-CODE");
    EXPECT_EQ(ok, set(26, &del, sizeof del));
    ZEVA_USER_TOKEN_CFG token{};
    std::strcpy(token.szUserToken, "tok");
    std::strcpy(token.szPassword, "Sim12345");
    EXPECT_EQ(ok, set(28, &token, sizeof token));
    std::strcpy(token.szPassword, "Wrong123");
    // The token set checks the password. The same record with a wrong one fails with 2009.
    EXPECT_EQ(std::make_pair(0, 2009u), set(28, &token, sizeof token));
    // Restoring the inactive state ends the device's password.
    ZEVA_RESTORE_INACTIVE_CFG restore{};
    std::strcpy(restore.szPassword, "Sim12345");
    // After the inactive state is restored, a new activation succeeds instead of failing with
    // 2021.
    EXPECT_EQ(ok, set(14, &restore, sizeof restore));
    EXPECT_EQ(std::make_pair(1, 0u), Run([&] { return zeva.ZEVA_ActivateDevice(&sn[0], (char *)"Again12345"); }));
}

// What the request exports log reaches the host's log file byte for byte, the GB2312
// separators A1 A2 of the null-argument line included.
TEST_F(Requests, RequestLinesInTheLogFile) {
    StartDevsim("");
    std::string logDir = dir / "sdklog/";
    std::filesystem::create_directories(logDir);
    // Level 3 logging into logDir. On failure the message shows the SDK's last error.
    ASSERT_EQ(1, zeva.ZEVA_SetLogToFile(3, logDir.c_str(), 0)) << zeva.ZEVA_GetLastError();
    std::string sn = SimSerial(0), mac = SimMac(0);
    ZEVA_NET_PARAM net{};
    std::strcpy(net.szIPv4Address, "10.77.1.80");
    net.wCmdPort = 8000;
    uint8_t ret[128] = {};
    // A null result buffer is rejected with 2005. This produces the null-argument log line that
    // the first expected line matches.
    EXPECT_EQ(std::make_pair(0, 2005u),
              Run([&] { return zeva.ZEVA_ModifyDeviceNetParam_V40(&mac[0], (char *)"Sim12345", &net, nullptr, 128); }));
    EXPECT_EQ(std::make_pair(1, 0u),
              Run([&] { return zeva.ZEVA_ModifyDeviceNetParam_V40(&mac[0], (char *)"Sim12345", &net, ret, 128); }));
    std::unique_ptr<ZEVA_RESET_PARAM> reset(new ZEVA_RESET_PARAM());
    reset->byResetType = 2;
    std::strcpy(reset->szCode, "RC9999999999");
    std::strcpy(reset->szPassword, "Reset2Pass");
    EXPECT_EQ(std::make_pair(0, 2009u), Reset(0, *reset, ret));
    ZEVA_KWPLATFORM_STATUS_CFG kw{};
    kw.byEnable = 1;
    std::strcpy(kw.szPassword, "Sim12345");
    EXPECT_EQ(std::make_pair(1, 0u),
              Run([&] { return zeva.ZEVA_SetDeviceConfig(&sn[0], 8, &kw, sizeof kw, ret, sizeof ret); }));
    // Each entry is a substring the log must contain. Entries end where the text starts to vary,
    // such as the pointer after "lpInBuffer[0x" or the XML body after "<?xml".
    const std::string lines[] = {
        "[ModifyDeviceNetParam_V40] sMAC\xA1\xA2 sPassword\xA1\xA2 lpNetParam or lpRetNetParam  is Null or "
        "dwOutBuffSize is 0! ",
        "[ModifyDeviceNetParam_V40] sMAC[" + mac +
            "] byDhcpEnable[0] byIPv6MaskLen[0] dwSDKOverTLSPort[0] szIPv4Address[10.77.1.80] szIPv4Gateway[] "
            "szIPv4SubNetMask[] szIPv6Address[] szIPv6Gateway[] wCmdPort[8000] wHttpPort[0]",
        "[CService::ModifyNetParam] Send XML is <?xml",
        "[ResetPasswd_V50] sDevSerialNO[" + sn +
            "] byEnableSyncIPCPW[0] byResetType[2] szAuthFile[] szCode[RC9999999999] szGUID[]",
        "[CService::ResetPassword] Send XML is <?xml",
        "[SetDeviceConfig] sDevSerialNO[" + sn + "] dwCommand[8] lpInBuffer[0x",
        "[CService::SetDeviceConfig] Send XML is <?xml",
    };
    // Reads and joins every file in the log directory, so the check does not depend on the log
    // file's name.
    auto logged = [&] {
        std::string all;
        for (const auto &file : std::filesystem::directory_iterator(logDir))
            all += ReadFile(file.path());
        return all;
    };
    for (const std::string &line : lines)
        EXPECT_TRUE(WaitFor([&] { return logged().find(line) != std::string::npos; }, 30000)) << line;
}

TEST_F(Requests, EachResultWordMapsToItsLastError) {
    std::string word = dir / "result";
    // "@" plus a path makes the simulator take its result word for deviceTypeUnlockCode from that
    // file. Rewriting the file before each request changes the answer without a restart.
    StartDevsim("--result " + ShellQuote("deviceTypeUnlockCode=@" + word));
    const struct {
        const char *word;
        int result;
        uint32_t error;
    } rows[] = {
        {"failed", 0, 2009},       {"success", 1, 0},           {"locked", 0, 2018},
        {"riskPassword", 0, 2020}, {"hasActivated", 0, 2021},   {"notActivated", 0, 2019},
        {"emptyEncryptString", 0, 2022}, {"exportFileOverDue", 0, 2023}, {"PasswordError", 0, 2024},
        {"LongAnswer", 0, 2025},   {"QuestionNumErr", 0, 2028}, {"invalidGUID", 0, 2026},
        {"AnswerError", 0, 2027},  {"IllegalVerificationCode", 0, 2033}, {"BindErrorDev", 0, 2034},
        {"ExcedMaxBindNum", 0, 2035}, {"notExist", 0, 2036},    {"notSetMailBox", 0, 2038},
        {"codeError", 0, 2039},    {"CodeError", 0, 2039},      {"notSetPhoneNo", 0, 2046},
    };
    std::string sn = SimSerial(0);
    ZEVA_DEVICE_TYPE_UNLOCK_CODE out{};
    for (const auto &row : rows) {
        WriteFile(word, row.word);
        EXPECT_EQ(std::make_pair(row.result, row.error),
                  Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], 3, nullptr, 0, &out, sizeof out); }))
            << row.word;
    }
}

TEST_F(Requests, FirstAnswerWithAnotherMacIsDropped) {
    // The simulator answers first with a foreign MAC and replies on both ports. The request must
    // skip that answer and take the real one.
    StartDevsim("--wrong-mac-first --reply both");
    std::string sn = SimSerial(0);
    ZEVA_DEVICE_CODE code{};
    // 260 covers the 4-byte length plus the 256-byte code field.
    EXPECT_EQ(std::make_pair(1, 0u), Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], 1, nullptr, 0, &code, 260); }));
    EXPECT_EQ("RC0000000000", Text(code.szCode, 256));
    // A later request on the same device must not take one of the leftover duplicate answers for
    // its own.
    EXPECT_TRUE(PasswordIs(0, "Sim12345")) << "the duplicates of the last answer disturb no later request";
}

// Requests from several host threads, each answered on both ports, so that two receive threads
// store the same answer while the request reads it: every request gets its own device's record
// (and ThreadSanitizer sees every store ordered before the read).
TEST_F(Requests, ManyThreadsEachGetTheirDevicesAnswer) {
    constexpr int kDevices = 4, kRounds = 10;
    StartDevsim("--reply both", 0, kDevices);
    // Each thread writes only its own element of wrong, and the main thread reads them only after
    // every join. The vector needs no lock.
    std::vector<std::string> wrong(kDevices);
    std::vector<std::thread> hosts;
    for (int n = 0; n < kDevices; ++n)
        hosts.emplace_back([&, n] {
            std::string sn = SimSerial(n);
            char expect[32];
            // Device n's code is "UNLOCK-" plus n in eight digits, for example "UNLOCK-00000002"
            // for n = 2.
            std::snprintf(expect, sizeof expect, "UNLOCK-%08d", n);
            // The loop stops at the first wrong answer, so the stored message names the first
            // failing round, its result and the code received.
            for (int round = 0; round < kRounds && wrong[n].empty(); ++round) {
                ZEVA_DEVICE_TYPE_UNLOCK_CODE out{};
                int ok = zeva.ZEVA_GetDeviceConfig(&sn[0], 3, nullptr, 0, &out, sizeof out);
                if (!ok || Text(out.szCode, sizeof out.szCode) != expect)
                    wrong[n] = "round " + std::to_string(round) + ": " + std::to_string(ok) + " [" +
                               Text(out.szCode, sizeof out.szCode) + "]";
            }
        });
    for (std::thread &t : hosts)
        t.join();
    for (int n = 0; n < kDevices; ++n)
        EXPECT_EQ("", wrong[n]) << SimSerial(n);
}

// Each simulator sends one hostile answer with the request's Uuid before its real one: the
// request ends with the right answer or a clear error, never a wrong success.
TEST_F(Requests, HostileAnswers) {
    const char *kinds[] = {"no-mac", "long-code", "huge-code", "qr-overflow", "many-questions", "many-serials", "echo"};
    for (int n = 0; n < 7; ++n)
        StartDevsim(std::string("--hostile ") + kinds[n], n, 1);
    // 13076 bytes is the largest size any request below passes, the one for the question list.
    std::vector<uint8_t> out(13076);
    auto get = [&](int n, uint32_t cmd, uint32_t size) {
        std::string sn = SimSerial(n);
        // Zero-filling before each call keeps one device's data from being read as another's.
        std::fill(out.begin(), out.end(), 0);
        return Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], cmd, nullptr, 0, out.data(), size); });
    };
    // An answer without MAC is taken: this one says "failed".
    EXPECT_EQ(std::make_pair(0, 2009u), get(0, 3, 388));
    // Oversized codes and QR data end with 2047 rather than a cut copy, at the record sizes 260
    // and 652.
    EXPECT_EQ(std::make_pair(0, 2047u), get(1, 1, 260));
    EXPECT_EQ(std::make_pair(0, 2047u), get(2, 1, 260));
    EXPECT_EQ(std::make_pair(0, 2047u), get(3, 21, 652));
    EXPECT_EQ(std::make_pair(1, 0u), get(4, 6, 13076));
    auto *q = reinterpret_cast<ZEVA_SECURITY_QUESTION_CFG *>(out.data());
    // With the large buffer, all 32 questions arrive; the last entry carries ID 32.
    EXPECT_EQ(32u, q->struQuestion[31].dwID);
    EXPECT_EQ(std::make_pair(1, 0u), get(5, 12, 6288));
    auto *bind = reinterpret_cast<ZEVA_BIND_LIST_CFG *>(out.data());
    EXPECT_EQ("HOSTILE-32", Text(bind->struDevice[31].szSerialNO, 64));
    // Our own request come back is no answer: the device's real one is taken.
    EXPECT_EQ(std::make_pair(1, 0u), get(6, 3, 388));
    // The unlock code starts at offset 4, after the 4-byte field that precedes it in the record.
    EXPECT_EQ("UNLOCK-00000006", Text(reinterpret_cast<char *>(out.data()) + 4, 256));
    std::string sn = SimSerial(6);
    // And through an exchange first: an active device says so.
    EXPECT_EQ(std::make_pair(0, 2021u), Run([&] { return zeva.ZEVA_ActivateDevice(&sn[0], (char *)"Sim12345"); }));
}

// Answers that fit the newer records but not the older ones: the older commands end with "buffer
// size not enough" rather than a cut or overflowing copy.
TEST_F(Requests, CopyRulesOfTheOlderRecords) {
    StartDevsim("--hostile code-200", 0, 1);
    StartDevsim("--hostile guid-200", 1, 1);
    StartDevsim("--hostile qr-300", 2, 1);
    // 1548 is the largest size used below, for command 33, and the buffer is filled with 0xEE so
    // untouched bytes stay visible.
    std::vector<uint8_t> out(1548);
    char password[16] = "Sim12345";
    auto get = [&](int n, uint32_t cmd, uint32_t size, void *in = nullptr) {
        std::string sn = SimSerial(n);
        std::fill(out.begin(), out.end(), 0xEE);
        // When a password is given it is sent as all 16 bytes of its buffer.
        return Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], cmd, in, in ? 16 : 0, out.data(), size); });
    };
    const std::pair<int, uint32_t> ok{1, 0u}, tooSmall{0, 2047u};
    uint32_t len;
    EXPECT_EQ(tooSmall, get(0, 1, 260));
    // 1028 is the 4-byte length plus the 1024-byte V31 code field. The first four bytes then hold
    // the 200 the simulator sent.
    EXPECT_EQ(ok, get(0, 30, 1028));
    std::memcpy(&len, out.data(), 4);
    EXPECT_EQ(200u, len);
    EXPECT_EQ(tooSmall, get(1, 5, 388, password));
    // After the refusal, out[4], the first byte past the length slot, still holds its 0xEE fill.
    EXPECT_EQ(0xEE, out[4]) << "nothing copied";
    EXPECT_EQ(ok, get(1, 32, 900, password));
    std::memcpy(&len, out.data(), 4);
    EXPECT_EQ(200u, len);
    EXPECT_EQ(tooSmall, get(2, 21, 652));
    EXPECT_EQ(ok, get(2, 33, 1548));
    std::memcpy(&len, out.data(), 4);
    EXPECT_EQ(300u, len);
}

TEST_F(Requests, NotStartedAndNoUsableService) {
    StartDevsim("");
    std::string sn = SimSerial(0);
    ZEVA_DEVICE_TYPE_UNLOCK_CODE out{};
    // No service can send: "SDK Error!" with the request's 2015, also where the socket's own
    // failure was the firewall's refusal (2040).
    const struct {
        // Each row gives a shell command that breaks the host's network, one that undoes it, and
        // the error expected in between.
        const char *state, *enter, *leave;
        uint32_t code;
    } rows[] = {
        {"requests refused by the firewall",
         "nft add table inet zt && nft add chain inet zt out '{ type filter hook output priority 0; }' && "
         "nft add rule inet zt out udp dport 35090 drop",
         "nft delete table inet zt", 2015},
        {"adapter down", "ip link set h1 down", "ip link set h1 up", 2015},
    };
    for (const auto &row : rows) {
        // A failing enter or leave command stops the test. Otherwise the next row would start on a
        // network left broken.
        ASSERT_EQ(0, lab.Exec(host, row.enter).status) << row.state;
        EXPECT_EQ(std::make_pair(0, row.code),
                  Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], 3, nullptr, 0, &out, sizeof out); }))
            << row.state;
        ASSERT_EQ(0, lab.Exec(host, row.leave).status) << row.state;
    }
    // After ZEVA_Stop, started is cleared so the fixture knows the SDK is stopped. A request then
    // fails with 2002.
    ASSERT_EQ(1, zeva.ZEVA_Stop());
    started = false;
    EXPECT_EQ(std::make_pair(0, 2002u), Run([&] { return zeva.ZEVA_GetDeviceConfig(&sn[0], 3, nullptr, 0, &out, sizeof out); }));
}

}  // namespace
