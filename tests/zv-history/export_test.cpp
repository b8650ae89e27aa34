/*
 * Checks how stored captures leave a history library: as PNG copies in a folder, as one PDF built
 * from images, and as collection data with recognised text. Captures usually come from the
 * fixture, which leaves a row and its image file behind, while the paging test inserts bare rows
 * instead. load_items turns ids into items with image paths, and export_to_folder takes that
 * result, so its sort order also decides which file gets which name. Failures are compared by
 * exact key string or by error kind.
 */
#include "zv-history/export.h"

#include <gtest/gtest.h>

#include "history_fixture.h"
#include "zv-history/collections.h"
#include "zv-history/items.h"

namespace zv::history::test {
namespace {

TEST_F(LibraryTest, LoadItemsSortsByCaptureTimeThenId) {
    const HistoryItem late = record_at(1, 3000, "2025-03-07 10:00:03");
    const HistoryItem tie_a = record_at(2, 2000, "2025-03-07 10:00:02");
    const HistoryItem tie_b = record_at(3, 2000, "2025-03-07 10:00:02");
    const HistoryItem early = record_at(4, 1000, "2025-03-07 10:00:01");
    // The ids are out of time order and early.id appears twice. Sorting by created_ms puts 1000
    // before 2000 before 3000, the tie at 2000 goes to the smaller id, and the duplicate is kept,
    // so five ids give five items.
    const std::int64_t ids[] = {late.id, tie_b.id, early.id, tie_a.id, early.id};
    const auto loaded = load_items(*lib, ids).value();
    std::vector<std::int64_t> got;
    for (const auto& l : loaded) got.push_back(l.item.id);
    EXPECT_EQ(got, (std::vector<std::int64_t>{early.id, early.id, tie_a.id, tie_b.id, late.id}));
    EXPECT_EQ(loaded[0].image, folder() / early.file_rel);
    // One unknown id fails the whole load, even beside a valid one.
    const std::int64_t missing[] = {late.id, 999};
    EXPECT_EQ(load_items(*lib, missing).error().kind, HistoryError::Kind::NotFound);
    // The argument is a count of ids: 0 is refused, 500 is the last accepted value and 501 the
    // first one over it.
    EXPECT_FALSE(check_export_ids(0));
    EXPECT_TRUE(check_export_ids(500));
    EXPECT_EQ(check_export_ids(501).error(), "error.unknown");
}

TEST_F(LibraryTest, BudgetCountsFileSizesUpToTheLimit) {
    const HistoryItem a = record_at(1, 1000, "2025-03-07 10:00:00");
    const HistoryItem b = record_at(2, 2000, "2025-03-07 10:00:01");
    const std::filesystem::path images[] = {folder() / a.file_rel, folder() / b.file_rel};
    const auto total = static_cast<std::uint64_t>(a.bytes + b.bytes);
    // The limit is inclusive. A budget equal to the sum of both file sizes passes, and one byte
    // less fails.
    EXPECT_TRUE(check_export_budget(images, total));
    EXPECT_EQ(check_export_budget(images, total - 1).error(), "error.tooLarge");
    std::filesystem::remove(images[1]);
    // The budget is the one that passed before, so the error now comes from the missing file and
    // not from the size.
    EXPECT_EQ(check_export_budget(images, total).error(), "error.history");
}

TEST(FolderExportStem, AppAndTime) {
    struct Case {
        const char* app;
        const char* expected;
    };
    // An empty app falls back to a fixed name, but ".exe" does not: stripping leaves nothing and
    // the stem starts with the underscore. The ending is removed repeatedly, so "a.exe.exe" gives
    // "a", and only in lower case, so "NOTEPAD.EXE" stays whole.
    const Case cases[] = {
        {"", "Zarvelle_20250307_140509"},   {"notepad.exe", "notepad_20250307_140509"},
        {"a.exe.exe", "a_20250307_140509"}, {"NOTEPAD.EXE", "NOTEPAD.EXE_20250307_140509"},
        {".exe", "_20250307_140509"},
    };
    for (const Case& c : cases) {
        HistoryItem item;
        item.app = c.app;
        item.local_time = "2025-03-07 14:05:09";
        EXPECT_EQ(folder_export_stem(item), c.expected) << c.app;
    }
}

TEST_F(LibraryTest, FolderExportCopiesBytesUnderUniqueNames) {
    // The first two captures share app and second, so both want the stem notepad_20250307_140509.
    // In the third, "?" and ":" cannot stand in a Windows file name and each becomes an
    // underscore.
    const HistoryItem a = record_at(1, 1000, "2025-03-07 14:05:09", "notepad.exe");
    const HistoryItem b = record_at(2, 1500, "2025-03-07 14:05:09", "notepad.exe");
    const HistoryItem c = record_at(3, 2000, "2025-03-07 14:05:10", "what?:app");
    const HistoryItem d = record_at(4, 2500, "2025-03-07 14:05:11", "");
    // The ids run newest first, yet load_items restores time order, so a gets the plain name and b
    // the one ending in _1.
    const std::int64_t ids[] = {d.id, c.id, b.id, a.id};
    const auto loaded = load_items(*lib, ids).value();
    const auto out = dir.path() / "exports" / "new";
    EXPECT_EQ(export_to_folder(loaded, out).value(), 4u);
    EXPECT_EQ(read_bytes(out / "notepad_20250307_140509.png"), read_bytes(folder() / a.file_rel));
    EXPECT_EQ(read_bytes(out / "notepad_20250307_140509_1.png"), read_bytes(folder() / b.file_rel));
    EXPECT_TRUE(std::filesystem::exists(out / "what__app_20250307_140510.png"));
    EXPECT_TRUE(std::filesystem::exists(out / "Zarvelle_20250307_140511.png"));
    // A second export beside the first takes the next free numbers and overwrites nothing.
    EXPECT_EQ(export_to_folder(loaded, out).value(), 4u);
    // The first run took the plain name and _1, so a moves on to _2 and b to _3. The fallback name
    // had been used once, so its copy gets _1.
    EXPECT_TRUE(std::filesystem::exists(out / "notepad_20250307_140509_2.png"));
    EXPECT_TRUE(std::filesystem::exists(out / "notepad_20250307_140509_3.png"));
    EXPECT_TRUE(std::filesystem::exists(out / "Zarvelle_20250307_140511_1.png"));
    // A missing store file fails after the earlier files are written.
    std::filesystem::remove(folder() / c.file_rel);
    const auto out2 = dir.path() / "exports2";
    // Files are written in load order: a and b succeed, c fails because its source is gone, and d
    // is not reached. Nothing is rolled back, so a caller can find a partly filled folder after an
    // error.
    EXPECT_EQ(export_to_folder(loaded, out2).error(), "error.history");
    EXPECT_TRUE(std::filesystem::exists(out2 / "notepad_20250307_140509_1.png"));
    EXPECT_FALSE(std::filesystem::exists(out2 / "Zarvelle_20250307_140511.png"));
}

TEST_F(LibraryTest, PdfOfImagesChecksOutWithPdfinfo) {
    const HistoryItem a = record(1, capture_at(1000, "2025-03-07 10:00:00"), 200, 100);
    const HistoryItem b = record(2, capture_at(2000, "2025-03-07 10:00:01"), 50, 80);
    const std::filesystem::path images[] = {folder() / a.file_rel, folder() / b.file_rel};
    auto pdf = build_images_pdf(images, "week");
    ASSERT_TRUE(pdf) << pdf.error();
    // GTEST_SKIP leaves the test body at once, so without pdfinfo the damaged and missing image
    // checks further down do not run either.
    if (!have_tool("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
    const auto path = dir.path() / "week.pdf";
    write_file(path, std::string_view(reinterpret_cast<const char*>(pdf->data()), pdf->size()));
    const CommandResult info = run_command("pdfinfo '" + path.string() + "'");
    EXPECT_EQ(info.status, 0) << info.out;
    // pdfinfo pads its labels to a fixed column, so the run of spaces is part of the match.
    EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Title:           week"), std::string::npos) << info.out;

    // A damaged image and a missing one give their keys.
    write_file(images[1], "not a png");
    EXPECT_EQ(build_images_pdf(images, "x").error(), "error.invalidImage");
    std::filesystem::remove(images[1]);
    EXPECT_EQ(build_images_pdf(images, "x").error(), "error.history");
}

TEST_F(LibraryTest, CollectionExportReadsMembersInCollectionOrderWithText) {
    const HistoryItem a = record_at(1, 1000, "2025-03-07 10:00:00");
    const HistoryItem b = record_at(2, 2000, "2025-03-07 10:00:01");
    ASSERT_TRUE(set_ocr_text(*lib, a.id, "hello"));
    const std::int64_t col = create_collection(*lib, "Trip", 1).value();
    // The newer capture is added first, so a read that sorted by capture time, as load_items does,
    // would fail here.
    const std::int64_t order[] = {b.id, a.id};
    ASSERT_TRUE(add_to_collection(*lib, col, order, 2));
    const auto data = read_collection_export(*lib, col).value();
    EXPECT_EQ(data.title, "Trip");
    ASSERT_EQ(data.items.size(), 2u);
    EXPECT_EQ(data.items[0].loaded.item.id, b.id);
    // A capture without recognised text gives no value, which differs from an empty string.
    EXPECT_FALSE(data.items[0].ocr_text);
    EXPECT_EQ(data.items[1].ocr_text, "hello");
    EXPECT_EQ(read_collection_export(*lib, 999).error().kind, HistoryError::Kind::NotFound);
}

TEST_F(LibraryTest, CollectionExportReadsInPagesUpToItsMaximum) {
    // 1000 members exactly: two page reads, the second empty; all members come back.
    ASSERT_TRUE(lib->execute_script("BEGIN"));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(lib->execute(
            "INSERT INTO captures (created_ms, local_time, width, height, source, bytes, sha256, "
            "file_rel, thumb_rel) VALUES (?1, '2025-03-07 10:00:00', 1, 1, 'region', 1, 'x', "
            "'items/202503/20250307/1_aaaaaaaaaaaa.png', "
            "'items/202503/20250307/1_aaaaaaaaaaaa.thumb.png')",
            {std::int64_t{i}}));
    }
    ASSERT_TRUE(
        lib->execute("INSERT INTO collections(name, created_ms, used_ms) VALUES ('C', 1, "
                     "1)"));
    // The position is 1000 - id, so ids 1 to 1000 get positions 999 down to 0 and the collection
    // runs against insertion order. This relies on a fresh library, where both the captures and
    // the collection are numbered from 1.
    ASSERT_TRUE(lib->execute("INSERT INTO collection_items SELECT 1, id, 1000 - id FROM captures"));
    ASSERT_TRUE(lib->execute_script("COMMIT"));
    const auto data = read_collection_export(*lib, 1).value();
    ASSERT_EQ(data.items.size(), 1000u);
    EXPECT_EQ(data.items.front().loaded.item.id, 1000);  // position 0
}

}  // namespace
}  // namespace zv::history::test
