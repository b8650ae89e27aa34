/*
 * Checks the collection commands by sending them as JSON through the fixture's ok and err helpers
 * and comparing the answers with expected JSON or error keys. Row counts read straight from the
 * library then show what a command stored, or that a refused one stored nothing. The tests cover
 * editing collections, quick adds of recent captures, quick adds from several threads at once, and
 * export to zip and PDF. Within a test the steps share one library, so later expectations depend
 * on the steps before them and reordering them changes the results.
 */
#include "app/history/collections.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/app/history/history_env.h"
#include "zv-history/collections.h"
#include "zv-history/items.h"

namespace zv::app::test {
namespace {

// Keeps the order in which history_list answers, so a comparison checks the sorting as well as the
// names.
std::vector<std::string> names(HistoryCommands& t) {
    std::vector<std::string> out;
    const json listed = t.ok("history_list", {{"query", json::object()}});
    for (const auto& c : listed["collections"]) {
        out.push_back(c["name"].get<std::string>());
    }
    return out;
}

TEST_F(HistoryCommands, CollectionCommands) {
    std::vector<zh::HistoryItem> items;
    for (int i = 0; i < 4; ++i) items.push_back(record(i, 1000 + i, "2025-03-07 10:00:00"));
    const auto id = [&](int i) { return items[static_cast<std::size_t>(i)].id; };

    // The expected name is "Trip2025": the outer blanks are cut, and the tab is dropped without a
    // space put in its place.
    const json empty = ok("collection_create", {{"name", "  Trip\t2025  "}});
    // 999 has no capture row, yet the collection is still created with the ids that exist. A null
    // "ids", as in the next call, counts as no ids.
    const json filled = ok("collection_create", {{"name", "Work"}, {"ids", {id(2), id(0), 999}}});
    const json nulled = ok("collection_create", {{"name", "Null ids"}, {"ids", nullptr}});
    // The expected order is the reverse of creation, although the test does not move the clock
    // between the three calls.
    EXPECT_EQ(names(*this), (std::vector<std::string>{"Null ids", "Work", "Trip2025"}));
    EXPECT_EQ(err("collection_create", {{"name", " \t "}}), "error.unknown");
    json many = json::array();
    // The same id 501 times: the limit applies to the length of the list as sent, before repeats
    // are merged.
    for (int i = 0; i < 501; ++i) many.push_back(id(0));
    EXPECT_EQ(err("collection_create", {{"name", "Big"}, {"ids", many}}), "history.tooMany");
    // Three creates succeeded, so neither the blank name nor the oversized list left a collection
    // behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 3);

    // A set answer means the command must succeed with it, and json(nullptr) is such an answer. An
    // empty one ({}) means it must fail with key.
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::optional<json> answer;
        std::string key;
    };
    // The rows run in order on shared data. "Work" starts with items 2 and 0, so adding 0, 1 and 3
    // counts 2; removing item 1 twice counts 1; item 0 stays a member until the collection is
    // deleted near the end.
    const Case cases[] = {
        {"add new and repeated",
         "collection_add",
         {{"id", filled}, {"ids", {id(0), id(1), id(3)}}},
         json(2),
         ""},
        {"add to missing collection",
         "collection_add",
         {{"id", 999}, {"ids", {id(0)}}},
         {},
         "error.unknown"},
        {"add 501 ids", "collection_add", {{"id", filled}, {"ids", many}}, {}, "history.tooMany"},
        {"add nothing", "collection_add", {{"id", empty}, {"ids", json::array()}}, json(0), ""},
        {"remove twice counts once",
         "collection_remove",
         {{"id", filled}, {"ids", {id(1), id(1)}}},
         json(1),
         ""},
        {"remove from missing collection",
         "collection_remove",
         {{"id", 999}, {"ids", {id(1)}}},
         json(0),
         ""},
        {"rename", "collection_rename", {{"id", nulled}, {"name", "Renamed\n"}}, json(nullptr), ""},
        {"rename blank",
         "collection_rename",
         {{"id", nulled}, {"name", "   "}},
         {},
         "error.unknown"},
        {"rename missing", "collection_rename", {{"id", 999}, {"name", "x"}}, {}, "error.unknown"},
        {"ids of the wrong type",
         "collection_add",
         {{"id", filled}, {"ids", {1.5}}},
         {},
         "invalid args `ids` for command `collection_add`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"collections of an item", "collections_of", {{"id", id(0)}}, json({filled}), ""},
        {"collections of a missing item", "collections_of", {{"id", 999}}, json::array(), ""},
        {"delete missing", "collection_delete", {{"id", 999}}, json(nullptr), ""},
        {"delete", "collection_delete", {{"id", filled}}, json(nullptr), ""},
        {"collections after delete", "collections_of", {{"id", id(0)}}, json::array(), ""},
    };
    for (const Case& c : cases) {
        if (c.answer) {
            EXPECT_EQ(ok(c.command, c.args), *c.answer) << c.name;
        } else {
            EXPECT_EQ(err(c.command, c.args), c.key) << c.name;
        }
    }
    // Deleting a collection removes its links but keeps the captures. The two collections left
    // over have no members, hence zero links.
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collection_items"), 0);
}

TEST_F(HistoryCommands, CaptureToCollection) {
    const auto a = record(1, 1000, "2025-03-07 10:00:00");
    const auto b = record(2, 2000, "2025-03-07 10:00:01");
    // The four recent captures differ in their link to the library: 7 has its own row, 8 repeats
    // an existing row, 9 has neither, and 10 has both.
    remember_recent(7, a.id, std::nullopt);
    remember_recent(8, std::nullopt, b.id);
    remember_recent(9, std::nullopt, std::nullopt);
    remember_recent(10, b.id, a.id);
    // No collection exists yet, so the command creates one itself; the next call must find and
    // reuse it.
    const json first = ok("capture_to_collection", {{"id", 7}});
    EXPECT_EQ(first["name"], "Quick collection");
    const json second = ok("capture_to_collection", {{"id", 8}});
    EXPECT_EQ(second["collectionId"], first["collectionId"]);
    ok("capture_to_collection", {{"id", 7}});  // again: still one link
    EXPECT_EQ(count("SELECT COUNT(*) FROM collection_items"), 2);
    // Capture 9 is known but has no library row to link, which is a different error from the
    // unknown id 1234 below.
    EXPECT_EQ(err("capture_to_collection", {{"id", 9}}), "history.paused");
    EXPECT_EQ(err("capture_to_collection", {{"id", 1234}}), "error.unknown");
    EXPECT_EQ(err("capture_to_collection", {{"id", 7}, {"collection", 999}}), "error.unknown");
    EXPECT_TRUE(err("capture_to_collection", {{"id", -1}}).starts_with("invalid args `id`"));

    // The collection used last wins; a given one is used as it is.
    now_ms += 10;
    const json other = ok("collection_create", {{"name", "Other"}});
    // "Other" has had nothing added to it, so being created 10 ms later is enough to count as used
    // last.
    const json filed = ok("capture_to_collection", {{"id", 10}});
    EXPECT_EQ(filed, json({{"collectionId", other}, {"name", "Other"}}));
    // Capture 10 names both rows; its own row b is linked, not the duplicate a.
    EXPECT_EQ(count(fmt::format("SELECT capture_id FROM collection_items WHERE collection_id = {}",
                                other.get<std::int64_t>())),
              b.id);
    EXPECT_EQ(ok("capture_to_collection",
                 {{"id", 7}, {"collection", first["collectionId"]}})["collectionId"],
              first["collectionId"]);
}

// With no collection at the start, each of the eight calls could decide to create one. Looking up,
// creating and adding must therefore act as one step.
TEST_F(HistoryCommands, ConcurrentQuickAddsShareOneNewCollection) {
    for (std::uint64_t i = 1; i <= 8; ++i) {
        remember_recent(i,
                        record(static_cast<std::uint32_t>(i), static_cast<std::int64_t>(i),
                               "2025-03-07 10:00:00")
                            .id,
                        std::nullopt);
    }
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes just its own element, so the vector needs
    // no lock as long as it is not resized.
    std::vector<json> answers(8);
    for (std::uint64_t i = 1; i <= 8; ++i) {
        // i is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, i] { answers[i - 1] = ok("capture_to_collection", {{"id", i}}); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 1);
    // Eight distinct positions show that no two adds took the same next place in the collection.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT position) FROM collection_items"), 8);
    for (const json& a : answers) EXPECT_EQ(a["name"], "Quick collection");
}

TEST_F(HistoryCommands, CollectionExportBundlesCheckOut) {
    // The newer capture goes first in the collection, so an export sorted by time would put the
    // images the other way round.
    const auto a = record(1, 2000, "2025-03-07 10:00:00", "notepad.exe", 50, 40);
    const auto b = record(2, 1000, "2025-03-07 09:00:00", "chrome.exe", 30, 20);
    lib([&](zh::HistoryLibrary& l) { return zh::set_ocr_text(l, a.id, "hello <b>"); });
    const json col = ok("collection_create", {{"name", "Trip"}, {"ids", {a.id, b.id}}});
    const json none = ok("collection_create", {{"name", "Empty"}});

    const auto md = root() / "trip";
    EXPECT_EQ(ok("collection_export", {{"id", col}, {"format", "md"}, {"path", md.string()}}),
              md.string() + ".zip");
    // The first export already holds trip.zip, so the second gets a "_1" name and does not
    // overwrite it.
    EXPECT_EQ(ok("collection_export", {{"id", col}, {"format", "md"}, {"path", md.string()}}),
              md.string() + "_1.zip");
    // The extension is accepted in capitals and kept as typed. This needs a file system that tells
    // trip.ZIP from the trip.zip written above.
    const auto html = root() / "trip.ZIP";
    EXPECT_EQ(ok("collection_export", {{"id", col}, {"format", "html"}, {"path", html.string()}}),
              html.string());
    // ".zip" is not the extension of a PDF, so ".pdf" is added after it.
    const auto pdf = root() / "trip.zip";
    EXPECT_EQ(ok("collection_export", {{"id", col}, {"format", "pdf"}, {"path", pdf.string()}}),
              pdf.string() + ".pdf");
    // The contents are checked where the tool is installed; elsewhere the checks on the returned
    // paths still run.
    if (have("unzip")) {
        std::string out;
        EXPECT_EQ(run_quiet("unzip -t '" + md.string() + ".zip'", &out), 0) << out;
        EXPECT_NE(out.find("index.md"), std::string::npos) << out;
        EXPECT_NE(out.find("images/002.png"), std::string::npos) << out;
        EXPECT_EQ(run_quiet("unzip -t '" + html.string() + "'", &out), 0) << out;
        EXPECT_NE(out.find("index.html"), std::string::npos) << out;
        // The images in collection order, unchanged.
        std::string first;
        // Both sums read standard input, so sha256sum prints the same "-" for the name and the
        // whole lines can be compared.
        run_quiet("unzip -p '" + md.string() + ".zip' images/001.png | sha256sum", &first);
        std::string stored;
        run_quiet("sha256sum < '" + (library() / a.file_rel).string() + "'", &stored);
        EXPECT_EQ(first, stored);
    }
    if (have("pdfinfo")) {
        std::string info;
        EXPECT_EQ(run_quiet("pdfinfo '" + pdf.string() + ".pdf'", &info), 0) << info;
        EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
        EXPECT_NE(info.find("Title:           Trip"), std::string::npos) << info;
    }

    struct Case {
        const char* name;
        json args;
        std::string key;
    };
    const std::string out = (root() / "x").string();
    // The first case has a bad format and a relative path; getting error.unknown and not
    // error.save shows that the format is checked first.
    const Case refused[] = {
        {"format case matters",
         {{"id", col}, {"format", "MD"}, {"path", "relative"}},
         "error.unknown"},
        {"relative path", {{"id", col}, {"format", "md"}, {"path", "trip.zip"}}, "error.save"},
        {"missing collection", {{"id", 999}, {"format", "md"}, {"path", out}}, "error.unknown"},
        {"empty collection", {{"id", none}, {"format", "pdf"}, {"path", out}}, "collections.empty"},
    };
    for (const Case& c : refused) EXPECT_EQ(err("collection_export", c.args), c.key) << c.name;
    // One missing image fails the whole export, although the other is still there, and no partial
    // file may remain at the target.
    std::filesystem::remove(library() / b.file_rel);
    EXPECT_EQ(err("collection_export", {{"id", col}, {"format", "html"}, {"path", out}}),
              "error.history");
    EXPECT_FALSE(std::filesystem::exists(out + ".zip"));
    EXPECT_FALSE(std::filesystem::exists(out + ".pdf"));
}

}  // namespace
}  // namespace zv::app::test
