/* farlo client; see app/farlo.h. Statement lines are assembled in a work
 * area of their own, never in the line reader's buffer, so unread replies
 * are never overwritten. */
#include "app/farlo.h"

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

/* The copies of fetch_all come from a chain of blocks released together:
 * one allocation per block instead of one per column. */
struct RowBlock {
    RowBlock* next;
    size_t used;
    size_t cap;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

/* A copy of s into the blocks, valid until rows_reset; null s stays null.
 * False when a new block cannot be had. */
bool rows_copy(xp_farlo_t* self, const char* s, char** out)
{
    *out = nullptr;
    if (s == nullptr)
        return true;
    const size_t n = strlen(s) + 1;
    auto* b = static_cast<RowBlock*>(self->rows_mem);
    if (b == nullptr || b->cap - b->used < n) {
        const size_t cap = n > 16384 ? n : 16384;
        auto* nb = static_cast<RowBlock*>(malloc(sizeof(RowBlock) + cap));
        if (nb == nullptr)
            return false;
        *nb = RowBlock{b, 0, cap};
        self->rows_mem = b = nb;
    }
    char* d = b->data() + b->used;
    memcpy(d, s, n);
    b->used += n;
    *out = d;
    return true;
}

/* Drops every copy; the newest block is kept for the next call. */
void rows_reset(xp_farlo_t* self, bool keep)
{
    auto* b = static_cast<RowBlock*>(self->rows_mem);
    if (b == nullptr)
        return;
    for (RowBlock* o = b->next; o != nullptr;) {
        RowBlock* next = o->next;
        free(o);
        o = next;
    }
    b->next = nullptr;
    b->used = 0;
    if (!keep) {
        free(b);
        self->rows_mem = nullptr;
    }
}

void rows_clear(xp_farlo_t* self)
{
    if (self->all_rows)
        xpar_forget_all(self->all_rows);
    rows_reset(self, true);
}

int cmdbuf_size(const xp_farlo_t* self) { return 2 * self->rb->maxchunk; }

/* Appends to the work area while the line, LF included, stays within
 * 2 x bufsz - 1 bytes; one byte is kept for a closing NUL. */
class StmtLine {
public:
    explicit StmtLine(xp_farlo_t* self) : buf_(self->cmdbuf), limit_(cmdbuf_size(self) - 1) {}
    bool put(char c)
    {
        if (n_ >= limit_)
            return false;
        buf_[n_++] = c;
        return true;
    }
    bool put(const char* s)
    {
        for (; *s; ++s)
            if (!put(*s))
                return false;
        return true;
    }
    /* null "#0"; "#" "##", "," "#/", LF "#n"; everything else as it is. */
    bool put_param(const char* s)
    {
        if (s == nullptr)
            return put("#0");
        for (; *s; ++s) {
            bool ok;
            switch (*s) {
            case '#': ok = put("##"); break;
            case ',': ok = put("#/"); break;
            case '\n': ok = put("#n"); break;
            default: ok = put(*s); break;
            }
            if (!ok)
                return false;
        }
        return true;
    }
    int size() const { return n_; }

private:
    char* buf_;
    int limit_;
    int n_ = 0;
};

/* The parameters of either form, one at a time. */
struct Params {
    virtual ~Params() = default;
    virtual const char* next() = 0;
    int count = 0;
};
struct VaParams final : Params {
    explicit VaParams(int n, va_list ap) { count = n; va_copy(ap_, ap); }
    ~VaParams() override { va_end(ap_); }
    const char* next() override { return va_arg(ap_, const char*); }
    va_list ap_;
};
struct ArrayParams final : Params {
    explicit ArrayParams(xp_array_t* a) : a_(a) { count = a ? xpar_count(a) : 0; }
    const char* next() override { return static_cast<const char*>(xpar_item(a_, i_++)); }
    xp_array_t* a_;
    int i_ = 0;
};

/* A failed write or read: the reply stream position is lost for good. */
void set_pending(xp_farlo_t* self) { self->status |= XP_FR_ERROR_PENDING; }

/* Reads the next line into curline and its length into *len; on failure
 * sets the error pending, the reader's error text and returns 3 or 4. */
xp_farlo_result_t read_line(xp_farlo_t* self, size_t* len)
{
    self->curline = xp_lineclient::read_line(self->rb, len);
    if (self->curline != nullptr)
        return XP_FR_SUCCESS;
    set_pending(self);
    seterrmsgf(self, "%s", xprb_lasterrmsg(self->rb));
    return self->rb->lasterr_code == XP_IOERROR_OVERFLOW ? XP_FR_OVERFLOWERROR : XP_FR_NETERROR;
}

constexpr uint32_t kRowBits = XP_FR_STMT_OPENED | XP_FR_ROW | XP_FR_SPLIT;

/* Sends one command line of len bytes and reads its reply; transaction
 * commands also read their reply to the empty line that ends it. */
xp_farlo_result_t invoke(xp_farlo_t* self, const char* cmd, int len, bool bClose)
{
    const uint32_t st = self->status;
    if (!(st & XP_FR_CONNECTED) || (st & (XP_FR_STMT_OPENED | XP_FR_ERROR_PENDING))) {
        seterrmsgf(self, "Cannot Invoke Command on Current State (%s%s%s)",
                   (st & XP_FR_CONNECTED) ? "" : "/NOT_CONNECTED/",
                   (st & XP_FR_ERROR_PENDING) ? "/ERROR_PENDING/" : "",
                   (st & XP_FR_STMT_OPENED) ? "/STMT_OPENED/" : "");
        return XP_FR_APICALLERROR;
    }
    const int n = xp_write_all(self->sock, const_cast<char*>(cmd), len, self->timeout);
    if (n != len) {
        set_io_error(self, n);
        set_pending(self);
        return XP_FR_NETERROR;
    }
    size_t linelen;
    xp_farlo_result_t rc = read_line(self, &linelen);
    if (rc != XP_FR_SUCCESS)
        return rc;
    if (strncmp(self->curline, "200 ", 4) != 0) {
        seterrmsgf(self, "%s", self->curline);
        return XP_FR_SERVERERROR;
    }
    if (!bClose) {
        self->status = (self->status & ~(XP_FR_ROW | XP_FR_SPLIT)) | XP_FR_STMT_OPENED;
        return XP_FR_SUCCESS;
    }
    do {
        if ((rc = read_line(self, &linelen)) != XP_FR_SUCCESS)
            return rc;
    } while (linelen != 0);
    self->status &= ~kRowBits;
    return XP_FR_SUCCESS;
}

xp_farlo_result_t trans(xp_farlo_t* self, const char* cmd) { return invoke(self, cmd, 3, true); }

xp_farlo_result_t stmt_open(xp_farlo_t* self, char prefix, const char* cmd, Params& params)
{
    /* A line feed would end the line early and make the rest a second
     * command. */
    if (prefix == '\n' || strchr(cmd, '\n') != nullptr) {
        seterrmsgf(self, "Line feed in statement command or prefix");
        return XP_FR_APICALLERROR;
    }
    StmtLine line(self);
    bool ok = line.put(prefix) && line.put(cmd) && line.put(' ');
    for (int i = 0; ok && i < params.count; ++i) {
        const char* p = params.next();
        ok = (i == 0 || line.put(',')) && line.put_param(p);
    }
    if (!(ok && line.put('\n'))) {
        seterrmsgf(self, "COMMAND BUFFER OVERFLOW");
        return XP_FR_OVERFLOWERROR;
    }
    self->cmdbuf[line.size()] = '\0';
    return invoke(self, self->cmdbuf, line.size(), false);
}

/* Decodes one column in place: "#/" ",", "##" "#", "#n" LF, "#x" "x", and a
 * "#" at the end is dropped. */
void decode_column(char* s)
{
    s = strchr(s, '#');
    if (s == nullptr)
        return;  // the common case: nothing to decode
    char* d = s;
    for (; *s; ++s) {
        if (*s != '#') {
            *d++ = *s;
            continue;
        }
        if (*++s == '\0')
            break;
        *d++ = *s == '/' ? ',' : *s == 'n' ? '\n' : *s;
    }
    *d = '\0';
}

/* One pass over the row up to end, its terminating NUL: cut at every ",",
 * and decode only the columns that hold a "#". A NUL byte inside the row
 * cuts nothing; the column that holds it reads as the C text before it.
 * False when the column list cannot grow: the row, already cut and decoded
 * in part, can be split no more, so it is no longer the current row and the
 * error says "out of memory". */
bool parse_curline(xp_farlo_t* self, char* end)
{
    xpar_forget_all(self->cols);
    char* col = self->curline;
    bool escaped = false;
    for (char* p = col;; ++p) {
        const bool at_end = p == end;
        if (!at_end && *p == '#') {
            escaped = true;
            continue;
        }
        if (!at_end && *p != ',')
            continue;
        *p = '\0';
        const bool null_column = escaped && p - col == 2 && col[1] == '0';
        if (escaped && !null_column)
            decode_column(col);
        if (!__xpar_try_add(self->cols, null_column ? nullptr : col)) {
            xpar_forget_all(self->cols);
            self->status &= ~(XP_FR_ROW | XP_FR_SPLIT);
            seterrmsgf(self, "%s", xp_lineclient::kNoMemoryText);
            return false;
        }
        if (at_end)
            break;
        col = p + 1;
        escaped = false;
    }
    self->status |= XP_FR_SPLIT;
    return true;
}

bool row_ready(xp_farlo_t* self)
{
    const uint32_t need = XP_FR_CONNECTED | XP_FR_STMT_OPENED | XP_FR_ROW;
    if ((self->status & need) != need || (self->status & XP_FR_ERROR_PENDING))
        return false;
    /* A row holding a NUL byte was split when it was read, so here the
     * row's length is its C length. */
    return (self->status & XP_FR_SPLIT) || parse_curline(self, self->curline + strlen(self->curline));
}

}  // namespace

/* ---- Lifecycle ------------------------------------------------------------ */

void xp_init_farlo(xp_farlo_t* self, const char* server, int port, int bufsz, int socket_timeout)
{
    self->server = strdup(server);
    if (self->server == nullptr)
        XP_OUT_OF_MEMORY();
    self->port = port;
    self->timeout = socket_timeout;
    self->status = 0;
    self->curline = nullptr;
    self->sock = -1;
    self->rb = xp_create_readbuf(-1, bufsz);
    if (self->rb == nullptr)
        XP_OUT_OF_MEMORY();
    self->cols = xp_create_array(32, nullptr, nullptr);
    self->lasterr = nullptr;
    self->all_rows = nullptr;
    self->rows_mem = nullptr;
    self->cmdbuf = static_cast<char*>(malloc(static_cast<size_t>(cmdbuf_size(self))));
    if (self->cmdbuf == nullptr)
        XP_OUT_OF_MEMORY();
}

xp_farlo_t* xp_create_farlo(const char* server, int port, int bufsz, int socket_timeout)
{
    auto* self = static_cast<xp_farlo_t*>(malloc(sizeof(xp_farlo_t)));
    if (self == nullptr)
        XP_OUT_OF_MEMORY();
    xp_init_farlo(self, server, port, bufsz, socket_timeout);
    return self;
}

void xp_close_farlo(xp_farlo_t* self)
{
    if (self->status & XP_FR_CONNECTED)
        xpfl_disconnect(self);
    free(self->server);
    self->server = nullptr;
    xp_destroy_readbuf(self->rb);
    self->rb = nullptr;
    xp_destroy_array(self->cols);
    self->cols = nullptr;
    if (self->all_rows)
        xp_destroy_array(self->all_rows);
    self->all_rows = nullptr;
    rows_reset(self, false);
    xp_lineclient::free_error(self);
    free(self->cmdbuf);
    self->cmdbuf = nullptr;
}

void xp_destroy_farlo(xp_farlo_t* self)
{
    xp_close_farlo(self);
    free(self);
}

xp_farlo_result_t xpfl_connect(xp_farlo_t* self)
{
    if (self->status & XP_FR_CONNECTED)
        return XP_FR_APICALLERROR;
    if (!xp_lineclient::open_socket(self, self->server))
        return XP_FR_NETERROR;
    self->status = XP_FR_CONNECTED;
    self->rb->timeout = self->timeout;
    return XP_FR_SUCCESS;
}

xp_farlo_result_t xpfl_disconnect(xp_farlo_t* self)
{
    if (!(self->status & XP_FR_CONNECTED))
        return XP_FR_APICALLERROR;
    xp_close_socket(self->sock);
    self->sock = -1;
    self->status = 0;
    self->curline = nullptr;
    xprb_reset(self->rb, -1);
    return XP_FR_SUCCESS;
}

xp_farlo_result_t xpfl_trans_open(xp_farlo_t* self) { return trans(self, "TS\n"); }
xp_farlo_result_t xpfl_trans_close(xp_farlo_t* self) { return trans(self, "TE\n"); }
xp_farlo_result_t xpfl_trans_rollback(xp_farlo_t* self) { return trans(self, "RB\n"); }
xp_farlo_result_t xpfl_trans_commit(xp_farlo_t* self) { return trans(self, "CI\n"); }

xp_farlo_result_t xpfl_stmt_open(xp_farlo_t* self, const char* cmd, int paramcnt, ...)
{
    va_list ap;
    va_start(ap, paramcnt);
    const xp_farlo_result_t rc = xpfl_stmt_open_v(self, '*', cmd, paramcnt, ap);
    va_end(ap);
    return rc;
}

xp_farlo_result_t xpfl_stmt_open_ex(xp_farlo_t* self, char prefix, const char* cmd, int paramcnt, ...)
{
    va_list ap;
    va_start(ap, paramcnt);
    const xp_farlo_result_t rc = xpfl_stmt_open_v(self, prefix, cmd, paramcnt, ap);
    va_end(ap);
    return rc;
}

xp_farlo_result_t xpfl_stmt_open_v(xp_farlo_t* self, char prefix, const char* cmd, int paramcnt, va_list ap)
{
    VaParams params(paramcnt, ap);
    return stmt_open(self, prefix, cmd, params);
}

xp_farlo_result_t xpfl_stmt_open_ar(xp_farlo_t* self, char prefix, const char* cmd, xp_array_t* params)
{
    ArrayParams p(params);
    return stmt_open(self, prefix, cmd, p);
}

/* ---- Rows ------------------------------------------------------------------- */

namespace {

/* xpfl_stmt_fetch; with split false a row holding a NUL byte is not split
 * (for rows read only to be skipped, which no one looks at). *no_memory
 * (when given) tells a row that could not be split for want of memory. */
xp_farlo_result_t fetch_row(xp_farlo_t* self, bool split, bool* no_memory = nullptr)
{
    if (self->status & XP_FR_ERROR_PENDING) {
        seterrmsgf(self, "Previous error is not recovered");
        return XP_FR_APICALLERROR;
    }
    if (!(self->status & XP_FR_CONNECTED)) {
        seterrmsgf(self, "Connection is not opened");
        return XP_FR_APICALLERROR;
    }
    if (!(self->status & XP_FR_STMT_OPENED)) {
        seterrmsgf(self, "Statement is not opened");
        return XP_FR_APICALLERROR;
    }
    size_t len;
    self->curline = xp_lineclient::read_line(self->rb, &len);
    if (self->curline == nullptr) {
        set_pending(self);
        if (self->rb->lasterr_code == XP_IOERROR_OVERFLOW) {
            seterrmsgf(self, "Read buffer overflow");
            return XP_FR_OVERFLOWERROR;
        }
        /* The errno the reader saved with its failure: errno itself may have
         * been left by an earlier call when no system call failed. */
        seterrmsgf(self, "%s:errno=%d", xprb_lasterrmsg(self->rb), self->rb->lasterr_errno);
        return XP_FR_NETERROR;
    }
    if (len == 0) {
        self->status &= ~kRowBits;
        return XP_FR_SUCCESS_NODATA;
    }
    self->status = (self->status & ~XP_FR_SPLIT) | XP_FR_ROW;
    /* Only now is the row's length known: a NUL byte inside it must not
     * hide the columns after it. */
    if (split && memchr(self->curline, '\0', len) != nullptr && !parse_curline(self, self->curline + len)) {
        if (no_memory)
            *no_memory = true;
        return XP_FR_APICALLERROR;
    }
    return XP_FR_SUCCESS;
}

/* Reads the rest of an open statement's rows away. */
xp_farlo_result_t skip_rows(xp_farlo_t* self)
{
    xp_farlo_result_t rc = XP_FR_SUCCESS_NODATA;
    while ((self->status & XP_FR_STMT_OPENED) && (rc = fetch_row(self, false)) == XP_FR_SUCCESS) {
    }
    return rc;
}

}  // namespace

xp_farlo_result_t xpfl_stmt_fetch(xp_farlo_t* self) { return fetch_row(self, true); }

const char* xpfl_stmt_get_column(xp_farlo_t* self, int col)
{
    if (!row_ready(self) || col < 0 || col >= xpar_count(self->cols))
        return nullptr;
    return static_cast<const char*>(xpar_item(self->cols, col));
}

int xpfl_stmt_get_column_cnt(xp_farlo_t* self) { return row_ready(self) ? xpar_count(self->cols) : -1; }

namespace {

/* fetch_all without memory for its copies: the rows read so far are
 * dropped and the rest read away, so that no later fetch passes the tail of
 * the result off as a whole one. A failure reading them away is returned
 * instead, with its own text. */
xp_farlo_result_t fetch_all_no_memory(xp_farlo_t* self)
{
    rows_clear(self);
    const xp_farlo_result_t rc = skip_rows(self);
    if (rc != XP_FR_SUCCESS_NODATA)
        return rc;
    seterrmsgf(self, "%s", xp_lineclient::kNoMemoryText);
    return XP_FR_APICALLERROR;
}

}  // namespace

xp_farlo_result_t xpfl_stmt_fetch_all(xp_farlo_t* self, char*** results, int* ncol, int* nrow)
{
    if (self->all_rows == nullptr) {
        if ((self->all_rows = __xp_try_create_array(32, nullptr, nullptr)) == nullptr)
            return fetch_all_no_memory(self);
    } else {
        rows_clear(self);
    }
    bool no_memory = false;
    xp_farlo_result_t rc = fetch_row(self, true, &no_memory);
    if (no_memory)
        return fetch_all_no_memory(self);
    if (rc != XP_FR_SUCCESS) {
        *results = nullptr;
        *ncol = 0;
        *nrow = 0;
        return rc;
    }
    // A row that was fetched has columns unless they cannot be had.
    const int n = xpfl_stmt_get_column_cnt(self);
    if (n < 0)
        return fetch_all_no_memory(self);
    int rows = 0;
    do {
        const int have = xpfl_stmt_get_column_cnt(self);
        if (have < 0)
            return fetch_all_no_memory(self);
        for (int c = 0; c < n; ++c) {
            char* copy;
            if (!rows_copy(self, c < have ? static_cast<const char*>(xpar_item(self->cols, c)) : nullptr, &copy) ||
                !__xpar_try_add(self->all_rows, copy))
                return fetch_all_no_memory(self);
        }
        ++rows;
    } while ((rc = fetch_row(self, true, &no_memory)) == XP_FR_SUCCESS);
    if (no_memory)
        return fetch_all_no_memory(self);
    if (rc != XP_FR_SUCCESS_NODATA) {
        rows_clear(self);
        return rc;
    }
    *results = reinterpret_cast<char**>(xpar_items(self->all_rows));
    *ncol = n;
    *nrow = rows;
    return XP_FR_SUCCESS;
}

xp_farlo_result_t xpfl_stmt_close(xp_farlo_t* self)
{
    if (!(self->status & XP_FR_CONNECTED) || (self->status & XP_FR_ERROR_PENDING)) {
        seterrmsgf(self, "Not Connected or Previous Error is not recovered");
        return XP_FR_APICALLERROR;
    }
    rows_clear(self);
    if (!(self->status & XP_FR_STMT_OPENED))
        return XP_FR_SUCCESS;
    const xp_farlo_result_t rc = skip_rows(self);
    return rc == XP_FR_SUCCESS_NODATA ? XP_FR_SUCCESS : rc;
}

const char* xpfl_lasterror(xp_farlo_t* self) { return self->lasterr ? self->lasterr : "NO ERROR"; }
