// Layout reconstruction timings: a page of 200,000 words of prose, a 5,000-row table, prose
// beside a side bar (200,000 words) and an adversarial page of 200,000 one-word lines stacked on
// one another, each also at an eighth, a quarter and half the size, so that the time ratios show
// whether the work grows linearly (about 2 at each doubling when it does). Goal: under 1 s for
// 200,000 words. Run by hand: build/bench/ocr/layout_bench

#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zv-ocr/layout/pipeline.h"

namespace {

using zv::ocr::OcrLine;

std::vector<OcrLine> prose(std::size_t words) {
    std::mt19937 rng(1);
    std::vector<OcrLine> lines;
    std::size_t n = 0;
    for (float y = 0; n < words; y += 16) {
        OcrLine line;
        float x = 10;
        for (int i = 0; i < 12 && n < words; ++i, ++n) {
            const float w = 14 + float(rng() % 50);
            line.words.push_back({"word", x, y, w, 11});
            x += w + 5;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<OcrLine> table(std::size_t rows) {
    std::vector<OcrLine> lines;
    for (std::size_t r = 0; r < rows; ++r) {
        OcrLine line;
        for (int c = 0; c < 4; ++c)
            line.words.push_back(
                {c ? "12.50" : "Item", 10 + 200 * float(c), 16 * float(r), 40, 11});
        lines.push_back(std::move(line));
    }
    return lines;
}

// A side bar of one-word links beside prose, each at its own line spacing, down the whole page:
// the page is cut into regions.
std::vector<OcrLine> side_bar(std::size_t words) {
    std::vector<OcrLine> lines = prose(words - words / 10);
    for (OcrLine& line : lines)
        for (zv::ocr::OcrWord& w : line.words) w.x += 300;
    for (std::size_t i = 0; i < words / 10; ++i)
        lines.push_back({"", {{"link", 10, 25 * float(i), 60, 11}}});
    return lines;
}

// Many short lines on nearly the same band: every merge examination looks far back.
std::vector<OcrLine> stacked(std::size_t words) {
    std::vector<OcrLine> lines;
    for (std::size_t i = 0; i < words; ++i)
        lines.push_back({"", {{"x", float(i % 97) * 3, float(i % 7) * 0.5f, 20, 11}}});
    return lines;
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The processor time of the best of three runs, so that a busy machine does not hide the shape
// of the growth.
double seconds(const std::vector<OcrLine>& lines) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const double start = cpu_now();
        const auto result = zv::ocr::layout::layout_text(lines);
        const double d = cpu_now() - start;
        if (result.layout.empty()) std::fprintf(stderr, "empty layout\n");
        if (run == 0 || d < best) best = d;
    }
    return best;
}

}  // namespace

int main() {
    struct Shape {
        const char* name;
        std::function<std::vector<OcrLine>(std::size_t)> make;
        std::size_t size;
    };
    const Shape shapes[] = {{"prose words", prose, 200'000},
                            {"table rows", table, 5'000},
                            {"side bar words", side_bar, 200'000},
                            {"stacked words", stacked, 200'000}};
    // Each shape at an eighth, a quarter, half and the full size: every ratio to the size before
    // is about 2 when the time grows linearly.
    for (const Shape& s : shapes) {
        double before = 0;
        for (std::size_t n = s.size / 8; n <= s.size; n *= 2) {
            const double t = seconds(s.make(n));
            if (before > 0)
                std::printf("%-14s %8zu: %8.3f s (ratio to half the size %.2f)\n", s.name, n, t,
                            t / before);
            else
                std::printf("%-14s %8zu: %8.3f s\n", s.name, n, t);
            before = t;
        }
    }
}
