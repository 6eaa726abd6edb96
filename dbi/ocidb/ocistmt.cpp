// The OCI driver's statements. The SQL text goes to the client unchanged;
// the driver only counts the markers, takes the bind names from the client,
// keeps each value in its own record and binds by position right before an
// execution, and only what changed since the last one. The client reads and
// writes an exchange area of the driver's, never the value held, so only a
// successful execution's OUT values ever replace what the application holds. A query defines its
// fetch areas on its first execution, and again only when an execution
// brings a result of another shape (one it had before takes back the areas
// set aside for it); dates, timestamps and large objects become text when a
// column is read.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "dbi/ocidb/ocidb.hpp"

namespace xpoci {

namespace {

// The low byte of a parameter's flags is its state.
enum : int { kNotSet = 1, kText = 2, kChar = 3, kInt = 4 };
constexpr int kStateMask = 0xff;
constexpr int kNumericOnly = 0x100;
constexpr int kOut = 0x400;

struct xp_ocistmt_param_t {
    int flags;
    int bound;      // the client holds a binding of the exchange area as it is
    char* buf;      // the text held, and the text get_param returns
    int bufsz;      // largest length set so far; the bound size of an IN text
    int intval;     // integer, or a character and its terminator
    sb2 ind;        // 0 a value, -1 NULL
    char* name;     // as the client reported it, without a type marker
    int outlen;     // an OUT text's registered size: the most that comes back
    // Set while the rows of the last execution are open: its OUT value,
    // taken when the rows end, does not replace the value set.
    bool set_while_open;
    // The exchange area: what the client reads and, in a call or a block,
    // writes. Each execution fills it from the value held; the client's
    // writes reach the value held only when they are an OUT parameter's and
    // the execution succeeded. The setters never touch it, so whatever the
    // client wrote into it before a failure is never sent.
    char* xbuf;     // a text's area
    int xsize;      // its bound size; grows like buf's
    int xstate;     // the state the area was bound for
    int xint;       // an integer's or a character's area
    sb2 xind;
};

struct xp_ocistmt_column_t {
    char* name;
    char* fetchbuf;
    sb2 ind;
    ub2 dtype;
    ub2 dsize;  // the size described, with dtype what a change of shape shows in
};

// The head of the block that holds a shape's column records behind it: a
// shape the result no longer has is set aside by linking its block, which
// needs no memory at the moment the new shape comes, and taken back when
// the result has that shape again.
struct xp_ocistmt_colset_t {
    xp_ocistmt_colset_t* older;
    int colcnt;
};
static_assert(sizeof(xp_ocistmt_colset_t) % alignof(xp_ocistmt_column_t) == 0,
              "the column records follow the head in one block");

struct xp_ocistmt_t {
    xpkit::Stmt head;
    xpkit::Refusal refusal;
    OCIStmt* stmthp;
    xp_oci_t* db;
    int cursor_opened;
    int stmt_type;
    int colcnt;
    xp_ocistmt_column_t* cols;
    xp_hashtable_t* paramtab;
    int paramcnt;
    xp_ocistmt_param_t* params;
    char* sql;  // the terminated copy the client was given
    // get_param gives no OUT value: the last execution failed, or is on its
    // way, or its rows are still open.
    bool outs_stale;
    // The last execute_query succeeded and its OUT values wait in the
    // exchange areas for its rows to end.
    bool outs_pending;
    // The columns of earlier shapes, set aside. Those a name was handed out
    // of are kept until the statement is destroyed, as the application may
    // still hold the name; the others only while the client may still hold
    // definitions into their fetch areas, at positions the current shape
    // does not define again.
    xp_ocistmt_colset_t* retired;
};

xp_ocistmt_t* st_of(xp_dbistmt_t* self) { return reinterpret_cast<xp_ocistmt_t*>(self); }

const char kBadPrefetch[] = "Invalid prefetch-rows: %d";
const char kPrefetchTooBig[] = "prefetch-rows can not exceed 30000.";
const char kUnknownState[] = "Unknown parameter state %d";
constexpr const char* kBadLength = xpkit::kBadParamLength;
const char kLobTooBig[] = "Large object of %llu bytes does not fit the buffer.";
const char kLobOverrun[] = "Large object longer than its reported length.";
constexpr int kMaxPrefetch = 30000;

// Date and timestamp columns: the text in the first 40 bytes of the fetch
// area, the value (or its descriptor) at offset 40.
constexpr int kTextRoom = 40;
constexpr int kValueAt = 40;
constexpr int kDateArea = 48;
constexpr int kRowidArea = 21;
// A number's text outgrows its stored size: digits, sign, point, exponent.
constexpr int kNumberText = 64;

// ---- Parameter records -------------------------------------------------------------

// Bytes allocated for a value of n bytes: exact up to 4000, beyond that in
// 4096-byte steps so that growing values seldom reallocate.
int64_t __align_4k(int64_t n)
{
    int64_t need = n + 1;
    return need <= 4000 ? need : (need + 4095) / 4096 * 4096;
}

// Makes room in *area (of *size bytes bound) for len bytes and a
// terminator: 1 when the area was made anew or its bound size grew (an
// exchange area must then be bound again), 0 when it had room, -1 without
// memory for it (the area stays as it was). The bytes held stay when it
// grows: a registration keeps an INOUT value set before it.
int grow_area(char** area, int* size, int len)
{
    if (*area != nullptr && __align_4k(*size) >= __align_4k(len)) {
        if (*size >= len)
            return 0;
        *size = len;
        return 1;
    }
    char* buf = static_cast<char*>(std::realloc(*area, static_cast<size_t>(__align_4k(len))));
    if (!buf)
        return -1;
    *area = buf;
    *size = len;
    return 1;
}

int try_prepare_param_buf(xp_ocistmt_param_t* p, int len) { return grow_area(&p->buf, &p->bufsz, len); }

// The setters' form: they return nothing to report it with, so running out
// of memory ends the process there.
bool __prepare_param_buf(xp_ocistmt_param_t* p, int len)
{
    int made = try_prepare_param_buf(p, len);
    if (made < 0)
        XP_OUT_OF_MEMORY();
    return made > 0;
}

void set_state(xp_ocistmt_param_t* p, int state) { p->flags = (p->flags & ~kStateMask) | state; }

// The integer at the start of len bytes, as atoi reads it but never past
// len, and saturating beyond the int range.
int __leading_int(const char* s, int len)
{
    int i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(s[i])))
        i++;
    bool neg = false;
    if (i < len && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; i++)
        if (v <= int64_t{INT_MAX} + 1)
            v = v * 10 + (s[i] - '0');
    if (neg)
        v = -v;
    return static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
}

// A value set on an OUT parameter is input only: it is held in the kind
// registered, turned through its text as a value set before the
// registration is, and the registration (kind and size) stays.
void hold_as_registered(xp_ocistmt_param_t* p, const char* s, int len)
{
    switch (p->flags & kStateMask) {
    case kInt:
        p->intval = __leading_int(s, len);
        p->ind = 0;
        break;
    case kChar:
        // An empty text has no character to give.
        p->intval = 0;
        if (len > 0)
            std::memcpy(&p->intval, s, 1);
        p->ind = len > 0 ? 0 : -1;
        break;
    default:
        __prepare_param_buf(p, len + 1);
        std::memcpy(p->buf, s, static_cast<size_t>(len));
        p->buf[len] = '\0';
        p->ind = 0;
        break;
    }
}

void set_int(xp_ocistmt_param_t* p, int v)
{
    if (p->flags & kOut) {
        char own[16];
        hold_as_registered(p, own, std::snprintf(own, sizeof own, "%d", v));
        return;
    }
    set_state(p, kInt);
    p->intval = v;
    p->ind = 0;
}

void set_char(xp_ocistmt_param_t* p, char c)
{
    if (p->flags & kOut) {
        hold_as_registered(p, &c, 1);
        return;
    }
    set_state(p, kChar);
    // The character and its terminator: the client reads it as a text.
    p->intval = 0;
    std::memcpy(&p->intval, &c, 1);
    p->ind = 0;
}

// A text value of len bytes, stored terminated so that the client, reading up
// to the terminator, sees exactly these bytes and never an older tail.
void set_text(xp_ocistmt_param_t* p, const char* s, int len)
{
    if (s == nullptr) {
        p->ind = -1;
        int state = p->flags & kStateMask;
        if (!(p->flags & kOut) && (state == kNotSet || state == kChar)) {
            // NULL still travels as a text, from a buffer of its own.
            if (p->buf == nullptr) {
                __prepare_param_buf(p, 1);
                p->buf[0] = '\0';
            }
            set_state(p, kText);
        }
        return;
    }
    if (p->flags & kOut) {
        hold_as_registered(p, s, len);
        return;
    }
    if (p->flags & kNumericOnly) {
        set_int(p, __leading_int(s, len));
        return;
    }
    p->ind = 0;
    __prepare_param_buf(p, len + 1);
    std::memcpy(p->buf, s, static_cast<size_t>(len));
    p->buf[len] = '\0';
    set_state(p, kText);
}

// A value held before the registration is an INOUT parameter's: it stays to
// be sent, turned into the kind registered (through its text). Without one
// the parameter sends NULL, and hands out nothing until an execution brings
// a value.
bool register_out(xp_oci_t* db, xp_ocistmt_t* st, xp_ocistmt_param_t* p, int len)
{
    int state = len == -1 ? kInt : (len == -2 ? kChar : kText);
    if (state == kText && len < 1) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, kBadLength, len);
        return false;
    }
    const int had = p->flags & kStateMask;
    bool held = had != kNotSet && p->ind != -1;
    // The held value as text, for a change of kind; a text is terminated.
    char own[16];
    const char* text = p->buf;
    int textlen = held && had == kText ? static_cast<int>(std::strlen(p->buf)) : 0;
    if (held && had == kInt) {
        textlen = std::snprintf(own, sizeof own, "%d", p->intval);
        text = own;
    } else if (held && had == kChar) {
        std::memcpy(own, &p->intval, 1);
        own[1] = '\0';
        textlen = 1;
        text = own;
    }
    const bool converts = held && had != state;
    // Made while the rows are open, a registration sets no value: the value
    // that comes with their end is taken, in the kind now registered. A
    // parameter that went in only has none coming: what it holds stays.
    if (st->outs_pending && !(p->flags & kOut))
        p->set_while_open = true;
    p->flags = kOut | state;
    p->outlen = state == kText ? len : 0;
    switch (state) {
    case kText:
        // Room for the most that comes back; the buffer keeps its bytes as
        // it grows, and a converted value is kept whole. Without a value it
        // holds an empty text, never heap bytes.
        __prepare_param_buf(p, std::max(len, converts ? textlen + 1 : 0));
        if (converts)
            std::memcpy(p->buf, text, static_cast<size_t>(textlen) + 1);
        else if (!held)
            p->buf[0] = '\0';
        break;
    case kInt:
        if (converts)
            p->intval = __leading_int(text, textlen);
        else if (!held)
            p->intval = 0;
        break;
    default:
        if (converts || !held) {
            // An empty text has no character to give.
            held = held && textlen > 0;
            p->intval = 0;
            if (held)
                std::memcpy(&p->intval, text, 1);
        }
        break;
    }
    p->ind = held ? 0 : -1;
    return true;
}

// Fills the exchange area with the value held, for the execution about to
// run: 1 when it must be bound (again), 0 when its binding holds, -1
// without memory for it.
int fill_exchange(xp_ocistmt_param_t* p)
{
    int state = p->flags & kStateMask;
    int rebind = p->bound && p->xstate == state ? 0 : 1;
    p->xind = p->ind;
    if (state != kText) {
        p->xint = p->intval;
        return rebind;
    }
    int held = p->ind == -1 ? 0 : static_cast<int>(std::strlen(p->buf));
    // An IN text is bound at the largest size it has had, so that a shorter
    // value needs no new binding; an OUT text with room for the registered
    // size too.
    int need = p->flags & kOut ? std::max(p->outlen, held) + 1 : std::max(p->bufsz, held + 1);
    int made = grow_area(&p->xbuf, &p->xsize, need);
    if (made < 0)
        return -1;
    std::memcpy(p->xbuf, p->buf, static_cast<size_t>(held));
    p->xbuf[held] = '\0';
    return rebind | made;
}

// The execution succeeded and its rows (if any) ended: what the client
// wrote into the OUT parameters' exchange areas becomes their values, but
// for a value set while the rows were open. A text comes back up to the
// registered size.
void take_outs(xp_ocistmt_t* st)
{
    for (int i = 0; i < st->paramcnt; i++) {
        xp_ocistmt_param_t* p = &st->params[i];
        if (!(p->flags & kOut) || p->set_while_open)
            continue;
        if (p->xind == -1) {
            p->ind = -1;
            continue;
        }
        const int state = p->flags & kStateMask;
        p->ind = 0;
        if (state == kInt && p->xstate == kInt) {
            p->intval = p->xint;
            continue;
        }
        if (state == kChar && p->xstate == kChar) {
            p->intval = 0;
            std::memcpy(&p->intval, &p->xint, 1);
            continue;
        }
        // The value as text, in the kind the area was bound for: a
        // registration made again while the rows were open may have
        // changed the kind, and the value is turned into the new one.
        char own[16];
        const char* text = own;
        int len = 1;
        if (p->xstate == kInt) {
            len = std::snprintf(own, sizeof own, "%d", p->xint);
        } else if (p->xstate == kChar) {
            std::memcpy(own, &p->xint, 1);
        } else {
            const void* end = std::memchr(p->xbuf, '\0', static_cast<size_t>(p->xsize));
            len = end ? static_cast<int>(static_cast<const char*>(end) - p->xbuf) : p->xsize;
            text = p->xbuf;
        }
        if (state != kText) {
            hold_as_registered(p, text, len);
            continue;
        }
        // The registration made room for outlen bytes and a terminator.
        len = std::min(len, p->outlen);
        std::memmove(p->buf, text, static_cast<size_t>(len));
        p->buf[len] = '\0';
    }
    st->outs_pending = false;
    st->outs_stale = false;
}

// A setter ran: while the last execution's rows are open, its OUT value
// must not replace the value set.
void touch(xp_ocistmt_t* st, xp_ocistmt_param_t* p)
{
    if (st->outs_pending)
        p->set_while_open = true;
}

// ---- Columns ------------------------------------------------------------------------------

ub4 descriptor_type(ub2 dtype)
{
    switch (dtype) {
    case SQLT_CLOB:
    case SQLT_BLOB: return OCI_DTYPE_LOB;
    case SQLT_DATE: return OCI_DTYPE_DATE;
    case SQLT_TIMESTAMP: return OCI_DTYPE_TIMESTAMP;
    case SQLT_TIMESTAMP_TZ: return OCI_DTYPE_TIMESTAMP_TZ;
    case SQLT_TIMESTAMP_LTZ: return OCI_DTYPE_TIMESTAMP_LTZ;
    default: return 0;
    }
}

// Where a column's descriptor pointer lives in its fetch area.
void** descriptor_slot(xp_ocistmt_column_t* c)
{
    char* at = c->fetchbuf + (c->dtype == SQLT_CLOB || c->dtype == SQLT_BLOB ? 0 : kValueAt);
    return reinterpret_cast<void**>(at);
}

xp_ocistmt_colset_t* colset_of(xp_ocistmt_column_t* cols) { return reinterpret_cast<xp_ocistmt_colset_t*>(cols) - 1; }
xp_ocistmt_column_t* columns_of(xp_ocistmt_colset_t* set) { return reinterpret_cast<xp_ocistmt_column_t*>(set + 1); }

// Frees the first n column records of a block, and the block.
void free_columns(xp_ocistmt_column_t* cols, int n)
{
    for (int i = 0; i < n && cols; i++) {
        xp_ocistmt_column_t* c = &cols[i];
        ub4 dt = descriptor_type(c->dtype);
        if (dt && c->fetchbuf && *descriptor_slot(c))
            OCIDescriptorFree(*descriptor_slot(c), dt);
        std::free(c->fetchbuf);
        std::free(c->name);
    }
    if (cols)
        std::free(colset_of(cols));
}

void release_columns(xp_ocistmt_t* st, int n)
{
    free_columns(st->cols, n);
    st->cols = nullptr;
    st->colcnt = 0;
}

// Sets the current columns aside, for the next shape to be defined.
void retire_columns(xp_ocistmt_t* st)
{
    xp_ocistmt_colset_t* set = colset_of(st->cols);
    set->colcnt = st->colcnt;
    set->older = st->retired;
    st->retired = set;
    st->cols = nullptr;
    st->colcnt = 0;
}

// Whether the application was given a name of these columns: only
// get_column_name fetches one.
bool handed(const xp_ocistmt_column_t* cols, int n)
{
    for (int i = 0; i < n; i++)
        if (cols[i].name)
            return true;
    return false;
}

// Frees the columns set aside that nothing can reach any more: those whose
// names nobody was given, once the current shape has defined again every
// position they were defined at.
void drop_unreachable(xp_ocistmt_t* st)
{
    for (xp_ocistmt_colset_t** link = &st->retired; xp_ocistmt_colset_t* set = *link;) {
        if (set->colcnt <= st->colcnt && !handed(columns_of(set), set->colcnt)) {
            *link = set->older;
            free_columns(columns_of(set), set->colcnt);
        } else {
            link = &set->older;
        }
    }
}

// Null without memory: the caller reports it.
char* new_area(size_t n) { return static_cast<char*>(std::calloc(n, 1)); }

// The connection's large-object buffer, made by the first large-object
// column; false without memory for it.
bool ensure_lobbuf(xp_oci_t* db)
{
    if (db->lobbuf)
        return true;
    int size = db->lob_size < 0 ? 0 : db->lob_size;
    if (size < db->piecewise_size)
        size = db->piecewise_size;
    if (!(db->lobbuf = new_area(static_cast<size_t>(size > 0 ? size : 1))))
        return false;
    db->lobbuf_size = db->lob_size = size;
    return true;
}

// The room for the text of a column the client converts to text.
int text_room(const xp_ocistmt_column_t* c)
{
    return c->dtype == SQLT_NUM && c->dsize < kNumberText ? kNumberText : c->dsize;
}

// Makes the column's fetch area, with the descriptor its type keeps there;
// false with the error reported.
bool make_area(xp_ocistmt_t* st, xp_ocistmt_column_t* c)
{
    xp_oci_t* db = st->db;
    ub4 dt = descriptor_type(c->dtype);
    size_t n;
    switch (c->dtype) {
    case SQLT_DAT:
    case SQLT_DATE:
    case SQLT_TIMESTAMP:
    case SQLT_TIMESTAMP_TZ:
    case SQLT_TIMESTAMP_LTZ: n = kDateArea; break;
    case SQLT_RDD: n = kRowidArea; break;
    case SQLT_CLOB:
    case SQLT_BLOB: n = sizeof(void*); break;
    default: n = static_cast<size_t>(text_room(c)) + 1; break;
    }
    if (!(c->fetchbuf = new_area(n))) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
        return false;
    }
    if (dt && !XPOCI_STMT_OK(db, &st->head, OCIDescriptorAlloc(db->env, descriptor_slot(c), dt, 0, nullptr)))
        return false;
    if (dt == OCI_DTYPE_LOB && !ensure_lobbuf(db)) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
        return false;
    }
    return true;
}

// Points the client's definition of position pos at the column's fetch
// area: when the column is made, and again when its shape comes back after
// another shape had the position.
bool define_area(xp_ocistmt_t* st, ub4 pos, xp_ocistmt_column_t* c)
{
    xp_oci_t* db = st->db;
    void* value = c->fetchbuf;
    sb4 size;
    ub2 type = SQLT_STR;
    switch (c->dtype) {
    case SQLT_DAT:
        value = c->fetchbuf + kValueAt;
        size = 8;
        type = SQLT_ODT;
        break;
    case SQLT_RDD: size = kRowidArea - 1; break;
    case SQLT_CLOB:
    case SQLT_BLOB:
    case SQLT_DATE:
    case SQLT_TIMESTAMP:
    case SQLT_TIMESTAMP_TZ:
    case SQLT_TIMESTAMP_LTZ:
        value = descriptor_slot(c);
        size = descriptor_type(c->dtype) == OCI_DTYPE_LOB ? -1 : 8;
        type = c->dtype;
        break;
    default: size = text_room(c) + 1; break;
    }
    OCIDefine* def = nullptr;
    return XPOCI_STMT_OK(db, &st->head, OCIDefineByPos(st->stmthp, &def, db->err, pos, value, size, type,
                                                       &c->ind, nullptr, nullptr, OCI_DEFAULT));
}

// New columns for the n the client describes.
bool define_columns(xp_ocistmt_t* st, ub4 n)
{
    xp_oci_t* db = st->db;
    void* block = std::calloc(1, sizeof(xp_ocistmt_colset_t) + (n ? n : 1) * sizeof(xp_ocistmt_column_t));
    if (!block) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
        return false;
    }
    st->cols = columns_of(static_cast<xp_ocistmt_colset_t*>(block));
    for (ub4 i = 0; i < n; i++) {
        xp_ocistmt_column_t* c = &st->cols[i];
        void* prm = nullptr;
        bool ok = XPOCI_STMT_OK(db, &st->head, OCIParamGet(st->stmthp, OCI_HTYPE_STMT, db->err, &prm, i + 1));
        ok = ok && XPOCI_STMT_OK(db, &st->head, OCIAttrGet(prm, OCI_DTYPE_PARAM, &c->dtype, nullptr, OCI_ATTR_DATA_TYPE, db->err));
        ok = ok && XPOCI_STMT_OK(db, &st->head, OCIAttrGet(prm, OCI_DTYPE_PARAM, &c->dsize, nullptr, OCI_ATTR_DATA_SIZE, db->err));
        if (prm)
            OCIDescriptorFree(prm, OCI_DTYPE_PARAM);
        if (!ok || !make_area(st, c) || !define_area(st, i + 1, c)) {
            release_columns(st, static_cast<int>(i) + 1);
            return false;
        }
    }
    st->colcnt = static_cast<int>(n);
    return true;
}

// Whether the result just described, of n columns, has the shape of these
// columns: the same types and sizes, and the same name wherever a name was
// handed out, as the application's copy must stay the column's name. False
// with the error reported when the description cannot be read.
bool matches(xp_ocistmt_t* st, ub4 n, const xp_ocistmt_column_t* cols, int colcnt, bool* same)
{
    xp_oci_t* db = st->db;
    *same = n == static_cast<ub4>(colcnt);
    for (ub4 i = 0; i < n && *same; i++) {
        const xp_ocistmt_column_t* c = &cols[i];
        void* prm = nullptr;
        bool ok = XPOCI_STMT_OK(db, &st->head, OCIParamGet(st->stmthp, OCI_HTYPE_STMT, db->err, &prm, i + 1));
        ub2 dtype = 0, dsize = 0;
        ok = ok && XPOCI_STMT_OK(db, &st->head, OCIAttrGet(prm, OCI_DTYPE_PARAM, &dtype, nullptr, OCI_ATTR_DATA_TYPE, db->err));
        ok = ok && XPOCI_STMT_OK(db, &st->head, OCIAttrGet(prm, OCI_DTYPE_PARAM, &dsize, nullptr, OCI_ATTR_DATA_SIZE, db->err));
        *same = dtype == c->dtype && dsize == c->dsize;
        if (ok && *same && c->name) {
            OraText* name = nullptr;
            ub4 len = 0;
            ok = XPOCI_STMT_OK(db, &st->head, OCIAttrGet(prm, OCI_DTYPE_PARAM, &name, &len, OCI_ATTR_NAME, db->err));
            *same = ok && std::strlen(c->name) == len && std::memcmp(c->name, name, len) == 0;
        }
        if (prm)
            OCIDescriptorFree(prm, OCI_DTYPE_PARAM);
        if (!ok)
            return false;
    }
    return true;
}

// The columns set aside for the shape just described, of n columns, taken
// off the list; null in found when none has that shape. False with the
// error reported.
bool take_kept(xp_ocistmt_t* st, ub4 n, xp_ocistmt_colset_t** found)
{
    *found = nullptr;
    for (xp_ocistmt_colset_t** link = &st->retired; xp_ocistmt_colset_t* set = *link; link = &set->older) {
        bool same = false;
        if (!matches(st, n, columns_of(set), set->colcnt, &same))
            return false;
        if (same) {
            *link = set->older;
            *found = set;
            return true;
        }
    }
    return true;
}

// Gives the statement the columns of the result just executed. The client
// describes a query at each execution, and a change of the schema (a column
// added under SELECT *, and dropped again) changes what it describes: the
// current columns serve while the shape stays; a shape the statement had
// before takes back the columns set aside for it, defined again into the
// client; any other shape gets new ones. Each change frees what it left
// unreachable, so a statement going back and forth between shapes keeps
// one set of columns per shape. False with the error reported.
bool take_columns(xp_ocistmt_t* st)
{
    xp_oci_t* db = st->db;
    ub4 n = 0;
    if (!XPOCI_STMT_OK(db, &st->head, OCIAttrGet(st->stmthp, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_PARAM_COUNT, db->err)))
        return false;
    if (st->cols) {
        bool same = false;
        if (!matches(st, n, st->cols, st->colcnt, &same))
            return false;
        if (same)
            return true;
        retire_columns(st);
    }
    xp_ocistmt_colset_t* kept = nullptr;
    if (!take_kept(st, n, &kept))
        return false;
    if (kept) {
        st->cols = columns_of(kept);
        st->colcnt = kept->colcnt;
        for (int i = 0; i < st->colcnt; i++)
            if (!define_area(st, static_cast<ub4>(i) + 1, &st->cols[i])) {
                // Set aside again: the client holds definitions into it.
                retire_columns(st);
                return false;
            }
    } else if (!define_columns(st, n)) {
        return false;
    }
    drop_unreachable(st);
    return true;
}

// A column cut to its fetch area reports a positive length, or -2 when even
// that does not fit its indicator.
bool any_cut(const xp_ocistmt_t* st)
{
    for (int i = 0; i < st->colcnt; i++)
        if (st->cols[i].ind > 0 || st->cols[i].ind == -2)
            return true;
    return false;
}

const char* datetime_text(xp_ocistmt_t* st, xp_ocistmt_column_t* c, const char* fmt)
{
    xp_oci_t* db = st->db;
    ub4 size = kTextRoom - 1;
    OCIDateTime* value;
    std::memcpy(&value, c->fetchbuf + kValueAt, sizeof value);
    sword rc = OCIDateTimeToText(db->sess, db->err, value, reinterpret_cast<const OraText*>(fmt),
                                 static_cast<ub1>(std::strlen(fmt)), 0, nullptr, 0, &size,
                                 reinterpret_cast<OraText*>(c->fetchbuf));
    if (!XPOCI_STMT_OK(db, &st->head, rc))
        return nullptr;
    c->fetchbuf[size < kTextRoom - 1 ? size : kTextRoom - 1] = '\0';
    return c->fetchbuf;
}

const char* date_text(xp_ocistmt_t* st, xp_ocistmt_column_t* c)
{
    static const char fmt[] = "YYYY-MM-DD HH24:MI:SS";
    static const char lang[] = "American";
    xp_oci_t* db = st->db;
    ub4 size = kTextRoom - 1;
    sword rc = OCIDateToText(db->err, reinterpret_cast<const OCIDate*>(c->fetchbuf + kValueAt),
                             reinterpret_cast<const OraText*>(fmt), sizeof fmt - 1,
                             reinterpret_cast<const OraText*>(lang), sizeof lang - 1, &size,
                             reinterpret_cast<OraText*>(c->fetchbuf));
    if (!XPOCI_STMT_OK(db, &st->head, rc))
        return nullptr;
    c->fetchbuf[size < kTextRoom - 1 ? size : kTextRoom - 1] = '\0';
    return c->fetchbuf;
}

// Grows the large-object buffer to hold need bytes: to the larger of need
// and half as much again, in 64-bit arithmetic; more than an int can size
// is refused.
bool grow_lobbuf(xp_oci_t* db, const xpkit::Stmt* st, uint64_t need)
{
    uint64_t cur = static_cast<uint64_t>(db->lobbuf_size);
    if (cur >= need)
        return true;
    uint64_t want = cur + cur / 2;
    if (want < need)
        want = need;
    if (want > INT_MAX) {
        if (need > INT_MAX) {
            XPKIT_REPORT(&db->head, kStyle, st, kLobTooBig, static_cast<unsigned long long>(need));
            return false;
        }
        want = INT_MAX;
    }
    char* p = static_cast<char*>(std::realloc(db->lobbuf, static_cast<size_t>(want)));
    if (!p) {
        XPKIT_REPORT(&db->head, kStyle, st, "%s", xpkit::kNoMemory);
        return false;
    }
    db->lobbuf = p;
    db->lobbuf_size = db->lob_size = static_cast<int>(want);
    return true;
}

const char* read_lob(xp_ocistmt_t* st, xp_ocistmt_column_t* c)
{
    xp_oci_t* db = st->db;
    const xpkit::Stmt* h = &st->head;
    OCILobLocator* loc;
    std::memcpy(&loc, c->fetchbuf, sizeof loc);
    ub4 len = 0;
    if (!XPOCI_STMT_OK(db, h, OCILobGetLength(db->svc, db->err, loc, &len)) || len == 0)
        return nullptr;
    bool clob = c->dtype == SQLT_CLOB;
    // A character of the client's set takes up to three bytes.
    uint64_t need = (clob ? 3 * uint64_t{len} : uint64_t{len}) + 1;
    if (!grow_lobbuf(db, h, need))
        return nullptr;
    uint64_t room = static_cast<uint64_t>(db->lobbuf_size) - 1;  // one byte kept for the terminator
    uint64_t got = 0;
    sword rc;
    bool first = true;
    do {
        if (room == 0) {
            XPKIT_REPORT(&db->head, kStyle, h, "%s", kLobOverrun);
            return nullptr;
        }
        // A piece size of 0 leaves the piece open: the whole room.
        uint64_t piece = db->piecewise_size > 0 && static_cast<uint64_t>(db->piecewise_size) < room
                             ? static_cast<uint64_t>(db->piecewise_size) : room;
        uint64_t amt;
        if (clob) {
            oraub8 bytes = 0, chars = len;
            rc = OCILobRead2(db->svc, db->err, loc, &bytes, &chars, 1, db->lobbuf + got, piece,
                             static_cast<ub1>(first ? OCI_FIRST_PIECE : OCI_NEXT_PIECE), nullptr, nullptr,
                             0, SQLCS_IMPLICIT);
            amt = bytes;
        } else {
            ub4 amount = len;
            rc = OCILobRead(db->svc, db->err, loc, &amount, 1, db->lobbuf + got, static_cast<ub4>(piece),
                            nullptr, nullptr, 0, SQLCS_IMPLICIT);
            amt = amount;
        }
        first = false;
        if (amt > piece)
            amt = piece;
        got += amt;
        room -= amt;
    } while (rc == OCI_NEED_DATA);
    db->lobbuf[got] = '\0';
    if (!XPOCI_STMT_OK(db, h, rc))
        return nullptr;
    boolean temporary = 0;
    if (XPOCI_STMT_OK(db, h, OCILobIsTemporary(db->env, db->err, loc, &temporary)) && temporary)
        XPOCI_STMT_OK(db, h, OCILobFreeTemporary(db->svc, db->err, loc));
    return db->lobbuf;
}

// ---- Binding and executing --------------------------------------------------------------

// Every parameter goes to the client through its exchange area, filled
// from the value held; only what changed since the last execution is bound
// again.
bool _xpocistmt_bind_params(xp_ocistmt_t* st)
{
    xp_oci_t* db = st->db;
    if (xpkit::take_refusal(&db->head, kStyle, &st->head, &st->refusal))
        return false;
    for (int i = 0; i < st->paramcnt; i++) {
        xp_ocistmt_param_t* p = &st->params[i];
        const int state = p->flags & kStateMask;
        if (state == kNotSet) {
            XPKIT_REPORT(&db->head, kStyle, nullptr, xpkit::kParamNotSet, i);
            return false;
        }
        if (state != kText && state != kChar && state != kInt) {
            XPKIT_REPORT(&db->head, kStyle, nullptr, kUnknownState, p->flags);
            return false;
        }
        int fill = fill_exchange(p);
        if (fill < 0) {
            XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
            return false;
        }
        if (fill == 0)
            continue;
        p->bound = 0;
        void* value = &p->xint;
        sb4 size = state == kChar ? 2 : static_cast<sb4>(sizeof(int));
        ub2 type = state == kInt ? SQLT_INT : SQLT_STR;
        if (state == kText) {
            value = p->xbuf;
            size = p->xsize;
        }
        OCIBind* bind = nullptr;
        if (!XPOCI_STMT_OK(db, &st->head, OCIBindByPos(st->stmthp, &bind, db->err, static_cast<ub4>(i) + 1, value,
                                                       size, type, &p->xind, nullptr, nullptr, 0, nullptr,
                                                       OCI_DEFAULT)))
            return false;
        p->bound = 1;
        p->xstate = state;
    }
    return true;
}

// Before an execution: the last one's rows, still open, end here, and so
// its OUT values are taken; then nothing is held for this one yet.
void begin_execution(xp_ocistmt_t* st)
{
    if (st->outs_pending)
        take_outs(st);
    st->outs_stale = true;
    for (int i = 0; i < st->paramcnt; i++)
        st->params[i].set_while_open = false;
}

void cancel_cursor(xp_ocistmt_t* st, bool report)
{
    sword rc = OCIStmtFetch(st->stmthp, st->db->err, 0, OCI_FETCH_NEXT, OCI_DEFAULT);
    if (report)
        XPOCI_STMT_OK(st->db, &st->head, rc);
    st->cursor_opened = 0;
}

// ---- Statement operations ------------------------------------------------------------------

void xpocistmt_destroy(xp_dbistmt_t* self) { xp_destroy_ocistmt(self); }

xp_bool xpocistmt_set_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void* value)
{
    xp_ocistmt_t* st = st_of(self);
    xp_oci_t* db = st->db;
    if (attr != XP_DBATTR_PREFETCH_ROWS) {
        xpkit::refuse_stmt_attr(&db->head, kStyle, &st->head, attr);
        return xp_false;
    }
    int rows = static_cast<int>(reinterpret_cast<intptr_t>(value));
    if (rows < 0) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, kBadPrefetch, rows);
        return xp_false;
    }
    if (rows > kMaxPrefetch) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", kPrefetchTooBig);
        return xp_false;
    }
    ub4 n = static_cast<ub4>(rows);
    return XPOCI_STMT_OK(db, &st->head, OCIAttrSet(st->stmthp, OCI_HTYPE_STMT, &n, sizeof n, OCI_ATTR_PREFETCH_ROWS, db->err))
               ? xp_true : xp_false;
}

xp_bool xpocistmt_get_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void** value)
{
    xp_ocistmt_t* st = st_of(self);
    xp_oci_t* db = st->db;
    int v;
    if (attr == XP_DBATTR_STMT_TYPE) {
        v = st->stmt_type;
    } else if (attr == XP_DBATTR_PREFETCH_ROWS) {
        ub4 n = 0;
        if (!XPOCI_STMT_OK(db, &st->head, OCIAttrGet(st->stmthp, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_PREFETCH_ROWS, db->err)))
            return xp_false;
        v = static_cast<int>(n);
    } else {
        xpkit::refuse_stmt_attr(&db->head, kStyle, &st->head, attr);
        return xp_false;
    }
    std::memcpy(value, &v, sizeof v);
    return xp_true;
}

xp_ocistmt_param_t* param_at(xp_ocistmt_t* st, int idx)
{
    if (!xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, st->paramcnt))
        return nullptr;
    return &st->params[idx];
}

// A setting refused (a negative length) stays the statement's error until
// the next execution reports it or clear_params drops it: every setting
// meanwhile does nothing, so that the execution cannot run with some of
// the values meant to go with the refused one.
xp_ocistmt_param_t* setter_param_at(xp_ocistmt_t* st, int idx)
{
    return xpkit::setter_blocked(&st->head) ? nullptr : param_at(st, idx);
}

void xpocistmt_set_param_mem(xp_dbistmt_t* self, int idx, const void* ptr, int len)
{
    xp_ocistmt_t* st = st_of(self);
    if (xp_ocistmt_param_t* p = setter_param_at(st, idx)) {
        if (xpkit::check_param_length(&st->db->head, kStyle, &st->head, &st->refusal, idx, ptr, len)) {
            touch(st, p);
            set_text(p, static_cast<const char*>(ptr), len);
        }
    }
}

void xpocistmt_set_param(xp_dbistmt_t* self, int idx, const char* str)
{
    xpocistmt_set_param_mem(self, idx, str, str ? static_cast<int>(std::strlen(str)) : 0);
}

void xpocistmt_set_param_int(xp_dbistmt_t* self, int idx, int i)
{
    xp_ocistmt_t* st = st_of(self);
    if (xp_ocistmt_param_t* p = setter_param_at(st, idx)) {
        touch(st, p);
        set_int(p, i);
    }
}

void xpocistmt_set_param_char(xp_dbistmt_t* self, int idx, char ch)
{
    xp_ocistmt_t* st = st_of(self);
    if (xp_ocistmt_param_t* p = setter_param_at(st, idx)) {
        touch(st, p);
        set_char(p, ch);
    }
}

void xpocistmt_clear_params(xp_dbistmt_t* self)
{
    xp_ocistmt_t* st = st_of(self);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    for (int i = 0; i < st->paramcnt; i++) {
        xp_ocistmt_param_t* p = &st->params[i];
        touch(st, p);
        if (p->flags & kOut)
            p->ind = -1;
        else
            set_state(p, kNotSet);
    }
}

int xpocistmt_execute_update(xp_dbistmt_t* self)
{
    xp_ocistmt_t* st = st_of(self);
    xp_oci_t* db = st->db;
    // Running the statement again ends the client's cursor over its last
    // rows, so the cursor is cancelled and marked closed first: a fetch
    // after this execution finds no cursor instead of the client's "fetch
    // out of sequence", or an end of rows that never came.
    if (st->cursor_opened)
        cancel_cursor(st, false);
    begin_execution(st);
    if (!_xpocistmt_bind_params(st))
        return -1;
    xpkit::count_exec(&db->head);
    ub4 mode = db->autocommit ? OCI_COMMIT_ON_SUCCESS : OCI_DEFAULT;
    if (!XPOCI_STMT_OK(db, &st->head, OCIStmtExecute(db->svc, st->stmthp, db->err, 1, 0, nullptr, nullptr, mode)))
        return -1;
    ub4 rows = 0;
    if (!XPOCI_STMT_OK(db, &st->head, OCIAttrGet(st->stmthp, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROW_COUNT, db->err)))
        return -1;
    take_outs(st);
    return rows > INT_MAX ? INT_MAX : static_cast<int>(rows);
}

int xpocistmt_fetch(xp_dbistmt_t* self)
{
    xp_ocistmt_t* st = st_of(self);
    xp_oci_t* db = st->db;
    if (!st->cursor_opened) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", xpkit::kNoCursor);
        return -1;
    }
    sword rc = OCIStmtFetch(st->stmthp, db->err, 1, OCI_FETCH_NEXT, OCI_DEFAULT);
    if (rc == OCI_SUCCESS)
        return 1;
    if (rc == OCI_SUCCESS_WITH_INFO) {
        // A value cut to its fetch area is an error, with the client's text.
        if (any_cut(st)) {
            st->outs_pending = false;
            XPOCI_STMT_OK(db, &st->head, OCI_ERROR);
            return -1;
        }
        return 1;
    }
    if (rc == OCI_NO_DATA) {
        cancel_cursor(st, true);
        if (st->outs_pending)
            take_outs(st);
        return 0;
    }
    // The execution failed after all: its OUT values are not taken.
    st->outs_pending = false;
    XPOCI_STMT_OK(db, &st->head, rc);
    return -1;
}

int xpocistmt_execute_query(xp_dbistmt_t* self)
{
    xp_ocistmt_t* st = st_of(self);
    xp_oci_t* db = st->db;
    xpkit::count_exec(&db->head);
    if (st->cursor_opened)
        cancel_cursor(st, false);
    begin_execution(st);
    if (!_xpocistmt_bind_params(st))
        return -1;
    if (!XPOCI_STMT_OK(db, &st->head, OCIStmtExecute(db->svc, st->stmthp, db->err, 0, 0, nullptr, nullptr, OCI_DEFAULT)))
        return -1;
    st->cursor_opened = 1;
    if (!take_columns(st)) {
        st->cursor_opened = 0;
        return -1;
    }
    // The OUT values are the client's now, but the application gets them
    // when the rows end, as from the other drivers.
    st->outs_pending = true;
    return xpocistmt_fetch(self);
}

int xpocistmt_get_column_cnt(xp_dbistmt_t* self) { return st_of(self)->colcnt; }

const char* xpocistmt_get_column(xp_dbistmt_t* self, int idx)
{
    xp_ocistmt_t* st = st_of(self);
    if (idx < 0 || idx >= st->colcnt)
        return nullptr;
    xp_ocistmt_column_t* c = &st->cols[idx];
    if (c->ind == -1)
        return nullptr;
    switch (c->dtype) {
    case SQLT_DAT: return date_text(st, c);
    case SQLT_DATE: return datetime_text(st, c, "YYYY-MM-DD");
    case SQLT_TIMESTAMP:
    case SQLT_TIMESTAMP_LTZ: return datetime_text(st, c, "YYYY-MM-DD HH24:MI:SS.FF9");
    case SQLT_TIMESTAMP_TZ: return datetime_text(st, c, "YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM");
    case SQLT_CLOB:
    case SQLT_BLOB: return read_lob(st, c);
    default: return c->fetchbuf;
    }
}

const char* xpocistmt_get_column_name(xp_dbistmt_t* self, int idx)
{
    xp_ocistmt_t* st = st_of(self);
    xp_oci_t* db = st->db;
    if (idx < 0 || idx >= st->colcnt)
        return nullptr;
    xp_ocistmt_column_t* c = &st->cols[idx];
    if (c->name)
        return c->name;
    void* prm = nullptr;
    if (!XPOCI_STMT_OK(db, &st->head, OCIParamGet(st->stmthp, OCI_HTYPE_STMT, db->err, &prm, static_cast<ub4>(idx) + 1)))
        return nullptr;
    OraText* name = nullptr;
    ub4 len = 0;
    bool ok = XPOCI_STMT_OK(db, &st->head, OCIAttrGet(prm, OCI_DTYPE_PARAM, &name, &len, OCI_ATTR_NAME, db->err));
    if (ok) {
        // Without memory for the copy the call reports it; a later one may
        // have the name.
        c->name = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
        if (c->name) {
            std::memcpy(c->name, name, len);
            c->name[len] = '\0';
        } else {
            XPKIT_REPORT(&db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
        }
    }
    OCIDescriptorFree(prm, OCI_DTYPE_PARAM);
    return c->name;
}

xp_bool xpocistmt_close_cursor(xp_dbistmt_t* self)
{
    xp_ocistmt_t* st = st_of(self);
    if (!st->cursor_opened)
        return xp_false;
    sword rc = OCIStmtFetch(st->stmthp, st->db->err, 0, OCI_FETCH_NEXT, OCI_DEFAULT);
    st->cursor_opened = 0;
    if (st->outs_pending)
        take_outs(st);
    return XPOCI_STMT_OK(st->db, &st->head, rc) ? xp_true : xp_false;
}

xp_bool xpocistmt_has_open_cursor(xp_dbistmt_t* self) { return st_of(self)->cursor_opened ? xp_true : xp_false; }
int xpocistmt_get_param_cnt(xp_dbistmt_t* self) { return st_of(self)->paramcnt; }

// The by-name forms visit every parameter of the name.
struct NamedValue {
    xp_oci_t* db;
    xp_ocistmt_t* st;
    const char* ptr;
    int len;
    int i;
    char ch;
};

// A setter does nothing while a refused setting is pending, not even report
// a name it cannot use, so the refusal's text stays for the execution.
template <class Fn>
void for_each_named(xp_dbistmt_t* self, const char* name, NamedValue v, Fn, bool setter = true)
{
    xp_ocistmt_t* st = st_of(self);
    if (setter && xpkit::setter_blocked(&st->head))
        return;
    v.db = st->db;
    v.st = st;
    xpkit::for_each_named(&st->db->head, kStyle, &st->head, st->paramtab, name,
                          [](void* ctx, void* rec) { Fn{}(*static_cast<NamedValue*>(ctx), static_cast<xp_ocistmt_param_t*>(rec)); },
                          &v);
}

struct SetMem {
    void operator()(NamedValue& v, xp_ocistmt_param_t* p) const
    {
        // The first parameter of the name records a refusal; it blocks the rest.
        if (!xpkit::setter_blocked(&v.st->head) &&
            xpkit::check_param_length(&v.db->head, kStyle, &v.st->head, &v.st->refusal, static_cast<int>(p - v.st->params), v.ptr,
                                      v.len)) {
            touch(v.st, p);
            set_text(p, v.ptr, v.len);
        }
    }
};
struct SetInt {
    void operator()(NamedValue& v, xp_ocistmt_param_t* p) const
    {
        touch(v.st, p);
        set_int(p, v.i);
    }
};
struct SetChar {
    void operator()(NamedValue& v, xp_ocistmt_param_t* p) const
    {
        touch(v.st, p);
        set_char(p, v.ch);
    }
};
struct RegisterOut {
    void operator()(NamedValue& v, xp_ocistmt_param_t* p) const { register_out(v.db, v.st, p, v.i); }
};

void xpocistmt_set_param_mem_byname(xp_dbistmt_t* self, const char* name, const void* ptr, int len)
{
    for_each_named(self, name, NamedValue{nullptr, nullptr, static_cast<const char*>(ptr), len, 0, 0}, SetMem{});
}
void xpocistmt_set_param_byname(xp_dbistmt_t* self, const char* name, const char* str)
{
    xpocistmt_set_param_mem_byname(self, name, str, str ? static_cast<int>(std::strlen(str)) : 0);
}
void xpocistmt_set_param_int_byname(xp_dbistmt_t* self, const char* name, int i)
{
    for_each_named(self, name, NamedValue{nullptr, nullptr, nullptr, 0, i, 0}, SetInt{});
}
void xpocistmt_set_param_char_byname(xp_dbistmt_t* self, const char* name, char ch)
{
    for_each_named(self, name, NamedValue{nullptr, nullptr, nullptr, 0, 0, ch}, SetChar{});
}
void xpocistmt_register_out_param(xp_dbistmt_t* self, int idx, int len)
{
    xp_ocistmt_t* st = st_of(self);
    if (xp_ocistmt_param_t* p = param_at(st, idx))
        register_out(st->db, st, p, len);
}
void xpocistmt_register_out_param_byname(xp_dbistmt_t* self, const char* name, int len)
{
    for_each_named(self, name, NamedValue{nullptr, nullptr, nullptr, 0, len, 0}, RegisterOut{}, false);
}

const char* xpocistmt_get_param_name(xp_dbistmt_t* self, int idx)
{
    xp_ocistmt_param_t* p = param_at(st_of(self), idx);
    return p ? p->name : nullptr;
}

const char* xpocistmt_get_param(xp_dbistmt_t* self, int idx)
{
    xp_ocistmt_t* st = st_of(self);
    xp_ocistmt_param_t* p = param_at(st, idx);
    if (!p)
        return nullptr;
    if ((p->flags & kOut) && st->outs_stale)
        return nullptr;
    switch (p->flags & kStateMask) {
    case kNotSet:
        XPKIT_REPORT(&st->db->head, kStyle, &st->head, xpkit::kParamNotSet, idx);
        return nullptr;
    case kInt:
        if (p->ind == -1)
            return nullptr;
        if (try_prepare_param_buf(p, 16) < 0)
            break;
        std::snprintf(p->buf, 17, "%d", p->intval);
        return p->buf;
    case kChar:
        if (p->ind == -1)
            return nullptr;
        if (try_prepare_param_buf(p, 1) < 0)
            break;
        std::memcpy(p->buf, &p->intval, 1);
        p->buf[1] = '\0';
        return p->buf;
    default:
        return p->ind == -1 ? nullptr : p->buf;
    }
    // No room for the text of an integer or a character.
    XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
    return nullptr;
}

const xp_dbistmt_methods_t _xpdbi_oci_stmt_methods = {
    xpocistmt_destroy,
    xpocistmt_set_attr,
    xpocistmt_get_attr,
    xpocistmt_set_param,
    xpocistmt_set_param_mem,
    xpocistmt_set_param_int,
    xpocistmt_set_param_char,
    xpocistmt_clear_params,
    xpocistmt_execute_update,
    xpocistmt_execute_query,
    xpocistmt_fetch,
    xpocistmt_get_column_cnt,
    xpocistmt_get_column,
    xpocistmt_get_column_name,
    xpocistmt_close_cursor,
    xpocistmt_has_open_cursor,
    xpocistmt_get_param_cnt,
    xpocistmt_set_param_byname,
    xpocistmt_set_param_mem_byname,
    xpocistmt_set_param_int_byname,
    xpocistmt_set_param_char_byname,
    xpocistmt_register_out_param,
    xpocistmt_register_out_param_byname,
    xpocistmt_get_param_name,
    xpocistmt_get_param,
};

void report_no_memory(xp_oci_t* db) { XPKIT_REPORT(&db->head, kStyle, nullptr, "%s", xpkit::kNoMemory); }

// The bind names the client reports, one per position; positions it leaves
// out keep an empty name, reachable by index only. False with the error
// reported; the names made so far stay in params for the caller to free.
bool take_bind_names(xp_oci_t* db, OCIStmt* sh, const char* sql, int len, xp_ocistmt_param_t* params, int cnt)
{
    size_t n = static_cast<size_t>(cnt);
    OraText** bvnp = static_cast<OraText**>(std::calloc(n, sizeof(OraText*)));
    OraText** invp = static_cast<OraText**>(std::calloc(n, sizeof(OraText*)));
    OCIBind** hndl = static_cast<OCIBind**>(std::calloc(n, sizeof(OCIBind*)));
    ub1* lens = static_cast<ub1*>(std::calloc(n * 3, 1));
    bool ok = bvnp && invp && hndl && lens;
    if (!ok)
        report_no_memory(db);
    sb4 found = 0;
    if (ok)
        ok = XPOCI_PREP_OK(db, OCIStmtGetBindInfo(sh, db->err, static_cast<ub4>(cnt), 1, &found, bvnp, lens, invp,
                                                  lens + n, lens + 2 * n, hndl),
                           sql, len);
    if (ok) {
        // A negative count says there were more than asked for.
        int got = found < 0 ? -found : found;
        for (int i = 0; i < cnt; i++) {
            const char* name = i < got && bvnp[i] ? reinterpret_cast<const char*>(bvnp[i]) : "";
            int nlen = i < got && bvnp[i] ? lens[i] : 0;
            if (nlen >= 2 && (name[0] == 'N' || name[0] == 'S') && name[1] == '$') {
                if (name[0] == 'N')
                    params[i].flags |= kNumericOnly;
                name += 2;
                nlen -= 2;
            }
            params[i].name = static_cast<char*>(std::malloc(static_cast<size_t>(nlen) + 1));
            if (!params[i].name) {
                report_no_memory(db);
                ok = false;
                break;
            }
            std::memcpy(params[i].name, name, static_cast<size_t>(nlen));
            params[i].name[nlen] = '\0';
        }
    }
    std::free(bvnp);
    std::free(invp);
    std::free(hndl);
    std::free(lens);
    return ok;
}

}  // namespace

void xp_destroy_ocistmt(void* self)
{
    auto* st = static_cast<xp_ocistmt_t*>(self);
    xp_oci_t* db = st->db;
    if (st->cursor_opened)
        cancel_cursor(st, true);
    OCIHandleFree(st->stmthp, OCI_HTYPE_STMT);
    release_columns(st, st->colcnt);
    while (xp_ocistmt_colset_t* set = st->retired) {
        st->retired = set->older;
        free_columns(columns_of(set), set->colcnt);
    }
    for (int i = 0; i < st->paramcnt; i++) {
        std::free(st->params[i].name);
        std::free(st->params[i].buf);
        std::free(st->params[i].xbuf);
    }
    if (st->paramtab)
        xp_destroy_hashtable(st->paramtab);
    std::free(st->sql);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    xpkit::detach_stmt(&db->head, &st->head);
    std::free(st);
}

xp_dbistmt_t* xp_create_ocistmt(xp_dbi_t* self, const char* sql, int len, const char* name)
{
    xp_oci_t* db = db_of(self);
    if (len < 0)
        len = static_cast<int>(std::strlen(sql));
    int paramcnt = xpkit::scan_params(sql, len, xpkit::kScanOci, nullptr, nullptr);
    // The client gets exactly len bytes, terminated, whatever follows them.
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    size_t size = sizeof(xp_ocistmt_t) + sizeof(xp_ocistmt_param_t) * static_cast<size_t>(paramcnt);
    auto* st = static_cast<xp_ocistmt_t*>(std::calloc(1, size));
    if (!text || !st) {
        std::free(st);
        std::free(text);
        report_no_memory(db);
        return nullptr;
    }
    std::memcpy(text, sql, static_cast<size_t>(len));
    text[len] = '\0';
    st->params = reinterpret_cast<xp_ocistmt_param_t*>(st + 1);
    for (int i = 0; i < paramcnt; i++)
        st->params[i].flags = kNotSet;
    void* h = nullptr;
    if (!XPOCI_CONN_OK(db, OCIHandleAlloc(db->env, &h, OCI_HTYPE_STMT, 0, nullptr))) {
        std::free(st);
        std::free(text);
        return nullptr;
    }
    auto* sh = static_cast<OCIStmt*>(h);
    // Not attached yet: only its own parts to release, the error already
    // reported.
    auto discard = [&]() -> xp_dbistmt_t* {
        if (st->paramtab)
            xp_destroy_hashtable(st->paramtab);
        for (int i = 0; i < paramcnt; i++)
            std::free(st->params[i].name);
        std::free(st);
        std::free(text);
        OCIHandleFree(sh, OCI_HTYPE_STMT);
        return nullptr;
    };
    if (!XPOCI_PREP_OK(db, OCIStmtPrepare(sh, db->err, reinterpret_cast<const OraText*>(text),
                                          static_cast<ub4>(len), OCI_NTV_SYNTAX, OCI_DEFAULT),
                       sql, len))
        return discard();
    if (paramcnt > 0 && !take_bind_names(db, sh, sql, len, st->params, paramcnt))
        return discard();
    st->stmthp = sh;
    st->db = db;
    st->sql = text;
    st->paramcnt = paramcnt;
    // Built after every name exists: the table points into the records.
    if (db->named_bind) {
        if (!(st->paramtab = xpkit::try_create_named_table())) {
            report_no_memory(db);
            return discard();
        }
        for (int i = 0; i < paramcnt; i++)
            if (!xpkit::try_named_add(st->paramtab, st->params[i].name, &st->params[i])) {
                report_no_memory(db);
                return discard();
            }
    }
    if (!xpkit::try_attach_stmt(&db->head, &st->head, &_xpdbi_oci_stmt_methods, name, "OCISTMT_%d")) {
        report_no_memory(db);
        return discard();
    }
    st->stmt_type = xpkit::stmt_kind(sql, len, xpkit::kKindOci);
    st->head.is_select = st->stmt_type == XP_DBISTMT_TYPE_SELECT ? xp_true : xp_false;
    return xpkit::pub(&st->head);
}

}  // namespace xpoci
