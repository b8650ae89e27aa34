#include "zv-phone/crypto.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "zv-core/crypto_library.h"

namespace zv::phone {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a base64url character, or -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The library, loaded on the first call; none when it cannot be had.
const core::CryptoApi* crypto() {
    const auto& loaded = core::crypto_library();
    return loaded ? &*loaded : nullptr;
}

// A context exists only once the library was loaded.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { crypto()->cipher_ctx_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// EVP's update calls take an int length; large bodies go through in slices of this size.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in,
            std::size_t size) {
    const core::CryptoApi& api = *crypto();
    while (size > 0) {
        const std::size_t n = std::min(size, kSlice);
        int written = 0;
        const int ok = encrypt ? api.encrypt_update(ctx, out, &written, in, static_cast<int>(n))
                               : api.decrypt_update(ctx, out, &written, in, static_cast<int>(n));
        if (ok != 1 || static_cast<std::size_t>(written) != n) return false;
        if (out) out += n;
        in += n;
        size -= n;
    }
    return true;
}

// Starts a GCM context on the key and nonce with the associated data fed in; none without the
// library.
CipherCtx start_gcm(bool encrypt, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad) {
    if (key.size() != 32 || nonce.size() != kGcmNonceBytes) return nullptr;
    const core::CryptoApi* api = crypto();
    if (!api) return nullptr;
    CipherCtx ctx(api->cipher_ctx_new());
    if (!ctx) return nullptr;
    auto init = encrypt ? api->encrypt_init : api->decrypt_init;
    if (init(ctx.get(), api->aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
    if (api->cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                             nullptr) != 1)
        return nullptr;
    if (init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return nullptr;
    // An update with a null output feeds associated data.
    if (!aad.empty() && !update(ctx.get(), encrypt, nullptr, aad.data(), aad.size()))
        return nullptr;
    return ctx;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

bool is_base64url_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return sextet(static_cast<unsigned char>(c)) >= 0; });
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : text) {
        const int v = sextet(static_cast<unsigned char>(ch));
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
        acc &= (1u << bits) - 1;
    }
    return out;
}

std::optional<Digest> hmac_sha256(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> message) {
    const core::CryptoApi* api = crypto();
    if (!api) return std::nullopt;
    Digest out{};
    unsigned int size = 0;
    static const std::uint8_t kNone = 0;
    if (!api->hmac(api->sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
                   message.empty() ? &kNone : message.data(), message.size(), out.data(), &size))
        return std::nullopt;
    return out;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Kept from being turned into an early exit.
    volatile unsigned char result = diff;
    return result == 0;
}

core::Result<Bytes> random_bytes(std::size_t count) {
    const auto& loaded = core::crypto_library();
    if (!loaded) {
        return core::fail(core::CoreError::other(
            fmt::format("random source failed: {}", core::format_core_error(loaded.error()))));
    }
    Bytes out(count);
    if (count > 0 && loaded->random_bytes(out.data(), static_cast<int>(count)) != 1)
        return core::fail(core::CoreError::other("random source failed"));
    return out;
}

core::Result<Bytes> aes256gcm_seal(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext) {
    const auto& loaded = core::crypto_library();
    if (!loaded) {
        return core::fail(core::CoreError::other(
            fmt::format("aes-gcm: {}", core::format_core_error(loaded.error()))));
    }
    CipherCtx ctx = start_gcm(true, key, nonce, aad);
    if (!ctx) return core::fail(core::CoreError::other("aes-gcm: bad key or nonce"));
    Bytes out(plaintext.size() + kGcmTagBytes);
    if (!update(ctx.get(), true, out.data(), plaintext.data(), plaintext.size()))
        return core::fail(core::CoreError::other("aes-gcm: encryption failed"));
    int tail = 0;
    if (loaded->encrypt_final(ctx.get(), out.data() + plaintext.size(), &tail) != 1 ||
        loaded->cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                                out.data() + plaintext.size()) != 1)
        return core::fail(core::CoreError::other("aes-gcm: encryption failed"));
    return out;
}

bool aes256gcm_open_in_place(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> aad, Bytes& buffer) {
    auto refuse = [&] {
        if (!buffer.empty()) ::explicit_bzero(buffer.data(), buffer.size());
        buffer.clear();
        return false;
    };
    if (buffer.size() < kGcmTagBytes) return refuse();
    CipherCtx ctx = start_gcm(false, key, nonce, aad);
    if (!ctx) return refuse();
    const core::CryptoApi& api = *crypto();
    const std::size_t size = buffer.size() - kGcmTagBytes;
    std::array<std::uint8_t, kGcmTagBytes> tag{};
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(), tag.begin());
    if (api.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1)
        return refuse();
    if (!update(ctx.get(), false, buffer.data(), buffer.data(), size)) return refuse();
    int tail = 0;
    if (api.decrypt_final(ctx.get(), buffer.data() + size, &tail) != 1) return refuse();
    buffer.resize(size);
    return true;
}

std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> sealed) {
    Bytes buffer(sealed.begin(), sealed.end());
    if (!aes256gcm_open_in_place(key, nonce, aad, buffer)) return std::nullopt;
    return buffer;
}

void GcmOpening::Free::operator()(evp_cipher_ctx_st* ctx) const { CipherFree{}(ctx); }

GcmOpening::~GcmOpening() = default;

std::optional<GcmOpening> GcmOpening::start(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> aad) {
    CipherCtx ctx = start_gcm(false, key, nonce, aad);
    if (!ctx) return std::nullopt;
    return GcmOpening(ctx.release());
}

bool GcmOpening::update(std::uint8_t* data, std::size_t size) {
    return m_ctx && phone::update(m_ctx.get(), false, data, data, size);
}

bool GcmOpening::finish(std::span<const std::uint8_t> tag) {
    if (!m_ctx || tag.size() != kGcmTagBytes) return false;
    std::array<std::uint8_t, kGcmTagBytes> copy{};
    std::copy(tag.begin(), tag.end(), copy.begin());
    const core::CryptoApi& api = *crypto();
    if (api.cipher_ctx_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(copy.size()),
                            copy.data()) != 1)
        return false;
    std::uint8_t tail[16];
    int written = 0;
    const bool ok = api.decrypt_final(m_ctx.get(), tail, &written) == 1;
    m_ctx.reset();
    return ok;
}

}  // namespace zv::phone
