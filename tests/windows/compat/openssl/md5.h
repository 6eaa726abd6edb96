// OpenSSL's low-level MD5 state, for the Windows build: a test sets its bit
// count directly, which no system interface allows, so this is a plain
// RFC 1321 implementation written for the test (its results are checked
// against the system's MD5 through EVP_Digest by the same test file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint32_t MD5_LONG;

struct MD5_CTX {
    MD5_LONG A, B, C, D;
    MD5_LONG Nl, Nh;  // message length in bits, low and high word
    unsigned char block[64];
    unsigned int num;  // bytes waiting in block
};

namespace xptest_md5 {

inline uint32_t rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline void compress(MD5_CTX* c, const unsigned char* p)
{
    static const int shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    static uint32_t k[64];
    static bool ready = false;
    if (!ready) {
        // K[i] = floor(2^32 * |sin(i + 1)|), as the RFC defines the table.
        for (int i = 0; i < 64; i++) {
            long double s = __builtin_sinl(static_cast<long double>(i + 1));
            if (s < 0)
                s = -s;
            k[i] = static_cast<uint32_t>(static_cast<unsigned long long>(s * 4294967296.0L));
        }
        ready = true;
    }
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
               uint32_t{p[4 * i + 3]} << 24;
    uint32_t a = c->A, b = c->B, cc = c->C, d = c->D;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & cc) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & cc);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ cc ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = cc ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = cc;
        cc = b;
        b = b + rol(a + f + k[i] + m[g], shift[i]);
        a = t;
    }
    c->A += a;
    c->B += b;
    c->C += cc;
    c->D += d;
}

}  // namespace xptest_md5

inline int MD5_Init(MD5_CTX* c)
{
    std::memset(c, 0, sizeof *c);
    c->A = 0x67452301u;
    c->B = 0xefcdab89u;
    c->C = 0x98badcfeu;
    c->D = 0x10325476u;
    return 1;
}

inline int MD5_Update(MD5_CTX* c, const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const uint64_t bits = ((uint64_t{c->Nh} << 32) | c->Nl) + uint64_t{len} * 8;
    c->Nl = static_cast<MD5_LONG>(bits);
    c->Nh = static_cast<MD5_LONG>(bits >> 32);
    while (len > 0) {
        const size_t take = len < 64 - c->num ? len : 64 - c->num;
        std::memcpy(c->block + c->num, p, take);
        c->num += static_cast<unsigned int>(take);
        p += take;
        len -= take;
        if (c->num == 64) {
            xptest_md5::compress(c, c->block);
            c->num = 0;
        }
    }
    return 1;
}

inline int MD5_Final(unsigned char* md, MD5_CTX* c)
{
    const uint64_t bits = (uint64_t{c->Nh} << 32) | c->Nl;
    unsigned char pad[72] = {0x80};
    const size_t padlen = (c->num < 56 ? 56 : 120) - c->num;
    unsigned char len[8];
    for (int i = 0; i < 8; i++)
        len[i] = static_cast<unsigned char>(bits >> (8 * i));
    MD5_Update(c, pad, padlen);
    MD5_Update(c, len, 8);
    const uint32_t words[4] = {c->A, c->B, c->C, c->D};
    for (int i = 0; i < 16; i++)
        md[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
    return 1;
}
