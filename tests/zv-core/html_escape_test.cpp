/*
 * Checks that markup characters are replaced in both escaping modes, that the default mode also
 * covers quotes, and that other UTF-8 text passes through unchanged.
 */
#include "zv-core/html_escape.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(HtmlEscape, AttributesTakeTheFiveMarkupCharactersTextTheFirstThree) {
    struct Case {
        const char* text;
        const char* attribute;
        const char* plain;
    };
    const Case kCases[] = {
        {"a & b < c \"q\" d", "a &amp; b &lt; c &quot;q&quot; d", "a &amp; b &lt; c \"q\" d"},
        {"it's > 3 — ok", "it&#39;s &gt; 3 — ok", "it's &gt; 3 — ok"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
        {"plain ünïcode 😀", "plain ünïcode 😀", "plain ünïcode 😀"},
    };
    // Text that already looks escaped is escaped again: the ampersand of "&amp;" becomes "&amp;"
    // itself.
    for (const Case& c : kCases) {
        EXPECT_EQ(escape_html(c.text), c.attribute) << c.text;
        EXPECT_EQ(escape_html(c.text, HtmlEscape::Text), c.plain) << c.text;
    }
}

}  // namespace
}  // namespace zv::core
