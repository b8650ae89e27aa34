#pragma once
// SHA-256 fed piece by piece, and its text form: 64 lowercase hexadecimal digits, the digest's
// bytes in order, high half first. Digests are compared as these texts.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zv::core {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::span<const std::uint8_t> bytes);

private:
    friend std::string finish_sha256_hex(Sha256&& sha);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

std::string finish_sha256_hex(Sha256&& sha);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace zv::core
