/*
 * Reads and writes desktop settings as typed GVariant text, either through GSettings in this
 * process or through xfconf's daemon over D-Bus. Both stores turn values into text with `print`
 * and text into values with `parse`, so what `read` or `user_value` gave can be handed to `write`
 * later. The GSettings calls look up the schema and key first; the xfconf calls all go through one
 * blocking D-Bus helper whose null answer means failure. The free functions turn that text into
 * plain strings, booleans and numbers, or build it from them, and need no store.
 */
#include "platform/linux/desktop_settings.h"

#include <gio/gio.h>

namespace zv::platform::linux_os {
namespace {

// Drops one reference. unique_ptr does not run its deleter on null, so this and the deleters below
// need no check.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
// g_object_unref takes an untyped pointer, so this one deleter fits any GObject type; `open` uses
// it for GSettings.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
struct KeyUnref {
    void operator()(GSettingsSchemaKey* k) const { g_settings_schema_key_unref(k); }
};

// TRUE asks for type annotations: an unsigned five prints as "uint32 5", where a bare "5" would
// parse back as a signed int32 and no longer match the original.
std::string print(GVariant* v) {
    gchar* text = g_variant_print(v, TRUE);
    std::string out(text ? text : "");
    g_free(text);
    return out;
}

// With a null type the text decides its own type ("5" becomes an int32); with a given type, text
// that does not fit it fails. Malformed text gives null, and GLib's message is dropped.
VariantPtr parse(const GVariantType* type, const std::string& text) {
    GError* error = nullptr;
    GVariant* v = g_variant_parse(type, text.c_str(), nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!v) return nullptr;
    return VariantPtr(g_variant_ref_sink(v));
}

// ---- GSettings --------------------------------------------------------------------------------

class GSettingsStore final : public SettingsStore {
public:
    bool has(const std::string& group, const std::string& key) override {
        return static_cast<bool>(schema_key(group, key));
    }

    // An unset key gives its schema default here, indistinguishable from a value the user set;
    // `user_value` tells the two apart.
    std::optional<std::string> read(const std::string& group, const std::string& key) override {
        auto settings = open(group, key);
        if (!settings) return std::nullopt;
        VariantPtr v(g_settings_get_value(settings.get(), key.c_str()));
        if (!v) return std::nullopt;
        return print(v.get());
    }

    std::optional<UserValue> user_value(const std::string& group, const std::string& key) override {
        auto settings = open(group, key);
        if (!settings) return std::nullopt;
        GVariant* raw = g_settings_get_user_value(settings.get(), key.c_str());
        // An empty UserValue inside a filled outer optional: the key could be read and the user
        // has set nothing. Returning nullopt here would report a failed read instead.
        if (!raw) return UserValue{};
        VariantPtr v(raw);
        return UserValue(print(v.get()));
    }

    // The text is parsed as the key's own type and checked against its allowed range before
    // anything is stored. For a key with fixed choices, a quoted word outside them parses as a
    // string but fails the range check, so the old value stays.
    bool write(const std::string& group, const std::string& key,
               const std::string& value) override {
        auto k = schema_key(group, key);
        if (!k) return false;
        auto v = parse(g_settings_schema_key_get_value_type(k.get()), value);
        if (!v || !g_settings_schema_key_range_check(k.get(), v.get())) return false;
        auto settings = open(group, key);
        if (!settings) return false;
        // The result says whether the key was writable. The backend may store the value later, so
        // the sync waits for pending writes; without it a process that exits at once could lose
        // the change.
        const bool done = g_settings_set_value(settings.get(), key.c_str(), v.get());
        g_settings_sync();
        return done;
    }

    bool reset(const std::string& group, const std::string& key) override {
        auto settings = open(group, key);
        if (!settings) return false;
        // GSettings reports nothing for a reset, so the true below means that the key exists and
        // the reset was requested.
        g_settings_reset(settings.get(), key.c_str());
        g_settings_sync();
        return true;
    }

    std::optional<std::vector<std::string>> keys(const std::string& group,
                                                 const std::string& prefix) override {
        auto schema = lookup(group);
        if (!schema) return std::nullopt;
        std::vector<std::string> out;
        gchar** names = g_settings_schema_list_keys(schema.get());
        for (gchar** n = names; n && *n; ++n) {
            // An empty prefix keeps every key of the schema. The names are copied because the list
            // is freed below.
            if (std::string_view(*n).starts_with(prefix)) out.emplace_back(*n);
        }
        g_strfreev(names);
        return out;
    }

private:
    static std::unique_ptr<GSettingsSchema, SchemaUnref> lookup(const std::string& group) {
        // The default source is borrowed, so it is not released here; it is null when no compiled
        // schemas are found. TRUE in the lookup also searches the parent sources.
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        return std::unique_ptr<GSettingsSchema, SchemaUnref>(
            g_settings_schema_source_lookup(source, group.c_str(), TRUE));
    }
    // The returned key holds its own reference to the schema, so it stays valid after the local
    // `schema` is released.
    static std::unique_ptr<GSettingsSchemaKey, KeyUnref> schema_key(const std::string& group,
                                                                    const std::string& key) {
        auto schema = lookup(group);
        if (!schema || !g_settings_schema_has_key(schema.get(), key.c_str())) return nullptr;
        return std::unique_ptr<GSettingsSchemaKey, KeyUnref>(
            g_settings_schema_get_key(schema.get(), key.c_str()));
    }
    // A settings object for one call; none when the schema or key is not installed (GSettings
    // would abort on them).
    static std::unique_ptr<GSettings, ObjectUnref> open(const std::string& group,
                                                        const std::string& key) {
        auto schema = lookup(group);
        if (!schema || !g_settings_schema_has_key(schema.get(), key.c_str())) return nullptr;
        return std::unique_ptr<GSettings, ObjectUnref>(
            g_settings_new_full(schema.get(), nullptr, nullptr));
    }
};

// ---- xfconf -----------------------------------------------------------------------------------

constexpr const char* kXfconfName = "org.xfce.Xfconf";
constexpr const char* kXfconfPath = "/org/xfce/Xfconf";
// The same text as the bus name but another part of the call: the name picks the process to reach,
// the interface the set of methods on its object.
constexpr const char* kXfconfInterface = "org.xfce.Xfconf";
// A daemon that does not answer in this time is taken as gone.
constexpr int kXfconfTimeoutMs = 2000;

// Nothing is cached: each operation is at least one D-Bus round trip that blocks the calling
// thread.
class XfconfStore final : public SettingsStore {
public:
    // Takes over the caller's reference to the bus, which must not be null; the destructor gives
    // back that one reference.
    explicit XfconfStore(GDBusConnection* bus) : m_bus(bus) {}
    ~XfconfStore() override { g_object_unref(m_bus); }

    bool has(const std::string& group, const std::string& key) override {
        auto answer = call("PropertyExists", g_variant_new("(ss)", group.c_str(), key.c_str()),
                           G_VARIANT_TYPE("(b)"));
        // A daemon that cannot be reached therefore looks the same as a property that is not
        // there.
        if (!answer) return false;
        // "(b)" stores a gboolean, which is as wide as an int; a C++ bool here would be overrun.
        gboolean exists = FALSE;
        g_variant_get(answer.get(), "(b)", &exists);
        return exists;
    }

    std::optional<std::string> read(const std::string& group, const std::string& key) override {
        auto answer = call("GetProperty", g_variant_new("(ss)", group.c_str(), key.c_str()),
                           G_VARIANT_TYPE("(v)"));
        if (!answer) return std::nullopt;
        // "(v)" opens the box and hands over a new reference to its content, so the text has no
        // angle brackets: an answer of (<uint32 5>,) gives "uint32 5".
        GVariant* inner = nullptr;
        g_variant_get(answer.get(), "(v)", &inner);
        VariantPtr v(inner);
        return print(v.get());
    }

    // Existence is asked first, because a failed GetProperty alone could not tell an unset
    // property from a lost daemon. A property removed between the two calls counts as unreadable,
    // not as unset.
    std::optional<UserValue> user_value(const std::string& group, const std::string& key) override {
        auto answer = call("PropertyExists", g_variant_new("(ss)", group.c_str(), key.c_str()),
                           G_VARIANT_TYPE("(b)"));
        if (!answer) return std::nullopt;
        gboolean exists = FALSE;
        g_variant_get(answer.get(), "(b)", &exists);
        if (!exists) return UserValue{};
        auto value = read(group, key);
        if (!value) return std::nullopt;
        return UserValue(*value);
    }

    bool write(const std::string& group, const std::string& key,
               const std::string& value) override {
        // There is no schema to give a type, so the text must carry it: "5" is stored as a signed
        // integer, "uint32 5" as an unsigned one.
        auto v = parse(nullptr, value);
        if (!v) return false;
        // The method returns no value, but a successful call still yields a non-null empty tuple,
        // so a non-null answer is the success test.
        return static_cast<bool>(call(
            "SetProperty", g_variant_new("(ssv)", group.c_str(), key.c_str(), v.get()), nullptr));
    }

    // FALSE means not recursive: properties below this one in the tree keep their values.
    bool reset(const std::string& group, const std::string& key) override {
        return static_cast<bool>(call(
            "ResetProperty", g_variant_new("(ssb)", group.c_str(), key.c_str(), FALSE), nullptr));
    }

    std::optional<std::vector<std::string>> keys(const std::string& group,
                                                 const std::string& prefix) override {
        // Asks for the whole channel from its root and filters here. The prefix is compared as
        // plain text, not by path parts, so "/a/b1" also keeps "/a/b10/c".
        auto answer = call("GetAllProperties", g_variant_new("(ss)", group.c_str(), "/"),
                           G_VARIANT_TYPE("(a{sv})"));
        if (!answer) return std::nullopt;
        std::vector<std::string> out;
        GVariantIter* iter = nullptr;
        g_variant_get(answer.get(), "(a{sv})", &iter);
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        // "&s" lends the name from the answer, so it is copied before the answer goes away; "v"
        // gives a new reference on each turn, which is released inside the loop.
        while (g_variant_iter_next(iter, "{&sv}", &name, &value)) {
            if (std::string_view(name).starts_with(prefix)) out.emplace_back(name);
            g_variant_unref(value);
        }
        g_variant_iter_free(iter);
        return out;
    }

private:
    // Takes over the floating `args`, so callers do not free them. When `reply` is given, an
    // answer of another type becomes an error and null, which lets callers unpack a non-null
    // answer without checking its type.
    VariantPtr call(const char* method, GVariant* args, const GVariantType* reply) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(
            m_bus, kXfconfName, kXfconfPath, kXfconfInterface, method, args, reply,
            G_DBUS_CALL_FLAGS_NONE, kXfconfTimeoutMs, nullptr, &error);
        if (error) g_error_free(error);
        return VariantPtr(answer);
    }

    GDBusConnection* m_bus;
};

}  // namespace

std::unique_ptr<SettingsStore> make_gsettings_store() { return std::make_unique<GSettingsStore>(); }

// Reaches only the bus, not the daemon: on a desktop without xfconf this still returns a store,
// and its calls then fail one by one.
std::unique_ptr<SettingsStore> make_xfconf_store() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (!bus) return nullptr;
    return std::make_unique<XfconfStore>(bus);
}

// Parsing removes the quotes and escapes: "'zoom'" gives zoom, while "5" gives none because it is
// not a string.
std::optional<std::string> variant_string(const std::string& text) {
    auto v = parse(G_VARIANT_TYPE_STRING, text);
    if (!v) return std::nullopt;
    return std::string(g_variant_get_string(v.get(), nullptr));
}

// Accepts only GVariant's own words, so "true" gives true and "1" gives none.
std::optional<bool> variant_bool(const std::string& text) {
    auto v = parse(G_VARIANT_TYPE_BOOLEAN, text);
    if (!v) return std::nullopt;
    return g_variant_get_boolean(v.get()) != FALSE;
}

namespace {

// Opens boxes by calling itself, so 0.5 and <0.5> give the same number. Strings, booleans and
// containers give none.
std::optional<double> number_of(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        VariantPtr inner(g_variant_get_variant(v));
        return number_of(inner.get());
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v);
    // A double holds whole numbers exactly up to 2^53; larger 64-bit values are rounded to a near
    // one.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return double(g_variant_get_int64(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) return double(g_variant_get_uint64(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
    return std::nullopt;
}

}  // namespace

// "uint32 5" gives 5. A bare double such as "2.7" is refused rather than cut down to 2.
std::optional<long long> variant_integer(const std::string& text) {
    auto v = parse(nullptr, text);
    if (!v || g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
    const auto n = number_of(v.get());
    if (!n) return std::nullopt;
    return static_cast<long long>(*n);
}

// All or nothing: one element that is not a number rejects the whole array. Values are not scaled,
// so "[<0.5>, <1.0>]" gives 0.5 and 1, and "[uint16 65535, 0]" gives 65535 and 0; the caller must
// know which range it has.
std::optional<std::vector<double>> variant_numbers(const std::string& text) {
    auto v = parse(nullptr, text);
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_ARRAY)) return std::nullopt;
    std::vector<double> out;
    const gsize n = g_variant_n_children(v.get());
    for (gsize i = 0; i < n; ++i) {
        VariantPtr child(g_variant_get_child_value(v.get(), i));
        const auto number = number_of(child.get());
        if (!number) return std::nullopt;
        out.push_back(*number);
    }
    return out;
}

std::string string_variant(const std::string& value) {
    // GVariant strings are UTF-8; anything else could not be written back anyway.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return "''";
    // The check above also refuses a NUL byte inside the length, so c_str() carries the whole
    // value. A new variant is floating, and ref_sink makes it ours to release.
    VariantPtr v(g_variant_ref_sink(g_variant_new_string(value.c_str())));
    return print(v.get());
}

// The type is "av", not "ad", so each number is boxed: 0.5, 0.25, 0, 1 print as "[<0.5>, <0.25>,
// <0.0>, <1.0>]". Values are not clamped.
std::string rgba_variant(double r, double g, double b, double a) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (const double c : {r, g, b, a})
        g_variant_builder_add(&builder, "v", g_variant_new_double(c));
    VariantPtr v(g_variant_ref_sink(g_variant_builder_end(&builder)));
    return print(v.get());
}

}  // namespace zv::platform::linux_os
