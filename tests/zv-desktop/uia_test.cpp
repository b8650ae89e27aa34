// The element worker: which element answers a point, the time, depth and child limits on a slow
// simulated tree, failing reads, and the worker thread's protocol (only the newest request is
// answered, nothing is posted after the stop).

#include "zv-desktop/uia.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/sim/automation.h"
#include "platform/sim/clock.h"

namespace zv::desktop {
namespace {

using platform::Edges;
using platform::ElementRef;
using platform::sim::SimAutomation;
using platform::sim::SimClock;
using namespace std::chrono_literals;

// Looks up elements on two levels. The finder tests call find_element_at on a simulated tree that
// shares its clock, so the cost of simulated calls counts against the search's time limit. The
// worker tests send requests to a thread and collect the answer in two steps, a Wake event on the
// queue and then take_result(). GatedAutomation holds that thread inside a tree call, so a test
// can place a newer request or a stop in the middle of an answer without a race.
constexpr WindowId kWindow{77};

// Turns position and size into the four sides the tree stores: {90, 90, 30, 30} becomes {90, 90,
// 120, 120}.
Edges edges(Rect r) { return platform::to_edges(r); }

struct Tree {
    SimClock clock;
    // Built from the clock above and used by the root below, so the order of these members
    // matters.
    SimAutomation automation{clock};
    ElementRef root = automation.set_root(kWindow, Edges{0, 0, 1000, 1000});
    std::optional<Rect> find(Point p) { return find_element_at(automation, clock, kWindow, p); }
};

TEST(ElementFinder, TheSmallestChildUnderThePointWins) {
    struct Case {
        const char* name;
        std::vector<std::optional<Rect>> children;  // none: reading the rectangle fails
        Point at;
        std::optional<Rect> want;
    };
    // A rectangle contains its left and top edge but not its right and bottom one: a 4 px square
    // at 100 covers 100 to 103. In the row with the 3 px sides the point (101, 101) lies inside
    // both children, so their size alone rules them out.
    const Case cases[] = {
        {"the smaller of two overlapping children",
         {Rect{0, 0, 500, 500}, Rect{100, 100, 50, 50}},
         {120, 120},
         Rect{100, 100, 50, 50}},
        {"equal areas: the first in child order",
         {Rect{100, 100, 50, 40}, Rect{100, 100, 40, 50}},
         {110, 110},
         Rect{100, 100, 50, 40}},
        {"children that do not contain the point",
         {Rect{0, 0, 10, 10}, Rect{500, 500, 10, 10}},
         {200, 200},
         std::nullopt},
        {"children smaller than 4 x 4",
         {Rect{100, 100, 3, 50}, Rect{100, 100, 50, 3}},
         {101, 101},
         std::nullopt},
        {"4 x 4 is enough", {Rect{100, 100, 4, 4}}, {103, 103}, Rect{100, 100, 4, 4}},
        {"right and bottom edges are outside", {Rect{100, 100, 4, 4}}, {104, 103}, std::nullopt},
        {"an unreadable or empty rectangle is skipped",
         {std::nullopt, Rect{100, 100, 0, 50}, Rect{90, 90, 30, 30}},
         {100, 100},
         Rect{90, 90, 30, 30}},
        {"the window's own element never answers", {}, {10, 10}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        // Children are added in the order of the table, which the row with equal areas (50 x 40
        // and 40 x 50) depends on.
        for (const auto& r : c.children) {
            t.automation.add_child(t.root, r ? std::optional<Edges>(edges(*r)) : std::nullopt);
        }
        EXPECT_EQ(t.find(c.at), c.want);
    }
}

TEST(ElementFinder, DescendsToTheDeepestElementAndStopsAt40Levels) {
    Tree t;
    // A chain of 50 nested elements, each one pixel smaller on every side.
    ElementRef parent = t.root;
    // The point (500, 500) lies inside all 50 elements, so only the level limit can end the
    // descent. Level 40 starts at 40 and is 1000 - 2 * 40 = 920 wide.
    for (int depth = 1; depth <= 50; ++depth) {
        parent = t.automation.add_child(parent, Edges{depth, depth, 1000 - depth, 1000 - depth});
    }
    EXPECT_EQ(t.find({500, 500}), (Rect{40, 40, 1000 - 80, 1000 - 80})) << "level 40 is the last";
    // A shallow tree ends where its children end.
    Tree s;
    const ElementRef a = s.automation.add_child(s.root, Edges{100, 100, 400, 400});
    s.automation.add_child(a, Edges{150, 150, 200, 200});
    EXPECT_EQ(s.find({160, 160}), (Rect{150, 150, 50, 50}));
    // (300, 300) is inside the outer element but outside the inner one, which ends at 200, so the
    // answer stays with the last element that matched.
    EXPECT_EQ(s.find({300, 300}), (Rect{100, 100, 300, 300}));
}

TEST(ElementFinder, OnlyTheFirst400ChildrenAreLookedAt) {
    // Indexes count from 0, so 399 is the 400th child and the last one looked at.
    for (const auto& [index, found] : {std::pair{399, true}, std::pair{400, false}}) {
        Tree t;
        for (int i = 0; i < 1000; ++i) {
            // The other children are 1 x 1 and far from the point, so a result can only come from
            // the child under test.
            const Rect r = i == index ? Rect{500, 500, 20, 20} : Rect{i, 0, 1, 1};
            t.automation.add_child(t.root, edges(r));
        }
        EXPECT_EQ(t.find({505, 505}).has_value(), found) << "child " << index;
    }
}

TEST(ElementFinder, ASlowProgramIsGivenUpAfter400MsWithTheDeepestFound) {
    Tree t;
    ElementRef parent = t.root;
    for (int depth = 1; depth <= 20; ++depth) {
        parent = t.automation.add_child(parent, Edges{depth, depth, 1000 - depth, 1000 - depth});
    }
    // Every call that crosses into the program takes 30 ms: the window's element, then per level
    // the children and the refresh of the winner. Level k starts 30 + 60 k ms in; level 6 at
    // 390 ms is the last one begun within 400 ms.
    t.automation.set_call_cost(30ms);
    // Read after the tree is built, so the difference covers the search alone.
    const platform::Instant start = t.clock.now();
    EXPECT_EQ(t.find({500, 500}), (Rect{7, 7, 1000 - 14, 1000 - 14}));
    // The time is checked between levels, not within one. Level 6 begins at 390 ms and finishes
    // its two calls at 450 ms, which gives the element at depth 7; no further level is begun.
    EXPECT_EQ(t.clock.now() - start, 450ms);
    // One call for the window and two for each of the 7 levels make 15, and 15 x 30 ms is the 450
    // ms above. Reading the children's rectangles adds no call.
    EXPECT_EQ(t.automation.calls(), 1u + 7 * 2);
}

TEST(ElementFinder, AFailingReadEndsWithWhatWasFound) {
    {
        Tree t;
        const ElementRef a = t.automation.add_child(t.root, Edges{100, 100, 400, 400});
        t.automation.add_child(a, Edges{150, 150, 200, 200});
        // The element that could not be refreshed is still the answer, because its rectangle was
        // known before; only the way down to its child is cut off.
        t.automation.update(a, [](SimAutomation::Node& n) { n.refresh_fails = true; });
        EXPECT_EQ(t.find({160, 160}), (Rect{100, 100, 300, 300})) << "refresh failed";
    }
    {
        Tree t;
        const ElementRef a = t.automation.add_child(t.root, Edges{100, 100, 400, 400});
        t.automation.add_child(a, Edges{150, 150, 200, 200});
        t.automation.update(a, [](SimAutomation::Node& n) { n.children_fail = true; });
        EXPECT_EQ(t.find({160, 160}), (Rect{100, 100, 300, 300})) << "children failed";
    }
    {
        Tree t;
        t.automation.add_child(t.root, Edges{100, 100, 400, 400});
        // Only kWindow, 77, was given a root, so the search for 78 ends at its first call.
        EXPECT_EQ(find_element_at(t.automation, t.clock, WindowId{78}, {150, 150}), std::nullopt)
            << "a window without an element";
    }
}

// An element tree whose first call waits until the test opens the gate, so the test can act
// while the worker is in the middle of an answer.
class GatedAutomation final : public platform::Automation {
public:
    explicit GatedAutomation(platform::Automation& inner) : m_inner(inner) {}
    bool available() override { return m_inner.available(); }
    std::optional<ElementRef> element_for_window(WindowId w) override {
        std::unique_lock lock(m_mutex);
        // Counted before the wait and under the mutex, so once wait_entered() returns the worker
        // is at the gate and cannot pass it until open().
        ++m_entered;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
        // The mutex protects only the gate's own state and is not held during the call into the
        // tree.
        lock.unlock();
        return m_inner.element_for_window(w);
    }
    // Not gated: a search asks for the window's element first, so holding that call is enough.
    std::optional<std::vector<ElementRef>> children(ElementRef e) override {
        return m_inner.children(e);
    }
    std::optional<Edges> bounds(ElementRef e) override { return m_inner.bounds(e); }
    bool refresh(ElementRef e) override { return m_inner.refresh(e); }
    void wait_entered(int n) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_entered >= n; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        // Never set back, so later requests pass without waiting.
        m_open = true;
        m_cv.notify_all();
    }

private:
    platform::Automation& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_entered = 0;
    bool m_open = false;
};

// Each member is built from the ones above it, so their order has to stay.
struct WorkerRig {
    SimClock clock;
    SimAutomation tree{clock};
    GatedAutomation gated{tree};
    std::unique_ptr<platform::EventQueue> queue = clock.make_queue();
    const WindowId overlay{5000};
    WorkerRig() {
        // The three windows have identical trees, so only the window in an answer tells which
        // request it belongs to.
        for (std::uint64_t w = 1; w <= 3; ++w) {
            const ElementRef r = tree.set_root(WindowId{w}, Edges{0, 0, 100, 100});
            tree.add_child(r, Edges{10, 10, 50, 50});
        }
    }
};

TEST(ElementWorker, AnswersOnlyTheNewestRequest) {
    WorkerRig rig;
    auto q = start_uia_worker(rig.gated, rig.clock, *rig.queue, rig.overlay);
    request_element(*q, WindowId{1}, 20, 20);
    rig.gated.wait_entered(1);  // the worker is answering the first request
    request_element(*q, WindowId{2}, 20, 20);
    request_element(*q, WindowId{3}, 20, 20);  // replaces the second before it was taken
    rig.gated.open();
    // Two Wake events are due: the first request was already being answered and still gets its
    // own, the third gets the other. The result is read only after both, when the newer answer has
    // replaced the older.
    for (int i = 0; i < 2; ++i) {
        const auto e = rig.queue->wait(std::nullopt);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, (platform::Event{.kind = platform::EventKind::Wake,
                                       .window = rig.overlay,
                                       .code = kElementResultMessage}));
    }
    const auto answer = q->take_result();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              (ElementAnswer{ElementResultState::Found, WindowId{3}, Rect{10, 10, 40, 40}}));
    EXPECT_EQ(q->take_result(), std::nullopt) << "taken once";
    // Requests 1 and 3; the second was replaced before the worker came back for it.
    EXPECT_EQ(q->requests_taken(), 2u);
    stop_element_worker(*q);
    // Waiting for the thread's end makes the empty queue below final, since nothing can be posted
    // afterwards.
    q->wait_ended();
    EXPECT_EQ(rig.queue->poll(), std::nullopt);
}

TEST(ElementWorker, StoppingDuringAnAnswerPostsNothing) {
    WorkerRig rig;
    auto q = start_uia_worker(rig.gated, rig.clock, *rig.queue, rig.overlay);
    request_element(*q, WindowId{1}, 20, 20);
    rig.gated.wait_entered(1);
    // Has to come before the gate opens, so that the stop falls in the middle of the answer.
    stop_element_worker(*q);
    rig.gated.open();
    q->wait_ended();
    EXPECT_EQ(rig.queue->poll(), std::nullopt);
    EXPECT_EQ(q->take_result(), std::nullopt);
    // The record outlives the worker for the side that still holds it.
    EXPECT_TRUE(q->stopped());
}

TEST(ElementWorker, WithoutAnElementTreeEveryAnswerIsEmpty) {
    WorkerRig rig;
    rig.tree.set_available(false);
    // Uses the tree directly, as nothing here has to happen during an answer.
    auto q = start_uia_worker(rig.tree, rig.clock, *rig.queue, rig.overlay);
    request_element(*q, WindowId{1}, 20, 20);
    ASSERT_TRUE(rig.queue->wait(std::nullopt));
    // The request is still answered, and names its window, so the asking side is not left waiting.
    EXPECT_EQ(q->take_result(), (ElementAnswer{ElementResultState::NotFound, WindowId{1}, Rect{}}));
    stop_element_worker(*q);
    q->wait_ended();
    EXPECT_EQ(rig.tree.calls(), 0u);
}

}  // namespace
}  // namespace zv::desktop
