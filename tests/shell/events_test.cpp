// Events go to the subscriptions of one label or to all, in order, as server-sent-event frames.

#include "shell/events.h"

#include <gtest/gtest.h>

namespace zv::shell {
namespace {

using std::chrono::milliseconds;

// The tests publish to an EventHub first and read the queued frames afterwards through drain. It
// asks with a zero wait, so it takes only what is already queued, and ends when next yields
// nothing or an empty frame. A subscription's first frame is the zv:ready one, there before
// anything is published.
std::vector<std::string> drain(EventSubscription& sub) {
    std::vector<std::string> frames;
    while (auto frame = sub.next(milliseconds(0))) {
        if (frame->empty()) break;
        frames.push_back(*frame);
    }
    return frames;
}

TEST(EventHub, DeliversByLabelInOrder) {
    EventHub hub;
    auto main = hub.subscribe("main");
    auto main2 = hub.subscribe("main");
    auto editor = hub.subscribe("editor");
    EXPECT_EQ(hub.subscribers("main"), 2u);
    ASSERT_TRUE(hub.publish("main", "nav", "history"));
    ASSERT_TRUE(hub.publish(std::nullopt, "config:changed", nullptr));
    // No subscription has this label: publish still succeeds, and the frame reaches no queue.
    ASSERT_TRUE(hub.publish("viewer", "viewer:changed", "edit"));
    const std::vector<std::string> for_main = {
        "event: zv:ready\ndata: \"main\"\n\n",
        "event: nav\ndata: \"history\"\n\n",
        "event: config:changed\ndata: null\n\n",
    };
    EXPECT_EQ(drain(*main), for_main);
    EXPECT_EQ(drain(*main2), for_main);
    EXPECT_EQ(drain(*editor), (std::vector<std::string>{"event: zv:ready\ndata: \"editor\"\n\n",
                                                        "event: config:changed\ndata: null\n\n"}));
    hub.unsubscribe(main2);
    EXPECT_EQ(hub.subscribers("main"), 1u);
}

TEST(EventHub, RefusesWhatCannotBeAFrame) {
    EventHub hub;
    auto sub = hub.subscribe("main");
    EXPECT_FALSE(hub.publish(std::nullopt, "", 1));
    // A line break in the name would start a second event field inside the frame.
    EXPECT_FALSE(hub.publish(std::nullopt, "a\nevent: forged", 1));
    EXPECT_FALSE(hub.publish(std::nullopt, "ok", std::string("\xff\xfe")));  // not UTF-8
    // A payload's own line breaks are escaped inside the JSON text, so one frame stays one.
    ASSERT_TRUE(hub.publish(std::nullopt, "ok", "line\nbreak"));
    auto frames = drain(*sub);
    // The zv:ready frame and the one accepted event; the three refused ones queued nothing.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "event: ok\ndata: \"line\\nbreak\"\n\n");
}

TEST(EventHub, SlowSubscriberIsDroppedAndClosingEndsAll) {
    EventHub hub;
    auto slow = hub.subscribe("main");
    // Nothing reads slow, so its queue passes the limit here; publish returns true even as the
    // subscription is dropped.
    for (std::size_t i = 0; i < kMaxQueuedEvents + 1; ++i) ASSERT_TRUE(hub.publish("main", "e", i));
    EXPECT_TRUE(slow->closed());
    EXPECT_EQ(hub.subscribers("main"), 0u);
    auto other = hub.subscribe("x");
    hub.close_all();
    EXPECT_TRUE(other->closed());
    // After close_all a new subscription comes back already closed, not null.
    EXPECT_TRUE(hub.subscribe("late")->closed());
}

}  // namespace
}  // namespace zv::shell
