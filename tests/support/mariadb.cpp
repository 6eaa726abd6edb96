/*
 * Finds a MariaDB server for the tests and builds connection strings for it. Port, socket and
 * credentials come from a KEY=VALUE info file. That file is either the one named by the
 * environment or a compiled-in path, or the server.env that the start script writes into the given
 * directory. mariadb_start and mariadb_stop run that script through the shell.
 */
#include "support/mariadb.h"

#include <cstdlib>
#include <fstream>

namespace xptest {

namespace {

bool read_info(const std::string& file, MariaDb* out)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // The value is everything after the first '=', so a password may itself contain '='; lines
        // with unknown keys are ignored.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "PORT")
            out->port = std::atoi(value.c_str());
        else if (key == "SOCKET")
            out->socket = value;
        else if (key == "USER")
            out->user = value;
        else if (key == "PASSWORD")
            out->password = value;
    }
    // The result is usable only with a positive port and a socket path, and any field the file
    // leaves out keeps what out already held.
    return out->port > 0 && !out->socket.empty();
}

std::string dir_of(const std::string& file)
{
    auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace

bool mariadb_server(MariaDb* out)
{
    const char* env = std::getenv("XP_MARIADB_INFO");
    // An empty variable counts as unset.
    std::string file = env && *env ? env : XP_MARIADB_INFO;
    out->dir = dir_of(file);
    return read_info(file, out);
}

bool mariadb_start(const std::string& dir, MariaDb* out)
{
    // The directory goes in single quotes and the script's output is discarded; a nonzero exit
    // status means no server.
    std::string cmd = std::string(XP_MARIADB_SCRIPT) + " start '" + dir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0)
        return false;
    out->dir = dir;
    return read_info(dir + "/server.env", out);
}

void mariadb_stop(const std::string& dir)
{
    std::string cmd = std::string(XP_MARIADB_SCRIPT) + " stop '" + dir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        // Nothing more to do: the files of a dead server are removed anyway.
    }
}

std::string mariadb_tcp(const MariaDb& s, const std::string& db)
{
    // Example: port 3307 and database t give "!TCP:", then the host, then ":3307:t".
    return "!TCP:" + s.host + ":" + std::to_string(s.port) + ":" + db;
}

std::string mariadb_unix(const MariaDb& s, const std::string& db)
{
    return "!UNIX:" + s.socket + ":" + db;
}

}  // namespace xptest
