#include "zv-qr/reader.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <optional>

#include "zv-core/unicode.h"
#include "zv-qr/contained.h"
#include "zv-qr/text.h"

namespace zv::qr {
namespace {

struct BarcodeName {
    ZXing::BarcodeFormat format;
    std::string_view name;
};

// In the order of the reader's format numbers.
constexpr BarcodeName kBarcodeNames[] = {
    {ZXing::BarcodeFormat::Codabar, "Codabar"}, {ZXing::BarcodeFormat::Code39, "Code 39"},
    {ZXing::BarcodeFormat::Code93, "Code 93"},  {ZXing::BarcodeFormat::Code128, "Code 128"},
    {ZXing::BarcodeFormat::EAN8, "EAN-8"},      {ZXing::BarcodeFormat::EAN13, "EAN-13"},
    {ZXing::BarcodeFormat::ITF, "ITF"},         {ZXing::BarcodeFormat::UPCA, "UPC-A"},
    {ZXing::BarcodeFormat::UPCE, "UPC-E"},
};

ZXing::BarcodeFormats barcode_format_set() {
    ZXing::BarcodeFormats formats;
    for (const auto& entry : kBarcodeNames) formats |= entry.format;
    return formats;
}

bool fits_reader(const core::ImageView& image, std::uint32_t min_w, std::uint32_t min_h) {
    if (image.width < min_w || image.height < min_h) return false;
    if (std::uint64_t{image.width} * image.height > kMaxScanPixels) return false;
    return image.well_formed();
}

bool is_web_link(std::string_view text) {
    if (!starts_with_ascii_ci(text, "http://") && !starts_with_ascii_ci(text, "https://"))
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

// Records passed back from the reader's process: a 4-byte length and that many bytes.
void put_record(std::string& out, std::string_view bytes) {
    const auto len = static_cast<std::uint32_t>(bytes.size());
    out.append(reinterpret_cast<const char*>(&len), 4);
    out.append(bytes);
}

bool take_record(std::string_view& in, std::string_view& record) {
    std::uint32_t len = 0;
    if (in.size() < 4) return false;
    std::memcpy(&len, in.data(), 4);
    if (in.size() - 4 < len) return false;
    record = in.substr(4, len);
    in.remove_prefix(4 + std::size_t{len});
    return true;
}

ZXing::DecodeHints one_attempt_hints(ZXing::BarcodeFormats formats) {
    ZXing::DecodeHints hints;
    hints.setFormats(formats);
    hints.setTryHarder(true);
    hints.setTryRotate(false);
    hints.setTryDownscale(false);
    return hints;
}

ZXing::Results read_plane(const std::vector<std::uint8_t>& plane, const core::ImageView& image,
                          const ZXing::DecodeHints& hints) {
    const ZXing::ImageView view(plane.data(), static_cast<int>(image.width),
                                static_cast<int>(image.height), ZXing::ImageFormat::Lum);
    return ZXing::ReadBarcodes(view, hints);
}

}  // namespace

std::vector<std::string> scan_image_codes(const core::ImageView& image) {
    if (!fits_reader(image, kMinQrSide, kMinQrSide)) return {};
    const std::vector<std::uint8_t> plane = luminance_plane(image);
    // The reader runs in a process of its own (contained.h); its answer is each decoded grid's
    // content bytes, in the reader's order.
    auto answer = run_contained("qr reader", [&] {
        std::string out;
        for (const ZXing::Result& result :
             read_plane(plane, image, one_attempt_hints(ZXing::BarcodeFormat::QRCode))) {
            if (!result.isValid()) continue;
            const auto& bytes = result.bytes();
            put_record(out,
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        return out;
    });
    if (!answer) return {};
    std::vector<std::string> texts;
    std::string_view in = *answer;
    std::string_view record;
    while (take_record(in, record)) {
        // Grids whose data is not UTF-8 (other character sets, binary data) are left out.
        if (!core::is_valid_utf8(record)) continue;
        const std::string_view trimmed = core::trim_unicode(record);
        if (trimmed.empty() || trimmed.size() > kMaxQrTextBytes) continue;
        if (std::find(texts.begin(), texts.end(), trimmed) != texts.end()) continue;
        texts.emplace_back(trimmed);
    }
    return texts;
}

std::vector<FoundBarcode> scan_barcodes(const core::ImageView& image) {
    if (!fits_reader(image, kMinBarcodeWidth, kMinBarcodeHeight)) return {};
    std::vector<std::uint8_t> plane = luminance_plane(image);
    // Each result as three records: the format's index in kBarcodeNames, the top edge as a
    // float, the text.
    auto read_in_child = [&](bool try_harder) {
        return run_contained("barcode reader", [&, try_harder] {
            ZXing::DecodeHints hints = one_attempt_hints(barcode_format_set());
            hints.setTryHarder(try_harder);
            ZXing::Results results = read_plane(plane, image, hints);
            if (results.empty()) {
                // This reader has no inverted option of its own: light bars on a dark ground are
                // found by searching the inverted plane once more.
                for (auto& v : plane) v = static_cast<std::uint8_t>(255 - v);
                results = read_plane(plane, image, hints);
            }
            std::string out;
            for (const ZXing::Result& result : results) {
                if (!result.isValid()) continue;
                std::size_t index = 0;
                while (index < std::size(kBarcodeNames) &&
                       kBarcodeNames[index].format != result.format())
                    ++index;
                if (index == std::size(kBarcodeNames)) continue;
                float top = std::numeric_limits<float>::max();
                for (const auto& point : result.position())
                    top = std::min(top, static_cast<float>(point.y));
                const auto idx = static_cast<char>(index);
                put_record(out, std::string_view(&idx, 1));
                put_record(out, std::string_view(reinterpret_cast<const char*>(&top), sizeof top));
                put_record(out, result.text());
            }
            return out;
        });
    };
    auto answer = read_in_child(true);
    // The reader's try-harder row merging asserts (and aborts) on two equal barcodes side by
    // side; the normal search does not, so it is asked once more rather than losing every code.
    if (!answer) answer = read_in_child(false);
    if (!answer) return {};

    struct Kept {
        FoundBarcode code;
        float top;
    };
    std::vector<Kept> kept;
    std::string_view in = *answer;
    std::string_view idx, top_bytes, text;
    while (take_record(in, idx) && take_record(in, top_bytes) && take_record(in, text)) {
        if (idx.size() != 1 || top_bytes.size() != sizeof(float)) break;
        const auto index = static_cast<std::size_t>(static_cast<unsigned char>(idx[0]));
        if (index >= std::size(kBarcodeNames)) continue;
        const std::string_view trimmed = core::trim_unicode(text);
        if (trimmed.empty() || trimmed.size() > kMaxBarcodeTextBytes) continue;
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&](const Kept& k) { return k.code.text == trimmed; });
        if (seen) continue;
        float top = 0;
        std::memcpy(&top, top_bytes.data(), sizeof top);
        kept.push_back(
            {FoundBarcode{std::string(kBarcodeNames[index].name), std::string(trimmed)}, top});
    }
    // From the top of the image down; the reader's order among equal edges.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return std::strong_order(a.top, b.top) < 0;
    });
    std::vector<FoundBarcode> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.code));
    return out;
}

CodeScan scan_codes_job(const core::ImageView& image) {
    CodeScan scan;
    for (std::string& text : scan_image_codes(image)) {
        TextAction action;
        action.kind = is_web_link(text) ? ActionKind::Url : ActionKind::Qr;
        action.text = "QR · " + shorten_label(text, kQrLabelChars);
        action.value = text;
        scan.actions.push_back(std::move(action));
        scan.codes.push_back(classify_scan("QR", text));
        scan.texts.push_back(std::move(text));
    }
    for (FoundBarcode& barcode : scan_barcodes(image)) {
        TextAction action;
        action.kind = ActionKind::Barcode;
        action.text = barcode.format + " · " + shorten_label(barcode.text, kBarcodeLabelChars);
        action.value = barcode.text;
        scan.actions.push_back(std::move(action));
        scan.codes.push_back(classify_scan(barcode.format, barcode.text));
        scan.texts.push_back(std::move(barcode.text));
    }
    return scan;
}

}  // namespace zv::qr
