#pragma once
// Reading a whole file that outside input named (a page, a history row, a settings value): only
// a regular file is read, it is opened without blocking so that a FIFO or a device in its place
// never stalls the caller, and its size is bounded before anything is allocated.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace zv::core {

enum class FileReadRefusal : std::uint8_t {
    Missing,     // nothing can be opened there
    NotRegular,  // a folder, FIFO, device or socket; or a link where links are not followed
    TooLarge,    // more than the rules allow
    Outside,     // not inside the folder the rules name
    Io,          // the read itself failed
};

struct FileReadRules {
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
    // With a folder, the file must be reached without a link in its last step and lie inside the
    // folder once every link on the way is resolved.
    std::optional<std::filesystem::path> within;
};

std::expected<std::string, FileReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                              const FileReadRules& rules = {});

}  // namespace zv::core
