// Saving and copying one stored capture on the simulated desktop: names and formats of the files,
// their metadata, saving at most once, the path checks of the save folder, and the clipboard
// transactions each output setting makes.

#include "app/capture/pipeline/save.h"

#include <gtest/gtest.h>

#include "app/history/stored_capture_commands.h"
#include "tests/app/capture/pipeline/postprocess_scene.h"
#include "zv-core/png.h"
#include "zv-desktop/clipboard.h"
#include "zv-encode/metadata.h"

namespace zv::app::test {
namespace {

using core::CaptureSource;
using core::ClipboardMode;
using core::ImageFormat;

// Only the platform's fixed format ids are constants here. The PNG format has none, so the tests
// ask the scene for its id with s.png_format().
constexpr std::uint32_t kBitmap = platform::kClipboardBitmap;
constexpr std::uint32_t kText = platform::kClipboardText;
constexpr std::uint32_t kFiles = platform::kClipboardFileList;

// A stored capture of a picture as the pipeline keeps it.
std::shared_ptr<StoredCapture> stored(PipelineScene& s, std::uint32_t w, std::uint32_t h,
                                      CaptureSource source, std::uint8_t seed = 1) {
    auto c = std::make_shared<StoredCapture>();
    // Each capture takes its id from the scene's state and is remembered there at the end, which
    // is what lets the command test below find it by id alone.
    c->id = take_capture_id(*s.state);
    const core::Image image = test_picture(w, h, seed);
    c->png = *core::encode_png(image.view(), false);
    c->width = w;
    c->height = h;
    // The index of the monitor whose resolution goes into the file. The metadata test later sets
    // it to 5, which matches no monitor of the scene.
    c->monitor = 0;
    c->source = std::move(source);
    c->time = s.clock.local_time();
    // A nonzero fraction of a second. The metadata test searches for the time only down to whole
    // seconds, so it passes whatever follows them.
    c->time.millisecond = 42;
    remember_capture(*s.state, c);
    return c;
}

// The chunk of a PNG file with the type, or empty.
std::vector<std::uint8_t> png_chunk(const std::vector<std::uint8_t>& png, std::string_view type) {
    // The first chunk follows the 8 signature bytes.
    std::size_t at = 8;
    // A chunk takes at least 12 bytes: 4 for the length, 4 for the type and 4 for the checksum.
    // With fewer left there is no further chunk to read.
    while (at + 12 <= png.size()) {
        // The length is big-endian. The first byte is widened to unsigned before the shift, since
        // a value of 0x80 or more shifted by 24 as an int would reach the sign bit.
        const std::uint32_t len =
            (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == type) {
            // Only the data is returned: it starts after length and type, and the checksum behind
            // it is left out.
            return {png.begin() + static_cast<long>(at + 8),
                    png.begin() + static_cast<long>(at + 8 + len)};
        }
        // The stored length counts the data alone, so the 12 framing bytes are added. With the 13
        // data bytes of IHDR the next chunk starts at 8 + 12 + 13 = 33.
        at += 12 + len;
    }
    // A missing chunk and one without data give the same empty answer.
    return {};
}

// Each row saves one capture with its own pattern and format. The name's parts come from the
// capture's source and size, the extension from the configured format alone.
TEST(SaveCapture, NamesFormatsAndMetadataFollowTheSnapshot) {
    struct Case {
        const char* name;
        CaptureSource source;
        const char* pattern;
        ImageFormat format;
        const char* file;
    };
    // The expected names fix the word for each source: "chrome.exe" gives "Chrome" for {app},
    // while a region belongs to no program and gives "Screen". For the phone, {w}x{h} is filled
    // from the stored 40 and 30.
    const Case cases[] = {
        {"window app and mode", CaptureSource::window("Tab", "chrome.exe", "W"), "{app}_{mode}",
         ImageFormat::Png, "Chrome_window.png"},
        {"region has no app", CaptureSource::region(), "{app}_{mode}", ImageFormat::Png,
         "Screen_region.png"},
        {"monitor source word", CaptureSource::monitor(0), "{mode}", ImageFormat::Jpeg,
         "monitor.jpg"},
        {"all monitors word", CaptureSource::all_monitors(), "{mode}", ImageFormat::Webp,
         "all.webp"},
        {"phone as tiff", CaptureSource::phone("Pixel"), "{mode}-{w}x{h}", ImageFormat::Tiff,
         "phone-40x30.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index, found by pointer difference, gives each scene a name of its own,
        // "names-0" to "names-4". The second argument is the monitor's dpi.
        PipelineScene s(std::string("names-") + std::to_string(&c - cases), 144);
        auto capture = stored(s, 40, 30, c.source);
        core::Config config = s.settings();
        config.output.file_pattern = c.pattern;
        config.output.image.format = c.format;
        auto saved = save_capture_file(*s.capture_env, config, *capture);
        ASSERT_TRUE(saved.has_value()) << core::format_core_error(saved.error());
        EXPECT_EQ(saved->path, s.save_dir() / c.file);
        EXPECT_EQ(saved->format, c.format);
        // Saving also records the file on the capture. Later saves and copies go by this record,
        // so it must equal what the call answered.
        EXPECT_EQ(saved_file(*capture), *saved);
        EXPECT_EQ(s.saved_names(), std::vector<std::string>{c.file});
        // The searched text stops after the size and a comma, so the rest of the log line is free
        // to change.
        EXPECT_NE(pipeline_log().find(fmt::format("saved {} ({} 40x30, ", saved->path.string(),
                                                  image_format_debug_name(c.format))),
                  std::string::npos);
    }
}

TEST(SaveCapture, PngCarriesTheMonitorDpiAndCaptureTime) {
    for (const std::uint32_t dpi : {96u, 144u}) {
        PipelineScene s(fmt::format("meta-{}", dpi), dpi);
        auto capture = stored(s, 20, 10, CaptureSource::region());
        auto saved = save_capture_file(*s.capture_env, s.settings(), *capture);
        ASSERT_TRUE(saved.has_value());
        const auto bytes = read_bytes(saved->path);
        const auto phys = png_chunk(bytes, "pHYs");
        // Nine bytes are two 4-byte densities and a unit byte. Only the first density is compared
        // below; 144 dpi is about 144 / 0.0254 = 5669 pixels per metre.
        ASSERT_EQ(phys.size(), 9u);
        const std::uint32_t ppm =
            (std::uint32_t{phys[0]} << 24) | (phys[1] << 16) | (phys[2] << 8) | phys[3];
        EXPECT_EQ(ppm, encode::pixels_per_metre(dpi));
        const std::string raw(bytes.begin(), bytes.end());
        // The keyword of a PNG text entry ends with a zero byte. It is appended as a char because
        // a string built from one literal would stop at that byte.
        EXPECT_NE(raw.find(std::string("Creation Time") + '\0' + "2026-01-01T00:00:00"),
                  std::string::npos);
        // The saved picture is the capture's, pixel for pixel.
        EXPECT_EQ(*core::decode_png(bytes, core::kMaxPngPixels),
                  *core::decode_png(capture->png, core::kMaxPngPixels));
    }
    // A monitor that is no longer there writes no resolution.
    PipelineScene s("meta-gone");
    auto capture = stored(s, 20, 10, CaptureSource::region());
    // No monitor of the scene has this index, so there is no dpi to look up. The save must still
    // succeed and just leave the pHYs chunk out.
    capture->monitor = 5;
    auto saved = save_capture_file(*s.capture_env, s.settings(), *capture);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(png_chunk(read_bytes(saved->path), "pHYs").empty());
}

// Unlike save_capture_file, save_capture first looks at the file recorded on the capture. Its last
// argument says whether that file must still exist on disk, and written_now tells a fresh write
// from a recorded answer.
TEST(SaveCapture, SavesOnceAndAgainOnlyWhenAskedToCheckAGoneFile) {
    PipelineScene s("once");
    auto capture = stored(s, 8, 8, CaptureSource::region());
    auto first = save_capture(*s.capture_env, s.settings(), *capture, false);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->written_now);
    // The check is on, but the file is still there, so nothing is written and the same record
    // comes back.
    auto second = save_capture(*s.capture_env, s.settings(), *capture, true);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->written_now);
    EXPECT_EQ(second->file, first->file);
    EXPECT_EQ(s.saved_names(), std::vector<std::string>{"Shot_region.png"});

    // The file is removed directly on disk, so the capture's record still names it.
    fs::remove(first->file.path);
    // Without the check the recorded file is answered as it is.
    auto unchecked = save_capture(*s.capture_env, s.settings(), *capture, false);
    ASSERT_TRUE(unchecked.has_value());
    EXPECT_FALSE(unchecked->written_now);
    // The empty folder shows that the successful answer came from the record and wrote nothing.
    EXPECT_TRUE(s.saved_names().empty());
    // With it the file is written again under the same name.
    auto checked = save_capture(*s.capture_env, s.settings(), *capture, true);
    ASSERT_TRUE(checked.has_value());
    EXPECT_TRUE(checked->written_now);
    EXPECT_EQ(checked->file.path, first->file.path);
    EXPECT_TRUE(fs::exists(first->file.path));
}

// Four threads save the same capture at once. One of them must write, and the others must get its
// result instead of a second, numbered file.
TEST(SaveCapture, ConcurrentSavesOfOneCaptureMakeOneFile) {
    PipelineScene s("concurrent");
    auto capture = stored(s, 64, 64, CaptureSource::region());
    std::vector<std::jthread> savers;
    std::atomic<int> written{0};
    for (int i = 0; i < 4; ++i) {
        savers.emplace_back([&] {
            auto r = save_capture(*s.capture_env, s.settings(), *capture, false);
            // A failed save is not counted, so a total of exactly 1 also means that at least one
            // call succeeded.
            if (r && r->written_now) ++written;
        });
    }
    // Destroying the jthreads joins them. The count and the folder may be read only after that,
    // when no saver is running any more.
    savers.clear();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(s.saved_names().size(), 1u);
}

TEST(SaveCapture, FolderMustPassTheExportPathChecks) {
    // Among the refused folders are a relative path, one with a control character and a network
    // share. Each is tried in a new scene, so nothing carries over from the row before.
    const char* refused[] = {"relative/shots", "/tmp/a\tb", "//server/share", ""};
    for (const char* folder : refused) {
        SCOPED_TRACE(folder);
        PipelineScene s("folder");
        auto capture = stored(s, 8, 8, CaptureSource::region());
        core::Config config = s.settings();
        config.output.save_dir = folder;
        auto saved = save_capture_file(*s.capture_env, config, *capture);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().kind, core::CoreError::Kind::Save);
        EXPECT_EQ(core::error_key(saved.error()), "error.save");
        // A failed save must leave no record, or a later save_capture without the check would
        // answer with a file that was never written.
        EXPECT_FALSE(saved_file(*capture).has_value());
        EXPECT_FALSE(fs::exists(s.root / "relative"));
    }
    PipelineScene s("folder-ok");
    auto capture = stored(s, 8, 8, CaptureSource::region());
    core::Config config = s.settings();
    // The test creates neither "mine" nor "deep", so the save has to make both levels itself.
    config.output.save_dir = (s.root / "mine" / "deep").string();
    auto saved = save_capture_file(*s.capture_env, config, *capture);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->path, s.root / "mine" / "deep" / "Shot_region.png");
}

// The rows spell out the precedence. With copy_path and a saved file the path is copied as text,
// whatever the mode, even None. Otherwise the mode decides, and a file list is only possible once
// the capture has been saved: File then falls back to the image, and Both leaves the list out.
TEST(CopyCapture, EachOutputSettingPutsItsFormatsInOneTransaction) {
    struct Case {
        const char* name;
        ClipboardMode mode;
        bool copy_path;
        bool saved;
        std::vector<std::string> formats;  // "bitmap", "png", "files", "text"; empty: none
        bool copied;
    };
    const Case cases[] = {
        {"image unsaved", ClipboardMode::Image, false, false, {"bitmap", "png"}, true},
        {"image saved", ClipboardMode::Image, false, true, {"bitmap", "png"}, true},
        {"file unsaved falls back to image",
         ClipboardMode::File,
         false,
         false,
         {"bitmap", "png"},
         true},
        {"file saved", ClipboardMode::File, false, true, {"files"}, true},
        {"both saved", ClipboardMode::Both, false, true, {"bitmap", "png", "files"}, true},
        {"both unsaved", ClipboardMode::Both, false, false, {"bitmap", "png"}, true},
        {"none", ClipboardMode::None, false, true, {}, false},
        {"path with image", ClipboardMode::Image, true, true, {"text"}, true},
        {"path with none", ClipboardMode::None, true, true, {"text"}, true},
        {"path unsaved copies the image",
         ClipboardMode::Image,
         true,
         false,
         {"bitmap", "png"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineScene s("copy");
        auto capture = stored(s, 12, 6, CaptureSource::region());
        core::Config config = s.settings();
        config.output.clipboard = c.mode;
        config.output.copy_path_after_save = c.copy_path;
        // The save comes before the copy, since the copy takes the path from the file recorded on
        // the capture.
        if (c.saved) {
            ASSERT_TRUE(save_capture_file(*s.capture_env, config, *capture));
        }
        // With nullptr no ready bitmap is handed over, so the copy has to make its own. The call
        // succeeds for mode None too; only the copied flag shows that nothing was put.
        ASSERT_TRUE(copy_capture_to_clipboard(*s.capture_env, config, *capture, nullptr));
        EXPECT_EQ(capture->copied.load(), c.copied);
        const auto transactions = s.clipboard.transactions();
        if (c.formats.empty()) {
            EXPECT_TRUE(transactions.empty());
            continue;
        }
        // All formats must arrive in a single transaction, so that a program reading the clipboard
        // finds image and file list together.
        ASSERT_EQ(transactions.size(), 1u);
        std::vector<std::string> got;
        // The words are collected in the order of the puts, so the final comparison fixes the
        // order as well: bitmap, then PNG, then files.
        for (const auto& block : transactions[0].puts) {
            if (block.format == kBitmap) got.push_back("bitmap");
            if (block.format == s.png_format()) {
                got.push_back("png");
                // Without a watermark the PNG goes out as it is stored, byte for byte.
                EXPECT_EQ(block.bytes, capture->png);
            }
            if (block.format == kFiles) {
                got.push_back("files");
                EXPECT_EQ(block.bytes, desktop::build_drop_files(
                                           std::vector<fs::path>{saved_file(*capture)->path}));
            }
            if (block.format == kText) {
                got.push_back("text");
                EXPECT_EQ(block.bytes, desktop::utf16_block(saved_file(*capture)->path.string()));
            }
        }
        EXPECT_EQ(got, c.formats);
    }
}

TEST(CopyCapture, ReusesTheGivenBitmapAndFailsWithoutMarkingCopied) {
    PipelineScene s("bitmap");
    auto capture = stored(s, 12, 6, CaptureSource::region());
    // Four bytes that are no real bitmap: they can only turn up on the clipboard if the copy
    // passes them on unchanged.
    const std::vector<std::uint8_t> ready{1, 2, 3, 4};
    ASSERT_TRUE(copy_capture_to_clipboard(*s.capture_env, s.settings(), *capture, &ready));
    ASSERT_EQ(s.clipboard.transactions().size(), 1u);
    EXPECT_EQ(s.clipboard.transactions()[0].puts[0].bytes, ready);

    // A second capture is needed because the first already counts as copied, and the flag checked
    // at the end must start out false.
    auto other = stored(s, 12, 6, CaptureSource::region(), 2);
    s.clipboard.hold(true);
    auto failed = copy_capture_to_clipboard(*s.capture_env, s.settings(), *other, &ready);
    // The clipboard is released before the assertions, because a failing ASSERT leaves the test at
    // once.
    s.clipboard.hold(false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, core::CoreError::Kind::Clipboard);
    EXPECT_FALSE(other->copied.load());
}

TEST(CopyCapture, WatermarkOnCopyMarksTheClipboardOnly) {
    PipelineScene s("watermark");
    auto capture = stored(s, 320, 200, CaptureSource::region());
    core::Config config = s.settings();
    core::watermark::Preset preset;
    preset.id = "wm";
    preset.name = "Mark";
    preset.spec.text = "ZARVELLE";
    preset.spec.opacity = 100;
    preset.spec.position = core::WatermarkPosition::Center;
    config.watermark.presets = {preset};
    // The automatic preset is chosen by id, so this must match preset.id; the name "Mark" plays no
    // part in the match.
    config.watermark.auto_preset = "wm";
    config.watermark.on_copy = true;
    const std::vector<std::uint8_t> ready{9, 9, 9};
    ASSERT_TRUE(copy_capture_to_clipboard(*s.capture_env, config, *capture, &ready));
    // at(0) throws if no transaction was made, so the test fails there instead of reading past the
    // end.
    const auto puts = s.clipboard.transactions().at(0).puts;
    ASSERT_EQ(puts.size(), 2u);
    // The given bitmap is not used: it shows the picture without the watermark.
    EXPECT_NE(puts[0].bytes, ready);
    const auto marked = core::decode_png(puts[1].bytes, core::kMaxPngPixels);
    ASSERT_TRUE(marked.has_value());
    // The bitmap must equal one encoded from the marked PNG, so both clipboard forms show the same
    // picture.
    EXPECT_EQ(puts[0].bytes, core::encode_dib(marked->view()));
    EXPECT_NE(*marked, *core::decode_png(capture->png, core::kMaxPngPixels));
    // The saved file does not show it.
    auto saved = save_capture_file(*s.capture_env, config, *capture);
    // The same config, watermark included, is used for the save, so a clean file means on_copy has
    // no effect on saving.
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*core::decode_png(read_bytes(saved->path), core::kMaxPngPixels),
              *core::decode_png(capture->png, core::kMaxPngPixels));
}

// No file manager, monitor or writer under a chosen name is reached.
struct SceneFiles final : ImageFileWriter, FileManager, DisplayLayout {
    // One object fills three of the service slots. Only save_image_as fails the test when called;
    // the other members answer with an error or an empty value.
    PipelineScene& scene;
    explicit SceneFiles(PipelineScene& s) : scene(s) {}
    zv::app::KeyResult<fs::path> save_image_as(std::string_view, std::span<const std::uint8_t>,
                                               std::uint32_t, std::uint32_t, const core::Config&,
                                               const SaveMetadata&) const override {
        // ADD_FAILURE records the failure and carries on, so a result still has to be returned.
        ADD_FAILURE() << "save as";
        return zv::app::fail_key("error.save");
    }
    core::Status reveal(const fs::path&) const override {
        return core::fail(core::CoreError::other("no file manager"));
    }
    core::Status move_to_trash(const fs::path&) const override {
        return core::fail(core::CoreError::other("no trash"));
    }
    std::vector<desktop::Monitor> monitors() const override { return {}; }
    core::Rect virtual_screen() const override { return {}; }
    core::Point cursor() const override { return {}; }
};

TEST(CaptureCommandHooks, SaveAndCopyThroughTheCommands) {
    PipelineScene s("commands");
    auto capture = stored(s, 8, 8, CaptureSource::region());
    const auto saving = capture_saving(s.capture_env);
    const SceneFiles files(s);
    const DesktopClipboard clipboard({s.clipboard, s.clock});
    // The services are bound to the objects above, which therefore have to live until the last
    // command has run.
    const StoredCaptureServices services{*saving, files, clipboard, files, files};
    auto saved = capture_save(*s.state, services, capture->id);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ((*saved)["savedName"], "Shot_region.png");
    // The capture is already saved, so the command must put the recorded file on the clipboard.
    // The single name at the end shows that it wrote no second one.
    auto copied = capture_copy_file(*s.state, services, capture->id);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(s.clipboard_formats(), (std::vector<std::vector<std::uint32_t>>{{kFiles}}));
    EXPECT_EQ(s.saved_names().size(), 1u);
}

}  // namespace
}  // namespace zv::app::test
