/*
 * Passes clipboard content on to the desktop's clipboard functions and opens pin windows. A pin
 * request is built from an image, then handed to the pin service kept in the shared state, which
 * the first request starts.
 */
#include "app/services.h"

namespace zv::app {

core::Status DesktopClipboard::copy_files(const std::vector<std::filesystem::path>& files) const {
    return desktop::set_clipboard_data(m_access, std::nullopt, std::nullopt, files);
}

core::Status DesktopClipboard::copy_image(std::span<const std::uint8_t> dib,
                                          std::span<const std::uint8_t> png) const {
    return desktop::set_clipboard_data(m_access, dib, png, {});
}

core::Status DesktopClipboard::copy_text(std::string_view text) const {
    return desktop::set_clipboard_text(m_access, text);
}

core::Status DesktopClipboard::copy_html(std::string_view text, std::string_view html) const {
    return desktop::set_clipboard_html(m_access, text, html);
}

PinOpenRequest pin_request(const core::Image& image, std::int32_t x, std::int32_t y) {
    PinOpenRequest request;
    // The request owns its pixels, so it can outlive the image.
    request.pixels = image.data;
    request.width = image.width;
    request.height = image.height;
    request.x = x;
    request.y = y;
    return request;
}

core::Status open_pin_window(AppState& state, const PinWindows& pins, PinOpenRequest request) {
    // Held across the check and the start, so two simultaneous first pins cannot start two
    // services.
    std::lock_guard lock(state.pins_lock);
    if (!state.pins) state.pins.emplace(ZV_TRY(pins.start(state)));
    pins.show(*state.pins, std::move(request));
    return {};
}

}  // namespace zv::app
