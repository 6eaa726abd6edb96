/* Base64 (standard alphabet, "=" padding, no line breaks) over NUL-terminated
 * text, counted data and streams. Decoding skips bytes outside the alphabet
 * but is strict about incomplete quartets and misplaced pads; no form ever
 * writes more than the sizes documented below, and none allocates. */
#ifndef XP_BASE_BASE64_H
#define XP_BASE_BASE64_H

#include "base/common.h"
#include "base/interfaces.h"

XP_BEGIN_DECLS

/* The length of the encoded text of size bytes, without its NUL:
 * (size + 2) / 3 * 4. Returns -1 when size is negative or the length does not
 * fit an int, so a caller never allocates too little for a huge input. */
XP_API int xp_base64_encoded_size(int size);

/* Encodes the bytes of src up to its NUL into buf and ends the text with a
 * NUL; buf must hold xp_base64_encoded_size(strlen(src)) + 1 bytes. Returns
 * buf, or null without writing when that size does not fit an int. */
XP_API char* xp_base64_encode(const char* src, char* buf);

/* Decodes the NUL-terminated text src into buf and writes a NUL after the
 * bytes; buf must hold 3 bytes per 4 symbols plus one. Bytes outside the
 * alphabet are skipped; everything after the first quartet holding "=" is
 * ignored. Returns buf, or null when the text is malformed (an incomplete
 * last quartet, also one made only of skipped bytes, or "=" in the first or
 * second place of a quartet); bytes written before the failure stay. */
XP_API char* xp_base64_decode(const char* src, char* buf);

/* Encodes exactly size bytes of src into buf and ends the text with a NUL;
 * buf must hold xp_base64_encoded_size(size) + 1 bytes. Returns the text
 * length (0 for a size of 0 or less), or -1 without writing when
 * xp_base64_encoded_size(size) is -1. */
XP_API int xp_base64_encode_data(const void* src, int size, char* buf);

/* Decodes the size bytes of text at src into buf (3 bytes per 4 symbols, no
 * NUL added) and returns the number of bytes written. Returns -1 when the text
 * is malformed as for xp_base64_decode, when it holds a NUL byte before the
 * decoding ends, or when size is negative. Reads nothing beyond src + size. */
XP_API int xp_base64_decode_data(const char* src, int size, void* buf);

/* Encodes everything in yields until it reports the end and writes the text
 * to out through a 1024-byte chunk on the stack (full writes of 1020 bytes,
 * then one final write of the rest). Returns xp_false when a read fails or a
 * write answers a negative value (it stops there); out is neither flushed
 * nor closed, and what was written stays written. */
XP_API xp_bool xp_base64_encode_stream(xpi_istream* in, xpi_ostream* out);

/* Decodes the text in yields and writes the bytes to out through a 1024-byte
 * chunk on the stack. Stops reading after the first quartet holding "=". An
 * incomplete quartet at the end of the input is dropped without error.
 * Returns xp_false when a read fails, a write answers a negative value, or a
 * "=" stands first or second in a quartet (the pending bytes are written
 * before that failure is returned). */
XP_API xp_bool xp_base64_decode_stream(xpi_istream* in, xpi_ostream* out);

XP_END_DECLS

#endif
