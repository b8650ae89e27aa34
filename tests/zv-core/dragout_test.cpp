/*
 * Checks the two things a drag hands over: the picture under the cursor and the files staged for
 * the drop target. The picture tests compare single pixels of the scaled, translucent card, alone
 * or as a stack, and the bitmap test decides from PNG header bytes alone. The staging tests go
 * from names and identifiers to real folders in a scratch directory, where write_drag_files first
 * cleans old folders and then writes into a new one. Time is passed in as a fixed kNow and folder
 * times are set by hand, so the age limits can be tested to the millisecond.
 */
#include "zv-core/dragout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Makes a picture of one colour. The arguments are in the order of the bytes in memory: blue,
// green, red, alpha, four bytes to a pixel with no padding between rows.
Image filled(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
             std::uint8_t a) {
    Image img{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = b;
        img.data[i + 1] = g;
        img.data[i + 2] = r;
        img.data[i + 3] = a;
    }
    return img;
}

// Widens the bytes to int so that a failed comparison prints numbers and not characters.
std::vector<int> px(const Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

TEST(DragPicture, FittedCardAndStack) {
    const Image src = filled(1000, 500, 10, 20, 30, 255);
    // The longer side shrinks from 1000 to 200 and the other follows in proportion, 500 to 100.
    // The outermost pixels are an opaque grey border, so the picture's own colour is sampled well
    // inside.
    const Image one = drag_feedback_image(src.view(), 1);
    EXPECT_EQ(one.width, 200u);
    EXPECT_EQ(one.height, 100u);
    EXPECT_EQ(px(one, 0, 0), (std::vector<int>{96, 96, 96, 255}));
    EXPECT_EQ(px(one, 199, 99), (std::vector<int>{96, 96, 96, 255}));
    // Inside: alpha 255 * 217 / 255 = 217, colours premultiplied by it.
    EXPECT_EQ(px(one, 50, 50),
              (std::vector<int>{10 * 217 / 255, 20 * 217 / 255, 30 * 217 / 255, 217}));

    // The cards behind are each shifted 3 pixels right and down: the front one ends at x = 199,
    // the middle one at 202, the last at 205, which gives 200 + 6 = 206. The top right corner
    // stays empty because the last card only starts at y = 6. Two items get the same width as
    // three.
    const Image three = drag_feedback_image(src.view(), 3);
    EXPECT_EQ(three.width, 206u);
    EXPECT_EQ(three.height, 106u);
    EXPECT_EQ(px(three, 0, 0), (std::vector<int>{96, 96, 96, 255}));
    EXPECT_EQ(px(three, 205, 105), (std::vector<int>{70, 70, 70, 200}));
    EXPECT_EQ(px(three, 204, 104), (std::vector<int>{192, 192, 192, 200}));
    EXPECT_EQ(px(three, 202, 102),
              (std::vector<int>{70, 70, 70, 200}));                // the middle card's corner
    EXPECT_EQ(px(three, 205, 0), (std::vector<int>{0, 0, 0, 0}));  // outside every card
    EXPECT_EQ(drag_feedback_image(src.view(), 2).width, 206u);
}

TEST(DragPicture, AlphaIsPremultipliedAndTranslucent) {
    Image src = filled(20, 10, 255, 255, 255, 255);
    // A clear pixel may still carry colour. Premultiplied by alpha 0 it must come out as four
    // zeros, or the leftover colour would shine through when the card is blended.
    const std::uint8_t clear[4] = {50, 60, 70, 0};
    std::copy(clear, clear + 4, src.pixel(5, 5));
    const Image card = drag_feedback_image(src.view(), 1);
    // A picture that already fits keeps its size and is not enlarged.
    EXPECT_EQ(card.width, 20u);
    EXPECT_EQ(px(card, 5, 5), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(px(card, 6, 5), (std::vector<int>{217, 217, 217, 217}));
}

TEST(DragPicture, FromPngAndCursorOffset) {
    auto png = encode_png(filled(400, 400, 1, 2, 3, 255).view(), false);
    ASSERT_TRUE(png);
    const auto picture = drag_image_from_png(*png, 2);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 206u);
    EXPECT_FALSE(drag_image_from_png(Bytes{1, 2, 3}, 1));

    // The x offset is half the width rounded down: 206 gives 103, 51 gives 25, 1 gives 0. The y
    // offset lies below the middle of the larger pictures, but still inside them, and is 0 for a
    // height of 1.
    EXPECT_EQ(drag_image_cursor_offset(206, 206), (Point{103, 172}));
    EXPECT_EQ(drag_image_cursor_offset(51, 10), (Point{25, 6}));
    EXPECT_EQ(drag_image_cursor_offset(1, 1), (Point{0, 0}));
}

// Builds the first 24 bytes of a PNG: the 8-byte signature, the chunk length 13, the type IHDR,
// then width and height with the high byte first. For example, 8000 is 0x1F40 and becomes 00 00 1F
// 40. No checksum or pixel data follows, so a test that passes with it shows that the header is
// enough.
Bytes png_header(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {w, h}) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    return b;
}

TEST(DragPicture, BitmapOfferFromTheHeaderAlone) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool offered;
    };
    Bytes bad_signature = png_header(10, 10);
    bad_signature[1] = 'Q';
    Bytes not_ihdr = png_header(10, 10);
    // Byte 12 is the first letter of the chunk type; chunk names are case-sensitive, so "iHDR" is
    // a different chunk.
    not_ihdr[12] = 'i';
    Bytes short_header = png_header(10, 10);
    short_header.pop_back();
    // The limit is inclusive: 8000 x 5000 passes, while one more row makes 40,008,000. In 32 bits
    // the product of the two huge sides would wrap around to 1 and look tiny.
    const Case kCases[] = {
        {"8000 x 5000 is 40,000,000 pixels", png_header(8000, 5000), true},
        {"8000 x 5001 is too many", png_header(8000, 5001), false},
        {"zero width", png_header(0, 10), false},
        {"zero height", png_header(10, 0), false},
        {"huge sides multiply in 64 bits", png_header(0xFFFFFFFF, 0xFFFFFFFF), false},
        {"shorter than 24 bytes", short_header, false},
        {"not a PNG", bad_signature, false},
        {"first chunk not IHDR", not_ihdr, false},
    };
    for (const auto& c : kCases) EXPECT_EQ(png_offers_dib(c.bytes), c.offered) << c.what;
}

TEST(DragStaging, FileNames) {
    struct Case {
        std::string stem;
        std::string want;
    };
    // Device names that Windows reserves get an underscore, whatever their letter case, and the
    // part before the first dot decides: "CON.tar" is caught, "com10" and "console" are not. A
    // forbidden or control character becomes one underscore even when it takes two bytes, as
    // \xC2\x85 does. Trailing dots and spaces go, and a stem with nothing left falls back to
    // "Zarvelle".
    const Case kCases[] = {
        {"Screenshot_20250131_140509", "Screenshot_20250131_140509.png"},
        {"con", "con_.png"},
        {"CON.tar", "CON.tar_.png"},
        {"lpt5", "lpt5_.png"},
        {"com0", "com0_.png"},
        {"com10", "com10.png"},
        {"console", "console.png"},
        {"a:b?", "a_b_.png"},
        {"q\"*/<>\\|x", "q_______x.png"},
        {"tab\there\x7F\xC2\x85", "tab_here__.png"},
        {std::string(100, 'x'), std::string(80, 'x') + ".png"},
        {" . . ..", "Zarvelle.png"},
        {"", "Zarvelle.png"},
        {"name. ", "name.png"},
        {"日本語 😀", "日本語 😀.png"},
    };
    for (const auto& c : kCases) EXPECT_EQ(drag_file_name(c.stem, "png"), c.want) << c.stem;
    // The 80 characters are characters, not bytes.
    std::string wide;
    // Each of these letters takes two bytes in UTF-8, so a limit of 80 bytes would keep only 40 of
    // them.
    for (int i = 0; i < 90; ++i) wide += "é";
    std::string want;
    for (int i = 0; i < 80; ++i) want += "é";
    EXPECT_EQ(drag_file_name(wide, "gif"), want + ".gif");
}

TEST(DragStaging, RepeatedNamesAreNumbered) {
    const Bytes none;
    // Names are compared without regard to letter case, since some file systems treat such names
    // as the same file. The third item therefore finds both the plain name and "(2)" taken and
    // becomes "(3)", keeping its capitals. The fourth already ends in "(2)", a name given to the
    // second item, so it gets a further "(2)".
    const std::vector<StagedItem> items = {{"notepad_20250131_140509", none},
                                           {"notepad_20250131_140509", none},
                                           {"NOTEPAD_20250131_140509", none},
                                           {"notepad_20250131_140509 (2)", none},
                                           {"other", none}};
    EXPECT_EQ(
        drag_file_names(items, "png"),
        (std::vector<std::string>{"notepad_20250131_140509.png", "notepad_20250131_140509 (2).png",
                                  "NOTEPAD_20250131_140509 (3).png",
                                  "notepad_20250131_140509 (2) (2).png", "other.png"}));
}

TEST(DragStaging, Identifier) {
    // The time is shifted left by 12 bits and the counter fills the gap: 1000 and 5 give 4,096,000
    // + 5. Only the counter's low 12 bits are used, so 0x1005 also counts as 5 and cannot spill
    // into the time. A time before 1970 counts as 0. The last argument is mixed in by xor from bit
    // 44 up.
    EXPECT_EQ(staging_identifier(1000, 5, 0), (1000ull << 12) | 5);
    EXPECT_EQ(staging_identifier(1000, 0x1005, 0), (1000ull << 12) | 5);
    EXPECT_EQ(staging_identifier(-1, 7, 0), 7u);
    EXPECT_EQ(staging_identifier(1000, 5, 3), ((1000ull << 12) | 5) ^ (3ull << 44));
    EXPECT_EQ(staging_folder_name(0xABCull), "0000000000000abc");
}

std::uint32_t mode_of(const fs::path& p) {
    // Starts zeroed, so a path that does not exist yields mode 0 and fails the comparison. lstat
    // reports on a link itself, not on its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Sets the time of a link itself, not of what it points to. The remainder in milliseconds goes
// into the nanoseconds; without it a folder one millisecond past the limit could not be told from
// one exactly on it. A failed ASSERT here leaves only this helper, and the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t unix_ms) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = unix_ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (unix_ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC
constexpr std::int64_t kHour = 3'600'000;

TEST(DragStaging, WritesPrivateFilesInAFreshFolder) {
    test::ScratchDir temp;
    const Bytes a = {1, 2, 3}, b = {4};
    const std::vector<StagedItem> items = {{"shot", a}, {"shot", b}};
    auto first = write_drag_files(temp.path(), "png", items, kNow);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    const fs::path staging = temp.path() / "Zarvelle-drag";
    const fs::path folder = (*first)[0].parent_path();
    EXPECT_EQ(folder.parent_path(), staging);
    EXPECT_EQ(folder.filename().string().size(), 16u);
    EXPECT_EQ((*first)[0].filename(), "shot.png");
    EXPECT_EQ((*first)[1].filename(), "shot (2).png");
    EXPECT_EQ(test::read_bytes((*first)[0]), a);
    EXPECT_EQ(test::read_bytes((*first)[1]), b);
    EXPECT_EQ(mode_of(staging), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of((*first)[0]), 0600u);

    // The identifier holds the time and the process: t << 12 | n, xor pid << 44.
    const std::uint64_t id = std::stoull(folder.filename().string(), nullptr, 16);
    // The time and the process number overlap in the bits from 44 up, so the xor has to be undone
    // before the shift drops the 12 counter bits.
    EXPECT_EQ((id ^ (std::uint64_t(::getpid()) << 44)) >> 12, std::uint64_t(kNow));

    // Each call gets its own folder, even at the same instant.
    auto second = write_drag_files(temp.path(), "png", items, kNow);
    ASSERT_TRUE(second);
    EXPECT_NE((*second)[0].parent_path(), folder);
    EXPECT_EQ((*second)[0].filename(), "shot.png");
}

TEST(DragStaging, RefusesUnsafeOrMissingFolders) {
    test::ScratchDir temp;
    const Bytes a = {1};
    const std::vector<StagedItem> items = {{"x", a}};
    // The folder passed in must already exist; only what lies below it is created.
    EXPECT_EQ(write_drag_files(temp.path() / "missing", "png", items, kNow).error(), "error.save");

    // A staging "folder" that is a link to somewhere else is refused, and nothing is written
    // through it.
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, temp.path() / "Zarvelle-drag");
    EXPECT_EQ(write_drag_files(temp.path(), "png", items, kNow).error(), "error.save");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A staging folder open to others is closed again.
    test::ScratchDir temp2;
    fs::create_directory(temp2.path() / "Zarvelle-drag");
    fs::permissions(temp2.path() / "Zarvelle-drag", fs::perms(0755));
    ASSERT_TRUE(write_drag_files(temp2.path(), "png", items, kNow));
    EXPECT_EQ(mode_of(temp2.path() / "Zarvelle-drag"), 0700u);
}

TEST(DragStaging, CleanUpRemovesFoldersOlderThanADayWithoutFollowingLinks) {
    test::ScratchDir temp;
    const fs::path staging = temp.path() / "Zarvelle-drag";
    fs::create_directory(staging);
    const auto make_folder = [&](const std::string& name, std::int64_t mtime) {
        const fs::path p = staging / name;
        fs::create_directories(p / "nested");
        std::ofstream(p / "a.png") << "a";
        std::ofstream(p / "nested" / "b.png") << "b";
        // Has to come last: creating entries in a folder sets its modification time to the
        // present.
        set_mtime(p, mtime);
        return p;
    };
    const fs::path old = make_folder("old", kNow - 25 * kHour);
    // These two mark the limit: a folder aged 24 hours and one millisecond goes, one aged exactly
    // 24 hours stays. The one dated in the future has a negative age and stays as well.
    const fs::path just_over = make_folder("just-over", kNow - 24 * kHour - 1);
    const fs::path exactly_a_day = make_folder("a-day", kNow - 24 * kHour);
    const fs::path young = make_folder("young", kNow - 23 * kHour);
    const fs::path future = make_folder("future", kNow + 5 * kHour);

    // An old file directly in the staging folder stays.
    std::ofstream(staging / "loose.png") << "x";
    set_mtime(staging / "loose.png", kNow - 100 * kHour);

    // Outside data reachable through links must survive: a link to a folder, and a link inside
    // an old folder.
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directory_symlink(outside, staging / "link-to-outside");
    set_mtime(staging / "link-to-outside", kNow - 100 * kHour);
    fs::create_directory_symlink(outside, old / "inner-link");
    // Adding the link has just renewed the folder's time, so it is made old again; otherwise the
    // clean-up would skip it and the link inside would never be tested.
    set_mtime(old, kNow - 25 * kHour);

    clean_staging_folder(staging, kNow);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(just_over));
    EXPECT_TRUE(fs::exists(exactly_a_day / "a.png"));
    EXPECT_TRUE(fs::exists(young / "nested" / "b.png"));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(staging / "loose.png"));
    EXPECT_TRUE(fs::is_symlink(staging / "link-to-outside"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // Staging runs the clean-up first.
    set_mtime(young, kNow - 30 * kHour);
    const Bytes a = {1};
    const std::vector<StagedItem> items = {{"x", a}};
    ASSERT_TRUE(write_drag_files(temp.path(), "png", items, kNow));
    EXPECT_FALSE(fs::exists(young));

    // A staging folder that is a link is not cleaned through.
    test::ScratchDir other;
    const fs::path target = other.path() / "target";
    fs::create_directories(target / "old");
    // Old enough to be removed, so its survival can only come from the staging path being a link.
    set_mtime(target / "old", kNow - 48 * kHour);
    fs::create_directory_symlink(target, other.path() / "Zarvelle-drag");
    clean_staging_folder(other.path() / "Zarvelle-drag", kNow);
    EXPECT_TRUE(fs::exists(target / "old"));
}

TEST(DragStaging, PlainFiles) {
    test::ScratchDir temp;
    std::ofstream(temp.path() / "f.png") << "x";
    fs::create_symlink(temp.path() / "f.png", temp.path() / "link.png");
    EXPECT_TRUE(is_plain_file(temp.path() / "f.png"));
    // The link leads to a regular file and is still refused: the entry itself is judged, not its
    // target.
    EXPECT_FALSE(is_plain_file(temp.path() / "link.png"));
    EXPECT_FALSE(is_plain_file(temp.path()));
    EXPECT_FALSE(is_plain_file(temp.path() / "missing.png"));
}

TEST(DragOutcomes, Names) {
    EXPECT_EQ(drag_outcome_name(DragOutcome::Copied), "copied");
    EXPECT_EQ(drag_outcome_name(DragOutcome::Cancelled), "cancelled");
    EXPECT_EQ(drag_outcome_name(DragOutcome::NotPressed), "notPressed");
}

}  // namespace
}  // namespace zv::core
