#include "zv-history/db.h"

#include <malloc.h>
#include <sqlite3.h>

#include <limits>
#include <mutex>
#include <system_error>

#include "zv-core/unicode.h"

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

struct UpgradeColumn {
    std::string_view name;
    std::string_view type;
};
// Columns that older schemas lack, added in this order. The statement text joins only these
// fixed names.
constexpr UpgradeColumn kUpgradeColumns[] = {
    {"edit_base", "INTEGER"},
    {"edit_json", "TEXT"},
    {"ocr_lines", "TEXT"},
};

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

std::string message_key(const HistoryError& e) {
    switch (e.kind) {
        case HistoryError::Kind::NotFound:
            return std::string(kErrorUnknown);
        case HistoryError::Kind::TooLarge:
            return std::string(kErrorTooLarge);
        default:
            return std::string(kErrorHistory);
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
    : m_folder(std::move(other.m_folder)), m_db(std::exchange(other.m_db, nullptr)) {}

HistoryLibrary& HistoryLibrary::operator=(HistoryLibrary&& other) noexcept {
    if (this != &other) {
        if (m_db) sqlite3_close_v2(m_db);
        m_folder = std::move(other.m_folder);
        m_db = std::exchange(other.m_db, nullptr);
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

void keep_freed_heap_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
        // glibc gives the top of the heap back to the system as soon as more than 128 KiB are
        // free there, so each query that builds and drops its rows paid for trimming and for the
        // page faults of growing again. Freed memory now stays for the next query, and blocks up
        // to the size glibc itself would end up mapping separately come from the heap.
        mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
        mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    });
}

HistoryResult<HistoryLibrary> open_library(const std::filesystem::path& folder) {
    keep_freed_heap_memory();
    std::error_code ec;
    std::filesystem::create_directories(folder / kItemsFolder, ec);
    if (ec) return fail(HistoryError::io(ec.message()));

    const std::string db_path = (folder / kDatabaseFileName).string();
    if (!core::is_valid_utf8(db_path)) {
        return fail(HistoryError::database("library path is not valid Unicode"));
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        HistoryError e = db_error(db);
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    HistoryLibrary library(folder, db);  // closes the connection on every early return
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return fail(db_error(db));

    // The journal mode SQLite reports back is not checked: a file system without shared memory
    // keeps its old mode and the library still works.
    ZV_TRY(library.execute_script("PRAGMA journal_mode = WAL"));
    ZV_TRY(library.execute_script("PRAGMA synchronous = NORMAL"));
    ZV_TRY(library.execute_script(kSchema));

    for (const UpgradeColumn& column : kUpgradeColumns) {
        Statement probe =
            ZV_TRY(library.prepare("SELECT 1 FROM pragma_table_info('captures') WHERE name = ?1"));
        ZV_TRY(probe.bind_all({column.name}));
        const bool present = ZV_TRY(probe.step());
        if (!present) {
            ZV_TRY(library.execute_script(
                fmt::format("ALTER TABLE captures ADD COLUMN {} {}", column.name, column.type)));
        }
    }
    ZV_TRY(library.execute("INSERT OR IGNORE INTO meta(key, value) VALUES ('schema_version', ?1)",
                           {kSchemaVersion}));
    ZV_TRY(create_derived_structures(library));
    return library;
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

void HistorySlot::recover_locked() {
    if (m_library && m_library->roll_back_stale_transaction()) {
        core::log_warn(core::log_target::kAppState,
                       "history: rolled back a transaction left open by an earlier failure");
    }
}

}  // namespace zv::history
