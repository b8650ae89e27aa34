/*
 * Fills a CryptoApi with function pointers looked up by name at run time, so callers reach OpenSSL
 * through the table and not through linked symbols. load_crypto_library makes one attempt and
 * returns the table or the error; crypto_library keeps the outcome of the first attempt for the
 * process. The pointer types come from the headers and the addresses from the loaded library, so
 * both must be of the same major version.
 */
#include "zv-core/crypto_library.h"

#include <openssl/opensslv.h>

#include "zv-core/shared_library.h"

namespace zv::core {

static_assert(OPENSSL_VERSION_MAJOR == 3,
              "kCryptoLibrary names the soname of OpenSSL 3; update it with the headers");

Result<CryptoApi> load_crypto_library(const char* soname) {
    CryptoApi api{};
    // Each name must match the function whose type the member has in CryptoApi; the compiler
    // cannot check the string against it.
    auto opened = core::open_shared_library(soname, kCryptoNotAvailable, [&api](auto& get) {
        get(api.sha256, "EVP_sha256");
        get(api.md_ctx_new, "EVP_MD_CTX_new");
        get(api.md_ctx_free, "EVP_MD_CTX_free");
        get(api.digest_init, "EVP_DigestInit_ex");
        get(api.digest_update, "EVP_DigestUpdate");
        get(api.digest_final, "EVP_DigestFinal_ex");
        get(api.hmac, "HMAC");
        get(api.bio_new_mem_buf, "BIO_new_mem_buf");
        get(api.bio_free, "BIO_free");
        get(api.read_public_key, "PEM_read_bio_PUBKEY");
        get(api.pkey_free, "EVP_PKEY_free");
        get(api.verify_init, "EVP_DigestVerifyInit");
        get(api.verify_update, "EVP_DigestVerifyUpdate");
        get(api.verify_final, "EVP_DigestVerifyFinal");
        get(api.aes_256_gcm, "EVP_aes_256_gcm");
        get(api.cipher_ctx_new, "EVP_CIPHER_CTX_new");
        get(api.cipher_ctx_free, "EVP_CIPHER_CTX_free");
        get(api.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
        get(api.encrypt_init, "EVP_EncryptInit_ex");
        get(api.encrypt_update, "EVP_EncryptUpdate");
        get(api.encrypt_final, "EVP_EncryptFinal_ex");
        get(api.decrypt_init, "EVP_DecryptInit_ex");
        get(api.decrypt_update, "EVP_DecryptUpdate");
        get(api.decrypt_final, "EVP_DecryptFinal_ex");
        get(api.random_bytes, "RAND_bytes");
    });
    // Returning here keeps a partly filled table from reaching a caller.
    if (!opened) return fail(std::move(opened).error());
    return api;
}

const Result<CryptoApi>& crypto_library() {
    // Initialisation of a local static runs once even when several threads arrive together; the
    // others wait for it.
    static const Result<CryptoApi> loaded = load_crypto_library(kCryptoLibrary);
    return loaded;
}

}  // namespace zv::core
