// URL encoding, in-place decoding and HTTP URL splitting.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/util.h"

namespace {

// A NUL-terminated copy in a heap block of exactly its size, so that reading
// past the NUL is caught by the address sanitizer.
std::unique_ptr<char[]> exact_copy(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

std::string encode(const std::string& s)
{
    std::unique_ptr<char[]> out(new char[3 * s.size() + 1]);
    return xp_url_encode(s.c_str(), out.get());
}

std::string decode(const std::string& s)
{
    auto buf = exact_copy(s);
    char* r = xp_url_decode(buf.get());
    EXPECT_EQ(r, buf.get());
    return r;
}

// The encoding of one byte, written independently of the library's tables.
std::string reference_encoding(unsigned char c)
{
    if (c == ' ')
        return "+";
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-._*", c))
        return std::string(1, static_cast<char>(c));
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    return hex;
}

TEST(UrlEncode, EachByteFollowsTheRulesAndRoundTrips)
{
    std::string all, expected;
    for (int b = 1; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        std::string enc = encode(one);
        EXPECT_EQ(enc, reference_encoding(static_cast<unsigned char>(b))) << "byte " << b;
        EXPECT_EQ(decode(enc), one) << "byte " << b;
        all += one;
        expected += enc;
    }
    // All bytes in one text, so the worst case of three output bytes per
    // input byte fills the buffer exactly.
    EXPECT_EQ(encode(all), expected);
    EXPECT_EQ(decode(expected), all);
    EXPECT_EQ(encode(all + all), expected + expected);
}

TEST(UrlEncode, MixedText)
{
    EXPECT_EQ(encode(" /~*\xE9"), "+%2F%7E*%E9");
    EXPECT_EQ(encode("a b+c=d&e"), "a+b%2Bc%3Dd%26e");
    EXPECT_EQ(encode(""), "");
}

TEST(UrlDecode, EscapesPlusAndMalformedPercents)
{
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"%41%2b+", "A+ "},
        {"%e9%E9", "\xE9\xE9"},
        {"abc%", "abc%"},
        {"abc%4", "abc%4"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%%", "%%"},
        {"%G1x", "%G1x"},
        {"%4Gx", "%4Gx"},
        {"%4", "%4"},
        {"%+", "% "},
        {"%%%", "%%%"},
        {"100%+sure", "100% sure"},
        {"a+%2B+b", "a + b"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.in), c.out) << "input \"" << c.in << "\"";
}

TEST(UrlDecode, PercentZeroZeroWritesANulAndDecodingGoesOn)
{
    char buf[] = "a%00b%41";
    xp_url_decode(buf);
    EXPECT_EQ(std::string(buf, 4), std::string("a\0bA", 4));
    EXPECT_EQ(buf[4], '\0');
}

TEST(UrlParse, Splits)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* target;
    } cases[] = {
        {"HTTP://a.b:81/x/y", true, "a.b", 81, "x/y"},
        {"hTtP://a.b/x/y?q=1&r=%20", true, "a.b", 80, "x/y?q=1&r=%20"},
        {"http://host", true, "host", 80, ""},
        {"http://host/", true, "host", 80, ""},
        {"host", true, "host", 80, ""},
        {"host//double", true, "host", 80, "/double"},
        {"host: 8080/p", true, "host", 8080, "p"},
        {"host:+81", true, "host", 81, ""},
        {"host:1", true, "host", 1, ""},
        {"host:65535/p", true, "host", 65535, "p"},
        // A port beyond 16 bits would reach another port at connect time
        // (65617 is 2^16 + 81): it is kept as read, and refused.
        {"host:65536", false, "host", 65536, ""},
        {"host:65617/p", false, "host", 65617, "p"},
        {"host:99999/", false, "host", 99999, ""},
        {"host:-1", false, "host", -1, ""},
        {"host:-65455", false, "host", -65455, ""},
        // Beyond the int range the port saturates; it never wraps into a
        // real port (4294967377 is 2^32 + 81).
        {"host:4294967377/x", false, "host", INT_MAX, "x"},
        {"host:-4294967215", false, "host", INT_MIN, ""},
        {"host:99999999999999999999999", false, "host", INT_MAX, ""},
        {"host:4294967296", false, "host", INT_MAX, ""},
        {"user@host:8/", true, "user@host", 8, ""},
        {"http://a.b:81/x:1", true, "a.b", 81, "x:1"},
        {"host:", false, "host", 0, ""},
        {"host:/p", false, "host", 0, "p"},
        {"host:0", false, "host", 0, ""},
        {"host:00/p", false, "host", 0, "p"},
        {"host:81x", false, "host", 81, ""},
        {"host:81x/p", false, "host", 81, "p"},
        {"host:81 ", false, "host", 81, ""},
        {"a:b:c", false, "a", 0, ""},
        {"/path", false, "", 80, "path"},
        {"http:///path", false, "", 80, "path"},
        {"http://", false, "", 80, ""},
        {"", false, "", 80, ""},
        {"https://x/y", false, "https", 0, "/x/y"},
        {"ftp://x", false, "ftp", 0, "/x"},
        // A fragment belongs to no part, wherever it starts.
        {"http://a.b:81/x?y=1#z", true, "a.b", 81, "x?y=1"},
        {"http://a.b/x#z/w", true, "a.b", 80, "x"},
        {"http://a.b:81#z", true, "a.b", 81, ""},
        {"http://a.b:81#z/w", true, "a.b", 81, ""},
        {"a.b#z:82/w", true, "a.b", 80, ""},
        {"a.b/#", true, "a.b", 80, ""},
        {"#a.b:81/x", false, "", 80, ""},
    };
    for (const auto& c : cases) {
        std::string text = c.url;
        auto buf = exact_copy(text);
        xp_http_url_t r{nullptr, -7, nullptr};
        EXPECT_EQ(xp_parse_http_url(buf.get(), &r) == xp_true, c.ok) << c.url;
        ASSERT_NE(r.host, nullptr) << c.url;
        EXPECT_STREQ(r.host, c.host) << c.url;
        EXPECT_EQ(r.port, c.port) << c.url;
        ASSERT_NE(r.target, nullptr) << c.url;
        EXPECT_STREQ(r.target, c.target) << c.url;
        // host is a place inside the caller's text, not a copy.
        EXPECT_GE(r.host, buf.get()) << c.url;
        EXPECT_LE(r.host, buf.get() + text.size()) << c.url;
    }
}

TEST(UrlParse, SplitsInPlace)
{
    char url[] = "http://example.org:8080/a/b";
    xp_http_url_t r;
    ASSERT_TRUE(xp_parse_http_url(url, &r));
    EXPECT_EQ(r.host, url + 7);
    EXPECT_EQ(r.target, url + 24);
    EXPECT_EQ(url[18], '\0');  // the ":"
    EXPECT_EQ(url[23], '\0');  // the first "/" after the host
    EXPECT_EQ(r.port, 8080);
}

}  // namespace
