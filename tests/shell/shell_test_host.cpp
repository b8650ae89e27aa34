// The native side the page tests talk to: the shell with the command router, the pages of web/
// and the page fixtures, two windows ("alpha" and "beta") and a few commands of its own. It prints
// one JSON line {"port": ..., "secret": ...} when it serves, and quits when its standard input
// closes.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "cmake/embedded.h"
#include "shell/async_runtime.h"
#include "shell/shell.h"

// Builds a command table and serves it from a shell that has no display, until standard input
// ends. `main` gathers the embedded pages and the dialog answers into the options, creates the
// shell, installs the router and the scheme handler, opens the windows, and only then prints the
// connection line. Calls then reach the lambdas of `test_commands`, which answer with JSON or
// bytes, or fail with an error key. The rendezvous calls share one locked counter map, so they can
// show whether calls run at the same time.
std::span<const zv::EmbeddedFile> zv_test_web_files();
std::span<const zv::EmbeddedFile> zv_test_fixture_files();

namespace {

using nlohmann::json;
using zv::app::CommandResult;
using zv::app::Invocation;
using zv::shell::Answer;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// How long one half of a rendezvous waits for the other before it answers that it met nobody.
constexpr auto kRendezvousWait = std::chrono::seconds(30);

// The buffer starts zeroed, so a failed lookup gives an empty string. Linux names take at most 16
// bytes with the NUL, so 32 is enough.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Calls meeting by key: each waits until `count` calls with its key have arrived.
struct Rendezvous {
    std::mutex lock;
    std::condition_variable arrived;
    // Counts only grow, even when a wait times out, so each meeting needs a fresh key: after two
    // calls have met under one key, a third with count 2 meets at once as arrival 3.
    std::map<std::string, int> counts;
};

zv::app::CommandTable test_commands(std::shared_ptr<Rendezvous> meet) {
    auto table = zv::app::default_commands();
    table.add("echo", [](Invocation& call) -> CommandResult {
        auto args = ZV_TRY(call.arg<json>("value"));
        return Answer{json{{"window", call.window()}, {"value", args}}};
    });
    table.add("typed_args", [](Invocation& call) -> CommandResult {
        auto name = ZV_TRY(call.arg<std::string>("name"));
        auto count = ZV_TRY(call.arg<std::uint32_t>("count"));
        auto flag = ZV_TRY(call.optional_arg<bool>("flag"));
        // A missing `flag` comes back as JSON null, which keeps it distinct from an explicit
        // false.
        return Answer{
            json{{"name", name}, {"count", count}, {"flag", flag ? json(*flag) : json()}}};
    });
    table.add("raw_echo", [](Invocation& call) -> CommandResult {
        const auto* raw = call.raw();
        if (!raw) return zv::app::fail_key("error.noImage");
        // Only the eight leading bytes are checked, so a body that is present but empty or shorter
        // fails here, not as a missing image.
        if (!raw->bytes.starts_with(kPngSignature)) {
            return zv::app::fail_key("error.invalidImage");
        }
        return Answer{zv::shell::Bytes{raw->bytes, "image/png"}};
    });
    table.add("raw_info", [](Invocation& call) -> CommandResult {
        const auto* raw = call.raw();
        if (!raw) return Answer{json{{"raw", false}}};
        return Answer{json{{"raw", true}, {"size", raw->bytes.size()}, {"headers", raw->headers}}};
    });
    table.add("rendezvous", [meet](Invocation& call) -> CommandResult {
        auto key = ZV_TRY(call.arg<std::string>("key"));
        auto count = ZV_TRY(call.arg<std::uint32_t>("count"));
        std::unique_lock guard(meet->lock);
        const int here = ++meet->counts[key];
        // Calls with different keys wait on the same condition variable, so waking just one could
        // pick a call whose key did not change.
        meet->arrived.notify_all();
        // The wait releases the lock, letting other calls count themselves. With count 2, two
        // calls run one after the other show up as `met` false for the first, after the full wait,
        // and true for the second.
        const bool met = meet->arrived.wait_for(
            guard, kRendezvousWait, [&] { return meet->counts[key] >= static_cast<int>(count); });
        return Answer{json{{"met", met}, {"arrival", here}, {"thread", thread_name()}}};
    });
    table.add("emit_native", [](Invocation& call) -> CommandResult {
        auto target = ZV_TRY(call.optional_arg<std::string>("target"));
        auto event = ZV_TRY(call.arg<std::string>("event"));
        auto payload = ZV_TRY(call.arg<json>("payload"));
        auto sent = target ? call.app()->emit_to(*target, event, payload)
                           : call.app()->emit(event, payload);
        if (!sent) return zv::app::fail_key("error.unknown");
        return Answer{json()};
    });
    table.add("eval_in", [](Invocation& call) -> CommandResult {
        auto target = ZV_TRY(call.arg<std::string>("target"));
        auto script = ZV_TRY(call.arg<std::string>("script"));
        if (!call.app()->eval(target, script)) return zv::app::fail_key("error.unknown");
        return Answer{json()};
    });
    table.add("fail_with", [](Invocation& call) -> CommandResult {
        auto key = ZV_TRY(call.arg<std::string>("key"));
        return zv::app::fail_key(key);
    });
    return table;
}

}  // namespace

int main() {
    zv::shell::ShellOptions options;
    for (const auto& f : zv_test_web_files()) options.pages.push_back(f);
    for (const auto& f : zv_test_fixture_files()) options.pages.push_back(f);
    options.display = false;
    auto dialogs = std::make_shared<zv::shell::ScriptedDialogs>();
    dialogs->answer_open(std::vector<std::string>{"/tmp/first.png", "/tmp/second.png"});
    dialogs->answer_open(std::vector<std::string>{"/tmp/Shots"});
    dialogs->answer_message(true);
    options.dialogs = dialogs;

    // The options are moved away here, so anything the shell needs from them must be set above.
    auto created = zv::shell::Shell::create(std::move(options));
    if (!created) {
        std::fprintf(stderr, "shell: %s\n", zv::core::format_core_error(created.error()).c_str());
        return 1;
    }
    auto shell = *created;
    auto runtime = std::make_shared<zv::shell::AsyncRuntime>();
    zv::app::install_router(shell, test_commands(std::make_shared<Rendezvous>()), runtime);
    shell->set_scheme_handler([](const zv::shell::SchemeRequest& req) {
        // The path and query are echoed as received: `/a` with `size=2` gives `zv:/a?size=2`, and
        // an empty query still leaves the `?`.
        return zv::shell::SchemeResponse{200, "text/plain", {}, "zv:" + req.path + "?" + req.query};
    });
    for (const char* label : {"alpha", "beta"}) {
        zv::shell::WindowSpec spec;
        spec.label = label;
        spec.page = "fixtures/page.html";
        // Failing here ends the host before the JSON line is printed, so a reader sees the output
        // end without a port.
        if (!shell->create_window(spec)) return 1;
    }
    // Closing the test windows must not end the host; only the end of standard input does.
    shell->set_run_event_handler([](zv::shell::RunEvent& event) {
        if (event.kind == zv::shell::RunEvent::Kind::ExitRequested && !event.code) {
            event.prevent_exit = true;
        }
    });

    // `std::endl` flushes; through a pipe the line could otherwise stay in the buffer while the
    // reader waits for it.
    std::cout << json{{"port", shell->port()}, {"secret", shell->secret()}}.dump() << std::endl;
    std::thread stdin_watch([shell] {
        char c;
        // The bytes themselves are ignored; end of input and a read error both end the loop.
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        shell->exit(0);
    });
    // Detached because `run` may return while the thread is still blocked in `read`: a join would
    // then hang, and destroying a joinable thread terminates the process.
    stdin_watch.detach();
    const int code = shell->run();
    runtime->shutdown();
    return code;
}
