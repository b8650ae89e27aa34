/*
 * Fetches a window property from the X server and copies its value out of the reply, so that what
 * is returned does not point into xcb memory. One private helper sends the request and turns away
 * replies of the wrong type; the public readers then check the format.
 */
#include "platform/x11/properties.h"

namespace zv::platform::x11 {

namespace {

XcbReply<xcb_get_property_reply_t> get(X11Connection& c, xcb_window_t window, xcb_atom_t property,
                                       xcb_atom_t type, std::uint32_t units) {
    // Atom None names no property, so the round trip is spared.
    if (property == XCB_ATOM_NONE) return nullptr;
    const auto cookie = xcb_get_property(c.conn(), 0, window, property, type, 0, units);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c.conn(), cookie, nullptr));
    // Type None in a reply means that the window has no such property.
    if (!reply || reply->type == XCB_ATOM_NONE) return nullptr;
    // On a type mismatch the server still replies, naming the real type but sending no value.
    if (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type) return nullptr;
    return reply;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> read_cardinals(X11Connection& c, xcb_window_t window,
                                                         xcb_atom_t property, xcb_atom_t type) {
    auto reply = get(c, window, property, type, kMaxPropertyUnits);
    if (!reply || reply->format != 32) return std::nullopt;
    const int len = xcb_get_property_value_length(reply.get());
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: three window ids give 12, and 12 / 4 = 3 values.
    return std::vector<std::uint32_t>(values, values + len / 4);
}

std::optional<std::uint32_t> read_cardinal(X11Connection& c, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type) {
    auto values = read_cardinals(c, window, property, type);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
}

std::optional<std::string> read_bytes(X11Connection& c, xcb_window_t window, xcb_atom_t property,
                                      xcb_atom_t type) {
    auto reply = get(c, window, property, type, kMaxPropertyUnits);
    if (!reply || reply->format != 8) return std::nullopt;
    const int len = xcb_get_property_value_length(reply.get());
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(bytes, static_cast<std::size_t>(len));
}

}  // namespace zv::platform::x11
