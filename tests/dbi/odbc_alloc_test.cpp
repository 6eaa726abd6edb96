// Creating ODBC connections and preparing statements when memory runs out,
// over the SQLite data source: each allocation of the call under test is
// failed in turn (once, and from then on), the driver manager's and the
// data source's included, and the call must either give exactly what a run
// with memory to spare gives or fail with its own error text, leaving
// nothing behind: no slot taken in the statement bag, no block leaked, never
// an abort.
//
// Only the program's own allocator (xp_failmalloc) reaches the plug-ins'
// allocations; builds without it skip.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "dbi/dbi.h"
#include "support/odbc_sources.h"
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

struct Case {
    const char* what;
    const char* sql;
    const char* sent;  // the text the data source is given
    const char* name;  // null: the driver's default name
    bool named_bind;
    int before;  // statements prepared first; 10 fill the bag's first slots
    // The values, set by name with named binding and by index without it;
    // then the statement is run and its row read.
    std::vector<std::pair<const char*, const char*>> values;
};

// Twelve markers, the last a second parameter named p1, written in capitals.
const char kTwelve[] =
    "SELECT :p1 || :p2 || :p3 || :p4 || :p5 || :p6 || :p7 || :p8 || :p9 || :p10 || :p11, :P1";

const std::vector<Case> kCases = {
    {"default name, quoted and commented markers", "SELECT :a || '-' || :b, ':q' /* :c */, ':' || :A",
     "SELECT ? || '-' || ?, ':q' /* :c */, ':' || ?", nullptr, true, 0, {{"A", "x"}, {"b", "y"}}},
    {"twelve parameters, given name", kTwelve, "SELECT ? || ? || ? || ? || ? || ? || ? || ? || ? || ? || ?, ?",
     "twelve", true, 0,
     {{"p1", "1"}, {"p2", "2"}, {"p3", "3"}, {"p4", "4"}, {"p5", "5"}, {"p6", "6"}, {"p7", "7"}, {"p8", "8"},
      {"p9", "9"}, {"p10", "10"}, {"p11", "11"}}},
    {"growing bag", "select :only", "select ?", nullptr, true, 10, {{"ONLY", "z"}}},
    {"without named binding", "SELECT :a, :b", "SELECT ?, ?", nullptr, false, 0, {{"a", "first"}, {"b", "second"}}},
};

// What a failed prepare may say: the driver's own text; the kit's when even
// the error buffer could not be had; or, where the driver manager or the
// data source ran out, their error as the driver maps it: a diagnostic
// record naming memory (the prepare mapping adds the statement's text), or
// the bare return code when not even the record could be made.
bool no_memory_text(const std::string& text, const std::string& sent)
{
    if (text == "Out of memory." || text == "Out of memory for the error text.")
        return true;
    static const std::regex kDiag(R"(<(HY001|HY013|S1001|HY000|S1000)> .*memory.*)", std::regex::icase);
    const std::string tail = " - " + sent;
    std::string body = text;
    if (body.size() > tail.size() && body.compare(body.size() - tail.size(), tail.size(), tail) == 0)
        body.resize(body.size() - tail.size());
    return std::regex_match(body, kDiag) || body == "SQL_ERROR";
}

// The SQLite source hides one lack of memory of its own: when it cannot
// describe a query's result columns, its prepare still succeeds, with no
// columns, and the query then fails with the source's own text. The
// driver has nothing to tell that statement from a sound one; the run
// must match the whole one up to the query, and fail there with that text.
bool source_hid_its_lack(const std::string& got, const std::string& whole)
{
    const size_t row = whole.find(" row:");
    if (row == std::string::npos || got.compare(0, row, whole, 0, row) != 0)
        return false;
    static const std::regex kBroken(R"( query failed: <HY000> \[SQLite\]broken result set 0/[0-9]+)");
    return std::regex_match(got.substr(row), kBroken);
}

struct Outcome {
    enum { Whole, CreateFailed, PrepareFailed, ExecFailed } kind;
    std::string text;   // what the call gave, or the failure's text
    int next_idx = -1;  // after a failed prepare: the slot the next statement takes
    uint32_t faults = 0;
    long kept = 0;      // live bytes the connection may keep: its grown bag
    // The driver manager ran out while making the statement handle: it
    // keeps what it made of it on the connection handle until disconnect.
    bool manager_keeps = false;
    std::string after = {};  // what the next execution on the connection gives
    std::string next = {};   // after a fetch the driver failed: the rows after
    // Whether the live bytes the run leaves are its own to balance. Not so
    // where the SQLite source ran a query to its end or failed on its own:
    // the pages it caches for the whole process and the schema it drops
    // when it runs out and reads again vary from run to run.
    bool balanced = true;
};

const char kManagerNoMemory[] = "<HY013> [unixODBC][Driver Manager]Memory management error";

long usable(void* p) { return p ? static_cast<long>(malloc_usable_size(p)) : 0; }

// Creating a connection with counting on; it is destroyed, never connected,
// with counting spared.
Outcome run_create()
{
    xp_dbi_t* db = counted([] { return xp_create_dbi(XP_DBIKIND_ODBC); });
    if (db == nullptr)
        return {Outcome::CreateFailed, ""};
    int autocommit = -1, named = -1;
    spared([&] {
        db->_vtbl_->get_attr(db, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void**>(&autocommit));
        db->_vtbl_->get_attr(db, XP_DBATTR_NAMED_BIND, reinterpret_cast<void**>(&named));
    });
    Outcome out{Outcome::Whole, ""};
    out.text = "autocommit " + std::to_string(autocommit) + " named " + std::to_string(named) + " error " +
               show(db->last_errmsg) + " faults " + std::to_string(db->nr_faults) + " execs " +
               std::to_string(db->nr_execs) + " statements " + std::to_string(db->stmts.cnt) + " of " +
               std::to_string(db->stmts.len);
    spared([&] { db->_vtbl_->destroy(db); });
    return out;
}

// A connection to src, made outside the count, that has reported an error
// already, so its error buffer exists; null when it cannot be created.
xp_dbi_t* connected(const xptest::OdbcSource& src)
{
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_ODBC);
    if (db == nullptr)
        return nullptr;
    EXPECT_TRUE(db->_vtbl_->connect(db, src.dsn.c_str(), src.user.c_str(), src.password.c_str()))
        << show(db->last_errmsg);
    int unused = 0;
    db->_vtbl_->get_attr(db, static_cast<xp_dbattr_t>(99), reinterpret_cast<void**>(&unused));
    return db;
}

// Preparing a statement with counting on. The connection is made, connected
// and destroyed outside the count: the data source keeps some of what each
// connect allocates until the process ends, which would pass for a leak.
// It has reported an error before, so its error buffer exists already.
Outcome run_prepare(const Case& c, const xptest::OdbcSource& src)
{
    Outcome out{Outcome::Whole, ""};
    xp_dbi_t* db = connected(src);
    if (db == nullptr)
        return {Outcome::CreateFailed, "no connection with memory to spare"};
    db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(c.named_bind));
    const long bag_before = usable(db->stmts.items);

    std::vector<xp_dbistmt_t*> open;
    for (int i = 0; i < c.before; ++i)
        open.push_back(spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 1", -1, nullptr); }));
    xp_dbistmt_t* st = counted([&] { return db->_vtbl_->prepare_stmt(db, c.sql, -1, c.name); });
    out.faults = db->nr_faults;
    if (st == nullptr) {
        out.kind = Outcome::PrepareFailed;
        out.text = show(db->last_errmsg);
        // Without even the room for its diagnostic the driver manager
        // answers a bare SQL_ERROR.
        out.manager_keeps = out.text == kManagerNoMemory || out.text == "SQL_ERROR";
        st = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 2", -1, nullptr); });
        out.next_idx = st ? st->idx : -1;
    } else {
        const int cnt = st->_vtbl_->get_param_cnt(st);
        out.text = "idx " + std::to_string(st->idx) + " name " + show(st->name) + " select " +
                   std::to_string(st->is_select) + " params " + std::to_string(cnt) + ":";
        for (int i = 0; i < cnt; ++i)
            out.text += " " + show(spared([&] { return st->_vtbl_->get_param_name(st, i); }));
        // The test's own text is built between the calls: a block it
        // allocated while a call is counted would pass for a leak.
        spared([&] {
            for (size_t i = 0; i < c.values.size(); ++i) {
                if (c.named_bind)
                    st->_vtbl_->set_param_byname(st, c.values[i].first, c.values[i].second);
                else
                    st->_vtbl_->set_param(st, static_cast<int>(i), c.values[i].second);
            }
            if (!c.named_bind) {
                // Refused without the table, whatever the attribute says now.
                db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(1));
                st->_vtbl_->set_param_byname(st, "a", "late");
            }
        });
        if (!c.named_bind)
            out.text += " by name: " + show(db->last_errmsg);
        out.text += xptest::spared_query_row(db, st);
    }
    xptest::spared_destroy(st, open);
    // The driver manager keeps the diagnostics of a failed call on the
    // connection handle until the next call on it: one that reaches the
    // handle lets them go.
    spared([&] {
        int timeout = 0;
        return db->_vtbl_->get_attr(db, XP_DBATTR_LOGIN_TIMEOUT, reinterpret_cast<void**>(&timeout));
    });
    out.kept = usable(db->stmts.items) - bag_before;
    db->_vtbl_->destroy(db);
    return out;
}

// A statement's execution and fetches, on a table of rows made before.
struct ExecCase {
    const char* what;
    const char* sql;  // its :p is set to "x"
    bool counted_fetch;  // the fetches are counted, the execution spared
    // :p is an OUT integer, set to 5: it travels as text, in a buffer made
    // as the execution binds it.
    bool out_int = false;
};

// Three rows: a short text first, then a value too long for any buffer the
// description gives, which the fetch reads whole into a grown one, then a
// short one again. v is read unbound, b (of a declared size) bound.
const char kBigRows[] = "CREATE TABLE big (k INTEGER, v TEXT, n INTEGER, b VARCHAR(8))";

const std::vector<ExecCase> kExecCases = {
    {"execute_query: the columns, their names and buffers",
     "SELECT k, n AS a_name_longer_than_the_room_made_for_the_first_name_of_a_column_which_is_eighty_one_bytes_long, "
     ":p AS p, NULL AS empty, 1.5 AS num FROM big ORDER BY k",
     false},
    {"fetch of a 70,000-byte value", "SELECT v, k, :p FROM big ORDER BY k", true},
    {"fetch of a 70,000-byte value into a bound column", "SELECT b, k, :p FROM big ORDER BY k", true},
    {"execute_query with an OUT integer", "SELECT k, :p FROM big ORDER BY k", false, true},
};

// Whether the allocation refused was not the driver's own (the first caller
// above the allocator is another library). From then on the driver manager
// crashes as it collects the diagnostics of whatever then fails (see sweep),
// so such refusals are tried once only; those the driver met first are
// tried from then on too.
bool made_outside_the_driver(const std::string& stack)
{
    size_t at = stack.find('\n');
    while (at != std::string::npos) {
        const size_t end = stack.find('\n', at + 1);
        const std::string frame = stack.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (frame.find("dbi_odbc_alloc_test") == std::string::npos)
            return frame.find("quorvane_odbc") == std::string::npos;
        at = end;
    }
    return false;
}

// Every row a statement gives from here on, with its column names.
std::string all_rows(xp_dbistmt_t* st, int r)
{
    std::string out;
    for (; r == 1; r = st->_vtbl_->fetch(st)) {
        out += " row:";
        for (int i = 0; i < st->_vtbl_->get_column_cnt(st); ++i) {
            const char* v = st->_vtbl_->get_column(st, i);
            // Long values by length and ends, not whole.
            std::string text = show(v);
            if (text.size() > 64)
                text = std::to_string(text.size()) + " bytes " + text.substr(0, 8) + "..." +
                       text.substr(text.size() - 8);
            out += " " + show(st->_vtbl_->get_column_name(st, i)) + "=" + text;
        }
    }
    return out + " end " + std::to_string(r);
}

void set_p(xp_dbistmt_t* st, const ExecCase& c)
{
    if (c.out_int) {
        st->_vtbl_->register_out_param(st, 0, -1);
        st->_vtbl_->set_param_int(st, 0, 5);
    } else {
        st->_vtbl_->set_param(st, 0, "x");
    }
}

// Runs a query on a connection made outside the count: the execution or the
// fetches counted, the rest spared. Then the next statement on the same
// connection must give every row: the connection is still usable.
Outcome run_exec(const ExecCase& c, const xptest::OdbcSource& src)
{
    Outcome out{Outcome::Whole, ""};
    xp_dbi_t* db = connected(src);
    if (db == nullptr)
        return {Outcome::CreateFailed, "no connection with memory to spare"};
    // Spared, as the source may make the statement again when an execution
    // fails, giving back what the prepare made.
    xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, c.sql, -1, "q"); });
    if (st == nullptr) {
        out = {Outcome::PrepareFailed, "with memory to spare: " + show(db->last_errmsg)};
        db->_vtbl_->destroy(db);
        return out;
    }
    spared([&] { set_p(st, c); });
    int r = counted([&] { return st->_vtbl_->execute_query(st); }, c.counted_fetch);
    if (r == 1 && c.counted_fetch)
        r = counted([&] { return st->_vtbl_->fetch(st); });
    out.balanced = r == -1 && show(db->last_errmsg) == "Out of memory.";
    if (r == -1) {
        out.kind = Outcome::ExecFailed;
        out.text = show(db->last_errmsg);
        // A fetch that failed on its own leaves the cursor where it was:
        // the rows after it still come, into the buffers still bound. The
        // source then reads on, into its cache, so what the run leaves is no
        // longer the call's alone: the leak checker's builds look after it.
        if (c.counted_fetch && out.balanced) {
            out.next = spared([&] { return all_rows(st, st->_vtbl_->fetch(st)); });
            out.balanced = false;
        }
    } else {
        out.text = spared([&] { return all_rows(st, r); });
    }
    out.faults = db->nr_faults;
    spared([&] { st->_vtbl_->destroy(st); });
    // Everything of the statement has come back by here. Not counted: the
    // next statement on the connection gives every row.
    xp_dbistmt_t* next = db->_vtbl_->prepare_stmt(db, c.sql, -1, "next");
    if (next != nullptr) {
        set_p(next, c);
        out.after = all_rows(next, next->_vtbl_->execute_query(next));
        next->_vtbl_->destroy(next);
    } else {
        out.after = "no next statement: " + show(db->last_errmsg);
    }
    db->_vtbl_->destroy(db);
    return out;
}

// get_param of an integer and a character, which it writes out as text into
// buffers of their own: a failure is null with "Out of memory.", and the
// next call gives the value.
Outcome run_get_param(const xptest::OdbcSource& src)
{
    Outcome out{Outcome::Whole, ""};
    xp_dbi_t* db = connected(src);
    if (db == nullptr)
        return {Outcome::CreateFailed, "no connection with memory to spare"};
    xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT :i, :c", -1, nullptr); });
    if (st == nullptr) {
        out = {Outcome::PrepareFailed, "with memory to spare: " + show(db->last_errmsg)};
        db->_vtbl_->destroy(db);
        return out;
    }
    spared([&] {
        st->_vtbl_->set_param_int(st, 0, -2147483647);
        st->_vtbl_->set_param_char(st, 1, 'z');
    });
    for (int i = 0; i < 2; ++i) {
        const char* v = counted([&] { return st->_vtbl_->get_param(st, i); });
        if (v == nullptr) {
            out.kind = Outcome::ExecFailed;
            out.text = show(db->last_errmsg);
            break;
        }
        out.text += std::string(i ? " " : "") + v;
    }
    out.faults = db->nr_faults;
    out.after = spared([&] {
        return show(st->_vtbl_->get_param(st, 0)) + " " + show(st->_vtbl_->get_param(st, 1));
    });
    xptest::spared_destroy(st, {});
    db->_vtbl_->destroy(db);
    return out;
}

// Where the allocator writes the call stack of the allocation it fails.
class TraceFile {
public:
    TraceFile()
    {
        char path[] = "/tmp/xp_odbcalloc_XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ >= 0)
            unlink(path);
    }
    ~TraceFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    void clear()
    {
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
            ADD_FAILURE() << "cannot empty the trace file";
    }
    std::string text() const
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int fd_ = -1;
};

// Runs the calls with each counted allocation failed in turn, once and from
// then on, until they need fewer allocations than the one to fail. Every
// run gives what the run with memory to spare gives or fails with the
// call's own text, and leaves nothing allocated but what the connection
// keeps. check_failure sees each failed run.
//
// The driver manager itself crashes when its own allocations keep failing
// after the data source refused a prepare (it collects the source's
// diagnostics without checking what it allocates). Failures from an
// allocation made inside its SQLPrepare on are therefore tried once only:
// the first pass finds them by the failed allocation's call stack. A test
// may name other calls so tried (tried_once sees that stack).
bool inside_prepare(const std::string& stack) { return stack.find("(SQLPrepare+") != std::string::npos; }

template <class Run, class CheckFailure, class TriedOnce = bool (*)(const std::string&)>
void sweep(Run run, CheckFailure check_failure, TriedOnce tried_once = inside_prepare)
{
    // The run with memory to spare, twice: the first loads what the driver
    // manager and the data source keep for the process.
    run();
    const Outcome whole = run();
    ASSERT_EQ(whole.kind, Outcome::Whole) << whole.text;
    ASSERT_EQ(whole.text.find("failed"), std::string::npos) << whole.text;
    TraceFile trace;
    ASSERT_GE(trace.fd(), 0);
    std::vector<bool> once_only(1, false);
    int reported = 0;
    xptest::RefusalHooks hooks;
    hooks.trace_fd = trace.fd();
    hooks.before_run = [&] { trace.clear(); };
    hooks.skip = [&](unsigned long k, bool persistent) {
        return persistent && k < once_only.size() && once_only[k];
    };
    auto judge = [&](const Outcome& got, const xptest::Refusal& r) {
        if (!r.persistent)
            once_only.push_back(tried_once(trace.text()));
        if (got.manager_keeps) {
            ASSERT_GE(r.live, got.kept) << r.at << " freed what it did not own";
        } else if (!got.balanced) {
        } else {
            ASSERT_EQ(r.live, got.kept) << r.at << " leaked (" << got.text << ")";
        }
        if (got.kind == Outcome::Whole) {
            if (got.text != whole.text && r.injected && source_hid_its_lack(got.text, whole.text))
                return;
            ASSERT_EQ(got.text, whole.text) << r.at;
            ASSERT_EQ(got.after, whole.after) << r.at;
            ASSERT_EQ(got.faults, 0u) << r.at;
            return;
        }
        ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.text;
        ++reported;
        check_failure(got, r.at);
    };
    xptest::each_refusal(run, judge, hooks);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_GT(reported, 0) << "no failure was ever reported";
}

// One of the run's data sources, emptied before each test and dropped after.
class OnSource : public ::testing::Test {
protected:
    explicit OnSource(const char* which) : which_(which) {}
    void SetUp() override
    {
        src = xptest::odbc_source(which_);
        if (!src)
            GTEST_SKIP() << "no " << which_ << " source in this run (ctest provides it)";
        std::string err;
        ASSERT_TRUE(xptest::odbc_reset(*src, &err)) << err;
        xpdbi_modinit(XP_DBIKIND_ODBC);
        xpdbi_set_logging(XP_DBIKIND_ODBC, xp_false);
    }
    // The plug-in stays loaded, and with it the data source's module: the
    // leak checker names the source's own leaks at connect by that module,
    // which must still be mapped when the process ends.
    void TearDown() override
    {
        if (src)
            xptest::odbc_drop(*src);
    }
    const char* which_;
    const xptest::OdbcSource* src = nullptr;
    // The source waits on a locked database file for a long time of its own.
    xptest::Watchdog dog{xptest::kLongLimit};
};

class OdbcAllocation : public OnSource {
protected:
    OdbcAllocation() : OnSource("sqlite") {}
};

}  // namespace

TEST_F(OdbcAllocation, EveryFailedAllocationOfCreateIsReported)
{
    sweep(run_create, [](const Outcome& got, const std::string& at) {
        ASSERT_EQ(got.kind, Outcome::CreateFailed) << at << ": " << got.text;
    });
}

TEST_F(OdbcAllocation, EveryFailedAllocationOfPrepareIsReported)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        sweep([&] { return run_prepare(c, *src); },
              [&](const Outcome& got, const std::string& at) {
                  ASSERT_EQ(got.kind, Outcome::PrepareFailed) << at << ": " << got.text;
                  ASSERT_TRUE(no_memory_text(got.text, c.sent)) << at << ": " << got.text;
                  // The driver's own lack counts no fault: the source
                  // refused nothing.
                  if (got.text.rfind("Out of memory", 0) == 0) {
                      ASSERT_EQ(got.faults, 0u) << at;
                  }
                  ASSERT_EQ(got.next_idx, c.before) << at << ": the failed prepare kept its slot";
              });
        if (HasFatalFailure())
            return;
    }
}

// Running out of memory while a query runs, in its execution (the columns'
// descriptions, names and buffers) or in a fetch (the buffer that grows for
// a long value): the call fails with "Out of memory." or the data source's
// own text, and the same statement then runs again on the same connection
// and gives every row.
TEST_F(OdbcAllocation, EveryFailedAllocationOfAQueryIsReported)
{
    {
        xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_ODBC);
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(db->_vtbl_->connect(db, src->dsn.c_str(), src->user.c_str(), src->password.c_str()));
        const std::string big(70000, 'v');
        for (const std::string& sql :
             {std::string(kBigRows), std::string("INSERT INTO big VALUES (1, 'short', 7, 'short')"),
              "INSERT INTO big VALUES (2, '" + big + "', NULL, '" + big + "')",
              std::string("INSERT INTO big VALUES (3, 'last', 3, 'last')")}) {
            xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql.c_str(), -1, nullptr);
            ASSERT_NE(st, nullptr) << show(db->last_errmsg);
            EXPECT_GE(st->_vtbl_->execute_update(st), 0) << show(db->last_errmsg);
            st->_vtbl_->destroy(st);
        }
        db->_vtbl_->destroy(db);
    }
    for (const ExecCase& c : kExecCases) {
        SCOPED_TRACE(c.what);
        const Outcome whole = run_exec(c, *src);
        ASSERT_EQ(whole.kind, Outcome::Whole) << whole.text;
        if (c.counted_fetch) {
            ASSERT_NE(whole.text.find("70000 bytes vvvvvvvv...vvvvvvvv"), std::string::npos) << whole.text;
        }
        // The call's rows are the last of every row the query gives.
        ASSERT_TRUE(whole.after.ends_with(whole.text)) << whole.after;
        sweep([&] { return run_exec(c, *src); },
              [&](const Outcome& got, const std::string& at) {
                  ASSERT_EQ(got.kind, Outcome::ExecFailed) << at << ": " << got.text;
                  // The SQLite source names its code for no memory (7) when
                  // even its message could not be had; and when it cannot
                  // make its column records at execution it still succeeds,
                  // and then has no columns to describe.
                  static const std::regex kSourceNoMemory(
                      R"(<(HY000|S1000)> \[SQLite\].* \(7\)|<07009> \[SQLite\]no columns)");
                  ASSERT_TRUE(no_memory_text(got.text, "") || std::regex_match(got.text, kSourceNoMemory))
                      << at << ": " << got.text;
                  if (got.text == "Out of memory.") {
                      ASSERT_EQ(got.faults, 0u) << at;
                  }
                  ASSERT_EQ(got.after, whole.after) << at << ": after " << got.text;
                  if (!got.next.empty()) {
                      ASSERT_EQ(got.next, whole.after.substr(whole.after.rfind(" row:"))) << at;
                  }
              },
              made_outside_the_driver);
        if (HasFatalFailure())
            return;
    }
}

TEST_F(OdbcAllocation, EveryFailedAllocationOfGetParamIsReported)
{
    sweep([&] { return run_get_param(*src); },
          [&](const Outcome& got, const std::string& at) {
              ASSERT_EQ(got.kind, Outcome::ExecFailed) << at << ": " << got.text;
              ASSERT_EQ(got.text, "Out of memory.") << at;
              ASSERT_EQ(got.faults, 0u) << at;
              ASSERT_EQ(got.after, "-2147483647 z") << at;
          });
}

// The refusals that need no lack of memory take the same way out as those
// that do: everything the prepare made is given back, to the byte.
TEST_F(OdbcAllocation, RefusedPrepareKeepsNothing)
{
    struct Refusal {
        const char* what;
        bool connect;
        const char* sql;
        const char* text;  // the whole error text, as a pattern
        uint32_t faults;  // counted by the refusal
    };
    const Refusal kRefusals[] = {
        {"no handle before connect", false, kTwelve, "SQL_INVALID_HANDLE", 0},
        {"the source refuses the text", true, "SELECT a FROM nosuch WHERE b = :b AND c = :c",
         "<[0-9A-Z]{5}> .*nosuch.* - SELECT a FROM nosuch WHERE b = \\? AND c = \\?", 1},
        {"the source counts a parameter the driver did not find", true, "SELECT :a, :",
         "The data source counts 2 parameters in the text, the driver found 1 - SELECT \\?, \\?", 0},
        {"the text holds a parameter the driver cannot bind", true, "SELECT :a, ?1",
         "The text holds a parameter the driver cannot bind \\(\\?1\\) - SELECT \\?, \\?1", 0},
        {"no statement in the text", true, "-- :a\n;", "No statement in the text - -- :a ;", 0},
    };
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_ODBC);
        ASSERT_NE(db, nullptr);
        if (r.connect) {
            EXPECT_TRUE(db->_vtbl_->connect(db, src->dsn.c_str(), src->user.c_str(), src->password.c_str()))
                << show(db->last_errmsg);
            // The source keeps its schema and its last error text: both
            // are made once before the count, by the same refusal.
            ASSERT_EQ(db->_vtbl_->prepare_stmt(db, r.sql, -1, nullptr), nullptr);
        }
        int unused = 0;
        db->_vtbl_->get_attr(db, static_cast<xp_dbattr_t>(99), reinterpret_cast<void**>(&unused));
        const uint32_t faults = db->nr_faults;
        xpfail::arm({.live = true});
        xpfail::suspend();
        xp_dbistmt_t* st = counted([&] { return db->_vtbl_->prepare_stmt(db, r.sql, -1, "named"); });
        spared([&] {
            int timeout = 0;
            return db->_vtbl_->get_attr(db, XP_DBATTR_LOGIN_TIMEOUT, reinterpret_cast<void**>(&timeout));
        });
        const long live = xpfail::live_bytes();
        const bool injected = xpfail::failed();
        xpfail::disarm();
        EXPECT_EQ(st, nullptr);
        EXPECT_FALSE(injected);
        EXPECT_EQ(live, 0);
        EXPECT_TRUE(std::regex_match(show(db->last_errmsg), std::regex(r.text))) << show(db->last_errmsg);
        EXPECT_EQ(db->nr_faults - faults, r.faults);
        if (r.connect) {
            xp_dbistmt_t* next = db->_vtbl_->prepare_stmt(db, "SELECT 1", -1, nullptr);
            ASSERT_NE(next, nullptr) << show(db->last_errmsg);
            EXPECT_EQ(next->idx, 0);
            next->_vtbl_->destroy(next);
        }
        db->_vtbl_->destroy(db);
    }
}

namespace {

// A procedure call on MariaDB's source, whose OUT values come back as a
// result of their own that the driver reads itself: its first execution
// asks the source for the procedure's parameters. Counted from the
// execution to the end of the rows; the next statement on the connection
// must give the same.
std::string call_text(xp_dbistmt_t* st, int r)
{
    std::string out;
    for (; r == 1; r = st->_vtbl_->fetch(st))
        out += " row: " + show(st->_vtbl_->get_column(st, 0));
    out += " end " + std::to_string(r);
    for (int i = 0; i < 2; ++i)
        out += " " + show(st->_vtbl_->get_param(st, i));
    return out;
}

void set_call(xp_dbistmt_t* st)
{
    st->_vtbl_->register_out_param(st, 0, -1);
    st->_vtbl_->set_param(st, 1, "x");
    st->_vtbl_->register_out_param(st, 1, 40);
}

const char kCall[] = "CALL r_alloc(:b, :c)";

Outcome run_call(const xptest::OdbcSource& src)
{
    Outcome out{Outcome::Whole, ""};
    xp_dbi_t* db = connected(src);
    if (db == nullptr)
        return {Outcome::CreateFailed, "no connection with memory to spare"};
    xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, kCall, -1, "call"); });
    if (st == nullptr) {
        out = {Outcome::PrepareFailed, "with memory to spare: " + show(db->last_errmsg)};
        db->_vtbl_->destroy(db);
        return out;
    }
    spared([&] { set_call(st); });
    // The rows as they come; the text is built outside the count.
    std::string rows;
    int r = counted([&] { return st->_vtbl_->execute_query(st); });
    while (r == 1) {
        spared([&] { rows += " row: " + show(st->_vtbl_->get_column(st, 0)); });
        r = counted([&] { return st->_vtbl_->fetch(st); });
    }
    out.faults = db->nr_faults;
    if (r == -1) {
        out.kind = Outcome::ExecFailed;
        out.text = show(db->last_errmsg);
        // What the driver manager or the source made before it ran out
        // stays with the connection until it is closed; the driver's own
        // failures give back everything.
        out.manager_keeps = out.text == kManagerNoMemory || out.text == "SQL_ERROR";
        out.balanced = out.text == "Out of memory.";
        // Nothing of the failed execution is handed out.
        out.text += spared([&] {
            return std::string(" then ") + show(st->_vtbl_->get_param(st, 0)) + " " +
                   show(st->_vtbl_->get_param(st, 1));
        });
    } else {
        out.text = spared([&] { return rows + call_text(st, r); });
    }
    spared([&] { st->_vtbl_->destroy(st); });
    xp_dbistmt_t* next = db->_vtbl_->prepare_stmt(db, kCall, -1, "next");
    if (next != nullptr) {
        set_call(next);
        out.after = call_text(next, next->_vtbl_->execute_query(next));
        next->_vtbl_->destroy(next);
    } else {
        out.after = "no next statement: " + show(db->last_errmsg);
    }
    db->_vtbl_->destroy(db);
    return out;
}

class OdbcCallAllocation : public OnSource {
protected:
    OdbcCallAllocation() : OnSource("mariadb") {}
    void SetUp() override
    {
        OnSource::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        xp_dbi_t* db = connected(*src);
        ASSERT_NE(db, nullptr);
        std::string err;
        ASSERT_TRUE(xptest::run_sql(db,
                                    "CREATE PROCEDURE r_alloc(OUT b INT, INOUT c VARCHAR(40)) BEGIN SET b = 111; "
                                    "SET c = CONCAT(c, '!'); SELECT 1 AS n UNION ALL SELECT 2; END",
                                    &err))
            << err;
        db->_vtbl_->destroy(db);
    }
};

}  // namespace

// MariaDB's client does not survive a lack of memory of its own (it writes
// through the null it got, or leaves the server's answer half read), so
// only the driver's own allocations are refused, each once: a dry run first
// tells whose the k-th allocation is. A failure must be the driver's "Out
// of memory.", hand out no OUT value and leave the connection in step. The
// client keeps blocks across commands, so leaks are the leak checker's to
// find (the sanitizer builds), not a count of live bytes.
TEST_F(OdbcCallAllocation, EveryFailedAllocationOfTheDriverInACallIsReported)
{
    run_call(*src);
    const Outcome whole = run_call(*src);
    ASSERT_EQ(whole.text, " row: 1 row: 2 end 0 111 x!");
    TraceFile trace;
    ASSERT_GE(trace.fd(), 0);
    int refused = 0;
    xptest::RefusalHooks hooks;
    hooks.skip = [&](unsigned long k, bool persistent) {
        trace.clear();
        xpfail::arm({.fail_at = k, .trace_fd = trace.fd(), .only_trace = true});
        xpfail::suspend();
        run_call(*src);
        xpfail::disarm();
        const std::string stack = trace.text();
        // Not reached: the run that refuses nothing ends the pass.
        return !stack.empty() && (persistent || made_outside_the_driver(stack));
    };
    xptest::each_refusal(
        [&] { return run_call(*src); },
        [&](const Outcome& got, const xptest::Refusal& r) {
            if (!r.injected) {
                ASSERT_EQ(got.text, whole.text) << r.at;
                return;
            }
            ++refused;
            ASSERT_EQ(got.kind, Outcome::ExecFailed) << r.at << ": " << got.text;
            ASSERT_EQ(got.text, "Out of memory. then (null) (null)") << r.at;
            ASSERT_EQ(got.faults, 0u) << r.at;
            ASSERT_EQ(got.after, whole.text) << r.at;
        },
        hooks);
    EXPECT_GT(refused, 0) << "no allocation of the driver was refused";
}

#else

TEST(OdbcAllocation, NeedsTheFailingAllocator)
{
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
}

#endif
