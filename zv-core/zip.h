#pragma once
// In-memory ZIP archives of stored (uncompressed) entries for the export bundles, and the two
// text escapes the bundle documents share.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zv::core {

// The local time stamped on every entry of one archive.
struct ZipTimestamp {
    std::uint16_t year = 1980;
    std::uint16_t month = 1;
    std::uint16_t day = 1;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
};

struct ZipError {
    enum class Kind : std::uint8_t { InvalidName, ArchiveTooLarge };
    Kind kind = Kind::ArchiveTooLarge;
    std::string name;  // InvalidName: the refused name

    static ZipError invalid_name(std::string_view n) { return {Kind::InvalidName, std::string(n)}; }
    static ZipError archive_too_large() { return {Kind::ArchiveTooLarge, {}}; }
    bool operator==(const ZipError&) const = default;
};

// English description for the log.
std::string format_zip_error(const ZipError& e);

template <typename T>
using ZipResult = std::expected<T, ZipError>;

// The ZIP format's 32-bit fields bound every size and offset; the 16-bit count bounds entries.
inline constexpr std::uint64_t kZipMaxField = 0xFFFFFFFFull;
inline constexpr std::uint16_t kZipMaxEntries = 0xFFFF;

struct DosDateTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    bool operator==(const DosDateTime&) const = default;
};

// MS-DOS date and time of a timestamp, clamped to the years 1980 to 2107.
DosDateTime dos_date_time(const ZipTimestamp& t);

// The ZIP (IEEE 802.3) CRC-32.
std::uint32_t zip_crc32(std::span<const std::uint8_t> data);

class ZipWriter {
public:
    explicit ZipWriter(ZipTimestamp timestamp) : m_timestamp(timestamp) {}

    ZipWriter(ZipWriter&&) = default;
    ZipWriter& operator=(ZipWriter&&) = default;

    std::uint16_t count() const { return m_count; }

private:
    friend ZipResult<void> zip_add_stored(ZipWriter& w, std::string_view name,
                                          std::span<const std::uint8_t> data);
    friend ZipResult<std::vector<std::uint8_t>> zip_finish(ZipWriter&& w);

    std::vector<std::uint8_t> m_archive;
    std::vector<std::uint8_t> m_central;
    // Names added so far with ASCII letters folded, for the duplicate test.
    std::unordered_set<std::string> m_names;
    ZipTimestamp m_timestamp;
    std::uint16_t m_count = 0;
};

// Appends one stored entry. On an error nothing is appended and the writer stays usable.
ZipResult<void> zip_add_stored(ZipWriter& w, std::string_view name,
                               std::span<const std::uint8_t> data);
inline ZipResult<void> zip_add_stored(ZipWriter& w, std::string_view name, std::string_view text) {
    return zip_add_stored(
        w, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The finished archive: entries, central directory, end record.
ZipResult<std::vector<std::uint8_t>> zip_finish(ZipWriter&& w);

// Text for insertion into one Markdown line.
std::string escape_step_text(std::string_view text);

}  // namespace zv::core
