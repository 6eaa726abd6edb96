// Base64 in its text, counted and stream forms.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/util.h"
#include "support/chunk_streams.h"
#include "support/recording_streams.h"

namespace {

using xptest::ChunkedIStream;
using xptest::RecordingOStream;

std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string openssl_encode(const std::string& s)
{
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Output buffers are heap blocks of exactly the size the result needs, so a
// write past it is caught by the address sanitizer.
std::string encode_data(const std::string& s)
{
    size_t size = static_cast<size_t>(xp_base64_encoded_size(static_cast<int>(s.size()))) + 1;
    std::unique_ptr<char[]> buf(new char[size]);
    int n = xp_base64_encode_data(s.data(), static_cast<int>(s.size()), buf.get());
    EXPECT_EQ(static_cast<size_t>(n), size - 1);
    EXPECT_EQ(buf[size - 1], '\0');
    return std::string(buf.get(), static_cast<size_t>(n));
}

std::string encode_text(const std::string& s)
{
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(xp_base64_encoded_size(static_cast<int>(s.size()))) + 1]);
    char* r = xp_base64_encode(s.c_str(), buf.get());
    EXPECT_EQ(r, buf.get());
    return r;
}

// Decodes into a buffer of exactly expected_size bytes (plus one for the
// NUL of the text form); returns false when the decoder reports malformed
// text.
bool decode_text(const std::string& text, size_t expected_size, std::string* out)
{
    std::unique_ptr<char[]> src(new char[text.size() + 1]);
    std::memcpy(src.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<char[]> buf(new char[expected_size + 1]);
    char* r = xp_base64_decode(src.get(), buf.get());
    if (!r)
        return false;
    EXPECT_EQ(r, buf.get());
    *out = std::string(r, expected_size);
    EXPECT_EQ(r[expected_size], '\0');
    return true;
}

int decode_data(const std::string& text, size_t out_size, std::string* out)
{
    // The source block is exactly text.size() bytes, without a NUL.
    std::unique_ptr<char[]> src(new char[text.size() + 1]);
    std::memcpy(src.get(), text.data(), text.size());
    std::unique_ptr<char[]> buf(new char[out_size]);
    int n = xp_base64_decode_data(src.get(), static_cast<int>(text.size()), buf.get());
    if (n >= 0)
        *out = std::string(buf.get(), static_cast<size_t>(n));
    return n;
}

struct StreamResult {
    bool ok;
    std::string bytes;
    std::vector<int> writes;
};

StreamResult encode_stream(const std::string& in, std::vector<int> chunks)
{
    ChunkedIStream is(in, std::move(chunks));
    RecordingOStream os;
    bool ok = xp_base64_encode_stream(is.is(), os.os());
    return {ok, os.taken(), os.sizes()};
}

StreamResult decode_stream(const std::string& in, std::vector<int> chunks)
{
    ChunkedIStream is(in, std::move(chunks));
    RecordingOStream os;
    bool ok = xp_base64_decode_stream(is.is(), os.os());
    return {ok, os.taken(), os.sizes()};
}

TEST(Base64, EncodedSize)
{
    struct Case {
        int size;
        int expected;
    } cases[] = {
        {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {1000, 1336},
        // The largest input whose text length still fits an int, and the
        // first one whose does not: the old 32-bit formula wrapped there.
        {1610612733, 2147483644}, {1610612734, -1}, {INT_MAX, -1},
        {-1, -1}, {INT_MIN, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xp_base64_encoded_size(c.size), c.expected) << c.size;
}

TEST(Base64, Rfc4648VectorsInEveryForm)
{
    struct Case {
        std::string plain, text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode_text(c.plain), c.text);
        EXPECT_EQ(encode_data(c.plain), c.text);
        std::string out;
        ASSERT_TRUE(decode_text(c.text, c.plain.size(), &out));
        EXPECT_EQ(out, c.plain);
        ASSERT_EQ(decode_data(c.text, c.plain.size(), &out), static_cast<int>(c.plain.size()));
        EXPECT_EQ(out, c.plain);
        for (std::vector<int> chunks : {std::vector<int>{}, std::vector<int>{1}, std::vector<int>{2, 1}}) {
            StreamResult e = encode_stream(c.plain, chunks);
            EXPECT_TRUE(e.ok);
            EXPECT_EQ(e.bytes, c.text);
            StreamResult d = decode_stream(c.text, chunks);
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.bytes, c.plain);
            // Nothing to say, nothing written.
            EXPECT_EQ(e.writes.empty(), c.plain.empty());
            EXPECT_EQ(d.writes.empty(), c.plain.empty());
        }
    }
}

TEST(Base64, RandomDataMatchesOpenSslAndRoundTrips)
{
    std::mt19937 rng(1234);
    for (size_t len = 0; len <= 300; ++len) {
        std::string plain = random_bytes(rng, len);
        std::string text = encode_data(plain);
        ASSERT_EQ(text, openssl_encode(plain)) << len;
        std::string out;
        ASSERT_EQ(decode_data(text, len, &out), static_cast<int>(len)) << len;
        EXPECT_EQ(out, plain) << len;
        if (plain.find('\0') == std::string::npos) {
            EXPECT_EQ(encode_text(plain), text);
            ASSERT_TRUE(decode_text(text, len, &out)) << len;
            EXPECT_EQ(out, plain);
        }
    }
}

TEST(Base64, DecodingText)
{
    // out is null for malformed text.
    struct Case {
        const char* text;
        const char* out;
    } cases[] = {
        {"Zm\n9v", "foo"},
        {"\r\nZm9v", "foo"},
        {"Z m 9 v", "foo"},
        {"Zm\x80\xff" "9vYg==", "foob"},
        {"Zm9v\n", nullptr},   // a trailing line break starts a quartet that never completes
        {"Zm9vYmFy\r\n", nullptr},
        {"\n", nullptr},
        {" ", nullptr},
        {"Zm9", nullptr},
        {"Zg=", nullptr},
        {"Z", nullptr},
        {"=Zm9", nullptr},
        {"Z=m9", nullptr},
        {"Z===", nullptr},
        {"====", nullptr},
        {"Zm9v====", nullptr},
        {"Zm9vZ=", nullptr},
        {"Zg==", "f"},
        {"Zh==", "f"},          // bits after the data may hold anything
        {"Zm9=", "fo"},
        {"Zg=A", "f"},          // a pad in third place ends the quartet's data
        {"Zg==Zm9v", "f"},      // everything after a padded quartet is ignored
        {"Zg==\n", "f"},
        {"Zm8=!!", "fo"},
        {"Zm9vYg==Z", "foob"},
        {"Zm9vYg===", "foob"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        size_t n = c.out ? std::strlen(c.out) : 3 * text.size() / 4;
        std::string out;
        bool ok = decode_text(text, n, &out);
        EXPECT_EQ(ok, c.out != nullptr) << '"' << text << '"';
        if (ok && c.out) {
            EXPECT_EQ(out, c.out) << '"' << text << '"';
        }
        int m = decode_data(text, n, &out);
        EXPECT_EQ(m >= 0, c.out != nullptr) << '"' << text << '"';
        if (m >= 0 && c.out) {
            EXPECT_EQ(out, c.out) << '"' << text << '"';
        }
    }
}

TEST(Base64, CountedDecodingStopsAtItsSize)
{
    struct Case {
        std::string text;
        int size;
        int expected;
    } cases[] = {
        {"Zm9vYmFy", 4, 3},
        {"Zm9vYmFy", 6, -1},
        {"Zm9vYmFy", 0, 0},
        {"Zm9vYmFy", -1, -1},
        {std::string("Zm\0" "9v", 5), 5, -1},   // a NUL while collecting fails
        {std::string("Zm9v\0", 5), 5, -1},
        {std::string("Zg==\0xyz", 8), 8, 1},     // never reaches the NUL
        {std::string("Zm9v\0Zm9v", 9), 4, 3},
    };
    for (const auto& c : cases) {
        // Only size bytes are readable.
        size_t avail = static_cast<size_t>(std::max(c.size, 0));
        std::unique_ptr<char[]> src(new char[avail + 1]);
        std::memcpy(src.get(), c.text.data(), avail);
        unsigned char buf[16];
        EXPECT_EQ(xp_base64_decode_data(src.get(), c.size, buf), c.expected) << c.text << " size " << c.size;
    }
}

TEST(Base64, TextFormsEndAtTheNul)
{
    char text[] = "Zm9v\0Zm9v";
    char buf[8];
    ASSERT_NE(xp_base64_decode(text, buf), nullptr);
    EXPECT_STREQ(buf, "foo");
    char plain[] = "fo\0o";
    char enc[8];
    EXPECT_STREQ(xp_base64_encode(plain, enc), "Zm8=");
}

TEST(Base64, EncodingSizesOutsideTheIntRange)
{
    // A size whose text length overflows an int is refused before anything is
    // read or written (the source is far shorter than the size claims).
    char buf[4] = "xyz";
    EXPECT_EQ(xp_base64_encode_data("abc", 1610612734, buf), -1);
    EXPECT_EQ(xp_base64_encode_data("abc", INT_MAX, buf), -1);
    EXPECT_STREQ(buf, "xyz");
}

TEST(Base64, EncodingANonPositiveSizeWritesAnEmptyText)
{
    char buf[4] = "xyz";
    EXPECT_EQ(xp_base64_encode_data("abc", 0, buf), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(xp_base64_encode_data("abc", -5, buf), 0);
    EXPECT_EQ(buf[0], '\0');
}

// Chunkings chosen to cross the 3-byte groups, the 4-symbol quartets and the
// 1020/1023-byte output chunks at every possible offset.
std::vector<std::vector<int>> chunkings(std::mt19937& rng)
{
    std::vector<std::vector<int>> all = {{}, {1}, {2}, {3}, {4}, {5, 7}, {1019, 1}, {1021, 3}, {1024}, {4096}};
    for (int i = 0; i < 6; ++i) {
        std::vector<int> sizes;
        for (int j = 0; j < 50; ++j)
            sizes.push_back(1 + static_cast<int>(rng() % (i < 3 ? 9 : 1500)));
        all.push_back(sizes);
    }
    return all;
}

TEST(Base64Stream, EncodingIsIndependentOfTheChunking)
{
    std::mt19937 rng(99);
    for (size_t len : {1u, 2u, 764u, 765u, 766u, 767u, 1530u, 2000u, 3061u, 10000u}) {
        std::string plain = random_bytes(rng, len);
        std::string expected = openssl_encode(plain);
        for (const auto& chunks : chunkings(rng)) {
            StreamResult r = encode_stream(plain, chunks);
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.bytes, expected) << len;
            // Full chunks of 1020 symbols, then the rest in one write.
            ASSERT_FALSE(r.writes.empty());
            for (size_t i = 0; i + 1 < r.writes.size(); ++i)
                EXPECT_EQ(r.writes[i], 1020);
            EXPECT_GT(r.writes.back(), 0);
            EXPECT_LE(r.writes.back(), 1020);
        }
    }
    StreamResult r = encode_stream(random_bytes(rng, 2000), {});
    EXPECT_GE(r.writes.size(), 2u);
}

TEST(Base64Stream, DecodingIsIndependentOfTheChunking)
{
    std::mt19937 rng(7);
    for (size_t len : {1u, 2u, 3u, 1020u, 1022u, 1023u, 1024u, 2046u, 2047u, 5000u}) {
        std::string plain = random_bytes(rng, len);
        std::string text = openssl_encode(plain);
        // The same text with MIME line breaks, which are skipped.
        std::string wrapped;
        for (size_t i = 0; i < text.size(); i += 76)
            wrapped += text.substr(i, 76) + "\r\n";
        for (const std::string* in : {&text, &wrapped}) {
            for (const auto& chunks : chunkings(rng)) {
                StreamResult r = decode_stream(*in, chunks);
                ASSERT_TRUE(r.ok);
                ASSERT_EQ(r.bytes, plain) << len;
                for (size_t i = 0; i + 1 < r.writes.size(); ++i)
                    EXPECT_EQ(r.writes[i], 1023);
                EXPECT_GT(r.writes.back(), 0);
                EXPECT_LE(r.writes.back(), 1023);
            }
        }
    }
}

TEST(Base64Stream, DecodingRules)
{
    // out and ok are what the stream decoder gives, read whole or a byte at a time.
    struct Case {
        const char* text;
        bool ok;
        const char* out;
    } cases[] = {
        {"Zm9", true, ""},            // an incomplete quartet is dropped
        {"Zm9vYm", true, "foo"},
        {"Zm9v\n", true, "foo"},      // unlike the text form, a trailing line break is fine
        {"Zm9v=Zg=", false, "foo"},   // misplaced pad: pending bytes go out, then failure
        {"Zm9vZ=Zg", false, "foo"},
        {"=", true, ""},              // an incomplete quartet, even of a pad
        {"====", false, ""},
        {"Zg==Zm9v", true, "f"},
        {"Zm8=\n\n", true, "fo"},
        {"Zg=A", true, "f"},
    };
    for (const auto& c : cases) {
        for (std::vector<int> chunks : {std::vector<int>{}, std::vector<int>{1}}) {
            StreamResult r = decode_stream(c.text, chunks);
            EXPECT_EQ(r.ok, c.ok) << c.text;
            EXPECT_EQ(r.bytes, c.out) << c.text;
            EXPECT_EQ(r.writes.empty(), *c.out == '\0') << c.text;
        }
    }
}

TEST(Base64Stream, DecodingStopsReadingAfterAPad)
{
    ChunkedIStream is("Zm9vYg==Zm9vYmFy", {1});
    RecordingOStream os;
    EXPECT_TRUE(xp_base64_decode_stream(is.is(), os.os()));
    EXPECT_EQ(os.taken(), "foob");
    EXPECT_EQ(is.consumed(), 8u);
}

TEST(Base64Stream, FailingWritesAndReads)
{
    std::mt19937 rng(5);
    std::string plain = random_bytes(rng, 3000);  // 4000 symbols: writes of 1020, 1020, 1020, 940
    std::string text = openssl_encode(plain);     // decoded in writes of 1023, 1023, 954
    for (int fail_at : {1, 2, 4}) {
        ChunkedIStream is(plain, {700});
        RecordingOStream os(fail_at);
        EXPECT_FALSE(xp_base64_encode_stream(is.is(), os.os())) << fail_at;
        EXPECT_EQ(static_cast<int>(os.calls().size()), fail_at) << "stops at the failed write";
    }
    for (int fail_at : {1, 3}) {
        ChunkedIStream is(text, {700});
        RecordingOStream os(fail_at);
        EXPECT_FALSE(xp_base64_decode_stream(is.is(), os.os())) << fail_at;
        EXPECT_EQ(static_cast<int>(os.calls().size()), fail_at);
    }
    {
        // The write after a final pad decides the result.
        ChunkedIStream is("Zm9vYg==", {});
        RecordingOStream os(1);
        EXPECT_FALSE(xp_base64_decode_stream(is.is(), os.os()));
    }
    {
        // A misplaced pad fails whatever the write answers.
        ChunkedIStream is("Zm9v====", {});
        RecordingOStream os;
        EXPECT_FALSE(xp_base64_decode_stream(is.is(), os.os()));
        EXPECT_EQ(os.taken(), "foo");
    }
    for (int fail_at : {1, 2, 5}) {
        ChunkedIStream enc_in(plain, {700}, fail_at);
        RecordingOStream enc_out;
        EXPECT_FALSE(xp_base64_encode_stream(enc_in.is(), enc_out.os())) << fail_at;
        ChunkedIStream dec_in(text, {700}, fail_at);
        RecordingOStream dec_out;
        EXPECT_FALSE(xp_base64_decode_stream(dec_in.is(), dec_out.os())) << fail_at;
    }
}

}  // namespace
