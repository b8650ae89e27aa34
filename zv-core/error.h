#pragma once
// Core error kinds: an English description for the log, a message key for the pages.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "zv-core/message_key.h"

namespace zv::core {

struct CoreError {
    enum class Kind : std::uint8_t {
        InvalidImage,
        EmptySelection,
        TooLarge,
        Encode,
        Decode,
        Capture,
        WindowGone,
        Clipboard,
        Save,
        InvalidHotkey,
        Config,
        Io,
        Other,
        NoDisplay,         // a capture that needs a selection, asked for where no display is there
        DragOut,           // a drag out of the program that failed, timed out or was dropped unrun
        ClipboardRefused,  // the desktop dropped our clipboard content at once; `text` says why
    };

    Kind kind = Kind::Other;
    std::string text;          // payload of the text-carrying kinds
    std::uint32_t width = 0;   // TooLarge
    std::uint32_t height = 0;  // TooLarge
    std::error_code io;        // Io

    static CoreError invalid_image(std::string t) { return {Kind::InvalidImage, std::move(t)}; }
    static CoreError empty_selection() { return {Kind::EmptySelection, {}}; }
    static CoreError too_large(std::uint32_t w, std::uint32_t h) {
        return {Kind::TooLarge, {}, w, h};
    }
    // A text over its limit; `t` says what and how large.
    static CoreError text_too_large(std::string t) { return {Kind::TooLarge, std::move(t)}; }
    static CoreError encode(std::string t) { return {Kind::Encode, std::move(t)}; }
    static CoreError decode(std::string t) { return {Kind::Decode, std::move(t)}; }
    static CoreError capture(std::string t) { return {Kind::Capture, std::move(t)}; }
    static CoreError window_gone() { return {Kind::WindowGone, {}}; }
    static CoreError clipboard(std::string t) { return {Kind::Clipboard, std::move(t)}; }
    static CoreError save(std::string t) { return {Kind::Save, std::move(t)}; }
    static CoreError invalid_hotkey(std::string t) { return {Kind::InvalidHotkey, std::move(t)}; }
    static CoreError config(std::string t) { return {Kind::Config, std::move(t)}; }
    static CoreError io_error(std::error_code ec) { return {Kind::Io, {}, 0, 0, ec}; }
    // An Io error from errno, keeping the operating system's own text.
    static CoreError from_errno(int err) { return io_error({err, std::generic_category()}); }
    static CoreError other(std::string t) { return {Kind::Other, std::move(t)}; }
    // `t` names the capture mode.
    static CoreError no_display(std::string t) { return {Kind::NoDisplay, std::move(t)}; }
    static CoreError drag_out(std::string t) { return {Kind::DragOut, std::move(t)}; }
    static CoreError clipboard_refused(std::string t) {
        return {Kind::ClipboardRefused, std::move(t)};
    }

    bool operator==(const CoreError&) const = default;
};

template <typename T>
using Result = std::expected<T, CoreError>;
using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }
// A failure that is its text and nothing more (`CoreError::other`): the log shows it as it stands.
inline std::unexpected<CoreError> fail_text(std::string t) {
    return fail(CoreError::other(std::move(t)));
}

// The English description, as the log shows it.
std::string format_core_error(const CoreError& e);
// The variant name with its payload, for debugging.
std::string debug_core_error(const CoreError& e);
// The message key the pages translate.
MessageKey error_key(const CoreError& e);
MessageKey save_error_key(const std::error_code& discarded);
MessageKey too_large_error_key(const std::string& discarded);

}  // namespace zv::core

// Returns the error of a failed Result from the enclosing function, else yields its value.
#define ZV_TRY(expr)                                                          \
    ({                                                                        \
        auto&& zv_try_r_ = (expr);                                            \
        if (!zv_try_r_) return std::unexpected(std::move(zv_try_r_).error()); \
        std::move(zv_try_r_).value();                                         \
    })
