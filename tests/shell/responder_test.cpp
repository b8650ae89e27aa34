// What a page receives for a refused call: a command's message key as it stands, the shell's own
// failure as its English text, and a call nobody answered as the dropped-call text.

#include <gtest/gtest.h>

#include <vector>

#include "shell/ipc.h"

namespace zv::shell {
namespace {

// A responder whose answers land in `seen`, one after another.
Responder recording(std::vector<Outcome>& seen) {
    return Responder([&seen](Outcome o) { seen.push_back(std::move(o)); });
}

TEST(Responder, RejectionsReachThePageAsTheirText) {
    struct Case {
        const char* name;
        Rejection why;
        const char* received;
    };
    const Case cases[] = {
        {"a command's key", core::MessageKey("error.save"), "error.save"},
        {"the shell's own text", core::CoreError::other("command nope not found"),
         "command nope not found"},
        {"a core error of a kind", core::CoreError::save("disk full"),
         "could not save file: disk full"},
    };
    for (const Case& c : cases) {
        std::vector<Outcome> seen;
        recording(seen).reject(c.why);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        ASSERT_FALSE(seen[0]) << c.name;
        EXPECT_EQ(seen[0].error(), c.received) << c.name;
    }
}

TEST(Responder, TheFirstAnswerCountsAndAnUnansweredCallIsDropped) {
    std::vector<Outcome> seen;
    {
        Responder r = recording(seen);
        r.resolve(nlohmann::json(1));
        r.reject(core::MessageKey("error.unknown"));
        EXPECT_FALSE(r.pending());
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Outcome(Answer(nlohmann::json(1))));

    // Left unanswered: destroyed, or replaced by another responder.
    seen.clear();
    { Responder dropped = recording(seen); }
    Responder replaced = recording(seen);
    replaced = Responder();
    ASSERT_EQ(seen.size(), 2u);
    for (const Outcome& o : seen) {
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), kDroppedCallText);
    }
}

}  // namespace
}  // namespace zv::shell
