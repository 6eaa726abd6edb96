// An input stream (xpi_istream) that yields a byte string in runs of given
// sizes, for tests of consumers that must not depend on how their input is
// cut. Each run is handed out in a heap block of exactly its size, freed at
// the next read, so a consumer that reads past a run or keeps a pointer
// across reads trips the address sanitizer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/interfaces.h"

namespace xptest {

class ChunkedIStream {
public:
    // Run sizes are taken from sizes in order, starting again at the front
    // when they are used up (an empty list means one run of everything).
    // Read call number fail_at (1-based; 0 = never) answers a negative size
    // instead of data. After the data, every read answers the end (size 0).
    ChunkedIStream(std::string data, std::vector<int> sizes, int fail_at = 0);
    ChunkedIStream(const ChunkedIStream&) = delete;
    ChunkedIStream& operator=(const ChunkedIStream&) = delete;

    xpi_istream* is() { return &obj_.table; }
    int reads() const { return reads_; }          // read calls so far
    size_t consumed() const { return pos_; }      // bytes handed out so far

private:
    struct Object {
        xpi_istream table;  // first, so the object pointer is the table pointer
        ChunkedIStream* owner;
    };
    static void* read(void* self, int* size);
    static void destroy(void* self);
    static const char* lasterrmsg(void* self);
    static int lasterrcode(void* self);

    Object obj_;
    std::string data_;
    std::vector<int> sizes_;
    int fail_at_;
    size_t next_size_ = 0;
    size_t pos_ = 0;
    int reads_ = 0;
    std::unique_ptr<char[]> run_;
};

}  // namespace xptest
