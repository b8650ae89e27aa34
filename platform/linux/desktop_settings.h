#pragma once
// The two places Linux desktops keep their look: GSettings (GNOME, Cinnamon, MATE, Budgie) and
// xfconf (XFCE). Both speak in GVariant text with its type ("'zoom'", "uint32 5", "[<0.5>]"), so
// a value read can be kept in a file and written back exactly as it was.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform::linux_os {

// A setting's own value, or none when the user never set it (its default applies; putting it
// back means resetting the setting).
using UserValue = std::optional<std::string>;

// One settings system. `group` is a GSettings schema id or an xfconf channel. Every call may
// fail (the daemon gone, a key the desktop does not have); none of them aborts.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual bool has(const std::string& group, const std::string& key) = 0;
    // The value in force: the user's own or the default. None: it cannot be read.
    virtual std::optional<std::string> read(const std::string& group, const std::string& key) = 0;
    // The user's own value (an empty UserValue when none is set); none: it cannot be read.
    virtual std::optional<UserValue> user_value(const std::string& group,
                                                const std::string& key) = 0;
    // Writes GVariant text and waits until the store has it.
    virtual bool write(const std::string& group, const std::string& key,
                       const std::string& value) = 0;
    virtual bool reset(const std::string& group, const std::string& key) = 0;
    // The keys of `group` that start with `prefix`; none when the group cannot be listed.
    virtual std::optional<std::vector<std::string>> keys(const std::string& group,
                                                         const std::string& prefix) = 0;
};

// GSettings through the process's default backend and schema source (GSETTINGS_BACKEND and
// GSETTINGS_SCHEMA_DIR name other ones). A schema or key that is not installed is not there.
std::unique_ptr<SettingsStore> make_gsettings_store();
// xfconf's daemon on the session bus; null when the session bus cannot be reached.
std::unique_ptr<SettingsStore> make_xfconf_store();

// Small readers and writers of GVariant text.
std::optional<std::string> variant_string(const std::string& text);
std::optional<bool> variant_bool(const std::string& text);
std::optional<long long> variant_integer(const std::string& text);
// An array of numbers (xfconf's colours are arrays of boxed doubles or of 16-bit numbers).
std::optional<std::vector<double>> variant_numbers(const std::string& text);
std::string string_variant(const std::string& value);
// xfconf's colour: four boxed doubles.
std::string rgba_variant(double r, double g, double b, double a);

}  // namespace zv::platform::linux_os
