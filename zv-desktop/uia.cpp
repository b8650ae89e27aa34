/*
 * Passes element lookups from the overlay to a background thread through a one-slot mailbox: one
 * pending request, one pending answer. A request goes from `request` through `next_request` to
 * `find_element_at`, and the answer returns through `store_result`, a posted event and
 * `take_result`. One mutex guards the record, and a separate atomic counter lets the worker sleep
 * without holding it. The stop flag is never cleared, so a record serves a single worker run.
 */
#include "zv-desktop/uia.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::desktop {

void ElementQuery::request(WindowId window, Point point) {
    {
        std::lock_guard lock(m_lock);
        m_request_present = true;
        m_request = ElementRequest{window, point};
    }
    // The counter moves only after the request is stored, so a worker that read the old value
    // under the lock cannot sleep through it: had it seen 7, the 8 set here ends its wait.
    m_wake.fetch_add(1);
    m_wake.notify_one();
}

void ElementQuery::stop() {
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.fetch_add(1);
    m_wake.notify_one();
}

// Taking resets the state to None. If two answers were stored before the first call, that call
// returns the newer one and the next returns nothing.
std::optional<ElementAnswer> ElementQuery::take_result() {
    std::lock_guard lock(m_lock);
    if (m_result.state == ElementResultState::None) return std::nullopt;
    ElementAnswer out = m_result;
    m_result = ElementAnswer{};
    return out;
}

std::optional<ElementRequest> ElementQuery::next_request() {
    std::unique_lock lock(m_lock);
    for (;;) {
        // Tested before the request, so a stop also drops a request still waiting.
        if (m_stop) return std::nullopt;
        if (m_request_present) {
            m_request_present = false;
            // Counts requests taken, not made: two requests left before the worker looks count
            // once.
            ++m_taken;
            return m_request;
        }
        // Read the counter under the lock and sleep only while it still holds that value, so a
        // wake-up given between this check and the sleep is not lost.
        const std::uint32_t seen = m_wake.load();
        lock.unlock();
        m_wake.wait(seen);
        lock.lock();
    }
}

bool ElementQuery::store_result(const ElementAnswer& answer) {
    std::lock_guard lock(m_lock);
    // An answer finished after the stop is dropped, and the false return makes the worker leave
    // without posting an event.
    if (m_stop) return false;
    m_result = answer;
    return true;
}

void ElementQuery::mark_ended() {
    std::lock_guard lock(m_lock);
    m_ended = true;
    m_ended_cv.notify_all();
}

void ElementQuery::wait_ended() {
    std::unique_lock lock(m_lock);
    m_ended_cv.wait(lock, [&] { return m_ended; });
}

bool ElementQuery::stopped() {
    std::lock_guard lock(m_lock);
    return m_stop;
}

std::uint64_t ElementQuery::requests_taken() {
    std::lock_guard lock(m_lock);
    return m_taken;
}

void request_element(ElementQuery& query, WindowId window, std::int32_t x, std::int32_t y) {
    query.request(window, Point{x, y});
}

void stop_element_worker(ElementQuery& query) { query.stop(); }

std::optional<Rect> find_element_at(platform::Automation& automation, platform::Clock& clock,
                                    WindowId window, Point point) {
    const platform::Instant start = clock.now();
    std::optional<Rect> found;
    std::optional<platform::ElementRef> current = automation.element_for_window(window);
    if (!current) return found;
    for (int level = 0; level < kElementMaxDepth; ++level) {
        // Tested only between levels, so a slow level can run past the limit.
        if (clock.now() - start > kElementTimeLimit) break;
        const auto children = automation.children(*current);
        if (!children) break;
        const std::size_t considered = std::min(children->size(), kElementMaxChildren);
        bool kept_any = false;
        std::optional<platform::ElementRef> winner;
        Rect winner_rect;
        std::int64_t winner_area = 0;
        for (std::size_t i = 0; i < considered; ++i) {
            const auto edges = automation.bounds((*children)[i]);
            if (!edges || !(edges->left < edges->right && edges->top < edges->bottom)) continue;
            kept_any = true;
            // Edges far apart give a width beyond 32 bits; it is held at the largest value.
            const Rect r = platform::to_rect(*edges);
            if (r.w < kElementMinSide || r.h < kElementMinSide || !r.contains(point)) continue;
            const std::int64_t area = r.area();
            // On equal areas the earlier child stays: with 5000, 1200 and 1200 the second wins.
            if (!winner || area < winner_area) {
                winner = (*children)[i];
                winner_rect = r;
                winner_area = area;
            }
        }
        if (!kept_any || !winner) break;
        // Only the winner's subtree is searched next, and a deeper match replaces this one without
        // comparing areas. Set before the refresh, so a failed refresh still leaves this element
        // as the answer.
        found = winner_rect;
        if (!automation.refresh(*winner)) break;
        current = winner;
    }
    return found;
}

void uia_worker(std::shared_ptr<ElementQuery> query, platform::Automation& automation,
                platform::Clock& clock, platform::EventQueue& overlay_queue,
                WindowId overlay_window, std::uint32_t message) {
    // Without an element tree every request is answered without an element, so the overlay
    // snaps to whole windows only.
    const bool usable = automation.available();
    while (const std::optional<ElementRequest> req = query->next_request()) {
        ElementAnswer answer{ElementResultState::NotFound, req->window, {}};
        if (usable) {
            if (const auto rect = find_element_at(automation, clock, req->window, req->point)) {
                answer.state = ElementResultState::Found;
                answer.rect = *rect;
            }
        }
        if (!query->store_result(answer)) break;
        // Posted after the answer is stored, so the overlay finds it when the event arrives.
        overlay_queue.post(platform::Event{
            .kind = platform::EventKind::Wake, .window = overlay_window, .code = message});
    }
    // Comes last because whoever waits in `wait_ended` may then destroy the automation and the
    // queue.
    query->mark_ended();
}

std::shared_ptr<ElementQuery> start_uia_worker(platform::Automation& automation,
                                               platform::Clock& clock,
                                               platform::EventQueue& overlay_queue,
                                               WindowId overlay_window) {
    auto query = std::make_shared<ElementQuery>();
    try {
        // The lambda holds its own reference to the record, which therefore outlives the caller's;
        // the other objects are captured by reference only.
        std::thread worker([query, &automation, &clock, &overlay_queue, overlay_window] {
            pthread_setname_np(pthread_self(), "zv-uia");
            // An exception leaving a thread's function would terminate the whole process.
            try {
                uia_worker(query, automation, clock, overlay_queue, overlay_window,
                           kElementResultMessage);
            } catch (...) {
                // A fault ends the worker; the overlay keeps snapping to whole windows.
                core::log_error(core::log_target::kWinService,
                                "element detection: the worker ended on an internal error");
                // The throw skipped the call at the end of `uia_worker`; without this one
                // `wait_ended` would block forever.
                query->mark_ended();
            }
        });
        worker.detach();
    } catch (const std::system_error&) {
        // Requests stay unanswered; the worker is counted as ended.
        query->mark_ended();
    }
    return query;
}

}  // namespace zv::desktop
