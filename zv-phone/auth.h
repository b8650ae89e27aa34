#pragma once
// How the receiver tells a paired phone: the pairing key sent as it is, a time-bound proof on the
// hello check, and sealed uploads encrypted under a key derived from the pairing key, refused
// when replayed. Everything but the replay check is pure; the keys are derived on every call, so
// a new pairing key counts as soon as the server holds it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv-phone/crypto.h"
#include "zv-phone/http_head.h"

namespace zv::phone {

// The protocol's fixed byte strings, shared with every client of the proof and the sealed route.
inline constexpr std::string_view kEncryptionLabel = "zv-seal-1";       // 9 bytes
inline constexpr std::string_view kAuthenticationLabel = "zv-hello-1";  // 10 bytes
inline constexpr std::string_view kProofPrefix = "zvhi1|";              // 6 bytes
inline constexpr std::string_view kSealingPrefix = "zv1|";              // 4 bytes

inline constexpr std::size_t kPairingKeyChars = 43;
inline constexpr std::size_t kPairingKeyBytes = 32;
// How far a proof's or a sealed upload's time may be from the clock, either way, inclusive.
inline constexpr std::uint64_t kMaxClockSkewMs = 600'000;
// How long a nonce stays in the cache, and how many are held.
inline constexpr std::int64_t kNonceLifetimeMs = 1'200'000;
inline constexpr std::size_t kMaxNonces = 4'096;

// 43 characters of the base64url alphabet.
bool is_valid_pairing_key(std::string_view key);

struct PhoneKeys {
    Digest encryption;
    Digest authentication;
};
// None unless the key is valid (and OpenSSL's libcrypto is there to derive them).
std::optional<PhoneKeys> derive_phone_keys(std::string_view key);

// The key in "authorization" (optionally behind "Bearer "), else in "x-zv-key", equals the
// stored one; compared over all 43 bytes.
bool check_phone_token(const Headers& headers, std::string_view key);
// The 43-character proof for the time; none unless the key is valid.
std::optional<std::string> compute_phone_proof(std::string_view key, std::uint64_t time_ms);
// "x-zv-time" and "x-zv-proof" make a valid proof within the skew of `now_ms`.
bool check_phone_proof(const Headers& headers, std::string_view key, std::int64_t now_ms);

// The proof a sealed upload carries in "x-zv-proof", so that the server reads no body from a
// sender without the key: the hello proof's form over the time, a vertical bar and the nonce
// text, which binds it to the one upload. None unless the key is valid.
std::optional<std::string> compute_sealed_proof(std::string_view key, std::uint64_t time_ms,
                                                std::string_view nonce);
// The first "x-zv-proof" equals the sealed proof for the time and nonce (compared over all its
// bytes). The clock is not consulted: how far the time may be is the replay check's rule.
bool check_sealed_proof(const Headers& headers, std::string_view key, std::uint64_t time_ms,
                        std::string_view nonce);

// The associated data of a sealed upload: prefix, time in decimal, "|", name, "|", device.
std::string sealed_upload_aad(std::uint64_t time_ms, std::string_view name,
                              std::string_view device);
// Opens a sealed body in place: true with the image in `body`, false (the body wiped) when the
// nonce is not 12 bytes of base64url, the key is not valid, the body is shorter than the tag or
// the tag does not verify.
bool open_sealed_upload(std::string_view key, std::string_view nonce, std::uint64_t time_ms,
                        std::string_view name, std::string_view device, Bytes& body);
// The same opening piece by piece, for a body still arriving: none when the nonce is not 12
// bytes of base64url or the key is not valid.
std::optional<GcmOpening> start_sealed_opening(std::string_view key, std::string_view nonce,
                                               std::uint64_t time_ms, std::string_view name,
                                               std::string_view device);
// The client's side: the body a phone sends for `image` (used by tests and benchmarks).
core::Result<Bytes> seal_phone_upload(std::string_view key, std::span<const std::uint8_t> nonce,
                                      std::uint64_t time_ms, std::string_view name,
                                      std::string_view device, std::span<const std::uint8_t> image);

// The nonces of recent sealed uploads, oldest first. The owner holds a lock around every use.
struct NonceCache {
    struct Entry {
        std::int64_t seen_ms = 0;
        std::string nonce;
    };
    std::deque<Entry> entries;
};
// True when the upload is fresh (its nonce then recorded): its time within the skew of the
// clock and its nonce not seen within the nonce lifetime.
bool check_replay(NonceCache& cache, std::string_view nonce, std::uint64_t time_ms,
                  std::int64_t now_ms);
// What check_replay would answer now, without recording anything: asked before a body is read.
bool would_accept_replay(const NonceCache& cache, std::string_view nonce, std::uint64_t time_ms,
                         std::int64_t now_ms);

}  // namespace zv::phone
