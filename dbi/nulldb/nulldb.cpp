// The null driver: a database driver without a database. It accepts every
// connection operation, counts parameters, recognises queries, returns empty
// results and runs one statement of its own, "SLEEP <ms>", which waits until
// its deadline or until another thread calls the connection's _break. Only
// the timed wait touches state shared between threads.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbi/kit.hpp"
#include "io/deadline.hpp"

namespace {

struct xp_nulldb_t {
    xpkit::Conn head;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool connected;
};

struct xp_nullstmt_t {
    xpkit::Stmt head;
    xp_nulldb_t* db;
    int paramcnt;
    char* sql;
};

// The two errors are constants: the driver keeps no buffer, writes no prefix
// and never logs.
const char kUnbalancedComment[] = "Unbalanced SQL comment.";
const char kBroken[] = "Broken statement execution (too long latency)";

xp_nulldb_t* db_of(xp_dbi_t* self) { return reinterpret_cast<xp_nulldb_t*>(self); }
xp_nullstmt_t* st_of(xp_dbistmt_t* self) { return reinterpret_cast<xp_nullstmt_t*>(self); }

void fail(xp_nulldb_t* db, const char* text)
{
    db->head.last_errmsg = text;
    db->head.last_errmsg_for_log = text;
    xpkit::count_fault(&db->head);
}

// ---- Connection ------------------------------------------------------------------

void xp_destroy_nullstmt(void* self);

void xp_destroy_nulldb(xp_dbi_t* self)
{
    xp_nulldb_t* db = db_of(self);
    xpkit::close_stmts(&db->head);
    xpkit::release_custom(&db->head);
    pthread_cond_destroy(&db->cond);
    pthread_mutex_destroy(&db->mutex);
    std::free(db);
}

xp_bool xpnulldb_set_attr(xp_dbi_t*, xp_dbattr_t, void*) { return xp_true; }
xp_bool xpnulldb_get_attr(xp_dbi_t*, xp_dbattr_t, void**) { return xp_true; }
// Nothing to log into, but a second connect is refused as in every driver,
// so code written against the null driver behaves the same on a real one.
xp_bool xpnulldb_connect(xp_dbi_t* self, const char*, const char*, const char*)
{
    xp_nulldb_t* db = db_of(self);
    if (db->connected) {
        db->head.last_errmsg = db->head.last_errmsg_for_log = xpkit::kAlreadyConnected;
        return xp_false;
    }
    db->connected = true;
    return xp_true;
}
xp_bool xpnulldb_commit(xp_dbi_t*) { return xp_true; }
xp_bool xpnulldb_rollback(xp_dbi_t*) { return xp_true; }

// Wakes a SLEEP statement waiting on this connection; a signal without a
// waiter is lost, as the caller of a break expects nothing to be pending.
xp_bool xpnulldb_break(xp_dbi_t* self)
{
    pthread_cond_signal(&db_of(self)->cond);
    return xp_true;
}

xp_dbistmt_t* xp_create_nullstmt(xp_dbi_t* self, const char* sql, int len, const char* name);

// ---- Statement -----------------------------------------------------------------

void xp_destroy_nullstmt(void* self)
{
    auto* st = static_cast<xp_nullstmt_t*>(self);
    xpkit::detach_stmt(&st->db->head, &st->head);
    std::free(st->sql);
    std::free(st);
}

void xpnullstmt_destroy(xp_dbistmt_t* self) { xp_destroy_nullstmt(self); }
xp_bool xpnullstmt_set_attr(xp_dbistmt_t*, xp_dbattr_t, void*) { return xp_true; }
xp_bool xpnullstmt_get_attr(xp_dbistmt_t*, xp_dbattr_t, void**) { return xp_true; }
void xpnullstmt_set_param(xp_dbistmt_t*, int, const char*) {}
void xpnullstmt_set_param_mem(xp_dbistmt_t*, int, const void*, int) {}
void xpnullstmt_set_param_int(xp_dbistmt_t*, int, int) {}
void xpnullstmt_set_param_char(xp_dbistmt_t*, int, char) {}
void xpnullstmt_clear_params(xp_dbistmt_t*) {}

// The wait of a SLEEP statement in milliseconds, or false when a comment
// behind "SLEEP " is not closed. A number is read from the first digit behind
// the comment; without a comment as strtoul reads the text.
bool sleep_millis(const char* sql, uint32_t* ms)
{
    const char* p = sql + 6;
    if (p[0] == '/' && p[1] == '*') {
        // Sought from the "/*" itself, so "/*/" is already a whole comment.
        const char* close = std::strstr(p, "*/");
        if (!close)
            return false;
        p = close + 2;
        while (*p && !(*p >= '0' && *p <= '9'))
            p++;
    }
    *ms = static_cast<uint32_t>(std::strtoul(p, nullptr, 10));
    return true;
}

int xpnullstmt_execute_update(xp_dbistmt_t* self)
{
    xp_nullstmt_t* st = st_of(self);
    xp_nulldb_t* db = st->db;
    xpkit::count_exec(&db->head);
    if (strncasecmp(st->sql, "SLEEP ", 6) != 0)
        return 0;
    uint32_t ms;
    if (!sleep_millis(st->sql, &ms)) {
        fail(db, kUnbalancedComment);
        return -1;
    }
    // The wait is by a clock that only moves forward: a time of day that is
    // set back or forward, or runs fast, neither stretches a SLEEP nor cuts it
    // short.
    const xp_io::Deadline deadline(int64_t{ms});
    pthread_mutex_lock(&db->mutex);
    const bool timed_out = xp_io::cond_wait_until(&db->cond, &db->mutex, deadline);
    pthread_mutex_unlock(&db->mutex);
    // Any wake-up before the deadline, spurious ones included, is a break.
    if (timed_out)
        return 0;
    fail(db, kBroken);
    return -1;
}

int xpnullstmt_execute_query(xp_dbistmt_t* self)
{
    xpkit::count_exec(&st_of(self)->db->head);
    return 0;
}

int xpnullstmt_fetch(xp_dbistmt_t*) { return 0; }
int xpnullstmt_get_column_cnt(xp_dbistmt_t*) { return 0; }
const char* xpnullstmt_get_column(xp_dbistmt_t*, int) { return nullptr; }
const char* xpnullstmt_get_column_name(xp_dbistmt_t*, int) { return "NONAME"; }
xp_bool xpnullstmt_close_cursor(xp_dbistmt_t*) { return xp_true; }
xp_bool xpnullstmt_has_open_cursor(xp_dbistmt_t*) { return xp_false; }
int xpnullstmt_get_param_cnt(xp_dbistmt_t* self) { return st_of(self)->paramcnt; }
void xpnullstmt_set_param_byname(xp_dbistmt_t*, const char*, const char*) {}
void xpnullstmt_set_param_mem_byname(xp_dbistmt_t*, const char*, const void*, int) {}
void xpnullstmt_set_param_int_byname(xp_dbistmt_t*, const char*, int) {}
void xpnullstmt_set_param_char_byname(xp_dbistmt_t*, const char*, char) {}
void xpnullstmt_register_out_param(xp_dbistmt_t*, int, int) {}
void xpnullstmt_register_out_param_byname(xp_dbistmt_t*, const char*, int) {}
const char* xpnullstmt_get_param_name(xp_dbistmt_t*, int) { return nullptr; }
const char* xpnullstmt_get_param(xp_dbistmt_t*, int) { return nullptr; }

const xp_dbi_methods_t _xpdbi_null_conn_methods = {
    xp_destroy_nulldb, xpnulldb_set_attr, xpnulldb_get_attr, xpnulldb_connect,
    xpnulldb_commit,   xpnulldb_rollback, xp_create_nullstmt, xpnulldb_break,
    nullptr,
};

const xp_dbistmt_methods_t _xpdbi_null_stmt_methods = {
    xpnullstmt_destroy,
    xpnullstmt_set_attr,
    xpnullstmt_get_attr,
    xpnullstmt_set_param,
    xpnullstmt_set_param_mem,
    xpnullstmt_set_param_int,
    xpnullstmt_set_param_char,
    xpnullstmt_clear_params,
    xpnullstmt_execute_update,
    xpnullstmt_execute_query,
    xpnullstmt_fetch,
    xpnullstmt_get_column_cnt,
    xpnullstmt_get_column,
    xpnullstmt_get_column_name,
    xpnullstmt_close_cursor,
    xpnullstmt_has_open_cursor,
    xpnullstmt_get_param_cnt,
    xpnullstmt_set_param_byname,
    xpnullstmt_set_param_mem_byname,
    xpnullstmt_set_param_int_byname,
    xpnullstmt_set_param_char_byname,
    xpnullstmt_register_out_param,
    xpnullstmt_register_out_param_byname,
    xpnullstmt_get_param_name,
    xpnullstmt_get_param,
};

// Running out of memory is the one way a prepare fails: reported with a
// constant text, like the driver's other errors, but counted as no fault:
// the database (there is none) did not refuse anything.
xp_dbistmt_t* no_memory(xp_nulldb_t* db)
{
    db->head.last_errmsg = db->head.last_errmsg_for_log = xpkit::kNoMemory;
    return nullptr;
}

xp_dbistmt_t* xp_create_nullstmt(xp_dbi_t* self, const char* sql, int len, const char* name)
{
    xp_nulldb_t* db = db_of(self);
    if (len < 0)
        len = static_cast<int>(std::strlen(sql));
    auto* st = static_cast<xp_nullstmt_t*>(std::malloc(sizeof(xp_nullstmt_t)));
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (!st || !copy ||
        !xpkit::try_attach_stmt(&db->head, &st->head, &_xpdbi_null_stmt_methods, name, "NULLSTMT_%d")) {
        std::free(copy);
        std::free(st);
        return no_memory(db);
    }
    std::memcpy(copy, sql, static_cast<size_t>(len));
    copy[len] = '\0';
    st->db = db;
    st->paramcnt = xpkit::scan_params(sql, len, xpkit::kScanNull, nullptr, nullptr);
    st->sql = copy;
    st->head.is_select = xpkit::leads_with(sql, len, xpkit::Lead::NonAlnum, "SELECT ") ? xp_true : xp_false;
    return xpkit::pub(&st->head);
}

}  // namespace

extern "C" {

XP_API xp_dbi_t* xp_create_nulldb(void);
XP_API void xpnulldb_set_logging(xp_bool flag);

xp_dbi_t* xp_create_nulldb(void)
{
    auto* db = static_cast<xp_nulldb_t*>(std::malloc(sizeof(xp_nulldb_t)));
    if (!db)
        return nullptr;
    if (!xpkit::try_init_conn(&db->head, &_xpdbi_null_conn_methods, xp_destroy_nullstmt)) {
        std::free(db);
        return nullptr;
    }
    pthread_mutex_init(&db->mutex, nullptr);
    xp_io::cond_init_monotonic(&db->cond);
    db->connected = false;
    return xpkit::pub(&db->head);
}

// The driver never logs; the switch is kept so the library treats every
// driver alike.
void xpnulldb_set_logging(xp_bool flag) { xpkit::_g_logging = flag; }

}  // extern "C"
