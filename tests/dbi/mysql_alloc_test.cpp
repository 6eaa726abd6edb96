// Creating connections and preparing statements in the MySQL driver, in both
// statement modes, when memory runs out: each allocation of the call under
// test (the client library's own included) is failed in turn, once and from
// then on, and the call must either give exactly what a run with memory to
// spare gives or fail with its own error text, leaving nothing behind: no
// slot taken in the statement bag, no block leaked, the connection still
// serving the next statement, never the library's abort.
//
// The connection is made with counting spared: the server's login is not
// what is tested, and the client library allocates for it as it likes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dbi/dbi.h"
#include "support/mariadb.h"
#include "support/watchdog.h"

#if defined(XP_FAILMALLOC)
#include "support/dbi_spared.h"
#include "support/dbi_values.h"
#include "support/refusal_sweep.h"
#include "sweep/failmalloc.h"

namespace {

using xpfail::counted;
using xpfail::spared;
using xptest::int_value;
using xptest::show;

const char kDatabase[] = "xpt_mysql_alloc";
// The running test's, apart: the tests may run at the same time.
const char kRunDatabase[] = "xpt_mysql_alloc_run";

// The client library's code when it could not allocate.
constexpr int kClientOutOfMemory = 2008;
// And when it could not read the server's answer whole.
constexpr int kClientLost = 2013;
// What any failure reads when even the error buffer could not be had.
const char kNoErrorBuffer[] = "Out of memory for the error text.";

struct Case {
    const char* what;
    bool text_mode;
    const char* sql;
    const char* name;  // null: the driver's default name
    bool named_bind;
    int before;  // statements prepared first; 10 fill the bag's first slots
    // Values set by name, then the statement is run and its row read.
    std::vector<std::pair<const char*, const char*>> by_name;
    // A procedure call whose parameter 1 is an integer OUT parameter: run
    // with execute_update and that parameter read back instead of a row.
    bool call = false;
};

// Twelve markers: more parameter records than the first room for them, and
// twelve result columns.
const char kTwelve[] = "SELECT :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9, :p10, :p11, :P1";
const std::vector<std::pair<const char*, const char*>> kTwelveValues = {
    {"p1", "one"}, {"p2", "2"}, {"p3", "3"}, {"p4", "4"}, {"p5", "5"},  {"p6", "6"},
    {"p7", "7"},   {"p8", "8"}, {"p9", "9"}, {"p10", "10"}, {"p11", "eleven"}};

const std::vector<Case> kCases = {
    {"prepared, named table", false, "  SELECT :a, :b, :A, ':q' AS q", nullptr, true, 0, {{"A", "x"}, {"b", "y"}}},
    {"prepared, records past their first room, given name", false, kTwelve, "twelve", true, 0, kTwelveValues},
    {"prepared, growing bag", false, "SELECT :only AS o", nullptr, true, 10, {{"ONLY", "z"}}},
    {"prepared, without named binding", false, "SELECT :a, :b", nullptr, false, 0, {}},
    {"prepared, no parameters nor columns", false, "DO 1", "plain", true, 0, {}},
    {"prepared, procedure with companions", false, "CALL xp_twice(:a, :N$b)", nullptr, true, 0, {{"a", "21"}},
     true},
    {"text, named table", true, "SELECT :a, :b, :A, ':q' AS q", nullptr, true, 0, {{"A", "x"}, {"b", "y"}}},
    {"text, records past their first room, given name", true, kTwelve, "twelve", true, 0, kTwelveValues},
    {"text, growing bag", true, "SELECT :only AS o", nullptr, true, 10, {{"ONLY", "z"}}},
    {"text, without named binding", true, "SELECT :a, :b", nullptr, false, 0, {}},
};

struct Outcome {
    enum Kind { Whole, CreateFailed, PrepareFailed };
    Kind kind = Whole;
    std::string text;   // what the statement gave, or the failure's text
    int errcode = 0;    // after a failed prepare: last_errcode
    bool counted_fault = false;
    bool dead = false;   // the connection was given up (the dead mark)
    int held = -1;       // after a failed prepare: statements in the bag
    bool logged = false; // last_errmsg lies inside last_errmsg_for_log
    int next_idx = -1;  // after a failed prepare: the slot the next statement takes
    std::string next;   // and what that statement gave
};

// One run of a case: the connection is created and the statement prepared
// with counting on, everything else spared.
Outcome run(const Case& c, const xptest::MariaDb& server)
{
    Outcome out;
    xp_dbi_t* db = counted([&] { return xp_create_dbi(XP_DBIKIND_MYSQL); });
    if (db == nullptr) {
        out.kind = Outcome::CreateFailed;
        return out;
    }
    const std::string cs = xptest::mariadb_tcp(server, kDatabase);
    const bool connected = spared([&] {
        if (c.text_mode)
            db->_vtbl_->set_attr(db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, int_value(1));
        db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(c.named_bind));
        return db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str());
    });
    EXPECT_TRUE(connected) << show(db->last_errmsg);
    std::vector<xp_dbistmt_t*> open;
    for (int i = 0; i < c.before; ++i)
        open.push_back(spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 1", -1, nullptr); }));
    const uint32_t faults = db->nr_faults;
    xp_dbistmt_t* st = counted([&] { return db->_vtbl_->prepare_stmt(db, c.sql, -1, c.name); });
    if (st == nullptr) {
        out.kind = Outcome::PrepareFailed;
        out.text = show(db->last_errmsg);
        out.errcode = db->last_errcode;
        out.counted_fault = db->nr_faults != faults;
        out.dead = db->nr_faults == 0xFFFFFFFFu;
        out.held = db->stmts.cnt;
        out.logged = db->last_errmsg && db->last_errmsg_for_log &&
                     std::string(db->last_errmsg_for_log).find(db->last_errmsg) != std::string::npos;
        st = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 2", -1, nullptr); });
        if (st) {
            out.next_idx = st->idx;
            if (spared([&] { return st->_vtbl_->execute_query(st); }) == 1)
                out.next = show(spared([&] { return st->_vtbl_->get_column(st, 0); }));
            else
                out.next = "query failed: " + show(db->last_errmsg);
        } else {
            out.next = "prepare failed: " + show(db->last_errmsg);
        }
    } else {
        const int cnt = st->_vtbl_->get_param_cnt(st);
        out.text = "idx " + std::to_string(st->idx) + " name " + show(st->name) + " select " +
                   std::to_string(st->is_select) + " params " + std::to_string(cnt) + ":";
        for (int i = 0; i < cnt; ++i)
            out.text += " " + show(st->_vtbl_->get_param_name(st, i));
        // The test's own text is built between the calls: a block it
        // allocated while a call is counted would pass for a leak.
        spared([&] {
            for (const auto& [name, value] : c.by_name)
                st->_vtbl_->set_param_byname(st, name, value);
        });
        if (c.call) {
            spared([&] { st->_vtbl_->register_out_param(st, 1, -1); });
            const int rc = spared([&] { return st->_vtbl_->execute_update(st); });
            out.text += " call " + std::to_string(rc);
            if (rc < 0)
                out.text += " failed: " + show(db->last_errmsg);
            else
                out.text += " out " + show(spared([&] { return st->_vtbl_->get_param(st, 1); }));
        } else if (!c.by_name.empty()) {
            out.text += xptest::spared_query_row(db, st);
        }
    }
    xptest::spared_destroy(st, open);
    spared([&] { db->_vtbl_->destroy(db); });
    return out;
}

// Runs sql on a connection of its own to the server's database db.
bool exec_on(const xptest::MariaDb& server, const char* db_name, const std::string& sql)
{
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
    if (!db)
        return false;
    const std::string cs = xptest::mariadb_tcp(server, db_name);
    bool ok = db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str());
    xp_dbistmt_t* st = ok ? db->_vtbl_->prepare_stmt(db, sql.c_str(), -1, nullptr) : nullptr;
    ok = st && st->_vtbl_->execute_update(st) >= 0;
    EXPECT_TRUE(ok) << sql << ": " << show(db->last_errmsg);
    if (st)
        st->_vtbl_->destroy(st);
    db->_vtbl_->destroy(db);
    return ok;
}

// The calls that run a prepared statement and read its rows, each refused
// memory in turn: what the statement's call and the procedure's results
// leave, a cursor closed early, and a value longer than its first buffer.
struct RunCase {
    const char* what;
    const char* sql;
    int prefetch;
    // The one call counted; the others around it are spared.
    enum Step { Query, LastFetch, Close, LongFetch } step;
};

// Two results and an OUT parameter: the columns of a procedure's result
// come with it, and a second result waits behind the first.
const char kRows2[] = "CALL xp_rows2(:n, :N$b)";
const char kLongRow[] = "SELECT 'a' AS w UNION ALL SELECT REPEAT('w', 70000)";

const std::vector<RunCase> kRunCases = {
    {"query of a procedure, row by row", kRows2, 0, RunCase::Query},
    {"query of a procedure, stored", kRows2, 1, RunCase::Query},
    {"last fetch of a procedure, row by row", kRows2, 0, RunCase::LastFetch},
    {"last fetch of a procedure, stored", kRows2, 1, RunCase::LastFetch},
    {"cursor closed after one row, row by row", kRows2, 0, RunCase::Close},
    {"cursor closed after one row, stored", kRows2, 1, RunCase::Close},
    {"fetch of a long value, row by row", kLongRow, 0, RunCase::LongFetch},
    {"fetch of a long value, stored", kLongRow, 1, RunCase::LongFetch},
};

struct RunOutcome {
    std::string text;    // what the calls gave, the failure's text included
    bool failed = false; // the counted call reported a failure
    int errcode = 0;
    bool counted_fault = false;
    bool dead = false;
    std::string next;    // what the next statement on the connection gave
};

// " rows:" and every row left of st's open cursor, then the OUT value.
std::string spared_rest(xp_dbi_t* db, xp_dbistmt_t* st, int rc)
{
    std::string out;
    for (; rc == 1; rc = spared([&] { return st->_vtbl_->fetch(st); })) {
        out += " [";
        const int ncol = spared([&] { return st->_vtbl_->get_column_cnt(st); });
        for (int i = 0; i < ncol; ++i)
            out += (i ? " " : "") + show(spared([&] { return st->_vtbl_->get_column(st, i); }));
        out += "]";
    }
    if (rc < 0)
        out += " rest failed: " + show(db->last_errmsg);
    if (spared([&] { return st->_vtbl_->get_param_cnt(st); }) > 1)
        out += " out " + show(spared([&] { return st->_vtbl_->get_param(st, 1); }));
    return out;
}

RunOutcome run_exec(const RunCase& c, const xptest::MariaDb& server)
{
    RunOutcome out;
    xp_dbi_t* db = spared([&] { return xp_create_dbi(XP_DBIKIND_MYSQL); });
    const std::string cs = xptest::mariadb_tcp(server, kRunDatabase);
    const bool connected =
        spared([&] { return db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()); });
    EXPECT_TRUE(connected) << show(db->last_errmsg);
    xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr); });
    EXPECT_NE(st, nullptr) << show(db->last_errmsg);
    if (!st) {
        spared([&] { db->_vtbl_->destroy(db); });
        return out;
    }
    spared([&] {
        st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, int_value(c.prefetch));
        if (st->_vtbl_->get_param_cnt(st) > 1) {
            st->_vtbl_->set_param_int(st, 0, 3);
            st->_vtbl_->register_out_param(st, 1, -1);
        }
    });
    const uint32_t faults = db->nr_faults;
    auto failure = [&](const char* call) {
        out.failed = true;
        out.errcode = db->last_errcode;
        out.counted_fault = db->nr_faults != faults;
        out.dead = db->nr_faults == 0xFFFFFFFFu;
        out.text += std::string(" ") + call + " failed: " + show(db->last_errmsg);
        out.text += spared([&] { return st->_vtbl_->has_open_cursor(st); }) ? " cursor open" : "";
    };
    int rc = -2;
    if (c.step == RunCase::Query) {
        rc = counted([&] { return st->_vtbl_->execute_query(st); });
        if (rc < 0)
            failure("query");
        else
            out.text += spared_rest(db, st, rc);
    } else {
        rc = spared([&] { return st->_vtbl_->execute_query(st); });
        EXPECT_EQ(rc, 1) << show(db->last_errmsg);
        out.text = "first " + show(spared([&] { return st->_vtbl_->get_column(st, 0); }));
        if (c.step == RunCase::LastFetch) {
            for (int row = 1; row < 3 && rc == 1; ++row)
                rc = spared([&] { return st->_vtbl_->fetch(st); });
            EXPECT_EQ(rc, 1) << show(db->last_errmsg);
            rc = counted([&] { return st->_vtbl_->fetch(st); });
            out.text += " last fetch " + std::to_string(rc);
            if (rc < 0)
                failure("fetch");
            else
                out.text += spared_rest(db, st, rc);
        } else if (c.step == RunCase::Close) {
            if (!counted([&] { return st->_vtbl_->close_cursor(st); }))
                failure("close");
            else
                out.text += " closed" + spared_rest(db, st, 0);
        } else {
            rc = counted([&] { return st->_vtbl_->fetch(st); });
            if (rc < 0) {
                failure("fetch");
            } else {
                const char* v = spared([&] { return st->_vtbl_->get_column(st, 0); });
                out.text += " long " + (v ? std::to_string(std::string(v).size()) + " " + std::string(v, 3) : "null");
                out.text += spared_rest(db, st, spared([&] { return st->_vtbl_->fetch(st); }));
            }
        }
    }
    xp_dbistmt_t* next = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 2", -1, nullptr); });
    if (next) {
        if (spared([&] { return next->_vtbl_->execute_query(next); }) == 1)
            out.next = show(spared([&] { return next->_vtbl_->get_column(next, 0); }));
        else
            out.next = "query failed: " + show(db->last_errmsg);
    } else {
        out.next = "prepare failed: " + show(db->last_errmsg);
    }
    std::vector<xp_dbistmt_t*> others;
    if (next)
        others.push_back(next);
    xptest::spared_destroy(st, others);
    spared([&] { db->_vtbl_->destroy(db); });
    return out;
}

void make_database(const xptest::MariaDb& server, const char* name);

}  // namespace
#endif

TEST(MysqlAllocation, EveryFailedAllocationOfCreateAndPrepareIsReported)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    xpdbi_modinit(XP_DBIKIND_MYSQL);
    xpdbi_set_logging(XP_DBIKIND_MYSQL, xp_false);
    xptest::MariaDb server;
    ASSERT_TRUE(xptest::mariadb_server(&server)) << "the test run's MariaDB server is not running";
    make_database(server, kDatabase);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The run with memory to spare, twice: the first loads what the
        // client keeps for the process and the thread.
        run(c, server);
        const Outcome whole = run(c, server);
        ASSERT_EQ(whole.kind, Outcome::Whole) << whole.text;
        ASSERT_EQ(whole.text.find("failed"), std::string::npos) << whole.text;
        const int want_idx = c.before;
        int reported = 0;
        auto judge = [&](const Outcome& got, const xptest::Refusal& r) {
            ASSERT_EQ(r.live, 0) << r.at << " leaked (" << got.text << ")";
            if (got.kind == Outcome::Whole) {
                ASSERT_EQ(got.text, whole.text) << r.at;
                return;
            }
            ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.text;
            ++reported;
            if (got.kind != Outcome::PrepareFailed)
                return;
            ASSERT_TRUE(got.logged) << r.at << ": " << got.text;
            ASSERT_EQ(got.held, c.before) << r.at << ": the failed prepare kept its slot";
            if (got.errcode == kClientOutOfMemory) {
                // The client's own refusal, reported as its other errors.
                ASSERT_TRUE(got.text == "Client run out of memory" || got.text == kNoErrorBuffer) << r.at;
                ASSERT_TRUE(got.counted_fault) << r.at;
                if (got.dead) {
                    // Given up and shut: the next statement is not
                    // prepared on the server, or running it is refused.
                    if (got.next_idx >= 0) {
                        ASSERT_EQ(got.next_idx, want_idx) << r.at;
                        ASSERT_EQ(got.next, "query failed: Dead connection or too many faults.") << r.at;
                    }
                    return;
                }
            } else {
                ASSERT_TRUE(got.text == "Out of memory." || got.text == kNoErrorBuffer)
                    << r.at << ": " << got.text << " (code " << got.errcode << ")";
                ASSERT_EQ(got.errcode, 0) << r.at;
                ASSERT_FALSE(got.counted_fault) << r.at << ": " << got.text << " (code " << got.errcode << ")";
            }
            ASSERT_EQ(got.next_idx, want_idx) << r.at << ": the next statement did not take the free slot";
            ASSERT_EQ(got.next, "2") << r.at << ": the connection does not serve the next statement after " << got.text << " (code "
                                   << got.errcode << ")";
        };
        xptest::each_refusal([&] { return run(c, server); }, judge);
        EXPECT_GT(reported, 0) << "no failure was ever reported";
    }
    exec_on(server, "mysql", std::string("DROP DATABASE ") + kDatabase);
    xpdbi_modfini();
#endif
}

TEST(MysqlAllocation, EveryFailedAllocationWhileRunningAndReadingIsReported)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    xpdbi_modinit(XP_DBIKIND_MYSQL);
    xpdbi_set_logging(XP_DBIKIND_MYSQL, xp_false);
    xptest::MariaDb server;
    ASSERT_TRUE(xptest::mariadb_server(&server)) << "the test run's MariaDB server is not running";
    make_database(server, kRunDatabase);
    for (const RunCase& c : kRunCases) {
        SCOPED_TRACE(c.what);
        run_exec(c, server);
        const RunOutcome whole = run_exec(c, server);
        ASSERT_FALSE(whole.failed) << whole.text;
        ASSERT_EQ(whole.next, "2");
        int reported = 0;
        auto judge = [&](const RunOutcome& got, const xptest::Refusal& r) {
            // The client, refused memory while it unpacks a result's field
            // descriptions, fails without a code and keeps the block of
            // rows it read them into (one 8 KiB block and its head); only
            // then is a block left, and only with the connection given up.
            const bool client_kept = got.failed && got.dead && got.errcode == 0 && r.live > 0 && r.live <= 8192 + 256;
            if (!client_kept) {
                ASSERT_EQ(r.live, 0) << r.at << " leaked (" << got.text << ")";
            }
            if (!got.failed) {
                ASSERT_EQ(got.text, whole.text) << r.at;
                ASSERT_EQ(got.next, "2") << r.at;
                return;
            }
            ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.text;
            ++reported;
            // The client short of memory while the server's answer came in
            // leaves the rest of it on the wire: the connection is given up
            // (the client itself reports that as a lost connection where it
            // could not grow its packet buffer).
            const bool given_up = got.next == "query failed: Dead connection or too many faults." ||
                                  got.next.rfind("prepare failed: ", 0) == 0;
            if (got.errcode == kClientOutOfMemory || got.errcode == kClientLost) {
                ASSERT_TRUE(got.text.find("failed: Client run out of memory") != std::string::npos ||
                            got.text.find("failed: Lost connection to server during query") != std::string::npos ||
                            got.text.find(std::string("failed: ") + kNoErrorBuffer) != std::string::npos)
                    << r.at << got.text;
                ASSERT_TRUE(got.counted_fault) << r.at;
                if (got.dead) {
                    ASSERT_TRUE(given_up) << r.at << ": " << got.next;
                    return;
                }
            } else {
                ASSERT_TRUE(got.text.find(std::string("failed: Out of memory.")) != std::string::npos ||
                            got.text.find(std::string("failed: ") + kNoErrorBuffer) != std::string::npos)
                    << r.at << ": " << got.text << " (code " << got.errcode << ")";
                ASSERT_EQ(got.errcode, 0) << r.at;
                if (got.dead) {
                    ASSERT_TRUE(given_up) << r.at << ": " << got.next;
                    return;
                }
                ASSERT_FALSE(got.counted_fault) << r.at << ": " << got.text;
            }
            ASSERT_EQ(got.text.find("cursor open"), std::string::npos) << r.at << ": " << got.text;
            ASSERT_EQ(got.next, "2") << r.at << ": the connection does not serve the next statement after "
                                     << got.text;
        };
        xptest::RefusalHooks hooks;
        hooks.trace_fd = std::getenv("XPT_TRACE") ? 2 : -1;
        xptest::each_refusal([&] { return run_exec(c, server); }, judge, hooks);
        EXPECT_GT(reported, 0) << "no failure was ever reported";
    }
    exec_on(server, "mysql", std::string("DROP DATABASE ") + kRunDatabase);
    // The plug-in and its client stay loaded to the end of the process, so
    // that the leak checker can name the client's blocks (see below).
#endif
}

// get_param of an integer: its text needs room beside the value.
TEST(MysqlAllocation, EveryFailedAllocationOfAnIntegersTextIsReported)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xpdbi_modinit(XP_DBIKIND_MYSQL);
    xpdbi_set_logging(XP_DBIKIND_MYSQL, xp_false);
    xptest::MariaDb server;
    ASSERT_TRUE(xptest::mariadb_server(&server)) << "the test run's MariaDB server is not running";
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
    ASSERT_NE(db, nullptr);
    const std::string cs = xptest::mariadb_tcp(server, "mysql");
    ASSERT_TRUE(db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()))
        << show(db->last_errmsg);
    // The error text's buffer, kept by the connection, is had beforehand.
    ASSERT_EQ(db->_vtbl_->prepare_stmt(db, "NOT SQL", -1, nullptr), nullptr);
    int reported = 0;
    auto run = [&] {
        xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT :a", -1, nullptr); });
        spared([&] { st->_vtbl_->set_param_int(st, 0, -1234567); });
        const char* v = counted([&] { return st->_vtbl_->get_param(st, 0); });
        std::string out = v ? show(v) : "failed: " + show(db->last_errmsg);
        // The value sent is still the int set.
        out += xptest::spared_query_row(db, st);
        spared([&] { st->_vtbl_->destroy(st); });
        return out;
    };
    const std::string whole = run();
    ASSERT_EQ(whole, "-1234567 row: -1234567");
    xptest::each_refusal(run, [&](const std::string& got, const xptest::Refusal& r) {
        ASSERT_EQ(r.live, 0) << r.at << " leaked (" << got << ")";
        if (got == whole)
            return;
        ASSERT_TRUE(r.injected) << r.at << ": " << got;
        ++reported;
        ASSERT_TRUE(got == "failed: Out of memory. row: -1234567" ||
                    got == std::string("failed: ") + kNoErrorBuffer + " row: -1234567")
            << r.at << ": " << got;
    });
    EXPECT_GT(reported, 0) << "no failure was ever reported";
    db->_vtbl_->destroy(db);
#endif
}

// The client library, refused memory while it unpacks a result's field
// descriptions, keeps the rows it read them into; each run above checks
// that it alone left blocks, and only those, so the leak checker leaves
// that library's blocks alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmariadb.so\n"; }

#if defined(XP_FAILMALLOC)
namespace {

// The test's database, made anew: the procedures and the table they read.
void make_database(const xptest::MariaDb& server, const char* name)
{
    ASSERT_TRUE(exec_on(server, "mysql", std::string("DROP DATABASE IF EXISTS ") + name));
    ASSERT_TRUE(exec_on(server, "mysql", std::string("CREATE DATABASE ") + name));
    ASSERT_TRUE(exec_on(server, name, "CREATE PROCEDURE xp_twice(IN a INT, OUT b INT) SET b = a * 2"));
    ASSERT_TRUE(exec_on(server, name, "CREATE TABLE xp_s (x INT)"));
    ASSERT_TRUE(exec_on(server, name, "INSERT INTO xp_s VALUES (1), (2), (3)"));
    ASSERT_TRUE(exec_on(server, name,
                        "CREATE PROCEDURE xp_rows2(IN n INT, OUT b INT) BEGIN "
                        "SELECT x, CONCAT('r', x) AS label FROM xp_s WHERE x <= n ORDER BY x; "
                        "SELECT 'second' AS tail; SET b = n * 2; END"));
}

}  // namespace
#endif

// ---- Text mode: executions and the character set ------------------------------------
//
// The executions of text mode with each allocation of the call refused in
// turn (the query's copy with its values, the column names' copies, and the
// client's own): each gives what a run with memory to spare gives, or fails
// with "Out of memory." (the client's own refusal: its text and code,
// counted), nothing stored by a refused update, nothing leaked, and the
// connection runs the next statement (or, when the client stopped reading
// the server's answer half-way, is given up and refuses it at once).
// Setting the character set keeps the one it had when the copy of the new
// name cannot be had; connect reports a refused copy of its string or of
// the options it hands the client.

#if defined(XP_FAILMALLOC)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPT_LEAK_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define XPT_LEAK_CHECKER 1
#endif
#if defined(XPT_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Apart from the other memory tests' database: ctest runs them side by side.
const char kTextDatabase[] = "xpt_mysql_alloc_text";

// Refused the first block for a result's column descriptions, the client
// returns without freeing the rows it read them from (and without an error
// code; the driver gives the connection up). That leak is the client's: the
// leak checker is told to forgive what the execution allocates, and the
// judge checks the live bytes itself, of every run the connection survived.
struct ClientLeaksForgiven {
#if defined(XPT_LEAK_CHECKER)
    ClientLeaksForgiven() { __lsan_disable(); }
    ~ClientLeaksForgiven() { __lsan_enable(); }
#endif
};

struct ExecCase {
    const char* what;
    const char* sql;
    std::vector<const char*> values; // set by index, in order
    bool query;                      // execute_query and its rows, else execute_update
    bool prefetch;                   // XP_DBATTR_PREFETCH_ROWS
};

const std::vector<ExecCase> kExecCases = {
    {"update with values", "INSERT INTO xp_log VALUES (:n, :s)", {"7", "it's"}, false, false},
    {"query with values, row by row", "SELECT :s AS s, seq AS n FROM seq_1_to_3", {"v'"}, true, false},
    {"query with values, stored", "SELECT :s AS s, seq AS n FROM seq_1_to_3", {"v'"}, true, true},
    {"query without values, stored", "SELECT seq AS n, 'x' AS x FROM seq_1_to_2", {}, true, true},
    {"procedure, row by row", "CALL xp_rows(:n)", {"3"}, true, false},
    {"procedure, stored", "CALL xp_rows(:n)", {"3"}, true, true},
    {"procedure as update", "CALL xp_rows(:n)", {"3"}, false, false},
    {"procedure of two results, row by row", "CALL xp_two()", {}, true, false},
    {"procedure of two results, stored", "CALL xp_two()", {}, true, true},
};

struct ExecOutcome {
    std::string text;        // what the execution gave, or its failure's text
    std::string rows;        // the rows read before the end or the failure
    bool failed = false;
    int errcode = 0;
    bool counted_fault = false;
    bool dead = false;
    std::string stored;      // xp_log's rows after the run
    std::string next;        // what the next statement gave
};

std::string spared_first(xp_dbi_t* db, const char* sql)
{
    xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, sql, -1, nullptr); });
    if (!st)
        return "prepare failed: " + show(db->last_errmsg);
    std::string got = xptest::spared_query_row(db, st);
    spared([&] { st->_vtbl_->destroy(st); });
    return got;
}

ExecOutcome run_exec(const ExecCase& c, const xptest::MariaDb& server)
{
    ExecOutcome out;
    xp_dbi_t* db = spared([&] { return xp_create_dbi(XP_DBIKIND_MYSQL); });
    const std::string cs = xptest::mariadb_tcp(server, kTextDatabase);
    const bool connected = spared([&] {
        db->_vtbl_->set_attr(db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, int_value(1));
        return db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str());
    });
    EXPECT_TRUE(connected) << show(db->last_errmsg);
    spared([&] {
        xp_dbistmt_t* clear = db->_vtbl_->prepare_stmt(db, "DELETE FROM xp_log", -1, nullptr);
        clear->_vtbl_->execute_update(clear);
        clear->_vtbl_->destroy(clear);
    });
    xp_dbistmt_t* st = spared([&] {
        xp_dbistmt_t* s = db->_vtbl_->prepare_stmt(db, c.sql, -1, nullptr);
        for (size_t i = 0; i < c.values.size(); ++i)
            s->_vtbl_->set_param(s, static_cast<int>(i), c.values[i]);
        s->_vtbl_->set_attr(s, XP_DBATTR_PREFETCH_ROWS, int_value(c.prefetch));
        return s;
    });
    const uint32_t faults = db->nr_faults;
    // The execution and, of a query, every fetch to the end of its rows.
    int rc;
    {
        [[maybe_unused]] ClientLeaksForgiven forgiven;
        rc = counted([&] { return c.query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st); });
        out.text = "rc " + std::to_string(rc);
        while (c.query && rc == 1) {
            const int ncol = st->_vtbl_->get_column_cnt(st);
            out.rows += " |";
            for (int i = 0; i < ncol; ++i)
                out.rows += " " + show(st->_vtbl_->get_column_name(st, i)) + "=" + show(st->_vtbl_->get_column(st, i));
            rc = counted([&] { return st->_vtbl_->fetch(st); });
        }
    }
    if (rc < 0) {
        out.failed = true;
        out.text = show(db->last_errmsg);
        out.errcode = db->last_errcode;
        out.counted_fault = db->nr_faults != faults;
        out.dead = db->nr_faults == 0xFFFFFFFFu;
    } else {
        out.text += out.rows;
    }
    spared([&] { st->_vtbl_->destroy(st); });
    out.stored = spared_first(db, "SELECT COUNT(*), GROUP_CONCAT(n, s) FROM xp_log");
    out.next = spared_first(db, "SELECT 2");
    spared([&] { db->_vtbl_->destroy(db); });
    return out;
}

struct CharsetOutcome {
    bool set = false;
    std::string text;  // the failure's text
    std::string kept;  // what get_attr reads afterwards
    std::string used;  // the character set the next connect gives the client
};

CharsetOutcome run_charset(const xptest::MariaDb& server)
{
    CharsetOutcome out;
    xp_dbi_t* db = spared([&] { return xp_create_dbi(XP_DBIKIND_MYSQL); });
    spared([&] { return db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("latin1")); });
    out.set = counted([&] { return db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("utf8mb4")); });
    if (!out.set)
        out.text = show(db->last_errmsg);
    char* name = nullptr;
    db->_vtbl_->get_attr(db, XP_DBATTR_CHARSET, reinterpret_cast<void**>(&name));
    out.kept = show(name);
    const std::string cs = xptest::mariadb_tcp(server, kTextDatabase);
    if (spared([&] { return db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()); }))
        out.used = spared_first(db, "SELECT @@character_set_client");
    else
        out.used = "connect failed: " + show(db->last_errmsg);
    spared([&] { db->_vtbl_->destroy(db); });
    return out;
}

struct ConnectOutcome {
    bool ok = false;
    bool injected = false;
    std::string text;  // the failure's text
    int errcode = 0;
    std::string used;  // the client's character set once connected (again, after a failure)
};

// A connect with allocation k refused (none for 0), through an option file
// and group.
ConnectOutcome run_connect(const xptest::MariaDb& server, const std::string& file, unsigned long k, bool persistent)
{
    ConnectOutcome out;
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
    db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("latin2"));
    const std::string cs = xptest::mariadb_tcp(server, kTextDatabase) + ":" + file + ":xpgroup";
    auto connect = [&] { return db->_vtbl_->connect(db, cs.c_str(), server.user.c_str(), server.password.c_str()); };
    xpfail::arm({.fail_at = k, .persistent = persistent});
    xpfail::suspend();
    out.ok = counted(connect);
    out.injected = xpfail::failed();
    xpfail::disarm();
    if (!out.ok) {
        out.text = show(db->last_errmsg);
        out.errcode = db->last_errcode;
    }
    if (out.ok || connect())
        out.used = spared_first(db, "SELECT @@character_set_client");
    else
        out.used = "connect failed: " + show(db->last_errmsg);
    db->_vtbl_->destroy(db);
    return out;
}

}  // namespace
#endif

TEST(MysqlAllocation, TextModeExecutionsCharsetAndConnectReportRunningOut)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    xpdbi_modinit(XP_DBIKIND_MYSQL);
    xpdbi_set_logging(XP_DBIKIND_MYSQL, xp_false);
    xptest::MariaDb server;
    ASSERT_TRUE(xptest::mariadb_server(&server)) << "the test run's MariaDB server is not running";
    ASSERT_TRUE(exec_on(server, "mysql", std::string("DROP DATABASE IF EXISTS ") + kTextDatabase));
    ASSERT_TRUE(exec_on(server, "mysql", std::string("CREATE DATABASE ") + kTextDatabase));
    ASSERT_TRUE(exec_on(server, kTextDatabase, "CREATE TABLE xp_log (n INT, s VARCHAR(20))"));
    ASSERT_TRUE(exec_on(server, kTextDatabase,
                        "CREATE PROCEDURE xp_rows(IN n INT) "
                        "SELECT seq AS v, CONCAT('r', seq) AS label FROM seq_1_to_10 WHERE seq <= n"));
    ASSERT_TRUE(exec_on(server, kTextDatabase,
                        "CREATE PROCEDURE xp_two() BEGIN SELECT 1 AS one; SELECT 'a' AS a, 'b' AS b; END"));
    for (const ExecCase& c : kExecCases) {
        SCOPED_TRACE(c.what);
        run_exec(c, server);
        const ExecOutcome whole = run_exec(c, server);
        ASSERT_FALSE(whole.failed) << whole.text;
        ASSERT_EQ(whole.next, " row: 2");
        int own = 0;  // failures the driver reported itself
        auto judge = [&](const ExecOutcome& got, const xptest::Refusal& r) {
            if (!got.dead) {
                ASSERT_EQ(r.live, 0) << r.at << " leaked (" << got.text << ")";
            }
            if (!got.failed) {
                ASSERT_EQ(got.text, whole.text) << r.at;
                ASSERT_EQ(got.stored, whole.stored) << r.at;
                ASSERT_EQ(got.next, whole.next) << r.at;
                return;
            }
            ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.text;
            // Rows handed out before the failure are the rows, in order.
            ASSERT_EQ(whole.rows.rfind(got.rows, 0), 0u) << r.at << ": " << got.rows;
            if (got.errcode == kClientOutOfMemory) {
                ASSERT_TRUE(got.text == "Client run out of memory" || got.text == kNoErrorBuffer) << r.at;
                ASSERT_TRUE(got.counted_fault) << r.at;
            } else {
                ASSERT_TRUE(got.text == "Out of memory." || got.text == kNoErrorBuffer)
                    << r.at << ": " << got.text << " (code " << got.errcode << ")";
                ASSERT_EQ(got.errcode, 0) << r.at;
                ASSERT_TRUE(got.dead || !got.counted_fault) << r.at;
            }
            if (got.dead) {
                // The client stopped reading the answer half-way: the
                // connection is given up and shut, so the next statement
                // fails at once instead of reading what was left.
                ASSERT_EQ(got.next, " query failed: Dead connection or too many faults.") << r.at;
                return;
            }
            if (got.errcode == kClientOutOfMemory) {
                // The client refused before or after the statement ran.
                ASSERT_TRUE(got.stored == whole.stored || got.stored == " row: 0 (null)")
                    << r.at << ": " << got.stored;
            } else {
                ++own;
                // An update is refused before it is sent: nothing stored. A
                // query's rows are read off when its names are refused.
                if (!c.query) {
                    ASSERT_EQ(got.stored, " row: 0 (null)") << r.at;
                }
            }
            ASSERT_EQ(got.next, " row: 2") << r.at << ": the connection does not run the next statement after "
                                           << got.text << " (code " << got.errcode << ")";
        };
        xptest::each_refusal([&] { return run_exec(c, server); }, judge);
        EXPECT_GT(own, 0) << "the driver never reported running out itself";
    }

    // The character set.
    run_charset(server);
    const CharsetOutcome whole = run_charset(server);
    ASSERT_TRUE(whole.set);
    ASSERT_EQ(whole.kept, "utf8mb4");
    ASSERT_EQ(whole.used, " row: utf8mb4");
    int refused = 0;
    xptest::each_refusal([&] { return run_charset(server); },
                         [&](const CharsetOutcome& got, const xptest::Refusal& r) {
                             ASSERT_EQ(r.live, 0) << r.at << " leaked";
                             if (got.set) {
                                 ASSERT_EQ(got.kept, whole.kept) << r.at;
                                 ASSERT_EQ(got.used, whole.used) << r.at;
                                 return;
                             }
                             ASSERT_TRUE(r.injected) << r.at;
                             ++refused;
                             ASSERT_TRUE(got.text == "Out of memory." || got.text == kNoErrorBuffer)
                                 << r.at << ": " << got.text;
                             ASSERT_EQ(got.kept, "latin1") << r.at;
                             ASSERT_EQ(got.used, " row: latin1") << r.at;
                         });
    EXPECT_GT(refused, 0) << "the copy of the name was never refused";

    // Connecting: its copy of the string and the client's copies of the
    // character set, option file and group (the first four allocations; the
    // client's login is not what is tested, and crashes short of memory).
    // Each refused fails the connect with its text (never connects on the
    // client's default character set); the next connect gives the one asked
    // for.
    const std::string file = server.dir + "/" + kTextDatabase + ".cnf";
    {
        std::ofstream out(file);
        out << "[xpgroup]\n";
    }
    ASSERT_EQ(run_connect(server, file, 0, false).used, " row: latin2");
    for (bool persistent : {false, true}) {
        for (unsigned long k = 1; k <= 4; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + (persistent ? " and later" : ""));
            const ConnectOutcome got = run_connect(server, file, k, persistent);
            EXPECT_TRUE(got.injected);
            EXPECT_FALSE(got.ok) << got.used;
            EXPECT_TRUE(got.text == "Out of memory." || got.text == "Client run out of memory" ||
                        got.text == kNoErrorBuffer)
                << got.text << " (code " << got.errcode << ")";
            EXPECT_EQ(got.used, " row: latin2");
        }
    }
    std::remove(file.c_str());
    exec_on(server, "mysql", std::string("DROP DATABASE ") + kTextDatabase);
    xpdbi_modfini();
#endif
}
