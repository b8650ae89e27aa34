#include "zv-ocr/lines.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "zv-core/error.h"
#include "zv-core/json_reader.h"
#include "zv-core/quoted.h"

namespace zv::ocr {

void write_json_float(std::string& out, float value) {
    char buf[32];
    const auto done = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, done.ptr);
}

namespace {

// A box lies inside an area when it stays within the area grown by an eighth of the area's
// smaller side (at least 4 pixels): the engine's boxes of module blobs reach a little into the
// quiet zone.
bool box_within(const OcrWord& w, const core::Rect& a) {
    const float margin = std::max(4.0f, static_cast<float>(std::min(a.w, a.h)) / 8);
    return w.x >= static_cast<float>(a.x) - margin && w.y >= static_cast<float>(a.y) - margin &&
           w.x + w.w <= static_cast<float>(a.right()) + margin &&
           w.y + w.h <= static_cast<float>(a.bottom()) + margin;
}

}  // namespace

namespace {

// The lines without the words `drop` picks; a line that lost words has the words left, spaced,
// as its text, and one left without words goes.
template <typename Drop>
std::vector<OcrLine> without_words(std::vector<OcrLine> lines, Drop drop) {
    std::vector<OcrLine> out;
    for (OcrLine& line : lines) {
        const std::size_t before = line.words.size();
        std::erase_if(line.words, drop);
        if (line.words.size() != before) {
            if (line.words.empty()) continue;
            line.text.clear();
            for (const OcrWord& w : line.words) {
                if (!line.text.empty()) line.text.push_back(' ');
                line.text += w.text;
            }
        }
        out.push_back(std::move(line));
    }
    return out;
}

// A cell's width is about half its height; a narrow letter (l, I, |) or a dash is not one.
constexpr float kCellMinAspect = 0.35f, kCellMaxAspect = 1.2f;
constexpr float kCellMinHeight = 6;
// The share of the box's pixels of its one colour, how near a pixel's channels are to count as
// that colour, and how far the colour beside the box must lie from it.
constexpr double kSolidShare = 0.94;
constexpr int kSameColour = 40, kUnlikeBeside = 60;

int channel_distance(const std::uint8_t* a, const std::uint8_t* b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// Pixel (x, y) of a well-formed view that holds it.
const std::uint8_t* pixel_at(core::ImageView image, std::int64_t x, std::int64_t y) {
    return image.row(static_cast<std::uint32_t>(y)) + x * core::kBytesPerPixel;
}

bool cursor_cell(const OcrWord& w, core::ImageView image) {
    if (!(w.h >= kCellMinHeight) || !(w.w >= w.h * kCellMinAspect) ||
        !(w.w <= w.h * kCellMaxAspect))
        return false;
    const auto x0 = static_cast<std::int64_t>(std::floor(w.x));
    const auto y0 = static_cast<std::int64_t>(std::floor(w.y));
    const auto x1 = static_cast<std::int64_t>(std::ceil(w.x + w.w));
    const auto y1 = static_cast<std::int64_t>(std::ceil(w.y + w.h));
    // Beside it on the left: what the line's background is.
    if (x0 < 3 || y0 < 0 || x1 > std::int64_t{image.width} || y1 > std::int64_t{image.height})
        return false;
    // The box less a pixel all round, where the engine's box may take in a blended edge.
    const std::int64_t ix0 = x0 + 1, iy0 = y0 + 1, ix1 = x1 - 1, iy1 = y1 - 1;
    if (ix1 <= ix0 || iy1 <= iy0) return false;
    const std::uint8_t* centre = pixel_at(image, (ix0 + ix1) / 2, (iy0 + iy1) / 2);
    std::size_t same = 0, all = 0;
    for (std::int64_t y = iy0; y < iy1; ++y)
        for (std::int64_t x = ix0; x < ix1; ++x, ++all)
            if (channel_distance(pixel_at(image, x, y), centre) <= kSameColour) ++same;
    if (double(same) < kSolidShare * double(all)) return false;
    const std::uint8_t* beside = pixel_at(image, x0 - 3, (y0 + y1) / 2);
    return channel_distance(beside, centre) >= kUnlikeBeside;
}

}  // namespace

std::vector<OcrLine> without_words_within(std::vector<OcrLine> lines,
                                          std::span<const core::Rect> areas) {
    if (areas.empty()) return lines;
    return without_words(std::move(lines), [&](const OcrWord& w) {
        return std::any_of(areas.begin(), areas.end(),
                           [&](const core::Rect& a) { return box_within(w, a); });
    });
}

std::vector<OcrLine> without_cursor_cells(std::vector<OcrLine> lines, core::ImageView image) {
    if (!image.well_formed()) return lines;
    return without_words(std::move(lines), [&](const OcrWord& w) { return cursor_cell(w, image); });
}

namespace {

bool finite_box(const OcrWord& w) {
    return std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.w) && std::isfinite(w.h);
}

using core::JsonKind;
using core::JsonRead;

// The stored form, read strictly by the program's JSON reader: an array of lines, each an object
// of "text" and "words", each word an object of "text", "x", "y", "w" and "h" (other keys skipped,
// a known one given twice refused).
class Reader {
public:
    explicit Reader(std::string_view text) : m_json(text) {}

    JsonRead<std::vector<OcrLine>> read_all() {
        std::vector<OcrLine> lines;
        ZV_TRY(enter(JsonKind::Array));
        while (ZV_TRY(m_json.next_element())) lines.push_back(ZV_TRY(read_line()));
        ZV_TRY(m_json.finish());
        return lines;
    }

private:
    std::unexpected<core::JsonFault> fail(std::string what) const {
        return std::unexpected(m_json.fault_here(std::move(what)));
    }

    // Enters the array or object that comes next, refusing any other value.
    JsonRead<void> enter(JsonKind kind) {
        const bool array = kind == JsonKind::Array;
        if (ZV_TRY(m_json.peek()) != kind)
            return std::unexpected(
                m_json.fault_ahead(array ? "expected an array" : "expected an object"));
        return array ? m_json.begin_array() : m_json.begin_object();
    }

    JsonRead<std::string> read_string() {
        if (ZV_TRY(m_json.peek()) != JsonKind::String)
            return std::unexpected(m_json.fault_ahead("expected a string"));
        return std::move(ZV_TRY(m_json.read_scalar()).text);
    }

    // From the number as written: the stored form is the float's shortest decimal, which a detour
    // through double could round to a neighbouring float.
    JsonRead<float> read_float() {
        if (ZV_TRY(m_json.peek()) != JsonKind::Number)
            return std::unexpected(m_json.fault_ahead("expected a number"));
        const core::JsonScalar n = ZV_TRY(m_json.read_scalar());
        float v = 0;
        const auto done = std::from_chars(n.literal.data(), n.literal.data() + n.literal.size(), v);
        // Beyond the float range: the nearest float is infinite or zero.
        if (done.ec == std::errc::result_out_of_range) return static_cast<float>(n.f);
        if (done.ec != std::errc()) return fail("bad number");
        return v;
    }

    JsonRead<OcrWord> read_word() {
        static constexpr std::string_view kKeys[] = {"text", "x", "y", "w", "h"};
        OcrWord word;
        float* const slots[] = {nullptr, &word.x, &word.y, &word.w, &word.h};
        unsigned seen = 0;
        ZV_TRY(enter(JsonKind::Object));
        while (const auto key = ZV_TRY(m_json.next_key())) {
            const auto i = static_cast<unsigned>(std::ranges::find(kKeys, *key) - kKeys);
            if (i == std::size(kKeys)) {
                ZV_TRY(m_json.skip_value());
                continue;
            }
            if (seen & (1u << i)) return fail("duplicate key");
            seen |= 1u << i;
            if (i == 0) {
                word.text = ZV_TRY(read_string());
            } else {
                *slots[i] = ZV_TRY(read_float());
            }
        }
        if (seen != 0x1f) return fail("word without all of its keys");
        return word;
    }

    JsonRead<OcrLine> read_line() {
        OcrLine line;
        bool has_text = false;
        bool has_words = false;
        ZV_TRY(enter(JsonKind::Object));
        while (const auto key = ZV_TRY(m_json.next_key())) {
            if (*key == "text") {
                if (has_text) return fail("duplicate key");
                has_text = true;
                line.text = ZV_TRY(read_string());
            } else if (*key == "words") {
                if (has_words) return fail("duplicate key");
                has_words = true;
                ZV_TRY(enter(JsonKind::Array));
                while (ZV_TRY(m_json.next_element())) line.words.push_back(ZV_TRY(read_word()));
            } else {
                ZV_TRY(m_json.skip_value());
            }
        }
        if (!has_text || !has_words) return fail("line without text or words");
        return line;
    }

    core::JsonReader m_json;
};

}  // namespace

void write_ocr_line(std::string& out, const OcrLine& line) {
    out += "{\"text\":";
    core::append_json_string(out, line.text);
    out += ",\"words\":[";
    bool first = true;
    for (const OcrWord& w : line.words) {
        if (!finite_box(w)) continue;
        if (!first) out.push_back(',');
        first = false;
        out += "{\"text\":";
        core::append_json_string(out, w.text);
        out += ",\"x\":";
        write_json_float(out, w.x);
        out += ",\"y\":";
        write_json_float(out, w.y);
        out += ",\"w\":";
        write_json_float(out, w.w);
        out += ",\"h\":";
        write_json_float(out, w.h);
        out.push_back('}');
    }
    out += "]}";
}

std::string serialize_ocr_lines(const std::vector<OcrLine>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back(',');
        write_ocr_line(out, lines[i]);
    }
    out.push_back(']');
    return out;
}

core::Result<std::vector<OcrLine>> deserialize_ocr_lines(std::string_view text) {
    auto lines = Reader(text).read_all();
    if (!lines) return core::fail_text(lines.error().text());
    return std::move(lines).value();
}

}  // namespace zv::ocr
