// Small conversions and steps the database tests share.
#pragma once

#include <cstdint>
#include <string>

#include "dbi/dbi.h"

namespace xptest {

// An integer attribute or parameter as the driver contract carries it: in
// the pointer value itself.
inline void* int_value(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// A driver's text for messages and comparisons; null shows as "(null)".
inline std::string show(const char* s) { return s ? s : "(null)"; }

// Runs one statement to its end on a statement of its own; false when the
// database refuses it, with the text and the database's reason in *why
// (when given).
inline bool run_sql(xp_dbi_t* db, const std::string& sql, std::string* why = nullptr)
{
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql.c_str(), -1, nullptr);
    bool ok = st && st->_vtbl_->execute_update(st) >= 0;
    if (!ok && why)
        *why = sql + ": " + show(db->last_errmsg);
    if (st)
        st->_vtbl_->destroy(st);
    return ok;
}

}  // namespace xptest
