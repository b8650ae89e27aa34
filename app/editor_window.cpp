#include "app/editor_window.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/state.h"
#include "app/windows.h"

namespace zv::app {
namespace {

// The page side of this name is the bridge's CLOSE_REQUESTED.
constexpr std::string_view kCloseRequestedEvent = "window:closeRequested";

}  // namespace

void on_editor_window_event(const shell::AppHandle& app, const std::string& label,
                            shell::WindowEvent& event) {
    if (label != kEditorLabel || event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    if (auto state = app->try_state<AppState>(); state && state->quitting) return;
    // A page that is not listening (still loading, reloading or broken) cannot answer, and a
    // window nobody can close would be worse than the lost edits: it closes at once.
    if (app->event_listeners(label) == 0) return;
    if (!app->emit_to(label, kCloseRequestedEvent, nlohmann::json())) return;
    event.prevent_close = true;
}

}  // namespace zv::app
