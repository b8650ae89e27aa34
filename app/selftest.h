#pragma once
// The self-test's answers from the pages: the page command `selftest_ping` stores each report in
// one process-wide list, which the self-test reads by label.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"

namespace zv::app {

inline constexpr std::size_t kMaxPings = 256;
inline constexpr std::size_t kMaxPingLabelChars = 64;
inline constexpr std::size_t kMaxPingDetailChars = 512;

struct PingEntry {
    std::string label;   // at most 64 characters
    std::string detail;  // at most 512 characters
};

// Appends an answer, the oldest one leaving first once 256 are kept.
void record_ping(std::string_view label, std::string_view detail);
// The detail of the newest answer with exactly that label.
std::optional<std::string> latest_ping(std::string_view label);
// Removes every answer with exactly that label; the others keep their order.
void forget_pings(std::string_view label);

// Page command; arguments "label" and "detail" (strings); answers null.
CommandResult selftest_ping(Invocation& call);

}  // namespace zv::app
