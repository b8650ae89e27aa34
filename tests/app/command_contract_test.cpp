// One command contract between the pages and the program: every command the pages' client names
// (web/core/client.js) is registered by the running program's start-up table, and the program
// registers nothing the pages do not name.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>

#include "app/app.h"
#include "app/wiring.h"
#include "platform/sim/backend.h"
#include "tests/support/test_support.h"
#include "zv-core/locale.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::set<std::string>;

// Commands the program answers that no page names: the self-test's ping comes from scripts the
// program runs inside its own pages.
const Names kNativeOnly = {"selftest_ping"};

using zv::test::read_text;

std::string client_source() { return read_text(fs::path(ZV_SOURCE_DIR) / "web/core/client.js"); }

// The text between `opening` and the next `closing` after it; empty when either is missing.
std::string block(const std::string& text, std::string_view opening, std::string_view closing) {
    const auto start = text.find(opening);
    if (start == std::string::npos) return {};
    const auto body = start + opening.size();
    const auto end = text.find(closing, body);
    if (end == std::string::npos) return {};
    return text.substr(body, end - body);
}

// The command names of the client: the keys of its COMMANDS table and the names in RAW_COMMANDS.
Names page_commands(const std::string& client) {
    Names out;
    const std::string table = block(client, "const COMMANDS = {", "\n};");
    const std::regex key(R"(([a-z][a-z0-9_]*)\s*:\s*\[)");
    for (std::sregex_iterator it(table.begin(), table.end(), key), end; it != end; ++it)
        out.insert((*it)[1]);
    const std::string raw = block(client, "const RAW_COMMANDS = [", "];");
    const std::regex quoted(R"('([a-z][a-z0-9_]*)')");
    for (std::sregex_iterator it(raw.begin(), raw.end(), quoted), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

Names names_of(const CommandTable& table) {
    const auto names = table.names();
    return {names.begin(), names.end()};
}

// What breaks the contract, each sorted.
struct Gaps {
    Names unanswered;       // named by a page, not registered
    Names registered_only;  // registered although no page names it
};

Gaps contract_gaps(const Names& pages, const Names& registered) {
    Gaps gaps;
    for (const auto& name : pages)
        if (!registered.contains(name)) gaps.unanswered.insert(name);
    for (const auto& name : registered)
        if (!pages.contains(name) && !kNativeOnly.contains(name)) gaps.registered_only.insert(name);
    return gaps;
}

std::string joined(const Names& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

// The program's start-up context on the simulated desktop, as setup builds it.
struct Program {
    fs::path root = fs::temp_directory_path() / fmt::format("zv-contract-{}", ::getpid());
    std::shared_ptr<platform::sim::SimBackend> backend =
        std::make_shared<platform::sim::SimBackend>(platform::sim::SimBackendOptions{root});
    platform::Platform platform = backend->platform();
    shell::AppHandle app;
    std::shared_ptr<AppState> state;
    StartupContext context;

    Program() {
        shell::ShellOptions options;
        options.display = false;
        app = *shell::Shell::create(std::move(options));
        auto rt = std::make_shared<AppRuntime>();
        rt->platform = &platform;
        app->manage(rt);
        AppPaths paths;
        paths.config_path = root / "config" / "config.json";
        paths.library_dir = root / "library";
        paths.default_save_dir = root / "Pictures";
        state =
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
        context =
            StartupContext{app, state, &platform, make_program_services(app, state, &platform)};
    }
    ~Program() { fs::remove_all(root); }

    // What the features register.
    Names registered() const {
        CommandTable table = default_commands();
        add_startup_commands(table, context);
        return names_of(table);
    }
};

TEST(CommandContract, EveryPageCommandIsRegisteredAndNothingElse) {
    const Names pages = page_commands(client_source());
    // The reader found the client's tables: named and raw commands of several areas.
    for (const char* name : {"get_bootstrap", "capture_save_as", "gif_trim", "collection_export",
                             "watermark_import_logo", "editor_export", "drag_viewer"}) {
        EXPECT_TRUE(pages.contains(name)) << name;
    }
    ASSERT_GT(pages.size(), 120u);

    Program program;
    const Names registered = program.registered();
    const Gaps gaps = contract_gaps(pages, registered);
    EXPECT_EQ(joined(gaps.unanswered), "") << "page commands the program does not answer";
    EXPECT_EQ(joined(gaps.registered_only), "") << "registered commands no page names";

    // The routed table answers every page command.
    const Names routed = names_of(startup_command_table(program.context));
    for (const auto& name : pages) EXPECT_TRUE(routed.contains(name)) << name;
}

TEST(CommandContract, APageCommandTheProgramDoesNotRegisterBreaksTheContract) {
    const std::string client = client_source();
    const Names registered = Program().registered();
    struct Case {
        const char* what;
        std::string_view after;  // the client's text the new command is inserted after
        const char* insert;
        const char* missing;
    };
    const Case kCases[] = {
        {"named command", "const COMMANDS = {\n", "  made_up_command: ['id'],\n",
         "made_up_command"},
        {"named command in a row of several", "get_bootstrap: [],", " made_up_status: [],",
         "made_up_status"},
        {"raw command", "const RAW_COMMANDS = [", "'made_up_upload', ", "made_up_upload"},
    };
    for (const auto& c : kCases) {
        std::string changed = client;
        const auto at = changed.find(c.after);
        ASSERT_NE(at, std::string::npos) << c.what;
        changed.insert(at + c.after.size(), c.insert);
        const Gaps gaps = contract_gaps(page_commands(changed), registered);
        EXPECT_EQ(joined(gaps.unanswered), c.missing) << c.what;
    }
    // Registering a command no page names breaks it as well.
    Names more = registered;
    more.insert("made_up_registered");
    const Gaps gaps = contract_gaps(page_commands(client), more);
    EXPECT_EQ(joined(gaps.registered_only), "made_up_registered");
}

TEST(CommandContract, ANameNoFeatureRegistersIsLeftToTheShell) {
    Program program;
    auto runtime = std::make_shared<shell::AsyncRuntime>(1);
    Router router(program.app, startup_command_table(program.context), runtime);
    shell::Call call;
    call.window = "main";
    call.command = "made_up_command";
    call.args = json::object();
    call.responder = shell::Responder([](shell::Outcome) {});
    // The shell answers that it is not found.
    EXPECT_FALSE(router.invoke_handler(call));
}

}  // namespace
}  // namespace zv::app
