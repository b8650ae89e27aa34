#include "zv-desktop/inputviz.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/event_queue.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-desktop/hotkey.h"
#include "zv-media/channel.h"

namespace zv::desktop {

using platform::Event;
using platform::EventKind;
using platform::Instant;
using platform::KeyCode;

namespace {

constexpr std::uint32_t kStarting = 0xFFFFFFFF;

struct LabelRow {
    std::string_view name;
    std::string_view label;
};
// clang-format off
constexpr LabelRow kLabels[] = {
    {"Up", "\xE2\x86\x91"},        {"Down", "\xE2\x86\x93"},      {"Left", "\xE2\x86\x90"},
    {"Right", "\xE2\x86\x92"},     {"PageUp", "PgUp"},            {"PageDown", "PgDn"},
    {"PrintScreen", "Print"},      {"Insert", "Ins"},             {"Delete", "Del"},
    {"Escape", "Esc"},             {"Backspace", "\xE2\x8C\xAB"}, {"Minus", "-"},
    {"Equal", "="},                {"Quote", "'"},                {"Comma", ","},
    {"Slash", "/"},                {"Period", "."},               {"Semicolon", ";"},
    {"BracketLeft", "["},          {"BracketRight", "]"},         {"Backquote", "`"},
    {"Backslash", "\\"},           {"NumpadAdd", "Num +"},        {"NumpadSubtract", "Num -"},
    {"NumpadMultiply", "Num *"},   {"NumpadDivide", "Num /"},     {"NumpadDecimal", "Num ."},
    {"Win", "Super"},
};
// clang-format on

// Keys that never show: none, Shift, Ctrl, Alt, Pause, Caps Lock, the Win keys, Num Lock,
// Scroll Lock, the left and right modifiers and 0xFF.
bool ignored_key(KeyCode k) {
    return k == 0 || (k >= 0x10 && k <= 0x14) || k == 0x5B || k == 0x5C || k == 0x90 || k == 0x91 ||
           (k >= 0xA0 && k <= 0xA5) || k >= 0xFF;
}

// Keys that type a character: labelled without the modifiers held.
bool character_key(KeyCode k) {
    return k == 0x20 || (k >= 0x30 && k <= 0x39) || (k >= 0x41 && k <= 0x5A) ||
           (k >= 0x60 && k <= 0x6F) || (k >= 0xBA && k <= 0xC0) || (k >= 0xDB && k <= 0xDF) ||
           k == 0xE2;
}

std::uint64_t ms_since(Instant start, Instant t) {
    if (t <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

std::uint32_t own_thread_number() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// The hook thread's queue. It runs in real time and never moves a simulated clock, since the
// hook thread only ever waits for input without a deadline.
class HookQueue final : public platform::EventQueue, private platform::EventStore {
public:
    void post(Event e) override {
        {
            std::lock_guard lock(m_wait);
            push(e);
        }
        m_ready.notify_one();
    }
    // Without a deadline, blocks until an event comes; with one, only looks.
    std::optional<Event> wait(std::optional<Instant> deadline) override {
        if (deadline) return pop();
        std::unique_lock lock(m_wait);
        m_ready.wait(lock, [&] { return !EventStore::empty(); });
        return pop();
    }
    std::optional<Event> poll() override { return pop(); }
    std::size_t remove_if(const std::function<bool(const Event&)>& pred) override {
        return EventStore::remove_if(pred);
    }

private:
    std::mutex m_wait;
    std::condition_variable m_ready;
};

}  // namespace

std::string key_label(std::string_view name) {
    for (const LabelRow& row : kLabels) {
        if (row.name == name) return std::string(row.label);
    }
    if (name.starts_with("Numpad")) return "Num " + std::string(name.substr(6));
    return std::string(name);
}

std::string key_combo_label(std::uint32_t modifiers, KeyCode key) {
    const std::string combo = format_key_combo(modifiers, key);
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t plus = combo.find('+', from);
        if (!out.empty()) out += " + ";
        out += key_label(std::string_view(combo).substr(
            from, plus == std::string::npos ? std::string::npos : plus - from));
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    return out;
}

std::vector<std::pair<std::uint32_t, KeyCode>> hotkey_pairs(std::span<const std::string> texts) {
    std::vector<std::pair<std::uint32_t, KeyCode>> out;
    for (const std::string& t : texts) {
        if (auto combo = parse_hotkey(t)) out.emplace_back(combo->modifiers, combo->key);
    }
    return out;
}

void apply_input_event(InputVizState& state, const InputEvent& e, Instant start,
                       std::span<const std::pair<std::uint32_t, KeyCode>> hotkeys, Instant now) {
    const std::uint64_t t = ms_since(start, e.time);
    if (e.kind == InputEvent::Kind::Click) {
        std::lock_guard lock(state.lock);
        if (!state.options.clicks) return;
        state.clicks.push_back(ClickMark{t, e.x, e.y, e.button});
        while (state.clicks.size() > kMaxClickMarks) state.clicks.pop_front();
        return;
    }
    bool keys = false;
    core::KeysMode mode = core::KeysMode::All;
    {
        std::lock_guard lock(state.lock);
        keys = state.options.keys;
        mode = state.options.keys_mode;
    }
    if (!keys) return;
    const std::uint32_t mods = e.modifiers & platform::kModMask;
    for (const auto& [hm, hk] : hotkeys) {
        if (hm == mods && hk == e.key) return;
    }
    if (ignored_key(e.key)) return;
    const bool win = mods & platform::kModWin;
    bool typed = false;
    if (e.altgr && !win) {
        typed = true;
    } else if (e.key == 0x0D || e.key == 0x1B || e.key == 0x2C || e.key == 0x2E) {
        typed = false;
    } else if (e.key >= 0x70 && e.key <= 0x87) {
        typed = false;
    } else if (mods & (platform::kModAlt | platform::kModCtrl | platform::kModWin)) {
        typed = false;
    } else {
        typed = true;
    }
    if (typed && mode == core::KeysMode::Shortcuts) return;
    const std::string label = key_combo_label(typed && character_key(e.key) ? 0 : mods, e.key);
    if (now - e.time > kKeyMaxAge) return;
    const bool show =
        e.focus == FocusCheck::NotPassword || (e.focus == FocusCheck::Undetermined && !typed);
    if (!show) return;

    std::lock_guard lock(state.lock);
    if (!state.options.keys) return;
    KeyBubble* newest = state.bubbles.empty() ? nullptr : &state.bubbles.back();
    const bool recent = newest && (t <= newest->time || t - newest->time <= kBubbleJoinMs);
    if (typed && recent && newest->typed) {
        newest->labels.push_back(label);
        while (newest->labels.size() > kMaxTypedLabels)
            newest->labels.erase(newest->labels.begin());
        newest->time = t;
        return;
    }
    if (!typed && recent && !newest->typed && !newest->labels.empty() &&
        newest->labels.front() == label) {
        ++newest->count;
        newest->time = t;
        return;
    }
    state.bubbles.push_back(KeyBubble{{label}, t, 1, typed});
    while (state.bubbles.size() > kMaxKeyBubbles) state.bubbles.pop_front();
}

std::atomic<std::uint32_t>& input_hook_thread_id() {
    static std::atomic<std::uint32_t> id{0};
    return id;
}

// What the overlay's handle and its two threads share.
struct InputOverlayShared {
    explicit InputOverlayShared(const InputOverlayEnv& env)
        : hooks(env.hooks),
          clock(env.clock),
          focus(env.focus),
          accept_injected(env.accept_injected) {}

    platform::InputHooks& hooks;
    platform::Clock& clock;
    FocusProbe focus;
    bool accept_injected = false;
    std::shared_ptr<InputVizState> state = std::make_shared<InputVizState>();
    Instant start{};
    std::vector<std::pair<std::uint32_t, KeyCode>> hotkeys;

    std::mutex queue_lock;
    std::unique_ptr<platform::EventQueue> queue = std::make_unique<HookQueue>();

    void post(Event e) {
        std::lock_guard lock(queue_lock);
        if (queue) queue->post(e);
    }
};

namespace {

using EventChannel = media::Channel<InputEvent>;

void input_hook_thread(std::shared_ptr<InputOverlayShared> shared,
                       std::shared_ptr<EventChannel::Sender> events,
                       std::shared_ptr<media::Reply<bool>::Sender> ready) {
    platform::EventQueue& queue = *shared->queue;
    input_hook_thread_id().store(own_thread_number());
    const auto mouse = shared->hooks.install(platform::HookKind::Mouse, queue);
    const auto keyboard =
        mouse ? shared->hooks.install(platform::HookKind::Keyboard, queue) : decltype(mouse){};
    if (!mouse || !keyboard) {
        core::log_warn(core::log_target::kWinInputviz, "{}", kInputHooksFailed);
        if (mouse) shared->hooks.remove(*mouse);
        input_hook_thread_id().store(0);
        ready->send(false);
        return;
    }
    ready->send(true);
    ready.reset();

    // The keys held as this queue saw them go down and up: AltGr is the right Alt with the left
    // Ctrl.
    std::set<KeyCode> held;
    for (;;) {
        const std::optional<Event> ev = queue.wait(std::nullopt);
        if (!ev) continue;
        if (ev->kind == EventKind::Quit) break;
        InputEvent out;
        if (ev->kind == EventKind::HookKeyUp) {
            held.erase(ev->code);
            continue;
        }
        if (ev->kind == EventKind::HookKeyDown) {
            held.insert(ev->code);
            if (ev->injected && !shared->accept_injected) continue;
            out.kind = InputEvent::Kind::Key;
            out.key = ev->code;
            out.modifiers = ev->modifiers & platform::kModMask;
            out.altgr =
                held.contains(platform::kKeyRightAlt) && held.contains(platform::kKeyLeftControl);
            out.time = shared->clock.now();
            // Keys that never show need no password check.
            if (!ignored_key(out.key) && shared->focus) out.focus = shared->focus();
        } else if (ev->kind == EventKind::HookMouseDown) {
            if (ev->injected && !shared->accept_injected) continue;
            out.kind = InputEvent::Kind::Click;
            out.button = static_cast<std::uint8_t>(ev->button);
            out.x = ev->pos.x;
            out.y = ev->pos.y;
            out.time = shared->clock.now();
        } else {
            continue;
        }
        if (!events->send(out)) break;
    }
    shared->hooks.remove(*mouse);
    shared->hooks.remove(*keyboard);
    {
        std::unique_ptr<platform::EventQueue> gone;
        std::lock_guard lock(shared->queue_lock);
        gone = std::move(shared->queue);
    }
    input_hook_thread_id().store(0);
    events.reset();
}

void input_keys_thread(std::shared_ptr<InputOverlayShared> shared,
                       std::shared_ptr<EventChannel::Receiver> events) {
    InputVizState& state = *shared->state;
    InputEvent e;
    while (events->receive(e) == media::Received::Message) {
        apply_input_event(state, e, shared->start, shared->hotkeys, shared->clock.now());
        {
            std::lock_guard lock(state.lock);
            ++state.handled;
        }
        state.handled_changed.notify_all();
    }
}

}  // namespace

std::unique_ptr<InputOverlay> start_input_overlay(const InputOverlayEnv& env,
                                                  const core::InputVizOptions& options,
                                                  std::span<const std::string> hotkeys) {
    if (!options.clicks && !options.keys) return nullptr;
    std::uint32_t idle = 0;
    if (!input_hook_thread_id().compare_exchange_strong(idle, kStarting)) return nullptr;

    auto shared = std::make_shared<InputOverlayShared>(env);
    shared->state->options = options;
    shared->start = env.clock.now();
    shared->hotkeys = hotkey_pairs(hotkeys);

    auto channel = EventChannel::make();
    auto sender = std::make_shared<EventChannel::Sender>(std::move(channel.first));
    auto receiver = std::make_shared<EventChannel::Receiver>(std::move(channel.second));
    std::optional<media::Reply<bool>::Waiter> waiter;
    std::shared_ptr<media::Reply<bool>::Sender> ready;
    {
        auto made = media::Reply<bool>::make();
        waiter.emplace(made.second);
        ready = std::make_shared<media::Reply<bool>::Sender>(made.first);
    }

    std::unique_ptr<InputOverlay> overlay(new InputOverlay());
    overlay->m_shared = shared;
    auto hook = start_named_thread(kInputHooksThreadName, [shared, sender, ready] {
        input_hook_thread(shared, sender, ready);
    });
    sender.reset();
    ready.reset();
    if (!hook) {
        input_hook_thread_id().store(0);
        return nullptr;
    }
    overlay->m_hooks = std::move(*hook);
    std::optional<bool> answer;
    media::Received why = media::Received::Timeout;
    while (!answer && why == media::Received::Timeout) {
        answer = waiter->wait(std::chrono::seconds(3600), &why);
    }
    if (!answer.value_or(false)) {
        overlay->m_hooks->join();
        overlay->m_hooks.reset();
        input_hook_thread_id().store(0);
        return nullptr;
    }
    // Without a key thread the channel has no receiver: the hook thread ends at its first
    // event and the overlay stays empty.
    if (auto keys = start_named_thread(
            kInputKeysThreadName, [shared, receiver] { input_keys_thread(shared, receiver); })) {
        overlay->m_keys = std::move(*keys);
    }
    receiver.reset();
    overlay->m_caps.emplace(env.fonts);
    core::log_info(core::log_target::kWinInputviz, "input overlay: started (clicks {}, keys {})",
                   options.clicks, options.keys);
    return overlay;
}

InputOverlay::~InputOverlay() {
    if (!m_shared) return;
    m_shared->post(Event{.kind = EventKind::Quit});
    if (m_hooks && m_hooks->joinable()) m_hooks->join();
    // The key thread only labels and files what it was sent: once the hook thread has closed
    // the channel it ends at once, so it is waited for too.
    if (m_keys && m_keys->joinable()) m_keys->join();
}

InputVizState& InputOverlay::state() { return *m_shared->state; }

void InputOverlay::wait_handled(std::uint64_t n) {
    InputVizState& st = *m_shared->state;
    std::unique_lock lock(st.lock);
    st.handled_changed.wait(lock, [&] { return st.handled >= n; });
}

void InputOverlay::draw(core::Image& frame, Rect area, std::uint32_t dpi) {
    const std::uint64_t now = ms_since(m_shared->start, m_shared->clock.now());
    const Rect rect{area.x, area.y, static_cast<std::int32_t>(frame.width),
                    static_cast<std::int32_t>(frame.height)};
    draw_input_state(*m_shared->state, *m_caps, frame.data, rect, dpi, now);
}

}  // namespace zv::desktop
