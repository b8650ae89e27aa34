/*
 * Checks how a settings document becomes JSON text and how that text replaces the file on disk.
 * Documents go through serialize_config and are compared with golden files, with a second JSON
 * writer and with what parse_config and decode_config_form read back. The save tests use
 * write_config for the whole step, or prepare_config_save and commit apart, where the first writes
 * a temporary file and the second puts it in place. Documents are ranked by the order in which
 * they were prepared, not by the order of their commits.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"
#include "tests/zv-core/config/config_random.h"
#include "zv-core/config/config.h"
#include "zv-core/config/config_form.h"

// The written form of "config.json", byte for byte, and saving it over the file.

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// A document with every kind of value the writer has to get right: escapes, control characters,
// non-ASCII text, negative numbers, unbound and blank slots, empty and filled lists.
Config full_document() {
    Config c;
    // Filled by position, like several other values in this function. Moving or inserting a member
    // in such a type can shift the values without a compile error where the neighbours are all
    // bool, and the golden file would then no longer match.
    c.general = General{"de", "dark", true, false, true, false, "region", true, false, false};
    CaptureOptions& cap = c.capture;
    cap.include_cursor = true;
    cap.show_magnifier = false;
    cap.preview_seconds = 0;
    cap.delay_seconds = 10;
    cap.fixed_sizes = {"800x600", "1024\u00d7768"};
    cap.gif_fps = 30;
    // The largest unsigned 32-bit number. It would come out negative if the writer passed it
    // through a signed 32-bit type.
    cap.video_max_secs = 4294967295u;
    cap.ocr_language = "ja\x1f";
    cap.input_overlay = {true, false, KeysMode::All, InputVizPosition::TopCenter,
                         InputVizSize::Large};
    // An empty text and an unset slot are different values. The round trip has to keep them apart,
    // so both appear here.
    c.hotkeys[HotkeyAction::Region] = "";
    c.hotkeys[HotkeyAction::Text].reset();
    c.hotkeys[HotkeyAction::ReleasePins] = "Ctrl+\u00c4";
    c.output.auto_save = true;
    c.output.save_dir = "/home/zo\u00eb/Bilder \"neu\"";
    c.output.clipboard = ClipboardMode::Both;
    c.output.file_pattern = "Shot_{yyyy}\\{MM}/x\x7f";
    c.output.conflict = ConflictPolicy::Timestamp;
    c.output.image = FormatOptions{
        ImageFormat::Jpeg, 75, JpegChroma::Yuv420, true, false, 1, 100, 10, false, 16384, 1, true};
    c.history = {false, 1000};
    c.privacy = {true, false, false, {}};
    Workflow wf;
    wf.id = "wf-1";
    wf.name = "Quote \" back \\ tab \t \ud55c\uad6d\uc5b4 \U0001F600";
    wf.enabled = false;
    wf.when = Conditions{"app.exe", "a, b", "", {}};
    // Each step sets just the member that its kind uses, and the others keep their defaults. The
    // "wm-1" of the watermark step is the id of the preset added further down.
    wf.steps = {Step{.kind = StepKind::Pin},
                Step{.kind = StepKind::Resize, .max = 1920},
                Step{.kind = StepKind::Tag, .tag = "line\nbreak"},
                Step{.kind = StepKind::Collection, .name = "\u00fcber"},
                Step{.kind = StepKind::Save, .folder = "/tmp/shots"},
                Step{.kind = StepKind::Watermark, .preset = "wm-1"},
                Step{.kind = StepKind::CopyText}};
    c.workflows = {wf, Workflow{.id = "wf-2", .name = "Empty", .when = {"", "", "", {"region"}}}};
    c.colors.format = ColorFormat::Css;
    c.state.last_region = Rect{-1920, -1080, 1920, 1080};
    c.state.first_run_done = true;
    c.state.onboarding = {true, false, true, false};
    c.state.colors = {"#FF0000", "#00FF00"};
    c.pins.restore = true;
    c.clean = CleanOptions{true, false, "#000000", true, false};
    watermark::Preset preset;
    preset.id = "wm-1";
    preset.name = "Sign\u00e9";
    preset.spec.kind = WatermarkKind::Image;
    preset.spec.text = "line 1\nline 2 \b\f\r";
    preset.spec.font = WatermarkFont::Mono;
    preset.spec.bold = false;
    preset.spec.image = "logo-0123abcd.png";
    preset.spec.position = WatermarkPosition::Tile;
    preset.spec.angle = -90;
    c.watermark = {{preset}, "wm-1", true, false};
    c.phone = {true, 65535};
    return c;
}

TEST(ConfigWrite, DefaultDocumentMatchesItsGoldenBytes) {
    const std::string golden = test::read_text(fs::path(ZV_TEST_DATA_DIR) / "config_default.json");
    // Stops here on an empty golden text, so that an empty data file shows up as such and not as a
    // mismatch of the whole document.
    ASSERT_FALSE(golden.empty());
    const std::string written = serialize_config(default_config());
    EXPECT_EQ(written, golden);
    // The text ends at the closing brace with no line break, unlike a settings export, which ends
    // with one.
    EXPECT_EQ(written.back(), '}');
    auto read_back = parse_config(written);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, default_config());
    // Writing what was read gives the same bytes again, so loading and saving an untouched
    // document does not alter the file.
    EXPECT_EQ(serialize_config(*read_back), golden);
}

TEST(ConfigWrite, FullDocumentMatchesItsGoldenBytes) {
    const std::string golden = test::read_text(fs::path(ZV_TEST_DATA_DIR) / "config_full.json");
    ASSERT_FALSE(golden.empty());
    const Config c = full_document();
    EXPECT_EQ(serialize_config(c), golden);
    // Reads the golden text and not the written one, so the reader is tested on the stored bytes
    // even when the writer's check above has failed.
    auto read_back = parse_config(golden);
    ASSERT_TRUE(read_back) << read_back.error().message;
    EXPECT_EQ(*read_back, c);
}

TEST(ConfigWrite, StringEscapes) {
    struct Case {
        std::string text;
        std::string written;
    };
    // The row with a zero byte gives its length, 3, because a string built from a plain pointer
    // would end at that byte. The last row holds a lone 0xFF and a three-byte sequence cut after
    // two bytes; each becomes one U+FFFD.
    const Case kCases[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/ \x7f \u0085 \u00e9 \U0001F600", "\"/ \x7f \u0085 \u00e9 \U0001F600\""},
        // Ill-formed UTF-8 is written as U+FFFD, so the file always reads back.
        {"a\xff"
         "b\xe2\x82",
         "\"a\uFFFDb\uFFFD\""},
    };
    for (const auto& c : kCases) {
        Config doc;
        doc.capture.ocr_language = c.text;
        const std::string text = serialize_config(doc, ConfigLayout::Compact);
        // The comma pins the end of the value, so a longer text with the same start does not
        // match. It also relies on ocrLanguage not being the last member of its object.
        EXPECT_NE(text.find("\"ocrLanguage\":" + c.written + ","), std::string::npos) << c.written;
        EXPECT_TRUE(parse_config(text));
    }
}

TEST(ConfigWrite, LayoutAgreesWithAnIndependentJsonWriter) {
    for (const Config& c : {default_config(), full_document()}) {
        const std::string pretty = serialize_config(c);
        // The ordered type keeps the members as they stand in the text. The plain json type would
        // sort them by name, and the dump could not match byte for byte.
        const auto tree = nlohmann::ordered_json::parse(pretty);
        EXPECT_EQ(pretty, tree.dump(2));
        EXPECT_EQ(serialize_config(c, ConfigLayout::Compact), tree.dump());
    }
}

TEST(ConfigWrite, RandomDocumentsReadBackEqual) {
    // The seed is the whole input of a round, so the number in a failure message is enough to
    // build the same document again. The ASSERT lines end the test at the first seed that cannot
    // be read.
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        testing::RandomConfig random(seed);
        const Config c = random.document();
        for (auto layout : {ConfigLayout::Pretty, ConfigLayout::Compact}) {
            const std::string text = serialize_config(c, layout);
            auto read_back = parse_config(text);
            ASSERT_TRUE(read_back) << "seed " << seed << ": " << read_back.error().message;
            EXPECT_EQ(*read_back, c) << "seed " << seed;
        }
        // The form's road reads the same document from the same text.
        auto form = decode_config_form(nlohmann::json::parse(serialize_config(c)));
        ASSERT_TRUE(form) << "seed " << seed << ": " << format_core_error(form.error());
        EXPECT_EQ(*form, c) << "seed " << seed;
    }
}

TEST(ConfigSave, WritesThroughATemporaryFileInACreatedFolder) {
    test::ScratchDir dir;
    // Neither "roaming" nor "nested" exists yet, so the save has to create both levels.
    const fs::path path = dir.path() / "roaming" / "nested" / "config.json";
    const Config c = full_document();
    ASSERT_TRUE(write_config(path, c));
    EXPECT_EQ(test::read_text(path), serialize_config(c));
    // The second save finds a file in place and has to replace it, which the first one did not.
    ASSERT_TRUE(write_config(path, default_config()));
    EXPECT_EQ(test::read_text(path), serialize_config(default_config()));
    // Only the settings file remains: no temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(ConfigSave, TemporaryNamesCarryTheProcessAndTheSaveCounter) {
    EXPECT_EQ(config_temp_path("/r/config.json", 4120, 2), fs::path("/r/config.json.4120-2.tmp"));
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    auto first = config_detail::prepare_config_save(path, default_config());
    auto second = config_detail::prepare_config_save(path, default_config());
    // Both saves are prepared and neither is committed, so two temporary files stand side by side
    // for the checks below.
    ASSERT_TRUE(first && second);
    const std::string stem = fmt::format("config.json.{}-", ::getpid());
    const std::string a = first->temp_path().filename().string();
    const std::string b = second->temp_path().filename().string();
    // The lambda below relies on this shape: it cuts off the stem and the four characters of
    // ".tmp", so "config.json.4120-2.tmp" leaves "2".
    ASSERT_TRUE(a.starts_with(stem) && a.ends_with(".tmp")) << a;
    ASSERT_TRUE(b.starts_with(stem) && b.ends_with(".tmp")) << b;
    const auto counter = [&](const std::string& name) {
        return std::stoull(name.substr(stem.size(), name.size() - stem.size() - 4));
    };
    // Exactly one apart, because no other save runs in this process between the two calls.
    EXPECT_EQ(counter(b), counter(a) + 1);
    // The temporary file holds the whole document before the rename.
    EXPECT_EQ(test::read_text(first->temp_path()), serialize_config(default_config()));
}

TEST(ConfigSave, AnOlderDocumentNeverReplacesANewerOne) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "config.json";
    Config older;
    older.general.theme = "older";
    Config newer;
    newer.general.theme = "newer";
    // The order of these two calls decides which document counts as newer. The commits below are
    // then made the other way round.
    auto first = config_detail::prepare_config_save(path, older);
    auto second = config_detail::prepare_config_save(path, newer);
    ASSERT_TRUE(first && second);
    // Taken before the commits, so that the path is still at hand to check that the dropped file
    // was removed.
    const fs::path older_temp = first->temp_path();
    ASSERT_TRUE(second->commit());
    ASSERT_TRUE(first->commit());  // dropped: the newer document is already in place
    EXPECT_EQ(parse_config(test::read_text(path))->general.theme, "newer");
    EXPECT_FALSE(fs::exists(older_temp));
    // In the usual order the later save simply wins.
    ASSERT_TRUE(write_config(path, older));
    // Age is a matter of when a save was prepared, not of content: the same "older" document wins
    // now because this save began last.
    EXPECT_EQ(parse_config(test::read_text(path))->general.theme, "older");
}

TEST(ConfigSave, AFailedRenameLeavesTheOldFileAndNoTemporary) {
    test::ScratchDir dir;
    // The settings path names a folder that is not empty: the rename over it fails.
    const fs::path path = dir.path() / "config.json";
    // A file cannot be renamed over a folder, so the save fails at its last step, after the
    // temporary file has been written.
    fs::create_directories(path / "inside");
    auto r = write_config(path, default_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(ConfigSave, AFolderThatCannotBeCreatedIsAnIoError) {
    test::ScratchDir dir;
    // An ordinary file takes the place of the parent folder. The unnamed stream closes at the end
    // of the statement, so the file is on disk before the save starts.
    std::ofstream(dir.path() / "file") << "x";
    auto r = write_config(dir.path() / "file" / "config.json", default_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
}

}  // namespace
}  // namespace zv::core
