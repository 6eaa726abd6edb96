// Internal: the plumbing the two line-protocol clients (farlo, tubrin) share.
// Both keep port, timeout, sock, rb and lasterr under the same names, so one
// template serves either handle type.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/common.h"
#include "io/ioutil.h"
#include "io/readbuf.h"
#include "io/sockutil.h"

namespace xp_lineclient {

// The error buffer is allocated at the first error and kept: callers read
// lasterr after the call that failed, so it must outlive it.
constexpr int kErrSize = 4096;

// What lasterr points at when even the buffer for the error text could not
// be had: a failure still comes with a text. Never written, never freed.
inline constexpr char kNoMemoryText[] = "out of memory";

template <class C>
void seterrmsgf(C* self, const char* fmt, ...) XP_PRINTF_LIKE(2, 3);

template <class C>
void seterrmsgf(C* self, const char* fmt, ...)
{
    if (self->lasterr == nullptr || self->lasterr == kNoMemoryText) {
        auto* area = static_cast<char*>(malloc(kErrSize));
        if (area == nullptr) {
            self->lasterr = const_cast<char*>(kNoMemoryText);
            return;
        }
        self->lasterr = area;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(self->lasterr, kErrSize, fmt, ap);
    va_end(ap);
}

// Frees the error buffer, unless lasterr is the constant text.
template <class C>
void free_error(C* self)
{
    if (self->lasterr != kNoMemoryText)
        free(self->lasterr);
    self->lasterr = nullptr;
}

// The text of a failed socket call n, with the errno it left; call it right
// after the failure, before anything else can change errno.
template <class C>
void set_io_error(C* self, int n)
{
    const int err = errno;
    seterrmsgf(self, "%s:errno=%d", xp_ioerror_str(n), err);
}

// The next reply line and its length, or null. A reply byte may be NUL, so
// only the length tells an empty line from one that merely starts with NUL.
inline char* read_line(xp_readbuf_t* rb, size_t* len)
{
    char* last;
    char* line = xprb_read_line(rb, &last);
    if (line != nullptr)
        *len = static_cast<size_t>(last - line);
    return line;
}

// Opens the connection to host and points the reader at it. On failure the
// error text is set and false returned; the caller sets its status bits.
template <class C>
bool open_socket(C* self, const char* host)
{
    const int fd = xp_connect_tcp(host, self->port, self->timeout);
    if (fd < 0) {
        set_io_error(self, fd);
        return false;
    }
    self->sock = fd;
    xprb_reset(self->rb, fd);
    return true;
}

}  // namespace xp_lineclient
