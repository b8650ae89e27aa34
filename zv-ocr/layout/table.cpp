#include "zv-ocr/layout/table.h"

#include <algorithm>
#include <cmath>

#include "zv-core/text.h"
#include "zv-core/unicode.h"
#include "zv-ocr/layout/text.h"

namespace zv::ocr::layout {
namespace {

float centre_of(const LayoutWord& w) { return (w.left + w.right) / 2; }

struct RawPiece {
    std::size_t first = 0;  // word index
    std::size_t count = 0;
};

}  // namespace

std::vector<CellPiece> assign_table_cells(const std::vector<LayoutWord>& words,
                                          const std::vector<ColumnBoundary>& boundaries,
                                          float median_height, float column_gap) {
    // Segments at the column gap, then cuts where a boundary lies between two neighbours.
    std::vector<RawPiece> raw;
    for (const RowSegment& seg : split_row_segments(words, column_gap)) {
        raw.push_back({seg.first, 1});
        for (std::size_t i = seg.first + 1; i < seg.first + seg.count; ++i) {
            const LayoutWord& p = words[i - 1];
            const LayoutWord& c = words[i];
            const bool cut = std::any_of(boundaries.begin(), boundaries.end(), [&](const auto& b) {
                return b.end > p.right && c.left > b.start && b.start >= centre_of(p) &&
                       centre_of(c) >= b.end;
            });
            if (cut) {
                raw.push_back({i, 1});
            } else {
                ++raw.back().count;
            }
        }
    }
    const std::size_t n = boundaries.size();
    struct Piece {
        std::size_t first_col, last_col;
        std::vector<std::size_t> words;
    };
    std::vector<Piece> pieces;
    for (const RawPiece& r : raw) {
        const float left = words[r.first].left;
        float right = words[r.first].right;
        for (std::size_t i = r.first; i < r.first + r.count; ++i)
            right = std::max(right, words[i].right);
        const float centre = (left + right) / 2;
        std::size_t i = 0;
        for (const ColumnBoundary& b : boundaries)
            if ((b.start + b.end) / 2 < centre) ++i;
        std::size_t k = i;
        while (k > 0 && left < boundaries[k - 1].start + 0.5f) --k;
        while (i < n && right > boundaries[i].end - 0.5f) ++i;
        if (!pieces.empty() && k <= pieces.back().last_col) {
            pieces.back().last_col = std::max(pieces.back().last_col, i);
        } else {
            pieces.push_back({k, i, {}});
        }
        for (std::size_t w = r.first; w < r.first + r.count; ++w) pieces.back().words.push_back(w);
    }
    std::vector<CellPiece> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces) {
        CellPiece cell{p.first_col, p.last_col, {}};
        for (std::size_t j = 0; j < p.words.size(); ++j) {
            const LayoutWord& w = words[p.words[j]];
            if (j) {
                const float gap = w.left - words[p.words[j - 1]].right;
                cell.text += word_separator(cell.text, w.text, gap, median_height);
            }
            cell.text += w.text;
        }
        out.push_back(std::move(cell));
    }
    return out;
}

namespace {

// The element at index ceil(0.75 n) - 1 of the sorted values; 0 for none.
float upper_quartile(std::vector<float> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end(), total_less);
    const std::size_t n = values.size();
    const std::size_t at = (3 * n + 3) / 4;  // ceil(0.75 n)
    return values[at == 0 ? 0 : at - 1];
}

std::vector<std::size_t> filled_columns(const std::vector<OcrCell>& row) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < row.size(); ++k)
        if (!row[k].text.empty()) out.push_back(k);
    return out;
}

bool confirm_boundary(const std::vector<LayoutRow>& rows, std::size_t first, std::size_t last,
                      const ColumnBoundary& b, const LayoutStats& stats) {
    std::vector<float> widths;
    for (std::size_t r = first; r <= last; ++r) {
        std::optional<float> d, f;
        for (const LayoutWord& w : rows[r].words) {
            if (w.right <= b.start + 0.5f && (!d || w.right > *d)) d = w.right;
            if (w.left >= b.end - 0.5f && (!f || w.left < *f)) f = w.left;
        }
        if (d && f) widths.push_back(*f - *d);
    }
    return !widths.empty() && median(std::move(widths)) >= 0.75f * stats.column_gap;
}

std::vector<ColumnBoundary> find_boundaries(const std::vector<LayoutRow>& rows, std::size_t first,
                                            std::size_t last, float left, float right,
                                            const LayoutStats& stats) {
    const float h = stats.median_height;
    std::vector<float> edges;
    for (std::size_t r = first; r <= last; ++r)
        for (const LayoutWord& w : rows[r].words) {
            edges.push_back(w.left);
            edges.push_back(w.right);
        }
    std::sort(edges.begin(), edges.end(), total_less);
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const std::size_t count = last - first + 1;
    const std::size_t tolerance = count < 4 ? 0 : std::max<std::size_t>(1, count / 8);
    std::vector<ColumnBoundary> bands;
    std::optional<ColumnBoundary> open;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const float m = (edges[i] + edges[i + 1]) / 2;
        std::size_t blocked = 0;
        for (std::size_t r = first; r <= last; ++r)
            blocked += std::any_of(rows[r].words.begin(), rows[r].words.end(),
                                   [&](const LayoutWord& w) { return w.left < m && m < w.right; });
        if (blocked <= tolerance) {
            if (open) {
                open->end = edges[i + 1];
            } else {
                open = ColumnBoundary{edges[i], edges[i + 1]};
            }
        } else if (open) {
            bands.push_back(*open);
            open.reset();
        }
    }
    if (open) bands.push_back(*open);
    const float min_width = std::max(1.5f * stats.word_gap, 0.45f * h);
    std::vector<ColumnBoundary> out;
    for (const ColumnBoundary& band : bands) {
        if (!(band.start > left && band.end < right)) continue;
        std::vector<ColumnBoundary> pieces = {band};
        for (std::size_t r = first; r <= last; ++r) {
            const auto& words = rows[r].words;
            for (const RowSegment& seg : split_row_segments(words, stats.column_gap)) {
                const float sl = words[seg.first].left;
                float sr = words[seg.first].right;
                for (std::size_t i = seg.first; i < seg.first + seg.count; ++i)
                    sr = std::max(sr, words[i].right);
                const bool reaches = sl < band.end && sr > band.start;
                const bool covers = sl <= band.start && sr >= band.end;
                if (!reaches || covers) continue;
                std::vector<ColumnBoundary> next;
                for (const ColumnBoundary& p : pieces) {
                    const ColumnBoundary a{p.start, std::min(p.end, sl)};
                    const ColumnBoundary b{std::max(p.start, sr), p.end};
                    if (a.end > a.start) next.push_back(a);
                    if (b.end > b.start) next.push_back(b);
                }
                pieces = std::move(next);
            }
        }
        for (const ColumnBoundary& p : pieces)
            if (p.end - p.start >= min_width && confirm_boundary(rows, first, last, p, stats))
                out.push_back(p);
    }
    return out;
}

bool is_filled(const OcrCell& c) { return c.covered || !c.text.empty(); }

// A column whose only text is the header's, beside a column of numbers that leaves the header
// row empty, is one column cut in two: a left-aligned header over right-aligned numbers leaves a
// free band between the header's end and the numbers' start, the header lands in one half and
// the numbers in the other. The two are joined again.
void merge_split_number_columns(std::vector<std::vector<OcrCell>>& grid) {
    for (std::size_t k = 0; grid.size() >= 2 && k + 1 < grid[0].size();) {
        bool header_only = is_filled(grid[0][k]) && !is_filled(grid[0][k + 1]) &&
                           grid[0][k].colspan == 1 && !is_numeric_text(grid[0][k].text);
        std::size_t numbers = 0, texts = 0;
        for (std::size_t r = 1; header_only && r < grid.size(); ++r) {
            if (is_filled(grid[r][k])) header_only = false;
            if (grid[r][k + 1].covered || grid[r][k + 1].colspan > 1) header_only = false;
            if (grid[r][k + 1].text.empty()) continue;
            ++texts;
            numbers += is_numeric_text(grid[r][k + 1].text);
        }
        if (!header_only || texts == 0 || 10 * numbers < 6 * texts) {
            ++k;
            continue;
        }
        for (auto& row : grid) {
            if (is_filled(row[k + 1])) row[k] = std::move(row[k + 1]);
            row.erase(row.begin() + static_cast<std::ptrdiff_t>(k + 1));
        }
    }
}

// Whether the first cells are line numbers: in at least two thirds of the rows a whole number,
// each the first one plus its distance in rows (the engine misreads a few). Numbered lines of
// code or text, not a table; a table numbering its rows has a header over the numbers.
bool numbered_lines(const std::vector<std::vector<OcrCell>>& grid) {
    std::optional<std::pair<std::size_t, unsigned long>> first;  // row, number
    std::size_t numbered = 0;
    for (std::size_t r = 0; r < grid.size(); ++r) {
        const std::string& t = grid[r][0].text;
        if (t.empty() || t.size() > 9 ||
            !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const unsigned long n = std::stoul(t);
        if (!first) first = {r, n};
        if (n != first->second + (r - first->first)) return false;
        ++numbered;
    }
    return numbered >= 2 && 3 * numbered >= 2 * grid.size();
}

bool fits_columns(const LayoutRow& row, float left, float right, float h,
                  const std::vector<ColumnBoundary>& boundaries, const LayoutStats& stats) {
    return row.words.size() >= 2 && row.left >= left - 2 * h && row.right <= right + 2 * h &&
           assign_table_cells(row.words, boundaries, h, stats.column_gap).size() >= 2;
}

// The rows a table takes in, top to bottom.
struct TableSpan {
    std::size_t top = 0;
    std::size_t bottom = 0;
};

// Rows above that fit the columns join, up to `min_first_row`. A row above in larger type is
// the table's title, even when its words fall into the columns ("summer courses" over "Course
// Weeks  Fee"): set like a heading, it stays out.
std::size_t grow_up(const std::vector<LayoutRow>& rows, std::size_t first, std::size_t last,
                    std::size_t min_first_row, float left, float right,
                    const std::vector<ColumnBoundary>& boundaries, const LayoutStats& stats) {
    const float h = stats.median_height;
    std::vector<float> heights, letters;
    for (std::size_t r = first; r <= last; ++r) {
        if (std::isfinite(rows[r].height)) heights.push_back(rows[r].height);
        if (std::isfinite(rows[r].letters)) letters.push_back(rows[r].letters);
    }
    const TextSize body{median(std::move(heights)), median(std::move(letters))};
    std::size_t top = first;
    while (top > min_first_row) {
        const LayoutRow& above = rows[top - 1];
        if (!(rows[top].top - above.bottom <= 3 * h)) break;
        if (larger_type({above.height, above.letters}, body)) break;
        if (!fits_columns(above, left, right, h, boundaries, stats)) break;
        --top;
    }
    return top;
}

// Rows below join when they fit the columns, or when they follow closer than the table's rows
// do and stay within its left edge (a cell's text wrapped onto a line of its own).
std::size_t grow_down(const std::vector<LayoutRow>& rows, std::size_t first, std::size_t last,
                      float left, float right, const std::vector<ColumnBoundary>& boundaries,
                      const LayoutStats& stats) {
    const float h = stats.median_height;
    std::vector<float> pitches;
    for (std::size_t r = first; r < last; ++r) {
        const float d = rows[r + 1].centre() - rows[r].centre();
        if (std::isfinite(d)) pitches.push_back(d);
    }
    const float pitch_limit = 0.75f * upper_quartile(std::move(pitches));
    std::size_t bottom = last;
    while (bottom + 1 < rows.size()) {
        const LayoutRow& o = rows[bottom];
        const LayoutRow& next = rows[bottom + 1];
        if (next.top - o.bottom > 3 * h) break;
        const bool joins = fits_columns(next, left, right, h, boundaries, stats) ||
                           (next.centre() - o.centre() < pitch_limit &&
                            next.left >= left - 0.5f * h && next.right <= right + 2 * h);
        if (!joins) break;
        ++bottom;
    }
    return bottom;
}

using Grid = std::vector<std::vector<OcrCell>>;

// Each row of the span cut into the cells of the columns; `centres` gets each row's centre.
Grid cut_cells(const std::vector<LayoutRow>& rows, TableSpan span,
               const std::vector<ColumnBoundary>& boundaries, const LayoutStats& stats,
               std::vector<float>& centres) {
    const std::size_t columns = boundaries.size() + 1;
    Grid grid;
    for (std::size_t r = span.top; r <= span.bottom; ++r) {
        std::vector<OcrCell> row(columns);
        for (CellPiece& piece :
             assign_table_cells(rows[r].words, boundaries, stats.median_height, stats.column_gap)) {
            row[piece.first_col] = {std::move(piece.text), piece.last_col - piece.first_col + 1,
                                    false};
            for (std::size_t k = piece.first_col + 1; k <= piece.last_col; ++k)
                row[k].covered = true;
        }
        grid.push_back(std::move(row));
        centres.push_back(rows[r].centre());
    }
    return grid;
}

// A row closer to the one above than the table's rows stand, filling fewer columns and only
// columns the row above fills with the same span, continues the row above's cells (a cell's
// text wrapped): its texts join theirs. Tables of three rows and more only.
void merge_wrapped_rows(Grid& grid, const std::vector<float>& centres) {
    if (grid.size() < 3) return;
    std::vector<float> distances;
    for (std::size_t i = 1; i < centres.size(); ++i) {
        const float d = centres[i] - centres[i - 1];
        if (std::isfinite(d)) distances.push_back(d);
    }
    const float limit = 0.75f * upper_quartile(std::move(distances));
    Grid merged = {grid[0]};
    for (std::size_t r = 1; r < grid.size(); ++r) {
        std::vector<OcrCell>& m = merged.back();
        const auto mine = filled_columns(grid[r]);
        const auto theirs = filled_columns(m);
        bool merge =
            !mine.empty() && mine.size() < theirs.size() && centres[r] - centres[r - 1] < limit;
        for (std::size_t k : mine) {
            if (!merge) break;
            merge = std::find(theirs.begin(), theirs.end(), k) != theirs.end() &&
                    grid[r][k].colspan == m[k].colspan && !m[k].covered;
        }
        if (!merge) {
            merged.push_back(grid[r]);
            continue;
        }
        for (std::size_t k : mine) join_line(m[k].text, grid[r][k].text);
    }
    grid = std::move(merged);
}

void drop_empty_columns(Grid& grid, std::size_t columns) {
    for (std::size_t k = columns; k-- > 0;) {
        const bool empty = std::all_of(grid.begin(), grid.end(), [&](const auto& row) {
            return row[k].text.empty() && !row[k].covered;
        });
        if (!empty) continue;
        for (auto& row : grid) row.erase(row.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

// A column is numeric when at least 0.6 of its texts under the first row are numbers.
std::vector<bool> numeric_columns(const Grid& grid) {
    const std::size_t width = grid[0].size();
    const std::size_t data_from = grid.size() > 1 ? 1 : 0;
    std::vector<bool> numeric(width, false);
    for (std::size_t k = 0; k < width; ++k) {
        std::size_t texts = 0, numbers = 0;
        for (std::size_t r = data_from; r < grid.size(); ++r) {
            if (grid[r][k].text.empty()) continue;
            ++texts;
            numbers += is_numeric_text(grid[r][k].text);
        }
        numeric[k] = texts > 0 && 10 * numbers >= 6 * texts;
    }
    return numeric;
}

// The first row is a header when none of its labels comes again in its column, none is a
// number or a sentence, and it labels a numeric column or fills every column.
bool has_header(const Grid& grid, const std::vector<bool>& numeric) {
    const std::size_t width = grid[0].size();
    for (std::size_t k = 0; k < width; ++k) {
        const std::string& label = grid[0][k].text;
        if (label.empty()) continue;
        for (std::size_t r = 1; r < grid.size(); ++r)
            if (grid[r][k].text == label) return false;
    }
    for (const OcrCell& cell : grid[0]) {
        if (cell.covered) continue;
        if (is_numeric_text(cell.text) || core::scalar_count(cell.text) > 40) return false;
    }
    for (std::size_t k = 0; k < width; ++k)
        if (numeric[k] && !grid[0][k].text.empty()) return true;
    return std::all_of(grid[0].begin(), grid[0].end(),
                       [](const OcrCell& c) { return c.covered || !c.text.empty(); });
}

// Whether a first cell is what a list puts before its item: a marker ("•", "1.", "(a)"), a
// marker with the item's text after it ("– Open the settings"), or, in a first column no wider
// than a letter, one or two characters that are no number: what the engine reads of a bullet
// glyph ("¢", "¥", "vy").
bool marks_an_item(std::string_view text, bool narrow_column) {
    if (is_bare_list_marker(text) || detect_list_marker(text)) return true;
    return narrow_column && core::scalar_count(text) <= 2 &&
           std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A list whose items carry more on their right (a time, a size) lines up in columns too, its
// markers in the first: when at least two thirds of the first cells mark items, the grid is a
// list. A table that numbers its rows says so in a header over the numbers, a first cell no
// marker is ("#", "No.").
bool marker_column(const Grid& grid, bool header, bool narrow_column) {
    std::size_t cells = 0, marks = 0;
    for (const auto& row : grid) {
        const std::string& t = row[0].text;
        if (t.empty()) continue;
        ++cells;
        marks += marks_an_item(t, narrow_column);
    }
    if (cells < 2 || 3 * marks < 2 * cells) return false;
    const std::string& corner = grid[0][0].text;
    return !(header && !corner.empty() && !is_bare_list_marker(corner) &&
             !detect_list_marker(corner));
}

// Lines of labels and their values ("Name:  Marta Keller"): every first cell ends with a colon.
bool label_value_lines(const Grid& grid) {
    std::size_t labels = 0;
    for (const auto& row : grid) {
        const std::string_view t = core::trim_unicode(row[0].text);
        if (t.empty()) continue;
        if (!t.ends_with(":") && !t.ends_with("\uFF1A")) return false;
        ++labels;
    }
    return labels >= 2;
}

// Grids that are not tables: less than 0.45 of the cells filled, line-numbered lines, a list with
// its markers in a column of their own, labels with their values, and two columns that are a
// list's markers and its items, or prose of long cells.
bool rejected_grid(const Grid& grid, bool header, bool narrow_first_column) {
    std::size_t filled = 0, all = 0;
    for (const auto& row : grid)
        for (const OcrCell& c : row) {
            ++all;
            filled += c.covered || !c.text.empty();
        }
    if (100 * filled < 45 * all) return true;
    if (numbered_lines(grid)) return true;
    if (marker_column(grid, header, narrow_first_column)) return true;
    if (label_value_lines(grid)) return true;
    if (grid[0].size() != 2) return false;
    // A row with nothing on the right (a heading or a label inside a list) says nothing about
    // whether the left column is more than markers.
    const bool real_left = std::any_of(grid.begin(), grid.end(), [](const auto& row) {
        return !row[0].text.empty() && is_filled(row[1]) && !is_bare_list_marker(row[0].text);
    });
    if (!real_left) return true;
    if (grid.size() < 3) return false;
    std::size_t chars = 0, cells = 0;
    for (const auto& row : grid)
        for (const OcrCell& c : row)
            if (!c.text.empty()) {
                chars += core::scalar_count(c.text);
                ++cells;
            }
    return static_cast<float>(chars) / static_cast<float>(std::max<std::size_t>(cells, 1)) > 28.0f;
}

}  // namespace

std::optional<OcrTable> detect_tables(const std::vector<LayoutRow>& rows, std::size_t first,
                                      std::size_t last, std::size_t min_first_row,
                                      const LayoutStats& stats) {
    if (first > last || last >= rows.size()) return std::nullopt;
    float left = rows[first].left, right = rows[first].right;
    for (std::size_t r = first; r <= last; ++r) {
        left = std::min(left, rows[r].left);
        right = std::max(right, rows[r].right);
    }
    const std::vector<ColumnBoundary> boundaries =
        find_boundaries(rows, first, last, left, right, stats);
    if (boundaries.empty()) return std::nullopt;

    const TableSpan span{grow_up(rows, first, last, min_first_row, left, right, boundaries, stats),
                         grow_down(rows, first, last, left, right, boundaries, stats)};
    std::vector<float> centres;
    Grid grid = cut_cells(rows, span, boundaries, stats, centres);
    merge_wrapped_rows(grid, centres);
    drop_empty_columns(grid, boundaries.size() + 1);
    merge_split_number_columns(grid);
    if (grid.size() < 2 || grid[0].size() < 2) return std::nullopt;

    OcrTable table;
    table.first_row = span.top;
    table.last_row = span.bottom;
    table.numeric = numeric_columns(grid);
    table.header = has_header(grid, table.numeric);
    // The first column is no wider than a letter: a column of list markers, if any.
    const bool narrow_first = boundaries.front().start - left <= stats.median_height;
    if (rejected_grid(grid, table.header, narrow_first)) return std::nullopt;
    table.cells = std::move(grid);
    return table;
}

bool is_numeric_text(std::string_view raw) {
    std::u32string text = core::decode_utf8(core::trim_unicode(raw));
    if (text.empty() || text.size() > 32) return false;
    auto ascii_letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto trim_end = [&] {
        while (!text.empty() && core::is_unicode_space(text.back())) text.pop_back();
    };
    auto trim_start = [&] {
        std::size_t i = 0;
        while (i < text.size() && core::is_unicode_space(text[i])) ++i;
        text.erase(0, i);
    };
    std::size_t tail = 0;
    while (tail < text.size() && ascii_letter(text[text.size() - 1 - tail])) ++tail;
    if (tail >= 1 && tail <= 3 && tail < text.size()) {
        text.resize(text.size() - tail);
        trim_end();
    }
    std::size_t head = 0;
    while (head < text.size() && ascii_letter(text[head])) ++head;
    if (head >= 1 && head <= 3 && head < text.size() && text[head] == U' ') {
        text.erase(0, head);
        trim_start();
        if (text.empty()) return false;
    }
    static constexpr std::u32string_view kAllowed =
        U" $%'()+,-.\u00a0\u00a3\u00a5\u0e3f\u2030\u20a9\u20ab\u20ac\u20b9\u20bd\u2212\u5143\u5186"
        U"\uc6d0\uff04\uffe5";
    bool digit = false;
    for (const char32_t c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (kAllowed.find(c) == std::u32string_view::npos) {
            return false;
        }
    }
    return digit;
}

}  // namespace zv::ocr::layout
