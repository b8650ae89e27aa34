#include "zv-core/update/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <vector>

namespace zv::core {

const std::string_view kReleasePublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0hX+xbse2jgkGibffFjsW480ylXr\n"
    "QNIklBSs176y57mAV14hQoUJlyxzpS/5LBohxin2iJtm86kzZxUVdKIuCw==\n"
    "-----END PUBLIC KEY-----\n";

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::shared_ptr<EVP_PKEY>;

class EvpCheck final : public SignatureCheck {
public:
    explicit EvpCheck(Key key) : m_key(std::move(key)), m_ctx(EVP_MD_CTX_new()) {
        m_ok = m_key && m_ctx &&
               EVP_DigestVerifyInit(m_ctx, nullptr, EVP_sha256(), nullptr, m_key.get()) == 1;
    }
    ~EvpCheck() override { EVP_MD_CTX_free(m_ctx); }
    void update(std::span<const std::uint8_t> bytes) override {
        if (m_ok && !bytes.empty())
            m_ok = EVP_DigestVerifyUpdate(m_ctx, bytes.data(), bytes.size()) == 1;
    }
    bool finish(std::span<const std::uint8_t> signature) override {
        return m_ok && !signature.empty() &&
               EVP_DigestVerifyFinal(m_ctx, signature.data(), signature.size()) == 1;
    }

private:
    Key m_key;
    EVP_MD_CTX* m_ctx;
    bool m_ok = false;
};

class EvpVerifier final : public SignatureVerifier {
public:
    explicit EvpVerifier(Key key) : m_key(std::move(key)) {}
    std::unique_ptr<SignatureCheck> begin() override { return std::make_unique<EvpCheck>(m_key); }

private:
    Key m_key;
};

}  // namespace

std::shared_ptr<SignatureVerifier> make_release_verifier(std::string_view public_key_pem) {
    Key key;
    if (BIO* bio =
            BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()))) {
        key = Key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr), KeyDeleter{});
        BIO_free(bio);
    }
    return std::make_shared<EvpVerifier>(std::move(key));
}

std::filesystem::path signature_path(const std::filesystem::path& file) {
    auto p = file;
    p += std::string(kSignatureSuffix);
    return p;
}

bool verify_file_signature(SignatureVerifier& verifier, const std::filesystem::path& file) {
    std::ifstream sig_in(signature_path(file), std::ios::binary);
    if (!sig_in) return false;
    std::vector<std::uint8_t> signature(kMaxSignatureBytes + 1);
    sig_in.read(reinterpret_cast<char*>(signature.data()),
                static_cast<std::streamsize>(signature.size()));
    const auto sig_size = static_cast<std::size_t>(sig_in.gcount());
    if (sig_in.bad() || sig_size == 0 || sig_size > kMaxSignatureBytes) return false;
    signature.resize(sig_size);

    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    auto check = verifier.begin();
    std::vector<std::uint8_t> buf(256 * 1024);
    while (in) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n) check->update({buf.data(), n});
    }
    if (in.bad()) return false;
    return check->finish(signature);
}

}  // namespace zv::core
