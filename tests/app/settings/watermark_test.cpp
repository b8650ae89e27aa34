// The watermark commands: logo import (content names, shrinking, limits, a name held by another
// picture), logo reading, and the layer answer's binary format.

#include "app/settings/watermark.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sim/clock.h"
#include "tests/support/png_mode.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"
#include "zv-core/watermark_auto.h"
#include "zv-core/zip.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace wm = core::watermark;
using nlohmann::json;

// Bytes are read raw, and a file that cannot be opened gives an empty vector, so a missing file
// shows up as a failed comparison and not as an exception.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// An existing file is truncated first, and the stream closes on return, so the path can be handed
// to a command at once. The parent folder has to exist already, because none is created here.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Gives an opaque noise picture that depends on nothing but its size and seed, so a caller can
// build the same picture again later and compare it exactly with what a command stored.
core::Image pattern_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    core::Image img;
    img.width = w;
    img.height = h;
    // Widening `w` first makes the whole product `size_t`, so large sides do not wrap in 32 bits.
    // 4096 x 1000 needs 16,384,000 bytes.
    img.data.resize(std::size_t{w} * h * 4);
    // Unsigned arithmetic wraps modulo 2^32 by definition, here and in the loop, so the sequence
    // is the same on every machine.
    std::uint32_t x = seed * 2654435761U + 7U;
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        x = x * 1664525U + 1013904223U;
        // The colours come from the upper three bytes, since the low bits of a generator of this
        // kind repeat after a short period.
        img.data[i] = static_cast<std::uint8_t>(x >> 24);
        img.data[i + 1] = static_cast<std::uint8_t>(x >> 16);
        img.data[i + 2] = static_cast<std::uint8_t>(x >> 8);
        img.data[i + 3] = 255;
    }
    return img;
}

// Encodes with the same flag that the expected stored bytes use in
// NameHeldByAnotherPictureIsNotTrusted, so for a picture that needs no shrinking the result equals
// the file the import writes.
std::vector<std::uint8_t> png_of(const core::Image& img) {
    return core::encode_png(img.view(), true).value();
}

// Walks from the highest byte down, so the bytes 04 03 02 01 give 0x01020304. The cast matters
// where `char` is signed: 0xFF would otherwise widen to 0xFFFFFFFF and spoil the bytes above it.
// The caller makes sure that four bytes exist at `at`.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// Runs the commands through their table without a window or a running app. Each test gets its own
// scratch folder, and `record` can be called again in mid-test to switch between a known and an
// unknown logo folder.
class WatermarkCommands : public ::testing::Test {
protected:
    // The logo folder is only named here, not created: the first successful import makes it. Tests
    // that put files there beforehand have to create it themselves.
    void SetUp() override {
        folder = root / "roaming" / "watermarks";
        AppPaths paths;
        paths.config_path = root / "roaming" / "config.json";
        paths.library_dir = root / "library";
        state =
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
        // Comes after `state` and `folder` are set, because it dereferences the one and copies the
        // other.
        record(true);
        // `watermark_template` takes no folder argument, so a direct call finds imported logos
        // through this setting. `record(false)` leaves it in place and affects the commands alone.
        wm::set_watermarks_folder(folder);
    }
    // The commands over the folder as setup records it, or over none.
    void record(bool recorded) {
        // Built as a mutable object so the folder can be filled in, then kept as a pointer to
        // const. Changing the folder later means building a new environment.
        auto e = std::make_shared<WatermarkEnv>(WatermarkEnv{.state = *state});
        if (recorded) e->folder = folder;
        env = e;
        // Starting from an empty table leaves no command registered with the earlier environment.
        table = CommandTable();
        add_watermark_commands(table, env);
    }

    CommandResult call(const std::string& name, json args) {
        shell::Call c;
        c.window = "main";
        c.command = name;
        // The trip through text gives the numbers the types a parsed request has: the literal 200
        // starts as a signed integer and comes back unsigned, which matters to commands that check
        // number types strictly.
        c.args = json::parse(args.dump());
        // No app handle is passed, so a command called through here has to manage with its
        // environment and arguments.
        Invocation inv(nullptr, std::move(c));
        const CommandBody* body = table.find(name);
        EXPECT_NE(body, nullptr) << name;
        return (*body)(inv);
    }
    // Puts the picture beside the logo folder and not in it, so `stored` counts nothing but what
    // the import wrote or a test planted.
    fs::path source(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = root / name;
        write_bytes(p, bytes);
        return p;
    }
    // The error code overload turns a folder that does not exist into an empty list, which the
    // refusal test relies on. The order of the entries is unspecified.
    std::vector<fs::path> stored() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }

    // Has to stay above `root`, which is initialised from it. Being declared first it is also
    // destroyed last, after the table and the environment.
    zv::test::ScratchDir scratch{"zvwm"};
    const fs::path root = scratch.path();
    fs::path folder;
    std::shared_ptr<AppState> state;
    std::shared_ptr<const WatermarkEnv> env;
    CommandTable table;
};

TEST(LogoNames, FnvOverEveryByteAsSixteenHexDigits) {
    // No input leaves the 64-bit FNV-1a starting value untouched.
    EXPECT_EQ(fnv1a_64({}), 0xCBF29CE484222325ULL);
    const std::vector<std::uint8_t> a = {'a'};
    EXPECT_EQ(fnv1a_64(a), 0xAF63DC4C8601EC8CULL);
    const std::vector<std::uint8_t> foobar = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(logo_file_name(foobar), "logo-85944171f73967e8.png");
    // The second argument is appended directly to the hash, so 3 turns the ending "67e8" into
    // "67e83". This is how a second picture gets a name when the first is taken.
    EXPECT_EQ(logo_file_name(foobar, 3), "logo-85944171f73967e83.png");
    // A hash with leading zero bits keeps its 16 digits.
    EXPECT_EQ(logo_file_name({}).size(), std::string("logo-").size() + 16 + 4);
    // Names with such an extra digit must pass the name rule too, or a logo stored under one could
    // not be read back.
    EXPECT_TRUE(wm::is_logo_file_name(logo_file_name(foobar, 9)));
}

// The shorter side is scaled by the same factor and rounded: 5000 x 1 gives 1 * 2048 / 5000, about
// 0.41, which rounds to 0 and is raised to 1. A picture of exactly 2048 x 2048 keeps its size.
TEST(LogoShrink, LongerSideTo2048RoundedAndAtLeastOne) {
    struct Case {
        const char* name;
        std::uint32_t w, h, want_w, want_h;
    };
    const Case kCases[] = {
        {"halved", 4096, 1000, 2048, 500},
        {"just over", 2049, 1, 2048, 1},
        {"height rounds to zero", 5000, 1, 2048, 1},
        {"tall", 3, 6144, 1, 2048},
        {"fits", 2048, 2048, 2048, 2048},
    };
    for (const Case& c : kCases) {
        const core::Image shrunk = shrink_logo(pattern_image(c.w, c.h));
        EXPECT_EQ(shrunk.width, c.want_w) << c.name;
        EXPECT_EQ(shrunk.height, c.want_h) << c.name;
        EXPECT_EQ(shrunk.data.size(), std::size_t{c.want_w} * c.want_h * 4) << c.name;
    }
}

TEST(LogoShrink, KeepsChannelOrderOfPictures) {
    // A uniform picture keeps its colour through the resampling, in B, G, R, A order.
    core::Image img;
    img.width = 4096;
    // Two rows become one, so the resampling runs in both directions.
    img.height = 2;
    img.data.resize(std::size_t{4096} * 2 * 4);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = 10;       // blue
        img.data[i + 1] = 100;  // green
        img.data[i + 2] = 200;  // red
        img.data[i + 3] = 255;
    }
    const core::Image shrunk = shrink_logo(img);
    ASSERT_EQ(shrunk.width, 2048U);
    ASSERT_EQ(shrunk.height, 1U);
    // Averaging equal pixels returns the same value, so exact comparison holds here. With three
    // different colour values, swapping blue and red would put 200 in the first byte.
    EXPECT_EQ(shrunk.data[0], 10);
    EXPECT_EQ(shrunk.data[1], 100);
    EXPECT_EQ(shrunk.data[2], 200);
    EXPECT_EQ(shrunk.data[3], 255);
}

TEST_F(WatermarkCommands, SameContentSameNameWrittenOnce) {
    const auto png = png_of(pattern_image(5, 4, 1));
    const auto first = call("watermark_import_logo", {{"path", source("a.png", png).string()}});
    ASSERT_TRUE(first) << first.error();
    const json answer = std::get<json>(*first);
    const std::string name = answer["image"];
    EXPECT_EQ(answer["width"], 5);
    EXPECT_EQ(answer["height"], 4);
    const auto files = stored();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].filename().string(), name);
    // The name is the hash of the stored bytes, which decode to the imported picture.
    const auto bytes = file_bytes(files[0]);
    EXPECT_EQ(name, logo_file_name(bytes));
    // Exact equality shows that an import of a small picture loses nothing.
    EXPECT_EQ(core::decode_png(bytes, 1000).value(), pattern_image(5, 4, 1));
    EXPECT_EQ(zv::test::png_zlib_header(bytes), "78 01") << "kept in the PNG fast mode";

    // Moving the time back five hours makes a rewrite visible even where file times are coarse;
    // two writes in quick succession could otherwise carry the same time.
    const auto old_time = fs::last_write_time(files[0]) - std::chrono::hours(5);
    fs::last_write_time(files[0], old_time);
    // The same bytes under another name and extension lead to the same logo, so neither the
    // source's name nor its ending counts.
    const auto again = call("watermark_import_logo", {{"path", source("b.dat", png).string()}});
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<json>(*again)["image"], name);
    EXPECT_EQ(fs::last_write_time(files[0]), old_time);  // not written again
    EXPECT_EQ(stored().size(), 1U);

    core::Image other = pattern_image(5, 4, 1);
    // Flips the lowest bit of one colour value, the smallest possible change to the picture, which
    // must still lead to a separate file.
    other.data[0] ^= 1;
    const auto third =
        call("watermark_import_logo", {{"path", source("c.png", png_of(other)).string()}});
    ASSERT_TRUE(third);
    EXPECT_NE(std::get<json>(*third)["image"], name);
    EXPECT_EQ(stored().size(), 2U);
}

TEST_F(WatermarkCommands, NameHeldByAnotherPictureIsNotTrusted) {
    // The stored bytes for this picture, as the import writes them.
    const core::Image img = pattern_image(3, 3, 7);
    // Encoding gives the same bytes each time, so the name the import will choose is known
    // beforehand and can be occupied.
    const auto stored_png = core::encode_png(img.view(), true).value();
    const std::string name = logo_file_name(stored_png);
    fs::create_directories(folder);
    // A valid PNG, so the import cannot discard it as damaged and has to compare contents to
    // notice that the name is held by something else.
    const std::vector<std::uint8_t> squatter = png_of(pattern_image(2, 2, 99));
    write_bytes(folder / name, squatter);

    const auto path = source("logo.png", png_of(img)).string();
    const auto first = call("watermark_import_logo", {{"path", path}});
    ASSERT_TRUE(first) << first.error();
    const std::string taken = std::get<json>(*first)["image"];
    EXPECT_EQ(taken, logo_file_name(stored_png, 1));
    EXPECT_EQ(file_bytes(folder / name), squatter);  // never replaced
    EXPECT_EQ(file_bytes(folder / taken), stored_png);
    // Importing it again finds its own bytes under the second name.
    const auto again = call("watermark_import_logo", {{"path", path}});
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<json>(*again)["image"], taken);
    EXPECT_EQ(stored().size(), 2U);
}

TEST_F(WatermarkCommands, BigPictureStoredShrunk) {
    const auto answer =
        call("watermark_import_logo",
             {{"path", source("big.png", png_of(pattern_image(4096, 1000))).string()}});
    ASSERT_TRUE(answer) << answer.error();
    const json a = std::get<json>(*answer);
    // The answer gives the size of the stored picture, half of 4096 x 1000, and not that of the
    // source.
    EXPECT_EQ(a["width"], 2048);
    EXPECT_EQ(a["height"], 500);
    const auto decoded =
        core::decode_png(file_bytes(folder / a["image"].get<std::string>()), 1 << 24);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 2048U);
    EXPECT_EQ(decoded->height, 500U);
}

// A valid PNG padded with a private ancillary chunk to exactly `size` bytes.
std::vector<std::uint8_t> png_of_size(std::size_t size) {
    const auto png = png_of(pattern_image(2, 2));
    // A chunk adds 12 bytes around its data: 4 for the length, 4 for the type and 4 for the
    // checksum. `size` must be at least the small PNG plus those 12, or this subtraction wraps
    // around.
    const std::size_t data = size - png.size() - 12;
    // The length is big-endian and counts the data alone. The lower-case first letter of the type
    // marks the chunk as ancillary, so a decoder that does not know it skips it.
    std::vector<std::uint8_t> chunk = {static_cast<std::uint8_t>(data >> 24),
                                       static_cast<std::uint8_t>(data >> 16),
                                       static_cast<std::uint8_t>(data >> 8),
                                       static_cast<std::uint8_t>(data),
                                       'p',
                                       'r',
                                       'V',
                                       't'};
    chunk.resize(chunk.size() + data, 0);
    // The checksum covers the type and the data but not the length, hence the skipped 4 bytes.
    const std::uint32_t crc = core::zip_crc32(std::span(chunk).subspan(4));
    for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    std::vector<std::uint8_t> out = png;
    // The offset 33 is the 8-byte signature plus the 25 bytes of IHDR: 12 of framing and 13 of
    // data. IHDR has to stay the first chunk.
    out.insert(out.begin() + 33, chunk.begin(), chunk.end());  // after signature and IHDR
    return out;
}

// The two keys split the cases: `watermark.logoMissing` answers a path that is not accepted or
// leads to nothing, `watermark.logoInvalid` one where something exists but cannot serve as a logo.
TEST_F(WatermarkCommands, ImportRefusals) {
    const auto png = png_of(pattern_image(2, 2));
    fs::create_directories(root / "dir.png");
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'};
    std::vector<std::uint8_t> broken = png;
    // 40 bytes keep the signature and IHDR, 33 together, and cut the next chunk inside its own
    // header. The size can still be read but no pixels follow.
    broken.resize(40);
    struct Case {
        const char* name;
        std::string path;
        const char* key;
    };
    const Case kCases[] = {
        {"relative path", "logo.png", "watermark.logoMissing"},
        {"network path", "//server/share/logo.png", "watermark.logoMissing"},
        {"control character", (root / "a\x01.png").string(), "watermark.logoMissing"},
        {"no such file", (root / "gone.png").string(), "watermark.logoMissing"},
        {"a folder", (root / "dir.png").string(), "watermark.logoInvalid"},
        {"jpeg named png", source("photo.png", jpeg).string(), "watermark.logoInvalid"},
        {"damaged png", source("broken.png", broken).string(), "watermark.logoInvalid"},
        {"one byte over 32 MiB", source("huge.png", png_of_size(kMaxLogoFileBytes + 1)).string(),
         "watermark.logoInvalid"},
    };
    for (const Case& c : kCases) {
        const auto out = call("watermark_import_logo", {{"path", c.path}});
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.key) << c.name;
    }
    // Has to come before the import below, which does store a file.
    EXPECT_TRUE(stored().empty());
    // The limit itself is allowed. The file is built just like the refused one with a single byte
    // less, so the size alone decides between them.
    const auto exact =
        call("watermark_import_logo",
             {{"path", source("exact.png", png_of_size(kMaxLogoFileBytes)).string()}});
    EXPECT_TRUE(exact) << (exact ? "" : exact.error().text());
}

TEST_F(WatermarkCommands, ImportWithoutFolderIsASaveFailure) {
    record(false);
    const auto out = call("watermark_import_logo",
                          {{"path", source("a.png", png_of(pattern_image(2, 2))).string()}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "error.save");
    // A folder that cannot be created.
    record(true);
    // A plain file now stands where the logo folder's parent should be, so the folder cannot be
    // created. This works because nothing has made "roaming" yet: the import above had no folder
    // to write to.
    write_bytes(root / "roaming", {1});
    const auto blocked = call("watermark_import_logo",
                              {{"path", source("b.png", png_of(pattern_image(2, 2))).string()}});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "error.save");
}

TEST_F(WatermarkCommands, LogoBytesOnlyForAcceptedNames) {
    const auto png = png_of(pattern_image(3, 2));
    const auto imported = call("watermark_import_logo", {{"path", source("a.png", png).string()}});
    ASSERT_TRUE(imported);
    const std::string name = std::get<json>(*imported)["image"];
    const auto out = call("watermark_logo", {{"image", name}});
    ASSERT_TRUE(out) << out.error();
    const auto& bytes = std::get<shell::Bytes>(*out);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.data.begin(), bytes.data.end()),
              file_bytes(folder / name));

    // Files that exist but whose names the rule refuses are never read.
    write_bytes(folder / "logo-ABCDEF12.png", png);
    write_bytes(folder / "logo-abcdef1.png", png);
    // The last name has the accepted form but no file behind it, and gets the same answer as a
    // refused name.
    for (const char* refused : {"logo-ABCDEF12.png", "logo-abcdef1.png", "../a.png",
                                "logo-0123456789abcdef.PNG", "logo-deadbeefdeadbeef.png"}) {
        const auto r = call("watermark_logo", {{"image", refused}});
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error(), "watermark.logoMissing") << refused;
    }
    // The logo is still on disk under a valid name, so the refusal below comes from the unrecorded
    // folder alone.
    record(false);
    const auto unrecorded = call("watermark_logo", {{"image", name}});
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error(), "watermark.logoMissing");
}

TEST(LayerAnswer, HeaderThenPixelsLittleEndian) {
    wm::WatermarkLayer layer;
    // Four different bytes make a wrong byte order visible, which a small value such as 5 would
    // show less clearly.
    layer.x = 0x01020304;
    layer.y = 5;
    layer.w = 2;
    layer.h = 1;
    layer.rgba = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string bytes = layer_answer(layer);
    // The explicit length of 24, 16 for the header and 8 for two pixels, is needed because the
    // literal contains zero bytes. Without it the string would end after the fifth byte.
    const std::string want(
        "\x04\x03\x02\x01\x05\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00"
        "\x01\x02\x03\x04\x05\x06\x07\x08",
        24);
    EXPECT_EQ(bytes, want);
    // A layer whose pixels do not match its size answers nothing.
    layer.rgba.pop_back();
    // Seven bytes are left where 2 x 1 pixels need eight.
    EXPECT_TRUE(layer_answer(layer).empty());
}

TEST_F(WatermarkCommands, LayerOfALogoAsTheTemplateRendersIt) {
    const auto imported = call("watermark_import_logo",
                               {{"path", source("a.png", png_of(pattern_image(40, 20))).string()}});
    ASSERT_TRUE(imported);
    const std::string name = std::get<json>(*imported)["image"];
    // A scale of 25 percent of the width 200 gives 50, and the logo's 2:1 shape gives a height of
    // 25. With the margin of 10 at the top left, the layer starts at (10, 10).
    const json spec = {{"kind", "image"}, {"image", name},         {"scale", 25},
                       {"opacity", 80},   {"position", "topLeft"}, {"margin", 10}};
    const auto out = call("watermark_layer", {{"spec", spec}, {"width", 200}, {"height", 120}});
    ASSERT_TRUE(out) << out.error();
    const std::string& bytes = std::get<shell::Bytes>(*out).data;
    // Guards the header reads below, which index the string without a check of their own.
    ASSERT_GE(bytes.size(), kLayerHeaderBytes);
    const std::uint32_t x = le32(bytes, 0);
    const std::uint32_t y = le32(bytes, 4);
    const std::uint32_t w = le32(bytes, 8);
    const std::uint32_t h = le32(bytes, 12);
    EXPECT_EQ(x, 10U);
    EXPECT_EQ(y, 10U);
    EXPECT_EQ(w, 50U);  // a quarter of the picture's width
    EXPECT_EQ(h, 25U);
    EXPECT_EQ(bytes.size(), kLayerHeaderBytes + std::size_t{w} * h * 4);

    // The same settings given straight to the renderer. Equal pixels show that the command passes
    // every one of them on and changes nothing afterwards.
    wm::Spec direct;
    direct.kind = core::WatermarkKind::Image;
    direct.image = name;
    direct.scale = 25;
    direct.opacity = 80;
    direct.position = core::WatermarkPosition::TopLeft;
    direct.margin = 10;
    const auto layer = wm::watermark_template(direct, 200, 120, "en");
    ASSERT_TRUE(layer);
    EXPECT_EQ(bytes.substr(kLayerHeaderBytes), std::string(layer->rgba.begin(), layer->rgba.end()));
}

TEST_F(WatermarkCommands, LayerOfTextWithASystemFont) {
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    // The fonts belong to the machine and not to the project, so their absence skips the test
    // instead of failing it.
    if (!fs::exists(dejavu / "DejaVuSans-Bold.ttf")) GTEST_SKIP() << "no DejaVu fonts";
    // The shared environment is const, so a copy is changed and registered in a table of its own,
    // which then replaces the one `call` uses.
    auto e = std::make_shared<WatermarkEnv>(*env);
    e->inputs.font_folders = {dejavu};
    CommandTable own;
    add_watermark_commands(own, e);
    table = std::move(own);
    const json spec = {{"text", "Orrindale"}, {"position", "bottomRight"}};
    const auto out = call("watermark_layer", {{"spec", spec}, {"width", 640}, {"height", 360}});
    ASSERT_TRUE(out) << out.error();
    const std::string& bytes = std::get<shell::Bytes>(*out).data;
    ASSERT_GE(bytes.size(), kLayerHeaderBytes);
    const std::uint32_t x = le32(bytes, 0), y = le32(bytes, 4);
    const std::uint32_t w = le32(bytes, 8), h = le32(bytes, 12);
    ASSERT_GT(w, 0U);
    ASSERT_GT(h, 0U);
    EXPECT_EQ(bytes.size(), kLayerHeaderBytes + std::size_t{w} * h * 4);
    // The text's exact size depends on the font, so only bounds are checked: the layer lies inside
    // the picture and starts beyond its middle, 320 across and 180 down.
    EXPECT_LE(x + w, 640U);
    EXPECT_LE(y + h, 360U);
    EXPECT_GT(x, 320U);  // bottom right
    EXPECT_GT(y, 180U);
    bool drawn = false;
    // Starts at the fourth byte of the first pixel and steps by four, so it reads alpha alone. One
    // value above zero is enough to show that something was drawn.
    for (std::size_t i = kLayerHeaderBytes + 3; i < bytes.size(); i += 4) drawn |= bytes[i] != 0;
    EXPECT_TRUE(drawn);
}

TEST_F(WatermarkCommands, LayerNothingToDrawAndSizeLimit) {
    // The default watermark has no text: an empty answer, whatever the size up to the limit.
    const auto empty =
        call("watermark_layer", {{"spec", json::object()}, {"width", 10000}, {"height", 10000}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(std::get<shell::Bytes>(*empty).data.empty());
    // A logo that is not there counts as nothing to draw, not as an error, unlike in
    // `watermark_logo`.
    const auto missing_logo = call(
        "watermark_layer", {{"spec", {{"kind", "image"}, {"image", "logo-0000000000000000.png"}}},
                            {"width", 100},
                            {"height", 100}});
    ASSERT_TRUE(missing_logo);
    EXPECT_TRUE(std::get<shell::Bytes>(*missing_logo).data.empty());

    // One row more than the accepted size: 10000 x 10000 is 100,000,000 pixels, and this is
    // 100,010,000.
    const auto over =
        call("watermark_layer", {{"spec", {{"text", "x"}}}, {"width", 10000}, {"height", 10001}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "error.tooLarge");
}

// Each case has one wrong or absent argument among otherwise usable ones, so the message must name
// that argument. Only its beginning is compared.
TEST_F(WatermarkCommands, LayerArgumentsReadStrictly) {
    struct Case {
        const char* name;
        json args;
        const char* starts;
    };
    const Case kCases[] = {
        {"kind in capitals",
         {{"spec", {{"kind", "Text"}}}, {"width", 9}, {"height", 9}},
         "invalid args `spec` for command `watermark_layer`: unknown variant `Text`"},
        {"unknown position",
         {{"spec", {{"position", "middle"}}}, {"width", 9}, {"height", 9}},
         "invalid args `spec` for command `watermark_layer`: unknown variant `middle`"},
        {"negative size",
         {{"spec", {{"fontSize", -1}}}, {"width", 9}, {"height", 9}},
         "invalid args `spec` for command `watermark_layer`: invalid value"},
        {"fractional size",
         {{"spec", {{"fontSize", 12.5}}}, {"width", 9}, {"height", 9}},
         "invalid args `spec` for command `watermark_layer`: invalid type"},
        {"not an object",
         {{"spec", "text"}, {"width", 9}, {"height", 9}},
         "invalid args `spec` for command `watermark_layer`: invalid type"},
        {"no width",
         {{"spec", json::object()}, {"height", 9}},
         "invalid args `width` for command `watermark_layer`: command watermark_layer missing"},
        {"negative height",
         {{"spec", json::object()}, {"width", 9}, {"height", -9}},
         "invalid args `height` for command `watermark_layer`"},
    };
    for (const Case& c : kCases) {
        const auto out = call("watermark_layer", c.args);
        ASSERT_FALSE(out) << c.name;
        EXPECT_TRUE(out.error().starts_with(c.starts)) << c.name << ": " << out.error();
    }
}

// The running program's templates read the date and time from the platform clock, in the local
// time zone, not from the machine's wall clock.
TEST(WatermarkClock, PlaceholdersShowThePlatformClocksLocalTime) {
    // 2026-03-07 08:05:30 UTC, an hour east of UTC.
    platform::sim::SimClock clock({.unix_ms = 1'772'870'730'000, .utc_offset_minutes = 60});
    // Built once and used for both checks: the second sees the advanced clock, so `local_time`
    // reads the clock at each call and keeps no copy of the first time.
    const wm::TemplateInputs inputs = clock_template_inputs(clock);
    ASSERT_TRUE(inputs.local_time);
    EXPECT_EQ(wm::expand_placeholders("{date} {time}", inputs.local_time()), "2026-03-07 09:05");
    // Fifteen hours after 09:05 is past midnight locally but still 23:05 on the 7th in UTC, so
    // this shows that the date follows the local zone as well as the time.
    clock.advance(std::chrono::hours(15));
    EXPECT_EQ(wm::expand_placeholders("{date} {time}", inputs.local_time()), "2026-03-08 00:05");
}

}  // namespace
}  // namespace zv::app
