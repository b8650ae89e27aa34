#pragma once
// What the code reader does with one grey plane, cheapest first. It searches the plane as it is
// and its negative (light modules on a dark ground, which the reader library does not try by
// itself): QR codes with a local and with one global threshold (fine codes in low contrast),
// barcodes upright and turned by 90°. Then it enlarges, twice over, only the parts of the plane
// that look like codes too fine to be read at their own size (modules and bars of about two
// pixels or less, blurred ones) and that hold no code read already, and searches those both ways
// round; and it turns upright the barcodes standing a few degrees askew that no code read
// already explains (short bars that no row or column crosses whole). A plane with none of these
// is done after the first passes. Codes found by several passes are merged by format, content
// and place, and a barcode read inside a QR code read is taken for its modules and dropped.
// This runs inside the reader's helper process (contained.h); nothing here is safe from the
// library's own aborts.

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
    float bottom = 0;        // the largest y of its corners
    float right = 0;         // the largest x of its corners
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
// around their mean, 30 to 70 % of them are darker than the middle of its range (halfway between
// its kTileRangePercent-th darkest and lightest pixels), and its rows or columns cross that middle
// at least kMinTileCrossings times on average (runs of about five pixels or less). The middle of
// the range, not the mean, divides the two inks: text on a noisy or JPEG-ringing ground has its
// mean close to the ground, which noise crosses as often as a code's modules would.
inline constexpr std::uint32_t kTile = 16;
inline constexpr std::uint32_t kMinTileSpread = 20;
inline constexpr std::uint32_t kMinTileCrossings = 3;
inline constexpr std::uint32_t kTileRangePercent = 5;
// Tiles within this many pixels of a code already read are passed over; a region reaches this
// far beyond its tiles, for the quiet zone around a code.
inline constexpr std::uint32_t kReadMargin = 12;
inline constexpr std::uint32_t kRegionMargin = 24;

// Where the plane should be searched enlarged: its fine tiles outside the codes already `read`,
// grouped with their neighbours into regions that do not overlap, from the top down; the whole
// plane as one region when they would cover more than half of it.
std::vector<Region> fine_structure_regions(const std::uint8_t* plane, std::uint32_t width,
                                           std::uint32_t height, const std::vector<Region>& read);

// A barcode turned a few degrees from upright: the part of the plane that holds its bars and
// the turn of their normal from the nearest axis (radians, within ±45°; positive turns the x
// axis towards the y axis, as y grows downwards).
struct SkewedBars {
    Region box;
    float angle = 0;
};

// A tile looks like bars when its pixels spread at least kMinTileSpread grey levels around their
// mean, its gradients point one way (coherence of at least kMinBarCoherence: 1 for straight
// parallel edges, low for text) and its 16 lines along the axis nearest their normal cross the
// mean at least kMinBarTileCrossings times in all (several bars, not one edge). At least
// kMinBarTiles such tiles, each within two tiles of another and with normals within
// kMaxBarAngleSpread of the first one's, make one barcode; its turn is then refined to the angle
// whose profile across the bars is sharpest (the gradients' estimate runs steep for fine bars),
// from kBarAngleSearch short of half the estimate to kBarAngleSearch beyond it.
// Barcodes turned by less than kMinBarSkew are left to the upright passes, and bars that touch a
// code read already are that code.
inline constexpr float kMinBarCoherence = 0.75f;
inline constexpr std::uint32_t kMinBarTileCrossings = 24;
inline constexpr std::uint32_t kMinBarTiles = 4;
inline constexpr float kMaxBarAngleSpread = 0.21f;  // 12°
inline constexpr float kBarAngleSearch = 0.052f;    // 3°
inline constexpr float kMinBarSkew = 0.026f;        // 1.5°
// The box reaches this far beyond the bars' tiles, for the quiet zone.
inline constexpr std::uint32_t kBarMargin = 32;
// At most this many of the plane's pixels are turned (each scaled up twice).
inline constexpr std::uint64_t kMaxTurnedPixels = 1'000'000;

// Barcodes askew in the plane that no code `read` already explains, from the top down.
std::vector<SkewedBars> skewed_bar_regions(const std::uint8_t* plane, std::uint32_t width,
                                           std::uint32_t height, const std::vector<Region>& read);

// The box of the plane turned by the barcode's angle the other way, so that its bars stand
// upright, and scaled up `scale` times (bilinear); `ow` x `oh` pixels. Its pixel (u, v) shows the
// plane at the box's centre + R(angle) ((u + 0.5) / scale - ow / scale / 2, likewise v).
std::vector<std::uint8_t> turned_plane(const std::uint8_t* plane, std::uint32_t width,
                                       std::uint32_t height, const SkewedBars& bars,
                                       std::uint32_t scale, std::uint32_t& ow, std::uint32_t& oh);

// The passes run on up to this many threads of the helper.
inline constexpr unsigned kMaxReaderThreads = 4;

// Every pass the options ask for, merged: QR codes first in pass order, then barcodes (less any
// read within a QR code read).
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
