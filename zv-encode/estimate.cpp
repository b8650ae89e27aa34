/*
 * Turns export settings from JSON into format options and measures what an export with them would
 * cost. The text entry point checks nesting depth and repeated keys, then hands the parsed value
 * to the same core reader as the JSON entry point. The estimate encodes either the captured
 * picture or a drawn sample for real, so its byte count and time are measured values, which the
 * last function lays out as JSON.
 */
#include "zv-encode/estimate.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <set>
#include <vector>

#include "zv-core/config/config_form.h"
#include "zv-core/json_depth.h"
#include "zv-core/png.h"
#include "zv-encode/optimize.h"

namespace zv::encode {

namespace {

using json = nlohmann::json;

// Writes one opaque pixel in B, G, R, A byte order; the picture's data must already be sized.
void put(core::Image& img, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
         std::uint8_t b) {
    std::uint8_t* p = img.pixel(x, y);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
}

}  // namespace

json export_formats() {
    json out = json::array();
    for (std::uint8_t code = 0; code <= 5; ++code) {
        out.push_back(image_format_name(static_cast<ImageFormat>(code)));
    }
    return out;
}

core::Result<FormatOptions> deserialize_export_options(const json& value) {
    return core::deserialize_export_options(value);
}

core::Result<FormatOptions> deserialize_export_options_text(std::string_view text) {
    // The parser keeps the last of two equal keys, so repeats are caught while parsing.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            // Each open object has its own key set, so {"a":{"x":1},"x":2} holds no repeat, while
            // {"x":1,"x":2} does. The first repeat found is the one kept.
            case json::parse_event_t::key:
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty()) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        // Returning true keeps every parsed value; the callback watches without filtering.
        return true;
    };
    if (!core::json_depth_within(text)) return core::fail_text("invalid JSON");
    // With exceptions off, a syntax error gives a discarded value, which the next check turns into
    // an error result.
    const json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return core::fail_text("invalid JSON");
    if (!duplicate.empty()) {
        // Only the options' own keys matter; a repeated unknown key is ignored with the key.
        if (core::is_export_options_key(duplicate)) {
            return core::fail_text(fmt::format("duplicate field `{}`", duplicate));
        }
    }
    return deserialize_export_options(value);
}

core::Image sample_picture() {
    core::Image img;
    img.width = kSampleWidth;
    img.height = kSampleHeight;
    img.data.resize(std::size_t{kSampleWidth} * kSampleHeight * 4);
    for (std::uint32_t y = 0; y < kSampleHeight; ++y) {
        for (std::uint32_t x = 0; x < kSampleWidth; ++x) {
            std::uint8_t r = 247, g = 247, b = 247;
            if (y < 40) {
                r = 30, g = 40, b = 60;
            } else if (x < 220) {
                r = 234, g = 236, b = 238;
                // Dark specks in text-like rows: at x = 40, y = 60, the band 60 / 28 = 2 is even,
                // the row 60 % 28 = 4 is within 9, and (280 + 180) % 9 = 1, so the pixel is dark.
                if (x >= 40 && x <= 179 && (y / 28) % 2 == 0 && y % 28 <= 9 &&
                    (7 * x + 3 * y) % 9 <= 4) {
                    r = g = b = 90;
                }
            } else if (y >= 80 && y <= 379 && x >= 820 && x <= 1219) {
                // A colour gradient in place of a photo: x = 820, y = 80 gives r = 180, g = 40 and
                // b = 273 % 256 = 17. Green needs no modulo, as y / 2 stays below 190 here.
                r = static_cast<std::uint8_t>(((x + y) / 5) % 256);
                g = static_cast<std::uint8_t>(y / 2);
                b = static_cast<std::uint8_t>((x / 3) % 256);
            } else if (x <= 799 && (y / 20) % 2 == 0 && y % 20 <= 10 &&
                       (13 * x + 7 * y) % 11 <= 4) {
                r = g = b = 35;
            }
            put(img, x, y, r, g, b);
        }
    }
    return img;
}

Result<ExportEstimate> export_estimate(const FormatOptions& options,
                                       const std::optional<EstimateCapture>& capture,
                                       const ImageMetadata& now) {
    core::Image picture;
    ImageMetadata metadata = now;
    ExportEstimate out;
    if (capture) {
        picture = ZV_TRY(core::decode_png(capture->png, kMaxDecodePixels));
        metadata = capture->metadata;
        out.source = "last";
    } else {
        picture = sample_picture();
        metadata.dpi = 0;
        out.source = "sample";
    }
    // The clock starts after decoding or drawing, so the time covers encoding and any PNG
    // optimisation.
    const auto start = std::chrono::steady_clock::now();
    const EncodedImage encoded = ZV_TRY(encode_image(picture.view(), options, metadata));
    out.bytes = encoded.bytes.size();
    // Tests the format actually written, which can differ from a raw code in the options.
    if (encoded.format == ImageFormat::Png && options.optimize_png) {
        // Without an optimised result the encoded size stands, though the time spent trying still
        // counts.
        if (auto smaller =
                optimize_png(encoded.bytes, options.strip_metadata, kEstimateOptimiseSeconds)) {
            out.bytes = smaller->size();
        }
    }
    out.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.width = encoded.width;
    out.height = encoded.height;
    out.source_width = picture.width;
    out.source_height = picture.height;
    return out;
}

// The ordered JSON type keeps the keys in the order they are inserted here.
nlohmann::ordered_json export_estimate_json(const ExportEstimate& e) {
    nlohmann::ordered_json j;
    j["bytes"] = e.bytes;
    j["width"] = e.width;
    j["height"] = e.height;
    j["sourceWidth"] = e.source_width;
    j["sourceHeight"] = e.source_height;
    j["source"] = e.source;
    j["ms"] = e.ms;
    return j;
}

}  // namespace zv::encode
