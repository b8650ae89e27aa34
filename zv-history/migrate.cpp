/*
 * Decides whether an existing database can serve as the library, brings its captures table up to
 * date and carries user details over from an old database. foreign_schema tolerates missing
 * columns marked addable, and add_missing_columns supplies exactly those. knows_none_of_the_store
 * tells whether the store holds images that the database has no record of. take_over_details
 * attaches the old file as "old" and copies into captures rows that already exist in main, matched
 * by file_rel, so those rows must be in place before it is called.
 */
#include "zv-history/migrate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-history/rebuild.h"
#include "zv-history/store.h"

namespace zv::history {
namespace {

struct TableShape {
    std::string_view name;
    std::vector<std::string_view> columns;  // every column it must have
};

// The library's tables besides `captures`, with the columns the program reads and writes.
const TableShape kOtherTables[] = {
    {"meta", {"key", "value"}},
    {"collections", {"id", "name", "created_ms", "used_ms"}},
    {"collection_items", {"collection_id", "capture_id", "position"}},
    {"app_counts", {"app", "n"}},
};

// The prefixes let through the full-text index with its helper tables and SQLite's own internal
// tables, such as sqlite_sequence.
bool is_ours(std::string_view table) {
    if (table == "captures" || table.starts_with("captures_fts") || table.starts_with("sqlite_")) {
        return true;
    }
    for (const TableShape& t : kOtherTables) {
        if (t.name == table) return true;
    }
    return false;
}

HistoryResult<std::set<std::string>> columns_of(HistoryLibrary& library, std::string_view table,
                                                std::string_view schema = "main") {
    auto names = ZV_TRY(
        query_text_column(library, "SELECT name FROM pragma_table_info(?1, ?2)", {table, schema}));
    return std::set<std::string>(names.begin(), names.end());
}

// On false, missing views the first absent name in wanted; on true it is left untouched.
bool has_all(const std::set<std::string>& have, const std::vector<std::string_view>& wanted,
             std::string_view& missing) {
    for (std::string_view c : wanted) {
        if (!have.contains(std::string(c))) {
            missing = c;
            return false;
        }
    }
    return true;
}

}  // namespace

// An empty result means the schema is acceptable; otherwise the text names the first mismatch,
// such as "a table notes" or "meta is a view". Tables that are absent altogether are not reported,
// so an empty database passes.
HistoryResult<std::optional<std::string>> foreign_schema(HistoryLibrary& library) {
    Statement stmt = ZV_TRY(library.prepare(
        "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY name"));
    std::vector<std::pair<std::string, std::string>> entries;
    while (ZV_TRY(stmt.step())) entries.emplace_back(ZV_TRY(stmt.text(0)), ZV_TRY(stmt.text(1)));
    // Names and kinds are settled for all entries before any columns are read, so a foreign table
    // is reported ahead of a missing column.
    for (const auto& [name, type] : entries) {
        if (!is_ours(name)) return std::optional<std::string>(fmt::format("a {} {}", type, name));
        if (type != "table")
            return std::optional<std::string>(fmt::format("{} is a {}", name, type));
    }
    for (const auto& [name, type] : entries) {
        const auto have = ZV_TRY(columns_of(library, name));
        std::string_view missing;
        if (name == "captures") {
            for (const CaptureColumn& c : kCaptureColumns) {
                // A missing addable column is no mismatch, because add_missing_columns can create
                // it.
                if (!c.addable && !have.contains(std::string(c.name))) {
                    return std::optional<std::string>(
                        fmt::format("captures has no column {}", c.name));
                }
            }
            continue;
        }
        // Index and internal tables match no entry here, so their columns go unchecked.
        for (const TableShape& t : kOtherTables) {
            if (t.name == name && !has_all(have, t.columns, missing)) {
                return std::optional<std::string>(
                    fmt::format("{} has no column {}", name, missing));
            }
        }
    }
    return std::optional<std::string>();
}

// The present columns are read afresh on each call, so a run that failed halfway can be repeated
// and adds only what is still absent. SQLite accepts a NOT NULL column in ALTER TABLE only with a
// non-null default, which a new addable definition has to respect.
HistoryResult<void> add_missing_columns(HistoryLibrary& library) {
    const auto have = ZV_TRY(columns_of(library, "captures"));
    if (have.empty()) return {};  // no table yet: the create statement makes it whole
    for (const CaptureColumn& c : kCaptureColumns) {
        if (!c.addable || have.contains(std::string(c.name))) continue;
        // Only the fixed names and definitions above are joined into the statement.
        ZV_TRY(library.execute_script(
            fmt::format("ALTER TABLE captures ADD COLUMN {} {}", c.name, c.definition)));
    }
    return {};
}

// True only when the store has images and nothing ties the database to them. The tests run in
// order: a marker key in meta gives false, a missing captures table leaves the answer to the
// store, and one row whose file exists gives false.
HistoryResult<bool> knows_none_of_the_store(HistoryLibrary& library) {
    const auto has_table = [&](std::string_view name) -> HistoryResult<bool> {
        return ZV_TRY(query_single_value(
                   library, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                   {name})) > 0;
    };
    // A database built from the store, or one that has recorded it since it began, is its record
    // even when no row names a file: the user may have deleted every capture, and a file a kill
    // left behind after its row went is the sweep's, not a capture to bring back.
    if (ZV_TRY(has_table("meta")) &&
        ZV_TRY(query_single_value(library, "SELECT COUNT(*) FROM meta WHERE key = ?1 OR key = ?2",
                                  {kBuiltFromStoreKey, kKnownSinceKey})) > 0) {
        return false;
    }
    if (!ZV_TRY(has_table("captures"))) return store_has_images(library.folder());
    // An empty table, or one whose rows all name files that are gone, falls through to the store
    // check at the end.
    Statement rows = ZV_TRY(library.prepare("SELECT file_rel FROM captures ORDER BY id DESC"));
    while (ZV_TRY(rows.step())) {
        const auto rel = ZV_TRY(rows.opt_text(0));
        if (!rel) continue;
        const auto path = library_file_path(library, *rel);
        struct stat st {};
        // The path is tested first because a refused one has no value to pass on. lstat does not
        // follow links, so a symbolic link in place of the image does not count as the file.
        if (path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
    }
    return store_has_images(library.folder());
}

namespace {

struct TakenColumn {
    std::string_view name;
    std::string_view type;  // what the old value is read as
};
// What a row of the old database says that the image file cannot: where it came from, what the
// user made of it, and its recognised text. The size, digest and time are read from the file.
constexpr TakenColumn kTakenColumns[] = {
    {"local_time", "TEXT"}, {"source", "TEXT"},     {"app", "TEXT"},         {"title", "TEXT"},
    {"monitor", "INTEGER"}, {"saved_path", "TEXT"}, {"favorite", "INTEGER"}, {"tags", "TEXT"},
    {"pinned", "INTEGER"},  {"copied", "INTEGER"},  {"ocr_text", "TEXT"},    {"ocr_lines", "TEXT"},
};

// Gives the number of main rows that have a counterpart in the old database. Rows are matched by
// file_rel because ids in the two databases need not agree. An old value that is NULL leaves the
// one in main as it is.
HistoryResult<std::uint64_t> take_over(HistoryLibrary& library) {
    const auto old_captures = ZV_TRY(columns_of(library, "captures", "old"));
    // Also covers an old database without a captures table, whose column set is empty.
    if (!old_captures.contains("file_rel")) return 0;
    // One transaction spans the column updates, the collections and the count, so a failing step
    // does not commit half of the details.
    Transaction tx = ZV_TRY(Transaction::begin(library));
    for (const TakenColumn& c : kTakenColumns) {
        if (!old_captures.contains(std::string(c.name))) continue;
        // Only the fixed names and types above are joined into the statement.
        ZV_TRY(library.execute(fmt::format(
            "UPDATE main.captures SET {0} = (SELECT CAST(o.{0} AS {1}) FROM old.captures o "
            "WHERE o.file_rel = main.captures.file_rel AND o.{0} IS NOT NULL LIMIT 1) "
            "WHERE EXISTS (SELECT 1 FROM old.captures o WHERE o.file_rel = main.captures.file_rel "
            "AND o.{0} IS NOT NULL)",
            c.name, c.type)));
    }
    std::string_view missing;
    // Collections are optional: if a table or column is absent they are left out and the capture
    // details are still taken. The old id column is required because the links refer to captures
    // by it.
    const bool collections = old_captures.contains("id") &&
                             has_all(ZV_TRY(columns_of(library, "collections", "old")),
                                     {"id", "name", "created_ms", "used_ms"}, missing) &&
                             has_all(ZV_TRY(columns_of(library, "collection_items", "old")),
                                     {"collection_id", "capture_id", "position"}, missing);
    if (collections) {
        // Old collection ids are kept, so the links below can use them unchanged. Rows with a
        // non-integer id or a NULL in a required column are passed over, and a row that conflicts
        // with one in main is ignored.
        ZV_TRY(library.execute(
            "INSERT OR IGNORE INTO main.collections(id, name, created_ms, used_ms) "
            "SELECT CAST(id AS INTEGER), CAST(name AS TEXT), CAST(created_ms AS INTEGER), "
            "CAST(used_ms AS INTEGER) FROM old.collections WHERE typeof(id) = 'integer' AND name "
            "IS NOT NULL AND created_ms IS NOT NULL AND used_ms IS NOT NULL"));
        // Translates each link from the old capture id through file_rel to the new id. If old
        // capture 12 and main capture 4 name the same file, the link (3, 12) becomes (3, 4). Links
        // to captures without a row in main drop out in the join. This must follow the collections
        // insert, since only ids found in main.collections are accepted.
        ZV_TRY(library.execute(
            "INSERT OR IGNORE INTO main.collection_items(collection_id, capture_id, position) "
            "SELECT ci.collection_id, c.id, CAST(ci.position AS INTEGER) FROM "
            "old.collection_items ci JOIN old.captures o ON o.id = ci.capture_id JOIN "
            "main.captures c ON c.file_rel = o.file_rel WHERE ci.position IS NOT NULL AND "
            "ci.collection_id IN (SELECT id FROM main.collections)"));
    }
    // Counts matched rows, whether or not any of their columns changed.
    const std::int64_t taken = ZV_TRY(query_single_value(
        library,
        "SELECT COUNT(*) FROM main.captures c WHERE EXISTS (SELECT 1 FROM old.captures o WHERE "
        "o.file_rel = c.file_rel)"));
    ZV_TRY(tx.commit());
    return static_cast<std::uint64_t>(taken);
}

}  // namespace

// Failure is not passed on: 0 stands for an old file that cannot be attached, a failed takeover,
// or no matching rows. Only the failed takeover is logged.
std::uint64_t take_over_details(HistoryLibrary& library, const std::filesystem::path& aside) {
    const std::string name = aside.string();
    if (!library.execute("ATTACH DATABASE ?1 AS old", {std::string_view(name)})) return 0;
    // The result is held and not returned at once, so that the detach below runs on success and on
    // failure. The work sits in its own function so that its transaction and statements have ended
    // by then; SQLite refuses to detach a database still in use.
    auto taken = take_over(library);
    (void)library.execute_script("DETACH DATABASE old");
    if (!taken) {
        core::log_warn(core::log_target::kAppState,
                       "library: nothing taken over from the old database: {}",
                       core::escape_log_text(display(taken.error())));
        return 0;
    }
    return *taken;
}

}  // namespace zv::history
