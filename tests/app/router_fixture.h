#pragma once
// One command table behind a router, called as a page calls it: every call is answered through
// its responder and waited for, so nothing is left running when a test ends.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "app/commands.h"

namespace zv::app::router_fixture {

// Calls `command` on `router` as the window `window` names and waits for its answer.
inline shell::Outcome call_and_wait(Router& router, std::string window, std::string command,
                                    std::variant<nlohmann::json, shell::RawBody> args) {
    auto promise = std::make_shared<std::promise<shell::Outcome>>();
    auto future = promise->get_future();
    shell::Call c;
    c.window = std::move(window);
    c.command = std::move(command);
    c.args = std::move(args);
    c.responder =
        shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
    EXPECT_TRUE(router.invoke_handler(c));
    return future.get();
}

class RouterFixture : public ::testing::Test {
protected:
    // Serves `table` for the application `app` (none: a router without a shell); every call goes
    // to it from then on.
    void serve(CommandTable table, std::weak_ptr<shell::Shell> app = {}) {
        router = std::make_unique<Router>(std::move(app), std::move(table), runtime);
    }

    // Calls `command` from the window `window` names and waits for its answer.
    shell::Outcome call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return invoke(std::move(command), std::move(args));
    }
    // The same with a raw body.
    shell::Outcome call_raw(std::string command, shell::RawBody body) {
        return invoke(std::move(command), std::move(body));
    }

    // The router and its workers end before the test's own members do.
    void TearDown() override {
        router.reset();
        runtime.reset();
    }

    std::string window = "main";
    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(1);
    std::unique_ptr<Router> router;

private:
    shell::Outcome invoke(std::string command, std::variant<nlohmann::json, shell::RawBody> args) {
        return call_and_wait(*router, window, std::move(command), std::move(args));
    }
};

}  // namespace zv::app::router_fixture
