// The ways a test ends the rows of a query whose first of two rows was
// read: fetching to the end, or closing the cursor. The drivers read a
// call's OUT values at either, so the tests run each case both ways.
#pragma once

#include <gtest/gtest.h>

#include "dbi/dbi.h"

namespace xptest {

struct RowsEnd {
    const char* name;
    void (*end)(xp_dbistmt_t* st);
};

inline const RowsEnd kRowsEnds[] = {
    {"fetch to the end",
     [](xp_dbistmt_t* st) {
         EXPECT_EQ(st->_vtbl_->fetch(st), 1);
         EXPECT_EQ(st->_vtbl_->fetch(st), 0);
     }},
    {"close_cursor", [](xp_dbistmt_t* st) { EXPECT_TRUE(st->_vtbl_->close_cursor(st)); }},
};

}  // namespace xptest
