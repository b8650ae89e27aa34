#pragma once
// Reading window properties, the way every X11 piece needs them: lists of 32-bit values (window
// ids, cardinals, atoms) and texts. Each read is one round trip; an absent property, a property
// of another format or a window that is gone reads as nothing.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/connection.h"

namespace zv::platform::x11 {

// Properties longer than this many 32-bit units are read only this far.
inline constexpr std::uint32_t kMaxPropertyUnits = 1u << 20;

// The 32-bit values of a property of format 32 and type `type` (XCB_GET_PROPERTY_TYPE_ANY for
// any); absent when the property is missing or of another format.
std::optional<std::vector<std::uint32_t>> read_cardinals(
    X11Connection& c, xcb_window_t window, xcb_atom_t property,
    xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
// The first value of read_cardinals.
std::optional<std::uint32_t> read_cardinal(X11Connection& c, xcb_window_t window,
                                           xcb_atom_t property,
                                           xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
// The bytes of a property of format 8 and type `type` (any when XCB_GET_PROPERTY_TYPE_ANY).
std::optional<std::string> read_bytes(X11Connection& c, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);

}  // namespace zv::platform::x11
