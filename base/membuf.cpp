// Growable byte buffer and its two-way stream. Each adder grows the block by
// one of three rules (byte-wise adders start at chunksz and double, bulk
// adders double from the current capacity, printf grows from chunksz and
// stops at the maximum length); all sizes are size_t and every rule refuses
// rather than wraps. The empty state's static string is never written,
// reallocated or freed: bufsz 0 is what marks it.
#include "base/membuf.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/util.h"

namespace {

char __s_empty_buf[1] = {0};

size_t content_size(const xp_membuf_t* mb) { return static_cast<size_t>(mb->end - mb->buf); }

// Moves the content into a block of capacity cap (cap + 1 bytes). On failure
// the buffer is untouched.
bool reallocate(xp_membuf_t* mb, size_t cap)
{
    const size_t len = content_size(mb);
    void* p = mb->bufsz ? std::realloc(mb->buf, cap + 1) : std::malloc(cap + 1);
    if (!p)
        return false;
    mb->buf = static_cast<char*>(p);
    mb->end = mb->buf + len;
    mb->bufsz = cap;
    return true;
}

// Doubles cap until it reaches needed; false when that would overflow (the
// + 1 of the block included).
bool double_until(size_t& cap, size_t needed)
{
    while (cap < needed) {
        if (cap > (SIZE_MAX - 1) / 2)
            return false;
        cap *= 2;
    }
    return true;
}

// Byte rule: what adding one byte at a time would do, in one step. An empty
// buffer takes chunksz, a full one doubles.
bool grow_bytewise(xp_membuf_t* mb, size_t needed)
{
    if (needed <= mb->bufsz)
        return true;
    size_t cap = mb->bufsz ? mb->bufsz : static_cast<size_t>(mb->chunksz);
    return double_until(cap, needed) && reallocate(mb, cap);
}

// Bulk rule: room for needed bytes in total, or nothing.
bool reserve_bulk(xp_membuf_t* mb, size_t needed)
{
    if (mb->maxlen && needed > mb->maxlen)
        return false;
    if (needed <= mb->bufsz)
        return true;
    size_t cap = mb->bufsz ? mb->bufsz : 1;
    if (cap > (SIZE_MAX - 1) / 2)
        return false;
    cap *= 2;
    return double_until(cap, needed) && reallocate(mb, cap);
}

bool prepare_bulk(xp_membuf_t* mb, size_t n)
{
    const size_t len = content_size(mb);
    return n <= SIZE_MAX - len && reserve_bulk(mb, len + n);
}

// How many of n bytes the maximum length lets in (*take); false when it lets
// in none, as the byte rule's test before each byte would find.
bool room_bytewise(const xp_membuf_t* mb, size_t n, size_t* take)
{
    const size_t len = content_size(mb);
    *take = n;
    if (mb->maxlen) {
        if (len >= mb->maxlen)
            return false;
        if (n > mb->maxlen - len)
            *take = mb->maxlen - len;
    }
    return true;
}

// Where s sits inside the block, so that it can be found again after the
// block moved (appending a buffer's own content to itself), or -1.
ptrdiff_t offset_in_block(const xp_membuf_t* mb, const void* s)
{
    const auto p = reinterpret_cast<uintptr_t>(s);
    const auto start = reinterpret_cast<uintptr_t>(mb->buf);
    if (mb->bufsz && p >= start && p <= start + mb->bufsz)
        return static_cast<ptrdiff_t>(p - start);
    return -1;
}

// Appends up to n bytes by the byte rule; true when all of them went in.
bool append_bytewise(xp_membuf_t* mb, const char* s, size_t n)
{
    const size_t used = content_size(mb);
    if (n <= mb->bufsz - used && (!mb->maxlen || used + n <= mb->maxlen)) {
        std::memmove(mb->end, s, n);
        mb->end += n;
        return true;
    }
    if (n == 0)
        return true;
    size_t take;
    if (!room_bytewise(mb, n, &take))
        return false;
    const ptrdiff_t off = offset_in_block(mb, s);
    if (!grow_bytewise(mb, content_size(mb) + take))
        return false;
    if (off >= 0)
        s = mb->buf + off;
    std::memmove(mb->end, s, take);
    mb->end += take;
    return take == n;
}

// ---- printf ------------------------------------------------------------

struct printf_context {
    xp_format_buffer_t buffer;  // first: the callback's record is the context
    xp_membuf_t* mb;
};

// Formatter rule: from chunksz upwards, doubling, never past maxlen.
xp_bool newbuf_585691d9c977901cfdce9a3f944a5749(xp_format_buffer_t* buffer)
{
    xp_membuf_t* mb = reinterpret_cast<printf_context*>(buffer)->mb;
    const size_t old = mb->bufsz;
    const size_t chunk = static_cast<size_t>(mb->chunksz);
    if (mb->maxlen && old >= mb->maxlen)
        return xp_false;
    if (old > (SIZE_MAX - 1) / 2)
        return xp_false;
    size_t cap = 2 * old > chunk ? 2 * old : chunk;
    if (mb->maxlen && cap > mb->maxlen)
        cap = mb->maxlen;
    if (!reallocate(mb, cap))
        return xp_false;
    buffer->buf = mb->buf + old;
    buffer->end = mb->buf + cap;
    return xp_true;
}

// ---- stream ------------------------------------------------------------

struct __membuf_stream {
    xpi_iostream stream;
    xp_membuf_t* mb;
    int roffset;  // bytes already handed out by read
};

void __stream_destroy(void* self) { std::free(self); }

const char* __stream_lasterrmsg(void*) { return "NO ERROR"; }

int __stream_lasterrcode(void*) { return 0; }

void* __stream_read(void* self, int* read_size)
{
    auto* st = static_cast<__membuf_stream*>(self);
    size_t len = content_size(st->mb);
    if (len > INT_MAX)
        len = INT_MAX;
    const int unread = static_cast<int>(len) - st->roffset;
    if (unread <= 0) {
        // Cleared or shortened below what was handed out: what is written
        // from now on is read from the new end.
        st->roffset = static_cast<int>(len);
        *read_size = 0;
        return nullptr;
    }
    void* p = st->mb->buf + st->roffset;
    st->roffset += unread;
    *read_size = unread;
    return p;
}

int __stream_write(void* self, const void* data, int size)
{
    auto* st = static_cast<__membuf_stream*>(self);
    return xpmb_add_data(st->mb, data, size) ? size : -1;
}

xp_bool __stream_flush(void*) { return xp_true; }

constexpr __membuf_stream __membuf_stream_template = {
    {__stream_destroy, __stream_lasterrmsg, __stream_lasterrcode, __stream_read, __stream_write, __stream_flush},
    nullptr,
    0,
};

}  // namespace

extern "C" {

void xp_init_membuf(xp_membuf_t* self, int chunksize)
{
    self->buf = self->end = __s_empty_buf;
    self->bufsz = 0;
    self->chunksz = chunksize > 1 ? chunksize : 1;
    self->maxlen = 0;
}

void xp_close_membuf(xp_membuf_t* self)
{
    if (self->bufsz)
        std::free(self->buf);
    self->buf = self->end = __s_empty_buf;
    self->bufsz = 0;
}

xp_membuf_t* xp_create_membuf(int chunksz)
{
    auto* mb = static_cast<xp_membuf_t*>(std::malloc(sizeof(xp_membuf_t)));
    if (mb)
        xp_init_membuf(mb, chunksz);
    return mb;
}

void xp_destroy_membuf(xp_membuf_t* self)
{
    if (!self)
        return;
    xp_close_membuf(self);
    std::free(self);
}

void xpmb_reset(xp_membuf_t* self) { xp_close_membuf(self); }

void xpmb_clear(xp_membuf_t* self) { self->end = self->buf; }

const char* xpmb_tostr(xp_membuf_t* self)
{
    if (self->bufsz)
        *self->end = '\0';
    return self->buf;
}

xp_bool xpmb_add_str(xp_membuf_t* self, const char* s)
{
    return append_bytewise(self, s, std::strlen(s)) ? xp_true : xp_false;
}

xp_bool xpmb_add_str_v(xp_membuf_t* self, ...)
{
    xp_bool ok = xp_true;
    va_list ap;
    va_start(ap, self);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        ok = xpmb_add_str(self, s);
        if (!ok)
            break;
    }
    va_end(ap);
    return ok;
}

xp_bool xpmb_add_str_url_encode(xp_membuf_t* self, const char* s)
{
    const size_t n = std::strlen(s);
    size_t outlen = 0;
    for (size_t i = 0; i < n; i++)
        outlen += XP_CHAR_IS(s[i], XP_CHAR_URLSAFE) || s[i] == ' ' ? 1 : 3;
    if (outlen == 0)
        return xp_true;
    size_t take;
    if (!room_bytewise(self, outlen, &take))
        return xp_false;
    // Text taken from the buffer itself could move with the block or be
    // overtaken by the longer output: encode from a copy.
    char* copy = nullptr;
    if (offset_in_block(self, s) >= 0) {
        copy = static_cast<char*>(std::malloc(n));
        if (!copy)
            return xp_false;
        std::memcpy(copy, s, n);
        s = copy;
    }
    if (!grow_bytewise(self, content_size(self) + take)) {
        std::free(copy);
        return xp_false;
    }

    char* out = self->end;
    char* const stop = out + take;
    for (size_t i = 0; out < stop; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (XP_CHAR_IS(c, XP_CHAR_URLSAFE)) {
            *out++ = static_cast<char>(c);
        } else if (c == ' ') {
            *out++ = '+';
        } else {
            // The maximum length may cut an escape short.
            const char* hex = xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D + 3 * c;
            *out++ = '%';
            if (out < stop)
                *out++ = hex[0];
            if (out < stop)
                *out++ = hex[1];
        }
    }
    self->end = stop;
    std::free(copy);
    return take == outlen ? xp_true : xp_false;
}

xp_bool xpmb_add_char(xp_membuf_t* self, char c)
{
    const size_t len = content_size(self);
    if (self->maxlen && len >= self->maxlen)
        return xp_false;
    if (len == self->bufsz && !grow_bytewise(self, len + 1))
        return xp_false;
    *self->end++ = c;
    return xp_true;
}

xp_bool xpmb_add_data(xp_membuf_t* self, const void* s, int len)
{
    if (len < 0)
        return xp_false;
    const size_t n = static_cast<size_t>(len);
    const size_t used = content_size(self);
    if (n == 0)  // s may be null; the bulk rule still judges content past the limit
        return !self->maxlen || used <= self->maxlen ? xp_true : xp_false;
    if (n <= self->bufsz - used && (!self->maxlen || used + n <= self->maxlen)) {
        // Room exists: the block stays where it is, so s stays valid too.
        std::memmove(self->end, s, n);
        self->end += n;
        return xp_true;
    }
    const ptrdiff_t off = offset_in_block(self, s);
    if (!prepare_bulk(self, n))
        return xp_false;
    if (off >= 0)
        s = self->buf + off;
    std::memmove(self->end, s, n);
    self->end += n;
    return xp_true;
}

xp_bool xpmb_set_size(xp_membuf_t* self, size_t newsize)
{
    const size_t len = content_size(self);
    if (newsize < len) {
        self->end = self->buf + newsize;
        return xp_true;
    }
    // Keeping the length is a bulk request of 0 bytes: refused only when the
    // content is already past the limit.
    if (!prepare_bulk(self, newsize - len))
        return xp_false;
    self->end = self->buf + newsize;
    return xp_true;
}

xp_bool xpmb_ensure(xp_membuf_t* self, size_t newsize)
{
    if (newsize == content_size(self))
        return xp_true;
    return reserve_bulk(self, newsize) ? xp_true : xp_false;
}

void xpmb_set_maxlength(xp_membuf_t* self, size_t maxlen)
{
    self->maxlen = maxlen;
    if (maxlen && content_size(self) > maxlen)
        self->end = self->buf + maxlen;
}

int xpmb_vprintf(xp_membuf_t* self, const char* fmt, va_list ap)
{
    printf_context ctx;
    ctx.buffer.buf = self->end;
    ctx.buffer.end = self->buf + self->bufsz;
    ctx.buffer.dataend = nullptr;
    ctx.buffer.newbuf = newbuf_585691d9c977901cfdce9a3f944a5749;
    ctx.mb = self;
    const int r = xp_vformat(&ctx.buffer, fmt, ap);
    // On -1 the content keeps its length; reallocate has already moved end
    // along with the block.
    if (r >= 0)
        self->end = ctx.buffer.dataend;
    return r;
}

int xpmb_printf(xp_membuf_t* self, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = xpmb_vprintf(self, fmt, ap);
    va_end(ap);
    return r;
}

xpi_iostream* xpmb_create_iostream(xp_membuf_t* self)
{
    auto* st = static_cast<__membuf_stream*>(std::malloc(sizeof(__membuf_stream)));
    if (!st)
        return nullptr;
    *st = __membuf_stream_template;
    st->mb = self;
    return &st->stream;
}

}  // extern "C"
