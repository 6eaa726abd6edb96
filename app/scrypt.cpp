/* The cipher's message format: a random byte, seven header bytes whose
 * rotate hash gives back the random number h, then the plaintext XOR-ed with
 * the first 15 digest bytes and the 4 bytes of h, a key stream of period 60.
 * The digest's share of the stream is laid out once per message in a
 * 480-byte block (whole periods and whole vectors), so the XOR runs a word or
 * a vector at a time with h's share held in a register. */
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
constexpr size_t kBlock = 480;     // lcm(60, 32): whole periods, whole 32-byte vectors
static_assert(kBlock % (kDigestUsed * 4) == 0 && kBlock % 32 == 0);

inline uint32_t rotl4(uint32_t v) { return (v << 4) | (v >> 28); }

// The header hash: v starts from the seed that the first byte picks from the
// end of the table, then v = (v rotated left by 4) ^ b for every byte, the
// first included, bytes unsigned (unlike the tables' rotate hash). For the
// 8 header bytes the eight rotations of v add up to 32 bits, a full turn, so
// every byte's term is independent of the others and they are folded as a
// tree instead of one long chain.
uint32_t __hashf2(const unsigned char* s, int len)
{
    uint32_t v = xp_hash_randseed[255 - s[0]];
    if (len == 8) {
        auto rot = [](uint32_t b, int n) { return (b << n) | (b >> (32 - n)); };
        uint32_t a = rot(s[0], 28) ^ (uint32_t{s[1]} << 24);
        uint32_t b = (uint32_t{s[2]} << 20) ^ (uint32_t{s[3]} << 16);
        uint32_t c = (uint32_t{s[4]} << 12) ^ (uint32_t{s[5]} << 8);
        uint32_t d = (uint32_t{s[6]} << 4) ^ s[7];
        return v ^ ((a ^ b) ^ (c ^ d));
    }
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

// The digest's share of the key stream, m[i mod 15], for at least the first
// `need` bytes (need <= kBlock): the 16 digest bytes stored 15 bytes apart,
// in order, so that each store's last byte (digest byte 15, never part of
// the stream) is overwritten by the next one's first. The last store's 16th
// byte lies at or beyond `need`. The stream does not depend on h, so the
// callers lay it out before they work h out. (Assembling a corrected 16-byte
// piece in memory first would cost a failed store-to-load forward.)
void __make_digest_stream(const char m[16], unsigned char* ks, size_t need)
{
    struct {
        unsigned char b[16];
    } digest;
    memcpy(&digest, m, 16);
    for (size_t at = 0; at < need; at += kDigestUsed)
        memcpy(ks + at, &digest, 16);
}

// Deciphering a kilobyte is mostly the XOR loop. Where the toolchain can
// pick a variant at load time (x86-64 ELF), an AVX2 one moves 32 bytes per
// step; elsewhere the portable loop runs as it is. Not under the thread
// sanitizer: the loader runs the chooser before that runtime is ready, and
// the process dies in its relocations.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define XP_NO_STREAM_VARIANTS
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define XP_NO_STREAM_VARIANTS
#endif
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) && !defined(XP_NO_STREAM_VARIANTS)
#if __has_attribute(target_clones)
#define XP_STREAM_VARIANTS __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef XP_STREAM_VARIANTS
#define XP_STREAM_VARIANTS
#endif

size_t __stream_need(size_t n) { return n < kBlock ? (n + 7) & ~size_t{7} : kBlock; }

inline void __xor_words(unsigned char* __restrict out, const unsigned char* __restrict in,
                        const unsigned char* __restrict ks, uint64_t hw, size_t n)
{
    for (size_t i = 0; i < n; i += 8) {
        uint64_t a, b;
        memcpy(&a, in + i, 8);
        memcpy(&b, ks + i, 8);
        a ^= b ^ hw;
        memcpy(out + i, &a, 8);
    }
}

// out[i] = in[i] ^ ks[i mod kBlock] ^ ha[i mod 4] for n bytes, with ha the
// bytes of h, most significant first. Every word starts at a multiple of 4,
// so one word of ha serves them all. Words are moved with memcpy: neither
// side needs any alignment.
XP_STREAM_VARIANTS void __apply_stream(const unsigned char* ks, uint32_t h, const unsigned char* in,
                                       unsigned char* out, size_t n)
{
    const unsigned char ha[8] = {
        static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
        static_cast<unsigned char>(h >> 8),  static_cast<unsigned char>(h),
        static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
        static_cast<unsigned char>(h >> 8),  static_cast<unsigned char>(h)};
    uint64_t hw;
    memcpy(&hw, ha, 8);
    while (n >= kBlock) {
        __xor_words(out, in, ks, hw, kBlock);
        in += kBlock;
        out += kBlock;
        n -= kBlock;
    }
    const size_t words = n & ~size_t{7};
    __xor_words(out, in, ks, hw, words);
    for (size_t i = words; i < n; ++i)
        out[i] = in[i] ^ ks[i] ^ ha[i % 4];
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
    const size_t n = static_cast<size_t>(size);
    unsigned char ks[kBlock + 1]; // the last piece starts at kBlock - 15
    __make_digest_stream(c->m, ks, __stream_need(n));
    xp_rand32_t rand;
    xp_rand32_init(&rand, static_cast<int>(xp_hash_randseed[xp_time_us() & 255u]));
    const uint32_t h = xp_rand32u(&rand);
    unsigned char* out = static_cast<unsigned char*>(result);
    __make_hashkey(h, &rand, out);
    __apply_stream(ks, h, static_cast<const unsigned char*>(data), out + kHeaderSize, n);
    return size + kHeaderSize;
}

int xp_crypt_decrypt(const xp_crypt_t* c, const void* data, int size, void* result)
{
    if (size < kHeaderSize)
        return -1;
    const size_t n = static_cast<size_t>(size - kHeaderSize);
    unsigned char ks[kBlock + 1];
    __make_digest_stream(c->m, ks, __stream_need(n));
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const uint32_t h = __hashf2(in, kHeaderSize);
    __apply_stream(ks, h, in + kHeaderSize, static_cast<unsigned char*>(result), n);
    return size - kHeaderSize;
}
