/* Base-N numbers (radix 2-62) and small prime searches. Writers check their
 * radix and buffer before touching anything, since the text is written from
 * the end of the buffer backwards; readers trust their input completely. */
#include "base/basen.h"

#include <limits.h>
#include <string.h>

#include <array>

#include "base/util.h"

namespace {

// Digit v of the library alphabet, passed to write_number as the digits table.
const char* const xp_conv62_map = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Each alphabet byte maps to its digit value and every other byte to 0xFF, which read_number adds
// without a check.
constexpr std::array<unsigned char, 256> xp_rconv62_map = [] {
    constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, 256> t{};
    for (auto& v : t)
        v = 0xFF;
    for (int i = 0; i < 62; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}();

constexpr int kMinRadix = 2;
constexpr int kMaxRadix = 62;

// Only the low eight bits are the radix, so the fill flag and the fill character never change it.
inline int radix_of(int opt) { return opt & 0xFF; }

// Writes from the least significant digit leftwards, starting just before the NUL. With val 255,
// radix 16 and bufsz 4, buf[3] is the NUL, buf[2] and buf[1] get F, and buf + 1 is returned; zero
// still writes one digit.
template <typename T>
char* write_digits(T val, unsigned radix, char* buf, int bufsz, const char* digits)
{
    buf[bufsz - 1] = '\0';
    int pos = bufsz - 2;
    for (;;) {
        buf[pos] = digits[val % radix];
        val /= radix;
        if (val == 0)
            break;
        // The digit just written sits in buf[0], so the next one has no cell: the text needs more
        // than bufsz - 1 digits.
        if (pos == 0)
            return nullptr;
        --pos;
    }
    return buf + pos;
}

// Radix 10 and 16 are what callers use most; a constant divisor lets the
// compiler replace the division by a multiplication.
template <typename T>
char* write_number(T val, char* buf, int bufsz, int opt, const char* digits)
{
    int radix = radix_of(opt);
    if (bufsz < 2 || radix < kMinRadix || radix > kMaxRadix)
        return nullptr;
    char* first;
    switch (radix) {
    case 10: first = write_digits<T>(val, 10u, buf, bufsz, digits); break;
    case 16: first = write_digits<T>(val, 16u, buf, bufsz, digits); break;
    case 62: first = write_digits<T>(val, 62u, buf, bufsz, digits); break;
    default: first = write_digits<T>(val, static_cast<unsigned>(radix), buf, bufsz, digits); break;
    }
    // Without the sign bit (opt >= 0) the text stays right-aligned and the cells before it are
    // untouched.
    if (first == nullptr || opt >= 0)
        return first;
    // Fills only the cells left of the first digit with the character from bits 16-23; for 255
    // above that is buf[0].
    memset(buf, (opt >> 16) & 0xFF, static_cast<size_t>(first - buf));
    return buf;
}

template <typename T>
T read_number(const char* s, int opt, const unsigned char* rmap)
{
    const T radix = static_cast<T>(radix_of(opt));
    T val = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    if (radix == 16) {
        for (; *p; ++p)
            val = val * 16 + static_cast<T>(XP_CHAR_HEXVALUE(*p));
    } else {
        for (; *p; ++p)
            val = val * radix + rmap[*p];
    }
    return val;
}

}  // namespace

char* xp_convert(unsigned int val, char* buf, int bufsz, int opt)
{
    return write_number(val, buf, bufsz, opt, xp_conv62_map);
}

char* xp_convert_ex(unsigned int val, char* buf, int bufsz, int opt, const char* conv62_map)
{
    // Digits are looked up by value, so the alphabet must reach the radix.
    int radix = radix_of(opt);
    if (radix < kMinRadix || radix > kMaxRadix || strnlen(conv62_map, static_cast<size_t>(radix)) < static_cast<size_t>(radix))
        return nullptr;
    return write_number(val, buf, bufsz, opt, conv62_map);
}

char* xp_convertl(uint64_t val, char* buf, int bufsz, int opt)
{
    return write_number(val, buf, bufsz, opt, xp_conv62_map);
}

unsigned int xp_reverse_convert(const char* s, int opt)
{
    return read_number<unsigned int>(s, opt, xp_rconv62_map.data());
}

unsigned int xp_reverse_convert_ex(const char* s, int opt, const unsigned char* rconv62_map)
{
    return read_number<unsigned int>(s, opt, rconv62_map);
}

uint64_t xp_reverse_convertl(const char* s, int opt)
{
    return read_number<uint64_t>(s, opt, xp_rconv62_map.data());
}

int xp_gen_rconv62_map(unsigned char* rconv62_map, const char* conv62_map)
{
    memset(rconv62_map, 0xFF, 256);
    size_t i = 0;
    for (; conv62_map[i]; ++i)
        rconv62_map[static_cast<unsigned char>(conv62_map[i])] = static_cast<unsigned char>(i);
    return i >= 62 ? 0 : -1;
}

xp_bool xp_isprime(int num)
{
    if (num < 2)
        return xp_false;
    if (num % 2 == 0)
        return num == 2 ? xp_true : xp_false;
    // i is long long so i * i cannot overflow an int for num near INT_MAX. Only odd divisors up to
    // the square root are tried; for 9 the first, 3, divides it.
    for (long long i = 3; i * i <= num; i += 2) {
        if (num % i == 0)
            return xp_false;
    }
    return xp_true;
}

int xp_getprime_over(int num)
{
    if (num < 2)
        return 3;
    // Searched in 64 bits: there is no int prime above INT_MAX - 1 to find.
    for (long long c = (static_cast<long long>(num) + 1) | 1; c <= INT_MAX; c += 2) {
        // Candidates are odd numbers from (num + 1) | 1, the first odd number above num: for 7
        // that is 9, which fails, and then 11 is returned.
        if (xp_isprime(static_cast<int>(c)))
            return static_cast<int>(c);
    }
    return -1;
}

int xp_getprime_under(int num)
{
    if (num < 4)
        return -1;
    // c is the largest odd number below num: 10 gives 9, and 5 gives 3.
    int c = (num - 1) % 2 ? num - 1 : num - 2;
    // The loop stops at 3 without testing it, as 3 is prime; for 10 it steps from 9 to 7 and
    // returns 7.
    while (c > 3 && !xp_isprime(c))
        c -= 2;
    return c;
}
