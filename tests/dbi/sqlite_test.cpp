// The SQLite driver against real database files in a temporary folder:
// opening existing files only, the emulated autocommit, character-set
// conversion, parameter buffers shared by name, statements left unfinished
// by errors, and the markers rewritten to '?'.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dbi/dbi.h"
#include "support/dbi_values.h"

namespace {

using xptest::int_value;

std::string text(const char* s) { return s ? s : "(null)"; }

class Sqlite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xpdbi_modinit(XP_DBIKIND_SQLITE);
        xpdbi_set_logging(XP_DBIKIND_SQLITE, xp_false);
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/xp_sqlite_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/test.db";
        // The driver opens existing files only.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        db = open();
        ASSERT_NE(db, nullptr);
        exec("CREATE TABLE t (a TEXT, b TEXT)");
    }
    void TearDown() override
    {
        for (xp_dbi_t* c : conns)
            c->_vtbl_->destroy(c);
        std::remove(path.c_str());
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            std::remove((path + suffix).c_str());
        rmdir(dir.c_str());
    }
    // A new connection to the test's file, destroyed at teardown.
    xp_dbi_t* open()
    {
        xp_dbi_t* c = xp_create_dbi(XP_DBIKIND_SQLITE);
        if (!c)
            return nullptr;
        conns.push_back(c);
        if (!c->_vtbl_->connect(c, path.c_str(), nullptr, nullptr)) {
            ADD_FAILURE() << text(c->last_errmsg);
            return nullptr;
        }
        return c;
    }
    xp_dbistmt_t* prepare(const char* sql, xp_dbi_t* on = nullptr)
    {
        on = on ? on : db;
        xp_dbistmt_t* st = on->_vtbl_->prepare_stmt(on, sql, -1, nullptr);
        EXPECT_NE(st, nullptr) << sql << ": " << text(on->last_errmsg);
        return st;
    }
    int exec(const char* sql, xp_dbi_t* on = nullptr)
    {
        xp_dbistmt_t* st = prepare(sql, on);
        if (!st)
            return -2;
        int rc = st->_vtbl_->execute_update(st);
        st->_vtbl_->destroy(st);
        return rc;
    }
    // Every row of a query, columns joined with '|'.
    std::vector<std::string> rows(const char* sql, xp_dbi_t* on = nullptr)
    {
        std::vector<std::string> out;
        xp_dbistmt_t* st = prepare(sql, on);
        if (!st)
            return out;
        for (int rc = st->_vtbl_->execute_query(st); rc == 1; rc = st->_vtbl_->fetch(st)) {
            std::string row;
            for (int i = 0; i < st->_vtbl_->get_column_cnt(st); i++)
                row += (i ? "|" : "") + text(st->_vtbl_->get_column(st, i));
            out.push_back(row);
        }
        st->_vtbl_->destroy(st);
        return out;
    }
    std::string dir, path;
    xp_dbi_t* db = nullptr;
    std::vector<xp_dbi_t*> conns;
};

using Rows = std::vector<std::string>;

TEST_F(Sqlite, MissingFileIsNotCreatedAndConnectMayBeRetried)
{
    xp_dbi_t* c = xp_create_dbi(XP_DBIKIND_SQLITE);
    ASSERT_NE(c, nullptr);
    conns.push_back(c);
    std::string missing = dir + "/missing.db";
    EXPECT_EQ(c->_vtbl_->connect(c, missing.c_str(), nullptr, nullptr), xp_false);
    ASSERT_NE(c->last_errmsg, nullptr);
    EXPECT_STREQ(c->last_errmsg, "unable to open database file");
    EXPECT_EQ(c->last_errcode, 14) << "SQLITE_CANTOPEN";
    EXPECT_EQ(c->nr_faults, 1u);
    struct stat sb;
    EXPECT_NE(stat(missing.c_str(), &sb), 0) << "the driver created the file";

    EXPECT_EQ(c->_vtbl_->connect(c, path.c_str(), nullptr, nullptr), xp_true);
    EXPECT_EQ(rows("SELECT count(*) FROM t", c), Rows{"0"});
}

TEST_F(Sqlite, NotConnectedIsRefusedWithoutTouchingSqlite)
{
    xp_dbi_t* c = xp_create_dbi(XP_DBIKIND_SQLITE);
    ASSERT_NE(c, nullptr);
    conns.push_back(c);
    EXPECT_EQ(c->_vtbl_->prepare_stmt(c, "SELECT 1", -1, nullptr), nullptr);
    EXPECT_STREQ(c->last_errmsg, "Not connected.");
    EXPECT_EQ(c->_vtbl_->set_attr(c, XP_DBATTR_AUTOCOMMIT, int_value(0)), xp_false);
    int v = -1;
    c->_vtbl_->get_attr(c, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void**>(&v));
    EXPECT_EQ(v, 1);
}

TEST_F(Sqlite, NamedParametersInsertAndQueryBack)
{
    xp_dbistmt_t* ins = prepare("  INSERT INTO t (a, b) VALUES (:N$key, :val)");
    ASSERT_NE(ins, nullptr);
    int type = -1;
    ASSERT_EQ(ins->_vtbl_->get_attr(ins, XP_DBATTR_STMT_TYPE, reinterpret_cast<void**>(&type)), xp_true);
    EXPECT_EQ(type, XP_DBISTMT_TYPE_INSERT);
    EXPECT_EQ(ins->is_select, xp_false);
    EXPECT_STREQ(ins->_vtbl_->get_param_name(ins, 0), "key");
    struct Row {
        int key;
        const char* val;
    } data[] = {{1, "one"}, {2, nullptr}, {3, "three"}};
    for (const Row& r : data) {
        ins->_vtbl_->set_param_int_byname(ins, "KEY", r.key);
        ins->_vtbl_->set_param_byname(ins, "Val", r.val);
        EXPECT_EQ(ins->_vtbl_->execute_update(ins), 1) << text(db->last_errmsg);
        EXPECT_EQ(text(ins->_vtbl_->get_param(ins, 1)), text(r.val));
    }
    ins->_vtbl_->destroy(ins);

    xp_dbistmt_t* q = prepare("SELECT a, b FROM t WHERE a >= :min ORDER BY a");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->is_select, xp_true);
    EXPECT_EQ(q->_vtbl_->get_column_cnt(q), 2);
    EXPECT_STREQ(q->_vtbl_->get_column_name(q, 1), "b");
    EXPECT_EQ(q->_vtbl_->get_column_name(q, 2), nullptr);
    q->_vtbl_->set_param(q, 0, "2");
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_STREQ(q->_vtbl_->get_column(q, 0), "2");
    EXPECT_EQ(q->_vtbl_->get_column(q, 1), nullptr);
    EXPECT_EQ(q->_vtbl_->get_column(q, 2), nullptr);
    ASSERT_EQ(q->_vtbl_->fetch(q), 1);
    EXPECT_STREQ(q->_vtbl_->get_column(q, 1), "three");
    EXPECT_EQ(q->_vtbl_->fetch(q), 0);
    EXPECT_EQ(q->_vtbl_->has_open_cursor(q), xp_false);
    EXPECT_EQ(q->_vtbl_->fetch(q), -1);
    EXPECT_STREQ(db->last_errmsg, "No open result-set cursor.");
    // Values stay set across executions.
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_EQ(q->_vtbl_->close_cursor(q), xp_true);
    EXPECT_EQ(q->_vtbl_->has_open_cursor(q), xp_false);
    q->_vtbl_->destroy(q);
}

TEST_F(Sqlite, SwitchingAutocommitBackOnDiscardsTheOpenTransaction)
{
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(0)), xp_true);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('lost', '')"), 1);
    EXPECT_EQ(rows("SELECT a FROM t"), Rows{"lost"}) << "the transaction sees its own row";
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(1)), xp_true);
    EXPECT_EQ(rows("SELECT a FROM t"), Rows{});
}

TEST_F(Sqlite, CommitAndRollbackKeepAutocommitOff)
{
    xp_dbi_t* other = open();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(0)), xp_true);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('kept', '')"), 1);
    ASSERT_EQ(db->_vtbl_->commit(db), xp_true) << text(db->last_errmsg);
    EXPECT_EQ(rows("SELECT a FROM t", other), Rows{"kept"});
    // Still inside a transaction after the commit: this row is undone.
    EXPECT_EQ(exec("INSERT INTO t VALUES ('undone', '')"), 1);
    ASSERT_EQ(db->_vtbl_->rollback(db), xp_true) << text(db->last_errmsg);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('dropped', '')"), 1);
    EXPECT_EQ(rows("SELECT a FROM t", other), Rows{"kept"});
    EXPECT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(1)), xp_true) << text(db->last_errmsg);
    EXPECT_EQ(rows("SELECT a FROM t"), Rows{"kept"});
    // With autocommit on, both are no-ops.
    EXPECT_EQ(db->_vtbl_->commit(db), xp_true);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true);
}

TEST_F(Sqlite, Latin1RoundTripThroughUtf8)
{
    xp_dbi_t* latin = open();
    xp_dbi_t* utf8 = open();
    ASSERT_TRUE(latin && utf8);
    ASSERT_EQ(latin->_vtbl_->set_attr(latin, XP_DBATTR_CHARSET, const_cast<char*>("ISO-8859-1")), xp_true);
    void* cs = nullptr;
    latin->_vtbl_->get_attr(latin, XP_DBATTR_CHARSET, &cs);
    EXPECT_STREQ(static_cast<const char*>(cs), "ISO-8859-1");

    // A long text crosses the converter's fixed chunk several times.
    std::string longtext(3000, '\xe9');
    xp_dbistmt_t* ins = prepare("INSERT INTO t VALUES (:a, :b)", latin);
    ASSERT_NE(ins, nullptr);
    struct Case {
        std::string latin1, utf8;
    } cases[] = {
        {"caf\xe9", "caf\xc3\xa9"},
        {"\xe9", "\xc3\xa9"},  // a lone byte above 0x7F is a character too
        {"x", "x"},
        {"", ""},
        {longtext, [&] {
             std::string s;
             for (size_t i = 0; i < longtext.size(); i++)
                 s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        ins->_vtbl_->set_param(ins, 0, c.latin1.c_str());
        ins->_vtbl_->set_param_mem(ins, 1, c.utf8.data(), static_cast<int>(c.utf8.size()));
        ASSERT_EQ(ins->_vtbl_->execute_update(ins), 1) << text(latin->last_errmsg);
        EXPECT_EQ(text(ins->_vtbl_->get_param(ins, 0)), c.utf8) << "the converted text";
    }
    ins->_vtbl_->destroy(ins);

    std::vector<std::string> stored = rows("SELECT a, a = b FROM t ORDER BY rowid", utf8);
    std::vector<std::string> back = rows("SELECT a FROM t ORDER BY rowid", latin);
    ASSERT_EQ(stored.size(), std::size(cases));
    ASSERT_EQ(back.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(stored[i], cases[i].utf8 + "|1") << "row " << i;
        EXPECT_EQ(back[i], cases[i].latin1) << "row " << i;
    }
}

TEST_F(Sqlite, ConvertedColumnStaysValidUntilTheNextFetch)
{
    exec("INSERT INTO t VALUES ('\xc3\xa9t\xc3\xa9', 'x'), ('hiver', 'y')");
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("latin1")), xp_true);
    xp_dbistmt_t* q = prepare("SELECT a FROM t ORDER BY rowid");
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    const char* first = q->_vtbl_->get_column(q, 0);
    EXPECT_STREQ(first, "\xe9t\xe9");
    EXPECT_EQ(q->_vtbl_->get_column(q, 0), first) << "converted once per row";
    ASSERT_EQ(q->_vtbl_->fetch(q), 1);
    EXPECT_STREQ(q->_vtbl_->get_column(q, 0), "hiver");
    q->_vtbl_->destroy(q);
}

TEST_F(Sqlite, Utf8InAnyCaseConvertsNothing)
{
    // Invalid UTF-8 passes through untouched: no converter is opened.
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("uTf-8")), xp_true);
    xp_dbistmt_t* ins = prepare("INSERT INTO t VALUES (:a, '')");
    ins->_vtbl_->set_param(ins, 0, "\xff\xfe");
    EXPECT_EQ(ins->_vtbl_->execute_update(ins), 1);
    ins->_vtbl_->destroy(ins);
    EXPECT_EQ(rows("SELECT a FROM t"), Rows{"\xff\xfe"});
}

TEST_F(Sqlite, FailedConversionBlocksTheStatementUntilExecuted)
{
    struct Case {
        const char* charset;
        const char* value;
    } cases[] = {
        {"ASCII", "caf\xe9"},        // a byte the set does not have
        {"NO-SUCH-CHARSET", "abc"},  // no converter at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>(c.charset)), xp_true);
        xp_dbistmt_t* ins = prepare("INSERT INTO t VALUES (:a, :b)");
        uint32_t faults = db->nr_faults;
        ins->_vtbl_->set_param(ins, 1, c.value);
        EXPECT_EQ(ins->bind_erridx, 1);
        ASSERT_NE(db->last_errmsg, nullptr);
        EXPECT_EQ(std::string(db->last_errmsg).rfind("Failed to convert charset: ", 0), 0u) << db->last_errmsg;
        std::string error = db->last_errmsg;
        ins->_vtbl_->set_param(ins, 0, "ignored while the failure is pending");
        EXPECT_EQ(ins->_vtbl_->get_param(ins, 0), nullptr) << "the setter did nothing: still not set";
        EXPECT_EQ(ins->_vtbl_->execute_update(ins), -1);
        EXPECT_EQ(error, db->last_errmsg) << "the failed setting's text stays";
        EXPECT_EQ(ins->bind_erridx, -1);
        EXPECT_EQ(db->nr_faults, faults) << "a conversion failure is no fault";
        ins->_vtbl_->set_param(ins, 0, "a");
        EXPECT_EQ(ins->_vtbl_->execute_update(ins), -1);
        EXPECT_STREQ(db->last_errmsg, "Parameter (idx=1) not set!");
        ins->_vtbl_->destroy(ins);
    }
    EXPECT_EQ(rows("SELECT count(*) FROM t"), Rows{"0"});
}

// Each parameter of a shared name owns its bytes: setting one of them again
// (here to a text long enough to move its buffer) leaves the others' bytes
// where SQLite reads them. Run under ASan, a shared buffer would show as a
// use after free.
TEST_F(Sqlite, SharedNamedParametersOwnTheirBytes)
{
    xp_dbistmt_t* ins = prepare("INSERT INTO t VALUES (:v, :V)");
    ASSERT_NE(ins, nullptr);
    ins->_vtbl_->set_param_byname(ins, "v", "first value");
    std::string longer(4096, 'L');
    ins->_vtbl_->set_param(ins, 0, longer.c_str());
    EXPECT_STREQ(ins->_vtbl_->get_param(ins, 1), "first value");
    ASSERT_EQ(ins->_vtbl_->execute_update(ins), 1);
    ins->_vtbl_->set_param_byname(ins, "V", "both");
    ins->_vtbl_->set_param_mem(ins, 1, "mem", 3);
    ASSERT_EQ(ins->_vtbl_->execute_update(ins), 1);
    ins->_vtbl_->clear_params(ins);
    EXPECT_EQ(ins->_vtbl_->execute_update(ins), -1);
    EXPECT_STREQ(db->last_errmsg, "Parameter (idx=0) not set!");
    ins->_vtbl_->destroy(ins);
    EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY rowid"), (Rows{longer + "|first value", "both|mem"}));
}

// get_param's text handed back to a setter of the same parameter lies in the
// very buffer being rewritten (ASan reports an overlapping copy).
TEST_F(Sqlite, ParameterSetFromItsOwnValue)
{
    xp_dbistmt_t* ins = prepare("INSERT INTO t VALUES (:a, :b)");
    ASSERT_NE(ins, nullptr);
    std::string value = "0123456789" + std::string(2000, 'x');
    ins->_vtbl_->set_param(ins, 0, value.c_str());
    ins->_vtbl_->set_param(ins, 0, ins->_vtbl_->get_param(ins, 0));
    ins->_vtbl_->set_param(ins, 1, "0123456789");
    ins->_vtbl_->set_param_mem(ins, 1, ins->_vtbl_->get_param(ins, 1) + 2, 5);
    ASSERT_EQ(ins->_vtbl_->execute_update(ins), 1) << text(db->last_errmsg);
    ins->_vtbl_->destroy(ins);
    EXPECT_EQ(rows("SELECT a, b FROM t"), Rows{value + "|23456"});
}

// A query run as an update reads its rows off and changes nothing; the
// statement must not stay on a row: that would hold the file's read lock
// against every writer.
TEST_F(Sqlite, QueryRunAsUpdateLeavesNoLockAndRunsAgain)
{
    exec("INSERT INTO t VALUES ('1', ''), ('2', '')");
    xp_dbi_t* writer = open();
    ASSERT_NE(writer, nullptr);
    xp_dbistmt_t* q = prepare("SELECT a FROM t ORDER BY a");
    uint32_t faults = db->nr_faults;
    EXPECT_EQ(q->_vtbl_->execute_update(q), 0) << text(db->last_errmsg);
    EXPECT_EQ(db->nr_faults, faults);
    EXPECT_EQ(q->_vtbl_->has_open_cursor(q), xp_false);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('3', '')", writer), 1) << text(writer->last_errmsg);
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_STREQ(q->_vtbl_->get_column(q, 0), "1");
    q->_vtbl_->destroy(q);
}

TEST_F(Sqlite, FetchErrorClosesTheCursorAndTheNextQueryStartsFresh)
{
    exec("INSERT INTO t VALUES ('1', ''), ('2', ''), ('3', '')");
    xp_dbi_t* writer = open();
    ASSERT_NE(writer, nullptr);
    // The second row overflows at run time.
    xp_dbistmt_t* q = prepare(
        "SELECT CASE WHEN a = '2' THEN abs(-9223372036854775807 - 1) ELSE a END FROM t");
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_STREQ(q->_vtbl_->get_column(q, 0), "1");
    EXPECT_EQ(q->_vtbl_->fetch(q), -1);
    EXPECT_STREQ(db->last_errmsg, "integer overflow");
    EXPECT_EQ(q->_vtbl_->has_open_cursor(q), xp_false);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('4', '')", writer), 1) << text(writer->last_errmsg);
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1) << text(db->last_errmsg);
    EXPECT_STREQ(q->_vtbl_->get_column(q, 0), "1");
    q->_vtbl_->destroy(q);
}

TEST_F(Sqlite, PrepareRewritesMarkersOutsideQuotesAndComments)
{
    struct Case {
        const char* sql;
        std::vector<std::string> names;
        int type;
    } cases[] = {
        {"SELECT ':a', /* :b */ :c_1, \":d\"", {"c_1"}, XP_DBISTMT_TYPE_SELECT},
        {"UPDATE t SET a = :S$x WHERE b = :N$y", {"x", "y"}, XP_DBISTMT_TYPE_UPDATE},
        {"delete FROM t WHERE a = : ", {""}, XP_DBISTMT_TYPE_DELETE},
        {"\n\t SELECT :p", {"p"}, XP_DBISTMT_TYPE_SELECT},
        {"VALUES (:a$)", {"a$"}, XP_DBISTMT_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(st->_vtbl_->get_param_cnt(st), static_cast<int>(c.names.size()));
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_EQ(text(st->_vtbl_->get_param_name(st, static_cast<int>(i))), c.names[i]);
        int type = -1;
        st->_vtbl_->get_attr(st, XP_DBATTR_STMT_TYPE, reinterpret_cast<void**>(&type));
        EXPECT_EQ(type, c.type);
        st->_vtbl_->destroy(st);
    }
}

// A "--" comment runs to the end of its line, as SQLite reads it: a quote
// inside it opens nothing and a marker inside it is no parameter, so every
// parameter behind it is bound and stored.
TEST_F(Sqlite, MarkersBehindDashCommentsAreBound)
{
    struct Case {
        const char* sql;
        Rows stored;  // what t holds after a = "A", b = "B" by name
    } cases[] = {
        {"INSERT INTO t(a, b) VALUES(:a, -- the user's id\n :b)", {"A|B"}},
        {"INSERT INTO t(a, b) -- don't\n VALUES(:a, :b)", {"A|B"}},
        {"INSERT INTO t(a, b) VALUES(:a, -- :b\n :b)", {"A|B"}},
        {"INSERT INTO t(a, b) VALUES(:a, '--' || :b) -- :a's copy", {"A|--B"}},
        {"INSERT INTO t(a, b) SELECT :a AS [it's], :b AS `it's`", {"A|B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        exec("DELETE FROM t");
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->_vtbl_->get_param_cnt(st), 2);
        st->_vtbl_->set_param_byname(st, "a", "A");
        st->_vtbl_->set_param_byname(st, "b", "B");
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << text(db->last_errmsg);
        st->_vtbl_->destroy(st);
        EXPECT_EQ(rows("SELECT a, b FROM t"), c.stored);
    }
}

// A parameter SQLite reads in the text but the driver did not find could
// never be bound and would run as NULL: the text is refused at prepare,
// leaving nothing behind; the driver finds it itself, so it is no fault.
TEST_F(Sqlite, PrepareRefusesParametersOnlySqliteSees)
{
    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"INSERT INTO t VALUES (:a, ?)", "The database counts 2 parameters in the text, the driver found 1."},
        {"INSERT INTO t VALUES (?, ?)", "The database counts 2 parameters in the text, the driver found 0."},
        {"INSERT INTO t VALUES (:a, ?5)", "The database counts 5 parameters in the text, the driver found 1."},
        {"INSERT INTO t VALUES (@a, $b)", "The database counts 2 parameters in the text, the driver found 0."},
        {"INSERT INTO t VALUES (:a, @a)", "The database counts 2 parameters in the text, the driver found 1."},
        // As many as the driver's, but one is SQLite's own: it shares the
        // number of the driver's first.
        {"INSERT INTO t VALUES (:a, ?1)", "The database reads a parameter ?1 in the text that the driver did not find."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        uint32_t faults = db->nr_faults;
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr);
        EXPECT_EQ(st, nullptr);
        EXPECT_STREQ(db->last_errmsg, c.error);
        EXPECT_EQ(std::string(db->last_errmsg_for_log).rfind("|EDBI| (", 0), 0u) << db->last_errmsg_for_log;
        EXPECT_EQ(db->last_errcode, 0);
        EXPECT_EQ(db->nr_faults, faults) << "the driver's own finding, no fault";
        EXPECT_EQ(db->stmts.cnt, 0);
        if (st)
            st->_vtbl_->destroy(st);
    }
    EXPECT_EQ(rows("SELECT count(*) FROM t"), Rows{"0"});
    // The connection goes on.
    xp_dbistmt_t* st = prepare("INSERT INTO t VALUES (:a, '?')");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 0, "x");
    EXPECT_EQ(st->_vtbl_->execute_update(st), 1);
    st->_vtbl_->destroy(st);
    EXPECT_EQ(rows("SELECT a, b FROM t"), Rows{"x|?"});
}

TEST_F(Sqlite, ParameterEdgeCases)
{
    // An empty name is a parameter like any other; it must be set.
    xp_dbistmt_t* st = prepare("INSERT INTO t VALUES (:, :c)");
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_STREQ(db->last_errmsg, "Parameter (idx=0) not set!");
    st->_vtbl_->set_param_int(st, 0, 42);
    EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "42") << "an integer reads as its decimal text";
    st->_vtbl_->set_param_char_byname(st, "C", 'z');
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "z");
    EXPECT_EQ(st->_vtbl_->execute_update(st), 1);
    st->_vtbl_->set_param(st, 2, "x");
    EXPECT_STREQ(db->last_errmsg, "Invalid parameter index number: 2 (paramcnt=2)");
    EXPECT_EQ(st->_vtbl_->get_param(st, -1), nullptr);
    st->_vtbl_->destroy(st);
    EXPECT_EQ(rows("SELECT a, b FROM t"), Rows{"42|z"});

    // Named binding off at prepare: by-name operations are refused for the
    // statement's whole life.
    db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(0));
    st = prepare("SELECT :a");
    db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(1));
    st->_vtbl_->set_param_byname(st, "a", "x");
    EXPECT_STREQ(db->last_errmsg, "Named binding not enabled for this connection");
    st->_vtbl_->destroy(st);
}

TEST_F(Sqlite, SqliteErrorsCarryTheTagAndCountFaults)
{
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error"},
        // Texts that compile to no statement.
        {"", "No statement in the text."},
        {";", "No statement in the text."},
        {" \t\n", "No statement in the text."},
        {"/* only a comment */", "No statement in the text."},
        {"-- only a comment", "No statement in the text."},
        {"-- it's only a comment :a\n;", "No statement in the text."},
        {"SELECT x FROM missing", "no such table: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        uint32_t faults = db->nr_faults;
        EXPECT_EQ(db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr), nullptr);
        EXPECT_STREQ(db->last_errmsg, c.message);
        EXPECT_EQ(std::string(db->last_errmsg_for_log).rfind("|EDBI| (", 0), 0u) << db->last_errmsg_for_log;
        EXPECT_EQ(db->nr_faults, faults + 1);
    }
    EXPECT_EQ(db->stmts.cnt, 0);

    // A constraint failure at execution: SQLite's code, one fault.
    exec("CREATE TABLE u (k INTEGER PRIMARY KEY)");
    exec("INSERT INTO u VALUES (1)");
    uint32_t faults = db->nr_faults;
    EXPECT_EQ(exec("INSERT INTO u VALUES (1)"), -1);
    EXPECT_EQ(db->last_errcode, 19) << "SQLITE_CONSTRAINT";
    EXPECT_EQ(db->nr_faults, faults + 1);

    // Attributes the driver does not handle are refused; no fault.
    faults = db->nr_faults;
    EXPECT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_LOGIN_TIMEOUT, int_value(5)), xp_false);
    EXPECT_STREQ(db->last_errmsg, "Invalid attribute type for Connection: 1");
    xp_dbistmt_t* st = prepare("SELECT 1");
    EXPECT_EQ(st->_vtbl_->set_attr(st, XP_DBATTR_STMT_TYPE, int_value(1)), xp_false);
    EXPECT_STREQ(db->last_errmsg, "Invalid attribute type for Statement: 6");
    st->_vtbl_->destroy(st);
    EXPECT_EQ(db->nr_faults, faults);
}

// A statement that returns rows runs to its end as an update: its change is
// made once and reported as made. An error met on the way is the failure,
// and then nothing of it stays.
TEST_F(Sqlite, UpdateOfAStatementThatReturnsRowsRunsToItsEnd)
{
    exec("CREATE TABLE r (id INTEGER PRIMARY KEY)");
    exec("INSERT INTO r VALUES (1), (2), (3)");
    struct Case {
        const char* sql;
        int result;
        const char* error;  // for -1: SQLite's message
        Rows after;          // the ids in r afterwards
    } cases[] = {
        {"INSERT INTO r VALUES (4) RETURNING id", 1, nullptr, {"1", "2", "3", "4"}},
        {"UPDATE r SET id = 14 WHERE id = 4 RETURNING id", 1, nullptr, {"1", "2", "3", "14"}},
        {"DELETE FROM r WHERE id = 2 RETURNING id", 1, nullptr, {"1", "3", "14"}},
        {"INSERT INTO r VALUES (20), (21), (22) RETURNING id, 'x'", 3, nullptr, {"1", "3", "14", "20", "21", "22"}},
        {"DELETE FROM r WHERE id >= 20 RETURNING *", 3, nullptr, {"1", "3", "14"}},
        {"INSERT INTO r VALUES (30), (3) RETURNING id", -1, "UNIQUE constraint failed: r.id", {"1", "3", "14"}},
        {"INSERT INTO r VALUES (31), (32) RETURNING CASE WHEN id = 32 THEN abs(-9223372036854775807 - 1) END",
         -1, "integer overflow", {"1", "3", "14"}},
        {"SELECT id FROM r", 0, nullptr, {"1", "3", "14"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        xp_dbistmt_t* st = prepare(c.sql);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->_vtbl_->execute_update(st), c.result) << text(db->last_errmsg);
        if (c.error) {
            EXPECT_STREQ(db->last_errmsg, c.error);
        }
        EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_false);
        st->_vtbl_->destroy(st);
        EXPECT_EQ(rows("SELECT id FROM r ORDER BY id"), c.after);
    }
    // A PRAGMA that answers with a row: done, and nothing counted.
    EXPECT_EQ(exec("PRAGMA journal_mode=WAL"), 0) << text(db->last_errmsg);
    EXPECT_EQ(rows("PRAGMA journal_mode"), Rows{"wal"});
}

// The count is this execution's own: statements that change no rows give 0
// however many rows the statement before them changed; rows that triggers
// change are not counted.
TEST_F(Sqlite, UpdateCountsOnlyWhatThisExecutionChanged)
{
    exec("CREATE TABLE r (id INTEGER PRIMARY KEY)");
    exec("CREATE TABLE audit (id)");
    exec("CREATE TRIGGER r_log AFTER INSERT ON r BEGIN INSERT INTO audit VALUES (new.id); "
         "INSERT INTO audit VALUES (-new.id); END");
    exec("CREATE VIEW v AS SELECT id FROM r");
    exec("CREATE TRIGGER v_ins INSTEAD OF INSERT ON v BEGIN INSERT INTO audit VALUES (new.id); END");
    struct Case {
        const char* sql;
        int result;
    } cases[] = {
        {"CREATE TABLE z (a)", 0},
        {"DROP TABLE z", 0},
        {"PRAGMA user_version = 7", 0},
        {"UPDATE r SET id = id WHERE 0", 0},
        {"UPDATE r SET id = id WHERE id > 100", 0},
        {"SELECT id FROM r WHERE id > 100", 0},
        {"SELECT id FROM r", 0},
        {"INSERT INTO r VALUES (200)", 1},       // and two rows of the trigger
        {"INSERT INTO v VALUES (300), (301)", 0},  // the trigger's rows only
        {"UPDATE r SET id = id", 1},
    };
    xp_dbistmt_t* fill = prepare("INSERT INTO r VALUES (1), (2), (3)");
    xp_dbistmt_t* empty = prepare("DELETE FROM r WHERE id < 100");
    ASSERT_TRUE(fill && empty);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_EQ(fill->_vtbl_->execute_update(fill), 3) << text(db->last_errmsg);
        ASSERT_EQ(empty->_vtbl_->execute_update(empty), 3) << text(db->last_errmsg);
        EXPECT_EQ(exec(c.sql), c.result) << text(db->last_errmsg);
    }
    fill->_vtbl_->destroy(fill);
    empty->_vtbl_->destroy(empty);
    EXPECT_EQ(rows("SELECT count(*) FROM audit"), Rows{std::to_string(2 * 3 * std::size(cases) + 2 + 2)});
}

// Prepare takes one statement: a text that goes on with another is refused
// whole, so nothing of it runs; white space, comments and empty statements
// behind the first are no second statement.
TEST_F(Sqlite, PrepareRefusesATextThatHoldsAnotherStatement)
{
    exec("CREATE TABLE m (a)");
    struct Case {
        const char* sql;
        const char* error;  // null: prepared, and it inserts one row
    } cases[] = {
        {"INSERT INTO m VALUES (1); DELETE FROM m",
         "More than one statement in the text: \"DELETE FROM m\" follows the first."},
        {"INSERT INTO m VALUES (1); this is not SQL",
         "More than one statement in the text: \"this is not SQL\" follows the first."},
        {"INSERT INTO m VALUES (:a);\n -- note\n;/* c */ INSERT INTO m VALUES (2)",
         "More than one statement in the text: \"INSERT INTO m VALUES (2)\" follows the first."},
        {"INSERT INTO m VALUES (1);;SELECT 1234567890123456789012345678901234567890123456789",
         "More than one statement in the text: \"SELECT 123456789012345678901234567890123\" follows the first."},
        {"INSERT INTO m VALUES (1);", nullptr},
        {"INSERT INTO m VALUES (:a) ; -- a note\n ;; /* and more */\t", nullptr},
        {"INSERT INTO m VALUES (1) /* a comment left open", nullptr},
        {"INSERT INTO m VALUES (1) -- a comment up to the end", nullptr},
    };
    int inserted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        uint32_t faults = db->nr_faults;
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr);
        if (c.error) {
            EXPECT_EQ(st, nullptr);
            EXPECT_STREQ(db->last_errmsg, c.error);
            EXPECT_EQ(db->nr_faults, faults) << "the driver's own finding, no fault";
            EXPECT_EQ(db->stmts.cnt, 0);
            if (st)
                st->_vtbl_->destroy(st);
            continue;
        }
        ASSERT_NE(st, nullptr) << text(db->last_errmsg);
        if (st->_vtbl_->get_param_cnt(st) == 1)
            st->_vtbl_->set_param_int(st, 0, 1);
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << text(db->last_errmsg);
        inserted++;
        st->_vtbl_->destroy(st);
    }
    EXPECT_EQ(rows("SELECT count(*), count(*) = sum(a) FROM m"), Rows{std::to_string(inserted) + "|1"});
}

// A transaction the application began by its own SQL is SQLite's to end:
// commit and rollback end it whatever the attribute says, and say what
// SQLite says. The rows are looked for in the file after the connection
// is gone.
TEST_F(Sqlite, CommitAndRollbackEndTheTransactionSqliteHasOpen)
{
    auto reopen = [&] {
        conns.erase(std::find(conns.begin(), conns.end(), db));
        db->_vtbl_->destroy(db);
        db = open();
        return db != nullptr;
    };
    EXPECT_EQ(exec("BEGIN"), 0);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('committed', '')"), 1);
    EXPECT_EQ(db->_vtbl_->commit(db), xp_true) << text(db->last_errmsg);
    ASSERT_TRUE(reopen());
    EXPECT_EQ(rows("SELECT a FROM t"), Rows{"committed"});

    EXPECT_EQ(exec("BEGIN"), 0);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('rolled back', '')"), 1);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true) << text(db->last_errmsg);
    // Ended: a later statement commits on its own.
    EXPECT_EQ(exec("INSERT INTO t VALUES ('single', '')"), 1);
    ASSERT_TRUE(reopen());
    EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (Rows{"committed", "single"}));

    // A commit SQLite refuses is reported, and the transaction stays open
    // for another try: here a reader in the middle of its rows holds the file.
    xp_dbi_t* reader = open();
    ASSERT_NE(reader, nullptr);
    xp_dbistmt_t* q = prepare("SELECT a FROM t", reader);
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_EQ(exec("BEGIN"), 0);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('late', '')"), 1);
    uint32_t faults = db->nr_faults;
    EXPECT_EQ(db->_vtbl_->commit(db), xp_false);
    EXPECT_STREQ(db->last_errmsg, "database is locked");
    EXPECT_EQ(db->nr_faults, faults + 1);
    EXPECT_EQ(q->_vtbl_->close_cursor(q), xp_true);
    EXPECT_EQ(db->_vtbl_->commit(db), xp_true) << text(db->last_errmsg);
    q->_vtbl_->destroy(q);
    ASSERT_TRUE(reopen());
    EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (Rows{"committed", "late", "single"}));
    // Nothing open: nothing to do.
    EXPECT_EQ(db->_vtbl_->commit(db), xp_true);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true);
}

// With autocommit off the driver holds a transaction open; one that the
// application ended or began by its own SQL does not undo that.
TEST_F(Sqlite, AutocommitOffSurvivesTransactionsEndedOrBegunBySql)
{
    // Begun by SQL, then autocommit switched off: that transaction is held.
    EXPECT_EQ(exec("BEGIN"), 0);
    EXPECT_EQ(exec("INSERT INTO t VALUES ('begun', '')"), 1);
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(0)), xp_true) << text(db->last_errmsg);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true) << text(db->last_errmsg);
    EXPECT_EQ(rows("SELECT count(*) FROM t"), Rows{"0"});

    // Ended by SQL: commit has nothing left to commit and says so, and the
    // next statements are in a transaction again.
    EXPECT_EQ(exec("INSERT INTO t VALUES ('kept', '')"), 1);
    EXPECT_EQ(exec("COMMIT"), 0);
    EXPECT_EQ(db->_vtbl_->commit(db), xp_false);
    EXPECT_STREQ(db->last_errmsg, "cannot commit - no transaction is active");
    EXPECT_EQ(exec("INSERT INTO t VALUES ('undone', '')"), 1);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true) << text(db->last_errmsg);
    xp_dbi_t* other = open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(rows("SELECT a FROM t", other), Rows{"kept"});
}

// Column names stay readable as long as the statement, whatever SQLite does
// with its own: over executions, over SQLite's preparing the statement
// again after a change of the schema, and over a change of the result's
// shape. A statement run many times with one shape keeps one copy of its
// names. (Under AddressSanitizer a kept name of SQLite's shows as a use
// after free.)
TEST_F(Sqlite, ColumnNamesLiveAsLongAsTheStatement)
{
    exec("INSERT INTO t VALUES ('1', '2')");
    xp_dbistmt_t* q = prepare("SELECT a AS first, b FROM t");
    xp_dbistmt_t* all = prepare("SELECT * FROM t");
    ASSERT_TRUE(q && all);
    const char* first = q->_vtbl_->get_column_name(q, 0);
    const char* a = all->_vtbl_->get_column_name(all, 0);
    const char* b = all->_vtbl_->get_column_name(all, 1);
    ASSERT_TRUE(first && a && b);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
        EXPECT_EQ(q->_vtbl_->get_column_name(q, 0), first) << "one copy for one shape";
    }
    // SQLite prepares both again at their next step.
    EXPECT_EQ(exec("CREATE TABLE other_table (y)"), 0);
    ASSERT_EQ(q->_vtbl_->execute_query(q), 1);
    EXPECT_STREQ(first, "first");
    EXPECT_EQ(q->_vtbl_->get_column_name(q, 0), first);

    EXPECT_EQ(exec("ALTER TABLE t ADD COLUMN c"), 0);
    ASSERT_EQ(all->_vtbl_->execute_query(all), 1);
    ASSERT_EQ(all->_vtbl_->get_column_cnt(all), 3);
    EXPECT_STREQ(all->_vtbl_->get_column_name(all, 2), "c");
    EXPECT_STREQ(a, "a");
    EXPECT_STREQ(b, "b");
    // Back to the first shape: its copy again.
    EXPECT_EQ(exec("ALTER TABLE t DROP COLUMN c"), 0);
    ASSERT_EQ(all->_vtbl_->execute_query(all), 1);
    ASSERT_EQ(all->_vtbl_->get_column_cnt(all), 2);
    EXPECT_EQ(all->_vtbl_->get_column_name(all, 1), b);
    EXPECT_EQ(all->_vtbl_->execute_update(all), 0);
    EXPECT_EQ(all->_vtbl_->get_column_name(all, 0), a);
    q->_vtbl_->destroy(q);
    all->_vtbl_->destroy(all);
}

// The values a case of the tests below sets: the statement's a and b before
// its first execution, and what one call then does to it.
using Setter = std::function<void(xp_dbistmt_t*)>;

const std::string kLong(100, 'L');  // moves a buffer of 32 bytes

// A value set while a query's rows are open is the one the next execution
// sends. The rows being read keep the values they were run with, a text the
// application still holds from get_column included, and setting fails
// nothing and counts no fault. Each case runs over a query (the next
// execution's rows show what SQLite received) and over an INSERT that
// returns rows, run again by execute_update (the table shows it).
TEST_F(Sqlite, ValueSetWhileRowsAreOpenIsSentByTheNextExecution)
{
    struct Case {
        const char* what;
        const char* charset;  // the connection's client set, or null
        Setter set;           // called while the first row is read
        std::string param;    // get_param(0) right after the set
        std::string sent;     // a's value in the next execution's rows
        const char* error;    // or that execution's failure, with nothing sent
    } cases[] = {
        {"text by index", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "second"); }, "second",
         "second", nullptr},
        {"long text by name", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "a", kLong.c_str()); },
         kLong, kLong, nullptr},
        {"NULL by index", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, nullptr); }, "(null)",
         "(null)", nullptr},
        {"NULL by name", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem_byname(st, "a", nullptr, 3); },
         "(null)", "(null)", nullptr},
        {"int by index", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 42); }, "42", "42",
         nullptr},
        {"int by name", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int_byname(st, "a", -7); }, "-7",
         "-7", nullptr},
        {"char by index", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 0, 'c'); }, "c", "c",
         nullptr},
        {"char by name", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char_byname(st, "a", 'd'); }, "d",
         "d", nullptr},
        {"bytes by index", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "memory", 3); }, "mem",
         "mem", nullptr},
        {"bytes by name", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem_byname(st, "a", "memo", 4); },
         "memo", "memo", nullptr},
        {"text converted", "ISO-8859-1", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "caf\xe9"); },
         "caf\xc3\xa9", "caf\xe9", nullptr},
        {"text converted, by name", "ISO-8859-1",
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "a", "\xe9t\xe9"); }, "\xc3\xa9t\xc3\xa9",
         "\xe9t\xe9", nullptr},
        {"cleared", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->clear_params(st); }, "(null)", "",
         "Parameter (idx=0) not set!"},
        // Refused settings are reported at once and fail the next execution;
        // the refused parameter is left not set.
        {"negative length", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "x", -1); }, "(null)",
         "", "Invalid parameter length: -1"},
        {"failed conversion", "ASCII", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "caf\xe9"); }, "(null)",
         "", "Failed to convert charset: Invalid or incomplete multibyte or wide character"},
    };
    const char* queries[] = {
        "SELECT :a, :b FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)",
        "INSERT INTO t (a, b) SELECT :a, :b FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) RETURNING a, b",
    };
    for (const char* sql : queries) {
        const bool update = sql[0] == 'I';
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (update ? ", execute_update" : ", execute_query"));
            exec("DELETE FROM t");
            ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>(c.charset)), xp_true);
            xp_dbistmt_t* st = prepare(sql);
            ASSERT_NE(st, nullptr);
            st->_vtbl_->set_param(st, 0, "first");
            st->_vtbl_->set_param_byname(st, "b", "keep");
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << text(db->last_errmsg);
            const char* held = st->_vtbl_->get_column(st, 0);
            ASSERT_STREQ(held, "first");
            const uint32_t faults = db->nr_faults;
            c.set(st);
            EXPECT_EQ(db->nr_faults, faults) << text(db->last_errmsg);
            EXPECT_EQ(st->bind_erridx, c.error && c.error[0] != 'P' ? 0 : -1);
            if (c.error && c.error[0] != 'P') {
                EXPECT_STREQ(db->last_errmsg, c.error) << "reported at once";
            }
            EXPECT_EQ(text(st->_vtbl_->get_param(st, 0)), c.param);
            EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_true);
            EXPECT_STREQ(held, "first") << "the text the application holds";
            for (int row = 0; row < 3; row++) {
                EXPECT_EQ(text(st->_vtbl_->get_column(st, 0)) + "|" + text(st->_vtbl_->get_column(st, 1)),
                          "first|keep")
                    << "row " << row;
                EXPECT_EQ(st->_vtbl_->fetch(st), row < 2 ? 1 : 0) << text(db->last_errmsg);
            }
            EXPECT_EQ(db->nr_faults, faults);
            Rows stored = update ? Rows{"first|keep", "first|keep", "first|keep"} : Rows{};
            const Rows sent(3, c.sent + "|keep");
            if (update) {
                const int rc = st->_vtbl_->execute_update(st);
                if (c.error) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_STREQ(db->last_errmsg, c.error);
                } else {
                    EXPECT_EQ(rc, 3) << text(db->last_errmsg);
                    stored.insert(stored.end(), sent.begin(), sent.end());
                }
            } else if (c.error) {
                EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
                EXPECT_STREQ(db->last_errmsg, c.error);
            } else {
                Rows got;
                for (int rc = st->_vtbl_->execute_query(st); rc == 1; rc = st->_vtbl_->fetch(st))
                    got.push_back(text(st->_vtbl_->get_column(st, 0)) + "|" + text(st->_vtbl_->get_column(st, 1)));
                EXPECT_EQ(got, sent) << text(db->last_errmsg);
            }
            EXPECT_EQ(st->bind_erridx, -1);
            if (!c.error) {
                EXPECT_EQ(db->nr_faults, faults) << text(db->last_errmsg);
            }
            st->_vtbl_->destroy(st);
            // Read back through the client set: bytes SQLite got unconverted
            // would fail to convert.
            EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY rowid"), stored);
            ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, nullptr), xp_true);
        }
    }
}

// Whatever ends or leaves the open rows, a value set meanwhile is still the
// one sent: fetching to the end, close_cursor, an execution that fails, or
// a second set of the same parameter. Values set before the rows opened stay.
TEST_F(Sqlite, ValueSetWhileRowsAreOpenSurvivesTheirEnd)
{
    struct Case {
        const char* what;
        Setter after;  // called after the set, before the next execution
        Rows sent;     // the next execution's rows
    } cases[] = {
        {"fetched to the end", [](xp_dbistmt_t* st) { while (st->_vtbl_->fetch(st) == 1) {} }, {"second|keep", "second|keep"}},
        {"cursor closed", [](xp_dbistmt_t* st) { st->_vtbl_->close_cursor(st); }, {"second|keep", "second|keep"}},
        {"set again while open", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "third"); },
         {"third|keep", "third|keep"}},
        {"set again after the end",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->close_cursor(st);
             st->_vtbl_->set_param_byname(st, "a", kLong.c_str());
         },
         {kLong + "|keep", kLong + "|keep"}},
        {"other set after the end",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->close_cursor(st);
             st->_vtbl_->set_param(st, 1, "other");
         },
         {"second|other", "second|other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xp_dbistmt_t* st = prepare("SELECT :a, :b FROM (SELECT 1 UNION ALL SELECT 2)");
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param(st, 0, "first");
        st->_vtbl_->set_param(st, 1, "keep");
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
        st->_vtbl_->set_param(st, 0, "second");
        c.after(st);
        for (int i = 0; i < 2; i++) {
            Rows got;
            for (int rc = st->_vtbl_->execute_query(st); rc == 1; rc = st->_vtbl_->fetch(st))
                got.push_back(text(st->_vtbl_->get_column(st, 0)) + "|" + text(st->_vtbl_->get_column(st, 1)));
            EXPECT_EQ(got, c.sent) << "execution " << i << ": " << text(db->last_errmsg);
        }
        st->_vtbl_->destroy(st);
    }
    EXPECT_EQ(db->nr_faults, 0u) << text(db->last_errmsg);

    // Destroyed with its rows open and a value waiting: nothing is read
    // after it is freed (AddressSanitizer), and the connection goes on.
    xp_dbistmt_t* st = prepare("SELECT :a FROM (SELECT 1 UNION ALL SELECT 2)");
    ASSERT_NE(st, nullptr);
    st->_vtbl_->set_param(st, 0, "first");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    st->_vtbl_->set_param(st, 0, kLong.c_str());
    st->_vtbl_->destroy(st);
    EXPECT_EQ(rows("SELECT count(*) FROM t"), Rows{"0"});
}

// A refused setting is the error of the execution it fails, with its own
// text and code, whatever other errors the connection met in between; the
// refused parameter is then not set, and the others keep their values.
// (A binding SQLite itself refuses: tests/dbi/alloc_test.cpp.)
TEST_F(Sqlite, RefusalIsTheErrorOfItsExecutionAfterOtherErrors)
{
    struct Case {
        const char* what;
        const char* charset;
        Setter refuse;
        const char* error;
    } cases[] = {
        {"negative length", nullptr, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "x", -1); },
         "Invalid parameter length: -1"},
        {"negative length by name", nullptr,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem_byname(st, "a", "x", -5); }, "Invalid parameter length: -5"},
        {"failed conversion", "ASCII", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "caf\xe9"); },
         "Failed to convert charset: Invalid or incomplete multibyte or wide character"},
        {"no converter, by name", "NO-SUCH-CHARSET",
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "a", "abc"); },
         "Failed to convert charset: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>(c.charset)), xp_true);
        xp_dbistmt_t* st = prepare("INSERT INTO t (a, b) VALUES (:a, :b)");
        xp_dbistmt_t* other = prepare("SELECT 1");
        ASSERT_TRUE(st && other);
        st->_vtbl_->set_param(st, 0, "A");
        st->_vtbl_->set_param(st, 1, "B");
        uint32_t faults = db->nr_faults;
        c.refuse(st);
        EXPECT_EQ(st->bind_erridx, 0);
        ASSERT_STREQ(db->last_errmsg, c.error);
        EXPECT_EQ(db->last_errcode, 0);
        EXPECT_EQ(db->nr_faults, faults) << "no fault";
        const std::string whole = db->last_errmsg_for_log;
        EXPECT_NE(whole.find(c.error), std::string::npos) << whole;

        // Other errors, each its own text on the connection.
        EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "SELEC 1", -1, nullptr), nullptr);
        EXPECT_STREQ(db->last_errmsg, "near \"SELEC\": syntax error");
        EXPECT_EQ(st->_vtbl_->get_param(st, 99), nullptr);
        EXPECT_STREQ(db->last_errmsg, "Invalid parameter index number: 99 (paramcnt=2)");
        EXPECT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_LOGIN_TIMEOUT, int_value(5)), xp_false);
        EXPECT_EQ(st->_vtbl_->set_attr(st, XP_DBATTR_STMT_TYPE, int_value(1)), xp_false);
        EXPECT_STREQ(db->last_errmsg, "Invalid attribute type for Statement: 6");
        EXPECT_EQ(st->_vtbl_->fetch(st), -1);
        EXPECT_EQ(other->_vtbl_->fetch(other), -1);
        EXPECT_STREQ(db->last_errmsg, "No open result-set cursor.");
        EXPECT_EQ(st->bind_erridx, 0) << "still pending";
        // Setters do nothing while it is pending.
        st->_vtbl_->set_param(st, 1, "dropped");

        faults = db->nr_faults;
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_STREQ(db->last_errmsg, c.error);
        EXPECT_EQ(text(db->last_errmsg_for_log), whole);
        EXPECT_EQ(db->last_errcode, 0) << "not the syntax error's";
        EXPECT_EQ(db->nr_faults, faults);
        EXPECT_EQ(st->bind_erridx, -1);

        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_STREQ(db->last_errmsg, "Parameter (idx=0) not set!");
        ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, nullptr), xp_true);
        st->_vtbl_->set_param(st, 0, "again");
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << text(db->last_errmsg);
        st->_vtbl_->destroy(st);
        other->_vtbl_->destroy(other);
        EXPECT_EQ(rows("SELECT a, b FROM t"), Rows{"again|B"});
        exec("DELETE FROM t");
    }
}

}  // namespace
