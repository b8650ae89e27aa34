/*
 * Checks how a parsed JSON tree becomes a Config, and how a Config becomes the tree handed to the
 * pages. Refused documents are compared by their full message, accepted ones by the whole
 * resulting Config against defaults with a few edits. The decoders for parts of the document, such
 * as the watermark spec, export options, colour format and workflow steps, are then called alone.
 * The last test closes the circle: a Config written out, parsed again and decoded must equal the
 * one it started from.
 */
#include "zv-core/config/config_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "zv-core/config/config.h"

// The settings form's decoder: the document the pages send back as a parsed tree. Same records
// and messages as the file's reader, but keys in ascending byte order, no repeated keys and no
// positions.

namespace zv::core {
namespace {

using json = nlohmann::json;

// Gives the refusal message, or "accepted", so that a document let through by mistake shows up as
// a readable mismatch. The text must be well-formed JSON, because json::parse throws on anything
// else before the decoder runs.
std::string form_refusal(std::string_view text) {
    auto r = decode_config_form(json::parse(text));
    return r ? "accepted" : format_core_error(r.error());
}

TEST(ConfigForm, RefusedDocumentsAndTheirMessages) {
    struct Case {
        const char* name;
        const char* text;
        // Compared in full, so the list of allowed names and the order of that list are part of
        // what is tested.
        const char* message;
    };
    // Some messages depend on what the JSON parser made of the text. 18446744073709551616 is 2^64,
    // too large for its integers, so it arrives as a double and is reported as floating point.
    // Arrays stand for records by position; for a step the kind is taken off first, so ["pin", 1]
    // is reported with length 1 and ["resize"] with length 0. A choice is a string or a map with
    // exactly one key whose value is null. Floats from 1e16 upwards are shown with an exponent.
    const Case kCases[] = {
        {"document null", "null", "invalid type: null, expected struct Config"},
        {"document string", R"("x")", R"(invalid type: string "x", expected struct Config)"},
        {"version negative", R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
        {"version fraction", R"({"version": 1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {"version boolean", R"({"version": true})", "invalid type: boolean `true`, expected u32"},
        {"version map", R"({"version": {}})", "invalid type: map, expected u32"},
        {"version sequence", R"({"version": []})", "invalid type: sequence, expected u32"},
        {"version beyond 64 bits", R"({"version": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {"output null", R"({"output": null})", "invalid type: null, expected struct Output"},
        {"capture fixed size null", R"({"capture": {"fixedSizes": ["800x600", null]}})",
         "invalid type: null, expected a string"},
        {"overlay not a record", R"({"capture": {"inputOverlay": "all"}})",
         R"(invalid type: string "all", expected struct InputVizOptions)"},
        {"hotkey slot number", R"({"hotkeys": {"gif": 44}})",
         "invalid type: integer `44`, expected a string"},
        {"privacy apps null", R"({"privacy": {"excludedApps": null}})",
         "invalid type: null, expected a sequence"},
        {"colors not a record", R"({"colors": "hex"})",
         R"(invalid type: string "hex", expected struct ColorOptions)"},
        {"pins restore number", R"({"pins": {"restore": 1}})",
         "invalid type: integer `1`, expected a boolean"},
        {"clean wallpaper null", R"({"clean": {"wallpaperColor": null}})",
         "invalid type: null, expected a string"},
        {"watermark kind unknown", R"({"watermark": {"presets": [{"spec": {"kind": "logo"}}]}})",
         "unknown variant `logo`, expected `text` or `image`"},
        {"conditions not a record", R"({"workflows": [{"when": true}]})",
         "invalid type: boolean `true`, expected struct Conditions"},
        {"general boolean as string", R"({"general": {"closeToTray": "false"}})",
         R"(invalid type: string "false", expected a boolean)"},
        {"clipboard capital", R"({"output": {"clipboard": "Image"}})",
         "unknown variant `Image`, expected one of `image`, `file`, `both`, `none`"},
        {"conflict unknown", R"({"output": {"conflict": "never"}})",
         "unknown variant `never`, expected `increment` or `timestamp`"},
        {"choice as a number", R"({"output": {"image": {"jpegChroma": 420}}})",
         "invalid type: integer `420`, expected string or map"},
        {"choice as null", R"({"watermark": {"presets": [{"spec": {"position": null}}]}})",
         "invalid type: null, expected string or map"},
        {"choice as a sequence", R"({"output": {"conflict": ["increment"]}})",
         "invalid type: sequence, expected string or map"},
        {"choice map with two keys",
         R"({"output": {"image": {"format": {"zzz": null, "png": null}}}})",
         "invalid value: map, expected map with a single key"},
        {"choice empty map", R"({"output": {"image": {"format": {}}}})",
         "invalid value: map, expected map with a single key"},
        {"choice map value not null", R"({"output": {"image": {"format": {"png": 0}}}})",
         "invalid type: integer `0`, expected unit"},
        {"format unknown", R"({"output": {"image": {"format": "gif"}}})",
         "unknown variant `gif`, expected one of `png`, `jpeg`, `webp`, `avif`, `bmp`, `tiff`"},
        {"quality out of range", R"({"output": {"image": {"avifSpeed": 300}}})",
         "invalid value: integer `300`, expected u8"},
        {"keep as 500.0", R"({"history": {"keep": 500.0}})",
         "invalid type: floating point `500.0`, expected u32"},
        {"keep as -1", R"({"history": {"keep": -1}})", "invalid value: integer `-1`, expected u32"},
        {"port 70000", R"({"phone": {"port": 70000}})",
         "invalid value: integer `70000`, expected u16"},
        {"angle beyond i32", R"({"watermark": {"presets": [{"spec": {"angle": -2147483649}}]}})",
         "invalid value: integer `-2147483649`, expected i32"},
        {"region without h", R"({"state": {"lastRegion": {"x": 0, "y": 0, "w": 5}}})",
         "missing field `h`"},
        {"region three values", R"({"state": {"lastRegion": [0, 0, 5]}})",
         "invalid length 3, expected struct Rect with 4 elements"},
        {"region five values", R"({"state": {"lastRegion": [0, 0, 5, 5, 5]}})",
         "invalid length 5, expected fewer elements in array"},
        {"state wrong type inside", R"({"state": {"setupDone": 1}})",
         "invalid type: integer `1`, expected a boolean"},
        {"resize without max", R"({"workflows": [{"steps": [{"kind": "resize"}]}]})",
         "missing field `max`"},
        {"resize max 1920.0", R"({"workflows": [{"steps": [{"kind": "resize", "max": 1920.0}]}]})",
         "invalid type: floating point `1920.0`, expected u32"},
        {"step bare string", R"({"workflows": [{"steps": ["pin"]}]})",
         R"(invalid type: string "pin", expected internally tagged enum Step)"},
        {"step without kind", R"({"workflows": [{"steps": [{}]}]})", "missing field `kind`"},
        {"step kind number", R"({"workflows": [{"steps": [{"kind": 5}]}]})",
         "invalid type: integer `5`, expected variant identifier"},
        {"step kind unknown", R"({"workflows": [{"steps": [{"kind": "Pin", "tag": 1}]}]})",
         "unknown variant `Pin`, expected one of `redact`, `resize`, `ocr`, `tag`, `favorite`, "
         "`collection`, `save`, `copyImage`, `copyPath`, `copyText`, `pin`, `watermark`"},
        {"step payload of another kind skipped, own missing",
         R"({"workflows": [{"steps": [{"kind": "tag", "name": "x"}]}]})", "missing field `tag`"},
        {"positional pin with value", R"({"workflows": [{"steps": [["pin", 1]]}]})",
         "invalid length 1, expected 0 elements in sequence"},
        {"positional resize without max", R"({"workflows": [{"steps": [["resize"]]}]})",
         "invalid length 0, expected struct variant Step::Resize with 1 element"},
        {"positional collection without name", R"({"workflows": [{"steps": [["collection"]]}]})",
         "invalid length 0, expected struct variant Step::Collection with 1 element"},
        {"positional tag with two values", R"({"workflows": [{"steps": [["tag", "a", "b"]]}]})",
         "invalid length 2, expected 1 element in sequence"},
        {"positional empty step", R"({"workflows": [{"steps": [[]]}]})", "missing field `kind`"},
        {"workflows null", R"({"workflows": null})", "invalid type: null, expected a sequence"},
        {"history too long", R"({"history": [true, 1, 2]})",
         "invalid length 3, expected fewer elements in array"},
        {"spec not a record", R"({"watermark": {"presets": [{"spec": 5}]}})",
         "invalid type: integer `5`, expected struct Spec"},
        {"string description escapes", R"({"version": "q\"b\\c\td\n\r\u0000\u0001\u007f\u00ad é"})",
         "invalid type: string \"q\\\"b\\\\c\\td\\n\\r\\0\\u{1}\\u{7f}\\u{ad} é\", expected u32"},
        {"float in exponent form", R"({"version": 1e30})",
         "invalid type: floating point `1e30`, expected u32"},
        {"small float in exponent form", R"({"version": -1.5e-7})",
         "invalid type: floating point `-1.5e-7`, expected u32"},
        {"smallest plain float", R"({"version": 0.00001})",
         "invalid type: floating point `0.00001`, expected u32"},
        {"sixteen integer digits", R"({"version": 1234567890123456.0})",
         "invalid type: floating point `1234567890123456.0`, expected u32"},
        {"seventeen integer digits", R"({"version": 12345678901234567.0})",
         "invalid type: floating point `1.2345678901234568e16`, expected u32"},
        // Keys are visited in ascending byte order: "capture" before "output", "language" before
        // "theme", whatever their order in the text.
        {"first fault by key order", R"({"output": {"autoSave": 1}, "capture": {"gifFps": "x"}})",
         R"(invalid type: string "x", expected u32)"},
        {"first fault inside a record", R"({"general": {"theme": 1, "language": 2}})",
         "invalid type: integer `2`, expected a string"},
    };
    // Each document is expected to stop at its first fault, so a row with two faults also fixes
    // the order in which members are visited.
    for (const auto& c : kCases) EXPECT_EQ(form_refusal(c.text), c.message) << c.name;
}

TEST(ConfigForm, AcceptedDocumentsAndWhatTheyRead) {
    struct Case {
        const char* name;
        const char* text;
        // Edits a default Config into the expected one. An empty body says that the document
        // decodes to plain defaults.
        std::function<void(Config&)> expect;
    };
    // Leniency differs by member: an unknown overlay size or a colour format given as a number
    // falls back to the default, while a bad choice elsewhere is refused. A null hotkey clears
    // that slot, and slots not named keep their defaults. For a repeated key the JSON parser has
    // already kept the last value, so the decoder sees only "light".
    const Case kCases[] = {
        {"empty object", "{}", [](Config&) {}},
        {"only unknown keys", R"({"later": {"a": [1]}, "x": null})", [](Config&) {}},
        {"partial hotkeys reset the rest", R"({"hotkeys": {"video": null}})",
         [](Config& c) { c.hotkeys[HotkeyAction::Video].reset(); }},
        {"overlay size word falls back", R"({"capture": {"inputOverlay": {"size": "huge"}}})",
         [](Config&) {}},
        {"colour format as a number", R"({"colors": {"format": 3}})", [](Config&) {}},
        {"colour format map form", R"({"colors": {"format": {"css": null}}})",
         [](Config& c) { c.colors.format = ColorFormat::Css; }},
        {"region null", R"({"state": {"lastRegion": null}})", [](Config&) {}},
        {"save folder null", R"({"output": {"saveDir": null}})", [](Config&) {}},
        {"workflow without enabled", R"({"workflows": [{"id": "a"}]})",
         [](Config& c) { c.workflows.push_back(Workflow{.id = "a"}); }},
        {"repeated key keeps its last value", R"({"general": {"theme": "dark", "theme": "light"}})",
         [](Config& c) { c.general.theme = "light"; }},
        {"payload before kind", R"({"workflows": [{"steps": [{"folder": "/x", "kind": "save"}]}]})",
         [](Config& c) {
             // "folder" comes before "kind" both in the text and in key order, so a step's members
             // have to be kept until its kind is known. The designated initialisers leave the
             // other members at their defaults, which the comparison then checks as well.
             c.workflows.push_back(
                 Workflow{.steps = {Step{.kind = StepKind::Save, .folder = "/x"}}});
         }},
        {"version 7 read as 7", R"({"version": 7})", [](Config& c) { c.version = 7; }},
    };
    for (const auto& c : kCases) {
        auto r = decode_config_form(json::parse(c.text));
        // ASSERT rather than EXPECT, because the result is dereferenced below and a refusal holds
        // no Config.
        ASSERT_TRUE(r) << c.name << ": " << format_core_error(r.error());
        Config expected;
        c.expect(expected);
        // Comparing the whole Config also catches a document that changes a setting it does not
        // mention.
        EXPECT_EQ(*r, expected) << c.name;
    }
}

TEST(ConfigForm, SpecAndExportOptionsDecodersAlone) {
    // Members missing from the object keep the defaults of a fresh Spec, so only text and gap are
    // set in the expected value.
    auto spec = deserialize_watermark_spec(json::parse(R"({"text": "hi", "gap": 7})"));
    ASSERT_TRUE(spec);
    watermark::Spec expected;
    expected.text = "hi";
    expected.gap = 7;
    EXPECT_EQ(*spec, expected);
    EXPECT_EQ(deserialize_watermark_spec(json::parse("5")).error(),
              CoreError::other("invalid type: integer `5`, expected struct Spec"));
    // Fifteen values are more than the record takes. The length reported is that of the whole
    // array, as with five values for a region's four.
    EXPECT_EQ(deserialize_watermark_spec(json::parse(R"(["image", "", "mono", false, 9, "#000000",
                                                         false, "", 1, 2, "tile", 3, 4, 5, 6])"))
                  .error(),
              CoreError::other("invalid length 15, expected fewer elements in array"));

    // By position the first value is the format and the second the JPEG quality, which is filled
    // even though the format here is WebP. A short array is accepted, unlike the three-value
    // region above, which has no values to fall back on.
    auto opts = deserialize_export_options(json::parse(R"(["webp", 50])"));
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->format, ImageFormat::Webp);
    EXPECT_EQ(opts->jpeg_quality, 50);
    EXPECT_EQ(deserialize_export_options(json::parse(R"({"format": "gif"})")).error(),
              CoreError::other(
                  "unknown variant `gif`, expected one of `png`, `jpeg`, `webp`, `avif`, `bmp`, "
                  "`tiff`"));
}

TEST(ConfigForm, ColourFormatFromAValue) {
    // Both spellings of a choice are taken, the plain string and the map with a single null
    // member.
    EXPECT_EQ(color_format_from_value(json("hsl")), ColorFormat::Hsl);
    EXPECT_EQ(color_format_from_value(json::parse(R"({"hexBare": null})")), ColorFormat::HexBare);
    // Misses give nullopt instead of an error, which leaves the caller free to fall back. Case
    // counts, and a map must have one key with a null value, so {"css": 0} and a map with two keys
    // both miss.
    for (const char* other : {R"("HSL")", "3", "null", R"(["css"])", R"({"css": 0})",
                              R"({"css": null, "rgb": null})"}) {
        EXPECT_EQ(color_format_from_value(json::parse(other)), std::nullopt) << other;
    }
}

TEST(ConfigForm, StepCompletedFromItsMembers) {
    // Members that belong to other kinds are skipped unread: "tag" is a number here, which a tag
    // step would refuse, yet the resize step is complete.
    EXPECT_EQ(read_step_resize(json::parse(R"({"max": 800, "tag": 5})")),
              (Step{.kind = StepKind::Resize, .max = 800}));
    // A kind without payload looks at no other member, so even a "max" of the wrong type does no
    // harm.
    EXPECT_EQ(read_step_plain(StepKind::Pin, json::parse(R"({"max": "x"})")),
              Step{.kind = StepKind::Pin});
    EXPECT_EQ(read_step_tag(json::parse(R"({"name": "x"})")).error(),
              CoreError::other("missing field `tag`"));
    // A member that is present but null is a type error, not a missing field.
    EXPECT_EQ(read_step_save(json::parse(R"({"folder": null})")).error(),
              CoreError::other("invalid type: null, expected a string"));
    // 5e2 is a whole number, but the parser stores it as a double, and the reader refuses doubles
    // for integer members; the message shows it as 500.0.
    EXPECT_EQ(read_step_resize(json::parse(R"({"max": 5e2})")).error(),
              CoreError::other("invalid type: floating point `500.0`, expected u32"));
    // These readers take an object only. The array form of a step, seen in the positional rows
    // above, does not go through here.
    EXPECT_EQ(read_step_watermark(json::parse("[1]")).error(),
              CoreError::other("invalid type: sequence, expected internally tagged enum Step"));
}

TEST(ConfigForm, PagesReceiveTheCompactWrittenForm) {
    Config c;
    c.general.theme = "dark";
    // A negative x shows that the coordinates are written as signed numbers.
    c.state.last_region = Rect{-5, 0, 10, 10};
    const auto tree = config_to_json(c);
    // The tree and the direct writer must agree byte for byte, so a member added to one has to be
    // added to the other at the same place.
    EXPECT_EQ(tree.dump(), serialize_config(c, ConfigLayout::Compact));
    // "version" comes first only if the tree keeps its order of insertion; sorted keys would put
    // "capture" ahead of it.
    EXPECT_EQ(tree.begin().key(), "version");
    EXPECT_EQ(tree["state"]["lastRegion"]["x"], -5);
    // What the pages send back decodes to the same document.
    EXPECT_EQ(decode_config_form(json::parse(tree.dump())), c);
}

}  // namespace
}  // namespace zv::core
