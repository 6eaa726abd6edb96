/*
 * Implements two write recorders. RecordingOStream fills an xpi_ostream table whose static
 * callbacks reach their recorder through the owner field stored beside it. The POSIX RecordingFile
 * wraps a cookie stream with its own write callback. Both number each write from 1 as they record
 * it, and refuse the one numbered fail_at.
 */
#include "support/recording_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace xptest {

RecordingOStream::RecordingOStream(int fail_at, int fail_result) : fail_at_(fail_at), fail_result_(fail_result)
{
    obj_.table.destroy = &RecordingOStream::destroy;
    obj_.table.lasterrmsg = &RecordingOStream::lasterrmsg;
    obj_.table.lasterrcode = &RecordingOStream::lasterrcode;
    obj_.table.dummy = nullptr;
    obj_.table.write = &RecordingOStream::write;
    obj_.table.flush = &RecordingOStream::flush;
    // The static callbacks get only self, which is &obj_.table and so &obj_; this back-pointer
    // leads them to the recorder.
    obj_.owner = this;
}

std::vector<int> RecordingOStream::sizes() const
{
    std::vector<int> out;
    for (const auto& c : calls_)
        out.push_back(static_cast<int>(c.size()));
    return out;
}

int RecordingOStream::write(void* self, const void* data, int size)
{
    RecordingOStream* me = static_cast<Object*>(self)->owner;
    const char* bytes = static_cast<const char*>(data);
    me->calls_.emplace_back(bytes, static_cast<size_t>(size));
    // calls_ already holds this call, so its size is the call's number: with fail_at 2 the second
    // write is refused.
    if (static_cast<int>(me->calls_.size()) == me->fail_at_) {
        if (me->fail_result_ > 0)
            me->taken_.append(bytes, static_cast<size_t>(std::min(me->fail_result_, size)));
        return me->fail_result_;
    }
    me->taken_.append(bytes, static_cast<size_t>(size));
    return size;
}

xp_bool RecordingOStream::flush(void* self)
{
    static_cast<Object*>(self)->owner->flushes_++;
    return xp_true;
}

// Only counts; the object lives as long as the RecordingOStream.
void RecordingOStream::destroy(void* self) { static_cast<Object*>(self)->owner->destroys_++; }

const char* RecordingOStream::lasterrmsg(void*) { return "NO ERROR"; }

int RecordingOStream::lasterrcode(void*) { return 0; }

#if defined(_WIN32)
RecordingFile::RecordingFile(int fail_at) : fail_at_(fail_at)
{
    fp_ = std::tmpfile();
    if (!fp_)
        std::abort();
    std::setvbuf(fp_, nullptr, _IONBF, 0);
}

std::string RecordingFile::taken() const
{
    // Reads the whole file back, then seeks to its end again so later writes keep appending.
    std::fflush(fp_);
    const long end = std::ftell(fp_);
    std::string out(static_cast<size_t>(end < 0 ? 0 : end), '\0');
    std::rewind(fp_);
    out.resize(std::fread(out.data(), 1, out.size(), fp_));
    std::fseek(fp_, 0, SEEK_END);
    return out;
}
#else
RecordingFile::RecordingFile(int fail_at) : fail_at_(fail_at)
{
    cookie_io_functions_t io{};
    io.write = &RecordingFile::write;
    fp_ = fopencookie(this, "w", io);
    if (!fp_)
        std::abort();
    // Unbuffered, so each fwrite reaches write() as one call of the same size.
    std::setvbuf(fp_, nullptr, _IONBF, 0);
}

#endif

RecordingFile::~RecordingFile() { std::fclose(fp_); }

#if !defined(_WIN32)
ssize_t RecordingFile::write(void* cookie, const char* data, size_t size)
{
    auto* me = static_cast<RecordingFile*>(cookie);
    // Recorded before the check, so the refused write appears in sizes() too.
    me->sizes_.push_back(static_cast<int>(size));
    // A cookie writer reports an error with 0, never a negative value.
    if (static_cast<int>(me->sizes_.size()) == me->fail_at_)
        return 0;
    me->taken_.append(data, size);
    return static_cast<ssize_t>(size);
}
#endif

}  // namespace xptest
