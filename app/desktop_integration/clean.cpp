#include "app/desktop_integration/clean.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "zv-core/atomic_file.h"
#include "zv-core/error.h"
#include "zv-core/file_read.h"
#include "zv-core/json_depth.h"
#include "zv-core/json_reader.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"
#include "zv-core/update/record_members.h"

namespace zv::app {
namespace {

namespace target = core::log_target;
using Json = nlohmann::json;

// The journal takes a few kilobytes; one far larger is no journal of ours.
constexpr std::uint64_t kMaxJournalBytes = 1u << 20;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto text = core::read_own_file(path, kMaxJournalBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", v.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// A member's check: nothing, or the reader's description of the fault as the error's text.
using Check = core::Status;

std::unexpected<core::CoreError> refuse(std::string description) {
    return core::fail(core::CoreError::other(std::move(description)));
}

Check invalid_type(const Json& v, std::string_view expected) {
    return refuse(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// One record's members, from either form (the update documents' record rule), in key order; a
// member left out is null here and takes its default. Keys that the record does not have are
// skipped.
core::Result<std::vector<const Json*>> record_members(const Json& v,
                                                      std::span<const std::string_view> keys,
                                                      std::string_view record) {
    if (auto members = core::update_record::members(v, keys)) return std::move(*members);
    if (v.is_array()) {
        return refuse(fmt::format("invalid length {}, expected {} with {} elements", v.size(),
                                  record, keys.size()));
    }
    auto refused = invalid_type(v, record);
    return std::unexpected(refused.error());
}

Check check_bool(const Json* v) {
    if (v && !v->is_boolean()) return invalid_type(*v, "a boolean");
    return {};
}

Check check_string(const Json* v) {
    if (v && !v->is_string()) return invalid_type(*v, "a string");
    return {};
}

Check check_u32(const Json* v) {
    if (!v) return {};
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return {};
    if (v->is_number_integer())
        return refuse(fmt::format("invalid value: {}, expected u32", describe(*v)));
    return invalid_type(*v, "u32");
}

Check check_monitor(const Json& v, platform::MonitorWallpaper& out) {
    static constexpr std::string_view kKeys[] = {"monitor", "path"};
    const auto m = ZV_TRY(record_members(v, kKeys, "struct MonitorWallpaper"));
    ZV_TRY(check_string(m[0]));
    ZV_TRY(check_string(m[1]));
    if (m[0]) out.monitor = m[0]->get<std::string>();
    if (m[1]) out.path = m[1]->get<std::string>();
    return {};
}

Check check_snapshot(const Json& v, WallpaperSnapshot& out) {
    static constexpr std::string_view kKeys[] = {"background", "monitors", "slideshow"};
    const auto m = ZV_TRY(record_members(v, kKeys, "struct WallpaperSnapshot"));
    ZV_TRY(check_u32(m[0]));
    if (m[0]) out.background = static_cast<std::uint32_t>(m[0]->get<std::uint64_t>());
    if (m[1]) {
        if (!m[1]->is_array()) return invalid_type(*m[1], "a sequence");
        for (const auto& monitor : *m[1]) {
            platform::MonitorWallpaper one;
            ZV_TRY(check_monitor(monitor, one));
            out.monitors.push_back(std::move(one));
        }
    }
    ZV_TRY(check_bool(m[2]));
    if (m[2]) out.slideshow = m[2]->get<bool>();
    return {};
}

}  // namespace

core::Result<Journal> parse_journal(std::string_view text) {
    if (!core::json_depth_within(text)) return refuse("nested deeper than any journal");
    // The strict reader refuses two equal keys in one object (the tree would keep the last), and
    // gives the syntax fault (trailing characters included) with its line and column.
    const auto read = core::read_json_document(text);
    if (!read) return refuse(read.error().text());
    const Json& doc = *read;
    static constexpr std::string_view kKeys[] = {"iconsHidden", "wallpaper"};
    const auto members = record_members(doc, kKeys, "struct Journal");
    if (!members) return std::unexpected(members.error());
    const auto& m = *members;
    if (auto checked = check_bool(m[0]); !checked) return std::unexpected(checked.error());
    Journal journal;
    journal.icons_hidden = m[0] && m[0]->get<bool>();
    if (m[1] && !m[1]->is_null()) {
        WallpaperSnapshot snapshot;
        if (auto checked = check_snapshot(*m[1], snapshot); !checked)
            return std::unexpected(checked.error());
        journal.wallpaper = std::move(snapshot);
    }
    return journal;
}

JournalRead read_clean_journal(const std::filesystem::path& journal) {
    std::error_code ec;
    if (!std::filesystem::exists(journal, ec) && !ec) return JournalAbsent{};
    // A journal that is there but cannot be read or is not text still says the desktop may be
    // changed: it counts as corrupt.
    const auto text = read_whole(journal);
    if (!text) return JournalCorrupt{"the journal cannot be read"};
    if (!core::is_valid_utf8(*text)) return JournalCorrupt{"the journal is not UTF-8"};
    auto parsed = parse_journal(*text);
    if (!parsed) return JournalCorrupt{std::move(parsed.error().text)};
    return *parsed;
}

std::string journal_text(const Journal& journal) {
    nlohmann::ordered_json doc;
    doc["iconsHidden"] = journal.icons_hidden;
    if (journal.wallpaper) {
        nlohmann::ordered_json snapshot;
        snapshot["background"] = journal.wallpaper->background;
        snapshot["monitors"] = nlohmann::ordered_json::array();
        for (const auto& m : journal.wallpaper->monitors) {
            nlohmann::ordered_json one;
            one["monitor"] = m.monitor;
            one["path"] = m.path;
            snapshot["monitors"].push_back(std::move(one));
        }
        snapshot["slideshow"] = journal.wallpaper->slideshow;
        doc["wallpaper"] = std::move(snapshot);
    } else {
        doc["wallpaper"] = nullptr;
    }
    return doc.dump(2);
}

std::expected<void, std::error_code> write_journal_file(const Journal& journal,
                                                        const std::filesystem::path& path) {
    std::error_code ec;
    if (journal.empty()) {
        std::filesystem::remove(path, ec);
        if (ec) return std::unexpected(ec);
        return {};
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    // On the disk before it takes the journal's name: a crash right after the rename must not
    // leave an empty journal that no longer says what was changed.
    if (const auto written = core::write_private_file_atomic(path, journal_text(journal));
        !written) {
        const core::CoreError& e = written.error();
        return std::unexpected(e.io ? e.io : std::make_error_code(std::errc::io_error));
    }
    return {};
}

}  // namespace zv::app
