// The ODBC driver: the driver contract over an ODBC 3 driver manager
// (unixODBC, or the system's ODBC32 in the Windows DLL), reaching any data
// source by name. Statements are prepared once with '?' in place of the
// :name markers; parameters are bound by kind and rebound only when a kind
// or buffer changes; result columns are bound as text, and a value that does
// not fit its bound buffer is read whole with SQLGetData, so no value is
// ever cut.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "base/util.h"
#include "dbi/kit.hpp"

namespace {

// ---- Objects --------------------------------------------------------------------

enum : int {
    XP_ODBCSP_NOT_SET = 1,
    XP_ODBCSP_DYNAMIC_BUF = 2,
    XP_ODBCSP_CHAR = 3,
    XP_ODBCSP_INTEGER = 4,
    XP_ODBCSP_OUT_PARAM = 0x4000,
};

int kind_of(int state) { return state & 0xFF; }

struct xp_odbcstmt_t;

struct xp_odbc_t {
    xpkit::Conn head;
    int autocommit;  // the value last set; non-zero is on
    SQLHENV env;
    SQLHDBC conn;
    xp_bool named_bind;
    // Read by _break on another thread while the owner executes.
    std::atomic<xp_odbcstmt_t*> stmt_in_exec;
    // A login timeout given before connect, applied when connecting.
    SQLUINTEGER login_timeout;
    bool login_timeout_set;
    // The data source reports a MySQL or MariaDB server (SQL_DBMS_NAME),
    // whose SQL uses '@name' (user variables) and '$' in names as ordinary
    // text; any other engine may read them as parameters, as SQLite does.
    bool mysql_family;
};

struct xp_odbcstmt_param_t {
    int state;
    xp_bool binded;
    char* buf;    // bufsz + 1 bytes
    int bufsz;
    union {
        SQLINTEGER i;
        char ch;
    } u;
    SQLLEN ind;   // the driver manager reads it for an input parameter
    char* name;
    // An OUT parameter is bound to an exchange area of its own: each
    // execution copies the value into it, and the data source writes the
    // returned value there with the end of the results, which may come long
    // after the execution (a query's rows are read first). The setters never
    // touch it, so none of them can free or overwrite memory the data source
    // still holds; only an execution replaces it, once the earlier results
    // have ended.
    char* xbuf;
    SQLLEN xbufsz;
    // The area's length or SQL_NULL_DATA, and what was sent in it: a value
    // without a NUL byte goes as SQL_NTS, which no returned length can be,
    // so a change shows that the data source wrote the values.
    SQLLEN xlen;
    SQLLEN xsent;
    // The registration's size for a text: the returned value is cut to it,
    // whatever length the value set to be sent has.
    int outlen;
    // Set while the data source held the exchange area: the value set then
    // is the one the next execution sends, and the returned one does not
    // replace it.
    bool set_while_held;
    // The execution brought a value for the parameter into the exchange
    // area (xlen says NULL, or the length).
    bool came;
    // In a CALL: the argument the marker is the whole of, or -1; and, once
    // the data source has described the procedure, the column of the result
    // that carries the OUT values where that argument is an OUT or INOUT
    // parameter (-1 otherwise), with the parameter's name.
    int argpos;
    int outcol;
    char* outname;
};

struct xp_odbcstmt_column_t {
    xp_bool binded;
    char* buf;
    SQLLEN bufsz;
    SQLLEN len;   // written by the fetch, or by our own SQLGetData
    // What the data source described at the last execution.
    SQLSMALLINT type;
    SQLULEN size;
    size_t nameat;  // where its name begins in the statement's scratch
};

// The column names of one shape of result the statement has had. A name
// handed out stays readable as long as the statement, so every shape one
// was handed out of is kept until it is destroyed; an execution whose result
// has a shape seen before takes that one again, so the statement keeps one
// copy per shape.
struct xp_odbcstmt_shape_t {
    xp_odbcstmt_shape_t* next;
    int ncols;
    bool handed;   // a name of it went to the application
    char** names;  // ncols pointers, then the texts, in the same block
};

// Whose values the OUT parameters hold. The data source writes them into
// the bound buffers, which are also what the next execution sends, and
// only once an execution's results have ended; until then, and when it
// failed, the buffers hold what was sent: an earlier execution's values.
enum : unsigned char {
    kOutsOwn = 0,  // the last execution's, or none ran: the values set
    kOutsComing,   // its rows are open; the values come with their end
    kOutsNone,     // it failed, however early, or is still on its way
};

struct xp_odbcstmt_t {
    xpkit::Stmt head;
    xpkit::Refusal refusal;
    SQLHSTMT stmt;
    xp_odbc_t* db;
    xp_bool cursor_opened;
    unsigned char outs;
    // Reading through the results of the previous execution, before this
    // one, met an error: the execution reports it instead of running.
    bool discard_failed;
    xp_dbistmt_type_t stmt_type;
    // The columns of the current result: records for ncols of the colcap
    // held (bound buffers of a wider shape are kept for the next one), the
    // names in shape, null until the first query has been described.
    xp_odbcstmt_column_t* cols;
    int colcap;
    int ncols;
    xp_odbcstmt_shape_t* shape;
    xp_odbcstmt_shape_t* shapes;
    // The names described at the last execution, one after the other.
    char* scratch;
    size_t scratchsz;
    xp_hashtable_t* paramtab;
    // A CALL on a source that hands the OUT values back as a result of their
    // own (MySQL's and MariaDB's): the procedure as the text names it, and,
    // once described (at the first execution), its catalog and the number of
    // OUT values that result carries.
    char* callname;
    char* callschema;
    char* proccat;
    bool described;
    int nouts;
    // The execution's OUT-values result has been read, and was the last
    // result with columns so far.
    bool outs_read;
    bool outs_last;
    int paramcnt;
    xp_odbcstmt_param_t* params;  // held behind the object, in the same block
};

constexpr xpkit::ErrorStyle kStyle{"|ODBC|", 768, true};
// Written as the prepare mapping writes its texts, with the SQL behind.
const char kNoStatement[] = "No statement in the text - %*s";
const char kCountDiffers[] = "The data source counts %d parameters in the text, the driver found %d - %*s";
const char kUnboundPlace[] = "The text holds a parameter the driver cannot bind (%.*s) - %*s";
const char kHiddenColon[] = "The data source may read a ':' of the text as quoted text or a comment - %*s";
const char kHiddenPlace[] =
    "The data source may read the marker of parameter (idx=%d) as quoted text or a comment - %*s";

xp_odbc_t* db_of(xp_dbi_t* self) { return reinterpret_cast<xp_odbc_t*>(self); }
xp_odbcstmt_t* st_of(xp_dbistmt_t* self) { return reinterpret_cast<xp_odbcstmt_t*>(self); }

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// ---- Error mappings ----------------------------------------------------------------

const char* code_text(SQLRETURN rc)
{
    switch (rc) {
    case SQL_ERROR: return "SQL_ERROR";
    case SQL_INVALID_HANDLE: return "SQL_INVALID_HANDLE";
    case SQL_STILL_EXECUTING: return "SQL_STILL_EXECUTING";
    case SQL_NEED_DATA: return "SQL_NEED_DATA";
    case SQL_NO_DATA: return "SQL_NO_DATA";
    default: return "Unknown ODBC error";
    }
}

// The first diagnostic record of a failed call, when there is one.
struct Diag {
    SQLCHAR state[6];
    SQLCHAR msg[512];
    SQLINTEGER native;
};

bool read_diag(SQLRETURN rc, SQLSMALLINT htype, SQLHANDLE h, Diag* d)
{
    if (rc != SQL_ERROR || h == SQL_NULL_HANDLE)
        return false;
    d->state[0] = d->msg[0] = 0;
    d->native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN r = SQLGetDiagRec(htype, h, 1, d->state, &d->native, d->msg,
                                static_cast<SQLSMALLINT>(sizeof d->msg), &len);
    return ok(r);
}

// Connection and statement mappings: the same texts, on the connection
// (no fault) or through the statement writer (a fault).
bool check_error(xp_odbc_t* db, xp_odbcstmt_t* st, SQLRETURN rc, SQLSMALLINT htype, SQLHANDLE h,
                 const char* file, int line)
{
    if (ok(rc))
        return true;
    const xpkit::Stmt* head = st ? &st->head : nullptr;
    Diag d;
    if (read_diag(rc, htype, h, &d)) {
        xpkit::report(&db->head, kStyle, file, line, head, "<%5s> %s", reinterpret_cast<char*>(d.state),
                      reinterpret_cast<char*>(d.msg));
        db->head.last_errcode = static_cast<int>(d.native);
    } else {
        xpkit::report(&db->head, kStyle, file, line, head, "%s", code_text(rc));
    }
    if (st)
        xpkit::count_fault(&db->head);
    return false;
}

#define check_connerror(db, rc, htype, h) check_error((db), nullptr, (rc), (htype), (h), __FILE__, __LINE__)
#define check_stmterror(st, rc) \
    check_error((st)->db, (st), (rc), SQL_HANDLE_STMT, (st)->stmt, __FILE__, __LINE__)

void blank_line_feeds(char* s)
{
    for (; *s; s++)
        if (*s == '\n')
            *s = ' ';
}

// The prepare mapping: on the connection, every text followed by the SQL
// given to the data source (line feeds as blanks), and a fault.
bool check_stmterror2(xp_odbc_t* db, SQLRETURN rc, SQLHSTMT h, char* sql, const char* file, int line)
{
    if (ok(rc))
        return true;
    blank_line_feeds(sql);
    int n = static_cast<int>(std::strlen(sql));
    Diag d;
    if (read_diag(rc, SQL_HANDLE_STMT, h, &d)) {
        blank_line_feeds(reinterpret_cast<char*>(d.msg));
        xpkit::report(&db->head, kStyle, file, line, nullptr, "<%s> %s - %*s", reinterpret_cast<char*>(d.state),
                      reinterpret_cast<char*>(d.msg), n, sql);
        db->head.last_errcode = static_cast<int>(d.native);
    } else if (rc == SQL_INVALID_HANDLE) {
        // The closing brace is part of the text as the driver has always
        // written it; log scanners match on it.
        xpkit::report(&db->head, kStyle, file, line, nullptr, "SQL_INVALID_HANDLE - %*s}", n, sql);
    } else {
        xpkit::report(&db->head, kStyle, file, line, nullptr, "%s - %*s", code_text(rc), n, sql);
    }
    xpkit::count_fault(&db->head);
    return false;
}

// ---- Connection ------------------------------------------------------------------

void xp_destroy_odbcstmt(void* self);

void free_handles(xp_odbc_t* db)
{
    if (db->conn != SQL_NULL_HDBC)
        SQLFreeHandle(SQL_HANDLE_DBC, db->conn);
    if (db->env != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, db->env);
    db->conn = SQL_NULL_HDBC;
    db->env = SQL_NULL_HENV;
}

void xp_destroy_odbc(xp_dbi_t* self)
{
    xp_odbc_t* db = db_of(self);
    xpkit::close_stmts(&db->head);
    if (db->env != SQL_NULL_HENV) {
        // A source may refuse to disconnect inside a transaction (SQLite
        // answers 25000), which would leak both handles and keep its file
        // locked: end the transaction first.
        if (!db->autocommit)
            SQLEndTran(SQL_HANDLE_DBC, db->conn, SQL_ROLLBACK);
        SQLDisconnect(db->conn);
        free_handles(db);
    }
    xpkit::release_custom(&db->head);
    xpkit::free_errbuf(&db->head);
    std::free(db);
}

SQLPOINTER int_ptr(uintptr_t v) { return reinterpret_cast<SQLPOINTER>(v); }

xp_bool xpodbc_set_attr(xp_dbi_t* self, xp_dbattr_t attr, void* value)
{
    xp_odbc_t* db = db_of(self);
    int v = static_cast<int>(reinterpret_cast<intptr_t>(value));
    switch (attr) {
    case XP_DBATTR_LOGIN_TIMEOUT:
        // Before connect there is no handle yet: kept and applied at connect.
        db->login_timeout = static_cast<SQLUINTEGER>(v);
        db->login_timeout_set = true;
        if (db->conn == SQL_NULL_HDBC)
            return xp_true;
        return check_connerror(db,
                               SQLSetConnectAttr(db->conn, SQL_ATTR_LOGIN_TIMEOUT,
                                                 int_ptr(static_cast<SQLUINTEGER>(v)), SQL_IS_UINTEGER),
                               SQL_HANDLE_DBC, db->conn)
                   ? xp_true
                   : xp_false;
    case XP_DBATTR_AUTOCOMMIT:
        if (v == db->autocommit)
            return xp_true;
        if (db->conn != SQL_NULL_HDBC &&
            !check_connerror(db,
                             SQLSetConnectAttr(db->conn, SQL_ATTR_AUTOCOMMIT,
                                               int_ptr(v ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
                             SQL_HANDLE_DBC, db->conn))
            return xp_false;
        db->autocommit = v;
        return xp_true;
    case XP_DBATTR_NAMED_BIND:
        db->named_bind = v ? xp_true : xp_false;
        return xp_true;
    default:
        return xpkit::refuse_conn_attr(&db->head, kStyle, attr) ? xp_true : xp_false;
    }
}

xp_bool xpodbc_get_attr(xp_dbi_t* self, xp_dbattr_t attr, void** value)
{
    xp_odbc_t* db = db_of(self);
    int* out = reinterpret_cast<int*>(value);
    switch (attr) {
    case XP_DBATTR_LOGIN_TIMEOUT: {
        if (db->conn == SQL_NULL_HDBC) {
            *out = static_cast<int>(db->login_timeout);
            return xp_true;
        }
        // Zeroed at the full word size: some drivers write an SQLULEN.
        SQLULEN t = 0;
        if (!check_connerror(db, SQLGetConnectAttr(db->conn, SQL_ATTR_LOGIN_TIMEOUT, &t, SQL_IS_UINTEGER, nullptr),
                             SQL_HANDLE_DBC, db->conn))
            return xp_false;
        *out = static_cast<int>(t);
        return xp_true;
    }
    case XP_DBATTR_AUTOCOMMIT:
        *out = db->autocommit;
        return xp_true;
    case XP_DBATTR_NAMED_BIND:
        *out = db->named_bind;
        return xp_true;
    default:
        return xpkit::refuse_conn_attr(&db->head, kStyle, attr) ? xp_true : xp_false;
    }
}

xp_bool xpodbc_connect(xp_dbi_t* self, const char* dsn, const char* id, const char* auth)
{
    xp_odbc_t* db = db_of(self);
    if (db->env != SQL_NULL_HENV) {
        XPKIT_REPORT(&db->head, kStyle, nullptr, "%s", xpkit::kAlreadyConnected);
        return xp_false;
    }
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &db->env);
    if (!ok(rc)) {
        db->env = SQL_NULL_HENV;
        check_connerror(db, rc, SQL_HANDLE_ENV, SQL_NULL_HANDLE);
        return xp_false;
    }
    bool connected = false;
    rc = SQLSetEnvAttr(db->env, SQL_ATTR_ODBC_VERSION, int_ptr(SQL_OV_ODBC3), 0);
    if (!check_connerror(db, rc, SQL_HANDLE_ENV, db->env))
        goto fail;
    rc = SQLAllocHandle(SQL_HANDLE_DBC, db->env, &db->conn);
    if (!check_connerror(db, rc, SQL_HANDLE_ENV, db->env)) {
        db->conn = SQL_NULL_HDBC;
        goto fail;
    }
    // Settings made before connect: the timeout must be on the handle
    // before the login it limits.
    if (db->login_timeout_set &&
        !check_connerror(db,
                         SQLSetConnectAttr(db->conn, SQL_ATTR_LOGIN_TIMEOUT, int_ptr(db->login_timeout),
                                           SQL_IS_UINTEGER),
                         SQL_HANDLE_DBC, db->conn))
        goto fail;
    rc = SQLConnect(db->conn, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn ? dsn : "")), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(id ? id : "")), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(auth ? auth : "")), SQL_NTS);
    if (!check_connerror(db, rc, SQL_HANDLE_DBC, db->conn))
        goto fail;
    connected = true;
    if (!db->autocommit &&
        !check_connerror(db, SQLSetConnectAttr(db->conn, SQL_ATTR_AUTOCOMMIT, int_ptr(SQL_AUTOCOMMIT_OFF), 0),
                         SQL_HANDLE_DBC, db->conn))
        goto fail;
    {
        SQLULEN value = 0;
        rc = SQLGetConnectAttr(db->conn, SQL_ATTR_AUTOCOMMIT, &value, SQL_IS_INTEGER, nullptr);
        if (!check_connerror(db, rc, SQL_HANDLE_DBC, db->conn))
            goto fail;
        db->autocommit = value == SQL_AUTOCOMMIT_ON ? 1 : 0;
    }
    {
        // A source that does not say is taken as any other engine.
        SQLCHAR name[64] = "";
        SQLSMALLINT len = 0;
        db->mysql_family = ok(SQLGetInfo(db->conn, SQL_DBMS_NAME, name, sizeof name, &len)) &&
                           (xp_case_starts_with(reinterpret_cast<char*>(name), "MySQL", nullptr) ||
                            xp_case_starts_with(reinterpret_cast<char*>(name), "MariaDB", nullptr));
    }
    return xp_true;
fail:
    if (connected)
        SQLDisconnect(db->conn);
    free_handles(db);
    return xp_false;
}

// Also with autocommit on: the application may have begun a transaction in
// SQL (BEGIN, START TRANSACTION), which only the database knows of. With
// none open the driver manager and the data sources take this as a no-op.
xp_bool end_tran(xp_odbc_t* db, SQLSMALLINT how)
{
    if (db->conn == SQL_NULL_HDBC)
        return xp_true;
    return check_connerror(db, SQLEndTran(SQL_HANDLE_DBC, db->conn, how), SQL_HANDLE_DBC, db->conn) ? xp_true
                                                                                                     : xp_false;
}

xp_bool xpodbc_commit(xp_dbi_t* self) { return end_tran(db_of(self), SQL_COMMIT); }
xp_bool xpodbc_rollback(xp_dbi_t* self) { return end_tran(db_of(self), SQL_ROLLBACK); }

xp_bool xpodbc_break(xp_dbi_t* self)
{
    xp_odbcstmt_t* st = db_of(self)->stmt_in_exec.load(std::memory_order_acquire);
    if (!st)
        return xp_true;
    return check_stmterror(st, SQLCancel(st->stmt)) ? xp_true : xp_false;
}

// ---- Parameters ------------------------------------------------------------------

bool param_ok(xp_odbcstmt_t* st, int idx)
{
    return xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, st->paramcnt);
}

// A new kind, keeping the OUT flag; a change means binding again.
void set_kind(xp_odbcstmt_param_t* p, int kind)
{
    if (kind_of(p->state) != kind)
        p->binded = xp_false;
    p->state = (p->state & XP_ODBCSP_OUT_PARAM) | kind;
}

// A text area of at least len bytes; a new buffer means binding again.
// The bytes held stay when it grows (a registration keeps an INOUT value
// set before it). False, with the old buffer kept, when there is no memory
// for it. Only an input parameter's buffer is ever bound, and the data
// source reads that one at the execution alone, so it may move between.
bool try_param_buf(xp_odbcstmt_param_t* p, int len)
{
    if (p->buf && p->bufsz >= len)
        return true;
    auto* buf = static_cast<char*>(std::realloc(p->buf, static_cast<size_t>(len) + 1));
    if (!buf)
        return false;
    p->buf = buf;
    p->bufsz = len;
    p->binded = xp_false;
    return true;
}

// The setters return nothing that could tell the caller: they abort.
void prepare_param_buf(xp_odbcstmt_param_t* p, int len)
{
    if (!try_param_buf(p, len))
        XP_OUT_OF_MEMORY();
}

// Running out of memory in a call that can say so is reported, and counts
// no fault: the data source refused nothing.
bool stmt_no_memory(xp_odbcstmt_t* st)
{
    XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", xpkit::kNoMemory);
    return false;
}

// A value is set while the data source holds the OUT exchange areas (a
// query's rows are open): the value returned with the end of the rows does
// not replace it.
void touch(xp_odbcstmt_t* st, xp_odbcstmt_param_t* p)
{
    if (st->outs == kOutsComing)
        p->set_while_held = true;
}

// The integer a text gives, as strtol reads it, kept within an int.
SQLINTEGER int_of_text(const char* s)
{
    long v = std::strtol(s, nullptr, 10);
    return static_cast<SQLINTEGER>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
}

// A value for an OUT parameter, given as text (null for NULL), is input
// only: it is turned into the kind registered, as a value set before the
// registration is, and never changes the registration, so the value
// returned keeps the kind and size registered.
void out_set(xp_odbcstmt_param_t* p, const char* text, int len)
{
    if (!text) {
        p->ind = SQL_NULL_DATA;
        return;
    }
    switch (kind_of(p->state)) {
    case XP_ODBCSP_INTEGER:
        // The text may end without a NUL: read from a terminated copy.
        prepare_param_buf(p, len);
        std::memmove(p->buf, text, static_cast<size_t>(len));
        p->buf[len] = '\0';
        p->u.i = int_of_text(p->buf);
        p->ind = sizeof(SQLINTEGER);
        break;
    case XP_ODBCSP_CHAR:
        // An empty text has no character to give.
        if (len == 0) {
            p->ind = SQL_NULL_DATA;
            break;
        }
        p->u.ch = text[0];
        p->ind = 1;
        break;
    default:
        prepare_param_buf(p, std::max(len, p->outlen));
        std::memmove(p->buf, text, static_cast<size_t>(len));
        p->buf[len] = '\0';
        p->ind = len;
        break;
    }
}

void param_set_mem(xp_odbcstmt_t* st, xp_odbcstmt_param_t* p, const void* ptr, int len)
{
    touch(st, p);
    if (p->state & XP_ODBCSP_OUT_PARAM) {
        out_set(p, static_cast<const char*>(ptr), len);
        return;
    }
    if (!ptr) {
        p->ind = SQL_NULL_DATA;
        if (kind_of(p->state) == XP_ODBCSP_NOT_SET)
            set_kind(p, XP_ODBCSP_DYNAMIC_BUF);
        return;
    }
    prepare_param_buf(p, len);
    std::memcpy(p->buf, ptr, static_cast<size_t>(len));
    p->buf[len] = '\0';
    p->ind = len;
    set_kind(p, XP_ODBCSP_DYNAMIC_BUF);
}

void param_set_int(xp_odbcstmt_t* st, xp_odbcstmt_param_t* p, int i)
{
    touch(st, p);
    if (p->state & XP_ODBCSP_OUT_PARAM) {
        char text[16];
        out_set(p, text, std::snprintf(text, sizeof text, "%d", i));
        return;
    }
    set_kind(p, XP_ODBCSP_INTEGER);
    p->u.i = i;
    p->ind = sizeof(SQLINTEGER);
}

void param_set_char(xp_odbcstmt_t* st, xp_odbcstmt_param_t* p, char ch)
{
    touch(st, p);
    if (p->state & XP_ODBCSP_OUT_PARAM) {
        out_set(p, &ch, 1);
        return;
    }
    set_kind(p, XP_ODBCSP_CHAR);
    p->u.ch = ch;
    p->ind = 1;
}

// A value held before the registration is an INOUT parameter's: it stays to
// be sent, turned into the kind registered (through its text). Without one
// the parameter sends NULL, and hands out nothing until an execution brings
// a value. A registration again replaces the last one. Made while a query's
// rows are open it sets no value: the one returned with their end is still
// taken, in the kind now registered (the exchange area always holds text).
void param_register_out(xp_odbcstmt_param_t* p, int len)
{
    int kind = len == -1 ? XP_ODBCSP_INTEGER : len == -2 ? XP_ODBCSP_CHAR : XP_ODBCSP_DYNAMIC_BUF;
    const int had = kind_of(p->state);
    const bool held = had != XP_ODBCSP_NOT_SET && p->ind != SQL_NULL_DATA;
    // The held value as text; a text stays in the buffer, which out_set
    // then neither moves nor shortens.
    char own[16];
    const char* text = held ? p->buf : nullptr;
    int textlen = held && had == XP_ODBCSP_DYNAMIC_BUF ? static_cast<int>(p->ind) : 0;
    if (held && had == XP_ODBCSP_INTEGER) {
        textlen = std::snprintf(own, sizeof own, "%d", static_cast<int>(p->u.i));
        text = own;
    } else if (held && had == XP_ODBCSP_CHAR) {
        own[0] = p->u.ch;
        textlen = 1;
        text = own;
    }
    if (!(p->state & XP_ODBCSP_OUT_PARAM))
        p->binded = xp_false;  // the direction changes
    set_kind(p, kind);
    p->state |= XP_ODBCSP_OUT_PARAM;
    p->outlen = kind == XP_ODBCSP_DYNAMIC_BUF && len > 0 ? len : 0;
    if (kind == XP_ODBCSP_DYNAMIC_BUF) {
        prepare_param_buf(p, std::max(p->outlen, textlen));
        if (held && had == XP_ODBCSP_DYNAMIC_BUF)
            text = p->buf;  // it may have moved as it grew
    }
    out_set(p, text, textlen);
}

void xpodbcstmt_set_param_mem(xp_dbistmt_t* self, int idx, const void* ptr, int len)
{
    xp_odbcstmt_t* st = st_of(self);
    if (xpkit::setter_blocked(&st->head) || !param_ok(st, idx) ||
        !xpkit::check_param_length(&st->db->head, kStyle, &st->head, &st->refusal, idx, ptr, len))
        return;
    param_set_mem(st, &st->params[idx], ptr, len);
}

void xpodbcstmt_set_param(xp_dbistmt_t* self, int idx, const char* str)
{
    xpodbcstmt_set_param_mem(self, idx, str, str ? static_cast<int>(std::strlen(str)) : 0);
}

void xpodbcstmt_set_param_int(xp_dbistmt_t* self, int idx, int i)
{
    xp_odbcstmt_t* st = st_of(self);
    if (xpkit::setter_blocked(&st->head) || !param_ok(st, idx))
        return;
    param_set_int(st, &st->params[idx], i);
}

void xpodbcstmt_set_param_char(xp_dbistmt_t* self, int idx, char ch)
{
    xp_odbcstmt_t* st = st_of(self);
    if (xpkit::setter_blocked(&st->head) || !param_ok(st, idx))
        return;
    param_set_char(st, &st->params[idx], ch);
}

// Applied also while a refused setting is pending: it sets no value, and
// the registration is what the application will read back.
void xpodbcstmt_register_out_param(xp_dbistmt_t* self, int idx, int len)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!param_ok(st, idx))
        return;
    param_register_out(&st->params[idx], len);
}

// By name: the setter applied to every parameter of that name.
template <class F>
void by_name(xp_dbistmt_t* self, const char* name, F&& f, bool sets_value = true)
{
    xp_odbcstmt_t* st = st_of(self);
    if (sets_value && xpkit::setter_blocked(&st->head))
        return;
    xpkit::for_each_named(
        &st->db->head, kStyle, &st->head, st->paramtab, name,
        [](void* ctx, void* rec) { (*static_cast<F*>(ctx))(static_cast<xp_odbcstmt_param_t*>(rec)); }, &f);
}

void xpodbcstmt_set_param_byname(xp_dbistmt_t* self, const char* name, const char* str)
{
    xp_odbcstmt_t* st = st_of(self);
    int len = str ? static_cast<int>(std::strlen(str)) : 0;
    by_name(self, name, [&](xp_odbcstmt_param_t* p) { param_set_mem(st, p, str, len); });
}

void xpodbcstmt_set_param_mem_byname(xp_dbistmt_t* self, const char* name, const void* ptr, int len)
{
    xp_odbcstmt_t* st = st_of(self);
    by_name(self, name, [&](xp_odbcstmt_param_t* p) {
        // The first parameter of the name records a refusal; it blocks the rest.
        if (!xpkit::setter_blocked(&st->head) &&
            xpkit::check_param_length(&st->db->head, kStyle, &st->head, &st->refusal, static_cast<int>(p - st->params), ptr, len))
            param_set_mem(st, p, ptr, len);
    });
}

void xpodbcstmt_set_param_int_byname(xp_dbistmt_t* self, const char* name, int i)
{
    xp_odbcstmt_t* st = st_of(self);
    by_name(self, name, [&](xp_odbcstmt_param_t* p) { param_set_int(st, p, i); });
}

void xpodbcstmt_set_param_char_byname(xp_dbistmt_t* self, const char* name, char ch)
{
    xp_odbcstmt_t* st = st_of(self);
    by_name(self, name, [&](xp_odbcstmt_param_t* p) { param_set_char(st, p, ch); });
}

void xpodbcstmt_register_out_param_byname(xp_dbistmt_t* self, const char* name, int len)
{
    by_name(self, name, [&](xp_odbcstmt_param_t* p) { param_register_out(p, len); }, false);
}

void xpodbcstmt_clear_params(xp_dbistmt_t* self)
{
    xp_odbcstmt_t* st = st_of(self);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    for (int i = 0; i < st->paramcnt; i++) {
        xp_odbcstmt_param_t* p = &st->params[i];
        touch(st, p);
        if (p->state & XP_ODBCSP_OUT_PARAM)
            p->ind = SQL_NULL_DATA;
        else
            set_kind(p, XP_ODBCSP_NOT_SET);
    }
}

int xpodbcstmt_get_param_cnt(xp_dbistmt_t* self) { return st_of(self)->paramcnt; }

const char* xpodbcstmt_get_param_name(xp_dbistmt_t* self, int idx)
{
    xp_odbcstmt_t* st = st_of(self);
    return param_ok(st, idx) ? st->params[idx].name : nullptr;
}

const char* xpodbcstmt_get_param(xp_dbistmt_t* self, int idx)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!param_ok(st, idx))
        return nullptr;
    xp_odbcstmt_param_t* p = &st->params[idx];
    if ((p->state & XP_ODBCSP_OUT_PARAM) && st->outs != kOutsOwn)
        return nullptr;
    switch (kind_of(p->state)) {
    case XP_ODBCSP_NOT_SET:
        XPKIT_REPORT(&st->db->head, kStyle, &st->head, xpkit::kParamNotSet, idx);
        return nullptr;
    case XP_ODBCSP_CHAR:
        if (p->ind == SQL_NULL_DATA)
            return nullptr;
        if (!try_param_buf(p, 1)) {
            stmt_no_memory(st);
            return nullptr;
        }
        p->buf[0] = p->u.ch;
        p->buf[1] = '\0';
        return p->buf;
    case XP_ODBCSP_INTEGER:
        if (p->ind == SQL_NULL_DATA)
            return nullptr;
        if (!try_param_buf(p, 16)) {
            stmt_no_memory(st);
            return nullptr;
        }
        std::snprintf(p->buf, 17, "%d", static_cast<int>(p->u.i));
        return p->buf;
    default:
        return p->ind == SQL_NULL_DATA ? nullptr : p->buf;
    }
}

int first_unset(xpkit::Stmt* head)
{
    auto* st = reinterpret_cast<xp_odbcstmt_t*>(head);
    for (int i = 0; i < st->paramcnt; i++)
        if (kind_of(st->params[i].state) == XP_ODBCSP_NOT_SET)
            return i;
    return -1;
}

// The bytes an OUT parameter's exchange area needs: room for the value sent
// and for the value returned, whose size the registration alone sets. An
// integer travels as text: the MariaDB source writes a returned value as
// text whatever C type was bound, which an int buffer garbles. A character
// takes its terminator.
constexpr int kOutIntRoom = 16;
SQLLEN exchange_size(const xp_odbcstmt_param_t* p)
{
    switch (kind_of(p->state)) {
    case XP_ODBCSP_DYNAMIC_BUF:
        return std::max<SQLLEN>(p->outlen, p->ind == SQL_NULL_DATA ? 0 : p->ind) + 1;
    case XP_ODBCSP_INTEGER: return kOutIntRoom + 1;
    default: return sizeof(SQLINTEGER);
    }
}

// Fills an OUT parameter's exchange area with the value to send. Called at
// an execution only, when no earlier results are open, so the data source
// holds no old area that growing it could free. False without memory.
bool fill_exchange(xp_odbcstmt_param_t* p)
{
    SQLLEN need = exchange_size(p);
    if (!p->xbuf || p->xbufsz < need) {
        auto* x = static_cast<char*>(std::realloc(p->xbuf, static_cast<size_t>(need)));
        if (!x)
            return false;
        p->xbuf = x;
        p->xbufsz = need;
        p->binded = xp_false;
    }
    SQLLEN n = 0;
    if (p->ind != SQL_NULL_DATA) {
        switch (kind_of(p->state)) {
        case XP_ODBCSP_DYNAMIC_BUF:
            n = p->ind;
            if (n > 0)
                std::memcpy(p->xbuf, p->buf, static_cast<size_t>(n));
            break;
        case XP_ODBCSP_INTEGER:
            n = std::snprintf(p->xbuf, kOutIntRoom + 1, "%d", static_cast<int>(p->u.i));
            break;
        default:
            p->xbuf[0] = p->u.ch;
            n = 1;
            break;
        }
    }
    p->xbuf[n] = '\0';
    // Sent as terminated text where the value allows: a length the data
    // source never writes back.
    const bool nts = std::memchr(p->xbuf, '\0', static_cast<size_t>(n)) == nullptr;
    p->xlen = p->ind == SQL_NULL_DATA ? SQL_NULL_DATA : nts ? SQL_NTS : n;
    p->xsent = p->xlen;
    p->came = true;
    return true;
}

// Whether the data source has written the OUT values since the execution:
// MariaDB's source writes them when it reaches the result that carries them,
// which is how that result is told from the procedure's own rows.
bool outs_written(const xp_odbcstmt_t* st)
{
    for (int i = 0; i < st->paramcnt; i++) {
        const xp_odbcstmt_param_t* p = &st->params[i];
        if ((p->state & XP_ODBCSP_OUT_PARAM) && p->binded && p->xbuf && p->xlen != p->xsent)
            return true;
    }
    return false;
}

// The execution's results ended well: the data source has written its OUT
// values into the exchange areas, and they become the parameters' values,
// but for a value set meanwhile. After a failure nothing is taken, and the
// values held, sent next, are the ones held before.
void outs_arrived(xp_odbcstmt_t* st)
{
    st->outs = kOutsOwn;
    for (int i = 0; i < st->paramcnt; i++) {
        xp_odbcstmt_param_t* p = &st->params[i];
        if (!(p->state & XP_ODBCSP_OUT_PARAM) || p->set_while_held || !p->came)
            continue;
        if (p->xlen == SQL_NULL_DATA) {
            p->ind = SQL_NULL_DATA;
            continue;
        }
        // A value cut to the area, or of a length the source did not give,
        // is what the area holds.
        SQLLEN room = p->xbufsz - 1;
        SQLLEN n = p->xlen;
        if (n < 0 || n > room) {
            const void* end = std::memchr(p->xbuf, '\0', static_cast<size_t>(room));
            n = end ? static_cast<const char*>(end) - p->xbuf : room;
        }
        switch (kind_of(p->state)) {
        case XP_ODBCSP_DYNAMIC_BUF:
            // The registration's size, whatever was sent.
            n = std::min<SQLLEN>(n, p->outlen);
            if (n > 0)
                std::memcpy(p->buf, p->xbuf, static_cast<size_t>(n));
            p->buf[n] = '\0';
            p->ind = n;
            break;
        case XP_ODBCSP_INTEGER:
            p->u.i = int_of_text(p->xbuf);
            p->ind = sizeof(SQLINTEGER);
            break;
        default:
            // An empty text (returned for a text registration made before
            // this one) has no character to give.
            p->u.ch = p->xbuf[0];
            p->ind = n > 0 ? 1 : SQL_NULL_DATA;
            break;
        }
    }
}

// Binds what changed since the last execution. OUT parameters go both ways,
// through their exchange areas, so the procedure's value comes back there;
// on a MySQL or MariaDB source every parameter is an input, and the OUT
// values are read from their result.
bool bind_params(xp_odbcstmt_t* st)
{
    for (int i = 0; i < st->paramcnt; i++) {
        xp_odbcstmt_param_t* p = &st->params[i];
        bool out = (p->state & XP_ODBCSP_OUT_PARAM) != 0 && !st->db->mysql_family;
        if (out && !fill_exchange(p))
            return stmt_no_memory(st);
        if (p->binded)
            continue;
        SQLSMALLINT ctype = SQL_C_CHAR, sqltype = SQL_CHAR;
        SQLULEN colsize = 0;
        SQLPOINTER ptr = &p->u;
        SQLLEN buflen = 0;
        SQLLEN* ind = &p->ind;
        switch (kind_of(p->state)) {
        case XP_ODBCSP_DYNAMIC_BUF:
            ptr = p->buf;
            buflen = p->bufsz + 1;
            break;
        case XP_ODBCSP_INTEGER:
            if (out) {
                sqltype = SQL_INTEGER;
                break;
            }
            ctype = SQL_C_LONG;
            sqltype = SQL_INTEGER;
            buflen = sizeof p->u.i;
            break;
        case XP_ODBCSP_CHAR:
            buflen = 1;
            break;
        default:
            break;
        }
        if (out) {
            // The whole area, as large as it is now: a value sent later
            // that fits it is never cut to a smaller bound length.
            ptr = p->xbuf;
            buflen = p->xbufsz;
            colsize = static_cast<SQLULEN>(p->xbufsz - 1);
            ind = &p->xlen;
        }
        SQLRETURN rc = SQLBindParameter(st->stmt, static_cast<SQLUSMALLINT>(i + 1),
                                        out ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_INPUT, ctype, sqltype, colsize, 0,
                                        ptr, buflen, ind);
        if (!check_stmterror(st, rc))
            return false;
        p->binded = xp_true;
    }
    return true;
}

// ---- Procedure calls on MySQL's and MariaDB's sources ------------------------------

// These servers hand a CALL's OUT and INOUT values back as a result of their
// own, the last with columns: one row, with a column for each '?' that is
// the whole of an OUT or INOUT argument, in text order, named after the
// procedure's parameter, under the procedure's name and catalog. MariaDB's
// data source shows that result like any other, and writes its values only
// into the parameters bound for output, taken in order whatever argument
// they are, and writes nothing for a NULL. So on such a source the driver
// binds every parameter as input, asks the data source which arguments are
// OUT and INOUT (once, at the statement's first execution), and reads the
// values from that result's row itself: each lands in its own parameter, and
// a NULL is a NULL.

const char kNoProcedure[] = "The data source describes no procedure %s%s%s, so its OUT values cannot be read.";
const char kOutsUnclear[] =
    "The procedure's OUT values cannot be told from a result of the same shape before them; nothing was taken.";
const char kOutsMissing[] = "The data source gave no OUT values of the procedure.";

bool unbind_all(xp_odbcstmt_t* st);

// The execution ends with a result of OUT values to read.
bool expects_outs(const xp_odbcstmt_t* st) { return st->callname && st->nouts > 0; }

// The markers of a CALL, the bare ':' ones among them, in text order: the
// parameter each is, or -1.
struct Markers {
    int* param;  // null while counting
    int n;
    int params;
};

void note_marker(void* ctx, const xpkit::Marker& m)
{
    auto* c = static_cast<Markers*>(ctx);
    if (c->param)
        c->param[c->n] = m.param ? c->params : -1;
    if (m.param)
        c->params++;
    c->n++;
}

struct CallArgs {
    const Markers* marks;
    xp_odbcstmt_param_t* params;
};

void note_arg(void* ctx, int arg, int qmark)
{
    auto* c = static_cast<CallArgs*>(ctx);
    if (qmark >= 0 && qmark < c->marks->n && c->marks->param[qmark] >= 0)
        c->params[c->marks->param[qmark]].argpos = arg;
}

// Reads the text sent as a procedure call on a MySQL or MariaDB source: the
// procedure it names, and which argument each marker is the whole of. The
// engine reads the '?' exactly where the driver wrote them (places_agree),
// so the n-th '?' it finds is the n-th marker. False when memory ran out.
bool note_call(xp_odbcstmt_t* st, const char* sql, int len, const xpkit::ScanRules& rules, const char* realsql,
               int reallen)
{
    for (int i = 0; i < st->paramcnt; i++)
        st->params[i].argpos = st->params[i].outcol = -1;
    if (!st->db->mysql_family || st->paramcnt == 0)
        return true;
    Markers marks{nullptr, 0, 0};
    xpkit::scan_params(sql, len, rules, note_marker, &marks);
    marks.param = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(marks.n)));
    if (!marks.param)
        return false;
    marks.n = marks.params = 0;
    xpkit::scan_params(sql, len, rules, note_marker, &marks);
    xpkit::CallTarget target;
    CallArgs args{&marks, st->params};
    const bool call = xpkit::read_call(realsql, reallen, xpkit::kReadMysqlEngine, &target, note_arg, &args);
    std::free(marks.param);
    if (!call)
        return true;
    st->callname = strdup(target.name);
    st->callschema = strdup(target.schema);
    return st->callname && st->callschema;
}

// Text column col of the current catalog row into out (size bytes); empty
// for NULL.
bool catalog_text(SQLHSTMT h, int col, char* out, SQLLEN size)
{
    SQLLEN ind = 0;
    out[0] = '\0';
    if (!ok(SQLGetData(h, static_cast<SQLUSMALLINT>(col), SQL_C_CHAR, out, size, &ind)))
        return false;
    if (ind == SQL_NULL_DATA)
        out[0] = '\0';
    return true;
}

// Asks the data source for the procedure's parameters and marks each marker
// that is the whole of an OUT or INOUT argument with its column in the
// OUT-values result. False, reported, when the data source cannot say or
// knows no such procedure (the call could not run as written anyway).
bool describe_call(xp_odbcstmt_t* st)
{
    xp_odbc_t* db = st->db;
    char cat[xpkit::kMaxIdent + 1] = "";
    if (st->callschema[0]) {
        std::snprintf(cat, sizeof cat, "%s", st->callschema);
    } else {
        SQLINTEGER n = 0;
        if (!ok(SQLGetConnectAttr(db->conn, SQL_ATTR_CURRENT_CATALOG, cat, sizeof cat - 1, &n)))
            cat[0] = '\0';
    }
    // The name is a search pattern: its '_' and '%' match themselves only
    // when escaped.
    char pattern[2 * xpkit::kMaxIdent + 1];
    size_t k = 0;
    for (const char* c = st->callname; *c; c++) {
        if (*c == '_' || *c == '%' || *c == '\\')
            pattern[k++] = '\\';
        pattern[k++] = *c;
    }
    pattern[k] = '\0';
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db->conn, &h);
    if (!check_error(db, st, rc, SQL_HANDLE_DBC, db->conn, __FILE__, __LINE__))
        return false;
    rc = SQLProcedureColumns(h, reinterpret_cast<SQLCHAR*>(cat), cat[0] ? SQL_NTS : 0, nullptr, 0,
                             reinterpret_cast<SQLCHAR*>(pattern), SQL_NTS, nullptr, 0);
    bool good = check_error(db, st, rc, SQL_HANDLE_STMT, h, __FILE__, __LINE__);
    bool found = false;
    while (good) {
        rc = SQLFetch(h);
        if (rc == SQL_NO_DATA)
            break;
        good = check_error(db, st, rc, SQL_HANDLE_STMT, h, __FILE__, __LINE__);
        if (!good)
            break;
        char rowcat[xpkit::kMaxIdent + 1], proc[xpkit::kMaxIdent + 1], name[xpkit::kMaxIdent + 1];
        SQLSMALLINT type = 0;
        SQLINTEGER ordinal = 0;
        SQLLEN ind = 0;
        if (!catalog_text(h, 1, rowcat, sizeof rowcat) || !catalog_text(h, 3, proc, sizeof proc) ||
            !catalog_text(h, 4, name, sizeof name) || !ok(SQLGetData(h, 5, SQL_C_SSHORT, &type, 0, &ind)) ||
            !ok(SQLGetData(h, 18, SQL_C_SLONG, &ordinal, 0, &ind))) {
            good = check_error(db, st, SQL_ERROR, SQL_HANDLE_STMT, h, __FILE__, __LINE__);
            break;
        }
        if (strcasecmp(proc, st->callname) != 0 || (cat[0] && strcasecmp(rowcat, cat) != 0))
            continue;
        if (!found) {
            std::free(st->proccat);
            st->proccat = strdup(rowcat);
            if (!st->proccat) {
                good = stmt_no_memory(st);
                break;
            }
        }
        found = true;
        if (type != SQL_PARAM_OUTPUT && type != SQL_PARAM_INPUT_OUTPUT)
            continue;
        for (int i = 0; i < st->paramcnt && good; i++) {
            xp_odbcstmt_param_t* p = &st->params[i];
            if (p->argpos != ordinal - 1)
                continue;
            std::free(p->outname);
            p->outname = strdup(name);
            if (!p->outname)
                good = stmt_no_memory(st);
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    if (good && !found) {
        XPKIT_REPORT(&db->head, kStyle, &st->head, kNoProcedure, st->callschema, st->callschema[0] ? "." : "",
                     st->callname);
        good = false;
    }
    if (!good) {
        for (int i = 0; i < st->paramcnt; i++) {
            std::free(st->params[i].outname);
            st->params[i].outname = nullptr;
        }
        return false;
    }
    st->nouts = 0;
    for (int i = 0; i < st->paramcnt; i++)
        st->params[i].outcol = st->params[i].outname ? st->nouts++ : -1;
    st->described = true;
    return true;
}

// A text attribute of column col of the current result.
bool column_text(xp_odbcstmt_t* st, int col, SQLUSMALLINT field, char* out, SQLSMALLINT size)
{
    SQLSMALLINT len = 0;
    out[0] = '\0';
    return ok(SQLColAttribute(st->stmt, static_cast<SQLUSMALLINT>(col + 1), field, out, size, &len, nullptr));
}

// Whether the current result, of count columns, has the shape of the
// procedure's OUT values: one column per OUT argument, named after its
// parameter, under the procedure's name and catalog. A result of the
// procedure's own may have it too (selected from a table of that name);
// only what follows tells them apart.
bool is_out_result(xp_odbcstmt_t* st, SQLSMALLINT count)
{
    if (count != st->nouts)
        return false;
    char text[xpkit::kMaxIdent + 1];
    if (!column_text(st, 0, SQL_DESC_TABLE_NAME, text, sizeof text) || strcasecmp(text, st->callname) != 0 ||
        !column_text(st, 0, SQL_DESC_CATALOG_NAME, text, sizeof text) || strcasecmp(text, st->proccat) != 0)
        return false;
    for (int i = 0; i < st->paramcnt; i++) {
        const xp_odbcstmt_param_t* p = &st->params[i];
        if (p->outcol >= 0 &&
            (!column_text(st, p->outcol, SQL_DESC_BASE_COLUMN_NAME, text, sizeof text) ||
             strcasecmp(text, p->outname) != 0))
            return false;
    }
    return true;
}

// Column outcol of the current row, whole, into the parameter's exchange
// area, which no one else holds on such a source.
bool read_out_value(xp_odbcstmt_t* st, xp_odbcstmt_param_t* p)
{
    SQLLEN off = 0;
    for (;;) {
        if (p->xbufsz - off < 64) {
            SQLLEN next = p->xbufsz < 64 ? 128 : p->xbufsz * 2;
            auto* x = static_cast<char*>(std::realloc(p->xbuf, static_cast<size_t>(next)));
            if (!x)
                return stmt_no_memory(st);
            p->xbuf = x;
            p->xbufsz = next;
        }
        SQLLEN ind = 0;
        const SQLLEN room = p->xbufsz - off;
        SQLRETURN rc = SQLGetData(st->stmt, static_cast<SQLUSMALLINT>(p->outcol + 1), SQL_C_CHAR, p->xbuf + off, room,
                                  &ind);
        if (rc == SQL_NO_DATA)
            break;
        if (!check_stmterror(st, rc))
            return false;
        if (ind == SQL_NULL_DATA) {
            p->xlen = SQL_NULL_DATA;
            p->came = true;
            return true;
        }
        if (ind != SQL_NO_TOTAL && ind < room) {
            off += ind;
            break;
        }
        off += room - 1;  // cut: the part that fit, less its terminator
    }
    p->xbuf[off] = '\0';
    p->xlen = off;
    p->came = true;
    return true;
}

enum class OutRow { Read, NotOne, Failed };

// Reads the OUT values from the current result's one row. NotOne when the
// result has no row or more than one: it was a result of the procedure's
// own, and its rows read so far are gone.
OutRow read_out_row(xp_odbcstmt_t* st)
{
    // The row must not land in the buffers of the application's columns.
    if (!unbind_all(st))
        return OutRow::Failed;
    SQLRETURN rc = SQLFetch(st->stmt);
    if (rc == SQL_NO_DATA)
        return OutRow::NotOne;
    if (!check_stmterror(st, rc))
        return OutRow::Failed;
    for (int i = 0; i < st->paramcnt; i++)
        if (st->params[i].outcol >= 0 && !read_out_value(st, &st->params[i]))
            return OutRow::Failed;
    rc = SQLFetch(st->stmt);
    if (rc == SQL_NO_DATA)
        return OutRow::Read;
    return check_stmterror(st, rc) ? OutRow::NotOne : OutRow::Failed;
}

// Passing over results: notes whether the current one is the OUT values',
// reading them when it is. The values are taken only if it stays the last
// result with columns. False with the error reported.
bool note_result(xp_odbcstmt_t* st)
{
    if (!expects_outs(st))
        return true;
    SQLSMALLINT count = 0;
    if (!check_stmterror(st, SQLNumResultCols(st->stmt, &count)))
        return false;
    if (count == 0)
        return true;
    st->outs_last = false;
    if (!is_out_result(st, count))
        return true;
    switch (read_out_row(st)) {
    case OutRow::Read:
        st->outs_read = st->outs_last = true;
        return true;
    case OutRow::NotOne:
        return true;
    default:
        return false;
    }
}

// At the end of an execution's results: the OUT values expected were read,
// from the last result with columns.
bool outs_complete(xp_odbcstmt_t* st)
{
    if (!expects_outs(st) || (st->outs_read && st->outs_last))
        return true;
    XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", st->outs_read ? kOutsUnclear : kOutsMissing);
    return false;
}

// ---- Execution -------------------------------------------------------------------

// Ends the execution's results: the rest of the current one and every later
// one. A procedure reports the failure of a statement behind its first
// result only in the result where it happened, so closing the cursor at
// once would drop that error; they are read through instead, one by one,
// and the first error is reported. False when there was one. With
// from_current the result now current is one of those passed over (an
// execute_update's first); otherwise it is the application's.
bool finish_results(xp_odbcstmt_t* st, bool from_current = false)
{
    bool good = !from_current || note_result(st);
    bool after_error = false;
    for (;;) {
        SQLRETURN rc = SQLMoreResults(st->stmt);
        if (rc == SQL_NO_DATA)
            break;
        if (ok(rc)) {
            after_error = false;
            if (good)
                good = note_result(st);
            continue;
        }
        if (good)
            good = check_stmterror(st, rc);
        // A failed result ends with its error and the next call moves on;
        // a source that cannot move on answers every call with an error,
        // and anything but an error means no further result can be had.
        if (rc != SQL_ERROR || after_error)
            break;
        after_error = true;
    }
    // Closes whatever is still open. After SQL_NO_DATA no cursor is left,
    // and the driver manager would refuse SQLCloseCursor; this it accepts.
    SQLRETURN rc = SQLFreeStmt(st->stmt, SQL_CLOSE);
    if (good)
        good = check_stmterror(st, rc);
    return good && outs_complete(st);
}

bool close_cursor_reading_through(xp_odbcstmt_t* st)
{
    st->cursor_opened = xp_false;
    return finish_results(st);
}

// The application ends the rows (fetch at their end, close_cursor): the
// OUT values come with the end of the results, when all went well.
bool end_of_results(xp_odbcstmt_t* st)
{
    bool good = close_cursor_reading_through(st);
    if (!good)
        st->outs = kOutsNone;
    else if (st->outs == kOutsComing)
        outs_arrived(st);
    return good;
}

// The rows of the last execution, left open, are read through before the
// next one: when they end well, that execution succeeded, and its OUT
// values are the ones held (and sent next, unless set meanwhile).
void close_open_cursor(xpkit::Stmt* head)
{
    auto* st = reinterpret_cast<xp_odbcstmt_t*>(head);
    if (st->cursor_opened && !end_of_results(st))
        st->discard_failed = true;
}

xpkit::Refusal* refusal_of(xpkit::Stmt* s) { return &reinterpret_cast<xp_odbcstmt_t*>(s)->refusal; }

constexpr xpkit::ExecSteps kUpdateSteps{false, nullptr, first_unset, refusal_of};
constexpr xpkit::ExecSteps kQuerySteps{false, close_open_cursor, first_unset, refusal_of};

bool run(xp_odbcstmt_t* st, const xpkit::ExecSteps& steps)
{
    xp_odbc_t* db = st->db;
    st->discard_failed = false;
    const bool began = xpkit::begin_execute(&db->head, kStyle, &st->head, steps);
    // Closing the last execution's rows (above) brought that one's values;
    // this one's come only with its own results, and none when it fails.
    st->outs = kOutsNone;
    st->outs_read = st->outs_last = false;
    for (int i = 0; i < st->paramcnt; i++)
        st->params[i].set_while_held = st->params[i].came = false;
    if (!began || st->discard_failed)
        return false;
    if (st->callname && !st->described && !describe_call(st))
        return false;
    // Rows still open (execute_update leaves them) mean the data source
    // still holds the exchange areas, which binding may move: the source
    // refuses the execution anyway, as a cursor is open.
    if (!st->cursor_opened && !bind_params(st))
        return false;
    db->stmt_in_exec.store(st, std::memory_order_release);
    SQLRETURN rc = SQLExecute(st->stmt);
    db->stmt_in_exec.store(nullptr, std::memory_order_release);
    // SQL_NO_DATA (an UPDATE or DELETE that touched no row, for some
    // sources) counts as a failure like any other code.
    return check_stmterror(st, rc);
}

int xpodbcstmt_execute_update(xp_dbistmt_t* self)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!run(st, kUpdateSteps))
        return -1;
    SQLLEN rows = 0;
    if (!check_stmterror(st, SQLRowCount(st->stmt, &rows)))
        return -1;
    // The count is the first result's; a later one may still fail.
    if (!finish_results(st, true))
        return -1;
    outs_arrived(st);
    return static_cast<int>(rows);
}

// ---- Columns ---------------------------------------------------------------------

// Longest text of any numeric value: sign, 65 digits, point, exponent.
constexpr SQLLEN kNumericRoom = 80;
// Columns larger than this, or without a size, stay unbound and are read
// with SQLGetData; a source may describe a long text as 1 GiB.
constexpr SQLULEN kMaxBound = 64 * 1024;

bool is_numeric(SQLSMALLINT type)
{
    switch (type) {
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER: case SQL_SMALLINT: case SQL_FLOAT: case SQL_REAL:
    case SQL_DOUBLE: case SQL_BIGINT: case SQL_TINYINT: case SQL_BIT:
        return true;
    default:
        return false;
    }
}

bool is_long(SQLSMALLINT type)
{
    return type == SQL_LONGVARCHAR || type == SQL_LONGVARBINARY || type == SQL_WLONGVARCHAR;
}

// The bound buffer a column wants, 0 for none: numbers get room for their
// longest text whatever size the source describes; other columns the larger
// of column and display size, plus the terminator.
SQLLEN wanted_size(xp_odbcstmt_t* st, int idx, SQLSMALLINT type, SQLULEN size)
{
    if (is_numeric(type))
        return size <= kMaxBound && static_cast<SQLLEN>(size) + 4 > kNumericRoom ? static_cast<SQLLEN>(size) + 4
                                                                                 : kNumericRoom;
    if (is_long(type) || size == 0 || size > kMaxBound)
        return 0;
    SQLLEN display = 0;
    if (ok(SQLColAttribute(st->stmt, static_cast<SQLUSMALLINT>(idx + 1), SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr,
                           &display)) &&
        display > 0 && static_cast<SQLULEN>(display) > size)
        size = static_cast<SQLULEN>(display);
    if (size > kMaxBound)
        return 0;
    return static_cast<SQLLEN>(size) + 1;
}

bool bind_col(xp_odbcstmt_t* st, int idx, char* buf, SQLLEN size)
{
    return check_stmterror(st, SQLBindCol(st->stmt, static_cast<SQLUSMALLINT>(idx + 1), SQL_C_CHAR, buf, size,
                                          &st->cols[idx].len));
}

// Gives column idx the buffer buf of size bytes, bound. The old buffer is
// freed only once the data source holds the new one: when binding fails it
// stays, bound as before, and buf goes.
bool install_buf(xp_odbcstmt_t* st, int idx, char* buf, SQLLEN size)
{
    xp_odbcstmt_column_t* c = &st->cols[idx];
    if (!bind_col(st, idx, buf, size)) {
        std::free(buf);
        return false;
    }
    std::free(c->buf);
    c->buf = buf;
    c->bufsz = size;
    c->binded = xp_true;
    return true;
}

// Takes every column's buffer away from the data source: before the records
// move (the data source holds their length words), and when the result has
// fewer columns than are bound.
bool unbind_all(xp_odbcstmt_t* st)
{
    bool any = false;
    for (int i = 0; i < st->colcap; i++)
        any = any || st->cols[i].binded;
    if (!any)
        return true;
    if (!check_stmterror(st, SQLFreeStmt(st->stmt, SQL_UNBIND)))
        return false;
    for (int i = 0; i < st->colcap; i++)
        st->cols[i].binded = xp_false;
    return true;
}

// Room for need bytes of names.
bool scratch_room(xp_odbcstmt_t* st, size_t need)
{
    if (st->scratchsz >= need)
        return true;
    size_t n = st->scratchsz ? st->scratchsz : 256;
    while (n < need)
        n *= 2;
    auto* p = static_cast<char*>(std::realloc(st->scratch, n));
    if (!p)
        return false;
    st->scratch = p;
    st->scratchsz = n;
    return true;
}

// Describes column idx into its record, its name into the scratch at *used.
bool describe_col(xp_odbcstmt_t* st, int idx, size_t* used)
{
    xp_odbcstmt_column_t* c = &st->cols[idx];
    // A name buffer holds at most SHRT_MAX bytes: a longer name is cut there.
    constexpr size_t kMaxRoom = SHRT_MAX;
    size_t room = 81;
    for (;;) {
        if (!scratch_room(st, *used + room))
            return stmt_no_memory(st);
        room = std::min(st->scratchsz - *used, kMaxRoom);
        SQLSMALLINT namelen = 0;
        char* name = st->scratch + *used;
        name[0] = '\0';
        SQLRETURN rc = SQLDescribeCol(st->stmt, static_cast<SQLUSMALLINT>(idx + 1), reinterpret_cast<SQLCHAR*>(name),
                                      static_cast<SQLSMALLINT>(room), &namelen, &c->type, &c->size, nullptr, nullptr);
        if (!check_stmterror(st, rc))
            return false;
        // Some sources give the cut length, one short of the room, when the
        // name did not fit: that too is tried again with more.
        if (namelen < 0 || static_cast<size_t>(namelen) < room - 1 || room == kMaxRoom) {
            size_t n = std::min(namelen < 0 ? 0 : static_cast<size_t>(namelen), room - 1);
            name[n] = '\0';
            c->nameat = *used;
            *used += n + 1;
            return true;
        }
        room = static_cast<size_t>(namelen) + 2;
    }
}

bool same_names(const xp_odbcstmt_t* st, const xp_odbcstmt_shape_t* shape, int n)
{
    if (shape->ncols != n)
        return false;
    for (int i = 0; i < n; i++)
        if (std::strcmp(shape->names[i], st->scratch + st->cols[i].nameat) != 0)
            return false;
    return true;
}

// The kept shape with the names just described, made when there is none.
xp_odbcstmt_shape_t* shape_of(xp_odbcstmt_t* st, int n, size_t used)
{
    if (st->shape && same_names(st, st->shape, n))
        return st->shape;
    for (xp_odbcstmt_shape_t* s = st->shapes; s; s = s->next)
        if (same_names(st, s, n))
            return s;
    // Only names the application was given must outlive their execution:
    // the shapes nobody asked for go, so a statement whose names follow its
    // values keeps no copy per value unless they are read.
    for (xp_odbcstmt_shape_t** link = &st->shapes; xp_odbcstmt_shape_t* s = *link;) {
        if (s->handed) {
            link = &s->next;
            continue;
        }
        if (s == st->shape)
            st->shape = nullptr;
        *link = s->next;
        std::free(s);
    }
    static_assert(sizeof(xp_odbcstmt_shape_t) % alignof(char*) == 0, "the names follow the shape");
    auto* s = static_cast<xp_odbcstmt_shape_t*>(
        std::malloc(sizeof(xp_odbcstmt_shape_t) + sizeof(char*) * static_cast<size_t>(n) + used));
    if (!s)
        return nullptr;
    s->ncols = n;
    s->handed = false;
    s->names = reinterpret_cast<char**>(s + 1);
    char* text = reinterpret_cast<char*>(s->names + n);
    if (used)
        std::memcpy(text, st->scratch, used);
    for (int i = 0; i < n; i++)
        s->names[i] = text + st->cols[i].nameat;
    s->next = st->shapes;
    st->shapes = s;
    return s;
}

// Describes the result of the execution just made, whatever the last one
// gave (a procedure may answer with another shape each time, and a source
// may prepare a statement again after the schema changed), and binds a
// buffer to each column that wants one.
bool describe_result(xp_odbcstmt_t* st)
{
    SQLSMALLINT count = 0;
    if (!check_stmterror(st, SQLNumResultCols(st->stmt, &count)))
        return false;
    const int n = count > 0 ? count : 0;
    if (n != st->ncols || n > st->colcap) {
        if (!unbind_all(st))
            return false;
    }
    if (n > st->colcap) {
        auto* cols = static_cast<xp_odbcstmt_column_t*>(
            std::realloc(st->cols, sizeof(xp_odbcstmt_column_t) * static_cast<size_t>(n)));
        if (!cols)
            return stmt_no_memory(st);
        for (int i = st->colcap; i < n; i++) {
            cols[i] = xp_odbcstmt_column_t{};
            cols[i].len = SQL_NULL_DATA;
        }
        st->cols = cols;
        st->colcap = n;
    }
    size_t used = 0;
    for (int i = 0; i < n; i++) {
        st->cols[i].len = SQL_NULL_DATA;
        if (!describe_col(st, i, &used))
            return false;
    }
    xp_odbcstmt_shape_t* shape = shape_of(st, n, used);
    if (!shape)
        return stmt_no_memory(st);
    for (int i = 0; i < n; i++) {
        xp_odbcstmt_column_t* c = &st->cols[i];
        SQLLEN want = wanted_size(st, i, c->type, c->size);
        if (want > c->bufsz) {
            auto* buf = static_cast<char*>(std::malloc(static_cast<size_t>(want)));
            if (!buf)
                return stmt_no_memory(st);
            buf[0] = '\0';
            if (!install_buf(st, i, buf, want))
                return false;
        } else if (c->buf && !c->binded) {
            if (!bind_col(st, i, c->buf, c->bufsz))
                return false;
            c->binded = xp_true;
        }
    }
    st->shape = shape;
    st->ncols = n;
    return true;
}

// Reads the whole value of column idx of the current row into its buffer,
// growing it, and binds the grown buffer for the rows that follow. A bound
// buffer stays with the data source until the grown one is bound in its
// place, so that a failure on the way leaves no binding to freed memory.
bool read_whole(xp_odbcstmt_t* st, int idx)
{
    xp_odbcstmt_column_t* c = &st->cols[idx];
    char* buf = c->buf;
    SQLLEN size = c->bufsz;
    bool own = false;  // buf is a grown copy, c->buf still bound
    auto grow = [&](SQLLEN next, SQLLEN keep) {
        char* p;
        if (c->binded && !own) {
            p = static_cast<char*>(std::malloc(static_cast<size_t>(next)));
            if (p && keep > 0)
                std::memcpy(p, buf, static_cast<size_t>(keep));
        } else {
            p = static_cast<char*>(std::realloc(buf, static_cast<size_t>(next)));
        }
        if (!p)
            return false;
        own = c->binded;
        buf = p;
        size = next;
        if (!own) {
            c->buf = buf;
            c->bufsz = size;
        }
        return true;
    };
    auto fail = [&](bool memory) {
        if (own)
            std::free(buf);
        c->len = SQL_NULL_DATA;
        return memory ? stmt_no_memory(st) : false;
    };
    if (size < 64 && !grow(64, 0))
        return fail(true);
    SQLLEN off = 0;
    for (;;) {
        SQLLEN ind = 0;
        SQLRETURN rc =
            SQLGetData(st->stmt, static_cast<SQLUSMALLINT>(idx + 1), SQL_C_CHAR, buf + off, size - off, &ind);
        if (rc == SQL_NO_DATA)
            break;
        if (!check_stmterror(st, rc))
            return fail(false);
        if (ind == SQL_NULL_DATA) {
            if (own)
                std::free(buf);
            c->len = SQL_NULL_DATA;
            return true;
        }
        SQLLEN room = size - off;
        if (ind != SQL_NO_TOTAL && ind < room) {
            off += ind;
            break;
        }
        // Cut: the part that fit is in place, less its terminator.
        off += room - 1;
        SQLLEN need = ind == SQL_NO_TOTAL ? 0 : off + (ind - (room - 1)) + 1;
        SQLLEN next = size > PTRDIFF_MAX / 2 ? PTRDIFF_MAX : size * 2;
        if (need > next)
            next = need;
        if (!grow(next, off))
            return fail(true);
    }
    buf[off] = '\0';
    if (own) {
        if (!install_buf(st, idx, buf, size)) {
            c->len = SQL_NULL_DATA;
            return false;
        }
    } else if (!c->binded) {
        if (!bind_col(st, idx, c->buf, c->bufsz))
            return false;
        c->binded = xp_true;
    }
    c->len = off;
    return true;
}

// After a fetch: every value that did not fit its bound buffer (the source
// cut it, SQLSTATE 01004) and every unbound column is read whole.
bool complete_row(xp_odbcstmt_t* st)
{
    for (int i = 0; i < st->ncols; i++) {
        xp_odbcstmt_column_t* c = &st->cols[i];
        if (c->binded && c->len != SQL_NO_TOTAL && c->len < c->bufsz)
            continue;
        if (!read_whole(st, i))
            return false;
    }
    return true;
}

int xpodbcstmt_fetch(xp_dbistmt_t* self)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!st->cursor_opened) {
        XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", xpkit::kNoCursor);
        return -1;
    }
    SQLRETURN rc = SQLFetch(st->stmt);
    if (rc == SQL_NO_DATA)
        return end_of_results(st) ? 0 : -1;
    if (!check_stmterror(st, rc) || !complete_row(st)) {
        st->outs = kOutsNone;
        return -1;
    }
    return 1;
}

int xpodbcstmt_execute_query(xp_dbistmt_t* self)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!run(st, kQuerySteps))
        return -1;
    st->cursor_opened = xp_true;
    // A result without columns (a statement that returns no rows, or a
    // procedure's answer ahead of its rows) is passed over to the first one
    // with columns. So is the result that carries a procedure's OUT values,
    // the last with columns: on a MySQL or MariaDB source known by its
    // shape and read here; elsewhere (a source that hands them back the same
    // way) by the data source having written them into the exchange areas on
    // reaching it, with at most one column per parameter. With none left,
    // the statement ran and made its change: an empty result, not a failure.
    auto fail = [st](const char* text) {
        if (text)
            XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", text);
        st->cursor_opened = xp_false;
        SQLFreeStmt(st->stmt, SQL_CLOSE);
        return -1;
    };
    const bool by_shape = expects_outs(st);
    bool outs_passed = false;
    for (;;) {
        SQLSMALLINT count = 0;
        SQLRETURN rc = SQLNumResultCols(st->stmt, &count);
        if (ok(rc) && count > 0) {
            // A result with the OUT values' shape came before this one: it
            // was the procedure's own, and its rows are gone.
            if (outs_passed && by_shape)
                return fail(kOutsUnclear);
            if (outs_passed || !(by_shape ? is_out_result(st, count) : count <= st->paramcnt && outs_written(st)))
                break;
            if (by_shape) {
                switch (read_out_row(st)) {
                case OutRow::Read:
                    break;
                case OutRow::NotOne:
                    return fail(kOutsUnclear);
                default:
                    return fail(nullptr);
                }
            }
            outs_passed = true;
        }
        if (ok(rc))
            rc = SQLMoreResults(st->stmt);
        if (rc == SQL_NO_DATA) {
            st->cursor_opened = xp_false;
            if (!check_stmterror(st, SQLFreeStmt(st->stmt, SQL_CLOSE)))
                return -1;
            if (by_shape && !outs_passed) {
                XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", kOutsMissing);
                return -1;
            }
            outs_arrived(st);
            return 0;
        }
        if (!ok(rc)) {
            check_stmterror(st, rc);
            return fail(nullptr);
        }
    }
    // The application's rows: the OUT values are still to come.
    st->outs_read = st->outs_last = false;
    if (!describe_result(st)) {
        // Rows without their columns cannot be handed out: the results go,
        // quietly, as this call already failed with its own error.
        st->cursor_opened = xp_false;
        SQLFreeStmt(st->stmt, SQL_CLOSE);
        return -1;
    }
    st->outs = kOutsComing;
    return xpodbcstmt_fetch(self);
}

int xpodbcstmt_get_column_cnt(xp_dbistmt_t* self)
{
    xp_odbcstmt_t* st = st_of(self);
    return st->shape ? st->ncols : -1;
}

const char* xpodbcstmt_get_column(xp_dbistmt_t* self, int idx)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!st->shape || idx < 0 || idx >= st->ncols || st->cols[idx].len == SQL_NULL_DATA)
        return nullptr;
    return st->cols[idx].buf;
}

const char* xpodbcstmt_get_column_name(xp_dbistmt_t* self, int idx)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!st->shape || idx < 0 || idx >= st->ncols)
        return nullptr;
    st->shape->handed = true;
    return st->shape->names[idx];
}

xp_bool xpodbcstmt_close_cursor(xp_dbistmt_t* self)
{
    xp_odbcstmt_t* st = st_of(self);
    if (!st->cursor_opened) {
        XPKIT_REPORT(&st->db->head, kStyle, &st->head, "%s", xpkit::kNoCursor);
        return xp_false;
    }
    return end_of_results(st) ? xp_true : xp_false;
}

xp_bool xpodbcstmt_has_open_cursor(xp_dbistmt_t* self) { return st_of(self)->cursor_opened; }

xp_bool xpodbcstmt_set_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void*)
{
    xp_odbcstmt_t* st = st_of(self);
    return xpkit::refuse_stmt_attr(&st->db->head, kStyle, &st->head, attr) ? xp_true : xp_false;
}

xp_bool xpodbcstmt_get_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void** value)
{
    xp_odbcstmt_t* st = st_of(self);
    if (attr != XP_DBATTR_STMT_TYPE)
        return xpkit::refuse_stmt_attr(&st->db->head, kStyle, &st->head, attr) ? xp_true : xp_false;
    *reinterpret_cast<int*>(value) = st->stmt_type;
    return xp_true;
}

// ---- Making and destroying statements ----------------------------------------------

// Everything a statement owns besides its head: the handle, the parameter
// names and buffers, the named table, the column records and every shape
// of result it had. Also what a failed prepare gives back, so each part may
// still be missing.
void free_parts(xp_odbcstmt_t* st)
{
    if (st->stmt != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, st->stmt);
    for (int i = 0; i < st->paramcnt; i++) {
        std::free(st->params[i].name);
        std::free(st->params[i].buf);
        std::free(st->params[i].xbuf);
        std::free(st->params[i].outname);
    }
    std::free(st->callname);
    std::free(st->callschema);
    std::free(st->proccat);
    if (st->paramtab)
        xp_destroy_hashtable(st->paramtab);
    for (int i = 0; i < st->colcap; i++)
        std::free(st->cols[i].buf);
    std::free(st->cols);
    while (st->shapes) {
        xp_odbcstmt_shape_t* next = st->shapes->next;
        std::free(st->shapes);
        st->shapes = next;
    }
    std::free(st->scratch);
}

void xp_destroy_odbcstmt(void* self)
{
    auto* st = static_cast<xp_odbcstmt_t*>(self);
    // A failure of the results read through is reported, and logged.
    if (st->cursor_opened)
        close_cursor_reading_through(st);
    free_parts(st);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    xpkit::detach_stmt(&st->db->head, &st->head);
    std::free(st);
}

void xpodbcstmt_destroy(xp_dbistmt_t* self) { xp_destroy_odbcstmt(self); }

const xp_dbistmt_methods_t _xpdbi_odbcstmt_methods = {
    xpodbcstmt_destroy,
    xpodbcstmt_set_attr,
    xpodbcstmt_get_attr,
    xpodbcstmt_set_param,
    xpodbcstmt_set_param_mem,
    xpodbcstmt_set_param_int,
    xpodbcstmt_set_param_char,
    xpodbcstmt_clear_params,
    xpodbcstmt_execute_update,
    xpodbcstmt_execute_query,
    xpodbcstmt_fetch,
    xpodbcstmt_get_column_cnt,
    xpodbcstmt_get_column,
    xpodbcstmt_get_column_name,
    xpodbcstmt_close_cursor,
    xpodbcstmt_has_open_cursor,
    xpodbcstmt_get_param_cnt,
    xpodbcstmt_set_param_byname,
    xpodbcstmt_set_param_mem_byname,
    xpodbcstmt_set_param_int_byname,
    xpodbcstmt_set_param_char_byname,
    xpodbcstmt_register_out_param,
    xpodbcstmt_register_out_param_byname,
    xpodbcstmt_get_param_name,
    xpodbcstmt_get_param,
};

// How the driver reads the markers of a text: as the server lexes when the
// source reports MySQL or MariaDB (a backslash escape inside quotes, '#' and
// "-- " comments), as standard SQL otherwise.
const xpkit::ScanRules& own_reading(const xp_odbc_t* db)
{
    return db->mysql_family ? xpkit::kScanOdbcMysql : xpkit::kScanOdbc;
}

// The parameter records, filled in text order from the scanner's markers.
struct ParamScan {
    const char* sql;
    xp_odbcstmt_param_t* params;
    int n;
    bool failed;  // a name could not be had
};

void add_param(void* ctx, const xpkit::Marker& m)
{
    auto* c = static_cast<ParamScan*>(ctx);
    if (!m.param || c->failed)
        return;
    auto* name = static_cast<char*>(std::malloc(static_cast<size_t>(m.namelen) + 1));
    if (!name) {
        c->failed = true;
        return;
    }
    std::memcpy(name, c->sql + m.name, static_cast<size_t>(m.namelen));
    name[m.namelen] = '\0';
    xp_odbcstmt_param_t* p = &c->params[c->n++];
    p->state = XP_ODBCSP_NOT_SET;
    p->ind = SQL_NULL_DATA;
    p->name = name;
}

// Where the driver wrote a '?' into the text it sends, one for each marker
// (a bare ':' among them), in text order.
struct Written {
    int* at;     // null while counting
    int* param;  // the parameter's index, -1 for a bare ':'
    int n;
    int params;
    int shift;  // the bytes the markers before lost in the rewrite
};

void note_written(void* ctx, const xpkit::Marker& m)
{
    auto* w = static_cast<Written*>(ctx);
    if (w->at) {
        w->at[w->n] = m.start - w->shift;
        w->param[w->n] = m.param ? w->params : -1;
    }
    if (m.param)
        w->params++;
    w->n++;
    w->shift += m.end - m.start - 1;
}

// Compares an engine's reading of the text sent with the places written.
struct Places {
    const Written* w;
    int k;         // the written places matched so far
    int extra;     // where the engine reads a parameter nobody wrote, or -1
    int extraend;
    int hidden;    // the index of a written place it does not read, or -1
};

void match_place(void* ctx, const xpkit::Marker& m)
{
    auto* c = static_cast<Places*>(ctx);
    if (c->extra >= 0 || c->hidden >= 0)
        return;
    if (c->k < c->w->n && c->w->at[c->k] < m.start) {
        c->hidden = c->k;
    } else if (c->k < c->w->n && c->w->at[c->k] == m.start && m.end == m.start + 1) {
        c->k++;
    } else {
        c->extra = m.start;
        c->extraend = m.end;
    }
}

// The driver knows which '?' it wrote; the data source's engine must read a
// parameter there and nowhere else, or a value would be bound in another
// place, or a place left unbound run as NULL, behind a success. The engine's
// own reading is not the driver's: SQLite takes ?NNN, :name, #name, @name and
// $name for parameters and reads quoted names in backquotes and brackets;
// MySQL and MariaDB run the code in "/*!" comments, which the driver reads
// as a comment, and take '@name' for a user variable. So the text is read as
// the driver reads it and as the engine that the data source reports may, and
// refused with a text of the driver's own (no fault) where any reading
// finds a parameter place the driver did not write, or none where it did.
// False with the refusal reported (or memory running out).
bool places_agree(xp_odbc_t* db, const char* sql, int len, char* realsql, int reallen)
{
    const xpkit::ScanRules& own = own_reading(db);
    Written w{nullptr, nullptr, 0, 0, 0};
    xpkit::scan_params(sql, len, own, note_written, &w);
    w.at = static_cast<int*>(std::malloc(sizeof(int) * 2 * static_cast<size_t>(w.n > 0 ? w.n : 1)));
    if (!w.at) {
        XPKIT_REPORT(&db->head, kStyle, nullptr, "%s", xpkit::kNoMemory);
        return false;
    }
    w.param = w.at + w.n;
    w.n = w.params = w.shift = 0;
    xpkit::scan_params(sql, len, own, note_written, &w);
    const bool named = !db->mysql_family;
    const xpkit::ScanRules* readings[] = {&own,
                                          db->mysql_family ? &xpkit::kReadMysqlEngine : &xpkit::kReadSqliteEngine};
    bool agree = true;
    for (const xpkit::ScanRules* r : readings) {
        Places c{&w, 0, -1, 0, -1};
        xpkit::scan_engine_markers(realsql, reallen, *r, named, match_place, &c);
        if (c.extra < 0 && c.hidden < 0 && c.k < w.n)
            c.hidden = c.k;
        if (c.extra < 0 && c.hidden < 0)
            continue;
        // The marker's own text first, while the line feeds are in place.
        char mark[40];
        int marklen = c.extra >= 0 ? std::min<int>(c.extraend - c.extra, static_cast<int>(sizeof mark) - 1) : 0;
        if (marklen > 0)
            std::memcpy(mark, realsql + c.extra, static_cast<size_t>(marklen));
        blank_line_feeds(realsql);
        const int n = static_cast<int>(std::strlen(realsql));
        if (c.extra >= 0)
            XPKIT_REPORT(&db->head, kStyle, nullptr, kUnboundPlace, marklen, mark, n, realsql);
        else if (w.param[c.hidden] >= 0)
            XPKIT_REPORT(&db->head, kStyle, nullptr, kHiddenPlace, w.param[c.hidden], n, realsql);
        else
            XPKIT_REPORT(&db->head, kStyle, nullptr, kHiddenColon, n, realsql);
        agree = false;
        break;
    }
    std::free(w.at);
    return agree;
}

// prepare can say it failed: running out of memory for the statement's own
// parts is reported rather than fatal, and counts no fault, as the data
// source refused nothing.
xp_dbistmt_t* no_memory(xp_odbc_t* db)
{
    XPKIT_REPORT(&db->head, kStyle, nullptr, "%s", xpkit::kNoMemory);
    return nullptr;
}

xp_dbistmt_t* xp_create_odbcstmt(xp_dbi_t* self, const char* sql, int len, const char* name)
{
    xp_odbc_t* db = db_of(self);
    if (len < 0)
        len = static_cast<int>(std::strlen(sql));
    const xpkit::ScanRules& own = own_reading(db);
    const int cnt = xpkit::scan_params(sql, len, own, nullptr, nullptr);
    // Zeroed, the parameter records behind it included: a failure at any
    // step below finds only null parts besides those already made.
    static_assert(sizeof(xp_odbcstmt_t) % alignof(xp_odbcstmt_param_t) == 0, "parameters follow the statement");
    auto* st = static_cast<xp_odbcstmt_t*>(
        std::calloc(1, sizeof(xp_odbcstmt_t) + sizeof(xp_odbcstmt_param_t) * static_cast<size_t>(cnt)));
    if (!st)
        return no_memory(db);
    st->stmt = SQL_NULL_HSTMT;
    st->db = db;
    st->paramcnt = cnt;
    st->params = reinterpret_cast<xp_odbcstmt_param_t*>(st + 1);
    // Not attached yet: nothing but its own parts to release.
    auto discard = [st]() {
        free_parts(st);
        std::free(st);
    };
    ParamScan scan{sql, st->params, 0, false};
    xpkit::scan_params(sql, len, own, add_param, &scan);
    if (scan.failed) {
        discard();
        return no_memory(db);
    }

    int reallen = 0;
    char* realsql = xpkit::rewrite_placeholders(sql, len, own, false, &reallen);
    if (!realsql) {
        discard();
        return no_memory(db);
    }
    // Data sources differ over a text without a statement: one refuses it
    // with a syntax error, one fails it at execution with no data, one runs
    // it as nothing and reports success. Refused here, it is the same
    // everywhere and says what is wrong; found by the driver, it is no
    // fault, and neither is the count below.
    if (!xpkit::holds_statement(sql, len, own)) {
        blank_line_feeds(realsql);
        XPKIT_REPORT(&db->head, kStyle, nullptr, kNoStatement, static_cast<int>(std::strlen(realsql)), realsql);
        std::free(realsql);
        discard();
        return nullptr;
    }
    if (!places_agree(db, sql, len, realsql, reallen)) {
        std::free(realsql);
        discard();
        return nullptr;
    }
    // The driver manager and the data source allocate too: when they run
    // out, their own error is reported through the mappings like any other.
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db->conn, &st->stmt);
    bool prepared = false;
    if (!check_connerror(db, rc, SQL_HANDLE_DBC, db->conn)) {
        st->stmt = SQL_NULL_HSTMT;
    } else {
        rc = SQLPrepare(st->stmt, reinterpret_cast<SQLCHAR*>(realsql), reallen);
        prepared = check_stmterror2(db, rc, st->stmt, realsql, __FILE__, __LINE__);
    }
    // Every '?' the data source counts must be a parameter of ours: one the
    // text held itself, or a bare ':' rewritten, or a marker the source
    // reads outside what the scanner took for a comment, could never be
    // bound and would run as NULL. A source that cannot tell is taken at
    // the scanner's word.
    SQLSMALLINT counted = 0;
    if (prepared && ok(SQLNumParams(st->stmt, &counted)) && counted != cnt) {
        blank_line_feeds(realsql);
        XPKIT_REPORT(&db->head, kStyle, nullptr, kCountDiffers, static_cast<int>(counted), cnt,
                     static_cast<int>(std::strlen(realsql)), realsql);
        prepared = false;
    }
    // Which markers stand as whole arguments of a procedure call.
    if (prepared && !note_call(st, sql, len, own, realsql, reallen)) {
        std::free(realsql);
        discard();
        return no_memory(db);
    }
    std::free(realsql);
    if (!prepared) {
        discard();
        return nullptr;
    }

    // Built after every record exists: the table points into them.
    if (db->named_bind) {
        st->paramtab = xpkit::try_create_named_table();
        bool added = st->paramtab != nullptr;
        for (int i = 0; added && i < cnt; i++)
            added = xpkit::try_named_add(st->paramtab, st->params[i].name, &st->params[i]);
        if (!added) {
            discard();
            return no_memory(db);
        }
    }
    if (!xpkit::try_attach_stmt(&db->head, &st->head, &_xpdbi_odbcstmt_methods, name, "ODBCSTMT_%d")) {
        discard();
        return no_memory(db);
    }
    st->stmt_type = xpkit::stmt_kind(sql, len, xpkit::kKindOdbc);
    st->head.is_select = st->stmt_type == XP_DBISTMT_TYPE_SELECT ? xp_true : xp_false;
    return xpkit::pub(&st->head);
}

const xp_dbi_methods_t _xpdbi_odbc_methods = {
    xp_destroy_odbc, xpodbc_set_attr,    xpodbc_get_attr, xpodbc_connect, xpodbc_commit,
    xpodbc_rollback, xp_create_odbcstmt, xpodbc_break,    nullptr,
};

}  // namespace

extern "C" {

XP_API xp_dbi_t* xp_create_odbc(void);
XP_API void xpodbc_set_logging(xp_bool flag);

xp_dbi_t* xp_create_odbc(void)
{
    auto* db = static_cast<xp_odbc_t*>(std::malloc(sizeof(xp_odbc_t)));
    if (!db)
        return nullptr;
    if (!xpkit::try_init_conn(&db->head, &_xpdbi_odbc_methods, xp_destroy_odbcstmt)) {
        std::free(db);
        return nullptr;
    }
    db->autocommit = 1;
    db->env = SQL_NULL_HENV;
    db->conn = SQL_NULL_HDBC;
    db->named_bind = xp_true;
    new (&db->stmt_in_exec) std::atomic<xp_odbcstmt_t*>(nullptr);
    db->login_timeout = 0;
    db->login_timeout_set = false;
    db->mysql_family = false;
    return xpkit::pub(&db->head);
}

void xpodbc_set_logging(xp_bool flag) { xpkit::_g_logging = flag; }

}  // extern "C"
