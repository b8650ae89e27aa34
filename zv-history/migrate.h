#pragma once
// Whether a database is this library's and how an older one becomes current: the columns of the
// library's tables, which of them an older database may lack and gain in place, what makes a
// schema another program's (or one of ours that cannot be upgraded in place), and what a new
// library built from the image files takes over from the database it replaces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zv-history/db.h"

namespace zv::history {

// The `meta` key of the time (Unix milliseconds) from which this database has recorded every
// capture of the store: written when the database is created (or first opened by a program that
// keeps it), never changed. A stored file of an earlier capture that no row names was never
// known to this database, so it is never taken for a capture of its own that a kill cut short.
inline constexpr std::string_view kKnownSinceKey = "store_known_since_ms";
// The `meta` key of a database built from the store's image files (its time): it holds every
// image that could be read back, also when that was none.
inline constexpr std::string_view kBuiltFromStoreKey = "built_from_store_ms";

// A column of `captures`: its definition as the create statement writes it, and whether an older
// table without it gains it in place (it may be NULL or has a default).
struct CaptureColumn {
    std::string_view name;
    std::string_view definition;
    bool addable;
};
inline constexpr CaptureColumn kCaptureColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", false},
    {"created_ms", "INTEGER NOT NULL", false},
    {"local_time", "TEXT NOT NULL", false},
    {"width", "INTEGER NOT NULL", false},
    {"height", "INTEGER NOT NULL", false},
    {"source", "TEXT NOT NULL", false},
    {"app", "TEXT NOT NULL DEFAULT ''", true},
    {"title", "TEXT NOT NULL DEFAULT ''", true},
    {"monitor", "INTEGER", true},
    {"bytes", "INTEGER NOT NULL", false},
    {"sha256", "TEXT NOT NULL", false},
    {"saved_path", "TEXT", true},
    {"favorite", "INTEGER NOT NULL DEFAULT 0", true},
    {"tags", "TEXT NOT NULL DEFAULT ''", true},
    {"pinned", "INTEGER NOT NULL DEFAULT 0", true},
    {"copied", "INTEGER NOT NULL DEFAULT 0", true},
    {"ocr_text", "TEXT", true},
    {"edit_base", "INTEGER", true},
    {"edit_json", "TEXT", true},
    {"file_rel", "TEXT NOT NULL", false},
    {"thumb_rel", "TEXT NOT NULL", false},
    // Never in the create statement: every database gains it in place.
    {"ocr_lines", "TEXT", true},
};

// Why the database's schema is not one this library can open as it is: a table or view of another
// program, or a table of ours without a column it cannot gain in place ("captures has no column
// created_ms"). Nothing for a new database and for ours, older or current.
HistoryResult<std::optional<std::string>> foreign_schema(HistoryLibrary& library);

// Adds to an existing `captures` the addable columns it lacks, in the order above.
HistoryResult<void> add_missing_columns(HistoryLibrary& library);

// Whether the image store holds image files of which no row names a single one: such a database
// is not the library's own record of its images.
HistoryResult<bool> knows_none_of_the_store(HistoryLibrary& library);

// Takes over into a new library, built from the image files, what the database kept aside at
// `aside` says about the same images (matched by their stored path): the texts, counters,
// favourites and recognised text its rows hold in columns of ours, and its collections with the
// members found again. Gives the number of captures whose details were taken over; a database that
// cannot be read that way gives 0 and changes nothing.
std::uint64_t take_over_details(HistoryLibrary& library, const std::filesystem::path& aside);

}  // namespace zv::history
