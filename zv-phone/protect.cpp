/*
 * Seals texts with AES-256-GCM under a key kept in a file, and opens them again. To seal, the key
 * is read or, on first use, created; the result is the prefix and the base64url of the nonce
 * followed by the sealed bytes. Opening takes these apart in the same order and only reads the key
 * file. Both sides rebuild the associated data from the current user id, so its wording must stay
 * fixed for stored texts to open.
 */
#include "zv-phone/protect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "zv-phone/crypto.h"

namespace zv::phone {
namespace {

constexpr std::size_t kKeyBytes = 32;

// Binds a sealed text to the account it was sealed for.
std::string associated_data() { return fmt::format("zarvelle data protection|uid {}", getuid()); }

std::optional<Bytes> read_key(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // One byte more than a key, so that a longer file shows: a 40-byte file stops at held = 33 and
    // is refused, while a 32-byte file ends at 32 when read returns 0.
    Bytes key(kKeyBytes + 1);
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = ::read(fd, key.data() + held, key.size() - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        if (held == key.size()) break;
    }
    ::close(fd);
    if (held != kKeyBytes) return std::nullopt;
    key.resize(kKeyBytes);
    return key;
}

core::Result<Bytes> load_or_make_key(const std::filesystem::path& file) {
    if (auto key = read_key(file)) return *key;
    std::error_code ec;
    const auto folder = file.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return core::fail(core::CoreError::io_error(ec));
        (void)::chmod(folder.c_str(), 0700);
    }
    auto key = ZV_TRY(random_bytes(kKeyBytes));
    // O_EXCL: when another thread or process made the file first, its key is the one to use.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Saved first, since read_key makes calls that can change errno.
        const int err = errno;
        if (err == EEXIST) {
            if (auto theirs = read_key(file)) return *theirs;
        }
        return core::fail(core::CoreError::from_errno(err));
    }
    const ssize_t wrote = ::write(fd, key.data(), key.size());
    const int err = errno;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A partial key file must not stay: read_key would refuse its length, and the O_EXCL open
    // would then fail with EEXIST on later calls.
    if (wrote != static_cast<ssize_t>(key.size()) || !synced) {
        (void)::unlink(file.c_str());
        return core::fail(core::CoreError::from_errno(err ? err : EIO));
    }
    return key;
}

}  // namespace

core::Result<std::string> KeyProtector::protect(std::string_view text) const {
    const Bytes key = ZV_TRY(load_or_make_key(m_key_file));
    // Fresh for each text, because GCM loses its protection when a nonce repeats under one key.
    const Bytes nonce = ZV_TRY(random_bytes(kGcmNonceBytes));
    const std::string aad = associated_data();
    Bytes sealed = ZV_TRY(aes256gcm_seal(key, nonce, as_bytes(aad), as_bytes(text)));
    Bytes all = nonce;
    all.insert(all.end(), sealed.begin(), sealed.end());
    return std::string(kProtectedPrefix) + base64url_encode(all);
}

std::optional<std::string> KeyProtector::unprotect(std::string_view protected_text) const {
    if (!protected_text.starts_with(kProtectedPrefix)) return std::nullopt;
    auto all = base64url_decode(protected_text.substr(kProtectedPrefix.size()));
    // Keeps the size subtraction below from wrapping around.
    if (!all || all->size() < kGcmNonceBytes + kGcmTagBytes) return std::nullopt;
    const auto key = read_key(m_key_file);
    if (!key) return std::nullopt;
    const std::span<const std::uint8_t> nonce(all->data(), kGcmNonceBytes);
    const std::span<const std::uint8_t> sealed(all->data() + kGcmNonceBytes,
                                               all->size() - kGcmNonceBytes);
    const std::string aad = associated_data();
    auto plain = aes256gcm_open(*key, nonce, as_bytes(aad), sealed);
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

}  // namespace zv::phone
