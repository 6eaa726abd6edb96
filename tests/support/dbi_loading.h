// Checks the loader tests of both systems share: what the loader logged, and
// whether a kind of driver is loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbi/dbi.h"
#include "support/log_capture.h"

namespace xptest {

// The messages logged, each checked to carry the database interface's tag.
inline std::vector<std::string> edbi_messages(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.category, "|EDBI|");
        out.push_back(r.message);
    }
    return out;
}

// Creates and destroys one connection of kind; false when none is created.
inline bool dbi_usable(xp_dbikind_t kind)
{
    xp_dbi_t* db = xp_create_dbi(kind);
    if (!db)
        return false;
    db->_vtbl_->destroy(db);
    return true;
}

}  // namespace xptest
