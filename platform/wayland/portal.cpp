#include "platform/wayland/portal.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "zv-core/png.h"

namespace zv::platform::wayland {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
// How long a request waits for the portal's answer: a desktop may show a permission question the
// first time, so the bound is generous; only a portal that never answers reaches it.
constexpr auto kResponseBound = std::chrono::minutes(2);
// The largest screenshot read back: 16384 x 16384 pixels.
constexpr std::uint64_t kMaxScreenshotPixels = std::uint64_t{16384} * 16384;

// The answer to one portal request.
struct Response {
    bool arrived = false;
    std::uint32_t code = 2;
    GVariant* results = nullptr;  // a{sv}, owned
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* r = static_cast<Response*>(data);
    if (r->arrived) return;
    r->arrived = true;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        g_variant_get(parameters, "(u@a{sv})", &r->code, &r->results);
    }
}

// The request object the portal will create for `token`: the caller's unique name without its
// colon, dots turned into underscores.
std::string request_path(GDBusConnection* bus, std::string_view token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + std::string(token);
}

std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::expected<std::unique_ptr<Portal>, std::string> Portal::connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected("no session bus: " + error_text(error));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return std::unexpected("the session bus: " + error_text(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return std::unique_ptr<Portal>(new Portal(bus));
}

Portal::~Portal() {
    if (m_bus) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

std::optional<std::uint32_t> Portal::version(std::string_view interface) {
    GError* error = nullptr;
    const std::string iface(interface);
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", iface.c_str(), "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::uint32_t> v;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) v = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return v;
}

std::expected<std::filesystem::path, std::string> Portal::screenshot_file() {
    const std::string token = "zarvelle" + std::to_string(++m_token);
    const std::string path = request_path(m_bus, token);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Response response;
    // Subscribed before the call, so an answer that comes at once is not missed. Any sender:
    // the signal carries the portal's unique name, and the path is ours alone.
    const guint subscription = g_dbus_connection_signal_subscribe(
        m_bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
    GError* error = nullptr;
    std::expected<std::filesystem::path, std::string> outcome =
        std::unexpected(std::string("the Screenshot portal did not answer"));
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
            g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
            30000, nullptr, &error);
        if (!reply) {
            outcome = std::unexpected("the Screenshot portal: " + error_text(error));
        } else {
            g_variant_unref(reply);
            const auto until = std::chrono::steady_clock::now() + kResponseBound;
            while (!response.arrived && std::chrono::steady_clock::now() < until) {
                // Woken by the signal; the bound only guards against a portal gone silent.
                GSource* tick = g_timeout_source_new(500);
                g_source_set_callback(
                    tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
                g_source_attach(tick, context);
                g_main_context_iteration(context, TRUE);
                g_source_destroy(tick);
                g_source_unref(tick);
            }
            if (response.arrived && response.code == 0 && response.results) {
                const gchar* uri = nullptr;
                if (g_variant_lookup(response.results, "uri", "&s", &uri) && uri) {
                    if (auto file = path_of_file_uri(uri)) {
                        outcome = *file;
                    } else {
                        outcome = std::unexpected(
                            fmt::format("the Screenshot portal answered an address that is not "
                                        "a local file: {}",
                                        uri));
                    }
                } else {
                    outcome =
                        std::unexpected(std::string("the Screenshot portal answered no file"));
                }
            } else if (response.arrived) {
                outcome = std::unexpected(response.code == 1
                                              ? std::string("the screenshot was cancelled")
                                              : std::string("the Screenshot portal refused"));
            }
        }
    }
    g_dbus_connection_signal_unsubscribe(m_bus, subscription);
    if (response.results) g_variant_unref(response.results);
    // Whatever the unsubscription left queued goes before the context does.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome;
}

std::expected<core::Image, std::string> Portal::screenshot() {
    auto file = screenshot_file();
    if (!file) return std::unexpected(file.error());
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::unexpected("the screenshot " + file->string() + " cannot be read");
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    auto image = core::decode_png(bytes, kMaxScreenshotPixels);
    if (!image) {
        return std::unexpected("the screenshot " + file->string() + ": " +
                               core::format_core_error(image.error()));
    }
    return std::move(*image);
}

std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (!uri.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = uri.substr(kScheme.size());
    // "file://localhost/..." names this machine too; any other host is not a local file.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return std::nullopt;
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = i + 1 < rest.size() ? hex(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        path += c;
        i += 2;
    }
    return std::filesystem::path(path);
}

}  // namespace zv::platform::wayland
