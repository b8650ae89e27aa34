// A reference program the start-up and memory benchmarks measure the program against (the bare
// GTK + WebKitGTK window, the empty program), started in the environment the program gets: the
// test's X display and session bus, GSettings in memory, WebKit without its compositing mode.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zv::bench {

struct ReferenceChild {
    pid_t pid = -1;
    int out = -1;  // the reading end of its standard output
};

// Starts `path` (with `arg` where not null) on `display` and `bus`, without the accessibility
// bridge when `no_at_bridge`; none when it cannot start.
inline std::optional<ReferenceChild> start_reference(const char* path, const char* arg,
                                                     const std::string& display,
                                                     const std::string& bus,
                                                     bool no_at_bridge = false) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        if (no_at_bridge) ::setenv("NO_AT_BRIDGE", "1", 1);
        ::execl(path, path, arg, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return ReferenceChild{pid, fds[0]};
}

}  // namespace zv::bench
