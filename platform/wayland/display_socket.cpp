#include "platform/wayland/display_socket.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace zv::platform::wayland {

namespace {

// FNV-1a: one link per socket path, the same on every start.
std::uint64_t path_hash(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

core::Result<std::optional<std::string>> display_name_in_runtime_dir(
    std::string_view display, const std::filesystem::path& runtime_dir) {
    namespace fs = std::filesystem;
    // A name without a leading slash is already resolved in the runtime folder.
    if (display.empty() || display.front() != '/') return std::nullopt;
    const fs::path socket(display);
    std::error_code ec;
    const fs::path real_runtime = fs::canonical(runtime_dir, ec);
    if (ec)
        return core::fail_text(
            fmt::format("the runtime folder {}: {}", runtime_dir.string(), ec.message()));
    const fs::path real_socket = fs::canonical(socket, ec);
    if (ec) return core::fail_text(fmt::format("the socket {}: {}", socket.string(), ec.message()));
    if (real_socket.parent_path() == real_runtime)
        return std::optional<std::string>(real_socket.filename().string());
    const std::string name =
        fmt::format("zarvelle-wayland-{:016x}", path_hash(real_socket.string()));
    const fs::path link = real_runtime / name;
    // A link of an earlier start may point at another socket by now (or at none).
    fs::remove(link, ec);
    // The sandbox binds the entry itself: a hard link is the socket there; a symbolic link
    // across file systems stands in.
    fs::create_hard_link(real_socket, link, ec);
    if (ec) {
        ec.clear();
        fs::create_symlink(real_socket, link, ec);
    }
    if (ec)
        return core::fail_text(fmt::format("{} cannot be linked to {}: {}", link.string(),
                                           real_socket.string(), ec.message()));
    return std::optional<std::string>(name);
}

std::string make_display_reachable_from_runtime_dir() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || display[0] != '/') return {};
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
        return fmt::format(
            "WAYLAND_DISPLAY names the socket {} but XDG_RUNTIME_DIR is not set: the page "
            "windows may not reach the compositor",
            display);
    }
    const std::string given = display;
    const auto name = display_name_in_runtime_dir(given, runtime);
    if (!name) {
        return fmt::format(
            "WAYLAND_DISPLAY {} is left as it is ({}); the page windows may not "
            "reach the compositor",
            given, core::format_core_error(name.error()));
    }
    if (!*name) return {};
    ::setenv("WAYLAND_DISPLAY", (*name)->c_str(), 1);
    return fmt::format("WAYLAND_DISPLAY {} is reached as {} in the runtime folder {}", given,
                       **name, runtime);
}

}  // namespace zv::platform::wayland
