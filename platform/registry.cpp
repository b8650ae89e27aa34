/*
 * Keeps a tree of keys and values in memory and carries it to and from a JSON file. Lookups and
 * changes go through key_id and lower-cased names, while the first written spelling is stored
 * beside them for output. Loading checks the text, parses it and lets from_json rebuild the tree;
 * saving dumps to_json and replaces the file. Changing a tree does not save it: that is a separate
 * call.
 */
#include "platform/registry.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "zv-core/ascii.h"
#include "zv-core/atomic_file.h"
#include "zv-core/json_depth.h"

namespace zv::platform {
namespace {

// Key paths compare without regard to ASCII case and to doubled or outer separators.
std::string key_id(std::string_view path) {
    std::string out;
    for (char c : core::ascii_lowercase(path)) {
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// Both arguments must come from key_id. The separator test keeps siblings apart: software\app\x is
// below software\app, but software\apple is not.
bool below(const std::string& id, const std::string& parent) {
    return id == parent || (id.size() > parent.size() &&
                            id.compare(0, parent.size(), parent) == 0 && id[parent.size()] == '\\');
}

}  // namespace

std::optional<RegistryValue> RegistryTree::read(std::string_view key, std::string_view name) const {
    const auto k = m_keys.find(key_id(key));
    if (k == m_keys.end()) return std::nullopt;
    const auto v = k->second.values.find(core::ascii_lowercase(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.value;
}

void RegistryTree::write(std::string_view key, std::string_view name, const RegistryValue& value) {
    auto [k, fresh] = m_keys.try_emplace(key_id(key));
    // The spelling is set only for a new key, so later writes in another case change the value but
    // not the path shown in the file.
    if (fresh) k->second.path = std::string(key);
    auto [v, new_value] = k->second.values.try_emplace(core::ascii_lowercase(name));
    if (new_value) v->second.name = std::string(name);
    v->second.value = value;
}

void RegistryTree::remove_value(std::string_view key, std::string_view name) {
    const auto k = m_keys.find(key_id(key));
    if (k != m_keys.end()) k->second.values.erase(core::ascii_lowercase(name));
}

void RegistryTree::remove_key(std::string_view key) {
    const std::string id = key_id(key);
    // The whole map is scanned because a key's descendants need not follow it directly:
    // "software\app 2" sorts between software\app and software\app\x.
    std::erase_if(m_keys, [&](const auto& entry) { return below(entry.first, id); });
}

nlohmann::json RegistryTree::to_json() const {
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& [id, k] : m_keys) {
        nlohmann::json values = nlohmann::json::object();
        for (const auto& [vid, v] : k.values) {
            if (const auto* n = std::get_if<std::uint32_t>(&v.value)) {
                values[v.name] = {{"number", *n}};
            } else if (std::holds_alternative<RegistryNone>(v.value)) {
                values[v.name] = {{"none", true}};
            } else {
                values[v.name] = {{"text", std::get<std::string>(v.value)}};
            }
        }
        // A key whose values were all removed is still written, as an empty object.
        keys[k.path] = std::move(values);
    }
    return nlohmann::json{{"keys", std::move(keys)}};
}

core::Result<RegistryTree> RegistryTree::from_json(const nlohmann::json& doc) {
    const auto bad = [](const std::string& what) {
        return core::fail(core::CoreError::config("registry store: " + what));
    };
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object()) {
        return bad("no \"keys\" object");
    }
    RegistryTree tree;
    for (const auto& [path, values] : doc["keys"].items()) {
        if (!values.is_object()) return bad("key " + path + " is not an object");
        // Without values there is no write to create the key, so it is made here and survives a
        // save and load.
        if (values.empty()) {
            auto [k, fresh] = tree.m_keys.try_emplace(key_id(path));
            if (fresh) k->second.path = path;
        }
        for (const auto& [name, v] : values.items()) {
            // Exactly one member is allowed, so a value with both text and number is refused. The
            // first malformed entry fails the whole document.
            if (v.is_object() && v.size() == 1 && v.contains("text") && v["text"].is_string()) {
                tree.write(path, name, v["text"].get<std::string>());
            } else if (v.is_object() && v.size() == 1 && v.contains("number") &&
                       v["number"].is_number_unsigned() &&
                       v["number"].get<std::uint64_t>() <= UINT32_MAX) {
                tree.write(path, name,
                           static_cast<std::uint32_t>(v["number"].get<std::uint64_t>()));
            } else if (v.is_object() && v.size() == 1 && v.contains("none") && v["none"] == true) {
                tree.write(path, name, RegistryNone{});
            } else {
                return bad("value " + name + " of " + path + " is malformed");
            }
        }
    }
    return tree;
}

core::Result<RegistryTree> load_registry_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Only a file known to be absent counts as empty. If the existence check itself fails, the
        // load fails too, so an unreadable store is not taken for an empty one.
        if (!std::filesystem::exists(file, ec) && !ec) return RegistryTree{};
        return core::fail(core::CoreError::from_errno(errno != 0 ? errno : EIO));
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    if (!core::json_depth_within(body)) {
        return core::fail(core::CoreError::config("registry store: nested too deeply"));
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        return core::fail(core::CoreError::config("registry store: not JSON"));
    }
    return RegistryTree::from_json(doc);
}

OsStatus save_registry_file(const std::filesystem::path& file, const RegistryTree& tree) {
    const std::string text = tree.to_json().dump(2) + "\n";
    if (const auto written = core::write_private_file_atomic(file, text); !written) {
        const auto& io = written.error().io;
        // A failure that carries no system code is reported as EIO.
        return os_fail(static_cast<std::uint32_t>(io ? io.value() : EIO));
    }
    return {};
}

}  // namespace zv::platform
