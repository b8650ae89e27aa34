/*
 * Checks the metadata written into PNG and WebP files: resolution, software name and creation
 * time. An ImageMetadata value from sample_meta goes through the writers, and the result is
 * compared with golden bytes or walked chunk by chunk with png_chunk_types and riff_codes. WebP
 * gets its metadata as the Exif block that write_exif builds, so that block is pinned down on its
 * own before the container tests use it. Input that cannot be parsed has to come back byte for
 * byte, and saving twice must not pile up chunks.
 */
#include "zv-encode/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zv-encode/encode_test_support.h"
#include "zv-core/png.h"

namespace zv::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The time fields are filled even when time is false, so has_time alone has to keep them out of
// the output. Millisecond 999 shows that the texts cut off the fraction: the second stays 01 and
// is not rounded up to 02.
ImageMetadata sample_meta(std::uint32_t dpi, bool time) {
    ImageMetadata m;
    m.has_time = time ? 1 : 0;
    m.time.date.year = 2026;
    m.time.date.month = 3;
    m.time.date.day = 7;
    m.time.hour = 9;
    m.time.minute = 5;
    m.time.second = 1;
    m.time.millisecond = 999;
    m.dpi = dpi;
    return m;
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The chunk types of a PNG in file order.
std::vector<std::string> png_chunk_types(const Bytes& png) {
    std::vector<std::string> types;
    // Chunks start after the 8-byte signature. Length, type and checksum take 12 bytes around the
    // data, so an IHDR with 13 data bytes at 8 leads to the next chunk at 8 + 12 + 13 = 33.
    std::size_t pos = 8;
    // The check covers the 12 fixed bytes and not the data, so a last chunk with cut data is still
    // listed.
    while (pos + 12 <= png.size()) {
        const std::uint32_t len = (std::uint32_t{png[pos]} << 24) | (png[pos + 1] << 16) |
                                  (png[pos + 2] << 8) | png[pos + 3];
        types.emplace_back(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
        pos += 12 + len;
    }
    return types;
}

// The RIFF chunk codes of a WebP file in order.
std::vector<std::string> riff_codes(const Bytes& webp) {
    std::vector<std::string> codes;
    // The first chunk follows "RIFF", the 4-byte total size and "WEBP". Sizes are little-endian
    // here, unlike in PNG.
    std::size_t pos = 12;
    while (pos + 8 <= webp.size()) {
        const std::uint32_t size = webp[pos + 4] | (webp[pos + 5] << 8) | (webp[pos + 6] << 16) |
                                   (std::uint32_t{webp[pos + 7]} << 24);
        codes.emplace_back(reinterpret_cast<const char*>(webp.data() + pos), 4);
        // Odd data is followed by one pad byte that the size field leaves out: 7 data bytes move
        // on by 8 + 7 + 1 = 16.
        pos += 8 + size + (size % 2);
    }
    return codes;
}

Bytes small_png() {
    core::Image img = test::test_picture(4, 3, false);
    return core::encode_png(img.view(), false).value();
}

TEST(Metadata, TimeTextsAndResolution) {
    EXPECT_EQ(exif_time_text(sample_meta(0, true)), "2026:03:07 09:05:01");
    EXPECT_EQ(png_time_text(sample_meta(0, true)), "2026-03-07T09:05:01");
    // A year below 1000 is padded to four digits, because the Exif time text has a fixed length of
    // 19 characters and a closing zero.
    ImageMetadata early = sample_meta(0, true);
    early.time.date.year = 987;
    EXPECT_EQ(exif_time_text(early), "0987:03:07 09:05:01");
    struct Case {
        std::uint32_t dpi;
        std::uint32_t ppm;
    };
    // The expected value is dpi / 0.0254 rounded to nearest: 96 gives 3779.53, so 3780, and 144
    // gives 5669.29, so 5669. The largest dpi would overflow 32 bits and is held at the maximum
    // instead.
    for (const Case c : {Case{0, 0}, Case{96, 3780}, Case{144, 5669}, Case{1, 39},
                         Case{70000, 2755906}, Case{4294967295u, 4294967295u}}) {
        EXPECT_EQ(pixels_per_metre(c.dpi), c.ppm) << c.dpi;
    }
}

TEST(Metadata, ExifBlockGoldenBytes) {
    // The offsets follow from the layout: 8 header bytes, a 2-byte count, five entries of 12 bytes
    // and a 4-byte link end at 74, where the values begin. Two rationals of 8 bytes lead to 90,
    // and the name with its zero and pad byte takes 10, which puts the time at 100. Its 20 bytes
    // end the block at 120. Adding an entry moves each of these offsets.
    const Bytes full = concat({
        {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00},  // "II", 42, directory at 8
        {0x05, 0x00},                                      // five entries
        {0x1A, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4A, 0x00, 0x00,
         0x00},  // XResolution @74
        {0x1B, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x52, 0x00, 0x00,
         0x00},  // YResolution @82
        {0x28, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},  // unit inch
        {0x31, 0x01, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x00, 0x00},  // Software @90
        {0x32, 0x01, 0x02, 0x00, 0x14, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00},  // DateTime @100
        {0x00, 0x00, 0x00, 0x00},                                                  // no next
        {0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},                          // 96/1
        {0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},                          // 96/1
        ascii("Zarvelle"),
        {0x00, 0x00},  // + pad byte
        ascii("2026:03:07 09:05:01"),
        {0x00},
    });
    EXPECT_EQ(full.size(), 120u);
    EXPECT_EQ(write_exif(sample_meta(96, true)), full);

    // With neither dpi nor time one entry is left, so the text moves up to 8 + 2 + 12 + 4 = 26.
    const Bytes software_only = concat({
        {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00},
        {0x01, 0x00},
        {0x31, 0x01, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00},  // Software @26
        {0x00, 0x00, 0x00, 0x00},
        ascii("Zarvelle"),
        {0x00, 0x00},
    });
    EXPECT_EQ(write_exif(sample_meta(0, false)), software_only);
    // dpi above 16 bits is kept whole in the rational.
    const Bytes big = write_exif(sample_meta(70000, false));
    // Four entries remain without the time: both resolutions, the unit and the software name. The
    // values then start at 8 + 2 + 4 * 12 + 4 = 62, and 70000 is 0x00011170, stored low byte
    // first.
    EXPECT_EQ(big[8], 4);
    EXPECT_EQ(Bytes(big.begin() + 62, big.begin() + 70), (Bytes{0x70, 0x11, 0x01, 0, 1, 0, 0, 0}));
}

TEST(Metadata, PngChunksAfterHeader) {
    const Bytes png = small_png();
    const Bytes out = write_png_metadata(png, sample_meta(96, true));
    const auto types = png_chunk_types(out);
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(types[0], "IHDR");
    EXPECT_EQ(types[1], "pHYs");
    EXPECT_EQ(types[2], "tEXt");
    EXPECT_EQ(types[3], "tEXt");
    // pHYs: 3780 (00 00 0E C4) twice, unit 1.
    const Bytes phys(out.begin() + 33 + 8, out.begin() + 33 + 17);
    // The slice skips the signature (8), the whole IHDR chunk (25) and the length and type of pHYs
    // (8), then takes its 9 data bytes.
    EXPECT_EQ(phys, (Bytes{0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}));
    const std::string text(out.begin(), out.end());
    // The lengths are given because the text holds a zero byte between keyword and value, where a
    // plain literal would end: 8 + 1 + 8 = 17, and below 13 + 1 + 19 = 33.
    EXPECT_NE(text.find(std::string("Software\0Zarvelle", 17)), std::string::npos);
    EXPECT_NE(text.find(std::string("Creation Time\0"
                                    "2026-03-07T09:05:01",
                                    33)),
              std::string::npos);

    // Checked by outside readers: checksums, and the values as exiftool reads them.
    test::ScratchDir dir;
    const auto file = dir.write("meta.png", out);
    const auto check = test::run_command("pngcheck -v " + test::quote(file));
    EXPECT_EQ(check.status, 0) << check.out;
    const auto exif = test::run_command("exiftool -s -Software -CreationTime -PixelsPerUnitX " +
                                        test::quote(file));
    EXPECT_NE(exif.out.find("Software                        : Zarvelle"), std::string::npos)
        << exif.out;
    EXPECT_NE(exif.out.find("2026-03-07T09:05:01"), std::string::npos) << exif.out;
    EXPECT_NE(exif.out.find("3780"), std::string::npos) << exif.out;
}

TEST(Metadata, PngChunksWithoutDpiOrTime) {
    const Bytes png = small_png();
    const auto types = png_chunk_types(write_png_metadata(png, sample_meta(0, false)));
    ASSERT_GE(types.size(), 2u);
    // The software text does not depend on dpi or time, so it is the one chunk added here.
    EXPECT_EQ(types[1], "tEXt");
    EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "pHYs"), 0);
}

TEST(Metadata, PngSavedAgainKeepsOneSet) {
    const Bytes once = write_png_metadata(small_png(), sample_meta(96, true));
    // Both dpi and hour change, so a writer that appended instead of replacing would leave two
    // pHYs chunks and both times.
    ImageMetadata later = sample_meta(144, true);
    later.time.hour = 10;
    const Bytes twice = write_png_metadata(once, later);
    const auto types = png_chunk_types(twice);
    EXPECT_EQ(std::count(types.begin(), types.end(), "pHYs"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt"), 2);
    const std::string text(twice.begin(), twice.end());
    EXPECT_NE(text.find("2026-03-07T10:05:01"), std::string::npos)
        << "the new time replaces the old";
    EXPECT_EQ(text.find("2026-03-07T09:05:01"), std::string::npos);
    // Re-saving with the same metadata gives the same bytes.
    EXPECT_EQ(write_png_metadata(once, sample_meta(96, true)), once);
    // A save without dpi or time keeps the ones already there, and other text chunks stay.
    test::PngWriteSpec spec;
    // This file comes from libpng and not from the writer under test, with a text under a keyword
    // the writer does not use and a time that is not in its own format.
    spec.width = 2;
    spec.height = 1;
    spec.phys_ppm = 5669;
    spec.texts = {{"Comment", "hello"}, {"Creation Time", "earlier"}};
    const Bytes foreign = test::libpng_encode(spec, Bytes(6, 9));
    const Bytes resaved = write_png_metadata(foreign, sample_meta(0, false));
    const std::string rs(resaved.begin(), resaved.end());
    EXPECT_NE(rs.find("hello"), std::string::npos);
    EXPECT_NE(rs.find("earlier"), std::string::npos);
    const auto rtypes = png_chunk_types(resaved);
    // The dpi of 0 adds no second pHYs, and the one from the foreign file is still there.
    EXPECT_EQ(std::count(rtypes.begin(), rtypes.end(), "pHYs"), 1);
    test::ScratchDir dir;
    EXPECT_EQ(test::run_command("pngcheck " + test::quote(dir.write("r.png", resaved))).status, 0);
}

TEST(Metadata, PngNotParsedComesBackUnchanged) {
    const Bytes png = small_png();
    Bytes not_png = png;
    // Three places where parsing must stop: a wrong signature byte, a first chunk whose type
    // (bytes 12 to 15) is not IHDR, and a file cut at 25 although the header chunk runs to 33. The
    // 15-byte input below ends inside the type itself.
    not_png[0] = 0;
    Bytes not_ihdr = png;
    not_ihdr[12] = 'X';
    const Bytes cut(png.begin(), png.begin() + 25);
    for (const Bytes& in :
         {not_png, not_ihdr, cut, Bytes{}, Bytes(png.begin(), png.begin() + 15)}) {
        EXPECT_EQ(write_png_metadata(in, sample_meta(96, true)), in);
    }
    EXPECT_EQ(write_png_metadata(png, std::nullopt), png);
}

// Wraps chunks into a WebP file. The size field is little-endian and counts "WEBP" and the chunks
// with their padding, but not the 8 bytes of "RIFF" and the size itself.
Bytes riff(std::initializer_list<std::pair<std::string, Bytes>> chunks) {
    Bytes body = ascii("WEBP");
    for (const auto& [code, data] : chunks) write_riff_chunk(body, code, data);
    Bytes out = ascii("RIFF");
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(Metadata, WebpContainerFlags) {
    const Bytes exif = write_exif(sample_meta(96, true));
    struct Case {
        const char* name;
        Bytes in;
        bool alpha;
        std::uint8_t flags;
        std::vector<std::string> codes;
    };
    // In the flags byte 0x08 stands for Exif and 0x10 for alpha. The extended case passes alpha as
    // false, so its 0x18 can come only from the 0x10 already in the input. A simple file gains a
    // VP8X chunk in front, as the flags have no other place.
    const Case kCases[] = {
        {"simple lossy, opaque",
         riff({{"VP8 ", Bytes(10, 1)}}),
         false,
         0x08,
         {"VP8X", "VP8 ", "EXIF"}},
        {"lossless with alpha",
         riff({{"VP8L", Bytes(7, 2)}}),
         true,
         0x18,
         {"VP8X", "VP8L", "EXIF"}},
        {"extended keeps its flags",
         riff({{"VP8X", Bytes{0x10, 0, 0, 0, 1, 0, 0, 1, 0, 0}},
               {"ALPH", Bytes(3, 3)},
               {"VP8 ", Bytes(4, 4)}}),
         false,
         0x18,
         {"VP8X", "ALPH", "VP8 ", "EXIF"}},
        {"old EXIF replaced, new one last",
         riff({{"VP8 ", Bytes(4, 4)}, {"EXIF", Bytes(5, 5)}, {"XMP ", Bytes(2, 6)}}),
         false,
         0x08,
         {"VP8X", "VP8 ", "XMP ", "EXIF"}},
    };
    for (const Case& c : kCases) {
        const Bytes out = add_webp_exif(c.in, exif, 300, 200, c.alpha);
        EXPECT_EQ(riff_codes(out), c.codes) << c.name;
        ASSERT_GE(out.size(), 30u) << c.name;
        // The flags are the first data byte of VP8X: 12 bytes of file header and 8 of chunk header
        // come before. Three reserved bytes follow, so the canvas size starts at 24. Here 300 - 1
        // = 299 is 1 * 256 + 43. The extended input names another canvas, so the sizes passed in
        // win over it.
        EXPECT_EQ(out[20], c.flags) << c.name;
        // Width and height minus one, 24-bit little-endian.
        EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 30), (Bytes{43, 1, 0, 199, 0, 0}))
            << c.name;
        const std::uint32_t riff_size = out[4] | (out[5] << 8) | (out[6] << 16) | (out[7] << 24);
        EXPECT_EQ(riff_size + 8, out.size()) << c.name;
        // The EXIF chunk holds the block itself, padded to an even size.
        const Bytes tail(out.end() - static_cast<std::ptrdiff_t>(exif.size() + exif.size() % 2),
                         out.end() - static_cast<std::ptrdiff_t>(exif.size() % 2));
        EXPECT_EQ(tail, exif) << c.name;
    }
}

TEST(Metadata, WebpNotParsedComesBackUnchanged) {
    const Bytes exif = write_exif(sample_meta(0, false));
    Bytes too_long = riff({{"VP8 ", Bytes(10, 1)}});
    // Byte 16 is the low byte of the first chunk's size, 12 + 4 bytes into the file. It now
    // promises 200 bytes where 10 follow.
    too_long[16] = 200;  // the chunk claims more data than there is
    const Bytes cases[] = {
        Bytes{},
        ascii("RIFF\0\0\0\0WEB"),
        ascii("RIFX\0\0\0\0WEBPVP8 "),
        riff({}),                   // no chunk after "WEBP"
        riff({{"VP8X", Bytes{}}}),  // extended header without data
        too_long,
    };
    for (const Bytes& in : cases) EXPECT_EQ(add_webp_exif(in, exif, 1, 1, false), in);
}

TEST(Metadata, RiffChunksArePadded) {
    Bytes out;
    write_riff_chunk(out, "ABCD", Bytes{1, 2, 3});
    // The size field stays 3 although a zero byte brings the data to 4, so a reader still knows
    // the true length.
    EXPECT_EQ(out, (Bytes{'A', 'B', 'C', 'D', 3, 0, 0, 0, 1, 2, 3, 0}));
}

}  // namespace
}  // namespace zv::encode
