#include "base/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/util.h"

namespace {

// A small two-way stream: what is written can be read back, at most seven
// bytes per read. It fills every slot of the two-way table.
struct Loopback {
    xpi_iostream table;  // first: the object pointer is the table pointer
    char data[64];
    int size;
    int pos;
    int errcode;
    int* destroyed;

    static Loopback* create(int* destroyed)
    {
        auto* s = new Loopback{};
        s->table = {&Loopback::destroy, &Loopback::lasterrmsg, &Loopback::lasterrcode,
                    &Loopback::read,    &Loopback::write,      &Loopback::flush};
        s->destroyed = destroyed;
        return s;
    }
    static void destroy(void* self)
    {
        auto* s = static_cast<Loopback*>(self);
        ++*s->destroyed;
        delete s;
    }
    static const char* lasterrmsg(void* self) { return static_cast<Loopback*>(self)->errcode ? "full" : "NO ERROR"; }
    static int lasterrcode(void* self) { return static_cast<Loopback*>(self)->errcode; }
    static void* read(void* self, int* read_size)
    {
        auto* s = static_cast<Loopback*>(self);
        const int n = std::min(7, s->size - s->pos);
        *read_size = n;
        if (n == 0)
            return nullptr;
        s->pos += n;
        return s->data + s->pos - n;
    }
    static int write(void* self, const void* data, int size)
    {
        auto* s = static_cast<Loopback*>(self);
        if (size > static_cast<int>(sizeof s->data) - s->size) {
            s->errcode = 28;
            return -1;
        }
        std::memcpy(s->data + s->size, data, static_cast<size_t>(size));
        s->size += size;
        return size;
    }
    static xp_bool flush(void*) { return xp_true; }
};

// A generic consumer that knows only the input table: it reads until the end
// of the data and never touches the placeholder slots.
std::string drain(xpi_istream* in)
{
    std::string out;
    for (;;) {
        int n = -99;
        void* p = in->read(in, &n);
        if (n < 0)
            return "<failed: " + std::string(in->lasterrmsg(in)) + ">";
        if (!p || n == 0)
            return out;
        out.append(static_cast<const char*>(p), static_cast<size_t>(n));
    }
}

TEST(Interfaces, TwoWayStreamServesEveryTable)
{
    int destroyed = 0;
    Loopback* obj = Loopback::create(&destroyed);
    auto* in = reinterpret_cast<xpi_istream*>(obj);
    auto* out = reinterpret_cast<xpi_ostream*>(obj);
    auto* root = reinterpret_cast<xpi_root*>(obj);

    // The same functions sit at the same positions in every view.
    EXPECT_EQ(in->read, obj->table.read);
    EXPECT_EQ(out->write, obj->table.write);
    EXPECT_EQ(out->flush, obj->table.flush);
    EXPECT_EQ(in->lasterrmsg, out->lasterrmsg);
    EXPECT_EQ(root->destroy, obj->table.destroy);

    // Written as an output stream (directly and by the library's printer),
    // read back as an input stream.
    EXPECT_EQ(out->write(out, "head:", 5), 5);
    EXPECT_EQ(xp_osprintf(out, "%s=%05d;", "value", 42), 12);
    EXPECT_TRUE(out->flush(out));
    EXPECT_EQ(drain(in), "head:value=00042;");
    EXPECT_STREQ(in->lasterrmsg(in), "NO ERROR");
    EXPECT_EQ(out->lasterrcode(out), 0);

    // A write that does not fit fails the printer, and the error is readable
    // through either view.
    EXPECT_EQ(xp_osprintf(out, "%*d", 100, 1), -1);
    EXPECT_EQ(in->lasterrcode(in), 28);
    EXPECT_STREQ(out->lasterrmsg(out), "full");

    root->destroy(root);
    EXPECT_EQ(destroyed, 1);
}

// An input-only object keeps its own data where the placeholders would be.
struct TextSource {
    xpi_destroy_fn destroy;
    xpi_lasterrmsg_fn lasterrmsg;
    xpi_lasterrcode_fn lasterrcode;
    xpi_read_fn read;
    const char* text;  // in the storage of dummy_write and dummy_flush
    int left;
};
static_assert(offsetof(TextSource, read) == offsetof(xpi_istream, read));
static_assert(offsetof(TextSource, text) == offsetof(xpi_istream, dummy_write));

TEST(Interfaces, InputOnlyObjectMayUseThePlaceholderStorage)
{
    TextSource src{};
    src.lasterrmsg = [](void*) { return "NO ERROR"; };
    src.lasterrcode = [](void*) { return 0; };
    src.read = [](void* self, int* n) -> void* {
        auto* s = static_cast<TextSource*>(self);
        *n = std::min(s->left, 4);
        if (*n == 0)
            return nullptr;
        const char* p = s->text;
        s->text += *n;
        s->left -= *n;
        return const_cast<char*>(p);
    };
    src.text = "abcdefghij";
    src.left = 10;
    EXPECT_EQ(drain(reinterpret_cast<xpi_istream*>(&src)), "abcdefghij");
}

}  // namespace
