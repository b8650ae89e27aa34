/*
 * Checks the path of a picture through face detection: the size gate, the fitting to the
 * detector's range and the mapping of boxes back to source pixels. A fake detector supplies the
 * boxes and records the size it saw and how often it was called. The result has three outcomes
 * that callers must tell apart: an error, no answer because there is no detector, and a list that
 * may be empty. The remaining tests cover the enlarged cover rectangle and the JSON text.
 */
#include "zv-ocr/faces.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/zv-ocr/fake_engine.h"

namespace zv::ocr {
namespace {

using testing::FakeFaceDetector;

core::Image grey(std::uint32_t w, std::uint32_t h) {
    return core::Image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 128)};
}

TEST(Faces, SizeGateAndFitting) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int calls;
        std::uint32_t seen_w, seen_h;
        FaceRect mapped;  // of the box {10, 20, 30, 40}
    };
    // Both sides need at least 24 pixels, and a side above 1920 is fitted. At 1921 x 100 the
    // height would be 99.95 and rounds to 100, so x and w grow by 1921 / 1920 while y and h stay
    // as they are.
    const Case kCases[] = {
        {"23 wide: no detection", 23, 500, 0, 0, 0, {}},
        {"23 high: no detection", 500, 23, 0, 0, 0, {}},
        {"24: detected", 24, 24, 1, 24, 24, {10, 20, 30, 40}},
        {"1920 kept", 1920, 1080, 1, 1920, 1080, {10, 20, 30, 40}},
        {"1921 fitted", 1921, 100, 1, 1920, 100, {10 * 1921 / 1920.f, 20, 30 * 1921 / 1920.f, 40}},
        {"3840 halved", 3840, 2160, 1, 1920, 1080, {20, 40, 60, 80}},
    };
    for (const Case& c : kCases) {
        FakeFaceDetector detector;
        detector.answer = std::vector<FaceBox>{{10, 20, 30, 40}};
        const core::Image img = grey(c.w, c.h);
        auto answer = detect_faces(detector, img.view());
        // The first test rules out an error, the second a missing detector. A picture that is too
        // small passes both and has an empty list.
        ASSERT_TRUE(answer && *answer) << c.name;
        const auto& faces = *answer;
        EXPECT_EQ(detector.calls, c.calls) << c.name;
        if (!c.calls) {
            EXPECT_TRUE(faces->empty());
            continue;
        }
        EXPECT_EQ(detector.seen_width, c.seen_w) << c.name;
        EXPECT_EQ(detector.seen_height, c.seen_h) << c.name;
        ASSERT_EQ(faces->size(), 1u);
        EXPECT_NEAR((*faces)[0].x, c.mapped.x, 0.01) << c.name;
        EXPECT_NEAR((*faces)[0].y, c.mapped.y, 0.01) << c.name;
        EXPECT_NEAR((*faces)[0].w, c.mapped.w, 0.01) << c.name;
        EXPECT_NEAR((*faces)[0].h, c.mapped.h, 0.01) << c.name;
    }
}

TEST(Faces, FailureTexts) {
    const core::Image img = grey(64, 64);
    FakeFaceDetector unsupported;
    unsupported.supported = false;
    const auto none = detect_faces(unsupported, img.view());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt) << "no detector on this machine: no answer";
    EXPECT_EQ(unsupported.calls, 0);
    FakeFaceDetector failing;
    failing.answer = std::unexpected(EngineError{"detector gone", 0x80004005});
    EXPECT_EQ(core::format_core_error(detect_faces(failing, img.view()).error()),
              "OCR: detector gone (0x80004005)");
}

TEST(Faces, CoverGrowsBy15PercentSidewaysAnd20PercentUpAndDownNeverPastTheTopLeft) {
    // A face 100 wide and 50 high grows by 15 on the left and right and by 10 above and below,
    // which gives 130 x 70.
    EXPECT_EQ(face_cover({100, 100, 100, 50}), (FaceRect{85, 90, 130, 70}));
    // The corner would be (-10, -8) and is held at 0, but the size stays 130 x 70. The cover then
    // reaches further right and down than growth alone would take it.
    EXPECT_EQ(face_cover({5, 2, 100, 50}), (FaceRect{0, 0, 130, 70}));
    EXPECT_EQ(face_cover({600, 300, 120, 150}), (FaceRect{582, 270, 156, 210}));
}

TEST(Faces, JsonAnswer) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(faces_json({}), "[]");
    // Numbers appear in their short float form, 0.1 and not the longer double value. JSON has no
    // way to write NaN, so it becomes null.
    EXPECT_EQ(faces_json({{1.5f, 2, 0.1f, nan}, {3, 4, 5, 6}}),
              R"([{"x":1.5,"y":2,"w":0.1,"h":null},{"x":3,"y":4,"w":5,"h":6}])");
}

}  // namespace
}  // namespace zv::ocr
