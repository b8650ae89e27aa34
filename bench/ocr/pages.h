#pragma once
// Screenshot-like pages whose exact text and structure are known: prose, a settings dialog, a
// menu, tables with a title, left-aligned headers over right-aligned numbers and a caption,
// lists with headings, line-numbered code, Korean and Japanese prose, a side bar beside a page's
// content (its own text, a table in the content, a bar on the right), dark on light and light on
// dark, drawn with the fonts the program installs (DejaVu, Noto CJK) at 11 to 32 px on pages 600
// to 1920 px wide. The text recognition benchmark reads them; the tests keep a few as golden
// pairs.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zv-core/gfx.h"
#include "zv-core/text.h"

namespace zv::ocr::pages {

enum class Kind { Prose, Dialog, Menu, Table, Grid, List, Code, Korean, Japanese, Sidebar };

inline const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Prose:
            return "prose";
        case Kind::Dialog:
            return "dialog";
        case Kind::Menu:
            return "menu";
        case Kind::Table:
            return "table";
        case Kind::Grid:
            return "grid";
        case Kind::List:
            return "list";
        case Kind::Code:
            return "code";
        case Kind::Korean:
            return "korean";
        case Kind::Japanese:
            return "japanese";
        case Kind::Sidebar:
            return "sidebar";
    }
    return "?";
}

// One page and what a reader should get from it.
struct Page {
    std::string name;
    Kind kind = Kind::Prose;
    std::string language = "en-US";  // the tag the program is asked for
    std::string tess_language = "eng";
    core::Image image;
    // The rows in reading order, one line each; the words of a row (its cells included) joined by
    // single spaces, none between CJK characters of Japanese.
    std::string text;
    // Table pages: the grid, its first row the header.
    std::vector<std::vector<std::string>> grid;
    // The headings' texts, and list items as "marker text" ("•" for bullets, "3." for numbers).
    std::vector<std::string> headings;
    std::vector<std::string> items;
};

struct Look {
    std::uint32_t width = 900;
    float px = 16;
    bool dark = false;  // light text on a dark page
};

namespace detail {

inline constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";
inline constexpr const char* kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Draws rows of text onto a page that grows as rows are added.
class Painter {
public:
    Painter(Look look) : m_look(look) {}

    std::unique_ptr<core::Font> font(const char* file, float px) {
        auto f = core::open_font_file(file, px);
        return f ? std::move(*f) : nullptr;
    }
    std::unique_ptr<core::Font> sans(float scale = 1, bool bold = false) {
        return font(bold ? "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
                         : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                    m_look.px * scale);
    }
    std::unique_ptr<core::Font> mono() {
        return font("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", m_look.px);
    }
    std::unique_ptr<core::Font> cjk() { return font(kNotoCjk, m_look.px); }

    struct Item {
        core::Font* font;
        std::int32_t x;
        std::string text;
        bool right = false;  // x is the right edge
    };
    // One row of items; its line height is the tallest font's, followed by `gap` × that height.
    void row(const std::vector<Item>& items, float gap = 0.5f) {
        std::int32_t line = 0;
        for (const Item& i : items) line = std::max(line, i.font->metrics().line_height);
        m_rows.push_back({items, m_y});
        m_y += line + static_cast<std::int32_t>(gap * static_cast<float>(line));
    }
    void space(float lines) { m_y += static_cast<std::int32_t>(lines * m_look.px); }
    // Where the next row's top goes, and moving it (to draw a second column beside a first).
    std::int32_t y() const { return m_y; }
    void move_to(std::int32_t y) { m_y = y; }
    // A rectangle of `colour` under the text (a rule, a row's shade), drawn in the order given.
    void fill(core::Rect rect, core::Color colour) { m_fills.push_back({rect, colour}); }
    std::int32_t margin() const { return static_cast<std::int32_t>(m_look.px * 1.5f) + 8; }
    std::int32_t width() const { return static_cast<std::int32_t>(m_look.width); }

    core::Image finish() {
        const std::uint32_t height = static_cast<std::uint32_t>(m_y + margin());
        const core::Color bg =
            m_look.dark ? core::Color::rgb(0x1e1f22) : core::Color::rgb(0xffffff);
        const core::Color fg =
            m_look.dark ? core::Color::rgb(0xe8e8e8) : core::Color::rgb(0x202124);
        core::Image image = core::make_image(m_look.width, height, bg);
        core::Canvas canvas(image);
        for (const auto& [rect, colour] : m_fills) canvas.fill_rect(rect, colour);
        for (const auto& r : m_rows)
            for (const Item& i : r.items) {
                std::int32_t x = i.x;
                if (i.right) x -= core::measure_text(*i.font, i.text).width;
                core::draw_text(canvas, *i.font, {x, r.y}, i.text, fg);
            }
        return image;
    }

private:
    struct Row {
        std::vector<Item> items;
        std::int32_t y;
    };
    Look m_look;
    std::vector<Row> m_rows;
    std::vector<std::pair<core::Rect, core::Color>> m_fills;
    std::int32_t m_y = 24;
};

// The width of each column of a grid: its widest cell's.
inline std::vector<std::int32_t> column_widths(core::Font& font,
                                               const std::vector<std::vector<std::string>>& grid) {
    std::vector<std::int32_t> widths(grid[0].size(), 0);
    for (const auto& row : grid)
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], core::measure_text(font, row[c]).width);
    return widths;
}

inline void add_line(std::string& text, const std::string& line) {
    if (!text.empty()) text += "\n";
    text += line;
}

// Words wrapped into lines no wider than `width` (spaces between words).
inline std::vector<std::string> wrap(core::Font& font, const std::string& words,
                                     std::int32_t width) {
    std::vector<std::string> out;
    std::string line;
    std::size_t start = 0;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(start, end - start);
        start = end + 1;
        const std::string wider = line.empty() ? word : line + " " + word;
        if (!line.empty() && core::measure_text(font, wider).width > width) {
            out.push_back(line);
            line = word;
        } else {
            line = wider;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// Text cut into lines of at most `width` pixels at any character (CJK prose has no spaces).
inline std::vector<std::string> wrap_chars(core::Font& font, const std::string& text,
                                           std::int32_t width) {
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xF0)
            n = 4;
        else if (b >= 0xE0)
            n = 3;
        else if (b >= 0xC0)
            n = 2;
        const std::string ch = text.substr(i, n);
        i += n;
        if (!line.empty() && core::measure_text(font, line + ch).width > width) {
            out.push_back(line);
            line.clear();
            if (ch == " ") continue;
        }
        line += ch;
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

inline const char* kProse =
    "Screenshots are saved to the folder you choose in the settings. Each capture gets a name "
    "from the template, and the history keeps a copy with its text so that you can search for "
    "it later. When the disk is full, the program tells you before it drops anything, and the "
    "capture stays on the clipboard until you paste it somewhere else.";
inline const char* kKorean =
    "스크린샷은 설정에서 고른 폴더에 저장됩니다. 캡처마다 템플릿에서 이름을 받고, 기록에는 "
    "나중에 검색할 수 있도록 텍스트와 함께 사본이 남습니다. 디스크가 가득 차면 프로그램이 먼저 "
    "알려 줍니다.";
inline const char* kJapanese =
    "スクリーンショットは設定で選んだフォルダーに保存されます。キャプチャごとにテンプレートから名前"
    "が"
    "付き、履歴には後で検索できるように文字と一緒に写しが残ります。";

}  // namespace detail

inline Page prose_page(Look look) {
    using namespace detail;
    Painter p(look);
    auto body = p.sans();
    Page page{.name = "prose", .kind = Kind::Prose};
    for (const std::string& line : wrap(*body, kProse, p.width() - 2 * p.margin())) {
        p.row({{body.get(), p.margin(), line}}, 0.35f);
        add_line(page.text, line);
    }
    page.image = p.finish();
    return page;
}

inline Page cjk_page(Look look, bool korean) {
    using namespace detail;
    Painter p(look);
    auto body = p.cjk();
    Page page{.name = korean ? "korean" : "japanese",
              .kind = korean ? Kind::Korean : Kind::Japanese,
              .language = korean ? "ko" : "ja",
              .tess_language = korean ? "kor" : "jpn"};
    const std::int32_t width = p.width() - 2 * p.margin();
    const auto lines = korean ? wrap(*body, kKorean, width) : wrap_chars(*body, kJapanese, width);
    for (const std::string& line : lines) {
        p.row({{body.get(), p.margin(), line}}, 0.4f);
        add_line(page.text, line);
    }
    page.image = p.finish();
    return page;
}

// A settings dialog: labels on the left, their values in a column further right.
inline Page dialog_page(Look look) {
    using namespace detail;
    Painter p(look);
    auto title = p.sans(1.3f, true);
    auto body = p.sans();
    Page page{.name = "dialog", .kind = Kind::Dialog};
    p.row({{title.get(), p.margin(), "Capture settings"}}, 0.8f);
    add_line(page.text, "Capture settings");
    const char* rows[][2] = {{"Image format", "PNG"},
                             {"JPEG quality", "90 percent"},
                             {"Save folder", "Pictures/Screenshots"},
                             {"File name", "Capture {date} {time}"},
                             {"Delay before capture", "3 seconds"},
                             {"Show the preview card", "Yes"}};
    const std::int32_t value_x = p.margin() + static_cast<std::int32_t>(look.px * 16);
    for (const auto& r : rows) {
        p.row({{body.get(), p.margin(), r[0]}, {body.get(), value_x, r[1]}}, 0.8f);
        add_line(page.text, std::string(r[0]) + " " + r[1]);
    }
    page.image = p.finish();
    return page;
}

// A menu: commands on the left, their shortcuts right-aligned at the menu's right edge.
inline Page menu_page(Look look) {
    using namespace detail;
    Painter p(look);
    auto body = p.sans();
    Page page{.name = "menu", .kind = Kind::Menu};
    const char* rows[][2] = {{"New capture", "Ctrl+N"},     {"Open image", "Ctrl+O"},
                             {"Copy text", "Ctrl+Shift+C"}, {"Save as", "Ctrl+S"},
                             {"Pin to screen", "F3"},       {"Quit", "Ctrl+Q"}};
    const std::int32_t right = std::min<std::int32_t>(
        p.width() - p.margin(), p.margin() + static_cast<std::int32_t>(look.px * 24));
    for (const auto& r : rows) {
        p.row({{body.get(), p.margin(), r[0]}, {body.get(), right, r[1], true}}, 0.7f);
        add_line(page.text, std::string(r[0]) + " " + r[1]);
    }
    page.image = p.finish();
    return page;
}

// A table: a title, a header row left-aligned over right-aligned numbers, and a caption; in
// three variants (sales figures, files, courses).
inline Page table_page(Look look, int variant) {
    using namespace detail;
    Painter p(look);
    auto title = p.sans(1.35f, true);
    auto body = p.sans();
    auto small = p.sans(0.85f);
    Page page{.name = "table", .kind = Kind::Table};
    const std::vector<std::vector<std::string>> grids[] = {
        {{"Region", "Orders", "Revenue", "Returns"},
         {"North", "1,204", "38,450.00", "12"},
         {"South", "987", "29,310.50", "7"},
         {"East", "2,311", "71,002.25", "31"},
         {"West", "640", "18,990.00", "4"},
         {"Central", "1,585", "44,120.75", "19"},
         {"Online", "5,920", "162,400.00", "88"},
         {"Total", "12,647", "364,273.50", "161"}},
        {{"Name", "Size", "Modified"},
         {"report.pdf", "2.4 MB", "2024-03-02"},
         {"notes.txt", "14 KB", "2024-03-05"},
         {"photo.png", "3.1 MB", "2024-02-28"},
         {"budget.xlsx", "88 KB", "2024-03-01"}},
        {{"Course", "Weeks", "Fee"},
         {"Drawing", "6", "120.00"},
         {"Pottery", "8", "240.00"},
         {"Typing", "4", "60.00"},
         {"Spanish", "10", "180.00"}},
    };
    const auto& grid = grids[variant % 3];
    // The third title has neither ascenders nor descenders: its boxes are no taller than those
    // of the rows under it, though its letters are larger.
    const char* const headings[] = {"Sales by region", "Recent files", "summer courses"};
    const std::string heading = headings[variant % 3];
    p.row({{title.get(), p.margin(), heading}}, 0.6f);
    add_line(page.text, heading);
    page.headings.push_back(heading);
    // Column widths from the widest cell; numbers right-aligned in their column.
    const std::vector<std::int32_t> widths = column_widths(*body, grid);
    auto numeric = [&](std::size_t c) { return c > 0 && (variant % 3 != 1 || c == 1); };
    for (std::size_t r = 0; r < grid.size(); ++r) {
        std::vector<Painter::Item> items;
        std::int32_t x = p.margin();
        std::string line;
        for (std::size_t c = 0; c < grid[r].size(); ++c) {
            const bool right = r > 0 && numeric(c);
            items.push_back({body.get(), right ? x + widths[c] : x, grid[r][c], right});
            x += widths[c] + static_cast<std::int32_t>(look.px * 2.5f);
            line += (c ? " " : "") + grid[r][c];
        }
        p.row(items, 0.6f);
        add_line(page.text, line);
    }
    const std::string caption = "Figures for the first quarter";
    p.space(0.5f);
    p.row({{small.get(), p.margin(), caption}});
    add_line(page.text, caption);
    page.grid = grid;
    page.image = p.finish();
    return page;
}

// How a ruled table is drawn: its rules' grey and thickness, and whether its rows are shaded in
// turn (the header row a shade lighter still).
struct GridStyle {
    std::uint32_t rule = 0x5a5c63;
    std::int32_t thickness = 1;
    bool shaded = false;
};

// A table in a ruled grid, as dark dashboards and spreadsheets draw it: 8 rows (a header and 7
// hosts) of 4 columns, a rule around every cell, each cell's text 0.8 em inside its rules.
inline Page grid_page(Look look, GridStyle style = {}) {
    using namespace detail;
    Painter p(look);
    auto body = p.sans();
    Page page{.name = "grid", .kind = Kind::Grid};
    std::vector<std::vector<std::string>> grid = {{"Host", "Status", "Latency", "Region"}};
    const char* hosts[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
    const char* states[] = {"online", "offline", "degraded", "online"};
    const char* regions[] = {"eu-west", "us-east", "ap-south", "eu-north"};
    for (int r = 0; r < 7; ++r)
        grid.push_back(
            {hosts[r], states[r % 4], std::to_string(17 + 7 * r) + " ms", regions[r % 4]});
    const std::size_t columns = grid[0].size();
    const std::vector<std::int32_t> widths = column_widths(*body, grid);
    const std::int32_t pad = static_cast<std::int32_t>(look.px * 0.8f);
    std::vector<std::int32_t> xs = {p.margin()};
    for (std::size_t c = 0; c < columns; ++c) xs.push_back(xs.back() + widths[c] + 2 * pad);
    const std::int32_t line = body->metrics().line_height;
    const std::int32_t gap = static_cast<std::int32_t>(0.8f * static_cast<float>(line));
    // Each rule lies halfway between two rows.
    std::vector<std::int32_t> ys;
    for (std::size_t r = 0; r < grid.size(); ++r) {
        ys.push_back(p.y() - gap / 2);
        std::vector<Painter::Item> items;
        for (std::size_t c = 0; c < columns; ++c)
            items.push_back({body.get(), xs[c] + pad, grid[r][c]});
        p.row(items, 0.8f);
        std::string text;
        for (std::size_t c = 0; c < columns; ++c) text += (c ? " " : "") + grid[r][c];
        add_line(page.text, text);
    }
    ys.push_back(p.y() - gap / 2);
    const std::int32_t width = xs.back() - xs.front();
    if (style.shaded) {
        const std::uint32_t header = look.dark ? 0x3a3d44 : 0xe4e6ea;
        const std::uint32_t odd = look.dark ? 0x2a2c31 : 0xf2f3f5;
        for (std::size_t r = 0; r < grid.size(); r += r == 0 ? 1 : 2)
            p.fill({xs.front(), ys[r], width, ys[r + 1] - ys[r]},
                   core::Color::rgb(r == 0 ? header : odd));
    }
    const core::Color rule = core::Color::rgb(style.rule);
    for (const std::int32_t y : ys)
        p.fill({xs.front(), y, width + style.thickness, style.thickness}, rule);
    for (const std::int32_t x : xs)
        p.fill({x, ys.front(), style.thickness, ys.back() - ys.front()}, rule);
    page.grid = std::move(grid);
    page.image = p.finish();
    return page;
}

// Two headed lists: bullets, then numbered steps.
inline Page list_page(Look look) {
    using namespace detail;
    Painter p(look);
    auto head = p.sans(1.4f, true);
    auto body = p.sans();
    Page page{.name = "list", .kind = Kind::List};
    const std::int32_t text_x = p.margin() + static_cast<std::int32_t>(look.px * 1.5f);
    auto heading = [&](const std::string& text) {
        p.row({{head.get(), p.margin(), text}}, 0.5f);
        add_line(page.text, text);
        page.headings.push_back(text);
    };
    heading("Before you start");
    for (const char* item :
         {"Close the windows you do not need", "Check the save folder", "Turn on the history"}) {
        p.row({{body.get(), p.margin(), "\u2022"}, {body.get(), text_x, item}}, 0.5f);
        add_line(page.text, std::string("\u2022 ") + item);
        page.items.push_back(std::string("\u2022 ") + item);
    }
    p.space(0.8f);
    heading("Steps");
    int n = 1;
    for (const char* item : {"Press the capture hotkey", "Drag over the region",
                             "Release the mouse button", "Paste the picture"}) {
        const std::string marker = std::to_string(n++) + ".";
        p.row({{body.get(), p.margin(), marker}, {body.get(), text_x, item}}, 0.5f);
        add_line(page.text, marker + " " + item);
        page.items.push_back(marker + " " + item);
    }
    page.image = p.finish();
    return page;
}

// Code with line numbers right-aligned in a gutter.
inline Page code_page(Look look) {
    using namespace detail;
    Painter p(look);
    auto mono = p.mono();
    Page page{.name = "code", .kind = Kind::Code};
    const char* lines[] = {"int main(int argc, char** argv) {",
                           "    if (argc < 2) return 1;",
                           "    const auto path = argv[1];",
                           "    auto image = load(path);",
                           "    if (!image) {",
                           "        print(\"cannot read\");",
                           "        return 2;",
                           "    }",
                           "    show(*image);",
                           "    return 0;",
                           "}"};
    const std::int32_t gutter = p.margin() + core::measure_text(*mono, "99").width;
    const std::int32_t code_x = gutter + static_cast<std::int32_t>(look.px * 1.5f);
    int n = 1;
    for (const char* line : lines) {
        const std::string number = std::to_string(n++);
        p.row({{mono.get(), gutter, number, true}, {mono.get(), code_x, line}}, 0.25f);
        std::string collapsed;
        for (char c : std::string(line))
            if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += c;
        add_line(page.text, number + " " + collapsed);
    }
    page.image = p.finish();
    return page;
}

// A help page of an application: a line of where one is across the top, then a side bar of
// links beside the page's content, each with its own line spacing. In three variants: the bar on
// the left of a heading and prose, on the left of a heading, a line and a table, and on the right
// of the prose ("On this page"). A reader takes the top line, then each column as a whole, the
// bar first when it stands on the left.
inline Page sidebar_page(Look look, int variant) {
    using namespace detail;
    Painter p(look);
    auto head = p.sans(1.35f, true);
    auto body = p.sans();
    auto small = p.sans(0.9f);
    Page page{.name = "sidebar", .kind = Kind::Sidebar};
    const int v = variant % 3;
    const std::string crumb = v == 1 ? "Help Center / Library / Export formats"
                                     : "Help Center / Captures / Saving captures";
    p.row({{small.get(), p.margin(), crumb}}, 1.0f);
    add_line(page.text, crumb);
    const std::int32_t top = p.y();
    const std::int32_t bar = static_cast<std::int32_t>(look.px * 11);
    const std::int32_t gutter = static_cast<std::int32_t>(look.px * 2.5f);
    const bool right = v == 2;
    const std::int32_t bar_x = right ? p.width() - p.margin() - bar : p.margin();
    const std::int32_t content_x = right ? p.margin() : p.margin() + bar + gutter;
    const std::int32_t content_w = p.width() - 2 * p.margin() - bar - gutter;
    const std::vector<std::string> links =
        right ? std::vector<std::string>{"On this page", "File names", "Folders", "Full disks",
                                         "Clipboard"}
              : std::vector<std::string>{"Getting started", "Captures",  "Recordings",
                                         "Text and codes",  "History",   "Settings",
                                         "Shortcuts",       "Contact us"};
    std::string bar_text;
    for (const std::string& link : links) {
        p.row({{body.get(), bar_x, link}}, 1.1f);
        add_line(bar_text, link);
    }
    const std::int32_t bar_bottom = p.y();
    p.fill({bar_x - static_cast<std::int32_t>(look.px * 0.6f),
            top - static_cast<std::int32_t>(look.px * 0.5f),
            bar + static_cast<std::int32_t>(look.px * 0.6f), bar_bottom - top},
           core::Color::rgb(look.dark ? 0x2a2c31 : 0xf0f1f3));
    p.move_to(top);
    std::string content;
    const char* const headings[] = {"Saving captures", "Export formats", "Saving captures"};
    p.row({{head.get(), content_x, headings[v]}}, 0.6f);
    add_line(content, headings[v]);
    page.headings.push_back(headings[v]);
    auto paragraph = [&](const char* words) {
        for (const std::string& line : wrap(*body, words, content_w)) {
            p.row({{body.get(), content_x, line}}, 0.35f);
            add_line(content, line);
        }
        p.space(0.6f);
    };
    if (v == 1) {
        paragraph("Each format keeps what the capture holds in its own way.");
        const std::vector<std::vector<std::string>> grid = {{"Format", "Colours", "Size"},
                                                            {"PNG", "Lossless", "Large"},
                                                            {"JPEG", "Lossy", "Small"},
                                                            {"WebP", "Either", "Smaller"},
                                                            {"TIFF", "Lossless", "Largest"}};
        const std::vector<std::int32_t> widths = column_widths(*body, grid);
        for (const auto& row : grid) {
            std::vector<Painter::Item> items;
            std::int32_t x = content_x;
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                items.push_back({body.get(), x, row[c]});
                x += widths[c] + static_cast<std::int32_t>(look.px * 2.5f);
                line += (c ? " " : "") + row[c];
            }
            p.row(items, 0.6f);
            add_line(content, line);
        }
        page.grid = grid;
    } else {
        paragraph(kProse);
        paragraph(
            "A capture that cannot be saved is kept in the history, and the card says why, so "
            "that nothing you took is lost.");
    }
    p.move_to(std::max(p.y(), bar_bottom));
    if (right) {
        add_line(page.text, content);
        add_line(page.text, bar_text);
    } else {
        add_line(page.text, bar_text);
        add_line(page.text, content);
    }
    page.image = p.finish();
    return page;
}

inline Page make_page(Kind kind, Look look, int variant = 0) {
    Page page;
    switch (kind) {
        case Kind::Prose:
            page = prose_page(look);
            break;
        case Kind::Dialog:
            page = dialog_page(look);
            break;
        case Kind::Menu:
            page = menu_page(look);
            break;
        case Kind::Table:
            page = table_page(look, variant);
            break;
        case Kind::Grid:
            page = grid_page(look, {.rule = look.dark ? 0x9a9a9au : 0xa0a0a0u,
                                    .thickness = 1 + variant % 2,
                                    .shaded = variant % 3 == 1});
            break;
        case Kind::List:
            page = list_page(look);
            break;
        case Kind::Code:
            page = code_page(look);
            break;
        case Kind::Korean:
            page = cjk_page(look, true);
            break;
        case Kind::Japanese:
            page = cjk_page(look, false);
            break;
        case Kind::Sidebar:
            page = sidebar_page(look, variant);
            break;
    }
    page.name += "-" + std::to_string(look.width) + "w-" +
                 std::to_string(static_cast<int>(look.px)) + "px" + (look.dark ? "-dark" : "");
    if (variant) page.name += "-v" + std::to_string(variant);
    return page;
}

// The benchmark's set: every kind at five looks (text of 11 to 32 px on pages 600 to 1920 px
// wide, polarities alternating), tables, ruled grids and side bars in their three variants.
inline std::vector<Page> benchmark_pages() {
    const Look looks[] = {
        {600, 12, false}, {800, 11, false}, {1100, 17, true}, {1440, 32, true}, {1920, 28, false}};
    const Kind kinds[] = {Kind::Prose, Kind::Dialog, Kind::Menu,   Kind::Table,    Kind::Grid,
                          Kind::List,  Kind::Code,   Kind::Korean, Kind::Japanese, Kind::Sidebar};
    std::vector<Page> out;
    int i = 0;
    for (Kind kind : kinds) {
        int variant = 0;
        for (const Look& base : looks) {
            Look look = base;
            if (i++ % 2) look.dark = !look.dark;
            const bool variants =
                kind == Kind::Table || kind == Kind::Grid || kind == Kind::Sidebar;
            out.push_back(make_page(kind, look, variants ? variant++ % 3 : 0));
        }
    }
    return out;
}

}  // namespace zv::ocr::pages
