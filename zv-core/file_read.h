#pragma once
// Reading a whole file that outside input named (a page, a history row, a settings value) or that
// another program may replace (the program's own settings, pins and update files): only a regular
// file is read, it is opened without blocking so that a FIFO or a device in its place never stalls
// the caller, and its size is bounded before anything is allocated.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    // False: a link in the last step is refused, as for a file only the program writes.
    bool follow_link = true;
};

// An open file descriptor, closed when it goes.
class ReadFd {
public:
    explicit ReadFd(int fd) : m_fd(fd) {}
    ReadFd(ReadFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}
    ReadFd& operator=(ReadFd&&) = delete;
    ReadFd(const ReadFd&) = delete;
    ~ReadFd();
    int get() const { return m_fd; }
    // The descriptor, no longer closed here.
    int release() { return std::exchange(m_fd, -1); }
    // The size the file had when it was opened.
    std::uint64_t size() const { return m_size; }
    void set_size(std::uint64_t size) { m_size = size; }

private:
    int m_fd;
    std::uint64_t m_size = 0;
};

// The file opened for reading in blocking mode once it passed the rules.
std::expected<ReadFd, FileReadRefusal> open_regular_file(const std::filesystem::path& path,
                                                         const FileReadRules& rules = {});

std::expected<std::string, FileReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                              const FileReadRules& rules = {});

// A file of the program's own that another program could replace with a link, a FIFO, a device or
// a huge file: a regular file reached without a link in its last step, at most `max_bytes`.
std::expected<std::string, FileReadRefusal> read_own_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

// "missing", "not a regular file", "too large", "outside its folder", "unreadable".
std::string_view file_read_refusal_text(FileReadRefusal refusal);

}  // namespace zv::core
