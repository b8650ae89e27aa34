// The QR generator on the user's road: the real program on a private Xvfb, driven over its page
// transport as the generator page drives it. The code it saves is shown in another program's
// window; a full-screen capture taken by the program then carries that code, and the code scan
// reads the same link back from the captured pixels. The PNG it copies reaches the X clipboard.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/folder_wait.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "tests/zv-qr/code_images.h"
#include "zv-core/png.h"
#include "zv-qr/reader.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The program started as the README starts it (in the tray), with the page transport, in a
// private home whose settings save every capture as PNG into `shots` and open no preview.
class QrProgram : public zv::test::SavingProgram {
public:
    QrProgram() { fs::create_directories(out_dir()); }
    bool start(const std::string& display) {
        return test::Program::start(
            {.display = display, .args = {"--tray"}, .test_transport = true});
    }
    fs::path out_dir() const { return home() / "out"; }
};

TEST(X11QrRoad, AGeneratedCodeShownOnScreenIsReadBackFromACapture) {
    test::Xvfb x({.width = 800, .height = 600, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian package xclip)";
    test::X11Client other(x.display());
    ASSERT_TRUE(other.ok());
    QrProgram program;
    ASSERT_TRUE(program.start(x.display())) << program.error();

    const json content = {{"type", "url"}, {"url", "example.com/zarvelle?from=road"}};
    const json style = {{"size", 256}, {"margin", 4}, {"ecc", "Q"}, {"fg", "#1a2b3c"}};
    const json args = {{"content", content}, {"style", style}};

    // What the generator page shows.
    const std::string preview_text = program.invoke_when_ready("qr_preview", args.dump());
    const json preview = json::parse(preview_text, nullptr, false);
    ASSERT_TRUE(preview.is_object()) << preview_text << "\n" << program.log_text();
    EXPECT_EQ(preview["payload"], "https://example.com/zarvelle?from=road");
    EXPECT_EQ(preview["pixels"], 256);
    EXPECT_EQ(preview["lowContrast"], false);

    // Saved as the page saves it, then shown by another program.
    json save = args;
    save["path"] = (program.out_dir() / "code").string();
    save["format"] = "png";
    EXPECT_EQ(program.invoke("qr_save", save.dump()), "\"code.png\"");
    auto saved =
        core::decode_png(test::read_bytes(program.out_dir() / "code.png"), core::kMaxPngPixels);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->width, 256u);
    other.picture_window(300, 180, *saved, "QR code viewer");

    // A full-screen capture by the program holds the code where the window shows it.
    EXPECT_EQ(program.invoke("capture", R"({"mode":{"kind":"fullscreen"}})"), "null");
    const auto shot = test::wait_png(program.shots());
    ASSERT_TRUE(shot) << "no capture was saved; the log:\n" << program.log_text();
    ASSERT_EQ(shot->width, 800u);
    if (const char* keep = std::getenv("ZV_KEEP_SCREENSHOTS"))
        test::run_command(x.env_prefix() + "import -window root " +
                          test::quote(fs::path(keep) / "x11-qr-road.png"));
    // The reader helper the program runs, beside it in the build.
    qr::CodeReader reader(std::string(ZV_BINARY_DIR) + "/app/" +
                          std::string(qr::kReaderHelperName));
    const qr::CodeScan scan = qr::scan_codes_job(reader, shot->view());
    ASSERT_EQ(scan.texts, std::vector<std::string>{"https://example.com/zarvelle?from=road"});
    EXPECT_EQ(scan.actions[0].kind, core::ActionKind::Url);
    EXPECT_EQ(qr::scanned_code_json(scan.codes[0])["content"]["host"], "example.com");

    // Copied as PNG, the code reaches the X clipboard and reads back from there too.
    EXPECT_EQ(program.invoke("qr_copy_png", args.dump()), "null");
    const auto clip_file = program.out_dir() / "clip.png";
    const auto got = test::run_command(
        x.env_prefix() + "xclip -selection clipboard -o -t image/png > " + test::quote(clip_file));
    ASSERT_EQ(got.status, 0) << got.out;
    auto pasted = core::decode_png(test::read_bytes(clip_file), core::kMaxPngPixels);
    ASSERT_TRUE(pasted.has_value()) << program.log_text();
    EXPECT_EQ(qr::scan_image_codes(reader, pasted->view()),
              std::vector<std::string>{"https://example.com/zarvelle?from=road"});

    // A refusal reaches the page as its message key.
    const json bad = {{"content", content}, {"style", {{"margin", 17}}}};
    EXPECT_EQ(program.invoke("qr_preview", bad.dump()).find("qr.err.margin") != std::string::npos,
              true);
    EXPECT_EQ(program.stop(), 0);
}

// The code scan on the user's road: a dark-themed window of another program shows a light-on-dark
// QR code and a light-on-dark barcode standing on its side; the program captures the screen and
// recognises the capture as the preview's text button asks it to, and the codes of that answer
// come from the reader helper the program starts beside itself.
TEST(X11QrRoad, LightOnDarkCodesInACaptureAreReadByTheProgramsScan) {
    test::Xvfb x({.width = 800, .height = 600, .extra_args = {"-br"}});
    ASSERT_XVFB(x);
    test::X11Client other(x.display());
    ASSERT_TRUE(other.ok());
    core::Image panel = qr::test::canvas(640, 420, 32);
    qr::test::paste(panel, qr::test::inverted(qr::test::qr_image("https://example.com/dark", 4)),
                    40, 40);
    qr::test::paste(panel,
                    qr::test::turned(qr::test::inverted(qr::test::barcode_image(
                        ZXing::BarcodeFormat::Code128, "ZV-ROAD-42", 300, 80))),
                    400, 40);
    other.picture_window(80, 80, panel, "Dark viewer");
    QrProgram program;
    ASSERT_TRUE(program.start(x.display())) << program.error();

    EXPECT_EQ(program.invoke_when_ready("capture", R"({"mode":{"kind":"fullscreen"}})"), "null");
    ASSERT_TRUE(test::wait_png(program.shots())) << "no capture; the log:\n" << program.log_text();
    const std::string answer = program.invoke("ocr_capture", R"({"id":1})");
    const json result = json::parse(answer, nullptr, false);
    ASSERT_TRUE(result.is_object()) << answer << "\n" << program.log_text();
    std::vector<std::string> raw;
    for (const auto& code : result["codes"]) raw.push_back(code["raw"].get<std::string>());
    EXPECT_EQ(raw, (std::vector<std::string>{"https://example.com/dark", "ZV-ROAD-42"}))
        << answer << "\n"
        << program.log_text();
    EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace zv::app
