#include "platform/wayland/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "platform/wayland/log.h"
#include "platform/x11/clipboard.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

void source_target(void*, wl_data_source*, const char*) {}
void source_send(void* data, wl_data_source* source, const char* mime, std::int32_t fd) {
    static_cast<WaylandClipboard*>(data)->on_send(source, mime, fd);
}
void source_cancelled(void* data, wl_data_source* source) {
    static_cast<WaylandClipboard*>(data)->on_cancelled(source);
}
void source_dnd_drop_performed(void*, wl_data_source*) {}
void source_dnd_finished(void*, wl_data_source*) {}
void source_action(void*, wl_data_source*, std::uint32_t) {}
const wl_data_source_listener kSourceListener = {source_target,       source_send,
                                                 source_cancelled,    source_dnd_drop_performed,
                                                 source_dnd_finished, source_action};

// Writes every byte to the reader's end and closes it; a reader that goes away ends it early.
void write_all(int fd, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

ClipboardOffer offer_of_blocks(const std::map<std::uint32_t, std::vector<std::uint8_t>>& blocks,
                               const std::map<std::uint32_t, std::string>& names) {
    ClipboardOffer offer;
    auto named = [&](std::string_view name) -> const std::vector<std::uint8_t>* {
        for (const auto& [format, block] : blocks) {
            const auto n = names.find(format);
            if (n != names.end() && lower(n->second) == lower(name)) return &block;
        }
        return nullptr;
    };
    if (const auto it = blocks.find(kClipboardText); it != blocks.end()) {
        const auto text = share(bytes_of(x11::utf8_from_text_block(it->second)));
        for (const char* mime : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"})
            offer[mime] = text;
    }
    if (const auto* png = named("PNG")) {
        offer["image/png"] = share(*png);
    }
    if (const auto it = blocks.find(kClipboardBitmap); it != blocks.end()) {
        if (!offer.contains("image/png"))
            if (auto png = x11::png_from_dib(it->second)) offer["image/png"] = share(*png);
        offer["image/bmp"] = share(x11::bmp_from_dib(it->second));
    }
    if (const auto it = blocks.find(kClipboardFileList); it != blocks.end()) {
        const auto paths = x11::paths_from_file_list(it->second);
        if (!paths.empty()) {
            offer["text/uri-list"] = share(bytes_of(x11::uri_list(paths)));
            offer["x-special/gnome-copied-files"] = share(bytes_of(x11::gnome_copied_files(paths)));
        }
    }
    if (const auto* html = named("HTML Format")) {
        if (auto h = x11::html_from_html_format(*html)) offer["text/html"] = share(bytes_of(*h));
    }
    return offer;
}

WaylandClipboard::WaylandClipboard(WaylandConnection& conn, WaylandSurfaces& surfaces)
    : m_conn(conn), m_surfaces(surfaces) {
    if (m_conn.data_device_manager() && m_conn.seat())
        m_device =
            wl_data_device_manager_get_data_device(m_conn.data_device_manager(), m_conn.seat());
    // A reader that closes its end early must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
}

WaylandClipboard::~WaylandClipboard() {
    std::lock_guard lock(m_mutex);
    if (m_source) wl_data_source_destroy(m_source);
    if (m_device) wl_data_device_release(m_device);
    m_conn.flush();
}

OsStatus WaylandClipboard::open() {
    std::lock_guard lock(m_mutex);
    if (m_open) return os_fail(kWaylandClipboardBusy);
    m_open = true;
    m_emptied = false;
    m_puts.clear();
    return {};
}

OsStatus WaylandClipboard::empty() {
    std::lock_guard lock(m_mutex);
    if (!m_open) return os_fail(kWaylandClipboardNotOpen);
    m_emptied = true;
    m_puts.clear();
    return {};
}

std::uint32_t WaylandClipboard::register_format(std::string_view name) {
    if (name.empty()) return 0;
    std::lock_guard lock(m_mutex);
    const std::string key = lower(name);
    if (const auto it = m_formats.find(key); it != m_formats.end()) return it->second;
    const auto number = static_cast<std::uint32_t>(kClipboardFirstRegistered + m_formats.size());
    m_formats.emplace(key, number);
    m_format_names.emplace(number, std::string(name));
    return number;
}

std::expected<void, ClipboardPutFailure> WaylandClipboard::put(
    std::uint32_t format, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    if (!m_open || !m_emptied)
        return std::unexpected(
            ClipboardPutFailure{ClipboardPutFailure::Step::Hand, kWaylandClipboardNotOpen});
    m_puts[format].assign(bytes.begin(), bytes.end());
    return {};
}

std::optional<std::vector<std::uint8_t>> WaylandClipboard::get(std::uint32_t format) {
    std::lock_guard lock(m_mutex);
    if (!m_open) return std::nullopt;
    if (const auto it = m_puts.find(format); it != m_puts.end()) return it->second;
    if (!m_source) return std::nullopt;
    if (const auto it = m_held.find(format); it != m_held.end()) return it->second;
    return std::nullopt;
}

void WaylandClipboard::close() {
    std::lock_guard lock(m_mutex);
    if (!m_open) return;
    m_open = false;
    if (!m_emptied) return;
    m_emptied = false;
    if (!m_device) {
        core::log_warn(kLogTarget, "clipboard: the compositor offers no data device");
        return;
    }
    ClipboardOffer offer = offer_of_blocks(m_puts, m_format_names);
    const std::uint32_t serial = m_surfaces.last_serial();
    if (serial == 0 && !m_said_no_serial) {
        m_said_no_serial = true;
        core::log_warn(kLogTarget,
                       "clipboard: none of our windows had input yet; the compositor may refuse "
                       "the clipboard to a program the user has not used");
    }
    wl_data_source* source =
        wl_data_device_manager_create_data_source(m_conn.data_device_manager());
    wl_data_source_add_listener(source, &kSourceListener, this);
    for (const auto& [mime, bytes] : offer) wl_data_source_offer(source, mime.c_str());
    wl_data_device_set_selection(m_device, source, serial);
    if (m_source) wl_data_source_destroy(m_source);
    m_source = source;
    m_held = std::move(m_puts);
    m_puts.clear();
    m_offer = std::move(offer);
    m_conn.flush();
    core::log_info(kLogTarget, "clipboard: offered {} forms", m_offer.size());
}

void WaylandClipboard::on_send(wl_data_source* source, const char* mime, int fd) {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    {
        std::lock_guard lock(m_mutex);
        if (source == m_source) {
            const auto it = m_offer.find(mime ? mime : "");
            if (it != m_offer.end()) bytes = it->second;
        }
    }
    if (!bytes) {
        ::close(fd);
        return;
    }
    std::thread(write_all, fd, std::move(bytes)).detach();
}

void WaylandClipboard::on_cancelled(wl_data_source* source) {
    std::lock_guard lock(m_mutex);
    wl_data_source_destroy(source);
    if (source == m_source) {
        m_source = nullptr;
        m_held.clear();
        m_offer.clear();
    }
}

}  // namespace zv::platform::wayland
