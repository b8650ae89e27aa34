/*
 * Checks the reading of a settings file into the current settings, the export that writes such a
 * file, and the comparison shown before an import is applied. read_settings_file takes the text,
 * the current document and a set of checks, and answers either a result with a repaired document,
 * the sections brought and notices, or an error that the tests compare by its message key. An
 * object given for a section starts from that section's defaults; a section that is absent or null
 * stays as it is. The state and phone sections are taken from the current document.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/zv-core/config/config_random.h"
#include "zv-core/config/config.h"
#include "zv-core/config/exchange.h"

namespace zv::core {
namespace {

using nlohmann::json;

// A current document unlike the defaults in every section, so that a section that is kept and
// one that is rebuilt from its defaults can be told apart.
Config current_settings() {
    Config c;
    c.general.language = "de";
    c.general.theme = "dark";
    c.general.close_to_tray = false;
    c.capture.include_cursor = true;
    c.capture.preview_seconds = 9;
    c.capture.fixed_sizes = {"640x480"};
    c.capture.input_overlay.clicks = true;
    c.hotkeys[HotkeyAction::Region] = "F9";
    c.hotkeys[HotkeyAction::PinLast] = "Ctrl+F2";
    c.output.auto_save = true;
    c.output.file_pattern = "cap_{yyyy}";
    c.output.image.format = ImageFormat::Jpeg;
    c.history.keep = 100;
    c.privacy.excluded_apps = {"keepass.exe"};
    c.workflows = {Workflow{"wf-1", "Mine", true, {}, {Step{StepKind::Ocr}}}};
    c.colors.format = ColorFormat::Rgb;
    c.state.last_region = Rect{1, 2, 3, 4};
    c.state.first_run_done = true;
    c.state.onboarding.dismissed = true;
    c.state.colors = {"#112233"};
    c.pins.restore = true;
    c.clean.hide_icons = true;
    c.watermark.on_save = true;
    c.phone.enabled = true;
    c.phone.port = 50000;
    // Repaired here because an import answers a repaired document. Without this, a kept section
    // could differ from the one it was kept from.
    return normalize_config(c);
}

// Answers yes for any folder, so invented paths such as "/srv/shots" are neither cleared nor
// reported on the machine that runs the tests.
ImportChecks every_folder_exists() {
    ImportChecks checks;
    checks.folder_exists = [](std::string_view) { return true; };
    return checks;
}

// Reads against current_settings(). If the checks are left out, folders are looked up on the real
// disk, which the test of the notices relies on.
std::expected<ImportResult, SettingsFileError> read(std::string_view text,
                                                    const ImportChecks& checks = {}) {
    return read_settings_file(text, current_settings(), checks);
}

// Turns a result into one text, so a table can mix successes and failures. Keys with a detail
// carry it after a bar, as in "settingsBackup.error.newer|2".
std::string outcome_key(const std::expected<ImportResult, SettingsFileError>& r) {
    return r ? std::string("ok") : r.error().message_key();
}

// The version is pasted in as text and not stored in a json value. Forms such as 1.0, -0 or a
// number beyond 64 bits then reach the reader exactly as the test wrote them.
std::string export_of(const json& settings, std::string_view version = "1") {
    return R"({"format":"zarvelle-settings","formatVersion":)" + std::string(version) +
           R"(,"appVersion":"0.4.9","exportedAt":"2026-01-02T03:04:05Z","settings":)" +
           settings.dump() + "}";
}

// ---- the file as a whole ----------------------------------------------------------------------

TEST(SettingsFileRead, RefusesWhatIsNoSettingsFileWithItsKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string key;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // The rows fall into two refusals. Text that is not one complete JSON value is notJson, which
    // includes trailing content, a second byte-order mark, bad UTF-8 and 5000 nested arrays. Valid
    // JSON without a usable section is notSettings: a null section, or just state, phone or
    // version, does not count. A "format" member with another value refuses the file even if valid
    // sections stand beside it.
    const Case kCases[] = {
        {"a bare document with one section", R"({"general":{}})", "ok"},
        {"an export", export_of({{"pins", json::object()}}), "ok"},
        {"an export behind a byte-order mark", bom + export_of({{"pins", json::object()}}), "ok"},
        {"two byte-order marks", bom + bom + R"({"general":{}})", "settingsBackup.error.notJson"},
        {"only an opening brace", "{", "settingsBackup.error.notJson"},
        {"an object followed by another", R"({"general":{}} {})", "settingsBackup.error.notJson"},
        {"white space after the object", "{\"general\":{}} \t\r\n", "ok"},
        {"a bad UTF-8 byte in a string", "{\"general\":{\"theme\":\"\xC3\x28\"}}",
         "settingsBackup.error.notJson"},
        {"nesting deeper than any document",
         "{\"general\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
         "settingsBackup.error.notJson"},
        {"an empty file", "", "settingsBackup.error.notJson"},
        {"an array", "[1]", "settingsBackup.error.notSettings"},
        {"a number", "5", "settingsBackup.error.notSettings"},
        {"a string", "\"x\"", "settingsBackup.error.notSettings"},
        {"another format with valid sections", R"({"format":"other","general":{}})",
         "settingsBackup.error.notSettings"},
        {"a format that is no string", R"({"format":1,"general":{}})",
         "settingsBackup.error.notSettings"},
        {"an export whose settings are empty", export_of(json::object()),
         "settingsBackup.error.notSettings"},
        {"an export with only the state", export_of({{"state", json::object()}}),
         "settingsBackup.error.notSettings"},
        {"an export without settings",
         R"({"format":"zarvelle-settings","formatVersion":1,"general":{}})",
         "settingsBackup.error.notSettings"},
        {"an export whose settings are an array",
         R"({"format":"zarvelle-settings","formatVersion":1,"settings":[]})",
         "settingsBackup.error.notSettings"},
        {"a bare document whose only section is null", R"({"general":null})",
         "settingsBackup.error.notSettings"},
        {"a bare document of phone and version", R"({"phone":{},"version":1})",
         "settingsBackup.error.notSettings"},
    };
    for (const auto& c : kCases) EXPECT_EQ(outcome_key(read(c.text)), c.key) << c.name;
}

TEST(SettingsFileRead, FormatVersionDecidesBetweenNewerAndNotSettings) {
    struct Case {
        const char* name;
        const char* version;  // as written; nullptr: the member is left out
        std::string key;
    };
    // A whole number above 1 means a newer format and is capped at 4294967295 in the message.
    // nlohmann's parser stores 2^64 as a floating-point value, the same type as 5e9, yet the two
    // rows want different answers, so the type of the parsed number is not enough to decide.
    const Case kCases[] = {
        {"one", "1", "ok"},
        {"two", "2", "settingsBackup.error.newer|2"},
        {"the largest 32-bit number", "4294967295", "settingsBackup.error.newer|4294967295"},
        {"five billion", "5000000000", "settingsBackup.error.newer|4294967295"},
        {"two to the 64th", "18446744073709551616", "settingsBackup.error.newer|4294967295"},
        {"far above 64 bits", "123456789012345678901234567890",
         "settingsBackup.error.newer|4294967295"},
        {"five billion with an exponent", "5e9", "settingsBackup.error.notSettings"},
        {"one with a fraction", "1.0", "settingsBackup.error.notSettings"},
        {"zero", "0", "settingsBackup.error.notSettings"},
        {"minus one", "-1", "settingsBackup.error.notSettings"},
        {"minus zero", "-0", "settingsBackup.error.notSettings"},
        {"the text one", "\"1\"", "settingsBackup.error.notSettings"},
        {"null", "null", "settingsBackup.error.notSettings"},
        {"an object", "{}", "settingsBackup.error.notSettings"},
    };
    const json settings = {{"general", json::object()}};
    for (const auto& c : kCases) {
        EXPECT_EQ(outcome_key(read(export_of(settings, c.version))), c.key) << c.name;
    }
    // Written out by hand, because export_of puts a formatVersion into each text it makes.
    const std::string missing = R"({"format":"zarvelle-settings","settings":{"general":{}}})";
    EXPECT_EQ(outcome_key(read(missing)), "settingsBackup.error.notSettings");
}

// A valid document padded with blanks to exactly `size` bytes, after an optional mark.
std::string padded_file(std::size_t size, bool bom) {
    std::string text = bom ? "\xEF\xBB\xBF" : "";
    text += R"({"general":{})";
    // One byte is held back for the closing brace. Without a mark the text so far is 13 bytes, so
    // size - 14 blanks and the brace make exactly size. A size below the text plus one would wrap
    // around, as the subtraction is unsigned.
    text.append(size - text.size() - 1, ' ');
    text += '}';
    return text;
}

TEST(SettingsFileRead, OneMebibyteIsTheLastSizeReadAndTheMarkCounts) {
    for (const bool bom : {false, true}) {
        EXPECT_EQ(outcome_key(read(padded_file(kMaxSettingsFileBytes, bom))), "ok") << bom;
        // The extra byte is one more blank inside a valid object, so the size is the sole reason
        // for the refusal. With the mark, its three bytes are part of the count.
        EXPECT_EQ(outcome_key(read(padded_file(kMaxSettingsFileBytes + 1, bom))),
                  "settingsBackup.error.tooLarge")
            << bom;
    }
}

TEST(SettingsFileRead, StampsSourcesAndKeptSections) {
    // Longer than the 40 characters that are kept of a version, so the cut shows in the result.
    const std::string long_version(50, '7');
    const json doc = {
        {"format", "zarvelle-settings"},
        {"formatVersion", 1},
        {"appVersion", long_version},
        {"exportedAt", 12},
        {"settings", {{"pins", json::object()}, {"general", nullptr}, {"state", {}}}}};
    auto r = read(doc.dump(), every_folder_exists());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, ImportSource::Export);
    EXPECT_EQ(r->app_version, std::string(40, '7'));
    EXPECT_EQ(r->exported_at, std::nullopt);  // not a string
    // Lists the sections that were really read. "general" is null and "state" is not exchanged, so
    // "pins" is left.
    EXPECT_EQ(r->sections, std::vector<std::string>{"pins"});
    // The state, phone and version never come from a file; general (null) is kept.
    const Config now = current_settings();
    EXPECT_EQ(r->config.state, now.state);
    EXPECT_EQ(r->config.phone, now.phone);
    EXPECT_EQ(r->config.general, now.general);
    // The current document has restoring switched on. An empty object does not mean "no change":
    // it puts the section back to its defaults.
    EXPECT_FALSE(r->config.pins.restore);

    // A bare document may carry state and phone, as a copied settings file would. They do no harm
    // to the import and are passed over.
    auto bare = read(R"({"general":{},"state":{"firstRunDone":false},"phone":{"port":2000}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->source, ImportSource::Config);
    EXPECT_EQ(bare->app_version, std::nullopt);
    EXPECT_EQ(bare->exported_at, std::nullopt);
    // Here "general" is an empty object and is reset, whereas the null above kept the current one.
    EXPECT_EQ(bare->config.general, default_general());
    EXPECT_EQ(bare->config.state, now.state);
    EXPECT_EQ(bare->config.phone, now.phone);
    EXPECT_EQ(bare->config.capture, now.capture);
}

// ---- one table per section ---------------------------------------------------------------------

// A section given as `value` (JSON text; nullptr leaves it out) either keeps the current section,
// replaces it by the defaults changed by `edit`, or makes the import invalid.
enum class Expect { Keep, Replace, Invalid };

// One row of a section table. T is the type of the section, so the edit works on the real members
// and not on JSON.
template <typename T>
struct SectionCase {
    const char* name;
    const char* value;
    Expect expect;
    // Changes the defaults into what the file's value should give before repair. Left empty, the
    // defaults themselves are expected; it has no effect in rows that expect Keep or Invalid.
    std::function<void(T&)> edit;
};

// Imports each row's value and compares the one section that the member pointer names. The
// expected document is the current one, with that section replaced for a Replace row. The name and
// the pointer have to belong together, since nothing else ties the JSON section to the C++ member.
template <typename T>
void check_section(std::string_view section, T Config::*member, const T& defaults,
                   const std::vector<SectionCase<T>>& cases) {
    const Config now = current_settings();
    for (const auto& c : cases) {
        json settings = json::object();
        // Another section, so that the file brings one even when this one is left out.
        settings[section == "pins" ? "clean" : "pins"] = json::object();
        // A null pointer leaves the section out, while the text "null" puts a JSON null there. The
        // tables use both, as the two travel different ways and must end alike.
        if (c.value) settings[std::string(section)] = json::parse(c.value);
        const auto r = read_settings_file(export_of(settings), now, every_folder_exists());
        // The key names the section, so a row passes only if the file was refused because of this
        // section.
        if (c.expect == Expect::Invalid) {
            EXPECT_EQ(outcome_key(r), "settingsBackup.error.invalid|" + std::string(section))
                << section << ": " << c.name;
            continue;
        }
        // In a helper, ASSERT returns from the helper alone: the remaining rows of this table are
        // skipped and the calling test goes on.
        ASSERT_TRUE(r) << section << ": " << c.name << ": " << r.error().message_key();
        Config expected = now;
        if (c.expect == Expect::Replace) {
            T value = defaults;
            if (c.edit) c.edit(value);
            expected.*member = value;
        }
        // The expected side goes through the same repair. A row can therefore state the raw value,
        // such as 1000 preview seconds, without knowing what the repair makes of it.
        EXPECT_EQ(r->config.*member, normalize_config(expected).*member)
            << section << ": " << c.name;
    }
}

// A member of the wrong type, null included, refuses the whole file. A text of the right type with
// an unknown value is left to the repair, and names are case-sensitive, so "Theme" is an unknown
// member and its number does not matter.
TEST(ImportedSections, General) {
    check_section<General>(
        "general", &Config::general, default_general(),
        {
            {"left out", nullptr, Expect::Keep},
            {"null", "null", Expect::Keep},
            {"empty: the defaults, not the current", "{}", Expect::Replace},
            {"members read", R"({"theme":"light","toolbarMode":true,"trayClick":"menu"})",
             Expect::Replace,
             [](General& g) {
                 g.theme = "light";
                 g.toolbar_mode = true;
                 g.tray_click = "menu";
             }},
            {"an unknown language is repaired", R"({"language":"xx-YY"})", Expect::Replace},
            {"only unknown members", R"({"Theme":5,"comment":null})", Expect::Replace},
            {"an array", "[]", Expect::Invalid},
            {"a number", "3", Expect::Invalid},
            {"theme null", R"({"theme":null})", Expect::Invalid},
            {"a switch as text", R"({"alwaysOnTop":"true"})", Expect::Invalid},
        });
}

// Numbers have to be written as whole numbers from 0 to 4294967295: 6.0, -1 and 2^32 are refused,
// while 1000 is read and left to the repair. Words of the input overlay are treated more gently,
// since an unlisted "ALL" or "left" falls back to the default, but a number in their place is
// still refused.
TEST(ImportedSections, Capture) {
    check_section<CaptureOptions>(
        "capture", &Config::capture, default_capture_options(),
        {
            {"left out", nullptr, Expect::Keep},
            {"null", "null", Expect::Keep},
            {"empty", "{}", Expect::Replace},
            {"previewSeconds 1000 reaches the repair", R"({"previewSeconds":1000})",
             Expect::Replace, [](CaptureOptions& o) { o.preview_seconds = 1000; }},
            {"previewSeconds 6.0", R"({"previewSeconds":6.0})", Expect::Invalid},
            {"previewSeconds as text", R"({"previewSeconds":"6"})", Expect::Invalid},
            {"previewSeconds -1", R"({"previewSeconds":-1})", Expect::Invalid},
            {"previewSeconds 2^32", R"({"previewSeconds":4294967296})", Expect::Invalid},
            {"fixedSizes empty", R"({"fixedSizes":[]})", Expect::Replace,
             [](CaptureOptions& o) { o.fixed_sizes.clear(); }},
            {"fixedSizes with a number", R"({"fixedSizes":["800x600",5]})", Expect::Invalid},
            {"ocrLanguage null", R"({"ocrLanguage":null})", Expect::Invalid},
            {"inputOverlay null", R"({"inputOverlay":null})", Expect::Invalid},
            {"keysMode in capitals falls back", R"({"inputOverlay":{"keysMode":"ALL"}})",
             Expect::Replace},
            {"keysMode all", R"({"inputOverlay":{"keysMode":"all","clicks":true}})",
             Expect::Replace,
             [](CaptureOptions& o) {
                 o.input_overlay.keys_mode = KeysMode::All;
                 o.input_overlay.clicks = true;
             }},
            {"an unlisted position", R"({"inputOverlay":{"position":"left"}})", Expect::Replace},
            {"size as a number", R"({"inputOverlay":{"size":2}})", Expect::Invalid},
            {"an unknown member whatever it holds", R"({"zoom":[null,{}]})", Expect::Replace},
            {"an array", "[true]", Expect::Invalid},
            {"true", "true", Expect::Invalid},
            {"a number", "7", Expect::Invalid},
        });
}

// A slot has three forms that must not be mixed up. Left out it takes its default, null unbinds
// it, and an empty text is stored as an empty text. Spaces around a binding are kept as well.
TEST(ImportedSections, Hotkeys) {
    check_section<Hotkeys>(
        "hotkeys", &Config::hotkeys, default_hotkeys(),
        {
            {"left out", nullptr, Expect::Keep},
            {"null", "null", Expect::Keep},
            {"empty: the default table", "{}", Expect::Replace},
            {"region unbound, the rest defaults", R"({"region":null})", Expect::Replace,
             [](Hotkeys& h) { h[HotkeyAction::Region].reset(); }},
            {"an empty text is stored", R"({"region":""})", Expect::Replace,
             [](Hotkeys& h) { h[HotkeyAction::Region] = ""; }},
            {"texts kept untrimmed", R"({"gif":"  F8 "})", Expect::Replace,
             [](Hotkeys& h) { h[HotkeyAction::Gif] = "  F8 "; }},
            {"a misspelt slot is passed over", R"({"Region":"F1"})", Expect::Replace},
            {"a slot given a number", R"({"gif":44})", Expect::Invalid},
            {"a text", "\"PrintScreen\"", Expect::Invalid},
            {"an array", "[]", Expect::Invalid},
        });
}

// Words are strict here, unlike those of the input overlay: an unlisted format or conflict word
// refuses the file and does not fall back. Null is accepted for saveDir, where it means no folder,
// but not for clipboard.
TEST(ImportedSections, Output) {
    // jpegQuality is read as an 8-bit number, so 255 goes on to the repair and 256 is refused.
    // Both kinds of slash are taken out of the file pattern: "../x/{yyyy}\y" becomes "..x{yyyy}y".
    check_section<Output>(
        "output", &Config::output, Output{},
        {
            {"left out", nullptr, Expect::Keep},
            {"null", "null", Expect::Keep},
            {"empty: all defaults, the image options too", "{}", Expect::Replace},
            {"jpegQuality 255 reaches the repair", R"({"image":{"jpegQuality":255}})",
             Expect::Replace, [](Output& o) { o.image.jpeg_quality = 255; }},
            {"jpegQuality 256", R"({"image":{"jpegQuality":256}})", Expect::Invalid},
            {"format in capitals", R"({"image":{"format":"PNG"}})", Expect::Invalid},
            {"an unlisted format", R"({"image":{"format":"gif"}})", Expect::Invalid},
            {"chroma as a number", R"({"image":{"jpegChroma":420}})", Expect::Invalid},
            {"chroma as text", R"({"image":{"jpegChroma":"420"}})", Expect::Replace,
             [](Output& o) { o.image.jpeg_chroma = JpegChroma::Yuv420; }},
            {"an unlisted conflict word", R"({"conflict":"overwrite"})", Expect::Invalid},
            {"clipboard null", R"({"clipboard":null})", Expect::Invalid},
            {"saveDir null", R"({"saveDir":null,"clipboard":"both"})", Expect::Replace,
             [](Output& o) { o.clipboard = ClipboardMode::Both; }},
            {"saveDir a number", R"({"saveDir":3})", Expect::Invalid},
            {"saveDir a local folder", R"({"saveDir":"/srv/shots"})", Expect::Replace,
             [](Output& o) { o.save_dir = "/srv/shots"; }},
            {"separators leave the file pattern", R"({"filePattern":"../x/{yyyy}\\y"})",
             Expect::Replace, [](Output& o) { o.file_pattern = "..x{yyyy}y"; }},
            {"a string", "\"out\"", Expect::Invalid},
        });
}

TEST(ImportedSections, HistoryAndPrivacy) {
    // 500.0 and 5e2 equal the default of 500, yet both are refused. What counts is that the number
    // is written as an integer, not that its value is whole.
    check_section<HistoryOptions>("history", &Config::history, HistoryOptions{},
                                  {
                                      {"left out", nullptr, Expect::Keep},
                                      {"empty: enabled and 500", "{}", Expect::Replace},
                                      {"keep 250", R"({"keep":250})", Expect::Replace,
                                       [](HistoryOptions& h) { h.keep = 250; }},
                                      {"keep 500.0", R"({"keep":500.0})", Expect::Invalid},
                                      {"keep 5e2", R"({"keep":5e2})", Expect::Invalid},
                                      {"keep -1", R"({"keep":-1})", Expect::Invalid},
                                      {"keep 2^32", R"({"keep":4294967296})", Expect::Invalid},
                                      {"keep as text", R"({"keep":"500"})", Expect::Invalid},
                                      {"enabled null", R"({"enabled":null})", Expect::Invalid},
                                      {"enabled as text", R"({"enabled":"true"})", Expect::Invalid},
                                  });
    // The list has to be an array of texts and keeps the order of the file. Null does not stand
    // for an empty list here, although it does for a whole section that is left alone.
    check_section<PrivacyOptions>(
        "privacy", &Config::privacy, PrivacyOptions{},
        {
            {"null", "null", Expect::Keep},
            {"excludedApps empty", R"({"excludedApps":[],"storeText":false})", Expect::Replace,
             [](PrivacyOptions& p) { p.store_text = false; }},
            {"excludedApps kept in order", R"({"excludedApps":["b.exe","a.exe"]})", Expect::Replace,
             [](PrivacyOptions& p) {
                 p.excluded_apps = {"b.exe", "a.exe"};
             }},
            {"excludedApps null", R"({"excludedApps":null})", Expect::Invalid},
            {"excludedApps one text", R"({"excludedApps":"a.exe"})", Expect::Invalid},
            {"excludedApps with a number", R"({"excludedApps":["a.exe",1]})", Expect::Invalid},
            {"an unknown member", R"({"comment":{"x":1}})", Expect::Replace},
        });
}

TEST(ImportedSections, Workflows) {
    // Builds an edit that replaces the list by one workflow. The inner lambda copies w, because it
    // is stored in the table and runs long after this call has returned.
    auto one = [](Workflow w) { return [w](std::vector<Workflow>& list) { list = {w}; }; };
    // What is left of three steps: "Ocr" is not a known kind because of its capital, and the
    // resize has no size, so both are left out and the file is still accepted.
    Workflow daily{"wf-1", "Daily", true, {}, {Step{StepKind::Ocr}}};
    Workflow resize{"", "", true, {}, {Step{.kind = StepKind::Resize, .max = 10}}};
    // Has a source that is no known word. The reader takes any text there, and the repair is then
    // applied to both sides of the comparison.
    Workflow disabled{"a", "A", false, {"x.exe", "", "", {"region", "nowhere"}}, {}};
    Workflow pin{"", "", true, {}, {Step{StepKind::Pin}}};
    // Structure is strict and single steps are lenient. A wrong type in a workflow, in its
    // conditions or in its list of steps refuses the file, while a step that cannot be read is
    // just left out. Members that a kind does not use are not looked at, so a pin step may carry a
    // "max" that is text. "steps" may be null and then means none.
    check_section<std::vector<Workflow>>(
        "workflows", &Config::workflows, {},
        {
            {"left out", nullptr, Expect::Keep},
            {"null", "null", Expect::Keep},
            {"an empty list leaves none", "[]", Expect::Replace},
            {"an object", "{}", Expect::Invalid},
            {"a text", "\"wf\"", Expect::Invalid},
            {"a number as the second element", R"([{"name":"a"},5])", Expect::Invalid},
            {"unreadable steps left out",
             R"([{"id":"wf-1","name":"Daily","steps":[{"kind":"ocr"},{"kind":"Ocr"},{"kind":"resize"}]}])",
             Expect::Replace, one(daily)},
            {"a resize to 10 is kept", R"([{"steps":[{"kind":"resize","max":10}]}])",
             Expect::Replace, one(resize)},
            {"conditions and a switch read",
             R"([{"id":"a","name":"A","enabled":false,"when":{"app":"x.exe","sources":["region","nowhere"]}}])",
             Expect::Replace, one(disabled)},
            {"a pin step with extra keys", R"([{"steps":[{"kind":"pin","max":"x","tag":null}]}])",
             Expect::Replace, one(pin)},
            {"steps null", R"([{"steps":null}])", Expect::Replace, one(Workflow{})},
            {"steps a text", R"([{"steps":"ocr"}])", Expect::Invalid},
            {"steps an object", R"([{"steps":{}}])", Expect::Invalid},
            {"enabled null", R"([{"enabled":null}])", Expect::Invalid},
            {"when null", R"([{"when":null}])", Expect::Invalid},
            {"a source that is a number", R"([{"when":{"sources":["region",3]}}])",
             Expect::Invalid},
            {"an element that is an array", R"([["a","b"]])", Expect::Invalid},
        });
}

TEST(ImportedSections, ColorsPinsAndClean) {
    // The most lenient member of the exchange: an unlisted word, a number, null or an array all
    // give the default format. The section itself must still be an object.
    check_section<ColorOptions>("colors", &Config::colors, ColorOptions{},
                                {
                                    {"left out", nullptr, Expect::Keep},
                                    {"hsl", R"({"format":"hsl"})", Expect::Replace,
                                     [](ColorOptions& c) { c.format = ColorFormat::Hsl; }},
                                    {"hex in capitals", R"({"format":"HEX"})", Expect::Replace},
                                    {"a number", R"({"format":3})", Expect::Replace},
                                    {"null", R"({"format":null})", Expect::Replace},
                                    {"an array", R"({"format":["rgb"]})", Expect::Replace},
                                    {"the section an array", "[]", Expect::Invalid},
                                });
    // "pins" is the section that check_section normally adds as company, so for this table it adds
    // "clean" in its place.
    check_section<PinOptions>("pins", &Config::pins, PinOptions{},
                              {
                                  {"empty turns restoring off", "{}", Expect::Replace},
                                  {"an array", "[]", Expect::Invalid},
                                  {"true", "true", Expect::Invalid},
                                  {"restore null", R"({"restore":null})", Expect::Invalid},
                              });
    // "banana" is a text and passes the reader; the repair then puts the default colour back. That
    // is why the edit sets the switch alone and leaves the colour at its default.
    check_section<CleanOptions>(
        "clean", &Config::clean, CleanOptions{},
        {
            {"empty: all off and the default colour", "{}", Expect::Replace},
            {"banana reaches the repair", R"({"wallpaperColor":"banana","dndHint":true})",
             Expect::Replace, [](CleanOptions& c) { c.dnd_hint = true; }},
            {"a switch null", R"({"hideIcons":null})", Expect::Invalid},
        });
}

TEST(ImportedSections, Watermark) {
    // An untouched preset serves two rows: an empty object gives exactly this, and so does a
    // preset whose logo name is a path, since just the name is dropped and the rest stays.
    watermark::Preset plain;
    // Words are case-sensitive, and unlisted ones refuse the file, as do fractions, a negative
    // opacity and an angle of -2147483649, which is one below the smallest signed 32-bit number.
    check_section<watermark::Options>(
        "watermark", &Config::watermark, watermark::Options{},
        {
            {"left out", nullptr, Expect::Keep},
            {"empty: no presets, switches off", "{}", Expect::Replace},
            {"an empty preset", R"({"presets":[{}]})", Expect::Replace,
             [&](watermark::Options& o) { o.presets = {plain}; }},
            {"a spec read whole",
             R"({"presets":[{"id":"wm-1","name":"Logo","spec":{"kind":"image","fontSize":100000,"image":"logo-abcdefgh.png"}}],"autoPreset":"wm-1","onCopy":true})",
             Expect::Replace,
             [](watermark::Options& o) {
                 watermark::Preset p{"wm-1", "Logo", {}};
                 p.spec.kind = WatermarkKind::Image;
                 // Far above a usual size, yet the reader passes it on unchanged. Limits are
                 // applied by the repair, on both sides of the comparison.
                 p.spec.font_size = 100000;
                 p.spec.image = "logo-abcdefgh.png";
                 o.presets = {p};
                 o.auto_preset = "wm-1";
                 o.on_copy = true;
             }},
            {"a logo name that is a path is dropped",
             R"({"presets":[{"spec":{"image":"../../etc/passwd"}}]})", Expect::Replace,
             [&](watermark::Options& o) { o.presets = {plain}; }},
            {"kind Text", R"({"presets":[{"spec":{"kind":"Text"}}]})", Expect::Invalid},
            {"font Serif", R"({"presets":[{"spec":{"font":"Serif"}}]})", Expect::Invalid},
            {"position middle", R"({"presets":[{"spec":{"position":"middle"}}]})", Expect::Invalid},
            {"fontSize 32.5", R"({"presets":[{"spec":{"fontSize":32.5}}]})", Expect::Invalid},
            {"opacity -1", R"({"presets":[{"spec":{"opacity":-1}}]})", Expect::Invalid},
            {"bold null", R"({"presets":[{"spec":{"bold":null}}]})", Expect::Invalid},
            {"angle below 32 bits", R"({"presets":[{"spec":{"angle":-2147483649}}]})",
             Expect::Invalid},
            {"a preset that is a number", R"({"presets":[1]})", Expect::Invalid},
            {"presets null", R"({"presets":null})", Expect::Invalid},
        });
}

TEST(ImportedSections, TheFirstUnreadableSectionDecidesInTheExchangedOrder) {
    // Three sections are unreadable here, and one is reported. The readable "general" before them
    // makes no difference, as one bad section refuses the whole file.
    const json settings = {
        {"general", {{"theme", "light"}}}, {"capture", 5}, {"watermark", 5}, {"hotkeys", "x"}};
    EXPECT_EQ(outcome_key(read(export_of(settings))), "settingsBackup.error.invalid|capture");
    // The json type sorts its members, so "clean" stands first in the text. The answer names
    // "colors", which shows that the order of the exchanged sections decides and not the order in
    // the file.
    const json later = {{"pins", {{"restore", 1}}}, {"clean", true}, {"colors", 1}};
    EXPECT_EQ(outcome_key(read(export_of(later))), "settingsBackup.error.invalid|colors");
}

// ---- notices -----------------------------------------------------------------------------------

TEST(ImportNotices, ComeInTheirOrderWithTheirMembers) {
    test::ScratchDir scratch("zv-import-notices");
    // A folder that really exists, because folder_exists is left at its default below and looks at
    // the disk.
    const std::string here = scratch.path().string();
    // Sets off each kind of notice. The first workflow loses the unknown step "x" and has a
    // missing folder. The second has one folder that exists and one that is empty, neither of
    // which is reported. The third has no name and a tag step without a text, so its notice
    // carries an empty workflow name.
    const json settings = {
        {"output", {{"saveDir", "//server/share"}}},
        {"hotkeys", {{"region", " Bogus+Key "}, {"text", ""}, {"pinLast", "Nope"}}},
        {"workflows",
         json::array(
             {{{"name", "First"},
               {"steps", {{{"kind", "save"}, {"folder", "/no/such/folder"}}, {{"kind", "x"}}}}},
              {{"name", "Second"},
               {"steps",
                {{{"kind", "save"}, {"folder", here}}, {{"kind", "save"}, {"folder", ""}}}}},
              {{"steps", {{{"kind", "tag"}, {"tag", nullptr}}}}}})},
    };
    json doc = {{"format", "zarvelle-settings"},
                {"formatVersion", 1},
                {"appVersion", "0.4.10"},
                {"settings", settings}};
    ImportChecks checks;
    // Accepts anything but two spellings. "Bogus+Key" is given here without the blanks it has in
    // the file, so its notice appears only if bindings are trimmed before they are checked.
    checks.binding_parses = [](std::string_view b) { return b != "Bogus+Key" && b != "Nope"; };
    auto r = read(doc.dump(), checks);
    ASSERT_TRUE(r) << r.error().message_key();
    json notices = json::array();
    // Turned into plain json, where the order of members does not count. That order is checked
    // separately at the end, on a pathMissing notice, whose sorted members would begin with "key"
    // and not "kind".
    for (const auto& n : r->notices) notices.push_back(json(import_notice_value(n)));
    // Notices are grouped by kind and not by section: dropped steps first, then folders, hotkeys
    // and the program version. Within a kind they follow the output folder before the workflows,
    // and the slots in their own order.
    const json expected = json::parse(R"([
        {"kind":"stepDropped","workflow":"First"},
        {"kind":"stepDropped","workflow":""},
        {"kind":"pathMissing","key":"output.saveDir","path":"//server/share"},
        {"kind":"pathMissing","key":"workflows.First","path":"/no/such/folder"},
        {"kind":"hotkeyInvalid","action":"region","binding":"Bogus+Key"},
        {"kind":"hotkeyInvalid","action":"pinLast","binding":"Nope"},
        {"kind":"newerApp","appVersion":"0.4.10"}
    ])");
    EXPECT_EQ(notices, expected);
    // Missing folders are cleared, bindings kept as written.
    EXPECT_EQ(r->config.output.save_dir, std::nullopt);
    // The step stays in its workflow with an empty folder. It is not dropped like a step that
    // cannot be read.
    EXPECT_EQ(r->config.workflows[0].steps.at(0).folder, "");
    EXPECT_EQ(r->config.workflows[1].steps.at(0).folder, here);
    EXPECT_EQ(r->config.hotkeys[HotkeyAction::Region], " Bogus+Key ");
    // The first key of each notice object is its kind.
    EXPECT_EQ(import_notice_value(r->notices[2]).begin().key(), "kind");
}

TEST(ImportNotices, FolderChecksLookOnlyAtFoldersTheFileBrings) {
    // Both folders below are missing on disk, so a check of the whole merged document would report
    // and clear them.
    Config now = current_settings();
    now.output.save_dir = "/gone/since/it/was/set";
    now.workflows = {
        Workflow{"w", "W", true, {}, {Step{.kind = StepKind::Save, .folder = "/gone"}}}};
    // Calls the reader directly, since the read helper would bring its own current document in
    // place of this one.
    auto r = read_settings_file(R"({"general":{}})", now);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->notices.empty());
    EXPECT_EQ(r->config.output.save_dir, now.output.save_dir);
    EXPECT_EQ(r->config.workflows, now.workflows);
}

TEST(ImportNotices, FolderExistsOnlyForLocalAbsoluteFolders) {
    test::ScratchDir scratch("zv-folder-exists");
    const std::string here = scratch.path().string();
    test::write_file(scratch.path() / "file", "x");
    struct Case {
        std::string folder;
        bool exists;
    };
    // The path of the scratch folder starts with a slash, so "//" before it makes three. The
    // system would still resolve that to the folder, but a path opening with two slashes is
    // refused before the disk is asked. Blanks around a path are trimmed, and an existing file is
    // no folder.
    const Case kCases[] = {
        {here, true},
        {"  " + here + " ", true},
        {here + "/file", false},
        {here + "/none", false},
        {"relative", false},
        {"", false},
        {"//" + here, false},
        {"\\\\srv\\share", false},
        {"/\\srv", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(folder_exists(c.folder), c.exists) << c.folder;
}

TEST(ImportNotices, NewerProgramVersions) {
    struct Case {
        const char* version;
        bool newer;
    };
    // Parts are compared as numbers, so 0.4.10 is above 0.4.9 although it sorts lower as text. The
    // rows fit a reader that drops leading small "v"s and counts an unreadable part as 0: "V9.9"
    // is then 0.9, which is newer, and "V1.0" is 0.0, which is not. The same holds for a part too
    // large for 64 bits, while 18446744073709551615 just fits.
    const Case kCases[] = {
        {"0.4.10", true},
        {"0.5", true},
        {"1.0.0-beta", true},
        {"v0.4.10", true},
        {"vv1", true},
        {"V9.9", true},
        {"+1.0", false},
        {" 0.4.10 ", true},
        {"0.4.9", false},
        {"0.4", false},
        {"0.4.9.1", false},
        {"V1.0", false},
        {"", false},
        {"0.4.9-rc+2", false},
        {"99999999999999999999", false},
        {"0.4.18446744073709551615", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(is_newer_app_version(c.version), c.newer) << c.version;
}

// ---- export, round trip, fuzz ------------------------------------------------------------------

Config golden_settings() {
    // Unlike current_settings(), this document is not repaired, so the golden file shows the
    // writer's work alone.
    Config c;
    c.general.language = "ja";
    c.general.theme = "dark";
    c.capture.fixed_sizes = {};
    c.capture.input_overlay.keys = true;
    c.hotkeys[HotkeyAction::Region] = "Ctrl+Shift+S";
    // An unbound slot next to a changed one, so the golden file covers both forms of a hotkey.
    c.hotkeys[HotkeyAction::Gif].reset();
    c.output.save_dir = "/home/u/Bilder/\u30b9\u30af\u30b7\u30e7";
    // Holds a quote, a backslash, a tab and a control character, which JSON has to escape, and a
    // slash, which it need not. An import would take the separators out.
    c.output.file_pattern = "Shot \"{yyyy}\"\\\t\x01/";
    c.privacy.excluded_apps = {"keepass.exe", "1password.exe"};
    c.workflows = {Workflow{"wf-1",
                            "Receipts",
                            true,
                            {"chrome.exe", "", "Total", {"region"}},
                            {Step{StepKind::Ocr}, Step{.kind = StepKind::Resize, .max = 1280},
                             Step{.kind = StepKind::Save, .folder = "/srv/receipts"}}}};
    // The state, and the phone switch below, are changed so that a leak of either into the export
    // would alter the golden bytes.
    c.state.last_region = Rect{10, 20, 300, 200};
    c.state.colors = {"#FF0000"};
    c.phone.enabled = true;
    c.watermark.presets = {watermark::Preset{"wm-1", "Draft", {}}};
    c.watermark.presets[0].spec.text = "DRAFT";
    c.watermark.auto_preset = "wm-1";
    return c;
}

TEST(SettingsExport, GoldenFileByteForByte) {
    // 2026-03-04T05:06:07Z
    const std::string text = settings_export_text(golden_settings(), "0.4.9", 1772600767);
    const auto golden_path = std::filesystem::path(ZV_TEST_DATA_DIR) / "settings_export.zvsettings";
    // Rewritten on request only, after the layout was checked by eye.
    if (std::getenv("ZV_UPDATE_GOLDEN")) test::write_file(golden_path, text);
    // Read after the optional rewrite, so a run with ZV_UPDATE_GOLDEN set compares the text with
    // itself. The checks that follow still apply to the new text.
    const std::string golden = test::read_text(golden_path);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(text, golden);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("}\n\n"));
    // Parsed with the ordered type, because plain json would sort the names and hide a wrong
    // order. The outer members have a fixed order of their own, while the sections are sorted by
    // name.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> top, sections;
    for (const auto& [k, v] : doc.items()) top.push_back(k);
    for (const auto& [k, v] : doc["settings"].items()) sections.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"format", "formatVersion", "appVersion", "exportedAt",
                                             "configVersion", "settings"}));
    EXPECT_EQ(sections, (std::vector<std::string>{"capture", "clean", "colors", "general",
                                                  "history", "hotkeys", "output", "pins", "privacy",
                                                  "watermark", "workflows"}));
}

TEST(SettingsExport, TimesAndNames) {
    struct Case {
        std::int64_t seconds;
        const char* stamp;
        const char* name;
    };
    // Times before 1970 are held at second 0. The other rows stand at edges: the last second of
    // 2025, the leap day of 2000, and the first second of the year 10000, whose five digits are
    // written in full. Names use the same UTC day as the stamps.
    const Case kCases[] = {
        {-5, "1970-01-01T00:00:00Z", "Zarvelle-settings-1970-01-01.zvsettings"},
        {0, "1970-01-01T00:00:00Z", "Zarvelle-settings-1970-01-01.zvsettings"},
        {1767225599, "2025-12-31T23:59:59Z", "Zarvelle-settings-2025-12-31.zvsettings"},
        {951782400, "2000-02-29T00:00:00Z", "Zarvelle-settings-2000-02-29.zvsettings"},
        {253402300800, "10000-01-01T00:00:00Z", "Zarvelle-settings-10000-01-01.zvsettings"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(export_time_text(c.seconds), c.stamp) << c.seconds;
        EXPECT_EQ(export_file_name(c.seconds), c.name) << c.seconds;
    }
}

TEST(SettingsExport, ConfigToValueHoldsOnlyTheExchangedSections) {
    const json value = config_to_value(golden_settings());
    EXPECT_FALSE(value.contains("state") || value.contains("phone") || value.contains("version"));
    // The count is checked as well as the names, so a section that is exchanged but not written
    // would show.
    EXPECT_EQ(value.size(), kExchangedSections.size());
    // No workflows are written as an empty list and not as null. A reader would take null as "keep
    // the current ones", so an export of an empty list could not clear them.
    EXPECT_EQ(config_to_value(Config{})["workflows"], json::array());
}

// What the program itself can hold: a normalised document (file patterns without separators).
Config holdable(Config c) {
    // The import takes separators out of a file pattern, so a random document that held any would
    // come back changed and fail the round trip.
    std::erase_if(c.output.file_pattern, [](char ch) { return ch == '/' || ch == '\\'; });
    return normalize_config(std::move(c));
}

TEST(SettingsExport, ExportThenImportOfRandomSettingsChangesNothing) {
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        const Config source = holdable(testing::RandomConfig(seed).document());
        // The version given here is not above the program's own, so no notice about a newer
        // program disturbs the count at the end.
        const std::string file = settings_export_text(source, "0.4.9", 1700000000);
        // Imported into default settings, and previewed against the settings it came from.
        auto r = read_settings_file(file, Config{}, every_folder_exists());
        ASSERT_TRUE(r) << seed << ": " << r.error().message_key();
        // No changes are found although state and phone differ, because the comparison covers the
        // exchanged sections.
        EXPECT_EQ(setting_changes(source, r->config), std::vector<SettingChange>{}) << seed;
        Config expected = source;
        // The file does not carry these two, so they come from the default document that the
        // import was made into.
        expected.state = Config{}.state;
        expected.phone = Config{}.phone;
        EXPECT_EQ(r->config, normalize_config(expected)) << seed;
        EXPECT_EQ(r->sections.size(), kExchangedSections.size());
        // Notices are about the machine, never about the file's own round trip.
        EXPECT_EQ(r->notices.size(), 0u) << seed;
    }
}

TEST(SettingsImport, BoundedFuzzNeverFailsOpen) {
    // Starts from a valid export, so many edits leave text that is close to valid and reaches the
    // section readers. Random bytes alone would mostly end at the JSON parser.
    const std::string base =
        settings_export_text(holdable(testing::RandomConfig(7).document()), "0.4.9", 1);
    // The seed is fixed and the standard defines this generator's output. Together with plain
    // remainders in place of the library's distributions, the edits are the same wherever the test
    // runs.
    std::mt19937_64 rng(20261215);
    // Pieces that single-byte changes would hardly produce: structural characters, an escaped
    // zero, a number beyond the range of a double, a byte-order mark, a byte that is not UTF-8,
    // and 2^64.
    const std::string_view tokens[] = {"{",       "}",
                                       "[",       "]",
                                       ",",       ":",
                                       "null",    "\"",
                                       "\\u0000", "1e999",
                                       "-0",      "\xEF\xBB\xBF",
                                       "\xFF",    "18446744073709551616"};
    for (int round = 0; round < 4000; ++round) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(rng() % 6);
        // Erasing and cutting can leave the text empty, and the remainder by its size below would
        // then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0:
                    text[at] = static_cast<char>(rng());
                    break;
                case 1:
                    // Asks for up to 16 bytes. Near the end erase takes what is there, so the
                    // count needs no check.
                    text.erase(at, 1 + rng() % 16);
                    break;
                case 2:
                    text.insert(at, tokens[rng() % std::size(tokens)]);
                    break;
                default:
                    // Cuts the text off at the chosen place, like a file that was not written to
                    // its end.
                    text.resize(at);
            }
        }
        const auto r = read_settings_file(text, current_settings(), every_folder_exists());
        if (!r) {
            // A refusal must come with one of the known keys, whatever the damage was.
            EXPECT_TRUE(r.error().message_key().starts_with("settingsBackup.error.")) << round;
            continue;
        }
        // Whatever got through is a complete, repaired document with the local state kept.
        EXPECT_FALSE(r->sections.empty()) << round;
        // Repairing the result again changes nothing, which shows that the import had already
        // repaired it.
        EXPECT_EQ(normalize_config(r->config), r->config) << round;
        EXPECT_EQ(r->config.state, current_settings().state) << round;
    }
}

// ---- the preview's comparison ------------------------------------------------------------------

TEST(SettingChanges, ValueTexts) {
    const std::string a120(120, 'a');
    // Each of these characters takes two bytes, so the text is 242 bytes long. A limit counted in
    // bytes would cut it far too early.
    std::string u121;
    for (int i = 0; i < 121; ++i) u121 += "\u00e9";
    std::string u119;
    for (int i = 0; i < 119; ++i) u119 += "\u00e9";
    struct Case {
        const char* name;
        json value;
        std::string text;
    };
    // The limit is 120 characters, the ellipsis included: 121 characters become 119 and the
    // ellipsis, while exactly 120 stay whole. Lists of objects show their names, with "?" where a
    // name is no text, and a mixed list falls back to compact JSON. Null and an empty list both
    // give an empty text.
    const Case kCases[] = {
        {"null", nullptr, ""},
        {"a string unquoted", "a \"b\"", "a \"b\""},
        {"strings joined", json::array({"x.exe", "y.exe"}), "x.exe, y.exe"},
        {"an empty list", json::array(), ""},
        {"named objects", json::parse(R"([{"name":"A"},{"name":3}])"), "A, ?"},
        {"mixed arrays as JSON", json::parse(R"([1,"a"])"), "[1,\"a\"]"},
        {"true", true, "true"},
        {"a number", 15, "15"},
        {"an object", json::parse(R"({"b":1,"a":[]})"), "{\"a\":[],\"b\":1}"},
        {"exactly 120 characters", a120, a120},
        {"121 characters, counted as scalars", u121, u119 + "\u2026"},
    };
    for (const auto& c : kCases) EXPECT_EQ(setting_value_text(c.value), c.text) << c.name;
}

TEST(SettingChanges, ListExactlyTheChangedLeavesInSectionThenNameOrder) {
    const Config now = current_settings();
    Config next = now;
    // The changes are made in an order unlike the expected one, so the list has to be put in order
    // by the comparison itself.
    next.watermark.on_copy = true;
    next.general.theme = "light";
    next.general.always_on_top = true;
    next.hotkeys[HotkeyAction::Region] = "";
    next.capture.input_overlay.keys_mode = KeysMode::All;
    next.privacy.excluded_apps = {"a.exe", "b.exe"};
    // The name of the workflow stays, and just its steps change.
    next.workflows[0].steps.push_back(Step{StepKind::Pin});
    // Within "general", alwaysOnTop comes before theme by name. Workflows are compared as a whole
    // and shown by their names, so that entry reads "Mine" on both sides: it is listed because the
    // values differ, not the texts.
    const std::vector<SettingChange> expected = {
        {"general.alwaysOnTop", "false", "true"},
        {"general.theme", "dark", "light"},
        {"capture.inputOverlay.keysMode", "shortcuts", "all"},
        {"hotkeys.region", "F9", ""},
        {"privacy.excludedApps", "keepass.exe", "a.exe, b.exe"},
        {"workflows", "Mine", "Mine"},
        {"watermark.onCopy", "false", "true"},
    };
    EXPECT_EQ(setting_changes(now, next), expected);
    // Equal documents give an empty list, not entries with equal sides.
    EXPECT_EQ(setting_changes(now, now), std::vector<SettingChange>{});
}

TEST(SettingChanges, PreviewAnswerMembers) {
    ImportResult r;
    r.source = ImportSource::Export;
    r.app_version = "0.4.9";
    r.sections = {"general"};
    // Filled by position, with the workflow name in the sixth place. A member added before it in
    // ImportNotice would move the name to another field.
    r.notices = {ImportNotice{ImportNotice::Kind::StepDropped, {}, {}, {}, {}, "Daily", {}}};
    const auto value = import_preview_value(r, {{"general.theme", "dark", "light"}});
    // Compared as text, so the order of the members counts too. A missing export time is written
    // as null and not left out, while a notice carries just the members that belong to its kind.
    EXPECT_EQ(value.dump(), R"({"source":"export","appVersion":"0.4.9","exportedAt":null,)"
                            R"("sections":["general"],"changes":[{"key":"general.theme",)"
                            R"("from":"dark","to":"light"}],"notices":[{"kind":"stepDropped",)"
                            R"("workflow":"Daily"}]})");
}

}  // namespace
}  // namespace zv::core
