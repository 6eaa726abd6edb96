#include "support/stderr_capture.h"

#include <unistd.h>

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
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0; at += n)
        out.append(chunk, static_cast<size_t>(n));
    return out;
}

}  // namespace xptest
