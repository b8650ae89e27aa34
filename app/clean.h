#pragma once
// The clean desktop's journal and its repair at start, after a run that did not end cleanly.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/clock.h"
#include "platform/platform.h"

namespace zv::app {

inline constexpr std::string_view kCleanJournalName = "clean-desktop.json";
inline constexpr std::string_view kExplorerAdvancedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
// After showing the icon list, how long the recovery waits for it to become visible, and how
// often it looks.
inline constexpr platform::Duration kIconShowWait = std::chrono::milliseconds(400);
inline constexpr platform::Duration kIconShowPoll = std::chrono::milliseconds(5);

// What the start-up recovery reads of the journal. The wallpaper snapshot is only passed on to
// the restore, so only its presence is kept here; the reader still checks all of it.
struct CleanJournal {
    bool icons_hidden = false;
    bool wallpaper = false;  // the journal holds a wallpaper snapshot
};

struct JournalAbsent {};      // no file, or one that cannot be read or is not UTF-8
struct JournalCorrupt {       // a file that is not a journal
    std::string description;  // the reader's description of the fault
};
using JournalRead = std::variant<JournalAbsent, JournalCorrupt, CleanJournal>;

// Reads the journal text strictly: one JSON value and white space around it; each record as an
// object of its keys (other keys skipped, none given twice) or as an array of its values in key
// order; booleans, a 32-bit unsigned colour, arrays and strings exactly where they belong, null
// only for "wallpaper".
std::expected<CleanJournal, std::string> parse_clean_journal(std::string_view text);
// The journal file: absent, corrupt or read.
JournalRead read_clean_journal(const std::filesystem::path& journal);

// The desktop's icon list, as far as this desktop has one.
struct DesktopIconList {
    // Whether the icon list is visible now; none when the desktop has no icon list (or none that
    // the program can reach). Empty: no icon list.
    std::function<std::optional<bool>()> visible;
    // Shows the icon list without activating it and without waiting for it.
    std::function<void()> show;
};

struct CleanRecovery {
    bool icons = false;      // the desktop icons were shown again
    bool wallpaper = false;  // the saved wallpaper was restored
    bool removed = false;    // the journal is gone
};

// Shows the desktop icons again and restores the wallpaper when the journal says they were
// changed, then removes the journal. A journal that cannot be read stays for the next start. The
// icons stay hidden when the desktop's own setting ("HideIcons" 1 in `registry`) hides them; a
// list that was shown is awaited on `clock` until it is visible, for at most 400 ms. This desktop
// cannot put a saved wallpaper back: that is logged, and the wallpaper counts as not restored.
CleanRecovery recover_clean_desktop(const std::filesystem::path& journal,
                                    platform::Registry* registry, const DesktopIconList& icons,
                                    platform::Clock& clock);

}  // namespace zv::app
