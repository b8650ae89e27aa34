// The image format and file type table: every name of a format leads back to the same format.

#include "zv-core/image_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zv-core/ascii.h"

namespace zv::core {
namespace {

TEST(ImageTypes, EveryFormatsNamesLeadBackToIt) {
    std::set<std::string_view> words, extensions, log_names;
    for (std::size_t i = 0; i < kImageFormats.size(); ++i) {
        const ImageFormatNames& names = kImageFormats[i];
        SCOPED_TRACE(std::string(names.word));
        // The stored setting is the position: the row at position i is format i.
        EXPECT_EQ(static_cast<std::size_t>(names.format), i);
        EXPECT_EQ(&image_format_names(names.format), &names);
        EXPECT_EQ(kImageFormatWords[i], names.word);
        // The extension it is written with is a file type that exports as it, served as its type.
        const ImageFileType* type = image_file_type(names.extension);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->format, names.format);
        EXPECT_EQ(type->mime, names.mime);
        EXPECT_EQ(ascii_lowercase(names.log_name), names.word);
        words.insert(names.word);
        extensions.insert(names.extension);
        log_names.insert(names.log_name);
    }
    EXPECT_EQ(words.size(), kImageFormats.size());
    EXPECT_EQ(extensions.size(), kImageFormats.size());
    EXPECT_EQ(log_names.size(), kImageFormats.size());
    // An out-of-range value reads as PNG.
    EXPECT_EQ(image_format_names(static_cast<ImageFormat>(200)).format, ImageFormat::Png);
}

TEST(ImageTypes, FileTypesAreLowerCaseUniqueAndTheViewersComeFirst) {
    std::set<std::string_view> seen;
    bool viewer_part = true;
    for (const ImageFileType& type : kImageFileTypes) {
        SCOPED_TRACE(std::string(type.extension));
        EXPECT_EQ(ascii_lowercase(type.extension), type.extension);
        EXPECT_TRUE(seen.insert(type.extension).second) << "listed twice";
        EXPECT_EQ(image_file_type(type.extension), &type);
        EXPECT_TRUE(type.mime.starts_with("image/"));
        EXPECT_TRUE(type.shared_mime.starts_with("image/"));
        if (!type.viewer) viewer_part = false;
        EXPECT_TRUE(!type.viewer || viewer_part) << "a viewer type after the others";
    }
    EXPECT_EQ(kViewerImageExtensions.size(), 9u);
    EXPECT_EQ(image_file_type("PNG"), nullptr) << "compared byte for byte";
    EXPECT_EQ(image_file_type(""), nullptr);
}

}  // namespace
}  // namespace zv::core
