#pragma once
// Data protection bound to the user, as the pairing key at rest needs it: the key is sealed with
// AES-256-GCM under a random 32-byte key kept in a file that only the user can read (mode 0600 in
// a folder of mode 0700, made on first use). A copy of "phone.json" taken to another account or
// machine, or read from a backup, does not give the pairing key without that file; another user
// on this machine cannot read the file. Programs running as the same user can, as with any
// per-user data protection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zv-core/error.h"

namespace zv::phone {

// Protected texts begin with this; the colon keeps them from ever reading as a pairing key.
inline constexpr std::string_view kProtectedPrefix = "zvp1:";

class KeyProtector {
public:
    // `key_file` holds the user's protection key; its folder is made 0700 when missing.
    explicit KeyProtector(std::filesystem::path key_file) : m_key_file(std::move(key_file)) {}

    // The text, sealed and written as the prefix and base64url. Makes the key file when there is
    // none yet.
    core::Result<std::string> protect(std::string_view text) const;
    // The text again; none when it is not in protected form, the key file is missing or
    // unreadable, or the seal does not open (another user's or machine's key).
    std::optional<std::string> unprotect(std::string_view protected_text) const;

    const std::filesystem::path& key_file() const { return m_key_file; }

private:
    std::filesystem::path m_key_file;
};

}  // namespace zv::phone
