/*
 * Verifies a file against its detached signature through libcrypto functions reached by a table. A
 * verifier holds the key and hands out one check per file; the check takes the file's bytes in
 * order and then the signature. Failures along the way, from a missing library to a read error,
 * end as a plain no.
 */
#include "zv-core/update/signature.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "zv-core/crypto_library.h"
#include "zv-core/file_read.h"
#include "zv-core/update/manifest.h"

namespace zv::core {

const std::string_view kReleasePublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0hX+xbse2jgkGibffFjsW480ylXr\n"
    "QNIklBSs176y57mAV14hQoUJlyxzpS/5LBohxin2iJtm86kzZxUVdKIuCw==\n"
    "-----END PUBLIC KEY-----\n";

namespace {

using Key = std::shared_ptr<EVP_PKEY>;

// Good for one pass: updates, then a single finish. m_ok starts false and becomes true only when
// the context is ready.
class EvpCheck final : public SignatureCheck {
public:
    // Without the library there is no key, and every check answers no.
    EvpCheck(const CryptoApi* api, Key key)
        : m_api(api), m_key(std::move(key)), m_ctx(api && m_key ? api->md_ctx_new() : nullptr) {
        m_ok =
            m_ctx && m_api->verify_init(m_ctx, nullptr, m_api->sha256(), nullptr, m_key.get()) == 1;
    }
    ~EvpCheck() override {
        if (m_ctx) m_api->md_ctx_free(m_ctx);
    }
    void update(std::span<const std::uint8_t> bytes) override {
        // Once a step fails, m_ok stays false, later bytes are ignored and finish answers no.
        if (m_ok && !bytes.empty())
            m_ok = m_api->verify_update(m_ctx, bytes.data(), bytes.size()) == 1;
    }
    bool finish(std::span<const std::uint8_t> signature) override {
        return m_ok && !signature.empty() &&
               m_api->verify_final(m_ctx, signature.data(), signature.size()) == 1;
    }

private:
    // m_api and m_key must stay declared before m_ctx, whose initialiser uses m_key after the
    // argument has been moved into it.
    const CryptoApi* m_api;
    // Shared with the verifier, so the key stays alive while a check runs even if the verifier is
    // gone.
    Key m_key;
    EVP_MD_CTX* m_ctx;
    bool m_ok = false;
};

// The key is read on the first check, not when the verifier is made at start-up: reading it is
// OpenSSL's first work in the process, which loads the library and sets up its decoders.
class EvpVerifier final : public SignatureVerifier {
public:
    explicit EvpVerifier(std::string_view pem) : m_pem(pem) {}
    std::unique_ptr<SignatureCheck> begin() override {
        // Concurrent first callers wait here until one of them has read the key, after which the
        // members are only read.
        std::call_once(m_read, [this] {
            const auto& loaded = crypto_library();
            // Returning normally still counts as the one call, so a missing library is not tried
            // again by this verifier.
            if (!loaded) return;
            const CryptoApi& api = *loaded;
            m_api = &api;
            // The memory BIO reads m_pem in place, and it can be freed as soon as the key is
            // parsed.
            if (BIO* bio = api.bio_new_mem_buf(m_pem.data(), static_cast<int>(m_pem.size()))) {
                m_key = Key(api.read_public_key(bio, nullptr, nullptr, nullptr),
                            [free = api.pkey_free](EVP_PKEY* k) { free(k); });
                api.bio_free(bio);
            }
        });
        return std::make_unique<EvpCheck>(m_api, m_key);
    }

private:
    std::string m_pem;
    std::once_flag m_read;
    const CryptoApi* m_api = nullptr;
    Key m_key;
};

}  // namespace

std::shared_ptr<SignatureVerifier> make_release_verifier(std::string_view public_key_pem) {
    return std::make_shared<EvpVerifier>(public_key_pem);
}

std::filesystem::path signature_path(const std::filesystem::path& file) {
    auto p = file;
    // Appended to the full name, not swapped for the extension: "setup.exe" becomes
    // "setup.exe.sig".
    p += std::string(kSignatureSuffix);
    return p;
}

bool verify_file_signature(SignatureVerifier& verifier, const std::filesystem::path& file) {
    // Both files only as they stand: no link followed, nothing but a regular file, bounded.
    const auto sig = read_own_file(signature_path(file), kMaxSignatureBytes);
    if (!sig || sig->empty()) return false;
    const std::span signature(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size());

    auto in = open_regular_file(file, {.max_bytes = kMaxSetupSize, .follow_link = false});
    if (!in) return false;
    auto check = verifier.begin();
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(in->get(), buf.data(), buf.size());
        // A signal interrupted the read before any data came; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // Zero is the end of the file, the only way out of the loop that reaches finish.
        if (n == 0) break;
        check->update({buf.data(), static_cast<std::size_t>(n)});
    }
    return check->finish(signature);
}

}  // namespace zv::core
