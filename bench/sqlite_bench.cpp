// The SQLite driver against the same loops on SQLite's own API: fetching
// 100,000 rows of five text columns, and running a parameterised insert
// 100,000 times inside one transaction. The driver is loaded through the
// library's loader, as an application loads it; run with the plug-in's
// directory on the loader's search path (LD_LIBRARY_PATH=build).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbi/dbi.h"

namespace {

// Must equal the CTE's upper bound of 100000 in Database(), since both fetch loops check every
// pass against it and the insert loops run this many times.
constexpr int kRows = 100000;
const char kQuery[] = "SELECT c1, c2, c3, c4, c5 FROM wide";

// Packs an int into the pointer-sized value that set_attr takes; used only for the autocommit
// switch, 0 or 1.
void* int_value(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// A null reason prints "?" so the message line is always complete.
[[noreturn]] void die(const char* what, const char* why)
{
    std::fprintf(stderr, "sqlite_bench: %s: %s\n", what, why ? why : "?");
    std::exit(1);
}

// One database file for the run: the table "wide" of kRows rows of five
// texts, and the empty table "ins" that the insert loops fill and roll back.
struct Database {
    std::string dir, path;
    Database()
    {
        // mkdtemp rewrites the six X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/xp_sqlite_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            die("mkdtemp", "failed");
        dir = tmpl;
        path = dir + "/bench.db";
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            die("open", sqlite3_errmsg(db));
        // The recursive CTE yields i = 1 to 100000, so i = 3 gives 'alpha3', 'beta3', 'gamma-21',
        // 'delta delta delta' and '00000003'; one transaction keeps the build fast.
        sqlite3_exec(db,
                     "CREATE TABLE wide (c1 TEXT, c2 TEXT, c3 TEXT, c4 TEXT, c5 TEXT);"
                     "CREATE TABLE ins (k INTEGER, v TEXT);"
                     "BEGIN;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                     "INSERT INTO wide SELECT 'alpha' || i, 'beta' || i, 'gamma-' || (i * 7), "
                     "'delta delta delta', printf('%08d', i) FROM n;"
                     "COMMIT;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // Loader set up once, after the file exists and before any open_driver call; the
        // destructor's xpdbi_modfini pairs with it.
        xpdbi_modinit(XP_DBIKIND_SQLITE);
    }
    ~Database()
    {
        xpdbi_modfini();
        std::remove(path.c_str());
        // rmdir only succeeds on an empty directory, so the file is removed first.
        rmdir(dir.c_str());
    }
};

// Function-local static: the first benchmark to open a connection builds the file, and it is torn
// down at program exit.
Database& database()
{
    static Database d;
    return d;
}

sqlite3* open_raw()
{
    sqlite3* db = nullptr;
    // Calling database() here builds the file first, so READWRITE without CREATE finds it; NOMUTEX
    // suits one connection per benchmark thread.
    if (sqlite3_open_v2(database().path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        die("open", sqlite3_errmsg(db));
    // Both sides switch off syncing, so disk flushes don't swamp the cost being compared.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    return db;
}

xp_dbi_t* open_driver()
{
    // A null result means the plug-in could not be loaded.
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_SQLITE);
    if (!db)
        die("quorvane_sqlite.so", "not found on the loader's search path (LD_LIBRARY_PATH=build)");
    if (!db->_vtbl_->connect(db, database().path.c_str(), nullptr, nullptr))
        die("connect", db->last_errmsg);
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, "PRAGMA synchronous = OFF", -1, nullptr);
    st->_vtbl_->execute_update(st);
    st->_vtbl_->destroy(st);
    return db;
}

void BM_FetchRaw(benchmark::State& state)
{
    sqlite3* db = open_raw();
    sqlite3_stmt* st = nullptr;
    // Prepared once, outside the timed loop, so only stepping is measured.
    sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
    for (auto _ : state) {
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < 5; i++)
                benchmark::DoNotOptimize(sqlite3_column_text(st, i));
            rows++;
        }
        // Rewinds the statement so the next pass starts again from the first row.
        sqlite3_reset(st);
        if (rows != kRows)
            state.SkipWithError("wrong row count");
    }
    // Items are rows, e.g. 3 iterations report 300,000.
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void BM_FetchDriver(benchmark::State& state)
{
    xp_dbi_t* db = open_driver();
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, kQuery, -1, nullptr);
    const xp_dbistmt_methods_t* m = st->_vtbl_;
    for (auto _ : state) {
        int rows = 0;
        // execute_query returns 1 when a first row is ready and fetch returns 1 for each further
        // row; any other value ends the loop, and re-executing restarts the query each pass.
        for (int rc = m->execute_query(st); rc == 1; rc = m->fetch(st)) {
            for (int i = 0; i < 5; i++)
                benchmark::DoNotOptimize(m->get_column(st, i));
            rows++;
        }
        if (rows != kRows)
            state.SkipWithError("wrong row count");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    m->destroy(st);
    db->_vtbl_->destroy(db);
}

const char kInsert[] = "INSERT INTO ins (k, v) VALUES (?, ?)";
// The driver's statement binds by zero-based positions 0 and 1, matching :k and :v in order.
const char kInsertNamed[] = "INSERT INTO ins (k, v) VALUES (:k, :v)";
const char kValue[] = "a parameter text of some length";

void BM_InsertRaw(benchmark::State& state)
{
    sqlite3* db = open_raw();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    for (auto _ : state) {
        // An explicit BEGIN makes the 100,000 inserts one transaction instead of one each.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kRows; i++) {
            sqlite3_bind_int(st, 1, i);
            // SQLITE_STATIC lets SQLite use kValue without copying it, as it outlives the
            // statement; the length drops the terminator.
            sqlite3_bind_text(st, 2, kValue, sizeof kValue - 1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE)
                state.SkipWithError(sqlite3_errmsg(db));
            // Reset is needed before the statement can be stepped again; the bindings stay until
            // overwritten.
            sqlite3_reset(st);
        }
        // The rollback runs untimed and empties "ins", so every pass inserts into an empty table.
        state.PauseTiming();
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void BM_InsertDriver(benchmark::State& state)
{
    xp_dbi_t* db = open_driver();
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, kInsertNamed, -1, nullptr);
    const xp_dbistmt_methods_t* m = st->_vtbl_;
    for (auto _ : state) {
        // Autocommit off groups this pass's inserts into one transaction, as BEGIN does on the raw
        // side.
        db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(0));
        for (int i = 0; i < kRows; i++) {
            m->set_param_int(st, 0, i);
            m->set_param(st, 1, kValue);
            // Any result other than 1 marks the run failed with the driver's message.
            if (m->execute_update(st) != 1)
                state.SkipWithError(db->last_errmsg);
        }
        state.PauseTiming();
        // Switching autocommit back on rolls the rows back.
        db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, int_value(1));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    m->destroy(st);
    db->_vtbl_->destroy(db);
}

BENCHMARK(BM_FetchRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchDriver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertDriver)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
