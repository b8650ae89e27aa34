#pragma once
// Version numbers of the update machinery: the accepted text form, the parsed `VersionNumber`,
// the Semantic Versioning precedence order, and `is_newer_version`, which decides whether a text
// announces a version to offer in place of the running one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::core {

// The program's own version; every "newer" test compares against it.
inline constexpr std::string_view kRunningVersion = "0.4.9";
// Longest version text accepted, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxVersionBytes = 64;

struct VersionNumber {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Numeric identifiers rank below text ones; the variant's order gives exactly that.
    std::vector<std::variant<std::uint64_t, std::string>> pre;

    bool operator==(const VersionNumber&) const = default;
};

std::optional<VersionNumber> parse_version(std::string_view text);
std::strong_ordering compare_versions(const VersionNumber& a, const VersionNumber& b);
bool is_newer_version(std::string_view text);

}  // namespace zv::core
