// The driver contract, run against every driver plug-in that exists. Each
// driver adds one row to kDrivers: its kind, how to get a connected
// connection, its default statement-name pattern and a few texts its
// database accepts. Every case below must hold for every row.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dbi/dbi.h"
#ifdef XP_OCI_STANDIN
#include "oci_standin.h"
#endif
#include "support/dbi_values.h"
#include "support/heap_usage.h"
#include "support/odbc_sources.h"
#include "support/scratch_db.h"
#include "support/mariadb.h"

namespace {

// The texts of the column-name cases. Every name handed out must stay
// readable, and unchanged, until its statement is destroyed.
struct ColumnNames {
    // One row whose columns are named alpha and beta; null where the
    // driver's results have no columns.
    const char* query = nullptr;
    // Run on another statement between two executions: changes the schema,
    // which makes the database prepare its statements again; null where the
    // database has no schema.
    const char* schema_change = nullptr;
    // A statement whose result changes shape: shape_setup makes what it
    // reads, shape_query runs it three times. Its first result has the one
    // column first_name_1 and one row; shape_change (run on another
    // statement; null: the statement changes by itself) gives the second
    // result the columns of second_shape, joined by commas, and one row;
    // shape_empty (likewise) leaves the third without rows; later executions
    // keep one shape. Null where the driver's database cannot change a
    // result's shape.
    const char* shape_setup = nullptr;
    const char* shape_query = nullptr;
    const char* shape_change = nullptr;
    const char* second_shape = nullptr;
    const char* shape_empty = nullptr;
};

// The procedures of the CALL cases over a table of three rows, in MySQL's
// dialect; made anew each time, as the MySQL rows share one database.
const char* const kCallSetup[] = {
    "DROP TABLE IF EXISTS xpc_t",
    "CREATE TABLE xpc_t (k INT)",
    "INSERT INTO xpc_t VALUES (1), (2), (3)",
    "DROP PROCEDURE IF EXISTS xpc_none",
    "CREATE PROCEDURE xpc_none(OUT o INT) BEGIN SET o = 1; END",
    "DROP PROCEDURE IF EXISTS xpc_change",
    "CREATE PROCEDURE xpc_change(OUT o INT) BEGIN SET o = 1; UPDATE xpc_t SET k = k + 1; END",
    "DROP PROCEDURE IF EXISTS xpc_empty",
    "CREATE PROCEDURE xpc_empty(OUT o INT) BEGIN SELECT k FROM xpc_t WHERE k < 0; SET o = 1; END",
    "DROP PROCEDURE IF EXISTS xpc_one",
    "CREATE PROCEDURE xpc_one(OUT o INT) BEGIN SET o = 1; SELECT 7 AS k; END",
    "DROP PROCEDURE IF EXISTS xpc_fewer",
    "CREATE PROCEDURE xpc_fewer(OUT o INT, OUT p INT) BEGIN SET o = 1, p = 2; SELECT k FROM xpc_t; END",
    "DROP PROCEDURE IF EXISTS xpc_in",
    "CREATE PROCEDURE xpc_in(IN x INT) BEGIN UPDATE xpc_t SET k = k + x; END",
};

// A CALL run with execute_update: its markers registered as OUT integers,
// or else each set to 1.
struct CallCase {
    const char* sql;
    bool out;
};
const CallCase kCalls[] = {
    // OUT values left in user variables: no marker.
    {"CALL xpc_none(@o)", false},       // selects nothing, changes no row
    {"CALL xpc_change(@o)", false},     // changes 3 rows
    {"CALL xpc_empty(@o)", false},      // an empty result
    {"CALL xpc_one(@o)", false},        // one row
    {"CALL xpc_fewer(@o, @p)", false},  // 3 rows of 1 column, 2 parameters
    {"CALL xpc_none(:o)", true},
    {"CALL xpc_change(:o)", true},
    {"CALL xpc_empty(:o)", true},
    {"CALL xpc_one(:o)", true},
    {"CALL xpc_fewer(:o, :p)", true},
    // An IN marker only: changes 3 rows.
    {"CALL xpc_in(:x)", false},
};
// What execute_update gives for each of kCalls, in its order; -1: the
// driver registers no OUT parameter, and the execution fails for want of a
// value.
using CallCounts = std::array<int, std::size(kCalls)>;

struct DriverSetup {
    const char* name;
    xp_dbikind_t kind;
    const char* name_pattern;  // default statement name, one %d
    // Brings a fresh connection to the connected state; false when the
    // driver's database is not available here.
    bool (*connect)(xp_dbi_t* db);
    const char* any_sql;      // prepares on a connected connection
    const char* empty_query;  // a query without rows
    const char* two_params;   // two markers outside quotes and one inside
    // The one column of the rows 1, 2 and 3 in that order; null where the
    // driver's database gives no rows here.
    const char* three_rows = nullptr;
    // Every statement is made with XP_DBATTR_PREFETCH_ROWS set, so the rows
    // come whole at execution instead of one by one.
    bool prefetch = false;
    ColumnNames names = {};
    // execute_update of kCalls; null where the driver's database has no
    // procedures of MySQL's dialect.
    const CallCounts* calls = nullptr;
};

// Names the driver in test listings instead of dumping its bytes.
void PrintTo(const DriverSetup& d, std::ostream* os) { *os << d.name; }

using xptest::run_sql;

#ifdef XP_TEST_DRIVER_NULLDB
bool connect_nulldb(xp_dbi_t* db) { return db->_vtbl_->connect(db, "", "", "") == xp_true; }
#endif

#ifdef XP_TEST_DRIVER_SQLITE
bool connect_sqlite(xp_dbi_t* db) { return db->_vtbl_->connect(db, xptest::scratch_sqlite_file(), "", "") == xp_true; }
#endif

#if defined(XP_TEST_DRIVER_OCI) && defined(XP_OCI_STANDIN)
const char kOciNamed[] = "SELECT 1 AS \"alpha\", 2 AS \"beta\" FROM DUAL";
// The client describes a query at each execution: after a column is added
// under SELECT *, the statement's next execution brings it.
const ColumnNames kOciShape = {kOciNamed,
                               "CREATE TABLE other_table(y INT)",
                               "CREATE TABLE shape_t AS SELECT 'x' AS \"first_name_1\" FROM DUAL",
                               "SELECT * FROM shape_t",
                               "ALTER TABLE shape_t ADD (\"second_col\" INT)",
                               "first_name_1,second_col",
                               "DELETE FROM shape_t"};

// Each text of kOciShape, answered as the database would, with the changes
// each brings to the query of the table.
void script_oci_shape()
{
    namespace sd = ocistandin;
    auto query = [](std::vector<sd::Column> columns, std::vector<std::vector<sd::Cell>> rows) {
        auto a = std::make_shared<sd::Answer>();
        a->columns = std::move(columns);
        a->rows = std::move(rows);
        return std::make_pair(std::string(kOciShape.shape_query), a);
    };
    sd::Column first{"first_name_1", sd::kVarchar, 1};
    sd::Column second{"second_col", sd::kNumber, 22};
    sd::answer(kOciShape.schema_change, {});
    sd::Answer made;
    made.row_count = 1;
    made.changes = {query({first}, {{sd::text("x")}})};
    sd::answer(kOciShape.shape_setup, made);
    sd::Answer added;
    added.changes = {query({first, second}, {{sd::text("x"), sd::null()}})};
    sd::answer(kOciShape.shape_change, added);
    sd::Answer emptied;
    emptied.row_count = 1;
    emptied.changes = {query({first, second}, {})};
    sd::answer(kOciShape.shape_empty, emptied);
}

// The stand-in client answers the row's empty query with one column and no
// rows, and its query of named columns with their one row; everything else
// the cases only prepare.
bool connect_oci(xp_dbi_t* db)
{
    ocistandin::reset();
    ocistandin::Answer empty;
    empty.columns = {{"A", ocistandin::kNumber, 22}};
    ocistandin::answer("SELECT a FROM t WHERE 1 = 0", empty);
    ocistandin::Answer named;
    named.columns = {{"alpha", ocistandin::kNumber, 22}, {"beta", ocistandin::kNumber, 22}};
    named.rows = {{ocistandin::text("1"), ocistandin::text("2")}};
    ocistandin::answer(kOciNamed, named);
    script_oci_shape();
    // No case reads the stand-in's records, which would grow with every
    // execution of a long run.
    ocistandin::keep_records(false);
    return db->_vtbl_->connect(db, "db", "scott", "tiger") == xp_true;
}
#endif

#ifdef XP_TEST_DRIVER_ODBC
// The ODBC driver on each of its test sources, emptied first.
bool connect_odbc(xp_dbi_t* db, const char* which)
{
    const xptest::OdbcSource* src = xptest::odbc_source(which);
    std::string err;
    if (!src || !xptest::odbc_reset(*src, &err))
        return false;
    return db->_vtbl_->connect(db, src->dsn.c_str(), src->user.c_str(), src->password.c_str()) == xp_true;
}
bool connect_odbc_sqlite(xp_dbi_t* db) { return connect_odbc(db, "sqlite"); }
bool connect_odbc_mariadb(xp_dbi_t* db) { return connect_odbc(db, "mariadb"); }
#endif

#ifdef XP_TEST_DRIVER_MYSQL
// The cases make tables and procedures while other test processes run: each
// process has a database of its own on the run's server, made anew at its
// first connection and dropped at exit. Empty when it cannot be made.
std::string mysql_database(const xptest::MariaDb& s)
{
    static struct Own {
        xptest::MariaDb server;
        std::string name;
        bool made = false;
        bool admin(bool create)
        {
            xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
            bool ok = db && db->_vtbl_->connect(db, xptest::mariadb_unix(server, "mysql").c_str(),
                                                server.user.c_str(), server.password.c_str()) == xp_true;
            ok = ok && run_sql(db, "DROP DATABASE IF EXISTS " + name);
            ok = ok && (!create || run_sql(db, "CREATE DATABASE " + name));
            if (db)
                db->_vtbl_->destroy(db);
            return ok;
        }
        ~Own()
        {
            if (made)
                admin(false);
        }
    } own;
    if (!own.made) {
        own.server = s;
        own.name = "xpconf_" + std::to_string(getpid());
        own.made = own.admin(true);
    }
    return own.made ? own.name : std::string();
}

// The run's MariaDB server, in either statement mode and over either
// transport; a server that is not there fails the test.
bool connect_mysql(xp_dbi_t* db, bool text, bool tcp)
{
    xptest::MariaDb s;
    if (!xptest::mariadb_server(&s)) {
        ADD_FAILURE() << "the test run's MariaDB server is not running";
        return false;
    }
    std::string dbname = mysql_database(s);
    if (dbname.empty()) {
        ADD_FAILURE() << "no database of this process's own on the run's MariaDB server";
        return false;
    }
    if (text)
        db->_vtbl_->set_attr(db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, reinterpret_cast<void*>(1));
    std::string cs = tcp ? xptest::mariadb_tcp(s, dbname) : xptest::mariadb_unix(s, dbname);
    bool ok = db->_vtbl_->connect(db, cs.c_str(), s.user.c_str(), s.password.c_str()) == xp_true;
    EXPECT_TRUE(ok) << (db->last_errmsg ? db->last_errmsg : "");
    return ok;
}
bool connect_mysql_prepared_tcp(xp_dbi_t* db) { return connect_mysql(db, false, true); }
bool connect_mysql_prepared_unix(xp_dbi_t* db) { return connect_mysql(db, false, false); }
bool connect_mysql_text_tcp(xp_dbi_t* db) { return connect_mysql(db, true, true); }
bool connect_mysql_text_unix(xp_dbi_t* db) { return connect_mysql(db, true, false); }

const char kMysqlEmpty[] = "SELECT 1 FROM DUAL WHERE 1 = 0";
const char kMysqlTwo[] = "SELECT :a, :b FROM DUAL WHERE ':x' = ''";
#endif
const char kThreeRows[] = "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3";
const char kNamedQuery[] = "SELECT 1 AS alpha, 2 AS beta";
const char kSchemaChange[] = "CREATE TABLE other_table(y INT)";
// SQLite prepares a statement again when the schema changed since it ran,
// if the statement reads a table (here the schema's own, for its one row of
// the count); a result also changes shape when a column is added under
// SELECT *.
[[maybe_unused]] const ColumnNames kTableShape = {
    "SELECT 1 AS alpha, 2 AS beta FROM (SELECT count(*) FROM sqlite_master)", kSchemaChange, "CREATE TABLE shape_t AS SELECT 'x' AS first_name_1", "SELECT * FROM shape_t",
    "ALTER TABLE shape_t ADD COLUMN second_col INT", "first_name_1,second_col", "DELETE FROM shape_t"};
// SQLite's ODBC driver keeps the columns it described at prepare: a result
// of another shape fails there ("broken result set"), so only the schema
// change is run over it.
[[maybe_unused]] const ColumnNames kTableNoShape = {kTableShape.query, kTableShape.schema_change};
// A procedure's result has the shape of whatever its run selects: here
// one column, then two, then no result, then two from then on, counted in a
// session variable.
[[maybe_unused]] const ColumnNames kCallShape = {
    kNamedQuery, kSchemaChange,
    "CREATE PROCEDURE shape2() BEGIN SET @shape2_runs = IFNULL(@shape2_runs, 0) + 1; "
    "IF @shape2_runs = 1 THEN SELECT 'x' AS first_name_1; "
    "ELSEIF @shape2_runs <> 3 THEN SELECT 'y' AS other, 'z' AS second_col; END IF; END",
    "CALL shape2()", nullptr, "other,second_col", nullptr};
// MariaDB's ODBC source counts a call's first result: the rows of its first
// result set (a marked OUT parameter's values come as a row behind the
// procedure's own results), or with none, the rows its statements changed
// together.
[[maybe_unused]] const CallCounts kOdbcCalls = {0, 3, 0, 1, 3, 1, 1, 0, 1, 3, 3};
// The MySQL driver: a call that selects anything gives 0, one that selects
// nothing the rows its statements changed together; in prepared mode a call
// with markers gives 1, whatever its procedure did. Text mode has no OUT
// parameters.
[[maybe_unused]] const CallCounts kMysqlPreparedCalls = {0, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1};
[[maybe_unused]] const CallCounts kMysqlTextCalls = {0, 3, 0, 0, 0, -1, -1, -1, -1, -1, 3};

// A row for each driver plug-in this build makes (XP_TEST_DRIVER_<KIND>).
const DriverSetup kDrivers[] = {
#ifdef XP_TEST_DRIVER_NULLDB
    {"nulldb", XP_DBIKIND_NULLDB, "NULLSTMT_%d", connect_nulldb, "SELECT 1",
     "SELECT a FROM t WHERE 1 = 0", "SELECT :a, :b FROM t WHERE c = ':x'", nullptr, false, {}},
#endif
#ifdef XP_TEST_DRIVER_SQLITE
    {"sqlite", XP_DBIKIND_SQLITE, "SQLiteSTMT_%d", connect_sqlite, "SELECT 1", "SELECT 1 WHERE 1 = 0",
     "SELECT :a, :b WHERE 'c' = ':x'", kThreeRows, false, kTableShape},
#endif
#if defined(XP_TEST_DRIVER_OCI) && defined(XP_OCI_STANDIN)
    {"oci", XP_DBIKIND_OCI, "OCISTMT_%d", connect_oci, "SELECT 1 FROM DUAL",
     "SELECT a FROM t WHERE 1 = 0", "SELECT :a, :b FROM t WHERE c = ':x'", nullptr, false, kOciShape},
#endif
#ifdef XP_TEST_DRIVER_ODBC
    {"odbc_sqlite", XP_DBIKIND_ODBC, "ODBCSTMT_%d", connect_odbc_sqlite, "SELECT 1", "SELECT 1 WHERE 1 = 0",
     "SELECT :a, :b WHERE 'x' <> ':x'", kThreeRows, false, kTableNoShape},
    {"odbc_mariadb", XP_DBIKIND_ODBC, "ODBCSTMT_%d", connect_odbc_mariadb, "SELECT 1", "SELECT 1 WHERE 1 = 0",
     "SELECT :a, :b WHERE 'x' <> ':x'", kThreeRows, false, kCallShape, &kOdbcCalls},
#endif
#ifdef XP_TEST_DRIVER_MYSQL
    // Each statement mode over each transport, reading rows one by one and
    // with the whole result read at execution.
#define XP_MYSQL_ROW(name, connect, prefetch, calls) \
    {name, XP_DBIKIND_MYSQL, "MySQLSTMT_%d", connect, "SELECT 1", kMysqlEmpty, kMysqlTwo, kThreeRows, prefetch, \
     kCallShape, &calls}
    XP_MYSQL_ROW("mysql_prepared_tcp", connect_mysql_prepared_tcp, false, kMysqlPreparedCalls),
    XP_MYSQL_ROW("mysql_prepared_unix", connect_mysql_prepared_unix, false, kMysqlPreparedCalls),
    XP_MYSQL_ROW("mysql_text_tcp", connect_mysql_text_tcp, false, kMysqlTextCalls),
    XP_MYSQL_ROW("mysql_text_unix", connect_mysql_text_unix, false, kMysqlTextCalls),
    XP_MYSQL_ROW("mysql_prepared_tcp_prefetch", connect_mysql_prepared_tcp, true, kMysqlPreparedCalls),
    XP_MYSQL_ROW("mysql_prepared_unix_prefetch", connect_mysql_prepared_unix, true, kMysqlPreparedCalls),
    XP_MYSQL_ROW("mysql_text_tcp_prefetch", connect_mysql_text_tcp, true, kMysqlTextCalls),
    XP_MYSQL_ROW("mysql_text_unix_prefetch", connect_mysql_text_unix, true, kMysqlTextCalls),
#undef XP_MYSQL_ROW
#endif
};

std::map<void*, int>& releases()
{
    static std::map<void*, int> counts;
    return counts;
}
void count_release(void* p) { releases()[p]++; }

class Conformance : public ::testing::TestWithParam<DriverSetup> {
protected:
    void SetUp() override
    {
        releases().clear();
        xpdbi_modinit(GetParam().kind);
        db = xp_create_dbi(GetParam().kind);
        ASSERT_NE(db, nullptr) << "the plug-in of " << GetParam().name
                               << ".so not found on the loader's search path";
    }
    void TearDown() override
    {
        if (db)
            db->_vtbl_->destroy(db);
    }
    void connect()
    {
        if (!GetParam().connect(db))
            GTEST_SKIP() << GetParam().name << ": no database to connect to";
    }
    xp_dbistmt_t* prepare(const char* name, const char* sql = nullptr)
    {
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql ? sql : GetParam().any_sql, -1, name);
        EXPECT_NE(st, nullptr) << (db->last_errmsg ? db->last_errmsg : "");
        if (st && GetParam().prefetch) {
            EXPECT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void*>(1)));
            int on = 0;
            EXPECT_TRUE(st->_vtbl_->get_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void**>(&on)));
            EXPECT_EQ(on, 1);
        }
        return st;
    }
    // The statement of two parameters, on a driver that checks values; null
    // when the test is skipped (the null driver checks none) or failed.
    xp_dbistmt_t* value_checking_stmt()
    {
        xp_dbistmt_t* st = nullptr;
        make_value_checking_stmt(&st);
        return st;
    }
    void make_value_checking_stmt(xp_dbistmt_t** st)
    {
        if (GetParam().kind == XP_DBIKIND_NULLDB)
            GTEST_SKIP() << "the null driver checks no value";
        connect();
        if (!IsSkipped())
            *st = prepare(nullptr, GetParam().two_params);
    }
    std::string msg() const { return db->last_errmsg ? db->last_errmsg : "(none)"; }
    std::string default_name(int idx)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, GetParam().name_pattern, idx);
        return buf;
    }
    xp_dbi_t* db = nullptr;
};

TEST_P(Conformance, NewConnectionIsInTheInitialState)
{
    EXPECT_NE(db->_vtbl_, nullptr);
    EXPECT_NE(db->_vtbl_->destroy, nullptr);
    EXPECT_NE(db->_vtbl_->connect, nullptr);
    EXPECT_NE(db->_vtbl_->prepare_stmt, nullptr);
    EXPECT_EQ(db->last_errcode, 0);
    EXPECT_EQ(db->last_errmsg, nullptr);
    EXPECT_EQ(db->last_errmsg_for_log, nullptr);
    EXPECT_EQ(db->stmts.cnt, 0);
    EXPECT_EQ(db->nr_faults, 0u);
    EXPECT_EQ(db->nr_execs, 0u);
    EXPECT_EQ(db->data, nullptr);
    EXPECT_EQ(db->unbind, nullptr);
}

TEST_P(Conformance, EveryStatementSlotIsFilled)
{
    connect();
    xp_dbistmt_t* st = prepare(nullptr);
    ASSERT_NE(st, nullptr);
    using slot = void (*)();
    const auto* slots = reinterpret_cast<const slot*>(st->_vtbl_);
    for (size_t i = 0; i < sizeof(xp_dbistmt_methods_t) / sizeof(slot); i++)
        EXPECT_NE(slots[i], nullptr) << "statement slot " << i;
    EXPECT_EQ(st->bind_erridx, -1);
    EXPECT_EQ(st->data, nullptr);
    st->_vtbl_->destroy(st);
}

TEST_P(Conformance, SecondConnectIsRefusedAndTheSessionStays)
{
    connect();
    EXPECT_EQ(db->_vtbl_->connect(db, "", "", ""), xp_false);
    ASSERT_NE(db->last_errmsg, nullptr);
    EXPECT_NE(std::string(db->last_errmsg), "");
    xp_dbistmt_t* st = prepare(nullptr, GetParam().empty_query);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0);
    EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_false);
    st->_vtbl_->destroy(st);
}

TEST_P(Conformance, StatementsTakeFreedSlotsAndDefaultNames)
{
    connect();
    xp_dbistmt_t* a = prepare(nullptr);
    xp_dbistmt_t* b = prepare("");
    xp_dbistmt_t* c = prepare("named");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->idx, 0);
    EXPECT_EQ(b->idx, 1);
    EXPECT_EQ(c->idx, 2);
    EXPECT_EQ(a->name, default_name(0));
    EXPECT_EQ(b->name, default_name(1));
    EXPECT_STREQ(c->name, "named");
    EXPECT_EQ(db->stmts.cnt, 3);
    a->_vtbl_->destroy(a);
    xp_dbistmt_t* d = prepare(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->idx, 0) << "the most recently freed slot comes first";
    EXPECT_EQ(d->name, default_name(0));
    EXPECT_EQ(db->stmts.cnt, 3);
}

TEST_P(Conformance, StatementLookupCountsOpenStatementsInSlotOrder)
{
    connect();
    xp_dbistmt_t* a = prepare("a");
    prepare("b");
    xp_dbistmt_t* c = prepare("c");
    prepare("b");
    EXPECT_EQ(xpdbi_get_stmtindex(db, "c"), 2);
    a->_vtbl_->destroy(a);
    EXPECT_EQ(xpdbi_get_stmtindex(db, "c"), 1);
    EXPECT_EQ(c->idx, 2);
    EXPECT_EQ(xpdbi_get_stmtindex(db, "b"), 0) << "the first of a shared name";
    EXPECT_EQ(xpdbi_get_stmtindex(db, "a"), -1);
    EXPECT_EQ(xpdbi_get_stmtindex(db, "C"), -1) << "names compare case-sensitively";
}

TEST_P(Conformance, CustomDataIsReleasedOnceByItsOwner)
{
    connect();
    int d1, d2, s1, s2;
    xpdbi_bind_custom(db, &d1, count_release);
    xpdbi_bind_custom(db, &d1, count_release);
    EXPECT_EQ(releases()[&d1], 0) << "the same pointer again is kept";
    xpdbi_bind_custom(db, &d2, count_release);
    EXPECT_EQ(releases()[&d1], 1);

    xp_dbistmt_t* st = prepare(nullptr);
    xp_dbistmt_t* open = prepare(nullptr);
    ASSERT_TRUE(st && open);
    xpdbistmt_bind_custom(st, &s1, count_release);
    xpdbistmt_bind_custom(open, &s2, count_release);
    st->_vtbl_->destroy(st);
    EXPECT_EQ(releases()[&s1], 1);

    // Destroying the connection destroys its open statement and releases
    // both its own data and the statement's.
    db->_vtbl_->destroy(db);
    db = nullptr;
    EXPECT_EQ(releases()[&s2], 1);
    EXPECT_EQ(releases()[&d2], 1);
    EXPECT_EQ(releases()[&d1], 1);
}

TEST_P(Conformance, DetachingReleasesAndLeavesNothingToRelease)
{
    connect();
    int d;
    xpdbi_bind_custom(db, &d, count_release);
    xpdbi_bind_custom(db, nullptr, nullptr);
    EXPECT_EQ(releases()[&d], 1);
    db->_vtbl_->destroy(db);
    db = nullptr;
    EXPECT_EQ(releases()[&d], 1);
}

TEST_P(Conformance, CountsParametersAndExecutions)
{
    connect();
    xp_dbistmt_t* st = prepare(nullptr, GetParam().two_params);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->get_param_cnt(st), 2);
    st->_vtbl_->destroy(st);

    st = prepare(nullptr, GetParam().empty_query);
    ASSERT_NE(st, nullptr);
    uint32_t before = db->nr_execs;
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0);
    EXPECT_EQ(db->nr_execs, before + 2);
    EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_false);
}

TEST_P(Conformance, QueryGivesItsRowsInOrderAgainAndAgain)
{
    if (!GetParam().three_rows)
        GTEST_SKIP() << GetParam().name << ": no query with rows here";
    connect();
    xp_dbistmt_t* st = prepare(nullptr, GetParam().three_rows);
    xp_dbistmt_t* empty = prepare(nullptr, GetParam().empty_query);
    ASSERT_TRUE(st && empty);
    auto text = [&](int col) {
        const char* v = st->_vtbl_->get_column(st, col);
        return std::string(v ? v : "(null)");
    };
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << (db->last_errmsg ? db->last_errmsg : "");
        EXPECT_TRUE(st->_vtbl_->has_open_cursor(st));
        EXPECT_EQ(text(0), "1");
        ASSERT_EQ(st->_vtbl_->fetch(st), 1);
        EXPECT_EQ(text(0), "2");
        ASSERT_EQ(st->_vtbl_->fetch(st), 1);
        EXPECT_EQ(text(0), "3");
        EXPECT_EQ(st->_vtbl_->fetch(st), 0);
        EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
        EXPECT_EQ(st->_vtbl_->fetch(st), -1);
        EXPECT_STREQ(db->last_errmsg, "No open result-set cursor.");
        EXPECT_EQ(empty->_vtbl_->execute_query(empty), 0) << (db->last_errmsg ? db->last_errmsg : "");
    }
    // A cursor left half-way: a new execution starts from the first row, and
    // a closed one leaves the connection to the next statement.
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    ASSERT_EQ(st->_vtbl_->fetch(st), 1);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << (db->last_errmsg ? db->last_errmsg : "");
    EXPECT_EQ(text(0), "1");
    ASSERT_EQ(st->_vtbl_->fetch(st), 1);
    EXPECT_TRUE(st->_vtbl_->close_cursor(st));
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_EQ(empty->_vtbl_->execute_query(empty), 0) << (db->last_errmsg ? db->last_errmsg : "");
    EXPECT_EQ(db->nr_faults, 0u);
}

// A value given with a negative length is refused, by index and by name,
// and not taken for an empty value or a text's own length: the next
// execution fails with the refusal's text instead of running with another
// value, and the parameter can be set again after it.
TEST_P(Conformance, NegativeValueLengthFailsTheNextExecution)
{
    xp_dbistmt_t* st = value_checking_stmt();
    if (st == nullptr)
        return;
    for (bool byname : {false, true}) {
        SCOPED_TRACE(byname ? "by name" : "by index");
        uint32_t faults = db->nr_faults;
        st->_vtbl_->set_param(st, 0, "x");
        st->_vtbl_->set_param(st, 1, "y");
        if (byname)
            st->_vtbl_->set_param_mem_byname(st, "B", "abc", -1);
        else
            st->_vtbl_->set_param_mem(st, 1, "abc", -1);
        EXPECT_EQ(msg(), "Invalid parameter length: -1");
        EXPECT_EQ(st->bind_erridx, 1);
        EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
        EXPECT_EQ(msg(), "Invalid parameter length: -1");
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(db->nr_faults, faults);

        st->_vtbl_->set_param_mem(st, 1, "zz", 1);
        int r = st->_vtbl_->execute_query(st);
        if (GetParam().kind == XP_DBIKIND_OCI) {
            // The stand-in client answers only the queries it was given.
            continue;
        }
        ASSERT_GE(r, 0) << msg();
        if (r == 1) {
            EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "x");
            EXPECT_STREQ(st->_vtbl_->get_column(st, 1), "z");
            EXPECT_TRUE(st->_vtbl_->close_cursor(st));
        }
    }
}

// While a refused setting is pending, every setter of the statement does
// nothing, not even report a fault of its own (a bad index, a second
// refusal): the next execution fails with the refusal's text, and the one
// after runs with the other parameter's value held before the refusal.
TEST_P(Conformance, SettersDoNothingWhileARefusalIsPending)
{
    xp_dbistmt_t* st = value_checking_stmt();
    if (st == nullptr)
        return;
    struct Case {
        const char* what;
        void (*set)(xp_dbistmt_t* st);
    };
    const Case cases[] = {
        {"set_param", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "n"); }},
        {"set_param_mem", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "n", 1); }},
        {"set_param_int", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 7); }},
        {"set_param_char", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 0, 'n'); }},
        {"set_param_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "A", "n"); }},
        {"set_param_mem_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem_byname(st, "a", "n", 1); }},
        {"set_param_int_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int_byname(st, "a", 7); }},
        {"set_param_char_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char_byname(st, "a", 'n'); }},
        {"an index out of range", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 5, "n"); }},
        {"another refused length", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "n", -3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st->_vtbl_->set_param(st, 0, "x");
        st->_vtbl_->set_param(st, 1, "y");
        st->_vtbl_->set_param_mem(st, 1, "abc", -1);
        c.set(st);
        EXPECT_EQ(msg(), "Invalid parameter length: -1");
        EXPECT_EQ(st->bind_erridx, 1);
        EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
        EXPECT_EQ(msg(), "Invalid parameter length: -1");
        EXPECT_EQ(st->bind_erridx, -1);
        // What the refused parameter holds then differs by driver.
        st->_vtbl_->set_param(st, 1, "y");
        int r = st->_vtbl_->execute_query(st);
        if (GetParam().kind == XP_DBIKIND_OCI)
            continue;  // the stand-in client answers only the queries it was given
        ASSERT_GE(r, 0) << msg();
        if (r == 1) {
            EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "x");
            EXPECT_STREQ(st->_vtbl_->get_column(st, 1), "y");
            EXPECT_TRUE(st->_vtbl_->close_cursor(st));
        }
    }
}

// A refused setting's text is the error of the execution it fails, whatever
// other errors the connection met in between: the application reads the
// cause from the failed execution, as it would with nothing in between.
TEST_P(Conformance, ARefusalIsTheErrorOfTheExecutionItFails)
{
    xp_dbistmt_t* st = value_checking_stmt();
    if (st == nullptr)
        return;
    struct Case {
        const char* what;
        // Makes another error on the connection; false when it made none
        // with this driver (the row then only shows that nothing changed).
        bool (*other_error)(xp_dbi_t* db, xp_dbistmt_t* st);
    };
    const Case cases[] = {
        {"a bad index to get_param",
         [](xp_dbi_t*, xp_dbistmt_t* st) { return st->_vtbl_->get_param(st, 99) == nullptr; }},
        {"a refused statement attribute",
         [](xp_dbi_t*, xp_dbistmt_t* st) {
             return !st->_vtbl_->set_attr(st, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void*>(1));
         }},
        {"a refused connection attribute",
         [](xp_dbi_t* db, xp_dbistmt_t*) {
             return !db->_vtbl_->set_attr(db, static_cast<xp_dbattr_t>(4321), nullptr);
         }},
        {"fetch without a cursor", [](xp_dbi_t*, xp_dbistmt_t* st) { return st->_vtbl_->fetch(st) == -1; }},
        {"another statement's failed prepare",
         [](xp_dbi_t* db, xp_dbistmt_t*) {
             xp_dbistmt_t* other = db->_vtbl_->prepare_stmt(db, "", -1, nullptr);
             if (other)
                 other->_vtbl_->destroy(other);
             return other == nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st->_vtbl_->set_param(st, 0, "x");
        st->_vtbl_->set_param(st, 1, "y");
        st->_vtbl_->set_param_mem(st, 1, "abc", -1);
        ASSERT_EQ(msg(), "Invalid parameter length: -1");
        const std::string whole = db->last_errmsg_for_log;
        const int code = db->last_errcode;
        if (c.other_error(db, st)) {
            EXPECT_NE(msg(), "Invalid parameter length: -1") << "the case made no error of its own";
        }
        EXPECT_EQ(st->bind_erridx, 1);
        EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
        EXPECT_EQ(msg(), "Invalid parameter length: -1");
        EXPECT_EQ(whole, db->last_errmsg_for_log);
        EXPECT_EQ(db->last_errcode, code);
        EXPECT_EQ(st->bind_erridx, -1);
    }
    // A refusal dropped by clear_params fails nothing later, and its text
    // does not come back.
    st->_vtbl_->set_param_mem(st, 1, "abc", -1);
    st->_vtbl_->clear_params(st);
    EXPECT_EQ(st->bind_erridx, -1);
    EXPECT_EQ(st->_vtbl_->get_param(st, 99), nullptr);
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_EQ(msg(), "Parameter (idx=0) not set!");
}

// The names of the current result, joined by commas.
std::string column_names(xp_dbistmt_t* st)
{
    std::string all;
    for (int i = 0; i < st->_vtbl_->get_column_cnt(st); i++) {
        const char* name = st->_vtbl_->get_column_name(st, i);
        all += (i ? "," : "") + std::string(name ? name : "(null)");
    }
    return all;
}

// Reads a result to its end, which leaves the connection to the next
// statement.
void drain(xp_dbistmt_t* st)
{
    while (st->_vtbl_->fetch(st) == 1) {
    }
}

TEST_P(Conformance, ColumnNamesLiveAsLongAsTheirStatement)
{
    const ColumnNames& t = GetParam().names;
    if (!t.query)
        GTEST_SKIP() << GetParam().name << ": no result columns here";
    connect();
    if (IsSkipped() || HasFailure())
        return;
    auto err = [&] { return std::string(db->last_errmsg ? db->last_errmsg : ""); };
    xp_dbistmt_t* st = prepare(nullptr, t.query);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
    ASSERT_EQ(column_names(st), "alpha,beta");
    const char* alpha = st->_vtbl_->get_column_name(st, 0);
    const char* beta = st->_vtbl_->get_column_name(st, 1);
    // The names kept, and those of the current result where there is one.
    auto still = [&](const char* after, bool result = true) {
        SCOPED_TRACE(after);
        EXPECT_STREQ(alpha, "alpha");
        EXPECT_STREQ(beta, "beta");
        if (result) {
            EXPECT_EQ(column_names(st), "alpha,beta");
        }
    };
    // Again over the open cursor, and again after reading to the end.
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
    still("a second execution");
    drain(st);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
    still("a third execution");
    drain(st);
    if (t.schema_change) {
        ASSERT_TRUE(run_sql(db, t.schema_change)) << err();
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
        still("a schema change");
        drain(st);
    }
    // What execute_update gives for a query differs by driver; the names
    // outlive it either way.
    st->_vtbl_->execute_update(st);
    still("an execution without a result", false);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
    still("the execution after it");
    drain(st);
    st->_vtbl_->destroy(st);

    if (!t.shape_query)
        return;
    ASSERT_TRUE(run_sql(db, t.shape_setup)) << err();
    st = prepare(nullptr, t.shape_query);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
    ASSERT_EQ(column_names(st), "first_name_1");
    const char* first = st->_vtbl_->get_column_name(st, 0);
    drain(st);
    if (t.shape_change) {
        ASSERT_TRUE(run_sql(db, t.shape_change)) << err();
    }
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << err();
    EXPECT_STREQ(first, "first_name_1") << "over a change of shape";
    EXPECT_EQ(column_names(st), t.second_shape) << "the second result's own columns";
    std::vector<const char*> second;
    for (int i = 0; i < st->_vtbl_->get_column_cnt(st); i++)
        second.push_back(st->_vtbl_->get_column_name(st, i));
    drain(st);
    if (t.shape_empty) {
        ASSERT_TRUE(run_sql(db, t.shape_empty)) << err();
    }
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0) << err();
    EXPECT_STREQ(first, "first_name_1") << "over an execution without rows";
    std::string kept;
    for (const char* name : second)
        kept += (kept.empty() ? "" : ",") + std::string(name ? name : "(null)");
    EXPECT_EQ(kept, t.second_shape) << "over an execution without rows";
    st->_vtbl_->destroy(st);
}

// Parameter names, and the texts of values, are the statement's own: they
// stay readable and unchanged over executions, and the names also over new
// values. (The null driver gives neither.)
TEST_P(Conformance, ParameterNamesAndValuesStayOverExecutions)
{
    connect();
    if (IsSkipped() || HasFailure())
        return;
    xp_dbistmt_t* st = prepare(nullptr, GetParam().two_params);
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 0, "one");
    st->_vtbl_->set_param_int(st, 1, 2);
    const char* kept[] = {st->_vtbl_->get_param_name(st, 0), st->_vtbl_->get_param_name(st, 1),
                          st->_vtbl_->get_param(st, 0), st->_vtbl_->get_param(st, 1)};
    auto text = [](const char* p) { return std::string(p ? p : "(null)"); };
    const std::string was[] = {text(kept[0]), text(kept[1]), text(kept[2]), text(kept[3])};
    if (GetParam().kind != XP_DBIKIND_NULLDB) {
        EXPECT_EQ(was[2], "one");
    }
    auto still = [&](int count, const char* after) {
        for (int i = 0; i < count; i++)
            EXPECT_EQ(text(kept[i]), was[i]) << after << ", " << (i < 2 ? "name " : "value ") << i % 2;
    };
    for (int run = 0; run < 2; run++) {
        // What it gives differs by driver and row (the stand-in client knows
        // no answer to it); the names and values outlive it either way.
        st->_vtbl_->execute_query(st);
        drain(st);
        still(4, "an execution");
        EXPECT_EQ(text(st->_vtbl_->get_param(st, 1)), was[3]);
        still(4, "the value read again");
    }
    st->_vtbl_->clear_params(st);
    st->_vtbl_->set_param(st, 0, "a value longer than the first, which may need another buffer");
    still(2, "new values");
    st->_vtbl_->destroy(st);
}

TEST_P(Conformance, RepeatedExecutionKeepsToBoundedMemory)
{
    const ColumnNames& t = GetParam().names;
    connect();
    if (IsSkipped() || HasFailure())
        return;
    if (t.shape_setup) {
        ASSERT_TRUE(run_sql(db, t.shape_setup)) << (db->last_errmsg ? db->last_errmsg : "");
    }
    // The query of named columns (or the empty one) and the statement that
    // changes shape, which keeps one shape once it has had its first three.
    std::vector<xp_dbistmt_t*> sts;
    for (const char* sql : {t.query ? t.query : GetParam().empty_query, t.shape_query})
        if (sql) {
            sts.push_back(prepare(nullptr, sql));
            ASSERT_NE(sts.back(), nullptr);
        }
    constexpr int kRuns = 300;
    auto run = [&](bool steady) {
        for (int i = 0; i < kRuns; i++)
            for (xp_dbistmt_t* st : sts) {
                if (st->_vtbl_->execute_query(st) < 0 && steady)
                    return false;
                column_names(st);
                drain(st);
            }
        return true;
    };
    // The first round takes the changing statement through its first
    // shapes (the case above holds them to the contract); every execution
    // of the rounds measured must succeed.
    run(false);
    // A statement that keeps something of each execution grows in every
    // round; caches of the database library grow in some of them at most.
    size_t least = SIZE_MAX;
    for (int round = 0; round < 3; round++) {
        size_t before = xptest::heap_in_use();
        ASSERT_TRUE(run(true)) << (db->last_errmsg ? db->last_errmsg : "");
        size_t after = xptest::heap_in_use();
        least = std::min(least, after > before ? after - before : 0);
    }
    EXPECT_LT(least, size_t{kRuns}) << "bytes kept over " << kRuns << " executions of each statement";
}

// What execute_update gives for a CALL differs by driver (README: each
// driver's section): each row pins its own count for every kind of
// procedure, without a fault.
TEST_P(Conformance, CallCountIsTheDriversOwn)
{
    const CallCounts* want = GetParam().calls;
    if (!want)
        GTEST_SKIP() << GetParam().name << ": no procedures here";
    connect();
    if (IsSkipped() || HasFailure())
        return;
    for (const char* sql : kCallSetup) {
        std::string why;
        ASSERT_TRUE(run_sql(db, sql, &why)) << why;
    }
    for (size_t i = 0; i < std::size(kCalls); i++) {
        const CallCase& c = kCalls[i];
        SCOPED_TRACE(c.sql);
        xp_dbistmt_t* st = prepare(nullptr, c.sql);
        ASSERT_NE(st, nullptr);
        for (int p = 0; p < st->_vtbl_->get_param_cnt(st); p++) {
            if (c.out)
                st->_vtbl_->register_out_param(st, p, -1);
            else
                st->_vtbl_->set_param_int(st, p, 1);
        }
        const uint32_t faults = db->nr_faults;
        EXPECT_EQ(st->_vtbl_->execute_update(st), (*want)[i]) << msg();
        if ((*want)[i] < 0) {
            EXPECT_EQ(msg(), "Parameter (idx=0) not set!");
        }
        EXPECT_EQ(db->nr_faults, faults);
        st->_vtbl_->destroy(st);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Conformance, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<DriverSetup>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
