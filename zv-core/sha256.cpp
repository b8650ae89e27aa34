/*
 * Computes SHA-256 through function pointers taken from a libcrypto loaded at run time. The calls
 * run in order: begin, update for each piece, then finish_sha256_hex once, which uses up the
 * object. Impl owns the digest context and frees it when it is destroyed.
 */
#include "zv-core/sha256.h"

#include "zv-core/crypto_library.h"

namespace zv::core {

struct Sha256::Impl {
    // A reference, so the function table must outlive every Impl.
    const CryptoApi& api;
    EVP_MD_CTX* ctx;
    ~Impl() { api.md_ctx_free(ctx); }
};

Result<Sha256> Sha256::begin() {
    const auto& loaded = crypto_library();
    if (!loaded) return fail(loaded.error());
    const CryptoApi& api = *loaded;
    EVP_MD_CTX* ctx = api.md_ctx_new();
    if (ctx == nullptr || api.digest_init(ctx, api.sha256(), nullptr) != 1) {
        // No Impl owns the context yet, so it is freed by hand.
        api.md_ctx_free(ctx);
        return fail(CoreError::other("SHA-256 could not begin"));
    }
    return Sha256(std::make_unique<Impl>(api, ctx));
}

Sha256::Sha256(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    m_impl->api.digest_update(m_impl->ctx, bytes.data(), bytes.size());
}

std::string finish_sha256_hex(Sha256&& sha) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    sha.m_impl->api.digest_final(sha.m_impl->ctx, md, &n);
    // Frees the context now; the moved-from object must not be updated or finished again.
    sha.m_impl.reset();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 sha = ZV_TRY(Sha256::begin());
    sha.update(bytes);
    return finish_sha256_hex(std::move(sha));
}

}  // namespace zv::core
