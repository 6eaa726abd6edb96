// The logging hook and its category tags. The default hook formats with the
// C library's printf family, not with our own engine, so a message may use
// any standard directive.
#include "base/common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void default_logfn(void*, const char* category, const char* file, int line, const char* fmt, ...)
{
    std::fprintf(stderr, "%6.6s (%s:%d) ", category, file, line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void empty_logfn(void*, const char*, const char*, int, const char*, ...) {}

}  // namespace

extern "C" {

xp_logproc_t xp_logfn = default_logfn;
void* xp_logparam = nullptr;

const char* const XP_LOGCATE_ABORT = "|ABRT|";
const char* const XP_LOGCATE_RWLK = "|RWLK|";
const char* const XP_LOGCATE_RPUTL = "|RUTL|";
const char* const XP_LOGCATE_MMAP = "|MMAP|";
const char* const XP_LOGCATE_DBI = "|EDBI|";
const char* const XP_LOGCATE_OCI = "|EOCI|";
const char* const XP_LOGCATE_MYSQL = "|MSQL|";
const char* const XP_LOGCATE_ODBC = "|ODBC|";

void xp_set_logproc(xp_logproc_t logfn, void* param)
{
    xp_logfn = logfn ? logfn : empty_logfn;
    xp_logparam = param;
}

}  // extern "C"

void __xp_out_of_memory(const char* file, int line)
{
    xp_logfn(xp_logparam, XP_LOGCATE_ABORT, file, line, "out of memory");
    std::abort();
}
