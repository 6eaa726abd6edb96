// HTTP/1.1 client: writes one request per connection through the buffered
// writer, reads the response with the line reader, and follows redirects in
// a loop (never by recursion, so a long redirect limit cannot grow the
// stack). Nothing a caller or a server supplies may split a request line or
// a header: texts that would are refused before anything is connected.
#include "app/http.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/basen.h"
#include "base/util.h"
#include "io/ioutil.h"
#include "io/sockutil.h"
#include "io/uxutil.h"

const char* const XP_HTTP_GET = "GET";
const char* const XP_HTTP_POST = "POST";
const char* const XP_HTTP_HEAD = "HEAD";

namespace {

constexpr int kIoSize = 8192;     // line reader chunk and writer block
constexpr int kErrSize = 4096;    // lasterrmsg area
constexpr int kCacheChunk = 128;  // growth chunk of the cached header lines
constexpr int kMultipartChunk = 8192;
// A peer's Content-Length is only a claim: the first reservation for a
// stored body never goes beyond this, the rest grows as bytes arrive.
constexpr size_t kFirstReserve = 1u << 20;
// Limits on one response's header block, so that a server cannot make the
// client store without end. Each line is already bounded by the reader.
constexpr int kMaxHeaderLines = 256;
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// Interim (1xx) responses skipped before the final one.
constexpr int kMaxInterim = 16;

// What lasterrmsg points at when even the area for the error text could
// not be had: never written, never freed (the pool does not own it).
const char kNoMemoryText[] = "out of memory";

const char kDefaultUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n";
const char kBoundaryPrefix[] = "----delimiter-by-quilbeck-";
constexpr unsigned kBase62Pow5 = 916132832u;  // 62^5

void* dup_text(const void* p)
{
    char* s = strdup(static_cast<const char*>(p));
    if (!s)
        XP_OUT_OF_MEMORY();
    return s;
}

void free_text(void* p) { free(p); }

void destroy_table(void* p) { xp_destroy_hashtable(static_cast<xp_hashtable_t*>(p)); }
void destroy_membuf(void* p) { xp_destroy_membuf(static_cast<xp_membuf_t*>(p)); }
void destroy_readbuf(void* p) { xp_destroy_readbuf(static_cast<xp_readbuf_t*>(p)); }
void destroy_writebuf(void* p) { xp_destroy_writebuf(static_cast<xp_writebuf_t*>(p)); }

// Header names compare without regard to case, so the hash folds case too:
// seeded by the lower-case first byte, then every byte's upper-case form.
unsigned int __casehashf(const void* key, unsigned int size)
{
    const unsigned char* s = static_cast<const unsigned char*>(key);
    uint32_t h = xp_hash_randseed[static_cast<unsigned char>(XP_CHAR_LOWERCASE(s[0]))];
    for (; *s; ++s)
        h = ((h << 4) | (h >> 28)) ^ static_cast<unsigned char>(XP_CHAR_UPPERCASE(*s));
    return h % size;
}

int __casestrcmp(const void* a, const void* b)
{
    return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

xp_hashtable_t* new_table(xp_http_t* self, int size, bool nocase)
{
    auto* ht = xp_create_hashtable(size, nocase ? __casehashf : nullptr, nocase ? __casestrcmp : nullptr,
                                   dup_text, free_text, dup_text, free_text);
    return static_cast<xp_hashtable_t*>(xprp_add(&self->rp, ht, destroy_table));
}

// The response header table, pool-owned, or null when memory ran out (the
// caller reports it): unlike the request tables, a server fills it, so
// running out of memory there fails the request.
xp_hashtable_t* new_response_table(xp_http_t* self)
{
    xp_hashtable_t* ht =
        __xp_try_create_hashtable(XP_HASH_SIZE_20, __casehashf, __casestrcmp, dup_text, free_text, dup_text, free_text);
    if (ht && !__xprp_try_add(&self->rp, ht, destroy_table)) {
        xp_destroy_hashtable(ht);
        return nullptr;
    }
    return ht;
}

// A pool-owned buffer, or null when memory ran out (the caller reports it).
xp_membuf_t* new_membuf(xp_http_t* self, int chunk)
{
    xp_membuf_t* mb = xp_create_membuf(chunk);
    if (mb && !__xprp_try_add(&self->rp, mb, destroy_membuf)) {
        xp_destroy_membuf(mb);
        return nullptr;
    }
    return mb;
}

XP_PRINTF_LIKE(4, 5)
void __xphttp_error_log(xp_http_t* self, const char* /*file*/, int /*line*/, const char* fmt, ...)
{
    if (!self->lasterrmsg || self->lasterrmsg == kNoMemoryText) {
        // A failure must never read as success with no text: without room
        // for the real text the caller still learns what went wrong.
        char* area = static_cast<char*>(malloc(kErrSize));
        if (area && !__xprp_try_add(&self->rp, area, free_text)) {
            free(area);
            area = nullptr;
        }
        if (!area) {
            self->lasterrmsg = const_cast<char*>(kNoMemoryText);
            return;
        }
        self->lasterrmsg = area;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(self->lasterrmsg, kErrSize, fmt, ap);
    va_end(ap);
}

#define HTTP_ERROR(self, ...) __xphttp_error_log((self), __FILE__, __LINE__, __VA_ARGS__)

bool no_memory(xp_http_t* self, const char* what)
{
    HTTP_ERROR(self, "%s : out of memory", what);
    return false;
}

bool has_line_break(const char* s) { return s && strpbrk(s, "\r\n") != nullptr; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// s without the spaces and tabs around it, cut in place.
char* strip_blanks(char* s)
{
    while (is_blank(*s))
        ++s;
    char* e = s + strlen(s);
    while (e > s && is_blank(e[-1]))
        --e;
    *e = '\0';
    return s;
}

// An empty name would go out as a line ": value" or a cookie "=value",
// which no server reads as meant; it is refused like a line break.
bool bad_name(const char* s) { return !s || !*s || has_line_break(s); }

// A host or target with a space or a control byte would end the request
// line early or smuggle in a header; such URLs are never sent.
bool clean_url_part(const char* s)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool clean_url(const xp_http_url_t* url) { return clean_url_part(url->host) && clean_url_part(url->target); }

// A parsed copy of a URL text: the parser splits in place, so it works on
// text the caller never sees. The copy is plain heap memory, so running out
// of it is a failure of the call, not an exception.
struct ParsedUrl {
    char* text = nullptr;
    xp_http_url_t url{};
    ParsedUrl() = default;
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;
    ~ParsedUrl() { free(text); }
};

bool parse_url(xp_http_t* self, const char* text, ParsedUrl& out)
{
    free(out.text);
    out.text = nullptr;
    if (text) {
        out.text = strdup(text);
        if (!out.text)
            return no_memory(self, "URL copy");
    }
    if (!text || !xp_parse_http_url(out.text, &out.url) || !clean_url(&out.url)) {
        HTTP_ERROR(self, "Malformed URL <%s>", text ? text : "(null)");
        return false;
    }
    return true;
}

// ---- Request side ---------------------------------------------------------

bool refresh_cookie_line(xp_http_t* self)
{
    if (!self->cookie_dirty || !self->cookies)
        return true;
    xp_hashenum_t e;
    xp_init_hashenum(&e, self->cookies);
    while (xphe_next(&e)) {
        if (bad_name(static_cast<const char*>(xphe_key(&e)))) {
            HTTP_ERROR(self, "Invalid cookie name <%s> : empty, or CR or LF", static_cast<const char*>(xphe_key(&e)));
            return false;
        }
    }
    if (!self->cookie_string && !(self->cookie_string = new_membuf(self, kCacheChunk)))
        return no_memory(self, "Cookie line");
    xp_membuf_t* mb = self->cookie_string;
    xpmb_clear(mb);
    // The cache has no maximum length, so a refusal is lack of memory; the
    // dirty flag stays set and a half-built line is never sent.
    bool ok = true;
    if (xpht_count(self->cookies) > 0) {
        ok = xpmb_add_str(mb, "Cookie: ");
        bool first = true;
        xp_init_hashenum(&e, self->cookies);
        while (ok && xphe_next(&e)) {
            if (!first)
                ok = xpmb_add_str(mb, "; ");
            first = false;
            ok = ok && xpmb_add_str_url_encode(mb, static_cast<const char*>(xphe_key(&e))) &&
                 xpmb_add_char(mb, '=') && xpmb_add_str_url_encode(mb, static_cast<const char*>(xphe_data(&e)));
        }
        ok = ok && xpmb_add_str(mb, "\r\n");
    }
    if (!ok) {
        xpmb_clear(mb);
        return no_memory(self, "Cookie line");
    }
    self->cookie_dirty = xp_false;
    return true;
}

bool refresh_header_lines(xp_http_t* self)
{
    if (!self->header_dirty || !self->headers)
        return true;
    xp_hashenum_t e;
    xp_init_hashenum(&e, self->headers);
    while (xphe_next(&e)) {
        const char* name = static_cast<const char*>(xphe_key(&e));
        if (bad_name(name) || has_line_break(static_cast<const char*>(xphe_data(&e)))) {
            HTTP_ERROR(self, "Invalid header <%s> : empty name, or CR or LF in its name or value", name);
            return false;
        }
    }
    if (!self->header_string && !(self->header_string = new_membuf(self, kCacheChunk)))
        return no_memory(self, "Header lines");
    xp_membuf_t* mb = self->header_string;
    xpmb_clear(mb);
    bool ok = true;
    xp_init_hashenum(&e, self->headers);
    while (ok && xphe_next(&e))
        ok = xpmb_add_str_v(mb, static_cast<const char*>(xphe_key(&e)), ": ", static_cast<const char*>(xphe_data(&e)),
                            "\r\n", nullptr);
    if (!ok) {
        xpmb_clear(mb);
        return no_memory(self, "Header lines");
    }
    self->header_dirty = xp_false;
    return true;
}

// What one request carries besides its URL.
struct Request {
    const char* method = nullptr;
    const xp_membuf_t* query = nullptr; // encoded parameters, written after the target
    bool post = false;
    const char* boundary = nullptr;     // multipart when set
    const void* body = nullptr;
    int bodylen = 0;
    // A redirect to another host or port than the application asked for:
    // the caller's credentials stay behind.
    bool foreign = false;
};

// What a caller gives to one server only.
bool is_credential(const char* name) { return !strcasecmp(name, "Authorization") || !strcasecmp(name, "Cookie"); }

bool same_origin(const xp_http_url_t* a, const xp_http_url_t* b)
{
    return a->port == b->port && !strcasecmp(a->host, b->host);
}

// Everything a request depends on that the caller or a server supplied is
// checked here, before a socket exists.
bool check_request(xp_http_t* self, const xp_http_url_t* url, const Request& req)
{
    if (!clean_url(url)) {
        HTTP_ERROR(self, "Malformed URL <%s/%s> : space or control byte", url->host, url->target);
        return false;
    }
    // The URL parser cuts a fragment before the host ends; a host split by
    // the caller with one in it would reach a proxy and the Host line as
    // a host name.
    if (strchr(url->host, '#')) {
        HTTP_ERROR(self, "Malformed URL <%s/%s> : fragment in the host", url->host, url->target);
        return false;
    }
    // As the URL parser refuses it: the connect would cut the port to 16
    // bits and reach another one than the Host line names.
    if (url->port < 1 || url->port > 65535) {
        HTTP_ERROR(self, "Malformed URL <%s:%d/%s> : port out of range", url->host, url->port, url->target);
        return false;
    }
    if (!req.method || !*req.method || has_line_break(req.method)) {
        HTTP_ERROR(self, "Invalid request method <%s>", req.method ? req.method : "(null)");
        return false;
    }
    const size_t ualen = strlen(self->user_agent);
    const char* brk = strpbrk(self->user_agent, "\r\n");
    if (ualen < 2 || brk != self->user_agent + ualen - 2) {
        HTTP_ERROR(self, "Invalid User-Agent <%s> : CR or LF", self->user_agent);
        return false;
    }
    return refresh_cookie_line(self) && refresh_header_lines(self);
}

void write_request(xp_http_t* self, const xp_http_url_t* url, const Request& req)
{
    xp_writebuf_t* wb = self->wb;
    xpwb_write_str(wb, req.method);
    if (self->proxy_host) {
        xpwb_printf(wb, " http://%s:%d/", url->host, url->port);
    } else {
        xpwb_write_str(wb, " /");
    }
    // A URL split by the caller may still carry its fragment, which is never
    // part of a request target.
    xpwb_write(wb, url->target, static_cast<int>(strcspn(url->target, "#")));
    if (req.query)
        xpwb_write(wb, xpmb_data(req.query), static_cast<int>(xpmb_size(req.query)));
    xpwb_write_str(wb, " HTTP/1.1\r\nHost: ");
    xpwb_write_str(wb, url->host);
    if (url->port != 80)
        xpwb_printf(wb, ":%d", url->port);
    xpwb_write_str(wb, "\r\nConnection: close\r\n");
    xpwb_write_str(wb, self->user_agent);
    if (req.boundary)
        xpwb_printf(wb, "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n", req.boundary,
                    req.bodylen);
    else if (req.post)
        xpwb_printf(wb, "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n", req.bodylen);
    if (!req.foreign) {
        if (self->cookie_string)
            xpwb_write(wb, xpmb_data(self->cookie_string), static_cast<int>(xpmb_size(self->cookie_string)));
        if (self->header_string)
            xpwb_write(wb, xpmb_data(self->header_string), static_cast<int>(xpmb_size(self->header_string)));
    } else if (self->headers) {
        // The table was checked when the cache was built, and has not
        // changed since; the order is the cache's.
        xp_hashenum_t e;
        xp_init_hashenum(&e, self->headers);
        while (xphe_next(&e)) {
            const char* name = static_cast<const char*>(xphe_key(&e));
            if (is_credential(name))
                continue;
            xpwb_write_str(wb, name);
            xpwb_write_str(wb, ": ");
            xpwb_write_str(wb, static_cast<const char*>(xphe_data(&e)));
            xpwb_write_str(wb, "\r\n");
        }
    }
    xpwb_write_str(wb, "\r\n");
    if ((req.post || req.boundary) && req.bodylen > 0)
        xpwb_write(wb, req.body, req.bodylen);
}

// ---- Response side --------------------------------------------------------

// Where a body goes: the application's stream, the client's content
// buffer under the cap, or nowhere (discard) for a response that only leads
// to another one.
class BodySink {
public:
    BodySink(xp_http_t* self, bool discard) : self_(self), discard_(discard) {}

    // False with the error set when there is not even a buffer to hold it.
    // size_hint is the announced length, which may be far beyond memory.
    bool open(int64_t size_hint)
    {
        xp_http_t* self = self_;
        if (discard_ || self->os)
            return true;
        // Emptied for every response that carries a body, so an earlier body
        // is never taken for this one.
        if (!self->response.content && !(self->response.content = new_membuf(self, 1024)))
            return no_memory(self, "Response body");
        xp_membuf_t* mb = self->response.content;
        xpmb_clear(mb);
        const size_t cap = self->resp_maxlen > 0 ? static_cast<size_t>(self->resp_maxlen) : 0;
        xpmb_set_maxlength(mb, cap);
        // Bounded before it becomes a size_t, which may be 32 bits wide.
        size_t want = size_hint > static_cast<int64_t>(kFirstReserve) ? kFirstReserve
                                                                        : static_cast<size_t>(size_hint);
        if (cap && want > cap)
            want = cap;
        // Only a reservation: if memory is short now, the bytes themselves
        // will meet the same refusal and report it.
        if (want)
            (void)xpmb_ensure(mb, want);
        return true;
    }

    bool put(const void* data, int n)
    {
        if (discard_)
            return true;
        if (xpi_ostream* os = self_->os) {
            if (os->write(os, data, n) < 0) {
                HTTP_ERROR(self_, "xpi_ostream.write() fail : %s", os->lasterrmsg(os));
                return false;
            }
            return true;
        }
        // Under the cap the first bytes of each piece are kept up to the room
        // left; the rest of the body is still read, but dropped. Only the
        // cap may drop bytes: what is offered here fits under it, so a
        // refusal is lack of memory and the body would come back short.
        xp_membuf_t* mb = self_->response.content;
        size_t take = static_cast<size_t>(n);
        if (mb->maxlen) {
            const size_t have = xpmb_size(mb);
            const size_t room = have < mb->maxlen ? mb->maxlen - have : 0;
            if (take > room)
                take = room;
        }
        if (take && !xpmb_add_data(mb, data, static_cast<int>(take)))
            return no_memory(self_, "Response body");
        return true;
    }

    // The content buffer when large pieces may be read straight into it:
    // no stream, no cap.
    xp_membuf_t* direct() const
    {
        return discard_ || self_->os || self_->response.content->maxlen ? nullptr : self_->response.content;
    }

    bool flush()
    {
        xpi_ostream* os = discard_ ? nullptr : self_->os;
        if (os && !os->flush(os)) {
            HTTP_ERROR(self_, "xpi_ostream.flush() fail : %s", os->lasterrmsg(os));
            return false;
        }
        return true;
    }

private:
    xp_http_t* self_;
    bool discard_;
};

void read_error(xp_http_t* self, const char* what)
{
    HTTP_ERROR(self, "%s fail : %s", what, xprb_lasterrmsg(self->rb));
}

// Large bodies bypass the reader's buffer: once it is drained, reads go
// straight into the content buffer in pieces far larger than a line, which
// saves a copy and most system calls. Smaller remainders take the reader.
constexpr int kDirectMin = 16 * 1024;
constexpr size_t kDirectMax = 1u << 20;
constexpr size_t kDirectStart = 64 * 1024;

// What read_direct returns when the buffer could not grow (error set).
constexpr int kDirectNoMemory = XP_IOERROR_BASE - 1;

// One read of at most want bytes into the end of mb; the count, or a code
// with the failure text set as the reader would give it.
int read_direct(xp_http_t* self, xp_membuf_t* mb, size_t want)
{
    const size_t have = xpmb_size(mb);
    if (mb->bufsz - have < static_cast<size_t>(kDirectMin)) {
        // Doubling from a modest start, so a body of unknown or merely
        // claimed length takes memory only as it actually arrives. No cap
        // applies on this path: a refusal is lack of memory.
        const size_t step = want < kDirectStart ? want : kDirectStart;
        const size_t cap = mb->bufsz * 2 > have + step ? mb->bufsz * 2 : have + step;
        if (!xpmb_ensure(mb, cap)) {
            no_memory(self, "Response body");
            return kDirectNoMemory;
        }
    }
    const size_t room = mb->bufsz - have;
    if (want > room)
        want = room;
    if (want > kDirectMax)
        want = kDirectMax;
    // The reader is bypassed here, so the error it would have recorded is
    // made here the same way: errno only as this very read left it (a
    // timeout or the end of input sets none, and must not show an older one).
    errno = 0;
    const int n = xp_read_timeout(self->rb->fd, mb->end, static_cast<int>(want), self->rb->timeout);
    const int err = errno;
    if (n > 0) {
        mb->end += n;
        return n;
    }
    if (n != XP_IOERROR_EOF)
        HTTP_ERROR(self, "xprb_read() fail : %s:errno=%d<%s>", xp_ioerror_str(n), err, strerror(err));
    return n;
}

bool reader_has_data(const xp_readbuf_t* rb) { return rb->epos > rb->spos; }

// Exactly cl bytes into the sink; the end of the stream before them fails.
// Counted in 64 bits: a body of 2 GiB or more goes to a stream like any
// other, and each read asks for no more than an int can hold.
bool read_exact(xp_http_t* self, BodySink& sink, int64_t cl)
{
    int64_t got = 0;
    while (got < cl) {
        const int64_t left = cl - got;
        int n = 0;
        xp_membuf_t* mb = sink.direct();
        if (mb && left >= kDirectMin && !reader_has_data(self->rb)) {
            n = read_direct(self, mb, left < static_cast<int64_t>(kDirectMax) ? static_cast<size_t>(left) : kDirectMax);
            if (n == XP_IOERROR_EOF)
                HTTP_ERROR(self, "Short response : %lld bytes are required. %lld bytes are received",
                           static_cast<long long>(cl), static_cast<long long>(got));
            if (n < 0)
                return false;
            got += n;
            continue;
        }
        void* p = xprb_read_upto(self->rb, &n, left < INT_MAX ? static_cast<int>(left) : INT_MAX);
        if (!p) {
            if (self->rb->lasterr_code == XP_IOERROR_EOF)
                HTTP_ERROR(self, "Short response : %lld bytes are required. %lld bytes are received",
                           static_cast<long long>(cl), static_cast<long long>(got));
            else
                read_error(self, "xprb_read()");
            return false;
        }
        if (!sink.put(p, n))
            return false;
        got += n;
    }
    return true;
}

bool read_to_eof(xp_http_t* self, BodySink& sink)
{
    for (;;) {
        int n = 0;
        xp_membuf_t* mb = sink.direct();
        if (mb && !reader_has_data(self->rb)) {
            n = read_direct(self, mb, kDirectMax);
            if (n == XP_IOERROR_EOF)
                return true;
            if (n < 0)
                return false;
            continue;
        }
        void* p = xprb_read(self->rb, &n);
        if (!p) {
            if (self->rb->lasterr_code == XP_IOERROR_EOF)
                return sink.flush();
            read_error(self, "xprb_read()");
            return false;
        }
        if (!sink.put(p, n))
            return false;
    }
}

// A chunk size line: hexadecimal digits, then an extension after ";" or
// nothing, with spaces and tabs allowed around the digits and before the
// extension. Any other byte fails it: "3 9", and a CR, VT or FF next to the
// digits ("3\r" with a bare CR) is no size another reader would take as 3.
// An extension may hold no control byte but a tab either, since some
// readers end the line at a bare CR in it.
bool parse_chunk_size(const char* s, int64_t* out)
{
    const char* p = s;
    while (is_blank(*p))
        ++p;
    const char* digits = p;
    int64_t v = 0;
    for (; XP_CHAR_IS(*p, XP_CHAR_XDIGIT); ++p) {
        const int d = XP_CHAR_HEXVALUE(*p);
        if (v > (INT64_MAX - d) / 16)
            return false;
        v = v * 16 + d;
    }
    if (p == digits)
        return false;
    while (is_blank(*p))
        ++p;
    if (*p == ';') {
        for (++p; *p; ++p)
            if ((static_cast<unsigned char>(*p) < 0x20 && *p != '\t') || *p == 0x7f)
                return false;
    }
    if (*p)
        return false;
    *out = v;
    return true;
}

// A NUL inside a status, header or chunk size line would cut it short as a C text: a
// value read as "3" from "3\0 9", or a line taken for the empty one that
// ends the header block. Such a response is not read on.
bool holds_nul(const char* line, const char* end)
{
    return memchr(line, '\0', static_cast<size_t>(end - line)) != nullptr;
}

bool read_chunked(xp_http_t* self, BodySink& sink)
{
    bool after_data = false;
    for (;;) {
        char* last = nullptr;
        char* line = xprb_read_line(self->rb, &last);
        if (!line) {
            if (self->rb->lasterr_code == XP_IOERROR_EOF)
                HTTP_ERROR(self, "Chunked response ended before its last chunk");
            else
                read_error(self, "xprb_read_line()");
            return false;
        }
        if (holds_nul(line, last)) {
            HTTP_ERROR(self, "NUL byte in chunk size line <%s>", line);
            return false;
        }
        if (after_data) {
            // A chunk's data ends with CR LF. Anything else there means the
            // size was not the data's length, and the rest would be read as
            // sizes and data of chunks the server never sent.
            if (last != line) {
                HTTP_ERROR(self, "Chunk data not followed by CR LF <%s>", line);
                return false;
            }
            after_data = false;
            continue;
        }
        int64_t size = 0;
        if (!parse_chunk_size(line, &size)) {
            HTTP_ERROR(self, "Invalid chunk size <%s>", line);
            return false;
        }
        if (size == 0)
            return true;  // trailers are not read: the connection closes anyway
        if (!read_exact(self, sink, size) || !sink.flush())
            return false;
        after_data = true;
    }
}

// A plain decimal number that fits 63 bits, white space after it allowed.
bool parse_content_length(const char* s, int64_t* out)
{
    int64_t v = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int d = *p - '0';
        if (v > (INT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (p == s)
        return false;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p)
        return false;
    *out = v;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" digit "." digit, a space, three digits, then a space or the end of
// the line. A code taken from anything looser ("2000" as 200, "2 O", "3021"
// followed as a 302) would be a guess at what the server meant.
bool valid_status_line(const char* line)
{
    if (strncmp(line, "HTTP/", 5) != 0 || !is_digit(line[5]) || line[6] != '.' || !is_digit(line[7]) ||
        line[8] != ' ')
        return false;
    const char* code = line + 9;
    return is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]) && (code[3] == ' ' || code[3] == '\0');
}

// The token characters, the only ones a header name may hold. White space
// before the colon ("Transfer-Encoding : chunked") would otherwise hide a
// name that other readers take as the framing; a folded (continuation) line
// starts with white space, so it fails here too rather than being read as a
// header of its own or joined to one.
bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || (c && strchr("!#$%&'*+-.^_`|~", c));
}

bool valid_header_name(const char* name, const char* colon)
{
    if (name == colon)
        return false;
    for (const char* p = name; p < colon; ++p)
        if (!is_token_char(*p))
            return false;
    return true;
}

// Copies one header line's name and value into the table; false with the
// error set when memory ran out.
bool add_response_header(xp_http_t* self, const char* name, const char* value)
{
    char* key = strdup(name);
    char* data = key ? strdup(value) : nullptr;
    if (!data || !__xpht_try_add_copies(self->response.headers, key, data)) {
        free(key);
        free(data);
        return no_memory(self, "Response header");
    }
    return true;
}

// The status line and headers of one response. False with the error set.
bool read_head(xp_http_t* self)
{
    xp_hashtable_t* ht = self->response.headers;
    xpht_clear(ht);
    self->response.result.ncode = 0;
    char* last = nullptr;
    char* line = xprb_read_line(self->rb, &last);
    if (!line) {
        read_error(self, "xprb_read_line()");
        return false;
    }
    if (holds_nul(line, last)) {
        HTTP_ERROR(self, "NUL byte in Response line <%s>", line);
        return false;
    }
    // A bare CR ends the line for some readers: what follows it would be a
    // header to them and part of this line here.
    if (!valid_status_line(line) || strchr(line, '\r')) {
        HTTP_ERROR(self, "Invalid Response line <%s>", line);
        return false;
    }
    memcpy(self->response.result.code, line + 9, 3);
    self->response.result.code[3] = '\0';
    int lines = 0;
    size_t bytes = 0;
    for (;;) {
        line = xprb_read_line(self->rb, &last);
        if (!line) {
            read_error(self, "xprb_read_line()");
            return false;
        }
        if (last == line)
            return true;
        bytes += static_cast<size_t>(last - line) + 2;
        if (++lines > kMaxHeaderLines || bytes > kMaxHeaderBytes) {
            HTTP_ERROR(self, "Response header too large : more than %d lines or %d bytes", kMaxHeaderLines,
                       static_cast<int>(kMaxHeaderBytes));
            return false;
        }
        if (holds_nul(line, last)) {
            HTTP_ERROR(self, "NUL byte in Header <%s>", line);
            return false;
        }
        char* colon = strchr(line, ':');
        if (!colon || !valid_header_name(line, colon) || strchr(colon, '\r')) {
            HTTP_ERROR(self, "Invalid Header <%s>", line);
            return false;
        }
        *colon = '\0';
        // The blanks around a value are not part of it, tabs as well as
        // spaces: a length, cookie or Location read with them is not the
        // one sent ("http://h/x " would be refused as a redirect target).
        if (!add_response_header(self, line, strip_blanks(colon + 1)))
            return false;
    }
}

// The body length of a response with Content-Length. Every such header must
// hold a valid length, and repeats the same one: of two different lengths
// either may be the frame the server meant, and taking one would read the
// rest as body or as a response of its own. False with the error set.
bool content_length(xp_http_t* self, int64_t* len)
{
    xp_hashkeyenum_t it;
    void* v = nullptr;
    const char* later = nullptr;  // walked from the last received back
    bool more = xpht_get_first(self->response.headers, "Content-Length", &it, &v);
    for (; more; more = xpht_get_next(self->response.headers, &it, &v)) {
        const char* cl = static_cast<const char*>(v);
        int64_t n = 0;
        if (!parse_content_length(cl, &n)) {
            HTTP_ERROR(self, "Invalid Content-Length value  <%s>", cl);
            return false;
        }
        if (later && n != *len) {
            HTTP_ERROR(self, "Conflicting Content-Length values  <%s> <%s>", cl, later);
            return false;
        }
        later = cl;
        *len = n;
    }
    return true;
}

bool code_is(const xp_http_t* self, const char* code) { return strcmp(self->response.result.code, code) == 0; }

// Whether the response just read is one the running call follows to its
// Location: decided on the head alone, so that its body is known to be
// nobody's before it is read.
bool followed_as_redirect(xp_http_t* self)
{
    return self->auto_redirect.limit != 0 && (code_is(self, "301") || code_is(self, "302")) &&
           xphttp_response_location(self) && self->auto_redirect.current < self->auto_redirect.limit;
}

}  // namespace

bool __xphttp_receive_response(xp_http_t* self, int fd, bool head)
{
    if (!self->response.headers && !(self->response.headers = new_response_table(self)))
        return no_memory(self, "Response header table");
    xprb_reset(self->rb, fd);
    for (int interim = 0;; ++interim) {
        if (!read_head(self))
            return false;
        // An interim response (100 Continue and the like) precedes the real
        // one; 101 ends the exchange, as we never ask for an upgrade.
        if (self->response.result.code[0] != '1' || code_is(self, "101"))
            break;
        // A server that only ever answers "wait" has not answered.
        if (interim >= kMaxInterim) {
            HTTP_ERROR(self, "Too many interim responses : %d, the last %s", interim + 1,
                       self->response.result.code);
            return false;
        }
    }
    if (head)
        return true;
    if (code_is(self, "101") || code_is(self, "204") || code_is(self, "304")) {
        // No body: an earlier response's must not read as this one's.
        if (!self->os && self->response.content)
            xpmb_clear(self->response.content);
        return true;
    }
    // A redirect that is followed gives its body to nobody: the stream and
    // the content buffer only ever hold the final response's. It is still
    // read to its end, by its own framing.
    BodySink sink(self, followed_as_redirect(self));
    if (xphttp_response_header(self, "Transfer-Encoding"))
        return sink.open(0) && read_chunked(self, sink);
    if (xphttp_response_header(self, "Content-Length")) {
        int64_t len = 0;
        if (!content_length(self, &len))
            return false;
        return sink.open(len) && read_exact(self, sink, len) && sink.flush();
    }
    return sink.open(0) && read_to_eof(self, sink);
}

namespace {

// xphttp_add_cookie for a request, which can report running out of memory:
// false, with the table's contents unchanged, when it runs out.
bool try_add_cookie(xp_http_t* self, const char* name, const char* value)
{
    if (!self->cookies) {
        xp_hashtable_t* ht =
            __xp_try_create_hashtable(XP_HASH_SIZE_40, nullptr, nullptr, dup_text, free_text, dup_text, free_text);
        if (!ht)
            return false;
        if (!__xprp_try_add(&self->rp, ht, destroy_table)) {
            xp_destroy_hashtable(ht);
            return false;
        }
        self->cookies = ht;
    }
    char* k = strdup(name);
    char* v = strdup(value);
    if (!k || !v || !__xpht_try_update_owned(self->cookies, k, v)) {
        free(k);
        free(v);
        return false;
    }
    self->cookie_dirty = xp_true;
    return true;
}

// One Set-Cookie header applied to the cookie table. The text is split in
// a copy: the header stays in the response as the server sent it, for the
// application to read. False when memory ran out (error set).
bool apply_set_cookie(xp_http_t* self, const char* header)
{
    char* copy = strdup(header);
    if (!copy)
        return no_memory(self, "Set-Cookie");
    bool ok = true;
    char* name = copy;
    char* eq = strchr(name, '=');
    // The blanks around a name or value are not part of it ("a = b ;
    // path=/" sets a to b); blanks sent encoded (%20) are.
    if (eq) {
        *eq = '\0';
        char* value = eq + 1;
        if (char* semi = strchr(value, ';'))
            *semi = '\0';
        name = strip_blanks(name);
        value = strip_blanks(value);
        xp_url_decode(name);
        xp_url_decode(value);
        // A decoded line break or an empty name would fail every later
        // request; a server must not be able to do that.
        if (!bad_name(name) && !try_add_cookie(self, name, value))
            ok = no_memory(self, "Set-Cookie");
    } else {
        if (char* semi = strchr(name, ';'))
            *semi = '\0';
        name = strip_blanks(name);
        xp_url_decode(name);
        xphttp_del_cookie(self, name);
    }
    free(copy);
    return ok;
}

}  // namespace

// Takes over the cookies of the last response, the last received first, so
// that of two settings of one name the first received stays.
bool __xphttp_set_cookie_from_response(xp_http_t* self)
{
    xp_hashtable_t* ht = self->response.headers;
    xp_hashkeyenum_t it;
    void* v = nullptr;
    if (!ht || !xpht_get_first(ht, "Set-Cookie", &it, &v))
        return true;
    do {
        if (!apply_set_cookie(self, static_cast<const char*>(v)))
            return false;
    } while (xpht_get_next(ht, &it, &v));
    return true;
}

namespace {

// The bytes a redirect's host and port may hold. A user name ("@"), or a
// query or an escape right after the host, would make the rest a host name
// to look up that no server gave as one.
bool is_authority_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || (c && strchr("-._~:", c));
}

}  // namespace

// A server's Location is followed only when it is an absolute http URL:
// without the scheme it is a reference relative to the request ("next/page",
// "?q"), which the URL parser would take for a host name, and a text such
// as "b.test:81/x" is a URL of the scheme "b.test". The application's own
// URLs may leave out "http://"; a server's may not.
bool __xphttp_parse_location(xp_http_t* self, const char* location, char* text, xp_http_url_t* url)
{
    char* authority = nullptr;
    bool ok = xp_case_starts_with(text, "http://", &authority) != xp_false;
    if (ok) {
        // The fragment belongs to the client alone and is never sent.
        if (char* hash = strchr(authority, '#'))
            *hash = '\0';
        for (const char* p = authority; ok && *p && *p != '/'; ++p)
            ok = is_authority_char(*p);
        ok = ok && xp_parse_http_url(text, url) && clean_url(url);
    }
    if (!ok)
        HTTP_ERROR(self, "Malformed URL <%s>", location);
    return ok;
}

namespace {

// The Location of the response at hand, copied (the next response empties
// the header table) and split into out.
bool location_url(xp_http_t* self, ParsedUrl& out)
{
    const char* location = xphttp_response_location(self);
    free(out.text);
    out.text = strdup(location);
    if (!out.text)
        return no_memory(self, "URL copy");
    return __xphttp_parse_location(self, location, out.text, &out.url);
}

// One request on its own connection, and its response.
bool send_once(xp_http_t* self, const xp_http_url_t* url, const Request& req)
{
    if (!check_request(self, url, req))
        return false;
    const bool proxied = self->proxy_host != nullptr;
    // Not every failure comes from a system call (a failed name lookup, a
    // timeout): the text shows errno only as this connect left it.
    errno = 0;
    const int fd = xp_connect_tcp(proxied ? self->proxy_host : url->host, proxied ? self->proxy_port : url->port,
                                  self->timeout);
    if (fd < 0) {
        const int err = errno;
        HTTP_ERROR(self, "%s : %s <%d=%s>", "xp_connect_tcp() fail", xp_ioerror_str(fd), err, strerror(err));
        return false;
    }
    xpwb_reset(self->wb, fd);
    write_request(self, url, req);
    bool ok = true;
    if (xpwb_flush(self->wb) != XP_FS_SUCCESS) {
        HTTP_ERROR(self, "xpwb_flush() fail : %s", xpwb_lasterrmsg(self->wb));
        ok = false;
    } else {
        // The text sent decides, not which pointer carried it: a server
        // answers any "HEAD" without a body.
        ok = __xphttp_receive_response(self, fd, strcmp(req.method, XP_HTTP_HEAD) == 0);
    }
    xp_close_socket(fd);
    // Unbind both from the closed descriptor: nothing left in the writer may
    // ever reach a descriptor that reuses the number.
    xpwb_reset(self->wb, -1);
    xprb_reset(self->rb, -1);
    return ok;
}

// The application's request, then the redirects it leads to.
xp_bool run(xp_http_t* self, const xp_http_url_t* first, const Request& req)
{
    self->auto_redirect.current = 0;
    if (!send_once(self, first, req))
        return xp_false;
    ParsedUrl next;
    // The response at hand came from the host and port the application
    // named: only such a response may write the application's cookies.
    bool from_first = true;
    for (;;) {
        if (self->auto_redirect.limit == 0)
            return !self->auto_set_cookie || __xphttp_set_cookie_from_response(self) ? xp_true : xp_false;
        if (!followed_as_redirect(self))
            return xp_true;
        ++self->auto_redirect.current;
        // The cookies go with the follow-up request.
        if (from_first && !__xphttp_set_cookie_from_response(self))
            return xp_false;
        if (!location_url(self, next))
            return xp_false;
        Request follow;
        // A POST's answer is fetched with a GET, whatever the GET operations
        // would send; they follow with their own method.
        follow.method = req.post || req.boundary ? XP_HTTP_GET : self->request_method;
        follow.foreign = !same_origin(first, &next.url);
        from_first = !follow.foreign;
        if (!send_once(self, &next.url, follow))
            return xp_false;
    }
}

// The query buffers have no maximum length: false means lack of memory.
bool encode_param(xp_membuf_t* q, const char* name, const char* value)
{
    return xpmb_add_str_url_encode(q, name) && xpmb_add_char(q, '=') && (!value || xpmb_add_str_url_encode(q, value));
}

// A query cut short by lack of memory would still be a valid request, for
// something else: it is never sent.
xp_bool get_with(xp_http_t* self, const xp_http_url_t* url, const xp_membuf_t* query, bool complete)
{
    if (!complete) {
        no_memory(self, "Query parameters");
        return xp_false;
    }
    Request req;
    req.method = self->request_method;
    req.query = query;
    return run(self, url, req);
}

xp_bool get_array(xp_http_t* self, const xp_http_url_t* url, const xp_key_data_pair_t* params)
{
    xp_membuf_t q;
    xp_init_membuf(&q, 256);
    bool complete = true;
    for (const xp_key_data_pair_t* p = params; complete && p && p->key; ++p) {
        if (p != params)
            complete = xpmb_add_char(&q, '&');
        complete = complete && encode_param(&q, static_cast<const char*>(p->key), static_cast<const char*>(p->data));
    }
    const xp_bool ok = get_with(self, url, &q, complete);
    xp_close_membuf(&q);
    return ok;
}

xp_bool get_va(xp_http_t* self, const xp_http_url_t* url, va_list ap)
{
    xp_membuf_t q;
    xp_init_membuf(&q, 256);
    bool complete = true;
    const char* name = va_arg(ap, const char*);
    while (complete && name) {
        const char* value = va_arg(ap, const char*);
        complete = encode_param(&q, name, value);
        if (!value)
            break;
        name = va_arg(ap, const char*);
        if (name)
            complete = complete && xpmb_add_char(&q, '&');
    }
    const xp_bool ok = get_with(self, url, &q, complete);
    xp_close_membuf(&q);
    return ok;
}

// The quote would end the quoted name early; it is written as "%22", as
// browsers do, so that servers already read it back.
bool add_quoted(xp_membuf_t* mb, const char* s)
{
    bool ok = xpmb_add_char(mb, '"');
    for (; ok && *s; ++s)
        ok = *s == '"' ? xpmb_add_str(mb, "%22") : xpmb_add_char(mb, *s);
    return ok && xpmb_add_char(mb, '"');
}

// The bytes add_quoted writes for s.
uint64_t quoted_size(const char* s)
{
    uint64_t n = 2;
    for (; *s; ++s)
        n += *s == '"' ? 3 : 1;
    return n;
}

// "----delimiter-by-quilbeck-" and two six-digit base-62 clock readings.
void make_boundary(char* out)
{
    const int opt = 62 | ('0' << 16) | INT_MIN;
    char a[7], b[7];
    xp_convert(xp_time_ms() % kBase62Pow5, a, sizeof a, opt);
    xp_convert(xp_time_us() % kBase62Pow5, b, sizeof b, opt);
    snprintf(out, 40, "%s%s%s", kBoundaryPrefix, a, b);
}

// The fixed texts of a multipart body, shared by the pass that sizes it and
// the one that writes it, so that the two cannot disagree.
constexpr char kPartHead[] = "\r\nContent-Disposition: form-data; name=";
constexpr char kPartFile[] = "; filename=";
constexpr char kPartType[] = "\r\nContent-Type: ";
constexpr char kOctetStream[] = "application/octet-stream";
constexpr char kPartBody[] = "\r\n\r\n";

uint64_t text_size(const char* s, size_t literal) { return s ? strlen(s) : literal - 1; }

// One part's five arguments; false at the null name that ends the list.
struct Part {
    const char* name;
    const char* data;
    int size;  // negative: data is a NUL-terminated text
    const char* filename;
    const char* ctype;
};

bool next_part(va_list* ap, Part* p)
{
    p->name = va_arg(*ap, const char*);
    if (!p->name)
        return false;
    p->data = va_arg(*ap, const char*);
    p->size = va_arg(*ap, int);
    p->filename = va_arg(*ap, const char*);
    p->ctype = va_arg(*ap, const char*);
    return true;
}

uint64_t data_size(const Part& p) { return p.size >= 0 ? static_cast<uint64_t>(p.size) : strlen(p.data); }

// Saturates rather than wraps: a sum that reached the top is refused as too
// large, never taken for a small one.
void add_size(uint64_t* total, uint64_t n) { *total = n > UINT64_MAX - *total ? UINT64_MAX : *total + n; }

// Checks every part and adds up the body's exact size before a byte of it
// is copied: a body that cannot be sent must not first take its size in
// memory (two parts of 1 GiB would take several). False with the error set.
bool size_multipart(xp_http_t* self, va_list* ap, size_t boundary_len, uint64_t* total)
{
    *total = 0;
    Part p;
    while (next_part(ap, &p)) {
        if (has_line_break(p.name) || has_line_break(p.filename) || (p.filename && has_line_break(p.ctype))) {
            HTTP_ERROR(self, "Invalid multipart part <%s> : CR or LF in its name, file name or type", p.name);
            return false;
        }
        add_size(total, 2 + boundary_len + sizeof kPartHead - 1);
        add_size(total, quoted_size(p.name));
        if (p.filename) {
            add_size(total, sizeof kPartFile - 1 + quoted_size(p.filename) + sizeof kPartType - 1);
            add_size(total, text_size(p.ctype, sizeof kOctetStream));
        }
        add_size(total, sizeof kPartBody - 1);
        add_size(total, data_size(p));
        add_size(total, 2);
    }
    add_size(total, 2 + boundary_len + 4);
    // Parts of int sizes, or texts of any length, can add up beyond an
    // int: a length cut to 32 bits would announce another body than the one
    // written.
    if (*total > static_cast<uint64_t>(INT_MAX)) {
        HTTP_ERROR(self, "Multipart body too large : %llu bytes, at most %d", static_cast<unsigned long long>(*total),
                   INT_MAX);
        return false;
    }
    return true;
}

// Writes the parts that size_multipart accepted into mb, which already has
// room for all of them.
bool build_multipart(xp_membuf_t* mb, va_list* ap, const char* boundary)
{
    bool ok = true;
    Part p;
    while (ok && next_part(ap, &p)) {
        ok = xpmb_add_str_v(mb, "--", boundary, kPartHead, nullptr) && add_quoted(mb, p.name);
        if (ok && p.filename)
            ok = xpmb_add_str(mb, kPartFile) && add_quoted(mb, p.filename) &&
                 xpmb_add_str_v(mb, kPartType, p.ctype ? p.ctype : kOctetStream, nullptr);
        ok = ok && xpmb_add_str(mb, kPartBody) &&
             xpmb_add_data(mb, p.data, static_cast<int>(data_size(p))) && xpmb_add_str(mb, "\r\n");
    }
    return ok && xpmb_add_str_v(mb, "--", boundary, "--\r\n", nullptr);
}

xp_bool post_multipart(xp_http_t* self, const xp_http_url_t* url, va_list ap)
{
    char boundary[40];
    make_boundary(boundary);
    uint64_t total = 0;
    va_list sizing;
    va_copy(sizing, ap);
    const bool fits = size_multipart(self, &sizing, strlen(boundary), &total);
    va_end(sizing);
    if (!fits)
        return xp_false;
    xp_membuf_t mb;
    xp_init_membuf(&mb, kMultipartChunk);
    // The body buffer has no maximum length and is sized up front: a
    // refusal is lack of memory, and a body missing a part is never sent.
    bool ok = xpmb_ensure(&mb, static_cast<size_t>(total)) != xp_false;
    if (ok) {
        va_list parts;
        va_copy(parts, ap);
        ok = build_multipart(&mb, &parts, boundary);
        va_end(parts);
    }
    xp_bool result = xp_false;
    if (!ok) {
        no_memory(self, "Multipart body");
    } else {
        Request req;
        req.method = XP_HTTP_POST;
        req.boundary = boundary;
        req.body = xpmb_data(&mb);
        req.bodylen = static_cast<int>(xpmb_size(&mb));
        result = run(self, url, req);
    }
    xp_close_membuf(&mb);
    return result;
}

}  // namespace

// ---- Object and options ---------------------------------------------------

void xp_init_http(xp_http_t* self, const char* user_agent)
{
    memset(self, 0, sizeof *self);
    xp_init_respool(&self->rp);
    if (user_agent) {
        self->user_agent = xprp_strcat_v(&self->rp, "User-Agent: ", user_agent, "\r\n", nullptr);
        if (!self->user_agent)
            XP_OUT_OF_MEMORY();
    } else {
        self->user_agent = const_cast<char*>(kDefaultUserAgent);
    }
    self->rb = static_cast<xp_readbuf_t*>(xprp_add(&self->rp, xp_create_readbuf(-1, kIoSize), destroy_readbuf));
    self->wb = static_cast<xp_writebuf_t*>(xprp_add(&self->rp, xp_create_writebuf(-1, kIoSize), destroy_writebuf));
    // A request that the socket will not take fails rather than queueing.
    self->wb->max_pending = 0;
    self->timeout = -1;
    self->request_method = XP_HTTP_GET;
}

xp_http_t* xp_create_http(const char* user_agent)
{
    auto* self = static_cast<xp_http_t*>(malloc(sizeof(xp_http_t)));
    if (!self)
        XP_OUT_OF_MEMORY();
    xp_init_http(self, user_agent);
    return self;
}

void xp_close_http(xp_http_t* self)
{
    xp_close_respool(&self->rp);
    free(self->proxy_host);
    self->proxy_host = nullptr;
}

void xp_destroy_http(xp_http_t* self)
{
    xp_close_http(self);
    free(self);
}

void xphttp_set_timeout(xp_http_t* self, int timeout)
{
    self->timeout = timeout;
    self->wb->timeout = timeout;
    self->rb->timeout = timeout;
}

void xphttp_set_proxy(xp_http_t* self, const char* host, int port)
{
    free(self->proxy_host);
    self->proxy_host = nullptr;
    if (host) {
        self->proxy_host = strdup(host);
        if (!self->proxy_host)
            XP_OUT_OF_MEMORY();
    }
    self->proxy_port = port;
}

void xphttp_add_header(xp_http_t* self, const char* name, const char* value)
{
    self->header_dirty = xp_true;
    if (!self->headers)
        self->headers = new_table(self, XP_HASH_SIZE_20, false);
    xpht_update(self->headers, name, value);
}

void xphttp_del_header(xp_http_t* self, const char* name)
{
    if (self->headers && xpht_del(self->headers, name))
        self->header_dirty = xp_true;
}

void xphttp_clear_headers(xp_http_t* self)
{
    if (self->headers && xpht_count(self->headers) > 0) {
        xpht_clear(self->headers);
        self->header_dirty = xp_true;
    }
}

void xphttp_add_cookie(xp_http_t* self, const char* name, const char* value)
{
    self->cookie_dirty = xp_true;
    if (!self->cookies)
        self->cookies = new_table(self, XP_HASH_SIZE_40, false);
    xpht_update(self->cookies, name, value);
}

void xphttp_del_cookie(xp_http_t* self, const char* name)
{
    if (self->cookies && xpht_del(self->cookies, name))
        self->cookie_dirty = xp_true;
}

void xphttp_clear_cookies(xp_http_t* self)
{
    if (self->cookies && xpht_count(self->cookies) > 0) {
        xpht_clear(self->cookies);
        self->cookie_dirty = xp_true;
    }
}

// ---- Requests --------------------------------------------------------------

xp_bool xphttp_get_url(xp_http_t* self, xp_http_url_t* url, xp_key_data_pair_t* params)
{
    return get_array(self, url, params);
}

xp_bool xphttp_get_url_v(xp_http_t* self, xp_http_url_t* url, ...)
{
    va_list ap;
    va_start(ap, url);
    const xp_bool ok = get_va(self, url, ap);
    va_end(ap);
    return ok;
}

xp_bool xphttp_get(xp_http_t* self, const char* url, xp_key_data_pair_t* params)
{
    ParsedUrl u;
    return parse_url(self, url, u) ? get_array(self, &u.url, params) : xp_false;
}

xp_bool xphttp_get_v(xp_http_t* self, const char* url, ...)
{
    ParsedUrl u;
    if (!parse_url(self, url, u))
        return xp_false;
    va_list ap;
    va_start(ap, url);
    const xp_bool ok = get_va(self, &u.url, ap);
    va_end(ap);
    return ok;
}

xp_bool xphttp_post_url(xp_http_t* self, xp_http_url_t* url, const void* postdata, int datalen)
{
    Request req;
    req.method = XP_HTTP_POST;
    req.post = true;
    req.body = postdata;
    req.bodylen = datalen > 0 ? datalen : 0;
    return run(self, url, req);
}

xp_bool xphttp_post(xp_http_t* self, const char* url, const void* postdata, int datalen)
{
    ParsedUrl u;
    return parse_url(self, url, u) ? xphttp_post_url(self, &u.url, postdata, datalen) : xp_false;
}

xp_bool xphttp_post_url_v(xp_http_t* self, xp_http_url_t* url, ...)
{
    va_list ap;
    va_start(ap, url);
    const xp_bool ok = post_multipart(self, url, ap);
    va_end(ap);
    return ok;
}

xp_bool xphttp_post_v(xp_http_t* self, const char* url, ...)
{
    ParsedUrl u;
    if (!parse_url(self, url, u))
        return xp_false;
    va_list ap;
    va_start(ap, url);
    const xp_bool ok = post_multipart(self, &u.url, ap);
    va_end(ap);
    return ok;
}

// ---- Response accessors ----------------------------------------------------

unsigned int xphttp_response_ncode(xp_http_t* self) { return self->response.result.ncode; }

const char* xphttp_response_header(xp_http_t* self, const char* name)
{
    if (!self->response.headers)
        return nullptr;
    return static_cast<const char*>(xpht_get(self->response.headers, name));
}

const char* xphttp_response_location(xp_http_t* self) { return xphttp_response_header(self, "Location"); }

void xphttp_set_response_maxlength(xp_http_t* self, int maxlen)
{
    self->resp_maxlen = maxlen > 0 ? maxlen : 0;
    // The new cap holds for the stored body at once, not only the next one.
    if (self->response.content)
        xpmb_set_maxlength(self->response.content, static_cast<size_t>(self->resp_maxlen));
}
