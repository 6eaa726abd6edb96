/* Text and byte utilities: the character-class table and byte-text maps,
 * printing into heap strings, stdio streams and output streams, and small
 * in-place string functions. Bytes are classified through the table only
 * (ASCII semantics, no locale). Functions taking a char* change the caller's
 * text in place and return pointers into it; heap results are the caller's,
 * released with free. The URL, Base64, MD5 and base-N families live in their
 * own headers, included here so that this one header gives the whole set. */
#ifndef XP_BASE_UTIL_H
#define XP_BASE_UTIL_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "base/common.h"
#include "base/interfaces.h"

XP_BEGIN_DECLS

/* ---- Character-class table --------------------------------------------- */

/* One word per byte value: bits 0-7 the upper-case form, 8-15 the lower-case
 * form, 16-19 the hexadecimal value, 20-31 the class bits below. */
XP_API extern const uint32_t xp_char_type_map_7BBFA2C5_3512_48a7_A02F_B87AAC91732A[256];

#define XP_CHAR_NUL 0x00100000u
#define XP_CHAR_PUNCT 0x00200000u
#define XP_CHAR_BLANK 0x00400000u
#define XP_CHAR_NOTXDIGIT 0x00800000u
#define XP_CHAR_UPPER 0x01000000u
#define XP_CHAR_LOWER 0x02000000u
#define XP_CHAR_DIGIT 0x04000000u
#define XP_CHAR_SPACE 0x08000000u
#define XP_CHAR_URLSAFE 0x10000000u
#define XP_CHAR_NAME 0x20000000u
#define XP_CHAR_XDIGIT 0x40000000u
#define XP_CHAR_NOTNUL 0x80000000u

/* Shorthands over the table; c is any char, taken as unsigned. */
#define XP_CHAR_TYPE(c) (xp_char_type_map_7BBFA2C5_3512_48a7_A02F_B87AAC91732A[(unsigned char)(c)])
#define XP_CHAR_IS(c, mask) ((XP_CHAR_TYPE(c) & (mask)) != 0)
#define XP_CHAR_UPPERCASE(c) ((char)(XP_CHAR_TYPE(c) & 0xFFu))
#define XP_CHAR_LOWERCASE(c) ((char)((XP_CHAR_TYPE(c) >> 8) & 0xFFu))
/* 0 to 15 for a hexadecimal digit, -128 for any other byte. */
#define XP_CHAR_HEXVALUE(c) ((int)(signed char)((XP_CHAR_TYPE(c) >> 16) & 0x8Fu))

/* 256 slots of 4 bytes: the decimal text of byte b, NUL-padded, at 4*b. */
XP_API extern const char* xp_byte_decimal_str_map_CD65406F_9873_423e_8CD4_6D3BD8EEBA8F;
/* 512 slots of 3 bytes: "00".."FF" at 3*b, "00".."ff" at 3*(256+b). */
XP_API extern const char* xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D;

/* ---- Printing ---------------------------------------------------------- */
/* The directives are the formatting engine's (base/format.h), not printf's. */

/* The formatted text in a new NUL-terminated heap block, or null when memory
 * ran out (nothing is left allocated then). The caller frees it. */
XP_API char* xp_vsprintf(const char* fmt, va_list ap);
XP_API char* xp_sprintf(const char* fmt, ...);

/* Writes to fp through an 80-byte chunk. Returns the bytes produced, or -1
 * when a write failed (chunks written before stay written). */
XP_API int xp_vfprintf(FILE* fp, const char* fmt, va_list ap);
XP_API int xp_fprintf(FILE* fp, const char* fmt, ...);

/* Writes through the stream's write slot in 4096-byte chunks (the last one
 * shorter); any write that does not take the whole chunk fails the call with
 * -1. The stream is not flushed. */
XP_API int xp_vosprintf(xpi_ostream* os, const char* fmt, va_list ap);
XP_API int xp_osprintf(xpi_ostream* os, const char* fmt, ...);

/* ---- Text utilities ---------------------------------------------------- */

static inline int xp_min2(int a, int b) { return a < b ? a : b; }
static inline int xp_max2(int a, int b) { return a > b ? a : b; }

#define XP_TOKENIZE_TRIM 1       /* trim each token before judging it */
#define XP_TOKENIZE_SKIP_EMPTY 2 /* do not store empty tokens */
#define XP_TOKENIZE_DMAP 4       /* delimiters is a ready 256-byte map */

/* Cuts trailing white space with a NUL and returns the first byte that is not
 * white space. A text of white space only is not written. */
XP_API char* xp_trim(char* s);
/* The same with the bytes of delimiters in place of white space. */
XP_API char* xp_trim_ex(char* s, const char* delimiters);
/* Replaces every src byte by dst; returns s. */
XP_API char* xp_tr(char* s, char src, char dst);
/* Splits str in place at the delimiter bytes and stores the token pointers
 * in arr. Returns the number stored, 0 for a null or empty str, or -1 when a
 * token had to be stored into a full arr (which then holds arr_size tokens and
 * the text is split up to the token that did not fit). delimiters is a text,
 * or with XP_TOKENIZE_DMAP a 256-byte map whose non-zero entries mark the
 * delimiters; the end of str always ends the last token. */
XP_API int xp_tokenize(char** arr, int arr_size, char* str, const char* delimiters, int opt);
/* Whether pattern is a prefix of text; *last, when given, receives the byte
 * after the prefix. The case forms compare ASCII letters without case. */
XP_API xp_bool xp_starts_with(const char* text, const char* pattern, char** last);
XP_API xp_bool xp_case_starts_with(const char* text, const char* pattern, char** last);
/* Whether text ends with pattern; *first, when given, receives where the
 * suffix starts. */
XP_API xp_bool xp_ends_with(const char* text, const char* pattern, char** first);
XP_API xp_bool xp_case_ends_with(const char* text, const char* pattern, char** first);
/* Writes num right-aligned to end at buf[bufsz-1] (the NUL), with "," between
 * groups of three digits when comma is set, and returns its first character;
 * the cells before it are untouched. Returns null when it does not fit (cells
 * written before that are not cleared; with bufsz below 2 nothing is written).
 * For 0 it returns a constant "0" outside buf, whatever bufsz, and writes
 * nothing: the caller must not write through that pointer. */
XP_API char* xp_int_to_str(int num, char* buf, int bufsz, xp_bool comma);
/* Copies at most bufsz-1 bytes of src (and at most len when len >= 0), always
 * NUL-terminates; returns the bytes copied. A bufsz below 1 has no room for
 * the NUL: nothing is written and the result is 0. */
XP_API int xp_strncpy(char* dst, const char* src, int bufsz, int len);
/* Copies src with its NUL; returns its length. */
XP_API int xp_strcpy(char* dst, const char* src);
/* Concatenates s1 and the further strings up to a null pointer into a new
 * heap string; null when memory ran out. */
#if defined(__GNUC__)
XP_API char* xp_strdup_v(const char* s1, ...) __attribute__((sentinel));
#else
XP_API char* xp_strdup_v(const char* s1, ...);
#endif

XP_END_DECLS

#include "base/base64.h"
#include "base/basen.h"
#include "base/md5.h"
#include "base/url.h"

#endif
