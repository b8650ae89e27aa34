#pragma once
// The system clipboard, one transaction at a time: open, empty, put blocks under format numbers,
// close. Only one thread of all programs has it open at once; `open` fails while another holds it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zv::platform {

// The standard formats the program puts (their numbers appear in log texts).
inline constexpr std::uint32_t kClipboardBitmap = 8;     // packed device-independent bitmap
inline constexpr std::uint32_t kClipboardText = 13;      // UTF-16LE text with a zero unit
inline constexpr std::uint32_t kClipboardFileList = 15;  // file-list block
// Registered formats are numbered from here on.
inline constexpr std::uint32_t kClipboardFirstRegistered = 0xC000;

// Why a block could not be put: the step that failed and, for a refusal, the system's code.
struct ClipboardPutFailure {
    enum class Step : std::uint8_t {
        Allocate,  // no memory for the block
        Lock,      // the block's memory could not be reached
        Hand,      // the clipboard refused the block
    };
    Step step = Step::Hand;
    std::uint32_t code = 0;
    bool operator==(const ClipboardPutFailure&) const = default;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Opens the clipboard for the calling thread; fails while anyone else has it open.
    virtual OsStatus open() = 0;
    // Drops every format; only while open.
    virtual OsStatus empty() = 0;
    // The number of a named format (the same name always gives the same number); 0 on failure.
    virtual std::uint32_t register_format(std::string_view name) = 0;
    // Puts one block; only while open and after `empty`.
    virtual std::expected<void, ClipboardPutFailure> put(std::uint32_t format,
                                                         std::span<const std::uint8_t> bytes) = 0;
    // The block held under a format; only while open.
    virtual std::optional<std::vector<std::uint8_t>> get(std::uint32_t format) = 0;
    // Ends the transaction; harmless when not open.
    virtual void close() = 0;
    // Why the system dropped at once what the latest `close` offered (a desktop that takes the
    // clipboard only from the window with the keyboard); absent when it kept it.
    virtual std::optional<std::string> refusal() { return std::nullopt; }
};

}  // namespace zv::platform
