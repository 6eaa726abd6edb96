// Redirects the process's standard error (descriptor 2 and the stderr
// stream) into a temporary file while the object lives, so a test can compare
// what was written there byte for byte.
#pragma once

#include <cstdio>
#include <string>

namespace xptest {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();  // puts the original standard error back
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error since the capture began.
    std::string text();

private:
    int saved_fd_;
    FILE* file_;
};

}  // namespace xptest
