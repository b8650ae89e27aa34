#pragma once
// Recording one finished capture: its pixel digest, the newest earlier identical capture, the
// image and thumbnail files of the store and the new row.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zv-core/image.h"
#include "zv-history/db.h"
#include "zv-history/query.h"

namespace zv::history {

// The row values the caller gives; size, byte count and digest are computed here.
struct NewCapture {
    std::int64_t created_ms = 0;
    std::string local_time;  // "YYYY-MM-DD HH:MM:SS"
    std::string source;
    std::string app;
    std::string title;
    std::optional<std::int64_t> monitor;
    std::optional<std::string> saved_path;
};

// The thumbnail box.
inline constexpr std::uint32_t kThumbWidth = 360;
inline constexpr std::uint32_t kThumbHeight = 240;

// SHA-256 over the first width * 4 bytes of every row, top to bottom, as 64 lower-case hex
// digits. Rows are read in place; bytes past a row's pixels up to the stride are not hashed.
// Fails with the reason when OpenSSL's libcrypto cannot be had.
core::Result<std::string> pixel_digest(const core::ImageView& image);

struct RecordedCapture {
    std::optional<std::int64_t> duplicate_of;  // the newest earlier row with the same pixels
    HistoryItem item;
};

// Records the capture. On failure after the first file was written, the transaction is rolled
// back and every file this call created is deleted again; files of other captures are never
// touched, since store files are created exclusively.
HistoryResult<RecordedCapture> insert_capture(HistoryLibrary& library, const core::ImageView& image,
                                              std::span<const std::uint8_t> png,
                                              const NewCapture& capture);

}  // namespace zv::history
