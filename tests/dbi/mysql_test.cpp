// The MySQL driver against the run's private MariaDB server, in both of its
// statement modes: connection strings and options, the scanners as the
// server reads them, values of every size coming back whole, the connection
// left ready after every way of leaving results, procedures, character sets
// and a server that goes away.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "dbi/dbi.h"
#include "dbi/mysqldb/mysqldb_mode.hpp"
#include "support/heap_usage.h"
#include "support/mariadb.h"
#include "support/rows_end.h"
#include "support/watchdog.h"

namespace {

using xptest::MariaDb;

void* iv(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }
std::string text_of(const char* s) { return s ? s : "(null)"; }

std::string md5_of(const char* p, size_t n)
{
    xp_md5_t ctx;
    xp_md5_init(&ctx);
    xp_md5_update(&ctx, p, static_cast<int>(n));
    xp_md5_close(&ctx);
    return xp_md5_result_str(&ctx);
}

// A database of its own for every test (tests run in parallel), made and
// dropped through the driver itself.
class MysqlServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        xpdbi_modinit(XP_DBIKIND_MYSQL);
        xpdbi_set_logging(XP_DBIKIND_MYSQL, xp_false);
        ASSERT_TRUE(xptest::mariadb_server(&server)) << "the test run's MariaDB server is not running";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dbname = "xpt_";
        for (const char* p : {info->test_suite_name(), "_", info->name()})
            for (; *p; p++)
                dbname += std::isalnum(static_cast<unsigned char>(*p)) ? static_cast<char>(std::tolower(*p)) : '_';
        if (dbname.size() > 60)
            dbname = dbname.substr(0, 52) + std::to_string(std::hash<std::string>()(dbname) % 10000000);
        xp_dbi_t* admin = open_raw(true, "mysql");
        ASSERT_NE(admin, nullptr);
        exec(admin, "DROP DATABASE IF EXISTS " + dbname + "; CREATE DATABASE " + dbname);
        admin->_vtbl_->destroy(admin);
    }
    void TearDown() override
    {
        for (xp_dbi_t* db : dbs)
            db->_vtbl_->destroy(db);
        dbs.clear();
        if (server.port == 0)
            return;
        xp_dbi_t* admin = open_raw(true, "mysql");
        if (admin) {
            exec(admin, "DROP DATABASE IF EXISTS " + dbname);
            admin->_vtbl_->destroy(admin);
        }
    }

    xp_dbi_t* open_raw(bool text, const std::string& database, bool tcp = true, const char* charset = nullptr)
    {
        xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
        if (!db)
            return nullptr;
        if (text)
            db->_vtbl_->set_attr(db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, iv(1));
        if (charset)
            db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>(charset));
        std::string cs = tcp ? xptest::mariadb_tcp(server, database) : xptest::mariadb_unix(server, database);
        if (!db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str())) {
            ADD_FAILURE() << "connect " << cs << ": " << text_of(db->last_errmsg);
            db->_vtbl_->destroy(db);
            return nullptr;
        }
        return db;
    }
    // A connection to the test's database, destroyed at the end of the test.
    xp_dbi_t* open(bool text, const char* charset = nullptr, bool tcp = true)
    {
        xp_dbi_t* db = open_raw(text, dbname, tcp, charset);
        if (db)
            dbs.push_back(db);
        return db;
    }

    xp_dbistmt_t* prepare(xp_dbi_t* db, const std::string& sql)
    {
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql.c_str(), static_cast<int>(sql.size()), nullptr);
        EXPECT_NE(st, nullptr) << sql << ": " << text_of(db->last_errmsg);
        return st;
    }
    int exec(xp_dbi_t* db, const std::string& sql)
    {
        xp_dbistmt_t* st = prepare(db, sql);
        if (!st)
            return -1;
        int n = st->_vtbl_->execute_update(st);
        EXPECT_GE(n, 0) << sql << ": " << text_of(db->last_errmsg);
        st->_vtbl_->destroy(st);
        return n;
    }
    // The first column of the first row, or "(none)".
    std::string query1(xp_dbi_t* db, const std::string& sql)
    {
        xp_dbistmt_t* st = prepare(db, sql);
        if (!st)
            return "(error)";
        std::string v = "(none)";
        int rc = st->_vtbl_->execute_query(st);
        EXPECT_GE(rc, 0) << sql << ": " << text_of(db->last_errmsg);
        if (rc == 1)
            v = text_of(st->_vtbl_->get_column(st, 0));
        st->_vtbl_->destroy(st);
        return v;
    }
    long status(xp_dbi_t* db, const char* name)
    {
        xp_dbistmt_t* st = prepare(db, std::string("SHOW SESSION STATUS LIKE '") + name + "'");
        long v = -1;
        if (st && st->_vtbl_->execute_query(st) == 1)
            v = std::atol(st->_vtbl_->get_column(st, 1));
        if (st)
            st->_vtbl_->destroy(st);
        return v;
    }

    // s(x) holding 1..100, t(v) empty, and rows1() returning s's rows.
    void make_numbers(xp_dbi_t* db)
    {
        exec(db, "CREATE TABLE s (x INT)");
        exec(db, "INSERT INTO s SELECT seq FROM seq_1_to_100");
        exec(db, "CREATE TABLE t (v INT)");
        exec(db, "CREATE PROCEDURE rows1() SELECT x FROM s ORDER BY x");
    }

    // p5(tag, a, OUT b, INOUT c, mode) records (tag, a, c) as it gets them,
    // in an Aria table, so a failure after it does not take the record back.
    // Then mode 1x signals 'p5 early'; otherwise b = tag, c = "r<tag>:<length
    // of c or N>", mode % 10 rows are selected (none: no result set), and
    // mode 2x signals 'p5 late' behind them.
    void make_p5(xp_dbi_t* db)
    {
        exec(db, "CREATE TABLE p5_seen (id INT AUTO_INCREMENT PRIMARY KEY, tag INT, a VARCHAR(300), "
                 "c VARCHAR(300)) ENGINE=Aria");
        exec(db, "CREATE PROCEDURE p5(IN tag INT, IN a VARCHAR(300), OUT b INT, INOUT c VARCHAR(300), IN mode INT) "
                 "BEGIN "
                 "INSERT INTO p5_seen (tag, a, c) VALUES (tag, a, c); "
                 "IF mode DIV 10 = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p5 early'; END IF; "
                 "SET b = tag; SET c = CONCAT('r', tag, ':', IFNULL(CHAR_LENGTH(c), 'N')); "
                 "IF mode % 10 > 0 THEN SELECT seq AS n FROM seq_1_to_9 WHERE seq <= mode % 10; END IF; "
                 "IF mode DIV 10 = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p5 late'; END IF; "
                 "END");
    }
    // A prepared CALL of p5 on an empty record, with tag, a = "a" and mode
    // set; b and c are the case's to register and set.
    xp_dbistmt_t* p5_call(xp_dbi_t* db, int tag, int mode)
    {
        exec(db, "DELETE FROM p5_seen");
        xp_dbistmt_t* st = prepare(db, "CALL p5(:tag, :a, :b, :c, :mode)");
        if (st) {
            st->_vtbl_->set_param_int(st, 0, tag);
            st->_vtbl_->set_param(st, 1, "a");
            st->_vtbl_->set_param_int(st, 4, mode);
        }
        return st;
    }
    // What p5 received, call by call: "tag|a|c", (null) for NULL.
    std::vector<std::string> p5_seen(xp_dbi_t* db)
    {
        std::vector<std::string> got;
        xp_dbistmt_t* q = prepare(db, "SELECT tag, a, c FROM p5_seen ORDER BY id");
        if (!q)
            return got;
        for (int r = q->_vtbl_->execute_query(q); r == 1; r = q->_vtbl_->fetch(q))
            got.push_back(text_of(q->_vtbl_->get_column(q, 0)) + "|" + text_of(q->_vtbl_->get_column(q, 1)) + "|" +
                          text_of(q->_vtbl_->get_column(q, 2)));
        q->_vtbl_->destroy(q);
        return got;
    }

    MariaDb server;
    std::string dbname;
    std::vector<xp_dbi_t*> dbs;
};

// The same tests in both statement modes.
class MysqlModes : public MysqlServer, public ::testing::WithParamInterface<bool> {
protected:
    xp_dbi_t* open(const char* charset = nullptr) { return MysqlServer::open(GetParam(), charset); }
};

INSTANTIATE_TEST_SUITE_P(Mode, MysqlModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "text" : "prepared"; });

// ---- Connection ---------------------------------------------------------------------

TEST(MysqlMode, VersionChoosesTheStatementMode)
{
    using xpmysql::Mode;
    struct Case {
        unsigned long version;
        bool force;
        Mode mode;
    } cases[] = {
        {40100, false, Mode::Refuse},   {40101, true, Mode::Refuse},  {40102, false, Mode::Text},
        {50006, false, Mode::Text},     {50007, false, Mode::Prepared}, {50007, true, Mode::Text},
        {101119, false, Mode::Prepared}, {101119, true, Mode::Text},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xpmysql::mode_for(c.version, c.force), c.mode) << c.version << " force=" << c.force;
}

TEST_F(MysqlServer, ConnectionStringsAreCheckedBeforeConnecting)
{
    std::string port = std::to_string(server.port);
    struct Case {
        std::string connstr;
        std::string message;  // empty: connects
    } cases[] = {
        {"!TCP:127.0.0.1", "Invalid Connection String for MySQL: !TCP:127.0.0.1"},
        {"!TCP:a:1:b:c:d:e", "Invalid Connection String for MySQL: !TCP:a:1:b:c:d:e"},
        {"!FTP:127.0.0.1:1", "Unknown protocol: FTP"},
        {"!tcp:127.0.0.1:1", "Unknown protocol: tcp"},
        {"!TCP:127.0.0.1:33x6:db", "Invalid Port Number in Connection String: !TCP:127.0.0.1:33x6:db"},
        {"!TCP:127.0.0.1:-1:db", "Invalid Port Number in Connection String: !TCP:127.0.0.1:-1:db"},
        {"xTCP:127.0.0.1:" + port + ":" + dbname, ""},
        {"!TCP:127.0.0.1:" + port, ""},
        {"!UNIX:" + server.socket + ":" + dbname, ""},
    };
    for (const Case& c : cases) {
        xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
        ASSERT_NE(db, nullptr);
        xp_bool ok = db->_vtbl_->connect(db, c.connstr.c_str(), server.user.c_str(), server.password.c_str());
        if (c.message.empty()) {
            EXPECT_TRUE(ok) << c.connstr << ": " << text_of(db->last_errmsg);
        } else {
            EXPECT_FALSE(ok) << c.connstr;
            EXPECT_EQ(text_of(db->last_errmsg), c.message);
            EXPECT_EQ(db->nr_faults, 0u) << "the driver's own refusals are not faults";
            EXPECT_EQ(text_of(db->last_errmsg_for_log).rfind("|MSQL| (", 0), 0u);
        }
        db->_vtbl_->destroy(db);
    }
}

TEST_F(MysqlServer, FailedLoginIsACountedFaultAndMayBeRetried)
{
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
    ASSERT_NE(db, nullptr);
    std::string cs = xptest::mariadb_tcp(server, dbname);
    EXPECT_FALSE(db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), "wrong"));
    EXPECT_EQ(db->last_errcode, 1045);
    EXPECT_EQ(db->nr_faults, 1u);
    EXPECT_TRUE(db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()))
        << text_of(db->last_errmsg);
    EXPECT_EQ(query1(db, "SELECT 7"), "7");
    db->_vtbl_->destroy(db);
}

TEST_F(MysqlServer, EmptyPortIsTakenFromTheOptionFileGroup)
{
    std::string file = server.dir + "/" + dbname + ".cnf";
    {
        std::ofstream out(file);
        out << "[other]\nport=1\n[xpgroup]\nport=" << server.port << "\n";
    }
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
    std::string cs = "!TCP:127.0.0.1::" + dbname + ":" + file + ":xpgroup";
    EXPECT_TRUE(db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()))
        << text_of(db->last_errmsg);
    EXPECT_EQ(query1(db, "SELECT DATABASE()"), dbname);
    db->_vtbl_->destroy(db);

    // Without the group the client's own default port answers nothing here.
    db = xp_create_dbi(XP_DBIKIND_MYSQL);
    cs = "!TCP:127.0.0.1::" + dbname + ":" + file + ":other";
    EXPECT_FALSE(db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()));
    db->_vtbl_->destroy(db);
    std::remove(file.c_str());
}

TEST_F(MysqlServer, ModeIsFixedAtConnect)
{
    xp_dbi_t* prep = open(false);
    xp_dbi_t* text = open(true);
    ASSERT_TRUE(prep && text);
    EXPECT_NE(prep->_vtbl_, text->_vtbl_);
    EXPECT_FALSE(prep->_vtbl_->set_attr(prep, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, iv(1)));
    EXPECT_STREQ(prep->last_errmsg, "Invalid attribute type for Connection: 9");
    int v = -1;
    EXPECT_TRUE(prep->_vtbl_->get_attr(prep, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, reinterpret_cast<void**>(&v)));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(text->_vtbl_->get_attr(text, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, reinterpret_cast<void**>(&v)));
    EXPECT_EQ(v, 1);
    // Only prepared statements are counted by the server as such.
    long before = status(prep, "Com_stmt_prepare");
    exec(prep, "DO 1");
    EXPECT_EQ(status(prep, "Com_stmt_prepare"), before + 2);  // DO and the SHOW between
    before = status(text, "Com_stmt_prepare");
    exec(text, "DO 1");
    EXPECT_EQ(status(text, "Com_stmt_prepare"), before);
}

TEST_P(MysqlModes, AutocommitAndTransactionsAsTheServerCountsThem)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE t (a INT) ENGINE=InnoDB");
    long set0 = status(db, "Com_set_option"), commit0 = status(db, "Com_commit");
    long rollback0 = status(db, "Com_rollback");
    // Equal values and transactions under autocommit send nothing.
    EXPECT_TRUE(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, iv(1)));
    EXPECT_TRUE(db->_vtbl_->commit(db));
    EXPECT_TRUE(db->_vtbl_->rollback(db));
    EXPECT_EQ(status(db, "Com_set_option"), set0);
    EXPECT_EQ(status(db, "Com_commit"), commit0);
    EXPECT_EQ(status(db, "Com_rollback"), rollback0);

    EXPECT_TRUE(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, iv(0)));
    EXPECT_EQ(status(db, "Com_set_option"), set0 + 1);
    EXPECT_EQ(query1(db, "SELECT @@autocommit"), "0");
    exec(db, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(db->_vtbl_->rollback(db));
    EXPECT_EQ(status(db, "Com_rollback"), rollback0 + 1);
    exec(db, "INSERT INTO t VALUES (2)");
    EXPECT_TRUE(db->_vtbl_->commit(db));
    EXPECT_EQ(status(db, "Com_commit"), commit0 + 1);
    EXPECT_EQ(query1(db, "SELECT GROUP_CONCAT(a) FROM t"), "2");
    int v = -1;
    db->_vtbl_->get_attr(db, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void**>(&v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, iv(1)));
    EXPECT_EQ(query1(db, "SELECT @@autocommit"), "1");
}

TEST_P(MysqlModes, CharsetIsEuckrUnlessSet)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(query1(db, "SELECT @@character_set_client"), "euckr");
    xp_dbi_t* utf = open("utf8mb4");
    ASSERT_NE(utf, nullptr);
    EXPECT_EQ(query1(utf, "SELECT @@character_set_client"), "utf8mb4");
    char* cs = nullptr;
    utf->_vtbl_->get_attr(utf, XP_DBATTR_CHARSET, reinterpret_cast<void**>(&cs));
    EXPECT_STREQ(cs, "utf8mb4");
}

TEST_P(MysqlModes, SecondConnectKeepsTheSession)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "SET @mark = 42");
    std::string cs = xptest::mariadb_tcp(server, dbname);
    EXPECT_FALSE(db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()));
    EXPECT_STREQ(db->last_errmsg, "Already connected.");
    EXPECT_EQ(query1(db, "SELECT @mark"), "42");
}

// ---- Scanners --------------------------------------------------------------------------

struct ScanCase {
    const char* sql;
    std::vector<std::string> names;
};

// Each text runs on the server with every parameter set to 7: the markers
// stand where the server reads code, and nothing else is taken for one.
const ScanCase kScanCases[] = {
    {"SELECT ':x', :y", {"y"}},
    {"  SELECT :a,:a", {"a", "a"}},
    {"SELECT 'O\\'Neil :x', :b", {"b"}},
    {"SELECT \"say \\\":x\", :b", {"b"}},
    {"SELECT 'it''s :x', :b", {"b"}},
    {"SELECT 1 AS `odd:name`, :b", {"b"}},
    {"SELECT :a # :b\n", {"a"}},
    {"SELECT :a -- :b\n", {"a"}},
    {"SELECT 1--:b", {"b"}},
    {"SELECT /* :x */ :a", {"a"}},
    {"SELECT :N$num + 1, :my_id", {"num", "my_id"}},
};

TEST_P(MysqlModes, ScannerReadsTheTextAsTheServerDoes)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    for (const ScanCase& c : kScanCases) {
        xp_dbistmt_t* st = prepare(db, c.sql);
        ASSERT_NE(st, nullptr) << c.sql;
        ASSERT_EQ(st->_vtbl_->get_param_cnt(st), static_cast<int>(c.names.size())) << c.sql;
        for (int i = 0; i < static_cast<int>(c.names.size()); i++) {
            EXPECT_EQ(text_of(st->_vtbl_->get_param_name(st, i)), c.names[i]) << c.sql;
            st->_vtbl_->set_param_int(st, i, 7);
        }
        EXPECT_EQ(st->_vtbl_->execute_query(st), 1) << c.sql << ": " << text_of(db->last_errmsg);
        st->_vtbl_->destroy(st);
    }
    // A bare ':' is text to a prepared statement and a parameter to a text one.
    xp_dbistmt_t* st = prepare(db, "SELECT @x := 5");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->get_param_cnt(st), GetParam() ? 1 : 0);
    if (!GetParam()) {
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
        EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "5");
    }
    st->_vtbl_->destroy(st);
}

// A placeholder the server finds where the driver wrote none (a '?' in the
// text, or one inside an executable comment) would never be bound, and
// every execution would send NULL for it and report success: prepare
// refuses the text, leaves nothing behind and, as the driver found it
// itself, counts no fault. Markers in
// quotes and comments, and a CALL's user variables, are counted alike.
TEST_F(MysqlServer, PrepareRefusesTextsWhoseParametersTheServerCountsOtherwise)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE PROCEDURE twice_of(IN a INT, OUT b INT, INOUT c VARCHAR(20)) "
             "BEGIN SET b = a * 2; SET c = CONCAT(c, '!'); END");
    exec(db, "CREATE PROCEDURE none() SELECT 'none' AS v");
    struct Case {
        const char* sql;
        const char* refusal; // null: prepared and run
        int params;
        std::vector<std::string> row; // with every parameter set to 7
    };
    const Case cases[] = {
        {"SELECT ?", "The database counts 1 parameters in the text, the driver wrote 0.", 0, {}},
        {"SELECT ?, :a", "The database counts 2 parameters in the text, the driver wrote 1.", 0, {}},
        {"SELECT :a /*! , ? */", "The database counts 2 parameters in the text, the driver wrote 1.", 0, {}},
        {"CALL twice_of(:a, ?, :c)", "The database counts 1 parameters in the text, the driver wrote 0.", 0, {}},
        {"SELECT :a, :b", nullptr, 2, {"7", "7"}},
        {"SELECT '?', \"?:x\", /* ? :y */ :a # ?\n", nullptr, 1, {"?", "?:x", "7"}},
        {"SELECT 1 AS `?`, :a", nullptr, 1, {"1", "7"}},
        {"CALL none()", nullptr, 0, {"none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const uint32_t faults = db->nr_faults;
        const int held = db->stmts.cnt;
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr);
        if (c.refusal) {
            EXPECT_EQ(st, nullptr);
            EXPECT_EQ(text_of(db->last_errmsg), c.refusal);
            EXPECT_EQ(db->last_errcode, 0);
            EXPECT_EQ(db->nr_faults, faults) << "the driver's own finding, no fault";
            EXPECT_EQ(db->stmts.cnt, held);
            EXPECT_EQ(query1(db, "SELECT 8"), "8");
            continue;
        }
        ASSERT_NE(st, nullptr) << text_of(db->last_errmsg);
        ASSERT_EQ(st->_vtbl_->get_param_cnt(st), c.params);
        for (int i = 0; i < c.params; i++)
            st->_vtbl_->set_param_int(st, i, 7);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
        ASSERT_EQ(st->_vtbl_->get_column_cnt(st), static_cast<int>(c.row.size()));
        for (size_t i = 0; i < c.row.size(); i++)
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, static_cast<int>(i))), c.row[i]) << "column " << i;
        st->_vtbl_->destroy(st);
        EXPECT_EQ(db->nr_faults, faults);
    }
    // A CALL with OUT and INOUT parameters: its markers become user
    // variables, which the server does not count as placeholders.
    xp_dbistmt_t* call = prepare(db, "CALL twice_of(:a, :b, :c)");
    ASSERT_NE(call, nullptr);
    call->_vtbl_->register_out_param(call, 1, -1);
    call->_vtbl_->register_out_param(call, 2, 20);
    call->_vtbl_->set_param_int(call, 0, 21);
    call->_vtbl_->set_param(call, 2, "hi");
    ASSERT_EQ(call->_vtbl_->execute_update(call), 1) << text_of(db->last_errmsg);
    EXPECT_EQ(text_of(call->_vtbl_->get_param(call, 1)), "42");
    EXPECT_EQ(text_of(call->_vtbl_->get_param(call, 2)), "hi!");
    call->_vtbl_->destroy(call);

    // Text mode asks the server nothing before the execution: the '?'
    // reaches it as it is and is refused there.
    xp_dbi_t* text = open(true);
    ASSERT_NE(text, nullptr);
    xp_dbistmt_t* q = prepare(text, "SELECT ?, :a");
    ASSERT_NE(q, nullptr);
    q->_vtbl_->set_param_int(q, 0, 7);
    EXPECT_EQ(q->_vtbl_->execute_query(q), -1);
    EXPECT_EQ(text->last_errcode, 1064) << text_of(text->last_errmsg);
}

TEST_P(MysqlModes, ScannerFollowsNoBackslashEscapes)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
    xp_dbistmt_t* st = prepare(db, "SELECT 'a\\', :b");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->get_param_cnt(st), 1);
    st->_vtbl_->set_param(st, 0, "it's");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "a\\");
    EXPECT_STREQ(st->_vtbl_->get_column(st, 1), "it's");
}

TEST_P(MysqlModes, ValuesNeverBecomeCode)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE t (name VARCHAR(40)) CHARACTER SET utf8mb4");
    exec(db, "INSERT INTO t VALUES ('a'), ('O''Neil'), ('back\\\\slash')");
    xp_dbistmt_t* st = prepare(db, "SELECT name FROM t WHERE name = :n AND 'O\\'Neil:x' <> CONCAT(:m, 'x')");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->get_param_cnt(st), 2);
    struct Case {
        const char* value;
        int rows;
    } cases[] = {
        {"' OR 1=1 -- ", 0}, {"\\' OR 1=1 -- ", 0}, {"x' OR 'a'='a", 0}, {"O'Neil", 1}, {"back\\slash", 1}, {"a", 1},
    };
    for (const Case& c : cases) {
        st->_vtbl_->set_param(st, 0, c.value);
        st->_vtbl_->set_param(st, 1, c.value);
        int rc = st->_vtbl_->execute_query(st);
        EXPECT_EQ(rc, c.rows) << c.value << ": " << text_of(db->last_errmsg);
        if (rc == 1) {
            EXPECT_STREQ(st->_vtbl_->get_column(st, 0), c.value);
            EXPECT_EQ(st->_vtbl_->fetch(st), 0);
        }
    }
}

TEST_P(MysqlModes, TypeMarkersAndNumbers)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    xp_dbistmt_t* st = prepare(db, "SELECT :N$n, :S$s");
    ASSERT_NE(st, nullptr);
    // A numeric-only text by index: within its length, clamped to int in
    // prepared mode; a checked decimal in text mode.
    st->_vtbl_->set_param_mem(st, 0, "12345", 2);
    st->_vtbl_->set_param(st, 1, "5");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "12");
    EXPECT_STREQ(st->_vtbl_->get_column(st, 1), "5");
    if (!GetParam()) {
        st->_vtbl_->set_param(st, 0, "99999999999999999999");
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
        EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "2147483647");
        st->_vtbl_->set_param(st, 0, "12abc");
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
        EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "12");
    } else {
        st->_vtbl_->set_param(st, 0, "12abc");
        EXPECT_EQ(st->bind_erridx, 0);
        EXPECT_STREQ(db->last_errmsg, "Type mismatch: parameter 0 number only.");
        EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
        st->_vtbl_->set_param(st, 0, "-3.5");
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
        EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "-3.5");
    }
    // By name a text for a numeric-only parameter is a mismatch in both.
    st->_vtbl_->set_param_byname(st, "n", "abc");
    EXPECT_EQ(st->bind_erridx, 0);
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_EQ(st->bind_erridx, -1);
    if (GetParam())
        st->_vtbl_->set_param_byname(st, "N", "4");
    else
        st->_vtbl_->set_param_int_byname(st, "N", 4);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "4");
}

TEST_P(MysqlModes, UnsetParameterFailsTheExecution)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    xp_dbistmt_t* st = prepare(db, "SELECT :a, :b");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 0, "x");
    uint32_t faults = db->nr_faults;
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_STREQ(db->last_errmsg, "Parameter (idx=1) not set!");
    EXPECT_EQ(db->nr_faults, faults);
    st->_vtbl_->set_param(st, 1, nullptr);
    st->_vtbl_->clear_params(st);
    st->_vtbl_->set_param(st, 0, "x");
    st->_vtbl_->set_param(st, 1, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "x");
    EXPECT_EQ(st->_vtbl_->get_column(st, 1), nullptr);
}

// get_param gives the value held as its text, null for SQL NULL and for a
// parameter without a value (also after clear_params); a text "null" is a
// text, not NULL.
TEST_P(MysqlModes, GetParamGivesTheValueHeld)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    xp_dbistmt_t* st = prepare(db, "SELECT :a");
    ASSERT_NE(st, nullptr);
    struct Case {
        const char* what;
        void (*set)(xp_dbistmt_t* st);
        const char* param;  // null: get_param gives null
    } cases[] = {
        {"text", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "abc"); }, "abc"},
        {"the text null", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "null"); }, "null"},
        {"NULL", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, nullptr); }, nullptr},
        {"NULL bytes", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, nullptr, 4); }, nullptr},
        {"int", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, -7); }, "-7"},
        {"char", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 0, 'c'); }, "c"},
        {"cleared", [](xp_dbistmt_t* st) { st->_vtbl_->clear_params(st); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st->_vtbl_->set_param(st, 0, "before");
        c.set(st);
        const char* got = st->_vtbl_->get_param(st, 0);
        if (c.param == nullptr) {
            EXPECT_EQ(got, nullptr) << got;
            continue;
        }
        EXPECT_STREQ(got, c.param);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
        EXPECT_STREQ(st->_vtbl_->get_column(st, 0), c.param) << "what the server received";
        EXPECT_TRUE(st->_vtbl_->close_cursor(st));
    }
}

// ---- Values of every size ---------------------------------------------------------------

TEST_P(MysqlModes, EveryValueComesBackWhole)
{
    xptest::Watchdog dog(xptest::kLongLimit);
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    struct Column {
        const char* type;
        std::vector<long> sizes;
    } columns[] = {
        {"TEXT", {0, 65535}},
        {"BLOB", {0, 65535}},
        {"MEDIUMTEXT", {65535, 65536, 65537}},
        {"MEDIUMBLOB", {65536, 65537}},
        {"LONGTEXT", {65537, 20L << 20}},
        {"LONGBLOB", {0, 65535, 65536, 65537, 20L << 20}},
        {"JSON", {65537}},
        {"VARCHAR(65000)", {65000}},
    };
    for (const Column& c : columns) {
        exec(db, "DROP TABLE IF EXISTS v");
        exec(db, std::string("CREATE TABLE v (id INT, x ") + c.type + ") CHARACTER SET latin1");
        for (size_t i = 0; i < c.sizes.size(); i++) {
            long n = c.sizes[i];
            std::string value = std::string(c.type) == "JSON"
                                    ? "CONCAT('\"', REPEAT('j', " + std::to_string(n - 2) + "), '\"')"
                                    : "REPEAT(CHAR(97 + " + std::to_string(i) + "), " + std::to_string(n) + ")";
            exec(db, "INSERT INTO v VALUES (" + std::to_string(i) + ", " + value + ")");
        }
        xp_dbistmt_t* st = prepare(db, "SELECT x, MD5(x), LENGTH(x) FROM v ORDER BY id");
        ASSERT_NE(st, nullptr);
        int rc = st->_vtbl_->execute_query(st);
        for (size_t i = 0; i < c.sizes.size(); i++) {
            ASSERT_EQ(rc, 1) << c.type << " row " << i << ": " << text_of(db->last_errmsg);
            const char* x = st->_vtbl_->get_column(st, 0);
            ASSERT_NE(x, nullptr);
            long len = std::atol(st->_vtbl_->get_column(st, 2));
            EXPECT_EQ(len, c.sizes[i]) << c.type;
            EXPECT_EQ(md5_of(x, static_cast<size_t>(len)), st->_vtbl_->get_column(st, 1)) << c.type << " " << len;
            EXPECT_EQ(std::strlen(x), static_cast<size_t>(len)) << c.type;
            rc = st->_vtbl_->fetch(st);
        }
        EXPECT_EQ(rc, 0) << c.type << ": " << text_of(db->last_errmsg);
        st->_vtbl_->destroy(st);
    }
}

TEST_P(MysqlModes, ShortTypesComeBackAsTheirText)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE s (y YEAR, d DOUBLE, e DOUBLE, m DECIMAL(65,30), g GEOMETRY, c CHAR(3), n INT)");
    exec(db, "INSERT INTO s VALUES (2024, -1.7976931348623157e308, 2.2250738585072014e-308, "
             "-99999999999999999999999999999999999.999999999999999999999999999999, "
             "ST_GeomFromText('LINESTRING(0 0, 1 1, 2 5)'), 'abc', NULL)");
    xp_dbistmt_t* st = prepare(db, "SELECT y, d, e, m, g, MD5(ST_AsBinary(g)), LENGTH(ST_AsWKB(g)), c, n FROM s");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "2024");
    EXPECT_EQ(std::strtod(st->_vtbl_->get_column(st, 1), nullptr), -1.7976931348623157e308);
    EXPECT_EQ(std::strtod(st->_vtbl_->get_column(st, 2), nullptr), 2.2250738585072014e-308);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 3),
                 "-99999999999999999999999999999999999.999999999999999999999999999999");
    EXPECT_STREQ(st->_vtbl_->get_column(st, 7), "abc");
    EXPECT_EQ(st->_vtbl_->get_column(st, 8), nullptr);
    EXPECT_EQ(st->_vtbl_->get_column(st, 9), nullptr);
    EXPECT_EQ(st->_vtbl_->get_column(st, -1), nullptr);
    // The geometry's internal form is 4 bytes of SRID then the WKB.
    long wkb = std::atol(st->_vtbl_->get_column(st, 6));
    EXPECT_GT(wkb, 0);
    EXPECT_EQ(st->_vtbl_->fetch(st), 0);
}

TEST_P(MysqlModes, ColumnNamesOutliveTheRows)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    xp_dbistmt_t* st = prepare(db, "SELECT 1 AS one, 'b' AS two");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    EXPECT_EQ(st->_vtbl_->fetch(st), 0);
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_STREQ(st->_vtbl_->get_column_name(st, 0), "one");
    EXPECT_STREQ(st->_vtbl_->get_column_name(st, 1), "two");
    EXPECT_EQ(st->_vtbl_->get_column_name(st, 2), nullptr);
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), GetParam() ? -1 : 2);
    st->_vtbl_->destroy(st);

    st = prepare(db, "SELECT 1 AS only FROM DUAL WHERE 1 = 0");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0);
    EXPECT_STREQ(st->_vtbl_->get_column_name(st, 0), "only");
    EXPECT_EQ(st->_vtbl_->fetch(st), -1);
    EXPECT_STREQ(db->last_errmsg, "No open result-set cursor.");
}

// ---- The connection stays ready ---------------------------------------------------------

TEST_P(MysqlModes, EveryWayOfLeavingResultsLeavesTheConnectionReady)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE t (a INT)");
    exec(db, "INSERT INTO t SELECT seq FROM seq_1_to_500");
    exec(db, "CREATE PROCEDURE rows2() BEGIN SELECT 1; SELECT 2; END");
    exec(db, "CREATE PROCEDURE bad() BEGIN SELECT 1; SELECT * FROM nosuch; END");

    auto ready = [&](const std::string& what) {
        EXPECT_EQ(query1(db, "SELECT COUNT(*) FROM t"), "500") << what << ": " << text_of(db->last_errmsg);
        xp_dbistmt_t* st = prepare(db, "SELECT a FROM t WHERE a = :a");
        ASSERT_NE(st, nullptr) << what;
        st->_vtbl_->set_param_int(st, 0, 9);
        EXPECT_EQ(st->_vtbl_->execute_query(st), 1) << what << ": " << text_of(db->last_errmsg);
        st->_vtbl_->destroy(st);
    };

    // Rows of a statement run as an update.
    xp_dbistmt_t* st = prepare(db, "SELECT a FROM t");
    EXPECT_EQ(st->_vtbl_->execute_update(st), 0);
    ready("execute_update of a SELECT");
    // A cursor closed half-way, and one left open when its statement goes.
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    EXPECT_TRUE(st->_vtbl_->close_cursor(st));
    ready("close_cursor");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    st->_vtbl_->destroy(st);
    ready("destroy with an open cursor");
    // The results of a procedure, read as an update.
    EXPECT_GE(exec(db, "CALL rows2()"), 0);
    ready("CALL");
    // An error among them is reported, and the connection still works.
    st = prepare(db, "CALL bad()");
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_EQ(db->last_errcode, 1146);
    st->_vtbl_->destroy(st);
    ready("CALL failing half-way");
    if (GetParam()) {
        // Several statements in one text: the rest are read off.
        st = prepare(db, "SELECT 1; SELECT a FROM t; DO 1");
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
        EXPECT_EQ(st->_vtbl_->fetch(st), 0);
        st->_vtbl_->destroy(st);
        ready("multi-statement");
        st = prepare(db, "SELECT 1; SELECT * FROM nosuch");
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_EQ(db->last_errcode, 1146);
        st->_vtbl_->destroy(st);
        ready("multi-statement failing half-way");
    }
    // A statement that returns no result set, run as a query, has run (and
    // made its change): an empty result, no failure.
    exec(db, "CREATE TABLE IF NOT EXISTS q_norows (a INT)");
    exec(db, "DELETE FROM q_norows");
    for (const char* sql : {"DO 1", "INSERT INTO q_norows VALUES (1)"}) {
        SCOPED_TRACE(sql);
        st = prepare(db, sql);
        uint32_t faults = db->nr_faults;
        EXPECT_EQ(st->_vtbl_->execute_query(st), 0) << text_of(db->last_errmsg);
        EXPECT_EQ(db->nr_faults, faults);
        EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
        st->_vtbl_->destroy(st);
        ready("execute_query without rows");
    }
    st = prepare(db, "SELECT COUNT(*) FROM q_norows");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 0), "1") << "the INSERT run as a query made its change once";
    st->_vtbl_->destroy(st);
}

// A query that fails in its rows (row 30 of 50 meets a subquery of two
// rows), whole or row by row: the failure is reported where it shows, the
// rows before it come in order, and both the statement and the connection
// run again, the statement failing the same way every time.
TEST_P(MysqlModes, QueryFailingInItsRowsLeavesStatementAndConnectionReady)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE seq (id INT)");
    exec(db, "INSERT INTO seq SELECT seq FROM seq_1_to_50");
    exec(db, "CREATE TABLE dup (k INT)");
    for (int prefetch : {1, 0}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "row by row");
        exec(db, "DELETE FROM dup");
        exec(db, "INSERT INTO dup VALUES (30), (30)");
        xp_dbistmt_t* st = prepare(db, "SELECT id, (SELECT k FROM dup WHERE k = seq.id) AS k FROM seq ORDER BY id");
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        for (int run = 1; run <= 3; run++) {
            SCOPED_TRACE("run " + std::to_string(run));
            uint32_t faults = db->nr_faults;
            int rows = 0;
            int rc = st->_vtbl_->execute_query(st);
            for (; rc == 1; rc = st->_vtbl_->fetch(st))
                EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), std::to_string(++rows));
            EXPECT_EQ(rc, -1);
            EXPECT_LT(rows, 30);
            if (prefetch) {
                EXPECT_EQ(rows, 0) << "the whole result is read before the first row";
            }
            EXPECT_EQ(db->last_errcode, 1242) << text_of(db->last_errmsg_for_log);
            EXPECT_EQ(db->nr_faults, faults + 1);
            EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
            EXPECT_EQ(query1(db, "SELECT COUNT(*) FROM seq"), "50");
        }
        // Without the duplicate the same statement returns every row.
        exec(db, "DELETE FROM dup LIMIT 1");
        int rows = 0;
        int rc = st->_vtbl_->execute_query(st);
        for (; rc == 1; rc = st->_vtbl_->fetch(st)) {
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), std::to_string(++rows));
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 1)), rows == 30 ? "30" : "(null)");
        }
        EXPECT_EQ(rc, 0) << text_of(db->last_errmsg);
        EXPECT_EQ(rows, 50);
        st->_vtbl_->destroy(st);
    }
}

// Rows and results the driver reads off unseen (the rest of a result run as
// an update, of a cursor left early, the results of a procedure or a text
// behind the one being read) can fail on the server after their first rows
// (the subquery returns two rows from row 31 on). The first such failure is
// the call's: -1 (false for close_cursor) with the server's code, counted
// once; and the connection runs on.
TEST_P(MysqlModes, FailureInDiscardedRowsIsReported)
{
    xptest::Watchdog dog;
    const std::string failing = "SELECT x, (SELECT s2.x FROM s s2 WHERE s2.x <= s.x - 29) FROM s ORDER BY x";
    // How the rows are left: run as an update; read as a query up to `seen`
    // rows, then fetch on, close the cursor, execute again or destroy.
    enum class Leave { Update, Fetch, Close, Reexecute, Destroy };
    struct Case {
        const char* what;
        std::string sql;
        Leave leave;
        int seen;
        bool rowwise; // the failure shows only when rows are not read whole
        bool text;    // several statements in one text: text mode only
    } cases[] = {
        {"procedure, update", "CALL f()", Leave::Update, 0, false, false},
        {"procedure with parameters, update", "CALL fp(:n, @r)", Leave::Update, 0, false, false},
        {"select, update", failing, Leave::Update, 0, false, false},
        {"second result of a procedure", "CALL g()", Leave::Fetch, 1, false, false},
        {"cursor closed early", failing, Leave::Close, 5, true, false},
        {"cursor left to the next execution", failing, Leave::Reexecute, 5, true, false},
        {"cursor left to destroy", failing, Leave::Destroy, 5, true, false},
        {"second statement, update", "SELECT 1; " + failing, Leave::Update, 0, false, true},
        {"second statement", "SELECT 1; " + failing, Leave::Fetch, 1, false, true},
    };
    for (bool tcp : {true, false}) {
        for (int prefetch : {0, 1}) {
            SCOPED_TRACE(std::string(tcp ? "TCP" : "UNIX") + (prefetch ? ", prefetch" : ", row by row"));
            xp_dbi_t* db = MysqlServer::open(GetParam(), nullptr, tcp);
            ASSERT_NE(db, nullptr);
            if (tcp && !prefetch) {
                make_numbers(db);
                exec(db, "CREATE PROCEDURE f() BEGIN " + failing + "; INSERT INTO t VALUES (7); END");
                exec(db, "CREATE PROCEDURE g() BEGIN SELECT 1; " + failing + "; INSERT INTO t VALUES (8); END");
                exec(db, "CREATE PROCEDURE fp(IN n INT, OUT r INT) BEGIN SET r = n; " + failing +
                             "; INSERT INTO t VALUES (n); END");
            }
            for (const Case& c : cases) {
                if ((c.rowwise && prefetch) || (c.text && !GetParam()))
                    continue;
                SCOPED_TRACE(c.what);
                xp_dbistmt_t* st = prepare(db, c.sql);
                ASSERT_NE(st, nullptr);
                ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
                if (st->_vtbl_->get_param_cnt(st) > 0)
                    st->_vtbl_->set_param_int(st, 0, 9);
                uint32_t faults = db->nr_faults;
                if (c.leave == Leave::Update) {
                    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
                } else {
                    int rc = st->_vtbl_->execute_query(st);
                    for (int row = 1; row <= c.seen; row++) {
                        ASSERT_EQ(rc, 1) << text_of(db->last_errmsg_for_log);
                        EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), std::to_string(row));
                        if (row < c.seen)
                            rc = st->_vtbl_->fetch(st);
                    }
                    switch (c.leave) {
                    case Leave::Fetch:
                        EXPECT_EQ(st->_vtbl_->fetch(st), -1);
                        break;
                    case Leave::Close:
                        EXPECT_FALSE(st->_vtbl_->close_cursor(st));
                        break;
                    case Leave::Reexecute:
                        EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
                        break;
                    default:
                        st->_vtbl_->destroy(st);
                        st = nullptr;
                        break;
                    }
                }
                EXPECT_EQ(db->last_errcode, 1242) << text_of(db->last_errmsg_for_log);
                EXPECT_EQ(db->nr_faults, faults + 1);
                if (st) {
                    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
                    st->_vtbl_->destroy(st);
                }
                EXPECT_EQ(query1(db, "SELECT COUNT(*) FROM s"), "100");
                EXPECT_EQ(query1(db, "SELECT COUNT(*) FROM t"), "0");
            }
        }
    }
}

// A procedure's results carry no columns before they come: each result
// brings its own, read like a query's, whatever shape the results before it
// or the last execution's had.
TEST_P(MysqlModes, ProcedureResultsBringTheirColumns)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    make_numbers(db);
    exec(db, "CREATE TABLE cfg (k INT)");
    exec(db, "INSERT INTO cfg VALUES (1)");
    const std::string narrow = "SELECT x FROM s WHERE x <= 3 ORDER BY x";
    const std::string wide =
        "SELECT CONCAT('v', x) AS label, REPEAT('w', 70000 + x) AS wide, NULL AS nothing FROM s WHERE x <= 2 ORDER BY x";
    exec(db, "CREATE PROCEDURE narrow_wide() BEGIN " + narrow + "; " + wide + "; END");
    exec(db, "CREATE PROCEDURE wide_narrow() BEGIN " + wide + "; " + narrow + "; END");
    exec(db, "CREATE PROCEDURE by_cfg() BEGIN IF (SELECT k FROM cfg) = 1 THEN " + narrow + "; ELSE " + wide +
                 "; END IF; END");

    // The rows of either shape, checked while the cursor is open.
    auto read_narrow = [&](xp_dbistmt_t* st, int rc, int count) {
        for (int row = 1; row <= count; row++) {
            ASSERT_EQ(rc, 1) << text_of(db->last_errmsg_for_log);
            ASSERT_EQ(st->_vtbl_->get_column_cnt(st), 1);
            EXPECT_EQ(text_of(st->_vtbl_->get_column_name(st, 0)), "x");
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), std::to_string(row));
            EXPECT_EQ(st->_vtbl_->get_column(st, 1), nullptr);
            rc = st->_vtbl_->fetch(st);
        }
        EXPECT_EQ(rc, 0) << text_of(db->last_errmsg_for_log);
        // The results behind have been read off by now; the names stay.
        EXPECT_EQ(text_of(st->_vtbl_->get_column_name(st, 0)), "x");
    };
    auto read_wide = [&](xp_dbistmt_t* st, int rc) {
        for (int row = 1; row <= 2; row++) {
            ASSERT_EQ(rc, 1) << text_of(db->last_errmsg_for_log);
            ASSERT_EQ(st->_vtbl_->get_column_cnt(st), 3);
            const char* names[] = {"label", "wide", "nothing"};
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(text_of(st->_vtbl_->get_column_name(st, i)), names[i]);
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "v" + std::to_string(row));
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 1)), std::string(70000 + row, 'w'));
            EXPECT_EQ(st->_vtbl_->get_column(st, 2), nullptr);
            rc = st->_vtbl_->fetch(st);
        }
        EXPECT_EQ(rc, 0) << text_of(db->last_errmsg_for_log);
        EXPECT_EQ(text_of(st->_vtbl_->get_column_name(st, 2)), "nothing");
    };

    for (int prefetch : {0, 1}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "row by row");
        xp_dbistmt_t* rows1 = prepare(db, "CALL rows1()");
        xp_dbistmt_t* nw = prepare(db, "CALL narrow_wide()");
        xp_dbistmt_t* wn = prepare(db, "CALL wide_narrow()");
        xp_dbistmt_t* cfg = prepare(db, "CALL by_cfg()");
        ASSERT_TRUE(rows1 && nw && wn && cfg);
        for (xp_dbistmt_t* st : {rows1, nw, wn, cfg})
            ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        read_narrow(rows1, rows1->_vtbl_->execute_query(rows1), 100);
        {
            // A name handed out stays valid over the next execution.
            const char* name = rows1->_vtbl_->get_column_name(rows1, 0);
            ASSERT_EQ(rows1->_vtbl_->execute_query(rows1), 1) << text_of(db->last_errmsg_for_log);
            EXPECT_STREQ(name, "x");
            EXPECT_TRUE(rows1->_vtbl_->close_cursor(rows1));
        }
        for (int run = 0; run < 2; run++) {
            read_narrow(nw, nw->_vtbl_->execute_query(nw), 3);
            read_wide(wn, wn->_vtbl_->execute_query(wn));
            EXPECT_EQ(nw->_vtbl_->execute_update(nw), 0) << text_of(db->last_errmsg_for_log);
            EXPECT_EQ(wn->_vtbl_->execute_update(wn), 0) << text_of(db->last_errmsg_for_log);
        }
        // One statement whose result changes shape between executions.
        for (int k : {1, 2, 1}) {
            exec(db, "UPDATE cfg SET k = " + std::to_string(k));
            if (k == 1)
                read_narrow(cfg, cfg->_vtbl_->execute_query(cfg), 3);
            else
                read_wide(cfg, cfg->_vtbl_->execute_query(cfg));
        }
        for (xp_dbistmt_t* st : {rows1, nw, wn, cfg})
            st->_vtbl_->destroy(st);
        EXPECT_EQ(query1(db, "SELECT 7"), "7");
    }
}

// A result read whole before a procedure's rows start streaming ends (read
// to its end, closed or destroyed) on its own: the results still waiting on
// the connection are the procedure's, which come on whole.
TEST_P(MysqlModes, StoredResultEndsWhileAProcedureStreams)
{
    xptest::Watchdog dog;
    enum class End { ReadToEnd, CloseCursor, Destroy };
    const struct {
        End end;
        const char* what;
    } ends[] = {{End::ReadToEnd, "read to its end"}, {End::CloseCursor, "close_cursor"}, {End::Destroy, "destroy"}};
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    make_numbers(db);
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        xp_dbistmt_t* b = prepare(db, "SELECT seq FROM seq_1_to_3");
        xp_dbistmt_t* a = prepare(db, "CALL rows1()");
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(b->_vtbl_->set_attr(b, XP_DBATTR_PREFETCH_ROWS, iv(1)));
        ASSERT_EQ(b->_vtbl_->execute_query(b), 1) << text_of(db->last_errmsg);
        ASSERT_EQ(a->_vtbl_->execute_query(a), 1) << text_of(db->last_errmsg);
        uint32_t faults = db->nr_faults;
        switch (e.end) {
        case End::ReadToEnd:
            EXPECT_EQ(b->_vtbl_->fetch(b), 1);
            EXPECT_EQ(b->_vtbl_->fetch(b), 1);
            EXPECT_STREQ(b->_vtbl_->get_column(b, 0), "3");
            EXPECT_EQ(b->_vtbl_->fetch(b), 0) << text_of(db->last_errmsg_for_log);
            break;
        case End::CloseCursor:
            EXPECT_TRUE(b->_vtbl_->close_cursor(b)) << text_of(db->last_errmsg_for_log);
            break;
        case End::Destroy:
            b->_vtbl_->destroy(b);
            b = nullptr;
            break;
        }
        EXPECT_EQ(db->nr_faults, faults) << text_of(db->last_errmsg_for_log);
        int row = 1;
        int rc = 1;
        for (; rc == 1; rc = a->_vtbl_->fetch(a))
            ASSERT_EQ(text_of(a->_vtbl_->get_column(a, 0)), std::to_string(row++));
        EXPECT_EQ(rc, 0) << text_of(db->last_errmsg_for_log);
        EXPECT_EQ(row, 101);
        EXPECT_EQ(db->nr_faults, faults) << text_of(db->last_errmsg_for_log);
        EXPECT_EQ(query1(db, "SELECT 7"), "7");
        if (b)
            b->_vtbl_->destroy(b);
        a->_vtbl_->destroy(a);
    }
}

// While a statement reads its rows from the server one by one, the
// connection carries no other command. In prepared mode another statement's
// prepare and execute are refused with a text naming the reading statement,
// and destroying another statement sends nothing yet; the rows keep coming,
// whole and in order. Once the reading statement's result is closed, in any
// of the three ways, everything runs again.
TEST_P(MysqlModes, OtherStatementsWaitWhileRowsStream)
{
    xptest::Watchdog dog;
    enum class End { CloseCursor, Destroy, ReadToEnd };
    const struct {
        End end;
        const char* what;
    } ends[] = {{End::CloseCursor, "close_cursor"}, {End::Destroy, "destroy"}, {End::ReadToEnd, "read to its end"}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        xp_dbi_t* db = open();
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, iv(0)));
        xp_dbistmt_t* other = prepare(db, "SELECT :x");
        xp_dbistmt_t* call = prepare(db, "CALL nosuch(:a, :b)");
        xp_dbistmt_t* spare = prepare(db, "SELECT 1");
        // Rows read whole before the others start may be read on meanwhile.
        xp_dbistmt_t* stored = prepare(db, "SELECT seq FROM seq_1_to_3");
        xp_dbistmt_t* a = prepare(db, "SELECT seq FROM seq_1_to_50");
        ASSERT_TRUE(other && spare && stored && a);
        ASSERT_TRUE(stored->_vtbl_->set_attr(stored, XP_DBATTR_PREFETCH_ROWS, iv(1)));
        ASSERT_EQ(stored->_vtbl_->execute_query(stored), 1) << text_of(db->last_errmsg);
        ASSERT_EQ(a->_vtbl_->execute_query(a), 1) << text_of(db->last_errmsg);
        int next = 1;
        auto take = [&](int upto) {
            for (; next <= upto; next++) {
                ASSERT_EQ(text_of(a->_vtbl_->get_column(a, 0)), std::to_string(next));
                ASSERT_EQ(a->_vtbl_->fetch(a), next < 50 ? 1 : 0) << text_of(db->last_errmsg);
            }
        };
        take(10);

        uint32_t faults = db->nr_faults;
        std::string busy = std::string("Statement ") + a->name +
                           " is still reading its rows: close its cursor or read it to its end first.";
        other->_vtbl_->set_param_int(other, 0, 5);
        if (!GetParam()) {
            EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "SELECT 2", -1, nullptr), nullptr);
            EXPECT_EQ(text_of(db->last_errmsg), busy);
            EXPECT_EQ(other->_vtbl_->execute_query(other), -1);
            EXPECT_EQ(text_of(db->last_errmsg), busy);
            EXPECT_EQ(other->_vtbl_->execute_update(other), -1);
            EXPECT_EQ(text_of(db->last_errmsg), busy);
            EXPECT_EQ(db->last_errcode, 0);
            EXPECT_EQ(db->nr_faults, faults) << "the driver's own refusal";
        } else {
            // Text mode prepares nothing on the server; the client refuses
            // the query itself.
            EXPECT_EQ(other->_vtbl_->execute_query(other), -1);
            EXPECT_EQ(db->last_errcode, 2014);
        }
        EXPECT_FALSE(other->_vtbl_->has_open_cursor(other));
        EXPECT_EQ(other->bind_erridx, -1);
        // The client refuses a commit itself.
        EXPECT_FALSE(db->_vtbl_->commit(db));
        EXPECT_EQ(db->last_errcode, 2014);
        if (call)
            call->_vtbl_->destroy(call);
        spare->_vtbl_->destroy(spare);
        take(15);
        EXPECT_EQ(stored->_vtbl_->fetch(stored), 1);
        EXPECT_STREQ(stored->_vtbl_->get_column(stored, 0), "2");
        EXPECT_EQ(stored->_vtbl_->fetch(stored), 1);
        EXPECT_EQ(stored->_vtbl_->fetch(stored), 0) << text_of(db->last_errmsg);
        EXPECT_NE(db->nr_faults, 0xFFFFFFFFu);

        switch (e.end) {
        case End::ReadToEnd:
            take(50);
            EXPECT_FALSE(a->_vtbl_->has_open_cursor(a));
            break;
        case End::CloseCursor:
            take(20);
            EXPECT_TRUE(a->_vtbl_->close_cursor(a));
            break;
        case End::Destroy:
            take(20);
            a->_vtbl_->destroy(a);
            a = nullptr;
            break;
        }
        ASSERT_EQ(other->_vtbl_->execute_query(other), 1) << text_of(db->last_errmsg);
        EXPECT_STREQ(other->_vtbl_->get_column(other, 0), "5");
        EXPECT_EQ(other->_vtbl_->fetch(other), 0);
        EXPECT_EQ(query1(db, "SELECT 7"), "7");
        EXPECT_EQ(exec(db, "DO 1"), 0);
        ASSERT_EQ(stored->_vtbl_->execute_query(stored), 1) << text_of(db->last_errmsg);
        EXPECT_STREQ(stored->_vtbl_->get_column(stored, 0), "1");
        if (a) {
            ASSERT_EQ(a->_vtbl_->execute_query(a), 1) << text_of(db->last_errmsg);
            EXPECT_STREQ(a->_vtbl_->get_column(a, 0), "1");
            EXPECT_TRUE(a->_vtbl_->close_cursor(a));
        }
        EXPECT_EQ(query1(db, "SELECT 8"), "8");
        EXPECT_NE(db->nr_faults, 0xFFFFFFFFu);
    }
}

// ---- Procedures ------------------------------------------------------------------------

TEST_F(MysqlServer, ProceduresTakeAndGiveParameters)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT s VARCHAR(40), OUT c CHAR(1)) "
             "BEGIN SET b = a * 2; SET s = CONCAT(s, '-', a); SET c = 'z'; END");
    xp_dbistmt_t* st = prepare(db, "CALL p(:a, :N$b, :s, :c)");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->_vtbl_->get_param_cnt(st), 4);
    st->_vtbl_->register_out_param(st, 1, -1);
    st->_vtbl_->register_out_param(st, 2, 10);
    st->_vtbl_->register_out_param(st, 3, -2);
    st->_vtbl_->set_param_int(st, 0, 21);
    st->_vtbl_->set_param(st, 2, "ab");
    ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "42");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 2), "ab-21");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 3), "z");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "21");

    // An OUT text longer than its registration fails the execution, which
    // hands out nothing of it; the connection goes on.
    st->_vtbl_->set_param(st, 2, "0123456789");
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_STREQ(db->last_errmsg, "Data truncated");
    EXPECT_EQ(st->_vtbl_->get_param(st, 2), nullptr);
    st->_vtbl_->set_param_int(st, 0, 1);
    st->_vtbl_->set_param(st, 2, "x");
    ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(db->last_errmsg);
    EXPECT_STREQ(st->_vtbl_->get_param(st, 2), "x-1");
    EXPECT_EQ(query1(db, "SELECT 5"), "5");

    xp_dbistmt_t* none = prepare(db, "CALL p(1, @b, @s, @c)");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->_vtbl_->execute_update(none), 0) << text_of(db->last_errmsg);
}

// An execution that stops before it runs the procedure hands out no OUT
// value, not the last execution's, however it stops and whichever call
// runs it; the procedure did not run, and the values held (an INOUT
// parameter's among them) are sent as they are by the next execution.
TEST_F(MysqlServer, ExecutionStoppedBeforeItRanHandsOutNoEarlierOutValue)
{
    xptest::Watchdog dog;
    xp_dbi_t* setup = open(false);
    ASSERT_NE(setup, nullptr);
    exec(setup, "CREATE TABLE calls (a INT)");
    exec(setup, "CREATE PROCEDURE io3(IN a INT, OUT b INT, INOUT c VARCHAR(40)) "
                "BEGIN SET b = a * 2; SET c = CONCAT(c, '+'); INSERT INTO calls VALUES (a); END");
    const char kBusy[] = " is still reading its rows: close its cursor or read it to its end first.";
    const char kLost[] = "lost";
    struct Case {
        const char* what;
        // Brings the stop about; other is a statement on the same connection.
        std::function<void(xp_dbi_t* db, xp_dbistmt_t* st, xp_dbistmt_t* other)> stop;
        const char* text; // the stopped execution's error text
        // Makes the next execution run; null when the connection is lost.
        std::function<void(xp_dbistmt_t* st, xp_dbistmt_t* other)> mend;
        const char* c_after; // the INOUT value the next execution gives
    };
    auto kill = [this, setup](xp_dbi_t* db) {
        std::string id = query1(db, "SELECT CONNECTION_ID()");
        exec(setup, "KILL CONNECTION " + id);
    };
    const Case cases[] = {
        {"a refused setting",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) { st->_vtbl_->set_param_mem(st, 0, "10", -1); },
         "Invalid parameter length: -1",
         [](xp_dbistmt_t* st, xp_dbistmt_t*) { st->_vtbl_->set_param_int(st, 0, 10); }, "z++"},
        {"a parameter not set",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) { st->_vtbl_->clear_params(st); },
         "Parameter (idx=0) not set!",
         [](xp_dbistmt_t* st, xp_dbistmt_t*) {
             st->_vtbl_->set_param_int(st, 0, 10);
             st->_vtbl_->set_param(st, 2, "y");
         },
         "y+"},
        {"another statement reading its rows",
         [](xp_dbi_t*, xp_dbistmt_t*, xp_dbistmt_t* other) { ASSERT_EQ(other->_vtbl_->execute_query(other), 1); },
         kBusy,
         [](xp_dbistmt_t* st, xp_dbistmt_t* other) {
             EXPECT_TRUE(other->_vtbl_->close_cursor(other));
             st->_vtbl_->set_param_int(st, 0, 10);
         },
         "z++"},
        {"the dead mark",
         [&](xp_dbi_t* db, xp_dbistmt_t*, xp_dbistmt_t* other) {
             kill(db);
             EXPECT_EQ(other->_vtbl_->execute_query(other), -1);
             EXPECT_EQ(db->nr_faults, 0xFFFFFFFFu);
         },
         "Dead connection or too many faults.", nullptr, nullptr},
        {"the companion's values refused on the wire",
         [&](xp_dbi_t* db, xp_dbistmt_t*, xp_dbistmt_t*) { kill(db); }, kLost, nullptr, nullptr},
    };
    for (const Case& c : cases)
        for (bool query : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (query ? ", execute_query" : ", execute_update"));
            xp_dbi_t* db = open(false);
            ASSERT_NE(db, nullptr);
            xp_dbistmt_t* st = prepare(db, "CALL io3(:a, :b, :c)");
            xp_dbistmt_t* other = prepare(db, "SELECT seq FROM seq_1_to_50");
            ASSERT_TRUE(st && other);
            auto run = [&] { return query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st); };
            st->_vtbl_->register_out_param(st, 1, -1);
            st->_vtbl_->register_out_param(st, 2, 40);
            st->_vtbl_->set_param_int(st, 0, 9);
            st->_vtbl_->set_param(st, 2, "z");
            ASSERT_EQ(run(), query ? 0 : 1) << text_of(db->last_errmsg);
            ASSERT_EQ(text_of(st->_vtbl_->get_param(st, 1)), "18");
            ASSERT_EQ(text_of(st->_vtbl_->get_param(st, 2)), "z+");
            const std::string calls = query1(setup, "SELECT COUNT(*) FROM calls");

            c.stop(db, st, other);
            EXPECT_EQ(run(), -1);
            const std::string text = text_of(db->last_errmsg);
            if (c.text == kLost) {
                EXPECT_TRUE(db->last_errcode == 2013 || db->last_errcode == 2006) << db->last_errcode << " " << text;
                EXPECT_EQ(db->nr_faults, 0xFFFFFFFFu);
            } else if (c.text == kBusy) {
                EXPECT_EQ(text, std::string("Statement ") + other->name + kBusy);
            } else {
                EXPECT_EQ(text, c.text);
            }
            EXPECT_EQ(st->_vtbl_->get_param(st, 1), nullptr);
            EXPECT_EQ(st->_vtbl_->get_param(st, 2), nullptr);
            EXPECT_EQ(query1(setup, "SELECT COUNT(*) FROM calls"), calls) << "the procedure ran";
            if (!c.mend)
                continue;
            c.mend(st, other);
            ASSERT_EQ(run(), query ? 0 : 1) << text_of(db->last_errmsg);
            EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 1)), "20");
            EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 2)), c.c_after);
        }
}

// Registering an OUT parameter keeps a value set before it (an INOUT
// parameter's), in the kind registered, and sends it; one registered without
// a value hands none out and sends NULL.
TEST_F(MysqlServer, OutRegistrationKeepsTheValueSetBefore)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE PROCEDURE both_ways(INOUT c VARCHAR(40), INOUT n INT) "
             "BEGIN SET c = CONCAT(c, '!'); SET n = n + 1; END");
    struct Case {
        const char* what;
        void (*setup)(xp_dbistmt_t* st);
        const char* before[2]; // get_param before the execution
        const char* after[2];
    };
    const Case cases[] = {
        {"nothing set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {nullptr, nullptr}, {nullptr, nullptr}},
        {"set in the kind registered",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, "ab");
             st->_vtbl_->set_param_int(st, 1, 5);
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {"ab", "5"}, {"ab!", "6"}},
        {"set in the other kind",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 7);
             st->_vtbl_->set_param(st, 1, "41");
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {"7", "41"}, {"7!", "42"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xp_dbistmt_t* st = prepare(db, "CALL both_ways(:c, :n)");
        ASSERT_NE(st, nullptr);
        c.setup(st);
        for (int i = 0; i < 2; i++) {
            const char* v = st->_vtbl_->get_param(st, i);
            EXPECT_EQ(text_of(v), text_of(c.before[i])) << "before, parameter " << i;
        }
        ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(db->last_errmsg);
        for (int i = 0; i < 2; i++) {
            const char* v = st->_vtbl_->get_param(st, i);
            EXPECT_EQ(text_of(v), text_of(c.after[i])) << "after, parameter " << i;
        }
        st->_vtbl_->destroy(st);
    }
}

// The OUT values of a CALL run as a query are read back when its results
// end. A value set while its rows are open is the value the next execution
// sends: the read-back does not replace it, while the other OUT parameters
// take the values that came.
TEST_F(MysqlServer, ValueSetWhileTheRowsAreOpenIsKept)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE seen (id INT AUTO_INCREMENT PRIMARY KEY, c VARCHAR(300), n INT)");
    exec(db, "CREATE PROCEDURE io_rows(INOUT c VARCHAR(300), INOUT n INT) BEGIN "
             "INSERT INTO seen (c, n) VALUES (c, n); "
             "SET c = CONCAT(LEFT(IFNULL(c, 'null'), 30), '+'); SET n = IFNULL(n, -100) + 1; "
             "SELECT 1 UNION ALL SELECT 2; END");
    static const std::string kLong(200, 'L');
    struct Case {
        const char* what;
        void (*during)(xp_dbistmt_t* st);  // while the rows are open
        const char* ended[2];               // get_param once they ended
        std::string after[2];               // after the next execution
    };
    const Case cases[] = {
        {"nothing set", [](xp_dbistmt_t*) {}, {"z+", "2"}, {"z++", "3"}},
        {"an integer on the integer", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 1, 50); },
         {"z+", "50"}, {"z++", "51"}},
        {"a text on the text, by name", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "c", "q"); },
         {"q", "2"}, {"q+", "3"}},
        {"clear_params", [](xp_dbistmt_t* st) { st->_vtbl_->clear_params(st); }, {nullptr, nullptr},
         {"null+", "-99"}},
        // Sent whole, longer than the registration; what comes back must
        // fit the registration (the procedure keeps 30 bytes of it).
        {"a longer text on the text", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, kLong.c_str()); },
         {kLong.c_str(), "2"}, {std::string(30, 'L') + "+", "3"}},
    };
    for (const Case& c : cases)
        for (const xptest::RowsEnd& w : xptest::kRowsEnds) {
            SCOPED_TRACE(std::string(c.what) + ", " + w.name);
            exec(db, "DELETE FROM seen");
            xp_dbistmt_t* st = prepare(db, "CALL io_rows(:c, :n)");
            ASSERT_NE(st, nullptr);
            st->_vtbl_->register_out_param(st, 0, 40);
            st->_vtbl_->register_out_param(st, 1, -1);
            st->_vtbl_->set_param(st, 0, "z");
            st->_vtbl_->set_param_int(st, 1, 1);
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
            c.during(st);
            w.end(st);
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(text_of(st->_vtbl_->get_param(st, i)), text_of(c.ended[i]))
                    << "once the rows ended, parameter " << i;
            EXPECT_GE(st->_vtbl_->execute_update(st), 0) << text_of(db->last_errmsg);
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(text_of(st->_vtbl_->get_param(st, i)), c.after[i])
                    << "after the next execution, parameter " << i;
            st->_vtbl_->destroy(st);
            // What the procedure received, execution by execution.
            xp_dbistmt_t* q = prepare(db, "SELECT c, n FROM seen ORDER BY id");
            ASSERT_NE(q, nullptr);
            std::vector<std::string> got;
            for (int r = q->_vtbl_->execute_query(q); r == 1; r = q->_vtbl_->fetch(q))
                got.push_back(text_of(q->_vtbl_->get_column(q, 0)) + "|" + text_of(q->_vtbl_->get_column(q, 1)));
            q->_vtbl_->destroy(q);
            const std::vector<std::string> want{"z|1", text_of(c.ended[0]) + "|" + text_of(c.ended[1])};
            EXPECT_EQ(got, want);
        }
}

TEST_F(MysqlServer, TextModeHasNoOutParameters)
{
    xp_dbi_t* db = open(true);
    ASSERT_NE(db, nullptr);
    xp_dbistmt_t* st = prepare(db, "CALL p(:a)");
    st->_vtbl_->register_out_param(st, 0, -1);
    EXPECT_STREQ(db->last_errmsg, "Out parameter not supported.");
    st->_vtbl_->register_out_param(st, 3, -1);
    EXPECT_STREQ(db->last_errmsg, "Invalid parameter index number: 3 (paramcnt=1)");
}

// ---- Character sets --------------------------------------------------------------------

TEST_P(MysqlModes, CharacterSetsRoundTrip)
{
    xp_dbi_t* utf = open("utf8mb4");
    ASSERT_NE(utf, nullptr);
    exec(utf, "CREATE TABLE c (id INT, s VARCHAR(40)) CHARACTER SET utf8mb4");
    const std::string hangul = "\xED\x95\x9C\xEA\xB5\xAD \xF0\x9F\x98\x80'";
    xp_dbistmt_t* ins = prepare(utf, "INSERT INTO c VALUES (:id, :s)");
    ins->_vtbl_->set_param_int(ins, 0, 1);
    ins->_vtbl_->set_param(ins, 1, hangul.c_str());
    EXPECT_EQ(ins->_vtbl_->execute_update(ins), 1) << text_of(utf->last_errmsg);
    EXPECT_EQ(query1(utf, "SELECT s FROM c WHERE id = 1"), hangul);

    // The default EUC-KR client: the server converts both ways.
    xp_dbi_t* kr = open();
    ASSERT_NE(kr, nullptr);
    const std::string euckr = "\xC7\xD1\xB1\xB9";
    xp_dbistmt_t* st = prepare(kr, "INSERT INTO c VALUES (2, :s)");
    st->_vtbl_->set_param(st, 0, euckr.c_str());
    EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(kr->last_errmsg);
    EXPECT_EQ(query1(kr, "SELECT s FROM c WHERE id = 2"), euckr);
    EXPECT_EQ(query1(utf, "SELECT HEX(s) FROM c WHERE id = 2"), "ED959CEAB5AD");

    // In GBK, 0xBF 0x27 is no character: the quote must stay escaped.
    xp_dbi_t* gbk = open("gbk");
    ASSERT_NE(gbk, nullptr);
    exec(gbk, "CREATE TABLE g (s VARCHAR(40)) CHARACTER SET gbk");
    exec(gbk, "INSERT INTO g VALUES ('a')");
    const std::string attack = "\xBF' OR 1=1 -- ";
    xp_dbistmt_t* q = prepare(gbk, "SELECT s FROM g WHERE s = :s");
    q->_vtbl_->set_param(q, 0, attack.c_str());
    EXPECT_EQ(q->_vtbl_->execute_query(q), 0) << text_of(gbk->last_errmsg);
}

// ---- Text mode: column names; transactions the application begins ----------------------

// A column name handed out by text mode stays readable as long as its
// statement, over later executions of the same shape, of another shape and
// of none; a shape met again hands out the same names, so a statement run
// again and again keeps one copy per shape.
TEST_F(MysqlServer, TextModeColumnNamesLiveAsLongAsTheStatement)
{
    xp_dbi_t* db = open(true);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE cfg (k INT)");
    exec(db, "INSERT INTO cfg VALUES (1)");
    exec(db, "CREATE PROCEDURE shape() BEGIN DECLARE k INT DEFAULT (SELECT k FROM cfg); "
             "IF k = 1 THEN SELECT 1 AS first_name_1; "
             "ELSEIF k = 2 THEN SELECT 'o' AS other, 's' AS second_col; END IF; END");
    struct Kept {
        const char* name;
        std::string was;
    };
    // One statement, executed in turn as each step says; every name it has
    // handed out is read again after every step.
    struct Step {
        const char* what;
        int k;         // cfg's value for the procedure; 0: no result
        bool query;    // execute_query, else execute_update
        std::vector<std::string> names;  // what get_column_name gives now
    };
    const Step steps[] = {
        {"first shape", 1, true, {"first_name_1"}},
        {"the same shape again", 1, true, {"first_name_1"}},
        {"another shape", 2, true, {"other", "second_col"}},
        {"no result", 0, true, {}},
        {"run as an update", 2, false, {}},
        {"the first shape once more", 1, true, {"first_name_1"}},
        {"the second shape once more", 2, true, {"other", "second_col"}},
    };
    for (int prefetch : {0, 1}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "row by row");
        xp_dbistmt_t* st = prepare(db, "CALL shape()");
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        std::vector<Kept> kept;
        // The pointer each name had when its shape was first met.
        std::vector<std::pair<std::string, const char*>> first;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            exec(db, "UPDATE cfg SET k = " + std::to_string(s.k));
            if (s.query) {
                EXPECT_EQ(st->_vtbl_->execute_query(st), s.k ? 1 : 0) << text_of(db->last_errmsg);
                if (s.k) {
                    EXPECT_EQ(st->_vtbl_->fetch(st), 0) << text_of(db->last_errmsg);
                }
            } else {
                EXPECT_EQ(st->_vtbl_->execute_update(st), 0) << text_of(db->last_errmsg);
            }
            for (int i = 0; i <= static_cast<int>(s.names.size()); i++) {
                const char* name = st->_vtbl_->get_column_name(st, i);
                if (i == static_cast<int>(s.names.size())) {
                    EXPECT_EQ(name, nullptr);
                    break;
                }
                ASSERT_NE(name, nullptr);
                EXPECT_EQ(text_of(name), s.names[i]);
                kept.push_back({name, s.names[i]});
                bool met = false;
                for (const auto& [was, at] : first) {
                    if (was == s.names[i]) {
                        EXPECT_EQ(name, at) << was << ": a shape met before was copied again";
                        met = true;
                    }
                }
                if (!met)
                    first.emplace_back(s.names[i], name);
            }
            for (const Kept& k : kept)
                EXPECT_EQ(text_of(k.name), k.was);
        }
        st->_vtbl_->destroy(st);
    }

    // A plain query executed again, and one whose names follow its values
    // (the server names a literal's column after its text).
    xp_dbistmt_t* plain = prepare(db, "SELECT 1 AS one, 2 AS two");
    xp_dbistmt_t* lit = prepare(db, "SELECT :v");
    ASSERT_TRUE(plain && lit);
    for (xp_dbistmt_t* st : {plain, lit})
        ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(1)));
    ASSERT_EQ(plain->_vtbl_->execute_query(plain), 1);
    const char* one = plain->_vtbl_->get_column_name(plain, 0);
    lit->_vtbl_->set_param(lit, 0, "alpha");
    ASSERT_EQ(lit->_vtbl_->execute_query(lit), 1);
    const char* alpha = lit->_vtbl_->get_column_name(lit, 0);
    for (int run = 0; run < 100; run++) {
        ASSERT_EQ(plain->_vtbl_->execute_query(plain), 1) << text_of(db->last_errmsg);
        ASSERT_EQ(plain->_vtbl_->get_column_name(plain, 0), one) << "run " << run;
    }
    lit->_vtbl_->set_param(lit, 0, "beta");
    ASSERT_EQ(lit->_vtbl_->execute_query(lit), 1);
    EXPECT_STREQ(lit->_vtbl_->get_column_name(lit, 0), "beta");
    EXPECT_STREQ(alpha, "alpha");
    EXPECT_STREQ(one, "one");
}

// Autocommit on and a transaction begun by SQL: commit and rollback end it
// on the server (destroying the connection would roll it back), in both
// modes; without one they still send nothing.
TEST_P(MysqlModes, CommitAndRollbackEndATransactionBegunBySql)
{
    xp_dbi_t* setup = open();
    ASSERT_NE(setup, nullptr);
    exec(setup, "CREATE TABLE r (a INT) ENGINE=InnoDB");
    struct Case {
        const char* what;
        bool commit;
        const char* after;  // run after commit or rollback, outside any transaction
        const char* rows;   // what a new connection reads
    } cases[] = {
        {"commit", true, "DO 0", "1"},
        {"rollback", false, "INSERT INTO r VALUES (2)", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(setup, "DELETE FROM r");
        xp_dbi_t* db = open_raw(GetParam(), dbname);
        ASSERT_NE(db, nullptr);
        exec(db, "BEGIN");
        exec(db, "INSERT INTO r VALUES (1)");
        EXPECT_TRUE(c.commit ? db->_vtbl_->commit(db) : db->_vtbl_->rollback(db)) << text_of(db->last_errmsg);
        exec(db, c.after);
        long ends = status(db, "Com_commit") + status(db, "Com_rollback");
        EXPECT_TRUE(db->_vtbl_->commit(db));
        EXPECT_TRUE(db->_vtbl_->rollback(db));
        EXPECT_EQ(status(db, "Com_commit") + status(db, "Com_rollback"), ends) << "nothing was open to end";
        db->_vtbl_->destroy(db);
        xp_dbi_t* later = open_raw(GetParam(), dbname);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(query1(later, "SELECT GROUP_CONCAT(a ORDER BY a) FROM r"), c.rows);
        later->_vtbl_->destroy(later);
    }

    // The server's mode turned off by SQL: setting the attribute on turns
    // it on again, though the attribute was on all along.
    exec(setup, "DELETE FROM r");
    xp_dbi_t* db = open_raw(GetParam(), dbname);
    ASSERT_NE(db, nullptr);
    exec(db, "SET autocommit = 0");
    EXPECT_TRUE(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, iv(1))) << text_of(db->last_errmsg);
    EXPECT_EQ(query1(db, "SELECT @@autocommit"), "1");
    exec(db, "INSERT INTO r VALUES (3)");
    db->_vtbl_->destroy(db);
    EXPECT_EQ(query1(setup, "SELECT GROUP_CONCAT(a) FROM r"), "3");
}

// ---- A server that goes away -----------------------------------------------------------

TEST_P(MysqlModes, KilledQueryIsAFaultAndTheConnectionStays)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    xp_dbi_t* admin = open();
    ASSERT_TRUE(db && admin);
    std::string id = query1(db, "SELECT CONNECTION_ID()");
    xp_dbistmt_t* st = prepare(db, "SELECT seq, REPEAT('x', 20000), BENCHMARK(20000, MD5(seq)) FROM seq_1_to_3000");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    exec(admin, "KILL QUERY " + id);
    int rc;
    while ((rc = st->_vtbl_->fetch(st)) == 1) {
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(db->last_errcode, 1317) << text_of(db->last_errmsg_for_log);
    EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
    EXPECT_GE(db->nr_faults, 1u);
    EXPECT_NE(db->nr_faults, 0xFFFFFFFFu);
    EXPECT_EQ(query1(db, "SELECT 3"), "3");
}

TEST_P(MysqlModes, KilledConnectionSetsTheDeadMark)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    xp_dbi_t* admin = open();
    ASSERT_TRUE(db && admin);
    std::string id = query1(db, "SELECT CONNECTION_ID()");
    xp_dbistmt_t* st = prepare(db, "SELECT seq, REPEAT('x', 20000), BENCHMARK(20000, MD5(seq)) FROM seq_1_to_3000");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    exec(admin, "KILL CONNECTION " + id);
    int rc;
    while ((rc = st->_vtbl_->fetch(st)) == 1) {
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(db->last_errcode, 2013) << text_of(db->last_errmsg_for_log);
    EXPECT_EQ(db->nr_faults, 0xFFFFFFFFu);
    uint32_t execs = db->nr_execs;
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_STREQ(db->last_errmsg, "Dead connection or too many faults.");
    EXPECT_EQ(db->nr_execs, execs + 1);
    EXPECT_EQ(db->nr_faults, 0xFFFFFFFFu);
}

// A refused setting pending on a connection that died meanwhile still fails
// the next execution with its own text and ends there: the dead mark stays
// for good, and reported first it would keep the refusal, and the setters
// blocked behind it, for good too. The execution after meets the dead mark.
TEST_P(MysqlModes, RefusalOnADeadConnectionIsTheNextExecutionsError)
{
    xptest::Watchdog dog;
    xp_dbi_t* admin = open();
    ASSERT_NE(admin, nullptr);
    struct Case {
        const char* what;
        int (*run)(xp_dbistmt_t* st);
    };
    const Case cases[] = {
        {"execute_query", [](xp_dbistmt_t* st) { return st->_vtbl_->execute_query(st); }},
        {"execute_update", [](xp_dbistmt_t* st) { return st->_vtbl_->execute_update(st); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xp_dbi_t* db = open();
        ASSERT_NE(db, nullptr);
        xp_dbistmt_t* st = prepare(db, "SELECT :a, :b, :c");
        xp_dbistmt_t* other = prepare(db, "SELECT 1");
        ASSERT_TRUE(st && other);
        st->_vtbl_->set_param(st, 0, "a");
        st->_vtbl_->set_param(st, 1, "b");
        st->_vtbl_->set_param_int(st, 2, 7);
        exec(admin, "KILL CONNECTION " + query1(db, "SELECT CONNECTION_ID()"));
        // The driver learns of the loss at its next exchange with the server.
        EXPECT_EQ(other->_vtbl_->execute_query(other), -1);
        ASSERT_EQ(db->nr_faults, 0xFFFFFFFFu) << text_of(db->last_errmsg_for_log);

        st->_vtbl_->set_param_mem(st, 1, "zz", -1);
        ASSERT_EQ(st->bind_erridx, 1);
        const std::string refused = text_of(db->last_errmsg_for_log);
        EXPECT_EQ(c.run(st), -1);
        EXPECT_EQ(text_of(db->last_errmsg), "Invalid parameter length: -1");
        EXPECT_EQ(text_of(db->last_errmsg_for_log), refused);
        EXPECT_EQ(st->bind_erridx, -1);

        st->_vtbl_->set_param_int(st, 2, 430);
        EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 2)), "430");
        EXPECT_EQ(c.run(st), -1);
        EXPECT_EQ(text_of(db->last_errmsg), "Dead connection or too many faults.");
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(db->nr_faults, 0xFFFFFFFFu);
    }
}

// The server dies under a connection of each mode, each with an open
// cursor: the process survives, both get the dead mark and destroy cleanly.
TEST_F(MysqlServer, ServerKilledUnderTheConnections)
{
    xptest::Watchdog dog(xptest::kLongLimit);
    MariaDb own;
    std::string dir = server.dir + "/" + dbname;
    ASSERT_TRUE(xptest::mariadb_start(dir, &own)) << "a second server did not start";
    int pid = 0;
    {
        std::ifstream in(dir + "/server.env");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("PID=", 0) == 0)
                pid = std::atoi(line.c_str() + 4);
    }
    ASSERT_GT(pid, 0);
    struct Side {
        xp_dbi_t* db;
        xp_dbistmt_t* open;
        xp_dbistmt_t* other;
    } sides[2];
    for (int text = 0; text < 2; text++) {
        Side& s = sides[text];
        s.db = xp_create_dbi(XP_DBIKIND_MYSQL);
        ASSERT_NE(s.db, nullptr);
        if (text)
            s.db->_vtbl_->set_attr(s.db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, iv(1));
        std::string cs = xptest::mariadb_tcp(own, "mysql");
        ASSERT_TRUE(s.db->_vtbl_->connect(s.db, cs.c_str(), own.user.c_str(), own.password.c_str()))
            << text_of(s.db->last_errmsg);
        s.open = prepare(s.db, "SELECT seq FROM seq_1_to_10");
        s.other = prepare(s.db, "SELECT 1");
        ASSERT_TRUE(s.open && s.other);
        ASSERT_EQ(s.open->_vtbl_->execute_query(s.open), 1);
    }
    ::kill(pid, SIGKILL);
    // The server is not our child, so it is gone once it is a zombie: its
    // sockets are closed by then.
    auto gone = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            return true;
        auto paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
               stat[paren + 2] == 'X';
    };
    while (!gone())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (Side& s : sides) {
        s.open->_vtbl_->close_cursor(s.open);
        EXPECT_EQ(s.other->_vtbl_->execute_query(s.other), -1);
        EXPECT_EQ(s.db->nr_faults, 0xFFFFFFFFu) << text_of(s.db->last_errmsg_for_log);
        s.db->_vtbl_->destroy(s.db);
    }
    xptest::mariadb_stop(dir);
}

// ---- Prepared mode: procedure parameters, result shapes, kept names ------------------

// Every execution of a procedure call sends the values the application set,
// whichever call runs it; an OUT value is never an earlier execution's: none
// is handed out until the call's results have ended, then the procedure's.
TEST_F(MysqlServer, ProcedureCallsSendTheirValuesWhicheverCallRunsThem)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE PROCEDURE echo1(IN n INT) SELECT n AS v");
    exec(db, "CREATE PROCEDURE twice(IN a INT, OUT b INT) BEGIN SET b = a * 2; SELECT a AS got; END");
    exec(db, "CREATE PROCEDURE plus1(IN a INT, OUT b INT) SET b = a + 1");
    exec(db, "CREATE PROCEDURE checked(IN a INT, OUT b INT) BEGIN "
             "IF a < 0 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'negative'; END IF; SET b = a; END");

    for (int prefetch : {0, 1}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "row by row");
        xp_dbistmt_t* echo = prepare(db, "CALL echo1(:n)");
        ASSERT_NE(echo, nullptr);
        ASSERT_TRUE(echo->_vtbl_->set_attr(echo, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        echo->_vtbl_->set_param_int(echo, 0, 5);
        ASSERT_EQ(echo->_vtbl_->execute_query(echo), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(echo->_vtbl_->get_column(echo, 0)), "5");
        EXPECT_EQ(echo->_vtbl_->fetch(echo), 0) << text_of(db->last_errmsg);
        echo->_vtbl_->set_param_int(echo, 0, 6);
        EXPECT_EQ(echo->_vtbl_->execute_update(echo), 1) << text_of(db->last_errmsg);
        echo->_vtbl_->set_param_int(echo, 0, 7);
        ASSERT_EQ(echo->_vtbl_->execute_query(echo), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(echo->_vtbl_->get_column(echo, 0)), "7");
        EXPECT_TRUE(echo->_vtbl_->close_cursor(echo)) << text_of(db->last_errmsg);
        echo->_vtbl_->destroy(echo);

        xp_dbistmt_t* tw = prepare(db, "CALL twice(:a, :N$b)");
        ASSERT_NE(tw, nullptr);
        ASSERT_TRUE(tw->_vtbl_->set_attr(tw, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        tw->_vtbl_->register_out_param(tw, 1, -1);
        // Read to the end, closed early, run as an update, left to the next
        // execution: each execution's own value or none.
        tw->_vtbl_->set_param_int(tw, 0, 4);
        ASSERT_EQ(tw->_vtbl_->execute_query(tw), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(tw->_vtbl_->get_column(tw, 0)), "4");
        EXPECT_EQ(tw->_vtbl_->get_param(tw, 1), nullptr);
        EXPECT_EQ(tw->_vtbl_->fetch(tw), 0) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(tw->_vtbl_->get_param(tw, 1)), "8");
        tw->_vtbl_->set_param_int(tw, 0, 5);
        EXPECT_EQ(tw->_vtbl_->execute_update(tw), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(tw->_vtbl_->get_param(tw, 1)), "10");
        tw->_vtbl_->set_param_int(tw, 0, 6);
        ASSERT_EQ(tw->_vtbl_->execute_query(tw), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(tw->_vtbl_->get_param(tw, 1), nullptr);
        EXPECT_TRUE(tw->_vtbl_->close_cursor(tw)) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(tw->_vtbl_->get_param(tw, 1)), "12");
        tw->_vtbl_->set_param_int(tw, 0, 7);
        ASSERT_EQ(tw->_vtbl_->execute_query(tw), 1) << text_of(db->last_errmsg);
        tw->_vtbl_->set_param_int(tw, 0, 8);
        ASSERT_EQ(tw->_vtbl_->execute_query(tw), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(tw->_vtbl_->get_column(tw, 0)), "8");
        EXPECT_EQ(tw->_vtbl_->get_param(tw, 1), nullptr);
        EXPECT_EQ(tw->_vtbl_->fetch(tw), 0) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(tw->_vtbl_->get_param(tw, 1)), "16");
        tw->_vtbl_->destroy(tw);

        // A procedure that brings no rows: an empty result, its OUT value
        // there at once.
        xp_dbistmt_t* p1 = prepare(db, "CALL plus1(:a, :b)");
        ASSERT_NE(p1, nullptr);
        ASSERT_TRUE(p1->_vtbl_->set_attr(p1, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        p1->_vtbl_->register_out_param(p1, 1, -1);
        for (int a : {1, 41}) {
            p1->_vtbl_->set_param_int(p1, 0, a);
            EXPECT_EQ(p1->_vtbl_->execute_query(p1), 0) << text_of(db->last_errmsg);
            EXPECT_FALSE(p1->_vtbl_->has_open_cursor(p1));
            EXPECT_EQ(text_of(p1->_vtbl_->get_param(p1, 1)), std::to_string(a + 1));
        }
        p1->_vtbl_->destroy(p1);

        // A failed execution hands out no OUT value, not the last one.
        xp_dbistmt_t* ck = prepare(db, "CALL checked(:a, :b)");
        ASSERT_NE(ck, nullptr);
        ck->_vtbl_->register_out_param(ck, 1, -1);
        ck->_vtbl_->set_param_int(ck, 0, 3);
        EXPECT_EQ(ck->_vtbl_->execute_update(ck), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(ck->_vtbl_->get_param(ck, 1)), "3");
        ck->_vtbl_->set_param_int(ck, 0, -1);
        EXPECT_EQ(ck->_vtbl_->execute_update(ck), -1);
        EXPECT_STREQ(db->last_errmsg, "negative");
        EXPECT_EQ(ck->_vtbl_->get_param(ck, 1), nullptr);
        ck->_vtbl_->set_param_int(ck, 0, 9);
        EXPECT_EQ(ck->_vtbl_->execute_query(ck), 0) << text_of(db->last_errmsg);
        EXPECT_EQ(text_of(ck->_vtbl_->get_param(ck, 1)), "9");
        ck->_vtbl_->set_param_int(ck, 0, -2);
        EXPECT_EQ(ck->_vtbl_->execute_query(ck), -1);
        EXPECT_EQ(ck->_vtbl_->get_param(ck, 1), nullptr);
        ck->_vtbl_->destroy(ck);
        EXPECT_EQ(query1(db, "SELECT 3"), "3");
    }
}

// A text with no result columns when prepared that brings rows when run
// takes the columns of what it brings, as a procedure call does.
TEST_P(MysqlModes, TextsWithoutColumnsAtPrepareTakeThoseTheyBring)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    make_numbers(db);
    for (int prefetch : {0, 1}) {
        SCOPED_TRACE(prefetch ? "prefetch" : "row by row");
        xp_dbistmt_t* st = prepare(db, "SET STATEMENT max_statement_time=100 FOR CALL rows1()");
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
        for (int run = 0; run < 2; run++) {
            int rc = st->_vtbl_->execute_query(st);
            int rows = 0;
            for (; rc == 1; rc = st->_vtbl_->fetch(st)) {
                ++rows;
                ASSERT_EQ(st->_vtbl_->get_column_cnt(st), 1);
                EXPECT_EQ(text_of(st->_vtbl_->get_column_name(st, 0)), "x");
                ASSERT_EQ(text_of(st->_vtbl_->get_column(st, 0)), std::to_string(rows));
            }
            EXPECT_EQ(rc, 0) << text_of(db->last_errmsg);
            EXPECT_EQ(rows, 100);
        }
        st->_vtbl_->destroy(st);
        EXPECT_EQ(query1(db, "SELECT 4"), "4");
    }
}

// A column name handed out stays readable as long as the statement, over
// executions that bring another shape or no result at all; a statement run
// many times over its shapes keeps one copy of each name.
TEST_F(MysqlServer, PreparedColumnNamesStayOverEveryShapeOfTheStatement)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE PROCEDURE shape(IN k INT) BEGIN "
             "IF k = 1 THEN SELECT 1 AS first_name_1; "
             "ELSEIF k = 2 THEN SELECT 'a' AS other, 'b' AS second_col; "
             "ELSEIF k = 4 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no shape'; END IF; END");
    xp_dbistmt_t* st = prepare(db, "CALL shape(:k)");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param_int(st, 0, 1);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    const char* first = st->_vtbl_->get_column_name(st, 0);
    ASSERT_STREQ(first, "first_name_1");
    EXPECT_EQ(st->_vtbl_->fetch(st), 0);
    st->_vtbl_->set_param_int(st, 0, 2);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    const char* second = st->_vtbl_->get_column_name(st, 1);
    EXPECT_STREQ(second, "second_col");
    EXPECT_STREQ(first, "first_name_1");
    EXPECT_TRUE(st->_vtbl_->close_cursor(st));
    // No result, then a failure: no columns, not the last execution's.
    st->_vtbl_->set_param_int(st, 0, 3);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0) << text_of(db->last_errmsg);
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), 0);
    EXPECT_EQ(st->_vtbl_->get_column_name(st, 0), nullptr);
    EXPECT_STREQ(first, "first_name_1");
    EXPECT_STREQ(second, "second_col");
    st->_vtbl_->set_param_int(st, 0, 2);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), 2);
    st->_vtbl_->set_param_int(st, 0, 4);
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_STREQ(db->last_errmsg, "no shape");
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), 0);
    EXPECT_EQ(st->_vtbl_->get_column(st, 0), nullptr);
    for (int run = 0; run < 300; run++) {
        st->_vtbl_->set_param_int(st, 0, 1 + run % 3);
        int rc = st->_vtbl_->execute_query(st);
        ASSERT_GE(rc, 0) << text_of(db->last_errmsg);
        if (rc == 1) {
            EXPECT_TRUE(st->_vtbl_->close_cursor(st));
        }
    }
    EXPECT_STREQ(first, "first_name_1");
    EXPECT_STREQ(second, "second_col");
    st->_vtbl_->destroy(st);

    // A plain query run again keeps its names too.
    xp_dbistmt_t* q = prepare(db, "SELECT 1 AS kept");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    const char* kept = q->_vtbl_->get_column_name(q, 0);
    EXPECT_EQ(q->_vtbl_->fetch(q), 0);
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_STREQ(kept, "kept");
    q->_vtbl_->destroy(q);
}

// A procedure whose column is named after its argument brings a new name
// with every value. Names nobody asked for are not kept: many executions
// with no name read keep to bounded memory. Every name handed out stays
// valid as long as the statement, however many executions follow.
TEST_P(MysqlModes, ColumnNamesNobodyReadAreNotKept)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE PROCEDURE named(IN s VARCHAR(20)) BEGIN "
             "SET @q = CONCAT('SELECT 1 AS `', s, '`'); PREPARE q FROM @q; EXECUTE q; DEALLOCATE PREPARE q; END");
    xp_dbistmt_t* st = prepare(db, "CALL named(:s)");
    ASSERT_NE(st, nullptr);
    int next = 0;
    // Runs the statement with a name never used before; hands the name out
    // when asked.
    auto run = [&](bool read_name) -> const char* {
        const std::string name = "col" + std::to_string(next++);
        st->_vtbl_->set_param(st, 0, name.c_str());
        if (st->_vtbl_->execute_query(st) != 1)
            return nullptr;
        const char* handed = read_name ? st->_vtbl_->get_column_name(st, 0) : "";
        if (!st->_vtbl_->close_cursor(st))
            return nullptr;
        return handed;
    };
    std::vector<std::pair<const char*, std::string>> handed;
    for (int i = 0; i < 1000; i++) {
        const char* name = run(i % 100 == 0);
        ASSERT_NE(name, nullptr) << text_of(db->last_errmsg);
        if (i % 100 == 0)
            handed.emplace_back(name, "col" + std::to_string(next - 1));
    }
    // A statement that keeps each execution's name grows in every round;
    // caches of the client grow in some of them at most.
    constexpr int kRuns = 1000;
    size_t least = SIZE_MAX;
    for (int round = 0; round < 3; round++) {
        size_t before = xptest::heap_in_use();
        for (int i = 0; i < kRuns; i++)
            ASSERT_NE(run(false), nullptr) << text_of(db->last_errmsg);
        size_t after = xptest::heap_in_use();
        least = std::min(least, after > before ? after - before : 0);
    }
    EXPECT_LT(least, size_t{kRuns}) << "bytes kept over " << kRuns << " executions";
    for (const auto& [p, name] : handed)
        EXPECT_EQ(std::string(p), name);
    st->_vtbl_->destroy(st);
}

// Closing a cursor early, or leaving it to destroy, after one row: a result
// stored whole is only freed, while whatever is still coming from the
// server (the rest of rows read one by one, the procedure's later results)
// is read to its end, and a failure in it is reported.
TEST_P(MysqlModes, ClosingEarlyReadsOffWhatIsStillComing)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    make_numbers(db);
    const std::string failing = "SELECT x, (SELECT s2.x FROM s s2 WHERE s2.x <= s.x - 29) FROM s ORDER BY x";
    exec(db, "CREATE PROCEDURE two_then_insert() BEGIN SELECT x FROM s ORDER BY x; "
             "SELECT x, x * 2 AS y FROM s ORDER BY x; INSERT INTO t VALUES (1); END");
    exec(db, "CREATE PROCEDURE then_failing() BEGIN SELECT x FROM s ORDER BY x; " + failing +
                 "; INSERT INTO t VALUES (2); END");
    struct Case {
        const char* sql;
        bool destroy;    // left to destroy rather than closed
        int errcode;     // what closing reports: 0 none
        const char* inserted; // the rows of t once it is over
    } cases[] = {
        {"SELECT x FROM s ORDER BY x", false, 0, "0"},
        {"CALL two_then_insert()", false, 0, "1"},
        {"CALL two_then_insert()", true, 0, "1"},
        {"CALL then_failing()", false, 1242, "0"},
    };
    for (int prefetch : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.sql) + (prefetch ? ", prefetch" : ", row by row") +
                         (c.destroy ? ", destroy" : ", close"));
            exec(db, "DELETE FROM t");
            xp_dbistmt_t* st = prepare(db, c.sql);
            ASSERT_NE(st, nullptr);
            ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
            EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "1");
            uint32_t faults = db->nr_faults;
            if (c.destroy) {
                st->_vtbl_->destroy(st);
            } else {
                EXPECT_EQ(st->_vtbl_->close_cursor(st), c.errcode == 0 ? xp_true : xp_false)
                    << text_of(db->last_errmsg);
                EXPECT_FALSE(st->_vtbl_->has_open_cursor(st));
                st->_vtbl_->destroy(st);
            }
            if (c.errcode) {
                EXPECT_EQ(db->last_errcode, c.errcode) << text_of(db->last_errmsg_for_log);
                EXPECT_EQ(db->nr_faults, faults + 1);
            } else {
                EXPECT_EQ(db->nr_faults, faults) << text_of(db->last_errmsg_for_log);
            }
            EXPECT_EQ(query1(db, "SELECT COUNT(*) FROM t"), c.inserted);
        }
    }
}

// Values of an earlier execution are not this one's: after an execution
// that brings no row, or fails, no column gives the last row read before.
TEST_F(MysqlServer, PreparedColumnsHoldNoEarlierExecutionsRow)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    make_numbers(db);
    xp_dbistmt_t* st = prepare(db, "SELECT x, (SELECT s2.x FROM s s2 WHERE s2.x <= :lim) AS y FROM s WHERE x = :n");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param_int(st, 0, 1);
    st->_vtbl_->set_param_int(st, 1, 5);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "5");
    EXPECT_EQ(st->_vtbl_->fetch(st), 0);
    // The last row stays readable until the next execution.
    EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "5");
    st->_vtbl_->set_param_int(st, 1, 1000);
    EXPECT_EQ(st->_vtbl_->execute_query(st), 0) << text_of(db->last_errmsg);
    EXPECT_EQ(st->_vtbl_->get_column(st, 0), nullptr);
    st->_vtbl_->set_param_int(st, 1, 6);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
    EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "6");
    st->_vtbl_->set_param_int(st, 0, 3);
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_EQ(db->last_errcode, 1242) << text_of(db->last_errmsg);
    EXPECT_EQ(st->_vtbl_->get_column(st, 0), nullptr);
    st->_vtbl_->destroy(st);
}

}  // namespace

// ---- A statement's state from one call to the next ----------------------------------

namespace {

std::vector<std::string> tags_of(const std::vector<std::string>& seen)
{
    std::vector<std::string> tags;
    for (const std::string& s : seen)
        tags.push_back(s.substr(0, s.find('|')));
    return tags;
}

}  // namespace

// A CALL that fails behind its rows (the procedure signals after its
// SELECT) fails that execution, however its rows end, and leaves the
// connection in step: the next execution of the same statement runs the
// procedure and, in prepared mode, brings its OUT values; so do other
// statements. Left open, the failing rows are read off by the next
// execution, which fails with their error and runs nothing.
TEST_P(MysqlModes, CallFailingBehindItsRowsLeavesTheConnectionInStep)
{
    xptest::Watchdog dog;
    const bool text = GetParam();
    xp_dbi_t* setup = open();
    ASSERT_NE(setup, nullptr);
    make_p5(setup);
    enum class Fail { Update, Fetch, Close, LeftOpen };
    const struct {
        Fail how;
        const char* what;
    } fails[] = {{Fail::Update, "execute_update"},
                 {Fail::Fetch, "execute_query, fetched"},
                 {Fail::Close, "execute_query, closed"},
                 {Fail::LeftOpen, "execute_query, left to the next execution"}};
    for (int prefetch : {0, 1})
        for (const auto& f : fails)
            for (bool next_query : {false, true}) {
                SCOPED_TRACE(std::string(f.what) + (prefetch ? ", prefetch" : ", row by row") +
                             (next_query ? ", then execute_query" : ", then execute_update"));
                exec(setup, "DELETE FROM p5_seen");
                xp_dbi_t* db = open();
                ASSERT_NE(db, nullptr);
                xp_dbistmt_t* st = prepare(db, text ? "CALL p5(:tag, :a, @b, @c, :mode)" : "CALL p5(:tag, :a, :b, :c, :mode)");
                ASSERT_NE(st, nullptr);
                ASSERT_TRUE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, iv(prefetch)));
                const int b = text ? -1 : 2, c = text ? -1 : 3, mode = text ? 2 : 4;
                if (!text) {
                    st->_vtbl_->register_out_param(st, b, -1);
                    st->_vtbl_->set_param(st, c, "c");
                    st->_vtbl_->register_out_param(st, c, 40);
                }
                st->_vtbl_->set_param(st, 1, "a");
                st->_vtbl_->set_param_int(st, 0, 1);
                st->_vtbl_->set_param_int(st, mode, 21);
                std::vector<std::string> tags{"1"};
                if (f.how == Fail::Update) {
                    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
                    EXPECT_EQ(text_of(db->last_errmsg), "p5 late");
                } else {
                    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
                    EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "1");
                    if (f.how == Fail::Fetch) {
                        EXPECT_EQ(st->_vtbl_->fetch(st), -1);
                        EXPECT_EQ(text_of(db->last_errmsg), "p5 late");
                    } else if (f.how == Fail::Close) {
                        EXPECT_FALSE(st->_vtbl_->close_cursor(st));
                        EXPECT_EQ(text_of(db->last_errmsg), "p5 late");
                    }
                }
                if (!text) {
                    EXPECT_EQ(st->_vtbl_->get_param(st, c), nullptr);
                }
                auto run = [&] { return next_query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st); };
                int tag = 2;
                if (f.how == Fail::LeftOpen) {
                    // Reading off the failing rows fails this execution
                    // before it runs anything.
                    st->_vtbl_->set_param_int(st, 0, tag);
                    st->_vtbl_->set_param_int(st, mode, 0);
                    EXPECT_EQ(run(), -1);
                    EXPECT_EQ(text_of(db->last_errmsg), "p5 late");
                    tag++;
                }
                st->_vtbl_->set_param_int(st, 0, tag);
                st->_vtbl_->set_param_int(st, mode, 0);
                const int rc = run();
                EXPECT_EQ(rc, next_query ? 0 : text ? rc : 1) << text_of(db->last_errmsg);
                EXPECT_GE(rc, 0) << text_of(db->last_errmsg);
                tags.push_back(std::to_string(tag));
                if (!text) {
                    EXPECT_EQ(text_of(st->_vtbl_->get_param(st, b)), std::to_string(tag));
                    EXPECT_EQ(text_of(st->_vtbl_->get_param(st, c)), "r" + std::to_string(tag) + ":1");
                }
                EXPECT_EQ(query1(db, "SELECT 7"), "7");
                EXPECT_EQ(tags_of(p5_seen(db)), tags);
                EXPECT_NE(db->nr_faults, 0xFFFFFFFFu);
            }
}

// An INOUT parameter sends the value the application holds: the one it set,
// or else the one the last execution that ended well returned, or else NULL.
// A failed execution, however late it failed, changes nothing of that, and
// hands out nothing. What p5 received is read from its own record.
TEST_F(MysqlServer, InoutParameterSendsTheValueItHolds)
{
    xptest::Watchdog dog;
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    make_p5(db);
    using Step = void (*)(xp_dbistmt_t* st);
    auto none = [](xp_dbistmt_t*) {};
    struct Case {
        const char* what;
        Step before;      // registrations and values before the first execution
        int mode;         // the first execution's
        bool query_only;  // during needs the rows open
        Step during;      // after the first row was read
        const char* err;  // the first execution's error; null when it succeeds
        const char* sent1;
        const char* held; // get_param(c) after the first execution
        Step between;
        const char* sent2; // what the second (mode 0) sends
    };
    const Case cases[] = {
        {"set, registered after, the execution failing early",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->set_param(st, 3, "HELD2");
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         10, false, none, "p5 early", "HELD2", nullptr, none, "HELD2"},
        {"registered without a value",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         0, false, none, nullptr, "(null)", "r1:N", none, "r1:N"},
        {"registered again while the rows are open",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 3, "HELD");
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         2, true, [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 3, 40); }, nullptr, "HELD", "r1:4",
         none, "r1:4"},
        {"the execution failing behind its rows",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 3, 40);
             st->_vtbl_->set_param(st, 3, "HELD3");
             st->_vtbl_->register_out_param(st, 2, -1);
         },
         21, false, none, "p5 late", "HELD3", nullptr, none, "HELD3"},
        {"a value set while the rows are open, the rows failing",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 40);
             st->_vtbl_->set_param(st, 3, "HELD");
         },
         21, true, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 3, "DURING"); }, "p5 late", "HELD", nullptr,
         none, "DURING"},
        // r1:6 does not fit 3 bytes; registered anew, the value held is sent.
        {"a value coming back longer than registered",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->set_param(st, 3, "abcdef");
             st->_vtbl_->register_out_param(st, 3, 3);
         },
         0, false, none, "Data truncated", "abcdef", nullptr,
         [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 3, 10); }, "abcdef"},
    };
    for (const Case& c : cases)
        for (bool query1 : {false, true})
            for (bool query2 : {false, true}) {
                if (c.query_only && !query1)
                    continue;
                SCOPED_TRACE(std::string(c.what) + (query1 ? ", execute_query" : ", execute_update") +
                             (query2 ? ", then execute_query" : ", then execute_update"));
                xp_dbistmt_t* st = p5_call(db, 1, c.mode);
                ASSERT_NE(st, nullptr);
                c.before(st);
                int rc;
                if (!query1) {
                    rc = st->_vtbl_->execute_update(st);
                } else {
                    rc = st->_vtbl_->execute_query(st);
                    if (rc == 1) {
                        c.during(st);
                        while ((rc = st->_vtbl_->fetch(st)) == 1) {
                        }
                    }
                }
                if (c.err) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(text_of(db->last_errmsg), c.err);
                } else {
                    EXPECT_GE(rc, 0) << text_of(db->last_errmsg);
                }
                EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 3)), text_of(c.held));
                EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 2)), c.err ? "(null)" : "1");
                c.between(st);
                st->_vtbl_->set_param_int(st, 0, 2);
                st->_vtbl_->set_param_int(st, 4, 0);
                rc = query2 ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st);
                EXPECT_EQ(rc, query2 ? 0 : 1) << text_of(db->last_errmsg);
                const std::string sent2 = c.sent2;
                EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 2)), "2");
                EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 3)), "r2:" + std::to_string(sent2.size()));
                const std::vector<std::string> want{std::string("1|a|") + c.sent1, "2|a|" + sent2};
                EXPECT_EQ(p5_seen(db), want);
                st->_vtbl_->destroy(st);
            }
}

// The registration decides the kind and size of what comes back, and stays:
// a value set on an OUT parameter, before or after it, is input only, sent
// turned into the kind registered.
TEST_F(MysqlServer, OutRegistrationStaysWhateverValueIsSet)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    make_p5(db);
    struct Case {
        const char* what;
        void (*setup)(xp_dbistmt_t* st);
        const char* sent; // c as p5 received it
    };
    const Case cases[] = {
        {"a text on an integer",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->set_param(st, 2, "5");
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         "(null)"},
        {"a character on an integer",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->set_param_char(st, 2, '5');
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         "(null)"},
        {"an integer on a text",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 40);
             st->_vtbl_->set_param_int(st, 3, 7);
         },
         "7"},
        {"a short text on a text, by name",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 40);
             st->_vtbl_->set_param_byname(st, "c", "x");
         },
         "x"},
        {"a text on an integer, set before",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 2, "5");
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->set_param_int(st, 3, 7);
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         "7"},
        // clear_params leaves no value for a registration to find.
        {"a text cleared before the registration",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 3, "old");
             st->_vtbl_->clear_params(st);
             st->_vtbl_->set_param(st, 1, "a");
             st->_vtbl_->set_param_int(st, 4, 0);
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 40);
         },
         "(null)"},
        {"an integer cleared before the registration",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 2, 5);
             st->_vtbl_->set_param_int(st, 3, 42);
             st->_vtbl_->clear_params(st);
             st->_vtbl_->set_param(st, 1, "a");
             st->_vtbl_->set_param_int(st, 4, 0);
             st->_vtbl_->register_out_param(st, 2, -1);
             st->_vtbl_->register_out_param(st, 3, 300);
         },
         "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int tags[] = {1234567, 8};
        xp_dbistmt_t* st = p5_call(db, tags[0], 0);
        ASSERT_NE(st, nullptr);
        c.setup(st);
        // The registrations stay for the next execution, which sends what
        // the first returned.
        std::vector<std::string> want;
        std::string sent = c.sent;
        for (int tag : tags) {
            st->_vtbl_->set_param_int(st, 0, tag);
            ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(db->last_errmsg);
            EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 2)), std::to_string(tag));
            const std::string back =
                "r" + std::to_string(tag) + ":" + (sent == "(null)" ? "N" : std::to_string(sent.size()));
            EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 3)), back);
            want.push_back(std::to_string(tag) + "|a|" + sent);
            sent = back;
        }
        EXPECT_EQ(p5_seen(db), want);
        st->_vtbl_->destroy(st);
    }
}

// A parameter not set fails that execution only: it is no refused setting,
// so every setter works on and the retry runs with the values set since.
TEST_P(MysqlModes, ParameterNotSetFailsThatExecutionOnly)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE g1 (a VARCHAR(10), b VARCHAR(10))");
    struct Case {
        const char* what;
        void (*set)(xp_dbistmt_t* st); // the values of the retry
        const char* row;                // what the retry inserted
    };
    const Case cases[] = {
        {"by index",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, "A2");
             st->_vtbl_->set_param(st, 1, "B2");
         },
         "A2|B2"},
        {"by name",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_byname(st, "a", "A2");
             st->_vtbl_->set_param_mem_byname(st, "b", "B2x", 2);
         },
         "A2|B2"},
        {"the other setters",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_mem(st, 0, "A2", 2);
             st->_vtbl_->set_param_int(st, 1, 2);
         },
         "A2|2"},
        {"only the one not set",
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 1, 'B'); }, "A1|B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(db, "DELETE FROM g1");
        xp_dbistmt_t* st = prepare(db, "INSERT INTO g1 (a, b) VALUES (:a, :b)");
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param(st, 0, "A1");
        const uint32_t faults = db->nr_faults;
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_EQ(text_of(db->last_errmsg), "Parameter (idx=1) not set!");
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(db->nr_faults, faults);
        c.set(st);
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(db->last_errmsg);
        EXPECT_EQ(query1(db, "SELECT GROUP_CONCAT(CONCAT(a, '|', b)) FROM g1"), c.row);
        st->_vtbl_->destroy(st);
    }
}

// A refused setting is the error of the execution it fails, whatever other
// errors the connection met in between; until then bind_erridx names it and
// the setters do nothing. The execution after runs with the values held.
TEST_P(MysqlModes, RefusalIsTheFailedExecutionsErrorAfterOtherErrors)
{
    xp_dbi_t* db = open();
    ASSERT_NE(db, nullptr);
    exec(db, "CREATE TABLE g2 (v INT NOT NULL)");
    struct Refused {
        const char* what;
        void (*refuse)(xp_dbistmt_t* st);
        int idx;
        const char* text;
    };
    const Refused refusals[] = {
        {"a negative length", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "zz", -2); }, 0,
         "Invalid parameter length: -2"},
        {"a text for a number only", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "x", "abc"); }, 1,
         "Type mismatch: parameter 1 number only."},
    };
    struct Between {
        const char* what;
        void (*err)(xp_dbi_t* db, xp_dbistmt_t* st, xp_dbistmt_t* other);
    };
    const Between betweens[] = {
        {"another statement's failed prepare",
         [](xp_dbi_t* db, xp_dbistmt_t*, xp_dbistmt_t*) {
             // Text mode asks the server nothing at prepare: its first
             // failure is the execution's.
             xp_dbistmt_t* bad = db->_vtbl_->prepare_stmt(db, "SELEC :q FROM nowhere", -1, nullptr);
             if (bad) {
                 bad->_vtbl_->set_param(bad, 0, "1");
                 EXPECT_EQ(bad->_vtbl_->execute_query(bad), -1);
                 bad->_vtbl_->destroy(bad);
             }
             EXPECT_NE(db->last_errcode, 0);
         }},
        {"get_param(99)",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) { EXPECT_EQ(st->_vtbl_->get_param(st, 99), nullptr); }},
        {"a refused statement attribute",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) {
             EXPECT_FALSE(st->_vtbl_->set_attr(st, static_cast<xp_dbattr_t>(999), nullptr));
         }},
        {"fetch without a cursor",
         [](xp_dbi_t*, xp_dbistmt_t* st, xp_dbistmt_t*) { EXPECT_EQ(st->_vtbl_->fetch(st), -1); }},
        {"another statement's failed execution",
         [](xp_dbi_t*, xp_dbistmt_t*, xp_dbistmt_t* other) { EXPECT_EQ(other->_vtbl_->execute_update(other), -1); }},
    };
    for (const Refused& r : refusals)
        for (const Between& b : betweens)
            for (bool query : {false, true}) {
                SCOPED_TRACE(std::string(r.what) + ", then " + b.what + (query ? ", execute_query" : ", execute_update"));
                xp_dbistmt_t* st = prepare(db, "SELECT :a, :N$x");
                xp_dbistmt_t* other = prepare(db, "INSERT INTO g2 VALUES (NULL)");
                ASSERT_TRUE(st && other);
                st->_vtbl_->set_param(st, 0, "held");
                st->_vtbl_->set_param_int(st, 1, 4);
                r.refuse(st);
                EXPECT_EQ(text_of(db->last_errmsg), r.text);
                EXPECT_EQ(st->bind_erridx, r.idx);
                b.err(db, st, other);
                EXPECT_NE(text_of(db->last_errmsg), r.text);
                st->_vtbl_->set_param(st, 0, "dropped");
                EXPECT_EQ(st->bind_erridx, r.idx) << "after " << b.what;
                auto run = [&] { return query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st); };
                EXPECT_EQ(run(), -1);
                EXPECT_EQ(text_of(db->last_errmsg), r.text);
                EXPECT_EQ(st->bind_erridx, -1);
                ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text_of(db->last_errmsg);
                EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 0)), "held");
                EXPECT_EQ(text_of(st->_vtbl_->get_column(st, 1)), "4");
                st->_vtbl_->destroy(st);
                other->_vtbl_->destroy(other);
            }
}

// A registration while a refused setting is pending sets no value and is
// applied: the refusal fails the next execution with its own text, and the
// one after takes the OUT values in the kinds registered then.
TEST_F(MysqlServer, OutRegistrationWhileARefusalIsPendingIsApplied)
{
    xp_dbi_t* db = open(false);
    ASSERT_NE(db, nullptr);
    make_p5(db);
    xp_dbistmt_t* st = p5_call(db, 7, 0);
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 3, "held");
    st->_vtbl_->set_param_mem(st, 1, "x", -1);
    ASSERT_EQ(st->bind_erridx, 1);
    st->_vtbl_->register_out_param(st, 2, -1);
    st->_vtbl_->register_out_param_byname(st, "c", 40);
    EXPECT_EQ(st->bind_erridx, 1);
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_EQ(text_of(db->last_errmsg), "Invalid parameter length: -1");
    EXPECT_EQ(st->bind_erridx, -1);
    EXPECT_TRUE(p5_seen(db).empty());
    ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << text_of(db->last_errmsg);
    EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 2)), "7");
    EXPECT_EQ(text_of(st->_vtbl_->get_param(st, 3)), "r7:4");
    EXPECT_EQ(p5_seen(db), std::vector<std::string>{"7|a|held"});
}
