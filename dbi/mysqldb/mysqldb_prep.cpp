// MySQL driver, prepared mode: the text is rewritten once with '?' for each
// marker and prepared on the server; values travel through bind arrays that
// are handed to the client again only when a buffer or its type changed.
// A CALL with parameters carries them in and out through user variables set
// and read by two companion statements. While one statement's rows come
// from the server one by one the connection carries nothing else: the
// driver refuses the others itself instead of letting the client lose them.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbi/mysqldb/mysqldb.hpp"

namespace xpmysql {

namespace {

constexpr int kNotSet = 1;
constexpr int kSet = 3;
constexpr int kStateMask = 0xff;
constexpr int kNumOnly = 0x100;
constexpr int kStrOnly = 0x200;
constexpr int kOut = 0x400;

// The first buffer of a result column; longer values grow it when they come.
// The server declares every TEXT, BLOB and JSON column as 64 KiB or more and
// GEOMETRY as 4 GiB, far beyond what most values need.
constexpr unsigned long kFirstColumnBuffer = 65536;

const char kMismatchNum[] = "Type mismatch: parameter %d number only.";
const char kMismatchStr[] = "Type mismatch: parameter %d string only.";
const char kTruncated[] = "Data truncated";
const char kCountDiffers[] = "The database counts %lu parameters in the text, the driver wrote %lu.";
// The client's code for an allocation of its own that failed.
constexpr unsigned int kClientOutOfMemory = 2008;
const char kBusy[] = "Statement %s is still reading its rows: close its cursor or read it to its end first.";

struct Param {
    int flags;
    char* buf;
    int bufsz;
    unsigned long length; // read by the client through bind->length
    my_bool is_null;      // read through bind->is_null
    char* name;
    MYSQL_BIND* bind;
    int index;
    // Set while a CALL's results were open: the value set then is the one
    // the next execution sends, and the OUT value read back with the end of
    // the results does not replace it.
    bool set_meanwhile;
    // An OUT parameter's registration: -1 an int, otherwise a text of that
    // many bytes. It alone decides what the value read back may hold; a
    // value set is input, turned into this kind to be sent.
    int out_len;
    // Where the value read back lands: the held value (buf) is what the
    // execution sent, and it stays until an execution has ended well, so a
    // failure, however late, leaves it to be sent again.
    char* rbuf; // a text registration's bytes, out_len + 1
    int rint;
    unsigned long rlength;
    my_bool ris_null;
    my_bool rerror;
};

// A result column. Its name, type and declared length are copied: the
// client keeps a result's field descriptions with the statement handle and
// frees them when the next result (of a CALL, or of the next execution)
// brings others.
struct Column {
    unsigned int name; // its entry in the statement's names
    enum_field_types type;
    unsigned long declared;
    char* buf;
    unsigned long cap; // bytes of buf, one of them for the NUL
    unsigned long length;
    my_bool is_null;
    my_bool error;
};

// Where the values the companion of a CALL reads back go for the parameters
// that are not OUT.
struct Scratch {
    char buf[64];
    unsigned long length;
    my_bool is_null;
    my_bool error;
};

struct Name {
    char* text;
    bool handed; // went to the application through get_column_name
};

struct PStmt {
    xpkit::Stmt head;
    xpkit::Refusal refusal;
    Db* db;
    int cursor_opened;
    MYSQL_STMT* mstmt;
    Param* params;
    int paramcnt;
    int params_bound;
    MYSQL_BIND* pbinds;
    MYSQL_BIND* rbinds;
    Column* cols;
    unsigned int colcnt;
    MYSQL_RES* meta;
    int store_result;
    xp_hashtable_t* paramtab;
    xp_dbistmt_type_t stmt_type;
    MYSQL_STMT* set_stmt;
    MYSQL_STMT* select_stmt;
    // What select_stmt's row is read into: the OUT parameters' receiving
    // areas, the scratch area for the others.
    MYSQL_BIND* obinds;
    Scratch scratch;
    bool rebind_columns; // the client's copy of mstmt's bindings is stale
    bool discard_failed; // closing the last cursor before an execution failed
    // The columns come with each execution's result: a CALL, or any text
    // that had none at preparation (SET STATEMENT ... FOR CALL, EXECUTE).
    bool columns_at_execution;
    // mstmt's current result was read whole into the client: nothing of it
    // is left on the wire, and the client reported any error while reading.
    bool stored;
    // The OUT parameters of the CALL running as a query are read back when
    // its results end.
    bool out_pending;
    // The current columns' names and every name handed out, one copy of
    // each distinct name. A name handed out is kept until the statement is
    // destroyed, as a caller may hold it across executions that bring
    // another shape; the others go when the next shape is bound, so a
    // statement whose names follow its values keeps no copy per execution
    // unless the names are read.
    Name* names;
    unsigned int namecnt;
    unsigned int namecap;
    // No OUT value held is the last execution's: from its start until its
    // values were read back, and for good when it failed. The values held
    // are then the ones it sent (or would have sent, or one set since), to
    // be sent again, and none is handed out.
    bool outs_stale;
};

PStmt* st_of(xp_dbistmt_t* p) { return reinterpret_cast<PStmt*>(p); }
PStmt* st_of(xpkit::Stmt* p) { return reinterpret_cast<PStmt*>(p); }

int state(const Param* p) { return p->flags & kStateMask; }
void set_state(Param* p, int s) { p->flags = (p->flags & ~kStateMask) | s; }

// Short of memory while the server's answer came in, the client stops
// reading it: the rest stays on the wire, and the next command would take it
// for its own answer, or wait for ever on a stream out of step. The
// connection is given up, and its socket shut so that whatever is sent next
// fails at once.
// The code of a failure of h: a row read row by row that fails on the wire
// leaves its error on the connection, not on the statement.
unsigned int failure_code(Db* db, MYSQL_STMT* h)
{
    unsigned int code = mysql_stmt_errno(h);
    return code ? code : mysql_errno(db->mysql);
}

// The client fails without a code only where an allocation of its own
// failed, with 2008 where it says so.
void give_up(Db* db)
{
    xpkit::mark_dead(&db->head);
    mariadb_cancel(db->mysql);
}

void give_up_if_short(Db* db, MYSQL_STMT* h)
{
    unsigned int code = failure_code(db, h);
    if (code == kClientOutOfMemory || code == 0)
        give_up(db);
}

// A client error of a call that talked to the server; one without a code
// would have no message: it is the client's running out of memory.
// Unless quiet: an error of the same call was reported first.
void wire_error(PStmt* st, MYSQL_STMT* h, bool quiet, const char* file, int line)
{
    if (!quiet && failure_code(st->db, h) == 0)
        XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
    else if (!quiet)
        stmt_client_error(st->db, file, line, &st->head, h);
    give_up_if_short(st->db, h);
}
#define XPMYSQL_WIRE_ERROR(st, h) wire_error((st), (h), false, __FILE__, __LINE__)
#define XPMYSQL_WIRE_ERROR_Q(st, h, quiet) wire_error((st), (h), (quiet), __FILE__, __LINE__)

// ---- Reading off results -------------------------------------------------------

// Reads the rest of h's current result to its end and frees it. A result
// stored whole holds nothing more from the server, and the client reported
// any error when it stored it: it is only freed. The rest of a result read
// one by one the client reads off the wire itself when the result is freed,
// passing over the values; what ends it short on the server (a subquery of
// two rows, a killed query) comes as an error packet, which the client keeps
// as the connection's error. That error is reported, unless quiet (an error
// of the same call was reported first), and gives false. An error that was
// there before the read belongs to an earlier command, not to these rows.
bool read_off(PStmt* st, MYSQL_STMT* h, bool quiet)
{
    if (h == st->mstmt && st->stored) {
        st->stored = false;
        mysql_stmt_free_result(h);
        return true;
    }
    MYSQL* m = st->db->mysql;
    unsigned int before = mysql_errno(m);
    mysql_stmt_free_result(h);
    unsigned int code = mysql_errno(m);
    if (code == 0 || code == before)
        return true;
    if (!quiet)
        XPMYSQL_CLIENT_ERROR(st->db, &st->head);
    if (code == kClientOutOfMemory)
        give_up(st->db);
    return false;
}

// Reads the rest of the current result and every further result of a CALL
// to their ends, so the connection is ready for the next command. The first
// error among them is reported (unless quiet) and gives false: the
// procedure failed.
bool drain(PStmt* st, MYSQL_STMT* h, bool quiet)
{
    // While another statement's rows are read, the client's connection state
    // is that statement's: freeing here would reset it. Rows this statement
    // stored whole stay with its handle until its next execute or its close;
    // nothing of its own waits on the wire, and rows read whole have come
    // without an error.
    if (st->db->reading && st->db->reading != &st->head)
        return true;
    // Most runs leave nothing: no rows, no further results.
    if (mysql_stmt_field_count(h) == 0 && !mysql_stmt_more_results(h)) {
        if (h == st->mstmt)
            st->stored = false;
        return true;
    }
    bool ok = read_off(st, h, quiet);
    while (ok && mysql_stmt_more_results(h)) {
        int rc = mysql_stmt_next_result(h);
        if (rc < 0)
            break;
        if (rc > 0) {
            XPMYSQL_WIRE_ERROR_Q(st, h, quiet);
            ok = false;
        } else {
            ok = read_off(st, h, quiet);
        }
    }
    return ok;
}

// ---- One result at a time --------------------------------------------------------

// Whether the connection may carry a command for st (null: a new
// statement); otherwise the refusal is reported. The client would send it
// out of sync, or read the other statement's rows off as its own.
bool connection_free(Db* db, const PStmt* st)
{
    if (!db->reading || (st && db->reading == &st->head))
        return true;
    XPMYSQL_REPORT(db, st ? &st->head : nullptr, kBusy, db->reading->name);
    return false;
}

// A statement handle closes now, or once the result being read has ended:
// closing sends a command, and the client would first read that result off.
void close_handle(Db* db, MYSQL_STMT* h)
{
    if (!db->reading) {
        mysql_stmt_close(h);
        return;
    }
    if (db->nwaiting == db->waitcap) {
        int cap = db->waitcap ? db->waitcap * 2 : 4;
        size_t bytes = static_cast<size_t>(cap) * sizeof(MYSQL_STMT*);
        auto* nw = static_cast<MYSQL_STMT**>(std::realloc(db->waiting, bytes));
        if (!nw)
            XP_OUT_OF_MEMORY();
        db->waiting = nw;
        db->waitcap = cap;
    }
    db->waiting[db->nwaiting++] = h;
}

bool bind_params(PStmt* st);
bool try_prepare_buf(PStmt* st, Param* p, unsigned long need, enum_field_types type);

// Whether an OUT text read back did not fit its registration.
bool out_truncated(const PStmt* st)
{
    for (int i = 0; i < st->paramcnt; i++) {
        const Param* p = &st->params[i];
        if ((p->flags & kOut) && p->out_len >= 0 && !p->ris_null &&
            (p->rerror || p->rlength > static_cast<unsigned long>(p->out_len)))
            return true;
    }
    return false;
}

// The execution ended well: the values read back become the ones held,
// except where the application set one while the rows were open. False,
// nothing taken, when a buffer cannot be had.
bool take_out_values(PStmt* st)
{
    for (int i = 0; i < st->paramcnt; i++) {
        Param* p = &st->params[i];
        if (!(p->flags & kOut) || p->set_meanwhile)
            continue;
        const bool num = p->out_len < 0;
        if (!try_prepare_buf(st, p, num ? 20 : static_cast<unsigned long>(p->out_len),
                             num ? MYSQL_TYPE_LONG : MYSQL_TYPE_VAR_STRING)) {
            XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
            return false;
        }
    }
    for (int i = 0; i < st->paramcnt; i++) {
        Param* p = &st->params[i];
        if (!(p->flags & kOut) || p->set_meanwhile)
            continue;
        p->is_null = p->ris_null;
        if (p->out_len < 0) {
            std::memcpy(p->buf, &p->rint, sizeof p->rint);
            p->length = 4;
        } else {
            p->length = p->ris_null ? 0 : p->rlength;
            std::memcpy(p->buf, p->rbuf, p->length);
        }
    }
    st->outs_stale = false;
    return true;
}

// Reads the OUT values the CALL left in the user variables: the companion's
// one row is stored whole and fetched into the receiving areas; freeing its
// result sends nothing. 1 with a row, 0 without, -1 on failure (reported
// unless quiet).
int read_out(PStmt* st, bool quiet)
{
    MYSQL_STMT* sel = st->select_stmt;
    // A registration made while a query's results were read may have
    // changed an OUT parameter's kind.
    if (!bind_params(st))
        return -1;
    if (mysql_stmt_execute(sel) || mysql_stmt_store_result(sel)) {
        XPMYSQL_WIRE_ERROR_Q(st, sel, quiet);
        mysql_stmt_free_result(sel);
        return -1;
    }
    int rc = mysql_stmt_fetch(sel);
    int result;
    if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
        // Only an OUT value counts: the others go to the scratch area. A
        // text one byte longer than registered fits the area's last byte,
        // and the client reports nothing.
        if (out_truncated(st)) {
            if (!quiet)
                XPMYSQL_REPORT(st->db, &st->head, "%s", kTruncated);
            result = -1;
        } else {
            result = take_out_values(st) ? 1 : -1;
        }
    } else if (rc == MYSQL_NO_DATA) {
        result = 0;
    } else {
        XPMYSQL_WIRE_ERROR_Q(st, sel, quiet);
        result = -1;
    }
    mysql_stmt_free_result(sel);
    return result;
}

// The statement's result is over: the connection is free for others. The
// OUT values of a CALL run as a query are read back once its results have
// ended well (not for a statement being destroyed: nobody reads them).
bool finish(PStmt* st, bool quiet = false, bool outs = true)
{
    st->cursor_opened = 0;
    bool ok = drain(st, st->mstmt, quiet);
    if (st->db->reading == &st->head) {
        st->db->reading = nullptr;
        close_waiting(st->db);
    }
    if (st->out_pending) {
        st->out_pending = false;
        if (ok && outs && !st->db->reading)
            ok = read_out(st, quiet) >= 0;
    }
    return ok;
}

// A cursor left open to the next execution: what its rest failed with is
// that execution's failure.
void close_cursor_step(xpkit::Stmt* s)
{
    PStmt* st = st_of(s);
    if (st->cursor_opened && !finish(st))
        st->discard_failed = true;
}

// ---- Values ------------------------------------------------------------------------

// A value is set while a CALL's results are open, before its OUT values are
// read back: they are not read into this parameter.
void touch(PStmt* st, Param* p)
{
    if (st->out_pending && (p->flags & kOut))
        p->set_meanwhile = true;
}

// False, the parameter as it was, when the buffer cannot be had.
bool try_prepare_buf(PStmt* st, Param* p, unsigned long need, enum_field_types type)
{
    bool made = false;
    if (!p->buf || p->bind->buffer_length < need) {
        // The bytes held stay: a registration keeps an INOUT value set
        // before it, and get_param keeps the int it writes behind.
        char* nb = static_cast<char*>(std::realloc(p->buf, need + 1));
        if (!nb)
            return false;
        p->buf = nb;
        made = true;
    }
    if (made || p->bind->buffer_type != type) {
        p->bufsz = static_cast<int>(need);
        p->bind->buffer_length = need;
        p->bind->buffer = p->buf;
        p->bind->buffer_type = type;
        st->params_bound = 0;
    }
    return true;
}

// The setters return nothing: running out of memory there is fatal.
void prepare_buf(PStmt* st, Param* p, unsigned long need, enum_field_types type)
{
    if (!try_prepare_buf(st, p, need, type))
        XP_OUT_OF_MEMORY();
}

void mismatch(PStmt* st, Param* p, const char* fmt)
{
    XPMYSQL_REPORT(st->db, &st->head, fmt, p->index);
    xpkit::bind_failed(&st->db->head, &st->head, &st->refusal, p->index);
}

void stored(PStmt* st, Param* p);

void put_int(PStmt* st, Param* p, int v)
{
    if (p->flags & kStrOnly) {
        mismatch(st, p, kMismatchStr);
        return;
    }
    touch(st, p);
    prepare_buf(st, p, 4, MYSQL_TYPE_LONG);
    std::memcpy(p->buf, &v, sizeof v);
    p->length = 4;
    p->is_null = 0;
    stored(st, p);
}

void put_text(PStmt* st, Param* p, const char* s, int len, bool byname)
{
    if (xpkit::setter_blocked(&st->head))
        return;
    if (!s) {
        touch(st, p);
        p->is_null = 1;
        stored(st, p);
        return;
    }
    if (!xpkit::check_param_length(&st->db->head, kStyle, &st->head, &st->refusal, p->index, s, len))
        return;
    if (p->flags & kNumOnly) {
        if (byname)
            mismatch(st, p, kMismatchNum);
        else
            put_int(st, p, parse_int(s, len));
        return;
    }
    touch(st, p);
    prepare_buf(st, p, static_cast<unsigned long>(len), MYSQL_TYPE_VAR_STRING);
    std::memcpy(p->buf, s, static_cast<size_t>(len));
    p->buf[len] = '\0';
    p->length = static_cast<unsigned long>(len);
    p->is_null = 0;
    stored(st, p);
}

void put_char(PStmt* st, Param* p, char ch)
{
    if (xpkit::setter_blocked(&st->head))
        return;
    if (p->flags & kNumOnly) {
        mismatch(st, p, kMismatchNum);
        return;
    }
    touch(st, p);
    prepare_buf(st, p, 1, MYSQL_TYPE_VAR_STRING);
    p->buf[0] = ch;
    p->buf[1] = '\0';
    p->length = 1;
    p->is_null = 0;
    stored(st, p);
}

// Turns the value an OUT parameter holds (an INOUT parameter's: the one set,
// before or after the registration, or the one the last execution brought)
// into the kind registered, the way it is sent: an int registration sends a
// text's leading number, a text one an int's decimal text. A text is sent
// whole, whatever the size registered: that size bounds only what comes
// back. Without a value, nothing is handed out and NULL is sent.
void conform(PStmt* st, Param* p)
{
    const bool held = (state(p) == kSet || (p->flags & kOut)) && !p->is_null && p->buf;
    const bool held_int = held && p->bind->buffer_type == MYSQL_TYPE_LONG;
    int v = 0;
    if (held_int)
        std::memcpy(&v, p->buf, sizeof v);
    if (!held)
        p->is_null = 1;
    if (p->out_len < 0) {
        if (held && !held_int)
            v = parse_int(p->buf, static_cast<int>(p->length));
        prepare_buf(st, p, 20, MYSQL_TYPE_LONG);
        std::memcpy(p->buf, &v, sizeof v);
        p->length = 4;
        return;
    }
    const int len = p->out_len;
    prepare_buf(st, p, static_cast<unsigned long>(len), MYSQL_TYPE_VAR_STRING);
    if (!held) {
        p->length = 0;
    } else if (held_int) {
        int n = std::snprintf(p->buf, static_cast<size_t>(p->bufsz) + 1, "%d", v);
        p->length = static_cast<unsigned long>(n < p->bufsz ? n : p->bufsz);
    }
}

// The registration stays until another replaces it or the statement goes;
// it sets no value, so it is applied also while a refused setting is
// pending. One made while a query's rows are open takes the value read back
// when they end, in the kind now registered.
void register_out(PStmt* st, Param* p, int len)
{
    p->flags |= kOut;
    p->out_len = len == -1 ? -1 : len == -2 ? 1 : len < 0 ? 0 : len;
    // The companion's row is read into the receiving area of this kind.
    st->params_bound = 0;
    conform(st, p);
}

// A value set on an OUT parameter is input only: it is sent in the kind
// registered and never changes the registration.
void stored(PStmt* st, Param* p)
{
    set_state(p, kSet);
    if (p->flags & kOut)
        conform(st, p);
}

Param* at(PStmt* st, int idx)
{
    if (!xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, st->paramcnt))
        return nullptr;
    return &st->params[idx];
}

// The by-index setters: a pending refusal makes them do nothing, before the
// index is checked, so its text stays for the execution it fails.
Param* settable(PStmt* st, int idx)
{
    return xpkit::setter_blocked(&st->head) ? nullptr : at(st, idx);
}

// ---- Statement operations ------------------------------------------------------------

// The result columns and their metadata; none are left.
void release_columns(PStmt* st)
{
    // The names stay: those handed out until the statement goes, the
    // others until the next shape is bound.
    for (unsigned int i = 0; i < st->colcnt; i++)
        std::free(st->cols[i].buf);
    std::free(st->cols);
    std::free(st->rbinds);
    if (st->meta)
        mysql_free_result(st->meta);
    st->cols = nullptr;
    st->rbinds = nullptr;
    st->meta = nullptr;
    st->colcnt = 0;
}

// Everything a statement owns but itself: parameters, columns, metadata and
// the server statements. Serves a failed prepare (whatever part of the
// statement was made) and a destroy alike.
void release_parts(PStmt* st)
{
    std::free(st->pbinds);
    std::free(st->obinds);
    for (int i = 0; i < st->paramcnt; i++) {
        std::free(st->params[i].buf);
        std::free(st->params[i].rbuf);
        std::free(st->params[i].name);
    }
    std::free(st->params);
    if (st->paramtab)
        xp_destroy_hashtable(st->paramtab);
    release_columns(st);
    for (unsigned int i = 0; i < st->namecnt; i++)
        std::free(st->names[i].text);
    std::free(st->names);
    MYSQL_STMT* handles[] = {st->mstmt, st->set_stmt, st->select_stmt};
    for (MYSQL_STMT* h : handles)
        if (h)
            close_handle(st->db, h);
}

void __xp_destroy_mysqlstmt(xp_dbistmt_t* self)
{
    PStmt* st = st_of(self);
    if (st->cursor_opened)
        finish(st, false, false);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    xpkit::detach_stmt(&st->db->head, &st->head);
    release_parts(st);
    std::free(st);
}

xp_bool __xpmysqlstmt_set_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void* value)
{
    return set_stmt_attr(st_of(self), attr, value);
}

xp_bool __xpmysqlstmt_get_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void** value)
{
    return get_stmt_attr(st_of(self), attr, value);
}

void __xpmysqlstmt_set_param(xp_dbistmt_t* self, int idx, const char* s)
{
    PStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_text(st, p, s, s ? static_cast<int>(strnlen(s, INT_MAX)) : 0, false);
}

void __xpmysqlstmt_set_param_mem(xp_dbistmt_t* self, int idx, const void* ptr, int len)
{
    PStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_text(st, p, static_cast<const char*>(ptr), len, false);
}

void __xpmysqlstmt_set_param_int(xp_dbistmt_t* self, int idx, int v)
{
    PStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_int(st, p, v);
}

void __xpmysqlstmt_set_param_char(xp_dbistmt_t* self, int idx, char ch)
{
    PStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_char(st, p, ch);
}

void __xpmysqlstmt_clear_params(xp_dbistmt_t* self)
{
    PStmt* st = st_of(self);
    if (st->paramcnt == 0)
        return;
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    // No value is left behind, also in a parameter that is no OUT one: a
    // registration made after this finds none to send.
    for (int i = 0; i < st->paramcnt; i++) {
        Param* p = &st->params[i];
        touch(st, p);
        p->is_null = 1;
        if (!(p->flags & kOut))
            set_state(p, kNotSet);
    }
}

// An OUT parameter sends the value it holds (NULL without one); any other
// parameter not set stops the execution.
int first_unset(xpkit::Stmt* s)
{
    PStmt* st = st_of(s);
    for (int i = 0; i < st->paramcnt; i++) {
        const Param* p = &st->params[i];
        if (state(p) != kSet && !(p->flags & kOut))
            return i;
    }
    return -1;
}

bool bind_params(PStmt* st)
{
    if (st->paramcnt == 0 || st->params_bound)
        return true;
    if (st->set_stmt) {
        if (mysql_stmt_bind_param(st->set_stmt, st->pbinds)) {
            XPMYSQL_STMT_ERROR(st->db, &st->head, st->set_stmt);
            return false;
        }
        Scratch* sc = &st->scratch;
        for (int i = 0; i < st->paramcnt; i++) {
            MYSQL_BIND* b = &st->obinds[i];
            Param* p = &st->params[i];
            std::memset(b, 0, sizeof *b);
            if (!(p->flags & kOut)) {
                b->buffer_type = MYSQL_TYPE_STRING;
                b->buffer = sc->buf;
                b->buffer_length = sizeof sc->buf;
                b->length = &sc->length;
                b->is_null = &sc->is_null;
                b->error = &sc->error;
                continue;
            }
            if (p->out_len < 0) {
                b->buffer_type = MYSQL_TYPE_LONG;
                b->buffer = &p->rint;
            } else {
                // One byte more than registered: the client writes a NUL
                // behind the text.
                char* nb = static_cast<char*>(std::realloc(p->rbuf, static_cast<size_t>(p->out_len) + 1));
                if (!nb) {
                    XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
                    return false;
                }
                p->rbuf = nb;
                b->buffer_type = MYSQL_TYPE_VAR_STRING;
                b->buffer = nb;
                b->buffer_length = static_cast<unsigned long>(p->out_len) + 1;
            }
            b->length = &p->rlength;
            b->is_null = &p->ris_null;
            b->error = &p->rerror;
        }
        if (mysql_stmt_bind_result(st->select_stmt, st->obinds)) {
            XPMYSQL_STMT_ERROR(st->db, &st->head, st->select_stmt);
            return false;
        }
    } else if (mysql_stmt_bind_param(st->mstmt, st->pbinds)) {
        XPMYSQL_STMT_ERROR(st->db, &st->head, st->mstmt);
        return false;
    }
    st->params_bound = 1;
    return true;
}

xpkit::Refusal* refusal_of(xpkit::Stmt* s) { return &st_of(s)->refusal; }

constexpr xpkit::ExecSteps kSteps{true, close_cursor_step, first_unset, refusal_of};

bool begin(PStmt* st)
{
    bool ok = xpkit::begin_execute(&st->db->head, kStyle, &st->head, kSteps);
    // The OUT values held are the last execution's (or those the cursor the
    // steps closed read back): none of them is this one's, also when it
    // stops before it sends anything. What is held stays to be sent: an
    // INOUT parameter's value is sent as it is.
    st->outs_stale = st->set_stmt != nullptr;
    // The cursor the steps closed read its OUT values back; from now on
    // every OUT parameter takes the values of the executions to come.
    for (int i = 0; i < st->paramcnt; i++)
        if (st->params[i].set_meanwhile) {
            st->params[i].set_meanwhile = false;
            st->params_bound = 0;
        }
    // Whatever the last execution left is not this one's: no row has been
    // read yet (a failed or empty execution gives no values), and the rows
    // to come are not stored until this one stores them.
    st->stored = false;
    for (unsigned int i = 0; i < st->colcnt; i++)
        st->cols[i].is_null = 1;
    if (st->discard_failed) {
        st->discard_failed = false;
        return false;
    }
    return ok && connection_free(st->db, st) && bind_params(st);
}

// What binding the result columns came to: a refusal of the client's has
// been reported, running out of memory is left to the caller.
enum class Bound { Ok, NoMemory, ClientError };
Bound bind_columns(Db* db, PStmt* st, MYSQL_RES* meta);

bool same_columns(const PStmt* st, MYSQL_RES* meta)
{
    if (mysql_num_fields(meta) != st->colcnt)
        return false;
    for (unsigned int i = 0; i < st->colcnt; i++) {
        const MYSQL_FIELD* f = mysql_fetch_field_direct(meta, i);
        const Column* c = &st->cols[i];
        if (f->type != c->type || f->length != c->declared || std::strcmp(f->name, st->names[c->name].text) != 0)
            return false;
    }
    return true;
}

// The columns of the result the execution just brought, 0 for none. The
// handle's own count is set only when a result comes: after a CALL whose
// results ended in an error (a SIGNAL behind its rows) it stays the rows'
// count, and an execution that brings no result would be read as one that
// does, its rows fetched from a connection that sends none. The connection's
// count is set by every answer.
unsigned int result_columns(const PStmt* st) { return mysql_field_count(st->db->mysql); }

// The client refused for want of memory of its own without a code, or with
// its own code for it: either is this call's running out of memory.
void report_client_or_memory(PStmt* st, MYSQL_STMT* h)
{
    if (mysql_stmt_errno(h) == 0)
        XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
    else
        XPMYSQL_STMT_ERROR(st->db, &st->head, h);
}

// The columns the rows of the current result are read into. A procedure's
// results, and those of any text that had no columns at preparation, are
// known only when they come, and an execution may bring another shape than
// the last; one of the same shape keeps the columns of the last. Other
// statements keep the columns bound at preparation.
bool columns_for_result(PStmt* st)
{
    bool rebind = st->rebind_columns;
    st->rebind_columns = false;
    if (st->columns_at_execution) {
        unsigned int n = result_columns(st);
        MYSQL_RES* meta = n ? mysql_stmt_result_metadata(st->mstmt) : nullptr;
        if (n && !meta) {
            release_columns(st);
            report_client_or_memory(st, st->mstmt);
            return false;
        }
        if (!meta || !same_columns(st, meta)) {
            release_columns(st);
            Bound b = meta ? bind_columns(st->db, st, meta) : Bound::Ok;
            if (meta)
                mysql_free_result(meta);
            if (b == Bound::NoMemory)
                XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
            if (b != Bound::Ok)
                release_columns(st);
            return b == Bound::Ok;
        }
        mysql_free_result(meta);
        rebind = true;
    }
    if (rebind && st->rbinds && mysql_stmt_bind_result(st->mstmt, st->rbinds)) {
        XPMYSQL_STMT_ERROR(st->db, &st->head, st->mstmt);
        return false;
    }
    return true;
}

// A CALL with parameters: the values the application set go into the user
// variables the call reads. From then on the OUT values held are not this
// execution's until they are read back.
bool send_values(PStmt* st)
{
    if (mysql_stmt_execute(st->set_stmt)) {
        XPMYSQL_WIRE_ERROR(st, st->set_stmt);
        return false;
    }
    return true;
}

int __xpmysqlstmt_fetch(xp_dbistmt_t* self);

int __xpmysqlstmt_execute_query(xp_dbistmt_t* self)
{
    PStmt* st = st_of(self);
    if (!begin(st))
        return -1;
    // Columns taken at execution are this execution's: one that brought no
    // result has none, not the last one's.
    bool sent = !st->set_stmt || send_values(st);
    if (!sent || mysql_stmt_execute(st->mstmt)) {
        if (sent) {
            XPMYSQL_WIRE_ERROR(st, st->mstmt);
            drain(st, st->mstmt, true);
        }
        if (st->columns_at_execution)
            release_columns(st);
        return -1;
    }
    if (!columns_for_result(st)) {
        drain(st, st->mstmt, true);
        return -1;
    }
    st->out_pending = st->set_stmt != nullptr;
    // A statement that brought no result set (an UPDATE, a procedure that
    // selected nothing) has run and made its change: no rows, not a
    // failure; a procedure's OUT values are there to be read.
    if (st->columns_at_execution && result_columns(st) == 0)
        return finish(st) ? 0 : -1;
    if (st->store_result) {
        if (mysql_stmt_store_result(st->mstmt)) {
            XPMYSQL_WIRE_ERROR(st, st->mstmt);
            st->out_pending = false;
            // The client drops the rows it read but leaves the handle waiting
            // for the rest, so the next execute would read from a connection
            // that sends nothing more. A reset brings the handle back to its
            // prepared state.
            mysql_stmt_reset(st->mstmt);
            return -1;
        }
        st->stored = true;
    }
    st->cursor_opened = 1;
    // Rows read one by one, or further results of a CALL, keep the
    // connection until the cursor closes.
    if (!st->store_result || mysql_stmt_more_results(st->mstmt))
        st->db->reading = &st->head;
    return __xpmysqlstmt_fetch(self);
}

int run_call(PStmt* st)
{
    if (!send_values(st))
        return -1;
    if (mysql_stmt_execute(st->mstmt)) {
        XPMYSQL_WIRE_ERROR(st, st->mstmt);
        drain(st, st->mstmt, true);
        return -1;
    }
    if (!drain(st, st->mstmt, false))
        return -1;
    return read_out(st, false);
}

int __xpmysqlstmt_execute_update(xp_dbistmt_t* self)
{
    PStmt* st = st_of(self);
    if (!begin(st))
        return -1;
    if (st->set_stmt)
        return run_call(st);
    if (mysql_stmt_execute(st->mstmt)) {
        XPMYSQL_WIRE_ERROR(st, st->mstmt);
        drain(st, st->mstmt, true);
        return -1;
    }
    // A statement that returns rows changed none; its rows are read off so
    // the connection can run the next command.
    my_ulonglong rows = result_columns(st) ? 0 : mysql_stmt_affected_rows(st->mstmt);
    if (!drain(st, st->mstmt, false))
        return -1;
    if (rows == static_cast<my_ulonglong>(~0ULL))
        return 0;
    return rows > static_cast<my_ulonglong>(INT_MAX) ? INT_MAX : static_cast<int>(rows);
}

enum class Grown { Ok, NoMemory, Failed };

// Reads the values that did not fit their buffers whole: each such column
// grows to its value and is read again from the row the client holds. A
// value that fills the buffer exactly leaves no room for the NUL and is not
// reported as truncated by the client, so every column is looked at.
Grown grow_truncated(PStmt* st)
{
    bool grown = false;
    Grown result = Grown::Ok;
    for (unsigned int i = 0; i < st->colcnt && result == Grown::Ok; i++) {
        Column* c = &st->cols[i];
        if (c->is_null || c->length < c->cap)
            continue;
        unsigned long need = c->length + 1;
        char* nb = static_cast<char*>(std::realloc(c->buf, need));
        if (!nb) {
            result = Grown::NoMemory;
            break;
        }
        c->buf = nb;
        c->cap = need;
        MYSQL_BIND* b = &st->rbinds[i];
        b->buffer = nb;
        b->buffer_length = need;
        grown = true;
        if (mysql_stmt_fetch_column(st->mstmt, b, i, 0))
            result = Grown::Failed;
    }
    // The statement keeps its own copy of the bindings, which still points
    // at the buffers given back; a failure leaves them to the next
    // execution, which binds again before any row is read into them.
    if (grown && (result != Grown::Ok || mysql_stmt_bind_result(st->mstmt, st->rbinds) != 0)) {
        st->rebind_columns = true;
        if (result == Grown::Ok)
            result = Grown::Failed;
    }
    return result;
}

int __xpmysqlstmt_fetch(xp_dbistmt_t* self)
{
    PStmt* st = st_of(self);
    if (!st->cursor_opened) {
        XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoCursor);
        return -1;
    }
    // The client marks the connection ready whenever a fetch ends a result,
    // also one read whole while another statement's rows are still coming;
    // that mark must stay, or the other's rows are left on the wire at its
    // close and the client's own out-of-sync guard is gone.
    MYSQL* m = st->db->mysql;
    const auto status = m->status;
    int rc = mysql_stmt_fetch(st->mstmt);
    if (st->db->reading && st->db->reading != &st->head)
        m->status = status;
    if (rc == MYSQL_NO_DATA)
        return finish(st) ? 0 : -1;
    if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
        Grown g = grow_truncated(st);
        if (g == Grown::Ok)
            return 1;
        XPMYSQL_REPORT(st->db, &st->head, "%s", g == Grown::NoMemory ? xpkit::kNoMemory : kTruncated);
    } else {
        XPMYSQL_WIRE_ERROR(st, st->mstmt);
    }
    // The rest of the result is read off so the connection stays usable.
    finish(st, true);
    return -1;
}

int __xpmysqlstmt_get_column_cnt(xp_dbistmt_t* self) { return static_cast<int>(st_of(self)->colcnt); }

const char* __xpmysqlstmt_get_column(xp_dbistmt_t* self, int idx)
{
    PStmt* st = st_of(self);
    if (idx < 0 || static_cast<unsigned int>(idx) >= st->colcnt)
        return nullptr;
    Column* c = &st->cols[idx];
    if (c->is_null)
        return nullptr;
    unsigned long n = c->length < c->cap ? c->length : c->cap - 1;
    c->buf[n] = '\0';
    return c->buf;
}

const char* __xpmysqlstmt_get_column_name(xp_dbistmt_t* self, int idx)
{
    PStmt* st = st_of(self);
    if (idx < 0 || static_cast<unsigned int>(idx) >= st->colcnt)
        return nullptr;
    Name* n = &st->names[st->cols[idx].name];
    n->handed = true;
    return n->text;
}

xp_bool __xpmysqlstmt_close_cursor(xp_dbistmt_t* self)
{
    return close_cursor(st_of(self), [](PStmt* st) { return finish(st); });
}

xp_bool __xpmysqlstmt_has_open_cursor(xp_dbistmt_t* self) { return has_open_cursor(st_of(self)); }
int __xpmysqlstmt_get_param_cnt(xp_dbistmt_t* self) { return st_of(self)->paramcnt; }

using ByName = NamedArgs<PStmt>;

void __xpmysqlstmt_set_param_mem_byname(xp_dbistmt_t* self, const char* name, const void* ptr, int len)
{
    PStmt* st = st_of(self);
    ByName c{st, static_cast<const char*>(ptr), len, 0, 0};
    each_named(st, name, &c, [](ByName* b, Param* p) { put_text(b->st, p, b->s, b->len, true); });
}

void __xpmysqlstmt_set_param_byname(xp_dbistmt_t* self, const char* name, const char* s)
{
    __xpmysqlstmt_set_param_mem_byname(self, name, s, s ? static_cast<int>(strnlen(s, INT_MAX)) : 0);
}

void __xpmysqlstmt_set_param_int_byname(xp_dbistmt_t* self, const char* name, int v)
{
    PStmt* st = st_of(self);
    ByName c{st, nullptr, 0, v, 0};
    each_named(st, name, &c, [](ByName* b, Param* p) {
        if (!xpkit::setter_blocked(&b->st->head))
            put_int(b->st, p, b->i);
    });
}

void __xpmysqlstmt_set_param_char_byname(xp_dbistmt_t* self, const char* name, char ch)
{
    PStmt* st = st_of(self);
    ByName c{st, nullptr, 0, 0, ch};
    each_named(st, name, &c, [](ByName* b, Param* p) { put_char(b->st, p, b->ch); });
}

void __xpmysqlstmt_register_out_param(xp_dbistmt_t* self, int idx, int len)
{
    PStmt* st = st_of(self);
    if (Param* p = at(st, idx))
        register_out(st, p, len);
}

void __xpmysqlstmt_register_out_param_byname(xp_dbistmt_t* self, const char* name, int len)
{
    PStmt* st = st_of(self);
    ByName c{st, nullptr, 0, len, 0};
    each_named(st, name, &c, [](ByName* b, Param* p) { register_out(b->st, p, b->i); }, false);
}

const char* __xpmysqlstmt_get_param_name(xp_dbistmt_t* self, int idx)
{
    PStmt* st = st_of(self);
    Param* p = at(st, idx);
    return p ? p->name : nullptr;
}

const char* __xpmysqlstmt_get_param(xp_dbistmt_t* self, int idx)
{
    PStmt* st = st_of(self);
    Param* p = at(st, idx);
    if (!p)
        return nullptr;
    if (!(p->flags & kOut) && state(p) != kSet) {
        XPMYSQL_REPORT(st->db, &st->head, xpkit::kParamNotSet, idx);
        return nullptr;
    }
    if ((p->flags & kOut) && st->outs_stale)
        return nullptr;
    if (p->is_null || !p->buf)
        return nullptr;
    if (p->bind->buffer_type == MYSQL_TYPE_LONG) {
        // The int stays at the buffer's start, where the client reads it;
        // its text goes behind it.
        int v;
        std::memcpy(&v, p->buf, sizeof v);
        if (!try_prepare_buf(st, p, 20, MYSQL_TYPE_LONG)) {
            XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
            return nullptr;
        }
        std::memcpy(p->buf, &v, sizeof v);
        std::snprintf(p->buf + 4, 16, "%d", v);
        return p->buf + 4;
    }
    unsigned long n = p->length < static_cast<unsigned long>(p->bufsz) ? p->length : static_cast<unsigned long>(p->bufsz);
    p->buf[n] = '\0';
    return p->buf;
}

const xp_dbistmt_methods_t _xpdbi_mysql_stmt_methods = {
    __xp_destroy_mysqlstmt,
    __xpmysqlstmt_set_attr,
    __xpmysqlstmt_get_attr,
    __xpmysqlstmt_set_param,
    __xpmysqlstmt_set_param_mem,
    __xpmysqlstmt_set_param_int,
    __xpmysqlstmt_set_param_char,
    __xpmysqlstmt_clear_params,
    __xpmysqlstmt_execute_update,
    __xpmysqlstmt_execute_query,
    __xpmysqlstmt_fetch,
    __xpmysqlstmt_get_column_cnt,
    __xpmysqlstmt_get_column,
    __xpmysqlstmt_get_column_name,
    __xpmysqlstmt_close_cursor,
    __xpmysqlstmt_has_open_cursor,
    __xpmysqlstmt_get_param_cnt,
    __xpmysqlstmt_set_param_byname,
    __xpmysqlstmt_set_param_mem_byname,
    __xpmysqlstmt_set_param_int_byname,
    __xpmysqlstmt_set_param_char_byname,
    __xpmysqlstmt_register_out_param,
    __xpmysqlstmt_register_out_param_byname,
    __xpmysqlstmt_get_param_name,
    __xpmysqlstmt_get_param,
};

// ---- Preparing ---------------------------------------------------------------------

struct Scan {
    const char* sql;
    Param* params;
    int n;      // records made, each with its name
    char* out;  // the rewritten text
    int outlen;
    int from;   // first byte of sql not yet copied
    bool call;
    bool failed; // a name could not be had; the rest is left unscanned
};

void on_marker(void* ctx, const xpkit::Marker& m)
{
    auto* s = static_cast<Scan*>(ctx);
    if (!m.param || m.start < s->from || s->failed)
        return;
    Param* p = &s->params[s->n];
    p->name = static_cast<char*>(std::malloc(static_cast<size_t>(m.namelen) + 1));
    if (!p->name) {
        s->failed = true;
        return;
    }
    p->flags = kNotSet | (m.type == 'N' ? kNumOnly : m.type == 'S' ? kStrOnly : 0);
    std::memcpy(p->name, s->sql + m.name, static_cast<size_t>(m.namelen));
    p->name[m.namelen] = '\0';
    p->index = s->n++;
    std::memcpy(s->out + s->outlen, s->sql + s->from, static_cast<size_t>(m.start - s->from));
    s->outlen += m.start - s->from;
    if (s->call) {
        // A procedure reads and writes its arguments as user variables.
        s->out[s->outlen++] = '@';
        std::memcpy(s->out + s->outlen, p->name, static_cast<size_t>(m.namelen));
        s->outlen += m.namelen;
    } else {
        s->out[s->outlen++] = '?';
    }
    s->from = m.end;
}

MYSQL_STMT* prepare_on_server(Db* db, const char* text, unsigned long len)
{
    MYSQL_STMT* h = mysql_stmt_init(db->mysql);
    if (!h) {
        XPMYSQL_CLIENT_ERROR(db, nullptr);
        return nullptr;
    }
    if (mysql_stmt_prepare(h, text, len)) {
        // The client fails without a code only where an allocation of its
        // own failed; its message would be empty.
        if (mysql_stmt_errno(h) == 0 && mysql_errno(db->mysql) == 0) {
            XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kNoMemory);
        } else {
            XPMYSQL_STMT_ERROR(db, nullptr, h);
            // Short of memory while the server's answer came in, the client
            // stops reading it: the rest stays on the wire, and the next
            // command would take it for its own answer, or wait for ever on
            // a stream out of step. The connection is given up, and its
            // socket shut so that whatever is sent next fails at once.
            if (mysql_stmt_errno(h) == kClientOutOfMemory) {
                xpkit::mark_dead(&db->head);
                mariadb_cancel(db->mysql);
            }
        }
        mysql_stmt_close(h);
        return nullptr;
    }
    return h;
}

// "SET @a=?,@b=?" or "SELECT @a,@b" for the parameters. Null after
// reporting the client's refusal, or with *no_memory set, unreported, when
// the text could not be had.
MYSQL_STMT* prepare_companion(Db* db, const PStmt* st, bool set, bool* no_memory)
{
    size_t n = 8;
    for (int i = 0; i < st->paramcnt; i++)
        n += std::strlen(st->params[i].name) + 4;
    char* text = static_cast<char*>(std::malloc(n));
    if (!text) {
        *no_memory = true;
        return nullptr;
    }
    size_t len = static_cast<size_t>(std::snprintf(text, n, "%s", set ? "SET " : "SELECT "));
    for (int i = 0; i < st->paramcnt; i++)
        len += static_cast<size_t>(std::snprintf(text + len, n - len, set ? "%s@%s=?" : "%s@%s", i ? "," : "",
                                                 st->params[i].name));
    MYSQL_STMT* h = prepare_on_server(db, text, len);
    std::free(text);
    return h;
}

// Drops the names nobody was given; called with no columns bound, so none
// of them is in use.
void drop_unhanded_names(PStmt* st)
{
    unsigned int kept = 0;
    for (unsigned int i = 0; i < st->namecnt; i++) {
        if (st->names[i].handed)
            st->names[kept++] = st->names[i];
        else
            std::free(st->names[i].text);
    }
    st->namecnt = kept;
}

// The entry of the statement's copy of a column name: the one it already
// has, or a new one kept with the others. Names, not shapes, are kept, so a
// statement whose shape comes and goes holds each name handed out once.
// False without memory.
bool keep_name(PStmt* st, const char* name, unsigned int* at)
{
    for (unsigned int i = 0; i < st->namecnt; i++)
        if (std::strcmp(st->names[i].text, name) == 0) {
            *at = i;
            return true;
        }
    if (st->namecnt == st->namecap) {
        unsigned int cap = st->namecap ? st->namecap * 2 : 8;
        auto* nn = static_cast<Name*>(std::realloc(st->names, cap * sizeof(Name)));
        if (!nn)
            return false;
        st->names = nn;
        st->namecap = cap;
    }
    char* copy = strdup(name);
    if (!copy)
        return false;
    *at = st->namecnt;
    st->names[st->namecnt++] = Name{copy, false};
    return true;
}

// Whatever it made, also when it fails, release_columns takes back.
Bound bind_columns(Db* db, PStmt* st, MYSQL_RES* meta)
{
    const unsigned int n = mysql_num_fields(meta);
    st->rbinds = static_cast<MYSQL_BIND*>(std::calloc(n ? n : 1, sizeof(MYSQL_BIND)));
    st->cols = static_cast<Column*>(std::calloc(n ? n : 1, sizeof(Column)));
    if (!st->rbinds || !st->cols)
        return Bound::NoMemory;
    drop_unhanded_names(st);
    st->colcnt = n;
    for (unsigned int i = 0; i < st->colcnt; i++) {
        const MYSQL_FIELD* f = mysql_fetch_field_direct(meta, i);
        Column* c = &st->cols[i];
        if (!keep_name(st, f->name, &c->name))
            return Bound::NoMemory;
        c->type = f->type;
        c->declared = f->length;
        MYSQL_BIND* b = &st->rbinds[i];
        unsigned long first = f->length < kFirstColumnBuffer ? f->length : kFirstColumnBuffer;
        // Room for the NUL the client writes behind text, or it reports
        // even a value of the declared length as truncated.
        c->cap = first + 1;
        c->buf = static_cast<char*>(std::malloc(c->cap));
        if (!c->buf)
            return Bound::NoMemory;
        switch (f->type) {
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
            b->buffer_type = f->type;
            break;
        default:
            b->buffer_type = MYSQL_TYPE_VAR_STRING;
            break;
        }
        b->buffer = c->buf;
        b->buffer_length = c->cap;
        b->length = &c->length;
        b->is_null = &c->is_null;
        b->error = &c->error;
    }
    if (mysql_stmt_bind_result(st->mstmt, st->rbinds)) {
        // A statement being made has no name for the text yet.
        XPMYSQL_STMT_ERROR(db, st->head.name ? &st->head : nullptr, st->mstmt);
        return Bound::ClientError;
    }
    return Bound::Ok;
}

}  // namespace

void close_waiting(Db* db)
{
    for (int i = 0; i < db->nwaiting; i++)
        mysql_stmt_close(db->waiting[i]);
    std::free(db->waiting);
    db->waiting = nullptr;
    db->nwaiting = db->waitcap = 0;
}

xp_dbistmt_t* create_prepared(xp_dbi_t* self, const char* sql, int len, const char* name)
{
    Db* db = db_of(self);
    if (!connection_free(db, nullptr))
        return nullptr;
    if (len < 0)
        len = static_cast<int>(strnlen(sql, INT_MAX));
    const xpkit::ScanRules rules = scan_rules(db, xpkit::kScanMysqlPrepared);
    xp_dbistmt_type_t kind = xpkit::stmt_kind(sql, len, xpkit::kKindMysql);

    // prepare can say it failed: running out of memory for the statement's
    // own parts is reported, and not counted as a fault, rather than fatal.
    // What the client refuses, for want of memory too, is reported as its
    // other errors are.
    auto no_memory = [db]() -> xp_dbistmt_t* {
        XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kNoMemory);
        return nullptr;
    };
    auto* st = static_cast<PStmt*>(std::calloc(1, sizeof(PStmt)));
    if (!st)
        return no_memory();
    st->db = db;
    st->stmt_type = kind;
    // release_parts takes back whatever part of the statement was made.
    auto discard = [st]() -> xp_dbistmt_t* {
        release_parts(st);
        std::free(st);
        return nullptr;
    };
    auto discard_no_memory = [&]() -> xp_dbistmt_t* {
        discard();
        return no_memory();
    };
    int cnt = xpkit::scan_params(sql, len, rules, nullptr, nullptr);
    st->params = static_cast<Param*>(std::calloc(static_cast<size_t>(cnt ? cnt : 1), sizeof(Param)));
    // Markers never grow: '?' replaces at least ':' and a name, and '@name'
    // replaces ':name' or the longer ':N$name'.
    Scan scan{sql, st->params, 0, static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1)), 0, 0,
              kind == XP_DBISTMT_TYPE_CALL, false};
    if (st->params && scan.out) {
        while (scan.from < len && (sql[scan.from] == ' ' || (sql[scan.from] >= '\t' && sql[scan.from] <= '\r')))
            scan.from++;
        xpkit::scan_params(sql, len, rules, on_marker, &scan);
        st->paramcnt = scan.n;
    }
    if (!st->params || !scan.out || scan.failed) {
        std::free(scan.out);
        return discard_no_memory();
    }
    std::memcpy(scan.out + scan.outlen, sql + scan.from, static_cast<size_t>(len - scan.from));
    scan.outlen += len - scan.from;
    scan.out[scan.outlen] = '\0';

    st->mstmt = prepare_on_server(db, scan.out, static_cast<unsigned long>(scan.outlen));
    std::free(scan.out);
    if (!st->mstmt)
        return discard();
    // The server must see exactly the placeholders written for the markers:
    // one it found elsewhere (a '?' in the text, a marker the scanner read
    // as a comment or a quote) would never be bound, and the execution
    // would send NULL for it while reporting success. A CALL carries its
    // values in user variables and has no placeholder of its own. The
    // driver finds this itself: no fault, as with its other refusals.
    const unsigned long expected = kind == XP_DBISTMT_TYPE_CALL ? 0 : static_cast<unsigned long>(st->paramcnt);
    const unsigned long counted = mysql_stmt_param_count(st->mstmt);
    if (counted != expected) {
        XPMYSQL_REPORT(db, nullptr, kCountDiffers, counted, expected);
        return discard();
    }
    if (kind == XP_DBISTMT_TYPE_CALL && st->paramcnt > 0) {
        bool short_of_memory = false;
        if (!(st->set_stmt = prepare_companion(db, st, true, &short_of_memory)) ||
            !(st->select_stmt = prepare_companion(db, st, false, &short_of_memory)))
            return short_of_memory ? discard_no_memory() : discard();
    }
    if (st->paramcnt > 0) {
        st->pbinds = static_cast<MYSQL_BIND*>(std::calloc(static_cast<size_t>(st->paramcnt), sizeof(MYSQL_BIND)));
        if (!st->pbinds)
            return discard_no_memory();
        if (st->set_stmt) {
            st->obinds = static_cast<MYSQL_BIND*>(std::calloc(static_cast<size_t>(st->paramcnt), sizeof(MYSQL_BIND)));
            if (!st->obinds)
                return discard_no_memory();
        }
        for (int i = 0; i < st->paramcnt; i++) {
            Param* p = &st->params[i];
            p->bind = &st->pbinds[i];
            // A parameter that only ever gets NULL needs no buffer type.
            p->bind->buffer_type = MYSQL_TYPE_NULL;
            p->bind->length = &p->length;
            p->bind->is_null = &p->is_null;
        }
    }
    // No metadata means no result set, unless the statement has columns:
    // then the client could not make it.
    st->meta = mysql_stmt_result_metadata(st->mstmt);
    if (!st->meta && mysql_stmt_field_count(st->mstmt) > 0) {
        XPMYSQL_STMT_ERROR(db, nullptr, st->mstmt);
        return discard();
    }
    st->columns_at_execution = kind == XP_DBISTMT_TYPE_CALL || !st->meta;
    if (st->meta) {
        Bound b = bind_columns(db, st, st->meta);
        if (b != Bound::Ok)
            return b == Bound::NoMemory ? discard_no_memory() : discard();
    }
    // Built after every record exists: the table points into the array.
    if (db->named_bind) {
        if (!(st->paramtab = xpkit::try_create_named_table()))
            return discard_no_memory();
        for (int i = 0; i < st->paramcnt; i++)
            if (!xpkit::try_named_add(st->paramtab, st->params[i].name, &st->params[i]))
                return discard_no_memory();
    }
    if (!xpkit::try_attach_stmt(&db->head, &st->head, &_xpdbi_mysql_stmt_methods, name, "MySQLSTMT_%d"))
        return discard_no_memory();
    st->head.is_select = kind == XP_DBISTMT_TYPE_SELECT ? xp_true : xp_false;
    return xpkit::pub(&st->head);
}

}  // namespace xpmysql
