/*
 * Checks how a history library opens on new, outdated, damaged, foreign and immutable databases,
 * then the statement and transaction wrappers, and last the slot through which callers share one
 * library. The recovery tests take one path: fill a library inside a block so that it closes, note
 * its rows with row_facts, alter the files on disk, open again and compare. They then open once
 * more, because a recovery is reported a single time and must not repeat. Some tests go around the
 * library with raw SQLite calls to build states it would not produce itself.
 */
#include "zv-history/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "history_fixture.h"
#include "tests/support/png_mode.h"
#include "zv-history/query.h"
#include "zv-history/store.h"
#include "zv-history/sweep.h"

namespace zv::history::test {
namespace {

// Lists the columns in table order. A column added later to an existing table comes last, which
// the upgrade test relies on.
std::vector<std::string> column_names(HistoryLibrary& lib) {
    return query_text_column(lib, "SELECT name FROM pragma_table_info('captures')").value();
}

TEST(OpenLibrary, CreatesFoldersAndSchemaInColumnOrder) {
    ScratchDir dir;
    // The parent folder "a" does not exist either, so the open has to create the whole chain of
    // folders.
    const auto folder = dir.path() / "a" / "library";
    auto lib = open_library(folder);
    ASSERT_TRUE(lib) << display(lib.error());
    EXPECT_TRUE(std::filesystem::is_directory(folder / "items"));
    EXPECT_TRUE(std::filesystem::exists(folder / "library.db"));
    const std::vector<std::string> expected = {
        "id",        "created_ms", "local_time", "width",    "height",   "source",
        "app",       "title",      "monitor",    "bytes",    "sha256",   "saved_path",
        "favorite",  "tags",       "pinned",     "copied",   "ocr_text", "edit_base",
        "edit_json", "file_rel",   "thumb_rel",  "ocr_lines"};
    EXPECT_EQ(column_names(*lib), expected);
    EXPECT_EQ(query_text_column(*lib, "PRAGMA journal_mode").value(),
              std::vector<std::string>{"wal"});
    EXPECT_EQ(
        query_text_column(*lib, "SELECT value FROM meta WHERE key = 'schema_version'").value(),
        std::vector<std::string>{"1"});
}

// Builds by hand a captures table of 19 columns, without edit_base, edit_json and ocr_lines, and
// expects the open to bring it to 22 while the row in it survives.
TEST(OpenLibrary, UpgradesAnOldSchemaKeepingItsRows) {
    ScratchDir dir;
    const auto folder = dir.path() / "library";
    std::filesystem::create_directories(folder);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder / "library.db").c_str(), &db), SQLITE_OK);
        const char* old_schema =
            "CREATE TABLE captures (id INTEGER PRIMARY KEY AUTOINCREMENT, created_ms INTEGER NOT "
            "NULL, local_time TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
            "source TEXT NOT NULL, app TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', "
            "monitor INTEGER, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, saved_path TEXT, "
            "favorite INTEGER NOT NULL DEFAULT 0, tags TEXT NOT NULL DEFAULT '', pinned INTEGER "
            "NOT NULL DEFAULT 0, copied INTEGER NOT NULL DEFAULT 0, ocr_text TEXT, file_rel TEXT "
            "NOT NULL, thumb_rel TEXT NOT NULL);"
            "INSERT INTO captures (created_ms, local_time, width, height, source, app, bytes, "
            "sha256, favorite, tags, ocr_text, file_rel, thumb_rel) VALUES (5, '2025-03-07 "
            "10:00:00', 10, 20, 'region', 'old.exe', 99, 'abc', 1, 'kept', 'text', "
            "'items/202503/20250307/5_abcabcabcabc.png', "
            "'items/202503/20250307/5_abcabcabcabc.thumb.png');"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO meta VALUES ('schema_version', '0-old');";
        ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
        // The raw connection is closed before the library opens the same file, so the two never
        // hold it together.
        sqlite3_close(db);
    }
    auto lib = open_library(folder);
    ASSERT_TRUE(lib) << display(lib.error());
    const auto names = column_names(*lib);
    ASSERT_EQ(names.size(), 22u);
    // SQLite appends added columns at the end, so an upgraded table has another column order than
    // a new one, where edit_base stands before file_rel. Code reading captures must therefore name
    // its columns and not count on their place.
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"edit_base", "edit_json", "ocr_lines"}));
    EXPECT_EQ(query_single_value(*lib,
                                 "SELECT COUNT(*) FROM captures WHERE edit_base IS NULL "
                                 "AND edit_json IS NULL AND ocr_lines IS NULL")
                  .value(),
              1);
    // The row is the first one inserted, so its id is 1. The image files it names were never
    // written, and reading the item does not need them.
    const HistoryItem item = read_history_item(*lib, 1).value();
    EXPECT_EQ(item.app, "old.exe");
    EXPECT_EQ(item.tags, "kept");
    EXPECT_TRUE(item.favorite);
    EXPECT_TRUE(item.has_text);
    EXPECT_FALSE(item.editable);
    // An existing version row is left as it is.
    EXPECT_EQ(
        query_text_column(*lib, "SELECT value FROM meta WHERE key = 'schema_version'").value(),
        std::vector<std::string>{"0-old"});
    // Opening again changes nothing more.
    lib = open_library(folder);
    ASSERT_TRUE(lib);
    // The right side of the assignment runs first, so this second open happened while the first
    // library was still open.
    EXPECT_EQ(column_names(*lib), names);
}

// A regular file stands where a parent folder is needed, so the folder cannot be created whatever
// the user's rights are.
TEST(OpenLibrary, FolderThatCannotBeCreatedIsAnIoError) {
    ScratchDir dir;
    write_file(dir.path() / "blocked", "a file, not a folder");
    auto lib = open_library(dir.path() / "blocked" / "library");
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().kind, HistoryError::Kind::Io);
    EXPECT_TRUE(display(lib.error()).starts_with("io: "));
}

TEST_F(LibraryTest, StatementsBindEveryValueAndCheckTheirCount) {
    // The text uses ?2 but one value is given. SQLite would take an unbound parameter as NULL, so
    // the mismatch has to be refused by the wrapper before the statement runs.
    auto wrong = lib->execute("UPDATE captures SET tags = ?2 WHERE id = ?1", {std::int64_t{1}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, HistoryError::Kind::Database);
    // A statement that yields rows is refused by execute; reading goes through prepare or the
    // query helpers.
    auto rows = lib->execute("SELECT 1");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, HistoryError::Kind::Database);
    // Text that looks like SQL is only ever a value.
    const HistoryItem item = record_at(1, 1000, "2025-03-07 10:00:00");
    const std::string evil = "x'); DROP TABLE captures; --";
    ASSERT_TRUE(lib->execute("UPDATE captures SET tags = ?2 WHERE id = ?1",
                             {item.id, std::string_view(evil)}));
    EXPECT_EQ(read_history_item(*lib, item.id)->tags, evil);
    // No row is an error and not a zero, so a caller can tell a missing row from a stored 0. A
    // COUNT query is not affected, since it yields a row even for an empty table.
    auto none = query_single_value(*lib, "SELECT id FROM captures WHERE id = -1");
    ASSERT_FALSE(none);
    EXPECT_EQ(display(none.error()), "database: Query returned no rows");
}

// Covers both ways a guard can end. Without a commit, leaving the block undoes the insert and
// closes the transaction. With one, the guard is still destroyed at the end of the block, and the
// row has to outlive that.
TEST_F(LibraryTest, TransactionGuardRollsBackWhenNotCommitted) {
    {
        auto tx = Transaction::begin(*lib);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(lib->execute("INSERT INTO meta(key, value) VALUES ('k', 'v')"));
        EXPECT_TRUE(lib->in_transaction());
    }
    EXPECT_FALSE(lib->in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'k'"), 0);
    {
        auto tx = Transaction::begin(*lib);
        ASSERT_TRUE(lib->execute("INSERT INTO meta(key, value) VALUES ('k', 'v')"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'k'"), 1);
}

// ---- the slot -------------------------------------------------------------------------------

namespace fs = std::filesystem;

// What a library holds of its captures, in a form to compare across a rebuild.
struct RowFacts {
    // The fields are ones a rebuild can restore from the store's files. Row ids are left out
    // because a rebuild may number the rows anew, and tags because image files do not carry them.
    std::int64_t created_ms;
    std::int64_t width, height, bytes;
    std::string sha256, file_rel, thumb_rel;
    bool operator==(const RowFacts&) const = default;
};

// Sorting by time and then path makes two libraries comparable even when their rows were inserted
// in a different order. The column numbers below follow the SELECT list, so the two must change
// together.
std::vector<RowFacts> row_facts(HistoryLibrary& lib) {
    Statement stmt = lib.prepare(
                            "SELECT created_ms, width, height, bytes, sha256, file_rel, thumb_rel "
                            "FROM captures ORDER BY created_ms, file_rel")
                         .value();
    std::vector<RowFacts> out;
    while (stmt.step().value()) {
        out.push_back({stmt.integer(0).value(), stmt.integer(1).value(), stmt.integer(2).value(),
                       stmt.integer(3).value(), stmt.text(4).value(), stmt.text(5).value(),
                       stmt.text(6).value()});
    }
    return out;
}

// For queries that must succeed: value() throws on an error, which fails the test at once.
std::int64_t count_of(HistoryLibrary& lib, const std::string& sql) {
    return query_single_value(lib, sql).value();
}

// Loads the whole file, lets the callback change it and writes it back under the same name. The
// inner block closes the reader before the file is truncated for writing.
void rewrite(const fs::path& file, const std::function<void(std::string&)>& change) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    change(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A damaged library.db turned the history off for good: every later open failed the same way.
// Now the damaged file is kept aside, a new library is built with the store's images, the rebuild
// is told once, and later captures are recorded.
TEST(OpenLibrary, ADamagedDatabaseIsKeptAsideAndANewOneBuiltFromTheStore) {
    // Each damage function gets the path of a library.db whose library is already closed, and
    // changes that path alone; the images under items stay as they were.
    struct Case {
        const char* name;
        std::function<void(const fs::path& db)> damage;
    };
    const Case kCases[] = {
        {"truncated to half",
         [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
        {"random bytes",
         [](const fs::path& db) {
             rewrite(db, [](std::string& b) {
                 // The fixed seed gives the same bytes on every run, so a failure can be repeated.
                 std::mt19937 random(53);
                 for (char& c : b) c = static_cast<char>(random());
             });
         }},
        {"flipped pages after the first",
         [](const fs::path& db) {
             rewrite(db, [](std::string& b) {
                 // The first 4096 bytes stay intact, so the file still begins like a sound SQLite
                 // database and the damage shows only when later pages are read.
                 for (std::size_t i = 4096; i < b.size(); ++i) b[i] = static_cast<char>(~b[i]);
             });
         }},
        {"a folder in its place",
         [](const fs::path& db) {
             // The folder is not empty, so a plain remove could not clear the path; it has to be
             // renamed out of the way.
             fs::remove(db);
             fs::create_directories(db / "inside");
         }},
        {"only readable",
         [](const fs::path& db) {
             // The content is sound here, but a library that cannot be written to cannot record
             // captures, so this case is expected to end in a rebuild as well.
             fs::permissions(db, fs::perms(0444), fs::perm_options::replace);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "only readable" && ::geteuid() == 0) {
            continue;  // the file modes do not hold for this user
        }
        ScratchDir dir;
        const fs::path folder = dir.path() / "library";
        const fs::path db = folder / "library.db";
        std::vector<RowFacts> before;
        {
            auto lib = open_library(folder);
            ASSERT_TRUE(lib) << display(lib.error());
            // Enough rows that the database spans several pages.
            for (std::uint32_t seed = 0; seed < 40; ++seed) {
                // Widths run from 6 to 10, for example 8 for seed 7, so rows that got mixed up in
                // the rebuild would show in the compared sizes.
                const core::Image img = make_image(6 + seed % 5, 4, seed);
                // Captures lie one second apart, which gives each row its own created_ms and so a
                // fixed place in row_facts; seed 39 gets 1700000039000.
                NewCapture row = capture_at(1'700'000'000'000 + seed * 1000, "2025-03-07 10:00:00");
                // Forty titles of 200 bytes make 8000 bytes, more than one page of 4096 by
                // themselves.
                row.title = std::string(200, 't');
                ASSERT_TRUE(insert_capture(*lib, img.view(), png_of(img), row));
            }
            before = row_facts(*lib);
        }
        // A thumbnail lost as well is made again; a file of the store's shape that is no image
        // is left out.
        fs::remove(folder / before[3].thumb_rel);
        // The name has the form the store gives its images, a time in milliseconds and twelve hex
        // digits, so the rebuild picks the file up and finds out only by reading it that it holds
        // no image.
        write_file(folder / "items/202503/20250307/1700000099000_000000000000.png", "not a png");
        // A write-ahead log left beside the file could be replayed over the damage and repair it.
        // Removing one that is not there is no error.
        fs::remove(fs::path(db.string() + "-wal"));
        c.damage(db);

        auto lib = open_library(folder);
        ASSERT_TRUE(lib) << display(lib.error());
        ASSERT_TRUE(lib->rebuilt().has_value());
        EXPECT_EQ(lib->rebuilt()->aside, fs::path(db.string() + ".corrupt-0"));
        // All 40 rows return, including the one without a thumbnail: a lost thumbnail is made
        // again and not counted as unreadable. The single unreadable file is the one holding "not
        // a png".
        EXPECT_EQ(lib->rebuilt()->readded, before.size());
        EXPECT_EQ(lib->rebuilt()->unreadable, 1u);
        EXPECT_TRUE(fs::exists(db.string() + ".corrupt-0")) << "the damaged file is kept";
        EXPECT_TRUE(fs::is_regular_file(db));
        EXPECT_EQ(row_facts(*lib), before) << "every stored image is in the new library";
        EXPECT_TRUE(fs::is_regular_file(folder / before[3].thumb_rel));
        EXPECT_EQ(zv::test::png_zlib_header(read_bytes(folder / before[3].thumb_rel)), "78 01")
            << "the thumbnail made again is in the PNG fast mode";
        const core::Image later = make_image(3, 3, 999);
        const auto recorded = insert_capture(*lib, later.view(), png_of(later),
                                             capture_at(1'800'000'000'000, "2027-01-01 00:00:00"));
        ASSERT_TRUE(recorded) << display(recorded.error());
        EXPECT_EQ(query_single_value(*lib, "SELECT COUNT(*) FROM captures").value(),
                  static_cast<std::int64_t>(before.size() + 1));
        lib = std::unexpected(HistoryError{});  // closes it

        // The next start finds a sound library: nothing to tell, nothing moved again.
        auto again = open_library(folder);
        ASSERT_TRUE(again) << display(again.error());
        EXPECT_FALSE(again->rebuilt().has_value());
        // A second file kept aside would mean that this open had taken the rebuilt library for a
        // damaged one.
        EXPECT_FALSE(fs::exists(db.string() + ".corrupt-1"));
        EXPECT_EQ(query_single_value(*again, "SELECT COUNT(*) FROM captures").value(),
                  static_cast<std::int64_t>(before.size() + 1));
    }
}

// The store's files, thumbnails too, as relative paths.
std::set<std::string> store_files(const fs::path& folder) {
    std::set<std::string> out;
    // The iterator throws when the items folder is missing, so call this on a library that has
    // been opened before. Paths are made relative so that sets taken at different times can be
    // compared.
    for (const auto& e : fs::recursive_directory_iterator(folder / "items")) {
        if (e.is_regular_file()) out.insert(e.path().lexically_relative(folder).generic_string());
    }
    return out;
}

// Runs statements on a connection of its own, past the library's checks. The message is copied
// before sqlite3_free releases it, and the handle is closed before the last ASSERT, which may
// return early. A failed ASSERT ends this helper but not the test that called it.
void run_sql(const fs::path& db, const std::string& text) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(handle, text.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

void remove_database(const fs::path& db) {
    // The side files go too, so that nothing of the old database is read into whatever takes its
    // place. Names that do not exist are passed over.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
}

// A library.db that is no record of the store (zero bytes, new beside the images, another
// program's, or ours from before a column the library cannot add in place) was opened as it was:
// a zero-byte one as an empty library whose next start's sweep deleted every older image, the
// others with history off for good ("no such column: created_ms"). Now each comes back with every
// item, what an older one of ours knew about them is taken over, every image file stays through a
// capture and the next start's sweep, and the next start opens it as it is.
TEST(OpenLibrary, ADatabaseThatIsNoRecordOfTheStoreComesBackWithEveryItem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& db)> change;
        bool rebuilt;     // else upgraded in place
        bool takes_over;  // the tags and collections known only to the old rows come back
    };
    const Case kCases[] = {
        {"zero bytes",
         [](const fs::path& db) {
             remove_database(db);
             // SQLite accepts an empty file as a valid database without tables, so opening it
             // gives no error that could point to the lost rows.
             write_file(db, "");
         },
         true, false},
        {"new beside the store", [](const fs::path& db) { remove_database(db); }, true, false},
        {"another program's",
         [](const fs::path& db) {
             remove_database(db);
             run_sql(db,
                     "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                     "INSERT INTO notes(text) VALUES ('mine');");
         },
         true, false},
        {"another program's captures",
         [](const fs::path& db) {
             // The table shares its name with the library's own but has other columns, so the name
             // alone must not make the database count as one of ours.
             remove_database(db);
             run_sql(db,
                     "CREATE TABLE captures (id INTEGER PRIMARY KEY, path TEXT, taken TEXT);"
                     "INSERT INTO captures(path, taken) VALUES ('/x.png', 'today');");
         },
         true, false},
        {"ours without created_ms",
         [](const fs::path& db) {
             // SQLite refuses to drop a column that an index uses, so the indexes go first.
             // Without created_ms the library is rebuilt, but the old rows still hold the tags and
             // collections to take over.
             run_sql(db,
                     "DROP INDEX idx_captures_created; DROP INDEX idx_captures_order; "
                     "DROP INDEX idx_captures_app_order; DROP INDEX idx_captures_favorite_order; "
                     "ALTER TABLE captures DROP COLUMN created_ms;");
         },
         true, true},
        {"ours without tags and pinned",
         [](const fs::path& db) {
             // The index and triggers that use these columns have to go before the columns can.
             // Both columns can be added again in place, so no rebuild is expected. The dropped
             // column took the tag with it, hence no check for it.
             run_sql(db,
                     "DROP INDEX idx_captures_stats; DROP TRIGGER captures_search_ai; "
                     "DROP TRIGGER captures_search_ad; DROP TRIGGER captures_search_au; "
                     "ALTER TABLE captures DROP COLUMN tags; "
                     "ALTER TABLE captures DROP COLUMN pinned;");
         },
         false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path folder = dir.path() / "library";
        const fs::path db = folder / "library.db";
        std::vector<RowFacts> before;
        {
            auto lib = open_library(folder);
            ASSERT_TRUE(lib) << display(lib.error());
            for (std::uint32_t seed = 0; seed < 3; ++seed) {
                const core::Image img = make_image(5, 4, seed);
                ASSERT_TRUE(insert_capture(
                    *lib, img.view(), png_of(img),
                    capture_at(1'700'000'000'000 + seed * 1000, "2025-03-07 10:00:00")));
            }
            // Ids in a new library start at 1, so the tag goes to the second capture and the
            // collection, itself number 1, holds the third.
            ASSERT_TRUE(lib->execute("UPDATE captures SET tags = 'kept' WHERE id = 2"));
            ASSERT_TRUE(lib->execute(
                "INSERT INTO collections(name, created_ms, used_ms) VALUES ('trip', 1, 1)"));
            ASSERT_TRUE(
                lib->execute("INSERT INTO collection_items(collection_id, capture_id, position) "
                             "VALUES (1, 3, 0)"));
            before = row_facts(*lib);
        }
        const auto files = store_files(folder);
        // Three captures with an image and a thumbnail each make six files.
        ASSERT_EQ(files.size(), 6u);
        c.change(db);
        // False just for the case that removes the database and puts nothing in its place. The
        // bytes are read before the open, so they can be compared with the file kept aside.
        const bool had_file = fs::exists(db);
        const auto old_bytes = had_file ? read_bytes(db) : std::vector<std::uint8_t>();

        {
            auto lib = open_library(folder);
            ASSERT_TRUE(lib) << display(lib.error());
            EXPECT_EQ(lib->rebuilt().has_value(), c.rebuilt);
            if (c.rebuilt) {
                EXPECT_EQ(lib->rebuilt()->readded, before.size());
                if (had_file) {
                    EXPECT_EQ(read_bytes(lib->rebuilt()->aside), old_bytes) << "kept aside whole";
                }
            }
            EXPECT_EQ(row_facts(*lib), before) << "every image is an item again";
            if (c.takes_over) {
                EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM captures WHERE tags = 'kept'"), 1);
                // The join finds the capture by its time, since its id may have changed:
                // 1700000002000 belongs to seed 2, the capture that was put in the collection as
                // number 3.
                EXPECT_EQ(count_of(*lib,
                                   "SELECT COUNT(*) FROM collection_items ci JOIN captures c ON "
                                   "c.id = ci.capture_id WHERE c.created_ms = 1700000002000"),
                          1);
            }
            if (!c.rebuilt) {
                EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM captures WHERE id = 2"), 1)
                    << "upgraded in place, ids kept";
                EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM collection_items"), 1);
            }
            // A new capture is recorded before the sweep below, so the library holds a row of its
            // own then. That is the state in which images without rows would be lost.
            const core::Image later = make_image(3, 3, 999);
            const auto recorded =
                insert_capture(*lib, later.view(), png_of(later),
                               capture_at(1'800'000'000'000, "2027-01-01 00:00:00"));
            ASSERT_TRUE(recorded) << display(recorded.error());
        }
        // The next start opens it as it is, and its sweep removes no image.
        auto again = open_library(folder);
        ASSERT_TRUE(again) << display(again.error());
        EXPECT_FALSE(again->rebuilt());
        EXPECT_EQ(count_of(*again, "SELECT COUNT(*) FROM captures"),
                  static_cast<std::int64_t>(before.size() + 1));
        const auto basis = sweep_basis(*again);
        ASSERT_TRUE(basis) << display(basis.error());
        // The time handed over is a second ahead of the clock, later than the moment any file here
        // was written.
        const auto swept = sweep_orphan_files(
            folder, *basis, std::chrono::system_clock::now() + std::chrono::seconds(1));
        EXPECT_EQ(swept.removed, 0u);
        const auto after = store_files(folder);
        // The later capture adds its image and its thumbnail, so six files become eight.
        EXPECT_EQ(after.size(), files.size() + 2);
        for (const auto& f : files) EXPECT_TRUE(after.contains(f)) << f;
    }
}

// A library whose every capture the user deleted, with a capture's files that a kill left after
// its row went, was taken for no record of the store and rebuilt, so the deleted capture came
// back. It opens as it is, and its sweep takes the leftover files.
TEST(OpenLibrary, ALibraryEmptiedByItsUserKeepsItsDeletedCapturesGone) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "library";
    {
        auto lib = open_library(folder);
        ASSERT_TRUE(lib) << display(lib.error());
        const core::Image img = make_image(5, 4, 7);
        ASSERT_TRUE(insert_capture(*lib, img.view(), png_of(img),
                                   capture_at(1'800'000'000'000, "2027-01-15 08:00:00")));
        // The row is gone, its files not yet: where a kill during a delete stops it.
        ASSERT_TRUE(lib->execute("DELETE FROM captures"));
    }
    // Makes sure the leftover files are really there; without them the rest of the test would
    // prove nothing.
    ASSERT_FALSE(store_files(folder).empty());
    const auto left = store_files(folder);
    auto lib = open_library(folder);
    ASSERT_TRUE(lib) << display(lib.error());
    EXPECT_FALSE(lib->rebuilt()) << "a library of ours with no rows is not rebuilt";
    EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM captures"), 0);
    // Once the library holds a capture again, the sweep takes what the deleted one left.
    const core::Image next = make_image(3, 3, 8);
    ASSERT_TRUE(insert_capture(*lib, next.view(), png_of(next),
                               capture_at(1'800'000'100'000, "2027-01-15 08:01:40")));
    const auto basis = sweep_basis(*lib);
    ASSERT_TRUE(basis) << display(basis.error());
    const auto swept = sweep_orphan_files(
        folder, *basis,
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)) +
            std::chrono::hours(1));
    // As many files go as were left behind, and the check below finds none of those still there,
    // so the new capture's own files were not touched.
    EXPECT_EQ(swept.removed, left.size());
    const auto after = store_files(folder);
    for (const auto& f : left) EXPECT_FALSE(after.contains(f)) << f << " of the deleted capture";
    EXPECT_EQ(count_of(*lib, "SELECT COUNT(*) FROM captures"), 1);
}

TEST(OpenLibrary, ADamagedDatabaseTakesTheNextFreeBackupName) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "library";
    fs::create_directories(folder);
    write_file(folder / "library.db.corrupt-0", "an earlier one");
    // Repeated letters cannot pass for a SQLite header, so the file counts as damaged from its
    // first bytes.
    write_file(folder / "library.db", std::string(8192, 'x'));
    write_file(folder / "library.db-wal", std::string(100, 'w'));  // not read into the new one
    auto lib = open_library(folder);
    ASSERT_TRUE(lib) << display(lib.error());
    ASSERT_TRUE(lib->rebuilt());
    EXPECT_EQ(lib->rebuilt()->aside.filename(), "library.db.corrupt-1");
    // The text "an earlier one" is 14 bytes long, so the size shows that the earlier backup was
    // not replaced.
    EXPECT_EQ(read_bytes(folder / "library.db.corrupt-0").size(), 14u) << "never written over";
    // There are no images to read back, yet the rebuild is still reported, with a count of 0.
    EXPECT_EQ(lib->rebuilt()->readded, 0u);
}

// An immutable library.db can be neither written, moved aside nor replaced: the library opens in
// a stand-in beside it (a copy of it when it can still be read, else built from the image files),
// the user is told once, and the stand-in takes library.db's name at the first open after the
// old one can be moved.
TEST(OpenLibrary, AnImmutableDatabaseIsReplacedByAStandInBesideIt) {
    struct Case {
        const char* name;
        bool damaged;  // else sound, only not writable
    };
    for (const Case c : {Case{"sound", false}, Case{"random bytes", true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path folder = dir.path() / "library";
        const fs::path db = folder / "library.db";
        const fs::path stand_in = folder / "library-new.db";
        std::vector<RowFacts> before;
        {
            auto lib = open_library(folder);
            ASSERT_TRUE(lib) << display(lib.error());
            for (std::uint32_t seed = 0; seed < 5; ++seed) {
                const core::Image img = make_image(5, 4, seed);
                ASSERT_TRUE(insert_capture(
                    *lib, img.view(), png_of(img),
                    capture_at(1'700'000'000'000 + seed * 1000, "2025-03-07 10:00:00")));
            }
            // Known only to the database: kept by a copy, lost by a rebuild from the files.
            ASSERT_TRUE(lib->execute("UPDATE captures SET tags = 'kept' WHERE id = 2"));
            before = row_facts(*lib);
        }
        if (c.damaged) {
            rewrite(db, [](std::string& b) {
                std::mt19937 random(56);
                for (char& ch : b) ch = static_cast<char>(random());
            });
        }
        // Setting the flag needs the right privileges and a file system that knows it. Where
        // either is missing the whole test is skipped, as the state cannot be produced.
        if (run_command("chattr +i " + quote(db) + " 2>/dev/null").status != 0) {
            GTEST_SKIP() << "no immutable files here";
        }
        const auto old_bytes = read_bytes(db);
        {
            auto lib = open_library(folder);
            // Lets the scratch folder go whatever the checks below find.
            struct Unlock {
                fs::path db;
                // Runs when the block ends, also when an ASSERT returns early. The open after the
                // block needs the flag to be gone, so this must stay inside the block.
                ~Unlock() { (void)run_command("chattr -i " + quote(db) + " 2>/dev/null"); }
            } unlock{db};
            ASSERT_TRUE(lib) << display(lib.error());
            ASSERT_TRUE(lib->rebuilt()) << "the user is told";
            // Nothing could be moved, so the reported path is that of library.db itself and not a
            // .corrupt name.
            EXPECT_EQ(lib->rebuilt()->aside, db) << "the damaged file stays where it is";
            EXPECT_EQ(lib->rebuilt()->readded, before.size());
            EXPECT_EQ(row_facts(*lib), before);
            // Tells the two ways apart: a copy keeps the tag and gives 1, a rebuild from the
            // images cannot know it and gives 0.
            EXPECT_EQ(query_single_value(*lib, "SELECT COUNT(*) FROM captures WHERE tags = 'kept'")
                          .value(),
                      c.damaged ? 0 : 1);
            const core::Image later = make_image(3, 3, 999);
            ASSERT_TRUE(insert_capture(*lib, later.view(), png_of(later),
                                       capture_at(1'800'000'000'000, "2027-01-01 00:00:00")));
            // Assigning an error destroys the library held here and so closes it, as ending the
            // program would before the next start.
            lib = std::unexpected(HistoryError{});

            // The next start, the old file still immutable: the stand-in again, told no more.
            auto again = open_library(folder);
            ASSERT_TRUE(again) << display(again.error());
            EXPECT_FALSE(again->rebuilt());
            EXPECT_EQ(query_single_value(*again, "SELECT COUNT(*) FROM captures").value(),
                      static_cast<std::int64_t>(before.size() + 1));
            EXPECT_EQ(read_bytes(db), old_bytes) << "the damaged file is never written";
            EXPECT_TRUE(fs::is_regular_file(stand_in));
        }
        // Once it can be moved, the old file is kept aside and the stand-in becomes library.db.
        auto moved = open_library(folder);
        ASSERT_TRUE(moved) << display(moved.error());
        EXPECT_FALSE(moved->rebuilt());
        EXPECT_EQ(query_single_value(*moved, "SELECT COUNT(*) FROM captures").value(),
                  static_cast<std::int64_t>(before.size() + 1));
        EXPECT_FALSE(fs::exists(stand_in));
        EXPECT_EQ(read_bytes(fs::path(db.string() + ".corrupt-0")), old_bytes);
    }
}

// The slot opens its library at the first use and not when it is constructed, so there is no
// report before the empty access below. Taking the report clears it, and a second asker gets
// nothing.
TEST(HistorySlot, ARebuildIsToldToTheFirstAskerOnly) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "library";
    fs::create_directories(folder);
    write_file(folder / "library.db", std::string(8192, 'x'));
    HistorySlot slot(folder);
    EXPECT_FALSE(slot.take_rebuild()) << "nothing before the open";
    ASSERT_TRUE(slot.access([](HistoryLibrary&) -> HistoryResult<void> { return {}; }));
    const auto told = slot.take_rebuild();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->aside.filename(), "library.db.corrupt-0");
    EXPECT_FALSE(slot.take_rebuild());
}

TEST(HistorySlot, FailedOpenIsRetriedAndGivesTheHistoryKey) {
    ScratchDir dir;
    write_file(dir.path() / "blocked", "x");
    HistorySlot slot(dir.path() / "blocked" / "library");
    int runs = 0;
    // Counts its own runs, so the 1 returned after the second call shows that the failed open
    // never reached the operation.
    auto op = [&](HistoryLibrary&) -> HistoryResult<int> { return ++runs; };
    auto first = slot.with(op);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "error.history");
    EXPECT_FALSE(slot.is_open());
    // With the blocking file gone the same slot succeeds, so a failed open must not be remembered.
    std::filesystem::remove(dir.path() / "blocked");
    auto second = slot.with(op);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 1);
    EXPECT_TRUE(slot.is_open());
}

TEST(HistorySlot, OperationFailuresGiveTheKeyOfTheirKind) {
    ScratchDir dir;
    HistorySlot slot(dir.path() / "library");
    struct Case {
        HistoryError error;
        std::string key;
    };
    const Case cases[] = {
        {HistoryError::not_found(), "error.unknown"},
        {HistoryError::too_large(), "error.tooLarge"},
        {HistoryError::database("x"), "error.history"},
        {HistoryError::io("x"), "error.history"},
        {HistoryError::image("x"), "error.history"},
    };
    for (const Case& c : cases) {
        // The library opens without trouble here; the error comes from the operation, and the slot
        // turns its kind into the key the caller sees. Database, io and image errors share one
        // key.
        auto r = slot.with([&](HistoryLibrary&) -> HistoryResult<void> { return fail(c.error); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.key) << display(c.error);
    }
}

TEST(HistorySlot, TransactionLeftOpenByAFailedHolderIsRolledBack) {
    ScratchDir dir;
    HistorySlot slot(dir.path() / "library");
    // A holder that began a transaction by hand and failed without ending it.
    auto failed = slot.with([](HistoryLibrary& lib) -> HistoryResult<void> {
        ZV_TRY(lib.execute_script("BEGIN IMMEDIATE"));
        // This insert succeeds, so there is a pending change that the slot has to undo when the
        // function returns its error.
        ZV_TRY(lib.execute("INSERT INTO meta(key, value) VALUES ('half', 'done')"));
        return fail(HistoryError::database("failed mid-way"));
    });
    ASSERT_FALSE(failed);
    // A holder that threw with a guarded transaction open.
    EXPECT_THROW(slot.with([](HistoryLibrary& lib) -> HistoryResult<void> {
        // The exception destroys the guard on its way out and then passes through the slot to the
        // caller. The slot has to stay usable afterwards, as the next call shows.
        auto tx = Transaction::begin(lib);
        (void)lib.execute("INSERT INTO meta(key, value) VALUES ('thrown', 'x')");
        throw std::runtime_error("escaped");
    }),
                 std::runtime_error);
    // The next user finds no open transaction, and another connection can write at once.
    auto state = slot.with([](HistoryLibrary& lib) -> HistoryResult<std::int64_t> {
        if (lib.in_transaction()) return fail(HistoryError::database("still open"));
        return query_single_value(lib, "SELECT COUNT(*) FROM meta WHERE key IN ('half', 'thrown')");
    });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, 0);
    // This second connection opens while the slot still holds its own. A transaction left open
    // there would keep the write lock and block the insert.
    auto other = open_library(dir.path() / "library");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->execute("INSERT INTO meta(key, value) VALUES ('other', 'x')"));
}

TEST(HistorySlot, ConcurrentCallersRunOneAfterAnother) {
    ScratchDir dir;
    HistorySlot slot(dir.path() / "library");
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto r = slot.with([&](HistoryLibrary& lib) -> HistoryResult<void> {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another caller is inside the operation at the same moment.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    const core::Image img = make_image(3, 3, static_cast<std::uint32_t>(t));
                    // All eight threads use the times 1000 to 1004, and each thread records one
                    // image five times. Neither time nor image is unique alone, but each pair is,
                    // so 40 different paths are expected.
                    auto rec = insert_capture(lib, img.view(), png_of(img),
                                              capture_at(1000 + i, "2025-03-07 10:00:00"));
                    // Lowered before the error return, so that a failed insert does not leave the
                    // count raised and make later callers look like overlaps.
                    inside.fetch_sub(1);
                    if (!rec) return fail(rec.error());
                    return {};
                });
                EXPECT_TRUE(r) << (r ? std::string() : r.error().text());
            }
        });
    }
    // The threads use local variables by reference, so they must all have ended before the results
    // are read and the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    auto total = slot.with([](HistoryLibrary& lib) {
        return query_single_value(lib, "SELECT COUNT(DISTINCT file_rel) FROM captures");
    });
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, kThreads * kPerThread);
}

}  // namespace
}  // namespace zv::history::test
