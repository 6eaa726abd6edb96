/*
 * Serves the chunked test stream: the constructor fills a callback table whose functions reach the
 * instance through owner, and each read copies the next run into a new heap block.
 */
#include "support/chunk_streams.h"

#include <algorithm>
#include <cstring>

namespace xptest {

ChunkedIStream::ChunkedIStream(std::string data, std::vector<int> sizes, int fail_at)
    : data_(std::move(data)), sizes_(std::move(sizes)), fail_at_(fail_at)
{
    obj_.table.destroy = &ChunkedIStream::destroy;
    obj_.table.lasterrmsg = &ChunkedIStream::lasterrmsg;
    obj_.table.lasterrcode = &ChunkedIStream::lasterrcode;
    obj_.table.read = &ChunkedIStream::read;
    obj_.table.dummy_write = nullptr;
    obj_.table.dummy_flush = nullptr;
    obj_.owner = this;
}

void* ChunkedIStream::read(void* self, int* size)
{
    ChunkedIStream* s = static_cast<Object*>(self)->owner;
    s->run_.reset();
    ++s->reads_;
    // reads_ grows before this check, so fail_at 0 never matches, and a failure due past the data
    // still fails.
    if (s->reads_ == s->fail_at_) {
        *size = -1;
        return nullptr;
    }
    size_t left = s->data_.size() - s->pos_;
    if (left == 0) {
        *size = 0;
        return nullptr;
    }
    size_t want = left;
    if (!s->sizes_.empty()) {
        // Sizes below 1 count as 1. With sizes {5} and fail_at 3, two reads give 5 bytes each,
        // then the third fails.
        want = static_cast<size_t>(std::max(1, s->sizes_[s->next_size_]));
        s->next_size_ = (s->next_size_ + 1) % s->sizes_.size();
    }
    size_t n = std::min(want, left);
    s->run_.reset(new char[n]);
    std::memcpy(s->run_.get(), s->data_.data() + s->pos_, n);
    s->pos_ += n;
    *size = static_cast<int>(n);
    return s->run_.get();
}

void ChunkedIStream::destroy(void*) {}

const char* ChunkedIStream::lasterrmsg(void*) { return "NO ERROR"; }

int ChunkedIStream::lasterrcode(void*) { return 0; }

}  // namespace xptest
