#pragma once
// What the code reader does with one grey plane, cheapest first. It searches the plane as it is
// and its negative (light modules on a dark ground, which the reader library does not try by
// itself): QR codes with a local and with one global threshold (fine codes in low contrast),
// barcodes upright and turned by 90°. Then it enlarges, twice over, only the parts of the plane
// that look like codes too fine to be read at their own size (modules and bars of about two
// pixels or less, blurred ones) and that hold no code read already, and searches those both ways
// round; a plane with none is done after the first passes. Codes found by several passes are
// merged by format, content and place. This runs inside the reader's helper process
// (contained.h); nothing here is safe from the library's own aborts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::qr {

// Which codes to look for in one request.
struct ReadOptions {
    bool qr = true;
    bool barcodes = true;
    // The reader's thorough one-dimensional search merges rows in a way that aborts on two equal
    // labels side by side; it is asked again without it after such a crash.
    bool barcode_try_harder = true;
};

// The barcode symbologies read, in this order; `RawCode::format` indexes it.
inline constexpr std::string_view kBarcodeFormatNames[] = {
    "Codabar", "Code 39", "Code 93", "Code 128", "EAN-8", "EAN-13", "ITF", "UPC-A", "UPC-E",
};
inline constexpr int kQrFormat = -1;

// One decoded code, its place in the plane's own pixels.
struct RawCode {
    int format = kQrFormat;  // kQrFormat or an index into kBarcodeFormatNames
    float top = 0;           // the smallest y of its corners
    float left = 0;          // the smallest x of its corners
    std::string bytes;       // the content bytes as decoded (QR) or the text (barcodes)
};

// At most this many of the plane's pixels are searched scaled up twice (all of a 2560 x 1600
// screen fits).
inline constexpr std::uint64_t kMaxUpscaledPixels = 4'200'000;

// A rectangle of the plane, in its pixels.
struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Region&) const = default;
};

// The plane is judged in tiles of this many pixels a side: a tile looks like part of a code too
// fine for its own size when its pixels spread at least kMinTileSpread grey levels on average
// around their mean, 30 to 70 % of them are darker than it, and its rows or columns cross the
// mean at least kMinTileCrossings times on average (runs of about five pixels or less).
inline constexpr std::uint32_t kTile = 16;
inline constexpr std::uint32_t kMinTileSpread = 20;
inline constexpr std::uint32_t kMinTileCrossings = 3;
// Tiles within this many pixels of a code already read are passed over; a region reaches this
// far beyond its tiles, for the quiet zone around a code.
inline constexpr std::uint32_t kReadMargin = 12;
inline constexpr std::uint32_t kRegionMargin = 24;

// Where the plane should be searched enlarged: its fine tiles outside the codes already `read`,
// grouped with their neighbours into regions that do not overlap, from the top down; the whole
// plane as one region when they would cover more than half of it.
std::vector<Region> fine_structure_regions(const std::uint8_t* plane, std::uint32_t width,
                                           std::uint32_t height, const std::vector<Region>& read);

// The passes run on up to this many threads of the helper.
inline constexpr unsigned kMaxReaderThreads = 4;

// Every pass the options ask for, merged: QR codes first in pass order, then barcodes.
std::vector<RawCode> read_plane_codes(const std::uint8_t* plane, std::uint32_t width,
                                      std::uint32_t height, const ReadOptions& options);

// The plane scaled up twice by cubic convolution (a = -1), 2w x 2h, and its negative when asked.
void enlarged_planes(const std::uint8_t* plane, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& up, std::vector<std::uint8_t>* inverse);
// The same for a part of a larger plane whose rows lie `stride` bytes apart.
void enlarged_planes(const std::uint8_t* plane, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, std::vector<std::uint8_t>& up,
                     std::vector<std::uint8_t>* inverse);
std::vector<std::uint8_t> enlarged_plane(const std::uint8_t* plane, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace zv::qr
