// The SQLite driver: the driver contract over SQLite 3. Statements are
// prepared once with '?' in place of every ":name" marker and bound by
// position; text parameters live in the parameter's own buffers, which SQLite
// reads without copying, and are optionally converted from a client
// character set to UTF-8 (columns back) with the system's iconv. SQLite
// refuses a binding while a statement's rows are open: a value set then
// waits in the parameter and is bound when the next execution resets it.
#include <errno.h>
#include <iconv.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/dataarray.h"
#include "base/membuf.h"
#include "dbi/kit.hpp"

namespace {

constexpr xpkit::ErrorStyle kStyle{"|EDBI|", 512, false};
const char kOpenFailed[] = "Failed to open SQLite3 (insufficient memory?)";
const char kConvertFailed[] = "Failed to convert charset: %s";
// SQLite itself would dereference the missing handle.
const char kNotConnected[] = "Not connected.";
const char kSeveral[] = "More than one statement in the text: \"%.*s\" follows the first.";
const char kNoStatement[] = "No statement in the text.";
// SQLite found a parameter of its own the scanner did not see: a '?', or a
// ":name" the scanner took for a comment or quoted text. Left unbound it
// would be NULL at every execution.
const char kCountDiffers[] = "The database counts %d parameters in the text, the driver found %d.";
const char kForeignParam[] = "The database reads a parameter %s in the text that the driver did not find.";
constexpr int kBufChunk = 32;

struct xp_sqlite_t {
    xpkit::Conn head;
    int autocommit;
    sqlite3* handle;
    int named_bind;
    char* charset;
};

// What a parameter holds for the next execution.
enum class Held { Unset, Null, Int, Text };

// A text parameter has two buffers: SQLite reads the bytes of the one bound
// (sent) for as long as they stay bound, and a row of an open query may
// hand them to the application as a column's text. A new text is written
// into the other one, so neither those bytes nor a row's text the
// application holds are rewritten; binding it makes that one the bound
// buffer.
struct xp_sqlitestmt_param_t {
    Held held;
    int ival;     // the value held, for Held::Int
    int waiting;  // set while the rows were open: not bound in SQLite yet
    char* name;
    int idx;
    int sent;     // the buffer SQLite has bound
    int shown;    // the buffer of get_param's text
    xp_membuf_t bufs[2];
    char itext[12];  // get_param's text of an integer held
};

struct xp_sqlitestmt_column_t {
    int converted;
    const char* str;
    xp_membuf_t buf;
};

// The names of the result columns as the statement had them at one time,
// in one block: SQLite's own names move when it prepares the statement
// again (after a change of the schema), and a name handed out must stay
// readable as long as the statement.
struct Shape {
    Shape* next;
    int cnt;
    char** names;
};

struct xp_sqlitestmt_t {
    xpkit::Stmt head;
    xpkit::Refusal refusal;
    xp_sqlite_t* db;
    xp_dataarray_t params;
    int cursor_opened;
    sqlite3_stmt* stmt;
    xp_hashtable_t* paramtab;
    int stmt_type;
    xp_dataarray_t* cols;
    Shape* shapes;  // every shape the statement has had, the newest first
    Shape* shape;   // the one of the current execution; null until looked up
};

xp_sqlite_t* db_of(xp_dbi_t* self) { return reinterpret_cast<xp_sqlite_t*>(self); }
xp_sqlitestmt_t* st_of(xp_dbistmt_t* self) { return reinterpret_cast<xp_sqlitestmt_t*>(self); }
xp_sqlitestmt_param_t* param_at(xp_sqlitestmt_t* st, int idx)
{
    return static_cast<xp_sqlitestmt_param_t*>(st->params.items) + idx;
}
int param_cnt(const xp_sqlitestmt_t* st) { return st->params.cnt; }

#define SQ_REPORT(db, st, ...) XPKIT_REPORT(&(db)->head, kStyle, (st) ? &(st)->head : nullptr, __VA_ARGS__)

// An error SQLite reported on the connection: its message and code, one fault.
#define SQ_FAIL(db, st)                                                  \
    do {                                                                 \
        SQ_REPORT(db, st, "%s", sqlite3_errmsg((db)->handle));           \
        (db)->head.last_errcode = sqlite3_errcode((db)->handle);         \
        xpkit::count_fault(&(db)->head);                                 \
    } while (0)

bool require_handle(xp_sqlite_t* db)
{
    if (db->handle)
        return true;
    SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), "%s", kNotConnected);
    return false;
}

bool exec_sql(xp_sqlite_t* db, const char* sql)
{
    if (sqlite3_exec(db->handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    SQ_FAIL(db, static_cast<xp_sqlitestmt_t*>(nullptr));
    return false;
}

// ---- Character sets --------------------------------------------------------

// Converts len bytes of in from the set from to the set to into out (emptied
// first). 0, or minus the error number. The same or no set copies; so does a
// lone ASCII byte, which every ASCII-compatible set writes alike (a lone
// byte above 0x7F is a character of its set like any other and is converted).
int __iconv_charset(const char* in, size_t len, xp_membuf_t* out, const char* from, const char* to)
{
    xpmb_clear(out);
    if (in == nullptr || len == 0)
        return 0;
    if ((len == 1 && static_cast<unsigned char>(in[0]) < 0x80) || !from || !to || from == to ||
        strcasecmp(from, to) == 0)
        return xpmb_add_data(out, in, static_cast<int>(len)) ? 0 : -ENOMEM;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -errno;
    char chunk[1024];
    char* src = const_cast<char*>(in);
    size_t left = len;
    int rc = 0;
    // The last round (src null) flushes the shift state of stateful sets.
    for (bool flush = false;;) {
        char* dst = chunk;
        size_t room = sizeof chunk;
        size_t r = flush ? iconv(cd, nullptr, nullptr, &dst, &room) : iconv(cd, &src, &left, &dst, &room);
        int err = r == static_cast<size_t>(-1) ? errno : 0;
        if (!xpmb_add_data(out, chunk, static_cast<int>(dst - chunk))) {
            rc = -ENOMEM;
            break;
        }
        if (err == E2BIG)
            continue;
        if (err != 0) {
            rc = -err;
            break;
        }
        if (flush)
            break;
        flush = true;
    }
    iconv_close(cd);
    return rc;
}

// A failed conversion: running out of memory is said as such, any other
// error with the system's text.
void report_conversion(xp_sqlite_t* db, xp_sqlitestmt_t* st, int rc)
{
    if (rc == -ENOMEM)
        SQ_REPORT(db, st, "%s", xpkit::kNoMemory);
    else
        SQ_REPORT(db, st, kConvertFailed, std::strerror(-rc));
}

// ---- Records -----------------------------------------------------------------

void close_param(void* rec)
{
    auto* p = static_cast<xp_sqlitestmt_param_t*>(rec);
    xp_close_membuf(&p->bufs[0]);
    xp_close_membuf(&p->bufs[1]);
    std::free(p->name);
}

void init_column(void* rec, const void*)
{
    auto* c = static_cast<xp_sqlitestmt_column_t*>(rec);
    c->converted = 0;
    c->str = nullptr;
    xp_init_membuf(&c->buf, kBufChunk);
}

void close_column(void* rec) { xp_close_membuf(&static_cast<xp_sqlitestmt_column_t*>(rec)->buf); }

void forget_row(xp_sqlitestmt_t* st)
{
    if (!st->cols)
        return;
    auto* c = static_cast<xp_sqlitestmt_column_t*>(st->cols->items);
    for (int i = 0; i < st->cols->cnt; i++)
        c[i].converted = 0;
}

// ---- Connection -----------------------------------------------------------------

void xp_destroy_sqlitestmt(void* self);

void xp_destroy_sqlite(xp_dbi_t* self)
{
    xp_sqlite_t* db = db_of(self);
    xpkit::release_custom(&db->head);
    xpkit::close_stmts(&db->head);
    if (db->handle)
        sqlite3_close(db->handle);
    xpkit::free_errbuf(&db->head);
    std::free(db->charset);
    std::free(db);
}

xp_bool xpsqlite_connect(xp_dbi_t* self, const char* connstr, const char*, const char*)
{
    xp_sqlite_t* db = db_of(self);
    if (db->handle) {
        SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), "%s", xpkit::kAlreadyConnected);
        return xp_false;
    }
    // No create flag: the file must exist, a mistyped path is an error rather
    // than a new empty database. One thread at a time uses a connection, so
    // SQLite's own mutex is left out.
    int rc = sqlite3_open_v2(connstr ? connstr : "", &db->handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        if (db->handle) {
            SQ_FAIL(db, static_cast<xp_sqlitestmt_t*>(nullptr));
            // Closed at once rather than kept to destroy: a failed handle is
            // no session, and a later connect may try again.
            sqlite3_close(db->handle);
            db->handle = nullptr;
        } else {
            SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), "%s", kOpenFailed);
        }
        return xp_false;
    }
    db->autocommit = 1;
    return xp_true;
}

xp_bool xpsqlite_set_attr(xp_dbi_t* self, xp_dbattr_t attr, void* value)
{
    xp_sqlite_t* db = db_of(self);
    int v = static_cast<int>(reinterpret_cast<intptr_t>(value));
    switch (attr) {
    case XP_DBATTR_NAMED_BIND:
        db->named_bind = v;
        return xp_true;
    case XP_DBATTR_CHARSET: {
        char* copy = nullptr;
        if (value && !(copy = strdup(static_cast<const char*>(value)))) {
            // The set in use stays: the next statements must not quietly
            // go without conversion.
            SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), "%s", xpkit::kNoMemory);
            return xp_false;
        }
        std::free(db->charset);
        db->charset = copy;
        return xp_true;
    }
    case XP_DBATTR_AUTOCOMMIT:
        // Two values that both mean "on" need no transaction work.
        if ((v != 0) == (db->autocommit != 0)) {
            db->autocommit = v;
            return xp_true;
        }
        if (!require_handle(db))
            return xp_false;
        // Emulated: "off" holds a transaction open; switching back on
        // discards what was not committed. A transaction the application
        // already ended by its own SQL leaves nothing to discard, and one
        // it began by its own SQL is the one "off" holds.
        if ((sqlite3_get_autocommit(db->handle) != 0) == (v == 0) && !exec_sql(db, v ? "ROLLBACK" : "BEGIN"))
            return xp_false;
        db->autocommit = v;
        return xp_true;
    default:
        return xpkit::refuse_conn_attr(&db->head, kStyle, attr) ? xp_true : xp_false;
    }
}

xp_bool xpsqlite_get_attr(xp_dbi_t* self, xp_dbattr_t attr, void** value)
{
    xp_sqlite_t* db = db_of(self);
    switch (attr) {
    case XP_DBATTR_NAMED_BIND:
        *reinterpret_cast<int*>(value) = db->named_bind;
        return xp_true;
    case XP_DBATTR_AUTOCOMMIT:
        *reinterpret_cast<int*>(value) = db->autocommit;
        return xp_true;
    case XP_DBATTR_CHARSET:
        *value = db->charset;
        return xp_true;
    default:
        return xpkit::refuse_conn_attr(&db->head, kStyle, attr) ? xp_true : xp_false;
    }
}

// Ends the open transaction with sql and, since autocommit is still off,
// opens the next one: otherwise SQLite would commit every later statement on
// its own and a later rollback (or switching autocommit on) would fail.
// With autocommit on, a transaction the application began by its own SQL
// (BEGIN) is still open in SQLite: that one is ended, as SQLite says.
xp_bool end_transaction(xp_dbi_t* self, const char* sql)
{
    xp_sqlite_t* db = db_of(self);
    if (db->autocommit) {
        if (db->handle == nullptr || sqlite3_get_autocommit(db->handle))
            return xp_true;
        return exec_sql(db, sql) ? xp_true : xp_false;
    }
    if (!require_handle(db))
        return xp_false;
    const bool ended = exec_sql(db, sql);
    // A failed COMMIT may leave the transaction open (a busy database):
    // then it stays for another try. One that is gone (ended by the
    // application's own SQL, or by an error) is opened again.
    if (!sqlite3_get_autocommit(db->handle))
        return ended ? xp_true : xp_false;
    if (!exec_sql(db, "BEGIN")) {
        // SQLite is in its own autocommit mode now; say so.
        db->autocommit = 1;
        return xp_false;
    }
    return ended ? xp_true : xp_false;
}

xp_bool xpsqlite_commit(xp_dbi_t* self) { return end_transaction(self, "COMMIT"); }
xp_bool xpsqlite_rollback(xp_dbi_t* self) { return end_transaction(self, "ROLLBACK"); }

xp_dbistmt_t* xp_create_sqlitestmt(xp_dbi_t* self, const char* sql, int len, const char* name);

// ---- Binding -------------------------------------------------------------------------

// Binds p's held value (a text with the static-lifetime option: SQLite keeps
// a pointer into p's buffer and copies nothing). A failure is reported with
// SQLite's text and code and counts a fault; p is then not set, and the
// failure is the statement's refusal unless one is pending already (the
// first one is what the execution reports).
bool bind_held(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p)
{
    p->waiting = 0;
    int rc;
    switch (p->held) {
    case Held::Text: {
        xp_membuf_t* b = &p->bufs[p->shown];
        rc = sqlite3_bind_text(st->stmt, p->idx + 1, xpmb_data(b), static_cast<int>(xpmb_size(b)), SQLITE_STATIC);
        if (rc == SQLITE_OK)
            p->sent = p->shown;
        break;
    }
    case Held::Int:
        rc = sqlite3_bind_int(st->stmt, p->idx + 1, p->ival);
        break;
    default:
        rc = sqlite3_bind_null(st->stmt, p->idx + 1);
        break;
    }
    if (rc == SQLITE_OK)
        return true;
    const bool first = !xpkit::setter_blocked(&st->head);
    SQ_FAIL(st->db, st);
    // SQLite lets go of whatever it held for the place.
    sqlite3_bind_null(st->stmt, p->idx + 1);
    p->held = Held::Unset;
    if (first)
        xpkit::bind_failed(&st->db->head, &st->head, &st->refusal, p->idx);
    return false;
}

// Hands p's held value to SQLite: at once when the statement is reset, else
// (its rows are open) at the next execution, which resets it first.
void settle(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p)
{
    if (sqlite3_stmt_busy(st->stmt))
        p->waiting = 1;
    else
        bind_held(st, p);
}

// A setting refused before SQLite saw it (a bad length, a failed
// conversion, memory): reported already; the parameter is no longer set.
void refuse(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p)
{
    p->held = Held::Unset;
    xpkit::bind_failed(&st->db->head, &st->head, &st->refusal, p->idx);
    settle(st, p);
}

void refuse_no_memory(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p)
{
    SQ_REPORT(st->db, st, "%s", xpkit::kNoMemory);
    refuse(st, p);
}

void hold_null(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p)
{
    p->held = Held::Null;
    settle(st, p);
}

void hold_int(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p, int i)
{
    p->held = Held::Int;
    p->ival = i;
    settle(st, p);
}

// The buffer a new text of p goes into: never the one SQLite reads.
xp_membuf_t* text_target(xp_sqlitestmt_param_t* p) { return &p->bufs[1 - p->sent]; }

bool within(const xp_membuf_t* b, const void* ptr)
{
    const char* q = static_cast<const char*>(ptr);
    return b->bufsz != 0 && q >= b->buf && q <= b->buf + b->bufsz;
}

// The text now written into p's free buffer is what p holds.
void hold_text(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p)
{
    p->shown = 1 - p->sent;
    p->held = Held::Text;
    settle(st, p);
}

// Copies len bytes into p's free buffer and holds them.
void hold_mem(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p, const void* ptr, int len)
{
    if (ptr == nullptr) {
        hold_null(st, p);
        return;
    }
    if (!xpkit::check_param_length(&st->db->head, kStyle, &st->head, &st->refusal, p->idx, ptr, len)) {
        // As after any failed binding, the parameter is no longer set.
        p->held = Held::Unset;
        settle(st, p);
        return;
    }
    xp_membuf_t* b = text_target(p);
    bool ok;
    if (within(b, ptr)) {
        // The caller's bytes already lie in that buffer (say, get_param's
        // text): moved to its start, never copied onto themselves.
        std::memmove(xpmb_data(b), ptr, static_cast<size_t>(len));
        ok = xpmb_set_size(b, static_cast<size_t>(len));
    } else {
        xpmb_clear(b);
        ok = xpmb_add_data(b, ptr, len);
    }
    if (!ok) {
        refuse_no_memory(st, p);
        return;
    }
    hold_text(st, p);
}

// Converts str into p's free buffer and holds it; false after reporting a
// failure, with p no longer set.
bool hold_converted(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p, const char* str)
{
    xp_membuf_t* b = text_target(p);
    // A text that lies in the buffer itself would be overwritten (or freed)
    // while it is converted into it: converted from a copy.
    char* copy = nullptr;
    if (within(b, str) && !(str = copy = strdup(str))) {
        refuse_no_memory(st, p);
        return false;
    }
    int rc = __iconv_charset(str, std::strlen(str), b, st->db->charset, "UTF-8");
    std::free(copy);
    if (rc != 0) {
        report_conversion(st->db, st, rc);
        refuse(st, p);
        return false;
    }
    hold_text(st, p);
    return true;
}

void hold_str(xp_sqlitestmt_t* st, xp_sqlitestmt_param_t* p, const char* str)
{
    if (str == nullptr)
        hold_null(st, p);
    else
        hold_converted(st, p, str);
}

// Binds what was set while the rows were open, the statement now reset.
void bind_waiting(xp_sqlitestmt_t* st)
{
    for (int i = 0; i < param_cnt(st); i++) {
        xp_sqlitestmt_param_t* p = param_at(st, i);
        if (p->waiting)
            bind_held(st, p);
    }
}

// The by-index setters: a pending failure blocks them, a bad index is
// reported.
xp_sqlitestmt_param_t* settable(xp_dbistmt_t* self, int idx)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (xpkit::setter_blocked(&st->head) ||
        !xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, param_cnt(st)))
        return nullptr;
    return param_at(st, idx);
}

// ---- Statement -------------------------------------------------------------------------

void xp_destroy_sqlitestmt(void* self)
{
    auto* st = static_cast<xp_sqlitestmt_t*>(self);
    // Finalized first: SQLite lets go of the parameter buffers, and of a
    // row still open that may point into them, before they are freed.
    if (st->stmt)
        sqlite3_finalize(st->stmt);
    st->stmt = nullptr;
    xp_close_dataarray(&st->params);
    if (st->paramtab)
        xp_destroy_hashtable(st->paramtab);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    xpkit::detach_stmt(&st->db->head, &st->head);
    if (st->cols)
        xp_destroy_dataarray(st->cols);
    for (Shape* s = st->shapes; s;) {
        Shape* next = s->next;
        std::free(s);
        s = next;
    }
    std::free(st);
}

void xpsqlitestmt_destroy(xp_dbistmt_t* self) { xp_destroy_sqlitestmt(self); }

xp_bool xpsqlitestmt_set_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void*)
{
    xp_sqlitestmt_t* st = st_of(self);
    return xpkit::refuse_stmt_attr(&st->db->head, kStyle, &st->head, attr) ? xp_true : xp_false;
}

xp_bool xpsqlitestmt_get_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void** value)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (attr != XP_DBATTR_STMT_TYPE)
        return xpkit::refuse_stmt_attr(&st->db->head, kStyle, &st->head, attr) ? xp_true : xp_false;
    *reinterpret_cast<int*>(value) = st->stmt_type;
    return xp_true;
}

void xpsqlitestmt_set_param(xp_dbistmt_t* self, int idx, const char* str)
{
    if (xp_sqlitestmt_param_t* p = settable(self, idx))
        hold_str(st_of(self), p, str);
}

void xpsqlitestmt_set_param_mem(xp_dbistmt_t* self, int idx, const void* ptr, int len)
{
    if (xp_sqlitestmt_param_t* p = settable(self, idx))
        hold_mem(st_of(self), p, ptr, len);
}

void xpsqlitestmt_set_param_int(xp_dbistmt_t* self, int idx, int i)
{
    if (xp_sqlitestmt_param_t* p = settable(self, idx))
        hold_int(st_of(self), p, i);
}

void xpsqlitestmt_set_param_char(xp_dbistmt_t* self, int idx, char ch)
{
    if (xp_sqlitestmt_param_t* p = settable(self, idx))
        hold_mem(st_of(self), p, &ch, 1);
}

// While rows are open SQLite's bindings stay as they are (its rows may still
// read them; sqlite3_clear_bindings would turn the rows after the current
// one to NULL): the parameters are unset at the next execution.
void xpsqlitestmt_clear_params(xp_dbistmt_t* self)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (param_cnt(st) == 0)
        return;
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    const bool open = sqlite3_stmt_busy(st->stmt) != 0;
    if (!open)
        sqlite3_clear_bindings(st->stmt);
    for (int i = 0; i < param_cnt(st); i++) {
        xp_sqlitestmt_param_t* p = param_at(st, i);
        p->held = Held::Unset;
        p->waiting = open ? 1 : 0;
        p->shown = 1 - p->sent;
        xpmb_clear(&p->bufs[p->shown]);
    }
}

// Leaves the current row: the statement starts again at its next step and
// holds no lock meanwhile.
bool reset_stmt(xp_sqlitestmt_t* st)
{
    forget_row(st);
    if (sqlite3_reset(st->stmt) != SQLITE_OK) {
        SQ_FAIL(st->db, st);
        return false;
    }
    st->cursor_opened = 0;
    return true;
}

// After a failed step: the error is reported first (a reset may replace
// SQLite's message), then the statement is reset whatever it says.
void fail_step(xp_sqlitestmt_t* st)
{
    SQ_FAIL(st->db, st);
    forget_row(st);
    sqlite3_reset(st->stmt);
    st->cursor_opened = 0;
}

// Closes the open rows, then binds what was set while they were open: a
// binding SQLite refuses then is the execution's failure.
void close_cursor_step(xpkit::Stmt* head)
{
    auto* st = reinterpret_cast<xp_sqlitestmt_t*>(head);
    if (st->cursor_opened)
        reset_stmt(st);
    else if (sqlite3_stmt_busy(st->stmt))
        sqlite3_reset(st->stmt);
    bind_waiting(st);
}

int first_unset(xpkit::Stmt* head)
{
    auto* st = reinterpret_cast<xp_sqlitestmt_t*>(head);
    for (int i = 0; i < param_cnt(st); i++)
        if (param_at(st, i)->held == Held::Unset)
            return i;
    return -1;
}

xpkit::Refusal* refusal_of(xpkit::Stmt* s) { return &reinterpret_cast<xp_sqlitestmt_t*>(s)->refusal; }

constexpr xpkit::ExecSteps kExecSteps{true, close_cursor_step, first_unset, refusal_of};

// The rows changed on the connection since it was opened, triggers' too.
long long total_changes(sqlite3* h)
{
#if SQLITE_VERSION_NUMBER >= 3037000
    return sqlite3_total_changes64(h);
#else
    return sqlite3_total_changes(h);
#endif
}

int xpsqlitestmt_execute_update(xp_dbistmt_t* self)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (!xpkit::begin_execute(&st->db->head, kStyle, &st->head, kExecSteps))
        return -1;
    st->shape = nullptr;
    sqlite3* h = st->db->handle;
    const auto before = total_changes(h);
    // A statement that returns rows (INSERT ... RETURNING, some PRAGMAs, a
    // query) runs to its end: its change is complete only then, and an
    // error met on the way is this execution's failure, its change undone.
    int rc;
    while ((rc = sqlite3_step(st->stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
        fail_step(st);
        return -1;
    }
    sqlite3_reset(st->stmt);
    // sqlite3_changes is left as it was by a statement that changes no
    // rows itself (CREATE, DROP, PRAGMA, a query): it would tell another
    // statement's count. The total moves with every row changed, those of
    // triggers too, so a total that stood still means nothing changed; an
    // INSERT, UPDATE or DELETE that changed rows has set sqlite3_changes,
    // which counts its own rows and leaves those of triggers out.
    if (total_changes(h) == before)
        return 0;
    return sqlite3_changes(h);
}

int xpsqlitestmt_execute_query(xp_dbistmt_t* self)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (!xpkit::begin_execute(&st->db->head, kStyle, &st->head, kExecSteps))
        return -1;
    // SQLite may prepare the statement again at its first step, with other
    // columns: their names are looked up anew.
    st->shape = nullptr;
    int rc = sqlite3_step(st->stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_OK) {
        forget_row(st);
        st->cursor_opened = 1;
        return 1;
    }
    if (rc == SQLITE_DONE) {
        sqlite3_reset(st->stmt);
        return 0;
    }
    fail_step(st);
    return -1;
}

int xpsqlitestmt_fetch(xp_dbistmt_t* self)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (!st->cursor_opened) {
        SQ_REPORT(st->db, st, "%s", xpkit::kNoCursor);
        return -1;
    }
    int rc = sqlite3_step(st->stmt);
    if (rc == SQLITE_ROW) {
        forget_row(st);
        return 1;
    }
    if (rc == SQLITE_DONE) {
        reset_stmt(st);
        return 0;
    }
    fail_step(st);
    return -1;
}

int xpsqlitestmt_get_column_cnt(xp_dbistmt_t* self) { return sqlite3_column_count(st_of(self)->stmt); }

const char* xpsqlitestmt_get_column(xp_dbistmt_t* self, int idx)
{
    xp_sqlitestmt_t* st = st_of(self);
    int cnt = sqlite3_column_count(st->stmt);
    if (idx < 0 || idx >= cnt)
        return nullptr;
    // The type is read first: a failed conversion leaves the value NULL.
    const bool is_null = sqlite3_column_type(st->stmt, idx) == SQLITE_NULL;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st->stmt, idx));
    if (text == nullptr) {
        // Null for a value that is not NULL: SQLite ran out of memory
        // making its text, and the caller would take it for NULL.
        if (!is_null)
            SQ_FAIL(st->db, st);
        return nullptr;
    }
    if (*text == '\0' || st->db->charset == nullptr)
        return text;
    if (st->cols == nullptr || st->cols->cnt != cnt) {
        // Made whole or not at all: an array left short is made again at
        // the next read, as one of another shape would be.
        if (st->cols == nullptr) {
            st->cols = static_cast<xp_dataarray_t*>(std::malloc(sizeof(xp_dataarray_t)));
            if (st->cols == nullptr) {
                SQ_REPORT(st->db, st, "%s", xpkit::kNoMemory);
                return nullptr;
            }
            xp_init_dataarray(st->cols, cnt, sizeof(xp_sqlitestmt_column_t), init_column, close_column);
        } else {
            xpda_reset(st->cols);
        }
        for (int i = 0; i < cnt; i++) {
            if (__xpda_try_add(st->cols, nullptr) == nullptr) {
                xpda_reset(st->cols);
                SQ_REPORT(st->db, st, "%s", xpkit::kNoMemory);
                return nullptr;
            }
        }
    }
    auto* col = static_cast<xp_sqlitestmt_column_t*>(st->cols->items) + idx;
    if (!col->converted) {
        size_t len = static_cast<size_t>(sqlite3_column_bytes(st->stmt, idx));
        int rc = __iconv_charset(text, len, &col->buf, "UTF-8", st->db->charset);
        if (rc != 0) {
            report_conversion(st->db, st, rc);
            return nullptr;
        }
        col->str = xpmb_tostr(&col->buf);
        col->converted = 1;
    }
    return col->str;
}

// Whether s holds the cnt names given.
bool same_shape(const Shape* s, const char* const* names, int cnt)
{
    if (s->cnt != cnt)
        return false;
    for (int i = 0; i < cnt; i++)
        if (std::strcmp(s->names[i], names[i]) != 0)
            return false;
    return true;
}

// The kept shape whose names are the statement's current ones, added when
// none is: a statement run again and again with one shape keeps one copy.
// Null (reported) when memory runs out.
const Shape* current_shape(xp_sqlitestmt_t* st)
{
    if (st->shape)
        return st->shape;
    const int cnt = sqlite3_column_count(st->stmt);
    // SQLite's names, looked up once; an array on the stack for the usual
    // few columns.
    const char* few[16];
    const char** names = few;
    if (cnt > static_cast<int>(std::size(few)) &&
        !(names = static_cast<const char**>(std::malloc(sizeof(char*) * static_cast<size_t>(cnt))))) {
        SQ_REPORT(st->db, st, "%s", xpkit::kNoMemory);
        return nullptr;
    }
    size_t bytes = sizeof(Shape) + sizeof(char*) * static_cast<size_t>(cnt);
    bool ok = true;
    for (int i = 0; i < cnt && ok; i++) {
        // Null only when SQLite ran out of memory making the name.
        ok = (names[i] = sqlite3_column_name(st->stmt, i)) != nullptr;
        if (ok)
            bytes += std::strlen(names[i]) + 1;
    }
    Shape* found = nullptr;
    for (Shape* s = st->shapes; ok && s && !found; s = s->next)
        if (same_shape(s, names, cnt))
            found = s;
    if (ok && !found && (found = static_cast<Shape*>(std::malloc(bytes))) != nullptr) {
        found->cnt = cnt;
        found->names = reinterpret_cast<char**>(found + 1);
        char* at = reinterpret_cast<char*>(found->names + cnt);
        for (int i = 0; i < cnt; i++) {
            const size_t n = std::strlen(names[i]) + 1;
            std::memcpy(at, names[i], n);
            found->names[i] = at;
            at += n;
        }
        found->next = st->shapes;
        st->shapes = found;
    }
    if (names != few)
        std::free(names);
    if (!found) {
        SQ_REPORT(st->db, st, "%s", xpkit::kNoMemory);
        return nullptr;
    }
    return st->shape = found;
}

// The name is the statement's own copy: SQLite frees its own when it
// prepares the statement again after a change of the schema.
const char* xpsqlitestmt_get_column_name(xp_dbistmt_t* self, int idx)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (idx < 0 || idx >= sqlite3_column_count(st->stmt))
        return nullptr;
    const Shape* s = current_shape(st);
    return s ? s->names[idx] : nullptr;
}

xp_bool xpsqlitestmt_close_cursor(xp_dbistmt_t* self)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (!st->cursor_opened)
        return xp_true;
    return reset_stmt(st) ? xp_true : xp_false;
}

xp_bool xpsqlitestmt_has_open_cursor(xp_dbistmt_t* self) { return st_of(self)->cursor_opened ? xp_true : xp_false; }

int xpsqlitestmt_get_param_cnt(xp_dbistmt_t* self) { return param_cnt(st_of(self)); }

// ---- By name -----------------------------------------------------------------------------

struct ByName {
    xp_sqlitestmt_t* st;
    const void* ptr;  // text or bytes; null for SQL NULL
    int len;          // -1 for a text still to convert
    int i;
    xp_sqlitestmt_param_t* first;  // holds the converted text once made
    bool failed;
};

// Every parameter of the name gets its own copy of the converted bytes: a
// later setting of one of them rewrites only its own buffer, never one that
// SQLite still reads for another.
void set_str_rec(void* ctx, void* rec)
{
    auto* c = static_cast<ByName*>(ctx);
    auto* p = static_cast<xp_sqlitestmt_param_t*>(rec);
    if (c->failed || xpkit::setter_blocked(&c->st->head))
        return;
    if (c->ptr == nullptr) {
        hold_null(c->st, p);
        return;
    }
    if (c->first == nullptr) {
        // Converted once, into the first parameter of the name.
        if (!hold_converted(c->st, p, static_cast<const char*>(c->ptr))) {
            c->failed = true;
            return;
        }
        c->first = p;
        return;
    }
    const xp_membuf_t* b = &c->first->bufs[c->first->shown];
    hold_mem(c->st, p, xpmb_data(b), static_cast<int>(xpmb_size(b)));
}

void set_mem_rec(void* ctx, void* rec)
{
    auto* c = static_cast<ByName*>(ctx);
    if (!xpkit::setter_blocked(&c->st->head))
        hold_mem(c->st, static_cast<xp_sqlitestmt_param_t*>(rec), c->ptr, c->len);
}

void set_int_rec(void* ctx, void* rec)
{
    auto* c = static_cast<ByName*>(ctx);
    if (!xpkit::setter_blocked(&c->st->head))
        hold_int(c->st, static_cast<xp_sqlitestmt_param_t*>(rec), c->i);
}

void by_name(xp_dbistmt_t* self, const char* name, xpkit::RecordFn fn, ByName ctx)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (xpkit::setter_blocked(&st->head))
        return;
    ctx.st = st;
    xpkit::for_each_named(&st->db->head, kStyle, &st->head, st->paramtab, name, fn, &ctx);
}

void xpsqlitestmt_set_param_byname(xp_dbistmt_t* self, const char* name, const char* str)
{
    by_name(self, name, set_str_rec, ByName{nullptr, str, -1, 0, nullptr, false});
}

void xpsqlitestmt_set_param_mem_byname(xp_dbistmt_t* self, const char* name, const void* ptr, int len)
{
    by_name(self, name, set_mem_rec, ByName{nullptr, ptr, len, 0, nullptr, false});
}

void xpsqlitestmt_set_param_int_byname(xp_dbistmt_t* self, const char* name, int i)
{
    by_name(self, name, set_int_rec, ByName{nullptr, nullptr, 0, i, nullptr, false});
}

void xpsqlitestmt_set_param_char_byname(xp_dbistmt_t* self, const char* name, char ch)
{
    by_name(self, name, set_mem_rec, ByName{nullptr, &ch, 1, 0, nullptr, false});
}

// No OUT parameters in SQLite.
void xpsqlitestmt_register_out_param(xp_dbistmt_t*, int, int) {}

void nothing(void*, void*) {}

void xpsqlitestmt_register_out_param_byname(xp_dbistmt_t* self, const char* name, int)
{
    xp_sqlitestmt_t* st = st_of(self);
    xpkit::for_each_named(&st->db->head, kStyle, &st->head, st->paramtab, name, nothing, nullptr);
}

const char* xpsqlitestmt_get_param_name(xp_dbistmt_t* self, int idx)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (!xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, param_cnt(st)))
        return nullptr;
    return param_at(st, idx)->name;
}

const char* xpsqlitestmt_get_param(xp_dbistmt_t* self, int idx)
{
    xp_sqlitestmt_t* st = st_of(self);
    if (!xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, param_cnt(st)))
        return nullptr;
    xp_sqlitestmt_param_t* p = param_at(st, idx);
    switch (p->held) {
    case Held::Unset:
    case Held::Null:
        return nullptr;
    case Held::Int:
        std::snprintf(p->itext, sizeof p->itext, "%d", p->ival);
        return p->itext;
    case Held::Text:
        break;
    }
    return xpmb_tostr(&p->bufs[p->shown]);
}

const xp_dbi_methods_t _xpdbi_sqlite_conn_methods = {
    xp_destroy_sqlite, xpsqlite_set_attr, xpsqlite_get_attr,    xpsqlite_connect, xpsqlite_commit,
    xpsqlite_rollback, xp_create_sqlitestmt, nullptr, nullptr,
};

const xp_dbistmt_methods_t _xpdbi_sqlite_stmt_methods = {
    xpsqlitestmt_destroy,
    xpsqlitestmt_set_attr,
    xpsqlitestmt_get_attr,
    xpsqlitestmt_set_param,
    xpsqlitestmt_set_param_mem,
    xpsqlitestmt_set_param_int,
    xpsqlitestmt_set_param_char,
    xpsqlitestmt_clear_params,
    xpsqlitestmt_execute_update,
    xpsqlitestmt_execute_query,
    xpsqlitestmt_fetch,
    xpsqlitestmt_get_column_cnt,
    xpsqlitestmt_get_column,
    xpsqlitestmt_get_column_name,
    xpsqlitestmt_close_cursor,
    xpsqlitestmt_has_open_cursor,
    xpsqlitestmt_get_param_cnt,
    xpsqlitestmt_set_param_byname,
    xpsqlitestmt_set_param_mem_byname,
    xpsqlitestmt_set_param_int_byname,
    xpsqlitestmt_set_param_char_byname,
    xpsqlitestmt_register_out_param,
    xpsqlitestmt_register_out_param_byname,
    xpsqlitestmt_get_param_name,
    xpsqlitestmt_get_param,
};

// ---- Prepare ----------------------------------------------------------------------------

struct ParamScan {
    const char* sql;
    xp_dataarray_t* params;
    bool failed;  // a name or a record could not be had
};

void add_param(void* ctx, const xpkit::Marker& m)
{
    auto* c = static_cast<ParamScan*>(ctx);
    if (!m.param || c->failed)
        return;
    char* name = strndup(c->sql + m.name, static_cast<size_t>(m.namelen));
    auto* p = name ? static_cast<xp_sqlitestmt_param_t*>(__xpda_try_add(c->params, nullptr)) : nullptr;
    if (!p) {
        std::free(name);
        c->failed = true;
        return;
    }
    p->held = Held::Unset;
    p->ival = 0;
    p->waiting = 0;
    p->idx = c->params->cnt - 1;
    p->name = name;
    p->sent = 0;
    p->shown = 0;
    xp_init_membuf(&p->bufs[0], kBufChunk);
    xp_init_membuf(&p->bufs[1], kBufChunk);
}

// Where the rest of a text behind its first statement holds more than
// white space, comments and empty statements (';'): the offset of the first
// such byte, or -1.
int more_statements(const char* s, int len)
{
    int i = 0;
    while (i < len) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ';') {
            i++;
        } else if (c == '-' && i + 1 < len && s[i + 1] == '-') {
            while (i < len && s[i] != '\n')
                i++;
        } else if (c == '/' && i + 1 < len && s[i + 1] == '*') {
            // SQLite takes an unclosed comment to run to the end.
            i += 2;
            while (i < len && !(s[i] == '*' && i + 1 < len && s[i + 1] == '/'))
                i++;
            i = i < len ? i + 2 : len;
        } else {
            return i;
        }
    }
    return -1;
}

xp_dbistmt_t* xp_create_sqlitestmt(xp_dbi_t* self, const char* sql, int len, const char* name)
{
    xp_sqlite_t* db = db_of(self);
    if (!require_handle(db))
        return nullptr;
    if (len < 0)
        len = static_cast<int>(std::strlen(sql));
    // prepare can say it failed: running out of memory for the statement's
    // own parts is reported rather than fatal.
    auto no_memory = [db]() -> xp_dbistmt_t* {
        SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), "%s", xpkit::kNoMemory);
        db->head.last_errcode = SQLITE_NOMEM;
        return nullptr;
    };
    int textlen = 0;
    char* text = xpkit::rewrite_placeholders(sql, len, xpkit::kScanSqlite, true, &textlen);
    if (!text)
        return no_memory();
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db->handle, text, textlen, &handle, &tail);
    if (rc != SQLITE_OK) {
        std::free(text);
        SQ_FAIL(db, static_cast<xp_sqlitestmt_t*>(nullptr));
        return nullptr;
    }
    // The driver's refusals of a compiled text. Only the empty text counts a
    // fault, as it always has (SQLite's answer, reported as an error); what
    // the driver finds by itself in a text SQLite took is no fault.
    auto refused = [&](bool fault) -> xp_dbistmt_t* {
        std::free(text);
        sqlite3_finalize(handle);
        if (fault)
            xpkit::count_fault(&db->head);
        return nullptr;
    };
    // An empty text (blanks, ';' or only a comment) compiles to no
    // statement, and SQLite reports that as success.
    if (handle == nullptr) {
        SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), "%s", kNoStatement);
        return refused(true);
    }
    // SQLite compiles the first statement only; a second one would be
    // dropped without a word while the execution reports success.
    const int restlen = static_cast<int>(text + textlen - tail);
    const int more = more_statements(tail, restlen);
    if (more >= 0) {
        SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), kSeveral, std::min(restlen - more, 40), tail + more);
        return refused(false);
    }
    // Every parameter SQLite counts must be one of the driver's nameless
    // '?': one it numbered or named itself (?NNN, :name, @name, $name) the
    // driver could never bind.
    const int found = xpkit::scan_params(sql, len, xpkit::kScanSqlite, nullptr, nullptr);
    const int counted = sqlite3_bind_parameter_count(handle);
    if (counted != found) {
        SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), kCountDiffers, counted, found);
        return refused(false);
    }
    for (int i = 1; i <= counted; i++) {
        if (const char* own = sqlite3_bind_parameter_name(handle, i)) {
            SQ_REPORT(db, static_cast<xp_sqlitestmt_t*>(nullptr), kForeignParam, own);
            return refused(false);
        }
    }
    std::free(text);

    auto* st = static_cast<xp_sqlitestmt_t*>(std::calloc(1, sizeof(xp_sqlitestmt_t)));
    if (!st) {
        sqlite3_finalize(handle);
        return no_memory();
    }
    st->db = db;
    st->stmt = handle;
    xp_init_dataarray(&st->params, 10, sizeof(xp_sqlitestmt_param_t), nullptr, close_param);
    ParamScan scan{sql, &st->params, false};
    xpkit::scan_params(sql, len, xpkit::kScanSqlite, add_param, &scan);
    // Not attached yet: nothing but its own parts to release.
    auto discard = [&]() -> xp_dbistmt_t* {
        if (st->paramtab)
            xp_destroy_hashtable(st->paramtab);
        xp_close_dataarray(&st->params);
        sqlite3_finalize(handle);
        std::free(st);
        return no_memory();
    };
    if (scan.failed)
        return discard();
    // Built after every record exists: the table points into the array.
    if (db->named_bind) {
        if (!(st->paramtab = xpkit::try_create_named_table()))
            return discard();
        for (int i = 0; i < param_cnt(st); i++)
            if (!xpkit::try_named_add(st->paramtab, param_at(st, i)->name, param_at(st, i)))
                return discard();
    }
    st->stmt_type = xpkit::stmt_kind(sql, len, xpkit::kKindSqlite);
    if (!xpkit::try_attach_stmt(&db->head, &st->head, &_xpdbi_sqlite_stmt_methods, name, "SQLiteSTMT_%d"))
        return discard();
    st->head.is_select = st->stmt_type == XP_DBISTMT_TYPE_SELECT ? xp_true : xp_false;
    return xpkit::pub(&st->head);
}

}  // namespace

extern "C" {

XP_API xp_dbi_t* xp_create_sqlite(void);
XP_API void xpsqlite_set_logging(xp_bool flag);

xp_dbi_t* xp_create_sqlite(void)
{
    auto* db = static_cast<xp_sqlite_t*>(std::malloc(sizeof(xp_sqlite_t)));
    if (!db)
        return nullptr;
    if (!xpkit::try_init_conn(&db->head, &_xpdbi_sqlite_conn_methods, xp_destroy_sqlitestmt)) {
        std::free(db);
        return nullptr;
    }
    db->autocommit = 1;
    db->handle = nullptr;
    db->named_bind = 1;
    db->charset = nullptr;
    return xpkit::pub(&db->head);
}

void xpsqlite_set_logging(xp_bool flag) { xpkit::_g_logging = flag; }

}  // extern "C"
