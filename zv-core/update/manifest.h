#pragma once
// The update manifest "version.json" that the maker's web server publishes, turned into the
// `Release` the update state keeps, and the links into the maker's site: the news and download
// sections in the user's language, the release-notes link, and `is_site_url`, the rule a link must
// pass to be stored or opened.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zv-core/update/update_state.h"

namespace zv::core {

inline constexpr std::string_view kSiteBase = "https://zarvelle.orrindale.com";
inline constexpr std::string_view kManifestUrl = "https://zarvelle.orrindale.com/version.json";
inline constexpr std::string_view kInstallerUrl =
    "https://zarvelle.orrindale.com/download/Zarvelle-setup.exe";
inline constexpr std::size_t kManifestLimit = 16'384;
inline constexpr std::size_t kMaxSiteUrlBytes = 200;
inline constexpr std::uint64_t kMinSetupSize = 1'048'576;
inline constexpr std::uint64_t kMaxSetupSize = 419'430'400;

enum class ManifestError : std::uint8_t { TooLarge, Malformed, BadVersion };

// "TooLarge", "Malformed" or "BadVersion".
std::string_view manifest_error_name(ManifestError e);

std::expected<Release, ManifestError> convert_manifest(std::span<const std::uint8_t> body);

bool is_site_url(std::string_view text);
// `target` "news", or anything else for the download section.
std::string build_site_link(std::string_view language, std::string_view target);
std::string notes_link(const std::optional<Release>& latest, std::string_view language);

}  // namespace zv::core
