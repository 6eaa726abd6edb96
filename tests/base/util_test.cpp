/*
 * Tests the utility library's character table and byte-to-text maps, its printing to a heap block,
 * a FILE and an ostream, in-place trimming, replacing and tokenizing, affix tests, number
 * formatting and string copying. Most in-place tests work on a Guarded buffer, so any write past
 * the text or before its start changes a guard byte. The printing tests use recording streams to
 * see the size of each write. Case tables pair each input with the exact buffer image expected
 * afterwards, and random runs compare against the C library or against another form of the same
 * call.
 */
#include "base/util.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(_WIN32)
// The blocks come from the Microsoft runtime's heap, which the library's DLL
// shares; it keeps the size asked for.
inline size_t malloc_usable_size(void* p) { return _msize(p); }
#endif

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "support/recording_streams.h"

namespace {

using std::string;

// One 32-bit word per byte value, 256 in all, compared below with expected_word.
const uint32_t* const table = xp_char_type_map_7BBFA2C5_3512_48a7_A02F_B87AAC91732A;
// Read in 4-byte slots, one per byte value.
const char* const decimal_map = xp_byte_decimal_str_map_CD65406F_9873_423e_8CD4_6D3BD8EEBA8F;
// Read in 3-byte slots, 512 of them.
const char* const hexa_map = xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D;

// A byte area with guard bytes on both sides, to catch any write outside it.
class Guarded {
public:
    // Bytes of fill on each side of the area, so a write up to 16 bytes off either end lands in a
    // guard.
    static constexpr size_t kGuard = 16;
    static constexpr char kFill = '\xA5';

    // The area is exactly as long as the given bytes, NUL included when the caller passes it. A
    // function writing one byte too far therefore hits the back guard.
    explicit Guarded(std::string_view bytes) : mem_(bytes.size() + 2 * kGuard, kFill), size_(bytes.size())
    {
        std::memcpy(data(), bytes.data(), bytes.size());
    }
    // Skips the front guard, so callers only ever see the usable area.
    char* data() { return mem_.data() + kGuard; }
    size_t size() const { return size_; }
    // The area's bytes, embedded NULs included, for comparing the whole buffer image rather than a
    // C string.
    string image() { return string(data(), size_); }
    // Compares both guards against the fill pattern, byte by byte.
    bool guards_intact() const
    {
        for (size_t i = 0; i < kGuard; i++) {
            if (mem_[i] != kFill || mem_[kGuard + size_ + i] != kFill)
                return false;
        }
        return true;
    }

private:
    std::vector<char> mem_;
    size_t size_;
};

// Gives "abcd…z" repeated, so any lost or shifted chunk changes the text at a known place.
string repeat_pattern(size_t n)
{
    string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// ---- Character table ------------------------------------------------------

// The classification written a second way, from the C library's <cctype> in
// the "C" locale (which a test program runs in unless it calls setlocale).
uint32_t expected_word(int c)
{
    // The index of a digit in this string is its hex value; isxdigit has already restricted c, and
    // tolower folds 'A'–'F' to 'a'–'f'.
    const std::string_view hexdigits = "0123456789abcdef";
    const bool alnum = std::isalnum(c) != 0;
    auto one_of = [c](std::string_view set) { return c != 0 && set.find(static_cast<char>(c)) != set.npos; };

    // Low byte holds the upper-case form and the next byte the lower-case form. Bits 16 and up get
    // the hex value below, and the class flags sit above those. For 'A' the low 24 bits come to
    // 0x0A6141: 0x41, then 0x61 shifted by 8, then 10 shifted by 16.
    uint32_t w = static_cast<uint32_t>(std::toupper(c)) | static_cast<uint32_t>(std::tolower(c)) << 8;
    if (std::isxdigit(c))
        w |= static_cast<uint32_t>(hexdigits.find(static_cast<char>(std::tolower(c)))) << 16 | XP_CHAR_XDIGIT;
    else
        w |= XP_CHAR_NOTXDIGIT;
    // Exactly one of the two NUL flags is set for each byte, so the NUL test and its negation are
    // both one mask test.
    w |= c == 0 ? XP_CHAR_NUL : XP_CHAR_NOTNUL;
    if (std::ispunct(c))
        w |= XP_CHAR_PUNCT;
    if (c == ' ')
        w |= XP_CHAR_BLANK;
    if (std::isupper(c))
        w |= XP_CHAR_UPPER;
    if (std::islower(c))
        w |= XP_CHAR_LOWER;
    if (std::isdigit(c))
        w |= XP_CHAR_DIGIT;
    if (std::isspace(c))
        w |= XP_CHAR_SPACE;
    // The URL-safe and name classes share letters, digits, '-', '.' and '_'. They differ only in
    // '*' (URL-safe) against ':' (name).
    if (alnum || one_of("-._*"))
        w |= XP_CHAR_URLSAFE;
    if (alnum || one_of("-._:"))
        w |= XP_CHAR_NAME;
    return w;
}

TEST(CharTable, EveryWordFollowsTheRules)
{
    // Covers all 256 byte values, including NUL and bytes above 127, which have no class in the
    // "C" locale.
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(table[c], expected_word(c)) << "byte " << c;
}

TEST(CharTable, SampleWords)
{
    struct Case {
        int byte;
        uint32_t word;
    };
    // Fixed words, so a change in expected_word and the table together would still be noticed.
    const Case cases[] = {
        {0, 0x00900000u},   {'\t', 0x88800909u}, {' ', 0x88C02020u},  {'A', 0xF10A6141u},
        {'*', 0x90A02A2Au}, {':', 0xA0A03A3Au},  {128, 0x80808080u}, {255, 0x8080FFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table[c.byte], c.word) << "byte " << c.byte;
    EXPECT_EQ(XP_CHAR_TYPE('*'), 0x90A02A2Au);
}

TEST(CharTable, ClassMembershipCounts)
{
    struct Case {
        uint32_t mask;
        int members;
    };
    // The counts follow from the "C" locale. There are 22 hex digits (10 digits plus 6 letters in
    // each case) and 6 white-space bytes. The URL-safe and name classes each have 62 letters and
    // digits plus 4 extra bytes.
    const Case cases[] = {
        {XP_CHAR_NUL, 1},     {XP_CHAR_PUNCT, 32},   {XP_CHAR_BLANK, 1},   {XP_CHAR_NOTXDIGIT, 256 - 22},
        {XP_CHAR_UPPER, 26},  {XP_CHAR_LOWER, 26},   {XP_CHAR_DIGIT, 10},  {XP_CHAR_SPACE, 6},
        {XP_CHAR_URLSAFE, 66}, {XP_CHAR_NAME, 66},   {XP_CHAR_XDIGIT, 22}, {XP_CHAR_NOTNUL, 255},
    };
    for (const auto& c : cases) {
        int n = 0;
        for (int b = 0; b < 256; b++)
            n += (table[b] & c.mask) != 0;
        EXPECT_EQ(n, c.members) << std::hex << c.mask;
    }
}

TEST(CharTable, Macros)
{
    struct Case {
        char c;
        char upper;
        char lower;
        int hex;
    };
    // -128 is the hex value the macro gives for any byte that is not a hex digit, including NUL,
    // 'g', 'z', '@', '[' and 0xC8.
    const Case cases[] = {
        {'a', 'A', 'a', 10},   {'F', 'F', 'f', 15},  {'f', 'F', 'f', 15},    {'0', '0', '0', 0},
        {'9', '9', '9', 9},    {'g', 'G', 'g', -128}, {' ', ' ', ' ', -128}, {'\xC8', '\xC8', '\xC8', -128},
        {'\0', '\0', '\0', -128}, {'z', 'Z', 'z', -128}, {'@', '@', '@', -128}, {'[', '[', '[', -128},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XP_CHAR_UPPERCASE(c.c), c.upper) << int(c.c);
        EXPECT_EQ(XP_CHAR_LOWERCASE(c.c), c.lower) << int(c.c);
        EXPECT_EQ(XP_CHAR_HEXVALUE(c.c), c.hex) << int(c.c);
    }
    EXPECT_TRUE(XP_CHAR_IS('*', XP_CHAR_URLSAFE));
    EXPECT_FALSE(XP_CHAR_IS('*', XP_CHAR_NAME));
    EXPECT_TRUE(XP_CHAR_IS(':', XP_CHAR_NAME));
    EXPECT_FALSE(XP_CHAR_IS(':', XP_CHAR_URLSAFE));
    for (char c : {'-', '.', '_'})
        EXPECT_TRUE(XP_CHAR_IS(c, XP_CHAR_URLSAFE) && XP_CHAR_IS(c, XP_CHAR_NAME)) << c;
    EXPECT_FALSE(XP_CHAR_IS(' ', XP_CHAR_PUNCT));
}

TEST(ByteMaps, DecimalSlots)
{
    for (int b = 0; b < 256; b++) {
        // Zero-filled, so the slot is compared together with its NUL padding: slot 7 must be "7"
        // followed by three NULs.
        char expected[4] = {};
        std::snprintf(expected, sizeof expected, "%d", b);
        EXPECT_EQ(std::memcmp(decimal_map + 4 * b, expected, 4), 0) << "slot " << b;
    }
    EXPECT_STREQ(decimal_map + 4 * 255, "255");
    EXPECT_STREQ(decimal_map + 4 * 7, "7");
}

TEST(ByteMaps, HexadecimalSlots)
{
    for (int i = 0; i < 512; i++) {
        char expected[3];
        // Slots 0–255 are upper-case hex and slots 256–511 are the same bytes in lower case. So
        // slot 266 is byte 10, written "0a".
        std::snprintf(expected, sizeof expected, i < 256 ? "%02X" : "%02x", i % 256);
        EXPECT_EQ(std::memcmp(hexa_map + 3 * i, expected, 3), 0) << "slot " << i;
    }
    EXPECT_STREQ(hexa_map + 3 * 10, "0A");
    EXPECT_STREQ(hexa_map + 3 * 266, "0a");
}

TEST(Version, Text) { EXPECT_STREQ(quorvane_name, "Quorvane Library 1.1.0 369 201204261409"); }

// ---- Printing -------------------------------------------------------------------

// The heap block's capacity after printing len bytes: 64, doubled until the
// text fits.
size_t heap_capacity(size_t len)
{
    // For example, len 65 gives 128 and len 0 gives 64, because the starting 64 already fits.
    size_t cap = 64;
    while (cap < len)
        cap *= 2;
    return cap;
}

TEST(Sprintf, HeapBlockGrowsByDoubling)
{
    for (size_t len : {0, 1, 63, 64, 65, 127, 128, 129, 1000, 4097, 100000}) {
        SCOPED_TRACE(len);
        const string text = repeat_pattern(len);
        char* s = xp_sprintf("%s", text.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(string(s), text);
        // The block is capacity + 1 bytes: 65 for 64 bytes (no growth), 129
        // for 65 (one growth) and so on. The allocator may round up a little.
        const size_t cap = heap_capacity(len);
        // The extra byte is room for the NUL. The upper bound still fails a block that grew one
        // doubling too far.
        EXPECT_GE(malloc_usable_size(s), cap + 1);
        EXPECT_LT(malloc_usable_size(s), 2 * cap + 1);
        std::free(s);
    }
}

TEST(Sprintf, ConversionsAcrossGrowth)
{
    // Fills, numbers and strings that straddle the 64-byte (and later) area
    // ends; these directives mean the same to the C library.
    for (int w = 50; w < 300; w += 7) {
        SCOPED_TRACE(w);
        const string pad = repeat_pattern(static_cast<size_t>(w % 61));
        char expected[1024];
        // Covers width from an argument, left alignment, zero padding, a char and a precision on a
        // string.
        const char* fmt = "%*d|%-*s|%s%05x%c%.3s";
        const int n = std::snprintf(expected, sizeof expected, fmt, w, -42, w / 2, "ab", pad.c_str(), 255, 'z',
                                    "abcdef");
        char* s = xp_sprintf(fmt, w, -42, w / 2, "ab", pad.c_str(), 255, 'z', "abcdef");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(string(s), string(expected, static_cast<size_t>(n)));
        std::free(s);
    }
}

TEST(Sprintf, EmptyAndOwnDirectives)
{
    char* s = xp_sprintf("");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    std::free(s);

    // %'d groups thousands with commas, %b prints binary (5 becomes 101) and %p prints a null
    // pointer as "(nil)"; the expected text below pins these down.
    s = xp_sprintf("%s has %'d rows, %b, %p", "table", 1234567, 5u, static_cast<void*>(nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "table has 1,234,567 rows, 101, (nil)");
    std::free(s);
}

TEST(Fprintf, WholeChunksThenTheRest)
{
    struct Case {
        size_t len;
        std::vector<int> sizes;
    };
    // Output goes out in 80-byte writes with the rest last: 200 bytes become 80, 80, 40. Empty
    // output makes no write at all.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {80, {80}}, {81, {80, 1}}, {160, {80, 80}}, {200, {80, 80, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        xptest::RecordingFile f;
        const string text = repeat_pattern(c.len);
        // The return value is the full text length, not the size of the last write.
        EXPECT_EQ(xp_fprintf(f.fp(), "%s", text.c_str()), static_cast<int>(c.len));
        // Write sizes are only visible where the recording stream can see each write. The total
        // text is checked everywhere.
        if (xptest::RecordingFile::kSeesEachWrite) {
            EXPECT_EQ(f.sizes(), c.sizes);
        }
        EXPECT_EQ(f.taken(), text);
    }
}

TEST(Fprintf, FailedWriteEndsTheCall)
{
    if (!xptest::RecordingFile::kSeesEachWrite)
        GTEST_SKIP() << "no stream here can refuse one chosen write";
    struct Case {
        size_t len;
        int fail_at;
        std::vector<int> sizes;  // no write after the failed one
        size_t taken;
    };
    // fail_at is the 1-based index of the refused write. taken counts only the bytes of the writes
    // before it: with 200 bytes failing at write 3, 80 + 80 = 160 bytes arrive and the call
    // returns -1.
    const Case cases[] = {
        {40, 1, {40}, 0},  // fits one chunk: the failure shows at the final write
        {200, 1, {80}, 0},
        {200, 2, {80, 80}, 80},
        {200, 3, {80, 80, 40}, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.len << " fail at " << c.fail_at);
        xptest::RecordingFile f(c.fail_at);
        const string text = repeat_pattern(c.len);
        EXPECT_EQ(xp_fprintf(f.fp(), "%s", text.c_str()), -1);
        EXPECT_EQ(f.sizes(), c.sizes);
        EXPECT_EQ(f.taken(), text.substr(0, c.taken));
    }
}

TEST(Fprintf, ReadOnlyStreamRejects)
{
#if defined(_WIN32)
    FILE* fp = std::fopen("NUL", "r");
#else
    FILE* fp = std::fopen("/dev/null", "r");
#endif
    ASSERT_NE(fp, nullptr);
    // A stream opened for reading refuses the write. Both a short text and one longer than a chunk
    // must come back as -1.
    EXPECT_EQ(xp_fprintf(fp, "hello %d", 1), -1);
    EXPECT_EQ(xp_fprintf(fp, "%s", repeat_pattern(500).c_str()), -1);
    std::fclose(fp);
}

TEST(Fprintf, RealFileReceivesTheText)
{
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    const string big = repeat_pattern(1000);
    // 1000 bytes of pattern, 2 brackets, 1 space, 6 for "-1,234" and 2 for " !" make 1011.
    EXPECT_EQ(xp_fprintf(fp, "[%s] %'d %c", big.c_str(), -1234, '!'), 1000 + 2 + 1 + 6 + 2);
    std::rewind(fp);
    char back[2048];
    const size_t n = std::fread(back, 1, sizeof back, fp);
    EXPECT_EQ(string(back, n), "[" + big + "] -1,234 !");
    std::fclose(fp);
}

TEST(Osprintf, WholeChunksThenTheRest)
{
    struct Case {
        size_t len;
        std::vector<int> sizes;
    };
    // Chunks here are 4096 bytes: 10000 splits into 4096, 4096 and 1808, and exactly 4096 takes
    // one write.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {4095, {4095}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        xptest::RecordingOStream out;
        const string text = repeat_pattern(c.len);
        EXPECT_EQ(xp_osprintf(out.os(), "%s", text.c_str()), static_cast<int>(c.len));
        EXPECT_EQ(out.sizes(), c.sizes);
        EXPECT_EQ(out.taken(), text);
        // The call never flushes the stream itself.
        EXPECT_EQ(out.flushes(), 0);
    }
}

TEST(Osprintf, AnyShortOrFailedWriteEndsTheCall)
{
    struct Case {
        size_t len;
        int fail_at;
        int answer;  // what the refused write returns
        std::vector<int> sizes;
    };
    // answer is what the refused write reports. A chunk write succeeds only if it reports exactly
    // its size, so 100, 0, -1 and 4097 all end the call after one write. At fail_at 2 of a
    // 5000-byte text the final write of 904 reports 903 and still fails.
    const Case cases[] = {
        {5000, 1, 100, {4096}},  // part of a chunk: no further write
        {5000, 1, -1, {4096}},
        {5000, 1, 0, {4096}},
        {5000, 1, 4097, {4096}},  // a chunk write must answer exactly its size
        {5000, 2, 903, {4096, 904}},  // the final write must take all
        {100, 1, -5, {100}},
        {10, 1, 11, {10}},  // more than given is not success either
        {12000, 2, -1, {4096, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.len << " fail at " << c.fail_at << " answer " << c.answer);
        xptest::RecordingOStream out(c.fail_at, c.answer);
        const string text = repeat_pattern(c.len);
        EXPECT_EQ(xp_osprintf(out.os(), "%s", text.c_str()), -1);
        EXPECT_EQ(out.sizes(), c.sizes);
        EXPECT_EQ(out.flushes(), 0);
    }
}

TEST(Osprintf, ArgumentsReachTheEngine)
{
    xptest::RecordingOStream out;
    // "k=-7;0xff" is 9 bytes, so the count and the text both show that all three arguments were
    // used.
    EXPECT_EQ(xp_osprintf(out.os(), "%s=%d;%#x", "k", -7, 255u), 9);
    EXPECT_EQ(out.taken(), "k=-7;0xff");
}

// ---- Trimming and replacing -------------------------------------------------

TEST(Trim, WhiteSpace)
{
    struct Case {
        std::string_view in;     // the text with its NUL
        std::string_view out;    // the text returned
        std::string_view after;  // the buffer afterwards
    };
    using namespace std::string_view_literals;
    // Only the first trailing white byte becomes a NUL, and the rest stay as they were. The result
    // points at the first byte that is not white space.
    const Case cases[] = {
        {"  ab c\t \0"sv, "ab c"sv, "  ab c\0 \0"sv},
        {"   \0"sv, ""sv, "   \0"sv},  // white space only: not written
        {"\0"sv, ""sv, "\0"sv},
        {"abc\0"sv, "abc"sv, "abc\0"sv},
        {"\t\n\v\f\r x\0"sv, "x"sv, "\t\n\v\f\r x\0"sv},
        {"x\t\n\v\f\r \0"sv, "x"sv, "x\0\n\v\f\r \0"sv},
        {" a \xA0\0"sv, "a \xA0"sv, " a \xA0\0"sv},  // bytes above 127 are not white space
        {"a\0b \0"sv, "a"sv, "a\0b \0"sv},         // nothing after the NUL is read or written
    };
    for (const auto& c : cases) {
        Guarded g(c.in);
        char* r = xp_trim(g.data());
        EXPECT_EQ(string(r), c.out) << c.in;
        // The result is a place inside the caller's buffer, not a copy.
        EXPECT_TRUE(r >= g.data() && r < g.data() + g.size());
        EXPECT_EQ(g.image(), c.after) << c.in;
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(Trim, DelimiterSet)
{
    struct Case {
        std::string_view in;
        const char* set;
        std::string_view out;
        std::string_view after;
    };
    using namespace std::string_view_literals;
    // As with white space, only the first trailing delimiter is overwritten: "--a-b--" leaves
    // "--a-b\0-".
    const Case cases[] = {
        {"--a-b--\0"sv, "-", "a-b"sv, "--a-b\0-\0"sv},
        {"-\0"sv, "-", ""sv, "-\0"sv},
        {" -a- \0"sv, "-", " -a- "sv, " -a- \0"sv},  // white space is not in the set
        {"xy.abc.yx\0"sv, "yx.", "abc"sv, "xy.abc\0yx\0"sv},
        {"\xFF" "a\xFF\0"sv, "\xFF", "a"sv, "\xFF" "a\0\0"sv},
        {" a \0"sv, "", " a "sv, " a \0"sv},  // an empty set trims nothing
    };
    for (const auto& c : cases) {
        Guarded g(c.in);
        char* r = xp_trim_ex(g.data(), c.set);
        EXPECT_EQ(string(r), c.out) << c.in;
        EXPECT_EQ(g.image(), c.after) << c.in;
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(Tr, ReplacesUpToTheNul)
{
    using namespace std::string_view_literals;
    // Bytes after the NUL must keep their ',' even though it matches.
    Guarded g("a,b,,c\0,"sv);
    EXPECT_EQ(xp_tr(g.data(), ',', ';'), g.data());
    EXPECT_EQ(g.image(), "a;b;;c\0,"sv);
    EXPECT_TRUE(g.guards_intact());

    // Works on bytes above 127 as well, which a signed char comparison could miss.
    Guarded h("\xE9x\xE9\0"sv);
    xp_tr(h.data(), '\xE9', 'e');
    EXPECT_EQ(h.image(), "exe\0"sv);
}

// ---- Tokenizing ---------------------------------------------------------------

struct TokenizeCase {
    // The text with its NUL; the Guarded buffer ends right after it.
    std::string_view text;  // with its NUL
    const char* delims;
    int opt;
    int arr_size;
    // -1 when the tokens outnumber the array, otherwise the number stored.
    int result;
    std::vector<string> tokens;  // what arr holds afterwards
    std::string_view after;      // the text buffer afterwards
};

void check_tokenize(const TokenizeCase& c)
{
    SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\" delims \"" << c.delims << "\" opt " << c.opt
                                      << " size " << c.arr_size);
    Guarded g(c.text);
    // Guard slots on both sides of the array as well.
    std::vector<char*> slots(static_cast<size_t>(c.arr_size) + 2, reinterpret_cast<char*>(&slots));
    char** arr = slots.data() + 1;
    const int r = xp_tokenize(arr, c.arr_size, g.data(), c.delims, c.opt);
    EXPECT_EQ(r, c.result);
    // On -1 the array is full, so all arr_size slots hold tokens.
    const size_t stored = r < 0 ? static_cast<size_t>(c.arr_size) : static_cast<size_t>(r);
    ASSERT_EQ(stored, c.tokens.size());
    for (size_t i = 0; i < stored; i++) {
        ASSERT_TRUE(arr[i] >= g.data() && arr[i] < g.data() + g.size()) << i;
        EXPECT_EQ(string(arr[i]), c.tokens[i]) << i;
    }
    // slots[stored + 1] is arr[stored], the first slot that must stay unwritten; the loop also
    // covers the back guard.
    for (size_t i = stored + 1; i < slots.size(); i++)
        EXPECT_EQ(slots[i], reinterpret_cast<char*>(&slots)) << "slot " << i;
    EXPECT_EQ(slots[0], reinterpret_cast<char*>(&slots));
    EXPECT_EQ(g.image(), c.after);
    EXPECT_TRUE(g.guards_intact());
}

TEST(Tokenize, Table)
{
    using namespace std::string_view_literals;
    constexpr int TRIM = XP_TOKENIZE_TRIM, SKIP = XP_TOKENIZE_SKIP_EMPTY;
    // Each delimiter becomes a NUL. Without SKIP, adjacent delimiters and a trailing delimiter
    // each give an empty token: "a,,b," gives 4 tokens.
    const TokenizeCase cases[] = {
        {"a,,b,\0"sv, ",", 0, 8, 4, {"a", "", "b", ""}, "a\0\0b\0\0"sv},
        {"a,,b,\0"sv, ",", SKIP, 8, 2, {"a", "b"}, "a\0\0b\0\0"sv},
        {" a , ,b\0"sv, ",", TRIM | SKIP, 8, 2, {"a", "b"}, " a\0\0 \0b\0"sv},
        {" a , ,b\0"sv, ",", TRIM, 8, 3, {"a", "", "b"}, " a\0\0 \0b\0"sv},
        {" a , ,b\0"sv, ",", SKIP, 8, 3, {" a ", " ", "b"}, " a \0 \0b\0"sv},  // " " is not empty untrimmed
        {"abc\0"sv, ",", 0, 8, 1, {"abc"}, "abc\0"sv},
        {",\0"sv, ",", 0, 8, 2, {"", ""}, "\0\0"sv},
        {",,,\0"sv, ",", SKIP, 0, 0, {}, "\0\0\0\0"sv},  // nothing to store, so a zero-size array is enough
        {"\0"sv, ",", 0, 8, 0, {}, "\0"sv},  // empty text: no token at all
        {"a b;c,,d\0"sv, " ;,", 0, 8, 5, {"a", "b", "c", "", "d"}, "a\0b\0c\0\0d\0"sv},
        {"a b;c,,d\0"sv, ", ", SKIP, 8, 3, {"a", "b;c", "d"}, "a\0b;c\0\0d\0"sv},
        {"\x80x\xFFy\0"sv, "\xFF", 0, 8, 2, {"\x80x", "y"}, "\x80x\0y\0"sv},
        {"\x80x\xFFy\0"sv, "\xFF\x80", 0, 8, 3, {"", "x", "y"}, "\0x\0y\0"sv},
        // A full array: the tokens that fit stay, the text is split up to the
        // token that did not fit.
        {"a,b,c\0"sv, ",", 0, 2, -1, {"a", "b"}, "a\0b\0c\0"sv},
        {"a,b,c,d\0"sv, ",", 0, 2, -1, {"a", "b"}, "a\0b\0c\0d\0"sv},
        {"a,,b,c\0"sv, ",", SKIP, 2, -1, {"a", "b"}, "a\0\0b\0c\0"sv},
        {"a,b\0"sv, ",", 0, 0, -1, {}, "a\0b\0"sv},
        // The token that did not fit was already closed and trimmed.
        {" a , b , c \0"sv, ",", TRIM, 2, -1, {"a", "b"}, " a\0\0 b\0\0 c\0\0"sv},
        {"a,b,\0"sv, ",", SKIP, 2, 2, {"a", "b"}, "a\0b\0\0"sv},  // the empty last token needs no slot
    };
    for (const auto& c : cases)
        check_tokenize(c);
}

TEST(Tokenize, NullText)
{
    char* arr[2] = {nullptr, nullptr};
    // A null text counts as no tokens and writes no slot.
    EXPECT_EQ(xp_tokenize(arr, 2, nullptr, ",", 0), 0);
    EXPECT_EQ(arr[0], nullptr);
}

TEST(Tokenize, ReadyDelimiterMap)
{
    using namespace std::string_view_literals;
    // With XP_TOKENIZE_DMAP the delimiters come as a 256-entry map indexed by byte value, and a
    // nonzero entry marks a delimiter.
    char map[256] = {};
    // Marking NUL as a delimiter lets the end of the text match the same way as ','.
    map[0] = 1;
    map[static_cast<unsigned char>(',')] = 1;
    for (char byte1 : {'\0', '\1'}) {
        map[1] = byte1;  // irrelevant: the text holds no byte 1
        Guarded g("a,b,,c\0"sv);
        char* arr[4];
        ASSERT_EQ(xp_tokenize(arr, 4, g.data(), map, XP_TOKENIZE_DMAP | XP_TOKENIZE_SKIP_EMPTY), 3);
        EXPECT_STREQ(arr[0], "a");
        EXPECT_STREQ(arr[1], "b");
        EXPECT_STREQ(arr[2], "c");
        EXPECT_TRUE(g.guards_intact());
    }
    // A map that forgets byte 0 still ends at the end of the text.
    map[0] = 0;
    Guarded g("x,y\0zz"sv);
    char* arr[4];
    // The map lacks NUL, yet splitting stops at the NUL: "zz" after it is neither tokenized nor
    // written.
    ASSERT_EQ(xp_tokenize(arr, 4, g.data(), map, XP_TOKENIZE_DMAP), 2);
    EXPECT_STREQ(arr[1], "y");
    EXPECT_EQ(g.image(), "x\0y\0zz"sv);
}

// The one-byte fast path, the map built from a text and a ready map must
// agree on every input.
TEST(Tokenize, AllDelimiterFormsAgree)
{
    std::mt19937 rng(20240611);
    const char alphabet[] = {'a', 'b', ',', ',', ' ', '\t', ';'};
    char map[256] = {};
    map[0] = 1;
    map[static_cast<unsigned char>(',')] = 1;
    for (int round = 0; round < 2000; round++) {
        string text;
        // Texts of 0–11 bytes from a small alphabet, with ',' twice as likely so that runs of
        // delimiters are common.
        const size_t len = rng() % 12;
        for (size_t i = 0; i < len; i++)
            text.push_back(alphabet[rng() % sizeof alphabet]);
        const int opt = static_cast<int>(rng() % 4);
        // size is 0–5 and arr has 8 slots, so no form writes beyond the array.
        const int size = static_cast<int>(rng() % 6);

        std::vector<std::vector<string>> results;
        std::vector<int> counts;
        for (int form = 0; form < 3; form++) {
            string buf = text;
            char* arr[8];
            // Form 0 is a single delimiter, form 1 lists ',' twice, and form 2 is the ready map.
            // All three describe the same delimiters.
            const char* delims = form == 0 ? "," : form == 1 ? ",," : map;
            const int r = xp_tokenize(arr, size, buf.data(), delims, opt | (form == 2 ? XP_TOKENIZE_DMAP : 0));
            counts.push_back(r);
            // On -1 the full array is read, as in check_tokenize.
            std::vector<string> toks(arr, arr + (r < 0 ? size : r));
            results.push_back(toks);
        }
        ASSERT_EQ(counts[0], counts[1]) << text;
        ASSERT_EQ(counts[0], counts[2]) << text;
        ASSERT_EQ(results[0], results[1]) << text;
        ASSERT_EQ(results[0], results[2]) << text;
    }
}

// ---- Prefixes and suffixes ------------------------------------------------------

TEST(Affixes, StartsAndEndsWith)
{
    enum Fn { STARTS, CASE_STARTS, ENDS, CASE_ENDS };
    struct Case {
        Fn fn;
        const char* text;
        const char* pattern;
        bool result;
        // pos starts as its own address. A failed call must leave it there, and a successful one
        // must set it to text + offset.
        int offset;  // of *last / *first on success
    };
    const Case cases[] = {
        {STARTS, "abc", "", true, 0},
        {STARTS, "", "", true, 0},
        {STARTS, "abc", "ab", true, 2},
        {STARTS, "abc", "abc", true, 3},
        {STARTS, "ab", "abc", false, 0},
        {STARTS, "abc", "aB", false, 0},
        {STARTS, "abc", "b", false, 0},
        {CASE_STARTS, "Content-Type: x", "content-TYPE:", true, 13},
        {CASE_STARTS, "ab", "ABC", false, 0},
        {CASE_STARTS, "[x", "{X", false, 0},  // only letters fold
        {CASE_STARTS, "\xE9t", "\xC9T", false, 0},
        {ENDS, "file.html", ".html", true, 4},
        {ENDS, "file.html", "file.html", true, 0},
        {ENDS, "file.html", "", true, 9},
        {ENDS, "html", ".html", false, 0},
        {ENDS, "file.html", ".HTML", false, 0},
        {ENDS, "", "", true, 0},
        {CASE_ENDS, "FILE.HTML", ".html", true, 4},
        {CASE_ENDS, "file.htm", ".html", false, 0},
        {CASE_ENDS, "a@", "A`", false, 0},
    };
    for (const auto& c : cases) {
        char* pos = reinterpret_cast<char*>(&pos);
        xp_bool r = xp_false;
        switch (c.fn) {
        case STARTS: r = xp_starts_with(c.text, c.pattern, &pos); break;
        case CASE_STARTS: r = xp_case_starts_with(c.text, c.pattern, &pos); break;
        case ENDS: r = xp_ends_with(c.text, c.pattern, &pos); break;
        case CASE_ENDS: r = xp_case_ends_with(c.text, c.pattern, &pos); break;
        }
        EXPECT_EQ(r, c.result ? xp_true : xp_false) << c.fn << " " << c.text << " " << c.pattern;
        const void* where = pos;
        if (c.result)
            EXPECT_EQ(where, c.text + c.offset) << c.fn << " " << c.text << " " << c.pattern;
        else
            EXPECT_EQ(where, &pos) << "written on failure";
    }
    // The position is optional.
    EXPECT_TRUE(xp_starts_with("abc", "a", nullptr));
    EXPECT_TRUE(xp_case_starts_with("abc", "A", nullptr));
    EXPECT_TRUE(xp_ends_with("abc", "c", nullptr));
    EXPECT_TRUE(xp_case_ends_with("abc", "C", nullptr));
}

// ---- Numbers as text ------------------------------------------------------------

TEST(IntToStr, Table)
{
    struct Case {
        int num;
        int bufsz;
        bool comma;
        const char* expected;  // null: does not fit
    };
    // bufsz counts the NUL. A text of n characters needs bufsz of at least n + 1, and commas and
    // the sign need cells too.
    const Case cases[] = {
        {7, 2, false, "7"},
        {-1, 3, false, "-1"},
        {-1, 2, false, nullptr},
        {12345, 6, false, "12345"},
        {12345, 5, false, nullptr},
        {12345, 6, true, nullptr},  // "12,345" needs seven
        {12345, 7, true, "12,345"},
        {999, 4, true, "999"},
        {1000, 6, true, "1,000"},
        {1234567, 10, true, "1,234,567"},
        {1234567, 9, true, nullptr},
        {1234567, 32, false, "1234567"},
        {-1000, 7, true, "-1,000"},
        {-1000, 6, true, nullptr},  // no cell for the sign
        {-100000, 9, true, "-100,000"},
        {INT_MAX, 11, false, "2147483647"},
        {INT_MAX, 14, true, "2,147,483,647"},
        {INT_MIN, 12, false, "-2147483648"},
        {INT_MIN, 11, false, nullptr},
        {INT_MIN, 15, true, "-2,147,483,648"},
        {INT_MIN, 14, true, nullptr},
        {5, 1, false, nullptr},
        {5, 0, false, nullptr},
        {5, -4, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.num << " bufsz " << c.bufsz << " comma " << c.comma);
        const size_t n = c.bufsz > 0 ? static_cast<size_t>(c.bufsz) : 0;
        Guarded g(string(n, '#'));
        char* r = xp_int_to_str(c.num, g.data(), c.bufsz, c.comma ? xp_true : xp_false);
        EXPECT_TRUE(g.guards_intact());
        if (!c.expected) {
            EXPECT_EQ(r, nullptr);
            // Below two cells not even one digit and its NUL fit, so nothing may be written at
            // all.
            if (c.bufsz < 2) {
                EXPECT_EQ(g.image(), string(n, '#')) << "written although it cannot fit";
            }
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.expected);
        // Right-aligned: the text ends at the last cell, the cells before it
        // are untouched.
        EXPECT_EQ(r + std::strlen(c.expected), g.data() + c.bufsz - 1);
        EXPECT_EQ(string(g.data(), static_cast<size_t>(r - g.data())), string(static_cast<size_t>(r - g.data()), '#'));
    }
}

TEST(IntToStr, ZeroIsAConstantOutsideTheBuffer)
{
    // Includes sizes that cannot hold "0" at all, since zero never uses the buffer.
    for (int bufsz : {-1, 0, 1, 2, 16}) {
        const size_t n = bufsz > 0 ? static_cast<size_t>(bufsz) : 0;
        Guarded g(string(n, '#'));
        for (xp_bool comma : {xp_false, xp_true}) {
            char* r = xp_int_to_str(0, g.data(), bufsz, comma);
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, "0");
            // The returned "0" lies outside the buffer and its guards, so the buffer is not
            // written.
            EXPECT_FALSE(r >= g.data() - Guarded::kGuard && r < g.data() + n + Guarded::kGuard);
        }
        EXPECT_EQ(g.image(), string(n, '#'));
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(IntToStr, AgreesWithSnprintf)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; i++) {
        // Shifting right by 0–30 bits spreads the values over all magnitudes instead of mostly
        // ten-digit ones.
        const int num = static_cast<int>(rng()) >> (rng() % 31);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%d", num);
        char buf[16];
        char* r = xp_int_to_str(num, buf, sizeof buf, xp_false);
        ASSERT_NE(r, nullptr);
        ASSERT_STREQ(r, expected);
    }
}

// ---- Copying and concatenating ---------------------------------------------------

TEST(StrCopy, Bounded)
{
    using namespace std::string_view_literals;
    struct Case {
        const char* src;
        int bufsz;
        int len;
        int copied;
        std::string_view after;  // the destination afterwards
    };
    // The count copied is the smallest of the source length, len and bufsz - 1, and a NUL always
    // follows. With len -1 only the source and buffer limit it: bufsz 4 with "abcdef" copies 3.
    const Case cases[] = {
        {"abcdef", 4, -1, 3, "abc\0"sv},
        {"abcdef", 4, 2, 2, "ab\0#"sv},
        {"abcdef", 4, 3, 3, "abc\0"sv},
        {"abcdef", 4, 9, 3, "abc\0"sv},
        {"abcdef", 4, 0, 0, "\0###"sv},
        {"abcdef", 1, -1, 0, "\0"sv},
        {"ab", 8, -1, 2, "ab\0#####"sv},
        {"", 3, -1, 0, "\0##"sv},
        {"abc", 0, -1, 0, ""sv},  // no room even for the NUL: nothing is written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.src << " bufsz " << c.bufsz << " len " << c.len);
        // The guarded area is exactly as long as the expected image, so a byte written past bufsz
        // hits a guard.
        Guarded g(string(c.after.size(), '#'));
        EXPECT_EQ(xp_strncpy(g.data(), c.src, c.bufsz, c.len), c.copied);
        EXPECT_EQ(g.image(), c.after);
        EXPECT_TRUE(g.guards_intact());
    }
}

TEST(StrCopy, Whole)
{
    using namespace std::string_view_literals;
    Guarded g("#####"sv);
    EXPECT_EQ(xp_strcpy(g.data(), "abcd"), 4);
    EXPECT_EQ(g.image(), "abcd\0"sv);
    // Copying "" writes only the NUL, so "bcd\0" from the first copy stays.
    EXPECT_EQ(xp_strcpy(g.data(), ""), 0);
    EXPECT_EQ(g.image(), "\0bcd\0"sv);
    EXPECT_TRUE(g.guards_intact());
}

TEST(StrDupV, Concatenates)
{
    struct Case {
        std::vector<const char*> parts;
        const char* expected;
    };
    const Case cases[] = {
        {{"ab", "cd"}, "abcd"},
        {{""}, ""},
        {{"only"}, "only"},
        {{"", "", "x", ""}, "x"},
    };
    for (const auto& c : cases) {
        char* s = nullptr;
        switch (c.parts.size()) {
        // The argument list ends with a null pointer.
        case 1: s = xp_strdup_v(c.parts[0], nullptr); break;
        case 2: s = xp_strdup_v(c.parts[0], c.parts[1], nullptr); break;
        case 4: s = xp_strdup_v(c.parts[0], c.parts[1], c.parts[2], c.parts[3], nullptr); break;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.expected);
        // The block is at least as large as the text and its NUL.
        EXPECT_GE(malloc_usable_size(s), std::strlen(c.expected) + 1);
        for (const char* p : c.parts)
            EXPECT_NE(s, p) << "not a new block";
        std::free(s);
    }
    // A long concatenation, with pieces after an empty one.
    const string big = repeat_pattern(1000);
    // Pieces after an empty one must still be appended: the empty string does not end the list,
    // only the null pointer does.
    char* s = xp_strdup_v(big.c_str(), "", big.c_str(), "!", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(string(s), big + big + "!");
    std::free(s);
}

TEST(MinMax, Inline)
{
    EXPECT_EQ(xp_min2(3, 4), 3);
    EXPECT_EQ(xp_min2(-3, -4), -4);
    EXPECT_EQ(xp_max2(3, 4), 4);
    EXPECT_EQ(xp_max2(INT_MIN, INT_MAX), INT_MAX);
    EXPECT_EQ(xp_min2(5, 5), 5);
}

}  // namespace
