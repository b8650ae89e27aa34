/*
 * Simulates a desktop's icons and wallpaper over one mutex-guarded block that the controller, the
 * icon object and the wallpaper objects share. A change locks the block, loads the state from the
 * JSON file or from memory, edits that copy and stores it whole before unlocking. Wallpaper calls
 * first pass a hold gate and are then logged, while an icon change can be postponed by a number of
 * visibility reads. The factory holds only a weak reference, so it returns null once the last
 * owner of the block is gone.
 */
#include "platform/sim/desktop_look.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "zv-core/atomic_file.h"

namespace zv::platform::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The keys must match those from_json() reads; a key renamed on one side only would silently come
// back as its default.
json to_json(const SimDesktopState& s) {
    json monitors = json::array();
    for (const auto& m : s.monitors) monitors.push_back({{"monitor", m.monitor}, {"path", m.path}});
    return {{"iconList", s.icon_list},    {"iconsVisible", s.icons_visible},
            {"background", s.background}, {"monitors", monitors},
            {"slideshow", s.slideshow},   {"enabled", s.enabled}};
}

// Missing keys take the defaults, so `{}` gives visible icons, colour 0 and no monitors. Monitor
// entries that are not objects are skipped. A root that is not an object gives nullopt, which
// tells load() to use the state in memory.
std::optional<SimDesktopState> from_json(const json& j) {
    if (!j.is_object()) return std::nullopt;
    SimDesktopState s;
    s.icon_list = j.value("iconList", true);
    s.icons_visible = j.value("iconsVisible", true);
    s.background = j.value("background", std::uint32_t{0});
    s.slideshow = j.value("slideshow", false);
    s.enabled = j.value("enabled", true);
    if (j.contains("monitors") && j["monitors"].is_array())
        for (const auto& m : j["monitors"])
            if (m.is_object())
                s.monitors.push_back(
                    {m.value("monitor", std::string()), m.value("path", std::string())});
    return s;
}

}  // namespace

struct SimDesktopLook::Shared {
    std::mutex lock;
    std::condition_variable released;
    std::optional<fs::path> file;
    // store() refreshes this even when there is a file, and load() falls back to it when the file
    // cannot be opened or parsed.
    SimDesktopState state;  // the state when there is no file
    bool available = true;
    int icon_delay = 0;
    std::optional<bool> pending_icons;  // a hide (false) or show (true) not yet in effect
    // Looks still to pass before `pending_icons` applies; a negative value blocks it for good.
    int pending_polls = 0;
    bool fail_enable = false;
    bool fail_background = false;
    bool hold = false;
    std::function<void()> on_hold;
    int waiting = 0;
    std::vector<std::string> calls;

    // The caller must hold the lock.
    SimDesktopState load() {
        if (!file) return state;
        std::ifstream in(*file, std::ios::binary);
        if (!in) return state;
        // The last argument turns parse exceptions off: broken text gives a discarded value, which
        // is not an object, so from_json() rejects it.
        const json j = json::parse(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>(), nullptr, false);
        if (auto read = from_json(j)) return *read;
        return state;
    }
    // Replaces the whole state. Callers therefore load, change a field and store under one lock;
    // releasing it in between could lose another thread's change.
    void store(const SimDesktopState& s) {
        state = s;
        if (file) (void)core::write_file_atomic(*file, to_json(s).dump(2) + "\n");
    }
    // Waits out a hold; the lock is held on entry and on return.
    void gate(std::unique_lock<std::mutex>& guard) {
        // Counted before the hook runs, so waiting_calls() called from the hook already includes
        // this call.
        ++waiting;
        released.notify_all();
        // The hook is copied because hold_wallpaper() can replace it once the lock is released.
        // Running it unlocked lets it call back into the look, even to end the hold, without
        // deadlocking on the mutex.
        if (auto hook = on_hold) {
            guard.unlock();
            hook();
            guard.lock();
        }
        released.wait(guard, [this] { return !hold; });
        --waiting;
    }
};

namespace {

class SimIcons final : public DesktopIcons {
public:
    explicit SimIcons(std::shared_ptr<SimDesktopLook::Shared> s) : m(std::move(s)) {}
    std::optional<bool> visible() override {
        std::lock_guard guard(m->lock);
        auto s = m->load();
        if (!s.icon_list) return std::nullopt;
        // With a delay of 2, the first look lowers the count to 1, the second to 0, and the third
        // finds 0 and applies the change. A delay of -1 fails the `>= 0` test, so the request
        // stays pending.
        if (m->pending_icons && m->pending_polls >= 0 && m->pending_polls-- == 0) {
            s.icons_visible = *m->pending_icons;
            m->pending_icons.reset();
            m->store(s);
        }
        return s.icons_visible;
    }
    void hide() override { ask(false); }
    void show() override { ask(true); }

private:
    void ask(bool visible) {
        std::lock_guard guard(m->lock);
        auto s = m->load();
        // Without an icon list the request is dropped, not queued.
        if (!s.icon_list) return;
        if (m->icon_delay == 0) {
            s.icons_visible = visible;
            m->store(s);
            return;
        }
        // A newer request replaces the pending one and restarts the count. The stored state stays
        // as it was until visible() applies the change, so state() still reports the old
        // visibility.
        m->pending_icons = visible;
        m->pending_polls = m->icon_delay;
    }
    std::shared_ptr<SimDesktopLook::Shared> m;
};

class SimWallpaper final : public DesktopWallpaper {
public:
    explicit SimWallpaper(std::shared_ptr<SimDesktopLook::Shared> s) : m(std::move(s)) {}

    std::optional<std::uint32_t> background_color() override {
        auto guard = enter("background");
        return m->load().background;
    }
    bool set_background_color(std::uint32_t color) override {
        auto guard = enter(fmt::format("setBackground({:06X})", color));
        // The call is already logged here, so an injected failure still shows up in
        // wallpaper_calls().
        if (m->fail_background) return false;
        auto s = m->load();
        s.background = color;
        m->store(s);
        return true;
    }
    std::optional<bool> slideshow() override {
        auto guard = enter("status");
        return m->load().slideshow;
    }
    std::optional<std::vector<std::string>> monitors() override {
        auto guard = enter("monitors");
        std::vector<std::string> out;
        for (const auto& mon : m->load().monitors) out.push_back(mon.monitor);
        return out;
    }
    std::optional<std::string> wallpaper(const std::string& monitor) override {
        auto guard = enter(fmt::format("wallpaper({})", monitor));
        for (const auto& mon : m->load().monitors)
            if (mon.monitor == monitor) return mon.path;
        return std::nullopt;
    }
    bool set_wallpaper(const std::string& monitor, const std::string& path) override {
        auto guard = enter(fmt::format("setWallpaper({},{})", monitor, path));
        auto s = m->load();
        // Only the first entry with this name changes; an unknown monitor returns false and writes
        // nothing.
        for (auto& mon : s.monitors) {
            if (mon.monitor != monitor) continue;
            mon.path = path;
            m->store(s);
            return true;
        }
        return false;
    }
    bool enable(bool on) override {
        auto guard = enter(fmt::format("enable({})", on ? 1 : 0));
        if (m->fail_enable) return false;
        auto s = m->load();
        s.enabled = on;
        m->store(s);
        return true;
    }

private:
    // Logs after the hold, so a held call is missing from wallpaper_calls() until it gets through.
    // The returned guard must stay in a named variable: it keeps the lock for the rest of the
    // caller's method.
    std::unique_lock<std::mutex> enter(std::string call) {
        std::unique_lock guard(m->lock);
        if (m->hold) m->gate(guard);
        m->calls.push_back(std::move(call));
        return guard;
    }
    std::shared_ptr<SimDesktopLook::Shared> m;
};

}  // namespace

SimDesktopLook::SimDesktopLook(std::optional<fs::path> file, SimDesktopState initial)
    : m(std::make_shared<Shared>()) {
    m->file = std::move(file);
    m->state = std::move(initial);
    m_icons = std::make_shared<SimIcons>(m);
    std::lock_guard guard(m->lock);
    // With an error code exists() does not throw; if the check itself fails it returns false and
    // the initial state is written.
    std::error_code ec;
    // A state another process left is kept; otherwise the initial one is written.
    if (m->file && !fs::exists(*m->file, ec)) m->store(m->state);
}

SimDesktopState SimDesktopLook::state() {
    std::lock_guard guard(m->lock);
    return m->load();
}

// A pending hide or show survives this and can still change the icons' visibility later.
void SimDesktopLook::set_state(const SimDesktopState& state) {
    std::lock_guard guard(m->lock);
    m->store(state);
}

DesktopIcons& SimDesktopLook::icons() { return *m_icons; }

// Availability is checked only at creation: objects made earlier keep working after it is turned
// off, and they keep the shared block alive beyond this object.
WallpaperFactory SimDesktopLook::wallpaper_factory() {
    return [weak = std::weak_ptr<Shared>(m)]() -> std::unique_ptr<DesktopWallpaper> {
        auto shared = weak.lock();
        if (!shared) return nullptr;
        {
            std::lock_guard guard(shared->lock);
            if (!shared->available) return nullptr;
        }
        return std::make_unique<SimWallpaper>(std::move(shared));
    };
}

void SimDesktopLook::set_wallpaper_available(bool on) {
    std::lock_guard guard(m->lock);
    m->available = on;
}

// Read when a hide or show is requested, so a request already pending keeps its old count.
void SimDesktopLook::set_icon_delay(int polls) {
    std::lock_guard guard(m->lock);
    m->icon_delay = polls;
}

void SimDesktopLook::set_fail_enable(bool fail) {
    std::lock_guard guard(m->lock);
    m->fail_enable = fail;
}

void SimDesktopLook::set_fail_background(bool fail) {
    std::lock_guard guard(m->lock);
    m->fail_background = fail;
}

// Each call replaces the hook too, so a plain `hold_wallpaper(false)` also clears it. Waiting
// calls recheck `hold` when notified and go on waiting if it is still set.
void SimDesktopLook::hold_wallpaper(bool hold, std::function<void()> on_hold) {
    std::lock_guard guard(m->lock);
    m->hold = hold;
    m->on_hold = std::move(on_hold);
    m->released.notify_all();
}

int SimDesktopLook::waiting_calls() {
    std::lock_guard guard(m->lock);
    return m->waiting;
}

std::vector<std::string> SimDesktopLook::wallpaper_calls() {
    std::lock_guard guard(m->lock);
    return m->calls;
}

}  // namespace zv::platform::sim
