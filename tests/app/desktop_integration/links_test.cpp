// Opening links: the allow-list of `open_external`, compared byte for byte; only an allowed target
// reaches the opener, whose failure answers "error.openFailed".

#include "app/desktop_integration/links.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/app/fake_services.h"
#include "tests/app/router_fixture.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each row goes straight to link_target_allowed with no opener involved, so this table covers the
// decision alone; the command test below covers what follows from it.
TEST(LinkTargets, OnlyTheFixedTargetsAndTheSiteLanguagePagesOpen) {
    const std::string root(kMakerSiteRoot);
    struct Case {
        std::string target;
        bool allowed;
    };
    // Most refused rows sit one small change away from an allowed one: a lost slash, a deeper
    // path, another case, a query, a leading space, a longer host name. A prefix or case-blind
    // comparison would let some of them through.
    const Case kCases[] = {
        {root, true},
        {root + "ja/", true},
        {root + "zh-tw/", true},
        {root + "pt-br/", true},
        {root + "ja", false},
        {root + "ja/x", false},
        {root + "ja/ja/", false},
        {root + "JA/", false},
        {root + "en/", false},
        {root + "?q=1", false},
        {"http://orrindale.com/", false},
        {"https://orrindale.com.evil.example/", false},
        {"https://orrindale.com", false},
        {" " + root, false},
        {"mailto:support@orrindale.com", true},
        {"mailto:support@orrindale.com?subject=x", false},
        {"MAILTO:support@orrindale.com", false},
        {"ms-settings:easeofaccess-keyboard", true},
        {"ms-settings:display", false},
        {"https://zarvelle.orrindale.com/", true},
        {"https://zarvelle.orrindale.com/ja/", false},
        {"", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(link_target_allowed(c.target), c.allowed) << c.target;
}

// The commands over a temporary home, with the opener recorded or made to fail.
class LinkCommands : public router_fixture::RouterFixture {
protected:
    // Tests set fail_code after SetUp and read the recorded opens from here, so the commands have
    // to work on this same object.
    RecordedLinks links;

    void SetUp() override {
        CommandTable table;
        add_link_commands(table, std::make_shared<const LinkEnv>(LinkEnv{.links = links}));
        serve(std::move(table));
    }

    std::vector<std::string> opens() { return links.opened(); }
};

TEST_F(LinkCommands, AnAllowedTargetOpensAndAnyOtherIsRefusedUnopened) {
    // Success carries no data: the answer is a JSON null.
    EXPECT_EQ(call("open_external", {{"target", "https://orrindale.com/ja/"}}),
              shell::Answer{json()});
    EXPECT_EQ(call("open_external", {{"target", "https://example.com/"}}),
              std::unexpected(std::string("error.unknown")));
    // One entry after two calls shows that the refused target never got to the opener.
    EXPECT_EQ(opens(), std::vector<std::string>{"https://orrindale.com/ja/"});
    links.fail_code = 2;
    EXPECT_EQ(call("open_external", {{"target", "mailto:support@orrindale.com"}}),
              std::unexpected(std::string("error.openFailed")));
    // The opener is still set to fail here, so this different text shows that the missing argument
    // is answered before anything is opened.
    EXPECT_EQ(call("open_external", json::object()),
              std::unexpected(invalid_args_text("target", "open_external",
                                                missing_key_text("open_external", "target"))));
}

}  // namespace
}  // namespace zv::app
