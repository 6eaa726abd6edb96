/* tubrin client and skey codec; see app/tubrin.h. Requests are assembled
 * whole and leave in one write; any reply not read to its end drops the
 * connection, since the stream position is then unknown. */
#include "app/tubrin.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/ioutil.h"
#include "io/sockutil.h"
#include "app/lineclient.hpp"

namespace {

using xp_lineclient::seterrmsgf;
using xp_lineclient::set_io_error;

constexpr size_t kKeyMax = 7;

/* ---- skey check -----------------------------------------------------------
 * The seed table, the shift constant and the alphabet are part of every skey
 * ever handed out: changing any of them invalidates keys in the field. */

constexpr int kShiftK = 29;
/* "0" is the digit 0, so the "0" fill of short values is plain zero padding
 * and every value has one spelling. */
constexpr char kMap[] = "0PiMmDH8etSGgNUCcW9qRpElVKITxYOnkb6swBQXvardj71of3ZyzhAF2u4LJ5";
static_assert(sizeof(kMap) == 63, "62 digits");

/* 256 seeds from a fixed splitmix32 sequence, computed at compile time. */
constexpr std::array<int32_t, 256> make_rand_tab()
{
    std::array<int32_t, 256> t{};
    uint32_t x = 0x7a3c91e5u;
    for (auto& v : t) {
        uint32_t z = (x += 0x9e3779b9u);
        z = (z ^ (z >> 16)) * 0x85ebca6bu;
        z = (z ^ (z >> 13)) * 0xc2b2ae35u;
        z ^= z >> 16;
        v = static_cast<int32_t>(z);
    }
    return t;
}
constexpr std::array<int32_t, 256> kRandTab = make_rand_tab();

/* Four digits of kMap, most significant first, "0" where no digit is left. */
void tb_conv62(uint32_t val, char* buf, int bufsz)
{
    for (int i = bufsz - 1; i >= 0; --i) {
        if (val == 0) {
            buf[i] = '0';
        } else {
            buf[i] = kMap[val % 62];
            val /= 62;
        }
    }
}

/* The check of s into dest (4 characters, no NUL). The arithmetic is done on
 * unsigned 32-bit words so that no step can overflow; the results are those
 * of two's-complement signed arithmetic with an arithmetic right shift. */
void tb_hashf(const char* s, char* dest)
{
    if (s == nullptr || *s == '\0') {
        memcpy(dest, "0000", 4);
        return;
    }
    uint32_t h = static_cast<uint32_t>(kRandTab[static_cast<unsigned char>(*s)]);
    for (const char* p = s; *p; ++p) {
        const int c = static_cast<signed char>(*p);
        const unsigned shift = static_cast<unsigned>(c % kShiftK) & 31u;
        const uint32_t asr = (h >> 1) | (h & 0x80000000u);
        h = static_cast<uint32_t>(c) ^ (asr ^ (h << shift));
    }
    const uint32_t mag = (h & 0x80000000u) ? 0u - h : h;
    tb_conv62(mag % 14776336u, dest, 4);
}

/* ---- Lines ---------------------------------------------------------------- */

/* A request line built in one piece: small lines on the stack, long ones on
 * the heap. One write per request keeps a line from being split by Nagle's
 * algorithm or cut in the middle by a failure between writes. */
class Line {
public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line()
    {
        if (p_ != stack_)
            free(p_);
    }
    const char* data() const { return p_; }
    int size() const { return static_cast<int>(n_); }
    void put(const char* s, size_t n)
    {
        reserve(n);
        memcpy(p_ + n_, s, n);
        n_ += n;
    }
    void put(const char* s) { put(s, strlen(s)); }
    /* "#" "##", LF "#n", CR "#r", space "#_", "=" "#>"; null is empty. Runs
     * without those bytes are copied whole. */
    void put_escaped(const char* s)
    {
        if (s == nullptr)
            return;
        const size_t len = strlen(s);
        reserve(2 * len);
        char* d = p_ + n_;
        for (const char* q = s;;) {
            const size_t run = strcspn(q, "#\n\r =");
            memcpy(d, q, run);
            d += run;
            q += run;
            if (*q == '\0')
                break;
            *d++ = '#';
            switch (*q++) {
            case '#': *d++ = '#'; break;
            case '\n': *d++ = 'n'; break;
            case '\r': *d++ = 'r'; break;
            case ' ': *d++ = '_'; break;
            default: *d++ = '>'; break;
            }
        }
        n_ = static_cast<size_t>(d - p_);
    }

private:
    void reserve(size_t extra)
    {
        if (n_ + extra <= cap_)
            return;
        size_t cap = cap_ * 2;
        while (cap < n_ + extra)
            cap *= 2;
        char* p = static_cast<char*>(p_ == stack_ ? malloc(cap) : realloc(p_, cap));
        if (p == nullptr)
            XP_OUT_OF_MEMORY();
        if (p_ == stack_)
            memcpy(p, stack_, n_);
        p_ = p;
        cap_ = cap;
    }

    char stack_[512];
    char* p_ = stack_;
    size_t n_ = 0;
    size_t cap_ = sizeof(stack_);
};

/* In place: "##" "#", "#0" ends the text, "#>" "=", "#_" space, "#n" LF,
 * "#r" CR; any other "#x" and a final "#" stay as they are. */
char* tb_unescape(char* str)
{
    if (str == nullptr)
        return const_cast<char*>("");
    char* d = strchr(str, '#');
    if (d == nullptr)
        return str;  // the common case: nothing to unescape
    for (const char* s = d; *s; ++s) {
        if (*s != '#' || s[1] == '\0') {
            *d++ = *s;
            continue;
        }
        char r;
        switch (s[1]) {
        case '#': r = '#'; break;
        case '0': *d = '\0'; return str;
        case '>': r = '='; break;
        case '_': r = ' '; break;
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        default: *d++ = *s; continue;
        }
        *d++ = r;
        ++s;
    }
    *d = '\0';
    return str;
}

/* A failed copy must not go into the table as null: the list would come
 * back whole-looking with an item missing its key or value. */
void* tb_strdup(const void* p)
{
    if (p == nullptr)
        return nullptr;
    char* d = strdup(static_cast<const char*>(p));
    if (d == nullptr)
        XP_OUT_OF_MEMORY();
    return d;
}
void tb_free(void* p) { free(p); }

/* The raw key goes into every request line unescaped, so it must not be able
 * to end the line or add fields to it. */
bool key_usable(const char* key)
{
    if (*key == '\0')
        return false;
    for (const char* p = key; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '#' || c == '=')
            return false;
    }
    return true;
}

bool allowed(const xp_tubrin_t* self, int bits) { return (self->status & bits) == bits; }

/* The reply stream can no longer be trusted: close it, keep the bound key. */
void drop(xp_tubrin_t* self)
{
    xp_close_socket(self->sock);
    self->sock = -1;
    self->status &= ~XP_TR_CONNECTED;
    xprb_reset(self->rb, -1);
}

xp_tubrin_result_t send_line(xp_tubrin_t* self, const Line& line)
{
    const int n = xp_write_all(self->sock, const_cast<char*>(line.data()), line.size(), self->timeout);
    if (n == line.size())
        return XP_TR_SUCCESS;
    set_io_error(self, n);
    drop(self);
    return XP_TR_NETERROR;
}

/* The next reply line and its length, or null with *rc set and the
 * connection dropped. */
char* read_reply(xp_tubrin_t* self, size_t* len, xp_tubrin_result_t* rc)
{
    char* line = xp_lineclient::read_line(self->rb, len);
    if (line != nullptr)
        return line;
    *rc = self->rb->lasterr_code == XP_IOERROR_OVERFLOW ? XP_TR_OVERFLOWERROR : XP_TR_NETERROR;
    seterrmsgf(self, "%s", xprb_lasterrmsg(self->rb));
    drop(self);
    return nullptr;
}

/* Sends the request and reads the first reply line (its length into *len
 * when len is not null); null with *rc set on a failure. */
char* request(xp_tubrin_t* self, const Line& line, xp_tubrin_result_t* rc, size_t* len = nullptr)
{
    *rc = send_line(self, line);
    if (*rc != XP_TR_SUCCESS)
        return nullptr;
    size_t n;
    return read_reply(self, len ? len : &n, rc);
}

bool is_404(const char* line) { return strncmp(line, "404 ", 4) == 0; }
bool is_200(const char* line) { return strncmp(line, "200 ", 4) == 0; }

xp_tubrin_result_t server_error(xp_tubrin_t* self, const char* line)
{
    seterrmsgf(self, "%s", line);
    return XP_TR_SERVERERROR;
}

void start(Line& line, const char* cmd, const xp_tubrin_t* self)
{
    line.put(cmd);
    line.put(self->rawskey);
}

/* A request naming only the bound key; returns its first reply line, or null
 * with *rc set. */
char* key_request(xp_tubrin_t* self, const char* cmd, xp_tubrin_result_t* rc)
{
    Line line;
    start(line, cmd, self);
    line.put("\n", 1);
    return request(self, line, rc);
}

/* A request about one item: the key travels escaped, so it cannot end the
 * line or split a field. */
void start_item(Line& line, const char* cmd, const xp_tubrin_t* self, const char* itemkey)
{
    start(line, cmd, self);
    line.put(" ", 1);
    line.put_escaped(itemkey);
}

/* A reply that carries nothing but its status: 404 is success without data,
 * anything but 200 is the server's error. */
xp_tubrin_result_t status_reply(xp_tubrin_t* self, const char* reply)
{
    if (is_404(reply))
        return XP_TR_SUCCESS_NODATA;
    if (is_200(reply))
        return XP_TR_SUCCESS;
    return server_error(self, reply);
}

}  // namespace

/* ---- Lifecycle -------------------------------------------------------------- */

void xp_init_tubrin(xp_tubrin_t* self, const char* host, int port, int bufsz, int timeout)
{
    char* h = strdup(host);
    if (h == nullptr)
        XP_OUT_OF_MEMORY();
    self->host = h;
    self->port = port;
    self->timeout = timeout;
    self->status = 0;
    self->sock = -1;
    self->rb = xp_create_readbuf(-1, bufsz);
    if (self->rb == nullptr)
        XP_OUT_OF_MEMORY();
    memset(self->rawskey, 0, sizeof(self->rawskey));
    self->lasterr = nullptr;
}

xp_tubrin_t* xp_create_tubrin(const char* host, int port, int bufsz, int timeout)
{
    auto* self = static_cast<xp_tubrin_t*>(malloc(sizeof(xp_tubrin_t)));
    if (self == nullptr)
        XP_OUT_OF_MEMORY();
    xp_init_tubrin(self, host, port, bufsz, timeout);
    return self;
}

void xp_close_tubrin(xp_tubrin_t* self)
{
    if (self->status & XP_TR_CONNECTED)
        xptb_disconnect(self);
    free(const_cast<char*>(self->host));
    self->host = nullptr;
    xp_destroy_readbuf(self->rb);
    self->rb = nullptr;
    xp_lineclient::free_error(self);
}

void xp_destroy_tubrin(xp_tubrin_t* self)
{
    xp_close_tubrin(self);
    free(self);
}

xp_tubrin_result_t xptb_connect(xp_tubrin_t* self)
{
    if (self->status & XP_TR_CONNECTED)
        return XP_TR_APICALLERROR;
    if (!xp_lineclient::open_socket(self, self->host))
        return XP_TR_NETERROR;
    self->status |= XP_TR_CONNECTED;
    return XP_TR_SUCCESS;
}

xp_tubrin_result_t xptb_disconnect(xp_tubrin_t* self)
{
    if (!(self->status & XP_TR_CONNECTED))
        return XP_TR_APICALLERROR;
    drop(self);
    self->status = 0;
    return XP_TR_SUCCESS;
}

void xptb_bind(xp_tubrin_t* self, const char* rawskey)
{
    char key[kKeyMax + 1];
    strncpy(key, rawskey, kKeyMax);
    key[kKeyMax] = '\0';
    if (!key_usable(key)) {
        seterrmsgf(self, "Invalid Key <%s>", key);
        self->rawskey[0] = '\0';
        self->status &= ~XP_TR_BOUND;
        return;
    }
    memcpy(self->rawskey, key, sizeof(key));
    self->status |= XP_TR_BOUND;
}

/* ---- Requests ----------------------------------------------------------------- */

xp_tubrin_result_t xptb_new(xp_tubrin_t* self, char** rawskey)
{
    if (!allowed(self, XP_TR_CONNECTED))
        return XP_TR_APICALLERROR;
    Line line;
    line.put("NEW\n");
    xp_tubrin_result_t rc;
    char* reply = request(self, line, &rc);
    if (reply == nullptr)
        return rc;
    if (!is_200(reply))
        return server_error(self, reply);
    char key[kKeyMax + 1];
    strncpy(key, reply + 4, kKeyMax);
    key[kKeyMax] = '\0';
    if (!key_usable(key))
        return server_error(self, reply);
    memcpy(self->rawskey, key, sizeof(key));
    self->status |= XP_TR_BOUND;
    *rawskey = self->rawskey;
    return XP_TR_SUCCESS;
}

xp_tubrin_result_t xptb_put(xp_tubrin_t* self, const char* itemkey, const char* value)
{
    if (!allowed(self, XP_TR_CONNECTED | XP_TR_BOUND))
        return XP_TR_APICALLERROR;
    Line line;
    start_item(line, "PUT ", self, itemkey);
    line.put("=", 1);
    line.put_escaped(value);
    line.put("\n", 1);
    xp_tubrin_result_t rc;
    char* reply = request(self, line, &rc);
    if (reply == nullptr)
        return rc;
    return status_reply(self, reply);
}

xp_tubrin_result_t xptb_del(xp_tubrin_t* self, const char* itemkey) { return xptb_put(self, itemkey, nullptr); }

xp_tubrin_result_t xptb_get(xp_tubrin_t* self, const char* itemkey, char** value)
{
    if (!allowed(self, XP_TR_CONNECTED | XP_TR_BOUND))
        return XP_TR_APICALLERROR;
    Line line;
    start_item(line, "GET ", self, itemkey);
    line.put("\n", 1);
    xp_tubrin_result_t rc;
    size_t len;
    char* reply = request(self, line, &rc, &len);
    if (reply == nullptr)
        return rc;
    if (is_404(reply)) {
        *value = nullptr;
        return XP_TR_SUCCESS_NODATA;
    }
    if (!is_200(reply))
        return server_error(self, reply);
    /* Values travel escaped both ways, as in lists: a stored LF can only
     * come back as "#n". Only a payload of no bytes is empty; one that
     * starts with a NUL byte reads as an empty text, as "#0" does. */
    *value = len > 4 ? tb_unescape(reply + 4) : nullptr;
    return XP_TR_SUCCESS;
}

xp_tubrin_result_t xptb_get_all(xp_tubrin_t* self, xp_hashtable_t** ht, int hashsz)
{
    *ht = nullptr;
    if (!allowed(self, XP_TR_CONNECTED | XP_TR_BOUND))
        return XP_TR_APICALLERROR;
    xp_tubrin_result_t rc;
    char* reply = key_request(self, "LST ", &rc);
    if (reply == nullptr)
        return rc;
    if (is_404(reply))
        return XP_TR_SUCCESS_NODATA;
    if (!is_200(reply))
        return server_error(self, reply);
    xp_hashtable_t* table = xp_create_hashtable(hashsz, nullptr, nullptr, tb_strdup, tb_free, tb_strdup, tb_free);
    /* Only an empty line ends the list: a list cut short by a failure is not
     * handed out as if it were whole. */
    for (;;) {
        size_t len;
        char* item = read_reply(self, &len, &rc);
        if (item == nullptr)
            break;
        if (len == 0) {
            *ht = table;
            return XP_TR_SUCCESS;
        }
        /* The "=" is looked for in the whole line, so a NUL byte before it
         * does not make the line malformed; each half then reads as the C
         * text before its first NUL. */
        auto* eq = static_cast<char*>(memchr(item, '=', len));
        if (eq == nullptr) {
            seterrmsgf(self, "Invalid Response <%s>", item);
            drop(self);
            rc = XP_TR_PROTOERROR;
            break;
        }
        *eq = '\0';
        xpht_put(table, tb_unescape(item), tb_unescape(eq + 1));
    }
    xp_destroy_hashtable(table);
    return rc;
}

xp_tubrin_result_t xptb_purge(xp_tubrin_t* self)
{
    if (!allowed(self, XP_TR_CONNECTED | XP_TR_BOUND))
        return XP_TR_APICALLERROR;
    xp_tubrin_result_t rc;
    char* reply = key_request(self, "EXX ", &rc);
    if (reply == nullptr)
        return rc;
    rc = status_reply(self, reply);
    if (rc != XP_TR_SERVERERROR)
        self->status &= ~XP_TR_BOUND;
    return rc;
}

const char* xptb_lasterror(xp_tubrin_t* self) { return self->lasterr ? self->lasterr : "NO ERROR"; }

/* ---- skeys ------------------------------------------------------------------- */

char* xp_encode_rawskey(const char* s, char* dest)
{
    tb_hashf(s, dest);
    memcpy(dest + 4, s, strlen(s) + 1);
    return dest;
}

char* xprp_encode_rawskey(xp_respool_t* pool, const char* s)
{
    auto* dest = static_cast<char*>(xprp_malloc(pool, static_cast<int>(strlen(s)) + 5));
    return dest ? xp_encode_rawskey(s, dest) : nullptr;
}

const char* xp_decode_skey(const char* s)
{
    if (s == nullptr || strnlen(s, 4) < 4)
        return nullptr;
    char check[4];
    tb_hashf(s + 4, check);
    return memcmp(check, s, 4) == 0 ? s + 4 : nullptr;
}

__xptb_skey_params_t __xptb_skey_params(void) { return {kRandTab.data(), kShiftK, kMap}; }
