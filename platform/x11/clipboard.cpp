/*
 * Links the program's clipboard to the CLIPBOARD selection of an X server and converts between its
 * blocks (UTF-16 text, bitmaps, file lists, HTML) and the types X programs exchange. One thread of
 * the process at a time holds a transaction: it opens, empties, puts or gets, and closes to
 * publish. Publishing, and reads that the transaction's own blocks cannot answer, run as jobs on a
 * selection thread, which is the sole user of the X connection while it runs. That thread's loop
 * also answers other programs from the published offer, so the offer, atom cache and transfers
 * need no lock, while the job queue has one.
 */
#include "platform/x11/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "zv-core/ascii.h"
#include "zv-core/image.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"

namespace zv::platform::x11 {

namespace {

namespace log_target = core::log_target;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Linux takes thread names of at most 15 characters; a longer one makes pthread_setname_np fail
// and leaves the thread without this name.
constexpr char kThreadName[] = "zv-clipboard";
// This name and the next two are compared in lowercase, so a program may register them in another
// spelling and still get the special handling.
constexpr std::string_view kPngFormatName = "PNG";
constexpr std::string_view kHtmlFormatName = "HTML Format";
constexpr std::string_view kMonitorMarkerName = "ExcludeClipboardContentFromMonitorProcessing";
// A transfer in INCR pieces whose requestor takes no piece for this long is given up.
constexpr auto kIncrIdleLimit = std::chrono::seconds(10);
// The bitmap block's header, and the file header of a BMP file.
constexpr std::size_t kDibHeaderMin = 40;
constexpr std::size_t kBmpFileHeader = 14;
// A file list starts with five 32-bit fields: the offset of the first path comes first, and the
// flag that tells UTF-16 from single-byte paths is at offset 16.
constexpr std::size_t kFileListHeader = 20;

// ---- small byte helpers ---------------------------------------------------------------------

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before the shift, because a byte of 0x80 or more moved 24 places would
    // not fit a signed int. There is no bounds check here: callers first make sure that at + 3
    // lies inside the span.
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void put_le32(Bytes& out, std::uint32_t v) {
    // Low byte first, whatever the machine's own order: 20 is written as 14 00 00 00.
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// UTF-8 of UTF-16 units; stops at a zero unit; lone surrogates become U+FFFD.
std::string utf8_from_units(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u == 0) break;
        char32_t c = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // A surrogate pair carries ten bits in each half above 0x10000. For D83D DE00 this
                // is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the low
                // half, which would otherwise be read again as a lone surrogate.
                c = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
                ++i;
            } else {
                // The index stays on the high surrogate here, so the unit after it is still
                // decoded on its own and no text is lost with the broken half.
                c = core::kReplacementChar;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            c = core::kReplacementChar;
        }
        core::append_utf8(out, c);
    }
    return out;
}

// Ends the text with a zero unit even when it is empty. Text blocks need it as their end mark, and
// file lists need it between paths.
void put_utf16(Bytes& out, std::string_view text) {
    for (const char16_t u : core::utf8_to_utf16(text)) put_le16(out, static_cast<std::uint16_t>(u));
    put_le16(out, 0);
}

Bytes text_block(std::string_view utf8) {
    Bytes out;
    put_utf16(out, utf8);
    return out;
}

// Gives -1 for a character that is no hex digit, so the caller can tell it from the valid result
// 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts both line endings and adds no empty line for a final newline: "a\r\nb\n" gives "a" and
// "b". Empty lines in the middle are kept. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Where the pixels of a bitmap block start, and its layout; nothing for a block we do not read.
struct DibLayout {
    // Width and height are 64 bits wide so that negating the smallest 32-bit height, -2147483648,
    // does not overflow.
    std::int64_t width = 0;
    std::int64_t height = 0;  // rows, whatever their order
    // A negative height in the header means the first stored row is the top one; otherwise rows
    // are stored from the bottom up.
    bool top_down = false;
    unsigned bits = 0;
    std::size_t pixels_at = 0;
    // Bytes from one stored row to the next, padding included.
    std::size_t stride = 0;
};

// The gate for reading pixels: a returned layout guarantees that every row lies inside the block,
// so png_from_dib can walk it without further checks. It reads 24 and 32 bits per pixel, either
// uncompressed or with the plain bit field masks.
std::optional<DibLayout> dib_layout(std::span<const std::uint8_t> dib) {
    if (dib.size() < kDibHeaderMin) return std::nullopt;
    const std::uint32_t header = le32(dib, 0);
    if (header < kDibHeaderMin || header > dib.size()) return std::nullopt;
    DibLayout l;
    l.width = static_cast<std::int32_t>(le32(dib, 4));
    const auto height = static_cast<std::int32_t>(le32(dib, 8));
    l.top_down = height < 0;
    l.height = height < 0 ? -std::int64_t{height} : height;
    l.bits = le16(dib, 14);
    const std::uint32_t compression = le32(dib, 16);
    const std::uint32_t colours = le32(dib, 32);
    if (l.width <= 0 || l.height <= 0) return std::nullopt;
    // Both factors are at most 2^31 here, so the product fits 64 bits. The limit comes before the
    // size arithmetic below and keeps that from overflowing too.
    if (static_cast<std::uint64_t>(l.width) * static_cast<std::uint64_t>(l.height) >
        kClipboardImageMaxPixels) {
        return std::nullopt;
    }
    if (l.bits != 24 && l.bits != 32) return std::nullopt;
    std::uint64_t at = header;
    if (compression == 3) {
        // Bit fields: only the plain layout (red, green, blue masks of BGR bytes) is read.
        // The masks follow a 40-byte header, and sit at the same place inside longer ones.
        const std::size_t masks = kDibHeaderMin;
        // With a 40-byte header the three masks are 12 extra bytes before the pixels, which then
        // start at 52 when there is no colour table. A longer header already counts them in its
        // own size.
        if (header == kDibHeaderMin) at += 12;
        if (l.bits != 32 || dib.size() < masks + 12) return std::nullopt;
        if (le32(dib, masks) != 0xFF0000 || le32(dib, masks + 4) != 0xFF00 ||
            le32(dib, masks + 8) != 0xFF) {
            return std::nullopt;
        }
    } else if (compression != 0) {
        return std::nullopt;
    }
    // Even a 24 or 32 bit bitmap may carry a colour table of 4 bytes an entry, which has to be
    // skipped. The cap turns away absurd counts before they move the pixel offset.
    if (colours > 256) return std::nullopt;
    at += std::uint64_t{colours} * 4;
    // Rows are padded to a multiple of four bytes. Five pixels of 24 bits take 15 bytes, and (15 +
    // 3) & ~3 gives 16.
    const std::uint64_t stride = (static_cast<std::uint64_t>(l.width) * l.bits / 8 + 3) & ~3ull;
    // The last row must be complete with its padding; a shorter block is refused as a whole, not
    // read in part.
    if (at + stride * static_cast<std::uint64_t>(l.height) > dib.size()) return std::nullopt;
    l.pixels_at = static_cast<std::size_t>(at);
    l.stride = static_cast<std::size_t>(stride);
    return l;
}

}  // namespace

// ---- conversions ----------------------------------------------------------------------------

std::string utf8_from_text_block(std::span<const std::uint8_t> block) {
    std::u16string units;
    units.reserve(block.size() / 2);
    // Testing i + 1 leaves out a single odd byte at the end. The text ends at its first zero unit
    // or, when it has none, at the end of the block.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        const char16_t u = static_cast<char16_t>(le16(block, i));
        if (u == 0) break;
        units.push_back(u);
    }
    return utf8_from_units(units);
}

// For the STRING target, whose type is Latin-1. Characters above U+00FF have no byte there and
// become a question mark: "é€" turns into the byte E9 followed by '?'.
std::string latin1_from_utf8(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = core::next_scalar(text, pos);
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string utf8_from_latin1(std::string_view bytes) {
    std::string out;
    // The cast to unsigned char matters where char is signed: byte E9 would otherwise become a
    // negative number and then a huge code point instead of U+00E9.
    for (const char c : bytes) core::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

// Walks the zero-terminated paths from the offset in the header until an empty path, which marks
// the end of the list. The result is empty for a bad header and also when that end mark is
// missing, even if some paths were already read.
std::vector<std::string> paths_from_file_list(std::span<const std::uint8_t> block) {
    if (block.size() < kFileListHeader) return {};
    const std::uint32_t first = le32(block, 0);
    const bool wide = le32(block, 16) != 0;
    // The paths may start later than the header's end but not inside it, and the offset must not
    // point past the block.
    if (first < kFileListHeader || first > block.size()) return {};
    std::vector<std::string> paths;
    if (wide) {
        std::u16string current;
        for (std::size_t i = first; i + 1 < block.size(); i += 2) {
            const char16_t u = static_cast<char16_t>(le16(block, i));
            if (u != 0) {
                current.push_back(u);
                continue;
            }
            if (current.empty()) return paths;  // the list's final zero unit
            paths.push_back(utf8_from_units(current));
            current.clear();
        }
    } else {
        std::string current;
        for (std::size_t i = first; i < block.size(); ++i) {
            if (block[i] != 0) {
                current.push_back(static_cast<char>(block[i]));
                continue;
            }
            if (current.empty()) return paths;
            paths.push_back(std::move(current));
            // The string was moved from just above, so it is cleared to give it a known empty
            // state before the next path.
            current.clear();
        }
    }
    return {};  // no end of the list inside the block
}

// Builds a list of UTF-16 paths that paths_from_file_list reads back. The single path "/a" gives
// 20 header bytes, the units '/', 'a', 0 and the final 0, so 28 bytes. With no paths the lone
// final zero still makes a valid, empty list.
std::vector<std::uint8_t> file_list_from_paths(std::span<const std::string> paths) {
    Bytes out;
    put_le32(out, kFileListHeader);
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, 1);
    for (const auto& p : paths) put_utf16(out, p);
    put_le16(out, 0);
    return out;
}

std::string file_uri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
    if (uri.size() < 5 || core::ascii_lowercase(uri.substr(0, 5)) != "file:") return std::nullopt;
    std::string_view rest = uri.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string host = core::ascii_lowercase(rest.substr(0, slash));
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            // Both digits must be present. In "/%41" the escape starts at 1 and 1 + 2 is still
            // below the size 4, while "/%4" is refused.
            if (i + 2 >= rest.size()) return std::nullopt;
            const int hi = hex_value(rest[i + 1]);
            const int lo = hex_value(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '?' || c == '#') {
            break;  // a query or fragment is no part of the path
        }
        // Checked after decoding, so "%00" is refused as well: a zero byte would cut the path
        // short in a file list. An escaped "%3F" or "%23", on the other hand, stays part of the
        // path because the branch above sees unescaped characters only.
        if (c == '\0') return std::nullopt;
        path.push_back(c);
    }
    return path;
}

std::string uri_list(std::span<const std::string> paths) {
    std::string out;
    for (const auto& p : paths) {
        out += file_uri(p);
        // The text/uri-list type ends each line with a carriage return and a newline, the last one
        // included.
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
    std::vector<std::string> out;
    for (const std::string_view line : lines_of(list)) {
        // Lines that start with '#' are comments in this type. Lines that hold no local file URI
        // are passed over as well, without dropping the rest of the list.
        if (line.empty() || line.front() == '#') continue;
        if (auto path = path_from_file_uri(line)) out.push_back(std::move(*path));
    }
    return out;
}

std::string gnome_copied_files(std::span<const std::string> paths) {
    std::string out = "copy";
    for (const auto& p : paths) {
        out += '\n';
        out += file_uri(p);
    }
    return out;
}

std::vector<std::string> paths_from_gnome_copied_files(std::string_view text) {
    const auto lines = lines_of(text);
    // Without one of these two words in the first line the text is not in this format. The word
    // itself is not passed on, so cut files read the same as copied ones.
    if (lines.empty() || (lines.front() != "copy" && lines.front() != "cut")) return {};
    std::vector<std::string> out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (auto path = path_from_file_uri(lines[i])) out.push_back(std::move(*path));
    }
    return out;
}

// Copies the block into a top-down image with four bytes a pixel and encodes that. A block whose
// layout cannot be read, or a failed encoding, gives nothing.
std::optional<std::vector<std::uint8_t>> png_from_dib(std::span<const std::uint8_t> dib) {
    const auto layout = dib_layout(dib);
    if (!layout) return std::nullopt;
    core::Image image;
    image.width = static_cast<std::uint32_t>(layout->width);
    image.height = static_cast<std::uint32_t>(layout->height);
    image.data.resize(image.stride() * image.height);
    const unsigned step = layout->bits / 8;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Turns bottom-up rows over: in a block of three rows the image's row 0 comes from stored
        // row 2.
        const std::uint32_t src_row = layout->top_down ? y : image.height - 1 - y;
        const std::uint8_t* src =
            dib.data() + layout->pixels_at + std::size_t{src_row} * layout->stride;
        std::uint8_t* dst = image.pixel(0, y);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // The three colour bytes keep their order. A fourth source byte is not read: the image
            // is made opaque by the 255 below, so its content in a 32-bit block has no effect.
            std::memcpy(dst + x * 4, src + x * step, 3);
            dst[x * 4 + 3] = 255;
        }
    }
    auto png = core::encode_png(image.view(), true);
    if (!png) return std::nullopt;
    return std::move(*png);
}

// Puts a file header before the unchanged block. Its one derived value is the offset of the
// pixels: with a 40-byte header and no tables it is 14 + 40 = 54.
std::vector<std::uint8_t> bmp_from_dib(std::span<const std::uint8_t> dib) {
    const auto layout = dib_layout(dib);
    // A block that dib_layout does not read is still wrapped. The pixels are then said to follow a
    // 40-byte header, or to start at the end of a block shorter than that.
    const std::size_t pixels_at = layout ? layout->pixels_at : std::min(dib.size(), kDibHeaderMin);
    Bytes out;
    out.reserve(kBmpFileHeader + dib.size());
    out.push_back('B');
    out.push_back('M');
    put_le32(out, static_cast<std::uint32_t>(kBmpFileHeader + dib.size()));
    put_le32(out, 0);
    put_le32(out, static_cast<std::uint32_t>(kBmpFileHeader + pixels_at));
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

std::optional<std::vector<std::uint8_t>> dib_from_bmp(std::span<const std::uint8_t> bmp) {
    // This size check also covers the fixed offsets read below, up to the colour count at 32
    // inside the bitmap header.
    if (bmp.size() < kBmpFileHeader + kDibHeaderMin || bmp[0] != 'B' || bmp[1] != 'M') {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> dib = bmp.subspan(kBmpFileHeader);
    const std::uint32_t pixels = le32(bmp, 10);
    if (pixels < kBmpFileHeader || pixels > bmp.size()) return std::nullopt;
    // The file header says where the pixels are; the block has them right after its tables.
    const std::uint32_t header = le32(dib, 0);
    if (header < kDibHeaderMin || header > dib.size()) return std::nullopt;
    const std::uint32_t compression = le32(dib, 16);
    // The masks count only where they follow a 40-byte header. The colour count is cut to 256 so a
    // wild value cannot inflate the size; dib_layout still sees the original count in the copied
    // header and refuses it.
    std::size_t tables = header + (compression == 3 && header == kDibHeaderMin ? 12 : 0) +
                         std::size_t{std::min<std::uint32_t>(le32(dib, 32), 256)} * 4;
    tables = std::min(tables, dib.size());
    Bytes out(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(tables));
    // Drops a gap between tables and pixels. With tables ending at file offset 54 and pixels said
    // to be at 70, bytes 54 to 69 are left out. The maximum keeps table bytes from being copied
    // twice when the offset points inside them.
    const std::size_t from = std::max<std::size_t>(pixels, kBmpFileHeader + tables);
    out.insert(out.end(), bmp.begin() + static_cast<std::ptrdiff_t>(from), bmp.end());
    // The rebuilt block goes through the same gate as one made by the program, so what is returned
    // has a readable layout and complete rows.
    if (!dib_layout(out)) return std::nullopt;
    return out;
}

// The block starts with lines of text that give byte offsets from the block's own start. The whole
// document is preferred and the marked fragment is the fallback.
std::optional<std::string> html_from_html_format(std::span<const std::uint8_t> block) {
    const std::string text = to_string(block);
    const auto number = [&](std::string_view key) -> std::optional<std::size_t> {
        const std::size_t at = text.find(key);
        if (at == std::string::npos) return std::nullopt;
        std::size_t i = at + key.size();
        std::size_t v = 0;
        bool any = false;
        // Reading stops once the number exceeds the size of the text. That avoids overflow on a
        // long run of digits, and such a value is refused by the range check at the end anyway.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v < text.size() + 1) {
            v = v * 10 + static_cast<std::size_t>(text[i] - '0');
            any = true;
            ++i;
        }
        if (!any) return std::nullopt;
        return v;
    };
    auto start = number("StartHTML:");
    auto end = number("EndHTML:");
    // An offset of -1 counts as missing, because '-' is no digit. A block with "StartHTML:-1" is
    // therefore cut by its fragment offsets.
    if (!start || !end) {
        start = number("StartFragment:");
        end = number("EndFragment:");
    }
    // Start may equal end, which gives an empty document; offsets in the wrong order or past the
    // block give nothing.
    if (!start || !end || *start > *end || *end > text.size()) return std::nullopt;
    return text.substr(*start, *end - *start);
}

// ---- the process-wide transaction lock ------------------------------------------------------

namespace {

// Guards the owner below, not the transaction itself: it is held just long enough to read or
// change the owner. The owner is shared by the clipboards of the process, so a transaction on one
// of them keeps other threads out of the rest too.
std::mutex g_transaction_mutex;
std::optional<std::thread::id> g_transaction_owner;

// Tells whether this thread has a transaction, possibly on another X11Clipboard. That is why
// callers also test their own m_open.
bool held_by_caller() {
    std::lock_guard lock(g_transaction_mutex);
    return g_transaction_owner == std::this_thread::get_id();
}

}  // namespace

// ---- the selection thread -------------------------------------------------------------------

namespace {

using EventPtr = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;
// The xcb library hands out events and replies allocated with malloc, so they must go back through
// free and not delete.
EventPtr own_event(xcb_generic_event_t* e) { return EventPtr(e, &std::free); }

template <typename T>
using ReplyPtr = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
ReplyPtr<T> own_reply(T* r) {
    return ReplyPtr<T>(r, &std::free);
}

// What one form of the offer answers: its type, unit size and bytes.
struct Answer {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 8;
    // Shared and never changed after it is made: an INCR transfer keeps its bytes alive even when
    // the offer they came from is replaced halfway.
    std::shared_ptr<const Bytes> bytes;
};

}  // namespace

// State and loop of the selection thread. Other threads come in through run() and the atomic
// `owning`; the functions that use the connection belong to the thread itself.
struct X11Clipboard::Engine {
    // What the program owns: the blocks of the last transaction, by format number, with the
    // names of its registered formats. Forms other programs ask for are made on their first
    // request and kept.
    struct Offer {
        std::map<std::uint32_t, Bytes> blocks;
        std::map<std::uint32_t, std::string> names;  // registered formats only, as first spelled
        // Keyed by target, so repeated requests for a costly form such as PNG do not convert
        // again. It goes with the offer, so an entry cannot outlive its blocks.
        std::map<xcb_atom_t, Answer> made;
    };
    // An answer going out in INCR pieces.
    struct Transfer {
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0;
        Answer answer;
        // Bytes already handed over; the next piece starts here.
        std::size_t sent = 0;
        bool finished = false;  // the final empty piece is out
        Clock::time_point last{};
    };

    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    // The two ends of a pipe. The thread sleeps in poll() on the connection and the read end, so a
    // byte written by wake() gets it to look at the queue.
    int wake_read = -1;
    int wake_write = -1;
    std::thread thread;

    std::mutex mutex;  // the job queue and the flags below
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // Turned off when the loop ends, so that run() refuses new jobs that no thread would take.
    bool alive = true;
    // Atomic because owns_selection() reads it from other threads without the mutex. It follows
    // `offer`: set once ownership is confirmed, cleared when the offer goes.
    std::atomic<bool> owning{false};

    // The selection thread's own state.
    std::map<std::string, xcb_atom_t> atoms;
    std::optional<Offer> offer;
    // Server time of the ownership. Requests and clear events with an earlier time belong to a
    // former ownership and are ignored or refused.
    xcb_timestamp_t owned_since = 0;
    std::vector<Transfer> transfers;

    // The order matters: the thread must have ended before the connection and pipe it uses are
    // closed. A job in progress is finished first, so the join can take as long as that job. It
    // also cleans up after a connect() that failed halfway, hence the checks.
    ~Engine() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        if (thread.joinable()) thread.join();
        if (conn) xcb_disconnect(conn);
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }

    void wake() {
        const char b = 1;
        // The pipe does not block, so a full one makes the write fail at once. That failure can be
        // ignored, since the bytes already in the pipe wake the thread just as well.
        if (wake_write >= 0) (void)!::write(wake_write, &b, 1);
    }

    // Runs `job` on the selection thread and waits for it; false when the thread is gone or the
    // job did not end within `limit`.
    bool run(std::function<void()> job, std::chrono::milliseconds limit) {
        // Shared with the job, because a timeout returns from here while the job may still be
        // queued or running. For the same reason a job must not refer to its caller's locals;
        // get() and close() pass their results in shared pointers. Calling this from the selection
        // thread would wait for itself until the limit.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        {
            std::lock_guard lock(mutex);
            if (!alive || stopping) return false;
            jobs.push_back([job = std::move(job), done] {
                job();
                done->set_value();
            });
        }
        wake();
        if (finished.wait_for(limit) != std::future_status::ready) return false;
        try {
            finished.get();
        } catch (const std::future_error&) {
            return false;  // dropped unrun when the thread ended
        }
        return true;
    }

    // Each unknown name costs a round trip to the server, so atoms are kept; the server does not
    // change them while it runs. A failed lookup gives XCB_ATOM_NONE and is not kept, so a later
    // call tries again.
    xcb_atom_t atom(std::string_view name) {
        const std::string key(name);
        if (const auto it = atoms.find(key); it != atoms.end()) return it->second;
        auto reply = own_reply(xcb_intern_atom_reply(
            conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(key.size()), key.data()),
            nullptr));
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        if (a != XCB_ATOM_NONE) atoms.emplace(key, a);
        return a;
    }

    // ---- the loop ------------------------------------------------------------------------

    void main() {
        while (true) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // The queue is swapped out so that jobs run without the lock; otherwise callers of
                // run() would block on the mutex while a slow read is under way.
                now.swap(jobs);
            }
            for (auto& job : now) job();
            while (auto* e = xcb_poll_for_event(conn)) dispatch(own_event(e));
            if (xcb_connection_has_error(conn)) {
                core::log_warn(log_target::kWinClipboard, "clipboard: the X connection ended");
                break;
            }
            xcb_flush(conn);
            expire_transfers();
            {
                // A job may have been queued while events were being handled, so the queue is
                // looked at once more before sleeping.
                std::lock_guard lock(mutex);
                if (stopping || !jobs.empty()) continue;
            }
            pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_read, POLLIN, 0}};
            // With transfers open the loop wakes at least once a second, so a requestor that has
            // gone quiet is noticed without any event. Otherwise it sleeps until something
            // happens.
            const int timeout = transfers.empty() ? -1 : 1000;
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                char buf[64];
                // Empties the pipe so that poll() does not return at once for old wake-ups. The
                // read end does not block, so the loop ends when nothing is left.
                while (::read(wake_read, buf, sizeof buf) > 0) {
                }
            }
        }
        std::lock_guard lock(mutex);
        alive = false;
        owning = false;
        jobs.clear();  // their waiters see a broken promise
    }

    // Waits for an event that `match` accepts, answering every other one meanwhile; null on
    // timeout or when the connection ends.
    EventPtr wait_event(const std::function<bool(const xcb_generic_event_t&)>& match,
                        std::chrono::milliseconds limit) {
        // A fixed deadline, so that unrelated events handled meanwhile do not extend the wait.
        const auto deadline = Clock::now() + limit;
        while (true) {
            while (auto* raw = xcb_poll_for_event(conn)) {
                EventPtr e = own_event(raw);
                if (match(*e)) return e;
                // Other programs keep getting answers while this thread waits, which also means
                // that `offer` and `transfers` can change during the call.
                dispatch(std::move(e));
            }
            if (xcb_connection_has_error(conn)) return EventPtr(nullptr, &std::free);
            xcb_flush(conn);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Tested after the queue has been drained, so an event that already arrived is still
            // found at the deadline.
            if (left.count() <= 0) return EventPtr(nullptr, &std::free);
            pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        }
    }

    void dispatch(EventPtr e) {
        // The top bit marks events sent by another client with SendEvent, as SelectionNotify is,
        // and is masked off to compare the kind alone. Kind 0 is an error from a request whose
        // result was not waited for.
        switch (e->response_type & 0x7F) {
            case 0:
                on_error(reinterpret_cast<const xcb_generic_error_t&>(*e));
                break;
            case XCB_SELECTION_REQUEST:
                on_request(reinterpret_cast<const xcb_selection_request_event_t&>(*e));
                break;
            case XCB_SELECTION_CLEAR: {
                const auto& c = reinterpret_cast<const xcb_selection_clear_event_t&>(*e);
                // A clear event older than the present ownership is left over from an earlier one
                // and must not drop the new offer.
                if (c.owner == window && c.selection == atom("CLIPBOARD") &&
                    (c.time == XCB_CURRENT_TIME || c.time >= owned_since)) {
                    offer.reset();
                    owning = false;
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY:
                on_property(reinterpret_cast<const xcb_property_notify_event_t&>(*e));
                break;
            default:
                break;
        }
    }

    // ---- taking ownership ----------------------------------------------------------------

    // A server time for the ownership, from a property change on our own window.
    std::optional<xcb_timestamp_t> server_time() {
        // Appending nothing leaves the property as it is but still raises a PropertyNotify, which
        // carries the server's time. This depends on the property change mask that connect() sets
        // on the window.
        const xcb_atom_t stamp = atom("ZV_TIMESTAMP");
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        auto e = wait_event(
            [&](const xcb_generic_event_t& g) {
                if ((g.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(g);
                return p.window == window && p.atom == stamp;
            },
            std::chrono::milliseconds(kClipboardOwnTimeoutMs));
        if (!e) return std::nullopt;
        return reinterpret_cast<const xcb_property_notify_event_t&>(*e).time;
    }

    // Takes a server time, claims the selection with it and installs the offer only after the
    // server confirms this window as owner. Requests that come in while waiting for the time find
    // no offer and are refused, so nobody gets a mix of old and new content.
    bool take_ownership(Offer next) {
        // What we owned was emptied by the transaction, whether or not the new offer makes it.
        offer.reset();
        owning = false;
        const auto time = server_time();
        if (!time) return false;
        const xcb_atom_t clipboard = atom("CLIPBOARD");
        xcb_set_selection_owner(conn, window, clipboard, *time);
        auto reply = own_reply(
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, clipboard), nullptr));
        // The server ignores a claim with an outdated time without reporting an error, so asking
        // for the owner is the way to learn whether it worked.
        if (!reply || reply->owner != window) return false;
        offer = std::move(next);
        owned_since = *time;
        owning = true;
        return true;
    }

    // ---- answering other programs --------------------------------------------------------

    std::optional<std::uint32_t> registered(const Offer& o, std::string_view name) const {
        // Finds a registered format by name regardless of letter case, and only if the offer holds
        // a block for it; a name alone is not enough.
        for (const auto& [number, n] : o.names) {
            if (core::ascii_lowercase(n) == core::ascii_lowercase(name) &&
                o.blocks.contains(number))
                return number;
        }
        return std::nullopt;
    }

    const Bytes* block(const Offer& o, std::uint32_t format) const {
        const auto it = o.blocks.find(format);
        return it == o.blocks.end() ? nullptr : &it->second;
    }

    // The targets of the offer, in the order of preference.
    std::vector<xcb_atom_t> targets(const Offer& o) {
        // These three describe the selection itself and are listed even for an offer without
        // blocks.
        std::vector<xcb_atom_t> out = {atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE")};
        const auto add = [&](std::string_view name) {
            const xcb_atom_t a = atom(name);
            // A registered format may have the same name as a target added above, for example
            // "text/html"; it is listed once.
            if (a != XCB_ATOM_NONE && std::find(out.begin(), out.end(), a) == out.end()) {
                out.push_back(a);
            }
        };
        if (block(o, kClipboardText)) {
            for (auto n :
                 {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING", "text/plain"}) {
                add(n);
            }
        }
        if (registered(o, kPngFormatName) || block(o, kClipboardBitmap)) add("image/png");
        if (block(o, kClipboardBitmap)) add("image/bmp");
        if (block(o, kClipboardFileList)) {
            add("text/uri-list");
            add("x-special/gnome-copied-files");
        }
        if (registered(o, kHtmlFormatName)) add("text/html");
        if (registered(o, kMonitorMarkerName)) add("x-kde-passwordManagerHint");
        // Registered formats are also listed under their own spelling, so programs that know them
        // can fetch the raw block. The PNG and HTML ones are left out because image/png and
        // text/html already stand for them.
        for (const auto& [number, name] : o.names) {
            if (!o.blocks.contains(number) ||
                core::ascii_lowercase(name) == core::ascii_lowercase(kPngFormatName) ||
                core::ascii_lowercase(name) == core::ascii_lowercase(kHtmlFormatName)) {
                continue;
            }
            add(name);
        }
        return out;
    }

    // The answer for one target, made on first use; nothing when the offer has no such form.
    std::optional<Answer> answer(Offer& o, xcb_atom_t target) {
        // The stored copy shares its bytes, so a hit costs no conversion. A conversion that failed
        // is not stored and is tried again on the next request.
        if (const auto it = o.made.find(target); it != o.made.end()) return it->second;
        std::optional<Answer> made = make_answer(o, target);
        if (made) o.made.emplace(target, *made);
        return made;
    }

    // Tries the converted forms first and the raw registered blocks last. The order matters where
    // both could serve a target: the PNG the program put itself is preferred to one made from its
    // bitmap.
    std::optional<Answer> make_answer(Offer& o, xcb_atom_t target) {
        const auto bytes = [](Bytes b) { return std::make_shared<const Bytes>(std::move(b)); };
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        const auto paths = [&]() -> std::optional<std::vector<std::string>> {
            const Bytes* list = block(o, kClipboardFileList);
            if (!list) return std::nullopt;
            return paths_from_file_list(*list);
        };
        if (const Bytes* text = block(o, kClipboardText)) {
            const std::string utf8_text = utf8_from_text_block(*text);
            // TEXT lets the owner choose the encoding, so the answer's type says UTF8_STRING and
            // not TEXT.
            if (target == utf8 || target == atom("TEXT")) {
                return Answer{utf8, 8, bytes(to_bytes(utf8_text))};
            }
            if (target == atom("text/plain;charset=utf-8") || target == atom("text/plain")) {
                return Answer{target, 8, bytes(to_bytes(utf8_text))};
            }
            if (target == XCB_ATOM_STRING) {
                return Answer{XCB_ATOM_STRING, 8, bytes(to_bytes(latin1_from_utf8(utf8_text)))};
            }
        }
        if (target == atom("image/png")) {
            if (const auto png = registered(o, kPngFormatName)) {
                return Answer{target, 8, bytes(o.blocks[*png])};
            }
            if (const Bytes* dib = block(o, kClipboardBitmap)) {
                auto png = png_from_dib(*dib);
                if (!png) return std::nullopt;
                return Answer{target, 8, bytes(std::move(*png))};
            }
        }
        if (target == atom("image/bmp")) {
            if (const Bytes* dib = block(o, kClipboardBitmap)) {
                return Answer{target, 8, bytes(bmp_from_dib(*dib))};
            }
        }
        if (target == atom("text/uri-list")) {
            if (auto list = paths()) return Answer{target, 8, bytes(to_bytes(uri_list(*list)))};
        }
        if (target == atom("x-special/gnome-copied-files")) {
            if (auto list = paths()) {
                return Answer{target, 8, bytes(to_bytes(gnome_copied_files(*list)))};
            }
        }
        if (target == atom("text/html")) {
            if (const auto html = registered(o, kHtmlFormatName)) {
                // X programs expect the bare document, so the block's lines of offsets are cut
                // away. If the offsets are unusable the request is refused and the raw block is
                // not sent in its place.
                auto doc = html_from_html_format(o.blocks[*html]);
                if (!doc) return std::nullopt;
                return Answer{target, 8, bytes(to_bytes(*doc))};
            }
        }
        if (target == atom("x-kde-passwordManagerHint") && registered(o, kMonitorMarkerName)) {
            // The value "secret" is what clipboard managers following this KDE convention look for
            // to leave the content out of their history. The marker's own bytes are not used for
            // it.
            return Answer{target, 8, bytes(to_bytes("secret"))};
        }
        for (const auto& [number, name] : o.names) {
            if (o.blocks.contains(number) && atom(name) == target) {
                return Answer{target, 8, bytes(o.blocks[number])};
            }
        }
        return std::nullopt;
    }

    // Puts the answer for `target` on the requestor's property; false when there is none.
    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
        if (!offer) return false;
        if (target == atom("TARGETS")) {
            const auto list = targets(*offer);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            return true;
        }
        if (target == atom("TIMESTAMP")) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER,
                                32, 1, &owned_since);
            return true;
        }
        const auto a = answer(*offer, target);
        if (!a) return false;
        const std::size_t size = a->bytes->size();
        // Larger answers go out in pieces, as a single property write is limited by the server's
        // maximum request size. The property first receives type INCR with the total size; the
        // data follows from on_property.
        if (size > kIncrChunkBytes) {
            // The requestor takes the pieces as it deletes the property; we hear of each deletion.
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            // Must come before the INCR property is written: the requestor's first deletion asks
            // for the first piece, and without this mask it could be missed.
            xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, &mask);
            const auto length = static_cast<std::uint32_t>(size);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, atom("INCR"), 32,
                                1, &length);
            // A new request on the same window and property replaces the old transfer. With both
            // in the list, one deletion would send a piece of each.
            std::erase_if(transfers, [&](const Transfer& t) {
                return t.requestor == requestor && t.property == property;
            });
            transfers.push_back(Transfer{requestor, property, *a, 0, false, Clock::now()});
            return true;
        }
        // The count is in units of the format, not in bytes.
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, a->type, a->format,
                            static_cast<std::uint32_t>(size / (a->format / 8)), a->bytes->data());
        return true;
    }

    void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r.time;
        n.requestor = r.requestor;
        n.selection = r.selection;
        n.target = r.target;
        // XCB_ATOM_NONE here tells the requestor that the conversion was refused. The property
        // must already be written when this goes out, since the requestor reads it on receiving
        // the event.
        n.property = property;
        xcb_send_event(conn, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&n));
        xcb_flush(conn);
    }

    void on_request(const xcb_selection_request_event_t& r) {
        // A request from before this ownership was meant for the previous owner, so it is refused.
        // XCB_CURRENT_TIME gives no time to compare and is accepted.
        const bool ours = offer && r.owner == window && r.selection == atom("CLIPBOARD") &&
                          (r.time == XCB_CURRENT_TIME || r.time >= owned_since);
        if (!ours) return notify(r, XCB_ATOM_NONE);
        // Requestors of old protocol versions give no property; the target names it then.
        const xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
        if (r.target != atom("MULTIPLE")) {
            return notify(
                r, convert(r.requestor, r.target, property) ? property : xcb_atom_t{XCB_ATOM_NONE});
        }
        // MULTIPLE keeps its list of pairs in the property, so without one there is nothing to
        // read.
        if (r.property == XCB_ATOM_NONE) return notify(r, XCB_ATOM_NONE);
        auto pairs = own_reply(xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, r.requestor, property, atom("ATOM_PAIR"), 0, 1 << 16),
            nullptr));
        if (!pairs || pairs->format != 32) return notify(r, XCB_ATOM_NONE);
        const int count = xcb_get_property_value_length(pairs.get()) / 4;
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(pairs.get()));
        std::vector<xcb_atom_t> out(values, values + count);
        // The list holds pairs of target and property. For {UTF8_STRING, A, image/png, B} with
        // only text offered, A receives the text and B is replaced by XCB_ATOM_NONE, which marks
        // that pair as failed. A lone last atom is left alone.
        for (int i = 0; i + 1 < count; i += 2) {
            if (!convert(r.requestor, out[i], out[i + 1])) out[i + 1] = XCB_ATOM_NONE;
        }
        // The list is written back before the notification, so the requestor can see which pairs
        // failed.
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, property, atom("ATOM_PAIR"),
                            32, static_cast<std::uint32_t>(out.size()), out.data());
        notify(r, property);
    }

    void on_property(const xcb_property_notify_event_t& p) {
        // Only deletions ask for a piece. The pieces written here raise events of their own with
        // the state for a new value, and answering those would overrun the requestor.
        if (p.state != XCB_PROPERTY_DELETE) return;
        for (auto& t : transfers) {
            if (t.requestor != p.window || t.property != p.atom || t.finished) continue;
            const std::size_t size = t.answer.bytes->size();
            // Data of two and a half chunks goes out as a full chunk, a full chunk, a half and an
            // empty piece, one for each deletion. The remainder is 0 on the last one, and that
            // empty piece is how the requestor learns that the data is complete.
            const std::size_t piece = std::min(kIncrChunkBytes, size - t.sent);
            const std::size_t unit = t.answer.format / 8;
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.answer.type,
                                t.answer.format, static_cast<std::uint32_t>(piece / unit),
                                t.answer.bytes->data() + t.sent);
            t.sent += piece;
            t.finished = piece == 0;  // the empty piece ends the transfer
            t.last = Clock::now();
        }
        end_finished_transfers();
    }

    void end_finished_transfers() {
        std::vector<xcb_window_t> ended;
        // The windows are collected while erasing and dealt with afterwards, because whether one
        // still has another transfer is known only when the list is final.
        std::erase_if(transfers, [&](const Transfer& t) {
            if (t.finished) ended.push_back(t.requestor);
            return t.finished;
        });
        for (const xcb_window_t w : ended) {
            const bool more = std::any_of(transfers.begin(), transfers.end(),
                                          [&](const Transfer& t) { return t.requestor == w; });
            // Events from a window are wanted as long as one transfer to it remains. Our own
            // window is left out because server_time() and the reading of INCR pieces depend on
            // its mask.
            if (!more && w != window) {
                const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
                xcb_change_window_attributes(conn, w, XCB_CW_EVENT_MASK, &none);
            }
        }
    }

    void expire_transfers() {
        const auto now = Clock::now();
        for (auto& t : transfers) {
            if (now - t.last > kIncrIdleLimit) {
                core::log_warn(log_target::kWinClipboard,
                               "clipboard: window 0x{:x} stopped taking pieces ({} of {} bytes)",
                               t.requestor, t.sent, t.answer.bytes->size());
                // Marked finished without sending the empty piece, so the requestor is not told
                // that the incomplete data is whole.
                t.finished = true;
            }
        }
        end_finished_transfers();
    }

    void on_error(const xcb_generic_error_t& e) {
        // A requestor that went away takes its transfers with it.
        if (e.error_code == XCB_WINDOW) {
            std::erase_if(transfers,
                          [&](const Transfer& t) { return t.requestor == e.resource_id; });
        }
    }

    // ---- reading another program's selection ---------------------------------------------

    struct Fetched {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 8;
        Bytes bytes;
    };
    // Set when an owner left a conversion unanswered: the rest of that read is given up, so a
    // program that never answers costs one wait, not one per form.
    bool owner_silent = false;

    // The whole property (deleting it); nothing when it is missing or too large.
    std::optional<Fetched> take_property(xcb_atom_t property) {
        // The length is asked for in units of four bytes. With the delete flag the server removes
        // the property only if this reply carries the whole of it.
        auto reply = own_reply(xcb_get_property_reply(
            conn,
            xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             kClipboardReadMaxBytes / 4),
            nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
        // Data left over means the value is beyond the limit, and the server has then kept the
        // property. It is removed by hand and the read fails, as cut-off data would be worse than
        // none.
        if (reply->bytes_after > 0) {
            xcb_delete_property(conn, window, property);
            return std::nullopt;
        }
        const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        return Fetched{reply->type, reply->format, Bytes(value, value + length)};
    }

    // Asks the owner for one target and waits for its answer, in one property or in pieces. A
    // refusal gives nothing and lets the caller try another form; silence also sets
    // `owner_silent`, which makes the remaining calls of this read return at once.
    std::optional<Fetched> fetch(xcb_atom_t target) {
        if (owner_silent) return std::nullopt;
        const xcb_atom_t clipboard = atom("CLIPBOARD");
        const xcb_atom_t property = atom("ZV_SELECTION");
        const auto limit = std::chrono::milliseconds(kClipboardReadTimeoutMs);
        // Removes what an earlier read may have left, so that it cannot be taken for the new
        // answer.
        xcb_delete_property(conn, window, property);
        xcb_convert_selection(conn, window, clipboard, target, property, XCB_CURRENT_TIME);
        auto e = wait_event(
            [&](const xcb_generic_event_t& g) {
                if ((g.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
                const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(g);
                return n.requestor == window && n.selection == clipboard;
            },
            limit);
        if (!e) {
            owner_silent = true;
            return std::nullopt;
        }
        const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(*e);
        if (n.property == XCB_ATOM_NONE) return std::nullopt;
        // Taking the property also deletes it, and for an INCR answer that deletion tells the
        // owner to send the first piece.
        auto first = take_property(property);
        if (!first || first->type != atom("INCR")) return first;

        // In pieces: each new value is taken (deleted), which asks for the next; an empty one ends.
        Fetched whole;
        // The type and format come from the first piece with data, because the property that
        // announced the transfer had the type INCR.
        bool typed = false;
        while (true) {
            // The new-value event of the INCR announcement itself came before the SelectionNotify
            // and was passed on by the wait above, so the first event accepted here belongs to a
            // piece. The time limit applies to each piece, not to the whole transfer.
            auto next = wait_event(
                [&](const xcb_generic_event_t& g) {
                    if ((g.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                    const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(g);
                    return p.window == window && p.atom == property &&
                           p.state == XCB_PROPERTY_NEW_VALUE;
                },
                limit);
            if (!next) {
                owner_silent = true;
                return std::nullopt;
            }
            auto piece = take_property(property);
            if (!piece) return std::nullopt;
            if (piece->bytes.empty()) break;
            if (!typed) {
                whole.type = piece->type;
                whole.format = piece->format;
                typed = true;
            }
            // The limit holds for the sum of the pieces. Going over it gives up the read; the part
            // received so far is not returned.
            if (whole.bytes.size() + piece->bytes.size() > kClipboardReadMaxBytes) {
                return std::nullopt;
            }
            whole.bytes.insert(whole.bytes.end(), piece->bytes.begin(), piece->bytes.end());
        }
        return whole;
    }

    // The targets the current owner offers; empty when it does not say.
    std::vector<xcb_atom_t> owner_targets() {
        auto got = fetch(atom("TARGETS"));
        if (!got || got->format != 32) return {};
        // Atoms are four bytes each, so a leftover of one to three bytes is ignored by the
        // division. The bytes are copied since the buffer is not typed as atoms.
        std::vector<xcb_atom_t> out(got->bytes.size() / 4);
        std::memcpy(out.data(), got->bytes.data(), out.size() * 4);
        return out;
    }

    // Another program's data as the block of `format` (`name` for registered formats).
    std::optional<Bytes> read_block(std::uint32_t format, const std::string& name) {
        // Silence counts for one read only; the next may meet another owner or one that answers
        // again.
        owner_silent = false;
        const auto offered = owner_targets();
        const auto fetch_first =
            [&](std::initializer_list<std::string_view> names) -> std::optional<Fetched> {
            for (const auto n : names) {
                const xcb_atom_t a = atom(n);
                if (a == XCB_ATOM_NONE) continue;
                // Forms the owner does not list are skipped without a round trip. An empty list
                // means it did not say, and then each form is tried.
                if (!offered.empty() &&
                    std::find(offered.begin(), offered.end(), a) == offered.end())
                    continue;
                if (auto got = fetch(a)) return got;
            }
            return std::nullopt;
        };
        switch (format) {
            case kClipboardText: {
                auto got =
                    fetch_first({"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"});
                if (!got) return std::nullopt;
                std::string text = to_string(got->bytes);
                // Decided by the type of the answer and not by the target asked for, because an
                // owner may answer TEXT in an encoding of its choice.
                if (got->type == XCB_ATOM_STRING) text = utf8_from_latin1(text);
                return text_block(text);
            }
            case kClipboardBitmap: {
                // BMP comes first as it only needs its file header removed. If its layout is not
                // one that can be read, the PNG form still gets its chance.
                if (auto bmp = fetch_first({"image/bmp"})) {
                    if (auto dib = dib_from_bmp(bmp->bytes)) return dib;
                }
                auto png = fetch_first({"image/png"});
                if (!png) return std::nullopt;
                // The pixel limit is given to the decoder because a small PNG can unpack to a huge
                // image.
                auto image = core::decode_png(png->bytes, kClipboardImageMaxPixels);
                if (!image) return std::nullopt;
                return core::encode_dib(image->view());
            }
            case kClipboardFileList: {
                if (auto list = fetch_first({"text/uri-list"})) {
                    return file_list_from_paths(paths_from_uri_list(to_string(list->bytes)));
                }
                auto copied = fetch_first({"x-special/gnome-copied-files"});
                if (!copied) return std::nullopt;
                return file_list_from_paths(
                    paths_from_gnome_copied_files(to_string(copied->bytes)));
            }
            default:
                break;
        }
        if (name.empty()) return std::nullopt;
        // The counterpart of what make_answer offers: the program's PNG format travels as
        // image/png. Other registered formats are asked for under their own names below.
        if (core::ascii_lowercase(name) == core::ascii_lowercase(kPngFormatName)) {
            auto png = fetch_first({"image/png"});
            if (!png) return std::nullopt;
            return std::move(png->bytes);
        }
        auto got = fetch_first({name});
        if (!got) return std::nullopt;
        return std::move(got->bytes);
    }

    // Asks the server who owns CLIPBOARD now: another program may have taken it while its
    // SelectionClear is still on the way to us.
    void check_owner() {
        if (!offer) return;
        auto reply = own_reply(xcb_get_selection_owner_reply(
            conn, xcb_get_selection_owner(conn, atom("CLIPBOARD")), nullptr));
        // No reply counts as lost ownership too. The offer is then dropped, so get() goes on to
        // read from the selection instead of returning stale blocks.
        if (reply && reply->owner == window) return;
        offer.reset();
        owning = false;
    }

    std::optional<Bytes> own_block(std::uint32_t format) const {
        if (!offer) return std::nullopt;
        const auto it = offer->blocks.find(format);
        if (it == offer->blocks.end()) return std::nullopt;
        // Returns a copy, since the caller uses it on its own thread while this one may replace
        // the offer.
        return it->second;
    }
};

// ---- the clipboard --------------------------------------------------------------------------

core::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::connect(const char* display) {
    auto engine = std::make_unique<Engine>();
    int screen_number = 0;
    engine->conn = xcb_connect(display, &screen_number);
    // Even a failed connection is an object that has to be released; the Engine destructor does
    // that on this return and on the later ones.
    if (!engine->conn || xcb_connection_has_error(engine->conn)) {
        return core::fail_text("cannot reach the X display");
    }
    const xcb_setup_t* setup = xcb_get_setup(engine->conn);
    auto it = xcb_setup_roots_iterator(setup);
    // Moves to the screen named by the display string. If the server has fewer screens the
    // iterator runs out, which is tested next.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return core::fail_text("the X display has no such screen");
    const xcb_window_t root = it.data->root;

    engine->window = xcb_generate_id(engine->conn);
    // The values must stand in the order of their mask bits: override-redirect first, then the
    // event mask. The window is never mapped; it exists to own the selection and to receive
    // properties.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(engine->conn, XCB_COPY_FROM_PARENT, engine->window, root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const std::string_view title = "Zarvelle clipboard";
    xcb_change_property(engine->conn, XCB_PROP_MODE_REPLACE, engine->window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()), title.data());
    xcb_flush(engine->conn);

    int fds[2];
    // Both ends must not block: the thread reads until the pipe is empty, and wake() must not hang
    // on a full one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return core::fail_text("cannot make the clipboard's wake-up pipe");
    }
    engine->wake_read = fds[0];
    engine->wake_write = fds[1];
    Engine* e = engine.get();
    try {
        // Started last, because the loop uses the connection, window and pipe without a lock. The
        // plain pointer stays valid for the thread since the Engine destructor joins it.
        engine->thread = std::thread([e] {
            ::pthread_setname_np(::pthread_self(), kThreadName);
            if (!core::run_guarded(kThreadName, [e] { e->main(); })) {
                std::lock_guard lock(e->mutex);
                e->alive = false;
                e->jobs.clear();
            }
        });
    } catch (const std::system_error&) {
        return core::fail_text("cannot start the clipboard's selection thread");
    }
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(engine)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Engine> engine) : m_engine(std::move(engine)) {}

X11Clipboard::~X11Clipboard() {
    std::lock_guard lock(g_transaction_mutex);
    // A transaction left open by a thread of this clipboard ends with it.
    if (m_open && g_transaction_owner) g_transaction_owner.reset();
}

// Fails at once when another thread holds the transaction; it does not wait. The same thread may
// open again, which throws away the blocks it had put but not yet published.
OsStatus X11Clipboard::open() {
    {
        std::lock_guard lock(g_transaction_mutex);
        if (g_transaction_owner && *g_transaction_owner != std::this_thread::get_id()) {
            return os_fail(kClipboardBusyCode);
        }
        g_transaction_owner = std::this_thread::get_id();
    }
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_emptied = false;
    m_puts.clear();
    return {};
}

// Only marks the transaction: other programs still see the old content until close() publishes.
// From here on get() finds just the blocks put afterwards.
OsStatus X11Clipboard::empty() {
    if (!held_by_caller()) return os_fail(kClipboardNotOpenCode);
    std::lock_guard lock(m_mutex);
    if (!m_open) return os_fail(kClipboardNotOpenCode);
    m_emptied = true;
    m_puts.clear();
    return {};
}

std::uint32_t X11Clipboard::register_format(std::string_view name) {
    if (name.empty()) return 0;
    std::lock_guard lock(m_mutex);
    const std::string key = core::ascii_lowercase(name);
    // Numbers are handed out in sequence and entries are never removed, so a number stays tied to
    // its name for the life of this clipboard. The number is used only if the lowercase key is
    // new; otherwise the earlier one is returned.
    const auto next = static_cast<std::uint32_t>(kClipboardFirstRegistered + m_formats.size());
    const auto [it, added] = m_formats.try_emplace(key, next);
    // Other programs see the format under the spelling it was first registered with.
    if (added) m_format_names.emplace(next, std::string(name));
    return it->second;
}

std::optional<std::string> X11Clipboard::format_name(std::uint32_t format) {
    std::lock_guard lock(m_mutex);
    const auto it = m_format_names.find(format);
    if (it == m_format_names.end()) return std::nullopt;
    return it->second;
}

bool X11Clipboard::owns_selection() { return m_engine->owning.load(); }

std::expected<void, ClipboardPutFailure> X11Clipboard::put(std::uint32_t format,
                                                           std::span<const std::uint8_t> bytes) {
    const auto refused = [](std::uint32_t code) {
        return std::unexpected(ClipboardPutFailure{ClipboardPutFailure::Step::Hand, code});
    };
    if (!held_by_caller()) return refused(kClipboardNotOpenCode);
    std::lock_guard lock(m_mutex);
    if (!m_open) return refused(kClipboardNotOpenCode);
    // Numbers in the registered range must come from register_format(), because other programs are
    // offered such a block by its name.
    if (format >= kClipboardFirstRegistered && !m_format_names.contains(format)) {
        return refused(kClipboardNotOpenCode);
    }
    try {
        // The bytes are copied, so the caller's buffer may go after the call. Putting the same
        // format again replaces the earlier block, and nothing leaves the process before close().
        m_puts[format].assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return std::unexpected(ClipboardPutFailure{ClipboardPutFailure::Step::Allocate, 0});
    }
    return {};
}

// Looks first at the blocks of this transaction, then at the program's published offer, and last
// at the program that owns the selection. It can block while that program answers.
std::optional<std::vector<std::uint8_t>> X11Clipboard::get(std::uint32_t format) {
    if (!held_by_caller()) return std::nullopt;
    std::string name;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) return std::nullopt;
        if (const auto it = m_puts.find(format); it != m_puts.end()) return it->second;
        // After empty() the clipboard counts as cleared, so older content, our own or foreign,
        // must not show through.
        if (m_emptied) return std::nullopt;
        if (const auto it = m_format_names.find(format); it != m_format_names.end()) {
            name = it->second;
        }
    }
    auto out = std::make_shared<std::optional<Bytes>>();
    Engine* e = m_engine.get();
    // Each of the owner's answers is bounded; the reader asks for the targets and at most a few
    // forms, so this bound is never the one that ends a read.
    const auto limit = std::chrono::milliseconds(kClipboardReadTimeoutMs * 12);
    // Everything is captured by value or shared pointer, so a job that finishes after the time
    // limit writes into memory that still exists. The mutex was released above and is not held
    // during the wait.
    const auto job = [e, format, name, out] {
        e->check_owner();
        *out = e->offer ? e->own_block(format) : e->read_block(format, name);
    };
    if (!e->run(job, limit)) {
        return std::nullopt;
    }
    return std::move(*out);
}

// Moves the blocks out under the mutex, publishes them on the selection thread and only then gives
// up the transaction. Until that point open() on another thread reports busy, so two publications
// cannot overlap.
void X11Clipboard::close() {
    if (!held_by_caller()) return;
    Engine::Offer next;
    bool publish = false;
    bool emptied = false;
    {
        std::lock_guard lock(m_mutex);
        // The caller may hold a transaction on another clipboard object; returning here leaves
        // that one in place.
        if (!m_open) return;
        emptied = m_emptied;
        // Emptying without putting anything still publishes: the program takes the selection with
        // no blocks, which replaces what another program had there. A transaction that only read
        // changes nothing.
        publish = m_emptied || !m_puts.empty();
        next.blocks = std::move(m_puts);
        for (const auto& [format, bytes] : next.blocks) {
            if (const auto it = m_format_names.find(format); it != m_format_names.end()) {
                next.names.emplace(format, it->second);
            }
        }
        m_puts.clear();
        m_open = false;
        m_emptied = false;
    }
    if (publish) {
        Engine* e = m_engine.get();
        auto owned = std::make_shared<bool>(false);
        auto shared = std::make_shared<Engine::Offer>(std::move(next));
        const bool ran = e->run(
            [e, shared, owned, emptied] {
                // Blocks put without emptying join what the program already owns.
                if (!emptied && e->offer) {
                    // merge() adds only the formats that are missing, so a block put now wins over
                    // an older one of the same format. With text owned and a bitmap put, the new
                    // offer has both.
                    shared->blocks.merge(e->offer->blocks);
                    shared->names.merge(e->offer->names);
                }
                *owned = e->take_ownership(std::move(*shared));
            },
            std::chrono::milliseconds(kClipboardOwnTimeoutMs * 2));
        // The caller gets no error for this; the log is the only trace. The transaction is still
        // released below, so that the next one can be opened.
        if (!ran || !*owned) {
            core::log_warn(core::log_target::kWinClipboard,
                           "clipboard: could not take the CLIPBOARD selection");
        }
    }
    std::lock_guard lock(g_transaction_mutex);
    g_transaction_owner.reset();
}

}  // namespace zv::platform::x11
