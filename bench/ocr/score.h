#pragma once
// Scores of a reading against a page of known text: the character error rate (edit distance over
// code points, divided by the truth's length, white space collapsed to single spaces), whether a
// table came back as its exact grid with its header, which list items and headings were
// recovered (from the Markdown rendition of the layout).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/text.h"
#include "zv-core/unicode.h"
#include "zv-ocr/layout/pipeline.h"

namespace zv::ocr::pages {

// Runs of white space (line breaks included) as one space, none at either end.
inline std::u32string collapse_space(std::string_view text) {
    std::u32string out;
    bool space = false;
    for (char32_t c : core::decode_utf8(text)) {
        if (core::is_unicode_space(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(U' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

inline std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Errors and truth length, so that rates can be pooled over pages.
struct Errors {
    std::size_t errors = 0;
    std::size_t chars = 0;
    double rate() const { return chars ? double(errors) / double(chars) : 0.0; }
    Errors& operator+=(const Errors& o) {
        errors += o.errors;
        chars += o.chars;
        return *this;
    }
};

inline Errors character_errors(std::string_view truth, std::string_view got) {
    const std::u32string a = collapse_space(truth);
    return {edit_distance(a, collapse_space(got)), a.size()};
}

// The lines of the layout's Markdown that are headings (their text) and list items ("•" or "n."
// and the text).
struct Structure {
    std::vector<std::string> headings;
    std::vector<std::string> items;
};

inline std::string unescape_markdown(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

inline Structure markdown_structure(std::string_view markdown) {
    Structure out;
    std::size_t start = 0;
    while (start < markdown.size()) {
        std::size_t end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        std::string_view line = markdown.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.starts_with("#")) {
            line.remove_prefix(std::min(line.find(' '), line.size()));
            if (!line.empty()) line.remove_prefix(1);
            out.headings.push_back(unescape_markdown(line));
        } else if (line.starts_with("- ")) {
            out.items.push_back("\u2022 " + unescape_markdown(line.substr(2)));
        } else {
            std::size_t d = 0;
            while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
            if (d > 0 && line.substr(d).starts_with(". "))
                out.items.push_back(std::string(line.substr(0, d + 1)) + " " +
                                    unescape_markdown(line.substr(d + 2)));
        }
    }
    return out;
}

// How many of `want` are in `got` (each found one used once).
inline std::size_t found_count(const std::vector<std::string>& want, std::vector<std::string> got) {
    std::size_t n = 0;
    for (const std::string& w : want) {
        auto at = std::find(got.begin(), got.end(), w);
        if (at == got.end()) continue;
        ++n;
        got.erase(at);
    }
    return n;
}

// Whether the layout holds exactly one table with a header, of this grid's rows and columns (its
// cells' texts aside).
inline bool grid_shape(const layout::LayoutResult& r,
                       const std::vector<std::vector<std::string>>& grid) {
    if (r.tables.size() != 1 || !r.tables[0].header) return false;
    const auto& cells = r.tables[0].cells;
    if (cells.size() != grid.size()) return false;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (cells[i].size() != grid[i].size()) return false;
    return true;
}

// Whether the layout holds exactly one table, with exactly this grid and a header.
inline bool exact_grid(const layout::LayoutResult& r,
                       const std::vector<std::vector<std::string>>& grid) {
    if (r.tables.size() != 1 || !r.tables[0].header) return false;
    const auto& cells = r.tables[0].cells;
    if (cells.size() != grid.size()) return false;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (cells[i].size() != grid[i].size()) return false;
        for (std::size_t k = 0; k < grid[i].size(); ++k)
            if (cells[i][k].text != grid[i][k]) return false;
    }
    return true;
}

}  // namespace zv::ocr::pages
