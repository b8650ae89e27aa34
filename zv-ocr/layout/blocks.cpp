#include "zv-ocr/layout/blocks.h"

#include <cmath>
#include <optional>

#include "zv-core/unicode.h"
#include "zv-ocr/layout/format.h"

namespace zv::ocr::layout {
namespace {

struct BlockLine {
    std::string text;
    std::optional<std::pair<ListMarker, std::string>> list;
    float left = 0, right = 0, top = 0, bottom = 0;
    TextSize size;  // the row's height and letters
};

float nan_min(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
float nan_max(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

void build_run_blocks(std::vector<BlockLine>& run, const TextSize& reference, float margin, float h,
                      float g, std::vector<LayoutBlock>& out) {
    std::size_t chars = 0;
    for (const BlockLine& l : run) chars += core::scalar_count(l.text);
    if (larger_type(run.front().size, reference) && chars <= 100) {
        const float ratio = run.front().size.letters / reference.letters;
        HeadingBlock heading{{}, static_cast<std::uint8_t>(ratio >= 1.6f ? 1 : 2)};
        for (std::size_t i = 0; i < run.size(); ++i) heading.text += (i ? " " : "") + run[i].text;
        out.push_back(std::move(heading));
        run.clear();
        return;
    }
    float lmin = NAN;
    for (const BlockLine& l : run) lmin = nan_min(lmin, l.left);
    const float short_limit = margin - std::max(0.2f * (margin - lmin), 3 * h);
    ParagraphBlock paragraph;
    ListBlock list;
    float anchor = 0;
    const BlockLine* prev = nullptr;
    for (const BlockLine& x : run) {
        if (x.list) {
            if (!paragraph.lines.empty()) out.push_back(std::exchange(paragraph, {}));
            list.items.push_back({x.list->second, x.list->first, x.left - lmin > 1.5f * h});
            const float r = float(core::scalar_count(x.list->second));
            const float t = float(core::scalar_count(x.text));
            anchor = x.left + (x.right - x.left) * (1 - r / std::max(t, 1.0f));
            prev = &x;
            continue;
        }
        if (!list.items.empty()) {
            if (x.left >= anchor - 0.8f * h && x.top - prev->bottom < g + 0.5f * h) {
                join_line(list.items.back().text, x.text);
                prev = &x;
                continue;
            }
            out.push_back(std::exchange(list, {}));
        }
        if (!paragraph.lines.empty() && prev && !prev->list) {
            const bool indented = x.left - lmin > 1.2f * h;
            const float shift = std::fabs(x.left - prev->left);
            if (indented && prev->left - lmin < 0.5f * h) {
                out.push_back(std::exchange(paragraph, {}));
                paragraph.lines.push_back(x.text);
            } else if (shift > 1.2f * h || prev->right < short_limit ||
                       x.top - prev->bottom >= prev->bottom - prev->top) {
                // A line a whole line's height or more below the one before (links in a side
                // bar, one under another) is a line of its own, not the one before flowing on.
                paragraph.lines.push_back(x.text);
            } else {
                join_line(paragraph.lines.back(), x.text);
            }
        } else {
            paragraph.lines.push_back(x.text);
        }
        prev = &x;
    }
    if (!list.items.empty()) out.push_back(std::move(list));
    if (!paragraph.lines.empty()) out.push_back(std::move(paragraph));
    run.clear();
}

}  // namespace

std::string row_text(const LayoutRow& row, const LayoutStats& stats) {
    std::string out;
    for (const RowSegment& seg : split_row_segments(row.words, stats.column_gap)) {
        std::string text;
        for (std::size_t i = seg.first; i < seg.first + seg.count; ++i) {
            const LayoutWord& w = row.words[i];
            if (i > seg.first)
                text += word_separator(text, w.text, w.left - row.words[i - 1].right,
                                       stats.median_height);
            text += w.text;
        }
        if (!out.empty()) out.push_back(' ');
        out += text;
    }
    return out;
}

TextSize body_size(const std::vector<LayoutRow>& rows) {
    std::vector<float> heights, letters;
    for (const LayoutRow& row : rows) {
        if (std::isfinite(row.height)) heights.push_back(row.height);
        if (std::isfinite(row.letters)) letters.push_back(row.letters);
    }
    return {std::max(median(std::move(heights)), 1.0f), std::max(median(std::move(letters)), 1.0f)};
}

std::vector<LayoutBlock> build_blocks(const std::vector<LayoutItem>& items,
                                      const std::vector<LayoutRow>& rows,
                                      const std::vector<OcrTable>& tables,
                                      const LayoutStats& stats) {
    // The body text's size is measured over every row, the tables' included: on a page that is
    // mostly a table, the rows outside it are its title and caption, and a reference from those
    // two alone would make no title taller than it.
    return build_blocks(items, rows, tables, stats, body_size(rows));
}

std::vector<LayoutBlock> build_blocks(const std::vector<LayoutItem>& items,
                                      const std::vector<LayoutRow>& rows,
                                      const std::vector<OcrTable>& tables, const LayoutStats& stats,
                                      const TextSize& reference) {
    const float h = stats.median_height;
    const float g = stats.row_gap;
    // Headings and changes of text size are told by the size of the letters (`letters`), with the
    // heights of the word boxes only where the letters agree (`larger_type`): ascenders and
    // descenders move the boxes, and a title of x-height letters ("summer courses") over rows of
    // capitals and digits has boxes no taller than theirs.
    float margin = NAN;
    for (const LayoutItem& item : items) {
        if (item.kind != LayoutItem::Kind::Row) continue;
        margin = nan_max(margin, rows[item.index].right);
    }
    const float run_gap = std::max(1.8f * g, g + 0.5f * h);

    // Markers run together with their item's first word count where a row beside them (no
    // table between) opens an item too, either way.
    std::vector<std::optional<std::pair<ListMarker, std::string>>> markers(items.size());
    std::vector<std::string> texts(items.size());
    std::vector<bool> joined(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind != LayoutItem::Kind::Row) continue;
        texts[i] = row_text(rows[items[i].index], stats);
        if (auto m = detect_list_marker(texts[i])) {
            markers[i].emplace(std::move(m->first), std::string(m->second));
        } else if (auto j = detect_joined_marker(texts[i])) {
            markers[i].emplace(std::move(j->first), std::string(j->second));
            joined[i] = true;
        }
    }
    auto opens_item = [&](std::size_t i) { return i < items.size() && markers[i].has_value(); };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool beside = (i > 0 && opens_item(i - 1)) || opens_item(i + 1);
        if (joined[i] && !beside) markers[i].reset();
    }

    std::vector<LayoutBlock> out;
    std::vector<BlockLine> run;
    for (std::size_t at = 0; at < items.size(); ++at) {
        const LayoutItem& item = items[at];
        if (item.kind == LayoutItem::Kind::Table) {
            if (!run.empty()) build_run_blocks(run, reference, margin, h, g, out);
            const OcrTable& table = tables[item.index];
            out.push_back(TableBlock{render_table_tsv(table), render_table_markdown(table)});
            continue;
        }
        const LayoutRow& row = rows[item.index];
        BlockLine line;
        line.text = std::move(texts[at]);
        line.list = std::move(markers[at]);
        line.left = row.left;
        line.right = row.right;
        line.top = row.top;
        line.bottom = row.bottom;
        line.size = {row.height, row.letters};
        if (!run.empty()) {
            const BlockLine& last = run.back();
            if (line.top - last.bottom > run_gap || larger_type(line.size, last.size) ||
                larger_type(last.size, line.size))
                build_run_blocks(run, reference, margin, h, g, out);
        }
        run.push_back(std::move(line));
    }
    if (!run.empty()) build_run_blocks(run, reference, margin, h, g, out);
    return out;
}

}  // namespace zv::ocr::layout
