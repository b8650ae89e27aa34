/*
 * Turns a version text into numbers and ranks two of them by Semantic Versioning precedence.
 * `is_newer_version` parses the offered text and `kRunningVersion`, compares the two, then applies
 * one more rule for pre-releases. A text that breaks the syntax gives an empty result, which
 * `is_newer_version` reports as not newer. Nothing is kept between calls.
 */
#include "zv-core/update/version.h"

#include "zv-core/unicode.h"

namespace zv::core {
namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}
// Expects digits only, so callers run `all_digits` first. The bound is tested before multiplying,
// so a number past UINT64_MAX gives none instead of wrapping round.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    for (const char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}
// Dot-separated identifiers, each non-empty and of letters, digits and "-".
std::optional<std::vector<std::string_view>> identifiers(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view id = s.substr(0, dot);
        // A leading, trailing or doubled dot leaves an empty identifier here and rejects the whole
        // list.
        if (id.empty()) return std::nullopt;
        for (const char c : id) {
            if (!is_ident_char(c)) return std::nullopt;
        }
        out.push_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<VersionNumber> parse_version(std::string_view text) {
    text = trim_unicode(text);
    if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
    if (text.front() == 'v' || text.front() == 'V') text.remove_prefix(1);
    // The build part is cut off first because it may hold a "-" itself: in "1.2.3+a-b" the dash
    // starts no pre-release. It is checked and then dropped, so versions that differ only there
    // compare equal.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1))) return std::nullopt;
        text = text.substr(0, plus);
    }
    VersionNumber out;
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        const auto ids = identifiers(text.substr(dash + 1));
        if (!ids) return std::nullopt;
        for (const auto id : *ids) {
            if (all_digits(id)) {
                if (id.size() > 1 && id.front() == '0') return std::nullopt;
                // An identifier too large for 64 bits is kept as text and so still ranks above
                // every number that fits.
                if (const auto n = to_u64(id)) {
                    out.pre.emplace_back(*n);
                    continue;
                }
            }
            out.pre.emplace_back(std::string(id));
        }
    }
    std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view part = core.substr(0, dot);
        if (!all_digits(part) || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        const auto n = to_u64(part);
        if (!n) return std::nullopt;
        *parts[i] = *n;
        if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
    }
    return out;
}

std::strong_ordering compare_versions(const VersionNumber& a, const VersionNumber& b) {
    if (const auto c = a.major <=> b.major; c != 0) return c;
    if (const auto c = a.minor <=> b.minor; c != 0) return c;
    if (const auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    // The first differing identifier decides, so "rc.2" ranks below "rc.10" by number. When all
    // shared ones are equal the longer list ranks higher: "rc" is below "rc.1".
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
    }
    return a.pre.size() <=> b.pre.size();
}

bool is_newer_version(std::string_view text) {
    const auto v = parse_version(text);
    if (!v) return false;
    const auto running = parse_version(kRunningVersion);
    if (compare_versions(*v, *running) != std::strong_ordering::greater) return false;
    // Precedence alone is not enough: "0.5.0-beta" ranks above a running "0.4.9" yet is refused,
    // because a pre-release is offered only to a running pre-release.
    return v->pre.empty() || !running->pre.empty();
}

}  // namespace zv::core
