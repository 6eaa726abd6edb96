#include "support/odbc_sources.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "dbi/dbi.h"
#include "support/dbi_values.h"

namespace xptest {

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// KEY=VALUE lines, as mariadb.sh writes them.
std::map<std::string, std::string> read_env(const std::string& path)
{
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

struct Sources {
    std::map<std::string, OdbcSource> by_name;
    Sources()
    {
#ifdef XP_ODBC_DIR
        const char* dir = XP_ODBC_DIR;
#else
        return;
#endif
        std::string tmpl = read_file(std::string(dir) + "/odbc.ini.in");
        if (tmpl.empty())
            return;
        std::string tag = std::to_string(getpid());
        std::string run = std::string(dir) + "/run";
        std::string sqlite_file = run + "/" + tag + ".db";
        std::string mariadb_db = "xpodbc_" + tag;
        // The server's port is known only once it runs.
        auto server = read_env(XP_MARIADB_ENV);
        replace_all(tmpl, "@SQLITE_DB@", sqlite_file);
        replace_all(tmpl, "@MARIADB_DB@", mariadb_db);
        replace_all(tmpl, "@MARIADB_PORT@", server["PORT"]);
        std::string ini = run + "/" + tag + ".ini";
        std::system(("mkdir -p '" + run + "'").c_str());
        std::ofstream(ini) << tmpl;
        // Before any ODBC call of the process: the driver manager reads
        // them once.
        setenv("ODBCSYSINI", dir, 1);
        setenv("ODBCINI", ini.c_str(), 1);
        by_name["sqlite"] = OdbcSource{"sqlite", "xpsqlite", "", "", sqlite_file};
        if (!server["PORT"].empty())
            by_name["mariadb"] = OdbcSource{"mariadb", "xpmariadb", server["USER"], server["PASSWORD"], mariadb_db};
    }
};

Sources& sources()
{
    static Sources s;
    return s;
}


bool mariadb_admin(const OdbcSource& src, bool create, std::string* err)
{
    xpdbi_modinit(XP_DBIKIND_ODBC);
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_ODBC);
    if (!db) {
        if (err)
            *err = "quorvane_odbc.so not loadable";
        return false;
    }
    bool ok = db->_vtbl_->connect(db, "xpmariadb_admin", src.user.c_str(), src.password.c_str()) == xp_true;
    if (!ok && err)
        *err = std::string("admin connect: ") + (db->last_errmsg ? db->last_errmsg : "?");
    ok = ok && run_sql(db, "DROP DATABASE IF EXISTS " + src.database, err);
    if (create)
        ok = ok && run_sql(db, "CREATE DATABASE " + src.database + " CHARACTER SET utf8mb4", err);
    db->_vtbl_->destroy(db);
    return ok;
}

}  // namespace

const OdbcSource* odbc_source(const std::string& name)
{
    auto& m = sources().by_name;
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

bool odbc_reset(const OdbcSource& src, std::string* err)
{
    if (src.name == "sqlite") {
        std::remove(src.database.c_str());
        return true;
    }
    return mariadb_admin(src, true, err);
}

void odbc_drop(const OdbcSource& src)
{
    if (src.name == "sqlite")
        std::remove(src.database.c_str());
    else
        mariadb_admin(src, false, nullptr);
}

}  // namespace xptest

// The SQLite ODBC driver leaks inside its own connect; that module alone is
// suppressed, found by name on stacks unwound in full (its code keeps no
// frame pointers).
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3odbc\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The MariaDB ODBC driver's SQLCancel, called from a second thread as ODBC
// allows, copies statement state that its running SQLExecute writes and
// releases a mutex that thread does not hold: faults inside that module,
// suppressed by its name alone.
extern "C" const char* __tsan_default_suppressions() { return "race:libmaodbc.so\nmutex:libmaodbc.so\n"; }
