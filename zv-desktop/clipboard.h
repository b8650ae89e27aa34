#pragma once
// Everything the program puts on the clipboard goes through these writers. Each writer opens the
// clipboard, empties it, puts all of its formats and closes it again within one call, so one call
// replaces whatever was there before. Failures are CoreError values of kind Clipboard.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "zv-core/error.h"

namespace zv::desktop {

using Bytes = std::span<const std::uint8_t>;

// Opening is tried this many times; after the k-th failure the caller sleeps 5 + 10 k ms.
inline constexpr int kClipboardOpenAttempts = 12;
// The page commands' limits on what a page may put on the clipboard (UTF-8 bytes).
inline constexpr std::size_t kCopyTextMaxBytes = 65'536;
inline constexpr std::size_t kCopySecretMaxBytes = 1'024;

// The clipboard and the clock its retry schedule sleeps on.
struct ClipboardAccess {
    platform::Clipboard& clipboard;
    platform::Clock& clock;
};

// Opens the clipboard, retrying while another program holds it. On success the caller closes it.
core::Status open_clipboard(const ClipboardAccess& access);

// Puts one block while the clipboard is open and emptied.
core::Status set_clipboard_block(platform::Clipboard& clipboard, std::uint32_t format, Bytes bytes);

// Plain text alone (UTF-16 with a zero unit).
core::Status set_clipboard_text(const ClipboardAccess& access, std::string_view text);

// A bitmap, PNG bytes and/or a file list in one transaction, in that order. A refused PNG block
// is logged and skipped; a refused bitmap or file list fails the call.
core::Status set_clipboard_data(const ClipboardAccess& access, std::optional<Bytes> dib,
                                std::optional<Bytes> png,
                                std::span<const std::filesystem::path> files);

// Plain text together with an HTML fragment in "HTML Format". A refused HTML block is logged and
// the call succeeds with the text.
core::Status set_clipboard_html(const ClipboardAccess& access, std::string_view text,
                                std::string_view html);

// The file-list block: a 20-byte header (first path at 20, wide paths), each path in UTF-16 with
// a zero unit, and one more zero unit.
std::vector<std::uint8_t> build_drop_files(std::span<const std::filesystem::path> paths);

// The "HTML Format" block for a fragment: header with ten-digit offsets, the document around the
// fragment, and a final zero byte (226 + n bytes).
std::vector<std::uint8_t> build_html_format(std::string_view fragment);

// UTF-16 little-endian units of the text followed by one zero unit.
std::vector<std::uint8_t> utf16_block(std::string_view text);

// The privacy markers that keep a secret out of clipboard history, cloud clipboard and monitors.
struct PrivacyMarker {
    std::string_view name;
    std::span<const std::uint8_t> data;
};
std::span<const PrivacyMarker> privacy_markers();

// Page command `copy_text`: a text of at most kCopyTextMaxBytes; a longer one is TooLarge, a
// clipboard that refuses it Clipboard.
core::Status copy_text(const ClipboardAccess& access, std::string_view text);

// Page command `copy_secret`: the text with the privacy markers; the clipboard is emptied again
// when a marker cannot be put, so the text never stays without them. A text longer than
// kCopySecretMaxBytes is TooLarge, every other failure Clipboard.
core::Status copy_secret(const ClipboardAccess& access, std::string_view text);

}  // namespace zv::desktop
