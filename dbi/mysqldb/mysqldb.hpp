// MySQL driver, shared between its connection and its two statement
// implementations: server-side prepared statements, or escaped values written
// into the SQL text. The mode is chosen once per connection at connect.
#pragma once

#include <mysql.h>

#include <type_traits>

#include "dbi/kit.hpp"
#include "dbi/mysqldb/mysqldb_mode.hpp"

namespace xpmysql {

struct Db {
    xpkit::Conn head;
    int autocommit;
    unsigned int login_timeout;
    int force_noprep;
    MYSQL* mysql;
    char* charset;
    int named_bind;
    bool connected;
    // Prepared mode: the statement whose rows the client still reads from
    // the server one by one (or whose further results are pending). Until
    // they end the connection carries no other command, and a client call
    // on another statement handle that would send one reads that result off
    // as its own, losing its rows and the protocol's place.
    const xpkit::Stmt* reading;
    // Statement handles destroyed while a result was being read: closing
    // one sends a command, so it waits until the connection is free again.
    MYSQL_STMT** waiting;
    int nwaiting;
    int waitcap;
    // Text mode: the statement whose query the connection's pending results
    // answer (rows read one by one, further results of a CALL or of several
    // statements). The connection's "more results" mark is its alone: another
    // statement that looked at it would read those results off as its own.
    const xpkit::Stmt* answering;
};

inline constexpr xpkit::ErrorStyle kStyle{"|MSQL|", 512, true};

inline Db* db_of(xp_dbi_t* p) { return reinterpret_cast<Db*>(p); }

// The client's last error on the connection, reported with its code and
// counted: a lost server (2006, 2013) sets the dead mark.
void client_error(Db* db, const char* file, int line, const xpkit::Stmt* st);
// The same for a statement handle's error.
void stmt_client_error(Db* db, const char* file, int line, const xpkit::Stmt* st, MYSQL_STMT* h);
void check_errcode(Db* db, unsigned int code);

#define XPMYSQL_CLIENT_ERROR(db, st) ::xpmysql::client_error((db), __FILE__, __LINE__, (st))
#define XPMYSQL_STMT_ERROR(db, st, h) ::xpmysql::stmt_client_error((db), __FILE__, __LINE__, (st), (h))
#define XPMYSQL_REPORT(db, st, ...) XPKIT_REPORT(&(db)->head, ::xpmysql::kStyle, (st), __VA_ARGS__)

// The scanner rules for this connection: backslashes escape inside quotes
// unless the server runs with NO_BACKSLASH_ESCAPES.
xpkit::ScanRules scan_rules(const Db* db, const xpkit::ScanRules& base);

// Converts the first len bytes as atoi would (blanks, a sign, digits),
// clamping to the int range instead of overflowing.
int parse_int(const char* s, int len);

// The bag's free function: destroys a statement of either mode through its
// own table.
void destroy_any_stmt(void* p);

extern const xp_dbi_methods_t _xpdbi_mysql_conn_methods_old;
extern const xp_dbi_methods_t _xpdbi_mysql_conn_methods;

// Closes the statement handles that waited for a result to end; the
// connection closes whatever is left before it logs out.
void close_waiting(Db* db);

xp_dbistmt_t* create_prepared(xp_dbi_t* self, const char* sql, int len, const char* name);
xp_dbistmt_t* create_text(xp_dbi_t* self, const char* sql, int len, const char* name);

// Pieces both statement modes run the same way. S is the mode's statement:
// it starts with the common head and carries db, cursor_opened, params and
// paramtab under the same names.

// Only whether results are stored whole is settable; the statement type is
// read-only; every other attribute is refused the same way in both modes.
template <class S>
xp_bool set_stmt_attr(S* st, xp_dbattr_t attr, void* value)
{
    if (attr == XP_DBATTR_PREFETCH_ROWS) {
        st->store_result = value != nullptr;
        return xp_true;
    }
    return xpkit::refuse_stmt_attr(&st->db->head, kStyle, &st->head, attr) ? xp_true : xp_false;
}

template <class S>
xp_bool get_stmt_attr(S* st, xp_dbattr_t attr, void** value)
{
    int* out = reinterpret_cast<int*>(value);
    if (attr == XP_DBATTR_PREFETCH_ROWS) {
        *out = st->store_result;
        return xp_true;
    }
    if (attr == XP_DBATTR_STMT_TYPE) {
        *out = st->stmt_type;
        return xp_true;
    }
    return xpkit::refuse_stmt_attr(&st->db->head, kStyle, &st->head, attr) ? xp_true : xp_false;
}

// Closing a cursor that is not open is reported; otherwise the mode's own
// finish reads the rest off and releases the result, false when the rest
// failed on the server.
template <class S, class Finish>
xp_bool close_cursor(S* st, Finish finish)
{
    if (!st->cursor_opened) {
        XPMYSQL_REPORT(st->db, &st->head, "%s", xpkit::kNoCursor);
        return xp_false;
    }
    return finish(st) ? xp_true : xp_false;
}

template <class S>
xp_bool has_open_cursor(const S* st) { return st->cursor_opened ? xp_true : xp_false; }

// What a by-name setter hands to each parameter of that name: the
// dispatcher's callback is a plain function, so the arguments travel here.
template <class S>
struct NamedArgs {
    S* st;
    const char* s;
    int len;
    int i;
    char ch;
};

// Runs F (a captureless lambda, default-constructed in the callback) on every
// parameter called name; an unknown name is reported by the dispatcher. A
// setter does nothing at all while a refused setting is pending, so that the
// refusal's text stays for the execution it fails.
template <class S, class F>
void each_named(S* st, const char* name, NamedArgs<S>* ctx, F, bool setter = true)
{
    if (setter && xpkit::setter_blocked(&st->head))
        return;
    using P = std::remove_pointer_t<decltype(st->params)>;
    xpkit::for_each_named(&st->db->head, kStyle, &st->head, st->paramtab, name,
                          [](void* c, void* rec) {
                              F f;
                              f(static_cast<NamedArgs<S>*>(c), static_cast<P*>(rec));
                          },
                          ctx);
}

}  // namespace xpmysql
