#include "app/not_available.h"

#include <string>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

constexpr std::string_view kNotAvailable[] = {
    // Updates.
    "update_status",
    "update_check_now",
    "update_dismiss",
    "update_install_now",
    "update_open",
};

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
