/*
 * Builds the byte blocks for text, HTML, file lists and marked secrets, and puts them on the
 * clipboard as single transactions. Each writer first takes the clipboard through open_clipboard,
 * then leaves closing to an OpenClipboard guard, so an early return on a failed step still closes
 * it. Content blocks go in through set_clipboard_block, which turns platform failures into
 * CoreError values. A successful writer ends with done(), because a refusal is read only after
 * closing. The size-limited entry points check the length before anything is opened, so an
 * oversized text leaves the current content alone.
 */
#include "zv-desktop/clipboard.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::desktop {

namespace {

using core::CoreError;
using core::fail;
using core::Status;

constexpr std::string_view kPngFormatName = "PNG";
constexpr std::string_view kHtmlFormatName = "HTML Format";

// The four markers stand for byte offsets counted from the start of the block, this header
// included.
constexpr std::string_view kHtmlHeaderTemplate =
    "Version:0.9\r\nStartHTML:{sh}\r\nEndHTML:{eh}\r\nStartFragment:{sf}\r\nEndFragment:{ef}\r\n";
constexpr std::string_view kHtmlHead =
    "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"></head><body>\r\n<!--StartFragment-->";
constexpr std::string_view kHtmlTail = "<!--EndFragment-->\r\n</body></html>";

constexpr std::array<std::uint8_t, 4> kZeroU32 = {0, 0, 0, 0};
constexpr std::array<std::uint8_t, 1> kZeroByte = {0};
// The data spans point at the arrays above, which have static storage, so privacy_markers() can
// hand them out without copying. In the first two formats a zero value means no; the third works
// by being present.
constexpr std::array<PrivacyMarker, 3> kPrivacyMarkers = {{
    {"CanIncludeInClipboardHistory", kZeroU32},
    {"CanUploadToCloudClipboard", kZeroU32},
    {"ExcludeClipboardContentFromMonitorProcessing", kZeroByte},
}};

// Closes the clipboard on every path once it was opened.
class OpenClipboard {
public:
    // Construct this only after open_clipboard has succeeded: the guard opens nothing itself, and
    // its destructor closes unconditionally.
    explicit OpenClipboard(platform::Clipboard& c) : m_clipboard(c) {}
    ~OpenClipboard() { m_clipboard.close(); }
    // Closes it after a complete transaction: fails when the system dropped what we offered.
    Status done() {
        m_clipboard.close();
        if (auto why = m_clipboard.refusal()) return fail(CoreError::clipboard_refused(*why));
        return {};
    }
    OpenClipboard(const OpenClipboard&) = delete;
    OpenClipboard& operator=(const OpenClipboard&) = delete;

private:
    platform::Clipboard& m_clipboard;
};

Status empty_clipboard(platform::Clipboard& clipboard) {
    auto r = clipboard.empty();
    if (!r)
        return fail(
            CoreError::clipboard(fmt::format("EmptyClipboard failed ({})", r.error().code)));
    return {};
}

// Lowest byte first: 20 is written as the hex bytes 14 00 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Each unit goes out low byte first, so "A" becomes 41 00 and then the zero unit 00 00. An empty
// text still yields the two terminating bytes.
void put_utf16(std::vector<std::uint8_t>& out, std::string_view text) {
    for (const char16_t u : core::utf8_to_utf16(text)) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// Zero-padding to ten digits gives every offset the same width, so 191 becomes 0000000191 and the
// header's length does not depend on the values. A marker that is not found leaves the text
// unchanged.
std::string replace_marker(std::string text, std::string_view marker, std::uint64_t value) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), fmt::format("{:010}", value));
    return text;
}

std::string html_header(std::uint64_t sh, std::uint64_t eh, std::uint64_t sf, std::uint64_t ef) {
    std::string h(kHtmlHeaderTemplate);
    h = replace_marker(std::move(h), "{sh}", sh);
    h = replace_marker(std::move(h), "{eh}", eh);
    h = replace_marker(std::move(h), "{sf}", sf);
    return replace_marker(std::move(h), "{ef}", ef);
}

}  // namespace

Status open_clipboard(const ClipboardAccess& access) {
    std::uint32_t last_error = 0;
    // The pauses grow from 15 ms to 125 ms, so twelve failures block the calling thread for 840 ms
    // in total. Only the last error code reaches the message.
    for (int k = 1; k <= kClipboardOpenAttempts; ++k) {
        auto r = access.clipboard.open();
        if (r) return {};
        last_error = r.error().code;
        access.clock.sleep_for(std::chrono::milliseconds(5 + 10 * k));
    }
    return fail(CoreError::clipboard(fmt::format("OpenClipboard failed ({})", last_error)));
}

Status set_clipboard_block(platform::Clipboard& clipboard, std::uint32_t format, Bytes bytes) {
    auto r = clipboard.put(format, bytes);
    if (r) return {};
    using Step = platform::ClipboardPutFailure::Step;
    // Only the Hand step carries a system code into its message, so it leaves the switch for the
    // formatted error below.
    switch (r.error().step) {
        case Step::Allocate:
            return fail(CoreError::clipboard("GlobalAlloc failed"));
        case Step::Lock:
            return fail(CoreError::clipboard("GlobalLock failed"));
        case Step::Hand:
            break;
    }
    return fail(CoreError::clipboard(
        fmt::format("SetClipboardData({}) failed ({})", format, r.error().code)));
}

std::vector<std::uint8_t> utf16_block(std::string_view text) {
    std::vector<std::uint8_t> out;
    // An upper bound for valid UTF-8: no character needs more UTF-16 units than it has UTF-8
    // bytes, and two more bytes hold the zero unit.
    out.reserve(2 * text.size() + 2);
    put_utf16(out, text);
    return out;
}

// The five 4-byte fields make up the 20 bytes named by the first one. A single four-character
// ASCII path gives 20 + 10 + 2 = 32 bytes; the extra zero unit marks the end of the list.
std::vector<std::uint8_t> build_drop_files(std::span<const std::filesystem::path> paths) {
    std::vector<std::uint8_t> out;
    put_u32(out, 20);  // offset of the first path
    put_u32(out, 0);   // drop point x
    put_u32(out, 0);   // drop point y
    put_u32(out, 0);   // non-client flag
    put_u32(out, 1);   // wide paths
    for (const auto& p : paths) put_utf16(out, p.string());
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> build_html_format(std::string_view fragment) {
    // The header contains its own length as StartHTML, so it is measured with zeros first; the
    // fixed-width numbers keep that length valid for the real header. For an 8-byte fragment the
    // offsets are StartHTML 105, StartFragment 191, EndFragment 199 and EndHTML 233.
    const std::uint64_t header_len = html_header(0, 0, 0, 0).size();
    const std::uint64_t start_fragment = header_len + kHtmlHead.size();
    const std::uint64_t end_fragment = start_fragment + fragment.size();
    const std::uint64_t end_html = end_fragment + kHtmlTail.size();
    const std::string header = html_header(header_len, end_html, start_fragment, end_fragment);
    std::vector<std::uint8_t> out;
    // EndHTML leaves out the final zero byte, hence the one extra.
    out.reserve(end_html + 1);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), kHtmlHead.begin(), kHtmlHead.end());
    out.insert(out.end(), fragment.begin(), fragment.end());
    out.insert(out.end(), kHtmlTail.begin(), kHtmlTail.end());
    out.push_back(0);
    return out;
}

std::span<const PrivacyMarker> privacy_markers() { return kPrivacyMarkers; }

Status set_clipboard_text(const ClipboardAccess& access, std::string_view text) {
    ZV_TRY(open_clipboard(access));
    OpenClipboard open(access.clipboard);
    const auto block = utf16_block(text);
    (void)access.clipboard.empty();
    ZV_TRY(set_clipboard_block(access.clipboard, platform::kClipboardText, block));
    return open.done();
}

Status set_clipboard_data(const ClipboardAccess& access, std::optional<Bytes> dib,
                          std::optional<Bytes> png, std::span<const std::filesystem::path> files) {
    ZV_TRY(open_clipboard(access));
    OpenClipboard open(access.clipboard);
    auto& clipboard = access.clipboard;
    ZV_TRY(empty_clipboard(clipboard));
    if (dib) ZV_TRY(set_clipboard_block(clipboard, platform::kClipboardBitmap, *dib));
    if (png) {
        const std::uint32_t format = clipboard.register_format(kPngFormatName);
        // Zero means the format could not be registered; the PNG is then left out without a log
        // entry, and the file list is still put.
        if (format != 0) {
            auto r = set_clipboard_block(clipboard, format, *png);
            if (!r) {
                core::log_warn(core::log_target::kWinClipboard, "clipboard PNG: {}",
                               core::format_core_error(r.error()));
            }
        }
    }
    if (!files.empty()) {
        const auto block = build_drop_files(files);
        ZV_TRY(set_clipboard_block(clipboard, platform::kClipboardFileList, block));
    }
    return open.done();
}

Status set_clipboard_html(const ClipboardAccess& access, std::string_view text,
                          std::string_view html) {
    ZV_TRY(open_clipboard(access));
    OpenClipboard open(access.clipboard);
    auto& clipboard = access.clipboard;
    // Encoded before the clipboard is emptied, so an exception while building the block leaves the
    // old content in place.
    const auto text_block = utf16_block(text);
    ZV_TRY(empty_clipboard(clipboard));
    ZV_TRY(set_clipboard_block(clipboard, platform::kClipboardText, text_block));
    const std::uint32_t format = clipboard.register_format(kHtmlFormatName);
    // The plain text is already on the clipboard here, so a missing HTML format still counts as
    // success.
    if (format == 0) return open.done();
    auto r = set_clipboard_block(clipboard, format, build_html_format(html));
    if (!r) {
        core::log_warn(core::log_target::kWinClipboard, "clipboard HTML: {}",
                       core::format_core_error(r.error()));
    }
    return open.done();
}

namespace {

std::unexpected<CoreError> text_too_large(std::size_t bytes, std::size_t limit) {
    return fail(CoreError::text_too_large(
        fmt::format("a text of {} bytes for the clipboard (at most {})", bytes, limit)));
}

}  // namespace

// The limit is inclusive and counts UTF-8 bytes: 65,536 passes and 65,537 is rejected.
Status copy_text(const ClipboardAccess& access, std::string_view text) {
    if (text.size() > kCopyTextMaxBytes) return text_too_large(text.size(), kCopyTextMaxBytes);
    return set_clipboard_text(access, text);
}

namespace {

Status put_secret(const ClipboardAccess& access, std::string_view text) {
    ZV_TRY(open_clipboard(access));
    OpenClipboard open(access.clipboard);
    auto& clipboard = access.clipboard;
    const auto block = utf16_block(text);
    ZV_TRY(empty_clipboard(clipboard));
    ZV_TRY(set_clipboard_block(clipboard, platform::kClipboardText, block));
    // The text and its markers share one open clipboard, and one failed marker undoes the whole
    // call. If the second fails, emptying removes both the text and the first marker before the
    // error is returned.
    for (const auto& marker : kPrivacyMarkers) {
        const std::uint32_t format = clipboard.register_format(marker.name);
        // Stays 0 in the error message when registering the format was what failed.
        std::uint32_t code = 0;
        bool ok = format != 0;
        if (ok) {
            auto r = clipboard.put(format, marker.data);
            ok = r.has_value();
            if (!ok) code = r.error().code;
        }
        if (!ok) {
            // The text must never stay on the clipboard without its markers: when emptying
            // fails too, an empty text takes its place.
            if (!clipboard.empty()) {
                (void)clipboard.put(platform::kClipboardText, utf16_block({}));
            }
            return fail(CoreError::clipboard(
                fmt::format("clipboard marker {} failed ({})", marker.name, code)));
        }
    }
    return open.done();
}

}  // namespace

// Bytes are counted, not characters: 1,024 ASCII characters fit, but only 341 characters of three
// bytes each.
Status copy_secret(const ClipboardAccess& access, std::string_view text) {
    if (text.size() > kCopySecretMaxBytes) return text_too_large(text.size(), kCopySecretMaxBytes);
    return put_secret(access, text);
}

}  // namespace zv::desktop
