#pragma once
// A virtual clock for runs where more than one thread sleeps on the clock (the recorder and its
// sound thread). One thread drives: its sleeps move time, stopping at every other sleeper's
// deadline to let that sleeper run its turn before time goes on. The other threads only wait
// for time to reach their deadlines, so every thread sees each instant in order, as on a real
// clock, however fast or slow the machine is.
//
// A follower whose deadline is not reached within `idle_wait` of real time (the driver has
// stopped sleeping, e.g. while it waits for the follower to end) wakes with time unchanged, as
// a spurious early wake-up. Scripted actions (`sim().at`) run on the driving thread.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sim/clock.h"

namespace zv::test {

class LockstepClock final : public platform::Clock {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::thread::id, platform::Instant> sleeping;  // followers and their deadlines
        std::set<std::thread::id> running;                      // followers between sleeps
    };
    // Takes a follower thread off the books when it ends.
    struct Membership {
        std::weak_ptr<Shared> shared;
        ~Membership() {
            if (auto s = shared.lock()) {
                std::lock_guard g(s->lock);
                s->sleeping.erase(std::this_thread::get_id());
                s->running.erase(std::this_thread::get_id());
                s->changed.notify_all();
            }
        }
    };

public:
    explicit LockstepClock(std::chrono::milliseconds idle_wait = std::chrono::milliseconds(300))
        : m_driver(std::this_thread::get_id()), m_idle_wait(idle_wait) {}

    platform::sim::SimClock& sim() { return m_sim; }
    platform::Instant now() override { return m_sim.now(); }
    std::int64_t unix_ms() override { return m_sim.unix_ms(); }
    platform::LocalTime local_time() override { return m_sim.local_time(); }
    std::unique_ptr<platform::EventQueue> make_queue() override { return m_sim.make_queue(); }

    void sleep_until(platform::Instant deadline) override {
        if (std::this_thread::get_id() == m_driver) {
            drive(deadline);
        } else {
            follow(deadline);
        }
    }

private:
    // Waits (bounded in real time) until no follower is between sleeps.
    void settle(std::unique_lock<std::mutex>& g) {
        m_shared->changed.wait_for(g, std::chrono::seconds(5),
                                   [&] { return m_shared->running.empty(); });
    }

    void drive(platform::Instant deadline) {
        std::unique_lock g(m_shared->lock);
        for (;;) {
            settle(g);
            platform::Instant next = deadline;
            for (const auto& [id, at] : m_shared->sleeping) next = std::min(next, at);
            g.unlock();
            m_sim.sleep_until(next);
            g.lock();
            const platform::Instant now = m_sim.now();
            for (auto it = m_shared->sleeping.begin(); it != m_shared->sleeping.end();) {
                if (it->second <= now) {
                    m_shared->running.insert(it->first);
                    it = m_shared->sleeping.erase(it);
                } else {
                    ++it;
                }
            }
            m_shared->changed.notify_all();
            if (now >= deadline) {
                settle(g);
                return;
            }
        }
    }

    void follow(platform::Instant deadline) {
        thread_local std::map<const void*, Membership> memberships;
        auto [it, fresh] = memberships.try_emplace(this);
        if (fresh) it->second.shared = m_shared;
        const auto me = std::this_thread::get_id();
        std::unique_lock g(m_shared->lock);
        if (m_sim.now() >= deadline) return;
        m_shared->running.erase(me);
        m_shared->sleeping[me] = deadline;
        m_shared->changed.notify_all();
        const bool woken = m_shared->changed.wait_for(
            g, m_idle_wait, [&] { return !m_shared->sleeping.contains(me); });
        if (!woken) m_shared->sleeping.erase(me);
        m_shared->running.insert(me);
    }

    platform::sim::SimClock m_sim;
    std::thread::id m_driver;
    std::chrono::milliseconds m_idle_wait;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace zv::test
