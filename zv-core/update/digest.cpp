/*
 * Computes SHA-256 through OpenSSL's EVP interface, with the context hidden behind Impl. Bytes go
 * in through any number of updates, and finishing closes the context and spells out the digest.
 */
#include "zv-core/update/digest.h"

#include <openssl/evp.h>

namespace zv::core {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A moved-from object has no Impl left and must not be updated.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size());
}

// Finalises the context, so the object takes no more bytes afterwards.
std::string finish_sha256_hex(Sha256&& sha) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(sha.m_impl->ctx, md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        // Byte 0x3f becomes "3" and then "f".
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return finish_sha256_hex(std::move(sha));
}

}  // namespace zv::core
