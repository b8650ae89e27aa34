/*
 * Checks what recording a capture leaves behind, both in the database and on disk. Pixels are
 * hashed, the digest and the capture time form a file stem, the image and its thumbnail go into
 * month and day folders, and a row points to both. The failure tests block one of these steps and
 * then look for leftovers: no row, no new file and no open transaction may remain. Name clashes
 * are provoked with repeated captures and with files placed in the store beforehand.
 */
#include "zv-history/record.h"

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "tests/support/png_mode.h"
#include "zv-history/items.h"
#include "zv-history/store.h"

namespace zv::history::test {
namespace {

// The digest identifies pixels, not memory layout: the same picture must hash alike whatever its
// stride.
TEST(PixelDigest, HashesOnlyEachRowsPixelsInTheirOwnOrder) {
    const core::Image packed = make_image(5, 4, 7);
    // The same pixels with 12 extra bytes after each row.
    std::vector<std::uint8_t> padded;
    for (std::uint32_t y = 0; y < 4; ++y) {
        // A row holds 5 pixels of 4 bytes, so 20 bytes; with the 12 added below, the stride passed
        // to the view is 32.
        const std::uint8_t* row = packed.data.data() + y * 20;
        padded.insert(padded.end(), row, row + 20);
        // The filler differs from row to row (0, 31, 62, 93), so hashing any of it would change
        // the digest.
        padded.insert(padded.end(), 12, static_cast<std::uint8_t>(y * 31));
    }
    const core::ImageView strided{padded.data(), padded.size(), 32, 5, 4};
    EXPECT_EQ(*pixel_digest(packed.view()), *pixel_digest(strided));
    // Swapping blue and red gives another digest.
    core::Image swapped = packed;
    // Exchanges the first and third byte of each 4-byte pixel and leaves the second and fourth
    // alone.
    for (std::size_t i = 0; i < swapped.data.size(); i += 4) {
        std::swap(swapped.data[i], swapped.data[i + 2]);
    }
    EXPECT_NE(*pixel_digest(packed.view()), *pixel_digest(swapped.view()));
    const std::string d = *pixel_digest(packed.view());
    // SHA-256 gives 32 bytes, written as 64 lowercase hex digits.
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A known vector: SHA-256 of the four bytes 00 00 00 ff.
    core::Image one{1, 1, {0, 0, 0, 255}};
    EXPECT_EQ(*pixel_digest(one.view()),
              "e3820096cb82366b860b8a4e668453a7aaaf423af03bdf289fa308ea03a79332");
}

TEST_F(LibraryTest, RecordsTheRowAndBothFilesUnderTheDayFolders) {
    const core::Image img = make_image(40, 30, 1);
    const auto png = png_of(img);
    NewCapture c = capture_at(1741341909000, "2025-03-07 14:05:09");
    c.monitor = 1;
    // The pixels and the encoded PNG are passed separately: the digest is taken from the pixels,
    // while the PNG is stored byte for byte as given.
    auto r = insert_capture(*lib, img.view(), png, c);
    ASSERT_TRUE(r) << display(r.error());
    const HistoryItem& item = r->item;
    EXPECT_FALSE(r->duplicate_of);
    // The file stem is the capture time in milliseconds, an underscore and the first 12 digits of
    // the digest.
    const std::string stem = "1741341909000_" + item.sha256.substr(0, 12);
    EXPECT_EQ(item.file_rel, "items/202503/20250307/" + stem + ".png");
    EXPECT_EQ(item.thumb_rel, "items/202503/20250307/" + stem + ".thumb.png");
    EXPECT_EQ(read_bytes(folder() / item.file_rel), png);
    EXPECT_EQ(item.bytes, static_cast<std::int64_t>(png.size()));
    EXPECT_EQ(item.width, 40u);
    EXPECT_EQ(item.height, 30u);
    EXPECT_EQ(item.monitor, 1);
    EXPECT_FALSE(item.saved_path);
    // An absent path must be NULL in the table and not an empty string, which the item alone would
    // not show.
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures WHERE saved_path IS NULL"), 1);
    EXPECT_FALSE(item.favorite);
    EXPECT_EQ(item.tags, "");
    EXPECT_FALSE(item.has_text);
}

TEST(StoreNames, DayAndMonthFoldersFromTheLocalTime) {
    struct Case {
        const char* local_time;
        const char* day;
        const char* month;
    };
    // The day is the digits among the first ten bytes, and the month is the first six characters
    // of the day. That is why "undated" yields "undate", and why "x-1-2 no date" yields "12" for
    // both. Text shorter than ten bytes, text without digits, or a cut in the middle of a UTF-8
    // character gives "undated", even when digits are present.
    const Case cases[] = {
        {"2025-03-07 14:05:09", "20250307", "202503"},
        {"2025-03-07", "20250307", "202503"},
        {"2025-03", "undated", "undate"},
        {"abcdefghij klm", "undated", "undate"},
        {"x-1-2 no date", "12", "12"},
        // Byte ten cuts the two-byte "é".
        {"2025-03-0\xC3\xA9 10:00", "undated", "undate"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(day_folder_name(c.local_time), c.day) << c.local_time;
        EXPECT_EQ(month_folder_name(day_folder_name(c.local_time)), c.month) << c.local_time;
    }
}

TEST_F(LibraryTest, UndatedCapturesGoToTheUndatedFolder) {
    // A time text that cannot be read as a day does not stop the recording; only the folder
    // changes, and the name still starts with the milliseconds, here 5.
    const HistoryItem item = record_at(3, 5, "soon");
    EXPECT_TRUE(item.file_rel.starts_with("items/undate/undated/5_")) << item.file_rel;
    EXPECT_TRUE(std::filesystem::exists(folder() / item.file_rel));
}

TEST_F(LibraryTest, ThumbnailsFitTheBoxAndAreNeverEnlarged) {
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    // The box is 360 by 240 and the tighter side sets the scale. 3600x1200 shrinks by 10 to
    // 360x120; 1000x3000 shrinks by 12.5 to 80x240. 5000x1 would get a height of 0.072, which is
    // raised to 1 because an image needs at least one row. 100x50 already fits and stays as it is.
    const Case cases[] = {
        {100, 50, 100, 50}, {3600, 1200, 360, 120}, {1000, 3000, 80, 240}, {5000, 1, 360, 1}};
    std::uint32_t seed = 10;
    for (const Case& c : cases) {
        // A new number per case gives each capture its own pixels and its own time.
        const std::uint32_t n = seed++;
        const HistoryItem item = record(n, capture_at(n, "2025-03-07 10:00:00"), c.w, c.h);
        const auto thumb = core::decode_png(read_bytes(folder() / item.thumb_rel), 1u << 30);
        ASSERT_TRUE(thumb);
        // In a zlib header, 78 01 signals the fastest compression setting.
        EXPECT_EQ(zv::test::png_zlib_header(read_bytes(folder() / item.thumb_rel)), "78 01");
        EXPECT_EQ(thumb->width, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(thumb->height, c.th) << c.w << "x" << c.h;
    }
}

TEST_F(LibraryTest, IdenticalPixelsAreRecordedAgainAndReportTheNewestEarlierRow) {
    const core::Image img = make_image(8, 8, 42);
    const auto png = png_of(img);
    auto a = insert_capture(*lib, img.view(), png, capture_at(1000, "2025-03-07 10:00:00"));
    auto b = insert_capture(*lib, img.view(), png, capture_at(2000, "2025-03-07 10:00:01"));
    auto c = insert_capture(*lib, img.view(), png, capture_at(3000, "2025-03-07 10:00:02"));
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(a->duplicate_of);
    EXPECT_EQ(b->duplicate_of, a->item.id);
    // Points to the second capture, not the first: the newest earlier row with the same digest
    // wins.
    EXPECT_EQ(c->duplicate_of, b->item.id);
    EXPECT_EQ(a->item.sha256, c->item.sha256);
}

TEST_F(LibraryTest, SameMillisecondDuplicatesGetTheirOwnFiles) {
    const core::Image img = make_image(8, 8, 42);
    const auto png = png_of(img);
    const NewCapture c = capture_at(1000, "2025-03-07 10:00:00");
    auto a = insert_capture(*lib, img.view(), png, c);
    // Same time and same digest give the same stem, so only a counter can keep the two captures'
    // files apart.
    auto b = insert_capture(*lib, img.view(), png, c);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->item.file_rel, b->item.file_rel);
    EXPECT_NE(a->item.thumb_rel, b->item.thumb_rel);
    EXPECT_TRUE(b->item.file_rel.ends_with("-1.png")) << b->item.file_rel;
    // The counter belongs to the stem, so it comes before ".thumb.png" and both files of a capture
    // carry the same one.
    EXPECT_TRUE(b->item.thumb_rel.ends_with("-1.thumb.png")) << b->item.thumb_rel;
    EXPECT_TRUE(is_store_relative_path(b->item.file_rel));
    // Deleting the second leaves the first's files in place, and the other way round.
    ASSERT_TRUE(delete_capture(*lib, b->item.id));
    EXPECT_TRUE(std::filesystem::exists(folder() / a->item.file_rel));
    EXPECT_TRUE(std::filesystem::exists(folder() / a->item.thumb_rel));
    EXPECT_FALSE(std::filesystem::exists(folder() / b->item.file_rel));
    // A third recording reuses the freed name; the first still keeps its own.
    auto c3 = insert_capture(*lib, img.view(), png, c);
    ASSERT_TRUE(c3);
    // The first capture is deleted this time, to show that its removal does not touch the "-1"
    // files now owned by the third.
    ASSERT_TRUE(delete_capture(*lib, a->item.id));
    EXPECT_TRUE(std::filesystem::exists(folder() / c3->item.file_rel));
}

TEST_F(LibraryTest, StrayFileUnderTheImageNameIsNeverOverwritten) {
    const core::Image img = make_image(6, 6, 5);
    const std::string sha = *pixel_digest(img.view());
    const auto day = folder() / "items/202503/20250307";
    std::filesystem::create_directories(day);
    // Built with counter 0, the name the recording tries first. Finding it taken, the recording
    // moves on to "-1" and leaves this file's contents alone.
    const auto stray = day / (store_stem(1000, sha, 0) + ".png");
    write_file(stray, "not ours");
    auto r = insert_capture(*lib, img.view(), png_of(img), capture_at(1000, "2025-03-07 10:00"));
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_TRUE(r->item.file_rel.ends_with("-1.png"));
    EXPECT_EQ(read_bytes(stray),
              std::vector<std::uint8_t>({'n', 'o', 't', ' ', 'o', 'u', 'r', 's'}));
}

TEST_F(LibraryTest, BlockedThumbnailLeavesNoRowAndRemovesTheNewImage) {
    const core::Image img = make_image(6, 6, 9);
    const std::string sha = *pixel_digest(img.view());
    const auto day = folder() / "items/202503/20250307";
    const auto stem = store_stem(1000, sha, 0);
    // A directory under the thumbnail's name makes writing that file fail. Unlike a taken image
    // name, this is not answered with the next counter but ends the recording with an Io error.
    std::filesystem::create_directories(day / (stem + ".thumb.png"));
    auto r = insert_capture(*lib, img.view(), png_of(img), capture_at(1000, "2025-03-07 10:00"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HistoryError::Kind::Io);
    // The image had a free name, so it must be gone after the failure, while the directory, which
    // the recording did not create, must still be there.
    EXPECT_FALSE(std::filesystem::exists(day / (stem + ".png")));
    EXPECT_TRUE(std::filesystem::is_directory(day / (stem + ".thumb.png")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 0);
}

TEST_F(LibraryTest, FailureInTheMiddleCleansUpAndTheNextRecordingWorks) {
    const HistoryItem earlier = record_at(1, 500, "2025-03-07 09:00:00");
    // Makes the INSERT itself fail, and its message is what the caller sees as the database error.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON captures BEGIN SELECT RAISE(ABORT, 'disk "
        "full'); END");
    const core::Image img = make_image(6, 6, 2);
    auto r = insert_capture(*lib, img.view(), png_of(img), capture_at(1000, "2025-03-07 10:00"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HistoryError::Kind::Database);
    EXPECT_EQ(display(r.error()), "database: disk full");
    // A transaction left open here would also catch the next recording, so the failure has to roll
    // back before returning.
    EXPECT_FALSE(lib->in_transaction());
    // Only the earlier capture's two files are in the store.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder() / "items")) {
        if (e.is_regular_file()) ++files;
    }
    // One image and one thumbnail, both from the earlier capture.
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(std::filesystem::exists(folder() / earlier.file_rel));
    sql("DROP TRIGGER refuse");
    auto next = insert_capture(*lib, img.view(), png_of(img), capture_at(1000, "2025-03-07 10:00"));
    ASSERT_TRUE(next) << display(next.error());
    // No counter in the name proves that the failed attempt freed its files; a leftover image
    // would have pushed this one to "-1".
    EXPECT_FALSE(next->item.file_rel.ends_with("-1.png"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM captures"), 2);
}

}  // namespace
}  // namespace zv::history::test
