// The self-test's probes over answers already in the ping list (no page window: the probe only
// reads the list): a check's answer, "blank" and no answer at the time limit with their texts,
// and the page timings with "openToPaint" rounded from the paint time, never below 0, the paint
// time itself left out, and answers that are not objects or not JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/selftest.h"
#include "app/selftest_run.h"
#include "shell/shell.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Opens nothing and no page ever ends.
class NoPages final : public shell::PageHost {
public:
    core::Status open(const shell::WindowInfo&, const std::string&) override { return {}; }
    void close(const std::string&) override {}
    shell::PageEnd page_end(std::string_view) const override { return {}; }
};

shell::AppHandle shell_without_pages() {
    shell::ShellOptions options;
    options.page_host = std::make_shared<NoPages>();
    options.serve_http = false;
    auto app = shell::Shell::create(std::move(options));
    EXPECT_TRUE(app);
    return app ? *app : nullptr;
}

TEST(SelftestProbes, ACheckEndsWithTheAnswerOrSaysWhyNot) {
    auto app = shell_without_pages();
    ASSERT_TRUE(app);
    struct Case {
        const char* what;
        std::vector<const char*> answers;  // in the list before the check, oldest first
        std::chrono::seconds limit;
        bool ok;
        const char* text;
    };
    // A limit of 0 s ends the check before it looks; 600 s is never reached, as an answer ends
    // the check at its first look.
    const Case cases[] = {
        {"an answer", {"ok"}, 600s, true, "ok"},
        {"the newest answer", {"blank", "first", "second"}, 600s, true, "second"},
        {"an error text is an answer", {"error: no sidebar"}, 600s, true, "error: no sidebar"},
        {"blank at the limit", {"blank"}, 0s, false, "probe: page stayed blank"},
        {"no answer at the limit",
         {},
         0s,
         false,
         "probe: webview did not answer within 0s (hung?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_pings("probe");
        record_ping("other", "not for this window");
        for (const char* a : c.answers) record_ping("probe", a);
        const ProbeOutcome out = eval_until_answer(app, "probe", "'x'", c.limit);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.text, c.text);
    }
    forget_pings("probe");
    forget_pings("other");
}

TEST(SelftestProbes, PageTimingsWithTheTimeToFirstPaint) {
    auto app = shell_without_pages();
    ASSERT_TRUE(app);
    const double t0 = 1'700'000'000'000.0;
    struct Case {
        const char* what;
        std::string answer;
        json perf;
    };
    const json base = {{"dcl", 120}, {"load", 180}, {"fcp", 95}, {"scripts", 4}};
    const auto with = [&](json extra) {
        json out = base;
        out.update(extra);
        return out;
    };
    const auto painted = [&](double at) { return with({{"paintAt", at}}).dump(); };
    const Case cases[] = {
        {"whole milliseconds", painted(t0 + 250), with({{"openToPaint", 250.0}})},
        {"half a millisecond rounds up", painted(t0 + 250.5), with({{"openToPaint", 251.0}})},
        {"just below a half rounds down", painted(t0 + 250.25), with({{"openToPaint", 250.0}})},
        {"a paint before t0 gives 0", painted(t0 - 40), with({{"openToPaint", 0.0}})},
        {"no paint entry", with({{"fcp", nullptr}, {"paintAt", nullptr}}).dump(),
         with({{"fcp", nullptr}})},
        {"no paint time at all", base.dump(), base},
        {"not an object", "[1,2]", json::array({1, 2})},
        {"not JSON", "{dcl:", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_pings("perf:probe");
        record_ping("perf:probe", c.answer);
        const json perf = collect_page_perf(app, "probe", t0);
        EXPECT_EQ(perf, c.perf) << perf.dump();
        EXPECT_FALSE(perf.contains("paintAt"));
    }
    // The keys in sorted order.
    forget_pings("perf:probe");
    record_ping("perf:probe", painted(t0 + 1));
    EXPECT_EQ(collect_page_perf(app, "probe", t0).dump(),
              R"({"dcl":120,"fcp":95,"load":180,"openToPaint":1.0,"scripts":4})");
    forget_pings("perf:probe");
}

}  // namespace
}  // namespace zv::app
