// A self-test check that waits for a page's answer ends as soon as that page's web process
// ends, and says so, rather than waiting out its time for an answer that cannot come.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "app/selftest.h"
#include "app/selftest_run.h"
#include "shell/shell.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;

// Shows nothing; the page of "main" ends (it crashed) once the check has looked twice.
class EndingPageHost final : public shell::PageHost {
public:
    core::Status open(const shell::WindowInfo&, const std::string&) override { return {}; }
    void close(const std::string&) override {}
    shell::PageEnd page_end(std::string_view label) const override {
        if (label != "main" || m_asked++ < 2) return {};
        return {1, "it crashed"};
    }

private:
    mutable std::atomic<int> m_asked = 0;
};

TEST(SelftestPageEnd, ACheckWaitingForAPageWhoseProcessEndedFailsWithTheReason) {
    shell::ShellOptions options;
    options.page_host = std::make_shared<EndingPageHost>();
    options.serve_http = false;
    auto app = shell::Shell::create(std::move(options));
    ASSERT_TRUE(app);
    forget_pings("main");
    // The limit is far beyond the ending: only the ending can end the check with this reason.
    const ProbeOutcome outcome = eval_until_answer(*app, "main", "'never'", 600s);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "main: its web process ended (it crashed) while the check waited");
}

}  // namespace
}  // namespace zv::app
