// The clipboard on a wlroots desktop, as a user meets it: another program has copied a text
// (wl-copy), then `zarvelle capture fullscreen` from a second process, the first one running in
// the background, leaves the capture on the clipboard as image/png, the same picture as the saved
// file, set through the compositor's data control, with no window of ours ever used.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland_clipboard.h"
#include "tests/support/wayland_session.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

constexpr int kClipboardWidth = 320;
constexpr int kClipboardHeight = 240;

// A picture whose neighbouring pixels differ, shown as the desktop's background.
fs::path write_picture(const fs::path& dir) {
    core::Image img{kClipboardWidth, kClipboardHeight,
                    std::vector<std::uint8_t>(std::size_t(kClipboardWidth) * kClipboardHeight * 4)};
    for (int y = 0; y < kClipboardHeight; ++y)
        for (int x = 0; x < kClipboardWidth; ++x) {
            std::uint8_t* p =
                img.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            p[0] = static_cast<std::uint8_t>(x * 5);
            p[1] = static_cast<std::uint8_t>(y * 3 + x);
            p[2] = 0x60;
            p[3] = 0xFF;
        }
    const auto png = core::encode_png(img.view(), true);
    EXPECT_TRUE(png);
    const fs::path path = dir / "known.png";
    test::write_file(path, *png);
    return path;
}

TEST(WaylandClipboardRoad, ACaptureFromASecondProcessReplacesAnotherProgramsText) {
    test::ScratchDir scratch{"zvtest-wlclip"};
    test::WaylandSession desktop({.width = kClipboardWidth,
                                  .height = kClipboardHeight,
                                  .background = write_picture(scratch.path())});
    ASSERT_WAYLAND(desktop);
    ASSERT_TRUE(test::have_tool("wl-copy")) << "wl-copy is not installed (Debian wl-clipboard)";
    test::Program program;
    const fs::path shots = program.home() / "shots";
    fs::create_directories(shots);
    program.write_config(
        R"({"capture": {"showPreview": false}, "output": {"autoSave": true, "saveDir": ")" +
        shots.string() + R"("}})");
    ASSERT_TRUE(program.start({.args = {"--tray"},
                               .session_bus = desktop.bus_address(),
                               .env = desktop.program_env(program.home() / "run")}))
        << program.error();
    program.wait_for_log("startup: tray + hotkeys ready");

    const std::string env = desktop.env_prefix();
    ASSERT_TRUE(test::wl_copy_text(env, "another program's text"))
        << test::pasted_types(env) << desktop.logs();
    EXPECT_EQ(program.run_second({"capture", "fullscreen"}), 0);
    const auto saved = test::wait_png(shots);
    ASSERT_TRUE(saved) << "no PNG was saved; the log:\n" << program.log_text();
    const auto board = test::wait_pasted_png(env, scratch.path() / "pasted.png");
    ASSERT_TRUE(board) << "the clipboard holds no image/png but:\n"
                       << test::pasted_types(env) << "\nthe log:\n"
                       << program.log_text();
    EXPECT_EQ(*board, *saved) << "the clipboard holds another picture than the saved capture";
    const std::string log = program.log_text();
    EXPECT_NE(log.find("through wlr-data-control"), std::string::npos) << log;
    EXPECT_EQ(log.find("clipboard: refused"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
