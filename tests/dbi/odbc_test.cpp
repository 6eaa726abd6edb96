// The ODBC driver on real data sources through unixODBC: a SQLite file and
// a MariaDB database. The sources differ in places, noted in kSources;
// every test runs on both.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dbi/dbi.h"
#include "support/odbc_sources.h"
#include "support/rows_end.h"
#include "support/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
    const char* name;
    // An UPDATE that matches no row: SQLite answers SQL_NO_DATA, which the
    // driver reports as a failure (-1, "SQL_NO_DATA", a fault); MariaDB
    // answers success and 0 rows.
    int zero_row_update;
    // A query that runs for many seconds unless broken.
    const char* long_query;
    // Stores text longer than its column's declared size.
    bool keeps_long_text;
    const char* long_text_type;
    // Counts the '?' of a text as the statement has them. SQLite's ODBC
    // driver counts with a reading of its own that knows no comments: a
    // quote inside one hides the markers behind it, a '?' inside one
    // counts. Where that count differs, it refuses a query at prepare itself
    // ("parameter marker count incorrect"), and the driver's count check
    // refuses any other statement.
    bool counts_as_the_statement_has_them;
};

const Source kSources[] = {
    {"sqlite", -1,
     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT count(*) FROM c",
     true, "TEXT", false},
    {"mariadb", 0, "SELECT SLEEP(60)", false, "LONGTEXT", true},
};

// Names the source in test listings instead of dumping its bytes.
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// Raw access to the same source, for the values a source itself gives.
class Raw {
public:
    explicit Raw(const xptest::OdbcSource& src)
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        ok_ = SQL_SUCCEEDED(SQLConnect(dbc_, sq(src.dsn), SQL_NTS, sq(src.user), SQL_NTS, sq(src.password), SQL_NTS));
    }
    ~Raw()
    {
        if (ok_)
            SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    bool ok() const { return ok_; }
    // Every row's columns as the source's own full text, read with an ample
    // buffer; nullopt for NULL.
    std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                             std::vector<std::string>* names = nullptr)
    {
        std::vector<std::vector<std::optional<std::string>>> out;
        SQLHSTMT st;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
        EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirect(st, sq(sql), SQL_NTS))) << sql;
        SQLSMALLINT n = 0;
        SQLNumResultCols(st, &n);
        if (names) {
            for (SQLUSMALLINT c = 1; c <= n; c++) {
                std::vector<char> name(1024);
                SQLSMALLINT len = 0;
                SQLDescribeCol(st, c, reinterpret_cast<SQLCHAR*>(name.data()), 1024, &len, nullptr, nullptr, nullptr,
                               nullptr);
                names->push_back(name.data());
            }
        }
        std::vector<char> buf(1 << 20);
        while (SQL_SUCCEEDED(SQLFetch(st))) {
            auto& row = out.emplace_back();
            for (SQLUSMALLINT c = 1; c <= n; c++) {
                SQLLEN ind = 0;
                SQLRETURN rc = SQLGetData(st, c, SQL_C_CHAR, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
                EXPECT_EQ(rc, SQL_SUCCESS) << "raw buffer too small";
                if (ind == SQL_NULL_DATA)
                    row.emplace_back();
                else
                    row.emplace_back(std::string(buf.data(), static_cast<size_t>(ind)));
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return out;
    }

    // A statement prepared once and executed again and again, as a plain
    // program does it: each execution's column names and rows.
    class Prepared {
    public:
        Prepared(Raw& raw, const std::string& sql)
        {
            SQLAllocHandle(SQL_HANDLE_STMT, raw.dbc_, &st_);
            EXPECT_TRUE(SQL_SUCCEEDED(SQLPrepare(st_, sq(sql), SQL_NTS))) << sql;
        }
        ~Prepared() { SQLFreeHandle(SQL_HANDLE_STMT, st_); }
        std::vector<std::vector<std::optional<std::string>>> run(int param, std::vector<std::string>* names)
        {
            SQLINTEGER value = param;
            SQLBindParameter(st_, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &value, 0, nullptr);
            EXPECT_TRUE(SQL_SUCCEEDED(SQLExecute(st_)));
            SQLSMALLINT n = 0;
            SQLNumResultCols(st_, &n);
            names->clear();
            for (SQLUSMALLINT c = 1; c <= n; c++) {
                std::vector<char> name(1024);
                SQLSMALLINT len = 0;
                SQLDescribeCol(st_, c, reinterpret_cast<SQLCHAR*>(name.data()), 1024, &len, nullptr, nullptr,
                               nullptr, nullptr);
                names->push_back(name.data());
            }
            std::vector<std::vector<std::optional<std::string>>> out;
            std::vector<char> buf(1 << 16);
            while (SQL_SUCCEEDED(SQLFetch(st_))) {
                auto& row = out.emplace_back();
                for (SQLUSMALLINT c = 1; c <= n; c++) {
                    SQLLEN ind = 0;
                    SQLGetData(st_, c, SQL_C_CHAR, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
                    row.push_back(ind == SQL_NULL_DATA ? std::nullopt
                                                       : std::optional<std::string>(buf.data()));
                }
            }
            SQLFreeStmt(st_, SQL_CLOSE);
            return out;
        }

    private:
        SQLHSTMT st_ = SQL_NULL_HSTMT;
    };

private:
    static SQLCHAR* sq(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool ok_ = false;
};

class OdbcTest : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        src = xptest::odbc_source(GetParam().name);
        if (!src)
            GTEST_SKIP() << "no " << GetParam().name << " source in this run (ctest provides it)";
        std::string err;
        ASSERT_TRUE(xptest::odbc_reset(*src, &err)) << err;
        xpdbi_modinit(XP_DBIKIND_ODBC);
        xpdbi_set_logging(XP_DBIKIND_ODBC, xp_false);
        db = open();
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        for (xp_dbi_t* d : conns)
            d->_vtbl_->destroy(d);
        if (src)
            xptest::odbc_drop(*src);
    }
    // A new connection, connected unless told otherwise; closed at the end.
    xp_dbi_t* open(bool connect = true, int autocommit = 1)
    {
        xp_dbi_t* d = xp_create_dbi(XP_DBIKIND_ODBC);
        if (!d)
            return nullptr;
        conns.push_back(d);
        if (!autocommit) {
            EXPECT_TRUE(d->_vtbl_->set_attr(d, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void*>(0)));
        }
        if (connect) {
            EXPECT_TRUE(d->_vtbl_->connect(d, src->dsn.c_str(), src->user.c_str(), src->password.c_str()))
                << (d->last_errmsg ? d->last_errmsg : "");
        }
        return d;
    }
    void close(xp_dbi_t* d)
    {
        conns.erase(std::find(conns.begin(), conns.end(), d));
        d->_vtbl_->destroy(d);
    }
    xp_dbistmt_t* prepare(const std::string& sql, xp_dbi_t* on = nullptr)
    {
        xp_dbi_t* d = on ? on : db;
        xp_dbistmt_t* st = d->_vtbl_->prepare_stmt(d, sql.c_str(), -1, nullptr);
        EXPECT_NE(st, nullptr) << sql << ": " << (d->last_errmsg ? d->last_errmsg : "");
        return st;
    }
    int exec(const std::string& sql, xp_dbi_t* on = nullptr)
    {
        xp_dbistmt_t* st = prepare(sql, on);
        if (!st)
            return -2;
        int n = st->_vtbl_->execute_update(st);
        st->_vtbl_->destroy(st);
        return n;
    }
    // Every row of a query through the driver.
    static std::vector<std::vector<std::optional<std::string>>> rows(xp_dbistmt_t* st)
    {
        std::vector<std::vector<std::optional<std::string>>> out;
        for (int r = st->_vtbl_->execute_query(st); r == 1; r = st->_vtbl_->fetch(st)) {
            auto& row = out.emplace_back();
            for (int c = 0; c < st->_vtbl_->get_column_cnt(st); c++) {
                const char* v = st->_vtbl_->get_column(st, c);
                row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            }
        }
        return out;
    }
    std::string count(const std::string& table, xp_dbi_t* on)
    {
        xp_dbistmt_t* st = prepare("SELECT COUNT(*) FROM " + table, on);
        if (!st)
            return "?";
        auto r = rows(st);
        st->_vtbl_->destroy(st);
        return r.size() == 1 && r[0][0] ? *r[0][0] : "?";
    }
    std::string errmsg() const { return db->last_errmsg ? db->last_errmsg : ""; }
    // A prepare the driver refuses by itself: its text, written as the
    // prepare failures are, no fault, and no statement left behind.
    void expect_refused(const char* sql, int len, const std::string& error)
    {
        const uint32_t faults = db->nr_faults;
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql, len, nullptr);
        EXPECT_EQ(st, nullptr);
        EXPECT_EQ(errmsg(), error);
        EXPECT_EQ(std::string(db->last_errmsg_for_log).rfind("|ODBC| (", 0), 0u);
        EXPECT_EQ(db->nr_faults, faults) << "the driver's own finding, no fault";
        EXPECT_EQ(db->stmts.cnt, 0);
        if (st)
            st->_vtbl_->destroy(st);
    }

    const xptest::OdbcSource* src = nullptr;
    xp_dbi_t* db = nullptr;
    std::vector<xp_dbi_t*> conns;
};

// ---- Scanner and error texts -------------------------------------------------------

TEST_P(OdbcTest, PrepareFailureShowsTheRewrittenSqlOnOneLine)
{
    uint32_t faults = db->nr_faults;
    const char* sql =
        "SELECT a\nFROM nosuch WHERE b = :b AND c = :N$c\nAND d = :my_id AND e = : AND f = '--:z' /* :w */";
    EXPECT_EQ(db->_vtbl_->prepare_stmt(db, sql, -1, nullptr), nullptr);
    std::string text = errmsg();
    EXPECT_TRUE(std::regex_search(text, std::regex("^<[0-9A-Z]{5}> [^\n]+ - ")))
        << text;
    const std::string tail =
        " - SELECT a FROM nosuch WHERE b = ? AND c = ? AND d = ?_id AND e = ? AND f = '--:z' /* :w */";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(db->nr_faults, faults + 1);
    EXPECT_EQ(std::string(db->last_errmsg_for_log).rfind("|ODBC| (", 0), 0u);
}

TEST_P(OdbcTest, ParametersAreCountedAndNamedWithoutUnderscoresOrTypeMarkers)
{
    xp_dbistmt_t* st = prepare("SELECT :a, :N$cnt, :a WHERE ':q' <> :my");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->get_param_cnt(st), 4);
    const char* names[] = {"a", "cnt", "a", "my"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(st->_vtbl_->get_param_name(st, i), names[i]);
    EXPECT_EQ(st->_vtbl_->get_param_name(st, 4), nullptr);
    EXPECT_EQ(errmsg(), "Invalid parameter index number: 4 (paramcnt=4)");
}

// A "--" comment runs to the end of its line: a quote inside it opens
// nothing and a marker inside it is no parameter, so every parameter behind
// it is bound and stored.
TEST_P(OdbcTest, MarkersBehindDashCommentsAreBound)
{
    ASSERT_EQ(exec("CREATE TABLE t (a VARCHAR(10), b VARCHAR(10))"), 0);
    struct Case {
        const char* sql;
        bool quote_in_comment;
    } cases[] = {
        {"INSERT INTO t (a, b) VALUES (:a, -- the user's id\n :b)", true},
        {"INSERT INTO t (a, b) -- don't\n VALUES (:a, :b)", true},
        {"INSERT INTO t (a, b) VALUES (:a, -- :b or :a\n :b) -- at the end: :a", false},
    };
    using R = std::vector<std::vector<std::optional<std::string>>>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        xp_dbistmt_t* del = prepare("DELETE FROM t");
        ASSERT_NE(del, nullptr);
        del->_vtbl_->execute_update(del);
        del->_vtbl_->destroy(del);
        ASSERT_EQ(count("t", db), "0");
        if (c.quote_in_comment && !GetParam().counts_as_the_statement_has_them) {
            uint32_t faults = db->nr_faults;
            EXPECT_EQ(db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr), nullptr);
            EXPECT_TRUE(std::regex_search(
                errmsg(), std::regex("^The data source counts [01] parameters in the text, the driver found 2 - ")))
                << errmsg();
            EXPECT_EQ(db->nr_faults, faults) << "the driver's own finding, no fault";
            EXPECT_EQ(db->stmts.cnt, 0);
            continue;
        }
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->_vtbl_->get_param_cnt(st), 2);
        st->_vtbl_->set_param_byname(st, "a", "A");
        st->_vtbl_->set_param_byname(st, "b", "B");
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << errmsg();
        st->_vtbl_->destroy(st);
        xp_dbistmt_t* sel = prepare("SELECT a, b FROM t");
        ASSERT_NE(sel, nullptr);
        EXPECT_EQ(rows(sel), (R{{"A", "B"}}));
        sel->_vtbl_->destroy(sel);
    }
}

// A parameter the data source counts but the driver did not find could
// never be bound and would run as NULL: the text is refused at prepare,
// written as the other prepare failures are, with nothing left behind; the
// driver finds it itself, so it is no fault.
TEST_P(OdbcTest, PrepareRefusesParametersOnlyTheSourceCounts)
{
    ASSERT_EQ(exec("CREATE TABLE t (a VARCHAR(10), b VARCHAR(10))"), 0);
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        // A bare ':' becomes a '?' that is no parameter.
        {"INSERT INTO t VALUES (:,\n :b)",
         "The data source counts 2 parameters in the text, the driver found 1 - INSERT INTO t VALUES (?,  ?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        expect_refused(c.sql, -1, c.error);
    }
    EXPECT_EQ(count("t", db), "0");
    // A '?' inside quoted text is no parameter to anyone.
    xp_dbistmt_t* st = prepare("INSERT INTO t VALUES (:a, '?')");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 0, "x");
    EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << errmsg();
    st->_vtbl_->destroy(st);
    EXPECT_EQ(count("t", db), "1");
}

// The driver knows where it wrote each '?'. A text in which the data
// source's engine may read a parameter anywhere else (a '?' or '?NNN' the
// application wrote, SQLite's :name, #name, @name and $name where the driver
// read quoted text, a marker in MariaDB's "/*!" code), or may read one the driver
// wrote as part of a quoted name or a comment, would bind a value in another
// place, or run a place as NULL, behind a success: it is refused at prepare
// with the driver's own text, whatever the data source counts, with no
// fault and nothing left behind. MariaDB's user variables and '$' names stay
// ordinary SQL there, as that source reports itself as MariaDB.
TEST_P(OdbcTest, PrepareRefusesParameterPlacesTheDriverDidNotWrite)
{
    const bool mariadb = std::string(GetParam().name) == "mariadb";
    const std::string unbound = "The text holds a parameter the driver cannot bind ";
    const std::string hidden = "The data source may read the marker of parameter (idx=";
    using V = std::optional<std::string>;
    struct Case {
        const char* sql;
        // The refusal on each source (after the prefix), or null where the
        // text runs and gives row, or is refused by the source with its own
        // text when row is empty.
        const char* sqlite;
        const char* mariadb;
        std::vector<V> row;  // with a = "A", b = "B"
    };
    const Case cases[] = {
        {"SELECT :a, ?1 /* ' */, :b /* ' */", "(?1) - SELECT ?, ?1 /* ' */, ? /* ' */",
         "(?1) - SELECT ?, ?1 /* ' */, ? /* ' */", {}},
        {"SELECT :a, ?", "(?) - SELECT ?, ?", "(?) - SELECT ?, ?", {}},
        {"SELECT ?5, :a", "(?5) - SELECT ?5, ?", "(?5) - SELECT ?5, ?", {}},
        // Quoted for the driver, not for SQLite's engine; on MariaDB's
        // source the driver reads backquoted names as the server does.
        {"SELECT 1 AS `it's`, :a, '?'", "(?) - SELECT 1 AS `it's`, :a, '?'", nullptr, {"1", "A", "?"}},
        {"SELECT 1 AS [it's], :a AS [']", "(:a) - SELECT 1 AS [it's], :a AS [']", nullptr, {}},
        {"SELECT :a AS `x:b`", "1) as quoted text or a comment - SELECT ? AS `x?`", nullptr, {"A"}},
        // SQLite's source counts the '?' in the comment, and refuses.
        {"SELECT :a /*! , ? */, 1", nullptr, "(?) - SELECT ? /*! , ? */, 1", {}},
        // A comment on MariaDB's source, SQLite's '#name' parameter.
        {"SELECT :a, :b # :c #d\n", "(#d) - SELECT ?, ? # ? #d ", nullptr, {"A", "B"}},
        // SQLite's named parameters; ordinary SQL for MariaDB.
        {"SELECT @x, :a", "(@x) - SELECT @x, ?", nullptr, {std::nullopt, "A"}},
        {"SELECT :a AS $x", "($x) - SELECT ? AS $x", nullptr, {"A"}},
        {"SELECT :a AS a$x, '?', \"?\", '@b', 1 /* :c */", nullptr, nullptr, {"A", "?", "?", "@b", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const char* refusal = mariadb ? c.mariadb : c.sqlite;
        if (refusal) {
            const bool place = refusal[0] != '(';
            expect_refused(c.sql, -1, (place ? hidden : unbound) + refusal);
            continue;
        }
        if (c.row.empty()) {
            EXPECT_EQ(db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr), nullptr);
            EXPECT_EQ(errmsg().rfind("<", 0), 0u) << errmsg();
            continue;
        }
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        for (int i = 0; i < st->_vtbl_->get_param_cnt(st); i++)
            st->_vtbl_->set_param(st, i, i == 0 ? "A" : "B");
        EXPECT_EQ(rows(st), std::vector<std::vector<V>>{c.row}) << errmsg();
        st->_vtbl_->destroy(st);
    }
}

// A text without a statement is refused at prepare on every source, with
// nothing left behind and no fault (the driver finds it itself); the
// sources themselves differ (a syntax error, no data at execution, or
// success having run nothing).
TEST_P(OdbcTest, PrepareRefusesATextWithoutAStatement)
{
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"", "No statement in the text - "},
        {";", "No statement in the text - ;"},
        {" \t\n ", "No statement in the text -  \t  "},
        {"-- it's only a comment :a", "No statement in the text - -- it's only a comment :a"},
        {"/* a */ ;\n-- b\n", "No statement in the text - /* a */ ; -- b "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        expect_refused(c.sql, -1, c.error);
    }
    // Only the given length is the text.
    expect_refused("  SELECT 1", 2, "No statement in the text -   ");
}

// On a MariaDB or MySQL source the driver reads markers as the server lexes
// the text: a backslash escapes the next byte inside quotes, '#' and "-- "
// open comments, "--x" is a minus and a negation, a backquoted name is
// quoted. Every marker outside them is bound, none inside is taken, and the
// names stay the driver's own (letters, digits and '$').
TEST_P(OdbcTest, MysqlSourceReadsMarkersAsTheServerLexes)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "the lexing of MariaDB's server";
    using V = std::optional<std::string>;
    struct Case {
        const char* sql;
        std::vector<std::string> names;
        std::vector<V> row;  // with a = "5", b = "3" and any other "X"
    };
    const Case cases[] = {
        {"SELECT 'it\\'s', :p", {"p"}, {"it's", "X"}},
        {"SELECT \"say \\\"hi\\\"\", :p", {"p"}, {"say \"hi\"", "X"}},
        {"SELECT 'a\\\\', :p", {"p"}, {"a\\", "X"}},
        {"SELECT 'it\\'s', :p$1", {"p$1"}, {"it's", "X"}},
        {"SELECT :a, 'x' # it's :b\n, :b", {"a", "b"}, {"5", "x", "3"}},
        {"SELECT :a # only :a here", {"a"}, {"5"}},
        {"SELECT :a -- it's :b\n, :b", {"a", "b"}, {"5", "3"}},
        {"SELECT :a --:b", {"a", "b"}, {"8"}},
        {"SELECT :a AS `it's`, :b AS `x:y`", {"a", "b"}, {"5", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const uint32_t faults = db->nr_faults;
        xp_dbistmt_t* st = prepare(c.sql);
        if (!st)
            continue;
        std::vector<std::string> names;
        for (int i = 0; i < st->_vtbl_->get_param_cnt(st); i++) {
            names.push_back(st->_vtbl_->get_param_name(st, i));
            st->_vtbl_->set_param(st, i, names.back() == "a" ? "5" : names.back() == "b" ? "3" : "X");
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(rows(st), std::vector<std::vector<V>>{c.row}) << errmsg();
        EXPECT_EQ(db->nr_faults, faults);
        st->_vtbl_->destroy(st);
    }
}

// A procedure's OUT value comes back to the marker the driver wrote for it,
// also behind a quote that holds a backslash escape.
TEST_P(OdbcTest, MysqlSourceCallFindsItsOutMarkerAsTheServerLexes)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE PROCEDURE pq(IN s VARCHAR(10), OUT o VARCHAR(10)) BEGIN SET o = CONCAT(s, '!'); END"), 0)
        << errmsg();
    struct Case {
        const char* sql;
        const char* out;
    } cases[] = {
        {"CALL pq('it\\'s', :o)", "it's!"},
        {"CALL pq(\"say \\\"hi\\\"\", :o)", "say \"hi\"!"},
        {"CALL pq('a\\\\', :o) # it's :x", "a\\!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        xp_dbistmt_t* st = prepare(c.sql);
        if (!st)
            continue;
        ASSERT_EQ(st->_vtbl_->get_param_cnt(st), 1);
        st->_vtbl_->register_out_param(st, 0, 10);
        EXPECT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
        const char* v = st->_vtbl_->get_param(st, 0);
        EXPECT_EQ(std::string(v ? v : "(null)"), c.out);
        st->_vtbl_->destroy(st);
    }
}

// A server under NO_BACKSLASH_ESCAPES reads a backslash as an ordinary
// byte where the driver read an escape. Such a text is refused at prepare,
// never run with a value in another place: where the server's reading is
// still SQL, by the count check (the source counts fewer parameters than the
// driver wrote; the driver's own finding, no fault), elsewhere by the
// server's syntax error (a fault).
TEST_P(OdbcTest, MysqlSourceWithoutBackslashEscapesRefusesTheTextAtPrepare)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "the sql_mode of MariaDB's server";
    ASSERT_EQ(exec("SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"), 0) << errmsg();
    struct Case {
        const char* sql;
        const char* error;  // the whole text, or the end of the server's
        bool server;
    } cases[] = {
        {"SELECT 'a\\' # ', :p",
         "The data source counts 0 parameters in the text, the driver found 1 - SELECT 'a\\' # ', ?", false},
        {"SELECT \"a\\\" -- \", :p\n",
         "The data source counts 0 parameters in the text, the driver found 1 - SELECT \"a\\\" -- \", ? ", false},
        {"SELECT 'it\\'s', :p", "near '', ?' at line 1 - SELECT 'it\\'s', ?", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        if (!c.server) {
            expect_refused(c.sql, -1, c.error);
            continue;
        }
        const uint32_t faults = db->nr_faults;
        EXPECT_EQ(db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr), nullptr);
        const std::string text = errmsg();
        const std::string tail = c.error;
        EXPECT_EQ(text.rfind("<42000> ", 0), 0u) << text;
        EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
        EXPECT_EQ(db->nr_faults, faults + 1);
        EXPECT_EQ(db->stmts.cnt, 0);
    }
    // A quote written twice reads the same either way.
    xp_dbistmt_t* st = prepare("SELECT 'it''s', :p");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 0, "X");
    using V = std::optional<std::string>;
    EXPECT_EQ(rows(st), (std::vector<std::vector<V>>{{"it's", "X"}})) << errmsg();
    st->_vtbl_->destroy(st);
}

// SQLite reads '#name' as a parameter, as it does ':name', '@name' and
// '$name': on SQLite's source the driver refuses a text holding one (it
// could never be bound), where MariaDB's reads a comment.
TEST_P(OdbcTest, HashNamesAreSqliteParametersAndMariadbComments)
{
    const bool sqlite = std::string(GetParam().name) == "sqlite";
    using V = std::optional<std::string>;
    struct Case {
        const char* sql;
        const char* sqlite;  // the refusal there, or null where it runs
        std::vector<V> row;  // with a = "A"
    } cases[] = {
        {"SELECT :a #b", "(#b) - SELECT ? #b", {"A"}},
        {"SELECT :a AS x, 1 AS y#b", "(#b) - SELECT ? AS x, 1 AS y#b", {"A", "1"}},
        // SQL on both: SQLite adds a second parameter to 1.
        {"SELECT :a AS x, #b\n + 1", "(#b) - SELECT ? AS x, #b  + 1", {"A", "1"}},
        {"SELECT :a, '#b' /* #c */ -- #d\n", nullptr, {"A", "#b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        if (sqlite && c.sqlite) {
            expect_refused(c.sql, -1, std::string("The text holds a parameter the driver cannot bind ") + c.sqlite);
            continue;
        }
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param(st, 0, "A");
        EXPECT_EQ(rows(st), std::vector<std::vector<V>>{c.row}) << errmsg();
        st->_vtbl_->destroy(st);
    }
}

// SQLite's ODBC driver counts the '?' of a text with a reading of its own
// that knows no comments: a '?' inside one counts, and a quote inside one
// hides what follows up to the next quote. Where its count differs from
// SQLite's, it refuses a query itself at prepare (its own text, a fault);
// any other statement it prepares, and the driver's count check refuses it
// (no fault). A text on which the two counts agree runs.
TEST_P(OdbcTest, SqliteSourceRefusesWhatItsOwnCountMisreads)
{
    if (GetParam().counts_as_the_statement_has_them)
        GTEST_SKIP() << "this source counts as the statement has them";
    ASSERT_EQ(exec("CREATE TABLE t (a VARCHAR(10), b VARCHAR(10))"), 0);
    const std::string miscount = "<HY000> [SQLite]parameter marker count incorrect - ";
    struct Case {
        const char* sql;
        std::string error;  // empty: it runs
        bool fault;
    } cases[] = {
        {"SELECT :a /* ? */", miscount + "SELECT ? /* ? */", true},
        {"SELECT :a -- ?\n", miscount + "SELECT ? -- ? ", true},
        {"SELECT :a -- it's\n, :b", miscount + "SELECT ? -- it's , ?", true},
        {"WITH c AS (SELECT :a AS x /* it's */) SELECT x, :b FROM c",
         miscount + "WITH c AS (SELECT ? AS x /* it's */) SELECT x, ? FROM c", true},
        {"INSERT INTO t VALUES (:a, :b) /* ? */",
         "The data source counts 3 parameters in the text, the driver found 2 - INSERT INTO t VALUES (?, ?) /* ? */",
         false},
        {"INSERT INTO t (a, b) -- don't\n VALUES (:a, :b)",
         "The data source counts 0 parameters in the text, the driver found 2 - INSERT INTO t (a, b) -- don't  "
         "VALUES (?, ?)",
         false},
        {"UPDATE t SET a = :a /* it's */, b = :b",
         "The data source counts 1 parameters in the text, the driver found 2 - UPDATE t SET a = ? /* it's */, b = ?",
         false},
        {"SELECT :a, :b -- it's\n", "", false},
        {"SELECT :a, :b /* it's ? */", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        if (c.error.empty()) {
            xp_dbistmt_t* st = prepare(c.sql);
            ASSERT_NE(st, nullptr);
            st->_vtbl_->set_param(st, 0, "A");
            st->_vtbl_->set_param(st, 1, "B");
            using V = std::optional<std::string>;
            EXPECT_EQ(rows(st), (std::vector<std::vector<V>>{{"A", "B"}})) << errmsg();
            st->_vtbl_->destroy(st);
            continue;
        }
        if (!c.fault) {
            expect_refused(c.sql, -1, c.error);
            continue;
        }
        const uint32_t faults = db->nr_faults;
        EXPECT_EQ(db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr), nullptr);
        EXPECT_EQ(errmsg(), c.error);
        EXPECT_EQ(db->nr_faults, faults + 1);
        EXPECT_EQ(db->stmts.cnt, 0);
    }
}

TEST_P(OdbcTest, FailedConnectReportsTheDriverManagerWithoutAFault)
{
    xp_dbi_t* d = open(false);
    EXPECT_FALSE(d->_vtbl_->connect(d, "xpnosuchdsn", "", ""));
    std::string text = d->last_errmsg ? d->last_errmsg : "";
    EXPECT_TRUE(std::regex_search(text, std::regex("^<IM002> .*Data source name not found"))) << text;
    EXPECT_EQ(d->nr_faults, 0u);
    // Nothing was kept: a later connect to a real source works.
    EXPECT_TRUE(d->_vtbl_->connect(d, src->dsn.c_str(), src->user.c_str(), src->password.c_str()));
}

TEST_P(OdbcTest, FailingExecuteReportsWithTheStatementNameAndCountsAFault)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER PRIMARY KEY)"), 0);
    ASSERT_EQ(exec("INSERT INTO t VALUES (1)"), 1);
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, "INSERT INTO t VALUES (:k)", -1, "ins");
    ASSERT_NE(st, nullptr);
    uint32_t faults = db->nr_faults;
    st->_vtbl_->set_param_int(st, 0, 1);
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_TRUE(std::regex_search(errmsg(), std::regex("^<(23000|HY000)> .+"))) << errmsg();
    EXPECT_NE(std::string(db->last_errmsg_for_log).find(") <ins> <"), std::string::npos);
    EXPECT_EQ(db->nr_faults, faults + 1);
    if (std::string(GetParam().name) == "mariadb") {
        EXPECT_EQ(db->last_errcode, 1062);
    }
    // A parameter without value is refused before the source sees it, and
    // is no fault.
    st->_vtbl_->clear_params(st);
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_EQ(errmsg(), "Parameter (idx=0) not set!");
    EXPECT_EQ(db->nr_faults, faults + 1);
    st->_vtbl_->set_param_int(st, 0, 2);
    EXPECT_EQ(st->_vtbl_->execute_update(st), 1);
}

// A refused setting's text is the error of the execution it fails, with
// bind_erridx back to -1, whatever errors the connection met in between;
// the statement ran nothing, and the next execution runs.
TEST_P(OdbcTest, RefusalTextOutlivesOtherErrorsBeforeTheExecution)
{
    ASSERT_EQ(exec("CREATE TABLE t (a VARCHAR(10))"), 0);
    struct Case {
        const char* what;
        void (*between)(xp_dbi_t* db, xp_dbistmt_t* st, xp_dbistmt_t* other);
        const char* its_text;  // the error it leaves, as a pattern
    };
    const Case cases[] = {
        {"another statement's failed prepare",
         [](xp_dbi_t* db, xp_dbistmt_t*, xp_dbistmt_t*) {
             EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "SELECT a FROM nosuch", -1, nullptr), nullptr);
         },
         "^<[0-9A-Z]{5}> .*nosuch"},
        {"get_param out of range",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) { EXPECT_EQ(st->_vtbl_->get_param(st, 99), nullptr); },
         "^Invalid parameter index number: 99"},
        {"a refused connection attribute",
         [](xp_dbi_t* db, xp_dbistmt_t*, xp_dbistmt_t*) {
             EXPECT_FALSE(db->_vtbl_->set_attr(db, static_cast<xp_dbattr_t>(99), nullptr));
         },
         "^Invalid attribute type for Connection: 99$"},
        {"a refused statement attribute",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) {
             EXPECT_FALSE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, nullptr));
         },
         "^Invalid attribute type for Statement: "},
        {"fetch without a cursor",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) { EXPECT_EQ(st->_vtbl_->fetch(st), -1); },
         "^No open result-set cursor\\.$"},
        {"another statement's failed execution",
         [](xp_dbi_t*, xp_dbistmt_t*, xp_dbistmt_t* other) { EXPECT_EQ(other->_vtbl_->execute_update(other), -1); },
         "^Parameter \\(idx=0\\) not set!$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xp_dbistmt_t* st = prepare("INSERT INTO t VALUES (:a)");
        xp_dbistmt_t* other = prepare("INSERT INTO t VALUES (:b)");
        ASSERT_TRUE(st && other);
        st->_vtbl_->set_param(st, 0, "held");
        st->_vtbl_->set_param_mem(st, 0, "x", -1);
        ASSERT_EQ(errmsg(), "Invalid parameter length: -1");
        const std::string before = count("t", db);
        c.between(db, st, other);
        EXPECT_TRUE(std::regex_search(errmsg(), std::regex(c.its_text))) << errmsg();
        EXPECT_EQ(st->bind_erridx, 0);
        const uint32_t faults = db->nr_faults;
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_EQ(errmsg(), "Invalid parameter length: -1");
        EXPECT_NE(std::string(db->last_errmsg_for_log).find("|ODBC| ("), std::string::npos);
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(db->nr_faults, faults);
        EXPECT_EQ(count("t", db), before) << "nothing ran";
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << errmsg();
        st->_vtbl_->destroy(st);
        other->_vtbl_->destroy(other);
    }
    xp_dbistmt_t* q = prepare("SELECT DISTINCT a FROM t");
    ASSERT_NE(q, nullptr);
    using V = std::optional<std::string>;
    EXPECT_EQ(rows(q), (std::vector<std::vector<V>>{{"held"}})) << "the value held before the refusal";
    q->_vtbl_->destroy(q);
}

TEST_P(OdbcTest, ZeroRowUpdateIsAsTheSourceAnswers)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    uint32_t faults = db->nr_faults;
    EXPECT_EQ(exec("UPDATE t SET k = 2 WHERE k = 1"), GetParam().zero_row_update);
    if (GetParam().zero_row_update == -1) {
        EXPECT_EQ(errmsg(), "SQL_NO_DATA");
        EXPECT_EQ(db->nr_faults, faults + 1);
        EXPECT_EQ(db->last_errcode, 0);
    } else {
        EXPECT_EQ(db->nr_faults, faults);
    }
}

// A statement that brings no result set, run as a query, has run and made
// its change: an empty result, not a failure (nor a fetch refused for
// want of a cursor).
TEST_P(OdbcTest, StatementWithoutResultRunAsQueryIsAnEmptyResult)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    uint32_t faults = db->nr_faults;
    xp_dbistmt_t* st = prepare("INSERT INTO t VALUES (1)");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0) << errmsg();
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_EQ(db->nr_faults, faults);
    st->_vtbl_->destroy(st);
    EXPECT_EQ(count("t", db), "1");
}

TEST_P(OdbcTest, SecondConnectKeepsTheSession)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    EXPECT_FALSE(db->_vtbl_->connect(db, src->dsn.c_str(), src->user.c_str(), src->password.c_str()));
    EXPECT_EQ(errmsg(), "Already connected.");
    EXPECT_EQ(exec("INSERT INTO t VALUES (1)"), 1);
}

// ---- Parameters and values -------------------------------------------------------

TEST_P(OdbcTest, ParametersByNameIndexAndKind)
{
    ASSERT_EQ(exec("CREATE TABLE t (a INTEGER, b VARCHAR(40), c CHAR(1))"), 0);
    xp_dbistmt_t* ins = prepare("INSERT INTO t VALUES (:a, :b, :c)");
    xp_dbistmt_t* sel = prepare("SELECT a, b, c FROM t WHERE a = :x OR b = :X ORDER BY a");
    ASSERT_TRUE(ins && sel);
    ins->_vtbl_->set_param_int_byname(ins, "A", 1);
    ins->_vtbl_->set_param(ins, 1, "one");
    ins->_vtbl_->set_param_char(ins, 2, 'x');
    EXPECT_EQ(ins->_vtbl_->execute_update(ins), 1);
    EXPECT_STREQ(ins->_vtbl_->get_param(ins, 0), "1");
    EXPECT_STREQ(ins->_vtbl_->get_param(ins, 2), "x");
    // Kind and length change between executions: text in place of an
    // integer, a longer text than the buffer holds, then NULL.
    ins->_vtbl_->set_param(ins, 0, "2");
    ins->_vtbl_->set_param(ins, 1, "a text longer than the first one was");
    ins->_vtbl_->set_param(ins, 2, nullptr);
    EXPECT_EQ(ins->_vtbl_->execute_update(ins), 1);
    ins->_vtbl_->set_param_int(ins, 0, 3);
    ins->_vtbl_->set_param_mem(ins, 1, "threefold", 5);
    ins->_vtbl_->set_param_char(ins, 2, 'z');
    EXPECT_EQ(ins->_vtbl_->execute_update(ins), 1);

    sel->_vtbl_->set_param_int_byname(sel, "x", 3);
    using R = std::vector<std::vector<std::optional<std::string>>>;
    EXPECT_EQ(rows(sel), (R{{"3", "three", "z"}}));
    sel->_vtbl_->set_param_byname(sel, "x", "a text longer than the first one was");
    EXPECT_EQ(rows(sel), (R{{"2", "a text longer than the first one was", std::nullopt}}));
    sel->_vtbl_->set_param(sel, 0, "1");
    sel->_vtbl_->set_param(sel, 1, "three");
    EXPECT_EQ(rows(sel), (R{{"1", "one", "x"}, {"3", "three", "z"}}));
    EXPECT_EQ(sel->_vtbl_->get_column_cnt(sel), 3);
    EXPECT_STREQ(sel->_vtbl_->get_column_name(sel, 1), "b");

    sel->_vtbl_->clear_params(sel);
    EXPECT_EQ(sel->_vtbl_->get_param(sel, 0), nullptr);
    EXPECT_EQ(errmsg(), "Parameter (idx=0) not set!");
}

struct Value {
    const char* type;
    std::optional<std::string> text;
    bool sqlite_only;
};

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

// Every value comes back through the driver as the source's own full text,
// over several rows and executions; none is cut to a described size.
TEST_P(OdbcTest, ValuesReadBackWhole)
{
    const std::string big = repeat("0123456789abcdeXYZ\xc3\xa9", 100 * 1024 / 20);
    const Value values[] = {
        {"INTEGER", "-2147483648", false},
        {"INTEGER", "2147483647", false},
        {"BIGINT", "-9223372036854775808", false},
        {"BIGINT", "9223372036854775807", false},
        {"DECIMAL(5,2)", "-123.45", false},
        {"DECIMAL(30,10)", "-12345678901234567890.0123456789", false},
        {"DOUBLE", "-1.7976931348623157e308", false},
        {"DOUBLE", "0.1", false},
        {"DOUBLE", "-2.2250738585072014e-308", false},
        {"VARCHAR(10)", std::nullopt, false},
        {"VARCHAR(10)", "", false},
        {"VARCHAR(10)", "\xc3\x84\xc3\x96\xe2\x82\xac\xe6\xbc\xa2\xe5\xad\x97\xf0\x9d\x84\x9e\xc3\xb1xyz", false},
        {"VARCHAR(10)", "a text far longer than its declared ten characters", true},
        {"TEXT", big, false},
    };
    const std::string colname = repeat("c", 100);
    Raw raw(*src);
    ASSERT_TRUE(raw.ok());
    int n = 0;
    for (const Value& v : values) {
        if (v.sqlite_only && !GetParam().keeps_long_text)
            continue;
        SCOPED_TRACE(std::string(v.type) + " #" + std::to_string(n));
        std::string table = "v" + std::to_string(n++);
        std::string type = std::string(v.type) == "TEXT" ? GetParam().long_text_type : v.type;
        ASSERT_EQ(exec("CREATE TABLE " + table + " (k INTEGER, v " + type + ")"), 0) << errmsg();
        xp_dbistmt_t* ins = prepare("INSERT INTO " + table + " VALUES (:k, :v)");
        ASSERT_NE(ins, nullptr);
        // A short value first, so the bound buffers have to grow.
        for (int k = 0; k < 4; k++) {
            ins->_vtbl_->set_param_int(ins, 0, k);
            bool text = type.find("CHAR") != std::string::npos || type.find("TEXT") != std::string::npos;
            if (k == 0 && v.text && text)
                ins->_vtbl_->set_param(ins, 1, "x");
            else if (k == 0 && v.text)
                ins->_vtbl_->set_param_int(ins, 1, 1);
            else
                ins->_vtbl_->set_param(ins, 1, v.text ? v.text->c_str() : nullptr);
            ASSERT_EQ(ins->_vtbl_->execute_update(ins), 1) << errmsg();
        }
        ins->_vtbl_->destroy(ins);

        std::vector<std::string> names;
        // A column name longer than the first name buffer.
        std::string query = "SELECT v AS " + colname + ", k FROM " + table + " WHERE k >= :k ORDER BY k";
        auto expected = raw.rows("SELECT v AS " + colname + ", k FROM " + table + " ORDER BY k", &names);
        ASSERT_EQ(expected.size(), 4u);
        xp_dbistmt_t* sel = prepare(query);
        ASSERT_NE(sel, nullptr);
        for (int round = 0; round < 3; round++) {
            // Kind and length of the parameter change between executions.
            if (round == 1)
                sel->_vtbl_->set_param(sel, 0, "0");
            else if (round == 2)
                sel->_vtbl_->set_param(sel, 0, "-000000000000000000000000000000001");
            else
                sel->_vtbl_->set_param_int(sel, 0, 0);
            EXPECT_EQ(rows(sel), expected) << "round " << round;
        }
        EXPECT_EQ(sel->_vtbl_->get_column_name(sel, 0), names[0]);
        EXPECT_EQ(names[0], colname);
        sel->_vtbl_->destroy(sel);
    }
}

// ---- Transactions ---------------------------------------------------------------------

TEST_P(OdbcTest, AutocommitSetBeforeConnectIsApplied)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    xp_dbi_t* tx = open(true, 0);
    int value = -1;
    EXPECT_TRUE(tx->_vtbl_->get_attr(tx, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void**>(&value)));
    EXPECT_EQ(value, 0);

    ASSERT_EQ(exec("INSERT INTO t VALUES (1)", tx), 1);
    EXPECT_EQ(count("t", db), "0");
    EXPECT_TRUE(tx->_vtbl_->rollback(tx));
    EXPECT_EQ(count("t", tx), "0");
    ASSERT_EQ(exec("INSERT INTO t VALUES (2)", tx), 1);
    EXPECT_TRUE(tx->_vtbl_->commit(tx));
    EXPECT_EQ(count("t", db), "1");
}

TEST_P(OdbcTest, DestroyingWithAnOpenTransactionRollsBackAndFreesTheSource)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    xp_dbi_t* tx = open(true, 0);
    ASSERT_EQ(exec("INSERT INTO t VALUES (1)", tx), 1);
    xp_dbistmt_t* open_stmt = prepare("SELECT k FROM t", tx);
    ASSERT_EQ(open_stmt->_vtbl_->execute_query(open_stmt), 1);
    close(tx);
    // Another writer gets in at once, and the row is gone.
    auto start = Clock::now();
    EXPECT_EQ(exec("INSERT INTO t VALUES (2)"), 1) << errmsg();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(count("t", db), "1");
}

// With autocommit on, a transaction the application began in SQL is still
// the database's: commit ends it for good (the row is there for a new
// connection after this one is gone) and rollback undoes it at once. With
// nothing open both succeed and change nothing.
TEST_P(OdbcTest, CommitAndRollbackEndATransactionBegunInSql)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "the SQLite ODBC driver ends no transaction while autocommit is on";
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    const std::string begin = "START TRANSACTION";
    xp_dbi_t* tx = open();
    EXPECT_TRUE(tx->_vtbl_->commit(tx)) << "nothing open";
    EXPECT_TRUE(tx->_vtbl_->rollback(tx)) << "nothing open";
    ASSERT_EQ(exec(begin, tx), 0) << tx->last_errmsg;
    ASSERT_EQ(exec("INSERT INTO t VALUES (1)", tx), 1);
    EXPECT_TRUE(tx->_vtbl_->commit(tx)) << tx->last_errmsg;
    ASSERT_EQ(exec(begin, tx), 0) << tx->last_errmsg;
    ASSERT_EQ(exec("INSERT INTO t VALUES (2)", tx), 1);
    EXPECT_TRUE(tx->_vtbl_->rollback(tx)) << tx->last_errmsg;
    EXPECT_EQ(count("t", tx), "1") << "rolled back at once";
    EXPECT_EQ(exec("INSERT INTO t VALUES (3)", tx), 1) << "autocommit again";
    close(tx);
    EXPECT_EQ(count("t", open()), "2");
}

TEST_P(OdbcTest, LoginTimeoutSetBeforeConnectIsKept)
{
    xp_dbi_t* d = open(false);
    int value = -1;
    EXPECT_TRUE(d->_vtbl_->set_attr(d, XP_DBATTR_LOGIN_TIMEOUT, reinterpret_cast<void*>(7)));
    EXPECT_TRUE(d->_vtbl_->get_attr(d, XP_DBATTR_LOGIN_TIMEOUT, reinterpret_cast<void**>(&value)));
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(d->_vtbl_->connect(d, src->dsn.c_str(), src->user.c_str(), src->password.c_str()));
    EXPECT_FALSE(d->_vtbl_->set_attr(d, XP_DBATTR_CHARSET, nullptr));
    EXPECT_EQ(std::string(d->last_errmsg), "Invalid attribute type for Connection: 4");
}

// ---- Cursors ----------------------------------------------------------------------------

TEST_P(OdbcTest, CursorLifecycle)
{
    ASSERT_EQ(exec("CREATE TABLE t (k INTEGER)"), 0);
    ASSERT_EQ(exec("INSERT INTO t VALUES (1)"), 1);
    ASSERT_EQ(exec("INSERT INTO t VALUES (2)"), 1);
    xp_dbistmt_t* st = prepare("SELECT k FROM t ORDER BY k");
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), -1);
    EXPECT_EQ(st->_vtbl_->fetch(st), -1);
    EXPECT_EQ(errmsg(), "No open result-set cursor.");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    EXPECT_TRUE(st->_vtbl_->has_open_cursor(st));
    EXPECT_TRUE(st->_vtbl_->close_cursor(st));
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_FALSE(st->_vtbl_->close_cursor(st));
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << "a second execution closes the open cursor first";
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "1");
    EXPECT_EQ(st->_vtbl_->fetch(st), 1);
    EXPECT_EQ(st->_vtbl_->fetch(st), 0);
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), 1);
    EXPECT_EQ(st->_vtbl_->get_column(st, 1), nullptr);
    int kind = 0;
    EXPECT_TRUE(st->_vtbl_->get_attr(st, XP_DBATTR_STMT_TYPE, reinterpret_cast<void**>(&kind)));
    EXPECT_EQ(kind, XP_DBISTMT_TYPE_SELECT);
    EXPECT_FALSE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, nullptr));
}

// Each execution's result is described anew, as a plain program sees it:
// a procedure whose result changes shape, a table whose columns change
// between executions (the SQLite source keeps the description it made at
// prepare, and fails the statement at its next execution). Every name handed out stays readable as long as the statement
// (the sanitizer build reads the kept ones after each change), and a
// statement that goes back to a shape it had hands out that shape's names
// again instead of keeping a copy for each execution.
TEST_P(OdbcTest, ColumnsAreDescribedAtEachExecution)
{
    const bool mariadb = std::string(GetParam().name) == "mariadb";
    std::string sql;
    std::vector<std::string> changes;  // run before executions 1, 2, ...
    size_t executions = 3;
    if (mariadb) {
        ASSERT_EQ(exec("CREATE PROCEDURE shape2(IN n INT) BEGIN IF n = 1 THEN SELECT 'first' AS first_name_1; "
                       "ELSEIF n = 2 THEN SELECT 'x' AS other, 'y' AS second_col; "
                       "ELSE SELECT 'p' AS other, 'q' AS second_col, NULL AS third; END IF; END"),
                  0)
            << errmsg();
        sql = "CALL shape2(:n)";
    } else {
        ASSERT_EQ(exec("CREATE TABLE s (a INTEGER)"), 0);
        ASSERT_EQ(exec("INSERT INTO s VALUES (1)"), 1);
        sql = "SELECT * FROM s WHERE :n > 0";
        changes = {"ALTER TABLE s ADD COLUMN second_col TEXT DEFAULT 'y'"};
        executions = 2;
    }
    Raw raw(*src);
    ASSERT_TRUE(raw.ok());
    Raw::Prepared plain(raw, std::regex_replace(sql, std::regex(":n"), "?"));
    xp_dbistmt_t* st = prepare(sql);
    ASSERT_NE(st, nullptr);
    using Rows = std::vector<std::vector<std::optional<std::string>>>;
    std::vector<std::vector<std::string>> names(executions);
    std::vector<Rows> results(executions);
    std::vector<std::vector<const char*>> kept(executions);
    auto check_kept = [&] {
        for (size_t k = 0; k < kept.size(); k++)
            for (size_t c = 0; c < kept[k].size(); c++)
                EXPECT_STREQ(kept[k][c], names[k][c].c_str()) << "a name of execution " << k;
    };
    for (size_t i = 0; i < executions; i++) {
        SCOPED_TRACE("execution " + std::to_string(i));
        if (i > 0 && i - 1 < changes.size()) {
            ASSERT_EQ(exec(changes[i - 1]), 0) << errmsg();
        }
        results[i] = plain.run(static_cast<int>(i + 1), &names[i]);
        st->_vtbl_->set_param_int(st, 0, static_cast<int>(i + 1));
        EXPECT_EQ(rows(st), results[i]) << errmsg();
        ASSERT_EQ(st->_vtbl_->get_column_cnt(st), static_cast<int>(names[i].size()));
        for (size_t c = 0; c < names[i].size(); c++) {
            kept[i].push_back(st->_vtbl_->get_column_name(st, static_cast<int>(c)));
            EXPECT_STREQ(kept[i].back(), names[i][c].c_str());
        }
        check_kept();
    }
    if (mariadb) {
        ASSERT_EQ(names, (std::vector<std::vector<std::string>>{
                             {"first_name_1"}, {"other", "second_col"}, {"other", "second_col", "third"}}));
        // Back and forth between the shapes: each hands out its own names.
        for (int round = 0; round < 50; round++) {
            const size_t i = static_cast<size_t>(round) % 3;
            st->_vtbl_->set_param_int(st, 0, static_cast<int>(i + 1));
            ASSERT_EQ(rows(st), results[i]) << "round " << round << ": " << errmsg();
            for (size_t c = 0; c < kept[i].size(); c++)
                ASSERT_EQ(st->_vtbl_->get_column_name(st, static_cast<int>(c)), kept[i][c]) << "round " << round;
        }
        check_kept();
    }
    st->_vtbl_->destroy(st);
}

// ---- Break and OUT parameters ------------------------------------------------------------

TEST_P(OdbcTest, BreakEndsALongQueryFromAnotherThread)
{
    xptest::Watchdog watchdog;
    EXPECT_TRUE(db->_vtbl_->_break(db)) << "idle";
    xp_dbistmt_t* st = prepare(GetParam().long_query);
    ASSERT_NE(st, nullptr);
    std::atomic<bool> done{false};
    std::thread breaker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Until the execution has returned: a break that lands before the
        // source started may be lost.
        while (!done.load()) {
            db->_vtbl_->_break(db);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    auto start = Clock::now();
    int r = st->_vtbl_->execute_query(st);
    done = true;
    breaker.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "result " << r << ": " << errmsg();
    st->_vtbl_->destroy(st);
    EXPECT_TRUE(db->_vtbl_->_break(db)) << "idle again";
}

TEST_P(OdbcTest, ProcedureOutParametersComeBack)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE PROCEDURE p(IN a INT, OUT b INT, OUT c VARCHAR(20), INOUT d INT) "
                   "BEGIN SET b = a * 2; SET c = CONCAT('v', a); SET d = d + 1; END"),
              0)
        << errmsg();
    xp_dbistmt_t* st = prepare("CALL p(:a, :b, :c, :d)");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param_int(st, 0, 21);
    st->_vtbl_->register_out_param(st, 1, -1);
    st->_vtbl_->register_out_param_byname(st, "c", 20);
    st->_vtbl_->register_out_param(st, 3, -1);
    st->_vtbl_->set_param_int(st, 3, 9);
    ASSERT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "42");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 2), "v21");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 3), "10");
}

// A procedure's OUT values come from the data source with the end of its
// results: while its rows are open an OUT parameter gives null, not the
// value the last execution left, and once they end, this execution's.
TEST_P(OdbcTest, OutValuesComeWithTheEndOfTheRows)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE PROCEDURE rows_io(IN a INT, OUT b INT, INOUT c VARCHAR(40)) BEGIN "
                   "SET b = a * 2; SET c = CONCAT(c, '+'); SELECT a UNION ALL SELECT a + 1; END"),
              0)
        << errmsg();
    struct Way {
        const char* name;
        void (*end)(xp_dbistmt_t* st);  // from the first row on
    };
    const Way ways[] = {
        {"fetch to the end",
         [](xp_dbistmt_t* st) {
             EXPECT_EQ(st->_vtbl_->fetch(st), 1);
             EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr);
             EXPECT_EQ(st->_vtbl_->fetch(st), 0);
         }},
        {"close_cursor", [](xp_dbistmt_t* st) { EXPECT_TRUE(st->_vtbl_->close_cursor(st)); }},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        xp_dbistmt_t* st = prepare("CALL rows_io(:a, :b, :c)");
        ASSERT_NE(st, nullptr);
        st->_vtbl_->register_out_param(st, 1, -1);
        st->_vtbl_->register_out_param(st, 2, 40);
        st->_vtbl_->set_param_int(st, 0, 9);
        st->_vtbl_->set_param(st, 2, "z");
        ASSERT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
        ASSERT_STREQ(st->_vtbl_->get_param(st, 1), "18");
        st->_vtbl_->set_param_int(st, 0, 10);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << errmsg();
        EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "10");
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr);
        EXPECT_STREQ(st->_vtbl_->get_param(st, 2), nullptr);
        w.end(st);
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "20");
        EXPECT_STREQ(st->_vtbl_->get_param(st, 2), "z++");
        st->_vtbl_->destroy(st);
    }
}

// An execution that fails hands out no OUT value, not the last execution's,
// however it stops and whichever call runs it: before the data source sees
// it, in the data source, or behind its first result. The values held (an
// INOUT parameter's among them) are what the next execution sends.
TEST_P(OdbcTest, FailedExecutionHandsOutNoEarlierOutValue)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE calls (a INT)"), 0);
    ASSERT_EQ(exec("CREATE PROCEDURE io(IN a INT, OUT b INT, INOUT c VARCHAR(40), IN late INT) BEGIN "
                   "IF a < 0 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused early'; END IF; "
                   "SET b = a * 2; SET c = CONCAT(c, '+'); INSERT INTO calls VALUES (a); "
                   "IF late THEN SELECT a; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused late'; END IF; "
                   "END"),
              0)
        << errmsg();
    // Counts the procedure's runs, beside rows the statement may hold open.
    xp_dbi_t* watcher = open();
    struct Case {
        const char* what;
        // Brings the stop about, on the statement that gave b = 18, c = z+.
        void (*stop)(xp_dbistmt_t* st);
        // The stopped execution's error text, by the call that ran it.
        const char* update_text;
        const char* query_text;
        bool ran;  // the procedure ran since the good execution (c changed on the server)
        void (*mend)(xp_dbistmt_t* st);
        const char* c_after;  // the INOUT value the next execution gives
    };
    const Case cases[] = {
        {"a refused setting", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "10", -1); },
         "^Invalid parameter length: -1$", "^Invalid parameter length: -1$", false,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 10); }, "z++"},
        {"a parameter not set", [](xp_dbistmt_t* st) { st->_vtbl_->clear_params(st); },
         "^Parameter \\(idx=0\\) not set!$", "^Parameter \\(idx=0\\) not set!$", false,
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 10);
             st->_vtbl_->set_param(st, 2, "y");
             st->_vtbl_->set_param_int(st, 3, 0);
         },
         "y+"},
        {"the data source refusing it", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, -1); },
         "^<45000> .*refused early$", "^<45000> .*refused early$", false,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 10); }, "z++"},
        {"a failure behind its first result", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 3, 1); },
         "^<45000> .*refused late$", "^<45000> .*refused late$", true,
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 10);
             st->_vtbl_->set_param_int(st, 3, 0);
         },
         "z++"},
        // The rows of an execution that went well so far are still open:
        // execute_query reads them through first and meets the failure
        // behind them; execute_update leaves them open, which the data
        // source refuses.
        {"the results of the execution before",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 10);
             st->_vtbl_->set_param_int(st, 3, 1);
             ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
             EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "10");
             // Its values come only with the end of its results.
             EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr);
             st->_vtbl_->set_param_int(st, 3, 0);
         },
         "^<24000> ", "^<45000> .*refused late$", true,
         [](xp_dbistmt_t* st) {
             if (st->_vtbl_->has_open_cursor(st))
                 st->_vtbl_->close_cursor(st);
         },
         "z++"},
    };
    for (const Case& c : cases)
        for (bool query : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (query ? ", execute_query" : ", execute_update"));
            xp_dbistmt_t* st = prepare("CALL io(:a, :b, :c, :late)");
            ASSERT_NE(st, nullptr);
            // A query's failure may come only with the end of its rows.
            auto run = [&] {
                if (!query)
                    return st->_vtbl_->execute_update(st);
                int r = st->_vtbl_->execute_query(st);
                while (r == 1)
                    r = st->_vtbl_->fetch(st);
                return r;
            };
            st->_vtbl_->register_out_param(st, 1, -1);
            st->_vtbl_->register_out_param(st, 2, 40);
            st->_vtbl_->set_param_int(st, 0, 9);
            st->_vtbl_->set_param(st, 2, "z");
            st->_vtbl_->set_param_int(st, 3, 0);
            ASSERT_GE(run(), 0) << errmsg();
            ASSERT_STREQ(st->_vtbl_->get_param(st, 1), "18");
            ASSERT_STREQ(st->_vtbl_->get_param(st, 2), "z+");
            const std::string calls = count("calls", watcher);

            c.stop(st);
            EXPECT_EQ(run(), -1);
            const char* want = query ? c.query_text : c.update_text;
            EXPECT_TRUE(std::regex_search(errmsg(), std::regex(want))) << errmsg() << " / " << want;
            EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr);
            EXPECT_STREQ(st->_vtbl_->get_param(st, 2), nullptr);
            EXPECT_EQ(count("calls", watcher) != calls, c.ran) << "calls before: " << calls;

            c.mend(st);
            ASSERT_GE(run(), 0) << errmsg();
            EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "20");
            EXPECT_STREQ(st->_vtbl_->get_param(st, 2), c.c_after);
            st->_vtbl_->destroy(st);
        }
}

// Registering an OUT parameter keeps a value set before it (an INOUT
// parameter's), turned into the kind registered, and sends it; one
// registered without a value hands none out and sends NULL. The procedure
// records what it received.
TEST_P(OdbcTest, OutRegistrationKeepsTheValueSetBefore)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, c VARCHAR(40), n INT)"), 0) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE both_ways(INOUT c VARCHAR(40), INOUT n INT) BEGIN "
                   "INSERT INTO seen (c, n) VALUES (c, n); "
                   "SET c = CONCAT(IFNULL(c, 'null'), '!'); SET n = IFNULL(n, -100) + 1; END"),
              0)
        << errmsg();
    using V = std::optional<std::string>;
    struct Case {
        const char* what;
        void (*setup)(xp_dbistmt_t* st);
        V before[2];  // get_param before the execution
        V sent[2];    // what the procedure received
        V after[2];
    };
    const Case cases[] = {
        {"nothing set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {}, {}, {"null!", "-99"}},
        {"set in the kind registered, the text's buffer growing",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, "ab");
             st->_vtbl_->set_param_int(st, 1, 5);
             st->_vtbl_->register_out_param(st, 0, 30);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {"ab", "5"}, {"ab", "5"}, {"ab!", "6"}},
        {"set in the other kind, registered by name",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 7);
             st->_vtbl_->set_param(st, 1, "41");
             st->_vtbl_->register_out_param_byname(st, "c", 10);
             st->_vtbl_->register_out_param_byname(st, "n", -1);
         },
         {"7", "41"}, {"7", "41"}, {"7!", "42"}},
        {"characters",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_char(st, 0, 'x');
             st->_vtbl_->set_param_char(st, 1, '3');
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {"x", "3"}, {"x", "3"}, {"x!", "4"}},
        {"NULL set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, nullptr);
             st->_vtbl_->set_param(st, 1, nullptr);
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {}, {}, {"null!", "-99"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(exec("DELETE FROM seen"), 0) << errmsg();
        xp_dbistmt_t* st = prepare("CALL both_ways(:c, :n)");
        ASSERT_NE(st, nullptr);
        c.setup(st);
        for (int i = 0; i < 2; i++) {
            const char* v = st->_vtbl_->get_param(st, i);
            EXPECT_EQ(v ? V(v) : V(), c.before[i]) << "before, parameter " << i;
        }
        EXPECT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
        for (int i = 0; i < 2; i++) {
            const char* v = st->_vtbl_->get_param(st, i);
            EXPECT_EQ(v ? V(v) : V(), c.after[i]) << "after, parameter " << i;
        }
        st->_vtbl_->destroy(st);
        xp_dbistmt_t* q = prepare("SELECT c, n FROM seen");
        ASSERT_NE(q, nullptr);
        const std::vector<std::vector<V>> want{{c.sent[0], c.sent[1]}};
        EXPECT_EQ(rows(q), want) << "what the procedure received";
        q->_vtbl_->destroy(q);
    }
}

// The data source writes a procedure's OUT values with the end of its
// results, into what it holds bound since the execution. A value set while
// the rows are open must neither free what the source holds (a longer text
// did, and the source wrote into freed memory) nor be overwritten when the
// values come: it is the value the next execution sends. The other OUT
// parameters take the values that came.
TEST_P(OdbcTest, ValueSetWhileTheRowsAreOpenIsKept)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, c VARCHAR(300), n INT)"), 0) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE io_rows(INOUT c VARCHAR(300), INOUT n INT) BEGIN "
                   "INSERT INTO seen (c, n) VALUES (c, n); "
                   "SET c = CONCAT(IFNULL(c, 'null'), '+'); SET n = IFNULL(n, -100) + 1; "
                   "SELECT 1 UNION ALL SELECT 2; END"),
              0)
        << errmsg();
    using V = std::optional<std::string>;
    static const std::string kLong(200, 'L');
    struct Case {
        const char* what;
        void (*during)(xp_dbistmt_t* st);  // while the rows are open
        V ended[2];                         // get_param once they ended
        V after[2];                         // after the next execution
    };
    const Case cases[] = {
        {"nothing set", [](xp_dbistmt_t*) {}, {"z+", "2"}, {"z++", "3"}},
        {"an integer on the integer", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 1, 50); },
         {"z+", "50"}, {"z++", "51"}},
        {"a text on the integer, by name", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "n", "70"); },
         {"z+", "70"}, {"z++", "71"}},
        {"clear_params", [](xp_dbistmt_t* st) { st->_vtbl_->clear_params(st); }, {}, {"null+", "-99"}},
        // A registration sets no value: the value returned is taken, in
        // the kind and size now registered.
        {"the integer registered again as a text",
         [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 1, 10); }, {"z+", "2"}, {"z++", "3"}},
        {"the text registered again, shorter",
         [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 0, 2); }, {"z+", "2"}, {"z+", "3"}},
        // Sent whole; the value that comes back is cut to the registration.
        {"a longer text on the text", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, kLong.c_str()); },
         {kLong, "2"}, {kLong.substr(0, 40), "3"}},
    };
    for (const Case& c : cases)
        for (const xptest::RowsEnd& w : xptest::kRowsEnds) {
            SCOPED_TRACE(std::string(c.what) + ", " + w.name);
            ASSERT_GE(exec("DELETE FROM seen"), 0) << errmsg();
            xp_dbistmt_t* st = prepare("CALL io_rows(:c, :n)");
            ASSERT_NE(st, nullptr);
            st->_vtbl_->register_out_param(st, 0, 40);
            st->_vtbl_->register_out_param(st, 1, -1);
            st->_vtbl_->set_param(st, 0, "z");
            st->_vtbl_->set_param_int(st, 1, 1);
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << errmsg();
            c.during(st);
            w.end(st);
            for (int i = 0; i < 2; i++) {
                const char* v = st->_vtbl_->get_param(st, i);
                EXPECT_EQ(v ? V(v) : V(), c.ended[i]) << "once the rows ended, parameter " << i;
            }
            EXPECT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
            for (int i = 0; i < 2; i++) {
                const char* v = st->_vtbl_->get_param(st, i);
                EXPECT_EQ(v ? V(v) : V(), c.after[i]) << "after the next execution, parameter " << i;
            }
            st->_vtbl_->destroy(st);
            xp_dbistmt_t* q = prepare("SELECT c, n FROM seen ORDER BY id");
            ASSERT_NE(q, nullptr);
            const std::vector<std::vector<V>> want{{"z", "1"}, {c.ended[0], c.ended[1]}};
            EXPECT_EQ(rows(q), want) << "what the procedure received";
            q->_vtbl_->destroy(q);
        }
}

// Rows left open are read through by the next execution: when they end
// well that execution succeeded, and the OUT values it returned are the
// ones held and sent, but for a value set while the rows were open.
TEST_P(OdbcTest, NextExecutionSendsWhatTheRowsLeftOpenReturned)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, c VARCHAR(40))"), 0) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE io_open(INOUT c VARCHAR(40)) BEGIN INSERT INTO seen (c) VALUES (c); "
                   "SET c = CONCAT(IFNULL(c, 'null'), '+'); SELECT 1 UNION ALL SELECT 2; END"),
              0)
        << errmsg();
    using V = std::optional<std::string>;
    struct Case {
        const char* what;
        void (*during)(xp_dbistmt_t* st);  // while the first rows are open
        V second;                           // what the second execution sent
        V back;                             // what it returned, as get_param gives it
    };
    const Case cases[] = {
        {"nothing set", [](xp_dbistmt_t*) {}, "z+", "z++"},
        {"a value set", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "y"); }, "y", "y+"},
        // A registration sets no value: the one returned still comes.
        {"registered again", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 0, 30); }, "z+", "z++"},
        {"registered again by name",
         [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param_byname(st, "c", 20); }, "z+", "z++"},
        {"registered again, then a value set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 0, 30);
             st->_vtbl_->set_param(st, 0, "y");
         },
         "y", "y+"},
        {"a value set, then registered again",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, "y");
             st->_vtbl_->register_out_param(st, 0, 30);
         },
         "y", "y+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(exec("DELETE FROM seen"), 0) << errmsg();
        xp_dbistmt_t* st = prepare("CALL io_open(:c)");
        ASSERT_NE(st, nullptr);
        st->_vtbl_->register_out_param(st, 0, 20);
        st->_vtbl_->set_param(st, 0, "z");
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << errmsg();
        c.during(st);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << errmsg();
        EXPECT_STREQ(st->_vtbl_->get_param(st, 0), nullptr) << "this execution's values come with its rows' end";
        EXPECT_TRUE(st->_vtbl_->close_cursor(st)) << errmsg();
        const char* v = st->_vtbl_->get_param(st, 0);
        EXPECT_EQ(v ? V(v) : V(), c.back);
        st->_vtbl_->destroy(st);
        xp_dbistmt_t* q = prepare("SELECT c FROM seen ORDER BY id");
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(rows(q), (std::vector<std::vector<V>>{{"z"}, {c.second}})) << "what the procedure received";
        q->_vtbl_->destroy(q);
    }
}

// ---- Results behind the first ----------------------------------------------------------

// A procedure hands back a result for each of its statements, and one that
// fails behind the first result fails only in its own result. Every way the
// driver leaves results behind reads them through and reports that failure
// as the failure of the call, with the source's text and code; a procedure
// whose results all succeed ends as cleanly as before.
TEST_P(OdbcTest, FailureInALaterResultOfAProcedureIsReported)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures and no second result";
    ASSERT_EQ(exec("CREATE TABLE pk (k INT PRIMARY KEY)"), 0);
    ASSERT_EQ(exec("INSERT INTO pk VALUES (1)"), 1);
    struct Proc {
        const char* name;
        const char* body;
        int errcode;        // 0: every result succeeds
        const char* text;   // of the report
    };
    const Proc procs[] = {
        {"p_signal", "SELECT 1; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late failure';", 1644,
         "^<45000> .*late failure$"},
        {"p_dup", "SELECT 1; INSERT INTO pk VALUES (1);", 1062, "^<23000> .*Duplicate entry '1'"},
        {"p_ok", "SELECT 1; SELECT 2;", 0, nullptr},
    };
    struct Way {
        const char* name;
        int (*run)(xp_dbistmt_t* st);  // ends with the call that leaves the results
        int failed, clean;
        bool destroys;
    };
    const Way ways[] = {
        {"fetch to the end",
         [](xp_dbistmt_t* st) {
             EXPECT_EQ(st->_vtbl_->execute_query(st), 1);
             EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "1");
             return st->_vtbl_->fetch(st);
         },
         -1, 0, false},
        {"execute_update", [](xp_dbistmt_t* st) { return st->_vtbl_->execute_update(st); }, -1, 1, false},
        {"close_cursor after the first row",
         [](xp_dbistmt_t* st) {
             EXPECT_EQ(st->_vtbl_->execute_query(st), 1);
             return static_cast<int>(st->_vtbl_->close_cursor(st));
         },
         0, 1, false},
        {"execute_query with the cursor open",
         [](xp_dbistmt_t* st) {
             EXPECT_EQ(st->_vtbl_->execute_query(st), 1);
             return st->_vtbl_->execute_query(st);
         },
         -1, 1, false},
        {"destroy with the cursor open",
         [](xp_dbistmt_t* st) {
             EXPECT_EQ(st->_vtbl_->execute_query(st), 1);
             st->_vtbl_->destroy(st);
             return 0;
         },
         0, 0, true},
    };
    for (const Proc& p : procs)
        ASSERT_EQ(exec(std::string("CREATE PROCEDURE ") + p.name + "() BEGIN " + p.body + " END"), 0) << errmsg();
    for (const Proc& p : procs) {
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(p.name) + ", " + w.name);
            xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, (std::string("CALL ") + p.name + "()").c_str(), -1,
                                                        p.name);
            ASSERT_NE(st, nullptr) << errmsg();
            // A known last error, without a fault, so that nothing of the
            // round before passes for this one's report.
            ASSERT_EQ(st->_vtbl_->fetch(st), -1);
            ASSERT_EQ(errmsg(), "No open result-set cursor.");
            uint32_t faults = db->nr_faults;
            int r = w.run(st);
            if (p.errcode) {
                EXPECT_EQ(r, w.failed);
                EXPECT_EQ(db->last_errcode, p.errcode);
                EXPECT_TRUE(std::regex_search(errmsg(), std::regex(p.text))) << errmsg();
                EXPECT_NE(std::string(db->last_errmsg_for_log).find(std::string(") <") + p.name + "> <"),
                          std::string::npos)
                    << db->last_errmsg_for_log;
                EXPECT_EQ(db->nr_faults, faults + 1);
            } else {
                EXPECT_EQ(r, w.clean) << errmsg();
                EXPECT_EQ(errmsg(), "No open result-set cursor.");
                EXPECT_EQ(db->nr_faults, faults);
            }
            if (w.destroys)
                continue;
            if (p.errcode) {
                EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
            }
            // Nothing of the execution is left behind: it runs again.
            EXPECT_EQ(st->_vtbl_->execute_query(st), 1) << errmsg();
            EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "1");
            st->_vtbl_->destroy(st);
        }
    }
    EXPECT_EQ(count("pk", db), "1");
}

// Once the connection is lost, every request for the next result fails
// again: the end of the rows reports the loss once, and returns.
TEST_P(OdbcTest, ConnectionLostBeforeALaterResultFailsTheEndOfTheRows)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures and no second result";
    xptest::Watchdog watchdog;
    ASSERT_EQ(exec("CREATE PROCEDURE p_slow() BEGIN SELECT 1; DO SLEEP(60); SELECT 2; END"), 0) << errmsg();
    xp_dbistmt_t* idq = prepare("SELECT CONNECTION_ID()");
    ASSERT_NE(idq, nullptr);
    auto id = rows(idq);
    idq->_vtbl_->destroy(idq);
    ASSERT_TRUE(id.size() == 1 && id[0][0]);
    xp_dbistmt_t* st = prepare("CALL p_slow()");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << errmsg();
    // The server is inside the sleep, behind the first result.
    ASSERT_EQ(exec("KILL CONNECTION " + *id[0][0], open()), 0);
    uint32_t faults = db->nr_faults;
    EXPECT_EQ(st->_vtbl_->fetch(st), -1);
    EXPECT_EQ(db->last_errcode, 2013);
    EXPECT_TRUE(std::regex_search(errmsg(), std::regex("^<08S01> .*Lost connection"))) << errmsg();
    EXPECT_EQ(db->nr_faults, faults + 1);
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
}

// A value set on an OUT parameter is input only: it is sent turned into the
// kind registered, and the registration alone sets the kind and size of the
// value returned (a text "5" set on an integer once cut 12345 to "1"). The
// procedures record what they received.
TEST_P(OdbcTest, ValueSetOnAnOutParameterKeepsTheRegistration)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(300))"), 0) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE p_int(IN tag INT, INOUT b INT) BEGIN "
                   "INSERT INTO seen (v) VALUES (b); SET b = 12345; END"),
              0)
        << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE p_txt(IN tag INT, INOUT b VARCHAR(300)) BEGIN "
                   "INSERT INTO seen (v) VALUES (b); SET b = '12345'; END"),
              0)
        << errmsg();
    struct Case {
        const char* what;
        const char* sql;
        int registered;
        void (*set)(xp_dbistmt_t* st);
        const char* sent;
        const char* returned;
    };
    const Case cases[] = {
        {"a text on an integer", "CALL p_int(:tag, :b)", -1, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 1, "5"); },
         "5", "12345"},
        {"a text by name on an integer", "CALL p_int(:tag, :b)", -1,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "b", "-7"); }, "-7", "12345"},
        {"bytes on an integer", "CALL p_int(:tag, :b)", -1,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 1, "42xyz", 2); }, "42", "12345"},
        {"a character on an integer", "CALL p_int(:tag, :b)", -1,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 1, '5'); }, "5", "12345"},
        {"an integer on a text", "CALL p_txt(:tag, :b)", 10, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 1, 5); },
         "5", "12345"},
        {"a short text on a text", "CALL p_txt(:tag, :b)", 10, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 1, "5"); },
         "5", "12345"},
        {"a text on a short text", "CALL p_txt(:tag, :b)", 3, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 1, "5"); },
         "5", "123"},
        {"a long text on a short text", "CALL p_txt(:tag, :b)", 3,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 1, "567890"); }, "567890", "123"},
        {"a text on a character", "CALL p_txt(:tag, :b)", -2, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 1, "56"); },
         "5", "1"},
        {"an integer on a character", "CALL p_txt(:tag, :b)", -2,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 1, 78); }, "7", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(exec("DELETE FROM seen"), 0) << errmsg();
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param_int(st, 0, 1);
        st->_vtbl_->register_out_param(st, 1, c.registered);
        c.set(st);
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), c.sent) << "held before the execution";
        ASSERT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), c.returned);
        // The returned value is what the next execution sends, in its kind.
        ASSERT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), c.returned);
        st->_vtbl_->destroy(st);
        xp_dbistmt_t* q = prepare("SELECT v FROM seen ORDER BY id");
        ASSERT_NE(q, nullptr);
        using V = std::optional<std::string>;
        const std::vector<std::vector<V>> want{{V(c.sent)}, {V(c.returned)}};
        EXPECT_EQ(rows(q), want) << "what the procedure received";
        q->_vtbl_->destroy(q);
    }
}

// A procedure that selects nothing hands back only its OUT values, which
// MariaDB's source gives as a result of their own: that result is no row of
// the procedure's, so execute_query gives 0 and no rows, and the values are
// there at once. A procedure that selects rows still gives them, and its
// OUT values once they end.
TEST_P(OdbcTest, OutValuesAreNoRowsOfTheProcedure)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE PROCEDURE p_norows(IN a INT, OUT c INT) BEGIN SET c = a + 5; END"), 0) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE p_io(IN a INT, INOUT c VARCHAR(20)) BEGIN SET c = CONCAT(c, a); END"), 0)
        << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE p_rows(IN a INT, OUT c INT) BEGIN SET c = a + 5; "
                   "SELECT a AS x UNION ALL SELECT a + 1; END"),
              0)
        << errmsg();
    using V = std::optional<std::string>;
    using R = std::vector<std::vector<V>>;
    struct Case {
        const char* sql;
        int registered;
        const char* held;  // set on c before the execution, or null
        R rows;
        const char* c;  // get_param(1) once the rows ended
    };
    const Case cases[] = {
        {"{CALL p_norows(:a, :c)}", 16, nullptr, {}, "6"},
        {"CALL p_norows(:a, :c)", 16, nullptr, {}, "6"},
        {"CALL p_norows(:a, :c)", -1, nullptr, {}, "6"},
        {"{CALL p_norows(:a, :c)}", -1, "9", {}, "6"},
        {"CALL p_io(:a, :c)", 20, "x", {}, "x1"},
        {"{CALL p_rows(:a, :c)}", -1, nullptr, {{"1"}, {"2"}}, "6"},
        {"CALL p_rows(:a, :c)", 16, nullptr, {{"1"}, {"2"}}, "6"},
    };
    for (const Case& c : cases)
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(c.sql) + " registered " + std::to_string(c.registered) + " round " +
                         std::to_string(round));
            xp_dbistmt_t* st = prepare(c.sql);
            ASSERT_NE(st, nullptr);
            st->_vtbl_->set_param_int(st, 0, 1);
            st->_vtbl_->register_out_param(st, 1, c.registered);
            if (c.held)
                st->_vtbl_->set_param(st, 1, c.held);
            // Once on a statement that ran a query before.
            if (round == 1) {
                ASSERT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
            }
            if (round == 1 && c.held)
                st->_vtbl_->set_param(st, 1, c.held);
            const uint32_t faults = db->nr_faults;
            int r = st->_vtbl_->execute_query(st);
            EXPECT_EQ(r, c.rows.empty() ? 0 : 1) << errmsg();
            if (c.rows.empty()) {
                EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
                EXPECT_STREQ(st->_vtbl_->get_param(st, 1), c.c) << "at once";
            }
            R got;
            for (; r == 1; r = st->_vtbl_->fetch(st)) {
                EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr) << "not before the rows end";
                const char* v = st->_vtbl_->get_column(st, 0);
                got.push_back({v ? V(v) : V()});
            }
            EXPECT_EQ(r, 0) << errmsg();
            EXPECT_EQ(got, c.rows);
            EXPECT_STREQ(st->_vtbl_->get_param(st, 1), c.c);
            EXPECT_EQ(db->nr_faults, faults);
            st->_vtbl_->destroy(st);
        }
}

// A refused setting leaves every setter doing nothing until the execution
// it fails, but not register_out_param: a registration sets no value, and
// it is applied.
TEST_P(OdbcTest, RegistrationWhileARefusalIsPendingIsApplied)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, a INT, b INT)"), 0) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE p_int(IN a INT, INOUT b INT) BEGIN "
                   "INSERT INTO seen (a, b) VALUES (a, b); SET b = 12345; END"),
              0)
        << errmsg();
    struct Case {
        const char* what;
        void (*reg)(xp_dbistmt_t* st);
    };
    const Case cases[] = {
        {"by index", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 1, -1); }},
        {"by name", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param_byname(st, "b", -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(exec("DELETE FROM seen"), 0) << errmsg();
        xp_dbistmt_t* st = prepare("CALL p_int(:a, :b)");
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param_int(st, 0, 1);
        st->_vtbl_->set_param(st, 1, "5");
        st->_vtbl_->set_param_mem(st, 0, "2", -1);
        ASSERT_EQ(st->bind_erridx, 0);
        c.reg(st);
        st->_vtbl_->set_param_int(st, 1, 6);  // a setter: does nothing
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_EQ(errmsg(), "Invalid parameter length: -1");
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(count("seen", db), "0");
        ASSERT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "12345") << "registered as OUT";
        st->_vtbl_->destroy(st);
        xp_dbistmt_t* q = prepare("SELECT a, b FROM seen");
        ASSERT_NE(q, nullptr);
        using V = std::optional<std::string>;
        EXPECT_EQ(rows(q), (std::vector<std::vector<V>>{{"1", "5"}})) << "what the procedure received";
        q->_vtbl_->destroy(q);
    }
}

// MariaDB's source hands a procedure's OUT values back as a result of their
// own and writes them only into the parameters bound for output, in order,
// and never a NULL. Each OUT or INOUT argument must still receive its own
// value, whichever of them the application registered, and a NULL returned
// must read as null and be what the next execution sends.
TEST_P(OdbcTest, EachOutValueLandsInItsOwnParameter)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE sent (id INT AUTO_INCREMENT PRIMARY KEY, c VARCHAR(40))"), 0) << errmsg();
    // mode: 1 returns NULL for both, 2 also selects a row. c is what it
    // received (b, an OUT parameter, starts as NULL whatever is sent).
    ASSERT_EQ(exec("CREATE PROCEDURE r_two(OUT b INT, IN mode INT, INOUT c VARCHAR(40)) BEGIN "
                   "INSERT INTO sent (c) VALUES (c); "
                   "IF mode = 1 THEN SET b = NULL; SET c = NULL; ELSE SET b = 111; SET c = 'from-c'; END IF; "
                   "IF mode = 2 THEN SELECT 1 AS n; END IF; END"),
              0)
        << errmsg();
    using V = std::optional<std::string>;
    struct Case {
        int reg_b, reg_c;  // register_out_param's length, 0 for none
        const char* set_b;  // set before the registration, or null
        const char* set_c;
        int mode;
        bool query;
        V b, c;  // get_param once the results ended
    };
    const Case cases[] = {
        // Only c registered: the result's first value is b's, not c's.
        {0, 40, "868", nullptr, 0, true, "868", "from-c"},
        {0, 40, "868", nullptr, 2, true, "868", "from-c"},
        {0, 40, "868", nullptr, 0, false, "868", "from-c"},
        {0, 40, "868", "sent", 2, false, "868", "from-c"},
        // Only b registered: c is an input and keeps its value.
        {-1, 0, nullptr, "in", 2, true, "111", "in"},
        {16, 0, nullptr, "in", 0, false, "111", "in"},
        {-1, 40, nullptr, nullptr, 2, true, "111", "from-c"},
        {0, 0, "1", "in", 2, true, "1", "in"},
        // NULL returned, whatever was sent and whatever kind registered.
        {-1, 10, nullptr, nullptr, 1, true, std::nullopt, std::nullopt},
        {-1, 10, "5", "abc", 1, false, std::nullopt, std::nullopt},
        {-1, -1, "5", nullptr, 1, true, std::nullopt, std::nullopt},
        {16, -2, nullptr, "x", 1, false, std::nullopt, std::nullopt},
        {0, 10, "5", "", 1, true, "5", std::nullopt},
        {-1, 0, "5", "abc", 1, true, std::nullopt, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("b " + std::to_string(c.reg_b) + ", c " + std::to_string(c.reg_c) + ", mode " +
                     std::to_string(c.mode) + (c.query ? ", query" : ", update"));
        ASSERT_GE(exec("DELETE FROM sent"), 0) << errmsg();
        xp_dbistmt_t* st = prepare("CALL r_two(:b, :mode, :c)");
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param_int(st, 1, c.mode);
        if (c.set_b)
            st->_vtbl_->set_param(st, 0, c.set_b);
        if (c.set_c)
            st->_vtbl_->set_param(st, 2, c.set_c);
        if (c.reg_b)
            st->_vtbl_->register_out_param(st, 0, c.reg_b);
        if (c.reg_c)
            st->_vtbl_->register_out_param(st, 2, c.reg_c);
        const uint32_t faults = db->nr_faults;
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE("execution " + std::to_string(round + 1));
            if (c.query) {
                int r = st->_vtbl_->execute_query(st);
                EXPECT_EQ(r, c.mode == 2 ? 1 : 0) << errmsg();
                if (r == 1) {
                    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "1");
                    r = st->_vtbl_->fetch(st);
                }
                EXPECT_EQ(r, 0) << errmsg();
                EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
            } else {
                EXPECT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
            }
            auto get = [&](int i) {
                const char* v = st->_vtbl_->get_param(st, i);
                return v ? V(v) : V();
            };
            EXPECT_EQ(get(0), c.b);
            EXPECT_EQ(get(2), c.c);
        }
        EXPECT_EQ(db->nr_faults, faults);
        st->_vtbl_->destroy(st);
        // The second execution sent what the first left held.
        xp_dbistmt_t* q = prepare("SELECT c FROM sent ORDER BY id");
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(rows(q), (std::vector<std::vector<V>>{{c.set_c ? V(c.set_c) : V()}, {c.c}}));
        q->_vtbl_->destroy(q);
    }
}

// A procedure may select, ahead of its OUT values, a result of their very
// shape (from a table named after the procedure, with columns named after
// its OUT parameters). execute_update reads every result and takes the
// last; execute_query cannot give the rows of the one it passed over, and
// fails rather than guess.
TEST_P(OdbcTest, OutValuesAreNotGuessedFromAResultOfTheirShape)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    ASSERT_EQ(exec("CREATE TABLE r_same (b INT, c VARCHAR(40))"), 0) << errmsg();
    ASSERT_EQ(exec("INSERT INTO r_same VALUES (7, 'from-table')"), 1) << errmsg();
    ASSERT_EQ(exec("CREATE PROCEDURE r_same(OUT b INT, INOUT c VARCHAR(40)) BEGIN SET b = 111; SET c = 'from-c'; "
                   "SELECT r_same.b, r_same.c FROM r_same; END"),
              0)
        << errmsg();
    xp_dbistmt_t* st = prepare("CALL r_same(:b, :c)");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->register_out_param(st, 0, -1);
    st->_vtbl_->register_out_param(st, 1, 40);
    EXPECT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
    EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "111");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "from-c");
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_EQ(errmsg(),
              "The procedure's OUT values cannot be told from a result of the same shape before them; nothing was "
              "taken.");
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_STREQ(st->_vtbl_->get_param(st, 0), nullptr);
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr);
    // The connection is in step: the next execution runs.
    EXPECT_GE(st->_vtbl_->execute_update(st), 0) << errmsg();
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "from-c");
    st->_vtbl_->destroy(st);
}

// The OUT arguments are learnt from the data source: a procedure it does
// not describe fails the execution with the driver's own text, before the
// call is sent.
TEST_P(OdbcTest, CallOfAProcedureTheSourceDoesNotDescribeFails)
{
    if (std::string(GetParam().name) != "mariadb")
        GTEST_SKIP() << "SQLite has no procedures";
    xp_dbistmt_t* st = prepare("CALL no_such_proc(:a)");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param_int(st, 0, 1);
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_EQ(errmsg(), "The data source describes no procedure no_such_proc, so its OUT values cannot be read.");
    // Made afterwards, it is described at the next execution.
    ASSERT_EQ(exec("CREATE PROCEDURE no_such_proc(INOUT a INT) BEGIN SET a = a * 2; END"), 0) << errmsg();
    st->_vtbl_->register_out_param(st, 0, -1);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0) << errmsg();
    EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "2");
    st->_vtbl_->destroy(st);
}

INSTANTIATE_TEST_SUITE_P(Sources, OdbcTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
