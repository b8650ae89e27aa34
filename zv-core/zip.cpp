/*
 * Builds a ZIP archive in memory from two buffers that grow side by side. Each zip_add_stored call
 * appends a local header, name and data to m_archive and the matching directory record to
 * m_central; zip_finish then joins the two and adds the end record. All checks come before the
 * first write, which is what keeps a refused entry from leaving a trace. escape_step_text stands
 * apart and prepares text for Markdown.
 */
#include "zv-core/zip.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "zv-core/unicode.h"

namespace zv::core {

namespace {

// put32 writes the low byte first, so this lands in the archive as 50 4B 03 04.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kFlagUtf8Names = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
// A name's length is a 16-bit field.
constexpr std::size_t kMaxNameBytes = 0xFFFF;

// Computes the CRC of each byte value, low bit first, at compile time. For 128 seven shifts bring
// the bit down to 1 and the eighth step yields the polynomial, so t[128] is 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string fold_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Refuses absolute names, "..", and empty parts as in "a//b" or "a/". The UTF-8 test backs the
// flag that kFlagUtf8Names sets on each entry.
bool name_is_valid(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/') return false;
    // The explicit length 3 is needed because the set contains a NUL, which would otherwise end
    // the string.
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    if (!is_valid_utf8(name)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        // On the last part slash is npos; the count is then still past the end and substr cuts it
        // to what is left.
        const std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

std::string format_zip_error(const ZipError& e) {
    switch (e.kind) {
        case ZipError::Kind::InvalidName:
            return fmt::format("invalid entry name: {}", e.name);
        case ZipError::Kind::ArchiveTooLarge:
            return "archive too large";
    }
    return "archive error";
}

// Packs the fields into bit ranges after clamping, so none spills into its neighbour. 2024-05-17
// 13:45:31 gives 44 * 512 + 5 * 32 + 17 = 22705 and 13 * 2048 + 45 * 32 + 15 = 28079; halving the
// seconds leaves steps of two.
DosDateTime dos_date_time(const ZipTimestamp& t) {
    const unsigned year = std::clamp<unsigned>(t.year, 1980, 2107);
    const unsigned month = std::clamp<unsigned>(t.month, 1, 12);
    const unsigned day = std::clamp<unsigned>(t.day, 1, 31);
    const unsigned hour = std::min<unsigned>(t.hour, 23);
    const unsigned minute = std::min<unsigned>(t.minute, 59);
    const unsigned second = std::min<unsigned>(t.second, 59);
    return {static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day),
            static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2)};
}

// Takes two bytes per round, with the last byte of an odd length handled after the loop. Empty
// input gives 0.
std::uint32_t zip_crc32(std::span<const std::uint8_t> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 2 <= data.size(); i += 2) {
        c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
        c = kCrcTable[(c ^ data[i + 1]) & 0xFF] ^ (c >> 8);
    }
    if (i < data.size()) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// "A.txt" and "a.txt" count as duplicates, while letters outside ASCII are compared exactly.
ZipResult<void> zip_add_stored(ZipWriter& w, std::string_view name,
                               std::span<const std::uint8_t> data) {
    if (!name_is_valid(name)) return std::unexpected(ZipError::invalid_name(name));
    std::string folded = fold_ascii(name);
    if (w.m_names.contains(folded)) return std::unexpected(ZipError::invalid_name(name));
    if (data.size() > kZipMaxField || w.m_archive.size() > kZipMaxField ||
        w.m_count == kZipMaxEntries) {
        return std::unexpected(ZipError::archive_too_large());
    }

    const std::uint32_t crc = zip_crc32(data);
    const DosDateTime dt = dos_date_time(w.m_timestamp);
    const auto size = static_cast<std::uint32_t>(data.size());
    // Must be read before the header is appended, as the directory record points back to it. A
    // first entry with a 5 byte name and 10 bytes of data puts the second at 30 + 5 + 10 = 45.
    const auto offset = static_cast<std::uint32_t>(w.m_archive.size());
    const auto name_len = static_cast<std::uint16_t>(name.size());

    auto& a = w.m_archive;
    put32(a, kLocalHeaderSignature);
    put16(a, kVersion);
    put16(a, kFlagUtf8Names);
    put16(a, kMethodStored);
    put16(a, dt.time);
    put16(a, dt.date);
    put32(a, crc);
    // Written twice because the compressed and the original size are equal for stored data.
    put32(a, size);
    put32(a, size);
    put16(a, name_len);
    put16(a, 0);
    put_bytes(a, name);
    a.insert(a.end(), data.begin(), data.end());

    auto& c = w.m_central;
    put32(c, kCentralSignature);
    put16(c, kVersion);
    put16(c, kVersion);
    put16(c, kFlagUtf8Names);
    put16(c, kMethodStored);
    put16(c, dt.time);
    put16(c, dt.date);
    put32(c, crc);
    put32(c, size);
    put32(c, size);
    put16(c, name_len);
    put16(c, 0);  // extra field
    put16(c, 0);  // comment
    put16(c, 0);  // disk number start
    put16(c, 0);  // internal attributes
    put32(c, 0);  // external attributes
    put32(c, offset);
    put_bytes(c, name);

    ++w.m_count;
    w.m_names.insert(std::move(folded));
    return {};
}

// The size check runs before anything is moved, so a failure leaves the writer's content in place.
// On success the writer is emptied but keeps its timestamp.
ZipResult<std::vector<std::uint8_t>> zip_finish(ZipWriter&& w) {
    if (w.m_archive.size() > kZipMaxField || w.m_central.size() > kZipMaxField) {
        return std::unexpected(ZipError::archive_too_large());
    }
    std::vector<std::uint8_t> out = std::move(w.m_archive);
    // Taken before the directory is appended, when the size of the entries equals the directory's
    // start.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    const auto central_size = static_cast<std::uint32_t>(w.m_central.size());
    // The end record is 22 bytes, which is also the whole archive when no entry was added.
    out.reserve(out.size() + w.m_central.size() + 22);
    out.insert(out.end(), w.m_central.begin(), w.m_central.end());
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, w.m_count);
    put16(out, w.m_count);
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0);
    w.m_central = {};
    w.m_names = {};
    w.m_count = 0;
    return out;
}

// Line breaks become spaces so the text stays on one line; a CR LF pair gives two. Bytes of
// multibyte UTF-8 characters match none of the cases and pass through unchanged.
std::string escape_step_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '\n':
            case '\r':
                out.push_back(' ');
                break;
            case '\\':
            case '`':
            case '*':
            case '_':
            case '[':
            case ']':
            case '<':
            case '>':
            case '#':
            case '|':
                out.push_back('\\');
                out.push_back(ch);
                break;
            default:
                out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zv::core
