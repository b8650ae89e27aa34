/*
 * Serves two page commands about output formats: one hands back the encoder's format list, the
 * other runs a trial encoding and turns its figures into JSON. The options are parsed first, so a
 * bad argument ends the call before a capture is looked up.
 */
#include "app/capture/export.h"

#include "app/capture/editor_export.h"
#include "zv-encode/estimate.h"

namespace zv::app {
namespace {

using nlohmann::json;

CommandResult estimate(const ExportEnv& env, Invocation& call) {
    const auto options = ZV_TRY(call.arg_with<encode::FormatOptions>(
        "options", [](const json& value) { return encode::deserialize_export_options(value); }));
    // The shared reference keeps the capture while it is encoded, without the list's lock.
    const auto capture = newest_capture(env.state);
    // Stays empty when nothing has been captured yet; the sample picture then stands in, with
    // `now` as its metadata.
    std::optional<encode::EstimateCapture> source;
    if (capture) {
        std::uint32_t dpi = 0;
        if (capture->monitor) {
            const auto monitors = env.display.monitors();
            // The index dates from the capture but the list is fresh: index 2 with two monitors
            // left keeps dpi 0.
            if (*capture->monitor < monitors.size()) dpi = monitors[*capture->monitor].dpi;
        }
        source = encode::EstimateCapture{capture->png, export_metadata(capture->time, dpi)};
    }
    const auto now = export_metadata(env.clock.local_time());
    auto result = encode::export_estimate(options, source, now);
    if (!result) return fail_key(result.error());
    return shell::Answer{json(encode::export_estimate_json(*result))};
}

}  // namespace

void add_export_commands(CommandTable& table, std::shared_ptr<const ExportEnv> env) {
    table.add("export_formats",
              [](Invocation&) -> CommandResult { return shell::Answer{encode::export_formats()}; });
    table.add("export_estimate", [env](Invocation& call) { return estimate(*env, call); });
}

}  // namespace zv::app
