// The encryption facade against published vectors and the openssl command as the outside reference.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "module/crypto/Encrypt.h"
#include "morva/ComInterfaceMorva.h"
#include "support/shell.h"
#include "sdk_test_util.h"

using namespace ZEVA;
using zeva::test::Sh;
using zeva::test::ShellQuote;

namespace {

// Checks the CEncrypt facade (AES in CBC and ECB, RSA decryption with 1024- and 2048-bit keys, MD5
// and SHA-256, random hex text) against fixed vectors and against the openssl command run through
// the shell. Each test gets a fresh fixture: SetUp calls Morva_Init, TearDown calls Morva_Fini,
// and the fixture owns one CEncrypt and one scratch directory. The helpers wrap the
// buffer-and-length calls and return the string "refused" on failure, so a test can compare a
// refusal and a result the same way. Openssl writes its input to the scratch directory and reads
// openssl's output file back, so its calls run one after another.
std::string Unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

using sdktest::Hex;

// Reinterprets the string's own storage without copying, so the pointer is valid only while that
// string lives unchanged.
const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The crypt objects live in the core library's state.
class Encrypt : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(1, Morva_Init()); }
    void TearDown() override { Morva_Fini(); }

    // openssl's output for the input under the given arguments, read from a file. dgst takes its
    // input file without a flag.
    std::string Openssl(const std::string &args, const std::string &input, const std::string &inFlag = "-in ") {
        // Every call overwrites the same "in" and "out" files. A failing command is only an EXPECT
        // failure, so the stale or empty output that comes back makes the comparison fail rather
        // than stop the test.
        sdktest::WriteFile(dir / "in", input);
        auto r = Sh("openssl " + args + " -out " + ShellQuote(dir / "out") + " " + inFlag + ShellQuote(dir / "in"));
        EXPECT_EQ(0, r.status) << args << ": " << r.out;
        return sdktest::ReadFile(dir / "out");
    }

    std::string CbcEncrypt(const std::string &plain, const std::string &key, const std::string &iv, int pad) {
        // 1040 is 1024 plus one block, so a 1024-byte input padded by a block still fits. A
        // refusal then comes from the facade's own limit, not from this buffer.
        std::string out(1040, '\0');
        // If a call succeeded without setting the length, size_t(-1) would make substr return all
        // 1040 bytes, which no expected value matches.
        int outLen = -1;
        if (!enc.AesCbcEncrypt(Bytes(plain), int(plain.size()), reinterpret_cast<uint8_t *>(&out[0]),
                               int(out.size()), &outLen, Bytes(key), 16, Bytes(iv), 16, pad))
            return "refused";
        return out.substr(0, size_t(outLen));
    }

    std::string CbcDecrypt(const std::string &cipher, const std::string &key, const std::string &iv) {
        std::string out(1040, '\0');
        int outLen = -1;
        if (!enc.AesCbcDecrypt(Bytes(cipher), int(cipher.size()), reinterpret_cast<uint8_t *>(&out[0]),
                               int(out.size()), &outLen, Bytes(key), 16, Bytes(iv), 16))
            return "refused";
        return out.substr(0, size_t(outLen));
    }

    std::string Ecb(bool encrypt, const std::string &in, const std::string &key) {
        // Rounds up to whole blocks, for example 17 bytes gives (17+15)/16*16 = 32. The whole
        // buffer is returned because these calls report no length.
        std::string out((in.size() + 15) / 16 * 16, '\0');
        // Both operations share one signature, so a pointer to member picks the direction.
        auto op = encrypt ? &CEncrypt::AesEcbEncrypt : &CEncrypt::AesEcbDecrypt;
        if (!(enc.*op)(Bytes(in), int(in.size()), reinterpret_cast<uint8_t *>(&out[0]), int(out.size()), Bytes(key),
                       int(key.size())))
            return "refused";
        return out;
    }

    // The C module's form: pads inside the input buffer, so it gets room for the padded length.
    std::string Ecb128(const std::string &in, const std::string &key) {
        std::string buf = in, out(in.size() + 16, '\0');
        // Always at least one block past the whole blocks of input: 17 gives 32, 16 gives 32, 0
        // gives 16. resize fills the added bytes with zeros, while in.size() tells the call where
        // the data ends.
        int padded = int(in.size() / 16 * 16 + 16);
        buf.resize(size_t(padded));
        int outLen = -1;
        if (enc.AesEcbEncrypt128(reinterpret_cast<uint8_t *>(&buf[0]), padded, int(in.size()),
                                 reinterpret_cast<uint8_t *>(&out[0]), int(out.size()), &outLen, Bytes(key)) != 1)
            return "refused";
        return out.substr(0, size_t(outLen));
    }

    CEncrypt enc;
    sdktest::ScratchDir dir;
};

const char kSpKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kSpPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST_F(Encrypt, AesAgainstPublishedVectorsAndOpenssl) {
    struct {
        const char *name, *key, *iv, *plain, *cipher;  // iv null: ECB
    } vectors[] = {
        {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", nullptr, "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"SP 800-38A F.1.1", kSpKey, nullptr, kSpPlain,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"SP 800-38A F.2.1", kSpKey, "000102030405060708090a0b0c0d0e0f", kSpPlain,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.name);
        std::string key = Unhex(v.key), plain = Unhex(v.plain), cipher = Unhex(v.cipher);
        if (v.iv) {
            std::string iv = Unhex(v.iv);
            EXPECT_EQ(v.cipher, Hex(CbcEncrypt(plain, key, iv, 1)));
            EXPECT_EQ(v.plain, Hex(CbcDecrypt(cipher, key, iv)));
            EXPECT_EQ(v.cipher, Hex(Openssl(std::string("enc -aes-128-cbc -nopad -K ") + v.key + " -iv " + v.iv,
                                            plain)));
        } else {
            EXPECT_EQ(v.cipher, Hex(Ecb(true, plain, key)));
            // For the 64-byte vector the buffer is 80 bytes, but the expectation is 64 bytes, so
            // whole-block input must yield no extra block here.
            EXPECT_EQ(v.cipher, Hex(Ecb128(plain, key)));
            EXPECT_EQ(v.plain, Hex(Ecb(false, cipher, key)));
            EXPECT_EQ(v.cipher, Hex(Openssl(std::string("enc -aes-128-ecb -nopad -K ") + v.key, plain)));
        }
    }
}

TEST_F(Encrypt, AesPaddingAndBounds) {
    // The IV is sixteen 0x5a bytes. ivHex is its hex form for openssl's -iv.
    const std::string key = Unhex(kSpKey), iv(16, '\x5a'), ivHex = Hex(iv);
    const std::string s16(16, 'a'), s17(17, 'b'), s1024(1024, 'c');
    // The pad-flag-1 rule is PKCS#7 for a partial block, which openssl's default padding writes.
    EXPECT_EQ(Hex(Openssl("enc -aes-128-cbc -K " + std::string(kSpKey) + " -iv " + ivHex, s17)),
              Hex(CbcEncrypt(s17, key, iv, 1)));
    // Decryption leaves the padding in place, so the fifteen 0x0f bytes come back after the text.
    EXPECT_EQ(s17 + std::string(15, '\x0f'), CbcDecrypt(CbcEncrypt(s17, key, iv, 1), key, iv));
    // With pad flag 0 the partial block is filled with zero bytes instead.
    EXPECT_EQ(s17 + std::string(15, '\0'), CbcDecrypt(CbcEncrypt(s17, key, iv, 0), key, iv));
    EXPECT_EQ(16u, CbcEncrypt(s16, key, iv, 1).size()) << "whole blocks get no padding block";
    const std::string c1024 = CbcEncrypt(s1024, key, iv, 1);
    // 1024 bytes is 64 whole blocks, so with no padding block the result matches openssl -nopad.
    // This is the largest input accepted.
    EXPECT_EQ(Hex(Openssl("enc -aes-128-cbc -nopad -K " + std::string(kSpKey) + " -iv " + ivHex, s1024)), Hex(c1024));
    EXPECT_EQ(s1024, CbcDecrypt(c1024, key, iv));
    // 1025 bytes would pad to 1040, which the output buffer holds, so this refusal is the facade's
    // size limit.
    EXPECT_EQ("refused", CbcEncrypt(s1024 + "d", key, iv, 1)) << "past the 1024-byte copy";
    EXPECT_EQ("refused", CbcDecrypt(c1024 + std::string(16, 'e'), key, iv)) << "past the 1024-byte copy";
    EXPECT_EQ("refused", CbcDecrypt(s17, key, iv)) << "not whole blocks";
    EXPECT_EQ("refused", Ecb(false, s17, key)) << "not whole blocks";
    // ECB zero-pads a partial block in both encryption forms; an empty input is one block for the C module.
    const std::string zeroPadded =
        Openssl("enc -aes-128-ecb -nopad -K " + std::string(kSpKey), s17 + std::string(15, '\0'));
    EXPECT_EQ(Hex(zeroPadded), Hex(Ecb(true, s17, key)));
    EXPECT_EQ(Hex(zeroPadded), Hex(Ecb128(s17, key)));
    // The empty input is padded to one all-zero block and encrypted as that block.
    EXPECT_EQ(Hex(Openssl("enc -aes-128-ecb -nopad -K " + std::string(kSpKey), std::string(16, '\0'))),
              Hex(Ecb128("", key)));
    // A 17-byte buffer declared as the padded length is not a whole number of blocks, so there is
    // no room to pad.
    uint8_t small[17] = {}, out[32];
    int outLen = 0;
    EXPECT_EQ(0, enc.AesEcbEncrypt128(small, 17, 17, out, 32, &outLen, Bytes(key)))
        << "an input buffer without room for the padding";
}

// The public key as openssl reads it, and text that openssl encrypts under it.
struct RsaPeer {
    // bits holds openssl's text dump of the key; cipher holds the raw encrypted bytes.
    std::string bits, cipher;
};

// The library's key is DER RSAPublicKey. It is converted to a PEM public key for pkeyutl -pubin,
// then encrypted with PKCS#1 v1.5 padding. Each call overwrites the same files in dir.
RsaPeer OpensslRsaEncrypt(const sdktest::ScratchDir &dir, const std::string &publicDer, const std::string &plain) {
    sdktest::WriteFile(dir / "pub.der", publicDer);
    sdktest::WriteFile(dir / "plain", plain);
    RsaPeer peer;
    const std::string der = ShellQuote(dir / "pub.der"), pem = ShellQuote(dir / "pub.pem");
    peer.bits = Sh("openssl rsa -RSAPublicKey_in -inform DER -in " + der + " -text -noout").out;
    auto r = Sh("openssl rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " + pem +
                " && openssl pkeyutl -encrypt -pubin -inkey " + pem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                ShellQuote(dir / "plain") + " -out " + ShellQuote(dir / "cipher"));
    EXPECT_EQ(0, r.status) << r.out;
    peer.cipher = sdktest::ReadFile(dir / "cipher");
    return peer;
}

TEST_F(Encrypt, Rsa1024KeyReadAndDecryptedAgainstOpenssl) {
    uint8_t pub[512];
    int pubLen = sizeof pub;
    ASSERT_EQ(1, enc.GetRsaPublicKey1024(pub, &pubLen));
    const std::string secret = "0123456789abcdef-random";
    RsaPeer peer = OpensslRsaEncrypt(dir, std::string(reinterpret_cast<char *>(pub), size_t(pubLen)), secret);
    EXPECT_NE(std::string::npos, peer.bits.find("1024 bit")) << peer.bits;
    // A 1024-bit key gives a 128-byte cipher.
    ASSERT_EQ(128u, peer.cipher.size());
    uint8_t plain[CEncrypt::kRsa1024Len];
    // Filling with 0x77 means STREQ can pass only if the decryption itself wrote a terminator
    // after the text.
    std::memset(plain, 0x77, sizeof plain);
    ASSERT_EQ(1, enc.RsaDecryptByPrivateKey(Bytes(peer.cipher), int(peer.cipher.size()), plain));
    EXPECT_STREQ(secret.c_str(), reinterpret_cast<char *>(plain)) << "decrypted into a zeroed buffer";
    std::string flipped = peer.cipher;
    // Flipping one bit breaks the padding check, so decryption must return 0.
    flipped[5] ^= 1;
    EXPECT_EQ(0, enc.RsaDecryptByPrivateKey(Bytes(flipped), int(flipped.size()), plain));
    // pubLen is an in/out capacity: 60 bytes cannot hold the DER key, so the call returns 0.
    int tooSmall = 60;
    EXPECT_EQ(0, enc.GetRsaPublicKey1024(pub, &tooSmall)) << "the length is the capacity";
}

TEST_F(Encrypt, Rsa2048PairReadAndDecryptedAgainstOpenssl) {
    uint8_t pub[512], pri[2048];
    int pubLen = sizeof pub, priLen = sizeof pri;
    // The library hands out both halves; the private bytes are passed back to the decryption
    // below.
    ASSERT_EQ(1, enc.GetRsaKey2048(pub, &pubLen, pri, &priLen));
    const std::string secret(16, 'R');
    RsaPeer peer = OpensslRsaEncrypt(dir, std::string(reinterpret_cast<char *>(pub), size_t(pubLen)), secret);
    EXPECT_NE(std::string::npos, peer.bits.find("2048 bit")) << peer.bits;
    uint8_t plain[CEncrypt::kRsa2048Len];
    std::memset(plain, 0x77, sizeof plain);
    int outLen = sizeof plain;
    ASSERT_EQ(1, enc.RsaDecryptByPrivateKey2048(Bytes(peer.cipher), int(peer.cipher.size()), pri, priLen, plain,
                                                &outLen));
    EXPECT_STREQ(secret.c_str(), reinterpret_cast<char *>(plain));
    // The output capacity must be at least the key size in bytes, so one byte less is refused.
    outLen = CEncrypt::kRsa2048Len - 1;
    EXPECT_EQ(0, enc.RsaDecryptByPrivateKey2048(Bytes(peer.cipher), int(peer.cipher.size()), pri, priLen, plain,
                                                &outLen))
        << "an output below the key size";
}

TEST_F(Encrypt, DigestsAgainstPublishedVectorsAndOpenssl) {
    // 1000 random bytes in base64 without line breaks: 1336 printable characters, a different
    // input on each run.
    std::string random = Sh("head -c 1000 /dev/urandom | base64 -w0").out;
    struct {
        std::string input;
        const char *md5, *sha256;  // null: openssl dgst gives the expectation
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {random, nullptr, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input.substr(0, 20));
        // -binary makes openssl write the raw digest, which Hex then renders the same way as the
        // library's bytes.
        auto dgst = [&](const char *alg) { return Hex(Openssl(std::string("dgst -binary -") + alg, row.input, "")); };
        uint8_t md5[16], sha[32];
        char shaHex[65];
        ASSERT_EQ(1, enc.MD5(Bytes(row.input), int(row.input.size()), md5));
        ASSERT_EQ(1, enc.SHA256(Bytes(row.input), int(row.input.size()), sha));
        ASSERT_EQ(1, enc.SHA256Hex(Bytes(row.input), int(row.input.size()), shaHex));
        EXPECT_EQ(row.md5 ? row.md5 : dgst("md5"), Hex(std::string(reinterpret_cast<char *>(md5), 16)));
        EXPECT_EQ(row.sha256 ? row.sha256 : dgst("sha256"), Hex(std::string(reinterpret_cast<char *>(sha), 32)));
        // SHA256Hex must equal Hex of the raw digest character for character, case included.
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(sha), 32)), shaHex);
    }
}

TEST(EncryptRandom, TwoTextsOfTheSameSecondDiffer) {
    char a[33], b[33];
    // The '#' fill lets the test see whether the 33rd byte was written.
    std::memset(a, '#', sizeof a);
    std::memset(b, '#', sizeof b);
    CEncrypt::GetRandomHexString(a);
    CEncrypt::GetRandomHexString(b);
    // GetRandomHexString writes exactly 32 characters and leaves the byte after them alone.
    EXPECT_EQ('#', a[32]) << "no terminator";
    a[32] = b[32] = '\0';
    // strspn counts the leading lowercase hex digits, so 32 means every character is one.
    EXPECT_EQ(32u, std::strspn(a, "0123456789abcdef")) << a;
    EXPECT_STRNE(a, b);
}

}  // namespace
