// A logging hook that records every call instead of printing it; installs
// itself for the lifetime of the object and puts the previous hook back.
#pragma once

#include <string>
#include <vector>

#include "base/common.h"

namespace xptest {

struct LogRecord {
    void* param;
    std::string category;
    std::string file;
    int line;
    std::string message;  // formatted with the C library's vsnprintf
};

class LogCapture {
public:
    explicit LogCapture(void* param = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogRecord>& records() const { return records_; }
    void clear() { records_.clear(); }

private:
    static void hook(void* param, const char* category, const char* file, int line, const char* fmt, ...);
    xp_logproc_t saved_fn_;
    void* saved_param_;
    std::vector<LogRecord> records_;
};

}  // namespace xptest
