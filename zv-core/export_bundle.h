#pragma once
// The two ZIP bundles built from history captures: the collection export (a web page or a
// Markdown document with numbered images) and the bug report (report, screenshots, recognised
// text and metadata). Both are built wholly in memory; writing the file is the caller's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/zip.h"

namespace zv::core {

struct HistoryExportItem {
    std::vector<std::uint8_t> png;  // the capture's PNG file, stored unchanged
    std::string captured;           // local time as the history stores it
    std::string app;
    std::string title;  // window title; may be blank
    std::string tags;   // may be blank
    std::optional<std::string> text;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Texts already translated into the user's language.
struct HistoryExportLabels {
    std::string exported_at;     // "collections.exportedAt"
    std::string count_template;  // "collections.count", "{n}" is replaced by the item count
    std::string text_summary;    // "report.text"
};

struct HistoryExportRequest {
    std::string title;
    std::vector<HistoryExportItem> items;
    bool html = true;  // "index.html", else "index.md"
    std::string date;  // shown after the exported-at label
    std::string language;
    HistoryExportLabels labels;
    ZipTimestamp timestamp;
};

// The caption under one capture: time, size, app and "#tags", joined by " · " (unescaped).
std::string history_export_caption(const HistoryExportItem& item);

// The archive: the document first, then "images/001.png", "images/002.png", …
ZipResult<std::vector<std::uint8_t>> write_history_export(const HistoryExportRequest& request);

struct BugReportScreenshot {
    std::vector<std::uint8_t> png;
    std::string file;  // entry name, filled in by write_bug_report
    std::string captured_at;
    std::string source;
    std::string app;
    std::string window_title;
    std::vector<std::string> codes;  // error codes found in the text, in the order found
    std::optional<std::string> text;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct BugReportEnvironment {
    std::string app_version;
    std::string os;
    std::vector<std::string> displays;
    std::string created_at;
};

// The eighteen texts of the report, translated from the "report.*" catalogue keys.
struct BugReportLabels {
    std::string title;              // "report.title"
    std::string summary;            // "report.summary"
    std::string environment;        // "report.environment"
    std::string steps;              // "report.steps"
    std::string steps_placeholder;  // "report.stepsPlaceholder"
    std::string expected;           // "report.expected"
    std::string actual;             // "report.actual"
    std::string placeholder;        // "report.placeholder"
    std::string screenshots;        // "report.screenshots"
    std::string text;               // "report.text"
    std::string app;                // "report.app"
    std::string window;             // "report.window"
    std::string time;               // "report.time"
    std::string size;               // "report.size"
    std::string os;                 // "report.os"
    std::string version;            // "report.version"
    std::string displays;           // "report.displays"
    std::string codes;              // "report.codes"
};

// A table cell: escaped for Markdown and trimmed; "—" when nothing remains.
std::string bug_report_cell(std::string_view value);

// The text cut to 80 characters: 79 and "…" when longer.
std::string shorten_subject(std::string_view text);

// The archive: "report.md", the screenshots, "ocr.txt" when any text is there, "metadata.json".
ZipResult<std::vector<std::uint8_t>> write_bug_report(std::vector<BugReportScreenshot> screenshots,
                                                      const BugReportEnvironment& environment,
                                                      const BugReportLabels& labels,
                                                      const ZipTimestamp& timestamp);

}  // namespace zv::core
