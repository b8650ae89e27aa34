#pragma once
// The simulated drag loop. A drag follows a script of steps timed from the loop's start and
// scheduled on the simulated clock: the user moves the mouse, presses Escape or releases the
// button, and the drop target under the cursor asks the data object for formats. Every round of
// the loop (a scripted step or a wake-up posted by the engine) asks the drop source whether to go
// on; on a drop the target reads the formats it wants and takes its effect. Everything the loop
// and the target did is recorded per drag.
//
// Steps and wake-ups are delivered in lockstep: the thread that posts one (the engine's watchdog,
// or whoever advanced the clock past a step) returns once the loop has handled it, so simulated
// time cannot run ahead of the loop. A wake-up posted after `enter` but before the loop starts
// waits for the loop, as a message posted to the drag thread waits in its queue; one posted when
// no drag is coming is dropped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/drag_source.h"
#include "platform/sim/clock.h"

namespace zv::platform::sim {

class SimDragSource final : public DragSource {
public:
    struct Step {
        enum class Kind : std::uint8_t {
            Move,       // the cursor moves to `pos` (a round)
            Escape,     // the user presses Escape (a round)
            Release,    // the mouse button goes up (a round)
            Request,    // the target under the cursor reads `format`
            Query,      // the target asks whether `format` is there
            Enumerate,  // the target lists the formats
            Store,      // the target stores `medium` under `format`
        };
        Duration at{};
        Kind kind = Kind::Move;
        Point pos;
        DragFormat format;
        DragMedium medium;
    };
    // What the target under the cursor does on a drop: reads these formats, then takes `effect`
    // (limited to the allowed effects; none for a place that accepts nothing).
    struct DropTarget {
        std::vector<DragFormat> reads;
        std::uint32_t effect = kDropEffectCopy;
    };

    struct Round {
        Duration at{};
        bool escape = false;
        std::uint32_t key_state = 0;
        DragContinue answer = DragContinue::Continue;
    };
    struct Exchange {
        Duration at{};
        Step::Kind kind = Step::Kind::Request;
        DragFormat format;
        std::uint32_t code = kDragOk;
        std::optional<DragMedium> medium;  // what a read answered
        std::vector<DragFormat> formats;   // what a listing answered
    };
    struct Session {
        std::uint32_t allowed = 0;
        std::optional<DragImage> image;
        std::vector<Round> rounds;
        std::vector<Exchange> exchanges;
        std::expected<DragResult, std::uint32_t> result = std::unexpected(kDragUnexpected);
        Instant started{};    // when the loop started
        Duration ended_at{};  // when the loop ended, from its start
        std::uint64_t wakes = 0;
    };

    explicit SimDragSource(SimClock& clock);
    ~SimDragSource() override;

    bool buttons_swapped() override;
    bool button_down(MouseButton button) override;
    bool enter() override;
    void leave() override;
    bool set_drag_image(DragData& data, const DragImage& image) override;
    std::expected<DragResult, std::uint32_t> do_drag(DragData& data, DropSource& source,
                                                     std::uint32_t allowed_effects) override;
    Point cursor() override;
    void wake(Point cursor) override;

    // Scripting, for the next drag.
    void script(std::vector<Step> steps, DropTarget target);
    void script(std::vector<Step> steps) { script(std::move(steps), DropTarget()); }
    void set_buttons(bool swapped, bool left_down, bool right_down);
    void set_cursor(Point p);
    void set_enter_result(bool ok);
    void set_image_result(bool ok);
    // The next drag's loop fails at once with this code.
    void fail_next_drag(std::uint32_t code);

    // Inspection.
    std::vector<Session> sessions();
    int enters();
    int leaves();

    struct State;

private:
    SimClock& m_clock;
    std::shared_ptr<State> m_state;
};

}  // namespace zv::platform::sim
