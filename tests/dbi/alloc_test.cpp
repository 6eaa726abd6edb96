// Creating connections and preparing statements in the null and SQLite
// drivers when memory runs out: each allocation of the call under test is
// failed in turn (once, and from then on), and the call must either give
// exactly what a run with memory to spare gives or fail with its own error
// text, leaving nothing behind: no slot taken in the statement bag, no
// block leaked, never the library's abort.
//
// Only the program's own allocator (xp_failmalloc) reaches the plug-ins'
// allocations; the sanitizer builds keep theirs and go without this test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbi/dbi.h"

#if defined(XP_FAILMALLOC)
#include "support/dbi_spared.h"
#include "support/watchdog.h"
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
    xp_dbikind_t kind;
    const char* sql;
    const char* name;  // null: the driver's default name
    bool named_bind;
    int before;  // statements prepared first; 10 fill the bag's first slots
    // Values set by name, then the statement is run and its row read.
    std::vector<std::pair<const char*, const char*>> by_name;
};

// Twelve markers: more parameter records than the first room for them.
const char kTwelve[] = "SELECT :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9, :p10, :p11, :P1";

const std::vector<Case> kCases = {
    {"null driver, default name", XP_DBIKIND_NULLDB, "select :a, ':b' -- :c\n, :d", nullptr, true, 0, {}},
    {"null driver, given name, growing bag", XP_DBIKIND_NULLDB, "SLEEP 1", "mine", true, 10, {}},
    {"SQLite, named table", XP_DBIKIND_SQLITE, "SELECT :a, :b, :A, ':q'", nullptr, true, 0,
     {{"A", "x"}, {"b", "y"}}},
    {"SQLite, records past their first room, given name", XP_DBIKIND_SQLITE, kTwelve, "twelve", true, 0,
     {{"p1", "one"}, {"p2", "2"}, {"p3", "3"}, {"p4", "4"}, {"p5", "5"}, {"p6", "6"}, {"p7", "7"},
      {"p8", "8"}, {"p9", "9"}, {"p10", "10"}, {"p11", "eleven"}}},
    {"SQLite, growing bag", XP_DBIKIND_SQLITE, "SELECT :only", nullptr, true, 10, {{"ONLY", "z"}}},
    {"SQLite, without named binding", XP_DBIKIND_SQLITE, "SELECT :a, :b", nullptr, false, 0, {}},
};

// The texts a call that ran out of memory may carry: the driver's own, the
// kit's when even the error buffer could not be had, and SQLite's.
const std::set<std::string> kNoMemoryTexts = {"Out of memory.", "Out of memory for the error text.",
                                              "out of memory"};

struct Outcome {
    enum { Whole, CreateFailed, PrepareFailed } kind;
    std::string text;  // what the statement gave, or the failure's text
    int next_idx = -1; // after a failed prepare: the slot the next statement takes
};

// A database file for the SQLite driver, which opens existing files only.
class DbFile {
public:
    DbFile()
    {
        char tmpl[] = "/tmp/xp_dbialloc_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        path_ = dir_ + "/alloc.db";
        if (std::FILE* f = std::fopen(path_.c_str(), "wb"))
            std::fclose(f);
    }
    ~DbFile()
    {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

// Runs the texts on the database file with memory to spare, before the
// runs that count; none of them may fail or change a row.
void make_tables(const std::string& dbpath, std::initializer_list<const char*> sqls)
{
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_SQLITE);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->_vtbl_->connect(db, dbpath.c_str(), nullptr, nullptr)) << show(db->last_errmsg);
    for (const char* sql : sqls) {
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql, -1, nullptr);
        ASSERT_NE(st, nullptr) << sql << ": " << show(db->last_errmsg);
        ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << sql << ": " << show(db->last_errmsg);
        st->_vtbl_->destroy(st);
    }
    db->_vtbl_->destroy(db);
}

// A SQLite connection to the database file, made with memory to spare;
// null when even then none could be had.
xp_dbi_t* spared_connection(const std::string& dbpath)
{
    xp_dbi_t* db = spared([] { return xp_create_dbi(XP_DBIKIND_SQLITE); });
    if (db != nullptr)
        spared([&] { return db->_vtbl_->connect(db, dbpath.c_str(), nullptr, nullptr); });
    return db;
}

// Destroys st, the statements in open and their connection, with memory to
// spare: what a run leaves is what these do not give back.
void spared_close(xp_dbi_t* db, xp_dbistmt_t* st, const std::vector<xp_dbistmt_t*>& open)
{
    xptest::spared_destroy(st, open);
    spared([&] { db->_vtbl_->destroy(db); });
}

// One run of a case: the connection is created and the statement prepared
// with counting on, everything else spared.
Outcome run(const Case& c, const std::string& dbpath)
{
    Outcome out{Outcome::Whole, ""};
    xp_dbi_t* db = counted([&] { return xp_create_dbi(c.kind); });
    if (db == nullptr)
        return {Outcome::CreateFailed, ""};
    std::vector<xp_dbistmt_t*> open;
    if (c.kind == XP_DBIKIND_SQLITE) {
        EXPECT_TRUE(spared([&] { return db->_vtbl_->connect(db, dbpath.c_str(), nullptr, nullptr); }))
            << show(db->last_errmsg);
        spared([&] { return db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(c.named_bind)); });
    }
    for (int i = 0; i < c.before; ++i)
        open.push_back(spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 1", -1, nullptr); }));
    xp_dbistmt_t* st = counted([&] { return db->_vtbl_->prepare_stmt(db, c.sql, -1, c.name); });
    if (st == nullptr) {
        out.kind = Outcome::PrepareFailed;
        out.text = show(db->last_errmsg);
        st = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 2", -1, nullptr); });
        out.next_idx = st ? st->idx : -1;
    } else {
        const int cnt = st->_vtbl_->get_param_cnt(st);
        out.text = "idx " + std::to_string(st->idx) + " name " + show(st->name) + " select " +
                   std::to_string(st->is_select) + " params " + std::to_string(cnt) + ":";
        if (c.kind == XP_DBIKIND_SQLITE)
            for (int i = 0; i < cnt; ++i)
                out.text += " " + show(st->_vtbl_->get_param_name(st, i));
        if (!c.by_name.empty()) {
            // The test's own text is built between the calls: a block it
            // allocated while a call is counted would pass for a leak.
            spared([&] {
                for (const auto& [name, value] : c.by_name)
                    st->_vtbl_->set_param_byname(st, name, value);
            });
            out.text += xptest::spared_query_row(db, st);
        }
    }
    spared_close(db, st, open);
    return out;
}

}  // namespace
#endif

TEST(DbiAllocation, EveryFailedAllocationOfCreateAndPrepareIsReported)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    xpdbi_modinit(XP_DBIKIND_NULLDB);
    xpdbi_modinit(XP_DBIKIND_SQLITE);
    xpdbi_set_logging(XP_DBIKIND_SQLITE, xp_false);
    DbFile file;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        xp_dbi_t* probe = xp_create_dbi(c.kind);
        ASSERT_NE(probe, nullptr) << "the driver's plug-in not found on the loader's search path";
        probe->_vtbl_->destroy(probe);
        // The run with memory to spare, twice: the first loads what SQLite
        // keeps for the process.
        run(c, file.path());
        const Outcome whole = run(c, file.path());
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
            if (got.kind == Outcome::PrepareFailed) {
                ASSERT_EQ(kNoMemoryTexts.count(got.text), 1u) << r.at << ": " << got.text;
                ASSERT_EQ(got.next_idx, want_idx) << r.at << ": the failed prepare kept its slot";
            }
        };
        xptest::each_refusal([&] { return run(c, file.path()); }, judge);
        EXPECT_GT(reported, 0) << "no failure was ever reported";
    }
    xpdbi_modfini();
#endif
}

#if defined(XP_FAILMALLOC)
namespace {

// A run of the SQLite driver's calls that can report running out of memory,
// with a client character set to convert to and from: setting the set, an
// update that returns rows, a query, its column names and converted values,
// every fetch. Each call is counted on its own; after the first that fails
// the rest is left out.
struct ExecOutcome {
    std::vector<std::string> steps;  // what each call gave, up to the failed one
    std::string failure;             // that call's error text; empty when none failed
    std::string charset;             // the set the connection held after a failed setting
    std::string again;               // the query run afresh, memory to spare
    std::string stored;              // the table afterwards
};

// "한글" in EUC-KR and in UTF-8.
const char kKoreanEucKr[] = "\xc7\xd1\xb1\xdb";
const char kKoreanUtf8[] = "\xed\x95\x9c\xea\xb8\x80";

// Every row of q, names and converted values; null only on a failure
// (the table holds no NULL).
std::string spared_rows(xp_dbistmt_t* q)
{
    std::string out;
    int rc = spared([&] { return q->_vtbl_->execute_query(q); });
    for (; rc == 1; rc = spared([&] { return q->_vtbl_->fetch(q); })) {
        const int n = q->_vtbl_->get_column_cnt(q);
        for (int i = 0; i < n; ++i)
            out += show(spared([&] { return q->_vtbl_->get_column_name(q, i); })) + "=" +
                   show(spared([&] { return q->_vtbl_->get_column(q, i); })) + " ";
        out += "; ";
    }
    return out + "end " + std::to_string(rc);
}

ExecOutcome run_exec(const std::string& dbpath)
{
    ExecOutcome out;
    xp_dbi_t* db = spared_connection(dbpath);
    if (db == nullptr) {
        out.failure = "no connection with memory to spare";
        return out;
    }
    xp_dbistmt_t* ins = nullptr;
    xp_dbistmt_t* q = nullptr;
    spared([&] {
        db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("utf-8"));
        for (const char* sql : {"DELETE FROM r", "INSERT INTO r VALUES (1, 'x')"}) {
            xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql, -1, nullptr);
            st->_vtbl_->execute_update(st);
            st->_vtbl_->destroy(st);
        }
        ins = db->_vtbl_->prepare_stmt(db, "INSERT INTO r (v) VALUES (:v) RETURNING id, v", -1, nullptr);
        q = db->_vtbl_->prepare_stmt(db, "SELECT id, v, v || '!' AS w FROM r ORDER BY id", -1, nullptr);
    });
    // Each step: its outcome, or false after noting the call's failure.
    auto step = [&](std::string got, bool ok) {
        if (!ok) {
            out.failure = show(db->last_errmsg);
            return false;
        }
        out.steps.push_back(std::move(got));
        return true;
    };
    [&] {
        xp_bool set = counted([&] {
            return db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("EUC-KR"));
        });
        if (!step("charset set", set)) {
            void* cs = nullptr;
            spared([&] { return db->_vtbl_->get_attr(db, XP_DBATTR_CHARSET, &cs); });
            out.charset = show(static_cast<const char*>(cs));
            spared([&] { return db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("EUC-KR")); });
            return;
        }
        spared([&] { ins->_vtbl_->set_param(ins, 0, kKoreanEucKr); });
        int rc = counted([&] { return ins->_vtbl_->execute_update(ins); });
        if (!step("update " + std::to_string(rc), rc != -1))
            return;
        rc = counted([&] { return q->_vtbl_->execute_query(q); });
        if (!step("query " + std::to_string(rc), rc != -1))
            return;
        for (; rc == 1;) {
            const int n = q->_vtbl_->get_column_cnt(q);
            for (int i = 0; i < n; ++i) {
                const char* name = counted([&] { return q->_vtbl_->get_column_name(q, i); });
                if (!step("name " + show(name), name != nullptr))
                    return;
                const char* value = counted([&] { return q->_vtbl_->get_column(q, i); });
                if (!step("value " + show(value), value != nullptr))
                    return;
            }
            rc = counted([&] { return q->_vtbl_->fetch(q); });
            if (!step("fetch " + std::to_string(rc), rc != -1))
                return;
        }
    }();
    out.again = spared_rows(q);
    xp_dbistmt_t* all = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT id, hex(v) AS h FROM r", -1, nullptr); });
    out.stored = spared_rows(all);
    spared_close(db, all, {ins, q});
    return out;
}

}  // namespace
#endif

TEST(DbiAllocation, SqliteCallsThatConvertReportRunningOutOfMemory)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    xpdbi_modinit(XP_DBIKIND_SQLITE);
    xpdbi_set_logging(XP_DBIKIND_SQLITE, xp_false);
    DbFile file;
    ASSERT_NO_FATAL_FAILURE(make_tables(file.path(), {"CREATE TABLE r (id INTEGER PRIMARY KEY, v TEXT)"}));
    // The run with memory to spare, twice: the first loads what SQLite and
    // the converters keep for the process.
    run_exec(file.path());
    const ExecOutcome whole = run_exec(file.path());
    ASSERT_EQ(whole.failure, "") << whole.failure;
    const std::string korean = kKoreanEucKr;
    ASSERT_EQ(whole.steps, (std::vector<std::string>{
                               "charset set", "update 1", "query 1", "name id", "value 1", "name v", "value x",
                               "name w", "value x!", "fetch 1", "name id", "value 2", "name v", "value " + korean,
                               "name w", "value " + korean + "!", "fetch 0"}));
    // Stored as UTF-8.
    std::string hex;
    for (const char* p = kKoreanUtf8; *p; ++p) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(*p));
        hex += two;
    }
    ASSERT_EQ(whole.stored, "id=1 h=78 ; id=2 h=" + hex + " ; end 0");
    const std::string before_update = "id=1 h=78 ; end 0";
    int reported = 0;
    auto judge = [&](const ExecOutcome& got, const xptest::Refusal& r) {
        ASSERT_EQ(r.live, 0) << r.at << " leaked";
        if (got.failure.empty()) {
            ASSERT_EQ(got.steps, whole.steps) << r.at;
            ASSERT_EQ(got.stored, whole.stored) << r.at;
            return;
        }
        ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.failure;
        ++reported;
        const size_t at = got.steps.size();
        ASSERT_EQ(kNoMemoryTexts.count(got.failure), 1u) << r.at << ", step " << at << ": " << got.failure;
        ASSERT_LT(at, whole.steps.size()) << r.at;
        ASSERT_TRUE(std::equal(got.steps.begin(), got.steps.end(), whole.steps.begin())) << r.at;
        if (at == 0) {
            ASSERT_EQ(got.charset, "utf-8") << r.at << ": a failed setting keeps the set it had";
        }
        // The update's row is there exactly when the update did not fail.
        ASSERT_EQ(got.stored, at <= 1 ? before_update : whole.stored) << r.at << ", step " << at;
        ASSERT_EQ(got.again, at <= 1 ? "id=1 v=x w=x! ; end 0" : whole.again)
            << r.at << ": the statement unusable after its failure";
    };
    xptest::each_refusal([&] { return run_exec(file.path()); }, judge);
    EXPECT_GT(reported, 0) << "no failure was ever reported";
    xpdbi_modfini();
#endif
}

#if defined(XP_FAILMALLOC)
namespace {

// One run of a setting that may run out of memory in the driver's copy or in
// SQLite's binding (the database is UTF-16, so SQLite converts a text it is
// handed), then the execution it is for, with other errors in between.
struct BindOutcome {
    int erridx = -1;       // bind_erridx after the setting
    std::string set_text;  // the error the setting reported, when refused
    int set_code = 0;
    int exec = 0;          // the execution
    std::string exec_text;
    int exec_code = 0;
    int next = 0;          // the one after it, memory to spare
    std::string next_text;
    std::string stored;    // the rows of r afterwards: "a-prefix:count "
};

const std::string kLongText(4000, 'L');  // past SQLite's small-block slots, also as UTF-16

BindOutcome run_bind(const std::string& dbpath, bool open)
{
    BindOutcome out;
    xp_dbi_t* db = spared_connection(dbpath);
    if (db == nullptr) {
        out.set_text = "no connection with memory to spare";
        return out;
    }
    xp_dbistmt_t* st = nullptr;
    xp_dbistmt_t* other = nullptr;
    spared([&] {
        xp_dbistmt_t* del = db->_vtbl_->prepare_stmt(db, "DELETE FROM r", -1, nullptr);
        del->_vtbl_->execute_update(del);
        del->_vtbl_->destroy(del);
        st = db->_vtbl_->prepare_stmt(
            db, "INSERT INTO r (a, b) SELECT :a, :b FROM (SELECT 1 UNION ALL SELECT 2) RETURNING a", -1, nullptr);
        other = db->_vtbl_->prepare_stmt(db, "SELECT 1", -1, nullptr);
        st->_vtbl_->set_param(st, 0, "first");
        st->_vtbl_->set_param(st, 1, "B");
        // The connection's error buffer exists before anything fails.
        st->_vtbl_->get_param(st, 99);
        if (open)
            st->_vtbl_->execute_query(st);
    });
    counted([&] { st->_vtbl_->set_param_mem(st, 0, kLongText.data(), static_cast<int>(kLongText.size())); });
    out.erridx = st->bind_erridx;
    if (out.erridx >= 0) {
        out.set_text = show(db->last_errmsg);
        out.set_code = db->last_errcode;
    }
    spared([&] {
        st->_vtbl_->get_param(st, 99);
        other->_vtbl_->fetch(other);
    });
    out.exec = counted([&] { return st->_vtbl_->execute_update(st); });
    if (out.exec < 0) {
        out.exec_text = show(db->last_errmsg);
        out.exec_code = db->last_errcode;
    }
    out.next = spared([&] { return st->_vtbl_->execute_update(st); });
    if (out.next < 0)
        out.next_text = show(db->last_errmsg);
    spared([&] {
        st->_vtbl_->set_param(st, 0, "again");
        st->_vtbl_->execute_update(st);
    });
    xp_dbistmt_t* q = spared([&] {
        return db->_vtbl_->prepare_stmt(
            db, "SELECT substr(a, 1, 5), count(*) FROM r GROUP BY 1 ORDER BY min(rowid)", -1, nullptr);
    });
    for (int rc = spared([&] { return q->_vtbl_->execute_query(q); }); rc == 1;
         rc = spared([&] { return q->_vtbl_->fetch(q); }))
        // Read in a spared call too: SQLite makes a UTF-8 copy of a UTF-16
        // value, and frees it at the next step.
        out.stored += spared([&] {
            return show(q->_vtbl_->get_column(q, 0)) + ":" + show(q->_vtbl_->get_column(q, 1)) + " ";
        });
    spared_close(db, q, {st, other});
    return out;
}

}  // namespace
#endif

// A setting that runs out of memory, in the driver's copy of the value or
// in SQLite's binding of it, is a refused setting like any other, never an
// abort: reported at once with its own text (SQLite's with SQLite's code),
// and the error of the execution it fails whatever errors came between;
// that parameter is then not set. Set while a query's rows are open, the
// value is bound at the next execution, and a binding SQLite refuses then
// fails that execution. Nothing is stored by a failed execution.
TEST(DbiAllocation, SqliteSettingThatRunsOutOfMemoryIsARefusal)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the failing allocator reaches the plug-ins only where it replaces malloc";
#else
    xptest::Watchdog dog(xptest::kLongLimit);
    xpdbi_modinit(XP_DBIKIND_SQLITE);
    xpdbi_set_logging(XP_DBIKIND_SQLITE, xp_false);
    DbFile file;
    ASSERT_NO_FATAL_FAILURE(
        make_tables(file.path(), {"PRAGMA encoding = 'UTF-16le'", "CREATE TABLE r (a TEXT, b TEXT)"}));
    const int kSqliteNoMemory = 7;
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "set while the rows are open" : "set on a reset statement");
        run_bind(file.path(), open);
        const BindOutcome whole = run_bind(file.path(), open);
        int sqlite_refused = 0;
        auto judge = [&](const BindOutcome& got, const xptest::Refusal& r) {
            ASSERT_EQ(r.live, 0) << r.at << " leaked";
            const int sent = (got.exec == 2) + (got.next == 2);
            ASSERT_EQ(got.stored, std::string(open ? "first:2 " : "") + (sent ? "LLLLL:" + std::to_string(2 * sent) + " " : "") +
                                      "again:2 ")
                << r.at;
            if (got.erridx >= 0) {
                // Refused at once: the execution reports it (or, when its
                // text could not be kept, that memory ran out).
                ASSERT_EQ(got.erridx, 0) << r.at;
                ASSERT_EQ(kNoMemoryTexts.count(got.set_text), 1u) << r.at << ": " << got.set_text;
                ASSERT_EQ(got.set_text == "out of memory", got.set_code == kSqliteNoMemory) << r.at;
                if (got.set_code == kSqliteNoMemory)
                    ++sqlite_refused;
                ASSERT_EQ(got.exec, -1) << r.at;
                if (got.exec_text != "Out of memory.") {
                    ASSERT_EQ(got.exec_text, got.set_text) << r.at;
                    ASSERT_EQ(got.exec_code, got.set_code) << r.at;
                }
                ASSERT_EQ(got.next, -1) << r.at;
                ASSERT_EQ(got.next_text, "Parameter (idx=0) not set!") << r.at;
                return;
            }
            if (got.exec == -1) {
                ASSERT_TRUE(r.injected) << r.at << ": " << got.exec_text;
                ASSERT_EQ(kNoMemoryTexts.count(got.exec_text), 1u) << r.at << ": " << got.exec_text;
                ASSERT_EQ(got.exec_text == "out of memory", got.exec_code == kSqliteNoMemory) << r.at;
                // A binding SQLite refused leaves the parameter not set;
                // a failure of the run itself leaves the value bound.
                if (got.next == -1) {
                    ASSERT_EQ(got.next_text, "Parameter (idx=0) not set!") << r.at;
                    if (got.exec_code == kSqliteNoMemory)
                        ++sqlite_refused;
                } else {
                    ASSERT_EQ(got.next, 2) << r.at;
                }
                return;
            }
            ASSERT_EQ(got.exec, 2) << r.at << ": " << got.exec_text;
            ASSERT_EQ(got.next, 2) << r.at << ": " << got.next_text;
        };
        xptest::each_refusal([&] { return run_bind(file.path(), open); }, judge);
        EXPECT_GT(sqlite_refused, 0) << "SQLite never refused a binding";
    }
    xpdbi_modfini();
#endif
}
