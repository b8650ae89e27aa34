#pragma once
// The desktop the tray benches start the program on: a 1920 x 1080 Xvfb and a private session
// bus with a StatusNotifierWatcher stand-in on it, as a user's session starts them.
//
//     zv::bench::TrayDesktop desktop;
//     if (!desktop.up()) return 1;   // what did not come is said on standard error
//     use(desktop.x, desktop.bus, *desktop.watcher);

#include <cstdio>
#include <optional>

#include "tests/support/session_bus.h"
#include "tests/support/status_notifier.h"
#include "tests/support/xvfb.h"

namespace zv::bench {

struct TrayDesktop {
    zv::test::Xvfb x{{.width = 1920, .height = 1080}};
    zv::test::SessionBus bus;
    std::optional<zv::test::Watcher> watcher;

    // Whether the screen and the bus came up (the watcher is then there); what did not is said
    // on standard error.
    bool up() {
        if (!x.error().empty()) {
            std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
            return false;
        }
        if (!bus.ok()) {
            std::fprintf(stderr, "session bus: %s\n", bus.error().c_str());
            return false;
        }
        watcher.emplace(bus.address());
        return true;
    }
};

}  // namespace zv::bench
