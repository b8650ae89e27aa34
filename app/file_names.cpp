/*
 * Registers one command that turns a clock reading into the naming code's time fields and answers
 * the expanded pattern as a JSON string.
 */
#include "app/file_names.h"

#include <algorithm>

#include "zv-core/naming.h"

namespace zv::app {

void add_file_name_commands(CommandTable& table, std::function<platform::LocalTime()> local_time) {
    table.add("preview_file_name", [local_time](Invocation& call) -> CommandResult {
        const auto pattern = ZV_TRY(call.arg<std::string>("pattern"));
        // Read anew on each call, so the example follows the clock.
        const platform::LocalTime t = local_time ? local_time() : platform::LocalTime{};
        core::NameContext now;
        now.year = static_cast<std::uint16_t>(t.year);
        now.month = static_cast<std::uint8_t>(t.month);
        now.day = static_cast<std::uint8_t>(t.day);
        now.hour = static_cast<std::uint8_t>(t.hour);
        now.minute = static_cast<std::uint8_t>(t.minute);
        now.second = static_cast<std::uint8_t>(t.second);
        // Clamped before the cast: 1000 gives 999, and -1 gives 0 instead of wrapping to 65535.
        now.millisecond = static_cast<std::uint16_t>(std::clamp(t.millisecond, 0, 999));
        return shell::Answer{nlohmann::json(core::preview_file_name(pattern, now))};
    });
}

}  // namespace zv::app
