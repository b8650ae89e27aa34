#include "app/not_available.h"

#include <array>
#include <string>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

// Every command the pages call is answered now; the list stays for the ones still to come.
constexpr std::array<std::string_view, 0> kNotAvailable{};

CommandResult answer_not_available(Invocation& call) {
    core::log_info(core::log_target::kAppCommands, "{}: not available yet", call.command());
    return std::unexpected(std::string(kNotAvailableKey));
}

}  // namespace

std::span<const std::string_view> not_available_commands() { return kNotAvailable; }

void add_not_available_commands(CommandTable& table) {
    for (const std::string_view name : kNotAvailable) {
        if (!table.find(name)) table.add(std::string(name), answer_not_available);
    }
}

}  // namespace zv::app
