// Creating connections and preparing statements in the OCI driver when
// memory runs out, over the stand-in client: each allocation of the calls
// under test is failed in turn (once, and from then on), the stand-in's own
// included where the allocator reaches them, and the call must either give
// exactly what a run with memory to spare gives, down to what reaches the
// client, or fail with its own error text, leaving nothing behind: no slot
// taken in the statement bag, no client handle, no block leaked, never an
// abort.
#if defined(XP_OCI_STANDIN) && defined(XP_FAILMALLOC)
#define XP_OCI_ALLOC_RUNS 1
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbi/dbi.h"

#if defined(XP_OCI_ALLOC_RUNS)
#include "oci_standin.h"
#include "support/dbi_spared.h"
#include "support/dbi_values.h"
#include "support/refusal_sweep.h"
#include "sweep/failmalloc.h"

namespace {

namespace sd = ocistandin;
using xpfail::counted;
using xpfail::spared;
using xptest::int_value;
using xptest::show;

// Whether every failure in the record of counted calls ("... failed: <text>"
// after a blank) is one of running out of memory: the driver's own text,
// the client's record, the bare error of a client call that takes no error
// handle, or the kit's text when even the error text could not be had.
bool only_memory_failures(const std::string& record)
{
    for (size_t at = record.find(" failed: "); at != std::string::npos; at = record.find(" failed: ", at + 1)) {
        const std::string text = record.substr(at + 9);
        bool known = false;
        for (const char* t : {"Out of memory.", "<4030> ORA-04030: out of process memory", "OCI_ERROR",
                              "Out of memory for the error text."})
            known = known || text.rfind(t, 0) == 0;
        if (!known)
            return false;
    }
    return true;
}

// The same as alloc_test.cpp's: a call that fails nothing but whose blocks
// count as live.
struct Case {
    const char* what;
    std::string sql;
    const char* name;  // null: the driver's default name
    bool named_bind;
    int before;  // statements prepared first; 10 fill the bag's first slots
    // Values set by name (by position, in this order, without named
    // binding); then the statement runs and a query's row is read.
    std::vector<std::pair<const char*, const char*>> values;
};

// A text longer than the error text can hold, with newlines the preparation
// check turns into blanks when it appends the text to a client error.
std::string long_sql()
{
    std::string sql = "SELECT :a\nFROM t\nWHERE ";
    for (int i = 0; i < 60; ++i)
        sql += "c" + std::to_string(i) + " = 'v' AND\n";
    return sql + "1 = 1";
}

// Twelve markers: more bind names than the first room for table entries.
const char kTwelve[] = "SELECT :p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8, :p9, :p10, :p11, :P1 FROM t";

const std::vector<Case> kCases = {
    {"default name, named table", "SELECT :a, :b, :A FROM t WHERE x = ':q' -- :c", nullptr, true, 0,
     {{"A", "x"}, {"b", "y"}}},
    {"type markers, given name", "UPDATE t SET n = :N$cnt, s = :S$who WHERE k = :k", "upd", true, 0,
     {{"cnt", "12x"}, {"who", "me"}, {"k", "key"}}},
    {"twelve names, growing bag", kTwelve, "twelve", true, 10,
     {{"p1", "one"}, {"p2", "2"}, {"p3", "3"}, {"p4", "4"}, {"p5", "5"}, {"p6", "6"}, {"p7", "7"},
      {"p8", "8"}, {"p9", "9"}, {"p10", "10"}, {"p11", "eleven"}}},
    {"without named binding", "SELECT :a, :b FROM t", nullptr, false, 0, {{"a", "first"}, {"b", "second"}}},
    {"no parameters", "SELECT 1 FROM dual", "", true, 0, {}},
    {"text beyond the error text", long_sql(), nullptr, true, 0, {{"a", "long"}}},
};

sd::Answer answer_for(const Case& c)
{
    sd::Answer a;
    if (c.sql.rfind("SELECT", 0) == 0) {
        a.columns = {{"V", sd::kVarchar, 12}, {"N", sd::kNumber, 22}};
        a.rows = {{sd::text("row value"), sd::text("42")}};
    } else {
        a.row_count = 3;
    }
    return a;
}

struct Outcome {
    enum { Whole, CreateFailed, PrepareFailed } kind;
    std::string text;  // what the statement gave, or the failure's text
    std::string sent;  // what reached the client: texts prepared, executions
    int errcode = 0;
    uint32_t faults = 0;
    bool cut = false;  // the error text filled the whole buffer
    int next_idx = -1; // after a failed prepare: the slot the next statement takes
};

std::string sent_to_client()
{
    std::string out;
    for (const std::string& p : sd::prepared())
        out += "prepare [" + p + "]\n";
    for (const sd::Execution& e : sd::executions()) {
        out += "execute [" + e.sql + "] iters " + std::to_string(e.iters) + " commit " +
               std::to_string(e.commit) + ":";
        for (const sd::Bound& b : e.values)
            out += " " + std::to_string(b.pos) + "/" + std::to_string(b.type) + "=" +
                   (b.null ? "NULL" : b.type == 3 ? std::to_string(b.integer) : b.text);
        out += "\n";
    }
    return out;
}

// One run of a case: the connection is created and the statement prepared
// with counting on, everything else spared. The stand-in is scripted and
// emptied inside the run, so that its records count among the run's blocks.
Outcome run(const Case& c)
{
    Outcome out{Outcome::Whole, "", ""};
    spared([&] {
        sd::reset();
        sd::answer(c.sql, answer_for(c));
    });
    xp_dbi_t* db = counted([&] { return xp_create_dbi(XP_DBIKIND_OCI); });
    if (db == nullptr) {
        spared([] { sd::reset(); });
        return {Outcome::CreateFailed, "", ""};
    }
    EXPECT_TRUE(spared([&] { return db->_vtbl_->connect(db, "db", "scott", "tiger"); })) << show(db->last_errmsg);
    spared([&] { return db->_vtbl_->set_attr(db, XP_DBATTR_NAMED_BIND, int_value(c.named_bind)); });
    std::vector<xp_dbistmt_t*> open;
    for (int i = 0; i < c.before; ++i)
        open.push_back(spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 1 FROM dual", -1, nullptr); }));
    const uint32_t faults0 = db->nr_faults;
    xp_dbistmt_t* st = counted([&] { return db->_vtbl_->prepare_stmt(db, c.sql.c_str(), -1, c.name); });
    if (st == nullptr) {
        out.kind = Outcome::PrepareFailed;
        out.text = show(db->last_errmsg);
        out.errcode = db->last_errcode;
        out.faults = db->nr_faults - faults0;
        out.cut = db->last_errmsg_for_log && std::string(db->last_errmsg_for_log).size() == 512;
        st = spared([&] { return db->_vtbl_->prepare_stmt(db, "SELECT 2 FROM dual", -1, nullptr); });
        out.next_idx = st ? st->idx : -1;
    } else {
        const int cnt = st->_vtbl_->get_param_cnt(st);
        out.text = "idx " + std::to_string(st->idx) + " name " + show(st->name) + " select " +
                   std::to_string(st->is_select) + " params " + std::to_string(cnt) + ":";
        for (int i = 0; i < cnt; ++i)
            out.text += " " + show(st->_vtbl_->get_param_name(st, i));
        // The test's own text is built between the calls: a block it
        // allocated while a call is counted would pass for a leak.
        spared([&] {
            int i = 0;
            for (const auto& [name, value] : c.values) {
                if (c.named_bind)
                    st->_vtbl_->set_param_byname(st, name, value);
                else
                    st->_vtbl_->set_param(st, i++, value);
            }
        });
        if (st->is_select) {
            out.text += xptest::spared_query_row(db, st);
        } else {
            const int rows = spared([&] { return st->_vtbl_->execute_update(st); });
            out.text += rows < 0 ? " update failed: " + show(db->last_errmsg) : " rows " + std::to_string(rows);
        }
    }
    xptest::spared_destroy(st, open);
    spared([&] { db->_vtbl_->destroy(db); });
    out.sent = sent_to_client();
    spared([] { sd::reset(); });
    return out;
}

// A connection logged in to the stand-in, which is emptied and scripted to
// answer sql, all with memory to spare. before_connect sets what the driver
// takes at the login.
xp_dbi_t* spared_connection(const char* sql, const sd::Answer& answer,
                            void (*before_connect)(xp_dbi_t* db) = nullptr)
{
    return spared([&] {
        sd::reset();
        sd::answer(sql, answer);
        xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_OCI);
        if (before_connect)
            before_connect(db);
        db->_vtbl_->connect(db, "db", "scott", "tiger");
        return db;
    });
}

// Destroys st and its connection and empties the stand-in, with memory to
// spare: the blocks a run leaves are the ones these do not give back.
void spared_close(xp_dbi_t* db, xp_dbistmt_t* st)
{
    xptest::spared_destroy(st, {});
    spared([&] {
        db->_vtbl_->destroy(db);
        sd::reset();
    });
}

// The texts a failed prepare may carry, with the error code and the faults
// each leaves: the driver's own (no fault), the kit's when even the error
// buffer could not be had (after the driver's text or the client's), and
// the client's own error, read from the error handle (the text followed by
// the SQL with newlines as blanks, cut where the buffer ends) or, where the
// failed call has no error handle (allocating the statement handle), the
// bare error.
::testing::AssertionResult failed_as_it_may(const Case& c, const Outcome& got)
{
    if (got.text == "Out of memory." && got.errcode == 0 && got.faults == 0)
        return ::testing::AssertionSuccess();
    if (got.text == "Out of memory for the error text." && (got.errcode == 0 || got.errcode == 4030) &&
        got.faults <= 1)
        return ::testing::AssertionSuccess();
    if (got.text == "OCI_ERROR" && got.errcode == 0 && got.faults == 1)
        return ::testing::AssertionSuccess();
    std::string sql = c.sql;
    for (char& ch : sql)
        if (ch == '\n')
            ch = ' ';
    const std::string record = "<4030> ORA-04030: out of process memory - ";
    const std::string client = record + sql;
    if (got.errcode == 4030 && got.faults == 1 &&
        (got.text == client || (got.cut && got.text.size() > record.size() && client.rfind(got.text, 0) == 0)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text \"" << got.text << "\" code " << got.errcode << " faults "
                                         << got.faults;
}

}  // namespace
#endif

TEST(OciAllocation, EveryFailedAllocationOfCreateAndPrepareIsReported)
{
#if !defined(XP_OCI_ALLOC_RUNS)
    GTEST_SKIP() << "needs the stand-in client and the failing allocator";
#else
    xpdbi_modinit(XP_DBIKIND_OCI);
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    xp_dbi_t* probe = xp_create_dbi(XP_DBIKIND_OCI);
    ASSERT_NE(probe, nullptr) << "the driver's plug-in not found on the loader's search path";
    probe->_vtbl_->destroy(probe);
    const int handles0 = sd::live_handles(), descriptors0 = sd::live_descriptors();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The run with memory to spare, twice: the first meets what the
        // process allocates once for good.
        run(c);
        const Outcome whole = run(c);
        ASSERT_EQ(whole.kind, Outcome::Whole) << whole.text;
        ASSERT_EQ(whole.text.find("failed"), std::string::npos) << whole.text;
        ASSERT_NE(whole.sent.find("execute"), std::string::npos) << whole.sent;
        int reported = 0;
        auto judge = [&](const Outcome& got, const xptest::Refusal& r) {
            ASSERT_EQ(r.live, 0) << r.at << " leaked (" << got.text << ")";
            ASSERT_EQ(sd::live_handles(), handles0) << r.at << ": a client handle was left";
            ASSERT_EQ(sd::live_descriptors(), descriptors0) << r.at << ": a client descriptor was left";
            if (got.kind == Outcome::Whole) {
                ASSERT_EQ(got.text, whole.text) << r.at;
                ASSERT_EQ(got.sent, whole.sent) << r.at;
                return;
            }
            ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.text;
            ++reported;
            if (got.kind == Outcome::PrepareFailed) {
                ASSERT_TRUE(failed_as_it_may(c, got)) << r.at;
                ASSERT_EQ(got.next_idx, c.before) << r.at << ": the failed prepare kept its slot";
                // The client saw the statements before, the failed one
                // only as given (if it came that far), the next one.
                const std::string filler = "prepare [SELECT 1 FROM dual]\n";
                std::string before;
                for (int i = 0; i < c.before; ++i)
                    before += filler;
                const std::string next = "prepare [SELECT 2 FROM dual]\n";
                const std::string tried = before + "prepare [" + c.sql + "]\n" + next;
                ASSERT_TRUE(got.sent == before + next || got.sent == tried) << r.at << ": " << got.sent;
            }
        };
        xptest::each_refusal([&] { return run(c); }, judge);
        EXPECT_GT(reported, 0) << "no failure was ever reported";
    }
#endif
}

// Reading column names when memory runs out: each allocation of the calls
// is refused in turn. A name either comes whole or the call gives null with
// its own error text, and the next call gives the name.
TEST(OciAllocation, EveryFailedAllocationOfAColumnNameIsReported)
{
#if !defined(XP_OCI_ALLOC_RUNS)
    GTEST_SKIP() << "needs the stand-in client and the failing allocator";
#else
    xpdbi_modinit(XP_DBIKIND_OCI);
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    const char* sql = "SELECT v, n FROM t";
    sd::Answer a;
    a.columns = {{"VALUE_NAME", sd::kVarchar, 12}, {"N", sd::kNumber, 22}};
    a.rows = {{sd::text("row value"), sd::text("42")}};
    struct Got {
        std::string names;  // what the counted calls gave, null as "(null)"
        std::string texts;  // the error texts after a null
        std::string again;  // what the calls give once memory is back
    };
    auto run = [&] {
        Got got;
        xp_dbi_t* db = spared_connection(sql, a);
        xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, sql, -1, nullptr); });
        EXPECT_EQ(spared([&] { return st->_vtbl_->execute_query(st); }), 1) << show(db->last_errmsg);
        for (int i = 0; i < 2; ++i) {
            const char* name = counted([&] { return st->_vtbl_->get_column_name(st, i); });
            got.names += " " + show(name);
            if (name == nullptr)
                got.texts += " " + show(db->last_errmsg);
        }
        for (int i = 0; i < 2; ++i)
            got.again += " " + show(spared([&] { return st->_vtbl_->get_column_name(st, i); }));
        spared_close(db, st);
        return got;
    };
    run();
    const Got whole = run();
    ASSERT_EQ(whole.names, " VALUE_NAME N");
    int reported = 0;
    xptest::each_refusal(run, [&](const Got& got, const xptest::Refusal& r) {
        ASSERT_EQ(r.live, 0) << r.at << " leaked";
        ASSERT_EQ(got.again, whole.names) << r.at;
        if (got.names == whole.names)
            return;
        ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed:" << got.texts;
        ++reported;
        // The driver's own text, or the client's error record, or the kit's
        // when even the error text could not be had.
        for (const char* text : {" Out of memory.", " <4030> ORA-04030: out of process memory",
                                 " Out of memory for the error text."})
            if (got.texts.rfind(text, 0) == 0)
                return;
        FAIL() << r.at << ": names" << got.names << ", texts" << got.texts;
    });
    EXPECT_GT(reported, 0) << "no failure was ever reported";
#endif
}

// Running a query when memory runs out: its first execution defines the
// columns, a later one of another shape defines them again, and reading a
// large object grows the connection's buffer. Each allocation of these calls
// is refused in turn; each call either does what it does with memory to
// spare or fails with its own error text, and then the statement runs again.
TEST(OciAllocation, EveryFailedAllocationOfAQueryIsReported)
{
#if !defined(XP_OCI_ALLOC_RUNS)
    GTEST_SKIP() << "needs the stand-in client and the failing allocator";
#else
    xpdbi_modinit(XP_DBIKIND_OCI);
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    const char* sql = "SELECT * FROM t";
    sd::When w{2021, 3, 4, 5, 6, 7};
    sd::Answer first;
    first.columns = {{"V", sd::kVarchar, 12}, {"D", sd::kDate, 7}};
    first.rows = {{sd::text("row value"), sd::date(w)}};
    sd::Answer second;
    second.columns = {{"V", sd::kVarchar, 12}, {"D", sd::kDate, 7}, {"C", sd::kClob, 4000}};
    second.rows = {{sd::text("row value"), sd::date(w), sd::lob(std::string(300, 'c'))}};
    // The row as text, or the failure's text.
    auto query = [](xp_dbi_t* db, xp_dbistmt_t* st, bool count) {
        auto call = [&](auto f) { return count ? counted(f) : spared(f); };
        if (call([&] { return st->_vtbl_->execute_query(st); }) != 1)
            return " failed: " + show(db->last_errmsg);
        std::string row;
        const int n = call([&] { return st->_vtbl_->get_column_cnt(st); });
        for (int i = 0; i < n; ++i) {
            const char* v = call([&] { return st->_vtbl_->get_column(st, i); });
            row += " " + show(v);
            if (v == nullptr)
                row += " failed: " + show(db->last_errmsg);
        }
        return row;
    };
    struct Got {
        std::string counted;  // the two executions with allocations counted
        std::string again;    // both shapes again once memory is back
    };
    auto run = [&] {
        Got got;
        xp_dbi_t* db = spared_connection(sql, first, [](xp_dbi_t* d) {
            d->_vtbl_->set_attr(d, XP_DBATTR_PIECEWISE_SIZE, int_value(100));
        });
        xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, sql, -1, nullptr); });
        got.counted = query(db, st, true);
        spared([&] { sd::answer(sql, second); });
        got.counted += " |" + query(db, st, true);
        spared([&] { sd::answer(sql, first); });
        got.again = query(db, st, false);
        spared([&] { sd::answer(sql, second); });
        got.again += " |" + query(db, st, false);
        spared_close(db, st);
        return got;
    };
    run();
    const Got whole = run();
    ASSERT_EQ(whole.counted.find("failed"), std::string::npos) << whole.counted;
    ASSERT_EQ(whole.again, whole.counted);
    int reported = 0;
    xptest::each_refusal(run, [&](const Got& got, const xptest::Refusal& r) {
        ASSERT_EQ(r.live, 0) << r.at << " leaked";
        ASSERT_EQ(got.again, whole.counted) << r.at;
        if (got.counted == whole.counted)
            return;
        ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed:" << got.counted;
        ++reported;
        ASSERT_TRUE(only_memory_failures(got.counted)) << r.at << ": " << got.counted;
    });
    EXPECT_GT(reported, 0) << "no failure was ever reported";
#endif
}

// Running a call with values when memory runs out: each value goes to the
// client through an area of the driver's own, made or grown at the
// execution. Each allocation of two executions (the second with longer
// values) is refused in turn: an execution either does what it does with
// memory to spare or fails with its own error text without reaching the
// client, and the one after it sends the values held.
TEST(OciAllocation, EveryFailedAllocationOfAnExecutionWithValuesIsReported)
{
#if !defined(XP_OCI_ALLOC_RUNS)
    GTEST_SKIP() << "needs the stand-in client and the failing allocator";
#else
    xpdbi_modinit(XP_DBIKIND_OCI);
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    const char* sql = "CALL p(:t, :o, :n)";
    sd::Answer a;
    a.on_execute = [](std::vector<sd::Bound>& v) {
        v[1].set_text("back:" + v[1].text);
        v[2].set_int(v[2].integer + 1);
    };
    // What the client received, and what came back, or the failure's text.
    // The test's own texts are built between the library's calls.
    auto exec = [](xp_dbi_t* db, xp_dbistmt_t* st, bool count) {
        auto call = [&](auto f) { return count ? counted(f) : spared(f); };
        const size_t runs = sd::executions().size();
        if (call([&] { return st->_vtbl_->execute_update(st); }) != 0) {
            std::string out = " failed: " + show(db->last_errmsg);
            if (sd::executions().size() != runs)
                out += " and ran";
            return out + " " + show(spared([&] { return st->_vtbl_->get_param(st, 1); }));
        }
        const sd::Execution ex = sd::executions().back();
        std::string out;
        for (const sd::Bound& b : ex.values)
            out += " " + (b.null ? std::string("NULL") : b.type == 3 ? std::to_string(b.integer) : b.text);
        out += " -> " + show(spared([&] { return st->_vtbl_->get_param(st, 1); }));
        return out + " " + show(spared([&] { return st->_vtbl_->get_param(st, 2); }));
    };
    struct Got {
        std::string counted;  // the two executions with allocations counted
        std::string again;    // the next execution, memory back
    };
    auto run = [&] {
        Got got;
        xp_dbi_t* db = spared_connection(sql, a);
        xp_dbistmt_t* st = spared([&] {
            xp_dbistmt_t* s = db->_vtbl_->prepare_stmt(db, sql, -1, nullptr);
            s->_vtbl_->set_param(s, 0, "in");
            s->_vtbl_->set_param(s, 1, "io");
            s->_vtbl_->register_out_param(s, 1, 30);
            s->_vtbl_->set_param_int(s, 2, 1);
            s->_vtbl_->register_out_param(s, 2, -1);
            return s;
        });
        got.counted = exec(db, st, true);
        const std::string longer_in(4100, 'i'), longer_io(40, 'o');
        spared([&] {
            st->_vtbl_->set_param(st, 0, longer_in.c_str());
            st->_vtbl_->set_param(st, 1, longer_io.c_str());
        });
        got.counted += " |" + exec(db, st, true);
        got.again = exec(db, st, false);
        spared_close(db, st);
        return got;
    };
    run();
    const Got whole = run();
    const std::string in(4100, 'i'), io(40, 'o');
    ASSERT_EQ(whole.counted, " in io 1 -> back:io 2 | " + in + " " + io + " 2 -> back:" + io.substr(0, 25) + " 3")
        << "the value that comes back is cut to the size registered";
    int reported = 0;
    xptest::each_refusal(run, [&](const Got& got, const xptest::Refusal& r) {
        ASSERT_EQ(r.live, 0) << r.at << " leaked";
        if (got.counted == whole.counted) {
            ASSERT_EQ(got.again, whole.again) << r.at;
            return;
        }
        ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed:" << got.counted;
        ++reported;
        ASSERT_TRUE(only_memory_failures(got.counted)) << r.at << ": " << got.counted;
        ASSERT_EQ(got.counted.find(" and ran"), std::string::npos) << r.at << ": " << got.counted;
        // After a failure the next execution sends the values held: the
        // ones set, or those the last successful execution returned.
        const bool first_failed = got.counted.rfind(" failed: ", 0) == 0;
        const bool second_failed = got.counted.find("| failed: ") != std::string::npos;
        if (!first_failed && !second_failed)
            return;
        // The value set last, or what the second execution returned; the
        // integer the first returned, or the one set.
        const std::string o = second_failed ? io : "back:" + io.substr(0, 25);
        const std::string n = first_failed && second_failed ? "1" : "2";
        ASSERT_EQ(got.again.substr(0, 1 + in.size() + 1 + o.size() + 1 + n.size()), " " + in + " " + o + " " + n)
            << r.at << ": " << got.counted;
    });
    EXPECT_GT(reported, 0) << "no failure was ever reported";
#endif
}

// Logging in with a connect string the driver rewrites, and reading values
// back as text, when memory runs out: each allocation of these calls is
// refused in turn. A call either does what it does with memory to spare or
// fails with its own error text, leaving nothing of the client behind, and
// the same calls succeed once memory is back.
TEST(OciAllocation, EveryFailedAllocationOfConnectAndParameterTextsIsReported)
{
#if !defined(XP_OCI_ALLOC_RUNS)
    GTEST_SKIP() << "needs the stand-in client and the failing allocator";
#else
    xpdbi_modinit(XP_DBIKIND_OCI);
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    const char* connstr = "!TCP:db.example:1521:ORCL";
    const char* sql = "SELECT :n, :c FROM dual";
    const int handles0 = sd::live_handles();
    struct Got {
        std::string counted;  // what the counted calls gave
        std::string again;    // the same calls once memory is back
        int handles = 0;      // client handles left after a failed login
    };
    auto texts = [](xp_dbi_t* db, xp_dbistmt_t* st, bool count) {
        auto call = [&](auto f) { return count ? counted(f) : spared(f); };
        std::string out;
        for (int i = 0; i < 2; ++i) {
            const char* v = call([&] { return st->_vtbl_->get_param(st, i); });
            out += " " + show(v) + (v ? "" : " failed: " + show(db->last_errmsg));
        }
        return out;
    };
    auto run = [&] {
        Got got;
        xp_dbi_t* db = spared([&] {
            sd::reset();
            sd::answer(sql, {});
            return xp_create_dbi(XP_DBIKIND_OCI);
        });
        if (counted([&] { return db->_vtbl_->connect(db, connstr, "scott", "tiger"); })) {
            got.counted = "connected";
        } else {
            got.counted = "failed: " + show(db->last_errmsg);
            got.handles = sd::live_handles() - handles0;
            spared([&] { return db->_vtbl_->connect(db, connstr, "scott", "tiger"); });
        }
        // The test's own text, built between the library's calls.
        got.again = sd::attached_to();
        xp_dbistmt_t* st = spared([&] { return db->_vtbl_->prepare_stmt(db, sql, -1, nullptr); });
        spared([&] {
            st->_vtbl_->set_param_int(st, 0, 12345);
            st->_vtbl_->set_param_char(st, 1, 'x');
        });
        got.counted += texts(db, st, true);
        got.again += texts(db, st, false);
        spared_close(db, st);
        return got;
    };
    run();
    const Got whole = run();
    ASSERT_EQ(whole.counted, "connected 12345 x");
    ASSERT_NE(whole.again.find("(PORT=1521)"), std::string::npos) << whole.again;
    int reported = 0;
    xptest::each_refusal(run, [&](const Got& got, const xptest::Refusal& r) {
        ASSERT_EQ(r.live, 0) << r.at << " leaked";
        ASSERT_EQ(got.handles, 0) << r.at << ": a failed login left client handles";
        ASSERT_EQ(got.again, whole.again) << r.at;
        if (got.counted == whole.counted)
            return;
        ASSERT_TRUE(r.injected) << r.at << ": failed with nothing failed: " << got.counted;
        ++reported;
        ASSERT_TRUE(only_memory_failures(" " + got.counted)) << r.at << ": " << got.counted;
    });
    EXPECT_GT(reported, 0) << "no failure was ever reported";
#endif
}
