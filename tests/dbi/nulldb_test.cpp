// The null driver: SLEEP statements (with the time of day moved) and their
// break from another thread, parameter counting, query recognition and its
// always-empty results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dbi/dbi.h"
#include "support/watchdog.h"
#if !defined(_WIN32)
// Moving the time of day needs a program that can stand in for the
// system's clock calls, which the Windows build cannot do: there the test
// below would only skip itself, and it is left out instead. A skip on
// Windows starts a thread of GoogleTest's own (the watcher of its
// thread-local registry), and under the 32-bit emulator the Windows
// programs run on here, any thread started beside the break test's own
// can crash the program; see tests/windows/CMakeLists.txt.
#include <future>

#include "support/time_of_day.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

class NullDb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xpdbi_modinit(XP_DBIKIND_NULLDB); }
    // Unloaded again: the Windows program runs other loader tests after it.
    static void TearDownTestSuite() { xpdbi_modfini(); }
    void SetUp() override
    {
        db = xp_create_dbi(XP_DBIKIND_NULLDB);
        ASSERT_NE(db, nullptr) << "the null driver's plug-in not found on the loader's search path";
    }
    void TearDown() override
    {
        if (db)
            db->_vtbl_->destroy(db);
    }
    xp_dbistmt_t* prepare(const char* sql, int len = -1)
    {
        return db->_vtbl_->prepare_stmt(db, sql, len, nullptr);
    }
    // Runs the statement; *ms receives the time it took.
    int run(const char* sql, long* ms)
    {
        xp_dbistmt_t* st = prepare(sql);
        auto t0 = Clock::now();
        int rc = st->_vtbl_->execute_update(st);
        *ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        st->_vtbl_->destroy(st);
        return rc;
    }
    xp_dbi_t* db = nullptr;
};

TEST_F(NullDb, SleepStatements)
{
    xptest::Watchdog dog;
    struct Case {
        const char* sql;
        long min_ms;  // the wait the statement must at least take
    } cases[] = {
        {"SLEEP 100", 100},
        {"sleep 100", 100},
        {"SLEEP /* why */ 250", 250},
        {"SLEEP /*/ x 120", 120},     // "/*/" is already a whole comment
        {"SLEEP /**/ abc 80 9", 80},  // the first digit behind the comment starts the number
        {"SLEEP 0", 0},
        // Not sleeps, or sleeps without a number: done at once. A misread
        // would wait 20 s, which the bound below catches.
        {"SLEEP20000", 0},
        {"SLEEP abc 20000", 0},
        {"SLEEP /* x */", 0},
        {" SLEEP 20000", 0},
        {"SELECT 20000", 0},
    };
    for (const auto& c : cases) {
        long ms = 0;
        EXPECT_EQ(run(c.sql, &ms), 0) << c.sql;
        EXPECT_GE(ms, c.min_ms) << c.sql;
        EXPECT_LT(ms, 10000) << c.sql;
    }
    EXPECT_EQ(db->nr_faults, 0u);
    EXPECT_EQ(db->last_errmsg, nullptr);
    EXPECT_EQ(db->nr_execs, sizeof cases / sizeof cases[0]);
}

#if !defined(_WIN32)
// A SLEEP whose time of day is set back or forward an hour while it waits
// still waits its own time, no longer: the time of day is moved as the
// plug-in reads it, and the wait is measured by the system.
TEST_F(NullDb, SleepKeepsItsTimeWhenTheTimeOfDayIsSetBackOrForward)
{
    if (!xptest::kCanMoveTimeOfDay)
        GTEST_SKIP() << "the plug-in's clock cannot be moved in this build";
    xptest::Watchdog dog;
    // Far beyond the SLEEP on a loaded machine, far below the hour a wait by
    // the moved clock would take.
    constexpr auto kBound = std::chrono::seconds(30);
    for (auto offset : {std::chrono::hours(1), std::chrono::hours(-1)}) {
        SCOPED_TRACE(offset.count() > 0 ? "set back an hour" : "set forward an hour");
        long ms = 0;
        int rc;
        {
            xptest::TimeOfDayShift shift(offset);
            auto sleep = std::async(std::launch::async, [&] { return run("SLEEP 300", &ms); });
            if (sleep.wait_for(kBound) != std::future_status::ready) {
                ADD_FAILURE() << "still sleeping after " << kBound.count() << " s";
                // Released by breaks, which reach it only while it waits.
                do
                    db->_vtbl_->_break(db);
                while (sleep.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
            }
            rc = sleep.get();
        }
        EXPECT_EQ(rc, 0);
        EXPECT_GE(ms, 300);
    }
    EXPECT_EQ(db->nr_faults, 0u);
}
#endif

TEST_F(NullDb, UnbalancedCommentFailsAtOnceAndCountsAFault)
{
    long ms = 0;
    EXPECT_EQ(run("SLEEP /* 20000", &ms), -1);
    EXPECT_STREQ(db->last_errmsg, "Unbalanced SQL comment.");
    EXPECT_STREQ(db->last_errmsg_for_log, "Unbalanced SQL comment.");
    EXPECT_EQ(db->last_errcode, 0);
    EXPECT_EQ(db->nr_faults, 1u);
    EXPECT_EQ(db->nr_execs, 1u);
    EXPECT_LT(ms, 10000);
}

TEST_F(NullDb, BreakFromAnotherThreadEndsASleep)
{
    xptest::Watchdog dog;
    ASSERT_NE(db->_vtbl_->_break, nullptr);
    // A break with nobody waiting is not remembered.
    EXPECT_EQ(db->_vtbl_->_break(db), xp_true);
    long ms = 0;
    EXPECT_EQ(run("SLEEP 50", &ms), 0);

    // The break only reaches a statement already waiting, and the test cannot
    // see the wait begin, so the other thread keeps breaking until it ends.
    xp_dbistmt_t* st = prepare("SLEEP 10000");
    std::atomic<bool> done{false};
    std::thread breaker([&] {
        while (!done.load()) {
            db->_vtbl_->_break(db);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int rc = st->_vtbl_->execute_update(st);
    done = true;
    breaker.join();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(db->last_errmsg, "Broken statement execution (too long latency)");
    EXPECT_EQ(db->last_errmsg, db->last_errmsg_for_log);
    EXPECT_EQ(db->nr_faults, 1u);
    st->_vtbl_->destroy(st);
}

TEST_F(NullDb, CountsParametersOutsideQuotesAndComments)
{
    struct Case {
        const char* sql;
        int len;
        int params;
    } cases[] = {
        {"SELECT :a, :a, : FROM t", -1, 2},
        {"SELECT ':a', \":b\" /* :c */ -- :d\n, :e", -1, 1},
        {"WHERE x = :my_id", -1, 1},
        {"WHERE x = :N$cnt AND y = :S$s", -1, 2},
        {"SELECT :a, :b", 10, 1},
        {"", -1, 0},
    };
    for (const auto& c : cases) {
        xp_dbistmt_t* st = prepare(c.sql, c.len);
        EXPECT_EQ(st->_vtbl_->get_param_cnt(st), c.params) << c.sql;
        // No names or values are kept.
        EXPECT_EQ(st->_vtbl_->get_param_name(st, 0), nullptr);
        EXPECT_EQ(st->_vtbl_->get_param(st, 0), nullptr);
        st->_vtbl_->destroy(st);
    }
}

TEST_F(NullDb, RecognisesQueriesByTheirFirstWordAndABlank)
{
    struct Case {
        const char* sql;
        int len;
        xp_bool is_select;
    } cases[] = {
        {"(select * from t)", -1, xp_true},
        {"  SELECT 1", -1, xp_true},
        {"SELECT\n1", -1, xp_false},
        {"SELECTED 1", -1, xp_false},
        {"SELECT 1", 6, xp_false},
        {"INSERT INTO t", -1, xp_false},
    };
    for (const auto& c : cases) {
        xp_dbistmt_t* st = prepare(c.sql, c.len);
        EXPECT_EQ(st->is_select, c.is_select) << c.sql;
        st->_vtbl_->destroy(st);
    }
}

TEST_F(NullDb, ResultsAreAlwaysEmptyAndEveryExecutionCounts)
{
    xp_dbistmt_t* st = prepare("SELECT a FROM t WHERE b = :b");
    const auto* m = st->_vtbl_;
    // Nothing is checked: any index, any name, any attribute.
    m->set_param(st, 99, "x");
    m->set_param_int_byname(st, "nobody", 1);
    m->register_out_param(st, -5, 10);
    void* value = &value;
    EXPECT_EQ(m->get_attr(st, XP_DBATTR_STMT_TYPE, &value), xp_true);
    EXPECT_EQ(value, &value) << "get_attr stores nothing";
    EXPECT_EQ(m->set_attr(st, XP_DBATTR_PREFETCH_ROWS, nullptr), xp_true);

    EXPECT_EQ(m->execute_query(st), 0);
    EXPECT_EQ(m->fetch(st), 0);
    EXPECT_EQ(m->has_open_cursor(st), xp_false);
    EXPECT_EQ(m->close_cursor(st), xp_true);
    EXPECT_EQ(m->get_column_cnt(st), 0);
    EXPECT_EQ(m->get_column(st, 0), nullptr);
    EXPECT_STREQ(m->get_column_name(st, 7), "NONAME");
    EXPECT_EQ(m->execute_update(st), 0);
    EXPECT_EQ(m->execute_query(st), 0);
    EXPECT_EQ(db->nr_execs, 3u);
    EXPECT_EQ(db->last_errmsg, nullptr);
    m->destroy(st);

    EXPECT_EQ(db->_vtbl_->release, nullptr);
    EXPECT_EQ(db->_vtbl_->commit(db), xp_true);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true);
    EXPECT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void*>(1)), xp_true);
}

}  // namespace
