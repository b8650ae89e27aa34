#pragma once
// Everything the engine asks of the platform, as one set of references handed out at start-up.
// Callers never ask which backend they have.

#include <memory>

#include "platform/audio.h"
#include "platform/automation.h"
#include "platform/camera.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop_look.h"
#include "platform/display.h"
#include "platform/drag_source.h"
#include "platform/event_queue.h"
#include "platform/hotkeys.h"
#include "platform/http.h"
#include "platform/input_hooks.h"
#include "platform/known_folders.h"
#include "platform/media.h"
#include "platform/processes.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/shell_ops.h"
#include "platform/surfaces.h"
#include "platform/windows.h"

namespace zv::platform {

struct Platform {
    Clock& clock;
    Display& display;
    Windows& windows;
    Hotkeys& hotkeys;
    Surfaces& surfaces;
    InputHooks& hooks;
    Clipboard& clipboard;
    Registry& registry;
    KnownFolders& folders;
    ShellOps& shell;
    Random& random;
    Automation& automation;
    Processes& processes;
    // False when no screen is there for the user to point at (a run without a display): the
    // desktop is simulated and nobody could answer a selection.
    bool has_display = true;
    // The drag machinery; null where the backend has none (drags then answer their failure).
    DragSource* drag = nullptr;
    // MP4 writing and reading, sound capture and the camera; null where the backend has none.
    Media* media = nullptr;
    Audio* audio = nullptr;
    Camera* camera = nullptr;
    // The network client every download goes through; null where the backend has none.
    std::shared_ptr<HttpClient> http;
    // What the clean desktop changes (the desktop's icon list and its wallpaper); null and empty
    // where the backend has none.
    DesktopIcons* desktop_icons = nullptr;
    WallpaperFactory wallpaper;
};

}  // namespace zv::platform
