// MySQL driver, text mode: nothing is prepared on the server. The statement
// keeps its text and where each marker stands; every execution writes each
// value in its marker's place, escaped for the connection's character set
// inside single quotes unless it is a checked number or NULL, and runs the
// result as a plain query.
#include <climits>
#include <cstdint>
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

const char kMismatchNum[] = "Type mismatch: parameter %d number only.";
const char kNoOut[] = "Out parameter not supported.";

// The client's code when it could not allocate.
constexpr unsigned int kClientOutOfMemory = 2008;

struct Param {
    int flags;
    int start; // the marker's ':' in sql
    int end;   // the first byte behind the marker
    char* buf;
    int bufsz;
    int len;
    char* name;
    int quote;
};

// The column names of one shape of result, copied into one block: the
// count, then (behind the head) cnt pointers and the names they point to.
// The client's own names go with the result, which is freed at its last row.
struct Shape {
    Shape* next;
    int cnt;
    bool handed; // a name of it went to the application
    char** names() { return reinterpret_cast<char**>(this + 1); }
};

struct TStmt {
    xpkit::Stmt head;
    xpkit::Refusal refusal;
    Db* db;
    char* sql;
    int sqllen;
    char* query;
    size_t querysz;
    int paramcnt;
    Param* params;
    int cursor_opened;
    MYSQL_RES* res;
    MYSQL_ROW row;
    // Every shape the statement's results have had, kept until it is
    // destroyed: a name handed out stays valid as long as the statement,
    // over later executions of other shapes or of none. An execution of a
    // shape met before takes that one's names, so a statement run again and
    // again keeps one copy per shape, not one per execution.
    Shape* shapes;
    Shape* shape; // the last execution's, or null when it had no result
    int colcnt;
    int store_result;
    xp_hashtable_t* paramtab;
    xp_dbistmt_type_t stmt_type;
    bool discard_failed; // closing the last cursor before an execution failed
};

TStmt* st_of(xp_dbistmt_t* p) { return reinterpret_cast<TStmt*>(p); }
TStmt* st_of(xpkit::Stmt* p) { return reinterpret_cast<TStmt*>(p); }

void set_state(Param* p, int s) { p->flags = (p->flags & ~kStateMask) | s; }

// Reads the rest of a result to its end and frees it. A result stored whole
// (or read to its end) holds nothing more from the server, and the client
// reported any error when it read it: it is only freed. The rest of rows
// read one by one the client reads off the wire itself when the result is
// freed, passing over them; what ends them short on the server (a subquery
// of two rows, a killed query) comes as an error packet, which the client
// keeps as the connection's error. Such an error is reported, unless quiet
// (an error of the same call was reported first), and gives false. An error
// that was there before the read belongs to a command the client refused
// meanwhile, not to these rows.
bool read_off(TStmt* st, MYSQL_RES* res, bool quiet)
{
    if (mysql_eof(res)) {
        mysql_free_result(res);
        return true;
    }
    MYSQL* m = st->db->mysql;
    unsigned int before = mysql_errno(m);
    mysql_free_result(res);
    unsigned int code = mysql_errno(m);
    bool failed = code != 0 && code != before;
    if (failed && !quiet)
        XPMYSQL_CLIENT_ERROR(st->db, &st->head);
    return !failed;
}

// Reads off, to their ends, the further results of a multi-statement text
// or a CALL that st ran, so the connection is ready for the next command.
// The first error among them is reported (unless quiet) and gives false: a
// statement of the text failed. Pending results of another statement's
// query are left alone.
bool drain(TStmt* st, bool quiet)
{
    Db* db = st->db;
    if (db->answering != &st->head)
        return true;
    MYSQL* m = db->mysql;
    bool ok = true;
    while (ok && mysql_more_results(m)) {
        int rc = mysql_next_result(m);
        if (rc < 0)
            break;
        if (rc > 0) {
            ok = false;
        } else if (MYSQL_RES* r = mysql_use_result(m)) {
            ok = read_off(st, r, quiet);
            continue;
        } else {
            ok = mysql_field_count(m) == 0;
        }
        if (!ok && !quiet)
            XPMYSQL_CLIENT_ERROR(db, &st->head);
    }
    db->answering = nullptr;
    return ok;
}

bool close_result(TStmt* st, bool quiet = false)
{
    bool ok = read_off(st, st->res, quiet);
    st->res = nullptr;
    st->row = nullptr;
    st->cursor_opened = 0;
    return drain(st, quiet || !ok) && ok;
}

// A cursor left open to the next execution: what its rest failed with is
// that execution's failure.
void close_cursor_step(xpkit::Stmt* s)
{
    TStmt* st = st_of(s);
    if (st->cursor_opened && !close_result(st))
        st->discard_failed = true;
}

void free_shapes(TStmt* st)
{
    while (Shape* s = st->shapes) {
        st->shapes = s->next;
        std::free(s);
    }
    st->shape = nullptr;
}

bool same_names(Shape* s, const MYSQL_FIELD* f, int cnt)
{
    if (s->cnt != cnt)
        return false;
    for (int i = 0; i < cnt; i++)
        if (std::strcmp(s->names()[i], f[i].name) != 0)
            return false;
    return true;
}

// The names of the result just taken: an earlier shape's when they are the
// same (moved to the front, where the next execution looks first), else a
// new copy. False when memory runs out, with the earlier shapes kept.
bool take_names(TStmt* st)
{
    const MYSQL_FIELD* f = mysql_fetch_fields(st->res);
    for (Shape **link = &st->shapes, *s; (s = *link) != nullptr; link = &s->next) {
        if (same_names(s, f, st->colcnt)) {
            *link = s->next;
            s->next = st->shapes;
            st->shapes = st->shape = s;
            return true;
        }
    }
    // Only names the application was given must outlive their execution:
    // the shapes nobody asked for go, so a statement whose names follow its
    // values ("SELECT :v") keeps no copy per value unless they are read.
    for (Shape** link = &st->shapes; Shape* s = *link;) {
        if (s->handed) {
            link = &s->next;
        } else {
            *link = s->next;
            std::free(s);
        }
    }
    st->shape = nullptr;
    size_t n = sizeof(Shape) + static_cast<size_t>(st->colcnt) * sizeof(char*);
    for (int i = 0; i < st->colcnt; i++)
        n += std::strlen(f[i].name) + 1;
    auto* s = static_cast<Shape*>(std::malloc(n));
    if (!s)
        return false;
    s->cnt = st->colcnt;
    s->handed = false;
    char* p = reinterpret_cast<char*>(s->names() + st->colcnt);
    for (int i = 0; i < st->colcnt; i++) {
        size_t k = std::strlen(f[i].name) + 1;
        std::memcpy(p, f[i].name, k);
        s->names()[i] = p;
        p += k;
    }
    s->next = st->shapes;
    st->shapes = st->shape = s;
    return true;
}

// Short of memory while an answer came in, the client stops reading it where
// it is: the rest stays on the wire, and the next command would take it for
// its own answer, or wait for ever on a stream out of step. The connection
// is given up, and its socket shut so that whatever is sent next fails at
// once.
void give_up(Db* db)
{
    xpkit::mark_dead(&db->head);
    mariadb_cancel(db->mysql);
}

// Checked at the end of every call that reads an answer, whichever step met
// the client's refusal: the call's reported error, or the client's code left
// by a later step that met it quietly. A later result of a CALL or of
// several statements that the client failed to read without a code (short
// of memory for its column descriptions) ends the reading as if no results
// were left, while the client still announces more that no statement is
// reading. A call that got that far is failed as running out of memory.
int settled(TStmt* st, int rc)
{
    Db* db = st->db;
    MYSQL* m = db->mysql;
    bool stalled = db->answering == nullptr && mysql_more_results(m);
    bool refused = mysql_errno(m) == kClientOutOfMemory ||
                   (rc < 0 && db->head.last_errcode == static_cast<int>(kClientOutOfMemory));
    if (!stalled && !refused)
        return rc;
    if (rc >= 0) {
        XPMYSQL_REPORT(db, &st->head, "%s", xpkit::kNoMemory);
        rc = -1;
    }
    give_up(db);
    return rc;
}

// ---- Values ----------------------------------------------------------------------

// An optional sign, digits, optionally '.' and digits, and nothing else: the
// only text written into the query without quotes.
bool is_decimal(const char* s, int n)
{
    int i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        i++;
    int digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9')
        i++, digits++;
    if (digits == 0)
        return false;
    if (i < n && s[i] == '.') {
        i++;
        int frac = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            i++, frac++;
        if (frac == 0)
            return false;
    }
    return i == n;
}

void store(Param* p, const char* s, int n, bool quote)
{
    if (n < 0)
        n = 0;
    if (p->bufsz <= n) {
        long long grown = static_cast<long long>(n) * 3 / 2;
        if (grown > INT_MAX)
            grown = INT_MAX;
        if (grown < n)
            grown = n;
        char* nb = static_cast<char*>(std::realloc(p->buf, static_cast<size_t>(grown) + 1));
        if (!nb)
            XP_OUT_OF_MEMORY();
        p->buf = nb;
        p->bufsz = static_cast<int>(grown);
    }
    std::memcpy(p->buf, s, static_cast<size_t>(n));
    p->buf[n] = '\0';
    p->len = n;
    p->quote = quote ? 1 : 0;
    set_state(p, kSet);
}

void mismatch(TStmt* st, int idx)
{
    XPMYSQL_REPORT(st->db, &st->head, kMismatchNum, idx);
    xpkit::bind_failed(&st->db->head, &st->head, &st->refusal, idx);
}

void put_text(TStmt* st, Param* p, const char* s, int n)
{
    if (xpkit::setter_blocked(&st->head))
        return;
    int idx = static_cast<int>(p - st->params);
    if (!xpkit::check_param_length(&st->db->head, kStyle, &st->head, &st->refusal, idx, s, n))
        return;
    if (!s)
        store(p, "null", 4, false);
    else if (!(p->flags & kNumOnly))
        store(p, s, n, true);
    else if (is_decimal(s, n))
        store(p, s, n, false);
    else
        mismatch(st, idx);
}

void put_int(TStmt* st, Param* p, int v)
{
    if (xpkit::setter_blocked(&st->head))
        return;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", v);
    store(p, text, n, (p->flags & kStrOnly) != 0);
}

void put_char(TStmt* st, Param* p, char ch)
{
    if (xpkit::setter_blocked(&st->head))
        return;
    if (!(p->flags & kNumOnly))
        store(p, &ch, 1, true);
    else if (ch >= '0' && ch <= '9')
        store(p, &ch, 1, false);
    else
        mismatch(st, static_cast<int>(p - st->params));
}

Param* at(TStmt* st, int idx)
{
    if (!xpkit::check_param_index(&st->db->head, kStyle, &st->head, idx, st->paramcnt))
        return nullptr;
    return &st->params[idx];
}

// The by-index setters: a pending refusal makes them do nothing, before the
// index is checked, so its text stays for the execution it fails.
Param* settable(TStmt* st, int idx)
{
    return xpkit::setter_blocked(&st->head) ? nullptr : at(st, idx);
}

// ---- Statement operations ------------------------------------------------------------

void __xp_destroy_mysqlstmt_old(xp_dbistmt_t* self)
{
    TStmt* st = st_of(self);
    if (st->cursor_opened)
        settled(st, close_result(st) ? 0 : -1);
    if (st->db->answering == &st->head)
        st->db->answering = nullptr;
    for (int i = 0; i < st->paramcnt; i++) {
        std::free(st->params[i].name);
        std::free(st->params[i].buf);
    }
    std::free(st->params);
    if (st->paramtab)
        xp_destroy_hashtable(st->paramtab);
    free_shapes(st);
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    xpkit::detach_stmt(&st->db->head, &st->head);
    std::free(st->sql);
    std::free(st->query);
    std::free(st);
}

xp_bool __xpmysqlstmt_old_set_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void* value)
{
    return set_stmt_attr(st_of(self), attr, value);
}

xp_bool __xpmysqlstmt_old_get_attr(xp_dbistmt_t* self, xp_dbattr_t attr, void** value)
{
    return get_stmt_attr(st_of(self), attr, value);
}

void __xpmysqlstmt_old_set_param(xp_dbistmt_t* self, int idx, const char* s)
{
    TStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_text(st, p, s, s ? static_cast<int>(strnlen(s, INT_MAX)) : 0);
}

void __xpmysqlstmt_old_set_param_mem(xp_dbistmt_t* self, int idx, const void* ptr, int len)
{
    TStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_text(st, p, static_cast<const char*>(ptr), len);
}

void __xpmysqlstmt_old_set_param_int(xp_dbistmt_t* self, int idx, int v)
{
    TStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_int(st, p, v);
}

void __xpmysqlstmt_old_set_param_char(xp_dbistmt_t* self, int idx, char ch)
{
    TStmt* st = st_of(self);
    if (Param* p = settable(st, idx))
        put_char(st, p, ch);
}

void __xpmysqlstmt_old_clear_params(xp_dbistmt_t* self)
{
    TStmt* st = st_of(self);
    if (st->paramcnt == 0)
        return;
    xpkit::clear_bind_failure(&st->head, &st->refusal);
    for (int i = 0; i < st->paramcnt; i++)
        set_state(&st->params[i], kNotSet);
}

// A parameter without a value fails this execution only: it is no refused
// setting, so the setters stay open for the values of the next one.
int first_unset(xpkit::Stmt* s)
{
    TStmt* st = st_of(s);
    for (int i = 0; i < st->paramcnt; i++) {
        if ((st->params[i].flags & kStateMask) != kSet)
            return i;
    }
    return -1;
}

xpkit::Refusal* refusal_of(xpkit::Stmt* s) { return &st_of(s)->refusal; }

constexpr xpkit::ExecSteps kSteps{true, close_cursor_step, first_unset, refusal_of};

// The query with every value in its marker's place. Sizes are counted in
// size_t: a value may be up to 2 GiB and escaping doubles it. A query no
// buffer can hold (past the address space of a 32-bit process) is reported
// as running out of memory, as a refused allocation is.
bool assemble(TStmt* st, const char** q, unsigned long* qlen)
{
    if (st->paramcnt == 0) {
        *q = st->sql;
        *qlen = static_cast<unsigned long>(st->sqllen);
        return true;
    }
    size_t size = static_cast<size_t>(st->sqllen);
    for (int i = 0; i < st->paramcnt; i++) {
        const Param* p = &st->params[i];
        size_t n = static_cast<size_t>(p->len);
        if (p->quote)
            n = n < SIZE_MAX / 2 ? 2 * (n + 1) : SIZE_MAX;
        if (n >= SIZE_MAX - size) {
            XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
            return false;
        }
        size += n;
    }
    if (!st->query || st->querysz < size) {
        char* nq = static_cast<char*>(std::realloc(st->query, size + 1));
        if (!nq) {
            XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
            return false;
        }
        st->query = nq;
        st->querysz = size;
    }
    char* out = st->query;
    int from = 0;
    for (int i = 0; i < st->paramcnt; i++) {
        const Param* p = &st->params[i];
        std::memcpy(out, st->sql + from, static_cast<size_t>(p->start - from));
        out += p->start - from;
        if (p->quote) {
            *out++ = '\'';
            unsigned long n = mysql_real_escape_string(st->db->mysql, out, p->buf, static_cast<unsigned long>(p->len));
            if (n == static_cast<unsigned long>(-1)) {
                XPMYSQL_CLIENT_ERROR(st->db, &st->head);
                return false;
            }
            out += n;
            *out++ = '\'';
        } else {
            std::memcpy(out, p->buf, static_cast<size_t>(p->len));
            out += p->len;
        }
        from = p->end;
    }
    std::memcpy(out, st->sql + from, static_cast<size_t>(st->sqllen - from));
    out += st->sqllen - from;
    *out = '\0';
    *q = st->query;
    *qlen = static_cast<unsigned long>(out - st->query);
    return true;
}

bool run(TStmt* st)
{
    bool ok = xpkit::begin_execute(&st->db->head, kStyle, &st->head, kSteps);
    if (st->discard_failed) {
        st->discard_failed = false;
        return false;
    }
    if (!ok)
        return false;
    st->shape = nullptr;
    const char* q;
    unsigned long n;
    if (!assemble(st, &q, &n))
        return false;
    if (mysql_real_query(st->db->mysql, q, n)) {
        // Short of memory for a result's column descriptions, the client
        // fails without a code, its rows left on the wire.
        if (mysql_errno(st->db->mysql) != 0) {
            XPMYSQL_CLIENT_ERROR(st->db, &st->head);
        } else {
            XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
            give_up(st->db);
        }
        return false;
    }
    st->db->answering = &st->head;
    return true;
}

int update(TStmt* st)
{
    if (!run(st))
        return -1;
    MYSQL* m = st->db->mysql;
    my_ulonglong rows = 0;
    bool ok = true;
    if (mysql_field_count(m) == 0) {
        rows = mysql_affected_rows(m);
    } else if (MYSQL_RES* r = mysql_use_result(m)) {
        // A statement that returns rows changed none; the rows are read off
        // so the connection can run the next command.
        ok = read_off(st, r, false);
    } else {
        XPMYSQL_CLIENT_ERROR(st->db, &st->head);
        ok = false;
    }
    if (!drain(st, !ok) || !ok)
        return -1;
    if (rows == static_cast<my_ulonglong>(~0ULL))
        return 0;
    return rows > static_cast<my_ulonglong>(INT_MAX) ? INT_MAX : static_cast<int>(rows);
}

int next_row(TStmt* st);

int query(TStmt* st)
{
    if (!run(st))
        return -1;
    MYSQL* m = st->db->mysql;
    st->res = st->store_result ? mysql_store_result(m) : mysql_use_result(m);
    if (!st->res && mysql_field_count(m) == 0) {
        // A statement without a result set (an UPDATE, a CALL that selected
        // nothing this time) has run, and made its change: no rows, not a
        // failure (the client has no error to tell).
        st->colcnt = 0;
        return drain(st, false) ? 0 : -1;
    }
    if (!st->res) {
        XPMYSQL_CLIENT_ERROR(st->db, &st->head);
        drain(st, true);
        return -1;
    }
    st->colcnt = static_cast<int>(mysql_num_fields(st->res));
    st->cursor_opened = 1;
    if (!take_names(st)) {
        // The rows are read off unseen, so the connection runs the next
        // statement.
        XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoMemory);
        close_result(st, true);
        return -1;
    }
    return next_row(st);
}

int next_row(TStmt* st)
{
    if (!st->cursor_opened) {
        XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoCursor);
        return -1;
    }
    MYSQL* m = st->db->mysql;
    unsigned int before = mysql_errno(m);
    st->row = mysql_fetch_row(st->res);
    if (st->row)
        return 1;
    // Row by row, a lost server or a killed query also ends in a null row:
    // only a clean end is the end of the rows. An error that was there
    // before the read belongs to a command the client refused while the
    // rows came (another statement's query, a commit), not to the rows.
    unsigned int code = mysql_errno(m);
    if (code != 0 && code != before) {
        XPMYSQL_CLIENT_ERROR(st->db, &st->head);
        close_result(st, true);
        return -1;
    }
    return close_result(st) ? 0 : -1;
}

int __xpmysqlstmt_old_execute_update(xp_dbistmt_t* self)
{
    TStmt* st = st_of(self);
    return settled(st, update(st));
}

int __xpmysqlstmt_old_execute_query(xp_dbistmt_t* self)
{
    TStmt* st = st_of(self);
    return settled(st, query(st));
}

int __xpmysqlstmt_old_fetch(xp_dbistmt_t* self)
{
    TStmt* st = st_of(self);
    return settled(st, next_row(st));
}

int __xpmysqlstmt_old_get_column_cnt(xp_dbistmt_t* self)
{
    TStmt* st = st_of(self);
    return st->cursor_opened ? st->colcnt : -1;
}

const char* __xpmysqlstmt_old_get_column(xp_dbistmt_t* self, int idx)
{
    TStmt* st = st_of(self);
    if (!st->cursor_opened || !st->row || idx < 0 || idx >= st->colcnt)
        return nullptr;
    return st->row[idx];
}

const char* __xpmysqlstmt_old_get_column_name(xp_dbistmt_t* self, int idx)
{
    TStmt* st = st_of(self);
    if (!st->shape || idx < 0 || idx >= st->shape->cnt)
        return nullptr;
    st->shape->handed = true;
    return st->shape->names()[idx];
}

xp_bool __xpmysqlstmt_old_close_cursor(xp_dbistmt_t* self)
{
    return close_cursor(st_of(self), [](TStmt* st) { return settled(st, close_result(st) ? 0 : -1) == 0; });
}

xp_bool __xpmysqlstmt_old_has_open_cursor(xp_dbistmt_t* self) { return has_open_cursor(st_of(self)); }
int __xpmysqlstmt_old_get_param_cnt(xp_dbistmt_t* self) { return st_of(self)->paramcnt; }

using ByName = NamedArgs<TStmt>;

void __xpmysqlstmt_old_set_param_mem_byname(xp_dbistmt_t* self, const char* name, const void* ptr, int len)
{
    TStmt* st = st_of(self);
    ByName c{st, static_cast<const char*>(ptr), len, 0, 0};
    each_named(st, name, &c, [](ByName* b, Param* p) { put_text(b->st, p, b->s, b->len); });
}

void __xpmysqlstmt_old_set_param_byname(xp_dbistmt_t* self, const char* name, const char* s)
{
    __xpmysqlstmt_old_set_param_mem_byname(self, name, s, s ? static_cast<int>(strnlen(s, INT_MAX)) : 0);
}

void __xpmysqlstmt_old_set_param_int_byname(xp_dbistmt_t* self, const char* name, int v)
{
    TStmt* st = st_of(self);
    ByName c{st, nullptr, 0, v, 0};
    each_named(st, name, &c, [](ByName* b, Param* p) { put_int(b->st, p, b->i); });
}

void __xpmysqlstmt_old_set_param_char_byname(xp_dbistmt_t* self, const char* name, char ch)
{
    TStmt* st = st_of(self);
    ByName c{st, nullptr, 0, 0, ch};
    each_named(st, name, &c, [](ByName* b, Param* p) { put_char(b->st, p, b->ch); });
}

void __xpmysqlstmt_old_register_out_param(xp_dbistmt_t* self, int idx, int)
{
    TStmt* st = st_of(self);
    if (at(st, idx))
        XPMYSQL_REPORT(st->db, &st->head, "%s", kNoOut);
}

void __xpmysqlstmt_old_register_out_param_byname(xp_dbistmt_t* self, const char*, int)
{
    TStmt* st = st_of(self);
    XPMYSQL_REPORT(st->db, &st->head, "%s", kNoOut);
}

const char* __xpmysqlstmt_old_get_param_name(xp_dbistmt_t* self, int idx)
{
    TStmt* st = st_of(self);
    Param* p = at(st, idx);
    return p ? p->name : nullptr;
}

const char* __xpmysqlstmt_old_get_param(xp_dbistmt_t* self, int idx)
{
    TStmt* st = st_of(self);
    Param* p = at(st, idx);
    // The buffer keeps the text of the SQL it becomes: an unquoted "null" is
    // SQL NULL (a text "null" is quoted, and no number reads so), and after
    // clear_params it holds the value no execution will send.
    if (!p || (p->flags & kStateMask) != kSet)
        return nullptr;
    if (!p->quote && p->len == 4 && std::memcmp(p->buf, "null", 4) == 0)
        return nullptr;
    return p->buf;
}

const xp_dbistmt_methods_t _xpdbi_mysql_stmt_methods_old = {
    __xp_destroy_mysqlstmt_old,
    __xpmysqlstmt_old_set_attr,
    __xpmysqlstmt_old_get_attr,
    __xpmysqlstmt_old_set_param,
    __xpmysqlstmt_old_set_param_mem,
    __xpmysqlstmt_old_set_param_int,
    __xpmysqlstmt_old_set_param_char,
    __xpmysqlstmt_old_clear_params,
    __xpmysqlstmt_old_execute_update,
    __xpmysqlstmt_old_execute_query,
    __xpmysqlstmt_old_fetch,
    __xpmysqlstmt_old_get_column_cnt,
    __xpmysqlstmt_old_get_column,
    __xpmysqlstmt_old_get_column_name,
    __xpmysqlstmt_old_close_cursor,
    __xpmysqlstmt_old_has_open_cursor,
    __xpmysqlstmt_old_get_param_cnt,
    __xpmysqlstmt_old_set_param_byname,
    __xpmysqlstmt_old_set_param_mem_byname,
    __xpmysqlstmt_old_set_param_int_byname,
    __xpmysqlstmt_old_set_param_char_byname,
    __xpmysqlstmt_old_register_out_param,
    __xpmysqlstmt_old_register_out_param_byname,
    __xpmysqlstmt_old_get_param_name,
    __xpmysqlstmt_old_get_param,
};

struct Scan {
    const char* sql;
    Param* params;
    int n;       // records made, each with its name
    bool failed; // a name could not be had; the rest is left unscanned
};

void on_marker(void* ctx, const xpkit::Marker& m)
{
    auto* s = static_cast<Scan*>(ctx);
    if (!m.param || s->failed)
        return;
    Param* p = &s->params[s->n];
    p->name = static_cast<char*>(std::malloc(static_cast<size_t>(m.namelen) + 1));
    if (!p->name) {
        s->failed = true;
        return;
    }
    s->n++;
    p->flags = kNotSet | (m.type == 'N' ? kNumOnly : m.type == 'S' ? kStrOnly : 0);
    p->start = m.start;
    p->end = m.end;
    p->quote = m.type == 'S';
    std::memcpy(p->name, s->sql + m.name, static_cast<size_t>(m.namelen));
    p->name[m.namelen] = '\0';
}

}  // namespace

xp_dbistmt_t* create_text(xp_dbi_t* self, const char* sql, int len, const char* name)
{
    Db* db = db_of(self);
    if (len < 0)
        len = static_cast<int>(strnlen(sql, INT_MAX));
    // prepare can say it failed: running out of memory for the statement's
    // parts is reported, and not counted as a fault, rather than fatal.
    auto* st = static_cast<TStmt*>(std::calloc(1, sizeof(TStmt)));
    if (st)
        st->sql = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (!st || !st->sql) {
        std::free(st);
        XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kNoMemory);
        return nullptr;
    }
    st->db = db;
    std::memcpy(st->sql, sql, static_cast<size_t>(len));
    st->sql[len] = '\0';
    st->sqllen = len;
    st->stmt_type = xpkit::stmt_kind(sql, len, xpkit::kKindMysql);
    // The markers of the statement's text, lexed as the server will read it
    // (the server reports whether backslashes escape).
    const xpkit::ScanRules rules = scan_rules(db, xpkit::kScanMysqlText);
    int cnt = xpkit::scan_params(st->sql, len, rules, nullptr, nullptr);
    st->params = static_cast<Param*>(std::calloc(static_cast<size_t>(cnt ? cnt : 1), sizeof(Param)));
    bool made = st->params != nullptr;
    if (made) {
        Scan scan{st->sql, st->params, 0, false};
        xpkit::scan_params(st->sql, len, rules, on_marker, &scan);
        st->paramcnt = scan.n;
        made = !scan.failed;
    }
    // Built after every record exists: the table points into the array.
    if (made && db->named_bind) {
        made = (st->paramtab = xpkit::try_create_named_table()) != nullptr;
        for (int i = 0; made && i < st->paramcnt; i++)
            made = xpkit::try_named_add(st->paramtab, st->params[i].name, &st->params[i]);
    }
    if (!made || !xpkit::try_attach_stmt(&db->head, &st->head, &_xpdbi_mysql_stmt_methods_old, name,
                                         "MySQLSTMT_%d")) {
        for (int i = 0; i < st->paramcnt; i++)
            std::free(st->params[i].name);
        std::free(st->params);
        if (st->paramtab)
            xp_destroy_hashtable(st->paramtab);
        std::free(st->sql);
        std::free(st);
        XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kNoMemory);
        return nullptr;
    }
    st->head.is_select = st->stmt_type == XP_DBISTMT_TYPE_SELECT ? xp_true : xp_false;
    return xpkit::pub(&st->head);
}

}  // namespace xpmysql
