/*
 * Writes a recognition result as one compact JSON object, appending to a single string in a fixed
 * key order. Strings, lines and floats go through shared writers, and ready-made JSON items are
 * dumped in place.
 */
#include "app/ocr_result.h"

#include <cmath>

#include "zv-core/quoted.h"

namespace zv::app {

std::string serialize_ocr_result(const OcrResult& r) {
    std::string out = "{\"text\":";
    core::append_json_string(out, r.text);
    out += ",\"lines\":[";
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
        if (i) out.push_back(',');
        ocr::write_ocr_line(out, r.lines[i]);
    }
    out += "],\"language\":";
    core::append_json_string(out, r.language);
    out += ",\"ms\":";
    // JSON has no literal for NaN or infinity.
    if (std::isfinite(r.ms)) {
        ocr::write_json_float(out, r.ms);
    } else {
        out += "null";
    }
    // Shared by actions and codes; invalid UTF-8 is replaced, as a strict `dump` would throw.
    auto list = [&](const std::vector<nlohmann::ordered_json>& items) {
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            out += items[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        out.push_back(']');
    };
    out += ",\"actions\":";
    list(r.actions);
    out += ",\"cached\":";
    out += r.cached ? "true" : "false";
    out += ",\"codes\":";
    list(r.codes);
    out += ",\"textFailed\":";
    out += r.text_failed ? "true" : "false";
    out.push_back('}');
    return out;
}

}  // namespace zv::app
