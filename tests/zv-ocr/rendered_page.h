#pragma once
// Pages of known text drawn with the program's own FreeType text renderer, with the ink box of
// every word, and the measures that compare a recognition with them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-core/text.h"
#include "zv-ocr/lines.h"

namespace zv::ocr::testing {

struct RenderedWord {
    std::string text;
    float x = 0, y = 0, w = 0, h = 0;  // the ink box
};

struct RenderedPage {
    core::Image image;
    std::vector<std::vector<RenderedWord>> lines;
    std::string text;  // the lines' words joined by spaces, lines by "\n"
};

// Draws each line's words (split at spaces) black on white from (left, top), lines `gap` apart.
inline RenderedPage render_page(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::string>& lines, float px,
                                std::int32_t left = 20, std::int32_t top = 20) {
    RenderedPage page;
    page.image =
        core::Image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)};
    core::Canvas canvas(page.image);
    auto font = core::open_font({"DejaVu Sans", 400, px});
    if (!font) return page;
    const auto metrics = (*font)->metrics();
    const std::int32_t step = metrics.line_height + metrics.line_height / 2;
    const std::int32_t space = core::measure_text(**font, " ").width;
    std::int32_t y = top;
    for (const std::string& line : lines) {
        std::vector<RenderedWord> words;
        std::int32_t x = left;
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            const std::string word = line.substr(start, end - start);
            start = end + 1;
            if (word.empty()) continue;
            const std::int32_t advance = core::measure_text(**font, word).width;
            core::draw_text(canvas, **font, {x, y}, word, core::Color{0, 0, 0, 255});
            // The ink box: the dark pixels in the word's advance and line box.
            std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
            for (std::int32_t yy = y; yy < y + metrics.line_height && yy < std::int32_t(height);
                 ++yy)
                for (std::int32_t xx = x; xx < x + advance && xx < std::int32_t(width); ++xx) {
                    if (page.image.pixel(xx, yy)[1] < 160) {
                        x0 = std::min(x0, xx);
                        y0 = std::min(y0, yy);
                        x1 = std::max(x1, xx);
                        y1 = std::max(y1, yy);
                    }
                }
            words.push_back({word, float(x0), float(y0), float(x1 - x0 + 1), float(y1 - y0 + 1)});
            x += advance + space;
        }
        if (!page.text.empty()) page.text += "\n";
        for (std::size_t i = 0; i < words.size(); ++i) page.text += (i ? " " : "") + words[i].text;
        page.lines.push_back(std::move(words));
        y += step;
    }
    return page;
}

// Edit distance over code points, divided by the expected length.
inline double character_error_rate(const std::string& expected, const std::string& got) {
    const std::u32string a = core::decode_utf8(expected);
    const std::u32string b = core::decode_utf8(got);
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
        std::swap(prev, cur);
    }
    return a.empty() ? double(b.size()) : double(prev[b.size()]) / double(a.size());
}

inline double iou(float ax, float ay, float aw, float ah, float bx, float by, float bw, float bh) {
    const float ix = std::max(0.0f, std::min(ax + aw, bx + bw) - std::max(ax, bx));
    const float iy = std::max(0.0f, std::min(ay + ah, by + bh) - std::max(ay, by));
    const double inter = double(ix) * iy;
    const double uni = double(aw) * ah + double(bw) * bh - inter;
    return uni <= 0 ? 0 : inter / uni;
}

// For each rendered word, the best overlap with a recognised word of the same text (0 when the
// text was not found).
inline std::vector<double> word_overlaps(const RenderedPage& page,
                                         const std::vector<OcrLine>& lines) {
    std::vector<double> out;
    for (const auto& line : page.lines)
        for (const RenderedWord& r : line) {
            double best = 0;
            for (const OcrLine& l : lines)
                for (const OcrWord& w : l.words)
                    if (w.text == r.text)
                        best = std::max(best, iou(r.x, r.y, r.w, r.h, w.x, w.y, w.w, w.h));
            out.push_back(best);
        }
    return out;
}

// A text of a few lines of plain words, no look-alike letters.
inline std::vector<std::string> sample_lines() {
    return {"The quick brown fox jumps", "over seven sleepy dogs", "while Marta paints the barn"};
}

}  // namespace zv::ocr::testing
