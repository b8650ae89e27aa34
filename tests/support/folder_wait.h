#pragma once
// Waiting for a file that another process writes into a folder (a capture, a recording): bounded,
// woken by the folder's file events rather than by polling on a timer.
//
//     const auto png = zv::test::wait_png(program.shots());   // the decoded pixels, or none

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::test {

// Looks at the folder until `take` accepts one of its files (answering what the caller wants of
// it), then again on every file moved into place or closed after writing, until `limit` passes.
template <typename T>
std::optional<T> wait_in_folder(
    const std::filesystem::path& folder,
    const std::function<std::optional<T>(const std::filesystem::path&)>& take,
    std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<T> out;
    while (!out && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            if ((out = take(it->path()))) break;
        }
        if (out) break;
        // A short bound on each wait: a file that landed before the watch was set is seen on the
        // next look.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0) {
            char buf[4096];
            [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
        }
    }
    ::close(fd);
    return out;
}

// The first PNG in `folder` that decodes (the program writes it beside and renames it into place).
inline std::optional<core::Image> wait_png(const std::filesystem::path& folder) {
    return wait_in_folder<core::Image>(
        folder, [](const std::filesystem::path& file) -> std::optional<core::Image> {
            if (file.extension() != ".png") return std::nullopt;
            auto image = core::decode_png(read_bytes(file), core::kMaxPngPixels);
            if (!image) return std::nullopt;
            return std::move(*image);
        });
}

}  // namespace zv::test
