/*
 * Keeps a mutex-guarded list, shared by the whole process, of the short reports that pages send
 * through the page command, so that a thread waiting for a page can look up its newest answer by
 * label.
 */
#include "app/selftest.h"

#include <deque>
#include <mutex>

#include "zv-core/unicode.h"

namespace zv::app {

namespace {

std::mutex g_pings_lock;
std::deque<PingEntry> g_pings;  // oldest first; guarded by g_pings_lock

}  // namespace

void record_ping(std::string_view label, std::string_view detail) {
    PingEntry entry{std::string(core::scalar_prefix(label, kMaxPingLabelChars)),
                    std::string(core::scalar_prefix(detail, kMaxPingDetailChars))};
    std::lock_guard guard(g_pings_lock);
    // The oldest entry leaves before the new one is added, so the list never passes the limit:
    // with 256 held, one goes, one comes, and 256 remain.
    if (g_pings.size() >= kMaxPings) g_pings.pop_front();
    g_pings.push_back(std::move(entry));
}

std::optional<std::string> latest_ping(std::string_view label) {
    std::lock_guard guard(g_pings_lock);
    for (auto it = g_pings.rbegin(); it != g_pings.rend(); ++it) {
        if (it->label == label) return it->detail;
    }
    return std::nullopt;
}

void forget_pings(std::string_view label) {
    std::lock_guard guard(g_pings_lock);
    std::erase_if(g_pings, [&](const PingEntry& e) { return e.label == label; });
}

CommandResult selftest_ping(Invocation& call) {
    auto label = ZV_TRY(call.arg<std::string>("label"));
    auto detail = ZV_TRY(call.arg<std::string>("detail"));
    record_ping(label, detail);
    return shell::Answer{nlohmann::json()};
}

}  // namespace zv::app
