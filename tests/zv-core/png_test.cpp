#include "zv-core/png.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_rows.h"
#include "tests/support/inflate.h"
#include "zv-core/deflate.h"

namespace zv::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool opaque) {
    Image img{w, h, Bytes(std::size_t{w} * h * 4)};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < img.data.size(); ++i) {
        img.data[i] = (opaque && i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng());
    }
    return img;
}

Image ramp(std::uint32_t w, std::uint32_t h) {
    Image img{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            p[0] = std::uint8_t(x * 3), p[1] = std::uint8_t(y * 5), p[2] = std::uint8_t(x ^ y);
            p[3] = 255;
        }
    }
    return img;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void append_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A chunk with its length and checksum.
void append_chunk(Bytes& out, const char* type, const Bytes& body) {
    append_be32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    std::uint32_t crc = libdeflate_crc32(0, type, 4);
    crc = libdeflate_crc32(crc, body.data(), body.size());
    append_be32(out, crc);
}

struct Chunk {
    std::string type;
    std::size_t offset;  // of the length field
    std::uint32_t length;
};

std::vector<Chunk> chunks_of(const Bytes& png) {
    std::vector<Chunk> out;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t len = be32(&png[pos]);
        if (png.size() - pos - 12 < len) break;  // cut short
        out.push_back({std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4), pos, len});
        pos += 12 + std::size_t{len};
    }
    return out;
}

// The pixels as an independent decoder sees them, converted to B, G, R, A.
std::optional<Image> decode_with_libpng(const Bytes& png) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
    img.format = PNG_FORMAT_BGRA;
    Image out{img.width, img.height, Bytes(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, out.data.data(), 0, nullptr)) return std::nullopt;
    return out;
}

struct LibpngFixture {
    std::uint32_t width, height;
    int bit_depth, colour_type;
    Bytes rows;  // packed rows as libpng takes them
    std::vector<png_color> palette;
    Bytes trns;
    bool interlaced = false;
};

void on_write(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// Writes a fixture with libpng itself, in forms our encoder never produces.
Bytes write_with_libpng(const LibpngFixture& f) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, on_write, nullptr);
    png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.colour_type,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty()) {
        png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
    }
    if (!f.trns.empty()) {
        png_set_tRNS(png, info, f.trns.data(), static_cast<int>(f.trns.size()), nullptr);
    }
    png_write_info(png, info);
    const std::size_t row_bytes = f.rows.size() / f.height;
    std::vector<png_bytep> rows(f.height);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        rows[y] = const_cast<png_bytep>(f.rows.data() + y * row_bytes);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Runs pngcheck -v on the bytes and returns its output, with the exit status.
std::pair<std::string, int> pngcheck(const Bytes& png) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zv_png_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "check.png";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    std::string out;
    FILE* p = popen(("pngcheck -v '" + path.string() + "' 2>&1").c_str(), "r");
    if (p == nullptr) return {"", -1};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    std::filesystem::remove_all(dir);
    return {out, status};
}

// -------------------------------------------------------------------------------------------

TEST(EncodePng, LayoutColourTypeAndRoundTrip) {
    Image opaque = ramp(37, 23);
    Image one_translucent = opaque;
    one_translucent.pixel(36, 22)[3] = 254;  // the last pixel only
    Image translucent = noise(64, 17, 7, false);
    struct Case {
        const char* name;
        const Image* img;
        std::uint8_t colour_type;
        const char* pngcheck_form;
    };
    const Case kCases[] = {
        {"every pixel opaque", &opaque, 2, "24-bit RGB, non-interlaced"},
        {"one pixel at 254", &one_translucent, 6, "32-bit RGB+alpha, non-interlaced"},
        {"translucent noise", &translucent, 6, "32-bit RGB+alpha, non-interlaced"},
    };
    for (const Case& c : kCases) {
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : " level 6"));
            auto png = encode_png(c.img->view(), fast);
            ASSERT_TRUE(png);

            std::vector<std::string> types;
            for (const Chunk& ch : chunks_of(*png)) {
                if (types.empty() || types.back() != ch.type || ch.type != "IDAT") {
                    types.push_back(ch.type);
                }
            }
            EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "sRGB", "IDAT", "IEND"}));
            EXPECT_EQ((*png)[8 + 8 + 9], c.colour_type);  // IHDR colour type byte
            EXPECT_EQ((*png)[8 + 8 + 8], 8);              // bit depth

            const auto chunks = chunks_of(*png);
            const std::uint8_t* zlib = png->data() + chunks[2].offset + 8;
            EXPECT_EQ(zlib[0], 0x78);
            EXPECT_EQ(zlib[1], fast ? 0x01 : 0x9C);
            const std::uint8_t srgb = (*png)[chunks[1].offset + 8];
            EXPECT_EQ(chunks[1].length, 1u);
            EXPECT_EQ(srgb, 0);

            const auto [report, status] = pngcheck(*png);
            EXPECT_EQ(status, 0) << report;
            EXPECT_NE(report.find(c.pngcheck_form), std::string::npos) << report;
            EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
            EXPECT_NE(report.find("chunk sRGB"), std::string::npos) << report;

            auto theirs = decode_with_libpng(*png);
            ASSERT_TRUE(theirs);
            EXPECT_EQ(*theirs, *c.img);
            auto ours = decode_png(*png, kMaxPngPixels);
            ASSERT_TRUE(ours);
            EXPECT_EQ(*ours, *c.img);
        }
    }
}

TEST(EncodePng, RoundTripsOverShapesAndContent) {
    struct Case {
        std::uint32_t w, h;
        bool opaque;
    };
    const Case kCases[] = {{1, 1, true},   {1, 1, false},   {1, 300, true},  {300, 1, false},
                           {257, 3, true}, {33, 65, false}, {600, 400, true}};
    std::uint32_t seed = 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Image img = seed % 2 ? noise(c.w, c.h, seed, c.opaque) : ramp(c.w, c.h);
        ++seed;
        for (const bool fast : {true, false}) {
            auto png = encode_png(img.view(), fast);
            ASSERT_TRUE(png);
            auto back = decode_png(*png, kMaxPngPixels);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, img);
        }
    }
}

// The filter byte of every row, from the file's image data.
std::vector<std::uint8_t> row_filters(const Bytes& png, std::size_t row_bytes, std::uint32_t h) {
    Bytes stream;
    for (const Chunk& c : chunks_of(png)) {
        if (c.type != "IDAT") continue;
        stream.insert(stream.end(), png.begin() + std::ptrdiff_t(c.offset + 8),
                      png.begin() + std::ptrdiff_t(c.offset + 8 + c.length));
    }
    Bytes raw((row_bytes + 1) * h);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto r = libdeflate_zlib_decompress(d, stream.data(), stream.size(), raw.data(),
                                              raw.size(), nullptr);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS) return {};
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < h; ++y) out.push_back(raw[y * (row_bytes + 1)]);
    return out;
}

// The filter (1 Sub, 2 Up, 3 Average, 4 Paeth) with the smallest sum of absolute values of its
// output bytes taken as signed, the first of equal sums winning, computed byte by byte.
std::vector<std::uint8_t> expected_filters(const Image& img, bool rgba) {
    const std::size_t bpp = rgba ? 4 : 3, n = img.width * bpp;
    std::vector<std::uint8_t> out;
    Bytes prev(n, 0), cur(n);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const std::uint8_t* p = img.pixel(x, y);
            const std::uint8_t rgb[4] = {p[2], p[1], p[0], p[3]};
            std::memcpy(&cur[x * bpp], rgb, bpp);
        }
        std::uint64_t sums[4] = {};
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i];
            const int c = i >= bpp ? prev[i - bpp] : 0;
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int outs[4] = {cur[i] - a, cur[i] - b, cur[i] - (a + b) / 2, cur[i] - pred};
            for (int f = 0; f < 4; ++f) sums[f] += std::abs(int(std::int8_t(outs[f] & 0xFF)));
        }
        out.push_back(std::uint8_t(1 + (std::min_element(sums, sums + 4) - sums)));
        std::swap(prev, cur);
    }
    return out;
}

// Rows equal to the row above: black ones (where Sub ties Up at zero), grey ones, and a black
// first row (filtered against the zeros above the picture).
Image repeated_rows() {
    Image img = noise(40, 24, 24, true);
    for (std::uint32_t y = 0; y < 24; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            if (y < 3 || (y >= 8 && y < 12)) p[0] = p[1] = p[2] = 0;
            if (y >= 15 && y < 19) p[0] = p[1] = p[2] = 90;
        }
    }
    return img;
}

TEST(EncodePng, EachRowTakesTheFilterWithTheSmallestSum) {
    Image blocks = ramp(45, 40);  // flat bands, steps and ramps favour different filters
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 0; x < 45; ++x) {
            std::uint8_t* p = blocks.pixel(x, y);
            if (y % 10 < 3) p[0] = p[1] = p[2] = 200;
            if (y % 10 >= 7) p[1] = std::uint8_t(y * 9);
        }
    }
    struct Case {
        const char* name;
        Image img;
        bool rgba;
    };
    const Case kCases[] = {
        {"opaque noise, width off the vector size", noise(37, 20, 21, true), false},
        {"translucent noise", noise(29, 20, 22, false), true},
        {"bands and ramps", blocks, false},
        {"one pixel wide", noise(1, 30, 23, false), true},
        {"black and grey rows repeated", repeated_rows(), false},
    };
    for (const Case& c : kCases) {
        for (const bool fast : {true, false}) {
            auto png = encode_png(c.img.view(), fast);
            ASSERT_TRUE(png);
            const std::size_t row_bytes = c.img.width * (c.rgba ? 4 : 3);
            EXPECT_EQ(row_filters(*png, row_bytes, c.img.height), expected_filters(c.img, c.rgba))
                << c.name;
        }
    }
}

// A screen-like picture large enough for strips: flat bands, repeated rows, text-like noise.
Image screen_like(std::uint32_t w, std::uint32_t h, bool opaque) {
    Image img = ramp(w, h);
    std::mt19937 rng(5);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            if ((y / 40) % 3 == 0) p[0] = p[1] = p[2] = 240;
            if ((y / 40) % 3 == 1 && rng() % 7 == 0) p[0] = p[1] = p[2] = 20;
            if (!opaque) p[3] = static_cast<std::uint8_t>(x + y);
        }
    }
    return img;
}

// The fast mode's strips, each its own segment, make one stream that libpng, pngcheck and a
// separate inflater (libdeflate) all read back exactly, with the same row filters as one pass.
// A screen-like picture, opaque but for its last pixel, which only the last strip sees.
Image late_translucent(std::uint32_t w, std::uint32_t h) {
    Image img = screen_like(w, h, true);
    img.pixel(w - 1, h - 1)[3] = 200;
    return img;
}

struct StripCase {
    const char* name;
    Image (*make)();
    bool rgba;
    bool several_strips_per_thread = false;
};

// The larger pictures are large enough for more strips than threads (each thread then takes
// several in turn), with a row count that leaves the last strip short.
constexpr StripCase kStripCases[] = {
    {"opaque screen", [] { return screen_like(1280, 1000, true); }, false},
    {"translucent, rows not a multiple of the strips", [] { return screen_like(1111, 997, false); },
     true},
    {"translucent in its last pixel only", [] { return late_translucent(1280, 1000); }, true},
    {"more strips than threads, opaque", [] { return screen_like(2000, 1501, true); }, false, true},
    {"more strips than threads, translucent in the last pixel",
     [] { return late_translucent(2000, 1501); }, true, true},
};

// One test per picture.
class PngStrips : public testing::TestWithParam<std::size_t> {};

TEST_P(PngStrips, OnSeveralThreadsFormOneValidStream) {
    const StripCase& c = kStripCases[GetParam()];
    const Image img = c.make();
    const std::size_t row_bytes = img.width * (c.rgba ? 4 : 3);
    const auto filters = expected_filters(img, c.rgba);
    for (const unsigned threads : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
        auto png = encode_png(img.view(), true, threads);
        ASSERT_TRUE(png);
        EXPECT_EQ((*png)[8 + 8 + 9], c.rgba ? 6 : 2);  // IHDR colour type byte
        auto ours = decode_png(*png, kMaxPngPixels);
        ASSERT_TRUE(ours);
        EXPECT_TRUE(*ours == img);
        auto theirs = decode_with_libpng(*png);
        ASSERT_TRUE(theirs);
        EXPECT_TRUE(*theirs == img);
        EXPECT_EQ(row_filters(*png, row_bytes, img.height), filters);
        const auto [text, status] = pngcheck(*png);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("No errors"), std::string::npos) << text;
        // Every strip but the last ends on an empty stored block.
        Bytes stream;
        for (const Chunk& ch : chunks_of(*png)) {
            if (ch.type != "IDAT") continue;
            stream.insert(stream.end(), png->begin() + std::ptrdiff_t(ch.offset + 8),
                          png->begin() + std::ptrdiff_t(ch.offset + 8 + ch.length));
        }
        const Bytes flush = {0x00, 0x00, 0xFF, 0xFF};
        std::size_t flushes = 0;
        for (auto it = stream.begin();
             (it = std::search(it, stream.end(), flush.begin(), flush.end())) != stream.end();
             ++it) {
            ++flushes;
        }
        EXPECT_GE(flushes, threads - 1);
        if (c.several_strips_per_thread && threads > 1) {
            EXPECT_GE(flushes, 2 * threads - 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PngStrips, test::row_indices(kStripCases),
                         test::row_names(kStripCases));

// The stream's IDAT chunks are cut piece by piece (each thread's strip, the last piece with the
// checksum the strips' checksums make): every chunk carries the CRC of its own type and bytes,
// none is empty or longer than 256 KiB, and the chunks joined are one zlib stream that an
// independent inflater reads, Adler-32 included, as exactly the filtered rows.
TEST(EncodePng, StripsJoinIntoChunksThatEachCheckOut) {
    struct Case {
        const char* name;
        Image img;
        bool fast;
    };
    // Noise compresses to more than a chunk per strip; the screen to far less.
    const Case kCases[] = {
        {"opaque noise, strips longer than a chunk", noise(1600, 1200, 4, true), true},
        {"translucent noise", noise(1200, 1000, 6, false), true},
        {"screen, strips shorter than a chunk", screen_like(2000, 1501, true), true},
        {"level 6, one piece", noise(700, 500, 8, true), false},
    };
    for (const Case& c : kCases) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const auto png = encode_png(c.img.view(), c.fast, threads);
            ASSERT_TRUE(png);
            Bytes stream;
            std::size_t idats = 0;
            for (const Chunk& ch : chunks_of(*png)) {
                const std::uint8_t* body = png->data() + ch.offset + 8;
                const std::uint32_t crc = libdeflate_crc32(
                    libdeflate_crc32(0, png->data() + ch.offset + 4, 4), body, ch.length);
                EXPECT_EQ(be32(body + ch.length), crc) << ch.type << " at " << ch.offset;
                if (ch.type != "IDAT") continue;
                ++idats;
                EXPECT_GT(ch.length, 0u);
                EXPECT_LE(ch.length, 256u * 1024);
                stream.insert(stream.end(), body, body + ch.length);
            }
            EXPECT_GE(idats, stream.size() / (256 * 1024) + 1);
            const bool rgba = (*png)[8 + 8 + 9] == 6;
            const std::size_t filtered =
                (std::size_t{c.img.width} * (rgba ? 4 : 3) + 1) * c.img.height;
            const auto rows = test::libdeflate_inflate(stream, filtered);
            ASSERT_TRUE(rows);
            EXPECT_EQ(rows->size(), filtered);
            const auto back = decode_with_libpng(*png);
            ASSERT_TRUE(back);
            EXPECT_TRUE(*back == c.img);
        }
    }
}

// Several callers encode at once in the fast mode, each picture's strips on threads of its own
// taking each other's rows: pictures of other widths and of both forms (RGB, and RGBA found at
// the last pixel) come out exactly, whatever is encoded beside them.
TEST(EncodePng, StripsOfPicturesEncodedAtOnceStayApart) {
    const Image pictures[] = {screen_like(2000, 1501, true), screen_like(1111, 997, false),
                              late_translucent(1280, 1000), screen_like(1600, 700, true)};
    std::atomic<int> wrong = 0;
    {
        std::vector<std::jthread> callers;
        for (unsigned t = 0; t < 3; ++t) {
            callers.emplace_back([&, t] {
                for (unsigned round = 0; round < 4; ++round) {
                    const Image& img = pictures[(t + round) % 4];
                    const auto png = encode_png(img.view(), true, 4);
                    if (!png) {
                        ++wrong;
                        continue;
                    }
                    const auto back = decode_png(*png, kMaxPngPixels);
                    if (!back || !(*back == img)) ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A photograph-like picture: smooth shapes under grain, which filters to small noise around
// zero. Four-byte repeats turn up in it by chance; taken from far away they cost more than the
// literals they replace, and a strip starting afresh took them where one pass did not.
TEST(EncodePng, StripsOfAPhotographCostWhatOnePassCosts) {
    Image img{3840, 2160, Bytes(std::size_t{3840} * 2160 * 4)};
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 4.0f);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const float u = float(x) / float(img.width), v = float(y) / float(img.height);
            const float base = 110 + 60 * std::sin(u * 7.1f + v * 2.3f) * std::cos(v * 5.7f - u);
            const float sky = 90 * (1 - v) + 40 * std::sin(u * 19.0f) * std::sin(v * 23.0f);
            const float ch[3] = {base + sky * 0.8f, base * 0.9f + sky * 0.4f, base * 0.7f + 30};
            std::uint8_t* p = img.pixel(x, y);
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(std::clamp(ch[k] + grain(rng), 0.0f, 255.0f));
            p[3] = 255;
        }
    }
    const auto one = encode_png(img.view(), true, 1);
    const auto four = encode_png(img.view(), true, 4);
    ASSERT_TRUE(one && four);
    EXPECT_LT(double(four->size()), 1.002 * double(one->size()))
        << four->size() << " in four strips, " << one->size() << " in one pass";
    const auto back = decode_png(*four, kMaxPngPixels);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == img);
}

TEST(Adler32Combine, MatchesOnePassOverBothParts) {
    std::mt19937 rng(9);
    Bytes data(200'000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Splits around the modulus 65521 and the lengths zlib sums in one go (5552).
    const std::size_t kSplits[][2] = {{0, 0},         {0, 1},       {1, 0},
                                      {1, 1},         {5552, 5553}, {65520, 1},
                                      {65521, 65521}, {1, 65522},   {100'000, 99'999},
                                      {3, 199'997}};
    for (const auto& split : kSplits) {
        const std::size_t a = split[0], b = split[1];
        const std::uint32_t whole = libdeflate_adler32(1, data.data(), a + b);
        const std::uint32_t first = libdeflate_adler32(1, data.data(), a);
        const std::uint32_t second = libdeflate_adler32(1, data.data() + a, b);
        EXPECT_EQ(adler32_combine(first, second, b), whole) << a << " + " << b;
    }
    // All 0xFF bytes push both sums to their largest values.
    const Bytes ones(70'000, 0xFF);
    EXPECT_EQ(adler32_combine(libdeflate_adler32(1, ones.data(), 30'000),
                              libdeflate_adler32(1, ones.data(), 40'000), 40'000),
              libdeflate_adler32(1, ones.data(), 70'000));
}

TEST(EncodePng, ReadsOnlyTheViewsOwnPixels) {
    const Image wide = noise(50, 20, 3, false);
    // The 10 x 5 window at (7, 4).
    const ImageView win{wide.pixel(7, 4), wide.data.size() - (4 * 50 + 7) * 4, wide.stride(), 10,
                        5};
    auto png = encode_png(win, true);
    ASSERT_TRUE(png);
    auto back = decode_png(*png, kMaxPngPixels);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, 10u);
    ASSERT_EQ(back->height, 5u);
    for (std::uint32_t y = 0; y < 5; ++y) {
        EXPECT_EQ(0, std::memcmp(back->pixel(0, y), wide.pixel(7, 4 + y), 40)) << y;
    }
}

TEST(EncodePng, SizeLimitsAndZeroSides) {
    const std::uint8_t dummy[4] = {};
    struct Case {
        const char* name;
        std::uint32_t w, h;
        CoreError expect;
    };
    const Case kCases[] = {
        {"one row above the limit", 16385, 16384, CoreError::too_large(16385, 16384)},
        {"one pixel above the limit", 268'435'457, 1, CoreError::too_large(268'435'457, 1)},
        {"sides whose product overflows 32 bits", 65536, 65536, CoreError::too_large(65536, 65536)},
        {"zero width", 0, 10, CoreError::encode("Zero width not allowed")},
        {"zero height", 10, 0, CoreError::encode("Zero height not allowed")},
    };
    for (const Case& c : kCases) {
        // The limit is checked before the pixels are touched: the view holds only 4 bytes.
        const ImageView v{dummy, sizeof dummy, std::size_t{c.w} * 4, c.w, c.h};
        auto r = encode_png(v, true);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expect) << c.name;
    }
}

// -------------------------------------------------------------------------------------------

TEST(DecodePng, ConvertsEveryColourForm) {
    struct Case {
        const char* name;
        LibpngFixture fixture;
        Bytes expect;  // B, G, R, A of every pixel
    };
    const Case kCases[] = {
        {"16-bit RGB keeps the high bytes",
         {2,
          1,
          16,
          PNG_COLOR_TYPE_RGB,
          {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0, 1, 2, 3}},
         {0x9A, 0x56, 0x12, 255, 2, 0, 0xFF, 255}},
        {"1-bit grey gives 0 and 255",
         {4, 1, 1, PNG_COLOR_TYPE_GRAY, {0b1010'0000}},
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
        {"palette with tRNS gives the palette alpha",
         {3,
          1,
          8,
          PNG_COLOR_TYPE_PALETTE,
          {0, 1, 2},
          {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}},
          {0, 128}},
         {30, 20, 10, 0, 60, 50, 40, 128, 90, 80, 70, 255}},
        {"grey with alpha",
         {2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {7, 8, 200, 255}},
         {7, 7, 7, 8, 200, 200, 200, 255}},
        {"8-bit RGB",
         {1, 2, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6}},
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"interlaced RGBA",
         {3,
          3,
          8,
          PNG_COLOR_TYPE_RGBA,
          {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36},
          {},
          {},
          true},
         {3,  2,  1,  4,  7,  6,  5,  8,  11, 10, 9,  12, 15, 14, 13, 16, 19, 18,
          17, 20, 23, 22, 21, 24, 27, 26, 25, 28, 31, 30, 29, 32, 35, 34, 33, 36}},
    };
    for (const Case& c : kCases) {
        const Bytes file = write_with_libpng(c.fixture);
        ASSERT_FALSE(file.empty()) << c.name;
        auto img = decode_png(file, kMaxPngPixels);
        ASSERT_TRUE(img) << c.name << ": " << img.error().text;
        EXPECT_EQ(img->width, c.fixture.width) << c.name;
        EXPECT_EQ(img->height, c.fixture.height) << c.name;
        EXPECT_EQ(img->data, c.expect) << c.name;
    }
}

// A file whose header declares the given size, with a tiny (wrong) image stream after it.
Bytes crafted_header(std::uint32_t w, std::uint32_t h) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    append_be32(ihdr, w);
    append_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    append_chunk(png, "IHDR", ihdr);
    append_chunk(png, "IDAT", {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    append_chunk(png, "IEND", {});
    return png;
}

TEST(DecodePng, PixelLimitComesBeforeAnyPixelBuffer) {
    struct Case {
        const char* name;
        Bytes file;
        std::uint64_t max_pixels;
        std::optional<CoreError> expect;  // nothing: decodes
    };
    const Image at_limit = ramp(40, 25);
    const Image above = ramp(40, 26);
    const Case kCases[] = {
        {"40x25 within 1000", *encode_png(at_limit.view(), true), 1000, std::nullopt},
        {"40x26 above 1000", *encode_png(above.view(), true), 1000, CoreError::too_large(40, 26)},
        // 10^10 pixels: a pixel buffer for it could never be made, so only the early check
        // can give TooLarge here.
        {"crafted 100000x100000 header", crafted_header(100000, 100000), kMaxPngPixels,
         CoreError::too_large(100000, 100000)},
        {"crafted header at the largest PNG size", crafted_header(0x7FFFFFFF, 0x7FFFFFFF),
         kMaxPngPixels, CoreError::too_large(0x7FFFFFFF, 0x7FFFFFFF)},
    };
    for (const Case& c : kCases) {
        auto r = decode_png(c.file, c.max_pixels);
        if (!c.expect) {
            EXPECT_TRUE(r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), *c.expect) << c.name;
    }
    // Within the limit, the wrong image stream is reported as a decode failure.
    auto small = decode_png(crafted_header(100, 100), kMaxPngPixels);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, CoreError::Kind::Decode);
}

TEST(DecodePng, NotPngTruncatedAndCorruptGiveDecodeErrors) {
    const auto str = [](std::string s) { return Bytes(s.begin(), s.end()); };
    for (const Bytes& junk : {Bytes{}, str("GIF89a"), str("not a png file at all"),
                              Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}) {
        auto r = decode_png(junk, kMaxPngPixels);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CoreError::Kind::Decode);
        EXPECT_FALSE(r.error().text.empty());
    }

    const Image img = noise(23, 19, 11, false);
    const Bytes png = *encode_png(img.view(), true);
    const auto chunks = chunks_of(png);
    const std::size_t image_data_end =
        chunks[chunks.size() - 2].offset + 12 + chunks[chunks.size() - 2].length;
    // Every cut before the end of the image data fails.
    for (std::size_t len = 0; len < image_data_end; ++len) {
        auto r = decode_png(std::span(png.data(), len), kMaxPngPixels);
        ASSERT_FALSE(r) << "cut at " << len;
        ASSERT_EQ(r.error().kind, CoreError::Kind::Decode) << "cut at " << len;
    }
    // A flipped bit in the image data is caught by a checksum.
    Bytes flipped = png;
    flipped[chunks[2].offset + 8 + 20] ^= 0x10;
    auto r = decode_png(flipped, kMaxPngPixels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Decode);
    EXPECT_FALSE(r.error().text.empty());
}

// Rewrites every chunk checksum so that damage reaches the decoder's deeper checks.
void fix_checksums(Bytes& png) {
    for (const Chunk& c : chunks_of(png)) {
        const std::size_t body = c.offset + 4;
        const std::uint32_t crc = libdeflate_crc32(0, &png[body], 4 + std::size_t{c.length});
        for (int i = 0; i < 4; ++i) {
            png[body + 4 + c.length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        }
    }
}

TEST(DecodePng, BoundedFuzzNeverCrashes) {
    const Image shapes[] = {noise(31, 7, 5, false), ramp(16, 16), noise(5, 40, 9, true)};
    std::mt19937 rng(1234);
    int decoded = 0, failed = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const Image& src = shapes[iter % 3];
        Bytes png = *encode_png(src.view(), iter % 2 == 0);
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0:
                    png[rng() % png.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    png[8 + rng() % (png.size() - 8)] ^= std::uint8_t(1u << (rng() % 8));
                    break;
                case 2:
                    png.resize(8 + rng() % (png.size() - 8));
                    break;
                default:
                    png.insert(png.begin() + 8 + rng() % (png.size() - 8),
                               static_cast<std::uint8_t>(rng()));
            }
            if (png.size() <= 8) break;
        }
        if (iter % 2 == 1 && png.size() > 8) fix_checksums(png);
        auto r = decode_png(png, 1u << 20);
        if (r) {
            ++decoded;
            ASSERT_EQ(r->data.size(), std::size_t{r->width} * r->height * 4);
        } else {
            ++failed;
            const auto k = r.error().kind;
            ASSERT_TRUE(k == CoreError::Kind::Decode || k == CoreError::Kind::TooLarge)
                << debug_core_error(r.error());
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(decoded + failed, 3000);
}

// A zlib stream of 1 + 258 x `matches` zero bytes: one literal, then the longest match at
// distance 1 over and over, in one block with the fixed code.
Bytes zero_bomb(std::uint32_t matches) {
    Bytes out = {0x78, 0x01};
    std::uint64_t acc = 0;
    int bits = 0;
    const auto put = [&](std::uint32_t v, int n) {
        acc |= std::uint64_t{v} << bits;
        bits += n;
        while (bits >= 8) out.push_back(static_cast<std::uint8_t>(acc)), acc >>= 8, bits -= 8;
    };
    const auto put_code = [&](std::uint32_t code, int n) {  // Huffman codes go most bit first
        std::uint32_t r = 0;
        for (int i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
        put(r, n);
    };
    put(1, 1);          // last block
    put(1, 2);          // fixed code
    put_code(0x30, 8);  // literal 0
    for (std::uint32_t i = 0; i < matches; ++i) {
        put_code(0xC5, 8);  // length 258
        put_code(0, 5);     // distance 1
    }
    put_code(0, 7);  // end of block
    if (bits > 0) put(0, 8 - bits);
    const std::uint64_t n = 1 + std::uint64_t{258} * matches;
    append_be32(out, static_cast<std::uint32_t>((n % 65521) << 16 | 1));  // Adler-32 of zeros
    return out;
}

TEST(DecodePng, CompressedTextBombIsSkippedWithinTheMemoryCap) {
    // A zTXt chunk that inflates to 258 MiB of zeros, four times the cap, precedes the image.
    {
        // The fixture itself is a sound stream: a small one inflates to its zeros.
        const Bytes small = zero_bomb(100);
        Bytes plain(1 + 258 * 100, 1);
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        std::size_t got = 0;
        EXPECT_EQ(libdeflate_zlib_decompress(d, small.data(), small.size(), plain.data(),
                                             plain.size(), &got),
                  LIBDEFLATE_SUCCESS);
        libdeflate_free_decompressor(d);
        EXPECT_EQ(got, plain.size());
        EXPECT_EQ(plain, Bytes(plain.size(), 0));
    }
    const Image img = ramp(8, 8);
    const Bytes good = *encode_png(img.view(), true);
    Bytes body = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const Bytes stream = zero_bomb(1u << 20);
    body.insert(body.end(), stream.begin(), stream.end());

    const auto chunks = chunks_of(good);
    Bytes bomb(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(chunks[2].offset));
    append_chunk(bomb, "zTXt", body);
    bomb.insert(bomb.end(), good.begin() + static_cast<std::ptrdiff_t>(chunks[2].offset),
                good.end());
    auto r = decode_png(bomb, kMaxPngPixels);
    ASSERT_TRUE(r) << debug_core_error(r.error());
    EXPECT_EQ(*r, img);
}

}  // namespace
}  // namespace zv::core
