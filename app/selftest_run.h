#pragma once
// The scripted self-test ("--selftest"): a fixed sequence of checks against the program's own
// windows, pages and services, a JSON report (logged, and written to "ZV_SELFTEST_OUT" when set)
// and the exit code 0 when every check passed, 1 otherwise. The run puts back what it changes: the
// toolbar mode, the phone receiver and the image file-type registration are as they were before.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "zv-core/error.h"

namespace zv::app {

inline constexpr std::string_view kSelftestOutVariable = "ZV_SELFTEST_OUT";
// "1": the run requests no capture, and the checks that need one are skipped.
inline constexpr std::string_view kSelftestSkipCaptureVariable = "ZV_SELFTEST_SKIP_CAPTURE";

// A probe's outcome: success or failure with a text.
struct ProbeOutcome {
    bool ok = false;
    std::string text;
};

// Whether the UI thread still runs tasks (5 s at most); never call it on the UI thread.
ProbeOutcome probe_ui_thread(const shell::AppHandle& app);
// Asks the page in window `label` every 500 ms until it answers something other than "blank".
ProbeOutcome eval_until_answer(const shell::AppHandle& app, std::string_view label,
                               std::string_view expression, std::chrono::seconds limit);
// The page's navigation and first-paint timings, with "openToPaint" from `t0_unix_ms`; null after
// 5 s without an answer or for an answer that is not JSON.
nlohmann::json collect_page_perf(const shell::AppHandle& app, std::string_view label,
                                 double t0_unix_ms);

// The viewer check's two test images ("shot 1.png", "shot 2.png") in a fresh folder of this user
// only, "zv-selftest-XXXXXX" in `parent`: nothing another user put in the shared temporary folder
// is followed. The run removes the folder when it reports.
inline constexpr std::string_view kSelftestFolderPrefix = "zv-selftest-";
core::Result<std::filesystem::path> write_viewer_test_images(const std::filesystem::path& parent,
                                                             std::span<const std::uint8_t> png);

// The whole run on the calling thread; ends the program.
void run_selftest(const shell::AppHandle& app);

}  // namespace zv::app
