// Buffered writer with pending blocks. Every adder goes through one rule for
// a full block (make_room): flush; on would-block queue the block as it is
// and take a fresh one. Blocks are never copied or merged, so a slow peer
// costs memory, bounded by max_pending, and never a wait.
#include "io/writebuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/util.h"
#include "io/ioutil.h"
#include "io/uxutil.h"

namespace {

// Size handed to __xp_ioerror_text for the message buffer that lasterr_msg points at;
// xp_close_writebuf frees that buffer.
constexpr size_t kErrTextSize = 2048;
// Pause between the flushes of a closing writer whose descriptor would block.
constexpr int kCloseRetryMs = 100;

// Allocates one block of exactly bufsz bytes; callers pass self->bufsz, which xp_init_writebuf
// keeps at 1 or more, so the size is never zero. When memory runs out, XP_OUT_OF_MEMORY runs and
// no null pointer is returned.
char* new_block(int bufsz)
{
    char* p = static_cast<char*>(std::malloc(static_cast<size_t>(bufsz)));
    if (!p)
        XP_OUT_OF_MEMORY();
    return p;
}

// Marks a block as holding nothing: both the write cursor and the flush cursor go back to the
// start, so the whole bufsz is free again.
void empty_block(anonbuf* b) { b->wpos = b->fpos = b->buf; }

char* block_end(const xp_writebuf_t* self) { return self->wbuf.buf + self->bufsz; }

// Given to the pending list in xp_init_writebuf as the release function for its records; it frees
// the block memory that the record points at.
void free_pending_block(void* record) { std::free(static_cast<anonbuf*>(record)->buf); }

// errno is copied first, before any other call can change it. The message buffer stays allocated
// and only its text is cleared.
void record_error(xp_writebuf_t* self, int code)
{
    self->lasterr_errno = errno;
    self->lasterr_code = code;
    if (self->lasterr_msg)
        self->lasterr_msg[0] = '\0';
}

// One write attempt for the unwritten range of b.
XP_FLUSH_STATE flush_block(xp_writebuf_t* self, anonbuf* b)
{
    // An empty range makes no write call and no notification, so flushing an idle writer costs
    // nothing.
    if (b->fpos == b->wpos)
        return XP_FS_SUCCESS;
    // The difference fits in an int because a block is bufsz bytes, and bufsz is itself an int.
    const int len = static_cast<int>(b->wpos - b->fpos);
    // The notification sees the range before the write. After a short write it sees the rest again
    // on the next flush, starting from the new fpos.
    if (self->flush_noti)
        self->flush_noti(self->noti_param, b->fpos, len);
    const int n = xp_write_timeout(self->fd, b->fpos, len, self->timeout);
    if (n < 0) {
        // Would-block is decided from errno right after the write, before record_error runs; both
        // outcomes record the code, so lasterrmsg also describes a would-block.
        const bool would_block = n == XP_IOERROR_WRITE && (errno == EAGAIN || errno == EWOULDBLOCK);
        record_error(self, n);
        return would_block ? XP_FS_INCOMPLETE : XP_FS_UNRECOVERABLE_ERROR;
    }
    // A short write advances fpos only by what went out; for example, 100 unwritten bytes with n =
    // 60 leave 40, and the result is XP_FS_INCOMPLETE.
    b->fpos += n;
    return b->fpos == b->wpos ? XP_FS_SUCCESS : XP_FS_INCOMPLETE;
}

// The current block is full and more must go in. Returns 1 with room in the
// current block, 0 at the pending limit and -1 after an unrecoverable flush
// (the state is then XP_FS_UNRECOVERABLE_ERROR either way).
int make_room(xp_writebuf_t* self)
{
    // The flush covers every pending block and then this one; on success the current block is
    // emptied, which is the room.
    switch (xpwb_flush(self)) {
    case XP_FS_SUCCESS:
        return 1;
    case XP_FS_UNRECOVERABLE_ERROR:
        return -1;
    case XP_FS_INCOMPLETE:
        break;
    }
    // Reaching the limit fails the writer for good: later adders and flushes return at once. With
    // max_pending 2 and two blocks queued, a third full block fails instead of being queued.
    if (self->max_pending >= 0 && xpdl_count(&self->pending) >= self->max_pending) {
        self->flush_state = XP_FS_UNRECOVERABLE_ERROR;
        return 0;
    }
    // The full block joins the pending list with its unwritten fpos..wpos range unchanged, so a
    // later flush sends it before the fresh current block.
    xpdl_add(&self->pending, &self->wbuf);
    self->wbuf.buf = new_block(self->bufsz);
    empty_block(&self->wbuf);
    return 1;
}

// One byte through the full-block rule; 1, or the result of make_room.
int put_byte(xp_writebuf_t* self, char c)
{
    // Room is made only when a byte must go in, so a block that ends exactly full is not flushed
    // until the next byte arrives.
    if (self->wbuf.wpos == block_end(self)) {
        const int r = make_room(self);
        if (r <= 0)
            return r;
    }
    *self->wbuf.wpos++ = c;
    return 1;
}

// The engine's growth callback: the area it filled is the rest of the block.
struct PrintContext {
    xp_format_buffer_t fb;
    xp_writebuf_t* wb;
};

// The engine has filled fb->buf..fb->end, the rest of the current block, so wpos moves to the
// block end before make_room. The cast works because fb is the first member of PrintContext.
xp_bool formatter_newbuf(xp_format_buffer_t* fb)
{
    xp_writebuf_t* self = reinterpret_cast<PrintContext*>(fb)->wb;
    self->wbuf.wpos = block_end(self);
    if (make_room(self) <= 0)
        return xp_false;
    fb->buf = self->wbuf.wpos;
    fb->end = block_end(self);
    return xp_true;
}

// The output-stream object: the six slots of xpi_ostream, then the writer.
struct b7e8bdb20e0f5a25b474fa02a61cc093 {
    // The slot order has to match xpi_ostream, because xpwb_create_ostream hands this object out
    // cast to xpi_ostream; wb sits after the slots.
    xpi_destroy_fn destroy;
    xpi_lasterrmsg_fn lasterrmsg;
    xpi_lasterrcode_fn lasterrcode;
    void* read_dummy;
    xpi_write_fn write;
    xpi_flush_fn flush;
    xp_writebuf_t* wb;
};
static_assert(offsetof(b7e8bdb20e0f5a25b474fa02a61cc093, flush) == offsetof(xpi_ostream, flush),
              "the writer stream starts with the output-stream slots");
using WriterStream = b7e8bdb20e0f5a25b474fa02a61cc093;

// Recovers the writer from the stream object that each slot function receives.
xp_writebuf_t* writer_of(void* stream) { return static_cast<WriterStream*>(stream)->wb; }

}  // namespace

void xp_init_writebuf(xp_writebuf_t* self, int fd, int bufsz)
{
    // A zero or negative size becomes 1, so every block holds at least one byte and each pass of
    // an adder's loop makes progress.
    self->bufsz = bufsz > 0 ? bufsz : 1;
    self->wbuf.buf = new_block(self->bufsz);
    empty_block(&self->wbuf);
    self->timeout = -1;
    self->max_pending = -1;
    self->flush_noti = nullptr;
    self->noti_param = nullptr;
    self->lasterr_msg = nullptr;
    // The list has to exist before xpwb_reset, which starts by clearing it.
    xp_init_datalist(&self->pending, sizeof(anonbuf), nullptr, free_pending_block);
    xpwb_reset(self, fd);
}

xp_writebuf_t* xp_create_writebuf(int fd, int bufsz)
{
    auto* self = static_cast<xp_writebuf_t*>(std::malloc(sizeof(xp_writebuf_t)));
    if (!self)
        XP_OUT_OF_MEMORY();
    xp_init_writebuf(self, fd, bufsz);
    return self;
}

void xp_close_writebuf(xp_writebuf_t* self)
{
    // Only a writer with queued bytes waits; an empty one frees at once. The loop also ends on an
    // unrecoverable error, and the bytes still queued are then freed unwritten.
    if (xpdl_count(&self->pending) > 0 || self->wbuf.wpos != self->wbuf.fpos) {
        while (xpwb_flush(self) == XP_FS_INCOMPLETE)
            xp_psleep(kCloseRetryMs);
    }
    xp_close_datalist(&self->pending);
    std::free(self->wbuf.buf);
    std::free(self->lasterr_msg);
    // Nulling the pointers makes a repeated std::free of the buffer and of the message a no-op.
    self->wbuf.buf = self->wbuf.wpos = self->wbuf.fpos = nullptr;
    self->lasterr_msg = nullptr;
}

void xp_destroy_writebuf(xp_writebuf_t* self)
{
    // Null is accepted and does nothing, as with free.
    if (!self)
        return;
    xp_close_writebuf(self);
    std::free(self);
}

void xpwb_reset(xp_writebuf_t* self, int fd)
{
    // Queued blocks are dropped. The current block's memory is kept and only emptied, so the new
    // descriptor reuses it.
    xpdl_clear(&self->pending);
    self->fd = fd;
    empty_block(&self->wbuf);
    self->lasterr_code = 0;
    self->lasterr_errno = 0;
    // This is the only way out of XP_FS_UNRECOVERABLE_ERROR, because xpwb_flush and every adder
    // return early in that state.
    self->flush_state = XP_FS_SUCCESS;
}

void xpwb_set_flush_noti(xp_writebuf_t* self, void (*noti_proc)(void*, const void*, int), void* param)
{
    self->flush_noti = noti_proc;
    self->noti_param = param;
}

const char* xpwb_lasterrmsg(xp_writebuf_t* self)
{
    return __xp_ioerror_text(&self->lasterr_msg, kErrTextSize, self->lasterr_code, self->lasterr_errno);
}

XP_FLUSH_STATE xpwb_flush(xp_writebuf_t* self)
{
    if (self->flush_state == XP_FS_UNRECOVERABLE_ERROR)
        return XP_FS_UNRECOVERABLE_ERROR;
    // The list head is a sentinel: iteration starts at its next node and ends when it comes back
    // to the head, so an empty list skips the loop.
    xp_datanode_t* const end = xpdl_head(&self->pending);
    for (xp_datanode_t* node = end->next; node != end;) {
        const XP_FLUSH_STATE st = flush_block(self, reinterpret_cast<anonbuf*>(node->data));
        // Stops at the first block that is not written whole. Later blocks and the current block
        // are not tried, so bytes never leave out of order.
        if (st != XP_FS_SUCCESS)
            return self->flush_state = st;
        // xpdl_del gives the node after the deleted one, and the loop carries on from there.
        node = xpdl_del(&self->pending, node);
    }
    const XP_FLUSH_STATE st = flush_block(self, &self->wbuf);
    // Only full success resets the cursors of the current block. After a short write, fpos stays
    // mid-block and the free space still runs from wpos to the block end.
    if (st == XP_FS_SUCCESS)
        empty_block(&self->wbuf);
    return self->flush_state = st;
}

int xpwb_write(xp_writebuf_t* self, const void* buf, int size)
{
    if (self->flush_state == XP_FS_UNRECOVERABLE_ERROR)
        return -1;
    const char* p = static_cast<const char*>(buf);
    // Copies one block's worth at a time. For example, with bufsz 4096, 1000 bytes already in the
    // block and size 5000, it copies 3096, makes room once, then copies 1904.
    for (int left = size; left > 0;) {
        if (self->wbuf.wpos == block_end(self)) {
            const int r = make_room(self);
            if (r <= 0)
                return r;
        }
        // After a successful make_room, wpos is at the block start, so room is bufsz.
        const int room = static_cast<int>(block_end(self) - self->wbuf.wpos);
        const int n = left < room ? left : room;
        std::memcpy(self->wbuf.wpos, p, static_cast<size_t>(n));
        self->wbuf.wpos += n;
        p += n;
        left -= n;
    }
    // When a failure comes partway through, the result is -1 or 0 rather than the count copied,
    // and the bytes copied before it stay buffered.
    return size;
}

int xpwb_write_char(xp_writebuf_t* self, char c)
{
    if (self->flush_state == XP_FS_UNRECOVERABLE_ERROR)
        return -1;
    return put_byte(self, c);
}

int xpwb_write_str(xp_writebuf_t* self, const char* str)
{
    return xpwb_write(self, str, static_cast<int>(std::strlen(str)));
}

int xpwb_write_str_url_encode(xp_writebuf_t* self, const char* str)
{
    if (self->flush_state == XP_FS_UNRECOVERABLE_ERROR)
        return -1;
    // Each byte value c has three characters at 3*c in the table; the first two are written after
    // '%'.
    const char* const hex = xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D;
    int n = 0;
    // The count is input bytes, not bytes written. For example, "a b" writes "a+b" and returns 3,
    // and a byte written as %XX counts as 1.
    for (; str[n]; ++n) {
        const unsigned char c = static_cast<unsigned char>(str[n]);
        int r;
        if (XP_CHAR_IS(c, XP_CHAR_URLSAFE))
            r = put_byte(self, static_cast<char>(c));
        else if (c == ' ')
            r = put_byte(self, '+');
        else if ((r = put_byte(self, '%')) > 0 && (r = put_byte(self, hex[3 * c])) > 0)
            r = put_byte(self, hex[3 * c + 1]);
        if (r <= 0)
            return r;
    }
    return n;
}

int xpwb_write_str_v(xp_writebuf_t* self, ...)
{
    va_list ap;
    va_start(ap, self);
    int total = 0;
    // Only a null pointer ends the loop, so the argument list has to end with one.
    while (const char* s = va_arg(ap, const char*)) {
        const int r = xpwb_write_str(self, s);
        // Only a negative result stops the loop. A 0 from the pending limit adds nothing, and the
        // next string then gets -1 because the limit set the unrecoverable state.
        if (r < 0) {
            total = -1;
            break;
        }
        total += r;
    }
    va_end(ap);
    return total;
}

// A stream that fails (a negative size) is a failure of the copy, not the
// end of the data: the caller must not take a cut body for a whole one.
int xpwb_write_istream(xp_writebuf_t* self, xpi_istream* istream)
{
    if (self->flush_state == XP_FS_UNRECOVERABLE_ERROR)
        return -1;
    int total = 0;
    for (;;) {
        int size = 0;
        const void* p = istream->read(istream, &size);
        // A negative size is tested before the null or zero end test, so a failing stream is never
        // taken as the end of the data.
        if (size < 0)
            return -1;
        if (!p || size == 0)
            return total;
        const int r = xpwb_write(self, p, size);
        if (r <= 0)
            return r;
        total += size;
    }
}

int xpwb_vprintf(xp_writebuf_t* self, const char* fmt, va_list ap)
{
    if (self->flush_state == XP_FS_UNRECOVERABLE_ERROR)
        return -1;
    PrintContext ctx;
    // The engine writes straight into the current block from wpos, and dataend tracks how far it
    // got, so nothing is copied.
    ctx.fb.buf = self->wbuf.wpos;
    ctx.fb.end = block_end(self);
    ctx.fb.dataend = ctx.fb.buf;
    ctx.fb.newbuf = formatter_newbuf;
    ctx.wb = self;
    const int n = xp_vformat(&ctx.fb, fmt, ap);
    // On failure, the bytes formatted into the last block stay beyond wpos and are overwritten by
    // the next adder. Blocks already completed through formatter_newbuf are kept.
    if (n >= 0)
        self->wbuf.wpos = ctx.fb.dataend;
    return n;
}

int xpwb_printf(xp_writebuf_t* self, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = xpwb_vprintf(self, fmt, ap);
    va_end(ap);
    return n;
}

xpi_ostream* xpwb_create_ostream(xp_writebuf_t* self)
{
    auto* s = static_cast<WriterStream*>(std::malloc(sizeof(WriterStream)));
    if (!s)
        return nullptr;
    // destroy frees only the stream object; the writer that wb points at stays the caller's.
    s->destroy = [](void* stream) { std::free(stream); };
    s->lasterrmsg = [](void* stream) { return xpwb_lasterrmsg(writer_of(stream)); };
    s->lasterrcode = [](void* stream) { return writer_of(stream)->lasterr_code; };
    s->read_dummy = nullptr;
    s->write = [](void* stream, const void* data, int size) { return xpwb_write(writer_of(stream), data, size); };
    s->flush = [](void* stream) {
        return xpwb_flush(writer_of(stream)) == XP_FS_UNRECOVERABLE_ERROR ? xp_false : xp_true;
    };
    s->wb = self;
    return reinterpret_cast<xpi_ostream*>(s);
}
