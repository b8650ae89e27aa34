// The QR generator's commands: reading "content" and "style", the preview's answer and the order
// in which faults are reported, saving PNG and SVG files under the export naming rules, the two
// clipboard forms, and saving a scanned contact card.

#include "app/capture/qr_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/fake_services.h"
#include "tests/support/png_mode.h"
#include "zv-core/png.h"
#include "zv-qr/reader.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The clipboard's last text, or bitmap and PNG; every write fails while `fails` is set.
struct QrClipboard final : ClipboardWriter {
    // Set by a test to make the image and text writes fail as if the clipboard were busy.
    bool fails = false;
    // The writer's interface is const, so what it records has to be mutable.
    mutable std::string text;
    mutable std::vector<std::uint8_t> dib, png;
    core::Status copy_files(const std::vector<std::filesystem::path>&) const override {
        ADD_FAILURE() << "files were copied";
        return {};
    }
    core::Status copy_image(std::span<const std::uint8_t> d,
                            std::span<const std::uint8_t> p) const override {
        // The failure comes before the assignments, so a failed write leaves the earlier contents
        // as they were.
        if (fails) return core::fail(core::CoreError::clipboard("busy"));
        dib.assign(d.begin(), d.end());
        png.assign(p.begin(), p.end());
        return {};
    }
    core::Status copy_text(std::string_view t) const override {
        if (fails) return core::fail(core::CoreError::clipboard("busy"));
        text = std::string(t);
        return {};
    }
    core::Status copy_html(std::string_view, std::string_view) const override {
        ADD_FAILURE() << "HTML was copied";
        return {};
    }
};

// Every test gets a new folder, command table and clipboard. Commands are run through the table by
// name, so reading the arguments and reporting errors is covered along with the work itself.
class QrCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable string;
        // afterwards it holds the folder's real path.
        std::string tmpl = (fs::temp_directory_path() / "zvqr-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // The environment refers to the fixture's clipboard, so what a command writes can be read
        // from the member afterwards.
        auto e = std::make_shared<const QrEnv>(QrEnv{.clipboard = clipboard});
        add_qr_commands(table, e);
    }
    void TearDown() override {
        // With an error_code remove_all does not throw, so a cleanup problem cannot end the test
        // run.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    CommandResult call(const std::string& name, json args) {
        shell::Call c;
        c.window = "qr";
        c.command = name;
        c.args = std::move(args);
        Invocation inv(nullptr, std::move(c));
        const CommandBody* body = table.find(name);
        // EXPECT is used because ASSERT only works in functions that return nothing.
        EXPECT_NE(body, nullptr) << name;
        return (*body)(inv);
    }
    std::string error_of(const std::string& name, json args) {
        auto out = call(name, std::move(args));
        // A command that succeeds unexpectedly gives "<ok>", which matches no expected text and
        // shows up plainly in the failure message.
        return out ? std::string("<ok>") : out.error().text();
    }
    json ok(const std::string& name, json args) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        // std::get throws if the answer is not JSON, so this helper only suits commands that
        // answer with a value.
        return out ? std::get<json>(*out) : json("<failed>");
    }
    static std::vector<std::uint8_t> read_bytes(const fs::path& p) {
        // A file that cannot be opened reads as no bytes, so a missing file shows up as a failed
        // comparison.
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    fs::path root;
    CommandTable table;
    QrClipboard clipboard;
};

const json kText = {{"type", "text"}, {"text", "hello"}};

TEST(QrArguments, ContentReaderTable) {
    struct Case {
        const char* name;
        json content;
        std::string reason;  // empty when it reads
        qr::QrContent read;
    };
    // Email, wifi and contact have a default for every member, while text must bring its "text".
    // Absent and null are not the same: a wifi without "hidden" reads, one with null there is
    // refused. Members of other kinds are skipped even when their type is wrong, and kind and auth
    // names must match in case.
    const Case cases[] = {
        {"email_without_members", {{"type", "email"}}, "", qr::EmailContent{}},
        {"wifi_without_members", {{"type", "wifi"}}, "", qr::Wifi{}},
        {"contact_without_members", {{"type", "contact"}}, "", qr::Contact{}},
        {"text_without_text", {{"type", "text"}}, "missing field `text`", {}},
        {"text_empty", {{"type", "text"}, {"text", ""}}, "", qr::TextContent{""}},
        {"other_kinds_members_ignored",
         {{"type", "text"}, {"text", "t"}, {"url", 5}, {"ssid", nullptr}, {"phones", "x"}},
         "",
         qr::TextContent{"t"}},
        {"kind_name_case",
         {{"type", "Text"}, {"text", "t"}},
         "unknown variant `Text`, expected one of `text`, `url`, `wifi`, `contact`, `email`, "
         "`phone`",
         {}},
        {"type_not_text",
         {{"type", 3}},
         "invalid type: integer `3`, expected variant identifier",
         {}},
        {"no_type", {{"text", "t"}}, "missing field `type`", {}},
        {"not_an_object",
         json("text"),
         "invalid type: string \"text\", expected internally tagged enum QrContent",
         {}},
        {"hidden_null",
         {{"type", "wifi"}, {"hidden", nullptr}},
         "invalid type: null, expected a boolean",
         {}},
        {"hidden_text",
         {{"type", "wifi"}, {"hidden", "true"}},
         "invalid type: string \"true\", expected a boolean",
         {}},
        {"auth_unknown",
         {{"type", "wifi"}, {"auth", "WPA"}},
         "unknown variant `WPA`, expected one of `wpa`, `wep`, `nopass`",
         {}},
        {"nopass_keeps_password",
         {{"type", "wifi"}, {"ssid", "n"}, {"auth", "nopass"}, {"password", "p"}},
         "",
         qr::Wifi{"n", qr::WifiAuth::Nopass, "p", false}},
        {"phones_as_text",
         {{"type", "contact"}, {"phones", "123"}},
         "invalid type: string \"123\", expected a sequence",
         {}},
        {"phones_keep_empty_entry",
         {{"type", "contact"}, {"phones", {""}}},
         "",
         [] {
             // Built in a lambda because only one member differs from the default. The empty phone
             // entry must survive reading; the reader does not drop it.
             qr::Contact c;
             c.phones = {""};
             return qr::QrContent(c);
         }()},
        // The first failing member in byte order of the names: "auth" before "hidden".
        {"first_member_in_byte_order",
         {{"type", "wifi"}, {"hidden", 1}, {"auth", 2}},
         "invalid type: integer `2`, expected variant identifier",
         {}},
        {"mistyped_member_before_missing_required",
         {{"type", "phone"}, {"a", 1}},
         "missing field `number`",
         {}},
    };
    for (const Case& c : cases) {
        auto got = read_qr_content_value(c.content);
        if (c.reason.empty()) {
            // The row's name is printed with each check, since all rows share the same lines and
            // the table stops at the first failed ASSERT.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
            EXPECT_EQ(*got, c.read) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            // The whole message is compared, as the commands pass it on inside their own error
            // text.
            EXPECT_EQ(got.error().text, c.reason) << c.name;
        }
    }
}

TEST(QrArguments, StyleReaderTable) {
    struct Case {
        const char* name;
        json style;
        std::string reason;
    };
    // Reading checks types and the range of u32 only: 4294967295 is the largest value that fits
    // and one more is refused. A margin of 17 or a transparent "fg" reads without error and is
    // turned down later by the command, with a qr.err key.
    const Case cases[] = {
        {"empty_object", json::object(), ""},
        {"size_max", {{"size", 4294967295u}}, ""},
        {"size_over", {{"size", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
        {"size_float", json::parse(R"({"size":1024.0})"),
         "invalid type: floating point `1024.0`, expected u32"},
        {"size_negative", {{"size", -1}}, "invalid value: integer `-1`, expected u32"},
        {"size_text", {{"size", "512"}}, "invalid type: string \"512\", expected u32"},
        {"margin_17_reads", {{"margin", 17}}, ""},
        {"ecc_lower", {{"ecc", "m"}}, "unknown variant `m`, expected one of `L`, `M`, `Q`, `H`"},
        {"fg_transparent_reads", {{"fg", "transparent"}, {"bg", "white"}}, ""},
        {"bg_null", {{"bg", nullptr}}, "invalid type: null, expected a string"},
        {"not_object", json::array(), "invalid type: sequence, expected struct Style"},
    };
    for (const Case& c : cases) {
        auto got = read_style_value(c.style);
        if (c.reason.empty())
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
        else
            EXPECT_EQ(got ? std::string("<read>") : got.error().text, c.reason) << c.name;
    }
    // An empty object gives the defaults, which callers rely on when they leave members out.
    const qr::Style defaults = *read_style_value(json::object());
    EXPECT_EQ(defaults.ecc, qr::EccLevel::M);
    EXPECT_EQ(defaults.size, 512u);
    EXPECT_EQ(defaults.margin, 4u);
    EXPECT_EQ(defaults.fg, "#000000");
    EXPECT_EQ(defaults.bg, "#ffffff");
}

// The error names the argument and the command first, then the reason. A missing argument and one
// that does not read both end the command before it does any work.
TEST_F(QrCommands, ArgumentErrorsNameTheArgumentAndStopTheBody) {
    EXPECT_EQ(error_of("qr_preview", {{"style", json::object()}}),
              "invalid args `content` for command `qr_preview`: command qr_preview missing "
              "required key content");
    EXPECT_EQ(error_of("qr_copy_svg", {{"content", kText}}),
              "invalid args `style` for command `qr_copy_svg`: command qr_copy_svg missing "
              "required key style");
    // The refused copy must not have written anything.
    EXPECT_EQ(clipboard.text, "");
    // With both malformed the content is named.
    EXPECT_EQ(
        error_of("qr_save", {{"content", 1}, {"style", 2}, {"path", "/x"}, {"format", "png"}}),
        "invalid args `content` for command `qr_save`: invalid type: integer `1`, expected "
        "internally tagged enum QrContent");
}

TEST_F(QrCommands, PreviewAnswer) {
    const json p = ok("qr_preview", {{"content", {{"type", "url"}, {"url", "example.com"}}},
                                     {"style", {{"size", 10}, {"margin", 4}}}});
    EXPECT_EQ(p["payload"], "https://example.com");
    EXPECT_EQ(p["version"], 2);
    EXPECT_EQ(p["modules"], 25);
    EXPECT_EQ(p["pixels"], 64);
    EXPECT_EQ(p["bytes"], 19);
    EXPECT_EQ(p["lowContrast"], false);
    EXPECT_TRUE(p["svg"].get<std::string>().starts_with(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 33 33\" width=\"64\""));
    // Weak contrast is only a warning: the preview still answers and just sets the flag.
    const json grey = ok(
        "qr_preview", {{"content", kText}, {"style", {{"fg", "#aaaaaa"}, {"bg", "transparent"}}}});
    EXPECT_EQ(grey["lowContrast"], true);
    // 1273 bytes are the most that fit at level H. Version 40 has 177 modules, and with 16 on both
    // sides the code is 209 wide. That does not fit into 64 pixels, so the picture grows to one
    // pixel a module.
    const json v40 =
        ok("qr_preview", {{"content", {{"type", "text"}, {"text", std::string(1273, 'q')}}},
                          {"style", {{"ecc", "H"}, {"size", 64}, {"margin", 16}}}});
    EXPECT_EQ(v40["version"], 40);
    EXPECT_EQ(v40["pixels"], 209);
}

// Content is checked first, then whether it can be encoded, then the margin, then the colours. The
// first three rows carry a later fault too, so a changed order would answer with a different key.
TEST_F(QrCommands, FaultsAreReportedInTheirOrder) {
    struct Case {
        const char* name;
        json content;
        json style;
        const char* key;
    };
    // One byte more than the preview test's largest text, so at level H no version can hold it.
    const json too_long = {{"type", "text"}, {"text", std::string(1274, 'q')}};
    // "transparent" is a valid background, as the clipboard test shows, but not a foreground.
    // Colour names such as "white" and a five-digit value are refused as well.
    const Case cases[] = {
        {"content_before_everything",
         {{"type", "text"}, {"text", " "}},
         {{"margin", 99}, {"fg", "x"}},
         "qr.err.empty"},
        {"encoding_before_margin", too_long, {{"ecc", "H"}, {"margin", 99}}, "qr.err.tooLong"},
        {"margin_before_colour", kText, {{"margin", 17}, {"fg", "x"}}, "qr.err.margin"},
        {"fg_transparent", kText, {{"fg", "Transparent"}}, "qr.err.color"},
        {"bg_name", kText, {{"bg", "white"}}, "qr.err.color"},
        {"fg_five_digits", kText, {{"fg", "#00000"}}, "qr.err.color"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"qr_preview", "qr_copy_svg", "qr_copy_png"})
            EXPECT_EQ(error_of(command, {{"content", c.content}, {"style", c.style}}), c.key)
                << c.name << " " << command;
        // qr_save is checked on its own because it needs a path and a format. The path is a good
        // one, so the key can only come from content or style.
        EXPECT_EQ(error_of("qr_save", {{"content", c.content},
                                       {"style", c.style},
                                       {"path", (root / "c").string()},
                                       {"format", "png"}}),
                  c.key)
            << c.name;
    }
    // A refused command leaves nothing behind, neither a file nor clipboard contents.
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(clipboard.text.empty() && clipboard.png.empty());
}

TEST_F(QrCommands, SavedFilesFollowTheExportNames) {
    const json style = {{"size", 10}};
    // Returns either the saved name or the error's key, so successes and refusals can be compared
    // in the same way.
    auto save = [&](const fs::path& p, const char* format) {
        auto out =
            call("qr_save",
                 {{"content", kText}, {"style", style}, {"path", p.string()}, {"format", format}});
        return out ? std::get<json>(*out).get<std::string>() : out.error().text();
    };
    EXPECT_EQ(save(root / "code", "png"), "code.png");
    // A taken name is not overwritten when the path came without the extension; the new file gets
    // a number instead.
    EXPECT_EQ(save(root / "code", "png"), "code_1.png");
    // The temporary stream closes at the end of this line, so the three bytes are on disk before
    // the save.
    std::ofstream(root / "keep.PNG") << "old";
    // A path that already has the format's extension, in any case, is taken as it is and replaces
    // the file there. A size other than 3 below shows that the old text is gone.
    EXPECT_EQ(save(root / "keep.PNG", "png"), "keep.PNG");
    EXPECT_NE(read_bytes(root / "keep.PNG").size(), 3u);
    // The extension of another format counts as part of the name, so ".png" is added after it.
    EXPECT_EQ(save(root / "photo.jpg", "png"), "photo.jpg.png");
    // Nothing usable is left of a name made of dots, so the default name takes its place.
    EXPECT_EQ(save(root / "...", "png"), "Screenshot.png");
    EXPECT_EQ(save("relative/code", "png"), "error.save");
    // Unlike the captures' save folder, a missing folder is not created here.
    EXPECT_EQ(save(root / "no-such-folder" / "x", "png"), "error.save");
    // The format's name must match in case: "SVG" is not taken as SVG, and a PNG is written.
    EXPECT_EQ(save(root / "upper", "SVG"), "upper.png");
    EXPECT_EQ(save(root / "vector", "svg"), "vector.svg");

    // The PNG holds the code at 2 pixels a module, 11 pixels in; it scans back.
    auto image = core::decode_png(read_bytes(root / "code.png"), core::kMaxPngPixels);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(zv::test::png_zlib_header(read_bytes(root / "code.png")), "78 01") << "fast mode";
    // The expected modules are encoded afresh from the same text and level, so the picture is
    // checked against the matrix and not against a stored copy.
    const auto m = *qr::encode_matrix("hello", qr::EccLevel::M);
    // Version 1 has 21 modules, 29 with a margin of 4 on both sides, and 64 / 29 gives 2 whole
    // pixels a module. The code is then 42 pixels wide, which leaves (64 - 42) / 2 = 11 on each
    // side.
    for (std::uint32_t r = 0; r < m.width; ++r)
        for (std::uint32_t c = 0; c < m.width; ++c) {
            // Reads the top left pixel of the module's 2 by 2 block; its first channel is 0 for
            // dark and 255 for light.
            const std::uint8_t* px = image->pixel(11 + 2 * c, 11 + 2 * r);
            ASSERT_EQ(px[0], m.dark(c, r) ? 0 : 255) << c << "," << r;
        }
    // Scanning goes through a helper program, looked up in the build folder, so it has to be built
    // before this test runs.
    qr::CodeReader reader(std::string(ZV_BINARY_DIR) + "/app/" +
                          std::string(qr::kReaderHelperName));
    EXPECT_EQ(qr::scan_image_codes(reader, image->view()), std::vector<std::string>{"hello"});
    const auto svg = read_bytes(root / "vector.svg");
    // The saved SVG must be exactly what render_svg gives for the same matrix and style.
    EXPECT_EQ(std::string(svg.begin(), svg.end()), *qr::render_svg(m, *read_style_value(style)));
}

TEST_F(QrCommands, ClipboardForms) {
    EXPECT_TRUE(call("qr_copy_svg", {{"content", kText}, {"style", json::object()}}));
    EXPECT_TRUE(clipboard.text.starts_with("<svg "));
    // The word for a transparent background is accepted in any case.
    const json transparent = {{"size", 64}, {"bg", "TRANSPARENT"}};
    EXPECT_TRUE(call("qr_copy_png", {{"content", kText}, {"style", transparent}}));
    // The PNG keeps the transparent background; the bitmap shows white there.
    auto png = core::decode_png(clipboard.png, core::kMaxPngPixels);
    ASSERT_TRUE(png.has_value());
    // The corner lies in the margin, so it is pure background and its alpha must be 0.
    EXPECT_EQ(png->pixel(0, 0)[3], 0);
    EXPECT_EQ(zv::test::png_zlib_header(clipboard.png), "78 01") << "fast mode";
    // Makes sure that the header and the first pixel exist before they are indexed.
    ASSERT_GE(clipboard.dib.size(), 40u + 3);
    // Bitmap rows are padded to a multiple of 4 bytes. For 64 pixels of 3 bytes that is 192
    // already, so with the 40 header bytes the size must be 40 + 192 * 64 = 12328.
    const std::size_t row = (64 * 3 + 3) / 4 * 4;
    ASSERT_EQ(clipboard.dib.size(), 40 + row * 64);
    // The rows are stored from the bottom up, so the first pixel after the header is the bottom
    // left one.
    EXPECT_EQ(clipboard.dib[40], 255);  // bottom-left pixel: background
    EXPECT_EQ(clipboard.dib[41], 255);
    EXPECT_EQ(clipboard.dib[42], 255);
    // The writer's own message "busy" must not come through; the caller gets the key for clipboard
    // errors.
    clipboard.fails = true;
    EXPECT_EQ(error_of("qr_copy_svg", {{"content", kText}, {"style", json::object()}}),
              "error.clipboard");
    EXPECT_EQ(error_of("qr_copy_png", {{"content", kText}, {"style", json::object()}}),
              "error.clipboard");
}

TEST_F(QrCommands, ContactCardFiles) {
    // The check for a card looks past leading white space and ignores case, so this start must be
    // accepted.
    std::string card = "\n  begin:vcard\r\nFN:A\r\nEND:VCARD\r\n";
    // Pads the card to exactly the largest size allowed, which still has to be saved.
    card += std::string(kMaxVcfBytes - card.size(), 'x');
    ASSERT_EQ(card.size(), kMaxVcfBytes);
    auto out = call("qr_save_vcf", {{"vcf", card}, {"path", (root / "contact").string()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(std::get<json>(*out), "contact.vcf");
    const auto written = read_bytes(root / "contact.vcf");
    // The text is written unchanged: the leading white space, the line ends and the padding all
    // stay.
    EXPECT_EQ(std::string(written.begin(), written.end()), card);
    // One byte over the limit is refused.
    EXPECT_EQ(error_of("qr_save_vcf", {{"vcf", card + "x"}, {"path", (root / "c2").string()}}),
              "qr.err.vcf");
    EXPECT_EQ(
        error_of("qr_save_vcf", {{"vcf", "BEGIN:VCALENDAR\r\n"}, {"path", (root / "c3").string()}}),
        "qr.err.vcf");
    // The size is checked before the file is created, so a refused card leaves none behind.
    EXPECT_FALSE(fs::exists(root / "c2.vcf"));
    EXPECT_EQ(error_of("qr_save_vcf", {{"path", "/x"}}),
              "invalid args `vcf` for command `qr_save_vcf`: command qr_save_vcf missing required "
              "key vcf");
}

}  // namespace
}  // namespace zv::app
