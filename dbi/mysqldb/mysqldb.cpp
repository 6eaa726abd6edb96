// MySQL driver connection: connection strings, client options, the choice of
// statement mode, attributes, transactions and the error reporters both
// statement implementations share. Every connection starts with the
// text-mode table; connect keeps it or switches to the prepared-mode one.
#include "dbi/mysqldb/mysqldb.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace xpmysql {

namespace {

// The client keeps process-wide state: started when the plug-in loads and
// released when it unloads, or a leak check flags the client's start-up
// memory.
__attribute__((constructor)) void library_start() { mysql_library_init(0, nullptr, nullptr); }
__attribute__((destructor)) void library_end() { mysql_library_end(); }

constexpr unsigned int kServerGone = 2006;
constexpr unsigned int kServerLost = 2013;

const char kBadConnstr[] = "Invalid Connection String for MySQL: %s";
const char kBadProtocol[] = "Unknown protocol: %s";
const char kBadPort[] = "Invalid Port Number in Connection String: %s";
const char kBadVersion[] = "Incompatible version of server and client. (server=%lu, client=%d)";


void xp_destroy_mysql(xp_dbi_t* self)
{
    Db* db = db_of(self);
    xpkit::release_custom(&db->head);
    xpkit::close_stmts(&db->head);
    close_waiting(db);
    if (db->mysql)
        mysql_close(db->mysql);
    xpkit::free_errbuf(&db->head);
    std::free(db->charset);
    std::free(db);
}

xp_bool set_attr(Db* db, xp_dbattr_t attr, void* value, bool prepared)
{
    int v = static_cast<int>(reinterpret_cast<intptr_t>(value));
    switch (attr) {
    case XP_DBATTR_LOGIN_TIMEOUT:
        db->login_timeout = static_cast<unsigned int>(v);
        return xp_true;
    case XP_DBATTR_AUTOCOMMIT: {
        // An equal value sends nothing, unless the application changed the
        // server's mode by SQL (SET autocommit) and the server now says
        // otherwise.
        bool server_on = (db->mysql->server_status & SERVER_STATUS_AUTOCOMMIT) != 0;
        if (v == db->autocommit && (!db->connected || server_on == (v != 0)))
            return xp_true;
        bool failed;
        if (prepared) {
            failed = mysql_autocommit(db->mysql, v != 0) != 0;
        } else {
            char query[] = "SET AUTOCOMMIT=0";
            if (v != 0)
                query[sizeof query - 2] = '1';
            failed = mysql_query(db->mysql, query) != 0;
        }
        if (failed) {
            XPMYSQL_CLIENT_ERROR(db, nullptr);
            return xp_false;
        }
        db->autocommit = v;
        return xp_true;
    }
    case XP_DBATTR_CHARSET: {
        // The old name goes only once the new one is had: a refused copy
        // must not leave the next connect on the default character set.
        const char* text = static_cast<const char*>(value);
        char* copy = nullptr;
        if (text && !(copy = strdup(text))) {
            XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kNoMemory);
            return xp_false;
        }
        std::free(db->charset);
        db->charset = copy;
        return xp_true;
    }
    case XP_DBATTR_NAMED_BIND:
        db->named_bind = v;
        return xp_true;
    case XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT:
        if (prepared)
            break;
        db->force_noprep = v;
        return xp_true;
    default:
        break;
    }
    return xpkit::refuse_conn_attr(&db->head, kStyle, attr) ? xp_true : xp_false;
}

xp_bool __xpmysql_old_set_attr(xp_dbi_t* self, xp_dbattr_t attr, void* value)
{
    return set_attr(db_of(self), attr, value, false);
}

xp_bool __xpmysql_set_attr(xp_dbi_t* self, xp_dbattr_t attr, void* value)
{
    return set_attr(db_of(self), attr, value, true);
}

xp_bool xpmysql_get_attr(xp_dbi_t* self, xp_dbattr_t attr, void** value)
{
    Db* db = db_of(self);
    int* out = reinterpret_cast<int*>(value);
    switch (attr) {
    case XP_DBATTR_LOGIN_TIMEOUT:
        *out = static_cast<int>(db->login_timeout);
        return xp_true;
    case XP_DBATTR_AUTOCOMMIT:
        *out = db->autocommit;
        return xp_true;
    case XP_DBATTR_CHARSET:
        *value = db->charset;
        return xp_true;
    case XP_DBATTR_NAMED_BIND:
        *out = db->named_bind;
        return xp_true;
    case XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT:
        *out = db->force_noprep;
        return xp_true;
    default:
        return xpkit::refuse_conn_attr(&db->head, kStyle, attr) ? xp_true : xp_false;
    }
}

// The connection string split at every ':' into 3 to 6 fields, empty ones
// kept, pointing into the writable copy.
struct Fields {
    char* f[6];
    int n;
};

bool split_fields(char* text, Fields* out)
{
    out->n = 0;
    char* p = text;
    for (;;) {
        if (out->n == 6)
            return false;
        out->f[out->n++] = p;
        char* colon = std::strchr(p, ':');
        if (!colon)
            break;
        *colon = '\0';
        p = colon + 1;
    }
    return out->n >= 3;
}

// The whole field as a port: decimal digits only, empty meaning the client's
// default.
bool read_port(const char* s, unsigned int* port)
{
    unsigned long v = 0;
    for (const char* p = s; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 65535)
            return false;
    }
    *port = static_cast<unsigned int>(v);
    return true;
}

xp_bool xpmysql_connect(xp_dbi_t* self, const char* connstr, const char* id, const char* password)
{
    Db* db = db_of(self);
    // A second connect would open another session and lose the first.
    if (db->connected) {
        XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kAlreadyConnected);
        return xp_false;
    }
    if (!connstr)
        connstr = "";
    char* copy = strdup(connstr);
    if (!copy) {
        XPMYSQL_REPORT(db, nullptr, "%s", xpkit::kNoMemory);
        return xp_false;
    }
    Fields fl;
    if (!split_fields(copy, &fl)) {
        XPMYSQL_REPORT(db, nullptr, kBadConnstr, connstr);
        std::free(copy);
        return xp_false;
    }
    const char* proto = fl.f[0][0] ? fl.f[0] + 1 : fl.f[0];
    const char *host = nullptr, *socket = nullptr, *dbname = nullptr, *file = nullptr, *group = nullptr;
    unsigned int port = 0;
    if (std::strcmp(proto, "TCP") == 0) {
        host = fl.f[1];
        if (!read_port(fl.f[2], &port)) {
            XPMYSQL_REPORT(db, nullptr, kBadPort, connstr);
            std::free(copy);
            return xp_false;
        }
        dbname = fl.n > 3 ? fl.f[3] : nullptr;
        file = fl.n > 4 ? fl.f[4] : nullptr;
        group = fl.n > 5 ? fl.f[5] : nullptr;
    } else if (std::strcmp(proto, "UNIX") == 0) {
        socket = fl.f[1];
        dbname = fl.f[2];
        file = fl.n > 3 ? fl.f[3] : nullptr;
        group = fl.n > 4 ? fl.f[4] : nullptr;
    } else {
        XPMYSQL_REPORT(db, nullptr, kBadProtocol, proto);
        std::free(copy);
        return xp_false;
    }

    mysql_options(db->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &db->login_timeout);
    // Without a charset the client is told "euckr": what the applications
    // this driver serves have always been given. The client copies each
    // text option; one it could not copy would be left out, and the login go
    // on with the default character set, or without the file or group that
    // name the server, so such a failure fails the connect.
    bool options = mysql_options(db->mysql, MYSQL_SET_CHARSET_NAME, db->charset ? db->charset : "euckr") == 0;
    if (options && file)
        options = mysql_options(db->mysql, MYSQL_READ_DEFAULT_FILE, file) == 0;
    if (options && group)
        options = mysql_options(db->mysql, MYSQL_READ_DEFAULT_GROUP, group) == 0;
    if (!options) {
        XPMYSQL_CLIENT_ERROR(db, nullptr);
        std::free(copy);
        return xp_false;
    }
    MYSQL* ok = mysql_real_connect(db->mysql, host, id, password, dbname, port, socket,
                                   CLIENT_MULTI_STATEMENTS);
    std::free(copy);
    if (!ok) {
        XPMYSQL_CLIENT_ERROR(db, nullptr);
        return xp_false;
    }
    db->connected = true;
    unsigned long version = mysql_get_server_version(db->mysql);
    Mode mode = mode_for(version, db->force_noprep != 0);
    if (mode == Mode::Refuse) {
        XPMYSQL_REPORT(db, nullptr, kBadVersion, version, 60000);
        return xp_false;
    }
    if (mode == Mode::Prepared)
        db->head._vtbl_ = &_xpdbi_mysql_conn_methods;
    db->autocommit = 1;
    return xp_true;
}

// Under autocommit there is nothing to end, unless the application opened
// a transaction itself (BEGIN, START TRANSACTION): the server then says one
// is open, and it is ended as asked, not left to be rolled back when the
// connection closes.
xp_bool end_transaction(Db* db, bool commit, bool prepared)
{
    if (db->autocommit && (db->mysql->server_status & SERVER_STATUS_IN_TRANS) == 0)
        return xp_true;
    bool failed;
    if (prepared)
        failed = (commit ? mysql_commit(db->mysql) : mysql_rollback(db->mysql)) != 0;
    else
        failed = mysql_query(db->mysql, commit ? "COMMIT" : "ROLLBACK") != 0;
    if (failed) {
        XPMYSQL_CLIENT_ERROR(db, nullptr);
        return xp_false;
    }
    return xp_true;
}

xp_bool old_commit(xp_dbi_t* self) { return end_transaction(db_of(self), true, false); }
xp_bool old_rollback(xp_dbi_t* self) { return end_transaction(db_of(self), false, false); }
xp_bool prep_commit(xp_dbi_t* self) { return end_transaction(db_of(self), true, true); }
xp_bool prep_rollback(xp_dbi_t* self) { return end_transaction(db_of(self), false, true); }

void xpmysql_release(xp_dbi_t*) {}

}  // namespace

const xp_dbi_methods_t _xpdbi_mysql_conn_methods_old = {
    xp_destroy_mysql, __xpmysql_old_set_attr, xpmysql_get_attr, xpmysql_connect, old_commit,
    old_rollback,     create_text,            nullptr,          xpmysql_release,
};

const xp_dbi_methods_t _xpdbi_mysql_conn_methods = {
    xp_destroy_mysql, __xpmysql_set_attr, xpmysql_get_attr, xpmysql_connect, prep_commit,
    prep_rollback,    create_prepared,    nullptr,          xpmysql_release,
};

void destroy_any_stmt(void* p)
{
    auto* st = static_cast<xp_dbistmt_t*>(p);
    st->_vtbl_->destroy(st);
}

void check_errcode(Db* db, unsigned int code)
{
    if (code == kServerGone || code == kServerLost)
        xpkit::mark_dead(&db->head);
    else
        xpkit::count_fault(&db->head);
}

void client_error(Db* db, const char* file, int line, const xpkit::Stmt* st)
{
    unsigned int code = mysql_errno(db->mysql);
    xpkit::report(&db->head, kStyle, file, line, st, "%s", mysql_error(db->mysql));
    db->head.last_errcode = static_cast<int>(code);
    check_errcode(db, code);
}

void stmt_client_error(Db* db, const char* file, int line, const xpkit::Stmt* st, MYSQL_STMT* h)
{
    unsigned int code = mysql_stmt_errno(h);
    // A row read row by row that fails on the wire leaves its error on the
    // connection, not on the statement.
    if (code == 0 && mysql_errno(db->mysql) != 0) {
        client_error(db, file, line, st);
        return;
    }
    xpkit::report(&db->head, kStyle, file, line, st, "%s", mysql_stmt_error(h));
    db->head.last_errcode = static_cast<int>(code);
    check_errcode(db, code);
}

xpkit::ScanRules scan_rules(const Db* db, const xpkit::ScanRules& base)
{
    xpkit::ScanRules r = base;
    r.backslash = (db->mysql->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
    return r;
}

int parse_int(const char* s, int len)
{
    int i = 0;
    while (i < len && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool neg = false;
    if (i < len && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    long long v = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return static_cast<int>(v);
}

}  // namespace xpmysql

extern "C" {

XP_API xp_dbi_t* xp_create_mysql(void);
XP_API void xpmysql_set_logging(xp_bool flag);

xp_dbi_t* xp_create_mysql(void)
{
    using xpmysql::Db;
    auto* db = static_cast<Db*>(std::calloc(1, sizeof(Db)));
    if (!db)
        return nullptr;
    db->mysql = mysql_init(nullptr);
    if (!db->mysql) {
        std::free(db);
        return nullptr;
    }
    // One bag from creation, whose free function destroys a statement through
    // its own table, so statements of either mode are destroyed right.
    if (!xpkit::try_init_conn(&db->head, &xpmysql::_xpdbi_mysql_conn_methods_old,
                              xpmysql::destroy_any_stmt)) {
        mysql_close(db->mysql);
        std::free(db);
        return nullptr;
    }
    db->autocommit = 1;
    db->login_timeout = 60;
    db->named_bind = 1;
    return xpkit::pub(&db->head);
}

void xpmysql_set_logging(xp_bool flag) { xpkit::_g_logging = flag; }

}
