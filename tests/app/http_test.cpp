// The HTTP client against a scripted peer on loopback: the exact request
// bytes, response framing delivered whole and in small pieces, redirects,
// cookies, refused texts, timeouts and descriptor hygiene.
#include "app/http.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#endif

#include "io/ioutil.h"
#include "support/descriptors.h"
#include "support/http_peer.h"
#include "support/scoped_value.h"
#include "support/watchdog.h"
#if !defined(_WIN32)
#include "support/signal_storm.h"
#endif

// ---- An allocator that refuses on request -----------------------------------
// The library's allocations are refused through xp_failmalloc, on the arming
// thread only, so that a peer thread and the test framework go on as usual.
// Sanitizers bring their own allocator, and their builds go without it.
#if defined(XP_FAILMALLOC)
#include "sweep/failmalloc.h"

namespace {

// Arms the refusals on this thread for the object's life: of the allocations
// of at least min_size bytes, pass are let through, then the next one is
// refused, or every later one with persistent.
class Refusals {
public:
    Refusals(size_t min_size, unsigned long pass, bool persistent)
    {
        xpfail::arm({.fail_at = pass + 1, .persistent = persistent, .min_size = min_size});
    }
    ~Refusals() { xpfail::disarm(); }
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;
    bool refused() const { return xpfail::failed(); }
};

}  // namespace
#endif

namespace {

using xptest::HttpPeer;

const std::string kUA = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)";

struct Client {
    xp_http_t h;
    explicit Client(const char* ua = nullptr) { xp_init_http(&h, ua); }
    ~Client() { xp_close_http(&h); }
    std::string content() const
    {
        return h.response.content ? std::string(xpmb_data(h.response.content), xpmb_size(h.response.content))
                                  : std::string();
    }
    std::string err() const { return h.lasterrmsg ? h.lasterrmsg : ""; }
};

std::string base_url(const HttpPeer& peer) { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/"; }

std::string ok_reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request against a peer that gives one reply; returns the request.
std::string one_request(const std::function<xp_bool(Client&, const std::string&)>& call, Client& c,
                        const std::string& reply = ok_reply("ok"), xp_bool* result = nullptr)
{
    HttpPeer peer;
    peer.serve({{reply}});
    xp_bool r = call(c, base_url(peer));
    if (result)
        *result = r;
    auto reqs = peer.join();
    return reqs.empty() ? std::string() : reqs[0];
}

TEST(HttpRequest, RequestBytesTable)
{
    xptest::Watchdog dog;
    struct Case {
        const char* what;
        std::function<xp_bool(Client&, const std::string&)> call;
        std::function<std::string(int port)> expect;
    };
    const std::vector<Case> cases = {
        {"plain GET with target",
         [](Client& c, const std::string& u) { return xphttp_get(&c.h, (u + "a/b").c_str(), nullptr); },
         [](int port) {
             return "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
                    kUA + "\r\n\r\n";
         }},
        {"GET with parameter pairs",
         [](Client& c, const std::string& u) {
             xp_key_data_pair_t p[] = {{"a b", "x&y"}, {"c", ""}, {nullptr, nullptr}};
             return xphttp_get(&c.h, (u + "q?").c_str(), p);
         },
         [](int port) {
             return "GET /q?a+b=x%26y&c= HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + kUA + "\r\n\r\n";
         }},
        {"variadic GET, null value ends the list",
         [](Client& c, const std::string& u) {
             return xphttp_get_v(&c.h, (u + "?").c_str(), "x", "1/2", "k", (char*)nullptr, "z", "9", (char*)nullptr);
         },
         [](int port) {
             return "GET /?x=1%2F2&k= HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + kUA + "\r\n\r\n";
         }},
        {"POST with a body",
         [](Client& c, const std::string& u) { return xphttp_post(&c.h, (u + "p").c_str(), "a=1&b=2", 7); },
         [](int port) {
             return "POST /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
                    kUA + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2";
         }},
        {"POST with no body",
         [](Client& c, const std::string& u) { return xphttp_post(&c.h, u.c_str(), "", 0); },
         [](int port) {
             return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
                    kUA + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
         }},
        {"proxy form keeps the port, even 80; Host without it",
         [](Client& c, const std::string& u) {
             xphttp_set_proxy(&c.h, "127.0.0.1", std::stoi(u.substr(17)));
             return xphttp_get(&c.h, "example.test/x/y?z=1", nullptr);
         },
         [](int) {
             return "GET http://example.test:80/x/y?z=1 HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n" + kUA +
                    "\r\n\r\n";
         }},
        {"proxy form with another port",
         [](Client& c, const std::string& u) {
             xphttp_set_proxy(&c.h, "127.0.0.1", std::stoi(u.substr(17)));
             return xphttp_get(&c.h, "HTTP://example.test:81", nullptr);
         },
         [](int) {
             return "GET http://example.test:81/ HTTP/1.1\r\nHost: example.test:81\r\nConnection: close\r\n" + kUA +
                    "\r\n\r\n";
         }},
        {"own user agent, method text, extra header",
         [](Client& c, const std::string& u) {
             static const char del[] = "DELETE";
             c.h.request_method = del;
             xphttp_add_header(&c.h, "X-One", "1");
             return xphttp_get(&c.h, u.c_str(), nullptr);
         },
         [](int port) {
             return "DELETE / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nUser-Agent: probe/1\r\nX-One: 1\r\n\r\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client cl(std::string(c.what).rfind("own", 0) == 0 ? "probe/1" : nullptr);
        HttpPeer peer;
        peer.serve({{ok_reply("ok")}});
        std::string u = base_url(peer);
        EXPECT_TRUE(c.call(cl, u)) << cl.err();
        auto reqs = peer.join();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0], c.expect(peer.port()));
        EXPECT_STREQ(cl.h.response.result.code, "200");
        EXPECT_EQ(cl.content(), "ok");
    }
}

// A fragment is the application's alone: whatever operation sends the URL,
// directly or through a proxy, and wherever the fragment starts, neither the
// request target nor the Host line carries it.
TEST(HttpRequest, FragmentIsNeverSent)
{
    xptest::Watchdog dog;
    using Call = std::function<xp_bool(Client&, const std::string&)>;
    struct Case {
        const char* what;
        Call call;
        std::string line;  // the request line; "{p}" stands for the peer's port
        std::string host;  // the Host line
    };
    const auto get = [](const char* path) -> Call {
        return [path](Client& c, const std::string& u) { return xphttp_get(&c.h, (u + path).c_str(), nullptr); };
    };
    const auto proxied = [](const char* url) -> Call {
        return [url](Client& c, const std::string& u) {
            xphttp_set_proxy(&c.h, "127.0.0.1", std::stoi(u.substr(17)));
            return xphttp_get(&c.h, url, nullptr);
        };
    };
    const std::vector<Case> cases = {
        {"GET", get("x#top"), "GET /x HTTP/1.1", "127.0.0.1:{p}"},
        {"GET, query", get("x?q=1#top"), "GET /x?q=1 HTTP/1.1", "127.0.0.1:{p}"},
        {"GET, a slash in the fragment", get("x#a/b?c"), "GET /x HTTP/1.1", "127.0.0.1:{p}"},
        {"GET, empty fragment", get("#"), "GET / HTTP/1.1", "127.0.0.1:{p}"},
        {"GET right after the port",
         [](Client& c, const std::string& u) { return xphttp_get(&c.h, (u.substr(0, u.size() - 1) + "#x/y").c_str(), nullptr); },
         "GET / HTTP/1.1", "127.0.0.1:{p}"},
        {"GET, parameters",
         [](Client& c, const std::string& u) {
             xp_key_data_pair_t p[] = {{"a", "1"}, {nullptr, nullptr}};
             return xphttp_get(&c.h, (u + "x?#top").c_str(), p);
         },
         "GET /x?a=1 HTTP/1.1", "127.0.0.1:{p}"},
        {"variadic GET",
         [](Client& c, const std::string& u) { return xphttp_get_v(&c.h, (u + "x?#t").c_str(), "a", "1", (char*)nullptr); },
         "GET /x?a=1 HTTP/1.1", "127.0.0.1:{p}"},
        {"HEAD",
         [](Client& c, const std::string& u) {
             c.h.request_method = XP_HTTP_HEAD;
             return xphttp_get(&c.h, (u + "h#top").c_str(), nullptr);
         },
         "HEAD /h HTTP/1.1", "127.0.0.1:{p}"},
        {"POST", [](Client& c, const std::string& u) { return xphttp_post(&c.h, (u + "p#f").c_str(), "a=1", 3); },
         "POST /p HTTP/1.1", "127.0.0.1:{p}"},
        {"multipart POST",
         [](Client& c, const std::string& u) {
             return xphttp_post_v(&c.h, (u + "m#f").c_str(), "k", "v", 1, (char*)nullptr, (char*)nullptr, (char*)nullptr);
         },
         "POST /m HTTP/1.1", "127.0.0.1:{p}"},
        {"URL split by the caller",
         [](Client& c, const std::string& u) {
             char host[] = "127.0.0.1";
             char target[] = "x?#top";
             xp_http_url_t url{host, std::stoi(u.substr(17)), target};
             xp_key_data_pair_t p[] = {{"a", "1"}, {nullptr, nullptr}};
             return xphttp_get_url(&c.h, &url, p);
         },
         "GET /x?a=1 HTTP/1.1", "127.0.0.1:{p}"},
        {"proxy", proxied("http://example.test/x#top"), "GET http://example.test:80/x HTTP/1.1", "example.test"},
        {"proxy, right after the host", proxied("http://example.test#top"), "GET http://example.test:80/ HTTP/1.1",
         "example.test"},
        {"proxy, right after the port", proxied("example.test:81#top/x"), "GET http://example.test:81/ HTTP/1.1",
         "example.test:81"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Client c;
        HttpPeer peer;
        peer.serve({{ok_reply("ok")}});
        EXPECT_TRUE(tc.call(c, base_url(peer))) << c.err();
        auto reqs = peer.join();
        ASSERT_EQ(reqs.size(), 1u);
        auto port = [&](std::string t) {
            if (size_t at = t.find("{p}"); at != std::string::npos)
                t.replace(at, 3, std::to_string(peer.port()));
            return t;
        };
        const auto lines = xptest::request_lines(reqs[0]);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], port(tc.line));
        EXPECT_EQ(lines[1], "Host: " + port(tc.host));
        EXPECT_EQ(reqs[0].find('#'), std::string::npos);
    }

    // A host split by the caller with a fragment in it names no host.
    Client c;
    HttpPeer peer;
    peer.serve({{ok_reply("reached")}});
    xphttp_set_proxy(&c.h, "127.0.0.1", peer.port());
    char host[] = "example.test#top";
    char target[] = "x";
    xp_http_url_t url{host, 80, target};
    EXPECT_FALSE(xphttp_get_url(&c.h, &url, nullptr));
    EXPECT_EQ(c.err(), "Malformed URL <example.test#top/x> : fragment in the host");
    peer.stop();
    EXPECT_EQ(peer.accepted(), 0);
}

// Splits a multipart body into its parts (header block, data).
std::vector<std::pair<std::string, std::string>> parse_multipart(const std::string& body, const std::string& boundary)
{
    std::vector<std::pair<std::string, std::string>> parts;
    const std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    EXPECT_EQ(pos, 0u);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 4, "--\r\n") == 0) {
            EXPECT_EQ(pos + 4, body.size());
            break;
        }
        EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
        pos += 2;
        size_t hend = body.find("\r\n\r\n", pos);
        size_t next = body.find("\r\n" + delim, hend);
        if (hend == std::string::npos || next == std::string::npos) {
            ADD_FAILURE() << "broken part";
            break;
        }
        parts.emplace_back(body.substr(pos, hend - pos), body.substr(hend + 4, next - hend - 4));
        pos = next + 2;
    }
    return parts;
}

TEST(HttpRequest, MultipartParsesBack)
{
    xptest::Watchdog dog;
    Client c;
    const char bin[] = {'a', '\0', 'b'};
    std::string req = one_request(
        [&](Client& cl, const std::string& u) {
            return xphttp_post_v(&cl.h, (u + "up").c_str(), "text", "hello", -1, (char*)nullptr, (char*)nullptr,
                                 "file", bin, 3, "a\"b.bin", (char*)nullptr, "doc", "<x/>", 4, "d.xml",
                                 "text/xml", (char*)nullptr);
        },
        c);
    auto lines = xptest::request_lines(req);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "POST /up HTTP/1.1");
    std::string boundary, length;
    for (auto& l : lines) {
        if (l.rfind("Content-Type: multipart/form-data; boundary=", 0) == 0)
            boundary = l.substr(44);
        if (l.rfind("Content-Length: ", 0) == 0)
            length = l.substr(16);
    }
    ASSERT_EQ(boundary.size(), 38u);
    EXPECT_EQ(boundary.rfind("----delimiter-by-quilbeck-", 0), 0u);
    std::string body = xptest::request_body(req);
    EXPECT_EQ(length, std::to_string(body.size()));
    auto parts = parse_multipart(body, boundary);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].first, "Content-Disposition: form-data; name=\"text\"");
    EXPECT_EQ(parts[0].second, "hello");
    EXPECT_EQ(parts[1].first,
              "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b.bin\"\r\n"
              "Content-Type: application/octet-stream");
    EXPECT_EQ(parts[1].second, std::string(bin, 3));
    EXPECT_EQ(parts[2].first, "Content-Disposition: form-data; name=\"doc\"; filename=\"d.xml\"\r\nContent-Type: text/xml");
    EXPECT_EQ(parts[2].second, "<x/>");
}

#if !defined(_WIN32)
// Readable bytes by the gigabyte that take next to no memory: zeros, or a
// NUL-terminated text of 'x' made of one block mapped again and again.
class BigBytes {
public:
    static constexpr size_t kBlock = 1u << 20;
    BigBytes(const BigBytes&) = delete;
    BigBytes& operator=(const BigBytes&) = delete;
    ~BigBytes()
    {
        if (base_ != MAP_FAILED)
            munmap(base_, len_);
    }
    explicit BigBytes(size_t zeros) : len_(zeros)
    {
        base_ = mmap(nullptr, len_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    // n bytes of 'x' and a NUL.
    static std::unique_ptr<BigBytes> text(uint64_t n)
    {
        if (n / kBlock + 1 > SIZE_MAX / kBlock)
            return nullptr;
        const size_t blocks = static_cast<size_t>(n / kBlock) + 1;
        auto b = std::make_unique<BigBytes>(blocks * kBlock);
        if (!b->ok())
            return nullptr;
        const int full = block_of('x', kBlock);
        const int tail = block_of('x', static_cast<size_t>(n % kBlock));
        bool mapped = full >= 0 && tail >= 0;
        for (size_t i = 0; mapped && i < blocks; ++i)
            mapped = mmap(static_cast<char*>(b->base_) + i * kBlock, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED,
                          i + 1 < blocks ? full : tail, 0) != MAP_FAILED;
        if (full >= 0)
            close(full);
        if (tail >= 0)
            close(tail);
        return mapped ? std::move(b) : nullptr;
    }
    bool ok() const { return base_ != MAP_FAILED; }
    const char* data() const { return static_cast<const char*>(base_); }

private:
    // A block of kBlock bytes whose first n are c, the rest zeros.
    static int block_of(char c, size_t n)
    {
        const int fd = memfd_create("xp-http-test", MFD_CLOEXEC);
        if (fd < 0)
            return -1;
        const std::string bytes(n, c);
        if (ftruncate(fd, kBlock) != 0 || pwrite(fd, bytes.data(), n, 0) != static_cast<ssize_t>(n)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    void* base_ = MAP_FAILED;
    size_t len_ = 0;
};
#endif

// A multipart body is counted in an int. One that would pass it is refused
// with its size before any of it is copied and before anything is
// connected, however its parts get there: sizes that add up past it, or a
// NUL-terminated text longer than an int can say. The edge is found from
// what the wire carries for each kind of part without data: a body of
// exactly INT_MAX bytes passes the size check, one byte more does not.
// Where the test's allocator is in use, every allocation of 1 MiB or more
// is refused during the call, so a body that is built at all shows as "out
// of memory" instead of taking gigabytes.
TEST(HttpRequest, MultipartSizeIsCheckedBeforeTheBodyIsBuilt)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the parts are made by mapping memory";
#else
    if (sizeof(size_t) < 8)
        GTEST_SKIP() << "the parts take more address space than this build has";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the 6 GiB read would outgrow the machine's memory";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the 6 GiB read would outgrow the machine's memory";
#endif
#endif
    // The library reads the long texts to their end (6 GiB in all), which
    // takes tens of seconds under the sanitizers.
    xptest::Watchdog dog(xptest::kLongLimit);
    BigBytes zeros(size_t(1) << 31);
    ASSERT_TRUE(zeros.ok()) << strerror(errno);
    const std::string too_large = "Multipart body too large : ";
    auto refusal = [&](uint64_t total) { return too_large + std::to_string(total) + " bytes, at most 2147483647"; };
    // One call against a peer that would answer; the peer must see nothing.
    struct Outcome {
        xp_bool ok;
        std::string err;
        bool large_allocation;  // one of 1 MiB or more was asked for
        int connections;
    };
    auto attempt = [](const std::function<xp_bool(xp_http_t*, const char*)>& call) {
        HttpPeer peer;
        peer.serve({{ok_reply("ok")}});
        Client c;
        const std::string url = base_url(peer);
        Outcome o{};
        {
#if defined(XP_FAILMALLOC)
            Refusals large(BigBytes::kBlock, 0, true);
#endif
            o.ok = call(&c.h, url.c_str());
#if defined(XP_FAILMALLOC)
            o.large_allocation = large.refused();
#endif
        }
        o.err = c.err();
        peer.drain();
        o.connections = peer.accepted();
        return o;
    };
#if defined(XP_FAILMALLOC)
    const bool measured = true;
#else
    const bool measured = false;
#endif
    auto expect_refused = [&](const Outcome& o, uint64_t total) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, refusal(total));
        EXPECT_FALSE(o.large_allocation);
        EXPECT_EQ(o.connections, 0);
    };

    // The edge, for each kind of part.
    struct Shape {
        const char* name;
        const char* filename;
        const char* ctype;
    };
    const std::vector<Shape> shapes = {
        {"f", nullptr, nullptr}, {"a\"b\"", "x\".txt", nullptr}, {"n", "f.bin", "text/plain"}};
    auto post_one = [](const Shape& sh, const char* data, int size) {
        return [=](xp_http_t* h, const char* url) {
            return xphttp_post_v(h, url, sh.name, data, size, sh.filename, sh.ctype, (char*)nullptr);
        };
    };
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(std::string("part ") + sh.name);
        Client c;
        const std::string req =
            one_request([&](Client& cl, const std::string& u) { return post_one(sh, "", 0)(&cl.h, u.c_str()); }, c);
        const uint64_t empty = xptest::request_body(req).size();
        ASSERT_GT(empty, 0u);
        ASSERT_NE(req.find("\r\nContent-Length: " + std::to_string(empty) + "\r\n"), std::string::npos);
        const uint64_t room = uint64_t(INT_MAX) - empty;
        expect_refused(attempt(post_one(sh, zeros.data(), static_cast<int>(room + 1))), uint64_t(INT_MAX) + 1);
        if (measured) {
            const Outcome fits = attempt(post_one(sh, zeros.data(), static_cast<int>(room)));
            EXPECT_FALSE(fits.ok);
            EXPECT_EQ(fits.err, "Multipart body : out of memory");
            EXPECT_TRUE(fits.large_allocation);
            EXPECT_EQ(fits.connections, 0);
        }
    }

    // Parts that add up past the edge. What one part and the end take is
    // read from the wire: a body of one empty part, and of two.
    Client c;
    auto empty_parts = [&](int n) {
        const std::string req = one_request(
            [&](Client& cl, const std::string& u) {
                return n == 1 ? xphttp_post_v(&cl.h, u.c_str(), "f", "", 0, (char*)nullptr, (char*)nullptr,
                                              (char*)nullptr)
                              : xphttp_post_v(&cl.h, u.c_str(), "f", "", 0, (char*)nullptr, (char*)nullptr, "f", "",
                                              0, (char*)nullptr, (char*)nullptr, (char*)nullptr);
            },
            c);
        return uint64_t(xptest::request_body(req).size());
    };
    const uint64_t one = empty_parts(1);
    const uint64_t part = empty_parts(2) - one;
    const uint64_t end = one - part;
    const uint64_t g = (uint64_t(1) << 30) + 64;
    auto text_2g = BigBytes::text(uint64_t(1) << 31);
    auto text_4g = BigBytes::text((uint64_t(1) << 32) + 5);
    ASSERT_TRUE(text_2g && text_4g) << strerror(errno);
    ASSERT_EQ(strlen(text_4g->data() + (size_t(1) << 32)), 5u);
    struct Case {
        const char* what;
        std::function<xp_bool(xp_http_t*, const char*)> call;
        uint64_t total;
    };
    const char* z = zeros.data();
    const std::vector<Case> cases = {
        {"two parts of 1 GiB + 64 from one block",
         [&](xp_http_t* h, const char* u) {
             return xphttp_post_v(h, u, "f", z, int(g), (char*)nullptr, (char*)nullptr, "f", z, int(g),
                                  (char*)nullptr, (char*)nullptr, (char*)nullptr);
         },
         end + 2 * part + 2 * g},
        {"two parts of INT_MAX",
         [&](xp_http_t* h, const char* u) {
             return xphttp_post_v(h, u, "f", z, INT_MAX, (char*)nullptr, (char*)nullptr, "f", z, INT_MAX,
                                  (char*)nullptr, (char*)nullptr, (char*)nullptr);
         },
         end + 2 * part + 2 * uint64_t(INT_MAX)},
        {"a part of INT_MAX, then a small one",
         [&](xp_http_t* h, const char* u) {
             return xphttp_post_v(h, u, "f", z, INT_MAX, (char*)nullptr, (char*)nullptr, "f", "abc", -1,
                                  (char*)nullptr, (char*)nullptr, (char*)nullptr);
         },
         end + 2 * part + uint64_t(INT_MAX) + 3},
        {"a text of 2 GiB",
         [&](xp_http_t* h, const char* u) {
             return xphttp_post_v(h, u, "f", text_2g->data(), -1, (char*)nullptr, (char*)nullptr, (char*)nullptr);
         },
         end + part + (uint64_t(1) << 31)},
        // Its length cut to an int is 5.
        {"a text of 4 GiB + 5",
         [&](xp_http_t* h, const char* u) {
             return xphttp_post_v(h, u, "f", text_4g->data(), -1, (char*)nullptr, (char*)nullptr, (char*)nullptr);
         },
         end + part + (uint64_t(1) << 32) + 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        expect_refused(attempt(k.call), k.total);
    }
#endif
}

std::set<std::string> header_lines(const std::string& req)
{
    auto lines = xptest::request_lines(req);
    std::set<std::string> s;
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i].rfind("Host:", 0) && lines[i].rfind("Connection:", 0) && lines[i].rfind("User-Agent:", 0))
            s.insert(lines[i]);
    return s;
}

std::set<std::string> cookie_set(const std::string& req)
{
    std::set<std::string> s;
    for (auto& l : xptest::request_lines(req)) {
        if (l.rfind("Cookie: ", 0) == 0) {
            std::string v = l.substr(8);
            size_t p = 0;
            for (;;) {
                size_t e = v.find("; ", p);
                s.insert(v.substr(p, e - p));
                if (e == std::string::npos)
                    break;
                p = e + 2;
            }
        }
    }
    return s;
}

TEST(HttpRequest, CookiesAndHeadersFollowTheTables)
{
    xptest::Watchdog dog;
    Client c;
    auto get = [](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); };
    xphttp_add_cookie(&c.h, "sid", "a b");
    xphttp_add_cookie(&c.h, "k=", "v;");
    xphttp_add_header(&c.h, "X-A", "1");
    xphttp_add_header(&c.h, "x-a", "2");
    std::string r = one_request(get, c);
    EXPECT_EQ(cookie_set(r), (std::set<std::string>{"sid=a+b", "k%3D=v%3B"}));
    EXPECT_EQ(header_lines(r), (std::set<std::string>{"Cookie: " + std::string(r.find("Cookie: sid") != std::string::npos ? "sid=a+b; k%3D=v%3B" : "k%3D=v%3B; sid=a+b"), "X-A: 1", "x-a: 2"}));

    xphttp_add_header(&c.h, "X-A", "3");  // replaces
    xphttp_del_cookie(&c.h, "sid");
    r = one_request(get, c);
    EXPECT_EQ(cookie_set(r), (std::set<std::string>{"k%3D=v%3B"}));
    EXPECT_EQ(header_lines(r), (std::set<std::string>{"Cookie: k%3D=v%3B", "X-A: 3", "x-a: 2"}));

    xphttp_clear_cookies(&c.h);
    xphttp_del_header(&c.h, "x-a");
    r = one_request(get, c);
    EXPECT_EQ(header_lines(r), (std::set<std::string>{"X-A: 3"}));

    xphttp_clear_headers(&c.h);
    r = one_request(get, c);
    EXPECT_TRUE(header_lines(r).empty());
}

// ---- Framing --------------------------------------------------------------

struct FramingCase {
    const char* what;
    std::string reply;
    bool ok;
    std::string content;  // expected body (when ok)
    std::string error;    // expected part of the error text (when not ok)
    bool head = false;
};

std::string interim_then_ok(int interim)
{
    std::string r;
    for (int i = 0; i < interim; ++i)
        r += "HTTP/1.1 100 Continue\r\n\r\n";
    return r + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}

std::vector<FramingCase> framing_cases()
{
    using namespace std::string_literals;
    return {
        {"length exact", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", ""},
        {"length, lower-case name, trailing blank", "HTTP/1.1 200 OK\r\ncontent-length: 3 \r\n\r\nabc", true, "abc", ""},
        {"length short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, "",
         "Short response : 5 bytes are required. 3 bytes are received"},
        {"length with trailing text", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, "",
         "Invalid Content-Length value  <5x>"},
        {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "", "Invalid Content-Length"},
        {"length beyond 32 bits, peer closes early", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello",
         false, "", "Short response : 4294967301 bytes are required. 5 bytes are received"},
        {"length beyond 63 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello", false, "",
         "Invalid Content-Length value  <9223372036854775808>"},
        {"length empty", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false, "", "Invalid Content-Length"},
        // Of two different lengths either may be the frame the server meant.
        {"length twice, 10 then 3",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 3\r\n\r\nabc", false, "",
         "Conflicting Content-Length values  <10> <3>"},
        {"length twice, 3 then 10",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\nabcdefghij", false, "",
         "Conflicting Content-Length values  <3> <10>"},
        {"length thrice, the first differs",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", false, "",
         "Conflicting Content-Length values  <10> <3>"},
        {"length repeated alike",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: y\r\ncontent-length: 3\r\n\r\nabc", true, "abc", ""},
        {"length invalid, then valid",
         "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\nContent-Length: 3\r\n\r\nabc", false, "",
         "Invalid Content-Length value  <3x>"},
        // A NUL would cut a line short as a C text: a header line starting
        // with one would end the header block, and "3\0 9" read as 3.
        {"header line led by NUL", "HTTP/1.1 200 OK\r\n\0X: y\r\nContent-Length: 3\r\n\r\nabc"s, false, "",
         "NUL byte in Header <>"},
        {"length holding NUL", "HTTP/1.1 200 OK\r\nContent-Length: 3\0 9\r\n\r\nabcdefghi"s, false, "",
         "NUL byte in Header <Content-Length: 3>"},
        {"header value holding NUL", "HTTP/1.0 200 OK\r\nServer: a\0b\r\n\r\nbody"s, false, "",
         "NUL byte in Header <Server: a>"},
        {"status line holding NUL", "HTTP/1.1 200\0 OK\r\nContent-Length: 2\r\n\r\nok"s, false, "",
         "NUL byte in Response line <HTTP/1.1 200>"},
        {"status line led by NUL", "\0HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"s, false, "",
         "NUL byte in Response line <>"},
        {"huge length, peer closes early", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nabc", false, "",
         "Short response : 2000000000 bytes are required. 3 bytes are received"},
        {"chunked, mixed-case hex and extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\na \r\n0123456789\r\n"
         "1B\r\nabcdefghijklmnopqrstuvwxyz!\r\n0\r\n\r\n",
         true, "hello0123456789abcdefghijklmnopqrstuvwxyz!", ""},
        {"chunked, size 0a is ten bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0a\r\n0123456789\r\n0\r\n\r\n",
         true, "0123456789", ""},
        {"chunked, first size 0", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, "", ""},
        {"chunked, any encoding name", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         true, "abc", ""},
        {"chunked, invalid size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
         "", "Invalid chunk size <zz>"},
        {"chunked, size beyond 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc\r\n",
         false, "", "Short response : 4294967296 bytes are required. 5 bytes are received"},
        {"chunked, overflowing size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nabc\r\n",
         false, "", "Invalid chunk size <8000000000000000>"},
        // The same for a chunk size: "3\0 9" read as 3, "\0abc" as the
        // empty line after a chunk's data.
        {"chunked, size holding NUL",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\0 9\r\nabcdefghi\r\n0\r\n\r\n"s, false, "",
         "NUL byte in chunk size line <3>"},
        {"chunked, size line led by NUL",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\0\r\n3\r\nabc\r\n0\r\n\r\n"s, false, "",
         "NUL byte in chunk size line <>"},
        {"chunked, ends before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         false, "", "ended before its last chunk"},
        {"chunked, ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", false, "",
         "Short response : 9 bytes are required. 3 bytes are received"},
        {"end of stream", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", true, "until the end", ""},
        {"HEAD reads no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "", "", true},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, "", ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", true, "", ""},
        {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
         "ok", ""},
        {"16 interim responses skipped", interim_then_ok(16), true, "ok", ""},
        {"17 interim responses are no answer", interim_then_ok(17), false, "", "Too many interim responses"},
        {"three-letter code refused", "HTTP/1.1 abc odd\r\nContent-Length: 1\r\n\r\nz", false, "",
         "Invalid Response line <HTTP/1.1 abc odd>"},
        {"two-character code", "HTTP/1.1 20\r\n\r\n", false, "", "Invalid Response line <HTTP/1.1 20>"},
        {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, "", "Invalid Header <broken>"},
        {"no response", "", false, "", "xprb_read_line() fail : IOERROR_EOF"},
    };
}

void run_framing(size_t piece)
{
    for (const auto& fc : framing_cases()) {
        SCOPED_TRACE(std::string(fc.what) + (piece ? " (byte by byte)" : " (whole)"));
        Client c;
        // A previous body must never show through as this one.
        xpmb_add_str(c.h.response.content = xp_create_membuf(16), "OLD");
        xprp_add(&c.h.rp, c.h.response.content, [](void* p) { xp_destroy_membuf(static_cast<xp_membuf_t*>(p)); });
        if (fc.head)
            c.h.request_method = XP_HTTP_HEAD;
        HttpPeer peer;
        peer.serve({{fc.reply, piece}});
        xp_bool ok = xphttp_get(&c.h, base_url(peer).c_str(), nullptr);
        auto reqs = peer.join();
        ASSERT_EQ(reqs.size(), 1u);
        if (fc.head) {
            EXPECT_EQ(reqs[0].rfind("HEAD / HTTP/1.1\r\n", 0), 0u);
        }
        EXPECT_EQ(ok, fc.ok) << c.err();
        if (fc.ok) {
            // HEAD leaves the stored body alone; a 204 or 304 has none.
            EXPECT_EQ(c.content(), fc.head ? "OLD" : fc.content);
        } else {
            EXPECT_NE(c.err().find(fc.error), std::string::npos) << c.err();
        }
    }
}

TEST(HttpResponse, FramingWhole)
{
    xptest::Watchdog dog;
    run_framing(0);
}

TEST(HttpResponse, FramingByteByByte)
{
    xptest::Watchdog dog;
    run_framing(1);
}

// A status line or header line that other readers could take another way
// fails with the line itself; nothing of the response is taken for a body.
TEST(HttpResponse, MalformedHeadLinesFail)
{
    xptest::Watchdog dog;
    using namespace std::string_literals;
    const std::string chunked_abc = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        std::string reply;
        std::string error;  // the exact text; empty: the call succeeds
        std::string code = "";
    };
    const std::vector<Case> cases = {
        // The status code: three digits, then a space or the end of the line.
        {"four-digit code", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1.1 2000 OK>"},
        {"one-digit code", "HTTP/1.1 2 OK\r\nContent-Length: 2\r\n\r\nok", "Invalid Response line <HTTP/1.1 2 OK>"},
        {"letter in the code", "HTTP/1.1 20x OK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1.1 20x OK>"},
        {"two spaces before the code", "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1.1  200 OK>"},
        {"tab after the code", "HTTP/1.1 200\tOK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1.1 200\tOK>"},
        {"four-digit interim code", "HTTP/1.1 1000 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1.1 1000 Continue>"},
        {"code alone", "HTTP/1.1 404\r\nContent-Length: 2\r\n\r\nok", "", "404"},
        {"code and a space", "HTTP/1.0 503 \r\nContent-Length: 2\r\n\r\nok", "", "503"},
        // The version in front of it.
        {"no version", "200 OK\r\nContent-Length: 2\r\n\r\nok", "Invalid Response line <200 OK>"},
        {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <http/1.1 200 OK>"},
        {"version without minor", "HTTP/1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1 200 OK>"},
        {"not a version", "SIP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "Invalid Response line <SIP/2.0 200 OK>"},
        // A bare CR ends the line for other readers.
        {"bare CR in the status line", "HTTP/1.1 200 OK\rContent-Length: 9\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Response line <HTTP/1.1 200 OK\rContent-Length: 9>"},
        // Header names: token characters only, no white space before the colon.
        {"blank before the colon hides chunking", "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n"
                                                  "3\r\nabc\r\n0\r\n\r\n",
         "Invalid Header <Transfer-Encoding : chunked>"},
        {"blank before the colon hides the length", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabcdefgh",
         "Invalid Header <Content-Length : 3>"},
        {"tab before the colon", "HTTP/1.1 200 OK\r\nContent-Length\t: 3\r\n\r\nabcdefgh",
         "Invalid Header <Content-Length\t: 3>"},
        {"empty name", "HTTP/1.1 200 OK\r\n: 3\r\nContent-Length: 2\r\n\r\nok", "Invalid Header <: 3>"},
        {"space inside the name", "HTTP/1.1 200 OK\r\nContent Length: 3\r\n\r\nabcdefgh",
         "Invalid Header <Content Length: 3>"},
        {"separator in the name", "HTTP/1.1 200 OK\r\nX(y): 1\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Header <X(y): 1>"},
        {"byte beyond ASCII in the name", "HTTP/1.1 200 OK\r\nX\xc3\xa9: 1\r\nContent-Length: 2\r\n\r\nok",
         "Invalid Header <X\xc3\xa9: 1>"},
        // A folded line is neither joined nor read as a header of its own.
        {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 2\r\n\r\nok", "Invalid Header < b>"},
        {"folded line that reads as framing", "HTTP/1.1 200 OK\r\nX: a\r\n\tTransfer-Encoding: chunked\r\n"
                                              "Content-Length: 3\r\n\r\nabc",
         "Invalid Header <\tTransfer-Encoding: chunked>"},
        {"bare CR in a value", "HTTP/1.1 200 OK\r\nX: a\r" + chunked_abc,
         "Invalid Header <X: a\rTransfer-Encoding: chunked>"},
        {"tab and space before a value", "HTTP/1.1 200 OK\r\nContent-Length:\t 2\r\n\r\nok", "", "200"},
        {"every token character", "HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09azAZ: v\r\nContent-Length: 2\r\n\r\nok", "",
         "200"},
        // The same kind of field in a chunk size line: only blanks and an
        // extension may follow the digits.
        {"chunk size followed by text",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 9\r\nabcdefghi\r\n0\r\n\r\n",
         "Invalid chunk size <3 9>"},
        {"chunk size followed by a bare CR",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r9\r\nabc\r\n0\r\n\r\n",
         "Invalid chunk size <3\r9>"},
        // A chunk's data ends with CR LF: more bytes there, or blank lines
        // where a size belongs, mean the sizes are not the data's lengths.
        {"chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc2\r\nok\r\n0\r\n\r\n",
         "Chunk data not followed by CR LF <2>"},
        {"chunk far longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n",
         "Chunk data not followed by CR LF <bc>"},
        {"blank line where a size belongs",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n\r\n0\r\n\r\n",
         "Invalid chunk size <>"},
        {"chunk size, blanks, extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 \t;a=b\r\nok\r\n0\r\n\r\n",
         "", "200"},
    };
    for (size_t piece : {size_t(0), size_t(1)}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.what) + (piece ? " (byte by byte)" : " (whole)"));
            Client c;
            xpmb_add_str(c.h.response.content = xp_create_membuf(16), "OLD");
            xprp_add(&c.h.rp, c.h.response.content, [](void* p) { xp_destroy_membuf(static_cast<xp_membuf_t*>(p)); });
            HttpPeer peer;
            peer.serve({{tc.reply, piece}});
            const std::string url = base_url(peer) + "h";
            const xp_bool ok = xphttp_get(&c.h, url.c_str(), nullptr);
            auto reqs = peer.join();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(xptest::request_lines(reqs[0])[0], "GET /h HTTP/1.1");
            if (tc.error.empty()) {
                EXPECT_TRUE(ok) << c.err();
                EXPECT_EQ(c.h.response.result.code, tc.code);
                EXPECT_EQ(c.content(), "ok");
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(c.err(), tc.error);
                // A failed head leaves the earlier body (a failed chunked
                // body has already replaced it).
                if (tc.error.find("hunk") == std::string::npos) {
                    EXPECT_EQ(c.content(), "OLD");
                }
            }
        }
    }
}

// A chunk size line is the size in hexadecimal digits, spaces and tabs around
// it, and an extension after ";". Any other byte (a CR, VT or FF included)
// fails the body with the line as received: another reader would not take
// such a line for the same size.
TEST(HttpResponse, ChunkSizeLines)
{
    xptest::Watchdog dog;
    using namespace std::string_literals;
    struct Case {
        std::string size;  // the first chunk's size line, for the 3 bytes "abc"
        bool ok;
        std::string last = "0";  // the last chunk's size line
    };
    const std::vector<Case> cases = {
        {"3", true},
        {"03", true},
        {"3 ", true},
        {"3\t", true},
        {" 3", true},
        {"\t3 \t", true},
        {"3;ext", true},
        {"3 \t;e=v", true},
        {"3;e=\"a\tb\";f", true},
        {"3; e \t", true},
        {"3", true, "0 \t"},
        {"3", true, "\t0;e"},
        {"3\r", false},
        {"\r3", false},
        {"3\v", false},
        {"\v3", false},
        {"3\f", false},
        {"\f3", false},
        {"3 \r", false},
        {"3\x1b", false},
        {"3\x7f", false},
        {"3;e\r", false},
        {"3;e\v", false},
        {"3;\x01", false},
        {"3;e\x7f", false},
        {"3 4", false},
        {"+3", false},
        {"0x3", false},
        {";e", false},
        {" ", false},
        {"3", false, "0\r"},
        {"3", false, "\f0"},
        {"3", false, "0 x"},
    };
    for (size_t piece : {size_t(0), size_t(1)}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE("<" + tc.size + "> <" + tc.last + ">" + (piece ? " (byte by byte)" : " (whole)"));
            Client c;
            HttpPeer peer;
            peer.serve({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.size + "\r\nabc\r\n" + tc.last +
                             "\r\n\r\n",
                         piece}});
            const xp_bool ok = xphttp_get(&c.h, base_url(peer).c_str(), nullptr);
            EXPECT_EQ(peer.join().size(), 1u);
            if (tc.ok) {
                EXPECT_TRUE(ok) << c.err();
                EXPECT_EQ(c.content(), "abc");
            } else {
                EXPECT_FALSE(ok);
                const bool first_bad = tc.last == "0";
                EXPECT_EQ(c.err(), "Invalid chunk size <" + (first_bad ? tc.size : tc.last) + ">");
                EXPECT_EQ(c.content(), first_bad ? "" : "abc");
            }
        }
    }
}

// HEAD is the method text actually sent: a POST made while request_method
// is HEAD still reads its body, and any pointer to the text "HEAD" reads none
// (a real server sends none, so waiting for it would only time out).
TEST(HttpResponse, HeadIsTheMethodActuallySent)
{
    xptest::Watchdog dog;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    {
        Client c;
        c.h.request_method = XP_HTTP_HEAD;
        std::string req = one_request([](Client& cl, const std::string& u) { return xphttp_post(&cl.h, u.c_str(), "x", 1); },
                                      c, reply);
        EXPECT_EQ(req.rfind("POST / ", 0), 0u);
        EXPECT_EQ(c.content(), "hello");
    }
    {
        Client c;
        static const char head_text[] = "HEAD";
        c.h.request_method = head_text;
        xp_bool ok = xp_false;
        std::string req = one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); },
                                      c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", &ok);
        EXPECT_EQ(req.rfind("HEAD / ", 0), 0u);
        EXPECT_TRUE(ok) << c.err();
        EXPECT_EQ(c.h.response.content, nullptr);
    }
}

TEST(HttpResponse, HeadersCaseInsensitiveAndLastWins)
{
    xptest::Watchdog dog;
    Client c;
    one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c,
                "HTTP/1.1 200 OK\r\nX-Rep: one\r\nx-rep:   two \r\nContent-Length: 0\r\n\r\n");
    EXPECT_STREQ(xphttp_response_header(&c.h, "X-REP"), "two");
    EXPECT_EQ(xphttp_response_header(&c.h, "Nope"), nullptr);
    uint32_t n;
    memcpy(&n, "200", 4);
    EXPECT_EQ(xphttp_response_ncode(&c.h), n);
}

// The blanks after a value are no more part of it than those before: a
// header reads without them, a Location with them is followed, and a cookie
// set with them goes back without them.
TEST(HttpResponse, BlanksAfterAValueAreNotPartOfIt)
{
    xptest::Watchdog dog;
    struct Case {
        std::string sent;  // the value as the server writes it
        std::string read;  // what xphttp_response_header gives
    };
    const std::vector<Case> cases = {
        {"v ", "v"},         {"v\t", "v"},     {"v \t \t", "v"},  {" \tv\t ", "v"},
        {"a  b \t", "a  b"}, {"a\tb", "a\tb"}, {" \t ", ""},       {"", ""},
        {"v", "v"},
    };
    std::string reply = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < cases.size(); ++i)
        reply += "X-" + std::to_string(i) + ":" + cases[i].sent + "\r\n";
    reply += "Content-Length: 2 \t\r\n\r\nok";
    for (size_t piece : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(piece ? "byte by byte" : "whole");
        Client c;
        xp_bool ok = xp_false;
        one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c, reply,
                    &ok);
        ASSERT_TRUE(ok) << c.err();
        EXPECT_EQ(c.content(), "ok");
        for (size_t i = 0; i < cases.size(); ++i) {
            const char* v = xphttp_response_header(&c.h, ("x-" + std::to_string(i)).c_str());
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(std::string(v), cases[i].read) << i;
        }
        EXPECT_STREQ(xphttp_response_header(&c.h, "Content-Length"), "2");
    }

    // A redirect with blanks after its Location, and after its cookie.
    for (const std::string blanks : {" ", "\t", " \t "}) {
        SCOPED_TRACE("blanks of " + std::to_string(blanks.size()));
        HttpPeer first;
        HttpPeer other;
        const std::string loc = base_url(other) + "f1";
        first.serve({{"HTTP/1.1 302 Found\r\nLocation: " + loc + blanks + "\r\nSet-Cookie: a=b" + blanks +
                      "\r\nContent-Length: 0\r\n\r\n"}});
        other.serve({{ok_reply("end")}});
        Client c;
        c.h.auto_redirect.limit = 1;
        EXPECT_TRUE(xphttp_get(&c.h, (base_url(first) + "a").c_str(), nullptr)) << c.err();
        EXPECT_EQ(c.content(), "end");
        EXPECT_EQ(first.join().size(), 1u);
        auto reqs = other.join();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(xptest::request_lines(reqs[0])[0], "GET /f1 HTTP/1.1");
        ASSERT_NE(c.h.cookies, nullptr);
        EXPECT_STREQ(static_cast<const char*>(xpht_get(c.h.cookies, "a")), "b");
    }
}

TEST(HttpResponse, HeaderBlockIsBounded)
{
    xptest::Watchdog dog;
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 300; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    many += "Content-Length: 0\r\n\r\n";
    Client c;
    xp_bool ok = xp_true;
    one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c, many, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(c.err().find("Response header too large"), std::string::npos) << c.err();
}

TEST(HttpResponse, BodyCapKeepsTheFirstBytes)
{
    xptest::Watchdog dog;
    std::string body;
    for (int i = 0; i < 100; ++i)
        body += static_cast<char>('A' + i % 26);
    for (size_t piece : {size_t(0), size_t(7)}) {
        Client c;
        xphttp_set_response_maxlength(&c.h, 10);
        HttpPeer peer;
        std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n" + body.substr(0, 3) +
                              "\r\n61\r\n" + body.substr(3) + "\r\n0\r\n\r\n";
        peer.serve({{ok_reply(body), piece}, {chunked, piece}, {"HTTP/1.1 200 OK\r\n\r\n" + body, piece}});
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr)) << c.err();
            EXPECT_EQ(c.content(), body.substr(0, 10)) << i;
        }
        peer.join();
        // A new cap holds for the stored body at once.
        xphttp_set_response_maxlength(&c.h, 4);
        EXPECT_EQ(c.content(), body.substr(0, 4));
        xphttp_set_response_maxlength(&c.h, 0);
        HttpPeer again;
        again.serve({{ok_reply(body)}});
        EXPECT_TRUE(xphttp_get(&c.h, base_url(again).c_str(), nullptr));
        EXPECT_EQ(c.content(), body);
        again.join();
    }
}

TEST(HttpResponse, BodyToTheApplicationsStream)
{
    xptest::Watchdog dog;
    std::string big = xptest::pattern(100000);
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", big.size() - 1000);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
                          big.substr(0, big.size() - 1000) + "\r\n3E8\r\n" + big.substr(big.size() - 1000) +
                          "\r\n0\r\n\r\n";
    for (const std::string& reply : {ok_reply(big), chunked, "HTTP/1.1 200 OK\r\n\r\n" + big}) {
        Client c;
        xp_membuf_t* out = xp_create_membuf(64);
        xpi_iostream* os = xpmb_create_iostream(out);
        c.h.os = reinterpret_cast<xpi_ostream*>(os);
        HttpPeer peer;
        peer.serve({{reply}});
        EXPECT_TRUE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr)) << c.err();
        peer.join();
        EXPECT_EQ(std::string(xpmb_data(out), xpmb_size(out)), big);
        EXPECT_EQ(c.h.response.content, nullptr);
        os->destroy(os);
        xp_destroy_membuf(out);
    }
}

// A claimed length is not a reason to reserve memory: the first step is
// bounded and the rest would grow only with bytes that arrive.
TEST(HttpResponse, ClaimedLengthReservesLittle)
{
    xptest::Watchdog dog;
    Client c;
    xp_bool ok = xp_true;
    one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c,
                "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n" + xptest::pattern(50000), &ok);
    EXPECT_FALSE(ok);
    ASSERT_NE(c.h.response.content, nullptr);
    EXPECT_LE(c.h.response.content->bufsz, size_t(1) << 20);
    EXPECT_EQ(xpmb_size(c.h.response.content), 50000u);
}

// A length of 2 GiB or more is read like any other, counted in 64 bits; the
// peer here announces one and stops after a few bytes. Those bytes reach the
// stream, or the buffer, whose first reservation stays small; the failure
// carries both counts exactly. Only a length beyond 63 bits is refused.
TEST(HttpResponse, LengthsOfTwoGiBAndMore)
{
    xptest::Watchdog dog;
    const std::string sent = "0123456789";
    struct Case {
        std::string head;   // the framing header and what precedes the body
        std::string error;  // the exact text
        bool refused;       // refused before any byte of the body is read
    };
    auto length = [](const std::string& n) { return "Content-Length: " + n + "\r\n\r\n"; };
    auto chunk = [](const std::string& n) { return "Transfer-Encoding: chunked\r\n\r\n" + n + "\r\n"; };
    auto short_of = [](const std::string& n) {
        return "Short response : " + n + " bytes are required. 10 bytes are received";
    };
    const std::vector<Case> cases = {
        {length("2147483647"), short_of("2147483647"), false},
        {length("2147483648"), short_of("2147483648"), false},
        {length("2147483649"), short_of("2147483649"), false},
        {length("4294967297"), short_of("4294967297"), false},
        {length("9223372036854775807"), short_of("9223372036854775807"), false},
        {length("9223372036854775808"), "Invalid Content-Length value  <9223372036854775808>", true},
        {length("18446744073709551617"), "Invalid Content-Length value  <18446744073709551617>", true},
        {length("99999999999999999999"), "Invalid Content-Length value  <99999999999999999999>", true},
        {chunk("80000000"), short_of("2147483648"), false},
        {chunk("100000001"), short_of("4294967297"), false},
        {chunk("7fffffffffffffff"), short_of("9223372036854775807"), false},
        {chunk("8000000000000000"), "Invalid chunk size <8000000000000000>", true},
        {chunk("10000000000000000"), "Invalid chunk size <10000000000000000>", true},
    };
    enum Sink { kStream, kBuffer, kCapped };
    for (const auto& tc : cases) {
        for (Sink sink : {kStream, kBuffer, kCapped}) {
            SCOPED_TRACE(tc.head.substr(0, tc.head.size() - 2) + " sink " + std::to_string(sink));
            Client c;
            xp_membuf_t* out = xp_create_membuf(64);
            xpi_iostream* os = xpmb_create_iostream(out);
            if (sink == kStream)
                c.h.os = reinterpret_cast<xpi_ostream*>(os);
            if (sink == kCapped)
                xphttp_set_response_maxlength(&c.h, 4);
            xp_bool ok = xp_true;
            const std::string req = one_request(
                [](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c,
                "HTTP/1.1 200 OK\r\n" + tc.head + sent, &ok);
            EXPECT_EQ(xptest::request_lines(req).at(0), "GET / HTTP/1.1");
            EXPECT_FALSE(ok);
            EXPECT_EQ(c.err(), tc.error);
            const std::string arrived = tc.refused ? "" : sent;
            if (sink == kStream) {
                EXPECT_EQ(std::string(xpmb_data(out), xpmb_size(out)), arrived);
                EXPECT_EQ(c.h.response.content, nullptr);
            } else if (!tc.refused) {
                EXPECT_EQ(c.content(), sink == kCapped ? arrived.substr(0, 4) : arrived);
                if (c.h.response.content) {
                    EXPECT_LE(c.h.response.content->bufsz, size_t(1) << 20);
                }
            }
            os->destroy(os);
            xp_destroy_membuf(out);
        }
    }
}

TEST(HttpResponse, LargeBodiesIntoTheBuffer)
{
    xptest::Watchdog dog;
    const std::string big = xptest::pattern(300000);
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", big.size() - 5);
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
                                big.substr(0, big.size() - 5) + "\r\n5\r\n" + big.substr(big.size() - 5) +
                                "\r\n0\r\n\r\n";
    struct Case {
        std::string reply;
        bool ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        {ok_reply(big), true, ""},
        {chunked, true, ""},
        {"HTTP/1.1 200 OK\r\n\r\n" + big, true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + big, false,
         "Short response : 400000 bytes are required. 300000 bytes are received"},
    };
    for (size_t piece : {size_t(0), size_t(4000)}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.reply.substr(0, 40));
            Client c;
            HttpPeer peer;
            peer.serve({{tc.reply, piece}});
            EXPECT_EQ(xphttp_get(&c.h, base_url(peer).c_str(), nullptr), tc.ok) << c.err();
            peer.join();
            if (tc.ok) {
                EXPECT_TRUE(c.content() == big);
            } else {
                EXPECT_EQ(c.err(), tc.error);
            }
        }
    }
}

// ---- Redirects and cookies ----------------------------------------------

TEST(HttpRedirect, LimitsAndCookies)
{
    xptest::Watchdog dog;
    for (int limit : {1, 2}) {
        SCOPED_TRACE(limit);
        HttpPeer peer;
        const std::string here = base_url(peer);
        peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + here + "second\r\nSet-Cookie: s=1; path=/\r\n"
                     "Content-Length: 0\r\n\r\n"},
                    {"HTTP/1.1 301 Moved\r\nLocation: " + here + "third\r\nSet-Cookie: t=2\r\nContent-Length: 0\r\n\r\n"},
                    {ok_reply("end")}});
        Client c;
        c.h.auto_redirect.limit = static_cast<uint16_t>(limit);
        c.h.auto_set_cookie = xp_true;
        EXPECT_TRUE(xphttp_get(&c.h, (here + "first").c_str(), nullptr)) << c.err();
        EXPECT_EQ(c.h.auto_redirect.current, limit);
        if (limit == 1) {
            EXPECT_STREQ(c.h.response.result.code, "301");
            peer.stop();
        } else {
            EXPECT_STREQ(c.h.response.result.code, "200");
            EXPECT_EQ(c.content(), "end");
        }
        auto reqs = peer.join();
        ASSERT_EQ(reqs.size(), static_cast<size_t>(limit + 1));
        EXPECT_EQ(xptest::request_lines(reqs[1])[0], "GET /second HTTP/1.1");
        EXPECT_EQ(cookie_set(reqs[1]), (std::set<std::string>{"s=1"}));
        if (limit == 2) {
            EXPECT_EQ(cookie_set(reqs[2]), (std::set<std::string>{"s=1", "t=2"}));
        }
        // The final response's cookies are not taken while redirects are on.
        EXPECT_EQ(xpht_contains(c.h.cookies, "t"), limit == 2 ? xp_true : xp_false);
    }
}

TEST(HttpRedirect, RefusedLocations)
{
    xptest::Watchdog dog;
    for (std::string loc : {std::string("/relative"), std::string("http://127.0.0.1:1/a b"),
                            std::string("http://127.0.0.1:1/a\x01z"), std::string("http://ex\x7f.test/")}) {
        SCOPED_TRACE(loc);
        HttpPeer peer;
        peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\n\r\n"}});
        Client c;
        c.h.auto_redirect.limit = 3;
        EXPECT_FALSE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr));
        EXPECT_EQ(c.err(), "Malformed URL <" + loc + ">");
        peer.join();
        EXPECT_EQ(peer.accepted(), 1);
    }
}

// Only an absolute http URL is followed. A relative reference, or a text
// whose scheme is a host name, fails with the Location as it came, and no
// peer is reached: the other one below would answer any request at all.
TEST(HttpRedirect, OnlyAbsoluteHttpLocationsAreFollowed)
{
    xptest::Watchdog dog;
    struct Case {
        std::string location;  // "{p}" stands for the other peer's port
        std::string request;   // the other peer's request line; empty: refused
    };
    const std::vector<Case> cases = {
        {"next/page", ""},
        {"?q", ""},
        {"../a", ""},
        {"#frag", ""},
        {"/x", ""},
        {"localhost:{p}/x", ""},
        {"127.0.0.1:{p}/x", ""},
        {"b.test:{p}/x", ""},
        {"//127.0.0.1:{p}/x", ""},
        {"http:127.0.0.1:{p}/x", ""},
        {"http:/127.0.0.1:{p}/x", ""},
        {"https://127.0.0.1:{p}/x", ""},
        {"ftp://127.0.0.1:{p}/x", ""},
        {"httpx://127.0.0.1:{p}/x", ""},
        // A user name, or a query or escape right after the host, names no
        // host of ours.
        {"http://user@127.0.0.1:{p}/x", ""},
        {"http://localhost?q", ""},
        {"http://local%68ost:{p}/x", ""},
        {"http://127.0.0.1:{p}/x", "GET /x HTTP/1.1"},
        {"HTTP://localhost:{p}", "GET / HTTP/1.1"},
        {"hTtP://127.0.0.1:{p}/x/y?z=1", "GET /x/y?z=1 HTTP/1.1"},
        // The fragment stays with the client.
        {"http://127.0.0.1:{p}/x?q#frag", "GET /x?q HTTP/1.1"},
    };
    for (const auto& tc : cases) {
        HttpPeer first;
        HttpPeer other;
        std::string loc = tc.location;
        if (size_t at = loc.find("{p}"); at != std::string::npos)
            loc.replace(at, 3, std::to_string(other.port()));
        SCOPED_TRACE(loc);
        first.serve({{"HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\n\r\n"}});
        const bool followed = !tc.request.empty();
        if (followed)
            other.serve({{ok_reply("end")}});
        else
            other.serve({{ok_reply("reached")}});
        Client c;
        c.h.auto_redirect.limit = 3;
        const xp_bool ok = xphttp_get(&c.h, (base_url(first) + "a").c_str(), nullptr);
        EXPECT_EQ(first.join().size(), 1u);
        if (followed) {
            EXPECT_TRUE(ok) << c.err();
            EXPECT_EQ(c.content(), "end");
            auto reqs = other.join();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(xptest::request_lines(reqs[0])[0], tc.request);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(c.err(), "Malformed URL <" + loc + ">");
            other.stop();
            EXPECT_EQ(other.accepted(), 0);
        }
    }
}

// A POST's answer is fetched with a GET whatever request_method holds, and
// its body is read; the GET operations follow with their own method.
TEST(HttpRedirect, PostIsFollowedWithGet)
{
    xptest::Watchdog dog;
    static const char kDelete[] = "DELETE";
    struct Case {
        const char* what;
        const char* method;  // request_method during the call
        int op;              // 0: xphttp_post, 1: xphttp_post_v, 2: xphttp_get
        const char* code;    // the redirect's code
        std::string first;   // the first request line
        std::string follow;  // the follow-up's request line
        std::string body;    // what content holds afterwards
    };
    const std::vector<Case> cases = {
        {"POST, HEAD left from earlier", XP_HTTP_HEAD, 0, "302", "POST /a HTTP/1.1", "GET /b HTTP/1.1", "end"},
        {"POST, DELETE", kDelete, 0, "302", "POST /a HTTP/1.1", "GET /b HTTP/1.1", "end"},
        {"POST, 301", XP_HTTP_HEAD, 0, "301", "POST /a HTTP/1.1", "GET /b HTTP/1.1", "end"},
        {"multipart POST, HEAD", XP_HTTP_HEAD, 1, "302", "POST /a HTTP/1.1", "GET /b HTTP/1.1", "end"},
        {"multipart POST, DELETE", kDelete, 1, "302", "POST /a HTTP/1.1", "GET /b HTTP/1.1", "end"},
        {"GET operation, DELETE", kDelete, 2, "302", "DELETE /a HTTP/1.1", "DELETE /b HTTP/1.1", "end"},
        {"GET operation, HEAD", XP_HTTP_HEAD, 2, "302", "HEAD /a HTTP/1.1", "HEAD /b HTTP/1.1", "earlier"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        HttpPeer peer;
        const std::string here = base_url(peer);
        peer.serve({{std::string("HTTP/1.1 ") + tc.code + " Moved\r\nLocation: " + here +
                     "b\r\nContent-Length: 0\r\n\r\n"},
                    {ok_reply("end")}});
        Client c;
        c.h.auto_redirect.limit = 1;
        c.h.request_method = tc.method;
        xpmb_add_str(c.h.response.content = xp_create_membuf(16), "earlier");
        xprp_add(&c.h.rp, c.h.response.content, [](void* p) { xp_destroy_membuf(static_cast<xp_membuf_t*>(p)); });
        const std::string url = here + "a";
        xp_bool ok = xp_false;
        if (tc.op == 0)
            ok = xphttp_post(&c.h, url.c_str(), "k=v", 3);
        else if (tc.op == 1)
            ok = xphttp_post_v(&c.h, url.c_str(), "k", "v", 1, (char*)nullptr, (char*)nullptr, (char*)nullptr);
        else
            ok = xphttp_get(&c.h, url.c_str(), nullptr);
        EXPECT_TRUE(ok) << c.err();
        EXPECT_STREQ(c.h.response.result.code, "200");
        EXPECT_EQ(c.content(), tc.body);
        EXPECT_EQ(c.h.request_method, tc.method);
        auto reqs = peer.join();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(xptest::request_lines(reqs[0])[0], tc.first);
        // Nothing of the POST goes with the follow-up.
        EXPECT_EQ(reqs[1], tc.follow + "\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                               "\r\nConnection: close\r\n" + kUA + "\r\n\r\n");
    }
}

// Credentials go only to the host and port the application named: a redirect
// elsewhere (another port, or the same port under another host name) leaves
// out the caller's Authorization and Cookie headers and the cookie table's
// line; back at the first host they go out again, and the tables never
// change.
TEST(HttpRedirect, CredentialsStayWithTheFirstHost)
{
    xptest::Watchdog dog;
    HttpPeer first;
    HttpPeer other;
    const std::string here = base_url(first);
    const std::string by_name = "http://localhost:" + std::to_string(first.port()) + "/";
    auto moved = [](const std::string& to) {
        return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
    };
    // 127.0.0.1/a -> localhost/b (same port) -> other port /c -> 127.0.0.1/d.
    first.serve({{moved(by_name + "b")}, {moved(base_url(other) + "c")}, {ok_reply("end")}});
    other.serve({{moved(here + "d")}});
    Client c;
    c.h.auto_redirect.limit = 5;
    xphttp_add_header(&c.h, "Authorization", "Basic dTpw");
    xphttp_add_header(&c.h, "cookie", "raw=1");
    xphttp_add_header(&c.h, "X-Keep", "1");
    xphttp_add_cookie(&c.h, "sid", "7");
    EXPECT_TRUE(xphttp_get(&c.h, (here + "a").c_str(), nullptr)) << c.err();
    EXPECT_EQ(c.content(), "end");
    auto at_first = first.join();
    auto at_other = other.join();
    ASSERT_EQ(at_first.size(), 3u);
    ASSERT_EQ(at_other.size(), 1u);
    const std::set<std::string> all = {"Authorization: Basic dTpw", "cookie: raw=1", "Cookie: sid=7", "X-Keep: 1"};
    const std::set<std::string> bare = {"X-Keep: 1"};
    EXPECT_EQ(xptest::request_lines(at_first[0])[0], "GET /a HTTP/1.1");
    EXPECT_EQ(header_lines(at_first[0]), all);
    EXPECT_EQ(xptest::request_lines(at_first[1])[0], "GET /b HTTP/1.1");
    EXPECT_EQ(header_lines(at_first[1]), bare);
    EXPECT_EQ(header_lines(at_other[0]), bare);
    EXPECT_EQ(xptest::request_lines(at_first[2])[0], "GET /d HTTP/1.1");
    EXPECT_EQ(header_lines(at_first[2]), all);
    EXPECT_EQ(xpht_count(c.h.headers), 3);
    EXPECT_EQ(xpht_count(c.h.cookies), 1);

    // The application's own request to the other host carries everything.
    std::string r = one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c);
    EXPECT_EQ(header_lines(r), all);
}

// A followed redirect writes the application's cookie table only when it came
// from the host and port the application named: another host can neither
// set, replace nor delete them, and nothing of its reaches the first host.
TEST(HttpRedirect, OnlyTheFirstHostWritesTheCookies)
{
    xptest::Watchdog dog;
    struct Case {
        const char* what;
        bool same_port;  // the other host is the first peer under another name
        std::string sets;
    };
    const std::string evil = "Set-Cookie: sid=evil\r\nSet-Cookie: planted=fromB\r\n";
    const std::vector<Case> cases = {
        {"another port sets", false, evil},
        {"another port deletes", false, "Set-Cookie: sid\r\n"},
        {"another name on the same port sets", true, evil},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        HttpPeer first;
        HttpPeer other;
        const std::string here = base_url(first);
        const std::string elsewhere =
            tc.same_port ? "http://localhost:" + std::to_string(first.port()) + "/" : base_url(other);
        const std::string from_first = "HTTP/1.1 302 Found\r\nLocation: " + elsewhere +
                                       "b\r\nSet-Cookie: fromA=1\r\nContent-Length: 0\r\n\r\n";
        const std::string from_other =
            "HTTP/1.1 302 Found\r\nLocation: " + here + "c\r\n" + tc.sets + "Content-Length: 0\r\n\r\n";
        if (tc.same_port) {
            first.serve({{from_first}, {from_other}, {ok_reply("end")}});
        } else {
            first.serve({{from_first}, {ok_reply("end")}});
            other.serve({{from_other}});
        }
        Client c;
        c.h.auto_redirect.limit = 5;
        xphttp_add_header(&c.h, "Authorization", "Basic dTpw");
        xphttp_add_cookie(&c.h, "sid", "mine");
        EXPECT_TRUE(xphttp_get(&c.h, (here + "a").c_str(), nullptr)) << c.err();
        EXPECT_EQ(c.content(), "end");
        auto at_first = first.join();
        other.join();
        ASSERT_FALSE(at_first.empty());
        const std::string& back = at_first.back();
        EXPECT_EQ(xptest::request_lines(back)[0], "GET /c HTTP/1.1");
        const std::set<std::string> own = {"sid=mine", "fromA=1"};
        EXPECT_EQ(cookie_set(back), own);
        EXPECT_EQ(header_lines(back).count("Authorization: Basic dTpw"), 1u);
        ASSERT_NE(c.h.cookies, nullptr);
        EXPECT_STREQ(static_cast<const char*>(xpht_get(c.h.cookies, "sid")), "mine");
        EXPECT_EQ(xpht_count(c.h.cookies), 2);

        // Nor does the table carry the other host's cookies into later calls.
        std::string later =
            one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c);
        EXPECT_EQ(cookie_set(later), own);
    }
}

// A followed redirect's body is read by its own framing and given to nobody:
// the stream, or the content buffer, holds the final response's body only,
// and a final response without a body leaves the buffer empty.
TEST(HttpRedirect, OnlyTheFinalBodyReachesTheApplication)
{
    xptest::Watchdog dog;
    auto moved_by_length = [](const std::string& to, const std::string& body) {
        return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    auto moved_chunked = [](const std::string& to, const std::string& body) {
        char size_line[16];
        snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
        return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + body +
               "\r\n0\r\nX-Trailer: t\r\n\r\n";
    };
    auto moved_to_eof = [](const std::string& to, const std::string& body) {
        return "HTTP/1.0 302 Found\r\nLocation: " + to + "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        bool stream;
        int limit;
        bool other_to_eof;    // the second redirect's body runs to the end of the stream
        std::string final;    // the first host's last reply
        std::string code;
        std::string body;     // what the stream or the buffer holds
    };
    const std::vector<Case> cases = {
        {"to the stream", true, 5, false, ok_reply("end"), "200", "end"},
        {"to the stream, body up to the close", true, 5, true, ok_reply("end"), "200", "end"},
        {"into the buffer", false, 5, false, ok_reply("end"), "200", "end"},
        {"final 204", false, 5, false, "HTTP/1.1 204 No Content\r\n\r\n", "204", ""},
        {"final 304", false, 5, false, "HTTP/1.1 304 Not Modified\r\n\r\n", "304", ""},
        {"final 204, to the stream", true, 5, false, "HTTP/1.1 204 No Content\r\n\r\n", "204", ""},
        // The redirect that is not followed is the final response, body and all.
        {"limit reached", true, 1, false, "", "302", "MOVED2"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        HttpPeer first;
        HttpPeer other;
        const std::string here = base_url(first);
        std::vector<HttpPeer::Reply> at_first = {{moved_by_length(base_url(other) + "b", "MOVED1")}};
        if (tc.limit > 1)
            at_first.push_back({tc.final});
        first.serve(at_first);
        other.serve({{tc.other_to_eof ? moved_to_eof(here + "c", "MOVED2") : moved_chunked(here + "c", "MOVED2")}});
        Client c;
        c.h.auto_redirect.limit = static_cast<uint16_t>(tc.limit);
        // An earlier body must not show through either.
        xpmb_add_str(c.h.response.content = xp_create_membuf(16), "earlier");
        xprp_add(&c.h.rp, c.h.response.content, [](void* p) { xp_destroy_membuf(static_cast<xp_membuf_t*>(p)); });
        xp_membuf_t* out = xp_create_membuf(64);
        xpi_iostream* os = xpmb_create_iostream(out);
        if (tc.stream)
            c.h.os = reinterpret_cast<xpi_ostream*>(os);
        EXPECT_TRUE(xphttp_get(&c.h, (here + "a").c_str(), nullptr)) << c.err();
        EXPECT_EQ(c.h.response.result.code, tc.code);
        if (tc.stream) {
            EXPECT_EQ(std::string(xpmb_data(out), xpmb_size(out)), tc.body);
            EXPECT_EQ(c.content(), "earlier");
        } else {
            EXPECT_EQ(c.content(), tc.body);
        }
        EXPECT_EQ(other.join().size(), 1u);
        EXPECT_EQ(first.join().size(), tc.limit > 1 ? 2u : 1u);
        os->destroy(os);
        xp_destroy_membuf(out);
    }
}

TEST(HttpCookies, SetCookieForms)
{
    xptest::Watchdog dog;
    Client c;
    xphttp_add_cookie(&c.h, "gone", "x");
    c.h.auto_set_cookie = xp_true;
    one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c,
                "HTTP/1.1 200 OK\r\nSet-Cookie: a=b; path=/\r\nSet-Cookie: e=; path=/\r\n"
                "set-cookie: a%20b=c+d\r\nSet-Cookie: gone; secure\r\nSet-Cookie: bad%0D%0Aname=v\r\n"
                "Set-Cookie: =nameless\r\n"
                "Set-Cookie: d=first\r\nSet-Cookie: d=second\r\nContent-Length: 0\r\n\r\n");
    auto get = [&](const char* n) {
        const char* v = static_cast<const char*>(xpht_get(c.h.cookies, n));
        return v ? std::string(v) : std::string("<absent>");
    };
    EXPECT_EQ(get("a"), "b");
    EXPECT_EQ(get("e"), "");
    EXPECT_EQ(get("a b"), "c d");
    EXPECT_EQ(get("gone"), "<absent>");
    EXPECT_EQ(get("bad\r\nname"), "<absent>");
    EXPECT_EQ(get(""), "<absent>");
    EXPECT_EQ(get("d"), "first");
    EXPECT_EQ(xpht_count(c.h.cookies), 4);
}

// Blanks around a cookie's name or value are not part of them; blanks sent
// encoded are. The cookie goes back as the server named it.
TEST(HttpCookies, BlanksAroundNameAndValueAreNotKept)
{
    xptest::Watchdog dog;
    Client c;
    xphttp_add_cookie(&c.h, "gone", "x");
    c.h.auto_set_cookie = xp_true;
    one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c,
                "HTTP/1.1 200 OK\r\nSet-Cookie: a = b ; path=/\r\nSet-Cookie: \tc\t=\td e\t;x\r\n"
                "Set-Cookie: f=%20g%20 \r\nSet-Cookie: h = \r\nSet-Cookie: gone ; secure\r\n"
                "Content-Length: 0\r\n\r\n");
    ASSERT_NE(c.h.cookies, nullptr);
    std::map<std::string, std::string> got;
    xp_hashenum_t e;
    xp_init_hashenum(&e, c.h.cookies);
    while (xphe_next(&e))
        got[static_cast<const char*>(xphe_key(&e))] = static_cast<const char*>(xphe_data(&e));
    const std::map<std::string, std::string> want = {{"a", "b"}, {"c", "d e"}, {"f", " g "}, {"h", ""}};
    EXPECT_EQ(got, want);
    std::string r = one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c);
    EXPECT_EQ(cookie_set(r), (std::set<std::string>{"a=b", "c=d+e", "f=+g+", "h="}));
}

// Taking a response's cookies over, by either way the client has, leaves its
// Set-Cookie headers as the server sent them (less the blanks around them),
// and the next request carries exactly the cookie taken. The ways: every
// response's with auto_set_cookie and no redirects; a followed redirect's,
// seen on the follow-up; and a redirect whose Location is refused after its
// cookies were taken, which stays the last response for the application to
// read.
TEST(HttpCookies, TakingCookiesLeavesTheHeadersAsReceived)
{
    xptest::Watchdog dog;
    struct Case {
        std::vector<std::string> sent;  // Set-Cookie values as written, in order
        const char* preset;             // a cookie "name=old" in the table first, or null
        std::string read;               // xphttp_response_header(h, "Set-Cookie")
        std::string cookie;             // the next request's Cookie line, "" for none
    };
    const std::vector<Case> cases = {
        {{"a = b ; path=/"}, nullptr, "a = b ; path=/", "Cookie: a=b"},
        {{"a=b"}, nullptr, "a=b", "Cookie: a=b"},
        {{" \tsid=x=y; HttpOnly \t"}, nullptr, "sid=x=y; HttpOnly", "Cookie: sid=x%3Dy"},
        {{"a%20b=c+d; Path=/"}, nullptr, "a%20b=c+d; Path=/", "Cookie: a+b=c+d"},
        {{"e=; path=/"}, nullptr, "e=; path=/", "Cookie: e="},
        {{"\tc\t=\td e\t;x"}, nullptr, "c\t=\td e\t;x", "Cookie: c=d+e"},
        {{"gone ; secure"}, "gone", "gone ; secure", ""},
        {{"gone"}, "gone", "gone", ""},
        {{"d=first; path=/", "d=second; path=/"}, nullptr, "d=second; path=/", "Cookie: d=first"},
        {{"bad%0D%0Aname=v; path=/"}, nullptr, "bad%0D%0Aname=v; path=/", ""},
    };
    enum Way { kEveryResponse, kFollowedRedirect, kRedirectRefusedAfter };
    auto cookie_lines = [](const std::string& req) {
        std::vector<std::string> v;
        for (auto& l : xptest::request_lines(req))
            if (l.rfind("Cookie:", 0) == 0)
                v.push_back(l);
        return v;
    };
    for (Way way : {kEveryResponse, kFollowedRedirect, kRedirectRefusedAfter}) {
        for (const Case& k : cases) {
            SCOPED_TRACE("way " + std::to_string(way) + ", " + k.sent.back());
            HttpPeer peer;
            const std::string here = base_url(peer);
            std::string set;
            for (auto& v : k.sent)
                set += "Set-Cookie: " + v + "\r\n";
            const std::string refused = "http://u@127.0.0.1:1/x";
            Client c;
            if (k.preset)
                xphttp_add_cookie(&c.h, k.preset, "old");
            xp_bool ok = xp_false;
            if (way == kEveryResponse) {
                c.h.auto_set_cookie = xp_true;
                peer.serve({{"HTTP/1.1 200 OK\r\n" + set + "Content-Length: 2\r\n\r\nok"}, {ok_reply("end")}});
                ok = xphttp_get(&c.h, here.c_str(), nullptr);
                EXPECT_TRUE(ok) << c.err();
            } else if (way == kFollowedRedirect) {
                c.h.auto_redirect.limit = 1;
                peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + here + "next\r\n" + set +
                             "Content-Length: 0\r\n\r\n"},
                            {ok_reply("end")}});
                ok = xphttp_get(&c.h, here.c_str(), nullptr);
                EXPECT_TRUE(ok) << c.err();
                EXPECT_EQ(c.content(), "end");
            } else {
                c.h.auto_redirect.limit = 2;
                peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + refused + "\r\n" + set +
                             "Content-Length: 0\r\n\r\n"},
                            {ok_reply("end")}});
                ok = xphttp_get(&c.h, here.c_str(), nullptr);
                EXPECT_FALSE(ok);
                EXPECT_EQ(c.err(), "Malformed URL <" + refused + ">");
                EXPECT_STREQ(c.h.response.result.code, "302");
                EXPECT_STREQ(xphttp_response_location(&c.h), refused.c_str());
            }
            if (way != kFollowedRedirect) {
                const char* read = xphttp_response_header(&c.h, "Set-Cookie");
                ASSERT_NE(read, nullptr);
                EXPECT_EQ(std::string(read), k.read);
                // Every one of them, not only the one a lookup finds.
                std::vector<std::string> all;
                xp_hashkeyenum_t it;
                void* v = nullptr;
                for (bool more = xpht_get_first(c.h.response.headers, "set-cookie", &it, &v); more;
                     more = xpht_get_next(c.h.response.headers, &it, &v))
                    all.insert(all.begin(), static_cast<const char*>(v));
                std::vector<std::string> want;
                for (auto& s : k.sent) {
                    const size_t b = s.find_first_not_of(" \t");
                    want.push_back(s.substr(b, s.find_last_not_of(" \t") + 1 - b));
                }
                EXPECT_EQ(all, want);
                // The request after it carries the cookie taken.
                EXPECT_TRUE(xphttp_get(&c.h, (here + "again").c_str(), nullptr)) << c.err();
            }
            auto reqs = peer.join();
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(xptest::request_lines(reqs[1])[0],
                      way == kFollowedRedirect ? "GET /next HTTP/1.1" : "GET /again HTTP/1.1");
            EXPECT_EQ(cookie_lines(reqs[1]),
                      k.cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.cookie});
        }
    }
}

// ---- Refused texts ---------------------------------------------------------

TEST(HttpRequest, LineBreakingTextsAreRefusedBeforeConnecting)
{
    xptest::Watchdog dog;
    struct Case {
        const char* what;
        std::function<xp_bool(Client&, const std::string&)> call;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"header value", [](Client& c, const std::string& u) {
             xphttp_add_header(&c.h, "X", "1\r\nInjected: yes");
             return xphttp_get(&c.h, u.c_str(), nullptr);
         }, "Invalid header <X>"},
        {"header name", [](Client& c, const std::string& u) {
             xphttp_add_header(&c.h, "X\nY", "1");
             return xphttp_get(&c.h, u.c_str(), nullptr);
         }, "Invalid header"},
        {"cookie name", [](Client& c, const std::string& u) {
             xphttp_add_cookie(&c.h, "a\r\nb", "1");
             return xphttp_get(&c.h, u.c_str(), nullptr);
         }, "Invalid cookie name"},
        {"empty header name", [](Client& c, const std::string& u) {
             xphttp_add_header(&c.h, "", "1");
             return xphttp_get(&c.h, u.c_str(), nullptr);
         }, "Invalid header <>"},
        {"empty cookie name", [](Client& c, const std::string& u) {
             xphttp_add_cookie(&c.h, "", "1");
             return xphttp_get(&c.h, u.c_str(), nullptr);
         }, "Invalid cookie name <>"},
        {"method", [](Client& c, const std::string& u) {
             c.h.request_method = "GET / HTTP/1.1\r\nX: y\r\n";
             return xphttp_get(&c.h, u.c_str(), nullptr);
         }, "Invalid request method"},
        {"target with space", [](Client& c, const std::string& u) {
             return xphttp_get(&c.h, (u + "a b").c_str(), nullptr);
         }, "Malformed URL"},
        {"target with LF", [](Client& c, const std::string& u) {
             return xphttp_post(&c.h, (u + "a\nHost: evil").c_str(), "", 0);
         }, "Malformed URL"},
        {"parsed URL with a control byte", [](Client& c, const std::string& u) {
             char host[] = "127.0.0.1";
             char target[] = "x\ty";
             xp_http_url_t url{host, std::stoi(u.substr(17)), target};
             return xphttp_get_url(&c.h, &url, nullptr);
         }, "Malformed URL"},
        {"multipart name", [](Client& c, const std::string& u) {
             return xphttp_post_v(&c.h, u.c_str(), "a\r\nb", "d", -1, (char*)nullptr, (char*)nullptr, (char*)nullptr);
         }, "Invalid multipart part"},
        {"multipart file name", [](Client& c, const std::string& u) {
             return xphttp_post_v(&c.h, u.c_str(), "a", "d", -1, "f\n.txt", (char*)nullptr, (char*)nullptr);
         }, "Invalid multipart part"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Client c;
        // A request sent by mistake meets a peer that never answers: it then
        // fails with the time-out's text instead of hanging.
        xphttp_set_timeout(&c.h, 5000);
        HttpPeer peer;
        EXPECT_FALSE(tc.call(c, base_url(peer)));
        EXPECT_NE(c.err().find(tc.error), std::string::npos) << c.err();
        EXPECT_EQ(peer.accepted(), 0);
    }
    // A user agent with a line break, and the request works again once the
    // offending header is gone.
    Client ua("x\r\nEvil: 1");
    HttpPeer peer;
    EXPECT_FALSE(xphttp_get(&ua.h, base_url(peer).c_str(), nullptr));
    EXPECT_NE(ua.err().find("Invalid User-Agent"), std::string::npos);
    Client c;
    xphttp_add_header(&c.h, "X", "a\rb");
    EXPECT_FALSE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr));
    xphttp_del_header(&c.h, "X");
    std::string r = one_request([](Client& cl, const std::string& u) { return xphttp_get(&cl.h, u.c_str(), nullptr); }, c);
    EXPECT_TRUE(header_lines(r).empty());
}

TEST(HttpRequest, MalformedUrlTextOpensNothing)
{
    const char* text = "127.0.0.1:8x/a";
    std::string before = text;
    Client c;
    EXPECT_FALSE(xphttp_get(&c.h, text, nullptr));
    EXPECT_EQ(c.err(), "Malformed URL <127.0.0.1:8x/a>");
    EXPECT_EQ(before, text);
}

// A port beyond 16 bits, either way, is the peer's own port once cut to 16
// bits at connect. As a URL text, a parsed URL or a redirect's Location it is
// refused, and the peer, ready to answer, is never reached.
TEST(HttpRequest, PortsBeyondSixteenBitsReachNothing)
{
    xptest::Watchdog dog;
    for (long long offset : {65536LL, -65536LL, 65536LL * 30000}) {
        {
            HttpPeer peer;
            peer.serve({{ok_reply("reached")}, {ok_reply("reached")}});
            const std::string url = "http://127.0.0.1:" + std::to_string(peer.port() + offset) + "/x";
            SCOPED_TRACE(url);
            Client c;
            EXPECT_FALSE(xphttp_get(&c.h, url.c_str(), nullptr));
            EXPECT_EQ(c.err(), "Malformed URL <" + url + ">");
            EXPECT_FALSE(xphttp_post(&c.h, url.c_str(), "a=1", 3));
            EXPECT_EQ(c.err(), "Malformed URL <" + url + ">");
            peer.stop();
            EXPECT_EQ(peer.accepted(), 0);
        }
        {
            HttpPeer peer;
            peer.serve({{ok_reply("reached")}});
            const int port = static_cast<int>(peer.port() + offset);
            SCOPED_TRACE(port);
            char host[] = "127.0.0.1";
            char target[] = "x";
            xp_http_url_t url{host, port, target};
            Client c;
            EXPECT_FALSE(xphttp_get_url(&c.h, &url, nullptr));
            EXPECT_EQ(c.err(), "Malformed URL <127.0.0.1:" + std::to_string(port) + "/x> : port out of range");
            peer.stop();
            EXPECT_EQ(peer.accepted(), 0);
        }
        {
            HttpPeer peer;
            const std::string loc = "http://127.0.0.1:" + std::to_string(peer.port() + offset) + "/next";
            SCOPED_TRACE(loc);
            peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\n\r\n"},
                        {ok_reply("reached")}});
            Client c;
            c.h.auto_redirect.limit = 3;
            EXPECT_FALSE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr));
            EXPECT_EQ(c.err(), "Malformed URL <" + loc + ">");
            peer.stop();
            EXPECT_EQ(peer.accepted(), 1);
        }
    }
}

// The proxy's port comes from no URL, so no URL check sees it: the connect
// refuses one beyond 16 bits, either way, and the proxy, ready to answer on
// the port it would be cut to, receives nothing.
TEST(HttpRequest, ProxyPortsBeyondSixteenBitsReachNothing)
{
    xptest::Watchdog dog;
    const std::string refused =
        "xp_connect_tcp() fail : IOERROR_RESOLVE <" + std::to_string(EINVAL) + "=" + strerror(EINVAL) + ">";
    for (long long offset : {65536LL, -65536LL, 65536LL * 30000}) {
        HttpPeer proxy;
        proxy.serve({{ok_reply("reached")}, {ok_reply("reached")}});
        const int port = static_cast<int>(proxy.port() + offset);
        SCOPED_TRACE(port);
        Client c;
        xphttp_set_timeout(&c.h, 5000);
        xphttp_set_proxy(&c.h, "127.0.0.1", port);
        EXPECT_FALSE(xphttp_get(&c.h, "http://example.test/x", nullptr));
        EXPECT_EQ(c.err(), refused);
        EXPECT_FALSE(xphttp_post(&c.h, "http://example.test/x", "a=1", 3));
        EXPECT_EQ(c.err(), refused);
        EXPECT_EQ(c.content(), "");
        EXPECT_TRUE(proxy.drain().empty());
        EXPECT_EQ(proxy.accepted(), 0);
    }
}

// ---- Failures, time-outs, descriptors --------------------------------------

TEST(HttpFailures, SilentPeerTimesOut)
{
    xptest::Watchdog dog;
    HttpPeer peer;
    peer.serve({{"", 0, true}});
    Client c;
    xphttp_set_timeout(&c.h, 300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_NE(c.err().find("IOERROR_READTIMEOUT"), std::string::npos) << c.err();
    peer.stop();
}

// A failure's text shows errno only as the failing call left it: a timeout
// sets none, so whatever an earlier call left there must not show through.
// One stall is met by the line reader, one by a read straight into the body.
TEST(HttpFailures, TimeoutTextsCarryNoStaleErrno)
{
    xptest::Watchdog dog;
    for (const std::string& reply : {std::string("HTTP/1.1 200 OK\r\n"),
                                     "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + xptest::pattern(20000)}) {
        SCOPED_TRACE(reply.substr(0, 40));
        HttpPeer peer;
        HttpPeer::Reply stall{reply};
        stall.hold = true;
        peer.serve({stall});
        Client c;
        xphttp_set_timeout(&c.h, 500);  // the time-out is what ends the call
        errno = EACCES;
        EXPECT_FALSE(xphttp_get(&c.h, base_url(peer).c_str(), nullptr));
        EXPECT_NE(c.err().find("IOERROR_READTIMEOUT:errno=0<"), std::string::npos) << c.err();
        peer.stop();
    }
}

#if !defined(_WIN32)
// With the signal-safe mode on, signals that keep coming must not stretch a
// wait: the time-out holds from the start of the wait. A wait that started
// afresh at each signal would never end while they come, so the storm stops
// at a limit and such a wait shows up as late rather than hanging.
TEST(HttpFailures, TimeoutHoldsUnderSignalStorm)
{
    xptest::Watchdog dog(xptest::kLongLimit);
    xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, xp_true);
    for (int period : {100, 400, 900}) {
        SCOPED_TRACE(period);
        HttpPeer peer;
        peer.serve({{"", 0, true}});
        Client c;
        xphttp_set_timeout(&c.h, 2000);
        const std::string url = base_url(peer);
        std::optional<xptest::SignalStorm> storm;
        storm.emplace(std::chrono::milliseconds(period));
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
        std::thread ender([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::seconds(8), [&] { return returned; });
            storm.reset();
        });
        const auto t0 = std::chrono::steady_clock::now();
        const xp_bool ok = xphttp_get(&c.h, url.c_str(), nullptr);
        const auto took = std::chrono::steady_clock::now() - t0;
        {
            std::lock_guard<std::mutex> lock(m);
            returned = true;
        }
        cv.notify_all();
        ender.join();
        EXPECT_FALSE(ok);
        EXPECT_NE(c.err().find("IOERROR_READTIMEOUT"), std::string::npos) << c.err();
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::milliseconds(2000 + 3000));
        peer.stop();
    }
}
#endif

// ---- Memory running out ------------------------------------------------------

#if defined(XP_FAILMALLOC)
std::string chunked_reply(const std::string& body, size_t chunk)
{
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += chunk) {
        const size_t n = std::min(chunk, body.size() - i);
        char size_line[32];
        snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        r += size_line + body.substr(i, n) + "\r\n";
    }
    return r + "0\r\n\r\n";
}
#endif

// When the body's buffer cannot grow past a size, as under an address-space
// limit, the request fails; only the cap may keep a body short.
TEST(HttpMemory, BodyThatCannotGrowFailsTheRequest)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the test's own allocator is not in use in this build";
#else
    xptest::Watchdog dog;
    const std::string big = xptest::pattern(3u << 20);
    struct Case {
        const char* what;
        std::string reply;
        int cap;
    };
    const std::vector<Case> cases = {
        {"chunks under 16 KiB", chunked_reply(big, 4000), 0},
        {"announced length", ok_reply(big), 0},
        {"up to the end of the stream", "HTTP/1.1 200 OK\r\n\r\n" + big, 0},
        {"chunks, capped", chunked_reply(big, 4000), 100000},
        {"announced length, capped", ok_reply(big), 100000},
        {"up to the end of the stream, capped", "HTTP/1.1 200 OK\r\n\r\n" + big, 100000},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Client c;
        xphttp_set_response_maxlength(&c.h, tc.cap);
        HttpPeer peer;
        peer.serve({{tc.reply}});
        const std::string url = base_url(peer);
        xp_bool ok;
        {
            Refusals refusals(1u << 20, 0, true);
            ok = xphttp_get(&c.h, url.c_str(), nullptr);
        }
        peer.join();
        if (tc.cap) {
            EXPECT_TRUE(ok) << c.err();
            EXPECT_TRUE(c.content() == big.substr(0, static_cast<size_t>(tc.cap)));
        } else {
            EXPECT_FALSE(ok) << "kept " << c.content().size() << " bytes";
            EXPECT_NE(c.err().find("out of memory"), std::string::npos) << c.err();
        }
    }
#endif
}

#if defined(XP_FAILMALLOC)
enum ChildVerdict { kChildGood = 0, kChildBad = 1, kChildNothingRefused = 3 };

// The client's own texts for a refused allocation: "out of memory", alone or
// after what it was for. The system's name lookup allocates too, and its
// refusal is a failed lookup.
bool refusal_text(const std::string& err)
{
    static const std::regex own("(?:[A-Za-z -]+ : )?out of memory|xp_connect_tcp\\(\\) fail : IOERROR_RESOLVE .*");
    return std::regex_match(err, own);
}

// The header lines of a scripted reply's head, name to value as the client
// stores them (the value after the spaces that follow the colon).
std::map<std::string, std::string> reply_headers(const std::string& reply)
{
    std::map<std::string, std::string> headers;
    const size_t head_end = reply.find("\r\n\r\n");
    size_t pos = reply.find("\r\n") + 2;
    while (pos < head_end) {
        const size_t e = reply.find("\r\n", pos);
        const std::string line = reply.substr(pos, e - pos);
        const size_t colon = line.find(':');
        headers[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
        pos = e + 2;
    }
    return headers;
}

// The request every refused-allocation run makes, on a client of its own,
// so that its first response also creates the response header table.
xp_bool refusable_request(Client& c, const std::string& url)
{
    return xphttp_get_v(&c.h, url.c_str(), "p", "q r", (char*)nullptr);
}

void prepare_refusable(Client& c)
{
    xphttp_add_header(&c.h, "X-A", "1");
    xphttp_add_cookie(&c.h, "s", "v w");
}

// The request sent to a peer on another port: only its Host line differs.
std::string on_port(std::string request, int from, int to)
{
    const std::string host = "\r\nHost: 127.0.0.1:";
    const size_t at = request.find(host + std::to_string(from) + "\r\n");
    if (at != std::string::npos)
        request.replace(at + host.size(), std::to_string(from).size(), std::to_string(to));
    return request;
}

// How a child process ended, with what it wrote to standard error.
struct ChildEnd {
    int status = 0;
    std::string text;
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs verdict in a child process, whose exit code it gives; an exception
// that escapes it is a bad verdict.
ChildEnd in_child(const std::function<int()>& verdict)
{
    ChildEnd end;
    char log[] = "/tmp/xp_http_child_XXXXXX";
    const int logfd = mkstemp(log);
    if (logfd < 0) {
        end.status = -1;
        end.text = "mkstemp failed";
        return end;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(logfd, 2);
        int code = kChildBad;
        {
            // A child that hangs ends by an abort, and its text, read below,
            // names the test; the parent goes on with the next child.
            xptest::Watchdog dog("a child process");
            try {
                code = verdict();
            } catch (const std::exception& e) {
                fprintf(stderr, "exception escaped: %s\n", e.what());
            }
        }
        _exit(code);
    }
    close(logfd);
    if (pid < 0 || waitpid(pid, &end.status, 0) != pid)
        end.status = -1;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    end.text = text.str();
    unlink(log);
    return end;
}

// One request in a child process with its pass-th allocation refused, or
// with it and every later one refused; the verdict as exit code, a reason on
// standard error. The peer must have received the request as it is without
// refusals (sent, made to sent_port), or nothing. A request that fails anyway
// may fail with its own text, error.
int refused_request(const std::string& reply, size_t piece, bool should_succeed, const std::string& error,
                    int spare, const std::string& body, const std::string& sent_there, int sent_port, unsigned long pass,
                    bool persistent)
{
    HttpPeer peer;
    peer.serve({{reply, piece}});
    const std::string sent = on_port(sent_there, sent_port, peer.port());
    const std::string url = base_url(peer) + "x?";
    Client c;
    prepare_refusable(c);
    // Placeholders (nothing to release) bring the pool to spare free entries.
    while (spare >= 0 && c.h.rp.bufsize - c.h.rp.cnt != spare)
        xprp_add(&c.h.rp, nullptr, __xp_free);
    xp_bool ok;
    bool refused;
    {
        Refusals refusals(0, pass, persistent);
        ok = refusable_request(c, url);
        refused = refusals.refused();
    }
    peer.stop();
    const auto reqs = peer.join();
    if (!reqs.empty() && !reqs[0].empty() && reqs[0] != sent) {
        fprintf(stderr, "sent another request:\n%s\n", reqs[0].c_str());
        return kChildBad;
    }
    if (ok && !should_succeed) {
        fprintf(stderr, "succeeded\n");
        return kChildBad;
    }
    if (ok && (reqs.empty() || reqs[0] != sent)) {
        fprintf(stderr, "succeeded without sending the request\n");
        return kChildBad;
    }
    if (ok && c.content() != body) {
        fprintf(stderr, "succeeded with %zu of %zu bytes\n", c.content().size(), body.size());
        return kChildBad;
    }
    if (ok) {
        for (const auto& [name, value] : reply_headers(reply)) {
            const char* got = xphttp_response_header(&c.h, name.c_str());
            if (!got || value != got) {
                fprintf(stderr, "succeeded with %s <%s> instead of <%s>\n", name.c_str(), got ? got : "(none)",
                        value.c_str());
                return kChildBad;
            }
        }
    }
    // Every other failure of this request is running out of memory, and the
    // call can say so: an abort, or any other text, is a fault.
    if (!ok && !c.err().empty() && !should_succeed && c.err() == error)
        return refused ? kChildGood : kChildNothingRefused;
    if (!ok && !refusal_text(c.err())) {
        fprintf(stderr, "failed with <%s>\n", c.h.lasterrmsg ? c.h.lasterrmsg : "(null)");
        return kChildBad;
    }
    if (!ok && !refused && should_succeed) {
        fprintf(stderr, "failed with nothing refused: %s\n", c.h.lasterrmsg);
        return kChildBad;
    }
    return refused ? kChildGood : kChildNothingRefused;
}
#endif

// Each allocation a request makes, refused in turn (one per run, in a child
// process), once or from then on: the call succeeds with the whole body and
// every header, or fails with its out-of-memory text. Never an abort, a
// shorter body, a lost header, an exception, another request on the wire or
// a failure without a text.
TEST(HttpMemory, EachRefusedAllocationIsReported)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the test's own allocator is not in use in this build";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    const std::string body = xptest::pattern(4107);
    struct Case {
        const char* what;
        std::string reply;
        size_t piece;
        bool ok;
        std::string error = "";  // the text of a failure without refusals
        int spare = -1;          // free entries left in the client's pool, -1: as it comes
    };
    const Case several_lines = {
        "several header lines",
        "HTTP/1.1 200 OK\r\nServer: peer\r\nX-Tag: t1\r\nSet-Cookie: a=b; path=/\r\nContent-Type: text/plain\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        300, true};
    const Case short_response = {"short response", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 0, false,
                                 "Short response : 9 bytes are required. 3 bytes are received"};
    std::vector<Case> cases = {
        {"announced length", ok_reply(body), 0, true},
        {"announced length, in pieces", ok_reply(body), 1000, true},
        {"chunked", chunked_reply(body, 1000), 0, true},
        {"up to the end of the stream, in pieces", "HTTP/1.1 200 OK\r\n\r\n" + body, 700, true},
        several_lines,
        short_response,
    };
    // The client's pool grows its list when a registration finds it full:
    // each of the request's registrations (the header table, the body
    // buffer, the error text) in turn meets a full list.
    for (int spare = 0; spare < 3; ++spare) {
        Case grows = several_lines;
        grows.what = "several header lines, the client's pool full";
        grows.spare = spare;
        cases.push_back(grows);
        Case fails = short_response;
        fails.what = "short response, the client's pool full";
        fails.spare = spare;
        cases.push_back(fails);
    }
    // The request as it goes out without refusals.
    std::string sent;
    int sent_port = 0;
    {
        HttpPeer peer;
        sent_port = peer.port();
        peer.serve({{ok_reply("")}});
        Client c;
        prepare_refusable(c);
        ASSERT_TRUE(refusable_request(c, base_url(peer) + "x?")) << c.err();
        const auto reqs = peer.join();
        ASSERT_EQ(reqs.size(), 1u);
        sent = reqs[0];
        ASSERT_EQ(xptest::request_lines(sent)[0], "GET /x?p=q+r HTTP/1.1");
    }
    for (const auto& tc : cases) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(tc.what) + (tc.spare >= 0 ? " after " + std::to_string(tc.spare) : "") +
                         (persistent ? ", from then on" : ", once"));
            unsigned long pass = 0;
            for (; pass < 1000; ++pass) {
                const ChildEnd end = in_child([&] {
                    return refused_request(tc.reply, tc.piece, tc.ok, tc.error, tc.spare, body, sent, sent_port, pass,
                                           persistent);
                });
                if (end.exited_with(kChildNothingRefused))
                    break;
                EXPECT_TRUE(end.exited_with(kChildGood))
                    << "allocation " << pass << " refused: status " << end.status << ": " << end.text;
            }
            EXPECT_GT(pass, 5u) << "too few allocations seen: is the test's allocator in use?";
        }
    }
#endif
}

#if defined(XP_FAILMALLOC)
constexpr int kChildCookieReported = 4;

// A redirect that sets a cookie, with the pass-th allocation refused; the
// verdict as exit code, a reason on standard error.
int refused_redirect_cookie(bool table_exists, unsigned long pass)
{
    HttpPeer peer;
    const std::string here = base_url(peer);
    peer.serve({{"HTTP/1.1 302 Found\r\nLocation: " + here +
                 "next\r\nSet-Cookie: new=v%20w\r\nSet-Cookie: sid=theirs\r\nContent-Length: 0\r\n\r\n"},
                {ok_reply("end")}});
    Client c;
    c.h.auto_redirect.limit = 1;
    if (table_exists)
        xphttp_add_cookie(&c.h, "sid", "mine");
    const std::string url = here + "a";
    xp_bool ok;
    bool refused;
    {
        Refusals refusals(0, pass, false);
        ok = xphttp_get(&c.h, url.c_str(), nullptr);
        refused = refusals.refused();
    }
    peer.stop();
    auto cookie = [&](const char* name) {
        const char* v = c.h.cookies ? static_cast<const char*>(xpht_get(c.h.cookies, name)) : nullptr;
        return v ? std::string(v) : std::string("<absent>");
    };
    if (ok) {
        if (c.content() != "end" || cookie("new") != "v w" || cookie("sid") != "theirs") {
            fprintf(stderr, "succeeded with content <%s>, new <%s>, sid <%s>\n", c.content().c_str(),
                    cookie("new").c_str(), cookie("sid").c_str());
            return kChildBad;
        }
        return refused ? kChildGood : kChildNothingRefused;
    }
    if (!c.h.lasterrmsg || !*c.h.lasterrmsg || !refused) {
        fprintf(stderr, "failed without a text, or with nothing refused: %s\n", c.err().c_str());
        return kChildBad;
    }
    // Elsewhere in the request a refusal fails it with the client's own
    // text for it, and nothing else.
    if (!refusal_text(c.err())) {
        fprintf(stderr, "failed with a text other than its own for a refusal: %s\n", c.err().c_str());
        return kChildBad;
    }
    if (c.err() != "Set-Cookie : out of memory")
        return kChildGood;
    // The follow-up is never sent with a cookie line the table did not get.
    if (peer.accepted() != 1) {
        fprintf(stderr, "the redirect was followed after the failure\n");
        return kChildBad;
    }
    return kChildCookieReported;
}
#endif

// Running out of memory while a followed redirect's cookies are stored fails
// the request with a text, whether the table is there already or is made for
// them, instead of ending the program.
TEST(HttpMemory, RedirectCookiesThatCannotBeStoredFailTheRequest)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the test's own allocator is not in use in this build";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    for (bool table_exists : {true, false}) {
        SCOPED_TRACE(table_exists ? "table exists" : "table made for them");
        bool reported = false;
        unsigned long pass = 0;
        for (; pass < 1000; ++pass) {
            const ChildEnd end = in_child([&] { return refused_redirect_cookie(table_exists, pass); });
            if (end.exited_with(kChildNothingRefused))
                break;
            reported = reported || end.exited_with(kChildCookieReported);
            EXPECT_TRUE(end.exited_with(kChildGood) || end.exited_with(kChildCookieReported))
                << "allocation " << pass << " refused: status " << end.status << ": " << end.text;
        }
        EXPECT_LT(pass, 1000u);
        EXPECT_TRUE(reported) << "no refusal while storing the cookies was reported";
    }
#endif
}

TEST(HttpFailures, ConnectRefusedAndNoDescriptorLeaks)
{
    xptest::Watchdog dog;
    int closed_port;
    {
        xptest::LoopbackListener l;
        closed_port = l.port();
    }
    const int before = xptest::count_open_fds();
    {
        Client c;
        EXPECT_FALSE(xphttp_get(&c.h, ("127.0.0.1:" + std::to_string(closed_port)).c_str(), nullptr));
        EXPECT_EQ(c.err().rfind("xp_connect_tcp() fail : IOERROR_CONNECT <", 0), 0u) << c.err();
        for (const std::string& reply : {ok_reply("x"), std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"),
                                         std::string("garbage\r\n\r\n")}) {
            HttpPeer peer;
            peer.serve({{reply}});
            xphttp_get(&c.h, base_url(peer).c_str(), nullptr);
            peer.join();
        }
    }
    EXPECT_EQ(xptest::count_open_fds(), before);
}

}  // namespace
