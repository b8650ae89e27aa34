#pragma once
// The records that describe a capture on its way through the program, and their JSON forms.
//
// The capture service builds a `CaptureEvent` for every outcome (a still image, a recording,
// picked colours, a cancel, a failure or a hotkey action) and hands it to the application; a
// stored still capture is shown to the pages as a `CaptureInfo`. Everything written for the pages
// is compact JSON with the members in a fixed order and every member present (an absent optional
// value is null). A 32-bit float is written in its shortest exact decimal form with a fraction or
// an exponent (3.0, 12.5, 1e20), and as null when it is not finite.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv-core/capture_mode.h"
#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-core/geometry.h"
#include "zv-core/image.h"
#include "zv-core/quoted.h"

namespace zv::core {

// Where a capture came from.
struct CaptureSource {
    enum class Kind : std::uint8_t { Region, Window, Monitor, AllMonitors, Phone };

    Kind kind = Kind::Region;
    std::string title;        // Window: the window title
    std::string process;      // Window: the owning process's executable file name
    std::string class_name;   // Window: the window class
    std::uint64_t index = 0;  // Monitor: the monitor number
    std::string device;       // Phone: the name of the phone that sent the image

    static CaptureSource region() { return {}; }
    static CaptureSource window(std::string title, std::string process, std::string class_name) {
        return {Kind::Window, std::move(title), std::move(process), std::move(class_name), 0, {}};
    }
    static CaptureSource monitor(std::uint64_t index) {
        return {Kind::Monitor, {}, {}, {}, index, {}};
    }
    static CaptureSource all_monitors() { return {Kind::AllMonitors, {}, {}, {}, 0, {}}; }
    static CaptureSource phone(std::string device) {
        return {Kind::Phone, {}, {}, {}, 0, std::move(device)};
    }
    bool operator==(const CaptureSource&) const = default;
};

// How long the stages of a capture took, in milliseconds. Captures without the overlay leave the
// three overlay figures at 0; with the overlay, total is toOverlay + crop (the user's own
// selecting time is left out).
struct CapturePerf {
    float grab_ms = 0;        // from the request until the screen was grabbed
    float overlay_ms = 0;     // preparing and showing the overlay
    float to_overlay_ms = 0;  // from the request until the overlay was visible
    float select_ms = 0;      // the overlay stayed up while the user selected
    float crop_ms = 0;        // cutting the selection out of the grab
    float total_ms = 0;       // the time the program itself spent
    bool operator==(const CapturePerf&) const = default;
};

// The record of one finished capture as the pages see it ("capture:done", the commands on
// stored captures, the start-up payload). Built from a stored capture under its locks.
struct CaptureInfo {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Rect rect;
    CaptureSource source;
    CaptureModeValue mode;
    std::optional<std::uint64_t> monitor;  // the monitor holding the centre of the captured area
    CapturePerf perf;
    float encode_ms = 0;                    // encoding the capture's PNG
    std::uint64_t bytes = 0;                // length of the capture's PNG
    std::optional<std::string> saved_path;  // UTF-8
    std::optional<std::string> saved_name;  // the file-name part of saved_path
    bool copied = false;
    std::optional<std::string> notice;  // a message key, optionally ":" and a parameter
    std::string time;                   // local capture time, "YYYY-MM-DD HH:MM:SS"
    std::optional<std::int64_t> history_id;
    std::optional<std::int64_t> duplicate_of;
    bool operator==(const CaptureInfo&) const = default;
};

// Sets saved_path and saved_name from a path (both null when there is none, the name null when the
// path has no file name). Bytes that are not UTF-8 become U+FFFD.
void set_saved_path(CaptureInfo& info, const std::optional<std::filesystem::path>& path);
// The source's word in file names, history rows and workflow conditions: "region", "window",
// "monitor", "all" or "phone".
std::string_view capture_source_word(const CaptureSource& source);
// "YYYY-MM-DD HH:MM:SS", every field zero-padded (the year to four digits).
std::string format_capture_time(int year, int month, int day, int hour, int minute, int second);

// The hotkey actions that are not captures, handed to the application. One byte.
enum class ServiceAction : std::uint8_t {
    ToggleSteps,
    PinClipboard,
    Presenter,
    PinLast,
    ReleasePins
};

// The after-capture action: chosen in the region overlay (Pin, Edit, Text), or Background for the
// timed shots of interval capture, which are only saved and recorded. One byte.
// Interval: an unattended capture of interval capture (saved and recorded, nothing opened).
enum class OverlayAction : std::uint8_t { None, Pin, Edit, Text, Background, Interval };

// A finished still capture, handed to the post-capture pipeline.
struct CapturedImage {
    std::optional<std::uint64_t> monitor;  // the monitor holding the centre of the captured area
    CaptureModeValue mode;
    Image image;
    std::optional<std::string> notice;  // set by the scrolling capture
    CaptureSource source;
    Rect rect;
    CapturePerf perf;
    OverlayAction action = OverlayAction::None;
};

// A finished GIF or MP4 recording. A GIF recording has no temporary path.
struct RecordingResult {
    std::optional<std::uint64_t> monitor;            // where the preview is placed
    std::vector<std::uint8_t> gif;                   // the whole GIF file (GIF recordings)
    std::vector<std::uint8_t> still;                 // BGRA pixels of one frame (MP4 recordings)
    std::optional<std::filesystem::path> temp_path;  // the MP4 the writer produced
    bool audio = false;
    Rect area;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::uint32_t skipped = 0;
    std::uint32_t duration_ms = 0;
    std::optional<std::string> notice;  // a message key from the recorder (the webcam's fate)

    bool is_gif() const { return !temp_path.has_value(); }
};

// The message from the capture service to the application: one final event per capture (a Color
// capture may send ColorsPicked before its final CaptureCancelled), and one per hotkey action.
struct CaptureFailed {
    CaptureModeValue mode;
    CoreError error;
};
struct ActionRequested {
    ServiceAction action = ServiceAction::ToggleSteps;
};
struct ImageCaptured {
    CapturedImage image;
};
struct RecordingFinished {
    RecordingResult result;
};
struct ColorsPicked {
    std::vector<std::uint32_t> colors;      // 0xRRGGBB in pick order; a copied colour comes last
    std::optional<std::uint32_t> copied;    // the colour that was copied, if any
    ColorFormat format = ColorFormat::Hex;  // the format the picker showed last
};
struct CaptureCancelled {
    CaptureModeValue mode;
};
using CaptureEvent = std::variant<CaptureFailed, ActionRequested, ImageCaptured, RecordingFinished,
                                  ColorsPicked, CaptureCancelled>;

// Writes one JSON object member by member into a byte buffer: each writer adds the separating
// comma when it is not the first member, the quoted key, a colon and the value.
class JsonObjectWriter {
public:
    // Appends "{" to `out`; finish() appends "}".
    explicit JsonObjectWriter(std::string& out);
    void u64(std::string_view key, std::uint64_t value);
    void i64(std::string_view key, std::int64_t value);
    void f32(std::string_view key, float value);  // null when not finite
    void opt_u64(std::string_view key, const std::optional<std::uint64_t>& value);
    void opt_i64(std::string_view key, const std::optional<std::int64_t>& value);
    void opt_f32(std::string_view key, const std::optional<float>& value);
    void opt_text(std::string_view key, const std::optional<std::string>& value);
    void boolean(std::string_view key, bool value);
    void text(std::string_view key, std::string_view value);
    void null(std::string_view key);
    // The key and its separator only; the caller appends the value (a nested object).
    std::string& raw(std::string_view key);
    void finish();

private:
    void key(std::string_view k);
    std::string& m_out;
    bool m_first = true;
};

// The shortest decimal that reads back as the same float, always with a fraction or an exponent
// ("3.0", "12.5", "1e20", "1.5e-7"); "null" when not finite.
void append_json_f32(std::string& out, float value);

// {"x":..,"y":..,"w":..,"h":..}
void serialize_rect(const Rect& rect, std::string& out);
// {"kind":"region"}, {"kind":"monitor","index":1}
void write_capture_mode(const CaptureModeValue& mode, std::string& out);
std::string capture_mode_json(const CaptureModeValue& mode);
void serialize_capture_source(const CaptureSource& source, std::string& out);
void serialize_capture_perf(const CapturePerf& perf, std::string& out);
// The CaptureInfo object, appended to `out`.
void serialize_capture_info(const CaptureInfo& info, std::string& out);
std::string capture_info_json(const CaptureInfo& info);

// The payload of "capture:failed": {"mode":<mode>,"key":<text>,"detail":<text>}.
std::string capture_failed_payload(const CaptureModeValue& mode, std::string_view key,
                                   std::string_view detail);

// The debug text of a mode for log lines: "Region", "Monitor(2)".
std::string capture_mode_debug(const CaptureModeValue& mode);

// Decodes the "mode" argument of a page command: an object {"kind": name, "index": ..} or a pair
// [name, content]. The failure is the decoder's message, for the router's argument error.
Result<CaptureModeValue> read_capture_mode_arg(const nlohmann::json& value);

// Every byte outside A-Z, a-z, 0-9, "-", "." and "_" as "%" and two upper-case hex digits.
std::string encode_query_value(std::string_view text);

}  // namespace zv::core
