// Both line readers. A line is a record whose pattern is one byte, so each
// reader has one scanning loop for lines, patterns and long lines: it looks
// for the pattern's last byte with memchr and checks the bytes before it.
// A failed read never loses what was gathered: the in-place reader stores
// its positions back, the copying reader keeps its chunk, and a long line
// keeps its start in the caller's memory buffer for the repeated call.
#include "io/readbuf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kErrTextSize = 256;

// An overflow is the reader's own finding, not a failed call: errno then
// holds whatever an earlier call left there (the EINPROGRESS of a connect),
// so 0 is recorded instead. Every other code comes from xp_read_timeout,
// which leaves errno as it should be reported.
template <class Reader>
void record_error(Reader* self, int code)
{
    self->lasterr_errno = code == XP_IOERROR_OVERFLOW ? 0 : errno;
    self->lasterr_code = static_cast<XP_IOERROR>(code);
    if (self->lasterr_msg)
        self->lasterr_msg[0] = '\0';  // rebuilt on the next request
}

bool append(xp_membuf_t* mb, const char* p, const char* end)
{
    return xpmb_add_data(mb, p, static_cast<int>(end - p)) == xp_true;
}

// A long line's start stays in the caller's buffer only for a repeated call
// with that buffer; any other operation abandons it.
template <class Reader>
void begin(Reader* self)
{
    self->partial_mb = nullptr;
}

template <class Reader>
void begin_ex(Reader* self, xp_membuf_t* mb)
{
    if (mb && self->partial_mb != mb)
        xpmb_clear(mb);
    self->partial_mb = nullptr;
}

// ---- In-place reader ------------------------------------------------------

// The reader's positions while a call works on them; stored back on every
// exit that keeps them.
struct Cursor {
    char* s;
    char* e;
    char* r;
};

Cursor load(const xp_readbuf_t* self) { return {self->spos, self->epos, self->rpos}; }

void store(xp_readbuf_t* self, const Cursor& c)
{
    self->spos = c.s;
    self->epos = c.e;
    self->rpos = c.r;
}

// Moves the buffered bytes to the start of the buffer (the ranges may
// overlap); the scanned mark follows them.
void compact(xp_readbuf_t* self, Cursor& c)
{
    const size_t n = static_cast<size_t>(c.e - c.s);
    const size_t scanned = static_cast<size_t>(c.r - c.s);
    std::memmove(self->buf, c.s, n);
    c.s = self->buf;
    c.e = c.s + n;
    c.r = c.s + scanned;
}

// One read at the end of the buffered data, as much as fits. An empty reader
// starts over at the buffer's start and a full one moves its bytes there
// first; callers need more only while fewer than maxchunk bytes are
// buffered, so there is always room. On failure the code is recorded and the
// positions are stored, so the same call can resume.
bool fill(xp_readbuf_t* self, Cursor& c)
{
    if (c.s == c.e)
        c.s = c.e = c.r = self->buf;
    else if (c.e == self->bufend)
        compact(self, c);
    const int n = xp_read_timeout(self->fd, c.e, static_cast<int>(self->bufend - c.e), self->timeout);
    if (n < 1) {
        record_error(self, n);
        store(self, c);
        return false;
    }
    c.e += n;
    return true;
}

// The next record ending with pat (dlen bytes); a line is a record with a
// one-byte pattern. With mb (one-byte patterns only) a line longer than the
// buffer allows is gathered there: every chunk scanned without the delimiter
// is appended and handed out of the buffer.
char* scan(xp_readbuf_t* self, char** ppLast, const char* pat, int dlen, xp_membuf_t* mb)
{
    if (dlen < 1 || dlen > self->maxchunk) {
        record_error(self, XP_IOERROR_OVERFLOW);
        return nullptr;
    }
    Cursor c = load(self);
    const char last = pat[dlen - 1];
    const size_t head = static_cast<size_t>(dlen - 1);
    while (c.e - c.s < dlen) {
        if (!fill(self, c)) {
            self->partial_mb = mb;
            return nullptr;
        }
    }
    if (c.r < c.s + head)
        c.r = c.s + head;
    for (;;) {
        char* const limit = c.e < c.s + self->maxchunk ? c.e : c.s + self->maxchunk;
        for (char* p = c.r; p < limit; ++p) {
            p = static_cast<char*>(std::memchr(p, last, static_cast<size_t>(limit - p)));
            if (!p)
                break;
            char* const nul = p - head;
            if (head && std::memcmp(nul, pat, head) != 0)
                continue;
            if (mb && xpmb_size(mb) > 0) {
                if (!append(mb, c.s, nul)) {
                    record_error(self, XP_IOERROR_OVERFLOW);
                    store(self, c);
                    return nullptr;
                }
                self->spos = self->rpos = p + 1;
                self->epos = c.e;
                if (ppLast)
                    *ppLast = xpmb_data(mb) + xpmb_size(mb);
                return const_cast<char*>(xpmb_tostr(mb));
            }
            *nul = '\0';
            self->spos = self->rpos = p + 1;
            self->epos = c.e;
            if (ppLast)
                *ppLast = nul;
            return c.s;
        }
        if (mb) {
            if (!append(mb, c.s, limit)) {
                record_error(self, XP_IOERROR_OVERFLOW);
                store(self, c);
                return nullptr;
            }
            c.s = c.r = limit;
        } else if (limit == c.s + self->maxchunk) {
            // Nothing is consumed: the call overflows again until a reset.
            c.r = limit;
            record_error(self, XP_IOERROR_OVERFLOW);
            store(self, c);
            return nullptr;
        } else {
            c.r = limit;
        }
        if (c.r == c.e && !fill(self, c)) {
            self->partial_mb = mb;
            return nullptr;
        }
    }
}

// A plain read when nothing is buffered: one read of up to maxchunk bytes at
// the buffer's start. On failure *size is 0 at the end of input and the
// code otherwise, so a stream reader never sees a null with an old size.
int read_fresh(xp_readbuf_t* self, int* size)
{
    self->spos = self->epos = self->rpos = self->buf;
    const int n = xp_read_timeout(self->fd, self->buf, self->maxchunk, self->timeout);
    if (n < 1) {
        record_error(self, n);
        *size = n == XP_IOERROR_EOF ? 0 : n;
    } else {
        *size = n;
    }
    return n;
}

// Hands out everything buffered; the bytes stay where they are until the
// next read.
void* take_buffered(xp_readbuf_t* self, int* size)
{
    char* p = self->spos;
    *size = static_cast<int>(self->epos - p);
    self->spos = self->epos = self->rpos = self->buf;
    return p;
}

// ---- Copying reader -------------------------------------------------------

// One read into the read area once it is used up. On failure the code is
// recorded and the area stays used up; the chunk keeps what it gathered.
bool refill(xp_readbuf2_t* self)
{
    const int n = xp_read_timeout(self->fd, self->rbuf.buf, self->rbuf.size, self->timeout);
    if (n < 1) {
        record_error(self, n);
        self->rbuf.spos = self->rbuf.epos;
        return false;
    }
    self->rbuf.spos = self->rbuf.buf;
    self->rbuf.epos = self->rbuf.buf + n;
    return true;
}

// Copies n bytes from the read area to the chunk.
void take(xp_readbuf2_t* self, size_t n)
{
    std::memcpy(self->chunkbuf.pos, self->rbuf.spos, n);
    self->chunkbuf.pos += n;
    self->rbuf.spos += n;
}

// The copying reader's one loop for lines, patterns and long lines. A chunk
// that fills up overflows, or with mb moves into it and starts again, so the
// chunk always keeps a byte for the NUL. A line may hold maxchunk - 1
// bytes, a record maxchunk - dlen.
void* scan2(xp_readbuf2_t* self, char** ppLast, const char* pat, int dlen, xp_membuf_t* mb)
{
    if (dlen < 1 || dlen > self->chunkbuf.size) {
        record_error(self, XP_IOERROR_OVERFLOW);
        return nullptr;
    }
    char* const cbuf = self->chunkbuf.buf;
    char* const cend = cbuf + self->chunkbuf.size;
    const char last = pat[dlen - 1];
    const size_t head = static_cast<size_t>(dlen - 1);
    // The chunk is full: a long line moves on into mb, anything else has
    // overflowed and is dropped.
    auto full = [&]() -> bool {
        const bool ok = mb && append(mb, cbuf, cend);
        self->chunkbuf.pos = cbuf;
        if (!ok)
            record_error(self, XP_IOERROR_OVERFLOW);
        return ok;
    };
    for (;;) {
        if (self->rbuf.spos == self->rbuf.epos && !refill(self)) {
            self->partial_mb = mb;
            return nullptr;
        }
        char* const from = self->rbuf.spos;
        const size_t avail = static_cast<size_t>(self->rbuf.epos - from);
        char* const p = static_cast<char*>(std::memchr(from, last, avail));
        size_t n = p ? static_cast<size_t>(p - from) : avail;
        for (size_t room; n >= (room = static_cast<size_t>(cend - self->chunkbuf.pos)); n -= room) {
            take(self, room);
            if (!full())
                return nullptr;
        }
        take(self, n);
        if (!p)
            continue;
        const bool room_for_head = static_cast<size_t>(self->chunkbuf.pos - cbuf) >= head;
        char* const nul = room_for_head ? self->chunkbuf.pos - head : nullptr;
        if (room_for_head && (head == 0 || std::memcmp(nul, pat, head) == 0)) {
            self->rbuf.spos = p + 1;
            self->chunkbuf.pos = cbuf;
            if (mb && xpmb_size(mb) > 0) {
                if (!append(mb, cbuf, nul)) {
                    record_error(self, XP_IOERROR_OVERFLOW);
                    return nullptr;
                }
                if (ppLast)
                    *ppLast = xpmb_data(mb) + xpmb_size(mb);
                return const_cast<char*>(xpmb_tostr(mb));
            }
            *nul = '\0';
            if (ppLast)
                *ppLast = nul;
            return cbuf;
        }
        // Not the pattern after all: the byte belongs to the record.
        take(self, 1);
        if (self->chunkbuf.pos == cend && !full())
            return nullptr;
    }
}

// ---- Input streams over either reader ------------------------------------

struct f7ec5ad8e35af9aa1b7eb8a059a265c2 {
    xpi_destroy_fn destroy;
    xpi_lasterrmsg_fn lasterrmsg;
    xpi_lasterrcode_fn lasterrcode;
    xpi_read_fn read;
    union {
        xp_readbuf_t* rb;
        xp_readbuf2_t* rb2;
    } q;
};
static_assert(offsetof(f7ec5ad8e35af9aa1b7eb8a059a265c2, read) == offsetof(xpi_istream, read),
              "the reader stream starts with the input-stream slots");

using ReaderStream = f7ec5ad8e35af9aa1b7eb8a059a265c2;

template <class Reader>
Reader* reader_of(void* stream);
template <>
xp_readbuf_t* reader_of<xp_readbuf_t>(void* stream) { return static_cast<ReaderStream*>(stream)->q.rb; }
template <>
xp_readbuf2_t* reader_of<xp_readbuf2_t>(void* stream) { return static_cast<ReaderStream*>(stream)->q.rb2; }

void bind(ReaderStream* s, xp_readbuf_t* rb) { s->q.rb = rb; }
void bind(ReaderStream* s, xp_readbuf2_t* rb2) { s->q.rb2 = rb2; }

template <class Reader, void* (*Read)(Reader*, int*), const char* (*Msg)(Reader*)>
xpi_istream* create_stream(Reader* self)
{
    auto* s = static_cast<ReaderStream*>(std::malloc(sizeof(ReaderStream)));
    if (!s)
        return nullptr;
    s->destroy = [](void* stream) { std::free(stream); };
    s->lasterrmsg = [](void* stream) { return Msg(reader_of<Reader>(stream)); };
    s->lasterrcode = [](void* stream) { return static_cast<int>(reader_of<Reader>(stream)->lasterr_code); };
    s->read = [](void* stream, int* size) { return Read(reader_of<Reader>(stream), size); };
    bind(s, self);
    return reinterpret_cast<xpi_istream*>(s);
}

}  // namespace

// ---- In-place reader ------------------------------------------------------

void xp_init_readbuf(xp_readbuf_t* self, int fd, int maxchunk)
{
    const size_t size = 2 * static_cast<size_t>(maxchunk > 0 ? maxchunk : 1);
    self->maxchunk = static_cast<int>(size / 2);
    self->buf = static_cast<char*>(std::malloc(size));
    if (!self->buf)
        XP_OUT_OF_MEMORY();
    self->bufend = self->buf + size;
    self->timeout = -1;
    self->lasterr_msg = nullptr;
    xprb_reset(self, fd);
}

xp_readbuf_t* xp_create_readbuf(int fd, int maxchunk)
{
    auto* self = static_cast<xp_readbuf_t*>(std::malloc(sizeof(xp_readbuf_t)));
    if (!self)
        XP_OUT_OF_MEMORY();
    xp_init_readbuf(self, fd, maxchunk);
    return self;
}

void xp_close_readbuf(xp_readbuf_t* self)
{
    std::free(self->buf);
    std::free(self->lasterr_msg);
    self->buf = self->bufend = self->spos = self->epos = self->rpos = nullptr;
    self->lasterr_msg = nullptr;
}

void xp_destroy_readbuf(xp_readbuf_t* self)
{
    if (!self)
        return;
    xp_close_readbuf(self);
    std::free(self);
}

void xprb_reset(xp_readbuf_t* self, int fd)
{
    self->fd = fd;
    self->spos = self->epos = self->rpos = self->buf;
    self->lasterr_code = static_cast<XP_IOERROR>(0);
    self->lasterr_errno = 0;
    self->partial_mb = nullptr;
}

const char* xprb_lasterrmsg(xp_readbuf_t* self)
{
    return __xp_ioerror_text(&self->lasterr_msg, kErrTextSize, self->lasterr_code, self->lasterr_errno);
}

char* xprb_read_to_delimiter(xp_readbuf_t* self, char** ppLast, char delim)
{
    begin(self);
    // Most lines are already buffered whole: find them without the general
    // loop.
    char* const s = self->spos;
    char* const limit = self->epos - s < self->maxchunk ? self->epos : s + self->maxchunk;
    if (self->rpos < limit) {
        if (char* p = static_cast<char*>(std::memchr(self->rpos, delim, static_cast<size_t>(limit - self->rpos)))) {
            *p = '\0';
            self->spos = self->rpos = p + 1;
            if (ppLast)
                *ppLast = p;
            return s;
        }
    }
    return scan(self, ppLast, &delim, 1, nullptr);
}

char* xprb_read_to_delimiter_ex(xp_readbuf_t* self, char** ppLast, char delim, xp_membuf_t* mb)
{
    begin_ex(self, mb);
    return scan(self, ppLast, &delim, 1, mb);
}

char* xprb_read_to_pattern(xp_readbuf_t* self, char** ppLast, const char* delim, int dlen)
{
    begin(self);
    return scan(self, ppLast, delim, dlen, nullptr);
}

void* xprb_read(xp_readbuf_t* self, int* size)
{
    begin(self);
    if (self->epos > self->spos)
        return take_buffered(self, size);
    return read_fresh(self, size) > 0 ? self->buf : nullptr;
}

void* xprb_read_upto(xp_readbuf_t* self, int* size, int max)
{
    begin(self);
    const long avail = self->epos - self->spos;
    if (avail > 0 && avail <= max)
        return take_buffered(self, size);
    if (avail > 0) {
        char* p = self->spos;
        *size = max;
        self->spos += max;
        // A line scanned beyond what is handed out keeps its mark.
        if (self->rpos < self->spos)
            self->rpos = self->spos;
        return p;
    }
    const int n = read_fresh(self, size);
    if (n < 1)
        return nullptr;
    if (n > max) {
        *size = max;
        self->spos = self->rpos = self->buf + max;
        self->epos = self->buf + n;
    }
    return self->buf;
}

char* xprb_read_all(xp_readbuf_t* self, int size)
{
    begin(self);
    // The unsigned comparison refuses a negative count as well.
    if (static_cast<unsigned>(size) > static_cast<unsigned>(self->maxchunk)) {
        record_error(self, XP_IOERROR_OVERFLOW);
        return nullptr;
    }
    Cursor c = load(self);
    while (c.e - c.s < size)
        if (!fill(self, c))
            return nullptr;
    self->spos = self->rpos = c.s + size;
    self->epos = c.e;
    return c.s;
}

void* xprb_read_bufdata(xp_readbuf_t* self, int* size)
{
    begin(self);
    if (self->epos == self->spos) {
        *size = 0;
        return nullptr;
    }
    return take_buffered(self, size);
}

// Every byte not yet handed out (spos to epos) is kept, including a line that
// was scanned in part when its read failed; the pushed-back bytes go in
// front and are scanned again.
xp_bool xprb_unread(xp_readbuf_t* self, const void* ptr, int size)
{
    begin(self);
    const size_t avail = static_cast<size_t>(self->epos - self->spos);
    if (size < 0 || avail + static_cast<size_t>(size) > static_cast<size_t>(self->maxchunk)) {
        record_error(self, XP_IOERROR_OVERFLOW);
        return xp_false;
    }
    const size_t n = static_cast<size_t>(size);
    if (avail == 0) {
        std::memmove(self->buf, ptr, n);
        self->spos = self->buf;
        self->epos = self->buf + n;
    } else if (static_cast<size_t>(self->spos - self->buf) >= n) {
        self->spos -= n;
        std::memmove(self->spos, ptr, n);
    } else {
        std::memmove(self->buf + n, self->spos, avail);
        std::memmove(self->buf, ptr, n);
        self->spos = self->buf;
        self->epos = self->buf + n + avail;
    }
    self->rpos = self->spos;
    return xp_true;
}

xpi_istream* xprb_create_istream(xp_readbuf_t* self)
{
    return create_stream<xp_readbuf_t, xprb_read, xprb_lasterrmsg>(self);
}

// ---- Copying reader -------------------------------------------------------

void xp_init_readbuf2(xp_readbuf2_t* self, int fd, int maxchunk)
{
    const int chunk = maxchunk > 0 ? maxchunk : 1;
    const int area = xp_io_buffer_size > 0 ? xp_io_buffer_size : 1;
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(chunk) + static_cast<size_t>(area)));
    if (!block)
        XP_OUT_OF_MEMORY();
    self->chunkbuf.buf = block;
    self->chunkbuf.size = chunk;
    self->rbuf.buf = block + chunk;
    self->rbuf.size = area;
    self->timeout = -1;
    self->lasterr_msg = nullptr;
    xprb2_reset(self, fd);
}

xp_readbuf2_t* xp_create_readbuf2(int fd, int maxchunk)
{
    auto* self = static_cast<xp_readbuf2_t*>(std::malloc(sizeof(xp_readbuf2_t)));
    if (!self)
        XP_OUT_OF_MEMORY();
    xp_init_readbuf2(self, fd, maxchunk);
    return self;
}

void xp_close_readbuf2(xp_readbuf2_t* self)
{
    std::free(self->chunkbuf.buf);  // the read area lives in the same block
    std::free(self->lasterr_msg);
    self->chunkbuf.buf = self->chunkbuf.pos = nullptr;
    self->rbuf.buf = self->rbuf.spos = self->rbuf.epos = nullptr;
    self->lasterr_msg = nullptr;
}

void xp_destroy_readbuf2(xp_readbuf2_t* self)
{
    if (!self)
        return;
    xp_close_readbuf2(self);
    std::free(self);
}

void xprb2_reset(xp_readbuf2_t* self, int fd)
{
    self->fd = fd;
    self->rbuf.spos = self->rbuf.epos = self->rbuf.buf;
    self->chunkbuf.pos = self->chunkbuf.buf;
    self->lasterr_code = static_cast<XP_IOERROR>(0);
    self->lasterr_errno = 0;
    self->partial_mb = nullptr;
}

const char* xprb2_lasterrmsg(xp_readbuf2_t* self)
{
    return __xp_ioerror_text(&self->lasterr_msg, kErrTextSize, self->lasterr_code, self->lasterr_errno);
}

void* xprb2_read_to_delimiter(xp_readbuf2_t* self, char** ppLast, char delim)
{
    begin(self);
    return scan2(self, ppLast, &delim, 1, nullptr);
}

void* xprb2_read_to_delimiter_ex(xp_readbuf2_t* self, char** ppLast, char delim, xp_membuf_t* mb)
{
    begin_ex(self, mb);
    return scan2(self, ppLast, &delim, 1, mb);
}

void* xprb2_read_to_pattern(xp_readbuf2_t* self, char** ppLast, const char* delim, int dlen)
{
    begin(self);
    return scan2(self, ppLast, delim, dlen, nullptr);
}

void* xprb2_read(xp_readbuf2_t* self, int* size)
{
    begin(self);
    if (self->rbuf.spos < self->rbuf.epos)
        return xprb2_read_bufdata(self, size);
    // Straight into the larger area, so one call brings as much as it can.
    const bool chunk = self->rbuf.size <= self->chunkbuf.size;
    char* area = chunk ? self->chunkbuf.buf : self->rbuf.buf;
    const int n = xp_read_timeout(self->fd, area, chunk ? self->chunkbuf.size : self->rbuf.size, self->timeout);
    self->rbuf.spos = self->rbuf.epos = self->rbuf.buf;
    if (n < 1) {
        record_error(self, n);
        *size = n == XP_IOERROR_EOF ? 0 : n;
        return nullptr;
    }
    *size = n;
    return area;
}

char* xprb2_read_all(xp_readbuf2_t* self, int size)
{
    begin(self);
    if (static_cast<unsigned>(size) > static_cast<unsigned>(self->chunkbuf.size)) {
        record_error(self, XP_IOERROR_OVERFLOW);
        return nullptr;
    }
    char* const target = self->chunkbuf.buf + size;
    while (self->chunkbuf.pos < target) {
        if (self->rbuf.spos == self->rbuf.epos && !refill(self))
            return nullptr;
        const long avail = self->rbuf.epos - self->rbuf.spos;
        const long missing = target - self->chunkbuf.pos;
        take(self, static_cast<size_t>(avail < missing ? avail : missing));
    }
    self->chunkbuf.pos = self->chunkbuf.buf;
    return self->chunkbuf.buf;
}

void* xprb2_read_bufdata(xp_readbuf2_t* self, int* size)
{
    begin(self);
    char* p = self->rbuf.spos;
    *size = static_cast<int>(self->rbuf.epos - p);
    if (*size == 0)
        return nullptr;
    self->rbuf.spos = self->rbuf.epos;
    return p;
}

xp_bool xprb2_unread(xp_readbuf2_t* self, const void* ptr, int size)
{
    begin(self);
    if (size == 0)
        return xp_true;
    const size_t avail = static_cast<size_t>(self->rbuf.epos - self->rbuf.spos);
    if (size < 0 || avail + static_cast<size_t>(size) > static_cast<size_t>(self->rbuf.size)) {
        record_error(self, XP_IOERROR_OVERFLOW);
        return xp_false;
    }
    const size_t n = static_cast<size_t>(size);
    char* const buf = self->rbuf.buf;
    if (avail == 0) {
        std::memmove(buf, ptr, n);
        self->rbuf.spos = buf;
        self->rbuf.epos = buf + n;
    } else if (static_cast<size_t>(self->rbuf.spos - buf) >= n) {
        self->rbuf.spos -= n;
        std::memmove(self->rbuf.spos, ptr, n);
    } else {
        std::memmove(buf + n, self->rbuf.spos, avail);
        std::memmove(buf, ptr, n);
        self->rbuf.spos = buf;
        self->rbuf.epos = buf + n + avail;
    }
    return xp_true;
}

xpi_istream* xprb2_create_istream(xp_readbuf2_t* self)
{
    return create_stream<xp_readbuf2_t, xprb2_read, xprb2_lasterrmsg>(self);
}
