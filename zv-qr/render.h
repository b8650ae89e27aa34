#pragma once
// QR encoding and rendering: a payload becomes a module matrix at one of the four
// error-correction levels (libqrencode does the module arithmetic), and the matrix becomes SVG
// text or pixels in the user's colours, size and quiet zone. Failures are "qr.err." keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/image.h"
#include "zv-qr/payload.h"

namespace zv::qr {

inline constexpr std::string_view kErrEncode = "qr.err.encode";
inline constexpr std::string_view kErrMargin = "qr.err.margin";
inline constexpr std::string_view kErrColor = "qr.err.color";

// The widest quiet zone in modules, and the range the requested pixel size is brought into.
inline constexpr std::uint32_t kMaxMargin = 16;
inline constexpr std::uint32_t kMinSize = 64;
inline constexpr std::uint32_t kMaxSize = 4096;
// Below this contrast ratio the preview warns that the code may not scan.
inline constexpr double kLowContrastRatio = 3.0;

enum class EccLevel : std::uint8_t { L, M, Q, H };

struct QrMatrix {
    std::vector<std::uint8_t> modules;  // width * width, row by row; 1 dark, 0 light
    std::uint32_t width = 0;            // modules per side, quiet zone not included
    std::int16_t version = 0;           // 1 to 40
    bool dark(std::uint32_t x, std::uint32_t y) const { return modules[y * width + x] != 0; }
};

struct EncodedQr {
    std::string payload;
    QrMatrix matrix;
};

struct Style {
    EccLevel ecc = EccLevel::M;
    std::uint32_t size = 512;
    std::uint32_t margin = 4;
    std::string fg = "#000000";
    std::string bg = "#ffffff";
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

template <typename T>
using QrResult = std::expected<T, std::string_view>;

// The smallest version that holds `data` at `level`; "qr.err.tooLong" when even version 40 does
// not, "qr.err.encode" for any other failure of the encoder.
QrResult<QrMatrix> encode_matrix(std::span<const std::uint8_t> data, EccLevel level);
QrResult<QrMatrix> encode_matrix(std::string_view data, EccLevel level);

// build_payload, then encode_matrix on its bytes.
QrResult<EncodedQr> encode_qr(const QrContent& content, EccLevel level);

// "#rgb" or "#rrggbb" (either case), or "transparent" (any case) for no colour, white space
// around ignored; anything else is "qr.err.color".
QrResult<std::optional<Rgb>> parse_qr_color(std::string_view text);

// The WCAG 2.0 contrast ratio, 1 to 21; no background counts as white.
double contrast_ratio(Rgb fg, std::optional<Rgb> bg);

// Where a matrix lands in pixels: `modules` per side with the quiet zone, `scale` pixels per
// module, `side` pixels per image side, and `offset` the pixel where the first module starts.
struct RasterGeometry {
    std::uint32_t modules = 0;
    std::uint32_t scale = 1;
    std::uint32_t side = 0;
    std::uint32_t offset = 0;
};
RasterGeometry raster_geometry(std::uint32_t matrix_width, std::uint32_t margin,
                               std::uint32_t size);

// One line of SVG: the quiet zone in viewBox units, the background rectangle unless it is
// transparent, and one path of the dark runs.
QrResult<std::string> render_svg(const QrMatrix& matrix, const Style& style);

// The code as pixels: side x side, dark modules in the code colour, everything else the
// background colour (opaque) or, for a transparent background, all four bytes 0.
QrResult<core::Image> render_image(const QrMatrix& matrix, const Style& style);

std::string_view ecc_level_name(EccLevel level);

}  // namespace zv::qr
