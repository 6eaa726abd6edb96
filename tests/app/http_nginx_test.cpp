// The HTTP client against a real server: a private nginx on 127.0.0.1
// serving static files, a chunked (SSI) file, redirects and HEAD.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/http.h"
#include "base/md5.h"
#include "support/nginx_instance.h"
#include "support/watchdog.h"

namespace {

// Set by the environment before the first test and cleared after the last; the fixture's SetUp
// refuses to run a test while it is null.
xptest::NginxInstance* g_nginx = nullptr;

class NginxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_nginx = new xptest::NginxInstance(XP_NGINX_SCRIPT, XP_NGINX_DIR); }
    void TearDown() override
    {
        delete g_nginx;
        g_nginx = nullptr;
    }
};

// Registering at namespace scope makes gtest call SetUp once before any test and TearDown once
// after all of them; the returned pointer is kept only so the call runs at static initialisation.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NginxEnvironment);

// Reads the file whole, in binary; a file that cannot be opened yields an empty string.
std::string file_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Client {
    xp_http_t h;
    Client()
    {
        xp_init_http(&h, "quorvane-test");
        xphttp_set_timeout(&h, 10000);
    }
    ~Client() { xp_close_http(&h); }
    // A null content buffer reads as an empty string, so "no body" and "empty body" compare alike.
    std::string content() const
    {
        return h.response.content ? std::string(xpmb_data(h.response.content), xpmb_size(h.response.content))
                                  : std::string();
    }
    std::string err() const { return h.lasterrmsg ? h.lasterrmsg : ""; }
};

class HttpNginx : public ::testing::Test {
protected:
    // The server counts as started only when it reports a positive port.
    void SetUp() override { ASSERT_TRUE(g_nginx && g_nginx->port() > 0) << "nginx did not start"; }
    std::string www(const char* name) const { return file_bytes(g_nginx->dir() + "/www/" + name); }
};

TEST_F(HttpNginx, StaticFilesIntoTheBuffer)
{
    xptest::Watchdog dog;
    Client c;
    // The same client is reused, so each file also checks that one request's body replaces the
    // last.
    for (const char* name : {"small.txt", "1k.bin", "large.bin"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url(std::string("/") + name).c_str(), nullptr)) << c.err();
        EXPECT_STREQ(c.h.response.result.code, "200");
        const std::string want = www(name);
        // Sizes are compared first, and the bodies then with EXPECT_TRUE, so that a mismatch on a
        // large binary reports lengths rather than printing the whole file.
        ASSERT_EQ(c.content().size(), want.size());
        EXPECT_TRUE(c.content() == want);
    }
    // A 404 is still a completed exchange: the call returns true and the status is read from
    // result.code.
    ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url("/missing").c_str(), nullptr)) << c.err();
    EXPECT_STREQ(c.h.response.result.code, "404");
}

// Checks the large file through the application's stream, by MD5.
struct Md5Stream {
    // Must stay the first member: the write callback casts its self pointer straight to Md5Stream,
    // which holds only while this table sits at the struct's start.
    xpi_ostream table;
    xp_md5_t md5;
    size_t bytes = 0;
};

TEST_F(HttpNginx, LargeFileIntoAStream)
{
    xptest::Watchdog dog;
    Md5Stream s{};
    s.table.write = [](void* self, const void* data, int size) {
        auto* m = static_cast<Md5Stream*>(self);
        xp_md5_update(&m->md5, static_cast<const char*>(data), size);
        m->bytes += static_cast<size_t>(size);
        // Returning the full size reports every byte as consumed.
        return size;
    };
    s.table.flush = [](void*) { return xp_true; };
    xp_md5_init(&s.md5);
    Client c;
    c.h.os = &s.table;
    ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url("/large.bin").c_str(), nullptr)) << c.err();
    // The digest is closed before its result text is read below.
    xp_md5_close(&s.md5);
    const std::string file = www("large.bin");
    xp_md5_t m;
    xp_md5_init(&m);
    xp_md5_update(&m, file.data(), static_cast<int>(file.size()));
    xp_md5_close(&m);
    EXPECT_EQ(s.bytes, file.size());
    EXPECT_STREQ(xp_md5_result_str(&s.md5), xp_md5_result_str(&m));
    // With a stream set, the body goes only there and no content buffer is made.
    EXPECT_EQ(c.h.response.content, nullptr);
}

TEST_F(HttpNginx, ChunkedBody)
{
    xptest::Watchdog dog;
    Client c;
    ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url("/ssi/numbers.txt").c_str(), nullptr)) << c.err();
    ASSERT_NE(xphttp_response_header(&c.h, "transfer-encoding"), nullptr);
    EXPECT_EQ(c.content(), www("ssi/numbers.txt"));
}

TEST_F(HttpNginx, RedirectsAndHead)
{
    xptest::Watchdog dog;
    Client c;
    c.h.auto_redirect.limit = 5;
    ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url("/moved").c_str(), nullptr)) << c.err();
    // The server's /moved takes two hops before the file, so current counts 2 with room to spare
    // under the limit of 5.
    EXPECT_EQ(c.h.auto_redirect.current, 2);
    EXPECT_STREQ(c.h.response.result.code, "200");
    EXPECT_EQ(c.content(), www("small.txt"));

    c.h.auto_redirect.limit = 0;
    c.h.request_method = XP_HTTP_HEAD;
    ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url("/1m.bin").c_str(), nullptr)) << c.err();
    EXPECT_STREQ(c.h.response.result.code, "200");
    EXPECT_STREQ(xphttp_response_header(&c.h, "Content-Length"), "1048576");
    // The HEAD reads no body, so the buffer still holds small.txt from the redirect test above on
    // this client.
    EXPECT_EQ(c.content(), www("small.txt"));  // no body read: the buffer keeps the last one
}

// nginx writes a Location as configured, here with a blank after the URL; the
// blank is not part of it, and the redirect is followed.
TEST_F(HttpNginx, LocationWithABlankAfterIt)
{
    xptest::Watchdog dog;
    Client c;
    c.h.auto_redirect.limit = 1;
    ASSERT_TRUE(xphttp_get(&c.h, g_nginx->url("/blank-after").c_str(), nullptr)) << c.err();
    // With a limit of 1 the single hop is followed; a Location still carrying the blank would not
    // reach small.txt.
    EXPECT_EQ(c.h.auto_redirect.current, 1);
    EXPECT_STREQ(c.h.response.result.code, "200");
    EXPECT_EQ(c.content(), www("small.txt"));
}

}  // namespace
