#pragma once
// Replacing a file whole: a reader sees the old file or the complete new one, never a part, and the
// new content is on the disk before it appears under the file's name.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zv-core/error.h"

namespace zv::core {

// Temporary files are named ".<name>.<pid>-<ns>-<counter>.zvtmp" beside the target, so a leftover
// from a killed process is hidden and recognisable.
inline constexpr std::string_view kAtomicTempSuffix = ".zvtmp";
// Further attempts with the next counter value when a temporary name is already taken.
inline constexpr int kAtomicCreateRetries = 16;

// Writes `bytes` to a fresh temporary file beside `target`, flushes it to the disk, renames it over
// `target` and flushes the folder. The folder must exist. On failure the error is the system's
// error of the step that failed, `target` is as it was and the temporary file is gone.
Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same for a file only its owner may read (created 0600).
Status write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

namespace detail {

std::string atomic_temp_name(std::string_view name, pid_t pid, unsigned __int128 nanos,
                             std::uint64_t counter);
// write_file_atomic with the time stamp of the temporary names given.
Status write_file_atomic_at(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes, unsigned __int128 nanos,
                            mode_t mode = 0666);
// The counter value the next attempt in this process takes.
std::uint64_t peek_atomic_counter();

}  // namespace detail

}  // namespace zv::core
