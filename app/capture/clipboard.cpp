/*
 * Registers the page commands that put text on the clipboard, plain or as a secret; each reads
 * `text`, hands it to the desktop layer and turns the returned status into an answer.
 */
#include "app/capture/clipboard.h"

namespace zv::app {

namespace {

CommandResult null_or_key(const core::Status& done) {
    if (!done) return fail_key(done.error());
    return shell::Answer(nlohmann::json(nullptr));
}

}  // namespace

void add_copy_commands(CommandTable& table,
                       std::shared_ptr<const desktop::ClipboardAccess> access) {
    // The handler's own copy of the shared pointer keeps `access` alive.
    table.add("copy_text", [access](Invocation& inv) -> CommandResult {
        auto text = ZV_TRY(inv.arg<std::string>("text"));
        return null_or_key(desktop::copy_text(*access, text));
    });
    table.add("copy_secret", [access](Invocation& inv) -> CommandResult {
        auto text = ZV_TRY(inv.arg<std::string>("text"));
        return null_or_key(desktop::copy_secret(*access, text));
    });
}

}  // namespace zv::app
