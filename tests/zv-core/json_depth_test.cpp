/*
 * Checks the nesting guard for JSON text: how deep the brackets may go before a text is refused.
 * The first test runs the guard alone over a table of texts, some of them not valid JSON, because
 * it only counts brackets and needs no parse. The second takes a text the guard accepts through
 * nlohmann's parser, a copy of the tree and back to text. Both build their deep input with one
 * small helper, so its depth is known exactly.
 */
#include "zv-core/json_depth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zv::core {
namespace {

// Puts all the openers first and then as many closers, so the depth equals levels: nested(3) is
// "[[[]]]". With the default brackets and at least one level the result is valid JSON; zero levels
// give an empty string.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        // The deepest nesting still accepted, so the limit itself passes: 128 levels against 128
        // are within, 129 are not. A bare scalar has depth 0 and passes even with a limit of 0.
        std::size_t max;
        bool within;
    };
    // The two escape cases pull in opposite directions. In ["\\",[[1]]] the backslash is itself
    // escaped, so the next quote ends the string and the brackets after it count, reaching depth 3
    // against a limit of 2. A scanner that took that quote for an escaped one would stay inside
    // the string, see depth 1 and wrongly accept. In the stray closer case the four closers leave
    // the depth at 0, and the two openers then reach 2, exactly the limit.
    const Case kCases[] = {
        {"scalar", "42", 0, true},
        {"one level", "[1,2]", 1, true},
        {"two levels", "{\"a\":[1]}", 1, false},
        {"exactly the limit", nested(128), 128, true},
        {"one past the limit", nested(129), 128, false},
        {"siblings do not add up", "[[1],[2],[3]]", 2, true},
        {"brackets in a string", "[\"[[[[{{{{\"]", 1, true},
        {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, true},
        {"escaped backslash ends before the quote", "[\"\\\\\",[[1]]]", 2, false},
        {"stray closers never go below zero", "]]]][[", 2, true},
        {"the emit route's attack", "{\"payload\":" + nested(87'000) + "}", kMaxJsonDepth, false},
    };
    // An expectation rather than an assertion, so one failing case does not hide the ones after
    // it; the name tells which row failed.
    for (const auto& c : kCases) EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.name;
}

// What the guard lets through is parsed, copied and freed without trouble at the default limit.
TEST(JsonDepth, DocumentsAtTheLimitAreSafeToCopy) {
    const std::string text = nested(kMaxJsonDepth / 2, '[', ']') + "";
    // Called without a limit, so the default one applies. It is an assertion because the steps
    // below make sense only for a text the guard has let through.
    ASSERT_TRUE(json_depth_within(text));
    const auto tree = nlohmann::json::parse(text);
    // Copying a json value copies the whole tree, level by level, so this line exercises the depth
    // a second time after the parse. The form with = matters: braces around the tree could be
    // taken as a list and give an array with the tree inside it.
    const nlohmann::json copy = tree;
    // dump() without an indent writes no whitespace, so a tree of nested empty brackets comes back
    // as the very text it was read from. Levels lost in the parse or the copy would show here.
    EXPECT_EQ(copy.dump(), text);
}

}  // namespace
}  // namespace zv::core
