/* Unsigned numbers as text in any radix from 2 to 62, and small prime
 * searches. Writers fill the caller's buffer from its end backwards (the text
 * is right-aligned before the NUL at buf[bufsz - 1]); readers validate nothing
 * and wrap like unsigned arithmetic. */
#ifndef XP_BASE_BASEN_H
#define XP_BASE_BASEN_H

#include <stdint.h>

#include "base/common.h"

XP_BEGIN_DECLS

/* Option word of the conversions: the radix in bits 0-7, the fill character in
 * bits 16-23, and bit 31 (the sign bit) to ask for the fill, e.g.
 * 16 | ('0' << 16) | INT_MIN. Bits 8-15 are ignored. */

/* Writes val in the radix of opt, digits from the library alphabet
 * "0-9A-Za-z", ending at the NUL stored at buf[bufsz - 1]. Returns the first
 * digit; with the fill flag, fills every cell before it and returns buf (the
 * text is then exactly bufsz - 1 wide). Returns null when the digits do not
 * fit (cells already written are not cleared), and null without writing
 * anything when bufsz is below 2 or the radix is outside 2-62. */
XP_API char* xp_convert(unsigned int val, char* buf, int bufsz, int opt);

/* The same with the caller's alphabet (a NUL-terminated text whose character
 * at index v is digit v); null without writing anything as well when the
 * alphabet is shorter than the radix. */
XP_API char* xp_convert_ex(unsigned int val, char* buf, int bufsz, int opt, const char* conv62_map);

/* The 64-bit form of xp_convert. */
XP_API char* xp_convertl(uint64_t val, char* buf, int bufsz, int opt);

/* The value of the digits of s up to its NUL in the radix of opt. Radix 16
 * takes both letter cases; other radixes use the library alphabet. Nothing is
 * validated: a byte outside the alphabet adds 255 (-128 in radix 16), and the
 * value wraps modulo 2^32. */
XP_API unsigned int xp_reverse_convert(const char* s, int opt);

/* The same with the caller's reverse map (256 bytes, see xp_gen_rconv62_map);
 * radix 16 still reads both letter cases of the library's hex digits. */
XP_API unsigned int xp_reverse_convert_ex(const char* s, int opt, const unsigned char* rconv62_map);

/* The 64-bit form of xp_reverse_convert (wraps modulo 2^64). */
XP_API uint64_t xp_reverse_convertl(const char* s, int opt);

/* Fills all 256 entries of rconv62_map with 0xFF, then stores at each
 * character of conv62_map its index (a repeated character keeps its last).
 * Returns 0 when the alphabet has at least 62 characters, else -1; the map is
 * filled either way. */
XP_API int xp_gen_rconv62_map(unsigned char* rconv62_map, const char* conv62_map);

/* Whether num is prime (trial division). */
XP_API xp_bool xp_isprime(int num);

/* The smallest odd prime greater than num (3 when num is below 2); -1 when
 * there is none that fits an int. */
XP_API int xp_getprime_over(int num);

/* The largest prime below num that is at least 3; -1 when num is below 4. */
XP_API int xp_getprime_under(int num);

XP_END_DECLS

#endif
