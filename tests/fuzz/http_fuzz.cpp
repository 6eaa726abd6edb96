// Arbitrary server bytes through the HTTP client's response reader: status
// line, headers, chunked, length and end-of-stream bodies, Set-Cookie and the
// Location a redirect would follow. The first byte picks the options (HEAD,
// output stream, a cap on the stored body); the rest is what the server sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/http.h"

namespace {

int discard_write(void*, const void*, int size) { return size; }
xp_bool discard_flush(void*) { return xp_true; }

std::vector<std::string> set_cookies(xp_http_t* h)
{
    std::vector<std::string> v;
    xp_hashkeyenum_t it;
    void* value = nullptr;
    for (bool more = xpht_get_first(h->response.headers, "Set-Cookie", &it, &value); more;
         more = xpht_get_next(h->response.headers, &it, &value))
        v.emplace_back(static_cast<const char*>(value));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The whole reply goes into the socket before the reader starts, so it
    // must fit the socket's buffer.
    if (size < 1 || size > 65536)
        return 0;
    const uint8_t flags = data[0];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t off = 1;
    while (off < size) {
        ssize_t w = write(sv[0], data + off, size - off);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    shutdown(sv[0], SHUT_WR);

    xpi_ostream sink{};
    sink.write = discard_write;
    sink.flush = discard_flush;
    xp_http_t h;
    xp_init_http(&h, nullptr);
    xphttp_set_timeout(&h, 1000);
    if (flags & 2)
        h.os = &sink;
    if (flags & 4)
        xphttp_set_response_maxlength(&h, 7);
    if (__xphttp_receive_response(&h, sv[1], (flags & 1) != 0)) {
        if (const char* loc = xphttp_response_location(&h)) {
            std::string copy = loc;
            xp_http_url_t url;
            __xphttp_parse_location(&h, loc, copy.data(), &url);
        }
        // Taking the cookies over must leave the headers as they were read.
        const std::vector<std::string> before = set_cookies(&h);
        if (__xphttp_set_cookie_from_response(&h) && set_cookies(&h) != before)
            abort();
        if (h.response.content)
            (void)xpmb_tostr(h.response.content);
    }
    xp_close_http(&h);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
