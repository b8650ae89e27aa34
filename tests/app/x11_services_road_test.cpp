// The services behind the pages' buttons on the user's road: the real program as the README
// starts it, on a private Xvfb beside another program's windows, driven over the page-test
// transport as its pages drive it. Save as… on a capture and on a history item writes the
// capture's picture; dragging the viewer's picture out hands its file to a drop target; a
// workflow that redacts, saves and copies covers an e-mail address and a card number; trimming a
// recording 600 pixels wide gives an MP4 that FFmpeg decodes without an error, and so does
// trimming recordings 598, 602, 638, 1366 and 1920 pixels wide made one after the other on a
// screen wide enough; Home's hint on held keys names a Linux screenshot tool that runs beside the
// program.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xdnd_target.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 900;
constexpr int kHeight = 600;

// A picture in which neighbouring pixels differ, so any offset or size error shows.
core::Image known_picture(std::uint32_t w, std::uint32_t h) {
    core::Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<std::uint8_t>((y * 3 + x) & 0xFF);
            p[1] = static_cast<std::uint8_t>((x * 7) & 0xFF);
            p[2] = 0x40;
        }
    return image;
}

// The same pixels, alpha aside.
bool same_pixels(const core::Image& a, const core::Image& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (std::uint32_t y = 0; y < a.height; ++y)
        for (std::uint32_t x = 0; x < a.width; ++x)
            if (std::memcmp(a.pixel(x, y), b.pixel(x, y), 3) != 0) return false;
    return true;
}

// A trimmed recording `file` decodes without a fault and is `width` pixels wide. The frames keep
// the times they were taken (a busy machine records in bursts), so they pass through on the
// file's own time base rather than the declared rate's grid.
void expect_decodes_at_width(const fs::path& file, int width) {
    const auto decoded = test::run_command(
        fmt::format("ffmpeg -nostdin -v error -xerror -i {} -map 0:v -fps_mode passthrough "
                    "-enc_time_base -1 -f null - 2>&1",
                    test::quote(file)));
    EXPECT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(test::run_command("ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=width -of csv=p=0 " +
                                test::quote(file))
                  .out,
              fmt::format("{}\n", width));
}

std::optional<core::Image> read_png(const fs::path& file) {
    auto image = core::decode_png(test::read_bytes(file), core::kMaxPngPixels);
    if (!image) return std::nullopt;
    return std::move(*image);
}

json parsed(const std::string& answer) { return json::parse(answer, nullptr, false); }

// The program on its own Xvfb with the page-test transport, in a private home whose settings are
// `settings` (a JSON object's members, without braces).
class ServicesRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_XVFB(server);
        ASSERT_TRUE(screen.ok());
        screen.watch_root();
        ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
        fs::create_directories(shots());
        fs::create_directories(out());
    }
    void start(const std::string& settings, std::vector<std::string> args = {"--tray"}) {
        program.write_config(
            R"({"version": 1, "state": {"firstRunDone": true, "setupDone": true},)" + settings +
            "}");
        ASSERT_TRUE(test::xdotool(server.display(), "mousemove 5 5"));
        ASSERT_TRUE(program.start(
            {.display = server.display(), .args = std::move(args), .test_transport = true}))
            << program.error();
    }
    // A full-screen capture asked for as the main window's button asks; the capture's record.
    json capture_screen() {
        EXPECT_EQ(program.invoke_when_ready("capture", R"({"mode": {"kind": "fullscreen"}})"),
                  "null");
        json info;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The capture is among the recent ones from its timing line on, and has its history
        // item once the library has recorded it.
        program.wait_for_log("perf mode=Fullscreen");
        do {
            info = parsed(program.invoke("get_capture", R"({"id": 1})"));
        } while (!(info.is_object() && info["historyId"].is_number()) &&
                 std::chrono::steady_clock::now() < deadline);
        return info;
    }
    fs::path shots() const { return program.home() / "shots"; }
    fs::path out() const { return program.home() / "out"; }

    test::Xvfb server{{.width = kWidth, .height = kHeight, .extra_args = {"-br"}}};
    test::X11Client screen{server.display()};
    test::Program program;
};

// ---- save as ----------------------------------------------------------------------------------

TEST_F(ServicesRoad, SaveAsWritesTheCaptureFromItsCardAndFromTheHistory) {
    const core::Image backdrop = known_picture(kWidth, kHeight);
    screen.picture_window(0, 0, backdrop, "Backdrop");
    screen.sync();
    start(R"("capture": {"showPreview": false}, "output": {"autoSave": true, "saveDir": ")" +
          shots().string() + R"("})");
    const json info = capture_screen();
    ASSERT_TRUE(info.is_object()) << program.log_text();
    const auto saved = test::wait_png(shots());
    ASSERT_TRUE(saved) << program.log_text();
    ASSERT_TRUE(same_pixels(*saved, backdrop)) << "the automatic save is the screen";

    // The preview card's and Home's Save as…: a PNG and a JPEG by the extension chosen.
    const fs::path as_png = out() / "card copy.png";
    const json answer = parsed(
        program.invoke("capture_save_as", json{{"id", 1}, {"path", as_png.string()}}.dump()));
    ASSERT_TRUE(answer.is_object()) << answer << program.log_text();
    EXPECT_EQ(answer.value("savedPath", ""), as_png.string());
    const auto written = read_png(as_png);
    ASSERT_TRUE(written);
    EXPECT_TRUE(same_pixels(*written, backdrop));
    const fs::path as_jpeg = out() / "card.jpg";
    ASSERT_TRUE(parsed(program.invoke("capture_save_as",
                                      json{{"id", 1}, {"path", as_jpeg.string()}}.dump()))
                    .is_object());
    const auto jpeg = test::read_bytes(as_jpeg);
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 3),
              (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));

    // History → the item → Save as: the stored picture under the chosen name.
    ASSERT_TRUE(info.contains("historyId") && info["historyId"].is_number()) << info;
    const fs::path from_history = out() / "from history.png";
    EXPECT_EQ(
        program.invoke("history_save_as",
                       json{{"id", info["historyId"]}, {"path", from_history.string()}}.dump()),
        "null");
    const auto stored = read_png(from_history);
    ASSERT_TRUE(stored) << program.log_text();
    EXPECT_TRUE(same_pixels(*stored, backdrop));
    EXPECT_EQ(program.stop(), 0);
}

// ---- running capture tools ---------------------------------------------------------------------

// Another screenshot tool running beside the program, as /proc shows it: a process whose
// executable is named "flameshot".
struct RunningTool {
    test::ScratchDir dir;
    pid_t pid = -1;
    explicit RunningTool(const char* name) {
        const fs::path exe = dir.path() / name;
        fs::copy_file("/bin/sleep", exe);
        fs::permissions(exe, fs::perms::owner_all);
        pid = ::fork();
        if (pid == 0) {
            ::execl(exe.c_str(), name, "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RunningTool() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST_F(ServicesRoad, HomesHintNamesARunningLinuxCaptureTool) {
    RunningTool flameshot("flameshot");
    ASSERT_GT(flameshot.pid, 0);
    start(R"("capture": {"showPreview": false})");
    const json apps = parsed(program.invoke_when_ready("capture_apps"));
    ASSERT_TRUE(apps.is_array()) << apps << program.log_text();
    EXPECT_NE(std::find(apps.begin(), apps.end(), json("Flameshot")), apps.end()) << apps;
    EXPECT_EQ(program.stop(), 0);
}

// ---- the viewer's drag ------------------------------------------------------------------------

TEST_F(ServicesRoad, DraggingTheViewersPictureHandsItsFileToTheDropTarget) {
    screen.picture_window(0, 0, known_picture(kWidth, kHeight), "Backdrop");
    screen.sync();
    start(R"("capture": {"showPreview": false})");
    const fs::path picture = out() / "holiday 1.png";
    test::write_file(picture, core::encode_png(known_picture(64, 48).view(), false).value());
    ASSERT_TRUE(
        parsed(program.invoke_when_ready("viewer_open", json{{"path", picture.string()}}.dump()))
            .is_object())
        << program.log_text();

    test::XdndTarget target(server.display(), 500, 300, true);
    ASSERT_TRUE(target.ok());
    // The user holds the button on the viewer's picture and drags it onto the target.
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 80 80 mousedown 1"));
    std::string answer;
    std::thread drag([&] { answer = program.invoke("drag_viewer", ""); });
    for (int step = 0;
         !target.wait([](const auto& s) { return s.positions >= 1; }, 500ms) && step < 120; ++step)
        ASSERT_TRUE(
            test::xdotool(server.display(), fmt::format("mousemove {} {}", 560 + step % 2, 360)));
    ASSERT_GE(target.seen().positions, 1) << program.log_text();
    ASSERT_TRUE(test::xdotool(server.display(), "mouseup 1"));
    drag.join();
    ASSERT_TRUE(target.wait([](const auto& s) { return s.drops == 1; }));
    EXPECT_EQ(answer, R"("copied")") << program.log_text();
    EXPECT_EQ(target.seen().uris, "file://" + out().string() + "/holiday%201.png\r\n");
    EXPECT_EQ(program.stop(), 0);
}

// ---- a redacting workflow ---------------------------------------------------------------------

constexpr int kTextX = 120, kTextY = 140, kTextW = 660, kTextH = 160;

TEST_F(ServicesRoad, AWorkflowRedactsTheEmailAndCardNumberThenSavesAndCopies) {
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian xclip)";
    ASSERT_TRUE(test::have_tool("tesseract"))
        << "tesseract is not installed (Debian tesseract-ocr)";
    const core::Image white{kWidth, kHeight,
                            std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 255)};
    screen.picture_window(0, 0, white, "Backdrop");
    const auto page = ocr::testing::render_page(
        kTextW, kTextH, {"Mail jane.doe@example.com today", "Card 4111 1111 1111 1111 paid"},
        26.0f);
    screen.picture_window(kTextX, kTextY, page.image, "Invoice");
    screen.sync();
    start(
        R"("capture": {"showPreview": false}, "output": {"autoSave": false, "clipboard": "none"},)"
        R"( "workflows": [{"id": "report", "name": "Bug report", "enabled": true,)"
        R"( "when": {"app": "", "titleContains": "", "textContains": "", "sources": []},)"
        R"( "steps": [{"kind": "redact"}, {"kind": "save", "folder": ")" +
        out().string() + R"("}, {"kind": "copyImage"}]}])");
    ASSERT_TRUE(capture_screen().is_object()) << program.log_text();
    const auto saved = test::wait_png(out());
    ASSERT_TRUE(saved) << program.log_text();
    ASSERT_EQ(saved->width, std::uint32_t{kWidth});

    // Each word's ink box on the screen: the personal ones hold no dark ink any more, the others
    // are as they were.
    int covered = 0;
    for (const auto& line : page.lines)
        for (const auto& word : line) {
            const bool personal = word.text.find('@') != std::string::npos || word.text == "4111" ||
                                  word.text == "1111";
            int dark = 0, changed = 0, total = 0;
            for (int y = int(word.y); y < int(word.y + word.h); ++y)
                for (int x = int(word.x); x < int(word.x + word.w); ++x) {
                    const std::uint8_t* was = page.image.pixel(x, y);
                    const std::uint8_t* now = saved->pixel(x + kTextX, y + kTextY);
                    dark += now[1] < 64;
                    changed += std::memcmp(was, now, 3) != 0;
                    ++total;
                }
            if (personal) {
                EXPECT_EQ(dark, 0) << word.text;
                EXPECT_GT(changed, total / 4) << word.text;
                ++covered;
            } else {
                EXPECT_EQ(changed, 0) << word.text;
            }
        }
    EXPECT_EQ(covered, 5);
    // Read again, the saved picture shows the plain words and none of the personal data.
    const fs::path saved_file =
        test::wait_in_folder<fs::path>(out(), [](const fs::path& f) -> std::optional<fs::path> {
            if (f.extension() == ".png") return f;
            return std::nullopt;
        }).value();
    const auto read = test::run_command("tesseract " + test::quote(saved_file) + " - 2>/dev/null");
    EXPECT_NE(read.out.find("Mail"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("paid"), std::string::npos) << read.out;
    EXPECT_EQ(read.out.find("example"), std::string::npos) << read.out;
    EXPECT_EQ(read.out.find("4111"), std::string::npos) << read.out;

    // The copy step put the same picture on the clipboard.
    program.wait_for_log("workflow 'Bug report' ran");
    const fs::path clip = program.home() / "clipboard.png";
    const auto got = test::run_command(
        server.env_prefix() + "xclip -selection clipboard -t image/png -o > " + test::quote(clip));
    EXPECT_EQ(got.status, 0);
    const auto copied = read_png(clip);
    ASSERT_TRUE(copied) << program.log_text();
    EXPECT_TRUE(same_pixels(*copied, *saved));
    const std::string log = program.log_text();
    EXPECT_EQ(log.find("redact.textUnchecked"), std::string::npos) << log;
    EXPECT_EQ(log.find("workflow.partial"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

// ---- trimming a recording ---------------------------------------------------------------------

TEST_F(ServicesRoad, TrimmingARecording600PixelsWideGivesAFileFfmpegDecodes) {
    ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    screen.picture_window(0, 0, known_picture(kWidth, kHeight), "Backdrop");
    screen.sync();
    start(R"("capture": {"showPreview": false, "videoFps": 15, "videoMaxSecs": 3,)"
          R"( "videoAudio": false, "videoMic": false, "videoWebcam": false},)"
          R"( "output": {"autoSave": true, "saveDir": ")" +
              shots().string() + R"("})",
          {"capture", "video"});
    ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << program.log_text();
    // A region 600 pixels wide.
    ASSERT_TRUE(test::xdotool(server.display(),
                              "mousemove 100 100 mousedown 1 mousemove 400 300 "
                              "mousemove 700 438 mouseup 1"));
    const auto mp4 =
        test::wait_in_folder<fs::path>(shots(), [](const fs::path& f) -> std::optional<fs::path> {
            if (f.extension() == ".mp4") return f;
            return std::nullopt;
        });
    ASSERT_TRUE(mp4) << program.log_text();
    json info;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    program.wait_for_log("recording saved");
    do {
        info = parsed(program.invoke_when_ready("gif_info", R"({"id": 1})"));
    } while (!info.is_object() && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(info.is_object()) << program.log_text();
    EXPECT_EQ(info.value("width", 0), 600) << info;

    const json trimmed =
        parsed(program.invoke("gif_trim", R"({"id": 1, "startMs": 300, "endMs": 2000})"));
    ASSERT_TRUE(trimmed.is_object()) << trimmed << program.log_text();
    const auto file = fs::path(trimmed.value("savedPath", ""));
    ASSERT_TRUE(fs::exists(file)) << trimmed;
    expect_decodes_at_width(file, 600);
    // The program is still there and answers.
    EXPECT_TRUE(parsed(program.invoke("gif_info", R"({"id": 1})")).is_object());
    EXPECT_EQ(program.stop(), 0);
}

// ---- trimming recordings of every width -------------------------------------------------------

// The program on a screen wider than 1920 pixels, recording one region after another as the main
// window's Video button and the overlay ask.
class TrimWidthsRoad : public ::testing::Test {
protected:
    static constexpr int kScreenW = 2000, kScreenH = 1000;
    void SetUp() override {
        ASSERT_XVFB(server);
        ASSERT_TRUE(screen.ok());
        screen.watch_root();
        ASSERT_TRUE(test::have_tool("xdotool")) << "xdotool is not installed (Debian xdotool)";
        ASSERT_TRUE(test::have_tool("ffmpeg")) << "ffmpeg is not installed (Debian ffmpeg)";
    }
    fs::path shots() const { return program.home() / "shots"; }

    test::Xvfb server{{.width = kScreenW, .height = kScreenH, .extra_args = {"-br"}}};
    test::X11Client screen{server.display()};
    test::Program program;
};

// The widths the decoder's colour conversion does not write in whole blocks (598, 602, 638) and
// common screen widths, each recorded, trimmed on its card and the trimmed file decoded by FFmpeg
// without an error; the program answers after each.
TEST_F(TrimWidthsRoad, EveryWidthIsTrimmedIntoAFileFfmpegDecodes) {
    screen.picture_window(0, 0, known_picture(kScreenW, kScreenH), "Backdrop");
    screen.sync();
    fs::create_directories(shots());
    program.write_config(R"({"version": 1, "state": {"firstRunDone": true, "setupDone": true},)"
                         R"( "capture": {"showPreview": false, "videoFps": 15, "videoMaxSecs": 3,)"
                         R"( "videoAudio": false, "videoMic": false, "videoWebcam": false},)"
                         R"( "output": {"autoSave": true, "saveDir": ")" +
                         shots().string() + R"("}})");
    ASSERT_TRUE(test::xdotool(server.display(), "mousemove 5 5"));
    ASSERT_TRUE(
        program.start({.display = server.display(), .args = {"--tray"}, .test_transport = true}))
        << program.error();
    constexpr int kX = 40, kY = 60, kH = 338;
    std::uint64_t id = 0;
    for (const int width : {598, 600, 602, 638, 1366, 1920}) {
        SCOPED_TRACE(width);
        ++id;
        // What an earlier recording mapped is behind us.
        while (screen.wait_mapped_class("ZarvelleOverlay", 1s)) {
        }
        ASSERT_EQ(program.invoke_when_ready("capture", R"({"mode": {"kind": "video"}})"), "null");
        ASSERT_TRUE(screen.wait_mapped_class("ZarvelleOverlay")) << program.log_text();
        ASSERT_TRUE(test::xdotool(
            server.display(),
            fmt::format("mousemove {} {} mousedown 1 mousemove {} {} mousemove {} {} mouseup 1", kX,
                        kY, kX + width / 2, kY + kH / 2, kX + width, kY + kH)));
        // The recording is on its card once it is saved (it stops by itself after 3 s).
        json info;
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        do {
            info = parsed(program.invoke("gif_info", json{{"id", id}}.dump()));
            if (!info.is_object()) std::this_thread::sleep_for(200ms);
        } while (!info.is_object() && std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(info.is_object()) << program.log_text();
        ASSERT_EQ(info.value("width", 0), width) << info;
        ASSERT_EQ(info.value("kind", ""), "mp4") << info;

        const json trimmed = parsed(
            program.invoke("gif_trim", json{{"id", id}, {"startMs", 300}, {"endMs", 2000}}.dump()));
        ASSERT_TRUE(trimmed.is_object()) << trimmed << program.log_text();
        const auto file = fs::path(trimmed.value("savedPath", ""));
        ASSERT_TRUE(fs::exists(file)) << trimmed;
        expect_decodes_at_width(file, width);
        // The program is still there and answers.
        EXPECT_TRUE(parsed(program.invoke("gif_info", json{{"id", id}}.dump())).is_object());
    }
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
