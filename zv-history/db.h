#pragma once
// The history library's database: "library.db" under the library folder, its schema and the
// upgrade of older schemas, the one connection (`HistoryLibrary`), prepared statements with every
// value bound as a numbered parameter, transactions that roll back unless committed, and the
// history slot through which every user reaches the library under one lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::history {

// ---- errors ---------------------------------------------------------------------------------

struct HistoryError {
    enum class Kind : std::uint8_t { Database, Io, Image, NotFound, TooLarge };
    Kind kind = Kind::Database;
    std::string text;  // Database: SQLite's message; Io: the system's text; Image: the core text

    static HistoryError database(std::string t) { return {Kind::Database, std::move(t)}; }
    static HistoryError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static HistoryError image(std::string t) { return {Kind::Image, std::move(t)}; }
    static HistoryError not_found() { return {Kind::NotFound, {}}; }
    static HistoryError too_large() { return {Kind::TooLarge, {}}; }
    bool operator==(const HistoryError&) const = default;
};

template <typename T>
using HistoryResult = std::expected<T, HistoryError>;

inline std::unexpected<HistoryError> fail(HistoryError e) { return std::unexpected(std::move(e)); }

// "database: …", "io: …", "image: …", "not found", "too large".
std::string display(const HistoryError& e);
// The message key a command answers for an operation failure: "error.unknown" for NotFound,
// "error.tooLarge" for TooLarge, "error.history" otherwise.
core::MessageKey message_key(const HistoryError& e);

inline constexpr std::string_view kErrorHistory = "error.history";
inline constexpr std::string_view kErrorUnknown = "error.unknown";
inline constexpr std::string_view kErrorTooLarge = "error.tooLarge";

// ---- files and limits -----------------------------------------------------------------------

inline constexpr std::string_view kDatabaseFileName = "library.db";
// The library's database while a damaged "library.db" can be neither moved aside nor replaced
// (an immutable file): used from then on, and moved to "library.db" by the first open that can
// move the damaged one aside.
inline constexpr std::string_view kStandInDatabaseFileName = "library-new.db";
inline constexpr std::string_view kItemsFolder = "items";
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kSchemaVersion = "1";

// The column list every history row is read with (20 result columns, see query.h).
inline constexpr std::string_view kItemColumns =
    "id, created_ms, local_time, width, height, source, app, title, monitor, bytes, sha256, "
    "saved_path, favorite, tags, pinned, copied, file_rel, thumb_rel, ocr_text IS NOT NULL, "
    "(edit_json IS NOT NULL AND edit_base IN (SELECT id FROM captures))";

// ---- statements -----------------------------------------------------------------------------

// One value bound to a numbered parameter: NULL, an integer or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string_view>;

inline SqlValue sql_opt(const std::optional<std::int64_t>& v) {
    return v ? SqlValue{*v} : SqlValue{};
}
inline SqlValue sql_opt(const std::optional<std::string>& v) {
    return v ? SqlValue{std::string_view(*v)} : SqlValue{};
}

// A prepared statement, finalized when destroyed. Prepared when it is run; never cached.
class Statement {
public:
    Statement(Statement&& other) noexcept
        : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds ?1, ?2, … in order. The number of values must equal the statement's parameter count.
    HistoryResult<void> bind_all(std::initializer_list<SqlValue> values);
    HistoryResult<void> bind_all(const std::vector<SqlValue>& values);
    // Steps once: true with a row, false when done.
    HistoryResult<bool> step();
    // Makes the statement ready to be bound and run again within the same operation.
    void reset();

    // Column readers of the current row. Each fails with Database for NULL or another type.
    HistoryResult<std::int64_t> integer(int col) const;
    HistoryResult<std::optional<std::int64_t>> opt_integer(int col) const;
    HistoryResult<std::uint32_t> uint32(int col) const;
    HistoryResult<std::string> text(int col) const;
    HistoryResult<std::optional<std::string>> opt_text(int col) const;
    // A value read as 0 / not 0 (integers only).
    HistoryResult<bool> boolean(int col) const;

    sqlite3_stmt* raw() const { return m_stmt; }

private:
    friend class HistoryLibrary;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    HistoryError error() const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// ---- the library ----------------------------------------------------------------------------

class Transaction;
struct DatabaseOpener;

// A damaged "library.db" that opening found and replaced by a new library: the damaged file is
// kept aside under "library.db.corrupt-N" (the first free N from 0 to 99, else
// "library.db.corrupt") with its journal files, and the image files still in the library folder
// are recorded again in the new one. A damaged file that cannot be moved stays where it is and
// the new library is the stand-in beside it, filled with a copy of the damaged one when that can
// still be read and passes its check, else with the image files.
struct LibraryRebuild {
    std::filesystem::path aside;   // where the damaged database now is
    std::string damage;            // what was found, for the log
    std::uint64_t readded = 0;     // captures in the new library (images recorded again or copied)
    std::uint64_t unreadable = 0;  // image files that could not be read back and were left out
};
inline constexpr int kDamagedBackupSlots = 100;

// The open library: its folder and the one connection to "library.db". Owned by the history
// slot; moved, never copied. The connection is used under the slot's lock only, so it is opened
// without SQLite's own per-connection mutex.
class HistoryLibrary {
public:
    HistoryLibrary(HistoryLibrary&& other) noexcept;
    HistoryLibrary& operator=(HistoryLibrary&& other) noexcept;
    HistoryLibrary(const HistoryLibrary&) = delete;
    HistoryLibrary& operator=(const HistoryLibrary&) = delete;
    ~HistoryLibrary();

    const std::filesystem::path& folder() const { return m_folder; }
    sqlite3* connection() const { return m_db; }
    // Set when this open replaced a damaged database.
    const std::optional<LibraryRebuild>& rebuilt() const { return m_rebuilt; }

    HistoryResult<Statement> prepare(std::string_view sql);
    // Runs a statement for its effect with the values bound; a statement that gives a row fails.
    // Gives the number of rows changed.
    HistoryResult<std::int64_t> execute(std::string_view sql,
                                        std::initializer_list<SqlValue> values = {});
    // Runs a batch of parameterless statements (the schema script).
    HistoryResult<void> execute_script(std::string_view sql);
    std::int64_t last_insert_id() const;

    // Whether a transaction is open on the connection.
    bool in_transaction() const;
    // Rolls back a transaction that an earlier holder left open; true when there was one.
    bool roll_back_stale_transaction();

private:
    friend HistoryResult<HistoryLibrary> open_library(const std::filesystem::path& folder);
    friend struct DatabaseOpener;
    HistoryLibrary(std::filesystem::path folder, sqlite3* db)
        : m_folder(std::move(folder)), m_db(db) {}

    std::filesystem::path m_folder;
    sqlite3* m_db = nullptr;
    std::optional<LibraryRebuild> m_rebuilt;
};

// Creates the folder with "items", opens or creates "library.db" (busy timeout 5 s, WAL,
// synchronous NORMAL), checks it (quick_check), runs the schema script, adds the columns older
// schemas lack and records the schema version. A database that is damaged (not a database, fails
// its check, a folder in its place, or only readable) is kept aside and a new one is built with
// the store's images re-added (see LibraryRebuild); one that cannot be moved aside is left as it
// is and the library opens in the stand-in beside it (kStandInDatabaseFileName), which takes the
// library's name at the first open that can move the damaged one aside.
HistoryResult<HistoryLibrary> open_library(const std::filesystem::path& folder);

// "BEGIN DEFERRED" … "COMMIT". A transaction that is neither committed nor rolled back when the
// guard goes (an early return, an exception) is rolled back.
class Transaction {
public:
    static HistoryResult<Transaction> begin(HistoryLibrary& library);
    Transaction(Transaction&& other) noexcept
        : m_library(std::exchange(other.m_library, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction() { rollback(); }

    // Commits; a failed commit is rolled back and gives Database.
    HistoryResult<void> commit();
    void rollback();

private:
    explicit Transaction(HistoryLibrary* library) : m_library(library) {}
    HistoryLibrary* m_library = nullptr;
};

// ---- one-value and one-column queries -------------------------------------------------------

// The integer in the first column of the first row; no row is a Database failure.
HistoryResult<std::int64_t> query_single_value(HistoryLibrary& library, std::string_view sql,
                                               std::initializer_list<SqlValue> values = {});
// The first column of every row as text, in row order.
HistoryResult<std::vector<std::string>> query_text_column(
    HistoryLibrary& library, std::string_view sql, std::initializer_list<SqlValue> values = {});
// The first column of every row as an integer, in row order.
HistoryResult<std::vector<std::int64_t>> query_int_column(
    HistoryLibrary& library, std::string_view sql, std::initializer_list<SqlValue> values = {});

// The text SQLite gives for a query that needed a row and found none.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// ---- the history slot -----------------------------------------------------------------------

// A failure seen through the slot: the library could not be opened, or the operation failed.
struct SlotFailure {
    HistoryError error;
    bool at_open = false;
};

// What the pages receive for a slot failure: "error.history" when opening failed, else the key
// of the operation's error kind.
inline core::MessageKey slot_failure_key(const SlotFailure& f) {
    return f.at_open ? core::MessageKey(kErrorHistory) : message_key(f.error);
}

// The history slot of the application state: a lock over the library, opened by the first user
// and kept until the program ends. A failed open leaves the slot empty; the next use tries again.
class HistorySlot {
public:
    explicit HistorySlot(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    const std::filesystem::path& folder() const { return m_folder; }

    // Runs `op(HistoryLibrary&)` (giving HistoryResult<T>) under the lock, opening the library
    // first when needed. A failed open is logged at error level ("open library: …"), a failed
    // operation at warn level ("history: …"), both with the state target.
    template <typename Op>
    auto access(Op&& op)
        -> std::expected<typename std::invoke_result_t<Op&, HistoryLibrary&>::value_type,
                         SlotFailure> {
        std::lock_guard lock(m_mutex);
        if (!m_library) {
            auto opened = open_library(m_folder);
            if (!opened) {
                core::log_error(core::log_target::kAppState, "open library: {}",
                                core::escape_log_text(display(opened.error())));
                return std::unexpected(SlotFailure{std::move(opened).error(), true});
            }
            m_library.emplace(std::move(opened).value());
            m_rebuild = m_library->rebuilt();
        }
        recover_locked();
        auto result = op(*m_library);
        if (!result) {
            core::log_warn(core::log_target::kAppState, "history: {}",
                           core::escape_log_text(display(result.error())));
            return std::unexpected(SlotFailure{std::move(result).error(), false});
        }
        if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
            return {};
        } else {
            return std::move(result).value();
        }
    }

    // `access` with a failure turned into the pages' message key.
    template <typename Op>
    auto with(Op&& op)
        -> core::KeyResult<typename std::invoke_result_t<Op&, HistoryLibrary&>::value_type> {
        auto result = access(std::forward<Op>(op));
        if (!result) return std::unexpected(slot_failure_key(result.error()));
        if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
            return {};
        } else {
            return std::move(result).value();
        }
    }

    // Whether the library has been opened (for tests and diagnostics).
    bool is_open();
    // The rebuild of a damaged database by this slot's open, given to the first caller only, so
    // the user is told once.
    std::optional<LibraryRebuild> take_rebuild();

private:
    // A transaction left open by an earlier holder that failed is rolled back before the next
    // operation, so one failure cannot hold the write lock against every later recording.
    void recover_locked();

    std::filesystem::path m_folder;
    std::mutex m_mutex;
    std::optional<HistoryLibrary> m_library;
    std::optional<LibraryRebuild> m_rebuild;  // not yet told
};

}  // namespace zv::history
