// The editor's export: the request checks in their order, the four actions, the history headers
// (with a history that fails after a file was written), the chosen-path writer with its format
// choice, and the path header's decoding.

#include "app/capture/editor_export.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fixed_clock.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"
#include "zv-core/zip.h"
#include "zv-history/query.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace zh = zv::history;
using nlohmann::json;

// Opens in binary mode so that no byte is translated on the way in. A file that can't be opened
// gives an empty vector, which is why callers check the size before they index.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Fills an opaque picture from a fixed number sequence. The same size and seed give the same
// pixels, so a test can build the picture again and compare it with a decoded file; another seed
// gives another picture of the same size.
core::Image pattern_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    core::Image img;
    img.width = w;
    img.height = h;
    // The width is widened first, so the product is computed in size_t and not in 32 bits.
    img.data.resize(std::size_t{w} * h * 4);
    std::uint32_t x = seed * 2654435761U + 7U;
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        x = x * 1664525U + 1013904223U;
        img.data[i] = static_cast<std::uint8_t>(x >> 24);
        img.data[i + 1] = static_cast<std::uint8_t>(x >> 16);
        img.data[i + 2] = static_cast<std::uint8_t>(x >> 8);
        img.data[i + 3] = 255;
    }
    return img;
}

std::string png_text(const core::Image& img) {
    const auto png = core::encode_png(img.view(), true).value();
    return std::string(png.begin(), png.end());
}

// A small PNG whose header claims another size, with its checksum fixed.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    // A PNG starts with 8 signature bytes, then the IHDR chunk: length at 8, type at 12, width at
    // 16, height at 20, checksum at 29. The numbers are big-endian, so 10001 (0x2711) is written
    // as 00 00 27 11. The pixel data stays that of a 2x2 picture.
    std::string png = png_text(pattern_image(2, 2));
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    const auto* type = reinterpret_cast<const std::uint8_t*>(png.data() + 12);
    // A chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12. With the old checksum a decoder could refuse the file as damaged before looking
    // at the claimed size.
    const std::uint32_t crc = core::zip_crc32(std::span<const std::uint8_t>(type, 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
}

class EditorExport : public ::testing::Test {
protected:
    // Runs once all members are built, so the commands can be given `desktop` and `pin_windows`,
    // which are declared last.
    void SetUp() override {
        settings.output.image.optimize_png = false;
        build_env();
    }

    // The commands over `on` (the test's state when none).
    void build_env(AppState* on = nullptr) {
        // `desktop` is passed twice because it implements both the clipboard and the display
        // interface.
        auto e = std::make_shared<EditorEnv>(EditorEnv{.clock = clock,
                                                       .clipboard = desktop,
                                                       .display = desktop,
                                                       .state = on ? *on : *state,
                                                       .pins = pin_windows});
        // Starts from an empty table, so a second call in the same test replaces the command bound
        // to the earlier state.
        table = CommandTable();
        add_editor_export_commands(table, e);
    }
    // Whether the onboarding step "pinned" is recorded.
    bool onboarding_pinned() const { return state->config.state.onboarding.pinned; }

    // Calls the command straight from the table with a raw body, with no shell in between. Header
    // names and values arrive just as the test wrote them, so a value that a shell would decode
    // first must be given here in its decoded form.
    CommandResult raw_call(std::string body, std::map<std::string, std::string> headers) {
        shell::RawBody raw;
        raw.bytes = std::move(body);
        raw.headers = std::move(headers);
        shell::Call c;
        c.window = "editor";
        c.command = "editor_export";
        c.args = std::move(raw);
        Invocation inv(nullptr, std::move(c));
        return (*table.find("editor_export"))(inv);
    }
    // Expects success and a JSON answer. It returns a value, so it can't use ASSERT; after a
    // failure it returns a JSON string, which equals no expected answer and throws when indexed by
    // key.
    json ok(std::string body, std::map<std::string, std::string> headers) {
        auto out = raw_call(std::move(body), std::move(headers));
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? std::get<json>(*out) : json("<failed>");
    }
    // Expects a failure and returns its text. The placeholder matches no error key, so the
    // caller's comparison fails as well when the command succeeded.
    std::string err(std::string body, std::map<std::string, std::string> headers) {
        auto out = raw_call(std::move(body), std::move(headers));
        EXPECT_FALSE(out);
        return out ? std::string("<answered>") : out.error().text();
    }
    // Counts the items in the fixture's own library, even after build_env() was given another
    // state. A failed query yields -1, which no real count can equal.
    std::int64_t rows() {
        auto n = slot->with([](zh::HistoryLibrary& lib) {
            return zh::query_single_value(lib, "SELECT COUNT(*) FROM captures");
        });
        EXPECT_TRUE(n) << (n ? "" : n.error().text());
        return n.value_or(-1);
    }
    // Reads one item back from the fixture's library. A failed read is reported here and a default
    // item returned, so the caller's checks still run.
    zh::HistoryItem item(std::int64_t id) {
        auto r =
            slot->with([&](zh::HistoryLibrary& lib) { return zh::read_history_item(lib, id); });
        EXPECT_TRUE(r);
        return r.value_or(zh::HistoryItem{});
    }
    // A missing folder sets `ec` and gives an empty list instead of throwing, so "nothing was
    // saved" also holds when Screenshots was never created. The names are sorted because directory
    // order is unspecified.
    std::vector<fs::path> saved_files() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "Screenshots", ec))
            out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The order of the members matters: `root` needs `scratch`, `state` needs `root`, and
    // `settings` and `slot` refer into `state`. Destruction runs the other way, so the state is
    // gone before the scratch folder object.
    zv::test::ScratchDir scratch{"zved"};
    const fs::path root = scratch.path();
    // A state whose history library is `library`.
    std::shared_ptr<AppState> state_with(const fs::path& library, const core::Config& config) {
        // Only the library folder varies between states; the default save folder stays the one
        // saved_files() lists.
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.default_save_dir = root / "Screenshots";
        paths.library_dir = library;
        return std::make_shared<AppState>(paths, config, core::load_catalogue("en"));
    }
    std::shared_ptr<AppState> state = state_with(root / "library", core::Config{});
    // The state's settings, which the commands copy at each call.
    core::Config& settings = state->config;
    zh::HistorySlot* slot = &state->history;
    CommandTable table;
    // The two times disagree on purpose of the checks: the milliseconds stand for 10:05:30 UTC,
    // the local time says 09:05:30. A file name or item that took its local time from the wrong
    // one would be an hour off.
    zv::test::FixedClock clock{1'741'341'930'042, platform::LocalTime{2025, 3, 7, 9, 5, 30, 42}};
    std::int64_t& now_ms = clock.ms;
    bool clipboard_busy = false;
    int clipboard_calls = 0;
    std::vector<std::uint8_t> clip_dib, clip_png;
    core::Point cursor{960, 540};
    // Each work area differs from its monitor's full area: the first loses 40 rows at the bottom,
    // the second 24 at the top. A pin placed at y = 24 therefore shows that the work area was
    // used.
    std::vector<desktop::Monitor> monitors = {
        {0, "one", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true},
        {1, "two", {1920, 0, 1280, 1024}, {1920, 24, 1280, 1000}, 96, false},
    };
    bool pins_work = true;
    std::vector<core::Point> pins;
    std::vector<core::Point> pinned_sizes;
    // The pins opened (their places and sizes); the pin service fails to start while
    // `pins_work` is unset.
    struct Pins final : PinWindows {
        // The interface's methods are const, yet the calls must be recorded. Writing through a
        // reference to the fixture allows that and lets the test read the results directly.
        EditorExport& t;
        explicit Pins(EditorExport& f) : t(f) {}
        core::Result<PinServiceHandle> start(AppState&) const override {
            if (!t.pins_work)
                return core::fail(core::CoreError::other("pin thread failed to start"));
            return PinServiceHandle{};
        }
        std::uint64_t open_count(const PinServiceHandle&) const override { return t.pins.size(); }
        void show(PinServiceHandle&, PinOpenRequest request) const override {
            t.pins.push_back({request.x, request.y});
            t.pinned_sizes.push_back({static_cast<std::int32_t>(request.width),
                                      static_cast<std::int32_t>(request.height)});
        }
    } pin_windows{*this};
    // The clipboard keeps the last picture (failing while `clipboard_busy`); the display has
    // `monitors`, the cursor at `cursor` and a virtual screen larger than the monitors.
    struct Desktop final : ClipboardWriter, DisplayLayout {
        EditorExport& t;
        explicit Desktop(EditorExport& f) : t(f) {}
        // The editor should never reach this or the two text methods below. Each one marks the
        // test as failed but answers success, so the command runs on to its end.
        core::Status copy_files(const std::vector<fs::path>&) const override {
            ADD_FAILURE() << "the editor copied a file list";
            return {};
        }
        core::Status copy_image(std::span<const std::uint8_t> dib,
                                std::span<const std::uint8_t> png) const override {
            // Checked before anything is recorded, so a refused copy leaves the count and the last
            // picture as they were.
            if (t.clipboard_busy) return core::fail(core::CoreError::clipboard("busy"));
            ++t.clipboard_calls;
            t.clip_dib.assign(dib.begin(), dib.end());
            t.clip_png.assign(png.begin(), png.end());
            return {};
        }
        core::Status copy_text(std::string_view) const override {
            ADD_FAILURE() << "the editor copied text";
            return {};
        }
        core::Status copy_html(std::string_view, std::string_view) const override {
            ADD_FAILURE() << "the editor copied HTML";
            return {};
        }
        std::vector<desktop::Monitor> monitors() const override { return t.monitors; }
        // The negative origin belongs to no monitor, so a pin at (-100, -50) can only come from
        // the virtual screen.
        core::Rect virtual_screen() const override { return {-100, -50, 3000, 2000}; }
        core::Point cursor() const override { return t.cursor; }
    } desktop{*this};
};

TEST_F(EditorExport, RequestChecksInTheirOrder) {
    // Named JSON arguments instead of a body.
    shell::Call c;
    // Built by hand because raw_call() can only send a raw body.
    c.command = "editor_export";
    c.args = json::object();
    Invocation inv(nullptr, std::move(c));
    const auto json_body = (*table.find("editor_export"))(inv);
    ASSERT_FALSE(json_body);
    EXPECT_EQ(json_body.error(), "error.invalidImage");

    const std::string png = png_text(pattern_image(3, 2));
    struct Case {
        const char* name;
        std::string body;
        std::map<std::string, std::string> headers;
        const char* key;
    };
    // "Damaged png" keeps the signature and the whole header (33 bytes) and breaks off in the next
    // chunk, so it fails later than the cases above it. The oversized one claims 10001 x 10000 =
    // 100,010,000 pixels over 2x2 data and must be refused for its size, not as a broken picture.
    // Actions are matched by exact case, and an empty action is an error while a missing one means
    // copy.
    const Case kCases[] = {
        {"empty body", "", {}, "error.invalidImage"},
        {"seven signature bytes", png.substr(0, 7), {}, "error.invalidImage"},
        {"not a png", "GIF89a and more bytes", {}, "error.invalidImage"},
        {"damaged png", png.substr(0, 40), {}, "error.invalidImage"},
        {"bad body before a bad action",
         "GIF89a....",
         {{"x-zv-action", "Save"}},
         "error.invalidImage"},
        {"over the pixel limit", png_claiming(10001, 10000), {}, "error.tooLarge"},
        {"action in other case", png, {{"x-zv-action", "Save"}}, "error.unknown"},
        {"empty action", png, {{"x-zv-action", ""}}, "error.unknown"},
        {"unknown action", png, {{"x-zv-action", "print"}}, "error.unknown"},
    };
    for (const Case& k : kCases) {
        EXPECT_EQ(err(k.body, k.headers), k.key) << k.name;
    }
    // No refused request got as far as the clipboard or the save folder.
    EXPECT_EQ(clipboard_calls, 0);
    EXPECT_TRUE(saved_files().empty());
}

TEST_F(EditorExport, BodySizeLimitComesBeforeTheSignature) {
    // The body is wrong in both ways, so the error tells which check ran first. One byte over the
    // limit answers for the size; exactly at the limit the size passes and the missing signature
    // is reported.
    std::string body(kMaxExportBodyBytes + 1, 'x');
    EXPECT_EQ(err(body, {}), "error.tooLarge");
    body.pop_back();
    EXPECT_EQ(err(std::move(body), {}), "error.invalidImage");
}

TEST_F(EditorExport, CopyPutsBitmapAndTheSentPngUnchanged) {
    const core::Image img = pattern_image(5, 3);
    const std::string png = png_text(img);
    // Without an action header, and with one that is not visible ASCII, the picture is copied.
    for (const auto& headers : {std::map<std::string, std::string>{},
                                std::map<std::string, std::string>{{"x-zv-action", "s\xC3\xA4ve"}},
                                std::map<std::string, std::string>{{"x-zv-action", "copy"}}}) {
        // Cleared each round, so a call that copied nothing can't pass on the bytes of the round
        // before.
        clip_png.clear();
        const json answer = ok(png, headers);
        EXPECT_EQ(answer,
                  json({{"savedPath", nullptr}, {"savedName", nullptr}, {"historyId", nullptr}}));
        // Compared byte for byte: the clipboard gets the PNG that was sent, not a new encoding of
        // the same pixels.
        EXPECT_EQ(std::string(clip_png.begin(), clip_png.end()), png);
        EXPECT_EQ(clip_dib, core::encode_dib(img.view()));
    }
    EXPECT_EQ(clipboard_calls, 3);
    EXPECT_TRUE(saved_files().empty());
    clipboard_busy = true;
    EXPECT_EQ(err(png, {{"x-zv-action", "copy"}}), "error.clipboard");
}

TEST_F(EditorExport, PinCentredOnTheCursorInsideTheWorkArea) {
    struct Case {
        const char* name;
        core::Point cursor;
        std::uint32_t w, h;
        bool no_monitors;
        core::Point at;
    };
    // The place is the cursor minus half the size, then moved into the work area. Centred: 960 -
    // 101 / 2 = 910 and 540 - 51 / 2 = 515. Right edge: 1900 - 100 = 1800 would end at 2000, so x
    // becomes 1920 - 200 = 1720. Second monitor: (1880, -45) becomes (1920, 24). A picture that
    // doesn't fit starts at the work area's top left corner.
    const Case kCases[] = {
        {"centred", {960, 540}, 101, 51, false, {910, 515}},
        {"pushed in from the right edge", {1900, 540}, 200, 100, false, {1720, 490}},
        {"second monitor's work area", {1930, 5}, 100, 100, false, {1920, 24}},
        {"larger than the work area", {100, 100}, 2000, 1200, false, {0, 0}},
        {"outside every monitor: nearest", {-500, 500}, 10, 10, false, {0, 495}},
        {"no monitor: virtual screen", {-90, -40}, 40, 40, true, {-100, -50}},
    };
    for (const Case& c : kCases) {
        pins.clear();
        pinned_sizes.clear();
        cursor = c.cursor;
        // Put back after the call, since the next case needs the monitors again.
        const auto saved_monitors = monitors;
        if (c.no_monitors) monitors.clear();
        const json answer = ok(png_text(pattern_image(c.w, c.h)), {{"x-zv-action", "pin"}});
        monitors = saved_monitors;
        EXPECT_TRUE(answer["savedPath"].is_null()) << c.name;
        ASSERT_EQ(pins.size(), 1U) << c.name;
        EXPECT_EQ(pins[0].x, c.at.x) << c.name;
        EXPECT_EQ(pins[0].y, c.at.y) << c.name;
        // The pin keeps the picture's full size.
        EXPECT_EQ(pinned_sizes[0].x, static_cast<std::int32_t>(c.w)) << c.name;
    }
    EXPECT_TRUE(onboarding_pinned());
    EXPECT_TRUE(saved_files().empty());
    EXPECT_EQ(clipboard_calls, 0);
}

TEST_F(EditorExport, PinServiceFailureIsLoggedNotFailed) {
    // Unlike a busy clipboard, a pin service that doesn't start still gives a normal answer; the
    // missing onboarding step is the visible difference.
    pins_work = false;
    const json answer = ok(png_text(pattern_image(4, 4)), {{"x-zv-action", "pin"}});
    EXPECT_TRUE(answer["savedPath"].is_null());
    EXPECT_FALSE(onboarding_pinned());  // nothing was pinned
}

TEST_F(EditorExport, SaveUnderTheTemplateInTheSettingsFormat) {
    const core::Image img = pattern_image(6, 4);
    const std::string png = png_text(img);
    // For an edited picture {mode} becomes "edited" and {app} becomes "Screen"; the size comes
    // from the picture and the date from the fixed local time.
    settings.output.file_pattern = "Edit_{mode}_{app}_{w}x{h}_{yyyy}{MM}{dd}_{HH}{mm}{ss}";
    const json first = ok(png, {{"x-zv-action", "save"}});
    const fs::path want = root / "Screenshots" / "Edit_edited_Screen_6x4_20250307_090530.png";
    EXPECT_EQ(first["savedPath"], want.string());
    EXPECT_EQ(first["savedName"], want.filename().string());
    EXPECT_TRUE(first["historyId"].is_null());
    const auto decoded = core::decode_png(file_bytes(want), 1000);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, img);
    // The next one under the same name takes the first free counter.
    const json second = ok(png, {{"x-zv-action", "save"}});
    EXPECT_EQ(second["savedName"], "Edit_edited_Screen_6x4_20250307_090530_1.png");

    settings.output.image.format = core::ImageFormat::Jpeg;
    // The folder doesn't exist yet: a save creates it, whereas a chosen path in a missing folder
    // is refused.
    settings.output.save_dir = (root / "jpegs").string();
    const json jpeg = ok(png, {{"x-zv-action", "save"}});
    const fs::path jpeg_path = root / "jpegs" / "Edit_edited_Screen_6x4_20250307_090530.jpg";
    EXPECT_EQ(jpeg["savedPath"], jpeg_path.string());
    const auto bytes = file_bytes(jpeg_path);
    ASSERT_GE(bytes.size(), 3U);
    // FF D8 opens every JPEG file, so the PNG that was sent has been encoded anew.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_EQ(clipboard_calls, 0);
}

TEST_F(EditorExport, SaveFolderPassesThePathChecks) {
    // One folder is not absolute, the other holds a control character; both are refused with the
    // save error.
    for (const std::string folder : {"relative/folder", "/tmp/a\x01"}) {
        settings.output.save_dir = folder;
        EXPECT_EQ(err(png_text(pattern_image(2, 2)), {{"x-zv-action", "save"}}), "error.save")
            << folder;
    }
    // A relative folder would have appeared under the working directory.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(EditorExport, SaveAsDecodesThePathAndFollowsItsExtension) {
    const std::string png = png_text(pattern_image(4, 3));
    fs::create_directories(root / "out");
    const std::string dir = (root / "out").string();
    // The page percent-encodes the path (after the shell has undone its own layer).
    const json jpeg = ok(png, {{"x-zv-action", "saveAs"}, {"x-zv-path", dir + "%2FShot%20A.JPEG"}});
    EXPECT_EQ(jpeg["savedPath"], dir + "/Shot A.JPEG");
    EXPECT_EQ(jpeg["savedName"], "Shot A.JPEG");
    const auto jpeg_bytes = file_bytes(dir + "/Shot A.JPEG");
    ASSERT_GE(jpeg_bytes.size(), 2U);
    EXPECT_EQ(jpeg_bytes[0], 0xFF);

    // An extension no format has: the settings' format, its extension appended.
    const json gif = ok(png, {{"x-zv-action", "saveAs"}, {"x-zv-path", dir + "/anim.gif"}});
    EXPECT_EQ(gif["savedPath"], dir + "/anim.gif.png");
    // The counter goes before the appended extension, so "anim.gif" is the stem and the first file
    // is not overwritten.
    const json gif_again = ok(png, {{"x-zv-action", "saveAs"}, {"x-zv-path", dir + "/anim.gif"}});
    EXPECT_EQ(gif_again["savedPath"], dir + "/anim.gif_1.png");

    // A PNG at full size keeps the page's bytes, metadata aside.
    const json kept = ok(png, {{"x-zv-action", "saveAs"}, {"x-zv-path", dir + "/100%zz%4.png"}});
    EXPECT_EQ(kept["savedName"], "100%zz%4.png");
    const auto decoded = core::decode_png(file_bytes(dir + "/100%zz%4.png"), 1000);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, pattern_image(4, 3));

    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
    };
    // A header value with a byte outside visible ASCII counts as absent, so the second case ends
    // like the first.
    const Case kCases[] = {
        {"no path", {{"x-zv-action", "saveAs"}}},
        {"path with a byte above 0x7E",
         {{"x-zv-action", "saveAs"}, {"x-zv-path", dir + "/\xC3\xA4.png"}}},
        {"relative path", {{"x-zv-action", "saveAs"}, {"x-zv-path", "shot.png"}}},
        {"folder that does not exist",
         {{"x-zv-action", "saveAs"}, {"x-zv-path", dir + "/no/such.png"}}},
    };
    for (const Case& c : kCases) EXPECT_EQ(err(png, c.headers), "error.save") << c.name;
}

TEST_F(EditorExport, HistoryHeaders) {
    const core::Image img = pattern_image(5, 5);
    const std::string png = png_text(img);

    // A new item for a save: source "edited", the written path, the times given.
    const json saved = ok(png, {{"x-zv-action", "save"}, {"x-zv-history", "1"}});
    ASSERT_TRUE(saved["historyId"].is_number_integer());
    const auto added = item(saved["historyId"].get<std::int64_t>());
    EXPECT_EQ(added.source, "edited");
    EXPECT_EQ(added.app, "");
    EXPECT_EQ(added.title, "");
    EXPECT_EQ(added.monitor, std::nullopt);
    EXPECT_EQ(added.local_time, "2025-03-07 09:05:30");
    EXPECT_EQ(added.created_ms, now_ms);
    EXPECT_EQ(added.saved_path, saved["savedPath"].get<std::string>());
    EXPECT_EQ(added.width, 5U);

    // A copy is recorded without a path.
    const json copied = ok(png, {{"x-zv-history", "1"}});
    ASSERT_TRUE(copied["historyId"].is_number_integer());
    EXPECT_EQ(item(copied["historyId"].get<std::int64_t>()).saved_path, std::nullopt);
    EXPECT_EQ(rows(), 2);

    // Other values never add; with the history off "1" falls back to the edited item's id.
    EXPECT_TRUE(ok(png, {{"x-zv-history", "true"}})["historyId"].is_null());
    EXPECT_TRUE(ok(png, {{"x-zv-history", "01"}})["historyId"].is_null());
    settings.history.enabled = false;
    // This item came from a copy and has no path yet, so a path found on it later must come from
    // the save below.
    const std::int64_t edited = copied["historyId"];
    const json resaved = ok(png, {{"x-zv-action", "save"},
                                  {"x-zv-history", "1"},
                                  {"x-zv-history-id", "+" + std::to_string(edited)}});
    EXPECT_TRUE(resaved["historyId"].is_null());
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(item(edited).saved_path, resaved["savedPath"].get<std::string>());

    // The id changes nothing without a written file, or when it is not a number.
    const auto before = item(edited).saved_path;
    ok(png, {{"x-zv-action", "copy"}, {"x-zv-history-id", std::to_string(edited)}});
    ok(png, {{"x-zv-action", "save"}, {"x-zv-history-id", std::to_string(edited) + "a"}});
    ok(png, {{"x-zv-action", "save"}, {"x-zv-history-id", "+-" + std::to_string(edited)}});
    EXPECT_EQ(item(edited).saved_path, before);
    // An id of no item is only logged.
    const json unknown = ok(png, {{"x-zv-action", "save"}, {"x-zv-history-id", "-77"}});
    EXPECT_TRUE(unknown["savedPath"].is_string());
}

TEST_F(EditorExport, HistoryKeepsItsCount) {
    // The second picture has another seed, so the two items differ. Adding it drops the older one,
    // and the id just answered must still be readable.
    settings.history.keep = 1;
    const std::string png = png_text(pattern_image(2, 2));
    ok(png, {{"x-zv-history", "1"}});
    const json second = ok(png_text(pattern_image(2, 2, 9)), {{"x-zv-history", "1"}});
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(item(second["historyId"].get<std::int64_t>()).width, 2U);
}

TEST_F(EditorExport, WrittenFileIsAnsweredWhenTheHistoryFails) {
    // A library folder that cannot be opened.
    std::ofstream(root / "blocked") << "not a folder";
    // Held in a local variable so that this state lives through the calls below.
    const auto blocked = state_with(root / "blocked" / "library", settings);
    build_env(blocked.get());
    const std::string png = png_text(pattern_image(3, 3));
    const json saved = ok(png, {{"x-zv-action", "save"}, {"x-zv-history", "1"}});
    ASSERT_TRUE(saved["savedPath"].is_string());
    EXPECT_TRUE(fs::exists(saved["savedPath"].get<std::string>()));
    EXPECT_TRUE(saved["historyId"].is_null());
    // Nothing was written by a copy, so its history failure is the answer.
    EXPECT_EQ(err(png, {{"x-zv-history", "1"}}), "error.history");
    EXPECT_EQ(clipboard_calls, 1);  // the clipboard keeps what the copy put
}

TEST(EditorPathHeader, PercentDecoding) {
    struct Case {
        const char* given;
        const char* want;
    };
    // Hex digits count in either case and "+" is no space. In "%%41" the first "%" has no two hex
    // digits after it and stays, then %41 gives "A". The decoded bytes are read as UTF-8: E2 82 AC
    // is one character, while a stray FF or a lone C3 becomes U+FFFD (EF BF BD). That expected
    // text is split in two literals because "\xBDA" would read the "A" as part of the escape.
    const Case kCases[] = {
        {"%2Fhome%2Fa%20b.png", "/home/a b.png"},
        {"%2fhome", "/home"},
        {"a+b", "a+b"},
        {"%zz%4", "%zz%4"},
        {"end%", "end%"},
        {"end%4", "end%4"},
        {"%%41", "%A"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%FF%41",
         "\xEF\xBF\xBD"
         "A"},
        {"%C3", "\xEF\xBF\xBD"},
    };
    for (const Case& c : kCases) EXPECT_EQ(decode_path_header(c.given), c.want) << c.given;
}

TEST(EditorPathHeader, ExtensionOfTheLastComponent) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
        std::optional<core::ImageFormat> format;
    };
    using F = core::ImageFormat;
    // The extension is the text after the last dot of the last component, in its original case. A
    // leading dot as in ".profile" starts none, nor does a dot in a folder name. "b." has an empty
    // extension, which is not the same as none, though neither has a format.
    const Case kCases[] = {
        {"/a/b.png", "png", F::Png},
        {"/a/b.tar.JPEG", "JPEG", F::Jpeg},
        {"/a/b.jfif", "jfif", F::Jpeg},
        {"/a/b.Jpe", "Jpe", F::Jpeg},
        {"/a/b.webp", "webp", F::Webp},
        {"/a/b.AVIF", "AVIF", F::Avif},
        {"/a/b.dib", "dib", F::Bmp},
        {"/a/b.tiff", "tiff", F::Tiff},
        {"/a/b.gif", "gif", std::nullopt},
        {"/a/.profile", std::nullopt, std::nullopt},
        {"/a/..", std::nullopt, std::nullopt},
        {"/a/b.", "", std::nullopt},
        {"/a.d/b", std::nullopt, std::nullopt},
    };
    for (const Case& c : kCases) {
        const auto ext = path_extension(c.path);
        EXPECT_EQ(ext, c.ext) << c.path;
        EXPECT_EQ(ext ? format_for_extension(*ext) : std::nullopt, c.format) << c.path;
    }
}

}  // namespace
}  // namespace zv::app
