// The application's pins on the simulated desktop: the last capture pinned at its rectangle less
// half its extra width and flattened on white, a named capture pinned at its corner as it is, the
// onboarding flag; the closed pins reopened newest first with their state put right. And a
// bitmap from the clipboard turned into a pin's image: the header sizes, bit counts and
// compressions that are read and those refused, rows stored bottom-up or top-down, the masks of a
// bit-field bitmap (after a short header or inside a long one), a colour table before the rows,
// the block one byte too short, and the alpha of 32-bit pixels kept unless every one is 0. A
// save of the pin session follows the setting "restore" and the pins open at the time.

#include "app/capture/pin_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "tests/support/png_mode.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"
#include "zv-desktop/popup_menu.h"

namespace zv::app {
namespace {

using namespace std::chrono_literals;

// The open pins as the pin host lists them, in the order they were opened. The host answers
// after every command sent before, so the pins asked for are there.
std::vector<core::PinSnapshot> open_pins(AppState& state) {
    auto reply = std::make_shared<desktop::PinSnapshotReply>();
    {
        std::lock_guard guard(state.pins_lock);
        if (!state.pins) return {};
        state.pins->service->send(desktop::PinSnapshotRequest{reply});
    }
    return reply->wait_for(60s).value_or(std::vector<core::PinSnapshot>{});
}

// The pins of the fixture's program.
const PinEnv& pin_env_of(const app_fixture::Fixture& f) { return program_services(f.app).pin_env; }

core::Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra) {
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4)
        std::copy(bgra.begin(), bgra.end(), img.data.begin() + static_cast<std::ptrdiff_t>(i));
    return img;
}

TEST(PinCommands, TheLastCaptureAndANamedOne) {
    app_fixture::Fixture f("pins-last");
    f.setup();
    AppState& state = app_state(f.app);
    // Nothing captured yet: the card says so, as the tray's and the hotkey's answer.
    EXPECT_FALSE(f.app->window("preview"));
    EXPECT_EQ(pin_last_capture(pin_env_of(f)), "pin.noLast");
    const auto card = f.app->window("preview");
    ASSERT_TRUE(card);
    EXPECT_NE(card->page.find("error=pin.noLast"), std::string::npos) << card->page;
    EXPECT_EQ(capture_pin(pin_env_of(f), 1), "error.unknown");
    // 140 x 100 pixels for a 100 x 60 rectangle (a window's shadow), one pixel partly transparent.
    core::Image image = filled(140, 100, {10, 20, 30, 255});
    const std::array<std::uint8_t, 4> half{2, 100, 0, 100};
    std::copy(half.begin(), half.end(), image.data.begin());
    auto capture = std::make_shared<StoredCapture>();
    capture->id = take_capture_id(state);
    capture->png = *core::encode_png(image.view(), true);
    capture->width = 140;
    capture->height = 100;
    capture->rect = core::Rect{300, 200, 100, 60};
    remember_capture(state, capture);

    EXPECT_EQ(pin_last_capture(pin_env_of(f)), std::nullopt);
    EXPECT_EQ(capture_pin(pin_env_of(f), capture->id), std::nullopt);
    const auto pins = open_pins(state);
    ASSERT_EQ(pins.size(), 2u);
    // Half the extra width off both axes; the transparent pixel on white:
    // (c * a + 255 * (255 - a) + 127) / 255.
    EXPECT_EQ(pins[0].x, 280);
    EXPECT_EQ(pins[0].y, 180);
    EXPECT_EQ(std::vector(pins[0].image.data.begin(), pins[0].image.data.begin() + 8),
              (std::vector<std::uint8_t>{156, 194, 155, 255, 10, 20, 30, 255}));
    // At the corner itself, transparency kept.
    EXPECT_EQ(pins[1].x, 300);
    EXPECT_EQ(pins[1].y, 200);
    EXPECT_EQ(pins[1].image, image);
    for (const auto& pin : pins) EXPECT_EQ(pin.state, core::PinState{});
    {
        std::shared_lock guard(state.config_lock);
        EXPECT_TRUE(state.config.state.onboarding.pinned);
    }
    EXPECT_TRUE(core::load_config(state.config_path).state.onboarding.pinned);
}

TEST(PinCommands, ClosedPinsComeBackNewestFirstWithTheirStatePutRight) {
    app_fixture::Fixture f("pins-reopen");
    f.setup();
    AppState& state = app_state(f.app);
    EXPECT_EQ(reopen_closed_pin(pin_env_of(f)), "pin.noClosed") << "no service yet";
    for (std::int32_t i = 0; i < 7; ++i) {
        core::PinState s;
        s.alpha = static_cast<std::uint8_t>(100 + i);
        open_pin(pin_env_of(f), filled(4, 3, {1, 2, static_cast<std::uint8_t>(i), 255}), 100 * i,
                 50, s);
    }
    // The last one turned once and flipped both ways: a half turn more, unflipped.
    core::PinState turned;
    turned.orientation = {1, true, true};
    turned.zoom = 2.5f;
    open_pin(pin_env_of(f), filled(4, 3, {9, 9, 9, 255}), 900, 50, turned);
    ASSERT_EQ(open_pins(state).size(), 8u);
    close_all_pins(state);
    ASSERT_TRUE(open_pins(state).empty());

    ASSERT_EQ(reopen_closed_pin(pin_env_of(f)), std::nullopt);
    auto pins = open_pins(state);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].x, 900);
    EXPECT_EQ(pins[0].state.orientation, (core::PinOrientation{3, false, false}));
    EXPECT_EQ(pins[0].state.zoom, 2.5f);
    // Then the others closed last, newest first: five in all.
    for (std::int32_t i = 6; i >= 3; --i) {
        ASSERT_EQ(reopen_closed_pin(pin_env_of(f)), std::nullopt) << i;
        pins = open_pins(state);
        ASSERT_FALSE(pins.empty());
        EXPECT_EQ(pins.back().x, 100 * i);
        EXPECT_EQ(pins.back().state.alpha, 100 + i);
    }
    EXPECT_EQ(reopen_closed_pin(pin_env_of(f)), "pin.noClosed");
    EXPECT_EQ(open_pins(state).size(), 5u);
}

// Whether pins come back at the next start: a save keeps the open pins only while the setting
// "restore" is on; with it off, or with no pin open, it leaves no session behind.
TEST(PinSession, ASaveFollowsTheRestoreSettingAndTheOpenPins) {
    app_fixture::Fixture f("pins-session");
    f.setup();
    AppState& state = app_state(f.app);
    const std::filesystem::path folder = core::pins_folder_of(state.library_dir);
    const auto set_restore = [&](bool on) {
        std::unique_lock guard(state.config_lock);
        state.config.pins.restore = on;
    };
    const auto session_files = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename();
            if (name == "pins.json" || (name.starts_with("pin-") && name.ends_with(".png")))
                out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const core::Image image = filled(4, 3, {1, 2, 3, 255});
    open_pin(pin_env_of(f), image, 120, 80, core::PinState{});
    ASSERT_EQ(open_pins(state).size(), 1u);

    set_restore(true);
    save_pin_session(state);
    ASSERT_EQ(session_files().size(), 2u) << "pins.json and the one image";
    const auto restored = core::load_pin_session(folder);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].image, image);
    EXPECT_EQ(restored[0].x, 120);
    // The image is written in the PNG fast mode: its image data opens with the zlib header 78 01.
    EXPECT_EQ(zv::test::png_zlib_header(zv::test::read_bytes(folder / session_files()[0])),
              "78 01");

    // Off: the session goes although a pin is open, and nothing is written in its place.
    std::ofstream(folder / "notes.txt") << "keep";
    set_restore(false);
    save_pin_session(state);
    EXPECT_TRUE(session_files().empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));

    // On again, but no pin open at the save: nothing is left either.
    set_restore(true);
    save_pin_session(state);
    EXPECT_EQ(session_files().size(), 2u);
    close_all_pins(state);
    // Closing them all takes the session away at once: a program that ends without its exit
    // save (a lost terminal, a kill) brings none of them back.
    EXPECT_TRUE(session_files().empty());
    EXPECT_TRUE(core::load_pin_session(folder).empty());
    ASSERT_TRUE(open_pins(state).empty());
    save_pin_session(state);
    EXPECT_TRUE(session_files().empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

// Close all chosen on a pin's own menu drops the saved session too, as the tray's entry and the
// page command do.
TEST(PinSession, ClosingAllFromAPinsMenuTakesTheSessionAway) {
    app_fixture::Fixture f("pins-session-menu");
    f.setup();
    AppState& state = app_state(f.app);
    auto& desk = f.backend->desktop;
    const std::filesystem::path folder = core::pins_folder_of(state.library_dir);
    {
        std::unique_lock guard(state.config_lock);
        state.config.pins.restore = true;
    }
    open_pin(pin_env_of(f), filled(60, 40, {1, 2, 3, 255}), 200, 200, core::PinState{});
    open_pin(pin_env_of(f), filled(60, 40, {4, 5, 6, 255}), 600, 200, core::PinState{});
    ASSERT_EQ(open_pins(state).size(), 2u);
    save_pin_session(state);
    ASSERT_EQ(core::load_pin_session(folder).size(), 2u);
    std::ofstream(folder / "notes.txt") << "keep";

    desk.click({220, 220}, platform::MouseButton::Right);
    std::optional<platform::sim::SimSurfaceState> menu;
    ASSERT_TRUE(zv::test::poll_until([&] {
        for (platform::WindowId w : desk.surfaces_list()) {
            auto s = desk.surface(w);
            if (s && s->shown && s->spec.class_name == desktop::kPopupMenuClass) menu = s;
        }
        return menu.has_value();
    })) << "no menu appeared";
    // The rows' heights do not depend on their texts: the row is found from the menu's layout.
    desktop::FontCache fonts({}, "Segoe UI");
    const auto entries = desktop::build_pin_menu(desktop::PinTexts{}, 255, false, true);
    const auto layout = desktop::layout_menu(entries, fonts, 96);
    std::optional<core::Rect> row;
    for (const auto& r : layout.rows)
        if (r.entry->id == desktop::kPinCmdCloseAll) row = r.rect;
    ASSERT_TRUE(row);
    ASSERT_EQ(layout.height, menu->spec.bounds.h) << "the menu was laid out otherwise";
    desk.click(
        {menu->spec.bounds.x + menu->spec.bounds.w / 2, menu->spec.bounds.y + row->y + row->h / 2});

    EXPECT_TRUE(open_pins(state).empty()) << "both pins closed";
    EXPECT_FALSE(std::filesystem::exists(folder / "pins.json"));
    EXPECT_TRUE(core::load_pin_session(folder).empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

// A packed bitmap: the header (and the three masks after a 40-byte header when asked), a colour
// table of `colours` entries, then the rows exactly as given, each padded to 4 bytes.
struct Dib {
    std::uint32_t header = 40;
    std::int32_t width = 2;
    std::int32_t height = 2;
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t colours = 0;
    std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
    bool masks_after_header = false;
    std::vector<std::vector<std::uint8_t>> rows;  // stored order
    int trim = 0;                                 // bytes cut off the end

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out(header, 0);
        const auto put = [&](std::size_t at, std::uint32_t v) {
            if (out.size() < at + 4) out.resize(at + 4, 0);
            for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, header);
        put(4, static_cast<std::uint32_t>(width));
        put(8, static_cast<std::uint32_t>(height));
        out[12] = 1;
        out[14] = static_cast<std::uint8_t>(bits);
        out[15] = static_cast<std::uint8_t>(bits >> 8);
        put(16, compression);
        put(32, colours);
        if (header >= 52 || masks_after_header)
            for (int i = 0; i < 3; ++i) put(40 + 4 * i, masks[i]);
        out.resize(out.size() + 4 * colours, 0x77);
        for (const auto& row : rows) {
            out.insert(out.end(), row.begin(), row.end());
            out.resize(out.size() + (4 - row.size() % 4) % 4, 0);
        }
        out.resize(out.size() - trim);
        return out;
    }
};

TEST(PinClipboardBitmap, RowsPixelsAndAlpha) {
    struct Case {
        const char* what;
        Dib dib;
        std::vector<std::uint8_t> pixels;  // the image, top row first, BGRA
    };
    // Two 24-bit rows of two pixels: stored bottom-up, the last stored row is the top one.
    Dib rgb24;
    rgb24.rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    Dib top_down = rgb24;
    top_down.height = -2;
    Dib alpha = rgb24;
    alpha.bits = 32;
    alpha.height = -2;
    alpha.rows = {{1, 2, 3, 0, 4, 5, 6, 128}, {7, 8, 9, 0, 10, 11, 12, 0}};
    Dib no_alpha = alpha;
    no_alpha.rows = {{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0}};
    Dib fields = no_alpha;
    fields.compression = 3;
    fields.masks_after_header = true;
    Dib fields_v5 = fields;
    fields_v5.header = 124;
    fields_v5.masks_after_header = false;
    Dib table = rgb24;
    table.colours = 2;
    // clang-format off
    const Case cases[] = {
        {"24-bit, bottom-up", rgb24, {7, 8, 9, 255, 10, 11, 12, 255,
                                           1, 2, 3, 255, 4, 5, 6, 255}},
        {"24-bit, top-down", top_down, {1, 2, 3, 255, 4, 5, 6, 255,
                                             7, 8, 9, 255, 10, 11, 12, 255}},
        {"32-bit alpha kept as stored", alpha, {1, 2, 3, 0, 4, 5, 6, 128,
                                                     7, 8, 9, 0, 10, 11, 12, 0}},
        {"32-bit, every alpha 0: opaque", no_alpha, {1, 2, 3, 255, 4, 5, 6, 255,
                                                          7, 8, 9, 255, 10, 11, 12, 255}},
        {"bit fields after a 40-byte header", fields, {1, 2, 3, 255, 4, 5, 6, 255,
                                                            7, 8, 9, 255, 10, 11, 12, 255}},
        {"bit fields inside a V5 header", fields_v5, {1, 2, 3, 255, 4, 5, 6, 255,
                                                           7, 8, 9, 255, 10, 11, 12, 255}},
        {"a colour table before the rows", table, {7, 8, 9, 255, 10, 11, 12, 255,
                                                        1, 2, 3, 255, 4, 5, 6, 255}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = decode_clipboard_dib(c.dib.bytes());
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 2u);
        EXPECT_EQ(image->height, 2u);
        EXPECT_EQ(image->data, c.pixels);
    }
    for (const std::uint32_t header : {52u, 56u, 108u}) {
        Dib d = rgb24;
        d.header = header;
        EXPECT_TRUE(decode_clipboard_dib(d.bytes())) << header;
    }
}

TEST(PinClipboardBitmap, RefusedBitmaps) {
    Dib good;
    good.bits = 32;
    good.rows = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
    ASSERT_TRUE(decode_clipboard_dib(good.bytes()));
    const auto with = [&](auto change) {
        Dib d = good;
        change(d);
        return d;
    };
    struct Case {
        const char* what;
        Dib dib;
    };
    const Case cases[] = {
        {"a 12-byte core header", with([](Dib& d) { d.header = 12; })},
        {"a header size of 64", with([](Dib& d) { d.header = 64; })},
        {"16 bits", with([](Dib& d) { d.bits = 16; })},
        {"8 bits", with([](Dib& d) { d.bits = 8; })},
        {"run-length compressed", with([](Dib& d) { d.compression = 1; })},
        {"width 0", with([](Dib& d) { d.width = 0; })},
        {"a negative width", with([](Dib& d) { d.width = -2; })},
        {"height 0", with([](Dib& d) { d.height = 0; })},
        {"one byte short", with([](Dib& d) { d.trim = 1; })},
        {"a colour table the block does not hold", with([](Dib& d) {
             d.colours = 1;
             d.trim = 4;
         })},
        {"bit fields with other masks", with([](Dib& d) {
             d.compression = 3;
             d.masks_after_header = true;
             d.masks[0] = 0x000000FF;
             d.masks[2] = 0x00FF0000;
         })},
        {"24-bit bit fields", with([](Dib& d) {
             d.bits = 24;
             d.compression = 3;
             d.masks_after_header = true;
         })},
        {"bit fields: the masks after the header push the rows past the block", with([](Dib& d) {
             d.compression = 3;
             d.masks_after_header = true;
             d.trim = 12;
         })},
    };
    for (const Case& c : cases) EXPECT_FALSE(decode_clipboard_dib(c.dib.bytes())) << c.what;
    EXPECT_FALSE(decode_clipboard_dib(std::vector<std::uint8_t>(19, 0)));
    EXPECT_FALSE(decode_clipboard_dib({}));
}

}  // namespace
}  // namespace zv::app
