#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>

namespace xptest {

namespace {
// The hook has no room for the capture object besides param, which the
// tests want to observe themselves; one capture is active at a time.
LogCapture* active = nullptr;
}  // namespace

LogCapture::LogCapture(void* param) : saved_fn_(xp_logfn), saved_param_(xp_logparam)
{
    active = this;
    xp_set_logproc(&LogCapture::hook, param);
}

LogCapture::~LogCapture()
{
    active = nullptr;
    xp_set_logproc(saved_fn_, saved_param_);
}

void LogCapture::hook(void* param, const char* category, const char* file, int line, const char* fmt, ...)
{
    if (!active)
        return;
    va_list ap;
    va_start(ap, fmt);
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    active->records_.push_back(LogRecord{param, category, file, line, text});
}

}  // namespace xptest
