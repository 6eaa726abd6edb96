// The rand48 family of the Windows build against the C library's own family,
// which follows the same standard: every generator, from ordinary seeds, from
// all-ones words (whose 16x16 products overflow int) and under lcong48.
#include "io/rand48.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

using Words = std::array<unsigned short, 3>;

struct StateCase {
    const char* name;
    Words x;
};

const StateCase state_cases[] = {
    {"default", {0x330E, 0xABCD, 0x1234}},
    {"zero", {0, 0, 0}},
    {"all_ones", {0xFFFF, 0xFFFF, 0xFFFF}},
    {"high_bit_only", {0, 0, 0x8000}},
    {"mixed", {0x8001, 0x7FFF, 0xFFFE}},
};

// The multiplier and addend are process-wide: every test starts from the
// defaults, which seed48 restores in both families.
void reset_both()
{
    unsigned short w[3] = {0x330E, 0xABCD, 0x1234};
    xp_seed48(w);
    seed48(w);
}

TEST(Rand48, StateFunctionsMatchTheCLibraryStepByStep)
{
    reset_both();
    for (const auto& c : state_cases) {
        SCOPED_TRACE(c.name);
        Words mine = c.x, theirs = c.x;
        for (int i = 0; i < 200; i++) {
            ASSERT_EQ(xp_jrand48(mine.data()), jrand48(theirs.data())) << i;
            ASSERT_EQ(mine, theirs) << i;
            ASSERT_EQ(xp_nrand48(mine.data()), nrand48(theirs.data())) << i;
            ASSERT_EQ(mine, theirs) << i;
            ASSERT_EQ(xp_erand48(mine.data()), erand48(theirs.data())) << i;
            ASSERT_EQ(mine, theirs) << i;
        }
    }
}

TEST(Rand48, GlobalFunctionsMatchAfterSrand48)
{
    const long seeds[] = {0, 1, -1, 0x7FFFFFFF, static_cast<long>(INT32_MIN), 123456789};
    for (long s : seeds) {
        SCOPED_TRACE(s);
        xp_srand48(s);
        srand48(s);
        for (int i = 0; i < 100; i++) {
            ASSERT_EQ(xp_lrand48(), lrand48()) << i;
            ASSERT_EQ(xp_mrand48(), mrand48()) << i;
            ASSERT_EQ(xp_drand48(), drand48()) << i;
        }
    }
}

TEST(Rand48, ResultRanges)
{
    Words x = {0xFFFF, 0xFFFF, 0xFFFF};
    bool saw_negative = false;
    for (int i = 0; i < 2000; i++) {
        const long j = xp_jrand48(x.data());
        EXPECT_GE(j, static_cast<long>(INT32_MIN));
        EXPECT_LE(j, static_cast<long>(INT32_MAX));
        saw_negative |= j < 0;
        const long n = xp_nrand48(x.data());
        EXPECT_GE(n, 0);
        EXPECT_LE(n, static_cast<long>(INT32_MAX));
        const double d = xp_erand48(x.data());
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
    }
    // A 64-bit long must still carry the sign of the 32-bit word.
    EXPECT_TRUE(saw_negative);
}

TEST(Rand48, Seed48ReturnsThePreviousState)
{
    unsigned short first[3] = {1, 2, 3};
    unsigned short second[3] = {4, 5, 6};
    xp_srand48(0x12345678);
    const unsigned short* prev = xp_seed48(first);
    EXPECT_EQ(Words({prev[0], prev[1], prev[2]}), Words({0x330E, 0x5678, 0x1234}));
    prev = xp_seed48(second);
    EXPECT_EQ(Words({prev[0], prev[1], prev[2]}), Words({1, 2, 3}));
    // The global state is now {4, 5, 6}: the next draw is the C library's
    // from the same words.
    Words theirs = {4, 5, 6};
    EXPECT_EQ(xp_mrand48(), jrand48(theirs.data()));
}

TEST(Rand48, Lcong48ChangesEveryGeneratorLikeTheCLibrary)
{
    struct Case {
        const char* name;
        std::array<unsigned short, 7> p;
    };
    const Case cases[] = {
        {"all_ones", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"small", {1, 0, 0, 3, 0, 0, 7}},
        {"mixed", {0x1234, 0x8000, 0x0001, 0xFFFF, 0x0001, 0x8000, 0x0000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mine_p = c.p, theirs_p = c.p;
        xp_lcong48(mine_p.data());
        lcong48(theirs_p.data());
        for (int i = 0; i < 50; i++) {
            ASSERT_EQ(xp_mrand48(), mrand48()) << i;
            ASSERT_EQ(xp_lrand48(), lrand48()) << i;
            ASSERT_EQ(xp_drand48(), drand48()) << i;
        }
        // The changed multiplier and addend also drive the state functions.
        Words mine = {0xFFFF, 0x0000, 0xFFFF}, theirs = mine;
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(xp_jrand48(mine.data()), jrand48(theirs.data())) << i;
    }
    reset_both();
}

TEST(Rand48, IdentityMultiplierLeavesTheStateUnchanged)
{
    unsigned short p[7] = {0xAAAA, 0x5555, 0xFFFF, 1, 0, 0, 0};
    xp_lcong48(p);
    const double d = xp_drand48();
    EXPECT_EQ(d, xp_drand48());
    Words x = {7, 8, 9};
    xp_jrand48(x.data());
    xp_nrand48(x.data());
    xp_erand48(x.data());
    EXPECT_EQ(x, Words({7, 8, 9}));
    // srand48 restores the default multiplier and addend.
    xp_srand48(5);
    srand48(5);
    EXPECT_EQ(xp_lrand48(), lrand48());
    reset_both();
}

} // namespace
