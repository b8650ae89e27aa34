/*
 * Typed content becomes a QR code as SVG text or pixels. encode_qr builds the payload and hands it
 * to encode_matrix, which lets libqrencode pick the version and copies out the modules; render_svg
 * and render_image then work from that matrix and a Style. Both renderers check the margin first,
 * then the colours, and take their sizes from the same raster_geometry, so equal input gives equal
 * sides. Failures come back as message keys.
 */
#include "zv-qr/render.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "zv-core/ascii.h"
#include "zv-core/case_map.h"
#include "zv-core/unicode.h"

namespace zv::qr {
namespace {

QRecLevel to_qrencode(EccLevel level) {
    switch (level) {
        case EccLevel::L:
            return QR_ECLEVEL_L;
        case EccLevel::M:
            return QR_ECLEVEL_M;
        case EccLevel::Q:
            return QR_ECLEVEL_Q;
        case EccLevel::H:
            return QR_ECLEVEL_H;
    }
    // Reached only by a value that is none of the four enumerators, such as a cast from a stray
    // number.
    return QR_ECLEVEL_M;
}

struct QrcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// -1 marks a character that is no hex digit; parse_qr_color tests the sign before it calculates
// with the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the sRGB curve: 10 / 255 is about 0.0392 and still takes the straight part, 11 / 255 is
// about 0.0431 and takes the power.
double linear_channel(std::uint8_t value) {
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1.
double luminance(Rgb c) {
    return 0.2126 * linear_channel(c.r) + 0.7152 * linear_channel(c.g) +
           0.0722 * linear_channel(c.b);
}

std::string css_hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

struct Colours {
    Rgb fg;
    std::optional<Rgb> bg;
};

QrResult<Colours> style_colours(const Style& style) {
    auto fg = parse_qr_color(style.fg);
    if (!fg) return std::unexpected(fg.error());
    // "transparent" parses as a success without a colour, which suits a background but would leave
    // no modules to see.
    if (!*fg) return std::unexpected(kErrColor);
    auto bg = parse_qr_color(style.bg);
    if (!bg) return std::unexpected(bg.error());
    return Colours{**fg, *bg};
}

}  // namespace

QrResult<QrMatrix> encode_matrix(std::span<const std::uint8_t> data, EccLevel level) {
    const bool has_nul = std::find(data.begin(), data.end(), 0) != data.end();
    std::unique_ptr<QRcode, QrcodeFree> code;
    // A null result is told apart by errno alone, so an ERANGE left by an earlier call would pass
    // for a payload that is too long.
    errno = 0;
    if (data.empty()) {
        code.reset(QRcode_encodeString("", 0, to_qrencode(level), QR_MODE_8, 1));
    } else if (has_nul) {
        // Only the 8-bit mode carries a zero byte.
        code.reset(
            QRcode_encodeData(static_cast<int>(data.size()), data.data(), 0, to_qrencode(level)));
    } else {
        // Numeric and alphanumeric runs go into their denser modes; the rest into 8-bit mode.
        const std::string text(data.begin(), data.end());
        // The copy supplies the terminating zero the call needs, and the has_nul branch above
        // keeps a text from being cut at a zero byte inside it. Version 0 asks for the smallest
        // fitting version; the last argument keeps lower-case letters as they are.
        code.reset(QRcode_encodeString(text.c_str(), 0, to_qrencode(level), QR_MODE_8, 1));
    }
    if (!code) return std::unexpected(errno == ERANGE ? kErrTooLong : kErrEncode);
    // Version 1 is 21 modules wide and version 40 is 177. The copy below reads width * width
    // bytes, so the width has to agree with the version first.
    if (code->version < 1 || code->version > 40 || code->width != 17 + 4 * code->version)
        return std::unexpected(kErrEncode);
    QrMatrix matrix;
    matrix.width = static_cast<std::uint32_t>(code->width);
    matrix.version = static_cast<std::int16_t>(code->version);
    matrix.modules.resize(std::size_t{matrix.width} * matrix.width);
    // libqrencode keeps flags about a module's role in the higher bits; only the lowest bit says
    // dark.
    for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = code->data[i] & 1;
    return matrix;
}

QrResult<QrMatrix> encode_matrix(std::string_view data, EccLevel level) {
    return encode_matrix(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                         level);
}

QrResult<EncodedQr> encode_qr(const QrContent& content, EccLevel level) {
    auto payload = build_payload(content);
    if (!payload) return std::unexpected(payload.error());
    auto matrix = encode_matrix(*payload, level);
    if (!matrix) return std::unexpected(matrix.error());
    // The payload moves only now, because encode_matrix reads it through a view.
    return EncodedQr{std::move(*payload), std::move(*matrix)};
}

QrResult<std::optional<Rgb>> parse_qr_color(std::string_view text) {
    const std::string_view t = core::trim_unicode(text);
    if (t.empty()) return std::unexpected(kErrColor);
    if (t.size() == 11 && core::ascii_iequals(t, "transparent")) return std::optional<Rgb>();
    if (t.front() != '#') return std::unexpected(kErrColor);
    const std::string_view digits = t.substr(1);
    // Checked before the length, so that no -1 reaches the sums below. A lone "#" passes this loop
    // and is refused at the end.
    for (char c : digits)
        if (hex_value(c) < 0) return std::unexpected(kErrColor);
    if (digits.size() == 3) {
        // Times 17 doubles a digit: "a" is 10, and 170 is 0xaa.
        return std::optional<Rgb>(Rgb{static_cast<std::uint8_t>(hex_value(digits[0]) * 17),
                                      static_cast<std::uint8_t>(hex_value(digits[1]) * 17),
                                      static_cast<std::uint8_t>(hex_value(digits[2]) * 17)});
    }
    if (digits.size() == 6) {
        auto pair = [&](std::size_t i) {
            return static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
        };
        return std::optional<Rgb>(Rgb{pair(0), pair(2), pair(4)});
    }
    return std::unexpected(kErrColor);
}

// The lighter colour goes on top, so swapping the two changes nothing: black on white is 1.05 /
// 0.05 = 21, equal colours give 1.
double contrast_ratio(Rgb fg, std::optional<Rgb> bg) {
    const double a = luminance(fg);
    const double b = luminance(bg.value_or(Rgb{255, 255, 255}));
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Width 21, margin 4 and size 512 give 29 modules, scale 17 (493 pixels), side 512 and offset 4 *
// 17 + 19 / 2 = 77. The remainder that fills no whole module is split around the code.
RasterGeometry raster_geometry(std::uint32_t matrix_width, std::uint32_t margin,
                               std::uint32_t size) {
    RasterGeometry g;
    // A margin is at most 16 when this is used, so the sum stays far inside 32 bits.
    g.modules = matrix_width + 2 * margin;
    const std::uint32_t s = std::clamp(size, kMinSize, kMaxSize);
    // Scale never falls below 1: 209 modules at size 64 keep scale 1, and the side grows to 209 on
    // the next line.
    g.scale = g.modules == 0 ? 1 : std::max<std::uint32_t>(1, s / g.modules);
    g.side = std::max(s, g.modules * g.scale);
    g.offset = margin * g.scale + (g.side - g.modules * g.scale) / 2;
    return g;
}

// Coordinates are in modules and the viewBox stretches them over the whole side, so `scale` and
// `offset` play no part here, unlike in render_image.
QrResult<std::string> render_svg(const QrMatrix& matrix, const Style& style) {
    if (style.margin > kMaxMargin) return std::unexpected(kErrMargin);
    auto colours = style_colours(style);
    if (!colours) return std::unexpected(colours.error());
    const RasterGeometry g = raster_geometry(matrix.width, style.margin, style.size);

    std::string runs;
    runs.reserve(std::size_t{matrix.width} * matrix.width);
    for (std::uint32_t y = 0; y < matrix.width; ++y) {
        for (std::uint32_t x = 0; x < matrix.width;) {
            if (!matrix.dark(x, y)) {
                ++x;
                continue;
            }
            // A run of dark modules becomes one rectangle, which keeps the path short: seven from
            // the top left corner with margin 4 give "M4 4h7v1h-7z".
            std::uint32_t n = 0;
            while (x + n < matrix.width && matrix.dark(x + n, y)) ++n;
            fmt::format_to(std::back_inserter(runs), "M{} {}h{}v1h-{}z", x + style.margin,
                           y + style.margin, n, n);
            x += n;
        }
    }
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{1}\" "
        "height=\"{1}\" shape-rendering=\"crispEdges\">",
        g.modules, g.side);
    // Has to precede the path, as later SVG elements are painted over earlier ones.
    if (colours->bg)
        svg += fmt::format("<rect width=\"{0}\" height=\"{0}\" fill=\"{1}\"/>", g.modules,
                           css_hex(*colours->bg));
    svg += fmt::format("<path fill=\"{}\" d=\"{}\"/></svg>", css_hex(colours->fg), runs);
    return svg;
}

QrResult<core::Image> render_image(const QrMatrix& matrix, const Style& style) {
    if (style.margin > kMaxMargin) return std::unexpected(kErrMargin);
    auto colours = style_colours(style);
    if (!colours) return std::unexpected(colours.error());
    const RasterGeometry g = raster_geometry(matrix.width, style.margin, style.size);

    // Bytes are in B, G, R, A order, the order luminance_plane reads.
    const std::uint8_t bg[4] = {colours->bg ? colours->bg->b : std::uint8_t{0},
                                colours->bg ? colours->bg->g : std::uint8_t{0},
                                colours->bg ? colours->bg->r : std::uint8_t{0},
                                colours->bg ? std::uint8_t{255} : std::uint8_t{0}};
    const std::uint8_t fg[4] = {colours->fg.b, colours->fg.g, colours->fg.r, 255};
    core::Image image;
    image.width = g.side;
    image.height = g.side;
    image.data.resize(std::size_t{g.side} * g.side * 4);
    for (std::size_t i = 0; i < image.data.size(); i += 4) std::memcpy(&image.data[i], bg, 4);

    const std::size_t stride = image.stride();
    for (std::uint32_t r = 0; r < matrix.width; ++r) {
        const std::uint32_t py = g.offset + r * g.scale;
        // First pixel row of module row r; with offset 77 and scale 17, row 1 starts at pixel row
        // 94.
        std::uint8_t* row = image.data.data() + std::size_t{py} * stride;
        for (std::uint32_t c = 0; c < matrix.width; ++c) {
            if (!matrix.dark(c, r)) continue;
            const std::uint32_t px = g.offset + c * g.scale;
            for (std::uint32_t k = 0; k < g.scale; ++k)
                std::memcpy(row + std::size_t{px + k} * 4, fg, 4);
        }
        // The other pixel rows of this module row are copies of the first.
        for (std::uint32_t k = 1; k < g.scale; ++k)
            std::memcpy(row + std::size_t{k} * stride, row, stride);
    }
    return image;
}

std::string_view ecc_level_name(EccLevel level) {
    // Indexed by the enumerator's value, so the order must follow the declaration of EccLevel.
    static constexpr std::string_view kNames[] = {"L", "M", "Q", "H"};
    return kNames[static_cast<int>(level)];
}

}  // namespace zv::qr
