// iconv over the Windows code pages. Each step decodes one character of the
// input to a code point and encodes it into the output, so a failure leaves
// both buffers at a character boundary, as POSIX asks for resumption.
#if defined(_WIN32)

#include "io/xpiconv.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// utf16 stands for input with an optional byte-order mark. xp_iconv_open turns an output utf16
// into utf16le.
enum class kind { utf8, utf16le, utf16be, utf16, codepage };

// For the UTF kinds, cp stays 0 and dbcs stays false; only codepage converts through the Windows
// API.
struct charset {
    kind k;
    UINT cp;        // the code page, for kind::codepage
    // True when GetCPInfo reports characters of up to two bytes.
    bool dbcs;      // lead bytes announce a second byte
};

// Case folding covers ASCII letters only, so other bytes must match exactly. The strings are equal
// only when both end together: "utf-8" equals "UTF-8", but "UTF-8X" does not.
bool iequal(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return *a == *b;
}

// Digits only, and at least one. The check before each digit keeps v at most 1000009, far from
// UINT overflow; longer numbers are refused.
bool parse_number(const char* s, UINT* out)
{
    if (!*s) return false;
    UINT v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > 100000) return false;
        v = v * 10 + static_cast<UINT>(*s - '0');
    }
    *out = v;
    return true;
}

// Each code-page name first becomes a number. 65001 (CP_UTF8), 1200 and 1201 then go to the UTF
// kinds, so "CP65001" acts as "UTF-8".
bool lookup(const char* name, charset* cs)
{
    *cs = {kind::codepage, 0, false};
    if (iequal(name, "UTF-8") || iequal(name, "UTF8")) { cs->k = kind::utf8; return true; }
    if (iequal(name, "UTF-16")) { cs->k = kind::utf16; return true; }
    if (iequal(name, "UTF-16LE")) { cs->k = kind::utf16le; return true; }
    if (iequal(name, "UTF-16BE")) { cs->k = kind::utf16be; return true; }
    UINT cp = 0;
    if (iequal(name, "ASCII") || iequal(name, "US-ASCII")) cp = 20127;
    else if (iequal(name, "ISO-8859-1") || iequal(name, "LATIN1")) cp = 28591;
    else if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p') && parse_number(name + 2, &cp)) {}
    else if (std::strlen(name) > 8) {
        char prefix[9];
        std::memcpy(prefix, name, 8);
        prefix[8] = '\0';
        if (iequal(prefix, "WINDOWS-")) parse_number(name + 8, &cp);
    }
    // 0 means that no name matched or the number was 0; either way the name is refused.
    if (!cp) return false;
    if (cp == CP_UTF8) { cs->k = kind::utf8; return true; }
    if (cp == 1200) { cs->k = kind::utf16le; return true; }
    if (cp == 1201) { cs->k = kind::utf16be; return true; }
    CPINFO info;
    // Fails for a code page the system does not know, and for pages with characters longer than
    // two bytes, since decode reads at most a lead byte and one trail byte.
    if (!GetCPInfo(cp, &info) || info.MaxCharSize > 2) return false;
    cs->cp = cp;
    cs->dbcs = info.MaxCharSize == 2;
    return true;
}

}  // namespace

// from_le starts true, so UTF-16 input without a mark reads as little-endian; at_start lets
// xp_iconv consume a mark only before the first character.
struct xp_iconv_s {
    charset from;
    charset to;
    bool from_le;    // for kind::utf16 input: the order its mark chose
    bool at_start;   // no input read yet: a mark may come
};

namespace {

// Decodes one character at in (n bytes left): its length, or 0 when the
// input ends inside it, or -1 when it is invalid.
int decode(xp_iconv_s* cd, const unsigned char* in, size_t n, uint32_t* cp)
{
    const charset& f = cd->from;
    switch (f.k) {
    // The 0xC2 lower bound excludes overlong two-byte forms, and min catches overlong three- and
    // four-byte forms; for example, E0 80 80 gives 0, which is below 0x800 and refused.
    case kind::utf8: {
        const unsigned char b = in[0];
        int len;
        uint32_t v, min;
        if (b < 0x80) { *cp = b; return 1; }
        if (b >= 0xC2 && b <= 0xDF) { len = 2; v = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; v = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; v = b & 0x07; min = 0x10000; }
        else return -1;
        for (int i = 1; i < len; i++) {
            // Trail bytes missing at the end make the character incomplete (0), but a wrong byte
            // already present makes it invalid (-1): E2 82 at the end gives 0, and E2 41 gives -1.
            if (static_cast<size_t>(i) >= n) return 0;
            if ((in[i] & 0xC0) != 0x80) return -1;
            v = (v << 6) | (in[i] & 0x3F);
        }
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
        *cp = v;
        return len;
    }
    case kind::utf16:
    case kind::utf16le:
    case kind::utf16be: {
        const bool le = f.k == kind::utf16be ? false : (f.k == kind::utf16le ? true : cd->from_le);
        auto unit = [le](const unsigned char* p) -> uint32_t { return le ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]); };
        if (n < 2) return 0;
        const uint32_t u = unit(in);
        // A lone low surrogate is invalid; a high one needs a low one after it. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xDC00 && u <= 0xDFFF) return -1;
        if (u < 0xD800 || u > 0xDBFF) { *cp = u; return 2; }
        if (n < 4) return 0;
        const uint32_t lo = unit(in + 2);
        if (lo < 0xDC00 || lo > 0xDFFF) return -1;
        *cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        return 4;
    }
    case kind::codepage: {
        int len = 1;
        // A lead byte with no byte after it is incomplete; single-byte pages never take this
        // branch.
        if (f.dbcs && IsDBCSLeadByteEx(f.cp, in[0])) {
            if (n < 2) return 0;
            len = 2;
        }
        wchar_t w[2];
        const int got = MultiByteToWideChar(f.cp, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(in), len, w, 2);
        // Anything other than exactly one UTF-16 unit is refused: a surrogate pair, or a sequence
        // that MB_ERR_INVALID_CHARS makes the API reject.
        if (got != 1) return -1;
        *cp = w[0];
        return len;
    }
    }
    return -1;
}

// Encodes cp into out (room bytes): its length, 0 when it does not fit, -1
// when tocode has no form for it.
int encode(const charset& t, uint32_t cp, unsigned char* out, size_t room)
{
    // The form is built in a local buffer first, so nothing reaches out when it does not fit.
    unsigned char buf[4];
    int len;
    switch (t.k) {
    case kind::utf8:
        if (cp < 0x80) { buf[0] = static_cast<unsigned char>(cp); len = 1; }
        else if (cp < 0x800) { buf[0] = static_cast<unsigned char>(0xC0 | cp >> 6); buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F)); len = 2; }
        else if (cp < 0x10000) {
            buf[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
            buf[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
            buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            buf[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
            buf[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
            buf[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
            buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        break;
    case kind::utf16:
    case kind::utf16le:
    case kind::utf16be: {
        const bool le = t.k != kind::utf16be;
        uint32_t units[2];
        int nu = 1;
        // Values past 0xFFFF become a surrogate pair; for example, 0x1F600 gives D83D DE00, and
        // each unit goes out low byte first for little-endian.
        if (cp >= 0x10000) {
            units[0] = 0xD800 + ((cp - 0x10000) >> 10);
            units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
            nu = 2;
        } else {
            units[0] = cp;
        }
        for (int i = 0; i < nu; i++) {
            buf[2 * i + (le ? 0 : 1)] = static_cast<unsigned char>(units[i] & 0xFF);
            buf[2 * i + (le ? 1 : 0)] = static_cast<unsigned char>(units[i] >> 8);
        }
        len = 2 * nu;
        break;
    }
    case kind::codepage: {
        // Only a single wchar_t is converted, so values that would need a surrogate pair have no
        // form in a code page.
        if (cp >= 0x10000) return -1;
        const wchar_t w = static_cast<wchar_t>(cp);
        BOOL used_default = FALSE;
        // Best-fit mappings would turn a character into a look-alike, which
        // iconv never does: such a character has no form here.
        len = WideCharToMultiByte(t.cp, WC_NO_BEST_FIT_CHARS, &w, 1, reinterpret_cast<char*>(buf), sizeof buf,
                                  nullptr, &used_default);
        // A set used_default means that the page lacks the character and the default character was
        // put in its place.
        if (len < 1 || used_default) return -1;
        break;
    }
    default:
        return -1;
    }
    // For example, a three-byte UTF-8 form with room 2 gives 0, which xp_iconv reports as E2BIG
    // with both cursors unmoved.
    if (static_cast<size_t>(len) > room) return 0;
    std::memcpy(out, buf, static_cast<size_t>(len));
    return len;
}

}  // namespace

xp_iconv_t xp_iconv_open(const char* tocode, const char* fromcode)
{
    charset to, from;
    // Both names are checked before anything is allocated.
    if (!tocode || !fromcode || !lookup(tocode, &to) || !lookup(fromcode, &from)) {
        errno = EINVAL;
        return reinterpret_cast<xp_iconv_t>(-1);
    }
    auto* cd = static_cast<xp_iconv_s*>(std::malloc(sizeof(xp_iconv_s)));
    if (!cd) {
        errno = ENOMEM;
        return reinterpret_cast<xp_iconv_t>(-1);
    }
    // UTF-16 output is little-endian without a mark.
    if (to.k == kind::utf16) to.k = kind::utf16le;
    *cd = {from, to, true, true};
    return cd;
}

size_t xp_iconv(xp_iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft)
{
    if (cd == reinterpret_cast<xp_iconv_t>(-1) || !cd) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    // With no input, only the mark state is reset; nothing is written, since no output kind
    // carries a mark.
    if (!inbuf || !*inbuf) {
        cd->from_le = true;
        cd->at_start = true;
        return 0;
    }
    auto* in = reinterpret_cast<const unsigned char*>(*inbuf);
    size_t inleft = *inbytesleft;
    auto* out = reinterpret_cast<unsigned char*>(*outbuf);
    size_t outleft = *outbytesleft;
    size_t result = 0;
    while (inleft > 0) {
        // Only FF FE or FE FF is consumed, and it sets the byte order; any other start consumes
        // nothing and from_le keeps its value. Fewer than two bytes at the start give EINVAL.
        if (cd->from.k == kind::utf16 && cd->at_start) {
            if (inleft < 2) { errno = EINVAL; result = static_cast<size_t>(-1); break; }
            if (in[0] == 0xFF && in[1] == 0xFE) { cd->from_le = true; in += 2; inleft -= 2; }
            else if (in[0] == 0xFE && in[1] == 0xFF) { cd->from_le = false; in += 2; inleft -= 2; }
            cd->at_start = false;
            continue;
        }
        // For other kinds, any input read also ends the start state.
        cd->at_start = false;
        uint32_t cp = 0;
        const int used = decode(cd, in, inleft, &cp);
        // The cursors advance only after both decode and encode succeed, so a failure leaves in
        // and out at the start of the character and the call can be resumed.
        if (used <= 0) {
            errno = used == 0 ? EINVAL : EILSEQ;
            result = static_cast<size_t>(-1);
            break;
        }
        const int put = encode(cd->to, cp, out, outleft);
        if (put <= 0) {
            errno = put == 0 ? E2BIG : EILSEQ;
            result = static_cast<size_t>(-1);
            break;
        }
        in += used;
        inleft -= static_cast<size_t>(used);
        out += put;
        outleft -= static_cast<size_t>(put);
    }
    *inbuf = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    *inbytesleft = inleft;
    *outbuf = reinterpret_cast<char*>(out);
    *outbytesleft = outleft;
    // Success returns 0: no step here puts one character in place of another.
    return result;
}

int xp_iconv_close(xp_iconv_t cd)
{
    // Both the failed-open value and null are refused.
    if (cd == reinterpret_cast<xp_iconv_t>(-1) || !cd) {
        errno = EBADF;
        return -1;
    }
    std::free(cd);
    return 0;
}

#endif
