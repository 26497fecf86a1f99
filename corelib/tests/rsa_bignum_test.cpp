// The module's big numbers against OpenSSL's BIGNUM on random operands, its prime tests, and RSA
// key pairs checked from outside by the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "support/scratch_dir.h"
#include "support/shell.h"
#include "morva/MorvaRsa.h"

namespace {

using Digits = std::vector<BIG_DIGIT>;

// Bn owns a BIGNUM and frees it with BN_free when it goes out of scope, including on an early
// ASSERT return.
struct BnDeleter {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// The conversion goes through bytes. Big_Encode writes 4 big-endian bytes per word, right-aligned,
// and BN_bin2bn reads big-endian bytes, so zero top words just become leading zero bytes.
Bn ToBn(const Digits &a) {
    std::vector<uint8_t> bytes(a.size() * 4);
    Big_Encode(bytes.data(), static_cast<int>(bytes.size()), a.data(), static_cast<int>(a.size()));
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Results are compared as OpenSSL hex text. This compares them by value, so a 2n-word product and
// a BIGNUM match whatever their leading zeros.
std::string Text(const Digits &a) {
    char *p = BN_bn2hex(ToBn(a).get());
    std::string s(p);
    OPENSSL_free(p);
    return s;
}

std::string Text(const BIGNUM *p) {
    char *t = BN_bn2hex(p);
    std::string s(t);
    OPENSSL_free(t);
    return s;
}

// Random numbers of n words with a random number of significant words and special top words.
Digits Random(std::mt19937 &rng, int n, bool bNonZero = false) {
    Digits a(static_cast<size_t>(n), 0);
    // For example, with n = 3, rng() % 3 is 0 to 2, so iUsed is 1 to 3.
    const int iUsed = 1 + static_cast<int>(rng() % static_cast<unsigned>(n));
    for (int i = 0; i < iUsed; ++i) a[static_cast<size_t>(i)] = rng();
    // The top used word is forced to have its high bit set, to be all ones, or to keep only its
    // low byte. The last case may clear the word entirely and shorten the number.
    switch (rng() % 4) {
        case 0: a[static_cast<size_t>(iUsed - 1)] |= 0x80000000u; break;
        case 1: a[static_cast<size_t>(iUsed - 1)] = 0xffffffffu; break;
        case 2: a[static_cast<size_t>(iUsed - 1)] &= 0xffu; break;
        default: break;
    }
    // Filling only with random words may still give zero. Setting a[0] = 1 then keeps divisors
    // nonzero.
    if (bNonZero && Big_IsZero(a.data(), n)) a[0] = 1;
    return a;
}

TEST(BigNum, ArithmeticMatchesOpenSSL) {
    std::mt19937 rng(11);
    BN_CTX *ctx = BN_CTX_new();
    for (int iRound = 0; iRound < 400; ++iRound) {
        // The operand size runs from 1 word to BIG_MAX_DIGITS words. The fixed seed makes any
        // failing round reproducible.
        const int n = 1 + static_cast<int>(rng() % BIG_MAX_DIGITS);
        SCOPED_TRACE(n);
        const Digits b = Random(rng, n), c = Random(rng, n, true);
        Bn bb = ToBn(b), bc = ToBn(c), r(BN_new()), q(BN_new());

        // Big_Mult takes n-word operands and writes a 2n-word product, so the result buffer needs
        // 2n words.
        Digits prod(2 * static_cast<size_t>(n));
        Big_Mult(prod.data(), b.data(), c.data(), n);
        BN_mul(r.get(), bb.get(), bc.get(), ctx);
        ASSERT_EQ(Text(prod), Text(r.get()));

        // The full product divided by c gives back b with no remainder; b divided by c in general.
        Digits quot(2 * static_cast<size_t>(n)), rem(static_cast<size_t>(n));
        // Dividing the 2n-word product by c must give exactly b in the quotient and a zero
        // remainder.
        Big_Div(quot.data(), rem.data(), prod.data(), 2 * n, c.data(), n);
        ASSERT_EQ(Text(quot), Text(bb.get()));
        ASSERT_TRUE(Big_IsZero(rem.data(), n));
        Big_Div(quot.data(), rem.data(), b.data(), n, c.data(), n);
        BN_div(q.get(), r.get(), bb.get(), bc.get(), ctx);
        // Only the low n words of the reused quotient buffer are compared, because this dividend
        // has n words.
        ASSERT_EQ(Text(Digits(quot.begin(), quot.begin() + n)), Text(q.get()));
        ASSERT_EQ(Text(rem), Text(r.get()));

        Digits sum(static_cast<size_t>(n)), diff(static_cast<size_t>(n));
        // The sum is truncated to n words. Subtracting c from it borrows exactly when the addition
        // carried. For example, with n = 1, b = 0xffffffff and c = 2, the sum is 1 with carry 1,
        // and 1 - 2 borrows 1 and gives back 0xffffffff.
        const BIG_DIGIT carry = Big_Add(sum.data(), b.data(), c.data(), n);
        const BIG_DIGIT borrow = Big_Sub(diff.data(), sum.data(), c.data(), n);
        ASSERT_EQ(diff, b);
        ASSERT_EQ(carry, borrow);  // the carry out is exactly what the subtraction borrows back

        const unsigned uShift = rng() % 32;
        Digits shifted(static_cast<size_t>(n)), back(static_cast<size_t>(n));
        const BIG_DIGIT out = Big_LShift(shifted.data(), b.data(), uShift, n);
        Big_RShift(back.data(), shifted.data(), uShift, n);
        // Big_LShift returns the bits pushed out of the top word, and they are ORed back in at bit
        // 32 - uShift and up. With uShift = 4, an out of 0..15 returns as out << 28. A shift of 0
        // is skipped, since shifting a 32-bit word by 32 is undefined.
        back[static_cast<size_t>(n - 1)] |= uShift ? out << (32 - uShift) : 0;
        ASSERT_EQ(back, b);
    }
    BN_CTX_free(ctx);
}

TEST(BigNum, ModularOperationsMatchOpenSSL) {
    std::mt19937 rng(5);
    BN_CTX *ctx = BN_CTX_new();
    for (int iRound = 0; iRound < 60; ++iRound) {
        const int n = 1 + static_cast<int>(rng() % 17);
        SCOPED_TRACE(n);
        Digits d = Random(rng, n, true);
        // Setting the low bit makes the modulus odd. A modulus of 1 is still possible here.
        d[0] |= 1;  // odd moduli, as in RSA
        Digits b = Random(rng, n), e = Random(rng, n);
        // b is reduced mod d in place, using one buffer as source and destination, before the
        // OpenSSL copies are made. Both sides therefore work on the same residue, while e stays
        // unreduced.
        Big_Mod(b.data(), b.data(), n, d.data(), n);
        Bn bb = ToBn(b), be = ToBn(e), bd = ToBn(d), r(BN_new());

        Digits a(static_cast<size_t>(n));
        Big_ModExp(a.data(), b.data(), e.data(), n, d.data(), n);
        BN_mod_exp(r.get(), bb.get(), be.get(), bd.get(), ctx);
        ASSERT_EQ(Text(a), Text(r.get()));

        Big_Gcd(a.data(), b.data(), d.data(), n);
        BN_gcd(r.get(), bb.get(), bd.get(), ctx);
        ASSERT_EQ(Text(a), Text(r.get()));
        // An inverse exists only when the gcd is 1. The case of modulus 1 is left out.
        if (BN_is_one(r.get()) && !BN_is_one(bd.get())) {
            Big_ModInv(a.data(), b.data(), d.data(), n);
            BN_mod_inverse(r.get(), bb.get(), bd.get(), ctx);
            ASSERT_EQ(Text(a), Text(r.get()));
        }
    }
    BN_CTX_free(ctx);
}

TEST(BigNum, EdgeCases) {
    // Compare by the high word first.
    const Digits a = {0xffffffffu, 1}, b = {0, 2};
    EXPECT_EQ(Big_Cmp(a.data(), b.data(), 2), -1);
    EXPECT_EQ(Big_Cmp(b.data(), a.data(), 2), 1);
    EXPECT_EQ(Big_Cmp(a.data(), a.data(), 2), 0);
    // A zero divisor gives zeros instead of faulting; an exponent of 0 gives 1.
    Digits q = {7, 7}, r = {7, 7};
    const Digits zero = {0, 0};
    Big_Div(q.data(), r.data(), a.data(), 2, zero.data(), 2);
    EXPECT_EQ(q, zero);
    EXPECT_EQ(r, zero);
    Digits x(2);
    Big_ModExp(x.data(), a.data(), zero.data(), 2, b.data(), 2);
    EXPECT_EQ(x, (Digits{1, 0}));
    // Byte form: right-aligned big-endian, high bytes zero.
    uint8_t bytes[10];
    Big_Encode(bytes, 10, a.data(), 2);
    EXPECT_EQ(ToHex(bytes, 10), "000000000001ffffffff");
    Digits y(3);
    // Decoding 10 bytes into 3 words gives the two words of a plus a zero third word.
    Big_Decode(y.data(), 3, bytes, 10);
    EXPECT_EQ(y, (Digits{0xffffffffu, 1, 0}));
    // a is 2^32 + 0xffffffff, which needs 33 bits.
    EXPECT_EQ(Big_Bits(a.data(), 2), 33u);
    EXPECT_EQ(Big_Digits(zero.data(), 2), 0u);
    BIG_DIGIT w[2];
    // 0xffffffff squared is 0xfffffffe00000001. The high word goes in w[1] and the low word in
    // w[0].
    Word_Mult(w, 0xffffffffu, 0xffffffffu);
    EXPECT_EQ(w[1], 0xfffffffeu);
    EXPECT_EQ(w[0], 1u);
    // 2^64 needs 65 bits, one more than 2 words hold.
    Big_Assign2Exp(x.data(), 64, 2);  // does not fit: 0
    EXPECT_EQ(x, zero);
}

TEST(Prime, ProbablePrimeTest) {
    // Each value is a little-endian word array. iExpect is 1 for a probable prime and 0 otherwise.
    const struct {
        std::vector<BIG_DIGIT> value;
        int iExpect;
    } kCases[] = {
        {{3}, 1},         {{8191}, 1},       {{65537}, 1},        {{8193}, 0},  // 3 x 2731
        {{341}, 0},       // a Fermat liar to base 2, caught by trial division
        {{1}, 0},         {{9}, 0},          {{2147483647u}, 1},  {{0xffffffffu, 0x1fffffffu}, 1},  // 2^61 - 1
        {{0xfffffffdu, 0xffffffffu}, 0},  // 2^64 - 3 = 5 x 3689348814741910323
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(Prime_IsProbable(c.value.data(), static_cast<int>(c.value.size())), c.iExpect) << Text(c.value);
    }
}

// The pool is seeded with exactly RAND_POOL_UPDATE_SEED copies of one byte and returned by value.
MORVA_RAND_POOL SeededPool(uint8_t bySeed) {
    MORVA_RAND_POOL pool;
    Rand_Init(&pool);
    std::vector<uint8_t> seed(RAND_POOL_UPDATE_SEED, bySeed);
    Rand_Update(&pool, seed.data(), static_cast<uint32_t>(seed.size()));
    return pool;
}

TEST(Prime, GenerateInRangesWithAndWithoutPrimes) {
    MORVA_RAND_POOL pool = SeededPool(1);
    const BIG_DIGIT lower24 = 24, upper28 = 28, two = 2, lower100 = 100, upper200 = 200;
    BIG_DIGIT a = 0;
    // The range 24 to 28 holds no prime, so generation reports RSA_ERR_NO_PRIME.
    EXPECT_EQ(Prime_Generate(&a, &lower24, &upper28, &two, 1, &pool), RSA_ERR_NO_PRIME);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Prime_Generate(&a, &lower100, &upper200, &two, 1, &pool), 0);
        EXPECT_GE(a, 100u);
        EXPECT_LE(a, 200u);
        EXPECT_EQ(Prime_IsProbable(&a, 1), 1) << a;
    }
    MORVA_RAND_POOL unseeded;
    Rand_Init(&unseeded);
    EXPECT_EQ(Prime_Generate(&a, &lower100, &upper200, &two, 1, &unseeded), RAND_ERR_NEED_SEED);
    const BIG_DIGIT upperSmall = 1;
    // An upper bound of 1 below the lower bound of 100 is an empty range.
    EXPECT_EQ(Prime_Generate(&a, &lower100, &upperSmall, &two, 1, &pool), -1);  // empty range
}

// DER of an RSAPrivateKey built from the record, for the openssl tool.
std::vector<uint8_t> DerLength(size_t uLen) {
    // Lengths below 128 use DER's short form. Longer ones use 0x80 | byte count followed by the
    // length in big-endian bytes, so 300 becomes 82 01 2c.
    if (uLen < 128) return {static_cast<uint8_t>(uLen)};
    std::vector<uint8_t> out;
    for (size_t u = uLen; u; u >>= 8) out.insert(out.begin(), static_cast<uint8_t>(u));
    out.insert(out.begin(), static_cast<uint8_t>(0x80 | out.size()));
    return out;
}

void DerAppend(std::vector<uint8_t> &out, uint8_t byTag, std::vector<uint8_t> body) {
    out.push_back(byTag);
    const std::vector<uint8_t> len = DerLength(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
}

// Leading zero bytes are stripped, but one byte is kept, so zero encodes as 02 01 00. A 0x00 is
// put in front when the top bit is set, because DER integers are signed; a modulus starting 0x80
// becomes 00 80 and so on.
void DerInteger(std::vector<uint8_t> &out, const uint8_t *p, size_t uLen) {
    while (uLen > 1 && *p == 0) ++p, --uLen;
    std::vector<uint8_t> body(p, p + uLen);
    if (body[0] & 0x80) body.insert(body.begin(), 0);
    DerAppend(out, 0x02, body);
}

// The fields follow the RSAPrivateKey SEQUENCE order: version 0, modulus, public exponent, private
// exponent, the two primes, the two prime exponents, and the coefficient. The last five are each
// read at RSA_MAX_PRIME_LEN bytes.
std::vector<uint8_t> PrivateKeyDer(const RsaPrivateKey &k) {
    std::vector<uint8_t> body;
    const uint8_t zero = 0;
    DerInteger(body, &zero, 1);
    DerInteger(body, k.byModulus, sizeof(k.byModulus));
    DerInteger(body, k.byPublicExponent, sizeof(k.byPublicExponent));
    DerInteger(body, k.byExponent, sizeof(k.byExponent));
    for (const auto *p : {k.byPrime[0], k.byPrime[1], k.byPrimeExponent[0], k.byPrimeExponent[1], k.byCoefficient}) {
        DerInteger(body, p, RSA_MAX_PRIME_LEN);
    }
    std::vector<uint8_t> der;
    DerAppend(der, 0x30, body);
    return der;
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the stream fails and an empty vector is returned.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Run(const std::string &command) {
    std::string out;
    // Stderr is merged into the output so the tool's errors reach the assertion messages. A failed
    // popen gives an empty string.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    return out;
}

TEST(Rsa, ModulusLengthBounds) {
    MORVA_RAND_POOL pool = SeededPool(2);
    RsaPublicKey pub;
    RsaPrivateKey priv;
    // Both records are filled with 0xa5 so the checks below can see that the failed calls left
    // them untouched.
    std::memset(&pub, 0xa5, sizeof(pub));
    std::memset(&priv, 0xa5, sizeof(priv));
    // 507 and 1025 sit just outside the sizes the tests accept, which are 508 here and 1024 in
    // CheckPairWithOpenSSL.
    for (uint32_t dwBits : {0u, 507u, 1025u, 4096u}) {
        const RsaProtoKey proto = {dwBits, 1};
        EXPECT_EQ(RSA_GenerateKeys(&pub, &priv, &proto, &pool), RSA_ERR_MODULUS_LEN) << dwBits;
        EXPECT_EQ(RSA_GenerateKeyPair(&pub, &priv, &proto), -1);
    }
    MORVA_RAND_POOL unseeded;
    Rand_Init(&unseeded);
    const RsaProtoKey proto = {512, 1};
    // A size that is otherwise valid is still refused when the pool was never seeded.
    EXPECT_EQ(RSA_GenerateKeys(&pub, &priv, &proto, &unseeded), RAND_ERR_NEED_SEED);
    // Failures leave the records as they were.
    EXPECT_EQ(pub.wBits, 0xa5a5);
    EXPECT_EQ(priv.byCoefficient[63], 0xa5);
    for (uint32_t dwBits : {508u, 520u}) {  // 520: the primes take one word more than half the modulus
        const RsaProtoKey ok = {dwBits, 0};
        ASSERT_EQ(RSA_GenerateKeys(&pub, &priv, &ok, &pool), 0) << dwBits;
        EXPECT_EQ(pub.wBits, dwBits);
        Digits n(BIG_MAX_DIGITS);
        // The decoded modulus must have exactly dwBits significant bits, not merely fit in them.
        Big_Decode(n.data(), BIG_MAX_DIGITS, pub.byModulus, RSA_MAX_MODULUS_LEN);
        EXPECT_EQ(Big_Bits(n.data(), BIG_MAX_DIGITS), dwBits);
    }
}

// A generated pair, checked by `openssl rsa -check`, then used by `openssl pkeyutl` to encrypt a
// block that we decrypt with d.
void CheckPairWithOpenSSL(uint32_t dwUseF4, const char *pExponentTail) {
    const RsaProtoKey proto = {1024, dwUseF4};
    RsaPublicKey pub;
    RsaPrivateKey priv;
    ASSERT_EQ(RSA_GenerateKeyPair(&pub, &priv, &proto), 0);
    EXPECT_EQ(pub.wBits, 1024);
    // A leading byte of at least 0x80 means the 128-byte modulus has its top bit set, so it is a
    // full 1024 bits.
    EXPECT_GE(pub.byModulus[0], 0x80);
    EXPECT_EQ(0, std::memcmp(pub.byModulus, priv.byModulus, RSA_MAX_MODULUS_LEN));
    const std::string tail = pExponentTail;
    // For "010001", the last 3 bytes of the exponent field must read 01 00 01.
    EXPECT_EQ(ToHex(pub.byExponent + RSA_MAX_MODULUS_LEN - tail.size() / 2, tail.size() / 2), tail);
    EXPECT_EQ(ToHex(pub.byExponent, RSA_MAX_MODULUS_LEN - tail.size() / 2),
              std::string(2 * RSA_MAX_MODULUS_LEN - tail.size(), '0'));
    // memcmp on equal-length big-endian byte strings orders them as numbers.
    EXPECT_GT(std::memcmp(priv.byPrime[0], priv.byPrime[1], RSA_MAX_PRIME_LEN), 0);  // p > q

    // d e = 1 mod (p-1)(q-1), reckoned with OpenSSL.
    Bn p(BN_bin2bn(priv.byPrime[0], 64, nullptr)), q(BN_bin2bn(priv.byPrime[1], 64, nullptr));
    Bn d(BN_bin2bn(priv.byExponent, 128, nullptr)), e(BN_bin2bn(priv.byPublicExponent, 128, nullptr));
    Bn phi(BN_new()), t(BN_new());
    BN_CTX *ctx = BN_CTX_new();
    BN_sub_word(p.get(), 1);
    BN_sub_word(q.get(), 1);
    BN_mul(phi.get(), p.get(), q.get(), ctx);
    // t = d·e mod phi, which must be exactly 1 for d to invert e.
    BN_mod_mul(t.get(), d.get(), e.get(), phi.get(), ctx);
    EXPECT_TRUE(BN_is_one(t.get()));
    BN_CTX_free(ctx);

    const testsupport::ScratchDir scratch;
    const std::string keyPath = scratch / "key.der", inPath = scratch / "in.bin", outPath = scratch / "out.bin";
    WriteFile(keyPath, PrivateKeyDer(priv));
    // openssl rsa -check prints "RSA key ok" only when the key's parts agree.
    EXPECT_NE(
        Run("openssl rsa -inform DER -in " + zeva::test::ShellQuote(keyPath) + " -check -noout").find("RSA key ok"),
        std::string::npos);

    std::vector<uint8_t> message(128);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13 + 1);
    // A first byte of 0x01 keeps the message below the modulus, whose top byte is at least 0x80.
    // Unpadded encryption needs an input as long as the modulus, here 128 bytes.
    message[0] = 0x01;  // below the modulus
    WriteFile(inPath, message);
    const std::string out = Run("openssl pkeyutl -encrypt -keyform DER -inkey " + zeva::test::ShellQuote(keyPath) +
                                " -in " + zeva::test::ShellQuote(inPath) + " -out " + zeva::test::ShellQuote(outPath) +
                                " -pkeyopt rsa_padding_mode:none");
    const std::vector<uint8_t> cipher = ReadFile(outPath);
    // On failure, the tool's output is shown.
    ASSERT_EQ(cipher.size(), 128u) << out;
    Digits c(BIG_MAX_DIGITS), dd(BIG_MAX_DIGITS), n(BIG_MAX_DIGITS), plain(BIG_MAX_DIGITS);
    // 32 words hold the 128 bytes. Raising the ciphertext to d mod n must give back the message.
    Big_Decode(c.data(), 32, cipher.data(), 128);
    Big_Decode(dd.data(), 32, priv.byExponent, 128);
    Big_Decode(n.data(), 32, priv.byModulus, 128);
    Big_ModExp(plain.data(), c.data(), dd.data(), 32, n.data(), 32);
    std::vector<uint8_t> decrypted(128);
    Big_Encode(decrypted.data(), 128, plain.data(), 32);
    EXPECT_EQ(decrypted, message);
}

// F4 is 65537, whose low bytes are 01 00 01.
TEST(Rsa, PairWithF4PassesOpenSSLCheck) { CheckPairWithOpenSSL(1, "010001"); }

// With dwUseF4 at 0, the public exponent is 3.
TEST(Rsa, PairWithExponentThreePassesOpenSSLCheck) { CheckPairWithOpenSSL(0, "03"); }

}  // namespace
