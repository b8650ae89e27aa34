/*
 * Builds history exports and bug reports in memory, reads the resulting ZIP bytes back and checks
 * entry names, order and contents. A small reader in the tests parses the archive independently of
 * the writer, and where unzip is installed the same bytes are also tested and extracted by that
 * tool. Whole documents are compared with golden files, while narrower cases search for single
 * fragments. The sample builders feed several tests and those golden files, so changing a sample
 * value changes the expected files too.
 */
#include "zv-core/export_bundle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fixed time handed to the writers, so the archives do not depend on the clock.
constexpr ZipTimestamp kStamp{2025, 3, 7, 14, 5, 30};

// Gives the eight-byte PNG signature and 40 copies of the tag, 48 bytes in all. There is no image
// data behind the signature; the differing tags make a swapped or repeated entry show up in a byte
// comparison.
Bytes fake_png(char tag) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    b.insert(b.end(), 40, static_cast<std::uint8_t>(tag));
    return b;
}

// Compares with a golden file; ZV_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(ZV_TEST_DATA_DIR) + "/export_bundle/" + name;
    // In update mode nothing is compared, so the check passes whatever the output is; the
    // rewritten files have to be read through before they are kept.
    if (std::getenv("ZV_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    // Binary mode keeps \r\n as it is, so a change of line endings counts as a mismatch. A golden
    // file that cannot be opened reads as an empty string and fails against any real output.
    std::ifstream f(path, std::ios::binary);
    const std::string want{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(actual, want) << name;
}

// The entries of an archive, read back from its central directory: name and stored bytes.
struct Entry {
    std::string name;
    std::string data;
};
// Works only for the plain archives expected here: entries stored without compression, no archive
// comment, and no extra fields or entry comments. The end record is therefore the last 22 bytes,
// and it gives the entry count at +10 and the start of the central directory at +16.
std::vector<Entry> read_entries(const Bytes& zip) {
    const auto u16 = [&](std::size_t at) { return zip[at] | zip[at + 1] << 8; };
    const auto u32 = [&](std::size_t at) {
        // The casts come before the shift so that a high half of 0x8000 or more does not move into
        // the sign bit of an int.
        return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
    };
    std::vector<Entry> out;
    const std::size_t end = zip.size() - 22;
    std::size_t at = u32(end + 16);
    for (int i = 0, n = u16(end + 10); i < n; ++i) {
        const std::size_t name_len = u16(at + 28);
        const std::size_t local = u32(at + 42);
        // This is the compressed size, which equals the real size only because the entries are
        // stored.
        const std::size_t size = u32(at + 20);
        Entry e;
        e.name.assign(zip.begin() + at + 46, zip.begin() + at + 46 + name_len);
        // The data follows the 30-byte local header and the name, whose length is read again from
        // the local header. For "index.md" it starts 38 bytes after the local offset.
        const std::size_t data = local + 30 + u16(local + 26);
        e.data.assign(zip.begin() + data, zip.begin() + data + size);
        out.push_back(std::move(e));
        // Steps to the next central header: 46 fixed bytes plus the name, so 54 for "index.md".
        // Extra fields or comments would have to be added here, or every later entry would be
        // misread.
        at += 46 + name_len;
    }
    return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::string data_of(const std::vector<Entry>& entries, const std::string& name) {
    for (const auto& e : entries) {
        if (e.name == name) return e.data;
    }
    // A marker instead of an empty string lets a failed comparison tell a missing entry from an
    // empty one.
    return "<absent>";
}

// Writes the archive, checks it with unzip -t and extracts it; answers the folder.
std::filesystem::path check_and_extract(const test::ScratchDir& dir, const Bytes& zip) {
    const auto file = dir.write("bundle.zip", zip);
    const auto out = dir.path() / "out";
    // An empty path means that unzip is not installed and nothing was checked. Callers that go on
    // to use the folder must test for it.
    if (!test::have_tool("unzip")) return {};
    const auto t = test::run_command("unzip -t " + test::quote(file));
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
    const auto x = test::run_command("unzip -q " + test::quote(file) + " -d " + test::quote(out));
    EXPECT_EQ(x.status, 0) << x.out;
    // The outside tool lists the same entries in the same order.
    std::string listed;
    // Compares the reader above with zipinfo, so a mistake in its offsets does not go unnoticed
    // when both tools are present.
    for (const auto& e : read_entries(zip)) listed += e.name + "\n";
    EXPECT_EQ(test::run_command("zipinfo -1 " + test::quote(file)).out, listed);
    return out;
}

// The three items cover different paths: one with all fields set and a code fence inside its text,
// one with a blank title and no app, tags or text, and one with markup in the title and text that
// is only whitespace. The html flag selects the index format; the rest is the same for both golden
// files.
HistoryExportRequest sample_export(bool html) {
    HistoryExportRequest r;
    r.title = "Sprint <review> & \"demo\"";
    r.html = html;
    r.date = "2025-03-07 14:05";
    r.language = "en";
    r.labels = {"Exported", "{n} captures", "Recognised text"};
    r.timestamp = kStamp;
    r.items.push_back({fake_png('a'), "2025-03-07 09:15:00", "notepad.exe", "  Notes — draft  ",
                       " work ", std::string("Total: 42\n```js\nalert(1)\n```\n"), 1920, 1080});
    r.items.push_back(
        {fake_png('b'), "2025-03-07 09:20:10", "", "   ", "", std::nullopt, 800, 600});
    r.items.push_back({fake_png('c'), "2025-03-07 10:00:00", "chrome.exe",
                       "<script>alert('x')</script> *page*", "", std::string(" \n\t "), 640, 480});
    return r;
}

// The parts are joined with " · ", and an empty app or blank tags drop out together with their
// separator. The time is the exception: an empty one keeps its place, so a 3 × 4 item gives " · 3
// × 4" with a leading separator.
TEST(HistoryExport, CaptionJoinsTheKnownParts) {
    struct Case {
        const char* what;
        HistoryExportItem item;
        const char* want;
    };
    const Case kCases[] = {
        {"time and size only",
         {{}, "2025-01-31 14:05:09", "", "", "  ", {}, 10, 20},
         "2025-01-31 14:05:09 · 10 × 20"},
        {"app and trimmed tags",
         {{}, "t", "notepad.exe", "", "  work  ", {}, 1, 2},
         "t · 1 × 2 · notepad.exe · #work"},
        {"empty time stays", {{}, "", "", "", "", {}, 3, 4}, " · 3 × 4"},
    };
    for (const auto& c : kCases) EXPECT_EQ(history_export_caption(c.item), c.want) << c.what;
}

TEST(HistoryExport, WebPageBundle) {
    const auto r = sample_export(true);
    auto zip = write_history_export(r);
    ASSERT_TRUE(zip);
    const auto entries = read_entries(*zip);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"index.html", "images/001.png",
                                                        "images/002.png", "images/003.png"}));
    expect_golden("history_index.html", data_of(entries, "index.html"));
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& png = r.items[i].png;
        // Image names count from 1 and are padded to three digits, so item 0 is images/001.png.
        EXPECT_EQ(data_of(entries, fmt::format("images/{:03}.png", i + 1)),
                  std::string(png.begin(), png.end()));
    }
    test::ScratchDir dir;
    const auto out = check_and_extract(dir, *zip);
    if (!out.empty()) {
        EXPECT_EQ(test::read_bytes(out / "images/002.png"), r.items[1].png);
    }
}

TEST(HistoryExport, MarkdownBundle) {
    auto zip = write_history_export(sample_export(false));
    ASSERT_TRUE(zip);
    const auto entries = read_entries(*zip);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"index.md", "images/001.png",
                                                        "images/002.png", "images/003.png"}));
    expect_golden("history_index.md", data_of(entries, "index.md"));
    test::ScratchDir dir;
    check_and_extract(dir, *zip);
}

// Every {n} in the count template is replaced, so 12 items turn "{n} captures ({n})" into "12
// captures (12)". A template without {n} is used unchanged, and an export without items still
// holds its index document.
TEST(HistoryExport, CountTemplateAndEmptyExport) {
    HistoryExportRequest r;
    r.title = "Empty";
    r.labels = {"Exported", "{n} captures ({n})", "Text"};
    r.date = "d";
    r.language = "de";
    for (int i = 0; i < 12; ++i) r.items.push_back({fake_png('x'), "t", "", "", "", {}, 1, 1});
    auto twelve = read_entries(*write_history_export(r));
    EXPECT_NE(twelve[0].data.find("<p>Exported d · 12 captures (12)</p>"), std::string::npos);
    EXPECT_EQ(twelve.back().name, "images/012.png");

    r.items.clear();
    r.labels.count_template = "captures";
    r.html = false;
    auto none = read_entries(*write_history_export(r));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].data, "# Empty\n\nExported d · captures\n\n");
    r.html = true;
    auto page = read_entries(*write_history_export(r));
    ASSERT_EQ(page.size(), 1u);
    // With no items the page closes directly after its header, with no leftover wrapper between
    // them.
    EXPECT_NE(page[0].data.find("</header>\n</main></body></html>\n"), std::string::npos);
    EXPECT_NE(page[0].data.find("<html lang=\"de\">"), std::string::npos);
}

TEST(HistoryExport, HeadlessChromiumRunsNoScriptOfTheExport) {
    const std::string chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
    HistoryExportRequest r = sample_export(true);
    // Each of these would mark the document if it ran.
    const std::string mark = "document.documentElement.setAttribute('data-ran','1')";
    // The fields below reach different places in the page, such as element text, the lang
    // attribute and the summary label, and each payload tries to break out of its own context.
    r.title = "<script>" + mark + "</script>";
    r.language = "en\"><script>" + mark + "</script>";
    r.date = "<img src=x onerror=\"" + mark + "\">";
    r.items[0].title = "\" onmouseover=\"" + mark;
    r.items[0].text = "</pre><script>" + mark + "</script>";
    r.items[1].tags = "<svg onload=\"" + mark + "\">";
    // A script in srcdoc runs in the frame's own document, so it needs "parent." to mark the outer
    // page that is dumped.
    r.labels.text_summary = "<iframe srcdoc=\"<script>parent." + mark + "</script>\">";
    auto zip = write_history_export(r);
    ASSERT_TRUE(zip);

    test::ScratchDir dir;
    const auto out = check_and_extract(dir, *zip);
    // The browser needs the extracted folder, so this test fails rather than passes when unzip is
    // absent.
    ASSERT_FALSE(out.empty());
    // --dump-dom prints the document as it stands after loading, including attributes set by
    // scripts. The profile lives in the scratch folder to keep the run apart from other browser
    // sessions, and the timeout ends a browser that hangs.
    const auto dom =
        test::run_command("timeout 120 " + chromium +
                          " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                          test::quote(dir.path() / "profile") + " --dump-dom " +
                          test::quote("file://" + (out / "index.html").string()) + " 2>/dev/null");
    // Must come first: the searches below expect to find nothing, and would also succeed on empty
    // output from a browser that failed to start.
    ASSERT_NE(dom.out.find("</html>"), std::string::npos) << dom.out;
    // The mark is an attribute of the root element when any payload ran.
    EXPECT_EQ(dom.out.find("data-ran=\"1\""), std::string::npos) << dom.out;
    // The markup arrived as text: no element of any payload exists in the document.
    for (const char* tag : {"<script", "<iframe", "<svg", "<img src=\"x\""}) {
        // The dump puts quotes around attribute values, so the date's src=x would appear as
        // src="x". The page's own images have other sources and do not match.
        EXPECT_EQ(dom.out.find(tag), std::string::npos) << tag;
    }
    // The opposite check: the title is still there as visible text, so it was escaped and not
    // simply removed.
    EXPECT_NE(dom.out.find("<h1>&lt;script&gt;document.documentElement"), std::string::npos)
        << dom.out;
}

// The strings are assigned by position and must follow the field order of BugReportLabels. Two
// swapped labels would still compile and show up only in the compared text. The first one also
// serves as the subject when a report has nothing better.
BugReportLabels english_labels() {
    return {"Bug report",
            "Summary",
            "Environment",
            "Steps to reproduce",
            "(describe what you did on this screen)",
            "Expected result",
            "Actual result",
            "(write here)",
            "Screenshots",
            "Recognised text",
            "App",
            "Window title",
            "Created",
            "Size",
            "OS",
            "Version",
            "Displays",
            "Error codes"};
}

BugReportEnvironment sample_environment() {
    return {"1.4.2",
            "Windows 11 Pro 23H2 (build 22631)",
            {"2560x1440 @ 144 dpi (primary)", "1920x1080 @ 96 dpi"},
            "2025-03-07 14:05:30"};
}

// The first shot has a blank title and no codes or text. The second holds table and emphasis
// characters, \r\n line ends and a code fence, all of which the report must carry without breaking
// its own layout. The third repeats the code 0x80004005 from the second, so the golden files also
// fix how a repeated code is listed.
std::vector<BugReportScreenshot> three_screenshots() {
    std::vector<BugReportScreenshot> s(3);
    s[0] = {fake_png('1'), "", "2025-03-07 14:00:01", "window", "Snip*pet|Tool",
            "   ",         {}, std::nullopt,          800,      600};
    s[1] = {fake_png('2'),
            "",
            "2025-03-07 14:01:02",
            "region",
            "app|name*.exe",
            "Payment | *failed*",
            {"E_FAIL_42", "0x80004005"},
            std::string("Checkout\r\nError E_FAIL_42: the payment provider did not answer in "
                        "time and the order was kept as a draft for later\r\n```\nstack\n```"),
            1280,
            720};
    s[2] = {fake_png('3'), "",      "2025-03-07 14:02:03",     "monitor",
            "mail.exe",    "Inbox", {"0x80004005", "E_OTHER"}, std::string("Status 0x80004005"),
            1920,          1080};
    return s;
}

TEST(BugReport, ThreeScreenshots) {
    auto zip =
        write_bug_report(three_screenshots(), sample_environment(), english_labels(), kStamp);
    ASSERT_TRUE(zip);
    const auto entries = read_entries(*zip);
    // Several screenshots go into a folder with two-digit numbers; a single one is stored as
    // screenshot.png at the top level.
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"report.md", "screenshots/01.png", "screenshots/02.png",
                                        "screenshots/03.png", "ocr.txt", "metadata.json"}));
    expect_golden("bug_report.md", data_of(entries, "report.md"));
    expect_golden("bug_metadata.json", data_of(entries, "metadata.json"));
    // Only shots with text get a heading, so screenshots/01.png is missing here. The text is kept
    // as it is, \r\n included, then a newline is added, and a blank line separates the shots.
    EXPECT_EQ(data_of(entries, "ocr.txt"),
              "== screenshots/02.png ==\nCheckout\r\nError E_FAIL_42: the payment provider did not "
              "answer in time and the order was kept as a draft for later\r\n```\nstack\n```\n"
              "\n== screenshots/03.png ==\nStatus 0x80004005\n");
    const Bytes png = fake_png('2');
    EXPECT_EQ(data_of(entries, "screenshots/02.png"), std::string(png.begin(), png.end()));
    test::ScratchDir dir;
    check_and_extract(dir, *zip);
}

TEST(BugReport, OneScreenshot) {
    std::vector<BugReportScreenshot> s(1);
    // The second field does not affect the archive: the entry is named screenshot.png whatever is
    // given here.
    s[0] = {fake_png('1'),
            "ignored",
            "2025-03-07 14:00:01",
            "region",
            "",
            "",
            {},
            std::string("Hello\n"),
            10,
            20};
    auto zip = write_bug_report(s, sample_environment(), english_labels(), kStamp);
    ASSERT_TRUE(zip);
    const auto entries = read_entries(*zip);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"report.md", "screenshot.png", "ocr.txt",
                                                        "metadata.json"}));
    const std::string report = data_of(entries, "report.md");
    // With no codes and a blank window title the subject falls back to the title label, which is
    // why the same words appear twice.
    EXPECT_EQ(report.substr(0, report.find('\n')), "# Bug report — Bug report");
    EXPECT_NE(report.find("## Steps to reproduce\n\n1. (describe what you did on this screen)\n\n"),
              std::string::npos);
    EXPECT_NE(report.find("| App | — |\n| Window title | — |\n\n"), std::string::npos);
    EXPECT_NE(report.find("![screenshot.png](screenshot.png)\n\n- Size: 10 × 20 · App: —\n"),
              std::string::npos);
    // Without codes the whole section is left out, heading included.
    EXPECT_EQ(report.find("Error codes"), std::string::npos);
    // A single shot gets no "==" heading. The added newline follows the one already in the text,
    // which gives two.
    EXPECT_EQ(data_of(entries, "ocr.txt"), "Hello\n\n");
    EXPECT_NE(data_of(entries, "metadata.json").find("\"file\": \"screenshot.png\""),
              std::string::npos);
}

// Missing text and whitespace-only text both leave out ocr.txt and the details block, but the
// metadata keeps them apart: null for the first, the exact string for the second.
TEST(BugReport, NoTextMeansNoOcrFileAndNullText) {
    std::vector<BugReportScreenshot> s(2);
    s[0] = {fake_png('1'), "", "t1", "region", "a", "", {}, std::nullopt, 1, 1};
    s[1] = {fake_png('2'), "", "t2", "region", "a", "", {}, std::string("  \n "), 1, 1};
    const auto entries =
        read_entries(*write_bug_report(s, sample_environment(), english_labels(), kStamp));
    EXPECT_EQ(names(entries), (std::vector<std::string>{"report.md", "screenshots/01.png",
                                                        "screenshots/02.png", "metadata.json"}));
    const std::string meta = data_of(entries, "metadata.json");
    EXPECT_NE(meta.find("\"text\": null"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"text\": \"  \\n \""), std::string::npos) << meta;
    EXPECT_EQ(data_of(entries, "report.md").find("<details>"), std::string::npos);
}

// The subject is looked up in order: the trimmed line holding a shot's first code, then the first
// non-blank window title, then the title label. A code line wins over a title, as in the first
// case, where "Window" is passed over.
TEST(BugReport, SubjectChoice) {
    const std::string long_line(100, 'x');
    struct Case {
        const char* what;
        // One pair of codes and text per screenshot. The titles list below is read with the same
        // index, so it needs at least as many elements.
        std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> shots;
        std::vector<std::string> titles;
        std::string want;
    };
    const Case kCases[] = {
        {"the line with the first code, trimmed",
         {{{"E42"}, std::string("intro\n   failed with E42 here  \nE42 again")}},
         {"Window"},
         "failed with E42 here"},
        {"a later screenshot's code line",
         {{{"E1"}, std::string("no code here")}, {{"E2"}, std::string("see E2")}},
         {"", ""},
         "see E2"},
        {"codes without text fall back to the first non-blank title",
         {{{"E1"}, std::nullopt}, {{}, std::nullopt}},
         {"  ", "  Second title "},
         "Second title"},
        {"no codes, no titles: the title label", {{{}, std::nullopt}}, {" "}, "Bug report"},
        {"only the first code counts", {{{"A", "B"}, std::string("has B only")}}, {"T"}, "T"},
        {"long lines are cut to 79 characters and an ellipsis",
         {{{"x"}, long_line}},
         {""},
         std::string(79, 'x') + "…"},
    };
    for (const auto& c : kCases) {
        std::vector<BugReportScreenshot> s;
        for (std::size_t i = 0; i < c.shots.size(); ++i) {
            BugReportScreenshot shot;
            shot.codes = c.shots[i].first;
            shot.text = c.shots[i].second;
            shot.window_title = c.titles[i];
            s.push_back(shot);
        }
        const auto entries =
            read_entries(*write_bug_report(s, sample_environment(), english_labels(), kStamp));
        const std::string meta = data_of(entries, "metadata.json");
        // The wanted subject is put into the JSON search text unescaped, so a new case must avoid
        // quotes, backslashes and other characters that JSON escapes.
        EXPECT_NE(meta.find("\"title\": \"" + c.want + "\""), std::string::npos) << c.what << meta;
    }
}

TEST(BugReport, TextHelpers) {
    // Cells are trimmed, and | and * get a backslash; an unescaped | would start a new table
    // column. Blank input becomes a dash so that the cell is not empty.
    EXPECT_EQ(bug_report_cell("  a|b *c*  "), "a\\|b \\*c\\*");
    EXPECT_EQ(bug_report_cell(" \n "), "—");
    EXPECT_EQ(bug_report_cell(""), "—");
    // The limit is 80 characters with the ellipsis counted: 80 stay untouched, while 81 become 79
    // plus "…".
    EXPECT_EQ(shorten_subject(std::string(80, 'a')), std::string(80, 'a'));
    // Characters, not bytes: 81 two-byte letters are cut to 79 and "…".
    std::string umlauts;
    // Each "ü" takes two bytes in UTF-8, so this string has 81 characters but 162 bytes, and a cut
    // by bytes would give a much shorter result.
    for (int i = 0; i < 81; ++i) umlauts += "ü";
    std::string want;
    for (int i = 0; i < 79; ++i) want += "ü";
    EXPECT_EQ(shorten_subject(umlauts), want + "…");
}

}  // namespace
}  // namespace zv::core
