/* Base64 over text, counted data and streams. Every form runs whole groups
 * through table-driven fast loops (two lookups per encoded group; one lookup
 * per symbol and one validity test per decoded quartet) and falls back to a
 * symbol-at-a-time path only around skipped bytes, pads and the input's end. */
#include "base/base64.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>

namespace {

constexpr char base64_entable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char kPad = 0xFE;
constexpr unsigned char kSkip = 0xFF;

// The value of each byte as a symbol: 0-63, kPad for "=", kSkip otherwise.
constexpr std::array<unsigned char, 256> base64_detable = [] {
    std::array<unsigned char, 256> t{};
    for (auto& v : t)
        v = kSkip;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(base64_entable[i])] = static_cast<unsigned char>(i);
    t['='] = kPad;
    return t;
}();

// Each symbol's contribution to the three decoded bytes of its quartet,
// already shifted into place (byte 0 in bits 0-7 and so on). Any byte that is
// not a plain symbol sets bits in the top byte, so one test on the OR of four
// lookups tells whether the quartet can take the fast path.
constexpr uint32_t kBad = 0x01FFFFFFu;

constexpr std::array<std::array<uint32_t, 256>, 4> kDecodeShifted = [] {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int c = 0; c < 256; ++c) {
        uint32_t v = base64_detable[c];
        if (v >= 64) {
            for (auto& row : t)
                row[c] = kBad;
            continue;
        }
        t[0][c] = v << 2;
        t[1][c] = (v >> 4) | ((v & 0x0F) << 12);
        t[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t[3][c] = v << 16;
    }
    return t;
}();

inline uint32_t decode_quartet(const unsigned char* p)
{
    return kDecodeShifted[0][p[0]] | kDecodeShifted[1][p[1]] | kDecodeShifted[2][p[2]] |
           kDecodeShifted[3][p[3]];
}

inline void put3(unsigned char* out, uint32_t w)
{
    out[0] = static_cast<unsigned char>(w);
    out[1] = static_cast<unsigned char>(w >> 8);
    out[2] = static_cast<unsigned char>(w >> 16);
}

inline void encode_group(const unsigned char* s, char* out)
{
    uint32_t v = uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | s[2];
    out[0] = base64_entable[v >> 18];
    out[1] = base64_entable[(v >> 12) & 0x3F];
    out[2] = base64_entable[(v >> 6) & 0x3F];
    out[3] = base64_entable[v & 0x3F];
}

// Encodes the last one or two bytes of an input with their pads.
inline void encode_tail(const unsigned char* s, size_t n, char* out)
{
    uint32_t v = uint32_t{s[0]} << 16 | (n > 1 ? uint32_t{s[1]} << 8 : 0);
    out[0] = base64_entable[v >> 18];
    out[1] = base64_entable[(v >> 12) & 0x3F];
    out[2] = n > 1 ? base64_entable[(v >> 6) & 0x3F] : '=';
    out[3] = '=';
}

// Each 12-bit half of a group as its two symbols, so a group takes two
// lookups instead of four.
constexpr std::array<char, 4096 * 2> kEncodePairs = [] {
    std::array<char, 4096 * 2> t{};
    for (int i = 0; i < 4096; ++i) {
        t[2 * i] = base64_entable[i >> 6];
        t[2 * i + 1] = base64_entable[i & 0x3F];
    }
    return t;
}();

inline uint32_t load_be32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Encodes whole groups only; returns the number of input bytes consumed.
size_t encode_groups(const unsigned char* s, size_t n, char* out)
{
    size_t groups = n / 3;
    // A group is loaded as four bytes while the fourth is still inside the
    // input; the last group may have to be read byte by byte.
    size_t wide = n >= 4 ? (n - 4) / 3 + 1 : 0;
    if (wide > groups)
        wide = groups;
    size_t i = 0;
    for (; i < wide; ++i) {
        uint32_t v = load_be32(s + 3 * i);
        memcpy(out + 4 * i, &kEncodePairs[2 * (v >> 20)], 2);
        memcpy(out + 4 * i + 2, &kEncodePairs[2 * ((v >> 8) & 0xFFF)], 2);
    }
    for (; i < groups; ++i)
        encode_group(s + 3 * i, out + 4 * i);
    return groups * 3;
}

// Encodes n bytes with pads, without the NUL; returns the text length.
size_t encode_all(const unsigned char* s, size_t n, char* out)
{
    size_t done = encode_groups(s, n, out);
    char* o = out + done / 3 * 4;
    if (n > done) {
        encode_tail(s + done, n - done, o);
        o += 4;
    }
    return static_cast<size_t>(o - out);
}

// Decodes [p, end) into out; a NUL byte in the range fails. Returns the bytes
// written, or -1 when the text is malformed. Writes exactly the decoded
// bytes, never a wider store.
ptrdiff_t decode_all(const unsigned char* p, const unsigned char* end, unsigned char* out)
{
    unsigned char* const start = out;
    while (p < end) {
        while (end - p >= 4) {
            uint32_t w = decode_quartet(p);
            if (w & ~0xFFFFFFu)
                break;
            put3(out, w);
            out += 3;
            p += 4;
        }
        if (p == end)
            break;

        // Slow path: one quartet, symbol by symbol. Any byte we get here
        // starts a quartet, so a lone skipped byte at the end is an
        // incomplete quartet and fails.
        unsigned char q[4];
        int n = 0;
        while (n < 4) {
            if (p == end)
                return -1;
            unsigned char c = *p++;
            unsigned char v = base64_detable[c];
            if (v == kSkip) {
                if (c == '\0')
                    return -1;
                continue;
            }
            q[n++] = v;
        }
        if (q[0] == kPad || q[1] == kPad)
            return -1;
        *out++ = static_cast<unsigned char>(q[0] << 2 | q[1] >> 4);
        if (q[2] == kPad)
            break;
        *out++ = static_cast<unsigned char>(q[1] << 4 | q[2] >> 2);
        if (q[3] == kPad)
            break;
        *out++ = static_cast<unsigned char>(q[2] << 6 | q[3]);
    }
    return out - start;
}

// The stream forms' chunk and their thresholds: a write goes out once a group
// or quartet leaves at least this many bytes pending.
constexpr int kChunk = 1024;
constexpr int kEncodeFlushAt = 1020;
constexpr int kDecodeFlushAt = 1021;

}  // namespace

int xp_base64_encoded_size(int size)
{
    if (size < 0)
        return -1;
    int64_t n = (int64_t{size} + 2) / 3 * 4;
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

char* xp_base64_encode(const char* src, char* buf)
{
    size_t n = strlen(src);
    // A text whose encoding cannot be sized as an int cannot have been given
    // a buffer sized through xp_base64_encoded_size.
    if (n > INT_MAX || xp_base64_encoded_size(static_cast<int>(n)) < 0)
        return nullptr;
    size_t len = encode_all(reinterpret_cast<const unsigned char*>(src), n, buf);
    buf[len] = '\0';
    return buf;
}

char* xp_base64_decode(const char* src, char* buf)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    ptrdiff_t n = decode_all(p, p + strlen(src), reinterpret_cast<unsigned char*>(buf));
    if (n < 0)
        return nullptr;
    buf[n] = '\0';
    return buf;
}

int xp_base64_encode_data(const void* src, int size, char* buf)
{
    if (size <= 0) {
        buf[0] = '\0';
        return 0;
    }
    if (xp_base64_encoded_size(size) < 0)
        return -1;
    size_t len = encode_all(static_cast<const unsigned char*>(src), static_cast<size_t>(size), buf);
    buf[len] = '\0';
    return static_cast<int>(len);
}

int xp_base64_decode_data(const char* src, int size, void* buf)
{
    if (size < 0)
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    return static_cast<int>(decode_all(p, p + size, static_cast<unsigned char*>(buf)));
}

xp_bool xp_base64_encode_stream(xpi_istream* in, xpi_ostream* out)
{
    char chunk[kChunk];
    int pending = 0;
    unsigned char carry[3];
    int ncarry = 0;

    auto flush = [&]() -> bool {
        int r = out->write(out, chunk, pending);
        pending = 0;
        return r >= 0;
    };

    for (;;) {
        int size = 0;
        const unsigned char* p = static_cast<const unsigned char*>(in->read(in, &size));
        if (size < 0)
            return xp_false;
        if (size == 0)
            break;
        const unsigned char* end = p + size;

        if (ncarry > 0) {
            while (ncarry < 3 && p < end)
                carry[ncarry++] = *p++;
            if (ncarry < 3)
                continue;
            encode_group(carry, chunk + pending);
            pending += 4;
            ncarry = 0;
            if (pending >= kEncodeFlushAt && !flush())
                return xp_false;
        }
        // Pending text is always whole groups, so it reaches the threshold
        // exactly: fill the chunk up to it in one batch.
        while (end - p >= 3) {
            size_t room = static_cast<size_t>(kEncodeFlushAt - pending) / 4 * 3;
            size_t take = static_cast<size_t>(end - p) / 3 * 3;
            if (take > room)
                take = room;
            encode_groups(p, take, chunk + pending);
            p += take;
            pending += static_cast<int>(take / 3 * 4);
            if (pending >= kEncodeFlushAt && !flush())
                return xp_false;
        }
        while (p < end)
            carry[ncarry++] = *p++;
    }

    if (ncarry > 0) {
        encode_tail(carry, static_cast<size_t>(ncarry), chunk + pending);
        pending += 4;
    }
    if (pending > 0 && !flush())
        return xp_false;
    return xp_true;
}

xp_bool xp_base64_decode_stream(xpi_istream* in, xpi_ostream* out)
{
    unsigned char chunk[kChunk];
    int pending = 0;
    unsigned char q[4];
    int nq = 0;

    auto write_pending = [&]() -> int {
        int r = out->write(out, chunk, pending);
        pending = 0;
        return r;
    };

    for (;;) {
        int size = 0;
        const unsigned char* p = static_cast<const unsigned char*>(in->read(in, &size));
        if (size < 0)
            return xp_false;
        if (size == 0)
            break;
        const unsigned char* end = p + size;

        while (p < end) {
            if (nq == 0) {
                while (end - p >= 4) {
                    uint32_t w = decode_quartet(p);
                    if (w & ~0xFFFFFFu)
                        break;
                    put3(chunk + pending, w);
                    pending += 3;
                    p += 4;
                    if (pending >= kDecodeFlushAt && write_pending() < 0)
                        return xp_false;
                }
                if (p == end)
                    break;
            }
            unsigned char v = base64_detable[*p++];
            if (v == kSkip)
                continue;
            q[nq++] = v;
            if (nq < 4)
                continue;
            nq = 0;
            if (q[0] == kPad || q[1] == kPad) {
                if (pending > 0)
                    write_pending();
                return xp_false;
            }
            chunk[pending++] = static_cast<unsigned char>(q[0] << 2 | q[1] >> 4);
            if (q[2] == kPad)
                return write_pending() >= 0 ? xp_true : xp_false;
            chunk[pending++] = static_cast<unsigned char>(q[1] << 4 | q[2] >> 2);
            if (q[3] == kPad)
                return write_pending() >= 0 ? xp_true : xp_false;
            chunk[pending++] = static_cast<unsigned char>(q[2] << 6 | q[3]);
            if (pending >= kDecodeFlushAt && write_pending() < 0)
                return xp_false;
        }
    }

    // An incomplete last quartet is dropped without error.
    if (pending > 0 && write_pending() < 0)
        return xp_false;
    return xp_true;
}
