#include "zv-ocr/layout/regions.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "zv-core/unicode.h"

namespace zv::ocr::layout {
namespace {

// A free band a region may end at is at least this many median heights wide (and at least the
// column gap).
constexpr float kMinBandHeights = 1.2f;
// Regions within regions are looked for this deep at most.
constexpr std::size_t kMaxDepth = 12;
// The rows a search may visit, per row of the page, before no further region is looked for: a
// page of rows stacked in many narrow columns cannot make the search quadratic.
constexpr std::size_t kVisitsPerRow = 64;

struct Band {
    float start = 0;
    float end = 0;
    float width() const { return end - start; }
    bool overlaps(const Band& o) const { return start < o.end && o.start < end; }
};

// The widest part of `band` that no word of `row` reaches into, when it is `min_width` wide.
std::optional<Band> free_part(const LayoutRow& row, Band band, float min_width) {
    Band best{band.start, band.start};
    float from = band.start;
    auto offer = [&](float a, float b) {
        if (b - a > best.width()) best = {a, b};
    };
    for (const LayoutWord& w : row.words) {
        if (w.left >= band.end) break;
        if (w.right <= from) continue;
        if (w.left > from) offer(from, w.left);
        from = std::max(from, w.right);
    }
    if (from < band.end) offer(from, band.end);
    if (!(best.width() >= min_width)) return std::nullopt;
    return best;
}

struct Stretch {
    std::size_t first = 0;
    std::size_t last = 0;
    Band band;
};

// The rows above and below `seed` that leave a part of the band free, one after the other.
Stretch grow(const std::vector<LayoutRow>& rows, std::size_t seed, Band band, float min_width,
             std::size_t& visits) {
    Stretch s{seed, seed, band};
    if (auto b = free_part(rows[seed], band, min_width)) s.band = *b;
    while (s.first > 0 && visits > 0) {
        --visits;
        const auto b = free_part(rows[s.first - 1], s.band, min_width);
        if (!b) break;
        s.band = *b;
        --s.first;
    }
    while (s.last + 1 < rows.size() && visits > 0) {
        --visits;
        const auto b = free_part(rows[s.last + 1], s.band, min_width);
        if (!b) break;
        s.band = *b;
        ++s.last;
    }
    return s;
}

std::size_t row_chars(const std::vector<LayoutWord>& words) {
    std::size_t n = words.empty() ? 0 : words.size() - 1;
    for (const LayoutWord& w : words) n += core::scalar_count(w.text);
    return n;
}

// The typical distance between the centres of consecutive rows (sorted by centre) between 0.3
// and 6 median heights (a side bar's links stand further apart than lines of text); 0 with
// fewer than two such distances.
float side_pitch(const std::vector<LayoutRow>& rows, float h) {
    std::vector<float> d;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const float v = rows[i].centre() - rows[i - 1].centre();
        if (v > 0.3f * h && v < 6 * h) d.push_back(v);
    }
    return d.size() >= 2 ? median(std::move(d)) : 0;
}

// How many of `rows` have a row of `other` whose top lies within `reach` of its own.
std::size_t tops_met(const std::vector<LayoutRow>& rows, const std::vector<LayoutRow>& other,
                     float reach) {
    std::vector<float> tops;
    tops.reserve(other.size());
    for (const LayoutRow& o : other) tops.push_back(o.top);
    std::sort(tops.begin(), tops.end(), total_less);
    std::size_t n = 0;
    for (const LayoutRow& r : rows) {
        const auto at = std::lower_bound(tops.begin(), tops.end(), r.top - reach, total_less);
        n += at != tops.end() && *at <= r.top + reach;
    }
    return n;
}

void sort_by_centre(std::vector<LayoutRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const LayoutRow& a, const LayoutRow& b) {
        return total_less(a.centre(), b.centre());
    });
}

struct Sides {
    std::vector<LayoutRow> left;
    std::vector<LayoutRow> right;
};

// The stretch's rows on either side of its band when they are two regions: both sides are
// prose, or each side has three rows or more at a line spacing of its own, and the rows of the
// side with fewer rows do not each begin where a row across the band begins (as the cells of a
// table do whose other column wraps its texts onto several lines).
std::optional<Sides> divided(const std::vector<LayoutRow>& rows, const Stretch& s,
                             const LayoutStats& stats) {
    Sides sides;
    std::size_t left_chars = 0, right_chars = 0;
    for (std::size_t r = s.first; r <= s.last; ++r) {
        std::vector<LayoutWord> left, right;
        for (const LayoutWord& w : rows[r].words)
            (w.right <= s.band.start ? left : right).push_back(w);
        left_chars += row_chars(left);
        right_chars += row_chars(right);
        if (!left.empty() && !right.empty()) {
            sides.left.push_back(build_row(std::move(left)));
            sides.right.push_back(build_row(std::move(right)));
        } else {
            (left.empty() ? sides.right : sides.left).push_back(rows[r]);
        }
    }
    sort_by_centre(sides.left);
    sort_by_centre(sides.right);
    const std::size_t nl = sides.left.size(), nr = sides.right.size();
    if (nl < 2 || nr < 2 || std::max(nl, nr) < 3) return std::nullopt;
    auto prose = [](std::size_t chars, std::size_t n) {
        return n >= 3 && static_cast<float>(chars) / static_cast<float>(n) > kProseRowChars;
    };
    if (prose(left_chars, nl) && prose(right_chars, nr)) return sides;
    const float h = stats.median_height;
    const float pl = side_pitch(sides.left, h), pr = side_pitch(sides.right, h);
    if (!(pl > 0 && pr > 0)) return std::nullopt;
    const float ratio = std::max(pl, pr) / std::min(pl, pr);
    if (ratio < kOwnSpacing) return std::nullopt;
    const bool left_fewer = nl <= nr;
    const std::size_t met = left_fewer ? tops_met(sides.left, sides.right, kTopReach * h)
                                       : tops_met(sides.right, sides.left, kTopReach * h);
    if (static_cast<float>(met) >= kCellTops * static_cast<float>(std::min(nl, nr)))
        return std::nullopt;
    return sides;
}

void cut(std::vector<LayoutRow> rows, const LayoutStats& stats, std::size_t depth,
         std::size_t& visits, std::vector<std::vector<LayoutRow>>& out) {
    if (rows.size() < 3 || depth >= kMaxDepth) {
        out.push_back(std::move(rows));
        return;
    }
    const float min_width = std::max(stats.column_gap, kMinBandHeights * stats.median_height);
    // Bands are seeded where a row has a free gap between its segments and where a row lies
    // wholly beside the row above it.
    std::vector<std::pair<std::size_t, Band>> seeds;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& words = rows[i].words;
        const auto segments = split_row_segments(words, stats.column_gap);
        float right = 0;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            const float left = words[segments[k].first].left;
            if (k && left - right >= min_width) seeds.push_back({i, {right, left}});
            right = words[segments[k].first].right;
            for (std::size_t j = 1; j < segments[k].count; ++j)
                right = std::max(right, words[segments[k].first + j].right);
        }
        if (i == 0) continue;
        const LayoutRow& above = rows[i - 1];
        if (rows[i].left - above.right >= min_width)
            seeds.push_back({i, {above.right, rows[i].left}});
        if (above.left - rows[i].right >= min_width)
            seeds.push_back({i, {rows[i].right, above.left}});
    }
    std::vector<Stretch> seen;
    std::optional<std::pair<Stretch, Sides>> best;
    for (const auto& [seed, band] : seeds) {
        if (visits == 0) break;
        // Seeds come row by row: a stretch that ends above this seed's row holds no later seed.
        std::erase_if(seen, [&](const Stretch& s) { return s.last < seed; });
        const bool known = std::any_of(seen.begin(), seen.end(), [&](const Stretch& s) {
            return s.first <= seed && seed <= s.last && s.band.overlaps(band);
        });
        if (known) continue;
        const Stretch s = grow(rows, seed, band, min_width, visits);
        seen.push_back(s);
        if (best && s.last - s.first <= best->first.last - best->first.first) continue;
        if (auto sides = divided(rows, s, stats)) best.emplace(s, std::move(*sides));
    }
    if (!best) {
        out.push_back(std::move(rows));
        return;
    }
    auto& [s, sides] = *best;
    std::vector<LayoutRow> above(std::make_move_iterator(rows.begin()),
                                 std::make_move_iterator(rows.begin() + std::ptrdiff_t(s.first)));
    std::vector<LayoutRow> below(std::make_move_iterator(rows.begin() + std::ptrdiff_t(s.last) + 1),
                                 std::make_move_iterator(rows.end()));
    if (!above.empty()) cut(std::move(above), stats, depth + 1, visits, out);
    cut(std::move(sides.left), stats, depth + 1, visits, out);
    cut(std::move(sides.right), stats, depth + 1, visits, out);
    if (!below.empty()) cut(std::move(below), stats, depth + 1, visits, out);
}

}  // namespace

std::vector<std::vector<LayoutRow>> reading_regions(std::vector<LayoutRow> rows,
                                                    const LayoutStats& stats) {
    std::vector<std::vector<LayoutRow>> out;
    if (rows.empty()) return out;
    std::size_t visits = kVisitsPerRow * rows.size();
    cut(std::move(rows), stats, 0, visits, out);
    return out;
}

std::vector<RegionBox> region_boxes(const std::vector<OcrLine>& lines) {
    std::vector<LayoutRow> rows = build_rows(lines);
    if (rows.empty()) return {};
    const LayoutStats stats = page_stats(rows);
    const std::vector<std::vector<LayoutRow>> regions = reading_regions(std::move(rows), stats);
    if (regions.size() < 2) return {};
    std::vector<RegionBox> boxes;
    for (const auto& region : regions) {
        RegionBox b{region[0].left, region[0].top, region[0].right, region[0].bottom};
        for (const LayoutRow& r : region) {
            b.left = std::min(b.left, r.left);
            b.top = std::min(b.top, r.top);
            b.right = std::max(b.right, r.right);
            b.bottom = std::max(b.bottom, r.bottom);
        }
        boxes.push_back(b);
    }
    // Grown by a quarter of a line, but only into free space: never past the middle of the
    // space between this box and another that lies beside, above or below it.
    const float pad = 0.25f * stats.median_height;
    std::vector<RegionBox> grown = boxes;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        RegionBox& g = grown[i];
        g.left -= pad, g.top -= pad, g.right += pad, g.bottom += pad;
        for (std::size_t j = 0; j < boxes.size(); ++j) {
            if (i == j) continue;
            const RegionBox& a = boxes[i];
            const RegionBox& o = boxes[j];
            const bool rows_meet = o.top < a.bottom && a.top < o.bottom;
            const bool columns_meet = o.left < a.right && a.left < o.right;
            if (rows_meet && o.left >= a.right) g.right = std::min(g.right, (a.right + o.left) / 2);
            if (rows_meet && o.right <= a.left) g.left = std::max(g.left, (a.left + o.right) / 2);
            if (columns_meet && o.top >= a.bottom)
                g.bottom = std::min(g.bottom, (a.bottom + o.top) / 2);
            if (columns_meet && o.bottom <= a.top) g.top = std::max(g.top, (a.top + o.bottom) / 2);
        }
    }
    return grown;
}

}  // namespace zv::ocr::layout
