// The strict reader's whole-document road; its token-by-token road is checked in detail through
// the settings file's reader (config/config_read_test.cpp).

#include "zv-core/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zv::core {
namespace {

// Runs each text through the reader and compares either success or the full fault message,
// position included. The wording and the columns are therefore part of what is fixed here: a
// reader that refuses the same text with another message or at another place fails the test.
TEST(JsonDocument, ReadsOneStrictDocumentIntoATree) {
    struct Case {
        const char* name;
        std::string text;
        std::string fault;  // empty: read
    };
    const Case kCases[] = {
        {"object with nested values", R"( {"a": [1, -2, 2.5, "x", true, null], "b": {}} )", ""},
        {"the same key in two objects", R"([{"a": 1}, {"a": 2}])", ""},
        {"key twice", R"({"a": 1, "a": 1})", "duplicate field `a` at line 1 column 12"},
        {"key twice one level down", "{\"o\": {\"k\": 1,\n \"k\": 2}}",
         "duplicate field `k` at line 2 column 4"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"two documents", "{}{}", "trailing characters at line 1 column 3"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"string not UTF-8", "[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
        {"number beyond the double range", "[1e999]", "number out of range at line 1 column 6"},
        {"deeper than the limit", std::string(129, '[') + std::string(129, ']'),
         "recursion limit exceeded at line 1 column 129"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto doc = read_json_document(c.text);
        if (c.fault.empty()) {
            // The message after << is evaluated only when the expectation fails, so error() is not
            // called on a document that was read.
            EXPECT_TRUE(doc) << doc.error().text();
        } else {
            // Must come before the comparison below, which asks for the error and so needs a
            // result that holds one. It ends the whole test, not just this case, so the later rows
            // are not run after a failure here.
            ASSERT_FALSE(doc);
            EXPECT_EQ(doc.error().text(), c.fault);
        }
    }
    // The other side of the 129-level row above: 128 levels are still read under the default
    // limit, so the boundary is fixed from both sides.
    EXPECT_TRUE(read_json_document(std::string(128, '[') + std::string(128, ']')));
    // The second argument replaces the default limit: three levels against 2 are refused, although
    // the text is otherwise valid.
    EXPECT_FALSE(read_json_document("[[[]]]", 2));
}

// A number's kind in the tree follows from how it is written and whether it fits 64 bits, not from
// its value alone. The array holds the edges of both integer ranges and the forms that turn a
// whole value into a float; the indexes below follow its order, so a new number belongs at the
// end.
TEST(JsonDocument, NumbersKeepTheirKind) {
    const auto doc = read_json_document(
        "[0, 18446744073709551615, -9223372036854775808, 18446744073709551616, "
        "-1, 1.0, 1e2, -0]");
    ASSERT_TRUE(doc) << doc.error().text();
    // A reference into doc, not a copy, so doc has to stay alive for all the checks below.
    const auto& a = *doc;
    EXPECT_TRUE(a[0].is_number_unsigned());
    // 2^64 - 1, the largest value an unsigned 64-bit integer holds. Read through a double it would
    // be rounded to 2^64, so the exact match shows that it stayed an integer.
    EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615u);
    // -2^63, the lowest signed value. Its magnitude is one more than the largest positive signed
    // value, so a reader that parsed the digits first and negated them as a signed number would
    // overflow.
    EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
    // 2^64 is one more than a[1] and fits neither integer kind, so it is kept as a float instead
    // of being refused. Only numbers beyond the double range, such as 1e999, are a fault.
    EXPECT_TRUE(a[3].is_number_float()) << "beyond 64 bits";
    // nlohmann's is_number_integer() is true for signed and unsigned integers alike, so the second
    // half is needed to show that -1 is stored as signed.
    EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
    // The value is whole, but the fraction in the text makes it a float; for 1e2 below the
    // exponent does the same.
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    // Asks only for an integer and leaves open whether it is signed. As an integer the value is
    // plain 0, so the minus sign does not survive in the tree.
    EXPECT_TRUE(a[7].is_number_integer()) << "an integer without fraction or exponent";
}

// Walks one array by hand in the order the reader expects: open it, ask for an element, read the
// element, ask again until there is none, then finish. The scalar carries both the text as written
// and its value, so a caller can keep the spelling that a conversion to double would lose.
TEST(JsonReader, KeepsANumberAsWritten) {
    JsonReader reader("[1.10e1]");
    ASSERT_TRUE(reader.begin_array());
    // next_element() answers two questions: the result itself tells whether reading succeeded, and
    // the bool inside it whether there is an element. The * takes the inner answer; without it the
    // check would pass on any successful call, even at the end of the array.
    ASSERT_TRUE(*reader.next_element());
    const auto n = reader.read_scalar();
    ASSERT_TRUE(n);
    // The trailing zero and the exponent are still there. Writing the double back out would give
    // some form of 11 instead.
    EXPECT_EQ(n->literal, "1.10e1");
    // 11 has an exact double representation, so comparing with plain equality is sound here.
    EXPECT_EQ(n->f, 11.0);
    // False means that the array has ended, which is not a fault. The * matters here too: without
    // it the line would ask for a failed read instead of the end of the array.
    EXPECT_FALSE(*reader.next_element());
    EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace zv::core
