/* The cipher's message format: a random byte, seven header bytes whose
 * rotate hash gives back the random number h, then the plaintext XOR-ed with
 * the first 15 digest bytes and the 4 bytes of h, a key stream of period 60.
 * The stream is laid out once per message in a 240-byte block (a multiple of
 * both the period and a vector width), so the XOR runs word by word. */
#include "app/scrypt.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "base/hash.h"
#include "base/md5.h"
#include "io/uxutil.h"

namespace {

constexpr int kHeaderSize = 8;
constexpr size_t kDigestUsed = 15; // the 16th digest byte never enters the stream
constexpr size_t kBlock = 240;     // lcm(60, 16)
static_assert(kBlock % (kDigestUsed * 4) == 0 && kBlock % 16 == 0);

inline uint32_t rotl4(uint32_t v) { return (v << 4) | (v >> 28); }

// The header hash. Its bytes count as unsigned, unlike the tables' rotate
// hash, and it starts from the seed that the first byte picks from the end of
// the table.
uint32_t __hashf2(const unsigned char* s, int len)
{
    uint32_t v = xp_hash_randseed[255 - s[0]];
    for (int i = 0; i < len; ++i)
        v = rotl4(v) ^ s[i];
    return v;
}

inline unsigned nib(uint32_t v, int k) { return (v >> (4 * k)) & 15u; }

// Builds the 8 header bytes so that __hashf2(out, 8) == hash_value. Each
// later byte's high nibble is random and lands, after the remaining
// rotations, on the same nibble as the next byte's low nibble, which
// therefore carries it again and cancels it.
void __make_hashkey(uint32_t hash_value, xp_rand32_t* rand, unsigned char out[kHeaderSize])
{
    const unsigned c = xp_rand32u(rand) & 0xFFu;
    const uint32_t s = c ^ rotl4(xp_hash_randseed[255 - c]);
    unsigned hi[8]; // hi[1] is fixed by s and h; hi[2..7] are C0..H0
    for (int k = 2; k < 8; ++k)
        hi[k] = xp_rand32u(rand) & 15u;
    hi[1] = nib(s, 0) ^ nib(hash_value, 7);
    out[0] = static_cast<unsigned char>(c);
    // Byte k (1..7): low nibble = next high nibble ^ h(7-k) ^ s(8-k); the
    // last byte has no next one.
    for (int k = 1; k < 8; ++k) {
        unsigned next = k < 7 ? hi[k + 1] : 0;
        unsigned lo = next ^ nib(hash_value, 7 - k) ^ nib(s, 8 - k);
        out[k] = static_cast<unsigned char>(hi[k] << 4 | lo);
    }
}

// Lays out the first `need` bytes (need <= kBlock) of the key stream for h.
void __make_stream(const char m[16], uint32_t h, unsigned char* ks, size_t need)
{
    for (size_t at = 0; at < need; at += kDigestUsed)
        memcpy(ks + at, m, kDigestUsed);
    const unsigned char ha[8] = {
        static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
        static_cast<unsigned char>(h >> 8),  static_cast<unsigned char>(h),
        static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
        static_cast<unsigned char>(h >> 8),  static_cast<unsigned char>(h)};
    uint64_t hw;
    memcpy(&hw, ha, 8);
    for (size_t i = 0; i < need; i += 8) {
        uint64_t w;
        memcpy(&w, ks + i, 8);
        w ^= hw;
        memcpy(ks + i, &w, 8);
    }
}

inline void __xor_words(unsigned char* __restrict out, const unsigned char* __restrict in,
                        const unsigned char* __restrict ks, size_t n)
{
    for (size_t i = 0; i < n; i += 8) {
        uint64_t a, b;
        memcpy(&a, in + i, 8);
        memcpy(&b, ks + i, 8);
        a ^= b;
        memcpy(out + i, &a, 8);
    }
}

// out[i] = in[i] ^ stream(h)[i] for n bytes. Words are moved with memcpy, so
// neither side needs any alignment.
void __apply_stream(const char m[16], uint32_t h, const unsigned char* in, unsigned char* out, size_t n)
{
    if (n == 0)
        return;
    // 15-byte copies fill the block exactly: kBlock is a multiple of 15.
    unsigned char ks[kBlock];
    const size_t need = n < kBlock ? (n + 7) & ~size_t{7} : kBlock;
    __make_stream(m, h, ks, need);
    while (n >= kBlock) {
        __xor_words(out, in, ks, kBlock);
        in += kBlock;
        out += kBlock;
        n -= kBlock;
    }
    const size_t words = n & ~size_t{7};
    __xor_words(out, in, ks, words);
    for (size_t i = words; i < n; ++i)
        out[i] = in[i] ^ ks[i];
}

} // namespace

void xp_crypt_init(xp_crypt_t* c, const void* key, int keysize)
{
    xp_md5_t md5;
    xp_md5_init(&md5);
    xp_md5_update(&md5, static_cast<const char*>(key), keysize);
    memcpy(c->m, xp_md5_close(&md5), sizeof c->m);
}

int xp_crypt_encrypt(const xp_crypt_t* c, const void* data, int size, void* result)
{
    if (size < 0 || size > INT_MAX - kHeaderSize)
        return -1;
    xp_rand32_t rand;
    xp_rand32_init(&rand, static_cast<int>(xp_hash_randseed[xp_time_us() & 255u]));
    const uint32_t h = xp_rand32u(&rand);
    unsigned char* out = static_cast<unsigned char*>(result);
    __make_hashkey(h, &rand, out);
    __apply_stream(c->m, h, static_cast<const unsigned char*>(data), out + kHeaderSize,
                   static_cast<size_t>(size));
    return size + kHeaderSize;
}

int xp_crypt_decrypt(const xp_crypt_t* c, const void* data, int size, void* result)
{
    if (size < kHeaderSize)
        return -1;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const uint32_t h = __hashf2(in, kHeaderSize);
    __apply_stream(c->m, h, in + kHeaderSize, static_cast<unsigned char*>(result),
                   static_cast<size_t>(size - kHeaderSize));
    return size - kHeaderSize;
}
