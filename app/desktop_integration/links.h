#pragma once
// Opening links for the pages: `open_external` opens one of a fixed set of targets (the maker's
// site, the support mail link, the keyboard settings page) in the user's default handler. Pages
// never hand the shell an address of their own: only targets on the allow-list are opened.

#include <memory>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/services.h"
#include "platform/types.h"

namespace zv::app {

// The maker's site root; the other languages' pages are this root and one language segment.
inline constexpr std::string_view kMakerSiteRoot = "https://orrindale.com/";
// The targets accepted as they stand.
inline constexpr std::string_view kLinkTargets[] = {
    "https://zarvelle.orrindale.com/",
    "mailto:support@orrindale.com",
    "ms-settings:easeofaccess-keyboard",
};
// The language segments after the site root: the interface languages other than English.
inline constexpr std::string_view kSiteLanguageSegments[] = {
    "ko/", "ja/", "es/", "fr/", "de/", "ru/", "vi/", "id/", "zh-cn/", "zh-tw/", "pt-br/",
};

// Whether `open_external` opens the target: compared byte for byte, no folding or trimming.
bool link_target_allowed(std::string_view target);

struct LinkEnv {
    // Opens a link with the user's default handler.
    const LinkOpener& links;
};

void add_link_commands(CommandTable& table, std::shared_ptr<const LinkEnv> env);

}  // namespace zv::app
