#pragma once
// The cryptographic pieces of the phone protocol: base64url without padding, HMAC-SHA256,
// AES-256-GCM with a 96-bit nonce and a 16-byte tag, comparisons that look at every byte, and
// the system's random bytes. OpenSSL's libcrypto does the arithmetic (zv-core/crypto_library.h):
// without it, nothing is sealed, opened or authenticated, and what can fail says why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"

struct evp_cipher_ctx_st;

namespace zv::phone {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// The bytes of a text, for the functions below.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 4648 section 5, no padding: 4 characters per 3 bytes, 2 or 3 for a final 1 or 2 bytes.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// None when the length leaves a remainder of 1 when divided by 4 or any character (the padding
// "=" included) is outside the alphabet; the spare low bits of a final group are ignored.
std::optional<Bytes> base64url_decode(std::string_view text);
// Whether every character is from the base64url alphabet.
bool is_base64url_text(std::string_view text);

// None without libcrypto.
std::optional<Digest> hmac_sha256(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> message);

// True when both have the same length and the same bytes. Every byte is looked at, whatever the
// first difference, so the time taken does not tell where the texts part.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return equal_in_constant_time(as_bytes(a), as_bytes(b));
}

// `count` bytes from the system's cryptographic random source.
core::Result<Bytes> random_bytes(std::size_t count);

// AES-256-GCM: the ciphertext followed by the tag.
core::Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext);
// The plaintext of ciphertext-and-tag, or none when the tag does not verify (nothing of the
// plaintext is given out then) or the sizes are wrong.
std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> sealed);
// The same in place: on success `buffer` holds the plaintext (16 bytes shorter); on failure it is
// wiped and emptied. Keeps one copy of a large body instead of two.
bool aes256gcm_open_in_place(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad, Bytes& buffer);

// AES-256-GCM opened piece by piece, in place, as the ciphertext arrives. What `update` turns
// into plaintext counts for nothing until `finish` has verified the tag.
class GcmOpening {
public:
    // None when the key is not 32 bytes or the nonce not 12.
    static std::optional<GcmOpening> start(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> aad);
    GcmOpening(GcmOpening&&) noexcept = default;
    GcmOpening& operator=(GcmOpening&&) noexcept = default;
    ~GcmOpening();

    // The next `size` bytes of ciphertext, turned into plaintext where they are.
    bool update(std::uint8_t* data, std::size_t size);
    // Whether the tag verifies for everything given to `update`.
    bool finish(std::span<const std::uint8_t> tag);

private:
    struct Free {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    explicit GcmOpening(evp_cipher_ctx_st* ctx) : m_ctx(ctx) {}
    std::unique_ptr<evp_cipher_ctx_st, Free> m_ctx;
};

}  // namespace zv::phone
