// The ODBC data sources of the database tests: a SQLite file and a MariaDB
// database of this process, reached through a private odbc.ini filled in
// from the template that tests/dbi/odbc_ini.sh wrote into the build tree
// (tests/CMakeLists.txt names the places). The driver manager reads no
// system file.
#pragma once

#include <string>

namespace xptest {

struct OdbcSource {
    std::string name;      // "sqlite" or "mariadb"
    std::string dsn;
    std::string user, password;
    std::string database;  // the SQLite file, or the MariaDB database
};

// The source of that name, its odbc.ini written on first use (before any
// ODBC call of the process, as the driver manager reads ODBCINI once); null
// when the test run was not given it.
const OdbcSource* odbc_source(const std::string& name);

// Empties the source's database: removes the SQLite file, drops and makes
// again the MariaDB database (through the ODBC driver plug-in). False, with
// the reason in *err, when that fails.
bool odbc_reset(const OdbcSource& src, std::string* err);

// Removes what odbc_reset made.
void odbc_drop(const OdbcSource& src);

}  // namespace xptest
