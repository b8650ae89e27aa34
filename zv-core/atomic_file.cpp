/*
 * Replaces a file's content so that a reader of the target's name finds the old bytes or the new
 * ones, not a mix. The public functions supply the time and hand over to write_file_atomic_at,
 * which writes a temporary file beside the target, flushes and closes it, renames it over the
 * target and then flushes the folder. The only shared state is the atomic counter behind the
 * temporary names.
 */
#include "zv-core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace zv::core {

namespace {

// Makes temporary names unique within the process; the pid and time do so across processes.
std::atomic<std::uint64_t> g_counter{0};

// A 128-bit value has at most 39 decimal digits, so 40 places suffice. They are produced last
// digit first and read backwards; the do loop makes zero come out as 0.
std::string to_decimal(unsigned __int128 value) {
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

unsigned __int128 now_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write of nothing sets no errno, so one is set here for the caller to read; looping on
        // might never end.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself durable. The new content is already complete under the target's name,
// so a folder that cannot be flushed is no reason to report the write as failed.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace detail {

// For notes.txt, pid 42, nanos 7 and counter 0 the name is .notes.txt.42-7-0 plus the suffix.
std::string atomic_temp_name(std::string_view name, pid_t pid, unsigned __int128 nanos,
                             std::uint64_t counter) {
    std::string out = ".";
    out += name;
    out += '.';
    out += std::to_string(pid);
    out += '-';
    out += to_decimal(nanos);
    out += '-';
    out += std::to_string(counter);
    out += kAtomicTempSuffix;
    return out;
}

std::uint64_t peek_atomic_counter() { return g_counter.load(); }

// The target becomes a new file, so its permissions come from mode and the umask, not from the
// file it replaces.
Status write_file_atomic_at(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes, unsigned __int128 nanos,
                            mode_t mode) {
    // The temporary file goes in the target's own folder because rename cannot cross file systems.
    // A bare file name has no parent, hence the dot.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    const pid_t pid = ::getpid();

    for (int retries = 0;; ++retries) {
        const std::uint64_t counter = g_counter.fetch_add(1);
        const std::filesystem::path temp = folder / atomic_temp_name(name, pid, nanos, counter);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            const int err = errno;
            // Only a name already taken is worth another try, as the next counter value gives a
            // new name.
            if (err == EEXIST && retries < kAtomicCreateRetries) continue;
            return fail(CoreError::from_errno(err));
        }
        // err is taken before close and unlink can change errno. open is false once close has been
        // called, as the descriptor number may already be in use again.
        const auto abandon = [&](int err, bool open) {
            if (open) ::close(fd);
            (void)::unlink(temp.c_str());
            return fail(CoreError::from_errno(err));
        };
        if (!write_all(fd, bytes)) return abandon(errno, true);
        // Flushing must come before the rename, or a crash could leave the target's name on
        // incomplete content.
        if (::fsync(fd) != 0) return abandon(errno, true);
        if (::close(fd) != 0) return abandon(errno, false);
        if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno, false);
        sync_folder(folder);
        return {};
    }
}

}  // namespace detail

Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    return detail::write_file_atomic_at(target, bytes, now_nanos());
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return write_file_atomic(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Mode 0600 applies from creation, so the temporary file is limited to its owner as well.
Status write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return detail::write_file_atomic_at(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        now_nanos(), 0600);
}

}  // namespace zv::core
