// One command contract between the pages and the program: every command the pages' client names
// (web/core/client.js) is registered by the running program's start-up table, or is listed as a
// command of a part not built yet, which answers "error.notAvailable". The list holds only page
// commands that are not registered, and the program registers nothing the pages do not name.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <set>

#include "app/app.h"
#include "app/not_available.h"
#include "app/wiring.h"
#include "platform/sim/backend.h"
#include "zv-core/locale.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::set<std::string>;

// Commands the program answers that no page names: the self-test's ping comes from scripts the
// program runs inside its own pages.
const Names kNativeOnly = {"selftest_ping"};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

Names listed_commands() {
    Names out;
    for (auto name : not_available_commands()) out.insert(std::string(name));
    return out;
}

Names names_of(const CommandTable& table) {
    const auto names = table.names();
    return {names.begin(), names.end()};
}

// What breaks the contract, each sorted.
struct Gaps {
    Names unanswered;       // named by a page, neither registered nor listed
    Names listed_built;     // listed although registered for real
    Names listed_unnamed;   // listed although no page names it
    Names registered_only;  // registered although no page names it
};

Gaps contract_gaps(const Names& pages, const Names& registered, const Names& listed) {
    Gaps gaps;
    for (const auto& name : pages)
        if (!registered.contains(name) && !listed.contains(name)) gaps.unanswered.insert(name);
    for (const auto& name : listed) {
        if (registered.contains(name)) gaps.listed_built.insert(name);
        if (!pages.contains(name)) gaps.listed_unnamed.insert(name);
    }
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
        context = StartupContext{app, state, &platform, startup_history_env(app, state, &platform)};
    }
    ~Program() { fs::remove_all(root); }

    // What the features register, without the list.
    Names registered() const {
        CommandTable table = default_commands();
        add_startup_commands(table, context);
        return names_of(table);
    }
};

TEST(CommandContract, EveryPageCommandIsRegisteredOrListedAndNothingElse) {
    const Names pages = page_commands(client_source());
    // The reader found the client's tables: named and raw commands of several areas.
    for (const char* name : {"get_bootstrap", "capture_save_as", "gif_trim", "collection_export",
                             "watermark_import_logo", "editor_export", "drag_viewer"}) {
        EXPECT_TRUE(pages.contains(name)) << name;
    }
    ASSERT_GT(pages.size(), 120u);

    Program program;
    const Names registered = program.registered();
    const Gaps gaps = contract_gaps(pages, registered, listed_commands());
    EXPECT_EQ(joined(gaps.unanswered), "") << "page commands the program does not answer";
    EXPECT_EQ(joined(gaps.listed_built), "") << "registered commands still listed";
    EXPECT_EQ(joined(gaps.listed_unnamed), "") << "listed commands no page names";
    EXPECT_EQ(joined(gaps.registered_only), "") << "registered commands no page names";

    // The routed table answers every page command.
    const Names routed = names_of(startup_command_table(program.context));
    for (const auto& name : pages) EXPECT_TRUE(routed.contains(name)) << name;
}

TEST(CommandContract, TheListNamesEachCommandOnce) {
    const auto list = not_available_commands();
    EXPECT_EQ(listed_commands().size(), list.size());
}

TEST(CommandContract, APageCommandNeitherRegisteredNorListedBreaksTheContract) {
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
        const Gaps gaps = contract_gaps(page_commands(changed), registered, listed_commands());
        EXPECT_EQ(joined(gaps.unanswered), c.missing) << c.what;
    }
    // Listing a registered command, or one no page names, breaks it as well.
    Names listed = listed_commands();
    listed.insert("get_bootstrap");
    listed.insert("made_up_listed");
    const Gaps gaps = contract_gaps(page_commands(client), registered, listed);
    EXPECT_EQ(joined(gaps.listed_built), "get_bootstrap");
    EXPECT_EQ(joined(gaps.listed_unnamed), "made_up_listed");
}

TEST(CommandContract, ListedCommandsAnswerTheNotAvailableKeyThroughTheRouter) {
    if (not_available_commands().empty()) GTEST_SKIP() << "every part is built";
    Program program;
    auto runtime = std::make_shared<shell::AsyncRuntime>(1);
    Router router(program.app, startup_command_table(program.context), runtime);
    auto route = [&](std::string command) -> std::optional<shell::Outcome> {
        auto promise = std::make_shared<std::promise<shell::Outcome>>();
        auto future = promise->get_future();
        shell::Call call;
        call.window = "main";
        call.command = std::move(command);
        call.args = json::object();
        call.responder =
            shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
        if (!router.invoke_handler(call)) return std::nullopt;
        return future.get();
    };
    for (auto name : not_available_commands()) {
        const auto answer = route(std::string(name));
        ASSERT_TRUE(answer) << name;
        ASSERT_FALSE(*answer) << name;
        EXPECT_EQ(answer->error(), kNotAvailableKey) << name;
    }
    // A name that is neither stays the shell's, which answers that it is not found.
    EXPECT_FALSE(route("made_up_command"));
}

}  // namespace
}  // namespace zv::app
