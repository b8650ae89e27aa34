#pragma once
// The clipboard of a Wayland desktop as another program sees it, through wl-copy and wl-paste
// (Debian wl-clipboard), for the road tests. `env` is the desktop's environment prefix
// ("env WAYLAND_DISPLAY=… "), as the sessions' env_prefix gives it.
//
//     ASSERT_TRUE(test::wl_copy_text(w.env_prefix(), "someone else's text"));
//     const auto board = test::wait_pasted_png(w.env_prefix(), scratch / "pasted.png");

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::test {

// Sets the clipboard to `text` as another program does, and waits (bounded) until wl-paste
// reads it back.
inline bool wl_copy_text(const std::string& env, const std::string& text) {
    // wl-copy stays behind to serve its text; its ends of our pipes are closed.
    if (run_command(env + "wl-copy " + quote(text) + " </dev/null >/dev/null 2>&1").status != 0)
        return false;
    return poll_until([&] { return run_command(env + "wl-paste -n 2>/dev/null").out == text; });
}

// The forms on the clipboard, one a line, as wl-paste lists them ("" when none).
inline std::string pasted_types(const std::string& env) {
    return run_command(env + "wl-paste --list-types 2>&1").out;
}

// Waits (bounded) until the clipboard offers image/png and reads that picture through `file`;
// none when it never did or the bytes are no PNG.
inline std::optional<core::Image> wait_pasted_png(const std::string& env,
                                                  const std::filesystem::path& file) {
    if (!poll_until([&] { return pasted_types(env).find("image/png") != std::string::npos; }))
        return std::nullopt;
    if (run_command(env + "wl-paste -t image/png > " + quote(file)).status != 0)
        return std::nullopt;
    auto png = core::decode_png(read_bytes(file), 1u << 26);
    if (!png) return std::nullopt;
    return std::move(*png);
}

}  // namespace zv::test
