/* The printf-style formatting engine. The write cursor lives in locals and
 * bytes go straight into the owner's area; the owner's newbuf callback is the
 * only way out and runs only when a byte is pending and the area is full. */
#include "base/format.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

#define XP_FORMAT_INLINE inline __attribute__((always_inline))

// One directive, filled anew (all zero) for each. The conversion itself is
// not kept: the engine dispatches on its letter once. No width is width 0,
// which makes every pad count negative, so no flag says whether one was given.
struct fparam {
    int width;
    int precision;
    unsigned char zeropadding;
    unsigned char leftjustfied;  // "-" or a negative "*" width
    unsigned char sign;
    unsigned char space;
    unsigned char comma;
    unsigned char alt;
    unsigned char precision_set;
};

// ---- Writing into the owner's area -----------------------------------------

// Copies and fills of a few bytes, the usual size of a number or a run of
// text, are done inline with overlapping word moves: a library call costs
// more than the move. Longer ones go to memcpy and memset. Nothing is read
// or written outside [p, p + n) and [d, d + n).
XP_FORMAT_INLINE void copy_bytes(char* d, const char* p, size_t n)
{
    if (n > 16) {
        std::memcpy(d, p, n);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n >= 2) {
        uint16_t a, b;
        std::memcpy(&a, p, 2);
        std::memcpy(&b, p + n - 2, 2);
        std::memcpy(d, &a, 2);
        std::memcpy(d + n - 2, &b, 2);
    } else if (n == 1) {
        *d = *p;
    }
}

XP_FORMAT_INLINE void fill_bytes(char* d, char c, size_t n)
{
    if (n > 16) {
        std::memset(d, c, n);
    } else if (n >= 8) {
        const uint64_t w = 0x0101010101010101u * static_cast<unsigned char>(c);
        std::memcpy(d, &w, 8);
        std::memcpy(d + n - 8, &w, 8);
    } else if (n >= 4) {
        const uint32_t w = 0x01010101u * static_cast<unsigned char>(c);
        std::memcpy(d, &w, 4);
        std::memcpy(d + n - 4, &w, 4);
    } else if (n != 0) {
        // A byte loop here would be turned back into a memset call.
        d[0] = c;
        d[n / 2] = c;
        d[n - 1] = c;
    }
}

struct Area {
    char* buf;
    char* end;
};

// Asks the owner for a fresh area. Kept out of line so that the engine's
// cursor never has its address taken and stays in registers. A fresh area of
// no bytes is taken as a refusal: the pending byte would land outside it.
__attribute__((noinline)) Area fresh_area(xp_format_buffer_t* buffer)
{
    if (!buffer->newbuf(buffer) || buffer->end <= buffer->buf)
        return {nullptr, nullptr};
    return {buffer->buf, buffer->end};
}

// The engine's view of the owner's area. Every member function is forced
// inline and the object's address never leaves xp_vformat, so the compiler
// keeps the fields in registers and a store through the cursor cannot alias
// them. Each writer returns false when the owner refused a fresh area.
struct Out {
    xp_format_buffer_t* buffer;
    char* base;      // start of the current area
    char* cur;       // next byte to write
    char* lim;       // end of the current area
    uint64_t total;  // bytes of the areas already handed back through newbuf

    XP_FORMAT_INLINE size_t room() const { return static_cast<size_t>(lim - cur); }

    // The area is full and a byte is pending.
    XP_FORMAT_INLINE bool next()
    {
        total += static_cast<uint64_t>(lim - base);
        const Area a = fresh_area(buffer);
        if (a.buf == nullptr)
            return false;
        base = cur = a.buf;
        lim = a.end;
        return true;
    }

    XP_FORMAT_INLINE bool put(char c)
    {
        if (cur == lim && !next())
            return false;
        *cur++ = c;
        return true;
    }

    // Runs are cut at the end of each area; newbuf is asked only while bytes
    // are left, so output that ends exactly at the end of an area asks
    // nothing more.
    XP_FORMAT_INLINE bool put(const char* p, size_t n)
    {
        for (size_t k; n > (k = room());) {
            if (k != 0) {
                std::memcpy(cur, p, k);
                cur += k;
                p += k;
                n -= k;
            }
            if (!next())
                return false;
        }
        copy_bytes(cur, p, n);
        cur += n;
        return true;
    }

    XP_FORMAT_INLINE bool fill(char c, uint64_t n)
    {
        for (size_t k; n > (k = room());) {
            if (k != 0) {
                std::memset(cur, c, k);
                cur += k;
                n -= k;
            }
            if (!next())
                return false;
        }
        fill_bytes(cur, c, static_cast<size_t>(n));
        cur += n;
        return true;
    }

    // One field: lead spaces, a prefix of at most two bytes, zeros, the body,
    // trailing spaces.
    XP_FORMAT_INLINE bool field(uint64_t lead, const char* prefix, size_t plen, uint64_t zeros,
                                const char* body, size_t n, uint64_t trail)
    {
        if (lead + plen + zeros + n + trail <= room()) {
            char* c = cur;
            fill_bytes(c, ' ', static_cast<size_t>(lead));
            c += lead;
            for (size_t i = 0; i < plen; i++)
                *c++ = prefix[i];
            fill_bytes(c, '0', static_cast<size_t>(zeros));
            c += zeros;
            copy_bytes(c, body, n);
            c += n;
            fill_bytes(c, ' ', static_cast<size_t>(trail));
            cur = c + trail;
            return true;
        }
        return fill(' ', lead) && put(prefix, plen) && fill('0', zeros) && put(body, n) &&
               fill(' ', trail);
    }
};

// ---- Digits -----------------------------------------------------------------

enum Radix { kDecimal, kLowerHex, kUpperHex, kOctal, kBinary, kNil };

struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; i++) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kPairs;

struct Powers {
    uint64_t of10[20];
    constexpr Powers() : of10()
    {
        uint64_t p = 1;
        for (uint64_t& x : of10) {
            x = p;
            p *= 10;
        }
    }
};
constexpr Powers kPowers;

// The number of digits of v (at least one), or 5 for "(nil)". Counted first
// so that a field that fits can have its digits generated in place.
XP_FORMAT_INLINE size_t digit_count(int radix, uint64_t v)
{
    // v | 1 has the same count as v, and one digit for 0.
    const unsigned bits = static_cast<unsigned>(std::bit_width(v | 1));
    switch (radix) {
    case kDecimal: {
        const unsigned t = bits * 1233 >> 12;  // bits * log10(2), rounded down
        return t + 1 - ((v | 1) < kPowers.of10[t] ? 1 : 0);
    }
    case kLowerHex:
    case kUpperHex: return (bits + 3) / 4;
    case kOctal: return (bits + 2) / 3;
    case kBinary: return bits;
    default: return 5;
    }
}

template <typename U>
XP_FORMAT_INLINE void decimal(char* end, U v)
{
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(end, kPairs.text + 2 * r, 2);
    }
    if (v >= 10)
        std::memcpy(end - 2, kPairs.text + 2 * static_cast<unsigned>(v), 2);
    else
        end[-1] = static_cast<char>('0' + static_cast<unsigned>(v));
}

// Writes the digits of v so that they end just before `end`.
XP_FORMAT_INLINE void write_digits(char* end, int radix, uint64_t v)
{
    switch (radix) {
    case kDecimal:
        if (v <= UINT32_MAX)
            decimal(end, static_cast<uint32_t>(v));
        else
            decimal(end, v);
        break;
    case kLowerHex:
    case kUpperHex: {
        const char* const digits = radix == kUpperHex ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            *--end = digits[v & 15];
            v >>= 4;
        } while (v != 0);
        break;
    }
    case kOctal:
        do {
            *--end = static_cast<char>('0' + (v & 7));
            v >>= 3;
        } while (v != 0);
        break;
    case kBinary:
        do {
            *--end = static_cast<char>('0' + (v & 1));
            v >>= 1;
        } while (v != 0);
        break;
    default: std::memcpy(end - 5, "(nil)", 5); break;
    }
}

// Writes t digits, the last n of them from `digits` and zeros before them,
// backwards from `end`, with `separator` before each complete group of
// `group` digits counted from the right.
XP_FORMAT_INLINE void write_grouped(char* end, const char* digits, size_t n, uint64_t t, unsigned group,
                                    char separator)
{
    const char* d = digits + n;
    uint64_t zeros = t - n;
    for (size_t left = n;;) {
        // Whole groups of real digits, then the group where they run out.
        if (left > group) {
            for (unsigned k = 0; k < group; k++)
                *--end = *--d;
            left -= group;
            *--end = separator;
            continue;
        }
        for (size_t k = 0; k < left; k++)
            *--end = *--d;
        if (zeros == 0)
            return;
        // Zeros complete that group, then go on in groups of their own.
        for (uint64_t k = left; k < group && zeros != 0; k++, zeros--)
            *--end = '0';
        while (zeros != 0) {
            *--end = separator;
            for (unsigned k = 0; k < group && zeros != 0; k++, zeros--)
                *--end = '0';
        }
        return;
    }
}

// ---- Directive text ---------------------------------------------------------

enum : unsigned char { kAlt = 1, kComma = 2, kSpace = 4, kLeft = 8, kSign = 16, kZero = 32 };

struct FlagBits {
    unsigned char bits[256];
    constexpr FlagBits() : bits()
    {
        bits[static_cast<unsigned char>('#')] = kAlt;
        bits[static_cast<unsigned char>('\'')] = kComma;
        bits[static_cast<unsigned char>(' ')] = kSpace;
        bits[static_cast<unsigned char>('-')] = kLeft;
        bits[static_cast<unsigned char>('+')] = kSign;
        bits[static_cast<unsigned char>('0')] = kZero;
    }
    constexpr unsigned char operator[](unsigned char c) const { return bits[c]; }
};
constexpr FlagBits kFlagBits;

// A pad count that is negative writes nothing.
XP_FORMAT_INLINE uint64_t pad(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// Reads decimal digits; a value beyond INT_MAX is held at INT_MAX.
XP_FORMAT_INLINE int read_number(const char*& f)
{
    int v = 0;
    for (; *f >= '0' && *f <= '9'; ++f) {
        const int d = *f - '0';
        v = v > (INT_MAX - d) / 10 ? INT_MAX : v * 10 + d;
    }
    return v;
}

// The magnitude of a "*" argument; the most negative int is held at INT_MAX.
XP_FORMAT_INLINE int magnitude(int v) { return v >= 0 ? v : v == INT_MIN ? INT_MAX : -v; }

}  // namespace

int xp_vformat(xp_format_buffer_t* buffer, const char* fmt, va_list ap)
{
    // No va_copy: the caller has just written its va_list, and copying it as
    // a block stalls on store forwarding longer than formatting "%d" takes.
    Out o{buffer, buffer->buf, buffer->buf, buffer->end, 0};
    const char* f = fmt;

    for (;;) {
        // Plain text up to the next "%" or the end.
        const char* text = f;
        while (*f != '%' && *f != '\0')
            ++f;
        if (f != text && !o.put(text, static_cast<size_t>(f - text)))
            goto refused;
        if (*f == '\0')
            break;

        const char* const percent = f++;
        if (*f == '%') {
            if (!o.put('%'))
                goto refused;
            ++f;
            continue;
        }

        {
            fparam fp{};

            // Flags: only before the width. Most directives have none, so
            // one table look-up decides; the bits are sorted out after.
            if (kFlagBits[static_cast<unsigned char>(*f)] != 0) {
                unsigned flags = 0;
                for (unsigned b; (b = kFlagBits[static_cast<unsigned char>(*f)]) != 0; ++f)
                    flags |= b;
                fp.alt = (flags & kAlt) != 0;
                fp.comma = (flags & kComma) != 0;
                fp.space = (flags & kSpace) != 0;
                fp.leftjustfied = (flags & kLeft) != 0;
                fp.sign = (flags & kSign) != 0;
                fp.zeropadding = (flags & kZero) != 0;
            }

            // Width.
            if (*f == '*') {
                const int w = va_arg(ap, int);
                if (w < 0)
                    fp.leftjustfied = 1;
                fp.width = magnitude(w);
                ++f;
            } else if (*f >= '1' && *f <= '9') {
                fp.width = read_number(f);
            }

            // Precision: a negative "*" counts by its magnitude.
            if (*f == '.') {
                fp.precision_set = 1;
                ++f;
                if (*f == '*') {
                    fp.precision = magnitude(va_arg(ap, int));
                    ++f;
                } else {
                    fp.precision = read_number(f);
                }
            }

            // Length.
            int length = 0;
            if (*f == 'l') {
                ++f;
                length = 1;
                if (*f == 'l') {
                    ++f;
                    length = 2;
                }
            }

            // Conversion, dispatched once on its letter. Characters and
            // strings are written here; a number leaves its value, radix and
            // prefix (sign, "0x", "0") for the layout below.
            const auto fetch_unsigned = [&]() -> uint64_t {
                return length == 0   ? va_arg(ap, unsigned)
                       : length == 1 ? va_arg(ap, unsigned long)
                                     : va_arg(ap, unsigned long long);
            };
            uint64_t v;
            int radix;
            const char* prefix = nullptr;
            size_t plen = 0;
            unsigned group = 0;  // digits per group when "'" applies
            char separator = ',';

            switch (*f) {
            case 'd':
            case 'i': {
                const int64_t s = length == 0   ? int64_t{va_arg(ap, int)}
                                  : length == 1 ? int64_t{va_arg(ap, long)}
                                                : int64_t{va_arg(ap, long long)};
                if (s < 0)
                    prefix = "-";
                else if (fp.sign)
                    prefix = "+";
                else if (fp.space)
                    prefix = " ";
                plen = prefix != nullptr ? 1 : 0;
                // The magnitude in unsigned arithmetic: the most negative
                // value has no positive counterpart.
                v = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
                radix = kDecimal;
                group = fp.comma ? 3 : 0;
                break;
            }
            case 'u':
                v = fetch_unsigned();
                radix = kDecimal;
                group = fp.comma ? 3 : 0;
                break;
            case 'x':
            case 'X':
                v = fetch_unsigned();
                radix = *f == 'X' ? kUpperHex : kLowerHex;
                if (fp.alt && v != 0)
                    prefix = *f == 'X' ? "0X" : "0x", plen = 2;
                break;
            case 'o':
                v = fetch_unsigned();
                radix = kOctal;
                if (fp.alt && v != 0)
                    prefix = "0", plen = 1;
                break;
            case 'b':
                if (length != 0)
                    goto invalid;
                v = va_arg(ap, unsigned);
                radix = kBinary;
                group = fp.comma ? 4 : 0;
                separator = ' ';
                break;
            case 'p':
                if (length != 0)
                    goto invalid;
                v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
                // A null pointer is laid out like digits: width, "0" and
                // precision apply to "(nil)".
                radix = v != 0 ? kLowerHex : kNil;
                if (fp.alt && v != 0)
                    prefix = "0x", plen = 2;
                break;
            case 'c': {
                if (length != 0)
                    goto invalid;
                ++f;
                const char c = static_cast<char>(va_arg(ap, int));
                const uint64_t spaces = pad(int64_t{fp.width} - 1);
                if (!o.field(fp.leftjustfied ? 0 : spaces, nullptr, 0, 0, &c, 1, fp.leftjustfied ? spaces : 0))
                    goto refused;
                continue;
            }
            case 's': {
                if (length != 0)
                    goto invalid;
                ++f;
                const char* s = va_arg(ap, const char*);
                if (s == nullptr)
                    s = "(null)";
                // With a precision, never look beyond it, also when the field
                // is right-justified: the argument need not be terminated
                // within its first `precision` bytes.
                const size_t n =
                    fp.precision_set ? strnlen(s, static_cast<size_t>(fp.precision)) : std::strlen(s);
                const uint64_t spaces = pad(int64_t{fp.width} - static_cast<int64_t>(n));
                if (!o.field(fp.leftjustfied ? 0 : spaces, nullptr, 0, 0, s, n, fp.leftjustfied ? spaces : 0))
                    goto refused;
                continue;
            }
            default: goto invalid;
            }
            ++f;

            // Numbers. n digits, z zeros from the precision (also for 0,
            // which always keeps its one digit), and the padding.
            const size_t n = digit_count(radix, v);
            const uint64_t z = fp.precision_set ? pad(int64_t{fp.precision} - static_cast<int64_t>(n)) : 0;
            char scratch[32];
            char* const end = scratch + sizeof scratch;

            if (group == 0) {
                uint64_t lead = 0, zeros = z, trail = 0;
                const int64_t rest = int64_t{fp.width} - static_cast<int64_t>(plen + n);
                if (fp.leftjustfied)
                    trail = pad(rest - static_cast<int64_t>(z));
                else if (fp.zeropadding && !fp.precision_set)
                    zeros = pad(rest);
                else
                    lead = pad(rest - static_cast<int64_t>(z));

                if (lead + plen + zeros + n + trail <= o.room()) {
                    // The usual case: the digits go straight into the area.
                    char* c = o.cur;
                    if ((lead | plen | zeros) != 0) {
                        fill_bytes(c, ' ', static_cast<size_t>(lead));
                        c += lead;
                        for (size_t i = 0; i < plen; i++)
                            *c++ = prefix[i];
                        fill_bytes(c, '0', static_cast<size_t>(zeros));
                        c += zeros;
                    }
                    c += n;
                    write_digits(c, radix, v);
                    if (trail != 0)
                        fill_bytes(c, ' ', static_cast<size_t>(trail));
                    o.cur = c + trail;
                    continue;
                }
                write_digits(end, radix, v);
                if (!o.field(lead, prefix, plen, zeros, end - n, n, trail))
                    goto refused;
                continue;
            }

            // Grouped: the precision zeros and the digits form one string of
            // t digits, with a separator before every complete group counted
            // from the right. "0" pads with spaces here.
            write_digits(end, radix, v);
            const char* const digits = end - n;
            const uint64_t t = z + n;
            const uint64_t glen = t + (t - 1) / group;
            const uint64_t spaces = pad(int64_t{fp.width} - static_cast<int64_t>(plen + glen));
            const uint64_t lead = fp.leftjustfied ? 0 : spaces;
            const uint64_t trail = fp.leftjustfied ? spaces : 0;

            if (lead + plen + glen + trail <= o.room()) {
                char* c = o.cur;
                fill_bytes(c, ' ', static_cast<size_t>(lead));
                c += lead;
                for (size_t i = 0; i < plen; i++)
                    *c++ = prefix[i];
                c += glen;
                write_grouped(c, digits, n, t, group, separator);
                fill_bytes(c, ' ', static_cast<size_t>(trail));
                o.cur = c + trail;
                continue;
            }

            // Across areas, byte by byte.
            if (!o.fill(' ', lead) || !o.put(prefix, plen))
                goto refused;
            uint64_t left = t;                      // digits still to write
            uint64_t until = (t - 1) % group + 1;  // digits before the next separator
            for (;;) {
                if (!o.put(left > n ? '0' : digits[n - left]))
                    goto refused;
                if (--left == 0)
                    break;
                if (--until == 0) {
                    if (!o.put(separator))
                        goto refused;
                    until = group;
                }
            }
            if (!o.fill(' ', trail))
                goto refused;
            continue;
        }

    invalid:
        // Not a directive after all: one "%", then the rest as text.
        if (!o.put('%'))
            goto refused;
        f = percent + 1;
    }

    buffer->dataend = o.cur;
    return static_cast<int>(o.total + static_cast<uint64_t>(o.cur - o.base));

refused:
    return -1;
}

int xp_format(xp_format_buffer_t* buffer, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = xp_vformat(buffer, fmt, ap);
    va_end(ap);
    return n;
}
