/*
 * Checks collection name cleaning on its own, then the collection functions against a library that
 * the fixture fills with ten captures before each test. Tests reach captures by index through id()
 * and read a collection's stored rows through members(). Times are small explicit numbers, so
 * ordering by last use is tested without a clock.
 */
#include "zv-history/collections.h"

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "zv-history/items.h"

namespace zv::history::test {
namespace {

// Trimming comes before the cut to 80: five spaces and 80 letters keep all 80, where cutting first
// would leave 75. Control characters inside a name are dropped, not turned into spaces.
TEST(CollectionName, CleanedOrRefused) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {std::string(100, 'n'), std::string(80, 'n')},
        {std::string(5, ' ') + std::string(80, 'n'), std::string(80, 'n')},
        {"Road\ttrip\n2025", "Roadtrip2025"},
        {"  \t\x01 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = check_collection_name(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(display(r.error()), "not found");
        }
    }
}

class CollectionTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        for (int i = 0; i < 10; ++i) items.push_back(record_at(i, 100 + i, "2025-03-07 10:00"));
    }
    // Takes an index into items, 0 to 9, and gives the database id; nothing checks the range.
    std::int64_t id(int i) const { return items[static_cast<std::size_t>(i)].id; }
    std::vector<std::pair<std::int64_t, std::int64_t>> members(std::int64_t col) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        Statement s = lib->prepare(
                             "SELECT capture_id, position FROM collection_items WHERE "
                             "collection_id = ?1 ORDER BY position")
                          .value();
        EXPECT_TRUE(s.bind_all({col}));
        while (s.step().value()) out.emplace_back(s.integer(0).value(), s.integer(1).value());
        return out;
    }
    std::vector<HistoryItem> items;
};

TEST_F(CollectionTest, AddAppendsNewMembersAfterTheLastPosition) {
    const std::int64_t col = create_collection(*lib, "Trip", 50).value();
    const std::int64_t first[] = {id(7), id(9), id(7)};
    // id(7) is listed twice but counts once, so two rows are added, at positions 1 and 2.
    EXPECT_EQ(add_to_collection(*lib, col, first, 60).value(), 2u);
    EXPECT_EQ(members(col),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{id(7), 1}, {id(9), 2}}));
    ASSERT_TRUE(delete_capture(*lib, id(3)));
    const std::int64_t second[] = {id(9), id(3), id(1)};
    // Positions may have gaps: the last one was 2 and a single row is added, yet it lands on 4,
    // not 3.
    EXPECT_EQ(add_to_collection(*lib, col, second, 70).value(), 1u);
    // The repeated 9 keeps its place; the deleted 3 is skipped.
    EXPECT_EQ(members(col).back(), (std::pair<std::int64_t, std::int64_t>{id(1), 4}));
    const std::int64_t none[] = {999};
    // An unknown collection is an error, while an unknown capture in a known collection is just
    // skipped.
    auto missing = add_to_collection(*lib, 12345, none, 80);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, HistoryError::Kind::NotFound);
}

TEST_F(CollectionTest, ListingOrderCountAndCover) {
    const std::int64_t a = create_collection(*lib, "Same", 10).value();
    const std::int64_t b = create_collection(*lib, "Same", 10).value();
    auto list = list_collections(*lib).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, b);  // equal times: the newer first
    EXPECT_EQ(list[0].name, "Same");
    EXPECT_EQ(list[0].count, 0);
    EXPECT_FALSE(list[0].cover);
    // Adding nothing still moves the collection to the front.
    EXPECT_EQ(add_to_collection(*lib, a, {}, 20).value(), 0u);
    list = list_collections(*lib).value();
    EXPECT_EQ(list[0].id, a);
    EXPECT_EQ(list[0].used_ms, 20);
    EXPECT_EQ(list[0].created_ms, 10);
    const std::int64_t add[] = {id(2), id(5)};
    ASSERT_TRUE(add_to_collection(*lib, b, add, 30));
    list = list_collections(*lib).value();
    // The cover is id(5), the later of the two added. Deleting it makes the cover fall back to
    // id(2), and deleting that leaves none, while the used time stays 30.
    EXPECT_EQ(list[0], (CollectionInfo{b, "Same", 10, 30, 2, id(5)}));
    ASSERT_TRUE(delete_capture(*lib, id(5)));
    EXPECT_EQ(list_collections(*lib).value()[0].cover, id(2));
    ASSERT_TRUE(delete_capture(*lib, id(2)));
    EXPECT_EQ(list_collections(*lib).value()[0], (CollectionInfo{b, "Same", 10, 30, 0, {}}));
    // The dump is compared as text, so key order counts too, and an empty collection writes a null
    // cover instead of leaving the key out.
    EXPECT_EQ(collections_json(list_collections(*lib).value())[0].dump(),
              fmt::format("{{\"id\":{},\"name\":\"Same\",\"createdMs\":10,\"usedMs\":30,"
                          "\"count\":0,\"cover\":null}}",
                          b));
}

TEST_F(CollectionTest, RenameDeleteRemoveAndMembership) {
    const std::int64_t a = create_collection(*lib, "A", 1).value();
    const std::int64_t b = create_collection(*lib, "B", 1).value();
    const std::int64_t add[] = {id(0), id(1)};
    ASSERT_TRUE(add_to_collection(*lib, a, add, 2));
    ASSERT_TRUE(add_to_collection(*lib, b, add, 2));
    EXPECT_EQ(collections_of(*lib, id(0)).value(), (std::vector<std::int64_t>{a, b}));
    EXPECT_TRUE(collections_of(*lib, id(5)).value().empty());
    EXPECT_TRUE(collections_of(*lib, 999).value().empty());

    ASSERT_TRUE(rename_collection(*lib, a, " Renamed\t "));
    // Both collections were created at 1 and used at 2, so the newer b lists first and a is at
    // index 1.
    EXPECT_EQ(list_collections(*lib).value()[1].name, "Renamed");
    EXPECT_EQ(rename_collection(*lib, 999, "x").error().kind, HistoryError::Kind::NotFound);
    EXPECT_EQ(rename_collection(*lib, a, "   ").error().kind, HistoryError::Kind::NotFound);

    const std::int64_t twice[] = {id(0), id(0), id(7)};
    // The repeated id(0) is removed once and id(7) was never a member, hence 1. An unknown
    // collection gives 0 here, not an error.
    EXPECT_EQ(remove_from_collection(*lib, a, twice).value(), 1u);
    EXPECT_EQ(remove_from_collection(*lib, 999, twice).value(), 0u);

    ASSERT_TRUE(delete_collection(*lib, b));
    EXPECT_TRUE(delete_collection(*lib, 999));
    EXPECT_EQ(collections_of(*lib, id(0)).value(), std::vector<std::int64_t>{});
    EXPECT_EQ(collections_of(*lib, id(1)).value(), std::vector<std::int64_t>{a});
    // Deleting a collection or a membership leaves the captures themselves alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 10);
}

}  // namespace
}  // namespace zv::history::test
