#pragma once
// A page of text for the layout tests, reported the way an engine might report it: rows of cells
// at column positions (each cell's words laid out from its column, 7 px per ASCII character and
// 14 px per other character, 4 px between words, 10 px high), every box moved by a seeded jitter
// once when its row is added, then the engine's lines cut from the rows in a chosen way and, if
// asked, in a shuffled order. Texts are taken as given, so pages can hold CJK words and words
// hyphenated at the end of a row.
//
//     LayoutPage page{{0, 150}};
//     page.jitter = 1.5f;
//     page.row({"Name", "Qty"}).row({"Apple", "3"});
//     layout_text(page.lines(LayoutPage::Cut::Words, /*shuffled=*/true));

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zv-ocr/lines.h"

namespace zv::ocr::testing {

struct LayoutPage {
    LayoutPage() = default;
    explicit LayoutPage(std::vector<float> column_positions)
        : columns(std::move(column_positions)) {}

    std::vector<float> columns{0};
    float pitch = 30;
    float height = 10;
    float jitter = 0;  // each box edge moves by up to this much, x and y alike
    std::uint32_t seed = 1;

    // How the engine's lines are cut from the rows.
    enum class Cut { Rows, Cells, Words, Random };

    // One row; `dy` is its distance below the previous row (the pitch when negative).
    LayoutPage& row(const std::vector<std::string>& cells, float dy = -1) {
        std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(m_rows.size()));
        std::uniform_real_distribution<float> shake(-jitter, jitter);
        m_y += m_rows.empty() ? 0 : (dy < 0 ? pitch : dy);
        Row row;
        for (std::size_t c = 0; c < cells.size() && c < columns.size(); ++c) {
            float x = columns[c];
            std::size_t start = 0;
            const std::string& text = cells[c];
            while (start < text.size()) {
                std::size_t end = text.find(' ', start);
                if (end == std::string::npos) end = text.size();
                const std::string word = text.substr(start, end - start);
                start = end + 1;
                if (word.empty()) continue;
                const float w = advance(word);
                const float dx = jitter > 0 ? shake(rng) : 0;
                const float dy_word = jitter > 0 ? shake(rng) : 0;
                row.words.push_back({word, x + dx, m_y + dy_word, w, height});
                row.cell.push_back(c);
                x += w + 4;
            }
        }
        m_rows.push_back(std::move(row));
        return *this;
    }

    // The engine's lines: a row whole, one line per cell, one per word, or cut at seeded places.
    std::vector<OcrLine> lines(Cut cut = Cut::Rows, bool shuffled = false,
                               std::uint32_t order_seed = 1) const {
        std::mt19937 rng(order_seed);
        std::vector<OcrLine> out;
        for (const Row& row : m_rows) {
            OcrLine line;
            for (std::size_t i = 0; i < row.words.size(); ++i) {
                const bool cut_here =
                    i > 0 &&
                    (cut == Cut::Words || (cut == Cut::Cells && row.cell[i] != row.cell[i - 1]) ||
                     (cut == Cut::Random && rng() % 3 == 0));
                if (cut_here && !line.words.empty()) out.push_back(std::move(line)), line = {};
                line.text += (line.text.empty() ? "" : " ") + row.words[i].text;
                line.words.push_back(row.words[i]);
            }
            if (!line.words.empty()) out.push_back(std::move(line));
        }
        if (shuffled) std::shuffle(out.begin(), out.end(), rng);
        return out;
    }

    // Every word's text, in row and reading order.
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const Row& row : m_rows)
            for (const OcrWord& w : row.words) out.push_back(w.text);
        return out;
    }

    static float advance(const std::string& word) {
        float w = 0;
        for (const char ch : word) {
            const auto b = static_cast<unsigned char>(ch);
            if (b < 0x80)
                w += 7;
            else if ((b & 0xC0) != 0x80)
                w += 14;  // the lead byte of another character
        }
        return w;
    }

private:
    struct Row {
        std::vector<OcrWord> words;
        std::vector<std::size_t> cell;  // the column of each word
    };
    std::vector<Row> m_rows;
    float m_y = 0;
};

}  // namespace zv::ocr::testing
