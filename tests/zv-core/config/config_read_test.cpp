/*
 * Runs parse_config on literal texts and compares either the error message or the complete Config.
 * Refused texts go through refusal(), which reduces a result to one string; accepted texts are
 * compared with a default Config that the case has edited, so members missing from the text are
 * checked to keep their defaults. The reader is tested apart from the repair: values the repair
 * would change must come through as written. The last test covers hotkey_binding, which interprets
 * a stored hotkey text after reading.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zv-core/config/config.h"

// The settings file's reader: which documents it accepts and what they read as, and the exact
// message, with its place, of every document it refuses.

namespace zv::core {
namespace {

// Folds both outcomes into one string, so a test needs a single comparison. A document that is
// accepted by mistake then shows up as the word "accepted" against the expected message.
std::string refusal(std::string_view doc) {
    auto r = parse_config(doc);
    // Has to come before the error is read, since a successful result holds no error.
    if (r) return "accepted";
    return r.error().message;
}

// The column is that of the last character read when the refusal was decided. In {"version": -1}
// the digit is character 14, hence column 14; for a string in the same place it is the closing
// quote, and for a map where a list belongs, as in the fixed sizes case, it is the opening brace,
// since the contents are not read first. A missing field is only certain at the end of the object,
// so {"state": {"lastRegion": {}}} is reported at column 27, its closing brace.
TEST(ConfigRead, RefusedDocumentsAndTheirMessages) {
    // Number errors come in two kinds. A whole number outside the range is an invalid value, while
    // a fraction, an exponent or another type is an invalid type, even if it stands for a whole
    // number: 6.0 is refused, and 9e1 is reported as 90.0. The size matters too: 4294967296 is
    // 2^32 and still an integer, so its value is wrong for u32, but 18446744073709551616 is 2^64,
    // no longer fits 64 bits and is reported as a floating point number.
    struct Case {
        // Printed only when a comparison fails; the texts themselves are too much alike to find a
        // case by its message.
        const char* name;
        std::string doc;
        // Compared in full, so the wording, the back-quotes and the order of the listed words are
        // all fixed. A new step kind, image format or watermark position changes the cases that
        // list them.
        const char* message;
    };
    // Members of a step other than its kind are judged only at the closing brace, because the kind
    // that gives them their meaning may come last. {"kind": "resize", "max": -1} is therefore
    // refused at the brace, column 55 of its document, and a folder given twice is reported there
    // as well. An error in the kind itself is reported at once. In the array form the counts leave
    // out the kind: ["resize"] has length 0 and ["tag", "a", "b"] has length 2.
    const Case kCases[] = {
        {"document null", "null", "invalid type: null, expected struct Config at line 1 column 4"},
        {"document number", "5",
         "invalid type: integer `5`, expected struct Config at line 1 column 1"},
        {"document string", "\"x\"",
         "invalid type: string \"x\", expected struct Config at line 1 column 3"},
        {"document array too long", "[1,{},{},{},{},{},{},[],{},{},{},{},{},{},{}]",
         "invalid length 15, expected fewer elements in array at line 1 column 45"},
        {"version negative", "{\"version\": -1}",
         "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {"version fraction", "{\"version\": 1.5}",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
        {"version string", "{\"version\": \"1\"}",
         "invalid type: string \"1\", expected u32 at line 1 column 15"},
        {"version too big", "{\"version\": 4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {"version beyond 64 bits", "{\"version\": 18446744073709551616}",
         "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 32"},
        {"duplicate top-level key", "{\"pins\": {}, \"pins\": {}}",
         "duplicate field `pins` at line 1 column 19"},
        {"general null", "{\"general\": null}",
         "invalid type: null, expected struct General at line 1 column 16"},
        {"general string", "{\"general\": \"x\"}",
         "invalid type: string \"x\", expected struct General at line 1 column 15"},
        {"general duplicate", "{\"general\": {\"theme\": \"dark\", \"theme\": \"light\"}}",
         "duplicate field `theme` at line 1 column 37"},
        {"general boolean as string", "{\"general\": {\"closeToTray\": \"false\"}}",
         "invalid type: string \"false\", expected a boolean at line 1 column 35"},
        {"general boolean as number", "{\"general\": {\"closeToTray\": 0}}",
         "invalid type: integer `0`, expected a boolean at line 1 column 29"},
        {"general language null", "{\"general\": {\"language\": null}}",
         "invalid type: null, expected a string at line 1 column 29"},
        {"general eleven elements",
         "{\"general\": [\"de\",\"dark\",true,true,false,true,\"open\",false,true,true,1]}",
         "invalid length 11, expected fewer elements in array at line 1 column 71"},
        {"capture preview 6.0", "{\"capture\": {\"previewSeconds\": 6.0}}",
         "invalid type: floating point `6.0`, expected u32 at line 1 column 34"},
        {"capture preview -1", "{\"capture\": {\"previewSeconds\": -1}}",
         "invalid value: integer `-1`, expected u32 at line 1 column 33"},
        {"capture preview 2^32", "{\"capture\": {\"previewSeconds\": 4294967296}}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
        {"capture preview string", "{\"capture\": {\"previewSeconds\": \"6\"}}",
         "invalid type: string \"6\", expected u32 at line 1 column 34"},
        {"capture fixed size null", "{\"capture\": {\"fixedSizes\": [\"800x600\", null]}}",
         "invalid type: null, expected a string at line 1 column 43"},
        {"capture fixed sizes map", "{\"capture\": {\"fixedSizes\": {}}}",
         "invalid type: map, expected a sequence at line 1 column 28"},
        {"capture ocr language null", "{\"capture\": {\"ocrLanguage\": null}}",
         "invalid type: null, expected a string at line 1 column 32"},
        {"capture input overlay null", "{\"capture\": {\"inputOverlay\": null}}",
         "invalid type: null, expected struct InputVizOptions at line 1 column 33"},
        {"capture keys mode number", "{\"capture\": {\"inputOverlay\": {\"keysMode\": 5}}}",
         "expected value at line 1 column 43"},
        {"capture clicks string", "{\"capture\": {\"inputOverlay\": {\"clicks\": \"yes\"}}}",
         "invalid type: string \"yes\", expected a boolean at line 1 column 45"},
        {"capture positional boolean for a count",
         "{\"capture\": "
         "[true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,"
         "true,true,true,true,true,true,true]}",
         "invalid type: boolean `true`, expected u32 at line 1 column 52"},
        {"output null", "{\"output\": null}",
         "invalid type: null, expected struct Output at line 1 column 15"},
        {"output clipboard capital", "{\"output\": {\"clipboard\": \"Image\"}}",
         "unknown variant `Image`, expected one of `image`, `file`, `both`, `none` at line 1 "
         "column 32"},
        {"output conflict number", "{\"output\": {\"conflict\": 1}}",
         "expected value at line 1 column 25"},
        {"output conflict unknown", "{\"output\": {\"conflict\": \"never\"}}",
         "unknown variant `never`, expected `increment` or `timestamp` at line 1 column 31"},
        {"output conflict in map", "{\"output\": {\"conflict\": {\"never\": null}}}",
         "unknown variant `never`, expected `increment` or `timestamp` at line 1 column 32"},
        {"output file pattern null", "{\"output\": {\"filePattern\": null}}",
         "invalid type: null, expected a string at line 1 column 31"},
        {"output save dir number", "{\"output\": {\"saveDir\": 7}}",
         "invalid type: integer `7`, expected a string at line 1 column 24"},
        {"output eight elements",
         "{\"output\": [false,null,\"image\",\"p\",\"increment\",false,{},1]}",
         "invalid length 8, expected fewer elements in array at line 1 column 58"},
        {"image null", "{\"output\": {\"image\": null}}",
         "invalid type: null, expected struct FormatOptions at line 1 column 25"},
        {"image format capitals", "{\"output\": {\"image\": {\"format\": \"WEBP\"}}}",
         "unknown variant `WEBP`, expected one of `png`, `jpeg`, `webp`, `avif`, `bmp`, `tiff` at "
         "line 1 column 38"},
        {"image format jpg", "{\"output\": {\"image\": {\"format\": \"jpg\"}}}",
         "unknown variant `jpg`, expected one of `png`, `jpeg`, `webp`, `avif`, `bmp`, `tiff` at "
         "line 1 column 37"},
        {"image chroma number", "{\"output\": {\"image\": {\"jpegChroma\": 420}}}",
         "expected value at line 1 column 37"},
        {"image chroma unknown", "{\"output\": {\"image\": {\"jpegChroma\": \"422\"}}}",
         "unknown variant `422`, expected `444` or `420` at line 1 column 41"},
        {"image quality 256", "{\"output\": {\"image\": {\"jpegQuality\": 256}}}",
         "invalid value: integer `256`, expected u8 at line 1 column 40"},
        {"image quality -1", "{\"output\": {\"image\": {\"jpegQuality\": -1}}}",
         "invalid value: integer `-1`, expected u8 at line 1 column 39"},
        {"image quality 90.0", "{\"output\": {\"image\": {\"jpegQuality\": 90.0}}}",
         "invalid type: floating point `90.0`, expected u8 at line 1 column 41"},
        {"image quality 9e1", "{\"output\": {\"image\": {\"jpegQuality\": 9e1}}}",
         "invalid type: floating point `90.0`, expected u8 at line 1 column 40"},
        {"image quality string", "{\"output\": {\"image\": {\"jpegQuality\": \"90\"}}}",
         "invalid type: string \"90\", expected u8 at line 1 column 41"},
        {"image max width -1", "{\"output\": {\"image\": {\"maxWidth\": -1}}}",
         "invalid value: integer `-1`, expected u32 at line 1 column 36"},
        {"image duplicate format",
         "{\"output\": {\"image\": {\"format\": \"png\", \"format\": \"png\"}}}",
         "duplicate field `format` at line 1 column 47"},
        {"image optimize null", "{\"output\": {\"image\": {\"optimizePng\": null}}}",
         "invalid type: null, expected a boolean at line 1 column 41"},
        {"image optimize 1", "{\"output\": {\"image\": {\"optimizePng\": 1}}}",
         "invalid type: integer `1`, expected a boolean at line 1 column 38"},
        {"image format map value 0", "{\"output\": {\"image\": {\"format\": {\"tiff\": 0}}}}",
         "invalid type: integer `0`, expected unit at line 1 column 42"},
        {"image format empty map", "{\"output\": {\"image\": {\"format\": {}}}}",
         "invalid value: map, expected map with a single key at line 1 column 34"},
        {"image format two-key map",
         "{\"output\": {\"image\": {\"format\": {\"png\": null, \"bmp\": null}}}}",
         "invalid value: map, expected map with a single key at line 1 column 51"},
        {"history keep 500.0", "{\"history\": {\"keep\": 500.0}}",
         "invalid type: floating point `500.0`, expected u32 at line 1 column 26"},
        {"history keep null", "{\"history\": {\"keep\": null}}",
         "invalid type: null, expected u32 at line 1 column 25"},
        {"history duplicate enabled", "{\"history\": {\"enabled\": false, \"enabled\": true}}",
         "duplicate field `enabled` at line 1 column 40"},
        {"history three elements", "{\"history\": [true, 100, 1]}",
         "invalid length 3, expected fewer elements in array at line 1 column 26"},
        {"privacy apps null", "{\"privacy\": {\"excludedApps\": null}}",
         "invalid type: null, expected a sequence at line 1 column 33"},
        {"privacy app number", "{\"privacy\": {\"excludedApps\": [\"a.exe\", 1]}}",
         "invalid type: integer `1`, expected a string at line 1 column 40"},
        {"hotkeys number", "{\"hotkeys\": {\"region\": 5}}",
         "invalid type: integer `5`, expected a string at line 1 column 24"},
        {"hotkeys array value", "{\"hotkeys\": {\"region\": [\"PrintScreen\"]}}",
         "invalid type: sequence, expected a string at line 1 column 24"},
        {"hotkeys null", "{\"hotkeys\": null}",
         "invalid type: null, expected struct Hotkeys at line 1 column 16"},
        {"hotkeys duplicate", "{\"hotkeys\": {\"region\": \"A\", \"region\": \"A\"}}",
         "duplicate field `region` at line 1 column 36"},
        {"hotkeys sixteen elements",
         "{\"hotkeys\": "
         "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]}",
         "invalid length 16, expected fewer elements in array at line 1 column 93"},
        {"workflows null", "{\"workflows\": null}",
         "invalid type: null, expected a sequence at line 1 column 18"},
        {"workflows map", "{\"workflows\": {}}",
         "invalid type: map, expected a sequence at line 1 column 15"},
        {"workflow null", "{\"workflows\": [null]}",
         "invalid type: null, expected struct Workflow at line 1 column 19"},
        {"workflow id null", "{\"workflows\": [{\"id\": null}]}",
         "invalid type: null, expected a string at line 1 column 26"},
        {"workflow enabled string", "{\"workflows\": [{\"enabled\": \"true\"}]}",
         "invalid type: string \"true\", expected a boolean at line 1 column 33"},
        {"workflow duplicate name", "{\"workflows\": [{\"name\": \"a\", \"name\": \"b\"}]}",
         "duplicate field `name` at line 1 column 35"},
        {"workflow six elements", "{\"workflows\": [[\"a\",\"b\",true,{},[],1]]}",
         "invalid length 6, expected fewer elements in array at line 1 column 37"},
        {"when null", "{\"workflows\": [{\"when\": null}]}",
         "invalid type: null, expected struct Conditions at line 1 column 28"},
        {"when app null", "{\"workflows\": [{\"when\": {\"app\": null}}]}",
         "invalid type: null, expected a string at line 1 column 36"},
        {"when five elements", "{\"workflows\": [{\"when\": [\"a\",\"\",\"\",[],1]}]}",
         "invalid length 5, expected fewer elements in array at line 1 column 40"},
        {"when duplicate app", "{\"workflows\": [{\"when\": {\"app\": \"a\", \"app\": \"b\"}}]}",
         "duplicate field `app` at line 1 column 42"},
        {"sources string", "{\"workflows\": [{\"when\": {\"sources\": \"region\"}}]}",
         "invalid type: string \"region\", expected a sequence at line 1 column 44"},
        {"steps null", "{\"workflows\": [{\"steps\": null}]}",
         "invalid type: null, expected a sequence at line 1 column 29"},
        {"steps map", "{\"workflows\": [{\"steps\": {}}]}",
         "invalid type: map, expected a sequence at line 1 column 26"},
        {"step string", "{\"workflows\": [{\"steps\": [\"pin\"]}]}",
         "invalid type: string \"pin\", expected internally tagged enum Step at line 1 column 31"},
        {"step capitalised kind", "{\"workflows\": [{\"steps\": [{\"kind\": \"Pin\"}]}]}",
         "unknown variant `Pin`, expected one of `redact`, `resize`, `ocr`, `tag`, `favorite`, "
         "`collection`, `save`, `copyImage`, `copyPath`, `copyText`, `pin`, `watermark` at line 1 "
         "column 40"},
        {"step snake kind", "{\"workflows\": [{\"steps\": [{\"kind\": \"copy_text\"}]}]}",
         "unknown variant `copy_text`, expected one of `redact`, `resize`, `ocr`, `tag`, "
         "`favorite`, `collection`, `save`, `copyImage`, `copyPath`, `copyText`, `pin`, "
         "`watermark` at line 1 column 46"},
        {"step without kind", "{\"workflows\": [{\"steps\": [{\"tag\": \"x\"}]}]}",
         "missing field `kind` at line 1 column 38"},
        {"step kind number", "{\"workflows\": [{\"steps\": [{\"kind\": 5}]}]}",
         "invalid type: integer `5`, expected variant identifier at line 1 column 36"},
        {"step kind twice",
         "{\"workflows\": [{\"steps\": [{\"kind\": \"pin\", \"kind\": \"pin\"}]}]}",
         "duplicate field `kind` at line 1 column 48"},
        {"tag step without tag", "{\"workflows\": [{\"steps\": [{\"kind\": \"tag\"}]}]}",
         "missing field `tag` at line 1 column 41"},
        {"resize step without max", "{\"workflows\": [{\"steps\": [{\"kind\": \"resize\"}]}]}",
         "missing field `max` at line 1 column 44"},
        {"resize max -1", "{\"workflows\": [{\"steps\": [{\"kind\": \"resize\", \"max\": -1}]}]}",
         "invalid value: integer `-1`, expected u32 at line 1 column 55"},
        {"resize max 800.5",
         "{\"workflows\": [{\"steps\": [{\"kind\": \"resize\", \"max\": 800.5}]}]}",
         "invalid type: floating point `800.5`, expected u32 at line 1 column 58"},
        {"resize max string",
         "{\"workflows\": [{\"steps\": [{\"max\": \"9\", \"kind\": \"resize\"}]}]}",
         "invalid type: string \"9\", expected u32 at line 1 column 56"},
        {"tag null", "{\"workflows\": [{\"steps\": [{\"kind\": \"tag\", \"tag\": null}]}]}",
         "invalid type: null, expected a string at line 1 column 54"},
        {"save folder twice",
         "{\"workflows\": [{\"steps\": [{\"kind\": \"save\", \"folder\": \"/a\", \"folder\": "
         "\"/b\"}]}]}",
         "duplicate field `folder` at line 1 column 74"},
        {"watermark preset map",
         "{\"workflows\": [{\"steps\": [{\"kind\": \"watermark\", \"preset\": {}}]}]}",
         "invalid type: map, expected a string at line 1 column 61"},
        {"positional step empty", "{\"workflows\": [{\"steps\": [[]]}]}",
         "missing field `kind` at line 1 column 28"},
        {"positional resize without max", "{\"workflows\": [{\"steps\": [[\"resize\"]]}]}",
         "invalid length 0, expected struct variant Step::Resize with 1 element at line 1 column "
         "36"},
        {"positional watermark without preset", "{\"workflows\": [{\"steps\": [[\"watermark\"]]}]}",
         "invalid length 0, expected struct variant Step::Watermark with 1 element at line 1 "
         "column 39"},
        {"positional pin with value", "{\"workflows\": [{\"steps\": [[\"pin\", 1]]}]}",
         "invalid length 1, expected 0 elements in sequence at line 1 column 36"},
        {"positional tag with two values",
         "{\"workflows\": [{\"steps\": [[\"tag\", \"a\", \"b\"]]}]}",
         "invalid length 2, expected 1 element in sequence at line 1 column 43"},
        {"colors null", "{\"colors\": null}",
         "invalid type: null, expected struct ColorOptions at line 1 column 15"},
        {"colors string", "{\"colors\": \"hex\"}",
         "invalid type: string \"hex\", expected struct ColorOptions at line 1 column 16"},
        {"colors duplicate format", "{\"colors\": {\"format\": \"rgb\", \"format\": \"hsl\"}}",
         "duplicate field `format` at line 1 column 37"},
        {"colors two elements", "{\"colors\": [\"hsl\", \"rgb\"]}",
         "invalid length 2, expected fewer elements in array at line 1 column 25"},
        {"colors format broken", "{\"colors\": {\"format\": [1,]}}",
         "trailing comma at line 1 column 26"},
        {"state null", "{\"state\": null}",
         "invalid type: null, expected struct State at line 1 column 14"},
        {"last region without h", "{\"state\": {\"lastRegion\": {\"x\": 0, \"y\": 0, \"w\": 800}}}",
         "missing field `h` at line 1 column 51"},
        {"last region empty", "{\"state\": {\"lastRegion\": {}}}",
         "missing field `x` at line 1 column 27"},
        {"last region fractional w",
         "{\"state\": {\"lastRegion\": {\"x\": 0, \"y\": 0, \"w\": 800.5, \"h\": 1}}}",
         "invalid type: floating point `800.5`, expected i32 at line 1 column 52"},
        {"last region huge w",
         "{\"state\": {\"lastRegion\": {\"x\": 0, \"y\": 0, \"w\": 3000000000, \"h\": 1}}}",
         "invalid value: integer `3000000000`, expected i32 at line 1 column 57"},
        {"last region three values", "{\"state\": {\"lastRegion\": [1, 2, 3]}}",
         "invalid length 3, expected struct Rect with 4 elements at line 1 column 34"},
        {"last region five values", "{\"state\": {\"lastRegion\": [1, 2, 3, 4, 5]}}",
         "invalid length 5, expected fewer elements in array at line 1 column 40"},
        {"last region string", "{\"state\": {\"lastRegion\": \"0,0,1,1\"}}",
         "invalid type: string \"0,0,1,1\", expected struct Rect at line 1 column 34"},
        {"first run string", "{\"state\": {\"firstRunDone\": \"true\"}}",
         "invalid type: string \"true\", expected a boolean at line 1 column 33"},
        {"state colours numbers", "{\"state\": {\"colors\": [1, 2]}}",
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {"state colours null", "{\"state\": {\"colors\": null}}",
         "invalid type: null, expected a sequence at line 1 column 25"},
        {"state colours twice", "{\"state\": {\"colors\": [], \"colors\": []}}",
         "duplicate field `colors` at line 1 column 33"},
        {"onboarding null", "{\"state\": {\"onboarding\": null}}",
         "invalid type: null, expected struct Onboarding at line 1 column 29"},
        {"pins restore 1", "{\"pins\": {\"restore\": 1}}",
         "invalid type: integer `1`, expected a boolean at line 1 column 22"},
        {"pins null", "{\"pins\": null}",
         "invalid type: null, expected struct PinOptions at line 1 column 13"},
        {"clean wallpaper null", "{\"clean\": {\"wallpaperColor\": null}}",
         "invalid type: null, expected a string at line 1 column 33"},
        {"clean duplicate", "{\"clean\": {\"dndHint\": true, \"dndHint\": true}}",
         "duplicate field `dndHint` at line 1 column 37"},
        {"phone port 65536", "{\"phone\": {\"port\": 65536}}",
         "invalid value: integer `65536`, expected u16 at line 1 column 24"},
        {"phone port 70000", "{\"phone\": {\"port\": 70000}}",
         "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {"phone port -1", "{\"phone\": {\"port\": -1}}",
         "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {"phone port 47123.0", "{\"phone\": {\"port\": 47123.0}}",
         "invalid type: floating point `47123.0`, expected u16 at line 1 column 26"},
        {"phone port string", "{\"phone\": {\"port\": \"47123\"}}",
         "invalid type: string \"47123\", expected u16 at line 1 column 26"},
        {"watermark position unknown",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"position\": \"middle\"}}]}}",
         "unknown variant `middle`, expected one of `topLeft`, `top`, `topRight`, `left`, "
         "`center`, `right`, `bottomLeft`, `bottom`, `bottomRight`, `tile` at line 1 column 57"},
        {"watermark position capitalised",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"position\": \"BottomRight\"}}]}}",
         "unknown variant `BottomRight`, expected one of `topLeft`, `top`, `topRight`, `left`, "
         "`center`, `right`, `bottomLeft`, `bottom`, `bottomRight`, `tile` at line 1 column 62"},
        {"watermark kind logo",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"kind\": \"logo\"}}]}}",
         "unknown variant `logo`, expected `text` or `image` at line 1 column 51"},
        {"watermark font unknown",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"font\": \"cursive\"}}]}}",
         "unknown variant `cursive`, expected one of `sans`, `serif`, `mono` at line 1 column 54"},
        {"watermark position null",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"position\": null}}]}}",
         "expected value at line 1 column 50"},
        {"watermark font size -1",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"fontSize\": -1}}]}}",
         "invalid value: integer `-1`, expected u32 at line 1 column 51"},
        {"watermark font size 12.5",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"fontSize\": 12.5}}]}}",
         "invalid type: floating point `12.5`, expected u32 at line 1 column 53"},
        {"watermark angle huge",
         "{\"watermark\": {\"presets\": [{\"spec\": {\"angle\": 3000000000}}]}}",
         "invalid value: integer `3000000000`, expected i32 at line 1 column 56"},
        {"watermark presets map", "{\"watermark\": {\"presets\": {}}}",
         "invalid type: map, expected a sequence at line 1 column 27"},
        {"watermark preset null", "{\"watermark\": {\"presets\": [null]}}",
         "invalid type: null, expected struct Preset at line 1 column 31"},
        {"watermark spec null", "{\"watermark\": {\"presets\": [{\"spec\": null}]}}",
         "invalid type: null, expected struct Spec at line 1 column 40"},
        {"watermark null", "{\"watermark\": null}",
         "invalid type: null, expected struct Options at line 1 column 18"},
        {"watermark on save null", "{\"watermark\": {\"onSave\": null}}",
         "invalid type: null, expected a boolean at line 1 column 29"},
        {"trailing second object", "{} {}", "trailing characters at line 1 column 4"},
        {"trailing comma after document", "{},", "trailing characters at line 1 column 3"},
        {"trailing comma in object", "{\"general\": {\"theme\": \"dark\",}}",
         "trailing comma at line 1 column 30"},
        {"trailing comma in array", "{\"capture\": {\"fixedSizes\": [\"a\",]}}",
         "trailing comma at line 1 column 33"},
        {"missing colon", "{\"general\" {}}", "expected `:` at line 1 column 12"},
        {"missing comma", "{\"pins\": {} \"clean\": {}}",
         "expected `,` or `}` at line 1 column 13"},
        {"missing comma in array", "{\"capture\": {\"fixedSizes\": [\"a\" \"b\"]}}",
         "expected `,` or `]` at line 1 column 33"},
        {"key not a string", "{1: 2}", "key must be a string at line 1 column 2"},
        {"bad literal", "{\"pins\": {\"restore\": tru}}", "expected ident at line 1 column 25"},
        {"control character in string", "{\"general\": {\"theme\": \"a\tb\"}}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        {"invalid escape", "{\"general\": {\"theme\": \"\\q\"}}",
         "invalid escape at line 1 column 25"},
        {"short unicode escape", "{\"general\": {\"theme\": \"\\u12x4\"}}",
         "invalid escape at line 1 column 28"},
        {"lone high surrogate", "{\"general\": {\"theme\": \"\\ud800\"}}",
         "unexpected end of hex escape at line 1 column 30"},
        {"lone low surrogate", "{\"general\": {\"theme\": \"\\udc00\"}}",
         "lone leading surrogate in hex escape at line 1 column 29"},
        {"high surrogate then letter", "{\"general\": {\"theme\": \"\\ud800\\u0041\"}}",
         "lone leading surrogate in hex escape at line 1 column 35"},
        {"leading zero", "{\"version\": 01}", "invalid number at line 1 column 14"},
        {"fraction without digits", "{\"version\": 1.}", "invalid number at line 1 column 15"},
        {"exponent without digits", "{\"version\": 1e}", "invalid number at line 1 column 15"},
        {"lone minus", "{\"version\": -}", "invalid number at line 1 column 14"},
        {"number out of range", "{\"version\": 1e999}", "number out of range at line 1 column 17"},
        {"unterminated list", "{\"capture\": {\"fixedSizes\": [\"a\"",
         "EOF while parsing a list at line 1 column 31"},
        {"unterminated string", "{\"general\": {\"theme\": \"abc",
         "EOF while parsing a string at line 1 column 26"},
        {"unterminated object", "{\"general\": {",
         "EOF while parsing an object at line 1 column 13"},
        {"unterminated after key", "{\"general\"",
         "EOF while parsing an object at line 1 column 10"},
        {"unterminated value", "{\"general\":", "EOF while parsing a value at line 1 column 11"},
        {"bare word", "{\"general\": yes}", "expected value at line 1 column 13"},
        {"byte-order mark",
         "\xef"
         "\xbb"
         "\xbf"
         "{}",
         "expected value at line 1 column 1"},
        {"error inside skipped member", "{\"unknown\": {\"a\": [1, 2,, 3]}}",
         "expected value at line 1 column 25"},
        {"place on a later line", "{\n  \"general\": {\n    \"theme\": 5\n  }\n}",
         "invalid type: integer `5`, expected a string at line 3 column 14"},
        {"end of input on a later line", "{\n  \"general\": {\n",
         "EOF while parsing an object at line 3 column 0"},
    };
    // EXPECT_EQ goes on after a mismatch, so one run lists the failing cases together. The left
    // side is a std::string, so the comparison is of contents and not of pointers.
    for (const auto& c : kCases) EXPECT_EQ(refusal(c.doc), c.message) << c.name;
}

// The place is available as numbers too, so a caller need not take the message apart.
TEST(ConfigRead, ErrorCarriesLineAndColumn) {
    const auto r = parse_config("{\n  \"phone\": {\"port\": 70000}\n}");
    // Must stop the test on success, because the lines below read the error.
    ASSERT_FALSE(r);
    // Lines count from 1, and the line break after the opening brace has moved the count to 2.
    EXPECT_EQ(r.error().line, 2u);
    // Two spaces of indent, the key in characters 3 to 9, then the inner object from 12 on put the
    // number at 21 to 25; its last digit gives the column.
    EXPECT_EQ(r.error().column, 25u);
    // The message repeats the same place in words, so the numbers and the text have to agree.
    EXPECT_EQ(r.error().message,
              "invalid value: integer `70000`, expected u16 at line 2 column 25");
}

// A text without a value is an error and not a default document; only an empty object or array
// stands for the defaults.
TEST(ConfigRead, EmptyAndBlankTextsAreRefused) {
    // Column 0 means that no character of the line has been read.
    EXPECT_EQ(refusal(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(refusal("  \n\t"), "EOF while parsing a value at line 2 column 1");
}

// The limit also holds inside members the reader does not know, so skipping such a member cannot
// be made to nest without bound.
TEST(ConfigRead, NestingStopsAt128Levels) {
    // The document is the first level; an unknown member holds the rest.
    auto nested = [](int levels) {
        // One level less than asked for, because the object around the list is the first level.
        // The argument must be at least 2, or the member would have no value.
        std::string inner(static_cast<std::size_t>(levels - 1), '[');
        // Closes the same number of lists, so the text is well formed and depth is the only
        // possible reason to refuse it.
        inner += std::string(static_cast<std::size_t>(levels - 1), ']');
        return "{\"deep\": " + inner + "}";
    };
    // Exactly at the limit: one object and 127 lists.
    EXPECT_TRUE(parse_config(nested(128)));
    // The prefix {"deep": with its space takes 9 characters, so the first bracket is character 10
    // and the 128th is character 137. That bracket opens level 129 and is where reading stops.
    EXPECT_EQ(refusal(nested(129)), "recursion limit exceeded at line 1 column 137");
    // A deeper text is refused at the same place, without reading further.
    EXPECT_EQ(refusal(nested(100000)), "recursion limit exceeded at line 1 column 137");
}

// Shows which texts are taken although they do not look like the usual form: short arrays in
// member order, words written as a map with a null value, and unknown keys with nested contents.
// Key names are case-sensitive, so "Theme" counts as unknown and is skipped without an error.
// Being skipped does not excuse bad syntax, as the refused case with two commas in an unknown
// member shows.
TEST(ConfigRead, AcceptedDocumentsAndWhatTheyRead) {
    // Local to this test, and unlike the struct of the refusal test it carries a function instead
    // of a message, since an accepted text has to be compared as a Config.
    struct Case {
        const char* name;
        // Mostly raw string literals, which keep the quotes and backslashes of the text readable
        // without escaping them a second time for C++.
        std::string doc;
        std::function<void(Config&)> expect;  // applied to the default document
    };
    // Unknown words are not treated alike. The overlay's mode, position and size fall back to
    // their defaults, so "ALL" is accepted, though a number for the mode is refused. The colour
    // format is the most lenient: null, 4, an array or a map with two keys give hex, as long as
    // the syntax is right. The clipboard, conflict, image and watermark words have no such
    // fallback, and an unknown one refuses the whole document.
    const Case kCases[] = {
        {"empty object", "{}", [](Config&) {}},
        {"white space around", " \r\n\t{}\n \t\r\n", [](Config&) {}},
        {"positional empty document", "[]", [](Config&) {}},
        {"unknown keys with nested values",
         R"({"future": {"a": [1, {"b": null}, "x"], "c": {"d": [[], {}]}}, "x": -1.5e3})",
         [](Config&) {}},
        {"version read as written", R"({"version": 2})", [](Config& c) { c.version = 2; }},
        {"positional document", R"([7, {"theme": "dark"}])",
         [](Config& c) {
             // A document in array form gives its members by position, the version first and the
             // general settings second. The array may stop early, and the twelve members after
             // these two keep their defaults.
             c.version = 7;
             c.general.theme = "dark";
         }},
        {"general empty", R"({"general": {}})", [](Config&) {}},
        {"general one key", R"({"general": {"theme": "dark"}})",
         [](Config& c) { c.general.theme = "dark"; }},
        {"general key in other case skipped", R"({"general": {"Theme": "dark"}})", [](Config&) {}},
        {"general unknown member skipped",
         R"({"general": {"toolbarMode": true, "other": [5, {"a": 1}]}})",
         [](Config& c) { c.general.toolbar_mode = true; }},
        {"general positional", R"({"general": ["de", "dark"]})",
         [](Config& c) {
             // Two of ten values are given, the language and then the theme. The position alone
             // decides, so moving a member in the struct's reading order would change what such
             // texts mean.
             c.general.language = "de";
             c.general.theme = "dark";
         }},
        {"general free texts unchecked", R"({"general": {"theme": "neon", "language": "EN"}})",
         [](Config& c) {
             // Neither word survives the repair, but the reader only checks that they are strings.
             // Keeping them here lets a reading error be told apart from a repair.
             c.general.theme = "neon";
             c.general.language = "EN";
         }},
        {"capture empty fixed sizes", R"({"capture": {"fixedSizes": []}})",
         [](Config& c) { c.capture.fixed_sizes.clear(); }},
        {"capture preview zero", R"({"capture": {"previewSeconds": 0}})",
         [](Config& c) { c.capture.preview_seconds = 0; }},
        {"capture largest count", R"({"capture": {"previewSeconds": 4294967295}})",
         [](Config& c) { c.capture.preview_seconds = 4294967295u; }},
        {"capture negative zero is zero", R"({"capture": {"delaySeconds": -0}})",
         [](Config& c) { c.capture.delay_seconds = 0; }},
        {"capture keys mode all", R"({"capture": {"inputOverlay": {"keysMode": "all"}}})",
         [](Config& c) { c.capture.input_overlay.keys_mode = KeysMode::All; }},
        {"capture overlay words fall back",
         R"({"capture": {"inputOverlay": {"keysMode": "ALL", "position": "left", "size": "LARGE"}}})",
         [](Config&) {}},
        {"capture overlay map forms",
         R"({"capture": {"inputOverlay": {"size": {"large": null}, "position": {"x": null}}}})",
         [](Config& c) { c.capture.input_overlay.size = InputVizSize::Large; }},
        {"capture overlay positional", R"({"capture": {"inputOverlay": [true, true, "all"]}})",
         [](Config& c) {
             // Mixes both forms: the overlay is an array inside a capture object written with
             // keys. Its position and size are not given and stay at their defaults.
             c.capture.input_overlay.clicks = true;
             c.capture.input_overlay.keys = true;
             c.capture.input_overlay.keys_mode = KeysMode::All;
         }},
        {"capture positional", R"({"capture": [true, false]})",
         [](Config& c) {
             // The first two of the capture options by position. In this order the eighth value is
             // the preview time, which is why an array filled with booleans is refused at its
             // eighth element, column 52.
             c.capture.include_cursor = true;
             c.capture.show_magnifier = false;
         }},
        {"output save dir null", R"({"output": {"saveDir": null}})", [](Config&) {}},
        {"output save dir empty", R"({"output": {"saveDir": ""}})",
         [](Config& c) { c.output.save_dir = ""; }},
        {"output clipboard both", R"({"output": {"clipboard": "both"}})",
         [](Config& c) { c.output.clipboard = ClipboardMode::Both; }},
        {"output clipboard map form", R"({"output": {"clipboard": {"file": null}}})",
         [](Config& c) { c.output.clipboard = ClipboardMode::File; }},
        {"output conflict timestamp", R"({"output": {"conflict": "timestamp"}})",
         [](Config& c) { c.output.conflict = ConflictPolicy::Timestamp; }},
        {"output empty pattern", R"({"output": {"filePattern": ""}})",
         [](Config& c) { c.output.file_pattern.clear(); }},
        {"image one key", R"({"output": {"image": {"format": "jpeg"}}})",
         [](Config& c) { c.output.image.format = ImageFormat::Jpeg; }},
        {"image map form", R"({"output": {"image": {"format": {"tiff": null}}}})",
         [](Config& c) { c.output.image.format = ImageFormat::Tiff; }},
        {"image chroma 420", R"({"output": {"image": {"jpegChroma": "420"}}})",
         [](Config& c) { c.output.image.jpeg_chroma = JpegChroma::Yuv420; }},
        {"image limits read unchanged",
         R"({"output": {"image": {"jpegQuality": 255, "maxWidth": 20000, "jpegquality": 1}}})",
         [](Config& c) {
             // 255 fits the 8-bit type and is read, although the repair allows at most 100. The
             // lower-case key after it is a different, unknown name, so its 1 does not replace the
             // 255 and does not count as a duplicate either.
             c.output.image.jpeg_quality = 255;
             c.output.image.max_width = 20000;
         }},
        {"history positional", R"({"history": [false]})",
         [](Config& c) { c.history.enabled = false; }},
        {"history unlimited", R"({"history": {"keep": 0}})", [](Config& c) { c.history.keep = 0; }},
        {"privacy apps kept as written", R"({"privacy": {"excludedApps": [" A.exe ", ""]}})",
         [](Config& c) {
             // The outer spaces stay and so does the blank entry; trimming and dropping belong to
             // the repair.
             c.privacy.excluded_apps = {" A.exe ", ""};
         }},
        {"hotkeys null unbinds", R"({"hotkeys": {"region": null}})",
         [](Config& c) { c.hotkeys[HotkeyAction::Region].reset(); }},
        {"hotkeys one slot", R"({"hotkeys": {"pinLast": "Ctrl+P"}})",
         [](Config& c) { c.hotkeys[HotkeyAction::PinLast] = "Ctrl+P"; }},
        {"hotkeys empty text kept", R"({"hotkeys": {"region": ""}})",
         [](Config& c) { c.hotkeys[HotkeyAction::Region] = ""; }},
        {"hotkeys keys in other case skipped",
         R"({"hotkeys": {"Region": "A", "pinclipboard": "B"}})", [](Config&) {}},
        {"hotkeys positional", R"({"hotkeys": [null, "Shift+Win+T"]})",
         [](Config& c) {
             // In this list null is a value of its own: it removes the default binding, where
             // leaving the slot out would keep it.
             c.hotkeys[HotkeyAction::Region].reset();
             // The second slot by position; the slots after it are not mentioned and keep their
             // default bindings.
             c.hotkeys[HotkeyAction::ActiveWindow] = "Shift+Win+T";
         }},
        {"workflow all defaults", R"({"workflows": [{}]})",
         [](Config& c) { c.workflows.emplace_back(); }},
        {"workflow disabled", R"({"workflows": [{"enabled": false, "Enabled": true}]})",
         [](Config& c) { c.workflows.push_back(Workflow{.enabled = false}); }},
        {"workflow positional", R"({"workflows": [["a b", "name"]]})",
         [](Config& c) { c.workflows.push_back(Workflow{.id = "a b", .name = "name"}); }},
        {"workflow conditions",
         R"({"workflows": [{"when": {"app": "x.exe", "skip": {"a": [1]}, "sources": ["region", "nonsense", "region"]}}]})",
         [](Config& c) {
             // Starts from a default workflow, so the members that the text leaves out are
             // compared as well.
             Workflow wf;
             wf.when.app = "x.exe";
             // The unknown word and the repeated one both stay, since the reader does not compare
             // sources with a list of known ones.
             wf.when.sources = {"region", "nonsense", "region"};
             c.workflows.push_back(wf);
         }},
        {"workflow conditions positional",
         R"({"workflows": [{"when": ["app", "", "t", ["window"]]}]})",
         [](Config& c) {
             Workflow wf;
             // Listed in the order of the array form: application, the two texts after it, then
             // the nested list of sources.
             wf.when = Conditions{"app", "", "t", {"window"}};
             c.workflows.push_back(wf);
         }},
        {"workflow steps in every form",
         R"({"workflows": [{"steps": [
             {"kind": "pin"},
             {"kind": "pin", "max": 5, "tag": null},
             {"tag": "later", "kind": "tag"},
             {"kind": "resize", "max": 40},
             {"kind": "resize", "max": 70000, "tag": 1},
             ["tag", "x"],
             ["pin"],
             {"kind": "save", "folder": "rel"},
             {"kind": "collection", "name": "c"},
             {"kind": "watermark", "preset": "wm 1"},
             {"kind": "copyText"}]}]})",
         [](Config& c) {
             // One workflow holds all the step forms, so their order in the list is checked
             // together with their contents.
             Workflow wf;
             // The second pin had a max and a null tag, which are dropped because a pin uses
             // neither; in a tag step the same null would be refused. The third step has its tag
             // before its kind and still reads correctly. The sizes 40 and 70000 stay, although
             // the repair would remove the first and lower the second to 16384.
             wf.steps = {Step{.kind = StepKind::Pin},
                         Step{.kind = StepKind::Pin},
                         Step{.kind = StepKind::Tag, .tag = "later"},
                         Step{.kind = StepKind::Resize, .max = 40},
                         Step{.kind = StepKind::Resize, .max = 70000},
                         Step{.kind = StepKind::Tag, .tag = "x"},
                         Step{.kind = StepKind::Pin},
                         Step{.kind = StepKind::Save, .folder = "rel"},
                         Step{.kind = StepKind::Collection, .name = "c"},
                         Step{.kind = StepKind::Watermark, .preset = "wm 1"},
                         Step{.kind = StepKind::CopyText}};
             c.workflows.push_back(wf);
         }},
        {"colors empty", R"({"colors": {}})", [](Config&) {}},
        {"colors hex bare", R"({"colors": {"format": "hexBare"}})",
         [](Config& c) { c.colors.format = ColorFormat::HexBare; }},
        {"colors other case gives hex", R"({"colors": {"format": "hexbare"}})", [](Config&) {}},
        {"colors null gives hex", R"({"colors": {"format": null}})", [](Config&) {}},
        {"colors number gives hex", R"({"colors": {"format": 4}})", [](Config&) {}},
        {"colors array gives hex", R"({"colors": {"format": ["css"]}})", [](Config&) {}},
        {"colors map form", R"({"colors": {"format": {"rgb": null}}})",
         [](Config& c) { c.colors.format = ColorFormat::Rgb; }},
        {"colors map with value gives hex", R"({"colors": {"format": {"rgb": 1}}})",
         [](Config&) {}},
        {"colors map with two keys gives hex",
         R"({"colors": {"format": {"rgb": null, "x": null}}})", [](Config&) {}},
        {"colors positional", R"({"colors": ["hsl"]})",
         [](Config& c) { c.colors.format = ColorFormat::Hsl; }},
        {"colors empty positional", R"({"colors": []})", [](Config&) {}},
        {"colors other key", R"({"colors": {"formats": "rgb"}})", [](Config&) {}},
        {"state negative region",
         R"({"state": {"lastRegion": {"x": -1920, "y": 0, "w": 800, "h": 600, "z": 1}}})",
         [](Config& c) {
             // A negative x is valid, as a screen to the left of the main one has such
             // coordinates. The extra member z is skipped like any other unknown key.
             c.state.last_region = Rect{-1920, 0, 800, 600};
         }},
        {"state region positional", R"({"state": {"lastRegion": [1, 2, 3, 4]}})",
         [](Config& c) {
             // The array form must hold exactly four values, because a region has no defaults to
             // fill a gap: three and five are both refused, with different messages.
             c.state.last_region = Rect{1, 2, 3, 4};
         }},
        {"state one flag", R"({"state": {"onboarding": {"pinned": true}}})",
         [](Config& c) { c.state.onboarding.pinned = true; }},
        {"state colours unchecked",
         R"j({"state": {"colors": ["#ff0000", "rgb(0, 0, 255)", "word"]}})j",
         [](Config& c) {
             // The raw string above needs its own delimiter j, because the text contains a closing
             // parenthesis followed by a quote, which would end a plain raw string early. The word
             // that is no colour is kept, as the reader does not examine colours.
             c.state.colors = {"#ff0000", "rgb(0, 0, 255)", "word"};
         }},
        {"state unknown key", R"({"state": {"later": [{"a": 1}]}})", [](Config&) {}},
        {"clean one switch", R"({"clean": {"hideIcons": true}})",
         [](Config& c) { c.clean.hide_icons = true; }},
        {"phone low port read", R"({"phone": {"port": 80}})", [](Config& c) { c.phone.port = 80; }},
        {"phone top port", R"({"phone": {"port": 65535}})",
         [](Config& c) { c.phone.port = 65535; }},
        {"preset without spec",
         R"({"watermark": {"presets": [{"id": "a", "name": "b"}], "autoPreset": "none"}})",
         [](Config& c) {
             // The text gives no spec, so the preset has to come out with the default one.
             c.watermark.presets.push_back(watermark::Preset{.id = "a", .name = "b"});
             // No preset has this identifier. The reader does not check the link; clearing it is
             // left to the repair.
             c.watermark.auto_preset = "none";
         }},
        {"spec values read unrepaired",
         R"({"watermark": {"presets": [{"spec": {"kind": {"image": null}, "image": "logo-x.png", "fontSize": 1000, "angle": -200}}]}})",
         [](Config& c) {
             // Filled member by member from a default preset, so the spec values that the text
             // omits are compared too.
             watermark::Preset p;
             // Given in the text as a map with the single key image and a null value, which means
             // the same as the plain word.
             p.spec.kind = WatermarkKind::Image;
             p.spec.image = "logo-x.png";
             // Above the repair's limit of 512, and the angle below is under its limit of -90, so
             // the case would fail if the reader limited numbers itself.
             p.spec.font_size = 1000;
             p.spec.angle = -200;
             c.watermark.presets.push_back(p);
         }},
        {"empty presets", R"({"watermark": {"presets": []}})", [](Config&) {}},
    };
    // Unlike the refusal loop, this one ends at the first refused text; later cases then do not
    // run until that one is settled.
    for (const auto& c : kCases) {
        auto r = parse_config(c.doc);
        // Guards the dereference below, and prints the reader's message, since the name alone
        // would not tell why the text was refused.
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        // A fresh default for each case; an empty function therefore means that the text reads as
        // the defaults.
        Config expected;
        c.expect(expected);
        EXPECT_EQ(*r, expected) << c.name;
    }
}

// The repair keeps twenty workflows and twenty presets. With 25 of each the test shows that the
// limit is applied there and not during reading, where the rest would be lost before the repair
// sees it.
TEST(ConfigRead, ListsAreReadWhole) {
    std::string workflows;
    std::string presets;
    for (int i = 0; i < 25; ++i) {
        // Doubled braces stand for single ones in a fmt pattern, and the comma goes before each
        // element but the first: {"id": "w0"} and then ,{"id": "w1"}. A comma after the last
        // element would make the text invalid.
        workflows += fmt::format("{}{{\"id\": \"w{}\"}}", i ? "," : "", i);
        presets += fmt::format("{}{{\"id\": \"p{}\"}}", i ? "," : "", i);
    }
    // Both lists go into one document, so a limit in either would be noticed.
    auto r = parse_config("{\"workflows\": [" + workflows + "], \"watermark\": {\"presets\": [" +
                          presets + "]}}");
    // The lines below use the result and need it to be present.
    ASSERT_TRUE(r);
    // Has to stop the test on a shorter list, because the next line reads the element at index 24.
    ASSERT_EQ(r->workflows.size(), 25u);
    // The last identifier shows that the order is kept and that the end of the list is the one
    // written last.
    EXPECT_EQ(r->workflows[24].id, "w24");
    EXPECT_EQ(r->watermark.presets.size(), 25u);
}

TEST(ConfigRead, StringsDecodeEscapesAndKeepUtf8) {
    auto r = parse_config(
        R"({"general": {"theme": "q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000 é 한"}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->general.theme, std::string("q\" b\\ s/ \b\f\n\r\t \u00e9 \U0001F600 ") +
                                    std::string(1, '\0') + " \u00e9 \ud55c");
    // Malformed UTF-8 inside a string is refused: a lone continuation byte, an overlong form,
    // an encoded surrogate and a sequence cut short.
    for (const char* bad : {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
        // The bad bytes are inserted just before the closing quote, in a text that is otherwise
        // valid. For the sequence cut short the quote thus stands where its third byte should be.
        const std::string doc = std::string(R"({"general": {"theme": ")") + bad + "\"}}";
        // Only the start is compared, since the column differs with the length of the bad
        // sequence. On a failure the full message is printed.
        EXPECT_TRUE(refusal(doc).starts_with("invalid unicode code point at line 1 column "))
            << refusal(doc);
    }
}

// Reading keeps a hotkey text as written, even a blank one, so hotkey_binding is the place where a
// stored text turns into a usable binding or into none.
TEST(ConfigRead, HotkeyBindingTrimsAndTreatsBlankAsUnbound) {
    // A default Hotkeys already has some bindings, which the last two checks rely on.
    Hotkeys h;
    // The slot holds a value, but one of spaces only, which must give the same answer as a slot
    // without a value.
    h[HotkeyAction::Region] = "   ";
    // Mixes a space and a tab in front with the ideographic space U+3000 behind, so trimming only
    // ASCII white space would not be enough.
    h[HotkeyAction::Text] = " \tCtrl+T\u3000";
    EXPECT_EQ(hotkey_binding(h, HotkeyAction::Region), std::nullopt);
    EXPECT_EQ(hotkey_binding(h, HotkeyAction::Text), "Ctrl+T");
    // This slot was not touched, so the check shows that it has no binding by default.
    EXPECT_EQ(hotkey_binding(h, HotkeyAction::Video), std::nullopt);
    // Also untouched, but with a default binding, which has to come back unchanged.
    EXPECT_EQ(hotkey_binding(h, HotkeyAction::Gif), "Ctrl+Alt+Shift+PrintScreen");
}

}  // namespace
}  // namespace zv::core
