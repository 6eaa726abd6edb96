#include "support/stderr_capture.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>

namespace xptest {

StderrCapture::StderrCapture()
{
    std::fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    if (saved_fd_ < 0 || !file_ || dup2(fileno(file_), STDERR_FILENO) < 0)
        std::abort();
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    std::fclose(file_);
}

std::string StderrCapture::text()
{
    std::fflush(stderr);
    std::string out;
    char chunk[4096];
#if defined(_WIN32)
    // No pread: read from the start to the end through a duplicate, which
    // shares the position and so leaves it at the end, where the writes go.
    const int fd = _dup(fileno(file_));
    if (fd < 0)
        std::abort();
    _lseeki64(fd, 0, SEEK_SET);
    int n;
    while ((n = _read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    _close(fd);
#else
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0; at += n)
        out.append(chunk, static_cast<size_t>(n));
#endif
    return out;
}

}  // namespace xptest
