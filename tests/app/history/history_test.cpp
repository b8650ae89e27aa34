/*
 * Checks the history commands from listing to bug reports, and calls the placement and display
 * text functions directly. A typical test records captures, sends commands through the fixture,
 * and compares the answer with what is then found in the rows, the files on disk and the calls
 * noted by the fakes. Refusals are followed by checks that nothing was changed. Steps within a
 * test build on one another, as files are removed and fakes switched to failure along the way, so
 * their order has to be kept.
 */
#include "app/history/history.h"

#include <gtest/gtest.h>

#include "tests/app/history/history_env.h"
#include "zv-core/logger.h"
#include "zv-history/collections.h"
#include "zv-history/items.h"

namespace zv::app::test {
namespace {

// Keeps the answer's order, so one comparison checks both which items came back and how they were
// sorted.
std::vector<std::int64_t> ids_of(const json& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i["id"].get<std::int64_t>());
    return out;
}

// Fast rows for page-size tests (their files do not exist).
void bulk_rows(HistoryCommands& t, int n) {
    t.lib([&](zh::HistoryLibrary& l) -> zh::HistoryResult<void> {
        // A single transaction around the inserts saves a commit for each row. If an insert fails,
        // ZV_TRY leaves the function before COMMIT.
        ZV_TRY(l.execute_script("BEGIN"));
        for (int i = 0; i < n; ++i) {
            // The rows differ in created_ms and otherwise share the same hash and file names, so
            // they serve for counting and searching but not for commands that read images.
            ZV_TRY(l.execute(
                "INSERT INTO captures (created_ms, local_time, width, height, source, bytes, "
                "sha256, file_rel, thumb_rel) VALUES (?1, '2025-03-07 10:00:00', 1, 1, 'region', "
                "1, 'x', 'items/202503/20250307/1_aaaaaaaaaaaa.png', "
                "'items/202503/20250307/1_aaaaaaaaaaaa.thumb.png')",
                {std::int64_t{i}}));
        }
        return l.execute_script("COMMIT");
    });
}

TEST_F(HistoryCommands, ListRefusesIllTypedQueriesBeforeTheBody) {
    // A null text is refused here, whereas a null app is accepted as no filter in the next test.
    const json bad[] = {
        json::object(),                    // no query
        {{"query", "text"}},               // not an object
        {{"query", {{"text", nullptr}}}},  // text null
        {{"query", {{"favoritesOnly", nullptr}}}},
        {{"query", {{"limit", -1}}}},
        {{"query", {{"limit", 1.5}}}},
        {{"query", {{"offset", "3"}}}},
        {{"query", {{"collection", 2.5}}}},
    };
    for (const json& args : bad) {
        EXPECT_TRUE(err("history_list", args).starts_with("invalid args `query`")) << args.dump();
    }
    // The slot is still closed because the arguments are refused before the library is opened.
    // Nothing may be recorded earlier in this test, as record would open it.
    EXPECT_FALSE(slot.is_open());
    EXPECT_FALSE(opened_history());
}

TEST_F(HistoryCommands, ListAnswersItemsAppsCollectionsAndEnabled) {
    const auto a = record(1, 1000, "2025-03-01 10:00:00", "notepad.exe");
    const auto b = record(2, 2000, "2025-03-02 10:00:00", "chrome.exe");
    // The empty app name is deliberate: the item is listed, but the expected "apps" has no entry
    // for it.
    const auto c = record(3, 3000, "2025-03-03 10:00:00", "");
    const std::int64_t col = lib([&](zh::HistoryLibrary& l) -> zh::HistoryResult<std::int64_t> {
        const auto id = ZV_TRY(zh::create_collection(l, "Trip", 5));
        // The items are added in the order c, a. The expected cover below is a, the last one
        // added, even though c is the newer capture.
        const std::int64_t m[] = {c.id, a.id};
        ZV_TRY(zh::add_to_collection(l, id, m, 6));
        return id;
    });
    // Turning history off does not stop the listing of stored items; the answer reports the
    // setting beside them.
    state->config.history.enabled = false;
    // An unknown key in the query is ignored, unlike a known key of the wrong type.
    const json out = ok("history_list", {{"query", {{"unknownKey", 1}}}});
    EXPECT_EQ(ids_of(out["items"]), (std::vector<std::int64_t>{c.id, b.id, a.id}));
    EXPECT_EQ(out["apps"],
              json::parse(R"([{"app":"chrome.exe","count":1},{"app":"notepad.exe","count":1}])"));
    ASSERT_EQ(out["collections"].size(), 1u);
    EXPECT_EQ(out["collections"][0], json({{"id", col},
                                           {"name", "Trip"},
                                           {"createdMs", 5},
                                           {"usedMs", 6},
                                           {"count", 2},
                                           {"cover", a.id}}));
    EXPECT_EQ(out["enabled"], false);
    // The relative file path of an item is not part of the answer under this name.
    EXPECT_FALSE(out["items"][0].contains("file_rel"));
    EXPECT_TRUE(opened_history());
    EXPECT_FALSE(pinned());

    struct Case {
        const char* name;
        json query;
        std::vector<std::int64_t> expected;
    };
    // The search text is limited to 200 characters. If it were cut before trimming, just the 200
    // blanks would be left and "chrome" would be lost, so trimming has to come first.
    const std::string blanks_then_word = std::string(200, ' ') + "chrome";
    // Without a filter the items come newest first: c, b, a. Offset 1 with limit 1 therefore gives
    // b. A collection that does not exist gives an empty list, not an error.
    const Case cases[] = {
        {"empty app is no filter", {{"app", ""}}, {c.id, b.id, a.id}},
        {"null app is no filter", {{"app", nullptr}}, {c.id, b.id, a.id}},
        {"app filter", {{"app", "chrome.exe"}}, {b.id}},
        {"text", {{"text", "notepad"}}, {a.id}},
        {"blanks before the word do not use up the text", {{"text", blanks_then_word}}, {b.id}},
        {"collection in its order", {{"collection", col}}, {c.id, a.id}},
        {"missing collection", {{"collection", 999}}, {}},
        {"favourites", {{"favoritesOnly", true}}, {}},
        {"offset", {{"offset", 1}, {"limit", 1}}, {b.id}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ids_of(ok("history_list", {{"query", k.query}})["items"]), k.expected) << k.name;
    }
}

TEST_F(HistoryCommands, ListPageSizes) {
    // More rows than the largest page, so that the cap of 500 shows in the result.
    bulk_rows(*this, 600);
    struct Case {
        json limit;
        std::size_t expected;
    };
    // A limit of 0 selects the default page of 120, values up to 500 are used as given, and larger
    // ones are cut to 500.
    const Case cases[] = {{0, 120}, {499, 499}, {500, 500}, {100000, 500}};
    for (const Case& c : cases) {
        EXPECT_EQ(ok("history_list", {{"query", {{"limit", c.limit}}}})["items"].size(), c.expected)
            << c.limit;
    }
    // Only the first 200 characters are searched; a four-byte character counts once.
    std::string first200;
    // 199 characters of four bytes and the "x" make 797 bytes but 200 characters.
    for (int i = 0; i < 199; ++i) first200 += "\xF0\x9F\x98\x80";
    first200 += "x";
    lib([&](zh::HistoryLibrary& l) { return zh::set_tags(l, 1, first200); });
    // The 50 extra letters are not in the tag of row 1, so the row is found just because the text
    // is cut after its 200th character.
    const json found = ok("history_list", {{"query", {{"text", first200 + std::string(50, 'y')}}}});
    EXPECT_EQ(ids_of(found["items"]), std::vector<std::int64_t>{1});
}

TEST_F(HistoryCommands, LibraryThatCannotBeOpenedAnswersTheHistoryKey) {
    // A plain file then takes the folder's name, which keeps the library from being created there.
    std::filesystem::remove_all(library());
    { std::ofstream blocker(library()); }
    for (const char* name : {"history_list", "history_stats"}) {
        // The listing needs a valid query, as it would otherwise fail on its arguments and not on
        // the library.
        const json args =
            std::string(name) == "history_list" ? json{{"query", json::object()}} : json::object();
        EXPECT_EQ(err(name, args), "error.history") << name;
    }
    // The empty id list and the unknown action do not matter here: the library has to open before
    // either leads to an answer.
    EXPECT_EQ(err("history_bulk", {{"ids", json::array()}, {"action", "x"}}), "error.history");
    EXPECT_EQ(err("collection_add", {{"id", 1}, {"ids", json::array()}}), "error.history");
    // A listing that failed does not tick the onboarding step.
    EXPECT_FALSE(opened_history());
    std::filesystem::remove(library());
    // Once the blocking file is gone the same slot opens, so a failed attempt is not remembered.
    EXPECT_TRUE(call("history_list", {{"query", json::object()}}).has_value());
}

TEST_F(HistoryCommands, StatsAnswerCountersAndRecent) {
    record(1, now_ms, "2025-03-07 08:00:00", "a.exe");
    // 86,400,000 ms is one day, so this capture counts for the week but not for today, and the two
    // neighbouring dates make a streak of 2.
    record(2, now_ms - 86'400'000, "2025-03-06 08:00:00", "b.exe");
    const json out = ok("history_stats");
    EXPECT_EQ(out["stats"]["total"], 2);
    EXPECT_EQ(out["stats"]["today"], 1);
    EXPECT_EQ(out["stats"]["week"], 2);
    EXPECT_EQ(out["stats"]["streakDays"], 2);
    EXPECT_EQ(out["stats"]["topApps"].size(), 2u);
    EXPECT_EQ(out["recent"].size(), 2u);
}

TEST_F(HistoryCommands, EditorStateIsStoredAgainstTheResolvedBase) {
    const auto base = record(1, 1000, "2025-03-07 10:00:00");
    const auto edited = record(2, 2000, "2025-03-07 10:00:01");
    const auto again = record(3, 3000, "2025-03-07 10:00:02");
    // An item that was not edited answers null, not an error.
    EXPECT_EQ(ok("history_edit_state", {{"id", edited.id}}), json(nullptr));
    // The document is stored as it comes and not parsed, so text that is not JSON is accepted and
    // returned unchanged.
    EXPECT_EQ(ok("history_set_edit", {{"id", edited.id}, {"base", base.id}, {"doc", "not json"}}),
              json(nullptr));
    EXPECT_EQ(ok("history_edit_state", {{"id", edited.id}}),
              json({{"base", base.id}, {"doc", "not json"}}));
    // Naming an edited item as the base stores against its own base.
    ok("history_set_edit", {{"id", again.id}, {"base", edited.id}, {"doc", "{}"}});
    // The request named the edited item as base, but the stored base is the original, so a chain
    // of edits leads straight to the first image.
    EXPECT_EQ(ok("history_edit_state", {{"id", again.id}})["base"], base.id);

    struct Case {
        const char* name;
        json args;
        std::string key;
    };
    // Exactly as long as allowed. With one more byte it is refused below, and without it the
    // document is stored, so the limit is inclusive.
    const std::string exact(kMaxHistoryDocBytes, 'd');
    std::string three_byte;
    // 1,500,000 characters of three bytes make 4,500,000 bytes; the refusal shows that the limit
    // counts bytes.
    for (int i = 0; i < 1'500'000; ++i) three_byte += "\xE2\x82\xAC";
    const Case refused[] = {
        {"one byte over",
         {{"id", edited.id}, {"base", base.id}, {"doc", exact + "d"}},
         "error.tooLarge"},
        {"bytes, not characters",
         {{"id", edited.id}, {"base", base.id}, {"doc", three_byte}},
         "error.tooLarge"},
        {"missing base", {{"id", edited.id}, {"base", 999}, {"doc", "{}"}}, "error.unknown"},
    };
    for (const Case& c : refused) EXPECT_EQ(err("history_set_edit", c.args), c.key) << c.name;
    // The refused calls left the earlier document in place.
    EXPECT_EQ(ok("history_edit_state", {{"id", edited.id}})["doc"], "not json");
    ok("history_set_edit", {{"id", edited.id}, {"base", base.id}, {"doc", exact}});
    EXPECT_EQ(ok("history_edit_state", {{"id", edited.id}})["doc"].get<std::string>().size(),
              exact.size());
    // An id without a row changes nothing and succeeds.
    EXPECT_EQ(ok("history_set_edit", {{"id", 999}, {"base", base.id}, {"doc", "{}"}}),
              json(nullptr));
    EXPECT_EQ(ok("history_edit_state", {{"id", 999}}), json(nullptr));
    // Deleting the base makes the state unusable.
    ok("history_delete", {{"id", base.id}});
    // The edited item's own row still exists; with its base gone there is nothing the document
    // could be applied to.
    EXPECT_EQ(ok("history_edit_state", {{"id", edited.id}}), json(nullptr));
}

TEST_F(HistoryCommands, DeleteClearAndBulk) {
    const auto a = record(1, 1000, "2025-03-07 10:00:00");
    const auto b = record(2, 2000, "2025-03-07 10:00:01");
    const auto fav = record(3, 3000, "2025-03-07 10:00:02");
    const auto member = record(4, 4000, "2025-03-07 10:00:03");
    // The favourite and the collection member show what a clear without favourites spares.
    ok("history_favorite", {{"id", fav.id}, {"favorite", true}});
    const json col = ok("collection_create", {{"name", "Keep"}, {"ids", {member.id}}});

    EXPECT_EQ(ok("history_delete", {{"id", a.id}}), json(nullptr));
    // Deleting an id that no longer has a row is an error, whereas tagging one succeeds in a later
    // test.
    EXPECT_EQ(err("history_delete", {{"id", a.id}}), "error.unknown");
    EXPECT_FALSE(std::filesystem::exists(library() / a.file_rel));

    // Of the three captures left, one is a favourite and one is in a collection, so just b is
    // removed and the answer is 1.
    EXPECT_EQ(ok("history_clear", {{"includeFavorites", false}}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 2);
    EXPECT_EQ(ok("history_clear", {{"includeFavorites", false}}), 0);
    // With favourites included, membership in a collection does not protect an item either. The
    // collection itself stays, now empty.
    EXPECT_EQ(ok("history_clear", {{"includeFavorites", true}}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 1);
    EXPECT_EQ(ok("history_clear", {{"includeFavorites", true}}), 0);
    // The number 1 is not taken as true; the argument has to be a boolean.
    EXPECT_TRUE(err("history_clear", {{"includeFavorites", 1}}).starts_with("invalid args"));
    (void)b;
    (void)col;

    const auto x = record(5, 5000, "2025-03-07 10:00:04");
    const auto y = record(6, 6000, "2025-03-07 10:00:05");
    json many = json::array();
    for (int i = 0; i < 501; ++i) many.push_back(x.id);
    json five_hundred = json::array();
    // None of these ids has a row, yet the answer is 500: marking favourites counts the ids
    // handled, not the rows changed.
    for (int i = 0; i < 500; ++i) five_hundred.push_back(999);
    struct Case {
        const char* name;
        json args;
        std::optional<json> answer;
        std::string key;
    };
    // The cases run in order on x and y. An empty list answers 0 without the action being looked
    // at. In the last case the first x is deleted, the second is unknown, and the run stops before
    // y.
    const Case cases[] = {
        {"501 ids refused", {{"ids", many}, {"action", "delete"}}, {}, "history.tooMany"},
        {"500 ids run", {{"ids", five_hundred}, {"action", "favorite"}}, json(500), ""},
        {"empty ids", {{"ids", json::array()}, {"action", "whatever"}}, json(0), ""},
        {"letter case matters", {{"ids", {x.id}}, {"action", "Delete"}}, {}, "error.unknown"},
        {"favourite", {{"ids", {x.id, y.id, 999}}, {"action", "favorite"}}, json(3), ""},
        {"unfavourite", {{"ids", {y.id}}, {"action", "unfavorite"}}, json(1), ""},
        {"delete twice stops at the second",
         {{"ids", {x.id, x.id, y.id}}, {"action", "delete"}},
         {},
         "error.unknown"},
    };
    for (const Case& c : cases) {
        if (c.answer) {
            EXPECT_EQ(ok("history_bulk", c.args), *c.answer) << c.name;
        } else {
            EXPECT_EQ(err("history_bulk", c.args), c.key) << c.name;
        }
    }
    // The deletion made before the error is kept and not rolled back.
    EXPECT_FALSE(slot.with([&](zh::HistoryLibrary& l) { return zh::read_history_item(l, x.id); }));
    // Reading y succeeds, so the stopped delete did not reach it, and its favourite mark was
    // cleared by the earlier case.
    EXPECT_FALSE(item(y.id).favorite);
}

TEST_F(HistoryCommands, TamperedRowIsRefusedAndNothingOutsideIsTouched) {
    const auto a = record(1, 1000, "2025-03-07 10:00:00");
    // Lies directly above the library folder, which is where "../precious.png" leads from inside
    // it.
    const auto victim = root() / "precious.png";
    {
        std::ofstream f(victim);
        f << "keep";
    }
    lib([&](zh::HistoryLibrary& l) -> zh::HistoryResult<void> {
        ZV_TRY(l.execute("UPDATE captures SET file_rel = ?2 WHERE id = ?1",
                         {a.id, std::string_view("../precious.png")}));
        return {};
    });
    // A stored path that leaves the library must stop the command before a file is deleted or
    // copied. Clearing is refused as well, and the row remains.
    EXPECT_EQ(err("history_delete", {{"id", a.id}}), "error.history");
    EXPECT_EQ(err("history_copy", {{"id", a.id}}), "error.history");
    EXPECT_EQ(err("history_copy_files", {{"ids", {a.id}}}), "error.history");
    EXPECT_EQ(err("history_clear", {{"includeFavorites", true}}), "error.history");
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 1);
    EXPECT_EQ(seen.clipboard_calls, 0);
}

TEST_F(HistoryCommands, SaveAsCopyFilesAndReveal) {
    const auto a = record(1, 2000, "2025-03-07 10:00:00");
    const auto b = record(2, 1000, "2025-03-07 09:00:00");
    const auto target = root() / "out";
    EXPECT_EQ(ok("history_save_as", {{"id", a.id}, {"path", target.string()}}), json(nullptr));
    // The saved path is the one the writer returned, with the added extension, not the one that
    // was requested.
    EXPECT_EQ(item(a.id).saved_path, target.string() + ".png");
    EXPECT_EQ(file_bytes(target.string() + ".png"), file_bytes(library() / a.file_rel));
    EXPECT_EQ(err("history_save_as", {{"id", a.id}, {"path", "relative.png"}}), "error.save");
    // The failed save did not replace the path stored by the successful one.
    EXPECT_EQ(item(a.id).saved_path, target.string() + ".png");
    EXPECT_EQ(err("history_save_as", {{"id", 999}, {"path", target.string()}}), "error.unknown");

    // Files listed oldest first, each once, only the ones that are there.
    EXPECT_EQ(ok("history_copy_files", {{"ids", {a.id, b.id, a.id}}}), 2);
    EXPECT_EQ(seen.clipboard_files,
              (std::vector<std::filesystem::path>{library() / b.file_rel, library() / a.file_rel}));
    EXPECT_TRUE(seen.clipboard_png.empty());
    std::filesystem::remove(library() / b.file_rel);
    // b still has its row but its file is gone; it is skipped and the count drops to 1.
    EXPECT_EQ(ok("history_copy_files", {{"ids", {a.id, b.id}}}), 1);
    EXPECT_EQ(seen.clipboard_files, std::vector<std::filesystem::path>{library() / a.file_rel});
    const int calls = seen.clipboard_calls;
    // With no file left to copy the command fails, where one missing file among others was merely
    // skipped.
    EXPECT_EQ(err("history_copy_files", {{"ids", {b.id}}}), "error.history");
    EXPECT_EQ(err("history_copy_files", {{"ids", json::array()}}), "error.unknown");
    // An id without a row refuses the whole request, although a could have been copied.
    EXPECT_EQ(err("history_copy_files", {{"ids", {a.id, 999}}}), "error.unknown");
    json many = json::array();
    for (int i = 0; i < 501; ++i) many.push_back(a.id);
    EXPECT_EQ(err("history_copy_files", {{"ids", many}}), "history.tooMany");
    // None of the four refusals reached the clipboard.
    EXPECT_EQ(seen.clipboard_calls, calls);
    clipboard_busy = true;
    EXPECT_EQ(err("history_copy_files", {{"ids", {a.id}}}), "error.clipboard");

    // Reveal: the saved file while it is there, else the library image.
    ok("history_reveal", {{"id", a.id}});
    std::filesystem::remove(target.string() + ".png");
    ok("history_reveal", {{"id", a.id}});
    // b's library image was removed earlier, yet its path is still handed to the file manager.
    ok("history_reveal", {{"id", b.id}});
    EXPECT_EQ(seen.revealed,
              (std::vector<std::filesystem::path>{target.string() + ".png", library() / a.file_rel,
                                                  library() / b.file_rel}));
    reveal_fails = true;
    EXPECT_EQ(err("history_reveal", {{"id", a.id}}), "error.openFailed");
}

TEST_F(HistoryCommands, TagsFavouritePinAndCopy) {
    const auto a = record(1, 1000, "2025-03-07 10:00:00", "notepad.exe", 200, 100);
    ok("history_tags", {{"id", a.id}, {"tags", "  work,\twork , x  "}});
    // The ends are trimmed and the tab is dropped, but the repeated tag and the blank before the
    // second comma stay.
    EXPECT_EQ(item(a.id).tags, "work,work , x");
    EXPECT_EQ(ok("history_tags", {{"id", 999}, {"tags", "x"}}), json(nullptr));
    ok("history_favorite", {{"id", a.id}, {"favorite", true}});
    EXPECT_TRUE(item(a.id).favorite);

    EXPECT_EQ(ok("history_pin", {{"id", a.id}}), json(nullptr));
    // The 200 by 100 image is centred on the cursor: 960 - 100 = 860 and 540 - 50 = 490.
    EXPECT_EQ(seen.pins, (std::vector<core::Point>{core::Point{860, 490}}));
    EXPECT_EQ(item(a.id).pinned, 1);
    EXPECT_TRUE(pinned());
    // No pin service runs and none starts: a failure, and nothing counted or saved.
    state->pins.reset();
    pins_work = false;
    // The first pin saved the settings, so the file is removed to make a new save visible.
    std::filesystem::remove(root() / "config.json");
    EXPECT_EQ(err("history_pin", {{"id", a.id}}), "error.unknown");
    EXPECT_EQ(item(a.id).pinned, 1);
    EXPECT_FALSE(std::filesystem::exists(root() / "config.json"));
    EXPECT_EQ(err("history_pin", {{"id", 999}}), "error.unknown");

    EXPECT_EQ(ok("history_copy", {{"id", a.id}}), json(nullptr));
    EXPECT_EQ(seen.clipboard_png, file_bytes(library() / a.file_rel));
    // Stops the test if the header is incomplete, as the next line reads a byte inside it.
    ASSERT_GE(seen.clipboard_dib.size(), 40u);
    // The low byte of the 16-bit field at offset 14 of the 40-byte bitmap header.
    EXPECT_EQ(seen.clipboard_dib[14], 24);  // bits per pixel
    EXPECT_EQ(item(a.id).copied, 1);
    clipboard_busy = true;
    EXPECT_EQ(err("history_copy", {{"id", a.id}}), "error.clipboard");
    // A copy that failed is not counted for the item.
    EXPECT_EQ(item(a.id).copied, 1);

    std::filesystem::remove(library() / a.file_rel);
    // No pin service can start at this point either, so error.history shows that the image is read
    // before a service is needed.
    EXPECT_EQ(err("history_pin", {{"id", a.id}}), "error.history");
    std::ofstream(library() / a.file_rel) << "not a png";
    // The clipboard is still busy, so this answer shows that the image is decoded before the
    // clipboard is tried.
    EXPECT_EQ(err("history_copy", {{"id", a.id}}), "error.invalidImage");
}

TEST(PinOrigin, CentredOnTheCursorInsideTheWorkArea) {
    // The second monitor stands to the right of the first, and its work area ends at 984.
    const std::vector<HistoryMonitor> two = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true},
        {{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}, 96, false}};
    struct Case {
        const char* name;
        core::Point cursor;
        std::int32_t w, h;
        core::Point at;
    };
    // The pin is centred on the cursor and then moved into the work area. At the right edge, 1910
    // - 100 = 1810 would end at 2010, so x becomes 1920 - 200 = 1720. A pin wider than the area
    // keeps its left edge visible.
    const Case cases[] = {
        {"centred", {960, 540}, 200, 100, {860, 490}},
        {"right edge touches the work area", {1910, 540}, 200, 100, {1720, 490}},
        {"bottom kept above the task bar", {960, 1075}, 200, 100, {860, 940}},
        {"wider than the area starts at its left", {960, 540}, 4000, 100, {0, 490}},
        {"second monitor, kept below its top", {2000, 10}, 100, 100, {1950, 0}},
        {"outside every monitor: the nearest", {5000, 500}, 100, 100, {3100, 450}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pin_origin(c.cursor, two, {0, 0, 3200, 1080}, c.w, c.h), c.at) << c.name;
    }
    // Without monitors the virtual screen serves as the area: 50 - 100 = -50 is raised to 0.
    EXPECT_EQ(pin_origin({50, 50}, {}, {0, 0, 800, 600}, 200, 200), (core::Point{0, 0}));
}

TEST(DisplayText, SizeScaleAndPrimary) {
    // The scale is the dpi divided by 96, so 144 gives 150%. The literals are split after the
    // escape because the digits that follow would otherwise be read as part of the hexadecimal
    // number.
    EXPECT_EQ(display_text({{0, 0, 1920, 1080}, {}, 96, true}),
              "1920\xC3\x97"
              "1080 @100% \xE2\x98\x85");
    EXPECT_EQ(display_text({{0, 0, 2560, 1440}, {}, 144, false}),
              "2560\xC3\x97"
              "1440 @150%");
    EXPECT_EQ(display_text({{0, 0, 1, 1}, {}, 120, false}),
              "1\xC3\x97"
              "1 @125%");
}

TEST_F(HistoryCommands, ExportToFolderAndPdf) {
    const auto a = record(1, 2000, "2025-03-07 14:05:09", "notepad.exe", 60, 40);
    // Same app and same second as a, so both want one file name. The older b is exported first and
    // gets it, and a receives "_1".
    const auto b = record(2, 1000, "2025-03-07 14:05:09", "notepad.exe", 30, 50);
    // Neither folder exists yet; the export has to create both.
    const auto dir = root() / "exports" / "sub";
    EXPECT_EQ(ok("history_export_folder", {{"ids", {a.id, b.id}}, {"dir", dir.string()}}), 2);
    // The name is built from the app without ".exe" and the item's local time.
    EXPECT_EQ(file_bytes(dir / "notepad_20250307_140509.png"), file_bytes(library() / b.file_rel));
    EXPECT_EQ(file_bytes(dir / "notepad_20250307_140509_1.png"),
              file_bytes(library() / a.file_rel));
    EXPECT_EQ(err("history_export_folder", {{"ids", {a.id}}, {"dir", "exports"}}), "error.save");
    EXPECT_EQ(err("history_export_folder", {{"ids", json::array()}, {"dir", dir.string()}}),
              "error.unknown");

    const auto week = root() / "week";
    EXPECT_EQ(ok("history_export_pdf", {{"ids", {a.id, b.id}}, {"path", week.string()}}),
              week.string() + ".pdf");
    { std::ofstream(root() / "taken.pdf") << "x"; }
    // taken.pdf was just created, so the export picks the next free name and returns it.
    EXPECT_EQ(ok("history_export_pdf", {{"ids", {a.id}}, {"path", (root() / "taken").string()}}),
              (root() / "taken_1.pdf").string());
    if (have("pdfinfo")) {
        std::string info;
        EXPECT_EQ(run_quiet("pdfinfo '" + week.string() + ".pdf'", &info), 0) << info;
        EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
        // The title comes from the file name, where the export of a collection uses the
        // collection's name.
        EXPECT_NE(info.find("Title:           week"), std::string::npos) << info;
    }
    EXPECT_EQ(err("history_export_pdf", {{"ids", {a.id}}, {"path", "rel.pdf"}}), "error.save");
    std::filesystem::remove(library() / a.file_rel);
    const auto later = root() / "later.pdf";
    // b could still be read, but one missing image fails the export as a whole and no PDF is left
    // behind.
    EXPECT_EQ(err("history_export_pdf", {{"ids", {a.id, b.id}}, {"path", later.string()}}),
              "error.history");
    EXPECT_FALSE(std::filesystem::exists(later));
}

TEST_F(HistoryCommands, BugReportBundleChecksOutWithUnzip) {
    std::vector<zh::HistoryItem> items;
    for (int i = 0; i < 12; ++i) items.push_back(record(i, 1000 + i, "2025-03-07 10:00:00"));
    // The first has stored text with a code; the twelfth has blank stored text.
    lib([&](zh::HistoryLibrary& l) -> zh::HistoryResult<void> {
        ZV_TRY(zh::set_ocr_text(l, items[0].id, "failed with ERR-42"));
        return zh::set_ocr_text(l, items[11].id, "  \n ");
    });
    json ids = json::array();
    // Sent newest first, while the report numbers its items oldest first; items[0] is still
    // expected at position 0.
    for (auto it = items.rbegin(); it != items.rend(); ++it) ids.push_back(it->id);
    const auto target = root() / "report";
    EXPECT_EQ(ok("history_bug_report", {{"ids", ids}, {"path", target.string()}}),
              target.string() + ".zip");
    // Recognition ran for positions 1 to 9 only (position 0 had stored text).
    std::vector<std::int64_t> expected_runs;
    // Recognition stops after the first ten positions. Position 0 needs none, and positions 10 and
    // 11 get none, although the text stored for 11 is blank.
    for (int i = 1; i < 10; ++i) expected_runs.push_back(items[static_cast<std::size_t>(i)].id);
    EXPECT_EQ(seen.ocr_runs, expected_runs);
    if (have("unzip")) {
        std::string listing;
        EXPECT_EQ(run_quiet("unzip -t '" + target.string() + ".zip'", &listing), 0) << listing;
        // Several images are numbered with two digits from 01 inside a folder, so twelve items end
        // at 12.
        EXPECT_NE(listing.find("screenshots/01.png"), std::string::npos) << listing;
        EXPECT_NE(listing.find("screenshots/12.png"), std::string::npos) << listing;
        EXPECT_NE(listing.find("report.md"), std::string::npos) << listing;
        std::string meta;
        run_quiet("unzip -p '" + target.string() + ".zip' metadata.json", &meta);
        // The code comes from the stored text of the first item, and the version below is the one
        // given to the environment in SetUp.
        EXPECT_NE(meta.find("ERR-42"), std::string::npos) << meta;
        EXPECT_NE(meta.find("6.1.0"), std::string::npos) << meta;
    }
    const auto single = root() / "one.ZIP";
    EXPECT_EQ(ok("history_bug_report", {{"ids", {items[3].id}}, {"path", single.string()}}),
              single.string());
    if (have("unzip")) {
        std::string listing;
        EXPECT_EQ(run_quiet("unzip -l '" + single.string() + "'", &listing), 0);
        // A single item is stored under a plain name without a number. The search cannot match the
        // numbered form, which has an "s" after "screenshot".
        EXPECT_NE(listing.find("screenshot.png"), std::string::npos) << listing;
    }
    json many = json::array();
    for (int i = 0; i < 501; ++i) many.push_back(items[0].id);
    EXPECT_EQ(err("history_bug_report", {{"ids", many}, {"path", target.string()}}),
              "history.tooMany");
}

}  // namespace
}  // namespace zv::app::test

namespace zv::app::test {
namespace {

// The onboarding checklist's flags are set in the state by the first listing and the first pin,
// and each saves the settings once.
TEST_F(HistoryCommands, OnboardingFlagsSaveTheSettingsOnce) {
    // Recorded directly in the library, so the settings file found later comes from the listing.
    const auto a = record(1, 1000, "2025-03-07 10:00:00");
    const std::filesystem::path config = root() / "config.json";
    ok("history_list", {{"query", json::object()}});
    EXPECT_TRUE(opened_history());
    EXPECT_FALSE(pinned());
    ASSERT_TRUE(std::filesystem::exists(config));
    // Already set: the file is not written again.
    std::filesystem::remove(config);
    ok("history_list", {{"query", json::object()}});
    EXPECT_FALSE(std::filesystem::exists(config));
    // The pin sets a different flag, so the settings are saved again and the removed file
    // reappears.
    ok("history_pin", {{"id", a.id}});
    EXPECT_TRUE(pinned());
    EXPECT_TRUE(std::filesystem::exists(config));
}

}  // namespace
}  // namespace zv::app::test
