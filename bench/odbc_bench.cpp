// The ODBC driver against a raw loop over the same data source: fetching
// 100,000 rows (an integer and a VARCHAR column, read as text) and 100,000
// parameterised inserts in one transaction, on the SQLite and the MariaDB
// source of the tests. The raw loop prepares once, binds with
// SQLBindCol/SQLBindParameter and runs SQLExecute/SQLFetch.
// Needs the tests' MariaDB server: tests/dbi/mariadb.sh start
// build/tests/mariadb, then run this.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <string>

#include "dbi/dbi.h"
#include "support/odbc_sources.h"

namespace {

// Rows loaded into table r, and rows inserted in every insert iteration.
constexpr int kRows = 100000;

// ODBC takes non-const SQLCHAR*. The pointer lasts only as long as s, and for a temporary argument
// that is the end of the calling expression.
SQLCHAR* sq(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// Owns one environment and one connection. ODBC 3 is selected before the connection handle is
// allocated.
struct RawConn {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    explicit RawConn(const xptest::OdbcSource& src)
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        SQLConnect(dbc, sq(src.dsn), SQL_NTS, sq(src.user), SQL_NTS, sq(src.password), SQL_NTS);
    }
    // The connection is disconnected and freed before its environment.
    ~RawConn()
    {
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

// A fresh database with the table to read (kRows rows) and one to fill.
const xptest::OdbcSource* setup(benchmark::State& state, const char* name)
{
    // A missing source or a failed reset marks the benchmark skipped and returns null, and every
    // caller then returns at once.
    const xptest::OdbcSource* src = xptest::odbc_source(name);
    std::string err;
    if (!src || !xptest::odbc_reset(*src, &err)) {
        state.SkipWithError(("no source " + std::string(name) + " " + err).c_str());
        return nullptr;
    }
    RawConn c(*src);
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
    SQLExecDirect(st, sq("CREATE TABLE r (i INTEGER, s VARCHAR(32))"), SQL_NTS);
    SQLExecDirect(st, sq("CREATE TABLE w (i INTEGER, s VARCHAR(32))"), SQL_NTS);
    // Autocommit off makes the 100,000 loads one transaction, committed by SQLEndTran.
    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    SQLPrepare(st, sq("INSERT INTO r VALUES (?, ?)"), SQL_NTS);
    SQLINTEGER i = 0;
    char s[33];
    // SQL_NTS makes the driver read s up to its NUL at each SQLExecute.
    SQLLEN slen = SQL_NTS;
    // The loop counter i is itself the bound value, so each execute sends the current row number.
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &i, 0, nullptr);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 32, 0, s, sizeof s, &slen);
    for (i = 0; i < kRows; i++) {
        // The longest value, "row 99999 of the table", is 22 bytes and fits VARCHAR(32).
        std::snprintf(s, sizeof s, "row %d of the table", static_cast<int>(i));
        SQLExecute(st);
    }
    SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_COMMIT);
    // The statement is freed before RawConn's destructor disconnects.
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return src;
}

xp_dbi_t* driver_conn(const xptest::OdbcSource& src, bool autocommit)
{
    xpdbi_modinit(XP_DBIKIND_ODBC);
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_ODBC);
    // Autocommit is turned off with a null value, before connecting.
    if (!autocommit)
        db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, nullptr);
    db->_vtbl_->connect(db, src.dsn.c_str(), src.user.c_str(), src.password.c_str());
    return db;
}

void BM_FetchDriver(benchmark::State& state, const char* name)
{
    const xptest::OdbcSource* src = setup(state, name);
    if (!src)
        return;
    xp_dbi_t* db = driver_conn(*src, true);
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, "SELECT i, s FROM r", -1, nullptr);
    size_t bytes = 0;
    for (auto _ : state) {
        int rows = 0;
        // execute_query returns 1 on the first row and fetch returns 1 for each further row.
        for (int r = st->_vtbl_->execute_query(st); r == 1; r = st->_vtbl_->fetch(st)) {
            bytes += std::char_traits<char>::length(st->_vtbl_->get_column(st, 0));
            bytes += std::char_traits<char>::length(st->_vtbl_->get_column(st, 1));
            rows++;
        }
        if (rows != kRows)
            state.SkipWithError("rows missing");
    }
    benchmark::DoNotOptimize(bytes);
    db->_vtbl_->destroy(db);
}

void BM_FetchRaw(benchmark::State& state, const char* name)
{
    const xptest::OdbcSource* src = setup(state, name);
    if (!src)
        return;
    RawConn c(*src);
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
    SQLPrepare(st, sq("SELECT i, s FROM r"), SQL_NTS);
    char i[80], s[33];
    SQLLEN ilen, slen;
    // Both columns are bound as text, so the integer is converted to characters on every fetch.
    SQLBindCol(st, 1, SQL_C_CHAR, i, sizeof i, &ilen);
    SQLBindCol(st, 2, SQL_C_CHAR, s, sizeof s, &slen);
    size_t bytes = 0;
    for (auto _ : state) {
        int rows = 0;
        SQLExecute(st);
        while (SQL_SUCCEEDED(SQLFetch(st))) {
            bytes += std::char_traits<char>::length(i) + std::char_traits<char>::length(s);
            rows++;
        }
        // Closing the cursor lets the same prepared statement be executed again in the next
        // iteration.
        SQLCloseCursor(st);
        if (rows != kRows)
            state.SkipWithError("rows missing");
    }
    benchmark::DoNotOptimize(bytes);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
}

void BM_InsertDriver(benchmark::State& state, const char* name)
{
    const xptest::OdbcSource* src = setup(state, name);
    if (!src)
        return;
    xp_dbi_t* db = driver_conn(*src, false);
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, "INSERT INTO w VALUES (:i, :s)", -1, nullptr);
    char s[33];
    for (auto _ : state) {
        for (int i = 0; i < kRows; i++) {
            std::snprintf(s, sizeof s, "row %d of the table", i);
            st->_vtbl_->set_param_int(st, 0, i);
            st->_vtbl_->set_param(st, 1, s);
            // The first failure breaks out of this iteration's inserts.
            if (st->_vtbl_->execute_update(st) != 1) {
                state.SkipWithError(db->last_errmsg);
                break;
            }
        }
        // Rolling back after each iteration keeps w empty. The rollback is part of the timed work.
        db->_vtbl_->rollback(db);
    }
    db->_vtbl_->destroy(db);
}

void BM_InsertRaw(benchmark::State& state, const char* name)
{
    const xptest::OdbcSource* src = setup(state, name);
    if (!src)
        return;
    RawConn c(*src);
    SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
    SQLPrepare(st, sq("INSERT INTO w VALUES (?, ?)"), SQL_NTS);
    SQLINTEGER iv = 0;
    char s[33];
    // ilen gives the integer's size, and slen is set to the written length for each row.
    SQLLEN ilen = sizeof iv, slen = 0;
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &iv, 0, &ilen);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 0, 0, s, sizeof s, &slen);
    for (auto _ : state) {
        for (int i = 0; i < kRows; i++) {
            slen = std::snprintf(s, sizeof s, "row %d of the table", i);
            iv = i;
            SQLLEN rows = 0;
            // Each insert must succeed and report exactly one affected row.
            if (!SQL_SUCCEEDED(SQLExecute(st)) || !SQL_SUCCEEDED(SQLRowCount(st, &rows)) || rows != 1) {
                state.SkipWithError("insert failed");
                break;
            }
        }
        // As in the driver loop, the rollback empties w again and is timed.
        SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
}

// The source name is passed as a string, so sqlite calls setup with "sqlite" and the run is named
// BM_FetchRaw/sqlite. Each run does three iterations.
#define XP_ODBC_BENCH(fn, source) \
    BENCHMARK_CAPTURE(fn, source, #source)->Unit(benchmark::kMillisecond)->Iterations(3)

XP_ODBC_BENCH(BM_FetchRaw, sqlite);
XP_ODBC_BENCH(BM_FetchDriver, sqlite);
XP_ODBC_BENCH(BM_InsertRaw, sqlite);
XP_ODBC_BENCH(BM_InsertDriver, sqlite);
XP_ODBC_BENCH(BM_FetchRaw, mariadb);
XP_ODBC_BENCH(BM_FetchDriver, mariadb);
XP_ODBC_BENCH(BM_InsertRaw, mariadb);
XP_ODBC_BENCH(BM_InsertDriver, mariadb);

}  // namespace

BENCHMARK_MAIN();
