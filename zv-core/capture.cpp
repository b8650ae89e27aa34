/*
 * Turns capture records into JSON text and decodes a capture mode that arrives as JSON. Each
 * serializer opens a JsonObjectWriter on the caller's string, and nested objects are appended to
 * that same string through raw(), so the text grows strictly from front to back. Decoding runs
 * from read_capture_mode_arg through read_kind to read_content, because the mode decides which
 * content is valid, and failures come back as message text in a Result. Small helpers for paths,
 * times, log text and query values complete the set.
 */
#include "zv-core/capture.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zv-core/unicode.h"

namespace zv::core {

namespace {

// The longest float text ryu-style layout produces is well below this.
constexpr std::size_t kFloatBuffer = 64;
// Fixed notation is used while the value has at most this many integer digits.
constexpr int kMaxFixedDigits = 13;
// ... and for fractions down to 10^-kMinFixedExponent.
constexpr int kMinFixedExponent = 6;

// Names a JSON value for an error message, quoting scalars but giving just the kind for arrays and
// objects. Signed and unsigned integers are read separately so that values above the signed 64-bit
// range print correctly.
std::string describe_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            std::string t;
            const double d = v.get<double>();
            char buf[kFloatBuffer];
            const auto r = std::to_chars(buf, buf + sizeof buf, d);
            t.assign(buf, r.ptr);
            // Shortest formatting drops the fraction of a whole number, so 3.0 arrives here as "3"
            // and gets ".0" to stay distinguishable from an integer. Infinity and NaN are left as
            // they are.
            if (t.find_first_of(".eE") == std::string::npos && std::isfinite(d)) t += ".0";
            return fmt::format("floating point `{}`", t);
        }
        case nlohmann::json::value_t::string: {
            std::string t = "string ";
            append_json_string(t, v.get_ref<const std::string&>());
            return t;
        }
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Reached by the library's remaining kinds, binary and discarded values.
        default:
            return "value";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

// Lists the accepted names in enum order from kCaptureModes, so the message follows the table when
// a mode is added.
std::string unknown_variant(std::string_view name) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kCaptureModeCount; ++i) {
        if (i > 0) expected += ", ";
        expected += fmt::format("`{}`", capture_mode_name(kCaptureModes[i]));
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

constexpr std::string_view kEnumExpectation = "adjacently tagged enum CaptureMode";

// The mode named by a "kind" value: a name, or an object holding one name whose value is null.
Result<CaptureMode> read_kind(const nlohmann::json& v) {
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        if (auto mode = capture_mode_from_name(name)) return *mode;
        return fail_text(unknown_variant(name));
    }
    if (v.is_object() && v.size() == 1) {
        const auto it = v.begin();
        const auto mode = capture_mode_from_name(it.key());
        if (!mode) return fail_text(unknown_variant(it.key()));
        // The name carries no data in this form, so {"region": null} is accepted while {"region":
        // 1} fails as an invalid type.
        if (!it.value().is_null()) {
            return fail_text(invalid_type(it.value(), "unit variant"));
        }
        return *mode;
    }
    return fail_text(invalid_type(v, "variant identifier"));
}

// The content of a mode: the monitor index for Monitor, null for every other mode.
Result<CaptureModeValue> read_content(CaptureMode mode, const nlohmann::json* content) {
    // A null pointer means the member was absent, which differs from a JSON null: for Monitor the
    // first reports a missing field and the second an invalid type. Other modes accept both.
    if (mode == CaptureMode::Monitor) {
        if (content == nullptr) return fail_text("missing field `index`");
        // The unsigned test has to come first, because the library's is_number_integer() is also
        // true for unsigned values, and reading one above the signed range as int64 would turn it
        // negative.
        if (content->is_number_unsigned()) {
            const auto i = content->get<std::uint64_t>();
            if (i > std::numeric_limits<std::size_t>::max()) {
                return fail_text(fmt::format("invalid value: integer `{}`, expected usize", i));
            }
            return CaptureModeValue::monitor(static_cast<std::size_t>(i));
        }
        // Signed storage can still hold a non-negative number, for instance when the value was
        // built in code from an int, so the sign is checked rather than the type rejected.
        if (content->is_number_integer()) {
            const auto i = content->get<std::int64_t>();
            if (i >= 0) return CaptureModeValue::monitor(static_cast<std::size_t>(i));
            return fail_text(fmt::format("invalid value: integer `{}`, expected usize", i));
        }
        return fail_text(invalid_type(*content, "usize"));
    }
    if (content != nullptr && !content->is_null()) {
        return fail_text(invalid_type(
            *content, fmt::format("unit variant CaptureMode::{}", capture_mode_variant(mode))));
    }
    return CaptureModeValue(mode);
}

}  // namespace

// Takes the shortest digits and the decimal exponent from to_chars, then places the decimal point
// itself so that the notation follows the two limits above. The sign is written first and the rest
// works on the magnitude, which also keeps negative zero as "-0.0".
void append_json_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    const float mag = std::fabs(value);
    if (mag == 0.0f) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: d.ddde±x.
    char buf[kFloatBuffer];
    const auto r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    // to_chars writes no terminating zero, so the length has to come from the returned pointer.
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // For 12.5 the text is "1.25e+01": digits "125", length 3, exponent 1, so kk is 2 and k is -1.
    // The point then falls after two digits.
    const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
    const int k = kk - length;    // value = digits * 10^k
    // Whole numbers: 1500 has digits "15" and kk 4, so two zeros are added and the result is
    // "1500.0".
    if (k >= 0 && kk <= kMaxFixedDigits) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= kMaxFixedDigits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -kMinFixedExponent && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Scientific form, with the point left out for a single digit: 1e20 stays "1e20" and
        // 1.5e-7 stays "1.5e-7". The exponent gets neither a plus sign nor padding.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

// Keeps a reference to the string, which must outlive the writer. There is no closing on
// destruction, so finish() has to be called once after the last member.
JsonObjectWriter::JsonObjectWriter(std::string& out) : m_out(out) { m_out += '{'; }

// Duplicate keys are not detected; members appear exactly in call order.
void JsonObjectWriter::key(std::string_view k) {
    if (!m_first) m_out += ',';
    m_first = false;
    append_json_string(m_out, k);
    m_out += ':';
}

void JsonObjectWriter::u64(std::string_view k, std::uint64_t value) {
    key(k);
    m_out += std::to_string(value);
}

void JsonObjectWriter::i64(std::string_view k, std::int64_t value) {
    key(k);
    m_out += std::to_string(value);
}

void JsonObjectWriter::f32(std::string_view k, float value) {
    key(k);
    append_json_f32(m_out, value);
}

void JsonObjectWriter::opt_u64(std::string_view k, const std::optional<std::uint64_t>& value) {
    if (value) return u64(k, *value);
    null(k);
}

void JsonObjectWriter::opt_i64(std::string_view k, const std::optional<std::int64_t>& value) {
    if (value) return i64(k, *value);
    null(k);
}

void JsonObjectWriter::opt_f32(std::string_view k, const std::optional<float>& value) {
    if (value) return f32(k, *value);
    null(k);
}

void JsonObjectWriter::opt_text(std::string_view k, const std::optional<std::string>& value) {
    if (value) return text(k, *value);
    null(k);
}

void JsonObjectWriter::boolean(std::string_view k, bool value) {
    key(k);
    m_out += value ? "true" : "false";
}

void JsonObjectWriter::text(std::string_view k, std::string_view value) {
    key(k);
    append_json_string(m_out, value);
}

void JsonObjectWriter::null(std::string_view k) {
    key(k);
    m_out += "null";
}

// Returns the shared buffer right after the colon, so exactly one value must be appended before
// the next member is written. A nested writer on it keeps its own first-member flag, so its commas
// do not disturb the outer object.
std::string& JsonObjectWriter::raw(std::string_view k) {
    key(k);
    return m_out;
}

void JsonObjectWriter::finish() { m_out += '}'; }

void serialize_rect(const Rect& rect, std::string& out) {
    JsonObjectWriter w(out);
    w.i64("x", rect.x);
    w.i64("y", rect.y);
    w.i64("w", rect.w);
    w.i64("h", rect.h);
    w.finish();
}

void write_capture_mode(const CaptureModeValue& mode, std::string& out) {
    JsonObjectWriter w(out);
    w.text("kind", capture_mode_name(mode.kind));
    // The index is written for Monitor alone, which gives a form that read_capture_mode_arg
    // accepts back unchanged.
    if (mode.kind == CaptureMode::Monitor) w.u64("index", mode.index);
    w.finish();
}

std::string capture_mode_json(const CaptureModeValue& mode) {
    std::string out;
    write_capture_mode(mode, out);
    return out;
}

void serialize_capture_source(const CaptureSource& source, std::string& out) {
    JsonObjectWriter w(out);
    // The kind decides which fields are written, so values left in fields of another kind never
    // reach the output.
    switch (source.kind) {
        case CaptureSource::Kind::Region:
            w.text("kind", "region");
            break;
        case CaptureSource::Kind::Window:
            w.text("kind", "window");
            w.text("title", source.title);
            w.text("process", source.process);
            w.text("class", source.class_name);
            break;
        case CaptureSource::Kind::Monitor:
            w.text("kind", "monitor");
            w.u64("index", source.index);
            break;
        case CaptureSource::Kind::AllMonitors:
            w.text("kind", "allMonitors");
            break;
        case CaptureSource::Kind::Phone:
            w.text("kind", "phone");
            w.text("device", source.device);
            break;
    }
    w.finish();
}

void serialize_capture_perf(const CapturePerf& perf, std::string& out) {
    JsonObjectWriter w(out);
    w.f32("grabMs", perf.grab_ms);
    w.f32("overlayMs", perf.overlay_ms);
    w.f32("toOverlayMs", perf.to_overlay_ms);
    w.f32("selectMs", perf.select_ms);
    w.f32("cropMs", perf.crop_ms);
    w.f32("totalMs", perf.total_ms);
    w.finish();
}

void serialize_capture_info(const CaptureInfo& info, std::string& out) {
    JsonObjectWriter w(out);
    w.u64("id", info.id);
    w.u64("width", info.width);
    w.u64("height", info.height);
    // The raw() argument is evaluated before the call's body runs, so the key is in the buffer
    // before the nested object starts. The same holds for source, mode and perf.
    serialize_rect(info.rect, w.raw("rect"));
    serialize_capture_source(info.source, w.raw("source"));
    write_capture_mode(info.mode, w.raw("mode"));
    w.opt_u64("monitor", info.monitor);
    serialize_capture_perf(info.perf, w.raw("perf"));
    w.f32("encodeMs", info.encode_ms);
    w.u64("bytes", info.bytes);
    w.opt_text("savedPath", info.saved_path);
    w.opt_text("savedName", info.saved_name);
    w.boolean("copied", info.copied);
    w.opt_text("notice", info.notice);
    w.text("time", info.time);
    w.opt_i64("historyId", info.history_id);
    w.opt_i64("duplicateOf", info.duplicate_of);
    w.finish();
}

std::string capture_info_json(const CaptureInfo& info) {
    std::string out;
    serialize_capture_info(info, out);
    return out;
}

std::string capture_failed_payload(const CaptureModeValue& mode, std::string_view key,
                                   std::string_view detail) {
    std::string out;
    JsonObjectWriter w(out);
    write_capture_mode(mode, w.raw("mode"));
    w.text("key", key);
    w.text("detail", detail);
    w.finish();
    return out;
}

// Both fields are cleared first, so a record that already had a path does not keep a stale name.
void set_saved_path(CaptureInfo& info, const std::optional<std::filesystem::path>& path) {
    info.saved_path.reset();
    info.saved_name.reset();
    if (!path) return;
    std::string text;
    const std::string& raw = path->native();
    // The loop has no step of its own and relies on next_scalar moving pos forward.
    for (std::size_t pos = 0; pos < raw.size();) append_utf8(text, next_scalar(raw, pos));
    info.saved_path = std::move(text);
    const std::string name = path->filename().native();
    // A path ending in a slash has an empty file name, so "/a/b/" sets saved_path but leaves
    // saved_name null.
    if (!name.empty() && name != "." && name != "..") {
        std::string clean;
        for (std::size_t pos = 0; pos < name.size();) append_utf8(clean, next_scalar(name, pos));
        info.saved_name = std::move(clean);
    }
}

// Widths are minimums and the fields are not range-checked: 2024, 3, 7, 9, 5, 0 gives "2024-03-07
// 09:05:00", and a month of 13 would be printed as is.
std::string format_capture_time(int year, int month, int day, int hour, int minute, int second) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute,
                       second);
}

std::string capture_mode_debug(const CaptureModeValue& mode) {
    if (mode.kind == CaptureMode::Monitor) return fmt::format("Monitor({})", mode.index);
    return std::string(capture_mode_variant(mode.kind));
}

Result<CaptureModeValue> read_capture_mode_arg(const nlohmann::json& value) {
    if (value.is_object()) {
        const nlohmann::json* kind = nullptr;
        const nlohmann::json* content = nullptr;
        // Both members are collected before decoding, so their order does not matter, and other
        // keys are ignored.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "kind") kind = &it.value();
            if (it.key() == "index") content = &it.value();
        }
        if (kind == nullptr) return fail_text("missing field `kind`");
        auto mode = read_kind(*kind);
        if (!mode) return fail(mode.error());
        return read_content(*mode, content);
    }
    if (value.is_array()) {
        // The pair form needs both elements even for modes without data: ["region", null] is
        // accepted, ["region"] is not. Lengths below and above two get different messages.
        if (value.size() != 2) {
            return fail_text(
                value.size() < 2
                    ? fmt::format("invalid length {}, expected {}", value.size(), kEnumExpectation)
                    : fmt::format("invalid length {}, expected fewer elements in array",
                                  value.size()));
        }
        auto mode = read_kind(value[0]);
        if (!mode) return fail(mode.error());
        return read_content(*mode, &value[1]);
    }
    return fail_text(invalid_type(value, kEnumExpectation));
}

std::string encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The unsigned cast keeps bytes above 127 from becoming negative table indexes. Byte 0xC3
        // splits into 12 and 3 and becomes "%C3"; a space becomes "%20".
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// These words differ from the JSON kinds in one place: all monitors is "all" here but
// "allMonitors" in serialize_capture_source.
std::string_view capture_source_word(const CaptureSource& source) {
    switch (source.kind) {
        case CaptureSource::Kind::Region:
            return "region";
        case CaptureSource::Kind::Window:
            return "window";
        case CaptureSource::Kind::Monitor:
            return "monitor";
        case CaptureSource::Kind::AllMonitors:
            return "all";
        case CaptureSource::Kind::Phone:
            return "phone";
    }
    // Covers a kind value outside the enumerators.
    return "region";
}

}  // namespace zv::core
