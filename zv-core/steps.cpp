/*
 * Turns recorded steps into captions, documents and a ZIP bundle. Captions come from phrase
 * templates whose placeholders are filled by plain text replacement, while typed text goes through
 * one shared cleaner. For a bundle, one document is built from the items and stored first, and the
 * images follow. Document links and archive entries both take their names from step_image_name
 * with numbers counted from 1, so the two must stay in step.
 */
#include "zv-core/steps.h"

#include <fmt/format.h>

#include "zv-core/html_escape.h"
#include "zv-core/unicode.h"

namespace zv::core {
namespace {

// Copies into a new string in one pass and never rescans what it inserted, so a replacement that
// itself contains `from` cannot loop. An empty `from` would match without ever advancing, hence
// the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

std::string_view without_exe(std::string_view app) {
    if (app.size() >= 4) {
        const std::string_view end = app.substr(app.size() - 4);
        // Only these two spellings count: "App.Exe" keeps its ending.
        if (end == ".exe" || end == ".EXE") return app.substr(0, app.size() - 4);
    }
    return app;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string clean_text(std::string_view text, std::size_t limit, bool keep_line_feeds) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    // The limit counts characters kept, not bytes, and dropped control characters use none of it.
    // Trimming comes afterwards, so leading blanks do use it up: with a limit of 5, two spaces and
    // "abcdef" end as "abc".
    while (pos < text.size() && kept < limit) {
        const char32_t c = next_scalar(text, pos);
        if (is_control(c) && !(keep_line_feeds && c == U'\n')) continue;
        append_utf8(out, c);
        ++kept;
    }
    // White space at both ends goes, line feeds included.
    std::string_view view = out;
    while (!view.empty()) {
        std::size_t p = 0;
        const char32_t c = next_scalar(view, p);
        if (c != U'\n' && !is_unicode_space(c)) break;
        view.remove_prefix(p);
    }
    while (!view.empty()) {
        // Steps back over UTF-8 continuation bytes to the lead byte of the last character. U+3000
        // is E3 80 80, so start moves back two bytes and all three are removed together.
        std::size_t start = view.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(view[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        const char32_t c = next_scalar(view, p);
        if (c != U'\n' && !is_unicode_space(c)) break;
        view.remove_suffix(view.size() - start);
    }
    return std::string(view);
}

std::string replace_n(std::string_view phrase, std::size_t n) {
    std::string out(phrase);
    replace_all(out, "{n}", std::to_string(n));
    return out;
}

}  // namespace

std::string format_step_caption(const StepPhrases& phrases, const StepAction& action,
                                const std::optional<std::string>& label, std::string_view title,
                                std::string_view app) {
    std::string window(trim_unicode(title));
    if (window.empty()) window = std::string(without_exe(app));
    // Each Kind has to set this, because it is dereferenced after the switch; a new Kind needs a
    // case of its own.
    const std::string* phrase = nullptr;
    switch (action.kind) {
        case StepAction::Kind::Click:
            // The right button is tested before dbl, so a double right click reads as a right
            // click. Any other button, the middle one included, takes the phrases below.
            if (action.button == 1) {
                phrase = label ? &phrases.right_click_label : &phrases.right_click;
            } else if (label) {
                phrase = action.dbl ? &phrases.double_click_label : &phrases.click_label;
            } else {
                // A double click without a label also lands here, as the templates have no
                // unlabelled double-click phrase.
                phrase = window.empty() ? &phrases.click : &phrases.click_window;
            }
            break;
        case StepAction::Kind::Key:
            phrase = &phrases.key;
            break;
        case StepAction::Kind::Window:
            phrase = &phrases.window;
            break;
    }
    std::string out = *phrase;
    // Without a label the placeholder is removed rather than left visible.
    replace_all(out, "{label}", label ? *label : std::string());
    replace_all(out, "{window}", window);
    replace_all(out, "{app}", without_exe(app));
    replace_all(out, "{combo}", action.kind == StepAction::Kind::Key ? action.combo : "");
    return out;
}

std::string clean_step_title(std::string_view text) {
    // Line feeds are dropped, not turned into spaces: "a", a line feed and "b" become "ab".
    return clean_text(text, kMaxStepTitleChars, false);
}

std::string clean_step_text(std::string_view text) {
    return clean_text(text, kMaxStepTextChars, true);
}

std::string step_image_name(std::size_t n) { return fmt::format("images/step-{:02}.png", n); }

std::string step_heading(std::string_view text, std::string_view step_n, std::size_t n) {
    const std::string_view caption = trim_unicode(text);
    if (!caption.empty()) return std::string(caption);
    return replace_n(step_n, n);
}

std::string step_meta(const StepExportItem& item) {
    std::string out;
    for (const std::string* part : {&item.time, &item.app, &item.title}) {
        const std::string_view t = trim_unicode(*part);
        if (t.empty()) continue;
        // The separator goes in only once something has been written, so a blank part leaves no
        // stray dot: time "10:02:03", a blank app and title "Mail" give "10:02:03 · Mail".
        if (!out.empty()) out += " \u00B7 ";
        out += t;
    }
    return out;
}

namespace {

std::string subtitle(std::string_view recorded_at, std::string_view started, std::size_t count) {
    std::string out(recorded_at);
    replace_all(out, "{date}", started);
    replace_all(out, "{n}", std::to_string(count));
    return out;
}

}  // namespace

// The step sections are built first and placed into the page at the end. Caller text is escaped
// after its placeholders are filled, so the filled-in values are escaped too.
std::string steps_html(std::string_view title, const std::vector<StepExportItem>& items,
                       std::string_view started, std::string_view language, std::string_view step_n,
                       std::string_view recorded_at) {
    std::string sections;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t n = i + 1;
        const std::string image = step_image_name(n);
        // Argument 3, the image name, serves as both link and source. It consists of fixed letters
        // and digits, so it needs no escaping. Width and height let a browser reserve the space
        // before a lazily loaded image arrives.
        sections += fmt::format(
            "<section class=\"step\" id=\"step-{0}\"><div class=\"num\">{0}</div><div "
            "class=\"body\"><h2>{1}</h2><p class=\"meta\">{2}</p><a href=\"{3}\"><img src=\"{3}\" "
            "width=\"{4}\" height=\"{5}\" alt=\"{6}\" loading=\"lazy\"></a></div></section>\n",
            n, escape_html(step_heading(items[i].text, step_n, n)),
            escape_html(step_meta(items[i])), image, items[i].width, items[i].height,
            escape_html(replace_n(step_n, n)));
    }
    const std::string lang = escape_html(language);
    const std::string t = escape_html(title);
    const std::string sub = escape_html(subtitle(recorded_at, started, items.size()));
    std::string out;
    const auto line = [&out](std::string_view l) {
        out += l;
        out += '\n';
    };
    line("<!doctype html>");
    line(
        fmt::format("<html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                    "content=\"width=device-width,initial-scale=1\">",
                    lang));
    // This policy allows only images from the page's own origin and inline styles. A script, web
    // font or outside image added to the page would be blocked until the policy is widened.
    line(
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
        "'self'; style-src 'unsafe-inline'\">");
    line(fmt::format("<title>{}</title>", t));
    line("<style>");
    // The style lines are passed as plain strings, so their braces stand single; moved into
    // fmt::format they would have to be doubled.
    line(
        ":root{color-scheme:light dark;--bg:#fafafa;--fg:#18181b;--mut:#71717a;--card:#fff;--bd:"
        "#e4e4e7;--ac:#2563eb}");
    // Has to follow the light colours: both rules have the same specificity, so the later one
    // wins.
    line(
        "@media (prefers-color-scheme:dark){:root{--bg:#09090b;--fg:#f4f4f5;--mut:#a1a1aa;--card:"
        "#18181b;--bd:#27272a;--ac:#3b82f6}}");
    line(
        "body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.6 system-ui,\"DejaVu "
        "Sans\",\"Noto Sans\",\"Noto Sans CJK SC\",sans-serif}");
    line("main{max-width:1080px;margin:0 auto;padding:40px 20px 80px}");
    line("h1{font-size:28px;margin:0} header p{color:var(--mut);margin:6px 0 32px}");
    line(
        ".step{display:flex;gap:16px;margin:0 0 28px;padding:18px;background:var(--card);border:"
        "1px solid var(--bd);border-radius:14px}");
    line(
        ".num{flex:none;width:34px;height:34px;border-radius:50%;background:var(--ac);color:#fff;"
        "display:grid;place-items:center;font-weight:700}");
    // min-width:0 lets the flex item shrink below its content's width, so a wide screenshot is
    // scaled down instead of stretching the card.
    line(
        ".body{min-width:0;flex:1} h2{font-size:17px;margin:4px 0 2px} .meta{color:var(--mut);"
        "font-size:12.5px;margin:0 0 12px}");
    // height:auto overrides the height attribute, which keeps the proportions when max-width
    // narrows the image.
    line(
        "img{max-width:100%;height:auto;display:block;border-radius:8px;border:1px solid "
        "var(--bd)}");
    line("@media print{.step{break-inside:avoid}}");
    line("</style></head>");
    line(fmt::format("<body><main><header><h1>{}</h1><p>{}</p></header>", t, sub));
    // The sections go in as an argument, not as part of the format string, so braces in a caption
    // are left alone.
    line(fmt::format("{}</main></body></html>", sections));
    return out;
}

std::string steps_markdown(std::string_view title, const std::vector<StepExportItem>& items,
                           std::string_view started, std::string_view step_n,
                           std::string_view recorded_at) {
    std::string out = fmt::format("# {}\n\n_{}_\n\n", escape_step_text(title),
                                  escape_step_text(subtitle(recorded_at, started, items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t n = i + 1;
        // Only the fallback phrase has its "{n}" filled; the user's own caption stays as typed.
        const std::string_view caption = trim_unicode(items[i].text);
        const std::string heading =
            caption.empty() ? escape_step_text(replace_n(step_n, n)) : escape_step_text(caption);
        out += fmt::format("## {}. {}\n\n![{}]({})\n\n", n, heading, replace_n(step_n, n),
                           step_image_name(n));
        const std::string meta = step_meta(items[i]);
        // With time, app and title all blank the line is left out, instead of an empty <sub> pair.
        if (!meta.empty()) out += fmt::format("<sub>{}</sub>\n\n", escape_step_text(meta));
    }
    return out;
}

std::string steps_text(const std::vector<StepExportItem>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A blank caption still gets its numbered line, so the numbers keep matching the image
        // names.
        out += fmt::format("{}. {}\n", i + 1, trim_unicode(items[i].text));
    }
    return out;
}

// Any entry that fails ends the export with that error, and the unfinished archive is dropped with
// the local writer. Bytes reach the caller only through zip_finish.
ZipResult<std::vector<std::uint8_t>> write_steps_export(
    std::string_view title, const std::vector<StepExportItem>& items, StepsBundleKind kind,
    std::string_view started, std::string_view language, std::string_view step_n,
    std::string_view recorded_at, const ZipTimestamp& timestamp) {
    ZipWriter w(timestamp);
    switch (kind) {
        case StepsBundleKind::Html:
            if (auto done = zip_add_stored(
                    w, "index.html",
                    steps_html(title, items, started, language, step_n, recorded_at));
                !done) {
                return std::unexpected(done.error());
            }
            break;
        case StepsBundleKind::Markdown:
            if (auto done = zip_add_stored(
                    w, "steps.md", steps_markdown(title, items, started, step_n, recorded_at));
                !done) {
                return std::unexpected(done.error());
            }
            break;
        case StepsBundleKind::Images:
            // This kind uses the items alone; the title, start, language and phrases have no
            // effect on it.
            if (auto done = zip_add_stored(w, "steps.txt", steps_text(items)); !done) {
                return std::unexpected(done.error());
            }
            break;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Uses i + 1 as the documents do, so item 0 is stored as images/step-01.png, the name they
        // link to.
        if (auto done = zip_add_stored(w, step_image_name(i + 1), items[i].png); !done) {
            return std::unexpected(done.error());
        }
    }
    return zip_finish(std::move(w));
}

}  // namespace zv::core
