/*
 * Checks what normalize_config and normalize_watermark_spec make of a value by building the
 * expected result separately and comparing the two as wholes. The table tests make two edits to
 * fresh defaults, one giving the input and one the expected outcome, so an outcome without an edit
 * means that the defaults came back. The last test has no table: it takes documents from
 * RandomConfig, repairs them twice and then sends the repaired one through serialize_config and
 * parse_config. The tests share no state, so they do not depend on the order they run in.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/zv-core/config/config_random.h"
#include "zv-core/config/config.h"

// The repair of a settings document: each rule, a whole document at once, and that repairing a
// repaired document changes nothing.

namespace zv::core {
namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Both functions start from their own default Config. An empty repaired function therefore says
// that the repair returns the default, while a value that must survive has to be set again there.
struct Case {
    const char* name;
    std::function<void(Config&)> given;  // applied to the default document
    // Applied to a second default document, not to the result of given, so it has to state the
    // whole expected difference from the defaults.
    std::function<void(Config&)> repaired;
};

// Compares whole documents, so a repair that fixes the edited member but also changes an unrelated
// one still fails. EXPECT_EQ lets the remaining cases run after a failure, and the case name tells
// them apart.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Created anew for each case, so that no edit leaks into the next one.
        Config in;
        c.given(in);
        Config expected;
        c.repaired(expected);
        EXPECT_EQ(normalize_config(in), expected) << c.name;
    }
}

// The cases separate three outcomes. A value outside a fixed set goes back to the default, as
// delay 4 or gif fps 25 does; a value past a limit may be pulled to that limit, as preview 61
// becomes 60; and an accepted value stays. Ports below the limit are not pulled up: 80 gives the
// default port and not 1024.
TEST(ConfigNormalize, GeneralCaptureHistoryPhoneAndOutput) {
    run({
        {"the defaults need no repair", [](Config&) {}, [](Config&) {}},
        {"version becomes 1", [](Config& c) { c.version = 7; }, [](Config&) {}},
        {"language in upper case", [](Config& c) { c.general.language = "EN"; }, [](Config&) {}},
        {"language kept", [](Config& c) { c.general.language = "zh-CN"; },
         [](Config& c) { c.general.language = "zh-CN"; }},
        {"language in other case", [](Config& c) { c.general.language = "pt-br"; }, [](Config&) {}},
        {"theme unknown", [](Config& c) { c.general.theme = "neon"; }, [](Config&) {}},
        {"tray click unknown", [](Config& c) { c.general.tray_click = "Region"; }, [](Config&) {}},
        {"delay 4", [](Config& c) { c.capture.delay_seconds = 4; }, [](Config&) {}},
        {"delay 10", [](Config& c) { c.capture.delay_seconds = 10; },
         [](Config& c) { c.capture.delay_seconds = 10; }},
        {"preview 61", [](Config& c) { c.capture.preview_seconds = 61; },
         [](Config& c) { c.capture.preview_seconds = 60; }},
        {"preview 0", [](Config& c) { c.capture.preview_seconds = 0; },
         [](Config& c) { c.capture.preview_seconds = 0; }},
        {"fixed sizes filtered, texts kept",
         [](Config& c) {
             // Three of the five entries go: one is no size, one has a width of 0, and 16385 is
             // one more than the 16384 that also caps the image width.
             c.capture.fixed_sizes = {"800x600", "bad", "0x10", "16385x10", "10 \u00d7 20"};
         },
         [](Config& c) {
             // The second entry keeps its spaces and its multiplication sign, which shows that the
             // repair only filters the list and does not rewrite an accepted size as 10x20.
             c.capture.fixed_sizes = {"800x600", "10 \u00d7 20"};
         }},
        {"fixed sizes cut to nine", [](Config& c) { c.capture.fixed_sizes.assign(12, "1x1"); },
         [](Config& c) { c.capture.fixed_sizes.assign(9, "1x1"); }},
        {"gif fps 25", [](Config& c) { c.capture.gif_fps = 25; }, [](Config&) {}},
        {"gif length 45", [](Config& c) { c.capture.gif_max_secs = 45; }, [](Config&) {}},
        {"video values untouched",
         [](Config& c) {
             // Neither the zero nor the very large number is limited, and the language text keeps
             // its outer white space, so the repair must not start to treat these members like
             // their gif neighbours.
             c.capture.video_fps = 0;
             c.capture.video_max_secs = 99999;
             c.capture.ocr_language = " x\t";
         },
         [](Config& c) {
             c.capture.video_fps = 0;
             c.capture.video_max_secs = 99999;
             c.capture.ocr_language = " x\t";
         }},
        {"history keep 250", [](Config& c) { c.history.keep = 250; }, [](Config&) {}},
        {"history keep 0", [](Config& c) { c.history.keep = 0; },
         [](Config& c) { c.history.keep = 0; }},
        {"phone port 80", [](Config& c) { c.phone.port = 80; }, [](Config&) {}},
        {"phone port 1024", [](Config& c) { c.phone.port = 1024; },
         [](Config& c) { c.phone.port = 1024; }},
        {"image limits",
         [](Config& c) {
             // These numbers are pulled to the nearest limit instead of being reset: 0 becomes 1,
             // 250 and 101 become 100, 11 becomes 10 and 20000 becomes 16384. The height is
             // exactly at its limit and must stay.
             c.output.image.jpeg_quality = 0;
             c.output.image.webp_quality = 250;
             c.output.image.avif_quality = 101;
             c.output.image.avif_speed = 11;
             c.output.image.max_width = 20000;
             c.output.image.max_height = 16384;
         },
         [](Config& c) {
             c.output.image.jpeg_quality = 1;
             c.output.image.webp_quality = 100;
             c.output.image.avif_quality = 100;
             c.output.image.avif_speed = 10;
             c.output.image.max_width = 16384;
             c.output.image.max_height = 16384;
         }},
        {"avif speed 0", [](Config& c) { c.output.image.avif_speed = 0; },
         [](Config& c) { c.output.image.avif_speed = 1; }},
        {"blank pattern", [](Config& c) { c.output.file_pattern = " \t "; }, [](Config&) {}},
        {"pattern with leading space kept", [](Config& c) { c.output.file_pattern = " {yyyy}"; },
         [](Config& c) { c.output.file_pattern = " {yyyy}"; }},
        {"relative save folder", [](Config& c) { c.output.save_dir = "shots"; }, [](Config&) {}},
        {"empty save folder", [](Config& c) { c.output.save_dir = ""; }, [](Config&) {}},
        {"absolute save folder kept as written",
         [](Config& c) { c.output.save_dir = " /home/me/shots"; },
         [](Config& c) { c.output.save_dir = " /home/me/shots"; }},
        {"network save folder kept", [](Config& c) { c.output.save_dir = "//server/share"; },
         [](Config& c) { c.output.save_dir = "//server/share"; }},
        {"device save folder dropped", [](Config& c) { c.output.save_dir = "//./pipe/x"; },
         [](Config&) {}},
        {"wallpaper colour canonical", [](Config& c) { c.clean.wallpaper_color = " aabbcc "; },
         [](Config& c) { c.clean.wallpaper_color = "#AABBCC"; }},
        {"wallpaper colour name", [](Config& c) { c.clean.wallpaper_color = "red"; },
         [](Config&) {}},
        {"saved colours",
         [](Config& c) {
             // Three of the entries are the same colour: #abc doubles each digit to AABBCC, and
             // 170, 187 and 204 are AA, BB and CC in hexadecimal. Repeats are recognised only
             // after the rewriting, so one entry is left, and the word that is no colour is
             // dropped.
             c.state.colors = {"#abc", "rgb(170,187,204)", "nope", "#AABBCC"};
         },
         [](Config& c) { c.state.colors = {"#AABBCC"}; }},
        {"excluded apps",
         [](Config& c) {
             // Covers trimming, blank entries, the length limit and control characters together.
             // The entry of 100 letters is cut to 80 and not dropped, and the last entry loses
             // both its control character and the space after it.
             c.privacy.excluded_apps = {"  app.exe  ", "", "\t", std::string(100, 'q'), "x\x01 "};
         },
         [](Config& c) {
             c.privacy.excluded_apps = {"app.exe", std::string(80, 'q'), "x"};
         }},
        {"excluded apps cut to fifty", [](Config& c) { c.privacy.excluded_apps.assign(60, "a"); },
         [](Config& c) { c.privacy.excluded_apps.assign(50, "a"); }},
        {"hotkeys untouched", [](Config& c) { c.hotkeys[HotkeyAction::Region] = " nonsense "; },
         [](Config& c) { c.hotkeys[HotkeyAction::Region] = " nonsense "; }},
    });
}

// Exercises the repair of names, identifiers, conditions and steps. Names and generated
// identifiers use the position counted from 1, so the third workflow without a usable name becomes
// Workflow 3. An unusable identifier at position 1 becomes wf-1, but a repeated one goes straight
// to a longer form: the second "a" becomes wf-2-1 and the third wf-3-2.
TEST(ConfigNormalize, Workflows) {
    // The returned function holds its own copy of the list, because the parameter is gone by the
    // time run calls it. It replaces the workflows of the document completely.
    auto with = [](std::vector<Workflow> wfs) { return [wfs](Config& c) { c.workflows = wfs; }; };
    // A pin step passes the repair unchanged, which makes it a plain counter for the step limit.
    const Step pin{.kind = StepKind::Pin};
    // Three more than the twelve steps that are kept.
    std::vector<Step> fifteen(15, pin);
    std::vector<Step> fifteen_second_bad = fifteen;
    // A resize below 64 is removed, not raised to 64. That leaves 14 good steps, of which 12 must
    // remain; applying the limit before the removal would leave only 11.
    fifteen_second_bad[1] = Step{.kind = StepKind::Resize, .max = 1};
    run({
        {"empty workflow named after its position", with({Workflow{}}),
         with({Workflow{.id = "wf-1", .name = "Workflow 1"}})},
        {"name at position three",
         with({Workflow{.id = "a", .name = "x"}, Workflow{.id = "b", .name = "y"},
               Workflow{.id = "c", .name = " \x01 "}}),
         with({Workflow{.id = "a", .name = "x"}, Workflow{.id = "b", .name = "y"},
               Workflow{.id = "c", .name = "Workflow 3"}})},
        {"identifier with a space", with({Workflow{.id = "my flow", .name = "n"}}),
         with({Workflow{.id = "wf-1", .name = "n"}})},
        {"identifier of letters, digits and hyphens", with({Workflow{.id = "Ab-9", .name = "n"}}),
         with({Workflow{.id = "Ab-9", .name = "n"}})},
        {"identifiers made unique",
         with({Workflow{.id = "a", .name = "n"}, Workflow{.id = "a", .name = "n"},
               Workflow{.id = "a", .name = "n"}}),
         with({Workflow{.id = "a", .name = "n"}, Workflow{.id = "wf-2-1", .name = "n"},
               Workflow{.id = "wf-3-2", .name = "n"}})},
        {"generated identifier already taken",
         with({Workflow{.id = "wf-2", .name = "n"}, Workflow{.id = "bad id", .name = "n"}}),
         with({Workflow{.id = "wf-2", .name = "n"}, Workflow{.id = "wf-2-1", .name = "n"}})},
        {"conditions cleaned and sources filtered",
         with({Workflow{.id = "a",
                        .name = "n",
                        .when = {" App.exe \t",
                                 std::string(130, 't'),
                                 "\x02x",
                                 {"region", "Region", "all", "nonsense", "region"}}}}),
         with({Workflow{
             .id = "a",
             .name = "n",
             .when = {"App.exe", std::string(120, 't'), "x", {"region", "all", "region"}}}})},
        {"steps repaired by kind",
         with({Workflow{.id = "a",
                        .name = "n",
                        .steps = {Step{.kind = StepKind::Resize, .max = 63},
                                  Step{.kind = StepKind::Resize, .max = 64},
                                  Step{.kind = StepKind::Resize, .max = 20000},
                                  Step{.kind = StepKind::Tag, .tag = "\x01\x02"},
                                  Step{.kind = StepKind::Tag, .tag = " t "},
                                  Step{.kind = StepKind::Collection, .name = "\t"},
                                  Step{.kind = StepKind::Save, .folder = "rel/dir"},
                                  Step{.kind = StepKind::Save, .folder = " /abs "},
                                  Step{.kind = StepKind::Watermark, .preset = "w m_1!"},
                                  Step{.kind = StepKind::Watermark, .preset = "!!"}}}}),
         with({Workflow{.id = "a",
                        .name = "n",
                        .steps = {Step{.kind = StepKind::Resize, .max = 64},
                                  Step{.kind = StepKind::Resize, .max = 16384},
                                  Step{.kind = StepKind::Tag, .tag = "t"},
                                  Step{.kind = StepKind::Save, .folder = ""},
                                  Step{.kind = StepKind::Save, .folder = "/abs"},
                                  Step{.kind = StepKind::Watermark, .preset = "wm1"},
                                  Step{.kind = StepKind::Watermark, .preset = ""}}}})},
        {"twelve steps kept", with({Workflow{.id = "a", .name = "n", .steps = fifteen}}),
         with({Workflow{.id = "a", .name = "n", .steps = std::vector<Step>(12, pin)}})},
        {"dropped steps do not count",
         with({Workflow{.id = "a", .name = "n", .steps = fifteen_second_bad}}),
         with({Workflow{.id = "a", .name = "n", .steps = std::vector<Step>(12, pin)}})},
        {"twenty workflows kept",
         [](Config& c) { c.workflows.assign(25, Workflow{.id = "", .name = "n"}); },
         [](Config& c) {
             // Starts at 1 because generated identifiers count positions from 1. The input has 25
             // workflows and the first 20 stay, wf-1 to wf-20, with no longer forms since none of
             // these is taken already.
             for (int i = 1; i <= 20; ++i) {
                 c.workflows.push_back(Workflow{.id = fmt::format("wf-{}", i), .name = "n"});
             }
         }},
    });
}

// The first table repairs presets inside a whole document, the second repairs single specs
// directly. The automatic preset is matched against the identifiers after their repair, so "ab"
// still names the preset that was given as "a b", while a text that names no preset is cleared.
TEST(ConfigNormalize, WatermarkPresetsAndSpecs) {
    // Copies both arguments into the returned function, which outlives this call. The automatic
    // preset is set together with the list, since whether it is valid depends on that list.
    auto presets = [](std::vector<watermark::Preset> ps, std::string auto_preset = "") {
        return [ps, auto_preset](Config& c) {
            c.watermark.presets = ps;
            c.watermark.auto_preset = auto_preset;
        };
    };
    using watermark::Preset;
    // Identifiers are settled in list order and the earlier preset wins: in the second case the
    // first preset ends as wm-1, so the one that came with wm-1 is now the repeat and becomes
    // wm-2. In the third case the space, the underscore and the exclamation mark go first, and the
    // limit of 40 then leaves abc and 37 letters.
    run({
        {"identifiers made unique",
         presets({Preset{.id = "logo"}, Preset{.id = "logo"}, Preset{.id = ""}}),
         presets({Preset{.id = "logo"}, Preset{.id = "wm-2"}, Preset{.id = "wm-3"}})},
        {"generated identifier skips a given one",
         presets({Preset{.id = ""}, Preset{.id = "wm-1"}}),
         presets({Preset{.id = "wm-1"}, Preset{.id = "wm-2"}})},
        {"identifier characters only, at most forty",
         presets({Preset{.id = "a b_c!" + std::string(50, 'z')}}),
         presets({Preset{.id = "abc" + std::string(37, 'z')}})},
        {"names trimmed, cleaned and cut",
         presets({Preset{.id = "a",
                         .name = "  N\x01"
                                 "ame  "},
                  Preset{.id = "b", .name = std::string(70, 'n')}}),
         presets(
             {Preset{.id = "a", .name = "Name"}, Preset{.id = "b", .name = std::string(60, 'n')}})},
        {"automatic preset naming none", presets({Preset{.id = "a"}}, "b"),
         presets({Preset{.id = "a"}})},
        {"automatic preset naming a repaired id", presets({Preset{.id = "a b"}}, "ab"),
         presets({Preset{.id = "ab"}}, "ab")},
        {"twenty presets kept",
         [](Config& c) {
             // Five presets more than the limit, with identifiers that need no repair, so that
             // only the limit acts.
             for (int i = 0; i < 25; ++i) {
                 c.watermark.presets.push_back(Preset{.id = fmt::format("p{}", i)});
             }
         },
         [](Config& c) {
             // The first twenty stay in their order, p0 to p19.
             for (int i = 0; i < 20; ++i) {
                 c.watermark.presets.push_back(Preset{.id = fmt::format("p{}", i)});
             }
         }},
    });

    // The same scheme as Case, but on a bare Spec, because normalize_watermark_spec can be called
    // without a document around it.
    struct SpecCase {
        const char* name;
        std::function<void(watermark::Spec&)> given;
        std::function<void(watermark::Spec&)> repaired;
    };
    // Numbers are pulled to their limits, but a colour or logo name that does not fit falls back
    // to the default: a logo stem may have 8 to 64 characters, so 7 and 65 both fail. In the text
    // \r\n becomes \n, a lone \r disappears, and lines after the fourth are dropped. The last case
    // counts characters and not bytes: 150 letters, one line break and 49 two-byte characters make
    // 200.
    const SpecCase kSpecs[] = {
        {"font size 2", [](auto& s) { s.font_size = 2; }, [](auto& s) { s.font_size = 6; }},
        {"font size 1000", [](auto& s) { s.font_size = 1000; }, [](auto& s) { s.font_size = 512; }},
        {"colour upper-cased", [](auto& s) { s.color = "#abcdef"; },
         [](auto& s) { s.color = "#ABCDEF"; }},
        {"colour without number sign", [](auto& s) { s.color = "abcdef"; }, [](auto&) {}},
        {"logo name with capitals", [](auto& s) { s.image = "logo-ABCDEFGH.png"; }, [](auto&) {}},
        {"logo name kept", [](auto& s) { s.image = "logo-abcdefgh.png"; },
         [](auto& s) { s.image = "logo-abcdefgh.png"; }},
        {"logo stem of seven", [](auto& s) { s.image = "logo-abcdefg.png"; }, [](auto&) {}},
        {"logo stem of sixty-four",
         [](auto& s) { s.image = "logo-" + std::string(64, '7') + ".png"; },
         [](auto& s) { s.image = "logo-" + std::string(64, '7') + ".png"; }},
        {"logo stem of sixty-five",
         [](auto& s) { s.image = "logo-" + std::string(65, '7') + ".png"; }, [](auto&) {}},
        {"angle -120", [](auto& s) { s.angle = -120; }, [](auto& s) { s.angle = -90; }},
        {"angle 120", [](auto& s) { s.angle = 120; }, [](auto& s) { s.angle = 90; }},
        {"scale 0", [](auto& s) { s.scale = 0; }, [](auto& s) { s.scale = 1; }},
        {"scale 101", [](auto& s) { s.scale = 101; }, [](auto& s) { s.scale = 100; }},
        {"opacity 0 stays", [](auto& s) { s.opacity = 0; }, [](auto& s) { s.opacity = 0; }},
        {"opacity 150", [](auto& s) { s.opacity = 150; }, [](auto& s) { s.opacity = 100; }},
        {"margin and gap", [](auto& s) { s.margin = 5000, s.gap = 301; },
         [](auto& s) { s.margin = 2000, s.gap = 300; }},
        {"text of five lines", [](auto& s) { s.text = "1\r\n2\n3\r\n4\n5"; },
         [](auto& s) { s.text = "1\n2\n3\n4"; }},
        {"text controls removed, lone CR too", [](auto& s) { s.text = "a\rb\x01\n\tc\n"; },
         [](auto& s) { s.text = "ab\nc\n"; }},
        {"text cut to 200 characters",
         [](auto& s) { s.text = std::string(150, 'a') + "\n" + repeat("\u00e9", 150); },
         [](auto& s) { s.text = std::string(150, 'a') + "\n" + repeat("\u00e9", 49); }},
    };
    // A failing spec does not stop the others, and its name is printed with the difference.
    for (const auto& c : kSpecs) {
        watermark::Spec in;
        c.given(in);
        watermark::Spec expected;
        c.repaired(expected);
        EXPECT_EQ(normalize_watermark_spec(in), expected) << c.name;
    }
}

// The expected document is the repair's own result, so this finds rules that undo or feed each
// other, for example a cut that leaves a space at the end which a second pass would trim.
TEST(ConfigNormalize, RepairingARepairedDocumentChangesNothing) {
    // The seeds are fixed, so each run draws the same documents and a reported seed can be used
    // alone to repeat a failure.
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        // Inside zv::core this name finds zv::core::testing, not the global namespace of the same
        // name that belongs to GoogleTest.
        testing::RandomConfig random(seed);
        const Config once = normalize_config(random.document());
        EXPECT_EQ(normalize_config(once), once) << "seed " << seed;
        // Writes the repaired document, not the random one. The reader does no repair of its own,
        // so a difference here comes from the writer or the reader.
        auto read_back = parse_config(serialize_config(once));
        // Ends the test on a refused document, since the next line dereferences the result.
        ASSERT_TRUE(read_back) << "seed " << seed;
        EXPECT_EQ(*read_back, once) << "seed " << seed;
    }
}

}  // namespace
}  // namespace zv::core
