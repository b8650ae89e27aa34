#pragma once
// The outcome of one text-recognition job and the JSON object the pages receive for it.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zv-ocr/lines.h"

namespace zv::app {

struct OcrResult {
    std::string text;
    std::vector<ocr::OcrLine> lines;
    std::string language;  // the recogniser's tag; empty when recognition did not run or failed
    float ms = 0;
    // Actionable items as the pages receive them: the codes' actions, then the text's.
    std::vector<nlohmann::ordered_json> actions;
    bool cached = false;
    std::vector<nlohmann::ordered_json> codes;  // the codes found in the same image, scan order
    bool text_failed = false;                   // recognition failed but codes were found
};

// {"text","lines","language","ms","actions","cached","codes","textFailed"}, compact, every key
// present; "ms" is null when not finite.
std::string serialize_ocr_result(const OcrResult& result);

}  // namespace zv::app
