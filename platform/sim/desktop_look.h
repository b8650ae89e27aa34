#pragma once
// The simulated desktop's icon list and wallpaper. With a file the state lives there: every call
// reads it first and writes it after a change, so a process started after another one was killed
// sees what that one left. Failures and hangs can be injected.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_look.h"

namespace zv::platform::sim {

struct SimDesktopState {
    bool icon_list = true;  // the desktop has an icon list
    bool icons_visible = true;
    std::uint32_t background = 0x00000000;
    std::vector<MonitorWallpaper> monitors;
    bool slideshow = false;
    bool enabled = true;  // the images show (false: only the background colour)
    bool operator==(const SimDesktopState&) const = default;
};

class SimDesktopLook {
public:
    explicit SimDesktopLook(std::optional<std::filesystem::path> file = std::nullopt,
                            SimDesktopState initial = {});

    SimDesktopState state();
    void set_state(const SimDesktopState& state);

    DesktopIcons& icons();
    // Null objects while `set_wallpaper_available(false)`.
    WallpaperFactory wallpaper_factory();

    // Faults.
    void set_wallpaper_available(bool on);
    // A hide or show takes effect only after this many looks at the list (-1: never).
    void set_icon_delay(int polls);
    void set_fail_enable(bool fail);
    void set_fail_background(bool fail);
    // While held, every wallpaper call waits until released. `on_hold` runs on the calling thread
    // each time a call starts to wait, without the look's lock (a test moves its clock there).
    void hold_wallpaper(bool hold, std::function<void()> on_hold = {});
    // The number of wallpaper calls waiting in a hold now.
    int waiting_calls();
    // Every wallpaper call made, by name ("enable(0)", "setBackground(…)", "setWallpaper(m,p)").
    std::vector<std::string> wallpaper_calls();

    struct Shared;

private:
    std::shared_ptr<Shared> m;
    std::shared_ptr<DesktopIcons> m_icons;
};

}  // namespace zv::platform::sim
