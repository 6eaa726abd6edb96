// A library loads only plug-ins of its own word size. This scenario holds a
// 64-bit plug-in, named as the SQLite driver (which the 32-bit set lacks, so
// a copy from a 64-bit installation is the likely mistake), beside the real
// 32-bit null driver: the loader must refuse the one with the system's own
// reason, keep running, and still load the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbi/dbi.h"
#include "support/log_capture.h"

namespace {

const char kPrefix[] = "Opening db module <quorvane_sqlite.so> failed: ";

// The library's messages about the SQLite module.
std::vector<std::string> sqlite_messages(const xptest::LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.message.find("<quorvane_sqlite.so>") != std::string::npos) {
            EXPECT_EQ(r.category, "|EDBI|");
            out.push_back(r.message);
        }
    return out;
}

TEST(LoaderWordSize, RefusesAPluginOfTheOtherWordSizeAndLoadsTheRest)
{
    static_assert(sizeof(void*) == 4, "this scenario belongs to the 32-bit build");
    xptest::LogCapture log;
    xpdbi_modinit_all();
    auto m = sqlite_messages(log);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].rfind(kPrefix, 0), 0u) << m[0];
    // The system loader found the file and said why it will not take it,
    // rather than reporting it missing.
    EXPECT_NE(m[0].find("wrong ELF class", sizeof kPrefix - 1), std::string::npos) << m[0];

    EXPECT_EQ(xp_create_dbi(XP_DBIKIND_SQLITE), nullptr);
    xpdbi_set_logging(XP_DBIKIND_SQLITE, xp_false);  // not loaded: nothing happens
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_NULLDB);
    ASSERT_NE(db, nullptr) << "the plug-in of the right word size still loads";
    db->_vtbl_->destroy(db);

    // The refused kind stays unloaded, so a later round tries it again.
    log.clear();
    xpdbi_modinit(XP_DBIKIND_SQLITE);
    m = sqlite_messages(log);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("wrong ELF class"), std::string::npos) << m[0];
    xpdbi_modfini();
}

}  // namespace
