#pragma once
// Our surfaces on a test's own X server (Xvfb): the server, a connection to it and the key map,
// input hold and surfaces over that connection. A fixture derives from it (the server is up before
// the fixture's own members and goes last), and its SetUp starts with `open_surfaces()`.

#include <gtest/gtest.h>

#include <memory>

#include "platform/x11/connection.h"
#include "platform/x11/input_hold.h"
#include "platform/x11/keys.h"
#include "platform/x11/surfaces.h"
#include "tests/support/xvfb.h"

namespace zv::test {

class X11SurfacesRig {
protected:
    explicit X11SurfacesRig(XvfbOptions options) : server(std::move(options)) {}

    // Fails the test when the server did not start or cannot be reached.
    void open_surfaces() {
        ASSERT_XVFB(server);
        auto opened = platform::x11::X11Connection::open(server.display());
        ASSERT_TRUE(opened) << core::format_core_error(opened.error());
        x = std::move(*opened);
        keys = std::make_unique<platform::x11::KeyMap>(*x);
        hold = std::make_unique<platform::x11::InputHold>(*x);
        surfaces = std::make_unique<platform::x11::X11Surfaces>(*x, *keys, *hold);
    }

    Xvfb server;
    std::unique_ptr<platform::x11::X11Connection> x;
    std::unique_ptr<platform::x11::KeyMap> keys;
    std::unique_ptr<platform::x11::InputHold> hold;
    std::unique_ptr<platform::x11::X11Surfaces> surfaces;
};

}  // namespace zv::test
