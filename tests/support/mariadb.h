// The private MariaDB server of a test run (tests/dbi/mariadb.sh): where it
// listens and how to log in, read from the file the script writes.
#pragma once

#include <string>

namespace xptest {

struct MariaDb {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string socket;
    std::string user;
    std::string password;
    std::string dir; // the directory the script was given
};

// The run's server, from $XP_MARIADB_INFO or the build tree's file; false
// when it is not running (the fixture that starts it failed or did not run).
bool mariadb_server(MariaDb* out);

// Starts a server of its own in dir (for tests that kill it); false when it
// does not start. mariadb_stop stops it and removes its files.
bool mariadb_start(const std::string& dir, MariaDb* out);
void mariadb_stop(const std::string& dir);

// "!TCP:<host>:<port>:<db>" and "!UNIX:<socket>:<db>".
std::string mariadb_tcp(const MariaDb& s, const std::string& db);
std::string mariadb_unix(const MariaDb& s, const std::string& db);

}  // namespace xptest
