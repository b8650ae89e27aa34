#pragma once
// A small hierarchical key-value store standing in for the per-user settings store that other
// programs read (autostart, file associations, the edit verb). Key paths are backslash-separated
// and compared without regard to ASCII case, as are value names.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/types.h"
#include "zv-core/error.h"

namespace zv::platform {

// A value that carries no data, only its presence.
struct RegistryNone {
    bool operator==(const RegistryNone&) const = default;
};
// A text value, a 32-bit number, or a value without data.
using RegistryValue = std::variant<std::uint32_t, std::string, RegistryNone>;

// A registry value kept where the session starts programs at login instead (its autostart
// entry), and where that entry is.
struct AutostartValue {
    std::string key;
    std::string name;
    std::filesystem::path entry;
};

class Registry {
public:
    virtual ~Registry() = default;
    virtual std::optional<RegistryValue> read(std::string_view key, std::string_view name) = 0;
    // Creates the key when it is missing.
    virtual OsStatus write(std::string_view key, std::string_view name,
                           const RegistryValue& value) = 0;
    // Removing what is not there succeeds.
    virtual OsStatus remove_value(std::string_view key, std::string_view name) = 0;
    // Removes a key with its values and every key below it.
    virtual OsStatus remove_key(std::string_view key) = 0;
};

// The tree both backends keep, in memory and as JSON:
// {"keys": {"<key path>": {"<value name>": {"text": "..."}, {"number": n} or {"none": true}}}}.
class RegistryTree {
public:
    std::optional<RegistryValue> read(std::string_view key, std::string_view name) const;
    void write(std::string_view key, std::string_view name, const RegistryValue& value);
    void remove_value(std::string_view key, std::string_view name);
    void remove_key(std::string_view key);
    bool operator==(const RegistryTree&) const = default;

    nlohmann::json to_json() const;
    // Refuses a document of another shape with Config and a description.
    static core::Result<RegistryTree> from_json(const nlohmann::json& doc);

private:
    struct Value {
        std::string name;  // as first written
        RegistryValue value;
        bool operator==(const Value&) const = default;
    };
    struct Key {
        std::string path;                     // as first written
        std::map<std::string, Value> values;  // by lower-cased name
        bool operator==(const Key&) const = default;
    };
    std::map<std::string, Key> m_keys;  // by lower-cased path
};

// The tree stored in a file; a missing file is an empty tree, a damaged one a Config error.
core::Result<RegistryTree> load_registry_file(const std::filesystem::path& file);
// Writes the tree through a temporary file beside `file`, flushed, then renamed over it.
OsStatus save_registry_file(const std::filesystem::path& file, const RegistryTree& tree);

}  // namespace zv::platform
