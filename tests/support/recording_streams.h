// Sinks that record every write they are offered and can be told to refuse
// one of them: an output-stream object (xpi_ostream) and a stdio FILE*.
// Tests read back the bytes and the size of each write call.
#pragma once

#include <cstdio>
#include <sys/types.h>
#include <string>
#include <vector>

#include "base/interfaces.h"

namespace xptest {

// An xpi_ostream whose write call number fail_at (1-based; 0 = never)
// answers fail_result instead of taking the bytes: a negative value for an
// error, or another count (a partial write, or more than it was given). Every call, the
// refused one included, is recorded in calls() with the bytes it was offered.
class RecordingOStream {
public:
    explicit RecordingOStream(int fail_at = 0, int fail_result = -1);
    RecordingOStream(const RecordingOStream&) = delete;
    RecordingOStream& operator=(const RecordingOStream&) = delete;

    xpi_ostream* os() { return &obj_.table; }
    const std::vector<std::string>& calls() const { return calls_; }
    std::vector<int> sizes() const;
    std::string taken() const { return taken_; }  // the bytes it accepted, in order
    int flushes() const { return flushes_; }
    int destroys() const { return destroys_; }

private:
    struct Object {
        xpi_ostream table;  // first, so the object pointer is the table pointer
        RecordingOStream* owner;
    };
    static int write(void* self, const void* data, int size);
    static xp_bool flush(void* self);
    static void destroy(void* self);
    static const char* lasterrmsg(void* self);
    static int lasterrcode(void* self);

    Object obj_;
    int fail_at_;
    int fail_result_;
    std::vector<std::string> calls_;
    std::string taken_;
    int flushes_ = 0;
    int destroys_ = 0;
};

// A write-only FILE* without stdio buffering, so each fwrite reaches the
// recorder as one write of the same size. Write number fail_at (1-based;
// 0 = never) fails with an error. Closed by the destructor.
class RecordingFile {
public:
    explicit RecordingFile(int fail_at = 0);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    FILE* fp() { return fp_; }
    std::vector<int> sizes() const { return sizes_; }  // every write offered
#if defined(_WIN32)
    // The Microsoft runtime has no custom streams: there the stream is an
    // unbuffered temporary file, which keeps the bytes but neither sees the
    // single writes (sizes() stays empty) nor refuses one (fail_at is
    // ignored).
    static constexpr bool kSeesEachWrite = false;
    std::string taken() const;
#else
    static constexpr bool kSeesEachWrite = true;
    std::string taken() const { return taken_; }       // the bytes accepted
#endif

private:
    static ssize_t write(void* cookie, const char* data, size_t size);

    FILE* fp_;
    int fail_at_;
    std::vector<int> sizes_;
    std::string taken_;
};

}  // namespace xptest
