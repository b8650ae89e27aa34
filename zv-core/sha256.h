#pragma once
// SHA-256 fed piece by piece, and its text form: 64 lowercase hexadecimal digits, the digest's
// bytes in order, high half first. Digests are compared as these texts. OpenSSL's libcrypto does
// the arithmetic (crypto_library.h): a computation cannot begin without it, and says why.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zv-core/error.h"

namespace zv::core {

class Sha256 {
public:
    // A computation begun; fails with the reason when libcrypto cannot be had.
    static Result<Sha256> begin();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::span<const std::uint8_t> bytes);

private:
    struct Impl;
    explicit Sha256(std::unique_ptr<Impl> impl);
    friend std::string finish_sha256_hex(Sha256&& sha);
    std::unique_ptr<Impl> m_impl;
};

std::string finish_sha256_hex(Sha256&& sha);
Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace zv::core
