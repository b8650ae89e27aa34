/*
 * Turns a 64-bit seed into a complete Config. The private helpers build on one another, from a
 * bounded number through flags, words and texts up to steps, workflows and presets, and document()
 * puts their results together. They all draw from one engine, so the order of the draws is part of
 * the result: adding, removing or moving one changes what the same seed gives from there on.
 */
#pragma once
// Seeded random settings documents for the round-trip, repair and fuzz tests: every member drawn
// over its whole range, texts built from pieces that stress the writer's escapes, the cleaning
// rules and the words the repair knows.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zv-core/config/config.h"

namespace zv::core::testing {

// An object is a running sequence, not a fixed document: a second call of document() continues
// with the next numbers and gives another one.
class RandomConfig {
public:
    explicit RandomConfig(std::uint64_t seed) : m_rng(seed) {}

    // The result is deliberately unrepaired: numbers pass their limits and lists can be longer
    // than the repair keeps. Enumerations are the exception and stay within the counts given here.
    Config document() {
        Config c;
        c.version = u32();
        // The values follow the member order of General. Braces evaluate from left to right, which
        // keeps the draws in a fixed order; arguments of a function call would not promise that.
        c.general =
            General{text(), text(), flag(), flag(), flag(), flag(), text(), flag(), flag(), flag()};
        // The pieces of text() cannot spell these words, so without this second draw a known
        // language would not turn up.
        if (chance(2)) c.general.language = pick(kLanguages);
        if (chance(2)) c.general.theme = pick(kThemes);
        CaptureOptions& cap = c.capture;
        cap.include_cursor = flag();
        cap.show_magnifier = flag();
        cap.show_crosshair = flag();
        cap.detect_windows = flag();
        cap.detect_elements = flag();
        cap.confirm_region = flag();
        cap.show_preview = flag();
        cap.preview_seconds = u32();
        cap.delay_seconds = u32();
        // Up to twelve entries, so the limit of nine is passed in some documents.
        cap.fixed_sizes = list([&] { return chance(2) ? pick(kSizes) : text(); }, 12);
        cap.open_editor = flag();
        cap.gif_fps = u32();
        cap.gif_max_secs = u32();
        cap.video_fps = u32();
        cap.video_audio = flag();
        cap.video_max_secs = u32();
        cap.video_mic = flag();
        cap.video_webcam = flag();
        cap.ocr_language = text();
        cap.ocr_keep_lines = flag();
        cap.window_corners = flag();
        cap.window_shadow = flag();
        cap.input_overlay =
            InputVizOptions{flag(), flag(), enumerated<KeysMode>(2),
                            enumerated<InputVizPosition>(4), enumerated<InputVizSize>(3)};
        // Visits the slots through the array, so a new hotkey is covered without a change here.
        for (auto& slot : c.hotkeys.bindings) slot = optional_text();
        c.output.auto_save = flag();
        // A third are paths, two ninths (2/3 times 1/3) have no value and the remaining four
        // ninths are free texts.
        c.output.save_dir = chance(3) ? std::optional<std::string>(path()) : optional_text();
        c.output.clipboard = enumerated<ClipboardMode>(4);
        c.output.file_pattern = chance(4) ? std::string("  ") : text();
        c.output.conflict = enumerated<ConflictPolicy>(2);
        c.output.copy_path_after_save = flag();
        FormatOptions& img = c.output.image;
        img = FormatOptions{enumerated<ImageFormat>(6),
                            u8(),
                            enumerated<JpegChroma>(2),
                            flag(),
                            flag(),
                            u8(),
                            u8(),
                            u8(),
                            flag(),
                            u32(),
                            u32(),
                            flag()};
        c.history = HistoryOptions{flag(), u32()};
        c.privacy = PrivacyOptions{flag(), flag(), flag(), list([&] { return text(); }, 60)};
        c.workflows = list([&] { return workflow(); }, 24);
        c.colors.format = enumerated<ColorFormat>(5);
        if (chance(2)) c.state.last_region = Rect{i32(), i32(), i32(), i32()};
        c.state.first_run_done = flag();
        c.state.setup_done = flag();
        c.state.onboarding = Onboarding{flag(), flag(), flag(), flag()};
        c.state.colors = list([&] { return chance(2) ? pick(kColors) : text(); }, 25);
        c.pins.restore = flag();
        c.clean = CleanOptions{flag(), flag(), chance(2) ? pick(kColors) : text(), flag(), flag()};
        c.watermark.presets = list([&] { return preset(); }, 24);
        // The emptiness check has to come before front(), which needs an element. The chosen
        // identifier may still be changed by the repair, which puts the link between the two to
        // the test.
        c.watermark.auto_preset =
            chance(2) && !c.watermark.presets.empty() ? c.watermark.presets.front().id : text();
        c.watermark.on_save = flag();
        c.watermark.on_copy = flag();
        // Uniform over the 65536 values, so a port below 1024 comes up about once in 64 documents.
        c.phone = PhoneOptions{flag(), static_cast<std::uint16_t>(number(0, 65535))};
        return c;
    }

    // Hands out the engine itself, so draws made by a caller also shift the documents that follow.
    std::mt19937_64& rng() { return m_rng; }

private:
    // Each piece is a complete character or word, so joined texts stay valid UTF-8, which the
    // reader insists on. The entries wf-1 and wm-2 look like generated identifiers and can collide
    // with them. The size must match the list, since a larger one would add empty pieces.
    static constexpr std::array<std::string_view, 34> kPieces{
        "a",      "Z",          "x",
        "X",      "0",          "7",
        " ",      "  ",         "\t",
        "\n",     "\r\n",       "\"",
        "\\",     "/",          "\x01",
        "\x1f",   "\x7f",       "\u0085",
        "\u00a0", "\u3000",     "\u00e9",
        "\ud55c", "\U0001F600", "-",
        "#",      "\u00d7",     ":",
        "?",      ".",          "{",
        "}",      "wf-1",       "logo-abcdefgh.png",
        "wm-2"};
    // Mixes accepted words with the same words in another case, which the repair must not accept.
    static constexpr std::array<std::string_view, 6> kLanguages{"en",     "zh-CN", "pt-BR",
                                                                "system", "EN",    "pt-br"};
    static constexpr std::array<std::string_view, 4> kThemes{"dark", "light", "system", "Dark"};
    static constexpr std::array<std::string_view, 5> kSizes{"800x600", "10 \u00d7 20", "0x5",
                                                            "16384X1", "+3x4"};
    static constexpr std::array<std::string_view, 6> kColors{
        "#abc", "rgb(1, 2, 3)", "#2b2f36", "hsl(120, 100%, 25%)", "#AABBCC", "  00ff00 "};
    static constexpr std::array<std::string_view, 6> kSources{"all",    "region", "window",
                                                              "scroll", "Region", "monitor"};

    // True for one of one_in equally likely values, so chance(3) holds for 0 out of 0, 1 and 2.
    // The argument must be at least 1.
    bool chance(int one_in) { return number(0, one_in - 1) == 0; }
    bool flag() { return chance(2); }

    // Both ends are included and lo must not exceed hi. The standard does not fix how the
    // distribution maps engine output, so a seed may give other documents with another standard
    // library.
    std::int64_t number(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(m_rng);
    }

    // Small values, edge values and anything between.
    template <typename T>
    T integer() {
        // The bounds are held in 64 signed bits, which is enough for the types of up to 32 bits
        // used here; the largest unsigned 64-bit value would not fit.
        constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
        constexpr auto hi = static_cast<std::int64_t>(std::numeric_limits<T>::max());
        // A quarter small values, a quarter the two extremes, and half the whole range, since both
        // 2 and 3 reach the default branch.
        switch (number(0, 3)) {
            case 0:
                // The clamp turns -3 into 0 for unsigned types, where the cast alone would wrap it
                // to a huge number; for a signed type -3 stays.
                return static_cast<T>(std::clamp<std::int64_t>(number(-3, 130), lo, hi));
            case 1:
                return chance(2) ? static_cast<T>(lo) : static_cast<T>(hi);
            default:
                return static_cast<T>(number(lo, hi));
        }
    }
    std::uint32_t u32() { return integer<std::uint32_t>(); }
    std::uint8_t u8() { return integer<std::uint8_t>(); }
    std::int32_t i32() { return integer<std::int32_t>(); }

    template <typename E>
    E enumerated(int count) {
        // Relies on enumerators numbered from 0 without gaps. A count that is too high would
        // produce values that have no name.
        return static_cast<E>(number(0, count - 1));
    }

    template <std::size_t N>
    std::string pick(const std::array<std::string_view, N>& words) {
        return std::string(words[static_cast<std::size_t>(number(0, N - 1))]);
    }

    std::string text() {
        std::string out;
        // One text in eight may have up to 90 pieces, enough to pass the length limits, and the
        // others have at most 8.
        const auto pieces = number(0, chance(8) ? 90 : 8);
        for (std::int64_t i = 0; i < pieces; ++i) out += pick(kPieces);
        return out;
    }
    std::optional<std::string> optional_text() {
        if (chance(3)) return std::nullopt;
        return text();
    }
    std::string path() {
        // Covers rooted, network, device and drive forms and a leading space. The text that
        // follows can complete them, for example with a slash after the dot.
        static constexpr std::array<std::string_view, 5> kStarts{"/", "//", "//.", "C:\\", " /"};
        return pick(kStarts) + text();
    }

    template <typename Make>
    std::vector<std::invoke_result_t<Make>> list(Make make, int max) {
        std::vector<std::invoke_result_t<Make>> out;
        // Empty lists come from both branches: with max 6 the share is 1/3 plus 2/3 times 1/7,
        // which is 3/7.
        const auto n = chance(3) ? 0 : number(0, max);
        for (std::int64_t i = 0; i < n; ++i) out.push_back(make());
        return out;
    }

    // Fills only the member that the drawn kind uses. The reader ignores members that do not
    // belong to a kind, so a stray value could not be relied on to come back after writing and
    // reading.
    Step step() {
        Step s{.kind = enumerated<StepKind>(static_cast<int>(kStepKindCount))};
        switch (s.kind) {
            case StepKind::Resize:
                s.max = u32();
                break;
            case StepKind::Tag:
                s.tag = text();
                break;
            case StepKind::Collection:
                s.name = text();
                break;
            case StepKind::Save:
                s.folder = chance(2) ? path() : text();
                break;
            case StepKind::Watermark:
                s.preset = text();
                break;
            default:
                break;
        }
        return s;
    }

    Workflow workflow() {
        Workflow wf;
        // The fixed word makes repeated identifiers common within one list, which random texts
        // alone would seldom do.
        wf.id = chance(3) ? std::string("dup") : text();
        wf.name = text();
        wf.enabled = flag();
        wf.when = Conditions{text(), text(), text(), list([&] { return pick(kSources); }, 6)};
        // Up to 16 steps, so some workflows pass the limit of twelve.
        wf.steps = list([&] { return step(); }, 16);
        return wf;
    }

    watermark::Preset preset() {
        watermark::Preset p;
        p.id = chance(3) ? std::string("same") : text();
        p.name = text();
        watermark::Spec& s = p.spec;
        s.kind = enumerated<WatermarkKind>(2);
        s.text = text();
        s.font = enumerated<WatermarkFont>(3);
        s.bold = flag();
        s.font_size = u32();
        s.color = chance(2) ? pick(kColors) : text();
        s.shadow = flag();
        // This stem has eight characters, the shortest that the repair accepts.
        s.image = chance(2) ? std::string("logo-0123abcd.png") : text();
        s.scale = u32();
        s.opacity = u32();
        s.position = enumerated<WatermarkPosition>(10);
        s.margin = u32();
        s.angle = i32();
        s.gap = u32();
        return p;
    }

    std::mt19937_64 m_rng;
};

}  // namespace zv::core::testing
