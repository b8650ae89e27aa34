/*
 * Checks how an encoded picture is written to disk under a name that is still free. The calls
 * share one scratch folder and one last argument, 7, so later writes meet the files left by
 * earlier ones, and that is what brings out the numbered name. A write that fails comes back as an
 * error of kind Save.
 */
#include "zv-encode/image_file.h"

#include <gtest/gtest.h>

#include "tests/zv-encode/encode_test_support.h"
#include "zv-core/png.h"

namespace zv::encode {
namespace {

namespace fs = std::filesystem;
using ImageFileBytes = std::vector<std::uint8_t>;

ImageFileBytes unoptimised_png() {
    return core::encode_png(test::test_picture(120, 80, false).view(), true).value();
}

TEST(ImageFile, WritesUniqueImages) {
    test::ScratchDir dir;
    core::Config config;
    config.output.conflict = core::ConflictPolicy::Timestamp;
    // The optimiser stays out so that the file can be compared with the encoded bytes exactly.
    config.output.image.optimize_png = false;
    const EncodedImage png{unoptimised_png(), 120, 80, ImageFormat::Png};
    auto first = write_unique_image(dir.path(), "Shot", png, config, 7);
    auto second = write_unique_image(dir.path(), "Shot", png, config, 7);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "Shot.png");
    EXPECT_EQ(second->filename(), "Shot_007.png");
    EXPECT_EQ(test::read_bytes(*second), png.bytes) << "not handed to the optimiser";
    const EncodedImage jpeg{ImageFileBytes{0xFF, 0xD8, 0xFF}, 1, 1, ImageFormat::Jpeg};
    const EncodedImage tiff{ImageFileBytes{'I', 'I'}, 1, 1, ImageFormat::Tiff};
    EXPECT_EQ(write_unique_image(dir.path(), "Shot", jpeg, config, 7)->filename(), "Shot.jpg");
    EXPECT_EQ(write_unique_image(dir.path(), "Shot", tiff, config, 7)->filename(), "Shot.tif");
    // Shot.png is a regular file by now, so no folder can exist below it and the save must fail.
    auto bad = write_unique_image(dir.path() / "Shot.png" / "x", "Shot", png, config, 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::CoreError::Kind::Save);
}

}  // namespace
}  // namespace zv::encode
