// The OCI driver against the stand-in client: connect-string forms, logging
// in and out, the result checks, binding, columns, large objects, the break.
// Every case scripts the stand-in for itself; what the stand-in answers is
// its own reading of the client's interface, not a real client's.
#ifdef XP_OCI_STANDIN

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbi/dbi.h"
#include "heap_usage.h"
#include "oci_standin.h"
#include "stderr_capture.h"
#include "watchdog.h"

namespace {

namespace sd = ocistandin;

constexpr uint32_t kDead = 0xFFFFFFFFu;

// get_param's value; none for null.
std::optional<std::string> held(xp_dbistmt_t* st, int idx)
{
    const char* v = st->_vtbl_->get_param(st, idx);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
// What the client received as a text, or as an integer; none for NULL.
std::optional<std::string> sent_text(const sd::Bound& b)
{
    return b.null ? std::nullopt : std::optional<std::string>(b.text);
}
std::optional<int> sent_int(const sd::Bound& b) { return b.null ? std::nullopt : std::optional<int>(b.integer); }

class Oci : public ::testing::Test {
protected:
    void SetUp() override
    {
        sd::reset();
        handles0 = sd::live_handles();
        descriptors0 = sd::live_descriptors();
        xpdbi_modinit(XP_DBIKIND_OCI);
        xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
        db = xp_create_dbi(XP_DBIKIND_OCI);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        if (db)
            db->_vtbl_->destroy(db);
        EXPECT_EQ(sd::live_handles(), handles0) << "a handle outlived its connection";
        EXPECT_EQ(sd::live_descriptors(), descriptors0) << "a descriptor outlived its statement";
    }
    void connect() { ASSERT_EQ(db->_vtbl_->connect(db, "db", "scott", "tiger"), xp_true) << msg(); }
    xp_dbistmt_t* prepare(const char* sql, int len = -1)
    {
        xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql, len, nullptr);
        EXPECT_NE(st, nullptr) << msg();
        return st;
    }
    // A statement of sql on a stand-in emptied and scripted to answer it
    // with a, so that its records are this statement's alone.
    xp_dbistmt_t* prepare_anew(const char* sql, const sd::Answer& a)
    {
        sd::reset();
        sd::answer(sql, a);
        return prepare(sql);
    }
    std::string msg() const { return db->last_errmsg ? db->last_errmsg : "(none)"; }
    bool set_attr(xp_dbattr_t a, int v) { return db->_vtbl_->set_attr(db, a, reinterpret_cast<void*>(intptr_t{v})); }

    xp_dbi_t* db = nullptr;
    int handles0 = 0, descriptors0 = 0;
};

// ---- Connection -------------------------------------------------------------------

TEST_F(Oci, ConnectStringForms)
{
    const std::string rac_desc = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=h)(PORT=1))(CONNECT_DATA=(SID=S)))";
    const std::string long_255(255, 'x'), long_256(256, 'x');
    struct Case {
        std::string connstr;
        const char* error;      // null: accepted
        std::string attached;   // what the client was given
    } cases[] = {
        {"mydb", nullptr, "mydb"},
        {rac_desc, nullptr, rac_desc},
        {"!tcp:dbhost:1521:ORCL", nullptr,
         "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=dbhost)(PORT=1521))(CONNECT_DATA=(SID=ORCL)))"},
        {"!RAC:" + rac_desc, nullptr, rac_desc},
        {"!RAC:" + long_255, nullptr, long_255},
        {"!RAC:" + long_256, "Invalid Connection String: %s", ""},
        {"!tcp:" + std::string(200, 'h') + ":1521:ORCL", "Invalid Connection String: %s", ""},
        {"!tcp:dbhost:1521x:ORCL", "Invalid Port Number in Connection String: %s", ""},
        {"!tcp:dbhost::ORCL", "Invalid Port Number in Connection String: %s", ""},
        {"!tcp:dbhost:65535:ORCL", nullptr,
         "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=dbhost)(PORT=65535))(CONNECT_DATA=(SID=ORCL)))"},
        {"!tcp:dbhost:67057:ORCL", "Invalid Port Number in Connection String: %s", ""},
        {"!tcp:dbhost:-1521:ORCL", "Invalid Port Number in Connection String: %s", ""},
        {"!tcp:dbhost:0:ORCL", "Invalid Port Number in Connection String: %s", ""},
        {"!tcp:dbhost:1521", "Invalid Connection String: %s", ""},
        {"!tcp:dbhost:1521:ORCL:extra", "Invalid Connection String: %s", ""},
        {"!rac:" + rac_desc, "Invalid Protocol String: %s", ""},
        {"!RAC:(DESCRIPTION=(HOST=h:1))", "Invalid Connection String: %s", ""},
        {"!tcp:h)(PORT=9:1521:ORCL", "Invalid Connection String: %s", ""},
        {"!tcp:dbhost:1521:ORCL)(SERVER=DEDICATED", "Invalid Connection String: %s", ""},
        {"!tcp=x:dbhost:1521:ORCL", "Invalid Connection String: %s", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connstr);
        sd::reset();
        xp_dbi_t* conn = xp_create_dbi(XP_DBIKIND_OCI);
        xp_bool ok = conn->_vtbl_->connect(conn, c.connstr.c_str(), "scott", "tiger");
        if (c.error) {
            EXPECT_EQ(ok, xp_false);
            char want[1024];
            std::snprintf(want, sizeof want, c.error, c.connstr.c_str());
            EXPECT_EQ(std::string(conn->last_errmsg), std::string(want).substr(0, std::strlen(conn->last_errmsg)));
            EXPECT_EQ(conn->nr_faults, 0u);
            EXPECT_TRUE(sd::calls().empty()) << "refused before any handle exists";
        } else {
            EXPECT_EQ(ok, xp_true) << (conn->last_errmsg ? conn->last_errmsg : "");
            EXPECT_EQ(sd::attached_to(), c.attached);
            EXPECT_EQ(sd::user(), "scott");
        }
        conn->_vtbl_->destroy(conn);
        EXPECT_EQ(sd::live_handles(), handles0);
    }
}

// Each login step failing in turn: the steps before it are undone in
// reverse, no handle stays, and the connection can log in afterwards.
TEST_F(Oci, FailedLoginStepLeavesNothing)
{
    const char* denied = "<1017> ORA-01017: invalid username/password; logon denied second line";
    struct Case {
        const char* call;
        int nth;
        int rc;
        const char* text;
        bool attached;  // the server was attached before the failure
        bool begun;     // the session was begun before the failure
    } cases[] = {
        // Before the error handle exists the client has no record to give.
        {"OCIEnvCreate", 1, -1, "OCI_ERROR", false, false},
        {"OCIHandleAlloc", 1, -1, "OCI_ERROR", false, false},
        {"OCIHandleAlloc", 2, -2, "OCI_INVALID_HANDLE", false, false},
        {"OCIHandleAlloc", 3, -2, "OCI_INVALID_HANDLE", false, false},
        {"OCIServerAttach", 1, -1, denied, false, false},
        {"OCIAttrSet", 1, -1, denied, true, false},
        {"OCIHandleAlloc", 4, -2, "OCI_INVALID_HANDLE", true, false},
        {"OCIAttrSet", 2, -1, denied, true, false},
        {"OCIAttrSet", 3, -1, denied, true, false},
        {"OCISessionBegin", 1, -1, denied, true, false},
        {"OCIAttrSet", 4, -1, denied, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        sd::reset();
        sd::fail(c.call, c.rc, 1017, "ORA-01017: invalid username/password; logon denied\nsecond line", c.nth);
        EXPECT_EQ(db->_vtbl_->connect(db, "db", "scott", "tiger"), xp_false);
        EXPECT_EQ(sd::live_handles(), handles0);
        auto calls = sd::calls();
        auto called = [&](const char* n) { return std::find(calls.begin(), calls.end(), n) != calls.end(); };
        EXPECT_EQ(called("OCIServerDetach"), c.attached);
        EXPECT_EQ(called("OCISessionEnd"), c.begun);
        EXPECT_EQ(msg(), c.text);
        EXPECT_EQ(db->nr_faults, 1u);
        db->_vtbl_->destroy(db);
        db = xp_create_dbi(XP_DBIKIND_OCI);
    }
    // Nothing of a failed attempt stays in the way of the next.
    sd::fail("OCISessionBegin", -1, 1017, "ORA-01017");
    EXPECT_EQ(db->_vtbl_->connect(db, "db", "scott", "tiger"), xp_false);
    connect();
}

TEST_F(Oci, DestroyReleasesStatementsColumnsAndSession)
{
    connect();
    sd::Answer a;
    a.columns = {{"D", sd::kDate, 7}, {"T", sd::kTimestampTz, 13}, {"L", sd::kClob, 4000}, {"B", sd::kBlob, 4000}};
    a.rows = {{sd::date({}), sd::date({}), sd::lob("x"), sd::lob("y")}, {sd::null(), sd::null(), sd::null(), sd::null()}};
    sd::answer("SELECT d, t, l, b FROM t", a);
    xp_dbistmt_t* st = prepare("SELECT d, t, l, b FROM t");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
    EXPECT_STREQ(st->_vtbl_->get_column(st, 2), "x");
    prepare("SELECT :a FROM DUAL");
    EXPECT_GT(sd::live_descriptors(), descriptors0);
    db->_vtbl_->destroy(db);
    db = nullptr;
    auto calls = sd::calls();
    auto pos = [&](const char* n) { return std::find(calls.begin(), calls.end(), n) - calls.begin(); };
    EXPECT_LT(pos("OCISessionEnd"), pos("OCIServerDetach"));
}

// A client result reported on commit (autocommit off), by the check table.
TEST_F(Oci, CheckTable)
{
    connect();
    ASSERT_TRUE(set_attr(XP_DBATTR_AUTOCOMMIT, 0));
    struct Case {
        int rc, errnum;
        const char* record;
        bool ok;
        const char* text;
        int errcode;
        uint32_t faults_added;
    } cases[] = {
        {1, 0, "", true, nullptr, 0, 0},
        {99, 0, "", false, "OCI_NEED_DATA", 0, 0},
        {100, 0, "", false, "OCI_NO_DATA", 0, 0},
        {-3123, 0, "", false, "OCI_STILL_EXECUTING", 0, 0},
        {-2, 0, "", false, "OCI_INVALID_HANDLE", 0, 1},
        {-24200, 0, "", false, "OCI_CONTINUE", 0, 0},
        {42, 0, "", false, "Unknown OCI error", 0, 0},
        {-1, 3113, "ORA-03113: end-of-file on communication channel\nProcess ID: 0", false,
         "<3113> ORA-03113: end-of-file on communication channel Process ID: 0", 3113, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        uint32_t before = db->nr_faults;
        sd::fail("OCITransCommit", c.rc, c.errnum, c.record);
        EXPECT_EQ(db->_vtbl_->commit(db), c.ok ? xp_true : xp_false);
        if (c.text) {
            EXPECT_EQ(msg(), c.text);
            EXPECT_EQ(std::string(db->last_errmsg_for_log).rfind("|EOCI| (", 0), 0u);
        }
        EXPECT_EQ(db->last_errcode, c.errcode);
        EXPECT_EQ(db->nr_faults, before + c.faults_added);
    }
}

TEST_F(Oci, LostConnectionNumbersSetTheDeadMarkWhichStays)
{
    for (int code : {28, 1089, 3114, 3134, 3135, 12541}) {
        SCOPED_TRACE(code);
        db->_vtbl_->destroy(db);
        db = xp_create_dbi(XP_DBIKIND_OCI);
        connect();
        set_attr(XP_DBATTR_AUTOCOMMIT, 0);
        sd::fail("OCITransRollback", -1, code, "ORA-lost");
        EXPECT_EQ(db->_vtbl_->rollback(db), xp_false);
        EXPECT_EQ(db->nr_faults, kDead);
        sd::fail("OCITransRollback", -1, 3113, "ORA-03113");
        EXPECT_EQ(db->_vtbl_->rollback(db), xp_false);
        EXPECT_EQ(db->nr_faults, kDead) << "counting stops at the dead mark";
        EXPECT_EQ(db->_vtbl_->rollback(db), xp_true) << "a dead connection still passes calls on";
    }
}

// Errors are logged through the driver's own hook; the password never is.
TEST_F(Oci, LoggedLoginErrorsCarryNoPassword)
{
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_true);
    std::string logged;
    {
        xptest::StderrCapture cap;
        sd::fail("OCISessionBegin", -1, 1017, "ORA-01017: invalid username/password; logon denied");
        EXPECT_EQ(db->_vtbl_->connect(db, "!tcp:h:1x:S", "scott", "s3cret-pw"), xp_false);
        EXPECT_EQ(db->_vtbl_->connect(db, "db", "scott", "s3cret-pw"), xp_false);
        logged = cap.text();
    }
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    EXPECT_NE(logged.find("|EOCI|"), std::string::npos);
    EXPECT_NE(logged.find("ORA-01017"), std::string::npos);
    EXPECT_EQ(logged.find("s3cret-pw"), std::string::npos);
}

TEST_F(Oci, AttributesAreOnlyStored)
{
    const xp_dbattr_t attrs[] = {XP_DBATTR_AUTOCOMMIT, XP_DBATTR_NAMED_BIND, XP_DBATTR_LOB_SIZE, XP_DBATTR_PIECEWISE_SIZE};
    for (xp_dbattr_t a : attrs) {
        EXPECT_TRUE(set_attr(a, 7));
        int v = 0;
        EXPECT_TRUE(db->_vtbl_->get_attr(db, a, reinterpret_cast<void**>(&v)));
        EXPECT_EQ(v, 7);
    }
    EXPECT_FALSE(db->_vtbl_->set_attr(db, XP_DBATTR_CHARSET, const_cast<char*>("UTF8")));
    EXPECT_EQ(msg(), "Invalie attribute type for Connection: 4");
    void* v;
    EXPECT_FALSE(db->_vtbl_->get_attr(db, XP_DBATTR_CHARSET, &v));
    EXPECT_EQ(msg(), "Invalid attribute type for Connection: 4");
    EXPECT_EQ(db->nr_faults, 0u);
    // Autocommit is on from creation: commit and rollback touch nothing.
    xp_dbi_t* fresh = xp_create_dbi(XP_DBIKIND_OCI);
    EXPECT_TRUE(fresh->_vtbl_->commit(fresh));
    EXPECT_TRUE(fresh->_vtbl_->rollback(fresh));
    fresh->_vtbl_->destroy(fresh);
    EXPECT_TRUE(sd::calls().empty());
}

TEST_F(Oci, AutocommitCommitsEachUpdateOnSuccess)
{
    connect();
    sd::Answer a;
    a.row_count = 3;
    sd::answer("UPDATE t SET a = 1", a);
    xp_dbistmt_t* st = prepare("UPDATE t SET a = 1");
    EXPECT_EQ(st->_vtbl_->execute_update(st), 3);
    set_attr(XP_DBATTR_AUTOCOMMIT, 0);
    EXPECT_EQ(st->_vtbl_->execute_update(st), 3);
    auto ex = sd::executions();
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_TRUE(ex[0].commit);
    EXPECT_FALSE(ex[1].commit);
    EXPECT_EQ(ex[0].iters, 1u);
    EXPECT_TRUE(db->_vtbl_->commit(db));
    EXPECT_EQ(sd::commits(), 2);
    EXPECT_EQ(db->nr_execs, 2u);
}

// ---- Preparing --------------------------------------------------------------------

TEST_F(Oci, PrepareGivesExactlyLenBytesAndReportsWithTheText)
{
    connect();
    xp_dbistmt_t* st = prepare("SELECT 1 FROM DUAL; garbage", 18);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(sd::prepared().back(), "SELECT 1 FROM DUAL");
    EXPECT_EQ(st->is_select, xp_true);
    EXPECT_STREQ(st->name, "OCISTMT_0");

    sd::fail("OCIStmtPrepare", -1, 900, "ORA-00900: invalid SQL statement\n");
    EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "SELEC\n1", -1, nullptr), nullptr);
    EXPECT_EQ(msg(), "<900> ORA-00900: invalid SQL statement  - SELEC 1");
    sd::fail("OCIStmtGetBindInfo", -1, 1036, "ORA-01036: illegal variable name/number");
    EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "SELECT :a FROM DUAL", -1, nullptr), nullptr);
    EXPECT_EQ(msg(), "<1036> ORA-01036: illegal variable name/number - SELECT :a FROM DUAL");
    EXPECT_EQ(db->stmts.cnt, 1);
}

TEST_F(Oci, BindNamesAsTheClientReportsThem)
{
    connect();
    sd::Answer a;
    a.names_given = true;
    a.bind_names = {"N$ID", "S$NAME", "X"};
    const char* sql = "UPDATE t SET name = :S$name, x = :x WHERE id = :N$id AND y = :y";
    sd::answer(sql, a);
    xp_dbistmt_t* st = prepare(sql);
    ASSERT_EQ(st->_vtbl_->get_param_cnt(st), 4);
    EXPECT_STREQ(st->_vtbl_->get_param_name(st, 0), "ID");
    EXPECT_STREQ(st->_vtbl_->get_param_name(st, 1), "NAME");
    EXPECT_STREQ(st->_vtbl_->get_param_name(st, 2), "X");
    EXPECT_STREQ(st->_vtbl_->get_param_name(st, 3), "") << "a name the client did not report is not used";
    EXPECT_EQ(st->_vtbl_->get_param_name(st, 4), nullptr);
    EXPECT_EQ(msg(), "Invalid parameter index number: 4 (paramcnt=4)");

    // Named binding is decided at prepare.
    set_attr(XP_DBATTR_NAMED_BIND, 0);
    xp_dbistmt_t* unnamed = prepare(sql);
    set_attr(XP_DBATTR_NAMED_BIND, 1);
    unnamed->_vtbl_->set_param_int_byname(unnamed, "x", 1);
    EXPECT_EQ(msg(), "Named binding not enabled for this connection");
    st->_vtbl_->set_param_int_byname(st, "nobody", 1);
    EXPECT_EQ(msg(), "Named binding not enabled for this connection") << "an unknown name is ignored";
}

// ---- Binding ----------------------------------------------------------------------

class OciBind : public Oci {
protected:
    void SetUp() override
    {
        Oci::SetUp();
        connect();
        sd::Answer a;
        a.row_count = 1;
        sd::answer(sql, a);
        st = prepare(sql);
    }
    // The values the client saw at the last execution.
    sd::Bound run()
    {
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << msg();
        auto ex = sd::executions();
        return ex.empty() || ex.back().values.empty() ? sd::Bound{} : ex.back().values[0];
    }
    // Bindings of the text parameter.
    size_t nbinds() const
    {
        auto b = sd::binds();
        return static_cast<size_t>(std::count_if(b.begin(), b.end(), [](const sd::BindCall& c) { return c.pos == 2; }));
    }
    const char* sql = "UPDATE t SET a = :N$num WHERE b = :txt";
    xp_dbistmt_t* st = nullptr;
};

TEST_F(OciBind, TextSizesAroundTheAllocationSteps)
{
    st->_vtbl_->set_param_int(st, 0, 1);
    struct Case {
        size_t len;
        int bound_size;  // -1: not bound again
    } cases[] = {
        {3998, 3999},  // 3999 + 1 bytes: still exact
        {3999, 4000},  // 4001 bytes: a 4096-byte buffer, made anew
        {4094, 4095},  // still within 4096: the bound size grows
        {4094, -1},    // nothing changed
        {4095, 4096},  // 4097: 8192 bytes
        {10, -1},      // shorter: the old binding holds
        {0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::string v(c.len, 'v');
        if (c.len)
            v[c.len - 1] = 'e';
        size_t before = nbinds();
        st->_vtbl_->set_param(st, 1, v.c_str());
        EXPECT_EQ(st->_vtbl_->execute_update(st), 1) << msg();
        auto ex = sd::executions().back();
        EXPECT_EQ(ex.values[1].text, v) << "no tail of a longer earlier value";
        if (c.bound_size < 0) {
            EXPECT_EQ(nbinds(), before);
        } else {
            ASSERT_EQ(nbinds(), before + 1);
            EXPECT_EQ(sd::binds().back().size, c.bound_size);
            EXPECT_EQ(sd::binds().back().type, 5);
        }
    }
}

TEST_F(OciBind, StateChangesRebindAndSameStateDoesNot)
{
    st->_vtbl_->set_param_int(st, 0, 1);
    st->_vtbl_->set_param_int(st, 1, 5);
    run();
    auto ex = sd::executions().back();
    EXPECT_EQ(ex.values[1].type, 3);
    EXPECT_EQ(ex.values[1].integer, 5);
    size_t n = nbinds();
    st->_vtbl_->set_param_int(st, 1, 6);
    run();
    EXPECT_EQ(nbinds(), n) << "a new integer needs no new binding";
    EXPECT_EQ(sd::executions().back().values[1].integer, 6);
    st->_vtbl_->set_param(st, 1, "abc");
    run();
    EXPECT_EQ(nbinds(), n + 1);
    EXPECT_EQ(sd::executions().back().values[1].text, "abc");
    st->_vtbl_->set_param_char(st, 1, 'x');
    run();
    EXPECT_EQ(sd::executions().back().values[1].text, "x");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "x");
    st->_vtbl_->set_param(st, 1, nullptr);
    run();
    EXPECT_TRUE(sd::executions().back().values[1].null);
    EXPECT_EQ(st->_vtbl_->get_param(st, 1), nullptr);
}

TEST_F(OciBind, SetParamMemBindsExactlyItsBytes)
{
    st->_vtbl_->set_param_int(st, 0, 1);
    const char bytes[] = "abcdefgh-and-more";
    st->_vtbl_->set_param_mem(st, 1, bytes, 8);
    run();
    EXPECT_EQ(sd::executions().back().values[1].text, "abcdefgh");
    st->_vtbl_->set_param_mem(st, 1, "xyz-unterminated", 2);
    run();
    EXPECT_EQ(sd::executions().back().values[1].text, "xy");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "xy");
    st->_vtbl_->set_param_mem_byname(st, "TXT", "q", 1);
    run();
    EXPECT_EQ(sd::executions().back().values[1].text, "q");
}

TEST_F(OciBind, NumericOnlyParametersTakeTheLeadingInteger)
{
    st->_vtbl_->set_param(st, 1, "t");
    struct Case {
        const char* value;
        int len;  // -1: through set_param
        int want;
    } cases[] = {
        {"12ab", -1, 12},       {"ab", -1, 0},           {"12345", 2, 12},
        {"  -7", -1, -7},       {"99999999999", -1, INT_MAX}, {"-99999999999", -1, INT_MIN},
        {"42", 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.len < 0)
            st->_vtbl_->set_param(st, 0, c.value);
        else
            st->_vtbl_->set_param_mem(st, 0, c.value, c.len);
        sd::Bound b = run();
        EXPECT_EQ(b.type, 3);
        EXPECT_EQ(b.integer, c.want);
    }
}

TEST_F(OciBind, UnsetParametersAndClearing)
{
    st->_vtbl_->set_param_int(st, 0, 1);
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_EQ(msg(), "Parameter (idx=1) not set!");
    EXPECT_EQ(std::string(db->last_errmsg_for_log).find("<OCISTMT"), std::string::npos)
        << "reported on the connection";
    EXPECT_EQ(db->nr_faults, 0u);
    EXPECT_EQ(st->_vtbl_->get_param(st, 1), nullptr);
    EXPECT_EQ(msg(), "Parameter (idx=1) not set!");
    st->_vtbl_->set_param(st, 1, "a");
    run();
    st->_vtbl_->clear_params(st);
    EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
    EXPECT_EQ(msg(), "Parameter (idx=0) not set!");
    EXPECT_EQ(sd::executions().size(), 1u);
}

// A setting refused (a negative length) is the statement's pending error:
// every setting after it does nothing, not even report a fault of its own,
// until the next execution fails with the refusal's text without running;
// the execution after that sends the values held before the refusal.
// clear_params drops the refusal.
TEST_F(OciBind, SettersDoNothingWhileARefusedSettingIsPending)
{
    struct Case {
        const char* what;
        void (*set)(xp_dbistmt_t* st);
    };
    const Case cases[] = {
        {"set_param", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 1, "new"); }},
        {"set_param_mem", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 1, "new", 3); }},
        {"set_param_int", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 99); }},
        {"set_param_char", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 1, 'n'); }},
        {"set_param_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "TXT", "new"); }},
        {"set_param_mem_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem_byname(st, "txt", "new", 3); }},
        {"set_param_int_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int_byname(st, "num", 99); }},
        {"set_param_char_byname", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char_byname(st, "txt", 'n'); }},
        {"an index out of range", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 7, 1); }},
        {"another refused length", [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "1", -9); }},
        {"another refused length by name",
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem_byname(st, "num", "1", -9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st->_vtbl_->set_param_int(st, 0, 1);
        st->_vtbl_->set_param(st, 1, "old");
        run();
        const size_t runs = sd::executions().size();
        st->_vtbl_->set_param_mem(st, 1, "zz", -5);
        EXPECT_EQ(st->bind_erridx, 1);
        EXPECT_EQ(msg(), "Invalid parameter length: -5");
        c.set(st);
        EXPECT_EQ(st->bind_erridx, 1);
        EXPECT_EQ(msg(), "Invalid parameter length: -5");
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_EQ(msg(), "Invalid parameter length: -5");
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_EQ(sd::executions().size(), runs) << "the refused execution ran";
        ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << msg();
        const sd::Execution ex = sd::executions().back();
        ASSERT_EQ(ex.values.size(), 2u);
        EXPECT_EQ(ex.values[0].type, 3);
        EXPECT_EQ(ex.values[0].integer, 1);
        EXPECT_EQ(ex.values[1].text, "old");
    }
    // clear_params drops the refusal: setters work again and the next
    // execution runs with what they set.
    st->_vtbl_->set_param_mem(st, 1, "zz", -5);
    st->_vtbl_->clear_params(st);
    EXPECT_EQ(st->bind_erridx, -1);
    st->_vtbl_->set_param_int(st, 0, 2);
    st->_vtbl_->set_param(st, 1, "after");
    sd::Bound b = run();
    EXPECT_EQ(b.integer, 2);
    EXPECT_EQ(sd::executions().back().values[1].text, "after");
}

TEST_F(Oci, OutParametersGiveTheirValuesThroughGetParam)
{
    connect();
    const char* sql = "CALL p(:a, :b, :c, :d)";
    sd::Answer a;
    a.on_execute = [](std::vector<sd::Bound>& v) {
        v[0].set_text("hello");
        v[1].set_int(42);
        v[2].set_text("y");
        v[3].set_null();
    };
    sd::answer(sql, a);
    xp_dbistmt_t* st = prepare(sql);
    EXPECT_EQ(st->is_select, xp_false);
    int kind = 0;
    EXPECT_TRUE(st->_vtbl_->get_attr(st, XP_DBATTR_STMT_TYPE, reinterpret_cast<void**>(&kind)));
    EXPECT_EQ(kind, XP_DBISTMT_TYPE_CALL);
    st->_vtbl_->register_out_param(st, 0, 32);
    st->_vtbl_->register_out_param_byname(st, "B", -1);
    st->_vtbl_->register_out_param(st, 2, -2);
    st->_vtbl_->register_out_param(st, 3, 8);
    EXPECT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
    EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "hello");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "42");
    EXPECT_STREQ(st->_vtbl_->get_param(st, 2), "y");
    EXPECT_EQ(st->_vtbl_->get_param(st, 3), nullptr);
    EXPECT_EQ(sd::binds()[0].size, 33) << "room for the 32 bytes registered and a terminator";
    // Cleared, an OUT parameter stays registered and goes in as NULL.
    st->_vtbl_->clear_params(st);
    EXPECT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
    EXPECT_TRUE(sd::executions().back().values[0].null);
}

// Registering an OUT parameter keeps a value set before it (an INOUT
// parameter's), turned into the kind registered, and the client receives
// it; one registered without a value sends NULL and hands none out until an
// execution brings one.
TEST_F(Oci, OutRegistrationKeepsTheValueSetBefore)
{
    connect();
    const char* sql = "CALL both_ways(:c, :n)";
    sd::Answer a;
    a.on_execute = [](std::vector<sd::Bound>& v) {
        if (!v[0].null)
            v[0].set_text(v[0].text + "!");
        if (!v[1].null)
            v[1].set_int(v[1].integer + 1);
    };
    using V = std::optional<std::string>;
    struct Case {
        const char* what;
        void (*setup)(xp_dbistmt_t* st);
        V before[2];  // get_param before the execution
        V sent_c;     // the text the client received
        std::optional<int> sent_n;
        V after[2];
    };
    const Case cases[] = {
        {"nothing set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {}, {}, {}, {}},
        {"set in the kind registered, the text's buffer growing",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, "ab");
             st->_vtbl_->set_param_int(st, 1, 5);
             st->_vtbl_->register_out_param(st, 0, 30);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {"ab", "5"}, "ab", 5, {"ab!", "6"}},
        {"set in the other kind, registered by name",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 7);
             st->_vtbl_->set_param(st, 1, "41x");
             st->_vtbl_->register_out_param_byname(st, "C", 10);
             st->_vtbl_->register_out_param_byname(st, "N", -1);
         },
         {"7", "41"}, "7", 41, {"7!", "42"}},
        {"characters",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_char(st, 0, 'x');
             st->_vtbl_->set_param_char(st, 1, '3');
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {"x", "3"}, "x", 3, {"x!", "4"}},
        {"NULL set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param(st, 0, nullptr);
             st->_vtbl_->set_param_int(st, 1, 1);
             st->_vtbl_->set_param(st, 1, nullptr);
             st->_vtbl_->register_out_param(st, 0, 10);
             st->_vtbl_->register_out_param(st, 1, -1);
         },
         {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xp_dbistmt_t* st = prepare_anew(sql, a);
        ASSERT_NE(st, nullptr);
        c.setup(st);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(held(st, i), c.before[i]) << "before, parameter " << i;
        ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
        const sd::Execution ex = sd::executions().back();
        ASSERT_EQ(ex.values.size(), 2u);
        EXPECT_EQ(sent_text(ex.values[0]), c.sent_c);
        EXPECT_EQ(ex.values[1].type, 3);
        EXPECT_EQ(sent_int(ex.values[1]), c.sent_n);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(held(st, i), c.after[i]) << "after, parameter " << i;
        st->_vtbl_->destroy(st);
    }
}

// An execution that fails hands out no OUT value, not the last execution's
// nor what the client wrote before it failed, however it stops and
// whichever call runs it. What is held (an INOUT parameter's value among it)
// is what the next execution sends.
TEST_F(Oci, FailedExecutionHandsOutNoEarlierOutValue)
{
    connect();
    const char* sql = "CALL io(:a, :b, :c)";
    sd::Answer a;
    a.on_execute = [](std::vector<sd::Bound>& v) {
        int in = v[0].type == 3 ? v[0].integer : std::atoi(v[0].text.c_str());
        v[1].set_int(in * 2);
        v[2].set_text(v[2].text + "+");
    };
    struct Case {
        const char* what;
        void (*stop)(xp_dbistmt_t* st, bool query);
        // The stopped execution's error text, by the call that ran it.
        const char* update_text;
        const char* query_text;
        bool ran;  // the client ran it (and wrote its OUT values)
        void (*mend)(xp_dbistmt_t* st);
        const char* c_sent;  // the INOUT value the next execution sends
    };
    const Case cases[] = {
        {"a refused setting", [](xp_dbistmt_t* st, bool) { st->_vtbl_->set_param_mem(st, 0, "10", -1); },
         "Invalid parameter length: -1", "Invalid parameter length: -1", false,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 10); }, "z+"},
        {"a parameter not set", [](xp_dbistmt_t* st, bool) { st->_vtbl_->clear_params(st); },
         "Parameter (idx=0) not set!", "Parameter (idx=0) not set!", false,
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 0, 10);
             st->_vtbl_->set_param(st, 2, "y");
         },
         "y"},
        // A text in place of the integer is bound anew, and the binding fails.
        {"the client refusing a binding",
         [](xp_dbistmt_t* st, bool) {
             sd::fail("OCIBindByPos", -1, 1036, "ORA-01036: illegal variable name/number");
             st->_vtbl_->set_param(st, 0, "10");
         },
         "<1036> ORA-01036: illegal variable name/number", "<1036> ORA-01036: illegal variable name/number", false,
         [](xp_dbistmt_t*) {}, "z+"},
        {"the client refusing the execution",
         [](xp_dbistmt_t* st, bool) {
             sd::fail("OCIStmtExecute", -1, 6550, "ORA-06550: line 1, column 7");
             st->_vtbl_->set_param_int(st, 0, 10);
         },
         "<6550> ORA-06550: line 1, column 7", "<6550> ORA-06550: line 1, column 7", false,
         [](xp_dbistmt_t*) {}, "z+"},
        // The client ran the call and wrote its values, then the execution
        // failed: the row count refused, or run as a query, which a call
        // without a result is not. What it wrote is never sent: the value
        // held is the last successful execution's.
        {"a failure after the client ran it",
         [](xp_dbistmt_t* st, bool query) {
             if (!query)
                 sd::fail("OCIAttrGet", -1, 1041, "ORA-01041: internal error. hostdef extension doesn't exist");
             st->_vtbl_->set_param_int(st, 0, 11);
         },
         "<1041> ORA-01041: internal error. hostdef extension doesn't exist", "<24333> ORA-24333: zero iteration count ",
         true, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 10); }, "z+"},
    };
    for (const Case& c : cases)
        for (bool query : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (query ? ", execute_query" : ", execute_update"));
            xp_dbistmt_t* st = prepare_anew(sql, a);
            ASSERT_NE(st, nullptr);
            st->_vtbl_->register_out_param(st, 1, -1);
            st->_vtbl_->register_out_param(st, 2, 40);
            st->_vtbl_->set_param_int(st, 0, 9);
            st->_vtbl_->set_param(st, 2, "z");
            ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
            ASSERT_STREQ(st->_vtbl_->get_param(st, 1), "18");
            ASSERT_STREQ(st->_vtbl_->get_param(st, 2), "z+");
            const size_t runs = sd::executions().size();

            c.stop(st, query);
            EXPECT_EQ(query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st), -1);
            EXPECT_EQ(msg(), query ? c.query_text : c.update_text);
            EXPECT_STREQ(st->_vtbl_->get_param(st, 1), nullptr);
            EXPECT_STREQ(st->_vtbl_->get_param(st, 2), nullptr);
            EXPECT_EQ(sd::executions().size(), runs + (c.ran ? 1 : 0));

            c.mend(st);
            ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
            const sd::Execution ex = sd::executions().back();
            ASSERT_EQ(ex.values.size(), 3u);
            EXPECT_EQ(ex.values[2].text, c.c_sent);
            EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "20");
            EXPECT_STREQ(st->_vtbl_->get_param(st, 2), (std::string(c.c_sent) + "+").c_str());
            st->_vtbl_->destroy(st);
        }
}

// The client reads each value from an area of the driver's own and, in a
// call or a block, may write into it, also before the execution fails and
// into a parameter that is no OUT parameter. Only an OUT parameter's value,
// and only from an execution that succeeded, becomes a value held: the next
// execution sends what the application holds.
TEST_F(Oci, WhatTheClientWritesIsHeldOnlyAsASuccessfulOutValue)
{
    connect();
    const char* sql = "BEGIN p(:a, :n, :ch); END;";
    using V = std::optional<std::string>;
    struct Case {
        const char* what;
        bool out;        // the three are registered OUT parameters
        int error;       // the written execution then fails with it; 0 succeeds
        bool nulls;      // the client writes NULL indicators instead of values
        V got[3];        // get_param after the written execution
        V next_a;        // what the next execution sends
        std::optional<int> next_n;
        V next_ch;
    };
    const V w = "written-before-failure";
    const Case cases[] = {
        {"OUT, failed", true, 6550, false, {}, "keep", 5, "k"},
        {"OUT, failed after writing NULL", true, 6550, true, {}, "keep", 5, "k"},
        {"OUT, succeeded", true, 0, false, {w, "777", "w"}, w, 777, "w"},
        {"OUT, succeeded with NULL", true, 0, true, {}, {}, {}, {}},
        {"IN, failed", false, 6550, false, {"keep", "5", "k"}, "keep", 5, "k"},
        {"IN, succeeded", false, 0, false, {"keep", "5", "k"}, "keep", 5, "k"},
        {"IN, succeeded after writing NULL", false, 0, true, {"keep", "5", "k"}, "keep", 5, "k"},
    };
    for (const Case& c : cases)
        for (bool query : {false, true}) {
            // A query's execution of a call without rows fails after the
            // client ran it, whatever the answer's own result.
            if (query && !c.error)
                continue;
            SCOPED_TRACE(std::string(c.what) + (query ? ", execute_query" : ", execute_update"));
            sd::Answer writes;
            writes.error = c.error;
            writes.message = "ORA-06550: line 1, column 7";
            const bool nulls = c.nulls;
            writes.on_execute = [nulls](std::vector<sd::Bound>& v) {
                if (nulls) {
                    for (sd::Bound& b : v)
                        b.set_null();
                    return;
                }
                v[0].set_text("written-before-failure");
                v[1].set_int(777);
                v[2].set_text("w");
            };
            xp_dbistmt_t* st = prepare_anew(sql, writes);
            ASSERT_NE(st, nullptr);
            st->_vtbl_->set_param(st, 0, "keep");
            st->_vtbl_->set_param_int(st, 1, 5);
            st->_vtbl_->set_param_char(st, 2, 'k');
            if (c.out) {
                st->_vtbl_->register_out_param(st, 0, 40);
                st->_vtbl_->register_out_param(st, 1, -1);
                st->_vtbl_->register_out_param(st, 2, -2);
            }
            const int r = query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st);
            EXPECT_EQ(r, c.error || query ? -1 : 0) << msg();
            ASSERT_EQ(sd::executions().size(), 1u) << "the client ran it";
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(held(st, i), c.got[i]) << "parameter " << i;
            sd::answer(sql, sd::Answer{});
            ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
            const sd::Execution ex = sd::executions().back();
            ASSERT_EQ(ex.values.size(), 3u);
            EXPECT_EQ(sent_text(ex.values[0]), c.next_a);
            EXPECT_EQ(sent_int(ex.values[1]), c.next_n);
            EXPECT_EQ(sent_text(ex.values[2]), c.next_ch);
            st->_vtbl_->destroy(st);
        }
}

// A value set on an OUT parameter (after its registration here) is input
// only: it travels in the kind registered, turned through its text, and the
// value that comes back has the kind and at most the size registered, in
// this execution and the next.
TEST_F(Oci, AValueSetOnAnOutParameterKeepsItsRegistration)
{
    connect();
    const char* sql = "CALL p(:o)";
    sd::Answer a;
    // The procedure answers in the kind the client was handed.
    a.on_execute = [](std::vector<sd::Bound>& v) {
        if (v[0].type == 3)
            v[0].set_int(12345);
        else
            v[0].set_text("0123456789ABCDEF");
    };
    using V = std::optional<std::string>;
    struct Case {
        const char* what;
        int len;  // registered
        void (*set)(xp_dbistmt_t* st);
        int type;       // the client type it travels as
        V sent;         // as text, or the integer's digits
        const char* back;  // get_param afterwards
    };
    const Case cases[] = {
        {"a text on an integer", -1, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "5"); }, 3, "5", "12345"},
        {"bytes on an integer", -1, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_mem(st, 0, "42xyz", 2); }, 3, "42",
         "12345"},
        {"a text by name on an integer", -1, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_byname(st, "O", "-9"); }, 3,
         "-9", "12345"},
        {"a character on an integer", -1, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 0, '7'); }, 3, "7",
         "12345"},
        {"NULL on an integer", -1, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, nullptr); }, 3, {}, "12345"},
        {"a text on a character", -2, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "xyz"); }, 5, "x", "0"},
        {"an integer on a character", -2, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 56); }, 5, "5",
         "0"},
        {"an empty text on a character", -2, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, ""); }, 5, {}, "0"},
        {"NULL on a character", -2, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, nullptr); }, 5, {}, "0"},
        {"a shorter text", 4, [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "ab"); }, 5, "ab", "0123"},
        {"an integer on a text", 4, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_int(st, 0, 123456); }, 5, "123456",
         "0123"},
        {"a text longer than registered", 4,
         [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 0, "a-longer-text"); }, 5, "a-longer-text", "0123"},
        {"a character on a text", 4, [](xp_dbistmt_t* st) { st->_vtbl_->set_param_char(st, 0, 'q'); }, 5, "q",
         "0123"},
    };
    auto sent = [](const sd::Bound& b) {
        return b.null ? V() : V(b.type == 3 ? std::to_string(b.integer) : b.text);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xp_dbistmt_t* st = prepare_anew(sql, a);
        ASSERT_NE(st, nullptr);
        st->_vtbl_->register_out_param(st, 0, c.len);
        c.set(st);
        ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
        sd::Bound b = sd::executions().back().values.at(0);
        EXPECT_EQ(b.type, c.type);
        EXPECT_EQ(sent(b), c.sent);
        EXPECT_STREQ(st->_vtbl_->get_param(st, 0), c.back);
        // The registration stays: the value returned goes back in its kind,
        // and comes back again at most its size.
        ASSERT_EQ(st->_vtbl_->execute_update(st), 0) << msg();
        b = sd::executions().back().values.at(0);
        EXPECT_EQ(b.type, c.type);
        EXPECT_EQ(sent(b), V(c.back));
        EXPECT_STREQ(st->_vtbl_->get_param(st, 0), c.back);
        st->_vtbl_->destroy(st);
    }
}

// A query's OUT values are the application's when its rows end, however
// they end; until then get_param gives null. A value set while the rows are
// open is what the next execution sends, and the value that comes with the
// end of the rows does not replace it. A registration made again then sets
// no value: the value that comes is taken, in the kind now registered.
TEST_F(Oci, AQuerysOutValuesComeWhenItsRowsEnd)
{
    connect();
    const char* sql = "CALL rows_and_outs(:n, :c, :m)";
    sd::Answer a;
    a.columns = {{"X", sd::kNumber, 22}};
    a.rows = {{sd::text("1")}, {sd::text("2")}};
    a.on_execute = [](std::vector<sd::Bound>& v) {
        v[0].set_int(v[0].null ? -100 : v[0].integer + 1);
        v[1].set_text("r:" + (v[1].null ? std::string("N") : v[1].text));
        if (v[2].type == 3)
            v[2].set_int(v[2].null ? -100 : v[2].integer * 10);
        else
            v[2].set_text(v[2].null ? "N" : v[2].text + "0");
    };
    struct End {
        const char* what;
        // Ends the rows; false when it was the next execution.
        bool (*end)(xp_dbistmt_t* st);
    };
    const End ends[] = {
        {"read to their end",
         [](xp_dbistmt_t* st) {
             EXPECT_EQ(st->_vtbl_->fetch(st), 1);
             EXPECT_EQ(st->_vtbl_->fetch(st), 0);
             return true;
         }},
        {"closed", [](xp_dbistmt_t* st) { return st->_vtbl_->close_cursor(st) == xp_true; }},
        {"closed by the next execute_query", [](xp_dbistmt_t*) { return false; }},
    };
    // What happens to :m (an integer, 3 sent, 30 returned) while the rows
    // are open.
    struct Case {
        const char* what;
        void (*during)(xp_dbistmt_t* st);
        const char* ended;  // get_param once the rows ended
        int type;           // how the next execution sends it
        const char* sent;   // the integer's digits or the text
        const char* back;   // get_param once that execution's rows ended
    };
    const Case cases[] = {
        {"nothing", [](xp_dbistmt_t*) {}, "30", 3, "30", "300"},
        {"a value set", [](xp_dbistmt_t* st) { st->_vtbl_->set_param(st, 2, "7"); }, "7", 3, "7", "70"},
        {"registered again", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 2, -1); }, "30", 3, "30",
         "300"},
        {"registered again as a text", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 2, 10); }, "30", 5,
         "30", "300"},
        {"registered again as a character, by name",
         [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param_byname(st, "m", -2); }, "3", 5, "3", "3"},
        {"registered again as a text, then a value set",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->register_out_param(st, 2, 10);
             st->_vtbl_->set_param(st, 2, "x7");
         },
         "x7", 5, "x7", "x70"},
        {"a value set, then registered again as a text",
         [](xp_dbistmt_t* st) {
             st->_vtbl_->set_param_int(st, 2, 7);
             st->_vtbl_->register_out_param(st, 2, 10);
         },
         "7", 5, "7", "70"},
    };
    // A fresh statement with the three registered (:n and :m integers, :c a
    // text of 20 bytes) and :n set to 1.
    auto prepare_registered = [&] {
        xp_dbistmt_t* st = prepare_anew(sql, a);
        if (st) {
            st->_vtbl_->register_out_param(st, 0, -1);
            st->_vtbl_->register_out_param(st, 1, 20);
            st->_vtbl_->register_out_param(st, 2, -1);
            st->_vtbl_->set_param_int(st, 0, 1);
        }
        return st;
    };
    for (const Case& c : cases)
        for (const End& e : ends) {
            SCOPED_TRACE(std::string(c.what) + ", " + e.what);
            xp_dbistmt_t* st = prepare_registered();
            ASSERT_NE(st, nullptr);
            st->_vtbl_->set_param(st, 1, "a");
            st->_vtbl_->set_param_int(st, 2, 3);
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(st->_vtbl_->get_param(st, i), nullptr) << "parameter " << i << " while the rows are open";
            st->_vtbl_->set_param(st, 1, "set-while-open");
            c.during(st);
            if (e.end(st)) {
                EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "2");
                EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "set-while-open");
                EXPECT_STREQ(st->_vtbl_->get_param(st, 2), c.ended);
            }
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
            const sd::Execution ex = sd::executions().back();
            ASSERT_EQ(ex.values.size(), 3u);
            EXPECT_EQ(ex.values[0].integer, 2);
            EXPECT_EQ(ex.values[1].text, "set-while-open");
            EXPECT_EQ(ex.values[2].type, c.type);
            EXPECT_FALSE(ex.values[2].null);
            EXPECT_EQ(c.type == 3 ? std::to_string(ex.values[2].integer) : ex.values[2].text, c.sent);
            EXPECT_EQ(st->_vtbl_->close_cursor(st), xp_true);
            EXPECT_STREQ(st->_vtbl_->get_param(st, 0), "3");
            EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "r:set-while-open");
            EXPECT_STREQ(st->_vtbl_->get_param(st, 2), c.back);
            st->_vtbl_->destroy(st);
        }
    // A failure after the rows: their OUT values are not taken.
    xp_dbistmt_t* st = prepare_registered();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
    sd::fail("OCIStmtFetch", -1, 1013, "ORA-01013: user requested cancel of current operation");
    EXPECT_EQ(st->_vtbl_->fetch(st), -1);
    EXPECT_EQ(msg(), "<1013> ORA-01013: user requested cancel of current operation");
    EXPECT_EQ(st->_vtbl_->close_cursor(st), xp_true) << msg();
    EXPECT_EQ(st->_vtbl_->get_param(st, 0), nullptr);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
    EXPECT_EQ(sd::executions().back().values[0].integer, 1) << "the failed execution's value was taken";
    EXPECT_TRUE(sd::executions().back().values[1].null);
    st->_vtbl_->destroy(st);
}

// register_out_param while a refused setting is pending is applied: it sets
// no value, so the execution still fails with the refusal, and the one after
// it sends the value held before, in the kind registered.
TEST_F(OciBind, RegistrationWhileARefusalIsPendingIsApplied)
{
    struct Case {
        const char* what;
        void (*reg)(xp_dbistmt_t* st);
        int type;
        const char* sent;  // the integer's digits or the text
    };
    const Case cases[] = {
        {"by index, as an integer", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 1, -1); }, 3, "41"},
        {"by name, as a character", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param_byname(st, "txt", -2); },
         5, "4"},
        {"by index, as a text", [](xp_dbistmt_t* st) { st->_vtbl_->register_out_param(st, 1, 8); }, 5, "41x"},
    };
    sd::Answer a;
    a.row_count = 1;
    a.on_execute = [](std::vector<sd::Bound>& v) {
        if (v[1].type == 3)
            v[1].set_int(7);
        else
            v[1].set_text("7");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st->_vtbl_->destroy(st);
        st = prepare_anew(sql, a);
        ASSERT_NE(st, nullptr);
        st->_vtbl_->set_param_int(st, 0, 1);
        st->_vtbl_->set_param(st, 1, "41x");
        st->_vtbl_->set_param_mem(st, 1, "zz", -5);
        c.reg(st);
        EXPECT_EQ(st->bind_erridx, 1);
        EXPECT_EQ(st->_vtbl_->execute_update(st), -1);
        EXPECT_EQ(msg(), "Invalid parameter length: -5");
        EXPECT_EQ(st->bind_erridx, -1);
        EXPECT_TRUE(sd::executions().empty());
        ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << msg();
        sd::Bound b = sd::executions().back().values.at(1);
        EXPECT_EQ(b.type, c.type);
        EXPECT_EQ(b.type == 3 ? std::to_string(b.integer) : b.text, c.sent);
        EXPECT_STREQ(st->_vtbl_->get_param(st, 1), "7") << "registered: the value comes back";
    }
}

// The execution a refused setting fails reports the refusal's own text,
// code and fault count, whatever the client or the driver reported on the
// connection in between.
TEST_F(OciBind, ARefusalOutlivesTheClientsErrorsBeforeItsExecution)
{
    struct Case {
        const char* what;
        void (*other_error)(xp_dbi_t* db, xp_dbistmt_t* st);
        const char* its_text;
    };
    const Case cases[] = {
        {"another statement's failed execution",
         [](xp_dbi_t* db, xp_dbistmt_t*) {
             xp_dbistmt_t* other = db->_vtbl_->prepare_stmt(db, "DELETE FROM nowhere", -1, nullptr);
             ASSERT_NE(other, nullptr);
             EXPECT_EQ(other->_vtbl_->execute_update(other), -1);
             other->_vtbl_->destroy(other);
         },
         "<942> ORA-00942: table or view does not exist "},
        {"another statement's failed prepare",
         [](xp_dbi_t* db, xp_dbistmt_t*) {
             sd::fail("OCIStmtPrepare", -1, 900, "ORA-00900: invalid SQL statement");
             EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "FROB", -1, nullptr), nullptr);
         },
         "<900> ORA-00900: invalid SQL statement - FROB"},
        {"its own refused prefetch",
         [](xp_dbi_t*, xp_dbistmt_t* st) {
             EXPECT_FALSE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void*>(intptr_t{-3})));
         },
         "Invalid prefetch-rows: -3"},
        {"its own failed prefetch at the client",
         [](xp_dbi_t*, xp_dbistmt_t* st) {
             sd::fail("OCIAttrSet", -1, 3113, "ORA-03113: end-of-file on communication channel");
             EXPECT_FALSE(st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void*>(intptr_t{5})));
         },
         "<3113> ORA-03113: end-of-file on communication channel"},
        {"its own get_param(99)", [](xp_dbi_t*, xp_dbistmt_t* st) { EXPECT_EQ(st->_vtbl_->get_param(st, 99), nullptr); },
         nullptr},
        {"its own fetch without a cursor", [](xp_dbi_t*, xp_dbistmt_t* st) { EXPECT_EQ(st->_vtbl_->fetch(st), -1); },
         "No open result-set cursor."},
    };
    for (const Case& c : cases)
        for (bool query : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (query ? ", execute_query" : ", execute_update"));
            st->_vtbl_->set_param_int(st, 0, 1);
            st->_vtbl_->set_param(st, 1, "old");
            st->_vtbl_->set_param_mem_byname(st, "txt", "zz", -5);
            ASSERT_EQ(msg(), "Invalid parameter length: -5");
            const std::string whole = db->last_errmsg_for_log;
            const int code = db->last_errcode;
            const uint32_t faults = db->nr_faults;
            const size_t runs = sd::executions().size();
            c.other_error(db, st);
            if (c.its_text)
                EXPECT_EQ(msg(), c.its_text) << "the case made no error of its own";
            else
                EXPECT_NE(msg(), "Invalid parameter length: -5") << "the case made no error of its own";
            EXPECT_EQ(st->bind_erridx, 1);
            const uint32_t faults_between = db->nr_faults;
            EXPECT_EQ(query ? st->_vtbl_->execute_query(st) : st->_vtbl_->execute_update(st), -1);
            EXPECT_EQ(msg(), "Invalid parameter length: -5");
            EXPECT_EQ(db->last_errmsg_for_log, whole);
            EXPECT_EQ(db->last_errcode, code);
            EXPECT_EQ(db->nr_faults, faults_between) << "the refusal counted again";
            EXPECT_GE(faults_between, faults);
            EXPECT_EQ(st->bind_erridx, -1);
            EXPECT_EQ(sd::executions().size(), runs) << "the refused execution ran";
            // The next runs with the values held before the refusal.
            ASSERT_EQ(st->_vtbl_->execute_update(st), 1) << msg();
            EXPECT_EQ(sd::executions().back().values.at(1).text, "old");
        }
}

// ---- Columns ------------------------------------------------------------------------

TEST_F(Oci, ColumnsByType)
{
    connect();
    sd::When w{2024, 2, 29, 13, 5, 9, 123456789, 90};
    const std::string long_number = "-1.2345678901234567890123456789012345678E-130";
    sd::Answer a;
    a.columns = {{"N", sd::kNumber, 22},        {"V", sd::kVarchar, 10},   {"D", sd::kDate, 7},
                 {"AD", sd::kAnsiDate, 7},      {"TS", sd::kTimestamp, 11}, {"TZ", sd::kTimestampTz, 13},
                 {"LTZ", sd::kTimestampLtz, 11}, {"R", sd::kRowid, 10}};
    a.rows = {{sd::text(long_number), sd::text("abc"), sd::date(w), sd::date(w), sd::date(w), sd::date(w),
               sd::date(w), sd::text("AAAR3sAAEAAAACXAAA")},
              {sd::null(), sd::null(), sd::null(), sd::null(), sd::null(), sd::null(), sd::null(), sd::null()}};
    const char* sql = "SELECT n, v, d, ad, ts, tz, ltz, r FROM t";
    sd::answer(sql, a);
    xp_dbistmt_t* st = prepare(sql);
    EXPECT_EQ(st->_vtbl_->get_column_cnt(st), 0);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
    ASSERT_EQ(st->_vtbl_->get_column_cnt(st), 8);
    const char* want[] = {long_number.c_str(), "abc", "2024-02-29 13:05:09", "2024-02-29",
                          "2024-02-29 13:05:09.123456789", "2024-02-29 13:05:09.123456789 +01:30",
                          "2024-02-29 13:05:09.123456789", "AAAR3sAAEAAAACXAAA"};
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(st->_vtbl_->get_column(st, i), want[i]) << a.columns[static_cast<size_t>(i)].name;
    EXPECT_STREQ(st->_vtbl_->get_column_name(st, 5), "TZ");
    EXPECT_EQ(st->_vtbl_->get_column(st, 8), nullptr);
    EXPECT_EQ(st->_vtbl_->get_column_name(st, -1), nullptr);
    ASSERT_EQ(st->_vtbl_->fetch(st), 1);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(st->_vtbl_->get_column(st, i), nullptr);
    EXPECT_EQ(st->_vtbl_->fetch(st), 0);
    EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_false);
    EXPECT_EQ(st->_vtbl_->fetch(st), -1);
    EXPECT_EQ(msg(), "No open result-set cursor.");
    EXPECT_EQ(st->_vtbl_->close_cursor(st), xp_false);

    // Run again: the columns are defined once.
    auto defines = [] {
        auto c = sd::calls();
        return std::count(c.begin(), c.end(), "OCIDefineByPos");
    };
    auto n = defines();
    EXPECT_EQ(n, 8);
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1);
    EXPECT_EQ(defines(), n);
    EXPECT_STREQ(st->_vtbl_->get_column(st, 1), "abc");
    EXPECT_EQ(st->_vtbl_->close_cursor(st), xp_true);
}

// Running the statement again ends the client's cursor over its last rows:
// execute_update leaves no cursor open behind it, however it ends, so a
// fetch finds none instead of the client's "fetch out of sequence" or an
// end of rows that never came.
TEST_F(Oci, ExecuteUpdateEndsAnOpenCursor)
{
    connect();
    struct Case {
        const char* what;
        int error;      // the client fails the execution with it, or 0
        bool refused;   // a refused setting fails it before the client
        int result;
    } cases[] = {
        {"runs", 0, false, 2},
        {"fails in the client", 1403, false, -1},
        {"refused before the client", 0, true, -1},
    };
    const char* sql = "SELECT n FROM t WHERE n > :a";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sd::Answer a;
        a.columns = {{"N", sd::kNumber, 22}};
        a.rows = {{sd::text("1")}, {sd::text("2")}, {sd::text("3")}};
        sd::answer(sql, a);
        xp_dbistmt_t* st = prepare(sql);
        st->_vtbl_->set_param_int(st, 0, 0);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
        ASSERT_STREQ(st->_vtbl_->get_column(st, 0), "1");
        sd::Answer u;
        u.row_count = 2;
        u.error = c.error;
        u.message = "ORA-01403: no data found";
        sd::answer(sql, u);
        if (c.refused)
            st->_vtbl_->set_param_mem(st, 0, "x", -1);
        EXPECT_EQ(st->_vtbl_->execute_update(st), c.result) << msg();
        EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_false);
        EXPECT_EQ(st->_vtbl_->fetch(st), -1);
        EXPECT_EQ(msg(), "No open result-set cursor.");
        st->_vtbl_->destroy(st);
    }
}

// The client describes a query at each execution; after a change of the
// schema the next execution brings the new shape, defined anew, while the
// names handed out before stay readable.
TEST_F(Oci, AResultOfAnotherShapeIsDefinedAgain)
{
    struct Case {
        const char* what;
        std::vector<sd::Column> columns;  // the shape after the change
        sd::Cell second;                  // the value of its second column
        bool names_asked;                 // the first shape's names were handed out
        const char* names;                // the second shape's, joined
        const char* value;                // the second column's text
        long defines;                     // definitions the change costs
    };
    const std::string wide(40, 'w');
    sd::When w{2020, 1, 2, 3, 4, 5};
    const Case cases[] = {
        {"a column added", {{"A", sd::kNumber, 22}, {"B", sd::kVarchar, 4}, {"C", sd::kNumber, 22}},
         sd::text("bb"), true, "A,B,C", "bb", 3},
        {"a column renamed", {{"A", sd::kNumber, 22}, {"C", sd::kVarchar, 4}}, sd::text("cc"), true, "A,C", "cc", 2},
        {"a column renamed, no name asked", {{"A", sd::kNumber, 22}, {"C", sd::kVarchar, 4}}, sd::text("cc"), false,
         "A,C", "cc", 0},
        {"a column of another type", {{"A", sd::kNumber, 22}, {"B", sd::kDate, 7}}, sd::date(w), true, "A,B",
         "2020-01-02 03:04:05", 2},
        {"a column widened", {{"A", sd::kNumber, 22}, {"B", sd::kVarchar, 40}}, sd::text(wide), false, "A,B",
         wide.c_str(), 2},
    };
    connect();
    const char* sql = "SELECT * FROM t";
    auto defines = [] {
        auto c = sd::calls();
        return static_cast<long>(std::count(c.begin(), c.end(), "OCIDefineByPos"));
    };
    auto names = [](xp_dbistmt_t* st) {
        std::string all;
        for (int i = 0; i < st->_vtbl_->get_column_cnt(st); i++)
            all += (i ? "," : "") + std::string(st->_vtbl_->get_column_name(st, i));
        return all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sd::Answer first;
        first.columns = {{"A", sd::kNumber, 22}, {"B", sd::kVarchar, 4}};
        first.rows = {{sd::text("1"), sd::text("b")}};
        sd::answer(sql, first);
        xp_dbistmt_t* st = prepare(sql);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
        const char* a = c.names_asked ? st->_vtbl_->get_column_name(st, 0) : nullptr;
        const char* b = c.names_asked ? st->_vtbl_->get_column_name(st, 1) : nullptr;
        // The same shape again costs no definition.
        long n = defines();
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
        EXPECT_EQ(defines(), n);

        sd::Answer second;
        second.columns = c.columns;
        second.rows = {{sd::text("2"), c.second, sd::text("3")}};
        second.rows[0].resize(c.columns.size());
        sd::answer(sql, second);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
        EXPECT_EQ(defines() - n, c.defines);
        EXPECT_EQ(names(st), c.names);
        EXPECT_STREQ(st->_vtbl_->get_column(st, 1), c.value);
        if (c.names_asked) {
            EXPECT_STREQ(a, "A");
            EXPECT_STREQ(b, "B");
        }
        // And back: the first shape is defined anew, the names stay.
        sd::answer(sql, first);
        ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
        EXPECT_EQ(names(st), "A,B");
        EXPECT_STREQ(st->_vtbl_->get_column(st, 1), "b");
        if (c.names_asked) {
            EXPECT_STREQ(a, "A");
            EXPECT_STREQ(b, "B");
        }
        st->_vtbl_->destroy(st);
    }
}

// What the row of a test shape holds at its nth execution, and how the
// driver reads it back: every column's value changes from one execution to
// the next, so a column still defined into another shape's fetch area reads
// as a stale value.
struct ShapedValue {
    sd::Cell cell;
    std::string text;
};
ShapedValue shaped_value(const sd::Column& col, int n)
{
    char b[64];
    sd::When w{2000 + n % 100, 1 + n % 12, 1 + n % 28, n % 24, n % 60, (n + 7) % 60, 1000L * n};
    switch (col.type) {
    case sd::kVarchar:
        std::snprintf(b, sizeof b, "v%d", n % 1000);
        return {sd::text(b), b};
    case sd::kDate:
        std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", w.year, w.month, w.day, w.hour, w.minute,
                      w.second);
        return {sd::date(w), b};
    case sd::kTimestamp:
        std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%09ld", w.year, w.month, w.day, w.hour,
                      w.minute, w.second, w.nanos);
        return {sd::date(w), b};
    default:
        std::snprintf(b, sizeof b, "%d", n * 10 + static_cast<int>(col.name[0] - 'A'));
        return {sd::text(b), b};
    }
}

// A query whose result goes back and forth between two shapes (a column
// added and dropped again, time after time) keeps to bounded memory whether
// the application asks for column names or not: a shape the statement has
// had takes back the columns kept for it. Every name handed out stays valid
// and right, and every switch reads the new shape's values of that very
// execution.
TEST_F(Oci, AlternatingShapesKeepToBoundedMemory)
{
    enum Names { kNone, kEvery, kFirstOfEach, kWiderOnly };
    const struct {
        Names mode;
        const char* what;
    } modes[] = {{kNone, "no name asked"},
                 {kEvery, "every name at every execution"},
                 {kFirstOfEach, "the names at the first execution of each shape"},
                 {kWiderOnly, "the names of the wider shape only"}};
    const sd::Column a{"A", sd::kNumber, 22}, b{"B", sd::kVarchar, 4}, c{"C", sd::kNumber, 22},
        t{"T", sd::kTimestamp, 11}, d{"B", sd::kDate, 7};
    struct Pair {
        const char* what;
        std::vector<sd::Column> shapes[2];  // the second the wider, or as wide
    };
    const Pair pairs[] = {
        {"a column added at the end", {{a, b}, {a, b, c}}},
        {"a timestamp added in the middle", {{a, b}, {a, t, b}}},
        {"a column of another type", {{a, b}, {a, d}}},
    };
    constexpr int kWarmUp = 4;
    constexpr int kRuns = 2000;
    const char* sql = "SELECT * FROM t";
    connect();
    sd::keep_records(false);
    for (const Pair& p : pairs)
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(p.what) + ", " + m.what);
            xp_dbistmt_t* st = prepare(sql);
            ASSERT_NE(st, nullptr);
            // Every name pointer handed out, with the name it must keep.
            std::vector<std::pair<const char*, std::string>> handed;
            std::string fault;
            auto execute = [&](int n) {
                const std::vector<sd::Column>& cols = p.shapes[n % 2];
                sd::Answer ans;
                ans.columns = cols;
                ans.rows.emplace_back();
                for (const sd::Column& col : cols)
                    ans.rows[0].push_back(shaped_value(col, n).cell);
                sd::answer(sql, ans);
                if (st->_vtbl_->execute_query(st) != 1)
                    return fault = "execution " + std::to_string(n) + " failed: " + msg(), false;
                if (st->_vtbl_->get_column_cnt(st) != static_cast<int>(cols.size()))
                    return fault = "execution " + std::to_string(n) + ": a column count of another shape", false;
                for (size_t i = 0; i < cols.size(); i++) {
                    const char* v = st->_vtbl_->get_column(st, static_cast<int>(i));
                    if (!v || shaped_value(cols[i], n).text != v)
                        return fault = "execution " + std::to_string(n) + ", column " + cols[i].name + ": " +
                                       (v ? v : "(null)") + " instead of " + shaped_value(cols[i], n).text,
                               false;
                }
                bool ask = m.mode == kEvery || (m.mode == kFirstOfEach && n < 2) || (m.mode == kWiderOnly && n % 2);
                for (size_t i = 0; ask && i < cols.size(); i++) {
                    const char* name = st->_vtbl_->get_column_name(st, static_cast<int>(i));
                    if (!name || cols[i].name != name)
                        return fault = "execution " + std::to_string(n) + ": the name of " + cols[i].name +
                                       " reads " + (name ? name : "(null)"),
                               false;
                    auto seen = std::find_if(handed.begin(), handed.end(), [&](const auto& h) { return h.first == name; });
                    if (seen == handed.end())
                        handed.emplace_back(name, cols[i].name);
                }
                return true;
            };
            int n = 0;
            for (; n < kWarmUp && fault.empty(); n++)
                execute(n);
            const size_t before = xptest::heap_in_use();
            for (; n < kWarmUp + kRuns && fault.empty(); n++)
                execute(n);
            const size_t after = xptest::heap_in_use();
            EXPECT_EQ(fault, "");
            EXPECT_LT(after > before ? after - before : 0, size_t{kRuns})
                << "bytes kept over " << kRuns << " executions";
            for (const auto& [name, want] : handed)
                EXPECT_EQ(name, want) << "a name handed out changed";
            st->_vtbl_->destroy(st);
        }
}

// A shape that comes back takes back the columns kept for it, names and
// all; when the client fails while it is described or defined again, the
// execution fails with the client's error and those columns stay kept for
// the next execution of that shape.
TEST_F(Oci, AShapeThatComesBackTakesBackItsColumns)
{
    struct Case {
        const char* call;  // the client call that fails as the wider shape comes back
        int nth;
    } cases[] = {
        {nullptr, 0},
        {"OCIParamGet", 1},
        {"OCIParamGet", 3},
        {"OCIAttrGet", 2},
        {"OCIDefineByPos", 1},
        {"OCIDefineByPos", 3},
    };
    const sd::Column a{"A", sd::kNumber, 22}, b{"B", sd::kVarchar, 4}, c{"C", sd::kTimestamp, 11};
    const std::vector<sd::Column> shapes[2] = {{a, b}, {a, b, c}};
    const char* sql = "SELECT * FROM t";
    connect();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.call ? std::string(k.call) + " #" + std::to_string(k.nth) : "nothing failed");
        xp_dbistmt_t* st = prepare(sql);
        ASSERT_NE(st, nullptr);
        int n = 0;
        auto answer = [&](int shape) {
            sd::Answer ans;
            ans.columns = shapes[shape];
            ans.rows.emplace_back();
            for (const sd::Column& col : shapes[shape])
                ans.rows[0].push_back(shaped_value(col, n).cell);
            sd::answer(sql, ans);
        };
        auto values = [&](int shape) {
            std::string got, want;
            for (size_t i = 0; i < shapes[shape].size(); i++) {
                const char* v = st->_vtbl_->get_column(st, static_cast<int>(i));
                got += std::string(v ? v : "(null)") + "|";
                want += shaped_value(shapes[shape][i], n).text + "|";
            }
            EXPECT_EQ(got, want) << "execution " << n;
        };
        // The names each shape handed out at its first execution.
        std::vector<const char*> names[2];
        for (int shape : {0, 1, 0}) {
            answer(shape);
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
            values(shape);
            for (size_t i = 0; i < shapes[shape].size(); i++) {
                const char* name = st->_vtbl_->get_column_name(st, static_cast<int>(i));
                ASSERT_NE(name, nullptr) << msg();
                EXPECT_STREQ(name, shapes[shape][i].name.c_str());
                if (names[shape].size() <= i)
                    names[shape].push_back(name);
                EXPECT_EQ(name, names[shape][i]) << "the first shape came back with other names";
            }
            n++;
        }
        answer(1);
        if (k.call) {
            sd::fail(k.call, -1, 1003, "ORA-01003: no statement parsed", k.nth);
            const size_t before = sd::calls().size();
            EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
            EXPECT_EQ(msg(), "<1003> ORA-01003: no statement parsed");
            EXPECT_EQ(st->_vtbl_->has_open_cursor(st), xp_false);
            EXPECT_EQ(st->_vtbl_->get_column_cnt(st), 0);
            // The query ran, and after the failed call the driver only read
            // the error and let go of the description.
            const std::vector<std::string> calls = sd::calls();
            const std::vector<std::string> made(calls.begin() + static_cast<long>(before), calls.end());
            EXPECT_NE(std::find(made.begin(), made.end(), "OCIStmtExecute"), made.end());
            std::string after;
            for (auto at = std::find(made.rbegin(), made.rend(), k.call).base(); at != made.end(); ++at)
                if (*at != "OCIErrorGet" && *at != "OCIDescriptorFree")
                    after += *at + " ";
            EXPECT_EQ(after, "") << "calls made after the failed one";
            n++;
            answer(1);
        }
        for (int shape : {1, 0, 1}) {
            ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
            values(shape);
            for (size_t i = 0; i < shapes[shape].size(); i++) {
                const char* name = st->_vtbl_->get_column_name(st, static_cast<int>(i));
                EXPECT_EQ(name, names[shape][i]) << "a shape came back without its columns";
                EXPECT_STREQ(name, shapes[shape][i].name.c_str());
            }
            n++;
            answer(1 - shape);
        }
        for (int shape : {0, 1})
            for (size_t i = 0; i < names[shape].size(); i++)
                EXPECT_STREQ(names[shape][i], shapes[shape][i].name.c_str());
        st->_vtbl_->destroy(st);
    }
}

TEST_F(Oci, AValueCutToItsFetchAreaFailsTheFetch)
{
    connect();
    sd::Answer a;
    a.columns = {{"V", sd::kVarchar, 4}};
    a.rows = {{sd::text("abcdefgh")}};
    sd::answer("SELECT v FROM t", a);
    xp_dbistmt_t* st = prepare("SELECT v FROM t");
    EXPECT_EQ(st->_vtbl_->execute_query(st), -1);
    EXPECT_EQ(msg(), "<1406> ORA-01406: fetched column value was truncated ");
    EXPECT_EQ(db->last_errcode, 1406);
}

TEST_F(Oci, PrefetchLimits)
{
    connect();
    xp_dbistmt_t* st = prepare("SELECT 1 FROM DUAL");
    auto set = [&](int v) { return st->_vtbl_->set_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void*>(intptr_t{v})); };
    EXPECT_FALSE(set(-1));
    EXPECT_EQ(msg(), "Invalid prefetch-rows: -1");
    EXPECT_FALSE(set(30001));
    EXPECT_EQ(msg(), "prefetch-rows can not exceed 30000.");
    EXPECT_TRUE(set(30000));
    int v = 0;
    EXPECT_TRUE(st->_vtbl_->get_attr(st, XP_DBATTR_PREFETCH_ROWS, reinterpret_cast<void**>(&v)));
    EXPECT_EQ(v, 30000);
    EXPECT_FALSE(st->_vtbl_->set_attr(st, XP_DBATTR_LOB_SIZE, nullptr));
    EXPECT_EQ(msg(), "Invalid attribute type for Statement: 7");
}

// ---- Large objects ----------------------------------------------------------------

class OciLob : public Oci {
protected:
    // Reads one LOB column of the given content.
    std::string read(int type, const std::string& content, bool temporary = false)
    {
        sd::Answer a;
        a.columns = {{"L", type, 4000}};
        a.rows = {{sd::lob(content, temporary)}};
        sd::answer("SELECT l FROM t", a);
        xp_dbistmt_t* st = prepare("SELECT l FROM t");
        EXPECT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
        const char* v = st->_vtbl_->get_column(st, 0);
        std::string out = v ? std::string(v, type == sd::kBlob ? content.size() : std::strlen(v)) : "(null)";
        st->_vtbl_->destroy(st);
        return out;
    }
};

TEST_F(OciLob, EmptyIsNullAndBytesSurvive)
{
    connect();
    EXPECT_EQ(read(sd::kClob, ""), "(null)");
    EXPECT_EQ(read(sd::kBlob, ""), "(null)");
    const std::string with_nul("ab\0cd", 5);
    EXPECT_EQ(read(sd::kBlob, with_nul), with_nul);
    const std::string utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x90\x9F";
    EXPECT_EQ(read(sd::kClob, utf8), utf8);
}

TEST_F(OciLob, TheBufferGrowsFromAnySizeInAnyPieces)
{
    xptest::Watchdog dog;
    struct Case {
        int lob_size, piece;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 1 << 20}, {1, 7}, {4, 0}};
    std::string blob(5000, '\0');
    for (size_t i = 0; i < blob.size(); i++)
        blob[i] = static_cast<char>(i * 7 + 1);
    std::string clob;
    for (int i = 0; i < 700; i++)
        clob += "a\xC3\xA9\xE2\x82\xAC";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lob_size) + "/" + std::to_string(c.piece));
        if (db)
            db->_vtbl_->destroy(db);
        db = xp_create_dbi(XP_DBIKIND_OCI);
        set_attr(XP_DBATTR_LOB_SIZE, c.lob_size);
        set_attr(XP_DBATTR_PIECEWISE_SIZE, c.piece);
        connect();
        sd::reset();
        EXPECT_EQ(read(sd::kBlob, blob), blob);
        EXPECT_EQ(read(sd::kClob, clob), clob);
        for (uint64_t r : sd::lob_reads()) {
            EXPECT_GT(r, 0u) << "no read asks for 0 bytes";
            if (c.piece > 0) {
                EXPECT_LE(r, static_cast<uint64_t>(c.piece));
            }
        }
    }
}

// The size attribute set after the buffer exists is only stored: the buffer
// keeps its real size and grows when a value needs it.
TEST_F(OciLob, ALargerSizeSetLaterDoesNotOverrunTheBuffer)
{
    set_attr(XP_DBATTR_LOB_SIZE, 2);
    connect();
    EXPECT_EQ(read(sd::kBlob, "a"), "a");
    set_attr(XP_DBATTR_LOB_SIZE, 1 << 20);
    std::string big(100000, 'b');
    EXPECT_EQ(read(sd::kBlob, big), big);
    int size = 0;
    db->_vtbl_->get_attr(db, XP_DBATTR_LOB_SIZE, reinterpret_cast<void**>(&size));
    EXPECT_GE(size, 100001);
}

// Three bytes a character: a CLOB this long needs more room than an int can
// size, and is refused before anything is allocated or read.
TEST_F(OciLob, RoomBeyondTheIntRangeIsAnError)
{
    connect();
    sd::Answer a;
    a.columns = {{"L", sd::kClob, 4000}};
    sd::Cell c = sd::lob("abc");
    c.claimed_length = 800000000;
    a.rows = {{c}};
    sd::answer("SELECT l FROM t", a);
    xp_dbistmt_t* st = prepare("SELECT l FROM t");
    ASSERT_EQ(st->_vtbl_->execute_query(st), 1) << msg();
    EXPECT_EQ(st->_vtbl_->get_column(st, 0), nullptr);
    EXPECT_EQ(msg(), "Large object of 2400000001 bytes does not fit the buffer.");
    EXPECT_TRUE(sd::lob_reads().empty());
}

TEST_F(OciLob, TemporaryLobsAreFreed)
{
    connect();
    EXPECT_EQ(read(sd::kClob, "temp", true), "temp");
    EXPECT_EQ(sd::freed_temporaries(), 1);
    EXPECT_EQ(read(sd::kClob, "kept", false), "kept");
    EXPECT_EQ(sd::freed_temporaries(), 1);
}

// ---- Break and module lifetime ----------------------------------------------------

TEST_F(Oci, BreakFromAnotherThreadInterruptsTheExecution)
{
    xptest::Watchdog dog;
    connect();
    sd::Answer a;
    a.wait_for_break = true;
    sd::answer("UPDATE big SET a = 1", a);
    xp_dbistmt_t* st = prepare("UPDATE big SET a = 1");
    int result = 0;
    std::thread runner([&] { result = st->_vtbl_->execute_update(st); });
    while (!sd::waiting_for_break())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(db->_vtbl_->_break(db), xp_true);
    runner.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(msg(), "<1013> ORA-01013: user requested cancel of current operation ");
}

TEST_F(Oci, ThePluginStaysLoadedAfterModfini)
{
    xpdbi_modfini();
    void* h = dlopen("quorvane_oci.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << "the OCI plug-in must never be unloaded";
    if (h)
        dlclose(h);
    xpdbi_modinit(XP_DBIKIND_OCI);
}

}  // namespace

#endif  // XP_OCI_STANDIN
