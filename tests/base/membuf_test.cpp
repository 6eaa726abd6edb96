// Memory buffer: capacity and content per growth rule and per adder, the
// maximum length, the empty state, printf across regrowths, and the stream.
#include "base/membuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/util.h"

// Huge requests below must come back as failures, not as sanitizer reports.
#if !defined(_WIN32)  // no sanitizer there, and one executable for all files
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// An initialised buffer that is closed at the end of the test.
struct Buf {
    xp_membuf_t mb;
    // A maxlen of 0 means no limit, as SetMaxlengthCutsAndZeroRemovesTheLimit shows; the default
    // chunk is 16.
    explicit Buf(int chunksz = 16, size_t maxlen = 0)
    {
        xp_init_membuf(&mb, chunksz);
        xpmb_set_maxlength(&mb, maxlen);
    }
    // Tests that close mb themselves re-init it afterwards, so the destructor always closes an
    // initialised buffer.
    ~Buf() { xp_close_membuf(&mb); }
    // Built from the content size rather than the NUL, so bytes set through set_size or embedded
    // NULs are compared too.
    std::string str() const { return std::string(xpmb_data(&mb), xpmb_size(&mb)); }
};

std::string repeat(size_t n, char c = 'x') { return std::string(n, c); }

// An empty buffer has bufsz 0 and points at one empty string shared by all empty buffers; nothing
// is allocated until content is added.
TEST(MembufTest, EmptyStateAllocatesNothing)
{
    Buf a, b(1);
    EXPECT_EQ(a.mb.bufsz, 0u);
    EXPECT_EQ(xpmb_size(&a.mb), 0u);
    EXPECT_STREQ(xpmb_tostr(&a.mb), "");
    EXPECT_EQ(a.mb.buf, b.mb.buf);  // the one shared empty string
    EXPECT_EQ(a.mb.chunksz, 16);

    // Clearing, resetting and closing an empty buffer must not touch the
    // shared string (the sanitizer would see a free of static storage).
    xpmb_clear(&a.mb);
    xpmb_reset(&a.mb);
    xp_close_membuf(&a.mb);
    // A chunk size below 1 is stored as 1.
    xp_init_membuf(&a.mb, -3);
    EXPECT_EQ(a.mb.chunksz, 1);

    ASSERT_TRUE(xpmb_add_str(&a.mb, "hello"));
    EXPECT_NE(a.mb.buf, b.mb.buf);
    xpmb_clear(&a.mb);
    EXPECT_EQ(xpmb_size(&a.mb), 0u);
    EXPECT_GT(a.mb.bufsz, 0u);  // clear keeps the block
    EXPECT_STREQ(xpmb_tostr(&a.mb), "");
    // Reset, unlike clear, gives up the block and returns to the shared empty string.
    xpmb_reset(&a.mb);
    EXPECT_EQ(a.mb.bufsz, 0u);
    EXPECT_EQ(a.mb.buf, b.mb.buf);
    EXPECT_STREQ(xpmb_tostr(&a.mb), "");
}

// Creating with chunk 0 stores chunk 1 and no limit; destroying a null pointer is accepted.
TEST(MembufTest, CreateAndDestroy)
{
    xp_membuf_t* mb = xp_create_membuf(0);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(mb->chunksz, 1);
    EXPECT_EQ(mb->maxlen, 0u);
    EXPECT_TRUE(xpmb_add_str(mb, "abc"));
    EXPECT_STREQ(xpmb_tostr(mb), "abc");
    xp_destroy_membuf(mb);
    xp_destroy_membuf(nullptr);
}

// op performs the adds; bufsz and content are the capacity and text expected afterwards.
struct GrowthCase {
    const char* name;
    int chunksz;
    void (*op)(xp_membuf_t*);
    size_t bufsz;
    std::string content;
};

void check_growth(const GrowthCase& c)
{
    SCOPED_TRACE(c.name);
    Buf b(c.chunksz);
    c.op(&b.mb);
    EXPECT_EQ(b.mb.bufsz, c.bufsz);
    EXPECT_EQ(b.str(), c.content);
    EXPECT_EQ(xpmb_tostr(&b.mb), std::string(c.content));  // the spare byte holds the NUL
}

TEST(MembufTest, ByteRuleStartsAtChunkAndDoubles)
{
    // Byte rule (add_str, add_str_v, add_char, url encoding): the first block is one chunk, then
    // the capacity doubles until the content fits. Examples: chunk 5 with 11 characters goes 5,
    // 10, 20; chunk 4 with "abcdefghi" goes 4, 8, 16; chunk 2 with the 6-byte "%26%26" goes 2, 4,
    // 8. After add_data leaves capacity 4, five characters need 8.
    const GrowthCase cases[] = {
        {"17 chars one by one", 16,
         [](xp_membuf_t* mb) {
             for (int i = 0; i < 17; i++)
                 xpmb_add_char(mb, static_cast<char>('a' + i));
         },
         32, "abcdefghijklmnopq"},
        {"string filling the chunk", 16, [](xp_membuf_t* mb) { xpmb_add_str(mb, "0123456789abcdef"); }, 16,
         "0123456789abcdef"},
        {"string one past the chunk", 16, [](xp_membuf_t* mb) { xpmb_add_str(mb, "0123456789abcdefg"); }, 32,
         "0123456789abcdefg"},
        {"chunk below 1 counts as 1", 0, [](xp_membuf_t* mb) { xpmb_add_str(mb, "abc"); }, 4, "abc"},
        {"odd chunk doubles", 5, [](xp_membuf_t* mb) { xpmb_add_str(mb, "hello world"); }, 20, "hello world"},
        {"several strings", 4, [](xp_membuf_t* mb) { xpmb_add_str_v(mb, "ab", "cde", "", "fghi", nullptr); }, 16,
         "abcdefghi"},
        {"empty string allocates nothing", 16, [](xp_membuf_t* mb) { xpmb_add_str(mb, ""); }, 0, ""},
        {"url encoding counts output bytes", 2, [](xp_membuf_t* mb) { xpmb_add_str_url_encode(mb, "&&"); }, 8,
         "%26%26"},
        {"byte rule after the bulk rule doubles the bulk capacity", 16,
         [](xp_membuf_t* mb) {
             xpmb_add_data(mb, "abc", 3);  // capacity 4
             xpmb_add_str(mb, "de");
         },
         8, "abcde"},
    };
    for (auto& c : cases)
        check_growth(c);
}

TEST(MembufTest, BulkRuleDoublesFromCapacityIgnoringChunk)
{
    // Bulk rule (add_data, set_size, ensure): the chunk is ignored and the current capacity
    // doubles up to the needed total. From empty, 1 or 2 bytes give 2, 3 give 4, 5 give 8 and 17
    // give 32. ensure(100) after "abc" in a 16-byte chunk goes 16, 32, 64, 128. ensure takes a
    // total, so ensure(3) over 10 bytes changes nothing.
    const GrowthCase cases[] = {
        {"17 bytes", 16, [](xp_membuf_t* mb) { xpmb_add_data(mb, "0123456789abcdefg", 17); }, 32,
         "0123456789abcdefg"},
        {"1 byte", 16, [](xp_membuf_t* mb) { xpmb_add_data(mb, "a", 1); }, 2, "a"},
        {"2 bytes", 16, [](xp_membuf_t* mb) { xpmb_add_data(mb, "ab", 2); }, 2, "ab"},
        {"3 bytes", 16, [](xp_membuf_t* mb) { xpmb_add_data(mb, "abc", 3); }, 4, "abc"},
        {"0 bytes allocate nothing", 16, [](xp_membuf_t* mb) { xpmb_add_data(mb, "", 0); }, 0, ""},
        {"onto a full chunk", 16,
         [](xp_membuf_t* mb) {
             xpmb_add_char(mb, '<');  // capacity 16
             xpmb_add_data(mb, "0123456789abcdef", 16);
         },
         32, "<0123456789abcdef"},
        {"fits without growing", 16,
         [](xp_membuf_t* mb) {
             xpmb_add_char(mb, '<');
             xpmb_add_data(mb, "0123456789abcde", 15);
         },
         16, "<0123456789abcde"},
        {"set_size grows by the bulk rule", 16,
         [](xp_membuf_t* mb) {
             xpmb_set_size(mb, 5);
             std::memcpy(xpmb_data(mb), "12345", 5);
         },
         8, "12345"},
        {"ensure grows to a total", 16,
         [](xp_membuf_t* mb) {
             xpmb_add_str(mb, "abc");
             xpmb_ensure(mb, 100);
         },
         128, "abc"},
        {"ensure below the capacity keeps it", 16,
         [](xp_membuf_t* mb) {
             xpmb_add_str(mb, "abcdefghij");
             xpmb_ensure(mb, 3);
         },
         16, "abcdefghij"},
        {"ensure of the content length on an empty buffer", 16, [](xp_membuf_t* mb) { xpmb_ensure(mb, 0); }, 0, ""},
    };
    for (auto& c : cases)
        check_growth(c);
}

// result is printf's expected return, with -1 for a refusal; size is the expected content length.
struct PrintCase {
    const char* name;
    int chunksz;
    size_t maxlen;
    size_t text;  // length of the printed text
    int result;
    size_t bufsz;
    size_t size;
};

TEST(MembufTest, FormatterRuleGrowsFromChunkUpToTheLimit)
{
    // Printf rule: start from the chunk, double, and cut the last step to the limit. If the text
    // still does not fit, return -1 and add nothing. Chunk 4 with limit 10 and 9 characters goes
    // 4, 8, then 10 instead of 16. Chunk 16 with limit 4 ends at capacity 4, so 6 characters are
    // refused.
    const PrintCase cases[] = {
        {"within the chunk", 16, 0, 5, 5, 16, 5},
        {"one regrowth", 16, 0, 20, 20, 32, 20},
        {"several regrowths", 4, 0, 9, 9, 16, 9},
        {"limit stops the capacity", 16, 4, 6, -1, 4, 0},
        {"fits under the limit", 16, 4, 3, 3, 4, 3},
        {"last step is cut to the limit", 4, 10, 9, 9, 10, 9},
        {"text exactly the limit", 4, 10, 10, 10, 10, 10},
        {"text past the limit", 4, 10, 11, -1, 10, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buf b(c.chunksz, c.maxlen);
        const std::string text = repeat(c.text);
        EXPECT_EQ(xpmb_printf(&b.mb, "%s", text.c_str()), c.result);
        EXPECT_EQ(b.mb.bufsz, c.bufsz);
        EXPECT_EQ(xpmb_size(&b.mb), c.size);
        // A refused call leaves size 0, so the expected prefix is empty.
        EXPECT_EQ(b.str(), text.substr(0, c.size));
    }
}

// Capacity is 2 and the content needs 9. Doubling gives only 4, but the chunk of 100 is larger, so
// the buffer grows straight to 100.
TEST(MembufTest, FormatterGrowthTakesTheLargerOfDoubleAndChunk)
{
    Buf b(100);
    ASSERT_TRUE(xpmb_add_data(&b.mb, "a", 1));  // capacity 2
    EXPECT_EQ(xpmb_printf(&b.mb, "%d-%s", 42, "bcdef"), 8);
    EXPECT_EQ(b.mb.bufsz, 100u);
    EXPECT_EQ(b.str(), "a42-bcdef");
}

// Limit 40: after "abc" in an 8-byte block, printf grows the block to the limit of 40, finds that
// 50 characters do not fit, and must still keep "abc".
TEST(MembufTest, RefusedPrintfKeepsContentAfterTheBlockMoved)
{
    Buf b(8, 40);
    ASSERT_TRUE(xpmb_add_str(&b.mb, "abc"));
    const std::string big = repeat(50);
    EXPECT_EQ(xpmb_printf(&b.mb, "%s", big.c_str()), -1);
    EXPECT_EQ(b.mb.bufsz, 40u);  // the block grew (and may have moved) before the refusal
    EXPECT_EQ(xpmb_size(&b.mb), 3u);
    EXPECT_STREQ(xpmb_tostr(&b.mb), "abc");
    // After the refusal the buffer still accepts text.
    EXPECT_EQ(xpmb_printf(&b.mb, "%s", "def"), 3);
    EXPECT_STREQ(xpmb_tostr(&b.mb), "abcdef");
}

// Chunk 1 forces a regrowth on almost every early call. Each piece is checked against snprintf;
// the numbers change sign and width, so the pieces differ in length.
TEST(MembufTest, PrintfAcrossManyRegrowthsMatchesTheText)
{
    Buf b(1);
    std::string expected;
    char tmp[64];
    for (int i = 0; i < 2000; i++) {
        const int n = std::snprintf(tmp, sizeof tmp, "%d:%05x;", i * 7919 - 5000, static_cast<unsigned>(i));
        ASSERT_EQ(xpmb_printf(&b.mb, "%d:%05x;", i * 7919 - 5000, static_cast<unsigned>(i)), n);
        expected.append(tmp, static_cast<size_t>(n));
    }
    const std::string big = repeat(100000, 'q');
    // 100000 characters left-justified to width 100010 add ten spaces; with the brackets that
    // makes 100012.
    ASSERT_EQ(xpmb_printf(&b.mb, "[%-100010s]", big.c_str()), 100012);
    expected += "[" + big + "          ]";
    EXPECT_EQ(b.str(), expected);
    EXPECT_EQ(std::string(xpmb_tostr(&b.mb)), expected);
    // Doubling never overshoots by a factor of two, so the capacity stays below twice the final
    // content.
    EXPECT_GE(b.mb.bufsz, expected.size());
    EXPECT_LT(b.mb.bufsz, 2 * expected.size());
}

struct LimitCase {
    const char* name;
    const char* before;  // content before the call
    xp_bool (*op)(xp_membuf_t*);
    xp_bool result;
    std::string after;
};

// Every case uses limit 5. The byte-wise adders keep what fits and return false, while add_data,
// set_size and ensure are all-or-nothing. "c&d" after "ab" encodes to "c%26d", and only "c%2"
// fits.
TEST(MembufTest, EachAdderAtTheMaximumLength)
{
    const LimitCase cases[] = {
        {"string is cut", "", [](xp_membuf_t* mb) { return xpmb_add_str(mb, "1234567"); }, xp_false, "12345"},
        {"string that fits", "", [](xp_membuf_t* mb) { return xpmb_add_str(mb, "12345"); }, xp_true, "12345"},
        {"empty string when full", "12345", [](xp_membuf_t* mb) { return xpmb_add_str(mb, ""); }, xp_true, "12345"},
        {"string when full", "12345", [](xp_membuf_t* mb) { return xpmb_add_str(mb, "x"); }, xp_false, "12345"},
        {"list stops at the first cut", "",
         [](xp_membuf_t* mb) { return xpmb_add_str_v(mb, "ab", "cd", "ef", "gh", nullptr); }, xp_false, "abcde"},
        {"empty list", "12345", [](xp_membuf_t* mb) { return xpmb_add_str_v(mb, nullptr); }, xp_true, "12345"},
        {"char when full", "12345", [](xp_membuf_t* mb) { return xpmb_add_char(mb, 'x'); }, xp_false, "12345"},
        {"char to the limit", "1234", [](xp_membuf_t* mb) { return xpmb_add_char(mb, 'x'); }, xp_true, "1234x"},
        {"data past the limit adds nothing", "", [](xp_membuf_t* mb) { return xpmb_add_data(mb, "123456", 6); },
         xp_false, ""},
        {"data to the limit", "1", [](xp_membuf_t* mb) { return xpmb_add_data(mb, "2345", 4); }, xp_true, "12345"},
        {"no data when full", "12345", [](xp_membuf_t* mb) { return xpmb_add_data(mb, nullptr, 0); }, xp_true,
         "12345"},
        {"set_size keeping the length when full", "12345", [](xp_membuf_t* mb) { return xpmb_set_size(mb, 5); },
         xp_true, "12345"},
        {"url encoding cut inside an escape", "ab",
         [](xp_membuf_t* mb) { return xpmb_add_str_url_encode(mb, "c&d"); }, xp_false, "abc%2"},
        {"url encoding to the limit", "ab", [](xp_membuf_t* mb) { return xpmb_add_str_url_encode(mb, "&"); },
         xp_true, "ab%26"},
        {"set_size past the limit", "12", [](xp_membuf_t* mb) { return xpmb_set_size(mb, 6); }, xp_false, "12"},
        {"set_size shrinking ignores the limit", "1234",
         [](xp_membuf_t* mb) { return xpmb_set_size(mb, 1); }, xp_true, "1"},
        {"ensure past the limit", "12", [](xp_membuf_t* mb) { return xpmb_ensure(mb, 6); }, xp_false, "12"},
        {"ensure to the limit", "12", [](xp_membuf_t* mb) { return xpmb_ensure(mb, 5); }, xp_true, "12"},
        {"printf past the limit", "",
         [](xp_membuf_t* mb) { return xpmb_printf(mb, "%s", "123456") == -1 ? xp_false : xp_true; }, xp_false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buf b(16, 5);
        // The starting content is within the limit, so this add always succeeds.
        ASSERT_TRUE(xpmb_add_str(&b.mb, c.before));
        EXPECT_EQ(c.op(&b.mb), c.result);
        EXPECT_EQ(b.str(), c.after);
    }
}

// Lowering the limit below the content truncates the content but keeps the block; a limit of 0
// lifts it.
TEST(MembufTest, SetMaxlengthCutsAndZeroRemovesTheLimit)
{
    Buf b;
    ASSERT_TRUE(xpmb_add_str(&b.mb, "abcdef"));
    const size_t cap = b.mb.bufsz;
    xpmb_set_maxlength(&b.mb, 3);
    EXPECT_EQ(b.str(), "abc");
    EXPECT_EQ(b.mb.bufsz, cap);
    EXPECT_FALSE(xpmb_add_char(&b.mb, 'x'));
    xpmb_set_maxlength(&b.mb, 0);
    EXPECT_EQ(b.str(), "abc");  // nothing comes back
    EXPECT_TRUE(xpmb_add_str(&b.mb, "xyz"));
    EXPECT_EQ(b.str(), "abcxyz");
}

TEST(MembufTest, PrintfIntoALargerBlockPassesTheLimitButAddersStillStop)
{
    // The printf limit caps the capacity it grows to; a block already larger
    // takes the text. The byte-wise adders then see content past the limit
    // and refuse, rather than keep adding.
    Buf b;
    ASSERT_TRUE(xpmb_add_data(&b.mb, "0123456789abcdefghij", 20));  // capacity 32
    xpmb_set_maxlength(&b.mb, 4);
    ASSERT_EQ(b.str(), "0123");
    // The 32-byte block already holds 10 bytes, so printf needs no growth and the limit is not
    // consulted.
    EXPECT_EQ(xpmb_printf(&b.mb, "%s", "456789"), 6);
    EXPECT_EQ(b.str(), "0123456789");
    EXPECT_FALSE(xpmb_add_char(&b.mb, 'x'));
    EXPECT_FALSE(xpmb_add_str(&b.mb, "x"));
    EXPECT_FALSE(xpmb_add_str_url_encode(&b.mb, "x"));
    EXPECT_EQ(b.str(), "0123456789");

    // The bulk rule judges the content length, so even a request of no bytes
    // is refused past the limit; shrinking and an ensure of the present
    // length still go through.
    EXPECT_FALSE(xpmb_add_data(&b.mb, "x", 0));
    EXPECT_FALSE(xpmb_set_size(&b.mb, 10));
    EXPECT_TRUE(xpmb_ensure(&b.mb, 10));
    // An empty string still succeeds here, as in the "empty string when full" case, while add_data
    // of zero bytes above failed.
    EXPECT_TRUE(xpmb_add_str(&b.mb, ""));
    EXPECT_EQ(b.str(), "0123456789");
    EXPECT_TRUE(xpmb_set_size(&b.mb, 9));
    EXPECT_EQ(b.str(), "012345678");
}

// Space becomes '+', letters, digits and "-._*" pass through, and every other byte becomes % plus
// two uppercase hex digits.
TEST(MembufTest, UrlEncoding)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a b", "a+b"},
        {"&", "%26"},
        {"\xE9", "%E9"},
        {"AZaz09-._*", "AZaz09-._*"},
        {"/~:?=%+", "%2F%7E%3A%3F%3D%25%2B"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
        {"", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        Buf b(1);
        EXPECT_TRUE(xpmb_add_str_url_encode(&b.mb, c.in.c_str()));
        EXPECT_EQ(b.str(), c.out);
    }
}

TEST(MembufTest, SetSizeShrinksAndGrows)
{
    Buf b;
    ASSERT_TRUE(xpmb_add_str(&b.mb, "abcdef"));
    EXPECT_TRUE(xpmb_set_size(&b.mb, 2));
    EXPECT_EQ(b.str(), "ab");
    EXPECT_TRUE(xpmb_set_size(&b.mb, 40));
    EXPECT_EQ(xpmb_size(&b.mb), 40u);
    EXPECT_GE(b.mb.bufsz, 40u);
    // Only the first two bytes are compared; the bytes past the old content were not written by
    // the test.
    EXPECT_EQ(b.str().substr(0, 2), "ab");
    EXPECT_TRUE(xpmb_set_size(&b.mb, 0));
    EXPECT_EQ(xpmb_size(&b.mb), 0u);
}

TEST(MembufTest, SizesNeverWrapIntoTheBlock)
{
    // A size whose distance to the content does not fit an int must still be
    // judged as the large size it is.
    Buf b(16, 100);
    ASSERT_TRUE(xpmb_add_str(&b.mb, "0123456789"));
    if constexpr (sizeof(size_t) > 4) {
        // 2^32 + 2 is far past the limit of 100, and its distance from the 10-byte content, 2^32 -
        // 8, exceeds any int.
        const size_t wraps = (static_cast<size_t>(1) << 32) + 2;
        EXPECT_FALSE(xpmb_set_size(&b.mb, wraps));
        EXPECT_FALSE(xpmb_ensure(&b.mb, wraps));
    }
    // SIZE_MAX leaves no room for the spare NUL byte, so it fails with the limit and, below,
    // without it.
    EXPECT_FALSE(xpmb_set_size(&b.mb, SIZE_MAX));
    EXPECT_EQ(b.str(), "0123456789");

    xpmb_set_maxlength(&b.mb, 0);
    EXPECT_FALSE(xpmb_set_size(&b.mb, SIZE_MAX));
    EXPECT_FALSE(xpmb_ensure(&b.mb, SIZE_MAX));
    // A negative length is refused even though the buffer has no limit.
    EXPECT_FALSE(xpmb_add_data(&b.mb, "x", -1));
    EXPECT_EQ(b.str(), "0123456789");
}

TEST(MembufTest, FailedAllocationChangesNothing)
{
    // A request the allocator refuses: about a quarter of the address space
    // with 64-bit sizes. With 32-bit sizes a quarter (1 GiB) may well be
    // granted, so the request is a little more, whose doubled capacity
    // (2 GiB and the NUL) passes PTRDIFF_MAX, which malloc refuses.
    const size_t huge = sizeof(size_t) >= 8 ? SIZE_MAX / 4 : SIZE_MAX / 4 + 2;
    Buf b;
    ASSERT_TRUE(xpmb_add_str(&b.mb, "abc"));
    const size_t cap = b.mb.bufsz;
    EXPECT_FALSE(xpmb_ensure(&b.mb, huge));
    EXPECT_FALSE(xpmb_set_size(&b.mb, huge));
    // A refused allocation leaves the old block and capacity in place.
    EXPECT_EQ(b.mb.bufsz, cap);
    EXPECT_STREQ(xpmb_tostr(&b.mb), "abc");

    Buf empty;
    // An empty buffer stays on the shared empty string when its allocation fails.
    EXPECT_FALSE(xpmb_set_size(&empty.mb, huge));
    EXPECT_EQ(empty.mb.bufsz, 0u);
    EXPECT_STREQ(xpmb_tostr(&empty.mb), "");
}

TEST(MembufTest, AppendingTheBufferToItself)
{
    // The source lies in the block that grows (and may move) under it.
    Buf b(4);
    ASSERT_TRUE(xpmb_add_str(&b.mb, "abcd"));
    // Each round appends the content to itself, so 4 characters become 8, 16, 32 and 64.
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(xpmb_add_str(&b.mb, xpmb_tostr(&b.mb)));
    EXPECT_EQ(b.str(), "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd");

    Buf d(4);
    ASSERT_TRUE(xpmb_add_data(&d.mb, "xy", 2));
    // Five doublings of "xy" give 64 bytes.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(xpmb_add_data(&d.mb, xpmb_data(&d.mb), static_cast<int>(xpmb_size(&d.mb))));
    std::string expect = "xy";
    for (int i = 0; i < 5; i++)
        expect += expect;
    EXPECT_EQ(d.str(), expect);

    Buf u(2);
    ASSERT_TRUE(xpmb_add_str(&u.mb, "a &"));
    // "a &" encodes to "a+%26", appended after the original three characters.
    ASSERT_TRUE(xpmb_add_str_url_encode(&u.mb, xpmb_tostr(&u.mb)));
    EXPECT_EQ(u.str(), "a &a+%26");

    // Content handed out before a clear is text beyond the end now.
    Buf c(64);
    ASSERT_TRUE(xpmb_add_str(&c.mb, "x y"));
    const char* old = xpmb_tostr(&c.mb);
    xpmb_clear(&c.mb);
    // Encoding overwrites the bytes it reads; each character of "x y" encodes to one byte, giving
    // "x+y".
    ASSERT_TRUE(xpmb_add_str_url_encode(&c.mb, old));
    EXPECT_EQ(c.str(), "x+y");
}

// ---- stream ----------------------------------------------------------------

struct Stream {
    // s may be null if creation failed, so the destructor checks it before destroying.
    xpi_iostream* s;
    explicit Stream(xp_membuf_t* mb) : s(xpmb_create_iostream(mb)) {}
    ~Stream()
    {
        if (s)
            s->destroy(s);
    }
    // Returns the bytes added since the previous read. A count of 0 must come with a null pointer,
    // which is reported as an empty string.
    std::string read()
    {
        int n = -1;
        void* p = s->read(s, &n);
        EXPECT_GE(n, 0);
        if (n == 0) {
            EXPECT_EQ(p, nullptr);
            return "";
        }
        return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
    }
};

// The stream keeps its own read position in the buffer. Each read returns everything written since
// the last one, whether through the stream or directly into the buffer.
TEST(MembufTest, StreamReadsWhatWasWrittenOnce)
{
    Buf b;
    Stream st(&b.mb);
    ASSERT_NE(st.s, nullptr);
    EXPECT_STREQ(st.s->lasterrmsg(st.s), "NO ERROR");
    EXPECT_EQ(st.s->lasterrcode(st.s), 0);
    EXPECT_EQ(st.read(), "");
    EXPECT_EQ(st.s->write(st.s, "abc", 3), 3);
    EXPECT_EQ(st.s->write(st.s, "defg", 4), 4);
    EXPECT_EQ(st.read(), "abcdefg");
    EXPECT_EQ(st.read(), "");
    EXPECT_EQ(st.s->write(st.s, "hi", 2), 2);
    // A zero-length write is accepted and returns 0.
    EXPECT_EQ(st.s->write(st.s, "", 0), 0);
    EXPECT_EQ(st.read(), "hi");
    // Flush has nothing to do for a memory buffer and reports success.
    EXPECT_TRUE(st.s->flush(st.s));
    EXPECT_EQ(b.str(), "abcdefghi");

    // Bytes added to the buffer directly are read as well.
    ASSERT_TRUE(xpmb_add_str(&b.mb, "jk"));
    EXPECT_EQ(st.read(), "jk");

    // After a clear the stream reports the end, then reads what follows.
    xpmb_clear(&b.mb);
    EXPECT_EQ(st.read(), "");
    EXPECT_EQ(st.s->write(st.s, "new", 3), 3);
    EXPECT_EQ(st.read(), "new");
}

// A write that would pass the limit of 5 adds nothing and returns a negative value, so "efg" fails
// while "e" alone still fits.
TEST(MembufTest, StreamWriteRefusedAtTheLimitIsAFailure)
{
    Buf b(16, 5);
    Stream st(&b.mb);
    EXPECT_EQ(st.s->write(st.s, "abcd", 4), 4);
    EXPECT_LT(st.s->write(st.s, "efg", 3), 0);
    EXPECT_EQ(st.s->write(st.s, "e", 1), 1);
    EXPECT_LT(st.s->write(st.s, "f", 1), 0);
    EXPECT_LT(st.s->write(st.s, "x", -1), 0);
    EXPECT_EQ(b.str(), "abcde");
    EXPECT_EQ(st.read(), "abcde");
}

// The same stream object is used as an output stream and as an input stream through casts. Chunk 1
// makes the 5002 characters (5000, '|' and '7') regrow the buffer repeatedly.
TEST(MembufTest, StreamServesAsOutputAndInputStream)
{
    Buf b(1);
    Stream st(&b.mb);
    auto* os = reinterpret_cast<xpi_ostream*>(st.s);
    const std::string big = repeat(5000, 'z');
    EXPECT_EQ(xp_osprintf(os, "%s|%d", big.c_str(), 7), 5002);
    EXPECT_EQ(b.str(), big + "|7");

    // A printer whose stream refuses a chunk reports the failure.
    Buf small(16, 100);
    Stream st2(&small.mb);
    EXPECT_EQ(xp_osprintf(reinterpret_cast<xpi_ostream*>(st2.s), "%s", big.c_str()), -1);
    EXPECT_EQ(xpmb_size(&small.mb), 0u);

    auto* is = reinterpret_cast<xpi_istream*>(st.s);
    int n = 0;
    // Everything written so far comes back in one read; the next read gives null and 0.
    void* p = is->read(is, &n);
    ASSERT_EQ(n, 5002);
    EXPECT_EQ(std::string(static_cast<const char*>(p), 5002), big + "|7");
    EXPECT_EQ(is->read(is, &n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(MembufTest, StreamsFeedTheBase64Coder)
{
    Buf in, out, limited(16, 6);
    Stream is(&in.mb), os(&out.mb), full(&limited.mb);
    ASSERT_TRUE(xpmb_add_str(&in.mb, "hello"));
    // The coder reads "hello" through the input stream and writes its Base64 text, "aGVsbG8=",
    // through the output stream.
    EXPECT_TRUE(xp_base64_encode_stream(reinterpret_cast<xpi_istream*>(is.s), reinterpret_cast<xpi_ostream*>(os.s)));
    EXPECT_EQ(out.str(), "aGVsbG8=");

    // An output buffer that refuses the text fails the coder.
    Stream again(&in.mb);
    EXPECT_FALSE(
        xp_base64_encode_stream(reinterpret_cast<xpi_istream*>(again.s), reinterpret_cast<xpi_ostream*>(full.s)));
    // The 8-character result cannot fit under the limit of 6, so nothing is written.
    EXPECT_EQ(xpmb_size(&limited.mb), 0u);
}

TEST(MembufTest, DestroyingTheStreamLeavesTheBuffer)
{
    xp_membuf_t* mb = xp_create_membuf(8);
    ASSERT_NE(mb, nullptr);
    xpi_iostream* s = xpmb_create_iostream(mb);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->write(s, "kept", 4), 4);
    // Destroying through the root interface frees only the stream; the buffer and its content
    // remain, and are freed separately below.
    reinterpret_cast<xpi_root*>(s)->destroy(s);
    EXPECT_STREQ(xpmb_tostr(mb), "kept");
    xp_destroy_membuf(mb);
}

}  // namespace
