/*
 * Checks a page's target against the fixed lists and only then passes it to the link opener, so
 * the check has to stay ahead of the open call.
 */
#include "app/desktop_integration/links.h"

#include <fmt/format.h>

#include <algorithm>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Opens an accepted target; a failure is logged once and answers "error.openFailed".
CommandResult open_with(const LinkEnv& env, std::string_view target) {
    const auto done = env.links.open(target);
    if (done) return shell::Answer{json()};
    core::log_warn(core::log_target::kAppCommands, "open: {}",
                   fmt::format("the shell could not open it (code {})", done.error().code));
    return fail_key("error.openFailed");
}

}  // namespace

bool link_target_allowed(std::string_view target) {
    if (std::ranges::find(kLinkTargets, target) != std::end(kLinkTargets)) return true;
    // Has to precede the `substr` below, which throws when the target is shorter than the root.
    if (!target.starts_with(kMakerSiteRoot)) return false;
    const std::string_view rest = target.substr(kMakerSiteRoot.size());
    // The whole rest must equal a segment: the root followed by "ko/" passes, "ko" without its
    // slash or "ko/x" does not.
    return rest.empty() ||
           std::ranges::find(kSiteLanguageSegments, rest) != std::end(kSiteLanguageSegments);
}

void add_link_commands(CommandTable& table, std::shared_ptr<const LinkEnv> env) {
    table.add("open_external", [env](Invocation& call) -> CommandResult {
        const auto target = ZV_TRY(call.arg<std::string>("target"));
        if (!link_target_allowed(target)) return fail_key("error.unknown");
        return open_with(*env, target);
    });
}

}  // namespace zv::app
