/* Character-set conversion with the contract of POSIX iconv, for the Windows
 * build (whose runtime library has none), over the system's code pages.
 * Names: "UTF-8", "UTF-16" (little-endian; a leading byte-order mark is read
 * and dropped), "UTF-16LE", "UTF-16BE", "CP<n>" or "WINDOWS-<n>" for a
 * single- or double-byte code page, "ASCII", "ISO-8859-1" (any case). */
#ifndef XP_IO_XPICONV_H
#define XP_IO_XPICONV_H

#include <stddef.h>

#include "base/common.h"

XP_BEGIN_DECLS

typedef struct xp_iconv_s* xp_iconv_t;

/* A converter from fromcode to tocode, or (xp_iconv_t)-1 with errno EINVAL
 * for a name it does not know (ENOMEM when out of memory). */
XP_API xp_iconv_t xp_iconv_open(const char* tocode, const char* fromcode);
/* Converts whole characters from *inbuf to *outbuf, advancing both and
 * lowering both counts. Returns 0 when all input is converted, else
 * (size_t)-1 with errno: E2BIG when the output is full, EILSEQ for a byte
 * sequence that is invalid or has no form in tocode, EINVAL for an
 * incomplete character at the end of the input. The pointers then stand at
 * the character that stopped it, so the call can be resumed. A null inbuf
 * or *inbuf resets the state and converts nothing. */
XP_API size_t xp_iconv(xp_iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
/* Releases cd; 0, or -1 with errno EBADF for an invalid cd. */
XP_API int xp_iconv_close(xp_iconv_t cd);

XP_END_DECLS

#endif
