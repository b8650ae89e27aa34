/*
 * Exercises how captures in a library are edited, deleted and pruned, and how the file paths kept
 * in their rows are checked. Text is cleaned and limited on its way in, and deletion takes the
 * row, its collection links and both files. Because deletion acts on paths read from the database,
 * several tests alter a row by SQL and confirm that a path of the wrong shape stops the deletion
 * before a file or row is lost. Pruning meets the same refusal but carries on with older rows. A
 * seeded fuzz run at the end covers the path check alone.
 */
#include "zv-history/items.h"

#include <gtest/gtest.h>

#include <random>

#include "history_fixture.h"
#include "zv-history/collections.h"
#include "zv-history/export.h"
#include "zv-history/query.h"
#include "zv-history/store.h"

namespace zv::history::test {
namespace {

// The order of steps matters. With ten blanks before 200 letters, trimming first keeps all 200,
// while cutting first would keep 190. A second trim follows the cut: 79 letters, two blanks and a
// "y" are 82 characters, the cut to 80 leaves one blank at the end, and 79 letters remain.
TEST(CleanLimitedText, DropsControlsTrimsThenCuts) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t max;
        std::string out;
    };
    const std::string letters250(250, 'a');
    const Case cases[] = {
        {"long text cut", letters250, 200, std::string(200, 'a')},
        {"tab dropped, blanks trimmed", "  a\tb  ", 200, "ab"},
        {"leading blanks do not use up the room", std::string(10, ' ') + std::string(200, 'b'), 200,
         std::string(200, 'b')},
        {"line break inside joins the halves", "Trip\nPhotos", 80, "TripPhotos"},
        {"C1 control dropped", "a\xC2\x85z", 80, "az"},
        {"blanks left by the cut trimmed", std::string(79, 'x') + "  y", 80, std::string(79, 'x')},
        {"only blanks and controls", " \t\r\n \x7F", 80, ""},
        {"characters, not bytes", std::string(90, '\xE2') /*ill-formed*/, 80,
         [] {
             // Each stray 0xE2 byte is replaced by one U+FFFD, which takes three bytes in UTF-8.
             // The 90 bad bytes therefore become 90 characters, and the cut at 80 leaves 240
             // bytes.
             std::string s;
             for (int i = 0; i < 80; ++i) s += "\xEF\xBF\xBD";
             return s;
         }()},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_limited_text(c.in, c.max), c.out) << c.name;
    // A four-byte character counts once.
    std::string emoji;
    for (int i = 0; i < 201; ++i) emoji += "\xF0\x9F\x98\x80";
    // 201 characters are cut to 200, and at four bytes each that makes 800 bytes.
    EXPECT_EQ(clean_limited_text(emoji, 200).size(), 800u);
}

TEST_F(LibraryTest, UpdatesAndTheirLimits) {
    const HistoryItem item = record_at(1, 1000, "2025-03-07 10:00:00");
    // Only the ends are trimmed and the tab dropped. The inner blanks and the repeated tag stay as
    // typed, since the tags are kept as one string and not split.
    ASSERT_TRUE(set_tags(*lib, item.id, "  work,  work , x\t "));
    EXPECT_EQ(read_history_item(*lib, item.id)->tags, "work,  work , x");

    // Plain text over its limit is cut to the first 100,000 characters and kept.
    std::string long_text(100'001, 'z');
    ASSERT_TRUE(set_ocr_text(*lib, item.id, long_text));
    EXPECT_EQ(read_ocr_text(*lib, item.id)->value().size(), 100'000u);

    // Line data is treated differently from plain text. Exactly 2,000,000 characters are stored
    // whole, but one more stores an empty string instead of a cut one, and the call still
    // succeeds. Callers cannot learn from the result that the lines were dropped.
    const std::string exact(2'000'000, 'j');
    ASSERT_TRUE(set_ocr_lines(*lib, item.id, exact));
    EXPECT_EQ(count("SELECT length(ocr_lines) FROM captures"), 2'000'000);
    ASSERT_TRUE(set_ocr_lines(*lib, item.id, exact + "j"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures WHERE ocr_lines = ''"), 1);

    // Two bumps add up to 2, and the pinned counter stays at 0.
    ASSERT_TRUE(bump_counter(*lib, item.id, Counter::Copied));
    ASSERT_TRUE(bump_counter(*lib, item.id, Counter::Copied));
    ASSERT_TRUE(set_saved_path(*lib, item.id, std::string("/tmp/a.png")));
    HistoryItem now = read_history_item(*lib, item.id).value();
    EXPECT_EQ(now.copied, 2);
    EXPECT_EQ(now.pinned, 0);
    EXPECT_EQ(now.saved_path, "/tmp/a.png");
    // Passing nullopt clears the stored path; it does not mean "leave as it is".
    ASSERT_TRUE(set_saved_path(*lib, item.id, std::nullopt));
    EXPECT_FALSE(read_history_item(*lib, item.id)->saved_path);

    // Updates of an id without a row succeed and change nothing.
    EXPECT_TRUE(set_favorite(*lib, 999, true));
    EXPECT_TRUE(bump_counter(*lib, 999, Counter::Pinned));
}

TEST_F(LibraryTest, DeleteRemovesRowLinksAndFilesButKeepsCollections) {
    const HistoryItem item = record_at(1, 1000, "2025-03-07 10:00:00");
    const HistoryItem other = record_at(2, 2000, "2025-03-07 10:00:01");
    const std::int64_t c1 = create_collection(*lib, "One", 1).value();
    const std::int64_t c2 = create_collection(*lib, "Two", 1).value();
    const std::int64_t both[] = {item.id, other.id};
    ASSERT_TRUE(add_to_collection(*lib, c1, both, 2));
    ASSERT_TRUE(add_to_collection(*lib, c2, both, 2));
    ASSERT_TRUE(delete_capture(*lib, item.id));
    // Two captures in two collections make four links. Deleting one capture leaves two, one for
    // the other capture in each collection.
    EXPECT_EQ(count("SELECT COUNT(*) FROM collection_items"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 2);
    EXPECT_FALSE(std::filesystem::exists(folder() / item.file_rel));
    EXPECT_FALSE(std::filesystem::exists(folder() / item.thumb_rel));
    EXPECT_TRUE(std::filesystem::exists(folder() / other.file_rel));
    // Unlike the updates, which accept an unknown id, a second deletion reports that the row is
    // gone.
    auto again = delete_capture(*lib, item.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, HistoryError::Kind::NotFound);
    // A file removed by hand does not stop the deletion.
    std::filesystem::remove(folder() / other.file_rel);
    EXPECT_TRUE(delete_capture(*lib, other.id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 0);
}

TEST_F(LibraryTest, RowPointingOutsideTheLibraryIsRefusedAndNothingIsDeleted) {
    // A file outside the library that a tampered row names.
    const auto victim = dir.path() / "precious.txt";
    write_file(victim, "keep me");
    const std::string absolute = victim.string();
    // Three of the ".." steps undo the three folders under the library and the fourth leaves it,
    // so this path resolves to the same file as the absolute one.
    const std::string dotdot = "items/202503/20250307/../../../../precious.txt";
    struct Case {
        const char* name;
        std::string file_rel;
        std::string thumb_rel;
    };
    const Case cases[] = {
        {"absolute image path", absolute, ""},
        {"dot-dot image path", dotdot, ""},
        {"absolute thumbnail path", "", absolute},
        {"other shape", "items/x/y/precious.txt", ""},
    };
    // An empty field keeps the recorded path, so each case spoils just one of the two.
    for (const Case& c : cases) {
        const HistoryItem item = record_at(7, 1000, "2025-03-07 10:00:00");
        const std::string file_rel = c.file_rel.empty() ? item.file_rel : c.file_rel;
        const std::string thumb_rel = c.thumb_rel.empty() ? item.thumb_rel : c.thumb_rel;
        ASSERT_TRUE(
            lib->execute("UPDATE captures SET file_rel = ?2, thumb_rel = ?3 WHERE id = ?1",
                         {item.id, std::string_view(file_rel), std::string_view(thumb_rel)}));
        // The item is read again because the copy from record_at still holds the good paths.
        const HistoryItem tampered = read_history_item(*lib, item.id).value();
        auto deleted = delete_capture(*lib, item.id);
        ASSERT_FALSE(deleted) << c.name;
        // The refusal must come before any change: the outside file and the row both have to be
        // there afterwards.
        EXPECT_EQ(deleted.error().kind, HistoryError::Kind::Database) << c.name;
        EXPECT_TRUE(std::filesystem::exists(victim)) << c.name;
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM captures WHERE id = {}", item.id)), 1)
            << c.name;
        // Reads for export and copy refuse it too.
        const std::int64_t ids[] = {item.id};
        auto loaded = load_items(*lib, ids);
        // A bad thumbnail path alone does not stop load_items; item_thumb_path is the call that
        // refuses it. A bad image path fails the load itself.
        if (c.file_rel.empty()) {
            EXPECT_TRUE(loaded) << c.name;
            EXPECT_FALSE(item_thumb_path(*lib, tampered)) << c.name;
        } else {
            EXPECT_FALSE(loaded) << c.name;
        }
        // delete_capture refuses this row, so plain SQL has to remove it. The recorded image files
        // stay on disk.
        sql(fmt::format("DELETE FROM captures WHERE id = {}", item.id));
    }
    // The content is compared too, since a file that was emptied or overwritten would still exist.
    EXPECT_EQ(read_bytes(victim), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(StorePaths, OnlyTheStoresOwnShapeIsAccepted) {
    const std::string sha12 = "0123456789ab";
    // The month folder has to be the first six characters of the day folder, or all of a shorter
    // one: "undate" goes with "undated" and "12" with "12". The number before the underscore may
    // be negative, and a "-12" suffix may follow the hex digits.
    for (const std::string& ok :
         {"items/202503/20250307/1741341909000_" + sha12 + ".png",
          "items/202503/20250307/1741341909000_" + sha12 + ".thumb.png",
          "items/202503/20250307/5_" + sha12 + "-12.png",
          "items/undate/undated/-5_" + sha12 + ".png", "items/12/12/5_" + sha12 + ".png"}) {
        EXPECT_TRUE(is_store_relative_path(ok)) << ok;
    }
    // Among the refusals are a month that does not fit its day (202504 beside 20250307),
    // upper-case hex digits, backslashes, a missing extension and an extra folder level. The bare
    // literals are wrapped in std::string because the braced list needs a single element type.
    for (const std::string& bad :
         {std::string("/etc/passwd"), "items/202503/20250307/../../x_" + sha12 + ".png",
          "items/202503/../20250307/1_" + sha12 + ".png", "items/202503/20250307/1_" + sha12,
          "items/202504/20250307/1_" + sha12 + ".png", "items//20250307/1_" + sha12 + ".png",
          "items/202503/20250307/x/1_" + sha12 + ".png",
          "other/202503/20250307/1_" + sha12 + ".png",
          std::string("items/202503/20250307/1_0123456789AB.png"),
          "items\\202503\\20250307\\1_" + sha12 + ".png", std::string("")}) {
        EXPECT_FALSE(is_store_relative_path(bad)) << bad;
    }
}

TEST_F(LibraryTest, PruneKeepsFavouritesAndCollectionMembersOutsideTheCount) {
    std::vector<HistoryItem> plain;
    for (int i = 0; i < 5; ++i) plain.push_back(record_at(i, 1000 + i, "2025-03-07 10:00:00"));
    // The protected captures are older than the plain ones, so pruning by age alone would take
    // them first.
    const HistoryItem fav1 = record_at(10, 10, "2025-03-07 09:00:00");
    const HistoryItem fav2 = record_at(11, 11, "2025-03-07 09:00:00");
    const HistoryItem member = record_at(12, 12, "2025-03-07 09:00:00");
    ASSERT_TRUE(set_favorite(*lib, fav1.id, true));
    ASSERT_TRUE(set_favorite(*lib, fav2.id, true));
    const std::int64_t col = create_collection(*lib, "Keep", 1).value();
    const std::int64_t m[] = {member.id};
    ASSERT_TRUE(add_to_collection(*lib, col, m, 1));

    // A limit of 0 removes nothing; it does not mean "keep none".
    EXPECT_EQ(prune_history(*lib, 0).value(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 8);
    // Only the five plain captures count against the limit of 3, so the two oldest go and 8 rows
    // become 6. If the three protected ones counted as well, five rows would be surplus.
    EXPECT_EQ(prune_history(*lib, 3).value(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 6);
    EXPECT_FALSE(read_history_item(*lib, plain[0].id));
    EXPECT_FALSE(read_history_item(*lib, plain[1].id));
    EXPECT_TRUE(read_history_item(*lib, plain[2].id));
    EXPECT_TRUE(read_history_item(*lib, member.id));
}

TEST_F(LibraryTest, PruneSkipsARowPointingOutsideTheLibraryAndGoesOnWithOlderOnes) {
    const auto victim = dir.path() / "precious.txt";
    write_file(victim, "keep me");
    std::vector<HistoryItem> plain;
    // Times rise with the index, so plain[4] is the newest and the one that a limit of 1 keeps.
    for (int i = 0; i < 5; ++i) plain.push_back(record_at(i, 1000 + i, "2025-03-07 10:00:00"));
    // The newest surplus row is tampered with; the three older ones are still surplus.
    const std::string outside = victim.string();
    ASSERT_TRUE(lib->execute("UPDATE captures SET file_rel = ?2 WHERE id = ?1",
                             {plain[3].id, std::string_view(outside)}));
    const auto pruned = prune_history(*lib, 1);
    ASSERT_TRUE(pruned) << display(pruned.error());
    // Four rows are surplus, but the refused one is neither deleted nor counted. The call still
    // succeeds and leaves two captures, one more than the limit.
    EXPECT_EQ(*pruned, 3u);
    EXPECT_TRUE(read_history_item(*lib, plain[4].id));
    EXPECT_TRUE(read_history_item(*lib, plain[3].id));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(read_history_item(*lib, plain[i].id)) << i;
    EXPECT_TRUE(std::filesystem::exists(victim));
}

}  // namespace
}  // namespace zv::history::test

namespace zv::history::test {
namespace {

// Bounded fuzz: whatever a tampered row holds, an accepted path stays inside "items".
TEST(StorePaths, AcceptedPathsNeverLeaveTheStore) {
    // The fixed seed repeats the same strings on each run. Plain remainders are used because the
    // standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 rng(5);
    const std::string alphabet = "items/./..\\_-0123456789abcdef.pngthumb~:%\xC3\xA9 ";
    const std::string sha12 = "0123456789ab";
    const std::filesystem::path folder = "/lib";
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string rel;
        // Even rounds damage a valid path with one to three edits, which keeps some strings close
        // enough to be accepted. Odd rounds build up to 59 random bytes.
        if (i % 2 == 0) {
            // Mutations of a valid path.
            rel = "items/202503/20250307/1741341909000_" + sha12 + ".png";
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                // The position may equal the length: an insertion there appends, while an erasure
                // there is skipped by the size test.
                const std::size_t at = rng() % (rel.size() + 1);
                if (rng() % 2) {
                    rel.insert(at, 1, alphabet[rng() % alphabet.size()]);
                } else if (at < rel.size()) {
                    rel.erase(at, 1);
                }
            }
        } else {
            const std::size_t n = rng() % 60;
            for (std::size_t k = 0; k < n; ++k) rel.push_back(alphabet[rng() % alphabet.size()]);
        }
        const auto path = library_file_path(folder, rel);
        if (!path) continue;
        ++accepted;
        const std::filesystem::path normal = path->lexically_normal();
        // An accepted path must already be in normal form, so no dot step or doubled separator is
        // left that could make the prefix test below misleading.
        EXPECT_EQ(normal, *path) << rel;
        EXPECT_TRUE(normal.string().starts_with("/lib/items/")) << rel;
        EXPECT_EQ(rel.find(".."), std::string::npos) << rel;
        EXPECT_EQ(rel.find('\\'), std::string::npos) << rel;
    }
    // Without this, a check that refused every string would pass, because the assertions in the
    // loop would never run.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace zv::history::test
