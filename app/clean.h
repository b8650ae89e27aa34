#pragma once
// The clean desktop's journal and its repair at start, after a run that did not end cleanly.

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace zv::app {

inline constexpr std::string_view kCleanJournalName = "clean-desktop.json";
inline constexpr std::string_view kExplorerAdvancedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";

struct CleanRecovery {
    bool icons = false;      // the desktop icons were shown again
    bool wallpaper = false;  // the saved wallpaper was restored
    bool removed = false;    // the journal is gone
};

// Shows the desktop icons again and restores the wallpaper when the journal says they were
// changed, then removes the journal. A journal that cannot be read stays for the next start.
// `show_icons` shows the desktop icons and answers whether they had been hidden.
CleanRecovery recover_clean_desktop(const std::filesystem::path& journal,
                                    platform::Registry* registry,
                                    const std::function<bool()>& show_icons);

}  // namespace zv::app
