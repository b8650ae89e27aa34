/*
 * Turns a CoreError into its log sentence, its debug form or the message key for the pages. The
 * debug form and the key take their strings from one table indexed by the error's kind, while the
 * log sentences are written out per kind in a switch. Adding a kind therefore means touching both
 * the table and the switch.
 */
#include "zv-core/error.h"

#include <fmt/format.h>

namespace zv::core {

namespace {

struct KindInfo {
    const char* name;
    const char* key;
};

// Rows must stand in the order of CoreError::Kind, because info() uses the enumerator's value as
// the index. The array's length follows from its rows, so a kind without a row would read past the
// end. Kinds may share a key, as Save and Io do.
constexpr KindInfo kKinds[] = {
    {"InvalidImage", "error.invalidImage"},
    {"EmptySelection", "error.emptySelection"},
    {"TooLarge", "error.tooLarge"},
    {"Encode", "error.encode"},
    {"Decode", "error.invalidImage"},
    {"Capture", "error.capture"},
    {"WindowGone", "error.windowGone"},
    {"Clipboard", "error.clipboard"},
    {"Save", "error.save"},
    {"InvalidHotkey", "error.hotkey"},
    {"Config", "error.config"},
    {"Io", "error.save"},
    {"Other", "error.unknown"},
    {"NoDisplay", "error.noDisplay"},
    {"DragOut", "dragout.failed"},
    {"ClipboardRefused", "error.clipboardRefused"},
};

const KindInfo& info(CoreError::Kind k) { return kKinds[static_cast<int>(k)]; }

}  // namespace

std::string format_core_error(const CoreError& e) {
    using K = CoreError::Kind;
    switch (e.kind) {
        case K::InvalidImage:
            return fmt::format("invalid image: {}", e.text);
        case K::EmptySelection:
            return "selection is empty or outside the screen";
        case K::TooLarge:
            // The kind has two forms: text_too_large fills the text, too_large fills only the
            // sides. An empty text therefore selects the sides, as in "image too large: 70000x10".
            if (!e.text.empty()) return fmt::format("too large: {}", e.text);
            return fmt::format("image too large: {}x{}", e.width, e.height);
        case K::Encode:
            return fmt::format("png encode failed: {}", e.text);
        case K::Decode:
            return fmt::format("png decode failed: {}", e.text);
        case K::Capture:
            return fmt::format("screen capture failed: {}", e.text);
        case K::WindowGone:
            return "the target window closed before it could be captured";
        case K::Clipboard:
            return fmt::format("clipboard is busy or unavailable: {}", e.text);
        case K::Save:
            return fmt::format("could not save file: {}", e.text);
        case K::InvalidHotkey:
            return fmt::format("invalid hotkey: {}", e.text);
        case K::Config:
            return fmt::format("config error: {}", e.text);
        case K::Io:
            return fmt::format("io error: {}", e.io.message());
        case K::Other:
            return e.text;
        case K::NoDisplay:
            return fmt::format("no display to select on: {} refused", e.text);
        case K::DragOut:
            return fmt::format("drag out failed: {}", e.text);
        case K::ClipboardRefused:
            return fmt::format("the desktop refused the clipboard: {}", e.text);
    }
    // Reached only by a value that is no enumerator. Without a default case, compilers can warn
    // when a new kind is not handled above.
    return e.text;
}

std::string debug_core_error(const CoreError& e) {
    using K = CoreError::Kind;
    const char* name = info(e.kind).name;
    // Kinds without a payload give the bare name, the others name and payload, such as
    // TooLarge(70000, 10) or Save("disk full").
    switch (e.kind) {
        case K::EmptySelection:
        case K::WindowGone:
            return name;
        case K::TooLarge:
            return fmt::format("{}({}, {})", name, e.width, e.height);
        case K::Io:
            return fmt::format("{}(\"{}\")", name, e.io.message());
        default:
            return fmt::format("{}(\"{}\")", name, e.text);
    }
}

MessageKey error_key(const CoreError& e) { return MessageKey(info(e.kind).key); }
// The answer does not depend on the argument, so a caller that wants the cause in the log must
// write it before mapping; the same holds for too_large_error_key.
MessageKey save_error_key(const std::error_code&) { return MessageKey("error.save"); }
MessageKey too_large_error_key(const std::string&) { return MessageKey("error.tooLarge"); }

}  // namespace zv::core
