/*
 * Gathers the start-up facts into one snapshot, writes it as JSON text by hand and answers a
 * page's command with that text parsed back into a value. Control runs from the command through
 * bootstrap_answer to build_bootstrap and then bootstrap_payload. The first half copies from the
 * shared application state and asks the system sources; the second reads nothing but the snapshot.
 * Both use the same test for which hotkey states carry a reason.
 */
#include "app/settings/bootstrap.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/capture_files.h"
#include "zv-core/config/config_form.h"
#include "zv-desktop/hotkey.h"

namespace zv::app {
namespace {

using nlohmann::json;

constexpr std::string_view kUnknownOs = "unknown";

bool carries_detail(desktop::HotkeyStatus::Kind s) {
    return s == desktop::HotkeyStatus::Kind::Invalid || s == desktop::HotkeyStatus::Kind::Failed;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
void put_string(std::string& out, std::string_view text) {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The replace handler is needed here too, because the default one throws on bytes that are not
// UTF-8. An ordered value keeps its keys in insertion order.
void put_json(std::string& out, const nlohmann::ordered_json& value) {
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The key goes in unescaped, so it must hold no quote, backslash or control character.
void put_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

}  // namespace

Bootstrap build_bootstrap(AppState& state, const BootstrapSources& sources) {
    Bootstrap b;
    b.config = config_snapshot(state);
    const std::vector<HotkeySlotStatus> statuses = hotkey_status_snapshot(state);
    for (std::size_t slot = 0; slot < core::kHotkeyActionCount; ++slot) {
        // A slot number is the action's enumeration value, so each report sits at the index of its
        // action.
        const auto action = static_cast<core::HotkeyAction>(slot);
        HotkeyReport& row = b.hotkeys[slot];
        row.action = action;
        row.binding = core::hotkey_binding(b.config.hotkeys, action);
        row.status = desktop::HotkeyStatus{};  // disabled until registration reports on the slot
        // The first entry for an action wins. A reason on a kind that does not report one is
        // dropped, so it cannot make two otherwise equal reports differ.
        for (const auto& entry : statuses) {
            if (entry.action == action) {
                row.status = entry.status;
                if (!carries_detail(row.status.kind)) row.status.reason.clear();
                break;
            }
        }
    }
    b.version = std::string(kBootstrapVersion);
    b.hotkeys_suspended = state.hotkeys_suspended.load();

    // Held until the function returns, so nothing called below may take this lock for writing on
    // the same thread. pins_lock is taken inside it; code that needs both must keep this order, or
    // two threads can block each other.
    std::shared_lock catalogue(state.catalogue_lock);
    b.lang = std::string(state.catalogue.code);
    b.monitors = sources.display.monitors();
    // Three outcomes stay distinct: no value is later written as null, 0 as false and any other
    // number as true.
    if (const auto v = sources.system.snipping_key_value()) b.snipping_key = *v != 0;
    b.autostart = sources.system.autostart();
    b.tray_host = sources.system.tray_host();
    b.window_click = sources.system.tells_windows();
    if (const auto newest = newest_capture(state)) b.last_capture = capture_info(*newest);
    b.default_save_dir = state.default_save_dir.string();
    b.save_dir = effective_save_dir(state).string();
    b.os = sources.os_version;
    if (b.os.empty()) b.os = std::string(kUnknownOs);
    {
        std::lock_guard pins(state.pins_lock);
        // The lock spans both the null test and the count, so code that holds it to change the
        // service cannot step in between. Without a service the count stays 0.
        if (state.pins) b.pins = sources.pins.open_count(*state.pins);
    }
    return b;
}

std::string bootstrap_payload(const Bootstrap& b) {
    std::string out;
    out.reserve(kBootstrapInitialBytes);
    out += '{';
    put_key(out, "version");
    put_string(out, b.version);
    out += ',';
    put_key(out, "config");
    put_json(out, core::config_to_json(b.config));
    out += ',';
    put_key(out, "lang");
    put_string(out, b.lang);
    out += ',';
    put_key(out, "monitors");
    out += '[';
    for (std::size_t i = 0; i < b.monitors.size(); ++i) {
        // The comma goes before every element but the first: no monitors give [], two give [a,b].
        if (i) out += ',';
        put_json(out, desktop::monitor_json(b.monitors[i]));
    }
    out += "],";
    put_key(out, "hotkeys");
    out += '[';
    for (std::size_t i = 0; i < b.hotkeys.size(); ++i) {
        const HotkeyReport& row = b.hotkeys[i];
        if (i) out += ',';
        out += '{';
        put_key(out, "action");
        put_string(out, core::hotkey_action_key(row.action));
        out += ',';
        put_key(out, "binding");
        if (row.binding) {
            put_string(out, *row.binding);
        } else {
            out += "null";
        }
        out += ',';
        put_key(out, "status");
        out += '{';
        put_key(out, "state");
        put_string(out, desktop::hotkey_status_state(row.status.kind));
        if (carries_detail(row.status.kind)) {
            out += ',';
            put_key(out, "detail");
            put_string(out, row.status.reason);
        }
        if (row.status.kind == desktop::HotkeyStatus::Kind::Registered &&
            !row.status.assigned.empty()) {
            out += ',';
            put_key(out, "assigned");
            put_string(out, row.status.assigned);
        }
        out += "}}";
    }
    out += "],";
    put_key(out, "snippingKey");
    out += b.snipping_key ? (*b.snipping_key ? "true" : "false") : "null";
    out += ',';
    put_key(out, "autostart");
    out += b.autostart ? "true" : "false";
    out += ',';
    put_key(out, "lastCapture");
    if (b.last_capture) {
        // This appends straight to the buffer, so it must write one complete JSON value, or the
        // parse in bootstrap_answer rejects the whole payload.
        core::serialize_capture_info(*b.last_capture, out);
    } else {
        out += "null";
    }
    out += ',';
    put_key(out, "defaultSaveDir");
    put_string(out, b.default_save_dir);
    out += ',';
    put_key(out, "saveDir");
    put_string(out, b.save_dir);
    out += ',';
    put_key(out, "os");
    put_string(out, b.os);
    out += ',';
    put_key(out, "pins");
    out += std::to_string(b.pins);
    out += ',';
    put_key(out, "platform");
    put_string(out, b.platform);
    out += ',';
    put_key(out, "hotkeysSuspended");
    out += b.hotkeys_suspended ? "true" : "false";
    out += ',';
    put_key(out, "trayHost");
    out += b.tray_host ? "true" : "false";
    out += ',';
    put_key(out, "windowClick");
    out += b.window_click ? "true" : "false";
    out += '}';
    return out;
}

CommandResult bootstrap_answer(AppState& state, const BootstrapSources& sources) {
    const std::string text = bootstrap_payload(build_bootstrap(state, sources));
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // the page gets an error key.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return fail_key("error.internal");
    return shell::Answer(std::move(value));
}

void add_bootstrap_commands(CommandTable& table, std::shared_ptr<AppState> state,
                            std::shared_ptr<const BootstrapSources> sources,
                            std::function<void()> main_page_loaded) {
    table.add("get_bootstrap",
              [state, sources, main_page_loaded](Invocation& call) -> CommandResult {
                  // The callback runs before the payload is built, so the page counts as loaded
                  // even when its answer is an error.
                  if (call.window() == "main" && main_page_loaded) main_page_loaded();
                  return bootstrap_answer(*state, *sources);
              });
}

}  // namespace zv::app
