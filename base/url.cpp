/* URL encoding, decoding and HTTP URL splitting. Bytes are classified through
 * the character table only, and every function works in the caller's text. */
#include "base/url.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "base/util.h"

char* xp_url_encode(const char* s, char* buf)
{
    const char* hex = xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D;
    char* out = buf;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        unsigned char c = *p;
        if (c == ' ') {
            *out++ = '+';
        } else if (XP_CHAR_IS(c, XP_CHAR_URLSAFE)) {
            *out++ = static_cast<char>(c);
        } else {
            out[0] = '%';
            out[1] = hex[3 * c];
            out[2] = hex[3 * c + 1];
            out += 3;
        }
    }
    *out = '\0';
    return buf;
}

char* xp_url_decode(char* str)
{
    char* in = str;
    char* out = str;
    while (*in) {
        char c = *in;
        if (c == '+') {
            *out++ = ' ';
            ++in;
        } else if (c == '%' && XP_CHAR_IS(in[1], XP_CHAR_XDIGIT) && XP_CHAR_IS(in[2], XP_CHAR_XDIGIT)) {
            // The && stops at a NUL in in[1], so a truncated escape never
            // makes us look beyond the end of the text.
            *out++ = static_cast<char>(XP_CHAR_HEXVALUE(in[1]) << 4 | XP_CHAR_HEXVALUE(in[2]));
            in += 3;
        } else {
            *out++ = c;
            ++in;
        }
    }
    *out = '\0';
    return str;
}

xp_bool xp_parse_http_url(char* url, xp_http_url_t* result)
{
    // The target of a URL without a path is a shared constant, as callers
    // only ever read it.
    char* const empty = const_cast<char*>("");
    char* host = url;
    char* after_prefix = nullptr;
    if (xp_case_starts_with(url, "http://", &after_prefix))
        host = after_prefix;
    result->host = host;

    // The fragment stays with whoever holds the URL: it is no part of the
    // host, port or target, wherever it starts ("h#x", "h:81#x", "h/p#x").
    if (char* hash = strchr(host, '#'))
        *hash = '\0';

    char* slash = strchr(host, '/');
    if (slash) {
        *slash = '\0';
        result->target = slash[1] ? slash + 1 : empty;
    } else {
        result->target = empty;
    }

    result->port = 80;
    char* colon = strchr(host, ':');
    if (colon) {
        *colon = '\0';
        char* end = nullptr;
        // strtol answers a long; where that is wider than an int, a plain
        // narrowing would wrap 4294967377 to port 81. Saturate instead, as
        // strtol does at its own limits, so an absurd port never turns into
        // a real one.
        const long port = strtol(colon + 1, &end, 10);
        result->port = port > INT_MAX ? INT_MAX : port < INT_MIN ? INT_MIN : static_cast<int>(port);
        if (*end != '\0')
            return xp_false;
    }
    // A port is 16 bits on the wire: one beyond them would be cut to another,
    // real port at connect time, while the Host line still named this one.
    const bool port_ok = result->port >= 1 && result->port <= 65535;
    return host[0] != '\0' && port_ok ? xp_true : xp_false;
}
