/*
 * Checks the text rules that work without positions: how a line is joined to the text before it,
 * and how a list marker is told from ordinary words. join_line changes its first argument in
 * place. The two marker detectors return the marker with the rest of the text, or nothing; one
 * wants the marker set off as usual, the other takes markers run together with a capitalised or
 * caseless word. is_bare_list_marker answers for a marker with no item after it.
 */
#include <gtest/gtest.h>

#include <optional>

#include "zv-ocr/layout/text.h"

namespace zv::ocr::layout {
namespace {

TEST(LineJoining, EachRule) {
    struct Case {
        const char* so_far;
        const char* next;
        const char* joined;
    };
    // A hyphen goes only between a letter and a lower case letter, so "well-" before "Known" and
    // "5-" before "year" keep it. Chinese and Japanese text joins without a space, also after
    // punctuation as in ").", but not next to a Latin word; Korean keeps its spaces.
    const Case kCases[] = {
        {"inter-", "national", "international"},
        {"café-", "crème", "cafécrème"},
        {"well-", "Known", "well- Known"},
        {"5-", "year", "5- year"},
        {"-", "item", "- item"},
        {"漢-", "word", "漢- word"},
        {"한-", "word", "한- word"},
        {"東京", "タワー", "東京タワー"},
        {"東京", "Tower", "東京 Tower"},
        {"東京", "\uff08x", "東京\uff08x"},
        {"Tokyo", "東京", "Tokyo 東京"},
        {").", "東京", ").東京"},
        {"한국", "사람", "한국 사람"},
        {"", "next", "next"},
        {"text", "", "text"},
        {"plain", "words", "plain words"},
    };
    for (const Case& c : kCases) {
        std::string text = c.so_far;
        join_line(text, c.next);
        EXPECT_EQ(text, c.joined) << c.so_far << " + " << c.next;
    }
}

// Markers the engine ran together with their item's first word.
TEST(ListMarkers, JoinedToTheFirstWord) {
    struct Case {
        const char* text;
        std::optional<ListMarker> marker;
        const char* rest;
    };
    // "1." becomes a number, while "12)" is kept as text with its bracket.
    const Case cases[] = {
        {"1.Press the key", NumberMarker{1}, "Press the key"},
        {"12)Twelve", TextMarker{"12)"}, "Twelve"},
        {"-Turn it on", BulletMarker{}, "Turn it on"},
        {"*Close", BulletMarker{}, "Close"},
        {"a)Choose", TextMarker{"a)"}, "Choose"},
        {"2.\uD56D\uBAA9", NumberMarker{2}, "\uD56D\uBAA9"},
        // Lower case after the marker, a number, a fraction, four digits, a capital enumerator.
        {"-h, --help", std::nullopt, ""},
        {"1.first", std::nullopt, ""},
        {"-5", std::nullopt, ""},
        {"12.5Kg", std::nullopt, ""},
        {"1234.Apples", std::nullopt, ""},
        {"A)Apple", std::nullopt, ""},
        {"a.Apple", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto got = detect_joined_marker(c.text);
        // Ends the test on a mismatch, so that the marker is only read below when the case has
        // one.
        ASSERT_EQ(got.has_value(), c.marker.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->first, *c.marker) << c.text;
        EXPECT_EQ(got->second, c.rest) << c.text;
    }
}

TEST(ListMarkers, EdgeTable) {
    struct Case {
        const char* text;
        std::optional<ListMarker> marker;
        const char* rest;
    };
    // A hyphen needs a space after it, since "-5" is a number, but "•" does not. Leading zeros
    // fall away ("007." is 7), brackets hold up to three letters, and a marker without an item is
    // none here.
    const Case kCases[] = {
        {"- item", BulletMarker{}, "item"},
        {"-item", std::nullopt, ""},
        {"-5", std::nullopt, ""},
        {"\u2014 note", BulletMarker{}, "note"},
        {"•item", BulletMarker{}, "item"},
        {"•", std::nullopt, ""},
        {"- ", std::nullopt, ""},
        {"① step", TextMarker{"①"}, "step"},
        {"1. first", NumberMarker{1}, "first"},
        {"007. x", NumberMarker{7}, "x"},
        {"1.first", std::nullopt, ""},
        {"12.5 kg", std::nullopt, ""},
        {"12) twelve", TextMarker{"12)"}, "twelve"},
        {"1234. x", std::nullopt, ""},
        {"(1)one", TextMarker{"(1)"}, "one"},
        {"(가) 내용", TextMarker{"(가)"}, "내용"},
        {"\uff08a\uff09 x", TextMarker{"\uff08a\uff09"}, "x"},
        {"(abc) x", TextMarker{"(abc)"}, "x"},
        {"(abcd) x", std::nullopt, ""},
        {"(A) x", std::nullopt, ""},
        {"(a", std::nullopt, ""},
        {"가. 내용", TextMarker{"가."}, "내용"},
        {"ㄱ) 항목", TextMarker{"ㄱ)"}, "항목"},
        {"a) apple", TextMarker{"a)"}, "apple"},
        {"A. Apple", std::nullopt, ""},
        {"iv. four", std::nullopt, ""},
        {" - item", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : kCases) {
        const auto found = detect_list_marker(c.text);
        ASSERT_EQ(found.has_value(), c.marker.has_value()) << c.text;
        if (!found) continue;
        EXPECT_EQ(found->first, *c.marker) << c.text;
        EXPECT_EQ(found->second, c.rest) << c.text;
    }
    // Spaces around the marker are ignored here, whereas detect_list_marker turns down " - item"
    // for its leading space.
    for (const char* bare : {"•", "-", "1.", "12)", "(a)", "가.", "①", "  1.  "})
        EXPECT_TRUE(is_bare_list_marker(bare)) << bare;
    for (const char* not_bare : {"• item", "1", "Total", ""})
        EXPECT_FALSE(is_bare_list_marker(not_bare)) << not_bare;
}

}  // namespace
}  // namespace zv::ocr::layout
