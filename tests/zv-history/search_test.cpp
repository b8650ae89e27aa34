// The derived structures (trigram pre-selection, application counts, cover index) give exactly
// the results of the plain queries, however the rows were written.

#include <gtest/gtest.h>

#include <random>

#include "history_fixture.h"
#include "zv-history/collections.h"
#include "zv-history/items.h"
#include "zv-history/query.h"

namespace zv::history::test {
namespace {

// Order is kept, so two plans that find the same rows but sort them differently do not count as
// equal.
std::vector<std::int64_t> search_ids_of(const std::vector<HistoryItem>& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Holds the two comparisons. Each sets the fast path against a slow one that does not depend on
// the derived structures: the Scan plan for searches, and a plain GROUP BY for application counts.
class SearchTest : public LibraryTest {
protected:
    // Every plan must give the same rows for every term.
    void expect_plans_agree(const std::string& when) {
        // Covers mixed case, non-ASCII letters, pattern characters, quotes, backslashes and
        // blanks. "zz" and "x" are too short for a trigram, so narrowing cannot help them. "20x10"
        // matches the rows of that size and is also contained in "1920x1080", so it still has to
        // find rows that were resized to that.
        const std::vector<std::string> terms = {"invoice",
                                                "INVOICE",
                                                "InVoIcE",
                                                "nvoi",
                                                "caf\xC3\xA9",
                                                "CAF\xC3\x89",
                                                "Caf\xC3\xA9",
                                                "\xC3\x89t\xC3\xA9",
                                                "50%",
                                                "a_b",
                                                "a\\b",
                                                "say \"hi\"",
                                                "1920x1080",
                                                "20x10",
                                                "2025-03",
                                                "region",
                                                "/home/u",
                                                "zz",
                                                "x",
                                                "  spaced out  ",
                                                "\xF0\x9F\x98\x80ok",
                                                "notes",
                                                "tag1",
                                                "Untitled",
                                                "exe"};
        for (const std::string& t : terms) {
            for (bool favourites : {false, true}) {
                HistoryQuery q;
                q.text = t;
                // Far above the number of rows in these tests, so no plan's result is cut short
                // and a missing row cannot hide behind the page size.
                q.limit = 1000;
                q.favorites_only = favourites;
                const auto scan = query_captures_planned(*lib, q, SearchPlan::Scan);
                const auto narrowed = query_captures_planned(*lib, q, SearchPlan::Narrowed);
                const auto automatic = query_captures_planned(*lib, q, SearchPlan::Auto);
                // A failed ASSERT returns from this helper only; the calling test carries on with
                // its next statement.
                ASSERT_TRUE(scan && narrowed && automatic) << t;
                EXPECT_EQ(search_ids_of(*narrowed), search_ids_of(*scan)) << when << ": " << t;
                EXPECT_EQ(search_ids_of(*automatic), search_ids_of(*scan)) << when << ": " << t;
            }
        }
    }
    void expect_apps_agree(const std::string& when) {
        std::vector<AppCount> plain;
        // States the rule top_apps has to follow: captures without an app are left out, the most
        // frequent come first, ties go by name, and 30 is the maximum.
        Statement s = lib->prepare(
                             "SELECT app, COUNT(*) c FROM captures WHERE app <> '' GROUP "
                             "BY app ORDER BY c DESC, app LIMIT 30")
                          .value();
        ASSERT_TRUE(s.bind_all({}));
        while (s.step().value()) plain.push_back({s.text(0).value(), s.integer(1).value()});
        EXPECT_EQ(top_apps(*lib).value(), plain) << when;
    }
};

TEST_F(SearchTest, PlansAgreeThroughInsertsUpdatesAndDeletes) {
    // The fixed seed gives the same sequence of numbers on every run, so a disagreement between
    // plans can be reproduced.
    std::mt19937 rng(11);
    const char* apps[] = {"notepad.exe", "chrome.exe", "", "Caf\xC3\xA9.exe", "a_b.exe"};
    const char* texts[] = {"Invoice 50% paid",      "caf\xC3\xA9 au lait",
                           "\xC3\x89T\xC3\x89",     "a\\b c",
                           "she said \"hi\" twice", "",
                           "nothing here",          "INVOICE a_b"};
    std::vector<HistoryItem> items;
    for (int i = 0; i < 60; ++i) {
        // The remainder keeps the day between 01 and 28, valid in any month; i = 59 gives day 04.
        NewCapture c = capture_at(1000 + i, fmt::format("2025-03-{:02} 10:00:00", 1 + i % 28),
                                  apps[rng() % 5], texts[rng() % 8]);
        if (i % 7 == 0) c.saved_path = fmt::format("/home/u/Notes_{}.png", i);
        // Every fifth capture is 20x10, so that the size term has matches among the 4x3 ones.
        const std::uint32_t w = i % 5 == 0 ? 20 : 4;
        const std::uint32_t h = i % 5 == 0 ? 10 : 3;
        items.push_back(record(static_cast<std::uint32_t>(i), c, w, h));
        // The steps of 3, 4 and 6 overlap, so rows carry different mixtures: i = 12 gets OCR text,
        // tags and a favourite mark, while i = 1 gets none of them.
        if (i % 3 == 0) {
            ASSERT_TRUE(set_ocr_text(*lib, items.back().id, texts[rng() % 8]));
        }
        if (i % 4 == 0) {
            ASSERT_TRUE(set_tags(*lib, items.back().id, "tag1, invoice"));
        }
        if (i % 6 == 0) {
            ASSERT_TRUE(set_favorite(*lib, items.back().id, true));
        }
    }
    expect_plans_agree("after recording");
    expect_apps_agree("after recording");

    // Changes through the library and through raw statements (as other commands run them).
    for (std::size_t i = 0; i < items.size(); i += 5) {
        ASSERT_TRUE(set_tags(*lib, items[i].id, "retagged"));
        ASSERT_TRUE(set_saved_path(*lib, items[i].id, std::nullopt));
    }
    // Raw statements do not pass through the library's setters, so the index and the counts must
    // follow changes to the table itself. Setting text to NULL must also remove its words from the
    // index, and renaming an app must move its count.
    sql("UPDATE captures SET ocr_text = NULL, ocr_lines = NULL WHERE id % 2 = 0");
    sql("UPDATE captures SET app = 'renamed.exe' WHERE id % 3 = 0");
    sql("UPDATE captures SET width = 1920, height = 1080 WHERE id % 11 = 0");
    // Deletes 15 of the 60 rows. Those at 0, 20 and 40 were also retagged above, so the index has
    // to drop their new text and not the text first recorded.
    for (std::size_t i = 0; i < items.size(); i += 4)
        ASSERT_TRUE(delete_capture(*lib, items[i].id));
    expect_plans_agree("after changes");
    expect_apps_agree("after changes");
}

TEST_F(SearchTest, ExistingRowsAreIndexedWhenTheIndexIsFirstBuilt) {
    for (int i = 0; i < 5; ++i) {
        record(static_cast<std::uint32_t>(i),
               capture_at(i, "2025-03-07 10:00:00", "old.exe", fmt::format("quetzal {}", i)));
    }
    // A library written before the index existed: drop it and open again.
    sql("DROP TRIGGER captures_search_ai; DROP TRIGGER captures_search_ad; DROP TRIGGER "
        "captures_search_au; DROP TABLE captures_fts; DROP TRIGGER captures_apps_ai; DROP TABLE "
        "app_counts");
    // Recorded while no index exists, so only the rebuild on opening can make this row findable.
    record(9, capture_at(9, "2025-03-07 10:00:00", "new.exe", "quetzal late"));
    // Closes the library before the same folder is opened again.
    lib.reset();
    auto reopened = open_library(dir.path() / "library");
    ASSERT_TRUE(reopened) << display(reopened.error());
    lib.emplace(std::move(reopened).value());
    HistoryQuery q;
    q.text = "QUETZAL";
    // Five earlier rows plus the late one. The Narrowed plan is asked for because it relies on the
    // index, whereas a scan would find all six even if the rebuild had missed them.
    EXPECT_EQ(query_captures_planned(*lib, q, SearchPlan::Narrowed)->size(), 6u);
    expect_apps_agree("after reopening");
    expect_plans_agree("after reopening");
}

// The expression is the term in double quotes, with inner quotes doubled, so the full-text engine
// reads it as a plain phrase and not as query syntax. No expression means the index cannot serve
// the term.
TEST(SearchMatch, OnlyForTermsTheIndexCanFind) {
    EXPECT_EQ(search_match_expression("abc"), "\"abc\"");
    EXPECT_EQ(search_match_expression("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(search_match_expression("\xC3\xA9\xC3\xA9\xC3\xA9"), "\"\xC3\xA9\xC3\xA9\xC3\xA9\"");
    EXPECT_FALSE(search_match_expression("ab"));
    // Length counts characters, not bytes: these are four bytes but two characters, one short of a
    // trigram.
    EXPECT_FALSE(search_match_expression("\xC3\xA9\xC3\xA9"));
    EXPECT_FALSE(search_match_expression("ab\xFF"));
    // The explicit length keeps the bytes after the NUL. Without it the string would end at "ab"
    // and be refused merely for being too short.
    EXPECT_FALSE(search_match_expression(std::string("ab\0cd", 5)));
}

}  // namespace
}  // namespace zv::history::test
