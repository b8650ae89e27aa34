/*
 * Builds two kinds of ZIP archive in memory: a history export, which is one HTML or Markdown index
 * with numbered images, and a bug report with a Markdown page, images, recognised text and JSON
 * metadata. Each writer settles the entry names, renders the text around them and adds the entries
 * one after another. The names are the link between text and images, so both must come from the
 * same source. A failed add returns its error at once and no archive results.
 */
#include "zv-core/export_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "zv-core/error.h"
#include "zv-core/html_escape.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

constexpr std::string_view kCaptionSeparator = " \xC2\xB7 ";  // " · "
constexpr std::string_view kEmDash = "\xE2\x80\x94";          // "—"
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";        // "…"
constexpr std::string_view kFence = "```";
// Three U+02CB in place of a fence inside fenced text, so the text cannot close the fence.
constexpr std::string_view kFenceStandIn = "\xCB\x8B\xCB\x8B\xCB\x8B";
// Counted in Unicode scalars, not bytes, and including the ellipsis.
constexpr std::size_t kSubjectChars = 80;

// Embedded in the page so that the export needs no separate style file; the page's content policy
// permits this through 'unsafe-inline'.
constexpr std::string_view kStyleSheet =
    ":root{color-scheme:light "
    "dark;--bg:#fafafa;--fg:#18181b;--mut:#71717a;--card:#fff;--bd:#e4e4e7}\n"
    "@media "
    "(prefers-color-scheme:dark){:root{--bg:#09090b;--fg:#f4f4f5;--mut:#a1a1aa;--card:#18181b;"
    "--bd:#27272a}}\n"
    "body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.6 \"Segoe UI Variable Text\","
    "\"Segoe UI\",\"Malgun Gothic\",system-ui,sans-serif}\n"
    "main{max-width:1100px;margin:0 auto;padding:40px 20px 80px}\n"
    "header p{color:var(--mut);margin:4px 0 32px}\n"
    "h1{font-size:28px;margin:0}\n"
    "figure{margin:0 0 36px;padding:16px;background:var(--card);border:1px solid var(--bd);"
    "border-radius:14px}\n"
    "h2{font-size:16px;margin:0 0 12px}\n"
    "img{max-width:100%;height:auto;display:block;border-radius:8px;border:1px solid var(--bd)}\n"
    "figcaption{color:var(--mut);font-size:13px;margin-top:8px}\n"
    "details{margin-top:10px} pre{white-space:pre-wrap;background:var(--bg);padding:10px;"
    "border-radius:8px;font-size:13px}\n";

// Replaces from left to right and goes on after the inserted text, so a replacement is not
// searched again: "aaa" with "aa" to "b" gives "ba". `from` must not be empty, because an empty
// match would never move `pos` forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string fenced_text(std::string_view text) { return replace_all(text, kFence, kFenceStandIn); }

// Missing and blank text count alike, so neither leaves an empty details block in a page or an
// empty piece in ocr.txt.
bool has_text(const std::optional<std::string>& text) { return text && !is_blank(*text); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

// Lines split at line feeds, a carriage return before the line feed dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
    // line feed adds no empty line, and empty text gives no lines.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = next;
    }
    return lines;
}

// Three digits is a minimum width: 1 gives images/001.png and 1000 gives images/1000.png. The
// pages and the archive both take the name from here, counting from 1, which keeps the links
// valid.
std::string image_entry(std::size_t k) { return fmt::format("images/{:03}.png", k); }

std::string history_html(const HistoryExportRequest& r, const std::string& count) {
    std::string figures;
    for (std::size_t i = 0; i < r.items.size(); ++i) {
        const auto& item = r.items[i];
        const std::size_t k = i + 1;
        const std::string path = image_entry(k);
        const std::string_view title = trim_unicode(item.title);
        const std::string suffix =
            title.empty() ? std::string() : fmt::format(" {} {}", kEmDash, escape_html(title));
        // Title and caption are escaped before they go in. The path needs no escaping, as it is
        // made from a number alone.
        figures += fmt::format(
            "<figure id=\"s{0}\"><h2>{0}{1}</h2><a href=\"{2}\"><img src=\"{2}\" width=\"{3}\" "
            "height=\"{4}\" alt=\"{0}\" loading=\"lazy\"></a><figcaption>{5}</figcaption>",
            k, suffix, path, item.width, item.height, escape_html(history_export_caption(item)));
        if (has_text(item.text)) {
            figures += fmt::format("<details><summary>{}</summary><pre>{}</pre></details>",
                                   escape_html(r.labels.text_summary), escape_html(*item.text));
        }
        figures += "</figure>\n";
    }
    const std::string title = escape_html(r.title);
    // The policy in the head blocks everything except the page's own images and inline styles, so
    // scripts do not run in it. The title is escaped once above and used for both the head and the
    // heading.
    std::string page = fmt::format(
        "<!doctype html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\">\n<meta "
        "http-equiv=\"Content-Security-Policy\" "
        "content=\"default-src 'none'; img-src 'self'; style-src "
        "'unsafe-inline'\">\n<title>{}</title>"
        "\n<style>\n",
        escape_html(r.language), title);
    // Appended on its own because fmt would read the braces of the CSS as placeholders.
    page += kStyleSheet;
    // The figures were escaped piece by piece, so they go in as finished markup. Braces inside
    // them do no harm, since fmt does not interpret its arguments.
    page += fmt::format(
        "</style></head>\n<body><main><header><h1>{}</h1><p>{} {} \xC2\xB7 {}</p></header>\n{}"
        "</main></body></html>\n",
        title, escape_html(r.labels.exported_at), escape_html(r.date), escape_html(count), figures);
    return page;
}

std::string history_markdown(const HistoryExportRequest& r, const std::string& count) {
    std::string doc = fmt::format("# {}\n\n{} {} \xC2\xB7 {}\n\n", escape_step_text(r.title),
                                  r.labels.exported_at, r.date, count);
    for (std::size_t i = 0; i < r.items.size(); ++i) {
        const auto& item = r.items[i];
        const std::size_t k = i + 1;
        const std::string_view title = trim_unicode(item.title);
        const std::string heading = title.empty()
                                        ? fmt::format("{}", k)
                                        : fmt::format("{}. {}", k, escape_step_text(title));
        // The number serves as the image's alternative text, so title characters cannot disturb
        // the link syntax.
        doc += fmt::format("## {}\n\n![{}]({})\n\n_{}_\n\n", heading, k, image_entry(k),
                           escape_step_text(history_export_caption(item)));
        if (has_text(item.text)) {
            // The blank line after the summary ends the HTML block, so that Markdown takes over
            // again and recognises the fence.
            doc +=
                fmt::format("<details><summary>{}</summary>\n\n```text\n{}\n```\n\n</details>\n\n",
                            r.labels.text_summary, fenced_text(*item.text));
        }
    }
    return doc;
}

// Chooses the report's subject in three steps: a text line that holds an error code, then a window
// title, then the report's general title. With the code "E42" and the text "Open\nError E42: disk"
// the subject is "Error E42: disk".
std::string choose_subject(const std::vector<BugReportScreenshot>& shots,
                           const BugReportLabels& labels) {
    for (const auto& s : shots) {
        if (s.codes.empty() || !s.text) continue;
        for (const auto line : text_lines(*s.text)) {
            // Only the screenshot's first code is looked for, and it must stand within one line.
            // If it does not, the search goes on with the next screenshot.
            if (line.find(s.codes.front()) != std::string_view::npos) {
                return shorten_subject(trim_unicode(line));
            }
        }
    }
    // Runs only after the texts of all screenshots were tried, so a code in the last one wins over
    // a window title in the first.
    for (const auto& s : shots) {
        const std::string_view title = trim_unicode(s.window_title);
        if (!title.empty()) return shorten_subject(title);
    }
    return labels.title;
}

// Relies on `file` being set on each screenshot, which write_bug_report does beforehand. It also
// accepts an empty list: the app and window rows then drop out and one placeholder step remains.
std::string bug_report_markdown(const std::vector<BugReportScreenshot>& shots,
                                const BugReportEnvironment& env, const BugReportLabels& l,
                                const std::string& subject) {
    std::string md = fmt::format("# {} {} {}\n\n", l.title, kEmDash, escape_step_text(subject));
    md += fmt::format("## {}\n\n{}\n\n", l.summary, l.placeholder);
    // The empty header row is needed because Markdown tables must have one.
    md += fmt::format("## {}\n\n| | |\n|---|---|\n", l.environment);
    const auto row = [&](std::string_view label, std::string_view value) {
        md += fmt::format("| {} | {} |\n", label, bug_report_cell(value));
    };
    row(l.time, env.created_at);
    row(l.os, env.os);
    // Written without row() so that only the version passes through the cell rule; an empty
    // version shows as the product name and a dash.
    md += fmt::format("| {} | Zarvelle {} |\n", l.version, bug_report_cell(env.app_version));
    row(l.displays, join(env.displays, ", "));
    // The table describes the first screenshot only. The apps of the others appear in their own
    // sections below, their window titles only in metadata.json.
    if (!shots.empty()) {
        row(l.app, shots.front().app);
        row(l.window, shots.front().window_title);
    }
    // Codes are listed once, in the order first seen: {A, B} and {B, C} give "A, B, C". The
    // comparison is exact, so a difference in case makes another code.
    std::vector<std::string> codes;
    for (const auto& s : shots) {
        for (const auto& c : s.codes) {
            if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
        }
    }
    if (!codes.empty()) row(l.codes, join(codes, ", "));

    md += fmt::format("\n## {}\n\n", l.steps);
    // One screenshot or none shows no sequence, so a single step is offered. From two on, each
    // screenshot gets a step with its capture time as a reminder.
    if (shots.size() < 2) {
        md += fmt::format("1. {}\n", l.steps_placeholder);
    } else {
        for (std::size_t i = 0; i < shots.size(); ++i) {
            md += fmt::format("{}. {} ({})\n", i + 1, l.steps_placeholder, shots[i].captured_at);
        }
    }
    md += fmt::format("\n## {}\n\n{}\n\n## {}\n\n{}\n\n", l.expected, l.placeholder, l.actual,
                      l.placeholder);
    md += fmt::format("## {}\n\n", l.screenshots);
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const auto& s = shots[i];
        md += fmt::format("### {}. {}\n\n", i + 1, s.captured_at);
        // The archive path doubles as alternative text and link target. It resolves because
        // report.md lies at the root of the archive.
        md += fmt::format("![{0}]({0})\n\n", s.file);
        md += fmt::format("- {}: {} \xC3\x97 {} \xC2\xB7 {}: {}\n", l.size, s.width, s.height,
                          l.app, s.app.empty() ? std::string(kEmDash) : escape_step_text(s.app));
        if (has_text(s.text)) {
            md +=
                fmt::format("\n<details><summary>{}</summary>\n\n```text\n{}\n```\n\n</details>\n",
                            l.text, fenced_text(*s.text));
        }
        md += "\n";
    }
    return md;
}

std::string bug_report_metadata(const std::vector<BugReportScreenshot>& shots,
                                const BugReportEnvironment& env, const std::string& subject) {
    using nlohmann::ordered_json;
    // The ordered variant writes keys in the order they are assigned here; the plain json type
    // would sort them.
    ordered_json doc;
    doc["format"] = "zarvelle-bug-report/1";
    doc["title"] = subject;
    ordered_json environment;
    environment["appVersion"] = env.app_version;
    environment["os"] = env.os;
    environment["displays"] = env.displays;
    environment["createdAt"] = env.created_at;
    doc["environment"] = std::move(environment);
    ordered_json list = ordered_json::array();
    for (const auto& s : shots) {
        ordered_json o;
        o["file"] = s.file;
        o["width"] = s.width;
        o["height"] = s.height;
        o["capturedAt"] = s.captured_at;
        o["source"] = s.source;
        o["app"] = s.app;
        o["windowTitle"] = s.window_title;
        // The key is present in each entry, with null for missing text. Blank text stays a string
        // here, although the Markdown report leaves it out.
        o["text"] = s.text ? ordered_json(*s.text) : ordered_json(nullptr);
        o["codes"] = s.codes;
        list.push_back(std::move(o));
    }
    doc["screenshots"] = std::move(list);
    // Ill-formed UTF-8 from a window title becomes U+FFFD instead of failing the report.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Joins time, size, app and tags, leaving out an empty app or blank tags, as in "<time> · 800 ×
// 600 · Editor · #work". The result is unescaped; each page escapes it for its own format.
std::string history_export_caption(const HistoryExportItem& item) {
    std::string out = item.captured;
    out += kCaptionSeparator;
    out += fmt::format("{} \xC3\x97 {}", item.width, item.height);
    if (!item.app.empty()) {
        out += kCaptionSeparator;
        out += item.app;
    }
    const std::string_view tags = trim_unicode(item.tags);
    if (!tags.empty()) {
        out += kCaptionSeparator;
        // One "#" stands before the whole tag text, so "a b" becomes "#a b".
        out += '#';
        out += tags;
    }
    return out;
}

ZipResult<std::vector<std::uint8_t>> write_history_export(const HistoryExportRequest& r) {
    ZipWriter zip(r.timestamp);
    // The template is filled by plain text replacement, not by fmt, so other braces in a
    // translated label cannot cause a format error. "{n} items" with three items gives "3 items".
    const std::string count =
        replace_all(r.labels.count_template, "{n}", std::to_string(r.items.size()));
    if (r.html) {
        ZV_TRY(zip_add_stored(zip, "index.html", history_html(r, count)));
    } else {
        ZV_TRY(zip_add_stored(zip, "index.md", history_markdown(r, count)));
    }
    for (std::size_t i = 0; i < r.items.size(); ++i) {
        // The index is shifted by one to match the numbers the page was rendered with.
        ZV_TRY(zip_add_stored(zip, image_entry(i + 1), r.items[i].png));
    }
    return zip_finish(std::move(zip));
}

std::string bug_report_cell(std::string_view value) {
    const std::string escaped = escape_step_text(value);
    // The view points into `escaped`, which is why that string is kept in a variable and the
    // result is copied on return. Trimming follows escaping, so a value left blank by it also
    // becomes the dash.
    const std::string_view cell = trim_unicode(escaped);
    return cell.empty() ? std::string(kEmDash) : std::string(cell);
}

// Text of 80 scalars stays whole; 81 become the first 79 and the ellipsis, 80 in all. Cutting by
// scalars keeps a multi-byte character from being split.
std::string shorten_subject(std::string_view text) {
    if (scalar_count(text) <= kSubjectChars) return std::string(text);
    std::string out(scalar_prefix(text, kSubjectChars - 1));
    out += kEllipsis;
    return out;
}

// Takes the screenshots by value because it writes the entry names into them; the caller's `file`
// values are overwritten only in this copy.
ZipResult<std::vector<std::uint8_t>> write_bug_report(std::vector<BugReportScreenshot> shots,
                                                      const BugReportEnvironment& env,
                                                      const BugReportLabels& labels,
                                                      const ZipTimestamp& timestamp) {
    // Must run before the report, metadata and ocr.txt are made, as all three quote these names.
    // One screenshot lies at the root as screenshot.png; two become screenshots/01.png and
    // screenshots/02.png.
    for (std::size_t i = 0; i < shots.size(); ++i) {
        shots[i].file = shots.size() == 1 ? std::string("screenshot.png")
                                          : fmt::format("screenshots/{:02}.png", i + 1);
    }
    // Chosen once, so that the report's heading and the metadata's title come from the same
    // subject.
    const std::string subject = choose_subject(shots, labels);

    ZipWriter zip(timestamp);
    ZV_TRY(zip_add_stored(zip, "report.md", bug_report_markdown(shots, env, labels, subject)));
    for (const auto& s : shots) ZV_TRY(zip_add_stored(zip, s.file, s.png));

    std::vector<std::string> pieces;
    for (const auto& s : shots) {
        if (!has_text(s.text)) continue;
        // The heading depends on the number of screenshots, not of texts: if only the second of
        // two has text, it still stands under "== screenshots/02.png ==". The text goes in
        // unchanged, without the fence replacement, since this is a plain text file.
        pieces.push_back(shots.size() == 1 ? fmt::format("{}\n", *s.text)
                                           : fmt::format("== {} ==\n{}\n", s.file, *s.text));
    }
    // Each piece ends with a line feed, so joining with another leaves a blank line between them.
    // Without pieces the entry is left out.
    if (!pieces.empty()) ZV_TRY(zip_add_stored(zip, "ocr.txt", join(pieces, "\n")));

    ZV_TRY(zip_add_stored(zip, "metadata.json", bug_report_metadata(shots, env, subject)));
    return zip_finish(std::move(zip));
}

}  // namespace zv::core
