// Text and byte utilities: the character-class table and byte maps, the three
// printing owners of the formatting engine, and in-place string helpers. The
// tables are computed at compile time from the rules below, not typed in.
#include "base/util.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

// ---- Character-class table and byte-text maps ------------------------------

namespace {

constexpr bool is_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(unsigned c) { return is_upper(c) || is_lower(c) || is_digit(c); }

// 0 to 15 for a hexadecimal digit, -1 otherwise.
constexpr int hex_value(unsigned c)
{
    if (is_digit(c))
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

constexpr uint32_t char_word(unsigned c)
{
    const unsigned upper = is_lower(c) ? c - ('a' - 'A') : c;
    const unsigned lower = is_upper(c) ? c + ('a' - 'A') : c;
    uint32_t w = upper | (lower << 8);

    const int hex = hex_value(c);
    w |= hex >= 0 ? (static_cast<uint32_t>(hex) << 16) | XP_CHAR_XDIGIT : XP_CHAR_NOTXDIGIT;
    w |= c == 0 ? XP_CHAR_NUL : XP_CHAR_NOTNUL;
    if (c == ' ')
        w |= XP_CHAR_BLANK;
    if ((c >= '\t' && c <= '\r') || c == ' ')
        w |= XP_CHAR_SPACE;
    if (c > ' ' && c < 0x7F && !is_alnum(c))
        w |= XP_CHAR_PUNCT;
    if (is_upper(c))
        w |= XP_CHAR_UPPER;
    if (is_lower(c))
        w |= XP_CHAR_LOWER;
    if (is_digit(c))
        w |= XP_CHAR_DIGIT;
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
        w |= XP_CHAR_URLSAFE;
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == ':')
        w |= XP_CHAR_NAME;
    return w;
}

static_assert(char_word(0) == 0x00900000u && char_word('\t') == 0x88800909u && char_word(' ') == 0x88C02020u &&
              char_word('A') == 0xF10A6141u && char_word('*') == 0x90A02A2Au && char_word(':') == 0xA0A03A3Au &&
              char_word(128) == 0x80808080u && char_word(255) == 0x8080FFFFu);

// 256 slots of 4 bytes: "0".."255", NUL-padded.
constexpr std::array<char, 256 * 4> make_decimal_map()
{
    std::array<char, 256 * 4> m{};
    for (unsigned b = 0; b < 256; b++) {
        char* slot = &m[4 * b];
        int n = 0;
        if (b >= 100)
            slot[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10)
            slot[n++] = static_cast<char>('0' + b / 10 % 10);
        slot[n] = static_cast<char>('0' + b % 10);
    }
    return m;
}

// 512 slots of 3 bytes: "00".."FF", then "00".."ff", each NUL-terminated.
constexpr std::array<char, 512 * 3> make_hexa_map()
{
    std::array<char, 512 * 3> m{};
    for (unsigned i = 0; i < 512; i++) {
        const char* digits = i < 256 ? "0123456789ABCDEF" : "0123456789abcdef";
        const unsigned b = i % 256;
        m[3 * i] = digits[b >> 4];
        m[3 * i + 1] = digits[b & 15];
    }
    return m;
}

constexpr std::array<char, 256 * 4> decimal_map = make_decimal_map();
constexpr std::array<char, 512 * 3> hexa_map = make_hexa_map();

}  // namespace

// The exported table must be a plain C array, so it is spelled out as 256
// constant calls of the rule function.
#define XP_W1(i) char_word(i)
#define XP_W4(i) XP_W1(i), XP_W1((i) + 1), XP_W1((i) + 2), XP_W1((i) + 3)
#define XP_W16(i) XP_W4(i), XP_W4((i) + 4), XP_W4((i) + 8), XP_W4((i) + 12)
#define XP_W64(i) XP_W16(i), XP_W16((i) + 16), XP_W16((i) + 32), XP_W16((i) + 48)
#define XP_W256(i) XP_W64(i), XP_W64((i) + 64), XP_W64((i) + 128), XP_W64((i) + 192)

extern "C" {

const uint32_t xp_char_type_map_7BBFA2C5_3512_48a7_A02F_B87AAC91732A[256] = {XP_W256(0u)};
const char* xp_byte_decimal_str_map_CD65406F_9873_423e_8CD4_6D3BD8EEBA8F = decimal_map.data();
const char* xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D = hexa_map.data();

}  // extern "C"

#undef XP_W1
#undef XP_W4
#undef XP_W16
#undef XP_W64
#undef XP_W256

// ---- Printing ---------------------------------------------------------------
// Each owner keeps its context on the caller's stack with the buffer record as
// the first member, so the growth callback turns the record pointer back into
// its context.

namespace {

// Heap string: the block always has one byte beyond bufsz for the final NUL.
struct __gad_context_t {
    xp_format_buffer_t buffer;
    char* buf;
    int bufsz;
};

xp_bool __gad_newbuf__(xp_format_buffer_t* buffer)
{
    auto* ctx = reinterpret_cast<__gad_context_t*>(buffer);
    const int oldsz = ctx->bufsz;
    // The capacity is an int like the engine's count; refuse instead of
    // overflowing it.
    if (oldsz > (INT_MAX - 1) / 2)
        return xp_false;
    const int newsz = oldsz * 2;
    char* grown = static_cast<char*>(std::realloc(ctx->buf, static_cast<size_t>(newsz) + 1));
    if (!grown)
        return xp_false;  // the old block is still ctx->buf; the caller frees it
    ctx->buf = grown;
    ctx->bufsz = newsz;
    buffer->buf = grown + oldsz;
    buffer->end = grown + newsz;
    return xp_true;
}

// stdio stream: one reused 80-byte chunk; stdio buffers on its own.
struct __fileout_context_t {
    xp_format_buffer_t buffer;
    char buf[80];
    FILE* fp;
};

xp_bool __fileout_newbuf__(xp_format_buffer_t* buffer)
{
    auto* ctx = reinterpret_cast<__fileout_context_t*>(buffer);
    if (std::fwrite(ctx->buf, sizeof ctx->buf, 1, ctx->fp) != 1)
        return xp_false;
    buffer->buf = ctx->buf;
    buffer->end = ctx->buf + sizeof ctx->buf;
    return xp_true;
}

// Output stream: one reused 4096-byte chunk, so that every write but the last
// hands the stream a whole block.
struct __os_context_t {
    xp_format_buffer_t buffer;
    char buf[4096];
    xpi_ostream* os;
};

xp_bool __os_newbuf__(xp_format_buffer_t* buffer)
{
    auto* ctx = reinterpret_cast<__os_context_t*>(buffer);
    if (ctx->os->write(ctx->os, ctx->buf, static_cast<int>(sizeof ctx->buf)) != static_cast<int>(sizeof ctx->buf))
        return xp_false;
    buffer->buf = ctx->buf;
    buffer->end = ctx->buf + sizeof ctx->buf;
    return xp_true;
}

template <typename Context>
void start_chunk(Context& ctx, xp_format_newbuf_fn newbuf)
{
    ctx.buffer.buf = ctx.buf;
    ctx.buffer.end = ctx.buf + sizeof ctx.buf;
    ctx.buffer.dataend = ctx.buf;
    ctx.buffer.newbuf = newbuf;
}

}  // namespace

extern "C" {

char* xp_vsprintf(const char* fmt, va_list ap)
{
    __gad_context_t ctx;
    ctx.bufsz = 64;
    ctx.buf = static_cast<char*>(std::malloc(static_cast<size_t>(ctx.bufsz) + 1));
    if (!ctx.buf)
        return nullptr;
    ctx.buffer.buf = ctx.buf;
    ctx.buffer.end = ctx.buf + ctx.bufsz;
    ctx.buffer.dataend = ctx.buf;
    ctx.buffer.newbuf = __gad_newbuf__;
    if (xp_vformat(&ctx.buffer, fmt, ap) < 0) {
        std::free(ctx.buf);
        return nullptr;
    }
    *ctx.buffer.dataend = '\0';
    return ctx.buf;
}

char* xp_sprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* s = xp_vsprintf(fmt, ap);
    va_end(ap);
    return s;
}

int xp_vfprintf(FILE* fp, const char* fmt, va_list ap)
{
    __fileout_context_t ctx;
    ctx.fp = fp;
    start_chunk(ctx, __fileout_newbuf__);
    const int n = xp_vformat(&ctx.buffer, fmt, ap);
    if (n < 0)
        return -1;
    const size_t rest = static_cast<size_t>(ctx.buffer.dataend - ctx.buf);
    if (rest > 0 && std::fwrite(ctx.buf, rest, 1, fp) != 1)
        return -1;
    return n;
}

int xp_fprintf(FILE* fp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = xp_vfprintf(fp, fmt, ap);
    va_end(ap);
    return n;
}

int xp_vosprintf(xpi_ostream* os, const char* fmt, va_list ap)
{
    __os_context_t ctx;
    ctx.os = os;
    start_chunk(ctx, __os_newbuf__);
    const int n = xp_vformat(&ctx.buffer, fmt, ap);
    if (n < 0)
        return -1;
    const int rest = static_cast<int>(ctx.buffer.dataend - ctx.buf);
    if (rest > 0 && os->write(os, ctx.buf, rest) != rest)
        return -1;
    return n;
}

int xp_osprintf(xpi_ostream* os, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = xp_vosprintf(os, fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"

// ---- Text utilities --------------------------------------------------------

namespace {

inline bool is_space(char c) { return XP_CHAR_IS(c, XP_CHAR_SPACE); }

// A byte set as a 256-entry map; NUL is never a member, so a scan over a set
// always stops at the end of the text.
struct ByteSet {
    unsigned char has[256];
    explicit ByteSet(const char* bytes)
    {
        std::memset(has, 0, sizeof has);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); *p; p++)
            has[*p] = 1;
    }
    bool operator()(char c) const { return has[static_cast<unsigned char>(c)] != 0; }
};

template <typename InSet>
char* trim_with(char* s, InSet in_set)
{
    while (in_set(*s))
        s++;
    if (*s == '\0')
        return s;  // nothing but set bytes: the text is left as it is
    char* end = s + std::strlen(s);
    char* last = end;
    while (in_set(last[-1]))
        last--;
    if (last != end)
        *last = '\0';
    return s;
}

// Walks str, closing a token at every byte is_delim accepts and at the final
// NUL (which ends the scan whatever the delimiter set says about it).
template <typename IsDelim>
int split(char** arr, int arr_size, char* str, IsDelim is_delim, int opt)
{
    int count = 0;
    char* token = str;
    for (char* p = str;; p++) {
        const char c = *p;
        if (c != '\0' && !is_delim(c))
            continue;
        *p = '\0';
        char* t = (opt & XP_TOKENIZE_TRIM) ? xp_trim(token) : token;
        if (!(*t == '\0' && (opt & XP_TOKENIZE_SKIP_EMPTY))) {
            if (count >= arr_size)
                return -1;
            arr[count++] = t;
        }
        if (c == '\0')
            return count;
        token = p + 1;
    }
}

template <typename Fold>
xp_bool starts_with(const char* text, const char* pattern, char** last, Fold fold)
{
    for (; *pattern; text++, pattern++) {
        if (fold(*text) != fold(*pattern))
            return xp_false;  // also when text ends first: its NUL meets a non-NUL byte
    }
    if (last)
        *last = const_cast<char*>(text);
    return xp_true;
}

template <typename Fold>
xp_bool ends_with(const char* text, const char* pattern, char** first, Fold fold)
{
    const size_t tlen = std::strlen(text);
    const size_t plen = std::strlen(pattern);
    if (plen > tlen)
        return xp_false;
    const char* tail = text + (tlen - plen);
    for (size_t i = 0; i < plen; i++) {
        if (fold(tail[i]) != fold(pattern[i]))
            return xp_false;
    }
    if (first)
        *first = const_cast<char*>(tail);
    return xp_true;
}

constexpr auto exact = [](char c) { return c; };
constexpr auto upper = [](char c) { return XP_CHAR_UPPERCASE(c); };

}  // namespace

extern "C" {

char* xp_trim(char* s) { return trim_with(s, is_space); }

char* xp_trim_ex(char* s, const char* delimiters) { return trim_with(s, ByteSet(delimiters)); }

char* xp_tr(char* s, char src, char dst)
{
    for (char* p = s; *p; p++) {
        if (*p == src)
            *p = dst;
    }
    return s;
}

int xp_tokenize(char** arr, int arr_size, char* str, const char* delimiters, int opt)
{
    if (!str || *str == '\0')
        return 0;
    if (opt & XP_TOKENIZE_DMAP) {
        const auto* map = reinterpret_cast<const unsigned char*>(delimiters);
        return split(arr, arr_size, str, [map](char c) { return map[static_cast<unsigned char>(c)] != 0; }, opt);
    }
    if (delimiters[0] != '\0' && delimiters[1] == '\0') {
        const char d = delimiters[0];
        return split(arr, arr_size, str, [d](char c) { return c == d; }, opt);
    }
    const ByteSet set(delimiters);
    return split(arr, arr_size, str, [&set](char c) { return set(c); }, opt);
}

xp_bool xp_starts_with(const char* text, const char* pattern, char** last)
{
    return starts_with(text, pattern, last, exact);
}

xp_bool xp_case_starts_with(const char* text, const char* pattern, char** last)
{
    return starts_with(text, pattern, last, upper);
}

xp_bool xp_ends_with(const char* text, const char* pattern, char** first)
{
    return ends_with(text, pattern, first, exact);
}

xp_bool xp_case_ends_with(const char* text, const char* pattern, char** first)
{
    return ends_with(text, pattern, first, upper);
}

char* xp_int_to_str(int num, char* buf, int bufsz, xp_bool comma)
{
    static const char zero[] = "0";
    if (num == 0)
        return const_cast<char*>(zero);
    // Below 2 there is no cell for a digit; bufsz 0 would even put the NUL
    // before buf. Nothing is written then.
    if (bufsz < 2)
        return nullptr;
    char* p = buf + bufsz - 1;
    *p = '\0';
    // The magnitude as unsigned holds the most negative int too.
    unsigned mag = num < 0 ? 0u - static_cast<unsigned>(num) : static_cast<unsigned>(num);
    for (int digits = 0; mag != 0; digits++) {
        if (comma && digits > 0 && digits % 3 == 0) {
            if (p == buf)
                return nullptr;
            *--p = ',';
        }
        if (p == buf)
            return nullptr;
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    }
    if (num < 0) {
        if (p == buf)
            return nullptr;
        *--p = '-';
    }
    return p;
}

int xp_strncpy(char* dst, const char* src, int bufsz, int len)
{
    if (bufsz < 1)
        return 0;  // no room even for the NUL
    int max = bufsz - 1;
    if (len >= 0 && len < max)
        max = len;
    int n = 0;
    while (n < max && src[n] != '\0') {
        dst[n] = src[n];
        n++;
    }
    dst[n] = '\0';
    return n;
}

int xp_strcpy(char* dst, const char* src)
{
    const size_t len = std::strlen(src);
    std::memcpy(dst, src, len + 1);
    return static_cast<int>(len);
}

char* xp_strdup_v(const char* s1, ...)
{
    va_list ap;
    va_start(ap, s1);
    size_t total = std::strlen(s1);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*))
        total += std::strlen(s);
    va_end(ap);

    char* out = static_cast<char*>(std::malloc(total + 1));
    if (!out)
        return nullptr;
    size_t len = std::strlen(s1);
    std::memcpy(out, s1, len);
    char* p = out + len;
    va_start(ap, s1);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        len = std::strlen(s);
        std::memcpy(p, s, len);
        p += len;
    }
    va_end(ap);
    *p = '\0';
    return out;
}

}  // extern "C"
