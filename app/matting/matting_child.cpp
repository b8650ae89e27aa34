/*
 * Turns one input PNG into a cut-out PNG in a single pass: read, decode, open a model session,
 * compute a mask, apply it, encode, write. Each step that fails ends the job early with a
 * `JobEnd`, so the output path is opened only once a complete PNG is in memory.
 * `run_matting_child` turns that end, or an escaped exception, into the exit code and prints the
 * message where the code has one.
 */
#include "app/matting/matting_child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <thread>

#include "zv-core/error.h"
#include "zv-core/png.h"
#include "zv-matting/matting.h"

namespace zv::app {

namespace {

// The reason a job ended: its exit code and, for codes 2 and 5, the message.
struct JobEnd {
    int code = kMattingWritten;
    std::string message;
};

JobEnd failed(std::string message) { return {kMattingFailed, std::move(message)}; }

core::Result<std::vector<std::uint8_t>> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(core::CoreError::other(std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before `close`, which may overwrite `errno`.
            const int err = errno;
            ::close(fd);
            return core::fail(core::CoreError::other(std::strerror(err)));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> write_whole(const std::string& path,
                                       std::span<const std::uint8_t> bytes) {
    // The mode 0600 applies only when the file is created here; an existing file is emptied and
    // keeps its permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t done = 0;
    // `write` may take fewer bytes than offered, so each round goes on from `done`: of 100 bytes
    // with 60 taken, the next call offers the last 40.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::string(std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at `close`, so its result decides success too.
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

// A fault wins over the text: its message is dropped and only the code tells of it.
JobEnd from_matting(const matting::MattingError& error) {
    if (error.fault) return {kMattingFault, {}};
    return failed(error.text);
}

// Indexes `args` up to 5 unchecked, so the list must have passed `is_matting_child`.
JobEnd run_job(const std::vector<std::string>& args) {
    const auto bytes = read_whole(args[4]);
    if (!bytes) return failed(core::format_core_error(bytes.error()));
    auto image = core::decode_png(*bytes, kMattingMaxInputPixels);
    if (!image) return failed(core::format_core_error(image.error()));
    const unsigned cores = std::thread::hardware_concurrency();
    const int threads = cores > 0 ? static_cast<int>(cores) : kMattingDefaultThreads;
    auto session = matting::create_ort_session(args[2], args[3], threads);
    if (!session) {
        // Not left to `from_matting`, which would give a plain session error the general failure
        // code instead of `kMattingNoSession`.
        if (session.error().fault) return {kMattingFault, {}};
        return {kMattingNoSession, session.error().text};
    }
    auto mask = matting::remove_background(**session, image->data, image->width, image->height);
    if (!mask) return from_matting(mask.error());
    // Ends before encoding, so no output file is created or emptied when there is no subject.
    if (!matting::subject_found(*mask)) return {kMattingNothingFound, {}};
    if (auto applied = matting::apply_mask(image->data, *mask); !applied)
        return from_matting(applied.error());
    mask->clear();
    const auto png = core::encode_png(image->view(), true);
    if (!png) return failed(core::format_core_error(png.error()));
    if (auto error = write_whole(args[5], *png)) return failed(*error);
    return {kMattingWritten, {}};
}

}  // namespace

bool is_matting_child(const std::vector<std::string>& args) {
    return args.size() == 6 && args[1] == "--matting";
}

int run_matting_child(const std::vector<std::string>& args) {
    JobEnd end;
    try {
        end = run_job(args);
    } catch (...) {
        // A fault that escaped the job (an allocation that failed, a broken invariant).
        return kMattingFault;
    }
    // The other codes carry no message and end silently.
    if (end.code == kMattingFailed || end.code == kMattingNoSession) {
        const std::string line = fmt::format("matting: {}\n", end.message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return end.code;
}

}  // namespace zv::app
