#include "zv-history/db.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "zv-core/unicode.h"
#include "zv-history/migrate.h"
#include "zv-history/rebuild.h"

namespace zv::history {

namespace {

// The schema script, run at every open. The column definitions are the stored format.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS captures ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "created_ms INTEGER NOT NULL, "
    "local_time TEXT NOT NULL, "
    "width INTEGER NOT NULL, "
    "height INTEGER NOT NULL, "
    "source TEXT NOT NULL, "
    "app TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL DEFAULT '', "
    "monitor INTEGER, "
    "bytes INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "saved_path TEXT, "
    "favorite INTEGER NOT NULL DEFAULT 0, "
    "tags TEXT NOT NULL DEFAULT '', "
    "pinned INTEGER NOT NULL DEFAULT 0, "
    "copied INTEGER NOT NULL DEFAULT 0, "
    "ocr_text TEXT, "
    "edit_base INTEGER, "
    "edit_json TEXT, "
    "file_rel TEXT NOT NULL, "
    "thumb_rel TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_created ON captures(created_ms DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_sha ON captures(sha256);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_app ON captures(app);\n"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS collections ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, "
    "used_ms INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS collection_items ("
    "collection_id INTEGER NOT NULL, "
    "capture_id INTEGER NOT NULL, "
    "position INTEGER NOT NULL, "
    "PRIMARY KEY (collection_id, capture_id));\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_capture ON collection_items(capture_id);\n";

// Derived structures that answer the listing and search queries faster while giving exactly
// their results. They live in the database, so the triggers keep them exact whichever
// connection writes; `app_counts` is rebuilt at every open all the same.
//
// - idx_collection_items_position: a collection's cover (its highest position) without a sort.
// - idx_captures_*_order: the newest-first order with its tie-break by id, as a whole, on its own
//   and within an application or the favourites, so a page (also far in) needs no sort.
// - idx_captures_stats: the columns the statistics add up, so they read an index, not the rows.
// - app_counts: captures per application, for the application list.
// - captures_fts: a trigram index over the eight searched texts, used only to narrow the rows a
//   search then filters with its own LIKE clause (see query.cpp), never to decide a match.
constexpr std::string_view kDerivedSchema =
    "CREATE INDEX IF NOT EXISTS idx_collection_items_position ON "
    "collection_items(collection_id, position);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_order ON captures(created_ms DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_app_order ON "
    "captures(app, created_ms DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_favorite_order ON "
    "captures(favorite, created_ms DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_captures_stats ON "
    "captures(local_time, bytes, pinned, copied);\n"
    "CREATE TABLE IF NOT EXISTS app_counts (app PRIMARY KEY, n INTEGER NOT NULL);\n"
    "CREATE TRIGGER IF NOT EXISTS captures_apps_ai AFTER INSERT ON captures BEGIN "
    "INSERT INTO app_counts(app, n) VALUES (NEW.app, 1) ON CONFLICT(app) DO UPDATE SET n = n + 1; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS captures_apps_ad AFTER DELETE ON captures BEGIN "
    "UPDATE app_counts SET n = n - 1 WHERE app = OLD.app; "
    "DELETE FROM app_counts WHERE app = OLD.app AND n <= 0; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS captures_apps_au AFTER UPDATE OF app ON captures BEGIN "
    "UPDATE app_counts SET n = n - 1 WHERE app = OLD.app; "
    "DELETE FROM app_counts WHERE app = OLD.app AND n <= 0; "
    "INSERT INTO app_counts(app, n) VALUES (NEW.app, 1) ON CONFLICT(app) DO UPDATE SET n = n + 1; "
    "END;\n";

// The searched expressions of a row, in the order of the search clause.
#define ZV_SEARCH_VALUES(R)                                                              \
    R ".app, " R ".title, " R ".tags, IFNULL(" R ".saved_path,''), " R ".local_time, " R \
      ".source, IFNULL(" R ".ocr_text,''), CAST(" R ".width AS TEXT) || 'x' || CAST(" R  \
      ".height AS TEXT)"
#define ZV_SEARCH_COLUMNS "app, title, tags, saved_path, local_time, source, ocr_text, size"

constexpr std::string_view kSearchTable =
    "CREATE VIRTUAL TABLE captures_fts USING fts5(" ZV_SEARCH_COLUMNS
    ", content='', tokenize='trigram');\n"
    "INSERT INTO captures_fts(rowid, " ZV_SEARCH_COLUMNS
    ") SELECT id, " ZV_SEARCH_VALUES("captures") " FROM captures;\n";

constexpr std::string_view kSearchTriggers =
    "CREATE TRIGGER IF NOT EXISTS captures_search_ai AFTER INSERT ON captures BEGIN "
    "INSERT INTO captures_fts(rowid, " ZV_SEARCH_COLUMNS ") VALUES (NEW.id, " ZV_SEARCH_VALUES(
        "NEW") "); END;\n"
    "CREATE TRIGGER IF NOT EXISTS captures_search_ad AFTER DELETE ON captures BEGIN "
    "INSERT INTO captures_fts(captures_fts, rowid, " ZV_SEARCH_COLUMNS
    ") VALUES ('delete', OLD.id, " ZV_SEARCH_VALUES("OLD") "); END;\n"
    "CREATE TRIGGER IF NOT EXISTS captures_search_au AFTER UPDATE OF id, app, title, tags, "
    "saved_path, local_time, source, ocr_text, width, height ON captures BEGIN "
    "INSERT INTO captures_fts(captures_fts, rowid, " ZV_SEARCH_COLUMNS
    ") VALUES ('delete', OLD.id, " ZV_SEARCH_VALUES("OLD") "); "
    "INSERT INTO captures_fts(rowid, " ZV_SEARCH_COLUMNS ") VALUES (NEW.id, " ZV_SEARCH_VALUES(
        "NEW") "); END;\n";

#undef ZV_SEARCH_VALUES
#undef ZV_SEARCH_COLUMNS

HistoryError db_error(sqlite3* db) {
    return HistoryError::database(db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

std::string display(const HistoryError& e) {
    switch (e.kind) {
        case HistoryError::Kind::Database:
            return "database: " + e.text;
        case HistoryError::Kind::Io:
            return "io: " + e.text;
        case HistoryError::Kind::Image:
            return "image: " + e.text;
        case HistoryError::Kind::NotFound:
            return "not found";
        case HistoryError::Kind::TooLarge:
            return "too large";
    }
    return "database: " + e.text;
}

core::MessageKey message_key(const HistoryError& e) {
    switch (e.kind) {
        case HistoryError::Kind::NotFound:
            return core::MessageKey(kErrorUnknown);
        case HistoryError::Kind::TooLarge:
            return core::MessageKey(kErrorTooLarge);
        default:
            return core::MessageKey(kErrorHistory);
    }
}

// ---- Statement ------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (m_stmt) sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (m_stmt) sqlite3_finalize(m_stmt);
}

HistoryError Statement::error() const { return db_error(m_db); }

HistoryResult<void> Statement::bind_all(std::initializer_list<SqlValue> values) {
    return bind_all(std::vector<SqlValue>(values));
}

HistoryResult<void> Statement::bind_all(const std::vector<SqlValue>& values) {
    const int expected = sqlite3_bind_parameter_count(m_stmt);
    if (static_cast<std::size_t>(expected) != values.size()) {
        return fail(HistoryError::database(
            "wrong number of parameters to bind: " + std::to_string(values.size()) + " for " +
            std::to_string(expected)));
    }
    int index = 1;
    for (const SqlValue& v : values) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(m_stmt, index);
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(m_stmt, index, *i);
        } else {
            const std::string_view s = std::get<std::string_view>(v);
            // An empty view may have no data pointer; SQLite would bind that as NULL.
            rc = sqlite3_bind_text64(m_stmt, index, s.data() ? s.data() : "", s.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return fail(error());
        ++index;
    }
    return {};
}

HistoryResult<bool> Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error());
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

namespace {

HistoryError column_type_error(sqlite3_stmt* stmt, int col, std::string_view wanted) {
    const char* name = sqlite3_column_name(stmt, col);
    return HistoryError::database(fmt::format("invalid column type at index {} ({}): wanted {}",
                                              col, name ? name : "?", wanted));
}

}  // namespace

HistoryResult<std::int64_t> Statement::integer(int col) const {
    if (sqlite3_column_type(m_stmt, col) != SQLITE_INTEGER) {
        return fail(column_type_error(m_stmt, col, "integer"));
    }
    return sqlite3_column_int64(m_stmt, col);
}

HistoryResult<std::optional<std::int64_t>> Statement::opt_integer(int col) const {
    const int type = sqlite3_column_type(m_stmt, col);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return fail(column_type_error(m_stmt, col, "integer or null"));
    return std::optional<std::int64_t>{sqlite3_column_int64(m_stmt, col)};
}

HistoryResult<std::uint32_t> Statement::uint32(int col) const {
    const std::int64_t v = ZV_TRY(integer(col));
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        return fail(
            HistoryError::database(fmt::format("integer {} out of range at index {}", v, col)));
    }
    return static_cast<std::uint32_t>(v);
}

HistoryResult<std::string> Statement::text(int col) const {
    if (sqlite3_column_type(m_stmt, col) != SQLITE_TEXT) {
        return fail(column_type_error(m_stmt, col, "text"));
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    const int n = sqlite3_column_bytes(m_stmt, col);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

HistoryResult<std::optional<std::string>> Statement::opt_text(int col) const {
    const int type = sqlite3_column_type(m_stmt, col);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return fail(column_type_error(m_stmt, col, "text or null"));
    return std::optional<std::string>{ZV_TRY(text(col))};
}

HistoryResult<bool> Statement::boolean(int col) const { return ZV_TRY(integer(col)) != 0; }

// ---- HistoryLibrary -------------------------------------------------------------------------

HistoryLibrary::HistoryLibrary(HistoryLibrary&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_db(std::exchange(other.m_db, nullptr)),
      m_rebuilt(std::move(other.m_rebuilt)) {}

HistoryLibrary& HistoryLibrary::operator=(HistoryLibrary&& other) noexcept {
    if (this != &other) {
        if (m_db) sqlite3_close_v2(m_db);
        m_folder = std::move(other.m_folder);
        m_db = std::exchange(other.m_db, nullptr);
        m_rebuilt = std::move(other.m_rebuilt);
    }
    return *this;
}

HistoryLibrary::~HistoryLibrary() {
    if (m_db) sqlite3_close_v2(m_db);
}

HistoryResult<Statement> HistoryLibrary::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) !=
        SQLITE_OK) {
        return fail(db_error(m_db));
    }
    if (stmt == nullptr) return fail(HistoryError::database("empty statement"));
    Statement result(m_db, stmt);
    // One statement per call: trailing SQL would be silently dropped otherwise.
    if (tail != nullptr) {
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        if (!core::trim_unicode(rest).empty() && core::trim_unicode(rest) != ";") {
            return fail(HistoryError::database("multiple statements given"));
        }
    }
    return result;
}

HistoryResult<std::int64_t> HistoryLibrary::execute(std::string_view sql,
                                                    std::initializer_list<SqlValue> values) {
    Statement stmt = ZV_TRY(prepare(sql));
    ZV_TRY(stmt.bind_all(values));
    if (ZV_TRY(stmt.step())) {
        return fail(
            HistoryError::database("Execute returned results - did you mean to call "
                                   "query?"));
    }
    return static_cast<std::int64_t>(sqlite3_changes64(m_db));
}

HistoryResult<void> HistoryLibrary::execute_script(std::string_view sql) {
    std::string owned(sql);
    char* message = nullptr;
    if (sqlite3_exec(m_db, owned.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        return fail(HistoryError::database(std::move(text)));
    }
    return {};
}

std::int64_t HistoryLibrary::last_insert_id() const { return sqlite3_last_insert_rowid(m_db); }

bool HistoryLibrary::in_transaction() const { return sqlite3_get_autocommit(m_db) == 0; }

bool HistoryLibrary::roll_back_stale_transaction() {
    if (!in_transaction()) return false;
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
}

namespace {

HistoryResult<void> create_derived_structures(HistoryLibrary& library) {
    Transaction tx = ZV_TRY(Transaction::begin(library));
    ZV_TRY(library.execute_script(kDerivedSchema));
    ZV_TRY(library.execute_script(
        "DELETE FROM app_counts; INSERT INTO app_counts(app, n) SELECT app, COUNT(*) FROM "
        "captures GROUP BY app;"));
    const bool has_search =
        ZV_TRY(query_single_value(
            library, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'captures_fts'")) > 0;
    if (!has_search) ZV_TRY(library.execute_script(kSearchTable));
    ZV_TRY(library.execute_script(kSearchTriggers));
    return tx.commit();
}

}  // namespace

// Builds the library object of a connection, and records its rebuild, for the opening steps below.
struct DatabaseOpener {
    static HistoryLibrary make(const std::filesystem::path& folder, sqlite3* db) {
        return HistoryLibrary(folder, db);
    }
    static void set_rebuilt(HistoryLibrary& library, LibraryRebuild rebuild) {
        library.m_rebuilt = std::move(rebuild);
    }
};

namespace {

// Why one open of the database failed; `damaged` when the file itself is at fault, so that a new
// library in its place is the way out (a lock held elsewhere or a missing folder is not).
struct OpenFailure {
    HistoryError error;
    bool damaged = false;
    bool foreign = false;  // a sound database whose schema is not the library's
};

bool is_damage_code(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_READONLY;
}

bool exists_as_entry(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

// Opens one database file of the library; with `must_know_store`, one that names none of the
// store's images fails as damaged before anything is written into it.
std::expected<HistoryLibrary, OpenFailure> open_database(const std::filesystem::path& folder,
                                                         std::string_view name,
                                                         bool must_know_store = false) {
    const std::filesystem::path file = folder / name;
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(file, ec).type();
    if (!ec && type != std::filesystem::file_type::not_found &&
        type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::symlink) {
        return std::unexpected(
            OpenFailure{HistoryError::database(fmt::format("{} is not a file", name)), true});
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        OpenFailure f{db_error(db), db != nullptr && is_damage_code(sqlite3_extended_errcode(db))};
        sqlite3_close_v2(db);
        return std::unexpected(std::move(f));
    }
    // Closes the connection on every early return.
    HistoryLibrary library = DatabaseOpener::make(folder, db);
    const auto failed = [&](HistoryError e) {
        return std::unexpected(
            OpenFailure{std::move(e), is_damage_code(sqlite3_extended_errcode(db))});
    };
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return failed(db_error(db));
    // SQLite opens a file it may not write read-only without saying so: every later recording
    // would fail.
    if (sqlite3_db_readonly(db, "main") == 1) {
        return std::unexpected(
            OpenFailure{HistoryError::database(fmt::format("{} can only be read", name)), true});
    }

    const auto run = [&](std::string_view sql) -> std::expected<void, OpenFailure> {
        if (auto done = library.execute_script(sql); !done) return failed(done.error());
        return {};
    };
    {
        auto check = library.prepare("PRAGMA quick_check(1)");
        if (!check) return failed(check.error());
        auto row = check->step();
        if (!row) return failed(row.error());
        auto verdict = *row ? check->text(0) : HistoryResult<std::string>(std::string());
        if (!verdict) return failed(verdict.error());
        if (*verdict != "ok") {
            return std::unexpected(
                OpenFailure{HistoryError::database("quick_check: " + *verdict), true});
        }
    }
    // A schema that is not ours is never written into: it is kept aside whole.
    if (auto foreign = foreign_schema(library); !foreign) {
        return failed(foreign.error());
    } else if (*foreign) {
        return std::unexpected(
            OpenFailure{HistoryError::database("schema not ours: " + **foreign), true, true});
    }
    // A database that names none of the store's images (an empty file, a new database beside
    // an existing store, another library's database) is not this library's record of them: it
    // is replaced like a damaged one, so that the images come back as items and nothing takes
    // them for files a killed capture left behind.
    if (must_know_store) {
        if (auto unknown = knows_none_of_the_store(library); !unknown) {
            return failed(unknown.error());
        } else if (*unknown) {
            return std::unexpected(OpenFailure{
                HistoryError::database("it names none of the image files in the library"), true});
        }
    }
    // The journal mode SQLite reports back is not checked: a file system without shared memory
    // keeps its old mode and the library still works.
    ZV_TRY(run("PRAGMA journal_mode = WAL"));
    ZV_TRY(run("PRAGMA synchronous = NORMAL"));
    // An older table of ours gains its missing columns before the schema's indexes name them,
    // and a new one gains those the create statement leaves out.
    if (auto added = add_missing_columns(library); !added) return failed(added.error());
    ZV_TRY(run(kSchema));
    if (auto added = add_missing_columns(library); !added) return failed(added.error());
    if (auto done =
            library.execute("INSERT OR IGNORE INTO meta(key, value) VALUES ('schema_version', ?1)",
                            {kSchemaVersion});
        !done) {
        return failed(done.error());
    }
    const std::string since =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    if (auto done = library.execute("INSERT OR IGNORE INTO meta(key, value) VALUES (?1, ?2)",
                                    {kKnownSinceKey, std::string_view(since)});
        !done) {
        return failed(done.error());
    }
    if (auto done = create_derived_structures(library); !done) return failed(done.error());
    return library;
}

constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

// Moves a database's journal files after the database itself; one that cannot be moved is
// removed, as it would be read into whatever database comes to have the old name.
void move_journals(const std::filesystem::path& file, const std::filesystem::path& moved_to) {
    for (const char* suffix : kJournalSuffixes) {
        std::filesystem::path from = file;
        from += suffix;
        if (!exists_as_entry(from)) continue;
        std::filesystem::path to = moved_to;
        to += suffix;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            std::error_code ec;
            std::filesystem::remove_all(from, ec);
        }
    }
}

void remove_database_files(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    for (const char* suffix : kJournalSuffixes) {
        std::filesystem::path journal = file;
        journal += suffix;
        std::filesystem::remove(journal, ec);
    }
}

// The first free backup name of the damaged database; none when all are taken.
std::optional<std::filesystem::path> damaged_backup_path(const std::filesystem::path& file) {
    for (int n = 0; n < kDamagedBackupSlots; ++n) {
        std::filesystem::path candidate = file;
        candidate += fmt::format(".corrupt-{}", n);
        if (!exists_as_entry(candidate)) return candidate;
    }
    std::filesystem::path last = file;
    last += ".corrupt";
    if (!exists_as_entry(last)) return last;
    return std::nullopt;
}

// Moves the damaged database aside with its journal files, so that nothing of it is read into
// the new one. Gives the new name, or the system's reason as the log keeps it.
core::Result<std::filesystem::path> set_damaged_aside(const std::filesystem::path& file) {
    const auto aside = damaged_backup_path(file);
    if (!aside) return core::fail(core::CoreError::other("every backup name is taken"));
    if (::rename(file.c_str(), aside->c_str()) != 0) {
        return core::fail(core::CoreError::other(std::strerror(errno)));
    }
    move_journals(file, *aside);
    return *aside;
}

// Copies a database that can still be read but not written into `to` (a file that does not
// exist yet) with SQLite's backup, after checking it; false, with nothing left at `to`, when it
// cannot be read or fails its check.
bool copy_readable_database(const std::filesystem::path& from, const std::filesystem::path& to) {
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        bool sound = false;
        if (sqlite3_prepare_v2(source, "PRAGMA quick_check(1)", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
            const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            sound = verdict != nullptr && std::string_view(verdict) == "ok";
        }
        sqlite3_finalize(check);
        if (sound &&
            sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK) {
            if (sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main")) {
                copied = sqlite3_backup_step(backup, -1) == SQLITE_DONE;
                copied = sqlite3_backup_finish(backup) == SQLITE_OK && copied;
            }
        }
    }
    sqlite3_close_v2(target);
    sqlite3_close_v2(source);
    if (!copied) remove_database_files(to);
    return copied;
}

// Moves a stand-in database into the library's own name once the damaged one has been kept aside.
bool move_stand_in_into_place(const std::filesystem::path& folder) {
    const std::filesystem::path from = folder / kStandInDatabaseFileName;
    const std::filesystem::path to = folder / kDatabaseFileName;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    move_journals(from, to);
    return true;
}

}  // namespace

namespace {

// Opens the stand-in database, beside a damaged library.db that cannot be moved aside. A new
// stand-in is filled from the damaged database when that can still be read and passes its check
// (an immutable file), else from the image files; either way the user is told once. A stand-in
// that is itself damaged is kept aside and built again.
HistoryResult<HistoryLibrary> open_stand_in(const std::filesystem::path& folder,
                                            const std::string& damage, const std::string& why) {
    const std::filesystem::path old_file = folder / kDatabaseFileName;
    const std::filesystem::path file = folder / kStandInDatabaseFileName;
    if (exists_as_entry(file)) {
        auto opened = open_database(folder, kStandInDatabaseFileName);
        if (opened) {
            core::log_warn(core::log_target::kAppState,
                           "library.db still cannot be moved aside ({}); the library is {}",
                           core::escape_log_text(why), kStandInDatabaseFileName);
            return std::move(opened).value();
        }
        if (!opened.error().damaged) return fail(std::move(opened).error().error);
        if (auto aside = set_damaged_aside(file); !aside) {
            return fail(HistoryError::database(
                fmt::format("{} is damaged ({}) and could not be "
                            "kept aside: {}",
                            kStandInDatabaseFileName, display(opened.error().error),
                            core::format_core_error(aside.error()))));
        }
    }
    bool copied = copy_readable_database(old_file, file);
    auto fresh = open_database(folder, kStandInDatabaseFileName);
    if (!fresh && copied && fresh.error().foreign) {
        // A copy of a schema that is not ours is no library either: the images make it.
        remove_database_files(file);
        copied = false;
        fresh = open_database(folder, kStandInDatabaseFileName);
    }
    if (!fresh) return fail(std::move(fresh).error().error);
    LibraryRebuild rebuild{old_file, damage, 0, 0};
    if (copied) {
        rebuild.readded = static_cast<std::uint64_t>(
            ZV_TRY(query_single_value(*fresh, "SELECT COUNT(*) FROM captures")));
    } else {
        ZV_TRY(readd_library_images(*fresh, rebuild));
    }
    core::log_warn(core::log_target::kAppState,
                   "library.db is damaged ({}) and cannot be moved aside ({}); a new library in "
                   "{} holds {} captures ({}), {} unreadable left out; it takes library.db's "
                   "place once that can be moved",
                   core::escape_log_text(damage), core::escape_log_text(why),
                   kStandInDatabaseFileName, rebuild.readded,
                   copied ? "copied from library.db" : "the image files re-added",
                   rebuild.unreadable);
    DatabaseOpener::set_rebuilt(*fresh, std::move(rebuild));
    return std::move(fresh).value();
}

}  // namespace

HistoryResult<HistoryLibrary> open_library(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder / kItemsFolder, ec);
    if (ec) return fail(HistoryError::io(ec.message()));

    const std::filesystem::path file = folder / kDatabaseFileName;
    if (!core::is_valid_utf8(file.string())) {
        return fail(HistoryError::database("library path is not valid Unicode"));
    }
    // A stand-in from an earlier start takes the library's name as soon as the damaged one can
    // be moved aside (or is gone).
    if (exists_as_entry(folder / kStandInDatabaseFileName)) {
        if (!exists_as_entry(file)) {
            if (move_stand_in_into_place(folder)) {
                core::log_warn(core::log_target::kAppState, "{} is now library.db",
                               kStandInDatabaseFileName);
            }
        } else if (auto aside = set_damaged_aside(file); aside) {
            if (move_stand_in_into_place(folder)) {
                core::log_warn(core::log_target::kAppState,
                               "the damaged library.db is kept aside as {}; {} is now library.db",
                               core::escape_log_text(aside->filename().string()),
                               kStandInDatabaseFileName);
            }
        } else {
            return open_stand_in(folder, "kept from an earlier start",
                                 core::format_core_error(aside.error()));
        }
    }
    auto opened = open_database(folder, kDatabaseFileName, true);
    if (opened) return std::move(opened).value();
    if (!opened.error().damaged || !exists_as_entry(file)) {
        return fail(std::move(opened).error().error);
    }
    const bool foreign = opened.error().foreign;
    const std::string damage = display(opened.error().error);
    const auto aside = set_damaged_aside(file);
    if (!aside) {
        const std::string why = core::format_core_error(aside.error());
        core::log_error(core::log_target::kAppState,
                        "library.db is damaged ({}) and could not be kept aside: {}",
                        core::escape_log_text(damage), core::escape_log_text(why));
        return open_stand_in(folder, damage, why);
    }
    core::log_warn(core::log_target::kAppState,
                   "library.db is damaged ({}); kept aside as {}, building a new library",
                   core::escape_log_text(damage),
                   core::escape_log_text(aside->filename().string()));
    auto fresh = open_database(folder, kDatabaseFileName);
    if (!fresh) return fail(std::move(fresh).error().error);
    LibraryRebuild rebuild{*aside, damage, 0, 0};
    ZV_TRY(readd_library_images(*fresh, rebuild));
    const std::uint64_t taken_over = foreign ? take_over_details(*fresh, *aside) : 0;
    core::log_warn(core::log_target::kAppState,
                   "library rebuilt: {} images re-added ({} with the details of the old "
                   "database), {} unreadable left out",
                   rebuild.readded, taken_over, rebuild.unreadable);
    fresh->m_rebuilt = std::move(rebuild);
    return std::move(fresh).value();
}

// ---- Transaction ----------------------------------------------------------------------------

HistoryResult<Transaction> Transaction::begin(HistoryLibrary& library) {
    ZV_TRY(library.execute_script("BEGIN DEFERRED"));
    return Transaction(&library);
}

HistoryResult<void> Transaction::commit() {
    HistoryLibrary* library = std::exchange(m_library, nullptr);
    if (library == nullptr) return fail(HistoryError::database("no transaction is open"));
    auto done = library->execute_script("COMMIT");
    if (!done) {
        library->roll_back_stale_transaction();
        return done;
    }
    return {};
}

void Transaction::rollback() {
    if (HistoryLibrary* library = std::exchange(m_library, nullptr)) {
        library->roll_back_stale_transaction();
    }
}

// ---- one-value and one-column queries -------------------------------------------------------

HistoryResult<std::int64_t> query_single_value(HistoryLibrary& library, std::string_view sql,
                                               std::initializer_list<SqlValue> values) {
    Statement stmt = ZV_TRY(library.prepare(sql));
    ZV_TRY(stmt.bind_all(values));
    if (!ZV_TRY(stmt.step())) return fail(HistoryError::database(std::string(kNoRowsText)));
    return stmt.integer(0);
}

HistoryResult<std::vector<std::string>> query_text_column(HistoryLibrary& library,
                                                          std::string_view sql,
                                                          std::initializer_list<SqlValue> values) {
    Statement stmt = ZV_TRY(library.prepare(sql));
    ZV_TRY(stmt.bind_all(values));
    std::vector<std::string> out;
    while (ZV_TRY(stmt.step())) out.push_back(ZV_TRY(stmt.text(0)));
    return out;
}

HistoryResult<std::vector<std::int64_t>> query_int_column(HistoryLibrary& library,
                                                          std::string_view sql,
                                                          std::initializer_list<SqlValue> values) {
    Statement stmt = ZV_TRY(library.prepare(sql));
    ZV_TRY(stmt.bind_all(values));
    std::vector<std::int64_t> out;
    while (ZV_TRY(stmt.step())) out.push_back(ZV_TRY(stmt.integer(0)));
    return out;
}

// ---- HistorySlot ----------------------------------------------------------------------------

bool HistorySlot::is_open() {
    std::lock_guard lock(m_mutex);
    return m_library.has_value();
}

std::optional<LibraryRebuild> HistorySlot::take_rebuild() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_rebuild, std::nullopt);
}

void HistorySlot::recover_locked() {
    if (m_library && m_library->roll_back_stale_transaction()) {
        core::log_warn(core::log_target::kAppState,
                       "history: rolled back a transaction left open by an earlier failure");
    }
}

}  // namespace zv::history
