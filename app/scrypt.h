/* A small symmetric cipher for short messages. Obfuscation, not security:
 * the key is reduced to its MD5 digest, and every message is XOR-ed with a
 * key stream made of that digest and a random 32-bit number that the 8-byte
 * header in front of the enciphered bytes hands to any reader. There is no
 * integrity check: a wrong key or a damaged message deciphers to wrong bytes
 * without an error. The header depends on the process-wide seed table, so
 * messages travel only between builds that share it. */
#ifndef XP_APP_SCRYPT_H
#define XP_APP_SCRYPT_H

#include "base/common.h"

XP_BEGIN_DECLS

/* The MD5 digest of the key. Set once by xp_crypt_init and only read
 * afterwards, so one context may be shared by threads. */
typedef struct xp_crypt_t {
    char m[16];
} xp_crypt_t;

/* Reduces the keysize bytes of key to the context's digest (an empty key
 * when keysize is 0 or less). Can't fail. */
XP_API void xp_crypt_init(xp_crypt_t* c, const void* key, int keysize);

/* Enciphers size bytes of data into result, which must have room for
 * size + 8 bytes and must not overlap data. The same plaintext gives a
 * different message each time. Returns size + 8, or -1 without writing
 * anything when size is negative or above INT_MAX - 8. */
XP_API int xp_crypt_encrypt(const xp_crypt_t* c, const void* data, int size, void* result);

/* Deciphers a message of size bytes (the 8-byte header and the enciphered
 * bytes) into result, which must have room for size - 8 bytes and must not
 * overlap data. Returns size - 8, or -1 without writing anything when size
 * is under 8. Nothing is verified: a wrong key gives wrong bytes. */
XP_API int xp_crypt_decrypt(const xp_crypt_t* c, const void* data, int size, void* result);

XP_END_DECLS

#endif
