#include "app/capture/file_names.h"

#include <algorithm>

#include "zv-core/naming.h"

namespace zv::app {

core::NameContext capture_name_context(const core::CaptureSource& source, std::uint32_t width,
                                       std::uint32_t height, const platform::LocalTime& time) {
    core::NameContext ctx;
    ctx.mode = std::string(core::capture_source_word(source));
    if (source.kind == core::CaptureSource::Kind::Window && !source.process.empty()) {
        ctx.app = source.process;
    }
    ctx.width = width;
    ctx.height = height;
    ctx.year = static_cast<std::uint16_t>(time.year);
    ctx.millisecond = static_cast<std::uint16_t>(time.millisecond);
    ctx.month = static_cast<std::uint8_t>(time.month);
    ctx.day = static_cast<std::uint8_t>(time.day);
    ctx.hour = static_cast<std::uint8_t>(time.hour);
    ctx.minute = static_cast<std::uint8_t>(time.minute);
    ctx.second = static_cast<std::uint8_t>(time.second);
    return ctx;
}

void add_file_name_commands(CommandTable& table, std::shared_ptr<platform::Clock> clock) {
    table.add("preview_file_name", [clock](Invocation& call) -> CommandResult {
        const auto pattern = ZV_TRY(call.arg<std::string>("pattern"));
        const platform::LocalTime t = clock->local_time();
        core::NameContext now;
        now.year = static_cast<std::uint16_t>(t.year);
        now.month = static_cast<std::uint8_t>(t.month);
        now.day = static_cast<std::uint8_t>(t.day);
        now.hour = static_cast<std::uint8_t>(t.hour);
        now.minute = static_cast<std::uint8_t>(t.minute);
        now.second = static_cast<std::uint8_t>(t.second);
        now.millisecond = static_cast<std::uint16_t>(std::clamp(t.millisecond, 0, 999));
        return shell::Answer{nlohmann::json(core::preview_file_name(pattern, now))};
    });
}

}  // namespace zv::app
