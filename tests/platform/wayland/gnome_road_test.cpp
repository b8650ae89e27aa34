// The program on a GNOME desktop (gnome-shell headless, tests/support/gnome_session.h), as a user
// runs it: GNOME takes the clipboard only from the client with the keyboard focus and offers no
// data control, so each capture's copy goes through a small window of the program's own that
// takes the focus. `zarvelle capture fullscreen` from a second process and a region dragged on
// the overlay each leave their picture on the clipboard as image/png, the same picture as the
// saved file; a window capture is the window the user picks in GNOME's own Screenshot dialog; a
// text capture leaves the text it read, which the history then finds; on a seat
// without a keyboard no window can have the focus, and the capture then
// says it could not copy. GNOME has no tray host: a start in the background says once, in a
// desktop notification, where the program is, a second start opens the main window, and the
// window's Exit ends the program. A start in the background flashes nothing on the screen (as
// Mutter's own ScreenCast sees every frame), and a capture and a recording leave no file in the
// desktop's pictures folder. Where gnome-shell cannot start these tests say why and skip.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/support/folder_wait.h"
#include "tests/support/gnome_session.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_clipboard.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// The program in a private home whose settings save every capture as PNG into `shots`, on the
// GNOME desktop `g`.
class GnomeProgram : public test::Program {
public:
    explicit GnomeProgram(const test::GnomeSession& g) : m_gnome(g) {
        fs::create_directories(shots());
        // The same user's pictures folder as the desktop's, where its portal leaves screenshots.
        fs::create_directories(home() / "config");
        std::ofstream(home() / "config" / "user-dirs.dirs")
            << "XDG_PICTURES_DIR=\"" << (g.home() / "Pictures").string() << "\"\n";
        write_config(
            R"({"capture": {"showPreview": false}, "output": {"autoSave": true, "saveDir": ")" +
            shots().string() + R"("}})");
    }
    fs::path shots() const { return home() / "shots"; }
    // With `errors`, its error output goes to that file.
    bool start_with(std::vector<std::string> args, const fs::path& errors = {}) {
        return start({.args = std::move(args),
                      .session_bus = m_gnome.bus_address(),
                      .env = m_gnome.program_env(home() / "run"),
                      .test_transport = true,
                      .stderr_file = errors});
    }

private:
    const test::GnomeSession& m_gnome;
};

std::size_t pixels_apart(const core::Image& a, const core::Image& b) {
    if (a.width != b.width || a.height != b.height) return a.data.size() / 4;
    std::size_t apart = 0;
    for (std::size_t i = 0; i + 3 < a.data.size(); i += 4)
        apart += a.data[i] != b.data[i] || a.data[i + 1] != b.data[i + 1] ||
                 a.data[i + 2] != b.data[i + 2];
    return apart;
}

// Waits (bounded) until the overlay shows: the screen, written to `now`, has changed from `desk`.
bool overlay_shown(const test::GnomeSession& gnome, const core::Image& desk, const fs::path& now) {
    return test::poll_until([&] {
        if (!gnome.screen(now)) return false;
        const auto seen = core::decode_png(test::read_bytes(now), 1u << 24);
        return seen && pixels_apart(*seen, desk) > desk.data.size() / 8;
    });
}

// Asks for a capture of `mode` from a second process and, once its overlay shows (the screen
// changed from its picture before the ask, both pictures kept in `folder`), drags `drag`
// ("x1,y1,x2,y2") on it.
::testing::AssertionResult drag_on_overlay(test::GnomeSession& gnome, const GnomeProgram& program,
                                           const std::string& mode, const std::string& drag,
                                           const fs::path& folder) {
    const fs::path before = folder / "before.png";
    if (!gnome.screen(before))
        return ::testing::AssertionFailure() << "no picture of the screen: " << gnome.logs();
    const auto desk = core::decode_png(test::read_bytes(before), 1u << 24);
    if (!desk) return ::testing::AssertionFailure() << "the screen's picture does not decode";
    if (program.run_second({"capture", mode}) != 0)
        return ::testing::AssertionFailure() << "`zarvelle capture " << mode << "` failed";
    if (!overlay_shown(gnome, *desk, folder / "now.png"))
        return ::testing::AssertionFailure() << "no overlay appeared; the log:\n"
                                             << program.log_text();
    if (!gnome.send("drag:" + drag))
        return ::testing::AssertionFailure() << "the drag did not reach the desktop";
    return ::testing::AssertionSuccess();
}

TEST(GnomeRoad, ACaptureFromASecondProcessAndADraggedRegionAreOnTheClipboard) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    test::ScratchDir scratch{"zvtest-gnomeclip"};
    GnomeProgram program(gnome);
    ASSERT_TRUE(program.start_with({"--tray"})) << program.error();
    program.wait_for_log("startup: tray + hotkeys ready");
    const std::string env = gnome.env_prefix();

    // `zarvelle capture fullscreen` from a second process, as a key binding runs it.
    EXPECT_EQ(program.run_second({"capture", "fullscreen"}), 0);
    const auto full = test::wait_png(program.shots());
    ASSERT_TRUE(full) << "no PNG was saved; the log:\n" << program.log_text();
    EXPECT_EQ(full->width, static_cast<std::uint32_t>(gnome.width()));
    const auto board = test::wait_pasted_png(env, scratch.path() / "full.png");
    ASSERT_TRUE(board) << "the clipboard holds no image/png but:\n"
                       << test::pasted_types(env) << "\nthe log:\n"
                       << program.log_text();
    EXPECT_EQ(*board, *full) << "the clipboard holds another picture than the saved capture";
    for (const auto& e : fs::directory_iterator(program.shots())) fs::remove(e.path());

    // A region dragged on the overlay, once the overlay shows (the screen changes under it).
    ASSERT_TRUE(drag_on_overlay(gnome, program, "region", "100,120,420,300", scratch.path()));
    const auto region = test::wait_png(program.shots());
    ASSERT_TRUE(region) << "no PNG was saved; the log:\n" << program.log_text();
    EXPECT_EQ(region->width, 321u);
    EXPECT_EQ(region->height, 181u);
    const auto pasted = test::wait_pasted_png(env, scratch.path() / "region.png");
    ASSERT_TRUE(pasted) << "the clipboard holds no image/png but:\n"
                        << test::pasted_types(env) << "\nthe log:\n"
                        << program.log_text();
    EXPECT_EQ(*pasted, *region) << "the clipboard holds another picture than the saved region";
    const std::string log = program.log_text();
    EXPECT_NE(log.find("through data-device from a focus window of its own"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("clipboard: refused"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

// The box of the dark pixels of a picture: where the text window's letters stand.
struct DarkBox {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};
DarkBox dark_box(const core::Image& picture) {
    DarkBox box{int(picture.width), int(picture.height), -1, -1};
    for (int y = 0; y < int(picture.height); ++y)
        for (int x = 0; x < int(picture.width); ++x) {
            const std::uint8_t* p = &picture.data[(std::size_t(y) * picture.width + x) * 4];
            if (p[0] + p[1] + p[2] >= 3 * 96) continue;
            box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x),
                   std::max(box.y1, y)};
        }
    return box;
}

std::string one_spaced(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(GnomeRoad, ATextCaptureLeavesTheTextItReadOnTheClipboardAndInTheHistory) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    test::ScratchDir scratch{"zvtest-gnometext"};
    ASSERT_TRUE(gnome.show_text("Road text seven|on the GNOME desktop")) << gnome.logs();
    const fs::path before = scratch.path() / "before.png";
    std::optional<core::Image> desk;
    DarkBox letters;
    ASSERT_TRUE(test::poll_until([&] {
        if (!gnome.screen(before)) return false;
        auto seen = core::decode_png(test::read_bytes(before), 1u << 24);
        if (!seen) return false;
        desk = std::move(*seen);
        letters = dark_box(*desk);
        return letters.x1 > letters.x0 && letters.x1 - letters.x0 < gnome.width() / 2;
    })) << "the text window never stood alone on the screen";
    const std::string env = gnome.env_prefix();
    ASSERT_TRUE(test::wl_copy_text(env, "someone else's text"));

    GnomeProgram program(gnome);
    ASSERT_TRUE(program.start_with({"--tray"})) << program.error();
    program.wait_for_log("startup: tray + hotkeys ready");
    EXPECT_EQ(program.run_second({"capture", "text"}), 0);
    const fs::path now = scratch.path() / "now.png";
    ASSERT_TRUE(overlay_shown(gnome, *desk, now)) << "no overlay appeared; the log:\n"
                                                  << program.log_text();
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        fs::copy_file(now, fs::path(keep) / "gnome-text-overlay.png",
                      fs::copy_options::overwrite_existing);
    constexpr int kMargin = 24;
    ASSERT_TRUE(gnome.send("drag:" + std::to_string(letters.x0 - kMargin) + "," +
                           std::to_string(letters.y0 - kMargin) + "," +
                           std::to_string(letters.x1 + kMargin) + "," +
                           std::to_string(letters.y1 + kMargin)));
    const std::string expected = "Road text seven on the GNOME desktop";
    std::string pasted;
    EXPECT_TRUE(test::poll_until([&] {
        pasted = test::run_command(env + "wl-paste -n 2>/dev/null").out;
        return pasted != "someone else's text" && !pasted.empty();
    })) << "the clipboard kept the other program's text; the log:\n"
        << program.log_text();
    EXPECT_EQ(one_spaced(pasted), expected) << program.log_text();

    // The history holds the capture with the text it read, which a search finds.
    const nlohmann::json found = nlohmann::json::parse(
        program.invoke("history_list", R"({"query":{"text":"seven"}})"), nullptr, false);
    ASSERT_TRUE(found.is_object()) << program.log_text();
    ASSERT_EQ(found["items"].size(), 1u) << found.dump() << "\n" << program.log_text();
    const nlohmann::json read =
        nlohmann::json::parse(program.invoke("ocr_capture", R"({"id":1})"), nullptr, false);
    ASSERT_TRUE(read.is_object()) << program.log_text();
    EXPECT_EQ(read["text"], pasted);
    // The program says it kept the selection once no cancel came within a moment.
    const std::string log = program.wait_for_log("clipboard: offered");
    EXPECT_NE(log.find("through data-device from a focus window of its own"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("clipboard: refused"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

// The box of the pixels within `tolerance` of a colour (BGRA pictures); x1 < x0 when none.
DarkBox colour_box(const core::Image& picture, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                   int tolerance) {
    DarkBox box{int(picture.width), int(picture.height), -1, -1};
    for (int y = 0; y < int(picture.height); ++y)
        for (int x = 0; x < int(picture.width); ++x) {
            const std::uint8_t* p = &picture.data[(std::size_t(y) * picture.width + x) * 4];
            if (std::abs(p[2] - r) > tolerance || std::abs(p[1] - g) > tolerance ||
                std::abs(p[0] - b) > tolerance)
                continue;
            box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x),
                   std::max(box.y1, y)};
        }
    return box;
}

// GNOME tells no program where windows are; `zarvelle capture window` lets the user pick one in
// the desktop's own Screenshot dialog ("Grab the current window", then "Share"), driven here
// through RemoteDesktop, and the capture is that window: its pixels as the screen shows them.
TEST(GnomeRoad, AWindowCaptureIsTheWindowTheUserPicksInTheDesktopsDialog) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    test::ScratchDir scratch{"zvtest-gnomewindow"};
    ASSERT_TRUE(gnome.show_text("Pick me", "600x400", "#ff00ff")) << gnome.logs();
    const auto screen = [&](const char* name) -> std::optional<core::Image> {
        const fs::path file = scratch.path() / name;
        if (!gnome.screen(file)) return std::nullopt;
        auto seen = core::decode_png(test::read_bytes(file), 1u << 24);
        if (!seen) return std::nullopt;
        return std::move(*seen);
    };
    std::optional<core::Image> desk;
    DarkBox magenta;
    const auto window_shows = [&] {
        desk = screen("desk.png");
        if (!desk) return false;
        magenta = colour_box(*desk, 255, 0, 255, 0);
        return magenta.x1 - magenta.x0 > 500;
    };
    ASSERT_TRUE(test::poll_until(window_shows)) << "the window never showed";

    GnomeProgram program(gnome);
    ASSERT_TRUE(program.start_with({"--tray"})) << program.error();
    program.wait_for_log("startup: tray + hotkeys ready");
    EXPECT_EQ(program.run_second({"capture", "window"}), 0);
    // The dialog's blue: its button at the top right ("Take Screenshot", then "Share" in the next
    // dialog) and, in the first, the dot of the chosen "Grab the whole screen".
    struct Blue {
        DarkBox button, dot;
    };
    const auto blue = [&](Blue& at) {
        const auto seen = screen("dialog.png");
        if (!seen) return false;
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
            fs::copy_file(scratch.path() / "dialog.png", fs::path(keep) / "gnome-window-dialog.png",
                          fs::copy_options::overwrite_existing);
        const DarkBox all = colour_box(*seen, 53, 132, 228, 16);
        if (all.x1 - all.x0 < 60) return false;
        at = {{all.x1, all.y1, -1, -1}, {all.x1, all.y1, -1, -1}};
        for (int y = all.y0; y <= all.y1; ++y)
            for (int x = all.x0; x <= all.x1; ++x) {
                const std::uint8_t* p = &seen->data[(std::size_t(y) * seen->width + x) * 4];
                if (std::abs(p[2] - 53) > 16 || std::abs(p[1] - 132) > 16 ||
                    std::abs(p[0] - 228) > 16)
                    continue;
                DarkBox& box = x >= all.x1 - 250 ? at.button : at.dot;
                box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x),
                       std::max(box.y1, y)};
            }
        return at.button.x1 - at.button.x0 > 60 && at.button.y1 - at.button.y0 < 60;
    };
    const auto centre = [](const DarkBox& b) {
        return std::to_string((b.x0 + b.x1) / 2) + "," + std::to_string((b.y0 + b.y1) / 2);
    };
    Blue first;
    ASSERT_TRUE(test::poll_until([&] { return blue(first) && first.dot.x1 >= first.dot.x0; }))
        << "no screenshot dialog came; the log:\n"
        << program.log_text();
    // "Grab the current window" is the choice below the chosen one: its label is clicked.
    const std::string window_choice = std::to_string(first.dot.x1 + 100) + "," +
                                      std::to_string((first.dot.y0 + first.dot.y1) / 2 + 37);
    ASSERT_TRUE(gnome.send("move:" + window_choice +
                           " click sleep:0.5 move:" + centre(first.button) + " click"));
    Blue second;
    ASSERT_TRUE(test::poll_until([&] {
        return blue(second) && second.dot.x1 < second.dot.x0 &&
               centre(second.button) != centre(first.button);
    })) << "no sharing dialog came; the log:\n"
        << program.log_text();
    ASSERT_TRUE(gnome.send("move:" + centre(second.button) + " click"));

    const auto picked = test::wait_png(program.shots());
    ASSERT_TRUE(picked) << "no PNG was saved; the log:\n" << program.log_text();
    EXPECT_LT(picked->width, std::uint32_t(gnome.width()));
    EXPECT_LT(picked->height, std::uint32_t(gnome.height()));
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS")) {
        fs::copy_file(scratch.path() / "desk.png", fs::path(keep) / "gnome-window-desk.png",
                      fs::copy_options::overwrite_existing);
        for (const auto& e : fs::directory_iterator(program.shots()))
            fs::copy_file(e.path(), fs::path(keep) / "gnome-window-picked.png",
                          fs::copy_options::overwrite_existing);
    }
    // The screen where the window stands, taken again now: the shell's own banners (its "Screen
    // Lock disabled" at start) may lie over the window's top in the first picture, and a window
    // capture holds none of them.
    ASSERT_TRUE(test::poll_until(window_shows)) << "the window went away";
    const DarkBox inside = colour_box(*picked, 255, 0, 255, 0);
    ASSERT_GT(inside.x1, inside.x0) << "the capture holds none of the window's colour";
    EXPECT_EQ(inside.x1 - inside.x0, magenta.x1 - magenta.x0);
    EXPECT_EQ(inside.y1 - inside.y0, magenta.y1 - magenta.y0);
    // The capture is the screen's pixels where the window stands.
    const int ox = magenta.x0 - inside.x0, oy = magenta.y0 - inside.y0;
    ASSERT_GE(ox, 0);
    ASSERT_GE(oy, 0);
    std::size_t apart = 0;
    for (std::uint32_t y = 0; y < picked->height; ++y)
        for (std::uint32_t x = 0; x < picked->width; ++x) {
            if (y + oy >= desk->height || x + ox >= desk->width) {
                ++apart;
                continue;
            }
            const std::uint8_t* a = &picked->data[(std::size_t(y) * picked->width + x) * 4];
            const std::uint8_t* b = &desk->data[(std::size_t(y + oy) * desk->width + (x + ox)) * 4];
            apart += a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
        }
    EXPECT_LE(apart, std::size_t(picked->width) * picked->height / 100)
        << apart << " pixels differ from the screen's";
    const std::string log = program.log_text();
    EXPECT_NE(log.find("window capture: the desktop's dialog lets the user pick the window"),
              std::string::npos)
        << log;
    EXPECT_EQ(program.stop(), 0);
}

TEST(GnomeRoad, WhereNoWindowCanHaveTheKeyboardTheCaptureSaysItCouldNotCopy) {
    test::GnomeSession gnome({.keyboard = false});
    SKIP_WITHOUT_GNOME(gnome);
    GnomeProgram program(gnome);
    ASSERT_TRUE(program.start_with({"capture", "fullscreen"})) << program.error();
    const auto full = test::wait_png(program.shots());
    ASSERT_TRUE(full) << "no PNG was saved; the log:\n" << program.log_text();
    const std::string log = program.wait_for_log("clipboard failed:");
    EXPECT_NE(log.find("clipboard: refused through data-device"), std::string::npos) << log;
    EXPECT_NE(log.find("clipboard failed: the desktop refused the clipboard"), std::string::npos)
        << log;
    // The card's Copy says so too.
    EXPECT_NE(
        program.invoke_when_ready("capture_copy", R"({"id": 1})").find("error.clipboardRefused"),
        std::string::npos);
    EXPECT_EQ(program.stop(), 0);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(GnomeRoad, WithNoTrayHostABackgroundStartSaysSoOnceASecondStartOpensTheWindowWhichQuits) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    GnomeProgram program(gnome);
    const fs::path errors = program.home() / "stderr.txt";
    ASSERT_TRUE(program.start_with({"--tray"}, errors)) << program.error();
    // The headless shell offers no org.freedesktop.Notifications, so the program's word that
    // it found no tray and sends the notification is what is checked.
    const std::string said = "tray: no StatusNotifier host on the bus";
    const std::string log = program.wait_for_log(said);
    ASSERT_NE(log.find(said), std::string::npos) << log;
    const std::string sent = program.wait_for_log("notification ");
    EXPECT_NE(sent.find("notification "), std::string::npos) << sent;
    EXPECT_EQ(program.run_second({}), 0);
    const std::string opened = program.wait_for_log("main window: page loaded");
    EXPECT_NE(opened.find("main window: page loaded"), std::string::npos) << opened;
    EXPECT_EQ(count_of(program.log_text(), said), 1u);
    // The page learns there is no tray and that a click on the overlay picks no window (GNOME
    // tells no program where windows are), and the window's Exit, which it then shows, quits.
    const nlohmann::json boot =
        nlohmann::json::parse(program.invoke("get_bootstrap"), nullptr, false);
    ASSERT_TRUE(boot.is_object()) << program.log_text();
    EXPECT_EQ(boot["trayHost"], false);
    EXPECT_EQ(boot["windowClick"], false);
    (void)program.invoke("app_quit");
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << program.log_text();
    // Without a tray, no icon is made for a tray that is not there (GTK's own would complain).
    const std::string printed = test::read_text(errors);
    EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << printed;
}

// The names of the files in a folder, sorted; none when it does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The frames of a watch that are (nearly) all white: a flash of the desktop's screenshot.
std::size_t white_frames(const std::vector<test::GnomeSession::WatchedFrame>& frames,
                         std::size_t from = 0) {
    std::size_t white = 0;
    for (std::size_t i = from; i < frames.size(); ++i) white += frames[i].white >= 0.9;
    return white;
}

// A user's day on GNOME as the autostart entry begins it: a start in the background, one region
// capture and a 3 s recording. Mutter's own ScreenCast, which makes no flash, watches every frame
// of the start: none is all white (the desktop's screenshot flash), as nothing grabs the screen
// at start; and the desktop's pictures folder, where its Screenshot portal writes, holds no new
// file afterwards, the saved captures being in the program's own folder.
TEST(GnomeRoad, ABackgroundStartARegionAndARecordingFlashNothingAtStartAndLeaveNoStrayFile) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    ASSERT_TRUE(gnome.seed_screencast()) << gnome.logs();
    test::ScratchDir scratch{"zvtest-gnomeday"};
    const fs::path pictures = gnome.home() / "Pictures";
    const std::vector<std::string> pictures_before = names_in(pictures);
    GnomeProgram program(gnome);
    program.write_config(R"({"capture": {"showPreview": false, "gifFps": 10, "gifMaxSecs": 3},)"
                         R"( "output": {"autoSave": true, "saveDir": ")" +
                         program.shots().string() + R"("}})");
    // The screen-cast choice the user made once (the seeded token), so no dialog shows.
    const fs::path token = program.home() / "data" / "com.orrindale.zarvelle" / "screencast-token";
    fs::create_directories(token.parent_path());
    std::ofstream(token) << test::GnomeSession::kCastToken << "\n";

    ASSERT_TRUE(gnome.watch()) << "Mutter's ScreenCast gave no frame:\n" << gnome.logs();
    ASSERT_TRUE(program.start_with({"--tray"})) << program.error();
    program.wait_for_log("startup: tray + hotkeys ready");
    // The start is over once the program answers a command (it has then gone through
    // everything it does at start).
    EXPECT_TRUE(nlohmann::json::parse(program.invoke("get_bootstrap"), nullptr, false).is_object())
        << program.log_text();
    const auto start = gnome.watched();
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(white_frames(start), 0u)
        << "the screen flashed white during the start (watch/whitest.png in " << gnome.dir()
        << "); the log:\n"
        << program.log_text();

    // One region, dragged once the overlay shows.
    ASSERT_TRUE(drag_on_overlay(gnome, program, "region", "100,120,420,300", scratch.path()));
    ASSERT_TRUE(test::wait_png(program.shots())) << "no PNG was saved; the log:\n"
                                                 << program.log_text();
    const std::size_t after_region = gnome.watched().size();

    // A GIF of 3 s, which ends by itself.
    ASSERT_TRUE(drag_on_overlay(gnome, program, "gif", "200,200,520,400", scratch.path()));
    // The recording begins once the desktop's stream sent its first picture, which a loaded
    // machine's Mutter may take most of the program's own minute for.
    const std::string began = program.wait_for_log("stream(s) of session");
    ASSERT_NE(began.find("stream(s) of session"), std::string::npos)
        << "the screen cast gave no picture; the log:\n"
        << began;
    const auto gif = test::wait_in_folder<fs::path>(
        program.shots(), [&](const fs::path& f) -> std::optional<fs::path> {
            if (f.extension() == ".gif") return f;
            return std::nullopt;
        });
    ASSERT_TRUE(gif) << "no GIF was saved; the log:\n" << program.log_text();
    program.wait_for_log("screencast: session closed");
    const auto all = gnome.unwatch();
    std::cout << "[ watched  ] " << start.size() << " frames of the start, "
              << white_frames(all, start.size()) - white_frames(all, after_region) << " white of "
              << after_region - start.size() << " during the region capture, "
              << white_frames(all, after_region) << " white of " << all.size() - after_region
              << " during the recording\n";

    EXPECT_EQ(names_in(pictures), pictures_before) << "files left in ~/Pictures";
    const std::vector<std::string> saved = names_in(program.shots());
    EXPECT_EQ(saved.size(), 2u) << ::testing::PrintToString(saved);
    EXPECT_EQ(program.stop(), 0);
}

// The program's windows come up painted: from its first frame on the screen a window shows its
// page, never a body the desktop shows through nor a white one. Mutter's ScreenCast watches every
// frame while the main window, the viewer and the editor each open (the shell's own map
// animation switched off, so that each frame shows the window as the program draws it); the
// share of the desktop's own colour in a frame is then either the share before the window came
// or the share once it has painted, never one between (a see-through body with its frame and
// shadow drawn), and no frame holds a white body (the pages are dark).
TEST(GnomeRoad, TheMainWindowTheViewerAndTheEditorComeUpPainted) {
    test::GnomeSession gnome;
    SKIP_WITHOUT_GNOME(gnome);
    test::ScratchDir scratch{"zvtest-gnomepaint"};
    ASSERT_EQ(test::run_command(gnome.env_prefix() +
                                "gsettings set org.gnome.desktop.interface enable-animations false "
                                "2>&1")
                  .status,
              0);
    // A picture to open, and the desktop's colour where the windows come.
    const fs::path picture = scratch.path() / "picture.png";
    {
        core::Image image;
        image.width = 320;
        image.height = 200;
        image.data.assign(std::size_t(image.width) * image.height * 4, 0x40);
        const auto png = core::encode_png(image.view(), true);
        ASSERT_TRUE(png);
        test::write_file(picture, *png);
    }
    const fs::path desk_file = scratch.path() / "desk.png";
    ASSERT_TRUE(gnome.screen(desk_file)) << gnome.logs();
    const auto desk = core::decode_png(test::read_bytes(desk_file), 1u << 24);
    ASSERT_TRUE(desk);
    const std::uint8_t* at = desk->pixel(desk->width / 2, desk->height - 40);
    const std::string desktop_colour = fmt::format("{:02x}{:02x}{:02x}", at[2], at[1], at[0]);

    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    const Row rows[] = {{"main window", {}},
                        {"viewer", {picture.string()}},
                        {"editor", {"--edit", picture.string()}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GnomeProgram program(gnome);
        program.write_config(
            R"({"general": {"theme": "dark"}, "capture": {"showPreview": false}})");
        ASSERT_TRUE(program.start_with({"--tray"})) << program.error();
        program.wait_for_log("startup: tray + hotkeys ready");
        ASSERT_TRUE(gnome.watch(desktop_colour, std::getenv("ZV_KEEP_SCREENSHOTS") != nullptr))
            << gnome.logs();
        const auto first = gnome.watched();
        ASSERT_FALSE(first.empty());
        const double before = first.front().coloured;
        EXPECT_EQ(program.run_second(row.args), 0);
        // Until the window covers a good part of the desktop, then one more picture of the
        // screen (a second ScreenCast session) for the frames up to its painted state.
        EXPECT_TRUE(test::poll_until([&] {
            const auto frames = gnome.watched();
            return !frames.empty() && frames.back().coloured < before - 0.1;
        })) << "the window never covered the desktop; the log:\n"
            << program.log_text();
        ASSERT_TRUE(gnome.screen(scratch.path() / "after.png"));
        const auto frames = gnome.unwatch();
        ASSERT_GE(frames.size(), 2u);
        const double after = frames.back().coloured, area = before - after;
        const double white_before = frames.front().white;
        // A strip of the desktop the height of a title bar across the window is between.
        const double margin = std::max(0.01, area / 50);
        std::size_t between = 0, white = 0;
        std::string shares;
        for (const auto& f : frames) {
            shares += fmt::format(" {:.3f}/{:.3f}", f.coloured, f.white);
            between += f.coloured < before - margin && f.coloured > after + margin;
            white += f.white > white_before + area / 4;
        }
        if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS")) {
            const fs::path kept = fs::path(keep) / ("gnome-paint-" + std::string(row.name));
            fs::remove_all(kept);
            fs::copy(gnome.watch_dir(), kept, fs::copy_options::recursive);
        }
        std::cout << "[ watched  ] " << row.name << ": " << frames.size()
                  << " frames (desktop/white share):" << shares << "\n";
        EXPECT_EQ(between, 0u) << "frames where the window showed the desktop through its body";
        EXPECT_EQ(white, 0u) << "frames where the window's body was white";
        EXPECT_EQ(program.stop(), 0);
    }
}

}  // namespace
}  // namespace zv::app
