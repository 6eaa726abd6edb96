// The database interface under Wine: the loader's calls over the system
// loader, the loader itself with missing and incomplete plug-ins, the null
// driver DLL, and the ODBC driver DLL on a SQLite data source reached through
// the system's ODBC32 (Wine forwards it to the host's driver manager, which
// reads the private files that ctest names in ODBCSYSINI and ODBCINI).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbi/dbi.h"
#include "support/dbi_loading.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

// The loader's four calls, file-local in the DLL, compiled into this test
// from the same source.
void* __xp_test_dlopen(const char* name);
void* __xp_test_dlsym(void* p, const char* name);
int __xp_test_dlclose(void* p);
const char* __xp_test_dlerror();

namespace {

using Clock = std::chrono::steady_clock;
using xptest::LogCapture;

// The system's own text for an error number, as the loader must pass it on;
// nullopt when the system has none.
std::optional<std::string> system_text(DWORD err)
{
    char* text = nullptr;
    DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                               nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text),
                               0, nullptr);
    if (len < 1 || !text)
        return std::nullopt;
    std::string s(text, len);
    LocalFree(text);
    return s;
}

bool ends_with_crlf(const std::string& s) { return s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0; }

// The directory of this program, where the DLLs lie, with a backslash.
std::string program_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// ---- the loader's calls over the system loader ---------------------------------

TEST(LoaderCalls, MissingModuleGivesNullAndTheSystemText)
{
    SetLastError(0);
    EXPECT_EQ(__xp_test_dlopen("quorvane_nosuch.dll"), nullptr);
    const DWORD err = GetLastError();
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    auto expect = system_text(err);
    ASSERT_TRUE(expect) << "the system has no text for error " << err;
    const std::string got = __xp_test_dlerror();
    // Kept unchanged, line ending included; Wine's wording differs from
    // Windows', so only the system's own text is the reference.
    EXPECT_EQ(got, *expect);
    EXPECT_TRUE(ends_with_crlf(got)) << got;
}

TEST(LoaderCalls, SymbolsAndClosing)
{
    void* h = __xp_test_dlopen("quorvane_nulldb.dll");
    ASSERT_NE(h, nullptr) << __xp_test_dlerror();
    EXPECT_NE(__xp_test_dlsym(h, "xp_create_nulldb"), nullptr);
    EXPECT_NE(__xp_test_dlsym(h, "xpnulldb_set_logging"), nullptr);
    // Neither a name it lacks nor one of its internals is found.
    EXPECT_EQ(__xp_test_dlsym(h, "xp_create_odbc"), nullptr);
    EXPECT_EQ(__xp_test_dlsym(h, "xp_create_ptrbag"), nullptr);
    EXPECT_EQ(__xp_test_dlclose(h), 0);
    // The only reference is gone, so the module is unloaded: the handle is
    // no longer valid.
    EXPECT_EQ(GetModuleHandleA("quorvane_nulldb.dll"), nullptr);
    EXPECT_EQ(__xp_test_dlclose(h), -1);
}

TEST(LoaderCalls, ErrorTexts)
{
    // A number the system has no text for gives the constant.
    DWORD none = 0;
    for (DWORD e : {0x2FFFFFF0u, 0x0000FFFEu, 0x20001234u})
        if (!system_text(e)) {
            none = e;
            break;
        }
    ASSERT_NE(none, 0u) << "every candidate number has a system text";
    SetLastError(none);
    EXPECT_STREQ(__xp_test_dlerror(), "No error");

    // A system text longer than the buffer is cut to 1023 bytes and a NUL.
    // Only the system's table can supply one; its texts are rarely that
    // long, so the test looks for one first.
    DWORD long_err = 0;
    std::string long_text;
    for (DWORD e = 1; e < 16384 && long_err == 0; e++) {
        auto t = system_text(e);
        if (t && t->size() > 1023) {
            long_err = e;
            long_text = *t;
        }
    }
    if (long_err == 0) {
        // Not GTEST_SKIP: Google Test reports a skip to the debugger with
        // OutputDebugString, whose exception Wine under qemu cannot unwind.
        std::printf("[   NOTE   ] no system message over 1023 bytes among the error numbers 1 to 16383: "
                    "the cut is not reachable here\n");
        return;
    }
    SetLastError(long_err);
    const char* got = __xp_test_dlerror();
    EXPECT_EQ(std::strlen(got), 1023u);
    EXPECT_EQ(std::string(got), long_text.substr(0, 1023));
}

// ---- the loader ------------------------------------------------------------

TEST(Loader, LoadsWhatIsInstalledAndReportsTheRest)
{
    // The build makes the null and ODBC drivers; a test-only MySQL driver
    // without its logging setter lies in a directory of its own, added to
    // the system's search path here.
    const std::string scenario = program_dir() + XP_WIN_DBI_SCENARIO;
    ASSERT_TRUE(SetDllDirectoryA(scenario.c_str())) << scenario;
    {
        LogCapture log;
        xpdbi_modinit_all();
        auto m = xptest::edbi_messages(log);
        ASSERT_EQ(m.size(), 3u);
        auto missing = system_text(ERROR_MOD_NOT_FOUND);
        ASSERT_TRUE(missing);
        EXPECT_EQ(m[0], "Opening db module <quorvane_oci.dll> failed: " + *missing);
        EXPECT_EQ(m[1], "Invalid module <quorvane_mysql.dll>: unable to find connection creator.\n");
        EXPECT_EQ(m[2], "Opening db module <quorvane_sqlite.dll> failed: " + *missing);
        EXPECT_TRUE(ends_with_crlf(m[2]));
    }
    SetDllDirectoryA(nullptr);

    EXPECT_TRUE(xptest::dbi_usable(XP_DBIKIND_NULLDB));
    EXPECT_TRUE(xptest::dbi_usable(XP_DBIKIND_ODBC));
    EXPECT_FALSE(xptest::dbi_usable(XP_DBIKIND_OCI));
    EXPECT_FALSE(xptest::dbi_usable(XP_DBIKIND_MYSQL)) << "a plug-in lacking an export stays unloaded";
    EXPECT_EQ(GetModuleHandleA("quorvane_mysql.dll"), nullptr) << "and is closed again";
    EXPECT_FALSE(xptest::dbi_usable(XP_DBIKIND_SQLITE));

    xpdbi_modfini();
    EXPECT_FALSE(xptest::dbi_usable(XP_DBIKIND_NULLDB));
    EXPECT_FALSE(xptest::dbi_usable(XP_DBIKIND_ODBC));
    EXPECT_EQ(GetModuleHandleA("quorvane_nulldb.dll"), nullptr);
    xpdbi_modfini();
}

// ---- the ODBC driver ------------------------------------------------------------

class Odbc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xpdbi_modinit(XP_DBIKIND_ODBC);
        xpdbi_set_logging(XP_DBIKIND_ODBC, xp_false);
    }
    static void TearDownTestSuite() { xpdbi_modfini(); }
    void SetUp() override
    {
        ASSERT_NE(GetEnvironmentVariableA("ODBCSYSINI", nullptr, 0), 0u)
            << "run through ctest, which points the host's driver manager at the build tree's files";
        ASSERT_NE(db = xp_create_dbi(XP_DBIKIND_ODBC), nullptr);
        ASSERT_EQ(db->_vtbl_->connect(db, "xpsqlite", "", ""), xp_true) << db->last_errmsg_for_log;
        exec("DROP TABLE IF EXISTS t");
        exec("CREATE TABLE t (id INTEGER, name VARCHAR(10), flag CHAR(1), note TEXT)");
    }
    void TearDown() override
    {
        if (db)
            db->_vtbl_->destroy(db);
    }
    xp_dbistmt_t* prepare(const char* sql)
    {
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql, -1, nullptr);
        EXPECT_NE(st, nullptr) << sql << ": " << (db->last_errmsg_for_log ? db->last_errmsg_for_log : "");
        return st;
    }
    int exec(const char* sql)
    {
        xp_dbistmt_t* st = prepare(sql);
        if (!st)
            return -2;
        int rc = st->_vtbl_->execute_update(st);
        st->_vtbl_->destroy(st);
        return rc;
    }
    // Every row of a query as text; nullopt for NULL.
    std::vector<std::vector<std::optional<std::string>>> rows(const char* sql)
    {
        std::vector<std::vector<std::optional<std::string>>> out;
        xp_dbistmt_t* st = prepare(sql);
        if (!st)
            return out;
        const auto* m = st->_vtbl_;
        for (int rc = m->execute_query(st); rc == 1; rc = m->fetch(st)) {
            auto& row = out.emplace_back();
            for (int i = 0; i < m->get_column_cnt(st); i++) {
                const char* v = m->get_column(st, i);
                row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            }
        }
        m->destroy(st);
        return out;
    }
    xp_dbi_t* db = nullptr;
};

TEST_F(Odbc, InsertsWithParametersAndReadsThemBack)
{
    // Longer than any buffer the driver binds for the column: it must come
    // back whole, through the lengths the driver manager writes.
    const std::string long_text(5000, 'L');
    struct Row {
        int id;
        const char* name;
        char flag;
        const char* note;  // null: SQL NULL
    } data[] = {
        {1, "alpha", 'y', "first"},
        {-7, "", 'n', nullptr},
        {2147483647, "x", 'z', long_text.c_str()},
    };
    xp_dbistmt_t* ins = prepare("INSERT INTO t (id, name, flag, note) VALUES (:id, :name, :flag, :note)");
    ASSERT_NE(ins, nullptr);
    const auto* m = ins->_vtbl_;
    EXPECT_EQ(m->get_param_cnt(ins), 4);
    EXPECT_STREQ(m->get_param_name(ins, 3), "note");
    for (const auto& r : data) {
        m->set_param_int_byname(ins, "id", r.id);
        m->set_param(ins, 1, r.name);
        m->set_param_char(ins, 2, r.flag);
        m->set_param_byname(ins, "NOTE", r.note);  // names match in any case
        EXPECT_EQ(m->execute_update(ins), 1) << db->last_errmsg_for_log;
    }
    m->destroy(ins);

    xp_dbistmt_t* sel = prepare("SELECT id, name, flag, note FROM t WHERE id >= :lo ORDER BY id");
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->is_select, xp_true);
    m = sel->_vtbl_;
    m->set_param_int(sel, 0, -100);
    ASSERT_EQ(m->execute_query(sel), 1) << db->last_errmsg_for_log;
    ASSERT_EQ(m->get_column_cnt(sel), 4);
    const char* names[] = {"id", "name", "flag", "note"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(m->get_column_name(sel, i), names[i]);
    const Row* order[] = {&data[1], &data[0], &data[2]};
    for (int n = 0; n < 3; n++) {
        const Row& r = *order[n];
        if (n > 0) {
            ASSERT_EQ(m->fetch(sel), 1) << db->last_errmsg_for_log;
        }
        EXPECT_STREQ(m->get_column(sel, 0), std::to_string(r.id).c_str());
        EXPECT_STREQ(m->get_column(sel, 1), r.name);
        EXPECT_EQ(m->get_column(sel, 2), std::string(1, r.flag));
        if (r.note)
            EXPECT_STREQ(m->get_column(sel, 3), r.note);
        else
            EXPECT_EQ(m->get_column(sel, 3), nullptr);
    }
    EXPECT_EQ(m->fetch(sel), 0);
    EXPECT_EQ(m->has_open_cursor(sel), xp_false);

    // Run again with a new value: the parameter is bound once, its value
    // read at each execution.
    m->set_param_int(sel, 0, 2);
    ASSERT_EQ(m->execute_query(sel), 1);
    EXPECT_STREQ(m->get_column(sel, 0), "2147483647");
    EXPECT_EQ(m->fetch(sel), 0);
    m->destroy(sel);
    EXPECT_EQ(db->nr_faults, 0u);
}

TEST_F(Odbc, TransactionsAndRowCounts)
{
    ASSERT_EQ(exec("INSERT INTO t (id) VALUES (1)"), 1);
    ASSERT_EQ(db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, reinterpret_cast<void*>(0)), xp_true)
        << db->last_errmsg_for_log;
    EXPECT_EQ(exec("INSERT INTO t (id) VALUES (2)"), 1);
    EXPECT_EQ(exec("INSERT INTO t (id) VALUES (3)"), 1);
    EXPECT_EQ(exec("UPDATE t SET name = 'n' WHERE id >= 2"), 2);
    EXPECT_EQ(db->_vtbl_->rollback(db), xp_true) << db->last_errmsg_for_log;
    EXPECT_EQ(rows("SELECT count(*) FROM t"), (std::vector<std::vector<std::optional<std::string>>>{{"1"}}));
    EXPECT_EQ(exec("INSERT INTO t (id) VALUES (4)"), 1);
    EXPECT_EQ(db->_vtbl_->commit(db), xp_true) << db->last_errmsg_for_log;
    EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"),
              (std::vector<std::vector<std::optional<std::string>>>{{"1"}, {"4"}}));
}

TEST_F(Odbc, FailuresCarryTheDataSourcesDiagnostics)
{
    // A prepare the source refuses: its SQLSTATE and message, then the SQL.
    const char* bad = "SELECT nosuch\nFROM t";
    EXPECT_EQ(db->_vtbl_->prepare_stmt(db, bad, -1, nullptr), nullptr);
    ASSERT_NE(db->last_errmsg, nullptr);
    const std::string msg = db->last_errmsg;
    EXPECT_EQ(msg.rfind("<", 0), 0u) << msg;
    EXPECT_NE(msg.find("nosuch"), std::string::npos) << msg;
    const std::string tail = " - SELECT nosuch FROM t";
    EXPECT_EQ(msg.size() >= tail.size() ? msg.substr(msg.size() - tail.size()) : msg, tail) << msg;
    EXPECT_EQ(std::string(db->last_errmsg_for_log).rfind("|ODBC| (", 0), 0u);
    EXPECT_EQ(db->nr_faults, 1u);

    // An UPDATE that matches no row: SQLite answers SQL_NO_DATA, a failure.
    xp_dbistmt_t* up = prepare("UPDATE t SET name = 'x' WHERE id = :id");
    ASSERT_NE(up, nullptr);
    up->_vtbl_->set_param_int(up, 0, 42);
    EXPECT_EQ(up->_vtbl_->execute_update(up), -1);
    EXPECT_NE(std::string(db->last_errmsg).find("SQL_NO_DATA"), std::string::npos) << db->last_errmsg;
    EXPECT_EQ(db->nr_faults, 2u);
    up->_vtbl_->destroy(up);

    // A data source that does not exist: the driver manager's reason.
    xp_dbi_t* other = xp_create_dbi(XP_DBIKIND_ODBC);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->_vtbl_->connect(other, "xpnosuch", "", ""), xp_false);
    ASSERT_NE(other->last_errmsg, nullptr);
    EXPECT_EQ(std::string(other->last_errmsg).rfind("<IM002>", 0), 0u) << other->last_errmsg;
    EXPECT_EQ(other->nr_faults, 0u) << "connection failures count no fault";
    other->_vtbl_->destroy(other);
}

}  // namespace
