/*
 * Plays a scripted drag: do_drag() runs a message loop on the caller's thread, asks the drop
 * source how to go on, exchanges data with the data object and records it all as a session. Clock
 * callbacks and wake() feed the loop through a queue and block until their item is handled, which
 * keeps simulated time in step with the loop. Script, buttons and injected failures are set before
 * do_drag(), which uses up the script. One mutex guards the shared state, and it is released while
 * the loop calls the source or the data object.
 */
#include "platform/sim/drag_source.h"

#include <chrono>
#include <utility>

namespace zv::platform::sim {

namespace {

// A loop that gets neither a step nor a wake-up for this long (real time) has lost its driver
// (no watchdog, no clock advancing); it ends with kDragUnexpected instead of hanging the caller.
constexpr auto kStarvedLoopLimit = std::chrono::seconds(60);

}  // namespace

struct SimDragSource::State {
    struct Item {
        // Compared with `done_seq` to tell the sender that its own item was handled.
        std::uint64_t seq = 0;
        bool wake = false;
        Step step;
    };

    std::mutex mutex;
    std::condition_variable cv;

    bool swapped = false;
    // Physical buttons; `swapped` decides which one is primary. The left one starts down, so a
    // drag with default settings begins with its primary button held.
    bool left_down = true;
    bool right_down = false;
    Point cursor;
    bool enter_ok = true;
    bool image_ok = true;
    // Used once: the next do_drag() returns this code and clears it.
    std::optional<std::uint32_t> fail_code;
    std::vector<Step> steps;
    DropTarget target;
    std::optional<DragImage> pending_image;
    int enters = 0;
    int leaves = 0;

    bool active = false;
    // Between `enter` and the end of the next loop: wake-ups wait for the loop, as messages
    // posted to the drag thread wait in its queue until the loop takes them.
    bool awaiting_loop = false;
    std::deque<Item> queue;
    // `next_seq` is the last number given out and `done_seq` the last one handled. Both keep
    // rising across drags, so an old number cannot be mistaken for a new item.
    std::uint64_t next_seq = 0;
    std::uint64_t done_seq = 0;
    std::vector<Session> sessions;

    // Hands an item to the running loop and returns once it was handled or the loop ended.
    void deliver(bool wake, Step step) {
        std::unique_lock lock(mutex);
        // Only wake-ups wait for the loop to start; steps are scheduled once it is active. Without
        // a preceding enter() this does not block, and the next line drops the wake-up.
        if (wake) cv.wait(lock, [&] { return active || !awaiting_loop; });
        if (!active) return;
        const std::uint64_t seq = ++next_seq;
        queue.push_back(Item{seq, wake, std::move(step)});
        cv.notify_all();
        // The `!active` part frees a sender whose item was still queued when the loop ended;
        // without it that thread could wait forever.
        cv.wait(lock, [&] { return done_seq >= seq || !active; });
    }

    // The key state of a round: the left-button flag stands for the primary button.
    std::uint32_t key_state() const {
        // With swapped buttons and only the right one down, `primary` is true and the result is
        // kDragKeyLeftButton.
        const bool primary = swapped ? right_down : left_down;
        const bool secondary = swapped ? left_down : right_down;
        return (primary ? kDragKeyLeftButton : 0) | (secondary ? kDragKeyRightButton : 0);
    }
};

SimDragSource::SimDragSource(SimClock& clock)
    : m_clock(clock), m_state(std::make_shared<State>()) {}

SimDragSource::~SimDragSource() = default;

bool SimDragSource::buttons_swapped() {
    std::lock_guard lock(m_state->mutex);
    return m_state->swapped;
}

bool SimDragSource::button_down(MouseButton button) {
    std::lock_guard lock(m_state->mutex);
    switch (button) {
        case MouseButton::Left:
            return m_state->left_down;
        case MouseButton::Right:
            return m_state->right_down;
        case MouseButton::Middle:
            return false;
    }
    return false;
}

bool SimDragSource::enter() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->enters;
    // From here a wake() blocks until do_drag() starts its loop or returns an injected failure.
    m_state->awaiting_loop = true;
    return m_state->enter_ok;
}

void SimDragSource::leave() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->leaves;
}

bool SimDragSource::set_drag_image(DragData&, const DragImage& image) {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->image_ok) return false;
    // Kept for the next do_drag(), which moves it into its session; a second image set before then
    // replaces the first.
    m_state->pending_image = image;
    return true;
}

Point SimDragSource::cursor() {
    std::lock_guard lock(m_state->mutex);
    return m_state->cursor;
}

// The point is ignored. This returns only after the loop has handled the wake-up or ended, so it
// must not be called on the thread inside do_drag(), for instance from a drop source callback: the
// loop would wait for itself.
void SimDragSource::wake(Point) { m_state->deliver(true, Step{}); }

// Replaces the script as a whole. Step times count from the start of the next do_drag(), not from
// this call.
void SimDragSource::script(std::vector<Step> steps, DropTarget target) {
    std::lock_guard lock(m_state->mutex);
    m_state->steps = std::move(steps);
    m_state->target = std::move(target);
}

// A Release step leaves the primary button up, so a later drag that should start with it held
// needs this call again.
void SimDragSource::set_buttons(bool swapped, bool left_down, bool right_down) {
    std::lock_guard lock(m_state->mutex);
    m_state->swapped = swapped;
    m_state->left_down = left_down;
    m_state->right_down = right_down;
}

void SimDragSource::set_cursor(Point p) {
    std::lock_guard lock(m_state->mutex);
    m_state->cursor = p;
}

void SimDragSource::set_enter_result(bool ok) {
    std::lock_guard lock(m_state->mutex);
    m_state->enter_ok = ok;
}

void SimDragSource::set_image_result(bool ok) {
    std::lock_guard lock(m_state->mutex);
    m_state->image_ok = ok;
}

void SimDragSource::fail_next_drag(std::uint32_t code) {
    std::lock_guard lock(m_state->mutex);
    m_state->fail_code = code;
}

// A session is added when its do_drag() returns, so a running drag is not listed yet.
std::vector<SimDragSource::Session> SimDragSource::sessions() {
    std::lock_guard lock(m_state->mutex);
    return m_state->sessions;
}

int SimDragSource::enters() {
    std::lock_guard lock(m_state->mutex);
    return m_state->enters;
}

int SimDragSource::leaves() {
    std::lock_guard lock(m_state->mutex);
    return m_state->leaves;
}

// Blocks until the source cancels or drops, a failure was injected, or the loop starves. The
// outcome goes both to the caller and into the recorded session.
std::expected<DragResult, std::uint32_t> SimDragSource::do_drag(DragData& data, DropSource& source,
                                                                std::uint32_t allowed_effects) {
    State& s = *m_state;
    Session session;
    std::vector<Step> steps;
    DropTarget target;
    const Instant start = m_clock.now();
    {
        std::lock_guard lock(s.mutex);
        session.allowed = allowed_effects;
        session.started = start;
        session.image = std::exchange(s.pending_image, std::nullopt);
        // An injected failure ends the drag before the script is taken, so steps and target remain
        // for the next one. Clearing `awaiting_loop` and notifying releases a wake() that was
        // waiting for this loop.
        if (s.fail_code) {
            session.result = std::unexpected(*s.fail_code);
            s.fail_code.reset();
            s.awaiting_loop = false;
            s.cv.notify_all();
            s.sessions.push_back(session);
            return session.result;
        }
        steps = std::exchange(s.steps, {});
        target = std::exchange(s.target, {});
        // Must be set before the steps are scheduled, since deliver() drops whatever arrives while
        // no loop is active.
        s.active = true;
        s.cv.notify_all();
    }
    // Callbacks can stay on the clock after this object is destroyed; the weak pointer turns them
    // into no-ops.
    std::weak_ptr<State> weak = m_state;
    for (const auto& step : steps) {
        // In a loop started at 1000 ms, a step with an offset of 50 ms is due at 1050 ms. The
        // callback blocks the thread advancing the clock until the step is handled.
        m_clock.at(start + step.at, [weak, step] {
            if (auto state = weak.lock()) state->deliver(false, step);
        });
    }

    const auto since_start = [&] { return m_clock.now() - start; };
    // Stamps the time itself, so callers need not fill it in. `session` is local to the loop's
    // thread and needs no lock here.
    const auto record = [&](Exchange e) {
        e.at = since_start();
        session.exchanges.push_back(std::move(e));
    };
    // A refused format is recorded with its error code and does not end the drag.
    const auto read = [&](Step::Kind kind, const DragFormat& f) {
        Exchange e{{}, kind, f, kDragOk, std::nullopt, {}};
        auto got = data.get_data(f);
        if (got) {
            e.medium = std::move(*got);
        } else {
            e.code = got.error();
        }
        record(std::move(e));
    };
    // Asks the source once; nullopt means the loop goes on. On a drop the target first reads its
    // formats, then its effect is masked by the allowed ones: effect 2 with only 1 allowed gives
    // 0, yet the drag still ends as Dropped.
    const auto round = [&](bool escape) -> std::optional<std::expected<DragResult, std::uint32_t>> {
        std::uint32_t keys = 0;
        {
            // The lock covers only the key state, so the source can call cursor() or button_down()
            // from query_continue() without deadlocking.
            std::lock_guard lock(s.mutex);
            keys = s.key_state();
        }
        const DragContinue answer = source.query_continue(escape, keys);
        session.rounds.push_back(Round{since_start(), escape, keys, answer});
        if (answer == DragContinue::Cancel) return DragResult{DragEnd::Cancelled, kDropEffectNone};
        if (answer == DragContinue::Continue) return std::nullopt;
        for (const auto& f : target.reads) read(Step::Kind::Request, f);
        return DragResult{DragEnd::Dropped, target.effect & allowed_effects};
    };

    std::optional<std::expected<DragResult, std::uint32_t>> result;
    while (!result) {
        State::Item item;
        {
            std::unique_lock lock(s.mutex);
            // The limit starts afresh for each item, so a long drag is fine as long as no single
            // gap reaches it.
            if (!s.cv.wait_for(lock, kStarvedLoopLimit, [&] { return !s.queue.empty(); })) {
                result = std::unexpected(kDragUnexpected);
                break;
            }
            item = std::move(s.queue.front());
            s.queue.pop_front();
        }
        using Kind = Step::Kind;
        // A wake-up changes no input; it only makes the loop ask the source again.
        if (item.wake) {
            ++session.wakes;
            result = round(false);
        } else {
            const Step& step = item.step;
            switch (step.kind) {
                case Kind::Move: {
                    {
                        // Set before the round so that a source calling cursor() sees the new
                        // position.
                        std::lock_guard lock(s.mutex);
                        s.cursor = step.pos;
                    }
                    result = round(false);
                    break;
                }
                case Kind::Escape:
                    // Escape is only reported to the source, whose answer decides whether the drag
                    // ends.
                    result = round(true);
                    break;
                case Kind::Release: {
                    {
                        // Clears the primary button, the right one when swapped, before the round,
                        // so the source sees it released in the key flags.
                        std::lock_guard lock(s.mutex);
                        (s.swapped ? s.right_down : s.left_down) = false;
                    }
                    result = round(false);
                    break;
                }
                // This and the data steps below run no round, so the source is not asked and
                // `result` stays empty.
                case Kind::Request:
                    read(Kind::Request, step.format);
                    break;
                case Kind::Query:
                    record(Exchange{{},
                                    Kind::Query,
                                    step.format,
                                    data.query_data(step.format),
                                    std::nullopt,
                                    {}});
                    break;
                case Kind::Enumerate: {
                    Exchange e{{}, Kind::Enumerate, {}, kDragOk, std::nullopt, {}};
                    auto list = data.formats(DragDirection::Get);
                    if (list) {
                        e.formats = std::move(*list);
                    } else {
                        e.code = list.error();
                    }
                    record(std::move(e));
                    break;
                }
                case Kind::Store:
                    record(Exchange{{},
                                    Kind::Store,
                                    step.format,
                                    data.set_data(step.format, step.medium),
                                    std::nullopt,
                                    {}});
                    break;
            }
        }
        // Marked done only after handling, so the sender resumes once the step's effects are in
        // place.
        std::lock_guard lock(s.mutex);
        s.done_seq = item.seq;
        s.cv.notify_all();
    }

    session.result = *result;
    session.ended_at = since_start();
    // One locked block closes the loop: leftover items are discarded so they cannot reach the next
    // drag, and raising `done_seq` to `next_seq` counts them as handled, which lets their senders
    // return.
    std::lock_guard lock(s.mutex);
    s.active = false;
    s.awaiting_loop = false;
    s.queue.clear();
    s.done_seq = s.next_seq;
    s.cv.notify_all();
    s.sessions.push_back(std::move(session));
    return *result;
}

}  // namespace zv::platform::sim
