// A capture that a Redact workflow matches, as a user meets it: the program on a private Xvfb
// with "Save automatically" and the image clipboard on, over another program's window that shows
// an e-mail address and a card number. The saved file, the library's image store and the X
// clipboard (read by xclip) hold the secrets only pixelated, while the rest of the text is as it
// was on the screen.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-ocr/rendered_page.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The screen size and the text window's place on it. The text ends at x 120 + 760 = 880 and y 110
// + 190 = 300, inside 1280 x 800, so the word boxes can be looked up in a full-screen picture
// without a bounds check.
constexpr int kRedactWidth = 1280;
constexpr int kRedactHeight = 800;
constexpr int kTextX = 120, kTextY = 110, kTextW = 760, kTextH = 190;

// Ink pixels (dark text) inside a word's box of a captured screen.
int ink_in(const core::Image& screen, const ocr::testing::RenderedWord& word) {
    // Word boxes are relative to the rendered page, so kTextX and kTextY shift them to screen
    // positions: a word at (10, 20) is read from (130, 130). Fractions are cut off, and the right
    // and bottom edges are left out.
    int ink = 0;
    for (int y = int(word.y); y < int(word.y + word.h); ++y)
        for (int x = int(word.x); x < int(word.x + word.w); ++x) {
            const std::uint8_t* p =
                screen.pixel(std::uint32_t(x + kTextX), std::uint32_t(y + kTextY));
            // All three colour channels must be below 60. Mid-grey blocks left by pixelation
            // therefore count as no ink.
            ink += p[0] < 60 && p[1] < 60 && p[2] < 60;
        }
    return ink;
}

std::optional<core::Image> decoded(const std::string& bytes) {
    auto image = core::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        core::kMaxPngPixels);
    // ink_in reads fixed screen positions, so a picture of another size is refused along with
    // bytes that are no PNG.
    if (!image || image->width != kRedactWidth || image->height != kRedactHeight)
        return std::nullopt;
    return std::move(*image);
}

std::string file_text(const fs::path& p) {
    // A file that cannot be opened gives an empty string, which `decoded` then turns down.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(X11Redact, ARedactWorkflowLeavesOnlyRedactedPixelsInEveryCopy) {
    test::Xvfb server{{.width = kRedactWidth, .height = kRedactHeight, .extra_args = {"-br"}}};
    ASSERT_XVFB(server);
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian xclip)";
    test::X11Client other{server.display()};
    ASSERT_TRUE(other.ok());
    // 1280 x 800 x 4 = 4,096,000 bytes of 255, an opaque white. It is shown before the page so
    // that the page's window is stacked above it.
    const core::Image white{
        kRedactWidth, kRedactHeight,
        std::vector<std::uint8_t>(std::size_t{kRedactWidth} * kRedactHeight * 4, 255)};
    other.picture_window(0, 0, white, "Backdrop");
    const auto page = ocr::testing::render_page(
        kTextW, kTextH,
        {"Notes from the planning meeting", "Write to jane.doe@example.com today",
         "Card 4111 1111 1111 1111 expires soon"},
        26.0f);
    // Fatal, because the indexing below would run past the end with fewer lines.
    ASSERT_EQ(page.lines.size(), 3u);
    other.picture_window(kTextX, kTextY, page.image, "Known text");
    other.drain();
    const auto& notes = page.lines[0][0];
    const auto& email = page.lines[1][2];
    const auto& card = page.lines[2][1];  // the first group of the number
    // Confirms that the page splits its lines into words at spaces, which the fixed indexes rely
    // on.
    ASSERT_EQ(email.text, "jane.doe@example.com");

    test::Program program;
    const fs::path shots = program.home() / "shots";
    // Written before the start, so the program comes up with the workflow in place. `when` needs
    // json::object(), as bare braces would give null; the extra braces around the workflow and its
    // step make each an array of one object.
    program.write_config(json{{"output",
                               {{"autoSave", true},
                                {"saveDir", shots.string()},
                                {"clipboard", "image"},
                                {"image", {{"optimizePng", false}}}}},
                              {"capture", {{"showPreview", false}}},
                              {"workflows",
                               {{{"id", "hide"},
                                 {"name", "Hide personal data"},
                                 {"enabled", true},
                                 {"when", json::object()},
                                 {"steps", {{{"kind", "redact"}}}}}}}}
                             .dump());
    ASSERT_TRUE(
        program.start({.display = server.display(), .args = {"--tray"}, .test_transport = true}))
        << program.error();
    ASSERT_NE(program.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
    ASSERT_NE(program.invoke("capture", R"({"mode":{"kind":"fullscreen"}})").find("null"),
              std::string::npos);
    // The capture is recorded (its last step that writes) and its workflow has run.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The capture's reply does not mean its files are written, so the record is polled. A reply
    // that does not parse is no object and a missing historyId counts as null; both just lead to
    // another round until the deadline.
    json info;
    while (std::chrono::steady_clock::now() < deadline) {
        info = json::parse(program.invoke("get_capture", R"({"id":1})"), nullptr, false);
        if (info.is_object() && !info.value("historyId", json()).is_null() &&
            program.log_text().find("workflow 'Hide personal data' ran") != std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(info.is_object() && !info.value("historyId", json()).is_null())
        << info.dump() << "\n"
        << program.log_text();

    // Every copy of the capture the program wrote or handed on.
    std::vector<std::pair<std::string, std::string>> copies;
    // With the error code, a missing folder yields no entries instead of throwing; the count of
    // copies below then fails.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shots, ec))
        copies.emplace_back("saved " + e.path().filename().string(), file_text(e.path()));
    const fs::path items = program.home() / "data" / "com.orrindale.zarvelle" / "library" / "items";
    for (const auto& e : fs::recursive_directory_iterator(items, ec)) {
        const std::string name = e.path().filename().string();
        // A thumbnail is no full-size copy and would push the count past three.
        if (e.is_regular_file() && !name.ends_with(".thumb.png"))
            copies.emplace_back("stored " + name, file_text(e.path()));
    }
    const fs::path pasted = program.home() / "pasted.png";
    // Read while the program still runs, since an X selection is handed over by its owner on
    // request.
    const auto clip =
        test::run_command(server.env_prefix() + "xclip -selection clipboard -o -t image/png > " +
                          test::quote(pasted));
    ASSERT_EQ(clip.status, 0) << clip.out;
    copies.emplace_back("clipboard", file_text(pasted));
    // The exact count keeps the loop below from passing on an absent copy.
    ASSERT_EQ(copies.size(), 3u) << "one saved file, one stored image and the clipboard";

    for (const auto& [where, bytes] : copies) {
        SCOPED_TRACE(where);
        const auto screen = decoded(bytes);
        ASSERT_TRUE(screen) << "not a picture of the screen";
        // Without this check, a blank or shifted picture would pass the two zero counts below.
        EXPECT_GT(ink_in(*screen, notes), 20) << "the plain words stay as they were";
        EXPECT_EQ(ink_in(*screen, email), 0) << "the e-mail address is pixelated";
        EXPECT_EQ(ink_in(*screen, card), 0) << "the card number is pixelated";
    }
    EXPECT_EQ(program.stop(), 0);
    const std::string log = program.log_text();
    EXPECT_NE(log.find("desktop backend x11"), std::string::npos) << log;
    EXPECT_NE(log.find("capture redacted first"), std::string::npos) << log;
}

}  // namespace
}  // namespace zv::app
