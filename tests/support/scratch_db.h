// One empty database file for a test program's whole run, removed at exit:
// an empty file is a valid SQLite database, and the SQLite driver opens
// existing files only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace xptest {

// The file's path; empty when none could be made.
inline const char* scratch_sqlite_file()
{
    static struct File {
        char path[64] = "/tmp/xp_dbtest_XXXXXX";
        File()
        {
            int fd = mkstemp(path);
            if (fd >= 0)
                close(fd);
            else
                path[0] = '\0';
        }
        ~File()
        {
            if (path[0])
                std::remove(path);
        }
    } file;
    return file.path;
}

}  // namespace xptest
