#pragma once
// One command table behind a router, called as a page calls it: every call is answered through
// its responder and waited for, so nothing is left running when a test ends.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/commands.h"

namespace zv::app::router_fixture {

class RouterFixture : public ::testing::Test {
protected:
    // Serves `table`; every call goes to it from then on.
    void serve(CommandTable table) {
        router = std::make_unique<Router>(std::weak_ptr<shell::Shell>(), std::move(table), runtime);
    }

    shell::Outcome call(std::string command, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<shell::Outcome>>();
        auto future = promise->get_future();
        shell::Call c;
        c.window = "main";
        c.command = std::move(command);
        c.args = std::move(args);
        c.responder =
            shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
        EXPECT_TRUE(router->invoke_handler(c));
        return future.get();
    }

    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(1);
    std::unique_ptr<Router> router;
};

}  // namespace zv::app::router_fixture
