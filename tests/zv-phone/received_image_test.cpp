/*
 * Builds JPEG and PNG byte strings in memory and checks what read_exif_orientation and
 * decode_received_image make of them. The encoders produce whole pictures; small helpers then cut
 * them short, change the size in their header or insert Exif segments, so that a test varies one
 * thing about a known picture. Decoded pixels are read as four bytes in blue, green, red, alpha
 * order. The test on oversized claims also compares the peak resident memory of the process with
 * its level before the call, so nothing else in the process should allocate much meanwhile.
 */
#include "zv-phone/received_image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/png.h"
#include "zv-phone/crypto.h"

namespace zv::phone {
namespace {

// A 3 by 2 grid of 16-pixel blocks in six far-apart colours (R, G, B): every one of the eight
// orientations puts them somewhere else.
constexpr std::array<std::array<std::uint8_t, 3>, 6> kColours = {{
    {230, 20, 20},
    {20, 230, 20},
    {20, 20, 230},
    {240, 240, 240},
    {15, 15, 15},
    {230, 230, 20},
}};
// The grid is 48 by 32 pixels. With libjpeg's default 4:2:0 chroma a coding unit is 16 by 16
// pixels, so each unit holds one flat colour and the loss inside a block stays small.
constexpr std::uint32_t kBlock = 16, kW = 3 * kBlock, kH = 2 * kBlock;

// Fills an RGB buffer from kColours and compresses it into memory with libjpeg at quality 95. The
// result is an ordinary JPEG without an Exif segment, which the tests then alter; the returned
// Bytes own their copy of the data.
Bytes encode_grid_jpeg() {
    std::vector<std::uint8_t> rgb(std::size_t{kW} * kH * 3);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            // Row of blocks times three plus column of blocks: pixel (40, 20) lies in row 1,
            // column 2, which is index 5, the yellow one.
            const auto& c = kColours[(y / kBlock) * 3 + x / kBlock];
            std::copy(c.begin(), c.end(), rgb.begin() + (std::size_t{y} * kW + x) * 3);
        }
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it. The standard one ends the process on a fatal error, so the calls below have no
    // failure path.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Starting from a null pointer and size zero makes the library allocate the output itself and
    // grow it as needed. Both variables get their final values only in jpeg_finish_compress and
    // must not be read earlier.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = kW;
    cinfo.image_height = kH;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. They also choose a
    // quality of their own, so jpeg_set_quality has to follow them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < kH) {
        JSAMPROW row = rgb.data() + std::size_t{cinfo.next_scanline} * kW * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(out, out + size);
    // The library leaves the memory buffer to the caller: jpeg_destroy_compress does not free it.
    // The bytes were copied out just before.
    std::free(out);
    jpeg_destroy_compress(&cinfo);
    return bytes;
}

// A w by h picture with detail everywhere (so that no part of its stream is nearly empty), as a
// baseline or a progressive JPEG with 4:2:0 chroma.
Bytes encode_noise_jpeg(std::uint32_t w, std::uint32_t h, bool progressive) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    // A fixed seed gives the same picture, and so the same stream length, in every run. The
    // unsigned multiplication wraps by design, and the top byte is taken because the low bits of
    // such a generator repeat after short periods.
    std::uint32_t seed = 12345;
    for (auto& v : rgb) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(seed >> 24);
    }
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    // The scan script is built from the components that jpeg_set_defaults has set up, so this
    // comes after the defaults and before compression starts. The frame header is then marked FF
    // C2 instead of FF C0.
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < h) {
        JSAMPROW row = rgb.data() + std::size_t{cinfo.next_scanline} * w * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(out, out + size);
    std::free(out);
    jpeg_destroy_compress(&cinfo);
    return bytes;
}

// The frame header's height and width set to h by w.
Bytes with_frame_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
    // The search begins after the two-byte start marker, and its bound keeps the last byte
    // written, i + 8, inside the buffer. Only the first frame header found is changed; without one
    // the bytes come back as they were.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            // After the marker come two bytes of length and one of precision, so the height is at
            // offset 5 and the width at offset 7, both high byte first. A height of 6000 is 0x1770
            // and is stored as 17 70. The compressed data is left alone, so it no longer fills the
            // claimed frame.
            jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(h);
            jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(w);
            break;
        }
    }
    return jpeg;
}

// n must not exceed the size of the input, as the end iterator is computed without a check.
Bytes first_bytes(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + n);
}

// A PNG of the given header whose image data is a few bytes.
Bytes png_claiming(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type, bool interlaced) {
    Bytes out(core::kPngSignature.begin(), core::kPngSignature.end());
    // PNG stores its numbers high byte first: a width of 4000 is written as 00 00 0F A0. After the
    // two sizes come the bit depth of 8, the colour type (0 grey, 2 RGB, 6 RGBA), the compression
    // and filter methods, and the interlace flag.
    const Bytes ihdr = {static_cast<std::uint8_t>(w >> 24),
                        static_cast<std::uint8_t>(w >> 16),
                        static_cast<std::uint8_t>(w >> 8),
                        static_cast<std::uint8_t>(w),
                        static_cast<std::uint8_t>(h >> 24),
                        static_cast<std::uint8_t>(h >> 16),
                        static_cast<std::uint8_t>(h >> 8),
                        static_cast<std::uint8_t>(h),
                        8,
                        colour_type,
                        0,
                        0,
                        static_cast<std::uint8_t>(interlaced ? 1 : 0)};
    core::write_png_chunk(out, "IHDR", ihdr);
    const Bytes idat = {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    core::write_png_chunk(out, "IDAT", idat);
    core::write_png_chunk(out, "IEND", {});
    return out;
}

// Looks up one field of the process's status and converts it from kB to bytes: a line "VmRSS:
// 2048 kB" gives 2,097,152. The number parser skips the blanks and stops at the unit. The field
// must be a numeric one, since std::stoull throws when no digits follow; a field that is absent
// gives nullopt.
std::optional<std::uint64_t> status_bytes(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Requiring the colon right after the name keeps a field from matching a longer one that
        // merely begins with it.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return std::nullopt;
}

// The peak resident size of the process is reset to what is resident now, which is answered.
std::optional<std::uint64_t> reset_peak_memory() {
    // On Linux, writing 5 to clear_refs resets the peak (VmHWM) to the current resident size. The
    // stream is closed before it is tested, because the buffered write happens only then and a
    // refusal by the kernel would otherwise go unnoticed.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) return std::nullopt;
    return status_bytes("VmRSS");
}

// An APP1 Exif segment whose first directory holds `entries` (tag, value bytes as stored).
Bytes exif_segment(
    bool little,
    const std::vector<std::pair<std::uint16_t, std::array<std::uint8_t, 2>>>& entries) {
    Bytes tiff;
    // Numbers are appended in the chosen byte order, and u32 builds on u16 by also choosing which
    // half goes first. The value 8 becomes 08 00 00 00 in little-endian order and 00 00 00 08 in
    // big-endian order.
    auto u16 = [&](std::uint16_t v) {
        if (little) {
            tiff.push_back(v & 0xFF);
            tiff.push_back(v >> 8);
        } else {
            tiff.push_back(v >> 8);
            tiff.push_back(v & 0xFF);
        }
    };
    auto u32 = [&](std::uint32_t v) {
        if (little) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        } else {
            u16(v >> 16);
            u16(v & 0xFFFF);
        }
    };
    tiff.push_back(little ? 'I' : 'M');
    tiff.push_back(little ? 'I' : 'M');
    u16(42);
    // The offset of the first directory counts from the start of the TIFF header. That header is 8
    // bytes long, so the directory follows it directly.
    u32(8);
    u16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& [tag, value] : entries) {
        u16(tag);
        u16(3);  // SHORT
        u32(1);
        // A single SHORT sits in the first two bytes of the four-byte value field and the rest is
        // padding. The two bytes go in as given, not through u16, so the caller decides their
        // order.
        tiff.push_back(value[0]);
        tiff.push_back(value[1]);
        tiff.push_back(0);
        tiff.push_back(0);
    }
    u32(0);
    Bytes seg = {0xFF, 0xE1};
    // The segment length counts its own two bytes, the six of the Exif identifier and the TIFF
    // data, but not the marker. With one entry the TIFF data takes 8 + 2 + 12 + 4 = 26 bytes, so
    // the length is 34.
    const std::size_t length = 2 + 6 + tiff.size();
    seg.push_back(static_cast<std::uint8_t>(length >> 8));
    seg.push_back(static_cast<std::uint8_t>(length & 0xFF));
    // The explicit length of 6 keeps the two zero bytes, at which a plain C string would end.
    for (char c : std::string("Exif\0\0", 6)) seg.push_back(static_cast<std::uint8_t>(c));
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    return seg;
}

// Makes a segment whose only entry is the orientation tag 0x0112. The value is put into the
// segment's byte order here, as exif_segment stores it verbatim: 6 becomes 06 00 or 00 06.
Bytes orientation_segment(bool little, std::uint16_t value) {
    const std::array<std::uint8_t, 2> bytes =
        little ? std::array<std::uint8_t, 2>{std::uint8_t(value & 0xFF), std::uint8_t(value >> 8)}
               : std::array<std::uint8_t, 2>{std::uint8_t(value >> 8), std::uint8_t(value & 0xFF)};
    return exif_segment(little, {{0x0112, bytes}});
}

// The JPEG with segments inserted right after its start-of-image marker.
Bytes with_segments(const Bytes& jpeg, const std::vector<Bytes>& segments) {
    // The input must hold at least the two bytes of the start marker. The segments keep their
    // given order, which matters to the cases where an earlier one decides the result.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Where the upright picture's pixel (x, y) was in the stored picture of w by h.
std::pair<std::uint32_t, std::uint32_t> stored_position(int orientation, std::uint32_t x,
                                                        std::uint32_t y, std::uint32_t w,
                                                        std::uint32_t h) {
    // The sizes are those of the stored picture, so for 5 to 8 the upright x runs up to h - 1 and
    // y up to w - 1. For orientation 6 with w = 48 and h = 32, the upright pixel (8, 8) comes from
    // (8, 23), which is the second row of blocks, first column: white.
    switch (orientation) {
        case 2:
            return {w - 1 - x, y};
        case 3:
            return {w - 1 - x, h - 1 - y};
        case 4:
            return {x, h - 1 - y};
        case 5:
            return {y, x};
        case 6:
            return {y, h - 1 - x};
        case 7:
            return {w - 1 - y, h - 1 - x};
        case 8:
            return {w - 1 - y, x};
        default:
            return {x, y};
    }
}

TEST(ReceivedJpeg, EveryOrientationInBothByteOrdersIsTurnedUpright) {
    const Bytes jpeg = encode_grid_jpeg();
    for (const bool little : {true, false}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(testing::Message() << (little ? "II " : "MM ") << orientation);
            const Bytes tagged = with_segments(jpeg, {orientation_segment(little, orientation)});
            // The tag is checked on its own first, so that a failure in reading it is told apart
            // from one in turning the pixels.
            ASSERT_EQ(read_exif_orientation(tagged), orientation);
            auto image = decode_received_image(tagged);
            ASSERT_TRUE(image) << core::format_core_error(image.error());
            const bool swaps = orientation >= 5;
            ASSERT_EQ(image->width, swaps ? kH : kW);
            ASSERT_EQ(image->height, swaps ? kW : kH);
            // The centre pixel of every 16-pixel block of the upright picture.
            for (std::uint32_t by = 0; by < image->height / kBlock; ++by) {
                for (std::uint32_t bx = 0; bx < image->width / kBlock; ++bx) {
                    // The centre is the point farthest from the block's edges, where compression
                    // blurs neighbouring colours into each other. Block 1 is sampled at 16 + 8 =
                    // 24.
                    const std::uint32_t x = bx * kBlock + kBlock / 2, y = by * kBlock + kBlock / 2;
                    const auto [sx, sy] = stored_position(orientation, x, y, kW, kH);
                    const auto& want = kColours[(sy / kBlock) * 3 + sx / kBlock];
                    const std::uint8_t* px = image->pixel(x, y);
                    // The decoded pixel is in blue, green, red order while kColours holds red,
                    // green, blue, hence the crossed indices. The tolerance of 24 absorbs the JPEG
                    // loss and is still far less than the distance between two colours of the
                    // grid.
                    EXPECT_NEAR(px[2], want[0], 24) << bx << "," << by;
                    EXPECT_NEAR(px[1], want[1], 24) << bx << "," << by;
                    EXPECT_NEAR(px[0], want[2], 24) << bx << "," << by;
                    EXPECT_EQ(px[3], 255);
                }
            }
        }
    }
}

TEST(ExifOrientation, WalksTheSegmentsAsFarAsTheRulesAllow) {
    const Bytes jpeg = encode_grid_jpeg();
    Bytes xmp = {0xFF, 0xE1, 0x00, 0x0C};
    for (char c : std::string("http://ns.a")) xmp.push_back(static_cast<std::uint8_t>(c));
    // The declared length of 12 covers its own two bytes and ten of payload. The text has eleven
    // characters, so it is cut by one to let the next segment begin exactly where the length says.
    xmp.resize(4 + 10);
    xmp[3] = 12;
    // This one has the Exif identifier, but XX where the byte order should be. The case that puts
    // a valid segment after it expects 1: the search does not go on past an unreadable Exif
    // segment.
    Bytes broken = {0xFF, 0xE1, 0x00, 0x0A, 'E', 'x', 'i', 'f', 0, 0, 'X', 'X'};
    std::vector<std::pair<std::uint16_t, std::array<std::uint8_t, 2>>> many;
    // Sixty-four filler entries push the orientation to place 65, which is not looked at any more.
    // Dropping one filler for the second list moves it to place 64, the last that counts.
    for (int i = 0; i < 64; ++i) many.push_back({static_cast<std::uint16_t>(0x0200 + i), {0, 0}});
    many.push_back({0x0112, {6, 0}});
    std::vector<std::pair<std::uint16_t, std::array<std::uint8_t, 2>>> within = many;
    within.erase(within.begin());
    struct Case {
        const char* name;
        Bytes bytes;
        int orientation;
    };
    // An orientation of 1, meaning no turn, is the answer to whatever cannot be used: values
    // outside 1 to 8, lengths that run past the end or are below two, and input that is too short.
    // The value 0x0106 is stored as 06 01 in little-endian order and is read as 6.
    const Case kCases[] = {
        {"big-endian 00 06", with_segments(jpeg, {orientation_segment(false, 6)}), 6},
        {"little-endian 06 00", with_segments(jpeg, {orientation_segment(true, 6)}), 6},
        {"little-endian 0x0106 keeps the low byte",
         with_segments(jpeg, {orientation_segment(true, 0x0106)}), 6},
        {"value 0", with_segments(jpeg, {orientation_segment(true, 0)}), 1},
        {"value 9", with_segments(jpeg, {orientation_segment(false, 9)}), 1},
        {"XMP segment first is skipped", with_segments(jpeg, {xmp, orientation_segment(false, 8)}),
         8},
        {"broken Exif then a good one", with_segments(jpeg, {broken, orientation_segment(true, 3)}),
         1},
        {"entry after the 64th", with_segments(jpeg, {exif_segment(true, many)}), 1},
        {"entry as the 64th", with_segments(jpeg, {exif_segment(true, within)}), 6},
        {"no Exif", jpeg, 1},
        {"fewer than six bytes", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0}, 1},
        {"segment past the end", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 0, 0}, 1},
        {"length below two", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0, 0, 0}, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_exif_orientation(c.bytes), c.orientation);
    }
}

TEST(ReceivedImage, DecodesPngUnturnedAndRefusesWhatItCannotRead) {
    core::Image image{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}};
    auto png = core::encode_png(image.view(), false);
    ASSERT_TRUE(png);
    auto back = decode_received_image(*png);
    ASSERT_TRUE(back);
    // PNG is lossless, so the pixels must match exactly, with no tolerance.
    EXPECT_EQ(*back, image);

    Bytes big = encode_grid_jpeg();
    // The frame header's height and width (after FF C0, length and precision) made 16384 by 16385.
    for (std::size_t i = 2; i + 9 < big.size(); ++i) {
        if (big[i] == 0xFF && big[i + 1] == 0xC0) {
            big[i + 5] = 0x40;
            big[i + 6] = 0x00;
            big[i + 7] = 0x40;
            big[i + 8] = 0x01;
            break;
        }
    }
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const Case kCases[] = {
        {"two bytes", {0xFF, 0xD8}, "unsupported image format"},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "unsupported image format"},
        {"over the pixel limit", big, "image too large"},
        {"JPEG start only", {0xFF, 0xD8, 0xFF}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto got = decode_received_image(c.bytes);
        ASSERT_FALSE(got);
        // Cases without an expected text only have to fail; their wording is left open.
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().text, c.error);
        }
    }
}

TEST(ReceivedImage, RefusesImageBombsBeforeTheirPixelsCostMemory) {
    const Bytes photo = encode_noise_jpeg(1024, 768, false);
    const Bytes progressive = encode_noise_jpeg(1024, 768, true);
    const Bytes small = encode_noise_jpeg(64, 64, false);
    // Keeps the premise of the first cases: a few thousand bytes that claim a huge frame.
    ASSERT_LT(small.size(), 8'000u);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const Case kCases[] = {
        // A few kilobytes that claim 268 megapixels: the codec would pad them to a whole frame.
        {"JPEG of 64x64 claiming 16384x16384", with_frame_size(small, 16384, 16384),
         "jpeg: truncated"},
        {"JPEG of 64x64 claiming 8000x6000", with_frame_size(small, 8000, 6000), "jpeg: truncated"},
        {"first 2 KB of a JPEG claiming 16384x16384",
         first_bytes(with_frame_size(photo, 16384, 16384), 2048), "jpeg: truncated"},
        {"half of a baseline JPEG", first_bytes(photo, photo.size() / 2), "jpeg: truncated"},
        {"half of a progressive JPEG", first_bytes(progressive, progressive.size() / 2),
         "jpeg: truncated"},
        {"baseline JPEG without its last 100 bytes", first_bytes(photo, photo.size() - 100),
         "jpeg: truncated"},
        {"69-byte PNG claiming 16384x16384 grey", png_claiming(16384, 16384, 0, false),
         "image data too short for its size"},
        {"PNG claiming 16384x16384 RGBA, interlaced", png_claiming(16384, 16384, 6, true),
         "image data too short for its size"},
        {"PNG claiming 4000x3000 RGB", png_claiming(4000, 3000, 2, false),
         "image data too short for its size"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The peak is reset for every case, as it would otherwise still hold the largest value
        // reached by an earlier case or by the encoders above.
        const auto start = reset_peak_memory();
        ASSERT_TRUE(start) << "the peak resident size can be reset";
        // Under a bound that lets their headers pass, so that what stops them is their length.
        auto got = decode_received_image(c.bytes, core::kMaxPngPixels);
        const auto peak = status_bytes("VmHWM");
        ASSERT_FALSE(got) << got->width << "x" << got->height;
        EXPECT_EQ(got.error().text, c.error);
        ASSERT_TRUE(peak);
        // The limit is 64 MiB. A frame of 16384 by 16384 pixels at four bytes each would take 1
        // GiB, so even a partly touched output buffer would show up here.
        EXPECT_LT(*peak - *start, 64u << 20) << "peak memory above the start";
    }
}

// The bound follows the machine's memory between a common phone photo and a 50-megapixel camera's,
// and an image past it (16384 by 16384, as PNG and as JPEG) is refused from its header on every
// machine, whatever it holds after.
TEST(ReceivedImage, ThePixelBoundFitsTheMachine) {
    constexpr std::uint64_t GiB = 1ull << 30;
    struct Case {
        std::uint64_t memory;
        unsigned count;
        std::uint64_t bound;
    };
    // A quarter of the memory is split among the count and divided by the bytes per pixel, then
    // kept between the two constants. For 4 GiB and 2 that is 512 MiB to divide. A count of 0
    // yields the upper constant instead of a division by zero.
    const Case cases[] = {
        {1 * GiB, 2, kMinReceivedPixels},
        {4 * GiB, 2, 4 * GiB / 4 / 2 / kReceivedBytesPerPixel},
        {8 * GiB, 2, 8 * GiB / 4 / 2 / kReceivedBytesPerPixel},
        {8 * GiB, 0, kMaxReceivedPixels},
        {64 * GiB, 2, kMaxReceivedPixels},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(received_pixel_bound(c.memory, c.count), c.bound) << c.memory << " " << c.count;
    }
    // The result depends on the machine that runs the test, so only its range can be checked.
    const std::uint64_t here = machine_received_pixel_bound(2);
    EXPECT_GE(here, kMinReceivedPixels);
    EXPECT_LE(here, kMaxReceivedPixels);

    const Bytes png = png_claiming(16384, 16384, 6, false);
    Bytes jpeg = encode_noise_jpeg(64, 64, false);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 0x40;
            jpeg[i + 6] = 0x00;
            jpeg[i + 7] = 0x40;
            jpeg[i + 8] = 0x00;
            break;
        }
    }
    // The cast gives both list elements the type const Bytes*; without it the loop's list has two
    // different pointer types and does not compile.
    for (const Bytes* bytes : {&png, static_cast<const Bytes*>(&jpeg)}) {
        for (const std::uint64_t bound : {kMinReceivedPixels, here, kMaxReceivedPixels}) {
            const auto got = decode_received_image(*bytes, bound);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "image too large");
        }
    }
    // Just within the bound, the header passes and the missing pixels are what is refused.
    const auto within =
        decode_received_image(png_claiming(4000, 3000, 6, false), kMinReceivedPixels);
    // 4000 by 3000 is 12,000,000 pixels, which even the lowest bound admits. The decode still
    // fails for lack of image data, but with another text.
    ASSERT_FALSE(within);
    EXPECT_NE(within.error().text, "image too large");
}

TEST(ReceivedImage, WholeStreamsStillDecode) {
    // The bounds refuse only what cannot be whole: the most compressible pictures pass them.
    const Bytes photo = encode_noise_jpeg(1024, 768, false);
    core::Image flat{3000, 3000, std::vector<std::uint8_t>(std::size_t{3000} * 3000 * 4, 200)};
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t w, h;
    };
    // These are the counterpart to the refusals above. A JPEG that lost only its two-byte end
    // marker still has all its picture data and must decode, and a one-colour PNG has a very small
    // stream for its 9,000,000 pixels without being truncated.
    std::vector<Case> cases = {
        {"baseline JPEG", photo, 1024, 768},
        {"progressive JPEG", encode_noise_jpeg(640, 480, true), 640, 480},
        {"JPEG whose only loss is its end marker", first_bytes(photo, photo.size() - 2), 1024, 768},
        {"one-colour PNG, fast", *core::encode_png(flat.view(), true), 3000, 3000},
        {"one-colour PNG, level 6", *core::encode_png(flat.view(), false), 3000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_received_image(c.bytes);
        ASSERT_TRUE(got) << core::format_core_error(got.error());
        EXPECT_EQ(got->width, c.w);
        EXPECT_EQ(got->height, c.h);
        EXPECT_EQ(got->data.size(), std::size_t{c.w} * c.h * 4);
    }
}

TEST(ReceivedImage, ReadsGreyAndCmykJpegs) {
    // The encoders above start from RGB input, so the grey and CMYK files come from an external
    // tool. Where it is missing the test fails rather than being skipped.
    ASSERT_TRUE(zv::test::have_tool("convert")) << "ImageMagick's convert is needed";
    zv::test::ScratchDir dir;
    struct Case {
        const char* name;
        const char* options;
        std::array<int, 3> bgr;
    };
    // The expected values are in the pixel's own order of blue, green, red, so pure red is 0, 0,
    // 255.
    const Case kCases[] = {
        {"grey", "xc:'#808080' -colorspace Gray", {128, 128, 128}},
        {"CMYK red", "xc:'#ff0000' -colorspace CMYK", {0, 0, 255}},
        {"CMYK blue", "xc:'#0000ff' -colorspace CMYK", {255, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "in.jpg";
        const auto run = zv::test::run_command(std::string("convert -size 16x16 ") + c.options +
                                               " -quality 98 " + zv::test::quote(file));
        ASSERT_EQ(run.status, 0) << run.out;
        auto image = decode_received_image(zv::test::read_bytes(file));
        ASSERT_TRUE(image) << core::format_core_error(image.error());
        const std::uint8_t* px = image->pixel(8, 8);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], c.bgr[i], 12) << i;
    }
}

}  // namespace
}  // namespace zv::phone
