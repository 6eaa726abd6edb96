// The cipher against a byte-wise model of its message format: every message
// the library writes is rebuilt from the clock readings it could have seen,
// and every message is deciphered again by the model.
#include "app/scrypt.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/md5.h"
#include "io/uxutil.h"
#include "support/watchdog.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- The model -------------------------------------------------------------

uint32_t rotl4(uint32_t v) { return (v << 4) | (v >> 28); }
unsigned nib(uint32_t v, int k) { return (v >> (4 * k)) & 15u; }

struct Digest {
    unsigned char m[16];
};

Digest md5_of(const std::string& key)
{
    xp_md5_t ctx;
    xp_md5_init(&ctx);
    xp_md5_update(&ctx, key.data(), static_cast<int>(key.size()));
    Digest d;
    memcpy(d.m, xp_md5_close(&ctx), 16);
    return d;
}

// The header hash, byte by byte, bytes unsigned.
uint32_t model_hash(const unsigned char* hdr)
{
    uint32_t v = xp_hash_randseed[255 - hdr[0]];
    for (int i = 0; i < 8; ++i)
        v = rotl4(v) ^ hdr[i];
    return v;
}

// Plaintext byte i is XOR-ed with digest byte i mod 15 and byte i mod 4 of h,
// most significant first.
unsigned char model_stream(const Digest& d, uint32_t h, size_t i)
{
    return static_cast<unsigned char>(d.m[i % 15] ^ (h >> (24 - 8 * (i % 4))));
}

Bytes model_decrypt(const Digest& d, const Bytes& msg)
{
    const uint32_t h = model_hash(msg.data());
    Bytes out(msg.size() - 8);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = msg[8 + i] ^ model_stream(d, h, i);
    return out;
}

// The POSIX 48-bit generator, seeded as the library seeds it: the seed word's
// two halves and the low 16 bits of the millisecond clock.
struct Jrand48 {
    uint64_t x;
    Jrand48(uint32_t seed, unsigned ms16) : x(uint64_t{seed} | uint64_t{ms16 & 0xFFFFu} << 32) {}
    uint32_t next()
    {
        x = (0x5DEECE66DULL * x + 0xBULL) & ((uint64_t{1} << 48) - 1);
        return static_cast<uint32_t>(x >> 16);
    }
};

// The whole message for one generator seed, as the format lays it out.
Bytes model_encrypt(const Digest& d, const Bytes& plain, uint32_t seed, unsigned ms16)
{
    Jrand48 r(seed, ms16);
    const uint32_t h = r.next();
    const unsigned c = r.next() & 0xFFu;
    const uint32_t s = c ^ rotl4(xp_hash_randseed[255 - c]);
    unsigned C0 = r.next() & 15u, D0 = r.next() & 15u, E0 = r.next() & 15u;
    unsigned F0 = r.next() & 15u, G0 = r.next() & 15u, H0 = r.next() & 15u;
    const unsigned hi_lo[7][2] = {
        {nib(s, 0) ^ nib(h, 7), C0 ^ nib(h, 6) ^ nib(s, 7)},
        {C0, D0 ^ nib(h, 5) ^ nib(s, 6)},
        {D0, E0 ^ nib(h, 4) ^ nib(s, 5)},
        {E0, F0 ^ nib(h, 3) ^ nib(s, 4)},
        {F0, G0 ^ nib(h, 2) ^ nib(s, 3)},
        {G0, H0 ^ nib(h, 1) ^ nib(s, 2)},
        {H0, nib(h, 0) ^ nib(s, 1)},
    };
    Bytes msg(plain.size() + 8);
    msg[0] = static_cast<unsigned char>(c);
    for (int k = 0; k < 7; ++k)
        msg[1 + k] = static_cast<unsigned char>(hi_lo[k][0] << 4 | hi_lo[k][1]);
    EXPECT_EQ(model_hash(msg.data()), h) << "the header does not hash back to h";
    for (size_t i = 0; i < plain.size(); ++i)
        msg[8 + i] = plain[i] ^ model_stream(d, h, i);
    return msg;
}

// ---- Helpers -----------------------------------------------------------------

Bytes random_bytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

Bytes from_hex(const char* hex)
{
    Bytes b;
    for (; hex[0] && hex[1]; hex += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex, 2), nullptr, 16)));
    return b;
}

// A heap area whose usable bytes end exactly where the caller's data ends,
// starting `offset` bytes into an allocation, so that AddressSanitizer
// catches a read or write one byte past either end and no alignment is given.
class Area {
public:
    Area(size_t size, size_t offset) : mem_(new unsigned char[size + offset]), off_(offset), size_(size)
    {
        memset(mem_.get(), 0xA5, size + offset);
    }
    unsigned char* data() { return mem_.get() + off_; }
    Bytes bytes() { return Bytes(data(), data() + size_); }

private:
    std::unique_ptr<unsigned char[]> mem_;
    size_t off_, size_;
};

xp_crypt_t make_ctx(const std::string& key)
{
    xp_crypt_t c;
    xp_crypt_init(&c, key.data(), static_cast<int>(key.size()));
    return c;
}

Bytes encrypt(const xp_crypt_t& c, const Bytes& plain)
{
    Bytes msg(plain.size() + 8);
    EXPECT_EQ(xp_crypt_encrypt(&c, plain.data(), static_cast<int>(plain.size()), msg.data()),
              static_cast<int>(msg.size()));
    return msg;
}

Bytes decrypt(const xp_crypt_t& c, const Bytes& msg)
{
    Bytes plain(msg.size() - 8);
    EXPECT_EQ(xp_crypt_decrypt(&c, msg.data(), static_cast<int>(msg.size()), plain.data()),
              static_cast<int>(plain.size()));
    return plain;
}

// ---- Tests -------------------------------------------------------------------

TEST(Crypt, ContextHoldsTheKeysDigest)
{
    const std::string keys[] = {"", "secret", std::string("bin\0ary\xff", 8)};
    for (const auto& key : keys) {
        xp_crypt_t c = make_ctx(key);
        EXPECT_EQ(0, memcmp(c.m, md5_of(key).m, 16)) << key;
    }
}

// The message is fully determined by the generator's seed, which comes from
// two clock readings inside the call; trying every reading between a clock
// read just before and one just after must find the library's message.
TEST(Crypt, EnciphersBitForBitAsTheModel)
{
    std::mt19937 rng(1);
    const std::string key = "tubrin session key";
    const xp_crypt_t c = make_ctx(key);
    const Digest d = md5_of(key);
    for (size_t n : {0, 1, 3, 4, 7, 8, 15, 59, 60, 61, 119, 120, 121, 479, 480, 481, 487, 959, 960, 1000}) {
        const Bytes plain = random_bytes(rng, n);
        const unsigned long long t0 = xp_time_usl();
        const Bytes msg = encrypt(c, plain);
        const unsigned long long t1 = xp_time_usl();
        ASSERT_LT(t1 - t0, 1000000u) << "the clock jumped";
        bool found = false;
        const unsigned long long us_last = t1 - t0 < 256 ? t1 : t0 + 255;
        for (unsigned long long us = t0; us <= us_last && !found; ++us) {
            const uint32_t seed = xp_hash_randseed[us & 255u];
            for (unsigned long long ms = t0 / 1000; ms <= t1 / 1000 && !found; ++ms) {
                const Bytes want = model_encrypt(d, plain, seed, static_cast<unsigned>(ms & 0xFFFFu));
                found = want == msg;
            }
        }
        EXPECT_TRUE(found) << "no clock reading explains the message of " << n << " bytes";
        EXPECT_EQ(model_decrypt(d, msg), plain);
    }
}

TEST(Crypt, EmptyPlaintextIsAHeaderAlone)
{
    const xp_crypt_t c = make_ctx("k");
    unsigned char msg[8];
    EXPECT_EQ(xp_crypt_encrypt(&c, "", 0, msg), 8);
    unsigned char out[1] = {0x5A};
    EXPECT_EQ(xp_crypt_decrypt(&c, msg, 8, out), 0);
    EXPECT_EQ(out[0], 0x5A);
}

// Every size from 0 to 200 (all remainders of the 8-byte words and the
// 60-byte key period), the sizes around the 480-byte stream block, and 1 MiB,
// with both sides at odd addresses and ending exactly at the end of their
// allocation.
TEST(Crypt, RoundTripsAtUnalignedOffsets)
{
    std::mt19937 rng(2);
    const std::string key = "round trip";
    const xp_crypt_t c = make_ctx(key);
    const Digest d = md5_of(key);
    struct Offsets {
        size_t in, out;
    };
    const Offsets offsets[] = {{0, 0}, {1, 3}, {3, 5}, {7, 1}};
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 200; ++n)
        sizes.push_back(n);
    for (size_t n = 470; n <= 490; ++n)
        sizes.push_back(n);
    sizes.push_back(967);
    sizes.push_back(1u << 20);
    for (size_t n : sizes) {
        for (const auto& o : offsets) {
            if (n == (1u << 20) && o.in == 0)
                continue;
            const Bytes plain = random_bytes(rng, n);
            Area in(n, o.in), msg(n + 8, o.out), back(n, o.in);
            if (n)
                memcpy(in.data(), plain.data(), n);
            ASSERT_EQ(xp_crypt_encrypt(&c, in.data(), static_cast<int>(n), msg.data()), static_cast<int>(n + 8));
            ASSERT_EQ(model_decrypt(d, msg.bytes()), plain) << n << " bytes";
            ASSERT_EQ(xp_crypt_decrypt(&c, msg.data(), static_cast<int>(n + 8), back.data()), static_cast<int>(n));
            ASSERT_EQ(back.bytes(), plain) << n << " bytes at offsets " << o.in << "/" << o.out;
        }
    }
}

// Messages made once; stored messages must keep deciphering to the same
// bytes in every later build.
TEST(Crypt, PinnedMessagesStillDecipher)
{
    struct Pin {
        std::string key;
        std::string plain;
        const char* hex;
    };
    std::string bytes130;
    for (int i = 0; i < 130; ++i)
        bytes130 += static_cast<char>(i * 7);
    const Pin pins[] = {
        {"secret", "", "418bb3c33ea76f2a"},
        {"secret", "hello, world", "c0e7741fc25e47d8618b93b4d4ac1dcbb689c7b8"},
        {std::string("k\0\xff", 3), "The quick brown fox jumps over the lazy dog; 61 bytes exactly",
         "fc6e832e12e490697541d0e8dad87b8e894b9f2a3fbb6f9088b5891a0008b903dfb20eb76e1ca90b75fb2397dbc1331d31619fa1"
         "89d077ac3b15b64e0f0561bca8f4d75458"},
        {"", bytes130,
         "03337589c857bad57e3c7b00390561f97b99b6191285d971c7dd5ec6260767848280d79d96afff08c6189839e4211a5dbba13319"
         "dcc9a60923fea71bc2bc0344ba459713da90c7ace5e1851d9f451aa5be21bd15a3b1026a9aa3c360667c3b413a0b5baca274e455"
         "b885bef91f7ddfe5302d02ad8752fb77bed867e01ef93bcf36742348414d39b1c321"},
    };
    for (const auto& p : pins) {
        const xp_crypt_t c = make_ctx(p.key);
        const Bytes msg = from_hex(p.hex);
        const Bytes plain = decrypt(c, msg);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), p.plain);
    }
}

TEST(Crypt, RefusesSizesOutOfRangeWithoutWriting)
{
    const xp_crypt_t c = make_ctx("k");
    // Deciphering: every size under the header, on input exactly that long.
    for (int n = 0; n < 8; ++n) {
        Area in(static_cast<size_t>(n), 1);
        unsigned char out[16];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(xp_crypt_decrypt(&c, in.data(), n, out), -1) << n;
        EXPECT_EQ(out[0], 0x5A);
    }
    for (int n : {-1, -8, INT_MIN})
        EXPECT_EQ(xp_crypt_decrypt(&c, "12345678", n, nullptr), -1) << n;
    // Enciphering: negative sizes and sizes whose message would not fit an int.
    unsigned char data[4] = {1, 2, 3, 4};
    for (int n : {-1, -8, INT_MIN, INT_MAX - 7, INT_MAX}) {
        unsigned char out[16];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(xp_crypt_encrypt(&c, data, n, out), -1) << n;
        EXPECT_EQ(out[0], 0x5A) << n;
    }
}

TEST(Crypt, AnotherKeyGivesOtherBytesOfTheSameLength)
{
    std::mt19937 rng(3);
    const Bytes plain = random_bytes(rng, 100);
    const Bytes msg = encrypt(make_ctx("right"), plain);
    const Bytes wrong = decrypt(make_ctx("wrong"), msg);
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);
}

TEST(Crypt, SamePlaintextEnciphersDifferentlyEachTime)
{
    const xp_crypt_t c = make_ctx("k");
    const Bytes plain(32, 'x');
    std::vector<Bytes> msgs;
    for (int i = 0; i < 4; ++i) {
        msgs.push_back(encrypt(c, plain));
        EXPECT_EQ(decrypt(c, msgs.back()), plain);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (size_t i = 0; i < msgs.size(); ++i)
        for (size_t j = i + 1; j < msgs.size(); ++j)
            EXPECT_NE(msgs[i], msgs[j]) << i << " and " << j;
}

// The context is read-only after init: threads encipher and decipher with one
// context at once, and a message made on one thread deciphers on another.
TEST(Crypt, OneContextSharedByThreads)
{
    xptest::Watchdog dog;
    const std::string key = "shared";
    const xp_crypt_t c = make_ctx(key);
    const Digest d = md5_of(key);
    constexpr int kThreads = 4;
    std::vector<Bytes> first(kThreads);
    std::vector<Bytes> first_plain(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            for (int i = 0; i < 400; ++i) {
                const Bytes plain = random_bytes(rng, rng() % 300);
                Bytes msg(plain.size() + 8), back(plain.size());
                xp_crypt_encrypt(&c, plain.data(), static_cast<int>(plain.size()), msg.data());
                xp_crypt_decrypt(&c, msg.data(), static_cast<int>(msg.size()), back.data());
                if (back != plain || model_decrypt(d, msg) != plain)
                    ++failures[t];
                if (i == 0) {
                    first[t] = msg;
                    first_plain[t] = plain;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(decrypt(c, first[(t + 1) % kThreads]), first_plain[(t + 1) % kThreads]);
    }
}

}  // namespace
