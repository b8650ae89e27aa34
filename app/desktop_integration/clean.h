#pragma once
// The clean desktop's journal and its repair at start, after a run that did not end cleanly.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "platform/clock.h"
#include "platform/desktop_look.h"
#include "platform/platform.h"
#include "zv-core/error.h"

namespace zv::app {

inline constexpr std::string_view kCleanJournalName = "clean-desktop.json";
inline constexpr std::string_view kExplorerAdvancedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
// After showing the icon list, how long the recovery waits for it to become visible, and how
// often it looks.
inline constexpr platform::Duration kIconShowWait = std::chrono::milliseconds(400);
inline constexpr platform::Duration kIconShowPoll = std::chrono::milliseconds(5);

using platform::MonitorWallpaper;
using platform::WallpaperSnapshot;

// The journal: what the clean desktop has changed on the desktop and not yet put back. The empty
// journal (nothing changed) is never a file.
struct Journal {
    bool icons_hidden = false;
    std::optional<WallpaperSnapshot> wallpaper;  // taken just before a solid colour was applied
    bool empty() const { return !icons_hidden && !wallpaper; }
    bool operator==(const Journal&) const = default;
};

struct JournalAbsent {};      // no file
struct JournalCorrupt {       // a file that cannot be read, is not text or is not a journal
    std::string description;  // the reader's description of the fault
};
using JournalRead = std::variant<JournalAbsent, JournalCorrupt, Journal>;

// Reads the journal text strictly: one JSON value and white space around it; each record as an
// object of its keys (other keys skipped, none given twice) or as an array of its values in key
// order; booleans, a 32-bit unsigned colour, arrays and strings exactly where they belong, null
// only for "wallpaper". A refused text's error carries the reader's description.
core::Result<Journal> parse_journal(std::string_view text);
// The journal file: absent, corrupt or read.
JournalRead read_clean_journal(const std::filesystem::path& journal);

// The file's text: pretty-printed, two spaces, keys in order, "wallpaper" always present.
std::string journal_text(const Journal& journal);
// Writes the journal through "<name>.json.tmp", flushed, then renamed over it; the empty journal
// deletes the file instead (no file is success).
std::expected<void, std::error_code> write_journal_file(const Journal& journal,
                                                        const std::filesystem::path& path);

}  // namespace zv::app
