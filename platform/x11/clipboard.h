#pragma once
// The clipboard on an X server: the CLIPBOARD selection. A transaction collects its blocks; `close`
// takes ownership of the selection, and from then on the selection thread ("zv-clipboard", on its
// own connection so that requests are answered whatever the program's other threads are doing)
// serves the blocks in the forms other programs ask for: text as UTF8_STRING and its kin, images
// as image/png (and image/bmp), file lists as text/uri-list and x-special/gnome-copied-files.
// Large answers go out in INCR pieces. `get` reads our own blocks directly and another program's
// by converting the selection on the same thread, with a bounded wait.
//
// X has no clipboard lock; `open` takes a lock shared by every clipboard of the process, so two of
// the program's threads never build a transaction at once.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "zv-core/error.h"

namespace zv::platform::x11 {

// The codes the clipboard's calls fail with.
inline constexpr std::uint32_t kClipboardBusyCode = 5;        // another thread has it open
inline constexpr std::uint32_t kClipboardNotOpenCode = 1418;  // put or empty while not open
inline constexpr std::uint32_t kClipboardLostCode = 1400;     // the X connection is gone

// Larger answers are sent in INCR pieces of this size.
inline constexpr std::size_t kIncrChunkBytes = 256 * 1024;
// How long a read waits for the owner's answer, and for each INCR piece of it.
inline constexpr int kClipboardReadTimeoutMs = 3000;
// How long `close` waits for the selection thread to take ownership.
inline constexpr int kClipboardOwnTimeoutMs = 3000;
// A read takes at most this many bytes from another program.
inline constexpr std::size_t kClipboardReadMaxBytes = 512ull * 1024 * 1024;
// A bitmap block is turned into PNG (and a PNG read into a bitmap) only up to this many pixels.
inline constexpr std::uint64_t kClipboardImageMaxPixels = 100'000'000;

// ---- conversions between the blocks and what X programs exchange ----------------------------

// The text of a UTF-16LE block, up to its first zero unit; lone surrogates become U+FFFD.
std::string utf8_from_text_block(std::span<const std::uint8_t> block);
// Latin-1 bytes of UTF-8 text; characters beyond U+00FF become '?'.
std::string latin1_from_utf8(std::string_view text);
// UTF-8 text of Latin-1 bytes.
std::string utf8_from_latin1(std::string_view bytes);

// The paths of a file-list block (header, then wide or narrow paths each ending in a zero unit,
// the list ending in one more); empty when the block is damaged.
std::vector<std::string> paths_from_file_list(std::span<const std::uint8_t> block);
// The file-list block (wide paths) of the paths.
std::vector<std::uint8_t> file_list_from_paths(std::span<const std::string> paths);

// "file://" URI of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_uri(std::string_view path);
// The path of a "file:" URI (with an empty or "localhost" host), or nothing for any other URI.
std::optional<std::string> path_from_file_uri(std::string_view uri);
// text/uri-list: one URI per line, each line ending in CR LF.
std::string uri_list(std::span<const std::string> paths);
// The local paths of a text/uri-list (comment lines and other URIs skipped).
std::vector<std::string> paths_from_uri_list(std::string_view list);
// x-special/gnome-copied-files: "copy", then one URI per line.
std::string gnome_copied_files(std::span<const std::string> paths);
// The local paths of x-special/gnome-copied-files ("copy" or "cut" first).
std::vector<std::string> paths_from_gnome_copied_files(std::string_view text);

// A packed bitmap block (40-byte or larger header, 24 or 32 bits, uncompressed or bit fields
// that are plain BGR) as PNG bytes; nothing for any other bitmap or one above the pixel limit.
std::optional<std::vector<std::uint8_t>> png_from_dib(std::span<const std::uint8_t> dib);
// A BMP file (file header, then the bitmap block) of a bitmap block.
std::vector<std::uint8_t> bmp_from_dib(std::span<const std::uint8_t> dib);
// The bitmap block inside a BMP file; nothing when the file header is damaged.
std::optional<std::vector<std::uint8_t>> dib_from_bmp(std::span<const std::uint8_t> bmp);

// The HTML between the "StartHTML" and "EndHTML" offsets of an "HTML Format" block.
std::optional<std::string> html_from_html_format(std::span<const std::uint8_t> block);

// ---- the clipboard ---------------------------------------------------------------------------

class X11Clipboard final : public Clipboard {
public:
    // Connects to the display (null: $DISPLAY) and starts the selection thread; the reason when
    // the display cannot be reached.
    static core::Result<std::unique_ptr<X11Clipboard>> connect(const char* display = nullptr);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    OsStatus open() override;
    OsStatus empty() override;
    std::uint32_t register_format(std::string_view name) override;
    std::expected<void, ClipboardPutFailure> put(std::uint32_t format,
                                                 std::span<const std::uint8_t> bytes) override;
    std::optional<std::vector<std::uint8_t>> get(std::uint32_t format) override;
    void close() override;

    // The name a registered format was first registered under.
    std::optional<std::string> format_name(std::uint32_t format);
    // Whether the program owns the CLIPBOARD selection right now (as the selection thread knows).
    bool owns_selection();

    struct Engine;

private:
    explicit X11Clipboard(std::unique_ptr<Engine> engine);

    std::unique_ptr<Engine> m_engine;
    std::mutex m_mutex;  // the transaction and the format names
    bool m_open = false;
    bool m_emptied = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_puts;
    std::map<std::string, std::uint32_t> m_formats;       // by lower-cased name
    std::map<std::uint32_t, std::string> m_format_names;  // as first spelled
};

// The clipboard of a run whose own connection for the X clipboard could not be made: nothing
// can reach other programs, so every transaction fails at `open` (kClipboardLostCode), and a
// copy says it failed rather than seeming to succeed.
class UnavailableClipboard final : public Clipboard {
public:
    OsStatus open() override { return os_fail(kClipboardLostCode); }
    OsStatus empty() override { return os_fail(kClipboardNotOpenCode); }
    std::uint32_t register_format(std::string_view) override { return 0; }
    std::expected<void, ClipboardPutFailure> put(std::uint32_t,
                                                 std::span<const std::uint8_t>) override {
        return std::unexpected(
            ClipboardPutFailure{ClipboardPutFailure::Step::Hand, kClipboardNotOpenCode});
    }
    std::optional<std::vector<std::uint8_t>> get(std::uint32_t) override { return std::nullopt; }
    void close() override {}
};

}  // namespace zv::platform::x11
