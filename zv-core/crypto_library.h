#pragma once
// OpenSSL's libcrypto, loaded on first use instead of linked: the library costs its loading at
// every start, and only a few features need it (the update's digests and signature check, the
// history's pixel digests, the background-removal assets' digests, the phone receiver's keys and
// sealing). Each of them says so, with the reason, when the library cannot be had.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <string_view>

#include "zv-core/error.h"

namespace zv::core {

// The library's soname, matching the headers this is built with.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The entry points the program uses.
struct CryptoApi {
    // Digests.
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
    decltype(&HMAC) hmac;
    // Signatures and keys.
    decltype(&BIO_new_mem_buf) bio_new_mem_buf;
    decltype(&BIO_free) bio_free;
    decltype(&PEM_read_bio_PUBKEY) read_public_key;
    decltype(&EVP_PKEY_free) pkey_free;
    decltype(&EVP_DigestVerifyInit) verify_init;
    decltype(&EVP_DigestVerifyUpdate) verify_update;
    decltype(&EVP_DigestVerifyFinal) verify_final;
    // Ciphers.
    decltype(&EVP_aes_256_gcm) aes_256_gcm;
    decltype(&EVP_CIPHER_CTX_new) cipher_ctx_new;
    decltype(&EVP_CIPHER_CTX_free) cipher_ctx_free;
    decltype(&EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
    decltype(&EVP_EncryptInit_ex) encrypt_init;
    decltype(&EVP_EncryptUpdate) encrypt_update;
    decltype(&EVP_EncryptFinal_ex) encrypt_final;
    decltype(&EVP_DecryptInit_ex) decrypt_init;
    decltype(&EVP_DecryptUpdate) decrypt_update;
    decltype(&EVP_DecryptFinal_ex) decrypt_final;
    // Random bytes.
    decltype(&RAND_bytes) random_bytes;
};

// The text of the error when the library cannot be had.
inline constexpr std::string_view kCryptoNotAvailable = "OpenSSL's libcrypto not available";

// Loads `soname` and resolves every entry point. Fails with "OpenSSL's libcrypto not available
// (...)" naming what went wrong; never aborts. Each call loads afresh (the library keeps its own
// count).
Result<CryptoApi> load_crypto_library(const char* soname);

// kCryptoLibrary, loaded once for the whole process on the first call; later calls answer the
// same result without trying again.
const Result<CryptoApi>& crypto_library();

}  // namespace zv::core
