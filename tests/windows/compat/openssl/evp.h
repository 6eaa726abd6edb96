// The few OpenSSL calls the base tests compare against, for the Windows
// build, where no OpenSSL is at hand: the digest and the base64 encoding come
// from the system's own CryptoAPI, so the reference is still an
// implementation other than the library's.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#define EVP_MAX_MD_SIZE 64

struct xptest_evp_md {
    ALG_ID alg;
    unsigned int size;
};
typedef struct xptest_evp_md EVP_MD;

inline const EVP_MD* EVP_md5()
{
    static const EVP_MD md5{CALG_MD5, 16};
    return &md5;
}

// One-shot digest; aborts when the system provider refuses, since a test
// without its reference proves nothing.
inline int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
                      const EVP_MD* type, void*)
{
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    DWORD len = type->size;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(prov, type->alg, 0, 0, &hash) ||
        !CryptHashData(hash, static_cast<const BYTE*>(data), static_cast<DWORD>(count), 0) ||
        !CryptGetHashParam(hash, HP_HASHVAL, md, &len, 0))
        std::abort();
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    if (size)
        *size = len;
    return 1;
}

// Base64 of n bytes into t with a closing NUL; the length without it. The
// system encoder may break lines, which OpenSSL's block encoder never does.
inline int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n)
{
    if (n == 0) {
        t[0] = '\0';
        return 0;
    }
    DWORD len = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(f, static_cast<DWORD>(n), flags, nullptr, &len))
        std::abort();
    std::string out(len, '\0');
    if (!CryptBinaryToStringA(f, static_cast<DWORD>(n), flags, out.data(), &len))
        std::abort();
    int k = 0;
    for (char c : out) {
        if (c == '\0')
            break;
        if (c != '\r' && c != '\n')
            t[k++] = static_cast<unsigned char>(c);
    }
    t[k] = '\0';
    return k;
}
