/*
 * Runs the reading side of a capture library against a small set of known rows and checks which
 * ids come back and in what order. The fixture records five captures and then attaches text, tags,
 * a saved path and a favourite mark by id, so each filter has rows to find and rows to leave out.
 * Other tests fill a bare library with raw SQL where they need many rows or values the library's
 * own calls would not write. The last tests need no database: they check the JSON form of an item,
 * the day streak and the day parser.
 */
#include "zv-history/query.h"

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "zv-history/collections.h"
#include "zv-history/items.h"

namespace zv::history::test {
namespace {

// Keeps the order of the result, so comparing two id lists checks sorting as well as membership.
std::vector<std::int64_t> ids_of(const std::vector<HistoryItem>& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// The items are copies taken when each row was recorded. The text, tags, path and favourite set
// afterwards are in the database only, so use the members for their ids and read a row again to
// see its present state.
class QueryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // 1: notepad, OCR "Meeting Notes"; 2: chrome, tag "50% off"; 3: chrome, 1920x1080;
        // 4: no app, saved to /home/u/Notes.png, tag "a_b"; 5: chrome, OCR "Café", favourite.
        a = record_at(1, 1000, "2025-03-01 10:00:00", "notepad.exe");
        b = record_at(2, 2000, "2025-03-02 10:00:00", "chrome.exe");
        // The only row with this size and a title of its own, which lets the size and title
        // searches single it out.
        c = record(3, capture_at(3000, "2025-03-03 10:00:00", "chrome.exe", "Video"), 1920, 1080);
        d = record_at(4, 4000, "2025-03-04 10:00:00", "");
        e = record_at(5, 5000, "2025-03-05 10:00:00", "chrome.exe");
        ASSERT_TRUE(set_ocr_text(*lib, a.id, "Meeting Notes"));
        ASSERT_TRUE(set_tags(*lib, b.id, "50% off"));
        ASSERT_TRUE(set_tags(*lib, d.id, "a_b"));
        ASSERT_TRUE(set_saved_path(*lib, d.id, std::string("/home/u/Notes.png")));
        ASSERT_TRUE(set_ocr_text(*lib, e.id, "Caf\xC3\xA9"));
        ASSERT_TRUE(set_favorite(*lib, e.id, true));
    }
    // Takes the value without looking at the error, so it suits queries that are expected to
    // succeed.
    std::vector<std::int64_t> search(HistoryQuery q) {
        return ids_of(query_captures(*lib, q).value());
    }
    HistoryItem a, b, c, d, e;
};

TEST_F(QueryTest, SearchAndFilters) {
    struct Case {
        const char* name;
        HistoryQuery query;
        std::vector<int> expected;  // indexes 1..5 of the fixture, newest first
    };
    auto text = [](const char* t) {
        HistoryQuery q;
        q.text = t;
        return q;
    };
    HistoryQuery chrome;
    chrome.app = "chrome.exe";
    HistoryQuery no_app;
    // An empty string is a filter of its own and differs from leaving app unset: here it selects
    // row 4 alone, while the unset default selects all five.
    no_app.app = "";
    HistoryQuery favs;
    favs.favorites_only = true;
    // Every fixture row has 10:00 in its local time, so the text alone matches all five and the
    // app filter narrows them to 5, 3, 2. Joining the two conditions with OR would return all
    // five.
    HistoryQuery chrome_text = text("10:00");
    chrome_text.app = "chrome.exe";
    // Text is matched literally and as a substring. If the underscore in "a_" were a wildcard, row
    // 1 would match too, through the "ad" of notepad.exe. Case folding covers ASCII only: "caf"
    // finds "Caf", but the bytes C3 89 (É) do not match the stored C3 A9 (é). "notes" finds row 4
    // through its saved path and row 1 through its OCR text.
    const Case cases[] = {
        {"everything, newest first", {}, {5, 4, 3, 2, 1}},
        {"blank text is no filter", text("  \t "), {5, 4, 3, 2, 1}},
        {"percent matches itself", text("50%"), {2}},
        {"underscore matches itself", text("a_b"), {4}},
        {"underscore is not a wildcard", text("a_"), {4}},
        {"ascii case ignored in ocr and saved path", text("notes"), {4, 1}},
        {"size as WxH", text("1920x1080"), {3}},
        {"non-ascii case kept", text("CAF\xC3\x89"), {}},
        {"non-ascii exact", text("caf\xC3\xA9"), {5}},
        {"title", text("video"), {3}},
        {"local time", text("2025-03-02"), {2}},
        {"source", text("region"), {5, 4, 3, 2, 1}},
        {"surrounding blanks trimmed", text("  meeting  "), {1}},
        {"app filter", chrome, {5, 3, 2}},
        {"empty app filter is captures without app", no_app, {4}},
        {"favourites", favs, {5}},
        {"text and app together", chrome_text, {5, 3, 2}},
    };
    // The null entry fills slot 0 so that the numbers 1 to 5 in the cases index the array
    // directly; a 0 in an expected list would dereference null.
    const HistoryItem* by_index[] = {nullptr, &a, &b, &c, &d, &e};
    for (const Case& k : cases) {
        std::vector<std::int64_t> want;
        for (int i : k.expected) want.push_back(by_index[i]->id);
        EXPECT_EQ(search(k.query), want) << k.name;
    }
}

TEST_F(QueryTest, PagesAndLimits) {
    HistoryQuery q;
    q.limit = 2;
    // Newest first the rows are 5, 4, 3, 2, 1. Skipping one and taking two leaves 4 and 3, so the
    // offset applies after sorting.
    q.offset = 1;
    EXPECT_EQ(search(q), (std::vector<std::int64_t>{d.id, c.id}));
    // Equal times: the higher id first.
    const HistoryItem f = record_at(6, 5000, "2025-03-05 10:00:00");
    q.limit = 2;
    q.offset = 0;
    EXPECT_EQ(search(q), (std::vector<std::int64_t>{f.id, e.id}));
}

TEST_F(LibraryTest, LimitZeroGives200AndLargeLimitsAreCapped) {
    // One transaction around the loop; without it SQLite would commit each of the 1005 inserts
    // separately.
    ASSERT_TRUE(lib->execute_script("BEGIN"));
    // More rows than the cap of 1000, so the 1000 returned for a limit of 5000 comes from the cap
    // and not from running out of rows.
    for (int i = 0; i < 1005; ++i) {
        // These rows have no files behind them and share one digest and one pair of paths. Queries
        // read just the table, so that is enough here.
        ASSERT_TRUE(lib->execute(
            "INSERT INTO captures (created_ms, local_time, width, height, source, bytes, sha256, "
            "file_rel, thumb_rel) VALUES (?1, '2025-03-07 10:00:00', 1, 1, 'region', 1, 'x', "
            "'items/202503/20250307/1_aaaaaaaaaaaa.png', "
            "'items/202503/20250307/1_aaaaaaaaaaaa.thumb.png')",
            {std::int64_t{i}}));
    }
    ASSERT_TRUE(lib->execute_script("COMMIT"));
    HistoryQuery q;
    // The limit is still at its default here, which yields a page of 200, not an empty or
    // unbounded result.
    EXPECT_EQ(query_captures(*lib, q)->size(), 200u);
    q.limit = 5000;
    EXPECT_EQ(query_captures(*lib, q)->size(), 1000u);
    q.limit = 7;
    EXPECT_EQ(query_captures(*lib, q)->size(), 7u);
}

TEST_F(QueryTest, CollectionViewKeepsTheOrderOfAdditionAndStillFilters) {
    const std::int64_t col = create_collection(*lib, "Trip", 10).value();
    // Neither time order nor id order in either direction, so only the order of addition can
    // produce the expected list.
    const std::int64_t order[] = {c.id, a.id, e.id, b.id};
    ASSERT_TRUE(add_to_collection(*lib, col, order, 11));
    HistoryQuery q;
    q.collection = col;
    EXPECT_EQ(search(q), (std::vector<std::int64_t>{c.id, a.id, e.id, b.id}));
    // The same query object gathers conditions: the app filter drops a, which is notepad.exe, and
    // the favourites filter below then leaves e. The remaining rows keep their collection order.
    q.app = "chrome.exe";
    EXPECT_EQ(search(q), (std::vector<std::int64_t>{c.id, e.id, b.id}));
    q.favorites_only = true;
    EXPECT_EQ(search(q), (std::vector<std::int64_t>{e.id}));
    HistoryQuery missing;
    missing.collection = 999;
    // An unknown collection is an empty result, not an error.
    EXPECT_TRUE(search(missing).empty());
}

TEST_F(LibraryTest, TopAppsCountsThe30MostFrequentInTextOrderOnTies) {
    ASSERT_TRUE(lib->execute_script("BEGIN"));
    for (int app = 0; app < 40; ++app) {
        // The first five apps get 10, 9, 8, 7 and 6 captures, and the other 35 tie at 3. The list
        // of 30 therefore has room for 25 of the tied ones.
        const int n = app < 5 ? 10 - app : 3;  // app00..04: 10..6 captures; the rest 3 each
        for (int k = 0; k < n; ++k) {
            // Names run against the counts: app39.exe has the most captures, and the tied names
            // are inserted from app34 down to app00. Neither plain name order nor insertion order
            // would pass. The ties fill places 5 to 29 with app00 to app24.
            const std::string name = fmt::format("app{:02}.exe", 39 - app);
            ASSERT_TRUE(lib->execute(
                "INSERT INTO captures (created_ms, local_time, width, height, source, app, "
                "bytes, sha256, file_rel, thumb_rel) VALUES (1, 't', 1, 1, 's', ?1, 1, 'x', "
                "'f', 'g')",
                {std::string_view(name)}));
        }
    }
    ASSERT_TRUE(
        lib->execute("INSERT INTO captures (created_ms, local_time, width, height, "
                     "source, app, bytes, sha256, file_rel, thumb_rel) VALUES (1, 't', "
                     "1, 1, 's', '', 1, 'x', 'f', 'g')"));
    ASSERT_TRUE(lib->execute_script("COMMIT"));
    const auto apps = top_apps(*lib).value();
    ASSERT_EQ(apps.size(), 30u);
    EXPECT_EQ(apps[0], (AppCount{"app39.exe", 10}));
    EXPECT_EQ(apps[4], (AppCount{"app35.exe", 6}));
    EXPECT_EQ(apps[5], (AppCount{"app00.exe", 3}));
    EXPECT_EQ(apps[29], (AppCount{"app24.exe", 3}));
}

TEST_F(LibraryTest, OcrTextEditStateAndFlags) {
    const HistoryItem base = record_at(1, 1000, "2025-03-07 10:00:00");
    const HistoryItem edited = record_at(2, 2000, "2025-03-07 10:00:01");
    // Empty text and no text are different states: the empty string sets has_text and reads back
    // as "", while a row whose text was never set reads as nullopt.
    ASSERT_TRUE(set_ocr_text(*lib, base.id, ""));
    EXPECT_TRUE(read_history_item(*lib, base.id)->has_text);
    EXPECT_EQ(read_ocr_text(*lib, base.id).value(), std::optional<std::string>(""));
    EXPECT_EQ(read_ocr_text(*lib, edited.id).value(), std::nullopt);
    // For an id that does not exist this read reports a database error, not nullopt.
    // read_history_item, at the end of this test, reports NotFound for the same situation, so
    // callers cannot treat the two alike.
    auto missing = read_ocr_text(*lib, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(display(missing.error()), "database: Query returned no rows");

    // The values bind by number, not by their place in the SQL text: ?1 is the edited row, ?2 its
    // base and ?3 the JSON.
    ASSERT_TRUE(lib->execute("UPDATE captures SET edit_base = ?2, edit_json = ?3 WHERE id = ?1",
                             {edited.id, base.id, std::string_view("{\"shapes\":[]}")}));
    EXPECT_TRUE(read_history_item(*lib, edited.id)->editable);
    EXPECT_EQ(read_edit_state(*lib, edited.id).value(),
              (std::optional<EditState>{EditState{base.id, "{\"shapes\":[]}"}}));
    // An edit needs its base capture. Once that row is deleted, the edited capture remains but is
    // no longer editable and its edit state reads as nullopt.
    ASSERT_TRUE(delete_capture(*lib, base.id));
    EXPECT_FALSE(read_history_item(*lib, edited.id)->editable);
    EXPECT_EQ(read_edit_state(*lib, edited.id).value(), std::nullopt);

    auto gone = read_history_item(*lib, base.id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, HistoryError::Kind::NotFound);
}

TEST_F(LibraryTest, RowOfAnotherTypeFailsTheWholeRead) {
    record_at(1, 1000, "2025-03-07 10:00:00");
    record_at(2, 2000, "2025-03-07 10:00:01");
    // SQLite lets this column hold text, so the type is checked on reading. Row 2 is intact, yet
    // the whole query fails instead of silently leaving row 1 out.
    sql("UPDATE captures SET width = 'wide' WHERE id = 1");
    auto all = query_captures(*lib, {});
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, HistoryError::Kind::Database);
    // An integer this time, but a negative one, which an unsigned width cannot represent; it is
    // refused and not wrapped to a huge number.
    sql("UPDATE captures SET width = -1 WHERE id = 1");
    EXPECT_FALSE(query_captures(*lib, {}));
}

TEST(ItemJson, KeysInOrderWithoutStorePaths) {
    HistoryItem item;
    item.id = 3;
    item.saved_path = "/x.png";
    // Set so that its absence from the output means something: saved_path is exported, but the
    // store's internal path is not.
    item.file_rel = "items/a";
    const std::string dumped = item_json(item).dump();
    // Compared as text, so key order and the null for an unset monitor are part of what callers
    // can rely on.
    EXPECT_EQ(dumped,
              "{\"id\":3,\"createdMs\":0,\"localTime\":\"\",\"width\":0,\"height\":0,\"source\":"
              "\"\",\"app\":\"\",\"title\":\"\",\"monitor\":null,\"bytes\":0,\"sha256\":\"\","
              "\"savedPath\":\"/x.png\",\"favorite\":false,\"tags\":\"\",\"pinned\":0,\"copied\":"
              "0,\"hasText\":false,\"editable\":false}");
}

TEST(DayStreak, CountsConsecutiveDaysFromTodayOrYesterday) {
    struct Case {
        // Newest day first, as in all the lists below.
        std::vector<std::string> days;
        const char* today;
        std::int64_t streak;
    };
    const std::vector<std::string> run = {"2025-03-07", "2025-03-06", "2025-03-04"};
    // A streak may start today or yesterday. With days 07, 06 and 04, today 07 or 08 gives 2,
    // because the missing 05 ends the run, and today 09 gives 0. An unreadable entry is skipped
    // without breaking the run, but an unreadable today gives 0. The last dates cross month, leap
    // day and year boundaries, where comparing day numbers alone would fail.
    const Case cases[] = {
        {run, "2025-03-07", 2},
        {run, "2025-03-08", 2},
        {run, "2025-03-09", 0},
        {{"garbage", "2025-03-07", "2025-03-06"}, "2025-03-07", 2},
        {{}, "2025-03-07", 0},
        {{"2025-03-01", "2025-02-28", "2025-02-27"}, "2025-03-01", 3},
        {{"2024-03-01", "2024-02-29", "2024-02-28"}, "2024-03-01", 3},
        {{"2025-01-01", "2024-12-31"}, "2025-01-01", 2},
        {{"2025-03-07"}, "not a day", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(day_streak(c.days, c.today), c.streak) << c.today;
}

TEST(ParseDay, AcceptsTheDayFormAndRefusesTheRest) {
    EXPECT_EQ(*parse_day("2025-03-08") - *parse_day("2025-03-07"), 1);
    // 2000 is divisible by 400 and has a 29 February, so the gap is two days; 1900 is divisible by
    // 100 but not by 400, so it is one.
    EXPECT_EQ(*parse_day("2000-03-01") - *parse_day("2000-02-28"), 2);
    EXPECT_EQ(*parse_day("1900-03-01") - *parse_day("1900-02-28"), 1);
    // A plus sign is accepted before the year, though not before the month, as the last refused
    // form below shows. A time after the day is ignored.
    EXPECT_EQ(parse_day("+2025-03-07"), parse_day("2025-03-07"));
    EXPECT_EQ(parse_day("2025-03-07 10:11:12"), parse_day("2025-03-07"));
    // Month and day need two digits and a value in range: "2025-03-7" fails on its length although
    // 7 is a valid day.
    for (const char* bad : {"2025-13-01", "2025-00-01", "2025-03-32", "2025-03-7", "2025-03",
                            "x-03-07", "2025--07", "-5-03-07", "2025-+3-07"}) {
        EXPECT_FALSE(parse_day(bad)) << bad;
    }
}

}  // namespace
}  // namespace zv::history::test
