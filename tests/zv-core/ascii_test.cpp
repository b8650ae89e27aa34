#include "zv-core/ascii.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view lower;
    };
    const Case kCases[] = {
        {"letters and digits", "PNG-File_09.Z", "png-file_09.z"},
        {"the bytes around A and Z stay", "@[`{", "@[`{"},
        {"UTF-8 stays byte for byte", "\xC3\x89t\xC3\xA9 \xC4\xB0", "\xC3\x89t\xC3\xA9 \xC4\xB0"},
        {"high bytes are no letters", "\xC1\xDA\xFF", "\xC1\xDA\xFF"},
        {"empty", "", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(ascii_lowercase(c.text), c.lower) << c.name;
        EXPECT_TRUE(ascii_iequals(c.text, c.lower)) << c.name;
    }
}

TEST(Ascii, ComparesWithoutCaseOnly) {
    static_assert(ascii_iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(ascii_iequals("image/png", "image/pn"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9")) << "no case folding beyond ASCII";
    EXPECT_FALSE(ascii_iequals("[", "{")) << "only letters fold";
}

}  // namespace
}  // namespace zv::core
