#include "zv-ocr/layout/table.h"

#include <algorithm>

#include "zv-core/text.h"
#include "zv-core/unicode.h"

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
