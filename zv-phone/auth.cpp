#include "zv-phone/auth.h"

#include <fmt/format.h>

#include <algorithm>

#include "zv-core/unicode.h"

namespace zv::phone {
namespace {

bool within_skew(std::uint64_t time_ms, std::int64_t now_ms) {
    const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
    const std::uint64_t diff = time_ms > now ? time_ms - now : now - time_ms;
    return diff <= kMaxClockSkewMs;
}

std::optional<Bytes> decode_nonce(std::string_view nonce) {
    auto bytes = base64url_decode(nonce);
    if (!bytes || bytes->size() != kGcmNonceBytes) return std::nullopt;
    return bytes;
}

}  // namespace

bool is_valid_pairing_key(std::string_view key) {
    return key.size() == kPairingKeyChars && is_base64url_text(key);
}

std::optional<PhoneKeys> derive_phone_keys(std::string_view key) {
    if (!is_valid_pairing_key(key)) return std::nullopt;
    auto raw = base64url_decode(key);
    if (!raw || raw->size() != kPairingKeyBytes) return std::nullopt;
    const auto encryption = hmac_sha256(*raw, as_bytes(kEncryptionLabel));
    const auto authentication = hmac_sha256(*raw, as_bytes(kAuthenticationLabel));
    std::fill(raw->begin(), raw->end(), std::uint8_t{0});
    if (!encryption || !authentication) return std::nullopt;
    return PhoneKeys{*encryption, *authentication};
}

bool check_phone_token(const Headers& headers, std::string_view key) {
    auto sent = find_header(headers, "authorization");
    if (!sent) sent = find_header(headers, "x-zv-key");
    if (!sent) return false;
    std::string_view text = core::trim_unicode(*sent);
    if (text.size() >= 7 && text.starts_with("Bearer ")) text = core::trim_unicode(text.substr(7));
    if (!is_valid_pairing_key(key) || text.size() != kPairingKeyChars) return false;
    return equal_in_constant_time(text, key);
}

std::optional<std::string> compute_phone_proof(std::string_view key, std::uint64_t time_ms) {
    auto keys = derive_phone_keys(key);
    if (!keys) return std::nullopt;
    const std::string message = fmt::format("{}{}", kProofPrefix, time_ms);
    const auto mac = hmac_sha256(keys->authentication, as_bytes(message));
    if (!mac) return std::nullopt;
    return base64url_encode(*mac);
}

bool check_phone_proof(const Headers& headers, std::string_view key, std::int64_t now_ms) {
    const auto time_text = find_header(headers, "x-zv-time");
    if (!time_text) return false;
    const auto time = parse_decimal_u64(*time_text);
    if (!time) return false;
    const auto sent = find_header(headers, "x-zv-proof");
    if (!sent) return false;
    const std::string_view proof = core::trim_unicode(*sent);
    const auto expected = compute_phone_proof(key, *time);
    if (!expected) return false;
    if (!within_skew(*time, now_ms)) return false;
    return equal_in_constant_time(proof, *expected);
}

std::optional<std::string> compute_sealed_proof(std::string_view key, std::uint64_t time_ms,
                                                std::string_view nonce) {
    auto keys = derive_phone_keys(key);
    if (!keys) return std::nullopt;
    const std::string message = fmt::format("{}{}|{}", kProofPrefix, time_ms, nonce);
    const auto mac = hmac_sha256(keys->authentication, as_bytes(message));
    if (!mac) return std::nullopt;
    return base64url_encode(*mac);
}

bool check_sealed_proof(const Headers& headers, std::string_view key, std::uint64_t time_ms,
                        std::string_view nonce) {
    const auto sent = find_header(headers, "x-zv-proof");
    if (!sent) return false;
    const std::string_view proof = core::trim_unicode(*sent);
    const auto expected = compute_sealed_proof(key, time_ms, nonce);
    if (!expected || proof.size() != expected->size()) return false;
    return equal_in_constant_time(proof, *expected);
}

std::string sealed_upload_aad(std::uint64_t time_ms, std::string_view name,
                              std::string_view device) {
    return fmt::format("{}{}|{}|{}", kSealingPrefix, time_ms, name, device);
}

bool open_sealed_upload(std::string_view key, std::string_view nonce, std::uint64_t time_ms,
                        std::string_view name, std::string_view device, Bytes& body) {
    const auto iv = decode_nonce(nonce);
    const auto keys = derive_phone_keys(key);
    if (!iv || !keys) {
        body.clear();
        return false;
    }
    const std::string aad = sealed_upload_aad(time_ms, name, device);
    return aes256gcm_open_in_place(keys->encryption, *iv, as_bytes(aad), body);
}

std::optional<GcmOpening> start_sealed_opening(std::string_view key, std::string_view nonce,
                                               std::uint64_t time_ms, std::string_view name,
                                               std::string_view device) {
    const auto iv = decode_nonce(nonce);
    const auto keys = derive_phone_keys(key);
    if (!iv || !keys) return std::nullopt;
    const std::string aad = sealed_upload_aad(time_ms, name, device);
    return GcmOpening::start(keys->encryption, *iv, as_bytes(aad));
}

core::Result<Bytes> seal_phone_upload(std::string_view key, std::span<const std::uint8_t> nonce,
                                      std::uint64_t time_ms, std::string_view name,
                                      std::string_view device,
                                      std::span<const std::uint8_t> image) {
    const auto keys = derive_phone_keys(key);
    if (!keys) return core::fail(core::CoreError::other("pairing key not valid"));
    const std::string aad = sealed_upload_aad(time_ms, name, device);
    return aes256gcm_seal(keys->encryption, nonce, as_bytes(aad), image);
}

bool check_replay(NonceCache& cache, std::string_view nonce, std::uint64_t time_ms,
                  std::int64_t now_ms) {
    if (!within_skew(time_ms, now_ms)) return false;
    auto& q = cache.entries;
    while (!q.empty() && std::max<std::int64_t>(now_ms - q.front().seen_ms, 0) > kNonceLifetimeMs)
        q.pop_front();
    if (std::any_of(q.begin(), q.end(),
                    [&](const NonceCache::Entry& e) { return e.nonce == nonce; }))
        return false;
    if (q.size() >= kMaxNonces) q.pop_front();
    q.push_back({now_ms, std::string(nonce)});
    return true;
}

bool would_accept_replay(const NonceCache& cache, std::string_view nonce, std::uint64_t time_ms,
                         std::int64_t now_ms) {
    if (!within_skew(time_ms, now_ms)) return false;
    return std::none_of(
        cache.entries.begin(), cache.entries.end(), [&](const NonceCache::Entry& e) {
            return std::max<std::int64_t>(now_ms - e.seen_ms, 0) <= kNonceLifetimeMs &&
                   e.nonce == nonce;
        });
}

}  // namespace zv::phone
