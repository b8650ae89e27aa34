#pragma once
// Reading codes out of captured pixels: QR codes (`scan_image_codes`) and one-dimensional
// barcodes, both through zxing-cpp in the reader's helper process (contained.h) over one grey
// plane built from the capture, and the code scan that runs beside text recognition
// (`scan_codes_job`): every decoded code as its text, a text action and a classified
// `ScannedCode`. Nothing here fails; what cannot be read is left out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-core/text_action.h"
#include "zv-qr/contained.h"
#include "zv-qr/scan.h"

namespace zv::qr {

// Images smaller than this on either side are not searched for QR codes.
inline constexpr std::uint32_t kMinQrSide = 21;
// Barcodes need at least this width and height.
inline constexpr std::uint32_t kMinBarcodeWidth = 24;
inline constexpr std::uint32_t kMinBarcodeHeight = 8;
// Neither reader looks at images of more pixels than this.
inline constexpr std::uint64_t kMaxScanPixels = 40'000'000;
// Decoded texts longer than these (in bytes, after trimming) are dropped.
inline constexpr std::size_t kMaxQrTextBytes = 4096;
inline constexpr std::size_t kMaxBarcodeTextBytes = 512;
// Action labels are shortened to this many characters.
inline constexpr std::size_t kQrLabelChars = 48;
inline constexpr std::size_t kBarcodeLabelChars = 40;

// The texts of the QR codes in the image, trimmed, non-empty, at most 4096 bytes, each once, in
// the reader's order: the plane, its negative and, where codes look too fine for their size, the
// plane scaled up twice (passes.h). A reader
// that fails abnormally gives an empty list and one error line in the log.
std::vector<std::string> scan_image_codes(CodeReader& reader, const core::ImageView& image);

struct FoundBarcode {
    std::string format;  // "EAN-13", "Code 128", ...
    std::string text;    // trimmed
};

// The one-dimensional barcodes in the image (Codabar, Code 39, Code 93, Code 128, EAN-8, EAN-13,
// ITF, UPC-A, UPC-E), trimmed, each text once, ordered from the top of the image down; dark bars
// and light ones, upright, on their side and a few degrees askew, in the same passes as the QR
// codes.
std::vector<FoundBarcode> scan_barcodes(CodeReader& reader, const core::ImageView& image);

struct CodeScan {
    std::vector<std::string> texts;
    std::vector<core::TextAction> actions;
    std::vector<ScannedCode> codes;
    // The box around the corners of every QR code read (whatever its data), in the image's
    // pixels: what lies there is modules, not text.
    std::vector<core::Rect> areas;
};

// QR codes first, then barcodes; one text, action and code per decoded code. One request to the
// reader for both, so that a barcode read within a QR code read (its modules misread) is left
// out.
CodeScan scan_codes_job(CodeReader& reader, const core::ImageView& image);

// The grey plane both readers search: (29 B + 150 G + 77 R) >> 8 per pixel.
std::vector<std::uint8_t> luminance_plane(const core::ImageView& image);

// The first `chars` - 1 characters and "…" when the text has more than `chars` characters.
std::string shorten_label(std::string_view text, std::size_t chars);

}  // namespace zv::qr
