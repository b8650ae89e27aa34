#pragma once
// A pin as data, and the pin session: the open pins kept across restarts as "pins.json" with one
// PNG file per pin ("pin-<ms>-<NN>.png") in the "pins" folder beside the capture library.
//
// The session document is read strictly: a syntax error, a value of the wrong type or out of
// range, a missing "file", "x" or "y", a known key given twice in one object, or anything but
// white space after the document makes the whole file unreadable. Unknown keys are ignored.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/image.h"

namespace zv::core {

inline constexpr std::string_view kPinSessionFile = "pins.json";
inline constexpr std::string_view kPinSessionTemp = "pins.json.tmp";
inline constexpr std::string_view kPinsFolder = "pins";
// At most this many pins are saved, and at most this many records of a file are looked at.
inline constexpr std::size_t kMaxSessionPins = 64;
// The largest image one restored pin may have.
inline constexpr std::uint64_t kMaxSessionPinPixels = 64'000'000;
// The most pixels all restored pins together may have; later pins are skipped past it, so a
// planted session cannot make the program hold more than a few hundred megabytes of pins.
inline constexpr std::uint64_t kMaxSessionTotalPixels = 128'000'000;
// The largest "pins.json" read (64 records take a few tens of kilobytes) and the largest pin image
// file read (a PNG of the largest image stored without compression, and room to spare).
inline constexpr std::uint64_t kMaxSessionFileBytes = 1u << 20;
inline constexpr std::uint64_t kMaxSessionImageBytes = kMaxSessionPinPixels * 4 + (16u << 20);

struct PinOrientation {
    std::uint8_t quarter_turns = 0;  // clockwise; only the value mod 4 counts
    bool flip_h = false;
    bool flip_v = false;
    bool operator==(const PinOrientation&) const = default;
};

struct PinState {
    float zoom = 1.0f;
    std::uint8_t alpha = 255;  // the opacity the user chose
    PinOrientation orientation;
    bool locked = false;
    bool click_through = false;
    bool operator==(const PinState&) const = default;
};

// One pin in memory: its source image (as pinned, never turned), where the image's top-left
// pixel lies on screen, and its view state.
struct PinSnapshot {
    Image image;
    std::int32_t x = 0;
    std::int32_t y = 0;
    PinState state;
    bool operator==(const PinSnapshot&) const = default;
};

// Both flips become a half turn; quarter turns are kept mod 4.
PinOrientation normalize_orientation(PinOrientation o);
// The source turned clockwise by quarterTurns mod 4, then mirrored.
Image orient_pixels(const Image& source, PinOrientation o);
// Zoom finite within 0.1..8 (1 when not finite), alpha at least 26, orientation normalised.
PinState normalize_pin_state(PinState s);

struct PinRecord {
    std::string file;
    std::int32_t x = 0;
    std::int32_t y = 0;
    PinState state;
    bool operator==(const PinRecord&) const = default;
};

struct PinSession {
    std::uint32_t version = 0;
    std::vector<PinRecord> pins;
    bool operator==(const PinSession&) const = default;
};

// The written form: pretty-printed with two spaces, keys in order, zoom as the shortest decimal
// of the 32-bit float with a fractional part, clickThrough always false, no final newline.
std::string write_pin_session(const PinSession& session);
// The strict reader; Config errors name what was wrong.
Result<PinSession> read_pin_session(std::string_view text);
// "pin-" ... ".png", no slash, backslash or "..".
bool valid_pin_file_name(std::string_view name);
// "pin-<ms>-<NN>.png".
std::string pin_image_name(std::int64_t unix_ms, std::size_t index);

// The "pins" folder beside the library folder.
std::filesystem::path pins_folder_of(const std::filesystem::path& library_dir);

// Writes the first 64 pins' images and the document, then sweeps older images. The first
// failure ends the save with its error and leaves "pins.json" as it was.
Status write_pin_session_files(const std::filesystem::path& folder,
                               std::span<const PinSnapshot> pins, std::int64_t unix_ms);
// What a save or a clear stopped half-way leaves: "pins.json.tmp", and without a "pins.json" every
// "pin-*.png". Ignores every failure. Run at start before anything can save the session.
void sweep_pin_session_leftovers(const std::filesystem::path& folder);
// Deletes "pins.json" and every "pin-*.png"; ignores every failure.
void clear_pin_session(const std::filesystem::path& folder);
// The pins that can be restored, in file order, states normalised. Logs an unreadable document
// and each image that does not decode. Only regular files within the size bounds above are read,
// never through a link.
std::vector<PinSnapshot> load_pin_session(const std::filesystem::path& folder,
                                          std::uint64_t max_total_pixels = kMaxSessionTotalPixels);

}  // namespace zv::core
