// Incremental MD5 against the RFC 1321 suite and against OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level MD5_CTX lets a test set the bit count
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/util.h"

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so n bytes give 2n characters;
// for example 0xA5 gives 'a' from 0xA5 >> 4 = 10, then '5' from 0xA5 & 15.
std::string hex(const unsigned char* d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Reference digest from OpenSSL's one-shot EVP_Digest with MD5; n receives the digest length, so
// hex sees exactly the 16 digest bytes and not the whole EVP_MAX_MD_SIZE array.
std::string openssl_md5(const std::string& s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return hex(d, n);
}

// Cuts are absolute offsets into s and must be non-decreasing and at most s.size(). Each update
// feeds the bytes from the previous cut to the next one, and a last update feeds the tail. For a
// 10-byte s and cuts {3, 3, 7}, the updates are 3, 0, 4 and 3 bytes long.
std::string md5_in_pieces(const std::string& s, const std::vector<size_t>& cuts)
{
    xp_md5_t ctx;
    xp_md5_init(&ctx);
    size_t at = 0;
    for (size_t cut : cuts) {
        xp_md5_update(&ctx, s.data() + at, static_cast<int>(cut - at));
        at = cut;
    }
    xp_md5_update(&ctx, s.data() + at, static_cast<int>(s.size() - at));
    // xp_md5_close returns the 16 digest bytes; the ResultAreaInsideTheContext test shows they
    // live in ctx.buf.
    return hex(xp_md5_close(&ctx), 16);
}

// Each string is hashed twice. The first pass uses one update and checks both the raw digest and
// its stored text. The second pass feeds one byte per update, so every byte goes through the
// partial-block buffering; the 80-character case also spans two 64-byte blocks.
TEST(Md5, Rfc1321Suite)
{
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        xp_md5_t ctx;
        xp_md5_init(&ctx);
        xp_md5_update(&ctx, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(hex(xp_md5_close(&ctx), 16), c.digest) << c.text;
        EXPECT_STREQ(xp_md5_result_str(&ctx), c.digest) << c.text;

        // The same context is reused, which depends on init resetting all state left behind by the
        // first pass.
        xp_md5_init(&ctx);
        for (char ch : c.text)
            xp_md5_update(&ctx, &ch, 1);
        xp_md5_close(&ctx);
        EXPECT_STREQ(xp_md5_result_str(&ctx), c.digest) << c.text << " byte by byte";
    }
}

// Lengths 0 to 300 cover every position of the final partial block over more than four 64-byte
// blocks. The fixed seed makes a failure repeatable from its length and round.
TEST(Md5, EveryLengthAtRandomSplitsMatchesOpenSsl)
{
    std::mt19937 rng(2024);
    for (size_t len = 0; len <= 300; ++len) {
        std::string s(len, '\0');
        for (auto& ch : s)
            ch = static_cast<char>(rng());
        std::string expected = openssl_md5(s);
        // An empty cut list hashes the whole string in one update.
        ASSERT_EQ(md5_in_pieces(s, {}), expected) << len;
        for (int round = 0; round < 4; ++round) {
            std::vector<size_t> cuts;
            size_t at = 0;
            while (len > 0 && at < len) {
                // Mostly short pieces, sometimes whole blocks and more.
                at += rng() % 4 == 0 ? rng() % 150 : rng() % 9;
                // A step can overshoot len; that cut is dropped and the loop ends, and
                // md5_in_pieces feeds the rest as the tail. Steps of zero push duplicate cuts,
                // which become empty updates.
                if (at <= len)
                    cuts.push_back(at);
            }
            ASSERT_EQ(md5_in_pieces(s, cuts), expected) << len << " round " << round;
        }
    }
}

// Five blocks plus 8 bytes are copied at offsets 0 to 7, so update sees each start address modulo
// 8, and the digest must be the same every time.
TEST(Md5, UnalignedInput)
{
    std::string s(64 * 5 + 8, '\0');
    std::mt19937 rng(3);
    for (auto& ch : s)
        ch = static_cast<char>(rng());
    // The 8 spare bytes leave room for the largest offset.
    std::vector<char> buf(s.size() + 8);
    for (size_t offset = 0; offset < 8; ++offset) {
        std::memcpy(buf.data() + offset, s.data(), s.size());
        xp_md5_t ctx;
        xp_md5_init(&ctx);
        xp_md5_update(&ctx, buf.data() + offset, static_cast<int>(s.size()));
        EXPECT_EQ(hex(xp_md5_close(&ctx), 16), openssl_md5(s)) << offset;
    }
}

// Checks the layout of the result area: the digest at buf[0..15], the byte buf[16] that changes
// from 0 to 0xFF once the text is produced, and the hex text at buf + 20.
TEST(Md5, ResultAreaInsideTheContext)
{
    xp_md5_t ctx;
    xp_md5_init(&ctx);
    xp_md5_update(&ctx, "abc", 3);
    const unsigned char* digest = xp_md5_close(&ctx);
    EXPECT_EQ(digest, ctx.buf);
    EXPECT_EQ(ctx.buf[16], 0);
    const char* text = xp_md5_result_str(&ctx);
    EXPECT_EQ(text, reinterpret_cast<const char*>(ctx.buf + 20));
    EXPECT_EQ(ctx.buf[16], 0xFF);
    EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
    // The digest is A, B, C, D in little-endian order.
    EXPECT_EQ(ctx.buf[0], ctx.A & 0xFF);
    EXPECT_EQ(ctx.buf[7], ctx.B >> 24);
    EXPECT_EQ(ctx.buf[15], ctx.D >> 24);

    // Made once: a second call returns the stored text, not a new one.
    ctx.buf[20] = 'X';
    EXPECT_EQ(xp_md5_result_str(&ctx), text);
    EXPECT_EQ(text[0], 'X');

    // A context is reusable after init.
    xp_md5_init(&ctx);
    // The empty-input text shows that init also resets buf[16]; otherwise the stale "X..." text
    // from above would be returned.
    xp_md5_close(&ctx);
    EXPECT_STREQ(xp_md5_result_str(&ctx), "d41d8cd98f00b204e9800998ecf8427e");
}

// Lengths of zero and below are ignored, so the result is the digest of empty input.
TEST(Md5, NonPositiveLengthsFeedNothing)
{
    xp_md5_t ctx;
    xp_md5_init(&ctx);
    xp_md5_update(&ctx, "abc", 0);
    xp_md5_update(&ctx, "abc", -3);
    xp_md5_close(&ctx);
    EXPECT_STREQ(xp_md5_result_str(&ctx), "d41d8cd98f00b204e9800998ecf8427e");
}

// Messages past 4 GiB cannot be fed in a test, so both sides start from a
// state that claims 0x1F_FFFFFFC0 bytes already hashed: the next update must
// carry into the high word, and the final bit count must combine both words.
TEST(Md5, CountCarriesIntoTheHighWord)
{
    // 0xFFFFFFC0 is 64 short of 2^32, so lengths 0 and 63 stay in the low word. A length of 64
    // wraps it to 0 with hi 0x20; 65 leaves lo at 1 and 130 at 66.
    for (int len : {0, 63, 64, 65, 130}) {
        std::string s(static_cast<size_t>(len), 'q');
        xp_md5_t ctx;
        xp_md5_init(&ctx);
        // Only the byte count is preset. The chaining values stay at their initial values on both
        // sides, and the count is a whole number of blocks, so no partial block is pending.
        ctx.cnt.hi = 0x1F;
        ctx.cnt.lo = 0xFFFFFFC0u;
        xp_md5_update(&ctx, s.data(), len);
        if (len >= 64) {
            EXPECT_EQ(ctx.cnt.hi, 0x20u);
            EXPECT_EQ(ctx.cnt.lo, static_cast<uint32_t>(len - 64));
        }

        MD5_CTX ref;
        MD5_Init(&ref);
        // OpenSSL counts bits, so the byte count is multiplied by 8 and split into words:
        // 0x1F_FFFFFFC0 * 8 = 0xFF_FFFFFE00, giving Nl = 0xFFFFFE00 and Nh = 0xFF.
        uint64_t bits = ((uint64_t{0x1F} << 32) | 0xFFFFFFC0u) * 8;
        ref.Nl = static_cast<MD5_LONG>(bits);
        ref.Nh = static_cast<MD5_LONG>(bits >> 32);
        MD5_Update(&ref, s.data(), s.size());
        unsigned char d[16];
        MD5_Final(d, &ref);
        EXPECT_EQ(hex(xp_md5_close(&ctx), 16), hex(d, 16)) << len;
    }
}

}  // namespace
