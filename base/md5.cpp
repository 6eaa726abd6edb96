/* MD5 as RFC 1321 gives it. The compression reads its words with memcpy and
 * assembles them little-endian, so it is correct on any byte order and any
 * alignment of the caller's data; its 64 steps are unrolled. */
#include "base/md5.h"

#include <string.h>

#include "base/util.h"

namespace {

// Standard MD5 padding: one 0x80 byte followed by zeros. xp_md5_close feeds between 1 and 64 bytes
// of it, so the 64 bytes always suffice.
const unsigned char xp_md5_padding[64] = {0x80};

// Reads through memcpy so any alignment works, then swaps on big-endian hosts so the word is
// always little-endian: the bytes 01 02 03 04 give 0x04030201.
inline uint32_t load_le32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Writes byte by byte, so the result does not depend on the host byte order.
inline void store_le32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// n must lie in 1..31, because a shift by 32 is undefined in C++. Every step below uses amounts
// between 4 and 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions, in forms that shorten the dependency chain:
// F and G need no NOT of the chained value, and G's two terms never share a
// set bit, so they may be added instead of or-ed.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// One step is a = b + rotl(a + f(b,c,d) + x + t, s). The callers rotate the order of the four
// registers from line to line instead of moving values between them.
#define MD5_STEP(f, a, b, c, d, x, t, s)              \
    do {                                              \
        (a) += f((b), (c), (d)) + (x) + (uint32_t)(t); \
        (a) = rotl((a), (s)) + (b);                   \
    } while (0)

// Compresses blocks consecutive 64-byte blocks starting at data, so the caller must supply blocks
// * 64 bytes. The state stays in locals and is written back to ctx once, at the end.
void __xp_md5_transform(xp_md5_t* ctx, const unsigned char* data, size_t blocks)
{
    uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load_le32(data + 4 * i);
        // The state from before this block is added back after the 64 steps.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // The additions wrap modulo 2^32, as MD5 requires.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    ctx->A = a;
    ctx->B = b;
    ctx->C = c;
    ctx->D = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Offsets into buf after closing. The 32 hex digits and their NUL occupy bytes 20 to 52, inside
// the 64-byte buffer.
constexpr int kFlagAt = 16;
constexpr int kTextAt = 20;

}  // namespace

void xp_md5_init(xp_md5_t* ctx)
{
    ctx->A = 0x67452301;
    ctx->B = 0xefcdab89;
    ctx->C = 0x98badcfe;
    ctx->D = 0x10325476;
    ctx->cnt.hi = 0;
    ctx->cnt.lo = 0;
}

// cnt counts bytes as a 64-bit value split into two words, and its low six bits give the number of
// bytes pending in buf. Example: with 60 pending and len 10, 4 bytes complete the block and it is
// compressed. The other 6 bytes are copied to buf, matching the new count's low bits.
void xp_md5_update(xp_md5_t* ctx, const char* data, int len)
{
    if (len <= 0)
        return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t n = static_cast<size_t>(len);
    // This must be read before the count changes below.
    size_t have = ctx->cnt.lo & 63;

    // A sum that wraps comes out smaller than the old value, which signals the carry into hi.
    uint32_t lo = ctx->cnt.lo + static_cast<uint32_t>(len);
    if (lo < ctx->cnt.lo)
        ++ctx->cnt.hi;
    ctx->cnt.lo = lo;

    if (have > 0) {
        size_t need = 64 - have;
        if (n < need) {
            memcpy(ctx->buf + have, p, n);
            return;
        }
        memcpy(ctx->buf + have, p, need);
        __xp_md5_transform(ctx, ctx->buf, 1);
        p += need;
        n -= need;
    }
    // Whole blocks are compressed straight from the caller's data without copying.
    if (n >= 64) {
        __xp_md5_transform(ctx, p, n / 64);
        p += n / 64 * 64;
        n %= 64;
    }
    if (n > 0)
        memcpy(ctx->buf, p, n);
}

// The bit length is the byte count times 8, stored as 64 bits little-endian; lo >> 29 carries the
// three top bits of lo into the high word. It is taken before padding because update changes the
// count. The padding brings the length to 56 mod 64: 0 pending gives 56, 55 gives 1, 56 gives 64.
// The 8 length bytes then complete the final block, leaving nothing pending.
const unsigned char* xp_md5_close(xp_md5_t* ctx)
{
    uint32_t lo = ctx->cnt.lo;
    uint32_t hi = ctx->cnt.hi;
    unsigned char bits[8];
    store_le32(bits, lo << 3);
    store_le32(bits + 4, hi << 3 | lo >> 29);

    size_t have = lo & 63;
    size_t padlen = have < 56 ? 56 - have : 120 - have;
    xp_md5_update(ctx, reinterpret_cast<const char*>(xp_md5_padding), static_cast<int>(padlen));
    xp_md5_update(ctx, reinterpret_cast<const char*>(bits), 8);

    // With no bytes pending, buf is free, so it receives the digest.
    store_le32(ctx->buf, ctx->A);
    store_le32(ctx->buf + 4, ctx->B);
    store_le32(ctx->buf + 8, ctx->C);
    store_le32(ctx->buf + 12, ctx->D);
    // Clears the flag so that xp_md5_result_str builds the text afresh. Otherwise a leftover byte
    // from the last block could read as 0xFF.
    ctx->buf[kFlagAt] = 0;
    return ctx->buf;
}

// The text is built only when the flag at byte 16 is not yet 0xFF. Later calls return the same
// text without recomputing it.
const char* xp_md5_result_str(xp_md5_t* ctx)
{
    char* text = reinterpret_cast<char*>(ctx->buf + kTextAt);
    if (ctx->buf[kFlagAt] != 0xFF) {
        // The lower-case half of the map starts at byte value 256.
        const char* hex = xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D + 3 * 256;
        // Each map entry spans 3 chars, of which the first two are used. Byte i of the digest
        // becomes chars 2i and 2i+1 of the text.
        for (int i = 0; i < 16; ++i) {
            text[2 * i] = hex[3 * ctx->buf[i]];
            text[2 * i + 1] = hex[3 * ctx->buf[i] + 1];
        }
        text[32] = '\0';
        ctx->buf[kFlagAt] = 0xFF;
    }
    return text;
}
