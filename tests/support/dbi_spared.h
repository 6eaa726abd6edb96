// Steps of the database memory tests that run with the failing allocator
// sparing them: the calls around the ones under test.
#pragma once

#include <string>
#include <vector>

#include "dbi/dbi.h"
#include "support/dbi_values.h"
#include "sweep/failmalloc.h"

namespace xptest {

// " row: <columns>" for the first row of st's query, or " query failed:
// <text>".
inline std::string spared_query_row(xp_dbi_t* db, xp_dbistmt_t* st)
{
    using xpfail::spared;
    if (spared([&] { return st->_vtbl_->execute_query(st); }) != 1)
        return " query failed: " + show(db->last_errmsg);
    std::string row = " row:";
    const int ncol = spared([&] { return st->_vtbl_->get_column_cnt(st); });
    for (int i = 0; i < ncol; ++i)
        row += " " + show(spared([&] { return st->_vtbl_->get_column(st, i); }));
    return row;
}

// Destroys st (when there is one) and the statements in open.
inline void spared_destroy(xp_dbistmt_t* st, const std::vector<xp_dbistmt_t*>& open)
{
    using xpfail::spared;
    if (st != nullptr)
        spared([&] { st->_vtbl_->destroy(st); });
    for (xp_dbistmt_t* o : open)
        spared([&] { o->_vtbl_->destroy(o); });
}

}  // namespace xptest
