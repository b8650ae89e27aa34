/*
 * Turns the settings into an export file and merges such a file, or a bare settings document, back
 * into a copy of the current settings. Export serialises the configuration, keeps the exchanged
 * sections and wraps them in an ordered envelope. Reading runs in a fixed order: size and depth
 * checks, a strict parse through TreeBuilder, the envelope checks, then one section after another
 * into a merged copy, with the first error ending the call. Folder, hotkey and version checks come
 * after the merge and add notices instead of failing; normalisation comes last. The caller's
 * current settings are taken as const, so a refused file changes nothing.
 */
#include "zv-core/config/exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "zv-core/civil_time.h"
#include "zv-core/config/config_form.h"
#include "zv-core/config/config_names.h"
#include "zv-core/config/config_values.h"
#include "zv-core/json_depth.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---- dates
// ----------------------------------------------------------------------------------------

// The UTC date and time of a moment; moments before 1970 count as its start.
CivilTime utc_time(std::int64_t unix_seconds) {
    // The clamp comes before the multiplication, so -5 seconds becomes 0 milliseconds and the
    // civil date is not asked for a negative moment.
    return civil_time_from_unix_ms(std::max<std::int64_t>(unix_seconds, 0) * 1000);
}

// ---- strict parsing
// --------------------------------------------------------------------------------

// Builds the tree of a settings file and keeps the raw text of the top-level "formatVersion",
// which the tree alone cannot tell apart (an integer beyond 64 bits reads as a float).
class TreeBuilder final : public nlohmann::json_sax<json> {
public:
    // Holds the finished document only when sax_parse reported success; after a failed parse it
    // may be a partial tree.
    json root;
    // Unset until a top-level "formatVersion" is met. Digits are stored as written, a string only
    // as a lone quotation mark and a container as "{", so whatever is not a plain number fails the
    // later digit test.
    std::optional<std::string> format_version_text;

    bool null() override { return put(json(nullptr), "null"); }
    bool boolean(bool v) override { return put(json(v), v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return put(json(v), fmt::format("{}", v)); }
    bool number_unsigned(number_unsigned_t v) override {
        return put(json(v), fmt::format("{}", v));
    }
    // The raw text matters for integers that overflow 64 bits: 18446744073709551616 arrives here
    // as a float, but its digits survive and still read as a very high format version. A written
    // 1.0 keeps its point and is refused.
    bool number_float(number_float_t v, const string_t& raw) override { return put(json(v), raw); }
    bool string(string_t& v) override { return put(json(std::move(v)), "\""); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        // place() uses this key as soon as the member's value starts, before a nested object can
        // overwrite it, so one string serves every depth.
        m_key = k;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    // Returning false makes sax_parse return false, so malformed text is reported by result and
    // not by an exception from here.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Stores a value where the parse currently stands and returns its address, which open() pushes
    // on the stack. The pointers stay valid because a container gains no further member while one
    // of its children is still open; only the innermost one grows.
    json* place(json value) {
        if (m_stack.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated key reaches the same slot, so the last value replaces the earlier one whole.
        // The same holds for format_version_text, which keeps tree and text in step.
        json& slot = parent[m_key];
        slot = std::move(value);
        return &slot;
    }
    bool put(json value, std::string_view raw) {
        // A stack of exactly one object means the value belongs directly to the document. A
        // "formatVersion" deeper down, for instance inside "settings", has a longer stack and is
        // ignored.
        if (m_stack.size() == 1 && m_stack.back()->is_object() && m_key == "formatVersion")
            format_version_text = std::string(raw);
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (m_stack.size() == 1 && m_stack.back()->is_object() && m_key == "formatVersion")
            format_version_text = std::string("{");
        // The text check above needs the stack as it was before this container is pushed;
        // afterwards the size would already count the container itself.
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    // The open containers from the document inwards, as pointers into root. They own nothing, and
    // end_object and end_array pop them.
    std::vector<json*> m_stack;
    std::string m_key;
};

std::unexpected<SettingsFileError> refuse(SettingsFileError::Kind kind) {
    return std::unexpected(SettingsFileError{kind});
}

std::unexpected<SettingsFileError> invalid(std::string_view section) {
    return std::unexpected(
        SettingsFileError{SettingsFileError::Kind::Invalid, 0, std::string(section)});
}

bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The format version as written: a plain non-negative integer; none for anything else.
std::optional<std::uint32_t> read_format_version(std::string_view raw, bool& refused) {
    // Two outcomes are kept apart: refused means the text is not a number at all, while a number
    // too large for 32 bits is capped at 4294967295, so the caller reports it as a newer format.
    // "-1", "1.0" and an empty text are refused; "2" gives 2.
    refused = false;
    if (!is_ascii_digits(raw)) {
        refused = true;
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (ec == std::errc::result_out_of_range || end != raw.data() + raw.size() ||
        value > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// A missing stamp or one of another type gives none and does not fail the import, since the stamps
// are only information. A string is cut to kMaxImportStampChars.
std::optional<std::string> stamp_text(const json& top, std::string_view key) {
    const auto it = top.find(key);
    if (it == top.end() || !it->is_string()) return std::nullopt;
    return std::string(scalar_prefix(it->get_ref<const std::string&>(), kMaxImportStampChars));
}

// ---- section readers
// -------------------------------------------------------------------------------

// The member of a section, when the file brings one (absent or null keeps the current section).
const json* section_value(const json& settings, std::string_view section) {
    // The result points into the parsed tree, so it is usable only while the builder that holds
    // the tree lives.
    const auto it = settings.find(section);
    if (it == settings.end() || it->is_null()) return nullptr;
    return &*it;
}

// Reads a section whole, from the file and the defaults alone, into `merged`. A section is read
// only in object form.
template <typename Member>
std::expected<void, SettingsFileError> replace_section(const json& settings,
                                                       std::string_view section, Config& merged,
                                                       Member Config::*member) {
    const json* value = section_value(settings, section);
    if (!value) return {};
    if (!value->is_object()) return invalid(section);
    // Decoding starts from a default Config, so a member the file leaves out takes its default and
    // not the current value. merged is touched only after the whole section has been read.
    Config fresh;
    if (!decode_config_section(section, *value, fresh)) return invalid(section);
    merged.*member = std::move(fresh.*member);
    return {};
}

// The workflows: each element an object; a step that cannot be read is left out, and its workflow
// is named in one stepDropped notice.
std::expected<std::vector<Workflow>, SettingsFileError> workflows_from_value(
    const json& value, std::vector<ImportNotice>& notices) {
    constexpr std::string_view kSection = "workflows";
    if (!value.is_array()) return invalid(kSection);
    std::vector<Workflow> out;
    out.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_object()) return invalid(kSection);
        // A copy is needed because the element is const and its steps are taken out. With the
        // steps gone, the rest is decoded strictly, while each step is judged alone below and a
        // bad one costs only itself.
        json rest = element;
        json steps = json::array();
        if (const auto it = rest.find("steps"); it != rest.end()) {
            if (it->is_array()) {
                steps = std::move(*it);
            } else if (!it->is_null()) {
                return invalid(kSection);
            }
            // Also removes a null "steps", which then counts as an empty list.
            rest.erase(it);
        }
        Config fresh;
        // The section decoder expects the section's own form, an array, so the workflow is wrapped
        // in an array of one. The size check guards the front() call that follows.
        if (!decode_config_section(kSection, json::array({std::move(rest)}), fresh) ||
            fresh.workflows.size() != 1)
            return invalid(kSection);
        Workflow workflow = std::move(fresh.workflows.front());
        bool dropped = false;
        for (const json& step_value : steps) {
            // A step in the array form must still start with its kind word.
            auto step = deserialize_step(step_value);
            // Readable steps keep their order from the file; with steps A, B, C and B unreadable,
            // the workflow ends up with A, C.
            if (step) {
                workflow.steps.push_back(std::move(*step));
            } else {
                dropped = true;
            }
        }
        if (dropped) {
            ImportNotice notice{ImportNotice::Kind::StepDropped};
            // The name is copied before the workflow is moved into the result. Several dropped
            // steps in one workflow still give one notice.
            notice.workflow = workflow.name;
            notices.push_back(std::move(notice));
        }
        out.push_back(std::move(workflow));
    }
    return out;
}

// Mixed pairs such as a slash followed by a backslash count too. The length test comes first
// because both characters are indexed.
bool is_network_form(std::string_view trimmed) {
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    return trimmed.size() >= 2 && slash(trimmed[0]) && slash(trimmed[1]);
}

}  // namespace

// ---- export
// ----------------------------------------------------------------------------------------

nlohmann::json config_to_value(const Config& config) {
    // Going through the written form and back gives the tree the same names and value forms as the
    // settings document itself, without a second list of fields to keep up to date.
    json tree = json::parse(serialize_config(config, ConfigLayout::Compact));
    json out = json::object();
    for (const std::string_view section : kExchangedSections) {
        const auto it = tree.find(section);
        // A section the written form lacks becomes null, which section_value treats as absent on
        // import.
        out[std::string(section)] = it != tree.end() ? std::move(*it) : json();
    }
    return out;
}

std::string export_time_text(std::int64_t unix_seconds) {
    const CivilTime t = utc_time(unix_seconds);
    // Fixed widths pad with zeros: 86399 gives "1970-01-01T23:59:59Z".
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.date.year, t.date.month,
                       t.date.day, t.hour, t.minute, t.second);
}

std::string export_file_name(std::int64_t unix_seconds) {
    const CivilTime t = utc_time(unix_seconds);
    return fmt::format("Zarvelle-settings-{:04}-{:02}-{:02}.{}", t.date.year, t.date.month,
                       t.date.day, kSettingsExportExtension);
}

std::string settings_export_text(const Config& config, std::string_view app_version,
                                 std::int64_t unix_seconds) {
    // The ordered type keeps the members in the order they are assigned here, so the envelope
    // comes before the settings; the plain json type would sort them by name.
    ordered_json doc = ordered_json::object();
    doc["format"] = kSettingsExportFormat;
    doc["formatVersion"] = kSettingsExportFormatVersion;
    doc["appVersion"] = app_version;
    doc["exportedAt"] = export_time_text(unix_seconds);
    doc["configVersion"] = 1;
    // Converting keeps the sorted order of the generic tree at every depth.
    doc["settings"] = ordered_json(config_to_value(config));
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    text += '\n';
    return text;
}

// ---- reading
// ---------------------------------------------------------------------------------------

std::string SettingsFileError::message_key() const {
    switch (kind) {
        case Kind::TooLarge:
            return "settingsBackup.error.tooLarge";
        case Kind::NotJson:
            return "settingsBackup.error.notJson";
        case Kind::NotSettings:
            return "settingsBackup.error.notSettings";
        case Kind::Newer:
            return fmt::format("settingsBackup.error.newer|{}", version);
        case Kind::Invalid:
            return fmt::format("settingsBackup.error.invalid|{}", section);
    }
    // Reached only when kind holds a value outside the enumeration, as each named kind returns
    // above.
    return "settingsBackup.error.notJson";
}

nlohmann::ordered_json import_notice_value(const ImportNotice& notice) {
    ordered_json out = ordered_json::object();
    switch (notice.kind) {
        case ImportNotice::Kind::PathMissing:
            out["kind"] = "pathMissing";
            out["key"] = notice.key;
            out["path"] = notice.path;
            break;
        case ImportNotice::Kind::HotkeyInvalid:
            out["kind"] = "hotkeyInvalid";
            out["action"] = notice.action;
            out["binding"] = notice.binding;
            break;
        case ImportNotice::Kind::StepDropped:
            out["kind"] = "stepDropped";
            out["workflow"] = notice.workflow;
            break;
        case ImportNotice::Kind::NewerApp:
            out["kind"] = "newerApp";
            out["appVersion"] = notice.app_version;
            break;
    }
    return out;
}

bool folder_exists(std::string_view folder) {
    if (!is_absolute_path(folder)) return false;
    const std::string_view trimmed = trim_unicode(folder);
    // Tested before the file system is asked, so a network location is answered without any access
    // to it.
    if (is_network_form(trimmed)) return false;
    std::error_code ec;
    // The error_code overload does not throw; a folder that cannot be examined gives false like a
    // missing one.
    return std::filesystem::is_directory(std::filesystem::path(std::string(trimmed)), ec);
}

namespace {

// Splits a version into at most three numbers: "v1.2.10-beta" gives 1, 2, 10, and "1.beta" gives
// 1, 0. Fewer pieces give a shorter list, without padding.
std::vector<std::uint64_t> version_parts(std::string_view text) {
    text = trim_unicode(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (parts.size() < 3) {
        std::size_t end = text.find_first_of(".-+", start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string_view digits = piece;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t value = 0;
        if (is_ascii_digits(digits)) {
            const auto [p, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // A number beyond 64 bits counts as 0, like a part that is not numeric.
            if (ec != std::errc() || p != digits.data() + digits.size()) value = 0;
        }
        parts.push_back(value);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

bool is_newer_app_version(std::string_view version, std::string_view running) {
    // Vectors compare element by element, as numbers: 0.4.10 is newer than 0.4.9 because 10 > 9.
    // When one list is the start of the other, the shorter is smaller, so "0.4" is not newer than
    // "0.4.9".
    return version_parts(version) > version_parts(running);
}

std::expected<ImportResult, SettingsFileError> read_settings_file(std::string_view bytes,
                                                                  const Config& current,
                                                                  const ImportChecks& checks) {
    using Kind = SettingsFileError::Kind;
    if (bytes.size() > kMaxSettingsFileBytes) return refuse(Kind::TooLarge);
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // The parser would skip a second mark of its own accord; only one is allowed.
    if (bytes.starts_with("\xEF\xBB\xBF")) return refuse(Kind::NotJson);
    // Depth is judged on the raw bytes, before any tree is built from them.
    if (!json_depth_within(bytes)) return refuse(Kind::NotJson);

    TreeBuilder builder;
    bool parsed = false;
    try {
        parsed = json::sax_parse(bytes, &builder);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) return refuse(Kind::NotJson);
    const json& top = builder.root;
    if (!top.is_object()) return refuse(Kind::NotSettings);

    ImportResult result;
    // Points into builder.root, either at the document itself or at its "settings" member, so
    // builder has to outlive all the section reads below.
    const json* settings = &top;
    result.source = ImportSource::Config;
    // The mere presence of "format" decides the kind of file. Without it the document is read as a
    // bare configuration; with it the whole envelope has to be right, and there is no falling
    // back.
    if (const auto format = top.find("format"); format != top.end()) {
        if (!format->is_string() || format->get_ref<const std::string&>() != kSettingsExportFormat)
            return refuse(Kind::NotSettings);
        if (!top.contains("formatVersion") || !builder.format_version_text)
            return refuse(Kind::NotSettings);
        bool refused = false;
        const auto version = read_format_version(*builder.format_version_text, refused);
        if (refused || !version || *version == 0) return refuse(Kind::NotSettings);
        // Decided before "settings" is looked at, so a later format with another layout is still
        // reported as newer and not as a foreign file.
        if (*version >= 2) return std::unexpected(SettingsFileError{Kind::Newer, *version});
        const auto inner = top.find("settings");
        if (inner == top.end() || !inner->is_object()) return refuse(Kind::NotSettings);
        settings = &*inner;
        result.source = ImportSource::Export;
    }

    for (const std::string_view section : kExchangedSections) {
        // A null section is not listed, which matches the merge, where null keeps the current
        // section.
        if (section_value(*settings, section)) result.sections.emplace_back(section);
    }
    if (result.sections.empty()) return refuse(Kind::NotSettings);
    if (result.source == ImportSource::Export) result.app_version = stamp_text(top, "appVersion");

    Config merged = current;
    // General, then the others in the exchanged order; the first unreadable one decides.
    ZV_TRY(replace_section(*settings, "general", merged, &Config::general));
    // These calls follow kExchangedSections by hand. A section added to that list also needs a
    // call here, or it would be listed in the result without being merged.
    ZV_TRY(replace_section(*settings, "capture", merged, &Config::capture));
    ZV_TRY(replace_section(*settings, "hotkeys", merged, &Config::hotkeys));
    ZV_TRY(replace_section(*settings, "output", merged, &Config::output));
    ZV_TRY(replace_section(*settings, "history", merged, &Config::history));
    ZV_TRY(replace_section(*settings, "privacy", merged, &Config::privacy));
    if (const json* workflows = section_value(*settings, "workflows"))
        merged.workflows = ZV_TRY(workflows_from_value(*workflows, result.notices));
    ZV_TRY(replace_section(*settings, "colors", merged, &Config::colors));
    ZV_TRY(replace_section(*settings, "pins", merged, &Config::pins));
    ZV_TRY(replace_section(*settings, "clean", merged, &Config::clean));
    ZV_TRY(replace_section(*settings, "watermark", merged, &Config::watermark));
    // Never taken from a file: the version, the state section and the phone section.
    merged.version = current.version;
    merged.state = current.state;
    merged.phone = current.phone;

    // Folders are checked only where the file names them: a folder of the current settings that
    // went missing is not the import's to report or clear.
    auto exists = [&](std::string_view folder) {
        return checks.folder_exists ? checks.folder_exists(folder) : folder_exists(folder);
    };
    // Tells sections from the file apart from those carried over from current, since merged no
    // longer shows where a value came from.
    const bool file_output = section_value(*settings, "output") != nullptr;
    const bool file_workflows = section_value(*settings, "workflows") != nullptr;
    if (file_output) {
        // A file pattern names a file, never a folder: separators from outside are dropped.
        std::erase_if(merged.output.file_pattern, [](char c) { return c == '/' || c == '\\'; });
    }
    if (file_output && merged.output.save_dir && !exists(*merged.output.save_dir)) {
        ImportNotice notice{ImportNotice::Kind::PathMissing};
        notice.key = "output.saveDir";
        notice.path = *merged.output.save_dir;
        result.notices.push_back(std::move(notice));
        // The notice copied the path first; the reset then leaves the output without a set folder.
        merged.output.save_dir.reset();
    }
    for (Workflow& workflow : merged.workflows) {
        if (!file_workflows) break;
        for (Step& step : workflow.steps) {
            // Only save steps that name a folder are checked. A missing folder is cleared, but the
            // step itself stays in its workflow.
            if (step.kind != StepKind::Save || step.folder.empty() || exists(step.folder)) continue;
            ImportNotice notice{ImportNotice::Kind::PathMissing};
            notice.key = "workflows." + workflow.name;
            notice.path = step.folder;
            result.notices.push_back(std::move(notice));
            step.folder.clear();
        }
    }
    // Bindings that do not parse are kept and reported.
    for (std::size_t slot = 0; slot < kHotkeyActionCount; ++slot) {
        // The slot number serves both as the enumeration value and as the index into kHotkeyKeys,
        // so the two orders have to agree.
        const auto action = static_cast<HotkeyAction>(slot);
        const auto binding = hotkey_binding(merged.hotkeys, action);
        if (!binding || binding->empty()) continue;
        // Without a binding_parses hook each binding passes and no hotkey notice is raised.
        if (!checks.binding_parses || checks.binding_parses(*binding)) continue;
        ImportNotice notice{ImportNotice::Kind::HotkeyInvalid};
        notice.action = std::string(config_detail::kHotkeyKeys[slot]);
        notice.binding = *binding;
        result.notices.push_back(std::move(notice));
    }
    if (result.app_version && is_newer_app_version(*result.app_version)) {
        ImportNotice notice{ImportNotice::Kind::NewerApp};
        notice.app_version = *result.app_version;
        result.notices.push_back(std::move(notice));
    }
    // Runs after the checks, so the notices quote paths and bindings as they stood before
    // normalisation.
    result.config = normalize_config(std::move(merged));
    if (result.source == ImportSource::Export) result.exported_at = stamp_text(top, "exportedAt");
    return result;
}

}  // namespace zv::core
