/*
 * Turns recognised lines sent by a page into typed values and runs the layout pipeline over them.
 * `read_layout_lines` accepts an object or an array for each line, and `read_word` does the same
 * for each word; the first malformed part ends the read with a message. The command then measures
 * the whole input against its limits before it starts the layout, logs the time taken and answers
 * with the result's JSON.
 */
#include "app/ocr/ocr_layout.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-ocr/layout/pipeline.h"

namespace zv::app {
namespace {

using json = nlohmann::json;

std::string expected_line(const json& v) {
    return fmt::format("invalid type: {}, expected struct OcrLine", describe_json_value(v));
}
std::string expected_word(const json& v) {
    return fmt::format("invalid type: {}, expected struct OcrWord", describe_json_value(v));
}

// Limits the magnitude and keeps the sign: 2,500,000 becomes 1,000,000 and -2,500,000 becomes
// -1,000,000. NaN has no order for `clamp` to work with, so it is returned before that step.
ArgRead<float> read_coordinate(const json& v) {
    if (!v.is_number()) return fail_decode(expected_word(v));
    const float f = static_cast<float>(v.get<double>());
    if (std::isnan(f)) return f;
    return std::clamp(f, -kMaxLayoutCoordinate, kMaxLayoutCoordinate);
}

// Both forms are first reduced to five pointers, so the type checks are written once. An array
// must have exactly five elements, while an object may carry extra keys.
ArgRead<ocr::OcrWord> read_word(const json& v) {
    ocr::OcrWord word;
    const json *text = nullptr, *x = nullptr, *y = nullptr, *w = nullptr, *h = nullptr;
    if (v.is_array()) {
        if (v.size() != 5) return fail_decode(expected_word(v));
        text = &v[0], x = &v[1], y = &v[2], w = &v[3], h = &v[4];
    } else if (v.is_object()) {
        // Points into `v` without copying; null marks a missing key, tested just below.
        auto at = [&](const char* key) -> const json* {
            auto it = v.find(key);
            return it == v.end() ? nullptr : &*it;
        };
        text = at("text"), x = at("x"), y = at("y"), w = at("w"), h = at("h");
        if (!text || !x || !y || !w || !h) return fail_decode(expected_word(v));
    } else {
        return fail_decode(expected_word(v));
    }
    if (!text->is_string()) return fail_decode(expected_word(v));
    word.text = text->get<std::string>();
    float* slots[] = {&word.x, &word.y, &word.w, &word.h};
    // Same order as `slots`: index i links a value to the field it fills.
    const json* values[] = {x, y, w, h};
    for (int i = 0; i < 4; ++i) {
        auto f = ZV_TRY(read_coordinate(*values[i]));
        *slots[i] = f;
    }
    return word;
}

}  // namespace

ArgRead<std::vector<ocr::OcrLine>> read_layout_lines(const json& v) {
    if (!v.is_array())
        return fail_decode(
            fmt::format("invalid type: {}, expected a sequence", describe_json_value(v)));
    std::vector<ocr::OcrLine> lines;
    for (const json& l : v) {
        const json *text = nullptr, *words = nullptr;
        if (l.is_array()) {
            if (l.size() != 2) return fail_decode(expected_line(l));
            text = &l[0], words = &l[1];
        } else if (l.is_object()) {
            auto t = l.find("text");
            auto w = l.find("words");
            if (t == l.end() || w == l.end()) return fail_decode(expected_line(l));
            text = &*t, words = &*w;
        } else {
            return fail_decode(expected_line(l));
        }
        if (!text->is_string() || !words->is_array()) return fail_decode(expected_line(l));
        ocr::OcrLine line{text->get<std::string>(), {}};
        for (const json& w : *words) {
            auto word = ZV_TRY(read_word(w));
            line.words.push_back(std::move(word));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void add_ocr_layout_commands(CommandTable& table) {
    table.add("ocr_structure", [](Invocation& call) -> CommandResult {
        const auto lines =
            ZV_TRY(call.arg_with<std::vector<ocr::OcrLine>>("lines", read_layout_lines));
        // Each line counts as one item besides its words, so empty lines use up the limit too: 3
        // lines of 4 words make 15 items. Line and word texts both count: "ab cd" with its two
        // words is 5 + 4 = 9 bytes.
        std::size_t items = 0, bytes = 0;
        for (const auto& line : lines) {
            items += line.words.size() + 1;
            bytes += line.text.size();
            for (const auto& w : line.words) bytes += w.text.size();
        }
        // Reaching a limit exactly is still accepted.
        if (items > kMaxLayoutItems || bytes > kMaxLayoutTextBytes) return fail_key("ocr.tooLarge");
        const auto start = std::chrono::steady_clock::now();
        const ocr::layout::LayoutResult result = ocr::layout::layout_text(lines);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        core::log_info(core::log_target::kAppOcrLayout,
                       "ocr layout: {} lines, {} tables, {:.1f} ms", lines.size(),
                       result.tables.size(), ms);
        return shell::Answer{json::parse(ocr::layout::layout_result_json(result))};
    });
}

}  // namespace zv::app
