// MySQL driver: the statement mode a connection takes from the server's
// version, apart from the client library so it can be checked on its own.
#pragma once

namespace xpmysql {

enum class Mode { Refuse, Text, Prepared };

// 4.1.0 and 4.1.1 speak a protocol this client cannot; before 5.0.7 prepared
// statements lack what the prepared mode needs. The version is
// major * 10000 + minor * 100 + patch.
constexpr Mode mode_for(unsigned long version, bool force_text)
{
    if (version == 40100 || version == 40101)
        return Mode::Refuse;
    if (force_text || version <= 50006)
        return Mode::Text;
    return Mode::Prepared;
}

}  // namespace xpmysql
