#include "zv-core/stitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace zv::core {
namespace {

// A synthetic scrollable page seen through a window: a fixed header and footer, a scrolling band
// that shows rows [pos, pos + band) of a document, and a scroll bar at the right edge whose thumb
// follows the position (it never takes part in the row hashes).
struct Page {
    std::uint32_t content_width = 120;  // document columns
    std::uint32_t header = 60;
    std::uint32_t footer = 40;
    std::uint32_t height = 400;  // the frame height
    Image doc;                   // content_width wide
    Image chrome;                // header rows then footer rows, frame-wide

    std::uint32_t width() const { return content_width + kScrollBarColumns; }
    std::uint32_t band() const { return height - header - footer; }
    std::uint32_t last_pos() const { return doc.height - band(); }
};

void fill_random_row(std::uint8_t* row, std::uint32_t width, std::mt19937& rng) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t v = rng();
        std::memcpy(row + x * 4, &v, 3);
        row[x * 4 + 3] = 255;
    }
}

void fill_flat_row(std::uint8_t* row, std::uint32_t width, std::uint32_t bgr) {
    for (std::uint32_t x = 0; x < width; ++x) {
        std::memcpy(row + x * 4, &bgr, 3);
        row[x * 4 + 3] = 255;
    }
}

Image blank_image(std::uint32_t w, std::uint32_t h) {
    Image img;
    img.width = w;
    img.height = h;
    img.data.assign(std::size_t{w} * h * 4, 0);
    return img;
}

// A document of `rows` rows: runs of detailed rows, blank runs and a block repeated three times.
Image make_document(std::uint32_t width, std::uint32_t rows, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Image doc = blank_image(width, rows);
    std::uint32_t y = 0;
    while (y < rows) {
        const std::uint32_t kind = rng() % 6;
        if (kind == 0) {  // blank run
            const std::uint32_t n = 5 + rng() % 25;
            for (std::uint32_t i = 0; i < n && y < rows; ++i, ++y) {
                fill_flat_row(doc.pixel(0, y), width, 0xFFFFFF);
            }
        } else if (kind == 1) {  // a block of 8 rows, three times over
            std::vector<std::uint8_t> block(std::size_t{width} * 4 * 8);
            for (std::uint32_t i = 0; i < 8; ++i)
                fill_random_row(&block[i * width * 4], width, rng);
            for (std::uint32_t rep = 0; rep < 3; ++rep) {
                for (std::uint32_t i = 0; i < 8 && y < rows; ++i, ++y) {
                    std::memcpy(doc.pixel(0, y), &block[i * width * 4], width * 4);
                }
            }
        } else {  // detailed rows
            const std::uint32_t n = 10 + rng() % 40;
            for (std::uint32_t i = 0; i < n && y < rows; ++i, ++y) {
                fill_random_row(doc.pixel(0, y), width, rng);
            }
        }
    }
    return doc;
}

Page make_page(std::uint32_t doc_rows, std::uint32_t seed, std::uint32_t content_width = 120) {
    Page p;
    p.content_width = content_width;
    p.doc = make_document(p.content_width, doc_rows, seed);
    std::mt19937 rng(seed + 1000);
    p.chrome = blank_image(p.width(), p.header + p.footer);
    for (std::uint32_t y = 0; y < p.chrome.height; ++y)
        fill_random_row(p.chrome.pixel(0, y), p.width(), rng);
    return p;
}

// The frame at scroll position `pos`; `altered` band rows (frame rows) get fresh random content.
Image render(const Page& p, std::uint32_t pos, const std::set<std::uint32_t>& altered = {},
             std::uint32_t alter_seed = 99) {
    Image f = blank_image(p.width(), p.height);
    std::mt19937 rng(alter_seed + pos);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        std::uint8_t* row = f.pixel(0, y);
        if (y < p.header) {
            std::memcpy(row, p.chrome.pixel(0, y), p.width() * 4);
        } else if (y >= p.height - p.footer) {
            std::memcpy(row, p.chrome.pixel(0, p.header + y - (p.height - p.footer)),
                        p.width() * 4);
        } else {
            std::memcpy(row, p.doc.pixel(0, pos + y - p.header), p.content_width * 4);
            // The scroll bar: a thumb whose place follows the position.
            const std::uint32_t thumb = p.header + pos * p.band() / std::max(1u, p.doc.height);
            const bool on_thumb = y >= thumb && y < thumb + 30;
            fill_flat_row(row + p.content_width * 4, kScrollBarColumns,
                          on_thumb ? 0x808080 : 0xE0E0E0);
            if (altered.count(y)) fill_random_row(row, p.content_width, rng);
        }
    }
    return f;
}

// What a perfect stitch of frames up to position `last` shows in the document columns.
Image expected_page(const Page& p, std::uint32_t last) {
    const std::uint32_t rows = p.header + last + p.band() + p.footer;
    Image e = blank_image(p.content_width, rows);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* src;
        if (y < p.header) {
            src = p.chrome.pixel(0, y);
        } else if (y >= rows - p.footer) {
            src = p.chrome.pixel(0, p.header + y - (rows - p.footer));
        } else {
            src = p.doc.pixel(0, y - p.header);
        }
        std::memcpy(e.pixel(0, y), src, p.content_width * 4);
    }
    return e;
}

// The left `width` columns of an image.
Image left_columns(const Image& img, std::uint32_t width) {
    auto c = crop_view(img.view(), Rect{0, 0, static_cast<std::int32_t>(width),
                                        static_cast<std::int32_t>(img.height)});
    return c ? *c : Image{};
}

std::vector<Image> frames_at(const Page& p, const std::vector<std::uint32_t>& positions) {
    std::vector<Image> frames;
    for (auto pos : positions) frames.push_back(render(p, pos));
    return frames;
}

TEST(StitchGroundTruth, ConstantShiftBehindFixedHeaderAndFooter) {
    const Page p = make_page(2000, 1);
    std::vector<std::uint32_t> positions;
    for (std::uint32_t pos = 0;; pos += 150) {
        positions.push_back(std::min(pos, p.last_pos()));
        if (pos >= p.last_pos()) break;
    }
    positions.push_back(p.last_pos());  // the end of the content: the same frame again
    const auto frames = frames_at(p, positions);
    const StitchResult r = stitch_frames(frames);
    EXPECT_EQ(r.status, StitchStatus::Success);
    EXPECT_TRUE(r.weak_frames.empty());
    EXPECT_TRUE(r.seam_rows.empty());
    ASSERT_EQ(r.image.width, p.width());
    EXPECT_TRUE(left_columns(r.image, p.content_width) == expected_page(p, p.last_pos()));
    // The header and footer are written once, whole (scroll bar columns included).
    EXPECT_EQ(0, std::memcmp(r.image.data.data(), frames[0].data.data(), p.header * p.width() * 4));
    EXPECT_EQ(0,
              std::memcmp(r.image.pixel(0, r.image.height - p.footer),
                          frames.back().pixel(0, p.height - p.footer), p.footer * p.width() * 4));
    EXPECT_EQ(scroll_notice(r, frames.size(), false), std::nullopt);
}

TEST(StitchGroundTruth, VaryingShiftsOverManyDocuments) {
    for (std::uint32_t seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        const Page p = make_page(1500 + seed * 37, seed);
        std::mt19937 rng(seed * 7919);
        std::vector<std::uint32_t> positions{0};
        while (positions.back() < p.last_pos()) {
            const std::uint32_t step = 1 + rng() % 200;
            positions.push_back(std::min(positions.back() + step, p.last_pos()));
        }
        const auto frames = frames_at(p, positions);
        const StitchResult r = stitch_frames(frames);
        EXPECT_EQ(r.status, StitchStatus::Success);
        EXPECT_TRUE(r.weak_frames.empty());
        EXPECT_TRUE(left_columns(r.image, p.content_width) == expected_page(p, p.last_pos()));
    }
}

TEST(StitchGroundTruth, ScreenSizedFramesAreHashedAndCopiedSideBySideIntoTheSamePage) {
    // Frames large enough for the stitch to hash them on several threads and to make the
    // stitched image's pages ahead: every row still lands where one thread would put it.
    const Page p = make_page(6000, 11, 2000);
    std::vector<std::uint32_t> positions;
    for (std::uint32_t pos = 0; pos < p.last_pos(); pos += 173) positions.push_back(pos);
    positions.push_back(p.last_pos());
    const auto frames = frames_at(p, positions);
    ASSERT_GE(std::uint64_t{p.width()} * p.height * frames.size(), 4'000'000u);
    const StitchResult r = stitch_frames(frames);
    EXPECT_EQ(r.status, StitchStatus::Success);
    EXPECT_TRUE(r.weak_frames.empty());
    EXPECT_TRUE(left_columns(r.image, p.content_width) == expected_page(p, p.last_pos()));
}

TEST(StitchGroundTruth, SingleFrameAndIdenticalFramesComeBackUnchanged) {
    const Page p = make_page(600, 3);
    const Image f = render(p, 40);
    const StitchResult one = stitch_frames(std::vector<Image>{f});
    EXPECT_EQ(one.status, StitchStatus::Success);
    EXPECT_TRUE(one.image == f);
    EXPECT_EQ(scroll_notice(one, 1, false), "scroll.noMovement");

    // Frames that differ only in the scroll bar columns count as identical and are skipped.
    Image bar_only = f;
    for (std::uint32_t y = 0; y < bar_only.height; ++y) {
        fill_flat_row(bar_only.pixel(p.content_width, y), kScrollBarColumns, 0x123456);
    }
    EXPECT_TRUE(find_scroll_offset(hash_rows(f.view()), hash_rows(bar_only.view())).identical);
    const StitchResult same = stitch_frames(std::vector<Image>{f, bar_only, f});
    EXPECT_EQ(same.status, StitchStatus::Success);
    EXPECT_TRUE(same.image == f);
}

// Frames 150 rows apart over a 300-row band, with `altered[i]` rows of frame i replaced near the
// top of its band (rows the next step does not compare), so that the step into frame i matches
// (150 - altered) of 150 rows.
std::vector<Image> frames_with_alterations(const Page& p,
                                           const std::vector<std::uint32_t>& altered) {
    std::vector<Image> frames;
    for (std::size_t i = 0; i < altered.size(); ++i) {
        std::set<std::uint32_t> rows;
        for (std::uint32_t k = 0; k < altered[i]; ++k) rows.insert(p.header + 2 * k);
        frames.push_back(render(p, static_cast<std::uint32_t>(i) * 150, rows));
    }
    return frames;
}

TEST(StitchSeams, ConfidenceDecidesBetweenSoundAndDoubtfulSteps) {
    Page p = make_page(3000, 4);
    p.doc = blank_image(p.content_width, 3000);  // every document row detailed
    std::mt19937 rng(4);
    for (std::uint32_t y = 0; y < 3000; ++y)
        fill_random_row(p.doc.pixel(0, y), p.content_width, rng);

    // 15 altered rows: 135 / 150 = 0.9, placed by content. 45: 0.7, a doubtful seam.
    const auto sound = frames_with_alterations(p, {0, 15});
    const auto off_sound =
        find_scroll_offset(hash_rows(sound[0].view()), hash_rows(sound[1].view()));
    EXPECT_EQ(off_sound.shift, 150u);
    EXPECT_FLOAT_EQ(off_sound.confidence, 0.9f);
    EXPECT_EQ(stitch_frames(sound).status, StitchStatus::Success);

    const auto frames = frames_with_alterations(p, {0, 45, 0, 0, 45, 0});
    const auto off = find_scroll_offset(hash_rows(frames[0].view()), hash_rows(frames[1].view()));
    EXPECT_EQ(off.shift, 150u);
    EXPECT_FLOAT_EQ(off.confidence, 0.7f);
    const StitchResult r = stitch_frames(frames);
    EXPECT_EQ(r.status, StitchStatus::Partial);
    EXPECT_EQ(r.weak_frames, (std::vector<std::uint32_t>{2, 5}));
    // Frame 2 begins after the first frame's 360 rows; frame 5 three steps of 150 later.
    EXPECT_EQ(r.seam_rows, (std::vector<std::uint32_t>{360, 810}));
    // A doubtful step that still measured a shift lands where a sound one would.
    EXPECT_TRUE(left_columns(r.image, p.content_width) == expected_page(p, 750));
    EXPECT_EQ(scroll_notice(r, frames.size(), false), "scroll.partial:2;seams=v:360,810");
}

TEST(StitchSeams, LowDetailGivesNoShiftAndAFailedStitch) {
    Page p = make_page(1000, 5);
    p.doc = blank_image(p.content_width, 1000);
    for (std::uint32_t y = 0; y < 1000; ++y)
        fill_flat_row(p.doc.pixel(0, y), p.content_width, 0xFFFFFF);
    std::mt19937 rng(5);
    for (std::uint32_t y = 100; y < 1000; y += 100)
        fill_random_row(p.doc.pixel(0, y), p.content_width, rng);
    const auto frames = frames_at(p, {0, 120});
    const auto a = hash_rows(frames[0].view());
    const auto b = hash_rows(frames[1].view());
    const auto off = find_scroll_offset(a, b);
    EXPECT_EQ(off.shift, 0u);
    EXPECT_EQ(off.confidence, 0.0f);
    EXPECT_FALSE(off.identical);

    const StitchResult r = stitch_frames(frames);
    EXPECT_EQ(r.status, StitchStatus::Failed);
    EXPECT_EQ(r.weak_frames, (std::vector<std::uint32_t>{2}));
    const std::uint32_t first_rows = p.height - off.footer;
    EXPECT_EQ(r.seam_rows, (std::vector<std::uint32_t>{first_rows}));
    // The whole band of the second frame is appended, then its footer.
    EXPECT_EQ(r.image.height, first_rows + (first_rows - off.header) + off.footer);
    EXPECT_EQ(scroll_notice(r, frames.size(), false), "scroll.failed");
}

TEST(StitchSeams, PeriodicBandIsMeasuredAtItsSmallestEquivalentShift) {
    Page p = make_page(1000, 6);
    std::mt19937 rng(6);
    std::vector<std::uint8_t> block(std::size_t{p.content_width} * 4 * 7);
    for (std::uint32_t i = 0; i < 7; ++i)
        fill_random_row(&block[i * p.content_width * 4], p.content_width, rng);
    for (std::uint32_t y = 0; y < 1000; ++y) {
        std::memcpy(p.doc.pixel(0, y), &block[(y % 7) * p.content_width * 4], p.content_width * 4);
    }
    const auto frames = frames_at(p, {0, 20});
    const auto off = find_scroll_offset(hash_rows(frames[0].view()), hash_rows(frames[1].view()));
    // 20 rows is 6 rows modulo the period of 7; every equivalent shift matches fully, and the
    // smallest compares the most rows.
    EXPECT_EQ(off.shift, 6u);
    EXPECT_EQ(off.confidence, 1.0f);
}

TEST(StitchLimits, SizeLimitEndsStitchingWithTheFrameThatDidNotFit) {
    const Page p = make_page(2000, 7);
    const auto frames = frames_at(p, {0, 150, 300, 450, 600});
    // 700 rows before the footer: 360, 510, 660 fit, 810 does not.
    const std::uint64_t limit = std::uint64_t{p.width()} * 700;
    const StitchResult r = stitch_frames(frames, limit);
    EXPECT_EQ(r.status, StitchStatus::Partial);
    EXPECT_EQ(r.weak_frames, (std::vector<std::uint32_t>{4}));
    EXPECT_TRUE(r.seam_rows.empty());
    EXPECT_TRUE(left_columns(r.image, p.content_width) == expected_page(p, 300));
    EXPECT_EQ(scroll_notice(r, frames.size(), false), "scroll.partial:4;seams=v:");
    // Exactly at the limit still fits.
    EXPECT_EQ(stitch_frames(frames, std::uint64_t{p.width()} * 960).status, StitchStatus::Success);
}

TEST(StitchHorizontal, TransposedFramesStitchAndReportColumns) {
    Page p = make_page(3000, 8);
    p.doc = blank_image(p.content_width, 3000);
    std::mt19937 rng(8);
    for (std::uint32_t y = 0; y < 3000; ++y)
        fill_random_row(p.doc.pixel(0, y), p.content_width, rng);
    const auto vertical = frames_with_alterations(p, {0, 45, 0});
    std::vector<Image> sideways;
    for (const auto& f : vertical) sideways.push_back(transpose_image(f));

    const auto r = finish_scroll(sideways, true);
    ASSERT_TRUE(r.has_value());
    const StitchResult v = stitch_frames(vertical);
    EXPECT_TRUE(r->image == transpose_image(v.image));
    EXPECT_EQ(r->image.height, p.width());
    EXPECT_EQ(r->weak_frames, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(r->seam_rows, (std::vector<std::uint32_t>{360}));
    EXPECT_EQ(scroll_notice(*r, sideways.size(), true), "scroll.partial:2;seams=h:360");
}

TEST(StitchFinish, FramesOfDifferentSizesGiveNothing) {
    std::vector<Image> frames{blank_image(50, 40), blank_image(50, 41)};
    EXPECT_FALSE(finish_scroll(frames, false).has_value());
    EXPECT_FALSE(finish_scroll(frames, true).has_value());
}

TEST(ScrollOffset, BandsAreCappedAndTinyBandsTryNoShift) {
    std::mt19937 rng(9);
    Image a = blank_image(60, 100);
    for (std::uint32_t y = 0; y < 100; ++y) fill_random_row(a.pixel(0, y), 60, rng);
    Image b = a;
    // Only rows 90..94 differ: 90 equal rows at the top and 5 at the bottom.
    for (std::uint32_t y = 90; y < 95; ++y) fill_random_row(b.pixel(0, y), 60, rng);
    auto off = find_scroll_offset(hash_rows(a.view()), hash_rows(b.view()));
    EXPECT_EQ(off.header, 40u);  // capped at 2/5 of 100
    EXPECT_EQ(off.footer, 5u);
    EXPECT_FALSE(off.identical);

    // Equal everywhere but one row: header and footer both hit the cap, leaving a band of 20.
    Image c = a;
    fill_random_row(c.pixel(0, 50), 60, rng);
    off = find_scroll_offset(hash_rows(a.view()), hash_rows(c.view()));
    EXPECT_EQ(off.header, 40u);
    EXPECT_EQ(off.footer, 40u);

    // A frame of two rows: a band of at most one row, so no shift is tried.
    Image d = blank_image(60, 2);
    Image e = blank_image(60, 2);
    fill_random_row(d.pixel(0, 0), 60, rng);
    fill_random_row(e.pixel(0, 1), 60, rng);
    off = find_scroll_offset(hash_rows(d.view()), hash_rows(e.view()));
    EXPECT_EQ(off.shift, 0u);
    EXPECT_EQ(off.confidence, 0.0f);

    // Different row counts or no rows at all.
    EXPECT_EQ(find_scroll_offset(hash_rows(a.view()), hash_rows(d.view())), ScrollOffset{});
    EXPECT_EQ(find_scroll_offset(RowHashes{}, RowHashes{}), ScrollOffset{});
    EXPECT_TRUE(find_scroll_offset(hash_rows(a.view()), hash_rows(a.view())).identical);
}

TEST(ScrollOffset, TooFewDetailedRowsGiveNoCandidate) {
    // Six detailed rows moving 10 rows can be compared at that shift; five are fewer than the
    // least number of rows a shift must be compared over.
    for (const std::uint32_t detailed : {6u, 5u}) {
        SCOPED_TRACE(detailed);
        std::mt19937 rng(10);
        Image doc = blank_image(40, 200);
        for (std::uint32_t y = 0; y < 200; ++y) fill_flat_row(doc.pixel(0, y), 40, 0xFFFFFF);
        for (std::uint32_t i = 0; i < detailed; ++i)
            fill_random_row(doc.pixel(0, 30 + i * 5), 40, rng);
        auto view_at = [&](std::uint32_t pos) {
            return *crop_view(doc.view(), Rect{0, static_cast<std::int32_t>(pos), 40, 72});
        };
        const auto off =
            find_scroll_offset(hash_rows(view_at(0).view()), hash_rows(view_at(10).view()));
        EXPECT_EQ(off.shift, detailed == 6 ? 10u : 0u);
    }
}

// The shift search as the measuring is defined: every shift against every row of the band.
ScrollOffset offset_by_every_shift(const RowHashes& a, const RowHashes& b) {
    const std::size_t n = a.rows();
    if (n == 0 || b.rows() != n) return {};
    if (a.hashes == b.hashes) return {0, 1.0f, 0, 0, true};
    const std::size_t cap = 2 * n / 5;
    std::size_t header = 0;
    while (header < n && a.hashes[header] == b.hashes[header]) ++header;
    std::size_t footer = 0;
    while (footer < n && a.hashes[n - 1 - footer] == b.hashes[n - 1 - footer]) ++footer;
    header = std::min(header, cap);
    footer = std::min(footer, cap);
    const std::size_t end = n - footer;
    const std::size_t band = end > header ? end - header : 0;
    const std::size_t min_rows = std::max<std::size_t>(band / 12, 6);
    std::uint32_t best_shift = 0;
    float best_ratio = 0;
    std::size_t best_rows = 0;
    for (std::size_t s = 1; s < band; ++s) {
        std::size_t k = 0;
        std::size_t matches = 0;
        for (std::size_t o = header; o + s < end; ++o) {
            if (!a.detail[o + s]) continue;
            ++k;
            matches += a.hashes[o + s] == b.hashes[o] ? 1 : 0;
        }
        if (k < min_rows || matches == 0) continue;
        const float ratio = static_cast<float>(matches) / static_cast<float>(k);
        if (ratio > best_ratio + 0.000001f ||
            (std::abs(ratio - best_ratio) <= 0.000001f && k > best_rows)) {
            best_shift = static_cast<std::uint32_t>(s);
            best_ratio = ratio;
            best_rows = k;
        }
    }
    return {best_shift, best_shift == 0 ? 0.0f : best_ratio, static_cast<std::uint32_t>(header),
            static_cast<std::uint32_t>(footer), false};
}

// Row hashes drawn from `alphabet` values (few values: many repeated rows and ties), detail set
// with probability `detail_share`; `b` is `a` moved up by `shift` rows with `noise` of its rows
// redrawn, and the first `fixed` and last `fixed` rows kept.
std::pair<RowHashes, RowHashes> hash_pair(std::mt19937& rng, std::size_t n, unsigned alphabet,
                                          double detail_share, std::size_t shift, double noise,
                                          std::size_t fixed) {
    RowHashes a;
    std::uniform_real_distribution<double> unit(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
        a.hashes.push_back(0x9e3779b97f4a7c15ULL * (1 + rng() % alphabet));
        a.detail.push_back(unit(rng) < detail_share ? 1 : 0);
    }
    RowHashes b = a;
    for (std::size_t i = fixed; i + fixed < n; ++i) {
        const std::size_t from = i + shift;
        b.hashes[i] = from + fixed < n ? a.hashes[from] : 0x1234ULL * (1 + rng() % alphabet);
        if (unit(rng) < noise) b.hashes[i] = 0x9e3779b97f4a7c15ULL * (1 + rng() % alphabet);
    }
    return {a, b};
}

TEST(ScrollOffset, SameAsComparingEveryShiftWithEveryRow) {
    struct Case {
        const char* name;
        std::size_t rows;
        unsigned alphabet;
        double detail_share;
        std::size_t shift;
        double noise;
        std::size_t fixed;
    };
    const Case kCases[] = {
        {"distinct rows, clean shift", 400, 1u << 30, 0.9, 37, 0.0, 0},
        {"fixed bands around the band", 400, 1u << 30, 0.9, 120, 0.0, 50},
        {"noisy content", 300, 1u << 30, 0.8, 20, 0.3, 10},
        {"few distinct rows: many ties", 300, 3, 0.7, 9, 0.1, 0},
        {"a single repeated detailed row", 200, 1, 1.0, 5, 0.0, 0},
        {"mostly flat rows", 300, 50, 0.05, 14, 0.0, 5},
        {"no detail anywhere", 120, 1u << 30, 0.0, 10, 0.0, 0},
        {"shift beyond the band", 100, 1u << 30, 0.9, 150, 0.0, 0},
        {"tiny frames", 3, 2, 1.0, 1, 0.0, 0},
        {"fixed bands past the cap", 100, 1u << 30, 0.9, 3, 0.0, 45},
        {"a shift of one row", 300, 1u << 30, 0.9, 1, 0.0, 0},
        // 300 rows compare at least 25: at shift 275 the overlap is exactly that, at 276 short.
        {"an overlap of just the fewest rows compared", 300, 1u << 30, 1.0, 275, 0.0, 0},
        {"an overlap one row short of that", 300, 1u << 30, 1.0, 276, 0.0, 0},
        {"only the last row overlaps", 300, 1u << 30, 1.0, 299, 0.0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            std::mt19937 rng(seed);
            const auto [a, b] =
                hash_pair(rng, c.rows, c.alphabet, c.detail_share, c.shift, c.noise, c.fixed);
            EXPECT_EQ(find_scroll_offset(a, b), offset_by_every_shift(a, b)) << "seed " << seed;
            EXPECT_EQ(find_scroll_offset(b, a), offset_by_every_shift(b, a)) << "seed " << seed;
        }
    }
    // Seeded random frames of every shape in between.
    std::mt19937 rng(77);
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = 1 + rng() % 260;
        const auto [a, b] = hash_pair(rng, n, 1 + rng() % 40, (rng() % 101) / 100.0, rng() % n,
                                      (rng() % 50) / 100.0, rng() % (n / 2 + 1));
        ASSERT_EQ(find_scroll_offset(a, b), offset_by_every_shift(a, b)) << "case " << i;
    }
}

TEST(RowHashes, ScrollBarAndAlphaNeverTakePart) {
    Image img = blank_image(30, 3);
    std::mt19937 rng(11);
    for (std::uint32_t y = 0; y < 3; ++y) fill_random_row(img.pixel(0, y), 30, rng);
    Image other = img;
    for (std::uint32_t y = 0; y < 3; ++y) {
        fill_flat_row(other.pixel(6, y), 24, 0x010203);  // the rightmost 24 columns
        for (std::uint32_t x = 0; x < 30; ++x) other.pixel(x, y)[3] = 7;
    }
    EXPECT_EQ(hash_rows(img.view()).hashes, hash_rows(other.view()).hashes);

    // FNV-1a over whole colour numbers: one pixel B=1, G=2, R=3 hashed.
    Image tiny = blank_image(1, 1);
    tiny.data = {1, 2, 3, 255};
    const std::uint64_t expected = (0xcbf29ce484222325ULL ^ 0x030201ULL) * 0x100000001b3ULL;
    EXPECT_EQ(hash_rows(tiny.view()).hashes[0], expected);
    EXPECT_EQ(hash_rows(tiny.view()).detail[0], 0);

    // Narrower than the scroll bar: only the first pixel counts.
    Image narrow = blank_image(20, 1);
    fill_flat_row(narrow.pixel(0, 0), 20, 0x030201);
    fill_random_row(narrow.pixel(1, 0), 19, rng);
    EXPECT_EQ(hash_rows(narrow.view()).hashes[0], expected);
    EXPECT_EQ(hash_rows(narrow.view()).detail[0], 0);

    // Rows are found through the stride of a view into a wider buffer.
    Image wide = blank_image(40, 3);
    for (std::uint32_t y = 0; y < 3; ++y) std::memcpy(wide.pixel(5, y), img.pixel(0, y), 30 * 4);
    ImageView inner{wide.pixel(5, 0), wide.data.size() - 20, wide.stride(), 30, 3};
    EXPECT_EQ(hash_rows(inner).hashes, hash_rows(img.view()).hashes);
    EXPECT_EQ(hash_rows(img.view()).detail, (std::vector<std::uint8_t>{1, 1, 1}));
}

// Rows are hashed several at a time: every row, the last ones of a height that is not a multiple
// of that included, hashes as it does alone.
TEST(RowHashes, EveryRowHashesAsItDoesAlone) {
    std::mt19937 rng(23);
    for (const std::uint32_t height : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u}) {
        SCOPED_TRACE(height);
        Image img = blank_image(50, height);
        for (std::uint32_t y = 0; y < height; ++y) {
            if (y % 3 == 1)
                fill_flat_row(img.pixel(0, y), 50, 0x336699);
            else
                fill_random_row(img.pixel(0, y), 50, rng);
        }
        const RowHashes all = hash_rows(img.view());
        ASSERT_EQ(all.rows(), height);
        for (std::uint32_t y = 0; y < height; ++y) {
            const ImageView row{img.pixel(0, y), img.stride(), img.stride(), 50, 1};
            const RowHashes alone = hash_rows(row);
            EXPECT_EQ(all.hashes[y], alone.hashes[0]) << "row " << y;
            EXPECT_EQ(all.detail[y], alone.detail[0]) << "row " << y;
            EXPECT_EQ(all.detail[y], y % 3 == 1 ? 0 : 1) << "row " << y;
        }
    }
}

TEST(Transpose, MirrorsOverTheDiagonal) {
    Image img = blank_image(3, 2);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x)
            img.pixel(x, y)[0] = static_cast<std::uint8_t>(10 * y + x);
    }
    const Image t = transpose_image(img);
    ASSERT_EQ(t.width, 2u);
    ASSERT_EQ(t.height, 3u);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(t.pixel(y, x)[0], 10 * y + x);
    }
    Image big = blank_image(70, 45);
    std::mt19937 rng(12);
    for (auto& b : big.data) b = static_cast<std::uint8_t>(rng());
    EXPECT_TRUE(transpose_image(transpose_image(big)) == big);
}

TEST(ScrollNotice, ListsAtMostTwentySeams) {
    StitchResult r;
    r.status = StitchStatus::Partial;
    for (std::uint32_t i = 0; i < 25; ++i) {
        r.weak_frames.push_back(i + 3);
        r.seam_rows.push_back(i * 10);
    }
    EXPECT_EQ(scroll_notice(r, 30, false),
              "scroll.partial:3;seams=v:0,10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,"
              "170,180,190");
}

}  // namespace
}  // namespace zv::core
