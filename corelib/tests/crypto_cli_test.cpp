// Keys and ciphers checked from outside with the openssl tool: RSA keys made here pass its key
// check and decrypt what it encrypted under our public key; SM2 cipher texts cross both ways
// after the C1 || C3 || C2 <-> DER conversion; the GM/T SM2 example decrypts; SM4-CBC, ChaCha20
// with a counter and ECDH agree with it.
#include <climits>
#include <cstring>

#include "service_test_util.h"
#include "ssl_test_util.h"

using namespace Vorezi;
using namespace cryptotest;

namespace {

// Adds a per-test scratch directory to CryptoTest, whose m_pTrans provides the SSLTrans entries
// used below.
class CryptoCli : public CryptoTest {
protected:
    // Created with the fixture, so each test starts with an empty directory.
    ScratchDir m_Dir;
    // A scratch file's name as a word of a shell command.
    std::string Path(const std::string &name) { return ShellQuote(m_Dir.File(name)); }
};

// ---- DER of OpenSSL's SM2 cipher text: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 } ----

Bytes DerLength(size_t n) {
    // Short form below 128. Up to 255 it is 0x81 plus one byte, so 200 becomes 81 C8. Otherwise
    // 0x82 plus two bytes, which covers lengths up to 65535.
    if (n < 0x80)
        return {static_cast<unsigned char>(n)};
    if (n < 0x100)
        return {0x81, static_cast<unsigned char>(n)};
    return {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

// Tag, then the encoded length, then the content.
Bytes DerItem(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    Bytes len = DerLength(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes DerInteger(const unsigned char *p, size_t n) {
    // Strips leading zero bytes but keeps at least one, so zero encodes as 02 01 00.
    while (n > 1 && *p == 0) {
        p++;
        n--;
    }
    Bytes content;
    // A set top bit would read as negative, so a 00 is added in front. A 32-byte x starting 0x9A
    // becomes 02 21 00 9A ….
    if (*p & 0x80)
        content.push_back(0);
    content.insert(content.end(), p, p + n);
    return DerItem(0x02, content);
}

// Reads one item of the given tag at pos; its content.
Bytes DerRead(const Bytes &der, size_t &pos, unsigned char tag) {
    // EXPECT, not ASSERT, so a wrong tag is recorded and reading goes on. at() throws if the
    // header runs past the end.
    EXPECT_EQ(der.at(pos), tag);
    pos++;
    size_t n = der.at(pos++);
    // Long form: the low seven bits count the length bytes that follow, so 81 C8 gives n = 200.
    if (n & 0x80) {
        int iBytes = n & 0x7f;
        n = 0;
        while (iBytes--)
            n = (n << 8) | der.at(pos++);
    }
    Bytes content(der.begin() + pos, der.begin() + pos + n);
    pos += n;
    return content;
}

// The raw text is 04 || x (bytes 1–32) || y (33–64) || C3 (65–96) || C2. The leading 04 is dropped
// because the DER holds only the two coordinates.
Bytes Sm2ToDer(const Bytes &raw) {
    Bytes seq;
    for (const Bytes &part : {DerInteger(&raw[1], 32), DerInteger(&raw[33], 32),
                              DerItem(0x04, Bytes(raw.begin() + 65, raw.begin() + 97)),
                              DerItem(0x04, Bytes(raw.begin() + 97, raw.end()))})
        seq.insert(seq.end(), part.begin(), part.end());
    return DerItem(0x30, seq);
}

Bytes Sm2FromDer(const Bytes &der) {
    size_t pos = 0;
    // Reads the outer SEQUENCE, then resets pos to walk inside its content.
    Bytes seq = DerRead(der, pos, 0x30);
    pos = 0;
    Bytes raw{0x04};
    for (int i = 0; i < 2; i++) {
        Bytes n = DerRead(seq, pos, 0x02);
        // Drops the sign byte that DerInteger adds to a 33-byte integer.
        while (n.size() > 32)
            n.erase(n.begin());
        // DER strips leading zeros, so shorter coordinates are left-padded back to 32 bytes.
        raw.insert(raw.end(), 32 - n.size(), 0);
        raw.insert(raw.end(), n.begin(), n.end());
    }
    // C3 comes before C2, matching the raw order.
    for (int i = 0; i < 2; i++) {
        Bytes s = DerRead(seq, pos, 0x04);
        raw.insert(raw.end(), s.begin(), s.end());
    }
    return raw;
}

// ---- RSA ----

struct RsaCase {
    // b2048 selects the generator and decrypt entry; iPubLen is the expected size of the public
    // DER.
    bool b2048;
    int iPubLen;
};

TEST_F(CryptoCli, RsaKeysPassTheToolsCheckAndDecryptItsCipherText) {
    // With a three-byte exponent such as 65537, RSA-1024 gives 3 + 3 + 1 + 128 + 5 = 140, and
    // RSA-2048 gives 4 + 4 + 1 + 256 + 5 = 270.
    for (RsaCase c : {RsaCase{false, 140}, RsaCase{true, 270}}) {
        Bytes pub(2048), pri(2048);
        int iPubLen = 0, iPriLen = 0;
        int iRet = c.b2048 ? m_pTrans->SSLTrans_GeneralRSAKey2048(pub.data(), &iPubLen, pri.data(), &iPriLen)
                           : m_pTrans->SSLTrans_GeneralRSAKey(pub.data(), &iPubLen, pri.data(), &iPriLen);
        ASSERT_EQ(iRet, 1);
        EXPECT_EQ(iPubLen, c.iPubLen);
        // Trimmed to the reported lengths, so the files hold only the DER.
        pub.resize(iPubLen);
        pri.resize(iPriLen);
        m_Dir.Write("pri.der", pri);
        m_Dir.Write("pub.der", pub);
        std::string out;
        // -check tests the private key's internal consistency. The tool's output is printed if it
        // fails.
        ASSERT_EQ(RunTool("openssl rsa -inform DER -in " + Path("pri.der") + " -check -noout", &out), 0) << out;
        EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
        // Turns the PKCS#1 public DER into the PEM SubjectPublicKeyInfo that pkeyutl reads.
        ASSERT_EQ(RunTool("openssl rsa -RSAPublicKey_in -pubin -inform DER -in " + Path("pub.der") + " -out " +
                      Path("pub.pem")),
                  0);
        Bytes secret = Text("sixteen byte key");
        m_Dir.Write("msg", secret);
        ASSERT_EQ(RunTool("openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") +
                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + Path("msg") + " -out " + Path("ct")),
                  0);
        Bytes ct = m_Dir.Read("ct");
        // 256 bytes holds the plain text under either modulus. Only the first 16 bytes are
        // compared.
        Bytes plain(256, 0);
        iRet = c.b2048 ? m_pTrans->SSLTrans_DecryptByPrivateKey2048(static_cast<int>(ct.size()), ct.data(),
                                                                    plain.data(), pri.data(), iPriLen)
                       : m_pTrans->SSLTrans_DecryptByPrivateKey(static_cast<int>(ct.size()), ct.data(), plain.data(),
                                                                pri.data(), iPriLen);
        ASSERT_EQ(iRet, 1);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), secret);
        // A buffer that holds just the plain text is enough: nothing is written beyond it.
        GuardedBuffer exact(secret.size());
        ASSERT_NE(exact.Data(), nullptr);
        iRet = c.b2048 ? m_pTrans->SSLTrans_DecryptByPrivateKey2048(static_cast<int>(ct.size()), ct.data(),
                                                                    exact.Data(), pri.data(), iPriLen)
                       : m_pTrans->SSLTrans_DecryptByPrivateKey(static_cast<int>(ct.size()), ct.data(), exact.Data(),
                                                                pri.data(), iPriLen);
        ASSERT_EQ(iRet, 1);
        EXPECT_EQ(Bytes(exact.Data(), exact.Data() + secret.size()), secret);
        // A damaged cipher text or key is refused.
        ct[ct.size() / 2] ^= 0x40;
        EXPECT_EQ(m_pTrans->SSLTrans_DecryptByPrivateKey(static_cast<int>(ct.size()), ct.data(), plain.data(),
                                                         pri.data(), iPriLen),
                  0);
        // A key length of 20 bytes is refused.
        EXPECT_EQ(m_pTrans->SSLTrans_DecryptByPrivateKey(static_cast<int>(ct.size()), ct.data(), plain.data(),
                                                         pri.data(), 20),
                  0);
    }
}

// ---- SM2 ----

TEST_F(CryptoCli, Sm2DecryptsTheGmtWorkedExample) {
    Bytes pri = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    // 116 bytes: 04, the 64 bytes of C1's coordinates, the 32-byte C3, then a 19-byte C2.
    Bytes ct = Hex("04"
                   "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                   "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
                   "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
                   "21886CA989CA9C7D58087307CA93092D651EFA");
    Bytes out(32);
    // No crypt object is passed. The output capacity is 32 bytes.
    MORVA_SM2_PARAM p = {nullptr, ct.data(), static_cast<int>(ct.size()), out.data(), 32, pri.data(), 32};
    ASSERT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&p), 1);
    // iOutputBufLen is in and out: it comes back as the plain length, 19.
    EXPECT_EQ(p.iOutputBufLen, 19);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 19), "encryption standard");
}

TEST_F(CryptoCli, Sm2RoundTripAndRefusals) {
    Bytes pub(65), pri(32);
    int iPubLen = 0, iPriLen = 0;
    // The public key is an uncompressed point (04 || x || y, 65 bytes); the private key is a
    // 32-byte scalar.
    ASSERT_EQ(m_pTrans->SSLTrans_GenerateSM2Key(pub.data(), &iPubLen, pri.data(), &iPriLen), 1);
    EXPECT_EQ(iPubLen, 65);
    EXPECT_EQ(iPriLen, 32);
    EXPECT_EQ(pub[0], 0x04);
    Bytes msg = Text("sixteen byte msg"), ct(113), back(16);
    MORVA_SM2_PARAM enc = {nullptr, msg.data(), 16, ct.data(), 112, pub.data(), 65};
    // 112 is one byte short of 1 + 64 + 32 + 16 = 113.
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Encrypt(&enc), 0);  // no room for C1 || C3 || C2
    enc.iOutputBufLen = 113;
    ASSERT_EQ(m_pTrans->SSLTrans_SM2Encrypt(&enc), 1);
    // On success, the output length is the bytes actually written.
    EXPECT_EQ(enc.iOutputBufLen, 113);
    MORVA_SM2_PARAM dec = {nullptr, ct.data(), 113, back.data(), 16, pri.data(), 32};
    ASSERT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&dec), 1);
    EXPECT_EQ(back, msg);
    // Damage to C2, C3 or C1 is detected, and the log names the step that refused it. A C1 off
    // the curve is refused where its coordinates are set (OpenSSL 1.1.1 and later check the
    // point there) or else at the curve check.
    const std::string kPrefix = "COpenSSLAPI::SSLTrans_SM2Decrypt,";
    const struct {
        size_t uAt;
        std::vector<std::string> steps;  // one of them is logged
    } kDamage[] = {{100, {"memcmp failed"}},
                   {70, {"memcmp failed"}},
                   {10, {"m_fnEcPointSetAffineCoordinatesGfp failed", "m_fnEcPointIsOnCurve failed"}}};
    for (const auto &d : kDamage) {
        // Labels any failure with the damaged offset.
        SCOPED_TRACE(d.uAt);
        Bytes bad = ct;
        bad[d.uAt] ^= 1;
        dec.pInputBuf = bad.data();
        servicetest::LogCapture log;
        EXPECT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&dec), 0);
        size_t uLogged = 0;
        for (const std::string &step : d.steps)
            uLogged += log.Matching("[ERR] " + kPrefix + step).size();
        // Exactly one of the listed steps is logged for each damage.
        EXPECT_EQ(uLogged, 1u);
    }
    // A truncated message (no C2) or an empty one is refused before any parsing.
    dec.pInputBuf = ct.data();
    // 97 bytes is C1 and C3 with no C2; 40 bytes is shorter than C1 alone.
    dec.iInputBufLen = 97;
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&dec), 0);
    dec.iInputBufLen = 40;
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&dec), 0);
    // An empty plain text is refused for encryption.
    enc.iInputBufLen = 0;
    enc.iOutputBufLen = 113;
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Encrypt(&enc), 0);
    // Keys shorter than a point or a scalar, at the end of readable memory, are refused unread;
    // so is a message whose cipher text length overflows.
    GuardedBuffer shortKey(16);
    // Only the first 16 bytes of the public point are copied.
    memcpy(shortKey.Data(), pub.data(), 16);
    enc.iInputBufLen = 16;
    enc.pKey = shortKey.Data();
    enc.iKeyLen = 16;
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Encrypt(&enc), 0);
    dec.iInputBufLen = 113;
    dec.pKey = shortKey.Data();
    dec.iKeyLen = 16;
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&dec), 0);
    enc.pKey = pub.data();
    enc.iKeyLen = 65;
    // Adding the 97 bytes of C1 and C3 to INT_MAX - 10 exceeds INT_MAX, so this length is refused.
    enc.iInputBufLen = INT_MAX - 10;
    enc.iOutputBufLen = INT_MAX;
    EXPECT_EQ(m_pTrans->SSLTrans_SM2Encrypt(&enc), 0);
}

TEST_F(CryptoCli, Sm2CipherTextsCrossWithTheTool) {
    ASSERT_EQ(RunTool("openssl genpkey -algorithm SM2 -out " + Path("k.pem")), 0);
    ASSERT_EQ(RunTool("openssl pkey -in " + Path("k.pem") + " -pubout -out " + Path("pub.pem")), 0);
    // The DER form of the tool's key, which is where the raw scalar and point are taken from.
    ASSERT_EQ(RunTool("openssl ec -in " + Path("k.pem") + " -outform DER -out " + Path("k.der")), 0);
    // ECPrivateKey of a 256-bit curve: the scalar at 7, the point in the last 65 bytes.
    Bytes der = m_Dir.Read("k.der");
    // At 121 bytes the layout is fixed, so the offsets below are valid.
    ASSERT_EQ(der.size(), 121u);
    // Bytes 0–6 are 30 77 02 01 01 04 20, the header before the 32-byte scalar.
    Bytes pri(der.begin() + 7, der.begin() + 39), pub(der.end() - 65, der.end());
    ASSERT_EQ(pub[0], 0x04);

    Bytes msg = Text("a message that crosses both ways");
    m_Dir.Write("msg", msg);
    ASSERT_EQ(RunTool("openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -in " + Path("msg") + " -out " +
                  Path("theirs.der")),
              0);
    // The tool's DER cipher text becomes the raw C1 || C3 || C2 layout that the library reads.
    Bytes raw = Sm2FromDer(m_Dir.Read("theirs.der"));
    // The raw form is 97 bytes longer than the message.
    ASSERT_EQ(raw.size(), msg.size() + 97);
    Bytes back(msg.size());
    MORVA_SM2_PARAM dec = {nullptr, raw.data(), static_cast<int>(raw.size()), back.data(),
                           static_cast<int>(back.size()), pri.data(), 32};
    ASSERT_EQ(m_pTrans->SSLTrans_SM2Decrypt(&dec), 1);
    EXPECT_EQ(back, msg);

    // Sized exactly for C1, C3 and a C2 as long as the message.
    Bytes ours(msg.size() + 97);
    MORVA_SM2_PARAM enc = {nullptr, msg.data(), static_cast<int>(msg.size()), ours.data(),
                           static_cast<int>(ours.size()), pub.data(), 65};
    ASSERT_EQ(m_pTrans->SSLTrans_SM2Encrypt(&enc), 1);
    // Re-encoded as DER, the form that the tool's pkeyutl -decrypt reads.
    m_Dir.Write("ours.der", Sm2ToDer(ours));
    ASSERT_EQ(RunTool("openssl pkeyutl -decrypt -inkey " + Path("k.pem") + " -in " + Path("ours.der") + " -out " +
                  Path("plain")),
              0);
    EXPECT_EQ(m_Dir.Read("plain"), msg);
}

// ---- Symmetric ciphers against openssl enc ----

TEST_F(CryptoCli, Sm4CbcAndChaCha20CounterAgreeWithTheTool) {
    Bytes key = Hex("0123456789abcdeffedcba9876543210"), iv = Hex("000102030405060708090a0b0c0d0e0f");
    // 37 bytes is not a multiple of 16, so padding brings it to 48. out has 53 bytes, which fits.
    Bytes msg = Text("thirty-seven bytes of SM4 plain text!");
    m_Dir.Write("msg", msg);
    ASSERT_EQ(RunTool("openssl enc -sm4-cbc -K " + ToHex(key) + " -iv " + ToHex(iv) + " -in " + Path("msg") + " -out " +
                  Path("sm4")),
              0);
    Bytes out(msg.size() + 16);
    MORVA_SM4_PARAM p = {};
    p.pInputBuf = msg.data();
    p.iInputBufLen = static_cast<int>(msg.size());
    p.pOutputBuf = out.data();
    p.iOutputBufLen = static_cast<int>(out.size());
    p.pKey = key.data();
    p.iKeyLen = 16;
    p.pIv = iv.data();
    p.iIvLen = 16;
    p.iMode = SM4_MODE_CBC;
    // Passing 1 gives encryption, as the comparison with the tool's cipher text below shows.
    ASSERT_EQ(m_pTrans->SSLTrans_SM4(&p, 1), 1);
    // Trimmed to the reported length. openssl enc pads by default, so a match means the padding
    // agrees too.
    out.resize(p.iOutputBufLen);
    EXPECT_EQ(out, m_Dir.Read("sm4"));

    // Counter 256 gives the counter bytes 01 01 01 01 in front of the nonce.
    Bytes ckey(32), nonce = Hex("000000090000004a00000000");
    // The ChaCha20 key is bytes 0 through 31.
    for (int i = 0; i < 32; i++)
        ckey[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(RunTool("openssl enc -chacha20 -K " + ToHex(ckey) + " -iv 01010101" + ToHex(nonce) + " -in " +
                  Path("msg") + " -out " + Path("chacha")),
              0);
    Bytes stream(msg.size());
    // In and out: the stream buffer's capacity on entry.
    int iOutLen = static_cast<int>(stream.size());
    ASSERT_EQ(m_pTrans->SSLTrans_ChaCha20(stream.data(), &iOutLen, msg.data(), static_cast<int>(msg.size()),
                                          ckey.data(), 256, nonce.data()),
              1);
    EXPECT_EQ(stream, m_Dir.Read("chacha"));
}

// ---- ECDH ----

TEST_F(CryptoCli, EcdhAgreesBothWaysAndWithTheTool) {
    struct Party {
        // Each party holds the public point, the private DER and the SubjectPublicKeyInfo DER,
        // each with its length.
        Bytes pub = Bytes(512), pri = Bytes(512), spki = Bytes(512);
        int iPub = 0, iPri = 0, iSpki = 0;
    } a, b;
    for (Party *p : {&a, &b}) {
        ASSERT_EQ(m_pTrans->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_256_R1, p->pub.data(), &p->iPub, p->pri.data(),
                                                           &p->iPri, p->spki.data(), &p->iSpki),
                  1);
        // A 65-byte uncompressed P-256 point and a 91-byte SubjectPublicKeyInfo.
        EXPECT_EQ(p->iPub, 65);
        EXPECT_EQ(p->iSpki, 91);
    }
    Bytes s1(256), s2(256), s3(256);
    int i1 = 0, i2 = 0, i3 = 0;
    // A's private key with B's point, B's with A's point, then A's with B's SubjectPublicKeyInfo
    // through the ECC entry: all three must give one secret.
    ASSERT_EQ(m_pTrans->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, s1.data(), &i1, a.pri.data(), a.iPri,
                                                     b.pub.data(), b.iPub),
              1);
    ASSERT_EQ(m_pTrans->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, s2.data(), &i2, b.pri.data(), b.iPri,
                                                     a.pub.data(), a.iPub),
              1);
    ASSERT_EQ(m_pTrans->SSLTrans_ECCDHComputeShareKey(TYPE_SECP_256_R1, s3.data(), &i3, a.pri.data(), a.iPri,
                                                      b.spki.data(), b.iSpki),
              1);
    ASSERT_EQ(i1, 32);
    EXPECT_EQ(ToHex(s1.data(), 32), ToHex(s2.data(), 32));
    EXPECT_EQ(ToHex(s1.data(), 32), ToHex(s3.data(), 32));

    // Only the reported lengths are written, so the tool reads clean DER.
    m_Dir.Write("a.der", Bytes(a.pri.begin(), a.pri.begin() + a.iPri));
    m_Dir.Write("b.spki", Bytes(b.spki.begin(), b.spki.begin() + b.iSpki));
    // The private DER is read as an EC key and rewritten as PEM for pkeyutl -derive.
    ASSERT_EQ(RunTool("openssl ec -inform DER -in " + Path("a.der") + " -out " + Path("a.pem")), 0);
    ASSERT_EQ(RunTool("openssl pkey -pubin -inform DER -in " + Path("b.spki") + " -out " + Path("b.pem")), 0);
    ASSERT_EQ(RunTool("openssl pkeyutl -derive -inkey " + Path("a.pem") + " -peerkey " + Path("b.pem") + " -out " +
                  Path("secret")),
              0);
    EXPECT_EQ(ToHex(m_Dir.Read("secret")), ToHex(s1.data(), 32));

    // P-384 and SM2 keys have no DER public key here; a peer point off the curve is refused.
    Bytes untouched(512, 0xC3);
    int iUntouched = -7;
    ASSERT_EQ(m_pTrans->SSLTrans_GenerateECDHPubPriKey(TYPE_SECP_384_R1, a.pub.data(), &a.iPub, a.pri.data(),
                                                       &a.iPri, untouched.data(), &iUntouched),
              1);
    // 97 = 1 + 2 × 48 for a P-384 point.
    EXPECT_EQ(a.iPub, 97);
    EXPECT_EQ(iUntouched, -7);
    EXPECT_EQ(untouched[0], 0xC3);
    Bytes offCurve = b.pub;
    // Byte 40 lies in the y coordinate (bytes 33–64), so flipping a bit there moves the point off
    // the curve.
    offCurve[40] ^= 1;
    EXPECT_EQ(m_pTrans->SSLTrans_ECDHComputeShareKey(TYPE_SECP_256_R1, s1.data(), &i1, b.pri.data(), b.iPri,
                                                     offCurve.data(), 65),
              0);
}

}  // namespace
