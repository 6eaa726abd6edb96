/* Form-style URL encoding, in-place URL decoding and the in-place split of an
 * "http://" URL into host, port and target. Nothing here allocates: decoding
 * and splitting rewrite the caller's text and point into it. */
#ifndef XP_BASE_URL_H
#define XP_BASE_URL_H

#include "base/common.h"

XP_BEGIN_DECLS

/* The parts of a split URL. host and target point into the parsed text (target
 * may instead point to a constant empty text, which must not be written). */
typedef struct xp_http_url_t {
    char* host;   /* the host text */
    int port;     /* 80 when the URL gives none */
    char* target; /* path and query after the first "/" that follows the host, without it; no fragment */
} xp_http_url_t;

/* Writes the encoded form of the NUL-terminated s into buf and ends it with a
 * NUL: a space becomes "+", letters, digits and "-._*" are copied, every other
 * byte becomes "%XX" (upper-case hex). buf must hold 3 bytes per input byte
 * plus one. Returns buf; can't fail. */
XP_API char* xp_url_encode(const char* s, char* buf);

/* Decodes str in place: "+" becomes a space, "%" and two hex digits (either
 * case) become that byte, a "%" without two hex digits after it stays as it
 * is. Never reads past the NUL of str. Returns str; can't fail. */
XP_API char* xp_url_decode(char* str);

/* Splits url in place (a case-insensitive "http://" prefix is skipped; a
 * fragment is cut off at the first "#"; the first "/" and the first ":" of the
 * host are overwritten with NULs) and fills result. The port is read with
 * strtol, base 10, and stored as read (a value beyond the int range as
 * INT_MAX or INT_MIN, never wrapped). Returns xp_false
 * when the port text has trailing bytes, the port is outside 1 to 65535 or the
 * host is empty; result and url may then already hold what was split before. */
XP_API xp_bool xp_parse_http_url(char* url, xp_http_url_t* result);

XP_END_DECLS

#endif
