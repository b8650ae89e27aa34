/*
 * Turns one ImageMetadata into the bytes that file formats carry, and splices those bytes into
 * finished PNG and WebP files. The small builders in the unnamed namespace make single values,
 * which write_exif lays out as a TIFF directory and write_png_metadata wraps in chunks. EXIF and
 * RIFF numbers are little-endian, PNG numbers big-endian. Both splicing functions walk the
 * existing chunks, drop those they replace and hand the input back unchanged when its start is not
 * what they expect. Nothing is shared between calls.
 */
#include "zv-encode/metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "zv-core/byte_order.h"

namespace zv::encode {

namespace {

// EXIF field types and tags.
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTagXResolution = 282;
constexpr std::uint16_t kTagYResolution = 283;
constexpr std::uint16_t kTagResolutionUnit = 296;
constexpr std::uint16_t kTagSoftware = 305;
constexpr std::uint16_t kTagDateTime = 306;
constexpr std::uint16_t kResolutionUnitInch = 2;

// One directory entry before layout. `count` is the number of values of `type`, not bytes: a
// rational has count 1 but 8 bytes in `value`, while for text the two are equal.
struct ExifEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> value;
};

std::vector<std::uint8_t> rational(std::uint32_t num, std::uint32_t den) {
    std::vector<std::uint8_t> v;
    core::append_le32(v, num);
    core::append_le32(v, den);
    return v;
}

// The closing zero is part of an EXIF ASCII value and is included in the entry's count.
std::vector<std::uint8_t> ascii_z(std::string_view text) {
    std::vector<std::uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

// Only the keyword is followed by a zero; the text runs to the end of the chunk, whose length
// bounds it.
std::vector<std::uint8_t> text_chunk_data(std::string_view keyword, std::string_view text) {
    std::vector<std::uint8_t> v(keyword.begin(), keyword.end());
    v.push_back(0);
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

// The keyword of a tEXt chunk's data: the bytes before its zero separator.
std::string_view text_keyword(const std::uint8_t* data, std::size_t len) {
    // Without a zero the whole data counts as the keyword.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, len));
    return {reinterpret_cast<const char*>(data), end ? std::size_t(end - data) : len};
}

}  // namespace

std::string exif_time_text(const ImageMetadata& m) {
    return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", m.time.date.year, m.time.date.month,
                       m.time.date.day, m.time.hour, m.time.minute, m.time.second);
}

std::string png_time_text(const ImageMetadata& m) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", m.time.date.year, m.time.date.month,
                       m.time.date.day, m.time.hour, m.time.minute, m.time.second);
}

std::uint32_t pixels_per_metre(std::uint32_t dpi) {
    // 96 dpi gives 3779.53, so 3780. The clamp matters for huge dpi values, whose quotient exceeds
    // 32 bits and could not be converted validly.
    const double v = std::round(static_cast<double>(dpi) / 0.0254);
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

std::vector<std::uint8_t> write_exif(const ImageMetadata& meta) {
    // Entries are pushed in ascending tag order (282, 283, 296, 305, 306), as TIFF demands of a
    // directory; a new tag must go in at its sorted place.
    std::vector<ExifEntry> entries;
    if (meta.dpi != 0) {
        entries.push_back({kTagXResolution, kTypeRational, 1, rational(meta.dpi, 1)});
        entries.push_back({kTagYResolution, kTypeRational, 1, rational(meta.dpi, 1)});
        std::vector<std::uint8_t> unit;
        core::append_le16(unit, kResolutionUnitInch);
        entries.push_back({kTagResolutionUnit, kTypeShort, 1, unit});
    }
    const auto software = ascii_z(kSoftwareName);
    entries.push_back(
        {kTagSoftware, kTypeAscii, static_cast<std::uint32_t>(software.size()), software});
    if (meta.time_present()) {
        const auto time = ascii_z(exif_time_text(meta));
        entries.push_back(
            {kTagDateTime, kTypeAscii, static_cast<std::uint32_t>(time.size()), time});
    }

    // The TIFF header: byte order mark, the number 42, and the offset of the directory, which
    // follows at once at byte 8.
    std::vector<std::uint8_t> out{'I', 'I'};
    core::append_le16(out, 42);
    core::append_le32(out, 8);
    core::append_le16(out, static_cast<std::uint16_t>(entries.size()));
    // Values too long for their entry go after the directory: 8 header bytes, 2 for the entry
    // count, 12 per entry and 4 for the next-directory offset. Five entries put the first such
    // value at 14 + 60 = 74.
    std::uint32_t data_offset = static_cast<std::uint32_t>(14 + 12 * entries.size());
    std::vector<std::uint8_t> data;
    for (const ExifEntry& e : entries) {
        core::append_le16(out, e.tag);
        core::append_le16(out, e.type);
        core::append_le32(out, e.count);
        // Up to 4 bytes sit in the entry itself, left-aligned and zero-filled: the inch unit
        // becomes 02 00 00 00. Longer values leave an offset there instead.
        if (e.value.size() <= 4) {
            std::array<std::uint8_t, 4> field{};
            std::copy(e.value.begin(), e.value.end(), field.begin());
            out.insert(out.end(), field.begin(), field.end());
        } else {
            core::append_le32(out, data_offset + static_cast<std::uint32_t>(data.size()));
            data.insert(data.end(), e.value.begin(), e.value.end());
            // Keeps the next value's offset even, as TIFF requires. The pad is not in the entry's
            // count.
            if (e.value.size() % 2 != 0) data.push_back(0);
        }
    }
    // No further directory follows.
    core::append_le32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> write_png_metadata(std::vector<std::uint8_t> png,
                                             const std::optional<ImageMetadata>& meta) {
    if (!meta) return png;
    if (png.size() < 16 ||
        !std::equal(core::kPngSignature.begin(), core::kPngSignature.end(), png.begin()) ||
        std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
        return png;
    }
    // Held in 64 bits so that adding to a length near the 32-bit limit cannot wrap past the size
    // check below.
    const std::uint64_t ihdr_len = core::load_be32(png.data() + 8);
    // Signature, IHDR's length and type, its data and its CRC.
    const std::uint64_t after_ihdr = 20 + ihdr_len;
    if (png.size() < after_ihdr) return png;

    std::vector<std::uint8_t> out(png.begin(),
                                  png.begin() + static_cast<std::ptrdiff_t>(after_ihdr));
    // This and write_time also steer the copy loop: an old chunk is dropped only if a new one was
    // written, so an unknown dpi or time leaves the file's own value in place.
    const bool write_phys = meta->dpi != 0;
    if (write_phys) {
        const std::uint32_t ppm = pixels_per_metre(meta->dpi);
        std::vector<std::uint8_t> phys;
        core::append_be32(phys, ppm);
        core::append_be32(phys, ppm);
        // Unit 1 means the densities are per metre.
        phys.push_back(1);
        write_png_chunk(out, "pHYs", phys);
    }
    write_png_chunk(out, "tEXt", text_chunk_data(kPngSoftwareKeyword, kSoftwareName));
    const bool write_time = meta->time_present();
    if (write_time) {
        write_png_chunk(out, "tEXt",
                        text_chunk_data(kPngCreationTimeKeyword, png_time_text(*meta)));
    }

    // Copy the rest chunk by chunk, leaving out the kinds written above so that a file saved
    // again does not collect a second set. Bytes that do not form a whole chunk go as they are.
    std::size_t pos = after_ihdr;
    while (pos + 12 <= png.size()) {
        const std::uint64_t len = core::load_be32(png.data() + pos);
        const std::uint64_t total = 12 + len;
        // An overrunning chunk ends the walk with `pos` still at its start, so the final insert
        // copies it untouched.
        if (pos + total > png.size()) break;
        const std::uint8_t* type = png.data() + pos + 4;
        const std::uint8_t* data = type + 4;
        bool drop = false;
        if (write_phys && std::memcmp(type, "pHYs", 4) == 0) drop = true;
        if (std::memcmp(type, "tEXt", 4) == 0) {
            const std::string_view key = text_keyword(data, len);
            drop = key == kPngSoftwareKeyword || (write_time && key == kPngCreationTimeKeyword);
        }
        if (!drop) out.insert(out.end(), png.begin() + pos, png.begin() + pos + total);
        pos += total;
        // Bytes after IEND are not parsed as chunks; the final insert carries them over.
        if (std::memcmp(type, "IEND", 4) == 0) break;
    }
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(pos), png.end());
    return out;
}

void write_riff_chunk(std::vector<std::uint8_t>& out, std::string_view fourcc,
                      std::span<const std::uint8_t> data) {
    out.insert(out.end(), fourcc.begin(), fourcc.begin() + 4);
    core::append_le32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // The pad byte is not counted in the size field, so a reader has to skip it by itself.
    if (data.size() % 2 != 0) out.push_back(0);
}

std::vector<std::uint8_t> add_webp_exif(std::vector<std::uint8_t> webp,
                                        std::span<const std::uint8_t> exif, std::uint32_t width,
                                        std::uint32_t height, bool has_alpha) {
    if (webp.size() < 12 || std::memcmp(webp.data(), "RIFF", 4) != 0 ||
        std::memcmp(webp.data() + 8, "WEBP", 4) != 0) {
        return webp;
    }
    // `code_at` is the offset of the chunk's four-letter code, with its data 8 bytes further on;
    // `size` leaves out the pad byte.
    struct Chunk {
        std::size_t code_at;
        std::size_t size;
    };
    std::vector<Chunk> chunks;
    std::size_t pos = 12;
    while (webp.size() - pos >= 8) {
        const std::uint64_t size = core::load_le32(webp.data() + pos + 4);
        if (pos + 8 + size > webp.size()) return webp;
        chunks.push_back({pos, static_cast<std::size_t>(size)});
        pos += 8 + static_cast<std::size_t>(size) + (size % 2);
        // A last chunk of odd size may lack its pad byte, which would put `pos` one past the end
        // and make the unsigned subtraction in the loop condition wrap.
        if (pos > webp.size()) pos = webp.size();
    }
    if (chunks.empty()) return webp;

    // The alpha flag from the caller counts only for a file without VP8X; otherwise that chunk's
    // own flags byte is kept, with its other feature bits.
    std::uint8_t flags = has_alpha ? 0x10 : 0x00;
    std::size_t first = 0;
    if (std::memcmp(webp.data() + chunks[0].code_at, "VP8X", 4) == 0) {
        if (chunks[0].size == 0) return webp;
        flags = webp[chunks[0].code_at + 8];
        first = 1;
    }

    std::vector<std::uint8_t> body{'W', 'E', 'B', 'P'};
    // 0x08 announces the EXIF chunk; the three zeros are reserved bytes.
    std::vector<std::uint8_t> vp8x{static_cast<std::uint8_t>(flags | 0x08), 0, 0, 0};
    // VP8X stores each dimension minus one in 24 little-endian bits: width 1280 becomes 1279,
    // written FF 04 00. Both dimensions must therefore be at least 1.
    const std::uint32_t w1 = width - 1;
    const std::uint32_t h1 = height - 1;
    for (int i = 0; i < 3; ++i) vp8x.push_back(static_cast<std::uint8_t>(w1 >> (8 * i)));
    for (int i = 0; i < 3; ++i) vp8x.push_back(static_cast<std::uint8_t>(h1 >> (8 * i)));
    write_riff_chunk(body, "VP8X", vp8x);
    for (std::size_t i = first; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        const std::string_view code(reinterpret_cast<const char*>(webp.data() + c.code_at), 4);
        // An earlier EXIF block is left out, so the new one appended below is the only one.
        if (code == "EXIF") continue;
        write_riff_chunk(body, code, {webp.data() + c.code_at + 8, c.size});
    }
    write_riff_chunk(body, "EXIF", exif);

    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
    // The RIFF size covers everything after this field, including the WEBP code that opens `body`.
    core::append_le32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace zv::encode
