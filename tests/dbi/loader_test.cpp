// The loader against a directory of chosen plug-ins, found through the
// loader's search path as an application finds them: the real null driver,
// a test-only OCI driver, a test-only MySQL driver that lacks its logging
// setter, and neither ODBC nor SQLite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbi/dbi.h"
#include "support/dbi_loading.h"
#include "support/log_capture.h"
#include "support/stderr_capture.h"

namespace {

using xptest::dbi_usable;
using xptest::edbi_messages;
using xptest::LogCapture;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(LoaderScenario, LoadsWhatIsInstalledAndReportsTheRest)
{
    LogCapture log;
    xpdbi_modinit_all();
    auto m = edbi_messages(log);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(starts_with(m[0], "Opening db module <quorvane_odbc.so> failed: ")) << m[0];
    // The system loader's own text follows, naming what it could not open.
    const std::string prefix = "Opening db module <quorvane_odbc.so> failed: ";
    EXPECT_NE(m[0].find("quorvane_odbc.so", prefix.size()), std::string::npos) << m[0];
    EXPECT_EQ(m[1], "Invalid module <quorvane_mysql.so>: unable to find connection creator.\n");
    EXPECT_TRUE(starts_with(m[2], "Opening db module <quorvane_sqlite.so> failed: ")) << m[2];

    EXPECT_FALSE(dbi_usable(XP_DBIKIND_ODBC));
    EXPECT_FALSE(dbi_usable(XP_DBIKIND_MYSQL)) << "a plug-in lacking an export stays unloaded";
    EXPECT_FALSE(dbi_usable(XP_DBIKIND_SQLITE));
    EXPECT_TRUE(dbi_usable(XP_DBIKIND_NULLDB));
    EXPECT_TRUE(dbi_usable(XP_DBIKIND_OCI));

    // A second round leaves the loaded kinds alone and tries the others again.
    log.clear();
    xpdbi_modinit_all();
    m = edbi_messages(log);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(starts_with(m[0], "Opening db module <quorvane_odbc.so>"));
    EXPECT_TRUE(starts_with(m[1], "Invalid module <quorvane_mysql.so>"));
    EXPECT_TRUE(starts_with(m[2], "Opening db module <quorvane_sqlite.so>"));

    // Unloading keeps the OCI driver, code and all; a second unload does
    // nothing.
    xpdbi_modfini();
    EXPECT_FALSE(dbi_usable(XP_DBIKIND_NULLDB));
    EXPECT_TRUE(dbi_usable(XP_DBIKIND_OCI));
    xpdbi_modfini();
    EXPECT_FALSE(dbi_usable(XP_DBIKIND_NULLDB));
    EXPECT_TRUE(dbi_usable(XP_DBIKIND_OCI));
    EXPECT_EQ(log.records().size(), 3u);
}

TEST(LoaderScenario, DriverLogsThroughItsOwnHookUnderItsSwitch)
{
    xpdbi_modinit(XP_DBIKIND_OCI);
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_OCI);
    ASSERT_NE(db, nullptr);
    LogCapture log;  // the library's hook: no driver line may reach it

    auto fail_prepare = [&] {
        xptest::StderrCapture err;
        EXPECT_EQ(db->_vtbl_->prepare_stmt(db, "SELECT 1", -1, nullptr), nullptr);
        return err.text();
    };
    std::string out = fail_prepare();
    EXPECT_NE(out.find("|EDBI| ("), std::string::npos) << out;
    EXPECT_NE(out.find(") probe prepares nothing: SELECT 1\n"), std::string::npos) << out;
    EXPECT_STREQ(db->last_errmsg, "probe prepares nothing: SELECT 1");
    EXPECT_TRUE(starts_with(db->last_errmsg_for_log, "|EDBI| ("));

    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    EXPECT_EQ(fail_prepare(), "");
    xpdbi_set_logging_all(xp_true);
    EXPECT_NE(fail_prepare(), "");
    xpdbi_set_logging(XP_DBIKIND_OCI, xp_false);
    xpdbi_set_logging(XP_DBIKIND_ODBC, xp_true);  // not loaded: nothing
    EXPECT_EQ(fail_prepare(), "");

    EXPECT_TRUE(log.records().empty());
    db->_vtbl_->destroy(db);
}

}  // namespace
