#pragma once
// A simulated desktop for the capture windows' tests: virtual clock, desktop, clipboard and element
// tree, the capture thread's event queue, and a script of input steps run 10 ms apart on the
// virtual clock while the overlay or the countdown waits for events.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/automation.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "platform/sim/folders.h"
#include "platform/sim/random.h"
#include "platform/sim/registry.h"
#include "platform/sim/shell_ops.h"
#include "zv-core/text.h"
#include "zv-desktop/overlay.h"
#include "zv-desktop/overlay_state.h"

namespace zv::test {

using platform::Edges;
using platform::Event;
using platform::EventKind;
using platform::Instant;
using platform::WindowId;
using platform::sim::SimMonitor;
using platform::sim::SimWindowSpec;

// A letter's key, written short in the tests' key sequences.
constexpr platform::KeyCode L(char c) { return desktop::key_of_letter(c); }

inline SimMonitor sim_monitor(std::string device, Edges bounds, std::uint32_t dpi = 96,
                              bool primary = false) {
    SimMonitor m;
    m.device = std::move(device);
    m.bounds = bounds;
    m.work = Edges{bounds.left, bounds.top, bounds.right, bounds.bottom - 40};
    m.dpi = dpi;
    m.primary = primary;
    return m;
}

inline core::Image noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    core::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.data.size(); ++i) {
        img.data[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
    }
    return img;
}

// Forwards to the simulated queue and counts the element worker's answers, so a script step can
// wait for one instead of sleeping.
class SignalQueue final : public platform::EventQueue {
public:
    explicit SignalQueue(std::unique_ptr<platform::EventQueue> inner) : m_inner(std::move(inner)) {}
    // The answer is queued before it is counted: a step that waited for it and then sends input
    // finds the answer ahead of that input, as it is when the worker answers before the user acts.
    void post(Event e) override {
        const bool answer = e.kind == EventKind::Wake && e.code == desktop::kElementResultMessage;
        m_inner->post(e);
        if (answer) {
            std::lock_guard lock(m_mutex);
            ++m_answers;
            m_cv.notify_all();
        }
    }
    std::optional<Event> wait(std::optional<Instant> deadline) override {
        return m_inner->wait(deadline);
    }
    std::optional<Event> poll() override { return m_inner->poll(); }
    std::size_t remove_if(const std::function<bool(const Event&)>& pred) override {
        return m_inner->remove_if(pred);
    }
    // Blocks until the worker has posted `n` answers in all.
    void wait_answers(std::uint64_t n) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_answers >= n; });
    }
    std::uint64_t answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    // Everything left in the queue, taken out.
    std::vector<Event> drain() {
        std::vector<Event> out;
        while (auto e = m_inner->poll()) out.push_back(*e);
        return out;
    }

private:
    std::unique_ptr<platform::EventQueue> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_answers = 0;
};

inline std::unique_ptr<core::Font> block_font_source(const core::FontSpec&) {
    return core::make_block_font();
}

struct CaptureRig {
    platform::sim::SimClock clock;
    platform::sim::SimDesktop desktop;
    platform::sim::SimClipboard clipboard;
    platform::sim::SimAutomation automation{clock};
    platform::sim::SimRegistry registry;
    platform::sim::SimKnownFolders folders{std::filesystem::temp_directory_path() /
                                           "zv-capture-rig"};
    platform::sim::SimShellOps shell;
    platform::sim::SimRandom random;
    SignalQueue queue{clock.make_queue()};
    // Grabs and monitors go here when set (to inject faults around the simulated display).
    platform::Display* display_override = nullptr;
    desktop::ServiceSettings settings;
    desktop::FontSource fonts = block_font_source;
    std::vector<std::shared_ptr<desktop::ElementQuery>> workers;
    Instant script_time = clock.now();

    CaptureRig() {
        desktop.set_monitors({sim_monitor("DP-1", Edges{0, 0, 1920, 1080}, 96, true)});
        desktop.set_wallpaper(0xFF808080);
        settings.overlay.hint = "Drag to select";
        settings.overlay.detect_windows = true;
    }
    ~CaptureRig() {
        // The workers use the element tree and the queue: let them end before those go.
        for (auto& w : workers) {
            w->stop();
            w->wait_ended();
        }
    }

    desktop::OverlayEnv env() {
        return desktop::OverlayEnv{desktop,
                                   desktop,
                                   desktop,
                                   desktop,
                                   clock,
                                   clipboard,
                                   queue,
                                   [this](WindowId overlay) {
                                       auto q = desktop::start_uia_worker(automation, clock, queue,
                                                                          overlay);
                                       workers.push_back(q);
                                       return q;
                                   },
                                   fonts};
    }

    platform::Platform platform() {
        platform::Display& display = display_override ? *display_override : desktop;
        return platform::Platform{clock,   display,    desktop,  desktop, desktop,
                                  desktop, clipboard,  registry, folders, shell,
                                  random,  automation, desktop};
    }

    desktop::OverlayResult run_overlay(core::CaptureModeValue mode = core::CaptureMode::Region) {
        return desktop::run_overlay(env(), mode, clock.now(), settings,
                                    desktop::list_monitors(desktop), desktop.virtual_screen());
    }

    // Adds a step 10 ms after the previous one.
    void step(std::function<void()> action,
              std::chrono::milliseconds gap = std::chrono::milliseconds(10)) {
        script_time = std::max(script_time, clock.now()) + gap;
        clock.at(script_time, std::move(action));
    }
    void move(core::Point p) {
        step([this, p] { desktop.move_pointer(p); });
    }
    void down(platform::MouseButton b = platform::MouseButton::Left) {
        step([this, b] { desktop.button_down(b); });
    }
    void up(platform::MouseButton b = platform::MouseButton::Left) {
        step([this, b] { desktop.button_up(b); });
    }
    void click(core::Point p) {
        move(p);
        down();
        up();
    }
    void drag(core::Point from, core::Point to) {
        move(from);
        down();
        move(core::Point{(from.x + to.x) / 2, (from.y + to.y) / 2});
        move(to);
        up();
    }
    void key(platform::KeyCode k) {
        step([this, k] { desktop.tap(k); });
    }
    void combo(std::uint32_t mods, platform::KeyCode k) {
        step([this, mods, k] { desktop.press_combo(mods, k); });
    }
    void wheel(std::int32_t delta) {
        step([this, delta] { desktop.wheel(delta); });
    }
    // Waits until the element worker has answered `n` requests in all.
    void await_answers(std::uint64_t n) {
        step([this, n] { queue.wait_answers(n); });
    }

    // The composed screen of a rectangle as a grab sees it.
    core::Image composite(core::Rect r) { return desktop.screen(r, false); }
};

}  // namespace zv::test
