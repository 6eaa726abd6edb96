// Small conversions the database tests share.
#pragma once

#include <cstdint>
#include <string>

namespace xptest {

// An integer attribute or parameter as the driver contract carries it: in
// the pointer value itself.
inline void* int_value(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// A driver's text for messages and comparisons; null shows as "(null)".
inline std::string show(const char* s) { return s ? s : "(null)"; }

}  // namespace xptest
