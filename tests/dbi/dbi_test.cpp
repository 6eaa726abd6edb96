// The library's database functions that need no particular set of plug-ins:
// connection strings and the loader's handling of kinds and repeats.
#include "dbi/dbi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace {

struct ConnstrCase {
    const char* protocol;
    const char* host;
    int port;
    const char* dbname;
    const char* filename;
    const char* want;
};

std::string gen(const ConnstrCase& c, int bufsz)
{
    char buf[128];
    std::memset(buf, 'Z', sizeof buf);
    char* r = xpdbi_gen_connstr(buf, bufsz, c.protocol, c.host, c.port, c.dbname, c.filename);
    EXPECT_EQ(r, buf);
    return buf;
}

TEST(Connstr, FirstApplicableFormWins)
{
    const ConnstrCase cases[] = {
        // The UNIX form needs a non-empty file name and exactly "UNIX".
        {"UNIX", "h", 3306, "db", "/run/mysqld.sock", "!UNIX:/run/mysqld.sock:db"},
        {"UNIX", "h", 3306, "db", "", "!UNIX:h:3306:db"},
        {"unix", nullptr, 0, "db", "/tmp/s", "!unix:db"},
        {"TCP", "db.example", 3306, "shop", nullptr, "!TCP:db.example:3306:shop"},
        {"TCP", "h", -1, "d", "ignored.db", "!TCP:h:-1:d"},
        {"RAC", nullptr, 0, "(DESCRIPTION=(ADDRESS=(HOST=h)))", nullptr,
         "!RAC:(DESCRIPTION=(ADDRESS=(HOST=h)))"},
        {nullptr, nullptr, 0, nullptr, "/var/lib/app.db", "/var/lib/app.db"},
        {"TCP", nullptr, 0, nullptr, "dsn", "dsn"},
        // Texts a form prints but that are null are written empty.
        {nullptr, "h", 1, nullptr, nullptr, "!:h:1:"},
        {nullptr, nullptr, 0, nullptr, nullptr, ""},
        // The plain form keeps its text, colons included.
        {nullptr, nullptr, 0, nullptr, "C:/data/app.db", "C:/data/app.db"},
        // A field of a ':'-separated form that holds ':' gives the empty
        // string: a driver would read it as more fields.
        {"TCP", "h", 1, "shop:/etc/evil.cnf:grp", nullptr, ""},
        {"TCP", "h:2", 1, "shop", nullptr, ""},
        {"T:CP", "h", 1, "shop", nullptr, ""},
        {"RAC", nullptr, 0, "a:b", nullptr, ""},
        {"UNIX", nullptr, 0, "db", "/tmp/a:b", ""},
        {"UNIX", nullptr, 0, "d:b", "/tmp/s", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gen(c, 128), c.want) << c.want;
}

TEST(Connstr, OutputIsCutToBufferSizeMinusTwo)
{
    const ConnstrCase c{"TCP", "db.example", 3306, "shop", nullptr, nullptr};
    EXPECT_EQ(gen(c, 10), "!TCP:db.");
    EXPECT_EQ(gen(c, 1), "");
    EXPECT_EQ(gen(c, 2), "");
    const ConnstrCase plain{nullptr, nullptr, 0, nullptr, "abc", nullptr};
    EXPECT_EQ(gen(plain, 5), "abc");
    EXPECT_EQ(gen(plain, 4), "ab");
}

TEST(Loader, KindsOutsideTheTableAndRepeatsAreHarmless)
{
    xptest::LogCapture log;
    for (int k : {-1, 5, 1000}) {
        auto kind = static_cast<xp_dbikind_t>(k);
        xpdbi_modinit(kind);
        xpdbi_set_logging(kind, xp_false);
        EXPECT_EQ(xp_create_dbi(kind), nullptr);
    }
    EXPECT_TRUE(log.records().empty());

    xpdbi_modinit(XP_DBIKIND_NULLDB);
    xpdbi_modinit(XP_DBIKIND_NULLDB);
    EXPECT_TRUE(log.records().empty()) << "a second load of a loaded kind does nothing";
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_NULLDB);
    ASSERT_NE(db, nullptr);
    db->_vtbl_->destroy(db);
    xpdbi_modfini();
    EXPECT_EQ(xp_create_dbi(XP_DBIKIND_NULLDB), nullptr);
    // Loadable again after an unload.
    xpdbi_modinit(XP_DBIKIND_NULLDB);
    db = xp_create_dbi(XP_DBIKIND_NULLDB);
    ASSERT_NE(db, nullptr);
    db->_vtbl_->destroy(db);
    xpdbi_modfini();
}

}  // namespace
