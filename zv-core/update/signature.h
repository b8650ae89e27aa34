#pragma once
// The installer's signature check. An installer is accepted only with a detached signature beside
// it ("<installer>.sig"): an ECDSA P-256 signature over the SHA-256 of the installer's bytes, in
// DER form, made with the maker's release key, whose public half is built into the program.
// `verify_file_signature` answers a plain yes or no; callers decide what a no means.
//
// The check is fed the bytes as they stream past, so a caller that copies or hashes the file
// anyway checks the very bytes it uses, in the same pass.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zv::core {

inline constexpr std::string_view kSignatureSuffix = ".sig";
// Largest detached signature read (a DER ECDSA P-256 signature is at most 72 bytes).
inline constexpr std::size_t kMaxSignatureBytes = 4096;

// The maker's release key (public half), PEM.
extern const std::string_view kReleasePublicKeyPem;

// One check in progress: the signed bytes in order, then the signature.
class SignatureCheck {
public:
    virtual ~SignatureCheck() = default;
    virtual void update(std::span<const std::uint8_t> bytes) = 0;
    virtual bool finish(std::span<const std::uint8_t> signature) = 0;
};

class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    virtual std::unique_ptr<SignatureCheck> begin() = 0;
};

// The real check against a public key in PEM form, read at the first check; a key that does not
// load, or OpenSSL's libcrypto missing, makes every check no.
std::shared_ptr<SignatureVerifier> make_release_verifier(
    std::string_view public_key_pem = kReleasePublicKeyPem);

// Reads the file and its ".sig" beside it in chunks and checks them. Never fails otherwise: a
// missing or unreadable file, a missing or oversized signature, a link, a FIFO or a device in the
// place of either, or a file larger than an installer may be all answer no.
bool verify_file_signature(SignatureVerifier& verifier, const std::filesystem::path& file);

std::filesystem::path signature_path(const std::filesystem::path& file);

}  // namespace zv::core
