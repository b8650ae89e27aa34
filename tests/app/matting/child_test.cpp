// The program's background-removal mode, run as the cut-out runs start it, with the real ONNX
// Runtime on tiny models the tests write: exact masks for known pictures, the subject threshold
// at its boundary, and the exit codes with their lines on the error output.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/onnx_model.h"
#include "tests/support/png_mode.h"
#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace {

namespace fs = std::filesystem;
using zv::test::ScratchDir;

const fs::path kRuntime = ZV_ORT_LIBRARY;

// A picture of one BGRA colour.
zv::core::Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra) {
    zv::core::Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < image.data.size(); i += 4)
        std::copy(bgra.begin(), bgra.end(), image.data.begin() + static_cast<long>(i));
    return image;
}

void set_pixel(zv::core::Image& image, std::size_t index, std::array<std::uint8_t, 4> bgra) {
    std::copy(bgra.begin(), bgra.end(), image.data.begin() + static_cast<long>(index * 4));
}

constexpr std::array<std::uint8_t, 4> kWhite = {255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kBlack = {0, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> kGrey = {128, 128, 128, 255};

struct ChildRun {
    int code = -1;
    std::string err;  // what it printed (nothing goes to its standard output)
    bool wrote = false;
    zv::core::Image out;
    std::string zlib_header;  // of the written file's image data
};

class MattingChild : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kRuntime)) << kRuntime << " is missing: run scripts/setup";
        ASSERT_TRUE(fs::exists(zv::test::kProgramPath)) << zv::test::kProgramPath;
    }
    fs::path model(const std::string& bytes, const std::string& name = "model.onnx") {
        const fs::path path = m_dir.path() / name;
        zv::test::onnx::write_file(path, bytes);
        return path;
    }
    fs::path input(const zv::core::Image& image) {
        auto png = zv::core::encode_png(image.view(), true);
        EXPECT_TRUE(png.has_value());
        return m_dir.write("in.png", *png);
    }
    ChildRun run(const fs::path& runtime, const fs::path& model, const fs::path& in) {
        const fs::path out = m_dir.path() / "out.png";
        fs::remove(out);
        const auto result = zv::test::run_command(
            zv::test::quote(zv::test::kProgramPath) + " --matting " + zv::test::quote(runtime) +
            " " + zv::test::quote(model) + " " + zv::test::quote(in) + " " + zv::test::quote(out));
        ChildRun r{result.status, result.out, fs::exists(out), {}};
        if (r.wrote) {
            const auto bytes = zv::test::read_bytes(out);
            r.zlib_header = zv::test::png_zlib_header(bytes);
            auto decoded = zv::core::decode_png(bytes, 100'000'000);
            EXPECT_TRUE(decoded.has_value());
            if (decoded) r.out = std::move(*decoded);
        }
        return r;
    }
    ScratchDir m_dir{"zv-matting-child"};
};

// White is subject and black background under a steep model: the cut-out keeps white pixels
// whole and clears black ones to 0, 0, 0, 0; a 1024 x 1024 picture goes through unresampled.
TEST_F(MattingChild, SteepModelCutsWhiteOutOfBlackExactly) {
    auto picture = solid(1024, 1024, kBlack);
    for (std::size_t y = 0; y < 1024; ++y)
        for (std::size_t x = 0; x < 512; ++x) set_pixel(picture, y * 1024 + x, kWhite);
    const auto r = run(kRuntime, model(zv::test::onnx::channel_mean_model(100.0f)), input(picture));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The cut-out goes back to the program as a capture: written in the PNG fast mode.
    EXPECT_EQ(r.zlib_header, "78 01");
    ASSERT_EQ(r.out.width, 1024u);
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < 1024; ++y)
        for (std::size_t x = 0; x < 1024; ++x) {
            const std::uint8_t* p = r.out.data.data() + (y * 1024 + x) * 4;
            const std::array<std::uint8_t, 4> got = {p[0], p[1], p[2], p[3]};
            const std::array<std::uint8_t, 4> want =
                x < 512 ? kWhite : std::array<std::uint8_t, 4>{0, 0, 0, 0};
            wrong += got != want;
        }
    EXPECT_EQ(wrong, 0u);
}

// Under a gentle model a uniform grey picture's mask is sigmoid(mean of the normalised channels)
// everywhere: 142 for grey 128 (0.5585 x 255 = 142.4). Resampling a uniform picture in and out
// keeps it uniform, so the single pixel of a 1 x 1 picture and a 3 x 2 picture give the same.
TEST_F(MattingChild, GentleModelGivesTheSigmoidOfTheNormalisedMean) {
    const auto gentle = model(zv::test::onnx::channel_mean_model(1.0f));
    const struct {
        const char* name;
        std::uint32_t w, h;
    } kSizes[] = {{"model-sized", 1024, 1024}, {"one-pixel", 1, 1}, {"three-by-two", 3, 2}};
    for (const auto& size : kSizes) {
        SCOPED_TRACE(size.name);
        const auto r = run(kRuntime, gentle, input(solid(size.w, size.h, kGrey)));
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(r.out.width, size.w);
        ASSERT_EQ(r.out.height, size.h);
        for (std::size_t i = 0; i < r.out.data.size(); i += 4) {
            ASSERT_EQ(r.out.data[i + 3], 142) << "pixel " << i / 4;
            ASSERT_EQ(r.out.data[i + 2], 128) << "pixel " << i / 4;
        }
    }
}

// A fully transparent picture composites to white before the model sees it: the steep model calls
// it all subject, and the cut-out stays fully transparent with its colour cleared.
TEST_F(MattingChild, TransparentPixelsCompositeOverWhite) {
    const auto r = run(kRuntime, model(zv::test::onnx::channel_mean_model(100.0f)),
                       input(solid(1024, 1024, {10, 200, 30, 0})));
    ASSERT_EQ(r.code, 0) << r.err;
    std::size_t nonzero = 0;
    for (const std::uint8_t b : r.out.data) nonzero += b != 0;
    EXPECT_EQ(nonzero, 0u);
}

// The subject threshold is 0.2 % of the mask: of 1,048,576 pixels 2,098 subject pixels
// (0.2001 %) pass and 2,097 (0.19999 %) are nothing found, with no output and nothing printed.
TEST_F(MattingChild, SubjectShareThresholdAtItsBoundary) {
    const auto steep = model(zv::test::onnx::channel_mean_model(100.0f));
    const struct {
        const char* name;
        std::size_t white;
        int code;
    } kCases[] = {{"just-enough", 2098, 0}, {"one-too-few", 2097, 3}, {"none", 0, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto picture = solid(1024, 1024, kBlack);
        // Spread over the picture, every 499th pixel.
        for (std::size_t i = 0; i < c.white; ++i) set_pixel(picture, i * 499, kWhite);
        const auto r = run(kRuntime, steep, input(picture));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.wrote, c.code == 0);
        EXPECT_EQ(r.err, "");
        if (c.code == 0) {
            std::size_t kept = 0;
            for (std::size_t i = 3; i < r.out.data.size(); i += 4) kept += r.out.data[i] == 255;
            EXPECT_EQ(kept, c.white);
        }
    }
}

// Each failure ends with its code and, for 2 and 5, one line naming it; nothing is written.
TEST_F(MattingChild, FailuresEndWithTheirCodesAndLines) {
    const auto good = model(zv::test::onnx::channel_mean_model(100.0f));
    const auto picture = input(solid(4, 4, kWhite));
    const auto not_png = m_dir.path() / "not.png";
    zv::test::write_file(not_png, std::string_view("plain text"));
    const struct {
        const char* name;
        fs::path runtime, model, in;
        int code;
        std::string err_prefix;  // the whole line when it ends with a line feed
    } kCases[] = {
        {"wrong-output-name", kRuntime,
         model(zv::test::onnx::channel_mean_model(1.0f, "mask"), "named.onnx"), picture, 4, ""},
        {"wrong-output-size", kRuntime,
         model(zv::test::onnx::channel_mean_model(1.0f, "output_image", {1, 2}), "short.onnx"),
         picture, 2, "matting: unexpected output size 1024\n"},
        {"missing-model", kRuntime, m_dir.path() / "absent.onnx", picture, 5, "matting: model: "},
        {"missing-runtime", m_dir.path() / "absent.so", good, picture, 5, "matting: onnxruntime: "},
        {"runtime-without-entry", zv::test::kProgramPath, good, picture, 5,
         "matting: onnxruntime: "},
        {"missing-input", kRuntime, good, m_dir.path() / "absent.png", 2,
         "matting: No such file or directory\n"},
        {"input-not-png", kRuntime, good, not_png, 2, "matting: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.runtime, c.model, c.in);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_FALSE(r.wrote);
        if (c.err_prefix.empty()) {
            EXPECT_EQ(r.err, "");
        } else if (c.err_prefix.back() == '\n') {
            EXPECT_EQ(r.err, c.err_prefix);
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
            EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

}  // namespace
