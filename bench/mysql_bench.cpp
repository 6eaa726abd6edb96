// The MySQL driver in each statement mode against the same loops written on
// the client library directly: 100,000 rows of 5 columns fetched, 100,000
// parameterised inserts in one transaction, and a cursor closed after the
// first of 1,000,000 rows, over TCP to one server.
// Needs a running server: tests/dbi/mariadb.sh start DIR, then
// XP_MARIADB_INFO=DIR/server.env and the plug-in on LD_LIBRARY_PATH.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dbi/dbi.h"

namespace {

constexpr int kRows = 100000;
constexpr int kCols = 5;
const char kDatabase[] = "xpbench";

// Connection details for every connection the benchmarks open; port stays 0 and the strings stay
// empty for any key the info file lacks.
struct Server {
    int port = 0;
    std::string user, password;
};

const Server& server()
{
    // Parsed once, on the first call, and shared by every later call. Each line is split at its
    // first '=', so a password holding '=' keeps everything after the first one. Lines without '='
    // and unknown keys are skipped, and a repeated key overwrites the earlier value: "PORT=3307"
    // gives port 3307. With XP_MARIADB_INFO unset the stream opens "", fails, and the loop reads
    // nothing.
    static Server s = [] {
        Server r;
        const char* file = std::getenv("XP_MARIADB_INFO");
        std::ifstream in(file ? file : "");
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "PORT")
                r.port = std::atoi(v.c_str());
            else if (k == "USER")
                r.user = v;
            else if (k == "PASSWORD")
                r.password = v;
        }
        return r;
    }();
    return s;
}

MYSQL* raw_connect()
{
    // Any connect failure prints the client error and ends the process, so no benchmark runs
    // without a connection.
    MYSQL* m = mysql_init(nullptr);
    // The driver's default character set, so both sides convert alike.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "euckr");
    // CLIENT_MULTI_STATEMENTS lets raw_exec send several ';'-separated statements in one call.
    if (!mysql_real_connect(m, "127.0.0.1", server().user.c_str(), server().password.c_str(), kDatabase,
                            static_cast<unsigned int>(server().port), nullptr, CLIENT_MULTI_STATEMENTS)) {
        std::fprintf(stderr, "connect: %s\n", mysql_error(m));
        std::exit(1);
    }
    return m;
}

// Runs SQL on the raw connection and ends the process on the first failing statement.
void raw_exec(MYSQL* m, const char* sql)
{
    if (mysql_query(m, sql)) {
        std::fprintf(stderr, "%s: %s\n", sql, mysql_error(m));
        std::exit(1);
    }
    // Drains the result of each further statement. "DROP ...; CREATE ..." leaves the CREATE's
    // result pending, and the client refuses the next query until it is consumed.
    while (mysql_more_results(m) && mysql_next_result(m) == 0) {
    }
}

// The table of 100,000 rows, made once per run.
void ensure_data()
{
    // The first benchmark to run builds the tables and every later benchmark in the same process
    // skips this step.
    static bool done = false;
    if (done)
        return;
    MYSQL* m = mysql_init(nullptr);
    // No default database is given because xpbench is dropped and made again below.
    if (!mysql_real_connect(m, "127.0.0.1", server().user.c_str(), server().password.c_str(), nullptr,
                            static_cast<unsigned int>(server().port), nullptr, CLIENT_MULTI_STATEMENTS)) {
        std::fprintf(stderr, "no server (XP_MARIADB_INFO): %s\n", mysql_error(m));
        std::exit(1);
    }
    // The data is rebuilt on every run, so table f always holds exactly kRows rows.
    raw_exec(m, "DROP DATABASE IF EXISTS xpbench; CREATE DATABASE xpbench");
    raw_exec(m, "USE xpbench");
    raw_exec(m, "CREATE TABLE f (id INT, a VARCHAR(32), b INT, c DOUBLE, d VARCHAR(64)) ENGINE=InnoDB");
    // The server's seq_1_to_100000 sequence yields ids 1..100000. Column d is 40 copies of one
    // letter that cycles with seq: seq 27 gives 27 % 26 = 1, so CHAR(98) is 'b'.
    raw_exec(m, "INSERT INTO f SELECT seq, CONCAT('name-', seq), seq * 7, seq / 3, "
                "REPEAT(CHAR(97 + seq % 26), 40) FROM seq_1_to_100000");
    // Table g starts empty; the insert benchmarks fill it and truncate it on every iteration.
    raw_exec(m, "CREATE TABLE g (id INT, a VARCHAR(32), b INT, c DOUBLE, d VARCHAR(64)) ENGINE=InnoDB");
    mysql_close(m);
    done = true;
}

xp_dbi_t* driver_connect(bool text)
{
    // The module is initialised before the handle is created. A null handle means the plug-in
    // could not be loaded.
    xpdbi_modinit(XP_DBIKIND_MYSQL);
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_MYSQL);
    if (!db) {
        std::fprintf(stderr, "quorvane_mysql.so not on LD_LIBRARY_PATH\n");
        std::exit(1);
    }
    // Text mode must be set before connect. Argument 1 turns prepared statements off; 0 leaves the
    // driver default.
    if (text)
        db->_vtbl_->set_attr(db, XP_DBATTR_FORCE_NOUSE_PREPARE_STATEMENT, reinterpret_cast<void*>(1));
    std::string cs = "!TCP:127.0.0.1:" + std::to_string(server().port) + ":" + kDatabase;
    if (!db->_vtbl_->connect(db, cs.c_str(), server().user.c_str(), server().password.c_str())) {
        std::fprintf(stderr, "connect: %s\n", db->last_errmsg);
        std::exit(1);
    }
    return db;
}

// The driver and raw fetch loops all run this query, so their figures compare directly.
const char kSelect[] = "SELECT id, a, b, c, d FROM f";

// ---- Fetching -----------------------------------------------------------------------

void BM_FetchDriver(benchmark::State& state)
{
    ensure_data();
    xp_dbi_t* db = driver_connect(state.range(0) != 0);
    // Prepared once. Each iteration re-executes it, so only execution and fetching are timed.
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, kSelect, -1, nullptr);
    size_t bytes = 0;
    for (auto _ : state) {
        int rows = 0;
        // execute_query returns 1 with the first row in place, and fetch returns 1 for each
        // further row. Any other value ends the loop, and a short count is then reported as an
        // error.
        for (int rc = st->_vtbl_->execute_query(st); rc == 1; rc = st->_vtbl_->fetch(st)) {
            for (int i = 0; i < kCols; i++)
                bytes += std::strlen(st->_vtbl_->get_column(st, i));
            rows++;
        }
        if (rows != kRows)
            state.SkipWithError("short result");
    }
    benchmark::DoNotOptimize(bytes);
    // Items are rows: 5 iterations give 500,000.
    state.SetItemsProcessed(state.iterations() * kRows);
    db->_vtbl_->destroy(db);
}

void BM_FetchRawPrepared(benchmark::State& state)
{
    ensure_data();
    MYSQL* m = raw_connect();
    MYSQL_STMT* s = mysql_stmt_init(m);
    mysql_stmt_prepare(s, kSelect, sizeof kSelect - 1);
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    // Every column is bound as a string into a 128-byte buffer, so the client converts the INT and
    // DOUBLE columns to text, as get_column does for the driver.
    MYSQL_BIND b[kCols];
    char bufs[kCols][128];
    unsigned long len[kCols];
    my_bool null[kCols];
    // Zeroing leaves every bind field not set below at null or 0.
    std::memset(b, 0, sizeof b);
    for (int i = 0; i < kCols; i++) {
        b[i].buffer_type = MYSQL_TYPE_STRING;
        b[i].buffer = bufs[i];
        b[i].buffer_length = sizeof bufs[i];
        b[i].length = &len[i];
        b[i].is_null = &null[i];
    }
    // The result binding is made once and reused by every execute.
    mysql_stmt_bind_result(s, b);
    size_t bytes = 0;
    for (auto _ : state) {
        // Without mysql_stmt_store_result the rows come from the server one fetch at a time.
        mysql_stmt_execute(s);
        int rows = 0;
        // Any nonzero return, end of data or truncation, stops the loop and shows up as a short
        // result.
        while (mysql_stmt_fetch(s) == 0) {
            for (int i = 0; i < kCols; i++)
                bytes += std::strlen(bufs[i]);
            rows++;
        }
        if (rows != kRows)
            state.SkipWithError("short result");
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kRows);
    mysql_free_result(meta);
    mysql_stmt_close(s);
    mysql_close(m);
}

void BM_FetchRawText(benchmark::State& state)
{
    ensure_data();
    MYSQL* m = raw_connect();
    size_t bytes = 0;
    for (auto _ : state) {
        mysql_query(m, kSelect);
        // mysql_use_result streams rows instead of storing the whole result first.
        MYSQL_RES* r = mysql_use_result(m);
        int rows = 0;
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            for (int i = 0; i < kCols; i++)
                bytes += std::strlen(row[i]);
            rows++;
        }
        // The result must be freed before the next mysql_query on this connection can run.
        mysql_free_result(r);
        if (rows != kRows)
            state.SkipWithError("short result");
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kRows);
    mysql_close(m);
}

// ---- Inserting -----------------------------------------------------------------------

void name_of(int i, char* out, size_t n) { std::snprintf(out, n, "name-%d", i); }
// Forty bytes holding one quote: the text insert must escape it, while the prepared paths send it
// as it is.
const char kLong[] = "it's forty bytes of text with a quote...";

void BM_InsertDriver(benchmark::State& state)
{
    ensure_data();
    xp_dbi_t* db = driver_connect(state.range(0) != 0);
    // The named parameters are set by 0-based position: :id is 0 and :d is 4.
    xp_dbistmt_t* ins =
        db->_vtbl_->prepare_stmt(db, "INSERT INTO g VALUES (:id, :a, :b, :c, :d)", -1, nullptr);
    xp_dbistmt_t* trunc = db->_vtbl_->prepare_stmt(db, "TRUNCATE TABLE g", -1, nullptr);
    // With autocommit off, each iteration's 100,000 inserts commit once in the commit call below.
    db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void*>(0));
    char name[32], num[32];
    for (auto _ : state) {
        for (int i = 0; i < kRows; i++) {
            name_of(i, name, sizeof name);
            // Column c gets a string such as "3.5" for i = 3, which the server converts to DOUBLE.
            std::snprintf(num, sizeof num, "%d.5", i);
            ins->_vtbl_->set_param_int(ins, 0, i);
            ins->_vtbl_->set_param(ins, 1, name);
            ins->_vtbl_->set_param_int(ins, 2, i * 7);
            ins->_vtbl_->set_param(ins, 3, num);
            ins->_vtbl_->set_param(ins, 4, kLong);
            // Anything but one affected row marks the run as failed, but the loop goes on.
            if (ins->_vtbl_->execute_update(ins) != 1)
                state.SkipWithError(db->last_errmsg);
        }
        db->_vtbl_->commit(db);
        // Truncating g is left out of the timing, so every iteration starts from an empty table.
        state.PauseTiming();
        trunc->_vtbl_->execute_update(trunc);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    db->_vtbl_->destroy(db);
}

void BM_InsertRawPrepared(benchmark::State& state)
{
    ensure_data();
    MYSQL* m = raw_connect();
    MYSQL_STMT* s = mysql_stmt_init(m);
    const char sql[] = "INSERT INTO g VALUES (?, ?, ?, ?, ?)";
    mysql_stmt_prepare(s, sql, sizeof sql - 1);
    // The binds point at these locals, and execute reads them on each call, so each row only
    // rewrites the values in place.
    int id = 0, b7 = 0;
    char name[32], num[32], text[64];
    // Entries 0 and 2 are the 4-byte integers; the string lengths are set for each row.
    unsigned long len[kCols] = {4, 0, 4, 0, 0};
    MYSQL_BIND b[kCols];
    std::memset(b, 0, sizeof b);
    b[0].buffer_type = MYSQL_TYPE_LONG;
    b[0].buffer = &id;
    b[1].buffer_type = MYSQL_TYPE_VAR_STRING;
    b[1].buffer = name;
    b[1].buffer_length = sizeof name;
    b[2].buffer_type = MYSQL_TYPE_LONG;
    b[2].buffer = &b7;
    b[3].buffer_type = MYSQL_TYPE_VAR_STRING;
    b[3].buffer = num;
    b[3].buffer_length = sizeof num;
    b[4].buffer_type = MYSQL_TYPE_VAR_STRING;
    b[4].buffer = text;
    b[4].buffer_length = sizeof text;
    for (int i = 0; i < kCols; i++)
        b[i].length = &len[i];
    mysql_stmt_bind_param(s, b);
    mysql_autocommit(m, 0);
    for (auto _ : state) {
        for (int i = 0; i < kRows; i++) {
            id = i;
            b7 = i * 7;
            name_of(i, name, sizeof name);
            len[1] = std::strlen(name);
            // snprintf returns the length without the NUL: "12.5" gives 4.
            len[3] = static_cast<unsigned long>(std::snprintf(num, sizeof num, "%d.5", i));
            // Copies the NUL too, but len[4] is 40, so the NUL is not sent.
            std::memcpy(text, kLong, sizeof kLong);
            len[4] = sizeof kLong - 1;
            if (mysql_stmt_execute(s))
                state.SkipWithError(mysql_stmt_error(s));
        }
        mysql_commit(m);
        state.PauseTiming();
        raw_exec(m, "TRUNCATE TABLE g");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    mysql_stmt_close(s);
    mysql_close(m);
}

void BM_InsertRawText(benchmark::State& state)
{
    ensure_data();
    MYSQL* m = raw_connect();
    // Autocommit is off, matching the other insert loops.
    mysql_autocommit(m, 0);
    char name[32], num[32], ename[80], etext[100], query[400];
    for (auto _ : state) {
        for (int i = 0; i < kRows; i++) {
            name_of(i, name, sizeof name);
            std::snprintf(num, sizeof num, "%d.5", i);
            // The escape buffers hold the worst case of 2n+1 bytes. A name of at most 31 bytes
            // needs 63, within 80; kLong's 40 bytes need 81, within 100.
            mysql_real_escape_string(m, ename, name, std::strlen(name));
            mysql_real_escape_string(m, etext, kLong, sizeof kLong - 1);
            // The numbers and num need no escaping. The explicit length n is passed to
            // mysql_real_query.
            int n = std::snprintf(query, sizeof query, "INSERT INTO g VALUES (%d, '%s', %d, '%s', '%s')", i, ename,
                                  i * 7, num, etext);
            if (mysql_real_query(m, query, static_cast<unsigned long>(n)))
                state.SkipWithError(mysql_error(m));
        }
        mysql_commit(m);
        state.PauseTiming();
        raw_exec(m, "TRUNCATE TABLE g");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    mysql_close(m);
}

// ---- Closing after one row -------------------------------------------------------------

// A million rows made by the server as they are sent; only the first is read
// before the cursor is closed and the statement destroyed, which is what is
// timed. Rows stored whole (prefetch) are freed; rows still streaming are read
// off the wire.
const char kMillion[] = "SELECT seq, CONCAT('name-', seq) FROM seq_1_to_1000000";
constexpr int kMillionRows = 1000000;

void BM_CloseDriver(benchmark::State& state)
{
    ensure_data();
    xp_dbi_t* db = driver_connect(state.range(0) != 0);
    // range(0) chooses text mode and range(1) the prefetch row count, passed through set_attr as a
    // pointer-sized integer.
    const int prefetch = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration prepares a fresh statement outside the timing, because destroy ends it
        // inside the timed part.
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, kMillion, -1, nullptr);
        st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void*>(static_cast<intptr_t>(prefetch)));
        if (st->_vtbl_->execute_query(st) != 1)
            state.SkipWithError(db->last_errmsg);
        // Only close_cursor and destroy are timed. Items count a million per iteration even though
        // one row is read.
        state.ResumeTiming();
        if (!st->_vtbl_->close_cursor(st))
            state.SkipWithError(db->last_errmsg);
        st->_vtbl_->destroy(st);
    }
    state.SetItemsProcessed(state.iterations() * kMillionRows);
    db->_vtbl_->destroy(db);
}

void BM_CloseRawPrepared(benchmark::State& state)
{
    ensure_data();
    MYSQL* m = raw_connect();
    const bool prefetch = state.range(0) != 0;
    // One binding is reused by every statement. 64 bytes hold both the id and "name-1000000".
    MYSQL_BIND b[2];
    char bufs[2][64];
    unsigned long len[2];
    my_bool null[2];
    std::memset(b, 0, sizeof b);
    for (int i = 0; i < 2; i++) {
        b[i].buffer_type = MYSQL_TYPE_STRING;
        b[i].buffer = bufs[i];
        b[i].buffer_length = sizeof bufs[i];
        b[i].length = &len[i];
        b[i].is_null = &null[i];
    }
    for (auto _ : state) {
        state.PauseTiming();
        MYSQL_STMT* s = mysql_stmt_init(m);
        mysql_stmt_prepare(s, kMillion, sizeof kMillion - 1);
        mysql_stmt_bind_result(s, b);
        // The || chain stops at the first failure. Store runs only with prefetch, and the fetch
        // only after a successful execute or store.
        if (mysql_stmt_execute(s) || (prefetch && mysql_stmt_store_result(s)) || mysql_stmt_fetch(s) != 0)
            state.SkipWithError(mysql_stmt_error(s));
        state.ResumeTiming();
        // Freeing the result and closing the statement is the timed part.
        mysql_stmt_free_result(s);
        mysql_stmt_close(s);
    }
    state.SetItemsProcessed(state.iterations() * kMillionRows);
    mysql_close(m);
}

void BM_CloseRawText(benchmark::State& state)
{
    ensure_data();
    MYSQL* m = raw_connect();
    const bool prefetch = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        mysql_query(m, kMillion);
        // mysql_store_result reads all million rows into client memory before timing resumes;
        // mysql_use_result leaves them on the wire for mysql_free_result.
        MYSQL_RES* r = prefetch ? mysql_store_result(m) : mysql_use_result(m);
        if (!r || !mysql_fetch_row(r))
            state.SkipWithError(mysql_error(m));
        state.ResumeTiming();
        mysql_free_result(r);
    }
    state.SetItemsProcessed(state.iterations() * kMillionRows);
    mysql_close(m);
}

// Iterations are fixed rather than calibrated. Arg 0 and 1 run the driver in prepared and in text
// mode, reported as text:0 and text:1.
BENCHMARK(BM_FetchDriver)->ArgName("text")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchRawPrepared)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchRawText)->Unit(benchmark::kMillisecond)->Iterations(5);
// Two iterations of 100,000 inserts each report 200,000 items.
BENCHMARK(BM_InsertDriver)->ArgName("text")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InsertRawPrepared)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InsertRawText)->Unit(benchmark::kMillisecond)->Iterations(2);
// ArgsProduct gives four runs: text 0 and 1, each with prefetch 0 and 1.
BENCHMARK(BM_CloseDriver)
    ->ArgNames({"text", "prefetch"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_CloseRawPrepared)->ArgName("prefetch")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloseRawText)->ArgName("prefetch")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
