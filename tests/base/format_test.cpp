// The formatting engine: its directives where they differ from C printf, the
// invalid-directive rule, agreement with snprintf on the common subset, and
// the output-buffer contract with small areas and refusing owners.
#include "base/format.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// An owner that hands out areas from separate heap blocks, each followed by
// guard bytes, and collects every full area it is given back. The first area
// has `first` bytes, every later one `next`; newbuf call number `refuse_on`
// (1-based, 0 = never) answers xp_false.
class Sink {
public:
    explicit Sink(size_t first = 4096, size_t next = 4096, int refuse_on = 0)
        : next_(next), refuse_on_(refuse_on)
    {
        rec_.sink = this;
        rec_.buffer.newbuf = &Sink::newbuf;
        char* a = area(first);
        rec_.buffer.buf = a;
        rec_.buffer.end = a + first;
        rec_.buffer.dataend = unset();
    }

    int vformat(const char* fmt, va_list ap) { return xp_vformat(&rec_.buffer, fmt, ap); }

    int format(const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        const int n = vformat(fmt, ap);
        va_end(ap);
        return n;
    }

    // Everything the engine produced: the areas handed back plus the last
    // area up to dataend. Only meaningful after a successful call.
    std::string text() const { return taken_ + std::string(rec_.buffer.buf, rec_.buffer.dataend); }

    const std::string& taken() const { return taken_; }
    int calls() const { return calls_; }
    xp_format_buffer_t* buffer() { return &rec_.buffer; }
    char* unset() { return reinterpret_cast<char*>(&dataend_marker_); }

    bool guards_intact() const
    {
        for (size_t i = 0; i < blocks_.size(); i++)
            for (size_t g = 0; g < kGuard; g++)
                if (blocks_[i][sizes_[i] + g] != kGuardByte)
                    return false;
        return true;
    }

private:
    static constexpr size_t kGuard = 16;
    static constexpr char kGuardByte = '\xA5';

    struct Record {
        xp_format_buffer_t buffer;
        Sink* sink;
    };

    char* area(size_t n)
    {
        blocks_.push_back(std::make_unique<char[]>(n + kGuard));
        sizes_.push_back(n);
        char* a = blocks_.back().get();
        std::memset(a, '\xEE', n);
        std::memset(a + n, kGuardByte, kGuard);
        return a;
    }

    static xp_bool newbuf(xp_format_buffer_t* b)
    {
        Sink* self = reinterpret_cast<Record*>(b)->sink;
        self->calls_++;
        if (self->calls_ == self->refuse_on_)
            return xp_false;
        self->taken_.append(b->buf, b->end);
        char* a = self->area(self->next_);
        b->buf = a;
        b->end = a + self->next_;
        return xp_true;
    }

    Record rec_{};
    size_t next_;
    int refuse_on_;
    int calls_ = 0;
    int dataend_marker_ = 0;
    std::string taken_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<size_t> sizes_;
};

// A table case: the expected bytes and a call of the engine with its
// arguments, spelled once in the CASE macro.
struct Case {
    std::string expect;
    const char* call;
    int (*run)(Sink&);
};

#define CASE(expect, ...) \
    Case { expect, #__VA_ARGS__, [](Sink& s) { return s.format(__VA_ARGS__); } }

// Each case must come out the same in one roomy area and in areas of one
// and three bytes, where every field crosses area boundaries.
void check_cases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        for (size_t size : {size_t{4096}, size_t{1}, size_t{3}}) {
            Sink s(size, size);
            const int n = c.run(s);
            EXPECT_EQ(n, static_cast<int>(c.expect.size())) << c.call << " area " << size;
            EXPECT_EQ(s.text(), c.expect) << c.call << " area " << size;
            EXPECT_TRUE(s.guards_intact()) << c.call;
        }
    }
}

std::string repeat(char c, size_t n) { return std::string(n, c); }
std::string repeat3(const char* s, size_t n)
{
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

TEST(Format, NumbersWhereTheEngineDiffersFromPrintf)
{
    check_cases({
        // A zero value always gives one digit.
        CASE("0", "%.0d", 0),
        CASE("0", "%.d", 0),
        CASE("0|0|0|0", "%.0u|%.0x|%.0X|%.0o", 0u, 0u, 0u, 0u),
        CASE("    0", "%5.0d", 0),
        CASE("0", "%#.0x", 0u),
        // The "#" octal "0" comes on top of the precision zeros.
        CASE("0010", "%#.3o", 8u),
        CASE("010", "%#o", 8u),
        CASE("0", "%#o", 0u),
        CASE("  010", "%#5o", 8u),
        CASE("00010", "%#05o", 8u),
        CASE("000010", "%#.5o", 8u),
        // A negative "*" precision counts by its magnitude.
        CASE("007", "%.*d", -3, 7),
        CASE("   007", "%*.*d", 6, -3, 7),
        CASE("ab", "%.*s", -2, "abcdef"),
        CASE("42   |", "%*d|", -5, 42),
        CASE("42   |", "%-*d|", -5, 42),
        // Binary.
        CASE("0", "%b", 0u),
        CASE("101", "%b", 5u),
        CASE(repeat('1', 32), "%b", UINT_MAX),
        CASE("00000101", "%08b", 5u),
        CASE("101", "%#b", 5u),
        CASE("101", "%+b", 5u),
        CASE("  101", "%5b", 5u),
    });
}

TEST(Format, Pointers)
{
    const std::string all_f(2 * sizeof(void*), 'f');
    check_cases({
        CASE("1234", "%p", reinterpret_cast<void*>(0x1234)),
        CASE("0x1234", "%#p", reinterpret_cast<void*>(0x1234)),
        CASE("abcdef", "%p", reinterpret_cast<void*>(0xABCDEF)),
        CASE("(nil)", "%p", nullptr),
        CASE("(nil)", "%#p", nullptr),
        CASE("   (nil)", "%8p", nullptr),
        CASE("(nil)   |", "%-8p|", nullptr),
        CASE("000(nil)", "%08p", nullptr),
        CASE("00(nil)", "%.7p", nullptr),
        CASE("(nil)", "%.2p", nullptr),
        CASE("000000ab", "%08p", reinterpret_cast<void*>(0xAB)),
        CASE("0x000000ab", "%#010p", reinterpret_cast<void*>(0xAB)),
        CASE("  0x00ab", "%#8.4p", reinterpret_cast<void*>(0xAB)),
        CASE("ab", "%+ 'p", reinterpret_cast<void*>(0xAB)),
    });
    Sink s;
    EXPECT_EQ(s.format("%p", reinterpret_cast<void*>(UINTPTR_MAX)), static_cast<int>(all_f.size()));
    EXPECT_EQ(s.text(), all_f);
}

TEST(Format, Grouping)
{
    check_cases({
        CASE("1,234", "%'d", 1234),
        CASE("-1,234", "%'d", -1234),
        CASE("+1,234", "%'+d", 1234),
        CASE(" 1,000", "%' d", 1000),
        CASE("123", "%'d", 123),
        CASE("0", "%'d", 0),
        CASE("0", "%'.0d", 0),
        CASE("1,234,567", "%'i", 1234567),
        CASE("0,001,234", "%'.7d", 1234),
        CASE("001,234", "%'.6d", 1234),
        CASE("0,005", "%'.4d", 5),
        CASE("       005", "%'10.3d", 5),
        // "0" pads with spaces when grouping.
        CASE("   1,234", "%'08d", 1234),
        CASE("1,234   |", "%'-8d|", 1234),
        CASE("  -1,234", "%'08d", -1234),
        CASE("4,294,967,295", "%'u", 4294967295u),
        CASE("18,446,744,073,709,551,615", "%'llu", 18446744073709551615ull),
        CASE("1,000,000", "%'lu", 1000000ul),
        CASE("-1,000,000", "%'ld", -1000000l),
        // Binary groups by four with a space.
        CASE("1 1111", "%'b", 31u),
        CASE("1111 1111", "%'b", 255u),
        CASE("1 1111 1111", "%'b", 511u),
        CASE("00 0101", "%'.6b", 5u),
        CASE("   1 0000", "%'09b", 16u),
        // Precision zeros beyond the digits are grouped with them.
        CASE("0" + repeat3(",000", 12) + ",005", "%'.40d", 5),
        CASE("-0" + repeat3(",000", 10) + ",001,234", "%'.37d", -1234),
        CASE("0000 0000 0000 0000 0000 0000 0000 0000 0101", "%'.36b", 5u),
        CASE(repeat(' ', 10) + "00 0000 1111", "%'22.10b", 15u),
        // Ignored where it does not apply.
        CASE("12345", "%'x", 0x12345u),
        CASE("10", "%'o", 8u),
        CASE("abc", "%'s", "abc"),
        CASE("x", "%'c", 'x'),
    });
}

TEST(Format, MostNegativeValues)
{
    const bool long64 = sizeof(long) == 8;
    const std::string lmin = long64 ? "-9223372036854775808" : "-2147483648";
    const std::string lmin_grouped = long64 ? "-9,223,372,036,854,775,808" : "-2,147,483,648";
    check_cases({
        CASE("-2147483648", "%d", INT_MIN),
        CASE("-2,147,483,648", "%'d", INT_MIN),
        CASE(" -2147483648", "%12i", INT_MIN),
        CASE("-002147483648", "%.12d", INT_MIN),
        CASE("-9223372036854775808", "%lld", LLONG_MIN),
        CASE("-9,223,372,036,854,775,808", "%'lld", LLONG_MIN),
        CASE("-0009223372036854775808", "%023lli", LLONG_MIN),
        CASE("9223372036854775807", "%lld", LLONG_MAX),
        CASE("2147483647", "%d", INT_MAX),
        CASE("ffffffffffffffff", "%llx", 0xFFFFFFFFFFFFFFFFull),
        CASE("1777777777777777777777", "%llo", 0xFFFFFFFFFFFFFFFFull),
        CASE("01777777777777777777777", "%#llo", 0xFFFFFFFFFFFFFFFFull),
    });
    check_cases({
        {lmin, "%ld LONG_MIN", [](Sink& s) { return s.format("%ld", LONG_MIN); }},
        {lmin_grouped, "%'ld LONG_MIN", [](Sink& s) { return s.format("%'ld", LONG_MIN); }},
    });
}

// Digits are counted before they are written, so every change of length
// (powers of ten, of two, of eight and sixteen) is a place to get wrong.
TEST(Format, DigitCountsAtEveryBoundary)
{
    auto format = [](const char* fmt, unsigned long long v) {
        Sink s;
        const int n = s.format(fmt, v);
        EXPECT_EQ(n, static_cast<int>(s.text().size()));
        return s.text();
    };
    unsigned long long p = 1;
    for (int k = 0; k <= 19; k++, p *= 10) {
        for (unsigned long long v : {p - 1, p, p + 1})
            EXPECT_EQ(format("%llu", v), std::to_string(v)) << v;
    }
    EXPECT_EQ(format("%llu", ~0ull), std::to_string(~0ull));
    for (int k = 0; k < 64; k++) {
        for (unsigned long long v : {(1ull << k) - 1, 1ull << k}) {
            char want[80];
            std::snprintf(want, sizeof want, "%llx|%llo", v, v);
            EXPECT_EQ(format("%llx|", v) + format("%llo", v), want) << v;
            if (k < 32) {
                std::string bits;
                for (unsigned long long x = v; x != 0; x >>= 1)
                    bits.insert(bits.begin(), static_cast<char>('0' + (x & 1)));
                Sink s;
                s.format("%b", static_cast<unsigned>(v));
                EXPECT_EQ(s.text(), bits.empty() ? "0" : bits) << v;
            }
        }
    }
}

TEST(Format, LayoutOfNumbers)
{
    check_cases({
        CASE("   42", "%5d", 42),
        CASE("42   ", "%-5d", 42),
        CASE("-0042", "%05d", -42),
        CASE(" 0042", "% 05d", 42),
        CASE("+007", "%+.3d", 7),
        CASE("     007", "%08.3d", 7),
        CASE("42   ", "%-05d", 42),
        CASE("+42", "% +d", 42),
        CASE("-42", "%+d", -42),
        CASE("5|5|5", "%+u|% x|%+o", 5u, 5u, 5u),
        CASE("0x00ff", "%#.4x", 255u),
        CASE("0x0000ff", "%#08x", 255u),
        CASE("0XFF", "%#X", 255u),
        CASE("    0x00ff", "%#10.4x", 255u),
        CASE("ffffffff", "%x", 0xFFFFFFFFu),
        CASE("deadbeef", "%lx", 0xDEADBEEFul),
        CASE("DEADBEEF12", "%llX", 0xDEADBEEF12ull),
        CASE(repeat(' ', 299) + "1", "%300d", 1),
        CASE("1" + repeat(' ', 299), "%-300d", 1),
        CASE(repeat('0', 299) + "1", "%.300d", 1),
        CASE("-" + repeat('0', 298) + "1", "%0300d", -1),
        CASE("100%", "100%%"),
        CASE("", ""),
    });
}

TEST(Format, CharactersAndStrings)
{
    check_cases({
        CASE("a\0b"s, "a%cb", 0),
        CASE("  \0"s, "%3c", 0),
        CASE("x  |", "%-3c|", 'x'),
        CASE("x", "%.0c", 'x'),
        CASE("    x", "%05c", 'x'),
        CASE("A", "%c", 0x141),
        CASE("\xff"s, "%c", -1),
        CASE("(null)", "%s", static_cast<const char*>(nullptr)),
        CASE("(nu", "%.3s", static_cast<const char*>(nullptr)),
        CASE("  (null)", "%8s", static_cast<const char*>(nullptr)),
        CASE("(null)  |", "%-8s|", static_cast<const char*>(nullptr)),
        CASE("     (nu", "%8.3s", static_cast<const char*>(nullptr)),
        CASE("      ab", "%08s", "ab"),
        CASE("", "%.0s", "abc"),
        CASE("ab   |", "%-5s|", "ab"),
        CASE("  abc", "%5.3s", "abcdef"),
        CASE("abc  |", "%-5.3s|", "abcdef"),
        CASE("abcdef", "%2s", "abcdef"),
        CASE("ab", "%+ #s", "ab"),
        CASE(repeat(' ', 100) + "ab", "%102s", "ab"),
    });
}

// Each invalid directive is followed by "|%d" and a sentinel argument, so the
// output shows which arguments the invalid one took.
TEST(Format, InvalidDirectivesPrintAsText)
{
    check_cases({
        CASE("%hd|1", "%hd|%d", 1),
        CASE("%zd|1", "%zd|%d", 1),
        CASE("%jd|1", "%jd|%d", 1),
        CASE("%Ld|1", "%Ld|%d", 1),
        CASE("%qd|1", "%qd|%d", 1),
        CASE("%n|1", "%n|%d", 1),
        CASE("%f|1", "%f|%d", 1),
        CASE("%e|1", "%e|%d", 1),
        CASE("%g|1", "%g|%d", 1),
        CASE("%I64d|1", "%I64d|%d", 1),
        CASE("%lc|1", "%lc|%d", 1),
        CASE("%ls|1", "%ls|%d", 1),
        CASE("%lp|1", "%lp|%d", 1),
        CASE("%lb|1", "%lb|%d", 1),
        CASE("%llc|1", "%llc|%d", 1),
        CASE("%llld|1", "%llld|%d", 1),
        CASE("%5-d|1", "%5-d|%d", 1),
        CASE("%.-3d|1", "%.-3d|%d", 1),
        CASE("%.5.d|1", "%.5.d|%d", 1),
        CASE("%5*d|1", "%5*d|%d", 1),
        CASE("%-%|1", "%-%|%d", 1),
        CASE("% h|1", "% h|%d", 1),
        // A "*" argument taken before the directive failed stays taken.
        CASE("%*5d|1", "%*5d|%d", 7, 1),
        CASE("%.*5d|1", "%.*5d|%d", 7, 1),
        CASE("%*.*q|1", "%*.*q|%d", 7, 8, 1),
        CASE("%-*hd|1", "%-*hd|%d", 7, 1),
        // A "%" inside the rest of the text starts a new directive.
        CASE("%5%|1", "%5%|%d", 1),
        CASE("%51|2", "%5%d|%d", 1, 2),
        // The end of the format inside a directive.
        CASE("%", "%"),
        CASE("abc%", "abc%"),
        CASE("%5", "%5"),
        CASE("%-", "%-"),
        CASE("%l", "%l"),
        CASE("%ll", "%ll"),
        CASE("%.", "%."),
        CASE("%.*", "%.*", 3),
        CASE("%1|2", "%1|%d", 2),
    });
}

// A run of decimal digits beyond the int range, or the most negative "*"
// value, asks for a field of INT_MAX bytes: the engine fills the area it has
// and the owner may refuse the rest. Nothing overflows on the way.
TEST(Format, HugeWidthsAndPrecisionsFillUntilTheOwnerRefuses)
{
    struct Huge {
        const char* name;
        int (*run)(Sink&);
        char fill;
    };
    const Huge cases[] = {
        {"%99999999999d", [](Sink& s) { return s.format("%99999999999d", 1); }, ' '},
        {"%*d INT_MIN", [](Sink& s) { return s.format("%*d", INT_MIN, 1); }, '1'},
        {"%.99999999999d", [](Sink& s) { return s.format("%.99999999999d", 1); }, '0'},
        {"%.*d INT_MIN", [](Sink& s) { return s.format("%.*d", INT_MIN, 1); }, '0'},
        {"%'.*u INT_MIN", [](Sink& s) { return s.format("%'.*u", INT_MIN, 1u); }, '0'},
        {"%*s INT_MIN", [](Sink& s) { return s.format("%*s", INT_MIN, "ab"); }, 'a'},
    };
    for (const Huge& c : cases) {
        Sink s(64, 64, 2);
        EXPECT_EQ(c.run(s), -1) << c.name;
        EXPECT_EQ(s.calls(), 2) << c.name;
        ASSERT_EQ(s.taken().size(), 64u) << c.name;
        EXPECT_EQ(s.taken()[0], c.fill) << c.name;
        EXPECT_TRUE(s.guards_intact()) << c.name;
    }
}

// ---- Agreement with the C library ------------------------------------------

struct Compared {
    std::string fmt;
    std::string engine;
    std::string libc;
    int engine_result;
    int libc_result;
};

#if defined(_WIN32)
// The printf of the Microsoft runtime, and mingw-w64's own, put the space and
// plus flags before unsigned conversions too, where C gives them no effect.
// The reference there is mingw-w64's printf (C99 lengths) given the format
// without those two flags on unsigned conversions.
std::string c_reference_format(const std::string& fmt)
{
    std::string out;
    for (size_t i = 0; i < fmt.size(); i++) {
        out += fmt[i];
        if (fmt[i] != '%')
            continue;
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += fmt[++i];
            continue;
        }
        size_t j = i + 1;
        while (j < fmt.size() && std::strchr("-+ #0'", fmt[j]) != nullptr)
            j++;
        size_t k = j;
        while (k < fmt.size() && std::strchr("0123456789.*lhqLjzt", fmt[k]) != nullptr)
            k++;
        const bool is_unsigned = k < fmt.size() && std::strchr("ouxX", fmt[k]) != nullptr;
        for (size_t f = i + 1; f < j; f++)
            if (!is_unsigned || (fmt[f] != ' ' && fmt[f] != '+'))
                out += fmt[f];
        i = j - 1;
    }
    return out;
}
#define XPTEST_REFERENCE_SNPRINTF(buf, size, fmt, ...) __mingw_snprintf(buf, size, c_reference_format(fmt).c_str(), __VA_ARGS__)
#else
#define XPTEST_REFERENCE_SNPRINTF(buf, size, fmt, ...) std::snprintf(buf, size, (fmt).c_str(), __VA_ARGS__)
#endif

template <typename... A>
Compared compare(std::mt19937& rng, const std::string& fmt, A... args)
{
    Compared c;
    c.fmt = fmt;
    char buf[512];
    c.libc_result = XPTEST_REFERENCE_SNPRINTF(buf, sizeof buf, fmt, args...);
    c.libc.assign(buf, static_cast<size_t>(std::max(c.libc_result, 0)));
    // Small areas of varying sizes, so fields cross area boundaries.
    std::uniform_int_distribution<size_t> first(0, 9), next(1, 9);
    Sink s(first(rng), next(rng));
    c.engine_result = s.format(fmt.c_str(), args...);
    c.engine = s.text();
    return c;
}

// Random directives over the subset where the engine and C printf agree:
// flags "-+ 0#", widths (also "*", negative too), precisions (also "*", not
// negative), d i u x X o c s with no length, "l" or "ll", non-null strings.
// Left out, because the engine differs on purpose: a zero value with
// precision 0, "#o" whose precision adds zeros, "0" on "c" and "s". Flags C
// leaves undefined but the C library ignores, as the engine does ("#" on
// d, u, c, s; "+" and " " on unsigned conversions), stay in.
TEST(Format, AgreesWithSnprintfOnTheCommonSubset)
{
    std::mt19937 rng(20240611);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* const strings[] = {"", "a", "hello", "hello, world", "0123456789abcdefghijklmnopqrstuvwxyz!"};
    const char* const texts[] = {"", "", "x", "ab ", " [", "%%", "tail text", "a%%b"};
    const char convs[] = "diuxXocs";

    auto value64 = [&]() -> uint64_t {
        switch (pick(0, 5)) {
        case 0: return 0;
        case 1: return 1;
        case 2: return ~uint64_t{0};
        case 3: return uint64_t{1} << pick(0, 63);
        case 4: return uint64_t{0x8000000000000000};
        default: return ((uint64_t{rng()} << 32) | rng()) & ((uint64_t{1} << pick(1, 63)) - 1);
        }
    };

    int mismatches = 0;
    for (int i = 0; i < 20000 && mismatches < 10; i++) {
        const char conv = convs[pick(0, 7)];
        const bool number = conv != 'c' && conv != 's';
        const int length = number ? pick(0, 2) : 0;

        std::string flags;
        for (int k = pick(0, 4); k > 0; k--)
            flags += "-+ 0#"[pick(0, 4)];
        if (!number)
            std::erase(flags, '0');

        const int width_kind = pick(0, 2);  // none, digits, "*"
        const int width_star = pick(-20, 20);
        const int precision_kind = pick(0, 3);  // none, ".", digits, "*"
        int precision = precision_kind == 1 ? 0 : pick(0, 25);

        std::string fmt = texts[pick(0, 7)];
        fmt += '%';
        fmt += flags;
        if (width_kind == 1)
            fmt += std::to_string(pick(1, 30));
        else if (width_kind == 2)
            fmt += '*';
        if (precision_kind == 1)
            fmt += '.';
        else if (precision_kind == 2)
            fmt += '.' + std::to_string(precision);
        else if (precision_kind == 3)
            fmt += ".*";
        fmt += std::string(static_cast<size_t>(length), 'l');
        fmt += conv;
        fmt += texts[pick(0, 7)];

        // The value, cut to the argument's width.
        uint64_t v = value64();
        const int bits = length == 0 ? 32 : length == 1 ? static_cast<int>(8 * sizeof(long)) : 64;
        if (bits < 64)
            v &= (uint64_t{1} << bits) - 1;
        if (number && precision_kind != 0 && precision == 0 && v == 0)
            continue;
        if (conv == 'o' && flags.find('#') != std::string::npos && precision_kind != 0 && v != 0) {
            int digits = 0;
            for (uint64_t x = v; x != 0; x >>= 3)
                digits++;
            if (precision > digits)
                continue;
        }

        // Calls with the "*" arguments in front of the value.
        auto call = [&](auto value) {
            if (width_kind == 2 && precision_kind == 3)
                return compare(rng, fmt, width_star, precision, value);
            if (width_kind == 2)
                return compare(rng, fmt, width_star, value);
            if (precision_kind == 3)
                return compare(rng, fmt, precision, value);
            return compare(rng, fmt, value);
        };
        const bool is_signed = conv == 'd' || conv == 'i';
        Compared c;
        if (conv == 's')
            c = call(strings[pick(0, 4)]);
        else if (conv == 'c')
            c = call(static_cast<int>(v & 0xFF));
        else if (length == 0)
            c = is_signed ? call(static_cast<int>(static_cast<uint32_t>(v))) : call(static_cast<unsigned>(v));
        else if (length == 1)
            c = is_signed ? call(static_cast<long>(static_cast<unsigned long>(v))) : call(static_cast<unsigned long>(v));
        else
            c = is_signed ? call(static_cast<long long>(v)) : call(static_cast<unsigned long long>(v));

        if (c.engine != c.libc || c.engine_result != c.libc_result) {
            mismatches++;
            ADD_FAILURE() << "format \"" << c.fmt << "\": engine \"" << c.engine << "\" (" << c.engine_result
                          << "), C library \"" << c.libc << "\" (" << c.libc_result << ")";
        }
    }
}

// ---- The output-buffer contract ---------------------------------------------

// Texts of several lengths, from nothing to a few hundred bytes, mixing plain
// text, fills and digit runs that cross area boundaries.
const Case* samples(size_t* count)
{
    static const Case list[] = {
        CASE("", ""),
        CASE("a", "a"),
        CASE("1234567", "%d", 1234567),
        CASE("abc\0efg"s, "abc%cefg", 0),
        CASE("12345678901234", "%s%d", "1234567", 8901234),
        CASE(repeat('x', 64), "%s", repeat('x', 64).c_str()),
        CASE("[" + repeat(' ', 38) + "42] 0x0000beef |a    |(nil) 1,234,567 %", "[%40d] %#010x |%-5s|%p %'u %%", 42,
             0xBEEFu, "a", nullptr, 1234567u),
        CASE(repeat('-', 10) + ":" + repeat('0', 70) + "7:" + repeat(' ', 50) + "abc" + "|00,000,000,000,000,012",
             "----------:%.71d:%53.3s|%'.17u", 7, "abcdef", 12u),
    };
    *count = sizeof list / sizeof list[0];
    return list;
}

TEST(FormatContract, EveryAreaSizeGivesTheSameBytes)
{
    size_t count;
    const Case* list = samples(&count);
    for (size_t first : {0, 1, 3, 7, 64}) {
        for (size_t next : {1, 3, 7, 64}) {
            for (size_t i = 0; i < count; i++) {
                const Case& c = list[i];
                const size_t len = c.expect.size();
                const int want_calls = len <= first ? 0 : static_cast<int>((len - first + next - 1) / next);
                const auto where = testing::Message() << c.call << " areas " << first << "/" << next;

                Sink s(first, next);
                ASSERT_EQ(c.run(s), static_cast<int>(len)) << where;
                EXPECT_EQ(s.text(), c.expect) << where;
                // newbuf only when a byte is pending: none at the end.
                EXPECT_EQ(s.calls(), want_calls) << where;
                const size_t in_last = len - s.taken().size();
                EXPECT_EQ(s.buffer()->dataend, s.buffer()->buf + in_last) << where;
                EXPECT_TRUE(s.guards_intact()) << where;

                // Refusing on each call in turn: -1, dataend untouched,
                // exactly the areas before the refusal handed back.
                for (int k = 1; k <= want_calls; k++) {
                    Sink r(first, next, k);
                    EXPECT_EQ(c.run(r), -1) << where << " refuse " << k;
                    EXPECT_EQ(r.calls(), k) << where << " refuse " << k;
                    EXPECT_EQ(r.buffer()->dataend, r.unset()) << where << " refuse " << k;
                    const size_t kept = k == 1 ? 0 : first + static_cast<size_t>(k - 2) * next;
                    EXPECT_EQ(r.taken(), c.expect.substr(0, kept))
                        << where << " refuse " << k;
                    EXPECT_TRUE(r.guards_intact()) << where;
                }
            }
        }
    }
}

TEST(FormatContract, EmptyFormatTouchesNothing)
{
    for (size_t first : {0, 5}) {
        Sink s(first, 1, 1);
        EXPECT_EQ(xp_format(s.buffer(), ""), 0);
        EXPECT_EQ(s.calls(), 0);
        EXPECT_EQ(s.buffer()->dataend, s.buffer()->buf);
    }
}

// An owner that answers xp_true but hands back an area with no room would
// have the pending byte written outside it; the engine takes that as a
// refusal.
TEST(FormatContract, AnEmptyFreshAreaIsARefusal)
{
    struct Owner {
        xp_format_buffer_t buffer;
        char area[4];
        int calls;
    } owner{};
    owner.buffer.buf = owner.area;
    owner.buffer.end = owner.area + sizeof owner.area;
    owner.buffer.newbuf = [](xp_format_buffer_t* b) {
        reinterpret_cast<Owner*>(b)->calls++;
        b->end = b->buf;
        return xp_true;
    };
    EXPECT_EQ(xp_format(&owner.buffer, "%s", "abcdef"), -1);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(std::string(owner.area, 4), "abcd");
    EXPECT_EQ(owner.buffer.dataend, nullptr);
}

// An owner may start with no area at all, not even a pointer.
TEST(FormatContract, NullFirstArea)
{
    struct Owner {
        xp_format_buffer_t buffer;
        char area[16];
        int calls;
    } owner{};
    owner.buffer.newbuf = [](xp_format_buffer_t* b) {
        Owner* o = reinterpret_cast<Owner*>(b);
        o->calls++;
        b->buf = o->area;
        b->end = o->area + sizeof o->area;
        return xp_true;
    };
    EXPECT_EQ(xp_format(&owner.buffer, ""), 0);
    EXPECT_EQ(owner.buffer.dataend, nullptr);
    EXPECT_EQ(owner.calls, 0);
    EXPECT_EQ(xp_format(&owner.buffer, "%s%.0s%-0c|%5d", "", "x", 'y', 42), 7);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(std::string(owner.area, owner.buffer.dataend), "y|   42");
}

// The result counts bytes across areas even when the owner reuses one chunk,
// the way a stream owner does.
TEST(FormatContract, ReusedChunkOwner)
{
    struct Owner {
        xp_format_buffer_t buffer;
        char chunk[5];
        std::string* flushed;
    };
    std::string flushed;
    Owner owner{};
    owner.flushed = &flushed;
    owner.buffer.buf = owner.chunk;
    owner.buffer.end = owner.chunk + sizeof owner.chunk;
    owner.buffer.newbuf = [](xp_format_buffer_t* b) {
        Owner* o = reinterpret_cast<Owner*>(b);
        EXPECT_EQ(b->buf, o->chunk);
        EXPECT_EQ(b->end, o->chunk + sizeof o->chunk);
        o->flushed->append(b->buf, b->end);
        return xp_true;
    };
    EXPECT_EQ(xp_format(&owner.buffer, "%s-%05d-%x", "hello world", 42, 0xABCu), 21);
    flushed.append(owner.buffer.buf, owner.buffer.dataend);
    EXPECT_EQ(flushed, "hello world-00042-abc");
}

// ---- Strings that are not terminated within their precision -----------------

// The bytes sit at the very end of a readable page followed by an inaccessible
// one: any read past the precision faults, with or without a sanitizer.
TEST(FormatStrings, PrecisionBoundsTheReadOfAnUnterminatedArray)
{
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const long page = static_cast<long>(si.dwPageSize);
    void* map = VirtualAlloc(nullptr, static_cast<size_t>(2 * page), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(map, nullptr);
    char* guard = static_cast<char*>(map) + page;
    DWORD was;
    ASSERT_TRUE(VirtualProtect(guard, static_cast<size_t>(page), PAGE_NOACCESS, &was));
#else
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* guard = static_cast<char*>(map) + page;
    ASSERT_EQ(mprotect(guard, static_cast<size_t>(page), PROT_NONE), 0);
#endif
    char* bytes = guard - 6;
    std::memcpy(bytes, "abcdef", 6);  // no NUL

    struct Unterminated {
        std::string expect;
        const char* fmt;
        int width;
        int precision;
    };
    const Unterminated cases[] = {
        {"       abc", "%10.3s", 0, 0},     {"    abcdef", "%10.6s", 0, 0},   {"abc       |", "%-10.3s|", 0, 0},
        {"abcdef", "%.6s", 0, 0},           {"abcdef", "%3.6s", 0, 0},       {"  ab", "%*.*s", 4, 2},
        {"    abcdef", "%*.*s", 10, -6},    {"abcd  |", "%*.*s|", -6, 4},    {"     |", "%5.0s|", 0, 0},
    };
    for (const Unterminated& c : cases) {
        Sink s(4, 3);
        const int n = std::strchr(c.fmt, '*') != nullptr ? s.format(c.fmt, c.width, c.precision, bytes)
                                                          : s.format(c.fmt, bytes);
        const std::string& want = c.expect;
        EXPECT_EQ(n, static_cast<int>(want.size())) << c.fmt;
        EXPECT_EQ(s.text(), want) << c.fmt;
    }
#if defined(_WIN32)
    VirtualFree(map, 0, MEM_RELEASE);
#else
    munmap(map, static_cast<size_t>(2 * page));
#endif
}

}  // namespace
