#include "zv-qr/reader.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <optional>

#include "zv-core/ascii.h"
#include "zv-core/case_map.h"
#include "zv-core/unicode.h"
#include "zv-qr/contained.h"
#include "zv-qr/passes.h"

namespace zv::qr {
namespace {

bool fits_reader(const core::ImageView& image, std::uint32_t min_w, std::uint32_t min_h) {
    if (image.width < min_w || image.height < min_h) return false;
    if (std::uint64_t{image.width} * image.height > kMaxScanPixels) return false;
    return image.well_formed();
}

bool is_web_link(std::string_view text) {
    if (!core::ascii_istarts_with(text, "http://") && !core::ascii_istarts_with(text, "https://"))
        return false;
    for (std::size_t pos = 0; pos < text.size();)
        if (core::is_unicode_space(core::next_scalar(text, pos))) return false;
    return true;
}

}  // namespace

std::vector<std::uint8_t> luminance_plane(const core::ImageView& image) {
    std::vector<std::uint8_t> plane(std::size_t{image.width} * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        std::uint8_t* out = plane.data() + std::size_t{y} * image.width;
        for (std::uint32_t x = 0; x < image.width; ++x, row += 4)
            out[x] = static_cast<std::uint8_t>((29u * row[0] + 150u * row[1] + 77u * row[2]) >> 8);
    }
    return plane;
}

std::string shorten_label(std::string_view text, std::size_t chars) {
    if (core::scalar_count(text) <= chars) return std::string(text);
    return std::string(core::scalar_prefix(text, chars - 1)) + "…";
}

namespace {

struct Gathered {
    std::vector<std::string> qr;
    std::vector<FoundBarcode> barcodes;
    std::vector<core::Rect> qr_areas;
};

// The pixels the corners of each QR code read enclose, each area once.
std::vector<core::Rect> qr_areas(const std::vector<RawCode>& codes) {
    std::vector<core::Rect> areas;
    for (const RawCode& code : codes) {
        if (code.format != kQrFormat || !(code.right >= code.left && code.bottom >= code.top))
            continue;
        // The helper's figures lie within the plane; a garbled one is held to a sane range.
        const auto px = [](float v) {
            return static_cast<std::int32_t>(std::clamp(v, -1e6f, 1e6f));
        };
        const std::int32_t x0 = px(std::floor(code.left)), y0 = px(std::floor(code.top));
        const std::int32_t x1 = px(std::ceil(code.right)), y1 = px(std::ceil(code.bottom));
        const core::Rect area{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
        if (std::find(areas.begin(), areas.end(), area) == areas.end()) areas.push_back(area);
    }
    return areas;
}

// The QR texts as the scan returns them: valid UTF-8, trimmed, non-empty, at most 4096 bytes,
// each once, in the reader's order. Grids whose data is not UTF-8 (other character sets, binary
// data) are left out.
std::vector<std::string> qr_texts(const std::vector<RawCode>& codes) {
    std::vector<std::string> texts;
    for (const RawCode& code : codes) {
        if (code.format != kQrFormat || !core::is_valid_utf8(code.bytes)) continue;
        const std::string_view trimmed = core::trim_unicode(code.bytes);
        if (trimmed.empty() || trimmed.size() > kMaxQrTextBytes) continue;
        if (std::find(texts.begin(), texts.end(), trimmed) != texts.end()) continue;
        texts.emplace_back(trimmed);
    }
    return texts;
}

// The barcodes, each text once, from the top of the image down (the reader's order among equal
// edges).
std::vector<FoundBarcode> barcodes_of(const std::vector<RawCode>& codes) {
    struct Kept {
        FoundBarcode code;
        float top;
    };
    std::vector<Kept> kept;
    for (const RawCode& code : codes) {
        if (code.format < 0 || code.format >= static_cast<int>(std::size(kBarcodeFormatNames)))
            continue;
        const std::string_view trimmed = core::trim_unicode(code.bytes);
        if (trimmed.empty() || trimmed.size() > kMaxBarcodeTextBytes) continue;
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const Kept& k) { return k.code.text == trimmed; });
        if (seen) continue;
        kept.push_back(
            {FoundBarcode{std::string(kBarcodeFormatNames[code.format]), std::string(trimmed)},
             code.top});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return std::strong_order(a.top, b.top) < 0;
    });
    std::vector<FoundBarcode> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.code));
    return out;
}

// One request to the reader for what the image is large enough to hold.
Gathered gather(CodeReader& reader, const core::ImageView& image, bool want_qr,
                bool want_barcodes) {
    want_qr = want_qr && fits_reader(image, kMinQrSide, kMinQrSide);
    want_barcodes = want_barcodes && fits_reader(image, kMinBarcodeWidth, kMinBarcodeHeight);
    if (!want_qr && !want_barcodes) return {};
    const std::vector<std::uint8_t> plane = luminance_plane(image);
    ReadOptions options;
    options.qr = want_qr;
    options.barcodes = want_barcodes;
    const char* what = want_barcodes ? "barcode reader" : "qr reader";
    auto codes = reader.read(what, plane.data(), image.width, image.height, options);
    // The reader's try-harder row merging asserts (and aborts) on two equal barcodes side by
    // side; the normal search does not, so it is asked once more rather than losing every code.
    if (!codes && codes.error() == CodeReader::Failure::Crashed && want_barcodes) {
        options.barcode_try_harder = false;
        codes = reader.read(what, plane.data(), image.width, image.height, options);
    }
    if (!codes) return {};
    return {qr_texts(*codes), barcodes_of(*codes), qr_areas(*codes)};
}

}  // namespace

std::vector<std::string> scan_image_codes(CodeReader& reader, const core::ImageView& image) {
    return gather(reader, image, true, false).qr;
}

std::vector<FoundBarcode> scan_barcodes(CodeReader& reader, const core::ImageView& image) {
    return gather(reader, image, false, true).barcodes;
}

CodeScan scan_codes_job(CodeReader& reader, const core::ImageView& image) {
    CodeScan scan;
    Gathered found = gather(reader, image, true, true);
    scan.areas = std::move(found.qr_areas);
    for (std::string& text : found.qr) {
        core::TextAction action;
        action.kind = is_web_link(text) ? core::ActionKind::Url : core::ActionKind::Qr;
        action.text = "QR · " + shorten_label(text, kQrLabelChars);
        action.value = text;
        scan.actions.push_back(std::move(action));
        scan.codes.push_back(classify_scan("QR", text));
        scan.texts.push_back(std::move(text));
    }
    for (FoundBarcode& barcode : found.barcodes) {
        core::TextAction action;
        action.kind = core::ActionKind::Barcode;
        action.text = barcode.format + " · " + shorten_label(barcode.text, kBarcodeLabelChars);
        action.value = barcode.text;
        scan.actions.push_back(std::move(action));
        scan.codes.push_back(classify_scan(barcode.format, barcode.text));
        scan.texts.push_back(std::move(barcode.text));
    }
    return scan;
}

}  // namespace zv::qr
