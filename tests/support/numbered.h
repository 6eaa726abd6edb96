// Test keys and values such as "k17": a prefix followed by a number.
#pragma once

#include <string>

namespace xp_test {

// Built with append, not `"k" + std::to_string(n)`: at -O3 GCC 12 reports a
// false -Wrestrict inside std::string's operator+ for that form (GCC bug
// 105329), which would fail builds that treat warnings as errors.
inline std::string numbered(const char* prefix, long n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

}  // namespace xp_test
