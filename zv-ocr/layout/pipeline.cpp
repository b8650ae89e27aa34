/*
 * Carries recognised lines through to the finished texts of a layout result. Words become rows,
 * the rows are split into regions in reading order, and each region gets its own tables and then
 * its blocks, while the page measures and the body text size are taken once from the whole page
 * and shared by the regions. The table texts are joined from the tables of all regions, the
 * paragraph and Markdown texts are rendered from the blocks, and the column layout is drawn from
 * the undivided page rows. A second path stops after the regions and joins their rows into plain
 * text, and a last function writes a finished result as JSON. No state outlives a call.
 */
#include "zv-ocr/layout/pipeline.h"

#include <cmath>
#include <cstdio>

#include "zv-core/quoted.h"
#include "zv-core/unicode.h"
#include "zv-ocr/layout/blocks.h"
#include "zv-ocr/layout/format.h"
#include "zv-ocr/layout/geom.h"
#include "zv-ocr/layout/regions.h"

namespace zv::ocr::layout {
namespace {

// Nearest integer, halves away from zero, clamped to 0..max.
std::size_t nearest_clamped(float v, std::size_t max) {
    // Written as a negation so that NaN gives 0 too, along with zero and negative values.
    if (!(v > 0)) return 0;
    const float r = std::round(v);
    // The bound is tested before the cast, because casting an infinite or too large float to an
    // integer is undefined.
    return r >= float(max) ? max : static_cast<std::size_t>(r);
}

// Starts a run at a row flagged in `cols`, which needs one entry per row, and extends it downward
// from flagged row to flagged row; `detect_tables` then decides whether the run holds a table.
// Tables come back from top to bottom, with row indices relative to `rows`.
std::vector<OcrTable> find_tables(const std::vector<LayoutRow>& rows, const std::vector<bool>& cols,
                                  const LayoutStats& stats) {
    const float h = stats.median_height;
    std::vector<OcrTable> tables;
    std::size_t i = 0;
    while (i < rows.size()) {
        if (!cols[i]) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        std::size_t last = i;
        bool extended = true;
        while (extended) {
            extended = false;
            // The mean centre distance within the run so far, or one and a half row pitches while
            // the run is a single row. With a pitch of 20 the first step is 30, so a next row may
            // lie up to 40.5 lower; if it lies 40 lower, the step becomes 40 and the limit 54.
            const float step = last > first ? (rows[last].centre() - rows[first].centre()) /
                                                  static_cast<float>(last - first)
                                            : 1.5f * stats.row_pitch;
            // Looks up to three rows ahead, so at most two rows without columns, such as wrapped
            // cell text, can lie between two flagged rows of a run. Distances are checked between
            // neighbouring rows, so one wide gap ends the search even if a flagged row follows.
            for (std::size_t j = last + 1; j <= last + 3 && j < rows.size(); ++j) {
                if (rows[j].top - rows[j - 1].bottom > 3 * h ||
                    rows[j].centre() - rows[j - 1].centre() > 1.35f * step)
                    break;
                if (cols[j]) {
                    last = j;
                    extended = true;
                    break;
                }
            }
        }
        std::size_t with_columns = 0;
        for (std::size_t r = first; r <= last; ++r) with_columns += cols[r];
        // `last` only ever moves to a flagged row, so fewer than two means the run never grew
        // beyond its first row.
        if (with_columns < 2) {
            i = last + 1;
            continue;
        }
        // The row after the previous table, given as a lower limit so that two tables do not claim
        // the same row.
        const std::size_t min_first = tables.empty() ? 0 : tables.back().last_row + 1;
        if (auto table = detect_tables(rows, first, last, min_first, stats)) {
            // Resumes below both the table and the run, whichever ends lower, so the scan moves
            // forward every time.
            i = std::max(table->last_row + 1, last + 1);
            tables.push_back(std::move(*table));
        } else {
            i = last + 1;
        }
    }
    return tables;
}

// Removes blanks at the end only. `trim_unicode` trims both ends, so the leading part is put back
// from the offset of its view within `s`: for "  ab  " the offset is 2 and the length 2, and the
// first four bytes are kept. Leading spaces must survive because they hold a line's column
// position.
std::string trim_end(std::string_view s) {
    const std::string_view t = core::trim_unicode(s);
    if (t.empty()) return {};
    return std::string(s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size()));
}

// Lines of the rows with each segment at the column its x gives.
std::string column_layout(const std::vector<LayoutRow>& rows, const LayoutStats& stats) {
    // Needs at least one row; `layout_text` returns early when there is none.
    float min_left = rows[0].left;
    std::vector<float> widths;
    for (const LayoutRow& r : rows) {
        min_left = std::min(min_left, r.left);
        for (const LayoutWord& w : r.words) {
            // A word without display width has no width per character, and dividing by 0 would
            // spoil the median.
            const std::size_t dw = display_width(w.text);
            if (dw == 0) continue;
            const float cw = (w.right - w.left) / static_cast<float>(dw);
            if (std::isfinite(cw)) widths.push_back(cw);
        }
    }
    // Pixels per text column: the median character width, but at least 1. The floor also covers a
    // page where no word gave a width, since the median is then 0 and would be divided by below.
    const float unit = std::max(median(std::move(widths)), 1.0f);
    std::string out;
    // The size is tested before each row, so the text can pass the limit by the row that reaches
    // it.
    for (std::size_t r = 0; r < rows.size() && out.size() < kMaxLayoutTextBytes; ++r) {
        const LayoutRow& row = rows[r];
        if (r) {
            const float pitches = (row.centre() - rows[r - 1].centre()) / stats.row_pitch;
            // Turns the distance to the previous row into blank lines, two at most: 1 pitch gives
            // none, 2.6 pitches round to 3 and give two, and so do 10 pitches.
            const std::size_t blank = nearest_clamped(std::round(pitches) - 1, 2);
            out.push_back('\n');
            out.append(blank, '\n');
        }
        std::string line;
        std::size_t col = 0;
        for (const RowSegment& seg : split_row_segments(row.words, stats.column_gap)) {
            // The column comes from the distance to the leftmost row: with `min_left` 10, a unit
            // of 8 and a segment starting at 130, it is 120 / 8 = 15.
            std::size_t target =
                nearest_clamped((row.words[seg.first].left - min_left) / unit, kMaxLayoutColumn);
            // When the text before is wider than its box suggested, the segment is pushed right so
            // that two spaces still mark the column break.
            if (col > 0) target = std::max(target, col + 2);
            // Padding never reaches past the column limit, yet the target is not pulled back
            // behind text already written.
            target = std::min(target, std::max(col, kMaxLayoutColumn));
            if (target > col) line.append(target - col, ' ');
            std::string text;
            for (std::size_t i = seg.first; i < seg.first + seg.count; ++i) {
                const LayoutWord& w = row.words[i];
                if (i > seg.first)
                    text += word_separator(text, w.text, w.left - row.words[i - 1].right,
                                           stats.median_height);
                text += w.text;
            }
            line += text;
            // Counted in display width rather than bytes, the same measure `unit` was derived
            // from, so later segments of the line stay aligned.
            col = std::max(target, col) + display_width(text);
        }
        out += trim_end(line);
    }
    return out;
}

std::string marker_plain(const ListMarker& m) {
    if (std::holds_alternative<BulletMarker>(m)) return "\u2022";
    if (const auto* n = std::get_if<NumberMarker>(&m)) return std::to_string(n->n) + ".";
    // Relies on the text marker being the only alternative left; `std::get` throws for any other.
    return std::get<TextMarker>(m).text;
}

std::string render_paragraphs(const std::vector<LayoutBlock>& blocks) {
    std::string out;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (b) out += "\n\n";
        std::visit(
            [&](const auto& block) {
                using T = std::decay_t<decltype(block)>;
                if constexpr (std::is_same_v<T, HeadingBlock>) {
                    out += block.text;
                } else if constexpr (std::is_same_v<T, ParagraphBlock>) {
                    for (std::size_t i = 0; i < block.lines.size(); ++i)
                        out += (i ? "\n" : "") + block.lines[i];
                } else if constexpr (std::is_same_v<T, ListBlock>) {
                    for (std::size_t i = 0; i < block.items.size(); ++i) {
                        const ListItem& item = block.items[i];
                        if (i) out += "\n";
                        out += (item.indented ? "  " : "") + marker_plain(item.marker) + " " +
                               item.text;
                    }
                } else {
                    // Tables are the remaining kind of block and appear as tab-separated text.
                    out += block.tsv;
                }
            },
            blocks[b]);
    }
    return out;
}

std::string render_markdown(const std::vector<LayoutBlock>& blocks) {
    std::string out;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (b) out += "\n\n";
        std::visit(
            [&](const auto& block) {
                using T = std::decay_t<decltype(block)>;
                if constexpr (std::is_same_v<T, HeadingBlock>) {
                    out += std::string(block.level, '#') + " " + escape_markdown(block.text);
                } else if constexpr (std::is_same_v<T, ParagraphBlock>) {
                    // Two spaces before the newline make a hard break in Markdown; without them
                    // the lines would flow together.
                    for (std::size_t i = 0; i < block.lines.size(); ++i)
                        out += (i ? "  \n" : "") + escape_markdown(block.lines[i]);
                } else if constexpr (std::is_same_v<T, ListBlock>) {
                    for (std::size_t i = 0; i < block.items.size(); ++i) {
                        const ListItem& item = block.items[i];
                        if (i) out += "\n";
                        out += item.indented ? "  " : "";
                        if (std::holds_alternative<BulletMarker>(item.marker)) {
                            out += "- ";
                        } else if (const auto* n = std::get_if<NumberMarker>(&item.marker)) {
                            out += std::to_string(n->n) + ". ";
                        } else {
                            // Markdown has no list syntax for free-form markers, so the item
                            // becomes a bullet and the marker stays as escaped text in front of
                            // it.
                            out += "- " + escape_markdown(std::get<TextMarker>(item.marker).text) +
                                   " ";
                        }
                        out += escape_markdown(item.text);
                    }
                } else {
                    // Drops the line end of the table text, so that the separator alone sets the
                    // distance to the next block.
                    out += trim_end(block.markdown);
                }
            },
            blocks[b]);
    }
    if (!out.empty()) out += "\n";
    return out;
}

}  // namespace

LayoutResult layout_text(const std::vector<OcrLine>& lines) {
    LayoutResult result;
    std::vector<LayoutRow> rows = build_rows(lines);
    measure_letters(rows);
    // Without a usable word box there is no geometry to work from, so the trimmed line texts are
    // given in their order: one line each in the layout and paragraph texts, one paragraph each in
    // Markdown. The table texts stay empty.
    if (rows.empty()) {
        std::vector<std::string> texts;
        for (const OcrLine& line : lines) {
            const std::string_view t = core::trim_unicode(line.text);
            if (!t.empty()) texts.emplace_back(t);
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) {
                result.layout += "\n";
                result.markdown += "\n\n";
            }
            result.layout += texts[i];
            result.markdown += escape_markdown(texts[i]);
        }
        result.paragraphs = result.layout;
        if (!texts.empty()) result.markdown += "\n";
        return result;
    }
    const LayoutStats stats = page_stats(rows);
    // Each region has its own tables and blocks, in reading order; the column layout shows the
    // page's rows as they stand.
    std::vector<std::vector<LayoutRow>> regions = reading_regions(rows, stats);
    // Cutting a page rebuilds rows that are split between two sides, and these no longer carry the
    // measured letter size. All regions are measured together, so that the evidence of the whole
    // page decides how boxes relate to letters. A single region holds the rows as already
    // measured.
    if (regions.size() > 1) {
        std::vector<LayoutRow> all;
        for (const auto& region : regions) all.insert(all.end(), region.begin(), region.end());
        const std::vector<float> sizes = row_letter_sizes(all);
        std::size_t at = 0;
        // Walks the regions in the order they were gathered into `all`, which is what makes `at`
        // match each row with its size.
        for (auto& region : regions)
            for (LayoutRow& row : region) row.letters = sizes[at++];
    }
    // Taken from the page rather than a region, so a region made up of large type is still
    // compared with the page's body text.
    const TextSize body = body_size(rows);
    std::vector<LayoutBlock> blocks;
    for (const std::vector<LayoutRow>& region : regions) {
        std::vector<OcrTable> tables = find_tables(region, column_flags(region, stats), stats);
        std::vector<LayoutItem> items;
        // Merges tables and loose rows into one sequence with a single table cursor, which works
        // because the tables are in row order. With six rows and a table over rows 2 to 4 the
        // items are row 0, row 1, table 0, row 5. An item's index points into `tables` or `region`
        // depending on its kind.
        for (std::size_t i = 0, t = 0; i < region.size();) {
            if (t < tables.size() && tables[t].first_row == i) {
                items.push_back({LayoutItem::Kind::Table, t});
                i = tables[t].last_row + 1;
                ++t;
            } else {
                items.push_back({LayoutItem::Kind::Row, i});
                ++i;
            }
        }
        for (LayoutBlock& b : build_blocks(items, region, tables, stats, body))
            blocks.push_back(std::move(b));
        // The tables are moved out only after `build_blocks` has read them; the item indices refer
        // to this region's list, not to the result's.
        for (OcrTable& t : tables) result.tables.push_back(std::move(t));
    }
    result.tsv = join_table_renditions(result.tables, render_table_tsv, "\n\n");
    result.csv = join_table_renditions(result.tables, render_table_csv, "\r\n");
    result.table_markdown = join_table_renditions(result.tables, render_table_markdown, "\n");
    result.html = join_table_renditions(result.tables, render_table_html, "\n<p></p>\n");
    result.layout = column_layout(rows, stats);
    result.paragraphs = render_paragraphs(blocks);
    result.markdown = render_markdown(blocks);
    return result;
}

std::string reading_order_text(const std::vector<OcrLine>& lines, std::string_view separator) {
    // Letter sizes are not measured here, since no headings are told apart.
    const std::vector<LayoutRow> rows = build_rows(lines);
    std::string out;
    if (rows.empty()) {
        for (const OcrLine& line : lines) {
            const std::string_view t = core::trim_unicode(line.text);
            if (t.empty()) continue;
            if (!out.empty()) out += separator;
            out += t;
        }
        return out;
    }
    const LayoutStats stats = page_stats(rows);
    for (const std::vector<LayoutRow>& region : reading_regions(rows, stats)) {
        for (const LayoutRow& row : region) {
            if (!out.empty()) out += separator;
            // Starts afresh for each row, so `word_separator` judges by this row's words only and
            // not by the row before.
            std::string text;
            for (std::size_t i = 0; i < row.words.size(); ++i) {
                const LayoutWord& w = row.words[i];
                if (i) {
                    // Columns stand apart by one space, like words.
                    const float gap = w.left - row.words[i - 1].right;
                    // A column gap always gives a space, even between characters that
                    // `word_separator` would join without one.
                    text += gap >= stats.column_gap
                                ? std::string_view(" ")
                                : word_separator(text, w.text, gap, stats.median_height);
                }
                text += w.text;
            }
            out += text;
        }
    }
    return out;
}

std::string layout_result_json(const LayoutResult& r) {
    std::string out = "{\"tables\":[";
    for (std::size_t t = 0; t < r.tables.size(); ++t) {
        if (t) out.push_back(',');
        out += "{\"cells\":[";
        const OcrTable& table = r.tables[t];
        for (std::size_t i = 0; i < table.cells.size(); ++i) {
            if (i) out.push_back(',');
            out.push_back('[');
            for (std::size_t k = 0; k < table.cells[i].size(); ++k) {
                const OcrCell& c = table.cells[i][k];
                if (k) out.push_back(',');
                out += "{\"text\":";
                // Cell texts can hold quotes or control characters, so they go through the JSON
                // writer, while numbers and booleans are written directly.
                core::append_json_string(out, c.text);
                out += ",\"colspan\":" + std::to_string(c.colspan);
                out += c.covered ? ",\"covered\":true}" : ",\"covered\":false}";
            }
            out.push_back(']');
        }
        out +=
            table.header ? "],\"header\":true,\"numeric\":[" : "],\"header\":false,\"numeric\":[";
        for (std::size_t k = 0; k < table.numeric.size(); ++k)
            out += std::string(k ? "," : "") + (table.numeric[k] ? "true" : "false");
        out += "]}";
    }
    out += "]";
    // Fixes the keys and their order in the output. Pointers avoid copying the texts, which can be
    // megabytes long, and the keys are plain literals that need no escaping.
    const std::pair<const char*, const std::string*> texts[] = {
        {"tsv", &r.tsv},          {"csv", &r.csv},       {"tableMarkdown", &r.table_markdown},
        {"html", &r.html},        {"layout", &r.layout}, {"paragraphs", &r.paragraphs},
        {"markdown", &r.markdown}};
    for (const auto& [key, value] : texts) {
        out += ",\"";
        out += key;
        out += "\":";
        core::append_json_string(out, *value);
    }
    out.push_back('}');
    return out;
}

}  // namespace zv::ocr::layout
