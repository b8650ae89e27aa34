/*
 * Fixes the exact text of the JSON that describes captures, and the rules for reading a capture
 * mode back from JSON. Whole records are compared with golden files, smaller pieces with literals,
 * so member order, number format and escaping all count. Reading is checked from both sides: the
 * forms that are accepted, and the precise message for each refusal. Float text gets a table of
 * chosen values and a round trip over random bit patterns.
 */
#include "zv-core/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>

namespace zv::core {
namespace {

// Reads in binary so that no line ending is changed. A file that cannot be opened gives an empty
// string, which then shows up as a mismatch in the caller.
std::string read_golden(const char* name) {
    std::ifstream f(std::string(ZV_TEST_DATA_DIR) + "/capture/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(CaptureInfoJson, UnsavedCaptureWritesEveryMemberWithNulls) {
    CaptureInfo info;
    info.id = 1;
    info.width = 640;
    info.height = 480;
    info.rect = {10, 20, 640, 480};
    info.time = format_capture_time(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(capture_info_json(info), read_golden("info_unsaved.json"));
}

TEST(CaptureInfoJson, FullRecordMatchesGolden) {
    CaptureInfo info;
    // The largest 64-bit value has no exact double, so an id that passed through floating point
    // would come out changed.
    info.id = std::numeric_limits<std::uint64_t>::max();
    info.width = 3840;
    info.height = 2160;
    info.rect = {-1920, -8, 3840, 2160};
    // The title carries a quote, a backslash, a newline and the control byte 0x01, each of which
    // must be escaped inside a JSON string.
    info.source =
        CaptureSource::window("Tab \"one\"\\ two\nline\x01", "chrome.exe", "Chrome_WidgetWin_1");
    info.mode = CaptureModeValue::monitor(1);
    info.monitor = 1;
    // JSON has no numbers for infinity and NaN; append_json_f32 writes null for both, as the float
    // table below shows.
    info.perf = {12.5f, 3.0f, 1e20f, std::numeric_limits<float>::infinity(), std::nanf(""), 0.001f};
    info.encode_ms = 1.5e-7f;
    info.bytes = 123456;
    set_saved_path(info, std::filesystem::path("/home/u/Pictures/Zarvelle Ünïcode/shot 1.png"));
    info.copied = true;
    info.notice = "scroll.partial:2;seams=v:480,960";
    // A three-digit year and second 60 test the formatting at the edge of what a clock can give.
    info.time = format_capture_time(999, 12, 31, 23, 59, 60);
    info.history_id = std::numeric_limits<std::int64_t>::min();
    info.duplicate_of = 42;
    const std::string json = capture_info_json(info);
    EXPECT_EQ(json, read_golden("info_full.json"));
    // Whatever a standard reader makes of it, the member order is the one written.
    const auto parsed = nlohmann::ordered_json::parse(json);
    // ordered_json keeps members in the order they were parsed; plain nlohmann::json would sort
    // them and hide a change of order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "width", "height", "rect", "source", "mode",
                                              "monitor", "perf", "encodeMs", "bytes", "savedPath",
                                              "savedName", "copied", "notice", "time", "historyId",
                                              "duplicateOf"}));
}

TEST(CaptureInfoJson, SavedPathBytesThatAreNotUtf8AreReplaced) {
    CaptureInfo info;
    // Neither 0xFF nor 0xFE can occur in UTF-8, and each becomes its own U+FFFD, so two bad bytes
    // give two replacement characters.
    set_saved_path(info, std::filesystem::path("/tmp/bad\xff\xfe.png"));
    EXPECT_EQ(info.saved_path, "/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD.png");
    EXPECT_EQ(info.saved_name, "bad\xEF\xBF\xBD\xEF\xBF\xBD.png");
    // The root path has no file name, so the name from the call before must be cleared while the
    // path is set.
    set_saved_path(info, std::filesystem::path("/"));
    EXPECT_EQ(info.saved_path, "/");
    EXPECT_EQ(info.saved_name, std::nullopt);
    set_saved_path(info, std::nullopt);
    EXPECT_EQ(info.saved_path, std::nullopt);
}

TEST(CaptureSourceJson, EachVariant) {
    struct Case {
        CaptureSource source;
        const char* json;
    };
    const Case kCases[] = {
        {CaptureSource::region(), R"({"kind":"region"})"},
        {CaptureSource::window("T", "p.exe", "C"),
         R"({"kind":"window","title":"T","process":"p.exe","class":"C"})"},
        {CaptureSource::monitor(2), R"({"kind":"monitor","index":2})"},
        {CaptureSource::all_monitors(), R"({"kind":"allMonitors"})"},
        {CaptureSource::phone("Pixel 8"), R"({"kind":"phone","device":"Pixel 8"})"},
    };
    for (const auto& c : kCases) {
        std::string out;
        serialize_capture_source(c.source, out);
        EXPECT_EQ(out, c.json);
    }
}

TEST(JsonFloat, ShortestTextWithFractionOrExponent) {
    struct Case {
        float value;
        const char* text;
    };
    // The rows sit on both sides of each switch in notation: 1e12 is written out with ".0" while
    // 1e13 takes an exponent, and 1e-6 is written out while 1e-7 is not. Negative zero keeps its
    // sign.
    const Case kCases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {3.0f, "3.0"},
        {12.5f, "12.5"},
        {0.1f, "0.1"},
        {1e20f, "1e20"},
        {1.5e-7f, "1.5e-7"},
        {1e-6f, "0.000001"},
        {1.25e-6f, "0.00000125"},
        {1e-7f, "1e-7"},
        {1234567.0f, "1234567.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {-2.75f, "-2.75"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"},
    };
    for (const auto& c : kCases) {
        std::string out;
        append_json_f32(out, c.value);
        EXPECT_EQ(out, c.text) << c.value;
    }
}

TEST(JsonFloat, EveryTextReadsBackAsTheSameFloat) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bits rather than random values spread the samples over all exponents, subnormals
        // included; the fixed seed makes a failure repeatable.
        std::uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Infinities and NaNs are written as null and cannot be read back as a number.
        if (!std::isfinite(f)) continue;
        std::string out;
        append_json_f32(out, f);
        // A point or an exponent has to be present, so that 3 is written "3.0" and stays
        // recognisable as a float.
        ASSERT_NE(out.find_first_of(".e"), std::string::npos) << out;
        EXPECT_EQ(std::strtof(out.c_str(), nullptr), f) << out;
    }
}

TEST(CaptureModeJson, WritingAndDebugText) {
    EXPECT_EQ(capture_mode_json(CaptureModeValue::monitor(3)), R"({"kind":"monitor","index":3})");
    EXPECT_EQ(capture_mode_json(CaptureMode::Region), R"({"kind":"region"})");
    EXPECT_EQ(capture_mode_json(CaptureMode::ScrollingHorizontal),
              R"({"kind":"scrollingHorizontal"})");
    EXPECT_EQ(capture_mode_debug(CaptureModeValue::monitor(2)), "Monitor(2)");
    EXPECT_EQ(capture_mode_debug(CaptureMode::ActiveWindow), "ActiveWindow");
    // A plain mode compares with a value of its kind; monitor values compare their index.
    EXPECT_TRUE(CaptureModeValue::monitor(2) == CaptureMode::Monitor);
    EXPECT_FALSE(CaptureModeValue::monitor(2) == CaptureModeValue::monitor(1));
    // For a kind other than monitor the index plays no part in equality, so 5 and the default
    // compare equal.
    EXPECT_TRUE(CaptureModeValue(CaptureMode::Gif, 5) == CaptureModeValue(CaptureMode::Gif));
}

TEST(CaptureModeArg, AcceptedForms) {
    struct Case {
        const char* json;
        CaptureModeValue mode;
    };
    // Besides the usual object, a mode may come as a two-element array of kind and index, or with
    // its kind as a one-key map holding null. Member order is free, unknown members are skipped,
    // and a null index is fine for a plain mode.
    const Case kCases[] = {
        {R"({"kind":"monitor","index":0})", CaptureModeValue::monitor(0)},
        {R"({"index":7,"kind":"monitor"})", CaptureModeValue::monitor(7)},
        {R"({"kind":"region","index":null})", CaptureMode::Region},
        {R"({"kind":"region"})", CaptureMode::Region},
        {R"({"kind":"gif","other":[1,2]})", CaptureMode::Gif},
        {R"({"kind":{"region":null}})", CaptureMode::Region},
        {R"(["gif",null])", CaptureMode::Gif},
        {R"(["monitor",2])", CaptureModeValue::monitor(2)},
        {R"({"kind":"scrollingHorizontal"})", CaptureMode::ScrollingHorizontal},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        const auto got = read_capture_mode_arg(nlohmann::json::parse(c.json));
        ASSERT_TRUE(got.has_value()) << format_core_error(got.error());
        // Kind and index are compared separately because == ignores the index of plain modes and
        // would miss a stray one.
        EXPECT_EQ(got->kind, c.mode.kind);
        EXPECT_EQ(got->index, c.mode.index);
    }
}

TEST(CaptureModeArg, RefusalsCarryTheDecoderMessage) {
    const std::string kNames =
        "one of `region`, `activeWindow`, `fullscreen`, `monitor`, `allMonitors`, `lastRegion`, "
        "`fixedSize`, `scrolling`, `scrollingHorizontal`, `text`, `gif`, `video`, `color`";
    struct Case {
        const char* json;
        std::string message;
    };
    // The wording separates a wrong type from a wrong value: 1.5 is no integer at all, while -1 is
    // an integer outside the range. For a plain mode a non-null index is refused, not ignored, and
    // the message names the mode.
    const Case kCases[] = {
        {R"({"kind":"monitor"})", "missing field `index`"},
        {R"({"index":1})", "missing field `kind`"},
        {R"({"kind":"region","index":3})",
         "invalid type: integer `3`, expected unit variant CaptureMode::Region"},
        {R"({"kind":"text","index":"a"})",
         "invalid type: string \"a\", expected unit variant CaptureMode::Text"},
        {R"(["gif"])", "invalid length 1, expected adjacently tagged enum CaptureMode"},
        {R"(["gif",null,1])", "invalid length 3, expected fewer elements in array"},
        {R"({"kind":"Region"})", "unknown variant `Region`, expected " + kNames},
        {R"({"kind":"scrolling-horizontal"})",
         "unknown variant `scrolling-horizontal`, expected " + kNames},
        {R"({"kind":"monitor","index":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"kind":"monitor","index":1.5})", "invalid type: floating point `1.5`, expected usize"},
        {R"({"kind":"monitor","index":null})", "invalid type: null, expected usize"},
        {R"("region")",
         "invalid type: string \"region\", expected adjacently tagged enum "
         "CaptureMode"},
        {R"(3)", "invalid type: integer `3`, expected adjacently tagged enum CaptureMode"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"kind":{"region":1}})", "invalid type: integer `1`, expected unit variant"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        const auto got = read_capture_mode_arg(nlohmann::json::parse(c.json));
        // Must stop here on an accepted mode, since there would be no error to read.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(format_core_error(got.error()), c.message);
    }
}

TEST(CaptureFailedPayload, MembersInOrder) {
    // The mode is nested as a JSON object, not as a quoted string of JSON.
    EXPECT_EQ(capture_failed_payload(CaptureMode::ActiveWindow, "error.windowGone",
                                     "the target window closed"),
              R"({"mode":{"kind":"activeWindow"},"key":"error.windowGone",)"
              R"("detail":"the target window closed"})");
}

TEST(QueryValue, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(encode_query_value(R"({"kind":"region"})"), "%7B%22kind%22%3A%22region%22%7D");
    EXPECT_EQ(encode_query_value("error.save"), "error.save");
    // Escaping works on bytes: "é" is C3 A9 in UTF-8 and becomes %C3%A9. The tilde is escaped as
    // %7E, although URL rules would let it stand.
    EXPECT_EQ(encode_query_value("a b~c/é"), "a%20b%7Ec%2F%C3%A9");
    EXPECT_EQ(encode_query_value(capture_mode_json(CaptureMode::ActiveWindow)),
              "%7B%22kind%22%3A%22activeWindow%22%7D");
}

}  // namespace
}  // namespace zv::core
