// The import preview's comparison: both documents flattened section by section into dotted keys,
// and every imported value that differs from the current one shown as short texts.

#include <algorithm>

#include "zv-core/config/exchange.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A shown value is cut to this many characters, the ellipsis included.
constexpr std::size_t kMaxValueTextChars = 120;

// Joins the elements with ", ". Without by_name every element has to be a string, since get_ref
// throws on another type; the caller checks that first. With by_name, an object whose name is not
// text gives "?", so [{"name":"A"},{"name":5}] becomes "A, ?".
std::string joined(const json& array, bool by_name) {
    std::string out;
    bool first = true;
    for (const json& element : array) {
        if (!first) out += ", ";
        first = false;
        if (!by_name) {
            out += element.get_ref<const std::string&>();
            continue;
        }
        const auto name = element.find("name");
        out += name != element.end() && name->is_string() ? name->get_ref<const std::string&>()
                                                          : std::string("?");
    }
    return out;
}

}  // namespace

// Recurses through objects only, so {"image":{"maxWidth":0}} under "output" gives the one leaf
// "output.image.maxWidth". An empty object adds no leaf.
void flatten_setting_leaves(std::string_view prefix, const nlohmann::json& value,
                            std::vector<std::pair<std::string, nlohmann::json>>& out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key(prefix);
            key += '.';
            key += it.key();
            flatten_setting_leaves(key, it.value(), out);
        }
        return;
    }
    // Arrays arrive here whole: a change to one element shows up as a change of the entire list
    // under one key.
    out.emplace_back(std::string(prefix), value);
}

std::string setting_value_text(const nlohmann::json& value) {
    std::string text;
    if (value.is_null()) {
        return text;
    } else if (value.is_string()) {
        text = value.get_ref<const std::string&>();
    } else if (value.is_array() && std::all_of(value.begin(), value.end(),
                                               [](const json& e) { return e.is_string(); })) {
        // An empty array passes all_of as well and gives an empty text here, the same as null and
        // the empty string.
        text = joined(value, false);
    } else if (value.is_array() && std::all_of(value.begin(), value.end(), [](const json& e) {
                   return e.is_object() && e.contains("name");
               })) {
        text = joined(value, true);
    } else {
        // The replace handler matters: by default dump throws on ill-formed UTF-8.
        text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // 120 characters stay whole; 121 are cut to the first 119 plus the ellipsis.
    if (scalar_count(text) > kMaxValueTextChars) {
        text = std::string(scalar_prefix(text, kMaxValueTextChars - 1));
        text += "\u2026";
    }
    return text;
}

// Walks the imported leaves, so a key found only in the current settings is not reported. The
// order is that of kExchangedSections, then of the keys within each section.
std::vector<SettingChange> setting_changes(const Config& current, const Config& imported) {
    const json now = config_to_value(current);
    const json next = config_to_value(imported);
    std::vector<SettingChange> changes;
    for (const std::string_view section : kExchangedSections) {
        std::vector<std::pair<std::string, json>> before;
        std::vector<std::pair<std::string, json>> after;
        const auto a = now.find(section);
        const auto b = next.find(section);
        // A missing section flattens to a single null leaf under the section's own name, so one
        // missing on both sides compares equal.
        flatten_setting_leaves(section, a != now.end() ? *a : json(), before);
        flatten_setting_leaves(section, b != next.end() ? *b : json(), after);
        for (const auto& [key, value] : after) {
            const auto found = std::find_if(before.begin(), before.end(),
                                            [&](const auto& leaf) { return leaf.first == key; });
            const json old = found != before.end() ? found->second : json();
            // Compares the values, not their texts: two long strings that differ only past the cut
            // are still listed, with equal texts.
            if (old == value) continue;
            changes.push_back({key, setting_value_text(old), setting_value_text(value)});
        }
    }
    return changes;
}

nlohmann::ordered_json import_preview_value(const ImportResult& result,
                                            const std::vector<SettingChange>& changes) {
    ordered_json out = ordered_json::object();
    out["source"] = result.source == ImportSource::Export ? "export" : "config";
    // A default-constructed ordered_json is null, so the key is present even when the value is not
    // known.
    out["appVersion"] = result.app_version ? ordered_json(*result.app_version) : ordered_json();
    out["exportedAt"] = result.exported_at ? ordered_json(*result.exported_at) : ordered_json();
    out["sections"] = result.sections;
    ordered_json list = ordered_json::array();
    for (const SettingChange& change : changes) {
        ordered_json item = ordered_json::object();
        item["key"] = change.key;
        item["from"] = change.from;
        item["to"] = change.to;
        list.push_back(std::move(item));
    }
    out["changes"] = std::move(list);
    ordered_json notices = ordered_json::array();
    for (const ImportNotice& notice : result.notices)
        notices.push_back(import_notice_value(notice));
    out["notices"] = std::move(notices);
    return out;
}

}  // namespace zv::core
