#pragma once
// The application's main loop on a thread of its own, for tests whose code under test hands work
// to the main thread (showing windows, for one). Ends the loop when it goes.

#include <future>
#include <thread>
#include <utility>

#include "shell/shell.h"

namespace zv::app::testing {

class MainLoop {
public:
    explicit MainLoop(shell::AppHandle app)
        : m_app(std::move(app)), m_thread([a = m_app] { a->run(); }) {}
    ~MainLoop() {
        m_app->exit(0);
        m_thread.join();
    }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Waits until the loop has run every task queued before.
    void settle() {
        std::promise<void> done;
        auto ran = done.get_future();
        if (m_app->run_on_main([&done] { done.set_value(); })) ran.wait();
    }

private:
    shell::AppHandle m_app;
    std::thread m_thread;
};

}  // namespace zv::app::testing
