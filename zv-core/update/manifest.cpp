/*
 * Converts the downloaded manifest bytes into a Release and builds or checks links into the site.
 * Conversion first reads the members by type, where one wrong type refuses the whole document, and
 * then judges their values, where a bad optional value is only dropped. The version is the
 * exception: without a usable one there is no release. Stored links pass is_site_url, and
 * notes_link later chooses between the stored link and a built one.
 */
#include "zv-core/update/manifest.h"

#include <nlohmann/json.hpp>

#include "zv-core/json_reader.h"
#include "zv-core/unicode.h"
#include "zv-core/update/record_members.h"
#include "zv-core/update/version.h"

namespace zv::core {
namespace {

using nlohmann::json;
using update_record::members;

// The order is part of the format: convert_manifest picks members by index, and a manifest in
// array form lists its values in this order.
constexpr std::string_view kManifestKeys[] = {"version",     "date",   "notesUrl",
                                              "downloadUrl", "sha256", "size"};
constexpr std::string_view kShaKeys[] = {"setup", "portable"};
constexpr std::string_view kSizeKeys[] = {"setup"};

// Reads a manifest's members; the first of a wrong type marks the whole manifest malformed.
struct ManifestReader {
    // Only ever set, so it can be tested once after all members have been read.
    bool malformed = false;

    std::optional<std::string> opt_string(const json* j) {
        return update_record::optional_string(j, malformed);
    }

    // The members of a nested object that may be null or absent.
    std::vector<const json*> nested(const json* j, std::span<const std::string_view> keys) {
        // One null per key, so callers can index the result without asking whether the object was
        // there.
        std::vector<const json*> none(keys.size(), nullptr);
        if (!j || j->is_null()) return none;
        auto m = (j->is_object() || j->is_array()) ? members(*j, keys) : std::nullopt;
        if (!m) {
            malformed = true;
            return none;
        }
        return *m;
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape and simple ranges, not the calendar: "2024-02-31" passes, "2024-13-01" does
// not.
bool valid_date(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (const int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(d[i])) return false;
    }
    const int month = (d[5] - '0') * 10 + (d[6] - '0');
    const int day = (d[8] - '0') * 10 + (d[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::optional<std::string> digest_text(std::optional<std::string> s) {
    if (!s || s->size() != 64) return std::nullopt;
    for (char& c : *s) {
        // Lowercased before the test because digests are compared as lowercase text; an uppercase
        // digest would otherwise never match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return std::nullopt;
    }
    return s;
}

}  // namespace

std::string_view manifest_error_name(ManifestError e) {
    switch (e) {
        case ManifestError::TooLarge:
            return "TooLarge";
        case ManifestError::Malformed:
            return "Malformed";
        case ManifestError::BadVersion:
            // Leaves the switch for the shared return below, so every path returns a name.
            break;
    }
    return "BadVersion";
}

std::expected<Release, ManifestError> convert_manifest(std::span<const std::uint8_t> body) {
    // Tested before any parsing, so an oversized body costs no further work.
    if (body.size() > kManifestLimit) return std::unexpected(ManifestError::TooLarge);
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // One leading UTF-8 byte-order mark is skipped before the text reaches the JSON reader.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto doc = read_json_document(text);
    if (!doc) return std::unexpected(ManifestError::Malformed);
    const auto m = members(*doc, kManifestKeys);
    if (!m) return std::unexpected(ManifestError::Malformed);
    Release r;
    ManifestReader read;
    const json* v = (*m)[0];
    // A null version is present but no string, so it is malformed; an absent one becomes empty
    // text and goes on to the version check.
    if (v && !v->is_string()) return std::unexpected(ManifestError::Malformed);
    const std::string version = v ? v->get<std::string>() : std::string();
    r.date = read.opt_string((*m)[1]);
    r.notes_url = read.opt_string((*m)[2]);
    r.download_url = read.opt_string((*m)[3]);
    const auto sha = read.nested((*m)[4], kShaKeys);
    r.sha256_setup = read.opt_string(sha[0]);
    r.sha256_portable = read.opt_string(sha[1]);
    const auto size = read.nested((*m)[5], kSizeKeys);
    if (size[0] && !size[0]->is_null()) {
        // A negative or fractional size is a wrong type and refuses the manifest, unlike a whole
        // number out of range, which is dropped below.
        if (!size[0]->is_number_unsigned()) return std::unexpected(ManifestError::Malformed);
        r.size_setup = size[0]->get<std::uint64_t>();
    }
    // Comes before the version check, so a manifest with both faults reports Malformed.
    if (read.malformed) return std::unexpected(ManifestError::Malformed);
    std::string_view trimmed = trim_unicode(version);
    if (!parse_version(trimmed)) return std::unexpected(ManifestError::BadVersion);
    // The stored version carries no prefix: "v1.4.0" is kept as "1.4.0". Calling front() relies on
    // parse_version having refused empty text.
    if (trimmed.front() == 'v' || trimmed.front() == 'V') trimmed.remove_prefix(1);
    r.version = std::string(trimmed);
    if (r.date && !valid_date(*r.date)) r.date.reset();
    if (r.notes_url && !is_site_url(*r.notes_url)) r.notes_url.reset();
    if (r.download_url && !is_site_url(*r.download_url)) r.download_url.reset();
    r.sha256_setup = digest_text(std::move(r.sha256_setup));
    r.sha256_portable = digest_text(std::move(r.sha256_portable));
    // Both limits are themselves accepted: 419430400 is kept and 419430401 is dropped.
    if (r.size_setup && (*r.size_setup < kMinSetupSize || *r.size_setup > kMaxSetupSize)) {
        r.size_setup.reset();
    }
    return r;
}

bool is_site_url(std::string_view text) {
    if (!text.starts_with(kSiteBase) || text.size() > kMaxSiteUrlBytes) return false;
    const std::string_view path = text.substr(kSiteBase.size());
    // The slash ends the host name; without this test a longer host that merely begins with
    // kSiteBase would pass.
    if (!path.starts_with('/')) return false;
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) {
        return false;
    }
    int hashes = 0;
    for (const char c : path) {
        // The list has no "%", "?", ":", "@" or backslash, so a path cannot carry escapes that
        // would slip past the ".." and "//" tests.
        const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '#' || c == '-' || c == '.' || c == '/' || c == '_';
        if (!ok) return false;
        hashes += c == '#';
    }
    // A single "#" may introduce a page section; a second one is refused.
    return hashes <= 1;
}

std::string build_site_link(std::string_view language, std::string_view target) {
    static constexpr std::pair<std::string_view, std::string_view> kSegments[] = {
        {"ko", "ko/"},       {"ja", "ja/"},       {"es", "es/"},       {"fr", "fr/"},
        {"de", "de/"},       {"ru", "ru/"},       {"vi", "vi/"},       {"id", "id/"},
        {"zh-CN", "zh-cn/"}, {"zh-TW", "zh-tw/"}, {"pt-BR", "pt-br/"},
    };
    // Stays empty for a language not in the table, which leads to the root page: "pt-BR" with
    // "news" gives "/pt-br/#news", while "en" gives "/#news". Codes must match exactly, including
    // case.
    std::string_view segment;
    for (const auto& [code, seg] : kSegments) {
        if (code == language) segment = seg;
    }
    const std::string_view word = target == "news" ? "news" : "download";
    std::string link(kSiteBase);
    link.append("/").append(segment).append("#").append(word);
    return link;
}

std::string notes_link(const std::optional<Release>& latest, std::string_view language) {
    if (latest && latest->notes_url) {
        const std::string base(kSiteBase);
        // The root page and its news section are general links, so the news section in the user's
        // language replaces them. A more specific notes link is kept as it is.
        if (*latest->notes_url != base + "/#news" && *latest->notes_url != base + "/") {
            return *latest->notes_url;
        }
    }
    return build_site_link(language, "news");
}

}  // namespace zv::core
