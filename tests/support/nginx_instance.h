// A private nginx for tests and benchmarks, started and stopped through
// tests/app/nginx.sh: its own directory (one per process, so parallel test
// processes never share one), a free port on 127.0.0.1, static files under
// dir()/www. The script's watcher stops it by its pid when this process ends,
// even if the destructor never runs. Header-only, so benchmarks can use it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace xptest {

class NginxInstance {
public:
    NginxInstance(const std::string& script, const std::string& base_dir)
        : script_(script), dir_(base_dir + "-" + std::to_string(getpid()))
    {
        const std::string cmd = script_ + " start '" + dir_ + "' " + std::to_string(getpid());
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[64] = {0};
            if (fgets(line, sizeof line, p))
                port_ = atoi(line);
            if (pclose(p) != 0)
                port_ = 0;
        }
    }
    ~NginxInstance()
    {
        const std::string cmd = script_ + " stop '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            fprintf(stderr, "stopping nginx in %s failed\n", dir_.c_str());
    }
    NginxInstance(const NginxInstance&) = delete;
    NginxInstance& operator=(const NginxInstance&) = delete;

    // 0 when nginx did not start.
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string script_;
    std::string dir_;
    int port_ = 0;
};

}  // namespace xptest
