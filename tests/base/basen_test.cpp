// Base-N writing and reading, custom alphabets, and the prime searches.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/util.h"

namespace {

constexpr int kFill = INT_MIN;  // the fill flag, bit 31 of the option word

int fill_with(char c) { return kFill | (static_cast<unsigned char>(c) << 16); }

// A buffer with guard bytes on both sides; check() says whether any guard
// byte changed.
struct Guarded {
    static constexpr int kGuard = 8;
    std::vector<char> mem;
    int size;
    explicit Guarded(int n) : mem(static_cast<size_t>(std::max(n, 0) + 2 * kGuard), '#'), size(n) {}
    char* buf() { return mem.data() + kGuard; }
    bool guards_intact() const
    {
        for (int i = 0; i < kGuard; ++i) {
            if (mem[static_cast<size_t>(i)] != '#' || mem[mem.size() - 1 - static_cast<size_t>(i)] != '#')
                return false;
        }
        return true;
    }
    bool untouched() const
    {
        for (char c : mem) {
            if (c != '#')
                return false;
        }
        return true;
    }
};

int digits_needed(uint64_t v, int radix)
{
    int n = 1;
    while (v >= static_cast<uint64_t>(radix)) {
        v /= static_cast<uint64_t>(radix);
        ++n;
    }
    return n;
}

TEST(BaseN, WritingExamples)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    char* r = xp_convert(255, buf, 8, 16);
    EXPECT_EQ(r, buf + 5);
    EXPECT_EQ(std::string(buf, 8), std::string("#####FF\0", 8));

    r = xp_convert(255, buf, 8, 16 | fill_with('0'));
    EXPECT_EQ(r, buf);
    EXPECT_STREQ(buf, "00000FF");

    struct Case {
        unsigned int val;
        int opt;
        const char* text;
    } cases[] = {
        {61, 62, "z"}, {62, 62, "10"}, {0, 62, "0"}, {0, 2, "0"}, {0, 10, "0"},
        {10, 16, "A"}, {35, 36, "Z"}, {36, 36, "10"}, {654321, 10, "654321"},
        {5, 2, "101"}, {UINT_MAX, 16, "FFFFFFFF"},
        {255, 16 | 0x7F00, "FF"},  // bits 8-15 are ignored
        {7, 10 | fill_with(' '), "       7"},
        {7, 10 | ('*' << 16), "7"},  // a fill character without the flag is not used
    };
    for (const auto& c : cases) {
        char b[9];
        const char* t = xp_convert(c.val, b, sizeof b, c.opt);
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_STREQ(t, c.text);
    }
}

TEST(BaseN, TooSmallBuffersAndBadRadixesWriteNothing)
{
    // The largest 32-bit value takes 32 binary digits plus the NUL.
    Guarded fits(33), short_by_one(32);
    ASSERT_NE(xp_convert(UINT_MAX, fits.buf(), 33, 2), nullptr);
    EXPECT_EQ(std::string(fits.buf()), std::string(32, '1'));
    EXPECT_EQ(xp_convert(UINT_MAX, short_by_one.buf(), 32, 2), nullptr);
    EXPECT_TRUE(short_by_one.guards_intact());
    EXPECT_EQ(xp_convert(UINT_MAX, short_by_one.buf(), 32, 2 | fill_with('0')), nullptr);
    EXPECT_TRUE(short_by_one.guards_intact());

    struct Case {
        int bufsz;
        int opt;
    } cases[] = {
        {1, 10}, {0, 10}, {-1, 10}, {INT_MIN, 10},
        {16, 0}, {16, 1}, {16, 63}, {16, 255}, {16, 0 | fill_with('0')}, {16, 1 | 0x100},
    };
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
    for (const auto& c : cases) {
        Guarded g(16);
        EXPECT_EQ(xp_convert(42, g.buf(), c.bufsz, c.opt), nullptr) << c.bufsz << " " << c.opt;
        EXPECT_EQ(xp_convertl(42, g.buf(), c.bufsz, c.opt), nullptr) << c.bufsz << " " << c.opt;
        EXPECT_EQ(xp_convert_ex(42, g.buf(), c.bufsz, c.opt, alphabet), nullptr) << c.bufsz << " " << c.opt;
        EXPECT_TRUE(g.untouched()) << c.bufsz << " " << c.opt;
    }
    // A caller's alphabet shorter than the radix is refused before any write.
    Guarded g(16);
    EXPECT_EQ(xp_convert_ex(42, g.buf(), 16, 11, "0123456789"), nullptr);
    EXPECT_TRUE(g.untouched());
    EXPECT_NE(xp_convert_ex(42, g.buf(), 16, 10, "0123456789"), nullptr);
}

TEST(BaseN, RandomValuesRoundTripInEveryRadix)
{
    std::mt19937_64 rng(42);
    for (int radix = 2; radix <= 62; ++radix) {
        std::vector<uint64_t> values = {0, 1, static_cast<uint64_t>(radix - 1), static_cast<uint64_t>(radix),
                                        UINT32_MAX, UINT64_MAX};
        for (int i = 0; i < 24; ++i)
            values.push_back(rng() >> (rng() % 64));
        for (uint64_t v : values) {
            SCOPED_TRACE("radix " + std::to_string(radix) + " value " + std::to_string(v));
            // 64-bit writer, exact fit and one short.
            int n = digits_needed(v, radix);
            Guarded exact(n + 1), one_short(n);
            char* t = xp_convertl(v, exact.buf(), n + 1, radix);
            ASSERT_EQ(t, exact.buf());
            EXPECT_TRUE(exact.guards_intact());
            EXPECT_EQ(static_cast<int>(std::strlen(t)), n);
            EXPECT_EQ(xp_reverse_convertl(t, radix), v);
            if (radix <= 36) {
                EXPECT_EQ(std::strtoull(t, nullptr, radix), v);
            }
            EXPECT_EQ(xp_convertl(v, one_short.buf(), n, radix), nullptr);
            EXPECT_TRUE(one_short.guards_intact());

            // Right-aligned in a wider buffer, and filled.
            Guarded wide(n + 4);
            EXPECT_EQ(xp_convertl(v, wide.buf(), n + 4, radix), wide.buf() + 3);
            EXPECT_EQ(xp_convertl(v, wide.buf(), n + 4, radix | fill_with('.')), wide.buf());
            EXPECT_EQ(std::string(wide.buf()), "..." + std::string(t));
            EXPECT_TRUE(wide.guards_intact());

            // 32-bit writer.
            uint32_t v32 = static_cast<uint32_t>(v);
            int n32 = digits_needed(v32, radix);
            Guarded e32(n32 + 1), s32(n32);
            char* t32 = xp_convert(v32, e32.buf(), n32 + 1, radix);
            ASSERT_EQ(t32, e32.buf());
            EXPECT_TRUE(e32.guards_intact());
            EXPECT_EQ(xp_reverse_convert(t32, radix), v32);
            if (radix <= 36) {
                EXPECT_EQ(std::strtoul(t32, nullptr, radix), v32);
            }
            EXPECT_EQ(xp_convert(v32, s32.buf(), n32, radix), nullptr);
            EXPECT_TRUE(s32.guards_intact());
        }
    }
}

TEST(BaseN, ReadingValidatesNothing)
{
    struct Case {
        const char* text;
        int opt;
        uint64_t expected32;
    } cases[] = {
        {"ff", 16, 255},
        {"FF", 16, 255},
        {"fF", 16 | fill_with('0'), 255},
        {"z", 62, 61},
        {"Z", 36, 35},
        {"10", 62, 62},
        {"", 10, 0},
        {"1 2", 10, 100 + 255 * 10 + 2},  // a space adds 255
        {"g", 16, 0xFFFFFF80u},           // a non-hex byte adds -128
        {"1g", 16, 16u - 128u},
        {"100000000", 16, 0},             // wraps modulo 2^32
    };
    for (const auto& c : cases)
        EXPECT_EQ(xp_reverse_convert(c.text, c.opt), static_cast<uint32_t>(c.expected32)) << c.text;
    EXPECT_EQ(xp_reverse_convertl("10000000000000000", 16), 0u);
    EXPECT_EQ(xp_reverse_convertl("100000000", 16), uint64_t{1} << 32);
    EXPECT_EQ(xp_reverse_convertl("LygHa16AHYF", 62), UINT64_MAX);
    EXPECT_EQ(xp_reverse_convertl("g", 16), uint64_t(-128));
}

TEST(BaseN, CallersAlphabets)
{
    unsigned char map[256];
    std::memset(map, 0, sizeof map);
    EXPECT_EQ(xp_gen_rconv62_map(map, "0123456789"), -1);
    EXPECT_EQ(map[(unsigned char)'7'], 7);
    EXPECT_EQ(map[(unsigned char)'A'], 0xFF);  // filled even when short
    EXPECT_EQ(map[0], 0xFF);

    static const char alphabet[] = "zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA9876543210-_";
    EXPECT_EQ(xp_gen_rconv62_map(map, alphabet), 0);
    EXPECT_EQ(map[(unsigned char)'z'], 0);
    EXPECT_EQ(map[(unsigned char)'_'], 63);
    EXPECT_EQ(map[(unsigned char)'+'], 0xFF);

    EXPECT_EQ(xp_gen_rconv62_map(map, "0120"), -1);
    EXPECT_EQ(map[(unsigned char)'0'], 3);  // a repeated character keeps its last index

    ASSERT_EQ(xp_gen_rconv62_map(map, alphabet), 0);
    std::mt19937 rng(8);
    for (int radix : {2, 10, 36, 61, 62}) {
        for (int i = 0; i < 20; ++i) {
            unsigned int v = static_cast<unsigned int>(rng());
            char buf[40];
            char* t = xp_convert_ex(v, buf, sizeof buf, radix, alphabet);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(xp_reverse_convert_ex(t, radix, map), v) << radix;
            EXPECT_EQ(std::strspn(t, alphabet), std::strlen(t));
        }
    }
    char buf[8];
    EXPECT_STREQ(xp_convert_ex(61, buf, sizeof buf, 62, alphabet), "0");
    EXPECT_STREQ(xp_convert_ex(62, buf, sizeof buf, 62, alphabet), "yz");
    // Radix 16 always reads the hexadecimal digits of the character table.
    EXPECT_EQ(xp_reverse_convert_ex("fF", 16, map), 255u);
}

std::vector<bool> sieve(int n)
{
    std::vector<bool> p(static_cast<size_t>(n) + 1, true);
    p[0] = p[1] = false;
    for (int i = 2; i * i <= n; ++i) {
        if (p[static_cast<size_t>(i)]) {
            for (int j = i * i; j <= n; j += i)
                p[static_cast<size_t>(j)] = false;
        }
    }
    return p;
}

TEST(Primes, IsPrimeAgreesWithASieve)
{
    constexpr int kLimit = 200000;
    std::vector<bool> p = sieve(kLimit);
    for (int i = 0; i <= kLimit; ++i)
        ASSERT_EQ(xp_isprime(i) == xp_true, p[static_cast<size_t>(i)]) << i;
    struct Case {
        int num;
        bool prime;
    } cases[] = {
        {-7, false}, {-2, false}, {INT_MIN, false}, {1, false}, {2, true}, {9, false}, {25, false},
        {49, false}, {97, true}, {46337 * 46337, false},  // the square of the largest prime whose square fits
        {2147483629, true}, {INT_MAX, true}, {INT_MAX - 1, false}, {2147395600, false},  // 46340 squared
    };
    for (const auto& c : cases)
        EXPECT_EQ(xp_isprime(c.num) == xp_true, c.prime) << c.num;
}

TEST(Primes, Searches)
{
    struct Case {
        int num, over, under;
    } cases[] = {
        {INT_MIN, 3, -1}, {-1, 3, -1}, {0, 3, -1}, {1, 3, -1}, {2, 3, -1}, {3, 5, -1},
        {4, 5, 3}, {5, 7, 3}, {6, 7, 5}, {7, 11, 5}, {8, 11, 7}, {10, 11, 7}, {11, 13, 7},
        {12, 13, 11}, {97, 101, 89}, {2147483629, 2147483647, 2147483587},
        {INT_MAX - 1, INT_MAX, 2147483629}, {INT_MAX, -1, 2147483629},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xp_getprime_over(c.num), c.over) << c.num;
        EXPECT_EQ(xp_getprime_under(c.num), c.under) << c.num;
    }
    // Against the sieve over a range that covers the small-number rules.
    std::vector<bool> p = sieve(3000);
    for (int n = 2; n < 2900; ++n) {
        int over = n + 1;
        while (!p[static_cast<size_t>(over)] || over % 2 == 0)
            ++over;
        EXPECT_EQ(xp_getprime_over(n), over) << n;
        if (n >= 4) {
            int under = n - 1;
            while (!p[static_cast<size_t>(under)] || under < 3)
                --under;
            EXPECT_EQ(xp_getprime_under(n), under) << n;
        }
    }
}

}  // namespace
