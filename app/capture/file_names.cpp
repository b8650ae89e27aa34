#include "app/capture/file_names.h"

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
    ctx.time = platform::civil_time(time);
    return ctx;
}

void add_file_name_commands(CommandTable& table, std::shared_ptr<platform::Clock> clock) {
    table.add("preview_file_name", [clock](Invocation& call) -> CommandResult {
        const auto pattern = ZV_TRY(call.arg<std::string>("pattern"));
        const platform::LocalTime t = clock->local_time();
        core::NameContext now;
        now.time = platform::civil_time(t);
        return shell::Answer{nlohmann::json(core::preview_file_name(pattern, now))};
    });
}

}  // namespace zv::app
