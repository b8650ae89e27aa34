#pragma once
// The QR generator's page commands: `qr_preview` (payload, SVG and measures for the page),
// `qr_save` (a PNG or SVG file), `qr_copy_svg` and `qr_copy_png` (the clipboard) and
// `qr_save_vcf` (a contact card a scanned code carried). Every call builds and encodes again
// from its arguments; nothing is kept between calls. Failures answer "qr.err." keys, or
// "error.save" and the clipboard's key.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-qr/payload.h"
#include "zv-qr/render.h"

namespace zv::app {

inline constexpr std::string_view kErrVcf = "qr.err.vcf";
// The longest contact card `qr_save_vcf` writes, in UTF-8 bytes.
inline constexpr std::size_t kMaxVcfBytes = 65'536;

struct QrEnv {
    // `qr_copy_svg` puts the SVG text there, `qr_copy_png` a bitmap with the PNG bytes.
    const ClipboardWriter& clipboard;
};

// The readers of the "content" and "style" arguments: the value, or the reason it cannot be read
// (the command router wraps it into its argument error).
ArgRead<qr::QrContent> read_qr_content_value(const nlohmann::json& value);
ArgRead<qr::Style> read_style_value(const nlohmann::json& value);

struct RenderedPng {
    std::vector<std::uint8_t> png;
    core::Image image;
};
// The code as an opaque or, on a transparent background, translucent PNG; or a message key.
KeyResult<RenderedPng> render_png(const qr::QrContent& content, const qr::Style& style);

// Writes `bytes` to the user's path with `extension` added as the export rules say; the written
// file's name, or "error.save".
KeyResult<std::string> write_qr_file(std::string_view path, std::string_view extension,
                                     std::span<const std::uint8_t> bytes);

// The `qr_preview` answer, or the first message key met.
KeyResult<nlohmann::ordered_json> qr_preview(const qr::QrContent& content, const qr::Style& style);

void add_qr_commands(CommandTable& table, std::shared_ptr<const QrEnv> env);

}  // namespace zv::app
