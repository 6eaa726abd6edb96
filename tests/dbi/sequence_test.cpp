// Random sequences of the calls an application makes on one statement, run
// against every driver and checked call by call against a small model of
// the statement contract: what each call returns (results, get_param texts,
// bind_erridx, the failed call's own error text) and what the database
// received at each execution. A failing sequence is shrunk to the shortest
// one that still fails and printed, with its seed, as calls to paste.
//
// The statement is a procedure call that records what it received into a
// table a failure does not roll back, before it fails early, returns its OUT
// values (or NULL for both) and rows, or fails after its rows (the mode
// parameter: hundreds say whether the OUT values are NULL, tens where it
// fails, units how many rows it selects). Drivers without procedures or OUT
// parameters run the nearest statement their database has, and never get a
// mode with hundreds.
//
// XP_SEQUENCE_RUNS=n runs n sequences per driver (CI runs a few);
// XP_SEQUENCE_SEED=s replays the one sequence of seed s; XP_SEQUENCE_ALL=1
// reports every failing sequence instead of the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dbi/dbi.h"
#include "support/dbi_values.h"
#include "support/mariadb.h"
#include "support/odbc_sources.h"
#include "support/scratch_db.h"
#include "support/shrink.h"
#include "support/watchdog.h"

#ifdef XP_OCI_STANDIN
#include "oci_standin.h"
#endif

namespace {

using Text = std::optional<std::string>;

// The statement's parameters, in their order.
constexpr int kTag = 0, kA = 1, kB = 2, kC = 3, kMode = 4, kParams = 5;
const char* const kNames[kParams] = {"tag", "a", "b", "c", "mode"};

// ---- What differs by driver, in one place ---------------------------------------

// The statement a driver runs and what the model may expect of it. Every
// difference the README documents between drivers is a field here; the
// model reads no driver kind.
struct Flavour {
    // Register b and c as OUT parameters (a procedure with OUT values, which
    // may return them NULL; some sequences leave one or both inputs);
    // otherwise register_out_param is refused with out_refused.
    bool outs;
    const char* out_refused;
    // The statement, with the parameters tag, a, b, c, mode in that order.
    const char* sql;
    // The statement can fail after its rows (tens 2).
    bool late = true;
    // The database's own texts of a failure before and after the rows.
    const char* early_text = "p5 early";
    const char* late_text = "p5 late";
    // Without a procedure to record them, what an execution received comes
    // back as the columns 2 (a) and 3 (c) of each of its rows; an execution
    // without rows shows nothing of it.
    bool received_in_rows = false;
    // Sequences call register_out_param.
    bool registers = true;
};

// p5 records (tag, a, c) first; tens 1 ((mode DIV 10) % 10) fail there ('p5
// early'); otherwise it sets b = tag and c = 'r<tag>:<CHAR_LENGTH(c) or N>',
// then with hundreds 1 (mode DIV 100) b and c to NULL, selects mode % 10 rows
// (tag, n) and with tens 2 fails after them. Units 0
// select nothing at all, units 9 a result with no rows: a client tells the
// two apart, and a connection left one answer behind shows only when an
// execution brings no result.
const Flavour kProcedure{true, nullptr, "CALL p5(:tag, :a, :b, :c, :mode)"};
// Text mode sends no OUT parameter: b and c are plain inputs of p5in, which
// records and fails as p5 does.
const Flavour kTextProcedure{false, "Out parameter not supported.", "CALL p5in(:tag, :a, :b, :c, :mode)"};
// The stand-in client plays p5 (see script_oci): a query when rows are
// asked for, OUT values written by the client. It can fail an execution but
// not a fetch, so it never fails after its rows.
const Flavour kStandinProcedure{true, nullptr, "CALL p5(:tag, :a, :b, :c, :mode)", false};
// SQLite has no procedure: a query gives back what it received in every row
// and fails as p5 does, on the row where abs() of the smallest integer
// overflows: the first for modes 10-19, the one after the mode % 10 rows for
// 20-29. Its register_out_param does nothing.
const Flavour kSqliteQuery{false, nullptr,
                           "SELECT p.t AS t, CASE WHEN nums.n > p.r OR p.m / 10 = 1 THEN abs(-9223372036854775808) ELSE nums.n END "
                           "AS n, p.ra AS ra, p.rc AS rc FROM (SELECT q.*, CASE WHEN q.m % 10 = 9 THEN 0 ELSE q.m % 10 END AS r "
                           "FROM (SELECT :tag AS t, :a AS ra, :b AS rb, :c AS rc, :mode AS m) AS q) AS p, nums "
                           "WHERE nums.n <= p.r + (p.m / 10 IN (1, 2))",
                           true, "integer overflow", "integer overflow", true};
// The ODBC driver applies a registration on a data source without
// procedures, and what a query's OUT place gives is no one's contract: the
// sequences there register nothing.
Flavour without_registers(Flavour f)
{
    f.registers = false;
    return f;
}
const Flavour kOdbcSqliteQuery = without_registers(kSqliteQuery);

// Where a driver's documented behaviour differs, and how. The model reads
// these and nothing else of the driver.
struct Differences {
    // execute_update leaves the statement's open rows open (ODBC, OCI): an
    // execution then meets them, fails with this text (inside the driver's)
    // and runs nothing; the rows stay readable. Null: the rows are read off
    // first, as by any other execution.
    const char* update_over_open_rows = nullptr;
    // A refused setting leaves its parameter not set (SQLite, as the README
    // says); elsewhere the value held before it stays.
    bool refusal_unsets = false;
    // The data source reads every row at the execution (SQLite's ODBC
    // driver): a failure after the rows fails execute_query itself.
    bool late_at_execution = false;
    // The next execution drops the open rows unread (SQLite resets its
    // query), so a failure after them never shows; elsewhere it reads them
    // off and meets it.
    bool drops_open_rows = false;
    // get_param of an input gives the value set, or null when none is;
    // false where a driver gives something else (only a bad index is then
    // judged).
    bool shows_inputs = true;
    // The driver checks nothing and runs nothing (the null driver): every
    // setter and registration is taken without a word, every execution
    // gives 0 with no rows and reaches no database, fetch gives 0,
    // close_cursor succeeds, get_param gives null.
    bool runs_nothing = false;
};

const Differences kAsAgreed{};
const Differences kOdbc{"Invalid cursor state"};
const Differences kSqlite{nullptr, true, false, true};
const Differences kNothing{nullptr, false, false, false, true, true};
const Differences kOdbcSqlite{"Invalid cursor state", false, true};

struct DriverRow {
    const char* name;
    xp_dbikind_t kind;
    const Flavour* flavour;
    const Differences* differs;
    // A fresh connected connection, or null with the reason (the row is
    // then skipped).
    xp_dbi_t* (*open)(std::string* why);
    // Makes the recording table and the procedures on a fresh connection.
    bool (*setup)(xp_dbi_t* db, std::string* why);
    bool prefetch = false;
    // Where the database is played in this process: scripts the answer to
    // the execution of tag in mode, and gives what each execution received.
    void (*script)(int tag, int mode, bool query) = nullptr;
    std::vector<std::pair<Text, Text>> (*records)(int tag) = nullptr;
    void (*forget_records)() = nullptr;
    // The statement's connection can be killed from the observer's (a
    // MariaDB server's KILL).
    bool killable = false;
};

// ---- Set-up of the databases ---------------------------------------------------

using xptest::run_sql;

// Runs each text in turn; stops at the first that fails, with its reason.
template <size_t N>
[[maybe_unused]] bool run_each(xp_dbi_t* db, const char* const (&sqls)[N], std::string* why)
{
    for (const char* sql : sqls)
        if (!run_sql(db, sql, why))
            return false;
    return true;
}

// A fresh connection of the driver kind, logged in at where, or null with
// the reason (the plug-in not loadable, the login refused).
// before_connect sets what the driver fixes at the login.
[[maybe_unused]] xp_dbi_t* connect_new(xp_dbikind_t kind, const char* plugin, const char* where, const char* user,
                                       const char* password, std::string* why,
                                       void (*before_connect)(xp_dbi_t* db) = nullptr)
{
    xpdbi_modinit(kind);
    xp_dbi_t* db = xp_create_dbi(kind);
    if (!db) {
        *why = std::string(plugin) + " not loadable";
        return nullptr;
    }
    if (before_connect)
        before_connect(db);
    if (db->_vtbl_->connect(db, where, user, password) != xp_true) {
        *why = "connect: " + xptest::show(db->last_errmsg);
        db->_vtbl_->destroy(db);
        return nullptr;
    }
    return db;
}

// Aria keeps a row its statement wrote even when the procedure fails after
// it: the record of what an execution received survives its failure.
const char* const kMariaSetup[] = {
    "DROP TABLE IF EXISTS rec",
    "CREATE TABLE rec (tag INT, a VARCHAR(300), c VARCHAR(300)) ENGINE=Aria TRANSACTIONAL=0",
    "DROP PROCEDURE IF EXISTS p5",
    "CREATE PROCEDURE p5(IN tag INT, IN a VARCHAR(300), OUT b INT, INOUT c VARCHAR(300), IN mode INT) BEGIN "
    "INSERT INTO rec (tag, a, c) VALUES (tag, a, c); "
    "IF (mode DIV 10) % 10 = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p5 early'; END IF; "
    "SET b = tag; SET c = CONCAT('r', tag, ':', IFNULL(CHAR_LENGTH(c), 'N')); "
    "IF mode DIV 100 = 1 THEN SET b = NULL; SET c = NULL; END IF; "
    "IF mode % 10 > 0 THEN SELECT tag AS t, seq AS n FROM seq_1_to_9 WHERE seq <= mode % 10 AND mode % 10 <> 9 "
    "ORDER BY seq; END IF; "
    "IF (mode DIV 10) % 10 = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p5 late'; END IF; END",
    "DROP PROCEDURE IF EXISTS p5in",
    "CREATE PROCEDURE p5in(IN tag INT, IN a VARCHAR(300), IN b INT, IN c VARCHAR(300), IN mode INT) BEGIN "
    "INSERT INTO rec (tag, a, c) VALUES (tag, a, c); "
    "IF (mode DIV 10) % 10 = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p5 early'; END IF; "
    "IF mode % 10 > 0 THEN SELECT tag AS t, seq AS n FROM seq_1_to_9 WHERE seq <= mode % 10 AND mode % 10 <> 9 "
    "ORDER BY seq; END IF; "
    "IF (mode DIV 10) % 10 = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'p5 late'; END IF; END",
};

[[maybe_unused]] bool setup_maria(xp_dbi_t* db, std::string* why) { return run_each(db, kMariaSetup, why); }

// This process's own database on the run's server, made at first use and
// dropped at exit; empty when it cannot be made.
std::string own_mysql_database(const xptest::MariaDb& s, std::string* why)
{
    static struct Own {
        xptest::MariaDb server;
        std::string name;
        bool made = false;
        bool admin(bool create, std::string* why)
        {
            xpdbi_modinit(XP_DBIKIND_MYSQL);
            xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
            bool ok = db && db->_vtbl_->connect(db, xptest::mariadb_unix(server, "mysql").c_str(),
                                                server.user.c_str(), server.password.c_str()) == xp_true;
            if (!ok && why)
                *why = "admin connect: " + (db ? xptest::show(db->last_errmsg) : std::string("no driver"));
            ok = ok && run_sql(db, "DROP DATABASE IF EXISTS " + name, why);
            ok = ok && (!create || run_sql(db, "CREATE DATABASE " + name, why));
            if (db)
                db->_vtbl_->destroy(db);
            return ok;
        }
        ~Own()
        {
            if (made)
                admin(false, nullptr);
        }
    } own;
    if (!own.made) {
        own.server = s;
        own.name = "xpseq_" + std::to_string(getpid());
        own.made = own.admin(true, why);
    }
    return own.made ? own.name : std::string();
}

[[maybe_unused]] xp_dbi_t* open_mysql(bool text, std::string* why)
{
    xptest::MariaDb s;
    if (!xptest::mariadb_server(&s)) {
        *why = "the run's MariaDB server is not running";
        return nullptr;
    }
    std::string name = own_mysql_database(s, why);
    if (name.empty())
        return nullptr;
    auto text_mode = [](xp_dbi_t* db) {
        db->_vtbl_->set_attr(db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, xptest::int_value(1));
    };
    return connect_new(XP_DBIKIND_MYSQL, "quorvane_mysql.so", xptest::mariadb_tcp(s, name).c_str(), s.user.c_str(),
                       s.password.c_str(), why, text ? +text_mode : nullptr);
}
[[maybe_unused]] xp_dbi_t* open_mysql_prepared(std::string* why) { return open_mysql(false, why); }
[[maybe_unused]] xp_dbi_t* open_mysql_text(std::string* why) { return open_mysql(true, why); }

[[maybe_unused]] xp_dbi_t* open_odbc(const char* which, std::string* why)
{
    const xptest::OdbcSource* src = xptest::odbc_source(which);
    if (!src) {
        *why = std::string("no ODBC data source ") + which + " in this run";
        return nullptr;
    }
    // Emptied once per process, before the first connection to it.
    static std::map<std::string, bool> reset;
    if (!reset.count(which))
        reset[which] = xptest::odbc_reset(*src, why);
    if (!reset[which]) {
        if (why->empty())
            *why = std::string("emptying the ODBC data source ") + which + " failed";
        return nullptr;
    }
    return connect_new(XP_DBIKIND_ODBC, "quorvane_odbc.so", src->dsn.c_str(), src->user.c_str(),
                       src->password.c_str(), why);
}
[[maybe_unused]] xp_dbi_t* open_odbc_mariadb(std::string* why) { return open_odbc("mariadb", why); }
[[maybe_unused]] xp_dbi_t* open_odbc_sqlite(std::string* why) { return open_odbc("sqlite", why); }

// The query's numbers, for SQLite and its ODBC data source.
const char* const kNumsSetup[] = {
    "DROP TABLE IF EXISTS nums",
    "CREATE TABLE nums (n INTEGER PRIMARY KEY)",
    "INSERT INTO nums (n) VALUES (1), (2), (3), (4), (5), (6), (7), (8), (9), (10)",
};

[[maybe_unused]] bool setup_nums(xp_dbi_t* db, std::string* why) { return run_each(db, kNumsSetup, why); }

[[maybe_unused]] xp_dbi_t* open_sqlite(std::string* why)
{
    if (!xptest::scratch_sqlite_file()[0]) {
        *why = "no temporary file for the database";
        return nullptr;
    }
    return connect_new(XP_DBIKIND_SQLITE, "quorvane_sqlite.so", xptest::scratch_sqlite_file(), "", "", why);
}

#ifdef XP_OCI_STANDIN
// What the stand-in client received at each execution, by tag: (a, c).
std::map<int, std::vector<std::pair<Text, Text>>>& oci_received()
{
    static std::map<int, std::vector<std::pair<Text, Text>>> r;
    return r;
}

Text bound_text(const ocistandin::Bound& b)
{
    if (b.null)
        return std::nullopt;
    return b.type == 3 ? std::to_string(b.integer) : b.text;
}

// The answer p5 gives: the client records a and c as bound, then either
// writes values of its own and fails (the application must never see or
// send them), or writes b and c as p5 does (NULL for both with hundreds 1:
// the values written first, their indicators then set) and, for a query,
// gives mode % 10 rows. It writes into b and c whether or not they are
// registered, as a client may: a parameter that went in only must keep its
// own value.
void script_oci(int tag, int mode, bool query)
{
    namespace sd = ocistandin;
    sd::Answer a;
    const bool early = (mode / 10) % 10 == 1;
    const bool nulls = mode / 100 == 1 && !early;
    a.on_execute = [tag, early, nulls](std::vector<sd::Bound>& values) {
        Text got_a, got_c;
        for (const sd::Bound& b : values) {
            if (b.pos == kA + 1)
                got_a = bound_text(b);
            if (b.pos == kC + 1)
                got_c = bound_text(b);
        }
        oci_received()[tag].emplace_back(got_a, got_c);
        for (sd::Bound& b : values) {
            if (b.pos == kB + 1)
                b.type == 3 ? b.set_int(early ? 999 : tag) : b.set_text(early ? "999" : std::to_string(tag));
            if (b.pos == kC + 1)
                b.set_text(early ? std::string("written-before-failure")
                                 : "r" + std::to_string(tag) + ":" +
                                       (got_c ? std::to_string(got_c->size()) : std::string("N")));
            if (nulls && (b.pos == kB + 1 || b.pos == kC + 1))
                b.set_null();
        }
    };
    if (early) {
        a.error = 20001;
        a.message = "ORA-20001: p5 early\n";
    }
    // A query when asked for one: a client refuses execute_query of a
    // statement without columns, and execute_update of a query opens a
    // cursor no call of the application reads.
    if (!query) {
        sd::answer(kStandinProcedure.sql, a);
        return;
    }
    a.columns = {{"T", sd::kNumber, 22}, {"N", sd::kNumber, 22}};
    const int rows = mode % 10 == 9 ? 0 : mode % 10;
    for (int n = 1; n <= rows; n++)
        a.rows.push_back({sd::text(std::to_string(tag)), sd::text(std::to_string(n))});
    sd::answer(kStandinProcedure.sql, a);
}

std::vector<std::pair<Text, Text>> oci_records(int tag) { return oci_received()[tag]; }
void oci_forget() { oci_received().clear(); }

xp_dbi_t* open_oci(std::string* why)
{
    return connect_new(XP_DBIKIND_OCI, "quorvane_oci.so", "db", "scott", "tiger", why);
}

bool setup_oci(xp_dbi_t*, std::string*)
{
    // The runs read none of the stand-in's records, which would grow with
    // every execution.
    ocistandin::reset();
    ocistandin::keep_records(false);
    return true;
}
#endif

// The null driver records nothing: whatever the model expects, it must
// have received nothing.
[[maybe_unused]] std::vector<std::pair<Text, Text>> no_records(int) { return {}; }
[[maybe_unused]] void forget_nothing() {}
[[maybe_unused]] xp_dbi_t* open_nulldb(std::string* why)
{
    return connect_new(XP_DBIKIND_NULLDB, "quorvane_nulldb.so", "", "", "", why);
}
[[maybe_unused]] bool setup_nothing(xp_dbi_t*, std::string*) { return true; }

const DriverRow kRows[] = {
#ifdef XP_TEST_DRIVER_NULLDB
    {"nulldb", XP_DBIKIND_NULLDB, &kTextProcedure, &kNothing, open_nulldb, setup_nothing, false, nullptr, no_records,
     forget_nothing},
#endif
#ifdef XP_TEST_DRIVER_SQLITE
    {"sqlite", XP_DBIKIND_SQLITE, &kSqliteQuery, &kSqlite, open_sqlite, setup_nums, false},
#endif
#ifdef XP_TEST_DRIVER_MYSQL
    {"mysql_prepared", XP_DBIKIND_MYSQL, &kProcedure, &kAsAgreed, open_mysql_prepared, setup_maria, false, nullptr, nullptr, nullptr, true},
    {"mysql_prepared_prefetch", XP_DBIKIND_MYSQL, &kProcedure, &kAsAgreed, open_mysql_prepared, setup_maria, true, nullptr, nullptr, nullptr, true},
    {"mysql_text", XP_DBIKIND_MYSQL, &kTextProcedure, &kAsAgreed, open_mysql_text, setup_maria, false, nullptr, nullptr, nullptr, true},
    {"mysql_text_prefetch", XP_DBIKIND_MYSQL, &kTextProcedure, &kAsAgreed, open_mysql_text, setup_maria, true, nullptr, nullptr, nullptr, true},
#endif
#ifdef XP_TEST_DRIVER_ODBC
    {"odbc_mariadb", XP_DBIKIND_ODBC, &kProcedure, &kOdbc, open_odbc_mariadb, setup_maria, false, nullptr, nullptr, nullptr, true},
    {"odbc_sqlite", XP_DBIKIND_ODBC, &kOdbcSqliteQuery, &kOdbcSqlite, open_odbc_sqlite, setup_nums, false},
#endif
#ifdef XP_OCI_STANDIN
    {"oci_standin", XP_DBIKIND_OCI, &kStandinProcedure, &kAsAgreed, open_oci, setup_oci, false, script_oci, oci_records,
     oci_forget},
    {"oci_standin_prefetch", XP_DBIKIND_OCI, &kStandinProcedure, &kAsAgreed, open_oci, setup_oci, true, script_oci,
     oci_records, oci_forget},
#endif
};

// ---- The calls ------------------------------------------------------------------


enum class Op {
    Set,         // a value by index or by name
    SetRefused,  // set_param_mem with a negative length
    SetBadIndex, // an index past the last parameter
    Register,    // register_out_param
    Update,      // tag and mode set, then execute_update
    Query,       // tag and mode set, then execute_query
    Fetch,
    Close,
    Clear,
    Get,
    GetBadIndex,
    Kill,        // the statement's connection killed from another one
};

enum class Kind { Text, Mem, Int, Char, Null };

struct Call {
    Op op;
    int idx = 0;
    bool byname = false;
    Kind kind = Kind::Text;
    std::string text;  // Text and Mem (Mem sends its first len bytes)
    int num = 0;       // Int; Register's length; Mem's length; the mode
    bool fixed = false; // a set-up step the shrinking keeps
};

Call make(Op op, int idx = 0, bool byname = false)
{
    Call c;
    c.op = op;
    c.idx = idx;
    c.byname = byname;
    return c;
}

// The text the database receives for a value.
Text value_text(const Call& c)
{
    switch (c.kind) {
    case Kind::Text:
        return c.text;
    case Kind::Mem:
        return c.text.substr(0, static_cast<size_t>(c.num));
    case Kind::Int:
        return std::to_string(c.num);
    case Kind::Char:
        return c.text.substr(0, 1);
    case Kind::Null:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string quoted(const std::string& s)
{
    if (s.size() > 24 && s.find_first_not_of(s[0]) == std::string::npos)
        return "/* \"" + s.substr(0, 1) + "\" x " + std::to_string(s.size()) + " */ \"" + s + "\"";
    return "\"" + s + "\"";
}

// The call as C, for a developer to paste.
std::string as_c(const Call& c, int tag)
{
    std::ostringstream o;
    const std::string by = c.byname ? "_byname" : "";
    const std::string where = c.byname ? "\"" + std::string(kNames[c.idx]) + "\"" : std::to_string(c.idx);
    auto op = [&](const std::string& f) { o << "st->_vtbl_->" << f << "(st"; };
    switch (c.op) {
    case Op::Set:
        switch (c.kind) {
        case Kind::Text:
            op("set_param" + by), o << ", " << where << ", " << quoted(c.text) << ");";
            break;
        case Kind::Mem:
            op("set_param_mem" + by), o << ", " << where << ", " << quoted(c.text) << ", " << c.num << ");";
            break;
        case Kind::Int:
            op("set_param_int" + by), o << ", " << where << ", " << c.num << ");";
            break;
        case Kind::Char:
            op("set_param_char" + by), o << ", " << where << ", '" << c.text[0] << "');";
            break;
        case Kind::Null:
            op("set_param" + by), o << ", " << where << ", NULL);";
            break;
        }
        break;
    case Op::SetRefused:
        op("set_param_mem" + by), o << ", " << where << ", \"zz\", -1);";
        break;
    case Op::SetBadIndex:
        op("set_param"), o << ", 7, \"x\");";
        break;
    case Op::Register:
        op("register_out_param" + by), o << ", " << where << ", " << c.num << ");";
        break;
    case Op::Update:
    case Op::Query:
        op("set_param_int"), o << ", 0, " << tag << "); ";
        op("set_param_int"), o << ", 4, " << c.num << "); ";
        op(c.op == Op::Update ? "execute_update" : "execute_query"), o << ");";
        break;
    case Op::Fetch:
        op("fetch"), o << ");";
        break;
    case Op::Close:
        op("close_cursor"), o << ");";
        break;
    case Op::Clear:
        op("clear_params"), o << ");";
        break;
    case Op::Get:
        op("get_param"), o << ", " << c.idx << ");";
        break;
    case Op::GetBadIndex:
        op("get_param"), o << ", 9);";
        break;
    case Op::Kill:
        o << "/* on another connection: KILL CONNECTION <the statement's connection> */";
        break;
    }
    return o.str();
}

// ---- The model ----------------------------------------------------------------------

// What the contract says a call gives: a result, the error text of a
// failure (a text the driver's message must contain for a database's own
// error, equal for the driver's own), and what the database received.
struct Expect {
    std::optional<int> result;   // execute, fetch; close_cursor as 1/0
    bool result_at_least_0 = false; // execute_update's count
    std::optional<std::string> error;
    bool error_contains = false;  // the database's message, inside the driver's text
    bool record = false;          // the execution reached the procedure
    Text rec_a, rec_c;
    bool row = false;             // the current row is (tag, n)
    int row_n = 0;
    bool check_get = false;
    Text get;
    bool unjudged = false;        // outside what the model covers
};

struct Param {
    bool set = false;  // a value is held (registered OUT parameters count as set)
    Text val;
    bool out = false;
    int len = 0;
    bool meanwhile = false;  // set while the call's results were open
};

class Model {
public:
    Model(const Flavour& f, const Differences& d) : f_(f), d_(d) {}

    Expect apply(const Call& c, int tag)
    {
        Expect e;
        if (d_.runs_nothing)
            return nothing(c);
        switch (c.op) {
        case Op::Set:
            if (refusal_ < 0)
                set(c.idx, value_text(c));
            break;
        case Op::SetRefused:
            if (refusal_ < 0) {
                if (d_.refusal_unsets)
                    p_[c.idx] = Param{};
                refusal_ = c.idx;
                refusal_text_ = "Invalid parameter length: -1";
                e.error = refusal_text_;
            }
            break;
        case Op::SetBadIndex:
            if (refusal_ < 0)
                e.error = "Invalid parameter index number: 7 (paramcnt=5)";
            break;
        case Op::Register:
            reg(c, e);
            break;
        case Op::Update:
        case Op::Query:
            if (refusal_ < 0) {
                set(kTag, std::to_string(tag));
                set(kMode, std::to_string(c.num));
            }
            execute(c.op == Op::Query, c.num, tag, e);
            break;
        case Op::Fetch:
            if (open_ && dead_) {
                // Rows read ahead or not: what the client still has is its
                // own business.
                e.unjudged = true;
            } else if (!open_) {
                e.result = -1;
                e.error = "No open result-set cursor.";
            } else if (read_ < rows_) {
                e.result = 1;
                e.row = true;
                e.row_n = ++read_;
            } else {
                end_rows(e, 0);
            }
            break;
        case Op::Close:
            if (open_ && dead_)
                e.unjudged = true;
            else if (open_)
                end_rows(e, 1);
            // Without a cursor the drivers differ; nothing changes.
            break;
        case Op::Clear:
            for (Param& p : p_) {
                p.set = p.out;
                p.val.reset();
                if (open_)
                    p.meanwhile = true;
            }
            refusal_ = -1;
            break;
        case Op::Get:
            e.check_get = p_[c.idx].out || d_.shows_inputs;
            if (p_[c.idx].out && outs_unknown_)
                e.get.reset();
            else
                e.get = p_[c.idx].set ? p_[c.idx].val : std::nullopt;
            break;
        case Op::GetBadIndex:
            e.check_get = true;
            e.error = "Invalid parameter index number: 9 (paramcnt=5)";
            break;
        case Op::Kill:
            dead_ = true;
            break;
        }
        return e;
    }

    int bind_erridx() const { return refusal_; }

private:
    static Expect nothing(const Call& c)
    {
        Expect e;
        switch (c.op) {
        case Op::Update:
        case Op::Query:
        case Op::Fetch:
            e.result = 0;
            break;
        case Op::Close:
            e.result = 1;
            break;
        case Op::Get:
        case Op::GetBadIndex:
            e.check_get = true;
            break;
        default:
            break;
        }
        return e;
    }

    void set(int idx, Text v)
    {
        Param& p = p_[idx];
        p.set = true;
        p.val = std::move(v);
        if (open_ && p.out)
            p.meanwhile = true;
    }

    void reg(const Call& c, Expect& e)
    {
        if (!f_.outs) {
            // Refused whatever is pending: not a setter. Where the driver
            // ignores it, nothing changes.
            if (f_.out_refused)
                e.error = f_.out_refused;
            return;
        }
        Param& p = p_[c.idx];
        // A held text longer than the size registered: what is sent then is
        // not agreed; such a sequence is not judged.
        if (c.num > 0 && p.val && static_cast<int>(p.val->size()) > c.num)
            e.unjudged = true;
        // Registered while the rows of an execution that sent it as an input
        // are open: whether their end brings the value the procedure
        // returned for it (read back by name) or leaves the one held (nothing
        // was bound to come back) is not agreed; such a sequence is not
        // judged.
        if (open_ && !p.out)
            e.unjudged = true;
        p.out = true;
        p.len = c.num;
        p.set = true;
        // A registration sets no value: the one that comes with the end of
        // open rows is still the one held.
    }

    // The returned values of the call that ran, taken by the OUT parameters
    // not set while its results were open.
    void take_returned()
    {
        for (int i : {kB, kC}) {
            Param& p = p_[i];
            if (p.out && !p.meanwhile)
                p.val = i == kB ? ret_b_ : ret_c_;
            p.meanwhile = false;
        }
        outs_unknown_ = false;
    }

    void fail_outs()
    {
        // A failed execution while the last call's rows stay open: whether
        // their end still brings OUT values is not agreed.
        if (open_)
            rows_ambiguous_ = true;
        for (Param& p : p_)
            p.meanwhile = false;
        outs_unknown_ = true;
    }

    // Whether the execution has a failure of its own before it reaches the
    // database: a refusal pending or a parameter not set.
    bool fails_of_its_own() const
    {
        bool own = refusal_ >= 0;
        for (const Param& p : p_)
            own = own || !p.set;
        return own;
    }

    // The end of the rows: fetch (how 0) or close_cursor (how 1).
    void end_rows(Expect& e, int how)
    {
        if (rows_ambiguous_ && f_.outs) {
            e.unjudged = true;
            return;
        }
        open_ = false;
        if (late_ && !(how == 1 && d_.drops_open_rows)) {
            e.result = how == 0 ? -1 : 0;
            e.error = f_.late_text;
            e.error_contains = true;
            fail_outs();
        } else {
            e.result = how == 0 ? 0 : 1;
            take_returned();
        }
    }

    void execute(bool query, int mode, int tag, Expect& e)
    {
        e.result = -1;
        // An execute_update that leaves the rows open meets them only once
        // it passed its own checks.
        const bool over_rows = open_ && !query && d_.update_over_open_rows;
        if (open_ && dead_) {
            e.unjudged = true;
            return;
        }
        if (open_ && !over_rows && rows_ambiguous_ && f_.outs) {
            e.unjudged = true;
            return;
        }
        if (open_ && !over_rows) {
            // The rest of the last call's results is read off first; when it
            // fails, this execution fails with that error and does not run.
            open_ = false;
            if (late_ && d_.drops_open_rows) {
                // Dropped unread: the failure after them never came, and
                // the execution they belong to brought nothing more.
                for (Param& p : p_)
                    p.meanwhile = false;
            } else if (late_) {
                // Whether the rows' failure or the execution's own (a
                // refusal, a parameter not set) is reported is not agreed.
                if (fails_of_its_own()) {
                    e.unjudged = true;
                    return;
                }
                e.error = f_.late_text;
                e.error_contains = true;
                fail_outs();
                return;
            }
            take_returned();
        }
        // A killed connection and a parameter not set: which of the two the
        // execution reports is not agreed. A pending refusal is reported
        // there as anywhere (below), and ends.
        if (dead_ && refusal_ < 0 && fails_of_its_own()) {
            e.unjudged = true;
            return;
        }
        if (refusal_ >= 0) {
            e.error = refusal_text_;
            refusal_ = -1;
            fail_outs();
            return;
        }
        for (int i = 0; i < kParams; i++)
            if (!p_[i].set) {
                e.error = "Parameter (idx=" + std::to_string(i) + ") not set!";
                fail_outs();
                return;
            }
        if (dead_) {
            // The connection was killed: every execution fails, with the
            // client's text, and reaches nothing.
            e.error = "";
            e.error_contains = true;
            fail_outs();
            return;
        }
        if (over_rows) {
            e.error = d_.update_over_open_rows;
            e.error_contains = true;
            fail_outs();
            return;
        }
        e.record = true;
        e.rec_a = p_[kA].val;
        e.rec_c = p_[kC].val;
        if ((mode / 10) % 10 == 1) {
            e.error = f_.early_text;
            e.error_contains = true;
            fail_outs();
            return;
        }
        // Only the registered OUT parameters take these (take_returned): one
        // that went in as an input keeps the value set.
        ret_b_ = std::to_string(tag);
        ret_c_ = "r" + std::to_string(tag) + ":" + (e.rec_c ? std::to_string(e.rec_c->size()) : "N");
        if (mode / 100 == 1)
            ret_b_ = ret_c_ = std::nullopt;
        const bool late = (mode / 10) % 10 == 2;
        const int rows = mode % 10 == 9 ? 0 : mode % 10;
        if (!query || rows == 0 || (late && d_.late_at_execution)) {
            if (late) {
                e.error = f_.late_text;
                e.error_contains = true;
                fail_outs();
                return;
            }
            e.result.reset();
            if (query)
                e.result = 0;
            else
                e.result_at_least_0 = true;
            if (f_.outs)
                take_returned();
            return;
        }
        e.result = 1;
        e.row = true;
        e.row_n = 1;
        open_ = true;
        rows_ambiguous_ = false;
        late_ = late;
        rows_ = rows;
        read_ = 1;
        if (f_.outs)
            outs_unknown_ = true;
        for (Param& p : p_)
            p.meanwhile = false;
    }

    const Flavour& f_;
    const Differences& d_;
    Param p_[kParams];
    int refusal_ = -1;
    std::string refusal_text_;
    bool outs_unknown_ = false;
    bool open_ = false, late_ = false, rows_ambiguous_ = false;
    bool dead_ = false;
    int rows_ = 0, read_ = 0;
    Text ret_b_, ret_c_;
};

// ---- Generating -----------------------------------------------------------------------

const std::string kLong100(100, 'L');
const std::string kLong300(300, 'M');
const char* const kTexts[] = {"x", "HELD2", "", "a somewhat longer text of thirty"};

Call random_value(std::mt19937& rng, int idx)
{
    Call c = make(Op::Set, idx);
    c.byname = rng() % 3 == 0;
    if (idx == kB) {
        // b is an integer argument: only values that are integers.
        switch (rng() % 3) {
        case 0:
            c.kind = Kind::Text, c.text = "5";
            break;
        case 1:
            c.kind = Kind::Int, c.num = 7;
            break;
        default:
            c.kind = Kind::Null;
        }
        return c;
    }
    switch (rng() % 8) {
    case 0:
    case 1:
    case 2: {
        const char* t = kTexts[rng() % 4];
        c.kind = Kind::Text, c.text = t;
        break;
    }
    case 3:
        c.kind = Kind::Text, c.text = rng() % 2 ? kLong100 : kLong300;
        break;
    case 4:
        c.kind = Kind::Mem, c.text = "memory", c.num = static_cast<int>(rng() % 7);
        break;
    case 5:
        c.kind = Kind::Int, c.num = 42;
        break;
    case 6:
        c.kind = Kind::Char, c.text = "q";
        break;
    default:
        c.kind = Kind::Null;
    }
    return c;
}

Call random_register(std::mt19937& rng, int idx)
{
    Call c = make(Op::Register, idx);
    c.byname = rng() % 3 == 0;
    if (idx == kB)
        c.num = rng() % 2 ? -1 : 16;
    else
        c.num = rng() % 2 ? 40 : 300;
    return c;
}

// Hundreds (OUT values returned NULL) only where there are OUT values; a
// flavour without them draws as many numbers as it always did, so its
// seeds keep their sequences.
int random_mode(std::mt19937& rng, const Flavour& f)
{
    static const int modes[] = {0, 1, 2, 3, 10, 20, 21, 22, 3, 2, 9, 29, 0, 21};
    int m = modes[rng() % (sizeof modes / sizeof modes[0])];
    if (!f.late && m / 10 == 2)
        m %= 10;
    if (f.outs && rng() % 4 == 0)
        m += 100;
    return m;
}

std::vector<Call> generate(uint32_t seed, const Flavour& f, bool kills)
{
    std::mt19937 rng(seed);
    std::vector<Call> seq;
    // The set-up an application makes: a value for a, c's before or after
    // the registrations. One sequence in three of a procedure with OUT
    // values leaves b, c or both unregistered, as inputs (b then gets a
    // value in place of its registration); later calls may register them.
    Call a = random_value(rng, kA);
    a.kind = Kind::Text, a.text = "a";
    seq.push_back(a);
    const bool c_first = rng() % 2;
    if (c_first)
        seq.push_back(random_value(rng, kC));
    if (f.outs) {
        Call rb = random_register(rng, kB), rc = random_register(rng, kC);
        rb.fixed = rc.fixed = true;
        if (c_first && rc.num == 40)
            rc.num = 300;  // a held text is never longer than the size registered
        const unsigned inputs = rng() % 3 == 0 ? 1 + rng() % 3 : 0;  // bit 1: b, bit 2: c
        if (inputs & 1) {
            // An integer, as b is an INT argument; NULL comes by later calls.
            Call vb = random_value(rng, kB);
            if (vb.kind == Kind::Null)
                vb.kind = Kind::Int, vb.num = 7;
            rb = vb;
        }
        seq.push_back(rb);
        if (!(inputs & 2))
            seq.push_back(rc);
    } else {
        seq.push_back(random_value(rng, kB));
    }
    if (!c_first)
        seq.push_back(random_value(rng, kC));
    const int n = 8 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; i++) {
        const unsigned r = rng() % 100;
        Call c = make(Op::Get);
        if (r < 22) {
            c = random_value(rng, static_cast<int>(kA + rng() % 3));
        } else if (r < 27) {
            c = make(Op::SetRefused, static_cast<int>(kA + rng() % 3), rng() % 2 == 0);
        } else if (r < 30) {
            c = make(Op::SetBadIndex);
        } else if (r < 36) {
            int idx = rng() % 2 ? kB : kC;
            c = random_register(rng, idx);
            if (!f.registers)
                c = make(Op::Get, idx);
            else if (!f.outs)
                c.idx = static_cast<int>(rng() % kParams);
            else if (idx == kC)
                c.num = 300;  // never shorter than a value it may hold
        } else if (r < 50) {
            c = make(Op::Update);
            c.num = random_mode(rng, f);
        } else if (r < 66) {
            c = make(Op::Query);
            c.num = random_mode(rng, f);
        } else if (r < 78) {
            c = make(Op::Fetch);
        } else if (r < 82) {
            c = make(Op::Close);
        } else if (r < 85) {
            c = make(Op::Clear);
        } else if (r < 97) {
            c = make(Op::Get, static_cast<int>(rng() % kParams));
        } else if (kills && r == 97 && rng() % 2) {
            c = make(Op::Kill);
        } else {
            c = make(Op::GetBadIndex);
        }
        seq.push_back(c);
    }
    return seq;
}

// ---- Running ----------------------------------------------------------------------------

struct Outcome {
    bool failed = false;
    bool unjudged = false;
    size_t at = 0;        // the call that failed
    std::string why;
    std::vector<int> tags; // the tag each call's execution carried (0: none)
};

class Runner {
public:
    explicit Runner(const DriverRow& row) : row_(row) {}
    ~Runner()
    {
        if (observer_)
            observer_->_vtbl_->destroy(observer_);
    }

    // The row's database, made ready once; false with the reason.
    bool ready(std::string* why)
    {
        if (observer_)
            return true;
        observer_ = row_.open(why);
        if (!observer_)
            return false;
        return row_.setup(observer_, why);
    }

    Outcome replay(const std::vector<Call>& seq)
    {
        xptest::Watchdog dog(std::string("sequence on ") + row_.name);
        Outcome out;
        std::string why;
        if (row_.forget_records)
            row_.forget_records();
        else if (!row_.flavour->received_in_rows && !run_sql(observer_, "DELETE FROM rec", &why)) {
            out.failed = true;
            out.why = "emptying the records: " + why;
            return out;
        }
        xp_dbi_t* db = row_.open(&why);
        if (!db) {
            out.failed = true;
            out.why = "opening: " + why;
            return out;
        }
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, row_.flavour->sql, -1, nullptr);
        if (!st) {
            out.failed = true;
            out.why = "prepare: " + xptest::show(db->last_errmsg);
            db->_vtbl_->destroy(db);
            return out;
        }
        if (row_.prefetch)
            st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, xptest::int_value(1));
        conn_id_.clear();
        killed_ = false;
        if (row_.killable)
            conn_id_ = connection_id(db);
        Model model(*row_.flavour, *row_.differs);
        int tag = 100;
        for (size_t i = 0; i < seq.size() && !out.failed && !out.unjudged; i++) {
            const Call& c = seq[i];
            const bool executes = c.op == Op::Update || c.op == Op::Query;
            if (executes)
                tag++;
            out.tags.push_back(executes ? tag : 0);
            Expect e = model.apply(c, tag);
            if (e.unjudged) {
                out.unjudged = true;
                break;
            }
            std::string diff = run(db, st, c, tag, e, model);
            if (!diff.empty()) {
                out.failed = true;
                out.at = i;
                out.why = diff;
            }
        }
        st->_vtbl_->destroy(st);
        db->_vtbl_->destroy(db);
        return out;
    }

private:
    // Runs one call and compares; empty when it agrees with the model.
    std::string run(xp_dbi_t* db, xp_dbistmt_t* st, const Call& c, int tag, const Expect& e, const Model& model)
    {
        const xp_dbistmt_methods_t* v = st->_vtbl_;
        std::ostringstream bad;
        std::optional<int> got;
        Text got_text;
        const char* name = kNames[c.idx];
        switch (c.op) {
        case Op::Set: {
            Text t = value_text(c);
            switch (c.kind) {
            case Kind::Text:
            case Kind::Null:
                c.byname ? v->set_param_byname(st, name, t ? c.text.c_str() : nullptr)
                         : v->set_param(st, c.idx, t ? c.text.c_str() : nullptr);
                break;
            case Kind::Mem:
                c.byname ? v->set_param_mem_byname(st, name, c.text.data(), c.num)
                         : v->set_param_mem(st, c.idx, c.text.data(), c.num);
                break;
            case Kind::Int:
                c.byname ? v->set_param_int_byname(st, name, c.num) : v->set_param_int(st, c.idx, c.num);
                break;
            case Kind::Char:
                c.byname ? v->set_param_char_byname(st, name, c.text[0]) : v->set_param_char(st, c.idx, c.text[0]);
                break;
            }
            break;
        }
        case Op::SetRefused:
            c.byname ? v->set_param_mem_byname(st, name, "zz", -1) : v->set_param_mem(st, c.idx, "zz", -1);
            break;
        case Op::SetBadIndex:
            v->set_param(st, 7, "x");
            break;
        case Op::Register:
            c.byname ? v->register_out_param_byname(st, name, c.num) : v->register_out_param(st, c.idx, c.num);
            break;
        case Op::Update:
        case Op::Query:
            v->set_param_int(st, kTag, tag);
            v->set_param_int(st, kMode, c.num);
            if (row_.script)
                row_.script(tag, c.num, c.op == Op::Query);
            got = c.op == Op::Update ? v->execute_update(st) : v->execute_query(st);
            break;
        case Op::Fetch:
            got = v->fetch(st);
            break;
        case Op::Close:
            got = v->close_cursor(st) ? 1 : 0;
            break;
        case Op::Clear:
            v->clear_params(st);
            break;
        case Op::Get:
            got_text = Text(v->get_param(st, c.idx) ? std::optional<std::string>(v->get_param(st, c.idx))
                                                     : std::nullopt);
            break;
        case Op::GetBadIndex: {
            const char* p = v->get_param(st, 9);
            got_text = p ? Text(p) : std::nullopt;
            break;
        }
        case Op::Kill: {
            // A connection killed once is gone: the server knows its id no
            // more, and a second KILL has nothing to do.
            if (killed_)
                break;
            std::string why;
            if (conn_id_.empty() || !run_sql(observer_, "KILL CONNECTION " + conn_id_, &why))
                bad << "killing the statement's connection " << conn_id_ << ": " << why << "\n";
            killed_ = true;
            break;
        }
        }
        const std::string msg = xptest::show(db->last_errmsg);
        auto show = [](const Text& t) { return t ? "\"" + *t + "\"" : std::string("NULL"); };
        if (e.result_at_least_0 && (!got || *got < 0))
            bad << "gave " << (got ? *got : -99) << ", expected a count >= 0; error text: " << msg << "\n";
        if (e.result && got != e.result)
            bad << "gave " << (got ? *got : -99) << ", expected " << *e.result << "; error text: " << msg << "\n";
        // A failure is judged by its own text; a success leaves the text of
        // an earlier call, which says nothing.
        const bool failed_call = (e.result && *e.result <= 0 && got == e.result) ||
                                 c.op == Op::SetRefused || c.op == Op::SetBadIndex || c.op == Op::GetBadIndex ||
                                 (c.op == Op::Register && e.error);
        if (e.error && failed_call) {
            const bool ok = e.error_contains ? msg.find(*e.error) != std::string::npos : msg == *e.error;
            if (!ok)
                bad << "error text \"" << msg << "\", expected " << (e.error_contains ? "one with " : "")
                    << "\"" << *e.error << "\"\n";
        }
        if (st->bind_erridx != model.bind_erridx())
            bad << "bind_erridx " << st->bind_erridx << ", expected " << model.bind_erridx() << "\n";
        if (e.check_get && got_text != e.get)
            bad << "get_param gave " << show(got_text) << ", expected " << show(e.get) << "\n";
        if ((c.op == Op::Update || c.op == Op::Query) && e.row) {
            tag_of_rows_ = tag;
            rows_a_ = e.rec_a;
            rows_c_ = e.rec_c;
        }
        if (e.row && got == 1) {
            Text t = v->get_column(st, 0) ? Text(v->get_column(st, 0)) : std::nullopt;
            Text n = v->get_column(st, 1) ? Text(v->get_column(st, 1)) : std::nullopt;
            if (t != Text(std::to_string(tag_of_rows_)) || n != Text(std::to_string(e.row_n)))
                bad << "row (" << show(t) << ", " << show(n) << "), expected (" << tag_of_rows_ << ", " << e.row_n
                    << ")\n";
            if (row_.flavour->received_in_rows) {
                Text a = v->get_column(st, 2) ? Text(v->get_column(st, 2)) : std::nullopt;
                Text rc = v->get_column(st, 3) ? Text(v->get_column(st, 3)) : std::nullopt;
                if (a != rows_a_ || rc != rows_c_)
                    bad << "the query received a=" << show(a) << ", c=" << show(rc) << ", expected a=" << show(rows_a_)
                        << ", c=" << show(rows_c_) << "\n";
            }
        }
        if (c.op == Op::Update || c.op == Op::Query)
            bad << received(tag, e);
        return bad.str();
    }

    // What the procedure recorded for the execution of this tag, against
    // what it must have received.
    std::string received(int tag, const Expect& e)
    {
        if (row_.flavour->received_in_rows)
            return std::string();  // judged row by row
        std::vector<std::pair<Text, Text>> rows;
        if (row_.records)
            rows = row_.records(tag);
        else if (std::string bad = read_records(tag, &rows); !bad.empty())
            return bad;
        auto show = [](const Text& t) { return t ? "\"" + *t + "\"" : std::string("NULL"); };
        std::ostringstream bad;
        if (!e.record) {
            if (!rows.empty())
                bad << "the procedure ran (received a=" << show(rows[0].first) << ", c=" << show(rows[0].second)
                    << ") although the execution must not reach it\n";
        } else if (rows.size() != 1) {
            bad << "the procedure recorded " << rows.size() << " executions of tag " << tag << ", expected 1\n";
        } else if (rows[0].first != e.rec_a || rows[0].second != e.rec_c) {
            bad << "the procedure received a=" << show(rows[0].first) << ", c=" << show(rows[0].second)
                << ", expected a=" << show(e.rec_a) << ", c=" << show(e.rec_c) << "\n";
        }
        return bad.str();
    }

    // The records the procedure wrote for tag; empty, or why they could not
    // be read.
    std::string read_records(int tag, std::vector<std::pair<Text, Text>>* rows)
    {
        std::string sql = "SELECT a, c FROM rec WHERE tag = " + std::to_string(tag);
        xp_dbistmt_t* q = observer_->_vtbl_->prepare_stmt(observer_, sql.c_str(), -1, nullptr);
        if (!q)
            return "reading the records: " + xptest::show(observer_->last_errmsg) + "\n";
        for (int r = q->_vtbl_->execute_query(q); r == 1; r = q->_vtbl_->fetch(q)) {
            const char* a = q->_vtbl_->get_column(q, 0);
            const char* c = q->_vtbl_->get_column(q, 1);
            rows->emplace_back(a ? Text(a) : std::nullopt, c ? Text(c) : std::nullopt);
        }
        q->_vtbl_->destroy(q);
        return std::string();
    }

    // The server's id of a connection, empty when it cannot be read.
    static std::string connection_id(xp_dbi_t* db)
    {
        std::string id;
        xp_dbistmt_t* q = db->_vtbl_->prepare_stmt(db, "SELECT CONNECTION_ID()", -1, nullptr);
        if (q && q->_vtbl_->execute_query(q) == 1 && q->_vtbl_->get_column(q, 0))
            id = q->_vtbl_->get_column(q, 0);
        if (q)
            q->_vtbl_->destroy(q);
        return id;
    }

    const DriverRow& row_;
    xp_dbi_t* observer_ = nullptr;
    std::string conn_id_;
    bool killed_ = false;
    int tag_of_rows_ = 0;
    Text rows_a_, rows_c_;  // what the execution whose rows are open received
};

// ---- The test ------------------------------------------------------------------------------

uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* s = std::getenv(name);
    return s && *s ? std::strtoull(s, nullptr, 10) : fallback;
}

class Sequences : public ::testing::TestWithParam<DriverRow> {};

void PrintTo(const DriverRow& r, std::ostream* os) { *os << r.name; }

TEST_P(Sequences, FollowTheStatementContract)
{
    const DriverRow& row = GetParam();
    // Thousands of refusals and failures are the point here, not news.
    xpdbi_modinit(row.kind);
    xpdbi_set_logging(row.kind, xp_false);
    Runner runner(row);
    std::string why;
    if (!runner.ready(&why))
        GTEST_SKIP() << row.name << ": " << why;
    const bool one = std::getenv("XP_SEQUENCE_SEED") != nullptr;
    const uint64_t runs = one ? 1 : env_number("XP_SEQUENCE_RUNS", 40);
    const uint64_t first = one ? env_number("XP_SEQUENCE_SEED", 0) : 1;
    // XP_SEQUENCE_ALL=1 goes on after a failure, to show every kind of
    // failure a long run meets.
    const bool keep_going = env_number("XP_SEQUENCE_ALL", 0) != 0;
    uint64_t judged = 0;
    for (uint64_t s = first; s < first + runs; s++) {
        const uint32_t seed = static_cast<uint32_t>(s);
        std::vector<Call> seq = generate(seed, *row.flavour, row.killable);
        Outcome out = runner.replay(seq);
        if (out.unjudged)
            continue;
        judged++;
        if (!out.failed)
            continue;
        // Only the calls up to the failing one matter.
        seq.resize(out.at + 1);
        std::function<bool(const std::vector<Call>&)> fails = [&](const std::vector<Call>& cand) {
            Outcome o = runner.replay(cand);
            return o.failed && !o.unjudged;
        };
        std::vector<Call> small =
            xptest::shrink<Call>(seq, fails, [](const Call& c) { return c.fixed; });
        Outcome last = runner.replay(small);
        std::ostringstream o;
        o << row.name << ", seed " << seed << " (XP_SEQUENCE_SEED=" << seed << "): " << small.size()
          << " calls from " << seq.size() << "\n    st = prepare_stmt(db, \"" << row.flavour->sql << "\", -1, NULL);"
          << (row.prefetch ? " /* XP_DBATTR_PREFETCH_ROWS 1 */" : "") << "\n";
        for (size_t i = 0; i < small.size(); i++)
            o << "    " << as_c(small[i], i < last.tags.size() ? last.tags[i] : 0)
              << (last.failed && i == last.at ? "  // <- here" : "") << "\n";
        o << (last.failed ? last.why : "(the shrunk sequence passed when replayed once more: " + out.why + ")");
        ADD_FAILURE() << o.str();
        if (!keep_going)
            return;
    }
    // A run that judged nothing has tested nothing.
    ASSERT_GT(judged, 0u) << "no sequence was judged";
    std::printf("[ %s ] %llu sequences judged of %llu\n", row.name, static_cast<unsigned long long>(judged),
                static_cast<unsigned long long>(runs));
}

INSTANTIATE_TEST_SUITE_P(Drivers, Sequences, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<DriverRow>& info) { return std::string(info.param.name); });

}  // namespace
