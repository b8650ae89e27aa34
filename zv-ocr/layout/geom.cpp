#include "zv-ocr/layout/geom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "zv-core/unicode.h"

namespace zv::ocr::layout {

float median(std::vector<float> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end(), total_less);
    const std::size_t n = values.size();
    if (n % 2) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

// Minimum and maximum that skip NaN.
float min_of(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
float max_of(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

void sort_by_centre(std::vector<LayoutRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const LayoutRow& a, const LayoutRow& b) {
        return total_less(a.centre(), b.centre());
    });
}

// Whether a word of one row overlaps a word of the other by more than 0.3 of the narrower. The
// words of the larger row are searched by left: only those starting within its widest word's
// width before a word can reach it.
bool words_collide(const LayoutRow& a, const LayoutRow& b) {
    const LayoutRow& small = a.words.size() <= b.words.size() ? a : b;
    const LayoutRow& large = &small == &a ? b : a;
    for (const LayoutWord& x : small.words) {
        const float from = x.left - large.max_width;
        auto it =
            std::lower_bound(large.words.begin(), large.words.end(), from,
                             [](const LayoutWord& w, float v) { return total_less(w.left, v); });
        // Lefts that are NaN cannot occur: usable words have finite boxes.
        for (; it != large.words.end() && it->left < x.right; ++it) {
            const float overlap = std::min(x.right, it->right) - std::max(x.left, it->left);
            if (overlap > 0.3f * std::min(x.width(), it->width())) return true;
        }
    }
    return false;
}

char32_t first_char(std::string_view s) {
    std::size_t pos = 0;
    return core::next_scalar(s, pos);
}

char32_t last_char(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    return core::next_scalar(s, pos);
}

}  // namespace

LayoutRow build_row(std::vector<LayoutWord> words) {
    std::stable_sort(words.begin(), words.end(), [](const LayoutWord& a, const LayoutWord& b) {
        return total_less(a.left, b.left);
    });
    LayoutRow row;
    std::vector<float> heights;
    row.top = row.bottom = row.left = row.right = NAN;
    for (const LayoutWord& w : words) {
        if (std::isfinite(w.height())) heights.push_back(w.height());
        row.max_width = std::max(row.max_width, w.width());
        row.top = min_of(row.top, w.top);
        row.bottom = max_of(row.bottom, w.bottom);
        row.left = min_of(row.left, w.left);
        row.right = max_of(row.right, w.right);
    }
    row.height = median(std::move(heights));
    row.letters = row.height;
    row.words = std::move(words);
    return row;
}

std::vector<LayoutRow> build_rows(const std::vector<OcrLine>& lines) {
    std::vector<LayoutRow> rows;
    for (const OcrLine& line : lines) {
        std::vector<LayoutWord> words;
        for (const OcrWord& w : line.words) {
            if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.w) ||
                !std::isfinite(w.h) || !(w.w > 0) || !(w.h > 0))
                continue;
            const std::string_view text = core::trim_unicode(w.text);
            if (text.empty()) continue;
            words.push_back({std::string(text), w.x, w.y, w.x + w.w, w.y + w.h});
        }
        if (!words.empty()) rows.push_back(build_row(std::move(words)));
    }
    sort_by_centre(rows);
    std::vector<LayoutRow> accepted;
    for (LayoutRow& r : rows) {
        std::optional<std::size_t> chosen;
        float best = 0;
        const std::size_t oldest =
            accepted.size() > kMaxMergeLookBack ? accepted.size() - kMaxMergeLookBack : 0;
        for (std::size_t i = accepted.size(); i-- > oldest;) {
            const LayoutRow& c = accepted[i];
            const float m = std::max(r.height, c.height);
            if (c.bottom < r.top - 4 * m) break;
            const float overlap = std::min(c.bottom, r.bottom) - std::max(c.top, r.top);
            const bool candidate = overlap >= 0.5f * std::min(c.box_height(), r.box_height()) &&
                                   m <= 1.6f * std::min(r.height, c.height) &&
                                   std::fabs(c.centre() - r.centre()) <= 0.6f * m;
            // The word test, the costly one, only for a row that would be chosen without it.
            if (candidate && (!chosen || overlap > best) && !words_collide(r, c)) {
                chosen = i;
                best = overlap;
            }
        }
        if (!chosen) {
            accepted.push_back(std::move(r));
            continue;
        }
        std::vector<LayoutWord> words = std::move(accepted[*chosen].words);
        for (LayoutWord& w : r.words) words.push_back(std::move(w));
        accepted[*chosen] = build_row(std::move(words));
    }
    sort_by_centre(accepted);
    return accepted;
}

LayoutStats page_stats(const std::vector<LayoutRow>& rows) {
    LayoutStats s;
    std::vector<float> heights;
    for (const LayoutRow& r : rows)
        for (const LayoutWord& w : r.words)
            if (std::isfinite(w.height())) heights.push_back(w.height());
    const float h = std::max(median(std::move(heights)), 1.0f);
    s.median_height = h;
    std::vector<float> gaps;
    for (const LayoutRow& r : rows)
        for (std::size_t i = 1; i < r.words.size(); ++i) {
            const float g = r.words[i].left - r.words[i - 1].right;
            if (std::isfinite(g) && g >= 0 && g < h) gaps.push_back(g);
        }
    const float gap = median(std::move(gaps));
    s.word_gap = gap > 0 ? gap : 0.3f * h;
    s.column_gap = std::max(2.5f * s.word_gap, 0.9f * h);
    std::vector<float> pitches, row_gaps;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const float d = rows[i].centre() - rows[i - 1].centre();
        if (d > 0.3f * h && d < 4 * h) pitches.push_back(d);
        const float v = rows[i].top - rows[i - 1].bottom;
        if (std::isfinite(v) && v > -0.5f * h && v < 2.5f * h) row_gaps.push_back(v);
    }
    const std::size_t n = pitches.size();
    const float pitch = median(std::move(pitches));
    s.row_pitch = n >= 3 ? pitch : n > 0 ? std::min(pitch, 1.6f * h) : 1.5f * h;
    s.row_gap = row_gaps.empty() ? 0 : std::max(median(std::move(row_gaps)), 0.0f);
    return s;
}

std::vector<RowSegment> split_row_segments(const std::vector<LayoutWord>& words, float gap) {
    std::vector<RowSegment> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const float g = i ? words[i].left - words[i - 1].right : 0;
        if (i == 0 || g >= gap) {
            out.push_back({i, 1});
        } else {
            ++out.back().count;
        }
    }
    return out;
}

std::vector<bool> column_flags(const std::vector<LayoutRow>& rows, const LayoutStats& stats) {
    std::vector<bool> out;
    out.reserve(rows.size());
    for (const LayoutRow& r : rows)
        out.push_back(split_row_segments(r.words, stats.column_gap).size() > 1);
    return out;
}

bool is_cjk(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3190 && c <= 0x31FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF01 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x3FFFF);
}

bool is_hangul(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF);
}

namespace {

struct CharShape {
    LetterTop top = LetterTop::Unknown;  // Unknown: says nothing about the top
    LetterBottom bottom = LetterBottom::Baseline;
    bool letter = false;   // a letter, digit or ideograph, which stands on the baseline
    bool foreign = false;  // a letter of a script whose shapes are not known here
};

CharShape char_shape(char32_t c) {
    using T = LetterTop;
    using B = LetterBottom;
    if (c >= 'a' && c <= 'z') {
        static constexpr std::string_view kAscending = "bdfhikl";  // the dot of i reaches as high
        static constexpr std::string_view kDescending = "gpqy";
        const char a = static_cast<char>(c);
        if (a == 'j') return {T::Ascender, B::Descender, true};
        if (a == 't') return {T::Capital, B::Baseline, true};
        if (kAscending.find(a) != std::string_view::npos) return {T::Ascender, B::Baseline, true};
        if (kDescending.find(a) != std::string_view::npos) return {T::X, B::Descender, true};
        return {T::X, B::Baseline, true};
    }
    if (c >= 'A' && c <= 'Z')
        return {T::Capital, c == 'Q' || c == 'J' ? B::Little : B::Baseline, true};
    if (c >= '0' && c <= '9') return {T::Capital, B::Baseline, true};
    if (c < 0x80) {
        static constexpr std::string_view kHangingBelow = "()[]{}|/\\$@";
        static constexpr std::string_view kReachingUp = "!?#%&\"'`^";
        const char a = static_cast<char>(c);
        if (a == ',' || a == ';') return {T::Unknown, B::Little, false};
        if (kHangingBelow.find(a) != std::string_view::npos) return {T::Capital, B::Little, false};
        if (kReachingUp.find(a) != std::string_view::npos) return {T::Capital, B::Baseline, false};
        return {};
    }
    if (is_cjk(c) || is_hangul(c)) return {T::Cjk, B::Baseline, true};
    // Latin letters with marks reach about the height of ascenders; the other Latin-1 signs,
    // currency signs and general punctuation say nothing.
    if (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) return {T::Ascender, B::Baseline, true};
    if ((c >= 0x80 && c < 0xC0) || (c >= 0x2000 && c <= 0x2BFF)) {
        if (c == 0xA3 || c == 0xA5 || (c >= 0x20A0 && c <= 0x20CF))
            return {T::Capital, B::Baseline};
        return {};
    }
    return {T::Unknown, B::Baseline, false, true};
}

// The share of a capital's height each shape spans, in common sans fonts (DejaVu Sans, Noto Sans,
// Segoe UI: x-height 0.71 to 0.75 of the capitals, ascenders 1.04, commas 0.16 and descenders
// 0.32 below the baseline).
constexpr std::array<std::array<float, 3>, 5> kShares = {{
    {{1.0f, 1.0f, 1.0f}},     // unknown top: not used
    {{0.75f, 0.91f, 1.07f}},  // x-height
    {{1.0f, 1.16f, 1.32f}},   // capitals and digits
    {{1.04f, 1.2f, 1.36f}},   // ascenders
    {{1.25f, 1.3f, 1.4f}},    // CJK and Hangul
}};

}  // namespace

LetterShape letter_shape(std::string_view text) {
    LetterShape shape;
    bool letter = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const CharShape c = char_shape(core::next_scalar(text, pos));
        if (c.foreign) return {};
        letter = letter || c.letter;
        shape.top = std::max(shape.top, c.top);
        shape.bottom = std::max(shape.bottom, c.bottom);
    }
    if (!letter) return {};
    return shape;
}

std::vector<float> row_letter_sizes(const std::vector<LayoutRow>& rows) {
    auto tall = [](LetterShape s) {
        return s.top == LetterTop::Capital || s.top == LetterTop::Ascender;
    };
    constexpr LetterShape kLow{LetterTop::X, LetterBottom::Baseline};
    std::vector<std::vector<LetterShape>> shapes(rows.size());
    // Boxes that follow the ink show it in words with descenders, taller than the words of
    // capitals and ascenders beside them in their row, or in words of x-height letters, lower.
    // Boxes of whole lines show neither, and a page without such words beside tall ones gives no
    // sign either way: its boxes are taken as they are.
    std::vector<float> descending, low;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<float> tall_words;
        for (const LayoutWord& w : rows[r].words) {
            shapes[r].push_back(letter_shape(w.text));
            const LetterShape shape = shapes[r].back();
            if (tall(shape) && shape.bottom == LetterBottom::Baseline)
                tall_words.push_back(w.height());
        }
        if (tall_words.empty() || rows[r].words.size() < 2) continue;
        const float tall_height = median(std::move(tall_words));
        if (!(tall_height > 0)) continue;
        for (std::size_t i = 0; i < rows[r].words.size(); ++i) {
            const float ratio = rows[r].words[i].height() / tall_height;
            const LetterShape shape = shapes[r][i];
            if (tall(shape) && shape.bottom == LetterBottom::Descender) descending.push_back(ratio);
            if (shape == kLow) low.push_back(ratio);
        }
    }
    const bool follows_ink = (descending.size() >= 2 && median(descending) >= 1.12f) ||
                             (low.size() >= 2 && median(low) <= 0.88f);
    std::vector<float> sizes;
    sizes.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<float> capitals;
        for (std::size_t i = 0; follows_ink && i < rows[r].words.size(); ++i) {
            const LetterShape s = shapes[r][i];
            if (s.top == LetterTop::Unknown) continue;
            // The shares are not measured on the page: one word box that takes in a neighbour's
            // ink (the engine's boxes do, now and then) would spoil the few words a page has.
            capitals.push_back(rows[r].words[i].height() /
                               kShares[std::size_t(s.top)][std::size_t(s.bottom)]);
        }
        sizes.push_back(capitals.empty() ? rows[r].height : median(std::move(capitals)));
    }
    return sizes;
}

bool larger_type(const TextSize& a, const TextSize& b) {
    const float letters = a.letters / b.letters;
    return letters >= kHeadingRatio ||
           (a.height / b.height >= kHeadingRatio && letters >= kLargerLetters);
}

void measure_letters(std::vector<LayoutRow>& rows) {
    const std::vector<float> sizes = row_letter_sizes(rows);
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].letters = sizes[r];
}

std::string_view word_separator(std::string_view so_far, std::string_view next, float gap,
                                float median_height) {
    if (so_far.empty() || next.empty()) return "";
    const char32_t c = last_char(so_far);
    const char32_t e = first_char(next);
    const bool cjk_c = is_cjk(c);
    const bool cjk_e = is_cjk(e);
    const bool wide = gap >= 0.3f * median_height;
    if (cjk_c && cjk_e) return "";
    if (cjk_c != cjk_e) return wide ? " " : "";
    // Korean words are the engine's words (the recogniser joins the pieces its line text runs
    // together), a few pixels apart or more; only boxes that touch or overlap are one word,
    // Hangul beside Hangul or beside a digit ("3월").
    const auto digit = [](char32_t x) { return x >= U'0' && x <= U'9'; };
    const bool korean = (is_hangul(c) && (is_hangul(e) || digit(e))) || (digit(c) && is_hangul(e));
    if (korean && gap <= 0.1f * median_height) return "";
    if (wide) return " ";
    static constexpr std::u32string_view kClosing = U"!%),.:;?]}\u2019\u201d";
    static constexpr std::u32string_view kOpening = U"([{\u2018\u201c";
    if (kClosing.find(e) != std::u32string_view::npos) return "";
    if (kOpening.find(c) != std::u32string_view::npos) return "";
    return " ";
}

}  // namespace zv::ocr::layout
